/*
 * Builds an engine with harness disks and runs host requests on its maps. startWithDisks comes
 * first, since it sets the harness and engine pointers that makeMap, submit and runBatch use.
 * Those start their work on the worker, and runUntil then advances virtual time until the requests
 * have ended.
 */
#include "engine_raid0/Raid0EngineFixture.h"

namespace raid0test {

RaidQob& Raid0EngineTest::startWithDisks(int disks, ULONG64 sectors, ULONG mdrs, ULONG maxTransfer) {
    enginetest::HarnessOptions options;
    options.mdrCount = mdrs;
    // The seed depends only on the disk count: 4 disks give 0x5EED4.
    options.seed = 0x5EED0 + static_cast<uint64_t>(disks);
    h = &harness(options);
    for (int i = 0; i < disks; ++i) {
        enginetest::HarnessDiskConfig config;
        config.geometry = hbxhw::media::Geometry{512, sectors};
        h->addDisk(config);
    }
    engine = &startEngine(options);
    for (int i = 0; i < disks; ++i) {
        EXPECT_NE(h->arriveDisk(static_cast<ULONG>(i), maptest::memberSerial(i), maxTransfer), nullptr) << i;
    }
    return *engine;
}

RaidMap* Raid0EngineTest::makeMap(const RaidMapRecord& record) {
    RaidMap* map = nullptr;
    // The engine's areas are closed once it runs; a map of a test lives
    // beside it, as a volume's map lives in the volume's own storage.
    mapStorage.push_back(std::make_unique<MapStorage>());
    // Each block is its own heap object, so its address holds when the vector grows under earlier
    // maps.
    void* storage = mapStorage.back()->bytes;
    h->runOnWorker([&] { map = RaidMap::create(storage, engine, nullptr, nullptr, record); });
    return map;
}

bool Raid0EngineTest::runUntil(const std::function<bool()>& done, int64_t seconds) {
    // The limit is in 100 ns units, so 60 seconds are 600,000,000. The last done() still counts a
    // predicate that holds once the time is up.
    return m().runUntil(done, seconds * 10'000'000) || done();
}

void Raid0EngineTest::submit(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                             const HostBuffer* buffer) {
    h->runOnWorker([&] { maptest::startOnMap(*engine->raidReqPools, map, request, command, lba, bytes, buffer); });
    EXPECT_TRUE(runUntil([&] { return request.done; }));
}

void Raid0EngineTest::runBatch(RaidMap* map, maptest::IoBatch& batch) {
    h->runOnWorker([&] {
        for (auto& p : batch) {
            maptest::startOnMap(*engine->raidReqPools, map, p->request, p->write ? QobIoCmd::Write : QobIoCmd::Read,
                                p->lba, p->bytes, &p->buffer);
        }
    });
    EXPECT_TRUE(runUntil([&] {
        for (auto& p : batch) {
            if (!p->request.done) {
                return false;
            }
        }
        return true;
    }));
}

}  // namespace raid0test
