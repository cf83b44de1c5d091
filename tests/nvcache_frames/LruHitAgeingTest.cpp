// What a cache hit does to its frame's PRB, over the real LRU manager: by the
// request's priority, boot window and classifier flags, by the frame's list,
// and for Host PRBs in the clean area by how many idle clean frames are left.
// Every case ends with the lists and the clean area's bookkeeping intact.
#include <string>
#include <vector>

#include "nvcache_frames/NvcTrace.h"
#include "raid/nvcache/LruManager.h"

namespace nvframes {
namespace hitageing {
namespace {

constexpr ULONG kPrbs = 28;
constexpr ULONG kDeviceFrames = kPrbs * kNvcFramesPerPrb;
constexpr ULONG kHostPrbs = 18;

// The manager's side as the cache manager has it for these calls, with every
// frame clean (nothing to destage) and growth allowed.
class ManagerDouble : public LruManager {
public:
    ManagerDouble() : LruManager(nullptr) {}
    void updateReqsDisabled() override {}
    void countQueuedDestage(NvCacheFrameHdr*, ULONG) override {}
    RaidQob* getEngine() override { return nullptr; }
    bool cleanAreaMayGrow() override { return true; }
    bool framesCleanable() override { return true; }
    NvcCleanResult cleanFrame(NvCacheFrameHdr* frame, const QobEvent*) override {
        return frame->dirty() ? NvcCleanResult::DestageQueued : NvcCleanResult::NothingToClean;
    }
    void notePurgedPrbs(ULONG, ULONG) override {}
};

enum class Where { Stays, Tail, NextToCleanArea };

struct Case {
    const char* name;
    ULONG type;
    bool inCleanArea;
    bool manyIdleClean;  // more idle clean frames than the hit ageing keeps
    bool high;
    bool normal;
    bool bootWindow;
    ULONG flags;
    bool write;
    bool missed;
    ULONG expectList;
    Where expectWhere;
};

constexpr ULONG kHost = NvHostIoLruList, kBoot = NvBootLruList, kOrom = NvOromLruList, kPin = NvPinned,
                kHi = NvHiPriLruList;
constexpr ULONG kBootWin = NvcClassFlag::BootWindow;

// clang-format off
const Case kCases[] = {
    // name                                  type  clean  many  high   normal boot   flags  write  missed list   where
    {"normal read, Host, full hit",          kHost, false, false, false, true,  false, 0,     false, false, kHi,   Where::Tail},
    {"normal read, Host, partial hit",       kHost, false, false, false, true,  false, 0,     false, true,  kHost, Where::Tail},
    {"normal write, Host, full hit",         kHost, false, false, false, true,  false, 0,     true,  false, kHi,   Where::Tail},
    {"normal read, Boot",                    kBoot, false, false, false, true,  false, 0,     false, false, kBoot, Where::Tail},
    {"normal read, OROM",                    kOrom, false, false, false, true,  false, 0,     false, false, kOrom, Where::Tail},
    {"normal read, Pinned",                  kPin,  false, false, false, true,  false, 0,     false, true,  kPin,  Where::Tail},
    {"normal read, HiPri",                   kHi,   false, false, false, true,  false, 0,     false, false, kHi,   Where::Tail},
    {"normal, named process",                kHost, false, false, false, true,  false, 0x8,   false, false, kHost, Where::Stays},
    {"normal, no named file",                kBoot, false, false, false, true,  false, 0x10,  false, false, kBoot, Where::Stays},
    {"normal, key match",                    kHi,   false, false, false, true,  false, 0x800, false, true,  kHi,   Where::Stays},
    {"high read, Host",                      kHost, false, false, true,  false, false, 0,     false, true,  kHi,   Where::Tail},
    {"high read, Boot",                      kBoot, false, false, true,  false, false, 0,     false, false, kBoot, Where::Tail},
    {"high read, Pinned",                    kPin,  false, false, true,  false, false, 0,     false, false, kPin,  Where::Tail},
    {"high read, HiPri, flags ignored",      kHi,   false, false, true,  false, false, 0x8,   false, false, kHi,   Where::Tail},
    {"boot window, Host",                    kHost, false, false, true,  false, true,  kBootWin, false, false, kBoot, Where::Tail},
    {"boot window, HiPri",                   kHi,   false, false, true,  false, true,  kBootWin, false, true, kBoot, Where::Tail},
    {"boot window, OROM",                    kOrom, false, false, true,  false, true,  kBootWin, false, false, kOrom, Where::Tail},
    {"boot window, Boot",                    kBoot, false, false, true,  false, true,  kBootWin, true,  false, kBoot, Where::Tail},
    {"no priority, Host",                    kHost, false, false, false, false, false, 0,     false, false, kHost, Where::Stays},
    {"no priority, HiPri",                   kHi,   false, false, false, false, false, 0,     false, true,  kHi,   Where::Stays},
    // Host PRBs of the clean area.
    {"clean area, read, few idle",           kHost, true,  false, false, true,  false, 0,     false, true,  kHost, Where::Stays},
    {"clean area, high read, few idle",      kHost, true,  false, true,  false, false, 0,     false, false, kHost, Where::Stays},
    {"clean area, read, many idle",          kHost, true,  true,  false, true,  false, 0,     false, true,  kHost, Where::Tail},
    {"clean area, full hit, many idle",      kHost, true,  true,  false, true,  false, 0,     false, false, kHi,   Where::Tail},
    {"clean area, boot window, many idle",   kHost, true,  true,  true,  false, true,  kBootWin, false, false, kBoot, Where::Tail},
    {"clean area, write, few idle",          kHost, true,  false, false, true,  false, 0,     true,  false, kHost, Where::NextToCleanArea},
    {"clean area, write, many idle",         kHost, true,  true,  true,  false, false, 0,     true,  false, kHost, Where::NextToCleanArea},
    {"clean area, write, no priority",       kHost, true,  false, false, false, false, 0,     true,  true,  kHost, Where::NextToCleanArea},
};
// clang-format on

class LruHitAgeingTest : public NvcTest {
protected:
    void SetUp() override {
        NvcTest::SetUp();
        memory_.assign(LruManager::frameMemoryBytes(kDeviceFrames) / 8 + 1, 0);
        ASSERT_TRUE(m_.attachFrames(memory_.data(), kDeviceFrames));
        m_.initPromoBlkSet(memory_.data());
        m_.initEmptyCache();
        // Ordinary PRBs of each type behind that type's active PRB: Host
        // 18, the others one each.
        ULONG segment = 0;
        for (ULONG type : {kHost, kBoot, kOrom, kPin, kHi}) {
            const ULONG count = type == kHost ? kHostPrbs : 1;
            for (ULONG i = 0; i < count; ++i) ordinary_[type].push_back(fill(type, segment));
            m_.refillActivePrb(type, m_.promoBlkSet.head(FreePrbList), 0);
        }
    }

    // Takes a free PRB as the type's active one and hands out all its frames
    // (clean, valid); the next refill leaves it an ordinary PRB.
    NvcPrbDesc* fill(ULONG type, ULONG& segment) {
        NvcPrbDesc* prb = m_.promoBlkSet.head(FreePrbList);
        m_.refillActivePrb(type, prb, 0);
        NvCacheFrameHdr* first = m_.firstFrameOf(prb);
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            EXPECT_TRUE(m_.frameHdrSet.remove(first + i));
            first[i].segment = segment++;
            first[i].setInvalidMask(0);
            EXPECT_TRUE(m_.frameHdrSet.insert(first + i));
        }
        m_.promoBlkSet.active[type].nextFrame += kNvcFramesPerPrb;
        m_.promoBlkSet.active[type].framesLeft = 0;
        return prb;
    }

    std::vector<NvcPrbDesc*> list(ULONG type) const {
        std::vector<NvcPrbDesc*> out;
        for (NvcPrbDesc* d = m_.promoBlkSet.head(type); d != nullptr && out.size() <= kPrbs; d = m_.promoBlkSet.next(d))
            out.push_back(d);
        return out;
    }

    // The clean area is exactly the Host PRBs up to its mark, and its size
    // and idle count are those of its frames.
    std::string cleanAreaHolds() const {
        LONG size = 0;
        LONG idle = 0;
        bool inside = m_.promoBlkSet.mruCleanPrb != nullptr;
        ULONG marked = 0;
        for (NvcPrbDesc* d : list(kHost)) {
            NvCacheFrameHdr* first = m_.firstFrameOf(d);
            for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
                if (first[i].inCleanArea() != inside) return "clean-area mark differs from the PRB's place";
                if (inside && !first[i].dirty() && first[i].afrIndex() == 0) ++idle;
            }
            if (inside) size += kNvcFramesPerPrb;
            if (d == m_.promoBlkSet.mruCleanPrb) inside = false;
        }
        for (ULONG t = 1; t < kNvcFrameTypeCount; ++t)
            for (NvcPrbDesc* d : list(t))
                for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) marked += m_.firstFrameOf(d)[i].inCleanArea() ? 1 : 0;
        if (marked != 0) return "clean-area mark on a frame off the Host list";
        if (size != m_.cleanAreaSize) return "cleanAreaSize differs";
        if (idle != m_.idleCleanFrames) return "idleCleanFrames differs";
        return "";
    }

    std::vector<uint64_t> memory_;
    ManagerDouble m_;
    std::vector<NvcPrbDesc*> ordinary_[kNvcFrameTypeCount];
};

TEST_F(LruHitAgeingTest, TableOfHits) {
    checksOn();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        checksOn();
        // Few idle clean frames: two PRBs; many: all Host PRBs but the last.
        const ULONG cleanPrbs = c.manyIdleClean ? kHostPrbs - 1 : 2;
        ULONG cleaned = 0;
        for (ULONG i = 0; i < cleanPrbs; ++i) ASSERT_TRUE(m_.incCleanAreaOnePrb(cleaned, nullptr));
        ASSERT_EQ(m_.idleCleanFrames > LruManager::kHitAgeingMinIdleClean, c.manyIdleClean);
        // The hit frame: the least recent Host PRB when in the clean area,
        // else an ordinary PRB of its list that is not the most recent.
        NvcPrbDesc* prb = c.inCleanArea ? ordinary_[kHost].front() : ordinary_[c.type].back();
        NvCacheFrameHdr* frame = m_.firstFrameOf(prb) + 5;
        ASSERT_EQ(frame->inCleanArea(), c.inCleanArea);
        const std::vector<NvcPrbDesc*> before = list(c.type);

        NvcHitAgeing hit;
        hit.cacheHigh = c.high;
        hit.cacheNormal = c.normal;
        hit.bootWindow = c.bootWindow;
        hit.flags = c.flags;
        hit.isWrite = c.write;
        hit.requestMissed = c.missed;
        m_.ageHitFrame(frame, hit);

        EXPECT_EQ(prb->listType(), c.expectList);
        EXPECT_EQ(frame->frameType(), c.expectList);
        switch (c.expectWhere) {
        case Where::Stays:
            EXPECT_EQ(list(c.type), before);
            break;
        case Where::Tail:
            EXPECT_EQ(m_.promoBlkSet.tail(c.expectList), prb);
            break;
        case Where::NextToCleanArea:
            ASSERT_NE(m_.promoBlkSet.mruCleanPrb, nullptr);
            EXPECT_EQ(m_.promoBlkSet.next(m_.promoBlkSet.mruCleanPrb), prb);
            EXPECT_FALSE(frame->inCleanArea());
            break;
        }
        EXPECT_EQ(cleanAreaHolds(), "");
        // A PRB that left the clean area is replaced by the next one.
        EXPECT_EQ(m_.cleanAreaSize, static_cast<LONG>(cleanPrbs * kNvcFramesPerPrb));
        EXPECT_FALSE(checkFailed());
    }
}

// A hit inside the active PRB of its type ages nothing: that PRB never moves,
// though a Host one moved towards HiPri raises its promotion type.
TEST_F(LruHitAgeingTest, HitsInActivePrbsStay) {
    NvcPrbDesc* hostActive = m_.promoBlkSet.active[kHost].prb;
    const std::vector<NvcPrbDesc*> host = list(kHost);
    NvcHitAgeing full;
    full.cacheNormal = true;
    m_.ageHitFrame(m_.firstFrameOf(hostActive), full);
    EXPECT_EQ(list(kHost), host);
    EXPECT_EQ(m_.promoBlkSet.active[kHost].promoType, kHi);

    NvcPrbDesc* bootActive = m_.promoBlkSet.active[kBoot].prb;
    const std::vector<NvcPrbDesc*> boot = list(kBoot);
    m_.ageHitFrame(m_.firstFrameOf(bootActive), full);
    EXPECT_EQ(list(kBoot), boot);
    EXPECT_EQ(cleanAreaHolds(), "");
}

// Touching a PRB of the clean area directly keeps the bookkeeping too (the
// boot-log replay touches frames without asking where they lie).
TEST_F(LruHitAgeingTest, TouchingACleanAreaPrbLeavesTheAreaWithItsCounts) {
    ULONG cleaned = 0;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    NvcPrbDesc* middle = ordinary_[kHost][1];
    m_.touchPrb(m_.firstFrameOf(middle) + 100);
    EXPECT_EQ(m_.promoBlkSet.tail(kHost), middle);
    EXPECT_FALSE(m_.firstFrameOf(middle)->inCleanArea());
    EXPECT_EQ(m_.promoBlkSet.mruCleanPrb, ordinary_[kHost][3]) << "the area grew over the next PRB";
    EXPECT_EQ(cleanAreaHolds(), "");
}

// Hits fill the HiPri list only up to its share of the cache (30 % of the
// frames): beyond it, its four least recently used PRBs go back to the Host
// list, where the clean area and eviction reach them again.
TEST_F(LruHitAgeingTest, TheHiPriListBeyondItsShareGivesItsOldestPrbsBackToTheHostList) {
    const ULONG limitPrbs = m_.hiPriLimit() / kNvcFramesPerPrb;  // 1075 frames: 8 whole PRBs
    ASSERT_EQ(limitPrbs, 8u);
    m_.trimPriorityLists();
    const ULONG before = m_.promoBlkSet.lists[kHi].count;
    ASSERT_LE(before, limitPrbs) << "nothing to trim yet";
    for (ULONG i = 0; m_.promoBlkSet.lists[kHi].count <= limitPrbs; ++i) {
        ASSERT_LT(i, ordinary_[kHost].size());
        ASSERT_TRUE(m_.movePrbToMru(kHi, ordinary_[kHost][ordinary_[kHost].size() - 1 - i]));
    }
    std::vector<NvcPrbDesc*> oldest;
    for (NvcPrbDesc* d = m_.promoBlkSet.head(kHi); d != nullptr && oldest.size() < 4; d = m_.promoBlkSet.next(d)) {
        if (d != m_.promoBlkSet.active[kHi].prb) oldest.push_back(d);
    }
    const ULONG over = m_.promoBlkSet.lists[kHi].count;
    m_.trimPriorityLists();
    EXPECT_EQ(m_.promoBlkSet.lists[kHi].count, over - LruManager::kPriorityPurgePrbs);
    for (NvcPrbDesc* d : oldest) {
        EXPECT_EQ(d->listType(), kHost);
        EXPECT_EQ(m_.firstFrameOf(d)->frameType(), kHost);
    }
    EXPECT_EQ(m_.promoBlkSet.tail(kHost), oldest.back()) << "in their order, at the recent end";
    m_.trimPriorityLists();
    EXPECT_EQ(m_.promoBlkSet.lists[kHi].count, over - LruManager::kPriorityPurgePrbs) << "within its share now";
    EXPECT_EQ(cleanAreaHolds(), "");
    EXPECT_FALSE(checkFailed());
}

// The Boot list's limit is the boot-caching budget in frames: 144 % of the
// usable frames in sectors, between 0x1F4000 and 0x320000.
TEST(LruPriorityLimits, TheBootBudgetFollowsTheCacheBetweenItsFloorAndCap) {
    struct Case {
        ULONG usable;
        ULONG budget;
    };
    const Case cases[] = {
        {3584, 0x1F4000},          // a small cache: the floor
        {1048576, 0x1F4000},       // 1,509,949 is below the floor
        {2000000, 2880000},        // between
        {2621440, 0x320000},       // 3,774,873 is above the cap
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LruManager::bootBudgetSectors(c.usable), c.budget) << c.usable;
    }
    EXPECT_EQ(LruManager::bootBudgetSectors(1048576) / kNvcSectorsPerFrame, 128000u);
    EXPECT_EQ(LruManager::bootBudgetSectors(2621440) / kNvcSectorsPerFrame, 204800u);
}

}  // namespace
}  // namespace hitageing
}  // namespace nvframes
