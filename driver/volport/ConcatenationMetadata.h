// The accelerated volume's record, kept in a 4 KiB area at the end of each
// member unit: where it lives, how it is read and written, and what each
// discovered unit becomes from what its copy says.
#pragma once

#include "nt/miniport.h"
#include "volport/InternalRequest.h"

namespace volport {

class VolPort;
class PhysicalUnit;

constexpr ULONG kMetadataAreaBytes = 4096;
constexpr char kMetadataSignature[8] = {'V', 'o', 'l', 'P', 'o', 'r', 't', 0};
constexpr ULONG kMetadataVersion = 4;

// Offsets of the record's fields (little-endian).
namespace md {
constexpr ULONG kSignature = 0;
constexpr ULONG kVersion = 8;
constexpr ULONG kMemberId0 = 12;
constexpr ULONG kMemberId1 = 53;
constexpr ULONG kMigrationPosition = 96;
constexpr ULONG kRegionStart = 104;
constexpr ULONG kRelocationStart = 112;
constexpr ULONG kRegionLength = 120;
constexpr ULONG kCreationType = 128;
constexpr ULONG kLayout = 132;
constexpr ULONG kRelocatePending = 136;
constexpr ULONG kMigrationDirection = 140;
constexpr ULONG kGeneration = 144;
constexpr ULONG kChecksum = 404;
constexpr ULONG kCounterTag = 1024;
constexpr ULONG kCounters = 1032;
constexpr ULONG kMemberIdChars = 40;
}  // namespace md

// Blocks of the area (0 when the block size is unknown or larger than the area).
ULONG metadataBlocks(ULONG logicalBlockSize);
// First block of the area, and also the capacity a member gives a volume.
ULONG64 metadataLba(ULONG64 capacity, ULONG logicalBlockSize);
ULONG metadataChecksum(const UCHAR* record);

ULONG readU32(const UCHAR* record, ULONG offset);
ULONG64 readU64(const UCHAR* record, ULONG offset);
void writeU32(UCHAR* record, ULONG offset, ULONG value);

class ConcatenationVolume;

void writeU64(UCHAR* record, ULONG offset, ULONG64 value);

// Starts the read of the unit's area; false when no internal request is free.
bool readMetadata(VolPort* port, PhysicalUnit* unit, InternalRequest::Completion completion, void* context);
// The read's completion work: the unit's copy on success, the locked mark on failure; frees the
// request. True when the copy was read.
bool metadataReadDone(VolPort* port, InternalRequest* request);
// Writes the record to the unit's area and then flushes the unit; done (when given) hears the
// outcome of both. A unit's record writes go to it one at a time, in the order they were asked
// for. False when no write request is free (done is not called then).
bool writeMetadata(VolPort* port, UCHAR* record, PhysicalUnit* unit, RecordWritten done = nullptr,
                   void* context = nullptr);
// An all-zero record.
bool clearMetadata(VolPort* port, PhysicalUnit* unit, RecordWritten done = nullptr, void* context = nullptr);
// The volume's counters into the record, the next generation, then the record to both members.
void updateMetadata(ConcatenationVolume* volume, UCHAR* record);
// The region marked as back on the slow member, then both records erased.
void dissolveMetadata(ConcatenationVolume* volume);

// What a unit of kind new, member or hidden becomes from its copy of the record.
void checkUnitMetadata(VolPort* port, PhysicalUnit* unit);
// True when the two copies agree (an older copy one generation behind is healed on the way).
bool compareMemberMetadata(VolPort* port, PhysicalUnit* a, PhysicalUnit* b);

}  // namespace volport
