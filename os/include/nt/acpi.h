// The ACPI driver's interfaces as a miniport reaches them through the device
// below its adapter: the standard interface (device notifications), child
// enumeration and method evaluation. Declared in our own form.
#pragma once

#include "nt/irp.h"

constexpr ULONG FILE_DEVICE_ACPI = 0x32;
constexpr ULONG IOCTL_ACPI_EVAL_METHOD_EX = CTL_CODE(FILE_DEVICE_ACPI, 6, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_ACPI_ENUM_CHILDREN = CTL_CODE(FILE_DEVICE_ACPI, 8, METHOD_BUFFERED, FILE_READ_ACCESS);

// Signatures ("AieA" and so on in memory order).
constexpr ULONG ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX = 0x41696541;
constexpr ULONG ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER_SIGNATURE_EX = 0x44696541;
constexpr ULONG ACPI_EVAL_INPUT_BUFFER_SIMPLE_STRING_SIGNATURE_EX = 0x45696541;
constexpr ULONG ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE_EX = 0x46696541;
constexpr ULONG ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE = 0x426F6541;
constexpr ULONG ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE = 0x47696541;
constexpr ULONG ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE = 0x48696541;

constexpr ULONG ENUM_CHILDREN_MULTILEVEL = 0x1;
constexpr ULONG ENUM_CHILDREN_NAME_IS_FILTER = 0x2;
constexpr ULONG ACPI_OBJECT_HAS_CHILDREN = 0x1;

constexpr USHORT ACPI_METHOD_ARGUMENT_INTEGER = 0;
constexpr USHORT ACPI_METHOD_ARGUMENT_STRING = 1;
constexpr USHORT ACPI_METHOD_ARGUMENT_BUFFER = 2;
constexpr USHORT ACPI_METHOD_ARGUMENT_PACKAGE = 3;
constexpr USHORT ACPI_METHOD_ARGUMENT_PACKAGE_EX = 4;

constexpr ULONG ACPI_METHOD_NAME_BYTES = 256;

struct ACPI_EVAL_INPUT_BUFFER_EX {
    ULONG Signature;
    char MethodName[ACPI_METHOD_NAME_BYTES];
};
static_assert(sizeof(ACPI_EVAL_INPUT_BUFFER_EX) == 260);

// One argument: its data follows the 4-byte header; at least 4 data bytes are always present.
struct ACPI_METHOD_ARGUMENT {
    USHORT Type;
    USHORT DataLength;
    union {
        ULONG Argument;
        UCHAR Data[4];
    };
};
static_assert(sizeof(ACPI_METHOD_ARGUMENT) == 8);
constexpr ULONG ACPI_METHOD_ARGUMENT_HEADER = 4;
constexpr ULONG acpiMethodArgumentLength(ULONG dataLength) {
    return ACPI_METHOD_ARGUMENT_HEADER + (dataLength < 4 ? 4 : dataLength);
}

struct ACPI_EVAL_INPUT_BUFFER_COMPLEX_EX {
    ULONG Signature;
    char MethodName[ACPI_METHOD_NAME_BYTES];
    ULONG Size;  // bytes of the arguments
    ULONG ArgumentCount;
    ACPI_METHOD_ARGUMENT Argument[1];
};
static_assert(offsetof(ACPI_EVAL_INPUT_BUFFER_COMPLEX_EX, Argument) == 268);

struct ACPI_EVAL_OUTPUT_BUFFER {
    ULONG Signature;
    ULONG Length;  // bytes the whole result needs
    ULONG Count;
    ACPI_METHOD_ARGUMENT Argument[1];
};
static_assert(offsetof(ACPI_EVAL_OUTPUT_BUFFER, Argument) == 12);
constexpr ULONG ACPI_EVAL_OUTPUT_HEADER = 12;

struct ACPI_ENUM_CHILDREN_INPUT_BUFFER {
    ULONG Signature;
    ULONG Flags;
    ULONG NameLength;
    char Name[4];
};
static_assert(sizeof(ACPI_ENUM_CHILDREN_INPUT_BUFFER) == 16);

// A child: its full path, NameLength bytes with the terminator; the next child starts at the
// next 4-byte boundary after the name.
struct ACPI_ENUM_CHILD {
    ULONG Flags;
    ULONG NameLength;
    char Name[4];
};
constexpr ULONG ACPI_ENUM_CHILD_HEADER = 8;
constexpr ULONG acpiEnumChildLength(ULONG nameLength) { return (ACPI_ENUM_CHILD_HEADER + nameLength + 3) & ~3u; }

// On a size probe NumberOfChildren holds the bytes the whole answer needs.
struct ACPI_ENUM_CHILDREN_OUTPUT_BUFFER {
    ULONG Signature;
    ULONG NumberOfChildren;
    ACPI_ENUM_CHILD Children[1];
};
static_assert(sizeof(ACPI_ENUM_CHILDREN_OUTPUT_BUFFER) == 20);
constexpr ULONG ACPI_ENUM_CHILDREN_OUTPUT_HEADER = 8;

// The ACPI driver's standard interface (version 1 of the second form).
using PDEVICE_NOTIFY_CALLBACK2 = void (*)(PVOID notificationContext, ULONG notifyCode);
using PREGISTER_FOR_DEVICE_NOTIFICATIONS2 = NTSTATUS (*)(PVOID context, PDEVICE_NOTIFY_CALLBACK2 handler,
                                                         PVOID notificationContext);
using PUNREGISTER_FOR_DEVICE_NOTIFICATIONS2 = void (*)(PVOID context);
using PACPI_GPE_FUNCTION = PVOID;

struct ACPI_INTERFACE_STANDARD2 {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PACPI_GPE_FUNCTION GpeConnectVector;
    PACPI_GPE_FUNCTION GpeDisconnectVector;
    PACPI_GPE_FUNCTION GpeEnableEvent;
    PACPI_GPE_FUNCTION GpeDisableEvent;
    PACPI_GPE_FUNCTION GpeClearStatus;
    PREGISTER_FOR_DEVICE_NOTIFICATIONS2 RegisterForDeviceNotifications;
    PUNREGISTER_FOR_DEVICE_NOTIFICATIONS2 UnregisterForDeviceNotifications;
};
static_assert(sizeof(ACPI_INTERFACE_STANDARD2) == 88);
static_assert(offsetof(ACPI_INTERFACE_STANDARD2, RegisterForDeviceNotifications) == 72);

constexpr GUID GUID_ACPI_INTERFACE_STANDARD2 = {0xe8695f63, 0x1831, 0x4870,
                                                {0xa8, 0xcf, 0x9c, 0x2f, 0x03, 0xf9, 0xdc, 0xb5}};
constexpr USHORT ACPI_INTERFACE_STANDARD2_VERSION = 1;

// The complex input of a method a miniport evaluates through StorPort
// (StorPortInvokeAcpiMethod): the method named by its four characters.
constexpr ULONG ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE = 0x43696541;  // "AieC"
struct ACPI_EVAL_INPUT_BUFFER_COMPLEX_HEADER {
    ULONG Signature;
    ULONG MethodNameAsUlong;
    ULONG Size;  // bytes of the arguments
    ULONG ArgumentCount;
};
static_assert(sizeof(ACPI_EVAL_INPUT_BUFFER_COMPLEX_HEADER) == 16);
