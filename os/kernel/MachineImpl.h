// The inside of the simulated machine, shared by the stand-in's routines.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nt/srb.h"
#include "os/kernel/Machine.h"
#include "os/kernel/MachineVerifier.h"
#include "os/kernel/NodeStash.h"
#include "os/kernel/PhysicalMemory.h"
#include "os/kernel/Scheduler.h"

namespace hbxos {

// Where a block was allocated or freed: the routine, the calls that led to it, the time.
struct ArenaSite {
    static constexpr int kFrames = 8;
    const char* routine = nullptr;
    void* frames[kFrames] = {};
    int depth = 0;
    int64_t time = 0;
};

// The calls that lead here, for a report made later.
ArenaSite captureSiteHere(const char* routine, int64_t now);

// An SRB as reports name it, taken at its completion (when the SRB itself may be reused
// before a report is made) and put into words only for a report.
struct SrbIdentity {
    const void* address = nullptr;
    UCHAR function = 0;
    UCHAR cdb0 = 0;
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;

    static SrbIdentity of(const SCSI_REQUEST_BLOCK* srb) {
        return {srb, srb->Function, srb->Cdb[0], srb->PathId, srb->TargetId, srb->Lun};
    }
};
// "SRB 0x... (function 0x.., CDB[0] 0x.., address p:t:l)".
std::string describeSrb(const SrbIdentity& srb);

struct Allocation {
    enum class Kind { Pool, Contiguous, Buffer, Adapter } kind = Kind::Pool;
    uint64_t bytes = 0;
    uint32_t tag = 0;
    void* owner = nullptr;
    uint64_t sequence = 0;
    // Red zones around the block (special pool): bytes before and after it that belong to it.
    uint32_t before = 0;
    uint32_t after = 0;
    // A request data buffer of the class layer: devices reach it only while an outstanding
    // request's data covers the bytes.
    bool requestData = false;
    // Already reported as leaked (at its driver's unload): the machine's own check at the end
    // does not name it again.
    bool leakReported = false;
    ArenaSite site;
};

// A freed block, kept so that a second free, a late access or DMA into it can be named.
struct FreedBlock {
    Allocation block;
    ArenaSite freedAt;
    bool quarantined = false;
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
    // The adapter's stop or removal completed (what completed it): from then on until it is
    // started again the miniport may not call StorPort for it, and its timer never fires.
    const char* closedBy = nullptr;
};

// Where an activity took a spin lock, as a lock-order report names it.
struct LockSite {
    const char* routine = "";
    const void* caller = nullptr;  // return address into whoever called the routine
    std::string activity;          // "dpc#3 on processor 1", "thread 'x' on processor 0"
};

// What a report calls a lock the stand-in itself owns or a driver named; a StorPort lock
// also carries its kind and adapter, for StorPort's own order.
struct LockLabel {
    std::string name;
    STOR_SPINLOCK storKind = static_cast<STOR_SPINLOCK>(0);
    const void* adapter = nullptr;
};

// The machine-wide lock-order graph: an edge held -> taken for every pair an activity ever
// held and took in that order, with where each was taken the first time.
struct LockEdge {
    const KSPIN_LOCK* to = nullptr;
    LockSite heldSite;
    LockSite takenSite;
};
struct LockNode {
    std::vector<LockEdge> out;
    std::vector<const KSPIN_LOCK*> in;
};

// DPC and interrupt work running on a processor (innermost last), for the DPC watchdog.
struct RunningWork {
    WorkName name;
    int64_t start = 0;
    uint64_t stalled = 0;  // 100 ns: what its stalls and polling took together (the stall rule)
};

// A thread's stalls at DISPATCH_LEVEL or above since its processor last came down (the stall
// rule): `since` is the processor's dispatchSince the burst belongs to.
struct StallBurst {
    const Context* who = nullptr;
    int64_t since = -1;
    uint64_t stalled = 0;  // 100 ns
};

// A raised activity's spin: register accesses and clock reads one after another with nothing
// else happening (Scheduler::busyRead skips the clock ahead at each, to what the spinner may
// wait for). Those moves are the model's cost of an access, not a wait, until the activity
// shows it waits: it looks at one register again and again, finding what it found before,
// with no write since and nothing new read between its looks, until the value changes or
// for many looks, as a loop that waits for a register to change does; or it reads the clock
// a third time and more so. Those looks' moves count as stall (notePolling tells which part
// of a move was waited). A pass that reads each register once, or one a few times before
// going on to others, as a state machine's steps do, waits for nothing.
struct PollSpin {
    static constexpr uint64_t kClock = ~uint64_t{0};  // the clock, as a register always unchanged
    static constexpr unsigned kWaitingLooks = 8;      // looks in a row that plainly wait
    struct Look {
        uint64_t physical = 0;
        uint64_t value = 0;
        unsigned looks = 0;  // its looks in a row, nothing new read between them
        unsigned at = 0;     // the spin's read count at its last look
        int64_t held = 0;    // 100 ns it held its value over its looks, not yet counted
    };
    std::array<Look, 8> seen{};
    unsigned used = 0;
    unsigned reads = 0;
    unsigned lastNew = 0;      // the read count at the last read that found something new
    int64_t clockPending = 0;  // the last clock look's move, counted once the poll goes on
};

// An open handle. ObReferenceObjectByHandle hands out `object`, checked
// against `objectType` when both the caller and the handle name a type.
struct HandleEntry {
    enum class Kind { Thread, Key, Object } kind = Kind::Thread;
    KTHREAD* thread = nullptr;
    std::string key;
    ACCESS_MASK access = 0;  // Kind::Key: the rights it was opened with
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
    // requestData: a request data buffer of the class layer (Allocation::requestData).
    void* poolAllocate(uint64_t bytes, uint32_t tag, void* owner, Allocation::Kind kind,
                       const char* routine = "the pool", uint64_t alignment = 16, bool requestData = false);
    bool poolFree(void* p, const char* routine, Allocation::Kind kind, uint64_t expectBytes = 0);
    std::vector<Violation> leaks() const;

    // ---- special pool and DMA ownership (SpecialPool.cpp)
    // Physically contiguous memory (a common buffer) within [low, high], not crossing boundary;
    // filled with `fill`. Null when none is left.
    void* contiguousAllocate(uint64_t bytes, uint64_t low, uint64_t high, uint64_t boundary, void* owner,
                             const char* routine, uint8_t fill);
    // Fails when a queued DPC, a held spin lock or an object a thread waits on lies inside
    // [key, key + bytes): `who` names the block, `verb` what happens to it ("freed").
    void checkNothingInside(uintptr_t key, uint64_t bytes, const std::function<std::string()>& who, const char* verb);
    // Checks the block's red zones, poisons it and holds it in quarantine.
    void releaseBlock(uintptr_t key, const char* routine);
    void releaseBlock(std::map<uintptr_t, Allocation>::iterator block, const char* routine);
    // What the arena address is: inside or beside which block, freed by whom, or never handed out.
    std::string describeArenaAddress(uintptr_t address) const;
    std::string describeSiteOf(const ArenaSite& site) const;
    // Gives the oldest quarantined blocks back to the arena (each checked) until at most
    // keepBytes stay.
    void evictQuarantine(uint64_t keepBytes);
    // Blocks held in quarantine whose freed bytes changed, as "pool" violations (and let go).
    std::vector<Violation> sweepQuarantine();
    // Red zones of live blocks, checked while the blocks live: a slice of them at every pool
    // operation (checkLiveSlice, a violation and the machine stopped at the first written
    // over), all of them before a leak report (sweepLiveRedZones).
    void checkLiveSlice();
    std::vector<Violation> sweepLiveRedZones();
    // Pool and contiguous memory still held by the owners (a driver's adapters) when their
    // driver unloads: each a "pool" violation naming the block and where it was allocated,
    // and not named again by the machine's own leak check.
    std::vector<Violation> unloadLeaks(const std::vector<void*>& owners, const std::string& driver);
    // Device DMA into [physical, +bytes): only into live blocks of the driver's and the
    // machine's, or registered image memory. Null (a "dma" violation recorded) otherwise.
    bool dmaOwned(uint64_t physical, uint64_t bytes, std::string* why) const;
    // An SRB's extension handed back at RequestComplete: poisoned until StorPort hands it out
    // again, when a byte the miniport wrote after the completion stops the machine.
    void srbExtensionCompleted(void* extension, uint64_t bytes, const SrbIdentity& srb);
    void srbExtensionTaken(void* extension, uint64_t bytes);
    // An SRB's data [data, +bytes) from StorPort's send to its RequestComplete: a buffer of the
    // class layer it lies in becomes request data, reachable by DMA only while covered.
    void requestDataSent(const void* data, uint64_t bytes);
    void requestDataDone(const void* data, uint64_t bytes);

    AdapterState* adapter(void* ext);
    void fireAdapterTimer(void* ext, uint64_t generation);

    // ---- lock order (MachineLockOrder.cpp)
    // Called by every acquisition before it spins: adds the edges from the locks the activity
    // holds (with those of the code it interrupted) and fails on the first cycle.
    void checkLockGraph(Context* c, const KSPIN_LOCK* lock, const char* routine, const void* caller);
    // StorPort's order among one adapter's locks, for a StorPortAcquireSpinLock of the kind.
    void checkStorPortLockOrder(Context* c, const KSPIN_LOCK* lock, const char* routine, const void* caller);
    void labelLock(const KSPIN_LOCK* lock, LockLabel label);
    // A lock's memory goes (freed, or initialised afresh): what the graph knew of it goes too.
    void forgetLock(const KSPIN_LOCK* lock);
    void forgetLocks(uintptr_t begin, uintptr_t end);
    std::string describeLock(const KSPIN_LOCK* lock) const;
    std::string describeSite(const LockSite& site) const;
    static std::string symbolizeCaller(const void* returnAddress);
    // The function and line of the instruction at pc (its address when unknown).
    static std::string symbolizePc(const void* pc);
    // What the current activity is: the innermost DPC or interrupt on its processor, else the thread.
    std::string activityName();
    // The same for the current activity's stack at a nesting depth (0: the thread itself).
    std::string activityAt(unsigned nestDepth);

    // ---- DPC watchdog and stalls (MachineWatchdog.cpp)
    void workBegins(unsigned processor, const WorkName& name);
    void workEnds(unsigned processor);
    // A processor or a routine is over its time at DISPATCH_LEVEL (Scheduler::watch): the report.
    void dispatchWatchdog();
    void checkStall(ULONG microseconds, const char* routine);
    // A register read (its physical address and value), a register write or a clock read,
    // whose clock move went `skipped` past its own cost, at DISPATCH_LEVEL or above: a
    // poll's skips count as stall.
    enum class Access { RegisterRead, RegisterWrite, Clock };
    void notePolling(Access access, uint64_t physical, uint64_t value, int64_t skipped, const char* routine);
    // Where the stall rule adds the current activity's stall time (100 ns), or null when the
    // rule does not apply to it.
    uint64_t* raisedStallTotal();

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
    // Looked up at every acquisition: hashed, not ordered (nothing walks it in order).
    std::unordered_map<const KSPIN_LOCK*, LockRank> lockRanks;
    // The rank (-1 none) lockRanks last gave for a lock, by its address; a lock's entry goes
    // when its rank is declared or forgotten.
    struct RankMemo {
        const KSPIN_LOCK* lock = nullptr;
        int64_t rank = -1;
    };
    std::array<RankMemo, 64> rankMemo{};
    bool stopped = false;
    // The machine bug-checked or hibernates and the dump stack writes: one processor, interrupts
    // off, nothing runs but the test thread (the dump stack) and the devices' own events.
    bool dumping = false;
    // A routine the crash-dump instance may not call (locks, DPCs, timers, waits, threads, work
    // items): a "dump" violation while dumping, nothing otherwise.
    void forbidWhileDumping(const char* routine);
    std::string stopReason;
    bool leaksReported = false;
    std::vector<std::function<void()>> bugCheckCallbacks;

    // Memory bookkeeping.
    std::map<uintptr_t, Allocation> live;
    std::map<uintptr_t, FreedBlock> freed;  // until the address is handed out again
    // A node of each let go of and kept for the next entry: every request allocates and frees
    // a few blocks, each an entry in both maps in turn.
    NodeStash<std::map<uintptr_t, Allocation>> spareLive;
    NodeStash<std::map<uintptr_t, FreedBlock>> spareFreed;
    // Blocks freed last whose memory went straight back to the arena, oldest first, before
    // they enter `freed`: without the special pool the next request takes the same addresses
    // again, and an entry it forgets costs no map insertion and removal.
    // A ring: each entry takes the next slot, whose entry (the oldest) goes into the map. The
    // spans (bytes with red zones) are what a new block is checked against; a bit per slot
    // in use.
    std::array<std::map<uintptr_t, FreedBlock>::node_type, 16> recentFreed;
    std::array<std::pair<uintptr_t, uintptr_t>, 16> recentFreedSpan{};
    uint32_t recentFreedSlots = 0;
    size_t recentFreedNext = 0;
    void enterLive(uintptr_t key, const Allocation& a);
    // An entry for a block freed at `key`, holding the block (the caller adds where it was freed).
    FreedBlock& enterFreed(uintptr_t key, const Allocation& a, bool quarantined);
    // The freed block at the address (a second free names it), or null.
    FreedBlock* findFreed(uintptr_t key);
    // Freed blocks not in quarantine that lay in [begin, end), which a new block now takes.
    void forgetFreed(uintptr_t begin, uintptr_t end);
    // Freed blocks not yet given back to the arena, oldest first. An entry in quarantine never
    // leaves the map (no block can take its bytes) until it is given back.
    std::deque<std::map<uintptr_t, FreedBlock>::iterator> quarantine;
    uint64_t quarantineBytes = 0;
    struct CompletedExtension {
        uint64_t bytes = 0;
        SrbIdentity srb;
        ArenaSite completedAt;
    };
    std::map<uintptr_t, CompletedExtension> completedExtensions;
    NodeStash<std::map<uintptr_t, CompletedExtension>> spareCompleted;  // one comes and goes per request
    // Data of outstanding requests in request buffers: start -> end, one entry per request.
    std::multimap<uintptr_t, uintptr_t> requestDataOut;
    NodeStash<std::multimap<uintptr_t, uintptr_t>> requestDataNodes;  // entries' nodes, kept for the next
    std::vector<uint8_t> dmaSink;
    std::map<void*, uint64_t> ownerBytes;
    PoolStats stats;
    PoolFaults faults;
    uint64_t allocSequence = 0;
    // Where the next slice of live blocks starts (checkLiveSlice): the key after the last checked.
    uintptr_t liveCheckCursor = 0;

    std::map<void*, AdapterState> adapters;
    unsigned adapterCount = 0;

    std::map<uintptr_t, HandleEntry> handles;
    uint64_t nextHandle = 0;
    std::vector<std::unique_ptr<KTHREAD>> threadObjects;

    std::vector<std::string> registryKeys;  // lower-case full paths a test registered

    VerifierSettings verifier;
    std::map<uintptr_t, LockNode> lockGraph;
    // Orders (held, taken) the graph is known to hold, by a hash of the pair: taking a lock
    // under another the same way as before finds its edge here without the graph. An edge
    // leaves the graph only with a lock forgotten, which empties this.
    struct KnownOrder {
        const KSPIN_LOCK* held = nullptr;
        const KSPIN_LOCK* taken = nullptr;
    };
    std::array<KnownOrder, 256> knownOrders{};
    std::map<const KSPIN_LOCK*, LockLabel> lockLabels;
    std::vector<std::vector<RunningWork>> runningWork;  // per processor
    std::vector<StallBurst> stallBursts;                 // per processor
    std::vector<PollSpin> pollSpins;                     // per processor

    std::map<KDPC*, unsigned> dpcIds;
    std::map<KDPC*, bool> queuedDpcs;
    NodeStash<std::map<KDPC*, bool>> spareDpcNodes;  // DPCs taken off, their nodes kept for the next inserts
    // Enters a DPC as queued; false when it already was.
    bool enterQueuedDpc(KDPC* dpc) {
        auto node = spareDpcNodes.take();
        if (node.empty()) return queuedDpcs.emplace(dpc, true).second;
        node.key() = dpc;
        node.mapped() = true;
        auto r = queuedDpcs.insert(std::move(node));
        if (!r.inserted) spareDpcNodes.keep(std::move(r.node));
        return r.inserted;
    }
    // Takes a DPC off the queued ones; false when it was not queued.
    bool leaveQueuedDpc(KDPC* dpc) {
        auto it = queuedDpcs.find(dpc);
        if (it == queuedDpcs.end()) return false;
        spareDpcNodes.keep(queuedDpcs.extract(it));
        return true;
    }
    unsigned nextDpcId = 0;
    unsigned nextWorkId = 0;
};

// The machine of this process; aborts with a clear message when there is none. Every
// platform routine starts here, so it is a load and a test.
extern Machine::Impl* g_machineImpl;
[[noreturn]] void noMachine();
inline Machine::Impl& machineImpl() {
    if (__builtin_expect(g_machineImpl == nullptr, 0)) noMachine();
    return *g_machineImpl;
}

// A clock read by driver code: a little virtual time passes, due hardware
// events run, and it is a scheduling point.
void clockRead(Machine::Impl& m);
// A busy wait of the given length; a scheduling point.
void stall(Machine::Impl& m, ULONG microseconds);
// A register access as the clock sees it: its cost; returns how far the clock skipped past it
// (a spin's skip ahead), for the stall rule's look at polling (notePolling).
int64_t registerClockMove(Machine::Impl& m);

// Spin-lock acquisition and release as every routine of the stand-in does them: routine names
// the acquisition in reports, caller is the return address into the code that asked.
void acquireSpinLock(Machine::Impl& m, KSPIN_LOCK* lock, const char* routine, const void* caller);
void releaseSpinLock(Machine::Impl& m, KSPIN_LOCK* lock, const char* routine);

}  // namespace hbxos
