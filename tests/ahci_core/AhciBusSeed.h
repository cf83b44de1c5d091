// The AHCI child hosted by the real remapping bus driver in tests: the bus
// driver's shared uncached extension can only be had inside StorPort's own
// find-adapter, which these tests do not run, so the child's slot gets its
// piece here, as a second find-adapter finds it already carved.
#pragma once

#include <vector>

#include "ahci/AhciController.h"
#include "ahci/AhciMiniport.h"
#include "ahci/AhciSrbExtension.h"
#include "remapport/ChildPort.h"
#include "remapport/PortTemplates.h"

namespace ahcibus {

inline constexpr ULONG kSeedBytes = 600 * 1024;
// The StorPort extension the seeded memory is taken from, and what was taken.
inline void* gStorExt = nullptr;
inline std::vector<void*> gSeeded;

inline ULONG findWithSeededMemory(PVOID ext, PVOID context, PVOID bus, char* argument,
                                  PORT_CONFIGURATION_INFORMATION* cfg, BOOLEAN* again) {
    ChildSlot* slot = childSlotOf(ext);
    if (slot != nullptr && slot->uncachedMemory == nullptr) {
        PHYSICAL_ADDRESS low{}, high{}, boundary{};
        high.QuadPart = 0xFFFFFFFF;
        void* p = nullptr;
        StorPortAllocateContiguousMemorySpecifyCacheNode(gStorExt, kSeedBytes, low, high, boundary, MmCached,
                                                         MM_ANY_NODE_OK, &p);
        gSeeded.push_back(p);
        slot->uncachedMemory = p;
    }
    return AhciHwStorFindAdapter(ext, context, bus, argument, cfg, again);
}

inline const ChildMiniportEntries kAhciEntries = {
    &AhciHwStorInitialize,     &AhciHwStorStartIo,        &AhciHwStorInterrupt,
    &findWithSeededMemory,     &AhciHwStorResetBus,       &AhciHwStorAdapterControl,
    &AhciHwStorBuildIo,        &AhciHwStorUnitControl,    static_cast<ULONG>(sizeof(AhciController)),
    static_cast<ULONG>(sizeof(AhciController)), static_cast<ULONG>(sizeof(AhciSrbExtension)),
};

}  // namespace ahcibus
