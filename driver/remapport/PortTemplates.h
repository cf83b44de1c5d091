// The registration templates of the layers below the RAID port layer: the two
// child controller drivers (AHCI in slot A, NVMe in slot B) and the remapping
// bus driver, whose sizes are derived from the children's. Also the bus
// driver's part of the one SRB extension every layer shares.
#pragma once

#include "nt/miniport.h"

// What a child controller driver gives the bus driver to build its template from.
struct ChildMiniportEntries {
    PHW_INITIALIZE initialize;
    PHW_STARTIO startIo;
    PHW_INTERRUPT interrupt;
    PHW_FIND_ADAPTER findAdapter;
    PHW_RESET_BUS resetBus;
    PHW_ADAPTER_CONTROL adapterControl;
    PHW_BUILDIO buildIo;
    PHW_UNIT_CONTROL unitControl;
    ULONG deviceExtensionSize;
    ULONG crashDumpDeviceExtensionSize;  // the NVMe child's dump variant is larger
    ULONG srbExtensionSize;
};

constexpr ULONG kAhciTemplateSlot = 0;
constexpr ULONG kNvmeTemplateSlot = 1;

extern HW_INITIALIZATION_DATA childPortTemplates[2];
extern HW_INITIALIZATION_DATA remapPortTemplate;

// The child drivers linked into this image; either may be absent (its template stays free).
void setChildMiniports(const ChildMiniportEntries* ahci, const ChildMiniportEntries* nvme);
// Builds all three templates once at driver entry (both instances, each with its own variant).
void initializePortTemplates(PVOID driverObject, PVOID registryPath);
// The OS build number kept at template initialisation (0 in the crash-dump instance).
ULONG osBuildNumber();

// Derived sizes: the larger of the two child slots.
ULONG largerChildDeviceExtensionSize();
// Inline: every request's bus-driver part is found through it, five times a request.
inline ULONG largerChildSrbExtensionSize() {
    const ULONG a = childPortTemplates[kAhciTemplateSlot].SrbExtensionSize;
    const ULONG b = childPortTemplates[kNvmeTemplateSlot].SrbExtensionSize;
    return a > b ? a : b;
}

// Completion of a request the bus driver built itself.
using RemapPortCompletionRoutine = void (*)(PVOID remapPortExtension, SCSI_REQUEST_BLOCK* srb, PVOID argument);

// The bus driver's part of the shared SRB extension; it begins after the larger child part.
struct RemapPortSrbPart {
    UCHAR savedPath;        // the PathId the layers above gave: the child index
    UCHAR internalRequest;  // an SRB the bus driver built; completion goes to the routine
    UCHAR fanOut;           // the parent (or a copy) of an adapter request sent to every child
    UCHAR linkRateAccounted;  // counted by the child's link-rate manager at build-I/O: un-count at completion
    void* fanOutBlock;
    RemapPortCompletionRoutine completionRoutine;
};

inline RemapPortSrbPart* remapPortSrbPart(SCSI_REQUEST_BLOCK* srb) {
    return reinterpret_cast<RemapPortSrbPart*>(static_cast<UCHAR*>(srb->SrbExtension) +
                                               largerChildSrbExtensionSize());
}
// The bus driver's SRB extension size: the larger child part and its own part.
inline ULONG remapPortSrbExtensionSize() { return largerChildSrbExtensionSize() + sizeof(RemapPortSrbPart); }
