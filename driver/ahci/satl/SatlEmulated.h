// The commands the translation answers itself (INQUIRY and its pages, READ
// CAPACITY, TEST UNIT READY, START STOP UNIT, REPORT LUNS): the dispatch and
// the completion hand them here.
#pragma once

#include "ahci/satl/Satl.h"

// handled: false when the opcode is none of these.
SatlResult satlTranslateEmulated(AhciSrbExtension* extension, SCSI_REQUEST_BLOCK* srb, bool* handled);
SatlResult satlCompleteEmulated(AhciSrbExtension* extension, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                UCHAR ataError);
bool satlIsEmulatedHandler(UCHAR handler);
