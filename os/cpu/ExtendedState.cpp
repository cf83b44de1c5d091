// The extended-state routines of the stand-in. The host saves vector
// registers itself, so nothing is copied; what matters here is that the
// driver keeps the kernel's rules: IRQL at most DISPATCH_LEVEL, every save
// restored once, at the IRQL it was taken at, innermost first.
#include <string>

#include "nt/kernel.h"
#include "nt/xstate.h"
#include "os/kernel/MachineImpl.h"

namespace {

constexpr ULONG64 kSavedMark = 0x5853415645445354ull;  // a save not yet restored
constexpr ULONG64 kKnownMask = XSTATE_MASK_LEGACY | XSTATE_MASK_AVX | XSTATE_MASK_AVX512;

// The most recent save not yet restored on this host thread; activities
// that save run to the restore without giving the baton away.
thread_local XSTATE_SAVE* gInnermost = nullptr;

}  // namespace

NTSTATUS KeSaveExtendedProcessorState(ULONG64 mask, XSTATE_SAVE* save) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, "KeSaveExtendedProcessorState", "xstate");
    if (save == nullptr) {
        m.fail("xstate", "KeSaveExtendedProcessorState called without a save area");
    }
    if ((mask & ~kKnownMask) != 0 || mask == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    save->Reserved1 = kSavedMark;
    save->Mask = mask;
    save->Reserved3 = KeGetCurrentIrql();
    save->Reserved5 = gInnermost;
    gInnermost = save;
    return STATUS_SUCCESS;
}

void KeRestoreExtendedProcessorState(XSTATE_SAVE* save) {
    auto& m = hbxos::machineImpl();
    if (save == nullptr || save->Reserved1 != kSavedMark) {
        m.fail("xstate", "KeRestoreExtendedProcessorState of a state that was not saved (or restored twice)");
    }
    if (save != gInnermost) {
        m.fail("xstate", "KeRestoreExtendedProcessorState out of order: an inner save is still open");
    }
    if (KeGetCurrentIrql() != save->Reserved3) {
        m.fail("xstate", "KeRestoreExtendedProcessorState at IRQL " + std::to_string(KeGetCurrentIrql()) +
                             ", saved at " + std::to_string(save->Reserved3));
    }
    gInnermost = static_cast<XSTATE_SAVE*>(save->Reserved5);
    save->Reserved1 = 0;
}
