// What the cache start tests share: the engine's own cache manager over a
// cache device volume on an SSD and an accelerated volume named "Data", and
// the cache's trace shown when a test fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "nvcache_md/MdFixture.h"
#include "raid/nvcache/NvCacheManager.h"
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

    NvCacheManager* manager() { return static_cast<NvCacheManager*>(engine().nvCacheMgr); }
    RaidDev* accelerated() {
        for (LONG i = 0; i < engine().raidDevSlotsInUse; ++i) {
            RaidDev* v = engine().raidDevs[i];
            if (v != nullptr && std::strcmp(v->name, "Data") == 0) return v;
        }
        return nullptr;
    }
    // A segment's own pattern: every sector differs, and so does every segment.
    static std::vector<UCHAR> pattern(ULONG bytes, ULONG seed) {
        std::vector<UCHAR> p(bytes);
        for (ULONG i = 0; i < bytes; ++i) p[i] = static_cast<UCHAR>(seed * 13 + i * 7 + i / 512);
        return p;
    }
};

}  // namespace nvstarttest
