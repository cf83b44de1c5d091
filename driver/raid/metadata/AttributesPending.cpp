// TEMPORARY: placeholders while the attribute handlers are being written in
// parallel; each owner deletes the definitions it implements. Removed before
// the session ends.
#include "raid/metadata/Attributes.h"
#include "raid/engine/RaidQob.h"


// ==== C (disk and array types)
