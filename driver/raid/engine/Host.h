// The services of the RAID port layer that the engine calls back into. The
// port layer defines them; the engine only declares what it uses.
#pragma once

#include "nt/types.h"

class Raidport;  // the RAID port layer object that owns the engine

namespace host {

// One engine trace line. Levels: 1 to 5; 2 = the error line of a failed
// check, 3 = warnings and the qobAbort line, 4 = information.
void logPrint(ULONG level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace host
