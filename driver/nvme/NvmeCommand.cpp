/*
 * Resets and fills the object that carries one NVMe submission entry, and turns opcodes, result
 * codes and NVMe statuses into names and SCSI terms. A command starts with reset(), which clears
 * its bookkeeping, and then setRecord() puts the submission entry in primary; the order matters
 * because reset() wipes the records as well. NvmeTimestampCommand runs the same two steps and then
 * points the data buffer at a member of its own. The other functions keep no state:
 * translateNvmeStatus maps a status type and code to an SRB status with sense data, and the name
 * functions return static strings, falling back to a generic one for values they do not list.
 */
#include "nvme/NvmeCommand.h"

#include <string.h>

// The string is a literal, so the caller neither frees it nor checks for null; a code without its
// own case, NvmeResultUnknownError included, takes the default.
const char* commandResultName(UCHAR code) {
    switch (code) {
        case NvmeResultSuccess: return "success";
        case NvmeResultQueueFull: return "queue full";
        case NvmeResultTimeout: return "timeout occured";
        case NvmeResultCommandError: return "command error";
        case NvmeResultBuildPrpError: return "build prp error";
        case NvmeResultNamespaceError: return "namespace error";
        default: return "unknown error";
    }
}

NvmeCommand::NvmeCommand(const NvmeCommandRecord& record) {
    reset();
    setRecord(record);
}

// Leaves the 8 KiB of prpListArea as they are. Pointers are dropped, not freed, so an
// ioctlAllocation has to be released before this runs or its pool block is lost.
void NvmeCommand::reset() {
    dataBuffer = nullptr;
    dataLength = 0;
    pageList = nullptr;
    srb = nullptr;
    routine = nullptr;
    context = nullptr;
    powerReference = 0;
    queueIndex = 0;
    management = 0;
    prpListCount = 0;
    storportRegistered = 0;
    internalRequest = 0;
    memset(&primary, 0, sizeof primary);
    memset(&secondary, 0, sizeof secondary);
    outstanding = 1;
    completed = 0;
    statusType = 0;
    statusCode = 0;
    controllerIndex = 0;
    callerBuffer = 0;
    memset(&completion, 0, sizeof completion);
    step = 0;
    followUpNext = nullptr;
    ioctlAllocation = nullptr;
    unitPaused = 0;
}

// Clearing secondary keeps a reused command from carrying the second record of its previous use.
// The data buffer, routine and the other fields stay as they were, so a caller that reuses a
// command sets those itself.
void NvmeCommand::setRecord(const NvmeCommandRecord& record) {
    primary = record;
    memset(&secondary, 0, sizeof secondary);
}

// The vendor range depends on the command set: opcode 0x80 is Format NVM as an admin command but
// vendor specific as an NVM command, so the kind has to be looked at before the opcode.
bool NvmeCommand::isVendorSpecific() const {
    UCHAR op = primary.entry.opcode();
    switch (primary.kind) {
        case NvmeCommandKindAdmin: return op >= 0xC0;
        case NvmeCommandKindNvm: return op >= 0x80;
        case NvmeCommandKindVendorSpecific: return true;
        default: return false;
    }
}

// The area is aligned to 8 bytes and not to a page, so the start is rounded up to the next 4096
// boundary. The rounding skips at most 4088 bytes, and 4088 + 4096 = 8184 still fits in the 8192
// bytes. The result depends on where the object lies, so a command must not be moved while its
// list is in use.
ULONG64* NvmeCommand::prpListPage() {
    ULONG_PTR at = reinterpret_cast<ULONG_PTR>(prpListArea);
    at = (at + 4095) & ~static_cast<ULONG_PTR>(4095);
    return reinterpret_cast<ULONG64*>(at);
}

NvmeTimestampCommand::NvmeTimestampCommand() : timestamp(0) { rebuild(); }

// Builds the whole command afresh with the current time. Since reset() clears the completion state
// too, this must not run while an earlier submission of the same object is outstanding.
void NvmeTimestampCommand::rebuild() {
    NvmeCommandRecord record;
    memset(&record, 0, sizeof record);
    record.kind = NvmeCommandKindAdmin;
    record.entry.cdw0 = 0x09;
    record.entry.cdw10 = 0x0E;
    reset();
    setRecord(record);
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    // 100 ns units since 1601 to milliseconds since 1970, in the low 48 bits.
    LONG64 ms = now.QuadPart / 10000 - 11644473600000LL;
    // A clock set before 1970 gives a negative count, which is sent as 0 instead of wrapping to a
    // huge value. For 1 January 1970 the quotient is 11644473600000 and the result is 0.
    timestamp = static_cast<ULONG64>(ms < 0 ? 0 : ms) & 0xFFFFFFFFFFFFull;
    // The buffer is a member of this object, so the object has to stay alive and in place until
    // the command completes. It is set after reset(), which would have cleared it.
    dataBuffer = &timestamp;
    dataLength = 8;
}

namespace {
constexpr UCHAR kCheckCondition = 0x02;
constexpr UCHAR kReservationConflict = 0x18;
constexpr UCHAR kTaskAborted = 0x40;
constexpr UCHAR kNoSense = 0xFF;

// With only an SRB status given, scsiStatus becomes 0xFF, which tells the caller to set no sense
// data; the three zero sense fields then mean nothing.
NvmeStatusTranslation row(UCHAR srb, UCHAR scsi = kNoSense, UCHAR key = 0, UCHAR asc = 0, UCHAR ascq = 0) {
    return NvmeStatusTranslation{srb, scsi, key, asc, ascq};
}
}  // namespace

// Looks up the status type first, then the code within it, because the same code means different
// things under different types: 0x80 is an address out of range for type 0 but a write fault for
// type 2. Codes without a row give a plain SRB error without sense data. For example type 2, code
// 0x81, an unrecovered read error, gives a check condition with sense key 0x03 (medium error) and
// additional code 0x11.
NvmeStatusTranslation translateNvmeStatus(UCHAR sct, UCHAR sc) {
    if (sct == 0) {
        switch (sc) {
            case 0x00: return row(SRB_STATUS_SUCCESS);
            case 0x01: return row(SRB_STATUS_ERROR, kCheckCondition, 0x05, 0x20, 0x00);
            case 0x02: return row(SRB_STATUS_ERROR, kCheckCondition, 0x05, 0x24, 0x00);
            case 0x04: return row(SRB_STATUS_ERROR, kCheckCondition, 0x03, 0x00, 0x00);
            // A command cut short by a power-loss notification did nothing wrong: retried.
            case 0x05: return row(SRB_STATUS_ABORTED, kCheckCondition, 0x0B, 0x0B, 0x08);
            case 0x06: return row(SRB_STATUS_ERROR, kCheckCondition, 0x04, 0x44, 0x00);
            // Commands that were aborted or lost their fused partner report the SCSI status TASK
            // ABORTED instead of a check condition.
            case 0x07:
            case 0x08:
            case 0x09:
            case 0x0A: return row(SRB_STATUS_ABORTED, kTaskAborted, 0x0B, 0x00, 0x00);
            case 0x0B: return row(SRB_STATUS_INVALID_LUN, kCheckCondition, 0x05, 0x20, 0x09);
            // These codes complain about SGL descriptors, not about anything a SCSI initiator
            // sent, so no sense data goes with them.
            case 0x0D:
            case 0x0E:
            case 0x0F:
            case 0x10:
            case 0x11: return row(SRB_STATUS_INVALID_REQUEST);
            case 0x80: return row(SRB_STATUS_INVALID_REQUEST, kCheckCondition, 0x05, 0x21, 0x00);
            case 0x81: return row(SRB_STATUS_INVALID_REQUEST, kCheckCondition, 0x03, 0x00, 0x00);
            case 0x82: return row(SRB_STATUS_ERROR, kCheckCondition, 0x02, 0x04, 0x00);
            // A reservation conflict is a SCSI status of its own and carries no sense key, hence
            // the zeros.
            case 0x83: return row(SRB_STATUS_ERROR, kReservationConflict, 0x00, 0x00, 0x00);
            default: return row(SRB_STATUS_ERROR);
        }
    }
    if (sct == 1) {
        switch (sc) {
            case 0x00:
            case 0x03:
            case 0x0A: return row(SRB_STATUS_INVALID_REQUEST, kCheckCondition, 0x05, 0x00, 0x00);
            case 0x80: return row(SRB_STATUS_INVALID_REQUEST, kCheckCondition, 0x05, 0x24, 0x00);
            case 0x82: return row(SRB_STATUS_INVALID_REQUEST, kCheckCondition, 0x07, 0x27, 0x00);
            default: return row(SRB_STATUS_ERROR);
        }
    }
    if (sct == 2) {
        switch (sc) {
            case 0x80: return row(SRB_STATUS_ERROR, kCheckCondition, 0x03, 0x03, 0x00);
            case 0x81: return row(SRB_STATUS_ERROR, kCheckCondition, 0x03, 0x11, 0x00);
            case 0x82:
            case 0x83:
            case 0x84: return row(SRB_STATUS_ERROR, kCheckCondition, 0x03, 0x00, 0x00);
            // A failed Compare has its own sense key, 0x0E (miscompare), so that it is not taken
            // for a media failure.
            case 0x85: return row(SRB_STATUS_ERROR, kCheckCondition, 0x0E, 0x1D, 0x00);
            case 0x86: return row(SRB_STATUS_INVALID_REQUEST, kCheckCondition, 0x05, 0x20, 0x09);
            default: return row(SRB_STATUS_ERROR);
        }
    }
    // The remaining status types have no table here and end as a plain error.
    return row(SRB_STATUS_ERROR);
}

const char* adminCommandName(const NvmeSqe& entry) {
    // The low byte of dword 10 is the log page identifier for Get Log Page and the feature
    // identifier for Get and Set Features; for other opcodes it goes unused.
    UCHAR id = static_cast<UCHAR>(entry.cdw10 & 0xFF);
    static const char* const kSet[] = {
        "ADMIN_COMMAND_SET_FEATURES", "ADMIN_COMMAND_SET_FEATURES - ARBITRATION",
        "ADMIN_COMMAND_SET_FEATURES - POWER_MANAGEMENT", "ADMIN_COMMAND_SET_FEATURES - LBA_RANGE_TYPE",
        "ADMIN_COMMAND_SET_FEATURES - TEMPERATURE_THRESHOLD", "ADMIN_COMMAND_SET_FEATURES - ERROR_RECOVERY",
        "ADMIN_COMMAND_SET_FEATURES - VOLATILE_WRITE_CACHE", "ADMIN_COMMAND_SET_FEATURES - NUMBER_OF_QUEUES",
        "ADMIN_COMMAND_SET_FEATURES - INTERRUPT_COALESCING",
        "ADMIN_COMMAND_SET_FEATURES - INTERRUPT_VECTOR_CONFIGURATION",
        "ADMIN_COMMAND_SET_FEATURES - WRITE_ATOMICITY",
        "ADMIN_COMMAND_SET_FEATURES - ASYNCHRONOUS_EVENT_CONFIGURATION",
        "ADMIN_COMMAND_SET_FEATURES - AUTONOMOUS_POWER_STATE_TRANSITION",
        "ADMIN_COMMAND_SET_FEATURES - HOST_MEMORY_BUFFER", "ADMIN_COMMAND_SET_FEATURES - TIMESTAMP",
        "ADMIN_COMMAND_SET_FEATURES - KEEP_ALIVE_TIMER",
        "ADMIN_COMMAND_SET_FEATURES - HOST_CONTROLLED_THERMAL_MANAGEMENT",
        "ADMIN_COMMAND_SET_FEATURES - NON_OPERATIONAL_POWER_STATE_CONFIG"};
    static const char* const kGet[] = {
        "ADMIN_COMMAND_GET_FEATURES", "ADMIN_COMMAND_GET_FEATURES - ARBITRATION",
        "ADMIN_COMMAND_GET_FEATURES - POWER_MANAGEMENT", "ADMIN_COMMAND_GET_FEATURES - LBA_RANGE_TYPE",
        "ADMIN_COMMAND_GET_FEATURES - TEMPERATURE_THRESHOLD", "ADMIN_COMMAND_GET_FEATURES - ERROR_RECOVERY",
        "ADMIN_COMMAND_GET_FEATURES - VOLATILE_WRITE_CACHE", "ADMIN_COMMAND_GET_FEATURES - NUMBER_OF_QUEUES",
        "ADMIN_COMMAND_GET_FEATURES - INTERRUPT_COALESCING",
        "ADMIN_COMMAND_GET_FEATURES - INTERRUPT_VECTOR_CONFIGURATION",
        "ADMIN_COMMAND_GET_FEATURES - WRITE_ATOMICITY",
        "ADMIN_COMMAND_GET_FEATURES - ASYNCHRONOUS_EVENT_CONFIGURATION",
        "ADMIN_COMMAND_GET_FEATURES - AUTONOMOUS_POWER_STATE_TRANSITION",
        "ADMIN_COMMAND_GET_FEATURES - HOST_MEMORY_BUFFER", "ADMIN_COMMAND_GET_FEATURES - TIMESTAMP",
        "ADMIN_COMMAND_GET_FEATURES - KEEP_ALIVE_TIMER",
        "ADMIN_COMMAND_GET_FEATURES - HOST_CONTROLLED_THERMAL_MANAGEMENT",
        "ADMIN_COMMAND_GET_FEATURES - NON_OPERATIONAL_POWER_STATE_CONFIG"};
    // Features 0x80 to 0x83 are far from the low ones, so they have tables of their own, indexed
    // from 0x80.
    static const char* const kSetHigh[] = {
        "ADMIN_COMMAND_SET_FEATURES - SOFTWARE_PROGRESS_MARKER", "ADMIN_COMMAND_SET_FEATURES - HOST_IDENTIFIER",
        "ADMIN_COMMAND_SET_FEATURES - RESERVATION_NOTIFICATION_MASK",
        "ADMIN_COMMAND_SET_FEATURES - RESERVATION_PERSISTANCE"};
    static const char* const kGetHigh[] = {
        "ADMIN_COMMAND_GET_FEATURES - SOFTWARE_PROGRESS_MARKER", "ADMIN_COMMAND_GET_FEATURES - HOST_IDENTIFIER",
        "ADMIN_COMMAND_GET_FEATURES - RESERVATION_NOTIFICATION_MASK",
        "ADMIN_COMMAND_GET_FEATURES - RESERVATION_PERSISTANCE"};
    UCHAR op = entry.opcode();
    // Tested before the switch so that the whole vendor range shares one name.
    if (op >= 0xC0) return "ADMIN_COMMAND_VENDOR_SPECIFIC";
    switch (op) {
        case 0x00: return "ADMIN_COMMAND_DELETE_IO_SUBMISSION_QUEUE";
        case 0x01: return "ADMIN_COMMAND_CREATE_IO_SUBMISSION_QUEUE";
        case 0x02:
            switch (id) {
                case 1: return "ADMIN_COMMAND_GET_LOG_PAGE - ERROR_INFORMATION";
                case 2: return "ADMIN_COMMAND_GET_LOG_PAGE - HEALTH_INFORMATION";
                case 3: return "ADMIN_COMMAND_GET_LOG_PAGE - FIRMWARE_SLOT_INFORMATION";
                case 4: return "ADMIN_COMMAND_GET_LOG_PAGE - CHANGED_NAMESPACE_LIST";
                case 5: return "ADMIN_COMMAND_GET_LOG_PAGE - LOG_PAGE_COMMAND_EFFECTS";
                default: return "ADMIN_COMMAND_GET_LOG_PAGE";
            }
        case 0x04: return "ADMIN_COMMAND_DELETE_IO_COMPLETION_QUEUE";
        case 0x05: return "ADMIN_COMMAND_CREATE_IO_COMPLETION_QUEUE";
        case 0x06: return "ADMIN_COMMAND_IDENTIFY";
        case 0x08: return "ADMIN_COMMAND_ABORT";
        case 0x09:
        case 0x0A: {
            bool set = op == 0x09;
            // The tables hold 18 strings, entry 0 being the name without a feature, so identifiers
            // 1 to 0x11 index them directly. Feature 0x0E with opcode 0x09 gives the Set Features
            // TIMESTAMP string. A new feature name has to go into both the set and the get table
            // at the same index, or this bound no longer fits one of them.
            if (id >= 1 && id <= 0x11) return set ? kSet[id] : kGet[id];
            if (id >= 0x80 && id <= 0x83) return set ? kSetHigh[id - 0x80] : kGetHigh[id - 0x80];
            return set ? kSet[0] : kGet[0];
        }
        case 0x0C: return "ADMIN_COMMAND_ASYNCHRONOUS_EVENT_REQUEST";
        case 0x0D: return "ADMIN_COMMAND_NAMESPACE_MANAGEMENT";
        case 0x10: return "ADMIN_COMMAND_FIRMWARE_COMMIT";
        case 0x11: return "ADMIN_COMMAND_FIRMWARE_IMAGE_DOWNLOAD";
        case 0x15: return "ADMIN_COMMAND_NAMESPACE_ATTACHMENT";
        case 0x80: return "ADMIN_COMMAND_FORMAT_NVM";
        case 0x81: return "ADMIN_COMMAND_SECURITY_SEND";
        case 0x82: return "ADMIN_COMMAND_SECURITY_RECEIVE";
        case 0x84: return "ADMIN_COMMAND_SANITIZE";
        case 0xB0: return "ADMIN_COMMAND_INJECT_ERROR";
        default: return "ADMIN_COMMAND";
    }
}

// The kind decides before the opcode does: a record marked vendor specific gets that name whatever
// its opcode, and an admin record gets UNKNOWN_COMMAND, since its names come from
// adminCommandName.
const char* nvmCommandName(ULONG kind, UCHAR opcode) {
    if (kind == NvmeCommandKindVendorSpecific) return "VENDOR_SPECIFIC_COMMAND";
    if (kind != NvmeCommandKindNvm) return "UNKNOWN_COMMAND";
    switch (opcode) {
        case 0x00: return "NVM_COMMAND_FLUSH";
        case 0x01: return "NVM_COMMAND_WRITE";
        case 0x02: return "NVM_COMMAND_READ";
        case 0x04: return "NVM_COMMAND_WRITE_UNCORRECTABLE";
        case 0x05: return "NVM_COMMAND_COMPARE";
        case 0x08: return "NVM_COMMAND_WRITE_ZEROES";
        case 0x09: return "NVM_COMMAND_DATASET_MANAGEMENT";
        default: return opcode >= 0x80 ? "NVM_COMMAND_VENDOR_SPECIFIC" : "NVM_COMMAND";
    }
}
