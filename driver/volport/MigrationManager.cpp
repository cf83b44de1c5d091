#include "volport/MigrationManager.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "platform/CdbFields.h"
#include "platform/DriverGlobals.h"
#include "platform/EventLogWriter.h"
#include "volport/ConcatenationMetadata.h"
#include "volport/ConcatenationVolume.h"
#include "volport/Trace.h"
#include "volport/VolPort.h"

namespace volport {

namespace {
constexpr ULONG kBusyRetryMs = 15;
constexpr UCHAR kWriteLong10 = 0x3F;
constexpr UCHAR kWriteLong16 = 0x9F;

bool isReadOp(UCHAR op) {
    return op == SCSIOP_READ || op == SCSIOP_READ16 || op == SCSIOP_READ6 || op == SCSIOP_READ12;
}
bool isWriteLongOp(UCHAR op) { return op == kWriteLong10 || op == kWriteLong16; }

const char16_t* directionName(ULONG direction) { return direction == 1 ? u"enablement" : u"disablement"; }

void notify(VolPort* port, ULONG64 bits) {
    if (port->context != nullptr) {
        port->context->notifier.notify(bits);
    }
}

}  // namespace

void MigrationManager::init(VolPort* owner) {
    port = owner;
    start = position = end = savedPosition = singleBlockUntil = 0;
    durablePosition = flushingPosition = 0;
    checkpointFlush = nullptr;
    checkpointFlushing = checkpointWanted = endFlushed = endAfterFlush = 0;
    chunkBlocks = currentBlocks = blockSize = 0;
    request = nullptr;
    direction = 0;
    relocation = 0;
    sourceSlot = 1;
    destinationSlot = 0;
    stopRequested = singleBlockMode = failed = use16ByteCommands = 0;
    sourceBadBlocks = destinationBadBlocks = errorCount = 0;
    chunksCopied = 0;
    active = 0;
    stepQueued = 0;
    progress = 0xFFFFFFFF;
    new (&retryTimer) RetryTimer(owner->context != nullptr ? &owner->context->timers : nullptr, this);
    retryTimer.runInlineInCrashdump = 1;
    stepCall.prepare(onStep, owner, this, nullptr);
    if (getOsServices() != nullptr) {
        getOsServices()->initializeDpc(&stepCall);
    }
}

void MigrationManager::destroy() {
    retryTimer.cancel();
    stopRequested = 1;
}

ConcatenationVolume* MigrationManager::volume() const { return port->accelerated(); }

PhysicalUnit* MigrationManager::unitOf(ULONG slot) const {
    ConcatenationVolume* v = volume();
    return v != nullptr ? v->member(slot) : nullptr;
}

ULONG MigrationManager::progressPercent() {
    if (volume() == nullptr) {
        return 0xFFFFFFFF;
    }
    if (!running()) {
        return 100;
    }
    computeProgress();
    return progress;
}

void MigrationManager::computeProgress() {
    if (start >= end) {
        progress = start == position ? 100 : 0xFFFFFFFF;
        return;
    }
    const ULONG64 span = end - start;
    const ULONG64 done = position - start;
    if (direction == 1) {
        progress = static_cast<ULONG>(done * 100 / span);
    } else {
        progress = static_cast<ULONG>(100 - (done * 100 + span - 1) / span);
    }
}

bool MigrationManager::startMigration(ULONG destination, ULONG source, ULONG64 endLba, bool relocate) {
    ConcatenationVolume* v = volume();
    PhysicalUnit* src = unitOf(source);
    if (v == nullptr || src == nullptr || unitOf(destination) == nullptr || src->logicalBlockSize == 0) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::MigrationManager::startMigration no volume or member");
        return false;
    }
    destinationSlot = destination;
    sourceSlot = source;
    end = endLba;
    relocation = relocate ? 1 : 0;
    blockSize = src->logicalBlockSize;
    chunkBlocks = currentBlocks = kMigrationChunkBytes / blockSize;
    stopRequested = 0;
    singleBlockMode = 0;
    sourceBadBlocks = destinationBadBlocks = errorCount = 0;
    failed = 0;
    position = v->position;
    savedPosition = position;
    durablePosition = position;  // the records name it: what is below it was flushed before
    checkpointWanted = endFlushed = endAfterFlush = 0;
    start = v->regionStart;
    use16ByteCommands = src->capacity > 0xFFFFFFFFull ? 1 : 0;
    direction = source == 0 ? 2 : 1;
    {
        QueuedSpinLockGuard guard(&v->lock);
        v->writeThrough = 1;
        v->migrating = 1;
        v->migrationDirection = direction;
        v->chunkBlocks = chunkBlocks;
    }
    if (direction == 2 && port->isReady()) {
        // The records say at once that the region is going back.
        UCHAR record[kMetadataRecordBytes];
        memcpy(record, v->member(0)->metadata, sizeof(record));
        writeU64(record, md::kMigrationPosition, position);
        writeU32(record, md::kMigrationDirection, direction);
        record[md::kRelocatePending] = relocation;
        updateMetadata(v, record);
    }
    if (direction == 1) {
        notify(port, relocation != 0 ? kNotifyRelocationEnablement : kNotifyEnablement);
    } else {
        notify(port, relocation != 0 ? kNotifyRelocationDisablement : kNotifyDisablement);
    }
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::MigrationManager::startMigration direction %u %llu..%llu at %llu",
             direction, static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
             static_cast<unsigned long long>(position));
    if (request == nullptr) {
        InternalRequest* r = port->internalPool.buildCommand(CommandRead16, chunkBlocks * blockSize, onCommandDone,
                                                             this, src);
        if (r == nullptr) {
            VP_TRACE(TRACE_LEVEL_ERROR, "volport::MigrationManager::startMigration no request");
            finish();
            return false;
        }
        __atomic_store_n(&request, r, __ATOMIC_RELEASE);
    }
    request->ownSrb.Cdb[0] = use16ByteCommands != 0 ? SCSIOP_READ16 : SCSIOP_READ;
    request->ownSrb.CdbLength = use16ByteCommands != 0 ? 16 : 10;
    computeProgress();
    queueStep();
    return true;
}

void MigrationManager::queueStep() {
    if (request == nullptr) {
        return;
    }
    if (stopRequested != 0 || !port->isReady()) {
        endRun();
        return;
    }
    __atomic_store_n(&stepQueued, 1, __ATOMIC_SEQ_CST);
    if (!getOsServices()->queueDpc(&stepCall)) {
        // Already queued: it runs once, which is all it needs.
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::MigrationManager::queueStep already queued");
    }
}

void MigrationManager::onStep(KDPC*, void*, void* argument1, void*) {
    auto* self = static_cast<MigrationManager*>(argument1);
    self->enter();
    __atomic_store_n(&self->stepQueued, 0, __ATOMIC_SEQ_CST);
    self->step();
    self->leave();
}

void MigrationManager::stopForRemoval() {
    stopMigration();
    // A busy retry may never fire now (the controller's timers stop with its power): a run that
    // only waits for it ends here; one with a step queued or running ends there.
    retryTimer.cancel();
    enter();
    if (__atomic_load_n(&active, __ATOMIC_SEQ_CST) == 1 && __atomic_load_n(&stepQueued, __ATOMIC_SEQ_CST) == 0) {
        endRun();
    }
    __atomic_sub_fetch(&active, 1, __ATOMIC_SEQ_CST);
}

void MigrationManager::enter() { __atomic_add_fetch(&active, 1, __ATOMIC_SEQ_CST); }

bool MigrationManager::quiet() const {
    return __atomic_load_n(&request, __ATOMIC_SEQ_CST) == nullptr && __atomic_load_n(&active, __ATOMIC_SEQ_CST) == 0 &&
           __atomic_load_n(&stepQueued, __ATOMIC_SEQ_CST) == 0;
}

void MigrationManager::leave() {
    if (__atomic_sub_fetch(&active, 1, __ATOMIC_SEQ_CST) == 0 && quiet()) {
        // The last thing this path does: an adapter removal that waited for the run may take
        // the adapter (and this object) away now.
        port->finishRemovalIfWaiting();
    }
}

void MigrationManager::onRetry() {
    enter();
    if (request != nullptr) {
        queueStep();
    }
    leave();
}

void MigrationManager::step() {
    ConcatenationVolume* v = volume();
    if (request == nullptr) {
        return;
    }
    if (v == nullptr) {
        finish();
        return;
    }
    const bool more = direction == 1 ? position < end : start < position;
    if (stopRequested != 0 || !port->isReady() || failed != 0 || !more) {
        endRun();
        return;
    }
    const UCHAR op = request->ownSrb.Cdb[0];
    if (isReadOp(op)) {
        if (checkpointWanted != 0) {
            checkpointWanted = 0;
            const ULONG64 moved = position > savedPosition ? position - savedPosition : savedPosition - position;
            if (moved >= checkpointInterval() && flushDestination(false)) {
                return;  // the flush's completion stores the position and goes on
            }
        }
        if (__atomic_load_n(&v->regionWritesInFlight, __ATOMIC_ACQUIRE) != 0) {
            // A host write into the region is on its way to a member: the copy reads behind it.
            retryTimer.start(kBusyRetryMs);
            return;
        }
        if (singleBlockMode == 0) {
            currentBlocks = chunkBlocks;
        }
        const ULONG64 left = direction == 1 ? end - position : position - start;
        if (currentBlocks > left) {
            currentBlocks = static_cast<ULONG>(left);
        }
        // In the accelerated layout the slow member holds a block at its volume LBA and the fast
        // member at its offset into the region; a disablement walks downward.
        const ULONG64 lba = direction == 1 ? position : position - start - currentBlocks;
        issue(op, lba, currentBlocks);
        return;
    }
    if (isWriteLongOp(op)) {
        const ULONG64 lba = direction == 1 ? position - start : position - 1;
        issue(op, lba, 0);
        return;
    }
    const ULONG64 lba = direction == 1 ? position - start : position - currentBlocks;
    issue(op, lba, currentBlocks);
}

void MigrationManager::issue(UCHAR op, ULONG64 lba, ULONG blocks) {
    SCSI_REQUEST_BLOCK& s = request->ownSrb;
    const bool read = isReadOp(op);
    PhysicalUnit* unit = unitOf(read ? sourceSlot : destinationSlot);
    if (unit == nullptr) {
        failed = 1;
        endRun();
        return;
    }
    s.PathId = unit->key.path;
    s.TargetId = unit->key.target;
    s.Lun = unit->key.lun;
    s.Function = SRB_FUNCTION_EXECUTE_SCSI;
    s.SrbStatus = 0;
    s.ScsiStatus = 0;
    s.TimeOutValue = 30;
    const UCHAR byte1 = s.Cdb[1];
    memset(s.Cdb, 0, sizeof(s.Cdb));
    s.Cdb[0] = op;
    s.CdbLength = use16ByteCommands != 0 || op == kWriteLong16 ? 16 : 10;
    if (isWriteLongOp(op)) {
        s.Cdb[1] = byte1;
        s.SrbFlags = 0;
        s.DataTransferLength = 0;
    } else {
        s.SrbFlags = read ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
        s.DataTransferLength = blocks * blockSize;
    }
    setCdbLogicalBlockAddress(&s, lba);
    setCdbTransferLength(&s, blocks);
    InternalRequestPool& pool = port->internalPool;
    if (request->sgList != nullptr) {
        pool.sgPool.free(request->sgList);
        request->sgList = nullptr;
    }
    if (s.DataTransferLength != 0) {
        request->sgList = pool.sgPool.allocSgList(s.DataBuffer, s.DataTransferLength);
    }
    if ((s.DataTransferLength != 0 && request->sgList == nullptr) || !request->start()) {
        s.SrbStatus = SRB_STATUS_BUSY;  // tried again after the busy pause
        retryTimer.start(kBusyRetryMs);
    }
}

void MigrationManager::onCommandDone(InternalRequest* done, void* context) {
    auto* self = static_cast<MigrationManager*>(context);
    self->enter();
    self->commandDone(done);
    self->leave();
}

void MigrationManager::commandDone(InternalRequest* done) {
    MigrationManager* self = this;
    SCSI_REQUEST_BLOCK& s = done->ownSrb;
    const UCHAR op = s.Cdb[0];
    const UCHAR status = SRB_STATUS(s.SrbStatus);
    if (status == SRB_STATUS_SUCCESS) {
        self->errorCount = 0;
        self->next();
        self->queueStep();
        return;
    }
    if (__atomic_load_n(&self->stopRequested, __ATOMIC_ACQUIRE) != 0) {
        // A stopped run's last command is not judged (a removal or a power-down fails it): the
        // chunk is copied again when the run resumes from its checkpoint.
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::MigrationManager stopped (status 0x%x)", s.SrbStatus);
        self->queueStep();
        return;
    }
    if (status == SRB_STATUS_BUSY) {
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::MigrationManager busy, retried");
        if (!isCrashdumpMode()) {
            self->retryTimer.start(kBusyRetryMs);
        } else {
            self->queueStep();
        }
        return;
    }
    if (status == SRB_STATUS_ERROR && s.ScsiStatus == SCSISTAT_CHECK_CONDITION) {
        self->badBlock(!isReadOp(op));
        self->queueStep();
        return;
    }
    // Anything else is tried again as it stood: moving on would write a chunk never read.
    if (++self->errorCount > kMigrationErrorLimit) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::MigrationManager too many errors (status 0x%x)", s.SrbStatus);
        self->fail();
    }
    self->queueStep();
}

void MigrationManager::next() {
    SCSI_REQUEST_BLOCK& s = request->ownSrb;
    const UCHAR op = s.Cdb[0];
    if (isReadOp(op)) {
        s.Cdb[0] = use16ByteCommands != 0 ? SCSIOP_WRITE16 : SCSIOP_WRITE;
        return;
    }
    const ULONG moved = isWriteLongOp(op) ? 1 : currentBlocks;
    position = direction == 1 ? position + moved : position - moved;
    ++chunksCopied;
    if (singleBlockMode != 0 && (direction == 1 ? position >= singleBlockUntil : position <= singleBlockUntil)) {
        singleBlockMode = 0;
        currentBlocks = chunkBlocks;
    }
    if (isWriteLongOp(op)) {
        s.Cdb[1] = 0;
    }
    if (ConcatenationVolume* v = volume()) {
        v->setPosition(position);
    }
    const ULONG before = progress;
    computeProgress();
    if (progress != before) {
        checkpointWanted = 1;
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::MigrationManager progress %u%%", progress);
    }
    s.Cdb[0] = use16ByteCommands != 0 ? SCSIOP_READ16 : SCSIOP_READ;
}

void MigrationManager::badBlock(bool wasWrite) {
    SCSI_REQUEST_BLOCK& s = request->ownSrb;
    if (!wasWrite) {
        if (singleBlockMode == 0) {
            singleBlockMode = 1;
            singleBlockUntil = direction == 1 ? position + currentBlocks : position - currentBlocks;
            currentBlocks = 1;
            return;  // the same READ, one block at a time
        }
        ++sourceBadBlocks;
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::MigrationManager unreadable source block (%u)", sourceBadBlocks);
        if (direction == 1 && sourceBadBlocks > kSourceBadBlockLimit) {
            fail();
            return;
        }
        // The block is marked bad on the destination instead of copied.
        if (use16ByteCommands != 0) {
            s.Cdb[0] = kWriteLong16;
            s.Cdb[1] = 0xD1;
        } else {
            s.Cdb[0] = kWriteLong10;
            s.Cdb[1] = 0xC0;
        }
        return;
    }
    if (singleBlockMode == 0 && !isWriteLongOp(s.Cdb[0])) {
        // Which block will not take the data: the chunk again, block by block, from its read.
        singleBlockMode = 1;
        singleBlockUntil = direction == 1 ? position + currentBlocks : position - currentBlocks;
        currentBlocks = 1;
        s.Cdb[0] = use16ByteCommands != 0 ? SCSIOP_READ16 : SCSIOP_READ;
        return;
    }
    // A block the destination will not take even alone: the copy cannot be trusted to be whole.
    ++destinationBadBlocks;
    VP_TRACE(TRACE_LEVEL_ERROR, "volport::MigrationManager destination block not writable");
    fail();
}

void MigrationManager::fail() {
    VP_TRACE(TRACE_LEVEL_ERROR, "volport::MigrationManager failed direction %u at %llu", direction,
             static_cast<unsigned long long>(position));
    ConcatenationVolume* v = volume();
    if (request != nullptr && v != nullptr && v->writeThrough != 0) {
        failed = 1;
        // The entry's formatter and the error log take any level up to DISPATCH_LEVEL: the entry
        // is written here, in the copy's own context.
        writeEventLogFormatted(kEventWarning, u"Nuvell %ls has failed because of %ls media error",
                               directionName(direction),
                               sourceBadBlocks > kSourceBadBlockLimit ? u"Backing Store" : u"Nuvell Memory");
        notify(port, kNotifyMigrationFailed);
    }
}

ULONG64 MigrationManager::checkpointInterval() const {
    const ULONG64 span = end > start ? end - start : 0;
    const ULONG64 tenth = (span + kCheckpointsPerRegion - 1) / kCheckpointsPerRegion;
    return tenth < kCheckpointThreshold ? tenth : kCheckpointThreshold;
}

// The chunk writes complete into the destination's volatile cache: a record naming a position
// past what a flush made durable could, after a power loss, send reads to blocks never copied.
bool MigrationManager::flushDestination(bool thenEnd) {
    PhysicalUnit* destination = unitOf(destinationSlot);
    if (destination == nullptr || !port->isReady()) {
        return false;
    }
    InternalRequest* flush =
        port->internalPool.buildCommand(CommandSynchronizeCache, 0, onCheckpointFlushed, this, destination);
    if (flush == nullptr) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::MigrationManager no request to flush the destination");
        return false;
    }
    flushingPosition = position;
    checkpointFlushing = 1;
    endAfterFlush = thenEnd ? 1 : 0;
    __atomic_store_n(&checkpointFlush, flush, __ATOMIC_RELEASE);
    if (!flush->start()) {
        __atomic_store_n(&checkpointFlush, static_cast<InternalRequest*>(nullptr), __ATOMIC_RELEASE);
        port->internalPool.free(&flush);
        checkpointFlushing = 0;
        endAfterFlush = 0;
        return false;
    }
    return true;
}

void MigrationManager::onCheckpointFlushed(InternalRequest* flush, void* context) {
    auto* self = static_cast<MigrationManager*>(context);
    self->enter();
    const UCHAR status = flush->ownSrb.SrbStatus;
    InternalRequest* expected = flush;
    const bool current = __atomic_compare_exchange_n(&self->checkpointFlush, &expected,
                                                     static_cast<InternalRequest*>(nullptr), false, __ATOMIC_ACQ_REL,
                                                     __ATOMIC_ACQUIRE);
    flush->pool->free(&flush);
    if (current) {
        self->checkpointFlushed(status);
    }
    self->leave();
}

void MigrationManager::checkpointFlushed(UCHAR status) {
    checkpointFlushing = 0;
    const bool thenEnd = endAfterFlush != 0;
    endAfterFlush = 0;
    if (SRB_STATUS(status) == SRB_STATUS_SUCCESS) {
        durablePosition = flushingPosition;
        if (!thenEnd) {
            checkpoint(checkpointInterval());
        }
    } else {
        // The records keep the last position known to be on the media; the copy goes on.
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::MigrationManager destination not flushed (0x%x)", status);
    }
    if (thenEnd) {
        endRun();
    } else {
        queueStep();
    }
}

void MigrationManager::checkpoint(ULONG64 threshold) {
    ConcatenationVolume* v = volume();
    if (v == nullptr || !port->isReady() || v->member(0) == nullptr) {
        return;
    }
    const ULONG64 at = durablePosition;
    const ULONG64 moved = at > savedPosition ? at - savedPosition : savedPosition - at;
    if (moved < threshold) {
        return;
    }
    savedPosition = at;
    UCHAR record[kMetadataRecordBytes];
    memcpy(record, v->member(0)->metadata, sizeof(record));
    writeU64(record, md::kMigrationPosition, at);
    writeU32(record, md::kMigrationDirection, direction);
    const bool finished = direction == 1 ? at >= end : at <= start;
    record[md::kRelocatePending] = finished && direction == 1 ? 0 : relocation;
    updateMetadata(v, record);
}

void MigrationManager::endRun() {
    if (request == nullptr) {
        return;
    }
    if (checkpointFlushing != 0) {
        // Only the adapter's removal ends a run while its flush is out: the run does not wait for
        // a flush the layer below may never answer, and what the flush answers later is not the
        // run's any more. The records keep the last position known to be durable.
        __atomic_store_n(&checkpointFlush, static_cast<InternalRequest*>(nullptr), __ATOMIC_RELEASE);
        checkpointFlushing = 0;
        endAfterFlush = 0;
        endFlushed = 1;
    }
    ConcatenationVolume* v = volume();
    if (failed == 0 && endFlushed == 0 && v != nullptr && position != durablePosition && port->isReady()) {
        // What the run copied is made durable before its records say so (or the volume dissolves
        // onto the copy).
        endFlushed = 1;
        if (flushDestination(true)) {
            return;
        }
    }
    retryTimer.cancel();
    if (sourceBadBlocks != 0 || destinationBadBlocks != 0) {
        // The slow drive is the source of an enablement and the destination of a disablement.
        const ULONG slowBad = direction == 1 ? sourceBadBlocks : destinationBadBlocks;
        const ULONG fastBad = direction == 1 ? destinationBadBlocks : sourceBadBlocks;
        writeEventLogFormatted(kEventWarning,
                               u"During Nuvell %ls detected Bad Block(s) at Backing Store: %u, Nuvell Memory: %u",
                               directionName(direction), slowBad, fastBad);
        notify(port, kNotifyBadBlocks);
    }
    const bool finished = direction == 1 ? position >= end : position <= start;
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::MigrationManager run ends: %s, adapter %s",
             finished ? "finished" : stopRequested != 0 ? "stopped" : "interrupted",
             volPortStateName(port->currentState()));
    if (v == nullptr) {
        finish();
        return;
    }
    if (failed != 0) {
        if (direction == 1) {
            // The slow member holds every block: the volume dissolves onto it.
            finish();
            dissolve();
            return;
        }
        keepRegionAfterFailedDisablement(v);
        return;
    }
    if (direction == 1 || stopRequested != 0 || !port->isReady() || !finished) {
        checkpoint(0);
        if (direction == 1 && finished && port->isReady() && v->member(0) != nullptr &&
            readU64(v->member(0)->metadata, md::kRelocationStart) != v->regionStart) {
            // A relocation asked for while the region was being filled.
            if (startRelocationDisablement(readU64(v->member(0)->metadata, md::kRelocationStart))) {
                return;
            }
        }
        finish();
        return;
    }
    // A disablement that reached the region's start.
    if (relocation != 0) {
        relocateAfterDisablement(v);
        return;
    }
    finish();
    dissolve();
}

// The two ends of a run below write a record of their own. Out of line, so that endRun's frame
// does not carry two kilobyte-sized records on every path that ends a run, the adapter's
// removal arriving deep in another request's inline completion among them.
__attribute__((noinline)) void MigrationManager::keepRegionAfterFailedDisablement(ConcatenationVolume* v) {
    // The fast member still holds the whole region: the volume stays enabled.
    UCHAR record[kMetadataRecordBytes];
    memcpy(record, v->member(0)->metadata, sizeof(record));
    record[md::kRelocatePending] = 0;
    writeU64(record, md::kRelocationStart, start);
    writeU64(record, md::kMigrationPosition, end);
    writeU32(record, md::kMigrationDirection, 1);
    updateMetadata(v, record);
    position = end;
    v->setPosition(end);
    finish();
}

__attribute__((noinline)) void MigrationManager::relocateAfterDisablement(ConcatenationVolume* v) {
    PhysicalUnit* fast = v->member(0);
    port->clearPartitionTable(fast);
    UCHAR record[kMetadataRecordBytes];
    memcpy(record, fast->metadata, sizeof(record));
    const ULONG64 newStart = readU64(record, md::kRelocationStart);
    ULONG64 length = readU64(record, md::kRegionLength);
    if (newStart > v->capacity) {
        finish();
        dissolve();
        return;
    }
    if (length > v->capacity - newStart) {
        length = v->capacity - newStart;
    }
    writeU32(record, md::kMigrationDirection, 1);
    record[md::kRelocatePending] = 1;
    writeU64(record, md::kRegionStart, newStart);
    writeU64(record, md::kMigrationPosition, newStart);
    writeU64(record, md::kRegionLength, length);
    updateMetadata(v, record);
    // The volume is built again over the new region, nothing of it copied yet.
    port->setState(VolPortState::Enumerating);
    port->constructVolumes();
    port->setState(VolPortState::Ready);
    if (port->accelerated() == nullptr || !startMigration(0, 1, newStart + length, true)) {
        finish();
    }
}

void MigrationManager::finish() {
    InternalRequest* r = __atomic_exchange_n(&request, static_cast<InternalRequest*>(nullptr), __ATOMIC_ACQ_REL);
    retryTimer.cancel();
    if (r != nullptr) {
        port->internalPool.free(&r);
    }
    if (ConcatenationVolume* v = volume()) {
        QueuedSpinLockGuard guard(&v->lock);
        v->migrating = 0;
        if (v->openBrackets == 0) {
            v->writeThrough = 0;
        }
    }
}

void MigrationManager::dissolve() {
    ConcatenationVolume* v = volume();
    if (v == nullptr) {
        return;
    }
    PhysicalUnit* fast = v->member(0);
    dissolveMetadata(v);
    if (fast != nullptr) {
        port->clearPartitionTable(fast);
    }
    port->removeAcceleratedVolume();
    position = 0;
}

void MigrationManager::continueMigrationIfNotFinished() {
    ConcatenationVolume* v = volume();
    if (v == nullptr || v->member(0) == nullptr || v->member(1) == nullptr || isCrashdumpMode() || running()) {
        return;
    }
    const UCHAR* record = v->member(0)->metadata;
    const ULONG dir = readU32(record, md::kMigrationDirection);
    const ULONG64 regionStart = readU64(record, md::kRegionStart);
    const ULONG64 regionEnd = regionStart + readU64(record, md::kRegionLength);
    const ULONG64 at = readU64(record, md::kMigrationPosition);
    if (readU32(record, md::kCreationType) != 2 || dir == 0 ||
        !(regionEnd != at || (dir == 2 && regionStart != at))) {
        return;
    }
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::MigrationManager::continueMigrationIfNotFinished direction %u at %llu",
             dir, static_cast<unsigned long long>(at));
    if (dir == 2) {
        startMigration(1, 0, regionEnd, record[md::kRelocatePending] != 0);
    } else {
        startMigration(0, 1, regionEnd, record[md::kRelocatePending] != 0);
    }
}

__attribute__((noinline)) bool MigrationManager::startRelocationDisablement(ULONG64 newStart) {
    ConcatenationVolume* v = volume();
    UCHAR record[kMetadataRecordBytes];
    memcpy(record, v->member(0)->metadata, sizeof(record));
    writeU32(record, md::kMigrationDirection, 2);
    writeU64(record, md::kRelocationStart, newStart);
    record[md::kRelocatePending] = 1;
    updateMetadata(v, record);
    // The request is kept: the disablement takes it over.
    return startMigration(1, 0, v->position, true);
}

ULONG MigrationManager::relocate(ULONG64 newStart, ULONG64* length) {
    ConcatenationVolume* v = volume();
    if (length != nullptr) {
        *length = v != nullptr ? v->regionLength : 0;
    }
    if (v == nullptr) {
        return 2;
    }
    if (newStart == v->regionStart) {
        return 0;
    }
    if ((v->creationType != 2 && v->creationType != 3) || (newStart >= 1 && newStart <= 33) || v->regionLength == 0) {
        return 5;
    }
    PhysicalUnit* fast = v->member(0);
    PhysicalUnit* slow = v->member(1);
    if (fast == nullptr || slow == nullptr) {
        return 6;
    }
    if (fast->bootMark == 0 && slow->bootMark == 0) {
        return 5;
    }
    const ULONG space = port->checkRegionSpace(newStart, v->regionLength, fast, slow);
    if (space == 1) {
        if (newStart >= v->capacity) {
            return 3;
        }
        if (newStart + v->regionLength > v->capacity && length != nullptr) {
            *length = v->capacity - newStart;
        }
    } else if (space != 0) {
        return 3;
    }
    if (running()) {
        if (direction == 1 || relocation != 0) {
            UCHAR record[kMetadataRecordBytes];
            memcpy(record, fast->metadata, sizeof(record));
            writeU64(record, md::kRelocationStart, newStart);
            updateMetadata(v, record);
            return 0;
        }
        return 1;
    }
    UCHAR record[kMetadataRecordBytes];
    memcpy(record, fast->metadata, sizeof(record));
    writeU32(record, md::kMigrationDirection, 2);
    writeU64(record, md::kRelocationStart, newStart);
    record[md::kRelocatePending] = 1;
    updateMetadata(v, record);
    return port->separateAcceleratedVolume(true, true) == 0 ? 0 : 4;
}

}  // namespace volport
