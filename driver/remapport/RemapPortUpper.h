// What the remapping bus driver uses of the layers above it: the transport
// (units, their queues, the ready count, the notification timer, enumeration),
// the RAID port layer (completions by SRB tag, targets and their PoFx) and the
// volume port (its shim to StorPort). The RemapPortExtensionPrefix in front of
// the bus driver's extension points to this object; the transport implements
// it, and until the transport exists tests do.
//
// StorPort services the bus driver calls for the adapter (message interrupt
// information, performance optimizations, power-setting notifications, the
// D3-cold and inline-encryption queries) also go through here, on StorPort's
// HwDeviceExtension, which only the volume port holds.
#pragma once

#include "nt/miniport.h"

class RemapPortUpperLayer {
public:
    // ---- StorPort's HwDeviceExtension (the volume port's), for StorPort calls
    virtual void* hwDeviceExtension() = 0;

    // ---- transport
    virtual void countDownToReady() = 0;
    virtual bool adapterPowerTransitionInFlight() = 0;
    // Under the transport's lock: an enumeration already running gets a rescan pending,
    // otherwise one is started.
    virtual void requestEnumeration() = 0;
    // The transport's one notification timer (0 ms cancels).
    virtual void armNotificationTimer(PHW_TIMER routine, ULONG milliseconds) = 0;
    virtual void setPassiveInitialization(PHW_PASSIVE_INITIALIZE_ROUTINE routine) = 0;

    // ---- units of the transport's device table
    virtual bool unitExists(UCHAR path, UCHAR target, UCHAR lun) = 0;
    virtual void setUnitQueueDepth(UCHAR path, UCHAR target, UCHAR lun, ULONG depth) = 0;
    virtual void pauseUnitQueue(UCHAR path, UCHAR target, UCHAR lun) = 0;
    // Clears the paused flag and schedules the queue when requests wait.
    virtual void resumeUnitQueue(UCHAR path, UCHAR target, UCHAR lun) = 0;
    // Frozen flag and count: the queue holds back until count requests completed.
    virtual void freezeUnitQueue(UCHAR path, UCHAR target, UCHAR lun, ULONG count) = 0;
    // The unit is exposed by a pass-through target (plain, read-only or from a RAID target).
    virtual bool unitHasPassthroughTarget(UCHAR path, UCHAR target, UCHAR lun) = 0;
    // The exposing target rewrites the address into its exposed address (only a
    // pass-through-from-RAID target changes it).
    virtual void translateByTarget(UCHAR* path, UCHAR* target, UCHAR* lun) = 0;
    virtual ULONG unitAcpiAddress(UCHAR path, UCHAR target, UCHAR lun) = 0;
    virtual void setUnitInlineEncryption(UCHAR path, UCHAR target, UCHAR lun, bool available) = 0;

    // ---- RAID port layer
    virtual bool targetSetChanging() = 0;
    // Raidport::completeRequest: completion towards the volume port.
    virtual void completeRaidportRequest(SCSI_REQUEST_BLOCK* srb) = 0;
    // A query the layer above sent on its own (its internal-command tag) was
    // answered: the sender goes on from there.
    virtual void internalCommandAnswered(SCSI_REQUEST_BLOCK*) {}
    // An AddressedPassThrough SRB gets back the path, target and LUN its RaidportSrbHeader saved.
    virtual void restoreAddressedPassThrough(SCSI_REQUEST_BLOCK* srb) = 0;
    // A TransportRequest's SRB: its state (the child may complete it in state 1 or 6) ...
    virtual ULONG transportRequestState(SCSI_REQUEST_BLOCK* srb) = 0;
    // ... the saved OriginalRequest put back, and its completion on its device queue.
    virtual void restoreOriginalRequest(SCSI_REQUEST_BLOCK* srb) = 0;
    virtual void completeTransportRequest(SCSI_REQUEST_BLOCK* srb) = 0;
    // A completion in any other state: the request ends through the transport's failure path.
    virtual void failTransportRequest(SCSI_REQUEST_BLOCK* srb) = 0;
    // The scatter-gather list of the SRB's owner (volume port request or transport request).
    virtual STOR_SCATTER_GATHER_LIST* scatterGatherList(SCSI_REQUEST_BLOCK* srb, void* remapPortExtension) = 0;
    // PoFx of the target that exposes a member address (mapMemberAddressToTarget and the
    // target map; 0xC1000006 when nothing exposes it).
    virtual ULONG targetInitializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold) = 0;
    // findRaidTargetOfMember, else the target map; the EmptyTarget counts references.
    virtual ULONG targetPoFxComponent(STOR_ADDRESS* address, bool activate) = 0;

    // ---- volume port
    virtual void volPortResetDetected() = 0;
    virtual BOOLEAN volPortPauseDevice(UCHAR path, UCHAR target, UCHAR lun, ULONG seconds) = 0;
    virtual BOOLEAN volPortResumeDevice(UCHAR path, UCHAR target, UCHAR lun) = 0;
    virtual BOOLEAN volPortSetDeviceQueueDepth(UCHAR path, UCHAR target, UCHAR lun, ULONG depth) = 0;
    // 0 translated, 1 a known hidden unit, 2 unknown.
    virtual ULONG volPortTranslateUnitAddress(UCHAR* path, UCHAR* target, UCHAR* lun) = 0;
    virtual BOOLEAN volPortDeviceBusy(UCHAR path, UCHAR target, UCHAR lun, ULONG requestsToComplete) = 0;
    virtual ULONG volPortInitializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold) = 0;
    // StorPort's set-unit-attributes for a unit by its exposed address; STOR_STATUS.
    virtual ULONG volPortSetUnitAttributes(UCHAR path, UCHAR target, UCHAR lun, ULONG attributes) = 0;
    virtual NTSTATUS volPortInvokeAcpiMethod(STOR_ADDRESS* address, ULONG method, PVOID input, ULONG inputLength,
                                             PVOID output, ULONG outputLength) = 0;
    // UnitPowerTable activate / idle for the adapter (address null) or a unit.
    virtual ULONG unitPowerComponent(STOR_ADDRESS* address, bool activate) = 0;
    virtual void setAdapterPowerReferenceGranted(bool granted) = 0;

    // ---- StorPort, on the volume port's HwDeviceExtension
    // Message i's information; false once there is no message i.
    virtual bool messageInterruptInformation(ULONG message, GROUP_AFFINITY* affinity) = 0;
    // StorPortInitializePerformanceOptimizations (version 8, size 40) with the fields the bus
    // driver sets; STOR_STATUS.
    virtual ULONG initializePerformanceOptimizations(ULONG concurrentChannels, ULONG firstRedirectionMessage,
                                                     ULONG lastRedirectionMessage, ULONG flags,
                                                     GROUP_AFFINITY* messageTargets) = 0;
    virtual ULONG activeProcessorCount() = 0;
    virtual ULONG setPowerSettingNotificationGuids(ULONG count, const GUID* guids) = 0;
    virtual bool d3ColdSupported() = 0;
    virtual ULONG inlineEncryptionInformation(ULONG bus, ULONG slot, PVOID buffer) = 0;

protected:
    ~RemapPortUpperLayer() = default;
};

struct RemapPortExtensionPrefix {
    RemapPortUpperLayer* transport;
};
