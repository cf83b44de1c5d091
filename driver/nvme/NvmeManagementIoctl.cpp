// Firmware, SMART, temperature, protocol and topology requests of the NVMe
// child, and the protocol command from build-I/O.
//
// Everything in a request buffer is outside input: each offset and length is
// checked against the SRB's buffer, without overflow, before it is used, and
// no reply is written past the bytes the caller gave. Commands whose data the
// driver reads itself (logs, identify data, firmware slot information) land
// in the command's own 4 KiB list page, which the SRB extension always has,
// so these requests need no allocation that could fail and a drive never
// writes into the caller's buffer beyond the reply's bounds.
#include "nvme/NvmeManagementIoctl.h"

#include <string.h>

#include "nvme/NvmePort.h"
#include "platform/FirmwareIoctl.h"
#include "platform/ManagementRequests.h"
#include "platform/TraceLogger.h"

namespace {

// Passed with each trace line here; the number after it tells the sites apart. 1 is SMART, 2 a
// finished firmware command, 3 an oversized firmware piece, 4 temperature, and 5 is shared by both
// refusals of a protocol command.
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x0c}};

constexpr UCHAR kOpGetLogPage = 0x02;
constexpr UCHAR kOpIdentify = 0x06;
constexpr UCHAR kOpSetFeatures = 0x09;
constexpr UCHAR kOpGetFeatures = 0x0A;
constexpr UCHAR kOpFirmwareCommit = 0x10;
constexpr UCHAR kOpFirmwareDownload = 0x11;
constexpr UCHAR kFeatureTemperatureThreshold = 0x04;
constexpr ULONG kAllNamespaces = 0xFFFFFFFF;
constexpr short kKelvinOffset = 273;
constexpr USHORT kNotReported = 0x8000;

// Identify Controller fields.
constexpr ULONG kIdSerial = 4;
constexpr ULONG kIdModel = 24;
constexpr ULONG kIdFirmware = 64;
constexpr ULONG kIdMdts = 77;
// Bit 2 says whether the controller takes firmware download and commit commands.
constexpr ULONG kIdOacs = 256;
// Bit 0 marks slot 1 as read-only; bits 1 to 3 hold the number of slots, so a drive has at most
// seven.
constexpr ULONG kIdFrmw = 260;
constexpr ULONG kIdLpa = 261;

// Health log fields.
constexpr ULONG kHealthCriticalWarning = 0;
// A two-byte kelvin value at an odd offset, which is why it is read through get16 and not through
// a USHORT pointer.
constexpr ULONG kHealthTemperature = 1;
constexpr ULONG kHealthSpare = 3;
constexpr ULONG kHealthSpareThreshold = 4;
constexpr ULONG kHealthPercentageUsed = 5;
// This and the counters below are 16 bytes wide in the log; the SMART table takes the low four
// bytes of each as the raw value.
constexpr ULONG kHealthUnitsRead = 32;
constexpr ULONG kHealthUnitsWritten = 48;
constexpr ULONG kHealthPowerCycles = 112;
constexpr ULONG kHealthPowerOnHours = 128;
constexpr ULONG kHealthUnsafeShutdowns = 144;
constexpr ULONG kHealthMediaErrors = 160;
// Length of the health log and also of one ATA SMART data sector, so one constant sizes both the
// drive read and the block sent to the caller.
constexpr ULONG kLogBytes = 512;

// SMART emulation control codes.
constexpr ULONG kSmartGetVersion = 0x1B0500;
constexpr ULONG kSmartIdentify = 0x1B0501;
constexpr ULONG kSmartReadAttributes = 0x1B0502;
constexpr ULONG kSmartReadThresholds = 0x1B0503;
constexpr ULONG kSmartEnable = 0x1B0504;
constexpr ULONG kSmartDisable = 0x1B0505;
constexpr ULONG kSmartReturnStatus = 0x1B0506;
// SENDCMDOUTPARAMS: buffer size, driver status, then the data.
constexpr ULONG kSmartOutData = 16;
constexpr ULONG kSmartOutBytes = kSmartOutData + kLogBytes;
constexpr ULONG kSmartAttributeBytes = 12;
// The order is a contract: fillSmartAttributes lists its values in the same order, and the
// threshold reply addresses index 0 (190, temperature) and index 1 (232, spare) directly.
// Inserting an entry means changing both places.
constexpr UCHAR kSmartAttributeIds[] = {190, 232, 5, 242, 241, 12, 9, 174, 187};

constexpr ULONG kInterfaceQueryCode = 0x7EF50410;


UCHAR* bufferOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR*>(srb->DataBuffer); }

// Success needs both the status code type and the status code to be zero, because the same code
// means different things under different types.
bool statusOk(const NvmeCqe* entry) { return entry->sct() == 0 && entry->sc() == 0; }

// Subtracts instead of adding, so huge values cannot wrap. With limit 140, offset 100 and length
// 50 the test is 50 <= 40 and fails; an offset past the limit fails before the subtraction is
// made.
bool inside(ULONG64 offset, ULONG64 length, ULONG64 limit) { return offset <= limit && length <= limit - offset; }

// The payload the caller really gave: what both the header and the transfer length cover.
ULONG payloadBytes(SCSI_REQUEST_BLOCK* srb) {
    // Call only after ioctlPayloadOk has passed: with a transfer length under 28 this subtraction
    // would wrap to a huge value.
    ULONG transfer = srb->DataTransferLength - kIoctlHeaderBytes;
    ULONG length = get32(bufferOf(srb) + kIoctlLengthOffset);
    return length < transfer ? length : transfer;
}

// Completes a request the payload check refused (it set the status).
bool refuse(NvmePort* port, SCSI_REQUEST_BLOCK* srb) {
    port->completeSrb(srb);
    return false;
}

// The status must be stored before completeSrb, since the SRB no longer belongs to the driver
// after it. A ReturnCode has to be written before calling this, for the same reason.
void finish(NvmePort* port, SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    setIoctlSrbStatus(srb, status);
    port->completeSrb(srb);
}

// Builds an admin command from zeroed fields, so a command reused for a second step carries
// nothing over from the first one's entry. It replaces the routine, context and data area and goes
// to queue 0, the admin queue. It does not assign step or callerBuffer itself; callers set those
// after this call.
void prepareAdmin(NvmeCommand* command, UCHAR opcode, ULONG nsid, ULONG cdw10, ULONG cdw11, void* data, ULONG length,
                  NvmeCompletionRoutine routine, void* context) {
    NvmeCommandRecord record;
    memset(&record, 0, sizeof record);
    record.kind = NvmeCommandKindAdmin;
    record.entry.cdw0 = opcode;
    record.entry.nsid = nsid;
    record.entry.cdw10 = cdw10;
    record.entry.cdw11 = cdw11;
    command->setRecord(record);
    command->dataBuffer = data;
    command->dataLength = length;
    command->prpListCount = 0;
    command->routine = routine;
    command->context = context;
    command->queueIndex = 0;
}

// Get Log Page for `bytes` (a multiple of 4, at least 4): NUMD is 0-based and split in two halves.
void prepareLogPage(NvmeCommand* command, UCHAR lid, ULONG nsid, void* data, ULONG bytes,
                    NvmeCompletionRoutine routine, void* context) {
    // 512 bytes give 127, so log 0x02 yields cdw10 0x007F0002 and cdw11 0. Zero bytes would wrap
    // to 0xFFFFFFFF, the largest transfer the field can express, hence the minimum of 4.
    ULONG numd = bytes / 4 - 1;
    prepareAdmin(command, kOpGetLogPage, nsid, lid | (numd & 0xFFFF) << 16, numd >> 16, data, bytes, routine, context);
}

// PRP entries for a request the handler hands to start-I/O; false after completing the SRB.
bool readyForStartIo(NvmePort* port, SCSI_REQUEST_BLOCK* srb, NvmeCommand* command, ULONG prpFailureCode) {
    // The code 0xFFFFFFFF means the request has no ReturnCode to set on this path. On false the
    // SRB is already completed, so the handler must pass the result straight on and not touch the
    // SRB again.
    if (!port->buildPrpList(command).ok()) {
        if (prpFailureCode != 0xFFFFFFFF) setIoctlReturnCode(srb, prpFailureCode);
        finish(port, srb, SRB_STATUS_ERROR);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- SMART

UCHAR* smartAttribute(UCHAR* data, ULONG index) { return data + 2 + index * kSmartAttributeBytes; }

// Chooses the last byte so that all 512 add up to 0 modulo 256, the ATA checksum rule: a sum of
// 0x30 gives 0xD0. It has to run after the last change to the data, since a later write would
// break the sum.
void sealSmartData(UCHAR* data) {
    UCHAR sum = 0;
    for (ULONG i = 0; i + 1 < kLogBytes; ++i) sum = static_cast<UCHAR>(sum + data[i]);
    data[kLogBytes - 1] = static_cast<UCHAR>(0 - sum);
}

// 310 K becomes 37. Zero kelvin, the value of a zeroed log, becomes -273, so callers must expect
// negative results.
short celsiusOf(USHORT kelvin) { return static_cast<short>(kelvin - kKelvinOffset); }

// Expects the data block zeroed by the caller and writes only the id, current, worst and raw bytes
// of each 12-byte entry. The flag bytes and the tail of the raw field stay zero.
void fillSmartAttributes(UCHAR* data, const UCHAR* log) {
    // Temperature is shown twice: as 100 minus the Celsius value in current and worst, and
    // sign-extended in raw. At 37 degrees current is 63 and raw 37; at -5 they are 105 and
    // 0xFFFFFFFB.
    const short temperature = celsiusOf(get16(log + kHealthTemperature));
    struct Value {
        UCHAR current;
        UCHAR worst;
        ULONG raw;
    } values[] = {
        {static_cast<UCHAR>(100 - temperature), static_cast<UCHAR>(100 - temperature),
         static_cast<ULONG>(static_cast<LONG>(temperature))},
        {log[kHealthSpare], log[kHealthSpare], 0},
        {static_cast<UCHAR>(100 - log[kHealthPercentageUsed]), 0, 0},
        {0, 0, get32(log + kHealthUnitsRead)},
        {100, 0, get32(log + kHealthUnitsWritten)},
        {100, 0, get32(log + kHealthPowerCycles)},
        {100, 0, get32(log + kHealthPowerOnHours)},
        {100, 0, get32(log + kHealthUnsafeShutdowns)},
        {100, 0, get32(log + kHealthMediaErrors)},
    };
    for (ULONG i = 0; i < sizeof kSmartAttributeIds; ++i) {
        UCHAR* a = smartAttribute(data, i);
        a[0] = kSmartAttributeIds[i];
        a[3] = values[i].current;
        a[4] = values[i].worst;
        // The raw field starts at byte 5 of a 12-byte entry, so its address is usually not a
        // multiple of 4 and put32 copies bytes.
        put32(a + 5, values[i].raw);
    }
}

// Serves both steps of the threshold request. The first completion has the health log in the
// command's list page and answers status and attribute requests at once; for thresholds it fills
// what the log knows and queues a feature read, whose completion arrives here with step 1.
void smartCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(context);
    if (!statusOk(entry)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "SMART step %u: drive status %u/0x%02x", command->step,
                  entry->sct(), entry->sc());
        finish(port, srb, SRB_STATUS_ERROR);
        return;
    }
    UCHAR* out = bufferOf(srb) + kIoctlHeaderBytes;
    UCHAR* data = out + kSmartOutData;
    const ULONG code = ioctlControlCode(srb);
    // By now the first step has written the reply into the caller's buffer with everything except
    // this threshold, so only that byte and the checksum are left. 343 K is 70 degrees and is
    // stored as 30, the same 100-minus scale the attribute table uses for its current value.
    if (command->step == 1) {
        // The composite sensor's over-temperature threshold, in kelvin.
        smartAttribute(data, 0)[1] = static_cast<UCHAR>(100 - celsiusOf(static_cast<USHORT>(entry->dw0)));
        sealSmartData(data);
        setIoctlReturnCode(srb, 0);
        finish(port, srb, SRB_STATUS_SUCCESS);
        return;
    }
    const UCHAR* log = reinterpret_cast<const UCHAR*>(command->prpListPage());
    // This branch must come before the larger memset below: a status request was checked for 24
    // payload bytes only, while the other replies clear 528.
    if (code == kSmartReturnStatus) {
        memset(out, 0, 24);
        put32(out, 8);
        UCHAR* regs = data;
        // Any critical warning bit counts as a failing drive. ATA reports that by swapping the
        // cylinder signature from 0x4F, 0xC2 to 0xF4, 0x2C, which is what tools compare.
        const bool warning = log[kHealthCriticalWarning] != 0;
        regs[0] = 0xDA;                       // features: SMART RETURN STATUS
        regs[3] = warning ? 0xF4 : 0x4F;      // cylinder low
        regs[4] = warning ? 0x2C : 0xC2;      // cylinder high
        regs[6] = 0xB0;                       // command: SMART
        setIoctlReturnCode(srb, 0);
        finish(port, srb, SRB_STATUS_SUCCESS);
        return;
    }
    // Clears the 16-byte output header and the 512 data bytes, 528 in all, the size
    // processSmartIoctl demanded for these two requests. The fill functions rely on it for the
    // fields they leave alone.
    memset(out, 0, kSmartOutBytes);
    put32(out, kLogBytes);
    if (code == kSmartReadAttributes) {
        fillSmartAttributes(data, log);
        sealSmartData(data);
        setIoctlReturnCode(srb, 0);
        finish(port, srb, SRB_STATUS_SUCCESS);
        return;
    }
    for (ULONG i = 0; i < sizeof kSmartAttributeIds; ++i) smartAttribute(data, i)[0] = kSmartAttributeIds[i];
    // Taken from the log now, because step 1 looks only at the completion entry's dw0.
    smartAttribute(data, 1)[1] = log[kHealthSpareThreshold];
    // The temperature threshold comes from the drive's feature; asked from the deferred call.
    prepareAdmin(command, kOpGetFeatures, 0, kFeatureTemperatureThreshold, 0, nullptr, 0, &smartCompletion, srb);
    // Set before queueing, so that the second completion takes the step 1 branch and does not
    // treat the page as a fresh log and queue another read.
    command->step = 1;
    queueIoctlFollowUp(port, command);
}

// ---------------------------------------------------------------- temperature

// STORAGE_TEMPERATURE_DATA_DESCRIPTOR with one STORAGE_TEMPERATURE_INFO, from the header's start.
constexpr ULONG kTemperatureDescriptorBytes = 40;
constexpr ULONG kTemperatureCritical = 36;
constexpr ULONG kTemperatureWarning = 38;
constexpr ULONG kTemperatureInfoCount = 40;
// The info record follows the descriptor's 24 fixed bytes: 28 + 24 = 52. With its 16 bytes the
// reply ends at 68, exactly the 40 payload bytes processTemperatureIoctl requires.
constexpr ULONG kTemperatureInfo = 52;

// Step 0 writes the whole descriptor from the health log and queues the feature read; step 1 adds
// the over-temperature threshold at info + 4 and completes the SRB. The SRB therefore stays open
// across both commands, and the descriptor lies in the caller's buffer before it is complete.
void temperatureStep(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, SCSI_REQUEST_BLOCK* srb) {
    UCHAR* b = bufferOf(srb);
    if (command->step == 1) {
        put16(b + kTemperatureInfo + 4, static_cast<USHORT>(celsiusOf(static_cast<USHORT>(entry->dw0))));
        finish(port, srb, SRB_STATUS_SUCCESS);
        return;
    }
    const UCHAR* log = reinterpret_cast<const UCHAR*>(command->prpListPage());
    memset(b + kIoctlHeaderBytes, 0, kTemperatureDescriptorBytes);
    put32(b + 28, kTemperatureDescriptorBytes);  // Version: the descriptor's size
    put32(b + 32, kTemperatureDescriptorBytes);  // Size
    put16(b + kTemperatureCritical, kNotReported);
    put16(b + kTemperatureWarning, kNotReported);
    put16(b + kTemperatureInfoCount, 1);
    UCHAR* info = b + kTemperatureInfo;
    put16(info + 0, 0);
    put16(info + 2, static_cast<USHORT>(celsiusOf(get16(log + kHealthTemperature))));
    // The under-temperature threshold gets the marker 0x8000, the lowest 16-bit value, because
    // zero would read as a real 0 degrees.
    put16(info + 6, kNotReported);
    info[8] = 1;  // the over-temperature threshold can be set (SETTEMPT)
    info[9] = 0;
    // WarningTemperature is never reported, so the under-threshold step has nothing to add.
    prepareAdmin(command, kOpGetFeatures, 0, kFeatureTemperatureThreshold, 0, nullptr, 0,
                 &queryTemperatureInfoCompletion, srb);
    command->step = 1;
    queueIoctlFollowUp(port, command);
}

// ---------------------------------------------------------------- firmware

// The firmware slot information the get-info request asked for, kept in the command while the
// log is read: where the reply goes, how many slots and which structure version.
ULONG64 packInfoRequest(ULONG dataOffset, ULONG slots, ULONG version) {
    // The offset fills bits 0 to 31, the slots bits 32 to 39 and the version bits 40 to 47. Offset
    // 0x30 with 3 slots and version 2 packs to 0x20300000030, and firmwareInfoCompletion unpacks
    // it with the same shifts.
    return dataOffset | static_cast<ULONG64>(slots & 0xFF) << 32 | static_cast<ULONG64>(version & 0xFF) << 40;
}

constexpr ULONG kInfoHeaderV1 = 16, kInfoSlotV1 = 16;
constexpr ULONG kInfoHeaderV2 = 24, kInfoSlotV2 = 24;
// Room for the version 2 header and seven slots, the most a drive can have: 24 + 7 * 24 = 192.
constexpr ULONG kInfoMaxBytesV2 = 192;

// Splits a drive status into SRB status and ReturnCode without completing the SRB. Generic errors
// (type 0) fail the SRB itself. Command-specific ones (type 1) leave it successful and put the
// outcome in ReturnCode, so a caller must look at both.
void setFirmwareStatus(SCSI_REQUEST_BLOCK* srb, UCHAR sct, UCHAR sc) {
    if (sct == 0) {
        UCHAR status = SRB_STATUS_ERROR;
        if (sc == 0) status = SRB_STATUS_SUCCESS;
        else if (sc == 0x01 || sc == 0x02 || (sc >= 0x0D && sc <= 0x11)) status = SRB_STATUS_INVALID_REQUEST;
        else if (sc == 0x05 || (sc >= 0x07 && sc <= 0x0A)) status = SRB_STATUS_ABORTED;
        else if (sc == 0x0B) status = SRB_STATUS_INVALID_LUN;
        setIoctlReturnCode(srb, sc == 0 ? kFirmwareStatusSuccess : kFirmwareStatusError);
        setIoctlSrbStatus(srb, status);
        return;
    }
    if (sct == 1) {
        // The fallback for command-specific codes not listed below. Codes 0x0B, 0x10 and 0x11
        // concern an image that needs some form of reset before it runs, and are reported as a
        // needed power cycle and not as a bad image.
        ULONG code = kFirmwareStatusControllerError;
        if (sc == 0x06) code = kFirmwareStatusInvalidSlot;
        else if (sc == 0x07) code = kFirmwareStatusInvalidImage;
        else if (sc == 0x0B || sc == 0x10 || sc == 0x11) code = kFirmwareStatusPowerCycleRequired;
        else if (sc >= 0x12 && sc <= 0x14) code = kFirmwareStatusInvalidParameter;
        setIoctlReturnCode(srb, code);
        setIoctlSrbStatus(srb, SRB_STATUS_SUCCESS);
        return;
    }
    setIoctlReturnCode(srb, kFirmwareStatusError);
    setIoctlSrbStatus(srb, SRB_STATUS_ERROR);
}

// Shared by download and commit. Neither returns data, so translating the status is the whole
// reply.
void firmwareCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(context);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 2, "%s: status %u/0x%02x", adminCommandName(command->primary.entry),
              entry->sct(), entry->sc());
    setFirmwareStatus(srb, entry->sct(), entry->sc());
    port->completeSrb(srb);
}

// Builds the slot table from the log page in the command's list page and the cached Identify
// Controller data. The request's parameters come from the packed callerBuffer, not from the
// caller's buffer.
void firmwareInfoCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(context);
    if (!statusOk(entry)) {
        setFirmwareStatus(srb, entry->sct(), entry->sc());
        port->completeSrb(srb);
        return;
    }
    const ULONG dataOffset = static_cast<ULONG>(command->callerBuffer);
    const ULONG slots = static_cast<ULONG>(command->callerBuffer >> 32) & 0xFF;
    const ULONG version = static_cast<ULONG>(command->callerBuffer >> 40) & 0xFF;
    const UCHAR* log = reinterpret_cast<const UCHAR*>(command->prpListPage());
    const UCHAR* id = port->identifyController_;
    const ULONG header = version == 1 ? kInfoHeaderV1 : kInfoHeaderV2;
    const ULONG slotBytes = version == 1 ? kInfoSlotV1 : kInfoSlotV2;
    UCHAR* info = bufferOf(srb) + dataOffset;
    // Stays within the caller's data area because firmwareGetInfo derived the slot count from that
    // area's length with these same header and slot sizes. A change to one function's sizes must
    // be made in the other too.
    memset(info, 0, header + slots * slotBytes);
    put32(info + 0, version);
    put32(info + 4, header + slotBytes);  // the structure with its first slot
    info[8] = (id[kIdOacs] & 0x04) ? 1 : 0;
    info[9] = static_cast<UCHAR>(slots);
    // The log's first byte holds two slot numbers: bits 0 to 2 the running slot, bits 4 to 6 the
    // one used after the next reset. 0x21 means slot 1 runs now and slot 2 comes next.
    info[10] = log[0] & 7;
    info[11] = (log[0] >> 4) & 7;
    if (version != 1) {
        info[12] = 1;
        // The alignment reported here matches the rule firmwareDownload enforces, that piece
        // length, offset and image address are multiples of 4.
        put32(info + 16, 4);
        put32(info + 20, port->imagePayloadMaxSize);
    }
    for (ULONG i = 0; i < slots; ++i) {
        UCHAR* s = info + header + i * slotBytes;
        s[0] = static_cast<UCHAR>(i + 1);
        // Only slot 1 can be read-only in NVMe, so the bit applies to index 0 alone.
        s[1] = (i == 0 && (id[kIdFrmw] & 1)) ? 1 : 0;
        // Revision strings start at byte 8 of the log, 8 characters per slot and without a
        // terminator.
        memcpy(s + 8, log + 8 + 8 * i, 8);
    }
    setIoctlReturnCode(srb, kFirmwareStatusSuccess);
    finish(port, srb, SRB_STATUS_SUCCESS);
}

bool firmwareGetInfo(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const FirmwareRequest& request) {
    NvmeCommand* command = commandOf(srb);
    const UCHAR* id = port->identifyController_;
    const ULONG header = request.version == 1 ? kInfoHeaderV1 : kInfoHeaderV2;
    const ULONG slotBytes = request.version == 1 ? kInfoSlotV1 : kInfoSlotV2;
    if (request.dataLength < header) {
        // Not even the structure's fixed part fits: nothing could be answered.
        return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kFirmwareStatusOutputBufferTooSmall);
    }
    ULONG room = request.dataLength;
    if (request.version != 1 && room > kInfoMaxBytesV2) room = kInfoMaxBytesV2;
    // 100 bytes hold (100 - 24) / 24 = 3 slots in version 2 and (100 - 16) / 16 = 5 in version 1.
    // The check above keeps the subtraction from wrapping. A buffer with room for the header alone
    // gives 0 slots, which is still answered.
    ULONG slots = (room - header) / slotBytes;
    const ULONG driveSlots = (id[kIdFrmw] >> 1) & 7;
    if (slots > driveSlots) slots = driveSlots;
    // Kept on the port because the completion routine reports it in version 2 replies. It is
    // computed from the controller's minimum page size and its MDTS field, with 2 MiB passed as
    // the ceiling.
    port->imagePayloadMaxSize = transferLimit(port->registers.mpsmin(), id[kIdMdts], 0x200000u);
    // Even a reply without slots needs the log's first byte for the active slot, so at least one
    // revision entry is read: 16 bytes for one slot, 32 for three.
    const ULONG logSlots = slots != 0 ? slots : 1;
    UCHAR* page = reinterpret_cast<UCHAR*>(command->prpListPage());
    // Covers the log header and all seven revision strings, 64 bytes, so that nothing left from an
    // earlier use of the page can reach the reply.
    memset(page, 0, 8 + 8 * 7);
    prepareLogPage(command, 0x03, kAllNamespaces, page, 8 + 8 * logSlots, &firmwareInfoCompletion, srb);
    // Has to follow the preparation of the command; the completion routine finds the reply's place
    // and shape only here.
    command->callerBuffer = packInfoRequest(request.dataOffset, slots, request.version);
    return readyForStartIo(port, srb, command, kFirmwareStatusError);
}

bool firmwareDownload(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const FirmwareRequest& request) {
    NvmeCommand* command = commandOf(srb);
    UCHAR* download = bufferOf(srb) + request.dataOffset;
    const ULONG size = request.version == 1 ? kFirmwareDownloadBytesV1 : kFirmwareDownloadBytesV2;
    ULONG64 offset, bytes;
    // Offset and size are copied out once, so the checks and the command below work on the same
    // values even if the caller's buffer changes meanwhile.
    memcpy(&offset, download + kFirmwareDownloadOffset, 8);
    memcpy(&bytes, download + kFirmwareDownloadBufferSize, 8);
    UCHAR* image = download + size;
    // The drive counts in dwords: an empty, ragged or unaligned piece cannot be described, and
    // an empty one would read as a 16 GiB transfer (NUMD 0xFFFFFFFF).
    if (bytes == 0 || (bytes & 3) != 0 || (offset & 3) != 0 || offset / 4 > 0xFFFFFFFFull ||
        (reinterpret_cast<ULONG_PTR>(image) & 3) != 0) {
        return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kFirmwareStatusInvalidParameter);
    }
    // Counts the pages the piece touches, not just its size. An image of 4096 bytes that starts 64
    // bytes into a page gives (64 + 4096 + 4095) / 4096 = 2 pages.
    const ULONG64 pages = ((reinterpret_cast<ULONG_PTR>(image) & 4095) + bytes + 4095) / 4096;
    if (pages > kFirmwareChunkMaxPages) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "firmware piece of %llu bytes spans %llu pages (at most %u)",
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(pages), kFirmwareChunkMaxPages);
        return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kFirmwareStatusInputBufferTooBig);
    }
    // Both numbers go out in dwords, the length 0-based. A piece of 131072 bytes at offset 131072
    // is sent as 32767 and 32768. The data is read straight from the caller's buffer, which must
    // stay valid until the SRB completes.
    prepareAdmin(command, kOpFirmwareDownload, 0, static_cast<ULONG>(bytes / 4 - 1), static_cast<ULONG>(offset / 4),
                 image, static_cast<ULONG>(bytes), &firmwareCompletion, srb);
    return readyForStartIo(port, srb, command, kFirmwareStatusInputBufferTooBig);
}

bool firmwareActivate(NvmePort*, SCSI_REQUEST_BLOCK* srb, const FirmwareRequest& request) {
    NvmeCommand* command = commandOf(srb);
    // The mask keeps the number within the command's three slot bits, so it cannot spill into the
    // commit action next to it. Slot 2 gives cdw10 0x0A. By the NVMe standard, slot 0 leaves the
    // choice to the controller.
    const UCHAR slot = bufferOf(srb)[request.dataOffset + kFirmwareActivateSlot] & 7;
    // Commit action 1: the downloaded image replaces the slot's and runs after the next reset.
    prepareAdmin(command, kOpFirmwareCommit, 0, slot | 1u << 3, 0, nullptr, 0, &firmwareCompletion, srb);
    // No PRP entries are built, as the commit moves no data.
    return true;
}

// ---------------------------------------------------------------- protocol-specific query

// STORAGE_PROPERTY_QUERY with STORAGE_PROTOCOL_SPECIFIC_DATA, from the header's start.
constexpr ULONG kProtocolSpecific = 36;
// In the request this place holds the query type; the reply puts the descriptor's total size here.
constexpr ULONG kProtocolDescriptorSize = 32;
constexpr ULONG kProtocolDataType = 40;
constexpr ULONG kProtocolRequestValue = 44;
constexpr ULONG kProtocolRequestSubValue = 48;
// Counted from the protocol-specific structure at 36, not from the header's start, so an offset of
// 40 means byte 76 of the buffer, right behind the structure.
constexpr ULONG kProtocolDataOffset = 52;
constexpr ULONG kProtocolDataLength = 56;
constexpr ULONG kProtocolFixedReturnData = 60;
// The header plus the descriptor's version and size, 28 + 8, which is all a too-small reply
// returns.
constexpr ULONG kProtocolTooSmallTransfer = 36;
constexpr ULONG kDataTypeIdentify = 1;
constexpr ULONG kDataTypeLogPage = 2;
constexpr ULONG kDataTypeFeature = 3;

// Ends log page and feature queries. Data that was asked for is already in the caller's buffer,
// because the drive wrote it there directly; only dw0, which carries a feature's value, is copied
// here.
void protocolQueryCompletion(NvmePort* port, NvmeCommand*, const NvmeCqe* entry, void* context) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(context);
    if (!statusOk(entry)) {
        finish(port, srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    put32(bufferOf(srb) + kProtocolFixedReturnData, entry->dw0);
    finish(port, srb, SRB_STATUS_SUCCESS);
}

void protocolIdentifyCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(context);
    if (!statusOk(entry)) {
        setIoctlReturnCode(srb, kIoctlReturnFailure);
        finish(port, srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // callerBuffer holds an offset from the header's start here, not an address.
    // processProtocolIoctl made sure that 4096 bytes are free behind it.
    memcpy(bufferOf(srb) + command->callerBuffer, command->prpListPage(), 4096);
    setIoctlReturnCode(srb, kIoctlReturnSuccess);
    finish(port, srb, SRB_STATUS_SUCCESS);
}

// The answer to a query whose buffer cannot take the data: the size it needs.
bool protocolTooSmall(NvmePort* port, SCSI_REQUEST_BLOCK* srb, ULONG expected) {
    // The 48 added bytes are the descriptor in front of the data: version, size and the 40-byte
    // protocol structure. Identify data of 4096 bytes therefore asks for 4144.
    put32(bufferOf(srb) + kProtocolDescriptorSize, expected + 48);
    // The SRB succeeds with a shortened transfer, so the caller learns the needed size instead of
    // getting an error and can repeat the query with a larger buffer.
    srb->DataTransferLength = kProtocolTooSmallTransfer;
    finish(port, srb, SRB_STATUS_SUCCESS);
    return false;
}

// ---------------------------------------------------------------- protocol command

void protocolCommandCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    // The context is the request structure, unlike in the other routines here, so the SRB has to
    // come from the command.
    auto* request = static_cast<STORAGE_PROTOCOL_COMMAND*>(context);
    SCSI_REQUEST_BLOCK* srb = command->srb;
    // Second pass, after the error log read. ReturnStatus and ErrorCode still describe the
    // caller's failed command; only the SRB status tells whether the log could be read.
    if (command->step == 1) {
        finish(port, srb, statusOk(entry) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
        return;
    }
    if (statusOk(entry)) {
        request->ReturnStatus = STORAGE_PROTOCOL_STATUS_SUCCESS;
        request->FixedProtocolReturnData = entry->dw0;
        finish(port, srb, SRB_STATUS_SUCCESS);
        return;
    }
    // A command the drive rejects is still a completed request: the SRB ends successfully when no
    // log is wanted, and the failure is in ReturnStatus and ErrorCode.
    request->ReturnStatus = STORAGE_PROTOCOL_STATUS_ERROR;
    ULONG dw3;
    // The last dword of the 16-byte completion entry, which carries the command identifier and the
    // status field. The caller gets it undecoded.
    memcpy(&dw3, reinterpret_cast<const UCHAR*>(entry) + 12, 4);
    request->ErrorCode = dw3;
    const ULONG errorOffset = static_cast<ULONG>(command->callerBuffer);
    const ULONG errorBytes = static_cast<ULONG>(command->callerBuffer >> 32);
    if (errorBytes == 0) {
        finish(port, srb, SRB_STATUS_SUCCESS);
        return;
    }
    // The log read replaces the failed command in the same NvmeCommand and goes to the admin queue
    // even if that command used an I/O queue. errorBytes is a multiple of 4 and at least 4 here,
    // as prepareLogPage requires.
    prepareLogPage(command, 0x01, kAllNamespaces, reinterpret_cast<UCHAR*>(request) + errorOffset, errorBytes,
                   &protocolCommandCompletion, request);
    command->step = 1;
    queueIoctlFollowUp(port, command);
}

}  // namespace

// ---------------------------------------------------------------- entry points

bool processSmartIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    const ULONG code = ioctlControlCode(srb);
    const UCHAR* id = port->identifyController_;
    switch (code) {
        case kSmartGetVersion: {
            if (!ioctlPayloadOk(srb, 24)) return refuse(port, srb);
            UCHAR* v = bufferOf(srb) + kIoctlHeaderBytes;
            memset(v, 0, 24);
            v[0] = 1;  // version
            v[1] = 1;  // revision
            v[3] = 0;  // device map
            put32(v + 4, 4);  // capabilities: SMART commands
            // The "SCSIDISK" requests report success as ReturnCode 0, not as kIoctlReturnSuccess,
            // which is 1.
            setIoctlReturnCode(srb, 0);
            return completeIoctl(port, srb, SRB_STATUS_SUCCESS);
        }
        case kSmartIdentify: {
            // The routine sets the status (autosense kept here as everywhere).
            const UCHAR autosense = srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID;
            buildAtaIdentifyReply(srb, reinterpret_cast<const char*>(id + kIdSerial), 20,
                                  reinterpret_cast<const char*>(id + kIdModel), 40,
                                  reinterpret_cast<const char*>(id + kIdFirmware));
            srb->SrbStatus = static_cast<UCHAR>(srb->SrbStatus | autosense);
            port->completeSrb(srb);
            return false;
        }
        case kSmartEnable:
        case kSmartDisable:
            // Nothing is sent to the drive, and both requests get the same successful answer.
            setIoctlReturnCode(srb, 0);
            return completeIoctl(port, srb, SRB_STATUS_SUCCESS);
        case kSmartReadAttributes:
        case kSmartReadThresholds:
        case kSmartReturnStatus: {
            // The status reply writes its eight register bytes behind the 16-byte output header.
            if (!ioctlPayloadOk(srb, code == kSmartReturnStatus ? 24 : kSmartOutBytes)) return refuse(port, srb);
            NvmeCommand* command = commandOf(srb);
            // The health log of a single namespace is requested only if LPA bit 0 says the
            // controller keeps one; otherwise, or without a namespace, the id 0xFFFFFFFF asks for
            // the controller-wide log.
            const ULONG nsid = (id[kIdLpa] & 1) && ns != nullptr ? ns->nsid : kAllNamespaces;
            UCHAR* page = reinterpret_cast<UCHAR*>(command->prpListPage());
            memset(page, 0, kLogBytes);
            prepareLogPage(command, 0x02, nsid, page, kLogBytes, &smartCompletion, srb);
            return readyForStartIo(port, srb, command, 0xFFFFFFFF);
        }
        default: return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, 6);
    }
}

bool processFirmwareIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, bool tavixForm) {
    const ULONG code = ioctlControlCode(srb);
    if (tavixForm && code == kInterfaceQueryCode) {
        // The reply is one 8-byte value, so the transfer must reach 36 bytes (28 + 8) and the
        // header must declare at least 8.
        if (srb->DataTransferLength <= 35 || get32(bufferOf(srb) + kIoctlLengthOffset) <= 7) {
            return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
        }
        put64(bufferOf(srb) + kIoctlHeaderBytes, 1);
        return completeIoctl(port, srb, SRB_STATUS_SUCCESS, kFirmwareStatusSuccess);
    }
    FirmwareRequest request;
    UCHAR status = SRB_STATUS_INVALID_REQUEST;
    const ULONG checked = validateFirmwareIoctl(srb, code == kFirmwareAddressedControlCode, &status, &request);
    // The request structure is used only after this check; on a refusal the validator's status and
    // its return value are passed on as the answer.
    if (checked != kFirmwareStatusSuccess) return completeIoctl(port, srb, status, checked);
    switch (request.function) {
        case kFirmwareFunctionGetInfo: return firmwareGetInfo(port, srb, request);
        case kFirmwareFunctionDownload: return firmwareDownload(port, srb, request);
        case kFirmwareFunctionActivate: return firmwareActivate(port, srb, request);
        default: return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kFirmwareStatusInvalidParameter);
    }
}

bool processTemperatureIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb) {
    if (!ioctlPayloadOk(srb, 40)) return refuse(port, srb);
    NvmeCommand* command = commandOf(srb);
    UCHAR* page = reinterpret_cast<UCHAR*>(command->prpListPage());
    memset(page, 0, kLogBytes);
    prepareLogPage(command, 0x02, kAllNamespaces, page, kLogBytes, &queryTemperatureInfoCompletion, srb);
    // queryTemperatureInfoCompletion chooses its step by this field. A leftover 1 would make it
    // take the log read's dw0 for a threshold and answer without a descriptor.
    command->step = 0;
    return readyForStartIo(port, srb, command, 0xFFFFFFFF);
}

// Receives both completions of a temperature query. If the drive refuses either command the whole
// request fails, even when the descriptor is already written.
void queryTemperatureInfoCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(context);
    if (!statusOk(entry)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 4, "TEMPERAT step %u: drive status %u/0x%02x", command->step,
                  entry->sct(), entry->sc());
        finish(port, srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    temperatureStep(port, command, entry, srb);
}

bool processSetTemperatureThresholdIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb) {
    if (!ioctlPayloadOk(srb, 6)) return refuse(port, srb);
    const UCHAR* b = bufferOf(srb);
    const USHORT selector = get16(b + 28);
    // The cast through short restores the sign: 0xFFF6 is -10, not 65526.
    const LONG celsius = static_cast<short>(get16(b + 30));
    const UCHAR kind = b[32];
    if (kind == 0 && selector == 0) return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
    // Below absolute zero there is no kelvin value to program.
    if (celsius < -kKelvinOffset) return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
    // After the check above the range is 0 to 33040, so the mask loses nothing. 85 degrees becomes
    // 358, and for the under-temperature threshold cdw11 is 0x100166.
    const ULONG kelvin = static_cast<ULONG>(celsius + kKelvinOffset) & 0xFFFF;
    // Bit 20 selects the under-temperature threshold; only kind 1 sets the over-temperature one.
    const ULONG under = kind == 1 ? 0 : 1u << 20;
    prepareAdmin(commandOf(srb), kOpSetFeatures, 0, kFeatureTemperatureThreshold, kelvin | under, nullptr, 0, nullptr,
                 nullptr);
    return true;
}

bool processProtocolIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    if (!ioctlPayloadOk(srb, 48)) return refuse(port, srb);
    UCHAR* b = bufferOf(srb);
    NvmeCommand* command = commandOf(srb);
    const ULONG transfer = srb->DataTransferLength;
    const ULONG type = get32(b + kProtocolDataType);
    const ULONG value = get32(b + kProtocolRequestValue);
    const ULONG subValue = get32(b + kProtocolRequestSubValue);
    // Added in 64 bits, because a 32-bit sum would wrap: offset 0xFFFFFFF0 plus 36 would come out
    // as 20 and look like a valid place.
    const ULONG64 dataStart = static_cast<ULONG64>(kProtocolSpecific) + get32(b + kProtocolDataOffset);
    const ULONG64 available = dataStart <= transfer ? transfer - dataStart : 0;
    // If the start lies outside the buffer, this falls back to the header's address and is never
    // used as data: available is then 0, so the identify and log branches answer "too small", and
    // a feature without a known size goes to the command's own page.
    UCHAR* data = b + (dataStart <= transfer ? dataStart : 0);

    if (type == kDataTypeIdentify) {
        if (available < 4096) return protocolTooSmall(port, srb, 4096);
        // With this flag the cached Identify Controller data answers at once and no command is
        // sent. Otherwise the data of the SRB's namespace is read from the drive, so a namespace
        // must exist.
        if (srb->SrbFlags & 1) {
            memcpy(data, port->identifyController_, 4096);
            setIoctlReturnCode(srb, kIoctlReturnSuccess);
            return completeIoctl(port, srb, SRB_STATUS_SUCCESS);
        }
        if (ns == nullptr) return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kIoctlReturnFailure);
        UCHAR* page = reinterpret_cast<UCHAR*>(command->prpListPage());
        prepareAdmin(command, kOpIdentify, ns->nsid, 0, 0, page, 4096, &protocolIdentifyCompletion, srb);
        // Must come after prepareAdmin, and holds an offset that protocolIdentifyCompletion adds
        // to the buffer's address.
        command->callerBuffer = dataStart;
        return readyForStartIo(port, srb, command, kIoctlReturnPrpFailure);
    }
    if (type == kDataTypeLogPage) {
        // The log's own length, in whole dwords (at least one): the drive writes no more than
        // the caller asked for.
        ULONG bytes = get32(b + kProtocolDataLength) & ~3u;
        // Requests of 0 to 3 bytes round down to 0 and are raised to one dword; 510 becomes 508.
        // Without this prepareLogPage would wrap to the largest transfer.
        if (bytes == 0) bytes = 4;
        if (available < bytes) return protocolTooSmall(port, srb, bytes);
        // The drive writes into the caller's buffer directly here, and PRP addresses must be dword
        // aligned. Identify needs no such check, since it goes through the command's page and a
        // copy.
        if ((reinterpret_cast<ULONG_PTR>(data) & 3) != 0) return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
        prepareLogPage(command, static_cast<UCHAR>(value), subValue, data, bytes, &protocolQueryCompletion, srb);
        return readyForStartIo(port, srb, command, 0xFFFFFFFF);
    }
    if (type == kDataTypeFeature) {
        // The mask keeps the feature id in bits 0 to 7 and the select field in bits 8 to 10, so
        // 0x302 asks for the supported capabilities of feature 2. The command is prepared before
        // the size check, because nvmeExpectedDataSize reads the finished entry.
        prepareAdmin(command, kOpGetFeatures, 0, value & 0x7FF, subValue, nullptr, 0, &protocolQueryCompletion, srb);
        const ULONG expected = nvmeExpectedDataSize(command->primary.entry);
        if (available < expected) return protocolTooSmall(port, srb, expected);
        if (expected != 0) {
            if ((reinterpret_cast<ULONG_PTR>(data) & 3) != 0) {
                return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
            }
            command->dataBuffer = data;
            command->dataLength = expected;
        } else {
            // A feature this driver does not know may still return a data structure: it lands
            // in the command's own page, never at physical address 0.
            command->dataBuffer = command->prpListPage();
            command->dataLength = 4096;
        }
        return readyForStartIo(port, srb, command, 0xFFFFFFFF);
    }
    return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
}

bool processTopologyIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    constexpr ULONG kReportBytes = 320;
    if (!ioctlPayloadOk(srb, 56)) return refuse(port, srb);
    UCHAR* b = bufferOf(srb);
    const ULONG payload = payloadBytes(srb);
    // Clears exactly the bytes that header and transfer length both cover, so fields not set below
    // are returned as zero and nothing past the caller's buffer is written.
    memset(b + kIoctlHeaderBytes, 0, payload);
    put32(b + 28, 56);
    put32(b + 36, 1);
    if (payload < kReportBytes) {
        // A short buffer still gets the needed size, though the request fails. The minimum of 56
        // checked above keeps this write inside the payload.
        put32(b + 32, kReportBytes);
        return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
    }
    const ULONG state = port->state == NvmePortState::Stopped ? 4 : port->state == NvmePortState::Failed ? 5 : 1;
    const UCHAR* id = port->identifyController_;
    put32(b + 32, kReportBytes);
    // The controller header: one record of 128 bytes 40 bytes on, one device after it.
    UCHAR* h = b + 44;
    put32(h + 0, 0);
    put32(h + 4, 1);
    put32(h + 8, 128);
    put32(h + 12, 40);
    put32(h + 16, 1);
    put32(h + 20, 136);
    // Where the device record starts, counted from h: 40 + 128 = 168, so d is at b + 44 + 168 = b
    // + 212. With its 136 bytes the reply ends at 348, which is the header plus 320. These numbers
    // and the pointers r and d must change together.
    put32(h + 24, 168);
    UCHAR* r = b + 84;
    put32(r + 4, state);
    put32(r + 8, 3);
    put32(r + 12, port->registers.vs);
    memcpy(r + 16, "NVMe    ", 8);
    memcpy(r + 24, id + kIdModel, 40);
    memcpy(r + 64, id + kIdFirmware, 8);
    UCHAR* d = b + 212;
    put32(d + 4, 4);
    put32(d + 8, state);
    put32(d + 12, 3);
    put32(d + 16, port->registers.vs);
    memcpy(d + 24, "NVMe    ", 8);
    memcpy(d + 32, id + kIdModel, 40);
    memcpy(d + 72, id + kIdFirmware, 8);
    // Capacity in KiB, zero without a namespace. 1953525168 blocks of 512 bytes give 976762584.
    put64(d + 88, ns != nullptr ? ns->blocks * ns->blockSize / 1024 : 0);
    return completeIoctl(port, srb, SRB_STATUS_SUCCESS);
}

// Turns a caller's protocol command into a prepared NvmeCommand. All offsets count from the
// request's start. It does not complete the SRB: on false the reason is in *srbStatus, which is
// set first so that every early return reports an invalid request.
bool processProtocolCommand(NvmePort* port, STORAGE_PROTOCOL_COMMAND* request, NvmeCommand* command,
                            ULONG bufferLength, UCHAR* srbStatus) {
    *srbStatus = SRB_STATUS_INVALID_REQUEST;
    if (request == nullptr || bufferLength < sizeof(STORAGE_PROTOCOL_COMMAND)) return false;
    if (request->ProtocolType != ProtocolTypeNvme || request->CommandLength != STORAGE_PROTOCOL_COMMAND_LENGTH_NVME) {
        return false;
    }
    const ULONG64 limit = bufferLength;
    // With the 64-byte NVMe command this demands 147 bytes, so copying the command out of the
    // request below stays inside the buffer.
    if (static_cast<ULONG64>(request->CommandLength) + 83 > limit) return false;
    const ULONG toDevice = request->DataToDeviceTransferLength;
    const ULONG fromDevice = request->DataFromDeviceTransferLength;
    // Offsets of areas with length zero are not checked, so such an offset must not be used later;
    // the code below tests the length first each time.
    if (request->ErrorInfoLength != 0 && !inside(request->ErrorInfoOffset, request->ErrorInfoLength, limit)) return false;
    if (toDevice != 0 && !inside(request->DataToDeviceBufferOffset, toDevice, limit)) return false;
    if (fromDevice != 0 && !inside(request->DataFromDeviceBufferOffset, fromDevice, limit)) return false;
    // A command has one data pointer, so only one direction can be described.
    if (toDevice != 0 && fromDevice != 0) return false;

    NvmeCommandRecord record;
    memset(&record, 0, sizeof record);
    // From here on the checks and the submission use this private copy, so a later change in the
    // caller's buffer cannot alter a command that was already admitted.
    memcpy(&record.entry, request->Command, sizeof record.entry);
    // The driver describes the data itself: no fused operation, PRPs (not SGLs), no metadata.
    record.entry.cdw0 &= ~0xFF00u;
    record.entry.metadata = 0;
    record.entry.prp1 = 0;
    record.entry.prp2 = 0;
    const bool nvm = request->CommandSpecific != STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND;
    record.kind = nvm ? NvmeCommandKindNvm : NvmeCommandKindAdmin;
    const ULONG length = fromDevice != 0 ? fromDevice : toDevice;
    const ULONG offset = fromDevice != 0 ? request->DataFromDeviceBufferOffset : request->DataToDeviceBufferOffset;
    if (!nvmePassThroughAdmitted(port, record.entry, length, nvm)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "protocol command 0x%02x (%s) refused", record.entry.opcode(),
                  nvm ? "NVM" : "admin");
        return false;
    }
    // The caller's area, or the command's own page when it names none, must hold whatever the
    // command lets the drive move; a feature the standard does not size cannot be bounded here.
    const ULONG given = length != 0 ? length : 4096;
    // Admission compares the length with what the command requires; this compares it with the
    // worst case. The two differ for features of unknown data size, which pass only if 4096 bytes,
    // or the caller's larger area, bound them.
    if (nvmePassThroughTransfer(port, record.entry, nvm).most > given) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "protocol command 0x%02x (%s) may move more than %u bytes",
                  record.entry.opcode(), nvm ? "NVM" : "admin", given);
        return false;
    }
    UCHAR* base = reinterpret_cast<UCHAR*>(request);
    // PRP entries address dwords; the error log is read in whole dwords into what fits.
    const ULONG errorBytes = request->ErrorInfoLength & ~3u;
    if (length != 0 && (reinterpret_cast<ULONG_PTR>(base + offset) & 3) != 0) return false;
    if (errorBytes != 0 && (reinterpret_cast<ULONG_PTR>(base + request->ErrorInfoOffset) & 3) != 0) return false;

    command->setRecord(record);
    command->routine = &protocolCommandCompletion;
    command->context = request;
    command->step = 0;
    // Low half the error area's offset, high half its rounded length: offset 144 with 64 bytes
    // gives 0x4000000090. protocolCommandCompletion splits it the same way.
    command->callerBuffer = request->ErrorInfoOffset | static_cast<ULONG64>(errorBytes) << 32;
    if (length != 0) {
        command->dataBuffer = base + offset;
        command->dataLength = length;
    } else {
        // A command the driver believes moves no data still gets a page it owns, so a drive
        // that does transfer writes nowhere else.
        command->dataBuffer = command->prpListPage();
        command->dataLength = 4096;
    }
    // Written before submission, since the completion routine overwrites it with the final status
    // and may run as soon as the command is placed.
    request->ReturnStatus = STORAGE_PROTOCOL_STATUS_PENDING;
    if (!port->buildPrpList(command).ok()) return false;
    // NVM commands go to an I/O queue chosen by the port; admin commands are valid only on queue
    // 0.
    if (nvm) port->selectQueue(command);
    else command->queueIndex = 0;
    return true;
}
