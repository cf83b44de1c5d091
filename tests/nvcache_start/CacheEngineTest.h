// What the cache start tests share: the engine's own cache manager over a
// cache device volume on an SSD and an accelerated volume named "Data", and
// the cache's trace shown when a test fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "nvcache_md/MdFixture.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcModes.h"
#include "raid/volume/RaidDev.h"

namespace nvstarttest {

class CacheEngineTest : public nvmdtest::MdTest {
protected:
    void TearDown() override {
        EXPECT_FALSE(aborted()) << "no engine check failed";
        if (HasFailure()) {
            for (const enginetest::TraceLine& l : enginetest::traceLines()) {
                if (l.text.find("NvCache") != std::string::npos) std::printf("TRACE %s\n", l.text.c_str());
            }
        }
        MdTest::TearDown();
    }

    // The SSD with a cache device volume of `cacheSectors` and the HDD with
    // the write-back volume "Data", as the arrays' metadata describes them.
    void addCacheMachine(ULONG64 ssdSectors, ULONG64 cacheSectors) {
        enginetest::HarnessDiskConfig ssd;
        ssd.geometry = hbxhw::media::Geometry{512, ssdSectors};
        harness().addDisk(ssd);
        enginetest::HarnessDiskConfig hdd;
        hdd.geometry = hbxhw::media::Geometry{512, readtest::kDiskSectors};
        harness().addDisk(hdd);
        TestArray cache;
        cache.disks.push_back(testDisk("SSD-0", ssdSectors, 0));
        MpbRaidDevRecord cacheDev = testDev("NvcDev", cacheSectors, testMap(0, 1, 128, cacheSectors));
        cacheDev.status |= MpbDev::StatusNvCacheVolume;
        cache.devs.push_back(cacheDev);
        writeImage(0, image(cache, readtest::ImageLineage{nvmdtest::kSsdFamily, 1}));
        TestArray data;
        data.disks.push_back(testDisk("HDD-0", readtest::kDiskSectors, 1 << 8));
        MpbRaidDevRecord dev = testDev("Data", readtest::kPerMember, testMap(0, 1, 128, readtest::kPerMember));
        dev.cacheMode = static_cast<UCHAR>(NvCacheModePerformance);
        data.devs.push_back(dev);
        writeImage(1, image(data, readtest::ImageLineage{nvmdtest::kHddFamily, 1}));
    }
    // The engine started over that machine, the cache operational.
    void startCacheEngine() {
        harness().feature(kSwitchNvmSupport).enabled = 1;
        harness().setRegistry("DataCacheSizeKB", 0);
        startEngine();
        ASSERT_NE(arrive(0, "SSD-0"), nullptr);
        ASSERT_NE(arrive(1, "HDD-0"), nullptr);
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle(20'000'000);
        ASSERT_NE(manager(), nullptr);
        ASSERT_EQ(manager()->initState(), NvCacheManager::InitState::Operational);
        ASSERT_NE(accelerated(), nullptr);
    }
    // Power taken after a clean shutdown (the engine stops its volumes
    // first) or cut, and a new harness over the same media, not started.
    void powerOffOntoSameMedia(bool clean) {
        if (clean) {
            engine().suspendReason = 3;
            harness().post(QobEvent{&RaidQob::suspendEvent, &engine(), 0});
            harness().settle(20'000'000);
        }
        newHarnessOnSameMedia();
    }

    NvCacheManager* manager() { return static_cast<NvCacheManager*>(engine().nvCacheMgr); }
    RaidDev* accelerated() {
        for (LONG i = 0; i < engine().raidDevSlotsInUse; ++i) {
            RaidDev* v = engine().raidDevs[i];
            if (v != nullptr && std::strcmp(v->name, "Data") == 0) return v;
        }
        return nullptr;
    }
    // A host request through the accelerated volume's own path.
    struct HostIo {
        QobIoReq io{};
        std::vector<UCHAR> buffer;
        bool done = false;
        static void finished(void* self, QobIoReq*) { static_cast<HostIo*>(self)->done = true; }
    };
    void submit(HostIo& h, UCHAR command, ULONG64 lba) {
        h.io.init();
        h.io.command = command;
        h.io.lba = lba;
        h.io.byteCount = static_cast<ULONG>(h.buffer.size());
        h.io.originTag = QobIoOrigin::Host;
        if (!h.buffer.empty()) h.io.setFlatBuffer(h.buffer.data(), static_cast<ULONG>(h.buffer.size()));
        h.io.finalCallback = &HostIo::finished;
        h.io.finalContext = &h;
        harness().post(QobEvent{&IoPathMgr::submitCb, accelerated()->ioPath, reinterpret_cast<ULONG_PTR>(&h.io)});
    }
    // One host request, waited for; its status (0xFF: never completed).
    UCHAR hostIo(UCHAR command, ULONG64 lba, std::vector<UCHAR>& data, int64_t settle100ns = 20'000'000) {
        HostIo h;
        h.buffer = data;
        submit(h, command, lba);
        harness().settle(settle100ns);
        if (!h.done) return 0xFF;
        data = h.buffer;
        return h.io.status;
    }
    // The HDD holds each segment's own pattern in `count` segments from `first`.
    void fillBackingVolume(ULONG first, ULONG count) {
        for (ULONG s = 0; s < count; ++s) {
            harness().disk(1).store().write(ULONG64{first + s} * kNvcSectorsPerFrame, kNvcSectorsPerFrame,
                                            pattern(kNvcSectorsPerFrame * 512, first + s));
        }
        harness().disk(1).store().flush();
    }

    // A segment's own pattern: every sector differs, and so does every segment.
    static std::vector<UCHAR> pattern(ULONG bytes, ULONG seed) {
        std::vector<UCHAR> p(bytes);
        for (ULONG i = 0; i < bytes; ++i) p[i] = static_cast<UCHAR>(seed * 13 + i * 7 + i / 512);
        return p;
    }
};

}  // namespace nvstarttest
