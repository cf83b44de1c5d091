/*
 * Finds the RAID metadata on the disks and turns it into arrays and volumes, as a chain of queued
 * callbacks. readConfig lists the usable disks in a table and reads each anchor through
 * readNextConfig and readConfig2, where the table picks one image per family. createConfigs then
 * marks the volumes of vanished arrays, readEntireMpb and readConfig3 read each chosen image again
 * and build from it, and the end of the chain reads logs, deletes marked volumes, stores the
 * arrays and calls the caller's completion. The steps share one image buffer, currentDisk and
 * stepEvent, so one disk is read at a time and a separate anchor re-read excludes a full read.
 */
#include "raid/metadata/ReadCfgMgr.h"

#include <new>
#include <string.h>

#include "platform/EventLogWriter.h"
#include "platform/TraceLogger.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgFromMpb.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"

namespace {

// Disk-flag groups of the read.
constexpr ULONG kUprevBits = DiskFlag::ConfigIsUprev | DiskFlag::ConfigOnDisk;  // 0x10100
constexpr ULONG kNoMetadataBits = DiskFlag::KeptInMetadata | DiskFlag::ConfigOnDisk | DiskFlag::ReadConfigNeeded;  // 0xC28387
constexpr ULONG kPassthruClearBits = DiskFlag::New | DiskFlag::DoReadConfig | DiskFlag::ReadConfigNeeded |
                                     DiskFlag::Claimed | DiskFlag::Configured | DiskFlag::Spare;  // 0x80088023
constexpr ULONG kClaimRefused = DiskFlag::MountedApart;  // 0x800000: the disk may not be claimed
constexpr ULONG64 kSmartUserEvent = 0x1000;
// The status detail that sets a silent disk apart from a failed one: readMpbDev2Done marks the
// disk as not powered and leaves ConfigOnDisk as it was, where another detail drops that flag.
// readMpbDev also reports it for a request that is busy.
constexpr ULONG kNotPoweredDetail = 0x20;
// Header areas zeroed when no configuration was found.
constexpr ULONG kHeaderAreaA = 0x20;
// The two areas adjoin, so together they cover bytes 0x20 to 0xD7 of the header; the first 0x20
// bytes are left as they are.
constexpr ULONG kHeaderAreaAEnd = 0x50;
constexpr ULONG kHeaderAreaBEnd = MpbHdr::Size;  // 0xD8
constexpr ULONG kPowerCycleHighBit = 0x80000000u;

// One insertion string of a system log entry.
static_assert(kEventLogSizeBase + 2 * kConflictEventChars + 2 <= ERROR_LOG_MAXIMUM_SIZE,
              "a conflict's log text fits one entry");

// With 512-byte sectors 513 gives 1024, 512 stays 512 and 0 stays 0. A value near the top of the
// ULONG range would wrap, so a size taken from a disk is compared with the buffer capacity before
// it comes here.
ULONG roundUpSector(ULONG bytes) { return (bytes + kSectorSize - 1) / kSectorSize * kSectorSize; }

// Faults of an image that is whole (its checksum holds, or it has none) but
// describes something that cannot be; the others are damage.
bool layoutRefused(MpbFault fault) {
    // The damage faults are listed and everything else counts as refused, so a value added to
    // MpbFault lands on the refused side unless it is named here. The difference matters in
    // readConfig2: a refused image keeps its disk away from the host, while a damaged one lets the
    // disk become a pass-through disk.
    return fault != MpbFault::None && fault != MpbFault::Checksum && fault != MpbFault::ShortBuffer &&
           fault != MpbFault::ImageSize;
}

// The placeholders' drives that arrive take their places, and each member
// that came back this way is taken back into its volumes where its data is
// whole (RaidCfgMgr::takeBackReturnedMember); the number of replacements.
LONG replacePlaceholders(RaidQob* owner) {
    RaidCfgMgr* manager = owner->raidCfgMgr;
    // A replacement keeps the member's configuration record and gives it the
    // drive's serial: the records that stood for a drive before the pass
    // tell which members came back.
    // (More than the table holds would only go without being taken back.)
    CfgDisk* standing[kMpbTblRecords];
    ULONG count = 0;
    for (CfgArray* array = manager != nullptr ? manager->arrayFirst : nullptr; array != nullptr; array = array->next) {
        for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
            CfgDisk* member = array->members[i];
            if (member != nullptr && member->disk != nullptr && member->disk->isPlaceholderName() &&
                count < sizeof(standing) / sizeof(standing[0])) {
                standing[count++] = member;
            }
        }
    }
    const LONG replaced = owner->diskTable.replaceAnyPlaceholders();
    // A member whose disk still has a placeholder name was not replaced and is passed over.
    // Without a manager nothing was collected, so count is 0 and the manager is not touched here.
    for (ULONG i = 0; i < count && replaced > 0; ++i) {
        if (standing[i]->disk != nullptr && !standing[i]->disk->isPlaceholderName()) {
            manager->takeBackReturnedMember(standing[i]);
        }
    }
    return replaced;
}

}  // namespace

// mpbTbl points at the table embedded in this object, so the object must stay where it was
// constructed. A currentSlot of -1 means that no family is being built.
ReadCfgMgr::ReadCfgMgr(RaidQob* owner, UCHAR* imageBuffer, ULONG capacity)
    : MpbMgr(owner, imageBuffer, capacity),
      completion{nullptr, nullptr, 0},
      fastEnumSsd(nullptr),
      fastEnumHdd(nullptr),
      fastEnumBase(0),
      fastEnumBaseKnown(0),
      readDoneEvent{nullptr, nullptr, 0},
      inProgress(0),
      pendingCount(0),
      variant(kReadCfgFirst),
      recordIndex(0),
      currentDisk(nullptr),
      mpbTbl(&table),
      errorLogReads(0),
      fsLogReads(0),
      volumeDeletions(0),
      nvcVolumeCreated(0),
      accelVolumeCreated(0),
      table(),
      currentSlot(-1),
      imageLayout{},
      imageValid(0),
      bufferDisk(nullptr),
      bufferFamily(0),
      bufferGeneration(0),
      bufferChecksum(0),
      notPoweredMark{},
      rearrived{},
      membersPresent(0),
      sameConfig(1),
      noLockedMember(1),
      passthruClaimed(0),
      awaitingFinish(0),
      deletionsStarted(0),
      readsDone(0),
      bytesRead(0),
      removalMarked{},
      removalCount(0),
      rereadDisk(nullptr),
      rereadEvent{},
      deferredCompletion{},
      deferredVariant(kReadCfgFirst),
      readDeferred(0) {
    makeName();
    if (owner != nullptr) {
        // The hook is a static function that gets the engine as an argument, so the disk table
        // holds no pointer to this object.
        owner->diskTable.placeholderReplaceable = &ReadCfgMgr::placeholderReplaceable;
    }
}

// Lets a placeholder give way only when its serial has a configuration record, that record belongs
// to an array and the array has no action to carry out. A missing manager, an unknown serial or a
// disk outside an array gives false.
bool ReadCfgMgr::placeholderReplaceable(RaidQob* owner, Disk* placeholder) {
    const RaidCfgMgr* manager = owner != nullptr ? owner->raidCfgMgr : nullptr;
    if (manager == nullptr || placeholder == nullptr) {
        return false;
    }
    const CfgDisk* member = manager->findCfgDiskBySerial(placeholder->serial);
    return member != nullptr && member->array != nullptr &&
           member->array->computeArrayAction() == ArrayAction::None;
}

// This size and the one in nonCachedBytes mirror the two allocations in create: the object itself
// and kMpbBound bytes for the image buffer. A change to either allocation has to be made in both
// places.
ULONG ReadCfgMgr::cachedBytes() { return MemoryAllocator::roundedSize(sizeof(ReadCfgMgr)); }

ULONG ReadCfgMgr::nonCachedBytes() { return MemoryAllocator::roundedSize(kMpbBound); }

// Returns null when either allocation fails, so the constructor runs only with a usable buffer.
// The object is built in place in memory from the engine's pool, not with the global operator new.
ReadCfgMgr* ReadCfgMgr::create(RaidQob* engine) {
    void* place = MemoryMgr::memAlloc(engine, sizeof(ReadCfgMgr));
    UCHAR* imageBuffer = static_cast<UCHAR*>(engine->memory.newNonCached(kMpbBound));
    if (place == nullptr || imageBuffer == nullptr) {
        return nullptr;
    }
    return new (place) ReadCfgMgr(engine, imageBuffer, kMpbBound);
}

const char* ReadCfgMgr::makeName() {
    // Four bytes, so that the terminator is copied along with the three letters.
    memcpy(name, "Mpb", 4);
    return name;
}

// The result indexes notPoweredMark and rearrived, which is why the search stops at
// kDiskTableSlots even if the table claims a larger capacity. Null and a disk that has left the
// table both give -1, and callers must test for it before indexing.
LONG ReadCfgMgr::diskSlot(const Disk* disk) const {
    if (disk == nullptr) {
        return -1;
    }
    const DiskTable& disks = engine->diskTable;
    for (LONG i = 0; i < disks.capacity && i < static_cast<LONG>(kDiskTableSlots); ++i) {
        if (disks.slots[i] == disk) {
            return i;
        }
    }
    return -1;
}

// Answers from the mark that readMpbDev2Done left, without asking the disk. A disk that is no
// longer in the table counts as powered.
bool ReadCfgMgr::notPowered(const Disk* disk) const {
    const LONG slot = diskSlot(disk);
    return slot >= 0 && notPoweredMark[slot] != 0;
}

// Leaves a one-time note for readConfig2, which clears it when the disk's turn comes. It lets a
// disk with an old not-powered mark be taken again, provided the new read brought in data.
void ReadCfgMgr::noteDiskArrived(Disk* disk) {
    const LONG slot = diskSlot(disk);
    if (slot >= 0) {
        rearrived[slot] = 1;
    }
}

// ---------------------------------------------------------------- one disk

void ReadCfgMgr::readMpbDev(Disk* disk, const QobEvent& event) {
    // Each way out of the read, failures included, posts this event, so it is stored before
    // anything can end the read.
    stepEvent = event;
    currentDisk = disk;
    bytesRead = 0;
    // Whatever the buffer held belongs to another disk: a read that fails or
    // returns nothing must not leave that image looking like this disk's.
    memset(buffer, 0, kSectorSize);
    bufferDisk = nullptr;
    MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::Metadata);
    if (mdr != nullptr && mdr->active()) {
        // A store or error-log transfer of the disk's array owns the request:
        // taking it over would lose that transfer's completion. The disk is
        // passed over in this read like one that does not answer, so that
        // nothing it holds is changed.
        host::logPrint(3, "readMpb: metadata request of ptl %4x busy, disk not read\n", disk->addressKey);
        // The completion steps judge a read by lastMemberStatus, so a read that is given up before
        // any transfer has to write its failure there itself. This detail leads to the not-powered
        // mark and keeps ConfigOnDisk.
        engine->lastMemberStatus = QobIoStatus{kQobStatusError, kNotPoweredDetail};
        readMpbDev2Done(this, 0);
        return;
    }
    bool started = false;
    // A disk of two sectors or fewer has no room for an anchor. It ends with LbaOutOfRange, which
    // readMpbDev2Done treats as a read error, so the disk loses ConfigOnDisk.
    if (disk->capacity > 2) {
        started = disk->startDiskIo(mdr, QobIoCmd::Read, mpbAnchorLba(disk->capacity),
                                    kSectorSize, buffer, false, QobEvent{&ReadCfgMgr::readMpbDevDone, this, 0},
                                    kMpbReadOrigin, 0);
    } else {
        engine->lastMemberStatus = QobIoStatus{kQobStatusError, QobIoDetail::LbaOutOfRange};
    }
    // A transfer that did not start brings no callback, and the chain would stop here for good;
    // the completion step is therefore run directly.
    if (!started) {
        readMpbDevDone(this, 0);
    }
}

// Sorts the anchor sector into three cases. An acceptable image that fits the buffer has the rest
// of it read and ends in readMpbDev2Done. A signature on an image that is not acceptable or is too
// large marks the disk up-rev, and a sector without a signature clears what the flags kept of
// earlier metadata. The last two cases post the step event from here, with bytesRead at one
// sector.
void ReadCfgMgr::readMpbDevDone(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    Disk* disk = self->currentDisk;
    if (self->engine->lastMemberStatus.status != kQobStatusSuccess) {
        readMpbDev2Done(self, 0);
        return;
    }
    self->bytesRead = kSectorSize;
    const UCHAR* image = self->buffer;
    const ULONG size = Mpb::imageSize(image);
    if (Mpb::isAcceptable(image) && size <= self->bufferCapacity) {
        disk->flags |= DiskFlag::ConfigOnDisk;
        if (size > kSectorSize) {
            // With 512-byte sectors an image of 1300 bytes rounds up to 1536, so 1024 more bytes
            // are read and placed right behind the anchor sector in the buffer. The completion
            // then gets 1536 as its length, which becomes bytesRead.
            const ULONG rest = roundUpSector(size) - kSectorSize;
            const ULONG sectors = mpbSectors(size);
            // The rest lies directly below the anchor; a disk too small to
            // hold it carries no image of ours, whatever its anchor says.
            if (disk->capacity <= ULONG64(sectors) + 1) {
                self->engine->lastMemberStatus = QobIoStatus{kQobStatusError, QobIoDetail::LbaOutOfRange};
                readMpbDev2Done(self, 0);
                return;
            }
            const bool started = disk->startDiskIo(
                disk->reservedMdr(DiskMdr::Metadata), QobIoCmd::Read, mpbWriteLba(disk->capacity, size), rest,
                self->buffer + kSectorSize, false, QobEvent{&ReadCfgMgr::readMpbDev2Done, self, kSectorSize + rest},
                kMpbReadOrigin, 0);
            if (!started) {
                readMpbDev2Done(self, 0);
            }
            return;
        }
        readMpbDev2Done(self, kSectorSize);
        return;
    }
    if (Mpb::hasSignature(image)) {
        host::logPrint(3, "readMpb: MPB found on %s, ptl %4x is up-rev\n", disk->serial, disk->addressKey);
        // Both bits are set on purpose. ConfigIsUprev makes the kUprevBits test in readConfig2
        // fail, so the image is not parsed, while ConfigOnDisk keeps the disk from being handed to
        // the host as a pass-through disk.
        disk->flags |= kUprevBits;
        disk->flags &= ~DiskFlag::KeptInMetadata;
    } else {
        // This takes ConfigOnDisk away as well, and that is what sends the disk to the
        // pass-through branch of readConfig2.
        disk->flags &= ~kNoMetadataBits;
    }
    disk->updateUsable();
    self->engine->eventQueue().post(self->stepEvent);
}

// Ends a read of a whole image, or one that failed, by setting bytesRead and posting the step
// event. The not-powered mark is cleared first, so that it reflects this attempt and not an
// earlier one.
void ReadCfgMgr::readMpbDev2Done(void* context, ULONG_PTR length) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    Disk* disk = self->currentDisk;
    const LONG slot = self->diskSlot(disk);
    if (slot >= 0) {
        self->notPoweredMark[slot] = 0;
    }
    const QobIoStatus status = self->engine->lastMemberStatus;
    if (status.status != kQobStatusSuccess) {
        // A disk that gives no answer says nothing about its contents, so ConfigOnDisk stays and
        // readConfig2 passes the disk over because of the mark. After any other error the flag
        // goes, and the disk counts as one without an image.
        if (status.detail == kNotPoweredDetail) {
            host::logPrint(3, "readMpb: ignoring disk ptl %4x due to NOT_POWERED\n", disk->addressKey);
            if (slot >= 0) {
                self->notPoweredMark[slot] = 1;
            }
        } else {
            host::logPrint(3, "readMpb: ignoring MPB on %s, ptl %4x due to read error\n", disk->serial,
                           disk->addressKey);
            disk->flags &= ~DiskFlag::ConfigOnDisk;
        }
        self->bytesRead = 0;
    } else {
        self->bytesRead = static_cast<ULONG>(length);
    }
    self->engine->eventQueue().post(self->stepEvent);
}

// ---------------------------------------------------------------- re-read

bool ReadCfgMgr::rereadAnchor(Disk* disk, const QobEvent& event) {
    // The re-read uses the same buffer, currentDisk and stepEvent as a full read, so it is refused
    // while one runs, waits for its pending targets or has been put off, and while another re-read
    // is out. On false no event is posted, and the caller must not wait for one.
    if (disk == nullptr || inProgress != 0 || awaitingFinish != 0 || readDeferred != 0 || rereadDisk != nullptr) {
        return false;
    }
    const MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::Metadata);
    if (mdr != nullptr && mdr->active()) {
        // The read would pass the disk over as not answering and mark it
        // so: a busy request says nothing about the medium.
        return false;
    }
    rereadDisk = disk;
    rereadEvent = event;
    host::logPrint(4, "readMpb: re-reading the anchor of %s, ptl %4x\n", disk->serial, disk->addressKey);
    readMpbDev(disk, QobEvent{&ReadCfgMgr::rereadAnchorDone, this, 0});
    return true;
}

void ReadCfgMgr::rereadAnchorDone(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    const QobEvent event = self->rereadEvent;
    // rereadDisk must be null before readConfig is called below, or that call would put itself off
    // again with no re-read left to start it. readDeferred has to be cleared first for a similar
    // reason: readConfig would take it for an overlap and abort.
    self->rereadDisk = nullptr;
    self->currentDisk = nullptr;
    self->engine->eventQueue().post(event);
    if (self->readDeferred != 0) {
        self->readDeferred = 0;
        self->readConfig(self->deferredCompletion, self->deferredVariant);
    }
}

// ---------------------------------------------------------------- fast enumeration

Disk* ReadCfgMgr::findSsd() const {
    const DiskTable& disks = engine->diskTable;
    for (LONG i = 0; i < disks.usedCount; ++i) {
        // With several such disks the first in table order is taken, so successive reads use the
        // same one while the table stays as it is. That matters because fastEnumBase, once found,
        // is reused for the disks that follow.
        if (disks.inUse(i) && disks.slots[i]->detected() && disks.slots[i]->identityWords16[0] == kSsdMediaKind) {
            return disks.slots[i];
        }
    }
    return nullptr;
}

// While featureFlagF is set, the metadata of a disk that is not an SSD is taken from the copy held
// on the SSD. The SSD itself is read directly, and so is every disk when no SSD is found. Either
// way the result lands in the same buffer and ends with the same event, so callers need not know
// which path was used.
void ReadCfgMgr::readAnchor(Disk* disk, const QobEvent& event) {
    if (engine->initParms.featureFlagF != 0 && disk->identityWords16[0] != kSsdMediaKind) {
        Disk* ssd = findSsd();
        if (ssd != nullptr) {
            fastEnumAccelDevReadMpb(disk, ssd, event);
            return;
        }
    }
    readMpbDev(disk, event);
}

// Testing lba against the capacity first keeps the subtraction from wrapping. On an SSD of 1000
// sectors, two sectors at 998 pass (2 <= 2) and two at 999 are refused. When this returns false,
// `next` is not going to run and the caller has to carry the chain on itself.
bool ReadCfgMgr::startSsdRead(ULONG64 lba, ULONG bytes, UCHAR* into, QobEventCallback next) {
    Disk* ssd = fastEnumSsd;
    // The base comes from the SSD's image: the check must not wrap.
    if (ssd == nullptr || lba > ssd->capacity || bytes / kSectorSize > ssd->capacity - lba) {
        engine->lastMemberStatus = QobIoStatus{kQobStatusError, QobIoDetail::LbaOutOfRange};
        return false;
    }
    return ssd->startDiskIo(ssd->reservedMdr(DiskMdr::Metadata), QobIoCmd::Read, lba, bytes, into, false,
                            QobEvent{next, this, 0}, kMpbReadOrigin, 0);
}

// Reads the SSD on behalf of `hdd`: currentDisk is the hard disk although the transfers go to the
// SSD, so the later steps apply the image and the flags to the hard disk.
void ReadCfgMgr::fastEnumAccelDevReadMpb(Disk* hdd, Disk* ssd, const QobEvent& event) {
    stepEvent = event;
    currentDisk = hdd;
    fastEnumHdd = hdd;
    fastEnumSsd = ssd;
    bytesRead = 0;
    bufferDisk = nullptr;
    memset(buffer, 0, kSectorSize);
    // The base is found once and kept, so later disks go straight to the copy instead of reading
    // the SSD's own image again.
    if (fastEnumBaseKnown != 0) {
        fastEnumReadCopy();
        return;
    }
    // The SSD's own image names the cache volume, whose start is the base.
    fastEnumBase = 0;
    // A failure to find the base does not end the read: the copy is then looked for with a base of
    // 0. fastEnumBaseKnown stays 0 in that case, so the next disk tries to find the base again.
    if (ssd->capacity <= 2 || !startSsdRead(mpbAnchorLba(ssd->capacity), kSectorSize, buffer,
                                            &ReadCfgMgr::fastEnumSsdAnchorDone)) {
        fastEnumReadCopy();
    }
}

// Checks the anchor of the SSD's own image before its size is used for a further read. Each
// failure goes on to fastEnumReadCopy with the base still 0.
void ReadCfgMgr::fastEnumSsdAnchorDone(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    Disk* ssd = self->fastEnumSsd;
    const ULONG size = Mpb::imageSize(self->buffer);
    if (self->engine->lastMemberStatus.status != kQobStatusSuccess || !Mpb::isAcceptable(self->buffer) ||
        size > self->bufferCapacity) {
        self->fastEnumReadCopy();
        return;
    }
    if (size <= kSectorSize) {
        // The image is complete in its first sector, so the next step is called directly;
        // lastMemberStatus still holds the success of the anchor read, which that step tests.
        fastEnumSsdImageDone(self, 0);
        return;
    }
    const ULONG sectors = mpbSectors(size);
    if (ssd->capacity <= ULONG64(sectors) + 1 ||
        !self->startSsdRead(mpbWriteLba(ssd->capacity, size), roundUpSector(size) - kSectorSize,
                            self->buffer + kSectorSize, &ReadCfgMgr::fastEnumSsdImageDone)) {
        self->fastEnumReadCopy();
    }
}

void ReadCfgMgr::fastEnumSsdImageDone(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    MpbLayout layout{};
    const ULONG size = Mpb::imageSize(self->buffer);
    if (self->engine->lastMemberStatus.status == kQobStatusSuccess &&
        MpbParser::parse(self->buffer, roundUpSector(size), self->bufferCapacity, &layout) == MpbVerdict::Valid) {
        const UCHAR* entry = self->buffer + layout.firstRaidDev;
        // The entries vary in length and are walked with nextMpbRaidDev, which is why the image
        // must have parsed as valid first. If several entries had the status bit, the last one
        // would set the base.
        for (ULONG r = 0; r < layout.raidDevCount; ++r) {
            if ((mpbGet32(entry, MpbDev::Status) & MpbDev::StatusNvCacheVolume) != 0) {
                // The first map of an entry lies directly behind its fixed device and volume
                // parts, and its 64-bit first LBA is where the volume starts on the disk.
                const UCHAR* map = entry + MpbDev::Size + MpbVol::Size;
                self->fastEnumBase = mpbGet64(map, MpbMap::FirstLbaLow, MpbMap::FirstLbaHigh);
                self->fastEnumBaseKnown = 1;
            }
            entry = nextMpbRaidDev(entry);
        }
    }
    self->fastEnumReadCopy();
}

void ReadCfgMgr::fastEnumReadCopy() {
    // The buffer still holds the SSD's own image here. Without clearing it, a read that fails
    // could leave that image to be taken for the hard disk's.
    memset(buffer, 0, kSectorSize);
    if (!startSsdRead(fastEnumBase + kFastEnumAnchorLba, kSectorSize, buffer, &ReadCfgMgr::fastEnumAccelDevReadMpbDone)) {
        fastEnumAccelDevReadMpbDone(this, 0);
    }
}

void ReadCfgMgr::fastEnumAccelDevReadMpbDone(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    Disk* hdd = self->fastEnumHdd;
    if (self->engine->lastMemberStatus.status != kQobStatusSuccess) {
        fastEnumAccelDevReadMpb2Done(self, 0);
        return;
    }
    self->bytesRead = kSectorSize;
    const UCHAR* image = self->buffer;
    const ULONG size = Mpb::imageSize(image);
    if (Mpb::isAcceptable(image) && size <= self->bufferCapacity) {
        // The disk entries an image carries all lie in its anchor sector;
        // a count that claims more is checked when the image is parsed whole.
        bool named = false;
        // With the 216-byte header and 48-byte entries, a 512-byte sector holds six whole entries
        // (216 + 288 = 504), so a count of 20 still stops the loop after the sixth.
        const ULONG disks = Mpb::diskCount(image);
        for (ULONG i = 0; i < disks && MpbHdr::Size + MpbDisk::Size * (i + 1) <= kSectorSize; ++i) {
            named = named || RaidMpbTbl::serialEquals(image + MpbHdr::Size + MpbDisk::Size * i, hdd->serial);
        }
        if (!named) {
            // A copy that does not list this disk's serial belongs to other disks, so the disk is
            // treated like one without metadata and no further sectors are read.
            hdd->flags &= ~kNoMetadataBits;
            hdd->updateUsable();
            self->engine->eventQueue().post(self->stepEvent);
            return;
        }
        hdd->flags |= DiskFlag::ConfigOnDisk;
        if (size > kSectorSize) {
            const ULONG sectors = mpbSectors(size);
            // `top` is the sector after the copy's anchor. An image of three sectors starts at top
            // - 3, so its rest fills the two sectors below the anchor. Testing top against the
            // sector count first keeps that subtraction from wrapping.
            const ULONG64 top = self->fastEnumBase + kFastEnumAnchorLba + 1;
            if (top < sectors || !self->startSsdRead(top - sectors, roundUpSector(size) - kSectorSize,
                                                     self->buffer + kSectorSize,
                                                     &ReadCfgMgr::fastEnumAccelDevReadMpb2Done)) {
                // When the test of `top` refuses the read, the status is still the success of the
                // anchor read. Left like that, the next step would accept a buffer that holds only
                // the first sector as a whole image.
                if (self->engine->lastMemberStatus.status == kQobStatusSuccess) {
                    self->engine->lastMemberStatus = QobIoStatus{kQobStatusError, QobIoDetail::LbaOutOfRange};
                }
                fastEnumAccelDevReadMpb2Done(self, 0);
            }
            return;
        }
        fastEnumAccelDevReadMpb2Done(self, 0);
        return;
    }
    if (Mpb::hasSignature(image)) {
        host::logPrint(3, "readMpb: MPB found on %s, ptl %4x is up-rev\n", hdd->serial, hdd->addressKey);
        hdd->flags |= kUprevBits;
        hdd->flags &= ~DiskFlag::KeptInMetadata;
    } else {
        hdd->flags &= ~kNoMetadataBits;
    }
    hdd->updateUsable();
    self->engine->eventQueue().post(self->stepEvent);
}

void ReadCfgMgr::fastEnumAccelDevReadMpb2Done(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    Disk* hdd = self->fastEnumHdd;
    if (self->engine->lastMemberStatus.status != kQobStatusSuccess) {
        host::logPrint(3, "fastEnumAccelDevReadMpb2Done: readMpb: ignoring MPB on %s, ptl %4x due to read error\n",
                       hdd->serial, hdd->addressKey);
        hdd->flags &= ~DiskFlag::ConfigOnDisk;
        hdd->updateUsable();
        self->bytesRead = 0;
    } else {
        // The length comes from the image itself, since the callback argument is 0 on this path.
        // The size was compared with the buffer capacity when the anchor was judged.
        self->bytesRead = roundUpSector(Mpb::imageSize(self->buffer));
    }
    self->engine->eventQueue().post(self->stepEvent);
}

// ---------------------------------------------------------------- the read

void ReadCfgMgr::readConfig(const QobEvent& done, UCHAR readVariant) {
    if (rereadDisk != nullptr && inProgress == 0 && readDeferred == 0) {
        // The re-read owns the buffer and the step event until it ends.
        deferredCompletion = done;
        deferredVariant = readVariant;
        readDeferred = 1;
        return;
    }
    // A second read would overwrite the table, the buffer and the stored completion of the first,
    // so an overlapping call is treated as an engine error. One call made during a re-read is put
    // off instead; a second one while that call still waits ends up here.
    if (inProgress != 0 || readDeferred != 0) {
        host::logPrint(2, "readConfig calls overlap!\n");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    completion = done;
    variant = readVariant;
    inProgress = 1;
    awaitingFinish = 0;
    pendingCount = 0;
    nvcVolumeCreated = 0;
    accelVolumeCreated = 0;
    deletionsStarted = 0;
    volumeDeletions = 0;
    errorLogReads = 0;
    fsLogReads = 0;
    passthruClaimed = 0;
    // The table has to be empty before setReadConfig, which skips a serial that already has a
    // record; a leftover record would keep its disk from being listed again.
    table.clear();
    host::logPrint(4, "Starting %s...\n", variant == kReadCfgUpdate ? "updateConfig" : "readConfig");
    prepareVyx();
    setReadConfig();
    recordIndex = 0;
    readNextConfig();
}

// Builds the work list of the read: one record for each usable disk that is not in standby, with
// no slot yet and DoReadConfig set. The records exist before any image is read because matchMpb
// expects to find the present disks there.
void ReadCfgMgr::setReadConfig() {
    DiskTable& disks = engine->diskTable;
    for (LONG i = 0; i < disks.usedCount; ++i) {
        if (!disks.inUse(i)) {
            continue;
        }
        Disk* disk = disks.slots[i];
        if (!disk->usable() || disk->inStandby != 0 || table.findDisk(disk->serial) != nullptr) {
            continue;
        }
        UCHAR record[MpbRecord::Size];
        memset(record, 0, sizeof(record));
        // A serial that fills all 16 characters has no terminator in the record, and a shorter one
        // is padded by the zeros of the memset. Code that needs a string therefore copies it out
        // and adds a terminator.
        memcpy(record + MpbRecord::Serial, disk->serial, strnlen(disk->serial, MpbDisk::SerialLength));
        mpbPut32(record, MpbRecord::CapacityLow, static_cast<ULONG>(disk->capacity));
        mpbPut32(record, MpbRecord::CapacityHigh, static_cast<ULONG>(disk->capacity >> 32));
        mpbPut32(record, MpbRecord::ScsiAddress, disk->addressKey);
        mpbPut32(record, MpbRecord::Status, disk->flags | MpbRecord::DoReadConfig);
        // A null result means the table is full. The remaining disks get no record, so their
        // anchors are not read in this pass.
        if (table.addDisk(record, -1) == nullptr) {
            break;
        }
    }
}

// Carries on from recordIndex, which lives in the object because each read returns to the event
// loop. Whoever calls this after a read must advance recordIndex first, or the same record could
// be taken again. When no record is left with DoReadConfig, control passes to createConfigs.
void ReadCfgMgr::readNextConfig() {
    for (; recordIndex < table.recordCount; ++recordIndex) {
        UCHAR* record = table.record(recordIndex);
        if ((RaidMpbTbl::recordStatus(record) & MpbRecord::DoReadConfig) == 0) {
            continue;
        }
        char serial[MpbDisk::SerialLength + 1];
        memcpy(serial, record + MpbRecord::Serial, MpbDisk::SerialLength);
        serial[MpbDisk::SerialLength] = 0;
        Disk* disk = engine->diskTable.findDisk(serial);
        if (disk == nullptr) {
            // The disk left the disk table after its record was made. Its flag is dropped and the
            // loop goes on without a read.
            RaidMpbTbl::setRecordStatus(record, RaidMpbTbl::recordStatus(record) & ~MpbRecord::DoReadConfig);
            continue;
        }
        readAnchor(disk, QobEvent{&ReadCfgMgr::readConfig2, this, 0});
        return;
    }
    createConfigs();
}

void ReadCfgMgr::readConfig2(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    Disk* disk = self->currentDisk;
    UCHAR* ownRecord = self->table.findDisk(disk->serial);
    const LONG slot = self->diskSlot(disk);
    // The arrival note is consumed here whatever the read brought, so it counts for one attempt
    // only.
    const bool arrivedAgain = slot >= 0 && self->rearrived[slot] != 0;
    if (slot >= 0) {
        self->rearrived[slot] = 0;
    }
    // A disk that arrived again is read again - unless it still did not answer.
    if (self->notPowered(disk) && (!arrivedAgain || self->bytesRead == 0)) {
        // The disk is left without a verdict: no image is taken from it and no pass-through target
        // is made. Its mark also makes allMembersReconfigured return false for its array, so that
        // the array's volumes are not marked for removal because of a sleeping disk.
        host::logPrint(4, "Do not read config because disk is in D3\n");
        if (ownRecord != nullptr) {
            RaidMpbTbl::setRecordStatus(ownRecord, RaidMpbTbl::recordStatus(ownRecord) & ~MpbRecord::DoReadConfig);
        }
        disk->flags &= ~DiskFlag::DoReadConfig;
        self->recordIndex += 1;
        self->readNextConfig();
        return;
    }

    bool claimed = false;
    if ((disk->flags & kUprevBits) == DiskFlag::ConfigOnDisk) {
        MpbFault fault = MpbFault::None;
        MpbVerdict verdict =
            MpbParser::parse(self->buffer, self->bytesRead, self->bufferCapacity, &self->imageLayout, &fault);
        if (verdict == MpbVerdict::Valid) {
            // The claims are checked only on an image that parsed, since the layout is valid only
            // then. The verdict is turned to Corrupted to leave the normal path, and the fault
            // value decides below whether the image is refused or damaged.
            fault = MpbParser::checkClaims(self->buffer, self->imageLayout);
            if (fault != MpbFault::None) {
                verdict = MpbVerdict::Corrupted;
            }
        }
        if (verdict != MpbVerdict::Valid && layoutRefused(fault)) {
            // The image is whole and ours, but what it describes cannot be
            // true of the disks: nothing of it is built and nothing is
            // written over it, and the disk - a member of something - is not
            // handed to the host either.
            host::logPrint(3, "readCfg: MPB on %s, ptl %4x describes a layout that cannot be (rule %u), disk kept apart\n",
                           disk->serial, disk->addressKey, static_cast<unsigned>(fault));
            disk->flags |= kUprevBits;
            disk->flags &= ~(DiskFlag::KeptInMetadata | DiskFlag::DoReadConfig);
            disk->updateUsable();
            if (ownRecord != nullptr) {
                RaidMpbTbl::setRecordStatus(ownRecord,
                                            RaidMpbTbl::recordStatus(ownRecord) & ~MpbRecord::DoReadConfig);
            }
        } else if (verdict != MpbVerdict::Valid) {
            host::logPrint(3, "readCfg: ignoring corrupted MPB on ptl %4x, ck=%8x!!!\n", disk->addressKey,
                           mpbGet32(self->buffer, MpbHdr::Checksum));
            // With ConfigOnDisk gone, a disk that is not already a pass-through disk falls into
            // the pass-through branch further down.
            disk->flags &= ~(DiskFlag::ConfigOnDisk | DiskFlag::DoReadConfig);
            if (ownRecord != nullptr) {
                RaidMpbTbl::setRecordStatus(ownRecord,
                                            RaidMpbTbl::recordStatus(ownRecord) & ~MpbRecord::DoReadConfig);
            }
        } else {
            // Must come before countsOut and matchMpb, which both compare serials and expect them
            // in normalised form.
            Mpb::normalizeSerials(self->buffer);
            const ULONG family = mpbGet32(self->buffer, MpbHdr::Family);
            const ULONG generation = mpbGet32(self->buffer, MpbHdr::Generation);
            // A copy that counts its own disk out was written while the disk
            // sat failed: its number dates the others' writes, not this
            // disk's data, which is older than any copy that counts it out.
            // Dated by it, a member that missed writes would look as if it
            // had left last, and one that took them as if it had missed them.
            // The number itself still names the copy (a placeholder's match).
            disk->noteOwnMetadata(family, generation, RaidMpbTbl::countsOut(self->buffer, disk->serial));
            // Remembers whose image the buffer holds and which one it is. bufferHolds compares
            // these four values later to spare a disk in standby a second read.
            self->bufferDisk = disk;
            self->bufferFamily = family;
            self->bufferGeneration = generation;
            self->bufferChecksum = mpbGet32(self->buffer, MpbHdr::Checksum);
            self->table.matchMpb(disk, self->buffer);
            // Has to run while the buffer and imageLayout still describe this image, because the
            // volume names of the report are taken from there. The next anchor read overwrites the
            // buffer.
            self->reportConflicts();
            ownRecord = self->table.findDisk(disk->serial);
            if (ownRecord != nullptr) {
                const ULONG status = RaidMpbTbl::recordStatus(ownRecord);
                const ULONG kept = DiskFlag::Spare | DiskFlag::SmartEventTriggered;
                // Exactly two bits, Spare and SmartEventTriggered, are replaced by what the record
                // says, and that can clear them as well as set them. The disk's other flags stay
                // as they were.
                disk->flags = (disk->flags & ~kept) | (status & kept);
                disk->updateUsable();
                if ((status & DiskFlag::SmartEventTriggered) != 0) {
                    self->engine->notifyUserEvent(kSmartUserEvent);
                }
                // The metadata says that the disk belongs to an array while the host has it as a
                // pass-through disk, so the array gets it back. A disk with MountedApart set is
                // not taken from the host.
                if ((status & DiskFlag::Configured) != 0 && (disk->flags & DiskFlag::Passthru) != 0 &&
                    (disk->flags & kClaimRefused) == 0) {
                    host::logPrint(4, "readCfg: Array MPB found on passthru %s, ptl %4x --> Claiming it\n",
                                   disk->serial, disk->addressKey);
                    disk->flags &= ~DiskFlag::Passthru;
                    disk->flags |= DiskFlag::Claimed;
                    disk->updateUsable();
                    self->passthruClaimed = 1;
                    claimed = true;
                }
            }
        }
    }
    if ((disk->flags & kUprevBits) != DiskFlag::ConfigOnDisk && ownRecord != nullptr) {
        // No image of ours to take: what the disk keeps of earlier metadata
        // was cleared, and its record must not bring it back.
        RaidMpbTbl::setRecordStatus(ownRecord, (RaidMpbTbl::recordStatus(ownRecord) & ~DiskFlag::KeptInMetadata) |
                                                   (disk->flags & DiskFlag::KeptInMetadata));
    }
    if (claimed) {
        // The pass-through target goes before the disk may serve an array.
        QobEvent done{&ReadCfgMgr::claimedRetired, self, 0};
        // The loop stops here and is resumed by claimedRetired, which advances recordIndex itself;
        // this path therefore returns without touching it.
        host::logicalDeviceRemoved(1, disk->device, self->engine->host(), &done);
        return;
    }
    if ((disk->flags & (DiskFlag::ConfigOnDisk | DiskFlag::Passthru)) == 0) {
        host::logPrint(4, "readCfg: No MPB found on %s, ptl %4x -> passthrough disk\n", disk->serial,
                       disk->addressKey);
        // Counted before the event is posted, and taken off again by passthroughTargetDone. The
        // loop goes on to the next disk without waiting, and finishRead holds the end of the read
        // back until the count is 0.
        self->pendingCount += 1;
        disk->readPartitionInfo();
        host::createPassthroughTarget(self->engine->host(), disk->device);
        self->engine->eventQueue().post(&ReadCfgMgr::passthroughTargetDone, self, 0);
        disk->flags |= DiskFlag::Passthru;
        disk->flags &= ~kPassthruClearBits;
        disk->updateUsable();
        if (ownRecord != nullptr) {
            RaidMpbTbl::setRecordStatus(ownRecord, RaidMpbTbl::recordStatus(ownRecord) & ~MpbRecord::DoReadConfig);
        }
    }
    disk->flags &= ~DiskFlag::ReadConfigNeeded;
    disk->updateUsable();
    self->recordIndex += 1;
    self->readNextConfig();
}

// Reports the conflicts that matchMpb left for the image just read, one trace line and one system
// log entry for each pair. It runs after every matched image and returns at once when the list is
// empty.
void ReadCfgMgr::reportConflicts() {
    if (table.conflictCount == 0) {
        return;
    }
    // The volumes of the array, as the image just read names them (both
    // images are of one array): printable characters only, since the names
    // come from a disk.
    char names[kConflictNamesChars];
    // Set to zeros because an image without volumes skips the loop below, and the log text would
    // otherwise print an unset name.
    char first[MpbDev::NameLength + 1] = {};
    ULONG used = 0;
    const UCHAR* entry = buffer + imageLayout.firstRaidDev;
    for (ULONG r = 0; r < imageLayout.raidDevCount; ++r) {
        char name[MpbDev::NameLength + 1];
        ULONG n = 0;
        for (ULONG i = 0; i < MpbDev::NameLength && entry[MpbDev::Name + i] != 0; ++i) {
            const UCHAR c = entry[MpbDev::Name + i];
            name[n++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
        }
        name[n] = 0;
        if (r == 0) {
            memcpy(first, name, n + 1);
        }
        used += formatText(names + used, sizeof(names) - used, "%s'%s'", r == 0 ? "" : ", ", name);
        entry = nextMpbRaidDev(entry);
    }
    if (used == 0) {
        formatText(names, sizeof(names), "(no volume)");
    }
    for (LONG i = 0; i < table.conflictCount; ++i) {
        const Disk* apart = table.conflicts[i].apart;
        const Disk* kept = table.conflicts[i].used;
        host::logPrint(2,
                       "readCfg: ptl %4x and ptl %4x hold conflicting copies of the array of %s, each written while "
                       "the other was missing: ptl %4x is used, ptl %4x is kept apart\n",
                       apart->addressKey, kept->addressKey, names, kept->addressKey, apart->addressKey);
        // An entry of the system log carries a short text: the first volume
        // and both drives fit it whatever their lengths.
        char text[kConflictEventChars + 1];
        formatText(text, sizeof(text), "Conflicting copy of '%s' on %s kept apart; %s used", first, apart->serial,
                   kept->serial);
        writeEventLogAnsi(kEventWarning, text);
    }
}

void ReadCfgMgr::claimedRetired(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    self->recordIndex += 1;
    self->readNextConfig();
}

void ReadCfgMgr::passthroughTargetDone(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    // This can run long before the anchors are all read. finishRead then returns without effect,
    // and the call that finds the other conditions met does the work.
    self->pendingCount -= 1;
    finishRead(self);
}

void ReadCfgMgr::targetCreated(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    // Takes off one count that must have been added to pendingCount when the target was requested;
    // without it the read would finish before its last target exists.
    self->pendingCount -= 1;
    finishRead(self);
}

// True when no member ties the array to its old family any more. One member is enough for false:
// either it is marked not powered, so its state is unknown, or it is detected, not pass-through,
// and its record points to a slot of this array's family. createConfigs marks the array's volumes
// for removal on true, so a doubtful case has to give false.
bool ReadCfgMgr::allMembersReconfigured(CfgArray* array) {
    const ULONG family = array->mpbMgr != nullptr && array->mpbMgr->buffer != nullptr
                             ? mpbGet32(array->mpbMgr->buffer, MpbHdr::Family)
                             : 0;
    for (ULONG m = 0; m < array->memberCount; ++m) {
        const CfgDisk* member = array->members[m];
        const Disk* disk = member != nullptr ? member->disk : nullptr;
        if (disk == nullptr) {
            continue;
        }
        if (notPowered(disk)) {
            return false;
        }
        // The comparison asks for Detected set and Passthru clear at once; a disk already given to
        // the host no longer holds the array together.
        if ((disk->flags & (DiskFlag::Detected | DiskFlag::Passthru)) == DiskFlag::Detected) {
            const UCHAR* record = table.findDisk(member->serial);
            if (record != nullptr) {
                const LONG slot = RaidMpbTbl::recordSlot(record);
                if (slot >= 0 && slot < table.slotsUsed && table.slots[slot].family == family) {
                    return false;
                }
            }
        }
    }
    host::logPrint(4, "All members are missing or reconfigured for array: %s\n",
                   array->mpbMgr != nullptr ? array->mpbMgr->getName() : "");
    return true;
}

// Runs once all anchors are read and the table has its images. Each record first gets a
// configuration disk if its serial has none, and then the arrays already in the manager are
// checked for members that have all gone or changed family. Arrays whose image has kMpbAttrCached
// set, or that have no image, are left alone.
void ReadCfgMgr::createConfigs() {
    host::logPrint(4, "Reading configs done, create configs now.\n");
    RaidCfgMgr* manager = engine->raidCfgMgr;
    if (manager == nullptr) {
        volDeleteDone(this, 0);
        return;
    }
    for (LONG i = 0; i < table.recordCount; ++i) {
        UCHAR* record = table.record(i);
        char serial[MpbDisk::SerialLength + 1];
        memcpy(serial, record + MpbRecord::Serial, MpbDisk::SerialLength);
        serial[MpbDisk::SerialLength] = 0;
        if (manager->findCfgDiskBySerial(serial) == nullptr) {
            CfgFromMpb::createCfgDisk(manager, record);
        }
    }
    for (CfgArray* array = manager->arrayFirst; array != nullptr; array = array->next) {
        const UCHAR* image = array->mpbMgr != nullptr ? array->mpbMgr->buffer : nullptr;
        if (image == nullptr || (mpbGet32(image, MpbHdr::Attributes) & kMpbAttrCached) != 0 ||
            !allMembersReconfigured(array)) {
            continue;
        }
        host::logPrint(3, "All array '%s' members MISSING/reconfigured - deleting all its volumes!\n",
                       array->mpbMgr->getName());
        for (ULONG v = 0; v < array->raidDevCount; ++v) {
            CfgRaidDev* volume = array->raidDevs[v];
            if (volume != nullptr && CfgFromMpb::markForRemoval(this, volume)) {
                // Remembered until storeAndClean, which leaves featureFlagF set when deletions
                // took place in this read.
                deletionsStarted = 1;
            }
        }
    }
    volDeleteDone(this, 0);
}

void ReadCfgMgr::volDeleteDone(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    // With two deletions outstanding the first call leaves 1 and returns, and the second reaches 0
    // and goes on. A call with nothing outstanding goes on at once.
    if (self->volumeDeletions > 0 && --self->volumeDeletions > 0) {
        return;
    }
    self->readEntireMpb();
}

// Disk, family, generation and checksum must all match the slot. The test of bytesRead rules out a
// buffer whose last read failed and was set to 0 bytes.
bool ReadCfgMgr::bufferHolds(const MpbCfgSlot& slot) const {
    return bufferDisk == slot.disk && bufferFamily == slot.family && bufferGeneration == slot.generation &&
           bufferChecksum == slot.checksum && bytesRead != 0;
}

// Forms a loop with readConfig3: each turn takes the next slot's disk, reads its image and builds
// from it. When the table has no more, currentDisk is set to null, and readConfig3 takes that as
// the sign to go on to the error logs.
void ReadCfgMgr::readEntireMpb() {
    LONG slot = -1;
    Disk* disk = table.nextConfigDisk(&slot);
    currentSlot = slot;
    if (disk == nullptr) {
        host::logPrint(4, "No disk with config found.\n");
        memset(buffer + kHeaderAreaA, 0, kHeaderAreaAEnd - kHeaderAreaA);
        memset(buffer + kHeaderAreaAEnd, 0, kHeaderAreaBEnd - kHeaderAreaAEnd);
        bufferDisk = nullptr;
        currentDisk = nullptr;
        readConfig3(this, 0);
        return;
    }
    currentDisk = disk;
    // A disk in standby is not woken when the buffer already holds its very
    // image; the buffer is shared, so anything else in it is another disk's
    // and the image is read from the disk.
    if (disk->inStandby != 0 && bufferHolds(table.slots[slot])) {
        // Posting the step instead of calling it makes this path end like a real read, so the loop
        // does not nest one level deeper for each slot.
        engine->eventQueue().post(&ReadCfgMgr::readConfig3, this, 0);
        return;
    }
    // Despite its name, readAnchor brings in the whole image and not just the first sector. The
    // anchor loop used the same buffer for every disk, so the image has to be read again here.
    readAnchor(disk, QobEvent{&ReadCfgMgr::readConfig3, this, 0});
}

void ReadCfgMgr::readConfig3(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    if (self->currentDisk == nullptr) {
        self->readErrorLogs();
        return;
    }
    // The image must be built before the next turn of the loop, which overwrites the buffer with
    // another disk's image.
    self->instantiateImage();
    self->readEntireMpb();
}

void ReadCfgMgr::instantiateImage() {
    Disk* disk = currentDisk;
    // Catches a second read that failed or found something else: a read error has dropped
    // ConfigOnDisk by now, and an unacceptable image has set ConfigIsUprev.
    if ((disk->flags & kUprevBits) != DiskFlag::ConfigOnDisk || currentSlot < 0) {
        return;
    }
    MpbFault fault = MpbFault::None;
    if (MpbParser::parse(buffer, bytesRead, bufferCapacity, &imageLayout, &fault) != MpbVerdict::Valid) {
        host::logPrint(3, "readCfg: ignoring corrupted MPB on ptl %4x, ck=%8x!!!\n", disk->addressKey,
                       mpbGet32(buffer, MpbHdr::Checksum));
        return;
    }
    Mpb::normalizeSerials(buffer);
    const MpbCfgSlot& slot = table.slots[currentSlot];
    if (mpbGet32(buffer, MpbHdr::Family) != slot.family) {
        // The disk changed between the anchor read and this one.
        host::logPrint(3, "readCfg: MPB on ptl %4x changed during the read, family %08x != %08x\n",
                       disk->addressKey, mpbGet32(buffer, MpbHdr::Family), slot.family);
        return;
    }
    bufferDisk = disk;
    bufferFamily = slot.family;
    // Generation and checksum are taken from the buffer and not from the slot, because only the
    // family was compared above; a newer image of the same family is accepted.
    bufferGeneration = mpbGet32(buffer, MpbHdr::Generation);
    bufferChecksum = mpbGet32(buffer, MpbHdr::Checksum);
    imageValid = 1;

    // The capacities the image records may not be those of the drives that
    // carry it: every volume must fit the members that are here. Only the
    // smallest counts, so no table of them is kept on the worker's stack.
    ULONG64 smallest = 0;
    for (ULONG i = 0; i < imageLayout.diskCount; ++i) {
        const UCHAR* entry = buffer + MpbHdr::Size + MpbDisk::Size * i;
        char serial[MpbDisk::SerialLength + 1];
        memcpy(serial, entry + MpbDisk::Serial, MpbDisk::SerialLength);
        serial[MpbDisk::SerialLength] = 0;
        const Disk* member = engine->diskTable.findDisk(serial);
        const ULONG64 capacity = member != nullptr && member->detected() && member->capacity != 0
                                     ? member->capacity
                                     : mpbGet64(entry, MpbDisk::CapacityLow, MpbDisk::CapacityHigh);
        // Zero stands for an unknown capacity and is passed over. If a present drive of 1000
        // sectors is recorded as 1200 and an absent one as 900, the values compared are 1000 and
        // 900, and the volumes have to fit below 900.
        if (capacity != 0 && (smallest == 0 || capacity < smallest)) {
            smallest = capacity;
        }
    }
    const MpbFault fits = MpbParser::checkFitsBelow(buffer, imageLayout, smallest);
    if (fits != MpbFault::None) {
        host::logPrint(3, "readCfg: volumes of MPB on ptl %4x do not fit the disks that carry them, not instantiated\n",
                       disk->addressKey);
        return;
    }

    const ULONG attributes = mpbGet32(buffer, MpbHdr::Attributes);
    RaidCfgMgr* manager = engine->raidCfgMgr;
    if (manager == nullptr) {
        return;
    }
    if (engine->initParms.cachingSupported == 0 && !engine->crashdumpInstance() &&
        (attributes & kMpbAttrCached) != 0) {
        host::logPrint(3, "Ignoring MPB on %s -  HBX Caching is not supported\n", disk->serial);
        for (ULONG i = 0; i < imageLayout.diskCount; ++i) {
            char serial[MpbDisk::SerialLength + 1];
            memcpy(serial, buffer + MpbHdr::Size + MpbDisk::Size * i, MpbDisk::SerialLength);
            serial[MpbDisk::SerialLength] = 0;
            Disk* member = engine->diskTable.findDisk(serial);
            if (member != nullptr) {
                // Marked up-rev, the members fail the kUprevBits test, so their image is not
                // taken, and storeAndClean does not flag them as members whose array failed to
                // come up.
                member->flags |= DiskFlag::ConfigIsUprev;
                member->updateUsable();
            }
        }
        return;
    }
    // This applies to an array the manager does not know yet. One whose family is already
    // configured passes, so an update does not drop a running array with a cache volume.
    if ((variant == kReadCfgUpdate || nvcVolumeCreated != 0) && imageLayout.raidDevCount > 1 &&
        (attributes & kMpbAttrCached) != 0 && CfgFromMpb::findArrayOfFamily(manager, slot.family) == nullptr) {
        host::logPrint(3, "Ignoring MPB on %s - hot plug of a quorin RAID array with an NvCache volume\n",
                       disk->serial);
        return;
    }
    // Every entry may add a placeholder record for each of its members.
    if (table.recordCount + 2 * static_cast<LONG>(imageLayout.diskCount) > static_cast<LONG>(kMpbTblRecords)) {
        // With four disks in the image the check reserves eight records: a table holding 16 still
        // passes (16 + 8 = 24), and one holding 17 is refused. Checking before the first entry is
        // built avoids an array that is only partly made when the records run out.
        host::logPrint(3, "readCfg: MPB on ptl %4x names too many disks (%lu) for the disk records, not instantiated\n",
                       disk->addressKey, static_cast<unsigned long>(imageLayout.diskCount));
        return;
    }
    // Changed only in the buffer, and before the entries are handed over, so whatever is built
    // from this image sees the count without its top bit.
    mpbPut32(buffer, MpbHdr::PowerCycleCount, mpbGet32(buffer, MpbHdr::PowerCycleCount) & ~kPowerCycleHighBit);

    UCHAR* entry = buffer + imageLayout.firstRaidDev;
    CfgRaidDev* last = nullptr;
    CfgArray* built = nullptr;
    // Entries this engine does not build, by their place in the buffer.
    const UCHAR* unbuilt[kCfgArrayMaxRaidDevs + 1];
    ULONG unbuiltCount = 0;
    bool unbuiltLost = false;
    for (ULONG r = 0; r < imageLayout.raidDevCount; ++r) {
        table.entryRecordCount = 0;
        table.entryStartRecordCount = table.recordCount;
        // The next entry's place is worked out before this one is handed over, so the walk does
        // not depend on what building does to the entry.
        UCHAR* following = entry + mpbRaidDevLength(entry);
        last = CfgFromMpb::createCfgRaidDev(manager, entry, this);
        if (last != nullptr) {
            // Only the records touched by an entry that was built are tied to the slot; those of
            // an entry that was not built keep the slot they had.
            for (LONG t = 0; t < table.entryRecordCount; ++t) {
                RaidMpbTbl::setRecordSlot(table.entryRecords[t], currentSlot);
            }
            if (last->array != nullptr) {
                built = last->array;
            }
        } else if (unbuiltCount < kCfgArrayMaxRaidDevs) {
            unbuilt[unbuiltCount++] = entry;
        } else {
            unbuiltLost = true;
        }
        entry = following;
    }
    // No entry was built from this image, but an array of the family may already be in the manager
    // from an earlier read. The entries that were not built are then kept with that array.
    if (built == nullptr) {
        built = CfgFromMpb::findArrayOfFamily(manager, slot.family);
    }
    if (built != nullptr) {
        // A volume the engine does not build is still the user's: its entry
        // goes back to the members with every store of the array.
        built->clearKept();
        // The pointers in `unbuilt` aim into the shared buffer, so the entries have to be handed
        // over before the next image is read. One that keepEntry refuses is counted as lost and
        // shows up in the trace below.
        for (ULONG i = 0; i < unbuiltCount; ++i) {
            char name[MpbDev::NameLength + 1];
            memcpy(name, unbuilt[i] + MpbDev::Name, MpbDev::NameLength);
            name[MpbDev::NameLength] = 0;
            if (built->keepEntry(buffer, unbuilt[i])) {
                host::logPrint(4, "readCfg: volume %s is not built; its metadata is kept as read\n", name);
            } else {
                unbuiltLost = true;
            }
        }
        built->addKeptMembers();
        if (unbuiltLost) {
            host::logPrint(2, "readCfg: array %s holds more volumes than it can keep\n",
                           built->mpbMgr != nullptr ? built->mpbMgr->getName() : "");
        }
    }
    // The log belongs to the array whichever of its entries was built last.
    if (built != nullptr && (last != nullptr || unbuiltCount != 0)) {
        CfgFromMpb::loadBbmLog(this, built);
    }
}

void ReadCfgMgr::readErrorLogs() {
    if (errorLogReads != 0) {
        host::logPrint(3, "readErrorLogs overlap\n");
        return;
    }
    RaidCfgMgr* manager = engine->raidCfgMgr;
    errorLogReads = 1;  // held while the reads are started
    if (manager != nullptr) {
        for (CfgArray* array = manager->arrayFirst; array != nullptr; array = array->next) {
            if (array->mpbMgr != nullptr &&
                array->mpbMgr->readErrorLog(QobEvent{&ReadCfgMgr::errorLogReadDone, this, 0})) {
                ++errorLogReads;
            }
        }
    }
    // Gives up the hold taken above. With two reads started the count is 3 and drops to 2 here,
    // and the last completion brings it to 0; with none started it goes from 1 to 0 and the read
    // moves on at once. Without the hold, a read that ended early could finish the step while
    // others were still being started.
    errorLogReadDone(this, 0);
}

void ReadCfgMgr::errorLogReadDone(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    if (self->errorLogReads > 0 && --self->errorLogReads > 0) {
        return;
    }
    if (self->fsLogReads == 0) {
        self->readFsLogs();
    }
    if (self->fsLogReads != 0) {
        return;
    }
    // From here awaitingFinish stands for the unfinished read. finishRead either goes on now or
    // returns and is called again by the last pending target.
    self->inProgress = 0;
    self->awaitingFinish = 1;
    finishRead(self);
}

void ReadCfgMgr::finishRead(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    // Called from several completions in no fixed order, this lets the read end only when no
    // target is pending, the reading itself is over and the end has not been taken yet. Clearing
    // awaitingFinish right after makes a later call return here.
    if (self->pendingCount > 0 || self->inProgress != 0 || self->awaitingFinish == 0) {
        return;
    }
    self->awaitingFinish = 0;
    CfgFromMpb::keepNotPoweredVolumes(self);
    noticeDeleteDone(self, 0);
}

// Counts down like volDeleteDone and then asks for marked volumes again. As long as
// deleteMarkedVolumes reports work the store waits, and the arrays are written only after a pass
// that found nothing left to delete.
void ReadCfgMgr::noticeDeleteDone(void* context, ULONG_PTR) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    if (self->volumeDeletions > 0 && --self->volumeDeletions > 0) {
        return;
    }
    if (CfgFromMpb::deleteMarkedVolumes(self) > 0) {
        // The arrays are stored when the last target is gone.
        self->deletionsStarted = 1;
        return;
    }
    self->storeAndClean();
}

void ReadCfgMgr::storeAndClean() {
    RaidQob* owner = engine;
    // Comes before the store loop, so that a drive which has taken its placeholder's position is
    // written into the arrays' metadata under its real serial in the same pass.
    replacePlaceholders(owner);
    RaidCfgMgr* manager = owner->raidCfgMgr;
    if (manager != nullptr) {
        for (CfgArray* array = manager->arrayFirst; array != nullptr; array = array->next) {
            if (array->memberCount == 0) {
                host::logPrint(2, "Empty Array!!!\n");
                qobAbort(kQobAbortEngineCheck);
                continue;
            }
            // The first member stands for the whole array when the write cache setting is chosen
            // below, so an array without a first member or without its disk is an engine error and
            // is skipped.
            const CfgDisk* first = array->members[0];
            if (first == nullptr || first->disk == nullptr) {
                host::logPrint(2, "Invalid disk\n");
                qobAbort(kQobAbortEngineCheck);
                continue;
            }
            // While featureFlagF is set, an array holding an accelerated volume is not stored
            // here; its other settings are still updated below.
            if (array->mpbMgr != nullptr && !(owner->initParms.featureFlagF != 0 && CfgFromMpb::holdsAccelerated(array))) {
                array->mpbMgr->storeMpb(kMpbStoreConfigChange);
            }
            // The disk of the first member is read again right after this call, so detachDisks
            // must leave that pointer in place.
            array->detachDisks();
            if ((first->disk->flags & DiskFlag::WriteCacheDisabled) == 0) {
                array->settings |= kCfgArrayMemberWriteCache;
            } else {
                array->settings &= ~kCfgArrayMemberWriteCache;
            }
        }
        manager->discardUnusedDisks();
        // A member that was missing and came back carries its own, older
        // copy of the array, which made it a configured disk for the first
        // pass; with that copy dropped just now, a drive whose metadata
        // confirms the placeholder takes its place in this read, and the
        // arrays are stored again under its real serial.
        if (replacePlaceholders(owner) > 0) {
            for (CfgArray* array = manager->arrayFirst; array != nullptr; array = array->next) {
                if (array->memberCount != 0 && array->mpbMgr != nullptr &&
                    !(owner->initParms.featureFlagF != 0 && CfgFromMpb::holdsAccelerated(array))) {
                    array->mpbMgr->storeMpb(kMpbStoreConfigChange);
                }
            }
        }
        // Walks the records of this read and therefore has to come before the table is cleared.
        // Spares, pass-through disks and up-rev disks are left out, since their lack of an array
        // is expected.
        for (LONG i = 0; i < table.recordCount; ++i) {
            const UCHAR* record = table.record(i);
            if ((RaidMpbTbl::recordStatus(record) & DiskFlag::Configured) == 0) {
                continue;
            }
            char serial[MpbDisk::SerialLength + 1];
            memcpy(serial, record + MpbRecord::Serial, MpbDisk::SerialLength);
            serial[MpbDisk::SerialLength] = 0;
            Disk* disk = owner->diskTable.findDisk(serial);
            if (disk == nullptr || (disk->flags & DiskFlag::Detected) == 0 ||
                (disk->flags & (DiskFlag::Spare | DiskFlag::Passthru | DiskFlag::ConfigIsUprev)) != 0) {
                continue;
            }
            const CfgDisk* cfgDisk = manager->findCfgDiskBySerial(serial);
            if (cfgDisk == nullptr || cfgDisk->array == nullptr) {
                // A configured member of an array that did not come up.
                disk->flags |= DiskFlag::ReadConfigNeeded;
                disk->updateUsable();
            }
        }
    }
    table.clear();
    ++readsDone;
    // Once cleared, readAnchor stops using the copies on the SSD and later reads go to each disk
    // itself. After a read with deletions the flag stays as it was.
    if (deletionsStarted == 0) {
        owner->initParms.featureFlagF = 0;
    }
    // The completion is copied and cleared before it is called, because the callback may start a
    // new read that stores its own completion here; clearing it afterwards would lose that one.
    const QobEvent done = completion;
    completion = QobEvent{nullptr, nullptr, 0};
    if (done.callback != nullptr) {
        done.callback(done.argument1, done.argument2);
    }
}
