// Everything that belongs to a controller's PCI function rather than to one of
// the nested miniport layers that serve it: the layers using it, the shared
// pool owner, timers, registry parameters, ACPI access, the firmware feature
// table, the user-mode event notifier, a copy of the configuration space, and
// the block that carries the normal instance's state to the crash-dump and
// hibernation instance. Each layer joins in its find-adapter routine and leaves
// on removal; the last one to leave destroys it.
#pragma once

#include "nt/dump.h"
#include "nt/storport.h"
#include "platform/Acpi.h"
#include "platform/DumpContextBlock.h"
#include "platform/EventNotifier.h"
#include "platform/FeatureTable.h"
#include "platform/IoClassifier.h"
#include "platform/PlatformTimer.h"
#include "platform/Pool.h"
#include "platform/QueuedSpinLock.h"
#include "platform/RegistryParameters.h"

constexpr ULONG kPlatformContexts = 6;
constexpr ULONG kPlatformContextUsers = 18;
constexpr ULONG kDriveLogCapacity = 262144;
constexpr ULONG kHostMemoryBufferBudgetPages = 262144;
constexpr ULONG kBugCheckInvalidDumpContext = 0x05BC0000;

// The NVMe driver's "DriveLog" secondary-dump-data records and their directory header.
constexpr ULONG kDriveLogRecords = 128;
struct DriveLogRecord {
    KBUGCHECK_REASON_CALLBACK_RECORD callback;
    USHORT dumpIndex;     // 0xFFFF for the directory record
    USHORT recordNumber;  // 0..127
    ULONG reserved;
    void* port;  // set by the crash-dump instance
    ULONG bytesProduced;
    ULONG reserved2;
};
static_assert(sizeof(DriveLogRecord) == 72);

struct DriveLogBlock {
    DriveLogRecord records[kDriveLogRecords];
    ULONG recordCount;  // registered records
    ULONG nextFree;
    ULONG pieceSize;
    // the data area follows
};
static_assert(offsetof(DriveLogBlock, recordCount) == kDriveLogRecords * 72);

struct PlatformUser {
    void* hwDeviceExtension;
    const char* portName;
};

// The platform's firmware table of disks the pre-OS environment saw.
struct FirmwareDiskEntry {
    UCHAR portNumber;
    UCHAR identify[512];
};

struct DeferredStartEntry {
    UCHAR port;  // 255 = none
    ULONG kind;  // 1 is ignored
};

struct PoFxSettings {
    ULONG adapterIdleTimeMs;
    ULONG unitIdleTimeMs;
    ULONG adaptiveIdleTimeMs;
    ULONG adaptiveOff;  // non-zero turns the adaptive idle time off
};

struct DeviceAttentionRegistration {
    NTSTATUS (*registerRoutine)(void* context, void* callback, void* callbackContext);
    void* registerContext;
    void (*unregisterRoutine)(void* context);
};

struct AcceleratedVolumeFeature {
    UCHAR offered;
    UCHAR allowed;
    UCHAR enabled;
};

class PlatformContext {
public:
    static PlatformContext* acquire(void* hwDeviceExtension, PORT_CONFIGURATION_INFORMATION* portConfig,
                                    const char* portName);
    static void release(void* hwDeviceExtension);
    static PlatformContext* findByUser(void* hwDeviceExtension);
    static UCHAR* getUserDumpSlot(PlatformContext* context, void* hwDeviceExtension, ULONG* size);
    // The crash-dump instance's volume port starts from empty contexts.
    static void resetTable();
    static PlatformContext* tableEntry(ULONG index);
    static LONG liveContexts();

    // Registers one more "DriveLog" secondary-dump-data callback record of the NVMe driver's block.
    bool addDriveLogCallback(DriveLogBlock* block, PKBUGCHECK_REASON_CALLBACK_ROUTINE routine);

    // One REG_DWORD of the driver's global parameters; false when absent, 0xFFFFFFFF or in the
    // crash-dump instance.
    bool readRegistryDword(const char* name, ULONG* value);

    void* firstUserExtension() const { return users[0].hwDeviceExtension; }
    USHORT pciVendorId() const;
    USHORT pciDeviceId() const;

    PlatformUser users[kPlatformContextUsers];
    PoolOwner poolOwner;
    LONG osLevel;
    RegistryParameters registry;
    UCHAR* userSlotBlock;
    UCHAR* dumpArena;
    UCHAR platformAnswer;
    UCHAR refuseDumpPointers;
    PlatformTimerList timers;
    Wcdl::ACPI acpi;
    FeatureTable featureTable;
    EventNotifier notifier;
    volatile short userCount;
    USHORT tableIndex;
    ULONG pciBusNumber;
    ULONG pciSlotNumber;
    UCHAR pciConfig[256];
    ULONG dumpMode;
    DumpContextBlock dumpBlock;
    LONG platformGeneration;  // platform word 1: nothing sets it
    LONG platformType;        // platform word 2: nothing sets it
    ULONG driveLogCapacity;
    ULONG driveLogUsed;
    QueuedSpinLock driveLogLock;  // the context's lock: guards the drive-log block

    // State the layers keep per controller.
    AcceleratedVolumeFeature acceleratedVolume;
    UCHAR featureStatus[2];  // cleared by find-adapter
    UCHAR usageInUse;        // a unit holds the dump-file usage
    ULONG storageMode;       // 1 or 2: disks report the storage identity flag
    UCHAR skipVpdBlockLimits;
    struct {
        UCHAR present;
        UCHAR entryCount;
        FirmwareDiskEntry entries[3];
    } firmwareDisks;
    struct {
        UCHAR present;
        UCHAR entryCount;
        DeferredStartEntry entries[8];
    } deferredStart;
    PoFxSettings poFx;
    void* deviceAttentionInterfaces[3];
    DeviceAttentionRegistration deviceAttention;
    void* sharedInterruptSlot;  // the RAID port layer's shared interrupt record
    ULONG hostMemoryBufferBudgetPages;
    ULONG hostMemoryBufferPagesUsed;
    DriveLogBlock* driveLog;  // the NVMe driver's directory block
    // The non-volatile cache engine's way of building classifiers (empty
    // until an engine that has them fills it).
    IoClassifierFactory ioClassifierFactory{};

    PlatformContext(const PlatformContext&) = delete;
    PlatformContext& operator=(const PlatformContext&) = delete;

private:
    PlatformContext(void* hwDeviceExtension, PORT_CONFIGURATION_INFORMATION* portConfig, USHORT index,
                    const char* portName);
    void destroy();
    bool takeOverDumpBlock(const UCHAR* dumpData);
    void prepareDumpBlock();
    void markDumpMemory(const void* dumpData);
    void readPciConfig();
    bool addUser(void* hwDeviceExtension, const char* portName);
};

// The OS level of the running system (1..7), or of the dump stack in the crash-dump instance.
LONG getOsLevel(PORT_CONFIGURATION_INFORMATION* portConfig);

[[noreturn]] void bugCheckInvalidDumpContext(ULONG reason, const void* block);

// Whether the extension is a user of any live context.
bool isPlatformContextUser(void* hwDeviceExtension);

extern volatile ULONG driveAttentionRegistered;
