// The host's view of a volume's write cache: MODE SELECT of the caching page
// sets the members' write caches of the volume's array, which is what the
// volume's data passes through; the setting outlives the boot in the array's
// metadata.
#include "raid/cache/VolCache.h"
#include "raid/engine/EventQueue.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/engine/Host.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/config/CfgArray.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/config/RaidCfgMgr.h"

namespace {

// The volume's policy value when the host's write cache is on: both bytes 1
// (the volatile cache takes the volume, writing back).
constexpr ULONG kWriteCachePolicyOn = 0x101;
constexpr UCHAR kPolicyLowLimit = 2;
constexpr USHORT kCacheModeNone = 0;

void finish(QobIoReq* request, USHORT status, USHORT detail) {
    request->setIoStatus(status, detail);
    if (request->finalCallback != nullptr) request->finalCallback(request->finalContext, request);
}

// The store that carries the new setting ended. When no member took it the
// setting would be gone at the next boot: the host hears that it failed.
void settingStored(void* request, ULONG_PTR managerWord) {
    const auto* manager = reinterpret_cast<const MpbMgr*>(managerWord);
    const bool kept = manager == nullptr || manager->lastOutcome != MpbStoreOutcome::NotTaken;
    finish(static_cast<QobIoReq*>(request), kept ? kQobStatusSuccess : kQobStatusError,
           kept ? QobIoDetail::None : QobIoDetail::Generic);
}

}  // namespace

bool RaidDev::configuredWriteCache() const {
    return array != nullptr && (array->settings & kCfgArrayMemberWriteCache) != 0;
}

void RaidDev::modeSelectWriteCache(void* raidDev, ULONG_PTR requestWord) {
    auto* self = static_cast<RaidDev*>(raidDev);
    auto* request = reinterpret_cast<QobIoReq*>(requestWord);
    if (request == nullptr) return;
    const bool enable = request->status != 0;
    request->clearIoStatus();
    RaidQob* engine = self != nullptr ? self->engine : nullptr;
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    CfgArray* array = self != nullptr ? self->array : nullptr;
    const LONG index = manager != nullptr && array != nullptr ? manager->arrayIndex(array) : -1;
    if (index < 0) {
        host::logPrint(3, "RaidDev::modeSelectWriteCache: '%s' has no array to set\n",
                       self != nullptr ? self->name : "");
        finish(request, kQobStatusError, QobIoDetail::Generic);
        return;
    }
    host::logPrint(4, "RaidDev::modeSelectWriteCache: '%s' write cache %s\n", self->name, enable ? "on" : "off");
    if (enable) {
        array->settings |= kCfgArrayMemberWriteCache;
    } else {
        array->settings &= ~kCfgArrayMemberWriteCache;
    }
    CfgRaidDev* config = self->config;
    if (config != nullptr && config->cacheMode == kCacheModeNone) {
        // The volume's own cache policy follows the host's choice; it is kept
        // in the same metadata store as the members' setting.
        const ULONG policy = enable ? kWriteCachePolicyOn : 0;
        config->policyHigh = static_cast<UCHAR>((policy >> 8) & 0xFF);
        const UCHAR low = static_cast<UCHAR>(policy & 0xFF);
        config->policyLow = low > kPolicyLowLimit ? kPolicyLowLimit : low;
        if (self->ioPath != nullptr && self->ioPath->volCache != nullptr) {
            static_cast<VolCache*>(self->ioPath->volCache)->policyChanged();
        }
    }
    const QobEvent stored = {&settingStored, request, reinterpret_cast<ULONG_PTR>(static_cast<MpbMgr*>(array->mpbMgr))};
    manager->setArrayDiskWriteCache(index, &stored);
}
