// The adapter object StorPort sees. It sits in the first kVolPortBytes of the
// device extension, in front of the lower layer's extension, holds the units
// found below and the volumes built from them, gates I/O by its state, and
// translates the lower layers' unit addresses for StorPort.
#pragma once

#include "nt/miniport.h"
#include "platform/AddressMap.h"
#include "platform/BlockPool.h"
#include "platform/PlatformContext.h"
#include "platform/PlatformTimer.h"
#include "platform/QueuedSpinLock.h"
#include "platform/WorkItem.h"
#include "volport/InternalRequest.h"
#include "volport/MigrationManager.h"
#include "volport/UnitDiscovery.h"
#include "volport/UnitPowerTable.h"
#include "volport/Volume.h"

namespace volport {

constexpr ULONG kVolPortBytes = 19616;
constexpr ULONG kVolPortRequestBytes = 256;
constexpr ULONG kLowerConfigBytes = 224;
constexpr ULONG kSrbHistoryEntries = 128;
constexpr ULONG kSmartPeriodDefaultMs = 86400000;
constexpr ULONG kUnitPoolTag = makePoolTag("pool");

enum class VolPortState : ULONG { Uninitialized = 0, Enumerating = 1, Ready = 2 };
const char* volPortStateName(VolPortState state);

enum SrbHistoryKind : ULONG { SrbSubmitted = 1, SrbPassedDown = 2, SrbCompleted = 3 };

struct SrbHistoryEntry {
    ULONG64 time;
    ULONG kind;
    SCSI_REQUEST_BLOCK srb;
};

class VolPort;
class ConcatenationVolume;

// ScsiUnitUsage's record and the usage types the volume port acts on.
struct StorUnitUsage {
    STOR_ADDRESS* Address;
    LONG UsageType;
    BOOLEAN InUse;
};
static_assert(offsetof(StorUnitUsage, UsageType) == 8 && offsetof(StorUnitUsage, InUse) == 12);
constexpr LONG kUsageTypeDumpFile = 3;
constexpr LONG kUsageTypeBoot = 4;
constexpr LONG kUsageTypeInlineCryptoEngine = 7;
const char* deviceUsageTypeName(LONG usageType);

// The firmware variable "TavixPlatform" under this vendor: u32 platform generation, u32 platform
// type, one byte that offers the accelerated volume.
inline GUID kPlatformDescriptionGuid = {0x3c9f5d2e, 0x71a4, 0x4b8e, {0x9a, 0x1d, 0x52, 0x6f, 0x08, 0xc3, 0xe4, 0x17}};
constexpr ULONG kPlatformDescriptionBytes = 9;
void readPlatformDescription(PlatformContext* context);

// Creation result when the records could not be written to both members (nothing is built).
constexpr ULONG kCreationRecordsNotWritten = 12;

// The creation under way: its two record writes report here.
struct AcceleratedCreation {
    void (*done)(VolPort* port, ULONG result, void* context);
    void* context;
    PhysicalUnit* fast;
    PhysicalUnit* slow;
    ULONG creationType;
    ULONG64 regionStart;
    ULONG64 regionLength;
    LONG pending;
    UCHAR failed;
    UCHAR busy;
    ULONG layout;
    ULONG fastAddress;
    ULONG slowAddress;
};

// The one partition-table read of the adapter.
// Re-issues a partition read the unit answered BUSY, a pause later.
class PartitionRetryTimer : public PlatformTimer {
public:
    PartitionRetryTimer() : PlatformTimer(nullptr, 0), port(nullptr) {}
    PartitionRetryTimer(PlatformTimerList* list, VolPort* owner) : PlatformTimer(list, 0), port(owner) {}
    void onExpired() override;
    VolPort* port;
};

struct PartitionReadState {
    UCHAR reading;
    void (*done)(VolPort* port, PhysicalUnit* unit, void* context);
    void* context;
    ULONG busyRetries;
    PhysicalUnit* unit;
    InternalRequest* pending;  // the read waiting for its retry
    PartitionRetryTimer retryTimer;
};

class VolPort {
public:
    VolPort(PlatformContext* context, void* hwDeviceExtension);
    ~VolPort();
    VolPort(const VolPort&) = delete;
    VolPort& operator=(const VolPort&) = delete;

    static VolPort* fromLower(void* lowerExtension) {
        return reinterpret_cast<VolPort*>(static_cast<UCHAR*>(lowerExtension) - kVolPortBytes);
    }
    void* lowerExtension() { return reinterpret_cast<UCHAR*>(this) + kVolPortBytes; }
    void* hwDeviceExtension() { return this; }
    // The volume port's request of an SRB (host or internal).
    void* requestArea(SCSI_REQUEST_BLOCK* srb) const {
        return static_cast<UCHAR*>(srb->SrbExtension) + lowerSrbExtensionSize;
    }

    ULONG configureAdapter(PVOID hwContext, PVOID busInformation, char* argumentString,
                           PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again);

    // ---- the shim
    ULONG translateUnitAddress(UCHAR* path, UCHAR* target, UCHAR* lun);
    BOOLEAN pauseDevice(UCHAR path, UCHAR target, UCHAR lun, ULONG timeoutSeconds);
    BOOLEAN resumeDevice(UCHAR path, UCHAR target, UCHAR lun);
    BOOLEAN deviceBusy(UCHAR path, UCHAR target, UCHAR lun);
    BOOLEAN setDeviceQueueDepth(UCHAR path, UCHAR target, UCHAR lun, ULONG depth);
    ULONG initializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold);
    ULONG setUnitAttributes(STOR_ADDRESS* address, ULONG attributes);
    ULONG invokeAcpiMethod(STOR_ADDRESS* address, ULONG methodName, PVOID input, ULONG inputLength, PVOID output,
                           ULONG outputLength, ULONG* returned);
    void notification(SCSI_NOTIFICATION_TYPE type, SCSI_REQUEST_BLOCK* srb, PHW_TIMER routine, ULONG value,
                      PHW_PASSIVE_INITIALIZE_ROUTINE passive, BOOLEAN* enabled);

    // ---- requests
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN buildVolumeRequest(SCSI_REQUEST_BLOCK* srb, UCHAR path, UCHAR target, UCHAR lun);
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);
    void logSrb(ULONG kind, const SCSI_REQUEST_BLOCK* srb);

    // ---- lookups: found under the map lock and held until the caller lets
    // go, so a construction or a unit's removal on another processor cannot
    // free them in the caller's hands
    Held<Volume> findVolume(UnitAddressKey key);
    Held<Volume> findVolumeOfMember(UnitAddressKey key);
    Held<PhysicalUnit> findUnit(UnitAddressKey key);
    Held<PhysicalUnit> findUnitByIdentifier(const char* text);

    // ---- units and volumes
    void startDiscovery() { discovery.start(); }
    // A new unit record in the unit map; none when the pool or the map is out of room.
    PhysicalUnit* createUnit(UnitAddressKey key);
    // Out of the unit map and out of the volumes' sight; its block goes back
    // once the last holder (a lookup under way, a volume built on it) is done.
    void removeUnit(UCHAR path, UCHAR target, UCHAR lun);
    // Throws the volumes away, builds them again from the units, tells StorPort what changed.
    void constructVolumes();
    // The set swapped out by construction goes, each address recorded as
    // changed; a volume still held elsewhere goes with its last holder.
    void destroyVolumes();
    void addVolumesOfUnit(PhysicalUnit* unit);
    Volume* buildAcceleratedVolume(PhysicalUnit* unit);
    bool insertVolume(Volume* volume);
    void recordAddressChange(UnitAddressKey address);
    void setMemberPowerState(Volume* volume, ULONG state);

    // ---- the accelerated volume's checks
    bool isAccelerationAllowed(ULONG* conditions);
    // {detail, verdict} of a candidate at a packed address (path << 16 | target << 8 | lun).
    ULONG checkAccelerationCandidate(ULONG address, ULONG role, bool sizeCheck, ULONG* detail);
    // {detail, stage} of a pair.
    ULONG checkAccelerationPair(ULONG fastAddress, ULONG slowAddress, bool sizeCheck, ULONG* detail);
    ULONG checkRegionSpace(ULONG64 regionStart, ULONG64 regionLength, PhysicalUnit* fast, PhysicalUnit* slow);

    // ---- the accelerated volume's life cycle
    ConcatenationVolume* accelerated() const;
    // The checks and the two record writes; done hears the result once both records and their
    // flushes are on the disks (or at once when a check fails). Answers false when it finished at
    // once (result set), true when done will be called.
    using CreationDone = void (*)(VolPort* port, ULONG result, void* context);
    bool createAcceleratedVolume(ULONG fastAddress, ULONG slowAddress, ULONG layout, ULONG creationType,
                                 ULONG64 regionLength, ULONG64 regionStart, CreationDone done, void* context,
                                 ULONG* result);
    // 0 done or started, 1 no volume, 2 busy.
    // The creation's record writes, once the slow unit's partitions are known.
    void continueCreation();
    ULONG separateAcceleratedVolume(bool force, bool relocation = false);
    void removeAcceleratedVolume();
    void dropUnitHolds();
    // Zeros over the unit's partition tables (its first 17,408 bytes), not waited for.
    void clearPartitionTable(PhysicalUnit* unit);

    // ---- lower layer
    BOOLEAN lowerBuildIo(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN lowerStartIo(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN lowerResetBus(ULONG path);

    VolPortState currentState() const { return static_cast<VolPortState>(__atomic_load_n(&state, __ATOMIC_ACQUIRE)); }
    bool isReady() const { return currentState() == VolPortState::Ready; }
    void setState(VolPortState s) { __atomic_store_n(&state, static_cast<ULONG>(s), __ATOMIC_RELEASE); }

    // Fields, in the order of the design.
    LONG historyIndex;
    SrbHistoryEntry history[kSrbHistoryEntries];
    WorkItem workItem;
    PlatformContext* context;
    UnitDiscovery discovery;
    InternalRequestPool internalPool;
    AddressMap unitMap;
    AddressMap volumeMap;
    // Discovery and construction rewrite the maps while lower DPCs translate through them:
    // readers and writers take this lock (the storage moves when a map grows).
    QueuedSpinLock mapLock;
    UnitAddressKey acceleratedAddress;
    ULONG state;
    UnitPowerTable powerTable;
    UCHAR adapterReferenceAtRegistration;
    UCHAR adapterReferenceAtDiscovery;
    UCHAR numberOfBuses;
    UCHAR maximumTargets;
    UCHAR maximumLuns;
    Volume* acceleratedVolume;
    ULONG smartPeriodMs;
    BlockPool unitPool;
    UCHAR takeMemberAddress;
    UCHAR firstConstruction;
    MigrationManager migration;
    AcceleratedCreation creation;
    PartitionReadState partitionRead;
    QueuedSpinLock recordLock;  // the units' queues of record writes
    HW_INITIALIZATION_DATA lowerTemplate;
    ULONG lowerSrbExtensionSize;
    UCHAR lowerConfig[kLowerConfigBytes];
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE lowerMsiRoutine;
    PHW_PASSIVE_INITIALIZE_ROUTINE lowerPassiveRoutine;
    ULONG maximumTransferLength;
    ULONG destroyCount;  // for the removal path's exactly-once rule
    // An adapter removal whose lower layers are done, waiting for the copy between the members
    // to stop on every processor before the adapter object goes.
    VolPortRequest* pendingRemoval;
    // The adapter object goes and StorPort hears of the removal, when one waits.
    void finishRemovalIfWaiting();
    // The adapter object goes (after the lower layers are done with the removal).
    void tearDown();
    AddressMap buildingMap;  // the volume set a construction builds before it is swapped in
    AddressMap changeList;  // addresses changed by the construction under way; object non-null: changed
    UCHAR changeLost;       // a change could not be recorded: StorPort must rescan anyway
    ULONG busChanges;       // bus changes told to StorPort, for traces and tests
    ULONG constructions;    // volume constructions, for traces and tests
};

// Runs the volume port's own part of a unit address: the volume port's object of an extension.
inline VolPort* volPortOf(void* hwDeviceExtension) { return static_cast<VolPort*>(hwDeviceExtension); }

}  // namespace volport
