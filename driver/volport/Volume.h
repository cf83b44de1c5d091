// What the volume port shows StorPort at one address, and the units below it
// that the shown volumes are made of. Units and volumes share one base with
// the address, identity, geometry, queue depth and pause state; both come from
// the adapter's one block pool and are rebuilt by discovery and construction.
//
// Discovery and construction take them out of their maps while unit control,
// the shim and build I/O use them on other processors: each object counts its
// holders (its map, the lookups under way, the volumes made of a unit) and the
// last release gives its block back to the pool, whose free link overwrites
// the object's first bytes.
#pragma once

#include "nt/miniport.h"
#include "platform/AddressMap.h"
#include "platform/Held.h"
#include "platform/PlatformTimer.h"

namespace volport {

class VolPort;
class PhysicalUnit;
class InternalRequest;

constexpr ULONG kIdentifierBytes = 41;  // 40 characters and a NUL
constexpr ULONG kVendorBytes = 16;
constexpr ULONG kModelBytes = 31;
constexpr ULONG kProductBytes = 16;
constexpr ULONG kRevisionBytes = 8;
constexpr ULONG kMetadataRecordBytes = 1176;

enum MediaType : ULONG { MediaUnknown = 0, MediaRotating = 1, MediaNonRotating = 2, MediaHybrid = 3 };
enum DeviceKind : ULONG { DeviceOther = 0, DeviceAta = 1, DeviceNvme = 2 };

class Volume {
public:
    class PauseTimer : public PlatformTimer {
    public:
        PauseTimer(PlatformTimerList* list, Volume* volume) : PlatformTimer(list, 0), volume(volume) {}
        void onExpired() override { volume->onPauseTimeout(); }
        Volume* volume;
    };

    Volume(VolPort* port, UnitAddressKey address);
    virtual ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    // Under the map lock for an object found in a map; the map's own
    // reference, taken at creation, goes when the object leaves the map.
    void acquire() { __atomic_add_fetch(&references, 1, __ATOMIC_ACQ_REL); }
    // The last holder destroys the object and returns its block.
    void release();

    // The member's depth changed; answers the volume's resulting depth.
    virtual ULONG setQueueDepth(ULONG memberDepth, ULONG memberSlot);
    // Builds the request for the SRB in its extension and runs its build step.
    virtual BOOLEAN buildIo(SCSI_REQUEST_BLOCK* srb);
    // The unit that answers for the volume.
    virtual PhysicalUnit* activeMember() { return nullptr; }
    virtual SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);
    // ScsiUnitUsage: the usage marks of the members, then as unitControl.
    virtual SCSI_UNIT_CONTROL_STATUS usageControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters, LONG usageType,
                                                  bool inUse);
    virtual ULONG initializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold);

    void onPauseTimeout() { paused = 0; }
    // The member slot holding the lower-layer address, or -1.
    int memberSlotOf(UnitAddressKey address) const;
    // Identity, geometry, device and partition fields of another object of the family.
    void copyDescriptionFrom(const Volume& other);
    // The shown identity of a volume made from a slow member (accelerated and separated volumes).
    void buildIdentity(const Volume& slowMember);
    // The lower layer's unit control, or unsuccessful without one.
    SCSI_UNIT_CONTROL_STATUS lowerUnitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);

    VolPort* owner;
    UnitAddressKey key;
    ULONG mediaType;
    ULONG64 capacity;  // logical blocks
    char identifier[kIdentifierBytes];
    char vendor[kVendorBytes];
    char model[kModelBytes];
    char product[kProductBytes];
    char revision[kRevisionBytes];
    ULONG logicalBlockSize;
    ULONG physicalBlockSize;
    ULONG alignmentOffset;  // bytes
    ULONG rotationRate;
    USHORT unmapSupported;
    ULONG maximumUnmapDescriptors;
    USHORT readsZerosAfterUnmap;
    UCHAR peripheralType;
    USHORT pciDeviceId;
    USHORT pciSecondId;
    USHORT pciVendorId;
    UCHAR pciExtra;
    UCHAR pciBus;
    UCHAR pciDevice;
    UCHAR pciFunction;
    UCHAR vendorFlag;
    ULONG deviceKind;
    ULONG linkKind;
    ULONG partitionStyle;
    LONG64 firstLbaAfterPartitions;
    UCHAR paused;
    PauseTimer pauseTimer;
    ULONG queueDepth;
    UCHAR started;  // the START bit of the last START STOP UNIT
    // The units a volume is made of (none for a unit itself). A unit that
    // discovery removes is cleared here at once, so the shim stops finding it.
    PhysicalUnit* members[2];
    // Those same units, held until this volume goes: a caller that read a
    // member just before it was cleared still has a unit to use.
    PhysicalUnit* keptMembers[2];
    LONG references;

protected:
    void keepMember(int slot, PhysicalUnit* unit);
};


// A unit the lower layer exposes, as discovery found it.
class PhysicalUnit : public Volume {
public:
    enum Kind : UCHAR { KindNew = 0, KindMember = 1, KindPassthrough = 2, KindAfterSeparation = 3, KindHidden = 4 };
    enum Power : ULONG { PowerUnknown = 0, PowerD0 = 1, PowerD3 = 2 };

    PhysicalUnit(VolPort* port, UnitAddressKey address);

    // Forget what an earlier probe learned (the unit is probed again).
    void clearProbedFields();

    ULONG partitionVerdict;
    UCHAR kind;
    UCHAR memberWriteCache;
    UCHAR metadata[kMetadataRecordBytes];
    UCHAR metadataNotRead;
    UCHAR readFailedLocked;
    UCHAR passwordLocked;
    UCHAR locked;
    UCHAR securitySupported;
    UCHAR shadowMbrEnabled;
    ULONG powerState;
    UCHAR bootMark;
    UCHAR dumpFileMark;
    ULONG reserved[2];
    UCHAR metadataReadAttempts;
    UCHAR metadataUnreadable;  // read again and again in vain
    UCHAR recordWriteBusy;     // a record write of this unit is under way (the adapter's record lock)
    InternalRequest* recordQueue;  // the record writes waiting for it, in order
};

// A unit shown to Windows unchanged, at its own address.
class PassthroughVolume : public Volume {
public:
    PassthroughVolume(VolPort* port, PhysicalUnit* unit);
    ~PassthroughVolume() override;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* srb) override;
    PhysicalUnit* activeMember() override { return members[0]; }
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) override;
    SCSI_UNIT_CONTROL_STATUS usageControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters, LONG usageType,
                                          bool inUse) override;
    ULONG initializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold) override;
};

// The surviving unit of a dissolved accelerated volume, still shown at the
// accelerated volume's address and with its identity until the next discovery.
class PassthroughAfterSeparationVolume : public PassthroughVolume {
public:
    PassthroughAfterSeparationVolume(VolPort* port, PhysicalUnit* unit, UnitAddressKey address);
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* srb) override;
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) override;
};

// The capacity text of a shown identity ("1.5TB", "476.9GB"), at most maxChars characters.
void formatCapacityText(ULONG64 capacityBytes, ULONG maxChars, char* out, ULONG outBytes);

// The two hybrid-module device ids whose volumes carry the module's own model name.
constexpr USHORT kHybridModuleFirstId = 0x0975;
constexpr USHORT kHybridModuleSecondId = 0x0976;

}  // namespace volport
