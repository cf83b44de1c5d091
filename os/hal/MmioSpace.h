// The machine's memory-mapped I/O space. Device models claim the physical
// ranges their BARs decode; the platform maps physical ranges for the driver
// into a reserved host window that is never readable directly, so that a
// driver dereferencing a register pointer instead of using the register
// routines faults at once. Every register routine resolves its pointer back
// to a physical address and hands the access to the claiming device.
//
// A read that no device claims returns all ones (an unsupported request on
// PCI Express); a write to such an address is dropped. Both are counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace hbxos {

class MmioHandler {
public:
    virtual ~MmioHandler() = default;
    // offset is relative to the claimed base; bytes is 1, 2, 4 or 8.
    virtual uint64_t mmioRead(uint64_t offset, unsigned bytes) = 0;
    virtual void mmioWrite(uint64_t offset, unsigned bytes, uint64_t value) = 0;
};

class MmioSpace {
public:
    static MmioSpace& instance();

    // A device starts decoding [base, base + length). Overlapping an existing claim is a
    // model error and throws std::logic_error.
    void claim(uint64_t base, uint64_t length, MmioHandler* handler);
    // The device stops decoding the range it claimed at base (no-op when none).
    void release(uint64_t base);
    // Every claim of this handler is released (a device being destroyed).
    void releaseAll(MmioHandler* handler);

    // The driver's view: a host address for [physical, physical + length) that only the
    // register routines understand. Returns null for length 0.
    void* map(uint64_t physical, uint64_t length);
    // Returns false when address is not the start of a mapping.
    bool unmap(const void* address);
    // The physical address behind a mapped host address, or false when the address lies in
    // no mapping (the caller reports the driver's fault).
    bool translate(const volatile void* address, unsigned bytes, uint64_t* physical) const;
    // True when address falls inside the reserved window (mapped or not).
    bool inWindow(const volatile void* address) const;

    // The device-side access, also used by bus models that forward accesses.
    uint64_t read(uint64_t physical, unsigned bytes);
    void write(uint64_t physical, unsigned bytes, uint64_t value);

    uint64_t unclaimedReads() const { return unclaimedReads_; }
    uint64_t unclaimedWrites() const { return unclaimedWrites_; }

private:
    MmioSpace();
    struct Claim {
        uint64_t length;
        MmioHandler* handler;
    };
    struct Mapping {
        uint64_t physical;
        uint64_t length;
    };
    const Claim* find(uint64_t physical, uint64_t* base) const;
    void changed() { generation_.fetch_add(1, std::memory_order_release); }  // under lock_

    // Moves on with every claim, release, mapping and unmapping: a thread that resolved an
    // address under one value may answer the same again without the lock while it stays.
    std::atomic<uint64_t> generation_{1};

    mutable std::recursive_mutex lock_;
    std::map<uint64_t, Claim> claims_;      // by base
    std::map<uintptr_t, Mapping> mappings_; // by host address
    uintptr_t windowBase_ = 0;
    uintptr_t windowSize_ = 0;
    uintptr_t nextFree_ = 0;
    uint64_t unclaimedReads_ = 0;
    uint64_t unclaimedWrites_ = 0;
};

}  // namespace hbxos
