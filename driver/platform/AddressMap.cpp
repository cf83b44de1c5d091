/*
 * Keeps object pointers in one growing pool array, ordered by path, target and lun. insertSorted
 * finds the slot by binary search, then insert grows a full array and shifts the tail up, while
 * find scans linearly. Entries are stored by value, so an insertion or erasure can invalidate
 * entry pointers a caller still holds. No lock is taken here, and the objects pointed to are not
 * freed.
 */
#include "platform/AddressMap.h"

#include <string.h>

#include "platform/DriverGlobals.h"

bool AddressMap::grow() {
    if (count < capacity) {
        return true;
    }
    // Capacity runs 1, 2, 4, 8; the byte limit below keeps the cast to ULONG from truncating.
    const ULONG64 newCapacity = capacity == 0 ? 1 : capacity * 2;
    if (newCapacity * sizeof(Entry) > 0xFFFFFFF0ull) {
        return false;
    }
    auto* storage = static_cast<Entry*>(allocatePool(owner, static_cast<ULONG>(newCapacity * sizeof(Entry)),
                                                     kAddressMapTag));
    if (storage == nullptr) {
        return false;
    }
    if (count != 0) {
        memcpy(storage, entries, count * sizeof(Entry));
    }
    Entry* old = entries;
    entries = storage;
    capacity = newCapacity;
    // The crash-dump instance never gives memory back (freePool knows).
    if (old != nullptr) {
        freePool(owner, old);
    }
    return true;
}

AddressMap::Entry* AddressMap::insert(Entry* position, Entry entry) {
    if (count == 0) {
        if (!grow()) {
            return entries;
        }
        entries[0] = entry;
        count = 1;
        return entries;
    }
    // Growing may move the storage: keep the index, not the pointer.
    const ULONG64 index = static_cast<ULONG64>(position - entries);
    if (!grow()) {
        // The end position comes back with count unchanged, and insertSorted detects the failure
        // by that count.
        return entries + count;
    }
    if (index < count) {
        memmove(entries + index + 1, entries + index, (count - index) * sizeof(Entry));
    }
    entries[index] = entry;
    count++;
    return entries + index;
}

AddressMap::Entry* AddressMap::lowerBound(UCHAR path, UCHAR target, UCHAR lun) {
    ULONG64 low = 0;
    ULONG64 high = count;
    // With luns 0, 2, 5 under one target, a search for 2 narrows 0..3 to 0..1, then to 1..1, and
    // returns index 1.
    while (low < high) {
        const ULONG64 middle = low + (high - low) / 2;
        if (entries[middle].key.lessThan(path, target, lun)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return entries + low;
}

AddressMap::Entry* AddressMap::find(UnitAddressKey key) {
    for (ULONG64 i = 0; i < count; ++i) {
        if (entries[i].key == key) {
            return &entries[i];
        }
    }
    return nullptr;
}

void AddressMap::erase(Entry* position) {
    const ULONG64 index = static_cast<ULONG64>(position - entries);
    if (index >= count) {
        return;
    }
    if (index + 1 < count) {
        memmove(entries + index, entries + index + 1, (count - index - 1) * sizeof(Entry));
    }
    count--;
}

AddressMap::Entry* AddressMap::insertSorted(UnitAddressKey key, void* object) {
    Entry* position = lowerBound(key.path, key.target, key.lun);
    // For a duplicate key the existing entry is returned with its old object; the new object is
    // not stored.
    if (position != end() && position->key == key) {
        return position;
    }
    const ULONG64 before = count;
    Entry* stored = insert(position, Entry{key, object});
    return count == before ? nullptr : stored;
}

void AddressMap::freeStorage() {
    if (entries != nullptr && !isCrashdumpMode()) {
        freePool(owner, entries);
    }
    entries = nullptr;
    count = 0;
    capacity = 0;
}
