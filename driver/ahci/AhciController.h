// The AHCI child's device extension: one per SATA AHCI function behind the
// remapping controller. It holds the HBA's register base and capabilities,
// the eight ports, the settings, the two block pools, the start-I/O lock and
// the work item that tears the adapter down; it answers the adapter-level
// requests (SHUTDOWN, adapter POWER, adapter PnP) and routes every other
// request to the port its target id names.
#pragma once

#include "ahci/AhciAdapterPowerObserver.h"
#include "ahci/AhciPort.h"
#include "ahci/AhciPortStateMachine.h"
#include "ahci/AhciPortRequests.h"
#include "ahci/AhciRegistry.h"
#include "nt/dump.h"
#include "nt/srb.h"
#include "platform/BlockPool.h"
#include "platform/PowerStateCallback.h"
#include "platform/QueuedSpinLock.h"
#include "platform/WorkItem.h"

class PlatformContext;


class AhciController {
public:
    static constexpr ULONG kMaxPorts = 8;
    static constexpr ULONG kBufferBlockBytes = 4096;
    static constexpr ULONG kSgListBlockBytes = 1288;

    AhciController(volatile UCHAR* abar, PlatformContext* context, ULONG controllerNumber);
    ~AhciController();
    AhciController(const AhciController&) = delete;
    AhciController& operator=(const AhciController&) = delete;

    void buildIo(SCSI_REQUEST_BLOCK* srb);
    void startIo(SCSI_REQUEST_BLOCK* srb);
    void portPowerTransitionDone(UCHAR portNumber, bool fromStartIo);
    void connectedStandbyNotify(ULONG systemPowerHint);
    void setPowerState(ULONG_PTR kind, bool flag);
    ULONG countInterruptMessages();
    // Registers the adapter's one runtime-power component; the registration's status.
    ULONG registerPoFx();

    // An adapter remove, stop or surprise-removal request. True: the request
    // has its status and the caller completes it now; false: the removal work
    // completes it (it may already have).
    bool startRemoval(SCSI_REQUEST_BLOCK* srb);
    static bool isAdapterRemoval(const SCSI_REQUEST_BLOCK* srb);

    // The removal work: completes the pending PnP request, destroys the
    // controller in place and releases the platform context.
    static void removeAdapter(void* controller, void* argument);

    AhciPort* port(ULONG number) { return number < kMaxPorts ? &portSlots[number].port : nullptr; }
    AhciPortRequestLayer* requestLayer(ULONG number) {
        return number < kMaxPorts ? &layerSlots[number].layer : nullptr;
    }
    AhciPortStateMachine* stateMachine(ULONG number) {
        return number < kMaxPorts ? &machineSlots[number].machine : nullptr;
    }
    bool portImplemented(ULONG number) const { return number < kMaxPorts && (piMask >> number & 1) != 0; }
    // The ports the controller brings up; find-adapter narrows it in the dump instance.
    void restrictPorts(ULONG mask) { piMask &= mask; }
    // Adds a port (or every implemented port) to the ports the crash-dump instance brings up.
    void notePagingFilePort(ULONG number, bool everyPort);
    ULONG implementedPorts() const { return piMask; }
    ULONG capabilities() const { return cap; }
    ULONG version() const { return vs; }
    volatile UCHAR* registerBase() const { return abar; }
    PlatformContext* platform() const { return platformContext; }
    ULONG number() const { return controllerNumber; }
    const AhciRegistrySettings& registrySettings() const { return settings; }
    QueuedSpinLock* startIoSpinLock() { return &startIoLock; }
    BlockPool* dataBufferPool() { return bufferPoolPresent ? &bufferPool : nullptr; }
    BlockPool* scatterGatherPool() { return sgListPoolPresent ? &sgListPool : nullptr; }
    bool removing() const { return (removeInProgress & 1) != 0; }
    bool connectedStandby() const { return inConnectedStandby != 0; }
    ULONG acPower() const { return powerSource; }
    void setPowerObserver(AhciAdapterPowerObserver* observer) { adapterPowerObserver = observer; }
    USHORT pciDeviceId() const { return deviceId; }
    USHORT pciVendorId() const { return vendorId; }
    UCHAR pciRevision() const { return revision; }

    // The HBA's registers as the last bug check found them (the generic block
    // and the blocks up to the highest implemented port).
    static constexpr ULONG kRegisterSnapshotBytes = 1280;
    const UCHAR* registerSnapshot() const { return snapshot; }
    bool bugCheckSnapshotRegistered() const { return bugCheckRegistered; }
    // The record the kernel calls the snapshot routine with.
    KBUGCHECK_REASON_CALLBACK_RECORD* bugCheckCallbackRecord() { return &bugCheck.record; }
    void takeRegisterSnapshot();

    // The binding each port gets for its register block and the controller's lock.
    AhciPortBinding portBinding(ULONG number);

    ULONG readRegister(ULONG offset) const;
    void writeRegister(ULONG offset, ULONG value);

    // The head-unload request in progress: the caller's SRB, held until every
    // drive answered its IDLE IMMEDIATE with unload, and the ports it paused.
    struct HeadUnload {
        SCSI_REQUEST_BLOCK* held;
        ULONG outstanding;
        bool failed;
        ULONG pausedMask;
        AtaOwnRequest requests[kMaxPorts];
    };
    HeadUnload& headUnload() { return unload; }

private:
    union PortSlot {
        PortSlot() {}
        ~PortSlot() {}
        AhciPort port;
    };
    // Each port's request layer, bound to its port at construction.
    union LayerSlot {
        LayerSlot() {}
        ~LayerSlot() {}
        AhciPortRequestLayer layer;
    };

    union MachineSlot {
        MachineSlot() {}
        ~MachineSlot() {}
        AhciPortStateMachine machine;
    };

    void createPools();
    void destroyPools();
    void startPower(SCSI_REQUEST_BLOCK* srb);
    // A port's part of an adapter D0 once its channel is set up (or failed to be).
    void powerUpPort(UCHAR portNumber, bool setUp, bool fromStartIo);
    static void onChannelSetupDone(void* owner, UCHAR portNumber, bool ok);
    void completeUp(SCSI_REQUEST_BLOCK* srb);
    static void onPowerState(void* owner, ULONG_PTR kind, bool flag);

    AhciAdapterPowerObserver* adapterPowerObserver = nullptr;
    SCSI_REQUEST_BLOCK* pendingPowerSrb = nullptr;
    SCSI_REQUEST_BLOCK* pendingPnpSrb = nullptr;
    USHORT deviceId = 0;
    USHORT vendorId = 0;
    UCHAR revision = 0;
    PlatformContext* platformContext;
    BlockPool bufferPool{};
    BlockPool sgListPool{};
    bool bufferPoolPresent = false;
    bool sgListPoolPresent = false;
    PortSlot portSlots[kMaxPorts];
    MachineSlot machineSlots[kMaxPorts];
    AhciControllerPortHost portHost{this};
    LayerSlot layerSlots[kMaxPorts];
    AhciRegistrySettings settings{};
    volatile LONG removeInProgress = 0;
    WorkItem removeWork{};
    QueuedSpinLock powerDoneLock{};
    ULONG powerDoneMask = 0;
    UCHAR completePowerSrbByCaller = 0;
    bool powerIterating = false;
    UCHAR inConnectedStandby = 0;
    Wcdl::PowerStateCallback powerStateCallback;
    bool powerStateCallbackRegistered = false;
    ULONG powerSource = 1;
    QueuedSpinLock startIoLock{};
    volatile UCHAR* abar;
    ULONG controllerNumber;
    ULONG cap = 0;
    ULONG vs = 0;
    ULONG piMask = 0;
    bool dumpInstance;
public:
    // The kernel's record, followed by the controller it belongs to.
    struct BugCheckRegistration {
        KBUGCHECK_REASON_CALLBACK_RECORD record;
        AhciController* owner;
    };

private:
    HeadUnload unload{};
    BugCheckRegistration bugCheck{};
    bool bugCheckRegistered = false;
    UCHAR snapshot[kRegisterSnapshotBytes]{};
};

// The add-pages bug-check reason callback that keeps the HBA's registers for the dump.
void copyAhciRegistersOnBugCheck(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                 PVOID reasonSpecificData, ULONG reasonSpecificDataLength);
extern const char kAhciBugCheckComponent[];
