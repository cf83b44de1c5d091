// The format code traces through the port layer's line printer; the fuzz
// targets run it without a port layer, so the lines go nowhere.
#include "raid/engine/Host.h"

void host::logPrint(ULONG, const char*, ...) {}
