// Every drive the engine may use is a Disk: one per physical disk behind the
// controller, and one per engine volume used as a disk (the single-disk
// volume that carries the non-volatile cache). A Disk holds the drive's
// identity, its state word, the routine member requests are started with,
// its request counters, the FIFO of requests the host could not take yet,
// its known bad blocks and its power state. Disks are built once at start-up
// and reused slot by slot as drives come and go (DiskTable). Everything here
// runs on the engine's worker thread.
#pragma once

#include "nt/types.h"
#include "platform/DiskSerial.h"
#include "platform/LinkedList.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/IntervalTree.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/QobIoReq.h"

class RaidQob;
class MemberDiskReq;
class BbmLogMgr;

// The state word. The names are those of the firmware's disk-state word,
// which uses the same bits; OWN_VOLUME_DISK and NEW_DISK are the engine's own.
namespace DiskFlag {
constexpr ULONG Spare = 0x1;
constexpr ULONG Configured = 0x2;
constexpr ULONG Failed = 0x4;
constexpr ULONG Usable = 0x8;
constexpr ULONG Detected = 0x10;
constexpr ULONG Claimed = 0x20;
constexpr ULONG Passthru = 0x40;
constexpr ULONG Offline = 0x80;
constexpr ULONG ConfigOnDisk = 0x100;
constexpr ULONG SmartEventTriggered = 0x200;
constexpr ULONG SmartEventSupported = 0x400;
constexpr ULONG Formatting = 0x800;
constexpr ULONG FormatSucceeded = 0x1000;
constexpr ULONG FormatFailed = 0x2000;
constexpr ULONG ReadConfigNeeded = 0x8000;
constexpr ULONG ConfigIsUprev = 0x10000;
constexpr ULONG WriteCacheDisabled = 0x20000;
constexpr ULONG UnknownFailure = 0x40000;
constexpr ULONG DoReadConfig = 0x80000;
constexpr ULONG PoweredOff = 0x100000;
constexpr ULONG Bootable = 0x200000;
constexpr ULONG PartnerWroteUnlogged = 0x400000;
constexpr ULONG MountedApart = 0x800000;
constexpr ULONG Locked = 0x1000000;
constexpr ULONG OwnVolume = 0x2000000;
constexpr ULONG NewPassthruOnRelease = 0x20000000;
constexpr ULONG New = 0x80000000u;

// The bits the metadata keeps for each member.
constexpr ULONG KeptInMetadata = 0xC20287;
// Arrival flags: a physical disk, and an engine volume used as a disk.
constexpr ULONG ArrivalPhysical = 0x80000038u;
constexpr ULONG ArrivalOwnVolume = 0x82000030u;
}  // namespace DiskFlag

// Runtime power field of a Disk.
namespace DiskPower {
constexpr LONG InD0 = 0;
constexpr LONG D0Requested = 1;
constexpr LONG InD3 = 2;
constexpr LONG D3Requested = 3;
}  // namespace DiskPower

// Disk::powerMgmt kinds.
namespace DiskPowerKind {
constexpr ULONG SpinUp = 0;
constexpr ULONG SpinDown = 1;
constexpr ULONG Shutdown = 2;
}  // namespace DiskPowerKind

constexpr ULONG kDiskRawSerialBytes = 40;
constexpr ULONG kDiskDefaultMaxTransfer = 0x20000;
constexpr USHORT kDiskDefaultSglPageLimit = 64;
constexpr ULONG kDiskReservedMdrs = 6;
constexpr ULONG kDiskReservedMdrSglWords = 16;
// The smallest maximum transfer a drive may report: one page. Anything less
// could not carry a single page of a split request.
constexpr ULONG kDiskMinMaxTransfer = 4096;
// The last sectors of a disk hold the array's reserved metadata area; a write
// there is flushed before it completes.
constexpr ULONG64 kDiskReservedTailSectors = 417;

// The partition table kinds Disk::readPartitionInfo keeps (the port layer's
// answer), and the mark of a drive whose table was never read.
constexpr UCHAR kDiskPartitionKindNone = 0;
constexpr UCHAR kDiskPartitionKindGpt = 1;
constexpr UCHAR kDiskPartitionKindMbr = 2;
constexpr UCHAR kDiskPartitionKindUnread = 0xFF;

// The reserved member requests of a Disk, by use.
namespace DiskMdr {
constexpr ULONG Metadata = 0;
constexpr ULONG PowerToggle = 1;  // the array's member stops
constexpr ULONG PowerMgmt = 2;    // Disk::powerMgmt
constexpr ULONG Log = 3;
constexpr ULONG BadBlockLog = 4;
constexpr ULONG Spare = 5;
}  // namespace DiskMdr

// The identity record the transport keeps for a drive and hands to the
// engine when the drive arrives. The Disk copies it; the words it only
// carries are the transport's to define.
struct DeviceIdentity {
    ULONG64 capacity;  // 512-byte blocks
    void* device;
    ULONG maxTransfer;  // bytes
    UCHAR identityByte;
    char serial[kDiskRawSerialBytes];
    char serial2[kDiskRawSerialBytes];  // used instead of the first when not empty
    char texts[80];                     // IdentityText: vendor, model, product, revision
    USHORT securityWord;
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    ULONG logicalBlockSize;
    ULONG blockSize2;
    ULONG sizeWord3;
    UCHAR deviceFlags;
    ULONG security1;
    ULONG security2;
    UCHAR locked;
    UCHAR unlock1;
    UCHAR unlock2;
    UCHAR extraByte;
    USHORT identityWord16a;
    USHORT identityWord16b;
    ULONG identityWords[4];
    ULONG standbySupported;
    ULONG standbyEnabled;
    ULONG identityWord;
    UCHAR smartSupported;
    // Raises the last character of a serial taken from the second field,
    // for drives that report one designator for two devices.
    UCHAR serialAdjust;
    // Non-zero: the transport device reports an active encryption setting;
    // such a drive may not join a new volume.
    USHORT encryptionIndicator;
};

// Where DeviceIdentity::texts keeps each text, in the order of the
// transport's identity record.
namespace IdentityText {
constexpr ULONG Vendor = 0, VendorBytes = 16;
constexpr ULONG Model = 16, ModelBytes = 40;
constexpr ULONG Product = 56, ProductBytes = 16;
constexpr ULONG Revision = 72, RevisionBytes = 8;
}  // namespace IdentityText
static_assert(IdentityText::Revision + IdentityText::RevisionBytes == sizeof(DeviceIdentity::texts));

// The member-request counters and the last failure a Disk keeps.
using DiskStartIoRoutine = bool (*)(void* device, QobIoReq* request);

class Disk {
public:
    Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    bool allocResources(RaidQob* engine);
    // A drive (re)arrives in this slot. False, and nothing changes, when the
    // slot already holds a present drive behind another device: two drives
    // with one serial do not share a Disk.
    bool init(const DeviceIdentity& identity, ULONG64 capacity, ULONG flagBits, ULONG sglPageLimit);
    // The drive left (the engine's disk-removed event): it stops being
    // present at once and the requests parked for it fail; its device goes
    // back through `release` once no request of the Disk is active any more,
    // at once when none is, else at the last completion.
    void leave(DiskDeviceRelease release);
    // The drive is let go: its identity is cleared and the old device handle
    // is returned, and handed to the release `leave` was given, if any. The
    // Disk must not use the handle any more.
    void* removed();
    // Some volume whose map keeps more than one copy uses the disk.
    bool memberOfRedundantVolume() const;
    void updateUsable();
    void noteIoError(USHORT status, USHORT detail);
    void getDiskInfo(DeviceIdentity* identity) const;
    void readPartitionInfo();
    // The bad-block log of the array the Disk's configuration record belongs
    // to; null without such a record or array. The Disk's tree is one of the
    // log's member trees.
    BbmLogMgr* getBbmLogMgr() const;
    // Renames the Disk into a placeholder for a missing member: the tail of
    // its serial, a colon and the first free number. The placeholder keeps
    // the family and generation of the member's metadata, which the real
    // drive must show again before it may take its place.
    void makePlaceholder(ULONG family, ULONG generation);
    bool placeholderMatches(const Disk* real, bool passthroughAllowed) const;
    void replacePlaceholderWith(Disk* real);
    // What the metadata reader found on this drive's own metadata.
    // `countsItOut`: the copy was written while this disk sat failed, so its
    // number dates the other members' writes, not this disk's data.
    void noteOwnMetadata(ULONG family, ULONG generation, bool countsItOut = false);
    // The generation this disk's data is as new as: 0 when its own copy counts
    // it out (it left before any copy that does).
    ULONG dataGeneration() const { return metadataCountsItOut != 0 ? 0 : metadataGeneration; }

    // ---- member I/O (worker)
    bool startDiskIo(MemberDiskReq* mdr, UCHAR command, ULONG64 lba, ULONG byteCount, void* buffer, bool bufferIsSgl,
                     const QobEvent& completion, USHORT originTag, UCHAR flagsByte);
    bool startNvmIo(MemberDiskReq* mdr);
    void startIo(MemberDiskReq* mdr);
    void callStartIo(MemberDiskReq* mdr);
    void mdrFifoDrain();
    // The interval tick: a request the host refused is tried again even when
    // no completion of this Disk comes to do it.
    void retryRefused();
    void countStart(const QobIoReq& request);
    void countEnd(const QobIoReq& request);

    // ---- power (worker)
    void sendRtd3(bool on);
    void powerMgmt(ULONG kind, const QobEvent& completion);
    static void powerMgmtDone(void* disk, ULONG_PTR);

    bool usable() const { return (flags & DiskFlag::Usable) != 0; }
    bool detected() const { return (flags & DiskFlag::Detected) != 0; }
    bool fifoInUse() const { return mdrFifoInUse != 0; }
    MemberDiskReq* reservedMdr(ULONG index) const { return index < kDiskReservedMdrs ? reserved[index] : nullptr; }
    bool isPlaceholderName() const;
    // A placeholder's name: up to 16 characters ending in ':' and digits,
    // with at least two characters before the colon.
    static bool isPlaceholderSerial(const char* name);

    // Attributes the maps report for their volumes.
    ULONG physicalSectorSize() const { return blockSize2 != 0 ? blockSize2 : logicalBlockSize; }
    ULONG rotationRate() const { return identityWord; }
    ULONG capabilityWordA() const { return identityWords16[0]; }
    ULONG capabilityWordB() const { return identityWords16[1]; }
    ULONG alignmentWord() const { return sizeWord3; }

    // ---- state, in the engine's order
    DiskStartIoRoutine startIoRoutine;
    void* device;
    ULONG activeRequests;
    ULONG readSectorsInFlight;
    ULONG writeSectorsInFlight;
    ULONG writeSectorsTotal;
    LONG errorCount;
    LONG volumeUseCount;
    ULONG maxTransfer;
    USHORT sglPageLimit;
    ULONG logicalBlockSize;
    ULONG blockSize2;
    ULONG identityWords[4];
    ULONG sizeWord3;
    ULONG standbySupported;
    ULONG standbyEnabled;
    ULONG inStandby;
    ULONG identityWord;
    UCHAR identityByte;
    USHORT lastFailureDetail;
    int16_t lastFailureStatus;
    ULONG flags;
    RaidQob* engine;
    ULONG64 capacity;
    UCHAR slotFree;
    // The drive left while requests were active: the last completion lets
    // the device go (through deviceRelease).
    UCHAR removalPending;
    DiskDeviceRelease deviceRelease;
    LinkedList* secondQueue;
    LinkedList* mdrFifo;
    UCHAR requestsSuspended;
    UCHAR mdrFifoInUse;
    MemberDiskReq* reserved[kDiskReservedMdrs];
    Disk* memberDisk;
    ULONG64 lastLba;
    ULONG64 usedExtentEnd;  // OWN_VOLUME_DISK: the volume's offset on its member
    UCHAR partitionTableKind;  // kDiskPartitionKind*; Unread until the table was read
    LONG partitionCount;
    IntervalTree* badBlocks;
    ULONG identityWords16[2];
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    LONG powerState;
    char texts[4][16];  // the last one 8 bytes long
    UCHAR deviceFlags;
    ULONG security1;
    ULONG security2;
    USHORT securityWord;  // the device identifier the controller reported
    UCHAR unlock1;
    UCHAR unlock2;
    USHORT encryptionIndicator;  // from the identity at arrival
    MemberDiskReq* currentRequest;
    UCHAR unlockedSinceArrival;
    char serial[kDiskSerialChars + 1];
    char rawSerial[kDiskRawSerialBytes + 1];
    ULONG addressKey;

    // Metadata identity: of the drive's own metadata, or, for a placeholder,
    // of the member it stands for.
    ULONG metadataFamily;
    ULONG metadataGeneration;
    UCHAR metadataKnown;
    UCHAR metadataCountsItOut;
    // Disk::powerMgmt's caller, called with the request's status word.
    QobEvent powerMgmtEvent;
    ULONG powerMgmtKind;

    // Read errors a redundant map served from elsewhere that were not
    // medium errors: one is forgotten for every quiet hour, so that errors
    // months apart never add up to a failure.
    UCHAR readRetryErrors;
    ULONG readRetryErrorAt;  // system time in seconds of the last one
    // Counts one; true when the disk has reached the limit and its member
    // should be failed.
    bool countReadRetryError();

    ULONG64 volumeOffset() const { return usedExtentEnd; }
    void resetIdentity();
    // Fails every request parked in the FIFO, each through its completion on
    // the worker, and leaves the FIFO unused.
    void failParkedRequests();
    void setSerial(const char* text);
    // OWN_VOLUME_DISK: the physical disk under the cache device volume and
    // the volume's offset on it.
    void findOwnVolumePlace();
};

constexpr UCHAR kDiskReadRetryErrorLimit = 2;
constexpr ULONG kDiskReadRetryErrorDecaySeconds = 3600;

// Formats "%s:%u" and keeps the last 16 characters in destination (17 bytes).
void concat(char* destination, const char* text, ULONG number);
