/*
 * Answers the volume port's own control requests, whose buffer is an SRB_IO_CONTROL header
 * followed by a little-endian payload. buildIo checks the header, passes requests with a foreign
 * signature to the lower layer, checks the length and lets answer serve what needs no waiting.
 * Creating, disabling, erasing, relocating and repairing the boot order go on to startIo, which
 * may leave the request to a callback or a work item. The outcome travels in ReturnCode, while
 * SrbStatus tells whether the request was served. Each path has to complete the request once, so
 * code that hands it to a callback returns without calling complete().
 */
#include "volport/VolPortIoctl.h"
#include "volport/LeBytes.h"

#include <string.h>

#include "nt/scsi.h"
#include "platform/BootOrder.h"
#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "volport/ConcatenationMetadata.h"
#include "volport/ConcatenationVolume.h"
#include "volport/Trace.h"
#include "volport/VolPort.h"

namespace volport {

namespace {

// The header takes 28 bytes, which is why payload offsets in this code begin at 28. The minimum
// lengths count it, whereas the header's own Length field does not.
constexpr ULONG kHeader = sizeof(SRB_IO_CONTROL);

SRB_IO_CONTROL* headerOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<SRB_IO_CONTROL*>(srb->DataBuffer); }
UCHAR* bytesOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR*>(srb->DataBuffer); }


// Reverses pack: 0x010203 gives path 1, target 2, lun 3. The casts drop the top byte, so a
// caller's stray bits there have no effect.
UnitAddressKey unpack(ULONG packed) {
    return UnitAddressKey::make(static_cast<UCHAR>(packed >> 16), static_cast<UCHAR>(packed >> 8),
                                static_cast<UCHAR>(packed));
}
ULONG pack(UnitAddressKey key) {
    return static_cast<ULONG>(key.path) << 16 | static_cast<ULONG>(key.target) << 8 | key.lun;
}

// Writes one member's record. For a null unit it writes nothing, so the caller has to zero the
// area first, as the volume information case does.
void putMember(UCHAR* at, const PhysicalUnit* unit) {
    if (unit == nullptr) {
        return;
    }
    storeLe32(at, pack(unit->key));
    storeLe64(at + 8, unit->capacity);
    at[16] = unit->kind;
    memcpy(at + 17, unit->identifier, kIdentifierBytes);
}

// The context is the request that startIo gave to createAcceleratedVolume. SrbStatus is success
// even when the creation failed, so the caller has to read ReturnCode to learn the result.
void onCreated(VolPort* port, ULONG result, void* context) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(context);
    headerOf(srb)->ReturnCode = result;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    VolPortRequest::of(port, srb)->complete();
}

// Ends an erase that startIo began. ReturnCode 2 stands for a failed write here as it does for one
// that could not be started, but here SrbStatus also carries the write's own status. The
// comparison goes through SRB_STATUS because the raw byte can have flag bits set beside the code.
void onRecordErased(VolPort* port, PhysicalUnit* unit, UCHAR status, void* context) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(context);
    const bool ok = SRB_STATUS(status) == SRB_STATUS_SUCCESS;
    if (ok) {
        // The unit is looked at again without its record.
        unit->kind = PhysicalUnit::KindNew;
        // The port leaves Ready for the time the volume set is rebuilt, so isReady() answers false
        // meanwhile. Ready is set again only after constructVolumes returns.
        port->setState(VolPortState::Enumerating);
        port->constructVolumes();
        port->setState(VolPortState::Ready);
    }
    headerOf(srb)->ReturnCode = ok ? 0 : 2;
    srb->SrbStatus = ok ? SRB_STATUS_SUCCESS : status;
    VolPortRequest::of(port, srb)->complete();
}

// The firmware's boot order with the operating system's boot manager first; its result codes
// are the SRB statuses the request answers with.
void repairBootOrder(VolPort* port, SCSI_REQUEST_BLOCK* srb) {
    // Starts as failed, so a port without a platform context reports failure and leaves the boot
    // order untouched.
    ULONG result = Wcdl::BootOrder::kFailed;
    if (port->context != nullptr) {
        Wcdl::BootOrder order(&port->context->poolOwner);
        result = order.setWindowsBootManagerFirstInBootOrder();
    }
    headerOf(srb)->ReturnCode = result == Wcdl::BootOrder::kDone ? 0 : 1;
    srb->SrbStatus = static_cast<UCHAR>(result);
    VolPortRequest::of(port, srb)->complete();
}

// Fits repairBootOrder to the work item's signature. The repair completes the request itself, so
// nothing may touch the request after this call.
void onBootOrderWork(void* owner, void* argument) {
    repairBootOrder(static_cast<VolPort*>(owner), static_cast<SCSI_REQUEST_BLOCK*>(argument));
}

// Only completes the request; ReturnCode and SrbStatus stay as they were when the notifier called.
void onEventsRegistered(void* context, SCSI_REQUEST_BLOCK* srb) {
    VolPortRequest::of(static_cast<VolPort*>(context), srb)->complete();
}

}  // namespace

// Reads the data buffer unchecked, so the buffer must hold a whole header. buildIo makes sure of
// that before it calls, and startIo relies on buildIo having ended the requests that failed the
// check.
bool VolPortIoctlRequest::isOwn(SCSI_REQUEST_BLOCK* request) const {
    return memcmp(headerOf(request)->Signature, "TavixVlp", 8) == 0;
}

// The smallest whole buffer, header included, that a code needs; 0 marks an unknown code, which
// buildIo refuses. Offsets read or written in answer and startIo have to stay below these numbers,
// so a longer payload needs a larger value here.
ULONG VolPortIoctlRequest::minimumLength(ULONG code, const SCSI_REQUEST_BLOCK* request) {
    const auto* bytes = static_cast<const UCHAR*>(request->DataBuffer);
    const auto* header = static_cast<const SRB_IO_CONTROL*>(request->DataBuffer);
    switch (code) {
    case vlp::kInterfaceVersion:
    case vlp::kCheckPair:
    case vlp::kCheckCandidate:
        return 36;
    case vlp::kCreate:
        return 64;
    case vlp::kProgress:
    case vlp::kEraseRecord:
    case vlp::kAllowed:
        return 32;
    case vlp::kRegionEnd:
    case vlp::kHybridCheck:
        return 40;
    case vlp::kDisable:
    case vlp::kClearCounters:
    case vlp::kBootOrder:
        return 28;
    case vlp::kReserved05:
        return 1208;
    case vlp::kVolumeInformation:
        return 224;
    case vlp::kCounters:
        return 176;
    case vlp::kUnitList:
        // The record count at byte 28 may only be read once the buffer is known to reach it.
        // Shorter requests get the fixed minimum of 32 and so fail the length check in buildIo.
        if (request->DataTransferLength < 32 || header->Length < 4) {
            return 32;
        }
        // The size follows from the caller's own count: room for 2 records needs 32 + 2 *
        // kUnitRecordBytes bytes.
        return 32 + vlp::kUnitRecordBytes * bytes[28];
    case vlp::kRegisterEvents:
    case vlp::kQueryEvents:
        return 80;
    case vlp::kRelocate:
        return 48;
    case vlp::kVolumeAddress:
        // A nonzero word at byte 28 asks for the address too, which takes 4 more bytes at offset
        // 32.
        return request->DataTransferLength > 31 && header->Length > 3 && loadLe32(bytes + 28) != 0 ? 36 : 32;
    default:
        return 0;
    }
}

// Sets the results but does not complete the request; the caller still has to reach complete().
void VolPortIoctlRequest::finish(ULONG returnCode) {
    headerOf(srb)->ReturnCode = returnCode;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
}

// Returning 0 means the request has been completed and StorPort will not call the start step for
// it; 1 sends it on to startIo. The header checks come before isOwn, which reads the signature
// from the buffer.
BOOLEAN VolPortIoctlRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
    SRB_IO_CONTROL* header = headerOf(request);
    if (header == nullptr || request->DataTransferLength < kHeader || header->HeaderLength != kHeader) {
        request->SrbStatus = SRB_STATUS_ERROR;
        complete();
        return 0;
    }
    if (!isOwn(request)) {
        return owner->lowerBuildIo(request);
    }
    // The status a request keeps unless a later step sets another one, so a case in answer that
    // breaks out early is reported as invalid.
    request->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    const ULONG code = header->ControlCode;
    // These two codes carry a failing ReturnCode from the start, so it is in place even when the
    // length check below refuses them.
    if (code == vlp::kEraseRecord || code == vlp::kClearCounters) {
        header->ReturnCode = 1;
    }
    const ULONG minimum = minimumLength(code, request);
    // Both lengths must suffice: a create needs 64 bytes transferred and a header Length of at
    // least 64 - 28 = 36. The test for 0 comes first because 0 - kHeader would wrap around.
    if (minimum == 0 || request->DataTransferLength < minimum || header->Length < minimum - kHeader) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::VolPortIoctlRequest 0x%x: %u bytes", code,
                 request->DataTransferLength);
        complete();
        return 0;
    }
    return answer(request);
}

// Expects a request whose signature and length buildIo has checked. Cases that break fall to the
// shared complete() at the end and return 0; returning early is for requests that something else
// will complete.
BOOLEAN VolPortIoctlRequest::answer(SCSI_REQUEST_BLOCK* request) {
    SRB_IO_CONTROL* header = headerOf(request);
    UCHAR* bytes = bytesOf(request);
    ConcatenationVolume* v = owner->accelerated();
    switch (header->ControlCode) {
    case vlp::kInterfaceVersion:
        if (request->DataTransferLength <= 35 || header->Length <= 7) {
            break;
        }
        storeLe32(bytes + 28, 1);
        storeLe32(bytes + 32, 4);
        finish(0);
        break;
    case vlp::kCreate:
    case vlp::kDisable:
    case vlp::kEraseRecord:
    case vlp::kRelocate:
    case vlp::kBootOrder:
        return 1;  // the start step
    case vlp::kProgress:
        storeLe32(bytes + 28, owner->migration.progressPercent());
        finish(0);
        break;
    case vlp::kRegionEnd:
        // Without a volume the end is all ones. With a region starting at 1000 and 500 long it is
        // 1500.
        storeLe64(bytes + 32, v != nullptr ? v->regionStart + v->regionLength : ~0ull);
        finish(0);
        break;
    case vlp::kVolumeInformation: {
        UCHAR* info = bytes + 32;
        memset(info, 0, vlp::kVolumeInformationBytes);
        if (v != nullptr) {
            storeLe64(info, v->capacity);
            storeLe64(info + 8, v->regionStart);
            storeLe64(info + 16, v->position);
            storeLe64(info + 24, v->regionLength);
            storeLe32(info + 32, v->logicalBlockSize);
            storeLe32(info + 36, v->physicalBlockSize);
            storeLe32(info + 40, v->creationType);
            storeLe32(info + 44, v->layout);
            const bool running = owner->migration.running();
            // A running migration hides a failed member: with failedMember 2 the state is 5 at
            // rest, but 2 or 3 while data is being moved. The direction is reported as 3 when
            // nothing runs.
            ULONG state = v->failedMember == 2 ? 5 : v->failedMember == 1 ? 4 : 1;
            if (running) {
                state = owner->migration.relocation != 0 ? 2 : 3;
            }
            storeLe32(info + 48, state);
            storeLe32(info + 52, running ? owner->migration.direction : 3);
            // The member records start 64 bytes apart, at buffer bytes 88 and 152, and the byte at
            // 216 comes right after the second slot. A missing member shows as zeros from the
            // memset above.
            putMember(info + 56, v->member(0));
            putMember(info + 120, v->member(1));
            bytes[216] = v->takeMemberAddress;
        } else {
            // With no accelerated volume, the byte tells instead whether some volume is found at
            // the accelerated address.
            bytes[216] = owner->findVolume(owner->acceleratedAddress) ? 1 : 0;
        }
        finish(0);
        break;
    }
    case vlp::kClearCounters:
        if (v != nullptr) {
            for (auto& pair : v->counters) {
                // Each counter is cleared atomically by itself, not the set as a whole, so I/O
                // that counts meanwhile can leave some of them nonzero.
                __atomic_store_n(&pair[0], 0, __ATOMIC_RELAXED);
                __atomic_store_n(&pair[1], 0, __ATOMIC_RELAXED);
            }
            finish(0);
        } else {
            // ReturnCode keeps the 1 that buildIo put there, which tells the caller that there was
            // no volume to clear.
            request->SrbStatus = SRB_STATUS_SUCCESS;
        }
        break;
    case vlp::kCounters:
        if (v == nullptr) {
            finish(1);
            break;
        }
        for (ULONG i = 0; i < kCounterPairs; ++i) {
            // Pair i lies at 32 + 16 * i and 40 + 16 * i, so pair 2 is at 64 and 72. The values
            // are read one by one and need not belong to the same moment.
            storeLe64(bytes + 32 + 16 * i, __atomic_load_n(&v->counters[i][0], __ATOMIC_RELAXED));
            storeLe64(bytes + 40 + 16 * i, __atomic_load_n(&v->counters[i][1], __ATOMIC_RELAXED));
        }
        finish(0);
        break;
    case vlp::kCheckPair: {
        ULONG detail = 0;
        const ULONG stage = owner->checkAccelerationPair(loadLe32(bytes + 28), loadLe32(bytes + 32), true, &detail);
        header->ReturnCode = stage;
        // The check's detail replaces SrbStatus here, cut to one byte, so this status is part of
        // the answer. The candidate check below does the same.
        request->SrbStatus = static_cast<UCHAR>(detail);
        break;
    }
    case vlp::kCheckCandidate: {
        ULONG detail = 0;
        const ULONG verdict = owner->checkAccelerationCandidate(loadLe32(bytes + 28), loadLe32(bytes + 32), true, &detail);
        header->ReturnCode = verdict;
        request->SrbStatus = static_cast<UCHAR>(detail);
        break;
    }
    case vlp::kUnitList: {
        // Copied before byte 28 is overwritten with the count of units found.
        const ULONG room = request->DataTransferLength >= 32 ? bytes[28] : 0;
        ULONG units = 0;
        {
            // The map's storage moves when it grows, so the entries may only be walked under this
            // lock.
            QueuedSpinLockGuard guard(&owner->mapLock);
            for (AddressMap::Entry* e = owner->unitMap.begin(); e != owner->unitMap.end(); ++e) {
                const auto* unit = static_cast<const PhysicalUnit*>(e->object);
                if (unit == nullptr) {
                    continue;
                }
                // Units beyond the room are still counted. With room for 2 and 3 units present,
                // two records are written, byte 28 becomes 3 and ReturnCode is 1, so the caller
                // can ask again with a larger buffer.
                if (units < room && 32 + vlp::kUnitRecordBytes * (units + 1) <= request->DataTransferLength) {
                    UCHAR* at = bytes + 32 + vlp::kUnitRecordBytes * units;
                    storeLe32(at, pack(unit->key));
                    storeLe64(at + 8, unit->capacity);
                    at[16] = unit->kind;
                    memcpy(at + 17, unit->identifier, kIdentifierBytes);
                }
                ++units;
            }
        }
        // The count has one byte, so it stops at 255 instead of wrapping to a small number.
        bytes[28] = static_cast<UCHAR>(units > 255 ? 255 : units);
        finish(room < units ? 1 : 0);
        break;
    }
    case vlp::kAllowed: {
        ULONG conditions = 0;
        const bool allowed = owner->isAccelerationAllowed(&conditions);
        storeLe32(bytes + 28, conditions);
        // Here 1 means yes, unlike most codes, where a ReturnCode of 0 is the good result.
        finish(allowed ? 1 : 0);
        break;
    }
    case vlp::kRegisterEvents:
        if (owner->context == nullptr) {
            break;
        }
        // On false the notifier's callback completes the request, so falling through to complete()
        // would complete it twice.
        if (!owner->context->notifier.registerEvents(request, onEventsRegistered, owner)) {
            return 0;  // its completion routine completes it
        }
        break;
    case vlp::kQueryEvents:
        if (owner->context != nullptr) {
            owner->context->notifier.query(request);
        }
        break;
    case vlp::kVolumeAddress:
        // minimumLength has asked for 36 bytes when this word is nonzero, so the write at byte 32
        // fits. All ones stand for no volume, and a zero word leaves the payload untouched.
        if (loadLe32(bytes + 28) != 0) {
            storeLe32(bytes + 28, 1);
            request->DataTransferLength = 36;
            header->Length = 8;
            storeLe32(bytes + 32, v != nullptr ? pack(v->key) : 0xFFFFFFFF);
        }
        finish(0);
        break;
    case vlp::kHybridCheck: {
        Held<PhysicalUnit> a = owner->findUnit(unpack(loadLe32(bytes + 28)));
        Held<PhysicalUnit> b = owner->findUnit(unpack(loadLe32(bytes + 32)));
        if (!a || !b) {
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::VolPortIoctlRequest hybrid check: no unit");
            header->ReturnCode = 1;
            break;
        }
        // The answer is 1 only when neither unit is a hybrid module device; one such unit is
        // enough for 0.
        bytes[36] = !isHybridModuleDevice(a->pciDeviceId) && !isHybridModuleDevice(b->pciDeviceId) ? 1 : 0;
        finish(0);
        break;
    }
    default:
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::VolPortIoctlRequest 0x%x not served", header->ControlCode);
        break;
    }
    complete();
    return 0;
}

// Returns 1 for its own requests whatever the outcome, as the result goes back through the request
// itself.
BOOLEAN VolPortIoctlRequest::startIo(SCSI_REQUEST_BLOCK* request) {
    if (!isOwn(request)) {
        return owner->lowerStartIo(request);
    }
    SRB_IO_CONTROL* header = headerOf(request);
    UCHAR* bytes = bytesOf(request);
    switch (header->ControlCode) {
    case vlp::kCreate: {
        ULONG result = 0;
        // The payload order differs from the argument order: the region's start is at byte 40 and
        // its length at 48, but the length is passed first. Layout and creation type come from
        // bytes 56 and 60.
        if (owner->createAcceleratedVolume(loadLe32(bytes + 28), loadLe32(bytes + 32), loadLe32(bytes + 56),
                                           loadLe32(bytes + 60), loadLe64(bytes + 48), loadLe64(bytes + 40), onCreated,
                                           request, &result)) {
            return 1;  // completes once both records are on the disks
        }
        finish(result);
        break;
    }
    case vlp::kDisable:
        finish(owner->separateAcceleratedVolume(false));
        break;
    case vlp::kRelocate: {
        // Starts at 0 because it is written back to the caller whatever relocate answers.
        ULONG64 length = 0;
        const ULONG result = owner->migration.relocate(loadLe64(bytes + 32), &length);
        storeLe64(bytes + 40, length);
        finish(result);
        break;
    }
    case vlp::kEraseRecord: {
        Held<PhysicalUnit> unit = owner->findUnit(unpack(loadLe32(bytes + 28)));
        ConcatenationVolume* v = owner->accelerated();
        // Only an accelerated-volume record that no live volume stands on is erased: the area
        // is user data on any other disk.
        if (!unit || memcmp(unit->metadata, kMetadataSignature, sizeof(kMetadataSignature)) != 0 ||
            (v != nullptr && v->memberSlotOf(unit->key) >= 0)) {
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::VolPortIoctlRequest erase refused");
            finish(1);
            break;
        }
        // Once this returns true, onRecordErased owns the request and completes it, so it must not
        // be touched here any more.
        if (clearMetadata(owner, unit.get(), onRecordErased, request)) {
            return 1;
        }
        finish(2);
        break;
    }
    case vlp::kBootOrder:
        // In crash dump mode the repair runs right here, since no worker thread would get to run a
        // queued item.
        if (isCrashdumpMode()) {
            repairBootOrder(owner, request);
            return 1;
        }
        if (!owner->workItem.ready()) {
            // A repair is queued already: it serves this request's wish too.
            request->SrbStatus = SRB_STATUS_BUSY;
            break;
        }
        if (!owner->workItem.queue(onBootOrderWork, owner, request)) {
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::VolPortIoctlRequest boot order: no work item");
            headerOf(request)->ReturnCode = 1;
            request->SrbStatus = SRB_STATUS_ERROR;
            break;
        }
        return 1;  // the work item completes it
    default:
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::VolPortIoctlRequest 0x%x not served", header->ControlCode);
        request->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        break;
    }
    complete();
    return 1;
}

}  // namespace volport
