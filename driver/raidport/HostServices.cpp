#include "raidport/HostServices.h"

#include <stdarg.h>

#include "platform/TraceLogger.h"

// The engine's trace lines go out through the driver's trace plumbing like
// every other layer's: to the platform's trace in the normal instance, into
// the preserved ring in the crash-dump instance.
void host::logPrint(ULONG level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceLineV(static_cast<UCHAR>(level), kEngineTraceGuid, kEngineTraceMessage, format, args);
    va_end(args);
}
