/*
 * Sits between the device queues and the lower driver's HW_INITIALIZATION_DATA template.
 * findAdapter allocates the child's extension and the pools, lets the child fill in the port
 * configuration and builds the buses from it, so it has to run before requests can be allocated or
 * started. Requests go down through the child's HwBuildIo and HwStartIo, and its completions come
 * back to be sorted by request state. Queues waiting to run are collected on a list under the
 * transport's lock and drained by a DPC routine. In crash dump mode the DPC removal, the watchdog
 * and the freeing of memory are left out.
 */
#include "transport/Transport.h"

#include <new>
#include <string.h>

#include "nt/lockorder.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "remapport/RemapPortUpper.h"
#include "transport/Trace.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"
#include "transport/TransportOwner.h"
#include "transport/TransportRequest.h"

namespace {

constexpr ULONG kTransportBlockTag = makePoolTag("xpth");
constexpr ULONG kBusArrayTag = makePoolTag("rtph");
constexpr ULONG kSgPoolTag = makePoolTag("sglp");
// Above every queue lock.
constexpr ULONG kTransportLockRank = 2;

ULONG maxOf(ULONG a, ULONG b) { return a > b ? a : b; }

// The pool object is built by placement new in memory from the owner, so it has to end in
// destroyPool and not in delete. On no memory the result is null, and the users of the pools test
// for that.
BlockPool* createPool(PoolOwner* owner, ULONG tag, ULONG blockSize, ULONG count, ULONG alignmentShift) {
    void* memory = allocatePool(owner, sizeof(BlockPool), tag);
    if (memory == nullptr) {
        TP_TRACE(2, "Transport::findAdapter: no pool object for blocks of %u bytes", blockSize);
        return nullptr;
    }
    BlockPool* pool = new (memory) BlockPool;
    pool->init(owner, blockSize, count, alignmentShift);
    return pool;
}

// Takes the pointer by reference and clears it, so a second call does nothing. The pool gives up
// its blocks while the object still lives; only then is the object destroyed and its own memory
// freed.
void destroyPool(PoolOwner* owner, BlockPool*& pool) {
    if (pool == nullptr) {
        return;
    }
    pool->destroy();
    pool->~BlockPool();
    freePool(owner, pool);
    pool = nullptr;
}

}  // namespace

// Pins the layout of the SRB, so that a structure packing or target with another offset stops the
// build here.
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbExtension) == 56);

void TransportWatchdogTimer::onExpired() { transport->watchdogExpired(); }

// Changes only the Suspended flag and leaves the device's other flags alone. A mode other than
// suspend or resume just traces the flags.
void TransportPowerVisitor::visitDevice(TransportDevice* device) {
    switch (mode) {
        case kSuspend:
            device->setFlags(DeviceQueueFlag::Suspended);
            break;
        case kResume:
            device->clearFlags(DeviceQueueFlag::Suspended);
            break;
        default:
            TP_TRACE(4, "TransportPowerVisitor::visitDevice: device %p flags 0x%x", device, device->currentFlags());
            break;
    }
}

// Allocates nothing: the block, the bus array and the pools stay null until findAdapter, and the
// destructor tests for that, so a transport that never got that far can still be destroyed. The
// lower template is kept by pointer and must outlive the transport.
Transport::Transport(TransportOwner* owner, PlatformContext* context, const HW_INITIALIZATION_DATA* lower)
    : block(nullptr),
      raidport(owner),
      platformContext(context),
      busCount(0),
      targetsPerBus(0),
      lunsPerTarget(0),
      buses(nullptr),
      watchdogTimer(context != nullptr ? &context->timers : nullptr, this),
      requestPool(nullptr),
      srbExtensionPool(nullptr),
      devicePool(nullptr),
      busPool(nullptr),
      sgListPool(nullptr),
      busesScanned(0),
      controlQueuePointer(nullptr),
      controlQueue(this, context),
      rescanPending(0),
      scanning(0),
      resuming(0),
      lowerTemplate(lower),
      upperLayer(nullptr),
      blockBytes(0),
      notificationRoutine(nullptr),
      startTokens(0),
      requestLimit(kRequestTimeLimit) {
    memset(portConfiguration, 0, sizeof(portConfiguration));
    lock.init();
    if (!isCrashdumpMode()) {
        HbxDeclareSpinLockRank(&lock.lock, kTransportLockRank, "Transport::lock");
    }
    // The clearing has to come before the link owners are set, or it would wipe them.
    memset(&runCall, 0, sizeof(runCall));
    memset(&scanCall, 0, sizeof(scanCall));
    // A list hands back only the link; the owner pointer is the way from the link to the call that
    // contains it.
    runCall.pendingLink.owner = &runCall;
    scanCall.pendingLink.owner = &scanCall;
    runList.init();
    scanResults.init();
    controlQueuePointer = &controlQueue;
}

// Goes from the outside in: first the calls and timers that could still enter the transport, then
// each bus with its devices, then the pools those came from, and last the child's block.
Transport::~Transport() {
    const bool dump = isCrashdumpMode();
    if (!dump) {
        // A run call still queued would reach runQueues with a pointer to this object, so it is
        // taken off the DPC queue before anything is torn down.
        KeRemoveQueueDpc(&runCall.dpc);
        KeRemoveQueueDpc(&scanCall.dpc);
    }
    watchdogTimer.cancel();
    PoolOwner* owner = platformContext != nullptr ? &platformContext->poolOwner : nullptr;
    if (buses != nullptr) {
        for (ULONG i = 0; i < busCount; ++i) {
            TransportBus* bus = buses[i];
            if (bus == nullptr) {
                continue;
            }
            // Devices go with the device pool; what links them to the
            // platform (timers, deferred calls, lock ranks) goes first.
            for (ULONG t = 0; t < bus->targetCount; ++t) {
                for (ULONG l = 0; l < bus->lunCount; ++l) {
                    TransportDevice* device = deviceOnBus(bus, static_cast<UCHAR>(t), static_cast<UCHAR>(l));
                    if (device == nullptr) {
                        continue;
                    }
                    device->retireTimer.cancel();
                    device->stopThermal();
                    if (!dump) {
                        KeRemoveQueueDpc(&device->stepCall.dpc);
                    }
                    // The qualified name runs the destructor of the DeviceQueue part directly,
                    // without virtual dispatch. The memory is not touched by it and goes back to
                    // the device pool separately.
                    device->DeviceQueue::~DeviceQueue();
                    // Blocks go back before their pools end: a pool destroyed with blocks out
                    // leaves whoever holds them pointing into freed memory.
                    if (!dump && devicePool != nullptr) {
                        devicePool->free(device);
                    }
                }
            }
            // In a crash dump the destructors and timer cancels still run, but no memory is handed
            // back.
            if (!dump) {
                KeRemoveQueueDpc(&bus->scanCall.dpc);
                if (bus->rowPool != nullptr) {
                    // The rows hold the device pointers that the loop above looked up, so they can
                    // go only after it. They are returned before their pool is destroyed and
                    // before the array that points to them is freed.
                    for (ULONG t = 0; bus->devices != nullptr && t < bus->targetCount; ++t) {
                        bus->rowPool->free(bus->devices[t]);
                        bus->devices[t] = nullptr;
                    }
                    destroyPool(owner, bus->rowPool);
                }
                if (bus->devices != nullptr) {
                    freePool(owner, bus->devices);
                    bus->devices = nullptr;
                }
                if (bus->lunList != nullptr) {
                    freePool(owner, bus->lunList);
                    bus->lunList = nullptr;
                }
            }
            // The whole bus goes: a wait timer it armed is cancelled and freed with it.
            bus->~TransportBus();
            if (!dump && busPool != nullptr) {
                busPool->free(bus);
            }
        }
    }
    // The control queue is a member, so its own destructor runs after this body; from here on it
    // sees a null transport instead of one already taken apart.
    controlQueue.transport = nullptr;
    if (!dump) {
        if (buses != nullptr) {
            freePool(owner, buses);
        }
        destroyPool(owner, busPool);
        destroyPool(owner, devicePool);
        destroyPool(owner, srbExtensionPool);
        destroyPool(owner, requestPool);
        destroyPool(owner, sgListPool);
        if (block != nullptr) {
            freePool(owner, block);
        }
        HbxForgetSpinLockRank(&lock.lock);
    }
    buses = nullptr;
    block = nullptr;
    runList.init();
    scanResults.init();
}

// Returns the child's own answer, except when there is no memory for the block. A pool that could
// not be created does not change the result; its pointer stays null, and allocRequestBlock, for
// one, then returns null.
ULONG Transport::findAdapter(char* argumentString, PORT_CONFIGURATION_INFORMATION* configInfo) {
    PoolOwner* owner = &platformContext->poolOwner;
    // Eight bytes of prefix plus the child's extension, rounded up to a multiple of 4: an
    // extension of 100 bytes gives 111 & ~3 = 108, one of 101 bytes gives 112.
    blockBytes = (lowerTemplate->DeviceExtensionSize + 11) & ~3u;
    block = static_cast<UCHAR*>(allocatePool(owner, blockBytes, kTransportBlockTag));
    if (block == nullptr) {
        TP_TRACE(2, "Transport::findAdapter: no transport block of %u bytes", blockBytes);
        return SP_RETURN_ERROR;
    }
    // The child gets a zeroed extension. The prefix is written after the clearing and before the
    // child is first called; it may still be null here, and setUpperLayer then fills it in.
    memset(block, 0, blockBytes);
    reinterpret_cast<RemapPortExtensionPrefix*>(block)->transport = upperLayer;

    const bool dump = isCrashdumpMode();
    const ULONG requestBlocks = dump ? kRequestPoolBlocksDump : kRequestPoolBlocks;
    // Requests, SRB extensions and scatter/gather lists get the same number of blocks, so each
    // request can have one of the others.
    requestPool = createPool(owner, kBlockPoolTag, kTransportRequestBlockBytes, requestBlocks, 12);
    // Each block has room for the header of the raidport layer on top of the extension size the
    // child asked for.
    srbExtensionPool = createPool(owner, kBlockPoolTag, lowerTemplate->SrbExtensionSize + sizeof(raidport::RaidportSrbHeader),
                                  requestBlocks, 12);
    // Taking the larger of the two sizes keeps a block big enough for a TransportDevice even if
    // the class outgrows the constant.
    devicePool = createPool(owner, kBlockPoolTag, maxOf(kDevicePoolBlockBytes, sizeof(TransportDevice)), kDevicePoolBlocks, 6);
    sgListPool = createPool(owner, kSgPoolTag, kSgListBlockBytes, requestBlocks, 3);
    if (sgListPool != nullptr) {
        sgListPool->elementLimit = kSgListElements;
    }

    BOOLEAN again = 0;
    // The child's extension begins behind the 8-byte prefix. The result is only kept for the
    // return; the setup below goes on whatever it is.
    const ULONG result = lowerTemplate->HwFindAdapter(block + 8, nullptr, nullptr, argumentString, configInfo, &again);

    // The child's Length may exceed the local copy, so the smaller of the two is copied.
    ULONG copyBytes = configInfo->Length;
    if (copyBytes > kPortConfigurationCopyBytes) {
        copyBytes = kPortConfigurationCopyBytes;
    }
    memcpy(portConfiguration, configInfo, copyBytes);
    // Read after HwFindAdapter because the child may change these counts during that call.
    busCount = configInfo->NumberOfBuses;
    targetsPerBus = configInfo->MaximumNumberOfTargets;
    lunsPerTarget = configInfo->MaximumNumberOfLogicalUnits;
    // A bus remembers one identity per target; more targets than that
    // would be compared against slots that do not exist.
    if (targetsPerBus > kMaxTargetsPerBus) {
        TP_TRACE(3, "Transport::findAdapter: %u targets per bus, %u used", targetsPerBus, kMaxTargetsPerBus);
        targetsPerBus = static_cast<UCHAR>(kMaxTargetsPerBus);
    }

    if (busCount != 0) {
        // One block for each bus. A bus that gets no block is stored as null, which is why the
        // walks over the buses test each entry.
        busPool = createPool(owner, kBlockPoolTag, maxOf(kBusPoolBlockBytes, sizeof(TransportBus)), busCount, 3);
        buses = static_cast<TransportBus**>(allocatePool(owner, busCount * sizeof(TransportBus*), kBusArrayTag));
        if (buses != nullptr) {
            for (ULONG i = 0; i < busCount; ++i) {
                void* memory = busPool != nullptr ? busPool->alloc() : nullptr;
                buses[i] = memory != nullptr ? new (memory) TransportBus(static_cast<UCHAR>(i), targetsPerBus,
                                                                          lunsPerTarget, this, platformContext)
                                             : nullptr;
            }
        }
    }

    // The DPC is usable only from here on, so runCall must not be queued before findAdapter has
    // come this far.
    runCall.prepare(&Transport::runQueuesRoutine, platformContext->firstUserExtension(), this, nullptr);
    getOsServices()->initializeDpc(&runCall);
    return result;
}

// Works before and after findAdapter: without a block the pointer is just remembered, and
// findAdapter writes it into the prefix when it allocates the block.
void Transport::setUpperLayer(RemapPortUpperLayer* layer) {
    upperLayer = layer;
    if (block != nullptr) {
        reinterpret_cast<RemapPortExtensionPrefix*>(block)->transport = layer;
    }
}

void Transport::runQueuesRoutine(KDPC*, PVOID, PVOID transport, PVOID) { static_cast<Transport*>(transport)->runQueues(); }

// Each queue is unlinked under the lock but run without it, so run() can take its own locks and a
// queue can be listed again meanwhile. The head is read anew each round, so queues added during
// the pass are served in it too.
void Transport::runQueues() {
    KLOCK_QUEUE_HANDLE handle;
    lock.acquire(&handle);
    while (ListLink* link = runList.popHead()) {
        lock.release(&handle);
        link->ownerAs<DeviceQueue>()->run();
        lock.acquire(&handle);
    }
    lock.release(&handle);
}

// Null means either a path beyond the bus count or a bus that could not be built.
TransportBus* Transport::busAt(UCHAR path) const {
    if (buses == nullptr || path >= busCount) {
        return nullptr;
    }
    return buses[path];
}

// A target whose row does not exist is answered like an empty slot, so callers need just one null
// test for a wrong address and a missing device.
TransportDevice* Transport::deviceOnBus(TransportBus* bus, UCHAR target, UCHAR lun) const {
    if (bus == nullptr || bus->devices == nullptr || target >= bus->targetCount || lun >= bus->lunCount) {
        return nullptr;
    }
    TransportDevice** row = bus->devices[target];
    return row != nullptr ? row[lun] : nullptr;
}

TransportDevice* Transport::findDevice(UCHAR path, UCHAR target, UCHAR lun) {
    return deviceOnBus(busAt(path), target, lun);
}

DeviceQueue* Transport::queueAt(UCHAR path, UCHAR target, UCHAR lun) {
    TransportDevice* device = findDevice(path, target, lun);
    return device;
}

// The order is fixed: a bus, its requests, then each device followed by that device's requests.
// finish is called once at the end, even when there are no buses. The walk itself takes no lock.
void Transport::visitAll(TransportVisitor* visitor) {
    for (ULONG i = 0; i < busCount; ++i) {
        TransportBus* bus = busAt(static_cast<UCHAR>(i));
        if (bus == nullptr) {
            continue;
        }
        visitor->visitBus(bus, i);
        bus->visitRequests(visitor);
        for (ULONG t = 0; t < bus->targetCount; ++t) {
            for (ULONG l = 0; l < bus->lunCount; ++l) {
                TransportDevice* device = deviceOnBus(bus, static_cast<UCHAR>(t), static_cast<UCHAR>(l));
                if (device == nullptr) {
                    continue;
                }
                visitor->visitDevice(device);
                device->visitRequests(visitor);
            }
        }
    }
    visitor->finish(this);
}

// Marks the devices present at the time of the walk; the flag stays on them until resumeQueues
// clears it.
void Transport::suspendQueues() {
    TransportPowerVisitor visitor(TransportPowerVisitor::kSuspend);
    visitAll(&visitor);
}

void Transport::resumeQueues() {
    TransportPowerVisitor visitor(TransportPowerVisitor::kResume);
    visitAll(&visitor);
}

// The status is cleared first so that nothing left from an earlier use is taken for the child's
// answer. When HwBuildIo returns 0, HwStartIo is not called. A return of 0 can come from either
// routine, and the caller cannot tell which.
BOOLEAN Transport::startOnChild(SCSI_REQUEST_BLOCK* srb) {
    srb->SrbStatus = 0;
    void* child = childExtension();
    if (lowerTemplate->HwBuildIo(child, srb) == 0) {
        return 0;
    }
    return lowerTemplate->HwStartIo(child, srb);
}

void* Transport::allocRequestBlock() { return requestPool != nullptr ? requestPool->alloc() : nullptr; }

// Takes back memory only; the request's destructor is the caller's job, as completeChildSrb shows.
void Transport::releaseRequest(TransportRequest* request) {
    if (request == nullptr || requestPool == nullptr) {
        return;
    }
    // Whoever must know if the request went away leaves a pointer to its own flag here. The flag
    // is set before the block is freed, because afterwards the block may already belong to another
    // request.
    if (request->releaseWitness != nullptr) {
        *request->releaseWitness = true;
        request->releaseWitness = nullptr;
    }
    requestPool->free(request);
}

TransportRequest* Transport::requestOfSrb(SCSI_REQUEST_BLOCK* srb) const {
    return TransportRequest::fromSrb(srb, lowerTemplate->SrbExtensionSize);
}

void Transport::failRequest(TransportRequest* request) {
    TP_TRACE(2, "Transport::failRequest: request %p completed by the child in state %u", request, request->state);
}

// The state decides who owns the request at this moment: its queue while it is at the child, or
// nobody once it was abandoned, in which case this routine has to dispose of it.
void Transport::completeChildSrb(SCSI_REQUEST_BLOCK* srb) {
    TransportRequest* request = requestOfSrb(srb);
    if (request == nullptr) {
        TP_TRACE(2, "Transport::completeChildSrb: SRB %p is no transport request", srb);
        return;
    }
    switch (request->state) {
        case TransportRequestState::AtChild:
            request->queue->completeRequest(request);
            break;
        // No one waits for the answer any more, so its status is only traced and the request is
        // destroyed. Its block could not be freed earlier, as the child still held the SRB.
        case TransportRequestState::Abandoned: {
            TP_TRACE(3, "Transport::completeChildSrb: late answer 0x%x for request %p", srb->SrbStatus, request);
            // Fetched before the destructor ends the life of the request's members; releaseRequest
            // is then called through this copy.
            Transport* owner = request->transport;
            // Set ahead of the destructor so that another completion seen meanwhile would fall to
            // the default case instead of destroying the request a second time.
            request->state = TransportRequestState::Destroying;
            request->~TransportRequest();
            owner->releaseRequest(request);
            break;
        }
        default:
            failRequest(request);
            break;
    }
}

// In crash dump mode the timer is never started. Otherwise its expiry leads to watchdogExpired
// through TransportWatchdogTimer.
void Transport::startWatchdog(ULONG periodMs) {
    if (isCrashdumpMode()) {
        return;
    }
    watchdogTimer.start(periodMs);
}
