/*
 * Fills three storage miniport registration structures: one for each child controller driver and
 * one for the bus driver above them. setChildMiniports only keeps pointers to the entry tables, so
 * it has to run before initializePortTemplates, and the tables must stay in place until that has
 * finished. The bus driver's structure is built last because its extension sizes, buffer mapping
 * and feature bits are computed from the two child structures. A child without a table leaves its
 * structure zeroed and so adds nothing to those results.
 */
#include "remapport/PortTemplates.h"

#include <string.h>

#include "nt/version.h"
#include "platform/DriverGlobals.h"
#include "platform/FeatureTable.h"
#include "remapport/RemapPort.h"

HW_INITIALIZATION_DATA childPortTemplates[2];
HW_INITIALIZATION_DATA remapPortTemplate;

namespace {
// The maker's PCI vendor ID and the AHCI controller device ID, as the AHCI template's texts.
char kAhciVendorText[5] = "1E5A";
char kAhciDeviceText[5] = "2822";
constexpr ULONG kNtddiWin8 = 0x06020000;

const ChildMiniportEntries* gAhci = nullptr;
const ChildMiniportEntries* gNvme = nullptr;
ULONG gBuildNumber = 0;

// Clears every byte, so a field that is not set later reads as zero and a routine that is not set
// reads as null.
void zero(HW_INITIALIZATION_DATA* t) {
    auto* raw = reinterpret_cast<UCHAR*>(t);
    for (ULONG i = 0; i < sizeof *t; ++i) raw[i] = 0;
}

// Sets what both children have in common. The structure size, extension sizes, feature bits and
// unit control stay with the caller, because they depend on the child, the OS and the instance.
void common(HW_INITIALIZATION_DATA* t, const ChildMiniportEntries& e) {
    t->AdapterInterfaceType = PCIBus;
    t->HwInitialize = e.initialize;
    t->HwStartIo = e.startIo;
    t->HwInterrupt = e.interrupt;
    t->HwFindAdapter = e.findAdapter;
    t->HwResetBus = e.resetBus;
    t->HwAdapterControl = e.adapterControl;
    t->HwBuildIo = e.buildIo;
    t->NumberOfAccessRanges = 6;
    t->MapBuffers = 2;
    t->NeedPhysicalAddresses = TRUE_B;
    t->TaggedQueuing = TRUE_B;
    t->AutoRequestSense = TRUE_B;
    t->MultipleRequestPerLu = TRUE_B;
}

// Readers take the AHCI template from slot A and the NVMe template from slot B, so each lands
// in its own slot: an image without the AHCI driver must not offer NVMe as the SATA driver.
void place(ULONG index, const HW_INITIALIZATION_DATA& t) {
    // A structure size of zero marks a free slot, so the slot has to be cleared before a template
    // is placed; a filled slot is left as it is.
    if (childPortTemplates[index].HwInitializationDataSize == 0) childPortTemplates[index] = t;
}
}  // namespace

void setChildMiniports(const ChildMiniportEntries* ahci, const ChildMiniportEntries* nvme) {
    gAhci = ahci;
    gNvme = nvme;
}

ULONG osBuildNumber() { return gBuildNumber; }

// Meaningful only once the child templates are filled. An absent child counts as 0, so sizes of 0
// and 4096 give 4096.
ULONG largerChildDeviceExtensionSize() {
    ULONG a = childPortTemplates[kAhciTemplateSlot].DeviceExtensionSize;
    ULONG b = childPortTemplates[kNvmeTemplateSlot].DeviceExtensionSize;
    return a > b ? a : b;
}

void initializePortTemplates(PVOID driverObject, PVOID registryPath) {
    DriverGlobals* globals = getDriverGlobals();
    initDriverGlobals(globals, driverObject, static_cast<const UNICODE_STRING*>(registryPath));
    const bool dump = isCrashdumpMode();
    // The build number is the kernel's answer to its version query; the crash-dump instance
    // keeps 0.
    gBuildNumber = 0;
    if (!dump) {
        RTL_OSVERSIONINFOW version;
        memset(&version, 0, sizeof version);
        // RtlGetVersion needs the caller to set the structure size. If the query fails, the build
        // number stays 0, as in the crash-dump instance.
        version.dwOSVersionInfoSize = sizeof version;
        if (NT_SUCCESS(RtlGetVersion(&version))) gBuildNumber = version.dwBuildNumber;
    }

    zero(&childPortTemplates[kAhciTemplateSlot]);
    if (gAhci != nullptr) {
        HW_INITIALIZATION_DATA t;
        zero(&t);
        t.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE;
        common(&t, *gAhci);
        t.HwUnitControl = gAhci->unitControl;
        t.DeviceExtensionSize = gAhci->deviceExtensionSize;
        t.SrbExtensionSize = gAhci->srbExtensionSize;
        // The lengths leave out the terminating zero of the five-character arrays. Those arrays
        // are static because the template keeps only pointers to them.
        t.VendorIdLength = 4;
        t.VendorId = kAhciVendorText;
        t.DeviceIdLength = 4;
        t.DeviceId = kAhciDeviceText;
        place(kAhciTemplateSlot, t);
    }

    zero(&childPortTemplates[kNvmeTemplateSlot]);
    if (gNvme != nullptr) {
        HW_INITIALIZATION_DATA t;
        zero(&t);
        common(&t, *gNvme);
        t.SrbExtensionSize = gNvme->srbExtensionSize;
        if (dump) {
            // With the Windows 7 structure size, the unit-control routine and the SRB and address
            // type flags stay zero.
            t.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE_WIN7;
            t.DeviceExtensionSize = gNvme->crashDumpDeviceExtensionSize;
            t.FeatureSupport = 0;
        } else {
            t.DeviceExtensionSize = gNvme->deviceExtensionSize;
            if (RtlIsNtDdiVersionAvailable(kNtddiWin8)) {
                t.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE;
                t.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
                t.AddressTypeFlags = ADDRESS_TYPE_FLAG_BTL8;
                t.HwUnitControl = gNvme->unitControl;
                // The two feature values differ only in bit 0x20, which is set when the firmware
                // allows dump resume.
                t.FeatureSupport = (firmwareAllowsDumpResume() ? 0x136u : 0x116u) | STOR_FEATURE_NVME;
            } else {
                t.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE_WIN7;
                t.FeatureSupport = STOR_FEATURE_NVME;
            }
        }
        place(kNvmeTemplateSlot, t);
    }

    const HW_INITIALIZATION_DATA& a = childPortTemplates[kAhciTemplateSlot];
    const HW_INITIALIZATION_DATA& b = childPortTemplates[kNvmeTemplateSlot];
    HW_INITIALIZATION_DATA& r = remapPortTemplate;
    zero(&r);
    r.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE;
    r.AdapterInterfaceType = PCIBus;
    r.HwInitialize = RemapPortInitialize;
    r.HwStartIo = RemapPortStartIo;
    r.HwInterrupt = RemapPortInterrupt;
    r.HwFindAdapter = RemapPortFindAdapter;
    r.HwResetBus = RemapPortResetBus;
    r.HwAdapterControl = RemapPortAdapterControl;
    r.HwBuildIo = RemapPortBuildIo;
    r.HwUnitControl = dump ? nullptr : RemapPortUnitControl;
    r.DeviceExtensionSize = RemapPort::extensionBytes();
    // Room for the larger per-unit extension in each child slot.
    r.SpecificLuExtensionSize = (a.SpecificLuExtensionSize > b.SpecificLuExtensionSize ? a.SpecificLuExtensionSize
                                                                                       : b.SpecificLuExtensionSize) *
                                kChildSlotCount;
    // Reads the child templates for the larger SRB part and adds the bus driver's own part behind
    // it, so both children have to be placed by now.
    r.SrbExtensionSize = remapPortSrbExtensionSize();
    r.NumberOfAccessRanges = 3;
    r.MapBuffers = a.MapBuffers > b.MapBuffers ? a.MapBuffers : b.MapBuffers;
    r.NeedPhysicalAddresses = TRUE_B;
    r.TaggedQueuing = TRUE_B;
    r.AutoRequestSense = TRUE_B;
    r.MultipleRequestPerLu = TRUE_B;
    r.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
    r.AddressTypeFlags = ADDRESS_TYPE_FLAG_BTL8;
    // The union of the children's feature bits, plus the bus driver's own; an absent child
    // contributes 0.
    r.FeatureSupport = a.FeatureSupport | b.FeatureSupport | 0x20100;
}
