// TEMPORARY: placeholders while the attribute handlers are being written in
// parallel; each owner deletes the definitions it implements. Removed before
// the session ends.
#include "raid/metadata/Attributes.h"
#include "raid/engine/RaidQob.h"

// ==== A: dispatcher
void RaidQob::processFieldRequest(void*, ULONG_PTR) {}
void RaidQob::fieldRequestEvent(void*, ULONG_PTR) {}
void RaidQob::dispatchFieldRequest(FieldRequest*) {}
const AttrObjectType* attrObjectTypes() { return nullptr; }
const AttrFieldDesc* findAttrField(ULONG, ULONG) { return nullptr; }

// ==== A (dispatcher, types 0/1/4, NV cache types)
ULONG RaidQob::refuseFieldSet(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getGlobalField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::setGlobalField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getNvCacheInfo(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getNvCacheStats(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::resetNvCacheStats(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getNvCacheVolumeField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::setNvCacheVolumeField(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::getNvCacheRequest(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }
ULONG RaidQob::setNvCacheRequest(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }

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
