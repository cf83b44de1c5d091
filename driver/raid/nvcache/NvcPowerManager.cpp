// The manager's side of power savings: the bridge is built in the engine's
// memory at the first attach of a layer and stays for the engine's life;
// each attach binds it to the layer.
#include <new>

#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcPowerBridge.h"

void NvCacheManager::startPowerSavings(NvCache* layer) {
    if (power_ == nullptr) {
        void* place = engine_->memory.newCached(sizeof(NvcPowerBridge));
        if (place == nullptr) {
            host::logPrint(3, "NvCacheMgr::NvCacheMgr: no memory for power savings\n");
            return;
        }
        power_ = new (place) NvcPowerBridge(this, engine_);
    }
    power_->bindLayer(layer);
}

void NvCacheManager::powerStateChangeNotify(bool enter, bool allowed) {
    if (power_ != nullptr) {
        power_->powerStateChangeNotify(enter, allowed);
        return;
    }
    // No layer was ever attached: nothing to save power for.
    RaidDev* cached = engine_->findNvCachedRaidDev();
    if (cached != nullptr) host::setComponentLatency(engine_->host(), cached, engine_->CsQelF1Latency);
    if (!allowed) {
        host::logPrint(4, "NvCacheMgr::powerStateChangeNotify: CS QEL feature is disabled\n");
    } else {
        host::logPrint(4, "NvCacheMgr::powerStateChangeNotify: No NvCache present for CS QEL feature\n");
    }
}

// A PRB left the clean area: the area is made up for unless the power policy
// is shrinking it.
bool NvCacheManager::cleanAreaMayGrow() { return power_ == nullptr || power_->cleanAreaMayGrow(); }
