// The loadable image's one export. The loader calls it once per copy of the
// image: with the driver object for the normal instance, with none for the
// crash-dump and hibernation instance.
#include "nt/types.h"
#include "volport/DriverEntry.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS HbxDriverEntry(void* driverObject,
                                                                          UNICODE_STRING* registryPath) {
    return volport::DriverEntry(driverObject, registryPath);
}
