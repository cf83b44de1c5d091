/*
 * Models a drive's sector store: a write cache in front of a backing, with injected faults,
 * counters, latency figures and a log. A read, write, flush or trim takes a sequence number, then
 * passes admit(), which may reject it; otherwise it does its work and ends in finish(). Cached
 * writes reach the backing through a flush, the cache limit or switching the cache off, while
 * forced writes go there directly. Reads lay cached sectors over backing data.
 */
#include "hw/media/BlockStore.h"

#include <cstring>
#include <stdexcept>

#include "hw/media/FileBacking.h"
#include "hw/media/RamBacking.h"

namespace hbxhw::media {

namespace {

// Power-loss fates and latency jitter draw from separate streams, so arming
// a jitter does not change which writes a power loss drops.
struct Seeds {
    uint64_t power;
    uint64_t latency;
};

Seeds deriveSeeds(uint64_t seed)
{
    SplitMix64 base(seed);
    const uint64_t power = base.next();
    // Power is the first draw and latency the second; swapping them would change what a given seed
    // reproduces.
    return {power, base.next()};
}

}  // namespace

// backing_ has to be initialised before cache_, whose sector size is read through it.
BlockStore::BlockStore(std::unique_ptr<Backing> backing, StoreConfig config)
    : backing_(std::move(backing)),
      cache_(backing_->geometry().sectorSize),
      cacheEnabled_(config.writeCacheEnabled),
      cacheLimit_(config.cacheLimitBytes),
      trim_(config.trim),
      policy_(config.powerLoss),
      powerRng_(deriveSeeds(config.seed).power),
      latency_(deriveSeeds(config.seed).latency)
{
}

std::unique_ptr<BlockStore> BlockStore::inRam(Geometry geometry, StoreConfig config)
{
    return std::make_unique<BlockStore>(std::make_unique<RamBacking>(geometry), config);
}

std::unique_ptr<BlockStore> BlockStore::inFile(const std::string& path, Geometry geometry, StoreConfig config)
{
    return std::make_unique<BlockStore>(FileBacking::openOrCreate(path, geometry), config);
}

std::unique_ptr<BlockStore> BlockStore::openFile(const std::string& path, StoreConfig config)
{
    return std::make_unique<BlockStore>(FileBacking::open(path), config);
}

void BlockStore::reseed(uint64_t seed)
{
    const Seeds s = deriveSeeds(seed);
    powerRng_.reseed(s.power);
    latency_.reseed(s.latency);
}

bool BlockStore::inRange(uint64_t lba, uint64_t count) const
{
    // Written without lba + count, which could wrap. With capacity 100, lba 98 and count 3 fail
    // because 3 exceeds 2; lba 100 with count 0 passes.
    return lba <= capacity() && count <= capacity() - lba;
}

void BlockStore::checkBuffer(size_t bytes, uint64_t count) const
{
    // count is on the medium here, so count * sectorSize cannot wrap.
    if (bytes < count * sectorSize())
        throw std::invalid_argument("media: buffer smaller than the sectors of the command");
}

// Returns nothing when the command may go on. Removal is tested first, then injected faults, then
// the range, so an injected fault wins over a bad range.
std::optional<Result> BlockStore::admit(OpKind kind, uint64_t lba, uint64_t count)
{
    ++stats_.commands;
    if (removed_) return Result{Status::Removed, 0, 0};
    if (!commandFaults_.empty()) {
        if (auto status = commandFaults_.check(kind, lba, count)) {
            Result r{*status, 0, latency_.rejected(kind)};
            if (*status == Status::Removed) {
                removed_ = true;
                r.latency = 0;
            } else if (*status == Status::Timeout) {
                r.latency = 0;  // never completes; the figure means nothing
            } else if (*status == Status::MediumError && kind != OpKind::Flush) {
                r.failedLba = lba;
            }
            return r;
        }
    }
    if (kind != OpKind::Flush && !inRange(lba, count)) {
        // The first sector that is not on the medium.
        return Result{Status::OutOfRange, lba >= capacity() ? lba : capacity(), latency_.rejected(kind)};
    }
    return std::nullopt;
}

// Replaces the latency in the result with one for the sectors really moved. Rejected commands do
// not get here, which is why the callers count those failures themselves.
Result BlockStore::finish(OpKind kind, Result result, uint64_t sectors)
{
    result.latency = latency_.sample(kind, sectors);
    if (!result.ok()) ++stats_.failedCommands;
    return result;
}

Result BlockStore::read(uint64_t lba, uint64_t count, std::span<uint8_t> out)
{
    ++seq_;
    if (auto rejected = admit(OpKind::Read, lba, count)) {
        ++stats_.failedCommands;
        return *rejected;
    }
    checkBuffer(out.size(), count);
    Result result;

    // The first sector that has to come from a bad spot on the medium; a
    // sector the cache serves never goes there.
    uint64_t good = count;
    if (!lbaFaults_.empty()) {
        const uint64_t end = lba + count;
        // If sector 102 of 100 to 107 is bad but cached, the search goes on at 103 with the 5
        // sectors left.
        std::optional<uint64_t> bad = lbaFaults_.firstReadFault(lba, count);
        while (bad && cache_.holds(*bad)) bad = lbaFaults_.firstReadFault(*bad + 1, end - *bad - 1);
        if (bad) {
            good = *bad - lba;
            result = {Status::MediumError, *bad, 0};
        }
    }

    const uint32_t ss = sectorSize();
    if (good > 0 && !backing_->read(lba, good, out.data())) {
        good = 0;
        result = {Status::MediumError, lba, 0};
    }
    if (good > 0 && !cache_.empty()) {
        // The cache holds newer data than the backing, so it is copied over what was just read;
        // the other order would bring back old data.
        for (uint64_t i = 0; i < good; ++i) {
            if (const uint8_t* cached = cache_.lookup(lba + i)) std::memcpy(out.data() + i * ss, cached, ss);
        }
    }
    ++stats_.reads;
    stats_.readSectors += good;
    return finish(OpKind::Read, result, good);
}

void BlockStore::enforceCacheLimit()
{
    while (cacheLimit_ != 0 && cache_.bytes() > cacheLimit_) {
        // A commit that fails does not shrink the cache, so going on could loop forever; the cache
        // then stays over its limit.
        if (!cache_.commitOldest(*backing_)) break;
    }
}

void BlockStore::setCacheLimit(uint64_t bytes)
{
    cacheLimit_ = bytes;
    enforceCacheLimit();
}

Result BlockStore::write(uint64_t lba, uint64_t count, std::span<const uint8_t> in, bool fua)
{
    return writeCommon(lba, count, in, nullptr, fua);
}

Result BlockStore::writeFrom(uint64_t lba, uint64_t count, const DataSource& source, bool fua)
{
    return writeCommon(lba, count, {}, &source, fua);
}

const uint8_t* BlockStore::gather(const DataSource& source, size_t bytes)
{
    if (scratchBytes_ < bytes) {
        // The buffer only grows, and its old contents are dropped. The pointer returned is good
        // until the next call.
        scratch_.reset(new uint8_t[bytes]);
        scratchBytes_ = bytes;
    }
    if (!source(scratch_.get(), bytes))
        throw std::invalid_argument("media: data source shorter than the sectors of the command");
    return scratch_.get();
}

// A null source means the caller's flat buffer holds the data. The log entry is recorded on both
// the rejected and the normal path, but a buffer or source that is too short throws before that.
Result BlockStore::writeCommon(uint64_t lba, uint64_t count, std::span<const uint8_t> in, const DataSource* source,
                               bool fua)
{
    const uint64_t seq = ++seq_;
    LogEntry entry{seq, LogKind::Write, lba, count, fua, false, Status::Ok, std::nullopt};
    if (auto rejected = admit(OpKind::Write, lba, count)) {
        ++stats_.failedCommands;
        entry.status = rejected->status;
        log_.record(entry);
        return *rejected;
    }
    const uint32_t ss = sectorSize();
    if (source == nullptr) {
        checkBuffer(in.size(), count);
    } else if (log_.enabled() && log_.hashing()) {
        // The log hashes the whole command's data: take it flat once.
        in = std::span<const uint8_t>(gather(*source, count * ss), count * ss);
        source = nullptr;
    }
    Result result;

    uint64_t good = count;
    if (auto bad = lbaFaults_.firstWriteFault(lba, count)) {
        // Sectors before the bad one are still written: for sectors 10 to 13 with a fault at 12,
        // good is 2.
        good = *bad - lba;
        result = {Status::MediumError, *bad, 0};
    }
    if (good > 0) {
        if (fua || !cacheEnabled_) {
            const uint8_t* data = source != nullptr ? gather(*source, good * ss) : in.data();
            // The cache is touched only after the medium has taken the data; if the write fails,
            // older cached data stays in place. A failed sync reports an error, yet the sectors
            // still count as written.
            if (backing_->write(lba, good, data)) {
                // Cached data for these sectors is older than what the
                // medium now holds and must never be written back over it.
                cache_.supersede(lba, good);
                // Past the drive's cache means on the medium: durable.
                if (!backing_->syncRange(lba, good)) result = {Status::MediumError, lba, 0};
            } else {
                good = 0;
                result = {Status::MediumError, lba, 0};
            }
        } else {
            if (source == nullptr) {
                cache_.insert(seq, lba, good, in.data());
            } else if (!cache_.insertFrom(seq, lba, good, *source)) {
                throw std::invalid_argument("media: data source shorter than the sectors of the command");
            }
            entry.cached = true;
            enforceCacheLimit();
        }
        lbaFaults_.written(lba, good);
    }

    ++stats_.writes;
    if (fua) ++stats_.fuaWrites;
    stats_.writtenSectors += good;
    entry.status = result.status;
    // A source was flattened above when hashing is on, so the buffer covers the whole command
    // here. The hash includes sectors past a bad spot that were not written.
    if (log_.enabled() && log_.hashing()) entry.hash = WriteLog::hash(in.data(), count * sectorSize());
    log_.record(entry);
    return finish(OpKind::Write, result, good);
}

Result BlockStore::flush()
{
    const uint64_t seq = ++seq_;
    LogEntry entry{seq, LogKind::Flush, 0, 0, false, false, Status::Ok, std::nullopt};
    if (auto rejected = admit(OpKind::Flush, 0, 0)) {
        ++stats_.failedCommands;
        entry.status = rejected->status;
        log_.record(entry);
        return *rejected;
    }
    Result result;
    // Taken before the commit, which empties the cache; the log and the latency both need the
    // number.
    const uint64_t dirty = cache_.dirtySectors();
    entry.count = dirty;
    // Writes the cache destaged earlier are on the medium too, but not yet
    // durable: the backing syncs even when the cache is empty.
    if (!cache_.commitAll(*backing_) || !backing_->syncAll()) result = {Status::MediumError, 0, 0};
    ++stats_.flushes;
    entry.status = result.status;
    log_.record(entry);
    return finish(OpKind::Flush, result, dirty);
}

Result BlockStore::trim(uint64_t lba, uint64_t count)
{
    const uint64_t seq = ++seq_;
    LogEntry entry{seq, LogKind::Trim, lba, count, false, false, Status::Ok, std::nullopt};
    if (auto rejected = admit(OpKind::Trim, lba, count)) {
        ++stats_.failedCommands;
        entry.status = rejected->status;
        log_.record(entry);
        return *rejected;
    }
    Result result;
    // With any other setting the data is left alone and the command still succeeds. Cached copies
    // have to go as well, otherwise they would hide the zeros on a read and be written back later.
    if (trim_ == TrimBehavior::Zeroes && count > 0) {
        cache_.supersede(lba, count);
        if (!backing_->deallocate(lba, count)) result = {Status::MediumError, lba, 0};
    }
    ++stats_.trims;
    stats_.trimmedSectors += count;
    entry.status = result.status;
    log_.record(entry);
    return finish(OpKind::Trim, result, count);
}

std::vector<PowerLossOutcome> BlockStore::powerLoss()
{
    const uint64_t seq = ++seq_;
    // Does not pass admit(), so it works on a removed drive too and is not counted as a command.
    lastPowerLoss_ = cache_.powerLoss(*backing_, powerRng_, policy_);
    ++stats_.powerLosses;
    log_.record({seq, LogKind::PowerLoss, 0, lastPowerLoss_.size(), false, false, Status::Ok, std::nullopt});
    return lastPowerLoss_;
}

bool BlockStore::setWriteCacheEnabled(bool on)
{
    // Switching off first makes the cached data durable; if that fails, the setting does not
    // change.
    if (!on && (!cache_.commitAll(*backing_) || !backing_->syncAll())) return false;
    cacheEnabled_ = on;
    return true;
}

bool BlockStore::peekMedium(uint64_t lba, uint64_t count, std::span<uint8_t> out)
{
    // Reads the backing alone, so a sector whose write is still in the cache shows its old
    // contents; injected faults, counters and the log are not involved.
    if (!inRange(lba, count)) return false;
    checkBuffer(out.size(), count);
    return backing_->read(lba, count, out.data());
}

}  // namespace hbxhw::media
