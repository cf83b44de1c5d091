// A miniport with no units behind it: the adapter's PnP and power requests
// succeed, every request for a unit finds nobody. The tests of StorPort and of
// the machine's checks give it a find-adapter of their own.
#pragma once

#include "nt/miniport.h"
#include "nt/storport.h"

namespace miniporttest {

inline BOOLEAN noUnitsInitialize(PVOID) { return 1; }

inline BOOLEAN noUnitsStartIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    bool adapterRequest = srb->Function == SRB_FUNCTION_PNP || srb->Function == SRB_FUNCTION_POWER;
    srb->SrbStatus = adapterRequest ? SRB_STATUS_SUCCESS : SRB_STATUS_SELECTION_TIMEOUT;
    StorPortNotification(RequestComplete, ext, srb);
    return 1;
}

inline BOOLEAN noUnitsResetBus(PVOID, ULONG) { return 1; }

// Its registration, with a 64-byte device extension.
inline HW_INITIALIZATION_DATA noUnitsMiniport(PHW_FIND_ADAPTER findAdapter) {
    HW_INITIALIZATION_DATA d{};
    d.HwInitializationDataSize = sizeof d;
    d.DeviceExtensionSize = 64;
    d.HwFindAdapter = findAdapter;
    d.HwInitialize = noUnitsInitialize;
    d.HwStartIo = noUnitsStartIo;
    d.HwResetBus = noUnitsResetBus;
    return d;
}

}  // namespace miniporttest
