#include "sim/MappedFile.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace hbxsim {

namespace {

// The mapping the fault handler guards; a fault anywhere else goes to the handler before it.
std::atomic<uintptr_t> guardedStart{0};
std::atomic<uintptr_t> guardedEnd{0};
volatile sig_atomic_t guardedCut = 0;
struct sigaction previousHandler {};

void onBusError(int signal, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t start = guardedStart.load(std::memory_order_relaxed);
    const uintptr_t end = guardedEnd.load(std::memory_order_relaxed);
    if (start != 0 && at >= start && at < end) {
        // The file lost this page: from here on the mapping reads zeros, and the copy is
        // told. The faulting access is retried on the zero page.
        const uintptr_t page = at & ~(uintptr_t(::sysconf(_SC_PAGESIZE)) - 1);
        void* replaced = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                                MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (replaced != MAP_FAILED) {
            guardedCut = 1;
            return;
        }
    }
    // Not ours (or nothing could be done): as if this handler were not there.
    if (previousHandler.sa_flags & SA_SIGINFO) {
        if (previousHandler.sa_sigaction != nullptr) {
            previousHandler.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previousHandler.sa_handler != SIG_DFL && previousHandler.sa_handler != SIG_IGN &&
               previousHandler.sa_handler != nullptr) {
        previousHandler.sa_handler(signal);
        return;
    }
    ::sigaction(SIGBUS, &previousHandler, nullptr);
    ::raise(SIGBUS);
}

}  // namespace

MappedFile::~MappedFile() { unmap(); }

std::string MappedFile::map(int fd, uint64_t bytes) {
    unmap();
    fd_ = fd;
    bytes_ = bytes;
    if (bytes == 0) return "";
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    mapped_ = static_cast<size_t>((bytes + page - 1) / page * page);
    void* p = ::mmap(nullptr, mapped_, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        mapped_ = 0;
        return std::strerror(errno);
    }
    data_ = static_cast<uint8_t*>(p);
    // Read in order, once: the host reads ahead and lets the pages go behind.
    (void)::madvise(p, mapped_, MADV_SEQUENTIAL);
    guardedCut = 0;
    guardedStart.store(reinterpret_cast<uintptr_t>(data_));
    guardedEnd.store(reinterpret_cast<uintptr_t>(data_) + mapped_);
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previousHandler);
    return "";
}

bool MappedFile::changed() const {
    if (data_ == nullptr) return false;
    if (guardedCut != 0) return true;
    struct stat st {};
    return ::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < bytes_;
}

void MappedFile::unmap() {
    if (data_ == nullptr) return;
    ::sigaction(SIGBUS, &previousHandler, nullptr);
    guardedStart.store(0);
    guardedEnd.store(0);
    ::munmap(data_, mapped_);
    data_ = nullptr;
    mapped_ = 0;
}

}  // namespace hbxsim
