// The baton scheduler: simulated processors, activities (fibers on the host
// thread that built the machine; only the baton holder runs), per-processor
// DPC and interrupt queues, and the virtual clock with its timed events.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nt/storport.h"
#include "os/kernel/Callback.h"
#include "os/kernel/Fiber.h"
#include "os/kernel/Machine.h"
#include "os/kernel/NodeStash.h"
#include "os/kernel/Random.h"

namespace hbxos {

// Unwinds an activity that must never continue: the machine stopped (violation,
// bug check, deadlock) or is being torn down.
class MachineStopped : public std::exception {
public:
    explicit MachineStopped(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

// PsTerminateSystemThread unwinds to the thread's top frame.
struct ThreadExit {};

struct Context;
class Scheduler;
}  // namespace hbxos

// The kernel's thread object as the stand-in lays it out: a dispatcher header
// (signalled when the thread ends) and the activity behind it.
constexpr UCHAR kThreadObjectType = 6;
struct KTHREAD {
    DISPATCHER_HEADER Header;
    hbxos::Context* context;
    LONG references;
};

namespace hbxos {

enum class ContextKind { Test, System, Idle };
enum class ContextState { Ready, Waiting, Spinning, IdleWait, RunUntil, Finished };

struct Context {
    unsigned id = 0;
    std::string name;
    ContextKind kind = ContextKind::System;
    ContextState state = ContextState::Ready;
    KTHREAD kthread{};

    int processor = -1;           // processor occupied, -1 while paused at low IRQL
    unsigned lastProcessor = 0;
    KIRQL savedIrql = PASSIVE_LEVEL;  // IRQL below DISPATCH_LEVEL travels with the thread
    std::vector<uint8_t> allowed;  // the processors it may run on (1), when not anyProcessor
    bool anyProcessor = true;     // no affinity set (allowed is empty)
    KPRIORITY priority = 8;
    unsigned nestDepth = 0;       // DPCs/interrupts running on this activity's stack

    // Waiting.
    void* waitObject = nullptr;
    uint64_t waitSeq = 0;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    const char* waitRoutine = "";
    KSPIN_LOCK* spinLock = nullptr;

    // Dwelling on the tick count: its scheduling points so far, and the count at its last
    // tick-count read.
    uint64_t points = 0;
    uint64_t tickPoints = 0;
    int64_t tickWake = 0;  // when the tick its last tick-count read saw moves on (0: no read yet)

    // The test thread inside runUntil.
    const std::function<bool()>* pred = nullptr;
    int64_t deadline = 0;
    int runResult = 0;  // 1 predicate held, 0 idle, -1 limit/stop

    // Host side: the test thread keeps the host thread's own stack, every
    // other activity runs on a fiber prepared at its first turn.
    std::function<void()> body;
    Scheduler* scheduler = nullptr;
    Fiber fiber;
    bool hostDone = false;  // its fiber ended (or it never ran and never will)
};

// How a unit of work is named in traces and reports ("dpc#3", "isr#5@8"):
// kept as its parts and put into words only when someone reads it.
struct WorkName {
    const char* prefix = "work#";
    uint64_t number = 0;
    int irql = -1;  // >= 0: "@<irql>" follows
    std::string text() const;
};

// A unit of DPC- or interrupt-level work queued on a processor.
struct Work {
    enum class Kind { Dpc, Function, Timer } kind = Kind::Function;
    KIRQL irql = DISPATCH_LEVEL;
    KDPC* dpc = nullptr;
    Callback fn;
    WorkName name;
    void* adapter = nullptr;
    uint64_t generation = 0;
};

// A processor's queue of DPCs or interrupts: first in, first out, with the odd one taken
// from the middle. A queue holds a handful at most and empties often; its storage stays for
// the next ones (a deque would give a block back and take a new one every few entries).
class WorkQueue {
public:
    using iterator = std::vector<Work>::iterator;
    using const_iterator = std::vector<Work>::const_iterator;
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    void reserve(size_t n) { items_.reserve(n); }
    iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    const_iterator end() const { return items_.end(); }
    Work& front() { return items_[head_]; }
    Work& at(size_t i) { return items_[head_ + i]; }
    // Moves the i-th entry out into *out and takes it from the queue.
    void take(size_t i, Work* out) {
        *out = std::move(items_[head_ + i]);
        if (i == 0) {
            pop_front();
        } else {
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(head_ + i));
            --count_;
        }
    }
    void push_back(Work&& w) {
        if (head_ > 8 && head_ > count_) {  // never empty for long: drop what was taken
            items_.erase(items_.begin(), begin());
            head_ = 0;
        }
        items_.push_back(std::move(w));
        ++count_;
    }
    // The entry taken goes (what it held with it).
    void pop_front() {
        items_[head_].fn.reset();
        ++head_;
        if (--count_ == 0) {
            items_.clear();
            head_ = 0;
        }
    }
    void erase(iterator it) {
        if (it == begin()) {
            pop_front();
            return;
        }
        items_.erase(it);
        --count_;
    }

private:
    std::vector<Work> items_;
    size_t head_ = 0;
    size_t count_ = 0;  // entries from head_ on
};

// A decision's candidates: room for every activity is made as activities are created, so
// filling the list is a store and a count.
class Candidates {
public:
    void makeRoom(size_t activities) {
        if (room_.size() < activities) room_.resize(activities);
    }
    void clear() { count_ = 0; }
    void push_back(Context* c) { room_[count_++] = c; }
    // A scan fills the room through a pointer of its own and says at the end how far it got:
    // the count stays in a register meanwhile.
    Context** room() { return room_.data(); }
    void filled(Context* const* end) { count_ = static_cast<size_t>(end - room_.data()); }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Context* operator[](size_t i) const { return room_[i]; }
    Context* const* begin() const { return room_.data(); }
    Context* const* end() const { return room_.data() + count_; }

private:
    std::vector<Context*> room_;
    size_t count_ = 0;
};

struct Processor {
    unsigned index = 0;
    ProcessorSpec spec;
    uint8_t number = 0;  // within its group
    KIRQL irql = PASSIVE_LEVEL;
    Context* occupant = nullptr;
    WorkQueue dpcs;
    WorkQueue interrupts;
    Context* idle = nullptr;
    // DPCs and interrupts leave the interrupted activity's stack for this one
    // (mapped at the processor's first). Taking them from the queues happens
    // there too: the activity's stack holds only the switch.
    std::unique_ptr<KernelStack> dpcStack;
    Context* deliveringOver = nullptr;  // the activity whose delivery runs on the DPC stack
    WorkName outermost;                 // the work at the bottom of the DPC stack (for reports)
    StackOverflow dpcOverflow;          // how far a delivery that overflowed reached
    // The DPC watchdog's view: since when the processor has been at DISPATCH_LEVEL or above as
    // the clock's moves saw it (-1 below), and since when its outermost DPC or interrupt
    // routine has run (-1 none).
    int64_t dispatchSince = -1;
    int64_t workSince = -1;
};

// How deep a stack went: an activity's own (by its name) or a processor's
// DPC stack.
struct StackUse {
    std::string who;
    size_t deepest = 0;  // bytes below the top
    size_t bytes = 0;    // the stack's size
};

struct TimedEntry {
    enum class Kind { Hardware, Wake, AdapterTimer } kind = Kind::Hardware;
    Callback fn;
    Context* context = nullptr;
    uint64_t waitSeq = 0;
    void* adapter = nullptr;
    uint64_t generation = 0;
};

struct HeldLock {
    KSPIN_LOCK* lock = nullptr;
    Context* owner = nullptr;
    unsigned processor = 0;
    unsigned nestDepth = 0;
    const char* routine = "";  // the acquiring routine's name (a literal)
    const void* caller = nullptr;  // return address into the code that took it
    int64_t rank = -1;  // the rank a driver declared for the lock (HbxDeclareSpinLockRank), -1 none
};

// Switches for tests that prove the scheduler's shortcuts change nothing, read when a
// machine is built. fullDecisions: every decision looks at every activity, as if no
// activity were ever known to be alone. digest: every decision (when, who decided, who goes
// on, among how many, on which processor) is folded into Scheduler::decisionDigest().
struct DecisionAudit {
    bool fullDecisions = false;
    bool digest = false;
};

class Scheduler {
public:
    // What machines built from now on do (tests only; production leaves it as it is).
    static DecisionAudit& audit();

    Scheduler(Machine::Impl& machine, const MachineConfig& config);
    ~Scheduler();

    // Ends every activity (each unwinds its own stack in turn holding the baton).
    void shutdown();

    Context* current() const { return current_; }
    Context* testContext() const { return test_; }
    Processor& processor(unsigned i) { return processors_[i]; }
    unsigned processorCount() const { return static_cast<unsigned>(processors_.size()); }
    Processor* currentProcessor() {
        const Context* c = current_;
        return &processors_[c->processor >= 0 ? static_cast<unsigned>(c->processor) : c->lastProcessor];
    }
    KIRQL currentIrql() {
        const Context* c = current_;
        return c->processor >= 0 ? processors_[static_cast<unsigned>(c->processor)].irql : c->savedIrql;
    }
    const std::vector<Context*>& contexts() const { return contexts_; }
    // The same less those that ended, in creation order.
    const std::vector<Context*>& live() const { return live_; }

    Context* createThread(std::function<void()> body, std::string name);

    // A scheduling point: the current activity may be paused for another.
    void point();
    // The current activity set its state to something other than Ready; give
    // the baton away until it becomes resumable again.
    void block();
    // The test thread lets others run until pred() holds, the machine is idle
    // (nothing runnable, nothing due up to the deadline) or the deadline passes.
    int runUntil(const std::function<bool()>* pred, int64_t deadline);
    // The current activity stops for good: the machine was stopped.
    [[noreturn]] void parkStopped();

    // Virtual clock.
    int64_t now() const { return now_; }
    void advanceTo(int64_t t);
    void addTimed(int64_t at, TimedEntry&& entry);
    bool nextDue(int64_t* at) const {
        if (timed_.empty()) return false;
        *at = timed_.begin()->first.first;
        return true;
    }

    // Queues.
    void queueWork(unsigned processor, Work&& work);
    void queueInterrupt(unsigned processor, Work&& work);
    bool removeDpc(KDPC* dpc);

    // Events and objects.
    void wakeWaiters(void* object, bool all, NTSTATUS status);
    // Something was signalled (an event set, a waiter woken): a thread dwelling on the tick
    // count looks again, since what it polls besides the clock may have changed with it.
    void signalled() {
        if (tickDwellers_ != 0) wakeTickDwellers();
    }

    // A thread that only reads the tick count, again and again with no other scheduling point
    // between two reads (a zero-length delay aside), sees nothing new until the tick moves on
    // or someone signals: it waits for either instead of staying runnable read by read, and
    // reads on when it wakes. Called before the read; sawTick() after it.
    void dwellOnTick() {
        const Context* self = current_;
        // Another read since, the tick moved on, or alone at its last read (it spins on with
        // growing steps in busyRead instead): no dwell.
        if (self->points != self->tickPoints || now_ >= self->tickWake ||
            (spinner_ == self && spinMark_ == activity_ && lastAlone_)) {
            return;
        }
        dwellOnTickAgain();
    }
    void sawTick(int64_t tick, int64_t increment) {
        current_->tickWake = (tick + 1) * increment;
        current_->tickPoints = current_->points;
    }
    // A zero-length delay yields without ending a dwell: `before` is the caller's count of
    // points before it.
    void yielded(uint64_t before) {
        if (current_->tickPoints == before) current_->tickPoints = current_->points;
    }
    uint64_t nextWaitSeq() { return ++waitSeq_; }

    Random& random() { return rng_; }
    const std::vector<std::string>& scheduleTrace() const;
    // A clock read or another busy-wait step costing `cost`: the clock moves
    // on (further when the caller spins alone), due hardware runs, and it is
    // a scheduling point. Returns the time the read saw.
    int64_t busyRead(int64_t cost);
    // A stall: exactly its length, then a scheduling point.
    void stallFor(int64_t cost);
    const ScheduleStats& stats() const { return stats_; }
    // Every decision so far, folded (0 unless DecisionAudit::digest was set at construction).
    uint64_t decisionDigest() const { return digest_; }

    // The held spin locks: a handful at most, so a flat table in the order taken.
    const std::vector<HeldLock>& locks() const { return locks_; }
    HeldLock* heldLock(const KSPIN_LOCK* lock) {
        // A lock is held once at most; the one asked for is mostly the last taken.
        for (size_t i = locks_.size(); i-- > 0;) {
            if (locks_[i].lock == lock) return &locks_[i];
        }
        return nullptr;
    }
    void addHeldLock(const HeldLock& held) { locks_.push_back(held); }
    void removeHeldLock(HeldLock* held) {
        // Locks mostly go in the reverse order of taking: the last one leaves without a move.
        if (held == &locks_.back()) {
            locks_.pop_back();
        } else {
            locks_.erase(locks_.begin() + (held - locks_.data()));
        }
        // A spinner may take it now.
        if (spinners_ > 0) woke();
    }
    // Whether the activity holds any spin lock (holdsLocks() names the first).
    bool holdsAny(const Context* c) const {
        for (const HeldLock& held : locks_) {
            if (held.owner == c) return true;
        }
        return false;
    }
    // An activity starts or stops spinning on a held lock.
    void spinning(bool starts) { spinners_ += starts ? 1 : -1; }
    bool holdsLocks(const Context* c, std::string* which = nullptr) const;

    std::string describe(const Context* c) const;

    // The deepest use of each activity's stack (the deepest of those with
    // one name) and of each processor's DPC stack.
    std::vector<StackUse> stackUses() const;
    // Runs fn for the test thread on a kernel stack kept for it (driver entry, find-adapter,
    // initialisation, unload called by hbxsim or a test), so that those calls have the
    // budget every other activity has. Where the caller is on a kernel stack already (an
    // activity's, a DPC stack, this one) fn shares it. An overflow stops the machine
    // (MachineStopped on the test thread: call it inside Machine::runGuarded).
    void runOnTestStack(const std::function<void()>& fn);
    // Runs an adapter's start (find-adapter, initialisation, passive initialisation) on a
    // kernel stack of its own, whoever starts it: on the system the plug and play manager's
    // thread starts the adapter, so the caller's frames are not beneath it. Only the
    // stand-in's start path and the miniport's routines share its budget.
    void runAdapterStart(const std::function<void()>& fn);
    // The stand-in's own host machinery (the files it keeps for the machine: registry,
    // firmware variables) is no kernel code: it runs on the machine's hardware stack, not on
    // the kernel stack of the activity that asked for it.
    void runHostWork(Callback& fn);
    // A device model reached through one of its registers: on the machine's hardware stack
    // too (directly where the caller is on it already, or on the host thread's own stack).
    void runOnHardwareStack(void (*fn)(void*), void* argument);

private:
    struct TraceRecord {
        int64_t time = 0;
        int processor = 0;
        const std::string* context = nullptr;  // an activity, or else the work's name
        WorkName work;
    };

    void reschedule(Context* self);
    bool decideAlone(Context* self);
    bool handOver(Context* self, Context* next, size_t among);
    void resumed(Context* self);
    __attribute__((noinline)) void stoppedMeanwhile(Context* self);
    __attribute__((noinline)) void endRun(Context* self, bool letsGo, int result);
    __attribute__((noinline)) void candidates(Context* self, int released);  // into cands_
    __attribute__((noinline)) void nobodyCanRun(Context* self);
    __attribute__((noinline)) int64_t spinStep(Context* self, int64_t cost);
    void scan();                                   // every resumable activity into cands_
    bool soloHolds(Context* self, int released);
    bool alone(Context* self, int released) const;
    void checkAlone(Context* self);
    int runCondition(bool someoneCanRun);
    void noteDecision(const Context* self, const Context* next, size_t among) {
        if (!digesting_) return;
        for (uint64_t v : {static_cast<uint64_t>(now_), uint64_t{self->id}, uint64_t{next->id}, uint64_t{among},
                           static_cast<uint64_t>(static_cast<int64_t>(next->processor))}) {
            digest_ = (digest_ ^ v) * 0x100000001B3ull;
        }
    }
    void woke() { ++wakeups_; }
    void trace(const Context* c, int processor);
    void trace(const WorkName& w, int processor);
    void record(TraceRecord r);
    bool resumable(Context* c);
    bool hasAllowedWork(const Processor& p, KIRQL irql, bool interruptsOnly) const;
    bool freeProcessorFor(const Context* c) const;
    bool allowedOn(const Context* c, unsigned p) const {
        return c->anyProcessor || (p < c->allowed.size() && c->allowed[p] != 0);
    }
    void acquireProcessor(Context* c);
    __attribute__((noinline)) unsigned pickFree(const Context* c, unsigned otherwise);
    void releaseProcessor(Context* c);
    void deliverPending(Context* c) {
        if (c->processor < 0) return;
        Processor& p = processors_[static_cast<unsigned>(c->processor)];
        if (p.interrupts.empty() && (p.dpcs.empty() || p.irql >= DISPATCH_LEVEL)) return;  // nothing it could take
        deliverWork(c, p);
    }
    // Runs what the processor has for the activity: from the activity's own
    // stack it switches to the DPC stack first and takes and runs the work
    // there (deliverOnDpcStack); over a DPC it is on that stack already.
    __attribute__((noinline)) void deliverWork(Context* c, Processor& p);
    static void deliverOnDpcStack(void* processor);
    void deliverLoop(Context* c, Processor& p);
    __attribute__((noinline)) bool takeWork(Processor& p, Work* out);  // its look at the queues keeps to its own frame
    void runNested(Context* c, Processor& p, Work& w);
    // The cold ends of a delivery: out of line, so that the frames under a
    // driver routine that reach a scheduling point stay small.
    __attribute__((noinline, cold)) void mapDpcStack(Processor& p);
    __attribute__((noinline, cold)) void dpcStackOverflowed(Context* c, Processor& p);
    __attribute__((noinline, cold)) void dpcBudgetBreached(Context* c, Processor& p, size_t reached);
    __attribute__((noinline, cold)) void workReturnedAtIrql(Processor& p, const Work& w);
    __attribute__((noinline, cold)) void workReturnedHolding(const HeldLock& held, const Work& w);
    [[noreturn]] __attribute__((noinline, cold)) void throwStopped();
    [[noreturn]] __attribute__((noinline, cold)) void throwTornDown();
    void transfer(Context* from, Context* to);
    void transferFinal(Context* from, Context* to);
    void switchTo(Context* from, Context* to, bool ends);
    static void fiberEntry(void* context);
    [[noreturn]] static void stackOverflowed(void* context, const StackOverflow& overflow);
    void runWork(Work& w);
    void runHardware(Callback& fn);
    // A breach of the driver's stack budget on `area` (read from its paint at
    // a switch away from it or a return from it) stops the machine. This runs
    // at every hand-off: `describe` builds the report's text only on a breach.
    template <class Describe>
    void checkStackBudget(const StackArea& area, Describe&& describe) {
        if (area.budgetReported || !Fiber::roomBelowBudget(area)) return;
        const size_t reached = Fiber::overBudget(area);
        if (__builtin_expect(reached != 0, 0)) budgetBreached(area, reached, describe);
    }
    template <class Describe>
    __attribute__((noinline, cold)) void budgetBreached(const StackArea& area, size_t reached, Describe& describe) {
        reportStackBudget(area, reached, describe());
    }
    void reportStackBudget(const StackArea& area, size_t reached, const std::string& where);
    std::string whoseStack(const Context* c, const StackArea* on) const;
    void noteStackUse(const std::string& who, size_t deepest, size_t bytes);
    void reportStackUses() const;
    Context* runBody(Context* c);
    __attribute__((noinline, cold)) void threadThrew(Context* c, const char* what);
    __attribute__((noinline)) Context* threadEnded(Context* c);
    void fireDue();
    void moveClock(int64_t t);
    __attribute__((noinline)) void fireUntil(int64_t t);
    void fireHere(int64_t t);
    static void fireOnHardwareStack(void* scheduler);
    __attribute__((noinline, cold)) void mapHardwareStack();
    __attribute__((noinline, cold)) void hardwareStackOverflowed();
    void watch(int64_t before);
    void deadlock(Context* self);
    __attribute__((noinline)) void wakeTickDwellers();
    __attribute__((noinline)) void tickMoved();
    __attribute__((noinline)) void dwellOnTickAgain();

    Machine::Impl& machine_;
    Random rng_;
    std::vector<Processor> processors_;
    std::vector<Context*> contexts_;  // creation order; owned
    std::vector<Context*> live_;      // the same less those that ended (what a decision looks at)
    Candidates cands_;                // a decision's candidates (kept: decisions allocate nothing)
    std::vector<unsigned> freeScratch_;  // the free processors a moving activity may take (kept likewise)
    Context* test_ = nullptr;
    Context* current_ = nullptr;
    int64_t now_ = 0;
    std::multimap<std::pair<int64_t, uint64_t>, TimedEntry> timed_;
    // Fired entries' nodes, emptied; some made up front, so that setting a timed event
    // allocates nothing under the driver routine that sets it (an allocation there costs
    // the sanitizer build's stack more than the rest of the call).
    static constexpr size_t kSpareTimed = 64;
    NodeStash<std::multimap<std::pair<int64_t, uint64_t>, TimedEntry>, kSpareTimed> spareTimed_;
    uint64_t timedSeq_ = 0;
    uint64_t waitSeq_ = 0;
    bool firing_ = false;
    std::vector<HeldLock> locks_;
    int spinners_ = 0;
    // What tick dwellers wait on (its address), and how many may be waiting.
    char tickDwell_ = 0;
    unsigned tickDwellers_ = 0;
    int64_t tickWakeAt_ = INT64_MAX;  // the earliest of the dwellers' next ticks
    bool tracing_;
    uint64_t traceLimit_;
    std::vector<TraceRecord> ring_;
    uint64_t traced_ = 0;  // records ever written (the ring keeps the last traceLimit_)
    mutable std::vector<std::string> traceText_;
    mutable uint64_t traceTextAt_ = UINT64_MAX;

    // Busy waiting: anything that could change who may run bumps activity_;
    // a read by the activity that read last, with activity_ unchanged since
    // and nobody else able to run then, continues a spin.
    uint64_t activity_ = 0;
    Context* spinner_ = nullptr;
    uint64_t spinMark_ = 0;
    int64_t spinStep_ = 0;
    bool lastAlone_ = false;

    // The solo decision. wakeups_ counts what can make an activity other than the running
    // one able to run: a wake, queued work, a thread created, a lock released while someone
    // spins. A decision whose scan found only its caller remembers the count and the
    // processor the caller had just let go of (-1 none); until the count moves, the same
    // caller letting go of the same processor (or keeping its own) is alone again.
    uint64_t wakeups_ = 0;
    Context* soloSelf_ = nullptr;
    uint64_t soloWakeups_ = 0;
    int soloReleased_ = -1;
    bool checkSolo_ = false;
    bool fullDecisions_ = false;
    bool decideInline_ = false;  // solo decisions where the caller stands (neither checked nor forced the long way)
    bool digesting_ = false;
    uint64_t digest_ = 0xCBF29CE484222325ull;

    ScheduleStats stats_;
    bool shuttingDown_ = false;
    Context* finalNext_ = nullptr;  // where an ending activity's fiber goes last

    // Device models are no driver code: their events run on a stack of
    // their own, not on the kernel stack of the activity whose clock read
    // let them run.
    KernelStack hardwareStack_;
    int64_t fireLimit_ = 0;         // where the walk on the hardware stack stops
    StackOverflow hardwareOverflow_;  // how far a hardware event that overflowed reached
    KernelStack testStack_;  // runOnTestStack's
    KernelStack startStack_;  // runAdapterStart's
    std::vector<StackUse> stackUses_;
};

}  // namespace hbxos
