// What the transport calls in the adapter that owns it (the RAID port layer).
// The transport never includes that layer: it reaches it only through this.
#pragma once

#include "nt/miniport.h"
#include "platform/AddressMap.h"
#include "platform/LinkedList.h"
#include "transport/ThermalTable.h"

class RaidQob;
class TransportDevice;
struct QobEvent;
namespace transport {
struct DeviceIdentity;
}

class TransportOwner {
public:
    // ---- enumeration
    // A running enumeration only marks a rescan pending.
    virtual void startEnumeration() = 0;
    // Under the transport's lock: the devices found by the scan (linked by
    // their scanLink); the owner takes them off the list. The lock keeps a
    // removal on another processor from seeing a device neither in the list
    // nor handed over.
    virtual void busScanComplete(LinkedList* results) = 0;
    // Right after busScanComplete, with the transport's lock released: the
    // scan's end may start requests (a held power request, a removal, the
    // next scan) that go down the transport's queues and take that lock.
    virtual void scanReported() {}
    // The owner's scan state is not idle.
    virtual bool enumerationActive() = 0;
    virtual bool targetSetChangeOpen() = 0;

    // ---- adapter power sub-steps (completions of PowerTransitionRequest)
    virtual void suspendSubstateTransitionComplete(bool success) = 0;
    virtual void resumeSubstateTransitionComplete(bool success) = 0;
    virtual void shutdownSubstateTransitionComplete(bool success) = 0;
    virtual void removeSubstateTransitionComplete() = 0;

    // ---- the engine: engine-owned requests post their completion to its queue
    virtual RaidQob* engine() = 0;

    // ---- targets and adapter state used by buses and devices
    virtual bool passThroughMode() { return false; }
    // Removes the target at the address; `done` (or null) is posted when the removal ends.
    virtual void deleteTarget(UnitAddressKey, const QobEvent*) {}
    // A RAID target for the RaidDev the identity names (its word at offset 8),
    // at the address, in place of the device's target.
    virtual void createRaidTarget(TransportDevice*, const transport::DeviceIdentity*, UnitAddressKey, const QobEvent*) {}
    // The device's memory goes back to the pool: nothing may keep it.
    virtual void deviceFreed(TransportDevice*) {}
    virtual void pauseTarget(UnitAddressKey) {}
    virtual void resumeDevice(UnitAddressKey) {}
    // Type of the target that exposes the address (RaidportTargetType), 1 (empty) when none.
    virtual ULONG targetTypeAt(UnitAddressKey) { return 1; }
    // The adapter's current power transition is a resume from sleep.
    virtual bool resumingFromSleep() { return false; }
    // Null when the adapter has no thermal table.
    virtual TransportThrottle* thermalThrottle() { return nullptr; }
    // The whole thermal table of a hybrid module; null when the adapter has none.
    virtual ThermalTable* thermalTable() { return nullptr; }
    // A hybrid module's device changed zone (temperature in degrees C): the
    // RAID target that exposes the module hears of it.
    virtual void thermalZoneChanged(TransportDevice*, ULONG, LONG, bool) {}
    // The NAND side's capability goes to the target exposing it; false when none does.
    virtual bool passThermalCapable(TransportDevice*, bool) { return false; }
    // The exposed unit of a member address, for unit power references.
    virtual bool mapMemberAddressToTarget(UnitAddressKey, UnitAddressKey*) { return false; }
    virtual ULONG unitPowerComponent(UnitAddressKey, bool) { return 0xC1000006; }

protected:
    ~TransportOwner() = default;
};
