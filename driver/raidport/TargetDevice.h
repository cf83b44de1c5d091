// What the RAID port layer needs of a device that the layer below found:
// its address and block size, whether the engine may take it, its identity
// record for the engine, its unit control, its place in the platform's
// runtime-D3 interface, and a few marks this layer keeps on it. The
// transport's device provides it; tests provide doubles.
#pragma once

#include "nt/types.h"
#include "platform/AddressMap.h"

struct DeviceIdentity;

namespace raidport {

class RaidportTarget;
class ThermalDevice;

class TargetDevice {
public:
    virtual UnitAddressKey address() const = 0;
    virtual ULONG logicalBlockSize() const = 0;
    // False for a device the engine must never take (not RAID-capable).
    virtual bool raidCapable() const = 0;
    // The identity record the engine copies when the device arrives; its
    // device field is the handle the engine hands back to this layer.
    virtual const DeviceIdentity* identity() const = 0;
    virtual ULONG64 capacityBlocks() const = 0;
    virtual ULONG unitControl(ULONG type, void* parameters) = 0;
    // The platform's identifier of the device's port (remapping controller)
    // and its bit in the HBXD port mask (0: the device has none).
    virtual ULONG portIdentifier() const = 0;
    virtual ULONG portMaskBit() const = 0;
    // Whether the device takes usage notifications of type 7.
    virtual bool supportsUsageType7() const = 0;
    virtual ULONG queueDepth() const = 0;
    // Non-zero while the layer below reports an active encryption setting
    // for the device; it may be set after the device reached the engine.
    virtual USHORT encryptionIndicator() const = 0;
    // A drive's power-up-in-standby state as its last IDENTIFY reported it
    // (supported, enabled, and in standby waiting for a spin-up); false for
    // a device that has no such state.
    virtual bool standbyState(UCHAR* supported, UCHAR* enabled, UCHAR* inStandby) const {
        (void)supported;
        (void)enabled;
        (void)inStandby;
        return false;
    }
    virtual void cancelIdleTimer() {}
    // What a cached volume's thermal handling drives on the device (its zone and
    // throttle); none for a device without one.
    virtual ThermalDevice* thermalDevice() { return nullptr; }

    // The handle the engine knows the device by.
    void* engineHandle() const;

    TargetDevice(const TargetDevice&) = delete;
    TargetDevice& operator=(const TargetDevice&) = delete;

    // Marks this layer keeps on the device. They live where the device keeps
    // them: the transport's device reads them too (its identity takes the
    // reassignable and dump-file marks, its power path the started mark).
    UCHAR& reassignable;
    UCHAR& dumpFile;
    UCHAR& started;
    short& usageCount;
    RaidportTarget*& target;

protected:
    // A device with marks of its own.
    TargetDevice()
        : reassignable(ownMarks.reassignable), dumpFile(ownMarks.dumpFile), started(ownMarks.started),
          usageCount(ownMarks.usageCount), target(ownMarks.target) {}
    // A device whose marks are fields of a larger object.
    TargetDevice(UCHAR& reassignableMark, UCHAR& dumpFileMark, UCHAR& startedMark, short& usage,
                 RaidportTarget*& exposingTarget)
        : reassignable(reassignableMark), dumpFile(dumpFileMark), started(startedMark), usageCount(usage),
          target(exposingTarget) {}
    ~TargetDevice() = default;

private:
    struct Marks {
        UCHAR reassignable = 1;
        UCHAR dumpFile = 0;
        UCHAR started = 1;
        short usageCount = 0;
        RaidportTarget* target = nullptr;
    };
    Marks ownMarks;
};

}  // namespace raidport
