// The driver's entry as the image loader calls it, for the normal instance
// and (with no driver object) for the crash-dump instance.
#pragma once

#include "nt/types.h"

namespace volport {

NTSTATUS DriverEntry(void* driverObject, UNICODE_STRING* registryPath);

}  // namespace volport
