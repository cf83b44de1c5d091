// The array error log's reads and writes: one member read at the end of a
// configuration read, writes to every usable member after a store when the
// log changed.
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayErrorLog.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/ErrorLog.h"

namespace {

bool logAnnounced(const UCHAR* image) {
    return image != nullptr && mpbGet32(image, MpbHdr::ErrorLogSize) != 0 &&
           mpbGet8(image, MpbHdr::ErrorLogPosition) == 2;
}

bool eligible(const Disk* disk) {
    return disk != nullptr && disk->usable() && (disk->flags & DiskFlag::Failed) == 0;
}

// Starts the error log transfer on one member; false when the member cannot
// take it now (not usable, its metadata request busy, or too small).
bool startMemberLogIo(ArrayMpbMgr* manager, Disk* disk, UCHAR command, ULONG64 lba, ULONG length, void* image,
                      QobEventCallback done) {
    if (!eligible(disk)) {
        return false;
    }
    MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::Metadata);
    if (mdr == nullptr || mdr->active() || lba + kErrorLogSectors > disk->capacity) {
        return false;
    }
    return disk->startDiskIo(mdr, command, lba, length, image, false,
                             QobEvent{done, manager, reinterpret_cast<ULONG_PTR>(mdr)}, kErrorLogIoOrigin, 0);
}

}  // namespace

ULONG ArrayMpbMgr::errorLogTransfer(const UCHAR* image) {
    return ArrayErrorLog::transferLength(mpbGet32(image, MpbHdr::ErrorLogSize));
}

bool ArrayMpbMgr::readErrorLog(const QobEvent& event) {
    if (source->singleDiskAsleep()) {
        return false;
    }
    if (errorLogReadInProgress != 0 || errorLogWriteInProgress != 0) {
        host::logPrint(2, "readErrorLog overlap on array %s", source->arrayName());
        return false;
    }
    ArrayErrorLog* log = source->errorLog();
    if (!source->hasVolumes() || !logAnnounced(buffer) || log == nullptr || log->image() == nullptr) {
        host::logPrint(4, "Can't read error log for array %s", source->arrayName());
        return false;
    }
    const ULONG length = errorLogTransfer(buffer);
    const ULONG64 lba = ArrayErrorLog::logLba(source->reservedAreaBase());
    const ULONG members = source->memberCount();
    for (ULONG i = 0; i < members; ++i) {
        if (startMemberLogIo(this, source->member(i), QobIoCmd::Read, lba, length, log->image(),
                             &ArrayMpbMgr::readDiskErrorLogComp)) {
            errorLogReadEvent = event;
            errorLogReadInProgress = 1;
            return true;
        }
    }
    return false;
}

void ArrayMpbMgr::readDiskErrorLogComp(void* manager, ULONG_PTR mdrWord) {
    auto* self = static_cast<ArrayMpbMgr*>(manager);
    const auto* mdr = reinterpret_cast<const MemberDiskReq*>(mdrWord);
    self->errorLogReadInProgress = 0;
    bool loaded = false;
    if (mdr->request.status != kQobStatusSuccess) {
        host::logPrint(2, "Array %s error log read failed", self->source->arrayName());
        // A member without power (after a resume, before its unit's D0) read
        // nothing: the log held here is the one on the disks, and wiping it
        // would have the next store write the empty log over theirs.
        loaded = mdr->request.detail == QobIoDetail::NotPowered;
    } else {
        loaded = self->source->loadErrorLog();
    }
    if (!loaded) {
        self->source->resetErrorLogs();
    }
    if (self->engine != nullptr && self->errorLogReadEvent.callback != nullptr) {
        self->engine->eventQueue().post(self->errorLogReadEvent);
    }
}

bool ArrayMpbMgr::writeErrorLog(const QobEvent& event) {
    if (errorLogReadInProgress != 0 || errorLogWriteInProgress != 0) {
        host::logPrint(2, "writeErrorLog overlap on array %s", source->arrayName());
        return false;
    }
    ArrayErrorLog* log = source->errorLog();
    if (!source->hasVolumes() || !logAnnounced(buffer) || log == nullptr || log->image() == nullptr ||
        !log->isDirty()) {
        return false;
    }
    ErrorLog* logs[ErrorLogImage::MaxVolumes];
    const ULONG count = source->volumeLogs(logs, ErrorLogImage::MaxVolumes);
    log->buildImage(logs, count);
    log->clearDirty();
    if (source->singleDiskAsleep()) {
        // Written with the next store that may wake the disk.
        log->markDirty();
        return false;
    }
    const ULONG length = errorLogTransfer(buffer);
    const ULONG64 lba = ArrayErrorLog::logLba(source->reservedAreaBase());
    errorLogWritesInFlight = 0;
    errorLogWritesTaken = 0;
    errorLogLastFailed = 0;
    const ULONG members = source->memberCount();
    for (ULONG i = 0; i < members; ++i) {
        if (startMemberLogIo(this, source->member(i), QobIoCmd::Write, lba, length, log->image(),
                             &ArrayMpbMgr::writeDiskErrorLogComp)) {
            ++errorLogWritesInFlight;
        }
    }
    if (errorLogWritesInFlight == 0) {
        log->markDirty();
        return false;
    }
    errorLogWriteEvent = event;
    errorLogWriteInProgress = 1;
    return true;
}

void ArrayMpbMgr::writeDiskErrorLogComp(void* manager, ULONG_PTR mdrWord) {
    auto* self = static_cast<ArrayMpbMgr*>(manager);
    const auto* mdr = reinterpret_cast<const MemberDiskReq*>(mdrWord);
    if (mdr->request.status != kQobStatusSuccess) {
        self->errorLogLastFailed = 1;
        ++self->errorLogWriteFailures;
    } else {
        ++self->errorLogWritesTaken;
    }
    if (self->errorLogWritesInFlight > 0) {
        --self->errorLogWritesInFlight;
    }
    if (self->errorLogWritesInFlight != 0) {
        return;
    }
    self->errorLogWriteInProgress = 0;
    if (self->errorLogWritesTaken == 0) {
        // No member holds the new log: it is written again after the next store.
        ArrayErrorLog* log = self->source->errorLog();
        if (log != nullptr) {
            log->markDirty();
        }
        host::logPrint(2, "Array %s error log write failed", self->source->arrayName());
    } else if (self->errorLogLastFailed != 0) {
        host::logPrint(2, "Array %s error log write failed", self->source->arrayName());
    } else {
        host::logPrint(4, "Wrote error log for array %s", self->source->arrayName());
    }
    if (self->engine != nullptr && self->errorLogWriteEvent.callback != nullptr) {
        self->engine->eventQueue().post(self->errorLogWriteEvent);
    }
}
