// The SCSI commands that become ATA commands chosen by the caller or carrying
// the caller's data: ATA PASS-THROUGH(12) and (16), SECURITY PROTOCOL IN and
// OUT, UNMAP, WRITE LONG, READ BUFFER, WRITE BUFFER and REASSIGN BLOCKS.
#pragma once

#include "ahci/satl/Satl.h"

// handled: false when the opcode is none of these.
SatlResult satlTranslatePassThrough(AhciSrbExtension* extension, SCSI_REQUEST_BLOCK* srb, bool* handled);
SatlResult satlCompletePassThrough(AhciSrbExtension* extension, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                   UCHAR ataError);
bool satlIsPassThroughHandler(UCHAR handler);
// Whether the translation of this CDB works in a buffer of its own (the
// device class lends it one before the first translation).
bool satlNeedsOwnBuffer(const UCHAR* cdb);
