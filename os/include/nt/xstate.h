// Saving and restoring the processor's extended state (SSE and AVX
// registers) around vector code in kernel mode. A driver that touches those
// registers must save them first and restore them before it returns, at the
// same IRQL, at most DISPATCH_LEVEL, saves and restores strictly paired.
#pragma once

#include "nt/types.h"

constexpr ULONG64 XSTATE_MASK_LEGACY_FLOATING_POINT = 0x1;
constexpr ULONG64 XSTATE_MASK_LEGACY_SSE = 0x2;
constexpr ULONG64 XSTATE_MASK_LEGACY = XSTATE_MASK_LEGACY_FLOATING_POINT | XSTATE_MASK_LEGACY_SSE;
constexpr ULONG64 XSTATE_MASK_AVX = 0x4;
// The AVX-512 components: opmask registers, upper halves of ZMM0-15, ZMM16-31.
constexpr ULONG64 XSTATE_MASK_AVX512 = 0xE0;

// The save area is opaque to the driver; it lives on the caller's stack.
struct XSTATE_SAVE {
    ULONG64 Reserved1;
    ULONG64 Mask;
    ULONG Reserved2;
    KIRQL Reserved3;
    UCHAR Reserved4[3];
    void* Reserved5;
    ULONG64 Reserved6[4];
};

NTSTATUS KeSaveExtendedProcessorState(ULONG64 mask, XSTATE_SAVE* save);
void KeRestoreExtendedProcessorState(XSTATE_SAVE* save);
