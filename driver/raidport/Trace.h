// Trace lines of the RAID port layer: one message GUID for the layer, the
// source line as the message number.
#pragma once

#include "nt/wpp.h"
#include "platform/TraceLogger.h"

namespace raidport {
constexpr GUID kTraceGuid = {0x91b3f2a4, 0x0c6e, 0x4d58, {0xa7, 0x12, 0x5e, 0x39, 0xc4, 0x80, 0x6b, 0x1d}};
}

#define RP_TRACE(level, ...)                                                                        \
    (traceLevelEnabled(level)                                                                       \
         ? traceLine((level), ::raidport::kTraceGuid, static_cast<USHORT>(__LINE__), __VA_ARGS__) \
         : void())
