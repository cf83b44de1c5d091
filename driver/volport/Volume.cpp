/*
 * Turns a unit of the lower layer into what StorPort sees at an address. A volume copies the
 * unit's description, holds a counted reference on it, and answers an SRB by building a request
 * object in that SRB's own area and running its build step. The base class refuses I/O and passes
 * unit control down. The plain pass-through volume forwards both at the unit's own address, while
 * the after-separation volume shows a made-up identity at another address and swaps addresses on
 * the way down. Objects live in pool blocks, so they end through release() and not through delete.
 */
#include "volport/Volume.h"

#include <new>
#include <stdio.h>
#include <string.h>

#include "nt/scsi.h"
#include "platform/DiagnosticNames.h"
#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "volport/DumpVolume.h"
#include "volport/Trace.h"
#include "volport/VolPort.h"
#include "volport/VolPortRequest.h"

namespace volport {

namespace {

// Runs inside the constructor's initializer list, so a port that has no context yet gives the
// pause timer a null list instead of a bad pointer.
PlatformTimerList* timersOf(VolPort* port) {
    return port != nullptr && port->context != nullptr ? &port->context->timers : nullptr;
}

// Cut to the field, always terminated.
void copyText(char* out, ULONG outBytes, const char* text) {
    memset(out, 0, outBytes);
    if (outBytes == 0) return;
    // Copying at most outBytes - 1 characters leaves the last byte as the memset put it, and that
    // zero is the terminator. A text of 11 characters in a 16-byte field is followed by five
    // zeros.
    const size_t length = strnlen(text, outBytes - 1);
    memcpy(out, text, length);
}

}  // namespace

// ================================================================ base

Volume::Volume(VolPort* port, UnitAddressKey address)
    : owner(port), key(address), mediaType(MediaUnknown), capacity(0), identifier(), vendor(), model(), product(),
      revision(), logicalBlockSize(0), physicalBlockSize(0), alignmentOffset(0), rotationRate(0), unmapSupported(0),
      maximumUnmapDescriptors(0), readsZerosAfterUnmap(0), peripheralType(0), pciDeviceId(0), pciSecondId(0),
      pciVendorId(0), pciExtra(0), pciBus(0xFF), pciDevice(0xFF), pciFunction(0xFF), vendorFlag(0), deviceKind(0),
      linkKind(0), partitionStyle(0), firstLbaAfterPartitions(-1), paused(0), pauseTimer(timersOf(port), this),
      queueDepth(0), started(1), members(), keptMembers(), references(1) {}

Volume::~Volume() {
    // Expiry of this timer writes to the volume, so it is cancelled before anything else is taken
    // down.
    pauseTimer.cancel();
    // Only keptMembers owns references. The members array points to the same units without a count
    // of its own, so releasing through it as well would drop each unit twice.
    for (PhysicalUnit*& unit : keptMembers) {
        if (unit != nullptr) {
            PhysicalUnit* kept = unit;
            unit = nullptr;
            kept->release();
        }
    }
}

void Volume::release() {
    // The acquire-release order makes the writes of earlier holders visible to the one that brings
    // the count to zero and destroys the object.
    if (__atomic_sub_fetch(&references, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    // The owner is read before the destructor ends the object's lifetime, because the pool is
    // still needed afterwards. The destructor is virtual, so a derived volume is taken down
    // completely before its block goes back.
    VolPort* port = owner;
    this->~Volume();
    port->unitPool.free(this);
}

// Construction alone builds volumes, and the units it builds them from are
// in the unit map, which only discovery changes: the unit cannot go meanwhile.
void Volume::keepMember(int slot, PhysicalUnit* unit) {
    // Fills both views of a slot: members may be cleared early, keptMembers carries the reference
    // the destructor gives back. Use a slot once per volume, since an earlier kept pointer would
    // be overwritten without its release. A null unit leaves the slot empty and takes no
    // reference.
    members[slot] = unit;
    if (unit != nullptr) {
        unit->acquire();
    }
    keptMembers[slot] = unit;
}

ULONG Volume::setQueueDepth(ULONG memberDepth, ULONG) {
    // With no members to weigh against each other, the base takes the reported depth as it is and
    // ignores the slot.
    queueDepth = memberDepth;
    return queueDepth;
}

BOOLEAN Volume::buildIo(SCSI_REQUEST_BLOCK* srb) {
    // A unit record is never shown: whatever reaches it is refused, never left.
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    // Placement new puts the request into memory that belongs to the SRB, so refusing needs no
    // allocation that could fail.
    return (new (owner->requestArea(srb)) RejectRequest(owner, srb))->buildIo(srb);
}

SCSI_UNIT_CONTROL_STATUS Volume::lowerUnitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    // The size is tested before the pointer is read: a lower driver that filled in a shorter
    // structure has no HwUnitControl field to look at.
    if (owner->lowerTemplate.HwInitializationDataSize < sizeof(HW_INITIALIZATION_DATA) ||
        owner->lowerTemplate.HwUnitControl == nullptr) {
        return ScsiUnitControlUnsuccessful;
    }
    return owner->lowerTemplate.HwUnitControl(owner->lowerExtension(), type, parameters);
}

SCSI_UNIT_CONTROL_STATUS Volume::unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    return lowerUnitControl(type, parameters);
}

SCSI_UNIT_CONTROL_STATUS Volume::usageControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters, LONG, bool) {
    // The base keeps no usage marks. The call is virtual, so a derived class that overrides only
    // unitControl still gets its own handling here.
    return unitControl(type, parameters);
}

ULONG Volume::initializePoFxPower(STOR_ADDRESS*, STOR_POFX_DEVICE*, BOOLEAN*) { return STOR_STATUS_INVALID_PARAMETER; }

// Compares with the members' lower-layer addresses, not with the volume's own key, which can
// differ from them. A slot that discovery has cleared is passed over, so a removed unit's address
// gives -1.
int Volume::memberSlotOf(UnitAddressKey address) const {
    for (int i = 0; i < 2; ++i) {
        if (members[i] != nullptr && members[i]->key == address) {
            return i;
        }
    }
    return -1;
}

// Copies description only. Owner, key, pause state, queue depth, started flag, members and
// reference count belong to the one object and must stay out. A new description field has to be
// added here by hand, or shown volumes keep its constructor default.
void Volume::copyDescriptionFrom(const Volume& o) {
    mediaType = o.mediaType;
    capacity = o.capacity;
    memcpy(identifier, o.identifier, sizeof(identifier));
    memcpy(vendor, o.vendor, sizeof(vendor));
    memcpy(model, o.model, sizeof(model));
    memcpy(product, o.product, sizeof(product));
    memcpy(revision, o.revision, sizeof(revision));
    logicalBlockSize = o.logicalBlockSize;
    physicalBlockSize = o.physicalBlockSize;
    alignmentOffset = o.alignmentOffset;
    rotationRate = o.rotationRate;
    unmapSupported = o.unmapSupported;
    maximumUnmapDescriptors = o.maximumUnmapDescriptors;
    readsZerosAfterUnmap = o.readsZerosAfterUnmap;
    peripheralType = o.peripheralType;
    pciDeviceId = o.pciDeviceId;
    pciSecondId = o.pciSecondId;
    pciVendorId = o.pciVendorId;
    pciExtra = o.pciExtra;
    pciBus = o.pciBus;
    pciDevice = o.pciDevice;
    pciFunction = o.pciFunction;
    vendorFlag = o.vendorFlag;
    deviceKind = o.deviceKind;
    linkKind = o.linkKind;
    partitionStyle = o.partitionStyle;
    firstLbaAfterPartitions = o.firstLbaAfterPartitions;
}

void formatCapacityText(ULONG64 bytes, ULONG maxChars, char* out, ULONG outBytes) {
    constexpr ULONG64 kMiB = 1ull << 20;
    constexpr ULONG64 kGiB = 1ull << 30;
    const bool terabytes = bytes >= 1024 * kGiB;
    // n counts 1024ths of the shown unit, which gives a decimal without floating point. 1.5 * 2^40
    // bytes is n = 1536, whole 1, tenth 512 * 10 / 1024 = 5, so "1.5TB".
    const ULONG64 n = terabytes ? bytes / kGiB : bytes / kMiB;
    const char* unit = terabytes ? "TB" : "GB";
    const ULONG64 whole = n / 1024;
    const ULONG64 tenth = (n % 1024) * 10 / 1024;
    char text[32];
    if (whole < 100) {
        snprintf(text, sizeof(text), "%llu.%llu%s", static_cast<unsigned long long>(whole),
                 static_cast<unsigned long long>(tenth), unit);
    } else {
        // From 100 up the decimal is rounded away, half upwards. 512110190592 bytes gives n =
        // 488386, whole 476, tenth 9, so "477GB". Just below 2^40 bytes the result is "1024GB", as
        // the unit was chosen before rounding.
        snprintf(text, sizeof(text), "%llu%s", static_cast<unsigned long long>(whole + (tenth + 5) / 10), unit);
    }
    // The cut takes characters off the end, so a text longer than maxChars loses its unit first.
    text[maxChars < sizeof(text) - 1 ? maxChars : sizeof(text) - 1] = 0;
    copyText(out, outBytes, text);
}

// Takes just media type, size and device id from the slow unit; the other values set here are
// fixed. Capacity, physical block size and unmap fields are left alone, so the caller has to
// supply them.
void Volume::buildIdentity(const Volume& slow) {
    copyText(identifier, sizeof(identifier), "Nuvell_0000");
    copyText(vendor, sizeof(vendor), "Tavix");
    copyText(product, sizeof(product), "Nuvell_0000");
    snprintf(revision, sizeof(revision), "%s.%s", "21", "0");
    logicalBlockSize = 512;
    alignmentOffset = 0;
    rotationRate = 1;

    const char* media = slow.mediaType == MediaNonRotating ? "SSD" : slow.mediaType == MediaHybrid ? "SSHD" : "HDD";
    // A unit that reported no block size counts as 512, which also keeps the division below from
    // dividing by zero.
    const ULONG64 blockSize = slow.logicalBlockSize != 0 ? slow.logicalBlockSize : 512;
    // A capacity a disk reports can be anything: the product stays within 64 bits.
    const ULONG64 bytes = slow.capacity > ~0ull / blockSize ? ~0ull : slow.capacity * blockSize;
    char capacityText[16];
    // "SSHD" is one character longer than "SSD" or "HDD", so its capacity text gets one less.
    // Either way the plain model text further down stays within 6 + 1 + 10 = 17 characters.
    formatCapacityText(bytes, slow.mediaType == MediaHybrid ? 6 : 7, capacityText, sizeof(capacityText));

    char text[64];
    if (slow.pciDeviceId == kHybridModuleFirstId || slow.pciDeviceId == kHybridModuleSecondId) {
        // Sizes are rounded up to a class: 238 gives 256GB, 476 gives 512GB, and from 512 on whole
        // terabytes are used. Subtracting 1 before the division keeps exactly 1024 at 1TB, while
        // 1025 becomes 2TB.
        const ULONG64 g = bytes >> 30;
        char sizeClass[24];
        if (g < 256) {
            snprintf(sizeClass, sizeof(sizeClass), "%uGB", 256u);
        } else if (g < 512) {
            snprintf(sizeClass, sizeof(sizeClass), "%uGB", 512u);
        } else {
            snprintf(sizeClass, sizeof(sizeClass), "%lluTB", static_cast<unsigned long long>((g - 1) / 1024 + 1));
        }
        snprintf(text, sizeof(text), "%s%s%s%s%s%s%s", "Nuvell", " ",
                 slow.pciDeviceId == kHybridModuleFirstId ? "K31" : "K32", " with ", media, " ", sizeClass);
    } else {
        snprintf(text, sizeof(text), "%s%s%s%s", "Nuvell", "+", capacityText, media);
    }
    copyText(model, sizeof(model), text);
}

// ================================================================ units

PhysicalUnit::PhysicalUnit(VolPort* port, UnitAddressKey address)
    : Volume(port, address), partitionVerdict(0), kind(KindNew), memberWriteCache(0), metadata(), metadataNotRead(0),
      readFailedLocked(0), passwordLocked(0), locked(0), securitySupported(0), shadowMbrEnabled(0),
      powerState(PowerD0), bootMark(0), dumpFileMark(0), reserved(), metadataReadAttempts(0),
      metadataUnreadable(0), recordWriteBusy(0), recordQueue(nullptr) {}

// Resets what a probe fills in, so that a different disk answering at the same address inherits
// nothing. Kind, usage marks, queue depth and references are not probe results and keep their
// values.
void PhysicalUnit::clearProbedFields() {
    mediaType = MediaUnknown;
    capacity = 0;
    memset(identifier, 0, sizeof(identifier));
    memset(vendor, 0, sizeof(vendor));
    memset(model, 0, sizeof(model));
    memset(product, 0, sizeof(product));
    memset(revision, 0, sizeof(revision));
    logicalBlockSize = 0;
    physicalBlockSize = 0;
    alignmentOffset = 0;
    rotationRate = 0;
    unmapSupported = 0;
    maximumUnmapDescriptors = 0;
    readsZerosAfterUnmap = 0;
    peripheralType = 0;
    pciDeviceId = 0;
    pciSecondId = 0;
    pciVendorId = 0;
    pciExtra = 0;
    // 0xFF means no known location. checkAccelerationPair accepts device numbers below 32 and
    // functions below 8, so a cleared unit never counts as located; zeros would look like a real
    // place.
    pciBus = pciDevice = pciFunction = 0xFF;
    vendorFlag = 0;
    deviceKind = 0;
    linkKind = 0;
    passwordLocked = locked = securitySupported = shadowMbrEnabled = 0;
    // An old record left here could still match the signature that buildAcceleratedVolume looks
    // for.
    memset(metadata, 0, sizeof(metadata));
}

// ================================================================ pass-through volumes

PassthroughVolume::PassthroughVolume(VolPort* port, PhysicalUnit* unit) : Volume(port, unit->key) {
    keepMember(0, unit);
    copyDescriptionFrom(*unit);
    // copyDescriptionFrom leaves the queue depth out, so it is taken over separately.
    queueDepth = unit->queueDepth;
}

PassthroughVolume::~PassthroughVolume() = default;

BOOLEAN PassthroughVolume::buildIo(SCSI_REQUEST_BLOCK* srb) {
    auto* request = new (owner->requestArea(srb)) ForwardRequest(owner, srb);
    return request->buildIo(srb);
}

SCSI_UNIT_CONTROL_STATUS PassthroughVolume::unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    if (type != ScsiUnitPoFxPowerSetFState) {
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::PassthroughVolume::unitControl %s", unitControlTypeName(type));
    }
    return lowerUnitControl(type, parameters);
}

SCSI_UNIT_CONTROL_STATUS PassthroughVolume::usageControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters,
                                                        LONG usageType, bool inUse) {
    // Read once into a local, because discovery may clear the slot meanwhile. The unit stays valid
    // through keptMembers.
    PhysicalUnit* member = members[0];
    // The marks are set before the lower layer hears of the usage: it may ask for them.
    if (member != nullptr && usageType == kUsageTypeDumpFile) {
        member->dumpFileMark = inUse ? 1 : 0;
    } else if (member != nullptr && usageType == kUsageTypeBoot) {
        member->bootMark = inUse ? 1 : 0;
    }
    // The crash-dump instance finds the volumes of the boot and dump files through the block.
    if (usageType == kUsageTypeDumpFile) {
        // The recorded address is the one the volume is shown at, and it is recorded or withdrawn
        // even if the member slot is already empty.
        recordDumpVolumeAddress(owner->context, kUsageDumpFile, key.path, key.target, key.lun, inUse);
    } else if (usageType == kUsageTypeBoot) {
        recordDumpVolumeAddress(owner->context, kUsageHibernation, key.path, key.target, key.lun, inUse);
    }
    // Virtual on purpose: the after-separation volume translates the address in its own
    // unitControl.
    return unitControl(type, parameters);
}

// A null address, or one of another type than BTL8, falls back to the volume's own key. A BTL8
// address is translated in place first, and a nonzero answer from the translation ends the call
// before the power table is touched.
ULONG PassthroughVolume::initializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold) {
    UCHAR path = key.path, target = key.target, lun = key.lun;
    if (address != nullptr && address->Type == STOR_ADDRESS_TYPE_BTL8) {
        const auto* btl = reinterpret_cast<const STOR_ADDRESS_BTL8*>(address);
        path = btl->Path;
        target = btl->Target;
        lun = btl->Lun;
        if (owner->translateUnitAddress(&path, &target, &lun) != 0) {
            return STOR_STATUS_INVALID_PARAMETER;
        }
    }
    STOR_ADDRESS_BTL8 exposed = makeBtl8Address(path, target, lun);
    return owner->powerTable.initializePoFxPower(reinterpret_cast<STOR_ADDRESS*>(&exposed), device, d3Cold);
}

PassthroughAfterSeparationVolume::PassthroughAfterSeparationVolume(VolPort* port, PhysicalUnit* unit,
                                                                   UnitAddressKey address)
    : PassthroughVolume(port, unit) {
    // The base constructor set the unit's address as key. From here key is the shown address, and
    // the real one is reached through members[0]->key.
    key = address;
    // Windows keeps seeing the accelerated volume's identity until the next discovery.
    memset(identifier, 0, sizeof(identifier));
    memset(model, 0, sizeof(model));
    buildIdentity(*unit);
    capacity = unit->capacity;
    physicalBlockSize = unit->physicalBlockSize;
    unmapSupported = unit->unmapSupported;
    readsZerosAfterUnmap = unit->readsZerosAfterUnmap;
    queueDepth = unit->queueDepth;
}

BOOLEAN PassthroughAfterSeparationVolume::buildIo(SCSI_REQUEST_BLOCK* srb) {
    void* area = owner->requestArea(srb);
    VolPortRequest* request = nullptr;
    // Standard INQUIRY is answered here because the unit would give its own identity. With the
    // EVPD bit set the request goes on to the member. CdbLength is tested before any CDB byte is
    // read.
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->CdbLength != 0 && srb->Cdb[0] == SCSIOP_INQUIRY &&
        (srb->Cdb[1] & 1) == 0) {
        request = new (area) EmulatedInquiryRequest(owner, srb, this);
    } else if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->CdbLength != 0 &&
               (srb->Cdb[0] == SCSIOP_READ_CAPACITY ||
                (srb->Cdb[0] == SCSIOP_READ_CAPACITY16 && (srb->Cdb[1] & 0x1F) == 0x10))) {
        request = new (area) EmulatedCapacityRequest(owner, srb, this);
    } else if (members[0] != nullptr) {
        // The request needs both addresses, the member's to be sent to and the shown one StorPort
        // used.
        request = new (area) MemberForwardRequest(owner, srb, members[0]->key, key);
    } else {
        // Its unit went in the scan under way: nothing to carry the request to.
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        request = new (area) RejectRequest(owner, srb);
    }
    return request->buildIo(srb);
}

SCSI_UNIT_CONTROL_STATUS PassthroughAfterSeparationVolume::unitControl(SCSI_UNIT_CONTROL_TYPE type,
                                                                      PVOID parameters) {
    STOR_ADDRESS* address = getUnitControlAddress(type, parameters);
    if (address == nullptr || address->Type != STOR_ADDRESS_TYPE_BTL8 || members[0] == nullptr) {
        return ScsiUnitControlUnsuccessful;
    }
    if (type != ScsiUnitPoFxPowerSetFState) {
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::PassthroughAfterSeparationVolume::unitControl %s",
                 unitControlTypeName(type));
    }
    STOR_ADDRESS_BTL8 memberAddress =
        makeBtl8Address(members[0]->key.path, members[0]->key.target, members[0]->key.lun);
    // The lower layer knows the unit only by its own address, so the caller's parameter block
    // points to a local copy during the call.
    setUnitControlAddress(type, parameters, reinterpret_cast<STOR_ADDRESS*>(&memberAddress));
    const SCSI_UNIT_CONTROL_STATUS status = lowerUnitControl(type, parameters);
    // Put back before returning: the block belongs to the caller, and memberAddress ends with this
    // function.
    setUnitControlAddress(type, parameters, address);
    return status;
}

}  // namespace volport
