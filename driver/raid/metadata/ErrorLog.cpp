/*
 * Keeps one volume's error entries in a slot table that belongs to the whole array. A slot is tied
 * to a volume by its owner field, and a volume's entries are numbered from 0 in the order they
 * were added, wherever their slots lie. attach has to come first; init then checks the loaded
 * entries against the volume's record and falls back to a reset log if they disagree. Changes made
 * by addEntry and clear mark the array log dirty, which is what gets it written.
 */
#include "raid/metadata/ErrorLog.h"

#include <string.h>

#include "raid/engine/Host.h"
#include "raid/metadata/ArrayErrorLog.h"
#include "raid/metadata/Mpb.h"

using namespace ErrorLogImage;

// Resets only this view. Slots already stored under the owner address stay in the table and are
// not counted until init accepts them.
void ErrorLog::attach(ArrayErrorLog* log, ULONG owner) {
    arrayLog = log;
    ownerAddress = owner;
    count = 0;
    sequenceCounter = 1;
    carriedValue = 0;
}

UCHAR* ErrorLog::findEntry(ULONG index) const {
    for (ULONG i = 0; i < arrayLog->slots(); ++i) {
        UCHAR* e = arrayLog->workingEntry(i);
        if (mpbGet32(e, EntryOwner) == ownerAddress && mpbGet16(e, EntryIndex) == index) {
            return e;
        }
    }
    return nullptr;
}

// A single pass looks for a repeat and remembers the first free slot. Because the repeat test
// comes before the limit test, repeats are still counted when the volume or the table is full. The
// subcode is not compared, so the first one recorded stays.
int ErrorLog::addEntry(UCHAR code, UCHAR subcode, USHORT key, ULONG parameter) {
    if (code == kErrorLogIgnoredCode || arrayLog == nullptr) {
        return -1;
    }
    UCHAR* freeEntry = nullptr;
    for (ULONG i = 0; i < arrayLog->slots(); ++i) {
        UCHAR* e = arrayLog->workingEntry(i);
        ULONG owner = mpbGet32(e, EntryOwner);
        if (owner == FreeOwner) {
            if (freeEntry == nullptr) {
                freeEntry = e;
            }
            continue;
        }
        ULONG stored = mpbGet32(e, EntryParameter);
        if (owner == ownerAddress && mpbGet8(e, EntryCode) == code && mpbGet16(e, EntryKey) == key &&
            (stored >> 8) == (parameter & 0xFFFFFF00) >> 8) {
            // The low byte of the parameter is a repeat counter, the upper 24 bits identify the
            // event. Parameter 0x00123499 is stored as 0x00123401 and its first repeat makes
            // 0x00123402. Counting stops at 0xFF, since a carry would change the identifying bits.
            if ((stored & 0xFF) != 0xFF) {
                mpbPut32(e, EntryParameter, stored + 1);
            }
            arrayLog->markDirty();
            return count - 1;
        }
    }
    // At or above the limit, not only at it: a log loaded from a disk may
    // already hold more than a volume is allowed to collect.
    if (count >= kErrorLogVolumeEntries || freeEntry == nullptr) {
        return -1;
    }
    memset(freeEntry, 0, EntrySize);
    ULONG64 time = arrayLog->now();
    mpbPut32(freeEntry, EntryTime, ULONG(time));
    mpbPut32(freeEntry, EntryTime + 4, ULONG(time >> 32));
    mpbPut8(freeEntry, EntryCode, code);
    mpbPut8(freeEntry, EntrySubcode, subcode);
    mpbPut16(freeEntry, EntryKey, key);
    mpbPut32(freeEntry, EntryParameter, (parameter & 0xFFFFFF00) | 1);
    // The count before the increment is the new index, so the first entry gets 0, as init expects.
    mpbPut16(freeEntry, EntryIndex, count);
    mpbPut32(freeEntry, EntryOwner, ownerAddress);
    ++count;
    ++sequenceCounter;
    arrayLog->markDirty();
    return count - 1;
}

int ErrorLog::getEntryField(ULONG index, ULONG field, void* destination) const {
    if (arrayLog == nullptr || field >= 6) {
        return -1;
    }
    const UCHAR* e = findEntry(index);
    if (e == nullptr) {
        return -1;
    }
    // The destination must have room for the field's size: field 0 copies 8 bytes, field 4 copies
    // 4 bytes from offset 12.
    memcpy(destination, e + kFieldOffsets[field], kFieldSizes[field]);
    return 0;
}

void ErrorLog::clear() {
    count = 0;
    sequenceCounter = 1;
    if (arrayLog == nullptr) {
        return;
    }
    for (ULONG i = 0; i < arrayLog->slots(); ++i) {
        UCHAR* e = arrayLog->workingEntry(i);
        if (mpbGet32(e, EntryOwner) == ownerAddress) {
            memset(e, 0, EntrySize);
            // Zeroing alone does not free a slot; addEntry recognises a free one by FreeOwner
            // only.
            mpbPut32(e, EntryOwner, FreeOwner);
        }
    }
    // A cleared log must reach the disks, or the entries come back at the next load.
    arrayLog->markDirty();
}

void ErrorLog::reset() {
    clear();
    // clear leaves the carried value alone, so it is dropped separately here.
    carriedValue = 0;
    addEntry(kErrorLogMarkerCode, 0, 2, 0);
}

void ErrorLog::disregard() {
    host::logPrint(3, "Error log for RaidDev %d not coherent and will be disregarded\n", static_cast<int>(ownerAddress));
    reset();
}

int ErrorLog::init(const UCHAR* image, ULONG recordIndex) {
    const UCHAR* record = image + Records + recordIndex * RecordSize;
    // The index test stands first, so no record is read for an index out of range.
    if (recordIndex >= MaxVolumes || mpbGet32(image, Version) != CurrentVersion ||
        mpbGet32(record, RecordOwner) != ownerAddress) {
        disregard();
        return -1;
    }
    // If the check below fails, reset overwrites both this value and the sequence.
    carriedValue = mpbGet64(image, Carried, Carried + 4);
    sequenceCounter = USHORT(mpbGet32(record, RecordSequence));
    ULONG stated = mpbGet32(record, RecordCount);
    ULONG found = 0;
    ULONG firstSeen = 0;
    ULONG lastSeen = 0;
    // The entries come from the array log's working table, not from `image`, so that table must
    // already be loaded.
    for (ULONG i = 0; i < arrayLog->slots(); ++i) {
        UCHAR* e = arrayLog->workingEntry(i);
        if (mpbGet32(e, EntryOwner) != ownerAddress) {
            continue;
        }
        ++found;
        mpbPut32(e, EntryZero, 0);
        ULONG index = mpbGet16(e, EntryIndex);
        // A stated count of 3 needs three owned entries, exactly one with index 0 and one with
        // index 2. With a count of 1, the same entry satisfies both tests.
        firstSeen += index == 0 ? 1 : 0;
        lastSeen += stated != 0 && index == stated - 1 ? 1 : 0;
    }
    // The stated count comes from a disk: more than a volume may hold is as
    // incoherent as a count that the entries do not bear out.
    bool coherent = stated <= kErrorLogVolumeEntries && found == stated &&
                    (stated == 0 || (firstSeen == 1 && lastSeen == 1));
    if (!coherent) {
        disregard();
        return -1;
    }
    count = USHORT(stated);
    return 0;
}
