#include "os/kernel/Fiber.h"
#include "os/kernel/FaultChain.h"

#include <cxxabi.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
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
#define HBX_NO_ASAN __attribute__((no_sanitize("address")))
// The sanitizer's run-time switch for its fake stack.
extern "C" int __asan_option_detect_stack_use_after_return;

// Every program with a simulated machine runs with the fake stack unless its
// options say otherwise: the locals the sanitizer surrounds with red zones
// then live off the kernel stacks, which keeps those stacks at the kernel's
// size (Fiber::stackBytes). Options given in ASAN_OPTIONS come after these and
// win.
//
// A thread's fake stack is sized from its stack: 11 MiB for an 8 MiB host
// thread, which the sanitizer walks round each size of frame, so a run brought
// most of it into memory a page fault at a time (a quarter of all the faults
// of an hbxsim command). The machine's code runs on kernel stacks whose fake
// stacks are 704 KiB; twice that for the host thread still holds 2,048 of the
// smallest frames at once, and a frame that finds no room is placed on the
// real stack, red zones and all.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "detect_stack_use_after_return=1:max_uar_stack_size_log=17";
}

// Not in the sanitizer's public headers: what an instrumented function calls for a frame of the
// smallest size (up to 64 bytes) on the fake stack, and on return.
extern "C" uintptr_t __asan_stack_malloc_0(uintptr_t size);
extern "C" void __asan_stack_free_0(uintptr_t ptr, uintptr_t size);
#else
#define HBX_NO_ASAN
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace hbxos {

namespace {

#if HBX_FIBER_ASAN
// Red zones around every local, and no slot sharing between them: frames of
// the sanitizer build are several times those of the product build. That
// holds only while the sanitizer keeps the locals it guards on the stack; with
// its fake stack on (the default here, below) they live there and what stays
// on the kernel stack is what the product build keeps in registers and spill
// slots, so the stacks get the product's size.
constexpr size_t kSanitizerScale = 4;
// What the stand-in's own sanitized code takes on a kernel stack beyond what
// its product counterpart would (see Fiber::stackBytes).
constexpr size_t kSanitizerStandInBytes = 8 * 1024;
#else
constexpr size_t kSanitizerScale = 1;
#endif

// Below each stack: no access at all. Large enough that a frame bigger than
// a page (the compiler does not probe them) still lands in it rather than on
// whatever is mapped below; it costs address space only.
constexpr size_t kGuardBytes = 256u << 10;
// Where a fiber whose stack overflowed goes on: room for the report.
constexpr size_t kRescueBytes = (64u << 10) * kSanitizerScale;
// What an untouched word of a painted stack holds.
constexpr uint64_t kPaint = 0x57AC4B0DD1E5C0DEull;

size_t pageBytes() {
    static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return bytes;
}

size_t roundToPages(size_t bytes) { return (bytes + pageBytes() - 1) / pageBytes() * pageBytes(); }

StackArea mapArea(size_t bytes) {
    bytes = roundToPages(bytes);
    void* block = mmap(nullptr, kGuardBytes + bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) {
        std::fprintf(stderr, "hbxos: no memory for a stack\n");
        std::abort();
    }
    char* bottom = static_cast<char*>(block) + kGuardBytes;
    if (mprotect(bottom, bytes, PROT_READ | PROT_WRITE) != 0) {
        std::fprintf(stderr, "hbxos: a stack cannot be made writable\n");
        std::abort();
    }
    return StackArea{bottom, bytes};
}

void unmapArea(const StackArea& area) { munmap(area.bottom - kGuardBytes, kGuardBytes + area.bytes); }

// Frames that never returned (a fiber's last switch, an abandoned overflow)
// leave poisoned red zones behind; the next user of the memory must not trip
// over them.
void unpoison(const StackArea& area) {
#if HBX_FIBER_ASAN
    ASAN_UNPOISON_MEMORY_REGION(area.bottom, area.bytes);
#else
    (void)area;
#endif
}

HBX_NO_ASAN void paint(StackArea& area) {
    area.painted = true;
    area.standInEntry = 0;
    area.budgetReported = false;
    auto* word = reinterpret_cast<volatile uint64_t*>(area.bottom);
    for (size_t i = 0; i < area.bytes / sizeof(uint64_t); ++i) word[i] = kPaint;
}

// Bytes from `from` up to the first word of [from, from + bytes) not holding the paint
// any more; `bytes` when all do. Run at every hand-off for the stack budget: 64 bytes a
// step, whatever the build's optimisation.
HBX_NO_ASAN size_t firstWritten(const char* from, size_t bytes) {
    typedef uint64_t Wide __attribute__((vector_size(32), aligned(8), may_alias));
    typedef uint64_t Word __attribute__((aligned(8), may_alias));
    const Wide paint = {kPaint, kPaint, kPaint, kPaint};
    size_t at = 0;
    for (; at + 2 * sizeof(Wide) <= bytes; at += 2 * sizeof(Wide)) {
        const auto* w = reinterpret_cast<const Wide*>(from + at);
        const Wide d = (w[0] ^ paint) | (w[1] ^ paint);
        if ((d[0] | d[1] | d[2] | d[3]) != 0) break;
    }
    for (; at + sizeof(uint64_t) <= bytes; at += sizeof(uint64_t)) {
        if (*reinterpret_cast<const Word*>(from + at) != kPaint) return at;
    }
    return bytes;
}

// Bytes from the top down to the lowest word not holding the paint any more.
HBX_NO_ASAN size_t deepestWritten(const StackArea& area) {
    if (area.bottom == nullptr) return 0;
    return area.bytes - firstWritten(area.bottom, area.bytes / sizeof(uint64_t) * sizeof(uint64_t));
}

// Stacks of ended fibers, kept for the next ones (machines come and go by the
// hundred in a test run). In the sanitizer build a stack keeps its fake stack
// too: a fresh one is 704 KiB, and as the sanitizer hands out its frames round
// the whole of each size, a busy fiber brings most of it into memory, one page
// fault at a time. The frames the last owner never returned from are given
// back when the next one starts (Fiber::started).
struct SpareStack {
    char* bottom = nullptr;
    void* fakeStack = nullptr;
};

std::vector<SpareStack>& spareStacks() {
    static std::vector<SpareStack>* spares = new std::vector<SpareStack>;
    return *spares;
}

StackArea takeStack(void*& fakeStack) {
    auto& spares = spareStacks();
    if (!spares.empty()) {
        SpareStack s = spares.back();
        spares.pop_back();
        fakeStack = s.fakeStack;
        return StackArea{s.bottom, roundToPages(Fiber::stackBytes())};
    }
    fakeStack = nullptr;
    return mapArea(Fiber::stackBytes());
}

// The frames on a fake stack whose fiber is gone (those it never returned from are still taken
// and open): poisoned, so that a pointer kept to a local of the dead fiber is reported at its
// first use, as it was when the fake stack was unmapped at the fiber's end, rather than reading
// or corrupting the next fiber's frames. A frame the next fiber takes is opened by the
// sanitizer as it hands it out. The extent is the smallest fake stack the sanitizer makes (a
// stack of 64 KiB or less: every kernel stack here): its header page, a flag byte for each
// 64-byte frame, then eleven sizes of frame of 64 KiB each. Less than the mapping when the
// options make fake stacks larger; never more.
void poisonDeadFrames(void* fakeStack) {
#if HBX_FIBER_ASAN
    constexpr size_t kLog = 16;
    constexpr size_t kBytes = 4096 + (size_t{1} << (kLog + 1 - 6)) + 11 * (size_t{1} << kLog);
    if (fakeStack == nullptr || reinterpret_cast<uintptr_t>(fakeStack) % pageBytes() != 0) return;
    ASAN_POISON_MEMORY_REGION(fakeStack, kBytes);
#else
    (void)fakeStack;
#endif
}

void giveStack(const StackArea& area, void* fakeStack) {
    unpoison(area);
    poisonDeadFrames(fakeStack);
    spareStacks().push_back(SpareStack{area.bottom, fakeStack});
}

// A fiber whose stack became free at its last switch; the next fiber to run
// gives the stack back (it cannot be given back while it is still in use).
Fiber* g_ended = nullptr;
// The fiber that switched last (its stack bounds may still be unknown) and
// the fiber being entered for the first time.
Fiber* g_previous = nullptr;
Fiber* g_entryFiber = nullptr;

// What the fault handler looks at: the running fiber and the stack it is on
// (null: the host thread's own, which has no guard of ours).
Fiber* g_running = nullptr;
const StackArea* g_stackInUse = nullptr;

// The rescue stack kept ready for the next overflow, the one an overflow
// took, and what the fault was.
StackArea g_spareRescue;
StackArea g_rescueTaken;
StackOverflow g_overflow;
const StackArea* g_overflowedStack = nullptr;
bool g_rescuing = false;

struct sigaction g_previousFault;
bool g_faultHandlerInstalled = false;

}  // namespace

bool StackArea::holds(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(bottom);
    return bottom != nullptr && a >= b && a < b + bytes;
}

bool StackArea::guards(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(bottom);
    return bottom != nullptr && a < b && a >= b - kGuardBytes;
}

size_t Fiber::stackBytes() {
#if HBX_FIBER_ASAN
    // With the fake stack, a frame here keeps on the stack what the product's
    // keeps in registers and spill slots, so the budget is the kernel's plus
    // what the sanitizer build of the stand-in itself takes below a driver
    // routine (its scheduling point, an interrupt's entry, the sanitizer
    // runtime's allocation): measured at 8.4 KiB from a stall to an interrupt
    // at the end of a 16 KiB deep activity. Only a run that turns the fake
    // stack off explicitly keeps the guarded locals on the stack and needs the
    // larger one.
    if (__asan_option_detect_stack_use_after_return == 0) return kKernelStackBytes * kSanitizerScale;
    return kKernelStackBytes + kSanitizerStandInBytes;
#else
    return kKernelStackBytes;
#endif
}

size_t Fiber::budgetBytes() {
#if HBX_FIBER_ASAN
    // Without the fake stack every sanitized frame carries its red zones: the
    // whole (larger) stack is the budget, and its guard the check.
    if (__asan_option_detect_stack_use_after_return == 0) return stackBytes();
#endif
    return kKernelStackBytes;
}

void Fiber::standInEntered() {
    const StackArea* on = g_stackInUse;
    if (on == nullptr) return;
    // holds() spelled out: every scheduling point, lock and clock read passes here, and an
    // exported member of a position-independent library is called, not inlined.
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto bottom = reinterpret_cast<uintptr_t>(on->bottom);
    if (here < bottom || here >= bottom + on->bytes) return;  // a null area holds nothing: bytes 0
    const size_t depth = bottom + on->bytes - here;
    if (depth > on->standInEntry) on->standInEntry = depth;
}

size_t Fiber::overBudget(const StackArea& area) {
    const size_t budget = budgetBytes();
    // Unpainted stacks (the hardware stack, a rescue stack) hold no driver frames to measure.
    if (!area.painted || area.bytes <= budget) return 0;
    const size_t allowance = area.bytes - budget;
    // The lowest written word, looked for only below the budget: one pass over that part.
    const size_t first = firstWritten(area.bottom, allowance);
    if (first >= allowance) return 0;
    if (area.standInEntry > budget) return area.standInEntry;
    const size_t deepest = area.bytes - first;
    if (deepest <= budget || deepest <= area.standInEntry + allowance) return 0;
    return deepest;
}

// A call on another stack (Fiber::runOnStack) while it runs: what the
// calling fiber was on and comes back to, and how the call ended.
struct StackCall {
    void (*fn)(void*) = nullptr;
    void* argument = nullptr;
    Fiber* fiber = nullptr;
    KernelStack* stack = nullptr;
    void* returnSp = nullptr;
    void* leftSp = nullptr;  // where the call's stack was left (never gone back to)
    StackCall* outer = nullptr;
    const StackArea* outerOn = nullptr;
    const void* outerAsanBottom = nullptr;
    size_t outerAsanBytes = 0;
    void* outerFakeStack = nullptr;
    std::exception_ptr error;
    bool overflowed = false;
    StackOverflow overflow;
    StackArea rescue;
};

namespace {
StackCall* g_enteringCall = nullptr;
}  // namespace

#if defined(__x86_64__)

extern "C" void hbx_fiber_switch(void** save, void* load);
extern "C" void hbx_fiber_trampoline();
extern "C" void hbx_stack_trampoline();
extern "C" void hbx_rescue_trampoline();
extern "C" void hbx_fiber_enter();
extern "C" void hbx_stack_enter();
extern "C" void hbx_rescue_enter();

// Saves the callee-saved registers and the floating-point control words on
// the current stack, stores the stack pointer, loads the other one and
// restores what was saved there. A new fiber's stack (or a call's on another
// stack) is laid out so that the final `ret` enters a trampoline, which calls
// on with an aligned stack and no caller to unwind into. The rescue
// trampoline is entered from the fault handler's return.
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

    .globl hbx_stack_trampoline
    .type hbx_stack_trampoline, @function
    .p2align 4
hbx_stack_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    xorl %ebp, %ebp
    call hbx_stack_enter@PLT
    ud2
    .cfi_endproc
    .size hbx_stack_trampoline, .-hbx_stack_trampoline

    .globl hbx_rescue_trampoline
    .type hbx_rescue_trampoline, @function
    .p2align 4
hbx_rescue_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    xorl %ebp, %ebp
    call hbx_rescue_enter@PLT
    ud2
    .cfi_endproc
    .size hbx_rescue_trampoline, .-hbx_rescue_trampoline
)");

// Not instrumented: the calls below never return, and the sanitizer's bookkeeping before such a
// call (a system call to find the signal stack, then the whole stack's shadow cleared) ran at
// every call on a kernel stack, thousands of times a second, for frames that hold nothing.
extern "C" HBX_NO_ASAN void hbx_fiber_enter() { Fiber::started(); }
extern "C" HBX_NO_ASAN void hbx_stack_enter() { Fiber::stackCallStarted(); }
extern "C" HBX_NO_ASAN void hbx_rescue_enter() { Fiber::rescued(); }

namespace {

// A fresh stack laid out for hbx_fiber_switch: [top-8], [top-16]: zeros above
// the trampoline's frame; [top-24]: where the switch's ret goes; below it the
// six registers (zero) and the control words (their defaults: all exceptions
// masked, round to nearest).
void* entryFrame(char* top, void (*trampoline)()) {
    auto t = reinterpret_cast<uintptr_t>(top) & ~uintptr_t{15};
    auto* slot = reinterpret_cast<uint64_t*>(t);
    slot[-1] = 0;
    slot[-2] = 0;
    slot[-3] = reinterpret_cast<uint64_t>(trampoline);
    for (int i = 4; i <= 9; ++i) slot[-i] = 0;
    uint32_t control[2] = {0x1F80, 0x037F};
    std::memcpy(&slot[-10], control, sizeof control);
    return &slot[-10];
}

// A fault on the guard of the stack in use moves the fiber to the rescue
// stack (as if it had called hbx_rescue_trampoline there); every other fault
// is the previous handler's.
void onFault(int number, siginfo_t* info, void* context) {
    const StackArea* on = g_stackInUse;
    if (on != nullptr && on->guards(info->si_addr) && g_spareRescue.bottom != nullptr && !g_rescuing) {
        g_rescuing = true;
        g_overflowedStack = on;
        g_overflow.reached = static_cast<size_t>(on->top() - static_cast<char*>(info->si_addr));
        g_overflow.stackBytes = on->bytes;
        g_rescueTaken = g_spareRescue;
        g_spareRescue = StackArea{};
        auto* uc = static_cast<ucontext_t*>(context);
        auto top = reinterpret_cast<uintptr_t>(g_rescueTaken.top()) & ~uintptr_t{15};
        uc->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(top);
        uc->uc_mcontext.gregs[REG_RBP] = 0;
        uc->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&hbx_rescue_trampoline);
        return;
    }
    passFaultOn(g_previousFault, number, info, context);
}

// The handler, a stack for it on this host thread, and a rescue stack.
void armOverflowCatch() {
    if (!g_faultHandlerInstalled) {
        struct sigaction action {};
        action.sa_sigaction = &onFault;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(SIGSEGV, &action, &g_previousFault);
        g_faultHandlerInstalled = true;
    }
    static thread_local bool signalStack = false;
    if (!signalStack) {
        stack_t current{};
        sigaltstack(nullptr, &current);
        if ((current.ss_flags & SS_DISABLE) != 0) {
            // The handler cannot run on the stack that overflowed. Kept for the
            // thread's life.
            const size_t bytes = 64u << 10;
            stack_t alternate{};
            alternate.ss_sp = mapArea(bytes).bottom;
            alternate.ss_size = bytes;
            sigaltstack(&alternate, nullptr);
        }
        signalStack = true;
    }
    if (g_spareRescue.bottom == nullptr) g_spareRescue = mapArea(kRescueBytes);
}

void giveRescue(StackArea& rescue) {
    if (rescue.bottom == nullptr) return;
    unpoison(rescue);
    if (g_spareRescue.bottom == nullptr) {
        g_spareRescue = rescue;
    } else {
        unmapArea(rescue);
    }
    rescue = StackArea{};
}

}  // namespace

#endif

namespace {
// A fiber starting on a stack whose fake stack came from the stack's last owner: the frames that
// owner never returned from (those live at its last switch) are still taken there. Left alone,
// every ended fiber would keep a few more, until a size of frame ran out and locals fell onto the
// kernel stack. The sanitizer gives back every frame placed deeper on the stack than the one it
// allocates after a no-return notice; asked for from Fiber::started, at the stack pointer from
// which the entry is called, that is every frame of the last owner (they lie at least one call
// deeper) and none of this one (it has none yet). Inlined so that the stack pointer is
// started's own.
HBX_NO_ASAN __attribute__((always_inline)) inline void collectDeadFrames() {
#if HBX_FIBER_ASAN
    __asan_handle_no_return();
    if (const uintptr_t frame = __asan_stack_malloc_0(64)) __asan_stack_free_0(frame, 64);
#endif
}

void releaseEnded() {
    if (g_ended != nullptr) {
        Fiber* f = g_ended;
        g_ended = nullptr;
        f->release();
    }
}
}  // namespace

KernelStack::~KernelStack() {
    if (area_.bottom != nullptr) unmapArea(area_);
}

void KernelStack::allocate(size_t bytes, bool painted) {
#if defined(__x86_64__)
    armOverflowCatch();
#endif
    if (area_.bottom != nullptr) unmapArea(area_);
    area_ = mapArea(bytes);
    painted_ = painted;
    if (painted) paint(area_);
    fakeStack_ = nullptr;
    inUse_ = false;
}

size_t KernelStack::deepestUse() const { return painted_ ? deepestWritten(area_) : 0; }

Fiber::~Fiber() {
    if (g_ended == this) g_ended = nullptr;
    if (g_running == this) {
        g_running = nullptr;
        g_stackInUse = nullptr;
    }
    release();
}

void Fiber::release() {
#if !defined(__x86_64__)
    delete static_cast<ucontext_t*>(sp_);
#endif
    sp_ = nullptr;
#if defined(__x86_64__)
    giveRescue(rescue_);
#endif
    if (own_.bottom == nullptr) return;
    // The fake stack goes with the stack only when it holds frames of this stack: a fiber stopped
    // inside a call on another stack has that stack's as its own meanwhile, and one that ended on
    // the rescue stack had its own destroyed at its last switch.
    giveStack(own_, call_ == nullptr && on_ == &own_ ? fakeStack_ : nullptr);
    fakeStack_ = nullptr;
    own_ = StackArea{};
    on_ = nullptr;
}

size_t Fiber::deepestUse() const { return deepestWritten(own_); }

Fiber* Fiber::running() { return g_running; }
const StackArea* Fiber::stackInUse() { return g_stackInUse; }

#if defined(__x86_64__)

void Fiber::prepare(Entry entry, void* argument, Overflowed onOverflow) {
    armOverflowCatch();
    own_ = takeStack(fakeStack_);
    paint(own_);
    on_ = &own_;
    asanBottom_ = own_.bottom;
    asanBytes_ = own_.bytes;
    exceptions_ = {};
    sp_ = entryFrame(own_.top(), &hbx_fiber_trampoline);
    entry_ = entry;
    argument_ = argument;
    onOverflow_ = onOverflow;
    entered_ = false;
}

// Not instrumented: its frame lies under every DPC and device event, on the
// stack of the activity they came over, and the sanitizer's red zones around
// the call's record would triple it. The record is the stand-in's own and
// never handed to driver code.
HBX_NO_ASAN bool Fiber::runOnStack(KernelStack& stack, void (*fn)(void*), void* argument, StackOverflow* overflow) {
    if (stack.inUse_) {
        // Two calls at once on one stack would write over each other's frames.
        std::fprintf(stderr, "hbxos: a stack already in use was given to another call\n");
        std::abort();
    }
    stack.inUse_ = true;
    StackCall call;
    call.fn = fn;
    call.argument = argument;
    call.fiber = this;
    call.stack = &stack;
    call.outer = call_;
    call.outerOn = on_;
    call.outerAsanBottom = asanBottom_;
    call.outerAsanBytes = asanBytes_;
    call_ = &call;
    g_enteringCall = &call;
    g_running = this;
    void* sp = entryFrame(stack.area_.top(), &hbx_stack_trampoline);
#if HBX_FIBER_ASAN
    __sanitizer_start_switch_fiber(&call.outerFakeStack, stack.area_.bottom, stack.area_.bytes);
#endif
    hbx_fiber_switch(&call.returnSp, sp);
#if HBX_FIBER_ASAN
    __sanitizer_finish_switch_fiber(call.outerFakeStack, nullptr, nullptr);
#endif
    call_ = call.outer;
    g_running = this;
    on_ = call.outerOn;
    g_stackInUse = on_;
    asanBottom_ = call.outerAsanBottom;
    asanBytes_ = call.outerAsanBytes;
    stack.inUse_ = false;
    if (call.overflowed) {
        // The frames left on the stack are never returned to.
        giveRescue(call.rescue);
        unpoison(stack.area_);
        g_rescuing = false;
        if (overflow != nullptr) *overflow = call.overflow;
        return false;
    }
    if (call.error) {
        // Frames the exception left on the stack keep their red zones.
        unpoison(stack.area_);
        std::rethrow_exception(call.error);
    }
    return true;
}

// Not instrumented: this frame is never returned from, and a frame the
// sanitizer gave it on the call stack's fake stack would stay taken there for
// good, one more at every call, until that size of frame ran out on the stack
// and every later call looked through all of them before falling back.
HBX_NO_ASAN void Fiber::leaveStackCall(StackCall& call) {
#if HBX_FIBER_ASAN
    __sanitizer_start_switch_fiber(&call.stack->fakeStack_, call.outerAsanBottom, call.outerAsanBytes);
#endif
    hbx_fiber_switch(&call.leftSp, call.returnSp);
    __builtin_unreachable();
}

// Not instrumented: the way back is a call that never returns, and the
// sanitizer's bookkeeping before such a call would look at the frames an
// exception left below this one.
HBX_NO_ASAN void Fiber::stackCallStarted() {
    StackCall& call = *g_enteringCall;
    g_enteringCall = nullptr;
    Fiber& self = *call.fiber;
#if HBX_FIBER_ASAN
    const void* oldBottom = nullptr;
    size_t oldBytes = 0;
    __sanitizer_finish_switch_fiber(call.stack->fakeStack_, &oldBottom, &oldBytes);
    // The host thread's own stack is known to the sanitizer only.
    if (call.outerAsanBottom == nullptr) {
        call.outerAsanBottom = oldBottom;
        call.outerAsanBytes = oldBytes;
    }
#endif
    self.on_ = &call.stack->area_;
    g_stackInUse = self.on_;
    self.asanBottom_ = call.stack->area_.bottom;
    self.asanBytes_ = call.stack->area_.bytes;
    try {
        call.fn(call.argument);
    } catch (...) {
        call.error = std::current_exception();
    }
    leaveStackCall(call);
}

HBX_NO_ASAN void Fiber::rescued() {
    Fiber& self = *g_running;
    StackArea rescue = g_rescueTaken;
    g_rescueTaken = StackArea{};
    StackCall* call = self.call_;
    if (call != nullptr && g_overflowedStack == &call->stack->area_) {
        // A call on another stack overflowed: its caller learns of it on its
        // own stack, which is whole.
        call->overflowed = true;
        call->overflow = g_overflow;
        call->rescue = rescue;
        leaveStackCall(*call);
    }
    // The fiber's own stack: it never goes back there. Its owner reports and
    // ends it from here.
#if HBX_FIBER_ASAN
    __sanitizer_start_switch_fiber(nullptr, rescue.bottom, rescue.bytes);
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    self.rescue_ = rescue;
    self.on_ = &self.rescue_;
    g_stackInUse = self.on_;
    self.asanBottom_ = rescue.bottom;
    self.asanBytes_ = rescue.bytes;
    self.call_ = nullptr;
    g_rescuing = false;
    if (self.onOverflow_ != nullptr) self.onOverflow_(self.argument_, g_overflow);
    std::fprintf(stderr, "hbxos: an activity's stack overflowed (%zu bytes deep, %zu-byte stack)\n",
                 g_overflow.reached, g_overflow.stackBytes);
    std::abort();
}

#else

namespace {
ucontext_t* contextOf(void* sp) { return static_cast<ucontext_t*>(sp); }
void ucontextEntry() { Fiber::started(); }
}  // namespace

void Fiber::prepare(Entry entry, void* argument, Overflowed onOverflow) {
    own_ = takeStack(fakeStack_);
    paint(own_);
    on_ = &own_;
    asanBottom_ = own_.bottom;
    asanBytes_ = own_.bytes;
    exceptions_ = {};
    auto* uc = new ucontext_t;
    getcontext(uc);
    uc->uc_stack.ss_sp = own_.bottom;
    uc->uc_stack.ss_size = own_.bytes;
    uc->uc_link = nullptr;
    makecontext(uc, &ucontextEntry, 0);
    sp_ = uc;
    entry_ = entry;
    argument_ = argument;
    onOverflow_ = onOverflow;
    entered_ = false;
}

// Without the hand-written switch the call stays on the caller's stack.
bool Fiber::runOnStack(KernelStack&, void (*fn)(void*), void* argument, StackOverflow*) {
    fn(argument);
    return true;
}

void Fiber::stackCallStarted() {}
void Fiber::rescued() {}

#endif

// Not instrumented, and no stack taken here but the fixed frame: the sanitizer's collection below
// and the call of the entry are made at the same stack pointer (see collectDeadFrames).
HBX_NO_ASAN void Fiber::started() {
    Fiber& self = *g_entryFiber;
    finishSwitch(self);
    if (self.fakeStack_ != nullptr) collectDeadFrames();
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
#endif
    g_running = &self;
    g_stackInUse = self.on_;
    releaseEnded();
}

void Fiber::switchTo(Fiber& from, Fiber& to, bool ends) {
    // Where the host thread's exception globals live never changes for the thread: the runtime
    // is asked once (its answer costs a call into the library and a TLS look-up every time).
    static thread_local ExceptionState* globals = nullptr;
    if (__builtin_expect(globals == nullptr, 0)) globals = reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
    ExceptionState* state = globals;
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
    // A fiber ending on its own stack keeps its fake stack for the next fiber on that stack
    // (release); one ending elsewhere has it destroyed.
    const bool keepFakeStack = !ends || (from.on_ == &from.own_ && from.call_ == nullptr);
    __sanitizer_start_switch_fiber(keepFakeStack ? &from.fakeStack_ : nullptr, to.asanBottom_, to.asanBytes_);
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
