// The RAID port layer's adapter object. It sits behind the volume port's part
// of the device extension and in front of the lower miniport's, registers a
// miniport-shaped template under the volume port, keeps one target per unit
// address and decides per SRB whether it passes straight down or becomes a
// request of this layer.
#pragma once

#include "nt/irp.h"
#include "nt/miniport.h"
#include "platform/AddressMap.h"
#include "platform/Held.h"
#include "platform/OsServices.h"
#include "platform/PlatformContext.h"
#include "platform/PlatformTimer.h"
#include "platform/PowerStateCallback.h"
#include "platform/QueuedSpinLock.h"
#include "platform/StagedTemplate.h"
#include "platform/WorkItem.h"
#include "raid/engine/QobEvent.h"
#include "raidport/SrbExtension.h"
#include "raidport/ThermalDevice.h"
#include "transport/Transport.h"
#include "transport/TransportOwner.h"
#include "transport/TransportUpperLayer.h"

class RaidDev;
class RaidQob;
class IntervalTimer;
struct DeviceIdentity;
struct QobIoReq;
namespace host {
struct TargetDescription;
}
namespace volport {
struct StorUnitUsage;
}

namespace raidport {

class Raidport;

enum RaidportTargetType : ULONG {
    RaidportTargetType_PassthroughTarget = 0,
    RaidportTargetType_EmptyTarget = 1,
    RaidportTargetType_RaidTarget = 2,
    RaidportTargetType_ReadOnlyPassthroughTarget = 3,
    RaidportTargetType_PassthroughFromRaidTarget = 4,
    RaidportTargetType_HiddenRaidTarget = 5,
};
const char* targetTypeName(ULONG type);

class RaidportTarget;
class IoctlRequest;

// A request of this layer, built in the SRB's request area; it needs no
// freeing, and destroying it completes the SRB towards the volume port.
class RaidportRequest {
public:
    RaidportRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target)
        : owner(port), srb(request), target(target) {}
    virtual void destroy();
    // TRUE: on to start I/O; FALSE: the caller destroys (completes) it.
    virtual BOOLEAN buildIo() = 0;
    // TRUE: completes later by itself; FALSE: complete now.
    virtual BOOLEAN startIo() { return 0; }

    Raidport* owner;
    SCSI_REQUEST_BLOCK* srb;
    RaidportTarget* target;

protected:
    ~RaidportRequest() = default;
};

// Any SRB to an address without a unit.
class EmptyTargetRequest final : public RaidportRequest {
public:
    using RaidportRequest::RaidportRequest;
    BOOLEAN buildIo() override;
};

class TargetDevice;

// One address this layer answers for. The operations are the target kinds'
// slot table: each kind answers every one of them.
//
// A target lives as long as someone uses it: the map holds one reference,
// every lookup that hands a target out takes another under the map lock, and
// a request built on a target holds one until it completes. A target taken
// out of the map goes with the last release; the EmptyTarget of the adapter
// object is never counted.
class RaidportTarget {
public:
    RaidportTarget(Raidport* port, UnitAddressKey address)
        : owner(port), key(address), paused(0), bootUnit(0), queueDepth(0), poFxReferences(0), references(1) {}
    virtual ULONG type() const = 0;
    // Taken out of the map for good: what the platform knows of it goes too.
    virtual void destroy() {}
    virtual RaidDev* raidDev() const { return nullptr; }
    virtual void setBootUnit(bool on);
    virtual void setDumpFileUnit(bool on);
    virtual void setAddressReassignable(bool on);
    virtual bool isBootUnit() const { return bootUnit != 0; }
    virtual bool isAddressReassignable() const;
    virtual bool isDumpFileUnit() const;
    // Whether the SRB goes to the lower miniport as it is.
    virtual bool isPassThrough(SCSI_REQUEST_BLOCK* srb);
    // Builds this layer's request in the area, or none.
    virtual RaidportRequest* buildRequest(SCSI_REQUEST_BLOCK* srb, void* area);
    virtual void tagSrb(SCSI_REQUEST_BLOCK* srb);
    virtual TargetDevice* transportDevice() const { return nullptr; }
    // The transport freed the device: a target showing it must not reach its memory again.
    virtual void transportDeviceFreed(const TargetDevice*) {}
    virtual bool isCachedVolume() const { return false; }
    virtual bool sendRtd3AcpiPortMaskToBios(bool, bool) { return false; }
    virtual const UCHAR* inquiryData() const { return nullptr; }
    virtual const DeviceIdentity* deviceIdentity() const { return nullptr; }
    virtual const UCHAR* unitIdentifier() const { return nullptr; }
    virtual SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);
    virtual void beforeLowerCall(SCSI_REQUEST_BLOCK*) {}
    virtual void afterLowerCall(SCSI_REQUEST_BLOCK*) {}
    virtual bool ownsAddress(UnitAddressKey k) const { return k == key; }
    virtual void exposedAddress(UCHAR*, UCHAR*, UCHAR*) const {}
    virtual ULONG poFxActivateComponent(ULONG component);
    virtual ULONG poFxIdleComponent(ULONG component);
    virtual void onStartStopUnit(SCSI_REQUEST_BLOCK*) {}
    virtual ~RaidportTarget() = default;

    Raidport* owner;
    UnitAddressKey key;
    UCHAR paused;
    UCHAR bootUnit;
    ULONG queueDepth;
    LONG poFxReferences;
    // Holders of this target: the map's, lookups under way, requests built on it.
    LONG references;
    // Open "HYBRDISK" write-back brackets at this address (start I/O only).
    ULONG hybridBrackets = 0;
    // Only under the map lock, on a target the map still holds.
    void acquire();
    // The last release frees it: the map's went when it was taken out.
    void release();

    // ---- the unit's runtime-power registration and the thermal handling of a
    // volume cached on a hybrid module (slots 14 and 25 to 28; TargetSlots.cpp)
    // What a volume's thermal handling needs of a hybrid module's device.
    using ThermalDevice = ::raidport::ThermalDevice;
    static constexpr ULONG kMaxThermalMembers = 6;
    // A member unit's registration from the layer below (address as the caller gave it):
    // the pass-through kinds register their unit with the volume port, a RAID volume only
    // gathers the member's values for its own registration.
    virtual ULONG initializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3ColdEnabled);
    virtual void rearmThermal();
    // From the device (cache side or member) whose zone changed; temperature in degrees C.
    virtual void thermalZoneChanged(ULONG zone, UnitAddressKey device, ULONG temperature, bool rising);
    virtual void setThermalCapable(bool capable);
    virtual ULONG thermalState(UnitAddressKey device);
    bool isRaidKind() const;
    // A RAID volume's unit with the volume port, from the members' gathered values.
    ULONG storportInitializePoFxPowerInfo(STOR_ADDRESS* address, bool idleAllowed);
    // Whether a RAID volume's unit may idle, by the engine's write-cache settings, the
    // volume's type (never a recovery mirror) and the other volumes of its array.
    bool poFxIdleAllowed() const;
    // The hybrid module's cache side of a cached volume and the member devices it throttles.
    void setThermalDevices(ThermalDevice* cache, ThermalDevice* const* members, ULONG count);
    ULONG poFxFlags = 0;  // the members', OR-ed
    ULONG poFxUnitIdleTimeout = 0;
    ULONG poFxAdapterIdleTimeout = 0;
    ThermalDevice* cacheDevice = nullptr;
    ThermalDevice* thermalMembers[kMaxThermalMembers] = {};
    ULONG thermalMemberCount = 0;
    LONG thermalThrottled = -1;  // the throttle last told to the engine (-1: never)
    QueuedSpinLock thermalLock{};

protected:
    ULONG poFxCall(ULONG component, bool activate);
};

class EmptyTarget final : public RaidportTarget {
public:
    using RaidportTarget::RaidportTarget;
    ULONG type() const override { return RaidportTargetType_EmptyTarget; }
    void setBootUnit(bool) override {}
    void setDumpFileUnit(bool) override {}
    void setAddressReassignable(bool) override {}
    bool isBootUnit() const override { return false; }
    bool isAddressReassignable() const override { return false; }
    bool isDumpFileUnit() const override { return false; }
    bool isPassThrough(SCSI_REQUEST_BLOCK*) override { return false; }
    RaidportRequest* buildRequest(SCSI_REQUEST_BLOCK* srb, void* area) override;
    bool ownsAddress(UnitAddressKey) const override { return false; }
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE, PVOID) override {
        return ScsiUnitControlUnsuccessful;
    }
    ULONG poFxActivateComponent(ULONG component) override;
    ULONG poFxIdleComponent(ULONG component) override;
};

// A plain disk shown at its own address: everything goes straight down.
class PassthroughTarget : public RaidportTarget {
public:
    PassthroughTarget(Raidport* port, UnitAddressKey address, TargetDevice* device = nullptr);
    ULONG type() const override { return RaidportTargetType_PassthroughTarget; }
    void destroy() override;
    void setBootUnit(bool on) override;
    void setDumpFileUnit(bool on) override;
    void setAddressReassignable(bool on) override;
    bool isAddressReassignable() const override;
    bool isDumpFileUnit() const override;
    TargetDevice* transportDevice() const override { return device; }
    void transportDeviceFreed(const TargetDevice* gone) override {
        if (device == gone) device = nullptr;
    }
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) override;
    void onStartStopUnit(SCSI_REQUEST_BLOCK* srb) override;

    TargetDevice* device;
};

// A target handed out by a lookup, kept alive until the holder lets it go.
using TargetRef = Held<RaidportTarget>;

// Bytes of the device extension this layer keeps in front of the lower miniport's.
constexpr ULONG kRaidportBytes = 8192;

// The layer below's bus scan: finds the devices and hands them back through
// Raidport::busScanComplete (from its own deferred call).
class DeviceScanner {
public:
    virtual void scanBuses(Raidport* port) = 0;

protected:
    ~DeviceScanner() = default;
};

constexpr ULONG kMaxDevices = 64;
constexpr ULONG kHostMemoryBlocks = 3;

enum RaidportPowerState : ULONG {
    POWER_STATE_NONE = 0,
    POWER_STATE_STOPPED = POWER_STATE_NONE,
    POWER_STATE_STARTING = 1,
    POWER_STATE_STARTED = 2,
    POWER_STATE_SUSPENDING = 3,
    POWER_STATE_SUSPENDED = 4,
    POWER_STATE_RESUMING = 5,
    POWER_STATE_SHUTTING_DOWN = 6,
    POWER_STATE_SHUT_DOWN = 7,
};
const char* powerStateName(ULONG state);

// What an adapter power request asks of this layer.
enum MpPowerAction : ULONG {
    MP_POWER_NONE = 0,
    MP_POWER_ADAPTER_OFF = 1,
    MP_POWER_ADAPTER_ENTER_S3_S4 = 2,
    MP_POWER_ADAPTER_RESUME_FROM_S3_S4 = 3,
};
const char* mpPowerActionName(ULONG action);
// The action for an adapter power request's device state and power action.
MpPowerAction mpPowerAction(LONG devicePowerState, LONG powerAction);

// The engine's suspend reasons.
constexpr ULONG kSuspendSleep = 1;
constexpr ULONG kSuspendHibernate = 2;
constexpr ULONG kSuspendShutdown = 3;
constexpr ULONG kSuspendRemove = 4;

// The dump port's questions for the hand-off block (DUMP_POINTERS and
// FREE_DUMP_POINTERS; GET_DUMP_INFO and FREE_DUMP_INFO): answered in start-I/O
// from the platform context's block, never handed to the layer below.
class DumpPointersRequest final : public RaidportRequest {
public:
    using RaidportRequest::RaidportRequest;
    BOOLEAN buildIo() override;
    BOOLEAN startIo() override;
};

class DumpInfoRequest final : public RaidportRequest {
public:
    using RaidportRequest::RaidportRequest;
    BOOLEAN buildIo() override;
    BOOLEAN startIo() override;
};

// The bytes of the dump pointers the answer claims (its Size) and of the
// dump-information block: a buffer shorter than what is written is refused.
constexpr ULONG kDumpPointersBytes = 112;
constexpr ULONG kDumpInfoBytes = 24;
constexpr ULONG kDumpInfoSignature = 0x4D504449;  // "IDPM" in memory order
// GET_DUMP_INFO: the caller's version word (bytes 12-13) must be 1; the
// buffer is then cleared and gets the 24-byte block naming `block`. Returns
// the SRB status, which it also stores (keeping AUTOSENSE_VALID).
UCHAR fillDumpInfo(SCSI_REQUEST_BLOCK* srb, const DumpContextBlock* block);
// DUMP_POINTERS: Version 0x0100, Size 112 and the block as the private dump data.
UCHAR fillDumpPointers(SCSI_REQUEST_BLOCK* srb, const DumpContextBlock* block);

// An adapter power request: completes when its transition ends.
class PowerRequest final : public RaidportRequest {
public:
    using RaidportRequest::RaidportRequest;
    BOOLEAN buildIo() override { return 1; }
    BOOLEAN startIo() override;
};

// An adapter removal or stop: completes once the layer below is gone and
// this layer's object with it.
class PnpRequest final : public RaidportRequest {
public:
    using RaidportRequest::RaidportRequest;
    BOOLEAN buildIo() override;
    BOOLEAN startIo() override;
};

enum RaidportScanState : ULONG {
    ScanIdle = 0,
    Scanning = 1,
    ScanResultsHandled = 3,
};

class Raidport final : public TransportOwner {
public:
    Raidport(PlatformContext* context, const HW_INITIALIZATION_DATA& lowerTemplate);
    ~Raidport();
    Raidport(const Raidport&) = delete;
    Raidport& operator=(const Raidport&) = delete;

    // The layer below's extension lies in the transport's block, behind the
    // word that leads to the upper layer, which knows this object.
    static Raidport* fromLower(void* lowerExtension);
    void* lowerExtension() { return transport.childExtension(); }
    RaidportSrbHeader* header(SCSI_REQUEST_BLOCK* srb) const {
        return srbHeader(srb, lowerPortTemplate.SrbExtensionSize);
    }

    ULONG findAdapter(PVOID hwContext, PVOID busInformation, char* argumentString,
                      PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again);
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* srb);
    // Management I/O controls (IoctlDispatch.cpp, IoctlRdp.cpp, IoctlCsmi.cpp):
    // the built request, or null when no target object exists for the
    // address (the caller then completes the SRB with SRB_STATUS_ERROR).
    IoctlRequest* buildIoctlRequest(SCSI_REQUEST_BLOCK* srb, void* area);
    IoctlRequest* buildManagementRequest(SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                                         ULONG savedAddress);
    IoctlRequest* buildRdpRequest(SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target, ULONG savedAddress);
    IoctlRequest* buildCsmiRequest(SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target, ULONG savedAddress);
    // Whether some unit of the adapter is the boot unit.
    bool anyBootUnit();
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN dumpStartIo(SCSI_REQUEST_BLOCK* srb);
    void reportLuns(SCSI_REQUEST_BLOCK* srb);
    // Engine, the start steps and the first enumeration (PASSIVE_LEVEL).
    // False when the adapter's start fails (the engine's worker did not start).
    bool passiveInitialization();
    // The pass-through decision of find-adapter.
    void decidePassThrough();
    SCSI_UNIT_CONTROL_STATUS unitUsage(RaidportTarget* target, volport::StorUnitUsage* usage);
    // Adapter control types this layer acts on before the layer below sees them.
    SCSI_ADAPTER_CONTROL_STATUS adapterControl(SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters);
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);
    // The one completion path of this layer towards the volume port.
    void completeRequest(SCSI_REQUEST_BLOCK* srb);
    // A request the layer below completed, routed by the tag its header carries.
    void lowerRequestComplete(SCSI_REQUEST_BLOCK* srb);
    // Completes an SRB with the status (and CHECK CONDITION sense when asc is given).
    void completeWith(SCSI_REQUEST_BLOCK* srb, UCHAR status);
    void completeCheckCondition(SCSI_REQUEST_BLOCK* srb, UCHAR senseKey, UCHAR asc, UCHAR ascq);
    // CHECK CONDITION with fixed-format sense, without completing.
    void setSense(SCSI_REQUEST_BLOCK* srb, UCHAR senseKey, UCHAR asc, UCHAR ascq);

    // ---- the target map. Changes happen inside the bracket; while it is open
    // build I/O refuses ordinary requests.
    void beginTargetSetChange();
    void endTargetSetChange();
    // The target at the address, the EmptyTarget when none. Taken under the map
    // lock: a change on another processor may move the map's storage, or take
    // the target out and let its last holder free it.
    TargetRef findTarget(UCHAR path, UCHAR target, UCHAR lun);
    // Build I/O's lookup: the bracket test and the lookup under one hold of the
    // lock, so a change cannot open between them. Empty while a change is open.
    TargetRef findTargetForIo(UCHAR path, UCHAR target, UCHAR lun);
    // The target a device remembers as exposing it; empty when none does.
    TargetRef targetOfDevice(TargetDevice* device);
    // A reference to a target found in the map; the caller holds the map lock.
    TargetRef holdLocked(RaidportTarget* target);
    // The EmptyTarget that answers unmapped addresses (never counted).
    TargetRef noTarget() { return TargetRef::adopt(&emptyTarget); }
    // Records that the device is exposed by the target, unless the target left
    // the map meanwhile (its last holder may free it at any time then).
    void exposeDevice(TargetDevice* device, RaidportTarget* target);
    // Both leave an existing non-empty target in place (false).
    bool createPassthroughTarget(UnitAddressKey key);
    // A disk that must stay unwritten; blocks and block size as it reports them.
    bool createReadOnlyPassthroughTarget(UnitAddressKey key, ULONG64 blocks, ULONG blockSize);
    bool deleteTarget(UnitAddressKey key);
    // Stores a built target where there is none or only a placeholder (the bracket is taken here).
    bool storeTarget(RaidportTarget* target);
    // A target taken out of the map may still be in the hands of a build, a
    // start or a request on another processor: no device names it any more,
    // and the map's reference goes, so its last holder frees it.
    void retireTarget(RaidportTarget* target);
    // Whether the target (as the engine was handed it) may go: not while it
    // holds the boot volume or the paging file. One no longer in the map may.
    bool targetRemovable(const void* target);

    // ---- enumeration and the targets of devices and volumes
    void startEnumeration() override;
    // The devices the scan found, in bus order.
    void busScanComplete(TargetDevice* const* devices, ULONG count);
    void enumComplete();
    // One device of a scan's report: a pass-through target or an engine disk.
    void deviceFound(TargetDevice* device);
    // The report is handled: the engine's enumeration follows, or the end.
    void scanReportHandled();

    // ---- what the transport calls (TransportOwner)
    void busScanComplete(LinkedList* results) override;
    void scanReported() override;
    bool enumerationActive() override;
    bool targetSetChangeOpen() override { return __atomic_load_n(&changeDepth, __ATOMIC_ACQUIRE) != 0; }
    void suspendSubstateTransitionComplete(bool success) override;
    void resumeSubstateTransitionComplete(bool success) override;
    void shutdownSubstateTransitionComplete(bool success) override;
    void removeSubstateTransitionComplete() override;
    RaidQob* engine() override { return qob; }
    bool passThroughMode() override { return passThrough != 0; }
    void deleteTarget(UnitAddressKey key, const QobEvent* done) override;
    void createRaidTarget(TransportDevice* device, const transport::DeviceIdentity* identity, UnitAddressKey key,
                          const QobEvent* done) override;
    void pauseTarget(UnitAddressKey key) override;
    void resumeDevice(UnitAddressKey key) override;
    ULONG targetTypeAt(UnitAddressKey key) override;
    bool mapMemberAddressToTarget(UnitAddressKey key, UnitAddressKey* exposed) override;
    void deviceFreed(TransportDevice* device) override;
    TransportThrottle* thermalThrottle() override { return &thermal; }
    ThermalTable* thermalTable() override { return crashDump ? nullptr : &thermal; }
    void thermalZoneChanged(TransportDevice* device, ULONG zone, LONG temperature, bool rising) override;
    bool passThermalCapable(TransportDevice* device, bool capable) override;
    // The RAID target a hybrid module's device belongs to: the one whose cache
    // device it is, else the one holding it as a member; the EmptyTarget when none.
    TargetRef thermalTargetOf(TransportDevice* device);
    // The pairing of a hybrid module's functions among a scan's devices.
    void pairHybridModule(LinkedList* results);
    // A pass-through Set Features on a module's drive that touches its thresholds.
    void noticeThermalSetFeatures(SCSI_REQUEST_BLOCK* srb);
    // Forgets a device the layer below let go.
    void forgetDevice(TargetDevice* device);
    bool createPassthroughTarget(TargetDevice* device);
    bool createReadOnlyPassthroughTarget(TargetDevice* device);
    bool createRaidTarget(RaidDev* raidDev, const host::TargetDescription* description, ULONG memberCount,
                          const UCHAR* memberAddresses, bool hidden, const QobEvent* event, TargetDevice* device);
    bool revertToPassthroughTarget(TargetDevice* device, const UCHAR* inquiry, const DeviceIdentity* identity,
                                   const UCHAR* unitIdentifier);
    bool deleteTarget(RaidportTarget* target, const QobEvent* event);
    void updateCachedVolumeTargets();
    void buildClassifier();
    void destroyClassifier();
    TargetRef findRaidTargetOfMember(UnitAddressKey key);
    TargetRef findTargetByRaidDev(RaidDev* raidDev);
    // Rewrites a member's address to that of the target that exposes it.
    bool mapMemberAddressToTarget(UnitAddressKey* address);
    // The device the engine knows by this handle, or null.
    TargetDevice* deviceOfHandle(void* handle);
    void rememberDevice(TargetDevice* device);
    void busChanged(UCHAR path);
    // Stores a target at its address: where there is none or a placeholder,
    // or in place of any when asked. The one it replaced is destroyed and
    // retired; null (and the new one freed) when nothing was stored.
    RaidportTarget* placeTarget(RaidportTarget* target, bool replace);
    void postToEngine(const QobEvent& event);

    // ---- adapter power and removal (Power.cpp)
    BOOLEAN startPowerRequest(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN startPnpRequest(SCSI_REQUEST_BLOCK* srb);
    // The removal the pending PnP request asks for.
    void beginRemoval();
    void startSubstateTransitionComplete();
    void startTransitionComplete();
    void suspendTransitionComplete(bool ok);
    void resume(SCSI_REQUEST_BLOCK* srb, LONG powerAction, LONG devicePowerState);
    // Resume: every LUN 0 some unit's power reaches waits for that unit's D0.
    void holdDevicesUntilPoweredUp();
    bool unitPowerReaches(TransportDevice* device);
    ULONG devicesHeldForResume();
    // A unit's D0 released a held device: the resume's scan may have passed it by.
    void resumeHoldReleased();
    void resumeTransitionComplete(bool ok);
    void shutdownTransitionComplete(bool ok);
    void removeTransitionComplete(bool ok);
    // The suspend or shutdown the power request at hand asks for.
    void beginPowerTransition();
    // The engine's suspend for the reason, answered by engineSuspended.
    void postEngineSuspend(ULONG reason);
    static void engineSuspended(void* port, ULONG_PTR);
    // The adapter request of a transition on the transport's control queue;
    // false when no request block could be had.
    bool submitPowerTransition(ULONG kind);
    bool submitRemoval();
    // Ends the pending request of a transition with the outcome.
    void completePending(SCSI_REQUEST_BLOCK** pending, bool ok);
    static void shutdownWorker(void* owner, void* srb);
    static void teardownWorker(void* owner, void* srb);
    void queuePassive(void (*routine)(void*, void*), SCSI_REQUEST_BLOCK* srb, const char* who);
    // At PASSIVE_LEVEL: the engine, the registrations, then this object;
    // the removal request is completed last.
    void teardown(SCSI_REQUEST_BLOCK* srb);
    void setPowerState(ULONG type, ULONG value);
    static void powerStateChanged(void* port, ULONG_PTR kind, bool flag);
    bool engineRunning() const;

    // ---- the engine
    // False when the engine was made but its worker did not start: the
    // engine is taken down again and the adapter's start fails, or its
    // events would queue for ever with nothing to run them.
    bool createEngine(bool resume);
    // The end of the start steps: the adapter takes requests and enumerations.
    void finishStart();
    // The port layer whose engine runs (one per driver image), or null.
    static Raidport* ownerOfEngine();
    // At PASSIVE_LEVEL: ends the engine's worker and gives back its memory.
    void stopEngine();
    // An adapter request tagged to go down as it is: to the layer below.
    BOOLEAN passDown(SCSI_REQUEST_BLOCK* srb);
    static NTSTATUS diskPowerDownTimeoutChanged(const GUID* setting, const void* value, ULONG size, void* context);
    void startIntervalTimer(IntervalTimer* timer);
    void* cacheMemAlloc(ULONG bytes);

    // ---- runtime D3 through the platform's ACPI methods
    bool isRemappingController() const;
    bool acpiHbxd(UnitAddressKey address, ULONG argument, ULONG function);
    bool adapterDsm(ULONG function, const ULONG* list, ULONG count);
    bool hbxdOffers(ULONG function);
    // The platform-wide RTD3 switch (HBXD function 5, or the adapter _DSM).
    void enableRtd3(bool on);
    // The platform's HBXD _DSM through the controller's ACPI object.
    bool platformHbxd(UCHAR index, ULONG argument, ULONG function);
    // The device at a member address, or null.
    TargetDevice* deviceAt(UnitAddressKey key);
    bool sendRtd3(TargetDevice* device, bool on);

    // ---- the layer below
    BOOLEAN lowerBuildIo(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN lowerStartIo(SCSI_REQUEST_BLOCK* srb);

    PlatformContext* context;
    HW_INITIALIZATION_DATA lowerPortTemplate;
    // Holds the layer below's extension and carries every request to a device.
    Transport transport;
    // What the layer below climbs to from its extension.
    TransportUpperLayer upperLayer;
    AddressMap targetMap;
    QueuedSpinLock mapLock;
    ULONG changeDepth;
    EmptyTarget emptyTarget;
    UCHAR crashDump;
    UCHAR passThrough;
    UCHAR initializing;
    UCHAR hibernationUsage;
    UCHAR buses;
    UCHAR targets;
    UCHAR luns;
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE lowerMsiRoutine;
    // enumeration
    ULONG scanState;
    UCHAR rescanPending;
    UCHAR adapterPowerReference;
    ULONG powerState;
    ULONG pnpState;
    ULONG subState;
    DeviceScanner* scanner;
    DeferredCall scanCall;
    TargetDevice* devices[kMaxDevices];
    ULONG deviceCount;
    ULONG scans;  // scans started, for the record
    // the engine
    RaidQob* qob;
    void* engineMemory;
    void* hostMemory[kHostMemoryBlocks];
    class EngineTimer final : public PlatformTimer {
    public:
        EngineTimer(PlatformTimerList* list, Raidport* port) : PlatformTimer(list, 1000), port(port) {}
        void onExpired() override;
        Raidport* port;
        IntervalTimer* target = nullptr;
    };
    EngineTimer engineTimer;
    void* powerSettingHandle;
    ULONG lowerBreaks;
    ULONG engineTicks;  // ticks the one-second timer posted
    // thermal handling of hybrid modules: on unless "thermal_enabled" is 0,
    // the module's pair is not capable or a Set Features took the thresholds over
    ThermalTable thermal;
    UCHAR& thermalEnabled = thermal.enabled;
    ULONG& thermalState = thermal.state;  // ThermalOff, 0 on
    UCHAR connectedStandby;
    // The platform has connected standby (read once at the passive start).
    UCHAR platformAoAc;
    // Entering (true) or leaving connected standby, told to the engine's cache.
    void connectedStandbyNotify(bool enter);
    // the platform's HBXD functions: queried once
    UCHAR hbxdQueried;
    ULONG hbxdFunctions;
    ULONG dumpSrbs;       // every SRB the crash-dump start path saw
    ULONG dumpSrbsBusy;   // of those, answered BUSY during an open change
    UCHAR portConfig[224];
    WorkItem removalWork;  // allocated by the first transition that ends in a work item
    // the power state machine
    SCSI_REQUEST_BLOCK* pendingPower;
    LONG pendingPowerAction;
    LONG pendingDeviceState;
    ULONG pendingMpAction;
    UCHAR powerHeld;  // the pending power request waits for the scan's end
    UCHAR hibernationInUse;
    UCHAR workerHeld;
    UCHAR engineStopped;  // the worker was told to end (shutdown or removal)
    UCHAR resumeScanStarted;  // the resume's enumeration began while devices were held
    SCSI_REQUEST_BLOCK* pendingPnp;
    ULONG pendingPnpAction;
    UCHAR pnpHeld;  // the pending PnP request waits for the scan's end
    QobEvent engineReply;
    Wcdl::PowerStateCallback powerCallback;
    ULONG transitions;  // power transitions ended, for the record
    // The adapter's I/O classifier (none in the crash-dump instance, or when
    // its memory was not there): the cache's decision, the "MPDSM   " ranges
    // and the "TavixCST" statistics read it.
    IoClassifier* ioClassifier;
};
static_assert(sizeof(Raidport) <= kRaidportBytes);

// Where the unit-control record of the type carries its unit address; null
// when the record carries none.
STOR_ADDRESS** unitControlAddress(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);

// The bus scan every new adapter starts with (the layer below's).
void setDeviceScanner(DeviceScanner* scanner);

// The transport's start of member-disk requests, for the engine's services.
void setStartDiskIo(bool (*startDiskIo)(void* device, QobIoReq* request));
// Whether an engine was created in this driver image (cleared when it goes).
bool enginePresent();
// The engine starts only where member-disk requests can be carried.
bool engineStartAllowed();

// The layer below's part of driver entry (a child-hosting bus driver; a
// scripted miniport in tests). Nothing is installed until that layer is built in.
void setLowerPortDriverEntry(LowerDriverEntry entry);
// This layer's part of the volume port's driver entry: registers the template
// below with this layer's callbacks and sizes.
NTSTATUS raidportDriverEntry(void* driverObject, UNICODE_STRING* registryPath, StagedLowerLayer* staged);
// The driver's unload routine once the volume port's entry has registered with StorPort: the
// unload StorPort installed (kept by keepPortDriverUnload) runs first, then this layer's end.
void RaidportDriverUnload(DRIVER_OBJECT* driverObject);
void keepPortDriverUnload(PDRIVER_UNLOAD unload);

ULONG RaidportFindAdapter(PVOID ext, PVOID hwContext, PVOID busInformation, char* argumentString,
                          PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again);
BOOLEAN RaidportHwInitialize(PVOID ext);
BOOLEAN RaidportBuildIo(PVOID ext, SCSI_REQUEST_BLOCK* srb);
BOOLEAN RaidportStartIo(PVOID ext, SCSI_REQUEST_BLOCK* srb);
BOOLEAN RaidportDumpStartIo(PVOID ext, SCSI_REQUEST_BLOCK* srb);
BOOLEAN RaidportInterrupt(PVOID ext);
BOOLEAN RaidportMSInterrupt(PVOID ext, ULONG messageId);
BOOLEAN RaidportResetBus(PVOID ext, ULONG pathId);
SCSI_ADAPTER_CONTROL_STATUS RaidportAdapterControl(PVOID ext, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters);
SCSI_UNIT_CONTROL_STATUS RaidportUnitControl(PVOID ext, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);

}  // namespace raidport

// A lower miniport's notification with its own extension, for a layer below
// that is not the bus driver (which climbs to the upper layer itself):
// RequestComplete (SRB, routed by its tag), ResetDetected, BusChangeDetected
// (path), RequestTimerCall (routine, microseconds), EnablePassiveInitialization
// (routine, BOOLEAN* enabled).
void RaidportNotification(SCSI_NOTIFICATION_TYPE type, void* lowerExtension, ...);
