#include "raid/engine/Host.h"

// The RAID port layer defines the host services. This stand-by lets an image
// or a program that carries the engine without a port layer still resolve
// the engine's trace calls; the port layer's definition takes precedence.
__attribute__((weak)) void host::logPrint(ULONG, const char*, ...) {}
