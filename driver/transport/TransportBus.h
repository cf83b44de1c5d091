// One path of the lower miniport (one child controller behind the bus
// driver): a device queue for its own REPORT LUNS and resets, the table of
// devices per target and LUN, and the LUN scan that fills and re-examines it.
#pragma once

#include "nt/miniport.h"
#include "platform/BlockPool.h"
#include "platform/OsServices.h"
#include "transport/DeviceQueue.h"
#include "transport/TransportRequest.h"
#include "transport/TransportDevice.h"

class Transport;
class TransportBus;
class TransportRequest;

// REPORT LUNS for one target, on the bus's own queue; no retries of its own
// (the bus asks once more itself before it takes a target for gone).
class ReportLunsRequest final : public TransportRequest {
public:
    ReportLunsRequest(TransportBus* bus, UCHAR target);
    void complete() override;

    UCHAR target;
    TransportBus* bus;
};

// Re-runs a scan step that found no request or device object to work with.
class TransportBusTimer final : public PlatformTimer {
public:
    TransportBusTimer(PlatformTimerList* list, TransportBus* owner) : PlatformTimer(list, 0), bus(owner) {}
    void onExpired() override;
    TransportBus* bus;
};

class TransportBus : public DeviceQueue {
public:
    static constexpr ULONG kIdentitySlots = 8;

    // A scan step waits this long for a request or device object, at most
    // kResourceWaits times, before it goes on without one.
    static constexpr ULONG kResourceWaitMs = 100;
    static constexpr ULONG kResourceWaits = 50;

    TransportBus(UCHAR path, UCHAR targetCount, UCHAR lunCount, Transport* transport, PlatformContext* context);
    ~TransportBus() override;

    // Sets up the scan call and the scan position for a new scan of the bus.
    void beginScan(bool singleLunTable);
    TransportDevice* deviceAt(UCHAR target, UCHAR lun) const;

    void scanNext(ULONG mode);
    static void scanStep(KDPC* dpc, PVOID context, PVOID bus, PVOID unused);
    void reportLunsDone(TransportRequest* request);
    void advance();
    void discoveryDone(TransportDevice* device);
    void deviceRemoved(TransportDevice* device);
    void setDevice(UCHAR target, UCHAR lun, TransportDevice* device);
    void freeDevice(TransportDevice* device);
    void probeLunZero();
    void saveIdentity(TransportDevice* device);
    // The target's identity slot carries the mark of a device removed there.
    bool identityMarked(UCHAR target) const { return target < kIdentitySlots && identitySlots[target].marker != 0; }

    UCHAR path;
    UCHAR targetCount;
    UCHAR lunCount;
    UCHAR lastResult;  // 127: none recorded yet
    transport::DeviceIdentity identitySlots[kIdentitySlots];
    UCHAR scanTarget;
    UCHAR scanLun;
    ULONG scanMode;  // 0 REPORT LUNS, 1 examine
    TransportDevice*** devices;  // targetCount rows of lunCount pointers
    UCHAR* lunList;
    UCHAR lunListIndex;
    UCHAR lunListLength;
    UCHAR singleLun;
    UCHAR restartTarget;
    Transport* owner;
    PlatformContext* platformContext;
    BlockPool* rowPool;
    DeferredCall scanCall;

    // Removals the bus waits for before its scan goes on (a guard of 1 while
    // it starts several at once).
    USHORT removalsPending;
    // The current target's REPORT LUNS already failed once.
    UCHAR reportLunsRetried;
    UCHAR resourceWaits;
    // Only while a step waits for a pool: the bus's block keeps its size.
    TransportBusTimer* resourceTimer;

    void resourceWaitExpired();

private:
    void dropResourceTimer();
    void examine();
    void continueAfterDevice();
    void waitForResources(const char* what);
    void removeTargetDevices(UCHAR target);
    void endRemoval();
};
