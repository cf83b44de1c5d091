// The inside of the simulated machine, shared by the stand-in's routines.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/kernel/Machine.h"
#include "os/kernel/PhysicalMemory.h"
#include "os/kernel/Scheduler.h"

namespace hbxos {

struct Allocation {
    enum class Kind { Pool, Contiguous, Buffer, Adapter } kind = Kind::Pool;
    uint64_t bytes = 0;
    uint32_t tag = 0;
    void* owner = nullptr;
    uint64_t sequence = 0;
};

struct AdapterState {
    unsigned index = 0;
    size_t extensionBytes = 0;
    AdapterTimer timer;
    uint64_t timerGeneration = 0;
    KIRQL interruptIrql = 8;
    KSPIN_LOCK startIoLock = 0;
    KSPIN_LOCK interruptLock = 0;
    std::map<void*, std::unique_ptr<KSPIN_LOCK>> dpcLocks;  // per StorPort DPC object
};

// An open handle. ObReferenceObjectByHandle hands out `object`, checked
// against `objectType` when both the caller and the handle name a type.
struct HandleEntry {
    enum class Kind { Thread, Key, Object } kind = Kind::Thread;
    KTHREAD* thread = nullptr;
    std::string key;
    void* object = nullptr;  // Kind::Object: a named object (event) another stand-in service owns
    const void* objectType = nullptr;
};

struct Machine::Impl {
    Impl(Machine& owner, MachineConfig cfg);
    ~Impl();

    // Records a violation and stops the machine; the caller decides whether
    // the current activity unwinds (fail) or returns (violation).
    void violation(const std::string& kind, const std::string& message);
    [[noreturn]] void fail(const std::string& kind, const std::string& message);
    // Checks for routines documented for a maximum IRQL.
    void requireIrqlAtMost(KIRQL max, const char* routine, const char* kind = "irql");

    std::string describeOwner(void* owner) const;
    static std::string tagText(uint32_t tag);

    // Pool and contiguous memory with the fault plan applied.
    bool injectFailure(uint64_t bytes, uint32_t tag);
    void* poolAllocate(uint64_t bytes, uint32_t tag, void* owner, Allocation::Kind kind);
    bool poolFree(void* p, const char* routine, Allocation::Kind kind, uint64_t expectBytes = 0);
    std::vector<Violation> leaks() const;

    AdapterState* adapter(void* ext);
    void fireAdapterTimer(void* ext, uint64_t generation);

    HANDLE newHandle(HandleEntry entry);

    std::string dpcName(KDPC* dpc);
    unsigned dpcId(KDPC* dpc);

    Machine& owner;
    MachineConfig config;
    std::unique_ptr<PhysicalMemory> memory;
    std::unique_ptr<Scheduler> scheduler;

    std::vector<Violation> violations;
    std::optional<BugCheckInfo> bugCheck;

    // Ranks a driver declared for its spin locks (lock-order check).
    struct LockRank {
        ULONG rank = 0;
        std::string name;
    };
    std::map<const KSPIN_LOCK*, LockRank> lockRanks;
    bool stopped = false;
    std::string stopReason;
    bool leaksReported = false;
    std::vector<std::function<void()>> bugCheckCallbacks;

    // Memory bookkeeping.
    std::map<uintptr_t, Allocation> live;
    std::map<uintptr_t, uint32_t> freed;  // address -> tag, until the address is handed out again
    std::map<void*, uint64_t> ownerBytes;
    PoolStats stats;
    PoolFaults faults;
    uint64_t allocSequence = 0;

    std::map<void*, AdapterState> adapters;
    unsigned adapterCount = 0;

    std::map<uintptr_t, HandleEntry> handles;
    uint64_t nextHandle = 0;
    std::vector<std::unique_ptr<KTHREAD>> threadObjects;

    std::vector<std::string> registryKeys;  // lower-case full paths a test registered

    std::map<KDPC*, unsigned> dpcIds;
    std::map<KDPC*, bool> queuedDpcs;
    unsigned nextDpcId = 0;
    unsigned nextWorkId = 0;
};

// The machine of this process; aborts with a clear message when there is none.
Machine::Impl& machineImpl();

// A clock read by driver code: a little virtual time passes, due hardware
// events run, and it is a scheduling point.
void clockRead(Machine::Impl& m);
// A busy wait of the given length; a scheduling point.
void stall(Machine::Impl& m, ULONG microseconds);

}  // namespace hbxos
