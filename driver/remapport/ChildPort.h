// The services a child controller driver calls in place of StorPort's (it never
// talks to StorPort itself), and the bus driver's upward services they forward
// to. A child calls with its own device extension; the bus-driver services
// take the RemapPort extension. Results are those of the StorPort service each
// one replaces: BOOLEAN for the queue services, STOR_STATUS for PoFx and the
// function reset, NTSTATUS for ACPI methods.
#pragma once

#include "nt/miniport.h"
#include "remapport/ChildSlot.h"

// ---- child-port services (handle: the child's device extension)
STOR_SCATTER_GATHER_LIST* ChildPortGetScatterGatherList(PVOID childExtension, SCSI_REQUEST_BLOCK* srb);
// The path argument is ignored: the bus driver knows the child's path.
BOOLEAN ChildPortSetDeviceQueueDepth(PVOID childExtension, UCHAR pathId, UCHAR targetId, UCHAR lun, ULONG depth);
// Forms honoured (StorPort's): RequestComplete (SCSI_REQUEST_BLOCK*), ResetDetected,
// RequestTimerCall (PHW_TIMER, ULONG microseconds), BusChangeDetected (ULONG path, ignored).
void ChildPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID childExtension, ...);
// The unit is busy for a while (the bus driver's device-busy service on the child's path).
BOOLEAN ChildPortDeviceBusy(PVOID childExtension, UCHAR targetId, UCHAR lun, ULONG requestsToComplete);
// The unit's attributes for the class layer (StorPort's set-unit-attributes: bit 0 device
// attention, bit 1 asynchronous notification, bit 2 no D3 cold) through the bus driver's
// service on the child's path; STOR_STATUS.
ULONG ChildPortSetUnitAttributes(PVOID childExtension, UCHAR targetId, UCHAR lun, ULONG attributes);
BOOLEAN ChildPortPauseDevice(PVOID childExtension, UCHAR pathId, UCHAR targetId, UCHAR lun, ULONG timeoutSeconds);
BOOLEAN ChildPortResumeDevice(PVOID childExtension, UCHAR pathId, UCHAR targetId, UCHAR lun);
// address null: the child's adapter.
ULONG ChildPortInitializePoFxPower(PVOID childExtension, STOR_ADDRESS* address, STOR_POFX_DEVICE* device,
                                   BOOLEAN* d3ColdEnabled);
ULONG ChildPortPoFxActivateComponent(PVOID childExtension, STOR_ADDRESS* address);
ULONG ChildPortPoFxIdleComponent(PVOID childExtension, STOR_ADDRESS* address);
// Asks the platform firmware to reset the child's PCI function, then restores it.
ULONG ChildPortResetPciFunction(PVOID childExtension);
// Evaluates a platform method (the slot power methods "VPOF" and "VPON") on the child's own
// unit {BTL8, path = child index}; the NTSTATUS of the evaluation.
NTSTATUS ChildPortInvokeAcpiMethod(PVOID childExtension, ULONG methodName, PVOID input, ULONG inputLength,
                                   PVOID output, ULONG outputLength);
// Evaluates the controller's _DSM for a port of the child (an AHCI port's zero-power bay):
// port addresses in the input are rewritten to the child's own; the NTSTATUS of the evaluation.
NTSTATUS ChildPortInvokeAdapterDsm(PVOID childExtension, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength);
// After the platform powered the child's slot again: its PCI configuration (BARs, command
// register, the bridges above it) and its interrupts are programmed again.
ULONG ChildPortRestorePciFunction(PVOID childExtension);
// The processors of the child's messages 0 .. entries - 1 as StorPort granted the bus driver's
// messages 1 .. entries (the child's message i is the bus driver's message i + 1), into table;
// returns how many entries were filled (only messages StorPort granted).
ULONG ChildPortMessageAffinities(PVOID childExtension, GROUP_AFFINITY* table, ULONG entries);
// How many of the child's messages can reach it: its messages 0 .. n - 1, each on an MSI-X
// entry the bus driver programmed with a controller message StorPort granted (MSI: 1 when its
// message was granted; a line: 0). A message beyond them never arrives.
ULONG ChildPortMessageCount(PVOID childExtension);

// ---- bus-driver services (handle: the RemapPort extension)
BOOLEAN RpiDeviceBusy(PVOID remapPortExtension, UCHAR pathId, UCHAR targetId, UCHAR lun, ULONG requestsToComplete);
void RpiNotification(SCSI_NOTIFICATION_TYPE type, PVOID remapPortExtension, ...);
// A unit exposed by a pass-through target: the attributes go to the volume port for the exposed
// address. A unit that is not exposed itself (a RAID member, or one whose target is not there
// yet): success, nothing done. While the set of targets changes: STOR_STATUS_BUSY, nothing done.
// An unknown unit: STOR_STATUS_INVALID_PARAMETER.
ULONG RpiSetUnitAttributes(PVOID remapPortExtension, UCHAR pathId, UCHAR targetId, UCHAR lun, ULONG attributes);
ULONG RpiInitializePoFxPower(PVOID remapPortExtension, STOR_ADDRESS* address, STOR_POFX_DEVICE* device,
                             BOOLEAN* d3ColdEnabled);
ULONG RpiPoFxActivateComponent(PVOID remapPortExtension, STOR_ADDRESS* address);
ULONG RpiPoFxIdleComponent(PVOID remapPortExtension, STOR_ADDRESS* address);
// methodName: the four characters packed little-endian ("VHBX" = 'V' | 'H' << 8 | ...).
NTSTATUS RpiInvokeAcpiMethod(PVOID remapPortExtension, STOR_ADDRESS* address, ULONG methodName, PVOID input,
                             ULONG inputLength, PVOID output, ULONG outputLength);

constexpr ULONG acpiMethodName(const char (&name)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(name[0])) | static_cast<ULONG>(static_cast<UCHAR>(name[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(name[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(name[3])) << 24;
}
