// A non-volatile cache manager as the engine sees it, on the engine's worker:
// a metadata save that ends on a later worker turn and then releases its
// waiters, a header write that
// posts its completion, and a wipe that runs until the test ends it, then
// clears its flag and releases its waiters.
#pragma once

#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheMgr.h"

namespace ioctltest {

class NvCacheMgrDouble final : public NvCacheMgr, public NvCacheMdView, public NvCacheInvalidDataWiper {
public:
    explicit NvCacheMgrDouble(RaidQob* engineArg) : engine(engineArg) { state = kStateOperational; }

    void saveMetadataCallback() override {
        ++saves;
        engine->eventQueue().post(&NvCacheMgrDouble::saveEnded, this, 0);
    }
    NvCacheMdView* metadataManager() override { return this; }
    NvCacheInvalidDataWiper* wiper() override { return this; }
    ULONG layoutFlags() const override { return headerFlags; }
    void setLayoutFlags(ULONG flags) override { headerFlags = flags; }
    void resetPreOsStateAndWriteMdHdr(const QobEvent& done) override {
        ++headerWrites;
        engine->eventQueue().post(done);
    }
    void startWiping() override { ++wipes; }

    // On the worker: the running wipe ends.
    static void endWipe(void* self, ULONG_PTR) {
        auto* d = static_cast<NvCacheMgrDouble*>(self);
        d->wiping = false;
        d->headerFlags &= ~kHeaderWipePending;
        d->engine->releaseEvents(&d->waiters);
    }

    RaidQob* engine;
    ULONG headerFlags = 0;
    int saves = 0;
    int headerWrites = 0;
    int wipes = 0;

private:
    static void saveEnded(void* self, ULONG_PTR) {
        auto* d = static_cast<NvCacheMgrDouble*>(self);
        d->saveRunning = false;
        d->engine->releaseEvents(&d->saveWaiters);
    }
};

}  // namespace ioctltest
