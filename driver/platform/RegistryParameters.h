// The controller-wide registry parameters (REG_DWORD values under the
// adapter's Parameters\Device key) that several layers read, the one routine
// every layer reads such a value with, and deferred writes: code at
// DISPATCH_LEVEL hands a write to a work item that runs at PASSIVE_LEVEL.
// The crash-dump instance neither reads nor writes the registry.
#pragma once

#include "nt/registry.h"
#include "nt/workitem.h"
#include "platform/BlockPool.h"
#include "platform/QueuedSpinLock.h"

class RegistryParameters;

// One deferred write: a block of the write-node pool.
struct RegistryWriteNode {
    char valueName[40];  // ANSI, NUL-terminated
    char stringData[40];  // REG_SZ data
    ULONG stringLength;  // bytes; 0 = a REG_DWORD write
    ULONG dwordValue;
    void* hwDeviceExtension;
    IO_WORKITEM* workItem;
    RegistryParameters* owner;
};
static_assert(sizeof(RegistryWriteNode) == 112);
static_assert(offsetof(RegistryWriteNode, stringData) == 0x28);
static_assert(offsetof(RegistryWriteNode, stringLength) == 0x50);
static_assert(offsetof(RegistryWriteNode, dwordValue) == 0x54);
static_assert(offsetof(RegistryWriteNode, hwDeviceExtension) == 0x58);
static_assert(offsetof(RegistryWriteNode, workItem) == 0x60);
static_assert(offsetof(RegistryWriteNode, owner) == 0x68);

class RegistryParameters {
public:
    static constexpr ULONG kValueCount = 11;
    static constexpr ULONG kMaxValueNameBytes = 40;  // with the NUL
    static constexpr ULONG kWriteNodeBytes = sizeof(RegistryWriteNode);
    static constexpr ULONG kWriteNodeInitialCount = 5;
    static constexpr ULONG kWriteNodeAlignmentShift = 6;

    // Seeds the initial values and, outside the crash-dump instance, creates
    // the write-node pool charged to the pool owner (no pool: writes fail).
    void init(void* hwDeviceExtension, PoolOwner* poolOwner);
    // Refuses further writes, waits (PASSIVE_LEVEL) for the deferred writes
    // still queued or running, then gives the write-node pool back: a queued
    // write's node lives in that pool and its worker returns the node to it.
    void destroy();

    bool readDword(const char* valueName, ULONG* value);
    void load();
    bool writeDword(const char* valueName, ULONG value);

    RegistryWriteNode* allocWriteNode();
    bool prepareWrite(RegistryWriteNode* node, const char* valueName);
    void freeWriteNode(RegistryWriteNode* node);
    static void writeWorker(DEVICE_OBJECT* deviceObject, PVOID node);
    // Deferred writes queued whose worker has not yet returned its node.
    LONG writesOutstanding();

    // The value table: name, initial value, default when absent at load.
    struct ValueInfo {
        const char* name;
        ULONG initial;
        ULONG loadDefault;
    };
    static const ValueInfo kValues[kValueCount];
    // The field of the value with this table index (null beyond the table).
    ULONG* valueSlot(ULONG index);

    void* hwDeviceExtension;
    BlockPool* writeNodePool;
    QueuedSpinLock lock;
    PoolOwner* poolOwner;

    ULONG CsQelF1Latency;
    ULONG CsQelEnabled;
    ULONG UnitAdaptiveRtd3Disabled;
    ULONG UnitMinimumPowerCyclePeriodInMS;
    ULONG UnitMinIdleTimeoutInMS;
    ULONG AdapterMinIdleTimeoutInMS;
    ULONG PcieRtd3Enabled;
    ULONG NVMeAllEnable;
    ULONG PersistentStatsEnabled;
    ULONG NuvellSmartTimer;
    ULONG ExposeAtaLockedNVMeDrives;

    // Guarded by the lock: writes queued and not yet finished, and whether the
    // block is going away (no new write is queued then).
    LONG outstandingWrites;
    UCHAR closing;
};

// The firmware's ACPI root table as the kernel copies it into the registry,
// read on a caller's 1536-byte buffer: the first 1024 bytes receive key and
// value information, the last 512 hold the UTF-16 key path (128 characters at
// most). PASSIVE_LEVEL.
constexpr ULONG kRsdtReadBufferBytes = 1536;
constexpr ULONG kRsdtInfoBytes = 1024;
constexpr ULONG kRsdtPathChars = 128;
void initRsdtRegistryPath(UCHAR* buffer);
// Descends the first subkeys to the leaf and reads its first value's partial
// information into the first 1024 bytes; false on any failure.
bool readRegistryLeafValue(UCHAR* buffer);
