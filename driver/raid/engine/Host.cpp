/*
 * Passes the engine's calls on to whichever routine table is currently installed, held in one
 * file-wide pointer. Each wrapper tests the table and then its own slot, so a partly filled table
 * works: an empty slot gives that wrapper's fallback and leaves the others unaffected. The pointer
 * is read several times within a call and without a lock, so the table must not be swapped or
 * uninstalled while calls are running.
 */
#include "raid/engine/Host.h"

namespace {
// Only the pointer is kept, so the table must outlive its installation. A slot changed in place
// takes effect at the next call.
const host::Services* gServices = nullptr;
}

namespace host {

void installServices(const Services* services) { gServices = services; }

const Services* installedServices() { return gServices; }

void readEngineParameter(Raidport* hostObject, ULONG index, ULONG* value, ULONG defaultValue) {
    // Checked before the table, so the installed routine is not entered with a null output
    // pointer.
    if (value == nullptr) {
        return;
    }
    // The default is applied here only when there is no routine to ask; otherwise it is handed on,
    // and the routine decides when it applies. With no table and a default of 30, *value becomes
    // 30 whatever the index.
    if (gServices == nullptr || gServices->readEngineParameter == nullptr) {
        *value = defaultValue;
        return;
    }
    gServices->readEngineParameter(hostObject, index, value, defaultValue);
}

void* CacheMemAlloc(Raidport* hostObject, ULONG bytes) {
    if (gServices == nullptr || gServices->cacheMemAlloc == nullptr) {
        return nullptr;
    }
    return gServices->cacheMemAlloc(hostObject, bytes);
}

// Without a routine the caller gets the same false as for a queue that cannot take the request
// now; only the log line tells the two apart. The request itself is left untouched.
bool startDiskIo(void* device, QobIoReq* request) {
    if (gServices == nullptr || gServices->startDiskIo == nullptr) {
        logPrint(2, "host::startDiskIo: no port layer to start the request on");
        return false;
    }
    return gServices->startDiskIo(device, request);
}

void enumComplete(Raidport* hostObject) {
    if (gServices != nullptr && gServices->enumComplete != nullptr) {
        gServices->enumComplete(hostObject);
    }
}

void updateCachedVolumeTargets(Raidport* hostObject) {
    if (gServices != nullptr && gServices->updateCachedVolumeTargets != nullptr) {
        gServices->updateCachedVolumeTargets(hostObject);
    }
}

PlatformContext* platformContext(Raidport* hostObject) {
    if (gServices == nullptr || gServices->platformContext == nullptr) {
        return nullptr;
    }
    return gServices->platformContext(hostObject);
}

void setPassThroughMode(Raidport* hostObject) {
    if (gServices != nullptr && gServices->setPassThroughMode != nullptr) {
        gServices->setPassThroughMode(hostObject);
    }
}

void startIntervalTimer(Raidport* hostObject, IntervalTimer* timer) {
    if (gServices != nullptr && gServices->startIntervalTimer != nullptr) {
        gServices->startIntervalTimer(hostObject, timer);
    }
}

bool sendRtd3(void* device, bool on) {
    if (gServices == nullptr || gServices->sendRtd3 == nullptr) {
        return false;
    }
    return gServices->sendRtd3(device, on);
}

void setComponentLatency(Raidport* hostObject, RaidDev* raidDev, ULONG64 latency) {
    if (gServices != nullptr && gServices->setComponentLatency != nullptr) {
        gServices->setComponentLatency(hostObject, raidDev, latency);
    }
}

bool sendRtd3AcpiPortMaskToBios(Raidport* hostObject, RaidDev* raidDev, bool enable, bool skipCached) {
    // False here looks the same to the caller as a refusal by the platform.
    if (gServices == nullptr || gServices->sendRtd3AcpiPortMaskToBios == nullptr) {
        return false;
    }
    return gServices->sendRtd3AcpiPortMaskToBios(hostObject, raidDev, enable, skipCached);
}

// All three outputs are written unconditionally, so none of the pointers may be null. They are
// cleared before the table is tested, which gives the caller defined values on the failure path
// too.
ULONG readPartitionExtent(ULONG64* extentEnd, void* device, UCHAR* kind, LONG* count) {
    *extentEnd = 0;
    *kind = 0;
    *count = 0;
    if (gServices == nullptr || gServices->readPartitionExtent == nullptr) {
        // Nonzero means failure. Without it, the zeros just stored would read as a drive that has
        // no partition table.
        return 1;
    }
    return gServices->readPartitionExtent(extentEnd, device, kind, count);
}

void createRaidTarget(Raidport* hostObject, RaidDev* raidDev, const TargetDescription* description, ULONG memberCount,
                      const UCHAR* memberAddresses, bool hidden) {
    if (gServices != nullptr && gServices->createRaidTarget != nullptr) {
        gServices->createRaidTarget(hostObject, raidDev, description, memberCount, memberAddresses, hidden);
    }
}

void createPassthroughTarget(Raidport* hostObject, void* device) {
    if (gServices != nullptr && gServices->createPassthroughTarget != nullptr) {
        gServices->createPassthroughTarget(hostObject, device);
    }
}

void createReadOnlyPassthroughTarget(Raidport* hostObject, void* device, ULONG address) {
    if (gServices != nullptr && gServices->createReadOnlyPassthroughTarget != nullptr) {
        gServices->createReadOnlyPassthroughTarget(hostObject, device, address);
    }
}

void logicalDeviceRemoved(ULONG kind, void* object, Raidport* hostObject, QobEvent* done) {
    // The early return keeps the log line for the case where nothing was handed over; in that case
    // done is not touched here.
    if (gServices != nullptr && gServices->logicalDeviceRemoved != nullptr) {
        gServices->logicalDeviceRemoved(kind, object, hostObject, done);
        return;
    }
    logPrint(2, "host::logicalDeviceRemoved: no port layer to remove the device");
}

void* findTargetByRaidDev(Raidport* hostObject, RaidDev* raidDev) {
    if (gServices == nullptr || gServices->findTargetByRaidDev == nullptr) {
        return nullptr;
    }
    return gServices->findTargetByRaidDev(hostObject, raidDev);
}

bool targetRemovable(void* target) {
    // A null target counts as removable, so the result of findTargetByRaidDev can be passed in
    // without a check.
    if (target == nullptr || gServices == nullptr || gServices->targetRemovable == nullptr) {
        return true;
    }
    return gServices->targetRemovable(target);
}

void volumeDeleted(Raidport* hostObject, RaidDev* raidDev) {
    if (gServices != nullptr && gServices->volumeDeleted != nullptr) {
        gServices->volumeDeleted(hostObject, raidDev);
    }
}

// The routine writes to a local, which is used only if it returns true. With known = 2, a failed
// query gives 2, while a successful one reporting 0 gives 0: a reported zero overrides the known
// value.
USHORT deviceEncryption(void* device, USHORT known) {
    USHORT indicator = 0;
    if (gServices == nullptr || gServices->deviceEncryption == nullptr || device == nullptr ||
        !gServices->deviceEncryption(device, &indicator)) {
        return known;
    }
    return indicator;
}

bool deviceStandby(void* device, UCHAR* supported, UCHAR* enabled, UCHAR* inStandby) {
    // The tests run left to right and stop at the first failure, so the routine is called only
    // with a table, a filled slot and a device.
    return gServices != nullptr && gServices->deviceStandby != nullptr && device != nullptr &&
           gServices->deviceStandby(device, supported, enabled, inStandby);
}

ULONG unitControl(void* device, ULONG type, void* parameters) {
    if (gServices == nullptr || gServices->unitControl == nullptr) {
        // Zero is the success value of a unit control, so an absent routine must answer with
        // something else.
        return 1;
    }
    return gServices->unitControl(device, type, parameters);
}

ULONG classifyRequest(Raidport* hostObject, SCSI_REQUEST_BLOCK* srb) {
    if (gServices == nullptr || gServices->classifyRequest == nullptr || srb == nullptr) {
        return 0;
    }
    return gServices->classifyRequest(hostObject, srb);
}

// The outputs start as "no hint" with a zero count, and the routine overwrites them if there is
// one. The pointers are written without a test and must be valid.
void getStreamPlacementHint(Raidport* hostObject, bool* none, bool* second, ULONG64* runs) {
    *none = true;
    *second = false;
    *runs = 0;
    if (gServices != nullptr && gServices->getStreamPlacementHint != nullptr) {
        gServices->getStreamPlacementHint(hostObject, none, second, runs);
    }
}

void setStreamPlacementHint(Raidport* hostObject, ULONG choice) {
    if (gServices != nullptr && gServices->setStreamPlacementHint != nullptr) {
        gServices->setStreamPlacementHint(hostObject, choice);
    }
}

void traceCachePolicyHint(const QobIoReq* request, ULONG raw) {
    if (gServices != nullptr && gServices->traceCachePolicyHint != nullptr && request != nullptr) {
        gServices->traceCachePolicyHint(request, raw);
    }
}

}  // namespace host
