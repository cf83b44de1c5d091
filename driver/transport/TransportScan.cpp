// The transport's side of the bus scan: starting every bus, counting the buses
// that finished, reporting the devices found to the RAID port layer once per
// scan (or scanning again when a bus change came meanwhile), and retiring a
// device from the RAID port layer and the engine.
#include <string.h>

#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "raid/engine/RaidQob.h"
#include "transport/Trace.h"
#include "transport/Transport.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"
#include "transport/TransportOwner.h"

namespace {

// User-mode notification of a device that went away.
constexpr ULONG64 kDeviceRemovedEventBit = 0x2;

UnitAddressKey keyOf(ULONG address) {
    return UnitAddressKey::make(static_cast<UCHAR>(address), static_cast<UCHAR>(address >> 8),
                                static_cast<UCHAR>(address >> 16));
}

// The device goes back to its bus, which frees it and goes on with its scan.
void handDeviceBack(void* devicePointer) {
    auto* device = static_cast<TransportDevice*>(devicePointer);
    if (device->bus != nullptr) {
        device->bus->deviceRemoved(device);
    }
}

// On the engine's worker: the engine's disk-removed event. The disk of the
// device fails what it parked and gives the device back once the requests
// the device still holds have completed; until then the device must live,
// or their completions would reach freed memory.
void diskRemovedEvent(void* devicePointer, ULONG_PTR) {
    auto* device = static_cast<TransportDevice*>(devicePointer);
    Transport* transport = device->transport;
    RaidQob* engine = transport != nullptr && transport->raidport != nullptr ? transport->raidport->engine() : nullptr;
    if (engine == nullptr) {
        handDeviceBack(device);
        return;
    }
    engine->diskRemoved(device, &handDeviceBack);
}

}  // namespace

void Transport::startScan() {
    OsServices* os = getOsServices();
    if (scanCall.routine == nullptr) {
        scanCall.prepare(&Transport::scanBuses, platformContext != nullptr ? platformContext->firstUserExtension() : nullptr,
                         this, nullptr);
        if (os != nullptr) {
            os->initializeDpc(&scanCall);
        }
    }
    scanning = 1;
    busesScanned = 0;
    if (os == nullptr || !os->queueDpc(&scanCall)) {
        TP_TRACE(3, "Transport::startScan: scan call already queued");
    }
}

void Transport::scanBuses(KDPC*, PVOID, PVOID transportPointer, PVOID) {
    auto* self = static_cast<Transport*>(transportPointer);
    if (self->buses == nullptr || self->busCount == 0) {
        // Nothing below to scan: the scan is done at once, or the RAID port
        // layer's enumeration would wait for it for ever.
        TP_TRACE(3, "Transport::scanBuses: no paths, scan done");
        self->busScanDone();
        return;
    }
    const PlatformContext* context = self->platformContext;
    const bool singleLun = context != nullptr && context->firmwareDisks.present != 0 &&
                           (context->firmwareDisks.entryCount == 2 || context->firmwareDisks.entryCount == 3) &&
                           operatingMode() == OperatingMode::Normal;
    const UCHAR count = self->busCount;
    for (ULONG i = 0; i < count; ++i) {
        TransportBus* bus = self->buses[i];
        if (bus == nullptr) {
            self->busScanDone();
            continue;
        }
        bus->beginScan(singleLun);
        bus->scanNext(0);
    }
}

void Transport::busScanDone() {
    KLOCK_QUEUE_HANDLE handle;
    lock.acquire(&handle);
    ++busesScanned;
    if (busesScanned < busCount) {
        lock.release(&handle);
        return;
    }
    if (rescanPending != 0) {
        // A bus changed while the scan ran: everything is scanned again and
        // reported once, with the devices of both scans.
        rescanPending = 0;
        scanning = 1;
        busesScanned = 0;
        lock.release(&handle);
        TP_TRACE(4, "Transport::busScanDone: bus change during the scan, scanning again");
        if (OsServices* os = getOsServices(); os == nullptr || !os->queueDpc(&scanCall)) {
            TP_TRACE(2, "Transport::busScanDone: scan call already queued");
        }
        return;
    }
    TP_TRACE(4, "Transport::busScanDone: %u buses scanned, %u devices found", busesScanned, scanResults.count);
    // The scan is over before the report: handling it may start the next one.
    scanning = 0;
    TransportOwner* owner = raidport;
    if (owner != nullptr) {
        owner->busScanComplete(&scanResults);
    }
    lock.release(&handle);
    if (owner != nullptr) {
        owner->scanReported();
    }
}

void Transport::removeDevice(TransportDevice* device) {
    if (device->gone != 0) {
        // Its first removal is under way and ends in deviceRemoved; a second
        // would hand the device back twice.
        TP_TRACE(3, "Transport::removeDevice: %p is being removed already", device);
        return;
    }
    device->gone = 1;
    device->flush(SRB_STATUS_INVALID_TARGET_ID);
    // Nothing the child still holds for a device that left will come back:
    // it ends now, failed, so that the engine's removal, which waits for
    // every member request, ends too (a late answer touches nothing).
    if (device->outstandingCount() != 0) {
        device->abandonOutstanding(SRB_STATUS_NO_DEVICE);
    }
    bool wasFound = false;
    {
        KLOCK_QUEUE_HANDLE handle;
        lock.acquire(&handle);
        if (device->runLink.list == &runList) {
            runList.remove(&device->runLink);
        }
        if (device->scanLink.list == &scanResults) {
            scanResults.remove(&device->scanLink);
            wasFound = true;
        }
        lock.release(&handle);
    }
    const UnitAddressKey key = keyOf(device->address);
    const UCHAR result = device->result;
    TransportBus* bus = device->bus;
    if (wasFound) {
        // Found in this scan and never handed over: nobody else knows it.
        TP_TRACE(4, "Transport::removeDevice: %u:%u:%u taken back before it was reported", key.path, key.target,
                 key.lun);
        if (result == 0 && bus != nullptr) {
            bus->deviceRemoved(device);
        }
        return;
    }
    TP_TRACE(4, "Transport::removeDevice: %u:%u:%u type %u", key.path, key.target, key.lun, result);
    if (result != 0) {
        if (raidport != nullptr) {
            raidport->deleteTarget(key, nullptr);
        }
    } else if (raidport != nullptr && raidport->passThroughMode()) {
        if (bus != nullptr) {
            bus->deviceRemoved(device);
        }
        raidport->deleteTarget(key, nullptr);
    } else {
        const bool passthrough = device->hasPassthroughTarget();
        RaidQob* engine = raidport != nullptr ? raidport->engine() : nullptr;
        if (engine == nullptr || !engine->eventQueue().post(&diskRemovedEvent, device, 0)) {
            if (bus != nullptr) {
                bus->deviceRemoved(device);
            }
        }
        if (passthrough && raidport != nullptr) {
            raidport->deleteTarget(key, nullptr);
        }
    }
    if (platformContext != nullptr && !isCrashdumpMode()) {
        platformContext->notifier.notify(kDeviceRemovedEventBit);
    }
}
