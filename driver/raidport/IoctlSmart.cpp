// The management signatures this layer answers for a RAID volume or for the
// adapter itself: "SCSIDISK" (SMART on a volume), "HYBRDISK" (cache hints and
// write-back brackets), "MPDSM   " (ranges for the I/O classifier),
// "TavixCST" (classifier statistics), "TOPOLOGY" (the topology report) and
// "TavixAoa" (engine settings of attribute object type 24).
//
// The ranges and the statistics are the adapter's I/O classifier's; an
// adapter without one (its memory was not there) validates the input and
// says so in the trace.
#include <string.h>

#include <new>

#include "platform/IoClassifierImpl.h"
#include "platform/ManagementRequests.h"
#include "platform/Pool.h"
#include "platform/TopologyReport.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/volume/RaidDev.h"
#include "raidport/IoctlRequest.h"
#include "raidport/Targets.h"
#include "raidport/Trace.h"

namespace raidport {

namespace {

// A little-endian word of the buffer; 0 where DataTransferLength does not reach.
ULONG wordAt(const IoctlRequest& r, ULONG offset) {
    ULONG v = 0;
    return r.readU32(offset, &v) ? v : 0;
}
void clearBytes(const IoctlRequest& r, ULONG offset, ULONG count) {
    if (r.covers(offset, count)) memset(r.bytes() + offset, 0, count);
}

// Both the transfer and the header's Length reach their minimum (the header
// itself lies inside the transfer first).
bool holds(const IoctlRequest& r, ULONG minimumTransfer, ULONG minimumLength) {
    return r.sizeRefusal(minimumTransfer, minimumLength) == 0;
}

ULONG controlCode(const IoctlRequest& r) { return r.covers(0, kIoctlHeaderBytes) ? r.control()->ControlCode : 0; }

// Any member disk of the volume's array with the flag set.
bool anyMemberFlag(const RaidDev* raidDev, ULONG flag) {
    const CfgArray* array = raidDev != nullptr ? raidDev->array : nullptr;
    if (array == nullptr) return false;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* member = array->members[i];
        if (member != nullptr && member->disk != nullptr && (member->disk->flags & flag) != 0) return true;
    }
    return false;
}

constexpr ULONG kInterfaceQueryCode = 0x7EF50410;

// ============================================================ "SCSIDISK"

constexpr ULONG kSmartVersion = 0x1B0500;
constexpr ULONG kSmartIdentify = 0x1B0501;
constexpr ULONG kSmartEnable = 0x1B0504;
constexpr ULONG kSmartDisable = 0x1B0505;
constexpr ULONG kSmartReturnStatus = 0x1B0506;

class SmartRequest final : public IoctlRequest {
public:
    SmartRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 1) {}

    BOOLEAN onBuildIo() override {
        if (srb->DataBuffer == nullptr) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return 0;
        }
        if (target->type() != RaidportTargetType_RaidTarget) {
            srb->SrbStatus = SRB_STATUS_INVALID_PATH_ID;
            return 0;
        }
        return 1;
    }

    BOOLEAN onStartIo() override {
        srb->SrbStatus = answer();
        return 0;
    }

private:
    UCHAR answer() {
        const auto* volume = static_cast<const RaidTarget*>(target);
        switch (controlCode(*this)) {
        case kSmartVersion:
            if (!holds(*this, 52, 24)) return SRB_STATUS_ERROR;
            bytes()[28] = 1;  // bVersion
            bytes()[29] = 1;  // bRevision
            writeU32(32, 5);
            return SRB_STATUS_SUCCESS;
        case kSmartIdentify: {
            const DeviceIdentity& id = volume->identity;
            buildAtaIdentifyReply(srb, id.serial, sizeof(id.serial), id.texts + IdentityText::Model,
                                  IdentityText::ModelBytes, id.texts + IdentityText::Revision);
            return srb->SrbStatus;
        }
        case kSmartEnable:
        case kSmartDisable:
            return SRB_STATUS_SUCCESS;
        case kSmartReturnStatus: {
            if (!holds(*this, 52, 24) || volume->volume == nullptr) return SRB_STATUS_ERROR;
            clearBytes(*this, 28, 24);
            writeU32(28, 8);  // cBufferSize
            UCHAR* registers = bytes() + 44;
            registers[0] = 0xDA;  // features: SMART RETURN STATUS
            const bool exceeded = anyMemberFlag(volume->volume, DiskFlag::SmartEventTriggered);
            registers[3] = exceeded ? 0xF4 : 0x4F;
            registers[4] = exceeded ? 0x2C : 0xC2;
            registers[6] = 0xB0;  // command: SMART
            return SRB_STATUS_SUCCESS;
        }
        default:
            return SRB_STATUS_ERROR;
        }
    }
};

// ============================================================ "MPDSM   "

constexpr ULONG kMpdsmRangeBytes = 16;
constexpr ULONG kMpdsmRangesOffset = 60;

class MpdsmRequest final : public IoctlRequest {
public:
    MpdsmRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 0) {}

    BOOLEAN onBuildIo() override {
        if (!admits(60, 32)) return 0;
        setReturnCode(0);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        const ULONG ranges = wordAt(*this, 56);
        if (ranges == 0) return 0;
        // A count near 2^28 wraps 16 n + 60 in 32 bits: the sizes are compared in 64.
        const ULONG64 neededTransfer = ULONG64{kMpdsmRangeBytes} * ranges + kMpdsmRangesOffset;
        const ULONG64 neededLength = ULONG64{kMpdsmRangeBytes} * (ULONG64{ranges} + 2);
        if (srb->DataTransferLength < neededTransfer || control()->Length < neededLength) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return 0;
        }
        const ULONG operation = wordAt(*this, 40);
        if (operation == 1) {
            const bool remove = wordAt(*this, 36) == 2;
            if (owner->ioClassifier == nullptr) {
                RP_TRACE(TRACE_LEVEL_WARNING, "MPDSM: %u:%u:%u %u LBA ranges to %s: the adapter has no I/O classifier",
                         srb->PathId, srb->TargetId, srb->Lun, ranges, remove ? "remove" : "add");
                return 0;
            }
            // The record count was checked against both sizes above: every record lies in the buffer.
            setClassifierLbaRanges(ranges, bytes() + kMpdsmRangesOffset, srb->PathId, srb->TargetId, srb->Lun, remove,
                                   owner->context);
        } else if (operation == 2 || operation == 3) {
            RP_TRACE(TRACE_LEVEL_INFORMATION, "MPDSM: %u:%u:%u operation %u, %u ranges", srb->PathId, srb->TargetId,
                     srb->Lun, operation, ranges);
        }
        return 0;
    }
};

// ============================================================ "TavixCST"

constexpr ULONG kStatisticsSnapshot = 0x42004;
constexpr ULONG kStatisticsClear = 0x42008;

class StatisticsRequest final : public IoctlRequest {
public:
    StatisticsRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 1) {}

    BOOLEAN onBuildIo() override {
        if (srb->DataBuffer == nullptr) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return 0;
        }
        if (controlCode(*this) != kInterfaceQueryCode) return 1;
        if (!holds(*this, 36, 8)) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return 0;
        }
        writeU64(28, 1);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return 0;
    }

    // The adapter's classifier keeps both 256-byte blocks (reads, then
    // writes) back to back; they go out at 32 and 288.
    void snapshotStatistics() {
        memcpy(bytes() + 32, owner->ioClassifier->statistics(), IoClassifier::kStatisticsBytes);
    }

    // Neither statistics block exists without a classifier: a snapshot or a
    // clear of them fails rather than report numbers that were never counted.
    BOOLEAN onStartIo() override {
        switch (controlCode(*this)) {
        case kStatisticsSnapshot:
            if (!holds(*this, 544, 516)) {
                srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
                break;
            }
            if (owner->ioClassifier == nullptr) {
                RP_TRACE(TRACE_LEVEL_WARNING, "TavixCST: no I/O classifier, no statistics to snapshot");
                srb->SrbStatus = SRB_STATUS_ERROR;
                break;
            }
            snapshotStatistics();
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            break;
        case kStatisticsClear:
            if (owner->ioClassifier == nullptr) {
                RP_TRACE(TRACE_LEVEL_WARNING, "TavixCST: no I/O classifier, no statistics to clear");
                srb->SrbStatus = SRB_STATUS_ERROR;
                break;
            }
            owner->ioClassifier->clearStatistics();
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            break;
        default:
            srb->SrbStatus = SRB_STATUS_BAD_FUNCTION;
            break;
        }
        return 0;
    }
};

// ============================================================ "HYBRDISK"

constexpr USHORT kHybridQuery = 0xC0;
constexpr USHORT kHybridOpenBracket = 0xC2;
constexpr USHORT kHybridCloseBracket = 0xC3;
constexpr ULONG kHybridResultOffset = 40;
constexpr ULONG kBracketMinimumTimeout = 10;

// The engine's answer about one volume's non-volatile cache (bits of the
// query's flags byte).
constexpr UCHAR kNvCached = 0x1;
constexpr UCHAR kNvPerformance = 0x2;
constexpr UCHAR kNvWriteBack = 0x4;

class HybridDiskRequest final : public IoctlRequest {
public:
    HybridDiskRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 1) {}

    BOOLEAN onBuildIo() override {
        if (!admits(76, 48)) return 0;
        return 1;
    }

    BOOLEAN onStartIo() override {
        setReturnCode(0);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        USHORT function;
        memcpy(&function, bytes() + 32, sizeof(function));
        switch (function) {
        case kHybridQuery:
            return query();
        case kHybridOpenBracket:
        case kHybridCloseBracket:
            if (srb->TimeOutValue < kBracketMinimumTimeout || control()->Timeout < kBracketMinimumTimeout) {
                RP_TRACE(TRACE_LEVEL_WARNING, "HYBRDISK: bracket 0x%x with time-outs %u and %u refused", function,
                         srb->TimeOutValue, control()->Timeout);
                return refuse(2);
            }
            return function == kHybridOpenBracket ? openBracket() : closeBracket();
        default:
            return refuse(2);
        }
    }

private:
    BOOLEAN refuse(ULONG result) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        writeU32(kHybridResultOffset, result);
        return 0;
    }

    BOOLEAN query() {
        if (!holds(*this, 92, 64)) return refuse(4);
        if (wordAt(*this, 60) < 16) {
            writeU32(kHybridResultOffset, 4);
            return 0;
        }
        writeU32(76, 1);
        writeU32(80, 16);
        clearBytes(*this, 84, 8);
        bytes()[85] = 1;
        bytes()[86] = 1;
        if (target->type() != RaidportTargetType_RaidTarget || target->raidDev() == nullptr) return 0;
        stage = Stage::Query;
        if (postToWorker()) return 1;
        return 0;  // no engine: the volume is not cached
    }

    BOOLEAN openBracket() {
        if (target->hybridBrackets++ != 0 || target->type() != RaidportTargetType_RaidTarget) return 0;
        stage = Stage::Open;
        result = 1;
        if (postToWorker()) return 1;
        return 0;  // no engine, no cache to switch: the bracket is counted
    }

    BOOLEAN closeBracket() {
        if (target->hybridBrackets == 0) {
            RP_TRACE(TRACE_LEVEL_WARNING, "HYBRDISK: close bracket without an open one");
            return refuse(1);
        }
        if (--target->hybridBrackets != 0 || target->type() != RaidportTargetType_RaidTarget) return 0;
        stage = Stage::Close;
        result = 1;
        if (postToWorker()) return 1;
        return 0;
    }

    bool postToWorker() {
        raidDev = target->raidDev();
        engine = owner->qob;
        if (!engineTakesWork(owner) || raidDev == nullptr) return false;
        return engine->eventQueue().post(&HybridDiskRequest::onWorker, this, 0);
    }

    // The engine's view of the volume's cache, on its worker: only the
    // accelerated volume is cached, and this build has no cache manager, so
    // the cache is never initialised and write-back never active.
    UCHAR cacheFlags() const {
        if (raidDev != engine->findNvCachedRaidDev() || raidDev->config == nullptr) return 0;
        const USHORT mode = raidDev->config->cacheMode;
        if (mode == 0 || mode == 10 || mode == 11) return 0;
        return static_cast<UCHAR>(kNvCached | (mode == 5 ? kNvPerformance : 0));
    }

    static void onWorker(void* argument, ULONG_PTR) {
        auto* self = static_cast<HybridDiskRequest*>(argument);
        switch (self->stage) {
        case Stage::Query:
            self->answerQuery(self->cacheFlags());
            break;
        case Stage::Open:
            if (self->raidDev != self->engine->findNvCachedRaidDev()) {
                host::logPrint(3, "raidQobNvSeparatedCacheWbDisable: BTL: open bracket recieved with incorrect "
                                  "parameters! \n");
            } else if (NvCacheMgr* manager = self->operationalNvCacheMgr()) {
                RaidQob* engine = self->engine;
                ++engine->openWriteBackDisableBrackets;
                manager->cachePolicy = NvCacheMgr::kPolicyWriteThroughOnly;
                // Write-back that the manager itself had suspended stays
                // suspended after the bracket; a restore owed by an earlier
                // bracket stays owed.
                if (manager->writeBackResumable && !manager->writeBackSuspended) {
                    manager->restoreAfterBracket = true;
                }
                manager->writeBackSuspended = true;
                engine->eventQueue().post(&RaidQob::nvSeparatedCacheWbDisable, engine, 0);
                host::logPrint(3, "raidQobNvSeparatedCacheWbDisable: BTL: %d open bracket recieved. Cache in WTO mode "
                                  "since now. \n",
                               static_cast<int>(engine->openWriteBackDisableBrackets));
            } else {
                host::logPrint(3, "raidQobNvSeparatedCacheWbDisable: BTL: cache initialization was not successful - "
                                  "do not perform wiping procedure.\n");
            }
            self->bracketDone();
            break;
        case Stage::Close:
            if (self->raidDev == self->engine->findNvCachedRaidDev()) {
                if (self->operationalNvCacheMgr() != nullptr) {
                    self->engine->eventQueue().post(&RaidQob::nvSeparatedCacheWbRevert, self->engine, 0);
                    host::logPrint(3, "raidQobNvSeparatedCacheWbRevert: BTL: close bracket recieved.\n");
                } else {
                    host::logPrint(3, "raidQobNvSeparatedCacheWbRevert: BTL: cache initialization was not successful "
                                      "- do not perform wiping procedure.\n");
                }
            }
            self->bracketDone();
            break;
        }
    }

    // The engine's non-volatile cache manager when it is initialised (the
    // only state in which a bracket reaches the engine).
    NvCacheMgr* operationalNvCacheMgr() const {
        NvCacheMgr* manager = engine->nvCacheMgr;
        return manager != nullptr && manager->state == NvCacheMgr::kStateOperational ? manager : nullptr;
    }

    void answerQuery(UCHAR flags) {
        const bool cached = (flags & kNvCached) != 0;
        bytes()[85] = !cached ? 1 : (flags & kNvPerformance) != 0 ? 2 : 3;
        bytes()[86] = !cached ? 1 : (flags & kNvWriteBack) != 0 ? 2 : 3;
        RP_TRACE(TRACE_LEVEL_INFORMATION, "HYBRDISK: query %u:%u:%u flags 0x%x", srb->PathId, srb->TargetId, srb->Lun,
                 flags);
        destroy();
    }

    void bracketDone() {
        if (result == 1) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
        } else {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            writeU32(kHybridResultOffset, result == 0 ? 2 : 1);
        }
        RP_TRACE(TRACE_LEVEL_INFORMATION, "HYBRDISK: bracket done, result %u", result);
        destroy();
    }

    enum class Stage : UCHAR { Query, Open, Close };
    Stage stage = Stage::Query;
    ULONG result = 0;
    RaidDev* raidDev = nullptr;
    RaidQob* engine = nullptr;
};

// ============================================================ "TOPOLOGY"

constexpr ULONG kTopologyTag = makePoolTag("topo");
constexpr ULONG kTopologyMinimumUsed = 56;  // report header and one controller header
constexpr ULONG kTopologyMaxMembers = 8;
// The crash-dump instance has no deferred calls to be answered through: it
// polls the child, this many 1 ms steps before a query counts as held there.
constexpr ULONG kTopologyDumpPollMs = 2000;

class TopologyRequest;

// Where a query sent to the child stands, for the completion that may come
// while the sender is still inside the child's start routines.
namespace TopologySend {
constexpr LONG AtChild = 0;   // the sender has let go: the completion resumes the request
constexpr LONG Sending = 1;   // the sender is still inside the child
constexpr LONG Answered = 2;  // answered before the sender let go: the sender goes on
}  // namespace TopologySend

// What the request needs across its queries; lives behind the private SRB
// extension in one pool block, so the request area holds only the request.
struct TopologyProgress {
    DeferredCall resume;
    TopologyRequest* request;
    void* ownExtension;
    UCHAR* query;
    TopologyAccumulator* accumulator;
    ULONG nextMember;
    volatile LONG send;
    UCHAR ownPath, ownTarget, ownLun;
    UCHAR gathering;  // the volume's members are asked in turn
    UCHAR polled;     // crash-dump instance: the sender polls, nothing resumes
    UCHAR memberPath, memberTarget, memberLun;  // the member last asked
    void* ownBuffer;
    ULONG ownLength;
};

constexpr ULONG topologyAlign16(ULONG n) { return (n + 15u) & ~15u; }

class TopologyRequest final : public IoctlRequest {
public:
    TopologyRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 0) {}

    BOOLEAN onBuildIo() override {
        if (!admits(84, 56)) return 0;
        return 1;
    }

    // The queries go to the child one at a time; each answer comes back
    // through the RAID port layer's completion of the child's SRB and goes on
    // from a deferred call, so no processor waits at DISPATCH_LEVEL for the
    // child and no query is sent from inside the child's completion.
    BOOLEAN onStartIo() override {
        const ULONG extensionBytes = topologyAlign16(owner->lowerPortTemplate.SrbExtensionSize + kRaidportSrbBytes);
        auto* block = static_cast<UCHAR*>(
            allocatePool(&owner->context->poolOwner, extensionBytes + sizeof(TopologyProgress), kTopologyTag));
        if (block == nullptr) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return 0;
        }
        memset(block, 0, extensionBytes + sizeof(TopologyProgress));
        progress = reinterpret_cast<TopologyProgress*>(block + extensionBytes);
        progress->request = this;
        progress->ownExtension = srb->SrbExtension;
        progress->ownPath = srb->PathId;
        progress->ownTarget = srb->TargetId;
        progress->ownLun = srb->Lun;
        progress->ownBuffer = srb->DataBuffer;
        progress->ownLength = srb->DataTransferLength;
        if (owner->crashDump == 0) {
            progress->resume.prepare(&TopologyRequest::resumeRoutine, owner->context->firstUserExtension(), progress,
                                     nullptr);
            getOsServices()->initializeDpc(&progress->resume);
        } else {
            progress->polled = 1;
        }
        srb->SrbExtension = block;
        owner->header(srb)->tag = InternalCommand;
        owner->header(srb)->owner = progress;

        const ULONG reportBytes = srb->DataTransferLength - kIoctlHeaderBytes;
        memset(bytes() + kIoctlHeaderBytes, 0, reportBytes);
        writeU32(28 + kTopologySpaceAvailable, reportBytes);
        writeU32(28 + kTopologyBytesUsed, kTopologyMinimumUsed);

        srb->SrbStatus = SRB_STATUS_SUCCESS;
        if ((srb->SrbFlags & 1) != 0) {
            send(0, 0, 0, progress->ownBuffer, progress->ownLength);
        } else if (!startGathering()) {
            send(progress->ownPath, progress->ownTarget, progress->ownLun, progress->ownBuffer, progress->ownLength);
        }
        // Once run() has let a query go to the child, the request and its
        // SRB may be finished on another processor: nothing is touched after.
        return run() ? 0 : 1;
    }

    // The RAID port layer's completion of an SRB tagged as this layer's own
    // query (the tag's owner is the progress record).
    static void childAnswered(void* owner) {
        auto* p = static_cast<TopologyProgress*>(owner);
        if (InterlockedCompareExchange(&p->send, TopologySend::Answered, TopologySend::Sending) ==
            TopologySend::Sending) {
            return;  // the sender is still inside the child and goes on itself
        }
        if (p->polled != 0) {
            // The dump's wait gave the query up; the SRB stays the child's.
            RP_TRACE(TRACE_LEVEL_VERBOSE, "TOPOLOGY: late answer of a query given up");
            return;
        }
        getOsServices()->queueDpc(&p->resume);
    }

private:
    static void resumeRoutine(KDPC*, PVOID, PVOID owner, PVOID) {
        TopologyRequest* self = static_cast<TopologyProgress*>(owner)->request;
        if (!self->takeAnswer() || !self->sendNext()) {
            self->finishReport();
            self->destroy();
            return;
        }
        if (self->run()) self->destroy();
    }

    // The members of the volume, when the request is for one: the query
    // buffer and the accumulator; false when the request goes to the child as
    // it is.
    bool startGathering() {
        auto* volume = static_cast<RaidTarget*>(target);
        if (target->type() != RaidportTargetType_RaidTarget || owner->passThrough != 0 || volume->volume == nullptr) {
            return false;
        }
        progress->gathering = 1;
        progress->query =
            static_cast<UCHAR*>(allocatePool(&owner->context->poolOwner, kTopologyInternalRequestBytes, kTopologyTag));
        progress->accumulator = static_cast<TopologyAccumulator*>(
            allocatePool(&owner->context->poolOwner, sizeof(TopologyAccumulator), kTopologyTag));
        if (progress->query == nullptr || progress->accumulator == nullptr) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return true;  // nothing to send: run() finds no query out and ends
        }
        memset(progress->accumulator, 0, sizeof(*progress->accumulator));
        progress->send = TopologySend::AtChild;
        sendNext();
        return true;
    }

    // Sends the next member's query; false when none is left.
    bool sendNext() {
        if (progress->gathering == 0 || srb->SrbStatus != SRB_STATUS_SUCCESS || progress->query == nullptr ||
            progress->accumulator == nullptr) {
            return false;
        }
        // Between two answers the volume may have gone: what is gathered is reported.
        const RaidDev* volume = static_cast<RaidTarget*>(target)->volume;
        const CfgArray* array = volume == nullptr ? nullptr : volume->array;
        const ULONG members = array == nullptr ? 0 : array->memberCount;
        for (ULONG i = progress->nextMember; i < members && i < kTopologyMaxMembers && i < kCfgArrayMaxMembers; ++i) {
            const CfgDisk* member = array->members[i];
            const Disk* disk = member != nullptr ? member->disk : nullptr;
            if (disk == nullptr || (disk->flags & DiskFlag::Detected) == 0) continue;
            progress->nextMember = i + 1;
            progress->memberPath = disk->path;
            progress->memberTarget = disk->target;
            progress->memberLun = disk->lun;
            UCHAR* query = progress->query;
            memset(query, 0, kTopologyInternalRequestBytes);
            memcpy(query, control(), kIoctlHeaderBytes);
            auto* header = reinterpret_cast<SRB_IO_CONTROL*>(query);
            header->Length = kTopologyInternalRequestBytes - kIoctlHeaderBytes;
            const ULONG space = kTopologyInternalRequestBytes - kIoctlHeaderBytes;
            const ULONG used = kTopologyMinimumUsed;
            memcpy(query + 28 + kTopologySpaceAvailable, &space, 4);
            memcpy(query + 28 + kTopologyBytesUsed, &used, 4);
            send(disk->path, disk->target, disk->lun, query, kTopologyInternalRequestBytes);
            return true;
        }
        progress->nextMember = members;
        return false;
    }

    // Hands the SRB to the child at the address with the buffer; the answer
    // is taken by run() (answered inside the child) or by the resume call.
    void send(UCHAR path, UCHAR targetId, UCHAR lun, void* buffer, ULONG length) {
        srb->PathId = path;
        srb->TargetId = targetId;
        srb->Lun = lun;
        srb->DataBuffer = buffer;
        srb->DataTransferLength = length;
        InterlockedExchange(&progress->send, TopologySend::Sending);
        owner->transport.startOnChild(srb);
        if (owner->crashDump != 0) {
            const HW_INITIALIZATION_DATA& lower = owner->lowerPortTemplate;
            for (ULONG waited = 0; progress->send == TopologySend::Sending && waited < kTopologyDumpPollMs; ++waited) {
                if (lower.HwInterrupt != nullptr) lower.HwInterrupt(owner->lowerExtension());
                StorPortStallExecution(500);
                StorPortStallExecution(500);
            }
        }
    }

    // Takes every answer given inside the child and sends on; true when the
    // request is finished, false when a query is out with the child.
    bool run() {
        for (;;) {
            if (progress->send == TopologySend::AtChild) {
                // Nothing is out: the request ends here (a refusal before any query).
                finishReport();
                return true;
            }
            if (InterlockedCompareExchange(&progress->send, TopologySend::AtChild, TopologySend::Sending) ==
                TopologySend::Sending) {
                if (owner->crashDump != 0) {
                    // Unanswered in the dump's whole wait: the child still holds
                    // the SRB with this extension, so neither may go back; its
                    // late completion is only traced.
                    RP_TRACE(TRACE_LEVEL_ERROR, "TOPOLOGY: %u:%u:%u query unanswered, request left with the child",
                             srb->PathId, srb->TargetId, srb->Lun);
                    progress = nullptr;
                }
                return false;
            }
            if (!takeAnswer() || !sendNext()) {
                finishReport();
                return true;
            }
        }
    }

    // The answer of the query just returned; true while the request goes on.
    bool takeAnswer() {
        progress->send = TopologySend::AtChild;
        const UCHAR status = srb->SrbStatus;
        srb->PathId = progress->ownPath;
        srb->TargetId = progress->ownTarget;
        srb->Lun = progress->ownLun;
        if (progress->gathering == 0) {
            if ((srb->SrbFlags & 1) != 0 && SRB_STATUS(status) == SRB_STATUS_SUCCESS && owner->passThrough == 0) {
                RP_TRACE(TRACE_LEVEL_VERBOSE, "TOPOLOGY: no NV cache device among the engine's disks, report as is");
            }
            return false;
        }
        srb->DataBuffer = progress->ownBuffer;
        srb->DataTransferLength = progress->ownLength;
        if (SRB_STATUS(status) != SRB_STATUS_SUCCESS) {
            RP_TRACE(TRACE_LEVEL_WARNING, "TOPOLOGY: member %u:%u:%u answered 0x%x", progress->memberPath,
                     progress->memberTarget, progress->memberLun, status);
            srb->SrbStatus = SRB_STATUS_ERROR;
            return false;
        }
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        TopologyReport::addController(progress->accumulator, progress->query + kIoctlHeaderBytes,
                                      kTopologyInternalRequestBytes - kIoctlHeaderBytes);
        return true;
    }

    // Every query is answered: the merged report (when the members were
    // asked), the caller's own extension back, the pool blocks freed.
    void finishReport() {
        srb->PathId = progress->ownPath;
        srb->TargetId = progress->ownTarget;
        srb->Lun = progress->ownLun;
        srb->DataBuffer = progress->ownBuffer;
        srb->DataTransferLength = progress->ownLength;
        if (progress->gathering != 0 && srb->SrbStatus == SRB_STATUS_SUCCESS) {
            // The cache device's report would join here; this build has none.
            const bool fits = TopologyReport::build(progress->accumulator, bytes() + kIoctlHeaderBytes,
                                                    srb->DataTransferLength - kIoctlHeaderBytes);
            srb->SrbStatus = fits ? SRB_STATUS_SUCCESS : SRB_STATUS_INVALID_REQUEST;
        }
        void* block = srb->SrbExtension;
        srb->SrbExtension = progress->ownExtension;
        writeU32(28 + kTopologySpaceAvailable, kTopologyMinimumUsed);
        PoolOwner* pool = &owner->context->poolOwner;
        if (progress->query != nullptr) freePool(pool, progress->query);
        if (progress->accumulator != nullptr) freePool(pool, progress->accumulator);
        progress = nullptr;
        if (owner->crashDump == 0) freePool(pool, block);
    }

    TopologyProgress* progress = nullptr;
};

// ============================================================ "TavixAoa"

constexpr ULONG kAoaStart = 0xC0002000;
constexpr ULONG kAoaSetHold = 0xC0002004;
constexpr ULONG kAoaQuery = 0xC0002008;
constexpr ULONG kAoaObjectType = 24;
constexpr ULONG kAoaHoldField = 771;
constexpr ULONG kAoaOperationField = 772;
constexpr ULONG kAoaResultField = 773;
constexpr ULONG kAoaValueBytes = 20;

class AoaRequest final : public IoctlRequest {
public:
    AoaRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 1) {
        memset(&round, 0, sizeof(round));
        memset(value, 0, sizeof(value));
    }

    BOOLEAN onBuildIo() override {
        if (srb->DataBuffer == nullptr) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return 0;
        }
        const ULONG code = controlCode(*this);
        if (code == kInterfaceQueryCode) {
            if (!holds(*this, 36, 8)) {
                srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
                return 0;
            }
            writeU64(28, 1);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return 0;
        }
        if (!holds(*this, 68, 40)) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return 0;
        }
        if (wordAt(*this, 28) != 1) {
            // A request of another layout version: refused by its return code;
            // the SRB says the request was not taken.
            setReturnCode(3);
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return 0;
        }
        switch (code) {
        case kAoaStart:
            round.prepare(kAoaObjectType, 0, kAoaOperationField, kFieldSet, value, kAoaValueBytes);
            break;
        case kAoaSetHold: {
            const ULONG hold = wordAt(*this, 32);
            memcpy(value, &hold, sizeof(hold));
            round.prepare(kAoaObjectType, 0, kAoaHoldField, kFieldSet, value, kAoaValueBytes);
            break;
        }
        case kAoaQuery:
            round.prepare(kAoaObjectType, 0, kAoaOperationField, kFieldGet, value, kAoaValueBytes);
            break;
        default:
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return 0;
        }
        return 1;
    }

    BOOLEAN onStartIo() override {
        if (round.post(owner, &AoaRequest::firstDone, this)) return 1;
        setReturnCode(2);
        srb->SrbStatus = SRB_STATUS_ERROR;
        return 0;
    }

private:
    ULONG valueWord() const {
        ULONG v;
        memcpy(&v, value, sizeof(v));
        return v;
    }

    void finish(ULONG returnCode) {
        setReturnCode(returnCode);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        destroy();
    }

    static void firstDone(void* argument, ULONG_PTR) {
        auto* self = static_cast<AoaRequest*>(argument);
        const ULONG status = self->round.field.status;
        if (status != AttrStatus::Done) {
            self->finish(status == AttrStatus::NoCachedVolume ? 5 : 2);
            return;
        }
        ULONG code = 0;
        switch (controlCode(*self)) {
        case kAoaStart: code = 6; break;
        case kAoaSetHold: code = 0; break;
        default: code = self->valueWord() == 0 ? 5 : 4; break;
        }
        self->setReturnCode(code);
        if (self->owner->passThrough != 0) {
            self->srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            self->destroy();
            return;
        }
        memset(self->value, 0, sizeof(self->value));
        self->round.prepare(kAoaObjectType, 0, kAoaResultField, kFieldGet, self->value, kAoaValueBytes);
        if (!self->round.post(self->owner, &AoaRequest::secondDone, self)) self->finish(2);
    }

    static void secondDone(void* argument, ULONG_PTR) {
        auto* self = static_cast<AoaRequest*>(argument);
        if (self->round.field.status != AttrStatus::Done) {
            self->finish(2);
            return;
        }
        const ULONG last = self->valueWord();
        self->finish(last != 0 ? last : self->control()->ReturnCode);
    }

    EngineFieldRound round;
    UCHAR value[kAoaValueBytes];
};

template <typename Kind>
IoctlRequest* place(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target, ULONG savedAddress) {
    static_assert(sizeof(Kind) <= kRequestAreaBytes);
    return new (area) Kind(port, srb, target, savedAddress);
}

}  // namespace

IoctlRequest* newSmartRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                              ULONG savedAddress) {
    return place<SmartRequest>(port, srb, area, target, savedAddress);
}
IoctlRequest* newMpdsmRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                              ULONG savedAddress) {
    return place<MpdsmRequest>(port, srb, area, target, savedAddress);
}
IoctlRequest* newHybridDiskRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                                   ULONG savedAddress) {
    return place<HybridDiskRequest>(port, srb, area, target, savedAddress);
}
IoctlRequest* newStatisticsRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                                   ULONG savedAddress) {
    return place<StatisticsRequest>(port, srb, area, target, savedAddress);
}
IoctlRequest* newTopologyRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                                 ULONG savedAddress) {
    return place<TopologyRequest>(port, srb, area, target, savedAddress);
}
void topologyQueryAnswered(void* progress) { TopologyRequest::childAnswered(progress); }
IoctlRequest* newAoaRequest(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                            ULONG savedAddress) {
    return place<AoaRequest>(port, srb, area, target, savedAddress);
}

}  // namespace raidport
