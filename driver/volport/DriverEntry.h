// The driver's entry and the miniport callbacks StorPort calls for the one
// adapter it sees. The volume port registers the lower layer's template with
// its own callbacks in place and its own parts added to the extension sizes;
// every callback does its part and then calls the lower layer's.
#pragma once

#include "nt/miniport.h"
#include "platform/StagedTemplate.h"

namespace volport {

// The layer below's part of driver entry, run between clearing and copying the staged
// template. Nothing is installed until that layer is built into the image.
void setLowerDriverEntry(LowerDriverEntry entry);

NTSTATUS DriverEntry(void* driverObject, UNICODE_STRING* registryPath);

ULONG VolPortFindAdapter(PVOID hwDeviceExtension, PVOID hwContext, PVOID busInformation, char* argumentString,
                         PORT_CONFIGURATION_INFORMATION* configInfo, BOOLEAN* again);
BOOLEAN VolPortHwInitialize(PVOID hwDeviceExtension);
BOOLEAN hwStorPassiveInitializeRoutine(PVOID hwDeviceExtension);
BOOLEAN VolPortInterrupt(PVOID hwDeviceExtension);
BOOLEAN VolPortMsiInterrupt(PVOID hwDeviceExtension, ULONG messageId);
BOOLEAN VolPortBuildIo(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb);
BOOLEAN VolPortDumpBuildIo(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb);
BOOLEAN VolPortStartIo(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb);
BOOLEAN VolPortDumpStartIo(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb);
BOOLEAN VolPortResetBus(PVOID hwDeviceExtension, ULONG pathId);
SCSI_ADAPTER_CONTROL_STATUS VolPortAdapterControl(PVOID hwDeviceExtension, SCSI_ADAPTER_CONTROL_TYPE controlType,
                                                  PVOID parameters);
SCSI_UNIT_CONTROL_STATUS VolPortUnitControl(PVOID hwDeviceExtension, SCSI_UNIT_CONTROL_TYPE controlType,
                                            PVOID parameters);

// The template driver entry registered (for the registration table's checks).
const HW_INITIALIZATION_DATA* registeredTemplate();

}  // namespace volport
