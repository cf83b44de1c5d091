// Vocabulary shared by every part of the simulated block store.
#pragma once

#include <cstdint>
#include <string_view>

namespace hbxhw::media {

// What a command on the medium came to. Device models translate these into
// their own protocol's terms (ATA task-file errors, NVMe status codes, ...).
enum class Status : uint8_t {
    Ok,
    OutOfRange,   // the LBA range does not lie on the medium
    MediumError,  // unrecoverable sector; failedLba names the first bad one
    Timeout,      // the command never completes; the caller must not complete it
    Busy,         // the device refused the command for now; nothing was done
    LinkLost,     // the link dropped under the command; nothing was done
    Removed,      // the device is gone; every command fails until it is back
};

std::string_view statusName(Status status);

struct Result {
    Status status = Status::Ok;
    // First sector that failed: set for OutOfRange and MediumError, else 0.
    uint64_t failedLba = 0;
    // How long the command takes, in 100 ns units. The store never sleeps;
    // the device model completes the command that much later on the virtual
    // clock.
    uint64_t latency = 0;

    bool ok() const { return status == Status::Ok; }
};

enum class OpKind : uint8_t { Read, Write, Flush, Trim };
inline constexpr unsigned kOpKinds = 4;

std::string_view opKindName(OpKind kind);

struct Geometry {
    uint32_t sectorSize = 512;  // logical sector: 512 or 4096 bytes
    uint64_t capacity = 0;      // in logical sectors

    uint64_t bytes() const { return capacity * sectorSize; }
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

// True when the geometry can be stored: a supported sector size, at least one
// sector, and a byte size that fits a signed 64-bit file offset with room for
// the image header in front.
bool geometryValid(const Geometry& geometry);

// What a deallocated (trimmed) sector reads back as.
enum class TrimBehavior : uint8_t {
    Zeroes,     // deterministic zeros after trim
    Unchanged,  // the old data stays readable (trim is only a hint)
};

}  // namespace hbxhw::media
