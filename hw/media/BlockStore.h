// The block store under every simulated drive: a backing medium (RAM or an
// image file), a drive's volatile write cache in front of it, fault injection,
// a latency model and a write log. AHCI and NVMe device models translate their
// commands into calls here and their status back out.
//
// Not thread-safe: the simulated machine runs one activity at a time, and the
// device model that owns a store calls it from within that activity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hw/media/Backing.h"
#include "hw/media/CommandFaults.h"
#include "hw/media/LatencyModel.h"
#include "hw/media/LbaFaultMap.h"
#include "hw/media/MediaTypes.h"
#include "hw/media/SplitMix64.h"
#include "hw/media/WriteCache.h"
#include "hw/media/WriteLog.h"

namespace hbxhw::media {

struct StoreConfig {
    bool writeCacheEnabled = true;
    // When the unflushed data outgrows this, the oldest writes are committed
    // to the medium as a drive destages to make room; 0 = no limit.
    uint64_t cacheLimitBytes = 64ull << 20;
    TrimBehavior trim = TrimBehavior::Zeroes;
    PowerLossPolicy powerLoss;
    uint64_t seed = 1;  // power-loss fates and latency jitter
};

struct StoreStats {
    uint64_t commands = 0;  // every command, whatever its outcome
    uint64_t reads = 0;     // commands that reached the medium
    uint64_t writes = 0;
    uint64_t fuaWrites = 0;
    uint64_t flushes = 0;
    uint64_t trims = 0;
    uint64_t readSectors = 0;     // sectors transferred
    uint64_t writtenSectors = 0;
    uint64_t trimmedSectors = 0;
    uint64_t failedCommands = 0;  // any status other than Ok
    uint64_t powerLosses = 0;
};

class BlockStore {
public:
    explicit BlockStore(std::unique_ptr<Backing> backing, StoreConfig config = {});

    static std::unique_ptr<BlockStore> inRam(Geometry geometry, StoreConfig config = {});
    // An image file, created when missing; an existing image must have this
    // geometry. Throws std::runtime_error as FileBacking does.
    static std::unique_ptr<BlockStore> inFile(const std::string& path, Geometry geometry, StoreConfig config = {});
    // An existing image, its geometry taken from its header.
    static std::unique_ptr<BlockStore> openFile(const std::string& path, StoreConfig config = {});

    const Geometry& geometry() const { return backing_->geometry(); }
    uint32_t sectorSize() const { return geometry().sectorSize; }
    uint64_t capacity() const { return geometry().capacity; }

    // Commands. The buffer must hold count whole sectors (a shorter one is a
    // bug in the caller and throws std::invalid_argument); it is only looked
    // at once the range is known to be on the medium.
    //
    // A medium error moves the sectors before failedLba and none after it.
    // Sectors whose newest data is still in the write cache read from there
    // and meet no medium error.
    Result read(uint64_t lba, uint64_t count, std::span<uint8_t> out);
    // FUA (or a disabled cache) writes straight to the medium.
    Result write(uint64_t lba, uint64_t count, std::span<const uint8_t> in, bool fua = false);
    // The same with the data taken from a source (a request's scatter-gather
    // list) straight into the write cache, or once through a scratch buffer
    // to the medium. A source that runs short is a caller bug, as a short
    // buffer is: std::invalid_argument, and nothing was written.
    Result writeFrom(uint64_t lba, uint64_t count, const DataSource& source, bool fua = false);
    Result flush();
    // Deallocates: with TrimBehavior::Zeroes the sectors read as zeros at
    // once (cached data for them is discarded), with Unchanged nothing
    // changes. The fault map is left alone.
    Result trim(uint64_t lba, uint64_t count);

    // Power is cut and comes back: every unflushed write is dropped,
    // persisted or torn (a prefix of whole sectors) by the seeded policy;
    // flushed and FUA data is untouched. Returns each write's fate in arrival
    // order. Destroying a store is not a power loss: unflushed data simply
    // vanishes with it, so an owner that wants a clean stop flushes first.
    std::vector<PowerLossOutcome> powerLoss();
    const std::vector<PowerLossOutcome>& lastPowerLoss() const { return lastPowerLoss_; }

    // Write cache. Turning it off commits what it holds first (as a drive
    // does when its cache is disabled); false if the medium refused.
    bool setWriteCacheEnabled(bool on);
    bool writeCacheEnabled() const { return cacheEnabled_; }
    std::vector<UnflushedWrite> unflushed() const { return cache_.unflushed(); }
    uint64_t unflushedSectors() const { return cache_.dirtySectors(); }
    bool isUnflushed(uint64_t lba) const { return cache_.holds(lba); }
    void setCacheLimit(uint64_t bytes);

    void setTrimBehavior(TrimBehavior behavior) { trim_ = behavior; }
    TrimBehavior trimBehavior() const { return trim_; }
    void setPowerLossPolicy(PowerLossPolicy policy) { policy_ = policy; }
    void reseed(uint64_t seed);

    // A removed device fails every command with Removed until it is back.
    void setPresent(bool present) { removed_ = !present; }
    bool present() const { return !removed_; }

    LbaFaultMap& lbaFaults() { return lbaFaults_; }
    CommandFaults& commandFaults() { return commandFaults_; }
    LatencyModel& latency() { return latency_; }
    // What the latency model lets long sequential transfers of a kind move,
    // in bytes per virtual second (0: no limit modelled).
    uint64_t sequentialBytesPerSecond(OpKind kind) const { return latency_.sequentialBytesPerSecond(kind, sectorSize()); }
    WriteLog& log() { return log_; }
    const WriteLog& log() const { return log_; }
    const StoreStats& stats() const { return stats_; }
    void resetStats() { stats_ = {}; }

    // What the medium itself holds now, past the cache and any fault: what
    // would be there after a power loss that dropped everything unflushed.
    bool peekMedium(uint64_t lba, uint64_t count, std::span<uint8_t> out);
    Backing& backing() { return *backing_; }
    uint64_t allocatedBytes() const { return backing_->allocatedBytes(); }

private:
    // The checks every command passes before it touches the medium: presence,
    // armed command faults, then the range (flushes have none).
    std::optional<Result> admit(OpKind kind, uint64_t lba, uint64_t count);
    bool inRange(uint64_t lba, uint64_t count) const;
    void checkBuffer(size_t bytes, uint64_t count) const;
    Result finish(OpKind kind, Result result, uint64_t sectors);
    void enforceCacheLimit();
    Result writeCommon(uint64_t lba, uint64_t count, std::span<const uint8_t> in, const DataSource* source, bool fua);
    // The source's first `bytes` bytes in scratch_.
    const uint8_t* gather(const DataSource& source, size_t bytes);

    std::unique_ptr<Backing> backing_;
    WriteCache cache_;
    bool cacheEnabled_;
    uint64_t cacheLimit_;
    TrimBehavior trim_;
    PowerLossPolicy policy_;
    SplitMix64 powerRng_;
    LatencyModel latency_;
    LbaFaultMap lbaFaults_;
    CommandFaults commandFaults_;
    WriteLog log_;
    StoreStats stats_;
    std::vector<PowerLossOutcome> lastPowerLoss_;
    uint64_t seq_ = 0;
    bool removed_ = false;
    std::unique_ptr<uint8_t[]> scratch_;
    size_t scratchBytes_ = 0;
};

}  // namespace hbxhw::media
