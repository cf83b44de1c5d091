// User-space switching between the simulated machine's activities: all of
// them share one host thread, each on a stack of its own, and a hand-off is a
// register swap rather than a host context switch.
//
// The stacks are kernel stacks: as small as a kernel thread's, with an
// inaccessible guard region below, so a driver that would overflow its
// thread's stack on the real system overflows here too. A fault on a guard
// does not kill the process: the fiber is moved to a rescue stack and its
// owner hears of it (the scheduler reports a violation and ends the
// activity). The usable part is painted, so the deepest use of a stack can be
// read back.
//
// What travels with a fiber besides its registers: the C++ runtime's
// per-thread exception state (the list of exceptions being handled and the
// count of those in flight), so that an activity switched out inside a catch
// block or a destructor run by unwinding finds its own state again; and, in
// the AddressSanitizer build, the stack bounds and the fake stack the
// sanitizer keeps for each.
#pragma once

#include <cstddef>

namespace hbxos {

struct StackCall;

// A stack's usable bytes, lowest address first; the guard lies below.
struct StackArea {
    char* bottom = nullptr;
    size_t bytes = 0;
    // How far below the top the driver's frames reached where they called
    // into the stand-in's scheduling (Fiber::standInEntered): what lies
    // deeper, up to the stand-in's allowance, may be the stand-in's own.
    mutable size_t standInEntry = 0;
    mutable bool budgetReported = false;  // a breach of it was reported once
    bool painted = false;                 // its untouched words hold the paint

    char* top() const { return bottom + bytes; }
    bool holds(const void* p) const;
    bool guards(const void* p) const;  // p lies in the guard region below
};

// A stack that is not a fiber's own: a processor's DPC stack, the machine's
// hardware stack. A fiber runs a call on it (Fiber::runOnStack).
class KernelStack {
public:
    KernelStack() = default;
    ~KernelStack();
    KernelStack(const KernelStack&) = delete;
    KernelStack& operator=(const KernelStack&) = delete;

    // Maps `bytes` (rounded up to pages) with the guard below; painted when
    // its deepest use is to be read back (every page then costs memory).
    void allocate(size_t bytes, bool painted = true);
    bool allocated() const { return area_.bottom != nullptr; }
    const StackArea& area() const { return area_; }
    // How far below its top the stack was ever written (0 when not painted).
    size_t deepestUse() const;

private:
    friend class Fiber;
    StackArea area_;
    void* fakeStack_ = nullptr;  // the sanitizer's fake stack of calls on this stack
    bool inUse_ = false;
    bool painted_ = false;
};

// What a guard fault tells the fiber's owner.
struct StackOverflow {
    size_t reached = 0;     // bytes below the top of the stack the faulting access lay
    size_t stackBytes = 0;  // the stack's usable size
};

class Fiber {
public:
    using Entry = void (*)(void* argument);
    // Runs on the rescue stack after the fiber's own stack overflowed; never
    // returns (it ends the fiber with a last switch).
    using Overflowed = void (*)(void* argument, const StackOverflow& overflow);

    // The room a kernel thread's stack has on the system the driver runs on.
    static constexpr size_t kKernelStackBytes = 24 * 1024;
    // What a stack here gets: that much. The sanitizer build keeps the locals
    // it guards on its fake stack, off the kernel stack, and adds only what the
    // stand-in's own sanitized frames take (8 KiB, measured); a run that turns
    // the fake stack off gets four times as much, as its frames carry the red
    // zones.
    static size_t stackBytes();
    // The part of a stack the driver's own frames may use: the kernel's
    // 24 KiB. The sanitizer build's stacks are larger only so that the
    // stand-in's sanitized frames beneath a driver call have room; a driver
    // that goes deeper is caught by measuring the paint (overBudget), not
    // allowed by the larger stack.
    static size_t budgetBytes();
    // Where the stand-in is entered from driver code on its way to a
    // scheduling point, an interrupt or a device model: notes how deep the
    // stack in use is there (the driver's frames above it).
    static void standInEntered();
    // How deep the driver's frames went on `area` when past its budget, 0
    // within it. Read from the paint: anything written below the budget is
    // the driver's unless it lies within the stand-in's allowance beneath
    // the deepest entry into the stand-in noted on that stack (whose own
    // depth must be within the budget). Cheap when nothing went past: only
    // the part below the budget is read.
    static size_t overBudget(const StackArea& area);
    // Whether overBudget can find anything: only a painted stack larger than the kernel's (the
    // budget is never less) has room below the budget. Every hand-off asks; in the optimised
    // build no stack has that room, and the answer costs no call.
    static bool roomBelowBudget(const StackArea& area) { return area.painted && area.bytes > kKernelStackBytes; }

    // The host thread's own stack (the test thread): nothing to allocate.
    Fiber() = default;
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Gives the fiber a (painted) stack on which entry(argument) runs at the
    // first switch to it. entry must never return: a fiber ends by switching
    // away with `ends` set. onOverflow(argument, ...) runs when the stack
    // overflows into its guard.
    void prepare(Entry entry, void* argument, Overflowed onOverflow = nullptr);
    bool prepared() const { return own_.bottom != nullptr; }

    // Leaves `from` (the running fiber) for `to`. Returns when some fiber
    // switches back to `from`; with `ends` it never returns and the stack of
    // `from` may be released by whoever runs next (release()).
    static void switchTo(Fiber& from, Fiber& to, bool ends = false);

    // The running fiber (this one) calls fn(argument) on `stack` and comes
    // back to its own when fn returns. fn may switch to other fibers and back
    // meanwhile; the stack is this fiber's until the call returns. An
    // exception leaving fn is thrown again here. False when fn overflowed the
    // stack: its frames there are abandoned, *overflow tells how far it went.
    bool runOnStack(KernelStack& stack, void (*fn)(void*), void* argument, StackOverflow* overflow);

    // How far below the top of its own stack the fiber ever wrote; 0 for
    // the host thread's stack.
    size_t deepestUse() const;
    // The fiber's own stack (empty for the host thread's).
    const StackArea& ownStack() const { return own_; }

    // The fiber running now; null until the host thread's first switch.
    static Fiber* running();
    // The stack the running code is on (a fiber's own, a KernelStack's), null on the host thread's.
    static const StackArea* stackInUse();

    // Returns the stack of a fiber that ended to the process's spare stacks.
    void release();

    // Called first thing on a new fiber's stack (the entry does it).
    static void started();
    // Called first thing on a stack that a runOnStack call switched to.
    static void stackCallStarted();
    // Called on the rescue stack after a guard fault.
    static void rescued();

private:
    struct ExceptionState {
        void* caught = nullptr;
        unsigned int uncaught = 0;
        unsigned int spare = 0;
    };

    static void finishSwitch(Fiber& self);
    // Back from a call's stack to the stack its caller is on.
    [[noreturn]] static void leaveStackCall(StackCall& call);

    void* sp_ = nullptr;     // saved stack pointer (a ucontext where there is no hand-written switch)
    Entry entry_ = nullptr;
    void* argument_ = nullptr;
    Overflowed onOverflow_ = nullptr;
    bool entered_ = false;
    StackArea own_;                  // empty for the host thread's stack
    const StackArea* on_ = nullptr;  // the stack in use: own_, a KernelStack's, or null (the host's)
    StackArea rescue_;               // taken after an overflow, given back with own_
    StackCall* call_ = nullptr;      // the innermost runOnStack call running (they nest)
    ExceptionState exceptions_;
    // Sanitizer bookkeeping: the fake stack saved while switched out, and the
    // bounds of the stack in use (learned on first return for the host's own).
    void* fakeStack_ = nullptr;
    const void* asanBottom_ = nullptr;
    size_t asanBytes_ = 0;
};

}  // namespace hbxos
