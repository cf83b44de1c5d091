/*
 * Clears the platform contexts for a crash-dump instance and, in the normal instance, records
 * where the dump and hibernation volumes live.
 */
#include "volport/DumpVolume.h"

#include "platform/DriverGlobals.h"

namespace volport {

bool prepareDumpInstanceContexts(const PORT_CONFIGURATION_INFORMATION* portConfig) {
    if (!isCrashdumpMode() || portConfig == nullptr || portConfig->MiniportDumpData == nullptr) {
        return false;
    }
    PlatformContext::resetTable();
    return true;
}

void recordDumpVolumeAddress(PlatformContext* context, ULONG usage, UCHAR path, UCHAR target, UCHAR lun, bool inUse) {
    if (context == nullptr || isCrashdumpMode()) {
        return;
    }
    // Zero has its low bit clear, so VolPortDumpBuildIo then keeps the SRB's own address. Paging
    // usage is not recorded.
    USHORT address = inUse ? DumpContextBlock::encodeVolumeAddress(path, target, lun) : 0;
    if (usage == kUsageHibernation) {
        context->dumpBlock.hibernationVolumeAddress = address;
    } else if (usage == kUsageDumpFile) {
        context->dumpBlock.dumpFileVolumeAddress = address;
    }
}

}  // namespace volport
