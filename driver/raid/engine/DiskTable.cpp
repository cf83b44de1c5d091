/*
 * Builds the Disk objects once, in engine memory, and from then on only hands slots out and takes
 * them back. usedCount marks how far the table has ever been filled: it grows up to capacity and
 * does not shrink when a slot is freed, so lookups scan that range and skip free slots. An
 * arriving drive is matched by serial first and gets a slot from allocDisk only when the serial is
 * unknown. The table also swaps placeholders for real disks, and retries refused requests from a
 * timer event that stays armed while any in-use disk has requests waiting.
 */
#include "raid/engine/DiskTable.h"

#include <cstring>
#include <new>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryAllocator.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/volume/RaidDev.h"

// The slot count is four per disk, capped by the table: maxDisks 6 gives 24 slots, while 10 asks
// for 40 and gets 32.
bool DiskTable::init(RaidQob* owner, ULONG maxDisks) {
    engine = owner;
    usedCount = 0;
    const ULONG wanted = maxDisks * 4;
    capacity = static_cast<LONG>(wanted < kDiskTableSlots ? wanted : kDiskTableSlots);
    for (LONG i = 0; i < capacity; ++i) {
        void* memory = MemoryMgr::memAlloc(owner, sizeof(Disk));
        if (memory == nullptr) {
            slots[i] = nullptr;
            // Cuts the table to the slots that were fully built: a failure at i = 5 leaves
            // capacity 5, slots 0 to 4, and allocDisk hands out nothing beyond them.
            capacity = i;
            return false;
        }
        slots[i] = new (memory) Disk();
        if (!slots[i]->allocResources(owner)) {
            capacity = i;
            return false;
        }
    }
    return true;
}

// Has to mirror what init takes, with the same slot count and each allocation rounded up on its
// own. An allocation added per Disk must be added here too, or the engine's cached area is sized
// too small.
ULONG DiskTable::cachedBytes(ULONG maxDisks) {
    // The mask works only for a power-of-two alignment; with 16, for example, 20 bytes would
    // become 32.
    auto rounded = [](ULONG bytes) { return (bytes + kBumpAlignment - 1) & ~(kBumpAlignment - 1); };
    const ULONG wanted = maxDisks * 4;
    const ULONG disks = wanted < kDiskTableSlots ? wanted : kDiskTableSlots;
    const ULONG perDisk = rounded(sizeof(Disk)) + 2 * rounded(sizeof(LinkedList)) + rounded(sizeof(BbmTree)) +
                          kDiskReservedMdrs * (rounded(sizeof(MemberDiskReq)) + rounded(kDiskReservedMdrSglWords * 4));
    return disks * perDisk;
}

bool DiskTable::inUse(LONG slot) const {
    // The range test comes first so that a bad index never reaches the array.
    return slot >= 0 && slot < usedCount && slots[slot] != nullptr && slots[slot]->slotFree == 0;
}

// Reuses the lowest freed slot before it takes an untouched one. Returns null when neither is
// left. The device is not set here.
Disk* DiskTable::allocDisk(const char* serial, ULONG flags, ULONG64 diskCapacity) {
    Disk* disk = nullptr;
    for (LONG i = 0; i < usedCount; ++i) {
        if (slots[i] != nullptr && slots[i]->slotFree != 0) {
            disk = slots[i];
            break;
        }
    }
    if (disk == nullptr) {
        if (usedCount >= capacity || slots[usedCount] == nullptr) {
            return nullptr;
        }
        disk = slots[usedCount++];
    }
    // A reused slot still holds its previous drive's details, so identity, failure and metadata
    // fields are reset before the slot is marked in use.
    disk->setSerial(serial);
    disk->resetIdentity();
    disk->lastFailureDetail = 0;
    disk->lastFailureStatus = 0;
    disk->metadataKnown = 0;
    disk->metadataFamily = 0;
    disk->metadataGeneration = 0;
    disk->metadataCountsItOut = 0;
    disk->flags = flags;
    disk->capacity = diskCapacity;
    disk->slotFree = 0;
    return disk;
}

Disk* DiskTable::findDisk(const char* serial) const {
    for (LONG i = 0; i < usedCount; ++i) {
        if (inUse(i) && strncmp(slots[i]->serial, serial, kDiskSerialChars) == 0) {
            return slots[i];
        }
    }
    return nullptr;
}

Disk* DiskTable::findDiskByDevice(const void* device) const {
    // A null device finds nothing; otherwise it would match a Disk that has no device.
    for (LONG i = 0; device != nullptr && i < usedCount; ++i) {
        if (inUse(i) && slots[i]->device == device) {
            return slots[i];
        }
    }
    return nullptr;
}

Disk* DiskTable::diskForArrival(const char* serial, void* device, ULONG flags, ULONG64 diskCapacity) {
    Disk* disk = findDisk(serial);
    if (disk == nullptr) {
        return allocDisk(serial, flags, diskCapacity);
    }
    // Only a detected Disk with a different, non-null device refuses the arrival. The same device
    // again, or a drive that was away, gets its Disk back with flags and capacity unchanged by
    // this call.
    if (disk->detected() && disk->device != nullptr && disk->device != device) {
        host::logPrint(3, "DiskTable::diskForArrival: %s is present already; the second drive is ignored\n", serial);
        return nullptr;
    }
    return disk;
}

bool DiskTable::isDiskInArray(const Disk* disk) const {
    return disk != nullptr && disk->slotFree == 0 && inArray != nullptr && inArray(engine, disk);
}

void DiskTable::countRaidDevsPerDisk() {
    for (LONG i = 0; i < usedCount; ++i) {
        if (!inUse(i)) {
            continue;
        }
        // Counted afresh from the volume maps on each call, so earlier errors or swaps do not
        // carry over. Without an engine the count is 0.
        LONG uses = 0;
        for (LONG v = 0; engine != nullptr && v < engine->raidDevSlotsInUse && v < static_cast<LONG>(kMaxRaidDevSlots);
             ++v) {
            const RaidDev* raidDev = engine->raidDevs[v];
            if (raidDev != nullptr && raidDev->findRaidVolForDisk(slots[i]) != nullptr) {
                ++uses;
            }
        }
        slots[i]->volumeUseCount = uses;
    }
}

Disk* DiskTable::findDiskForPlaceholder(const Disk* placeholder) const {
    for (LONG i = 0; i < usedCount; ++i) {
        if (inUse(i) && placeholder->placeholderMatches(slots[i], true)) {
            return slots[i];
        }
    }
    return nullptr;
}

// Swaps a real disk with its placeholder only if exactly one matching placeholder is replaceable.
// With two the choice would be ambiguous, and without the placeholderReplaceable hook the count
// stays 0. Returns the number of swaps.
LONG DiskTable::replaceAnyPlaceholders() {
    host::logPrint(4, "DiskTable::replaceAnyPlaceholders\n");
    LONG replaced = 0;
    for (LONG r = 0; r < usedCount; ++r) {
        if (!inUse(r)) {
            continue;
        }
        Disk* real = slots[r];
        Disk* last = nullptr;
        LONG counted = 0;
        for (LONG p = 0; p < usedCount; ++p) {
            if (p == r || !inUse(p) || !slots[p]->placeholderMatches(real, false)) {
                continue;
            }
            last = slots[p];
            if (placeholderReplaceable != nullptr && placeholderReplaceable(engine, slots[p])) {
                ++counted;
            }
        }
        // The two objects trade contents: requests in flight would complete on
        // the wrong one.
        if (counted == 1 && last->activeRequests == 0 && real->activeRequests == 0 && !last->fifoInUse() &&
            !real->fifoInUse()) {
            last->replacePlaceholderWith(real);
            ++replaced;
        }
    }
    // The objects traded their counts with the rest of their contents; the
    // object the maps point to must count the maps' volumes.
    if (replaced > 0) {
        countRaidDevsPerDisk();
    }
    return replaced;
}

// The Disk object stays built in its slot, and usedCount is unchanged; slotFree alone hides it
// from lookups and offers it to allocDisk.
void DiskTable::freeDisk(Disk* disk) {
    disk->setSerial("");
    disk->flags = 0;
    disk->slotFree = 1;
}

const Disk* DiskTable::firstOwnVolumeDisk() const {
    for (LONG i = 0; i < usedCount; ++i) {
        // Both flags must be set: an engine volume that is not detected is passed over.
        if (inUse(i) && (slots[i]->flags & (DiskFlag::OwnVolume | DiskFlag::Detected)) ==
                            (DiskFlag::OwnVolume | DiskFlag::Detected)) {
            return slots[i];
        }
    }
    return nullptr;
}

void DiskTable::retryRefusedRequests() {
    for (LONG i = 0; i < usedCount; ++i) {
        if (inUse(i)) {
            slots[i]->retryRefused();
        }
    }
}

void DiskTable::armRetry() {
    // retryArmed keeps the one event from being added to the timer a second time while it is still
    // there.
    if (retryArmed != 0 || engine == nullptr || engine->intervalTimer == nullptr) {
        return;
    }
    retryArmed = 1;
    engine->intervalTimer->addEvent(&retryEvent);
}

// Retries first, then looks for requests still waiting. True keeps the event on the timer; false
// ends it, and retryArmed is cleared just before so that the next refusal can arm it again.
bool DiskTable::retryTick(void* context, ULONG_PTR) {
    auto* self = static_cast<DiskTable*>(context);
    self->retryRefusedRequests();
    for (LONG i = 0; i < self->usedCount; ++i) {
        if (self->inUse(i) && self->slots[i]->fifoInUse()) {
            return true;
        }
    }
    self->retryArmed = 0;
    return false;
}
