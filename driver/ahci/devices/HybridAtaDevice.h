// An ATA disk with a non-volatile cache that takes hybrid hints: with every
// queued read and write the driver tells the disk how worth caching the data
// is. The device decides whether hinting is used at all (the cache must be
// large enough, the platform must allow it, the controller must not forbid
// it), resets the disk's hint state once per installation, learns the
// cache's size and free room from the disk's Hybrid Information log, and
// computes each request's priority from the I/O classifier, the
// connected-standby window and the free room. The log is read again through
// the pass-through path after every 2.5 GiB or so of hinted traffic.
//
// Outside input: the log is the disk's and is read within its 512 bytes, its
// descriptor count bounded by what the page holds and its priority levels by
// what the command's four priority bits carry.
#pragma once

#include "ahci/devices/AtaDevice.h"
#include "ahci/devices/HybridDevicePort.h"
#include "platform/PlatformTimer.h"

class IoClassifier;

class HybridAtaDevice final : public AtaDevice {
public:
    static constexpr ULONG kLogBytes = 512;
    static constexpr UCHAR kLogDirectory = 0x00;
    static constexpr UCHAR kLogNcqQueueManagement = 0x12;
    static constexpr UCHAR kLogHybridInformation = 0x14;
    // Smaller caches are not worth hinting (about 4 GB).
    static constexpr ULONG64 kMinimumNvmBlocks = 7'812'500;
    // Hinted blocks between two log reads, and the delay of the read.
    static constexpr ULONG64 kRefreshAfterBlocks = 0x500000;
    static constexpr ULONG kRefreshDelayMs = 20;
    // A page holds this many 16-byte descriptors after its 64-byte header.
    static constexpr ULONG kMaxDescriptors = (kLogBytes - 64) / 16;
    // The command's priority field has four bits.
    static constexpr ULONG kHighestPriority = 15;
    // Auxiliary field (FIS bytes 16-19): hint valid and priority.
    static constexpr ULONG kAuxHintValid = 1u << 21;
    static constexpr ULONG kAuxPriorityShift = 16;

    HybridAtaDevice(EndDevicePort* port, AtaDevicePort* host, HybridDevicePort* hybridPort, ULONG signature);
    ~HybridAtaDevice() override;

    // ---- EndDevice / AtaDevice
    void updateDeviceProperties() override;
    bool internalCommandsRunning() const override { return step != InternalStep::None; }
    bool advanceInternalCommands() override;
    void abandonInternalCommands() override;
    void updateQueueDepth() override;
    void teardown() override;
    void startRequest(SCSI_REQUEST_BLOCK* srb) override;
    void startHybridHintTimer() override;
    void stopHybridHintTimer() override;

    // The port's start path, for every READ and WRITE after the translation
    // built the command FIS: the request's hybrid priority into the FIS.
    void applyHybridHint(SCSI_REQUEST_BLOCK* srb);
    // The priority the classifier's flag word gives a request of `blocks` 512-byte blocks.
    ULONG priorityFromFlags(ULONG flags, ULONG64 blocks) const;
    // Takes a Hybrid Information log the disk returned.
    void parseHybridLog(const UCHAR* log);

    bool hintingDesired() const { return hybridInfoFeature.desired != 0; }
    ULONG64 nvmSize() const { return nvmBlocks; }
    ULONG64 freeRoom() const { return __atomic_load_n(&freeBlocks, __ATOMIC_ACQUIRE); }
    ULONG usableMaxPriority() const { return usableMax; }
    bool hintResetDone() const { return hintResetDoneFlag != 0; }
    bool refreshRunning() const { return refreshInProgress != 0; }
    ULONG64 blocksSinceLogRefresh() const { return blocksSinceRefresh; }
    IoClassifier* ioClassifier() const { return classifier; }
    const UCHAR* queueManagementLog() const { return queueLog; }
    // The classifier's statistics (none without a classifier).
    const UCHAR* classifierStatistics() const;
    void clearClassifierStatistics();

    // The refresh timer's expiry: READ LOG EXT of the hybrid log through the
    // pass-through path, unless one is running.
    void startLogRefresh();

private:
    class RefreshTimer final : public PlatformTimer {
    public:
        RefreshTimer(HybridAtaDevice* owner, PlatformTimerList* timers)
            : PlatformTimer(timers, kRefreshDelayMs), device(owner) {}
        void onExpired() override { device->startLogRefresh(); }

    private:
        HybridAtaDevice* device;
    };

    // The device's own commands in the internal slot, in their order.
    enum class InternalStep : UCHAR { None, Directory, QueueManagement, HybridInformation, HintReset };
    bool beginStep(InternalStep next);
    void decideHinting();
    void hintResetEnded(bool done);
    void finishDecision();
    void propertiesSettled();
    void waitOwnCommands();
    ULONG priorityOf(SCSI_REQUEST_BLOCK* srb);
    void releaseRefresh();
    static void refreshCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                  UCHAR ataError);

    HybridDevicePort* hybridPort;
    UCHAR hybridLog[kLogBytes];
    UCHAR queueLog[kLogBytes];
    UCHAR hintResetDoneFlag;
    ULONG64 nvmBlocks;
    ULONG64 freeBlocks;  // written atomically: the refresh completion publishes it
    IoClassifier* classifier;
    ULONG64 blocksSinceRefresh;
    RefreshTimer refreshTimer;
    // The refresh request: the SRB with its sense and extension; its data is
    // a buffer of the controller's pool while the request runs.
    UCHAR refreshInProgress;
    SCSI_REQUEST_BLOCK refreshSrb;
    UCHAR refreshSense[18];
    AhciSrbExtension refreshExt;
    ULONG usableMax;
    InternalStep step;
    bool wantQueueLog;
    bool wantHybridLog;
    bool selfDriven;  // no timer and no run of the port's state machine looks at them
};
