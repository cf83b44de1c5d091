// The AHCI child's own management requests (SRB_FUNCTION_IO_CONTROL with
// target id = port number), answered in the build pass where they need
// nothing from the drive: the interface query, the implemented-port mask,
// a port's IDENTIFY data, a read of the function's configuration space,
// whether a port has a device, whether the system runs in safe boot,
// register and link diagnostics, SMART's version and IDENTIFY, and the CSMI
// SATA signature of a phy.
#pragma once

#include "nt/srb.h"

class AhciController;

// The device-level ones (SMART commands, the CSMI STP pass-through, the
// firmware request) are prepared by the attached device in the build pass
// and queued in the start pass, under the controller's start-I/O lock.

// Sets the SRB status: a final status, or SRB_STATUS_PENDING for a device
// request prepared for the start pass.
void ahciControllerIoctlBuild(AhciController* controller, SCSI_REQUEST_BLOCK* srb);
// The start pass of a request the build pass left pending: queued on the
// port, or answered with its status (BUSY while the port cannot take it).
void ahciControllerIoctlStart(AhciController* controller, SCSI_REQUEST_BLOCK* srb);
