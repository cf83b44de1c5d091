// The metadata manager of an array: builds the array's image from the
// configuration model and the runtime volumes and writes it to every usable
// configured member - the first member alone, the others together after it -
// then writes the array's error log when it changed and lets the members spin
// down when the array allows it. Its one-second interval work stores arrays
// whose volumes went idle (so that they are clean on disk) and checkpoints
// running migrations.
//
// What the manager needs of its array goes through MpbArraySource, so the
// store path stands apart from how the model is laid out; CfgImageSource is
// the source over a CfgArray.
#pragma once

#include "nt/types.h"
#include "raid/config/CfgImageSource.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/Sgl.h"
#include "raid/metadata/MpbMgr.h"

class CfgArray;
class CfgDisk;
class ArrayErrorLog;
class ErrorLog;

constexpr ULONG kArrayCheckpointTicks = 60;
// A dirty volume idle for more than this many ticks makes its array go clean.
constexpr ULONG kArrayIdleTicksBeforeClean = 3;
// Request classes of the error log's I/O and of the members' stops.
constexpr USHORT kErrorLogIoOrigin = 50;
constexpr USHORT kPowerToggleOrigin = 55;

class ArrayMpbMgr : public MpbMgr {
public:
    // buffer: `capacity` bytes of non-cached memory (the metadata bound).
    ArrayMpbMgr(RaidQob* engine, CfgArray* owner, UCHAR* buffer, ULONG capacity);
    // The engine never frees its managers (they live in its memory). Stores
    // that count or hold what they are asked to store derive from this one;
    // the virtual destructor ends such a store whole whichever type it is
    // freed as.
    virtual ~ArrayMpbMgr() = default;

    // The source the manager builds from; a CfgArray's own until replaced.
    void setSource(MpbArraySource* newSource) { source = newSource; }
    MpbArraySource* getSource() const { return source; }

    void storeMpbBody(UCHAR bits) override;
    void storeMpbBodyDone(Disk* disk) override;
    const char* makeName() override;

    // Builds the image and hands it to the member writes.
    void writeFsLogDone();
    // A recovery mirror that logs writes its fast-sync log before the image
    // that names its mirror state (true: the image follows the log's write).
    bool storeFsLogFirst();
    static void fsLogStored(void* manager, ULONG_PTR);
    // Starts member writes from a disk-entry index; n = 0: all that remain.
    // Returns the number of member writes started.
    ULONG writeMemberMpbs(ULONG start, ULONG n);
    void checkDiskPowerStates();
    // Whether a configuration whose image needs `bytes` can be stored at all.
    bool imageFits(ULONG bytes) const { return bytes != 0 && bytes <= bufferCapacity; }

    // ---- error log (defined with the error log's I/O)
    bool readErrorLog(const QobEvent& event);
    bool writeErrorLog(const QobEvent& event);
    static void readDiskErrorLogComp(void* manager, ULONG_PTR mdr);
    static void writeDiskErrorLogComp(void* manager, ULONG_PTR mdr);
    static ULONG errorLogTransfer(const UCHAR* image);

    // ---- interval
    // One tick of this array's interval work; true when it started a store.
    bool storeMpbIntervalArray(bool suspended);

    static void memberWriteDone(void* manager, ULONG_PTR disk);
    static void leavingDiskDone(void* manager, ULONG_PTR disk);
    static void errorLogWritten(void* manager, ULONG_PTR);
    static void diskPowerToggleComp(void* manager, ULONG_PTR mdr);
    static void noOp(void*, ULONG_PTR) {}
    // The engine's one-second tick: every active array's interval work.
    static void storeMpbInterval(RaidQob* engine);
    // A good write covered known-bad sectors of a member: they leave the
    // array's bad-block log and the log is stored without them.
    static void removeBadBlocks(RaidQob* engine, Disk* disk, ULONG64 first, ULONG64 last);

    // ---- state, in the engine's order
    CfgArray* owner;
    UCHAR moreMembersToWrite;
    ULONG lastMemberIndex;
    UCHAR errorLogReadInProgress;
    QobEvent errorLogReadEvent;
    UCHAR errorLogWriteInProgress;
    QobEvent errorLogWriteEvent;
    LONG errorLogWritesInFlight;
    QobEvent spinDownEvent;
    LONG spinDownsInFlight;

    // ---- the manager's own
    LONG checkpointCountdown;
    MpbArraySource* source;
    CfgImageSource cfgSource;
    // The one write of an image larger than a sector: bytes 512 .. end, then
    // the anchor sector.
    SglEntry writeSgl[2];
    // Member writes of the running store that failed once and were started again.
    ULONG retriedMask;
    // Entries of the running store whose disks join the array with it (they
    // carry no metadata of it yet): written first, all together, before the
    // members that hold the metadata already. Written the other way round, a
    // power cut between the two leaves members whose newest image names a
    // disk the next start finds blank, and that disk missing.
    ULONG joiningFirst;
    UCHAR errorLogLastFailed;
    ULONG errorLogWriteFailures;
    ULONG errorLogWritesTaken;  // of the running log write

private:
    bool startMemberWrite(Disk* disk);
    // The entries written alone first (see joiningFirst); 0 when the first
    // member goes alone as usual.
    ULONG joiningEntries();
    LONG entryIndexOf(const Disk* disk);
};
