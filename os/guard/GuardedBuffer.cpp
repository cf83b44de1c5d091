/*
 * Reserves one inaccessible span and opens only its middle pages, so the bytes given out sit
 * between two guard pages and are pushed up against the second.
 */
#include "os/guard/GuardedBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HBX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define HBX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define HBX_POISON(p, n) ((void)(p), (void)(n))
#define HBX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace hbxos {

GuardedBuffer::GuardedBuffer(size_t bytes, size_t alignment) : bytes_(bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (alignment == 0) alignment = 1;
    // With 13 bytes, alignment 8 and 4096-byte pages, padded is 16, slack_ 3 and body 4096, so
    // data_ lies at base_ + 8176.
    const size_t padded = (bytes + alignment - 1) / alignment * alignment;
    slack_ = padded - bytes;
    const size_t body = (padded + page - 1) / page * page;
    mapped_ = body + 2 * page;
    void* p = mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("GuardedBuffer: mmap failed");
    base_ = static_cast<uint8_t*>(p);
    // For zero bytes there is no body to open, and data_ then points at the trailing guard page.
    if (body != 0 && mprotect(base_ + page, body, PROT_READ | PROT_WRITE) != 0) {
        munmap(base_, mapped_);
        throw std::runtime_error("GuardedBuffer: mprotect failed");
    }
    // The buffer ends where the trailing guard page begins, less the alignment slack.
    data_ = base_ + page + body - padded;
    if (bytes != 0) std::memset(data_, 0, bytes);
    if (slack_ != 0) HBX_POISON(data_ + bytes, slack_);
}

GuardedBuffer::~GuardedBuffer() {
    // Poison sticks to addresses rather than pages, so it is lifted before they can be reused.
    if (slack_ != 0) HBX_UNPOISON(data_ + bytes_, slack_);
    if (base_ != nullptr) munmap(base_, mapped_);
}

}  // namespace hbxos
