// Trace lines of the volume port: one message GUID for the subsystem, the
// source line as the message number.
#pragma once

#include "nt/wpp.h"
#include "platform/TraceLogger.h"

namespace volport {
constexpr GUID kTraceGuid = {0x6a1e0c52, 0x3b7d, 0x4f21, {0x9c, 0x44, 0x18, 0xd5, 0x2e, 0x73, 0xa0, 0x61}};
}

#define VP_TRACE(level, ...)                                                                        \
    (traceLevelEnabled(level)                                                                       \
         ? traceLine((level), ::volport::kTraceGuid, static_cast<USHORT>(__LINE__), __VA_ARGS__) \
         : void())
