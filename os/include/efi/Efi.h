// The UEFI interfaces the tools use, declared from the UEFI standard in
// our own words: only what a tool or the firmware stand-in calls. Layouts are
// those of the x64 binding; every firmware service uses the Microsoft x64
// calling convention, whatever the compiler's default.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) || defined(_M_X64)
// Where the compiler's default is the System V convention, a call without this attribute would
// pass the first argument in RDI, while the firmware reads it from RCX. Function pointers and
// entry points that cross the firmware boundary therefore need it in their type.
#define EFIAPI __attribute__((ms_abi))
#else
#error "the UEFI tools are built for x64 firmware only"
#endif

// The architecture test above is not enough by itself: the x32 ABI also defines __x86_64__ but has
// 4-byte pointers, which would shift every table slot below.
static_assert(sizeof(void*) == 8, "x64 binding");

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
// A BOOLEAN is a plain byte, not a C++ bool, so it can hold any value from 0 to 255. Test it
// against zero rather than comparing it with 1.
typedef uint8_t BOOLEAN;
typedef char CHAR8;
// Being char16_t, this takes u"" literals directly. wchar_t would not do, since it is 4 bytes wide
// on many non-Windows targets.
typedef char16_t CHAR16;
typedef void VOID;

// A status is an ordinary 64-bit integer, so the compiler does not stop it being mixed with sizes
// or counts. Warnings are nonzero too: a bare nonzero test would treat them as failures, which
// efiIsError does not.
typedef UINTN EFI_STATUS;
// Handles and events are both untyped pointers. The compiler accepts one in place of the other, so
// argument order in calls such as OpenProtocol needs care.
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

// The first three fields are integers in native little-endian order, while Data4 is a run of bytes
// kept in written order. A GUID dumped from memory therefore shows its first 8 bytes swapped
// within their fields.
struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Compares by value, field by field, because the same GUID may sit at different addresses in the
// firmware and in a tool; comparing pointers would miss such matches.
inline bool efiGuidEqual(const EFI_GUID& a, const EFI_GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    // The tail alone does not tell GUIDs apart: the text input, text output, device path and block
    // I/O GUIDs below share all eight of these bytes and differ in the earlier fields.
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

// Status codes: errors have the top bit of the native word set, warnings not.
constexpr EFI_STATUS kEfiErrorBit = 0x8000000000000000ull;
// Sets the top bit on a small code: efiError(14) is 0x800000000000000E. The same small number can
// thus be a warning and an unrelated error: 2 is EFI_WARN_DELETE_FAILURE, efiError(2) is
// EFI_INVALID_PARAMETER.
constexpr EFI_STATUS efiError(UINTN code) { return kEfiErrorBit | code; }
// Looks at the top bit alone, so success and warnings both give false. A caller that must know
// whether the work was done in full has to compare with EFI_SUCCESS.
constexpr bool efiIsError(EFI_STATUS status) { return (status & kEfiErrorBit) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
// Not to be confused with the error EFI_BUFFER_TOO_SMALL, which is efiError(5). efiIsError gives
// false for this one.
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr EFI_STATUS EFI_LOAD_ERROR = efiError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = efiError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = efiError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efiError(4);
// Services with an in/out size, such as GetVariable, LocateHandle and GetMemoryMap, return this
// after writing the needed size back. It is the expected answer to a first call with size 0.
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efiError(5);
constexpr EFI_STATUS EFI_NOT_READY = efiError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = efiError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = efiError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efiError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efiError(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = efiError(11);
constexpr EFI_STATUS EFI_NO_MEDIA = efiError(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = efiError(13);
constexpr EFI_STATUS EFI_NOT_FOUND = efiError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = efiError(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = efiError(16);
constexpr EFI_STATUS EFI_NO_MAPPING = efiError(17);
constexpr EFI_STATUS EFI_TIMEOUT = efiError(18);
constexpr EFI_STATUS EFI_NOT_STARTED = efiError(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = efiError(20);
constexpr EFI_STATUS EFI_ABORTED = efiError(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = efiError(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = efiError(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = efiError(24);

// Leads the system, boot and runtime tables, so their first service or field starts at offset 24.
// CRC32 covers HeaderSize bytes of the whole table and is computed with the CRC32 field itself
// taken as zero.
struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// ---- Console input --------------------------------------------------------

struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};

// Escape is reported through ScanCode, so looking for character 0x1B in UnicodeChar would miss it.
constexpr UINT16 kEfiScanEscape = 0x17;

// Declared ahead because the function types take a pointer to the very structure that holds them.
// The protocols below use the same pattern.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
// Does not wait: with no key pending it returns EFI_NOT_READY. To block, first wait on WaitForKey.
typedef EFI_STATUS(EFIAPI* EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    EFI_INPUT_READ_KEY ReadKeyStroke;
    // An event to hand to WaitForEvent or CheckEvent. Once it is signalled, the key still has to
    // be fetched with ReadKeyStroke.
    EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 16);

// ---- Console output -------------------------------------------------------

struct SIMPLE_TEXT_OUTPUT_MODE {
    // A count, not an index: valid mode numbers run from 0 to MaxMode - 1.
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
// The string ends with a zero character and no length is passed. A line break needs both carriage
// return and line feed, as a line feed alone keeps the column. The const allows literals without a
// cast and does not change the call.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber,
                                                UINTN* Columns, UINTN* Rows);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
// The low four bits choose the foreground and bits 4-6 the background, so 0x1F is white on blue.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column,
                                                         UINTN Row);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_TEXT_RESET Reset;
    EFI_TEXT_STRING OutputString;
    EFI_TEXT_STRING TestString;
    EFI_TEXT_QUERY_MODE QueryMode;
    EFI_TEXT_SET_MODE SetMode;
    EFI_TEXT_SET_ATTRIBUTE SetAttribute;
    EFI_TEXT_CLEAR_SCREEN ClearScreen;
    EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
    EFI_TEXT_ENABLE_CURSOR EnableCursor;
    // Points at state that the console driver keeps up to date. Read it for the current mode and
    // cursor, and change it through the services above, not by writing here.
    SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
// Nine function pointers of 8 bytes precede Mode, giving 72. A dropped or extra slot changes this
// sum and stops the build.
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);

// ---- Boot services ----------------------------------------------------------

enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// The order fixes the values: EfiConventionalMemory is 7. The explicit 32-bit base matches what
// the firmware passes and lets a variable hold a value outside the list, such as a vendor's own
// memory type, without undefined behaviour.
enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
    EfiMaxMemoryType
};

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

// The choice decides which other arguments of the locate calls matter: AllHandles ignores both the
// protocol and the key, ByProtocol reads the protocol, and ByRegisterNotify reads the key.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
// Opening this way makes the firmware try to disconnect drivers that hold the protocol BY_DRIVER,
// so it can take a device away from its driver. GET_PROTOCOL has no such effect.
constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

// One record of who has a protocol open. OpenCount counts repeated opens with the same agent,
// controller and attributes, which share a record.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);

// GetMemoryMap needs no more than a pointer to this type. Step through a returned map by the
// DescriptorSize the call reports, since firmware may use entries larger than the standard
// structure.
struct EFI_MEMORY_DESCRIPTOR;
struct EFI_DEVICE_PATH_PROTOCOL;

typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

// A data pointer has the size of a function pointer here, so the slot keeps its place, yet a
// direct call through it does not compile. To start using such a service, replace EFI_FN with its
// full signature in the same position.
typedef VOID* EFI_FN;  // a service the tools never call: kept for its slot only

// The firmware fills this table, and a service is found purely by its position. Adding, removing
// or reordering a member would make later calls land in the wrong service, with nothing at run
// time to report it.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    // Returns the previous level, which the caller must keep and give to RestoreTPL. Raised
    // sections should be short because they hold back event notifications.
    EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL NewTpl);
    VOID(EFIAPI* RestoreTPL)(EFI_TPL OldTpl);
    // Memory is read as well as written: AllocateMaxAddress takes the upper limit from it and
    // AllocateAddress the exact address. Pages are 4 KiB, so 10,000 bytes need 3.
    EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                      EFI_PHYSICAL_ADDRESS* Memory);
    EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
    // MemoryMapSize carries the buffer's size in and the map's size out. Allocating the buffer can
    // itself add entries to the map, so leave some room beyond the size a first call reports.
    EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                     UINTN* DescriptorSize, UINT32* DescriptorVersion);
    EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
    EFI_STATUS(EFIAPI* FreePool)(VOID* Buffer);
    EFI_STATUS(EFIAPI* CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    VOID* NotifyContext, EFI_EVENT* Event);
    // TriggerTime is in units of 100 ns: 1 ms is 10,000. Stall, by contrast, counts microseconds
    // and SetWatchdogTimer seconds.
    EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
    // Blocks until one of the events is signalled and puts its position in the array into Index.
    // It works at application priority level only; at a raised level it returns EFI_UNSUPPORTED.
    EFI_STATUS(EFIAPI* WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
    EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT Event);
    EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT Event);
    // The non-blocking counterpart of WaitForEvent: it returns EFI_NOT_READY when the event is not
    // signalled. Success clears the signal, so a second check does not see it again.
    EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT Event);
    // Handle is in/out: when it points at a null handle, a new handle is created and written back;
    // otherwise the protocol is added to the given one.
    EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                 EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
    EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface,
                                                   VOID* NewInterface);
    EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface);
    EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
    // An unused slot that still takes 8 bytes. Without it, RegisterProtocolNotify and all later
    // services would be read one place too early.
    VOID* Reserved;
    EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration);
    // BufferSize is in bytes, not handles: 3 handles need 24. LocateHandleBuffer reports a number
    // of handles instead.
    EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* BufferSize, EFI_HANDLE* Buffer);
    // DevicePath is moved forward to the part that the match did not cover. Pass a copy of the
    // pointer if the start of the path is still needed.
    EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                         EFI_HANDLE* Device);
    EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* Guid, VOID* Table);
    EFI_FN LoadImage;
    EFI_FN StartImage;
    EFI_FN Exit;
    EFI_FN UnloadImage;
    EFI_FN ExitBootServices;
    EFI_STATUS(EFIAPI* GetNextMonotonicCount)(UINT64* Count);
    EFI_STATUS(EFIAPI* Stall)(UINTN Microseconds);
    // A Timeout of 0 turns the watchdog off, which a long-running application needs if the
    // firmware is not to reset the machine while it works.
    EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                         const CHAR16* WatchdogData);
    EFI_FN ConnectController;
    EFI_FN DisconnectController;
    EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface,
                                     EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
    // The agent and controller must be those given to OpenProtocol, as they identify the open
    // record to remove.
    EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                      EFI_HANDLE ControllerHandle);
    EFI_STATUS(EFIAPI* OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                                UINTN* EntryCount);
    // Returns a pool array of pointers to GUIDs. The caller frees the array with FreePool but not
    // the GUIDs, which belong to the firmware.
    EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer,
                                           UINTN* ProtocolBufferCount);
    // Allocates the handle array itself, which saves the two-call size probe of LocateHandle.
    // After success the caller frees it with FreePool.
    EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                           VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
    // Gives one instance, the first found. Where several devices carry the protocol, use
    // LocateHandleBuffer and open it on each handle.
    EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
    EFI_FN InstallMultipleProtocolInterfaces;
    EFI_FN UninstallMultipleProtocolInterfaces;
    EFI_STATUS(EFIAPI* CalculateCrc32)(const VOID* Data, UINTN DataSize, UINT32* Crc32);
    VOID(EFIAPI* CopyMem)(VOID* Destination, const VOID* Source, UINTN Length);
    // The size comes before the value, the reverse of memset. Swapped arguments would still
    // compile, because both are integers.
    VOID(EFIAPI* SetMem)(VOID* Buffer, UINTN Size, UINT8 Value);
    EFI_FN CreateEventEx;
};
// The 24-byte header and five services before it give 24 + 5 * 8 = 64. The checks are spread along
// the table so that a failure narrows down where a slot went wrong.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 96);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

// ---- Runtime services -------------------------------------------------------

constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// Runtime access is accepted only together with EFI_VARIABLE_BOOTSERVICE_ACCESS, so a variable
// meant for the operating system needs both, 0x6, and 0x7 if it must survive a reset.
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_FN GetTime;
    EFI_FN SetTime;
    EFI_FN GetWakeupTime;
    EFI_FN SetWakeupTime;
    EFI_FN SetVirtualAddressMap;
    EFI_FN ConvertPointer;
    // DataSize goes in as the buffer's size and comes out as the data's size. A variable is
    // identified by name and GUID together, so the same name under another GUID is a different
    // variable.
    EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                    UINTN* DataSize, VOID* Data);
    // An enumeration whose state lives in the caller's arguments: start with an empty name, then
    // pass back the name and GUID just returned, unchanged. EFI_NOT_FOUND marks the end.
    // VariableNameSize is in bytes and must be reset to the buffer's size before another call.
    EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
    // A DataSize of 0 deletes the variable, so an empty value cannot be stored. To change existing
    // data, pass the attributes it was created with.
    EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                    UINTN DataSize, const VOID* Data);
    EFI_FN GetNextHighMonotonicCount;
    EFI_FN ResetSystem;
    EFI_FN UpdateCapsule;
    EFI_FN QueryCapsuleCapabilities;
    EFI_FN QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

// ---- System table -----------------------------------------------------------

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    VOID* VendorTable;
};

// FirmwareRevision is 4 bytes and the next handle needs 8-byte alignment, so the compiler leaves 4
// bytes unused at offset 36. Packing this structure would move ConIn, ConOut and the service
// tables.
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    EFI_BOOT_SERVICES* BootServices;
    // The number of entries in ConfigurationTable, which has no end marker. Look a table up by
    // comparing VendorGuid with efiGuidEqual over this many entries.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// The firmware makes this call, so the entry function itself must be EFIAPI. Otherwise it would
// take both arguments from the wrong registers.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// ---- Shell interfaces -------------------------------------------------------

// The shell's parameters, installed on an application's image handle by a
// UEFI 2 shell.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
    // Holds Argc strings, the first being the program's name, so a command without arguments has
    // Argc 1.
    CHAR16** Argv;
    UINTN Argc;
    VOID* StdIn;
    VOID* StdOut;
    VOID* StdErr;
};
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8);

// The EFI 1.1 shell's interface on the image handle: only the leading fields
// the tools read are declared; the shell owns the rest.
struct EFI_SHELL_INTERFACE {
    EFI_HANDLE ImageHandle;
    VOID* Info;
    CHAR16** Argv;
    UINTN Argc;
};
// Here Argv is at offset 16 and Argc at 24, against 0 and 8 in the UEFI 2 structure. An interface
// must be read through the type that belongs to the GUID it was found by.
static_assert(offsetof(EFI_SHELL_INTERFACE, Argc) == 24);

// inline constexpr gives the whole program one object with an address, so it can be passed where a
// service takes a const EFI_GUID*.
inline constexpr EFI_GUID kEfiShellInterfaceGuid = {
    0x47C7B223, 0xC42A, 0x11D2, {0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kEfiShellParametersProtocolGuid = {
    0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};
inline constexpr EFI_GUID kEfiSimpleTextOutProtocolGuid = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kEfiSimpleTextInProtocolGuid = {
    0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// ---- PCI I/O ------------------------------------------------------------------

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    // The value is the power of two of the access size: EfiPciIoWidthUint32 is 2, for 1 << 2 = 4
    // bytes. Count in the access calls is in units of this size, so 16 bytes at this width are a
    // Count of 4, not 16.
    EfiPciIoWidthUint8,
    EfiPciIoWidthUint16,
    EfiPciIoWidthUint32,
    EfiPciIoWidthUint64,
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
    // Get and Supported deliver their answer through Result. Set replaces the whole attribute
    // mask, while Enable and Disable change just the bits given.
    EfiPciIoAttributeOperationGet,
    EfiPciIoAttributeOperationSet,
    EfiPciIoAttributeOperationEnable,
    EfiPciIoAttributeOperationDisable,
    EfiPciIoAttributeOperationSupported,
};

// Memory decoding must be on before a BAR is accessed through Mem; with it off, reads typically
// return all ones. Bus mastering is a separate bit, needed for the device's own DMA.
constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;

struct EFI_PCI_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID* Buffer);

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// A BAR index that makes the offset of a memory access an absolute address.
constexpr UINT8 EFI_PCI_IO_PASS_THROUGH_BAR = 0xFF;

typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID* Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

// Only the memory and configuration access, location and attribute services
// are declared by type; the tools use nothing else of the protocol.
struct EFI_PCI_IO_PROTOCOL {
    EFI_FN PollMem;
    EFI_FN PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    // Two untyped slots stand for the read and write of I/O space. They fill offsets 32 to 47 and
    // so put Pci at 48.
    EFI_FN Io[2];
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_FN CopyMem;
    EFI_FN Map;
    EFI_FN Unmap;
    EFI_FN AllocateBuffer;
    EFI_FN FreeBuffer;
    EFI_FN Flush;
    EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device,
                                    UINTN* Function);
    EFI_STATUS(EFIAPI* Attributes)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                   UINT64 Attributes, UINT64* Result);
    EFI_FN GetBarAttributes;
    EFI_FN SetBarAttributes;
    UINT64 RomSize;
    VOID* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 120);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

inline constexpr EFI_GUID kEfiPciIoProtocolGuid = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// ---- Driver model ---------------------------------------------------------------

// Only the leading fields the tools read; the driver owns the rest.
struct EFI_DRIVER_BINDING_PROTOCOL {
    EFI_FN Supported;
    EFI_FN Start;
    EFI_FN Stop;
    // When several drivers support a controller, a higher Version is tried first. Four bytes of
    // padding follow, so ImageHandle is at offset 32.
    UINT32 Version;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DriverBindingHandle;
};
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);

struct EFI_COMPONENT_NAME2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL* This,
                                                               const CHAR8* Language, CHAR16** DriverName);
// ChildHandle is null to ask for the name of the controller itself, or a child's handle to ask for
// that child. The returned text belongs to the driver and must not be freed.
typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL* This,
                                                                   EFI_HANDLE ControllerHandle,
                                                                   EFI_HANDLE ChildHandle, const CHAR8* Language,
                                                                   CHAR16** ControllerName);
struct EFI_COMPONENT_NAME2_PROTOCOL {
    EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
    EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
    const CHAR8* SupportedLanguages;
};

inline constexpr EFI_GUID kEfiDriverBindingProtocolGuid = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
// The older protocol has the same three members in the same order but names languages by
// three-letter codes such as "eng", where the second form uses tags such as "en-US". The language
// passed must suit the GUID the protocol was opened with.
inline constexpr EFI_GUID kEfiComponentNameProtocolGuid = {
    0x107A772C, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID kEfiComponentName2ProtocolGuid = {
    0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};
inline constexpr EFI_GUID kEfiDriverSupportedEfiVersionProtocolGuid = {
    0x5C198761, 0x16A8, 0x4E69, {0x97, 0x2C, 0x89, 0xD6, 0x79, 0x54, 0xF8, 0x1D}};
inline constexpr EFI_GUID kEfiDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kEfiHiiConfigAccessProtocolGuid = {
    0x330D4706, 0xF2A0, 0x4E4F, {0xA3, 0x69, 0xB6, 0x6F, 0xA8, 0xD5, 0x43, 0x85}};
inline constexpr EFI_GUID kEfiAtaPassThruProtocolGuid = {
    0x1D3DE7F0, 0x0807, 0x424F, {0xAA, 0x69, 0x11, 0xA5, 0x4E, 0x19, 0xA4, 0x6F}};
inline constexpr EFI_GUID kEfiNvmExpressPassThruProtocolGuid = {
    0x52C78312, 0x8EDC, 0x4233, {0x98, 0xF2, 0x1A, 0x1A, 0xA5, 0xE3, 0x88, 0xA5}};

// ---- ACPI -----------------------------------------------------------------------

inline constexpr EFI_GUID kEfiAcpiTableProtocolGuid = {
    0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};
// The configuration table that points at the ACPI 2.0+ root pointer.
inline constexpr EFI_GUID kEfiAcpi20TableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// ---- Device paths ------------------------------------------------------------------

// A node's header; the node's data follows, Length (little-endian, header
// included) bytes in all.
struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    // Two bytes instead of a UINT16 keep the structure's alignment at 1, as nodes follow one
    // another without padding and may start at odd addresses. The value is Length[0] + 256 *
    // Length[1]: 0x0C, 0x00 is 12. A walk must refuse a length under 4, which cannot cover the
    // header and, at 0, would not advance.
    UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

constexpr UINT8 kDevicePathHardware = 0x01;
// A subtype has meaning only together with its type: 0x01 is PCI here and plain ACPI below. With
// its two data bytes after the header, such a node is 6 bytes long.
constexpr UINT8 kDevicePathHardwarePci = 0x01;  // data: function (byte), device (byte)
constexpr UINT8 kDevicePathAcpi = 0x02;
constexpr UINT8 kDevicePathAcpiPlain = 0x01;  // data: _HID, _UID (32-bit each)
constexpr UINT8 kDevicePathMessaging = 0x03;
constexpr UINT8 kDevicePathMessagingSata = 18;  // data: HBA port, multiplier port, LUN (16-bit each)
constexpr UINT8 kDevicePathMessagingNvmeNamespace = 23;  // data: namespace id (32-bit), EUI-64
constexpr UINT8 kDevicePathEnd = 0x7F;
// This subtype closes the whole path. An end node with subtype 0x01 merely separates instances of
// a multi-instance path, so a walk to the true end must check both fields.
constexpr UINT8 kDevicePathEndEntire = 0xFF;

// ---- Block I/O ----------------------------------------------------------------------

typedef UINT64 EFI_LBA;

struct EFI_BLOCK_IO_MEDIA {
    // Has to be passed back with reads and writes. If the medium was swapped meanwhile, the call
    // fails with EFI_MEDIA_CHANGED instead of touching the wrong disk.
    UINT32 MediaId;
    BOOLEAN RemovableMedia;
    BOOLEAN MediaPresent;
    BOOLEAN LogicalPartition;
    BOOLEAN ReadOnly;
    BOOLEAN WriteCaching;
    UINT32 BlockSize;
    // The alignment a transfer buffer needs; 0 and 1 both mean that any address will do, so do not
    // use the value as a divisor or mask without handling 0.
    UINT32 IoAlign;
    // The address of the last block, not the number of blocks. The capacity is (LastBlock + 1) *
    // BlockSize: 999 with 512-byte blocks makes 512,000 bytes.
    EFI_LBA LastBlock;
    // This field and the two after it came with later protocol revisions. Compare the protocol's
    // Revision before reading them, as older firmware may supply a shorter structure.
    EFI_LBA LowestAlignedLba;
    UINT32 LogicalBlocksPerPhysicalBlock;
    UINT32 OptimalTransferLengthGranularity;
};
// The five BOOLEANs end at offset 9 and three bytes of padding bring BlockSize to 12. LastBlock
// likewise follows four bytes of padding after IoAlign.
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);

struct EFI_BLOCK_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN ExtendedVerification);
// BufferSize is in bytes and must be a multiple of the medium's BlockSize, or the call fails with
// EFI_BAD_BUFFER_SIZE.
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_READ)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                           UINTN BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_WRITE)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                            UINTN BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL* This);

struct EFI_BLOCK_IO_PROTOCOL {
    UINT64 Revision;
    EFI_BLOCK_IO_MEDIA* Media;
    EFI_BLOCK_RESET Reset;
    EFI_BLOCK_READ ReadBlocks;
    EFI_BLOCK_WRITE WriteBlocks;
    EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);

constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = 0x0002001F;

inline constexpr EFI_GUID kEfiBlockIoProtocolGuid = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// ---- NVM Express pass-through ---------------------------------------------------------

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
    UINT32 Attributes;
    UINT32 IoAlign;
    UINT32 NvmeVersion;
};

constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x1;
constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL = 0x2;
constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM = 0x8;

// Which command dwords of a packet's command carry a value.
constexpr UINT8 kNvmeCdw2Valid = 0x01;
constexpr UINT8 kNvmeCdw3Valid = 0x02;
// The bits follow the order of the fields, not the dword numbers: bit 2 stands for dword 10. A
// command that fills dwords 10 and 11 sets 0x04 | 0x08 = 0x0C.
constexpr UINT8 kNvmeCdw10Valid = 0x04;
constexpr UINT8 kNvmeCdw11Valid = 0x08;
constexpr UINT8 kNvmeCdw12Valid = 0x10;
constexpr UINT8 kNvmeCdw13Valid = 0x20;
constexpr UINT8 kNvmeCdw14Valid = 0x40;
constexpr UINT8 kNvmeCdw15Valid = 0x80;

struct EFI_NVM_EXPRESS_COMMAND {
    UINT32 Cdw0;  // bits 0-7 opcode, 8-9 fused operation
    // Takes the kNvmeCdw...Valid bits. A dword that is filled in without its bit set here is not
    // marked as valid for the driver.
    UINT8 Flags;
    UINT32 Nsid;
    UINT32 Cdw2;
    UINT32 Cdw3;
    UINT32 Cdw10;
    UINT32 Cdw11;
    UINT32 Cdw12;
    UINT32 Cdw13;
    UINT32 Cdw14;
    UINT32 Cdw15;
};
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Nsid) == 8);
// Nsid starts at 8 after padding, and nine dwords follow from there: 8 + 9 * 4 = 44. This is the
// protocol's own form, not the 64-byte queue entry that the controller reads.
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44);

struct EFI_NVM_EXPRESS_COMPLETION {
    UINT32 DW0;
    UINT32 DW1;
    UINT32 DW2;
    // The upper half carries the command's status, above the phase bit at bit 16. A command can be
    // carried out and still be refused by the controller, so look here as well as at the returned
    // EFI_STATUS.
    UINT32 DW3;
};

constexpr UINT8 kNvmeAdminQueue = 0;
constexpr UINT8 kNvmeIoQueue = 1;

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
    UINT64 CommandTimeout;  // 100 ns units; 0 waits for ever
    VOID* TransferBuffer;
    UINT32 TransferLength;
    VOID* MetadataBuffer;
    UINT32 MetadataLength;
    UINT8 QueueType;
    // The command and the completion are separate structures that the caller provides. For a
    // non-blocking request they, the packet and the buffers must stay alive until the event is
    // signalled.
    EFI_NVM_EXPRESS_COMMAND* NvmeCmd;
    EFI_NVM_EXPRESS_COMPLETION* NvmeCompletion;
};
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, QueueType) == 36);
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET) == 56);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;
struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
    EFI_NVM_EXPRESS_PASS_THRU_MODE* Mode;
    // A null Event makes the call wait for completion. NamespaceId 0 addresses the controller
    // itself, as for an identify controller command.
    EFI_STATUS(EFIAPI* PassThru)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                 EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event);
    // Start with 0xFFFFFFFF to get the first namespace and pass each result back for the next one;
    // EFI_NOT_FOUND ends the series.
    EFI_STATUS(EFIAPI* GetNextNamespace)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32* NamespaceId);
    // The driver allocates the node and the caller frees it with FreePool. It is a single node
    // without an end node, so it is not a complete path.
    EFI_STATUS(EFIAPI* BuildDevicePath)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                        EFI_DEVICE_PATH_PROTOCOL** DevicePath);
    EFI_STATUS(EFIAPI* GetNamespace)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                     UINT32* NamespaceId);
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL) == 40);

// ---- PCI root bridge I/O ----------------------------------------------------------------

// A configuration address: register in bits 0-7, function 8-15, device 16-23,
// bus 24-31; a register above 255 goes in bits 32-63 instead.
constexpr UINT64 efiPciAddress(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg)
{
    // Bus 1, device 2, function 3 and register 0x10 give 0x01020310; register 0x100 gives
    // 0x0000010001020300, its low byte left 0. Widening to 64 bits comes before the shift, as
    // shifting a 32-bit value by 32 is undefined. Nothing is masked, so a device above 255 would
    // run into the bus bits.
    return (reg < 0x100 ? reg : UINT64{reg} << 32) | UINT64{function} << 8 | UINT64{device} << 16 |
           UINT64{bus} << 24;
}

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;
// One signature serves three address spaces: Address is a memory address for Mem, a port for Io
// and a value from efiPciAddress for Pci.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                   EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                                                                   UINTN Count, VOID* Buffer);
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
};

// Only the access services are declared by type.
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
    EFI_HANDLE ParentHandle;
    EFI_FN PollMem;
    EFI_FN PollIo;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
    EFI_FN CopyMem;
    EFI_FN Map;
    EFI_FN Unmap;
    EFI_FN AllocateBuffer;
    EFI_FN FreeBuffer;
    EFI_FN Flush;
    EFI_FN GetAttributes;
    EFI_FN SetAttributes;
    EFI_FN Configuration;
    // efiPciAddress has no place for the segment. On a machine with several segments, choose the
    // instance with the right SegmentNumber first, or the same bus number may reach another
    // device.
    UINT32 SegmentNumber;
};
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci) == 56);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, SegmentNumber) == 144);

inline constexpr EFI_GUID kEfiPciRootBridgeIoProtocolGuid = {
    0x2F707EBB, 0x4A1A, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
