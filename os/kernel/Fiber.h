// User-space switching between the simulated machine's activities: all of
// them share one host thread, each on a stack of its own, and a hand-off is a
// register swap rather than a host context switch.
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

class Fiber {
public:
    using Entry = void (*)(void* argument);

    // The host thread's own stack (the test thread): nothing to allocate.
    Fiber() = default;
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Gives the fiber a stack on which entry(argument) runs at the first
    // switch to it. entry must never return: a fiber ends by switching away
    // with `ends` set.
    void prepare(Entry entry, void* argument);
    bool prepared() const { return stack_ != nullptr; }

    // Leaves `from` (the running fiber) for `to`. Returns when some fiber
    // switches back to `from`; with `ends` it never returns and the stack of
    // `from` may be released by whoever runs next (release()).
    static void switchTo(Fiber& from, Fiber& to, bool ends = false);

    // Returns the stack of a fiber that ended to the process's spare stacks.
    void release();

    // Called first thing on a new fiber's stack (the entry does it).
    static void started();

private:
    struct ExceptionState {
        void* caught = nullptr;
        unsigned int uncaught = 0;
        unsigned int spare = 0;
    };

    static void finishSwitch(Fiber& self);

    void* sp_ = nullptr;     // saved stack pointer (a ucontext where there is no hand-written switch)
    Entry entry_ = nullptr;
    void* argument_ = nullptr;
    bool entered_ = false;
    void* stack_ = nullptr;  // lowest address of the usable stack
    size_t stackBytes_ = 0;
    ExceptionState exceptions_;
    // Sanitizer bookkeeping: the fake stack saved while switched out, and the
    // bounds of this fiber's stack (learned on first return for the host's own).
    void* fakeStack_ = nullptr;
    const void* asanBottom_ = nullptr;
    size_t asanBytes_ = 0;
};

}  // namespace hbxos
