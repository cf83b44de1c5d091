// Thermal management of a hybrid module's NVMe devices: the pairing of the
// module's two functions, the thresholds of each side (programmed, read back
// and turned into the side's zone boundaries), the temperature event the
// child raises, the composite temperature it reports, the zone that reading
// falls into and the thresholds of that zone.
//
// Each step builds one request of the child's private I/O controls; its
// completion is the next step. The steps run beside discovery, so they never
// touch the discovery step or its step call: their requests wait for the
// device's own thermal call, and what one step hands to the next travels
// with the request. Nothing of this runs in the crash-dump instance.
#include "transport/TransportDevice.h"

#include <new>
#include <string.h>

#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "platform/PlatformContext.h"
#include "transport/CommandRequest.h"
#include "transport/Trace.h"
#include "transport/Transport.h"
#include "transport/TransportOwner.h"

namespace {

// Whole degrees, without the fraction: 300 K counts as 27 C. Critical temperatures and readings
// arrive in kelvin, while the zone entries are in degrees C.
constexpr LONG kKelvinOffset = 273;
// The log page carrying the composite temperature, after the request's 12 payload bytes.
constexpr ULONG kLogDataOffset = 12;
// A 16-bit value at payload byte 13, so a usable reply has at least 15 payload bytes;
// temperatureRead checks that.
constexpr ULONG kCompositeTemperatureOffset = kLogDataOffset + 1;
// programThreshold sends one selector per request, so a zone's pair of limits takes two requests,
// over first and under second.
constexpr UCHAR kOverSelector = 1;
constexpr UCHAR kUnderSelector = 0;
// Zone 0's lower threshold: the drive never asks to leave zone 0 downwards.
constexpr LONG kZoneZeroUnder = 1;

// The child calls the temperature callback with the device it was registered
// with, long after registration and possibly after the device went: only a
// device still on this list is ever touched.
constexpr ULONG kMaxTemperatureRoutes = 64;
// Shared by the devices of every transport and touched only under the lock below. A null slot is
// free, and holes appear wherever a device was removed.
TransportDevice* gTemperatureRoutes[kMaxTemperatureRoutes];
QueuedSpinLock gTemperatureRoutesLock{};

// Adding a device twice leaves one entry, so registration may be repeated. With all 64 slots taken
// the device gets no route, and its events end in the trace of temperatureEvent.
void addTemperatureRoute(TransportDevice* device) {
    QueuedSpinLockGuard guard(&gTemperatureRoutesLock);
    ULONG freeSlot = kMaxTemperatureRoutes;
    for (ULONG i = 0; i < kMaxTemperatureRoutes; ++i) {
        if (gTemperatureRoutes[i] == device) return;
        // Only the first hole is remembered; the search goes on because the device may already sit
        // behind it.
        if (gTemperatureRoutes[i] == nullptr && freeSlot == kMaxTemperatureRoutes) freeSlot = i;
    }
    if (freeSlot < kMaxTemperatureRoutes) {
        gTemperatureRoutes[freeSlot] = device;
    }
}

// temperatureEvent holds the same lock for as long as it uses a device. Once this returns, no
// event is still working on the device through the table and none can find it.
void removeTemperatureRoute(TransportDevice* device) {
    QueuedSpinLockGuard guard(&gTemperatureRoutesLock);
    for (ULONG i = 0; i < kMaxTemperatureRoutes; ++i) {
        if (gTemperatureRoutes[i] == device) gTemperatureRoutes[i] = nullptr;
    }
}

bool isNandSideDevice(const transport::DeviceIdentity& id) {
    return isHybridModuleWithSecondIdB(id.pciDeviceId, id.secondId);
}

bool isNuvellSideDevice(const transport::DeviceIdentity& id) {
    return isHybridModuleWithSecondIdA(id.pciDeviceId, id.secondId);
}

// A threshold as the child reports it, degrees C in 16-bit arithmetic. A
// drive without the threshold (0 K) or a reply that never came reads as none,
// so that it never becomes a zone boundary every temperature is above.
LONG thresholdOf(ULONG word) {
    // The cast restores the sign that the wider word lost: 0 K arrives as 0xFEEF, which is -273
    // and reads as none. Taken unsigned it would be 65263 degrees.
    const LONG value = static_cast<int16_t>(static_cast<USHORT>(word));
    return value <= -kKelvinOffset ? kThermalNoThreshold : value;
}

}  // namespace

// ---------------------------------------------------------------- the device as a volume's thermal handling sees it

ULONG TransportThermalView::zone() const { return device->thermalZone; }
ULONG TransportThermalView::throttleMode() const { return device->throttleMode; }
void TransportThermalView::setThrottleMode(ULONG mode) { device->throttleMode = mode; }
void TransportThermalView::setThermalCapable(bool capable) { device->thermalCapable = capable ? 1 : 0; }
// With false the throttle mode is kept and passThermalCapable is not asked, so this path also
// serves the side that a re-evaluation skips.
void TransportThermalView::reapplyThresholds() { device->applyThermalThresholds(false); }

// ---------------------------------------------------------------- sending

bool TransportDevice::thermalHandlingOn() const {
    const ThermalTable* table = transport != nullptr && transport->raidport != nullptr ? transport->raidport->thermalTable()
                                                                                     : nullptr;
    return table != nullptr && table->enabled != 0;
}

// The record belongs to the RAID port layer's table, not to the device. Whatever is not the NAND
// side gets the Nuvell record, so applyThermalThresholds tests for a module device before it
// starts the steps. Null when there is no table.
ThermalSide* TransportDevice::thermalSide() {
    ThermalTable* table = transport != nullptr && transport->raidport != nullptr ? transport->raidport->thermalTable()
                                                                               : nullptr;
    if (table == nullptr) return nullptr;
    return &table->sides[isNandSideDevice(identity) ? ThermalSideIndex::Nand : ThermalSideIndex::Nuvell];
}

// Null means crash dump, a device that is gone, no transport or an empty pool, and each caller
// decides how its chain goes on. A request returned here belongs to the caller until sendThermal
// queues it.
ControlRequest* TransportDevice::newThermal(ULONG kind, void (*next)(TransportDevice*, CommandRequest*), USHORT first,
                                            USHORT second, UCHAR selector, void* callback) {
    if (isCrashdumpMode() || gone != 0 || transport == nullptr) return nullptr;
    void* block = transport->allocRequestBlock();
    if (block == nullptr) {
        TP_TRACE(2, "TransportDevice::newThermal: %u:%u:%u no request for control kind %u", pathId(), targetId(),
                 lunId(), kind);
        return nullptr;
    }
    const ControlRequest::Arguments arguments = {first, second, selector, callback};
    return new (block) ControlRequest(this, static_cast<ControlKind>(kind), next, &arguments);
}

void TransportDevice::sendThermal(ControlRequest* request) {
    {
        QueuedSpinLockGuard guard(&thermalQueueLock);
        // The request must be on the list before the call is queued; otherwise the call could run,
        // find nothing and leave the request waiting for the next send.
        thermalQueue.append(&request->spareLink);
    }
    // Already queued: the call that is pending takes this request as well.
    getOsServices()->queueDpc(&thermalCall);
}

// Drains the list instead of taking one request, because several sends can share a single queued
// call.
void TransportDevice::runThermalQueue(KDPC*, PVOID, PVOID devicePointer, PVOID) {
    auto* device = static_cast<TransportDevice*>(devicePointer);
    for (;;) {
        ListLink* link;
        {
            QueuedSpinLockGuard guard(&device->thermalQueueLock);
            link = device->thermalQueue.popHead();
        }
        if (link == nullptr) return;
        // Submitted with the list lock released: a completion that ran from here would build the
        // next step, and sendThermal takes that same lock.
        device->submit(link->ownerAs<TransportRequest>());
    }
}

// Closes the sources of new work first, the timers and the event route, and then frees what was
// queued but never submitted. Draining first would let a late timer or event put a request on a
// list nobody empties.
void TransportDevice::stopThermal() {
    reapplyTimer.cancel();
    temperatureTimer.cancel();
    removeTemperatureRoute(this);
    // newThermal builds nothing in the crash-dump instance, so there is no request to free.
    if (isCrashdumpMode()) return;
    KeRemoveQueueDpc(&thermalCall.dpc);
    for (;;) {
        ListLink* link;
        {
            QueuedSpinLockGuard guard(&thermalQueueLock);
            link = thermalQueue.popHead();
        }
        if (link == nullptr) return;
        auto* request = link->ownerAs<CommandRequest>();
        // These requests never reached the child, so no completion step runs for them. The
        // destructor gives back what the request holds, and only then does the block return to the
        // pool.
        request->~CommandRequest();
        if (transport != nullptr) transport->releaseRequest(request);
    }
}

// ---------------------------------------------------------------- pairing (steps 35 to 37)

void TransportDevice::sendPairedDeviceFlags(UCHAR a, UCHAR b) {
    // Nothing waits for this request: without a block the flags are simply not sent, and the
    // completion only traces the status.
    ControlRequest* request = newThermal(static_cast<ULONG>(ControlKind::PairedDeviceFlags),
                                         &TransportDevice::pairedFlagsDone, a, b);
    if (request != nullptr) sendThermal(request);
}

void TransportDevice::pairedFlagsDone(TransportDevice* device, CommandRequest* request) {
    TP_TRACE(4, "TransportDevice::pairedFlagsDone: %u:%u:%u status %#x", device->pathId(), device->targetId(),
             device->lunId(), request->srb.SrbStatus);
}

// True marks this device alone and does not switch the table on again. False switches the shared
// table off and with it the handling of both sides; the next reading then takes the off branch of
// temperatureArrived.
void TransportDevice::setThermalCapableFromPair(bool capable) {
    if (isCrashdumpMode()) return;
    thermalCapable = capable ? 1 : 0;
    if (capable) return;
    ThermalTable* table = transport != nullptr && transport->raidport != nullptr ? transport->raidport->thermalTable()
                                                                               : nullptr;
    if (table == nullptr) return;
    TP_TRACE(3, "TransportDevice::setThermalCapableFromPair: %u:%u:%u the module has no thermal management, "
                "thermal handling off", pathId(), targetId(), lunId());
    table->enabled = 0;
    table->offByPairing = 1;
    table->state = ThermalOff::NotCapable;
}

// ---------------------------------------------------------------- thresholds (steps 48 to 51)

void TransportDevice::applyThermalThresholds(bool reevaluate) {
    // Only a present NVMe device whose result is 0 goes on. A device marked gone while a request
    // is under way is caught again in the completion steps.
    if (isCrashdumpMode() || gone != 0 || result != 0 || identity.interfaceKind != transport::InterfaceKind::Nvme) {
        return;
    }
    ThermalTable* table = transport != nullptr && transport->raidport != nullptr ? transport->raidport->thermalTable()
                                                                               : nullptr;
    if (table == nullptr) return;
    const bool nand = isNandSideDevice(identity);
    // A re-evaluation starts from the NAND side: it clears the throttle mode and passes its
    // capability on, and stops here if no target takes it. The Nuvell side leaves at once and is
    // programmed only by a call with false.
    if (reevaluate) {
        if (nand) {
            throttleMode = 0;
            if (!transport->raidport->passThermalCapable(this, thermalCapable != 0)) {
                TP_TRACE(3, "TransportDevice::applyThermalThresholds: %u:%u:%u no target exposes the module",
                         pathId(), targetId(), lunId());
                return;
            }
        } else if (isNuvellSideDevice(identity)) {
            return;
        }
    }
    if (thermalCapable == 0 || table->enabled == 0 || !isHybridModuleDevice(identity.pciDeviceId)) {
        return;
    }
    thermalApplied = 1;
    // Remembers that limits were put on the drive, so that temperatureArrived writes the critical
    // limit back once when handling goes off.
    reapplyPending = 1;
    reapplyTimer.cancel();
    const ThermalSide& side = table->sides[nand ? ThermalSideIndex::Nand : ThermalSideIndex::Nuvell];
    if (nand) {
        isNandSide = 1;
    } else {
        isNuvellSide = 1;
    }
    // With both values 0 the drive's own thresholds are kept and only read. One value other than 0
    // is enough to write the pair, so 0 and 80 are both sent.
    if (side.configured[0] == 0 && side.configured[1] == 0) {
        readThresholds(false);
    } else {
        writeThresholds(side.configured[0], side.configured[1]);
    }
}

void TransportDevice::writeThresholds(LONG first, LONG second) {
    ControlRequest* request =
        newThermal(static_cast<ULONG>(ControlKind::ThermalThresholdsSet), &TransportDevice::thresholdsWritten,
                   static_cast<USHORT>(first), static_cast<USHORT>(second));
    if (request == nullptr) {
        // Nothing could be written: what the drive holds is read all the same.
        readThresholds(false);
        return;
    }
    sendThermal(request);
}

void TransportDevice::thresholdsWritten(TransportDevice* device, CommandRequest* request) {
    if (device->gone != 0) return;
    if (!request->succeeded()) {
        TP_TRACE(2, "TransportDevice::thresholdsWritten: %u:%u:%u thresholds not written, status %#x",
                 device->pathId(), device->targetId(), device->lunId(), request->srb.SrbStatus);
    }
    // Read back even after a failed write, because the zone boundaries must follow what the drive
    // really holds, not what was asked of it.
    device->readThresholds(false);
}

// rearm decides what follows the reply: true programs the current zone again from the fresh
// boundaries, false registers the event or starts over in zone 0.
void TransportDevice::readThresholds(bool rearm) {
    if (isCrashdumpMode() || gone != 0) return;
    ControlRequest* request =
        newThermal(static_cast<ULONG>(ControlKind::ThermalThresholdsGet), &TransportDevice::thresholdsRead);
    if (request == nullptr) {
        // Goes on as if the drive had not answered.
        thresholdsArrived(nullptr, rearm);
        return;
    }
    // Kept in the request rather than in the device, so that two reads under way at once cannot
    // take each other's flag.
    request->stepFlag = rearm ? 1 : 0;
    sendThermal(request);
}

void TransportDevice::thresholdsRead(TransportDevice* device, CommandRequest* request) {
    if (device->gone != 0) return;
    const bool answered = request->succeeded() && request->allocatedBuffer != nullptr;
    // The downcast holds because this step is only given to requests from newThermal, which
    // constructs nothing but ControlRequest.
    device->thresholdsArrived(answered ? static_cast<ControlRequest*>(request) : nullptr, request->stepFlag != 0);
}

// Turns the drive's two thresholds into the side's four boundaries. With 85 and 75 C reported,
// adjustLower 5, adjustCritical 0 and a critical temperature of 363 K, the entries become 70, 75,
// 85 and 90: below the first the device returns to zone 0, the others open zones 1, 2 and 3.
void TransportDevice::thresholdsArrived(const ControlRequest* reply, bool rearm) {
    LONG t1 = kThermalNoThreshold;
    LONG t2 = kThermalNoThreshold;
    if (reply != nullptr) {
        t1 = thresholdOf(reply->replyWord32(4));
        t2 = thresholdOf(reply->replyWord32(8));
    }
    ThermalSide* side = thermalSide();
    ThermalTable* table = transport->raidport->thermalTable();
    if (side == nullptr || table == nullptr) return;
    side->device = this;
    side->entry[1] = t2;
    side->entry[0] = t2 - side->adjustLower;
    side->entry[2] = t1;
    // A drive that reports no critical temperature gets no critical zone.
    side->entry[3] = criticalTemperature != 0
                         ? static_cast<LONG>(criticalTemperature) + side->adjustCritical - kKelvinOffset
                         : kThermalNoThreshold;
    TP_TRACE(4, "TransportDevice::thresholdsRead: %u:%u:%u entries %d %d %d %d rearm %u", pathId(), targetId(),
             lunId(), side->entry[0], side->entry[1], side->entry[2], side->entry[3],
             rearm ? 1u : 0u);
    // A rearm leaves thermalZone alone. Otherwise the first pass registers the event, which ends
    // in zone 0 as well, and later passes go to zone 0 directly, since one registration lasts.
    if (rearm) {
        programZone(thermalZone, true);
    } else if (eventRegistered == 0) {
        registerTemperatureEvent();
    } else {
        table->active = 1;
        thermalZone = 0;
        programZone(0, false);
    }
}

// ---------------------------------------------------------------- the temperature event (steps 41 and 42)

void TransportDevice::registerTemperatureEvent() {
    // The route comes before the request: the child may raise the event as soon as it has the
    // callback, and an event without a route is dropped.
    addTemperatureRoute(this);
    ControlRequest* request =
        newThermal(static_cast<ULONG>(ControlKind::TemperatureEvent), &TransportDevice::eventRegistrationDone, 0, 0, 0,
                   reinterpret_cast<void*>(&TransportDevice::temperatureEvent));
    if (request == nullptr) {
        // Registered as far as this device can tell; readings may still come by the timer.
        eventRegistrationArrived();
        return;
    }
    sendThermal(request);
}

void TransportDevice::eventRegistrationDone(TransportDevice* device, CommandRequest* request) {
    if (device->gone != 0) return;
    TP_TRACE(4, "TransportDevice::eventRegistrationDone: %u:%u:%u status %#x", device->pathId(), device->targetId(),
             device->lunId(), request->srb.SrbStatus);
    // A failed registration is traced but does not stop the chain; the table still becomes active
    // and zone 0 is still programmed.
    device->eventRegistrationArrived();
}

void TransportDevice::eventRegistrationArrived() {
    eventRegistered = 1;
    ThermalTable* table = transport->raidport->thermalTable();
    if (table != nullptr) table->active = 1;
    // Starting from zone 0 is harmless on a drive that is already hot: the next reading can raise
    // it straight to zone 2 or 3.
    thermalZone = 0;
    programZone(0, false);
}

// The context is only compared until a slot matches, never followed. The routes lock stays held
// through readTemperature, which may take the thermal queue lock, or thermalLock when no request
// is to be had; code holding either of those must therefore not take the routes lock.
void TransportDevice::temperatureEvent(void* context) {
    QueuedSpinLockGuard guard(&gTemperatureRoutesLock);
    for (ULONG i = 0; i < kMaxTemperatureRoutes; ++i) {
        if (gTemperatureRoutes[i] != nullptr && gTemperatureRoutes[i] == context) {
            gTemperatureRoutes[i]->readTemperature();
            return;
        }
    }
    TP_TRACE(3, "TransportDevice::temperatureEvent: no device %p", context);
}

// ---------------------------------------------------------------- zones (steps 46 and 47)

void TransportDevice::programZone(ULONG zone, bool fromRearm) {
    ThermalSide* side = thermalSide();
    ThermalTable* table = transport != nullptr && transport->raidport != nullptr ? transport->raidport->thermalTable()
                                                                               : nullptr;
    if (side == nullptr || table == nullptr) return;
    LONG first;
    // Zones 1 to 3 share this lower limit, because cooling leads straight back to zone 0 and never
    // to the zone below.
    LONG second = side->entry[0];
    switch (zone) {
    // With entries 70, 75, 85 and 90, zone 0 gets 75 over and 1 under, zone 1 gets 85 and 70, and
    // zone 2 gets 90 and 70.
    case 0:
        first = side->entry[1];
        second = kZoneZeroUnder;
        break;
    case 1:
        first = side->entry[2];
        break;
    case 2:
        first = side->entry[3];
        break;
    case 3:
        // No boundary lies above zone 3, so on a zone change the upper limit is twice the critical
        // temperature in degrees C: 363 K gives 726 - 546 = 180.
        first = 2 * static_cast<LONG>(criticalTemperature) - (fromRearm ? 0 : 2 * kKelvinOffset);
        break;
    default:
        return;
    }
    // Entering zone 3 sets the flag and a move to another zone clears it; a rearm in a lower zone
    // leaves it as it was.
    if (zone == 3) {
        table->extraFlag = 1;
    } else if (!fromRearm) {
        table->extraFlag = 0;
    }
    programThreshold(kOverSelector, first, true, second);
}

// Programs one limit and, with withSecond, carries the other in the request for
// thresholdProgrammed to send. The two are never under way together within one chain.
void TransportDevice::programThreshold(UCHAR selector, LONG temperatureC, bool withSecond, LONG secondC) {
    ControlRequest* request =
        newThermal(static_cast<ULONG>(ControlKind::ThresholdProgramming), &TransportDevice::thresholdProgrammed,
                   warningTemperature, static_cast<USHORT>(temperatureC), selector);
    if (request == nullptr) {
        // Without a request for the upper limit the lower one is still tried. withSecond is false
        // in that call, so the recursion ends after one level.
        if (withSecond) programThreshold(kUnderSelector, secondC, false, 0);
        return;
    }
    request->stepFlag = withSecond ? 1 : 0;
    request->stepArgument = secondC;
    sendThermal(request);
}

void TransportDevice::thresholdProgrammed(TransportDevice* device, CommandRequest* request) {
    if (device->gone != 0) return;
    if (!request->succeeded()) {
        TP_TRACE(2, "TransportDevice::thresholdProgrammed: %u:%u:%u status %#x", device->pathId(),
                 device->targetId(), device->lunId(), request->srb.SrbStatus);
    }
    // The lower limit follows even when the upper one failed. Its own request has stepFlag 0,
    // which ends the chain.
    if (request->stepFlag != 0) {
        device->programThreshold(kUnderSelector, request->stepArgument, false, 0);
    }
}

// ---------------------------------------------------------------- readings

void TransportDevice::readTemperature() {
    if (isCrashdumpMode() || gone != 0) return;
    ControlRequest* request =
        newThermal(static_cast<ULONG>(ControlKind::TemperatureLog), &TransportDevice::temperatureRead);
    if (request == nullptr) {
        // Goes on without a reading so that the poll timer is started again; returning here would
        // end the polling after one empty pool.
        temperatureArrived(nullptr);
        return;
    }
    sendThermal(request);
}

void TransportDevice::temperatureRead(TransportDevice* device, CommandRequest* request) {
    if (device->gone != 0) return;
    const auto* reply = static_cast<ControlRequest*>(request);
    // A short reply counts as no answer, since the 16-bit temperature would otherwise be read past
    // the payload.
    const bool answered = request->succeeded() && request->allocatedBuffer != nullptr &&
                          reply->payloadBytes() >= kCompositeTemperatureOffset + 2;
    device->temperatureArrived(answered ? reply : nullptr);
}

// thermalLock keeps two readings, one from the event and one from the timer, from judging the same
// old zone and both reporting the change. Nothing called under it may come back here for the same
// device.
void TransportDevice::temperatureArrived(const ControlRequest* reply) {
    ThermalTable* table = transport->raidport->thermalTable();
    if (table == nullptr) return;
    QueuedSpinLockGuard guard(&thermalLock);
    if (table->enabled != 0) {
        // Without a reply the zone and the last temperature stay as they are, but the timer below
        // is started all the same.
        if (reply != nullptr) {
            evaluateTemperature(reply->replyWord16(kCompositeTemperatureOffset));
        }
        // A period of 0 means no polling; readings then come from the event alone.
        if (isHybridModuleDevice(identity.pciDeviceId) && table->pollPeriodMs != 0) {
            temperatureTimer.start(table->pollPeriodMs);
        }
        return;
    }
    if (reapplyPending != 0) {
        // Handling went off: the drive's own critical limit goes back in place.
        programThreshold(kOverSelector, 2 * static_cast<LONG>(criticalTemperature) - 2 * kKelvinOffset, true,
                         kZoneZeroUnder);
        // Cleared so that later readings with handling off do not write the limit again. No timer
        // is started on this path, so polling ends too.
        reapplyPending = 0;
    }
}

// Moves up to whatever zone the reading reaches, but down only to zone 0. With entries 70, 75, 85,
// 90, both hysteresis values 2 and returnMargin 0, 83 C in zone 1 leads to zone 2; there 78 C
// changes nothing and 69 C leads to zone 0.
void TransportDevice::evaluateTemperature(ULONG kelvin) {
    ThermalSide* side = thermalSide();
    ThermalTable* table = transport->raidport->thermalTable();
    if (side == nullptr || table == nullptr) return;
    temperature = static_cast<LONG>(kelvin) - kKelvinOffset;
    ULONG m = 0;
    // Tested from the top, so the highest zone reached wins. The hysteresis lets a reading
    // slightly under the programmed limit count as having reached it: with 90 and 2, zone 3 begins
    // at 88.
    if (temperature >= side->entry[3] - side->hysteresis3) {
        m = 3;
    } else if (temperature >= side->entry[2] - side->hysteresis2) {
        m = 2;
    } else if (temperature >= side->entry[1]) {
        m = 1;
    }
    ULONG next = thermalZone;
    if (m > thermalZone) {
        next = m;
    } else if (temperature < side->entry[0] + table->returnMargin) {
        next = 0;
    }
    TP_TRACE(4, "TransportDevice::evaluateTemperature: %u:%u:%u %d C zone %u -> %u", pathId(), targetId(), lunId(),
             temperature, thermalZone, next);
    // In an unchanged zone the limits programmed on entry still stand, so nothing is sent or
    // reported.
    if (next == thermalZone) return;
    const bool rising = next > thermalZone;
    // Stored before the report and the programming, so that both already see the new zone.
    // thermalLock is still held by temperatureArrived during the two calls.
    thermalZone = next;
    transport->raidport->thermalZoneChanged(this, next, temperature, rising);
    programZone(next, false);
}
