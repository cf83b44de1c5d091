#pragma once
// A real volume with its volatile cache bound, named "Vol0": host requests one
// at a time through the volume's I/O path, and a flush, as the tests of the
// cache over the engine's own volumes send them.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/cache/CacheMgr.h"
#include "raid/cache/StageDestageMgr.h"
#include "raid/cache/VolCache.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace e2etest {

// A harness hook: member requests of `command` fail with `detail` for as long
// as `failing` is set; every other request is served.
inline enginetest::DiskIoHook failMembers(const bool& failing, UCHAR command, USHORT detail) {
    return [&failing, command, detail](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (failing && r.command == command) {
            d.action = enginetest::DiskIoAction::Complete;
            d.status = {kQobStatusError, detail};
        }
        return d;
    };
}

class CachedVolumeTest : public E2eTest {
protected:
    RaidDev* volume() { return engine().findRaidDev("Vol0"); }
    CacheMgr& cache() { return *engine().cacheMgr; }
    VolCache* volCache() { return static_cast<VolCache*>(volume()->ioPath->volCache); }

    // One request, run to its completion; the request and its buffer live as
    // long as the test.
    maptest::PlannedIo& io(bool write, ULONG64 lba, ULONG sectors, uint64_t seed = 1) {
        batches_.emplace_back();
        maptest::IoBatch& batch = batches_.back();
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = lba;
        p.bytes = sectors * 512;
        p.write = write;
        p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 1024}, seed);
        runBatch(volume(), batch);
        EXPECT_EQ(p.request.completions, 1);
        return p;
    }
    static std::vector<uint8_t> data(const maptest::PlannedIo& p) { return maptest::gather(p.buffer, p.bytes); }
    QobIoStatus synchronize() {
        maptest::HostRequest request;
        maptest::HostBuffer none = maptest::flatBuffer(512, 0);
        prepareHostRequest(request, QobIoCmd::Synchronize, 0, 0, none);
        harness().post(QobEvent{&IoPathMgr::submitCb, volume()->ioPath, reinterpret_cast<ULONG_PTR>(&request.io)});
        m().runUntil([&] { return request.done; }, 60 * 10'000'000LL);
        EXPECT_EQ(request.completions, 1);
        return {request.status, request.detail};
    }

    std::deque<maptest::IoBatch> batches_;
};

}  // namespace e2etest
