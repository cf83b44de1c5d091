#include "volport/DriverEntry.h"

#include "platform/DriverGlobals.h"

namespace volport {

NTSTATUS DriverEntry(void* driverObject, UNICODE_STRING* registryPath) {
    initDriverGlobals(getDriverGlobals(), driverObject, registryPath);
    return STATUS_SUCCESS;
}

}  // namespace volport
