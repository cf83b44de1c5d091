// TEMPORARY: placeholders while the attribute handlers are being written in
// parallel; each owner deletes the definitions it implements. Removed before
// the session ends.
#include "raid/metadata/Attributes.h"
#include "raid/engine/RaidQob.h"

// ==== B (volume types)
ULONG RaidQob::getVolume(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::setVolume(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getRaidDevField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::setRaidDevField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getErrorLogField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getVolumeMigration(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getMapField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getVolumeCacheField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::checkVolumeCacheField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getVolumeCacheAction(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }

// ==== C (disk and array types)
ULONG RaidQob::getDiskParms(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::setDiskParms(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getArrayField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::setArrayField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getArrayDisk(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getArrayVolume(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getDiskExtent(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::refreshPartitionInfo(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
