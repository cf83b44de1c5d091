// The configuration reader: at the end of an enumeration, after a suspend for
// a configuration update and on a management rescan, it rebuilds the engine's
// RAID configuration from the metadata on the disks. It reads the anchor of
// every present disk it does not know yet, groups the images by family,
// chooses the image to use for each family (newest generation, configured
// members first), reads that image whole, instantiates its arrays and
// volumes, then loads the arrays' error logs, retires vanished volumes,
// stores every array once and calls its caller back. Disks without metadata
// become pass-through disks; disks with metadata of a format this reader does
// not know are marked up-rev and kept out of every array.
//
// Every image read from a disk goes through MpbParser before any field of it
// is used. Every step is an event on the engine worker; disk reads complete
// as worker events.
#pragma once

#include "nt/types.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/metadata/MpbParser.h"
#include "raid/metadata/RaidMpbTbl.h"

class RaidQob;
class Disk;
class CfgArray;
class CfgDisk;
class RaidDev;
class CfgRaidDev;

// Variants of a read.
constexpr UCHAR kReadCfgFirst = 0;   // "readConfig": enumeration end, management rescan
constexpr UCHAR kReadCfgUpdate = 1;  // "updateConfig": after all arrays were suspended for an update

// Request class of the reader's metadata reads (the member request's origin tag).
constexpr USHORT kMpbReadOrigin = 60;

// The metadata attribute that marks an array of cached disks.
constexpr ULONG kMpbAttrCached = 0x02000000;
// A Disk's media-kind word (its first 16-bit identity word) of an SSD.
constexpr ULONG kSsdMediaKind = 1;
// Where the cache volume keeps its copy of a disk's metadata anchor.
constexpr ULONG64 kFastEnumAnchorLba = 15;
// The volume names a conflict's trace lists, and the characters its system
// log entry may take (one string in an entry of at most
// ERROR_LOG_MAXIMUM_SIZE bytes).
constexpr ULONG kConflictNamesChars = 96;
constexpr ULONG kConflictEventChars = 93;

class ReadCfgMgr : public MpbMgr {
public:
    // buffer: `capacity` bytes (the metadata bound) of non-cached memory.
    ReadCfgMgr(RaidQob* engine, UCHAR* buffer, ULONG capacity);

    // What RaidQob::init takes for the reader: the object and its buffer.
    static ULONG cachedBytes();
    static ULONG nonCachedBytes();
    // Builds the reader in the engine's memory (RaidQob::init); null when
    // the object or its buffer got no memory.
    static ReadCfgMgr* create(RaidQob* engine);

    // The reader stores nothing itself.
    void storeMpbBody(UCHAR) override {}
    void storeMpbBodyDone(Disk*) override {}
    const char* makeName() override;

    // ---- the read
    // Starts a read; `completion` is called once when it ends. A read while
    // one runs is an engine check.
    void readConfig(const QobEvent& completion, UCHAR variant);
    bool readInProgress() const { return inProgress != 0; }

    // A drive arrived (again): a disk marked not powered is read again.
    void noteDiskArrived(Disk* disk);
    bool notPowered(const Disk* disk) const;
    // The disk table's question before a placeholder gives way to a drive
    // whose own metadata names the same array: the placeholder is a member
    // of an array and that array has no action pending or running, so its
    // maps may switch to the drive.
    static bool placeholderReplaceable(RaidQob* engine, Disk* placeholder);

    // ---- reading one disk's anchor (and the rest of its image)
    // The event is posted when the read ends; the disk's flags carry the
    // result (CONFIG_ON_DISK, CONFIG_IS_UPREV, the not-powered mark).
    void readMpbDev(Disk* disk, const QobEvent& event);
    static void readMpbDevDone(void* reader, ULONG_PTR);
    static void readMpbDev2Done(void* reader, ULONG_PTR);
    // The anchor of a disk: from the disk, or - in fast enumeration, for a
    // disk that is not an SSD - from the copy the cache keeps on the SSD.
    void readAnchor(Disk* disk, const QobEvent& event);
    Disk* findSsd() const;
    void fastEnumAccelDevReadMpb(Disk* hdd, Disk* ssd, const QobEvent& event);
    static void fastEnumSsdAnchorDone(void* reader, ULONG_PTR);
    static void fastEnumSsdImageDone(void* reader, ULONG_PTR);
    void fastEnumReadCopy();
    static void fastEnumAccelDevReadMpbDone(void* reader, ULONG_PTR);
    static void fastEnumAccelDevReadMpb2Done(void* reader, ULONG_PTR);
    bool startSsdRead(ULONG64 lba, ULONG bytes, UCHAR* into, QobEventCallback next);

    // ---- one disk's anchor read again outside a configuration read
    // (management's re-read of a disk): the disk's flags take what its
    // medium holds now, as in a read. False, and nothing started, while a
    // configuration read or another re-read runs, or while a transfer of the
    // disk's array owns the disk's metadata request. A configuration read
    // asked for while a re-read runs starts when the re-read ends.
    bool rereadAnchor(Disk* disk, const QobEvent& event);
    bool rereadRunning() const { return rereadDisk != nullptr; }
    static void rereadAnchorDone(void* reader, ULONG_PTR);

    // ---- instantiation helpers (used while an image's entries are built)
    // The configuration disk of disk entry `index` of the image in the
    // buffer, creating placeholders for missing members.
    CfgDisk* getCfgDisk(ULONG index);
    bool allMembersReconfigured(CfgArray* array);
    const UCHAR* image() const { return buffer; }
    const MpbLayout& layout() const { return imageLayout; }

    // ---- the read's continuations
    void setReadConfig();
    void readNextConfig();
    static void readConfig2(void* reader, ULONG_PTR);
    static void passthroughTargetDone(void* reader, ULONG_PTR);
    static void claimedRetired(void* reader, ULONG_PTR);
    // Traces and logs the conflicting copies the last image matched set
    // apart (the image is still in the buffer).
    void reportConflicts();
    void createConfigs();
    static void volDeleteDone(void* reader, ULONG_PTR);
    void readEntireMpb();
    static void readConfig3(void* reader, ULONG_PTR);
    void instantiateImage();
    void readErrorLogs();
    // Before each read: a recovery mirror whose only present side sleeps is
    // marked to fail rather than vanish; mounted-apart marks of partners no
    // longer there go.
    void prepareVyx();
    // After the error logs: the fast-sync logs of recovery mirrors that
    // were logging are read back (or counted lost).
    void readFsLogs();
    static void fsLogAllocated(void* reader, ULONG_PTR raidDev);
    static void fsLogReadDone(void* reader, ULONG_PTR raidDev);
    static void errorLogReadDone(void* reader, ULONG_PTR);
    static void finishRead(void* reader, ULONG_PTR = 0);
    static void noticeDeleteDone(void* reader, ULONG_PTR);
    void storeAndClean();
    static void targetCreated(void* reader, ULONG_PTR);
    // One asynchronous step of the read more (targets, deletions); its end
    // calls targetCreated.
    void countPendingStep() { ++pendingCount; }

    // ---- state, in the engine's order (after the store manager's)
    QobEvent completion;
    // Fast enumeration: the SSD that holds copies of HDD metadata, the HDD
    // being read, the base of the copies on the SSD, and whether it is known.
    Disk* fastEnumSsd;
    Disk* fastEnumHdd;
    ULONG64 fastEnumBase;
    UCHAR fastEnumBaseKnown;
    QobEvent readDoneEvent;
    UCHAR inProgress;
    LONG pendingCount;
    UCHAR variant;
    LONG recordIndex;
    Disk* currentDisk;
    RaidMpbTbl* mpbTbl;
    LONG errorLogReads;
    LONG fsLogReads;
    LONG volumeDeletions;
    UCHAR nvcVolumeCreated;
    UCHAR accelVolumeCreated;

    // ---- the reader's own
    RaidMpbTbl table;
    // The slot of the configuration being instantiated.
    LONG currentSlot;
    // The image in the buffer as the parser laid it out, and whether the
    // buffer holds a valid image of the current slot.
    MpbLayout imageLayout;
    UCHAR imageValid;
    // The identity of the image the buffer holds (a disk in standby is only
    // instantiated from the buffer when it holds that disk's image).
    Disk* bufferDisk;
    ULONG bufferFamily;
    ULONG bufferGeneration;
    ULONG bufferChecksum;
    // Per disk-table slot: the disk did not answer because it is not
    // powered, and it arrived again since.
    UCHAR notPoweredMark[kDiskTableSlots];
    UCHAR rearrived[kDiskTableSlots];
    // Per raid-device entry: members present, all of one configuration, none locked.
    ULONG membersPresent;
    UCHAR sameConfig;
    UCHAR noLockedMember;
    // The engine's first volume takes over a claimed pass-through disk:
    // its recovery-mirror state is not taken from the image.
    UCHAR passthruClaimed;
    // The reads are done and the end waits for the pending steps.
    UCHAR awaitingFinish;
    // No volume deletion was started (the fast-enumeration flag is cleared at the end).
    UCHAR deletionsStarted;
    ULONG readsDone;  // completed reads since start-up
    // Bytes of the image the last read brought into the buffer (0: none).
    ULONG bytesRead;
    // Volumes that cannot come up (locked members, all members gone): they
    // are retired before the arrays are stored.
    CfgRaidDev* removalMarked[kMaxRaidDevSlots + 1];
    LONG removalCount;
    // The re-read running (its disk and its caller's event), and a
    // configuration read that waits for it.
    Disk* rereadDisk;
    QobEvent rereadEvent;
    QobEvent deferredCompletion;
    UCHAR deferredVariant;
    UCHAR readDeferred;

private:
    LONG diskSlot(const Disk* disk) const;
    bool bufferHolds(const MpbCfgSlot& slot) const;
};
