/*
 * Carries a driver's register access from a host pointer to the device model that decodes the
 * physical address. A register routine turns the pointer into a physical address through the
 * mappings, then looks that address up among the claims and calls the handler with an offset from
 * the claim's base. Mappings and claims are independent tables under one lock, and a mapping may
 * cover addresses that no device claims. Small per-thread memos skip the lock for repeated
 * accesses, and a generation counter that moves with each change to either table makes them stale.
 */
#include "os/hal/MmioSpace.h"

#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "nt/hal.h"
#include "os/kernel/MachineImpl.h"

namespace hbxos {

namespace {
// Address space only, never backed. The largest window is preferred so that mappings are never
// reused within a run; a host that caps the address space (valgrind, a ulimit) gets the largest
// power-of-two window it allows, down to one that still holds every BAR the machines map.
constexpr uintptr_t kWindowBytes = uintptr_t{64} << 30;
constexpr uintptr_t kSmallestWindowBytes = uintptr_t{1} << 30;
constexpr uintptr_t kPage = 4096;
}  // namespace

MmioSpace& MmioSpace::instance() {
    static MmioSpace space;
    return space;
}

MmioSpace::MmioSpace() {
    int lastError = 0;
    // Halves the request from 64 GiB to 1 GiB, seven tries at most, and keeps the errno of the
    // last failure for the message.
    for (uintptr_t size = kWindowBytes; size >= kSmallestWindowBytes; size /= 2) {
        void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            windowBase_ = reinterpret_cast<uintptr_t>(p);
            windowSize_ = size;
            nextFree_ = windowBase_;
            return;
        }
        lastError = errno;
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "MmioSpace: cannot reserve the register window: no window of %lu GiB down to %lu GiB could "
                  "be mapped (%s)",
                  static_cast<unsigned long>(kWindowBytes >> 30), static_cast<unsigned long>(kSmallestWindowBytes >> 30),
                  std::strerror(lastError));
    throw std::runtime_error(text);
}

void MmioSpace::claim(uint64_t base, uint64_t length, MmioHandler* handler) {
    // The sum test rejects a range that wraps past the top of the 64-bit space, including one that
    // would end exactly at it.
    if (length == 0 || handler == nullptr || base + length < base) throw std::logic_error("MmioSpace: bad claim");
    std::lock_guard guard(lock_);
    // Counting before the edit is enough, because memos are refilled only under lock_: no thread
    // can pair the new generation with the old table. A claim that then throws costs no more than
    // a refill.
    changed();
    // Claims never overlap, so only the two neighbours need checking. With [0x1000, 0x2000)
    // claimed, a claim at 0x1800 fails against its predecessor, while one at 0x2000 just touches
    // it and is accepted.
    auto next = claims_.lower_bound(base);
    if (next != claims_.end() && next->first < base + length) throw std::logic_error("MmioSpace: overlapping claim");
    if (next != claims_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.length > base) throw std::logic_error("MmioSpace: overlapping claim");
    }
    claims_[base] = Claim{length, handler};
}

void MmioSpace::release(uint64_t base) {
    std::lock_guard guard(lock_);
    changed();
    // Matches only the exact base that was claimed; an address further inside the range releases
    // nothing.
    claims_.erase(base);
}

void MmioSpace::releaseAll(MmioHandler* handler) {
    std::lock_guard guard(lock_);
    changed();
    for (auto it = claims_.begin(); it != claims_.end();) {
        it = it->second.handler == handler ? claims_.erase(it) : std::next(it);
    }
}

void* MmioSpace::map(uint64_t physical, uint64_t length) {
    if (length == 0) return nullptr;
    std::lock_guard guard(lock_);
    changed();
    // Addresses are given out in rising order and start over only when no mapping is left, so a
    // freed address is not given out again while another mapping lives.
    if (mappings_.empty()) nextFree_ = windowBase_;
    uint64_t offset = physical & (kPage - 1);
    // Physical 0xFEBF0010 with length 0x1000 has offset 0x10 and touches two pages, so span is
    // 0x2000. The host address keeps the 0x10, and nextFree_ advances by 0x3000 with the guard
    // page.
    uint64_t span = (offset + length + kPage - 1) & ~uint64_t{kPage - 1};
    if (nextFree_ + span > windowBase_ + windowSize_) return nullptr;
    uintptr_t host = nextFree_ + offset;
    nextFree_ += span + kPage;  // a guard page between mappings
    mappings_[host] = Mapping{physical, length};
    return reinterpret_cast<void*>(host);
}

bool MmioSpace::unmap(const void* address) {
    std::lock_guard guard(lock_);
    changed();
    // The key includes the offset within the page, so only the very address that map returned is
    // found.
    return mappings_.erase(reinterpret_cast<uintptr_t>(address)) == 1;
}

bool MmioSpace::inWindow(const volatile void* address) const {
    auto a = reinterpret_cast<uintptr_t>(address);
    return a >= windowBase_ && a < windowBase_ + windowSize_;
}

namespace {
// The mappings a thread's register accesses went through, and the claims its device accesses
// found, each kept in the slot of its page: a driver rings the same few registers of a few
// devices again and again.
struct MappingMemo {
    // Null in an unused slot, which therefore matches no MmioSpace.
    const void* space = nullptr;
    uint64_t generation = 0;
    uintptr_t begin = 0;
    uintptr_t end = 0;
    uint64_t physical = 0;
};
struct ClaimMemo {
    const void* space = nullptr;
    uint64_t generation = 0;
    uint64_t base = 0;
    uint64_t end = 0;
    // A borrowed pointer, usable only while the generation stands; a device must release its
    // claims before its handler is destroyed.
    MmioHandler* handler = nullptr;
};
constexpr size_t kMemoSlots = 8;
// Uses the low three bits of the page number: pages at 0x5000 and 0xD000 both land in slot 5,
// where the later one simply replaces the earlier.
inline size_t memoSlot(uint64_t address) { return static_cast<size_t>(address >> 12) & (kMemoSlots - 1); }
thread_local std::array<MappingMemo, kMemoSlots> t_mapping;
thread_local std::array<ClaimMemo, kMemoSlots> t_claim;
}  // namespace

bool MmioSpace::translate(const volatile void* address, unsigned bytes, uint64_t* physical) const {
    auto a = reinterpret_cast<uintptr_t>(address);
    MappingMemo& memo = t_mapping[memoSlot(a)];
    // The whole access must fit in the remembered range, not just its first byte; otherwise the
    // locked lookup decides.
    if (memo.space == this && memo.generation == generation_.load(std::memory_order_acquire) && a >= memo.begin &&
        a + bytes <= memo.end) {
        *physical = memo.physical + (a - memo.begin);
        return true;
    }
    std::lock_guard guard(lock_);
    // Stepping back from the first mapping above the address gives the only one that can contain
    // it.
    auto it = mappings_.upper_bound(a);
    if (it == mappings_.begin()) return false;
    --it;
    // The limit is the length asked for, not the page-rounded span, so an access past it fails
    // even within the same page.
    if (a + bytes > it->first + it->second.length) return false;
    *physical = it->second.physical + (a - it->first);
    // A relaxed load suffices here because the generation changes only under lock_, which this
    // thread holds.
    memo = MappingMemo{this, generation_.load(std::memory_order_relaxed), it->first, it->first + it->second.length,
                       it->second.physical};
    return true;
}

// Call with lock_ held and copy what is needed before letting go, since the result points into
// claims_. The base is written only on success.
const MmioSpace::Claim* MmioSpace::find(uint64_t physical, uint64_t* base) const {
    auto it = claims_.upper_bound(physical);
    if (it == claims_.begin()) return nullptr;
    --it;
    if (physical >= it->first + it->second.length) return nullptr;
    *base = it->first;
    return &it->second;
}

uint64_t MmioSpace::read(uint64_t physical, unsigned bytes) {
    MmioHandler* handler = nullptr;
    uint64_t base = 0;
    ClaimMemo& memo = t_claim[memoSlot(physical)];
    if (memo.space == this && memo.generation == generation_.load(std::memory_order_acquire) && physical >= memo.base &&
        physical + bytes <= memo.end) {
        // Handler and offset are taken from the slot before the call, so a nested access by the
        // device model may refill the slot without harm.
        return memo.handler->mmioRead(physical - memo.base, bytes);
    }
    {
        std::lock_guard guard(lock_);
        const Claim* c = find(physical, &base);
        // An access that starts in a claim but runs past its end counts as unclaimed: four bytes
        // at 0x1FFE do not fit a claim ending at 0x2000.
        if (c != nullptr && physical + bytes <= base + c->length) {
            handler = c->handler;
            memo = ClaimMemo{this, generation_.load(std::memory_order_relaxed), base, base + c->length, handler};
        }
        if (handler == nullptr) ++unclaimedReads_;
    }
    // Four bytes give 0xFFFFFFFF. Eight need their own case, as shifting a 64-bit value by 64 is
    // undefined.
    if (handler == nullptr) return bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (bytes * 8)) - 1;
    // The guard's scope has ended, so the device model runs without this call holding lock_ and
    // can itself claim, release or forward accesses.
    return handler->mmioRead(physical - base, bytes);
}

// Resolves the claim just as read does, memo first, and also calls the handler outside the lock.
void MmioSpace::write(uint64_t physical, unsigned bytes, uint64_t value) {
    ClaimMemo& memo = t_claim[memoSlot(physical)];
    if (memo.space == this && memo.generation == generation_.load(std::memory_order_acquire) && physical >= memo.base &&
        physical + bytes <= memo.end) {
        memo.handler->mmioWrite(physical - memo.base, bytes, value);
        return;
    }
    MmioHandler* handler = nullptr;
    uint64_t base = 0;
    {
        std::lock_guard guard(lock_);
        const Claim* c = find(physical, &base);
        if (c != nullptr && physical + bytes <= base + c->length) {
            handler = c->handler;
            memo = ClaimMemo{this, generation_.load(std::memory_order_relaxed), base, base + c->length, handler};
        }
        if (handler == nullptr) ++unclaimedWrites_;
    }
    if (handler != nullptr) handler->mmioWrite(physical - base, bytes, value);
}

namespace {

uint64_t physicalOf(const volatile void* address, unsigned bytes, const char* routine) {
    uint64_t physical = 0;
    // Fails as well for an access that begins in a mapping but extends beyond its end.
    if (!MmioSpace::instance().translate(address, bytes, &physical)) {
        char text[160];
        std::snprintf(text, sizeof text, "%s of %p, which is no mapped register range", routine,
                      const_cast<const void*>(address));
        machineImpl().fail("mmio", text);
    }
    return physical;
}

// A register access as the device sees it. The device models behind a register are no
// driver code: what they do runs on the machine's hardware stack, not on the kernel stack of
// the driver routine that touched the register (a register access costs a driver's stack
// nothing on the real system).
struct DeviceAccess {
    uint64_t physical;
    unsigned bytes;
    // Brings the result out of a read and the operand into a write.
    uint64_t value;
};

void deviceRead(void* access) {
    auto& a = *static_cast<DeviceAccess*>(access);
    a.value = MmioSpace::instance().read(a.physical, a.bytes);
}

void deviceWrite(void* access) {
    auto& a = *static_cast<DeviceAccess*>(access);
    MmioSpace::instance().write(a.physical, a.bytes, a.value);
}

// The access lives in the caller's frame and is read as soon as this returns, so fn must have
// finished by then. With no current machine it runs directly on the caller's stack.
void reachDevice(void (*fn)(void*), DeviceAccess& access) {
    if (Machine* m = Machine::current()) {
        m->impl().scheduler->runOnHardwareStack(fn, &access);
    } else {
        fn(&access);
    }
}

// What the access skipped of the clock goes to the stall rule's look at polling, with what a
// read found: a raised activity reading one register again and again waits on the device.
void notePolled(Machine* m, Machine::Impl::Access kind, uint64_t physical, uint64_t value, int64_t skipped,
                const char* routine) {
    if (m->impl().scheduler->currentIrql() >= DISPATCH_LEVEL) {
        m->impl().notePolling(kind, physical, value, skipped, routine);
    }
}

template <typename T>
T readRegister(volatile T* address, const char* routine) {
    uint64_t physical = physicalOf(address, sizeof(T), routine);
    Machine* m = Machine::current();
    // A read moves the clock before it reaches the device; a write does so only after the device
    // has taken the value.
    const int64_t skipped = m != nullptr ? registerClockMove(m->impl()) : 0;
    DeviceAccess access{physical, sizeof(T), 0};
    reachDevice(&deviceRead, access);
    if (m != nullptr) notePolled(m, Machine::Impl::Access::RegisterRead, physical, access.value, skipped, routine);
    // Cuts the answer to the register's width, whereas notePolled was given the handler's full
    // value.
    return static_cast<T>(access.value);
}

template <typename T>
void writeRegister(volatile T* address, T value, const char* routine) {
    uint64_t physical = physicalOf(address, sizeof(T), routine);
    DeviceAccess access{physical, sizeof(T), value};
    reachDevice(&deviceWrite, access);
    if (Machine* m = Machine::current()) {
        const int64_t skipped = registerClockMove(m->impl());
        notePolled(m, Machine::Impl::Access::RegisterWrite, physical, value, skipped, routine);
    }
}

}  // namespace
}  // namespace hbxos

// The pointer's type selects T and with it the access width; the name is passed along for
// violation reports.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* r) { return hbxos::readRegister(r, "READ_REGISTER_UCHAR"); }
USHORT READ_REGISTER_USHORT(volatile USHORT* r) { return hbxos::readRegister(r, "READ_REGISTER_USHORT"); }
ULONG READ_REGISTER_ULONG(volatile ULONG* r) { return hbxos::readRegister(r, "READ_REGISTER_ULONG"); }
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* r) { return hbxos::readRegister(r, "READ_REGISTER_ULONG64"); }
void WRITE_REGISTER_UCHAR(volatile UCHAR* r, UCHAR v) { hbxos::writeRegister(r, v, "WRITE_REGISTER_UCHAR"); }
void WRITE_REGISTER_USHORT(volatile USHORT* r, USHORT v) { hbxos::writeRegister(r, v, "WRITE_REGISTER_USHORT"); }
void WRITE_REGISTER_ULONG(volatile ULONG* r, ULONG v) { hbxos::writeRegister(r, v, "WRITE_REGISTER_ULONG"); }
void WRITE_REGISTER_ULONG64(volatile ULONG64* r, ULONG64 v) { hbxos::writeRegister(r, v, "WRITE_REGISTER_ULONG64"); }

PVOID StorPortGetDeviceBase(PVOID, INTERFACE_TYPE, ULONG, PHYSICAL_ADDRESS ioAddress, ULONG numberOfBytes,
                            BOOLEAN inIoSpace) {
    // Port space gets no mapping, only null.
    if (inIoSpace != 0) return nullptr;
    // Whether a device claims the range is not checked here; it shows only when a register is
    // accessed.
    return hbxos::MmioSpace::instance().map(static_cast<uint64_t>(ioAddress.QuadPart), numberOfBytes);
}

void StorPortFreeDeviceBase(PVOID, PVOID mappedAddress) {
    // Null fails too, as no mapping starts there.
    if (!hbxos::MmioSpace::instance().unmap(mappedAddress)) {
        hbxos::machineImpl().fail("mmio", "StorPortFreeDeviceBase of an address that is not a mapping's start");
    }
}
