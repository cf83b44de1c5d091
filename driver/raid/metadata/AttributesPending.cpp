// TEMPORARY: placeholders while the attribute handlers are being written in
// parallel; each owner deletes the definitions it implements. Removed before
// the session ends.
#include "raid/metadata/Attributes.h"
#include "raid/engine/RaidQob.h"


// ==== C (disk and array types)
ULONG RaidQob::getDiskParms(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::setDiskParms(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getArrayField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::setArrayField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getArrayDisk(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getArrayVolume(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getDiskExtent(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::refreshPartitionInfo(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
