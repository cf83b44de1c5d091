// Routines shared by every layer that answers management I/O controls
// (SRB_IO_CONTROL requests), builds SCSI sense data, reads unit-control
// parameters, validates bug-check callback calls, or parses device texts and
// TCG discovery data.
//
// Everything read from a request buffer is outside input: a routine reads a
// byte only after it has checked that DataTransferLength covers it.
#pragma once

#include "nt/scsi.h"
#include "nt/srb.h"
#include "nt/unitcontrol.h"
#include "platform/DiskSerial.h"

// ---------------------------------------------------------------- signatures
bool isCsmiAllSignature(const SRB_IO_CONTROL* header);
bool isAddressedNvmRequest(const SRB_IO_CONTROL* header);
// True when the header's eight signature bytes equal the text (padded with blanks
// when the text is shorter than eight characters is the caller's business).
bool hasIoctlSignature(const SRB_IO_CONTROL* header, const char* signature, ULONG significant = 8);

constexpr ULONG kNvmPassThroughControlCode = 0xF0002808;
constexpr ULONG kFirmwareAddressedControlCode = 0xF0000040;
constexpr ULONG kCsmiSasStpPassThroughCode = 25;
constexpr ULONG kCsmiStatusNoDevice = 2002;

// Sets the SRB's PathId/TargetId/Lun from the request; false (with the SRB
// status set) when the request is malformed or the address is out of range.
bool resolveIoctlTargetAddress(SCSI_REQUEST_BLOCK* srb, ULONG pathLimit, ULONG targetLimit, bool skipScsiDisk);

// Fills the header of an NVMe pass-through request ("TavixNvm") addressed by
// address bits 0-23 (path, target, LUN); returns the path byte.
UCHAR initNvmPassThroughRequest(void* buffer, ULONG address, ULONG payloadLength);

// ---------------------------------------------------------------- fixed replies
constexpr ULONG kAtaIdentifyReplyTransferLength = 556;
constexpr ULONG kAtaIdentifyReplyLength = 528;
bool buildAtaIdentifyReply(SCSI_REQUEST_BLOCK* srb, const char* serial, ULONG serialLength, const char* model,
                           ULONG modelLength, const char* firmware);

constexpr ULONG kDeviceStatusReplyTransferLength = 176;
constexpr ULONG kDeviceStatusReplyLength = 148;
bool fillDeviceStatusReply(SCSI_REQUEST_BLOCK* srb, ULONG v1, ULONG v2, ULONG v3, ULONG v4, ULONG v5, ULONG v6,
                           ULONG v7, ULONG v8, ULONG v9, ULONG v10, ULONG v11, ULONG v12, ULONG v13, ULONG v14,
                           ULONG v15, ULONG v16, ULONG v17, ULONG v18, ULONG64 v19, ULONG64 v20, UCHAR v21,
                           ULONG v22, UCHAR v23);

// ---------------------------------------------------------------- SCSI
void setScsiSenseData(SCSI_REQUEST_BLOCK* srb, UCHAR scsiStatus, UCHAR senseKey, UCHAR asc, UCHAR ascq);
constexpr UCHAR kNoModePage = 255;
UCHAR getModeSelectPageCode(const SCSI_REQUEST_BLOCK* srb);

// ---------------------------------------------------------------- unit control
STOR_ADDRESS* getUnitControlAddress(LONG type, void* parameters);
void setUnitControlAddress(LONG type, void* parameters, STOR_ADDRESS* address);

// ---------------------------------------------------------------- bug-check callbacks
// Callback reasons (KBUGCHECK_CALLBACK_REASON values) and the buffer each one gets.
constexpr ULONG kBugCheckReasonSecondaryDumpData = 2;
constexpr ULONG kBugCheckReasonDumpIo = 3;
constexpr ULONG kBugCheckReasonAddPages = 4;
constexpr ULONG kBugCheckReasonSecondaryMultiPartDumpData = 5;
constexpr ULONG kBugCheckReasonRemovePages = 6;
bool validateBugCheckCallbackBuffer(ULONG reason, const void* record, const void* data, ULONG length,
                                    ULONG expectedReason);

// ---------------------------------------------------------------- texts and device tests
// out receives at most 16 characters and a NUL.
void normalizeDiskSerial(char* out, const UCHAR* field40);

// The firmware disk table keeps records of a port byte and 512 bytes of IDENTIFY data.
constexpr ULONG kIdentifyRecordBytes = 513;
constexpr ULONG kAtaTextFieldBytes = 40;
// out receives 16 characters, blank padded, not terminated.
void getAtaIdentifyText(const UCHAR* records, ULONG recordCount, const UCHAR* textField, char* out);

constexpr USHORT kTcgFeatureLocking = 0x0002;
constexpr ULONG kTcgDiscoveryHeaderBytes = 48;
const UCHAR* findTcgLockingFeature(const UCHAR* data, ULONG length);

bool isHybridModuleDevice(USHORT deviceId);
bool isHybridModuleWithSecondIdA(USHORT deviceId, USHORT secondId);
bool isHybridModuleWithSecondIdB(USHORT deviceId, USHORT secondId);

// ---------------------------------------------------------------- attribute tables
struct AttributeDescriptor {
    ULONG id;  // class prefix letters in bits 31-16
    ULONG valueType;
    ULONG flags;  // bit 0: enabled
};

constexpr ULONG kAttributeClassController = 1;  // "CO"
constexpr ULONG kAttributeClassPort = 2;        // "PO"
constexpr ULONG kAttributeClassPhy = 4;         // "PH"
constexpr ULONG kAttributeClassDevice = 8;      // "DE"
constexpr ULONG kAttributeClassDrive = 16;      // "DR"

// The class's descriptor table and its row count; null and 0 for an unknown class.
const AttributeDescriptor* attributeTable(ULONG classBit, ULONG* rows);
ULONG countEnabledAttributes(ULONG classBit);
ULONG maxEnabledAttributes(ULONG classMask);
ULONG attributeValueSize(ULONG valueType);
