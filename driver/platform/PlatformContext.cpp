/*
 * Keeps one shared context per PCI bus and slot, used jointly by the driver layers that serve that
 * controller. The first acquire constructs the context in static storage, later ones join as
 * users, and the release that drops the user count to zero destroys it. In a normal system the
 * constructor allocates memory and describes it in a dump block; in a dump it takes over such a
 * block and borrows the memory it points to. The remaining code looks up contexts by user, hands
 * out dump slots and registers bug-check callbacks for the drive log.
 */
#include "platform/PlatformContext.h"
#include "platform/IoClassifierImpl.h"

#include <new>
#include <string.h>

#include "nt/pci.h"
#include "nt/version.h"
#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"
#include "platform/ControllerIds.h"

volatile ULONG driveAttentionRegistered = 0;

namespace {

constexpr GUID kTraceGuid = {0x3a9e6c27, 0x40b1, 0x4d85, {0xa6, 0x12, 0x7f, 0x0b, 0x2c, 0x58, 0x91, 0x06}};

// Context n always lives in storage n.
alignas(PlatformContext) UCHAR contextStorage[kPlatformContexts][sizeof(PlatformContext)];
// A null entry means that the storage of the same index is free for a new context.
PlatformContext* contextTable[kPlatformContexts];
volatile LONG liveContextCount = 0;

// Port configurations older than this one end before the fields the dump block needs.
constexpr ULONG kPortConfigWithDumpFields = 224;

}  // namespace

// Maps the system version to a small level that gates features; the constructor and destroy() use
// the dump block only from level 3 up. During a dump the version is not asked: the length of the
// port configuration alone decides between 1 and 3.
LONG getOsLevel(PORT_CONFIGURATION_INFORMATION* portConfig) {
    if (isCrashdumpMode()) {
        return (portConfig == nullptr || portConfig->Length < kPortConfigWithDumpFields) ? 1 : 3;
    }
    // The newest version is tested first because a later system also passes the tests for earlier
    // ones. A system at 0x06020000 fails the first four tests and returns 3; in ascending order it
    // would stop at 1.
    if (RtlIsServicePackVersionInstalled(0x0A00000C)) return 7;
    if (RtlIsServicePackVersionInstalled(0x0A000008)) return 6;
    if (RtlIsNtDdiVersionAvailable(0x0A000000)) return 5;
    if (RtlIsNtDdiVersionAvailable(0x06030000)) return 4;
    if (RtlIsNtDdiVersionAvailable(0x06020000)) return 3;
    if (RtlIsNtDdiVersionAvailable(0x06010000)) return 2;
    if (RtlIsNtDdiVersionAvailable(0x06000000)) return 1;
    return 0;
}

// KeBugCheckEx does not return, so callers need no error path after this call. The reason tells
// which check failed and the block's address goes into the bug-check parameters.
void bugCheckInvalidDumpContext(ULONG reason, const void* block) {
    KeBugCheckEx(kBugCheckInvalidDumpContext, reason, reinterpret_cast<ULONG_PTR>(block), 0, 0);
}

// ---------------------------------------------------------------- table

PlatformContext* PlatformContext::acquire(void* hwDeviceExtension, PORT_CONFIGURATION_INFORMATION* portConfig,
                                          const char* portName) {
    if (hwDeviceExtension == nullptr || portConfig == nullptr) {
        return nullptr;
    }
    // Bus and slot numbers identify the controller, so layers with different device extensions
    // meet in the same context.
    for (PlatformContext* context : contextTable) {
        if (context == nullptr || context->pciBusNumber != portConfig->SystemIoBusNumber ||
            context->pciSlotNumber != portConfig->SlotNumber) {
            continue;
        }
        // A repeated acquire by the same extension returns the context without raising userCount,
        // so a single release undoes any number of acquires by that extension.
        for (const PlatformUser& user : context->users) {
            if (user.hwDeviceExtension == hwDeviceExtension) {
                return context;
            }
        }
        if (!context->addUser(hwDeviceExtension, portName)) {
            // A layer that is not a user must not hold the context: the last user's release
            // would destroy it underneath.
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "PlatformContext::acquire: %s refused, %u users already",
                      portName != nullptr ? portName : "?", kPlatformContextUsers);
            return nullptr;
        }
        return context;
    }
    for (USHORT n = 0; n < kPlatformContexts; ++n) {
        if (contextTable[n] != nullptr) {
            continue;
        }
        // The constructor enters the caller as user 0 and starts userCount at 1, so addUser is not
        // called here.
        auto* context = new (contextStorage[n]) PlatformContext(hwDeviceExtension, portConfig, n, portName);
        InterlockedIncrement(&liveContextCount);
        // The entry is set only after construction has finished, so findByUser cannot return a
        // half-built context.
        contextTable[n] = context;
        return context;
    }
    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "PlatformContext::acquire: no free context for bus %u slot %u",
              portConfig->SystemIoBusNumber, portConfig->SlotNumber);
    return nullptr;
}

bool PlatformContext::addUser(void* hwDeviceExtension, const char* portName) {
    // An entry is taken atomically and only when free: a layer that left out of order leaves a
    // hole that the next one fills, and a live entry is never overwritten.
    for (PlatformUser& user : users) {
        if (user.hwDeviceExtension != nullptr) {
            continue;
        }
        // If another layer takes the entry between the test above and this exchange, the exchange
        // returns that layer's pointer and the loop tries the next entry.
        if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&user.hwDeviceExtension),
                                              hwDeviceExtension, nullptr) == nullptr) {
            user.portName = portName;
            // Counted only after the entry is won, so a refused layer leaves userCount as it was.
            __atomic_add_fetch(&userCount, 1, __ATOMIC_SEQ_CST);
            registerTimerListExtension(&timers, hwDeviceExtension);
            return true;
        }
    }
    return false;
}

// Finds the context through its user entry, so the caller passes only its own extension. An
// extension that is not a user changes nothing.
void PlatformContext::release(void* hwDeviceExtension) {
    if (hwDeviceExtension == nullptr) {
        return;
    }
    for (PlatformContext* context : contextTable) {
        if (context == nullptr) {
            continue;
        }
        for (PlatformUser& user : context->users) {
            if (user.hwDeviceExtension != hwDeviceExtension) {
                continue;
            }
            // Clearing the pointer frees the entry for addUser.
            user.hwDeviceExtension = nullptr;
            user.portName = nullptr;
            unregisterTimerListExtension(hwDeviceExtension);
            // The subtraction returns the new count, so just one caller sees zero. With two users,
            // the first release goes from 2 to 1 and keeps the context; the second goes from 1 to
            // 0 and destroys it.
            if (__atomic_sub_fetch(&context->userCount, 1, __ATOMIC_SEQ_CST) == 0 &&
                context->tableIndex < kPlatformContexts) {
                InterlockedDecrement(&liveContextCount);
                // The entry is emptied before destroy() so that lookups stop finding the context
                // while it is taken apart.
                contextTable[context->tableIndex] = nullptr;
                context->destroy();
            }
            return;
        }
    }
}

PlatformContext* PlatformContext::findByUser(void* hwDeviceExtension) {
    // Free user entries hold null, so a null argument would otherwise match one of them.
    if (hwDeviceExtension == nullptr) {
        return nullptr;
    }
    for (PlatformContext* context : contextTable) {
        if (context == nullptr) {
            continue;
        }
        for (const PlatformUser& user : context->users) {
            if (user.hwDeviceExtension == hwDeviceExtension) {
                return context;
            }
        }
    }
    return nullptr;
}

bool isPlatformContextUser(void* hwDeviceExtension) { return PlatformContext::findByUser(hwDeviceExtension) != nullptr; }

// Forgets the contexts without running destroy(), so memory, timers and callbacks they hold are
// not given back. Call it only while no context is live.
void PlatformContext::resetTable() {
    memset(contextTable, 0, sizeof(contextTable));
    liveContextCount = 0;
}

PlatformContext* PlatformContext::tableEntry(ULONG index) {
    return index < kPlatformContexts ? contextTable[index] : nullptr;
}

LONG PlatformContext::liveContexts() { return liveContextCount; }

// A user's slot has the same index as its entry in users: the user in entry 2 gets the bytes from
// 2 * kUserSlotBytes on. The result is null, with a size of 0, when the extension is not a user or
// there is no slot block.
UCHAR* PlatformContext::getUserDumpSlot(PlatformContext* context, void* hwDeviceExtension, ULONG* size) {
    if (size != nullptr) {
        *size = 0;
    }
    if (context == nullptr) {
        return nullptr;
    }
    ULONG slots = context->dumpBlock.userSlotBlockSize / kUserSlotBytes;
    if (slots != kUserSlots) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "PlatformContext::getUserDumpSlot: %u slots", slots);
    }
    // The block may have been written by another instance with a different slot count, so the
    // smaller count bounds the search. A recorded size of 0 gives no slots and the loop does not
    // run.
    ULONG limit = slots < kUserSlots ? slots : kUserSlots;
    for (ULONG i = 0; i < limit; ++i) {
        if (context->users[i].hwDeviceExtension == hwDeviceExtension && context->userSlotBlock != nullptr) {
            if (size != nullptr) {
                *size = kUserSlotBytes;
            }
            return context->userSlotBlock + kUserSlotBytes * i;
        }
    }
    return nullptr;
}

bool PlatformContext::addDriveLogCallback(DriveLogBlock* block, PKBUGCHECK_REASON_CALLBACK_ROUTINE routine) {
    if (block == nullptr || routine == nullptr) {
        return false;
    }
    // Records fill in order, so the count is also the index of the next free one.
    ULONG count = block->recordCount;
    if (count >= kDriveLogRecords) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4, "PlatformContext::addDriveLogCallback: all %u records in use",
                  kDriveLogRecords);
        return false;
    }
    DriveLogRecord& record = block->records[count];
    // The kernel accepts a callback record only in its empty state, which is 0.
    record.callback.State = 0;
    // Static because the kernel keeps the pointer to this name for as long as the record is
    // registered.
    static const UCHAR component[] = "DriveLog";
    if (!KeRegisterBugCheckReasonCallback(&record.callback, routine, KbCallbackSecondaryDumpData, component)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 5, "PlatformContext::addDriveLogCallback: record %u not registered",
                  count);
        return false;
    }
    // Raised only after success, so destroy() deregisters only records that the kernel accepted,
    // and a failed record is tried again by the next call.
    block->recordCount = count + 1;
    return true;
}

bool PlatformContext::readRegistryDword(const char* name, ULONG* value) { return registry.readDword(name, value); }

// The vendor ID is the first little-endian word of PCI configuration space and the device ID the
// second: bytes 34 12 read as 0x1234. Copying avoids any alignment demand on pciConfig.
USHORT PlatformContext::pciVendorId() const {
    USHORT id;
    memcpy(&id, pciConfig, 2);
    return id;
}

USHORT PlatformContext::pciDeviceId() const {
    USHORT id;
    memcpy(&id, pciConfig + 2, 2);
    return id;
}

// ---------------------------------------------------------------- construction

PlatformContext::PlatformContext(void* hwDeviceExtension, PORT_CONFIGURATION_INFORMATION* portConfig, USHORT index,
                                 const char* portName)
    : users{},
      poolOwner{0, hwDeviceExtension},
      osLevel(0),
      registry(),
      userSlotBlock(nullptr),
      dumpArena(nullptr),
      platformAnswer(0),
      refuseDumpPointers(0),
      timers(),
      acpi(hwDeviceExtension, &poolOwner),
      featureTable(this),
      notifier(&poolOwner, getOsLevel(portConfig)),
      userCount(1),
      tableIndex(index),
      pciBusNumber(portConfig->SystemIoBusNumber),
      pciSlotNumber(portConfig->SlotNumber),
      pciConfig{},
      dumpMode(portConfig->DumpMode),
      dumpBlock(),
      platformGeneration(0),
      platformType(0),
      driveLogCapacity(isCrashdumpMode() ? 0 : kDriveLogCapacity),
      driveLogUsed(0),
      driveLogLock(),
      acceleratedVolume{},
      featureStatus{},
      usageInUse(0),
      storageMode(0),
      skipVpdBlockLimits(0),
      firmwareDisks{},
      deferredStart{},
      poFx{},
      deviceAttentionInterfaces{},
      deviceAttention{},
      sharedInterruptSlot(nullptr),
      hostMemoryBufferBudgetPages(isCrashdumpMode() ? 0 : kHostMemoryBufferBudgetPages),
      hostMemoryBufferPagesUsed(0),
      driveLog(nullptr) {
    // Must be set before readPciConfig, which passes the extension of user 0 to StorPort.
    users[0] = {hwDeviceExtension, portName};
    registerTimerListExtension(&timers, hwDeviceExtension);
    const bool crashdump = isCrashdumpMode();
    const auto* dumpData = static_cast<const UCHAR*>(portConfig->MiniportDumpData);

    // Must precede the takeover, which would otherwise be wiped. It also sets the state of the
    // fields that a shorter block does not cover.
    dumpBlock.clear();
    // The dump instance takes its arena from the block, so the block is checked before anything
    // of it is used.
    if (crashdump && dumpData != nullptr && takeOverDumpBlock(dumpData)) {
        // Crash dumps work in the upper half and the other dump modes in the lower, so they do not
        // overwrite each other. An arena of 0x10000 bytes gives a crash dump the 0x8000 bytes from
        // offset 0x8000.
        ULONG half = dumpBlock.arenaSize / 2;
        setDumpArena(dumpBlock.arenaAddress + (dumpMode == DUMP_MODE_CRASH ? half : 0),
                     dumpBlock.arenaAddress != nullptr ? half : 0);
    }

    osLevel = getOsLevel(portConfig);
    registry.init(hwDeviceExtension, &poolOwner);
    timers.init(hwDeviceExtension);
    driveLogLock.init();

    UCHAR answer = 0;
    // When the query fails, platformAnswer keeps its initial 0, and so does refuseDumpPointers.
    if (StorPortQueryDumpPolicy(hwDeviceExtension, 1, &answer) == STOR_STATUS_SUCCESS) {
        platformAnswer = answer;
    }
    refuseDumpPointers = platformAnswer;
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 6, "PlatformContext::PlatformContext: dump-pointer policy %u",
              platformAnswer);

    if (!crashdump) {
        ioClassifierFactory = IoClassifierImpl::factory();
        notifier.createDebounceTimer(&timers);
        // Must come before prepareDumpBlock, which copies these bytes into the block for the dump
        // instance.
        readPciConfig();
    }

    if (osLevel >= 3) {
        if (!crashdump) {
            prepareDumpBlock();
        } else if (dumpData != nullptr) {
            // The copy saved by the normal instance is preferred; the bus is read only when the
            // block carries none.
            if (dumpBlock.hasPciCopy()) {
                memcpy(pciConfig, dumpBlock.pciConfig, sizeof(pciConfig));
            } else {
                readPciConfig();
            }
            // Borrowed from the normal instance, which is why destroy() does not free it during a
            // dump.
            userSlotBlock = dumpBlock.userSlotBlock;
            markDumpMemory(dumpData);
        }
    }

    // The logger lives inside dumpBlock, so it is initialized only after the block has been
    // prepared or taken over.
    dumpBlock.traceLogger.initialize(this, dumpMode);
    // Needs the device ID, so pciConfig must be filled by now.
    featureTable.load(pciDeviceId(), hwDeviceExtension);

    bool remapping = isRemappingControllerDeviceId(pciDeviceId());
    acpi.isRemappingController = remapping ? 1 : 0;
    // The flag is 0 only for remapping controllers other than the one ID named here.
    acpi.layoutFlag = (!remapping || pciDeviceId() == kRemappingControllerWithVolumeObjects) ? 1 : 0;
    if (!crashdump && KeGetCurrentIrql() <= APC_LEVEL) {
        acpi.enumerateChildren();
    }
}

// Returns only for an accepted block: a wrong signature stops the system with reason 1, and a
// block that fails isValid() with reason 2.
bool PlatformContext::takeOverDumpBlock(const UCHAR* dumpData) {
    ULONG signature;
    memcpy(&signature, dumpData, 4);
    if (signature != kDumpContextSignature) {
        bugCheckInvalidDumpContext(1, dumpData);
    }
    // An older normal instance may have written a shorter block: take what it says it wrote.
    ULONG size;
    memcpy(&size, dumpData + offsetof(DumpContextBlock, size), 4);
    // The upper bound keeps a longer block from a newer normal instance from running past the end
    // of dumpBlock.
    ULONG copy = size < kDumpContextBlockBytes ? size : kDumpContextBlockBytes;
    memcpy(static_cast<void*>(&dumpBlock), dumpData, copy);
    if (!dumpBlock.isValid()) {
        bugCheckInvalidDumpContext(2, dumpData);
    }
    // A length beyond the maximum drops the path map instead of failing the takeover.
    if (dumpBlock.pathMapLength > kPathMapMaxBytes) {
        dumpBlock.pathMapLength = 0;
    }
    return true;
}

// A failed allocation is not fatal: it is recorded as a null address with size 0, which
// getUserDumpSlot and markDumpMemory treat as absent.
void PlatformContext::prepareDumpBlock() {
    dumpArena = static_cast<UCHAR*>(allocatePool(&poolOwner, kDumpArenaBytes, kDumpPoolTag));
    userSlotBlock = static_cast<UCHAR*>(allocatePool(&poolOwner, kUserSlotBlockBytes, kDumpPoolTag));
    if (userSlotBlock != nullptr) {
        memset(userSlotBlock, 0, kUserSlotBlockBytes);
    }
    dumpBlock.writeHeader();
    dumpBlock.arenaAddress = dumpArena;
    dumpBlock.arenaSize = dumpArena != nullptr ? kDumpArenaBytes : 0;
    dumpBlock.slotBlockFormat = 1;
    dumpBlock.userSlotBlock = userSlotBlock;
    dumpBlock.userSlotBlockSize = userSlotBlock != nullptr ? kUserSlotBlockBytes : 0;
    memcpy(dumpBlock.pciConfig, pciConfig, sizeof(pciConfig));
}

// Marks the block and each region it describes with a nonzero size, so that StorPort includes this
// memory in the dump.
void PlatformContext::markDumpMemory(const void* dumpData) {
    StorPortMarkDumpMemory(this, const_cast<void*>(dumpData), kDumpContextBlockBytes, 0);
    if (dumpBlock.arenaSize != 0) {
        StorPortMarkDumpMemory(this, dumpBlock.arenaAddress, dumpBlock.arenaSize, 0);
    }
    if (dumpBlock.secondRegionSize != 0) {
        StorPortMarkDumpMemory(this, dumpBlock.secondRegionAddress, dumpBlock.secondRegionSize, 0);
    }
    if (dumpBlock.userSlotBlockSize != 0) {
        StorPortMarkDumpMemory(this, dumpBlock.userSlotBlock, dumpBlock.userSlotBlockSize, 0);
    }
}

void PlatformContext::readPciConfig() {
    // Cleared first, so bytes that the bus read does not deliver are zero rather than left over.
    memset(pciConfig, 0, sizeof(pciConfig));
    StorPortGetBusData(users[0].hwDeviceExtension, PCIConfiguration, pciBusNumber, pciSlotNumber, pciConfig,
                       sizeof(pciConfig));
}

// Ends a context whose table entry is already empty. Owned memory goes first, while poolOwner
// still exists, then the logger, timers and registry, and the members last. The destructor is
// called explicitly because the object was placed in static storage, which must not be deleted.
void PlatformContext::destroy() {
    const bool crashdump = isCrashdumpMode();
    // The same condition under which the constructor called prepareDumpBlock, so only memory
    // allocated here is freed.
    if (!crashdump && osLevel >= 3) {
        if (userSlotBlock != nullptr) {
            freePool(&poolOwner, userSlotBlock);
        }
        if (dumpArena != nullptr) {
            freePool(&poolOwner, dumpArena);
        }
        userSlotBlock = nullptr;
        dumpArena = nullptr;
    }
    if (!crashdump && driveLog != nullptr) {
        // The kernel keeps its records in the block: they leave its list before it is freed.
        for (ULONG i = 0; i < driveLog->recordCount && i < kDriveLogRecords; ++i) {
            KeDeregisterBugCheckReasonCallback(&driveLog->records[i].callback);
        }
        freePool(&poolOwner, driveLog);
        driveLog = nullptr;
        dumpBlock.driveLogBlock = nullptr;
    }
    dumpBlock.traceLogger.destroy(this);
    for (PlatformUser& user : users) {
        if (user.hwDeviceExtension != nullptr) {
            unregisterTimerListExtension(user.hwDeviceExtension);
        }
    }
    timers.reset();
    registry.destroy();
    // The notifier and the ACPI object go with the members.
    this->~PlatformContext();
}
