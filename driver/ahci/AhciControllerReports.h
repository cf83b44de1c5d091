// The AHCI child's reports about its ports for management tools and the bus
// driver: the "TOPOLOGY" controller report, CSMI's phy information, a port's
// power statistics and zero-power optical drive status, the spin-up counter
// of a power-up-in-standby disk and a port's unit capabilities, answered in
// the build pass from what the controller already knows; and the
// power-up-in-standby switch, which the port's retry timer and state machine
// carry out while the request is asked again.
//
// Each takes a request whose SRB_IO_CONTROL header was checked (buffer,
// HeaderLength) and returns its SRB status; sizes are checked here.
#pragma once

#include "nt/srb.h"

class AhciController;

UCHAR ahciTopologyReport(AhciController* controller, SCSI_REQUEST_BLOCK* srb);
UCHAR ahciCsmiPhyInfo(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header);
UCHAR ahciDevicePowerStatistics(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header);
UCHAR ahciZeroPowerOpticalStatus(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header);
UCHAR ahciStandbySpinUpCounter(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header);
// The power-up-in-standby switch: BUSY until the drive's features are set.
UCHAR ahciStandbySwitch(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header);
UCHAR ahciUnitCapabilities(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header);
