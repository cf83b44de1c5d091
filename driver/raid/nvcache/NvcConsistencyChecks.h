// The cache's consistency checks over its frame table: the index, the free
// frames and the PRB lists with their counters. They look, they never mend:
// a failed check writes its level-2 line and ends in qobAbort with its own
// bit of the engine's error word (0x1 lists, 0x2 index, 0x4 free frames), and
// only with ConditionalChecksForRelease set; without it they pass at once.
// They run at load and around the metadata write, so the links they follow
// may be wrong: every walk is bounded by the table's size.
#pragma once

#include "nt/types.h"
#include "raid/nvcache/LruManager.h"

constexpr ULONG kNvcCheckListBit = 0x1;
constexpr ULONG kNvcCheckFrameSetBit = 0x2;
constexpr ULONG kNvcCheckInvalidFramesBit = 0x4;

// The least recently used Host frame is in the index. True when sound.
bool nvcVerifyCacheFrameSet(const LruManager& lru);
// Every frame with a free key is wholly invalid and clean.
bool nvcVerifyInvalidFrames(const LruManager& lru);
// Every list's links agree and its frames carry its type, every cached frame
// is in the index, the frames add up to the usable frames and the dirty ones
// to `dirtyFrames` (the manager's count), and the clean area is exactly the
// Host PRBs up to the most recent clean one, as its size counter says.
bool nvcVerifyLruList(const LruManager& lru, ULONG dirtyFrames);
