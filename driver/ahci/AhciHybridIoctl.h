// The management requests of hybrid disks: "TavixAoa" turns a port's
// connected-standby hint window on and lengthens or ends a running one;
// "TavixCST" reads and clears a hybrid disk's classifier statistics.
#pragma once

#include "nt/srb.h"

class AhciController;

// The request's SRB status; the header's ReturnCode as each operation sets it.
UCHAR ahciHybridIdleControl(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header);
UCHAR ahciHybridStatistics(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header);
