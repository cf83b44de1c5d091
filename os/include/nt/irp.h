// The I/O manager's request packets and device objects, as much as a miniport
// needs to talk to the driver below its adapter (the ACPI driver). Declared in
// our own form; the layouts are the stand-in's, the driver only uses the fields
// named here.
#pragma once

#include "nt/guid.h"
#include "nt/kernel.h"

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};

constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);

using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* deviceObject, IRP* irp, PVOID context);
using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* deviceObject, IRP* irp);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driverObject);

constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr ULONG IRP_MJ_MAXIMUM_FUNCTION = 0x1B;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;

constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

using PINTERFACE_REFERENCE = void (*)(PVOID context);
using PINTERFACE_DEREFERENCE = void (*)(PVOID context);

struct INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
};

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            INTERFACE* Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
    } Parameters;
    DEVICE_OBJECT* DeviceObject;
    PVOID FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};

constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IRP {
    USHORT Type;
    USHORT Size;
    IO_STATUS_BLOCK IoStatus;
    PVOID SystemBuffer;  // METHOD_BUFFERED data, in and out
    char StackCount;
    char CurrentLocation;  // StackCount + 1 before the first IoCallDriver, 1 at the lowest driver
    BOOLEAN PendingReturned;
    BOOLEAN Cancel;
    IO_STACK_LOCATION* Stack;  // StackCount entries; entry CurrentLocation - 1 is current
};

struct DRIVER_OBJECT {
    USHORT Type;
    USHORT Size;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    // Called by the loader when the driver image goes; the port driver installs its own.
    PDRIVER_UNLOAD DriverUnload;
};

struct DEVICE_OBJECT {
    USHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    DRIVER_OBJECT* DriverObject;
    DEVICE_OBJECT* AttachedDevice;
    PVOID DeviceExtension;
    ULONG Flags;
    char StackSize;
};

// A packet with stackSize stack locations, all zero; freed with IoFreeIrp.
IRP* IoAllocateIrp(char stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(IRP* irp);
inline IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) { return &irp->Stack[irp->CurrentLocation - 2]; }
inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return &irp->Stack[irp->CurrentLocation - 1]; }
inline void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                                   BOOLEAN onError, BOOLEAN onCancel) {
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = static_cast<UCHAR>((onSuccess ? SL_INVOKE_ON_SUCCESS : 0) | (onError ? SL_INVOKE_ON_ERROR : 0) |
                                       (onCancel ? SL_INVOKE_ON_CANCEL : 0));
}
// Passes the packet to the device's driver (one stack location down).
NTSTATUS IoCallDriver(DEVICE_OBJECT* deviceObject, IRP* irp);
// The lowest driver's completion: runs the completion routines upwards.
void IoCompleteRequest(IRP* irp, char priorityBoost);
inline void IoMarkIrpPending(IRP* irp) { irp->PendingReturned = 1; }
