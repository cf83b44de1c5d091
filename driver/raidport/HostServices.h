// The RAID port layer's side of the services the engine calls (see
// raid/engine/Host.h for the engine's view).
#pragma once

#include "nt/guid.h"
#include "raid/engine/Host.h"

// The message GUID of the engine's trace lines: every host::logPrint line
// carries it, with message number kEngineTraceMessage, so that a trace reader
// can tell the engine's lines from the rest of the driver's.
constexpr GUID kEngineTraceGuid = {0x2d4c8e91, 0x5b17, 0x4f03, {0x8a, 0x6e, 0x19, 0xc2, 0x74, 0x3b, 0xd0, 0x5f}};
constexpr USHORT kEngineTraceMessage = 1;
