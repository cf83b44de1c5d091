// One LUN behind a child controller: a device queue with the device's
// address, what discovery learned about it (its identity) and the link to the
// RAID port layer's target that exposes it.
#pragma once

#include "nt/miniport.h"
#include "nt/unitcontrol.h"
#include "platform/LinkedList.h"
#include "platform/OsServices.h"
#include "platform/PlatformTimer.h"
#include "platform/QueuedSpinLock.h"
#include "transport/DeviceIdentity.h"
#include "transport/DeviceQueue.h"
#include "transport/ThermalTable.h"
#include "raidport/TargetDevice.h"
#include "raidport/ThermalDevice.h"
#include "raid/engine/Disk.h"

class Transport;
class TransportBus;
class TransportDevice;
class TransportRequest;
class CommandRequest;
class ControlRequest;
namespace transport {
struct Capacity;
}
namespace raidport {
class RaidportTarget;
}

// A timer of a device whose expiry calls one routine with the device.
class TransportDeviceTimer final : public PlatformTimer {
public:
    using Expiry = void (*)(TransportDevice*);
    TransportDeviceTimer(PlatformTimerList* list, TransportDevice* owner, Expiry routine)
        : PlatformTimer(list, 0), device(owner), expiry(routine) {}
    void onExpired() override {
        if (expiry != nullptr) {
            expiry(device);
        }
    }
    TransportDevice* device;
    Expiry expiry;
};

constexpr UCHAR kDeviceResultNone = 127;

// The device as a RAID volume's thermal handling sees it (a module's cache
// side or a member): its zone, its queue's throttle class and its thresholds.
class TransportThermalView final : public raidport::ThermalDevice {
public:
    explicit TransportThermalView(TransportDevice* owner) : device(owner) {}
    ULONG zone() const override;
    ULONG throttleMode() const override;
    void setThrottleMode(ULONG mode) override;
    void setThermalCapable(bool capable) override;
    void reapplyThresholds() override;
    TransportDevice* device;
};

// The device as the RAID port layer sees it: its address, size and identity
// in the engine's form, its unit control, and the marks that layer keeps,
// which are the device's own fields.
class TransportTargetView final : public raidport::TargetDevice {
public:
    explicit TransportTargetView(TransportDevice* owner);
    UnitAddressKey address() const override;
    ULONG logicalBlockSize() const override;
    bool raidCapable() const override;
    const ::DeviceIdentity* identity() const override { return &engineIdentity; }
    ULONG64 capacityBlocks() const override;
    ULONG unitControl(ULONG type, void* parameters) override;
    // What the platform's runtime-D3 methods know the device's port by: behind
    // a remapping controller its identifier (the unit's ACPI address, or the
    // SATA port form the bus driver completes), on a plain controller the bit
    // of its port in the HBXD masks. 0: none.
    ULONG portIdentifier() const override;
    ULONG portMaskBit() const override;
    bool supportsUsageType7() const override;
    ULONG queueDepth() const override;
    USHORT encryptionIndicator() const override;
    bool standbyState(UCHAR* supported, UCHAR* enabled, UCHAR* inStandby) const override;
    raidport::ThermalDevice* thermalDevice() override;

    // The engine's copy of what discovery found, taken when the device is handed up.
    void takeIdentity();

    TransportDevice* device;
    ::DeviceIdentity engineIdentity;
};

class TransportDevice : public DeviceQueue {
public:
    TransportDevice(TransportBus* bus, UCHAR target, UCHAR lun, Transport* transport, PlatformContext* context);
    ~TransportDevice() override;
    // Transport::removeDevice for this device (the watchdog retires a device
    // whose child no longer answers even a target reset).
    void retire() override;

    void startDiscovery();
    void identifyFromFirmwareTable();
    // Queues the step call with the request; false (traced) when it was already queued.
    bool submitDeferred(TransportRequest* request);
    static void submitStep(KDPC* dpc, PVOID context, PVOID device, PVOID request);
    bool hasPassthroughTarget();
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);
    // done: the engine's 32-byte completion event; identity: the RAID volume taking the place, or null.
    void replaceTarget(const void* done, transport::DeviceIdentity* identity);
    void retireTarget();
    // After the adapter's resume the device may still be without power: its
    // I/O waits (and scans pass its target by) until its unit's D0.
    void holdUntilPoweredUp();
    bool resumeHeld() const { return (currentFlags() & DeviceQueueFlag::ResumeHold) != 0; }

    UCHAR pathId() const { return static_cast<UCHAR>(address & 0xFF); }
    UCHAR targetId() const { return static_cast<UCHAR>((address >> 8) & 0xFF); }
    UCHAR lunId() const { return static_cast<UCHAR>((address >> 16) & 0xFF); }

    TransportBus* bus;
    ULONG address;  // path | target << 8 | lun << 16 | 0xFF << 24
    UCHAR result;   // 127: nothing usable; else the peripheral device type
    UCHAR reassignable;
    UCHAR dumpFileUnit;
    UCHAR smartConfigured;
    ULONG step;
    UCHAR inquiryData[104];
    transport::DeviceIdentity identity;
    transport::DeviceIdentity* newIdentity;
    UCHAR worldWideName[8];
    raidport::RaidportTarget* target;  // the target that exposes the device
    ListLink scanLink;
    TransportDeviceTimer retireTimer;
    UCHAR retireEvent[32];
    UCHAR spinUpNeeded;
    UCHAR spinUpsSent;  // in this discovery: a drive that never leaves standby is not spun up for ever
    UCHAR puisEnabled;
    UCHAR puisSupported;
    DeferredCall stepCall;
    QueuedSpinLock powerLock;
    UCHAR started;
    UCHAR poweredDown;
    UCHAR usageCapable;
    short usageCount;

    // ---- thermal management of hybrid modules (TransportThermal.cpp)
    // The pairing of a module's two functions: the reference's two module
    // flags go to the child (a, b), then its thermal capability.
    void sendPairedDeviceFlags(UCHAR a, UCHAR b);
    void setThermalCapableFromPair(bool capable);
    // Programs (or only reads) the thresholds of the device's side; with
    // reevaluate the NAND side first hands its capability to its target.
    void applyThermalThresholds(bool reevaluate);
    // Reads the thresholds back; rearm reprograms the current zone afterwards.
    void readThresholds(bool rearm);
    // The child's event notifier calls this with the device when a temperature event fires.
    static void temperatureEvent(void* device);
    // One reading of the composite temperature, evaluated when it arrives.
    void readTemperature();
    void evaluateTemperature(ULONG kelvin);
    // Ends every thermal activity of the device: timers, queued steps, the event route.
    void stopThermal();

    USHORT criticalTemperature;  // Kelvin (NVMe CCTEMP)
    USHORT warningTemperature;   // Kelvin (WCTEMP)
    LONG temperature;            // degrees C, last reading
    ULONG thermalZone;           // 0..3
    UCHAR thermalApplied = 0;    // thresholds programmed for the device's side
    UCHAR isNandSide = 0;
    UCHAR isNuvellSide = 0;
    UCHAR reapplyPending = 0;    // the critical threshold goes back once handling is off
    UCHAR eventRegistered;
    // From the Identify Controller data: the module's flags (vendor byte 3335
    // bits 1 and 2), its thermal management (bit 3) and HCTMA bit 0.
    UCHAR moduleFlagA = 0;
    UCHAR moduleFlagB = 0;
    UCHAR thermalCapable = 0;
    UCHAR hostThermalManagement = 0;
    QueuedSpinLock thermalLock{};  // zeroed is initialised; held while a reading is evaluated
    TransportDeviceTimer reapplyTimer;
    TransportDeviceTimer temperatureTimer;
    // The stop sent before a shutdown with reset, watched by its timer until the
    // child answers it (its block goes back then) or the watch gives up.
    CommandRequest* shutdownStop = nullptr;
    LONG64 shutdownStopSince = 0;  // 100 ns
    TransportDeviceTimer shutdownStopTimer;
    // Thermal steps run beside discovery: their requests wait here for their
    // own deferred call, never for the discovery step call.
    LinkedList thermalQueue;
    QueuedSpinLock thermalQueueLock{};
    DeferredCall thermalCall{};

    // Set once the device is being removed: engine requests end at once.
    UCHAR gone;
    // A unit power change of the serialised module is in progress.
    UCHAR powerBusy;
    // The bus driver found inline-encryption information for the device's NVMe function.
    UCHAR inlineEncryptionAvailable = 0;

    // What the RAID port layer holds on to (built last: it refers to the fields above).
    TransportTargetView view;
    TransportThermalView thermalView{this};

private:
    // ---- the discovery machine
    static void stepDone(TransportDevice* device, CommandRequest* request);
    void onStepDone(CommandRequest* request);
    void goStep(ULONG next);
    CommandRequest* newScsi(const UCHAR* cdb, UCHAR cdbLength, ULONG srbFlags, ULONG dataLength, UCHAR queueTag);
    void sendScsi(ULONG newStep, const UCHAR* cdb, UCHAR cdbLength, ULONG srbFlags, ULONG dataLength, UCHAR queueTag);
    void sendControl(ULONG newStep, ULONG kind, bool direct);
    void sendStep(CommandRequest* request, bool direct);
    void handBack();
    void inquiryResult(bool ok, const UCHAR* data, ULONG received);
    void identifyResult(const UCHAR* identify);
    void capacityResult(CommandRequest* request, bool ok, const UCHAR* data, ULONG received);
    void setCapacity(const transport::Capacity& capacity);
    void nvmeIdentifyResult(const UCHAR* identify);
    ULONG portMaxTransfer() const;
    PlatformContext* platformContext() const;
    SCSI_UNIT_CONTROL_STATUS childUnitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);
    void sendShutdownStop();
    void watchShutdownStop();
    void releaseShutdownStop();
    // ---- thermal steps
    static void runThermalQueue(KDPC* dpc, PVOID context, PVOID device, PVOID unused);
    void prepareThermal();
    bool thermalHandlingOn() const;
    ThermalSide* thermalSide();
    void sendThermal(ControlRequest* request);
    ControlRequest* newThermal(ULONG kind, void (*next)(TransportDevice*, CommandRequest*), USHORT first = 0,
                               USHORT second = 0, UCHAR selector = 0, void* callback = nullptr);
    void writeThresholds(LONG first, LONG second);
    void registerTemperatureEvent();
    void programZone(ULONG zone, bool fromRearm);
    void programThreshold(UCHAR selector, LONG temperatureC, bool withSecond, LONG secondC);
    static void pairedFlagsDone(TransportDevice* device, CommandRequest* request);
    static void thresholdsWritten(TransportDevice* device, CommandRequest* request);
    static void thresholdsRead(TransportDevice* device, CommandRequest* request);
    static void eventRegistrationDone(TransportDevice* device, CommandRequest* request);
    static void thresholdProgrammed(TransportDevice* device, CommandRequest* request);
    static void temperatureRead(TransportDevice* device, CommandRequest* request);
    // What a step does with its answer; null: the request could not be sent or was not answered.
    void thresholdsArrived(const ControlRequest* reply, bool rearm);
    void eventRegistrationArrived();
    void temperatureArrived(const ControlRequest* reply);
};
