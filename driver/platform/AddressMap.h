// The packed unit address every layer keys its units by, and the small sorted
// vector of (address, object) that the volume port, the RAID port layer and
// the transport keep their units, volumes and targets in.
#pragma once

#include "nt/types.h"
#include "nt/unitcontrol.h"
#include "platform/Pool.h"

// path | target << 8 | lun << 16 | 0xFF << 24, byte for byte in that order.
struct UnitAddressKey {
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    UCHAR marker;  // always 0xFF

    static UnitAddressKey make(UCHAR p, UCHAR t, UCHAR l) { return UnitAddressKey{p, t, l, 0xFF}; }
    ULONG value() const {
        return static_cast<ULONG>(path) | static_cast<ULONG>(target) << 8 | static_cast<ULONG>(lun) << 16 |
               static_cast<ULONG>(marker) << 24;
    }
    bool operator==(const UnitAddressKey& o) const { return value() == o.value(); }
    bool operator!=(const UnitAddressKey& o) const { return !(*this == o); }
    // By path, then target, then lun: not the key's numeric order.
    bool lessThan(UCHAR p, UCHAR t, UCHAR l) const {
        if (path != p) return path < p;
        if (target != t) return target < t;
        return lun < l;
    }
};
static_assert(sizeof(UnitAddressKey) == 4);

// The address form every layer hands to StorPort's unit services.
inline STOR_ADDRESS_BTL8 makeBtl8Address(UCHAR path, UCHAR target, UCHAR lun) {
    STOR_ADDRESS_BTL8 a{};
    a.Type = STOR_ADDRESS_TYPE_BTL8;
    a.AddressLength = 4;
    a.Path = path;
    a.Target = target;
    a.Lun = lun;
    return a;
}

constexpr ULONG kAddressMapTag = makePoolTag("vect");

class AddressMap {
public:
    struct Entry {
        UnitAddressKey key;
        void* object;
    };

    void init(PoolOwner* mapOwner) {
        entries = nullptr;
        count = 0;
        capacity = 0;
        owner = mapOwner;
    }
    bool grow();
    // position points into the storage (the end is allowed); see the .cpp for the results.
    Entry* insert(Entry* position, Entry entry);
    Entry* lowerBound(UCHAR path, UCHAR target, UCHAR lun);
    Entry* find(UnitAddressKey key);
    void erase(Entry* position);
    // lowerBound, then insert unless the key is there; null when it could not be stored.
    Entry* insertSorted(UnitAddressKey key, void* object);
    Entry* begin() { return entries; }
    Entry* end() { return entries + count; }
    void freeStorage();

    Entry* entries;
    ULONG64 count;
    ULONG64 capacity;
    PoolOwner* owner;
};
