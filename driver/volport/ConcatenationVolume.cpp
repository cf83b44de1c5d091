/*
 * Presents two member units as one disk: it maps the volume's blocks to the fast and slow member,
 * answers some commands itself and sends others to one or both. buildIo sorts a request and builds
 * a request object in the SRB's own area: a forward to one member, a split into internal copies,
 * or a local answer. The range map, position and write-through flag are read and changed under the
 * volume's lock, and writes into the region are counted until they finish. Requests that outlive
 * the call hold the volume and drop that hold last. Member health, power registration and the
 * merged topology report are handled here too.
 */
#include "volport/ConcatenationVolume.h"
#include "volport/LeBytes.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "platform/CdbFields.h"
#include "platform/DiagnosticNames.h"
#include "platform/DriverGlobals.h"
#include "platform/EventLogWriter.h"
#include "platform/ManagementRequests.h"
#include "platform/Pool.h"
#include "platform/TopologyReport.h"
#include "volport/ConcatenationMetadata.h"
#include "volport/MigrationManager.h"
#include "volport/Trace.h"
#include "volport/VolPort.h"

namespace volport {

namespace {
constexpr ULONG kPoFxV1HeaderBytes = 16;
constexpr ULONG kPoFxV3HeaderBytes = 24;
// A member's flag that says nothing of the volume.
constexpr ULONG kPoFxMemberOnlyFlag = 0x200;
// Bounds on what the members' descriptions may ask of the volume's: far above any real device.
constexpr ULONG kPoFxMostComponents = 64;
constexpr ULONG kPoFxMostFStates = 32;
constexpr ULONG kPoFxTag = makePoolTag("vlpt");
constexpr GUID kVolumePowerComponent = {0x585D326B, 0x0B3A, 0x4088, {0x89, 0x39, 0x88, 0xB0, 0x0F, 0x69, 0x58, 0xBE}};
}  // namespace

namespace {

constexpr UCHAR kAscParameterListLength = 0x1A;
constexpr UCHAR kAscInvalidOpcode = 0x20;
constexpr UCHAR kAscLbaOutOfRange = 0x21;
constexpr UCHAR kAscInvalidField = 0x24;
constexpr UCHAR kOpUnmap = 0x42;
constexpr UCHAR kOpAtaPassThrough16 = 0x85;
constexpr ULONG kPnpQueryCapabilities = 9;
constexpr ULONG kCapabilitiesBytes = 24;
constexpr ULONG kUnmapDescriptorLimit = 4096;

// Stores the low bytes of the value, most significant first: 0x1234 in 4 bytes becomes 00 00 12
// 34. Higher bits that do not fit are dropped, so the caller has to know that the value fits.
void putBe(UCHAR* p, ULONG64 value, ULONG bytes) {
    for (ULONG i = 0; i < bytes; ++i) {
        p[bytes - 1 - i] = static_cast<UCHAR>(value >> (8 * i));
    }
}

ULONG64 getBe(const UCHAR* p, ULONG bytes) {
    ULONG64 v = 0;
    for (ULONG i = 0; i < bytes; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Compares exactly 8 characters, as the header's signature has no terminator. The array type
// forces literals of that length, hence the trailing blanks in "MPDSM   ".
bool signatureIs(const SRB_IO_CONTROL* header, const char (&text)[9]) {
    return memcmp(header->Signature, text, 8) == 0;
}

void setAddress(SCSI_REQUEST_BLOCK* srb, UnitAddressKey key) {
    srb->PathId = key.path;
    srb->TargetId = key.target;
    srb->Lun = key.lun;
}

bool isSynchronizeCache(UCHAR op) { return op == SCSIOP_SYNCHRONIZE_CACHE || op == SCSIOP_SYNCHRONIZE_CACHE16; }

// Commands that are neither plain reads nor plain writes, such as a cache flush or WRITE LONG, are
// counted as other, even where buildMapped maps them like a write.
ULONG counterKindOf(UCHAR op) {
    switch (op) {
    case SCSIOP_READ6:
    case SCSIOP_READ:
    case SCSIOP_READ16:
    case SCSIOP_READ12:
        return CounterRead;
    case SCSIOP_WRITE6:
    case SCSIOP_WRITE:
    case SCSIOP_WRITE16:
    case SCSIOP_WRITE12:
        return CounterWrite;
    default:
        return CounterOther;
    }
}

}  // namespace

void setIllegalRequest(SCSI_REQUEST_BLOCK* srb, UCHAR asc) { VolPortRequest::setInvalidOpcodeSense(srb, asc); }

// ================================================================ the volume

ConcatenationVolume::ConcatenationVolume(VolPort* port, UnitAddressKey address, PhysicalUnit* fast,
                                         PhysicalUnit* slow, bool takeMember)
    : Volume(port, address), creationType(0), layout(0), position(0), regionStart(0), regionEnd(0), regionLength(0),
      takeMemberAddress(takeMember ? 1 : 0), writeThrough(0), migrating(0), migrationDirection(0), chunkBlocks(0),
      openBrackets(0), counters(), failedMember(0), rangeMap(), regionWritesInFlight(0), pofxComponents(),
      pofxFStates(), pofxFlags(0), pofxUnitIdle(0), pofxAdapterIdle(0), pofxToRegister(2), pofxSeen(),
      healthTimer(port->context != nullptr ? &port->context->timers : nullptr, this), healthRequests(),
      healthMember(0) {
    lock.init();
    healthLock.init();
    // The health timer needs the adapter context's timer queue and does not run while a crash dump
    // is written.
    if (!isCrashdumpMode() && port->context != nullptr) {
        healthTimer.start(port->smartPeriodMs);
    }
    keepMember(0, fast);
    keepMember(1, slow);
    // The geometry comes from the fast member's copy alone and is taken as it stands. The
    // constructor relies on a record that recordFitsMembers would accept, for instance one whose
    // start plus length does not overflow.
    const UCHAR* record = fast->metadata;
    creationType = readU32(record, md::kCreationType);
    layout = readU32(record, md::kLayout);
    regionStart = readU64(record, md::kRegionStart);
    regionLength = readU64(record, md::kRegionLength);
    regionEnd = regionStart + regionLength;
    position = readU64(record, md::kMigrationPosition);
    const ULONG64 fastUsable = metadataLba(fast->capacity, fast->logicalBlockSize);
    const ULONG64 slowUsable = metadataLba(slow->capacity, slow->logicalBlockSize);
    buildIdentity(*slow);
    // The concatenated disk is the fast part up to its region's end, then the whole slow part.
    capacity = layout == LayoutConcatenated ? regionLength + slowUsable : slowUsable;
    (void)fastUsable;
    logicalBlockSize = fast->logicalBlockSize;
    physicalBlockSize = logicalBlockSize;
    mediaType = slow->mediaType;
    unmapSupported = slow->unmapSupported;
    readsZerosAfterUnmap = slow->readsZerosAfterUnmap;
    // With a region on the fast member, a block may live on either unit, so the volume offers
    // unmap, and zeros after it, only if both members do. Without a region the slow member decides
    // alone.
    if (regionLength != 0) {
        unmapSupported = static_cast<USHORT>(unmapSupported && fast->unmapSupported);
        readsZerosAfterUnmap = static_cast<USHORT>(readsZerosAfterUnmap && fast->readsZerosAfterUnmap);
    }
    maximumUnmapDescriptors = slow->maximumUnmapDescriptors;
    // Zero means not set yet. The two calls then leave the smaller depth: 64 and 32 give 32, so
    // that neither member is sent more than it takes.
    queueDepth = 0;
    setQueueDepth(fast->queueDepth, 0);
    setQueueDepth(slow->queueDepth, 1);
    // A migration chunk is 128 KiB: 256 blocks of 512 bytes or 32 blocks of 4096.
    chunkBlocks = logicalBlockSize != 0 ? 0x20000 / logicalBlockSize : 0;
    // Has to come last: the map is derived from the layout, position, region start and capacity
    // set above.
    rebuildMap();
}

ConcatenationVolume::~ConcatenationVolume() {
    // The timer is stopped first, so that no new check starts while the two requests it would use
    // are being freed.
    healthTimer.cancel();
    // No health command is in flight: each holds the volume until it completes.
    for (InternalRequest*& r : healthRequests) {
        if (r != nullptr) {
            owner->internalPool.free(&r);
        }
    }
}

// ================================================================ member health

void ConcatenationVolume::rearmHealth() {
    if (!isCrashdumpMode()) {
        healthTimer.start(owner->smartPeriodMs);
    }
}

// Starts one round of health commands. The round goes to the fast member with request 0 and then
// request 1, then to the slow member with the same two, each step sent from the completion of the
// one before. Wherever the round ends, by success, failure or a missing member, the timer is armed
// again; a path without that would end the checks for good.
void ConcatenationVolume::checkHealth() {
    if (isCrashdumpMode()) {
        return;
    }
    PhysicalUnit* fast = member(0);
    if (fast == nullptr) {
        rearmHealth();
        return;
    }
    // The two requests are built once and kept for later rounds. If one cannot be had, the other
    // stays and the next round tries again for the missing one.
    if (healthRequests[0] == nullptr) {
        healthRequests[0] = owner->internalPool.buildCommand(CommandModeSelectExceptions, 28, onHealthDone, this, fast);
    }
    if (healthRequests[1] == nullptr) {
        healthRequests[1] = owner->internalPool.buildCommand(CommandRequestSense, 18, onHealthDone, this, fast);
    }
    if (healthRequests[0] == nullptr || healthRequests[1] == nullptr) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::ConcatenationVolume health check: no internal request");
        rearmHealth();
        return;
    }
    sendHealth(0, 0);
}

void ConcatenationVolume::sendHealth(ULONG which, ULONG slot) {
    PhysicalUnit* unit = member(slot);
    if (unit == nullptr) {
        rearmHealth();
        return;
    }
    InternalRequest* r = healthRequests[which];
    SCSI_REQUEST_BLOCK& srb = r->ownSrb;
    srb.SrbStatus &= SRB_STATUS_AUTOSENSE_VALID;
    // The requests were built for the fast member and serve both, so the address is set on each
    // send.
    setAddress(&srb, unit->key);
    if (which == 0) {
        srb.DataTransferLength = 28;
    } else if (srb.DataBuffer != nullptr && srb.DataTransferLength >= 14) {
        auto* sense = static_cast<UCHAR*>(srb.DataBuffer);
        // Wipes the sense key and the additional sense code left by the last answer. Without this,
        // a reply that fills in nothing could be read as the earlier member's failure prediction.
        sense[2] &= 0xF0;
        sense[12] = 0;
    }
    // One slot number is enough because a single health command is in flight at a time; the
    // completion reads it to know which member answered.
    healthMember = slot;
    // The destructor counts on this hold: while a command is out the volume cannot go, so its
    // requests are not freed under it.
    acquire();  // until the command completes
    if (!r->start()) {
        release();
        rearmHealth();
    }
}

void ConcatenationVolume::onHealthDone(InternalRequest* request, void* context) {
    auto* v = static_cast<ConcatenationVolume*>(context);
    const SCSI_REQUEST_BLOCK& srb = request->ownSrb;
    const ULONG slot = v->healthMember;
    if (SRB_STATUS(srb.SrbStatus) != SRB_STATUS_SUCCESS) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::ConcatenationVolume health 0x%x to %u:%u:%u status 0x%x", srb.Cdb[0],
                 srb.PathId, srb.TargetId, srb.Lun, srb.SrbStatus);
        v->rearmHealth();
    } else if (request == v->healthRequests[0]) {
        v->sendHealth(1, slot);
    } else {
        const auto* sense = static_cast<const UCHAR*>(srb.DataBuffer);
        // Byte 13 is read, so at least 14 bytes must have arrived. Sense code 5D with qualifier 10
        // is a member's announcement that it expects to fail.
        const bool predicted = sense != nullptr && srb.DataTransferLength >= 14 && sense[12] == 0x5D && sense[13] == 0x10;
        if (predicted) {
            VP_TRACE(TRACE_LEVEL_ERROR, "volport::ConcatenationVolume member %u predicts a failure", slot);
            {
                QueuedSpinLockGuard guard(&v->healthLock);
                // The stored value is not the slot number: the fast member gives 2, the slow
                // member 1, and 0 means that no failure was predicted.
                v->failedMember = slot == 0 ? 2 : 1;
            }
            if (v->owner->context != nullptr) {
                v->owner->context->notifier.notify(kNotifyMemberFailurePredicted);
            }
            writeEventLogEntry(kEventFailure, nullptr, nullptr);
            // A prediction ends the round. When it comes from the fast member, the slow one is not
            // asked until a later round.
            v->rearmHealth();
        } else if (slot == 0) {
            v->sendHealth(0, 1);
        } else {
            v->rearmHealth();
        }
    }
    // Comes last because this may be the final hold. A follow-up command sent above has already
    // taken its own.
    v->release();
}

// Checks that a record's geometry is possible on these two units before a volume relies on it.
// Block sizes must be equal and not zero, the region must fit the fast member, and the migration
// position must lie within the region, both ends included.
bool recordFitsMembers(const UCHAR* record, const PhysicalUnit* fast, const PhysicalUnit* slow) {
    const ULONG layout = readU32(record, md::kLayout);
    const ULONG creation = readU32(record, md::kCreationType);
    const ULONG64 start = readU64(record, md::kRegionStart);
    const ULONG64 length = readU64(record, md::kRegionLength);
    const ULONG64 position = readU64(record, md::kMigrationPosition);
    const ULONG64 fastUsable = metadataLba(fast->capacity, fast->logicalBlockSize);
    const ULONG64 slowUsable = metadataLba(slow->capacity, slow->logicalBlockSize);
    if ((layout != LayoutConcatenated && layout != LayoutAccelerated) || creation < 1 || creation > 3 ||
        fast->logicalBlockSize == 0 || fast->logicalBlockSize != slow->logicalBlockSize || length > fastUsable ||
        start > ~0ull - length) {
        // The last test above asks whether start plus length would pass 64 bits. It has to come
        // before the sum is formed, or a wrapped end could pass the checks that follow.
        return false;
    }
    const ULONG64 end = start + length;
    if (position < start || position > end) {
        return false;
    }
    if (layout == LayoutConcatenated) {
        // The slow part sits behind the whole region: nothing of it may be half-moved.
        return start == 0 && position == end;
    }
    // In the accelerated layout the region is a range of the slow member's own blocks, so it must
    // also end within that member.
    return end <= slowUsable;
}

// Builds the three ranges: slow before the region, fast from the region start to the position,
// slow from there on. A member block is the volume block minus the base. Accelerated, with region
// start 1000 and position 3000, block 2500 is fast block 1500 and block 3500 is slow block 3500.
// Concatenated, with position 1000, block 1200 is slow block 200. Callers that run beside I/O hold
// the lock.
void ConcatenationVolume::rebuildMap() {
    const ULONG64 base = layout == LayoutAccelerated ? 0 : position;
    rangeMap[0] = {0, regionStart, base, 1, 0};
    rangeMap[1] = {regionStart, position, regionStart, 0, 1};
    rangeMap[2] = {position, capacity, base, 1, 2};
}

// Position and map change together under the lock, so a request being mapped sees either the old
// pair or the new one.
void ConcatenationVolume::setPosition(ULONG64 newPosition) {
    QueuedSpinLockGuard guard(&lock);
    position = newPosition;
    rebuildMap();
}

// Cuts a block range along the map, in ascending order, into at most three slices. With region
// start 1000 and position 3000 in the accelerated layout, 200 blocks at 2900 become 100 at fast
// block 1900 with offset 0 and 100 at slow block 3000 with offset 100. The caller holds the lock
// and has checked the range against the capacity, since blocks outside the map are silently left
// out.
ULONG ConcatenationVolume::mapRange(ULONG64 lba, ULONG64 blocks, Slice* slices) const {
    ULONG n = 0;
    const ULONG64 end = lba + blocks;
    for (const RangeEntry& e : rangeMap) {
        const ULONG64 from = e.start > lba ? e.start : lba;
        const ULONG64 to = e.end < end ? e.end : end;
        // Skips empty ranges and ranges the request does not touch. The first range is empty when
        // the region starts at block 0.
        if (e.start >= e.end || from >= to) {
            continue;
        }
        slices[n++] = {e.member, from - e.base, to - from, from - lba};
    }
    return n;
}

// Where a write has to go. Without write-through, or in the concatenated layout, a block has one
// home and the read mapping serves. The caller holds the lock.
ULONG ConcatenationVolume::mapWrite(ULONG64 lba, ULONG64 blocks, Slice* slices) const {
    if (writeThrough == 0 || layout != LayoutAccelerated) {
        return mapRange(lba, blocks, slices);
    }
    // The slow member holds every block at the volume's own LBA: it takes the whole write, and the
    // fast member the part of it that it holds (or, while the region goes back, may hold again).
    ULONG n = 0;
    slices[n++] = {1, lba, blocks, 0};
    // Take region 1000 to 5000, position 3000 and 200 blocks at 2900. The slow member gets all
    // 200; the fast member normally gets 100 at its block 1900, but all 200 while a migration runs
    // in direction 2, since its reach is then the whole region.
    const ULONG64 fastEnd = migrating != 0 && migrationDirection == 2 ? regionEnd : position;
    const ULONG64 from = regionStart > lba ? regionStart : lba;
    const ULONG64 to = fastEnd < lba + blocks ? fastEnd : lba + blocks;
    if (from < to) {
        slices[n++] = {0, from - regionStart, to - from, from - lba};
    }
    return n;
}

// True when the range touches the chunk next to the position. With 256-block chunks and position
// 3000 that is 3000 to 3255, or 2744 to 2999 in direction 2, where the position moves down. Near
// block 0 the lower end is held at 0 so that the subtraction cannot wrap. Both ranges are half
// open, so a request that ends exactly where the chunk begins does not overlap.
bool ConcatenationVolume::overlapsChunk(ULONG64 lba, ULONG64 blocks) const {
    if (migrating == 0) {
        return false;
    }
    ULONG64 from, to;
    if (migrationDirection == 2) {
        from = position >= chunkBlocks ? position - chunkBlocks : 0;
        to = position;
    } else {
        from = position;
        to = position + chunkBlocks;
    }
    return lba < to && from < lba + blocks;
}

void ConcatenationVolume::count(ULONG memberSlot, ULONG kind, ULONG64 blocks) {
    // Three rows per member: slot 0 uses rows 3 to 5 and slot 1 rows 6 to 8, with the kind picking
    // the row. A row beyond the table is ignored.
    const ULONG row = (memberSlot + 1) * 3 + kind;
    if (row < kCounterPairs) {
        __atomic_add_fetch(&counters[row][0], 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&counters[row][1], blocks, __ATOMIC_RELAXED);
    }
}

bool ConcatenationVolume::isWrite(UCHAR op) const {
    return op == SCSIOP_WRITE6 || op == SCSIOP_WRITE || op == SCSIOP_WRITE16 || op == SCSIOP_WRITE12;
}

// Gives back the region write that buildMapped counted. Whoever is handed the regionWrite mark
// must call this once: a missed call leaves the count above zero, a second one takes away another
// write's share.
void ConcatenationVolume::writeDone(bool counted) {
    if (counted) {
        __atomic_sub_fetch(&regionWritesInFlight, 1, __ATOMIC_ACQ_REL);
    }
}

// Brackets nest by counting. Write-through is switched on by the first and stays on until the last
// has closed.
void ConcatenationVolume::openBracket() {
    QueuedSpinLockGuard guard(&lock);
    ++openBrackets;
    writeThrough = 1;
}

void ConcatenationVolume::closeBracket() {
    QueuedSpinLockGuard guard(&lock);
    // A close without an open is ignored, which keeps the unsigned count from wrapping.
    if (openBrackets != 0) {
        --openBrackets;
    }
    // A migration relies on writes reaching both copies for as long as it runs.
    if (openBrackets == 0 && migrating == 0) {
        writeThrough = 0;
    }
}

// Keeps the smallest depth given so far, with 0 standing for none yet.
ULONG ConcatenationVolume::setQueueDepth(ULONG memberDepth, ULONG) {
    queueDepth = queueDepth != 0 && queueDepth < memberDepth ? queueDepth : memberDepth;
    return queueDepth;
}

// The request object is built in the area that belongs to the SRB, so it needs no allocation that
// could fail. The status must be in the SRB before the object takes over.
BOOLEAN ConcatenationVolume::reject(SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = status;
    return (new (owner->requestArea(srb)) RejectRequest(owner, srb))->buildIo(srb);
}

BOOLEAN ConcatenationVolume::checkCondition(SCSI_REQUEST_BLOCK* srb, UCHAR asc) {
    setIllegalRequest(srb, asc);
    return (new (owner->requestArea(srb)) RejectRequest(owner, srb))->buildIo(srb);
}

BOOLEAN ConcatenationVolume::forwardTo(SCSI_REQUEST_BLOCK* srb, ULONG slot, bool rewriteLba, ULONG64 lba,
                                       ULONG hookKind, bool regionWrite) {
    if (member(slot) == nullptr) {
        // The caller has already counted this write, and no request object will exist to give the
        // count back at completion, so it is done here.
        writeDone(regionWrite);
        return reject(srb, SRB_STATUS_NO_DEVICE);
    }
    auto* request = new (owner->requestArea(srb)) ConcatForwardRequest(owner, srb, this, slot);
    // These fields must be set before buildIo, which puts the member's address and block number
    // into the SRB.
    request->rewriteLba = rewriteLba ? 1 : 0;
    request->memberLba = lba;
    request->hookKind = hookKind;
    request->regionWrite = regionWrite ? 1 : 0;
    return request->buildIo(srb);
}

// Sends one copy of the SRB to each member present. The copies' replies are merged into one answer
// for the host by ConcatSplitRequest::finish.
BOOLEAN ConcatenationVolume::fanOut(SCSI_REQUEST_BLOCK* srb, ULONG kind) {
    auto* request = new (owner->requestArea(srb)) ConcatSplitRequest(owner, srb, this, kind);
    const bool ownBuffer = kind == FanOutModeSense || kind == FanOutCapabilities;
    // The capabilities copies get a buffer of the full 24 bytes, even where the host on an older
    // level offered only 8.
    const ULONG length = kind == FanOutCapabilities ? kCapabilitiesBytes : srb->DataTransferLength;
    for (ULONG slot = 0; slot < 2; ++slot) {
        if (member(slot) == nullptr) {
            continue;
        }
        Slice slice = {slot, 0, 0, 0};
        if (!request->addCopy(slice, ownBuffer ? length : 0, nullptr)) {
            continue;  // one reply fewer
        }
    }
    if (request->copies == 0) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        request->complete();
        return 0;
    }
    return request->buildIo(srb);
}

// Sorts a request by function. What concerns the whole disk goes to both members, what a single
// member can answer goes to that one, and requests the volume has no part in pass down through a
// plain ForwardRequest.
BOOLEAN ConcatenationVolume::buildIo(SCSI_REQUEST_BLOCK* srb) {
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        if (srb->CdbLength == 0) {
            return reject(srb, SRB_STATUS_INVALID_REQUEST);
        }
        return buildExecuteScsi(srb);
    case SRB_FUNCTION_IO_CONTROL: {
        const auto* header = static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer);
        if (header == nullptr || srb->DataTransferLength < sizeof(SRB_IO_CONTROL)) {
            return reject(srb, SRB_STATUS_INVALID_REQUEST);
        }
        const auto* bytes = static_cast<const UCHAR*>(srb->DataBuffer);
        if (signatureIs(header, "TOPOLOGY") && (srb->SrbFlags & 1) == 0) {
            return (new (owner->requestArea(srb)) TopologyMergeRequest(owner, srb, this))->buildIo(srb);
        }
        if (signatureIs(header, "MPDSM   ")) {
            return forwardTo(srb, 1, false, 0, HookNone, false);
        }
        if (signatureIs(header, "HYBRDISK")) {
            // The brackets hook makes the completion look at the function in the reply, so that
            // write-through follows what the slow member has accepted.
            return forwardTo(srb, 1, false, 0, HookBrackets, false);
        }
        if (signatureIs(header, "SCSIDISK")) {
            if (header->ControlCode == 0x1B0501) {
                // The ATA identity of the volume, built from its own identity.
                auto* request = new (owner->requestArea(srb)) ConcatLocalRequest(owner, srb);
                srb->SrbStatus = buildAtaIdentifyReply(srb, identifier, 41, model, 30, revision)
                                     ? SRB_STATUS_SUCCESS
                                     : SRB_STATUS_INVALID_REQUEST;
                return request->buildIo(srb);
            }
            if (header->ControlCode == 0x1B0506) {
                return (new (owner->requestArea(srb)) MemberIoControlRequest(owner, srb, this))->buildIo(srb);
            }
            return forwardTo(srb, 1, false, 0, HookNone, false);
        }
        // The length test stands before the two byte tests because they read offset 32, behind the
        // I/O-control header.
        if (header->ControlCode == 0xF0002808 && srb->DataTransferLength > 32 && (bytes[32] == 0x80 || bytes[32] == 0x84)) {
            return reject(srb, SRB_STATUS_INVALID_REQUEST);
        }
        return (new (owner->requestArea(srb)) ForwardRequest(owner, srb))->buildIo(srb);
    }
    case SRB_FUNCTION_SHUTDOWN:
        if (isCrashdumpMode()) {
            // During a crash dump a single member hears the shutdown: slot 0 for creation type 1,
            // otherwise slot 1.
            return forwardTo(srb, creationType == 1 ? 0 : 1, false, 0, HookNone, false);
        }
        return fanOut(srb, FanOutPlain);
    case SRB_FUNCTION_FLUSH:
    case SRB_FUNCTION_ABORT_COMMAND:
    case SRB_FUNCTION_RELEASE_RECOVERY:
    case SRB_FUNCTION_RESET_BUS:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_TERMINATE_IO:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        return fanOut(srb, FanOutPlain);
    case SRB_FUNCTION_PNP: {
        const auto* pnp = reinterpret_cast<const SCSI_PNP_REQUEST_BLOCK*>(srb);
        // Requests marked for the adapter do not concern this volume and go down unchanged.
        if ((pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0) {
            return (new (owner->requestArea(srb)) ForwardRequest(owner, srb))->buildIo(srb);
        }
        if (pnp->PnPAction == kPnpQueryCapabilities) {
            const LONG osLevel = owner->context != nullptr ? owner->context->osLevel : 0;
            // Below level 3 the host's structure is 8 bytes long, from level 3 on 24. The size is
            // checked here because ConcatSplitRequest::finish edits the words at offsets 4 and 8
            // without looking again.
            const ULONG needed = osLevel < 3 ? 8 : kCapabilitiesBytes;
            if (srb->DataBuffer == nullptr || srb->DataTransferLength < needed) {
                return reject(srb, SRB_STATUS_INVALID_REQUEST);
            }
            return fanOut(srb, FanOutCapabilities);
        }
        return fanOut(srb, FanOutPlain);
    }
    default:
        return (new (owner->requestArea(srb)) ForwardRequest(owner, srb))->buildIo(srb);
    }
}

BOOLEAN ConcatenationVolume::buildExecuteScsi(SCSI_REQUEST_BLOCK* srb) {
    const UCHAR op = srb->Cdb[0];
    switch (op) {
    case SCSIOP_READ6:
    case SCSIOP_WRITE6:
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_SYNCHRONIZE_CACHE:
    case SCSIOP_WRITE_LONG:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
    case SCSIOP_SYNCHRONIZE_CACHE16:
    case SCSIOP_SERVICE_ACTION_OUT16:
    case SCSIOP_READ12:
    case SCSIOP_WRITE12:
        return buildMapped(srb);
    case SCSIOP_VERIFY:
    case SCSIOP_VERIFY16:
    case SCSIOP_VERIFY12:
        return buildVerify(srb);
    case kOpUnmap:
        return buildUnmap(srb);
    case SCSIOP_MODE_SELECT:
    case SCSIOP_MODE_SELECT10:
        return buildModeSelect(srb);
    case SCSIOP_INQUIRY:
        // When the volume has taken over a member's address, INQUIRY goes down to be answered
        // there rather than with the volume's own identity.
        if (takeMemberAddress != 0) {
            return (new (owner->requestArea(srb)) ForwardRequest(owner, srb))->buildIo(srb);
        }
        return answerLocally(srb);
    case SCSIOP_READ_CAPACITY:
    case SCSIOP_READ_CAPACITY16:
        return (new (owner->requestArea(srb)) EmulatedCapacityRequest(owner, srb, this))->buildIo(srb);
    case SCSIOP_REPORT_LUNS:
    case SCSIOP_REQUEST_SENSE:
        return answerLocally(srb);
    case SCSIOP_MODE_SENSE:
    case SCSIOP_MODE_SENSE10:
        // The merged mode page is copied into the host's buffer at completion, so a request
        // without one is refused before anything is sent.
        if (srb->DataBuffer == nullptr || srb->DataTransferLength == 0) {
            return reject(srb, SRB_STATUS_INVALID_REQUEST);
        }
        return fanOut(srb, FanOutModeSense);
    case kOpAtaPassThrough16:
        return checkCondition(srb, kAscInvalidOpcode);
    case SCSIOP_START_STOP_UNIT:
        // With the START bit clear the units are about to stop, so the migration is halted before
        // the command goes out. The completion of a later start command sets it going again.
        if ((srb->Cdb[4] & 1) == 0) {
            owner->migration.stopMigration();
        }
        return fanOut(srb, FanOutStartStop);
    default:
        return fanOut(srb, FanOutPlain);
    }
}

BOOLEAN ConcatenationVolume::buildMapped(SCSI_REQUEST_BLOCK* srb) {
    const UCHAR op = srb->Cdb[0];
    const ULONG64 lba = getCdbLogicalBlockAddress(srb);
    const ULONG64 blocks = getCdbTransferLength(srb);
    const ULONG kind = counterKindOf(op);
    // Counts the host's request before it is checked, so refused commands are included. The rows
    // per member are counted further down, where the blocks are actually sent.
    count(kNoMember, kind, blocks);
    // A cache flush with block 0 and length 0 means the whole medium, so both members get it
    // unchanged instead of its being treated as an empty range.
    if (isSynchronizeCache(op) && lba == 0 && blocks == 0) {
        return fanOut(srb, FanOutPlain);
    }
    // The subtraction is safe from wrapping because the first test has already passed, and lba +
    // blocks is never formed. With capacity 1000, 20 blocks at 990 are refused, as 20 is more than
    // 10.
    if (lba > capacity || blocks > capacity - lba) {
        return checkCondition(srb, kAscLbaOutOfRange);
    }
    if (blocks == 0) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->DataTransferLength = 0;
        return (new (owner->requestArea(srb)) ConcatLocalRequest(owner, srb))->buildIo(srb);
    }
    // The commands left out here carry no data in proportion to their block count, so the buffer
    // length says nothing about them and their copies go without data.
    const bool hasData = !isSynchronizeCache(op) && op != SCSIOP_WRITE_LONG && op != SCSIOP_SERVICE_ACTION_OUT16;
    // Divides the buffer length rather than multiplying the block count: 4096 bytes at 512 per
    // block cover 8 blocks, and a request for 9 is refused. The copies point into this buffer, so
    // a short one would be overrun.
    if (hasData && srb->DataTransferLength / logicalBlockSize < blocks) {
        return reject(srb, SRB_STATUS_INVALID_REQUEST);
    }
    const bool write = isWrite(op) || op == SCSIOP_WRITE_LONG || op == SCSIOP_SERVICE_ACTION_OUT16;
    Slice slices[3];
    ULONG n;
    bool regionWrite = false;
    bool busy = false;
    {
        QueuedSpinLockGuard guard(&lock);
        // The chunk the migration copies now: the write comes back once it has moved on.
        busy = write && overlapsChunk(lba, blocks);
        // The chunk test, the mapping and the count form one step under the lock. If setPosition
        // could come between them, a write might go by a map that no longer holds.
        n = busy ? 0 : write ? mapWrite(lba, blocks, slices) : mapRange(lba, blocks, slices);
        // Counts a write that touches the region at all, even where its blocks are on the slow
        // member at present. From here each exit has to give the count back or pass it on to the
        // request.
        if (!busy && write && lba < regionEnd && regionStart < lba + blocks) {
            regionWrite = true;
            __atomic_add_fetch(&regionWritesInFlight, 1, __ATOMIC_ACQ_REL);
        }
    }
    if (busy) {
        return reject(srb, SRB_STATUS_BUSY);
    }
    if (n == 0) {
        writeDone(regionWrite);
        return checkCondition(srb, kAscInvalidOpcode);
    }
    if (n == 1) {
        PhysicalUnit* unit = member(slices[0].member);
        // A flush for a member known to run without a write cache has nothing to do and succeeds
        // at once. No region count is owed here, since a flush is not treated as a write.
        if (isSynchronizeCache(op) && unit != nullptr && unit->memberWriteCache == WriteCacheOff) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return (new (owner->requestArea(srb)) ConcatLocalRequest(owner, srb))->buildIo(srb);
        }
        count(slices[0].member, kind, slices[0].blocks);
        return forwardTo(srb, slices[0].member, true, slices[0].lba, HookNone, regionWrite);
    }
    // A split needs a virtual address, because each copy's buffer is an offset into the host's. A
    // request that goes whole to one member does without it, which is why this comes after the
    // single-slice case.
    if (hasData && srb->DataBuffer == nullptr && srb->DataTransferLength != 0) {
        PVOID address = nullptr;
        if (StorPortGetSystemAddress(owner, srb, &address) == STOR_STATUS_SUCCESS) {
            srb->DataBuffer = address;
        }
        if (srb->DataBuffer == nullptr) {
            writeDone(regionWrite);
            return reject(srb, SRB_STATUS_ERROR);
        }
    }
    auto* request = new (owner->requestArea(srb)) ConcatSplitRequest(owner, srb, this, FanOutMapped);
    // Passes the duty to give back the region count to the split request, which does so when its
    // last copy is done.
    request->regionWrite = regionWrite ? 1 : 0;
    for (ULONG i = 0; i < n; ++i) {
        PhysicalUnit* unit = member(slices[i].member);
        if (unit == nullptr || (isSynchronizeCache(op) && unit->memberWriteCache == WriteCacheOff)) {
            continue;
        }
        if (!request->addCopy(slices[i], hasData ? static_cast<ULONG>(slices[i].blocks * logicalBlockSize) : 0,
                              nullptr)) {
            request->dropCopies();
            srb->SrbStatus = SRB_STATUS_ERROR;
            request->complete();
            return 0;
        }
        count(slices[i].member, kind, slices[i].blocks);
    }
    if (request->copies == 0) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        request->complete();
        return 0;
    }
    return request->buildIo(srb);
}

BOOLEAN ConcatenationVolume::buildVerify(SCSI_REQUEST_BLOCK* srb) {
    const ULONG64 lba = getCdbLogicalBlockAddress(srb);
    const ULONG64 blocks = getCdbTransferLength(srb);
    if (lba > capacity || blocks > capacity - lba) {
        return checkCondition(srb, kAscLbaOutOfRange);
    }
    if (blocks == 0) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->DataTransferLength = 0;
        return (new (owner->requestArea(srb)) ConcatLocalRequest(owner, srb))->buildIo(srb);
    }
    // A VERIFY moves no data, so nothing else bounds its length. The adapter's transfer limit is
    // used: at 1 MiB and 512-byte blocks that is 2048 blocks.
    if (blocks * logicalBlockSize > owner->maximumTransferLength) {
        return checkCondition(srb, kAscLbaOutOfRange);
    }
    // These two bits ask the device to compare the medium with data from the host. The copies made
    // below carry no data, so such a request is refused.
    if ((srb->Cdb[1] & 0x06) != 0) {
        return checkCondition(srb, kAscInvalidOpcode);
    }
    // The media is verified where the blocks live.
    Slice slices[3];
    ULONG n;
    {
        QueuedSpinLockGuard guard(&lock);
        // Uses the read mapping, so the verified blocks are those a read would return. A second
        // copy kept by write-through is not checked.
        n = mapRange(lba, blocks, slices);
    }
    if (n == 1) {
        return forwardTo(srb, slices[0].member, true, slices[0].lba, HookNone, false);
    }
    auto* request = new (owner->requestArea(srb)) ConcatSplitRequest(owner, srb, this, FanOutMapped);
    for (ULONG i = 0; i < n; ++i) {
        if (member(slices[i].member) != nullptr && !request->addCopy(slices[i], 0, nullptr)) {
            request->dropCopies();
            srb->SrbStatus = SRB_STATUS_ERROR;
            request->complete();
            return 0;
        }
    }
    if (request->copies == 0) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        request->complete();
        return 0;
    }
    return request->buildIo(srb);
}

// Rewrites the host's UNMAP list as one list per member. The whole list is validated first, then
// the copies are allocated, then the descriptors are mapped under the lock, and finally the
// headers are filled in from what each list really holds.
BOOLEAN ConcatenationVolume::buildUnmap(SCSI_REQUEST_BLOCK* srb) {
    const auto* list = static_cast<const UCHAR*>(srb->DataBuffer);
    const ULONG parameterLength = static_cast<ULONG>(getBe(srb->Cdb + 7, 2));
    if (list == nullptr || srb->DataTransferLength < 8 || parameterLength < 8) {
        // An empty parameter list is valid and asks for nothing. A length of 1 to 7, or a buffer
        // too short for the 8-byte header, is an error.
        if (parameterLength == 0) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return (new (owner->requestArea(srb)) ConcatLocalRequest(owner, srb))->buildIo(srb);
        }
        return checkCondition(srb, kAscParameterListLength);
    }
    ULONG available = srb->DataTransferLength < parameterLength ? srb->DataTransferLength : parameterLength;
    const ULONG declared = static_cast<ULONG>(getBe(list + 2, 2));
    // The usable length is the smallest of the buffer, the CDB's length and the length declared in
    // the list. With 40 bytes given and 16 declared, 24 remain, which is (24 - 8) / 16 = 1
    // descriptor. Without this the bytes behind the declared list would be taken for descriptors.
    if (declared < available - 8) {
        available = declared + 8;
    }
    const ULONG descriptors = (available - 8) / 16;
    if (descriptors > kUnmapDescriptorLimit) {
        return checkCondition(srb, kAscInvalidField);
    }
    // Checks all descriptors before anything is built, so a bad one late in the list cannot leave
    // earlier ranges unmapped.
    for (ULONG i = 0; i < descriptors; ++i) {
        const ULONG64 lba = getBe(list + 8 + 16 * i, 8);
        const ULONG64 blocks = getBe(list + 16 + 16 * i, 4);
        if (lba > capacity || blocks > capacity - lba) {
            return checkCondition(srb, kAscLbaOutOfRange);
        }
    }
    // One member list needs no more room than the host's. mapWrite yields at most one slice per
    // member for a descriptor: in the accelerated layout one slow and one fast, and in the
    // concatenated layout the region starts at 0, which leaves one range for each.
    const ULONG listBytes = 8 + 16 * descriptors;
    auto* request = new (owner->requestArea(srb)) ConcatSplitRequest(owner, srb, this, FanOutUnmap);
    // One parameter list per member, each descriptor split through the map as a write would be:
    // the blocks are unmapped wherever the volume keeps a copy of them.
    ULONG used[2] = {};
    UCHAR* lists[2] = {};
    for (ULONG slot = 0; slot < 2; ++slot) {
        if (member(slot) == nullptr) {
            continue;
        }
        if (!request->addCopy({slot, 0, 0, 0}, listBytes, nullptr)) {
            request->dropCopies();
            srb->SrbStatus = SRB_STATUS_ERROR;
            request->complete();
            return 0;
        }
        // addCopy has just appended this copy, so it is the last one. The slot cannot serve as the
        // index, because a missing member leaves no gap in the array.
        lists[slot] = static_cast<UCHAR*>(request->copy[request->copies - 1]->ownSrb.DataBuffer);
        memset(lists[slot], 0, listBytes);
    }
    {
        QueuedSpinLockGuard guard(&lock);
        // The flag is borrowed to make mapWrite return both copies. It is put back before the lock
        // is released, so no other request is mapped by the borrowed value.
        const UCHAR savedThrough = writeThrough;
        // In the accelerated layout the slow copy of the region is dropped too.
        writeThrough = layout == LayoutAccelerated ? 1 : writeThrough;
        for (ULONG i = 0; i < descriptors; ++i) {
            const ULONG64 lba = getBe(list + 8 + 16 * i, 8);
            const ULONG64 blocks = getBe(list + 16 + 16 * i, 4);
            Slice slices[3];
            // Descriptors of zero blocks are legal and are left out of the member lists.
            const ULONG n = blocks != 0 ? mapWrite(lba, blocks, slices) : 0;
            for (ULONG p = 0; p < n; ++p) {
                UCHAR* out = lists[slices[p].member];
                if (out == nullptr) {
                    continue;
                }
                // A descriptor is 8 bytes of block address and 4 bytes of count; the remaining 4
                // stay zero from the memset above.
                UCHAR* d = out + 8 + 16 * used[slices[p].member]++;
                putBe(d, slices[p].lba, 8);
                putBe(d + 8, slices[p].blocks, 4);
            }
        }
        writeThrough = savedThrough;
    }
    // Members with nothing to unmap are left out.
    ULONG kept = 0;
    // Closes the gaps while walking: kept never runs ahead of c, so an entry is overwritten only
    // after it has been looked at.
    for (ULONG c = 0; c < request->copies; ++c) {
        InternalRequest* copy = request->copy[c];
        const ULONG slot = request->copyMember[c];
        if (used[slot] == 0) {
            copy->pool->free(&copy);
            continue;
        }
        UCHAR* out = static_cast<UCHAR*>(copy->ownSrb.DataBuffer);
        // The two header lengths count what follows them. For 2 descriptors they are 38 and 32,
        // and the CDB and the transfer get 40. Two bytes are enough: the host's own length field
        // limits the list to 4095 descriptors, which makes 65528 bytes.
        putBe(out, 6 + 16 * used[slot], 2);
        putBe(out + 2, 16 * used[slot], 2);
        copy->ownSrb.DataTransferLength = 8 + 16 * used[slot];
        putBe(copy->ownSrb.Cdb + 7, 8 + 16 * used[slot], 2);
        request->copy[kept] = copy;
        request->copyMember[kept] = slot;
        ++kept;
    }
    request->copies = kept;
    // Must match the number of copies that will really be sent. The split request finishes when
    // this reaches zero, so counting a dropped copy would leave the host's SRB open.
    request->remaining = static_cast<LONG>(kept);
    if (kept == 0) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        request->complete();
        return 0;
    }
    return request->buildIo(srb);
}

BOOLEAN ConcatenationVolume::buildModeSelect(SCSI_REQUEST_BLOCK* srb) {
    const bool ten = srb->Cdb[0] == SCSIOP_MODE_SELECT10;
    const ULONG header = ten ? 8 : 4;
    const auto* data = static_cast<const UCHAR*>(srb->DataBuffer);
    if (data == nullptr || srb->DataTransferLength < header) {
        return checkCondition(srb, kAscParameterListLength);
    }
    // The descriptor length sits in bytes 6 and 7 of the long header and in byte 3 of the short
    // one. A short header with 8 descriptor bytes puts the page at offset 12.
    const ULONG descriptors = ten ? static_cast<ULONG>(getBe(data + 6, 2)) : data[3];
    if (srb->DataTransferLength < header + descriptors) {
        return checkCondition(srb, kAscParameterListLength);
    }
    // The caching page is refused, so the host cannot switch the members' write caches through the
    // volume. This agrees with ConcatSplitRequest::finish, which reports the cache bit as not
    // changeable.
    if (srb->DataTransferLength > header + descriptors && (data[header + descriptors] & 0x3F) == 8) {
        return checkCondition(srb, kAscInvalidOpcode);
    }
    return fanOut(srb, FanOutPlain);
}

// Answers from the volume's own fields without asking a member. Both helpers set the status first
// and then hand the SRB to the local request.
BOOLEAN ConcatenationVolume::answerLocally(SCSI_REQUEST_BLOCK* srb) {
    auto* request = new (owner->requestArea(srb)) ConcatLocalRequest(owner, srb);
    auto* out = static_cast<UCHAR*>(srb->DataBuffer);
    const ULONG have = out != nullptr ? srb->DataTransferLength : 0;
    const UCHAR op = srb->Cdb[0];
    auto fail = [&](UCHAR asc) {
        setIllegalRequest(srb, asc);
        return request->buildIo(srb);
    };
    auto give = [&](const UCHAR* image, ULONG length) {
        // Copies no more than the host's buffer takes and reports that length. With no buffer the
        // length is 0 and the answer still succeeds.
        const ULONG n = length < have ? length : have;
        if (n != 0) {
            memcpy(out, image, n);
        }
        srb->DataTransferLength = n;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD;
        return request->buildIo(srb);
    };
    if (op == SCSIOP_REQUEST_SENSE) {
        const ULONG n = srb->DataTransferLength < 18 ? srb->DataTransferLength : 18;
        UCHAR sense[18] = {};
        sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
        // The additional length counts the bytes behind the first 8: a full answer of 18 gives 10,
        // and a buffer of 8 or less gives 0.
        sense[7] = static_cast<UCHAR>(n < 9 ? 0 : n - 8);
        return give(sense, n);
    }
    if (op == SCSIOP_REPORT_LUNS) {
        const ULONG allocation = static_cast<ULONG>(getBe(srb->Cdb + 6, 4));
        if (out == nullptr || srb->DataTransferLength <= 15 || allocation <= 15) {
            return fail(kAscInvalidOpcode);
        }
        UCHAR luns[16] = {};
        // The list is 8 bytes long, which is one entry, and the zeroed entry is LUN 0. With the
        // 8-byte header that makes the 16 bytes the test above asks room for.
        luns[3] = 8;
        return give(luns, 16);
    }
    // INQUIRY
    const ULONG allocation = srb->Cdb[4];
    if ((srb->Cdb[1] & 1) == 0) {
        if (srb->Cdb[2] != 0) {
            return fail(kAscInvalidField);
        }
        UCHAR image[104] = {};
        image[2] = 5;
        image[3] = 2;
        image[7] = 0x02;  // CmdQue
        // The text fields are padded with blanks and not terminated, hence the fill first and then
        // copies limited by strnlen.
        memset(image + 8, ' ', 28);
        memcpy(image + 8, vendor, strnlen(vendor, 8));
        memcpy(image + 16, product, strnlen(product, 16));
        memcpy(image + 32, revision, strnlen(revision, 4));
        ULONG n = have < allocation ? have : allocation;
        n = n < sizeof(image) ? n : sizeof(image);
        if (n >= 5) {
            // States the length actually returned, not the length of the full image: 36 bytes give
            // 31.
            image[4] = static_cast<UCHAR>(n - 5);
        }
        if (queueDepth != 0 && !isCrashdumpMode()) {
            // The standard INQUIRY is used as the moment to tell StorPort the depth, under the
            // volume's address. The value is the smaller of the two members' depths.
            StorPortSetDeviceQueueDepth(owner, key.path, key.target, key.lun, queueDepth);
        }
        return give(image, n);
    }
    const UCHAR page = srb->Cdb[2];
    // Pages that use this test are returned whole or refused, so both the buffer and the CDB's
    // allocation length must reach the full size.
    auto needs = [&](ULONG n) { return srb->DataTransferLength >= n && allocation >= n && out != nullptr; };
    UCHAR image[64] = {};
    image[1] = page;
    switch (page) {
    case 0x00: {
        if (!needs(10)) return fail(kAscInvalidField);
        static const UCHAR pages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2};
        image[3] = sizeof(pages);
        memcpy(image + 4, pages, sizeof(pages));
        return give(image, 10);
    }
    case 0x80: {
        const ULONG length = static_cast<ULONG>(strnlen(identifier, 40));
        if (!needs(length + 4)) return fail(kAscInvalidField);
        image[3] = static_cast<UCHAR>(length);
        memcpy(image + 4, identifier, length);
        return give(image, length + 4);
    }
    case 0x83: {
        if (!needs(24)) return fail(kAscInvalidField);
        static const UCHAR designator[] = {0x81, 0x02, 0x00, 0x10, 'N', 'u', 'v', 'e', 'l', 'l', 0, 0,
                                           0x01, 0x15, 0x17, 0xFF, 0xFF, 0x0A, 0xEB, 0x84};
        image[3] = 20;
        memcpy(image + 4, designator, sizeof(designator));
        return give(image, 24);
    }
    case 0xB0: {
        if (out == nullptr) return fail(kAscInvalidField);
        if (srb->DataTransferLength > 35) {
            const ULONG n = srb->DataTransferLength < 64 ? srb->DataTransferLength : 64;
            image[3] = 60;
            image[10] = 0x02;
            // The block limit is 65535 for each descriptor: 256 descriptors allow 16776960 blocks.
            // The cast widens the product before it is formed, so it does not wrap in 32 bits.
            putBe(image + 20, static_cast<ULONG64>(maximumUnmapDescriptors) * 65535, 4);
            putBe(image + 24, maximumUnmapDescriptors, 4);
            memcpy(out, image, n);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            srb->ScsiStatus = SCSISTAT_GOOD;
            return request->buildIo(srb);
        }
        // A short buffer takes the header only, as far as it reaches.
        image[3] = 16;
        return give(image, srb->DataTransferLength < 20 ? srb->DataTransferLength < 4 ? srb->DataTransferLength : 4
                                                        : 4);
    }
    case 0xB1:
        if (!needs(64)) return fail(kAscInvalidField);
        image[3] = 60;
        putBe(image + 4, rotationRate, 2);
        return give(image, 64);
    case 0xB2:
        if (out == nullptr || srb->DataTransferLength < 8) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return request->buildIo(srb);
        }
        image[3] = 4;
        // Reports the two unmap properties worked out in the constructor, which hold for both
        // members when the volume has a region.
        image[5] = static_cast<UCHAR>((unmapSupported != 0 ? 0x80 : 0) | (readsZerosAfterUnmap != 0 ? 0x04 : 0));
        return give(image, 8);
    default:
        return fail(kAscInvalidField);
    }
}

// ---------------------------------------------------------------- unit control and power

SCSI_UNIT_CONTROL_STATUS ConcatenationVolume::unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    STOR_ADDRESS* address = getUnitControlAddress(type, parameters);
    // Without an address of this type there is nothing to translate, and the control goes down
    // once, unchanged.
    if (address == nullptr || address->Type != STOR_ADDRESS_TYPE_BTL8) {
        return lowerUnitControl(type, parameters);
    }
    // One unit for StorPort, two below: each member hears the control at its own address.
    SCSI_UNIT_CONTROL_STATUS result = ScsiUnitControlSuccess;
    for (ULONG slot = 0; slot < 2; ++slot) {
        PhysicalUnit* unit = member(slot);
        if (unit == nullptr) {
            // A missing member makes the whole result a failure, but the loop goes on so that the
            // other member still hears the control.
            result = ScsiUnitControlUnsuccessful;
            continue;
        }
        STOR_ADDRESS_BTL8 memberAddress = makeBtl8Address(unit->key.path, unit->key.target, unit->key.lun);
        setUnitControlAddress(type, parameters, reinterpret_cast<STOR_ADDRESS*>(&memberAddress));
        if (lowerUnitControl(type, parameters) != ScsiUnitControlSuccess) {
            result = ScsiUnitControlUnsuccessful;
        }
        // The caller's address goes back after each call. The replacement lives on this loop's
        // stack, and the parameter block must not keep pointing at it.
        setUnitControlAddress(type, parameters, address);
    }
    return result;
}

SCSI_UNIT_CONTROL_STATUS ConcatenationVolume::usageControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters,
                                                          LONG usageType, bool inUse) {
    // Unlike unitControl, this reaches a single unit, the active member, and it is that unit which
    // gets the dump or boot mark.
    PhysicalUnit* unit = activeMember();
    if (unit == nullptr) {
        return ScsiUnitControlUnsuccessful;
    }
    if (usageType == kUsageTypeDumpFile) {
        unit->dumpFileMark = inUse ? 1 : 0;
    } else if (usageType == kUsageTypeBoot) {
        unit->bootMark = inUse ? 1 : 0;
    }
    STOR_ADDRESS* address = getUnitControlAddress(type, parameters);
    if (address == nullptr || address->Type != STOR_ADDRESS_TYPE_BTL8) {
        return lowerUnitControl(type, parameters);
    }
    STOR_ADDRESS_BTL8 memberAddress = makeBtl8Address(unit->key.path, unit->key.target, unit->key.lun);
    // The parameter block belongs to the caller, so its address is swapped for the length of the
    // call and then put back.
    setUnitControlAddress(type, parameters, reinterpret_cast<STOR_ADDRESS*>(&memberAddress));
    const SCSI_UNIT_CONTROL_STATUS status = lowerUnitControl(type, parameters);
    setUnitControlAddress(type, parameters, address);
    return status;
}

// Called with each member's own power description; the first call only collects. The second
// member's call combines both and registers one description at the volume's address, because
// StorPort knows one unit where there are two.
ULONG ConcatenationVolume::initializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold) {
    if (address == nullptr || address->Type != STOR_ADDRESS_TYPE_BTL8 || device == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    const auto* btl = reinterpret_cast<const STOR_ADDRESS_BTL8*>(address);
    const int slot = memberSlotOf(UnitAddressKey::make(btl->Path, btl->Target, btl->Lun));
    if (slot < 0) {
        return 1;
    }
    // A member that registers again is told it succeeded but does not count a second time.
    // Otherwise one member registering twice would pass for the complete pair.
    if (__atomic_exchange_n(&pofxSeen[slot], 1, __ATOMIC_ACQ_REL) != 0) {
        return STOR_STATUS_SUCCESS;
    }
    // What the volume needs of the member's description: its component count, the F-state count
    // of its first component, its flags and (version 3) its two idle time-outs.
    const auto* raw = reinterpret_cast<const UCHAR*>(device);
    const bool v3 = device->Version == STOR_POFX_DEVICE_VERSION_V3;
    pofxComponents[slot] = device->ComponentCount;
    // The first component follows the header, whose size depends on the version, and its F-state
    // count lies 8 bytes in: at offset 32 for version 3, otherwise at 24. A description without
    // components has none to read.
    pofxFStates[slot] = device->ComponentCount != 0 ? loadLe32(raw + (v3 ? kPoFxV3HeaderBytes : kPoFxV1HeaderBytes) + 8)
                                                   : 0;
    __atomic_or_fetch(&pofxFlags, device->Flags, __ATOMIC_ACQ_REL);
    if (v3) {
        keepLarger(&pofxUnitIdle, loadLe32(raw + 16));
        keepLarger(&pofxAdapterIdle, loadLe32(raw + 20));
    }
    // The registration that completes the pair registers the volume's own description, once.
    if (__atomic_sub_fetch(&pofxToRegister, 1, __ATOMIC_ACQ_REL) != 0) {
        return STOR_STATUS_SUCCESS;
    }
    return storportInitializePoFxPowerInfo(d3Cold);
}

void ConcatenationVolume::keepLarger(ULONG* field, ULONG value) {
    ULONG seen = __atomic_load_n(field, __ATOMIC_ACQUIRE);
    // A failed exchange loads the current value into seen and the test runs again. The loop ends
    // when the value is stored or when another caller has stored one at least as large.
    while (value > seen && !__atomic_compare_exchange_n(field, &seen, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

ULONG ConcatenationVolume::storportInitializePoFxPowerInfo(BOOLEAN* d3Cold) {
    // The volume takes the larger count of the two members for components and for F-states, and at
    // least one of each.
    const ULONG components = pofxComponents[0] > pofxComponents[1] ? pofxComponents[0] : pofxComponents[1];
    ULONG fStates = 0;
    for (ULONG i = 0; i < 2; ++i) {
        if (pofxComponents[i] != 0 && pofxFStates[i] > fStates) {
            fStates = pofxFStates[i];
        }
    }
    const ULONG c = components != 0 ? components : 1;
    const ULONG f = fStates != 0 ? fStates : 1;
    // These limits come before the size calculation, which keeps the product small and the
    // allocation bounded whatever a member described.
    if (c > kPoFxMostComponents || f > kPoFxMostFStates) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::ConcatenationVolume::storportInitializePoFxPowerInfo %u components %u F-states",
                 c, f);
        return 1;
    }
    const LONG osLevel = owner->context != nullptr ? owner->context->osLevel : 0;
    const bool v3 = osLevel >= 5;
    const ULONG header = v3 ? kPoFxV3HeaderBytes : kPoFxV1HeaderBytes;
    const ULONG componentBytes = v3 ? 40 : 32;
    // The block is the header followed by c components, each with room for its f idle states.
    const ULONG bytes = (f * sizeof(STOR_POFX_COMPONENT_IDLE_STATE) + componentBytes) * c + header;
    PoolOwner* pool = owner->context != nullptr ? &owner->context->poolOwner : nullptr;
    auto* area = static_cast<UCHAR*>(allocatePool(pool, bytes, kPoFxTag));
    if (area == nullptr) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::ConcatenationVolume::storportInitializePoFxPowerInfo no memory");
        return 1;
    }
    memset(area, 0, bytes);
    auto* device = reinterpret_cast<STOR_POFX_DEVICE*>(area);
    device->Version = v3 ? STOR_POFX_DEVICE_VERSION_V3 : STOR_POFX_DEVICE_VERSION_V1;
    device->Size = header;
    device->ComponentCount = c;
    // Both members' flags were joined with OR; the one that concerns a member alone is taken out
    // again.
    device->Flags = __atomic_load_n(&pofxFlags, __ATOMIC_ACQUIRE) & ~kPoFxMemberOnlyFlag;
    if (v3) {
        storeLe32(area + 16, __atomic_load_n(&pofxUnitIdle, __ATOMIC_ACQUIRE));
        storeLe32(area + 20, __atomic_load_n(&pofxAdapterIdle, __ATOMIC_ACQUIRE));
    }
    auto* component = reinterpret_cast<STOR_POFX_COMPONENT_V2*>(area + header);
    component->Version = v3 ? 2 : 1;
    component->Size = componentBytes;
    component->FStateCount = f;
    component->DeepestWakeableFState = 0;
    component->Id = kVolumePowerComponent;
    if (v3) {
        // Low word: the deepest F-state that needs the adapter powered; high word: the deepest
        // F-state ready for a crash dump, 0.
        component->DeepestAdapterPowerRequiredFState = f - 1;
    }
    auto* state = reinterpret_cast<STOR_POFX_COMPONENT_IDLE_STATE*>(area + header + componentBytes);
    for (ULONG i = 0; i < f && i < 2; ++i) {
        state[i].Version = 1;
        state[i].Size = sizeof(STOR_POFX_COMPONENT_IDLE_STATE);
        // The first state is full operation and has no latency; the second takes its latency from
        // the registry setting.
        state[i].TransitionLatency = i == 0 || owner->context == nullptr ? 0 : owner->context->registry.CsQelF1Latency;
        state[i].ResidencyRequirement = 0;
        state[i].NominalPower = 0xFFFFFFFF;
    }
    // Registers under the volume's address, which is the one StorPort knows, not under a member's.
    STOR_ADDRESS_BTL8 exposed = makeBtl8Address(key.path, key.target, key.lun);
    const ULONG status =
        owner->powerTable.initializePoFxPower(reinterpret_cast<STOR_ADDRESS*>(&exposed), device, d3Cold);
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::ConcatenationVolume::storportInitializePoFxPowerInfo 0x%x", status);
    freePool(pool, area);
    if (status != STOR_STATUS_SUCCESS) {
        return 1;
    }
    // An unfinished migration is resumed once the volume's power registration has succeeded.
    owner->migration.continueMigrationIfNotFinished();
    return STOR_STATUS_SUCCESS;
}

// ================================================================ forward to a member

ConcatForwardRequest::ConcatForwardRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, ConcatenationVolume* v,
                                           ULONG slot)
    : VolPortRequest(port, request), volume(v), memberKey(v->member(slot)->key), savedCdb(), rewriteLba(0),
      regionWrite(0), hookKind(HookNone), memberLba(0) {
    // The original CDB is kept because toMember overwrites its block address. The member's key is
    // kept too, so later steps can set the address without the member having to be still there.
    // forwardTo has checked that the slot is occupied.
    memcpy(savedCdb, request->Cdb, sizeof(savedCdb));
    volume->acquire();
}

void ConcatForwardRequest::toMember(SCSI_REQUEST_BLOCK* request) {
    setAddress(request, memberKey);
    if (rewriteLba != 0) {
        setCdbLogicalBlockAddress(request, memberLba);
    }
}

// Undoes toMember completely. The host and StorPort must find the SRB with the address and CDB
// they sent.
void ConcatForwardRequest::toVolume(SCSI_REQUEST_BLOCK* request) {
    setAddress(request, volume->key);
    memcpy(request->Cdb, savedCdb, sizeof(savedCdb));
}

BOOLEAN ConcatForwardRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
    toMember(request);
    const BOOLEAN result = owner->lowerBuildIo(request);
    // After true the SRB goes back to StorPort until the start step, so it wears the volume's
    // address in between. After false it has already been completed, and neither it nor this
    // request may be touched.
    if (result) {
        toVolume(request);
    }
    return result;
}

BOOLEAN ConcatForwardRequest::startIo(SCSI_REQUEST_BLOCK* request) {
    toMember(request);
    const BOOLEAN result = owner->lowerStartIo(request);
    // The reverse of buildIo: after true the layer below owns the SRB, which may even be completed
    // by now. After false it was not taken, and it returns to the volume's address.
    if (!result) {
        toVolume(request);
    }
    return result;
}

void ConcatForwardRequest::complete() {
    // The function code is the two bytes at offset 32, so at least 34 bytes are needed. Brackets
    // follow successful replies only, so that a refused command does not change the write-through
    // state.
    if (hookKind == HookBrackets && SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS && srb->DataBuffer != nullptr &&
        srb->DataTransferLength >= 34) {
        USHORT function;
        memcpy(&function, static_cast<UCHAR*>(srb->DataBuffer) + 32, 2);
        if (function == 194) {
            volume->openBracket();
        } else if (function == 195) {
            volume->closeBracket();
        }
    }
    toVolume(srb);
    // The volume pointer is copied out because this request is not to be used once the base class
    // has completed the SRB. The hold is dropped after that, as it may be the last.
    ConcatenationVolume* v = volume;
    v->writeDone(regionWrite != 0);
    VolPortRequest::complete();
    v->release();
}

// ================================================================ member I/O controls

MemberIoControlRequest::MemberIoControlRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, ConcatenationVolume* v)
    : VolPortRequest(port, request), volume(v), slot(0), call() {
    volume->acquire();
    // The DPC is prepared now, so that the completion only has to queue it for the second member.
    call.prepare(onResubmit, port, this, nullptr);
    getOsServices()->initializeDpc(&call);
}

// The one way out of this request: the volume's address goes back into the SRB, the SRB completes,
// and the volume's hold is dropped. Nothing may use the object afterwards.
void MemberIoControlRequest::finish() {
    setAddress(srb, volume->key);
    completeOnDestroy = true;
    ConcatenationVolume* v = volume;
    VolPortRequest::complete();
    v->release();
}

BOOLEAN MemberIoControlRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
    const auto* header = static_cast<const SRB_IO_CONTROL*>(request->DataBuffer);
    // complete reads bytes 47 and 48 of the reply, so the buffer has to reach past them. A 28-byte
    // header with 24 bytes behind it makes 52, the smallest size accepted.
    if (header == nullptr || request->DataTransferLength <= 51 || header->HeaderLength != sizeof(SRB_IO_CONTROL) ||
        header->Length <= 23 || volume->member(0) == nullptr) {
        request->SrbStatus = SRB_STATUS_ERROR;
        finish();
        return 0;
    }
    completeOnDestroy = false;
    setAddress(request, volume->member(0)->key);
    const BOOLEAN result = owner->lowerBuildIo(request);
    if (result) {
        setAddress(request, volume->key);
    }
    return result;
}

BOOLEAN MemberIoControlRequest::startIo(SCSI_REQUEST_BLOCK* request) {
    PhysicalUnit* unit = volume->member(slot);
    if (unit == nullptr) {
        request->SrbStatus = SRB_STATUS_NO_DEVICE;
        finish();
        return 1;
    }
    setAddress(request, unit->key);
    return owner->lowerStartIo(request);
}

void MemberIoControlRequest::complete() {
    const auto* bytes = static_cast<const UCHAR*>(srb->DataBuffer);
    const bool ok = SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS;
    // The fast member's answer may say the slow one has nothing to add.
    const bool enough = slot == 0 && bytes != nullptr && bytes[47] == 0xF4 && bytes[48] == 0x2C;
    // Goes on to the slow member only after a successful fast answer that asks for more, and only
    // if that member exists. Since slot 1 always ends here, there are two rounds at most.
    if (!ok || enough || slot != 0 || volume->member(1) == nullptr) {
        finish();
        return;
    }
    // Set before the DPC is queued, because the second round's completion tests it and may run
    // before this function returns.
    slot = 1;
    setAddress(srb, volume->member(1)->key);
    // The second round starts from a DPC, so the layer below is not entered again from inside its
    // own completion.
    if (!getOsServices()->queueDpc(&call)) {
        // Changes the status to an error but keeps the bit that says the sense data is valid.
        srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | SRB_STATUS_ERROR);
        finish();
    }
}

void MemberIoControlRequest::onResubmit(KDPC*, void*, void* argument1, void*) {
    auto* self = static_cast<MemberIoControlRequest*>(argument1);
    SCSI_REQUEST_BLOCK* request = self->srb;
    // Looked up again, because the member may have gone between queueing the DPC and its running.
    PhysicalUnit* unit = self->volume->member(1);
    if (unit == nullptr) {
        request->SrbStatus = SRB_STATUS_NO_DEVICE;
        self->finish();
        return;
    }
    // Clears the first round's success, so the second round starts with a fresh status.
    request->SrbStatus = SRB_STATUS_PENDING;
    setAddress(request, unit->key);
    // A build that returns false has completed the SRB already (through complete above).
    if (self->owner->lowerBuildIo(request)) {
        self->owner->lowerStartIo(request);
    }
}

// ================================================================ the topology report

namespace {
constexpr ULONG kTopologyTag = makePoolTag("vlpt");
constexpr ULONG kIoctlHeaderBytes = sizeof(SRB_IO_CONTROL);
// The report header and one controller header: what the host's buffer must hold past its
// I/O-control header before anything is written into it.
constexpr ULONG kTopologyMinimumReport = 56;
constexpr ULONG kTopologyMemberBytes = 20140;
constexpr ULONG kTopologyMemberReport = kTopologyMemberBytes - kIoctlHeaderBytes;
constexpr ULONG kTopologyCacheDeviceField = 4;

}  // namespace

TopologyMergeRequest::TopologyMergeRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, ConcatenationVolume* v)
    : VolPortRequest(port, request), volume(v), memberReport(nullptr), merged(nullptr), hostBuffer(request->DataBuffer),
      hostLength(request->DataTransferLength), hostCdb(), hostAddress(UnitAddressKey::make(request->PathId,
                                                                                          request->TargetId,
                                                                                          request->Lun)),
      asking(0), answered(0), answerLate(0) {
    // The host's own SRB is sent to both members in turn, so its buffer, length, address and CDB
    // are saved here and put back by finish.
    memcpy(hostCdb, request->Cdb, sizeof(hostCdb));
    volume->acquire();
}

BOOLEAN TopologyMergeRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
    // The report header is written before anything is asked: a buffer that cannot hold it is
    // refused, never written past.
    if (request->DataBuffer == nullptr || request->DataTransferLength < kIoctlHeaderBytes + kTopologyMinimumReport) {
        finish(SRB_STATUS_INVALID_REQUEST);
        return 0;
    }
    return 1;
}

// Asks both members one after the other within this call, merges their reports and builds the
// host's report from the result. Each lower call must answer before it returns, because one member
// buffer serves both rounds.
BOOLEAN TopologyMergeRequest::startIo(SCSI_REQUEST_BLOCK* request) {
    auto* bytes = static_cast<UCHAR*>(hostBuffer);
    UCHAR* report = bytes + kIoctlHeaderBytes;
    memset(report, 0, kTopologyMinimumReport);
    storeLe32(report + kTopologyBytesUsed, kTopologyMinimumReport);
    storeLe32(report + kTopologySpaceAvailable, hostLength - kIoctlHeaderBytes);
    PoolOwner* pool = owner->context != nullptr ? &owner->context->poolOwner : nullptr;
    memberReport = static_cast<UCHAR*>(allocatePool(pool, kTopologyMemberBytes, kTopologyTag));
    merged = static_cast<TopologyAccumulator*>(allocatePool(pool, sizeof(TopologyAccumulator), kTopologyTag));
    // A report covers both members or fails. Whichever of the two buffers was obtained is freed by
    // finish.
    if (memberReport == nullptr || merged == nullptr || volume->member(0) == nullptr ||
        volume->member(1) == nullptr) {
        finish(SRB_STATUS_ERROR);
        return 1;
    }
    memset(merged, 0, sizeof(*merged));
    for (ULONG slot = 0; slot < 2; ++slot) {
        if (!askMember(volume->member(slot))) {
            if (answerLate != 0) {
                return 1;  // the lower layer holds the SRB and the member buffer still
            }
            finish(SRB_STATUS_ERROR);
            return 1;
        }
        mergeMemberReport();
    }
    // The SRB still points at the member buffer from the last round, so the host's buffer and
    // length go back before the report is built.
    request->DataBuffer = hostBuffer;
    request->DataTransferLength = hostLength;
    if (!TopologyReport::build(merged, report, hostLength - kIoctlHeaderBytes)) {
        finish(SRB_STATUS_INVALID_REQUEST);
        return 1;
    }
    storeLe32(report + kTopologySpaceAvailable, kTopologyMinimumReport);
    const UnitAddressKey fast = volume->member(0)->key;
    // Packs the address into the report's device number: 1:2:0 becomes 0x10200. The entry found
    // under it is marked as the cache device, which is the fast member.
    const ULONG fastId = static_cast<ULONG>(fast.path) << 16 | static_cast<ULONG>(fast.target) << 8 | fast.lun;
    if (UCHAR* entry = TopologyReport::findDevice(report, hostLength - kIoctlHeaderBytes, fastId)) {
        storeLe32(entry + kTopologyCacheDeviceField, 1);
    }
    finish(SRB_STATUS_SUCCESS);
    return 1;
}

bool TopologyMergeRequest::askMember(PhysicalUnit* unit) {
    SCSI_REQUEST_BLOCK* request = srb;
    memset(memberReport, 0, kTopologyMemberBytes);
    // The member gets the host's I/O-control header, so it sees the same request, followed by an
    // empty report.
    memcpy(memberReport, hostBuffer, kIoctlHeaderBytes);
    // The member's report space is what the host offered, within the member buffer.
    const ULONG space = hostLength - kIoctlHeaderBytes < kTopologyMemberReport ? hostLength - kIoctlHeaderBytes
                                                                              : kTopologyMemberReport;
    // The smaller of the two spaces: a host buffer of 4096 bytes offers 4096 - 28 = 4068, while
    // one of 64 KiB is limited to 20140 - 28 = 20112.
    storeLe32(memberReport + kIoctlHeaderBytes + kTopologySpaceAvailable, space);
    request->DataBuffer = memberReport;
    request->DataTransferLength = kTopologyMemberBytes;
    request->PathId = unit->key.path;
    request->TargetId = unit->key.target;
    request->Lun = unit->key.lun;
    request->SrbStatus = SRB_STATUS_PENDING;
    answered = 0;
    // Must be set before the SRB goes down. While it is set, complete only notes the answer and
    // does not finish the host's request.
    asking = 1;
    // A build that returns false has completed the SRB already (through complete below).
    if (owner->lowerBuildIo(request)) {
        owner->lowerStartIo(request);
    }
    asking = 0;
    if (answered == 0) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::TopologyMergeRequest %u:%u:%u kept by the layer below",
                 unit->key.path, unit->key.target, unit->key.lun);
        // The SRB and buffers are still in use below, so nothing may be freed now. This mark makes
        // the later completion finish the request with an error.
        answerLate = 1;
        return false;
    }
    if (SRB_STATUS(request->SrbStatus) != SRB_STATUS_SUCCESS) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::TopologyMergeRequest %u:%u:%u answered 0x%x", unit->key.path,
                 unit->key.target, unit->key.lun, request->SrbStatus);
        return false;
    }
    return true;
}

void TopologyMergeRequest::mergeMemberReport() {
    const UCHAR* report = memberReport + kIoctlHeaderBytes;
    ULONG controllers = loadLe32(report + kTopologyControllerCount);
    // The count comes from a member's reply, so it is limited to the number of slots before the
    // loop uses it.
    if (controllers > kTopologyMaxControllers) {
        controllers = kTopologyMaxControllers;
    }
    for (ULONG n = 0; n < controllers; ++n) {
        const ULONG headerAt = kTopologyReportHeaderBytes + n * kTopologyControllerHeaderBytes;
        // Stops at the first controller header that would reach past the member buffer.
        if (headerAt + kTopologyControllerHeaderBytes > kTopologyMemberReport) {
            break;
        }
        const ULONG id = loadLe32(report + headerAt + kTopologyHeaderId);
        UCHAR* same = nullptr;
        for (ULONG s = 0; s < merged->slotCount && s < kTopologyMaxControllers; ++s) {
            // A controller seen through both members shows up in both reports. Its devices join
            // the slot that already has this ID, so it is listed once.
            if (loadLe32(merged->slots[s] + kTopologyReportHeaderBytes + kTopologyHeaderId) == id) {
                same = merged->slots[s];
                break;
            }
        }
        if (same != nullptr) {
            TopologyReport::mergeDevices(same, report, kTopologyMemberReport, n);
        } else {
            TopologyReport::addControllerFromReport(merged, report, kTopologyMemberReport, n);
        }
    }
}

// Three cases share this entry: an answer during askMember is only noted, a late one ends the
// request with an error, and one that is neither goes to the base class.
void TopologyMergeRequest::complete() {
    if (asking != 0) {
        answered = 1;  // a member round's answer: the loop in the start step goes on
        return;
    }
    if (answerLate != 0) {
        answerLate = 0;
        finish(SRB_STATUS_ERROR);
        return;
    }
    VolPortRequest::complete();
}

void TopologyMergeRequest::finish(UCHAR status) {
    // Puts the whole SRB back as the host sent it before completing, whichever round it ended in.
    srb->DataBuffer = hostBuffer;
    srb->DataTransferLength = hostLength;
    srb->PathId = hostAddress.path;
    srb->TargetId = hostAddress.target;
    srb->Lun = hostAddress.lun;
    memcpy(srb->Cdb, hostCdb, sizeof(hostCdb));
    srb->SrbStatus = status;
    // The pool blocks are not returned while a crash dump is being written.
    if (!isCrashdumpMode()) {
        PoolOwner* pool = owner->context != nullptr ? &owner->context->poolOwner : nullptr;
        if (memberReport != nullptr) freePool(pool, memberReport);
        if (merged != nullptr) freePool(pool, merged);
    }
    memberReport = nullptr;
    merged = nullptr;
    ConcatenationVolume* v = volume;
    VolPortRequest::complete();
    v->release();
}

// ================================================================ internal copies

ConcatSplitRequest::ConcatSplitRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, ConcatenationVolume* v,
                                       ULONG fanOutKind)
    : VolPortRequest(port, request), volume(v), kind(fanOutKind), copies(0), copy(), copyMember(), remaining(0),
      firstStatus(0), firstScsiStatus(0), differ(0), haveFirst(0), regionWrite(0), lastMember(0) {
    volume->acquire();
}

// Makes one internal copy for a member and appends it. This happens before any copy is sent, so
// remaining can simply follow the count. On false nothing has been added, and copies added earlier
// are the caller's to drop.
bool ConcatSplitRequest::addCopy(const Slice& slice, ULONG dataBytes, const void* ownData) {
    PhysicalUnit* unit = volume->member(slice.member);
    // Three copies at most, one for each range of the map.
    if (unit == nullptr || copies >= 3) {
        return false;
    }
    InternalRequestPool& pool = owner->internalPool;
    // For these kinds each member gets its own data buffer: the replies have to be compared or
    // merged, or, for UNMAP, the lists differ. The other kinds work on the host's buffer.
    const bool ownBuffer = kind == FanOutModeSense || kind == FanOutCapabilities || kind == FanOutUnmap;
    InternalRequest* r = ownBuffer ? pool.allocateWithData(srb, dataBytes, CommandNone)
                                   : pool.allocate(srb, false, CommandNone);
    if (r == nullptr) {
        return false;
    }
    SCSI_REQUEST_BLOCK& s = r->ownSrb;
    setAddress(&s, unit->key);
    if (ownBuffer) {
        if (ownData != nullptr) {
            memcpy(s.DataBuffer, ownData, dataBytes);
        } else if (s.DataBuffer != nullptr) {
            memset(s.DataBuffer, 0, dataBytes);
        }
    } else if (kind == FanOutMapped) {
        setCdbLogicalBlockAddress(&s, slice.lba);
        setCdbTransferLength(&s, static_cast<ULONG>(slice.blocks));
        if (dataBytes != 0) {
            // Each slice points at its own part of the host's buffer: offset 100 at 512 bytes per
            // block starts 51200 bytes in.
            s.DataBuffer = static_cast<UCHAR*>(srb->DataBuffer) + slice.offset * volume->logicalBlockSize;
            s.DataTransferLength = dataBytes;
        } else {
            s.DataBuffer = nullptr;
            s.DataTransferLength = 0;
        }
    }
    if (!ownBuffer && s.DataBuffer != nullptr && s.DataTransferLength != 0 && kind != FanOutPlain) {
        // A slice covers only part of the host's buffer, so it needs a scatter list of its own. If
        // none can be had the copy is freed here, as it is not in the array yet.
        r->sgList = pool.sgPool.allocSgList(s.DataBuffer, s.DataTransferLength);
        if (r->sgList == nullptr) {
            pool.free(&r);
            return false;
        }
    } else if (!ownBuffer && s.DataBuffer != nullptr && s.DataTransferLength != 0 && srb->Function != SRB_FUNCTION_PNP) {
        r->sgList = pool.sgPool.allocSgList(s.DataBuffer, s.DataTransferLength);
        if (r->sgList == nullptr) {
            pool.free(&r);
            return false;
        }
    }
    if (isCrashdumpMode()) {
        r->timer.cancel();
    }
    r->completion = onCopyDone;
    r->context = this;
    copy[copies] = r;
    copyMember[copies] = slice.member;
    ++copies;
    remaining = static_cast<LONG>(copies);
    return true;
}

// Valid only before startIo: a copy that has been sent belongs to the layer below until it
// completes.
void ConcatSplitRequest::dropCopies() {
    for (ULONG i = 0; i < copies; ++i) {
        owner->internalPool.free(&copy[i]);
    }
    copies = 0;
    remaining = 0;
}

// There is nothing to prepare on the host's SRB itself; true makes StorPort go on to startIo,
// where the copies are sent.
BOOLEAN ConcatSplitRequest::buildIo(SCSI_REQUEST_BLOCK*) { return 1; }

BOOLEAN ConcatSplitRequest::startIo(SCSI_REQUEST_BLOCK*) {
    // The count is taken once, because the request may be finished and its object gone when the
    // last start returns. Until then it cannot finish: copies not yet sent are still part of
    // remaining.
    const ULONG n = copies;
    for (ULONG i = 0; i < n; ++i) {
        InternalRequest* r = copy[i];
        if (r != nullptr && !r->start()) {
            // Never sent: it answers for itself, as a failure; the host SRB completes with the
            // merged reply like any other.
            r->ownSrb.SrbStatus = SRB_STATUS_ERROR;
            __atomic_store_n(&r->lowerState, static_cast<UCHAR>(InternalRequest::LowerHeld), __ATOMIC_RELEASE);
            r->complete();
        }
    }
    return 1;
}

void ConcatSplitRequest::onCopyDone(InternalRequest* done, void* context) {
    auto* self = static_cast<ConcatSplitRequest*>(context);
    SCSI_REQUEST_BLOCK* host = self->srb;
    const SCSI_REQUEST_BLOCK& s = done->ownSrb;
    ULONG index = 0;
    // Finds which member answered by looking for the request in the array.
    while (index < self->copies && self->copy[index] != done) {
        ++index;
    }
    const ULONG slot = index < self->copies ? self->copyMember[index] : 0;
    // The first reply sets the host's status; a later one that disagrees makes it an error.
    if (__atomic_exchange_n(&self->haveFirst, 1, __ATOMIC_ACQ_REL) == 0) {
        self->firstStatus = s.SrbStatus;
        self->firstScsiStatus = s.ScsiStatus;
    } else if (SRB_STATUS(s.SrbStatus) != SRB_STATUS(self->firstStatus)) {
        self->differ = 1;
    }
    if ((s.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0 && host->SenseInfoBuffer != nullptr &&
        host->SenseInfoBufferLength != 0) {
        const ULONG n = host->SenseInfoBufferLength < sizeof(done->sense) ? host->SenseInfoBufferLength
                                                                         : sizeof(done->sense);
        // The sense data of a later reply replaces that of an earlier one, cut to the size of the
        // host's buffer.
        memcpy(host->SenseInfoBuffer, done->sense, n);
    }
    if (self->kind == FanOutModeSense && SRB_STATUS(s.SrbStatus) == SRB_STATUS_SUCCESS && s.DataBuffer != nullptr) {
        // A changeable-values request says nothing about the member's cache.
        const UCHAR control = static_cast<UCHAR>(host->Cdb[2] >> 6);
        const ULONG at = host->Cdb[0] == SCSIOP_MODE_SENSE10 ? 8 : 4;
        const auto* page = static_cast<const UCHAR*>(s.DataBuffer);
        if (control != 1 && s.DataTransferLength > at + 2 && (page[at] & 0x3F) == 8) {
            if (PhysicalUnit* unit = self->volume->member(slot)) {
                // Records the member's write-cache state as seen in passing. buildMapped uses it
                // to skip flushes to a member whose cache is off.
                unit->memberWriteCache = (page[at + 2] & 0x04) != 0 ? WriteCacheOn : WriteCacheOff;
            }
        }
    }
    self->lastMember = static_cast<UCHAR>(slot);
    // The atomic count lets exactly one completion see zero, and that one finishes the request, on
    // whichever processor it runs.
    if (__atomic_sub_fetch(&self->remaining, 1, __ATOMIC_ACQ_REL) == 0) {
        self->finish();
    }
}

// Merges the replies into the host's SRB and then ends the request. The order matters: replies are
// read while their copies exist, the copies are freed next, and the SRB is completed after that.
void ConcatSplitRequest::finish() {
    SCSI_REQUEST_BLOCK* host = srb;
    ConcatenationVolume* v = volume;
    UCHAR status = firstStatus;
    if (differ != 0) {
        // Members that disagree produce a general error, whichever answered first. The bit for
        // valid sense data is taken over from the first reply.
        status = SRB_STATUS_ERROR | (firstStatus & SRB_STATUS_AUTOSENSE_VALID);
    }
    if (kind == FanOutModeSense && SRB_STATUS(status) == SRB_STATUS_SUCCESS) {
        // The first member's reply, with the cache bit of both members.
        const InternalRequest* first = copyMember[0] == 0 || copies < 2 ? copy[0] : copy[1];
        const ULONG n = first->ownSrb.DataTransferLength < host->DataTransferLength ? first->ownSrb.DataTransferLength
                                                                                     : host->DataTransferLength;
        memcpy(host->DataBuffer, first->ownSrb.DataBuffer, n);
        host->DataTransferLength = n;
        const ULONG at = host->Cdb[0] == SCSIOP_MODE_SENSE10 ? 8 : 4;
        const UCHAR pageCode = host->Cdb[2] & 0x3F;
        auto* page = static_cast<UCHAR*>(host->DataBuffer);
        if ((pageCode == 8 || pageCode == 0x3F) && n > at + 2 && (page[at] & 0x3F) == 8) {
            bool enabled = false;
            for (ULONG i = 0; i < copies; ++i) {
                const auto* other = static_cast<const UCHAR*>(copy[i]->ownSrb.DataBuffer);
                // The volume counts as cached as soon as one member has its cache on, so the host
                // keeps sending the flushes that member needs.
                enabled = enabled || (copy[i]->ownSrb.DataTransferLength > at + 2 && (other[at + 2] & 0x04) != 0);
            }
            // A request for changeable values gets the bit cleared, which tells the host that it
            // cannot switch the cache; buildModeSelect refuses the attempt.
            if ((host->Cdb[2] >> 6) == 1 || !enabled) {
                page[at + 2] = static_cast<UCHAR>(page[at + 2] & ~0x04);
            } else {
                page[at + 2] = static_cast<UCHAR>(page[at + 2] | 0x04);
            }
        }
    }
    if (kind == FanOutCapabilities && SRB_STATUS(status) == SRB_STATUS_SUCCESS) {
        const LONG osLevel = owner->context != nullptr ? owner->context->osLevel : 0;
        // The members' replies stay in their own buffers: only the host's bit word is edited, and
        // from level 3 the word member 1 gave when its reply came last.
        auto* out = static_cast<UCHAR*>(host->DataBuffer);
        ULONG bits;
        memcpy(&bits, out + 4, 4);
        bits &= osLevel < 3 ? ~0x37Fu : ~0x67Fu;
        bits |= 0x80;
        memcpy(out + 4, &bits, 4);
        if (osLevel >= 3) {
            ULONG value = 0;
            if (lastMember == 1) {
                memcpy(&value, static_cast<const UCHAR*>(copy[copies - 1]->ownSrb.DataBuffer) + 8, 4);
            }
            memcpy(out + 8, &value, 4);
        }
    }
    // Worked out while the host's SRB is still ours; after the completion its CDB must not be
    // read.
    const bool startCommand = kind == FanOutStartStop && (host->Cdb[4] & 1) != 0;
    for (ULONG i = 0; i < copies; ++i) {
        owner->internalPool.free(&copy[i]);
    }
    host->SrbStatus = status;
    host->ScsiStatus = firstScsiStatus;
    if (SRB_STATUS(status) != SRB_STATUS_SUCCESS && kind == FanOutMapped) {
        // A failed split may have moved some slices and not others, so no transferred length is
        // claimed for it.
        host->DataTransferLength = 0;
    }
    v->writeDone(regionWrite != 0);
    if (startCommand) {
        // The units are running again, so a migration that the stop command halted can go on.
        owner->migration.continueMigrationIfNotFinished();
    }
    VolPortRequest::complete();
    // The volume's hold goes last, through the local pointer, since the request must not be used
    // after its completion.
    v->release();
}

}  // namespace volport
