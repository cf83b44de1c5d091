/*
 * Simulates kernel work items. Each is a pool block whose address serves as the handle, with a
 * record in items_ for its owner, device and state. The Io and StorPort entry points check the
 * IRQL and their arguments, then meet in allocate, run and release; run marks an item queued and
 * starts a machine thread that clears the mark just before the driver's routine is called. A wrong
 * Io handle or state is reported through fail, while the StorPort calls answer with a status code.
 */
#include "os/workitem/WorkItems.h"

#include <sstream>

#include "os/kernel/MachineImpl.h"
#include "os/objects/PerMachine.h"

namespace hbxos {

namespace {
constexpr uint32_t kIoWorkItemTag = 0x6B576F49;   // "IoWk"
constexpr uint32_t kStorWorkerTag = 0x6B577453;   // "StWk"
constexpr uint64_t kItemBytes = 64;
}  // namespace

WorkItems::WorkItems(Machine& machine) : machine_(machine) {}

WorkItems& WorkItems::current() { return perMachine<WorkItems>(); }

// Returns the same handle for an adapter on every call and null for an extension that is not a
// registered adapter. The handle is the address of a small heap cell, so it stays valid while
// devices_ grows; it has no DEVICE_OBJECT fields to read.
DEVICE_OBJECT* WorkItems::adapterDeviceObject(void* hwDeviceExtension) {
    auto& m = machineImpl();
    if (m.adapters.find(hwDeviceExtension) == m.adapters.end()) return nullptr;
    auto& slot = devices_[hwDeviceExtension];
    if (slot == nullptr) slot = std::make_unique<uint64_t>(reinterpret_cast<uint64_t>(hwDeviceExtension));
    return reinterpret_cast<DEVICE_OBJECT*>(slot.get());
}

// Reverse lookup by comparing addresses, so an unknown pointer is never dereferenced and simply
// gives null.
void* WorkItems::extensionOf(DEVICE_OBJECT* deviceObject) const {
    for (const auto& [ext, storage] : devices_) {
        if (reinterpret_cast<DEVICE_OBJECT*>(storage.get()) == deviceObject) return ext;
    }
    return nullptr;
}

// Counts items whose routine has not begun; one that is already running is not included.
size_t WorkItems::pending() const {
    size_t n = 0;
    for (const auto& [_, item] : items_) n += item.queued ? 1 : 0;
    return n;
}

WorkItems::Item* WorkItems::find(void* item) {
    auto it = items_.find(item);
    return it == items_.end() ? nullptr : &it->second;
}

void* WorkItems::allocate(void* owner, DEVICE_OBJECT* device, bool storPort) {
    auto& m = machineImpl();
    const uint32_t tag = storPort ? kStorWorkerTag : kIoWorkItemTag;
    // Gives fault injection its chance before memory is taken, so an injected failure leaves
    // nothing to undo.
    if (m.injectFailure(kItemBytes, tag)) return nullptr;
    void* p = m.poolAllocate(kItemBytes, tag, owner, Allocation::Kind::Pool);
    if (p == nullptr) return nullptr;
    Item item;
    item.owner = owner;
    item.device = device;
    item.storPort = storPort;
    // Pool addresses can be reused after a free; the id tells a new item from an earlier one at
    // the same address.
    item.id = nextId_++;
    items_[p] = item;
    return p;
}

// Refuses an unknown or queued item, but accepts one that is running, because a routine may free
// its own work item. The lines after each fail use the record without another check, so they rely
// on fail not returning.
void WorkItems::release(void* item, const char* routine) {
    auto& m = machineImpl();
    Item* it = find(item);
    if (it == nullptr) {
        m.fail("workitem", std::string(routine) + " of a work item that does not exist (freed twice?)");
    }
    if (it->queued) {
        m.fail("workitem", std::string(routine) + " of work item #" + std::to_string(it->id) +
                               " while it is queued; its routine would run on freed memory");
    }
    // The record goes before the memory, so no entry is left for an address the pool may hand out
    // again.
    items_.erase(item);
    m.poolFree(item, routine, Allocation::Kind::Pool);
}

// The caller must already have found the item and seen that it is not queued; the lookup here is
// not checked.
void WorkItems::run(void* item, std::function<void()> routine) {
    Item* it = find(item);
    // Set before the thread exists, so a second attempt to queue the item is noticed even if the
    // thread has not run yet.
    it->queued = true;
    ++queued_;
    const uint64_t id = it->id;
    machine_.startThread(
        [this, item, id, routine = std::move(routine)] {
            // The id is compared as well as the address, so that a different item now at this
            // address is not altered. Clearing `queued` before the routine runs lets the routine
            // queue or free its own item.
            if (Item* i = find(item); i != nullptr && i->id == id) {
                i->queued = false;
                i->running = true;
            }
            routine();
            // The routine may have freed its own work item.
            if (Item* i = find(item); i != nullptr && i->id == id) i->running = false;
            ++completed_;
        },
        "workitem#" + std::to_string(id));
}

}  // namespace hbxos

using hbxos::WorkItems;

// The pool block is charged to the adapter extension behind the device object, which is why an
// unknown device object is refused.
IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* deviceObject) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    WorkItems& w = WorkItems::current();
    void* owner = w.extensionOf(deviceObject);
    if (owner == nullptr) m.fail("workitem", "IoAllocateWorkItem on a device object the machine does not know");
    return static_cast<IO_WORKITEM*>(w.allocate(owner, deviceObject, false));
}

void IoFreeWorkItem(IO_WORKITEM* ioWorkItem) {
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem");
    WorkItems::current().release(ioWorkItem, "IoFreeWorkItem");
}

namespace {

// Shared checks for both Io queueing calls. A StorPort worker is treated as nonexistent here,
// since the two kinds of handle are not interchangeable.
WorkItems::Item* queueable(IO_WORKITEM* ioWorkItem, const char* routine) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, routine);
    WorkItems::Item* item = WorkItems::current().find(ioWorkItem);
    if (item == nullptr || item->storPort) m.fail("workitem", std::string(routine) + " of a work item that does not exist");
    if (item->queued) {
        m.fail("workitem", std::string(routine) + " of work item #" + std::to_string(item->id) +
                               ", which is already queued");
    }
    return item;
}

}  // namespace

void IoQueueWorkItem(IO_WORKITEM* ioWorkItem, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, PVOID context) {
    hbxos::machineImpl().forbidWhileDumping("IoQueueWorkItem");
    WorkItems::Item* item = queueable(ioWorkItem, "IoQueueWorkItem");
    // Copied out now so that the thread does not need the item's record to call the routine. The
    // queue type is ignored: every item gets its own thread.
    DEVICE_OBJECT* device = item->device;
    WorkItems::current().run(ioWorkItem, [routine, device, context] { routine(device, context); });
}

void IoQueueWorkItemEx(IO_WORKITEM* ioWorkItem, PIO_WORKITEM_ROUTINE_EX routine, WORK_QUEUE_TYPE, PVOID context) {
    hbxos::machineImpl().forbidWhileDumping("IoQueueWorkItemEx");
    WorkItems::Item* item = queueable(ioWorkItem, "IoQueueWorkItemEx");
    DEVICE_OBJECT* device = item->device;
    // Unlike the plain form, this one passes the work item to the routine, which can then free it
    // without finding it through the context.
    WorkItems::current().run(ioWorkItem, [routine, device, context, ioWorkItem] { routine(device, context, ioWorkItem); });
}

// All three outputs receive the same handle, and null output pointers are skipped. On failure none
// of them is written.
ULONG StorPortGetDeviceObjects(PVOID hwDeviceExtension, PVOID* adapterDeviceObject, PVOID* physicalDeviceObject,
                               PVOID* lowerDeviceObject) {
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "StorPortGetDeviceObjects");
    WorkItems& w = WorkItems::current();
    DEVICE_OBJECT* device = w.deviceObjectsAvailable() ? w.adapterDeviceObject(hwDeviceExtension) : nullptr;
    if (device == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    if (adapterDeviceObject != nullptr) *adapterDeviceObject = device;
    if (physicalDeviceObject != nullptr) *physicalDeviceObject = device;
    if (lowerDeviceObject != nullptr) *lowerDeviceObject = device;
    return STOR_STATUS_SUCCESS;
}

ULONG StorPortInitializeWorker(PVOID hwDeviceExtension, PVOID* worker) {
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "StorPortInitializeWorker");
    if (worker == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    WorkItems& w = WorkItems::current();
    DEVICE_OBJECT* device = w.adapterDeviceObject(hwDeviceExtension);
    if (device == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    *worker = w.allocate(hwDeviceExtension, device, true);
    // After a failed allocation `*worker` has been set to null, in contrast to the argument errors
    // above, which leave it untouched.
    return *worker != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INSUFFICIENT_RESOURCES;
}

ULONG StorPortQueueWorkItem(PVOID hwDeviceExtension, PHW_WORKITEM routine, PVOID worker, PVOID context) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, "StorPortQueueWorkItem");
    WorkItems& w = WorkItems::current();
    WorkItems::Item* item = w.find(worker);
    if (item == nullptr || !item->storPort || routine == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    // Only a waiting item is busy. One whose routine has begun can be queued again, even from
    // inside that routine.
    if (item->queued) return STOR_STATUS_BUSY;
    w.run(worker, [routine, hwDeviceExtension, context, worker] { routine(hwDeviceExtension, context, worker); });
    return STOR_STATUS_SUCCESS;
}

ULONG StorPortFreeWorker(PVOID, PVOID worker) {
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "StorPortFreeWorker");
    WorkItems& w = WorkItems::current();
    WorkItems::Item* item = w.find(worker);
    if (item == nullptr || !item->storPort) return STOR_STATUS_INVALID_PARAMETER;
    // Stricter than IoFreeWorkItem: a running worker is refused too, so a routine cannot free its
    // own worker and has to leave that until it has returned.
    if (item->queued || item->running) return STOR_STATUS_BUSY;
    w.release(worker, "StorPortFreeWorker");
    return STOR_STATUS_SUCCESS;
}
