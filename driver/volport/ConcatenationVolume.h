// The accelerated volume: one disk made of a fast unit (member 0) and a slow
// unit (member 1) whose records match. Its LBA map of three ranges says which
// member holds each block; its requests carry the host's I/O to the members,
// split where a request crosses ranges, and answer what neither member can
// answer alone.
#pragma once

#include "nt/miniport.h"
#include "platform/OsServices.h"
#include "platform/QueuedSpinLock.h"
#include "platform/TopologyReport.h"
#include "volport/InternalRequest.h"
#include "volport/VolPortRequest.h"
#include "volport/Volume.h"

namespace volport {

enum ConcatenationLayout : ULONG { LayoutConcatenated = 1, LayoutAccelerated = 2 };

// Write-cache state a member's MODE SENSE reply last showed.
enum MemberWriteCache : UCHAR { WriteCacheUnknown = 0, WriteCacheOn = 1, WriteCacheOff = 2 };

struct RangeEntry {
    ULONG64 start;
    ULONG64 end;
    ULONG64 base;
    ULONG member;
    ULONG kind;
};

// One member's part of a host request.
struct Slice {
    ULONG member;     // 0 or 1; kNoMember for an unused slot
    ULONG64 lba;      // member LBA
    ULONG64 blocks;
    ULONG64 offset;   // into the host buffer, in blocks
};
constexpr ULONG kNoMember = 0xFFFFFFFF;

// Counter pairs {requests, blocks}: reads, writes, other; totals, member 0, member 1.
enum CounterKind : ULONG { CounterRead = 0, CounterWrite = 1, CounterOther = 2 };
constexpr ULONG kCounterPairs = 9;

class ConcatenationVolume : public Volume {
public:
    // The member health monitor's period: each expiry asks both members whether they predict
    // a failure.
    class HealthTimer : public PlatformTimer {
    public:
        HealthTimer(PlatformTimerList* list, ConcatenationVolume* v) : PlatformTimer(list, 0), volume(v) {}
        void onExpired() override { volume->checkHealth(); }
        ConcatenationVolume* volume;
    };

    ConcatenationVolume(VolPort* port, UnitAddressKey address, PhysicalUnit* fast, PhysicalUnit* slow,
                        bool takeMember);
    ~ConcatenationVolume() override;

    ULONG setQueueDepth(ULONG memberDepth, ULONG memberSlot) override;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* srb) override;
    PhysicalUnit* activeMember() override { return members[creationType == 1 ? 0 : 1]; }
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) override;
    SCSI_UNIT_CONTROL_STATUS usageControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters, LONG usageType,
                                          bool inUse) override;
    ULONG initializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold) override;
    // The volume's own description, merged from its members', registered for its address.
    ULONG storportInitializePoFxPowerInfo(BOOLEAN* d3Cold);
    static void keepLarger(ULONG* field, ULONG value);

    // Moves the boundary between the copied and the uncopied part of the region; the map follows.
    void setPosition(ULONG64 newPosition);
    // The slices of [lba, lba + blocks) in map order; answers how many (0 to 3).
    ULONG mapRange(ULONG64 lba, ULONG64 blocks, Slice* slices) const;
    // The slices a write goes to: the mapped ones, or with write-through every block on the
    // slow member plus the fast copy of the region.
    ULONG mapWrite(ULONG64 lba, ULONG64 blocks, Slice* slices) const;
    void count(ULONG member, ULONG kind, ULONG64 blocks);
    // Both members present and the member of a slot.
    PhysicalUnit* member(ULONG slot) const { return slot < 2 ? members[slot] : nullptr; }
    bool isWrite(UCHAR opcode) const;
    // The write under way overlaps the chunk the migration copies now.
    bool overlapsChunk(ULONG64 lba, ULONG64 blocks) const;
    void writeDone(bool counted);
    // Hybrid-disk brackets: writes reach both copies while one is open.
    void openBracket();
    void closeBracket();

    ULONG creationType;
    ULONG layout;
    ULONG64 position;
    ULONG64 regionStart;
    ULONG64 regionEnd;
    ULONG64 regionLength;
    UCHAR takeMemberAddress;
    UCHAR writeThrough;
    UCHAR migrating;         // a migration runs: set and cleared by the migration manager
    ULONG migrationDirection;
    ULONG chunkBlocks;
    ULONG openBrackets;
    ULONG64 counters[kCounterPairs][2];
    ULONG failedMember;
    RangeEntry rangeMap[3];
    // Host writes into the region under way while a migration runs: the next chunk is read only
    // when none is, so that no write lands on the source behind the copy's back.
    LONG regionWritesInFlight;
    QueuedSpinLock lock;  // the map, the position and the write interlock
    // Runtime power: what each member registered, until both have.
    ULONG pofxComponents[2];
    ULONG pofxFStates[2];
    ULONG pofxFlags;
    ULONG pofxUnitIdle;
    ULONG pofxAdapterIdle;
    LONG pofxToRegister;
    UCHAR pofxSeen[2];
    // Member health: the timer, its two requests (MODE SELECT of the informational-exceptions
    // page, REQUEST SENSE), kept between runs, and the member being asked.
    HealthTimer healthTimer;
    InternalRequest* healthRequests[2];
    ULONG healthMember;
    QueuedSpinLock healthLock;  // failedMember

    // One run of the health monitor: both members, or the first that predicts a failure.
    void checkHealth();

private:
    void sendHealth(ULONG which, ULONG slot);
    void rearmHealth();
    static void onHealthDone(InternalRequest* request, void* context);
    void rebuildMap();
    BOOLEAN buildExecuteScsi(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN buildMapped(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN buildUnmap(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN buildVerify(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN buildModeSelect(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN answerLocally(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN fanOut(SCSI_REQUEST_BLOCK* srb, ULONG kind);
    BOOLEAN forwardTo(SCSI_REQUEST_BLOCK* srb, ULONG slot, bool rewriteLba, ULONG64 lba, ULONG hookKind,
                      bool regionWrite);
    BOOLEAN reject(SCSI_REQUEST_BLOCK* srb, UCHAR status);
    BOOLEAN checkCondition(SCSI_REQUEST_BLOCK* srb, UCHAR asc);
};

// ILLEGAL REQUEST with the ASC, CHECK CONDITION, no data.
void setIllegalRequest(SCSI_REQUEST_BLOCK* srb, UCHAR asc);

// ---------------------------------------------------------------- the volume's requests

// The host SRB itself, at one member's address (and LBA); the volume's address and CDB are back
// whenever the layers above can see the SRB.
class ConcatForwardRequest : public VolPortRequest {
public:
    ConcatForwardRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, ConcatenationVolume* v, ULONG slot);
    void complete() override;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* request) override;

    void toMember(SCSI_REQUEST_BLOCK* request);
    void toVolume(SCSI_REQUEST_BLOCK* request);

    ConcatenationVolume* volume;
    UnitAddressKey memberKey;
    UCHAR savedCdb[16];
    UCHAR rewriteLba;
    UCHAR regionWrite;
    ULONG hookKind;
    ULONG64 memberLba;
};

enum FanOutKind : ULONG {
    FanOutPlain = 0,
    FanOutMapped = 1,      // split I/O: member LBAs, host buffer slices
    FanOutModeSense = 2,
    FanOutStartStop = 3,
    FanOutCapabilities = 4,
    FanOutUnmap = 5,       // per-member parameter lists
};

enum ForwardHook : ULONG { HookNone = 0, HookBrackets = 1 };

// Internal copies of the host SRB, one per slice, merged into one reply.
class ConcatSplitRequest : public VolPortRequest {
public:
    ConcatSplitRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, ConcatenationVolume* v, ULONG fanOutKind);
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* request) override;

    // Takes the internal copy of one slice; false when none is free (all taken go back).
    bool addCopy(const Slice& slice, ULONG dataBytes, const void* ownData);
    void dropCopies();
    static void onCopyDone(InternalRequest* copy, void* context);
    void finish();

    ConcatenationVolume* volume;
    ULONG kind;
    ULONG copies;
    InternalRequest* copy[3];
    ULONG copyMember[3];
    LONG remaining;
    UCHAR firstStatus;
    UCHAR firstScsiStatus;
    UCHAR differ;
    UCHAR haveFirst;
    UCHAR regionWrite;
    UCHAR lastMember;  // the member whose reply came last
};

// Answered from the volume itself; the build step completes it.
class ConcatLocalRequest : public VolPortRequest {
public:
    using VolPortRequest::VolPortRequest;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK*) override {
        complete();
        return 0;
    }
    BOOLEAN startIo(SCSI_REQUEST_BLOCK*) override { return 0; }
};

// A member I/O control: the host's SRB goes to the fast member, then (unless the first answer
// says there is nothing more to do) to the slow one; the host hears once, at the volume's address.
class MemberIoControlRequest : public VolPortRequest {
public:
    MemberIoControlRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, ConcatenationVolume* v);
    void complete() override;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* request) override;
    static void onResubmit(KDPC* dpc, void* context, void* argument1, void* argument2);

    ConcatenationVolume* volume;
    ULONG slot;  // the member the SRB is with
    DeferredCall call;

private:
    void finish();
};

// The volume's "TOPOLOGY" report: the host's SRB asks each member in turn for its report, the
// two are merged into one, and the fast member's device entry is marked as the cache device.
class TopologyMergeRequest : public VolPortRequest {
public:
    TopologyMergeRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, ConcatenationVolume* v);
    void complete() override;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* request) override;

    ConcatenationVolume* volume;
    UCHAR* memberReport;                // the buffer each member's report is asked into
    TopologyAccumulator* merged;
    void* hostBuffer;
    ULONG hostLength;
    UCHAR hostCdb[16];
    UnitAddressKey hostAddress;
    // A member round is with the lower layer; it answered; the lower layer kept it past the
    // round, so its late answer ends the request.
    UCHAR asking;
    UCHAR answered;
    UCHAR answerLate;

private:
    bool askMember(PhysicalUnit* unit);
    void mergeMemberReport();
    void finish(UCHAR status);
};

static_assert(sizeof(ConcatForwardRequest) <= 256 && sizeof(ConcatSplitRequest) <= 256 &&
              sizeof(MemberIoControlRequest) <= 256 && sizeof(TopologyMergeRequest) <= 256);

}  // namespace volport
