// The general migration's record: where a level, member, strip or size
// change of a volume has got to. Its first 512 bytes are written to the last
// sector of the volume's first two members after every checkpoint (the
// sector the array's slot record uses at other times) and read back to
// resume after a restart.
//
// A record read back comes from a disk: it is checked against what the
// volume's metadata says the migration is before anything of it is used.
// A copy that fails the check is passed over when the other copy passes;
// when neither passes the migration must not resume at all, because a wrong
// chunk index would copy stale source data over chunks already moved.
//
// The temporary area (where a chunk whose old and new places overlap is put
// first) lies at the start of the array's reserved area, below the error
// log; its start is a disk value too, and nothing is written there unless it
// lies outside every volume's extent and outside the metadata's part of the
// reserved area.
#pragma once

#include "nt/types.h"

struct CfgUsedExtent;

constexpr ULONG kMigrRecordBytes = 512;
// The origin tag of the record's disk reads and writes.
constexpr USHORT kMigrRecordOrigin = 59;
// Stands in the family field for an array whose family number is 0.
constexpr ULONG kMigrFamilyMarker = 0x5247494D;  // "MIGR"
// Chunks merged under one lock between two checkpoints.
constexpr ULONG kMigrCheckpointInterval = 100;
// A descending walk that went below chunk 0 (done).
constexpr ULONG64 kMigrChunkBeforeFirst = ~0ull;

namespace MigrPhase {
// The chunk index names the next chunk to migrate.
constexpr ULONG NextChunk = 0;
// That chunk's new content is whole in the temporary area and still has to
// be copied to its place.
constexpr ULONG InTemporaryArea = 1;
}  // namespace MigrPhase

// The record's fields, as numbers; the byte layout lives in MigrRecord.cpp.
struct MigrRecordFields {
    ULONG phase;
    ULONG64 chunk;
    ULONG family;
    UCHAR ascending;
    ULONG chunkSectors;           // volume sectors per chunk
    ULONG memberSectorsPerChunk;  // in the new layout
    ULONG64 temporaryStart;
    ULONG64 newMemberLba;  // of the current chunk
    ULONG totalChunks;
    ULONG64 newSize;
    ULONG diskIndex;  // working value
    // The old-layout member range of the chunk at the last checkpoint.
    ULONG64 checkpointFirst;
    ULONG64 checkpointLast;
};

// Writes the fields into a 512-byte sector (the bytes no field uses are 0).
void encodeMigrRecord(const MigrRecordFields& fields, UCHAR* sector);
// Reads them back. Without a member above 2^32 sectors the high halves are
// not the array's and are dropped; a descending walk's "below 0" then reads
// as kMigrChunkBeforeFirst too.
MigrRecordFields decodeMigrRecord(const UCHAR* sector, bool largeArray);

// The family field a record of this array carries.
ULONG migrRecordFamily(ULONG familyNumber);

// What the volume's metadata says the running migration is: a record read
// back must match it to be used.
struct MigrRecordExpect {
    ULONG family;          // the array's family number (0: the marker)
    ULONG originalFamily;  // a record written before the family changed; 0 none
    ULONG totalChunks;
    ULONG chunkSectors;
    ULONG memberSectorsPerChunk;
    UCHAR ascending;
    ULONG64 newSize;
    ULONG64 temporaryStart;  // the array's reserved-area base
    // When newSize is 0 (a resume: the metadata does not keep the new size)
    // the record's own is taken if it is not 0 and within what the new
    // layout holds.
    ULONG64 newSizeLimit;
};

enum class MigrRecordFault : ULONG {
    None = 0,
    Unreadable,     // the read failed
    Family,         // another array's record (or no record at all)
    Phase,          // a phase this engine never writes
    Chunk,          // a chunk index outside the walk
    Geometry,       // chunk size, count, direction or new size differ
    TemporaryArea,  // the temporary area is not the array's
};

MigrRecordFault checkMigrRecord(const MigrRecordFields& record, const MigrRecordExpect& expect);

// The copy to resume from: the one that passes its check; when both pass,
// the one further along the walk (a record is written only after the data
// before it is on the disks, so the further one is as safe and redoes less).
// copy is -1 when neither passes: the volume must then stay as it is.
struct MigrRecordCopy {
    bool readOk;
    const UCHAR* sector;
};
struct MigrRecordChoice {
    LONG copy;
    MigrRecordFields fields;
    MigrRecordFault faults[2];
};
MigrRecordChoice chooseMigrRecord(const MigrRecordCopy* copies, ULONG count, const MigrRecordExpect& expect,
                                  bool largeArray);

// Where the walk stands, as one rising number: (chunk, phase 0) <
// (chunk, phase 1) < (next chunk, phase 0), in either direction.
ULONG64 migrRecordProgress(const MigrRecordFields& record);

// The array's end, as the temporary area needs it.
struct MigrReservedArea {
    ULONG64 base;              // the reserved-area base: smallest member capacity - 417
    ULONG64 smallestCapacity;  // of the members, in sectors
    const CfgUsedExtent* used;  // the volumes' extents on the members
    ULONG usedCount;
};

// The temporary area [start, start + sectors) may be written: it is the
// reserved area's first part, ends before the error log, and meets no
// volume's extent.
bool migrTemporaryAreaSafe(ULONG64 start, ULONG64 sectors, const MigrReservedArea& area);
// The record's sector (capacity - 1 of a member) lies in that member's
// reserved area, behind every volume.
bool migrRecordSectorSafe(ULONG64 memberCapacity, const MigrReservedArea& area);
