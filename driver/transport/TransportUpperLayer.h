// What the remapping bus driver sees above it. The bus driver climbs from its
// extension through the RemapPortExtensionPrefix to this object and reaches
// the layers above only through it: the transport's devices and queues, the
// RAID port layer's targets and completion path, the volume port's shim to
// StorPort, and the StorPort services of the adapter (which only the volume
// port's extension may name).
#pragma once

#include "platform/PlatformTimer.h"
#include "remapport/RemapPortUpper.h"

class Transport;
class TransportDevice;
namespace raidport {
class Raidport;
}

class TransportUpperLayer final : public RemapPortUpperLayer {
public:
    // port: the RAID port layer whose member the transport is; storPortExtension: the adapter's
    // HwDeviceExtension (the volume port's).
    TransportUpperLayer(Transport* transport, raidport::Raidport* port, void* storPortExtension);
    ~TransportUpperLayer();
    TransportUpperLayer(const TransportUpperLayer&) = delete;
    TransportUpperLayer& operator=(const TransportUpperLayer&) = delete;

    // The bus driver's extension, handed to its timer routine (StorPort's contract: the routine
    // gets the extension of the miniport that asked).
    void setLowerExtension(void* remapPortExtension) { lowerExtension = remapPortExtension; }
    // The bus driver's deferred initialization, run by the layers above at PASSIVE_LEVEL.
    PHW_PASSIVE_INITIALIZE_ROUTINE passiveInitialization() const { return passiveRoutine; }
    BOOLEAN runPassiveInitialization();

    // ---- RemapPortUpperLayer
    void* hwDeviceExtension() override { return storPortExtension; }
    void countDownToReady() override;
    bool adapterPowerTransitionInFlight() override;
    void requestEnumeration() override;
    void armNotificationTimer(PHW_TIMER routine, ULONG milliseconds) override;
    void setPassiveInitialization(PHW_PASSIVE_INITIALIZE_ROUTINE routine) override { passiveRoutine = routine; }

    bool unitExists(UCHAR path, UCHAR target, UCHAR lun) override;
    void setUnitQueueDepth(UCHAR path, UCHAR target, UCHAR lun, ULONG depth) override;
    void pauseUnitQueue(UCHAR path, UCHAR target, UCHAR lun) override;
    void resumeUnitQueue(UCHAR path, UCHAR target, UCHAR lun) override;
    void freezeUnitQueue(UCHAR path, UCHAR target, UCHAR lun, ULONG count) override;
    bool unitHasPassthroughTarget(UCHAR path, UCHAR target, UCHAR lun) override;
    void translateByTarget(UCHAR* path, UCHAR* target, UCHAR* lun) override;
    ULONG unitAcpiAddress(UCHAR path, UCHAR target, UCHAR lun) override;
    void setUnitInlineEncryption(UCHAR path, UCHAR target, UCHAR lun, bool available) override;

    bool targetSetChanging() override;
    void completeRaidportRequest(SCSI_REQUEST_BLOCK* srb) override;
    void internalCommandAnswered(SCSI_REQUEST_BLOCK* srb) override;
    void restoreAddressedPassThrough(SCSI_REQUEST_BLOCK* srb) override;
    ULONG transportRequestState(SCSI_REQUEST_BLOCK* srb) override;
    void restoreOriginalRequest(SCSI_REQUEST_BLOCK* srb) override;
    void completeTransportRequest(SCSI_REQUEST_BLOCK* srb) override;
    void failTransportRequest(SCSI_REQUEST_BLOCK* srb) override;
    STOR_SCATTER_GATHER_LIST* scatterGatherList(SCSI_REQUEST_BLOCK* srb, void* remapPortExtension) override;
    ULONG targetInitializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold) override;
    ULONG targetPoFxComponent(STOR_ADDRESS* address, bool activate) override;

    void volPortResetDetected() override;
    BOOLEAN volPortPauseDevice(UCHAR path, UCHAR target, UCHAR lun, ULONG seconds) override;
    BOOLEAN volPortResumeDevice(UCHAR path, UCHAR target, UCHAR lun) override;
    BOOLEAN volPortSetDeviceQueueDepth(UCHAR path, UCHAR target, UCHAR lun, ULONG depth) override;
    ULONG volPortTranslateUnitAddress(UCHAR* path, UCHAR* target, UCHAR* lun) override;
    BOOLEAN volPortDeviceBusy(UCHAR path, UCHAR target, UCHAR lun, ULONG requestsToComplete) override;
    ULONG volPortInitializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold) override;
    ULONG volPortSetUnitAttributes(UCHAR path, UCHAR target, UCHAR lun, ULONG attributes) override;
    NTSTATUS volPortInvokeAcpiMethod(STOR_ADDRESS* address, ULONG method, PVOID input, ULONG inputLength,
                                     PVOID output, ULONG outputLength) override;
    ULONG unitPowerComponent(STOR_ADDRESS* address, bool activate) override;
    void setAdapterPowerReferenceGranted(bool granted) override { adapterPowerReferenceGranted = granted ? 1 : 0; }

    bool messageInterruptInformation(ULONG message, GROUP_AFFINITY* affinity) override;
    ULONG initializePerformanceOptimizations(ULONG concurrentChannels, ULONG firstRedirectionMessage,
                                             ULONG lastRedirectionMessage, ULONG flags,
                                             GROUP_AFFINITY* messageTargets) override;
    ULONG activeProcessorCount() override;
    ULONG setPowerSettingNotificationGuids(ULONG count, const GUID* guids) override;
    bool d3ColdSupported() override { return false; }
    ULONG inlineEncryptionInformation(ULONG bus, ULONG slot, PVOID buffer) override;

    Transport* transport;
    raidport::Raidport* raidport;
    void* storPortExtension;
    void* lowerExtension;
    PHW_PASSIVE_INITIALIZE_ROUTINE passiveRoutine;
    UCHAR adapterPowerReferenceGranted;

private:
    // The bus driver's one notification timer: the last routine asked for runs once at expiry.
    class NotificationTimer final : public PlatformTimer {
    public:
        NotificationTimer(PlatformTimerList* list, TransportUpperLayer* owner)
            : PlatformTimer(list, 0), upper(owner), routine(nullptr) {}
        void onExpired() override;
        TransportUpperLayer* upper;
        PHW_TIMER volatile routine;
    };

    TransportDevice* device(UCHAR path, UCHAR target, UCHAR lun);
    void* raidportExtension() const;

    NotificationTimer notificationTimer;
};
