// Replaying the cache's delta log into packed metadata: the copy the header's
// selector does not name, followed by the blocks of the header's generation
// from its start NBA, describes every frame while the named copy is not
// marked complete.
#pragma once

#include <cstdint>
#include <vector>

#include "hw/firmware/PreOsCacheFormat.h"

namespace hbxhw::firmware::preos {

inline constexpr uint32_t kLogBlockTail = 508;
inline constexpr uint32_t kLogRecordStart = 12;

// Why the walk stopped.
enum class LogEnd {
    OtherGeneration,  // the next block belongs to no generation we replay (the usual end)
    Torn,             // its two generation words differ: the last write did not finish
    Malformed,        // a count, record or frame number fails a check; the block is not applied
    WholeArea,        // every block of the area belonged to the generation
    ReadFailed,
};

struct ReplayStats {
    uint32_t blocks = 0;
    uint32_t records = 0;
    uint32_t freeWords = 0;
    uint32_t cleanBatches = 0;  // type-2 records: the cache became clean
    LogEnd end = LogEnd::OtherGeneration;
};

// Applies the blocks of `layout.generation` from `layout.generationStart`,
// wrapping at the area's end, to `frames`. A block is applied whole or not at all.
ReplayStats replayDeltaLog(SectorDevice& device, const CacheLayout& layout, std::vector<PackedEntry>& frames);

// Applies one block (512 bytes) already known to belong to the generation;
// false, with nothing changed, when it fails a check.
bool applyLogBlock(const uint8_t* block, uint32_t frameCount, std::vector<PackedEntry>& frames, ReplayStats& stats);

}  // namespace hbxhw::firmware::preos
