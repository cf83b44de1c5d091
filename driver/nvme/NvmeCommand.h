// One NVMe command as the child driver carries it: the submission entry, the
// data it moves (a virtually contiguous buffer or a page list), the PRP list
// page it owns, and what its completion entry said.
#pragma once

#include "nt/srb.h"
#include "nt/storport.h"

struct NvmeSqe {
    ULONG cdw0;  // opcode 7:0, fused 9:8, PSDT 15:14, command identifier 31:16
    ULONG nsid;
    ULONG reserved[2];
    ULONG64 metadata;
    ULONG64 prp1;
    ULONG64 prp2;
    ULONG cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;

    UCHAR opcode() const { return static_cast<UCHAR>(cdw0 & 0xFF); }
    USHORT cid() const { return static_cast<USHORT>(cdw0 >> 16); }
    void setCid(USHORT id) { cdw0 = (cdw0 & 0xFFFF) | static_cast<ULONG>(id) << 16; }
};
static_assert(sizeof(NvmeSqe) == 64);
static_assert(offsetof(NvmeSqe, prp1) == 24);
static_assert(offsetof(NvmeSqe, cdw10) == 40);

struct NvmeCqe {
    ULONG dw0;
    ULONG dw1;
    USHORT sqhd;
    USHORT sqid;
    USHORT cid;
    USHORT status;  // phase bit 0, SC 8:1, SCT 11:9, CRD 13:12, M 14, DNR 15

    UCHAR phase() const { return status & 1; }
    UCHAR sc() const { return static_cast<UCHAR>((status >> 1) & 0xFF); }
    UCHAR sct() const { return static_cast<UCHAR>((status >> 9) & 7); }
    // More: the error information log holds an entry for this command.
    bool more() const { return ((status >> 14) & 1) != 0; }
};
static_assert(sizeof(NvmeCqe) == 16);

enum NvmeCommandKind : ULONG {
    NvmeCommandKindAdmin = 1,
    NvmeCommandKindNvm = 2,
    NvmeCommandKindVendorSpecific = 3,
};

struct NvmeCommandRecord {
    ULONG kind;
    NvmeSqe entry;
};

enum NvmeCommandResultCode : UCHAR {
    NvmeResultSuccess = 0,
    NvmeResultQueueFull = 1,
    NvmeResultTimeout = 2,
    NvmeResultCommandError = 3,
    NvmeResultBuildPrpError = 4,
    NvmeResultNamespaceError = 5,
    NvmeResultUnknownError = 6,
};

struct NvmeCommandResult {
    UCHAR code;
    UCHAR sct;
    UCHAR sc;
    bool ok() const { return code == NvmeResultSuccess; }
};

const char* commandResultName(UCHAR code);

// An admin command's record with every field but the given ones zero.
inline NvmeCommandRecord adminRecord(UCHAR opcode, ULONG nsid = 0, ULONG cdw10 = 0, ULONG cdw11 = 0) {
    NvmeCommandRecord r{};
    r.kind = NvmeCommandKindAdmin;
    r.entry.cdw0 = opcode;
    r.entry.nsid = nsid;
    r.entry.cdw10 = cdw10;
    r.entry.cdw11 = cdw11;
    return r;
}

class NvmePort;
class NvmeCommand;
using NvmeCompletionRoutine = void (*)(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);

// A PRP list page has 512 entries and is never chained: one command reaches 513 pages.
constexpr ULONG kPrpListEntries = 512;

class NvmeCommand {
public:
    NvmeCommand() { reset(); }
    explicit NvmeCommand(const NvmeCommandRecord& record);
    // What the constructor and the build-I/O set-up do: everything cleared, outstanding count 1.
    void reset();
    void setRecord(const NvmeCommandRecord& record);
    bool isVendorSpecific() const;
    // The 4 KiB page inside the list area that the PRP list uses.
    ULONG64* prpListPage();

    void* dataBuffer;
    ULONG dataLength;
    STOR_SCATTER_GATHER_LIST* pageList;
    SCSI_REQUEST_BLOCK* srb;
    NvmeCompletionRoutine routine;
    void* context;
    UCHAR powerReference;
    UCHAR queueIndex;
    UCHAR management;
    ULONG prpListCount;
    UCHAR storportRegistered;
    UCHAR internalRequest;
    NvmeCommandRecord primary;
    NvmeCommandRecord secondary;
    UCHAR outstanding;
    alignas(8) UCHAR prpListArea[8192];
    volatile UCHAR completed;
    UCHAR statusType;
    UCHAR statusCode;
    ULONG controllerIndex;
    ULONG64 callerBuffer;
    NvmeCqe completion;  // the entry that completed it, for synchronous callers
    // Multi-step I/O controls: which step the command's completion finishes.
    ULONG step;
    // The port's follow-up slot chains waiting commands through this link.
    NvmeCommand* followUpNext;
    // What an I/O control allocated for the command (an intermediate buffer); its completion frees it.
    void* ioctlAllocation;
    // The I/O control paused the unit for this command; completing the SRB resumes it.
    UCHAR unitPaused;
};

// Set Features Timestamp with its one data word: the current time in milliseconds since 1970.
class NvmeTimestampCommand : public NvmeCommand {
public:
    NvmeTimestampCommand();
    void rebuild();
    ULONG64 timestamp;
};

// SRB-status and sense mapping of an NVMe status (status code type and code).
struct NvmeStatusTranslation {
    UCHAR srbStatus;
    UCHAR scsiStatus;  // 0xFF: no sense data is set
    UCHAR senseKey;
    UCHAR asc;
    UCHAR ascq;
};
NvmeStatusTranslation translateNvmeStatus(UCHAR sct, UCHAR sc);

const char* adminCommandName(const NvmeSqe& entry);
const char* nvmCommandName(ULONG kind, UCHAR opcode);
