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

// Sets the SRB status: a final status, or SRB_STATUS_PENDING when the request
// is not one of these.
void ahciControllerIoctlBuild(AhciController* controller, SCSI_REQUEST_BLOCK* srb);
