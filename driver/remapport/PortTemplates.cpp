#include "remapport/PortTemplates.h"
#include "remapport/ChildPort.h"

HW_INITIALIZATION_DATA childPortTemplates[2];
HW_INITIALIZATION_DATA remapPortTemplate;

ULONG largerChildDeviceExtensionSize() {
    ULONG a = childPortTemplates[kAhciTemplateSlot].DeviceExtensionSize;
    ULONG b = childPortTemplates[kNvmeTemplateSlot].DeviceExtensionSize;
    return a > b ? a : b;
}

ULONG largerChildSrbExtensionSize() {
    ULONG a = childPortTemplates[kAhciTemplateSlot].SrbExtensionSize;
    ULONG b = childPortTemplates[kNvmeTemplateSlot].SrbExtensionSize;
    return a > b ? a : b;
}
