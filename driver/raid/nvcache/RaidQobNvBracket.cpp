// The separated NV-cache write-back bracket on the worker. The RAID port
// layer has already counted the bracket, switched the manager to
// write-through only and suspended write-back before it posts the open; the
// engine makes the cache device hold nothing that the volume lacks (metadata
// saved, header rewritten, invalid data wiped) and, at the last close,
// gives the manager its default policy back.
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheMgr.h"

namespace {

// The first step of both chains: `next` runs once the metadata is saved. A
// save already running releases it when it ends.
void saveMetadataThen(RaidQob* engine, QobEventCallback next) {
    NvCacheMgr* manager = engine->nvCacheMgr;
    host::logPrint(4, "BTL: saving metadata.");
    engine->queueEvent(&manager->saveWaiters, QobEvent{next, engine, 0});
    if (manager->saveRunning) {
        return;
    }
    manager->saveRunning = true;
    manager->saveState = 0;
    manager->saveMetadataCallback();
}

void rewriteHeaderThen(RaidQob* engine, QobEventCallback next) {
    host::logPrint(4, "BTL: metadata saved, updating metadata header.");
    engine->nvCacheMgr->metadataManager()->resetPreOsStateAndWriteMdHdr(QobEvent{next, engine, 0});
}

// The third step; a close parks its completion on the wiper first, so that
// it runs when this wipe, or the one already running, ends.
void wipe(RaidQob* engine, QobEventCallback onWipeEnd) {
    NvCacheMgr* manager = engine->nvCacheMgr;
    NvCacheInvalidDataWiper* wiper = manager->wiper();
    host::logPrint(4, "BTL: intializing wiping procedure.");
    if (onWipeEnd != nullptr) {
        engine->queueEvent(&wiper->waiters, QobEvent{onWipeEnd, engine, 0});
    }
    if (wiper->wiping) {
        host::logPrint(4, "NvCacheInvalidDataWiper::wipe: Wiper: tried to wipe but wiping in progress, rescheduling "
                          "in future.");
        return;
    }
    NvCacheMdView* metadata = manager->metadataManager();
    metadata->setLayoutFlags(metadata->layoutFlags() | NvCacheMdView::kHeaderWipePending);
    wiper->wiping = true;
    wiper->startWiping();
}

}  // namespace

void RaidQob::nvSeparatedCacheWbDisable(void* engine, ULONG_PTR) {
    saveMetadataThen(static_cast<RaidQob*>(engine), &RaidQob::nvSeparatedCacheWbDisableMetadataSaved);
}

void RaidQob::nvSeparatedCacheWbDisableMetadataSaved(void* engine, ULONG_PTR) {
    rewriteHeaderThen(static_cast<RaidQob*>(engine), &RaidQob::nvSeparatedCacheWbDisableWipe);
}

void RaidQob::nvSeparatedCacheWbDisableWipe(void* engine, ULONG_PTR) {
    // The open does not wait for its wipe.
    wipe(static_cast<RaidQob*>(engine), nullptr);
}

void RaidQob::nvSeparatedCacheWbRevert(void* engine, ULONG_PTR) {
    saveMetadataThen(static_cast<RaidQob*>(engine), &RaidQob::nvSeparatedCacheWbRevertMetadataSaved);
}

void RaidQob::nvSeparatedCacheWbRevertMetadataSaved(void* engine, ULONG_PTR) {
    rewriteHeaderThen(static_cast<RaidQob*>(engine), &RaidQob::nvSeparatedCacheWbRevertWipe);
}

void RaidQob::nvSeparatedCacheWbRevertWipe(void* engine, ULONG_PTR) {
    wipe(static_cast<RaidQob*>(engine), &RaidQob::nvSeparatedCacheWbRevertWipeComplete);
}

void RaidQob::nvSeparatedCacheWbRevertWipeComplete(void* engineWord, ULONG_PTR) {
    auto* engine = static_cast<RaidQob*>(engineWord);
    if (engine->openWriteBackDisableBrackets != 0) {
        --engine->openWriteBackDisableBrackets;
    }
    host::logPrint(4, "BTL: close bracket wiping finished. Remaining counter value:%d",
                   static_cast<int>(engine->openWriteBackDisableBrackets));
    if (engine->openWriteBackDisableBrackets != 0) {
        return;
    }
    NvCacheMgr* manager = engine->nvCacheMgr;
    if (manager->wiper()->wiping) {
        host::logPrint(2, "RaidQob::nvSeparatedCacheWbRevertWipeComplete: BTL: wiping was still in progress but "
                          "expect to end!");
        qobAbort(kQobAbortEngineCheck);
    }
    manager->cachePolicy = manager->defaultCachePolicy;
    if (manager->restoreAfterBracket) {
        manager->writeBackSuspended = false;
    }
    host::logPrint(4, "BTL: last close bracket - cache policy changed to default");
}
