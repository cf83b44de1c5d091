#include "volport/VolPortRequest.h"

#include <string.h>

#include "nt/scsi.h"
#include "platform/DiagnosticNames.h"
#include "volport/Trace.h"
#include "volport/ConcatenationVolume.h"
#include "volport/VolPort.h"
#include "volport/Volume.h"

namespace volport {

VolPortRequest* VolPortRequest::of(VolPort* port, SCSI_REQUEST_BLOCK* srb) {
    return static_cast<VolPortRequest*>(port->requestArea(srb));
}

void VolPortRequest::complete() {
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
        const ULONG length = srb->SenseInfoBufferLength < 18 ? srb->SenseInfoBufferLength : 18;
        UCHAR sense[18] = {};
        sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
        sense[2] = SCSI_SENSE_ILLEGAL_REQUEST;
        sense[7] = static_cast<UCHAR>(length < 9 ? 0 : length - 8);
        sense[12] = asc;
        sense[13] = 0;
        memcpy(srb->SenseInfoBuffer, sense, length);
    }
    srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    srb->DataTransferLength = 0;
}

void VolPortRequest::onAdapterRemoval(VolPortRequest* request) {
    VolPort* port = request->owner;
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPortRequest::onAdapterRemoval");
    port->migration.stopForRemoval();
    if (!port->migration.quiet()) {
        // A step of the copy is queued or running on another processor: the adapter goes when
        // it has stopped, and StorPort hears of the removal then.
        request->completeOnDestroy = false;
        __atomic_store_n(&port->pendingRemoval, request, __ATOMIC_SEQ_CST);
        if (!port->migration.quiet()) {
            return;
        }
        // It stopped meanwhile: whoever takes the waiting removal first finishes it.
        if (__atomic_exchange_n(&port->pendingRemoval, static_cast<VolPortRequest*>(nullptr), __ATOMIC_SEQ_CST) ==
            nullptr) {
            return;
        }
        request->completeOnDestroy = true;
    }
    port->tearDown();
}

void VolPortRequest::onRaidInfoReply(VolPortRequest* request) {
    SCSI_REQUEST_BLOCK* srb = request->srb;
    // Header, then uNumRaidSets and uMaxDrivesPerSet; a reply too short to hold them is left alone.
    constexpr ULONG kSetsOffset = sizeof(SRB_IO_CONTROL);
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
    if (drives < 2) {
        drives = 2;
    }
    memcpy(bytes + kSetsOffset, &sets, 4);
    memcpy(bytes + kSetsOffset + 4, &drives, 4);
}

BOOLEAN ForwardRequest::buildIo(SCSI_REQUEST_BLOCK* request) { return owner->lowerBuildIo(request); }

BOOLEAN ForwardRequest::startIo(SCSI_REQUEST_BLOCK* request) { return owner->lowerStartIo(request); }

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

BOOLEAN MemberForwardRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
    setAddress(request, member);
    const BOOLEAN result = owner->lowerBuildIo(request);
    if (result) {
        setAddress(request, volume);
    }
    return result;
}

BOOLEAN MemberForwardRequest::startIo(SCSI_REQUEST_BLOCK* request) {
    setAddress(request, member);
    const BOOLEAN result = owner->lowerStartIo(request);
    if (!result) {
        setAddress(request, volume);
    }
    return result;
}

void MemberForwardRequest::complete() {
    setAddress(srb, volume);
    VolPortRequest::complete();
}

BOOLEAN EmulatedInquiryRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
    INQUIRYDATA data{};
    data.DeviceType = DIRECT_ACCESS_DEVICE;
    data.Versions = 6;
    data.ResponseDataFormat = 2;
    data.AdditionalLength = sizeof(INQUIRYDATA) - 5;
    memset(data.VendorId, ' ', sizeof(data.VendorId) + sizeof(data.ProductId) + sizeof(data.ProductRevisionLevel));
    memcpy(data.VendorId, volume->vendor, strnlen(volume->vendor, sizeof(data.VendorId)));
    memcpy(data.ProductId, volume->product, strnlen(volume->product, sizeof(data.ProductId)));
    memcpy(data.ProductRevisionLevel, volume->revision, strnlen(volume->revision, sizeof(data.ProductRevisionLevel)));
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
    const ULONG64 last = volume->capacity != 0 ? volume->capacity - 1 : 0;
    const ULONG blockSize = volume->logicalBlockSize;
    ULONG length = 0;
    auto put = [&data](ULONG at, ULONG64 value, ULONG bytes) {
        for (ULONG i = 0; i < bytes; ++i) {
            data[at + bytes - 1 - i] = static_cast<UCHAR>(value >> (8 * i));
        }
    };
    if (request->Cdb[0] == SCSIOP_READ_CAPACITY) {
        put(0, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
        put(4, blockSize, 4);
        length = 8;
    } else {
        put(0, last, 8);
        put(8, blockSize, 4);
        ULONG exponent = 0;
        while (blockSize != 0 && exponent < 15 && (static_cast<ULONG64>(blockSize) << (exponent + 1)) <=
                                                      volume->physicalBlockSize) {
            ++exponent;
        }
        data[13] = static_cast<UCHAR>(exponent);
        data[14] = static_cast<UCHAR>((volume->unmapSupported != 0 ? 0x80 : 0) |
                                      (volume->readsZerosAfterUnmap != 0 ? 0x40 : 0));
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
bool isAdapterPower(const SCSI_REQUEST_BLOCK* srb, LONG state) {
    const auto* power = reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(srb);
    return (power->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) != 0 && power->DevicePowerState == state;
}
}  // namespace

BOOLEAN AdapterPowerRequest::buildIo(SCSI_REQUEST_BLOCK* request) {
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
