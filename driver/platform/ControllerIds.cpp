/*
 * Recognises the storage remapping controllers by looking up the device id, and for configuration
 * space also the vendor id in its first bytes.
 */
#include "platform/ControllerIds.h"

#include <string.h>

bool isRemappingControllerDeviceId(USHORT deviceId) {
    for (USHORT id : kRemappingControllerDeviceIds) {
        if (id == deviceId) {
            return true;
        }
    }
    return false;
}

bool isRemappingControllerConfig(const UCHAR* pciConfig) {
    USHORT vendor;
    USHORT device;
    memcpy(&vendor, pciConfig, 2);
    memcpy(&device, pciConfig + 2, 2);
    return vendor == kMakerPciVendorId && isRemappingControllerDeviceId(device);
}
