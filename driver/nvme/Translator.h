// The SCSI side of the NVMe child as far as the core needs it: PRP entries from
// an SRB's scatter-gather list (or an intermediate buffer when the list breaks
// the PRP rules), NVMe status to SRB status and sense data, and the default
// completion of a translated command. CDB translation itself plugs in here.
#pragma once

#include "nvme/NvmeCommand.h"
#include "platform/Pool.h"

class NvmePort;

class Translator {
public:
    enum PrpResult : ULONG { PrpBuilt = 0, PrpFailed = 2 };

    Translator(NvmePort* owner, PoolOwner* poolOwner);

    ULONG buildPrps(ULONG bytes, SCSI_REQUEST_BLOCK* srb);
    STOR_SCATTER_GATHER_LIST* bounceScatterGatherList(NvmeCommand* command);
    // Copies a Read's intermediate buffer back into the request and frees it.
    void releaseBounce(NvmeCommand* command);
    void setSrbStatusFromNvmeStatus(const NvmeCqe* entry, NvmeCommand* command);
    static void completeTranslatedCommand(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);

    NvmePort* owner;
    PoolOwner* poolOwner;
    const UCHAR* identifyData;
    UCHAR ignoreFua;
    UCHAR writeCacheEnable;
    UCHAR started;
};

// The NVMe command object in an SRB's extension (the child part comes first).
inline NvmeCommand* commandOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<NvmeCommand*>(srb->SrbExtension); }
