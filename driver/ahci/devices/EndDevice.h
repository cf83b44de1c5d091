// The device attached to an AHCI port: its kind, the ATA features the driver
// manages on it, the transfer-mode choice and the queue depth it reports
// upward. The concrete devices (ATA disks and their variants, ATAPI devices)
// keep their own copies of IDENTIFY data and serve the unit's requests.
#pragma once

#include "nt/srb.h"
#include "nt/types.h"

class EndDevicePort;
struct FirmwareRequest;

enum class EndDeviceKind : ULONG {
    Unknown = 0,
    AtaDisk = 256,
    HybridDisk = 1024,
    PuisDisk = 2048,
    Atapi = 4096,
    ZeroPowerOptical = 8192,
};

constexpr ULONG kAtaSignature = 0x00000101;
constexpr ULONG kAtapiSignature = 0xEB140101;
constexpr ULONG kIdentifyDataBytes = 512;

// One SET FEATURES-controlled feature: what the device offers, what the driver
// wants and what is in force.
struct AtaFeature {
    UCHAR supported;
    UCHAR desired;
    UCHAR enabled;
    UCHAR countValue;  // the SET FEATURES count register
    UCHAR enableSubcommand;
    UCHAR disableSubcommand;
    char name[40];

    void init(UCHAR count, UCHAR enable, UCHAR disable);
    // The SET FEATURES subcommand that brings the device to the desired
    // state; false when nothing is to be sent.
    bool pendingSubcommand(UCHAR* subcommand) const;
};

class EndDevice {
public:
    static constexpr ULONG kMaxFeatures = 11;

    EndDevice(EndDevicePort* port, ULONG signature);
    virtual ~EndDevice();

    virtual bool sendSetFeatures(UCHAR countValue, UCHAR subcommand);
    virtual void applyConnectedStandbyApm(bool flag);
    virtual void doPowerDown(ULONG powerAction, bool flag);
    virtual void enterConnectedStandby();
    virtual void exitConnectedStandby();
    virtual void detectKind(const UCHAR* identifyData);
    // request 0: how ready the device is; 1: power it on; 2: power it off.
    // 0 or 1 ready, 2 off, 3 in transition, 4 any other state.
    virtual ULONG queryReadiness(ULONG request);
    virtual void updateQueueDepth();
    virtual void portModeChanged();
    virtual bool supportsHipm() const = 0;
    virtual bool supportsDipm() const = 0;
    virtual UCHAR* sataLogPage() = 0;
    virtual ULONG sataLogPageSize() const = 0;
    virtual UCHAR devSlpExitTimeout() const = 0;
    virtual UCHAR devSlpMinAssertTime() const = 0;
    virtual UCHAR* identifyData() = 0;
    virtual ULONG identifyDataSize() const = 0;
    virtual ULONG identifyQueueDepth() const = 0;
    virtual void startRequest(SCSI_REQUEST_BLOCK* srb) = 0;
    virtual void updateDeviceProperties();
    // Commands of the device's own in the internal slot that its property
    // update started (a hybrid disk's log reads). Whoever drives them looks
    // once per call: true while one still runs. Abandoning forgets them;
    // the caller makes sure the port no longer runs the command (a reset).
    virtual bool internalCommandsRunning() const { return false; }
    virtual bool advanceInternalCommands() { return false; }
    virtual void abandonInternalCommands() {}
    virtual void teardown();
    virtual bool isRotational() const = 0;

    // The device-level I/O controls (CSMI STP pass-through, SMART, firmware):
    // each prepares its command in the request's extension and answers true
    // with the SRB still pending, or answers false with the SRB status (and
    // the reply's return code) set. A device without them refuses.
    virtual bool prepareStpPassThrough(SCSI_REQUEST_BLOCK* srb);
    virtual bool prepareSmartCommand(SCSI_REQUEST_BLOCK* srb);
    virtual bool prepareFirmwareRequest(SCSI_REQUEST_BLOCK* srb, const FirmwareRequest& request);
    // A prepared I/O control that never reached the engine gives back what
    // its preparation took.
    virtual void releasePreparedIoctl(SCSI_REQUEST_BLOCK* srb);
    virtual bool supportsHostAutoPartialToSlumber() const = 0;

    // length: bytes at data (IDENTIFY and the log page are 512 bytes each;
    // anything shorter is refused).
    bool setIdentifyData(const UCHAR* data, ULONG length);
    bool setSataLogPage(const UCHAR* data, ULONG length);

    // Fails the request with CHECK CONDITION; true when fixed-format sense
    // data went with it.
    static bool setCheckConditionSense(SCSI_REQUEST_BLOCK* srb, UCHAR senseKey, UCHAR asc, UCHAR ascq);

    // Appends a subclass's feature; false (and dropped) beyond kMaxFeatures.
    bool appendFeature(AtaFeature* feature);
    ULONG featureCount() const { return featureListCount; }
    AtaFeature* feature(ULONG index) const { return index < featureListCount ? featureList[index] : nullptr; }

    EndDeviceKind deviceKind() const { return kind; }
    ULONG deviceSignature() const { return signature; }
    UCHAR transferModeCode() const { return currentTransferMode; }
    EndDevicePort* attachedPort() const { return port; }

    AtaFeature devSleepFeature;
    AtaFeature dipmFeature;
    AtaFeature dmaSetupAutoActivateFeature;
    AtaFeature writeCacheFeature;
    AtaFeature transferModeFeature;
    AtaFeature apmFeature;

protected:
    // IDENTIFY word w of the device's own copy; 0 beyond its end.
    USHORT identifyWord(ULONG w);
    bool identifyBit(ULONG w, ULONG b) { return (identifyWord(w) >> b & 1) != 0; }
    void chooseTransferMode();

    UCHAR currentTransferMode;
    EndDevicePort* port;
    ULONG signature;
    EndDeviceKind kind;

private:
    AtaFeature* featureList[kMaxFeatures];
    ULONG featureListCount;
};
