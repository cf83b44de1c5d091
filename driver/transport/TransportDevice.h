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
#include "transport/DeviceQueue.h"

class Transport;
class TransportBus;
class TransportDevice;
class TransportRequest;

// The 247-byte identity record the engine and the RAID port layer read.
#pragma pack(push, 1)
struct DeviceIdentity {
    ULONG64 capacity;            // 0: logical blocks (last LBA + 1)
    ULONG64 device;              // 8: the TransportDevice (or the RaidDev of a replacing volume)
    ULONG maxTransfer;           // 16: bytes
    UCHAR reassignable;          // 20
    char serial[40];             // 21
    char vendorDesignator[40];   // 61: vendor-specific designator (VPD 0x83)
    char vendor[8];              // 101
    UCHAR zero109[8];            // 109
    char model[40];              // 117
    char product[16];            // 157
    char firmware[8];            // 173
    USHORT pciDeviceId;          // 181
    USHORT secondId;             // 183
    UCHAR path;                  // 185
    UCHAR target;                // 186
    UCHAR lun;                   // 187
    ULONG emptySlotWord;         // 188: 0xFFFFFFFF in an empty bus identity slot
    UCHAR reserved192;           // 192
    ULONG logicalBlockBytes;     // 193
    ULONG physicalBlockBytes;    // 197
    ULONG alignedOffsetBytes;    // 201
    UCHAR flags;                 // 205
    ULONG interfaceKind;         // 206: 1 ATA, 2 NVMe, 0 other
    ULONG remappedPortKind;      // 210
    UCHAR passwordLocked;        // 214
    UCHAR locked;                // 215
    UCHAR securitySupported;     // 216
    UCHAR shadowMbrEnabled;      // 217
    ULONG zero218;               // 218
    ULONG rotationRate;          // 222
    USHORT trimSupported;        // 226
    ULONG maxUnmapLbaCount;      // 228
    USHORT zeroAfterTrim;        // 232
    UCHAR reserved234;           // 234
    USHORT puisSupported;        // 235
    USHORT puisEnabled;          // 237
    UCHAR reserved239[2];        // 239
    UCHAR dumpFileMark;          // 241
    ULONG capabilitiesWord;      // 242
    UCHAR marker;                // 246
};
#pragma pack(pop)
static_assert(sizeof(DeviceIdentity) == 247);
static_assert(__builtin_offsetof(DeviceIdentity, serial) == 21);
static_assert(__builtin_offsetof(DeviceIdentity, pciDeviceId) == 181);
static_assert(__builtin_offsetof(DeviceIdentity, emptySlotWord) == 188);
static_assert(__builtin_offsetof(DeviceIdentity, logicalBlockBytes) == 193);
static_assert(__builtin_offsetof(DeviceIdentity, interfaceKind) == 206);
static_assert(__builtin_offsetof(DeviceIdentity, passwordLocked) == 214);
static_assert(__builtin_offsetof(DeviceIdentity, rotationRate) == 222);
static_assert(__builtin_offsetof(DeviceIdentity, trimSupported) == 226);
static_assert(__builtin_offsetof(DeviceIdentity, zeroAfterTrim) == 232);
static_assert(__builtin_offsetof(DeviceIdentity, puisSupported) == 235);
static_assert(__builtin_offsetof(DeviceIdentity, dumpFileMark) == 241);
static_assert(__builtin_offsetof(DeviceIdentity, capabilitiesWord) == 242);
static_assert(__builtin_offsetof(DeviceIdentity, marker) == 246);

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
    void replaceTarget(const void* done, DeviceIdentity* identity);
    void retireTarget();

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
    DeviceIdentity identity;
    DeviceIdentity* newIdentity;
    UCHAR worldWideName[8];
    void* target;  // the RaidportTarget that exposes the device
    ListLink scanLink;
    TransportDeviceTimer retireTimer;
    UCHAR retireEvent[32];
    UCHAR spinUpNeeded;
    UCHAR puisEnabled;
    UCHAR puisSupported;
    DeferredCall stepCall;
    QueuedSpinLock powerLock;
    UCHAR started;
    UCHAR poweredDown;
    UCHAR usageCapable;
    short usageCount;

    // thermal management of hybrid modules
    USHORT criticalTemperature;  // Kelvin
    USHORT warningTemperature;   // Kelvin
    UCHAR thermalCapabilities;   // HCTMA bit 0 and the module's bits
    UCHAR thermalSupported;
    USHORT temperature;
    ULONG thermalZone;
    UCHAR moduleSide;
    UCHAR eventRegistered;
    TransportDeviceTimer reapplyTimer;
    TransportDeviceTimer temperatureTimer;
};
