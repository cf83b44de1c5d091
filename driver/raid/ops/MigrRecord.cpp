/*
 * Turns the fields of a migration record into a sector image and back, and decides which copy read
 * from the disks a migration can continue from. chooseMigrRecord drives the reading side: it
 * decodes each copy, checks it against what the metadata expects and keeps the valid copy that has
 * walked furthest. Two separate predicates test whether the temporary area and the record's own
 * sector stay clear of extents in use and of the error log. Nothing here does I/O or keeps state,
 * so results depend on the arguments alone.
 */
#include "raid/ops/MigrRecord.h"

#include <string.h>

#include "raid/config/ArrayExtents.h"
#include "raid/metadata/ArrayErrorLog.h"

namespace {

// Byte offsets of the record's fields (little-endian).
namespace Off {
constexpr ULONG Phase = 0;
constexpr ULONG ChunkLow = 4;
constexpr ULONG Family = 8;
constexpr ULONG Ascending = 12;
constexpr ULONG ChunkSectors = 16;
constexpr ULONG MemberSectorsPerChunk = 20;
constexpr ULONG TemporaryLow = 24;
constexpr ULONG NewMemberLow = 28;
constexpr ULONG TotalChunks = 32;
constexpr ULONG NewSizeLow = 36;
constexpr ULONG NewSizeHigh = 40;
constexpr ULONG DiskIndex = 44;
constexpr ULONG ChunkHigh = 48;
constexpr ULONG TemporaryHigh = 52;
constexpr ULONG NewMemberHigh = 56;
constexpr ULONG CheckpointFirst = 216;
constexpr ULONG CheckpointLast = 224;
}  // namespace Off

void put32(UCHAR* p, ULONG v) {
    for (ULONG i = 0; i < 4; ++i) {
        p[i] = static_cast<UCHAR>(v >> (8 * i));
    }
}

ULONG get32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
           (static_cast<ULONG>(p[3]) << 24);
}

void putSplit(UCHAR* sector, ULONG low, ULONG high, ULONG64 v) {
    put32(sector + low, static_cast<ULONG>(v));
    put32(sector + high, static_cast<ULONG>(v >> 32));
}

// In an array without large members the high half is ignored whatever it holds, so only the low 32
// bits come back.
ULONG64 getSplit(const UCHAR* sector, ULONG low, ULONG high, bool largeArray) {
    const ULONG64 lo = get32(sector + low);
    return largeArray ? lo | (static_cast<ULONG64>(get32(sector + high)) << 32) : lo;
}

void put64(UCHAR* p, ULONG64 v) { putSplit(p, 0, 4, v); }
ULONG64 get64(const UCHAR* p) { return getSplit(p, 0, 4, true); }

// Ranges are half-open: 10 with count 5 meets 14 (14 - 10 = 4 < 5) but not 15 (5 < 5 fails).
bool rangesMeet(ULONG64 aStart, ULONG64 aCount, ULONG64 bStart, ULONG64 bCount) {
    // Without this test an empty range lying inside the other one would count as meeting it.
    if (aCount == 0 || bCount == 0) {
        return false;
    }
    // Ends compared without sums that could wrap.
    return aStart < bStart ? bStart - aStart < aCount : aStart - bStart < bCount;
}

}  // namespace

void encodeMigrRecord(const MigrRecordFields& f, UCHAR* sector) {
    // Clears the gaps between fields too; the caller's buffer must hold kMigrRecordBytes.
    memset(sector, 0, kMigrRecordBytes);
    put32(sector + Off::Phase, f.phase);
    putSplit(sector, Off::ChunkLow, Off::ChunkHigh, f.chunk);
    put32(sector + Off::Family, f.family);
    // Only one byte is stored; the three after it stay zero from the memset.
    sector[Off::Ascending] = f.ascending;
    put32(sector + Off::ChunkSectors, f.chunkSectors);
    put32(sector + Off::MemberSectorsPerChunk, f.memberSectorsPerChunk);
    putSplit(sector, Off::TemporaryLow, Off::TemporaryHigh, f.temporaryStart);
    putSplit(sector, Off::NewMemberLow, Off::NewMemberHigh, f.newMemberLba);
    put32(sector + Off::TotalChunks, f.totalChunks);
    putSplit(sector, Off::NewSizeLow, Off::NewSizeHigh, f.newSize);
    put32(sector + Off::DiskIndex, f.diskIndex);
    put64(sector + Off::CheckpointFirst, f.checkpointFirst);
    put64(sector + Off::CheckpointLast, f.checkpointLast);
}

MigrRecordFields decodeMigrRecord(const UCHAR* sector, bool largeArray) {
    MigrRecordFields f{};
    f.phase = get32(sector + Off::Phase);
    f.chunk = getSplit(sector, Off::ChunkLow, Off::ChunkHigh, largeArray);
    // With the high half ignored, the end of a descending walk reads as 0xFFFFFFFF and must be
    // widened to match the 64-bit marker. No real chunk is lost: the total is 32-bit, so the
    // highest index is 0xFFFFFFFE.
    if (!largeArray && f.chunk == 0xFFFFFFFFull) {
        f.chunk = kMigrChunkBeforeFirst;
    }
    f.family = get32(sector + Off::Family);
    f.ascending = sector[Off::Ascending];
    f.chunkSectors = get32(sector + Off::ChunkSectors);
    f.memberSectorsPerChunk = get32(sector + Off::MemberSectorsPerChunk);
    f.temporaryStart = getSplit(sector, Off::TemporaryLow, Off::TemporaryHigh, largeArray);
    f.newMemberLba = getSplit(sector, Off::NewMemberLow, Off::NewMemberHigh, largeArray);
    f.totalChunks = get32(sector + Off::TotalChunks);
    // The size has both halves in every array.
    f.newSize = getSplit(sector, Off::NewSizeLow, Off::NewSizeHigh, true);
    f.diskIndex = get32(sector + Off::DiskIndex);
    f.checkpointFirst = get64(sector + Off::CheckpointFirst);
    f.checkpointLast = get64(sector + Off::CheckpointLast);
    return f;
}

// checkMigrRecord applies the same mapping to the expected family, while encodeMigrRecord stores
// the field as given, so the mapped number has to be in the fields before encoding.
ULONG migrRecordFamily(ULONG familyNumber) { return familyNumber != 0 ? familyNumber : kMigrFamilyMarker; }

MigrRecordFault checkMigrRecord(const MigrRecordFields& r, const MigrRecordExpect& e) {
    // A record under the array's original family number is accepted as well; an original number of
    // 0 means there is none to compare.
    const bool ours = r.family == migrRecordFamily(e.family) || (e.originalFamily != 0 && r.family == e.originalFamily);
    if (!ours) {
        return MigrRecordFault::Family;
    }
    if (r.phase != MigrPhase::NextChunk && r.phase != MigrPhase::InTemporaryArea) {
        return MigrRecordFault::Phase;
    }
    // The metadata's own numbers must describe a walk before any record
    // can be placed in it.
    if (e.totalChunks == 0 || e.chunkSectors == 0 || e.memberSectorsPerChunk == 0) {
        return MigrRecordFault::Geometry;
    }
    // Direction is compared as zero or nonzero, not by exact byte. A known new size must match
    // exactly; when the expected size is 0, any nonzero size up to the limit passes.
    if (r.totalChunks != e.totalChunks || r.chunkSectors != e.chunkSectors ||
        r.memberSectorsPerChunk != e.memberSectorsPerChunk || (r.ascending != 0) != (e.ascending != 0) ||
        (e.newSize != 0 ? r.newSize != e.newSize : r.newSize == 0 || r.newSize > e.newSizeLimit)) {
        return MigrRecordFault::Geometry;
    }
    // A chunk in the temporary area is one of the walk; the next chunk may
    // also be the one past its end (the walk is done).
    const bool inWalk = r.chunk < r.totalChunks;
    // With 100 chunks, an ascending walk ends at chunk 100 and a descending one at
    // kMigrChunkBeforeFirst.
    const bool pastEnd = e.ascending != 0 ? r.chunk == r.totalChunks : r.chunk == kMigrChunkBeforeFirst;
    if (!inWalk && (r.phase == MigrPhase::InTemporaryArea || !pastEnd)) {
        return MigrRecordFault::Chunk;
    }
    if (r.temporaryStart != e.temporaryStart) {
        return MigrRecordFault::TemporaryArea;
    }
    return MigrRecordFault::None;
}

// Orders records of the same walk, so both must have passed checkMigrRecord against the same
// expectation. The descending end wraps to the chunk total: total - 1 minus all bits set equals
// total.
ULONG64 migrRecordProgress(const MigrRecordFields& r) {
    // Descending: chunk total - 1 is the first, "below 0" (all bits) the end.
    const ULONG64 walked = r.ascending != 0 ? r.chunk : static_cast<ULONG64>(r.totalChunks) - 1 - r.chunk;
    // Doubling leaves room for the half step: ascending, next chunk 5 gives 10, chunk 5 in the
    // temporary area 11, next chunk 6 gives 12.
    return walked * 2 + (r.phase == MigrPhase::InTemporaryArea ? 1 : 0);
}

MigrRecordChoice chooseMigrRecord(const MigrRecordCopy* copies, ULONG count, const MigrRecordExpect& expect,
                                  bool largeArray) {
    // The copy index needs -1 because 0 names a real copy; a copy beyond count or without data
    // keeps the Unreadable fault.
    MigrRecordChoice choice{};
    choice.copy = -1;
    choice.faults[0] = choice.faults[1] = MigrRecordFault::Unreadable;
    for (ULONG i = 0; i < count && i < 2; ++i) {
        if (!copies[i].readOk || copies[i].sector == nullptr) {
            continue;
        }
        const MigrRecordFields fields = decodeMigrRecord(copies[i].sector, largeArray);
        choice.faults[i] = checkMigrRecord(fields, expect);
        if (choice.faults[i] != MigrRecordFault::None) {
            continue;
        }
        // The comparison is strict, so on equal progress the lower-numbered copy stays chosen.
        if (choice.copy < 0 || migrRecordProgress(fields) > migrRecordProgress(choice.fields)) {
            choice.copy = static_cast<LONG>(i);
            choice.fields = fields;
        }
    }
    return choice;
}

bool migrTemporaryAreaSafe(ULONG64 start, ULONG64 sectors, const MigrReservedArea& area) {
    // The capacity test comes first so that the subtraction cannot wrap; the base must then sit
    // exactly at the start of the reserved area of the smallest member.
    if (sectors == 0 || area.smallestCapacity <= kCfgReservedSectors ||
        area.base != area.smallestCapacity - kCfgReservedSectors) {
        return false;
    }
    // The first part of the reserved area, up to the error log: the
    // metadata, its anchor and the slot record lie behind the log.
    if (start != area.base || sectors > kErrorLogReservedOffset) {
        return false;
    }
    for (ULONG i = 0; i < area.usedCount; ++i) {
        if (area.used != nullptr && rangesMeet(start, sectors, area.used[i].start, area.used[i].count)) {
            return false;
        }
    }
    return true;
}

// Tests the last sector of a member, which must not be smaller than the smallest one the area was
// computed from.
bool migrRecordSectorSafe(ULONG64 memberCapacity, const MigrReservedArea& area) {
    if (memberCapacity == 0 || memberCapacity < area.smallestCapacity || area.smallestCapacity <= kCfgReservedSectors) {
        return false;
    }
    const ULONG64 lba = memberCapacity - 1;
    for (ULONG i = 0; i < area.usedCount; ++i) {
        if (area.used != nullptr && rangesMeet(lba, 1, area.used[i].start, area.used[i].count)) {
            return false;
        }
    }
    // The sector must lie behind the whole error log, not merely outside the used extents.
    return lba >= area.base + kErrorLogReservedOffset + kErrorLogSectors;
}
