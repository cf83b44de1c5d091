// One path of the lower miniport (one child controller behind the bus
// driver): a device queue for its own REPORT LUNS and resets, the table of
// devices per target and LUN, and the LUN scan that fills and re-examines it.
#pragma once

#include "nt/miniport.h"
#include "platform/BlockPool.h"
#include "platform/OsServices.h"
#include "transport/DeviceQueue.h"
#include "transport/TransportDevice.h"

class Transport;
class TransportRequest;

class TransportBus : public DeviceQueue {
public:
    static constexpr ULONG kIdentitySlots = 8;

    TransportBus(UCHAR path, UCHAR targetCount, UCHAR lunCount, Transport* transport, PlatformContext* context);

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

    UCHAR path;
    UCHAR targetCount;
    UCHAR lunCount;
    UCHAR lastResult;  // 127: none recorded yet
    DeviceIdentity identitySlots[kIdentitySlots];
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
};
