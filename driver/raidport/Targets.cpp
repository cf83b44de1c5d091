/*
 * Decides, for each kind of unit the RAID port exposes, whether an SRB goes to the miniport below
 * or is answered here, and how unit controls, power references and address marks are handled. An
 * SRB is either marked by tagSrb for the way down or becomes a request object that buildRequest
 * constructs in the memory it is given. A RAID volume fans unit controls out to its members and
 * tells the firmware which ports belong to it. A former RAID disk swaps its exposed address for
 * its device's address around the lower call. The base class defaults pass SRBs through; the other
 * kinds override what differs.
 */
#include "raidport/Targets.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "nt/unitcontrol.h"
#include "raid/engine/Disk.h"
#include "raid/volume/RaidDev.h"
#include "raid/config/CfgRaidDev.h"
#include "raidport/RaidTargetRequests.h"
#include "raidport/TargetDevice.h"
#include "raid/volume/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidVol.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raidport/Trace.h"
#include "volport/VolPort.h"
#include "raidport/HostServices.h"

namespace raidport {

namespace {
constexpr UCHAR kAscInvalidFieldInCdb = 0x24;


constexpr UCHAR kReadCapacity10 = 0x25;
constexpr UCHAR kServiceActionIn16 = 0x9E;

// An INQUIRY text field from an identity text: the standard wants printable
// ASCII padded with blanks, the identity keeps zero-padded texts (and a
// member's texts are whatever its device reported).
void putInquiryText(UCHAR* field, ULONG fieldBytes, const char* text, ULONG textBytes) {
    // Copying stops at the first zero byte or at the end of either buffer, so neither text needs a
    // terminator. The three characters 'A', 0x01, 'B' in a field of 5 become 'A', blank, 'B' and
    // two more blanks.
    ULONG i = 0;
    for (; i < fieldBytes && i < textBytes && text[i] != '\0'; ++i) {
        const auto c = static_cast<UCHAR>(text[i]);
        field[i] = c >= 0x20 && c <= 0x7E ? c : ' ';
    }
    for (; i < fieldBytes; ++i) field[i] = ' ';
}

// A volume's unit identifier: the family its array was first created in,
// then the volume's place in that array, so that it stays the same across
// boots and differs between the volumes of one array.
void makeUnitIdentifier(const RaidDev* raidDev, UCHAR* out) {
    if (raidDev == nullptr || raidDev->config == nullptr || raidDev->array == nullptr) return;
    const CfgArray* array = raidDev->array;
    ULONG family = array->mpbMgr != nullptr ? array->mpbMgr->originalFamily : 0;
    ULONG index = 0;
    for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        if (array->raidDevs[i] == raidDev->config) index = i;
    }
    // Both numbers are written high byte first: family 0x12345678 with index 1 gives 12 34 56 78
    // 00 00 00 01. A volume not found in the array's table gets index 0.
    for (int i = 3; i >= 0; --i, family >>= 8) out[i] = static_cast<UCHAR>(family);
    for (int i = 7; i >= 4; --i, index >>= 8) out[i] = static_cast<UCHAR>(index);
}

bool isInquiry(const SCSI_REQUEST_BLOCK* srb) {
    return srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->CdbLength != 0 && srb->Cdb[0] == SCSIOP_INQUIRY;
}

// A volume's write-back switch as the configuration holds it.
bool writeCacheEnabled(const RaidDev* raidDev) {
    return raidDev != nullptr && raidDev->config != nullptr &&
           (raidDev->config->flags & CfgRaidDevFlag::HostWriteCache) != 0;
}

}  // namespace

// Returns the place in the record where the address pointer is kept, not the address itself, so a
// caller can put another unit's address there for one call and restore it afterwards. Null means
// there is no address to replace. Of the rich descriptions only version 2 has the field. The
// default case assumes the versioned layout, so a type with a different layout needs a case of its
// own.
STOR_ADDRESS** unitControlAddress(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    if (parameters == nullptr) {
        return nullptr;
    }
    switch (type) {
    case ScsiUnitUsage:
    case ScsiUnitPower:
    case ScsiUnitQueryBusType:
        return &static_cast<STOR_UNIT_CONTROL_ADDRESS_FIRST*>(parameters)->Address;
    case ScsiUnitRichDescription: {
        auto* rich = static_cast<STOR_RICH_DEVICE_DESCRIPTION*>(parameters);
        return rich->Version == STOR_RICH_DEVICE_DESCRIPTION_VERSION_2 ? &rich->Address : nullptr;
    }
    default:
        return &static_cast<STOR_UNIT_CONTROL_VERSIONED*>(parameters)->Address;
    }
}

// ================================================================ every kind

void RaidportTarget::setBootUnit(bool on) {
    // The boot mark and the reassignable mark are kept opposite: clearing the first makes the
    // address reassignable again, whatever it was before. The base class's own version of the
    // second call does nothing.
    bootUnit = on ? 1 : 0;
    setAddressReassignable(!on);
}

void RaidportTarget::setDumpFileUnit(bool) {}
void RaidportTarget::setAddressReassignable(bool) {}
bool RaidportTarget::isAddressReassignable() const { return false; }
bool RaidportTarget::isDumpFileUnit() const { return false; }

bool RaidportTarget::isPassThrough(SCSI_REQUEST_BLOCK*) { return true; }

void RaidportTarget::tagSrb(SCSI_REQUEST_BLOCK* srb) { owner->header(srb)->tag = DirectPassThrough; }

RaidportRequest* RaidportTarget::buildRequest(SCSI_REQUEST_BLOCK*, void*) { return nullptr; }

SCSI_UNIT_CONTROL_STATUS RaidportTarget::unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    if (owner->lowerPortTemplate.HwUnitControl == nullptr) {
        return ScsiUnitControlUnsuccessful;
    }
    return owner->lowerPortTemplate.HwUnitControl(owner->lowerExtension(), type, parameters);
}

// Activates or idles a component of the unit through the volume port's power table and keeps the
// reference count in step. Crash-dump mode and a translation result of 1 report success without a
// call or a count; any other nonzero result is an invalid parameter. While the volume port is
// still enumerating, the unit's own address is used without translation.
ULONG RaidportTarget::poFxCall(ULONG component, bool activate) {
    if (owner->crashDump) {
        return STOR_STATUS_SUCCESS;
    }
    volport::VolPort* vp = volport::VolPort::fromLower(owner);
    UCHAR path = key.path, target = key.target, lun = key.lun;
    if (vp->currentState() != volport::VolPortState::Enumerating) {
        const ULONG translated = vp->translateUnitAddress(&path, &target, &lun);
        if (translated == 1) {
            return STOR_STATUS_SUCCESS;
        }
        if (translated != 0) {
            return STOR_STATUS_INVALID_PARAMETER;
        }
    }
    STOR_ADDRESS_BTL8 address = makeBtl8Address(path, target, lun);
    auto* a = reinterpret_cast<STOR_ADDRESS*>(&address);
    const ULONG status = activate ? vp->powerTable.activateComponent(a, component)
                                  : vp->powerTable.idleComponent(a, component);
    // Busy counts as accepted, so the reference moves for it too; any other failure leaves the
    // count alone. Leaving busy out would put the count out of step with the opposite call later.
    if (status != STOR_STATUS_SUCCESS && status != STOR_STATUS_BUSY) {
        return status;
    }
    poFxReferences += activate ? 1 : -1;
    RP_TRACE(TRACE_LEVEL_VERBOSE, activate ? "RaidportTarget::poFxActivateComponent %u:%u:%u"
                                           : "RaidportTarget::poFxIdleComponent %u:%u:%u",
             key.path, key.target, key.lun);
    return status;
}

ULONG RaidportTarget::poFxActivateComponent(ULONG component) { return poFxCall(component, true); }
ULONG RaidportTarget::poFxIdleComponent(ULONG component) { return poFxCall(component, false); }

// ================================================================ EmptyTarget

RaidportRequest* EmptyTarget::buildRequest(SCSI_REQUEST_BLOCK* srb, void* area) {
    return new (area) EmptyTargetRequest(owner, srb, this);
}

// Counted all the same, so that the references balance when the unit returns.
ULONG EmptyTarget::poFxActivateComponent(ULONG) {
    ++poFxReferences;
    return STOR_STATUS_INVALID_PARAMETER;
}

ULONG EmptyTarget::poFxIdleComponent(ULONG) {
    --poFxReferences;
    return STOR_STATUS_INVALID_PARAMETER;
}

// ================================================================ PassthroughTarget

PassthroughTarget::PassthroughTarget(Raidport* port, UnitAddressKey address, TargetDevice* dev)
    : RaidportTarget(port, address), device(dev) {
    queueDepth = dev != nullptr ? dev->queueDepth() : 0;
}

void PassthroughTarget::destroy() { owner->enableRtd3(false); }

void PassthroughTarget::setBootUnit(bool on) {
    bootUnit = on ? 1 : 0;
    if (device != nullptr) device->reassignable = on ? 0 : 1;
}

void PassthroughTarget::setDumpFileUnit(bool on) {
    if (device != nullptr) device->dumpFile = on ? 1 : 0;
}

void PassthroughTarget::setAddressReassignable(bool on) {
    if (device != nullptr) device->reassignable = on ? 1 : 0;
}

bool PassthroughTarget::isAddressReassignable() const { return device != nullptr && device->reassignable != 0; }
bool PassthroughTarget::isDumpFileUnit() const { return device != nullptr && device->dumpFile != 0; }

SCSI_UNIT_CONTROL_STATUS PassthroughTarget::unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    if (device == nullptr) {
        return RaidportTarget::unitControl(type, parameters);
    }
    return static_cast<SCSI_UNIT_CONTROL_STATUS>(device->unitControl(type, parameters));
}

void PassthroughTarget::onStartStopUnit(SCSI_REQUEST_BLOCK* srb) {
    if (device == nullptr) return;
    // Bit 0 of CDB byte 4 is the START bit of a START STOP UNIT command: 1 starts the unit, 0
    // stops it. A stopped unit's idle timer is cancelled, except in crash-dump mode.
    device->started = srb->Cdb[4] & 1;
    RP_TRACE(TRACE_LEVEL_VERBOSE, "RaidportTarget::onStartStopUnit %u:%u:%u started %u", key.path, key.target,
             key.lun, device->started);
    if (device->started == 0 && !owner->crashDump) {
        device->cancelIdleTimer();
    }
}

// ================================================================ RaidTarget

RaidTarget::RaidTarget(Raidport* port, UnitAddressKey address, const DeviceIdentity& volumeIdentity,
                       TargetDevice* passThroughInquiry, const UCHAR* keptInquiry, const UCHAR* keptUnitIdentifier,
                       RaidDev* raidDev, bool hide, ULONG count, const UCHAR* memberAddresses)
    : RaidportTarget(port, address), inquiry(), identity(volumeIdentity), unitId(), inquiryDevice(passThroughInquiry),
      volume(raidDev), memberCount(0), members(), hidden(hide), volumeReassignable(1), volumeDumpFile(0) {
    queueDepth = kRaidTargetQueueDepth;
    for (ULONG i = 0; i < kMaxTargetMembers; ++i) {
        members[i] = UnitAddressKey{0xFF, 0xFF, 0xFF, 0xFF};
    }
    // Addresses arrive as packed path, target and lun triples, so member 2 starts at byte 6. A
    // count above the table size is cut, and the later loops over the members rely on that bound.
    if (memberAddresses != nullptr) {
        memberCount = count < kMaxTargetMembers ? count : kMaxTargetMembers;
        for (ULONG i = 0; i < memberCount; ++i) {
            const UCHAR* m = memberAddresses + 3 * i;
            members[i] = UnitAddressKey::make(m[0], m[1], m[2]);
        }
    }
    if (keptInquiry != nullptr) {
        memcpy(inquiry, keptInquiry, kInquiryBytes);
    } else {
        inquiry[0] = DIRECT_ACCESS_DEVICE;
        inquiry[2] = 5;
        inquiry[3] = 2;
        // The additional length counts the bytes after byte 4, so a 36-byte answer gives 31. The
        // text fields below fill bytes 8 to 35 and end exactly there.
        inquiry[4] = 36 - 5;
        inquiry[7] = 2;
        putInquiryText(inquiry + 8, 8, identity.texts + IdentityText::Vendor, IdentityText::VendorBytes);
        putInquiryText(inquiry + 16, 16, identity.texts + IdentityText::Product, IdentityText::ProductBytes);
        putInquiryText(inquiry + 32, 4, identity.texts + IdentityText::Revision, IdentityText::RevisionBytes);
    }
    thermalLock.init();
    if (keptUnitIdentifier != nullptr) {
        // A kept identifier wins over a computed one, so a volume whose target is built again can
        // keep the identifier it had. A hidden volume without a kept one stays at zeros.
        memcpy(unitId, keptUnitIdentifier, kUnitIdentifierBytes);
    } else if (!hidden) {
        makeUnitIdentifier(volume, unitId);
    }
    // A cached volume's mask names its cache device's port too: it is sent once the
    // engine's cache is ready and the device known (attachCacheDevice).
    if (!hidden && !isCachedVolume()) {
        // Sending the mask reads the volume and the member table, so it must come after both are
        // set. It goes out before runtime D3 is enabled.
        sendRtd3AcpiPortMaskToBios(true, false);
        enableRtd3(true);
    }
}

// Records the cache unit, or its absence when null is passed, and finishes the power and thermal
// set-up that the constructor leaves open for a cached volume. The order counts: rearmThermal does
// nothing until setThermalDevices has stored a cache device, and the port mask includes the cache
// unit only once hasCacheUnit is set. A hidden volume gets its thermal devices and nothing more.
void RaidTarget::attachCacheDevice(const UnitAddressKey* unit) {
    hasCacheUnit = unit != nullptr;
    if (unit != nullptr) cacheUnit = *unit;
    TargetDevice* cache = hasCacheUnit ? owner->deviceAt(cacheUnit) : nullptr;
    ThermalDevice* thermal[kMaxTargetMembers] = {};
    for (ULONG i = 0; i < memberCount; ++i) {
        TargetDevice* d = owner->deviceAt(members[i]);
        thermal[i] = d != nullptr ? d->thermalDevice() : nullptr;
    }
    setThermalDevices(cache != nullptr ? cache->thermalDevice() : nullptr, thermal, memberCount);
    RP_TRACE(TRACE_LEVEL_INFORMATION, "RaidTarget::attachCacheDevice %u:%u:%u cache unit %u:%u:%u", key.path,
             key.target, key.lun, cacheUnit.path, cacheUnit.target, cacheUnit.lun);
    if (hidden) return;
    sendRtd3AcpiPortMaskToBios(true, false);
    enableRtd3(true);
    rearmThermal();
}

void RaidTarget::destroy() {
    if (!hidden) {
        // With enable false the volume's index goes out with no ports. The constructor and
        // attachCacheDevice send no mask for a hidden volume, so there is nothing to withdraw for
        // one.
        sendRtd3AcpiPortMaskToBios(false, false);
    }
}

void RaidTarget::setBootUnit(bool on) {
    bootUnit = on ? 1 : 0;
    setAddressReassignable(!on);
}

void RaidTarget::setDumpFileUnit(bool on) { volumeDumpFile = on ? 1 : 0; }
void RaidTarget::setAddressReassignable(bool on) { volumeReassignable = on ? 1 : 0; }
bool RaidTarget::isAddressReassignable() const { return volumeReassignable != 0; }
bool RaidTarget::isDumpFileUnit() const { return volumeDumpFile != 0; }

bool RaidTarget::isPassThrough(SCSI_REQUEST_BLOCK* srb) { return inquiryDevice != nullptr && isInquiry(srb); }

// Picks the request class by SRB function and, for SCSI commands, by opcode, and constructs it in
// the given area, so there is no allocation that could fail. Other function codes return null. An
// INQUIRY is built here when isPassThrough does not claim it. Opcode 0x9E goes to the capacity
// request whatever its service action, so that class sees the other service actions too.
RaidportRequest* RaidTarget::buildRequest(SCSI_REQUEST_BLOCK* srb, void* area) {
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
    case SRB_FUNCTION_SHUTDOWN:
    case SRB_FUNCTION_FLUSH:
    case SRB_FUNCTION_RESET_BUS:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
    case SRB_FUNCTION_PNP:
        if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->CdbLength != 0) {
            if (srb->Cdb[0] == SCSIOP_INQUIRY) return new (area) HostInquiryRequest(owner, srb, this);
            if (srb->Cdb[0] == kReadCapacity10 || srb->Cdb[0] == kServiceActionIn16) {
                return new (area) HostCapacityRequest(owner, srb, this);
            }
        }
        return new (area) HostRequest(owner, srb, this);
    default:
        return nullptr;
    }
}

bool RaidTarget::ownsAddress(UnitAddressKey k) const {
    for (ULONG i = 0; i < memberCount; ++i) {
        if (members[i] == k) return true;
    }
    return false;
}

ULONG RaidTarget::poFxActivateComponent(ULONG component) {
    // A hidden volume has no exposed unit to power, so the reference is only counted and success
    // reported without a platform call. poFxIdleComponent mirrors this to keep the count balanced.
    if (hidden) {
        ++poFxReferences;
        return STOR_STATUS_SUCCESS;
    }
    return poFxCall(component, true);
}

ULONG RaidTarget::poFxIdleComponent(ULONG component) {
    if (hidden) {
        --poFxReferences;
        return STOR_STATUS_SUCCESS;
    }
    return poFxCall(component, false);
}

void RaidTarget::onStartStopUnit(SCSI_REQUEST_BLOCK* srb) {
    if ((srb->Cdb[4] & 1) != 0 || owner->crashDump) return;
    for (ULONG i = 0; i < memberCount; ++i) {
        TargetRef member = owner->findTarget(members[i].path, members[i].target, members[i].lun);
        TargetDevice* d = member->transportDevice();
        if (d == nullptr) d = owner->deviceAt(members[i]);
        if (d != nullptr) d->cancelIdleTimer();
    }
}

SCSI_UNIT_CONTROL_STATUS RaidTarget::unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    RP_TRACE(TRACE_LEVEL_VERBOSE, "RaidTarget::unitControl %u:%u:%u type %d", key.path, key.target, key.lun,
             static_cast<int>(type));
    if (type == ScsiUnitRichDescription) {
        if (parameters == nullptr) return ScsiUnitControlUnsuccessful;
        auto* rich = static_cast<STOR_RICH_DEVICE_DESCRIPTION*>(parameters);
        // Each field is cleared in full before the copy, so a text shorter than its field ends in
        // zeros. The answer comes from the volume's own identity, and no member is asked.
        memset(rich->VendorId, 0, sizeof(rich->VendorId));
        memset(rich->ModelNumber, 0, sizeof(rich->ModelNumber));
        memset(rich->FirmwareRevision, 0, sizeof(rich->FirmwareRevision));
        memcpy(rich->VendorId, identity.texts + IdentityText::Vendor, 8);
        memcpy(rich->ModelNumber, identity.texts + IdentityText::Model, IdentityText::ModelBytes);
        memcpy(rich->FirmwareRevision, identity.texts + IdentityText::Revision, IdentityText::RevisionBytes);
        return ScsiUnitControlSuccess;
    }
    // The volume answers through its members: once each, with the member's
    // address in the record, the volume's own put back afterwards.
    STOR_ADDRESS** slot = unitControlAddress(type, parameters);
    bool anyFailed = false;
    for (ULONG i = 0; i < memberCount; ++i) {
        TargetDevice* d = owner->deviceAt(members[i]);
        if (d == nullptr) continue;
        STOR_ADDRESS_BTL8 memberAddress = makeBtl8Address(members[i].path, members[i].target, members[i].lun);
        // The slot is made to point at a local of this iteration, so it must be restored before
        // the iteration ends. The power registration after the loop also reads the volume's own
        // address from it.
        STOR_ADDRESS* saved = slot != nullptr ? *slot : nullptr;
        if (slot != nullptr) *slot = reinterpret_cast<STOR_ADDRESS*>(&memberAddress);
        // A failure does not stop the loop: the remaining members are still asked, and one failure
        // makes the whole answer fail. Members with no device are skipped and do not count as
        // failures.
        if (d->unitControl(type, parameters) != 0) anyFailed = true;
        if (slot != nullptr) *slot = saved;
    }
    if (type == ScsiUnitPoFxPowerInfo) {
        if (anyFailed) {
            RP_TRACE(TRACE_LEVEL_WARNING, "RaidTarget::unitControl %u:%u:%u a member refused its power information",
                     key.path, key.target, key.lun);
            // The question came all the same: a re-exposure hold must not keep the adapter powered for good.
            raidTargetPowerInfoArrived(owner);
            return ScsiUnitControlUnsuccessful;
        }
        // The members' registrations were gathered on the way: the volume's own unit registers now.
        const ULONG result = storportInitializePoFxPowerInfo(slot != nullptr ? *slot : nullptr, poFxIdleAllowed());
        raidTargetPowerInfoArrived(owner);
        return result == 0 ? ScsiUnitControlSuccess : ScsiUnitControlUnsuccessful;
    }
    return anyFailed ? ScsiUnitControlUnsuccessful : ScsiUnitControlSuccess;
}

void RaidTarget::enableRtd3(bool on) { owner->enableRtd3(on); }

// Reports which ports belong to the volume, in one of two forms: a remapping controller takes a
// list of the volume index followed by port identifiers, any other a bit mask. With enable false,
// or with the host write cache on, the index goes out with no ports. In the mask form, member bits
// 0x1 and 0x4 and a cache unit bit of 0x10 give 0x15. skipCached leaves out the members of a
// cached volume, but not its cache unit.
bool RaidTarget::sendRtd3AcpiPortMaskToBios(bool enable, bool skipCached) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "RaidTarget::sendRtd3AcpiPortMaskToBios %u:%u:%u enable %u", key.path,
             key.target, key.lun, enable ? 1u : 0u);
    const ULONG index = raidIndex();
    const bool cached = isCachedVolume();
    const bool listed = enable && !writeCacheEnabled(volume);
    const bool withMembers = listed && !(skipCached && cached);
    const bool withCacheUnit = listed && cached && hasCacheUnit;
    if (owner->isRemappingController()) {
        if (index >= 4) {
            RP_TRACE(TRACE_LEVEL_WARNING, "RaidTarget::sendRtd3AcpiPortMaskToBios RAID index %u beyond the mask", index);
            return false;
        }
        constexpr ULONG kMaskListEntries = 2 + kMaxTargetMembers;  // index, members, cache unit
        ULONG list[kMaskListEntries];
        ULONG count = 0;
        list[count++] = index;
        if (withMembers) {
            // The list cannot overflow: the constructor holds memberCount to kMaxTargetMembers,
            // and the array has two more entries for the index and the cache unit.
            for (ULONG i = 0; i < memberCount; ++i) {
                TargetDevice* d = owner->deviceAt(members[i]);
                if (d != nullptr) list[count++] = d->portIdentifier();
            }
        }
        if (withCacheUnit) {
            TargetDevice* d = owner->deviceAt(cacheUnit);
            if (d != nullptr) list[count++] = d->portIdentifier();
        }
        return owner->adapterDsm(Wcdl::kHbxdSetRtd3VolMask, list, count);
    }
    if (index >= 3) {
        RP_TRACE(TRACE_LEVEL_WARNING, "RaidTarget::sendRtd3AcpiPortMaskToBios RAID index %u beyond the mask", index);
        return false;
    }
    ULONG mask = 0;
    if (withMembers) {
        for (ULONG i = 0; i < memberCount; ++i) {
            TargetDevice* d = owner->deviceAt(members[i]);
            if (d != nullptr) mask |= d->portMaskBit();
        }
    }
    if (withCacheUnit) {
        TargetDevice* d = owner->deviceAt(cacheUnit);
        if (d != nullptr) mask |= d->portMaskBit();
    }
    const bool done = owner->platformHbxd(static_cast<UCHAR>(index), mask, Wcdl::kHbxdSetRtd3VolMask);
    if (!done) {
        RP_TRACE(TRACE_LEVEL_WARNING, "RaidTarget::sendRtd3AcpiPortMaskToBios index %u mask 0x%x failed", index, mask);
    }
    return done;
}

ULONG RaidTarget::raidIndex() const { return volume != nullptr ? static_cast<ULONG>(volume->ordinal) : 0; }

namespace {
constexpr ULONG kMaxUnmapDescriptors = 256;

// Visits the array's member slots in order, leaving out empty slots and members with no disk
// behind them. Without a volume or an array nothing is visited, so the values a caller starts with
// become its answer.
template <typename Visit>
void forEachMemberDisk(const RaidDev* raidDev, Visit visit) {
    const CfgArray* array = raidDev != nullptr ? raidDev->array : nullptr;
    if (array == nullptr) return;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* member = array->members[i];
        if (member != nullptr && member->disk != nullptr) visit(*member->disk);
    }
}
}  // namespace

ULONG RaidTarget::unmapDescriptorLimit() const {
    // The members report a block count per UNMAP; a descriptor carries at
    // most 0xFFFF blocks here, so that count bounds the descriptors too.
    ULONG least = kMaxUnmapDescriptors;
    forEachMemberDisk(volume, [&](const Disk& disk) {
        const ULONG blocks = disk.identityWords[1];
        if (disk.identityWords[0] == 0 || blocks == 0) return;
        // A count of 0x3FFFC blocks allows four descriptors. 1000 blocks are less than one full
        // descriptor, yet still give 1, so the result never drops to 0. Disks that report no count
        // are passed over.
        const ULONG descriptors = blocks / 0xFFFF != 0 ? blocks / 0xFFFF : 1;
        if (descriptors < least) least = descriptors;
    });
    return least;
}

ULONG RaidTarget::rotationRate() const {
    // The members' rate when they all share one (1: non-rotating); members
    // that differ leave it not reported.
    bool any = false, same = true;
    ULONG rate = 0;
    forEachMemberDisk(volume, [&](const Disk& disk) {
        // The first disk sets the rate the others are compared with: 7200 and 7200 give 7200,
        // while 7200 and 5400 give 0. A shared rate above 0xFFFF is reported as 0 too.
        if (!any) rate = disk.rotationRate();
        if (disk.rotationRate() != rate) same = false;
        any = true;
    });
    return any && same && rate <= 0xFFFF ? rate : 0;
}

void RaidTarget::reportUnitAttributes() {
    if (volume == nullptr) return;
    const CfgArray* array = volume->array;
    const ULONG volumes = array != nullptr ? array->raidDevCount : 1;
    const bool hostCache = volume->config != nullptr && (volume->config->flags & CfgRaidDevFlag::HostWriteCache) != 0;
    ULONG attributes = 0;
    // Attributes 4 and 8 are separate bits and can both be set: a cached volume alone on its
    // array, at level 5 or below and with every member disk qualifying, sends 12. A second volume
    // on the array sets 4 and rules out 8.
    if (hostCache || isCachedVolume() || volumes > 1) attributes |= 4;
    bool allNvme = array != nullptr;
    forEachMemberDisk(volume, [&](const Disk& disk) {
        if (disk.security1 != 2) allNvme = false;
    });
    // When the level cannot be read, 99 takes its place; that fails the test below and keeps
    // attribute 8 off.
    const LONG level = volume->volume != nullptr && volume->volume->lowMap != nullptr ? volume->volume->lowMap->level : 99;
    if (allNvme && level <= 5 && volumes <= 1) attributes |= 8;
    if (attributes == 0) return;
    STOR_ADDRESS_BTL8 address = makeBtl8Address(key.path, key.target, key.lun);
    const ULONG status = volport::VolPort::fromLower(owner)->setUnitAttributes(reinterpret_cast<STOR_ADDRESS*>(&address),
                                                                               attributes);
    RP_TRACE(TRACE_LEVEL_VERBOSE, "RaidTarget::reportUnitAttributes %u:%u:%u attributes %u status 0x%x", key.path,
             key.target, key.lun, attributes, status);
}

// ================================================================ PassthroughFromRaidTarget

PassthroughFromRaidTarget::PassthroughFromRaidTarget(Raidport* port, UnitAddressKey address, TargetDevice* dev,
                                                     const UCHAR* keptInquiry, const DeviceIdentity* keptIdentity,
                                                     const UCHAR* keptUnitIdentifier)
    : RaidportTarget(port, address), device(dev), inquiry(), identity(), unitId(), reassignable(1), dumpFileMark(0) {
    queueDepth = dev != nullptr ? dev->queueDepth() : 0;
    if (keptInquiry != nullptr) memcpy(inquiry, keptInquiry, kInquiryBytes);
    if (keptIdentity != nullptr) memcpy(&identity, keptIdentity, sizeof(identity));
    if (keptUnitIdentifier != nullptr) memcpy(unitId, keptUnitIdentifier, kUnitIdentifierBytes);
    if (device != nullptr) device->reassignable = reassignable;
}

void PassthroughFromRaidTarget::destroy() { owner->enableRtd3(false); }

void PassthroughFromRaidTarget::setBootUnit(bool on) {
    bootUnit = on ? 1 : 0;
    setAddressReassignable(!on);
}

void PassthroughFromRaidTarget::setDumpFileUnit(bool on) {
    dumpFileMark = on ? 1 : 0;
    if (device != nullptr) device->dumpFile = dumpFileMark;
}

void PassthroughFromRaidTarget::setAddressReassignable(bool on) {
    reassignable = on ? 1 : 0;
    if (device != nullptr) device->reassignable = reassignable;
}

// Everything but INQUIRY goes down. INQUIRY is answered from the kept data, so the host sees that
// identity and not the device's own answer.
bool PassthroughFromRaidTarget::isPassThrough(SCSI_REQUEST_BLOCK* srb) { return !isInquiry(srb); }

RaidportRequest* PassthroughFromRaidTarget::buildRequest(SCSI_REQUEST_BLOCK* srb, void* area) {
    if (isInquiry(srb)) {
        return new (area) IdentityInquiryRequest(owner, srb, this, inquiry);
    }
    return nullptr;
}

// The exposed address is saved in the SRB's header because beforeLowerCall overwrites it in the
// SRB, and afterLowerCall puts it back from there. tagSrb must therefore run first on an SRB that
// takes this route. With no device the address is not changed, and the restore writes back the
// same values.
void PassthroughFromRaidTarget::tagSrb(SCSI_REQUEST_BLOCK* srb) {
    RaidportSrbHeader* h = owner->header(srb);
    h->tag = AddressedPassThrough;
    h->path = key.path;
    h->target = key.target;
    h->lun = key.lun;
}

void PassthroughFromRaidTarget::beforeLowerCall(SCSI_REQUEST_BLOCK* srb) {
    if (device == nullptr) return;
    const UnitAddressKey at = device->address();
    srb->PathId = at.path;
    srb->TargetId = at.target;
    srb->Lun = at.lun;
}

void PassthroughFromRaidTarget::afterLowerCall(SCSI_REQUEST_BLOCK* srb) {
    RaidportSrbHeader* h = owner->header(srb);
    srb->PathId = h->path;
    srb->TargetId = h->target;
    srb->Lun = h->lun;
}

void PassthroughFromRaidTarget::exposedAddress(UCHAR* path, UCHAR* target, UCHAR* lun) const {
    *path = key.path;
    *target = key.target;
    *lun = key.lun;
}

SCSI_UNIT_CONTROL_STATUS PassthroughFromRaidTarget::unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    if (device == nullptr) return ScsiUnitControlUnsuccessful;
    STOR_ADDRESS** slot = unitControlAddress(type, parameters);
    const UnitAddressKey at = device->address();
    STOR_ADDRESS_BTL8 deviceAddress = makeBtl8Address(at.path, at.target, at.lun);
    STOR_ADDRESS* saved = slot != nullptr ? *slot : nullptr;
    if (slot != nullptr) *slot = reinterpret_cast<STOR_ADDRESS*>(&deviceAddress);
    const ULONG result = device->unitControl(type, parameters);
    if (slot != nullptr) *slot = saved;
    return static_cast<SCSI_UNIT_CONTROL_STATUS>(result);
}

void PassthroughFromRaidTarget::onStartStopUnit(SCSI_REQUEST_BLOCK* srb) {
    if (device == nullptr) return;
    device->started = srb->Cdb[4] & 1;
    if (device->started == 0 && !owner->crashDump) device->cancelIdleTimer();
}

// ================================================================ requests answered here

BOOLEAN IdentityInquiryRequest::buildIo() {
    // Only standard INQUIRY data is kept. A request for a vital product data page (bit 0 of byte
    // 1), or a nonzero page code without that bit, is refused as an illegal request with an
    // invalid field in the CDB. Both paths return 0 because the SRB is already answered here.
    if ((srb->Cdb[1] & 1) != 0 || srb->Cdb[2] != 0) {
        owner->setSense(srb, SCSI_SENSE_ILLEGAL_REQUEST, kAscInvalidFieldInCdb, 0);
        return 0;
    }
    answerStandardInquiry(srb, data);
    return 0;
}

}  // namespace raidport
