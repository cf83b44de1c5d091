#include "raid/engine/Disk.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/OsServices.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

bool checksOn() { return engineGlobals().conditionalChecksForRelease != 0; }

void check(const char* message) {
    host::logPrint(2, "%s", message);
    qobAbort(kQobAbortEngineCheck);
}

void copyText(char* destination, const char* source, ULONG bytes) {
    memcpy(destination, source, bytes);
}

ULONG sectorsOf(ULONG bytes) { return (bytes + 511) / 512; }

bool isDataCommand(UCHAR command) {
    return command == QobIoCmd::Read || command == QobIoCmd::Write || command == QobIoCmd::WriteLong;
}

// Runs a member request's final completion on the worker, as the transport
// would after the device answered.
void completeMemberRequest(void* context, ULONG_PTR) {
    auto* request = static_cast<QobIoReq*>(context);
    if (request->finalCallback != nullptr) {
        request->finalCallback(request->finalContext, request);
    }
}

}  // namespace

void concat(char* destination, const char* text, ULONG number) {
    char buffer[32];
    const size_t textLength = strlen(text);
    char digits[12];
    ULONG n = number;
    int d = 0;
    do {
        digits[d++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    if (textLength + 1 + d >= sizeof(buffer)) {
        host::logPrint(3, "concat: Error concatenating string: '%s' and tag: %u\n", text, static_cast<unsigned>(number));
        return;
    }
    memcpy(buffer, text, textLength);
    size_t length = textLength;
    buffer[length++] = ':';
    while (d > 0) {
        buffer[length++] = digits[--d];
    }
    buffer[length] = 0;
    const size_t from = length > kDiskSerialChars ? length - kDiskSerialChars : 0;
    memcpy(destination, buffer + from, length - from + 1);
}

// ---------------------------------------------------------------- identity

Disk::Disk() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    maxTransfer = kDiskDefaultMaxTransfer;
    sglPageLimit = kDiskDefaultSglPageLimit;
    path = target = lun = 0xFF;
}

void Disk::setSerial(const char* text) {
    memset(serial, 0, sizeof(serial));
    const size_t length = strlen(text);
    memcpy(serial, text, length < kDiskSerialChars ? length : kDiskSerialChars);
}

bool Disk::allocResources(RaidQob* owner) {
    engine = owner;
    void* memory = MemoryMgr::memAlloc(owner, sizeof(LinkedList));
    secondQueue = memory != nullptr ? new (memory) LinkedList() : nullptr;
    memory = MemoryMgr::memAlloc(owner, sizeof(LinkedList));
    mdrFifo = memory != nullptr ? new (memory) LinkedList() : nullptr;
    // The tree is a bad-block log member tree, so that the array's log can
    // keep its entry count beside it.
    memory = MemoryMgr::memAlloc(owner, sizeof(BbmTree));
    BbmTree* tree = memory != nullptr ? new (memory) BbmTree() : nullptr;
    if (tree != nullptr) {
        BbmLogMgr::initTree(tree);
    }
    badBlocks = tree != nullptr ? &tree->tree : nullptr;
    bool ok = secondQueue != nullptr && mdrFifo != nullptr;
    for (ULONG i = 0; i < kDiskReservedMdrs; ++i) {
        memory = MemoryMgr::memAlloc(owner, sizeof(MemberDiskReq));
        MemberDiskReq* mdr = memory != nullptr ? new (memory) MemberDiskReq(owner, kDiskReservedMdrSglWords) : nullptr;
        if (mdr != nullptr && mdr->sglArea == nullptr) {
            mdr = nullptr;
        }
        reserved[i] = mdr;
        if (mdr == nullptr && i < kDiskReservedMdrs - 1) {
            ok = false;
        }
    }
    return ok;
}

bool Disk::countReadRetryError() {
    const ULONG now = static_cast<ULONG>(getOsServices()->queryTime(nullptr) / 10'000'000LL);
    if (readRetryErrors != 0 && now > readRetryErrorAt) {
        const ULONG periods = (now - readRetryErrorAt) / kDiskReadRetryErrorDecaySeconds;
        readRetryErrors = periods >= readRetryErrors ? 0 : static_cast<UCHAR>(readRetryErrors - periods);
    }
    if (readRetryErrors < 0xFF) {
        ++readRetryErrors;
    }
    readRetryErrorAt = now;
    return readRetryErrors >= kDiskReadRetryErrorLimit;
}

void Disk::resetIdentity() {
    device = nullptr;
    activeRequests = 0;
    errorCount = 0;
    readRetryErrors = 0;
    readRetryErrorAt = 0;
    volumeUseCount = 0;
    sglPageLimit = kDiskDefaultSglPageLimit;
    lastFailureDetail = 0;
    lastFailureStatus = 0;
    maxTransfer = kDiskDefaultMaxTransfer;
    logicalBlockSize = 0;
    blockSize2 = 0;
    sizeWord3 = 0;
    path = target = lun = 0xFF;
    memset(texts, 0, sizeof(texts));
    removalPending = 0;
    deviceRelease = nullptr;
    requestsSuspended = 0;
    mdrFifoInUse = 0;
    identityWords16[0] = identityWords16[1] = 0;
}

bool Disk::init(const DeviceIdentity& identity, ULONG64 newCapacity, ULONG flagBits, ULONG pageLimit) {
    if (detected() && device != nullptr && device != identity.device) {
        host::logPrint(3, "Disk::init: %s: a second drive with this serial is ignored\n", serial);
        return false;
    }
    if (removalPending != 0) {
        // The drive that left still holds requests on its old device; taking
        // the new one now would hand the old one's completions to it.
        host::logPrint(3, "Disk::init: %s: the drive that left still has %u requests; the arrival is ignored\n",
                       serial, static_cast<unsigned>(activeRequests));
        return false;
    }
    if (identity.maxTransfer < kDiskMinMaxTransfer) {
        // Not even a page per request: a split could never make progress.
        host::logPrint(3, "Disk::init: %s: maximum transfer %#lx refused\n", serial,
                       static_cast<unsigned long>(identity.maxTransfer));
        // The drive is not taken: whatever the slot said, it is not present.
        flags &= ~DiskFlag::Detected;
        updateUsable();
        return false;
    }
    capacity = newCapacity;
    usedExtentEnd = 0;
    partitionTableKind = kDiskPartitionKindUnread;
    partitionCount = 0;
    device = identity.device;
    memberDisk = nullptr;
    startIoRoutine = &host::startDiskIo;
    if ((flags & DiskFlag::OwnVolume) != 0) {
        // A volume used as a disk: its requests enter the volume's own I/O
        // path, whose handle the identity carries (none: no requests).
        startIoRoutine = device != nullptr ? &IoPathMgr::submitFromDisk : nullptr;
        findOwnVolumePlace();
    }

    copyText(texts[0], identity.texts, 16);
    copyText(texts[1], identity.texts + 16, 16);
    copyText(texts[2], identity.texts + 56, 16);
    memset(texts[3], 0, 16);
    copyText(texts[3], identity.texts + 72, 8);
    memset(rawSerial, 0, sizeof(rawSerial));
    copyText(rawSerial, identity.serial, kDiskRawSerialBytes);

    flags |= flagBits;
    securityWord = identity.securityWord;
    sglPageLimit = static_cast<USHORT>(pageLimit);
    unlock1 = identity.unlock1;
    unlock2 = identity.unlock2;
    encryptionIndicator = identity.encryptionIndicator;
    security1 = identity.security1;
    security2 = identity.security2;
    updateUsable();

    path = identity.path;
    target = identity.target;
    lun = identity.lun;
    addressKey = static_cast<ULONG>(path) << 16 | static_cast<ULONG>(target) << 8 | lun;
    identityWords16[0] = identity.identityWord16a;
    identityWords16[1] = identity.identityWord16b;
    logicalBlockSize = identity.logicalBlockSize;
    blockSize2 = identity.blockSize2;
    sizeWord3 = identity.sizeWord3;
    deviceFlags = identity.deviceFlags | (target != 0 ? 0x4 : 0);
    for (int i = 0; i < 4; ++i) {
        identityWords[i] = identity.identityWords[i];
    }
    standbySupported = identity.standbySupported;
    standbyEnabled = identity.standbyEnabled;
    identityWord = identity.identityWord;
    identityByte = identity.identityByte;
    inStandby = 0;
    // Pieces of a split request must stay whole sectors.
    maxTransfer = identity.maxTransfer & ~511u;

    if (checksOn() && logicalBlockSize != 512) {
        check("Disk::init: Disk::init: sector size != 512\n");
    }
    return true;
}

void Disk::findOwnVolumePlace() {
    // The cache device volume sits on one physical disk when its map is a
    // one-member stripe: that disk and the volume's offset on it.
    RaidDev* cacheVolume = engine != nullptr ? engine->findNvCacheVolume() : nullptr;
    const RaidMap* map = cacheVolume != nullptr && cacheVolume->volume != nullptr ? cacheVolume->volume->lowMap : nullptr;
    if (map != nullptr && map->level == 0 && map->memberCount == 1) {
        usedExtentEnd = map->startLba;
        memberDisk = map->members[0].disk;
    }
}

void Disk::updateUsable() {
    const ULONG before = flags;
    const bool excused = unlock1 != 0 || security1 == 2;
    const ULONG lockMask = ((flags & DiskFlag::Locked) != 0 && !excused) ? DiskFlag::Locked : 0;
    if ((flags & (lockMask | 0x2000890)) == DiskFlag::Detected) {
        flags |= DiskFlag::Usable;
    } else {
        flags &= ~DiskFlag::Usable;
    }
    if (flags != before && engine != nullptr) {
        engine->notifyUserEvent(0x800);
    }
}

void Disk::noteIoError(USHORT status, USHORT detail) {
    lastFailureDetail = detail;
    lastFailureStatus = static_cast<int16_t>(status);
    switch (detail) {
    case 2: case 3: case 8: case 9: case 15: case 17: case 18: case 19: case 20: case 21: case 22: case 24:
        ++errorCount;
        break;
    case 16:
        if (engine != nullptr && engine->diskTable.smartEventOccurred != nullptr) {
            engine->diskTable.smartEventOccurred(engine, this);
        }
        break;
    default:
        break;
    }
}

void Disk::leave(DiskDeviceRelease release) {
    if (removalPending != 0) {
        // Its first removal hands the device back; a second must not.
        host::logPrint(3, "Disk::leave: %s: already leaving\n", serial);
        return;
    }
    host::logPrint(4, "Disk::leave: %s, %u requests active\n", serial, static_cast<unsigned>(activeRequests));
    // The drive is gone whoever noticed it first: a map must stop choosing
    // it as a copy and count it missing, and nothing new may start on it.
    flags &= ~DiskFlag::Detected;
    updateUsable();
    // A copy that left a redundant volume is stale from the first write the
    // volume takes without it: the array records it failed now, while the
    // other members can still say so, so that a return never serves it as
    // current. A volume without redundancy only loses the disk's requests.
    if (engine != nullptr && engine->diskFailNotify != nullptr && memberOfRedundantVolume()) {
        engine->diskFailNotify(engine, this);
    }
    deviceRelease = release;
    if (activeRequests == 0) {
        removed();
        return;
    }
    // Requests still hold the device: those parked here never reached it and
    // fail now; those it has fail as it answers them, and the last one lets
    // the device go (countEnd).
    host::logPrint(4, "Disk::leave: %s: removal waits for the requests in flight\n", serial);
    removalPending = 1;
    failParkedRequests();
}

void* Disk::removed() {
    host::logPrint(4, "Disk::removed: %s\n", serial);
    if (BbmLogMgr* log = getBbmLogMgr(); log != nullptr && badBlocks != nullptr) {
        log->releaseNodes(reinterpret_cast<BbmTree*>(badBlocks));
    }
    void* old = device;
    const DiskDeviceRelease release = deviceRelease;
    resetIdentity();
    capacity = 0;
    flags &= ~DiskFlag::Detected;
    updateUsable();
    if (release != nullptr && old != nullptr) {
        release(old);
    }
    return old;
}

bool Disk::memberOfRedundantVolume() const {
    for (LONG i = 0; i < engine->raidDevSlotsInUse && i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        const RaidDev* dev = engine->raidDevs[i];
        const RaidVol* vol = dev != nullptr ? dev->findRaidVolForDisk(this) : nullptr;
        if (vol != nullptr && vol->lowMap != nullptr && vol->lowMap->getRedundancy() > 0) {
            return true;
        }
    }
    return false;
}

void Disk::getDiskInfo(DeviceIdentity* identity) const {
    memset(identity, 0, sizeof(*identity));
    identity->device = device;
    memcpy(identity->serial, serial, strlen(serial));
    memcpy(identity->texts, texts[0], 16);
    memcpy(identity->texts + 16, texts[1], 16);
    memcpy(identity->texts + 56, texts[2], 16);
    memcpy(identity->texts + 72, texts[3], 8);
    identity->path = path;
    identity->target = target;
    identity->lun = lun;
    identity->capacity = capacity;
    identity->logicalBlockSize = logicalBlockSize;
    identity->blockSize2 = blockSize2;
    identity->sizeWord3 = sizeWord3;
    identity->deviceFlags = deviceFlags;
    identity->identityWord16a = static_cast<USHORT>(identityWords16[0]);
    identity->identityWord16b = static_cast<USHORT>(identityWords16[1]);
    identity->locked = (flags & DiskFlag::Locked) != 0 ? 1 : 0;
    identity->identityWords[0] = identityWords[0];
    identity->maxTransfer = maxTransfer;
    identity->identityByte = identityByte;
}

static_assert(offsetof(BbmTree, tree) == 0, "a Disk's tree pointer is its log tree's address");

BbmLogMgr* Disk::getBbmLogMgr() const {
    if (engine == nullptr || engine->raidCfgMgr == nullptr) {
        return nullptr;
    }
    CfgDisk* record = engine->raidCfgMgr->findCfgDiskBySerial(serial);
    return record != nullptr && record->array != nullptr ? &record->array->bbmLog : nullptr;
}

void Disk::readPartitionInfo() {
    if ((flags & (DiskFlag::OwnVolume | DiskFlag::Locked)) != 0) {
        return;
    }
    ULONG64 extentEnd = 0;
    UCHAR kind = 0;
    LONG count = 0;
    const ULONG result = host::readPartitionExtent(&extentEnd, device, &kind, &count);
    if (result != 0 && extentEnd == 0) {
        return;
    }
    usedExtentEnd = extentEnd;
    partitionTableKind = kind;
    partitionCount = count;
}

// ---------------------------------------------------------------- placeholders

void Disk::noteOwnMetadata(ULONG family, ULONG generation, bool countsItOut) {
    metadataFamily = family;
    metadataGeneration = generation;
    metadataKnown = 1;
    metadataCountsItOut = countsItOut ? 1 : 0;
}

void Disk::makePlaceholder(ULONG family, ULONG generation) {
    char name[kDiskSerialChars + 1];
    memset(name, 0, sizeof(name));
    const DiskTable* table = engine != nullptr ? &engine->diskTable : nullptr;
    for (ULONG n = 0;; ++n) {
        concat(name, serial, n);
        if (table == nullptr || table->findDisk(name) == nullptr) {
            break;
        }
    }
    host::logPrint(4, "Disk::makePlaceholder: %s stands for %s\n", name, serial);
    setSerial(name);
    device = nullptr;
    metadataFamily = family;
    metadataGeneration = generation;
    metadataKnown = 1;
}

bool Disk::isPlaceholderName() const { return isPlaceholderSerial(serial); }

bool Disk::isPlaceholderSerial(const char* name) {
    const size_t length = strnlen(name, kDiskSerialChars);
    if (length < 2 || name[length - 1] < '0' || name[length - 1] > '9') {
        return false;
    }
    size_t i = length - 1;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') {
        --i;
    }
    return i >= 2 && name[i - 1] == ':';
}

bool Disk::placeholderMatches(const Disk* real, bool passthroughAllowed) const {
    if (real == this || !isPlaceholderName()) {
        return false;
    }
    size_t colon = strlen(serial) - 1;
    while (serial[colon] != ':') {
        --colon;
    }
    const ULONG f = real->flags;
    if ((f & (DiskFlag::Usable | DiskFlag::Locked)) == 0 ||
        (f & (DiskFlag::Spare | DiskFlag::Configured | DiskFlag::ConfigIsUprev)) != 0 ||
        (!passthroughAllowed && (f & DiskFlag::Passthru) != 0)) {
        return false;
    }
    const size_t realLength = strlen(real->serial);
    if (realLength < colon || memcmp(serial, real->serial + realLength - colon, colon) != 0) {
        return false;
    }
    // A serial tail is no proof: the drive's own metadata must name the same
    // array, at the generation the member left with or later. An older
    // generation is a stale copy (a member replaced long ago).
    return metadataKnown != 0 && real->metadataKnown != 0 && real->metadataFamily == metadataFamily &&
           real->metadataGeneration >= metadataGeneration;
}

void Disk::replacePlaceholderWith(Disk* real) {
    host::logPrint(4, "Disk::replacePlaceholderWith: %s replaced by %s\n", serial, real->serial);
    real->flags |= flags & ~real->flags;
    real->updateUsable();
    if ((real->flags & DiskFlag::Locked) != 0) {
        real->flags |= DiskFlag::ReadConfigNeeded;
        real->updateUsable();
    } else {
        real->flags |= DiskFlag::ConfigOnDisk;
        real->updateUsable();
        real->flags &= ~DiskFlag::Failed;
        real->updateUsable();
    }
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    CfgDisk* placeholderRecord = manager != nullptr ? manager->findCfgDiskBySerial(serial) : nullptr;
    CfgDisk* realRecord = manager != nullptr ? manager->findCfgDiskBySerial(real->serial) : nullptr;
    // The object the array's maps point to takes the real drive; the real
    // drive's former object keeps the placeholder's data.
    alignas(Disk) unsigned char scratch[sizeof(Disk)];
    memcpy(scratch, static_cast<void*>(this), sizeof(Disk));
    memcpy(static_cast<void*>(this), static_cast<void*>(real), sizeof(Disk));
    memcpy(static_cast<void*>(real), scratch, sizeof(Disk));
    // The real drive's own record goes, and with it the object that now
    // holds the placeholder; the member's record follows the real drive.
    if (realRecord != nullptr && realRecord != placeholderRecord) {
        manager->delDisk(realRecord);
    }
    if (placeholderRecord != nullptr) {
        placeholderRecord->init(serial, this);
    }
}

// ---------------------------------------------------------------- member I/O

void Disk::countStart(const QobIoReq& request) {
    ++activeRequests;
    if (request.command == QobIoCmd::Read) {
        readSectorsInFlight += sectorsOf(request.byteCount);
    } else if (request.command == QobIoCmd::Write || request.command == QobIoCmd::WriteLong) {
        writeSectorsInFlight += sectorsOf(request.byteCount);
        writeSectorsTotal += sectorsOf(request.byteCount);
    }
}

void Disk::countEnd(const QobIoReq& request) {
    if (activeRequests == 0) {
        // A completion nobody counted: the count stays at 0 rather than wrap,
        // which would leave the disk busy for good.
        if (checksOn()) {
            check("MemberDiskReq::sioReply: Num active HDM reqs < 0!\n");
        }
    } else {
        --activeRequests;
    }
    if (request.command == QobIoCmd::Write || request.command == QobIoCmd::WriteLong) {
        writeSectorsInFlight -= sectorsOf(request.byteCount);
    } else if (request.command == QobIoCmd::Read) {
        readSectorsInFlight -= sectorsOf(request.byteCount);
    }
    // The last request a drive that left still held: its device can go.
    if (removalPending != 0 && activeRequests == 0) {
        removed();
    }
}

bool Disk::startDiskIo(MemberDiskReq* mdr, UCHAR command, ULONG64 lba, ULONG byteCount, void* buffer,
                       bool bufferIsSgl, const QobEvent& completion, USHORT originTag, UCHAR flagsByte) {
    if (mdr == nullptr) {
        host::logPrint(3, "Disk::startDiskIo: FAILing startDiskIo '%s' ptl %4x, pba %llx, len %d -- no MDR available!\n",
                       serial, addressKey, static_cast<unsigned long long>(lba), static_cast<int>(byteCount));
        if (engine != nullptr) {
            engine->lastMemberStatus = QobIoStatus{kQobStatusError, QobIoDetail::OutOfResources};
        }
        return false;
    }
    mdr->initIoReq(this, command, flagsByte, lba, byteCount, buffer, bufferIsSgl, completion, originTag,
                   kQobMemberTimeOut);
    if (!usable()) {
        mdr->request.setIoStatus(kQobStatusError, QobIoDetail::DeviceUnusable);
        if (engine != nullptr) {
            engine->lastMemberStatus = mdr->request.ioStatus();
        }
        mdr->stateBits &= ~(kMdrActive | kMdrDirectDisk);
        return false;
    }
    countStart(mdr->request);
    startIo(mdr);
    return true;
}

bool Disk::startNvmIo(MemberDiskReq* mdr) {
    Disk* targetDisk = memberDisk != nullptr ? memberDisk : this;
    if ((flags & DiskFlag::OwnVolume) != 0) {
        QobIoReq& r = mdr->request;
        if (r.command == QobIoCmd::Read || r.command == QobIoCmd::Write) {
            r.lba += volumeOffset();
        }
        if (r.command != QobIoCmd::Trim && targetDisk != this) {
            mdr->diskOrMember = targetDisk;
        }
        if (r.command == QobIoCmd::Trim) {
            targetDisk = this;
        }
        if (targetDisk->device != nullptr) {
            ++targetDisk->activeRequests;
            if (r.command == QobIoCmd::Read) {
                targetDisk->readSectorsInFlight += sectorsOf(r.byteCount);
            } else if (r.command == QobIoCmd::Write || r.command == QobIoCmd::WriteLong) {
                targetDisk->writeSectorsInFlight += sectorsOf(r.byteCount);
            }
            targetDisk->startIo(mdr);
            return true;
        }
    }
    mdr->request.setIoStatus(kQobStatusError, QobIoDetail::DeviceUnusable);
    if (engine != nullptr) {
        engine->lastMemberStatus = mdr->request.ioStatus();
    }
    mdr->stateBits &= ~(kMdrActive | kMdrDirectDisk);
    return false;
}

void Disk::startIo(MemberDiskReq* mdr) {
    QobIoReq& r = mdr->request;
    currentRequest = mdr;
    r.started = 1;
    if (isDataCommand(r.command)) {
        lastLba = r.lba;
        if (checksOn()) {
            if (r.byteCount < 512 && r.command != QobIoCmd::WriteLong) {
                host::logPrint(2, "Disk::startIo: %s: invalid byteCount %#lx\n", "Disk::startIo",
                               static_cast<unsigned long>(r.byteCount));
                qobAbort(kQobAbortEngineCheck);
            }
            if (r.lba > capacity || r.lba + r.byteCount / 512 > capacity) {
                host::logPrint(2, "Disk::startIo: %s: invalid LBA=%#llx and/or byteCount=%#lx\n", "Disk::startIo",
                               static_cast<unsigned long long>(r.lba), static_cast<unsigned long>(r.byteCount));
                qobAbort(kQobAbortEngineCheck);
            }
        }
    }
    if (mdrFifoInUse != 0) {
        mdrFifo->append(&mdr->fifoNode);
    } else {
        callStartIo(mdr);
    }
}

void Disk::callStartIo(MemberDiskReq* mdr) {
    QobIoReq& r = mdr->request;
    if (r.command == QobIoCmd::LunReset || r.command == QobIoCmd::DeviceReset) {
        // The member's own resets are the port layer's business; in the engine
        // they succeed at once and never reach the device queue, which would
        // refuse them for good.
        r.setIoStatus(kQobStatusSuccess, QobIoDetail::None);
        engine->eventQueue().post(&completeMemberRequest, &r, 0);
        return;
    }
    if (removalPending != 0) {
        // The drive has left: nothing more goes to its device, which waits
        // only for what it already holds.
        r.setIoStatus(kQobStatusError, QobIoDetail::Generic);
        engine->eventQueue().post(&completeMemberRequest, &r, 0);
        return;
    }
    if (powerState == DiskPower::InD3) {
        host::logPrint(4, "Disk::callStartIo: ptl %4x in D3, waking it for %s\n", addressKey,
                       QobIoReq::cmdName(r.command));
        // The accelerated volume must not go idle while its disk wakes.
        if (RaidDev* accelerated = engine->findNvCachedRaidDev(); accelerated != nullptr) {
            host::setComponentLatency(engine->host(), accelerated, 0);
        }
        sendRtd3(true);
    }
    // Only data moves in pieces: a flush or stop carries no list to cut.
    if (isDataCommand(r.command) && r.byteCount > maxTransfer && mdr->splitRemaining == 0) {
        mdr->splitLba = r.lba;
        mdr->splitSgl = r.sgl;
        if (r.sgl == mdr->sglArea) {
            // The pieces are built in this same area: a flat buffer's one
            // element moves to the request's inline element first; a longer
            // list there would be overwritten and cannot be split.
            if (r.sglLength == kSglBufferElementWords) {
                r.inlineSgl = *r.sgl;
                mdr->splitSgl = &r.inlineSgl;
            } else {
                mdr->splitSgl = nullptr;
            }
        }
        mdr->splitSglLength = r.sglLength;
        mdr->splitDepth = r.completionDepth;
        mdr->splitByteCount = r.byteCount;
        mdr->splitRemaining = r.byteCount;
        if (!mdr->nextChunk(0)) {
            // No piece could be described: the request ends here, nothing sent.
            r.transferred = 0;
            engine->eventQueue().post(&completeMemberRequest, &r, 0);
            return;
        }
    } else if (mdr->splitRemaining != 0) {
        // A later piece: the completion of the one before may have popped the
        // stack, whose entries are still in place.
        r.completionDepth = mdr->splitDepth;
    }
    if (startIoRoutine == nullptr || !startIoRoutine(device, &r)) {
        if (startIoRoutine == nullptr) {
            r.setIoStatus(kQobStatusError, QobIoDetail::DeviceUnusable);
            engine->eventQueue().post(&completeMemberRequest, &r, 0);
            return;
        }
        // Retried before anything queued after it: at the next completion of
        // this Disk, or at the next interval tick when none comes.
        if (mdrFifo->head != nullptr) {
            mdrFifo->insertBefore(mdrFifo->head, &mdr->fifoNode);
        } else {
            mdrFifo->append(&mdr->fifoNode);
        }
        mdrFifoInUse = 1;
        engine->diskTable.armRetry();
    }
}

void Disk::mdrFifoDrain() {
    if (mdrFifoInUse == 0) {
        return;
    }
    if (requestsSuspended != 0) {
        check("Disk::mdrFifoDrain: diskIoReqsSuspended flag being used!\n");
        return;
    }
    if (mdrFifo->empty()) {
        check("Disk::mdrFifoDrain: Disk::mdrFifoDrain() called, but no mdrs are queued!\n");
        mdrFifoInUse = 0;
        return;
    }
    retryRefused();
}

void Disk::failParkedRequests() {
    while (ListLink* link = mdrFifo != nullptr ? mdrFifo->popHead() : nullptr) {
        QobIoReq& r = link->ownerAs<MemberDiskReq>()->request;
        r.setIoStatus(kQobStatusError, QobIoDetail::Generic);
        engine->eventQueue().post(&completeMemberRequest, &r, 0);
    }
    mdrFifoInUse = 0;
}

void Disk::retryRefused() {
    if (mdrFifoInUse == 0 || requestsSuspended != 0 || mdrFifo->empty()) {
        return;
    }
    ListLink* head = mdrFifo->popHead();
    if (mdrFifo->empty()) {
        mdrFifoInUse = 0;
    }
    // A refusal puts it back at the head and sets the FIFO in use again.
    callStartIo(head->ownerAs<MemberDiskReq>());
}
