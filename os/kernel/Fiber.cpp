#include "os/kernel/Fiber.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define HBX_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HBX_FIBER_ASAN 1
#endif
#endif

#if HBX_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace hbxos {

namespace {

// Room for the stand-in's and the tests' own frames besides the driver's
// (kernel stacks are far smaller); only touched pages cost memory.
constexpr size_t kStackBytes = 1u << 20;
size_t pageBytes() {
    static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return bytes;
}

// Stacks of ended fibers, kept for the next ones (machines come and go by the
// hundred in a test run).
std::vector<void*>& spareStacks() {
    static std::vector<void*>* spares = new std::vector<void*>;
    return *spares;
}

void* takeStack() {
    auto& spares = spareStacks();
    if (!spares.empty()) {
        void* s = spares.back();
        spares.pop_back();
        return s;
    }
    const size_t guard = pageBytes();
    void* block = mmap(nullptr, kStackBytes + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
    if (block == MAP_FAILED) {
        std::fprintf(stderr, "hbxos: no memory for an activity's stack\n");
        std::abort();
    }
    // An overflow faults on the guard page instead of writing over a neighbour.
    mprotect(block, guard, PROT_NONE);
    return static_cast<char*>(block) + guard;
}

void giveStack(void* stack) {
#if HBX_FIBER_ASAN
    // Frames that never returned (the fiber's last switch) leave poisoned red
    // zones behind; the next fiber on this stack must not trip over them.
    ASAN_UNPOISON_MEMORY_REGION(stack, kStackBytes);
#endif
    spareStacks().push_back(stack);
}

// A fiber whose stack became free at its last switch; the next fiber to run
// gives the stack back (it cannot be given back while it is still in use).
Fiber* g_ended = nullptr;
// The fiber that switched last (its stack bounds may still be unknown) and
// the fiber being entered for the first time.
Fiber* g_previous = nullptr;
Fiber* g_entryFiber = nullptr;

}  // namespace

#if defined(__x86_64__)

extern "C" void hbx_fiber_switch(void** save, void* load);
extern "C" void hbx_fiber_trampoline();
extern "C" void hbx_fiber_enter();

// Saves the callee-saved registers and the floating-point control words on
// the current stack, stores the stack pointer, loads the other one and
// restores what was saved there. A new fiber's stack is laid out so that the
// final `ret` enters the trampoline, which calls hbx_fiber_enter with an
// aligned stack and no caller to unwind into.
asm(R"(
    .text
    .globl hbx_fiber_switch
    .type hbx_fiber_switch, @function
    .p2align 4
hbx_fiber_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size hbx_fiber_switch, .-hbx_fiber_switch

    .globl hbx_fiber_trampoline
    .type hbx_fiber_trampoline, @function
    .p2align 4
hbx_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    xorl %ebp, %ebp
    call hbx_fiber_enter@PLT
    ud2
    .cfi_endproc
    .size hbx_fiber_trampoline, .-hbx_fiber_trampoline
)");

extern "C" void hbx_fiber_enter() {
    Fiber::started();
}

#endif

namespace {
void releaseEnded() {
    if (g_ended != nullptr) {
        Fiber* f = g_ended;
        g_ended = nullptr;
        f->release();
    }
}
}  // namespace

Fiber::~Fiber() {
    if (g_ended == this) g_ended = nullptr;
    release();
}

void Fiber::release() {
#if !defined(__x86_64__)
    delete static_cast<ucontext_t*>(sp_);
#endif
    sp_ = nullptr;
    if (stack_ == nullptr) return;
    giveStack(stack_);
    stack_ = nullptr;
}

#if defined(__x86_64__)

void Fiber::prepare(Entry entry, void* argument) {
    stack_ = takeStack();
    stackBytes_ = kStackBytes;
    asanBottom_ = stack_;
    asanBytes_ = kStackBytes;
    fakeStack_ = nullptr;
    exceptions_ = {};
    auto top = reinterpret_cast<uintptr_t>(stack_) + kStackBytes;
    top &= ~uintptr_t{15};
    auto* slot = reinterpret_cast<uint64_t*>(top);
    // [top-8], [top-16]: zeros above the trampoline's frame; [top-24]: where
    // hbx_fiber_switch's ret goes; below it the six registers (zero) and the
    // control words (their defaults: all exceptions masked, round to nearest).
    slot[-1] = 0;
    slot[-2] = 0;
    slot[-3] = reinterpret_cast<uint64_t>(&hbx_fiber_trampoline);
    for (int i = 4; i <= 9; ++i) slot[-i] = 0;
    uint32_t control[2] = {0x1F80, 0x037F};
    std::memcpy(&slot[-10], control, sizeof control);
    sp_ = &slot[-10];
    entry_ = entry;
    argument_ = argument;
    entered_ = false;
}

#else

namespace {
ucontext_t* contextOf(void* sp) { return static_cast<ucontext_t*>(sp); }
void ucontextEntry() { Fiber::started(); }
}  // namespace

void Fiber::prepare(Entry entry, void* argument) {
    stack_ = takeStack();
    stackBytes_ = kStackBytes;
    asanBottom_ = stack_;
    asanBytes_ = kStackBytes;
    fakeStack_ = nullptr;
    exceptions_ = {};
    auto* uc = new ucontext_t;
    getcontext(uc);
    uc->uc_stack.ss_sp = stack_;
    uc->uc_stack.ss_size = kStackBytes;
    uc->uc_link = nullptr;
    makecontext(uc, &ucontextEntry, 0);
    sp_ = uc;
    entry_ = entry;
    argument_ = argument;
    entered_ = false;
}

#endif

void Fiber::started() {
    Fiber& self = *g_entryFiber;
    finishSwitch(self);
    Entry entry = self.entry_;
    void* argument = self.argument_;
    entry(argument);
    std::fprintf(stderr, "hbxos: an activity's stack ran off its end\n");
    std::abort();
}

void Fiber::finishSwitch(Fiber& self) {
#if HBX_FIBER_ASAN
    const void* bottom = nullptr;
    size_t bytes = 0;
    __sanitizer_finish_switch_fiber(self.fakeStack_, &bottom, &bytes);
    // The host thread's own stack is known to the sanitizer only: learn it
    // from the first switch away from it.
    if (g_previous != nullptr && g_previous->asanBottom_ == nullptr) {
        g_previous->asanBottom_ = bottom;
        g_previous->asanBytes_ = bytes;
    }
#else
    (void)self;
#endif
    releaseEnded();
}

void Fiber::switchTo(Fiber& from, Fiber& to, bool ends) {
    auto* state = reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
    from.exceptions_.caught = state->caught;
    from.exceptions_.uncaught = state->uncaught;
    state->caught = to.exceptions_.caught;
    state->uncaught = to.exceptions_.uncaught;
    if (ends) g_ended = &from;
    g_previous = &from;
    if (to.entry_ != nullptr && !to.entered_) {
        to.entered_ = true;
        g_entryFiber = &to;
    }
#if HBX_FIBER_ASAN
    __sanitizer_start_switch_fiber(ends ? nullptr : &from.fakeStack_, to.asanBottom_, to.asanBytes_);
#endif
#if defined(__x86_64__)
    hbx_fiber_switch(&from.sp_, to.sp_);
#else
    if (from.sp_ == nullptr) from.sp_ = new ucontext_t;
    swapcontext(contextOf(from.sp_), contextOf(to.sp_));
#endif
    finishSwitch(from);
}

}  // namespace hbxos
