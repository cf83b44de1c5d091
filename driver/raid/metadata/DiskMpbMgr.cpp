/*
 * Stores the metadata sector of a single disk, either by writing a fresh one-disk image or by
 * erasing the old one. storeMpbBody lets MpbBuilder choose the action from the disk's flags, fills
 * the buffer and starts one device write. The completion arrives in writeDone, which may start the
 * write once more, and storeMpbBodyDone then closes the store. Each path through storeMpbBody
 * either ends in storeMpbDone or leaves a write running whose completion leads there.
 */
#include "raid/metadata/DiskMpbMgr.h"

#include "raid/config/CfgDisk.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"

DiskMpbMgr::DiskMpbMgr(RaidQob* owningEngine, CfgDisk* cfgDisk, UCHAR* imageBuffer)
    : MpbMgr(owningEngine, imageBuffer, kMpbDiskBufferSize), owner(cfgDisk), writeRetried(0), erasing(0) {
    holdWaitersWhenNotTaken = 0;
}

const char* DiskMpbMgr::makeName() {
    static const char kPrefix[] = "DiskMpb '";
    ULONG n = 0;
    for (ULONG i = 0; kPrefix[i] != 0 && n < kMpbMgrNameBytes - 1; ++i) {
        name[n++] = kPrefix[i];
    }
    const char* serial = owner != nullptr ? owner->serial : "";
    // The limit of kMpbMgrNameBytes - 2 keeps room for the closing quote and the NUL. A serial
    // that fills all kCfgSerialChars characters needs no terminator.
    for (ULONG i = 0; i < kCfgSerialChars && serial[i] != 0 && n < kMpbMgrNameBytes - 2; ++i) {
        name[n++] = serial[i];
    }
    name[n++] = '\'';
    name[n] = 0;
    return name;
}

void DiskMpbMgr::storeMpbBody(UCHAR) {
    Disk* disk = owner != nullptr ? owner->disk : nullptr;
    if (disk == nullptr || buffer == nullptr) {
        // Nothing to write to; the store still ends so that its waiters go.
        storeMpbDone();
        return;
    }
    // The builder gets a copy of the flags, so a change it makes can be noticed. It must be stored
    // in the disk before the record below is filled, because the record takes disk->flags.
    ULONG flags = disk->flags;
    const MpbDiskStore action = MpbBuilder::diskStoreAction(&flags);
    if (flags != disk->flags) {
        disk->flags = flags;
        disk->updateUsable();
        if (engine != nullptr) {
            engine->notifyUserEvent(0x800);
        }
    }
    if (action == MpbDiskStore::Nothing) {
        host::logPrint(4, "Store DiskMpb %s, ptl %4x - no Mpb written!", owner->serial,
                       static_cast<unsigned>(disk->addressKey));
        storeMpbDone();
        return;
    }
    if (action == MpbDiskStore::Write) {
        // Zero-initialised, so a serial shorter than SerialLength ends in zero bytes.
        MpbDiskRecord record{};
        for (ULONG i = 0; i < MpbDisk::SerialLength && owner->serial[i] != 0; ++i) {
            record.serial[i] = owner->serial[i];
        }
        record.capacity = disk->capacity;
        // Only the low 24 bits go into the image: a key of 0x01020300 is stored as 0x020300.
        record.scsiAddress = disk->addressKey & 0xFFFFFF;
        record.flags = disk->flags;
        // The builder works on a copy, so a refused image leaves the manager's own lineage
        // unchanged.
        MpbLineage l = lineage();
        const MpbBuildResult result =
            MpbBuilder::buildDiskImage(buffer, record, &l, engine != nullptr ? engine->oneTickCounters[0] : 0);
        if (result.status != MpbBuildStatus::Ok) {
            host::logPrint(2, "Store %s: one-disk image refused", getName());
            storeRefused = 1;
            storeMpbDone();
            return;
        }
        // The generation is the disk's only once the disk holds the image.
        holdLineage(l);
    } else {
        host::logPrint(4, "Store %s: ERASE config", getName());
        MpbBuilder::eraseImage(buffer);
    }
    // This state has to be set before the write starts, because the completion path reads it.
    erasing = action == MpbDiskStore::Erase ? 1 : 0;
    writeLength = kMpbDiskBufferSize;
    storeTargets = 1;
    writesInFlight = 1;
    writeRetried = 0;
    // The disk travels through the event as an integer and comes back as diskWord. When the write
    // can't start, the store is counted as failed and closed right here.
    if (!writeMpbDev(disk, QobEvent{&DiskMpbMgr::writeDone, this, reinterpret_cast<ULONG_PTR>(disk)})) {
        ++storeFailed;
        ++failedWrites;
        storeMpbBodyDone(disk);
    }
}

void DiskMpbMgr::writeDone(void* manager, ULONG_PTR diskWord) {
    auto* self = static_cast<DiskMpbMgr*>(manager);
    Disk* disk = reinterpret_cast<Disk*>(diskWord);
    const MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::Metadata);
    if (mdr->request.status == kQobStatusSuccess) {
        ++self->storeTaken;
    } else if (self->writeRetried == 0) {
        // One more try before the write counts as failed: most metadata
        // write errors of a healthy drive are passing ones.
        self->writeRetried = 1;
        // A restarted write leaves writesInFlight at 1 and the store open; its completion enters
        // writeDone again, now with writeRetried set.
        if (self->writeMpbDev(disk, QobEvent{&DiskMpbMgr::writeDone, self, diskWord})) {
            return;
        }
        ++self->storeFailed;
        ++self->failedWrites;
    } else {
        ++self->storeFailed;
        ++self->failedWrites;
        host::logPrint(2, "Store %s: write failed, status %u detail %#x", self->getName(), mdr->request.status,
                       mdr->request.detail);
    }
    self->storeMpbBodyDone(disk);
}

void DiskMpbMgr::storeMpbBodyDone(Disk* disk) {
    // The test keeps the unsigned counter from wrapping below zero.
    if (writesInFlight > 0) {
        --writesInFlight;
    }
    if (erasing != 0 && storeTaken == 0 && disk != nullptr) {
        // The old array image is still on the disk: it keeps saying so, and
        // the next store of this disk erases it again.
        disk->flags |= DiskFlag::ConfigOnDisk;
    }
    erasing = 0;
    storeMpbDone();
}
