// The addresses StorPort hands a miniport for request data it did not map.
// A miniport that registered MapBuffers below "all including reads and
// writes" gets, for a read's or a write's data, an address that stands for
// the caller's pages without mapping them for the CPU: on Windows that is a
// virtual address of another context, or of none. Here it lies in a reserved
// window that is never readable: the scatter-gather list, the physical
// address routines and StorPortGetSystemAddress resolve it; a load or store
// through it stops the machine with a "buffer mapping" violation that names
// the request and the code that touched it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace hbxos {

class BufferWindow {
public:
    static BufferWindow& instance();

    // An address for [real, real + length) that keeps real's offset in its page; owner
    // describes the request for a violation. Null when length is 0 or the window is full.
    void* alias(void* real, uint64_t length, std::string owner);
    // The alias made for real at address stops standing for it (its request completed).
    void release(const void* address);
    // The real address behind [address, address + bytes), or null when that range is not
    // inside one alias.
    void* resolve(const volatile void* address, uint64_t bytes = 1) const;
    bool inWindow(const volatile void* address) const;
    // What the alias holding address stands for ("" when none).
    std::string owner(const volatile void* address) const;
    size_t live() const;
    // The code at a return address, for a violation: function and line when known.
    static std::string codeAt(const void* returnAddress);

private:
    BufferWindow();
    struct Alias {
        uint64_t length;
        uintptr_t real;
        uintptr_t start;    // the first page it occupies
        uint64_t reserved;  // its pages and the guard page after them
        std::string owner;
    };
    // The alias whose span holds a, or end().
    std::map<uintptr_t, Alias>::const_iterator holding(uintptr_t a) const;

    mutable std::mutex lock_;
    std::map<uintptr_t, Alias> aliases_;  // by alias address
    uintptr_t base_ = 0;
    uintptr_t size_ = 0;
    uintptr_t next_ = 0;
};

}  // namespace hbxos
