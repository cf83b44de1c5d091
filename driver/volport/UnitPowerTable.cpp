/*
 * Keeps one record per address of its power registration and outstanding references, and stands
 * between callers and StorPort's PoFx routines. An address is turned into a key, the sorted array
 * is searched under the spin lock, and StorPort is called with the lock released. The entry is
 * then searched for again, because an insertion in between may have moved or replaced the array.
 * init must run before the first call. Outside WinPE, an address has to be registered before
 * references to it can be taken or dropped.
 */
#include "volport/UnitPowerTable.h"

#include <string.h>

#include "platform/DriverGlobals.h"
#include "volport/Trace.h"

namespace volport {

namespace {
bool isWinPe() { return getDriverGlobals()->winPe != 0; }
}  // namespace

// A null address stands for the adapter and yields the all-0xFF key. A BTL8 address with 0xFF in a
// part is refused, which keeps units apart from that key: 0:1:0 is accepted, 0:255:0 is not. The
// key is written only when the result is true.
bool powerAddressKey(const STOR_ADDRESS* address, UnitAddressKey* key) {
    if (address == nullptr) {
        *key = UnitPowerTable::kAdapterKey;
        return true;
    }
    if (address->Type != STOR_ADDRESS_TYPE_BTL8) {
        return false;
    }
    const auto* btl = reinterpret_cast<const STOR_ADDRESS_BTL8*>(address);
    if (btl->Path == 0xFF || btl->Target == 0xFF || btl->Lun == 0xFF) {
        return false;
    }
    *key = UnitAddressKey::make(btl->Path, btl->Target, btl->Lun);
    return true;
}

void UnitPowerTable::init(void* hwDeviceExtension, PoolOwner* poolOwner) {
    owner = hwDeviceExtension;
    entries = nullptr;
    count = 0;
    capacity = 0;
    pool = poolOwner;
    underflowCount = 0;
    lock.init();
}

void UnitPowerTable::destroy() {
    // In crash-dump mode the array is dropped without a call to freePool. The fields are cleared
    // either way, so a second destroy finds nothing to free.
    if (entries != nullptr && !isCrashdumpMode()) {
        freePool(pool, entries);
    }
    entries = nullptr;
    count = 0;
    capacity = 0;
}

// The returned pointer is good only while the caller holds the lock, since insertLocked can shift
// the entries or replace the array.
UnitPowerTable::Entry* UnitPowerTable::findLocked(UnitAddressKey key) {
    for (ULONG64 i = 0; i < count; ++i) {
        if (entries[i].key == key) {
            return &entries[i];
        }
    }
    return nullptr;
}

// Makes no check for duplicates: the caller has found the key absent under the same lock. Returns
// null when the pool has no memory, with the table unchanged.
UnitPowerTable::Entry* UnitPowerTable::insertLocked(UnitAddressKey key) {
    if (count == capacity) {
        // Capacity grows 1, 2, 4, 8. The new block is filled before entries is switched to it and
        // the old one freed, so a failed allocation loses nothing.
        const ULONG64 newCapacity = capacity == 0 ? 1 : capacity * 2;
        auto* storage = static_cast<Entry*>(
            allocatePool(pool, static_cast<ULONG>(newCapacity * sizeof(Entry)), kAddressMapTag));
        if (storage == nullptr) {
            return nullptr;
        }
        if (count != 0) {
            memcpy(storage, entries, count * sizeof(Entry));
        }
        Entry* old = entries;
        entries = storage;
        capacity = newCapacity;
        if (old != nullptr) {
            freePool(pool, old);
        }
    }
    // Keeps the array sorted by path, target and lun: adding 0:2:0 to 0:1:0 and 0:3:0 stops at
    // index 1 and moves one entry up.
    ULONG64 index = 0;
    while (index < count && entries[index].key.lessThan(key.path, key.target, key.lun)) {
        ++index;
    }
    if (index < count) {
        memmove(entries + index + 1, entries + index, (count - index) * sizeof(Entry));
    }
    entries[index] = Entry{key, 0, 0};
    count++;
    return &entries[index];
}

bool UnitPowerTable::lookup(UnitAddressKey key, Entry* out) {
    QueuedSpinLockGuard guard(&lock);
    Entry* e = findLocked(key);
    if (e == nullptr) {
        return false;
    }
    *out = *e;
    return true;
}

// The entry is reserved as unregistered before StorPort is called, so a lack of memory is reported
// before StorPort has done anything. Repeating the call for a registered address succeeds and
// leaves its count alone.
ULONG UnitPowerTable::initializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold) {
    UnitAddressKey key;
    if (!powerAddressKey(address, &key)) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::UnitPowerTable::initializePoFxPower invalid address");
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (isWinPe() && device != nullptr) {
        device->Flags |= STOR_POFX_DEVICE_FLAG_NO_D0 | STOR_POFX_DEVICE_FLAG_NO_D3;
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::UnitPowerTable::initializePoFxPower WinPE: no D0/D3 flags");
    }
    {
        QueuedSpinLockGuard guard(&lock);
        Entry* e = findLocked(key);
        if (e != nullptr && e->registered != 0) {
            VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::UnitPowerTable::initializePoFxPower %u:%u:%u registered, count %u",
                      key.path, key.target, key.lun, e->count);
            return STOR_STATUS_SUCCESS;
        }
        if (e == nullptr && insertLocked(key) == nullptr) {
            return STOR_STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    const ULONG status = StorPortInitializePoFxPower(owner, address, device, d3Cold);
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::UnitPowerTable::initializePoFxPower %u:%u:%u status 0x%x", key.path,
              key.target, key.lun, status);
    QueuedSpinLockGuard guard(&lock);
    Entry* e = findLocked(key);
    if (e == nullptr) {
        return status;
    }
    if (status == STOR_STATUS_UNSUCCESSFUL && e->registered != 0) {
        return STOR_STATUS_SUCCESS;  // another caller registered it meanwhile
    }
    // A new registration starts at zero references, whatever count unregister left in the entry.
    if (status == STOR_STATUS_SUCCESS) {
        e->registered = 1;
        e->count = 0;
    }
    return status;
}

ULONG UnitPowerTable::activateComponent(STOR_ADDRESS* address, ULONG component) {
    UnitAddressKey key;
    if (!powerAddressKey(address, &key)) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    // Success without counting; idleComponent does the same in WinPE, so pairs stay balanced.
    if (isWinPe()) {
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::UnitPowerTable::activateComponent WinPE");
        return STOR_STATUS_SUCCESS;
    }
    {
        QueuedSpinLockGuard guard(&lock);
        Entry* e = findLocked(key);
        if (e == nullptr || e->registered == 0) {
            VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::UnitPowerTable::activateComponent %u:%u:%u not registered",
                      key.path, key.target, key.lun);
            return STOR_STATUS_UNSUCCESSFUL;
        }
    }
    const ULONG status = StorPortPoFxActivateComponent(owner, address, nullptr, component, 0);
    QueuedSpinLockGuard guard(&lock);
    Entry* e = findLocked(key);
    if (e == nullptr) {
        return status;
    }
    // Busy counts as a reference taken, just as success does. The two statuses below mean StorPort
    // does not know the address, so later calls are turned away here.
    if (status == STOR_STATUS_SUCCESS || status == STOR_STATUS_BUSY) {
        e->count++;
    } else if (status == STOR_STATUS_INVALID_PARAMETER || status == STOR_STATUS_INVALID_DEVICE_REQUEST) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::UnitPowerTable::activateComponent %u:%u:%u unregistered (0x%x)",
                  key.path, key.target, key.lun, status);
        e->registered = 0;
    }
    VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::UnitPowerTable::activateComponent %u:%u:%u status 0x%x count %u",
              key.path, key.target, key.lun, status, e->count);
    return status;
}

ULONG UnitPowerTable::idleComponent(STOR_ADDRESS* address, ULONG component) {
    UnitAddressKey key;
    if (!powerAddressKey(address, &key)) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (isWinPe()) {
        return STOR_STATUS_SUCCESS;
    }
    {
        QueuedSpinLockGuard guard(&lock);
        Entry* e = findLocked(key);
        if (e == nullptr || e->registered == 0) {
            return STOR_STATUS_UNSUCCESSFUL;
        }
        // With a count of 1 and two concurrent idles, the first lowers it to 0 and the second ends
        // here, counted in underflowCount and never passed to StorPort.
        if (e->count < 1) {
            underflowCount++;
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::UnitPowerTable::idleComponent %u:%u:%u without a reference",
                      key.path, key.target, key.lun);
            return STOR_STATUS_UNSUCCESSFUL;
        }
        // Lowered before StorPort is called, so a concurrent idle cannot take the same reference.
        e->count--;
    }
    const ULONG status = StorPortPoFxIdleComponent(owner, address, nullptr, component, 0);
    QueuedSpinLockGuard guard(&lock);
    Entry* e = findLocked(key);
    if (e == nullptr) {
        return status;
    }
    if (status != STOR_STATUS_SUCCESS && status != STOR_STATUS_BUSY) {
        // StorPort refused, so the reference taken off before the call is given back.
        e->count++;
        if (status == STOR_STATUS_INVALID_PARAMETER || status == STOR_STATUS_INVALID_DEVICE_REQUEST) {
            e->registered = 0;
        }
    }
    return status;
}

// Only the flag is cleared. The entry stays, and activateComponent and idleComponent refuse the
// address until it is registered again.
void UnitPowerTable::unregister(UnitAddressKey key) {
    QueuedSpinLockGuard guard(&lock);
    Entry* e = findLocked(key);
    if (e == nullptr) {
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::UnitPowerTable::unregister %u:%u:%u absent", key.path, key.target,
                  key.lun);
        return;
    }
    e->registered = 0;
}

}  // namespace volport
