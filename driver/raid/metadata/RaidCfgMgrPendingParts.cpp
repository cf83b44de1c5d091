// The configuration actions the request dispatcher hands on to, as they
// stand until their own implementations join the driver: each answers that
// it cannot be done, and the done-notification runs as soon as nothing is
// running. Replaced whole by the volume-action, disk-action and expansion
// code.
#include "raid/engine/Host.h"
#include "raid/metadata/CfgArray.h"
#include "raid/metadata/CfgDisk.h"
#include "raid/metadata/RaidCfgMgr.h"

namespace {
constexpr ULONG kNotImplemented = static_cast<ULONG>(ConfigResult::NotImplemented);
}  // namespace

ULONG RaidCfgMgr::triggerVolumeActions() { return kNotImplemented; }

ULONG RaidCfgMgr::triggerDiskActions() { return kNotImplemented; }

ULONG RaidCfgMgr::checkExpandArray() { return kNotImplemented; }

ULONG RaidCfgMgr::expandArray() { return kNotImplemented; }

ULONG RaidCfgMgr::parseMigration(const char*, ULONG, ULONG, ULONG) { return kNotImplemented; }

void RaidCfgMgr::resetConfigVolDeletesDone(void*, ULONG_PTR) {}

void RaidCfgMgr::setCfgActionsDoneNotify(CfgActionsDoneCallback callback, void* argument1, ULONG_PTR argument2) {
    if (doneNotifyPending != 0) {
        host::logPrint(2, "RaidCfgMgr::setCfgActionsDoneNotify called with notify pending");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    doneNotify = callback;
    doneNotifyArgument1 = argument1;
    doneNotifyArgument2 = argument2;
    doneNotifyPending = 1;
}

void RaidCfgMgr::notifyCfgActionsDone() {
    if (doneNotifyPending == 0 || createInProgress != 0 || volumeActionsRunning() || diskActionsRunning()) {
        return;
    }
    doneNotifyPending = 0;
    if (doneNotify != nullptr) {
        doneNotify(doneNotifyArgument1, doneNotifyArgument2);
    }
}
