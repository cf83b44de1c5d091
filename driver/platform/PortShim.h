// The volume port's services for the layers below it. A lower layer never
// calls StorPort's unit services for the units it exposes: it calls these
// with its own device extension and its own unit address, and the volume port
// translates the address to the volume that holds the unit.
#pragma once

#include "nt/miniport.h"

// RequestComplete (SRB), ResetDetected, RequestTimerCall (routine, microseconds),
// BusChangeDetected (path), EnablePassiveInitialization (routine, BOOLEAN* enabled).
void VolPortNotification(SCSI_NOTIFICATION_TYPE type, void* lowerExtension, ...);

BOOLEAN volPortPauseDevice(void* lowerExtension, UCHAR path, UCHAR target, UCHAR lun, ULONG timeoutSeconds);
BOOLEAN volPortResumeDevice(void* lowerExtension, UCHAR path, UCHAR target, UCHAR lun);
BOOLEAN volPortDeviceBusy(void* lowerExtension, UCHAR path, UCHAR target, UCHAR lun);
BOOLEAN volPortSetDeviceQueueDepth(void* lowerExtension, UCHAR path, UCHAR target, UCHAR lun, ULONG depth);
ULONG volPortInitializePoFxPower(void* lowerExtension, STOR_ADDRESS* address, STOR_POFX_DEVICE* device,
                                 BOOLEAN* d3ColdEnabled);
ULONG volPortSetUnitAttributes(void* lowerExtension, STOR_ADDRESS* address, ULONG attributes);
ULONG volPortInvokeAcpiMethod(void* lowerExtension, STOR_ADDRESS* address, ULONG methodName, PVOID input,
                              ULONG inputLength, PVOID output, ULONG outputLength, ULONG* returned);
