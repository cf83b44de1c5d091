// The record of which exposed addresses (and the adapter) are registered with
// StorPort's runtime power framework and how many power references each has
// outstanding, so that the many layers that take and drop references stay
// balanced and never reach StorPort for an address it does not know.
#pragma once

#include "nt/miniport.h"
#include "platform/AddressMap.h"
#include "platform/Pool.h"
#include "platform/QueuedSpinLock.h"

namespace volport {

class UnitPowerTable {
public:
    struct Entry {
        UnitAddressKey key;  // the adapter: path, target and lun all 0xFF
        UCHAR registered;
        ULONG count;
    };

    void init(void* hwDeviceExtension, PoolOwner* poolOwner);
    void destroy();

    ULONG initializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold);
    ULONG activateComponent(STOR_ADDRESS* address, ULONG component);
    ULONG idleComponent(STOR_ADDRESS* address, ULONG component);
    void unregister(UnitAddressKey key);

    // Copies of an entry for tests and traces; false when absent.
    bool lookup(UnitAddressKey key, Entry* out);

    static constexpr UnitAddressKey kAdapterKey = {0xFF, 0xFF, 0xFF, 0xFF};

    void* owner;
    Entry* entries;
    ULONG64 count;
    ULONG64 capacity;
    PoolOwner* pool;
    ULONG underflowCount;
    QueuedSpinLock lock;

private:
    Entry* findLocked(UnitAddressKey key);
    Entry* insertLocked(UnitAddressKey key);
};

// A BTL8 address without 0xFF in it, or none (the adapter); false for anything else.
bool powerAddressKey(const STOR_ADDRESS* address, UnitAddressKey* key);

}  // namespace volport
