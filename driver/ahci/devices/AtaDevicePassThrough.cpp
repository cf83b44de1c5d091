// The device-level I/O controls of an ATA disk: the CSMI STP pass-through
// (a register FIS the caller built; StpPassThrough, shared with optical
// drives), SMART from the Windows SMART register
// block, and the firmware request (capabilities, download, activation). Each
// prepares one ATA command in the request's extension for the controller's
// start pass to queue, and its completion fills the caller's reply.
//
// Every length, count and offset below comes from the caller's buffer: the
// sums are made in 64 bits and checked against both DataTransferLength and
// the header's Length before any byte of the buffer is touched.
#include <string.h>

#include "ahci/AhciRegisters.h"
#include "ahci/devices/AtaDevice.h"
#include "ahci/devices/CommandHeader.h"
#include "ahci/devices/EndDevicePort.h"
#include "ahci/devices/IoctlBuffer.h"
#include "ahci/devices/StpPassThrough.h"
#include "platform/BlockPool.h"
#include "platform/FirmwareIoctl.h"
#include "platform/TraceLogger.h"

namespace {
using namespace ahci::ioctl_buffer;
// Both trace lines of this code go out under this GUID and are told apart by their numbers, 1 and
// 2.
constexpr GUID kTraceGuid = {0x3b7d9e21, 0x5c48, 0x4f0a, {0x96, 0x1e, 0x7a, 0x20, 0xd4, 0x8c, 0x53, 0xb9}};

// The two upper bits of SrbStatus are flags (queue frozen, autosense valid), so a status is masked
// before it is compared.
constexpr UCHAR kSrbStatusMask = 0x3F;

// ---- SMART (SENDCMDINPARAMS / SENDCMDOUTPARAMS)
constexpr ULONG kSmartBufferSize = 28;
// Offsets in the SMART block count from the start of the request buffer, whose first 28 bytes are
// the SRB_IO_CONTROL header. Request and reply share the same memory: the features byte at 32 is
// also the driver error byte of the reply, so the registers must be read before any reply field is
// written.
constexpr ULONG kSmartFeatures = 32;
constexpr ULONG kSmartCount = 33;
constexpr ULONG kSmartSectorNumber = 34;
constexpr ULONG kSmartCylinderLow = 35;
constexpr ULONG kSmartCylinderHigh = 36;
constexpr ULONG kSmartDriveHead = 37;
constexpr ULONG kSmartCommand = 38;
constexpr ULONG kSmartDriverError = 32;
constexpr ULONG kSmartIdeError = 33;
// Reply data starts after the header and 16 bytes of reply fields (28 + 16 = 44), request data
// after the header and a 32-byte input block (28 + 32 = 60). The two directions therefore need
// different offsets.
constexpr ULONG kSmartOutputData = 44;
constexpr ULONG kSmartInputData = 60;
constexpr UCHAR kAtaSmart = 0xB0;
constexpr UCHAR kSmartDriverErrorCommand = 1;
constexpr UCHAR kSmartDriverErrorNoList = 4;

// ---- firmware
constexpr UCHAR kAtaReadLogDmaExt = 0x47;
constexpr UCHAR kAtaDownloadMicrocode = 0x92;
constexpr UCHAR kAtaDownloadMicrocodeDma = 0x93;
// Sent in the features register, these choose between storing an image for later and activating
// the one already stored.
constexpr UCHAR kMicrocodeDownloadDeferred = 0x0E;
constexpr UCHAR kMicrocodeActivate = 0x0F;
constexpr UCHAR kAtaIdentify = 0xEC;
constexpr UCHAR kLogDirectory = 0x00;
constexpr UCHAR kLogIdentifyData = 0x30;
constexpr UCHAR kCapabilitiesPage = 0x03;
constexpr ULONG kLogPageBytes = 512;
constexpr ULONG kSegmentDefault = 512;
// Upper bound for the segment size reported to the caller, also where the drive's own limit is
// larger.
constexpr ULONG kSegmentLimit = 128 * 1024;
constexpr ULONG kFirmwareInfoBytes = 24;
// The slot record takes bytes 24 to 47 of the structure, so it is written only when the length is
// greater than 47.
constexpr ULONG kFirmwareSlotRecordAfter = 47;
constexpr ULONG kFirmwareImageData = 32;


// Either side can report the failure: the engine through SrbStatus, or the drive through the ERR
// bit of its status while the SRB itself still says success.
bool failed(const SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus) {
    return (srb->SrbStatus & kSrbStatusMask) != SRB_STATUS_SUCCESS || (ataStatus & kAtaStatusErr) != 0;
}
}  // namespace

// ---------------------------------------------------------------- shared

// A list over [offset, offset + bytes) of the request's buffer; every element
// but the last must be whole words at an even address, as the HBA moves words.
bool AtaDevice::describeIoctlData(SCSI_REQUEST_BLOCK* srb, ULONG offset, ULONG bytes, bool write) {
    return describeIoctlBuffer(host, srb, offset, bytes, write);
}

// Gives back what a prepared request holds. A list equal to poolSgList belongs to the lent buffer
// and must not go to releaseList. The pointer is cleared so that a second call cannot release the
// same list again.
void AtaDevice::releaseIoctlData(AhciSrbExtension* ext) {
    if (ext->sgList != nullptr && ext->sgList != ext->poolSgList) host->releaseList(ext->sgList);
    ext->sgList = nullptr;
    if (ext->poolBuffer != nullptr) returnBuffer(ext);
}

// Clears the whole FIS first, so callers must fill in count and LBA bytes after this call;
// anything set earlier is lost. Registers a caller leaves alone go out as zero, except the device
// byte, which is preset.
void AtaDevice::prepareIoctlFis(AhciSrbExtension* ext, UCHAR command, UCHAR features) {
    memset(ext->commandFis, 0, sizeof ext->commandFis);
    ext->commandFis[kFisType] = kFisTypeRegisterH2D;
    ext->commandFis[kFisFlags] = kFisCommandBit;
    ext->commandFis[kFisCommand] = command;
    ext->commandFis[kFisFeatures] = features;
    // The LBA bit. A caller that needs another device value overwrites this byte afterwards, as
    // SMART and IDENTIFY do.
    ext->commandFis[kFisDevice] = 0x40;
}

// The common end of a prepared I/O control. ioctlKind is the guard: with AhciIoctlNone nothing is
// done, so a repeated call is harmless, but a request that borrows resources again must set the
// kind again or they stay lent.
void AtaDevice::releasePreparedIoctl(SCSI_REQUEST_BLOCK* srb) {
    AhciSrbExtension* ext = extensionOf(srb);
    if (ext == nullptr || ext->ioctlKind == AhciIoctlNone) return;
    releaseIoctlData(ext);
    if ((ext->flags & AhciSrbHoldsPowerReference) != 0) {
        // The flag is cleared before the release, so one request gives its power reference back at
        // most once, even when the release is refused.
        ext->flags &= ~AhciSrbHoldsPowerReference;
        if (!host->releaseUnitPowerReference()) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "AtaDevice: power reference not released on port %u",
                      port->portNumber());
        }
    }
    ext->ioctlKind = AhciIoctlNone;
}

// ---------------------------------------------------------------- STP pass-through

bool AtaDevice::prepareStpPassThrough(SCSI_REQUEST_BLOCK* srb) {
    return prepareStpRequest(this, host, srb, &AtaDevice::stpCompletion);
}

void AtaDevice::stpCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR, UCHAR) {
    auto* self = static_cast<AtaDevice*>(device);
    AhciSrbExtension* ext = extensionOf(srb);
    if (self == nullptr || ext == nullptr) return;
    // The byte count is taken before the release, and the resources go back before the shared code
    // builds the reply.
    const ULONG dataBytes = ext->ioctlDataBytes;
    self->releasePreparedIoctl(srb);
    finishStpRequest(self->host, srb, dataBytes);
}

// ---------------------------------------------------------------- SMART

bool AtaDevice::prepareSmartCommand(SCSI_REQUEST_BLOCK* srb) {
    UCHAR* buffer = bufferOf(srb);
    // The length test has to come before the command byte at offset 38 is read. It also guarantees
    // 60 bytes, which covers the reply fields that smartCompletion writes without checking again.
    if (buffer == nullptr || !covers(srb, kSmartInputData) || buffer[kSmartCommand] != kAtaSmart) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return false;
    }
    const UCHAR feature = buffer[kSmartFeatures];
    const ULONG sectors = buffer[kSmartCount];
    ULONG64 bytes = 0;
    bool out = false;
    switch (feature) {
        case 0xD0:  // READ DATA
        case 0xD1:  // READ THRESHOLDS
            bytes = kLogPageBytes;
            break;
        case 0xD5:  // READ LOG
            bytes = static_cast<ULONG64>(sectors) * kLogPageBytes;
            break;
        case 0xD6:  // WRITE LOG
            bytes = static_cast<ULONG64>(sectors) * kLogPageBytes;
            out = true;
            break;
        // These subcommands move no data, so bytes stays 0 and the size check below is skipped.
        // The 60 bytes already proven also hold the 8-byte reply of 0xDA at offsets 44 to 51.
        case 0xD2: case 0xD3: case 0xD4: case 0xD8: case 0xD9: case 0xDA: case 0xDB:
            break;
        default:
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return false;
    }
    // Data in lands at the output data, data out comes from the input data;
    // a log's sectors must fit after the input block either way.
    const ULONG dataOffset = out ? kSmartInputData : kSmartOutputData;
    // READ DATA needs 512 + 44 = 556 bytes. READ LOG with two sectors needs 1024 + 60 = 1084,
    // although its data lands at 44. With the largest count, 255, the sum is 130620, so the later
    // cast to ULONG loses nothing.
    const ULONG64 needed = bytes + (feature == 0xD5 || feature == 0xD6 ? kSmartInputData : kSmartOutputData);
    if (bytes != 0 && !covers(srb, needed)) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return false;
    }
    AhciSrbExtension* ext = extensionOf(srb);
    ext->ioctlKind = AhciIoctlSmart;
    // Kept in the extension because the completion clears the reply fields, and with them the
    // features byte in the caller's buffer.
    ext->ioctlOperation = feature;
    if (!describeIoctlData(srb, dataOffset, static_cast<ULONG>(bytes), out)) {
        // Without a list the request ends here: the kind is reset so that a later release does
        // nothing, and the reply names the reason in its driver error byte.
        ext->ioctlKind = AhciIoctlNone;
        put32(buffer + kSmartBufferSize, 0);
        buffer[kSmartDriverError] = kSmartDriverErrorNoList;
        srb->SrbStatus = SRB_STATUS_ERROR;
        return false;
    }
    prepareIoctlFis(ext, kAtaSmart, feature);
    ext->commandFis[kFisCount] = buffer[kSmartCount];
    ext->commandFis[kFisLba0] = buffer[kSmartSectorNumber];
    ext->commandFis[kFisLba1] = buffer[kSmartCylinderLow];
    ext->commandFis[kFisLba2] = buffer[kSmartCylinderHigh];
    // Forces the LBA bit on and clears bit 4, the old master/slave selector, because a port
    // addresses a single drive. Both 0xA0 and 0xB0 from the caller become 0xE0.
    ext->commandFis[kFisDevice] = static_cast<UCHAR>((buffer[kSmartDriveHead] | 0x40) & ~0x10);
    ext->receivedFis = host->receivedFisArea();
    ext->completionRoutine = &AtaDevice::smartCompletion;
    return true;
}

// Turns the ending registers into the caller's reply. A command the drive rejected still completes
// the SRB with success, and the failure is told in the driver error and IDE error bytes.
void AtaDevice::smartCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                UCHAR ataError) {
    auto* self = static_cast<AtaDevice*>(device);
    AhciSrbExtension* ext = extensionOf(srb);
    if (ext == nullptr) return;
    // Subcommand, byte count and engine verdict are saved first, since the lines below release the
    // request and overwrite SrbStatus.
    const UCHAR feature = ext->ioctlOperation;
    const ULONG dataBytes = ext->ioctlDataBytes;
    const bool engineFailed = (srb->SrbStatus & kSrbStatusMask) != SRB_STATUS_SUCCESS;
    if (self != nullptr) self->releasePreparedIoctl(srb);
    UCHAR* buffer = bufferOf(srb);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    // Clears bytes 28 to 43, which still hold the caller's registers, so no request byte is
    // mistaken for a reply field.
    memset(buffer + kSmartBufferSize, 0, kSmartOutputData - kSmartBufferSize);
    put32(buffer + kSmartBufferSize, feature == 0xDA ? 8 : dataBytes);
    // The ending registers: the last register FIS, or the task file the port
    // read when the command failed.
    UCHAR registers[20] = {};
    const UCHAR* fis = self != nullptr ? self->host->receivedFisArea() : nullptr;
    if (fis != nullptr) memcpy(registers, fis + kReceivedFisD2hOffset, sizeof registers);
    if (engineFailed) {
        // Command and status share one position in the two register FIS directions, as do features
        // and error, so the host-to-device names index the received FIS too. ERR is forced on
        // because an engine failure may come with a status that lacks it, and the test below would
        // then report success.
        registers[kFisCommand] = static_cast<UCHAR>(ataStatus | kAtaStatusErr);
        registers[kFisFeatures] = ataError;
    }
    const UCHAR status = registers[2];
    const UCHAR error = registers[3];
    buffer[kSmartIdeError] = error;
    // The drive gives its health verdict in the cylinder registers rather than in a data transfer,
    // so the ending registers themselves are the 8 bytes of output.
    if (feature == 0xDA) {
        UCHAR* reply = buffer + kSmartOutputData;
        reply[0] = error;
        reply[1] = registers[kFisCount];
        reply[2] = registers[kFisLba0];
        reply[3] = registers[kFisLba1];
        reply[4] = registers[kFisLba2];
        reply[5] = registers[kFisDevice];
        reply[6] = status;
        reply[7] = 0;
    }
    // Returning here also keeps the cached IDENTIFY data unchanged when an enable or disable
    // command failed.
    if ((status & kAtaStatusErr) != 0) {
        buffer[kSmartDriverError] = kSmartDriverErrorCommand;
        return;
    }
    if (self == nullptr) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        return;
    }
    // The cached IDENTIFY data follows the switch (word 85 bit 0).
    if (feature == 0xD8) self->identify[170] |= 0x01;
    if (feature == 0xD9) self->identify[170] &= static_cast<UCHAR>(~0x01);
}

// ---------------------------------------------------------------- firmware

bool AtaDevice::prepareFirmwareRequest(SCSI_REQUEST_BLOCK* srb, const FirmwareRequest& request) {
    SRB_IO_CONTROL* header = headerOf(srb);
    UCHAR* data = bufferOf(srb) + request.dataOffset;
    AhciSrbExtension* ext = extensionOf(srb);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    ext->ioctlKind = AhciIoctlFirmware;
    ext->ioctlOperation = static_cast<UCHAR>(request.function);
    ext->ioctlDataOffset = request.dataOffset;
    ext->ioctlDataBytes = request.dataLength;
    switch (request.function) {
        case kFirmwareFunctionGetInfo: {
            if (request.dataLength < kFirmwareInfoBytes) {
                ext->ioctlKind = AhciIoctlNone;
                header->ReturnCode = kFirmwareStatusOutputBufferTooSmall;
                return false;
            }
            if ((word(119) >> 3 & 1) == 0) {
                // No log by DMA: the defaults answer.
                ext->ioctlKind = AhciIoctlNone;
                writeFirmwareInfo(srb, kSegmentDefault, kSegmentLimit, false);
                header->ReturnCode = kFirmwareStatusSuccess;
                return false;
            }
            lendBuffer(ext);
            STOR_SCATTER_GATHER_LIST* list = ext->poolSgList;
            if (ext->poolBuffer != nullptr) {
                list->NumberOfElements = 0;
                if (!buildSgList(list, 2, ext->poolBuffer, kLogPageBytes)) returnBuffer(ext);
            }
            // Catches both failures, no buffer lent and no list built over it. The second relies
            // on returnBuffer leaving poolBuffer null.
            if (ext->poolBuffer == nullptr) {
                ext->ioctlKind = AhciIoctlNone;
                header->ReturnCode = kFirmwareStatusError;
                return false;
            }
            ext->sgList = list;
            putHeader(ext, false, list->NumberOfElements);
            prepareIoctlFis(ext, kAtaReadLogDmaExt, 0);
            // Reading starts with the log directory, which shows whether the capabilities page
            // exists. firmwareCompletion recognises the stage by this LBA byte and sends the
            // second read itself.
            ext->commandFis[kFisLba0] = kLogDirectory;
            ext->commandFis[kFisCount] = 1;
            break;
        }
        case kFirmwareFunctionDownload: {
            // The validation proved the structure and buffer size lie inside the
            // data buffer; the drive counts in 512-byte blocks of 16 bits.
            const ULONG64 offset = get64(data + kFirmwareDownloadOffset);
            const ULONG64 size = get64(data + kFirmwareDownloadBufferSize);
            const ULONG64 blocks = size / 512;
            // The test for at least 32 bytes must stand before the subtraction, which would
            // otherwise wrap round for a short structure. Both block numbers are limited to 16
            // bits because the FIS bytes below have no room for more.
            if (size == 0 || size % 512 != 0 || offset % 512 != 0 || blocks > 0xFFFF || offset / 512 > 0xFFFF ||
                request.dataLength < kFirmwareImageData || size > request.dataLength - kFirmwareImageData) {
                ext->ioctlKind = AhciIoctlNone;
                header->ReturnCode = kFirmwareStatusInvalidParameter;
                return false;
            }
            if (!describeIoctlData(srb, request.dataOffset + kFirmwareImageData, static_cast<ULONG>(size), true)) {
                ext->ioctlKind = AhciIoctlNone;
                header->ReturnCode = kFirmwareStatusError;
                return false;
            }
            // The list covers the image alone; the extension is set back to describe the whole
            // firmware structure.
            ext->ioctlDataOffset = request.dataOffset;
            ext->ioctlDataBytes = request.dataLength;
            // Word 69 bit 8 tells whether the drive takes the DMA form of the command. Activation
            // makes the same choice.
            prepareIoctlFis(ext, (word(69) >> 8 & 1) != 0 ? kAtaDownloadMicrocodeDma : kAtaDownloadMicrocode,
                            kMicrocodeDownloadDeferred);
            // The block count is split over count and LBA 0, the block offset over LBA 1 and LBA
            // 2. A 65536-byte segment at offset 131072 gives 128 blocks (0x80, 0x00) at block 256
            // (0x00, 0x01).
            ext->commandFis[kFisCount] = static_cast<UCHAR>(blocks);
            ext->commandFis[kFisLba0] = static_cast<UCHAR>(blocks >> 8);
            ext->commandFis[kFisLba1] = static_cast<UCHAR>(offset / 512);
            ext->commandFis[kFisLba2] = static_cast<UCHAR>(offset / 512 >> 8);
            break;
        }
        case kFirmwareFunctionActivate:
            // Slot 1 is the only one writeFirmwareInfo reports, so any other number is refused
            // before a command is built.
            if (data[kFirmwareActivateSlot] != 1) {
                ext->ioctlKind = AhciIoctlNone;
                header->ReturnCode = kFirmwareStatusInvalidSlot;
                return false;
            }
            // Activation carries no data, hence no list and a command header with zero entries.
            ext->sgList = nullptr;
            putHeader(ext, false, 0);
            prepareIoctlFis(ext, (word(69) >> 8 & 1) != 0 ? kAtaDownloadMicrocodeDma : kAtaDownloadMicrocode,
                            kMicrocodeActivate);
            break;
        default:
            ext->ioctlKind = AhciIoctlNone;
            header->ReturnCode = kFirmwareStatusInvalidParameter;
            return false;
    }
    srb->SrbStatus = SRB_STATUS_PENDING;
    ext->receivedFis = host->receivedFisArea();
    ext->completionRoutine = &AtaDevice::firmwareCompletion;
    return true;
}

// Fills the reply from the offset and length stored in the extension, which must still be valid.
// The caller guarantees at least 24 bytes; the first 8 are left as they came in. The local info
// hides the member of the same name.
void AtaDevice::writeFirmwareInfo(SCSI_REQUEST_BLOCK* srb, ULONG minimum, ULONG maximum, bool deferred) {
    AhciSrbExtension* ext = extensionOf(srb);
    UCHAR* info = bufferOf(srb) + ext->ioctlDataOffset;
    const ULONG length = ext->ioctlDataBytes;
    memset(info + 8, 0, kFirmwareInfoBytes - 8);
    info[8] = deferred ? 1 : 0;
    info[9] = 1;   // slots
    info[10] = 1;  // active slot
    info[11] = 1;  // pending slot
    info[12] = 1;  // shared by the controller
    put32(info + 16, minimum);
    put32(info + 20, maximum);
    if (length <= kFirmwareSlotRecordAfter) return;
    UCHAR* slot = info + 24;
    memset(slot, 0, 24);
    slot[0] = 1;
    slot[1] = deferred ? 0 : 1;  // read-only unless the image can wait for its activation
    // ATA strings hold the two characters of each word swapped, and i ^ 1 swaps them back:
    // character 0 comes from byte 47, character 1 from byte 46. The eight bytes are the firmware
    // revision in words 23 to 26.
    for (ULONG i = 0; i < 8; ++i) slot[8 + i] = identify[2 * 23 + (i ^ 1)];
}

// Finishes each firmware function, or sends its next command on the same SRB: the second log read
// of the information query, or IDENTIFY after an activation. Apart from a missing device,
// SrbStatus ends as success and ReturnCode carries the verdict.
void AtaDevice::firmwareCompletion(AhciPort* engine, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                   UCHAR) {
    auto* self = static_cast<AtaDevice*>(device);
    AhciSrbExtension* ext = extensionOf(srb);
    if (ext == nullptr) return;
    SRB_IO_CONTROL* header = headerOf(srb);
    const bool bad = failed(srb, ataStatus);
    const UCHAR engineStatus = srb->SrbStatus & kSrbStatusMask;
    if (self == nullptr) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        return;
    }
    switch (ext->ioctlOperation) {
        case kFirmwareFunctionGetInfo: {
            const auto* page = static_cast<const UCHAR*>(ext->poolBuffer);
            ULONG minimum = kSegmentDefault;
            ULONG maximum = kSegmentLimit;
            bool deferred = false;
            const bool directory = ext->commandFis[kFisLba0] == kLogDirectory;
            // The directory holds one 16-bit page count per log, so the entry of log 0x30 is at
            // byte 0x60. A count above 3 means that page 3 exists.
            if (!bad && page != nullptr && directory && engine != nullptr &&
                (page[2 * kLogIdentifyData] | page[2 * kLogIdentifyData + 1] << 8) > 3) {
                // The supported-capabilities page tells the segment sizes.
                ext->commandFis[kFisLba0] = kLogIdentifyData;
                ext->commandFis[kFisLba1] = kCapabilitiesPage;
                // Once queued, the SRB belongs to the second read, which returns through this same
                // function and uses the same buffer and list. If it is refused, the defaults set
                // above are reported.
                if (self->host->issueRequest(srb)) return;
                srb->SrbStatus = SRB_STATUS_SUCCESS;
            } else if (!bad && page != nullptr && !directory) {
                const ULONG64 q = get64(page + 16);
                const ULONG low = static_cast<ULONG>(q & 0xFFFF);
                const ULONG high = static_cast<ULONG>(q >> 16 & 0xFFFF);
                // Sizes are in 512-byte blocks; 0 and 0xFFFF count as not specified. A low value
                // of 8 gives 4096.
                minimum = low == 0 || low == 0xFFFF ? kSegmentDefault : low * 512;
                if (high >= 1 && high <= 0xFFFE) {
                    maximum = high * 512 < kSegmentLimit ? high * 512 : kSegmentLimit;
                    // The maximum is rounded down to a multiple of the minimum: with a minimum of
                    // 4096, 20 blocks (10240) become 8192. Where 4 blocks (2048) would round down
                    // to 0, the minimum is taken instead.
                    maximum -= maximum % minimum;
                    if (maximum == 0) maximum = minimum;
                }
                deferred = (q >> 34 & 1) != 0;
            }
            // All values have been copied out of the page by now; the lent buffer must not be read
            // after this.
            self->releasePreparedIoctl(srb);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            // A plain command error still gets an answer with the default sizes. Other engine
            // failures are reported as an error, because the drive never judged the command.
            if (bad && engineStatus != SRB_STATUS_SUCCESS && engineStatus != SRB_STATUS_ERROR) {
                header->ReturnCode = kFirmwareStatusError;
                return;
            }
            ext->ioctlKind = AhciIoctlFirmware;  // the reply still needs where the data lies
            self->writeFirmwareInfo(srb, minimum, maximum, deferred);
            ext->ioctlKind = AhciIoctlNone;
            header->ReturnCode = kFirmwareStatusSuccess;
            return;
        }
        case kFirmwareFunctionDownload:
            self->releasePreparedIoctl(srb);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            header->ReturnCode = bad ? kFirmwareStatusInvalidImage : kFirmwareStatusSuccess;
            return;
        default:  // activation
            self->releasePreparedIoctl(srb);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            if (bad) {
                header->ReturnCode = kFirmwareStatusInvalidImage;
                return;
            }
            // Set before IDENTIFY is tried, because the activation is already done: none of the
            // exits below may turn it into a failure.
            header->ReturnCode = kFirmwareStatusSuccess;
            if (engine == nullptr) return;
            // The new firmware names a new revision: IDENTIFY is read again.
            self->lendBuffer(ext);
            if (ext->poolBuffer == nullptr) return;
            ext->poolSgList->NumberOfElements = 0;
            if (!buildSgList(ext->poolSgList, 2, ext->poolBuffer, kIdentifyDataBytes)) {
                self->returnBuffer(ext);
                return;
            }
            // The release above reset the kind. Without setting it again, releasePreparedIoctl
            // would return at once and the newly lent buffer would never go back.
            ext->ioctlKind = AhciIoctlFirmware;
            ext->sgList = ext->poolSgList;
            putHeader(ext, false, ext->poolSgList->NumberOfElements);
            self->prepareIoctlFis(ext, kAtaIdentify, 0);
            ext->commandFis[kFisDevice] = 0;
            // Replaces firmwareCompletion, which would otherwise take the end of IDENTIFY for the
            // end of another activation.
            ext->completionRoutine = &AtaDevice::firmwareIdentifyCompletion;
            if (self->host->issueRequest(srb)) return;
            self->releasePreparedIoctl(srb);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return;
    }
}

// Stores the fresh IDENTIFY data after an activation, so that the next information query reports
// the new revision. A failure is only traced, and the old data stays in the cache.
void AtaDevice::firmwareIdentifyCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                           UCHAR) {
    auto* self = static_cast<AtaDevice*>(device);
    AhciSrbExtension* ext = extensionOf(srb);
    if (ext == nullptr) return;
    if (self == nullptr) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        return;
    }
    if (!failed(srb, ataStatus) && ext->poolBuffer != nullptr) {
        // Must come before the release below, which gives the buffer back.
        self->setIdentifyData(static_cast<const UCHAR*>(ext->poolBuffer), kIdentifyDataBytes);
    } else {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "AtaDevice: IDENTIFY after activation failed on port %u",
                  self->port->portNumber());
    }
    self->releasePreparedIoctl(srb);
    // The activation itself succeeded; only the cached identity may be stale.
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    headerOf(srb)->ReturnCode = kFirmwareStatusSuccess;
}
