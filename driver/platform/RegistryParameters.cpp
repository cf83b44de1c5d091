/*
 * Keeps the driver's tunable values, reads them from the registry at load, and writes values back
 * from a system worker thread. A write takes a node from a pool, is counted, and is queued as a
 * work item; the worker stores the value, returns the node and lowers the count. The pool, the
 * count and the closing flag share one lock, and destroy waits for the count to reach 0 before it
 * frees the pool. Separate functions at the end follow the ACPI RSDT key down to its first leaf,
 * using one caller buffer for both query results and path.
 */
#include "platform/RegistryParameters.h"

#include <string.h>

#include <new>

#include "nt/kernel.h"
#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"

namespace {

// {9C4B7E12-3F5A-4D0C-8E6B-2A1F7C9D5B40}
constexpr GUID kTraceGuid = {0x9c4b7e12, 0x3f5a, 0x4d0c, {0x8e, 0x6b, 0x2a, 0x1f, 0x7c, 0x9d, 0x5b, 0x40}};
constexpr UCHAR kLevelError = 2;
constexpr LONGLONG kWriteDrainPoll = 10000;  // 1 ms in 100 ns units

// Looks at no more than limit bytes, so a name without a terminator cannot lead the scan further.
size_t boundedLength(const char* s, size_t limit) {
    size_t n = 0;
    while (n < limit && s[n] != '\0') ++n;
    return n;
}

}  // namespace

// The rows must stay in the order of the fields in valueSlot, since the index is all that ties
// them together. One number is set by init, the other by load when the registry has no value; they
// differ only for CsQelF1Latency.
const RegistryParameters::ValueInfo RegistryParameters::kValues[kValueCount] = {
    {"CsQelF1Latency", 128, 3000000},
    {"CsQelEnabled", 0, 0},
    {"UnitAdaptiveRtd3Disabled", 0, 0},
    {"UnitMinimumPowerCyclePeriodInMS", 300000, 300000},
    {"UnitMinIdleTimeoutInMS", 5000, 5000},
    {"AdapterMinIdleTimeoutInMS", 300000, 300000},
    {"PcieRtd3Enabled", 0, 0},
    {"NVMeAllEnable", 0, 0},
    {"PersistentStatsEnabled", 1, 1},
    {"NuvellSmartTimer", 86400000, 86400000},
    {"ExposeAtaLockedNVMeDrives", 0, 0},
};

// The table is built on each call because it holds addresses inside this object. init and load use
// the result unchecked, as their index stays below kValueCount.
ULONG* RegistryParameters::valueSlot(ULONG index) {
    ULONG* const fields[kValueCount] = {&CsQelF1Latency,
                                        &CsQelEnabled,
                                        &UnitAdaptiveRtd3Disabled,
                                        &UnitMinimumPowerCyclePeriodInMS,
                                        &UnitMinIdleTimeoutInMS,
                                        &AdapterMinIdleTimeoutInMS,
                                        &PcieRtd3Enabled,
                                        &NVMeAllEnable,
                                        &PersistentStatsEnabled,
                                        &NuvellSmartTimer,
                                        &ExposeAtaLockedNVMeDrives};
    return index < kValueCount ? fields[index] : nullptr;
}

// Without an owner, in crash-dump mode or when the allocation fails, writeNodePool stays null. The
// values are set all the same, and writeDword then returns false.
void RegistryParameters::init(void* extension, PoolOwner* owner) {
    hwDeviceExtension = extension;
    writeNodePool = nullptr;
    poolOwner = owner;
    outstandingWrites = 0;
    closing = 0;
    lock.init();
    for (ULONG i = 0; i < kValueCount; ++i) *valueSlot(i) = kValues[i].initial;
    if (isCrashdumpMode() || owner == nullptr) return;
    void* memory = allocatePool(owner, sizeof(BlockPool), kBlockPoolTag);
    if (memory == nullptr) return;
    // The memory is raw pool, so the object is constructed in place; destroy gives it back through
    // the same owner.
    writeNodePool = new (memory) BlockPool;
    writeNodePool->init(owner, kWriteNodeBytes, kWriteNodeInitialCount, kWriteNodeAlignmentShift);
}

LONG RegistryParameters::writesOutstanding() {
    QueuedSpinLockGuard guard(&lock);
    return outstandingWrites;
}

// Does nothing without a pool, so a second call after a completed one is harmless.
void RegistryParameters::destroy() {
    if (writeNodePool == nullptr) return;
    {
        // writeDword tests closing under this lock before it counts a write, so the count can only
        // fall from here on and the wait below can end.
        QueuedSpinLockGuard guard(&lock);
        closing = 1;
    }
    // A write's worker runs on a system thread and hands its node back to the
    // pool; the pool may only go once the last of them has done so.
    while (writesOutstanding() > 0) {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            // Nothing can be waited for here: keeping the pool (a leak the
            // unload reports) is better than freeing what a worker will use.
            traceLine(kLevelError, kTraceGuid, 2,
                      "RegistryParameters::destroy: %d deferred writes outstanding above PASSIVE_LEVEL; pool kept",
                      static_cast<int>(writesOutstanding()));
            // The pool pointer stays set, so late workers can still return their nodes, and a
            // later call at PASSIVE_LEVEL can finish the job.
            return;
        }
        LARGE_INTEGER interval;
        // A negative interval is relative to now.
        interval.QuadPart = -kWriteDrainPoll;
        KeDelayExecutionThread(KernelMode, FALSE_B, &interval);
    }
    writeNodePool->destroy();
    if (!isCrashdumpMode()) freePool(poolOwner, writeNodePool);
    writeNodePool = nullptr;
}

// On false the output is 0 if the pointer was given, so a caller must test the result to tell a
// stored 0 from a missing value.
bool RegistryParameters::readDword(const char* valueName, ULONG* value) {
    if (valueName == nullptr || value == nullptr) return false;
    *value = 0;
    if (isCrashdumpMode()) return false;
    ULONG length = sizeof(ULONG);
    UCHAR* buffer = StorPortAllocateRegistryBuffer(hwDeviceExtension, &length);
    if (buffer == nullptr) return false;
    memset(buffer, 0, sizeof(ULONG));
    // Set again because the allocation received its address and may have changed it.
    length = sizeof(ULONG);
    bool result = false;
    // The 1 selects the driver-wide value rather than one kept for this adapter.
    if (StorPortRegistryRead(hwDeviceExtension, reinterpret_cast<UCHAR*>(const_cast<char*>(valueName)), 1, REG_DWORD,
                             buffer, &length)) {
        ULONG read;
        memcpy(&read, buffer, sizeof(read));
        // 0xFFFFFFFF is how an absent value is marked in the parameters key.
        if (read != 0xFFFFFFFF) {
            *value = read;
            result = true;
        }
    }
    StorPortFreeRegistryBuffer(hwDeviceExtension, buffer);
    return result;
}

// Replaces what init set. A missing CsQelF1Latency goes from 128 to 3000000, while a stored 0 is
// kept as 0.
void RegistryParameters::load() {
    for (ULONG i = 0; i < kValueCount; ++i) {
        ULONG value = 0;
        *valueSlot(i) = readDword(kValues[i].name, &value) ? value : kValues[i].loadDefault;
    }
}

// Takes the lock itself, as freeWriteNode does, so neither may be called with the lock held.
RegistryWriteNode* RegistryParameters::allocWriteNode() {
    if (writeNodePool == nullptr) return nullptr;
    QueuedSpinLockGuard guard(&lock);
    return static_cast<RegistryWriteNode*>(writeNodePool->alloc());
}

void RegistryParameters::freeWriteNode(RegistryWriteNode* node) {
    if (node == nullptr || writeNodePool == nullptr) return;
    QueuedSpinLockGuard guard(&lock);
    writeNodePool->free(node);
}

// Allocating the work item is the last step that can fail, so after false the caller has only the
// node to give back.
bool RegistryParameters::prepareWrite(RegistryWriteNode* node, const char* valueName) {
    if (node == nullptr || valueName == nullptr) return false;
    // The length includes the terminator. A name of exactly kMaxValueNameBytes characters is
    // refused, and one character less still fits.
    const size_t length = boundedLength(valueName, kMaxValueNameBytes + 1) + 1;
    if (length > kMaxValueNameBytes) return false;
    memset(node, 0, sizeof(*node));
    PVOID adapter = nullptr;
    if (StorPortGetDeviceObjects(hwDeviceExtension, &adapter, nullptr, nullptr) != STOR_STATUS_SUCCESS ||
        adapter == nullptr) {
        return false;
    }
    node->workItem = IoAllocateWorkItem(static_cast<DEVICE_OBJECT*>(adapter));
    if (node->workItem == nullptr) return false;
    node->hwDeviceExtension = hwDeviceExtension;
    memcpy(node->valueName, valueName, length);
    node->owner = this;
    return true;
}

// True means that the write was queued, not that the value has reached the registry.
bool RegistryParameters::writeDword(const char* valueName, ULONG value) {
    if (isCrashdumpMode()) return false;
    {
        QueuedSpinLockGuard guard(&lock);
        if (closing) return false;
    }
    RegistryWriteNode* node = allocWriteNode();
    if (node == nullptr) return false;
    if (!prepareWrite(node, valueName)) {
        freeWriteNode(node);
        return false;
    }
    node->dwordValue = value;
    node->stringLength = 0;
    {
        QueuedSpinLockGuard guard(&lock);
        // destroy may have set the flag since the first test. Testing and counting in one hold of
        // the lock keeps a write from being added behind its back.
        if (closing) {
            IoFreeWorkItem(node->workItem);
            // Goes to the pool directly: freeWriteNode would take the lock already held here and
            // spin forever.
            writeNodePool->free(node);
            return false;
        }
        // Counted before queueing, because the worker may finish before IoQueueWorkItem returns.
        // It would then find 0, skip its decrement, and leave a count that destroy waits on
        // without end.
        ++outstandingWrites;
    }
    // From here the node belongs to the worker and must not be touched.
    IoQueueWorkItem(node->workItem, writeWorker, DelayedWorkQueue, node);
    return true;
}

void RegistryParameters::writeWorker(DEVICE_OBJECT*, PVOID context) {
    auto* node = static_cast<RegistryWriteNode*>(context);
    // Copied out because the node goes back to the pool while the owner's lock and count are still
    // needed.
    RegistryParameters* self = node->owner;
    const bool isString = node->stringLength != 0;
    // The string data field holds at most 40 bytes, whatever the node says.
    const ULONG stringLength = node->stringLength > sizeof(node->stringData) ? sizeof(node->stringData) : node->stringLength;
    // A string of 40 bytes asks for 82 and passes 40 to the write; a dword asks for 4.
    ULONG size = isString ? 2 * stringLength + 2 : sizeof(ULONG);
    UCHAR* buffer = StorPortAllocateRegistryBuffer(node->hwDeviceExtension, &size);
    if (buffer != nullptr) {
        memset(buffer, 0, isString ? 2 * stringLength + 2 : sizeof(ULONG));
        auto* name = reinterpret_cast<UCHAR*>(node->valueName);
        if (isString) {
            memcpy(buffer, node->stringData, stringLength);
            if (!StorPortRegistryWrite(node->hwDeviceExtension, name, 1, REG_SZ, buffer, stringLength)) {
                traceLine(kLevelError, kTraceGuid, 1, "RegistryParameters::writeWorker: writing %s failed",
                          node->valueName);
            }
        } else {
            memcpy(buffer, &node->dwordValue, sizeof(ULONG));
            StorPortRegistryWrite(node->hwDeviceExtension, name, 1, REG_DWORD, buffer, sizeof(ULONG));
        }
        StorPortFreeRegistryBuffer(node->hwDeviceExtension, buffer);
    }
    // Must come before the node is returned, since the pointer is stored in the node. A work item
    // may be freed by its own routine. This also runs when no registry buffer was available.
    IoFreeWorkItem(node->workItem);
    // The node's return and the count go together: once the count reaches 0
    // nothing of this write touches the block any more.
    QueuedSpinLockGuard guard(&self->lock);
    if (self->writeNodePool != nullptr) self->writeNodePool->free(node);
    // A node queued by hand (not through writeDword) was never counted.
    if (self->outstandingWrites > 0) --self->outstandingWrites;
}

// ---------------------------------------------------------------- ACPI root table copy

namespace {

constexpr WCHAR kRsdtPath[] = u"\\Registry\\Machine\\Hardware\\ACPI\\RSDT";

// The buffer's first kRsdtInfoBytes take query results and the path follows them, so a query
// limited to that size leaves the path intact.
WCHAR* pathArea(UCHAR* buffer) { return reinterpret_cast<WCHAR*>(buffer + kRsdtInfoBytes); }

ULONG pathChars(const WCHAR* path) {
    ULONG n = 0;
    while (n < kRsdtPathChars && path[n] != 0) ++n;
    return n;
}

// On success the caller owns the handle and must close it.
bool openPath(UCHAR* buffer, HANDLE* key) {
    WCHAR* path = pathArea(buffer);
    UNICODE_STRING name;
    name.Length = static_cast<USHORT>(pathChars(path) * sizeof(WCHAR));
    // Counts one character more than the longest path, for the terminator.
    name.MaximumLength = static_cast<USHORT>((kRsdtPathChars + 1) * sizeof(WCHAR));
    name.Buffer = path;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return NT_SUCCESS(ZwOpenKey(key, GENERIC_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &attributes));
}

}  // namespace

// Needed before each fresh search, because readRegistryLeafValue lengthens the path in place and
// would otherwise start where the last search ended.
void initRsdtRegistryPath(UCHAR* buffer) {
    memset(buffer, 0, kRsdtReadBufferBytes);
    memcpy(pathArea(buffer), kRsdtPath, sizeof(kRsdtPath));
}

// Follows the first subkey of each level until a key has none, then leaves that key's first value,
// as KEY_VALUE_PARTIAL_INFORMATION, at the start of the buffer. Needs PASSIVE_LEVEL, like the Zw
// registry calls it makes.
bool readRegistryLeafValue(UCHAR* buffer) {
    // The tables sit a fixed few levels down (signature, OEM id, table id,
    // revision); the bound only stops a looping registry.
    for (ULONG depth = 0; depth < kRsdtPathChars; ++depth) {
        HANDLE key = nullptr;
        if (!openPath(buffer, &key)) return false;
        ULONG result = 0;
        if (!NT_SUCCESS(ZwQueryKey(key, KeyFullInformation, buffer, kRsdtInfoBytes, &result))) {
            ZwClose(key);
            return false;
        }
        const auto* full = reinterpret_cast<const KEY_FULL_INFORMATION*>(buffer);
        if (full->SubKeys == 0) {
            ZwClose(key);
            if (!openPath(buffer, &key)) return false;
            // A value too large for the area yields a warning status, which NT_SUCCESS rejects, so
            // true means that the whole value is present. A leaf key without values gives false as
            // well.
            NTSTATUS status = ZwEnumerateValueKey(key, 0, KeyValuePartialInformation, buffer, kRsdtInfoBytes, &result);
            ZwClose(key);
            return NT_SUCCESS(status);
        }
        // Overwrites the key information, so the subkey count has to be tested before this call.
        NTSTATUS status = ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, kRsdtInfoBytes, &result);
        ZwClose(key);
        if (!NT_SUCCESS(status)) return false;
        const auto* basic = reinterpret_cast<const KEY_BASIC_INFORMATION*>(buffer);
        // The name's length is the registry's word: it must lie inside what was
        // returned and leave the path within its 128 characters.
        const ULONG nameChars = basic->NameLength / sizeof(WCHAR);
        if (basic->NameLength > kRsdtInfoBytes - offsetof(KEY_BASIC_INFORMATION, Name)) return false;
        WCHAR* path = pathArea(buffer);
        const ULONG used = pathChars(path);
        // The starting path has 36 characters, so a 6-character subkey makes 36 + 1 + 6 = 43. A
        // path of exactly kRsdtPathChars is allowed, with its terminator in the extra place.
        if (used + 1 + nameChars > kRsdtPathChars) return false;
        path[used] = u'\\';
        memcpy(path + used + 1, basic->Name, nameChars * sizeof(WCHAR));
        path[used + 1 + nameChars] = 0;
    }
    return false;
}
