/*
 * Converts between the on-disk image of an array's error log and the working entries that the
 * volumes share. Both live in one caller-owned buffer, the image first and the entries right
 * behind it. buildImage writes the volumes' records and copies the entries into the image; loadUp
 * checks an image that was read in, copies its entries back out and frees those of unknown owners.
 * The dirty flag is set when the contents no longer match what a disk may hold.
 */
#include "raid/metadata/ArrayErrorLog.h"

#include <string.h>

#include "raid/metadata/ErrorLog.h"
#include "raid/metadata/Mpb.h"

using namespace ErrorLogImage;

const char kErrorLogSignature[SignatureLength] = "Tavix Raid QOB Error Log Sig.";

void ArrayErrorLog::init(UCHAR* logBuffer) {
    buffer = logBuffer;
    // With no buffer there are zero slots, so the loops over the entries never touch the null
    // pointer.
    entrySlots = logBuffer != nullptr ? Capacity : 0;
    if (buffer != nullptr) {
        memset(buffer, 0, Size);
    }
    freeAllEntries();
    dirty = true;
}

UCHAR* ArrayErrorLog::workingEntry(ULONG i) const { return buffer + Size + i * EntrySize; }

void ArrayErrorLog::freeAllEntries() {
    for (ULONG i = 0; i < entrySlots; ++i) {
        UCHAR* e = workingEntry(i);
        memset(e, 0, EntrySize);
        // Zeroing alone would not free a slot, because free is marked by FreeOwner and not by 0.
        mpbPut32(e, EntryOwner, FreeOwner);
    }
}

void ArrayErrorLog::buildImage(ErrorLog* const* volumes, ULONG count) {
    if (buffer == nullptr) {
        return;
    }
    mpbPut32(buffer, Version, CurrentVersion);
    memcpy(buffer + Signature, kErrorLogSignature, SignatureLength);
    mpbPut32(buffer, EntryCapacity, Capacity);
    memset(buffer + Zero44, 0, Zero44Length);
    ULONG records = count < MaxVolumes ? count : MaxVolumes;
    ULONG total = 0;
    for (ULONG k = 0; k < records; ++k) {
        UCHAR* record = buffer + Records + k * RecordSize;
        mpbPut32(record, RecordOwner, volumes[k]->owner());
        mpbPut32(record, RecordCount, volumes[k]->entryCount());
        mpbPut32(record, RecordSequence, volumes[k]->sequence());
        memset(record + RecordZero, 0, RecordSize - RecordZero);
        total += volumes[k]->entryCount();
    }
    mpbPut32(buffer, VolumeCount, records);
    mpbPut32(buffer, TotalEntries, total);
    mpbPut32(buffer, EntryAreaOffset, Entries);
    memcpy(buffer + Entries, buffer + Size, Capacity * EntrySize);
    mpbPut32(buffer, ImageSizeField, Size);
}

bool ArrayErrorLog::loadUp(ErrorLog* const* volumes, ULONG count, const ULONG* known, ULONG knownCount,
                           bool* dropped) {
    *dropped = false;
    if (buffer == nullptr) {
        return false;
    }
    // The capacity comes from the disk and becomes a copy length below, so it is bounded first.
    // The largest accepted value, 128 entries of 32 bytes, fills the working area exactly to the
    // end of the buffer.
    ULONG capacity = mpbGet32(buffer, EntryCapacity);
    if (mpbGet32(buffer, Version) != CurrentVersion ||
        memcmp(buffer + Signature, kErrorLogSignature, SignatureLength) != 0 || capacity < 1 ||
        capacity > Capacity || mpbGet32(buffer, EntryAreaOffset) != Entries) {
        freeAllEntries();
        dirty = true;
        for (ULONG k = 0; k < count; ++k) {
            volumes[k]->clear();
        }
        return false;
    }
    // Freed first because the image may hold fewer entries than there are slots: with a capacity
    // of 64, slots 64 to 127 stay free.
    freeAllEntries();
    memcpy(buffer + Size, buffer + Entries, capacity * EntrySize);
    ULONG records = count < MaxVolumes ? count : MaxVolumes;
    for (ULONG k = 0; k < records; ++k) {
        volumes[k]->init(buffer, k);
    }
    for (ULONG i = 0; i < entrySlots; ++i) {
        UCHAR* e = workingEntry(i);
        ULONG owner = mpbGet32(e, EntryOwner);
        if (owner == FreeOwner) {
            continue;
        }
        bool ours = false;
        for (ULONG a = 0; a < knownCount && !ours; ++a) {
            ours = known[a] == owner;
        }
        if (!ours) {
            memset(e, 0, EntrySize);
            mpbPut32(e, EntryOwner, FreeOwner);
            *dropped = true;
        }
    }
    if (*dropped) {
        dirty = true;
    }
    return true;
}

ULONG ArrayErrorLog::transferLength(ULONG errorLogSize) {
    ULONG limit = kErrorLogSectors * kSectorSize;
    // Testing the limit first also keeps the rounding sum below from overflowing on a huge size.
    if (errorLogSize >= limit) {
        return limit;
    }
    return (errorLogSize + kSectorSize - 1) / kSectorSize * kSectorSize;
}
