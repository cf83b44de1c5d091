// Trace lines of the transport: one message GUID for the layer, the source
// line as message number, text prefixed with the class and method.
#pragma once

#include "platform/TraceLogger.h"

namespace transport {
constexpr GUID kTraceGuid = {0x3e6a0c71, 0x9d24, 0x4b8f, {0xb1, 0x5c, 0x72, 0x08, 0xe4, 0x3a, 0x9f, 0x26}};
}  // namespace transport

#define TP_TRACE(level, ...)                                                                        \
    (traceLevelEnabled(level)                                                                       \
         ? traceLine((level), ::transport::kTraceGuid, static_cast<USHORT>(__LINE__), __VA_ARGS__) \
         : void())
