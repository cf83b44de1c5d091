// Miniport I/O controls of the NVMe child: SRBs of function IO_CONTROL whose
// data buffer begins with an SRB_IO_CONTROL header. Management tools, the
// class layer and the layers above (discovery and thermal steps) reach the
// drive through them. Every offset below counts from the header's start; the
// payload starts at 28.
//
// A handler either answers at once (it completes the SRB through
// NvmePort::completeSrb and returns false) or prepares the SRB's NvmeCommand
// and returns true, after which start-I/O submits it and the command's
// completion routine finishes the request.
#pragma once

#include <string.h>

#include "nt/miniport.h"
#include "nvme/NvmeCommand.h"

class NvmePort;
struct NvmeNamespace;

constexpr ULONG kIoctlHeaderBytes = 28;
constexpr ULONG kIoctlSignatureOffset = 4;
constexpr ULONG kIoctlTimeoutOffset = 12;
constexpr ULONG kIoctlControlCodeOffset = 16;
constexpr ULONG kIoctlReturnCodeOffset = 20;
constexpr ULONG kIoctlLengthOffset = 24;

// Request fields sit at any byte offset the caller's layout puts them.
inline USHORT get16(const UCHAR* p) {
    USHORT v;
    memcpy(&v, p, 2);
    return v;
}
inline ULONG get32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, 4);
    return v;
}
inline ULONG64 get64(const UCHAR* p) {
    ULONG64 v;
    memcpy(&v, p, 8);
    return v;
}
inline void put16(UCHAR* p, USHORT v) { memcpy(p, &v, 2); }
inline void put32(UCHAR* p, ULONG v) { memcpy(p, &v, 4); }
inline void put64(UCHAR* p, ULONG64 v) { memcpy(p, &v, 8); }

// "TavixNvm" ReturnCode values.
constexpr ULONG kIoctlReturnSuccess = 1;
constexpr ULONG kIoctlReturnPrpFailure = 4;
constexpr ULONG kIoctlReturnFailure = 6;

// ---- shared conventions (NvmeIoctl.cpp)

// Header bytes of the SRB's buffer, or null when the buffer cannot hold a header.
UCHAR* ioctlBuffer(SCSI_REQUEST_BLOCK* srb);
bool ioctlSignatureIs(const SCSI_REQUEST_BLOCK* srb, const char signature[8]);
ULONG ioctlControlCode(const SCSI_REQUEST_BLOCK* srb);
void setIoctlReturnCode(SCSI_REQUEST_BLOCK* srb, ULONG code);
// Sets the SRB status, keeping the autosense-valid bit as it was.
void setIoctlSrbStatus(SCSI_REQUEST_BLOCK* srb, UCHAR status);
// The payload check: DataTransferLength >= 28 + minimum and Length >= minimum.
// On failure the SRB status is INVALID_REQUEST and false is returned; the
// caller completes the SRB.
bool ioctlPayloadOk(SCSI_REQUEST_BLOCK* srb, ULONG minimumPayload);
// Sets status (and, when returnCode is not 0xFFFFFFFF, ReturnCode), completes
// the SRB through the port and returns false (the handler's "answered" result).
bool completeIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, UCHAR srbStatus, ULONG returnCode = 0xFFFFFFFF);

// The byte count an admin command will transfer (by opcode and feature).
ULONG nvmeExpectedDataSize(const NvmeSqe& entry);
// What a caller's command lets the drive move, by its opcode and its own fields. safe is
// false when no buffer the driver gives can cover it (queue creation, addresses inside the
// command, vendor commands of a drive that declares no vendor command format, metadata that
// only a metadata pointer could take: vendor commands' and that of a namespace formatted with
// separate metadata); with extended LBAs each block moves its metadata along with its data;
// required is what the caller's data area must hold; most is what the drive may move at
// worst (beyond required only for features whose data the standard does not size).
struct PassThroughTransfer {
    bool safe;
    ULONG64 required;
    ULONG64 most;
};
PassThroughTransfer nvmePassThroughTransfer(NvmePort* port, const NvmeSqe& entry, bool nvmCommandSet);
// Whether a caller's command may be sent: size against dataLength, then the
// command-set rules (Windows PE allows everything that passed the size check).
bool nvmePassThroughAdmitted(NvmePort* port, const NvmeSqe& entry, ULONG dataLength, bool nvmCommandSet);

// Queues a multi-step request's next admin command on the port's follow-up
// deferred call (never submitted from the completion routine itself). The
// call builds the PRP entries and places the command; when that fails the
// SRB completes with SRB_STATUS_ERROR.
void queueIoctlFollowUp(NvmePort* port, NvmeCommand* command);

// ---- dispatch (build-I/O of an IO_CONTROL SRB): true when the SRB's command
// was prepared for submission, false when the SRB was completed.
bool dispatchIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);

// ---- handlers by signature. "TavixNvm" and "TavixRmp" in NvmeIoctl.cpp;
// named events and the event read in NvmeAerHandler.cpp; the rest in
// NvmeManagementIoctl.cpp.
bool processPrivateIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);   // "TavixNvm"
bool processRemapIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb);                                // "TavixRmp"
bool processEventIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, ULONG controlCode);            // 0xF0000014, 0xF0003000, 0xF0003800
bool processSmartIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);     // "SCSIDISK"
bool processFirmwareIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, bool tavixForm);           // "TavixFw " / "FIRMWARE"
bool processTemperatureIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb);                        // "TEMPERAT"
bool processProtocolIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);  // "PROTOCOL"
bool processSetTemperatureThresholdIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb);            // "SETTEMPT"
bool processTopologyIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);  // "TOPOLOGY"
