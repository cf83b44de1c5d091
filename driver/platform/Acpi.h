// The controller's view of the platform firmware's ACPI description: which
// methods the controller and its ports or children carry, where each port's
// object lives, and method evaluation for the AHCI driver, the bus driver and
// the RAID port layer. Everything here waits for the ACPI driver, so it runs at
// PASSIVE_LEVEL or APC_LEVEL; callers at DISPATCH_LEVEL use work items.
#pragma once

#include "nt/acpi.h"
#include "platform/Pool.h"

namespace Wcdl {

constexpr ULONG kAcpiPathBytes = 256;
constexpr ULONG kAcpiPorts = 6;
constexpr ULONG kAcpiVolumes = 3;
constexpr ULONG kAcpiListeners = 3;
constexpr ULONG kAcpiPoolTag = makePoolTag("ACPI");
constexpr ULONG kAcpiValueBytes = 64;
constexpr ULONG kAcpiMaxPackageDepth = 8;
constexpr UCHAR kControllerPort = 255;

struct AcpiObjectRecord {
    ULONG pathLength;
    char path[kAcpiPathBytes];
    ULONG presence;
    ULONG secondPathLength;
    char secondPath[kAcpiPathBytes];
};
static_assert(sizeof(AcpiObjectRecord) == 524);

// Method indices and the presence bits of a child record.
enum AcpiMethod : ULONG {
    kMethodGtf = 0,
    kMethodAdr = 1,
    kMethodDsm = 2,
    kMethodSdd = 3,
    kMethodOn = 4,
    kMethodOff = 5,
    kMethodEj0 = 6,
    kMethodDsd = 7,
    kMethodVhbx = 8,
};

// Presence bits of the controller record, by index.
enum AcpiControllerMethod : ULONG {
    kControllerSlt1 = 0,
    kControllerSlt2 = 1,
    kControllerSlt3 = 2,
    kControllerSlt4 = 3,
    kControllerGlts = 4,
    kControllerDsm = 5,
    kControllerHbxd = 6,
    kControllerDsd = 7,
};

// Functions of the platform's HBXD _DSM.
enum HbxdFunction : ULONG {
    kHbxdGetSupportedFunctions = 0,
    kHbxdSetRtd3VolMask = 1,
    kHbxdSendD0 = 2,
    kHbxdSendD3 = 3,
    kHbxdGetRtd3VolMask = 4,
    kHbxdEnableDisableRtd3 = 5,
    kHbxdZpoddBitmask = 6,
};

extern const UCHAR kHbxdUuid[16];

struct AcpiValueList;

struct AcpiValue {
    enum Type : ULONG { kUnknown = 0, kInteger = 1, kString = 2, kBuffer = 3, kPackage = 4 };
    ULONG type;
    union {
        ULONG64 integer;
        UCHAR bytes[kAcpiValueBytes];
        struct {
            AcpiValue* items;
            ULONG count;
            ULONG capacity;
            PoolOwner* owner;
        } list;
    } value;
    ULONG length;
};

struct AcpiValueList {
    AcpiValue* items;
    ULONG count;
    ULONG capacity;
    PoolOwner* owner;

    void init(PoolOwner* poolOwner);
    AcpiValue* add();
    // Frees the items and every nested package.
    void destroy();
};

struct StorageD3Pair {
    ULONG key;
    ULONG value;
};

// The "StorageD3Enable" device property: key 0 of the sorted pair list holds its value. The
// caller frees the list with free().
struct StorageD3Result {
    UCHAR flag;
    UCHAR uuid[16];
    StorageD3Pair* pairs;
    ULONG count;
    ULONG capacity;
    PoolOwner* owner;

    bool find(ULONG key, ULONG* value) const;
    bool set(ULONG key, ULONG value);
    void free();
};

struct AcpiChildEntry {
    ULONG address;
    AcpiObjectRecord record;
};

// Told about ACPI device notifications through its first virtual operation.
class AcpiNotifyListener {
public:
    virtual void acpiNotify(ULONG notifyCode) = 0;

protected:
    ~AcpiNotifyListener() = default;
};

class ACPI {
public:
    ACPI(void* hwDeviceExtension, PoolOwner* poolOwner);
    ~ACPI();

    void enumerateChildren();
    NTSTATUS evaluatePortMethod(UCHAR port, const char* method, void* input, ULONG inputSize, void* output,
                                ULONG outputSize, bool volume);
    NTSTATUS evaluateChildMethod(const AcpiObjectRecord* child, ULONG methodIndex, void* input, ULONG inputSize,
                                 void* output, ULONG outputSize);
    NTSTATUS evaluateControllerDsd(void* output, ULONG outputSize);
    bool HBXD(UCHAR port, ULONG argument, ULONG function);
    void queryStorageD3Enable(StorageD3Result* result, ULONG address);

    static bool childHasMethod(const AcpiObjectRecord* record, ULONG index);
    bool controllerHasMethod(ULONG index) const;
    // The child of a remapping controller with that _ADR, or null.
    const AcpiObjectRecord* findChild(ULONG address) const;

    // Device notifications: registered once per object through the ACPI interface, with up to
    // three listeners; dropped when the object goes.
    bool registerNotifications(AcpiNotifyListener* const* listeners, ULONG count);
    static void notifyHandler(PVOID context, ULONG notifyCode);

    // Parses one output argument (bounded by the bytes that remain); packages nest at most
    // kAcpiMaxPackageDepth deep. Returns the bytes the argument occupies, 0 when malformed.
    static ULONG parseArgument(const UCHAR* data, ULONG remaining, AcpiValue* value, PoolOwner* owner, ULONG depth);

    PoolOwner* owner;
    void* hwDeviceExtension;
    UCHAR isRemappingController;
    UCHAR layoutFlag;
    DEVICE_OBJECT* adapterDevice;
    DEVICE_OBJECT* lowerDevice;
    AcpiObjectRecord controller;
    AcpiObjectRecord ports[kAcpiPorts];
    AcpiObjectRecord volumes[kAcpiVolumes];
    struct {
        AcpiChildEntry* entries;
        ULONG count;
        ULONG capacity;
        PoolOwner* owner;
    } children;
    ACPI_INTERFACE_STANDARD2 acpiInterface;
    AcpiNotifyListener* listeners[kAcpiListeners];
    UCHAR notificationsRegistered;
    UCHAR interfaceValid;

    ACPI(const ACPI&) = delete;
    ACPI& operator=(const ACPI&) = delete;

private:
    NTSTATUS queryInterface();
    NTSTATUS sendIoctl(ULONG code, const void* input, ULONG inputSize, void* output, ULONG outputSize,
                       ULONG* returned);
    NTSTATUS evaluatePath(const char* path, void* input, ULONG inputSize, void* output, ULONG outputSize);
    void parseChildren(const UCHAR* buffer, ULONG bytes);
    void placeChild(const AcpiObjectRecord* child);
    bool insertChild(ULONG address, const AcpiObjectRecord* child);
    NTSTATUS evaluateDsd(const AcpiObjectRecord* child, UCHAR** output, ULONG* outputSize);
};

}  // namespace Wcdl
