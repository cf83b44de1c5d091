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
