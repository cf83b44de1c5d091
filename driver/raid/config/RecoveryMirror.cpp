// The recovery mirror: a two-disk RAID 1 volume (CfgRaidDev flag 0x400)
// with a master, which carries the data and the fast-sync log, and a
// partner, the recovery copy. In on-request mode (flag 0x800) the partner
// sleeps (spun down, offline and failed: out of the mirror) and is woken
// only to be brought up to date; while it sleeps the master's writes are
// logged, and the update copies only the logged sections. The two may swap
// roles. A recovery volume is the only volume of the system.
//
// Mirror state of the volume (RaidVol): 0 in step, 1 log lost (the next
// update copies everything), 2 logging, 3 updating the partner from the
// log. Everything runs on the engine's worker thread; changes of roles and
// states are stored before the disk is spun down.
#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/ConfigResult.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/FsMgr.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// A disk counts as present only with both bits set, so the tests compare the masked flags with the
// mask rather than with zero. One that is merely Detected, but not Claimed, is not present.
constexpr ULONG kPresentMask = DiskFlag::Detected | DiskFlag::Claimed;
// plainPresent masks with this set but compares with kPresentMask, so Passthru, Formatting and
// ConfigIsUprev must all be clear. A side mounted apart carries Passthru: it may still be present,
// but it is not plain.
constexpr ULONG kPlainMask = DiskFlag::Detected | DiskFlag::Claimed | DiskFlag::Passthru | DiskFlag::Formatting |
                             DiskFlag::ConfigIsUprev;
// The two bits together mean a sleeping side, while Failed without Offline means a real failure
// (failedNotOffline). The sleep and wake steps therefore set and clear them as a pair; dropping
// Offline alone would turn a sleeping disk into a failed one.
constexpr ULONG kAsleep = DiskFlag::Offline | DiskFlag::Failed;
constexpr ULONG kUserEventVyx = 0x40;
constexpr ULONG kUserEventDisk = 0x800;
// The largest free space an array may keep beside a recovery volume.
constexpr ULONG64 kVyxMaxFreeMegabytes = 15;
constexpr ULONG kVyxModeParameterLimit = 512;

ULONG ok() { return static_cast<ULONG>(ConfigResult::Ok); }
ULONG result(ConfigResult r) { return static_cast<ULONG>(r); }

bool present(const Disk* d) { return d != nullptr && (d->flags & kPresentMask) == kPresentMask; }
bool plainPresent(const Disk* d) { return d != nullptr && (d->flags & kPlainMask) == kPresentMask; }
bool failedNotOffline(const Disk* d) {
    return d != nullptr && (d->flags & (DiskFlag::Failed | DiskFlag::Offline)) == DiskFlag::Failed;
}
bool asleep(const Disk* d) { return d != nullptr && (d->flags & kAsleep) == kAsleep; }

// An event without a callback is dropped here, which is why callers that want no answer can pass
// an empty QobEvent.
void post(RaidQob* engine, const QobEvent& event) {
    if (event.callback != nullptr) {
        engine->eventQueue().post(event);
    }
}

// Once this holds, config, volume and lowMap are known to be non-null and the map has two members,
// and callers dereference them without further checks. The flag alone is not enough, since the
// volume and its map may not exist yet.
bool recoveryMirror(const RaidDev* device) {
    return device != nullptr && device->config != nullptr &&
           (device->config->flags & CfgRaidDevFlag::RecoveryMirror) != 0 && device->volume != nullptr &&
           device->volume->lowMap != nullptr && device->volume->lowMap->level == 1 &&
           device->volume->lowMap->memberCount == 2;
}

// Section size and count of a volume's log: two rows of data per bit.
void logGeometry(const RaidDev* device, ULONG64* sectionSize, ULONG* sections) {
    const RaidMap* map = device->volume->lowMap;
    // With 128 data blocks per row a section is 256 sectors. The count is rounded up so that a
    // partial last section still has its bit: a volume of 1000 sectors gives (1000 + 255) / 256 =
    // 4 sections. The setting of the mode and the reading back at start-up both come here, so they
    // allocate logs by the same rule.
    const ULONG64 row = map->rowDataBlocks > 0 ? static_cast<ULONG64>(map->rowDataBlocks) : 128;
    *sectionSize = 2 * row;
    const ULONG64 count = (device->size + *sectionSize - 1) / *sectionSize;
    *sections = count > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(count);
}

void spin(Disk* disk, bool up, const QobEvent& then) {
    host::logPrint(4, up ? "Disk::powerMgmt: %s: Sending SpinUp command to disk %s\n"
                         : "Disk::powerMgmt: %s: Sending SpinDown command to disk %s\n",
                   "RaidDev", disk->serial);
    disk->powerMgmt(up ? DiskPowerKind::SpinUp : DiskPowerKind::SpinDown, then);
}

}  // namespace

// ---------------------------------------------------------------- the volume's log

bool RaidVol::fsLogUsable() const {
    // An allocation may end without pages, so a log object on its own proves nothing; callers test
    // this before they touch the log.
    return fsMgr != nullptr && fsMgr->log != nullptr && fsMgr->log->getPageCount() > 0 && !fsMgr->log->isDisabled();
}

// Returns true only if the write was entered in the log. When there is no usable log, or the write
// reaches beyond the sections, the log is declared lost, because a log with a gap would make the
// next update skip changed sectors.
bool RaidVol::logFastSync(RaidQob*, RaidVol* volume, ULONG64 lba, ULONG bytes, const QobEvent&) {
    if (volume == nullptr || !volume->fsLogUsable()) {
        // No log to keep it: the partner's next update cannot trust one.
        if (volume != nullptr) {
            markFsLogLost(volume, 0);
        }
        return false;
    }
    FsLog* log = volume->fsMgr->log;
    const ULONG64 end = static_cast<ULONG64>(log->getSectionCount()) * log->getSectionSize();
    // The start is tested first so that end - lba cannot wrap, and the length is compared with
    // what remains rather than added to lba, which could overflow. With 100 sections of 256
    // sectors the end is 25600: a 1024-byte write at 25599 needs 2 sectors where 1 is left, and
    // the log is lost.
    if (lba >= end || bytes / 512 > end - lba) {
        markFsLogLost(volume, 0);
        return false;
    }
    return log->log(lba, bytes);
}

// Has the signature of an event callback but is also called directly, with a RaidVol that must not
// be null. Only a log in use can be lost: in state 0 nothing is logged, and state 1 already says
// it.
void RaidVol::markFsLogLost(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidVol*>(context);
    if (self->mirrorStatePresent == 0 || self->mirrorState == 0 || self->mirrorState == 1) {
        return;
    }
    host::logPrint(3, "RaidVol::markFsLogLost: '%s' fast sync log is lost\n", self->name());
    self->mirrorState = 1;
    self->mirrorNeedsResync = 0;
    // The state is copied to the configuration volume as well, so that a metadata store made from
    // it carries the loss. This method starts no store of its own.
    if (self->owner != nullptr && self->owner->config != nullptr) {
        self->owner->config->volume.recoveryMirror = 1;
        self->owner->config->volume.recoveryMirrorSet = 1;
    }
}

// Starts the logging when the partner drops out, from state 0 or from an update under way (state
// 3). A lost log stays lost: going from 1 back to 2 would make the next update copy only part of
// what the partner lacks.
void RaidVol::vyxMemberFailed(LONG index) {
    RaidDev* device = owner;
    if (!recoveryMirror(device) || mirrorStatePresent == 0 || mirrorState == 1) {
        return;
    }
    // While a migration runs, the only failure that matters here is that of the disk being
    // rebuilt; other members are left to the migration.
    if (migrating != 0 && !(rebuildTarget != nullptr && lowMap->members[index].disk == rebuildTarget)) {
        return;
    }
    // The master carries the log, so its own failure cannot start one.
    if (fsMgr == nullptr || fsMgr->log->isDisabled() || index == device->vyxMasterSlot()) {
        return;
    }
    // Clearing fsLogWritten makes the next metadata store write the log first (storeFsLogFirst).
    // An update broken off in state 3 returns to 2 with its log untouched, so sections not yet
    // cleared remain to be copied.
    if (mirrorState != 2) {
        mirrorState = 2;
        mirrorNeedsResync = 1;
        fsLogWritten = 0;
    }
}

// ---------------------------------------------------------------- status

Disk* RaidDev::vyxMemberDisk(LONG slot) const {
    if (volume == nullptr || volume->lowMap == nullptr || slot < 0 || slot >= volume->lowMap->memberCount) {
        return nullptr;
    }
    return volume->lowMap->members[slot].disk;
}

bool RaidDev::vyxOnRequest() const {
    return config != nullptr && (config->flags & CfgRaidDevFlag::RecoveryMirrorKeep) != 0;
}

// p names the side that is out: 0 neither, 1 the partner, 2 the master. q says what is happening
// to that side: 1 being updated, 2 mounted apart, 3 its rebuild ended without a normal volume, 0
// none of these. An intact volume gives 0 and 0 whatever vyxPartnerState holds.
RaidDev::VyxStatus RaidDev::getVyxStatus() const {
    VyxStatus status{0, 0};
    if (volume == nullptr || volume->lowMap == nullptr) {
        return status;
    }
    const LONG s = getVolumeState();
    // During a migration the target map tells which member is missing, so the failed slot is taken
    // from there if that map exists.
    const RaidMap* inUse = volume->migrating != 0 && volume->highMap != nullptr ? volume->highMap : volume->lowMap;
    if (s == kRaidMapDegraded) {
        status.p = inUse->failedMember == vyxMasterSlot() ? 2 : 1;
        // A running rebuild reads as 1 even if vyxPartnerState was not set to it, for instance
        // when the rebuild was resumed after a restart.
        status.q = volume->migrating != 0 && volume->migrType == MigrType::Rebuild ? 1 : vyxPartnerState;
    } else if (volume->migrating != 0 && volume->migrType == 3 && volume->lowMap->level == 1 &&
               volume->highMap != nullptr && volume->highMap->level == 0) {
        status.p = status.q = 1;
    } else if (s == kRaidMapFailed) {
        // A failed volume can no longer tell from its map which side went first, so the pair kept
        // in the configuration is used. A q of 3 held in memory takes precedence over the stored
        // one.
        status.p = config != nullptr ? static_cast<LONG>(config->vyxStatus[0]) : 0;
        status.q = vyxPartnerState == 3 ? 3 : (config != nullptr ? static_cast<LONG>(config->vyxStatus[1]) : 0);
    }
    return status;
}

// The master must be in and nothing mounted apart, for otherwise the partner may be the only side
// with the data or in use by the host.
bool RaidDev::canSleepVyxPartner() const {
    const VyxStatus st = getVyxStatus();
    if (st.p == 2 || st.q == 2) {
        return false;
    }
    // An update under way may be interrupted only in continuous mode and off mains power. On
    // request, or on mains, it runs to its end.
    if (st.q == 1 && (engine->powerSource == kPowerSourceAc || vyxOnRequest())) {
        return false;
    }
    if (getVolumeState() == kRaidMapFailed) {
        return false;
    }
    const Disk* d = vyxMemberDisk(vyxPartnerSlot());
    if (!plainPresent(d) || failedNotOffline(d)) {
        return false;
    }
    // A partner that is spun down and marked asleep needs nothing more. If only one of the two is
    // true the sequence still runs and completes the other.
    return !((d->flags & DiskFlag::PoweredOff) != 0 && asleep(d));
}

bool RaidDev::canWakeVyxSide(bool partnerSide) const {
    const VyxStatus st = getVyxStatus();
    const Disk* d = vyxMemberDisk(partnerSide ? vyxPartnerSlot() : vyxMasterSlot());
    const bool deleting = config != nullptr && config->deleteInProgress != 0;
    const bool failed = getVolumeState() == kRaidMapFailed;
    // The side asked for must be the one that is out: p 1 for the partner, p 2 for the master.
    bool out = st.p == (partnerSide ? 1 : 2);
    // A failed volume that is being deleted is the exception: its stored status may not name this
    // side, so a disk that is powered off or offline is enough.
    if (!out && failed && deleting && d != nullptr &&
        (d->flags & (DiskFlag::PoweredOff | DiskFlag::Offline)) != 0) {
        out = true;
    }
    if (!out || isMigrating() || st.q == 2 || (failed && !deleting)) {
        return false;
    }
    if (!plainPresent(d) || failedNotOffline(d) || (d->flags & (DiskFlag::PoweredOff | DiskFlag::Offline)) == 0) {
        return false;
    }
    // In continuous mode the partner stays asleep off mains power. Deletion overrides this, as the
    // disk must be online for it.
    if (partnerSide && !vyxOnRequest() && engine->powerSource != kPowerSourceAc && !deleting) {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- sleep

namespace {

// The steps of the long operations, each the completion of the one before, with the RaidDev as
// context. Sleep runs locked, stored, spun down, end; wake runs locked, spun up, end; setting the
// mode, mounting and claiming have shorter chains. What must outlive a step is kept in the device,
// so each step looks its disk up again and copes with its absence.
struct VyxSteps {
    static void sleepLocked(void* device, ULONG_PTR held);
    static void sleepStored(void* device, ULONG_PTR);
    static void sleepSpunDown(void* device, ULONG_PTR);
    static void sleepEnd(void* device, ULONG_PTR);
    static void wakeLocked(void* device, ULONG_PTR held);
    static void wakeSpunUp(void* device, ULONG_PTR);
    static void wakeEnd(void* device, ULONG_PTR);
    static void modeLogReady(void* device, ULONG_PTR);
    static void modeStored(void* device, ULONG_PTR);
    static void semPreempted(void*, ULONG_PTR) {}
    static void mountSpunUp(void* device, ULONG_PTR);
    static void mountStored(void* device, ULONG_PTR);
    static void claimRemoved(void* device, ULONG_PTR);
    static void claimSpunDown(void* device, ULONG_PTR);
    static void claimStored(void* device, ULONG_PTR);
};

CfgDisk* cfgDiskOf(RaidDev* device, Disk* disk) {
    RaidCfgMgr* manager = device->engine->raidCfgMgr;
    if (manager == nullptr || disk == nullptr) {
        return nullptr;
    }
    // The lookup by serial number covers a configuration disk that is not tied to this Disk
    // object. The result may still be null, which the sleep and claim steps handle themselves.
    CfgDisk* found = manager->findCfgDisk(disk);
    return found != nullptr ? found : manager->findCfgDiskBySerial(disk->serial);
}

// True means the request was taken and the granted callback carries the operation on. False, for a
// missing array or a request that could not be set up, leaves the caller to run the first step
// itself without the semaphore.
bool takeSemaphore(RaidDev* device, QobEventCallback granted) {
    CfgArray* array = device->array;
    if (array == nullptr || !device->vyxSemReq.init(QobEvent{granted, device, 1}, QobEvent{&VyxSteps::semPreempted, device, 0},
                                                   kArraySemExclusive)) {
        return false;
    }
    return array->semaphore.lock(&device->vyxSemReq);
}

// The request may hold the semaphore or still wait in its queue; a waiting one is unlinked, as the
// queue would otherwise keep a node that is about to be reused. Clearing initialised lets
// takeSemaphore set the request up anew.
void releaseSemaphore(RaidDev* device) {
    CfgArray* array = device->array;
    if (array == nullptr) {
        return;
    }
    if (array->semaphore.isHolder(&device->vyxSemReq)) {
        array->semaphore.unlock(&device->vyxSemReq);
    } else if (array->semaphore.isPending(&device->vyxSemReq)) {
        array->semaphore.pending.remove(&device->vyxSemReq.node);
    }
    device->vyxSemReq.initialised = 0;
}

}  // namespace

// The completion is posted even when there is nothing to do or a sleep is already running, so a
// caller waiting for it is not left hanging; it does not tell whether the partner sleeps.
// vyxSleeping admits one run at a time because the device has room for one completion only.
void RaidDev::sleepVyxPartner(bool takeSem, const QobEvent& completion) {
    if (vyxSleeping != 0 || !canSleepVyxPartner()) {
        post(engine, completion);
        return;
    }
    vyxSleeping = 1;
    vyxSleepDone = completion;
    vyxSleepSem = 0;
    if (takeSem) {
        if (takeSemaphore(this, &VyxSteps::sleepLocked)) {
            vyxSleepSem = 1;
            return;
        }
    }
    VyxSteps::sleepLocked(this, 1);
}

void VyxSteps::sleepLocked(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    // Tested a second time, since power source, roles or disk state may have changed while the
    // request waited for the semaphore.
    if (!self->canSleepVyxPartner()) {
        sleepEnd(self, 0);
        return;
    }
    self->storeArrayMetadataAfter(QobEvent{&VyxSteps::sleepStored, self, 0}, kMpbStoreConfigChange);
}

void VyxSteps::sleepStored(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    Disk* d = self->vyxMemberDisk(self->vyxPartnerSlot());
    if (d == nullptr) {
        sleepEnd(self, 0);
        return;
    }
    // A disk that has already stopped needs no power command; the next step then only has its
    // state to settle.
    if ((d->flags & DiskFlag::PoweredOff) != 0) {
        sleepSpunDown(self, 0);
        return;
    }
    // The bits come off for the duration of the command. sleepSpunDown sets them again, and by
    // their absence it knows that the departure from the mirror has yet to be reported.
    d->flags &= ~kAsleep;
    d->updateUsable();
    spin(d, false, QobEvent{&VyxSteps::sleepSpunDown, self, 0});
}

void VyxSteps::sleepSpunDown(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    Disk* d = self->vyxMemberDisk(self->vyxPartnerSlot());
    if (d == nullptr) {
        sleepEnd(self, 0);
        return;
    }
    // sleepStored cleared these bits before the spin-down, so finding both here means they were
    // set in the meantime. Only the power state is recorded then, and the state change is not
    // reported from here.
    if (asleep(d)) {
        d->flags |= DiskFlag::PoweredOff;
        sleepEnd(self, 0);
        return;
    }
    d->flags |= DiskFlag::PoweredOff | kAsleep;
    d->updateUsable();
    CfgDisk* member = cfgDiskOf(self, d);
    if (member == nullptr) {
        sleepEnd(self, 0);
        return;
    }
    // The partner leaves the mirror the way a failed member does: the map
    // marks it failed and the log starts (mirror state 2).
    if (member->knownBad != 0) {
        host::logPrint(3, "RaidCfgMgr::whenDiskStateChanges: Disk '%s' already known bad - request ignored\n",
                       member->serial);
    }
    self->engine->raidCfgMgr->whenDiskStateChanges(member, 0, QobEvent{&VyxSteps::sleepEnd, self, 0});
}

// The common end of every sleep that was begun, successful or not. The flag, the semaphore and the
// stored completion are cleared before the answer is posted, so its receiver can start another
// operation at once.
void VyxSteps::sleepEnd(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    self->vyxSleeping = 0;
    if (self->vyxSleepSem != 0) {
        self->vyxSleepSem = 0;
        releaseSemaphore(self);
    }
    const QobEvent done = self->vyxSleepDone;
    self->vyxSleepDone = QobEvent{};
    post(self->engine, done);
}

// ---------------------------------------------------------------- wake

void RaidDev::wakeVyxPartner(bool takeSem, const QobEvent& completion) {
    if (vyxWaking != 0 || !canWakeVyxSide(true)) {
        post(engine, completion);
        return;
    }
    vyxWaking = 1;
    vyxWakeDone = completion;
    vyxWakeSem = 0;
    if (takeSem) {
        if (takeSemaphore(this, &VyxSteps::wakeLocked)) {
            vyxWakeSem = 1;
            return;
        }
    }
    VyxSteps::wakeLocked(this, 1);
}

void VyxSteps::wakeLocked(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    Disk* d = self->vyxMemberDisk(self->vyxPartnerSlot());
    if (!self->canWakeVyxSide(true) || d == nullptr) {
        wakeEnd(self, 0);
        return;
    }
    // Makes q read 1 while the volume is still degraded. On request this is what lets the disk
    // through: checkVyxDiskChange would otherwise send a partner that is out (p 1, q 0) back to
    // sleep before its rebuild began.
    self->vyxPartnerState = 1;
    d->flags &= ~kAsleep;
    d->updateUsable();
    if ((d->flags & DiskFlag::PoweredOff) != 0) {
        spin(d, true, QobEvent{&VyxSteps::wakeSpunUp, self, 0});
        return;
    }
    wakeSpunUp(self, 0);
}

void VyxSteps::wakeSpunUp(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    Disk* d = self->vyxMemberDisk(self->vyxPartnerSlot());
    if (d == nullptr) {
        wakeEnd(self, 0);
        return;
    }
    // Cleared only now that the disk has spun up, whereas the sleep bits went before the command.
    // The state change reported next, with 1 for a returning disk, then finds it fully online.
    d->flags &= ~DiskFlag::PoweredOff;
    d->updateUsable();
    self->engine->raidCfgMgr->whenDiskStateChanges(cfgDiskOf(self, d), 1, QobEvent{&VyxSteps::wakeEnd, self, 0});
}

void VyxSteps::wakeEnd(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    self->vyxWaking = 0;
    if (self->vyxWakeSem != 0) {
        self->vyxWakeSem = 0;
        releaseSemaphore(self);
    }
    // The update of the partner is the rebuild check's: from the log when
    // the mirror state is 2, else a whole copy.
    if (self->array != nullptr) {
        self->engine->eventQueue().post(QobEvent{&CfgArray::checkForRebuildCallback, self->array, 0});
    }
    const QobEvent done = self->vyxWakeDone;
    self->vyxWakeDone = QobEvent{};
    post(self->engine, done);
}

// Brings the master back by its flags alone, with no spin-up: the sleep and claim steps send the
// spin-down to the partner only. vyxPartnerState is set although this is the master, because it
// describes whichever side is out.
void RaidDev::wakeVyxMaster(const QobEvent& completion) {
    Disk* d = vyxMemberDisk(vyxMasterSlot());
    vyxPartnerState = 1;
    if (d != nullptr) {
        d->flags &= ~kAsleep;
        d->flags &= ~DiskFlag::PoweredOff;
        d->updateUsable();
    }
    engine->raidCfgMgr->whenDiskStateChanges(cfgDiskOf(this, d), 1, completion);
    if (array != nullptr) {
        engine->eventQueue().post(QobEvent{&CfgArray::checkForRebuildCallback, array, 0});
    }
}

// ---------------------------------------------------------------- deletion

bool RaidDev::vyxMountedApartForDelete() const { return recoveryMirror(this) && getVyxStatus().q == 2; }

// True means a side is being woken and the deletion must wait for the event; false means there is
// nothing to wait for and the event will not be posted. The partner is tried first, then the
// master.
bool RaidDev::wakeVyxForDelete(const QobEvent& then) {
    if (!recoveryMirror(this) || config == nullptr || config->deleteInProgress == 0) {
        return false;
    }
    const bool partnerSide = canWakeVyxSide(true);
    if (!partnerSide && !canWakeVyxSide(false)) {
        return false;
    }
    const Disk* d = vyxMemberDisk(partnerSide ? vyxPartnerSlot() : vyxMasterSlot());
    host::logPrint(3, "Deleting Vyx RaidDev %s: must make %s disk online first\n", config->name,
                   d != nullptr ? d->serial : "");
    // A side woken on request would be put back to sleep.
    config->clearFlags(CfgRaidDevFlag::RecoveryMirrorKeep);
    if (partnerSide) {
        wakeVyxPartner(false, then);
    } else {
        wakeVyxMaster(then);
    }
    return true;
}

// ---------------------------------------------------------------- actions

ULONG RaidDev::doVyxAction(ULONG sub, const QobEvent& completion, bool* done) {
    *done = false;
    engine->notifyUserEvent(kUserEventVyx);
    if (!recoveryMirror(this)) {
        return result(ConfigResult::VolumesNotNormal);
    }
    if (isMigrating() || (volume != nullptr && volume->migrating != 0) || getVolumeState() == kRaidMapFailed) {
        return result(ConfigResult::VolumesNotNormal);
    }
    const VyxStatus st = getVyxStatus();
    // The update of the side that is out; with keepMode every refusal is
    // an answer of its own: done, 0.
    const auto update = [&](bool keepMode) -> ULONG {
        ULONG r = ok();
        if (st.q == 1 || st.q == 2) {
            r = result(ConfigResult::VolumesNotNormal);
        } else if (st.p == 1) {
            if (canWakeVyxSide(true)) {
                // An update asked for by hand puts a continuous mirror into on-request mode, so
                // vyxMigrationEnded sends the partner back to sleep when it is up to date. Mode 4
                // passes keepMode, since it has just cleared that very flag.
                if (!keepMode && !vyxOnRequest()) {
                    config->setFlags(CfgRaidDevFlag::RecoveryMirrorKeep);
                }
                wakeVyxPartner(false, completion);
                return ok();
            }
            r = result(ConfigResult::DiskNotFound);
        } else if (st.p == 2) {
            if (canWakeVyxSide(false)) {
                wakeVyxMaster(completion);
                return ok();
            }
            r = result(ConfigResult::DiskNotFound);
        } else {
            r = result(ConfigResult::VolumesNotNormal);
        }
        if (keepMode) {
            *done = true;
            return ok();
        }
        return r;
    };
    switch (sub) {
        case 0:
            return update(false);
        case 1:
            if (st.p != 0) {
                return result(ConfigResult::VolumesNotNormal);
            }
            if (!canSleepVyxPartner()) {
                return result(ConfigResult::DiskNotFound);
            }
            // Without the on-request flag the rebuild check would take the sleeping partner for
            // one to be kept up to date on mains power, and would wake it again.
            if (!vyxOnRequest()) {
                config->setFlags(CfgRaidDevFlag::RecoveryMirrorKeep);
            }
            sleepVyxPartner(false, completion);
            return ok();
        case 2:
            return mountVyxPartner(completion, done);
        case 3:
            if (st.p != 0) {
                return result(ConfigResult::VolumesNotNormal);
            }
            partnerIndex = vyxPartnerSlot();
            if (config != nullptr) {
                config->vyxPartner = static_cast<ULONG>(partnerIndex);
            }
            *done = true;
            return ok();
        // Toggles the mode. Leaving on-request mode updates a sleeping partner at once on mains
        // power; otherwise it stays out until the power source changes. Entering it sends a
        // partner that is in step to sleep.
        case 4:
            if (vyxOnRequest()) {
                config->clearFlags(CfgRaidDevFlag::RecoveryMirrorKeep);
                if (st.p == 1 && engine->powerSource == kPowerSourceAc && st.q != 1 && st.q != 2) {
                    return update(true);
                }
                *done = true;
                return ok();
            }
            config->setFlags(CfgRaidDevFlag::RecoveryMirrorKeep);
            if (st.p == 0 && canSleepVyxPartner()) {
                sleepVyxPartner(false, completion);
                return ok();
            }
            *done = true;
            return ok();
        default:
            return result(ConfigResult::InvalidParameter);
    }
}

// Toggles the recovery mirror. On an existing one it drops the flags, the log and the mirror state
// and is done at once, leaving a plain RAID 1 volume. Otherwise all checks come before the first
// change, so a refusal leaves the volume as it was.
ULONG RaidDev::setVyxMode(ULONG parameter, const QobEvent& completion, bool* done) {
    *done = false;
    if (isMigrating() || (volume != nullptr && volume->migrating != 0)) {
        return result(ConfigResult::AlreadyMigrating);
    }
    if (volume == nullptr || volume->lowMap == nullptr || volume->lowMap->state > kRaidMapUninitialised) {
        return result(ConfigResult::VolumesNotNormal);
    }
    if ((config->flags & CfgRaidDevFlag::RecoveryMirror) != 0) {
        config->clearFlags(CfgRaidDevFlag::RecoveryMirror | CfgRaidDevFlag::RecoveryMirrorKeep);
        if (volume->fsMgr != nullptr) {
            volume->fsMgr->log->free();
        }
        volume->mirrorState = 0;
        volume->mirrorStatePresent = 0;
        volume->mirrorNeedsResync = 0;
        config->volume.recoveryMirrorSet = 0;
        config->volume.recoveryMirror = 0;
        *done = true;
        return ok();
    }
    RaidCfgMgr* manager = engine->raidCfgMgr;
    // The mirror must be the only volume of both the system and its array. getPbaOfFsLogArea below
    // relies on that too: it aborts the engine for an array without exactly one volume.
    if (manager->raidDevCount != 1 || array == nullptr || array->raidDevCount != 1 || array->raidDevs[0] != config) {
        return result(ConfigResult::VolumeTableFull);
    }
    if (volume->lowMap->level != 1 || volume->lowMap->memberCount != 2 || volume->fsMgr == nullptr) {
        return result(ConfigResult::InvalidRaidLevel);
    }
    if (array->getFreeMegabytes() >= kVyxMaxFreeMegabytes) {
        return result(ConfigResult::VolumesNotNormal);
    }
    if (size > kFsLogMaxVolumeSectors) {
        return result(ConfigResult::NotEnoughResources);
    }
    const ULONG64 area = array->getPbaOfFsLogArea();
    if (area == kFsLogNoArea) {
        return result(ConfigResult::NotEnoughSpace);
    }
    if (parameter >= kVyxModeParameterLimit) {
        return result(ConfigResult::InvalidParameter);
    }
    // Bit 8 of the parameter chooses the partner's slot and a nonzero low byte asks for on-request
    // mode. 0x101 makes slot 1 the partner, on request; 0x100 makes it the partner in continuous
    // mode. The limit of 512 leaves no higher bits.
    partnerIndex = static_cast<LONG>((parameter >> 8) & 1);
    config->vyxPartner = static_cast<ULONG>(partnerIndex);
    vyxPartnerState = 0;
    if ((parameter & 0xFF) != 0) {
        config->setFlags(CfgRaidDevFlag::RecoveryMirrorKeep);
    }
    config->setFlags(CfgRaidDevFlag::RecoveryMirror);
    vyxActionDone = completion;
    ULONG64 sectionSize = 0;
    ULONG sections = 0;
    logGeometry(this, &sectionSize, &sections);
    if (volume->fsMgr->log->getPageCount() != 0) {
        volume->fsMgr->log->free();
    }
    volume->fsMgr->alloc(sectionSize, sections, QobEvent{&VyxSteps::modeLogReady, this, 0});
    return ok();
}

// The mirror starts in step, with nothing to log. mirrorStatePresent must be set before the store,
// as the logging and the start-up code ignore a volume without it.
void VyxSteps::modeLogReady(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    RaidVol* vol = self->volume;
    vol->mirrorState = 0;
    vol->mirrorStatePresent = 1;
    vol->mirrorNeedsResync = 0;
    vol->fsLogWritten = 0;
    self->storeArrayMetadataAfter(QobEvent{&VyxSteps::modeStored, self, 0}, kMpbStoreConfigChange);
}

void VyxSteps::modeStored(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    const QobEvent done = self->vyxActionDone;
    self->vyxActionDone = QobEvent{};
    // In on-request mode the caller's completion is handed to the sleep, so it is answered only
    // after the partner has gone to sleep or the sleep was refused.
    if (self->vyxOnRequest()) {
        self->sleepVyxPartner(false, done);
        return;
    }
    post(self->engine, done);
}

// ---------------------------------------------------------------- the rebuild's end, the writes

void RaidDev::vyxMigrationEnded() {
    if (!recoveryMirror(this)) {
        return;
    }
    if (getVolumeState() != kRaidMapNormal && getVolumeState() != kRaidMapUninitialised) {
        vyxPartnerState = 3;
        return;
    }
    vyxPartnerState = 0;
    Disk* partner = vyxMemberDisk(vyxPartnerSlot());
    if (partner != nullptr) {
        partner->flags &= ~DiskFlag::PartnerWroteUnlogged;
    }
    if (vyxOnRequest()) {
        sleepVyxPartner(true, QobEvent{});
    }
}

// With the master out the partner takes writes that the master's log does not hold, and the flag
// records that on the disk. If the partner later is the side that is out with the flag still set,
// the log cannot describe the difference, so it is given up and the next update copies everything.
void RaidDev::vyxPartnerWrote() {
    if (!recoveryMirror(this)) {
        return;
    }
    Disk* partner = vyxMemberDisk(vyxPartnerSlot());
    if (partner == nullptr) {
        return;
    }
    const VyxStatus st = getVyxStatus();
    if (st.p == 1 && (partner->flags & DiskFlag::PartnerWroteUnlogged) != 0) {
        RaidVol::markFsLogLost(volume, 0);
        partner->flags &= ~DiskFlag::PartnerWroteUnlogged;
        partner->updateUsable();
    } else if (st.p == 2) {
        partner->flags |= DiskFlag::PartnerWroteUnlogged;
        partner->updateUsable();
    }
}

// Applies to continuous mode only: mains power wakes a partner that is out, any other source sends
// one that is in step to sleep. Requiring q 0 leaves alone a partner that is being updated, is
// mounted apart, or whose last rebuild failed.
void RaidDev::vyxPowerSourceChanged() {
    if (!recoveryMirror(this) || vyxOnRequest() || isMigrating()) {
        return;
    }
    const VyxStatus st = getVyxStatus();
    if (engine->powerSource == kPowerSourceAc) {
        if (st.p == 1 && st.q == 0) {
            wakeVyxPartner(true, QobEvent{});
        }
    } else if (st.p == 0 && canSleepVyxPartner()) {
        sleepVyxPartner(true, QobEvent{});
    }
}

void RaidDev::vyxActivated() {
    if (!recoveryMirror(this) || vyxOnRequest()) {
        return;
    }
    // A rebuild onto a disk the mirror's map does not hold is no update of
    // the partner: leave it be.
    if (isMigrating() && volume->migrType == MigrType::Rebuild && array != nullptr &&
        static_cast<LONG>(array->memberCount) > volume->lowMap->memberCount) {
        return;
    }
    const VyxStatus st = getVyxStatus();
    if (engine->powerSource == kPowerSourceDc) {
        // On battery an update in progress is stopped as well as a partner in step being put to
        // sleep; canSleepVyxPartner permits both in continuous mode.
        if (st.p == 0 || (st.p == 1 && st.q == 1)) {
            sleepVyxPartner(false, QobEvent{&RaidDev::vyxNoOp, this, 0});
        }
    } else if (engine->powerSource == kPowerSourceAc && st.p == 1) {
        wakeVyxPartner(false, QobEvent{&RaidDev::vyxNoOp, this, 0});
    }
}

// ---------------------------------------------------------------- the log area

ULONG64 CfgArray::computeFsLogArea(const CfgRaidMap& map) const {
    const ULONG64 extent = 2ull * map.stripSectors * map.stripeCount;
    ULONG64 usableEnd = getUsableEnd();
    if (sourceData != 0) {
        const ULONG64 smallest = getSmallestMemberCapacity();
        // The comparison keeps the subtraction from wrapping: a smallest member of 1000 gives 583,
        // one of 417 or less gives 0.
        usableEnd = smallest > 417 ? smallest - 417 : 0;
    }
    return fsLogAreaFor(map.startLba, extent, usableEnd);
}

// Calling this for an array without exactly one volume aborts the engine, so callers check
// raidDevCount beforehand; the kFsLogNoArea return is what they see when no place is found.
ULONG64 CfgArray::getPbaOfFsLogArea() const {
    if (raidDevCount != 1 || raidDevs[0] == nullptr) {
        host::logPrint(2, "CfgArray::getPbaOfFsLogArea: CfgArray::getPbaOfFsLogArea w/o exactly 1 RAID Dev\n");
        qobAbort(kQobAbortEngineCheck);
        return kFsLogNoArea;
    }
    return computeFsLogArea(raidDevs[0]->volume.maps[0]);
}

// ---------------------------------------------------------------- the rebuild check

bool CfgArray::checkVyxDiskChange(Disk* d) {
    if (raidDevCount != 1 || memberCount < 2 || raidDevs[0] == nullptr) {
        return true;
    }
    RaidDev* device = raidDevs[0]->raidDev;
    if (!recoveryMirror(device)) {
        return true;
    }
    const RaidDev::VyxStatus st = device->getVyxStatus();
    if (!present(d)) {
        return st.q != 2;
    }
    if (failedNotOffline(d) || (d->flags & DiskFlag::Formatting) != 0) {
        return true;
    }
    if (st.q == 2) {
        return false;
    }
    if (st.p == 0) {
        return true;
    }
    const bool onRequest = device->vyxOnRequest();
    bool keep;
    // The order matters, because battery power in continuous mode outranks an update already
    // announced. Otherwise q 1 admits the disk, a returning master is admitted only after a
    // rebuild that failed (q 3), and a partner only in continuous mode. So p 1, q 0 on mains wakes
    // a continuous partner but leaves an on-request one asleep.
    if (!onRequest && engine->powerSource != kPowerSourceAc && st.p == 1) {
        keep = false;
    } else if (st.q == 1) {
        keep = true;
    } else if (st.p == 2) {
        keep = st.q == 3;
    } else {
        keep = !onRequest;
    }
    Disk* partner = device->vyxMemberDisk(device->vyxPartnerSlot());
    Disk* master = device->vyxMemberDisk(device->vyxMasterSlot());
    if (!keep) {
        // The partner goes through the full sequence with store and spin-down. Any other disk is
        // only marked asleep and keeps spinning.
        if (d == partner) {
            device->sleepVyxPartner(true, QobEvent{});
        } else if ((d->flags & kAsleep) == 0) {
            d->flags |= kAsleep;
            d->updateUsable();
        }
        return false;
    }
    // The disk took writes that no log holds, so a partial update would miss them; the loss is
    // recorded before the rebuild can choose its source.
    if ((d->flags & DiskFlag::PartnerWroteUnlogged) != 0) {
        RaidVol::markFsLogLost(device->volume, 0);
        d->flags &= ~DiskFlag::PartnerWroteUnlogged;
    }
    if (d == partner && (d->flags & (DiskFlag::PoweredOff | DiskFlag::Offline)) != 0) {
        // A wake already under way ends with the rebuild check itself; a
        // second one would only post this check again and again while the
        // first waits for its disk.
        if (device->vyxWaking == 0) {
            device->wakeVyxPartner(true, QobEvent{&CfgArray::checkForRebuildCallback, this, 0});
        }
        return false;
    }
    if (d == master && (d->flags & DiskFlag::Offline) != 0) {
        d->flags &= ~kAsleep;
        d->updateUsable();
    }
    return true;
}

// ---------------------------------------------------------------- start-up

void CfgRaidDev::checkVyxRecover() {
    if ((flags & CfgRaidDevFlag::RecoveryMirror) == 0 || engine == nullptr) {
        return;
    }
    CfgRaidMap& map = volume.maps[0];
    if (map.level != 1 || map.memberCount != 2) {
        return;
    }
    Disk* disks[2] = {map.members[0].disk != nullptr ? map.members[0].disk->disk : nullptr,
                      map.members[1].disk != nullptr ? map.members[1].disk->disk : nullptr};
    for (Disk* d : disks) {
        // A side mounted apart does not stay so over a restart: it becomes an ordinary sleeping
        // member again, and the stored status 2 is reset to match.
        if (present(d) && (d->flags & DiskFlag::MountedApart) != 0) {
            d->flags &= ~DiskFlag::MountedApart;
            d->flags |= kAsleep;
            d->updateUsable();
            engine->notifyUserEvent(kUserEventDisk);
        }
    }
    if (vyxStatus[1] == 2) {
        vyxStatus[1] = 0;
    }
    // Bit 0 stands for the first disk and bit 1 for the second. There is nothing to do with no
    // disk at all, or with both present (3) and no failed slot.
    const ULONG a = (present(disks[0]) ? 1u : 0u) | (present(disks[1]) ? 2u : 0u);
    const LONG c = map.state == CfgMapState::Degraded || map.state == CfgMapState::Failed ? map.failedSlot : -1;
    if (a == 0 || (c == -1 && a == 3)) {
        return;
    }
    LONG d;
    // With both present the choice falls on the one the map does not call failed: failed slot 0
    // gives 1, anything else gives 0. If that disk is not fit for use, the other is taken. With
    // only one present there is no choice.
    if (a == 3) {
        d = c == 0 ? 1 : 0;
        if (!plainPresent(disks[d]) || failedNotOffline(disks[d])) {
            d ^= 1;
        }
    } else {
        d = a == 1 ? 0 : 1;
    }
    Disk* disk = disks[d];
    // A disk that is already usable and not failed needs no waking, which is the usual case of a
    // healthy master. One with a real failure cannot be helped by it.
    if (disk == nullptr || ((disk->flags & (DiskFlag::Usable | DiskFlag::Failed)) == DiskFlag::Usable) ||
        !plainPresent(disk) || failedNotOffline(disk)) {
        return;
    }
    const ULONG before = disk->flags;
    disk->flags &= ~kAsleep;
    disk->updateUsable();
    if (disk->flags != before) {
        engine->notifyUserEvent(kUserEventDisk);
    }
    if (map.members[d].disk != nullptr) {
        map.members[d].disk->knownBad = 0;
    }
    bool changed = false;
    // The failure moves to the other slot. If only disk 1 is present and slot 1 was marked failed,
    // d is 1, the failed slot becomes 0 and member 1 is cleared, so the volume comes up degraded
    // on the woken disk.
    if (c == d) {
        map.failedSlot = d ^ 1;
        changed = true;
    }
    if (map.state == CfgMapState::Failed) {
        map.state = CfgMapState::Degraded;
        changed = true;
    }
    if (map.memberState[d] != 0) {
        map.memberState[d] = 0;
        changed = true;
    }
    if (!changed) {
        return;
    }
    // The same pair of values markFsLogLost stores. The woken side becomes the source, and the log
    // describes what it lacked, not what the other side lacks, so the next update has to copy
    // everything.
    volume.recoveryMirrorSet = 1;
    volume.recoveryMirror = 1;
    host::logPrint(3,
                   "CfgRaidDev::checkVyxRecover: Vyx Dev %s: Sleeping disk %s had to be awoken to avoid failure, "
                   "fast sync log is lost\n",
                   name, disk->serial);
}

// Reports presence, one bit per member: 3 for both disks, 2 for the second alone. A nested map
// gives 0, the same as no disk present.
ULONG CfgRaidDev::getVyxRoles() const {
    const CfgRaidMap& map = volume.maps[0];
    if (map.nested()) {
        return 0;
    }
    ULONG roles = 0;
    const ULONG members = map.memberCount < kCfgMapMaxMembers ? map.memberCount : kCfgMapMaxMembers;
    for (ULONG m = 0; m < members && m < 2; ++m) {
        const CfgDisk* member = map.members[m].disk;
        if (member != nullptr && present(member->disk)) {
            roles |= 1u << m;
        }
    }
    return roles;
}

void ReadCfgMgr::prepareVyx() {
    RaidCfgMgr* manager = engine->raidCfgMgr;
    if (manager == nullptr) {
        return;
    }
    for (ULONG i = 0; i < manager->raidDevCount && i < kCfgRaidDevSlots; ++i) {
        CfgRaidDev* volume = manager->raidDevTable[i];
        RaidDev* device = volume != nullptr ? volume->raidDev : nullptr;
        if (device == nullptr || !recoveryMirror(device) || device->isMigrating()) {
            continue;
        }
        RaidMap* map = device->volume->lowMap;
        ULONG online = 0;
        ULONG offline = 0;
        Disk* lastOffline = nullptr;
        for (LONG m = 0; m < map->memberCount && m < kRaidMapMaxMembers; ++m) {
            Disk* d = map->members[m].disk;
            if (present(d)) {
                if ((d->flags & DiskFlag::Offline) != 0) {
                    ++offline;
                    lastOffline = d;
                } else {
                    ++online;
                }
            } else if (d != nullptr) {
                // A member that is not present may be a placeholder for a disk last handed to the
                // host. The real disk is found through it and loses its mounted-apart mark.
                Disk* real = engine->diskTable.findDiskForPlaceholder(d);
                if (real != nullptr && (real->flags & DiskFlag::Passthru) != 0 &&
                    (real->flags & DiskFlag::MountedApart) != 0) {
                    real->flags &= ~DiskFlag::MountedApart;
                }
            }
        }
        // The only member left is a sleeping one. Its Offline bit is lifted so the volume has a
        // disk to work with, and vyxPendingFail notes that this was done. With any member online
        // the sleeper is left asleep.
        if (online == 0 && offline == 1) {
            lastOffline->flags &= ~DiskFlag::Offline;
            lastOffline->updateUsable();
            device->vyxPendingFail = 1;
        }
    }
}

// A recovery mirror may be created only on a system without volumes, and any other volume only
// where the sole one is not a recovery mirror. With two or more volumes none needs checking, since
// a recovery mirror never shares the system.
bool RaidCfgMgr::checkRaidDevVyxCollision(bool creatingRecovery) const {
    bool allowed;
    if (creatingRecovery) {
        allowed = raidDevCount == 0;
    } else if (raidDevCount == 1 && raidDevTable[0] != nullptr) {
        allowed = (raidDevTable[0]->flags & CfgRaidDevFlag::RecoveryMirror) == 0;
    } else {
        allowed = true;
    }
    if (!allowed) {
        host::logPrint(4, "RaidCfgMgr::checkRaidDevVyxCollision: RaidQob::checkRaidDevVyxCollision Vyx Dev not only "
                          "Dev on system\n");
    }
    return allowed;
}

// ---------------------------------------------------------------- the log on disk

namespace {

// A recovery mirror whose log must be loaded: it was logging (state 2 or
// 3) when its metadata was written and holds no pages yet.
bool logToLoad(const RaidDev* device) {
    if (!recoveryMirror(device) || device->volume->fsMgr == nullptr) {
        return false;
    }
    const RaidVol* vol = device->volume;
    return vol->mirrorStatePresent != 0 && (vol->mirrorState == 2 || vol->mirrorState == 3) &&
           vol->fsMgr->log->getPageCount() == 0 && !vol->fsMgr->log->allocating();
}

// The log's pages fit the area the volume's extent sets aside for them: a
// log of another size than its area holds would read or write past it.
bool logFitsArea(const CfgArray* array, const RaidVol* vol) {
    const CfgRaidMap& map = array->raidDevs[0]->volume.maps[0];
    const ULONG64 areaSectors = fsLogAreaSectors(2ull * map.stripSectors * map.stripeCount);
    return static_cast<ULONG64>(vol->fsMgr->log->getPageCount()) * kFsLogSectorsPerPage <= areaSectors;
}

}  // namespace

void ReadCfgMgr::readFsLogs() {
    RaidCfgMgr* manager = engine->raidCfgMgr;
    if (manager == nullptr) {
        return;
    }
    fsLogReads = 1;  // held while the reads start
    for (ULONG i = 0; i < manager->raidDevCount && i < kCfgRaidDevSlots; ++i) {
        CfgRaidDev* volume = manager->raidDevTable[i];
        RaidDev* device = volume != nullptr ? volume->raidDev : nullptr;
        if (!logToLoad(device)) {
            continue;
        }
        ++fsLogReads;
        ULONG64 sectionSize = 0;
        ULONG sections = 0;
        logGeometry(device, &sectionSize, &sections);
        device->volume->fsMgr->alloc(sectionSize, sections,
                                     QobEvent{&ReadCfgMgr::fsLogAllocated, this, reinterpret_cast<ULONG_PTR>(device)});
    }
    // Gives back the count held above. With one log to read the count goes 1, 2, then 1 here, and
    // fsLogReadDone brings it to 0. Without the held count, a read that ended inside the loop
    // would finish the whole read while others were still to be started.
    if (--fsLogReads < 0) {
        fsLogReads = 0;
    }
}

void ReadCfgMgr::fsLogAllocated(void* context, ULONG_PTR word) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    auto* device = reinterpret_cast<RaidDev*>(word);
    RaidVol* vol = device->volume;
    FsMgr* fs = vol->fsMgr;
    CfgArray* array = device->array;
    const ULONG64 area = array != nullptr && array->raidDevCount == 1 ? array->getPbaOfFsLogArea() : kFsLogNoArea;
    // The log on disk is as of the volume's last clean store: a volume
    // dirty on disk took writes it may not hold.
    if (!vol->fsLogUsable() || area == kFsLogNoArea || !logFitsArea(array, vol) || vol->dirtyStatus != 0) {
        // No pages or no place: the log cannot be had back, and a partial
        // update would leave the partner wrong.
        RaidVol::markFsLogLost(vol, 0);
        fsLogReadDone(self, word);
        return;
    }
    // The log is read from the master, the disk storeFsLogFirst writes it to.
    fs->read(device->vyxMemberDisk(device->vyxMasterSlot()), area,
             QobEvent{&ReadCfgMgr::fsLogReadDone, self, word});
}

void ReadCfgMgr::fsLogReadDone(void* context, ULONG_PTR word) {
    auto* self = static_cast<ReadCfgMgr*>(context);
    auto* device = reinterpret_cast<RaidDev*>(word);
    RaidVol* vol = device != nullptr ? device->volume : nullptr;
    if (vol != nullptr && vol->mirrorState == 1) {
        host::logPrint(3, "ReadCfgMgr::fsLogReadDone: '%s' fast sync log not read back: the next update copies all\n",
                       device->name);
    }
    // Only the last outstanding read goes on to finish the configuration read; the earlier ones
    // just count down. A log that was lost comes here too, so that its count is returned.
    if (self->fsLogReads > 0 && --self->fsLogReads > 0) {
        return;
    }
    self->inProgress = 0;
    self->awaitingFinish = 1;
    finishRead(self);
}

// True means the log write was started and the metadata must wait for it, to go on from
// writeFsLogDone; false means the metadata can be written now. This order keeps metadata in state
// 2 or 3 from reaching the disk ahead of its log.
bool ArrayMpbMgr::storeFsLogFirst() {
    CfgArray* array = owner;
    if (array == nullptr || array->raidDevCount != 1 || array->raidDevs[0] == nullptr) {
        return false;
    }
    CfgRaidDev* volume = array->raidDevs[0];
    if ((volume->flags & CfgRaidDevFlag::RecoveryMirror) == 0) {
        return false;
    }
    RaidDev* device = volume->raidDev;
    if (!recoveryMirror(device)) {
        return false;
    }
    RaidVol* vol = device->volume;
    if (vol->mirrorStatePresent == 0 || (vol->mirrorState != 2 && vol->mirrorState != 3) || !vol->fsLogUsable()) {
        return false;
    }
    // A volume about to be marked clean needs its log written again even if an earlier copy is on
    // disk, because writes since then have added sections. At start-up the log of a clean volume
    // is believed, that of a dirty one is not. Any other store writes the log just once.
    const bool goingClean = vol->dirtyStatus != 0 && device->markingDirty == 0 && device->writesUnreplied == 0;
    if (!goingClean && vol->fsLogWritten != 0) {
        return false;
    }
    const ULONG64 area = array->getPbaOfFsLogArea();
    if (area == kFsLogNoArea || !logFitsArea(array, vol)) {
        // Done before the metadata is written, so the store that follows already says that the log
        // is lost.
        RaidVol::markFsLogLost(vol, 0);
        return false;
    }
    vol->fsLogWritten = 1;
    writesInFlight = 1;
    vol->fsMgr->write(device->vyxMemberDisk(device->vyxMasterSlot()), area,
                      QobEvent{&ArrayMpbMgr::fsLogStored, this, 0});
    return true;
}

void ArrayMpbMgr::fsLogStored(void* manager, ULONG_PTR) { static_cast<ArrayMpbMgr*>(manager)->writeFsLogDone(); }

// ---------------------------------------------------------------- the update of the partner

void RaidVol::vyxRebuildStarted() {
    if (mirrorStatePresent == 0 || !recoveryMirror(owner)) {
        return;
    }
    // From the log only onto the member that left (the partner itself,
    // back in place) and while the log kept everything; else all of it.
    const LONG m = rebuiltMemberIndex;
    // The rebuild target must sit in the very slot being rebuilt. A new disk placed elsewhere
    // holds none of the old data, and the logged sections alone would not fill it.
    const bool inPlace = m >= 0 && highMap != nullptr && m < highMap->memberCount &&
                         highMap->members[m].disk == rebuildTarget;
    // A restart resumes an update from the log it read back (state 3).
    if ((mirrorState == 2 || mirrorState == 3) && inPlace && fsLogUsable()) {
        mirrorState = 3;
        host::logPrint(4, "RaidVol::vyxRebuildStarted: '%s' updating from the fast sync log, %lu sections logged\n",
                       name(), static_cast<unsigned long>(fsMgr->log->countLoggedSections(0, fsMgr->log->getSectionCount())));
    } else {
        mirrorState = 1;
    }
    mirrorNeedsResync = 1;
    unitsSkipped = 0;
}

// The log is cleared and the state reset before vyxMigrationEnded, because that may put the
// partner to sleep and so begin a new log, which a later clear would wipe. If the volume did not
// become normal, log and state are kept for the next attempt.
void RaidVol::vyxRebuildFinished() {
    RaidDev* device = owner;
    if (mirrorStatePresent != 0 && recoveryMirror(device) && migrating == 0 &&
        (lowMap->state == kRaidMapNormal || lowMap->state == kRaidMapUninitialised)) {
        // The partner holds everything: the log starts afresh.
        if (fsLogUsable()) {
            fsMgr->log->clear();
        }
        mirrorState = 0;
        mirrorNeedsResync = 0;
        fsLogWritten = 0;
    }
    if (device != nullptr) {
        device->vyxMigrationEnded();
    }
}

// Clears the bits as the copy advances, so an interrupted update resumes with what is left. With
// sections of 256 sectors and a copy that reached sector 1000, 1000 / 256 = 3, and sections 0 to 2
// are cleared while the fourth keeps its bit.
void RaidVol::vyxSectionsCopied(ULONG64 endSector) {
    if (mirrorStatePresent == 0 || mirrorState != 3 || !fsLogUsable() || !recoveryMirror(owner)) {
        return;
    }
    FsLog* log = fsMgr->log;
    const ULONG64 size = log->getSectionSize();
    if (size == 0) {
        return;
    }
    // Only whole sections: one the walk has not passed the end of still
    // holds sectors the partner lacks.
    const ULONG64 whole = endSector / size;
    const ULONG end = whole < log->getSectionCount() ? static_cast<ULONG>(whole) : log->getSectionCount();
    for (ULONG s = log->getNextLoggedSection(0); s < end; s = log->getNextLoggedSection(s + 1)) {
        log->clearSection(s);
    }
}

// ---------------------------------------------------------------- mounted apart

// The side that is out is handed to the host as a read-only pass-through
// disk, so that files can be taken from it; taking it back makes it a
// sleeping member again. While it is apart the map keeps it failed, and the
// rebuild check leaves it alone (checkVyxDiskChange).
ULONG RaidDev::mountVyxPartner(const QobEvent& completion, bool* done) {
    const VyxStatus st = getVyxStatus();
    if (st.q == 2) {
        const LONG slot = st.p == 1 ? vyxPartnerSlot() : st.p == 2 ? vyxMasterSlot() : -1;
        Disk* d = slot >= 0 ? vyxMemberDisk(slot) : nullptr;
        if (d == nullptr || (d->flags & DiskFlag::MountedApart) == 0) {
            return result(ConfigResult::DiskNotFound);
        }
        vyxPartnerState = 0;
        vyxClaimDone = QobEvent{};
        vyxMountDisk = d;
        // The host's target of the disk goes first; the claim follows.
        vyxClaimEvent = QobEvent{&VyxSteps::claimRemoved, this, reinterpret_cast<ULONG_PTR>(d)};
        host::logicalDeviceRemoved(1, d->device, engine->host(), &vyxClaimEvent);
        *done = true;
        return ok();
    }
    if (st.q != 0) {
        return result(ConfigResult::DiskNotFound);
    }
    Disk* d = nullptr;
    // The partner can be handed over only in on-request mode, while a master that is out can be in
    // either mode. With both sides in, there is nothing to mount.
    if (st.p == 1 && vyxOnRequest()) {
        d = vyxMemberDisk(vyxPartnerSlot());
    } else if (st.p == 2) {
        d = vyxMemberDisk(vyxMasterSlot());
    } else {
        return result(ConfigResult::DiskNotFound);
    }
    if (!plainPresent(d) || (d->flags & DiskFlag::Offline) == 0 || failedNotOffline(d)) {
        return result(ConfigResult::VolumesNotNormal);
    }
    vyxMountDisk = d;
    vyxActionDone = completion;
    if ((d->flags & DiskFlag::PoweredOff) != 0) {
        d->flags &= ~kAsleep;
        d->updateUsable();
        spin(d, true, QobEvent{&VyxSteps::mountSpunUp, this, 0});
        return ok();
    }
    // A disk that is already spinning takes the same next step through the queue, so the caller
    // always returns before the mount proceeds.
    engine->eventQueue().post(QobEvent{&VyxSteps::mountSpunUp, this, 0});
    return ok();
}

void VyxSteps::mountSpunUp(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    Disk* d = self->vyxMountDisk;
    d->flags &= ~(DiskFlag::PoweredOff | kAsleep);
    d->flags |= DiskFlag::MountedApart | DiskFlag::Passthru;
    d->updateUsable();
    self->engine->notifyUserEvent(kUserEventDisk);
    // The first section is copied at the next update whatever happens to
    // the disk meanwhile.
    if (self->volume->fsLogUsable()) {
        self->volume->fsMgr->log->log(0, 512);
        self->volume->fsLogWritten = 0;  // the store below takes the mark to disk
    }
    self->vyxPartnerState = 2;
    self->storeArrayMetadataAfter(QobEvent{&VyxSteps::mountStored, self, 0}, kMpbStoreConfigChange);
}

// The host gets its target only now that the metadata records the side as mounted apart. The
// partition information is read first, once the disk is awake.
void VyxSteps::mountStored(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    Disk* d = self->vyxMountDisk;
    d->readPartitionInfo();
    host::createReadOnlyPassthroughTarget(self->engine->host(), d->device, d->addressKey);
    const QobEvent done = self->vyxActionDone;
    self->vyxActionDone = QobEvent{};
    post(self->engine, done);
}

void VyxSteps::claimRemoved(void* context, ULONG_PTR word) {
    auto* self = static_cast<RaidDev*>(context);
    auto* d = reinterpret_cast<Disk*>(word);
    CfgDisk* member = cfgDiskOf(self, d);
    if (member == nullptr) {
        host::logPrint(2, "RaidDev::claimVyxDisk: RaidQob::claimDisk for new disk, %s!\n", d->serial);
        qobAbort(kQobAbortEngineCheck);
        post(self->engine, self->vyxClaimDone);
        return;
    }
    const ULONG before = d->flags;
    d->flags &= ~(DiskFlag::Passthru | DiskFlag::MountedApart);
    d->flags |= DiskFlag::Claimed;
    d->updateUsable();
    if (d->flags != before) {
        self->engine->notifyUserEvent(kUserEventDisk);
    }
    member->knownBad = 0;
    self->vyxMountDisk = d;
    // Only the partner is spun down; a master taken back keeps running and goes straight to the
    // next step.
    if (d == self->vyxMemberDisk(self->vyxPartnerSlot())) {
        spin(d, false, QobEvent{&VyxSteps::claimSpunDown, self, 0});
        return;
    }
    claimSpunDown(self, 0);
}

void VyxSteps::claimSpunDown(void* context, ULONG_PTR) {
    // The power command's completion carries its status, not the disk.
    auto* self = static_cast<RaidDev*>(context);
    Disk* d = self->vyxMountDisk;
    if (d == nullptr) {
        post(self->engine, self->vyxClaimDone);
        return;
    }
    d->flags |= kAsleep;
    // PoweredOff is set for the partner alone, matching the spin-down in claimRemoved. The member
    // is marked known bad again because the map still holds it as failed.
    if (d == self->vyxMemberDisk(self->vyxPartnerSlot())) {
        d->flags |= DiskFlag::PoweredOff;
    }
    d->updateUsable();
    if (CfgDisk* member = cfgDiskOf(self, d)) {
        member->knownBad = 1;
    }
    self->storeArrayMetadataAfter(QobEvent{&VyxSteps::claimStored, self, 0}, kMpbStoreConfigChange);
}

void VyxSteps::claimStored(void* context, ULONG_PTR) {
    auto* self = static_cast<RaidDev*>(context);
    self->vyxMountDisk = nullptr;
    const QobEvent done = self->vyxClaimDone;
    self->vyxClaimDone = QobEvent{};
    post(self->engine, done);
    // A continuous-mode mirror brings the disk up to date at once.
    if (self->array != nullptr) {
        self->engine->eventQueue().post(QobEvent{&CfgArray::checkForRebuildCallback, self->array, 0});
    }
}

// The high byte is p and the low byte is q, refined by the mirror state: 4 for an update from the
// log, 5 for a partner that is out and needs a whole copy. A partner being updated from the log
// gives 0x104, one being copied whole 0x101, and one asleep with its log lost 0x105.
ULONG RaidDev::getVyxStatusWord() const {
    const VyxStatus st = getVyxStatus();
    const LONG state = volume != nullptr && volume->mirrorStatePresent != 0 ? volume->mirrorState : 0;
    ULONG code = static_cast<ULONG>(st.q);
    if (st.q == 1 && state == 3) {
        code = 4;
    } else if (st.p == 1 && st.q == 0 && state == 1) {
        code = 5;
    }
    return static_cast<ULONG>(st.p) << 8 | code;
}
