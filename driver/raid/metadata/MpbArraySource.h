// What the array metadata manager needs of its array: members, volumes,
// logs and the image itself. CfgImageSource provides it over a CfgArray.
#pragma once

#include "nt/types.h"
#include "raid/metadata/MpbBuilder.h"

class Disk;
class MpbMgr;
class ArrayErrorLog;
class ErrorLog;

// What one volume's interval tick found.
struct MpbIntervalFindings {
    bool goingClean;       // a dirty redundant volume has been idle long enough
    bool needsCheckpoint;  // a migration or patrol needs its periodic checkpoint
    bool anyActive;        // some volume of the array is in mode Active
};

class MpbArraySource {
public:
    // Name for traces: the array's first volume's name, or "".
    virtual const char* arrayName() = 0;
    // Brings the model up to the runtime volumes (members, volumes, extents).
    virtual void refresh() = 0;
    // The image an array of the model needs, in bytes; 0 when a record could
    // not be carried by the format.
    virtual ULONG imageSize() = 0;
    // Builds the whole image (error log image included) into the buffer.
    virtual MpbBuildResult build(UCHAR* buffer, ULONG capacity, MpbLineage* lineage, ULONG tick) = 0;
    // The Disk of a disk entry's 16-byte serial, or null.
    virtual Disk* diskOfSerial(const UCHAR* serial) = 0;
    // Disks still linked to the array that are no longer configured members:
    // each is unlinked and returned once with its own manager (null at the end).
    virtual MpbMgr* takeLeavingDisk(Disk** disk) = 0;
    // The array's first member Disk, or null.
    virtual Disk* firstMember() = 0;
    // Members in the array's order (the error log goes to every usable one).
    virtual ULONG memberCount() = 0;
    virtual Disk* member(ULONG index) = 0;
    // The accelerated volume is this array's single-disk level-0 volume and
    // its disk sleeps: nothing is written so that it is not woken.
    virtual bool singleDiskAsleep() = 0;
    // After a store: the volumes take their clean/dirty state from the image
    // stored; unused configuration disks are discarded.
    virtual void storeCompleted(const UCHAR* image) = 0;
    // The array lets its members spin down now.
    virtual bool mayPowerDownDisks() = 0;
    // Reports of the members' stops after a store: one stop ended (stopped:
    // it succeeded); every stop of the store ended; no stop was allowed.
    virtual void memberStopDone(Disk*, bool) {}
    virtual void membersStopped() {}
    virtual void membersStayUp() {}
    // A metadata write to this member failed (after its retry).
    virtual void memberWriteFailed(Disk* disk) = 0;

    // ---- error log
    virtual ArrayErrorLog* errorLog() = 0;
    // The volumes' logs in the order of the array's volume table.
    virtual ULONG volumeLogs(ErrorLog** logs, ULONG max) = 0;
    virtual ULONG64 reservedAreaBase() = 0;
    // Loads a log read from a disk into the volumes (false: not understood).
    virtual bool loadErrorLog() = 0;
    // Empties every volume's log and adds its marker entry.
    virtual void resetErrorLogs() = 0;

    // ---- interval
    virtual bool hasVolumes() = 0;
    // Counts the volumes' idle ticks and reports what the array needs.
    virtual MpbIntervalFindings intervalTick(bool checkpointDue) = 0;

protected:
    ~MpbArraySource() = default;
};
