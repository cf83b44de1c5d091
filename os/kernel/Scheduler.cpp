#include "os/kernel/Scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "os/kernel/MachineImpl.h"

namespace hbxos {

namespace {
const char* stateName(ContextState s) {
    switch (s) {
    case ContextState::Ready: return "ready";
    case ContextState::Waiting: return "waiting";
    case ContextState::Spinning: return "spinning";
    case ContextState::IdleWait: return "idle";
    case ContextState::RunUntil: return "driving";
    case ContextState::Finished: return "finished";
    }
    return "?";
}
}  // namespace

Scheduler::Scheduler(Machine::Impl& machine, const MachineConfig& config)
    : machine_(machine),
      rng_(config.seed),
      tracing_(config.traceSchedule && config.scheduleTraceLimit > 0),
      traceLimit_(config.scheduleTraceLimit),
      checkSolo_(config.checkSoloDecisions),
      fullDecisions_(audit().fullDecisions),
      decideInline_(!checkSolo_ && !fullDecisions_),
      digesting_(audit().digest) {
    std::vector<ProcessorSpec> specs = config.topology;
    if (specs.empty()) {
        unsigned n = std::max(1u, config.processors);
        for (unsigned i = 0; i < n; ++i) {
            ProcessorSpec s;
            s.core = i;
            s.module = i;
            specs.push_back(s);
        }
    }
    processors_.resize(specs.size());
    freeScratch_.reserve(specs.size());
    locks_.reserve(16);  // a handful are held at once: taking one never allocates
    std::map<uint16_t, unsigned> perGroup;
    for (unsigned i = 0; i < specs.size(); ++i) {
        unsigned number = perGroup[specs[i].group]++;
        // A group's affinity is one 64-bit mask.
        if (number >= 64) throw std::invalid_argument("machine topology: more than 64 processors in a group");
        processors_[i].index = i;
        processors_[i].spec = specs[i];
        processors_[i].number = static_cast<uint8_t>(number);
        // Room for the work a processor usually has queued at once, made here rather than
        // under the routine that queues it.
        processors_[i].dpcs.reserve(16);
        processors_[i].interrupts.reserve(16);
    }
    for (size_t i = 0; i < kSpareTimed; ++i) {
        auto made = timed_.emplace(std::make_pair(int64_t{0}, uint64_t{0}), TimedEntry{});
        spareTimed_.keep(timed_.extract(made));
    }

    // The constructing host thread is the test thread, running on processor 0.
    test_ = new Context;
    test_->id = 0;
    test_->name = "test";
    test_->kind = ContextKind::Test;
    test_->kthread.Header.Type = kThreadObjectType;
    test_->kthread.context = test_;
    contexts_.push_back(test_);
    live_.push_back(test_);
    test_->processor = 0;
    processors_[0].occupant = test_;
    test_->scheduler = this;
    current_ = test_;

    for (auto& p : processors_) {
        auto* idle = new Context;
        idle->id = static_cast<unsigned>(contexts_.size());
        idle->name = "idle" + std::to_string(p.index);
        idle->kind = ContextKind::Idle;
        idle->state = ContextState::IdleWait;
        idle->kthread.Header.Type = kThreadObjectType;
        idle->kthread.context = idle;
        idle->lastProcessor = p.index;
        idle->scheduler = this;
        idle->body = [this, idle] {
            for (;;) {
                idle->state = ContextState::IdleWait;
                block();
            }
        };
        p.idle = idle;
        contexts_.push_back(idle);
        live_.push_back(idle);
    }
    cands_.makeRoom(live_.size());
}

DecisionAudit& Scheduler::audit() {
    static DecisionAudit settings;
    return settings;
}

Scheduler::~Scheduler() {
    shutdown();
    reportStackUses();
    for (Context* c : contexts_) delete c;
}

void Scheduler::shutdown() {
    // Each activity still parked somewhere gets the baton once more and
    // unwinds its own stack; one at a time, so stand-in destructors on the way
    // never interleave.
    shuttingDown_ = true;
    for (Context* c : contexts_) {
        if (c == test_ || c->hostDone) continue;
        if (!c->fiber.prepared()) {
            c->hostDone = true;  // never ran: nothing to unwind
            continue;
        }
        current_ = c;
        Fiber::switchTo(test_->fiber, c->fiber);
        current_ = test_;
    }
}

Context* Scheduler::createThread(std::function<void()> body, std::string name) {
    auto* c = new Context;
    c->id = static_cast<unsigned>(contexts_.size());
    c->name = std::move(name);
    c->kind = ContextKind::System;
    c->kthread.Header.Type = kThreadObjectType;
    c->kthread.context = c;
    c->kthread.references = 1;
    c->body = std::move(body);
    c->scheduler = this;
    c->lastProcessor = static_cast<unsigned>(rng_.below(processors_.size()));
    contexts_.push_back(c);
    live_.push_back(c);
    cands_.makeRoom(live_.size());
    ++activity_;
    woke();
    return c;
}

void Scheduler::fiberEntry(void* context) {
    auto* c = static_cast<Context*>(context);
    Scheduler& s = *c->scheduler;
    // Everything the body built is gone once runBody returns: the last switch
    // leaves nothing behind on this stack that would need unwinding.
    Context* next = s.runBody(c);
    s.checkStackBudget(c->fiber.ownStack(), [c] { return "in '" + c->name + "'"; });
    s.noteStackUse(c->name, c->fiber.deepestUse(), Fiber::stackBytes());
    s.current_ = next;
    ++s.stats_.handOffs;
    Fiber::switchTo(c->fiber, next->fiber, true);
}

// Its frame lies beneath every frame of the thread's body: what follows the body is out of
// line (threadThrew, threadEnded).
Context* Scheduler::runBody(Context* c) {
    bool unwound = false;
    try {
        if (machine_.stopped) parkStopped();
        deliverPending(c);
        c->body();
    } catch (const MachineStopped&) {
        unwound = true;
    } catch (const ThreadExit&) {
    } catch (const std::exception& e) {
        threadThrew(c, e.what());
    } catch (...) {
        threadThrew(c, nullptr);
    }

    if (unwound || shuttingDown_) {
        c->hostDone = true;
        return test_;
    }
    return threadEnded(c);
}

void Scheduler::threadThrew(Context* c, const char* what) {
    machine_.violation("thread", "thread '" + c->name + "' ended with an exception" +
                                     (what != nullptr ? std::string(": ") + what : std::string()));
}

// A normal end: the thread object becomes signalled and the baton moves on.
Context* Scheduler::threadEnded(Context* c) {
    if (c->processor >= 0 && processors_[static_cast<unsigned>(c->processor)].irql != PASSIVE_LEVEL) {
        machine_.violation("irql", "thread '" + c->name + "' ended at IRQL " +
                                       std::to_string(processors_[static_cast<unsigned>(c->processor)].irql));
    }
    std::string held;
    if (holdsLocks(c, &held)) machine_.violation("spinlock", "thread '" + c->name + "' ended holding spin lock " + held);
    c->state = ContextState::Finished;
    live_.erase(std::find(live_.begin(), live_.end(), c));
    c->kthread.Header.SignalState = 1;
    wakeWaiters(&c->kthread, true, STATUS_SUCCESS);
    finalNext_ = nullptr;
    bool parked = false;
    try {
        reschedule(c);  // picks who goes on (finalNext_)
    } catch (const MachineStopped&) {
        parked = true;  // parked by a deadlock report and released at tear-down
    }
    if (parked || finalNext_ == nullptr) {
        c->hostDone = true;
        return test_;
    }
    return finalNext_;
}

// ---------------------------------------------------------------- baton

void Scheduler::switchTo(Context* from, Context* to, bool ends) {
    if (const StackArea* on = Fiber::stackInUse()) checkStackBudget(*on, [&] { return whoseStack(from, on); });
    ++stats_.handOffs;
    soloSelf_ = nullptr;
    ++activity_;
    if (!to->fiber.prepared() && to != test_) to->fiber.prepare(&Scheduler::fiberEntry, to, &Scheduler::stackOverflowed);
    Fiber::switchTo(from->fiber, to->fiber, ends);
}

void Scheduler::transfer(Context* from, Context* to) {
    current_ = to;
    switchTo(from, to, false);
    if (shuttingDown_) throwTornDown();
}

void Scheduler::transferFinal(Context* from, Context* to) {
    // The fiber's last switch happens once its frames are gone (fiberEntry).
    from->hostDone = true;
    current_ = to;
    finalNext_ = to;
    if (!to->fiber.prepared() && to != test_) to->fiber.prepare(&Scheduler::fiberEntry, to, &Scheduler::stackOverflowed);
}

void Scheduler::throwStopped() { throw MachineStopped("machine stopped: " + machine_.stopReason); }

void Scheduler::throwTornDown() { throw MachineStopped("machine torn down"); }

void Scheduler::parkStopped() {
    Context* self = current_;
    if (self == test_) throwStopped();
    transfer(self, test_);
    throw MachineStopped("machine stopped");
}

// ---------------------------------------------------------------- decisions

inline bool Scheduler::freeProcessorFor(const Context* c) const {
    for (const auto& p : processors_) {
        if (p.occupant == nullptr && allowedOn(c, p.index)) return true;
    }
    return false;
}

bool Scheduler::hasAllowedWork(const Processor& p, KIRQL irql, bool interruptsOnly) const {
    for (const auto& w : p.interrupts) {
        if (w.irql > irql) return true;
    }
    return !interruptsOnly && irql < DISPATCH_LEVEL && !p.dpcs.empty();
}

bool Scheduler::resumable(Context* c) {
    switch (c->state) {
    case ContextState::Finished:
    case ContextState::Waiting:
    case ContextState::RunUntil:
        return false;
    case ContextState::Ready:
        return c->processor >= 0 || freeProcessorFor(c);
    case ContextState::Spinning: {
        const Processor& p = processors_[static_cast<unsigned>(c->processor)];
        return heldLock(c->spinLock) == nullptr || hasAllowedWork(p, p.irql, true);
    }
    case ContextState::IdleWait: {
        const Processor& p = processors_[c->lastProcessor];
        return p.occupant == nullptr && (!p.dpcs.empty() || !p.interrupts.empty());
    }
    }
    return false;
}

// Inlined into the full decision, whose cost is mostly calls of this size.
__attribute__((always_inline)) inline void Scheduler::scan() {
    // The free processors, found once for every activity that may want one.
    unsigned freeCount = 0;
    unsigned firstFree = 0;
    for (const auto& p : processors_) {
        if (p.occupant != nullptr) continue;
        if (freeCount++ == 0) firstFree = p.index;
    }
    Context** out = cands_.room();
    for (Context* c : live_) {
        const ContextState state = c->state;
        if (state == ContextState::Ready) {
            // resumable(): on a processor, or one is free that it may run on
            if (c->processor >= 0 ||
                (freeCount > 0 && (c->anyProcessor || allowedOn(c, firstFree) ||
                                   (freeCount > 1 && freeProcessorFor(c))))) {
                *out++ = c;
            }
        } else if (state == ContextState::IdleWait) {
            const Processor& p = processors_[c->lastProcessor];
            if (p.occupant == nullptr && (!p.dpcs.empty() || !p.interrupts.empty())) *out++ = c;
        } else if (state == ContextState::Spinning) {
            if (resumable(c)) *out++ = c;
        }
        // Waiting, driving (the test thread in runUntil) or finished: not a candidate.
    }
    // A thread dwelling on the tick count goes on when nobody else can (before the clock
    // moves), as a spinner alone would.
    if (out == cands_.room() && tickDwellers_ != 0) {
        for (Context* c : live_) {
            if (c->state == ContextState::Waiting && c->waitObject == &tickDwell_ &&
                (c->processor >= 0 || (freeCount > 0 && (c->anyProcessor || allowedOn(c, firstFree) ||
                                                          (freeCount > 1 && freeProcessorFor(c)))))) {
                *out++ = c;
            }
        }
    }
    cands_.filled(out);
}

// Since the caller last found itself alone nothing happened that makes another activity
// able to run: nobody woke and no work, thread or free lock came. The processors look as
// they did then, or fuller: the caller let go of the same one as then, or of none.
inline bool Scheduler::soloHolds(Context* self, int released) {
    return !fullDecisions_ && soloSelf_ == self && soloWakeups_ == wakeups_ && (released < 0 || released == soloReleased_) &&
           self->state == ContextState::Ready && !machine_.stopped && !shuttingDown_ &&
           (self->processor >= 0 || freeProcessorFor(self));
}

// soloHolds() for the common case, where the caller goes on where it is: it keeps its
// processor, or let go of the very one it let go of when it was last found alone and may run
// there (so taking it back draws nothing from the PRNG).
inline bool Scheduler::alone(Context* self, int released) const {
    if (fullDecisions_ || soloSelf_ != self || soloWakeups_ != wakeups_ || self->state != ContextState::Ready ||
        machine_.stopped || shuttingDown_) {
        return false;
    }
    if (released < 0) return self->processor >= 0;
    return released == soloReleased_ && allowedOn(self, static_cast<unsigned>(released));
}

// Checked builds: the full decision must find nobody but the caller either.
void Scheduler::checkAlone(Context* self) {
    scan();
    if (cands_.size() == 1 && cands_[0] == self) return;
    std::ostringstream m;
    m << "a solo decision for '" << self->name << "' would have left out:";
    for (Context* c : cands_) {
        if (c != self) m << " '" << c->name << "'";
    }
    soloSelf_ = nullptr;
    machine_.violation("scheduler", m.str());
}

// What the test thread driving the machine makes of the decision: 2 the run goes on, else
// the result its runUntil returns (it then takes the baton).
__attribute__((always_inline)) inline int Scheduler::runCondition(bool someoneCanRun) {
    if (test_->state != ContextState::RunUntil) return 2;
    if (machine_.stopped) return -1;
    if (test_->pred != nullptr && (*test_->pred)()) return 1;
    if (now_ > test_->deadline) return -1;
    int64_t due = 0;
    if (!someoneCanRun && (!nextDue(&due) || due > test_->deadline)) return 0;
    return 2;
}

// Out of line: its look at every activity keeps temporaries that would otherwise sit in
// the frame of every scheduling point, under the driver's frames.
void Scheduler::candidates(Context* self, int released) {
    if (soloHolds(self, released)) {
        ++stats_.soloDecisions;
        if (checkSolo_) checkAlone(self);
        cands_.clear();
        cands_.push_back(self);
    } else {
        scan();
        if (cands_.size() == 1 && cands_[0] == self && self->state == ContextState::Ready) {
            soloSelf_ = self;
            soloWakeups_ = wakeups_;
            soloReleased_ = released;
        } else {
            soloSelf_ = nullptr;
        }
    }
    const int result = runCondition(!cands_.empty());
    if (result != 2) {
        test_->runResult = result;
        cands_.clear();
        cands_.push_back(test_);
    }
}

__attribute__((always_inline)) inline void Scheduler::acquireProcessor(Context* c) {
    if (c->processor >= 0) return;
    unsigned chosen = c->lastProcessor;
    if (c->kind != ContextKind::Idle) {
        const bool lastFree = processors_[chosen].occupant == nullptr && allowedOn(c, chosen);
        if (!lastFree) chosen = pickFree(c, chosen);
    }
    Processor& p = processors_[chosen];
    if (p.occupant != nullptr) {
        // Only the driving test thread can come back with every processor
        // taken (by paused activities); it stays off-processor until its next
        // scheduling point.
        return;
    }
    p.occupant = c;
    p.irql = c->savedIrql;
    c->processor = static_cast<int>(chosen);
    c->lastProcessor = chosen;
}

// A free processor the activity may take, drawn at random (`otherwise` when none is).
unsigned Scheduler::pickFree(const Context* c, unsigned otherwise) {
    std::vector<unsigned>& free = freeScratch_;
    free.clear();
    for (const auto& p : processors_) {
        if (p.occupant == nullptr && allowedOn(c, p.index)) free.push_back(p.index);
    }
    return free.empty() ? otherwise : free[rng_.below(free.size())];
}

inline void Scheduler::releaseProcessor(Context* c) {
    if (c->processor < 0) return;
    Processor& p = processors_[static_cast<unsigned>(c->processor)];
    c->savedIrql = p.irql;
    c->lastProcessor = p.index;
    if (p.occupant == c) p.occupant = nullptr;
    p.irql = PASSIVE_LEVEL;
    c->processor = -1;
}

std::string WorkName::text() const {
    // Appended piece by piece: "@" + std::to_string() inserts at the front of
    // a temporary, which GCC 12 at -O3 takes for an overlapping copy.
    std::string t = prefix;
    t += std::to_string(number);
    if (irql >= 0) {
        t += '@';
        t += std::to_string(irql);
    }
    return t;
}

void Scheduler::record(TraceRecord r) {
    if (ring_.size() < traceLimit_) {
        ring_.push_back(r);
    } else {
        ring_[traced_ % traceLimit_] = r;
    }
    ++traced_;
}

void Scheduler::trace(const Context* c, int processor) {
    if (!tracing_) return;
    TraceRecord r;
    r.time = now_;
    r.processor = processor;
    r.context = &c->name;
    record(r);
}

void Scheduler::trace(const WorkName& w, int processor) {
    if (!tracing_) return;
    TraceRecord r;
    r.time = now_;
    r.processor = processor;
    r.work = w;
    record(r);
}

// The decision made: `next` goes on, chosen among `among`. False when the caller's host thread
// ends: it must not touch the machine any more.
__attribute__((always_inline)) inline bool Scheduler::handOver(Context* self, Context* next, size_t among) {
    lastAlone_ = among == 1 && next == self;
    if (next->processor < 0) acquireProcessor(next);
    noteDecision(self, next, among);
    if (next == self) return true;
    trace(next, next->processor);
    if (self->state == ContextState::Finished) {
        transferFinal(self, next);
        return false;
    }
    transfer(self, next);
    return true;
}

// The caller has the baton again.
__attribute__((always_inline)) inline void Scheduler::resumed(Context* self) {
    if (__builtin_expect(machine_.stopped, 0)) {
        stoppedMeanwhile(self);
        return;
    }
    if (self->state != ContextState::RunUntil) deliverPending(self);
}

// The machine stopped while the caller waited for the baton: the test thread hears of it (in
// runUntil, from its result), any other activity parks.
void Scheduler::stoppedMeanwhile(Context* self) {
    if (self == test_) {
        if (self->state == ContextState::RunUntil) return;
        throwStopped();
    }
    parkStopped();
}

// A solo decision ends the run the test thread drives (its run condition gave `result`): the
// test thread takes the baton.
void Scheduler::endRun(Context* self, bool letsGo, int result) {
    if (letsGo) releaseProcessor(self);
    test_->runResult = result;
    handOver(self, test_, 1);
    resumed(self);
}

// A ready caller's point when it is alone as at its last point (see alone()), decided where it
// stands: it keeps its processor throughout. The full path lets go of the processor and takes
// it back, which leaves the processor as it was and the caller's saved IRQL and last processor
// as written here. False when the caller is not known to be alone: the full path decides.
// Checked builds take the full path, which checks every solo decision. The callers have seen
// that the machine runs on (not stopped, not torn down).
__attribute__((always_inline)) inline bool Scheduler::decideAlone(Context* self) {
    if (!decideInline_ || soloSelf_ != self || soloWakeups_ != wakeups_ || self->processor < 0) return false;
    const unsigned at = static_cast<unsigned>(self->processor);
    Processor& p = processors_[at];
    const bool letsGo = self->nestDepth == 0 && p.irql < DISPATCH_LEVEL;
    if (letsGo && (soloReleased_ != static_cast<int>(at) || !allowedOn(self, at))) return false;
    ++stats_.decisions;
    ++stats_.soloDecisions;
    const int result = runCondition(true);
    if (__builtin_expect(result != 2, 0)) {
        endRun(self, letsGo, result);
        return true;
    }
    if (letsGo) {
        self->savedIrql = p.irql;
        self->lastProcessor = at;
    }
    lastAlone_ = true;
    noteDecision(self, self, 1);
    resumed(self);
    return true;
}

const std::vector<std::string>& Scheduler::scheduleTrace() const {
    if (traceTextAt_ == traced_) return traceText_;
    traceText_.clear();
    traceText_.reserve(ring_.size());
    const uint64_t first = traced_ > ring_.size() ? traced_ - ring_.size() : 0;
    for (uint64_t i = first; i < traced_; ++i) {
        const TraceRecord& r = ring_[ring_.size() < traceLimit_ ? i : i % traceLimit_];
        traceText_.push_back(std::to_string(r.time) + " " + std::to_string(r.processor) + " " +
                             (r.context != nullptr ? *r.context : r.work.text()));
    }
    traceTextAt_ = traced_;
    return traceText_;
}

void Scheduler::point() {
    Fiber::standInEntered();
    ++activity_;
    ++current_->points;
    // Inside a hardware event nothing switches: the event finishes first. An
    // activity unwinding at tear-down runs its destructors to the end.
    if (firing_ || shuttingDown_) return;
    // While the dump stack writes, its thread is the only one the system runs.
    if (machine_.dumping) return;
    Context* self = current_;
    if (machine_.stopped) {
        if (self == test_) return;
        parkStopped();
    }
    self->state = ContextState::Ready;
    if (!decideAlone(self)) reschedule(self);
}

void Scheduler::block() {
    Fiber::standInEntered();
    ++activity_;
    ++current_->points;
    if (machine_.dumping) machine_.fail("dump", "a wait while the dump stack writes: nothing else runs to end it");
    reschedule(current_);
}

int64_t Scheduler::busyRead(int64_t cost) {
    Fiber::standInEntered();
    Context* self = current_;
    ++self->points;
    int64_t step = cost;
    // A spin goes on: the same activity reads again, nothing happened since its
    // last read and nobody else could run then. Read by read, the clock would
    // creep on with nothing else running until the next due event, the limit
    // of the test's run, or whatever the spinner waits for: growing steps get
    // there in few reads without passing the first two.
    if (spinner_ == self && spinMark_ == activity_ && lastAlone_ && !firing_ && !machine_.stopped) {
        step = spinStep(self, cost);
    } else {
        spinStep_ = cost;
    }
    moveClock(now_ + step);
    const int64_t t = now_;
    const uint64_t before = activity_;
    lastAlone_ = false;
    if (!firing_ && !shuttingDown_ && !machine_.dumping) {
        if (machine_.stopped) {
            if (self != test_) parkStopped();
        } else {
            self->state = ContextState::Ready;
            if (!decideAlone(self)) reschedule(self);
        }
    }
    spinner_ = self;
    spinMark_ = activity_;
    if (activity_ != before) lastAlone_ = false;
    return t;
}

// How far a read that continues a spin moves the clock. Out of line, as busyRead's frame lies
// under every driver routine that reads the clock.
int64_t Scheduler::spinStep(Context* self, int64_t cost) {
    const bool driving = test_->state == ContextState::RunUntil && self != test_;
    if (driving && test_->pred != nullptr && (*test_->pred)()) {
        spinStep_ = cost;
        return cost;
    }
    constexpr int64_t kMaxSpinStep = 10'000;  // 1 ms
    spinStep_ = std::min(kMaxSpinStep, std::max(cost, spinStep_ * 2));
    int64_t room = INT64_MAX;
    int64_t due = 0;
    if (nextDue(&due)) room = due - now_;
    if (driving && test_->deadline < INT64_MAX) room = std::min(room, test_->deadline + 1 - now_);
    const int64_t step = std::max(cost, std::min(spinStep_, room));
    if (step > cost) ++stats_.clockJumps;
    return step;
}

void Scheduler::stallFor(int64_t cost) {
    moveClock(now_ + cost);
    point();
}

int Scheduler::runUntil(const std::function<bool()>* pred, int64_t deadline) {
    Context* self = current_;
    if (machine_.stopped) return -1;
    if (self != test_) {
        machine_.violation("usage", "the machine was driven (runUntil/runUntilIdle/advance) from '" + self->name +
                                        "'; only the test thread drives it");
        return -1;
    }
    self->state = ContextState::RunUntil;
    self->pred = pred;
    self->deadline = deadline;
    self->runResult = 0;
    try {
        reschedule(self);
    } catch (const MachineStopped&) {
        self->state = ContextState::Ready;
        self->pred = nullptr;
        return -1;
    }
    self->state = ContextState::Ready;
    self->pred = nullptr;
    return machine_.stopped ? -1 : self->runResult;
}

void Scheduler::reschedule(Context* self) {
    if (shuttingDown_ && self != test_) {
        if (std::uncaught_exceptions() == 0) throwTornDown();
        return;
    }
    for (;;) {
        if (machine_.stopped && self != test_) {
            if (self->state != ContextState::Finished) parkStopped();
            releaseProcessor(self);
            transferFinal(self, test_);
            return;
        }
        if (machine_.stopped && self->state != ContextState::Ready && self->state != ContextState::RunUntil) {
            throwStopped();  // the test thread cannot block now
        }

        // An activity paused below DISPATCH_LEVEL does not keep its processor.
        int released = -1;
        if (self->processor >= 0 && self->nestDepth == 0 &&
            (processors_[static_cast<unsigned>(self->processor)].irql < DISPATCH_LEVEL ||
             self->state == ContextState::Finished)) {
            released = self->processor;
            releaseProcessor(self);
        }

        ++stats_.decisions;
        if (alone(self, released)) {
            // Most points end here: the caller is alone as it was at its last point, and goes
            // on where it is, as the full decision below would have it (one candidate: no
            // PRNG draw; its own processor back: no draw either; no trace line, no hand-off).
            ++stats_.soloDecisions;
            if (checkSolo_) checkAlone(self);
            const int result = runCondition(true);
            if (result == 2) {
                if (released >= 0 && processors_[static_cast<unsigned>(released)].occupant == nullptr) {
                    Processor& p = processors_[static_cast<unsigned>(released)];
                    p.occupant = self;
                    p.irql = self->savedIrql;
                    self->processor = released;
                }
                lastAlone_ = true;
                noteDecision(self, self, 1);
                break;
            }
            test_->runResult = result;
            cands_.clear();
            cands_.push_back(test_);
        } else {
            candidates(self, released);
        }
        if (cands_.empty()) {
            nobodyCanRun(self);
            continue;
        }
        Context* next = cands_.size() == 1 ? cands_[0] : cands_[rng_.below(cands_.size())];
        if (!handOver(self, next, cands_.size())) return;
        break;
    }
    resumed(self);
}


// Nothing can run now: the clock moves to the next due event, or every activity is blocked.
void Scheduler::nobodyCanRun(Context* self) {
    int64_t due = 0;
    if (nextDue(&due)) {
        advanceTo(due);
        return;
    }
    deadlock(self);
}

void Scheduler::deadlock(Context* self) {
    (void)self;
    std::ostringstream msg;
    msg << "every activity is blocked:";
    for (Context* c : contexts_) {
        if (c->kind == ContextKind::Idle || c->state == ContextState::Finished) continue;
        msg << " " << describe(c) << ";";
    }
    machine_.violation("deadlock", msg.str());
    // The test thread takes the baton back whatever it was doing.
    if (current_ != test_) {
        acquireProcessor(test_);
        parkStopped();
    }
    throwStopped();
}

std::string Scheduler::describe(const Context* c) const {
    std::ostringstream s;
    s << "'" << c->name << "' " << stateName(c->state);
    if (c->state == ContextState::Waiting) s << " in " << c->waitRoutine;
    if (c->state == ContextState::Spinning) s << " on spin lock " << static_cast<const void*>(c->spinLock);
    return s.str();
}

// ---------------------------------------------------------------- nested work

// The interrupt of the highest IRQL above the processor's (the first queued of those), else the
// first DPC where the processor is below DISPATCH_LEVEL.
bool Scheduler::takeWork(Processor& p, Work* out) {
    WorkQueue& interrupts = p.interrupts;
    const size_t queued = interrupts.size();
    size_t best = queued;
    KIRQL above = p.irql;
    for (size_t i = 0; i < queued; ++i) {
        const KIRQL irql = interrupts.at(i).irql;
        if (irql > above) {
            above = irql;
            best = i;
        }
    }
    if (best < queued) {
        interrupts.take(best, out);
        return true;
    }
    if (p.irql < DISPATCH_LEVEL && !p.dpcs.empty()) {
        p.dpcs.take(0, out);
        if (out->kind == Work::Kind::Dpc) {
            machine_.leaveQueuedDpc(out->dpc);
            out->dpc->Inserted = 0;
        }
        return true;
    }
    return false;
}

void Scheduler::deliverWork(Context* c, Processor& p) {
    Fiber::standInEntered();
    if (c->nestDepth > 0) {
        // A scheduling point inside a DPC or an interrupt: on the DPC stack already.
        deliverLoop(c, p);
        return;
    }
    // The first DPC or interrupt over an activity leaves its stack for the
    // processor's DPC stack; taking work from the queues, the checks around
    // each routine and any interrupt over a DPC all happen there, so the
    // activity's stack holds no more than this call and the switch.
    if (__builtin_expect(p.dpcStack == nullptr, 0)) mapDpcStack(p);
    p.deliveringOver = c;
    if (!c->fiber.runOnStack(*p.dpcStack, &Scheduler::deliverOnDpcStack, &p, &p.dpcOverflow)) dpcStackOverflowed(c, p);
    p.deliveringOver = nullptr;
}

void Scheduler::mapDpcStack(Processor& p) {
    p.dpcStack = std::make_unique<KernelStack>();
    p.dpcStack->allocate(Fiber::stackBytes());
}

void Scheduler::deliverOnDpcStack(void* processor) {
    auto& p = *static_cast<Processor*>(processor);
    Context* c = p.deliveringOver;
    c->scheduler->deliverLoop(c, p);
}

void Scheduler::deliverLoop(Context* c, Processor& p) {
    Work w;
    while (takeWork(p, &w)) {
        if (c->nestDepth > 0) {
            runNested(c, p, w);
            continue;
        }
        p.outermost = w.name;
        runNested(c, p, w);
        const StackArea& area = p.dpcStack->area();
        if (area.budgetReported || !Fiber::roomBelowBudget(area)) continue;
        if (const size_t reached = Fiber::overBudget(area); __builtin_expect(reached != 0, 0)) {
            dpcBudgetBreached(c, p, reached);
        }
    }
}

void Scheduler::dpcBudgetBreached(Context* c, Processor& p, size_t reached) {
    reportStackBudget(p.dpcStack->area(), reached,
                      "in " + p.outermost.text() + " on the DPC stack of processor " + std::to_string(p.index) +
                          " (over '" + c->name + "')");
}

void Scheduler::dpcStackOverflowed(Context* c, Processor& p) {
    const StackOverflow& overflow = p.dpcOverflow;
    p.deliveringOver = nullptr;
    noteStackUse("dpc stack of processor " + std::to_string(p.index), overflow.reached, overflow.stackBytes);
    machine_.fail("stack", "stack overflow in " + p.outermost.text() + " on the DPC stack of processor " +
                               std::to_string(p.index) + " (over '" + c->name + "'): it reached " +
                               std::to_string(overflow.reached) + " bytes below the top of the " +
                               std::to_string(overflow.stackBytes) + "-byte stack");
}

void Scheduler::runWork(Work& w) {
    switch (w.kind) {
    case Work::Kind::Dpc:
        w.dpc->DeferredRoutine(w.dpc, w.dpc->DeferredContext, w.dpc->SystemArgument1, w.dpc->SystemArgument2);
        break;
    case Work::Kind::Function:
        w.fn();
        break;
    case Work::Kind::Timer:
        machine_.fireAdapterTimer(w.adapter, w.generation);
        break;
    }
}

void Scheduler::runNested(Context* c, Processor& p, Work& w) {
    const KIRQL saved = p.irql;
    p.irql = w.irql;
    ++c->nestDepth;
    ++activity_;
    trace(w.name, static_cast<int>(p.index));
    machine_.workBegins(p.index, w.name);
    runWork(w);
    if (__builtin_expect(p.irql != w.irql, 0)) workReturnedAtIrql(p, w);
    const HeldLock* left = nullptr;
    for (const HeldLock& held : locks_) {
        if (held.owner == c && held.nestDepth == c->nestDepth && (left == nullptr || held.lock < left->lock)) left = &held;
    }
    if (__builtin_expect(left != nullptr, 0)) workReturnedHolding(*left, w);
    --c->nestDepth;
    p.irql = saved;
    machine_.workEnds(p.index);
}

void Scheduler::workReturnedAtIrql(Processor& p, const Work& w) {
    machine_.fail("irql", w.name.text() + " returned at IRQL " + std::to_string(p.irql) + "; it was entered at IRQL " +
                              std::to_string(w.irql));
}

void Scheduler::workReturnedHolding(const HeldLock& held, const Work& w) {
    std::ostringstream m;
    m << w.name.text() << " returned holding spin lock " << static_cast<const void*>(held.lock) << " (taken by "
      << held.routine << ")";
    machine_.fail("spinlock", m.str());
}

void Scheduler::queueWork(unsigned processor, Work&& work) {
    if (machine_.dumping) return;  // interrupts are off: nothing queued ever runs
    ++activity_;
    woke();
    processors_[processor].dpcs.push_back(std::move(work));
}

void Scheduler::queueInterrupt(unsigned processor, Work&& work) {
    if (machine_.dumping) return;
    ++activity_;
    woke();
    processors_[processor].interrupts.push_back(std::move(work));
}

bool Scheduler::removeDpc(KDPC* dpc) {
    for (auto& p : processors_) {
        for (auto it = p.dpcs.begin(); it != p.dpcs.end(); ++it) {
            if (it->kind == Work::Kind::Dpc && it->dpc == dpc) {
                p.dpcs.erase(it);
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------- waits

void Scheduler::wakeWaiters(void* object, bool all, NTSTATUS status) {
    if (object != &tickDwell_) signalled();
    for (;;) {
        // A waiter has not ended: the activities that have are left out of the look.
        Context* first = nullptr;
        for (Context* c : live_) {
            if (c->state == ContextState::Waiting && c->waitObject == object &&
                (first == nullptr || c->waitSeq < first->waitSeq)) {
                first = c;
            }
        }
        if (first == nullptr) return;
        ++activity_;
        woke();
        first->state = ContextState::Ready;
        first->waitObject = nullptr;
        first->waitStatus = status;
        if (!all) return;
    }
}

void Scheduler::wakeTickDwellers() { wakeWaiters(&tickDwell_, true, STATUS_SUCCESS); }

// Only a system thread at passive or APC level, holding no lock and running no DPC, waits: one
// at DISPATCH_LEVEL keeps its processor and spins as it would on the system. Until the tick
// moves on a read returns what the last one did, and what else the dwell polls changes only by
// others' work, which a signal announces: the thread reads again at the next tick or when
// something is signalled, whichever comes first. A read that costs nothing to skip is one a
// real processor would have made too; the thread's view of memory and time is the same.
void Scheduler::dwellOnTickAgain() {
    Context* self = current_;
    if (self->kind != ContextKind::System || firing_ || shuttingDown_ || machine_.dumping || machine_.stopped ||
        self->nestDepth != 0 || self->processor < 0 || processors_[static_cast<unsigned>(self->processor)].irql > APC_LEVEL ||
        holdsAny(self)) {
        return;
    }
    self->state = ContextState::Waiting;
    self->waitObject = &tickDwell_;
    self->waitSeq = nextWaitSeq();
    self->waitStatus = STATUS_SUCCESS;
    self->waitRoutine = "KeQueryTickCount";
    // No timed event: the clock's moves wake it (tickMoved), so it holds no move of the clock
    // that the spinner it stands for would not have held either.
    tickWakeAt_ = std::min(tickWakeAt_, self->tickWake);
    ++tickDwellers_;
    block();
    if (--tickDwellers_ == 0) tickWakeAt_ = INT64_MAX;
    self->state = ContextState::Ready;
    self->waitObject = nullptr;
}

// The clock reached a dweller's next tick: it reads again.
void Scheduler::tickMoved() {
    int64_t next = INT64_MAX;
    for (Context* c : live_) {
        if (c->state != ContextState::Waiting || c->waitObject != &tickDwell_) continue;
        if (c->tickWake <= now_) {
            woke();
            c->state = ContextState::Ready;
            c->waitObject = nullptr;
            c->waitStatus = STATUS_TIMEOUT;
        } else {
            next = std::min(next, c->tickWake);
        }
    }
    tickWakeAt_ = next;
}

bool Scheduler::holdsLocks(const Context* c, std::string* which) const {
    // The lowest address first, whatever the order taken: reports do not depend on it.
    const HeldLock* first = nullptr;
    for (const HeldLock& held : locks_) {
        if (held.owner == c && (first == nullptr || held.lock < first->lock)) first = &held;
    }
    if (first == nullptr) return false;
    if (which != nullptr) {
        std::ostringstream s;
        s << static_cast<const void*>(first->lock) << " (taken by " << first->routine << ")";
        *which = s.str();
    }
    return true;
}


// ---------------------------------------------------------------- clock

void Scheduler::addTimed(int64_t at, TimedEntry&& entry) {
    auto node = spareTimed_.take();
    if (node.empty()) {
        timed_.emplace(std::make_pair(at, ++timedSeq_), std::move(entry));
        return;
    }
    node.key() = std::make_pair(at, ++timedSeq_);
    node.mapped() = std::move(entry);
    timed_.insert(std::move(node));
}

void Scheduler::advanceTo(int64_t t) { moveClock(t); }

// Every clock read and stall moves the clock: in this file the move is inlined where it is
// made, and the call and the timed-event walk are paid only when something falls due.
__attribute__((always_inline)) inline void Scheduler::moveClock(int64_t t) {
    if (firing_) {
        now_ = std::max(now_, t);
        if (now_ >= tickWakeAt_) tickMoved();
        return;
    }
    if (timed_.empty() || timed_.begin()->first.first > t) {  // nothing falls due on the way
        const int64_t before = now_;
        if (t > now_) {
            now_ = t;
            watch(before);
            if (now_ >= tickWakeAt_) tickMoved();
        }
        return;
    }
    fireUntil(t);
    if (now_ >= tickWakeAt_) tickMoved();
}

// Device models are no driver code, and neither is the walk that runs them: it leaves the
// kernel stack of the activity whose clock read let them run for the machine's hardware stack.
void Scheduler::fireUntil(int64_t t) {
    Fiber::standInEntered();
    if (Fiber::stackInUse() == &hardwareStack_.area()) {
        fireHere(t);
        return;
    }
    if (__builtin_expect(!hardwareStack_.allocated(), 0)) mapHardwareStack();
    Fiber* running = Fiber::running();
    if (running == nullptr) running = &test_->fiber;  // the host thread never switched yet
    fireLimit_ = t;
    if (!running->runOnStack(hardwareStack_, &Scheduler::fireOnHardwareStack, this, &hardwareOverflow_)) {
        hardwareStackOverflowed();
    }
}

void Scheduler::fireOnHardwareStack(void* scheduler) {
    auto* s = static_cast<Scheduler*>(scheduler);
    s->fireHere(s->fireLimit_);
}

void Scheduler::mapHardwareStack() {
    constexpr size_t kHardwareStackBytes = 2u << 20;
    hardwareStack_.allocate(kHardwareStackBytes, false);
}

// The events left due fire at the next move of the clock.
void Scheduler::hardwareStackOverflowed() {
    firing_ = false;
    machine_.violation("stack", "a hardware event overflowed the machine's " +
                                    std::to_string(hardwareOverflow_.stackBytes) + "-byte hardware stack");
}

// The timed events due up to `t` run in order, the clock on each one's time, then at `t`.
void Scheduler::fireHere(int64_t t) {
    firing_ = true;
    const int64_t before = now_;
    while (!timed_.empty() && timed_.begin()->first.first <= t) {
        auto node = timed_.extract(timed_.begin());
        ++activity_;
        now_ = std::max(now_, node.key().first);
        TimedEntry& e = node.mapped();
        // While dumping only the devices go on: no thread wakes and no timer fires again.
        if (machine_.dumping && e.kind != TimedEntry::Kind::Hardware) continue;
        switch (e.kind) {
        case TimedEntry::Kind::Hardware:
            runHardware(e.fn);
            break;
        case TimedEntry::Kind::Wake:
            if (e.context->state == ContextState::Waiting && e.context->waitSeq == e.waitSeq) {
                woke();
                e.context->state = ContextState::Ready;
                e.context->waitObject = nullptr;
                e.context->waitStatus = STATUS_TIMEOUT;
            }
            break;
        case TimedEntry::Kind::AdapterTimer: {
            Work w;
            w.kind = Work::Kind::Timer;
            w.irql = DISPATCH_LEVEL;
            w.adapter = e.adapter;
            w.generation = e.generation;
            AdapterState* a = machine_.adapter(e.adapter);
            w.name = WorkName{"timer#", a != nullptr ? a->index : 0u, -1};
            queueWork(0, std::move(w));
            break;
        }
        }
        // What the entry held goes now, as it did when the node went with it; the node
        // serves the next entry.
        e.fn.reset();
        spareTimed_.keep(std::move(node));
    }
    now_ = std::max(now_, t);
    firing_ = false;
    if (now_ != before) watch(before);
}

// Every move of the clock: IRQLs do not change while it moves, so what a processor is at now it
// was at `before`, and since then without a break. The watchdog speaks only when a processor
// or a routine has been at it longer than allowed.
__attribute__((always_inline)) inline void Scheduler::watch(int64_t before) {
    if (machine_.stopped) return;
    const int64_t dpcLimit = machine_.verifier.dpcTimeLimit;
    const int64_t dispatchLimit = machine_.verifier.dispatchTimeLimit;
    // Both marks are times since the start (>= 0): until the clock itself passes a limit,
    // nothing can have been at it longer than that.
    const bool mayBeOver = (dpcLimit > 0 && now_ > dpcLimit) || (dispatchLimit > 0 && now_ > dispatchLimit);
    bool over = false;
    for (Processor& p : processors_) {
        if (p.irql < DISPATCH_LEVEL) {
            p.dispatchSince = -1;
        } else if (p.dispatchSince < 0) {
            p.dispatchSince = before;
        }
        if (!mayBeOver) continue;
        over |= (dpcLimit > 0 && p.workSince >= 0 && now_ - p.workSince > dpcLimit) ||
                (dispatchLimit > 0 && p.dispatchSince >= 0 && now_ - p.dispatchSince > dispatchLimit);
    }
    if (over) machine_.dispatchWatchdog();
}

void Scheduler::fireDue() { advanceTo(now_); }

// ---------------------------------------------------------------- stacks

void Scheduler::runHardware(Callback& fn) {
    Fiber::standInEntered();
    if (Fiber::stackInUse() == &hardwareStack_.area()) {
        fn();
        return;
    }
    if (!hardwareStack_.allocated()) mapHardwareStack();
    Fiber* running = Fiber::running();
    if (running == nullptr) running = &test_->fiber;  // the host thread never switched yet
    if (!running->runOnStack(
            hardwareStack_, [](void* f) { (*static_cast<Callback*>(f))(); }, &fn, &hardwareOverflow_)) {
        machine_.violation("stack", "a hardware event overflowed the machine's " +
                                        std::to_string(hardwareOverflow_.stackBytes) + "-byte hardware stack");
    }
}

namespace {
const char kTestStackName[] = "guarded calls of the test thread";
}  // namespace

void Scheduler::runOnTestStack(const std::function<void()>& fn) {
    if (Fiber::stackInUse() != nullptr) {
        fn();
        return;
    }
    if (!testStack_.allocated()) testStack_.allocate(Fiber::stackBytes());
    StackOverflow overflow;
    if (test_->fiber.runOnStack(
            testStack_, [](void* f) { (*static_cast<const std::function<void()>*>(f))(); },
            const_cast<std::function<void()>*>(&fn), &overflow)) {
        checkStackBudget(testStack_.area(), [] { return std::string("in a guarded call of the test thread"); });
    } else {
        noteStackUse(kTestStackName, overflow.reached, overflow.stackBytes);
        machine_.fail("stack", "stack overflow in a guarded call of the test thread: it reached " +
                                   std::to_string(overflow.reached) + " bytes below the top of its " +
                                   std::to_string(overflow.stackBytes) + "-byte kernel stack");
    }
}

namespace {
const char kStartStackName[] = "adapter start (find-adapter, initialisation)";
}  // namespace

void Scheduler::runAdapterStart(const std::function<void()>& fn) {
    if (Fiber::stackInUse() == &startStack_.area()) {
        fn();
        return;
    }
    if (!startStack_.allocated()) startStack_.allocate(Fiber::stackBytes());
    Fiber* running = Fiber::running();
    if (running == nullptr) running = &test_->fiber;  // the host thread never switched yet
    const std::string who = "in an adapter's start (find-adapter, initialisation) called by " +
                            (current_ == test_ ? std::string("the test thread") : "'" + current_->name + "'");
    StackOverflow overflow;
    if (running->runOnStack(
            startStack_, [](void* f) { (*static_cast<const std::function<void()>*>(f))(); },
            const_cast<std::function<void()>*>(&fn), &overflow)) {
        checkStackBudget(startStack_.area(), [&] { return who; });
    } else {
        noteStackUse(kStartStackName, overflow.reached, overflow.stackBytes);
        machine_.fail("stack", "stack overflow " + who + ": it reached " + std::to_string(overflow.reached) +
                                   " bytes below the top of its " + std::to_string(overflow.stackBytes) +
                                   "-byte kernel stack");
    }
}

void Scheduler::runHostWork(Callback& fn) {
    const StackArea* on = Fiber::stackInUse();
    if (on == nullptr || on == &hardwareStack_.area()) {
        fn();
        return;
    }
    runHardware(fn);
}

void Scheduler::runOnHardwareStack(void (*fn)(void*), void* argument) {
    const StackArea* on = Fiber::stackInUse();
    if (on == nullptr || on == &hardwareStack_.area()) {
        fn(argument);
        return;
    }
    Fiber::standInEntered();
    if (__builtin_expect(!hardwareStack_.allocated(), 0)) mapHardwareStack();
    if (!Fiber::running()->runOnStack(hardwareStack_, fn, argument, &hardwareOverflow_)) {
        machine_.violation("stack", "a device model overflowed the machine's " +
                                        std::to_string(hardwareOverflow_.stackBytes) + "-byte hardware stack");
    }
}

void Scheduler::stackOverflowed(void* context, const StackOverflow& overflow) {
    // On the rescue stack: the activity's own frames are never returned to
    // and never unwound; it ends here.
    auto* c = static_cast<Context*>(context);
    Scheduler& s = *c->scheduler;
    s.noteStackUse(c->name, overflow.reached, overflow.stackBytes);
    s.machine_.violation("stack", "stack overflow in '" + c->name + "': it reached " +
                                      std::to_string(overflow.reached) + " bytes below the top of its " +
                                      std::to_string(overflow.stackBytes) + "-byte kernel stack");
    c->hostDone = true;
    s.current_ = s.test_;
    ++s.stats_.handOffs;
    Fiber::switchTo(c->fiber, s.test_->fiber, true);
    std::abort();
}

std::string Scheduler::whoseStack(const Context* c, const StackArea* on) const {
    if (on == &c->fiber.ownStack()) return "in '" + c->name + "'";
    if (on == &testStack_.area()) return "in a guarded call of the test thread";
    if (on == &startStack_.area()) return "in an adapter's start (find-adapter, initialisation)";
    for (const Processor& p : processors_) {
        if (p.dpcStack != nullptr && on == &p.dpcStack->area()) {
            return "on the DPC stack of processor " + std::to_string(p.index) + " (over '" + c->name + "')";
        }
    }
    return "on a stack of '" + c->name + "'";
}

// Reported once per stack: the paint stays written, and every later look
// would find the same breach.
void Scheduler::reportStackBudget(const StackArea& area, size_t reached, const std::string& where) {
    area.budgetReported = true;
    machine_.violation("stack", "stack budget exceeded " + where + ": it reached " + std::to_string(reached) +
                                    " bytes below the top of its " + std::to_string(Fiber::budgetBytes()) +
                                    "-byte kernel stack");
}

void Scheduler::noteStackUse(const std::string& who, size_t deepest, size_t bytes) {
    for (StackUse& u : stackUses_) {
        if (u.who == who) {
            u.deepest = std::max(u.deepest, deepest);
            return;
        }
    }
    stackUses_.push_back(StackUse{who, deepest, bytes});
}

std::vector<StackUse> Scheduler::stackUses() const {
    std::vector<StackUse> uses = stackUses_;
    for (const auto& [stack, name] : {std::pair{&testStack_, kTestStackName}, std::pair{&startStack_, kStartStackName}}) {
        if (!stack->allocated()) continue;
        const std::string who = name;
        auto it = std::find_if(uses.begin(), uses.end(), [&](const StackUse& u) { return u.who == who; });
        if (it == uses.end()) {
            uses.push_back(StackUse{who, stack->deepestUse(), stack->area().bytes});
        } else {
            it->deepest = std::max(it->deepest, stack->deepestUse());
        }
    }
    for (const Processor& p : processors_) {
        if (p.dpcStack == nullptr) continue;
        const std::string who = "dpc stack of processor " + std::to_string(p.index);
        const size_t deepest = p.dpcStack->deepestUse();
        auto it = std::find_if(uses.begin(), uses.end(), [&](const StackUse& u) { return u.who == who; });
        if (it == uses.end()) {
            uses.push_back(StackUse{who, deepest, p.dpcStack->area().bytes});
        } else {
            it->deepest = std::max(it->deepest, deepest);
        }
    }
    return uses;
}

// HBX_STACK_REPORT=<file>: every machine appends how deep its stacks went,
// one line each: "<deepest> <size> <program> <test> <who>".
void Scheduler::reportStackUses() const {
    const char* path = std::getenv("HBX_STACK_REPORT");
    if (path == nullptr || *path == '\0') return;
    std::string program = "?";
    std::string test = "-";
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    for (bool first = true; std::getline(cmdline, arg, '\0'); first = false) {
        if (first) program = arg.substr(arg.find_last_of('/') + 1);
        if (arg.rfind("--gtest_filter=", 0) == 0) test = arg.substr(15);
    }
    std::ofstream out(path, std::ios::app);
    for (const StackUse& u : stackUses()) {
        out << u.deepest << " " << u.bytes << " " << program << " " << test << " " << u.who << "\n";
    }
}

}  // namespace hbxos
