// Runtime D3 of one disk and its power commands.
#include "platform/PlatformContext.h"
#include "raid/config/CfgArray.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCachePowerTimer.h"
#include "raid/volume/RaidDev.h"

// Moves the disk into D0 or D3 through a requested state that is set before the host call, then
// settles on the result. A refused request puts back the state it started from: InD3 goes to
// D0Requested, then to InD0 on success or back to InD3 on failure. A call that finds the disk in
// any state but the opposite settled one does nothing, so repeated calls send nothing twice.
// Without an engine or platform context, or with osLevel below 3, powerState never changes here.
void Disk::sendRtd3(bool on) {
    PlatformContext* context = engine != nullptr ? host::platformContext(engine->host()) : nullptr;
    if (context == nullptr || context->osLevel < 3) {
        return;
    }
    if (on) {
        if (powerState != DiskPower::InD3) {
            return;
        }
        powerState = DiskPower::D0Requested;
        if (host::sendRtd3(device, true)) {
            powerState = DiskPower::InD0;
            host::logPrint(4, "Disk::sendRtd3: ptl %4x in D0\n", addressKey);
            if (engine->nvCachePower != nullptr) {
                engine->nvCachePower->noteDiskAwake();
            }
        } else {
            powerState = DiskPower::InD3;
            host::logPrint(4, "Disk::sendRtd3: ptl %4x D0 request failed\n", addressKey);
        }
        return;
    }
    if (powerState != DiskPower::InD0) {
        return;
    }
    powerState = DiskPower::D3Requested;
    if (host::sendRtd3(device, false)) {
        powerState = DiskPower::InD3;
        host::logPrint(4, "Disk::sendRtd3: ptl %4x in D3\n", addressKey);
        if (engine->nvCachePower != nullptr) {
            engine->nvCachePower->armed = 1;
        }
    } else {
        powerState = DiskPower::InD0;
        host::logPrint(4, "Disk::sendRtd3: ptl %4x D3 request failed\n", addressKey);
    }
}

// Sends one start or stop command on the disk's reserved power request. The caller's completion
// comes back by one of three routes: from powerMgmtDone after the command ran, or through the
// event queue when the disk is in D3 or the command could not be started.
void Disk::powerMgmt(ULONG kind, const QobEvent& completion) {
    UCHAR command = QobIoCmd::StartStopUnit;
    ULONG start = 0;
    switch (kind) {
    case DiskPowerKind::SpinUp:
        host::logPrint(4, "Disk::powerMgmt: %s: SpinUp\n", serial);
        // The flag goes before the command is sent and whatever its result; powerMgmtDone does not
        // touch it for a spin-up.
        flags &= ~DiskFlag::PoweredOff;
        updateUsable();
        start = 1;
        break;
    case DiskPowerKind::SpinDown:
        host::logPrint(4, "Disk::powerMgmt: %s: SpinDown\n", serial);
        break;
    case DiskPowerKind::Shutdown:
        host::logPrint(4, "Disk::powerMgmt: %s: Shutdown\n", serial);
        command = QobIoCmd::VolumeStop;
        break;
    case 3:
        host::logPrint(4, "Disk::powerMgmt: %s: unknown command %u\n", serial, static_cast<unsigned>(kind));
        break;
    default:
        break;
    }
    // Both are stored before the command goes out because powerMgmtDone reads them from the disk;
    // its own event carries only the disk pointer.
    powerMgmtEvent = completion;
    powerMgmtKind = kind;

    // A disk in D3, or on its way there, gets no command. A spin-up still has its flag cleared
    // above, while the other kinds set it here.
    if (powerState == DiskPower::InD3 || powerState == DiskPower::D3Requested) {
        host::logPrint(4, "Disk::powerMgmt: %s: already in D3\n", serial);
        if (kind != DiskPowerKind::SpinUp) {
            // Runtime D3 is off already: the stop has nothing left to do.
            flags |= DiskFlag::PoweredOff;
            updateUsable();
        }
        if (completion.callback != nullptr) {
            engine->eventQueue().post(completion.callback, completion.argument1, QobIoStatus{}.word());
        }
        return;
    }
    if (!startDiskIo(reservedMdr(DiskMdr::PowerMgmt), command, 0, start, nullptr, false,
                     QobEvent{&Disk::powerMgmtDone, this, 0}, 55, 0)) {
        host::logPrint(3, "Disk::powerMgmt: %s: startDiskIo has failed\n", "Disk::powerMgmt");
        MemberDiskReq* mdr = reservedMdr(DiskMdr::PowerMgmt);
        // The caller hears the request's own status when there is a request, and an
        // out-of-resources error when there is none.
        const QobIoStatus failed = mdr != nullptr ? mdr->request.ioStatus()
                                                  : QobIoStatus{kQobStatusError, QobIoDetail::OutOfResources};
        if (completion.callback != nullptr) {
            engine->eventQueue().post(completion.callback, completion.argument1, failed.word());
        }
    }
}

// The command's own result decides: a disk counts as powered off only when its
// stop succeeded, and the caller hears this request's status.
void Disk::powerMgmtDone(void* context, ULONG_PTR) {
    auto* self = static_cast<Disk*>(context);
    MemberDiskReq* mdr = self->reservedMdr(DiskMdr::PowerMgmt);
    const QobIoStatus status = mdr->request.ioStatus();
    // A failed stop leaves PoweredOff as it was.
    if (status.status == kQobStatusSuccess && self->powerMgmtKind != DiskPowerKind::SpinUp) {
        self->flags |= DiskFlag::PoweredOff;
        self->updateUsable();
    }
    // Copied first, since the callback may start another command on this disk and overwrite
    // powerMgmtEvent. The status word takes the place of the event's second argument.
    const QobEvent event = self->powerMgmtEvent;
    if (event.callback != nullptr) {
        event.callback(event.argument1, status.word());
    }
}

// ---------------------------------------------------------------- engine-wide pass

namespace {

// With no hook installed the answer is PowerUnknown, which powerMgmt turns into a PowerUp pass, so
// no disk is spun down.
LONG arraysState(RaidQob* engine) {
    return engine->arraysDiskPwrState != nullptr ? engine->arraysDiskPwrState(engine) : DiskPowerState::PowerUnknown;
}

// The arrays moved away from what the pass aimed at.
bool passOutdated(LONG state, LONG target) {
    // Unknown counts as PowerUp, as in powerMgmt. With target PowerUp, a state of PowerUnknown is
    // still current but PowerDown is outdated; with target PowerDown, PowerUnknown is outdated.
    return (state != target && state != DiskPowerState::PowerUnknown) ||
           (state == DiskPowerState::PowerUnknown && target == DiskPowerState::PowerDown);
}

}  // namespace

void RaidQob::powerMgmtCb(void* engine, ULONG_PTR) { static_cast<RaidQob*>(engine)->powerMgmt(); }

// Runs one pass over the disks that are neither configured nor passthrough, bringing them in line
// with the arrays' state. powerMgmtRunning stays set until powerMgmtDone, so calls made meanwhile
// return at once; powerMgmtDone makes up for them by reading the state again.
void RaidQob::powerMgmt() {
    if (powerMgmtRunning != 0) {
        return;
    }
    powerMgmtRunning = 1;
    const LONG state = arraysState(this);
    const LONG target = state == DiskPowerState::PowerUnknown ? DiskPowerState::PowerUp : state;
    if (powerMgmtOutstanding != 0) {
        // The pass still out re-reads the arrays' state when it ends and
        // runs again when it moved; nothing changes on the worker meanwhile.
        host::logPrint(3, "RaidQob::powerMgmt: RaidQob::powerMgmt currently in progress...\n");
        powerMgmtRunning = 0;
        return;
    }
    powerMgmtOutstanding = 0;
    powerMgmtTarget = target;
    powerMgmtFailure = QobIoStatus{0, 0};
    powerMgmtDoneEvent = QobEvent{&RaidQob::powerMgmtDone, this, static_cast<ULONG_PTR>(target)};
    const QobEvent diskDone{&RaidQob::powerMgmtDiskDone, this, 0};
    // allocDisk hands out slots from the front, so the first null slot ends the scan.
    for (powerMgmtCursor = 0; powerMgmtCursor < diskTable.usedCount; ++powerMgmtCursor) {
        Disk* disk = diskTable.slots[powerMgmtCursor];
        if (disk == nullptr) {
            break;
        }
        if (disk->slotFree != 0 || (disk->flags & (DiskFlag::Configured | DiskFlag::Passthru)) != 0) {
            continue;
        }
        // Counted before the command is issued, so that its completion finds the disk in the
        // count.
        ++powerMgmtOutstanding;
        if (target == DiskPowerState::PowerDown) {
            disk->powerMgmt(DiskPowerKind::SpinDown, diskDone);
        } else {
            // A PowerUp pass sends the disks no command; posting the completion lets it end by the
            // same countdown as a PowerDown pass.
            eventQueue().post(diskDone.callback, diskDone.argument1, QobIoStatus{}.word());
        }
    }
    // With no disk to wait for, nothing would count down to the end, and powerMgmtRunning would
    // stay set and block later passes.
    if (powerMgmtOutstanding == 0) {
        eventQueue().post(powerMgmtDoneEvent);
    }
}

void RaidQob::powerMgmtDiskDone(void* engine, ULONG_PTR statusWord) {
    auto* self = static_cast<RaidQob*>(engine);
    const QobIoStatus status = QobIoStatus::fromWord(static_cast<ULONG>(statusWord));
    if (status.status != kQobStatusSuccess) {
        // A later failure overwrites an earlier one. powerMgmtDone does not look at it, so a
        // failed spin-down alone does not repeat the pass.
        self->powerMgmtFailure = status;
    }
    // Keeps a completion that arrives at zero from taking the count negative and ending the pass
    // again.
    if (self->powerMgmtOutstanding == 0) {
        return;
    }
    if (--self->powerMgmtOutstanding == 0) {
        // Copied because powerMgmtDone may start a new pass, which overwrites powerMgmtDoneEvent.
        const QobEvent done = self->powerMgmtDoneEvent;
        done.callback(done.argument1, done.argument2);
    }
}

void RaidQob::powerMgmtDone(void* engine, ULONG_PTR target) {
    auto* self = static_cast<RaidQob*>(engine);
    // Must be cleared before the check below: powerMgmt returns at once while it is set.
    self->powerMgmtRunning = 0;
    if (passOutdated(arraysState(self), static_cast<LONG>(target))) {
        self->powerMgmt();
    }
}

// ---------------------------------------------------------------- host I/O

// Host I/O arrived: the volume runs again, and so must its array's disks.
void RaidDev::notifyIoActivity() {
    // Without an array there are no members to wake, so only the volume's own mark is cleared.
    if (array == nullptr) {
        volumeStopped = 0;
        return;
    }
    // The volume's mark and the array's state are checked separately. A stopped volume on an array
    // that is already up posts one event; if the array is not up either, two are posted.
    if (volumeStopped != 0) {
        volumeStopped = 0;
        engine->eventQueue().post(&CfgArray::diskPwrStateChangeNotifyCb, array,
                                  static_cast<ULONG_PTR>(DiskPowerState::PowerUp));
    }
    if (array->diskPowerState != DiskPowerState::PowerUp) {
        // Set here rather than left to the posted event, so the next host I/O finds PowerUp and
        // does not post again.
        array->diskPowerState = DiskPowerState::PowerUp;
        array->membersStoppedMask = 0;
        engine->eventQueue().post(&CfgArray::diskPwrStateChangeNotifyCb, array,
                                  static_cast<ULONG_PTR>(DiskPowerState::PowerUp));
    }
}
