// A data buffer whose end abuts an inaccessible page (and whose start follows
// one), so that a routine that reads or writes past the length a request
// states faults at once instead of silently touching other memory. Tests
// place hostile SRB data buffers in one.
//
// The start keeps the alignment the platform gives data buffers; the few
// bytes between the end and the guard page that this leaves are poisoned in
// sanitizer builds, so there every byte past the length is caught.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hbxos {

class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t bytes, size_t alignment = 8);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return bytes_; }

private:
    uint8_t* base_ = nullptr;
    size_t mapped_ = 0;
    uint8_t* data_ = nullptr;
    size_t bytes_ = 0;
    size_t slack_ = 0;
};

}  // namespace hbxos
