/*
 * Decodes the buffers that arrive with management I/O controls and a few SCSI requests, and builds
 * fixed-layout replies in them. A request normally has its signature matched first, so that
 * resolveIoctlTargetAddress can move the address from the buffer into the SRB. The reply builders
 * then check both the transfer length and the header's own length before they write, and they
 * leave the outcome in SrbStatus. The rest are independent helpers for mode pages, unit control
 * parameters, bug-check buffers, disk texts, TCG descriptors and attribute tables. Nothing here
 * keeps state between calls: the tables are constant, and results go to the caller's buffers or
 * return values.
 */
#include "platform/ManagementRequests.h"

#include <string.h>

#include "platform/ControllerIds.h"
#include "platform/TraceLogger.h"

namespace {

// {6A2F9D47-1C3E-4B86-9E50-7D4A2B8C1F39}
constexpr GUID kTraceGuid = {0x6a2f9d47, 0x1c3e, 0x4b86, {0x9e, 0x50, 0x7d, 0x4a, 0x2b, 0x8c, 0x1f, 0x39}};

// SRB_IO_CONTROL takes 28 bytes, so the literal offsets used below count from the start of the
// buffer and offset 28 is the first payload byte.
constexpr ULONG kHeaderBytes = sizeof(SRB_IO_CONTROL);

SRB_IO_CONTROL* ioctlHeader(const SCSI_REQUEST_BLOCK* srb) { return static_cast<SRB_IO_CONTROL*>(srb->DataBuffer); }

UCHAR* dataBytes(const SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR*>(srb->DataBuffer); }

// These helpers go through memcpy because the buffer offsets need not be aligned for the type
// being stored or loaded.
void store32(UCHAR* p, ULONG v) { memcpy(p, &v, 4); }
void store64(UCHAR* p, ULONG64 v) { memcpy(p, &v, 8); }
void store16(UCHAR* p, USHORT v) { memcpy(p, &v, 2); }
USHORT load16(const UCHAR* p) {
    USHORT v;
    memcpy(&v, p, 2);
    return v;
}
// SCSI parameter data and TCG discovery data are big-endian, so these assemble the value byte by
// byte instead of loading it directly.
USHORT loadBe16(const UCHAR* p) { return static_cast<USHORT>((p[0] << 8) | p[1]); }
ULONG loadBe32(const UCHAR* p) {
    return (static_cast<ULONG>(p[0]) << 24) | (static_cast<ULONG>(p[1]) << 16) | (static_cast<ULONG>(p[2]) << 8) | p[3];
}

// The blank, 0x20, does not count as printable here; getAtaIdentifyText relies on that to find the
// gap between words.
bool printable(UCHAR c) { return c >= 0x21 && c <= 0x7E; }

// ATA strings hold two characters per word with the first one in the high byte;
// short texts are blank padded.
void putAtaString(UCHAR* field, ULONG fieldBytes, const char* text, ULONG textLength) {
    memset(field, ' ', fieldBytes);
    if (text != nullptr) {
        // Copying ends at the field size, textLength or a NUL, whichever comes first, so the text
        // needs no terminator if textLength is exact. What is not copied stays blank, and a null
        // text gives a blank field.
        for (ULONG i = 0; i < textLength && i < fieldBytes && text[i] != '\0'; ++i) field[i] = static_cast<UCHAR>(text[i]);
    }
    // Swapping after the padding puts the blanks in the right half of a word too: "AB1" in a
    // four-byte field is first "AB1 " and then "BA 1".
    for (ULONG i = 0; i + 1 < fieldBytes; i += 2) {
        UCHAR t = field[i];
        field[i] = field[i + 1];
        field[i + 1] = t;
    }
}

void setAddress(SCSI_REQUEST_BLOCK* srb, ULONG path, ULONG target, ULONG lun) {
    srb->PathId = static_cast<UCHAR>(path);
    srb->TargetId = static_cast<UCHAR>(target);
    srb->Lun = static_cast<UCHAR>(lun);
}

// The category's tag is the high half of an id: "CO", "PO", "PH", "ED", "RD".
constexpr ULONG attrId(char a, char b, ULONG low) {
    return (static_cast<ULONG>(static_cast<UCHAR>(a)) << 24) | (static_cast<ULONG>(static_cast<UCHAR>(b)) << 16) | low;
}

constexpr AttributeDescriptor kControllerAttributes[] = {
    {attrId('C', 'O', 0x0000), 10, 1}, {attrId('C', 'O', 0x0001), 10, 1}, {attrId('C', 'O', 0x0002), 10, 1},
    {attrId('C', 'O', 0x0008), 13, 1}, {attrId('C', 'O', 0x0003), 2, 2},  {attrId('C', 'O', 0x0004), 0, 1},
    {attrId('C', 'O', 0x0005), 0, 1},  {attrId('C', 'O', 0x0006), 2, 1},  {attrId('C', 'O', 0x0007), 2, 1},
    {attrId('C', 'O', 0x0009), 0, 1},
};
constexpr AttributeDescriptor kPortAttributes[] = {
    {attrId('P', 'O', 0x0000), 2, 2},
    {attrId('P', 'O', 0x0001), 3, 2},
    {attrId('P', 'O', 0x0002), 2, 2},
};
constexpr AttributeDescriptor kPhyAttributes[] = {
    {attrId('P', 'H', 0x0000), 2, 2}, {attrId('P', 'H', 0x0001), 2, 2}, {attrId('P', 'H', 0x0002), 1, 2},
    {attrId('P', 'H', 0x0003), 2, 1}, {attrId('P', 'H', 0x0004), 2, 1}, {attrId('P', 'H', 0x0005), 2, 1},
    {attrId('P', 'H', 0x0006), 2, 1}, {attrId('P', 'H', 0x0007), 2, 1}, {attrId('P', 'H', 0x0008), 2, 1},
    {attrId('P', 'H', 0x0009), 2, 1}, {attrId('P', 'H', 0x000A), 2, 1}, {attrId('P', 'H', 0x000B), 2, 1},
    {attrId('P', 'H', 0x000C), 2, 1}, {attrId('P', 'H', 0x000D), 2, 1},
};
constexpr AttributeDescriptor kDeviceAttributes[] = {
    {attrId('E', 'D', 0x0000), 3, 3},  {attrId('E', 'D', 0x0001), 3, 2}, {attrId('E', 'D', 0x0002), 2, 2},
    {attrId('E', 'D', 0x0003), 2, 1},  {attrId('E', 'D', 0x0004), 10, 1}, {attrId('E', 'D', 0x0005), 2, 1},
    {attrId('E', 'D', 0x0006), 2, 3},  {attrId('E', 'D', 0x0007), 2, 3}, {attrId('E', 'D', 0x0008), 3, 1},
    {attrId('E', 'D', 0x0009), 2, 1},  {attrId('E', 'D', 0x000A), 2, 1}, {attrId('E', 'D', 0x000B), 8, 1},
    {attrId('E', 'D', 0x000C), 2, 1},  {attrId('E', 'D', 0x000D), 2, 2}, {attrId('E', 'D', 0x000E), 2, 1},
    {attrId('E', 'D', 0x000F), 2, 1},  {attrId('E', 'D', 0x0010), 0, 1}, {attrId('E', 'D', 0x0011), 2, 3},
    {attrId('E', 'D', 0x0012), 0, 1},  {attrId('E', 'D', 0x0013), 0, 1},
};
constexpr AttributeDescriptor kDriveAttributes[] = {
    {attrId('R', 'D', 0x0000), 3, 2},
    {attrId('R', 'D', 0x0001), 3, 2},
    {attrId('R', 'D', 0x0002), 2, 2},
    {attrId('R', 'D', 0x0003), 2, 2},
};

}  // namespace

// ---------------------------------------------------------------- signatures

bool hasIoctlSignature(const SRB_IO_CONTROL* header, const char* signature, ULONG significant) {
    // Signatures are compared as raw bytes, since an eight-character signature fills its field and
    // leaves no room for a terminator.
    return memcmp(header->Signature, signature, significant) == 0;
}

bool isCsmiAllSignature(const SRB_IO_CONTROL* header) {
    // Seven characters are compared, so the eighth byte of the field may hold anything.
    return hasIoctlSignature(header, "CSMIALL", 7) || hasIoctlSignature(header, "CSMIARY", 7);
}

bool isAddressedNvmRequest(const SRB_IO_CONTROL* header) {
    // The control code has to match as well. A "TavixNvm" request with another code carries its
    // address in ReturnCode instead, which is why resolveIoctlTargetAddress tests this case before
    // the general signature group.
    return (hasIoctlSignature(header, "TavixNvm") && header->ControlCode == kNvmPassThroughControlCode) ||
           (hasIoctlSignature(header, "TavixFw ") && header->ControlCode == kFirmwareAddressedControlCode);
}

// Finds the path, target and LUN a request is meant for and writes them into the SRB. True means
// path and target are below their limits and the request can go on. On false the request is
// finished and SrbStatus holds its result, except for a null srb, where there is nothing to write
// to. A signature that matches no branch keeps the address the SRB came with.
bool resolveIoctlTargetAddress(SCSI_REQUEST_BLOCK* srb, ULONG pathLimit, ULONG targetLimit, bool skipScsiDisk) {
    if (srb == nullptr) return false;
    if (srb->DataBuffer == nullptr) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return false;
    }
    const ULONG length = srb->DataTransferLength;
    SRB_IO_CONTROL* header = ioctlHeader(srb);
    // The transfer length is tested first, so HeaderLength is not read from a buffer too short to
    // hold it.
    if (length < kHeaderBytes || header->HeaderLength != kHeaderBytes) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return false;
    }
    UCHAR* data = dataBytes(srb);
    ULONG path = srb->PathId;
    ULONG target = srb->TargetId;
    ULONG lun = srb->Lun;
    // ReturnCode doubles as an input here: 0x00010203 means path 1, target 2, LUN 3. The copy is
    // taken before a branch below overwrites the field.
    const ULONG rc = header->ReturnCode;

    if (hasIoctlSignature(header, "TavixCST")) {
        path = (rc >> 16) & 0xFF;
        target = (rc >> 8) & 0xFF;
        lun = rc & 0xFF;
    } else if (isAddressedNvmRequest(header)) {
        // The address sits in the payload, past the header.
        if (length < 32) {
            // The last address byte is at offset 31, hence the minimum of 32 bytes.
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return false;
        }
        path = data[29];
        target = data[30];
        lun = data[31];
    } else if (hasIoctlSignature(header, "TavixATA") || hasIoctlSignature(header, "TavixRmp") ||
               hasIoctlSignature(header, "TavixNvm") || hasIoctlSignature(header, "NvmeMini")) {
        path = (rc >> 16) & 0xFF;
        target = (rc >> 8) & 0xFF;
        lun = rc & 0xFF;
        // The address has been taken out, so the field is set to all ones instead of still holding
        // it. Decoding must therefore happen once per request: a second pass would read path,
        // target and LUN as 0xFF. The "TavixCST" branch leaves the field alone.
        header->ReturnCode = 0xFFFFFFFF;
    } else if (hasIoctlSignature(header, "CSMISAS", 7) && header->ControlCode == kCsmiSasStpPassThroughCode) {
        // The destination address is read at 32-34 and the connection status
        // written at 72: both must lie inside the buffer.
        if (length < 73) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return false;
        }
        path = data[34];
        target = data[33];
        lun = data[32];
        // This branch does its own range check and returns early, because CSMI reports a missing
        // device inside its payload. LUN must be 0 here, a condition the common check at the end
        // does not make.
        if (path < pathLimit && target < targetLimit && lun == 0) {
            setAddress(srb, path, target, lun);
            return true;
        }
        // The SRB itself succeeds so that the requester gets the buffer back and reads the failure
        // from the connection status and ReturnCode. The false result still tells the caller to
        // stop, and the SRB's address is left unchanged.
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        data[72] = 1;
        header->ReturnCode = kCsmiStatusNoDevice;
        return false;
    } else if (!skipScsiDisk && hasIoctlSignature(header, "SCSIDISK")) {
        const ULONG p = (rc >> 16) & 0xFF;
        const ULONG t = (rc >> 8) & 0xFF;
        // The address in ReturnCode counts only with 0x86 in the top byte, both numbers in range
        // and a zero low byte: 0x86010300 gives path 1, target 3, LUN 0. Anything else is not an
        // error; the SRB's own address is used.
        if ((rc >> 24) == 0x86 && p < pathLimit && t < targetLimit && (rc & 0xFF) == 0) {
            path = p;
            target = t;
            lun = 0;
        }
    }

    // The address is stored before the limits are checked, so after a path or target failure the
    // SRB holds the rejected address. LUN is passed on unchecked.
    setAddress(srb, path, target, lun);
    if (path >= pathLimit) {
        srb->SrbStatus = SRB_STATUS_INVALID_PATH_ID;
        return false;
    }
    if (target >= targetLimit) {
        srb->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
        return false;
    }
    return true;
}

// Prepares a buffer that isAddressedNvmRequest recognises and whose address
// resolveIoctlTargetAddress reads back from bytes 29 to 31. The buffer must hold at least 124
// bytes for the fields written here. Bytes 32 to 115 are not touched, so the caller provides their
// contents. Returns the path byte.
UCHAR initNvmPassThroughRequest(void* buffer, ULONG address, ULONG payloadLength) {
    auto* header = static_cast<SRB_IO_CONTROL*>(buffer);
    auto* bytes = static_cast<UCHAR*>(buffer);
    header->HeaderLength = kHeaderBytes;
    memcpy(header->Signature, "TavixNvm", 8);
    header->Timeout = 10;
    header->ControlCode = kNvmPassThroughControlCode;
    header->ReturnCode = 0;
    // Length leaves out the header: with its 28 bytes the fixed part is 28 + 136 = 164, the value
    // stored at offset 116. A payload of 4096 gives Length 4232 and a total of 4260 bytes.
    header->Length = payloadLength + 136;
    bytes[28] = 1;
    // Path is the low byte here, the reverse of the ReturnCode order: address 0x00000201 is path
    // 1, target 2, LUN 0.
    bytes[29] = static_cast<UCHAR>(address & 0xFF);
    bytes[30] = static_cast<UCHAR>((address >> 8) & 0xFF);
    bytes[31] = static_cast<UCHAR>((address >> 16) & 0xFF);
    store32(bytes + 116, 164);
    store32(bytes + 120, payloadLength);
    return bytes[29];
}

// ---------------------------------------------------------------- fixed replies

bool buildAtaIdentifyReply(SCSI_REQUEST_BLOCK* srb, const char* serial, ULONG serialLength, const char* model,
                           ULONG modelLength, const char* firmware) {
    if (srb->DataBuffer == nullptr) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return false;
    }
    // Both sizes must cover the reply: the transfer length bounds what may be written, while
    // Length is what the requester declared behind the header. The order matters, as Length lies
    // in the buffer whose size the first test establishes.
    if (srb->DataTransferLength < kAtaIdentifyReplyTransferLength ||
        ioctlHeader(srb)->Length < kAtaIdentifyReplyLength) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return false;
    }
    UCHAR* data = dataBytes(srb);
    // Clearing starts at 34 because the header must survive and bytes 28 to 33 are set just below.
    // It also removes request data that would otherwise go back inside the reply.
    memset(data + 34, 0, kAtaIdentifyReplyTransferLength - 34);
    store32(data + 28, 512);
    store16(data + 32, 0);

    UCHAR* id = data + 44;
    // ATA words are two bytes, so word 82 is at id + 164. The bits are ORed in, which lets several
    // calls contribute to one word.
    auto setWordBits = [id](ULONG word, USHORT bits) { store16(id + 2 * word, static_cast<USHORT>(load16(id + 2 * word) | bits)); };
    setWordBits(82, 0x0001);  // SMART supported
    setWordBits(85, 0x0001);  // SMART enabled
    setWordBits(83, 0x4000);  // words valid: bits 15:14 = 01
    setWordBits(87, 0x4000);
    // The byte offsets are twice the ATA word numbers: 20 is word 10 for the serial, 46 is word 23
    // for the firmware and 54 is word 27 for the model. Lengths are capped at the field size, and
    // shorter texts are padded with blanks.
    putAtaString(id + 20, 20, serial, serialLength > 20 ? 20 : serialLength);
    putAtaString(id + 46, 8, firmware, 8);
    putAtaString(id + 54, 40, model, modelLength > 40 ? 40 : modelLength);

    // Readers ignore this byte; it is the plain sum, not an ATA checksum.
    UCHAR sum = 0;
    // Summing has to come after the last field is written; byte 511 is left out because it
    // receives the result.
    for (ULONG i = 0; i < 511; ++i) sum = static_cast<UCHAR>(sum + id[i]);
    id[511] = sum;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    return true;
}

bool fillDeviceStatusReply(SCSI_REQUEST_BLOCK* srb, ULONG v1, ULONG v2, ULONG v3, ULONG v4, ULONG v5, ULONG v6,
                           ULONG v7, ULONG v8, ULONG v9, ULONG v10, ULONG v11, ULONG v12, ULONG v13, ULONG v14,
                           ULONG v15, ULONG v16, ULONG v17, ULONG v18, ULONG64 v19, ULONG64 v20, UCHAR v21,
                           ULONG v22, UCHAR v23) {
    if (srb->DataBuffer == nullptr) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return false;
    }
    if (srb->DataTransferLength < kDeviceStatusReplyTransferLength ||
        ioctlHeader(srb)->Length < kDeviceStatusReplyLength) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return false;
    }
    UCHAR* d = dataBytes(srb);
    // The slots do not follow parameter order: v9 and v10 go to offsets 32 and 40, ahead of v1 at
    // 48. The first ten values are ULONGs widened to 64-bit slots, and v21 is a byte widened to 32
    // bits, so choosing a store by parameter type would shift or truncate the layout. Offsets 28
    // to 31 keep what the request carried.
    store64(d + 48, v1);
    store64(d + 56, v2);
    store64(d + 64, v3);
    store64(d + 72, v4);
    store64(d + 80, v5);
    store64(d + 88, v6);
    store64(d + 96, v7);
    store64(d + 104, v8);
    store64(d + 32, v9);
    store64(d + 40, v10);
    store32(d + 112, v11);
    store32(d + 116, v12);
    store32(d + 120, v13);
    store32(d + 124, v14);
    store32(d + 128, v15);
    store32(d + 132, v16);
    store32(d + 136, v17);
    store32(d + 140, v18);
    store64(d + 144, v19);
    store64(d + 152, v20);
    store32(d + 160, v21);
    store32(d + 164, v22);
    d[168] = v23;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    return true;
}

// ---------------------------------------------------------------- SCSI

void setScsiSenseData(SCSI_REQUEST_BLOCK* srb, UCHAR scsiStatus, UCHAR senseKey, UCHAR asc, UCHAR ascq) {
    srb->ScsiStatus = scsiStatus;
    if (scsiStatus == SCSISTAT_GOOD) return;
    SENSE_DATA sense;
    memset(&sense, 0, sizeof(sense));
    sense.ErrorCode = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
    sense.SenseKey = senseKey & 0x0F;
    // This counts the bytes after the first eight, so 10 describes 18 bytes of sense data in
    // total.
    sense.AdditionalSenseLength = 10;
    sense.AdditionalSenseCode = asc;
    sense.AdditionalSenseCodeQualifier = ascq;
    // A short sense buffer receives the leading bytes that fit. ASC and ASCQ are at offsets 12 and
    // 13, so a buffer under 14 bytes loses at least one of them.
    ULONG bytes = srb->SenseInfoBufferLength < sizeof(sense) ? srb->SenseInfoBufferLength : sizeof(sense);
    // Claiming autosense without a sense buffer would send the class driver to
    // read sense data that was never written.
    if (srb->SenseInfoBuffer == nullptr || bytes == 0) return;
    memcpy(srb->SenseInfoBuffer, &sense, bytes);
    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
}

// Returns the page code of the first mode page in a MODE SELECT, or kNoModePage for other commands
// and for data too short to reach a page.
UCHAR getModeSelectPageCode(const SCSI_REQUEST_BLOCK* srb) {
    const UCHAR op = srb->Cdb[0];
    if (op != SCSIOP_MODE_SELECT10 && op != SCSIOP_MODE_SELECT) return kNoModePage;
    const UCHAR* data = dataBytes(srb);
    const ULONG length = srb->DataTransferLength;
    if (data == nullptr) return kNoModePage;
    ULONG offset;
    if (op == SCSIOP_MODE_SELECT10) {
        if (length < 8) return kNoModePage;
        // The ten-byte command has an eight-byte parameter header with the block-descriptor length
        // in bytes 6 and 7. One eight-byte descriptor puts the page at offset 16.
        offset = 8u + loadBe16(data + 6);
    } else {
        if (length < 4) return kNoModePage;
        // The six-byte command has a four-byte header and a one-byte length, rounded down to whole
        // eight-byte descriptors: 8 gives offset 12, and 15 gives 12 as well.
        offset = 4u + (data[3] & ~7u);
    }
    // The block-descriptor length is the requester's word; the page must still
    // lie inside the parameter data.
    if (offset >= length) return kNoModePage;
    // The top two bits of the byte are flags and not part of the code, so 0x88 yields page 0x08.
    return data[offset] & 0x3F;
}

// ---------------------------------------------------------------- unit control

namespace {

// Returns where the address pointer is stored, not the address itself, so that reading and
// replacing it share one list of types. Null means the type has no address field to use. A new
// unit control type has to be added to this switch, or it falls to the warning below.
STOR_ADDRESS** unitControlAddressField(LONG type, void* parameters, bool forSet) {
    if (parameters == nullptr) return nullptr;
    switch (type) {
    case ScsiUnitUsage:
    case ScsiUnitPower:
        return &static_cast<STOR_UNIT_CONTROL_ADDRESS_FIRST*>(parameters)->Address;
    case ScsiUnitQueryBusType:
        // The bus type query can have its address read but not replaced.
        return forSet ? nullptr : &static_cast<STOR_UNIT_CONTROL_ADDRESS_FIRST*>(parameters)->Address;
    case ScsiUnitPoFxPowerInfo:
    case ScsiUnitPoFxPowerRequired:
    case ScsiUnitPoFxPowerActive:
    case ScsiUnitPoFxPowerSetFState:
    case ScsiUnitPoFxPowerControl:
    case ScsiUnitQueryFruId:
    case ScsiUnitReportInternalData:
    case ScsiUnitNvmeIceInformation:
        return &static_cast<STOR_UNIT_CONTROL_VERSIONED*>(parameters)->Address;
    case ScsiUnitRichDescription: {
        auto* rich = static_cast<STOR_RICH_DEVICE_DESCRIPTION*>(parameters);
        // Address is taken from the version 2 layout alone; with another version number the
        // structure is treated as having no address.
        return rich->Version == STOR_RICH_DEVICE_DESCRIPTION_VERSION_2 ? &rich->Address : nullptr;
    }
    // These types are listed so that they return null quietly, without the trace meant for unknown
    // types.
    case ScsiQuerySupportedUnitControlTypes:
    case ScsiUnitStart:
    case ScsiUnitRemove:
    case ScsiUnitSurpriseRemoval:
    case ScsiUnitKsrPowerDown:
    case ScsiUnitControlMax:
    case MakeUnitControlTypeSizeOfUlong:
        return nullptr;
    default:
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "unitControlAddressField: unknown unit control type %d", type);
        return nullptr;
    }
}

}  // namespace

STOR_ADDRESS* getUnitControlAddress(LONG type, void* parameters) {
    STOR_ADDRESS** field = unitControlAddressField(type, parameters, false);
    if (field == nullptr || *field == nullptr) return nullptr;
    // Callers get an address in bus/target/LUN form or null, so they can read it as BTL8 without
    // testing the type again.
    return (*field)->Type == STOR_ADDRESS_TYPE_BTL8 ? *field : nullptr;
}

// Stores the pointer itself, so the address object must live as long as the parameters are in use.
// Types without a replaceable field are ignored without an error.
void setUnitControlAddress(LONG type, void* parameters, STOR_ADDRESS* address) {
    STOR_ADDRESS** field = unitControlAddressField(type, parameters, true);
    if (field != nullptr) *field = address;
}

// ---------------------------------------------------------------- bug-check callbacks

bool validateBugCheckCallbackBuffer(ULONG reason, const void* record, const void* data, ULONG length,
                                    ULONG expectedReason) {
    // Requiring the reason to equal expectedReason first means the switch below picks the length
    // for the structure the callback was registered to handle.
    if (record == nullptr || data == nullptr || reason != expectedReason) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2,
                  "validateBugCheckCallbackBuffer: record %p data %p reason %u (expected %u)", record, data, reason,
                  expectedReason);
        return false;
    }
    // Lengths must match exactly, so a longer structure is refused just like a shorter one. A
    // mismatch returns false without a trace.
    switch (reason) {
    case kBugCheckReasonSecondaryDumpData:
        return length == 48;
    case kBugCheckReasonDumpIo:
        return length == 24;
    case kBugCheckReasonAddPages:
    case kBugCheckReasonRemovePages:
        return length == 32;
    case kBugCheckReasonSecondaryMultiPartDumpData:
        return length == 104;
    default:
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "validateBugCheckCallbackBuffer: unknown reason %u", reason);
        return false;
    }
}

// ---------------------------------------------------------------- texts and device tests

void normalizeDiskSerial(char* out, const UCHAR* field40) {
    // Two passes are needed because the end of the serial is kept: the first counts the usable
    // characters, the second drops the surplus from the front. With three characters more than
    // kDiskSerialChars, the first three are skipped. out needs kDiskSerialChars + 1 bytes, and a
    // field without usable characters gives an empty string.
    ULONG count = 0;
    for (ULONG i = 0; i < kAtaTextFieldBytes; ++i) {
        if (field40[i] >= 0x21 && field40[i] <= 0x7F) ++count;
    }
    ULONG skip = count > kDiskSerialChars ? count - kDiskSerialChars : 0;
    ULONG n = 0;
    for (ULONG i = 0; i < kAtaTextFieldBytes; ++i) {
        UCHAR c = field40[i];
        // The range must stay the same as in the counting pass, or skip would no longer match. It
        // includes 0x7F, unlike printable().
        if (c < 0x21 || c > 0x7F) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        // A colon is replaced by a semicolon, so the result never contains one. Bytes keep their
        // order in the field; no ATA word swap is done here.
        out[n++] = c == ':' ? ';' : static_cast<char>(c);
    }
    out[n] = '\0';
}

void getAtaIdentifyText(const UCHAR* records, ULONG recordCount, const UCHAR* textField, char* out) {
    // out is 16 characters padded with blanks and has no terminator. Filling it first makes every
    // early return a valid blank text.
    memset(out, ' ', 16);
    if (records == nullptr || textField == nullptr) return;
    const UCHAR* field = nullptr;
    for (ULONG r = 0; r < recordCount; ++r) {
        const UCHAR* dataStart = records + r * kIdentifyRecordBytes + 1;
        const UCHAR* dataEnd = records + (r + 1) * kIdentifyRecordBytes;
        // The whole text field must lie within the data of one record, after that record's first
        // byte. A pointer outside the records, or a field crossing into the next one, gives the
        // blank text.
        if (textField >= dataStart && textField + kAtaTextFieldBytes <= dataEnd) {
            field = textField;
            break;
        }
    }
    if (field == nullptr) return;

    // Skips a leading word of the text, looking at up to four ATA words. The bytes are still
    // swapped: "WDC WD10" is stored as "DW", " C", "DW", "01". The first pair is fully printable;
    // in the second, the blank comes first and the 'C' second, so the name ends there and that
    // pair is skipped too. Copying then starts at "WD10". Without a gap, copying starts at the
    // ninth character.
    ULONG word = 0;
    while (word < 4) {
        const UCHAR first = field[2 * word];
        const UCHAR second = field[2 * word + 1];
        if (printable(first) && printable(second)) {
            ++word;
            continue;
        }
        if (printable(second)) ++word;
        break;
    }
    // With at most four words skipped, the 16 bytes read end no later than byte 24 of the field.
    const UCHAR* from = field + 2 * word;
    for (ULONG i = 0; i < 16; i += 2) {
        out[i] = static_cast<char>(from[i + 1]);
        out[i + 1] = static_cast<char>(from[i]);
    }
    // NULs must become blanks before the trim below, which looks for blanks alone.
    for (ULONG i = 0; i < 16; ++i) {
        if (out[i] == '\0') out[i] = ' ';
    }
    ULONG lead = 0;
    while (lead < 16 && out[lead] == ' ') ++lead;
    // An entirely blank text has lead 16 and needs no move. Otherwise the text shifts left and the
    // same number of blanks fills the end.
    if (lead > 0 && lead < 16) {
        memmove(out, out + lead, 16 - lead);
        memset(out + 16 - lead, ' ', lead);
    }
}

// Walks the feature descriptors of a TCG Level 0 Discovery reply and returns a pointer into data
// at the locking feature, or null. The pointer is valid as long as data is.
const UCHAR* findTcgLockingFeature(const UCHAR* data, ULONG length) {
    if (data == nullptr || length < 4) return nullptr;
    const ULONG64 declared = loadBe32(data);
    if (declared == 0) return nullptr;
    // The declared length excludes its own four bytes, hence the + 4, and the shorter of it and
    // the real buffer bounds the walk. The sum is 64-bit, so a declared 0xFFFFFFFF does not wrap
    // to a small limit.
    const ULONG64 limit = declared + 4 < length ? declared + 4 : length;
    // Below a header and one descriptor header there is nothing to find.
    if (limit < kTcgDiscoveryHeaderBytes + 4) return nullptr;
    ULONG64 offset = kTcgDiscoveryHeaderBytes;
    // The subtraction cannot go below zero: limit starts above the header, and offset advances
    // only past descriptors that fit.
    while (limit - offset >= 4) {
        const UCHAR* d = data + offset;
        const USHORT code = loadBe16(d);
        // Byte 3 counts the data behind the four-byte descriptor header, so 12 means 16 bytes in
        // all. The size is at least 4, which guarantees that the walk advances.
        const ULONG64 size = 4u + d[3];
        if (offset + size > limit) break;
        // Callers read the first data byte (the locking state) of the descriptor.
        if (code == kTcgFeatureLocking && d[3] >= 1) return d;
        offset += size;
    }
    return nullptr;
}

bool isHybridModuleDevice(USHORT deviceId) {
    for (USHORT id : kHybridModuleIds) {
        if (id == deviceId) return true;
    }
    // The range is half open: the last id accepted is the first plus the count minus one.
    return deviceId >= kHybridModuleRangeFirst && deviceId < kHybridModuleRangeFirst + kHybridModuleRangeCount;
}

bool isHybridModuleWithSecondIdA(USHORT deviceId, USHORT secondId) {
    return isHybridModuleDevice(deviceId) && secondId == kHybridSecondIdA;
}

bool isHybridModuleWithSecondIdB(USHORT deviceId, USHORT secondId) {
    return isHybridModuleDevice(deviceId) && secondId == kHybridSecondIdB;
}

// ---------------------------------------------------------------- attribute tables

const AttributeDescriptor* attributeTable(ULONG classBit, ULONG* rows) {
    // classBit must be a single class value. A combined mask or an unknown value returns null with
    // zero rows, so a loop over the rows does not touch the table. rows may be null.
    const AttributeDescriptor* table = nullptr;
    ULONG n = 0;
    switch (classBit) {
    case kAttributeClassController:
        table = kControllerAttributes;
        n = sizeof(kControllerAttributes) / sizeof(kControllerAttributes[0]);
        break;
    case kAttributeClassPort:
        table = kPortAttributes;
        n = sizeof(kPortAttributes) / sizeof(kPortAttributes[0]);
        break;
    case kAttributeClassPhy:
        table = kPhyAttributes;
        n = sizeof(kPhyAttributes) / sizeof(kPhyAttributes[0]);
        break;
    case kAttributeClassDevice:
        table = kDeviceAttributes;
        n = sizeof(kDeviceAttributes) / sizeof(kDeviceAttributes[0]);
        break;
    case kAttributeClassDrive:
        table = kDriveAttributes;
        n = sizeof(kDriveAttributes) / sizeof(kDriveAttributes[0]);
        break;
    default:
        break;
    }
    if (rows != nullptr) *rows = n;
    return table;
}

ULONG countEnabledAttributes(ULONG classBit) {
    ULONG rows = 0;
    const AttributeDescriptor* table = attributeTable(classBit, &rows);
    ULONG count = 0;
    for (ULONG i = 0; i < rows; ++i) {
        // Bit 0 alone decides: flags of 1 or 3 count, 2 does not.
        if (table[i].flags & 1) ++count;
    }
    return count;
}

// Gives the largest count among the selected classes, not their sum: classes with 3 and 8 enabled
// attributes give 8. Mask bits above the fifth are ignored, so a further class needs a higher loop
// bound here.
ULONG maxEnabledAttributes(ULONG classMask) {
    ULONG best = 0;
    for (ULONG bit = 0; bit < 5; ++bit) {
        if (classMask & (1u << bit)) {
            ULONG n = countEnabledAttributes(1u << bit);
            if (n > best) best = n;
        }
    }
    return best;
}

ULONG attributeValueSize(ULONG valueType) {
    // Types 4 to 7 have the same sizes as 0 to 3, and 8 to 11 double from 16 to 128. There is no
    // case for 12, so it returns 0 like other unknown types; callers can take 0 as having no known
    // size.
    switch (valueType) {
    case 0:
    case 4:
        return 1;
    case 1:
    case 5:
        return 2;
    case 2:
    case 6:
        return 4;
    case 3:
    case 7:
        return 8;
    case 8:
        return 16;
    case 9:
        return 32;
    case 10:
        return 64;
    case 11:
        return 128;
    case 13:
        return 512;
    default:
        return 0;
    }
}
