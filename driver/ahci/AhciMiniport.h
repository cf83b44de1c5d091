// The AHCI child's miniport callbacks: the bus driver calls them exactly as
// StorPort would call a miniport's, with the child's device extension (an
// AhciController constructed in place by find-adapter).
#pragma once

#include "nt/miniport.h"
#include "nt/unitcontrol.h"

struct ChildMiniportEntries;

ULONG AhciHwStorFindAdapter(PVOID extension, PVOID hwContext, PVOID busInformation, char* argumentString,
                            PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again);
BOOLEAN AhciHwStorInitialize(PVOID extension);
BOOLEAN AhciHwStorPassiveInitialize(PVOID extension);
BOOLEAN AhciHwStorBuildIo(PVOID extension, SCSI_REQUEST_BLOCK* srb);
BOOLEAN AhciHwStorStartIo(PVOID extension, SCSI_REQUEST_BLOCK* srb);
BOOLEAN AhciHwStorInterrupt(PVOID extension);
BOOLEAN AhciHwStorMessageInterrupt(PVOID extension, ULONG messageId);
void AhciPortDpcRoutine(KDPC* dpc, PVOID extension, PVOID port, PVOID portIndex);
BOOLEAN AhciHwStorResetBus(PVOID extension, ULONG pathId);
SCSI_ADAPTER_CONTROL_STATUS AhciHwStorAdapterControl(PVOID extension, SCSI_ADAPTER_CONTROL_TYPE controlType,
                                                     PVOID parameters);
SCSI_UNIT_CONTROL_STATUS AhciHwStorUnitControl(PVOID extension, SCSI_UNIT_CONTROL_TYPE controlType,
                                               PVOID parameters);

// What the bus driver builds the AHCI child's registration template from.
const ChildMiniportEntries* ahciMiniportEntries();

// Sizes of a controller's command memory, as find-adapter lays it out.
struct AhciMemoryRequirement {
    ULONG portCount;   // min(CAP.NP + 1, 8)
    ULONG slots;       // command slots per port
    ULONG pieceBytes;  // one implemented port's piece
    ULONG wholeBytes;  // 2 x ports x piece + 2048
};
AhciMemoryRequirement ahciMemoryRequirement(ULONG cap);
