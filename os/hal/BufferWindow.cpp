#include "os/hal/BufferWindow.h"
#include "os/kernel/FaultChain.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "os/kernel/MachineImpl.h"

// Present when the build carries a sanitizer runtime: names a code address down to its line.
extern "C" void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out, size_t size) __attribute__((weak));

namespace hbxos {

namespace {

// Address space only, never backed, as the register window. Aliases are handed out in turn
// through it and come round again only after the whole window was used, so that a stale
// alias of a completed request stands for nothing for as long as possible.
constexpr uintptr_t kWindowBytes = uintptr_t{64} << 30;
constexpr uintptr_t kSmallestWindowBytes = uintptr_t{1} << 30;
constexpr uintptr_t kPage = 4096;

struct sigaction g_previous;
uintptr_t g_base = 0;
uintptr_t g_size = 0;

// What the fault handler hands the report: where the CPU was and what it touched.
struct Fault {
    const void* address = nullptr;
    const void* pc = nullptr;
    bool write = false;
};
thread_local Fault g_fault;

bool inside(const void* a) {
    auto p = reinterpret_cast<uintptr_t>(a);
    return p >= g_base && p < g_base + g_size;
}

std::string symbolize(void* pc) { return Machine::Impl::symbolizePc(pc); }

__attribute__((no_sanitize("address"))) void onFault(int number, siginfo_t* info, void* context);

void install() {
    struct sigaction action {};
    action.sa_sigaction = &onFault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, &g_previous);
}

}  // namespace
}  // namespace hbxos

#if defined(__x86_64__)

// Entered in place of the faulting access, as if that instruction had called it: the frame
// below it is the code that touched the window, so the report can name it and a machine that
// is torn down later unwinds through it like through any other stopped activity.
extern "C" void hbx_buffer_fault_trampoline();
extern "C" [[noreturn]] void hbx_buffer_fault();
asm(R"(
    .text
    .globl hbx_buffer_fault_trampoline
    .type hbx_buffer_fault_trampoline, @function
    .p2align 4
hbx_buffer_fault_trampoline:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register rbp
    andq $-16, %rsp
    call hbx_buffer_fault@PLT
    ud2
    .cfi_endproc
    .size hbx_buffer_fault_trampoline, .-hbx_buffer_fault_trampoline
)");

extern "C" void hbx_buffer_fault() {
    using namespace hbxos;
    const Fault f = g_fault;
    std::ostringstream m;
    m << "the CPU " << (f.write ? "wrote to " : "read from ") << f.address;
    const std::string owner = BufferWindow::instance().owner(f.address);
    if (owner.empty()) {
        m << ", an address StorPort gave for request data it did not map, whose request has completed";
    } else {
        m << " in " << owner << ", which StorPort did not map for the CPU (StorPortGetSystemAddress gives an "
          << "address the CPU may touch)";
    }
    // Frames: this one, the trampoline, the access (one byte past it), its callers.
    void* frames[12] = {};
    const int n = backtrace(frames, 12);
    int access = 0;
    while (access < n && frames[access] != static_cast<const char*>(f.pc) + 1) ++access;
    m << "; at " << symbolize(const_cast<void*>(f.pc));
    for (int i = access + 1; i < n && i < access + 4; ++i) {
        m << ", called from " << symbolize(static_cast<char*>(frames[i]) - 1);
    }
    if (Machine::current() == nullptr) {
        std::fprintf(stderr, "hbxos: [buffer mapping] %s\n", m.str().c_str());
        std::abort();
    }
    auto& impl = machineImpl();
    m << " (in " << impl.activityName() << ")";
    impl.fail("buffer mapping", m.str());
}

namespace hbxos {
namespace {

// The return address goes below the stack pointer of the code that faulted, where the
// sanitizer may still hold a finished frame's poison.
__attribute__((no_sanitize("address"))) void onFault(int number, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    if (inside(info->si_addr)) {
        g_fault.address = info->si_addr;
        g_fault.pc = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
        g_fault.write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
        // A return address one byte into the faulting instruction: the unwinder looks up the
        // byte before a return address, which is then the access itself.
        auto sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]) - 8;
        *reinterpret_cast<uint64_t*>(sp) = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]) + 1;
        uc->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp);
        uc->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&hbx_buffer_fault_trampoline);
        return;
    }
    passFaultOn(g_previous, number, info, context);
}

}  // namespace
}  // namespace hbxos

#else

namespace hbxos {
namespace {
void onFault(int number, siginfo_t* info, void* context) {
    if (inside(info->si_addr)) {
        std::fprintf(stderr, "hbxos: [buffer mapping] the CPU touched %p, request data StorPort did not map\n",
                     info->si_addr);
        std::abort();
    }
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(number, info, context);
        return;
    }
    signal(SIGSEGV, SIG_DFL);
}
}  // namespace
}  // namespace hbxos

#endif

namespace hbxos {

BufferWindow& BufferWindow::instance() {
    static BufferWindow window;
    return window;
}

BufferWindow::BufferWindow() {
    int lastError = 0;
    for (uintptr_t size = kWindowBytes; size >= kSmallestWindowBytes; size /= 2) {
        void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            base_ = reinterpret_cast<uintptr_t>(p);
            size_ = size;
            next_ = base_;
            g_base = base_;
            g_size = size_;
            install();
            return;
        }
        lastError = errno;
    }
    throw std::runtime_error(std::string("BufferWindow: cannot reserve the window for unmapped request data (") +
                             std::strerror(lastError) + ")");
}

void* BufferWindow::alias(void* real, uint64_t length, std::string owner) {
    if (length == 0 || length > size_ / 4) return nullptr;
    const auto r = reinterpret_cast<uintptr_t>(real);
    const uint64_t offset = r & (kPage - 1);
    const uint64_t span = (offset + length + kPage - 1) & ~uint64_t{kPage - 1};
    std::lock_guard guard(lock_);
    uintptr_t at = next_;
    // A guard page after each alias; a live alias in the way is stepped over.
    for (int tries = 0; tries < 4096; ++tries) {
        if (at + span + kPage > base_ + size_) at = base_;
        // Aliases never overlap: only the last one starting below the end can reach in.
        auto it = aliases_.lower_bound(at + span + kPage);
        if (it != aliases_.begin()) {
            --it;
            const uintptr_t end = it->second.start + it->second.reserved;
            if (end > at) {
                at = end;
                continue;
            }
        }
        const uintptr_t address = at + offset;
        aliases_[address] = Alias{length, r, at, span + kPage, std::move(owner)};
        next_ = at + span + kPage;
        return reinterpret_cast<void*>(address);
    }
    return nullptr;
}

void BufferWindow::release(const void* address) {
    std::lock_guard guard(lock_);
    aliases_.erase(reinterpret_cast<uintptr_t>(address));
}

std::map<uintptr_t, BufferWindow::Alias>::const_iterator BufferWindow::holding(uintptr_t a) const {
    auto it = aliases_.upper_bound(a);
    if (it == aliases_.begin()) return aliases_.end();
    --it;
    if (a >= it->first + it->second.length) return aliases_.end();
    return it;
}

void* BufferWindow::resolve(const volatile void* address, uint64_t bytes) const {
    const auto a = reinterpret_cast<uintptr_t>(address);
    std::lock_guard guard(lock_);
    auto it = holding(a);
    if (it == aliases_.end() || a + bytes > it->first + it->second.length) return nullptr;
    return reinterpret_cast<void*>(it->second.real + (a - it->first));
}

bool BufferWindow::inWindow(const volatile void* address) const {
    const auto a = reinterpret_cast<uintptr_t>(address);
    return a >= base_ && a < base_ + size_;
}

std::string BufferWindow::owner(const volatile void* address) const {
    std::lock_guard guard(lock_);
    auto it = holding(reinterpret_cast<uintptr_t>(address));
    return it == aliases_.end() ? std::string() : it->second.owner;
}

std::string BufferWindow::codeAt(const void* returnAddress) {
    return symbolize(static_cast<char*>(const_cast<void*>(returnAddress)) - 1);
}

size_t BufferWindow::live() const {
    std::lock_guard guard(lock_);
    return aliases_.size();
}

}  // namespace hbxos
