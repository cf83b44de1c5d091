// The target kinds that carry an engine volume or its identity: the RAID
// volume itself (visible, or hidden from REPORT LUNS), and a disk that left a
// volume but keeps showing the volume's identity at the volume's address.
#pragma once

#include "raid/engine/Disk.h"
#include "raid/volume/RaidDev.h"
#include "raidport/Raidport.h"

namespace raidport {

constexpr ULONG kInquiryBytes = 104;
constexpr ULONG kUnitIdentifierBytes = 8;
constexpr ULONG kMaxTargetMembers = 6;
constexpr ULONG kRaidTargetQueueDepth = 254;

class RaidTarget final : public RaidportTarget {
public:
    // inquiry and unitIdentifier: those of a replaced PassthroughFromRaidTarget, or null.
    RaidTarget(Raidport* port, UnitAddressKey address, const DeviceIdentity& identity, TargetDevice* inquiryDevice,
               const UCHAR* inquiry, const UCHAR* unitIdentifier, RaidDev* raidDev, bool hidden,
               ULONG memberCount, const UCHAR* memberAddresses);
    ULONG type() const override {
        return hidden ? RaidportTargetType_HiddenRaidTarget : RaidportTargetType_RaidTarget;
    }
    void destroy() override;
    RaidDev* raidDev() const override { return volume; }
    void setBootUnit(bool on) override;
    void setDumpFileUnit(bool on) override;
    void setAddressReassignable(bool on) override;
    bool isAddressReassignable() const override;
    bool isDumpFileUnit() const override;
    bool isPassThrough(SCSI_REQUEST_BLOCK* srb) override;
    RaidportRequest* buildRequest(SCSI_REQUEST_BLOCK* srb, void* area) override;
    // The engine's answer: an NV cache accelerates the volume.
    bool isCachedVolume() const override { return volume != nullptr && volume->isNvCached(); }
    bool sendRtd3AcpiPortMaskToBios(bool enable, bool skipCached) override;
    const UCHAR* inquiryData() const override { return inquiry; }
    const DeviceIdentity* deviceIdentity() const override { return &identity; }
    const UCHAR* unitIdentifier() const override { return unitId; }
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) override;
    bool ownsAddress(UnitAddressKey k) const override;
    ULONG poFxActivateComponent(ULONG component) override;
    ULONG poFxIdleComponent(ULONG component) override;
    void onStartStopUnit(SCSI_REQUEST_BLOCK* srb) override;

    void enableRtd3(bool on);
    // The engine's cache became ready with its device's first member unit at
    // `cacheUnit` (null: none found): the unit and the volume's members join the volume's thermal
    // handling, and the runtime-D3 mask (the cache unit's port with the
    // members') and switch go to the platform.
    void attachCacheDevice(const UnitAddressKey* cacheUnit);
    // The volume's place in the platform's RTD3 mask interface.
    ULONG raidIndex() const;
    // What the host is told of the volume, from its members: the least UNMAP
    // descriptor limit (at most 256), the medium rotation rate, and the unit
    // attributes StorPort hears of after a standard INQUIRY.
    ULONG unmapDescriptorLimit() const;
    ULONG rotationRate() const;
    void reportUnitAttributes();

    UCHAR inquiry[kInquiryBytes];
    DeviceIdentity identity;
    UCHAR unitId[kUnitIdentifierBytes];
    TargetDevice* inquiryDevice;
    RaidDev* volume;
    ULONG memberCount;
    UnitAddressKey members[kMaxTargetMembers];
    bool hidden;
    // The NV cache device's unit of a cached volume, once attached.
    bool hasCacheUnit = false;
    UnitAddressKey cacheUnit{};
    UCHAR volumeReassignable;
    UCHAR volumeDumpFile;
};

class PassthroughFromRaidTarget final : public RaidportTarget {
public:
    PassthroughFromRaidTarget(Raidport* port, UnitAddressKey address, TargetDevice* device, const UCHAR* inquiry,
                              const DeviceIdentity* identity, const UCHAR* unitIdentifier);
    ULONG type() const override { return RaidportTargetType_PassthroughFromRaidTarget; }
    void destroy() override;
    void setBootUnit(bool on) override;
    void setDumpFileUnit(bool on) override;
    void setAddressReassignable(bool on) override;
    bool isAddressReassignable() const override { return reassignable != 0; }
    bool isDumpFileUnit() const override { return dumpFileMark != 0; }
    bool isPassThrough(SCSI_REQUEST_BLOCK* srb) override;
    RaidportRequest* buildRequest(SCSI_REQUEST_BLOCK* srb, void* area) override;
    void tagSrb(SCSI_REQUEST_BLOCK* srb) override;
    TargetDevice* transportDevice() const override { return device; }
    void transportDeviceFreed(const TargetDevice* gone) override {
        if (device == gone) device = nullptr;
    }
    const UCHAR* inquiryData() const override { return inquiry; }
    const DeviceIdentity* deviceIdentity() const override { return &identity; }
    const UCHAR* unitIdentifier() const override { return unitId; }
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) override;
    void beforeLowerCall(SCSI_REQUEST_BLOCK* srb) override;
    void afterLowerCall(SCSI_REQUEST_BLOCK* srb) override;
    void exposedAddress(UCHAR* path, UCHAR* target, UCHAR* lun) const override;
    void onStartStopUnit(SCSI_REQUEST_BLOCK* srb) override;

    TargetDevice* device;
    UCHAR inquiry[kInquiryBytes];
    DeviceIdentity identity;
    UCHAR unitId[kUnitIdentifierBytes];
    // The former volume's marks, kept with its identity.
    UCHAR reassignable;
    UCHAR dumpFileMark;
};

// INQUIRY answered from data this layer keeps: standard data only.
class IdentityInquiryRequest final : public RaidportRequest {
public:
    IdentityInquiryRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, const UCHAR* data)
        : RaidportRequest(port, request, target), data(data) {}
    BOOLEAN buildIo() override;

private:
    const UCHAR* data;
};

}  // namespace raidport
