// An ATA disk on an AHCI port. Every SCSI request of the unit is prepared
// through the SCSI-to-ATA translation on the disk's SatlDeviceInfo: what the
// translation answers completes at once, what must reach the disk gets its
// command header and scatter-gather list and goes to the command engine, and
// the completion maps the translation's verdict to SRB status. The disk also
// carries requests of its own: the APM level for connected standby and for
// the power source, and the standby sequence before a system power-down,
// which runs asynchronously and finishes in the port's DPC.
//
// PuisAtaDevice is the same disk when it powered up in standby: media
// commands wait until a spin-up succeeded, after which the port discovers
// the disk again. A spin-up that keeps failing is given up after a bounded
// number of attempts and the unit then fails requests instead of answering
// BUSY for ever.
#pragma once

#include "ahci/AhciSrbExtension.h"
#include "ahci/devices/AtaDevicePort.h"
#include "ahci/devices/EndDevice.h"
#include "ahci/satl/Satl.h"

class AhciPort;

// A request the device makes of its own: the SRB, its extension and sense.
struct AtaOwnRequest {
    SCSI_REQUEST_BLOCK srb;
    AhciSrbExtension ext;
    UCHAR sense[18];

    // Prepares a non-data command for target `target` with the FIS
    // command/features/count given and the completion routine.
    void prepare(UCHAR target, UCHAR command, UCHAR features, UCHAR count, ULONG timeoutSeconds,
                 AhciCompletionRoutine completion);
};

class AtaDevice : public EndDevice {
public:
    AtaDevice(EndDevicePort* port, AtaDevicePort* host, ULONG signature);
    ~AtaDevice() override = default;

    // ---- EndDevice
    void applyConnectedStandbyApm(bool flag) override;
    void doPowerDown(ULONG powerAction, bool flag) override;
    void enterConnectedStandby() override;
    void exitConnectedStandby() override;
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
    bool isRotational() const override { return word(217) >= 0x0401 && word(217) <= 0xFFFE; }
    bool supportsHostAutoPartialToSlumber() const override { return (word(76) >> 13 & 1) != 0; }
    bool prepareStpPassThrough(SCSI_REQUEST_BLOCK* srb) override;
    bool prepareSmartCommand(SCSI_REQUEST_BLOCK* srb) override;
    bool prepareFirmwareRequest(SCSI_REQUEST_BLOCK* srb, const FirmwareRequest& request) override;
    void releasePreparedIoctl(SCSI_REQUEST_BLOCK* srb) override;
    // A hybrid disk's connected-standby hint window, started after every
    // connected-standby APM change and held before a power-down.
    virtual void startHybridHintTimer() {}
    virtual void stopHybridHintTimer() {}

    // ---- APM
    bool isCsApmNotificationAllowed();
    void setCsApmLevel(bool lockFlag);
    void unsetCsApmLevel(bool lockFlag);
    void sendApm(LONG level);
    bool reconfigureApm(LONG level, bool lockFlag);
    bool apmInForce() const { return apmSettingsInForce != 0; }
    bool apmInFlight() const { return apmRequestInFlight != 0; }
    bool reconfigureInFlight() const { return reconfigureRequestInFlight != 0; }
    USHORT savedApmLevel() const { return savedApm; }

    SatlDeviceInfo& satlInfo() { return info; }
    bool powerDownRunning() const { return powerDownStep != PowerDownIdle; }
    // The port gave up waiting for the standby sequence; a late completion of
    // its command starts nothing more.
    void abandonPowerDown() { powerDownStep = PowerDownIdle; }

    AtaFeature puisFeature;
    AtaFeature hybridInfoFeature;

    static void requestCompletion(AhciPort* port, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                  UCHAR ataError);

protected:
    USHORT word(ULONG w) const { return static_cast<USHORT>(identify[2 * w] | identify[2 * w + 1] << 8); }
    void completeWith(SCSI_REQUEST_BLOCK* srb, SatlResult result);
    // Issues the device's own request; false (and logged) when refused.
    bool issueOwn(AtaOwnRequest* request);

    AtaDevicePort* host;

private:
    enum PowerDownStep : UCHAR {
        PowerDownIdle = 0,
        PowerDownCheckMode,
        PowerDownStandby,
        PowerDownHybridOff,
        PowerDownPuisOff,
    };

    bool answerSecurityProtocolIn(SCSI_REQUEST_BLOCK* srb);
    bool describeData(SCSI_REQUEST_BLOCK* srb);
    static constexpr ULONG kOwnBufferBytes = 4096;
    void lendBuffer(AhciSrbExtension* ext);
    void returnBuffer(AhciSrbExtension* ext);
    bool refreshIdentify(SCSI_REQUEST_BLOCK* srb);
    static void identifyRefreshCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                          UCHAR);
    void powerDownNext(PowerDownStep after, UCHAR countReturned);
    // ---- device I/O controls (AtaDevicePassThrough.cpp)
    bool describeIoctlData(SCSI_REQUEST_BLOCK* srb, ULONG offset, ULONG bytes, bool write);
    void prepareIoctlFis(AhciSrbExtension* ext, UCHAR command, UCHAR features);
    void releaseIoctlData(AhciSrbExtension* ext);
    void writeFirmwareInfo(SCSI_REQUEST_BLOCK* srb, ULONG minimum, ULONG maximum, bool deferred);
    static void stpCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                              UCHAR ataError);
    static void smartCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                UCHAR ataError);
    static void firmwareCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                   UCHAR ataError);
    static void firmwareIdentifyCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                           UCHAR ataError);
    void sendPowerDownCommand(PowerDownStep step, UCHAR command, UCHAR features, UCHAR count, ULONG seconds);
    static void sendApmCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR, UCHAR);
    static void reconfigureApmCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR, UCHAR);
    static void powerDownCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                    UCHAR ataError);

    // A request's commands follow each other in one loop: a command that
    // completes inside its queueing only makes the next one ready, and the
    // loop that queued it queues that one once the queueing has returned, so
    // a request cut into many commands needs the stack of one.
    bool completeStep(AhciPort* port, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError);
    SCSI_REQUEST_BLOCK* reissueSrb{};
    UCHAR reissueDue{};

    SatlDeviceInfo info;
    USHORT savedApm;
    UCHAR apmSettingsInForce;
    UCHAR apmRequestInFlight;
    UCHAR reconfigureRequestInFlight;
    PowerDownStep powerDownStep;
    ULONG powerDownAction;
    AtaOwnRequest apmRequest;
    AtaOwnRequest reconfigureRequest;
    AtaOwnRequest powerDownRequest;
    UCHAR logPage[512];
    UCHAR identify[512];
};

class PuisAtaDevice final : public AtaDevice {
public:
    // Spin-up attempts before the unit is given up.
    static constexpr ULONG kMaxSpinUpAttempts = 3;

    enum PowerUpState : ULONG {
        PowerUpNormal = 0,
        PowerUpReady = 1,
        PowerUpNeedsSetFeatures = 2,
        PowerUpNeedsMediaAccess = 3,
    };

    PuisAtaDevice(EndDevicePort* port, AtaDevicePort* host, ULONG signature);

    void startRequest(SCSI_REQUEST_BLOCK* srb) override;
    void updateDeviceProperties() override;
    ULONG queryReadiness(ULONG request) override;

    ULONG powerUpState() const { return powerUp; }
    bool spinUpInProgress() const { return spinUpRunning != 0; }
    bool spinUpGivenUp() const { return spinUpFailures >= kMaxSpinUpAttempts; }
    ULONG spinUpCount() const { return spinUps; }

private:
    void startSpinUp();
    static void spinUpCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                 UCHAR ataError);

    UCHAR spinUpRunning;
    ULONG powerUp;
    ULONG spinUpFailures;
    ULONG spinUps;
    AtaOwnRequest spinUpRequest;
};
