// Work items of the simulated machine: the kernel's IO_WORKITEMs and StorPort's
// workers. A queued item runs as a new system thread at PASSIVE_LEVEL when the
// scheduler gives it the baton. Each adapter has a device object that work
// items are allocated on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "nt/workitem.h"
#include "os/kernel/Machine.h"

namespace hbxos {

class WorkItems {
public:
    explicit WorkItems(Machine& machine);
    static WorkItems& current();

    // The adapter's device object (StorPortGetDeviceObjects); null for an unknown extension.
    DEVICE_OBJECT* adapterDeviceObject(void* hwDeviceExtension);
    void* extensionOf(DEVICE_OBJECT* deviceObject) const;
    // Makes StorPortGetDeviceObjects fail (as for an adapter being torn down).
    void setDeviceObjectsAvailable(bool available) { deviceObjectsAvailable_ = available; }
    bool deviceObjectsAvailable() const { return deviceObjectsAvailable_; }

    uint64_t queued() const { return queued_; }     // routines queued so far
    uint64_t completed() const { return completed_; }  // routines that returned
    size_t pending() const;                         // queued, not started
    size_t liveItems() const { return items_.size(); }

    // The stand-in's side of the routines in nt/workitem.h.
    struct Item {
        void* owner = nullptr;  // HwDeviceExtension charged
        DEVICE_OBJECT* device = nullptr;
        bool storPort = false;
        bool queued = false;
        bool running = false;
        uint64_t id = 0;
    };
    Item* find(void* item);
    void* allocate(void* owner, DEVICE_OBJECT* device, bool storPort);
    void release(void* item, const char* routine);
    void run(void* item, std::function<void()> routine);

private:
    Machine& machine_;
    std::map<void*, std::unique_ptr<uint64_t>> devices_;  // extension -> device object storage
    std::map<void*, Item> items_;
    bool deviceObjectsAvailable_ = true;
    uint64_t nextId_ = 0;
    uint64_t queued_ = 0;
    uint64_t completed_ = 0;
};

}  // namespace hbxos
