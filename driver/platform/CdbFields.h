// Reading and writing the logical block address and the transfer length of a
// SCSI command descriptor block, and the few SRB predicates every port layer
// shares.
#pragma once

#include "nt/srb.h"

// All ones for an opcode without an LBA field.
ULONG64 getCdbLogicalBlockAddress(const SCSI_REQUEST_BLOCK* srb);
// 0 for an opcode without a transfer-length field; 256 for a 6-byte command's 0.
ULONG getCdbTransferLength(const SCSI_REQUEST_BLOCK* srb);
// Truncated to the field's width; other opcodes are left alone.
void setCdbLogicalBlockAddress(SCSI_REQUEST_BLOCK* srb, ULONG64 lba);
void setCdbTransferLength(SCSI_REQUEST_BLOCK* srb, ULONG length);

// A PnP request for the adapter that takes it away: remove, stop or surprise removal.
bool isAdapterRemovalRequest(const SCSI_REQUEST_BLOCK* srb);

// The routine that serves every empty operation and no-op callback.
void noOperation(...);
