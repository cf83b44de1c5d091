#include "os/guard/GuardedBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace hbxos {

GuardedBuffer::GuardedBuffer(size_t bytes) : bytes_(bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = (bytes + page - 1) / page * page;
    mapped_ = body + 2 * page;
    void* p = mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("GuardedBuffer: mmap failed");
    base_ = static_cast<uint8_t*>(p);
    if (body != 0 && mprotect(base_ + page, body, PROT_READ | PROT_WRITE) != 0) {
        munmap(base_, mapped_);
        throw std::runtime_error("GuardedBuffer: mprotect failed");
    }
    // The buffer ends exactly where the trailing guard page begins.
    data_ = base_ + page + body - bytes;
    if (bytes != 0) std::memset(data_, 0, bytes);
}

GuardedBuffer::~GuardedBuffer() {
    if (base_ != nullptr) munmap(base_, mapped_);
}

}  // namespace hbxos
