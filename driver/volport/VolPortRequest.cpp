/*
 * Carries each SRB through the volume port in one of three ways: passed to the layer below,
 * answered on the spot, or answered from several internal requests. The emulated and rejected
 * kinds finish in the build step and return 0, so their start step has nothing to do. The
 * forwarding kinds wrap the lower layer's build and start calls with address changes or power
 * work. They all end in VolPortRequest::complete, where a hook may edit the reply or hold back the
 * notification. The RAID configuration request runs as a chain of completions, keeping its
 * progress in its own fields and a reference on the volume until the caller is told.
 */
#include "volport/VolPortRequest.h"
#include "volport/LeBytes.h"

#include <string.h>

#include "nt/scsi.h"
#include "platform/DiagnosticNames.h"
#include "volport/Trace.h"
#include "volport/ConcatenationVolume.h"
#include "volport/InternalRequest.h"
#include "volport/VolPort.h"
#include "volport/Volume.h"

namespace volport {

// Valid only once a request has been constructed in the SRB's area; the cast itself checks
// nothing.
VolPortRequest* VolPortRequest::of(VolPort* port, SCSI_REQUEST_BLOCK* srb) {
    return static_cast<VolPortRequest*>(port->requestArea(srb));
}

void VolPortRequest::complete() {
    // The hook must run before completeOnDestroy is read: onAdapterRemoval clears that flag to
    // keep StorPort from hearing of the SRB yet, and onRaidInfoReply edits the data while the SRB
    // still belongs to the driver.
    if (hook != nullptr) {
        hook(this);
    }
    if (completeOnDestroy) {
        StorPortNotification(RequestComplete, owner, srb);
    }
}

STOR_SCATTER_GATHER_LIST* VolPortRequest::getScatterGatherList() { return StorPortGetScatterGatherList(owner, srb); }

ULONG VolPortRequest::getStartIoPerformanceParameters(STARTIO_PERFORMANCE_PARAMETERS* parameters) {
    return StorPortGetStartIoPerformanceParameters(owner, srb, parameters);
}

void VolPortRequest::setInvalidOpcodeSense(SCSI_REQUEST_BLOCK* srb, UCHAR asc) {
    if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength != 0) {
        // The fixed-format sense built here is 18 bytes long; a smaller buffer receives only its
        // leading part, a larger one keeps its tail untouched.
        const ULONG length = srb->SenseInfoBufferLength < 18 ? srb->SenseInfoBufferLength : 18;
        UCHAR sense[18] = {};
        sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
        sense[2] = SCSI_SENSE_ILLEGAL_REQUEST;
        // Byte 7 counts the sense bytes that follow it, so a full 18-byte copy stores 10. Below 9
        // bytes nothing follows, and the test keeps the subtraction from wrapping.
        sense[7] = static_cast<UCHAR>(length < 9 ? 0 : length - 8);
        sense[12] = asc;
        sense[13] = 0;
        memcpy(srb->SenseInfoBuffer, sense, length);
    }
    srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    srb->DataTransferLength = 0;
}

// Tears the adapter down at once if the copy between the members is quiet. Otherwise it parks the
// request in pendingRemoval and leaves the teardown to whoever takes it from there.
void VolPortRequest::onAdapterRemoval(VolPortRequest* request) {
    VolPort* port = request->owner;
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPortRequest::onAdapterRemoval");
    port->migration.stopForRemoval();
    if (!port->migration.quiet()) {
        // A step of the copy is queued or running on another processor: the adapter goes when
        // it has stopped, and StorPort hears of the removal then.
        request->completeOnDestroy = false;
        // Publishing the request and then asking again closes a gap: the copy may have stopped
        // after the first quiet test but before this store, when there was no waiting removal to
        // find. Without the second test the removal could wait forever. The flag is cleared before
        // the store, so a request found here already has its notification held back.
        __atomic_store_n(&port->pendingRemoval, request, __ATOMIC_SEQ_CST);
        if (!port->migration.quiet()) {
            return;
        }
        // It stopped meanwhile: whoever takes the waiting removal first finishes it.
        if (__atomic_exchange_n(&port->pendingRemoval, static_cast<VolPortRequest*>(nullptr), __ATOMIC_SEQ_CST) ==
            nullptr) {
            return;
        }
        // Ownership is back here, so complete sends the notification itself after this hook
        // returns.
        request->completeOnDestroy = true;
    }
    port->tearDown();
}

void VolPortRequest::onRaidInfoReply(VolPortRequest* request) {
    SCSI_REQUEST_BLOCK* srb = request->srb;
    // Header, then uNumRaidSets and uMaxDrivesPerSet; a reply too short to hold them is left alone.
    constexpr ULONG kSetsOffset = sizeof(SRB_IO_CONTROL);
    // The two counts sit right behind the 28-byte header, so at least 36 bytes must have been
    // transferred before they are read or rewritten.
    if (SRB_STATUS(srb->SrbStatus) != SRB_STATUS_SUCCESS || srb->DataBuffer == nullptr ||
        srb->DataTransferLength < kSetsOffset + 8) {
        return;
    }
    auto* bytes = static_cast<UCHAR*>(srb->DataBuffer);
    ULONG sets;
    ULONG drives;
    memcpy(&sets, bytes + kSetsOffset, 4);
    memcpy(&drives, bytes + kSetsOffset + 4, 4);
    // The two members' own sets go; a lower layer that reported fewer must not wrap to 4 billion sets.
    sets = sets >= 2 ? sets - 2 : 0;
    // The accelerated volume is reported as a set of two drives, so the maximum may not be lower,
    // even if the layer below knows only single-drive sets.
    if (drives < 2) {
        drives = 2;
    }
    memcpy(bytes + kSetsOffset, &sets, 4);
    memcpy(bytes + kSetsOffset + 4, &drives, 4);
}

BOOLEAN ForwardRequest::buildIo(SCSI_REQUEST_BLOCK* request) { return owner->lowerBuildIo(request); }

BOOLEAN ForwardRequest::startIo(SCSI_REQUEST_BLOCK* request) { return owner->lowerStartIo(request); }

// The status is already in the SRB, so it is completed here; returning 0 keeps StorPort from
// starting it.
BOOLEAN RejectRequest::buildIo(SCSI_REQUEST_BLOCK*) {
    complete();
    return 0;
}

namespace {
void setAddress(SCSI_REQUEST_BLOCK* srb, UnitAddressKey key) {
    srb->PathId = key.path;
    srb->TargetId = key.target;
    srb->Lun = key.lun;
}
}  // namespace

// The lower layer builds the request for the member's address. A true result means the SRB still
// awaits its start, so the volume's address goes back in between. After a false result the SRB may
// already be completed and is not touched again.
BOOLEAN MemberForwardRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
    setAddress(request, member);
    const BOOLEAN result = owner->lowerBuildIo(request);
    if (result) {
        setAddress(request, volume);
    }
    return result;
}

// The test is the reverse of the one in buildIo. An accepted request keeps the member's address
// while the lower layer works on it, and complete restores the volume's. A refused one gets no
// completion from this start, so the address is restored here.
BOOLEAN MemberForwardRequest::startIo(SCSI_REQUEST_BLOCK* request) {
    setAddress(request, member);
    const BOOLEAN result = owner->lowerStartIo(request);
    if (!result) {
        setAddress(request, volume);
    }
    return result;
}

void MemberForwardRequest::complete() {
    // Restored before the base class runs the hook and notifies StorPort, since the SRB may not be
    // touched after that notification.
    setAddress(srb, volume);
    VolPortRequest::complete();
}

BOOLEAN EmulatedInquiryRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
    INQUIRYDATA data{};
    data.DeviceType = DIRECT_ACCESS_DEVICE;
    data.Versions = 6;
    data.ResponseDataFormat = 2;
    // The additional length counts the bytes after byte 4, hence the structure's size less 5.
    data.AdditionalLength = sizeof(INQUIRYDATA) - 5;
    // One fill covers vendor, product and revision, which lie next to each other in INQUIRYDATA.
    // The copies below then leave short strings padded with spaces, as INQUIRY text has to be, and
    // cut long ones to the field.
    memset(data.VendorId, ' ', sizeof(data.VendorId) + sizeof(data.ProductId) + sizeof(data.ProductRevisionLevel));
    memcpy(data.VendorId, volume->vendor, strnlen(volume->vendor, sizeof(data.VendorId)));
    memcpy(data.ProductId, volume->product, strnlen(volume->product, sizeof(data.ProductId)));
    memcpy(data.ProductRevisionLevel, volume->revision, strnlen(volume->revision, sizeof(data.ProductRevisionLevel)));
    // The reply is the smallest of the CDB's allocation length, the SRB's transfer length and the
    // structure. Without a buffer it is 0 bytes, still reported as success.
    ULONG length = request->Cdb[4];
    if (length > request->DataTransferLength) {
        length = request->DataTransferLength;
    }
    if (length > sizeof(data)) {
        length = sizeof(data);
    }
    if (request->DataBuffer == nullptr) {
        length = 0;
    }
    memcpy(request->DataBuffer, &data, length);
    request->DataTransferLength = length;
    request->SrbStatus = SRB_STATUS_SUCCESS;
    complete();
    return 0;
}

BOOLEAN EmulatedCapacityRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
    UCHAR data[32] = {};
    // READ CAPACITY reports the last block's address rather than the number of blocks; an empty
    // volume stays at 0 instead of wrapping to the largest address.
    const ULONG64 last = volume->capacity != 0 ? volume->capacity - 1 : 0;
    const ULONG blockSize = volume->logicalBlockSize;
    ULONG length = 0;
    // Stores a value big-endian, as SCSI data requires: put(4, 512, 4) leaves 00 00 02 00 in bytes
    // 4 to 7.
    auto put = [&data](ULONG at, ULONG64 value, ULONG bytes) {
        for (ULONG i = 0; i < bytes; ++i) {
            data[at + bytes - 1 - i] = static_cast<UCHAR>(value >> (8 * i));
        }
    };
    if (request->Cdb[0] == SCSIOP_READ_CAPACITY) {
        // The short form has 32 bits for the address. A larger volume reports 0xFFFFFFFF, which
        // tells the host to ask again with READ CAPACITY (16).
        put(0, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
        put(4, blockSize, 4);
        length = 8;
    } else {
        put(0, last, 8);
        put(8, blockSize, 4);
        // Finds the power of two of logical blocks in one physical block. With 512 and 4096 the
        // loop accepts 1024, 2048 and 4096 and ends at 3. The limit of 15 fits the four-bit field,
        // and a block size of 0 skips the loop, which would otherwise run to that limit.
        ULONG exponent = 0;
        while (blockSize != 0 && exponent < 15 && (static_cast<ULONG64>(blockSize) << (exponent + 1)) <=
                                                      volume->physicalBlockSize) {
            ++exponent;
        }
        data[13] = static_cast<UCHAR>(exponent);
        // Bit 7 announces that the volume supports unmapping, bit 6 that unmapped blocks read back
        // as zeros.
        data[14] = static_cast<UCHAR>((volume->unmapSupported != 0 ? 0x80 : 0) |
                                      (volume->readsZerosAfterUnmap != 0 ? 0x40 : 0));
        // Only the 16-byte command carries an allocation length, big-endian in bytes 10 to 13; the
        // short form has a fixed reply of 8 bytes.
        const ULONG allocation = static_cast<ULONG>(request->Cdb[10]) << 24 | static_cast<ULONG>(request->Cdb[11]) << 16 |
                                 static_cast<ULONG>(request->Cdb[12]) << 8 | request->Cdb[13];
        length = allocation < sizeof(data) ? allocation : sizeof(data);
    }
    if (length > request->DataTransferLength) {
        length = request->DataTransferLength;
    }
    if (request->DataBuffer == nullptr) {
        length = 0;
    }
    memcpy(request->DataBuffer, data, length);
    request->DataTransferLength = length;
    request->SrbStatus = SRB_STATUS_SUCCESS;
    complete();
    return 0;
}

namespace {
// The SRB must be a power request, because it is read through that layout. The flag separates
// adapter requests from those for a single unit, which must not affect the timers.
bool isAdapterPower(const SCSI_REQUEST_BLOCK* srb, LONG state) {
    const auto* power = reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(srb);
    return (power->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) != 0 && power->DevicePowerState == state;
}
}  // namespace

BOOLEAN AdapterPowerRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
    // Timers are rearmed on the way down to D0 and stopped only in complete for D3, so they keep
    // running until the lower layer has finished powering down. The context is tested because it
    // can be absent.
    if (isAdapterPower(request, StorPowerDeviceD0) && owner->context != nullptr) {
        owner->context->timers.rearm();
    }
    return owner->lowerBuildIo(request);
}

BOOLEAN AdapterPowerRequest::startIo(SCSI_REQUEST_BLOCK* request) {
    const auto* power = reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(request);
    if ((power->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) != 0) {
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::AdapterPowerRequest::startIo %s %s",
                 storPowerActionName(static_cast<ULONG>(power->PowerAction)),
                 storPowerDeviceName(static_cast<ULONG>(power->DevicePowerState)));
        if (power->DevicePowerState == StorPowerDeviceD3) {
            // The copy between the members stops where it is; the next start resumes it.
            if (ConcatenationVolume* v = owner->accelerated(); v != nullptr && v->started != 0) {
                owner->migration.stopMigration();
            }
            // The lock keeps the volume map steady while its members are marked as powered down.
            // Its scope ends before the lower layer is called, and the copy is stopped before it
            // is taken.
            QueuedSpinLockGuard guard(&owner->mapLock);
            for (AddressMap::Entry* e = owner->volumeMap.begin(); e != owner->volumeMap.end(); ++e) {
                if (e->object != nullptr) {
                    owner->setMemberPowerState(static_cast<Volume*>(e->object), PhysicalUnit::PowerD3);
                }
            }
        }
    }
    return owner->lowerStartIo(request);
}

void AdapterPowerRequest::complete() {
    if (isAdapterPower(srb, StorPowerDeviceD3) && owner->context != nullptr) {
        owner->context->timers.stop();
    }
    VolPortRequest::complete();
}

}  // namespace volport

// ================================================================ CSMI RAID configuration

namespace volport {

namespace {

constexpr ULONG kCsmiGetRaidInfo = 10;
constexpr ULONG kCsmiRaidSetOutOfRange = 1000;
// The 28-byte I/O-control header plus the 100 bytes of kRaidInfoLength.
constexpr ULONG kRaidInfoBytes = 128;
constexpr ULONG kRaidInfoLength = 100;
// CSMI_SAS_RAID_INFO and CSMI_SAS_RAID_CONFIG fields, from the I/O-control header's start.
constexpr ULONG kReturnCode = 20;
constexpr ULONG kNumRaidSets = 28;
constexpr ULONG kMaxDrivesPerSet = 32;
// Same offset as kNumRaidSets: the two replies are different structures, and each begins directly
// behind the header.
constexpr ULONG kRaidSetIndex = 28;
constexpr ULONG kCapacityMib = 32;
constexpr ULONG kStripeSize = 36;
constexpr ULONG kRaidType = 40;
constexpr ULONG kStatus = 41;
constexpr ULONG kInformation = 42;
constexpr ULONG kDriveCount = 43;
constexpr ULONG kSetName = 44;
constexpr ULONG kSetNameBytes = 20;
constexpr ULONG kDrives = 64;
constexpr ULONG kDriveBytes = 136;
// CSMI_SAS_RAID_DRIVES fields.
constexpr ULONG kDriveVendor = 0;
constexpr ULONG kDriveModel = 8;
constexpr ULONG kDriveFirmware = 40;
constexpr ULONG kDriveSerial = 48;
constexpr ULONG kDriveSerialBytes = 40;
constexpr ULONG kDriveUsage = 105;
constexpr UCHAR kUsageFastMember = 10;
constexpr UCHAR kUsageSlowMember = 11;
// The smallest reply for a set of one drive.
constexpr ULONG kRaidConfigOneDrive = 172;


// A serial as a drive entry or a unit carries it: the characters before the padding.
ULONG serialLength(const char* text, ULONG bytes) {
    // Stops at a NUL or at the field's end, then drops trailing spaces: "AB12" followed by spaces
    // gives 4, an all-blank field 0. Leading spaces count.
    ULONG n = 0;
    while (n < bytes && text[n] != 0) ++n;
    while (n > 0 && text[n - 1] == ' ') --n;
    return n;
}

bool sameSerial(const UCHAR* entrySerial, const PhysicalUnit* unit) {
    if (unit == nullptr) return false;
    const auto* entry = reinterpret_cast<const char*>(entrySerial);
    const ULONG a = serialLength(entry, kDriveSerialBytes);
    const ULONG b = serialLength(unit->identifier, kDriveSerialBytes);
    // Blank serials never match, so a drive without one is not mistaken for a member that also
    // lacks one.
    return a != 0 && a == b && memcmp(entry, unit->identifier, a) == 0;
}

}  // namespace

// The reference taken here is dropped in finish, so every path through the callbacks has to end
// there, and only once.
RaidConfigRequest::RaidConfigRequest(VolPort* port, SCSI_REQUEST_BLOCK* request, ConcatenationVolume* v)
    : VolPortRequest(port, request), volume(v), sets(0), nextSet(0), counted(0), wanted(0), reported() {
    volume->acquire();
}

BOOLEAN RaidConfigRequest::startIo(SCSI_REQUEST_BLOCK* request) {
    InternalRequest* info = owner->internalPool.allocateWithData(request, kRaidInfoBytes, CommandNone);
    if (info == nullptr) {
        finish(SRB_STATUS_ERROR);
        return 1;
    }
    auto* data = static_cast<UCHAR*>(info->ownSrb.DataBuffer);
    memset(data, 0, kRaidInfoBytes);
    // Takes over the caller's header up to its Length field, so signature and timeout reach the
    // lower layer as the caller set them. Only the control code and the length are then replaced
    // for the GET_RAID_INFO query.
    memcpy(data, request->DataBuffer, 24);
    auto* header = reinterpret_cast<SRB_IO_CONTROL*>(data);
    header->ControlCode = kCsmiGetRaidInfo;
    header->Length = kRaidInfoLength;
    info->completion = onRaidInfoDone;
    info->context = this;
    if (!info->start()) {
        owner->internalPool.free(&info);
        finish(SRB_STATUS_ERROR);
    }
    return 1;
}

void RaidConfigRequest::onRaidInfoDone(InternalRequest* request, void* context) {
    auto* self = static_cast<RaidConfigRequest*>(context);
    SCSI_REQUEST_BLOCK* caller = self->srb;
    // Status and both counts are copied out first because the reply buffer goes back to the pool
    // with the internal request.
    const UCHAR status = request->ownSrb.SrbStatus;
    const auto* info = static_cast<const UCHAR*>(request->ownSrb.DataBuffer);
    const ULONG sets = loadLe32(info + kNumRaidSets);
    ULONG drives = loadLe32(info + kMaxDrivesPerSet);
    self->owner->internalPool.free(&request);
    if (SRB_STATUS(status) != SRB_STATUS_SUCCESS) {
        self->finish(status);
        return;
    }
    // A set of the most drives the lower layer has must fit the caller's buffer, and the
    // accelerated volume's two drives at the least.
    if (drives < 2) drives = 2;
    // Worked out in 64 bits so that an enormous drive count from below cannot wrap to a small
    // requirement.
    const ULONG64 needed = static_cast<ULONG64>(drives - 1) * kDriveBytes + kRaidConfigOneDrive;
    auto* bytes = static_cast<UCHAR*>(caller->DataBuffer);
    if (caller->DataTransferLength < needed) {
        storeLe32(bytes + kReturnCode, 1);
        self->finish(SRB_STATUS_DATA_OVERRUN);
        return;
    }
    self->sets = sets;
    self->wanted = loadLe32(bytes + kRaidSetIndex);
    // Set 0 is composed here rather than copied, so what neither takeSet nor finish fills must
    // read as zero. The header and the index in front of offset 32 stay.
    if (self->wanted == 0) {
        memset(bytes + kCapacityMib, 0, caller->DataTransferLength - kCapacityMib);
    }
    // With no lower sets the chain ends at once, and finish describes the volume from its own
    // data.
    if (!self->askNextSet()) {
        self->finish(SRB_STATUS_SUCCESS);
    }
}

// Asks the lower layer for its next set; false when every set has answered (or none can be asked).
bool RaidConfigRequest::askNextSet() {
    if (nextSet >= sets) {
        return false;
    }
    InternalRequest* set = owner->internalPool.allocateWithData(srb, srb->DataTransferLength, CommandNone);
    if (set == nullptr) {
        // The sets not asked count as reported: the caller hears what the others said.
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::RaidConfigRequest no internal request for set %u", nextSet);
        return false;
    }
    auto* data = static_cast<UCHAR*>(set->ownSrb.DataBuffer);
    // The caller's buffer serves as the template for the query; only the set index differs. One
    // query is outstanding at a time, so sets arrive in index order, which the counting in takeSet
    // depends on.
    memcpy(data, srb->DataBuffer, srb->DataTransferLength);
    storeLe32(data + kRaidSetIndex, nextSet++);
    set->completion = onRaidConfigDone;
    set->context = this;
    if (!set->start()) {
        owner->internalPool.free(&set);
        return false;
    }
    return true;
}

void RaidConfigRequest::onRaidConfigDone(InternalRequest* request, void* context) {
    auto* self = static_cast<RaidConfigRequest*>(context);
    const UCHAR status = request->ownSrb.SrbStatus;
    if (SRB_STATUS(status) == SRB_STATUS_SUCCESS) {
        // The set must be taken before the internal request is freed, as it lies in that request's
        // buffer.
        self->takeSet(static_cast<const UCHAR*>(request->ownSrb.DataBuffer), self->srb->DataTransferLength);
    }
    self->owner->internalPool.free(&request);
    if (SRB_STATUS(status) != SRB_STATUS_SUCCESS) {
        self->finish(status);
        return;
    }
    if (!self->askNextSet()) {
        self->finish(SRB_STATUS_SUCCESS);
    }
}

// Uses one lower set in one of two ways. For index 0 it picks up the members' drive entries; for
// any other index it counts the sets that are not a member's until the wanted one comes by.
void RaidConfigRequest::takeSet(const UCHAR* set, ULONG bytes) {
    auto* out = static_cast<UCHAR*>(srb->DataBuffer);
    if (loadLe32(set + kReturnCode) != 0) {
        return;  // no such set after all
    }
    const UCHAR driveCount = set[kDriveCount];
    const bool oneDrive = driveCount >= 1 && kDrives + kDriveBytes <= bytes;
    const UCHAR* firstDrive = set + kDrives;
    // 2 stands for "no member"; 0 is the fast member and 1 the slow one. Only the set's first
    // drive is compared, and only if its whole entry lies within the reply.
    ULONG memberSlot = 2;
    for (ULONG slot = 0; slot < 2 && oneDrive; ++slot) {
        if (sameSerial(firstDrive + kDriveSerial, volume->member(slot))) memberSlot = slot;
    }
    if (wanted != 0) {
        // A member's own set is the volume's now; every other set keeps its place after it.
        if (memberSlot < 2 || ++counted != wanted) {
            return;
        }
        memcpy(out + kRaidSetIndex, set + kRaidSetIndex, bytes - kRaidSetIndex);
        // The copy brought the lower layer's own index along; the caller must see the one it asked
        // for, 2 rather than 3 in the example above.
        storeLe32(out + kRaidSetIndex, wanted);
        return;
    }
    if (driveCount == 1 && memberSlot < 2) {
        UCHAR* entry = out + kDrives + memberSlot * kDriveBytes;
        memcpy(entry, firstDrive, kDriveBytes);
        // The lower layer described a drive in a set of its own, so its usage is replaced by the
        // member's role in the volume. The reported flag keeps finish from overwriting this entry.
        entry[kDriveUsage] = memberSlot == 0 ? kUsageFastMember : kUsageSlowMember;
        reported[memberSlot] = 1;
    }
}

void RaidConfigRequest::finish(UCHAR status) {
    auto* out = static_cast<UCHAR*>(srb->DataBuffer);
    // Keeps the autosense bit already in the caller's SRB and takes only the bare status code from
    // the internal request, without its flag bits.
    srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | SRB_STATUS(status));
    // Too few sets were counted, so the index does not exist. The SRB itself still succeeds; the
    // error travels in the header's return code.
    if (SRB_STATUS(status) == SRB_STATUS_SUCCESS && wanted != 0 && counted < wanted) {
        storeLe32(out + kReturnCode, kCsmiRaidSetOutOfRange);
    } else if (SRB_STATUS(status) == SRB_STATUS_SUCCESS && wanted == 0) {
        // Blocks of 512 bytes give 2048 per MiB, so 4,194,304 blocks report 2048 MiB. A block size
        // of 0 or above 1 MiB gives 0 here, and the capacity is then reported as 0 rather than
        // divided by it.
        const ULONG blocksPerMib = volume->logicalBlockSize != 0 ? (1u << 20) / volume->logicalBlockSize : 0;
        storeLe32(out + kCapacityMib, blocksPerMib != 0 ? static_cast<ULONG>(volume->capacity / blocksPerMib) : 0);
        storeLe32(out + kStripeSize, 0);
        out[kRaidType] = 0xFF;
        out[kStatus] = 0;
        out[kInformation] = 0;
        out[kDriveCount] = 2;
        char name[kSetNameBytes] = {};
        if (owner->takeMemberAddress != 0 && volume->member(1) != nullptr) {
            // The slow member's identifier, up to its last character that reads as one.
            const char* id = volume->member(1)->identifier;
            ULONG end = static_cast<ULONG>(strnlen(id, kIdentifierBytes - 1));
            while (end > 0 && (id[end - 1] == ' ' || id[end - 1] == '.' || static_cast<UCHAR>(id[end - 1]) < 0x20)) --end;
            // Keeps the last 20 characters of a longer identifier: with 24 left after trimming,
            // the copy starts at 4. A name that fills the field has no terminating NUL.
            const ULONG begin = end > kSetNameBytes ? end - kSetNameBytes : 0;
            memcpy(name, id + begin, end - begin);
        } else {
            memcpy(name, volume->identifier, strnlen(volume->identifier, kSetNameBytes));
        }
        memcpy(out + kSetName, name, kSetNameBytes);
        // A member the lower layer keeps no set of is described from what the volume port read of it.
        for (ULONG slot = 0; slot < 2; ++slot) {
            const PhysicalUnit* unit = volume->member(slot);
            // A missing member leaves its entry as zeros from the clearing in onRaidInfoDone.
            if (reported[slot] != 0 || unit == nullptr) continue;
            UCHAR* entry = out + kDrives + slot * kDriveBytes;
            memset(entry, 0, kDriveBytes);
            // Each text is bounded by its field's width, and the cleared entry supplies the NUL
            // padding for shorter ones.
            memcpy(entry + kDriveVendor, unit->vendor, strnlen(unit->vendor, 8));
            memcpy(entry + kDriveModel, unit->model, strnlen(unit->model, 32));
            memcpy(entry + kDriveFirmware, unit->revision, strnlen(unit->revision, 8));
            memcpy(entry + kDriveSerial, unit->identifier, strnlen(unit->identifier, kDriveSerialBytes));
            entry[kDriveUsage] = slot == 0 ? kUsageFastMember : kUsageSlowMember;
        }
    }
    // The request lives in the SRB's extension, which may be reused as soon as StorPort is
    // notified. The volume pointer is therefore saved first, and no field is read after complete.
    ConcatenationVolume* held = volume;
    complete();
    held->release();
}

}  // namespace volport
