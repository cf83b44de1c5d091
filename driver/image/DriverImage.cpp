// The loadable image's one export. The loader calls it once per copy of the
// image: with the driver object for the normal instance, with none for the
// crash-dump and hibernation instance.
#include "nt/types.h"
#include "raidport/Raidport.h"
#include "volport/DriverEntry.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS HbxDriverEntry(void* driverObject,
                                                                          UNICODE_STRING* registryPath) {
    // The RAID port layer registers under the volume port.
    volport::setLowerDriverEntry(raidport::raidportDriverEntry);
    return volport::DriverEntry(driverObject, registryPath);
}
