// The RAID port layer's adapter object. It sits behind the volume port's part
// of the device extension and in front of the lower miniport's, registers a
// miniport-shaped template under the volume port, keeps one target per unit
// address and decides per SRB whether it passes straight down or becomes a
// request of this layer.
#pragma once

#include "nt/miniport.h"
#include "platform/AddressMap.h"
#include "platform/PlatformContext.h"
#include "platform/QueuedSpinLock.h"
#include "platform/StagedTemplate.h"
#include "raidport/SrbExtension.h"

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

class RaidportTarget {
public:
    RaidportTarget(Raidport* port, UnitAddressKey address) : owner(port), key(address), paused(0), retiredNext(nullptr) {}
    virtual ULONG type() const = 0;
    // Whether the SRB goes to the lower miniport as it is.
    virtual bool isPassThrough(SCSI_REQUEST_BLOCK* srb);
    virtual void tagSrb(SCSI_REQUEST_BLOCK* srb);
    virtual void beforeLowerCall(SCSI_REQUEST_BLOCK*) {}
    virtual void afterLowerCall(SCSI_REQUEST_BLOCK*) {}
    virtual void onStartStopUnit(SCSI_REQUEST_BLOCK*) {}
    // Builds this layer's request in the area, or none.
    virtual RaidportRequest* buildRequest(SCSI_REQUEST_BLOCK* srb, void* area);
    virtual SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);
    virtual ~RaidportTarget() = default;

    Raidport* owner;
    UnitAddressKey key;
    UCHAR paused;
    RaidportTarget* retiredNext;
};

class EmptyTarget final : public RaidportTarget {
public:
    using RaidportTarget::RaidportTarget;
    ULONG type() const override { return RaidportTargetType_EmptyTarget; }
    bool isPassThrough(SCSI_REQUEST_BLOCK*) override { return false; }
    RaidportRequest* buildRequest(SCSI_REQUEST_BLOCK* srb, void* area) override;
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE, PVOID) override {
        return ScsiUnitControlUnsuccessful;
    }
};

// A plain disk shown at its own address: everything goes straight down.
class PassthroughTarget final : public RaidportTarget {
public:
    using RaidportTarget::RaidportTarget;
    ULONG type() const override { return RaidportTargetType_PassthroughTarget; }
};

// Bytes of the device extension this layer keeps in front of the lower miniport's.
constexpr ULONG kRaidportBytes = 2048;

class Raidport {
public:
    Raidport(PlatformContext* context, const HW_INITIALIZATION_DATA& lowerTemplate);
    ~Raidport();
    Raidport(const Raidport&) = delete;
    Raidport& operator=(const Raidport&) = delete;

    static Raidport* fromLower(void* lowerExtension) {
        return reinterpret_cast<Raidport*>(static_cast<UCHAR*>(lowerExtension) - kRaidportBytes);
    }
    void* lowerExtension() { return reinterpret_cast<UCHAR*>(this) + kRaidportBytes; }
    RaidportSrbHeader* header(SCSI_REQUEST_BLOCK* srb) const {
        return srbHeader(srb, lowerPortTemplate.SrbExtensionSize);
    }

    ULONG findAdapter(PVOID hwContext, PVOID busInformation, char* argumentString,
                      PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again);
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN dumpStartIo(SCSI_REQUEST_BLOCK* srb);
    void reportLuns(SCSI_REQUEST_BLOCK* srb);
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);
    // The one completion path of this layer towards the volume port.
    void completeRequest(SCSI_REQUEST_BLOCK* srb);
    // Completes an SRB with the status (and CHECK CONDITION sense when asc is given).
    void completeWith(SCSI_REQUEST_BLOCK* srb, UCHAR status);
    void completeCheckCondition(SCSI_REQUEST_BLOCK* srb, UCHAR senseKey, UCHAR asc, UCHAR ascq);
    // CHECK CONDITION with fixed-format sense, without completing.
    void setSense(SCSI_REQUEST_BLOCK* srb, UCHAR senseKey, UCHAR asc, UCHAR ascq);

    // ---- the target map. Changes happen inside the bracket; while it is open
    // build I/O refuses ordinary requests.
    void beginTargetSetChange();
    void endTargetSetChange();
    bool targetSetChangeOpen() const { return __atomic_load_n(&changeDepth, __ATOMIC_ACQUIRE) != 0; }
    // The target at the address, the EmptyTarget when none. Taken under the map
    // lock: a change on another processor may move the map's storage.
    RaidportTarget* findTarget(UCHAR path, UCHAR target, UCHAR lun);
    // Build I/O's lookup: the bracket test and the lookup under one hold of the
    // lock, so a change cannot open between them. Null while a change is open.
    RaidportTarget* findTargetForIo(UCHAR path, UCHAR target, UCHAR lun);
    // Both leave an existing non-empty target in place (false).
    bool createPassthroughTarget(UnitAddressKey key);
    // A disk that must stay unwritten; blocks and block size as it reports them.
    bool createReadOnlyPassthroughTarget(UnitAddressKey key, ULONG64 blocks, ULONG blockSize);
    bool deleteTarget(UnitAddressKey key);
    // Stores a built target where there is none or only a placeholder (the bracket is taken here).
    bool storeTarget(RaidportTarget* target);
    // A target taken out of the map may still be in the hands of a build or
    // start on another processor: its memory is kept until the adapter goes.
    void retireTarget(RaidportTarget* target);

    // ---- the layer below
    BOOLEAN lowerBuildIo(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN lowerStartIo(SCSI_REQUEST_BLOCK* srb);

    PlatformContext* context;
    HW_INITIALIZATION_DATA lowerPortTemplate;
    AddressMap targetMap;
    QueuedSpinLock mapLock;
    ULONG changeDepth;
    EmptyTarget emptyTarget;
    RaidportTarget* retired;
    UCHAR crashDump;
    UCHAR passThroughMode;
    UCHAR initializing;
    UCHAR hibernationUsage;
    UCHAR buses;
    UCHAR targets;
    UCHAR luns;
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE lowerMsiRoutine;
    PHW_PASSIVE_INITIALIZE_ROUTINE lowerPassiveRoutine;
    ULONG dumpSrbs;       // every SRB the crash-dump start path saw
    ULONG dumpSrbsBusy;   // of those, answered BUSY during an open change
    UCHAR portConfig[224];
};
static_assert(sizeof(Raidport) <= kRaidportBytes);

// The layer below's part of driver entry (a child-hosting bus driver; a
// scripted miniport in tests). Nothing is installed until that layer is built in.
void setLowerPortDriverEntry(LowerDriverEntry entry);
// This layer's part of the volume port's driver entry: registers the template
// below with this layer's callbacks and sizes.
NTSTATUS raidportDriverEntry(void* driverObject, UNICODE_STRING* registryPath, StagedLowerLayer* staged);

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

// The layer below completes and notifies through this, with its own extension:
// RequestComplete (SRB), ResetDetected, BusChangeDetected (path),
// EnablePassiveInitialization (routine, BOOLEAN* enabled).
void RaidportNotification(SCSI_NOTIFICATION_TYPE type, void* lowerExtension, ...);
