// The NVMe child's answers to the requests every disk receives from
// management tools: firmware information, download and activation, ATA-style
// SMART, the temperature descriptor and thresholds, protocol-specific queries,
// the topology report, and the protocol command the storage stack hands over
// directly. The I/O-control entry points are declared with the dispatcher's
// (NvmeIoctl.h); these are the rest.
#pragma once

#include "nt/storprotocol.h"
#include "nvme/NvmeIoctl.h"

// Prepares the NVMe command of a STORAGE_PROTOCOL_COMMAND (build-I/O of an
// SRB_FUNCTION_PROTOCOL_COMMAND): true when the command may go to start-I/O;
// false with the SRB status to complete with in *srbStatus.
bool processProtocolCommand(NvmePort* port, STORAGE_PROTOCOL_COMMAND* request, NvmeCommand* command,
                            ULONG bufferLength, UCHAR* srbStatus);

// The completion routine of the "TEMPERAT" steps (health log, then the threshold).
void queryTemperatureInfoCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context);

// A firmware image piece may span at most this many pages: the first goes in
// PRP entry 1, the rest in the command's one PRP list page.
constexpr ULONG kFirmwareChunkMaxPages = kPrpListEntries + 1;
