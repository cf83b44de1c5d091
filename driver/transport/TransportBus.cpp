#include "transport/TransportBus.h"

#include <new>
#include <string.h>

#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "transport/Trace.h"
#include "transport/Transport.h"

namespace {
constexpr ULONG kTargetTableTag = makePoolTag("trgt");

void clearIdentitySlot(DeviceIdentity* slot) {
    memset(slot, 0, sizeof(*slot));
    slot->emptySlotWord = 0xFFFFFFFF;
}
}  // namespace

TransportBus::TransportBus(UCHAR pathNumber, UCHAR targets, UCHAR luns, Transport* transport, PlatformContext* context)
    : DeviceQueue(transport, context),
      path(pathNumber),
      targetCount(targets),
      lunCount(luns),
      lastResult(0),
      scanTarget(0),
      scanLun(0),
      scanMode(0),
      devices(nullptr),
      lunList(nullptr),
      lunListIndex(0),
      lunListLength(0),
      singleLun(0),
      restartTarget(0),
      owner(transport),
      platformContext(context),
      rowPool(nullptr) {
    for (DeviceIdentity& slot : identitySlots) {
        clearIdentitySlot(&slot);
    }
    memset(&scanCall, 0, sizeof(scanCall));
    if (targetCount == 0 || lunCount == 0 || context == nullptr) {
        return;
    }
    PoolOwner* poolOwner = &context->poolOwner;
    devices = static_cast<TransportDevice***>(allocatePool(poolOwner, targetCount * sizeof(void*), kTargetTableTag));
    if (devices == nullptr) {
        TP_TRACE(2, "TransportBus::TransportBus: no device table for path %u", path);
        return;
    }
    memset(devices, 0, targetCount * sizeof(void*));
    void* poolMemory = allocatePool(poolOwner, sizeof(BlockPool), kBlockPoolTag);
    if (poolMemory != nullptr) {
        rowPool = new (poolMemory) BlockPool;
        rowPool->init(poolOwner, lunCount * sizeof(void*), targetCount, 3);
        for (ULONG t = 0; t < targetCount; ++t) {
            void* row = rowPool->alloc();
            if (row != nullptr) {
                memset(row, 0, lunCount * sizeof(void*));
            }
            devices[t] = static_cast<TransportDevice**>(row);
        }
    }
    const ULONG listBytes = (static_cast<ULONG>(lunCount) + 3) & ~3u;
    lunList = static_cast<UCHAR*>(allocatePool(poolOwner, listBytes, kTargetTableTag));
    if (lunList != nullptr) {
        memset(lunList, 0, listBytes);
    }
}
