// The simulated machine: the contract between the stand-in platform and the
// tests, benchmarks and hbxsim that drive it. Product code never includes this.
//
// One Machine exists per process at a time. The thread that constructs it
// becomes the simulated "test thread": a system thread at PASSIVE_LEVEL on
// processor 0, so a test body may call driver code directly. Every simulated
// activity (system threads, DPCs, interrupts, timer callbacks, work items)
// runs only while it holds the baton; the scheduler picks the next holder from
// the seed, so a run is a pure function of seed, inputs and code.
//
// An activity keeps the baton until it blocks (a wait, a contended spin lock,
// its end) or reaches a scheduling point: a clock read (tick count,
// performance counter, TSC, system time, register access), a stall, a
// zero-length KeDelayExecutionThread, KeSetEvent, a spin-lock release, IRQL
// lowered below DISPATCH_LEVEL. There the seed picks who goes on: the same
// activity, a due DPC or interrupt, or another thread. Clock reads and stalls
// first advance the virtual clock and run due hardware events.
//
// A clock read costs 100 ns of virtual time. An activity that keeps reading
// the clock while nothing else could run (it spins, and nothing happened since
// its last read) sees the clock move on in growing steps: each such read
// doubles the step, up to a millisecond, never past the next due timer or
// hardware event (that one lands exactly on its time, as it would read by
// read) nor more than one unit past the limit of a runUntil*/advance in
// progress. A stall always costs exactly its length.
//
// A violation or bug check stops the machine: the offending activity never
// returns from the call (on the test thread the call throws; runGuarded
// catches it), nothing else runs any more, and runUntil*/advance return.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nt/storport.h"
#include "os/kernel/Callback.h"

namespace hbxos {

struct ProcessorSpec {
    uint16_t group = 0;
    uint8_t efficiencyClass = 0;
    uint32_t core = 0;    // logical processors with the same core id are hyper-threads of one core
    uint32_t module = 0;  // cluster/module id
};

struct MachineConfig {
    uint64_t seed = 1;
    unsigned processors = 4;              // used when topology is empty: one core per processor, class 0
    std::vector<ProcessorSpec> topology;  // explicit processor table (index order = system-wide index)
    std::string cpuBrand = "Simulated Processor";
    // CPUID leaf 0x80000000 reports this highest extended leaf; below 0x80000004 the
    // processor has no brand string.
    uint32_t cpuMaxExtendedLeaf = 0x80000004;
    uint64_t memoryBytes = 256ull << 20;  // simulated physical arena
    bool safeBoot = false;
    uint64_t tscPer100ns = 30;            // time-stamp counter ticks per 100 ns (3 GHz)
    uint32_t timeIncrement = 156250;      // KeQueryTimeIncrement, 100 ns units (15.625 ms)
    uint64_t performanceFrequency = 10'000'000;
    std::string stateDir;                 // where persistent state lives; empty = memory only
    // A time-stamp counter slower than one tick per 100 ns: when non-zero it
    // overrides tscPer100ns (ReadTimeStampCounter = now * tscHz / 10^7).
    uint64_t tscHz = 0;
    // StorPortQuerySystemTime at virtual time 0, 100 ns units since 1601-01-01 UTC
    // (default 2026-01-01 00:00:00 UTC).
    int64_t systemTimeEpoch = 134'116'992'000'000'000;
    // The schedule trace (scheduleTrace()) is kept only when asked for: determinism tests
    // turn it on. It keeps the last scheduleTraceLimit decisions (a ring).
    bool traceSchedule = false;
    uint64_t scheduleTraceLimit = 1'000'000;
    // A scheduling point that finds only its caller able to run (nothing woke, nothing was
    // queued, no lock a spinner waits on went free since the caller last found itself alone)
    // decides without looking at the others. When set, each such decision is also made the
    // long way and a difference stops the machine ("scheduler"): checked builds do.
#ifdef NDEBUG
    bool checkSoloDecisions = false;
#else
    bool checkSoloDecisions = true;
#endif
};

struct Violation {
    std::string kind;     // "irql", "spinlock", "wait", "dpc", "pool", "dma", "deadlock", ...
    std::string message;  // full text, names the routine, the IRQL/lock/tag/owner concerned
};

struct BugCheckInfo {
    uint32_t code = 0;
    uint64_t parameters[4] = {};
};

struct PoolStats {
    uint64_t liveBytes = 0;
    uint64_t liveAllocations = 0;
    uint64_t totalAllocations = 0;
};

// Failure injection for pool and contiguous allocations.
struct PoolFaults {
    uint64_t failNth = 0;      // fail the n-th allocation from now (1-based); 0 = off
    uint32_t failTag = 0;      // fail every allocation with this tag; 0 = off
    uint64_t byteBudget = 0;   // fail once live bytes would exceed this; 0 = off
};

// StorPort's one timer per adapter, as the tests see it.
struct AdapterTimer {
    PHW_TIMER routine = nullptr;
    uint32_t microseconds = 0;  // last value requested
    bool armed = false;
    int64_t dueTime = 0;        // virtual 100 ns
    uint64_t requests = 0;      // RequestTimerCall count
};

// What the scheduler has done since the machine started (benchmarks read it).
struct ScheduleStats {
    uint64_t decisions = 0;   // scheduling points that looked for who goes on
    uint64_t handOffs = 0;    // switches from one activity to another
    uint64_t clockJumps = 0;  // busy waits whose clock moved on by more than one read's cost
    uint64_t soloDecisions = 0;  // decisions that found, without looking at the others, that only the caller can run
};

class Machine {
public:
    explicit Machine(MachineConfig config = {});
    ~Machine();  // reports leaked pool (tag, owner, bytes) as violations before tearing down
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine* current();
    const MachineConfig& config() const;

    // ---- activities
    // A new system thread at PASSIVE_LEVEL; it runs when the scheduler gives it the baton.
    void startThread(std::function<void()> fn, std::string name = "thread");
    // Names of the system threads (started here or by PsCreateSystemThread) that have not ended.
    std::vector<std::string> liveThreads() const;
    // fn as a DPC (DISPATCH_LEVEL) on the processor.
    void queueDpc(unsigned processor, Callback fn);
    // fn as an interrupt service routine at the given IRQL on the processor.
    void interrupt(unsigned processor, KIRQL irql, Callback fn);
    // Hardware event at a virtual time: runs outside any driver context, also inside stalls
    // and clock reads of driver code that spins.
    void scheduleHardwareEvent(int64_t at100ns, Callback fn);

    // ---- driving (from the test thread)
    // Lets every other activity run, jumping the clock to due timers and hardware events, until
    // nothing is runnable and nothing is due before now + limit. Returns false when the limit
    // stopped it (the clock passed now + limit with activities still runnable) or the machine
    // stopped. Events due after now + limit stay pending; the clock is not moved to the limit.
    bool runUntilIdle(int64_t limit100ns = INT64_MAX);
    // Runs until pred() holds (checked between activities) or the limit passes. Returns whether
    // pred() held; false also when the machine went idle first or stopped.
    bool runUntil(const std::function<bool()>& pred, int64_t limit100ns = INT64_MAX);
    // Advances the virtual clock, running what falls due on the way.
    void advance(int64_t delta100ns);
    int64_t now() const;  // virtual 100 ns since start

    // ---- checks
    const std::vector<Violation>& violations() const;
    void clearViolations();
    std::optional<BugCheckInfo> bugCheck() const;
    bool stopped() const;  // a bug check or fatal violation stopped the machine
    // Scheduling decisions ("<time> <processor> <activity>"), for determinism tests: the last
    // MachineConfig::scheduleTraceLimit of them, empty unless MachineConfig::traceSchedule is set.
    const std::vector<std::string>& scheduleTrace() const;
    ScheduleStats scheduleStats() const;
    void clearBugCheck();
    // Records every live pool/contiguous allocation of the driver as a "pool" violation (tag,
    // owner, bytes) and returns them. The destructor prints them when nobody asked.
    std::vector<Violation> checkLeaks();
    // Gives every freed block the quarantine holds back to the arena (each checked for late
    // writes first). A look a tool takes before the driver loads frees what it took, but its
    // quarantined blocks would otherwise stay in place through the driver's start and split
    // the free ranges its large blocks need.
    void releaseQuarantine();
    // Runs fn on the test thread; returns false when the machine stopped inside it (the
    // offending call never returned) or was already stopped. Other exceptions pass through.
    bool runGuarded(const std::function<void()>& fn);
    // Calls fn from the test thread as the system calls a driver's own routines (its entry,
    // find-adapter, initialisation, removal, unload): on a kernel stack of the kernel's size
    // with a guard and the stack budget, not on the host's. Already on a kernel stack, fn
    // shares it. Throws as a direct call would when the machine stops inside.
    void callOnKernelStack(const std::function<void()>& fn);
    // Run by KeBugCheckEx before the machine stops, in registration order.
    void onBugCheck(std::function<void()> callback);
    // The system stops as for a crash dump or a hibernation image: from now on only the test
    // thread (the dump stack driving the dump instance) and the devices' events run. No other
    // activity is switched to, queued DPCs and interrupts are dropped (interrupts are off),
    // kernel timers and waits never fire, and a lock, DPC, timer, wait, thread or work item
    // asked for is a "dump" violation. There is no way back: the machine is powered off next.
    void beginDump();
    bool dumping() const;

    // ---- memory
    PoolStats poolStats() const;
    PoolFaults& poolFaults();
    // Data buffer in simulated physical memory (as if it came from above), freed by the machine.
    void* allocateBuffer(size_t bytes, size_t alignment = 8);
    // The same, not cleared: only for a caller that writes every byte before anyone reads.
    void* allocateUnfilledBuffer(size_t bytes, size_t alignment = 8);
    // A data buffer the class layer hands to requests: a device may reach it only while an
    // outstanding request's data covers it (any buffer becomes one once StorPort sends it).
    void* allocateRequestBuffer(size_t bytes, size_t alignment = 8, bool zeroed = true);
    void freeBuffer(void* p);
    // A physically contiguous data buffer that is not the driver's (the dump port's region),
    // freed with freeBuffer. Null when no contiguous memory is left.
    void* allocateContiguousBuffer(size_t bytes);
    bool isSimulatedMemory(const void* p, size_t bytes) const;
    // Pool and contiguous bytes the driver holds for an owner (HwDeviceExtension).
    uint64_t poolBytesOwnedBy(void* owner) const;
    // Physical address of simulated memory (0 when p is not simulated memory).
    uint64_t physicalAddress(const void* p) const;
    // Device side: host pointer of a physical range for DMA; null, with a "dma" violation
    // (the machine stops), when the range is not simulated memory. A range of simulated
    // memory that is not inside a live block (freed, a red zone, never handed out) is a "dma"
    // violation too; the device then gets scratch memory. `device` names it in the report.
    void* dmaPointer(uint64_t physical, size_t bytes, const char* device = "a device");
    // The shared-memory file behind physical memory: file offset = physical address, so an
    // outside device model can use it as guest RAM (the first megabyte is never handed out).
    int physicalMemoryFd() const;
    // Host memory outside the arena that the driver hands to devices (a loaded image's
    // statics): it translates and is reachable by DMA until unregistered. Returns its
    // physical address.
    uint64_t registerStaticMemory(void* p, size_t bytes);
    void unregisterStaticMemory(void* p);

    // ---- devices
    // What a register read costs the driver: the clock advances a little, due hardware
    // events run, and it is a scheduling point. Register-access routines call it.
    void registerAccess();

    // ---- StorPort adapters
    // A HwDeviceExtension of the given size in simulated memory with its StorPort state.
    void* createAdapter(size_t extensionBytes);
    const AdapterTimer& adapterTimer(void* hwDeviceExtension) const;
    // The device IRQL of the adapter's interrupt (InterruptLock raises to it); default 8.
    void setAdapterInterruptIrql(void* hwDeviceExtension, KIRQL irql);

    // ---- registry (until the typed registry exists: keys ZwOpenKey finds)
    void addRegistryKey(const std::string& path);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace hbxos
