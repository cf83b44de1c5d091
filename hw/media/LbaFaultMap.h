// Sectors that fail on the medium. Each range says whether reads, writes or
// both hit an unrecoverable error, and whether a write remaps the sector (the
// drive reallocates it to a spare: the write succeeds and the fault is gone).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace hbxhw::media {

struct LbaFault {
    bool failRead = true;
    bool failWrite = false;
    // A write to the sector reallocates it: the write succeeds whatever
    // failWrite says, and the sector is healthy from then on.
    bool remapOnWrite = false;

    friend bool operator==(const LbaFault&, const LbaFault&) = default;
};

struct LbaFaultRange {
    uint64_t lba = 0;
    uint64_t count = 0;
    LbaFault fault;
};

class LbaFaultMap {
public:
    bool empty() const { return ranges_.empty(); }

    // Marks [lba, lba+count); a later mark replaces an earlier one where they
    // overlap.
    void add(uint64_t lba, uint64_t count, LbaFault fault);
    void clear(uint64_t lba, uint64_t count);
    void clearAll() { ranges_.clear(); }

    std::optional<LbaFault> at(uint64_t lba) const;
    // First sector in [lba, lba+count) whose reads fail.
    std::optional<uint64_t> firstReadFault(uint64_t lba, uint64_t count) const;
    // First sector a write to [lba, lba+count) cannot write (failWrite and no
    // remapping).
    std::optional<uint64_t> firstWriteFault(uint64_t lba, uint64_t count) const;
    // A write reached [lba, lba+count): remapping sectors are healed.
    void written(uint64_t lba, uint64_t count);

    std::vector<LbaFaultRange> ranges() const;

private:
    struct Entry {
        uint64_t end;
        LbaFault fault;
    };
    // Disjoint ranges keyed by first sector.
    void splitAt(uint64_t lba);
    template <class Pred>
    std::optional<uint64_t> firstMatching(uint64_t lba, uint64_t count, Pred pred) const;

    std::map<uint64_t, Entry> ranges_;
};

}  // namespace hbxhw::media
