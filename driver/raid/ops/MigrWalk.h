// The general migration's walk: a volume copied chunk by chunk from its old
// layout (highMap while it runs) into its new one (lowMap), with the
// migration record written to the last sector of the new layout's first two
// members so that a restart continues where the disks say the copy got.
//
// A chunk whose new place overlaps its old one on the members is written to
// the temporary area first (the reserved area's start), the record then says
// so (phase 1), and only then is it copied to its place: a cut at any point
// leaves every chunk whole in one of the two layouts or in the temporary
// area. Chunks copied since the last record keep their lock (merged into the
// volume's second lock) until the next record names them, so that no host
// write lands in a chunk a restart would copy again from the old layout.
#pragma once

#include "nt/types.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/QobEvent.h"
#include "raid/ops/MigrRecord.h"

class RaidVol;
class RaidMap;
class RaidQob;
class Disk;
struct MigrationUnit;

constexpr ULONG kMigrWalkMaxDisks = 12;

// The walk's geometry, as a layout change would have it.
struct MigrWalkPlan {
    MigrRecordFields record{};
    ULONG64 dataSectors{};
    ULONG64 sourceMemberEnd{};
    UCHAR overlap{};
    UCHAR oneDiskToMirror{};
};

struct MigrWalk {
    MigrWalk(RaidQob* engine, UCHAR* sectors);
    MigrWalk(const MigrWalk&) = delete;
    MigrWalk& operator=(const MigrWalk&) = delete;

    RaidQob* engine;
    RaidVol* volume{};
    // The record as it stands in memory, and its sector images (non-cached:
    // [0] what is written, [1] and [2] the copies read back at start).
    MigrRecordFields record{};
    UCHAR* sectors;
    MemberDiskReq requests[2];
    // The destination as it is written while a chunk goes through the
    // temporary area: the new layout moved to the area's start.
    RaidMap* temporaryMap{};
    // A fresh walk's destination is built in the walk's page; once the walk
    // ends it is copied into the volume's own map object.
    RaidMap* pageMap{};
    // The walk's geometry (the record's, in the volume's numbers).
    ULONG64 dataSectors{};
    ULONG64 sourceMemberEnd{};
    UCHAR overlap{};
    UCHAR oneDiskToMirror{};
    UCHAR resumed{};
    // Set while the walk holds sector N-1 of its disks for its record.
    UCHAR holdsRecordSector{};
    ULONG chunksSinceCheckpoint{};
    // The chunk under way.
    MigrationUnit* unit{};
    ULONG64 chunk{};
    ULONG64 chunkFirst{};
    ULONG64 chunkSectors{};  // of this chunk (the last one may be short)
    ULONG64 stepDone{};
    ULONG stepSectors{};
    UCHAR useTemporary{};
    UCHAR copyingBack{};
    // A nested destination goes to and from the temporary area one span at
    // a time: the span under way.
    ULONG tempSpan{};
    // A nested map takes a request of at most one of its rows: a step goes
    // to it row by row through buffer 1 (sectors of the step done, and of
    // the request out).
    ULONG subDone{};
    ULONG subSectors{};
    UCHAR readRetried{};
    // Writes of the step sent again after a member of the new layout was
    // lost (the layout, degraded, still takes them).
    UCHAR writeRetries{};
    // A level-0 source that could not give a step: it is read again a
    // sector at a time; what no read gives is logged bad at its new place.
    UCHAR sectorScan{};
    ULONG scanSector{};
    ULONG sectorsLogged{};
    // The chunk's sectors lost so far (volume sectors, merged runs): logged
    // once the chunk's final write is done, as a write clears the log.
    static constexpr ULONG kLostRuns = 8;
    ULONG64 lostFirst[kLostRuns]{};
    ULONG lostCount[kLostRuns]{};
    ULONG lostRuns{};
    UCHAR failed{};
    // Record I/O: the disks flushed before each write, then the copies.
    Disk* flushDisks[kMigrWalkMaxDisks]{};
    ULONG flushCount{};
    ULONG flushNext{};
    ULONG copiesOut{};
    UCHAR copyOk[2]{};
    QobEvent recordDone{};
    // A record is on its way; one asked for meanwhile goes out after it
    // (a chunk's own, or an interim one made afresh then: see endChunk).
    UCHAR recordBusy{};
    UCHAR recordQueued{};
    UCHAR chunkRecordQueued{};
    // Where the walk stood when the interim record went out: the kept
    // chunks it names are let go only if no chunk joined them since.
    ULONG64 interimChunk{};
    ULONG queuedPhase{};
    ULONG64 queuedChunk{};
    QobEventCallback queuedThen{};
    // Start-up read of the two copies.
    ULONG readNext{};
    UCHAR readOk[2]{};
    ULONG recordWrites{};
    // The chunk's steps run in one loop: a read or write of a layout that
    // completes inline hands the next step to the loop already on the stack
    // instead of calling it, so a chunk of many steps (rows, span pieces,
    // sectors read one by one) needs the stack of one. A completion that
    // arrives later starts the loop again.
    QobEventCallback loopNext{};
    void* loopArgument{};
    ULONG_PTR loopWord{};
    UCHAR loopRunning{};
    // The chunk ended inside the loop: it is ended once the loop is left,
    // as ending it may end the walk and free this object.
    UCHAR loopEndDue{};
    LONG loopEndStatus{};
};
