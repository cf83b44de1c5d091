// The parity operations of a volume, run as migrations: initialisation
// computes the parity (or the second copy) of every row from the data,
// verify recomputes it and compares it with what is stored (and with the
// fix flag rewrites what differs), disable marks the parity uninitialised
// without touching the disks. The walk, its locks, progress, suspend and
// resume are the migration engine's (RaidVolMigration.cpp); this file has
// the entry points, the start and finish steps and the unit operations.
#include <cstring>

#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/Sgl.h"
#include "raid/levels/Raid1Map.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr ULONG kSector = 512;
constexpr ULONG kPage = 4096;
// Configuration flags the parity operations clear once the parity is good:
// the dirty shutdown's parity reconstruction and the uninitialised mirror.
constexpr ULONG kParityGoodClears = CfgRaidDevFlag::RebuildParity | CfgRaidDevFlag::MirrorLostMember;
// The aborted-migration flag (set when a level-0 migration was aborted).
constexpr ULONG kCfgFlagMigrationAborted = 0x200;
// Status of a unit that failed without a member to blame.
constexpr LONG kUnitFailed = 2;

bool levelZeroVerify(const RaidVol* volume) {
    return volume->highMap->level == 0 &&
           (volume->migrType == MigrType::Verify || volume->migrType == MigrType::VerifyFix);
}

bool isVerify(const RaidVol* volume) {
    return volume->migrType == MigrType::Verify || volume->migrType == MigrType::VerifyFix;
}

// The unit bytes of the parity operations: a mirror's unit is its own unit
// of sectors, every other level's its migration unit.
ULONG parityUnitBytes(const RaidMap* map) {
    return map->level == 1 ? map->getUnitBlocks() * kSector : map->getMigrationUnitBytes();
}

UCHAR* bufferByte(const SglEntry* list, ULONG offset) {
    const ULONG64 page = list->pages()[offset / kPage] & ~static_cast<ULONG64>(kPage - 1);
    return reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(page)) + offset % kPage;
}

// The computed and the stored content agree over `bytes`.
bool buffersMatch(const MigrationUnit* unit, ULONG bytes) {
    const SglEntry* computed = unit->buffer(0);
    const SglEntry* stored = unit->buffer(1);
    for (ULONG done = 0; done < bytes;) {
        ULONG n = kPage - done % kPage;
        if (n > bytes - done) {
            n = bytes - done;
        }
        if (memcmp(bufferByte(computed, done), bufferByte(stored, done), n) != 0) {
            return false;
        }
        done += n;
    }
    return true;
}

// ---- the units of initialisation and verify

void runStep(MigrationUnit* unit);
void stepRegenerated(void* unit, ULONG_PTR);
void stepWritten(void* unit, ULONG_PTR);
void stepParityRead(void* unit, ULONG_PTR);
void memberScanned(void* unit, ULONG_PTR);

void unitBuffersGranted(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    unit->placeBuffers();
    unit->stepLba = unit->low;
    unit->stepOffset = 0;
    unit->stepCopy = 0;
    runStep(unit);
}

// Unit operation of types 0, 2 and 5: the unit's buffers first.
void parityUnit(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    const ULONG count = levelZeroVerify(volume) ? 1 : (isVerify(volume) ? 2 : 1);
    const ULONG limit = unit->bufferPageLimit(count);
    ULONG64 wanted = 0;
    if (levelZeroVerify(volume)) {
        wanted = volume->unitSectors / static_cast<ULONG64>(volume->highMap->memberCount);
    } else {
        wanted = static_cast<ULONG64>(volume->highMap->stripBlocks);
    }
    ULONG pages = static_cast<ULONG>((wanted * kSector + kPage - 1) / kPage);
    if (pages > limit) {
        pages = limit;
    }
    if (pages == 0 || !unit->takeBuffers(count, pages, &unitBuffersGranted)) {
        host::logPrint(2, "RaidVol::parityUnit: '%s' no buffers for the unit\n", volume->name());
        volume->nextUnitOfOp(unit, kUnitFailed);
    }
}

// A level-0 verify is a media scan: every member's share of the unit is
// read and its failures counted.
void scanStep(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    RaidMap* map = volume->highMap;
    const ULONG64 perMember = volume->unitSectors / static_cast<ULONG64>(map->memberCount);
    const ULONG64 base = perMember * unit->index;
    while (unit->stepCopy < map->memberCount) {
        const ULONG64 at = base + unit->stepOffset;
        ULONG64 length = perMember - unit->stepOffset;
        if (at >= map->blocksPerMember) {
            length = 0;
        } else if (length > map->blocksPerMember - at) {
            length = map->blocksPerMember - at;
        }
        const ULONG64 most = static_cast<ULONG64>(unit->bufferPages) * (kPage / kSector);
        if (length > most) {
            length = most;
        }
        if (length == 0) {
            ++unit->stepCopy;
            unit->stepOffset = 0;
            continue;
        }
        unit->stepBytes = static_cast<ULONG>(length * kSector);
        RaidReq* request = unit->prepareIo(map, 0, 0, unit->stepBytes, 0, &memberScanned);
        map->regenerateMember(request, unit->stepCopy, at);
        return;
    }
    volume->nextUnitOfOp(unit, map->state == kRaidMapFailed ? MigrUnitStatus::FailedMember : MigrUnitStatus::Ok);
}

void memberScanned(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    RaidVol* volume = unit->volume;
    RaidReq* request = unit->ioReq;
    if (request->failedMembers.count != 0 || request->status != 0) {
        RaidVol::addCount(&volume->badBlockCount, request->failedMembers.count != 0 ? request->failedMembers.count : 1);
        request->failedMembers.clear();
    }
    request->freeMemberDiskReqs();
    unit->stepOffset += unit->stepBytes / kSector;
    if (unit->stepOffset >= volume->unitSectors / static_cast<ULONG64>(volume->highMap->memberCount)) {
        ++unit->stepCopy;
        unit->stepOffset = 0;
    }
    scanStep(unit);
}

// Where the step at `lba` (map LBA) lies in a map: its period-relative
// offset and the member base of its period.
void stepPlace(const RaidMap* map, ULONG64 lba, ULONG64* rowOffset, ULONG64* rowBase) {
    *rowOffset = lba % map->rowBlocks;
    *rowBase = (lba / map->rowBlocks) * map->memberRowBlocks;
}

void runStep(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    if (levelZeroVerify(volume)) {
        scanStep(unit);
        return;
    }
    RaidMap* high = volume->highMap;
    const ULONG64 dataSectors = volume->migrationDataSectors();
    const ULONG64 strip = static_cast<ULONG64>(high->stripBlocks);
    const bool parityLevel = RaidVol::isParityLevel(high);
    for (;;) {
        const ULONG64 lba = unit->stepLba + unit->stepOffset;
        if (lba > unit->high || lba >= dataSectors) {
            volume->nextUnitOfOp(unit, MigrUnitStatus::Ok);
            return;
        }
        // A parity row's parity lies beside its first data strip: the rest
        // of the row is covered by it.
        if (parityLevel && (lba % static_cast<ULONG64>(high->rowDataBlocks)) >= strip) {
            unit->stepLba = lba - lba % static_cast<ULONG64>(high->rowDataBlocks) + high->rowDataBlocks;
            unit->stepOffset = 0;
            continue;
        }
        ULONG64 length = strip - lba % strip;
        const ULONG64 most = static_cast<ULONG64>(unit->bufferPages) * (kPage / kSector);
        if (length > most) {
            length = most;
        }
        if (!parityLevel && length > unit->high + 1 - lba) {
            length = unit->high + 1 - lba;
        }
        if (length > dataSectors - lba) {
            length = dataSectors - lba;
        }
        unit->stepBytes = static_cast<ULONG>(length * kSector);
        unit->stepFix = 0;
        ULONG64 rowOffset = 0;
        ULONG64 rowBase = 0;
        stepPlace(high, lba, &rowOffset, &rowBase);
        LONG member = 0;
        ULONG64 memberLba = 0;
        high->mapCopy1(rowOffset, &member, &memberLba);
        RaidReq* request = unit->prepareIo(high, rowOffset, 0, unit->stepBytes, 0, &stepRegenerated);
        high->regenerateMember(request, member, rowBase + memberLba);
        return;
    }
}

// The step's content is written: the next step.
void advanceStep(MigrationUnit* unit) {
    unit->stepOffset += unit->stepBytes / kSector;
    runStep(unit);
}

void writeComputed(MigrationUnit* unit) {
    RaidVol* volume = unit->volume;
    ULONG64 rowOffset = 0;
    ULONG64 rowBase = 0;
    RaidMap* low = volume->lowMap;
    stepPlace(low, unit->stepLba + unit->stepOffset, &rowOffset, &rowBase);
    RaidReq* request = unit->prepareIo(low, rowOffset, rowBase, unit->stepBytes, 0, &stepWritten);
    request->command = QobIoCmd::Write;
    low->writeParity(request);
}

void stepRegenerated(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    RaidVol* volume = unit->volume;
    RaidReq* request = unit->ioReq;
    RaidMap* high = volume->highMap;
    if (request->failedMembers.count != 0) {
        if (isVerify(volume)) {
            RaidVol::addCount(&volume->badBlockCount, request->failedMembers.count);
        }
        high->markReqFailedMembers(request);
        high->evaluateState();
        volume->nextUnitOfOp(unit, MigrUnitStatus::FailedMember);
        return;
    }
    if (request->status != 0) {
        volume->nextUnitOfOp(unit, kUnitFailed);
        return;
    }
    if (high->level == 1 && request->detail == QobIoDetail::MediumError) {
        // The mirror's sectors are lost on every copy (kept in the bad-block
        // log): there is nothing to write or compare.
        if (isVerify(volume)) {
            RaidVol::addCount(&volume->badBlockCount, 1);
        }
        advanceStep(unit);
        return;
    }
    if (!isVerify(volume)) {
        writeComputed(unit);
        return;
    }
    ULONG64 rowOffset = 0;
    ULONG64 rowBase = 0;
    stepPlace(high, unit->stepLba + unit->stepOffset, &rowOffset, &rowBase);
    RaidReq* read = unit->prepareIo(high, rowOffset, rowBase, unit->stepBytes, 1, &stepParityRead);
    high->readParity(read);
}

void stepParityRead(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    RaidVol* volume = unit->volume;
    RaidReq* request = unit->ioReq;
    if (request->status != 0 || request->failedMembers.count != 0) {
        // The stored parity cannot be read: it is rewritten from the
        // computed one, with or without the fix flag.
        RaidVol::addCount(&volume->badBlockCount, 1);
        request->failedMembers.clear();
        writeComputed(unit);
        return;
    }
    if (!buffersMatch(unit, unit->stepBytes)) {
        RaidVol::addCount(&volume->verifyErrorCount, 1);
        host::logPrint(4, "RaidVol::verifyUnit: '%s' parity mismatch at %llx\n", volume->name(),
                       static_cast<unsigned long long>(unit->stepLba + unit->stepOffset));
        if (volume->migrType == MigrType::VerifyFix) {
            writeComputed(unit);
            return;
        }
    }
    advanceStep(unit);
}

void stepWritten(void* argument, ULONG_PTR) {
    auto* unit = static_cast<MigrationUnit*>(argument);
    RaidVol* volume = unit->volume;
    RaidReq* request = unit->ioReq;
    if (request->failedMembers.count != 0) {
        volume->lowMap->markReqFailedMembers(request);
        volume->lowMap->evaluateState();
        volume->nextUnitOfOp(unit, MigrUnitStatus::FailedMember);
        return;
    }
    if (request->status != 0) {
        volume->nextUnitOfOp(unit, kUnitFailed);
        return;
    }
    advanceStep(unit);
}

// ---- start and finish steps

void parityInitStart(RaidVol* volume) {
    RaidMap::cloneFrom(volume->highMap, volume->lowMap);
    volume->lowMap->state = kRaidMapNormal;
    volume->highMap->state = kRaidMapUninitialised;
    volume->unitBytes = parityUnitBytes(volume->highMap);
    volume->initMigration();
}

void clearParityFlags(RaidVol* volume) {
    RaidDev* device = volume->owner;
    // Only a walk that reached its end made the parity (or a mirror's
    // copies) good: an aborted one leaves the marks for the next start.
    if (volume->migrSignal == MigrSignal::None && !device->isMigrating() &&
        volume->lowMap->state == kRaidMapNormal && device->config != nullptr) {
        device->config->clearFlags(kParityGoodClears);
        Raid1Map::resyncDone(volume);
    }
}

void parityInitFinish(RaidVol* volume) { clearParityFlags(volume); }

void verifyStart(RaidVol* volume) {
    RaidMap::cloneFrom(volume->highMap, volume->lowMap);
    volume->unitBytes = parityUnitBytes(volume->highMap);
    if (volume->currentUnit == 0) {
        volume->verifyErrorCount = 0;
        volume->badBlockCount = 0;
    }
    volume->owner->setVerifyActive(true);
    volume->initMigration();
}

void verifyFinish(RaidVol* volume) {
    volume->owner->setVerifyActive(false);
    if (volume->migrType == MigrType::VerifyFix) {
        clearParityFlags(volume);
    }
}

// ---- migrate steps

void initParityStep(RaidVol* volume) { volume->migrate(&kParityInitMigration); }

void verifyStep(RaidVol* volume) { volume->migrate(&kVerifyMigration); }

// Disable parity has no units: the maps are marked, the metadata stored.
void disableParityStep(RaidVol* volume) {
    RaidMap* low = volume->lowMap;
    RaidDev* device = volume->owner;
    const bool failedWithMember = low->state == kRaidMapFailed && low->failedMember >= 0;
    for (LONG i = 0; i < low->memberCount && i < kRaidMapMaxMembers; ++i) {
        const Disk* disk = low->members[i].disk;
        if (i == low->failedMember) {
            low->members[i].failed = 1;
        } else if (low->members[i].failed != 0 && disk != nullptr && low->level < 10 &&
                   (disk->flags & (RaidMapDiskFlag::Usable | RaidMapDiskFlag::Failed)) == RaidMapDiskFlag::Usable) {
            low->members[i].failed = 0;
        }
    }
    if (device->config != nullptr) {
        device->config->clearFlags(CfgRaidDevFlag::RebuildParity | kCfgFlagMigrationAborted);
    }
    if (low->level == 0) {
        low->state = kRaidMapNormal;
    } else if (failedWithMember) {
        low->state = kRaidMapDegraded;
    } else {
        low->state = kRaidMapUninitialised;
    }
    low->evaluateState();
    RaidMap::cloneFrom(volume->highMap, low);
    volume->migrating = 0;
    if (device->engine != nullptr) {
        device->engine->notifyUserEvent(0x80);
    }
    device->storeArrayMetadataAfter(QobEvent{&RaidVol::migrationStartStored, volume, 0}, kMpbStoreConfigChange);
}

// Starts one volume's migration of `type` at `unit`.
void startOn(RaidVol* volume, LONG type, MigrateStep step, ULONG64 unit) {
    volume->setMigrating(type);
    volume->currentUnit = unit;
    step(volume);
}

MigrateStep stepOfType(LONG type) {
    switch (type) {
    case MigrType::InitParity:
        return &initParityStep;
    case MigrType::Verify:
    case MigrType::VerifyFix:
        return &verifyStep;
    case MigrType::DisableParity:
        return &disableParityStep;
    default:
        return nullptr;
    }
}

CfgRaidDev* configNamed(RaidQob* engine, const char* name) {
    RaidDev* device = engine->findRaidDev(name);
    return device != nullptr ? device->config : nullptr;
}

}  // namespace

// Each unit's rows are computed and written on their own: several units of
// an initialisation run at once. A verify (which compares, and with the fix
// flag rewrites what differs) still runs one unit at a time.
const RaidVolMigrationOps kParityInitMigration{
    &parityInitStart, &parityUnit, &parityInitFinish, kMigrationUnitSlots, 1, false, nullptr, nullptr};
const RaidVolMigrationOps kVerifyMigration{&verifyStart, &parityUnit, &verifyFinish, 1, 2, false, nullptr, nullptr};

LONG dispatchMigration(const char* operation, CfgRaidDev* config, LONG minimumLevel, LONG type, MigrateStep step,
                       ULONG64 startUnit) {
    RaidDev* device = config != nullptr ? config->raidDev : nullptr;
    RaidVol* volume = device != nullptr ? device->volume : nullptr;
    if (volume == nullptr || volume->lowMap == nullptr || volume->highMap == nullptr || step == nullptr) {
        return -1;
    }
    const RaidMap* low = volume->lowMap;
    if (low->state != kRaidMapFailed && low->level < minimumLevel) {
        host::logPrint(3, "dispatchMigration: Cannot %s parity on this device\n", operation);
        return -1;
    }
    if (device->isMigrating()) {
        host::logPrint(3, "dispatchMigration: Raid device is currently migrating\n");
        return -1;
    }
    if (low->level < 10) {
        ++device->migrStartsPending;
        startOn(volume, type, step, startUnit);
        return 0;
    }
    // A nested volume migrates in its spans; the device waits for each
    // span's start.
    RaidVol* spans[kRaidMapMaxMembers] = {};
    LONG count = 0;
    for (LONG i = 0; i < low->memberCount && i < kRaidMapMaxMembers; ++i) {
        RaidVol* span = low->members[i].volume;
        if (span != nullptr && span != volume && span->migrating == 0 && span->lowMap != nullptr &&
            span->highMap != nullptr) {
            spans[count++] = span;
        }
    }
    if (count == 0) {
        return -1;
    }
    device->migrStartsPending += count;
    for (LONG i = 0; i < count; ++i) {
        startOn(spans[i], type, step, startUnit);
    }
    return 0;
}

LONG RaidQob::initParity(const char* name, ULONG64 startUnit) {
    CfgRaidDev* config = configNamed(this, name);
    RaidDev* device = config != nullptr ? config->raidDev : nullptr;
    if (device == nullptr || device->volume == nullptr || device->volume->lowMap == nullptr) {
        return -1;
    }
    const LONG state = device->volume->lowMap->state;
    if (state == kRaidMapDegraded || state == kRaidMapFailed) {
        host::logPrint(3, "RaidQob::initParity: Cannot InitializeParity on %s since it's Degraded or Failed\n",
                       device->name);
        return -1;
    }
    return dispatchMigration("init", config, 1, MigrType::InitParity, &initParityStep, startUnit);
}

namespace {

// A verify compares every row with what its members hold; a map that lacks a
// member has rows with nothing to compare against, and a unit that meets the
// missing member ends the walk failing the members it read. Such a walk is
// not started (nor resumed) at all.
bool verifyCannotRun(const RaidVol* volume) {
    const LONG state = volume->lowMap->state;
    if (state != kRaidMapDegraded && state != kRaidMapFailed) {
        return false;
    }
    host::logPrint(3, "RaidQob::verifyParity: Cannot verify parity on %s since it's Degraded or Failed\n",
                   volume->owner != nullptr ? volume->owner->name : "");
    return true;
}

}  // namespace

LONG RaidQob::verifyParity(const char* name, bool fix, ULONG64 startUnit) {
    CfgRaidDev* config = configNamed(this, name);
    RaidDev* device = config != nullptr ? config->raidDev : nullptr;
    if (device == nullptr || device->volume == nullptr || device->volume->lowMap == nullptr ||
        verifyCannotRun(device->volume)) {
        return -1;
    }
    return dispatchMigration("verify", config, fix ? 1 : 0, fix ? MigrType::VerifyFix : MigrType::Verify,
                             &verifyStep, startUnit);
}

LONG RaidQob::disableParity(const char* name) {
    CfgRaidDev* config = configNamed(this, name);
    RaidDev* device = config != nullptr ? config->raidDev : nullptr;
    if (device == nullptr || device->volume == nullptr || device->volume->lowMap == nullptr) {
        return -1;
    }
    host::logPrint(4, "RaidQob::disableParity: Disable parity on Raid device %s!\n", device->name);
    const LONG state = device->volume->lowMap->state;
    if (state == kRaidMapUninitialised || state == kRaidMapDegraded) {
        host::logPrint(3,
                       "RaidQob::disableParity: Cannot DisableParity on %s since it's already "
                       "Uninitialized/Degraded\n",
                       device->name);
        return -1;
    }
    return dispatchMigration("disable", config, 1, MigrType::DisableParity, &disableParityStep, 0);
}

void RaidVol::resumeParityOperation(LONG type, ULONG64 unit) {
    RaidDev* device = owner;
    if (type == MigrType::InitParity && (lowMap->state == kRaidMapDegraded || lowMap->state == kRaidMapFailed)) {
        host::logPrint(3, "RaidQob::initParity: Cannot InitializeParity on %s since it's Degraded or Failed\n",
                       device->name);
        return;
    }
    if ((type == MigrType::Verify || type == MigrType::VerifyFix) && verifyCannotRun(this)) {
        return;
    }
    ++device->migrStartsPending;
    startOn(this, type, stepOfType(type), unit);
}
