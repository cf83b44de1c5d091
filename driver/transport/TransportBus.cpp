/*
 * Scans one path target by target: REPORT LUNS names the LUNs, each gets a device object and
 * discovery, and the outcome is compared with what stood there before. scanNext queues scanStep,
 * the step submits a request or starts a discovery, and reportLunsDone, discoveryDone or
 * deviceRemoved leads back to scanNext, until the targets run out and the owner's busScanDone is
 * called. The scan position lives in members between these calls, so one step at a time may run,
 * and beginScan must come before the first scanNext. Devices and identity slots outlast a scan, so
 * the next can spot a swapped disk.
 */
#include "transport/TransportBus.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "transport/DiscoveryData.h"
#include "transport/Trace.h"
#include "transport/Transport.h"
#include "transport/TransportOwner.h"



namespace {
constexpr ULONG kTargetTableTag = makePoolTag("trgt");
constexpr ULONG kReportLunsBytes = 512;
constexpr UCHAR kRotatingMediumWord217 = 1;  // 1 = not rotating

// Results for which discoveryDone compares identities when a device reports the same result twice;
// 10, 11, 18 and 19 are among those left out.
bool reusableResult(UCHAR r) { return r <= 9 || (r >= 12 && r <= 17) || r == 20; }

// Null in crash dump mode or without a context; waitForResources then gives a step up at once
// instead of waiting.
PlatformTimerList* timerListOf(PlatformContext* context) {
    return isCrashdumpMode() || context == nullptr ? nullptr : &context->timers;
}
}  // namespace

// ---------------------------------------------------------------- REPORT LUNS

ReportLunsRequest::ReportLunsRequest(TransportBus* owner, UCHAR targetId)
    : TransportRequest(owner), target(targetId), bus(owner) {
    initSrb(SRB_FUNCTION_EXECUTE_SCSI, owner->path, targetId, 0, SRB_FLAGS_DATA_IN, kReportLunsBytes, 30);
    srb.CdbLength = 12;
    memset(srb.Cdb, 0, sizeof(srb.Cdb));
    srb.Cdb[0] = SCSIOP_REPORT_LUNS;
    // Low byte of the allocation length: the target may return up to 255 bytes, that is the 8-byte
    // header and 30 whole entries of 8 bytes, which stays inside the 512-byte transfer.
    srb.Cdb[9] = 0xFF;
    srb.OriginalRequest = nullptr;
    retriesLeft = 0;
}

void ReportLunsRequest::complete() { bus->reportLunsDone(this); }

// The timer is not freed here, inside its own expiry; the scanStep queued by this call drops it.
void TransportBusTimer::onExpired() { bus->resourceWaitExpired(); }

// ---------------------------------------------------------------- construction

TransportBus::TransportBus(UCHAR pathNumber, UCHAR targets, UCHAR luns, Transport* transport, PlatformContext* context)
    : DeviceQueue(transport, context),
      path(pathNumber),
      targetCount(targets > kIdentitySlots ? static_cast<UCHAR>(kIdentitySlots) : targets),
      lunCount(luns),
      lastResult(0),
      scanTarget(0),
      scanLun(0),
      scanMode(0),
      devices(nullptr),
      lunList(nullptr),
      lunListIndex(0),
      lunListLength(0),
      singleLun(0),
      restartTarget(0),
      owner(transport),
      platformContext(context),
      rowPool(nullptr),
      removalsPending(0),
      reportLunsRetried(0),
      resourceWaits(0),
      resourceTimer(nullptr) {
    if (targets > kIdentitySlots) {
        // A slot per target holds what was seen there; a target without one
        // could never be told apart from a new disk.
        TP_TRACE(3, "TransportBus::TransportBus: path %u reports %u targets, %u scanned", path, targets, targetCount);
    }
    for (transport::DeviceIdentity& slot : identitySlots) {
        slot.clearAsEmptySlot();
    }
    memset(&scanCall, 0, sizeof(scanCall));
    // Without a table the bus stays usable as a queue: deviceAt answers null and setDevice
    // refuses.
    if (targetCount == 0 || lunCount == 0 || context == nullptr) {
        return;
    }
    PoolOwner* poolOwner = &context->poolOwner;
    devices = static_cast<TransportDevice***>(allocatePool(poolOwner, targetCount * sizeof(void*), kTargetTableTag));
    if (devices == nullptr) {
        TP_TRACE(2, "TransportBus::TransportBus: no device table for path %u", path);
        return;
    }
    memset(devices, 0, targetCount * sizeof(void*));
    void* poolMemory = allocatePool(poolOwner, sizeof(BlockPool), kBlockPoolTag);
    if (poolMemory != nullptr) {
        rowPool = new (poolMemory) BlockPool;
        rowPool->init(poolOwner, lunCount * sizeof(void*), targetCount, 3);
        // A row that cannot be had stays null, and deviceAt then reports no device for that whole
        // target.
        for (ULONG t = 0; t < targetCount; ++t) {
            void* row = rowPool->alloc();
            if (row != nullptr) {
                memset(row, 0, lunCount * sizeof(void*));
            }
            devices[t] = static_cast<TransportDevice**>(row);
        }
    }
    // Rounded up to a multiple of 4: 1 LUN gives 4 bytes, 8 give 8, 9 give 12. reportLunsDone
    // clears the list with the same formula, so the two must change together.
    const ULONG listBytes = (static_cast<ULONG>(lunCount) + 3) & ~3u;
    lunList = static_cast<UCHAR*>(allocatePool(poolOwner, listBytes, kTargetTableTag));
    if (lunList != nullptr) {
        memset(lunList, 0, listBytes);
    }
}

TransportBus::~TransportBus() { dropResourceTimer(); }

// May be called with no timer. The context needs no check, because waitForResources creates a
// timer only when the context supplied a timer list.
void TransportBus::dropResourceTimer() {
    if (resourceTimer == nullptr) {
        return;
    }
    resourceTimer->cancel();
    resourceTimer->~TransportBusTimer();
    freePool(&platformContext->poolOwner, resourceTimer);
    resourceTimer = nullptr;
}

TransportDevice* TransportBus::deviceAt(UCHAR target, UCHAR lun) const {
    if (devices == nullptr || target >= targetCount || lun >= lunCount || devices[target] == nullptr) {
        return nullptr;
    }
    return devices[target][lun];
}

// Overwrites the entry without freeing what it held, so callers first make sure that deviceAt
// returns null there.
void TransportBus::setDevice(UCHAR target, UCHAR lun, TransportDevice* device) {
    if (devices == nullptr || target >= targetCount || lun >= lunCount || devices[target] == nullptr) {
        TP_TRACE(2, "TransportBus::setDevice: %u:%u:%u outside the table", path, target, lun);
        return;
    }
    devices[target][lun] = device;
}

// ---------------------------------------------------------------- the scan

void TransportBus::beginScan(bool singleLunTable) {
    // A wait left over from an earlier scan would otherwise expire into the new one and queue a
    // step of its own.
    dropResourceTimer();
    scanCall.prepare(&TransportBus::scanStep, platformContext != nullptr ? platformContext->firstUserExtension() : nullptr,
                     this, nullptr);
    if (OsServices* os = getOsServices(); os != nullptr) {
        os->initializeDpc(&scanCall);
    }
    // With singleLun set, advance ignores the rest of a LUN list, and on path 0 scanStep consults
    // the firmware disk entries first.
    singleLun = singleLunTable ? 1 : 0;
    scanTarget = 0;
    scanLun = 0;
    lunListIndex = 0;
    lunListLength = 0;
    restartTarget = 0;
    removalsPending = 0;
    reportLunsRetried = 0;
    resourceWaits = 0;
}

// Queues the step instead of running it, so a long run of targets and LUNs does not nest calls on
// the stack. Skipped targets are passed in the loop for the same reason.
void TransportBus::scanNext(ULONG mode) {
    for (;;) {
        if (scanTarget >= targetCount) {
            if (owner != nullptr) {
                owner->busScanDone();
            }
            return;
        }
        TransportDevice* device = deviceAt(scanTarget, scanLun);
        if (device == nullptr || device->poweredDown == 0) {
            break;
        }
        // A powered-down disk is not woken by a scan: its whole target waits.
        TP_TRACE(4, "TransportBus::scanNext: %u:%u:%u powered down, target skipped", path, scanTarget, scanLun);
        ++scanTarget;
        scanLun = 0;
        lunListIndex = 0;
        lunListLength = 0;
        reportLunsRetried = 0;
        // The next target has no LUN list yet, so it must begin with REPORT LUNS even if the
        // skipped one was to be examined.
        mode = 0;
    }
    // Stored before the call is queued, because scanStep reads it and may run at once.
    scanMode = mode;
    OsServices* os = getOsServices();
    if (os == nullptr || !os->queueDpc(&scanCall)) {
        TP_TRACE(2, "TransportBus::scanNext: path %u scan call already queued", path);
    }
}

void TransportBus::scanStep(KDPC*, PVOID, PVOID busPointer, PVOID) {
    auto* bus = static_cast<TransportBus*>(busPointer);
    bus->dropResourceTimer();  // its expiry has run by now
    PlatformContext* context = bus->platformContext;
    // This check comes before scanMode is looked at, so a matching disk gets no REPORT LUNS. An
    // entry matches when its port equals the target and its word 217 is not 1: a disk reporting
    // 7200 there goes to probeLunZero, one reporting 1 takes the normal path. At most three
    // entries are tried, so a count of 5 is cut to 3.
    if (bus->singleLun != 0 && bus->path == 0 && context != nullptr) {
        const ULONG entries = context->firmwareDisks.entryCount < 3 ? context->firmwareDisks.entryCount : 3;
        for (ULONG i = 0; i < entries; ++i) {
            const FirmwareDiskEntry& entry = context->firmwareDisks.entries[i];
            if (entry.portNumber == bus->scanTarget &&
                transport::identifyWord(entry.identify, 217) != kRotatingMediumWord217) {
                bus->probeLunZero();
                return;
            }
        }
    }
    switch (bus->scanMode) {
    case 0: {
        void* block = bus->owner->allocRequestBlock();
        if (block == nullptr) {
            bus->waitForResources("REPORT LUNS");
            return;
        }
        // Only waits in a row count towards the limit; a step that got its object starts the count
        // afresh.
        bus->resourceWaits = 0;
        auto* request = new (block) ReportLunsRequest(bus, bus->scanTarget);
        bus->submit(request);
        return;
    }
    case 1:
        bus->examine();
        return;
    default:
        TP_TRACE(2, "TransportBus::scanStep: path %u unknown scan mode %u", bus->path, bus->scanMode);
        return;
    }
}

// Prepares one LUN for discovery. lastResult must hold the earlier result before discovery
// overwrites device->result, since discoveryDone judges the device by the pair; for a new object
// that is kDeviceResultNone.
void TransportBus::examine() {
    TransportDevice* device = deviceAt(scanTarget, scanLun);
    if (device == nullptr) {
        void* block = owner->devicePool != nullptr ? owner->devicePool->alloc() : nullptr;
        if (block == nullptr) {
            waitForResources("device");
            return;
        }
        device = new (block) TransportDevice(this, scanTarget, scanLun, owner, platformContext);
        setDevice(scanTarget, scanLun, device);
        lastResult = kDeviceResultNone;
    } else {
        // Must come before identity.clear() below, or the slot would receive an empty identity and
        // the comparison would have nothing to go by.
        saveIdentity(device);
    }
    resourceWaits = 0;
    device->setFlags(DeviceQueueFlag::Rediscovering);
    device->identity.clear();
    memset(device->worldWideName, 0, sizeof(device->worldWideName));
    device->startDiscovery();
}

// No request or device object now: the step is tried again shortly, traced
// each time. One that keeps finding nothing goes on without it, keeping what
// the bus already knows of the target, so the adapter's scan always ends.
void TransportBus::waitForResources(const char* what) {
    ++resourceWaits;
    TP_TRACE(2, "TransportBus::waitForResources: %u:%u:%u no %s object (wait %u)", path, scanTarget, scanLun, what,
             resourceWaits);
    // The 1st to 50th shortage in a row each start a 100 ms timer, about 5 seconds in all; the
    // 51st falls through and gives the step up. A timer that cannot be allocated gives it up at
    // once.
    if (resourceWaits <= kResourceWaits && timerListOf(platformContext) != nullptr) {
        dropResourceTimer();
        void* memory = allocatePool(&platformContext->poolOwner, sizeof(TransportBusTimer), kTargetTableTag);
        if (memory != nullptr) {
            resourceTimer = new (memory) TransportBusTimer(timerListOf(platformContext), this);
            resourceTimer->start(kResourceWaitMs);
            return;
        }
    }
    resourceWaits = 0;
    // Without a LUN list the whole target is passed over, its devices staying in the table. In
    // mode 1 only the current LUN is lost, as advance goes on with the next one listed.
    if (scanMode == 0) {
        ++scanTarget;
        scanLun = 0;
        lunListIndex = 0;
        lunListLength = 0;
        reportLunsRetried = 0;
        scanNext(0);
    } else {
        advance();
    }
}

// Target, LUN and mode have not moved during the wait, so the same step is repeated.
void TransportBus::resourceWaitExpired() { scanNext(scanMode); }

// The counterpart of examine for a disk found in the firmware entries. It fixes the LUN at 0 and,
// unlike examine, sets no Rediscovering flag and leaves the world-wide name as it is.
void TransportBus::probeLunZero() {
    scanLun = 0;
    TransportDevice* device = deviceAt(scanTarget, 0);
    if (device == nullptr) {
        void* block = owner->devicePool != nullptr ? owner->devicePool->alloc() : nullptr;
        if (block == nullptr) {
            waitForResources("device");
            return;
        }
        device = new (block) TransportDevice(this, scanTarget, 0, owner, platformContext);
        setDevice(scanTarget, 0, device);
        lastResult = kDeviceResultNone;
    } else {
        saveIdentity(device);
    }
    resourceWaits = 0;
    device->identity.clear();
    device->identifyFromFirmwareTable();
}

void TransportBus::reportLunsDone(TransportRequest* request) {
    // The old list goes before the status is looked at, so that on a failure advance cannot walk
    // LUNs from an earlier answer.
    if (lunList != nullptr) {
        memset(lunList, 0, (static_cast<ULONG>(lunCount) + 3) & ~3u);
    }
    lunListLength = 0;
    lunListIndex = 0;
    const UCHAR status = SRB_STATUS(request->srb.SrbStatus);
    if (status == SRB_STATUS_SUCCESS) {
        reportLunsRetried = 0;
        // lunCount is passed as the limit and is at most 255, so 256 entries are enough.
        UCHAR luns[256];
        const transport::LunList list =
            transport::readLunList(request->dataBuffer, request->srb.DataTransferLength, lunCount, luns);
        // The target did answer, so its devices are kept; with the list length at 0, advance moves
        // on to the next target.
        if (list.result == transport::LunListResult::FirstNotZero) {
            TP_TRACE(3, "TransportBus::reportLunsDone: %u:%u the LUN list does not start with LUN 0", path,
                     scanTarget);
            advance();
            return;
        }
        if (list.cutShort) {
            TP_TRACE(3, "TransportBus::reportLunsDone: %u:%u LUN list cut at %u of %u entries", path, scanTarget,
                     list.taken, list.entries);
        }
        if (lunList != nullptr) {
            memcpy(lunList, luns, list.taken);
            lunListLength = list.taken;
        }
        // The length is also 0 when the list buffer could not be allocated; the target is then
        // passed over without removing anything.
        if (lunListLength != 0) {
            scanLun = lunList[0];
            scanNext(1);
        } else {
            advance();
        }
        return;
    }
    // One failed REPORT LUNS (a time-out, a reset while it ran) of a target
    // that holds devices is asked once more before the target counts as
    // gone: a transient fault must not take members away from their arrays.
    bool holdsDevices = false;
    for (UCHAR lun = 0; lun < lunCount; ++lun) {
        holdsDevices = holdsDevices || deviceAt(scanTarget, lun) != nullptr;
    }
    // A target without devices is not asked again, as there is nothing to lose. For one with
    // devices the flag lasts until a success, a second failure or a move to another target, so the
    // second failure in a row removes them.
    if (holdsDevices && reportLunsRetried == 0) {
        reportLunsRetried = 1;
        TP_TRACE(3, "TransportBus::reportLunsDone: %u:%u REPORT LUNS failed with %#x, asked again", path, scanTarget,
                 request->srb.SrbStatus);
        scanNext(0);
        return;
    }
    reportLunsRetried = 0;
    TP_TRACE(3, "TransportBus::reportLunsDone: %u:%u REPORT LUNS failed with %#x, target gone", path, scanTarget,
             request->srb.SrbStatus);
    removeTargetDevices(scanTarget);
}

// The target did not answer: its devices go. Disks the engine knows finish
// their removal later; the scan goes on once, after the last of them.
void TransportBus::removeTargetDevices(UCHAR target) {
    removalsPending = 1;  // guard: no removal may continue the scan while more are being started
    for (UCHAR lun = 0; lun < lunCount; ++lun) {
        TransportDevice* device = deviceAt(target, lun);
        if (device == nullptr) {
            continue;
        }
        // Nothing was ever recorded for this object, so it is freed without telling the owner.
        if (device->result == kDeviceResultNone) {
            freeDevice(device);
            continue;
        }
        lastResult = device->result;
        // Counted before the call, so that a removal ending inside it finds its own count. With
        // two such devices the counter goes 1, 2, 3; the closing endRemoval makes it 2, and the
        // second deviceRemoved brings it to 0 and moves the scan on. deviceRemoved frees the
        // device, so it must not be touched here after the call.
        if (device->result == 0) {
            ++removalsPending;
            owner->removeDevice(device);
        } else {
            owner->removeDevice(device);
            freeDevice(device);
        }
    }
    scanLun = 0;
    endRemoval();
}

// Gives up one count and continues the scan when none is left. A counter already at 0 is not
// decremented, which would wrap it, and the scan simply continues.
void TransportBus::endRemoval() {
    if (removalsPending != 0 && --removalsPending != 0) {
        return;
    }
    continueAfterDevice();
}

void TransportBus::advance() {
    // Looked up afresh, because discoveryDone or a removal may have freed the device; it has to
    // happen before the position moves.
    if (TransportDevice* device = deviceAt(scanTarget, scanLun); device != nullptr) {
        device->clearFlags(DeviceQueueFlag::Rediscovering);
    }
    // For a list of 0, 2, 5 the index goes 0, 1, 2 and scanLun follows it; at index 2 the test 3 <
    // 3 fails and the next target begins.
    if (singleLun == 0 && lunList != nullptr && lunListLength != 0 &&
        static_cast<ULONG>(lunListIndex) + 1 < lunListLength) {
        ++lunListIndex;
        scanLun = lunList[lunListIndex];
        scanNext(1);
        return;
    }
    ++scanTarget;
    lunListIndex = 0;
    lunListLength = 0;
    scanLun = 0;
    reportLunsRetried = 0;
    scanNext(0);
}

void TransportBus::continueAfterDevice() {
    // After a replacement the same target is asked again from REPORT LUNS, so that what is there
    // now gets a new object in the emptied table entry. The flag is cleared first, otherwise the
    // target would restart without end.
    if (restartTarget != 0) {
        restartTarget = 0;
        scanLun = 0;
        lunListIndex = 0;
        lunListLength = 0;
        reportLunsRetried = 0;
        scanNext(0);
        return;
    }
    advance();
}

// Compares the result before discovery (l) with the one now (r). Equal: the device stays unless
// its identity differs. None before: it is new and goes on scanResults. None now: it is kept as it
// was. Two different real results, say 0 before and 5 now: the device is removed and the target
// scanned again.
void TransportBus::discoveryDone(TransportDevice* device) {
    const UCHAR l = lastResult;
    UCHAR r = device->result;
    const UCHAR target = device->targetId();
    const transport::DeviceIdentity* slot = target < kIdentitySlots ? &identitySlots[target] : nullptr;
    bool changed = false;
    if (l == r) {
        if (reusableResult(r)) {
            if (device->spinUpNeeded == 0 && slot != nullptr && !device->identity.sameDiskAs(*slot)) {
                TP_TRACE(3,
                         "TransportBus::discoveryDone: %u:%u:%u changed: serial %.40s (%u bytes/block) was %.40s "
                         "(%u bytes/block), marker %u",
                         path, target, device->lunId(), device->identity.serial, device->identity.logicalBlockBytes,
                         slot->serial, slot->logicalBlockBytes, slot->marker);
                identitySlots[target].marker = 0;
                changed = true;
            }
        } else if (l == kDeviceResultNone) {
            TP_TRACE(4, "TransportBus::discoveryDone: %u:%u:%u nothing found", path, target, device->lunId());
            // The object was made only for this examination. changed stays false here, so the
            // cleared pointer is not used below.
            freeDevice(device);
            device = nullptr;
        }
    } else if (l == kDeviceResultNone) {
        KLOCK_QUEUE_HANDLE handle;
        owner->lock.acquire(&handle);
        // A link can be on one list at a time, so a device still waiting there is not appended
        // twice. The owner's lock guards scanResults.
        if (!device->scanLink.queued()) {
            owner->scanResults.append(&device->scanLink);
        }
        owner->lock.release(&handle);
        // The slot now describes this device: a slot still marked for a
        // device removed before would make the next scan take the new one
        // for changed as well, and remove it again on every scan.
        if (slot != nullptr) {
            identitySlots[target] = device->identity;
            identitySlots[target].marker = 0;
        }
        TP_TRACE(4, "TransportBus::discoveryDone: %u:%u:%u new device of type %u", path, target, device->lunId(), r);
    } else if (r == kDeviceResultNone) {
        // It did not answer this time: it stays what it was, with the
        // identity it had, so that the next scan still knows it.
        device->result = l;
        // Discovery began by clearing the identity, so it is restored from the slot, which
        // saveIdentity filled from this same device. The device's own marker survives the copy.
        if (slot != nullptr) {
            const UCHAR marker = device->identity.marker;
            device->identity = *slot;
            device->identity.marker = marker;
            device->identity.emptySlotWord = 0;
        }
        TP_TRACE(3, "TransportBus::discoveryDone: %u:%u:%u did not answer, kept as type %u", path, target,
                 device->lunId(), l);
    } else {
        changed = true;
    }
    if (changed) {
        // Set before the removal starts, since the removal's end reads it in continueAfterDevice.
        // The old result is put back as well, so that the device is removed as what it was known
        // to be and not as what was just found.
        restartTarget = 1;
        device->result = l;
        if (l == 0) {
            ++removalsPending;
            owner->removeDevice(device);  // the scan goes on from deviceRemoved
            return;
        }
        owner->removeDevice(device);
        TP_TRACE(4, "TransportBus::discoveryDone: %u:%u:%u type %u replaced", path, target, device->lunId(), l);
        freeDevice(device);
    }
    continueAfterDevice();
}

void TransportBus::saveIdentity(TransportDevice* device) {
    const UCHAR target = device->targetId();
    lastResult = device->result;
    if (target >= kIdentitySlots) {
        return;
    }
    // The slot's mark is carried through the copy below; without this line, saving an identity
    // would wipe the note that a device was removed there.
    device->identity.marker = identitySlots[target].marker;
    identitySlots[target] = device->identity;
}

void TransportBus::deviceRemoved(TransportDevice* device) {
    const UCHAR target = device->targetId();
    TP_TRACE(4, "TransportBus::deviceRemoved: %u:%u:%u", path, target, device->lunId());
    if (target < kIdentitySlots) {
        // The mark stays until discoveryDone records a new device for this target or finds a
        // changed one, and identityMarked reports it meanwhile.
        identitySlots[target].marker = 1;
    }
    freeDevice(device);
    if (removalsPending == 0) {
        // Not a removal the scan waits for (a device retired outside a scan).
        return;
    }
    endRemoval();
}

// Takes a device out of use and returns its block. The order matters: out of the table first so
// that deviceAt no longer finds it, then its requests are ended, then the scan list and timers let
// go of it, and only then is it destroyed. Callers must not use the pointer afterwards.
void TransportBus::freeDevice(TransportDevice* device) {
    if (device == nullptr) {
        return;
    }
    const UCHAR target = device->targetId();
    const UCHAR lun = device->lunId();
    if (deviceAt(target, lun) == device) {
        devices[target][lun] = nullptr;
    } else {
        TP_TRACE(2, "TransportBus::freeDevice: %u:%u:%u not in the table", path, target, lun);
    }
    // Nothing of the device may outlive it: what still waits, for a start or
    // for a retry, fails; what the child still holds ends as failed and its
    // late answer touches nothing.
    device->gone = 1;
    device->flush(SRB_STATUS_INVALID_TARGET_ID);
    device->endRetries(SRB_STATUS_INVALID_TARGET_ID);
    if (device->outstandingCount() != 0) {
        device->abandonOutstanding(SRB_STATUS_NO_DEVICE);
    }
    if (owner != nullptr) {
        KLOCK_QUEUE_HANDLE handle;
        owner->lock.acquire(&handle);
        // The device may still wait on scanResults for the owner; its link lies inside the block
        // about to be freed, so it has to come off under the lock.
        if (device->scanLink.list == &owner->scanResults) {
            owner->scanResults.remove(&device->scanLink);
        }
        owner->lock.release(&handle);
    }
    device->retireTimer.cancel();
    device->reapplyTimer.cancel();
    device->temperatureTimer.cancel();
    // Told before the destructor runs, while the object can still be read.
    if (owner != nullptr && owner->raidport != nullptr) {
        owner->raidport->deviceFreed(device);
    }
    // The device was built with placement new in a pool block, so the destructor is called by hand
    // and the block goes back separately.
    device->~TransportDevice();
    if (owner != nullptr && owner->devicePool != nullptr) {
        owner->devicePool->free(device);
    }
}
