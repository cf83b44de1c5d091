// An ATAPI device (an optical drive) on an AHCI port. SCSI commands go to the
// drive unchanged inside ATA PACKET commands; only ATA PASS-THROUGH(16) goes
// through the SCSI-to-ATA translation, and REPORT LUNS is answered here. A
// PACKET command the drive fails is followed on the same request by an
// automatic REQUEST SENSE into the request's sense buffer before the request
// completes.
//
// ZpoddDevice is the same drive in a bay whose power the platform can switch
// (a zero-power optical drive): see ZpoddDevice.h.
#pragma once

#include "ahci/AhciSrbExtension.h"
#include "ahci/devices/AtaDevicePort.h"
#include "ahci/devices/AtapiDevicePort.h"
#include "ahci/devices/EndDevice.h"
#include "ahci/satl/Satl.h"

class AhciPort;

class AtapiDevice : public EndDevice {
public:
    static constexpr ULONG kAutoSenseBytes = 18;

    AtapiDevice(EndDevicePort* port, AtaDevicePort* host, AtapiDevicePort* bay, ULONG signature);
    ~AtapiDevice() override = default;

    // ---- EndDevice
    void detectKind(const UCHAR* identifyData) override;
    bool supportsHipm() const override { return (word(76) >> 9 & 1) != 0; }
    bool supportsDipm() const override { return (word(78) >> 3 & 1) != 0; }
    UCHAR* sataLogPage() override { return logPage; }
    ULONG sataLogPageSize() const override { return sizeof logPage; }
    UCHAR devSlpExitTimeout() const override { return logPage[49]; }
    UCHAR devSlpMinAssertTime() const override { return logPage[48] & 0x1F; }
    UCHAR* identifyData() override { return identify; }
    ULONG identifyDataSize() const override { return sizeof identify; }
    ULONG identifyQueueDepth() const override { return word(75) & 0x1F; }
    void startRequest(SCSI_REQUEST_BLOCK* srb) override;
    void updateDeviceProperties() override;
    bool isRotational() const override { return false; }
    bool supportsHostAutoPartialToSlumber() const override { return (word(76) >> 13 & 1) != 0; }
    // The CSMI STP pass-through of a register FIS (the drive's own ATA commands:
    // IDENTIFY PACKET DEVICE, power and feature commands); a drive whose power
    // is off is woken and the caller asked to come again.
    bool prepareStpPassThrough(SCSI_REQUEST_BLOCK* srb) override;
    void releasePreparedIoctl(SCSI_REQUEST_BLOCK* srb) override;
    static void stpCompletion(AhciPort* port, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                              UCHAR ataError);

    // The routine that finishes the automatic REQUEST SENSE of a failed command.
    virtual AhciCompletionRoutine senseCompletionRoutine(SCSI_REQUEST_BLOCK* srb);

    SatlDeviceInfo& satlInfo() { return info; }

    AtaFeature mediaStatusFeature;
    AtaFeature asyncNotificationFeature;

    static void packetCompletion(AhciPort* port, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                 UCHAR ataError);
    static void senseCompletion(AhciPort* port, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                UCHAR ataError);

protected:
    USHORT word(ULONG w) const { return static_cast<USHORT>(identify[2 * w] | identify[2 * w + 1] << 8); }
    // The request as any ATAPI device sends it (pass-through translated, the IMMED rule
    // for STOP, the PACKET command) with `completion` installed; REPORT LUNS answered.
    void startPacketPath(SCSI_REQUEST_BLOCK* srb, AhciCompletionRoutine completion);
    // Fills the PACKET command FIS, the command packet and the header for the request's
    // own data; false when the data cannot be described.
    bool buildPacket(SCSI_REQUEST_BLOCK* srb, AhciCompletionRoutine completion);
    // The PACKET completion's common part; true when the request goes on (its
    // automatic REQUEST SENSE was issued), false when it ends now.
    bool finishPacket(SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError);
    // Gives back the pool list an automatic REQUEST SENSE took.
    void releaseSenseList(SCSI_REQUEST_BLOCK* srb);
    void answerReportLuns(SCSI_REQUEST_BLOCK* srb);
    // After a successful INQUIRY: the unit's attributes go up to the class layer (bit 0
    // device attention, bit 1 asynchronous notification, bit 2 no D3 cold).
    virtual void reportUnitAttributes(SCSI_REQUEST_BLOCK* srb);
    // Fills the PACKET FIS and the header for a command of the device's own making.
    void preparePacketFis(AhciSrbExtension* ext, ULONG byteCountLimit, bool dataIn, bool hasData);

    AtaDevicePort* host;
    AtapiDevicePort* bay;

private:
    bool describeData(SCSI_REQUEST_BLOCK* srb);
    void startPassThrough(SCSI_REQUEST_BLOCK* srb);
    void finishPassThrough(SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError);
    bool startAutoSense(SCSI_REQUEST_BLOCK* srb);

    SatlDeviceInfo info;
    UCHAR logPage[512];
    UCHAR identify[512];
};
