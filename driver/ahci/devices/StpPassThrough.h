// The CSMI STP pass-through of a register FIS the caller built, as any device
// on a SATA port takes it (an ATA disk, an optical drive): the checks of the
// caller's buffer, the device's readiness (a drive whose power is off is woken
// and the request answered at once), the data list and the command, and the
// reply filled from the port's registers when the command ends.
//
// The layout (offsets from the buffer's start, SRB_IO_CONTROL header
// included): command FIS at 44, flags at 64, data length at 68, connection
// status at 72, status FIS at 76, SCR block at 96, data bytes at 160, data at 164.
#pragma once

#include "ahci/AhciSrbExtension.h"
#include "nt/srb.h"

class AtaDevicePort;
class EndDevice;

// A list over [offset, offset + bytes) of the request's buffer in the
// request's extension, with the command header for it; every element but the
// last must be whole words at an even address, as the HBA moves words.
bool describeIoctlBuffer(AtaDevicePort* host, SCSI_REQUEST_BLOCK* srb, ULONG offset, ULONG bytes, bool write);

// True when the request is prepared for the port (its data list, the
// caller's FIS and `completion`); false when it is answered now, SrbStatus set.
bool prepareStpRequest(EndDevice* device, AtaDevicePort* host, SCSI_REQUEST_BLOCK* srb,
                       AhciCompletionRoutine completion);
// The reply once the command ended: the device's registers, the port's SCRs,
// the verdict and the bytes moved (the list is released by the caller first).
void finishStpRequest(AtaDevicePort* host, SCSI_REQUEST_BLOCK* srb, ULONG dataBytes);
