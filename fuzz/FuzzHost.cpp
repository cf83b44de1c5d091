// The format code traces through the port layer's line printer, and the
// platform's text routines through the trace logger; the fuzz targets run
// them without either, so the lines go nowhere.
#include "platform/TraceLogger.h"
#include "raid/engine/Host.h"

void host::logPrint(ULONG, const char*, ...) {}

void traceLine(UCHAR, const GUID&, USHORT, const char*, ...) {}
