// What the bus driver builds the NVMe child's registration template from.
#include "nvme/NvmeTemplate.h"

#include "nvme/NvmePort.h"
#include "remapport/ChildPort.h"

const ChildMiniportEntries* nvmeMiniportEntries() {
    nvmeSetDeviceQueueDepth = &ChildPortSetDeviceQueueDepth;
    static const ChildMiniportEntries entries = {
        &NvmePortInitialize,
        &NvmePortStartIo,
        &NvmePortInterrupt,
        &NvmePortFindAdapter,
        &NvmePortResetBus,
        &NvmePortAdapterControl,
        &NvmePortBuildIo,
        &NvmePortUnitControl,
        nvmePortExtensionSize(),
        // The crash-dump allocator shares the room reserved behind the port.
        nvmePortExtensionSize(),
        static_cast<ULONG>(sizeof(NvmeCommand)),
    };
    return &entries;
}
