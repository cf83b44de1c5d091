// What changed the medium, in order: for tests that check what a driver sent
// down (which writes were FUA, whether a flush came after them, what data).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hw/media/MediaTypes.h"

namespace hbxhw::media {

enum class LogKind : uint8_t { Write, Flush, Trim, PowerLoss };

struct LogEntry {
    uint64_t seq = 0;  // the command's sequence number in the store
    LogKind kind = LogKind::Write;
    uint64_t lba = 0;
    // Sectors for writes and trims; for a power loss, the unflushed writes it met.
    uint64_t count = 0;
    bool fua = false;
    bool cached = false;  // a write that landed in the volatile cache
    Status status = Status::Ok;
    std::optional<uint64_t> hash;  // of the written data, when hashing is on
};

class WriteLog {
public:
    void setEnabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    void setHashing(bool on) { hashing_ = on; }
    bool hashing() const { return hashing_; }

    void record(const LogEntry& entry)
    {
        if (enabled_) entries_.push_back(entry);
    }
    const std::vector<LogEntry>& entries() const { return entries_; }
    void clear() { entries_.clear(); }

    // 64-bit FNV-1a: stable across hosts, so tests may pin expected values.
    static uint64_t hash(const uint8_t* data, uint64_t bytes);

private:
    bool enabled_ = false;
    bool hashing_ = false;
    std::vector<LogEntry> entries_;
};

}  // namespace hbxhw::media
