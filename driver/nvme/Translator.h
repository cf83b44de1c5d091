// The SCSI side of the NVMe child: each SCSI request becomes one NVMe command
// in the SRB's command object, or is answered at once from what the port
// already knows (identify data, the namespace record). Also here: PRP entries
// from an SRB's scatter-gather list (or an intermediate buffer when the list
// breaks the PRP rules), NVMe status to SRB status and sense data, and the
// completion routines of translated commands.
//
// Everything a CDB or a parameter list says about lengths, counts and offsets
// comes from outside: it is bounded by the SRB's transfer length and buffer
// before a byte is read or written.
#pragma once

#include "nvme/NamespaceTable.h"
#include "nvme/NvmeCommand.h"
#include "platform/Pool.h"

class NvmePort;

enum TranslationResult : ULONG {
    TranslationPending = 0,      // the command is built: select a queue and submit it
    TranslationComplete = 1,     // answered; complete the SRB
    TranslationInvalid = 2,      // refused; status (and sense) set
    TranslationUnsupported = 3,  // refused; status (and sense) set
};
const char* translationResultName(ULONG result);

// Unit serial number text of a namespace (VPD page 0x80).
struct NamespaceSerialText {
    char text[40];
    UCHAR length;
};
// oui: Identify Controller bytes 73-75 as stored (least significant byte first).
void buildNamespaceSerialText(const UCHAR* oui, const UCHAR* nguid, const UCHAR* eui64, const UCHAR* serial,
                              ULONG nsid, NamespaceSerialText* out);

class Translator {
public:
    enum PrpResult : ULONG { PrpBuilt = 0, PrpFailed = 2 };

    Translator(NvmePort* owner, PoolOwner* poolOwner);

    // ---- dispatch and data commands
    TranslationResult translate(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns, ULONG namespaceCount);
    TranslationResult translateReadWrite(UCHAR nvmOpcode, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);
    TranslationResult translateVerify(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns, ULONG64 lba, ULONG64 length,
                                      ULONG64 bytes);
    TranslationResult translateReadCapacity10(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);
    TranslationResult translateReadCapacity16(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);
    TranslationResult translateSynchronizeCache(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);
    TranslationResult translateRequestSense(SCSI_REQUEST_BLOCK* srb);
    TranslationResult translateReportLuns(SCSI_REQUEST_BLOCK* srb, ULONG namespaceCount);
    static void completeRequestSense(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);

    // ---- INQUIRY and vital product data
    TranslationResult translateInquiry(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);
    TranslationResult translateStandardInquiry(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);
    TranslationResult translateDeviceIdentification(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns, ULONG allocation);

    // ---- mode pages, MODE SELECT, LOG SENSE
    TranslationResult translateModeSense(SCSI_REQUEST_BLOCK* srb);
    TranslationResult translateModeSenseCaching(SCSI_REQUEST_BLOCK* srb);
    TranslationResult translateModeSenseControl(SCSI_REQUEST_BLOCK* srb);
    TranslationResult translateModeSensePowerCondition(SCSI_REQUEST_BLOCK* srb);
    TranslationResult translateModeSenseExceptions(SCSI_REQUEST_BLOCK* srb);
    TranslationResult translateModeSenseAll(SCSI_REQUEST_BLOCK* srb);
    static void completeModeSenseCaching(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);
    TranslationResult translateModeSelect(SCSI_REQUEST_BLOCK* srb);
    static void completeModeSelectCaching(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);
    TranslationResult translateLogSense(SCSI_REQUEST_BLOCK* srb);
    static void completeTemperatureLogPage(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);

    // ---- UNMAP, WRITE LONG, WRITE BUFFER, security protocols
    TranslationResult translateUnmap(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);
    static void completeDatasetManagement(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);
    TranslationResult translateWriteLong(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);
    TranslationResult buildWriteUncorrectable(SCSI_REQUEST_BLOCK* srb, ULONG64 lba, const NvmeNamespace* ns);
    TranslationResult translateWriteBuffer(SCSI_REQUEST_BLOCK* srb);
    static void completeFirmwareCommand(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);
    TranslationResult translateSecurityProtocol(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns);

    // ---- PRP entries and status
    ULONG buildPrps(ULONG bytes, SCSI_REQUEST_BLOCK* srb);
    STOR_SCATTER_GATHER_LIST* bounceScatterGatherList(NvmeCommand* command);
    // Copies an intermediate buffer back into the request when the controller wrote it, and
    // frees it.
    void releaseBounce(NvmeCommand* command);
    // Frees an intermediate buffer and its list without copying anything back.
    void dropBounce(NvmeCommand* command);
    // The PRP entries (and list page) for `bytes` of the list; PrpBuilt or PrpFailed.
    ULONG fillPrps(NvmeCommand* command, const STOR_SCATTER_GATHER_LIST* list, ULONG bytes);
    void setSrbStatusFromNvmeStatus(const NvmeCqe* entry, NvmeCommand* command);
    static void setFailedBlock(SCSI_REQUEST_BLOCK* srb, const NvmeCommand* command);
    static void completeTranslatedCommand(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);
    // A write whose FUA the setting dropped: on success its Flush follows before the SRB completes.
    static void completeWriteThenFlush(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);
    // A media error of a request over several blocks: the drive's error log may name the block
    // that failed. The read of the log is queued to follow the completion drain; false when it
    // cannot be (the request then completes without naming a block).
    bool readErrorLogBeforeCompleting(NvmeCommand* command, const NvmeCqe* entry);
    void startWaitingErrorLogRead();
    static void completeErrorInformation(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);

    // Identify Controller fields the translation reads.
    bool hasVolatileWriteCache() const;
    bool supportsCompare() const;
    bool supportsDatasetManagement() const;
    bool supportsSecurity() const;
    bool supportsVerify() const;
    // Logical block provisioning as VPD page 0xB2 states it (0 full, 1 resource, 2 thin);
    // READ CAPACITY(16)'s LBPME says the same.
    UCHAR provisioningType(const NvmeNamespace* ns) const;

    NvmePort* owner;
    PoolOwner* poolOwner;
    const UCHAR* identifyData;
    UCHAR ignoreFua;
    UCHAR writeCacheEnable;
    UCHAR started;
};

// The NVMe command object in an SRB's extension (the child part comes first).
inline NvmeCommand* commandOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<NvmeCommand*>(srb->SrbExtension); }

// The namespace identifier and first block that a record's reads and writes use: a
// simulated namespace lies inside namespace 1 at its LBA offset.
inline ULONG commandNamespaceId(const NvmeNamespace* ns) { return ns->lbaOffset != 0 ? 1u : ns->nsid; }
