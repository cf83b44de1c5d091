// The LRU manager over a small cache of 16 PRBs: PRB lists and moves, the
// active PRB of each type, the clean area, the per-PRB dirty counts, the
// index operations on the free lists, and the check that keeps a volume
// whose segment numbers would reach the free keys out of the cache.
#include <random>
#include <utility>
#include <vector>

#include "nvcache_frames/NvcTrace.h"
#include "raid/nvcache/LruManager.h"

namespace nvframes {
namespace {

constexpr ULONG kPrbs = 16;
constexpr ULONG kDeviceFrames = kPrbs * kNvcFramesPerPrb + 50;  // a part PRB the cache does not use

// Behaves as the cache manager does for these calls: a frame is cleaned by
// queueing its destage when it is dirty (it stays dirty until that ends).
class ManagerDouble : public LruManager {
public:
    ManagerDouble() : LruManager(nullptr) {}

    void updateReqsDisabled() override { gateEvaluatedAt.push_back(idleCleanFrames); }
    void countQueuedDestage(NvCacheFrameHdr* frame, ULONG kind) override {
        destagesQueued.emplace_back(frameNumber(frame), kind);
    }
    RaidQob* getEngine() override { return nullptr; }
    bool cleanAreaMayGrow() override { return mayGrow; }
    bool framesCleanable() override { return cleanable; }
    NvcCleanResult cleanFrame(NvCacheFrameHdr* frame, const QobEvent*) override {
        if (!frame->dirty()) return NvcCleanResult::NothingToClean;
        return busy ? NvcCleanResult::Busy : NvcCleanResult::DestageQueued;
    }
    void notePurgedPrbs(ULONG list, ULONG count) override { purged.emplace_back(list, count); }

    std::vector<LONG> gateEvaluatedAt;
    std::vector<std::pair<ULONG, ULONG>> destagesQueued;
    std::vector<std::pair<ULONG, ULONG>> purged;
    bool mayGrow = true;
    bool cleanable = false;
    bool busy = false;
};

class LruManagerTest : public NvcTest {
protected:
    void SetUp() override {
        NvcTest::SetUp();
        memory_.assign(LruManager::frameMemoryBytes(kDeviceFrames) / 8 + 1, 0);
        ASSERT_TRUE(m_.attachFrames(memory_.data(), kDeviceFrames));
        m_.initPromoBlkSet(memory_.data());
        m_.initEmptyCache();
    }

    ULONG prbNo(const NvcPrbDesc* d) const { return m_.promoBlkSet.prbNumber(d); }
    // PRB numbers of a list from its least to its most recently used end.
    std::vector<ULONG> list(ULONG type) const {
        std::vector<ULONG> out;
        for (NvcPrbDesc* d = m_.promoBlkSet.head(type); d != nullptr && out.size() <= kPrbs; d = m_.promoBlkSet.next(d))
            out.push_back(prbNo(d));
        return out;
    }
    // Takes a free PRB as the type's active PRB and hands out all its frames
    // to consecutive segments, as promotion does; the PRB stays active.
    NvcPrbDesc* fillNewActive(ULONG type, ULONG firstSegment) {
        NvcPrbDesc* prb = m_.promoBlkSet.head(FreePrbList);
        m_.refillActivePrb(type, prb, 0);
        NvCacheFrameHdr* first = m_.firstFrameOf(prb);
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            EXPECT_TRUE(m_.frameHdrSet.remove(first + i));
            first[i].segment = firstSegment + i;
            first[i].setInvalidMask(0);
            EXPECT_TRUE(m_.frameHdrSet.insert(first + i));
        }
        NvcActivePrb& active = m_.promoBlkSet.active[type];
        active.nextFrame += kNvcFramesPerPrb;
        active.framesLeft = 0;
        return prb;
    }
    // `count` ordinary (no longer active) PRBs of the type, then a fresh
    // active one.
    std::vector<NvcPrbDesc*> ordinaryPrbs(ULONG type, ULONG count, ULONG firstSegment = 0) {
        std::vector<NvcPrbDesc*> out;
        for (ULONG i = 0; i < count; ++i) out.push_back(fillNewActive(type, firstSegment + i * kNvcFramesPerPrb));
        m_.refillActivePrb(type, m_.promoBlkSet.head(FreePrbList), 0);
        return out;
    }
    void setDirty(NvcPrbDesc* prb, ULONG frames) {
        NvCacheFrameHdr* first = m_.firstFrameOf(prb);
        for (ULONG i = 0; i < frames; ++i) {
            if (first[i].dirty()) continue;
            first[i].setDirty(true);
            m_.adjustPrbDirty(first + i, true);
        }
    }
    // Every promise the lists and the clean area make, from the outside.
    std::string invariants() {
        ULONG listed = 0;
        for (ULONG t = 0; t < kNvcFrameTypeCount; ++t) {
            const std::vector<ULONG> l = list(t);
            if (l.size() != m_.promoBlkSet.lists[t].count) return "list count differs from its links";
            listed += l.size();
            for (ULONG p : l) {
                NvCacheFrameHdr* first = m_.frameHdr(p * kNvcFramesPerPrb);
                for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
                    if (first[i].frameType() != t) return "frame type differs from its PRB's list";
                    const bool indexed = m_.frameHdrSet.lookup(first[i].segment) == first + i;
                    if (indexed != (t < FreePrbList)) return "index membership differs from the list";
                }
            }
        }
        if (listed != kPrbs) return "PRBs lost or doubled";
        // The clean area: Host PRBs from the head up to mruCleanPrb.
        LONG clean = 0;
        bool inside = m_.promoBlkSet.mruCleanPrb != nullptr;
        LONG idle = 0;
        for (NvcPrbDesc* d = m_.promoBlkSet.head(NvHostIoLruList); d != nullptr; d = m_.promoBlkSet.next(d)) {
            NvCacheFrameHdr* first = m_.firstFrameOf(d);
            for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
                if (first[i].inCleanArea() != inside) return "clean-area mark differs from the PRB's place";
                if (inside && !first[i].dirty() && first[i].afrIndex() == 0) ++idle;
            }
            if (inside) clean += kNvcFramesPerPrb;
            if (inside && d == m_.promoBlkSet.active[NvHostIoLruList].prb) return "active Host PRB in the clean area";
            if (d == m_.promoBlkSet.mruCleanPrb) inside = false;
        }
        if (clean != m_.cleanAreaSize) return "cleanAreaSize differs";
        if (idle != m_.idleCleanFrames) return "idleCleanFrames differs";
        return "";
    }

    std::vector<uint64_t> memory_;
    ManagerDouble m_;
};

TEST_F(LruManagerTest, FrameMemoryLayout) {
    EXPECT_EQ(m_.usableFrames, kPrbs * kNvcFramesPerPrb);
    EXPECT_EQ(m_.allocatedFrames, (kPrbs + 1) * kNvcFramesPerPrb);
    EXPECT_EQ(m_.promoBlkSet.prbCount, kPrbs);
    // Descriptors at the first 8 KiB boundary after the header array.
    const ULONG64 offset = (static_cast<ULONG64>(m_.allocatedFrames) * 16 + 8447) / 8192 * 8192;
    EXPECT_EQ(LruManager::descriptorOffset(m_.allocatedFrames), offset);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(m_.promoBlkSet.base), reinterpret_cast<UCHAR*>(memory_.data()) + offset);
    EXPECT_EQ(LruManager::frameMemoryBytes(kDeviceFrames), offset + (kPrbs + 16) * 8);
    EXPECT_EQ(LruManager::descriptorOffset(496), 8192u) << "(496 + 16) headers fill 8 KiB exactly";
    EXPECT_EQ(LruManager::descriptorOffset(497), 16384u);

    ManagerDouble tooBig;
    EXPECT_FALSE(tooBig.attachFrames(memory_.data(), LruManager::kMaxAllocatedFrames + 1));
    EXPECT_TRUE(tooBig.attachFrames(memory_.data(), LruManager::kMaxAllocatedFrames));
    EXPECT_LE(LruManager::kMaxAllocatedFrames + kNvcReservedHeaders - 1, kNvcLinkMask) << "every header has a link";

    EXPECT_EQ(list(FreePrbList).size(), kPrbs);
    EXPECT_EQ(m_.frameHdrSet.count(), 0);
    EXPECT_EQ(invariants(), "");
}

TEST_F(LruManagerTest, SegmentsMustStayBelowTheFreeKeys) {
    struct Case {
        const char* name;
        ULONG allocatedFrames;
        ULONG64 volumeSectors;
        bool fits;
    };
    const ULONG small = (kPrbs + 1) * kNvcFramesPerPrb;
    const ULONG64 smallLimit = nvcFreeKeyLimit(small);
    const ULONG largest = 0xC800000 / kNvcSectorsPerFrame;  // the largest cache drive
    const ULONG64 tib = 1ull << 31;                          // sectors
    const Case cases[] = {
        {"a 2 TiB volume", small, 2 * tib, true},
        {"the last segment just under the bookmark's keys", small, (smallLimit - 1) * 16, true},
        {"a part segment still under them", small, (smallLimit - 1) * 16 - 15, true},
        {"the last segment on the lower bookmark key", small, smallLimit * 16, false},
        {"one sector more", small, (smallLimit - 1) * 16 + 1, false},
        {"32 TiB on the largest drive", largest, 32 * tib, false},
        {"just under 32 TiB on the largest drive", largest, (nvcFreeKeyLimit(largest) - 1ull) * 16, true},
        {"beyond 32-bit segment numbers", 128, 1ull << 40, false},
        {"an empty volume", small, 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LruManager::segmentFits(c.volumeSectors, c.allocatedFrames), c.fits) << c.name;
    }
    // A segment that fits never reads as a free frame.
    const ULONG64 fitting = (smallLimit - 1) * 16;
    EXPECT_FALSE(m_.isFreeKey(static_cast<ULONG>(fitting / 16 - 1)));
    EXPECT_TRUE(m_.segmentFits(fitting));
    EXPECT_FALSE(m_.segmentFits(fitting + 1));
}

TEST_F(LruManagerTest, RefillMakesAFreePrbActiveAndIndexesItsFreeFrames) {
    NvcPrbDesc* prb = m_.promoBlkSet.head(FreePrbList);
    NvCacheFrameHdr* first = m_.firstFrameOf(prb);
    m_.refillActivePrb(NvBootLruList, prb, 0);
    const NvcActivePrb& active = m_.promoBlkSet.active[NvBootLruList];
    EXPECT_EQ(active.prb, prb);
    EXPECT_EQ(active.firstFrame, first);
    EXPECT_EQ(active.nextFrame, first);
    EXPECT_EQ(active.framesLeft, 128);
    EXPECT_EQ(active.promoType, NvBootLruList);
    EXPECT_EQ(list(NvBootLruList), std::vector<ULONG>{prbNo(prb)});
    EXPECT_EQ(m_.frameHdrSet.count(), 128);
    EXPECT_EQ(m_.frameHdrSet.lookup(nvcFreeKey(m_.frameNumber(first + 5))), first + 5);
    EXPECT_EQ(invariants(), "");

    // A PRB whose first frames are in use: the first free frame from the
    // start frame on is handed out next.
    NvcPrbDesc* second = m_.promoBlkSet.head(FreePrbList);
    NvCacheFrameHdr* secondFirst = m_.firstFrameOf(second);
    m_.refillActivePrb(NvHostIoLruList, second, 0);
    for (ULONG i = 0; i < 10; ++i) {
        ASSERT_TRUE(m_.frameHdrSet.remove(secondFirst + i));
        secondFirst[i].segment = 1000 + i;
        ASSERT_TRUE(m_.frameHdrSet.insert(secondFirst + i));
    }
    m_.refillActivePrb(NvHostIoLruList, second, 4);
    const NvcActivePrb& host = m_.promoBlkSet.active[NvHostIoLruList];
    EXPECT_EQ(host.nextFrame, secondFirst + 10);
    EXPECT_EQ(host.framesLeft, 118);

    // No PRB or a type without an active PRB is a failed check.
    m_.refillActivePrb(NvHostIoLruList, nullptr, 0);
    EXPECT_TRUE(checkFailed());
    m_.refillActivePrb(FreePrbList, second, 0);
    EXPECT_TRUE(checkFailed());
    EXPECT_TRUE(traced("refillActivePrb: type 5 illegal or freePrbe is NULL"));
    EXPECT_EQ(invariants(), "");
}

TEST_F(LruManagerTest, AnActivePrbDoesNotMoveAndItsPromotionTypeRisesByPrecedence) {
    // accepted[current][new]
    const bool accepted[5][5] = {
        /* Host  */ {false, true, true, true, true},
        /* Boot  */ {false, false, true, true, false},
        /* Orom  */ {false, false, false, true, false},
        /* Pin   */ {false, false, false, false, false},
        /* HiPri */ {false, true, true, true, false},
    };
    for (ULONG current = 0; current < 5; ++current) {
        for (ULONG requested = 0; requested < 5; ++requested) {
            SCOPED_TRACE(::testing::Message() << "promotion type " << current << " asked " << requested);
            NvcActivePrb record{};
            record.promoType = static_cast<USHORT>(current);
            record.updatePromoType(requested);
            EXPECT_EQ(record.promoType, accepted[current][requested] ? requested : current);
        }
    }
    NvcActivePrb odd{};
    odd.promoType = 5;
    odd.updatePromoType(3);
    EXPECT_TRUE(checkFailed());
    EXPECT_TRUE(traced("Unsupported promoType 5 !!"));

    // Moving the active Host PRB to the HiPri list only raises its type.
    NvcPrbDesc* host = fillNewActive(NvHostIoLruList, 0);
    NvcPrbDesc* pinned = fillNewActive(NvPinned, 1000);
    checksOn();
    EXPECT_FALSE(m_.movePrbToMru(NvHiPriLruList, host));
    EXPECT_EQ(m_.promoBlkSet.active[NvHostIoLruList].promoType, NvHiPriLruList);
    EXPECT_EQ(list(NvHostIoLruList), std::vector<ULONG>{prbNo(host)});
    EXPECT_TRUE(list(NvHiPriLruList).empty());
    // The active Pinned PRB moves nowhere and stays Pinned.
    for (ULONG t : {0u, 1u, 2u, 4u, 5u}) EXPECT_FALSE(m_.movePrbToMru(t, pinned));
    EXPECT_EQ(m_.promoBlkSet.active[NvPinned].promoType, NvPinned);
    EXPECT_EQ(list(NvPinned), std::vector<ULONG>{prbNo(pinned)});
    EXPECT_FALSE(checkFailed());
    EXPECT_EQ(invariants(), "");
}

TEST_F(LruManagerTest, MovesBetweenListsKeepFramesIndexAndOrder) {
    std::vector<NvcPrbDesc*> host = ordinaryPrbs(NvHostIoLruList, 3, 0);
    const ULONG activeHost = prbNo(m_.promoBlkSet.active[NvHostIoLruList].prb);
    EXPECT_EQ(list(NvHostIoLruList),
              (std::vector<ULONG>{prbNo(host[0]), prbNo(host[1]), prbNo(host[2]), activeHost}));

    // Head, tail and the frame-by-frame walk.
    EXPECT_EQ(m_.getHeadOfLruList(NvHostIoLruList), m_.firstFrameOf(host[0]));
    EXPECT_EQ(m_.getTailOfLruList(NvHostIoLruList), m_.frameHdr(activeHost * 128 + 127));
    EXPECT_EQ(m_.getNextInLruList(m_.firstFrameOf(host[0]) + 127), m_.firstFrameOf(host[1]));
    EXPECT_EQ(m_.getPrevInLruList(m_.firstFrameOf(host[1])), m_.firstFrameOf(host[0]) + 127);
    EXPECT_EQ(m_.getPrevInLruList(m_.firstFrameOf(host[0])), nullptr);
    EXPECT_EQ(m_.getHeadOfLruList(NvBootLruList), nullptr);

    // A hit on an old PRB makes it the most recent.
    m_.touchPrb(m_.firstFrameOf(host[0]) + 9);
    EXPECT_EQ(list(NvHostIoLruList),
              (std::vector<ULONG>{prbNo(host[1]), prbNo(host[2]), activeHost, prbNo(host[0])}));
    m_.moveFramesPrbToMru(NvHostIoLruList, m_.firstFrameOf(host[1]));
    EXPECT_TRUE(traced("is already on LruList 0"));
    EXPECT_EQ(list(NvHostIoLruList).back(), prbNo(host[1]));

    // To the Boot list: the frames keep their segments and stay indexed.
    NvCacheFrameHdr* f = m_.firstFrameOf(host[2]) + 3;
    f->setDirty(true);
    m_.moveFramesPrbToMru(NvBootLruList, f);
    EXPECT_EQ(list(NvBootLruList), std::vector<ULONG>{prbNo(host[2])});
    EXPECT_EQ(m_.frameHdrSet.lookup(f->segment), f);
    EXPECT_TRUE(f->dirty());

    // To the Free list: out of the index, re-keyed, state cleared.
    const LONG indexed = m_.frameHdrSet.count();
    f->setBad(true);
    f->setAfrIndex(0);
    f->setInvalidMask(0);
    const ULONG oldSegment = f->segment;
    EXPECT_TRUE(m_.movePrbToMru(FreePrbList, host[2]));
    EXPECT_EQ(m_.frameHdrSet.count(), indexed - 128);
    EXPECT_EQ(m_.frameHdrSet.lookup(oldSegment), nullptr);
    EXPECT_EQ(f->segment, nvcFreeKey(m_.frameNumber(f)));
    EXPECT_FALSE(f->dirty());
    EXPECT_FALSE(f->bad());
    EXPECT_EQ(f->invalidMask(), 0xFFFFu);
    EXPECT_EQ(f->frameType(), FreePrbList);
    // Free to Uncommitted and back to a cached list.
    EXPECT_TRUE(m_.movePrbToMru(UncommittedPrbList, host[2]));
    EXPECT_EQ(m_.frameHdrSet.count(), indexed - 128);
    EXPECT_TRUE(m_.movePrbToMru(NvHiPriLruList, host[2]));
    EXPECT_EQ(m_.frameHdrSet.count(), indexed);
    EXPECT_EQ(m_.frameHdrSet.lookup(f->segment), f);
    EXPECT_FALSE(checkFailed());
    EXPECT_EQ(invariants(), "");
}

TEST_F(LruManagerTest, CleanAreaGrowsOverCleanPrbsAndSkipsTheActiveHostPrb) {
    std::vector<NvcPrbDesc*> host = ordinaryPrbs(NvHostIoLruList, 2);
    ULONG cleaned = 0;
    ASSERT_TRUE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    EXPECT_TRUE(traced("Clean area size of 0 growing"));
    EXPECT_EQ(m_.promoBlkSet.mruCleanPrb, host[0]);
    EXPECT_EQ(m_.cleanAreaSize, 128);
    EXPECT_EQ(m_.idleCleanFrames, 128);
    EXPECT_EQ(m_.gateEvaluatedAt, std::vector<LONG>{20}) << "the gate is asked once, on reaching 20";
    ASSERT_TRUE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    EXPECT_EQ(m_.promoBlkSet.mruCleanPrb, host[1]);
    // Only the active Host PRB is left after it: no candidate.
    EXPECT_FALSE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    EXPECT_EQ(m_.cleanAreaSize, 256);
    EXPECT_EQ(cleaned, 0u);
    EXPECT_EQ(invariants(), "");

    // A PRB leaving the clean area takes its frames out and the area grows
    // back when it may; the gate is asked when idle frames fall to 18.
    m_.gateEvaluatedAt.clear();
    // The active Host PRB is replaced; the old one is the next after the area.
    NvcPrbDesc* formerActive = m_.promoBlkSet.active[NvHostIoLruList].prb;
    ordinaryPrbs(NvHostIoLruList, 1, 100000);
    EXPECT_TRUE(m_.movePrbToMru(NvBootLruList, host[0]));
    EXPECT_EQ(m_.promoBlkSet.mruCleanPrb, formerActive) << "grew over the next Host PRB";
    EXPECT_EQ(m_.cleanAreaSize, 256);
    EXPECT_EQ(invariants(), "");

    m_.mayGrow = false;
    m_.gateEvaluatedAt.clear();
    EXPECT_TRUE(m_.movePrbToMru(NvBootLruList, host[1]));
    EXPECT_EQ(m_.cleanAreaSize, 128) << "a shrinking clean area is not grown back";
    EXPECT_EQ(m_.owedCleanPrbs, 0u);
    EXPECT_EQ(m_.idleCleanFrames, 128);
    EXPECT_EQ(invariants(), "");
    EXPECT_FALSE(checkFailed());
}

TEST_F(LruManagerTest, TheMostRecentCleanPrbLeavingHandsTheMarkBack) {
    std::vector<NvcPrbDesc*> host = ordinaryPrbs(NvHostIoLruList, 3);
    ULONG cleaned = 0;
    ASSERT_TRUE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    ASSERT_TRUE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    m_.mayGrow = false;
    checksOn();
    EXPECT_TRUE(m_.movePrbToMru(NvPinned, host[1]));
    EXPECT_EQ(m_.promoBlkSet.mruCleanPrb, host[0]);
    EXPECT_EQ(m_.cleanAreaSize, 128);
    EXPECT_EQ(invariants(), "");
    EXPECT_FALSE(checkFailed());

    // Linking after a PRB that is on no list is refused.
    NvcPrbDesc* loose = m_.promoBlkSet.prb(kPrbs - 1);
    m_.promoBlkSet.remove(loose);
    m_.promoBlkSet.insertAfter(loose, host[2]);
    EXPECT_TRUE(checkFailed());
    EXPECT_TRUE(traced("Trying to insertAfter a PRB not on a list"));
    m_.promoBlkSet.insertTail(FreePrbList, loose);
    EXPECT_EQ(invariants(), "");
}

TEST_F(LruManagerTest, TheActiveHostPrbStaysOutsideTheCleanArea) {
    // The active Host PRB at the head, two ordinary Host PRBs behind it.
    NvcPrbDesc* active = m_.promoBlkSet.head(FreePrbList);
    m_.refillActivePrb(NvHostIoLruList, active, 0);
    NvcPrbDesc* q = m_.promoBlkSet.head(FreePrbList);
    EXPECT_TRUE(m_.movePrbToMru(NvHostIoLruList, q));
    NvcPrbDesc* r = m_.promoBlkSet.head(FreePrbList);
    EXPECT_TRUE(m_.movePrbToMru(NvHostIoLruList, r));
    ULONG cleaned = 0;
    ASSERT_TRUE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    EXPECT_EQ(m_.promoBlkSet.mruCleanPrb, q);
    EXPECT_EQ(list(NvHostIoLruList), (std::vector<ULONG>{prbNo(q), prbNo(active), prbNo(r)}));
    EXPECT_EQ(invariants(), "");
    // A write near the clean area moves an ordinary PRB there, never the
    // active one.
    m_.movePrbNearCleanArea(m_.firstFrameOf(r));
    m_.movePrbNearCleanArea(m_.firstFrameOf(active));
    EXPECT_EQ(list(NvHostIoLruList), (std::vector<ULONG>{prbNo(q), prbNo(r), prbNo(active)}));
    ASSERT_TRUE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    EXPECT_EQ(m_.promoBlkSet.mruCleanPrb, r);
    EXPECT_EQ(list(NvHostIoLruList), (std::vector<ULONG>{prbNo(q), prbNo(r), prbNo(active)}));
    EXPECT_FALSE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    EXPECT_EQ(invariants(), "");
    // Taking the last clean PRB out hands the mark back over the area, never
    // to the active PRB.
    EXPECT_TRUE(m_.movePrbToMru(NvBootLruList, r));
    EXPECT_EQ(m_.promoBlkSet.mruCleanPrb, q);
    EXPECT_EQ(invariants(), "");
}

TEST_F(LruManagerTest, GrowthOverDirtyFramesIsOwedWithoutCleaningAndQueuesDestagesWithIt) {
    std::vector<NvcPrbDesc*> host = ordinaryPrbs(NvHostIoLruList, 4);
    ULONG cleaned = 0;
    ASSERT_TRUE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    setDirty(host[1], 3);

    // No client to clean for: the growth fails, and a PRB leaving the clean
    // area leaves the step owed.
    EXPECT_FALSE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    EXPECT_TRUE(m_.movePrbToMru(NvHiPriLruList, host[0]));
    EXPECT_EQ(m_.cleanAreaSize, 0);
    EXPECT_EQ(m_.owedCleanPrbs, 1u);
    EXPECT_EQ(m_.promoBlkSet.mruCleanPrb, nullptr);
    EXPECT_EQ(invariants(), "");

    // Still busy: owed stays.
    m_.cleanable = true;
    m_.busy = true;
    m_.touchPrb(m_.firstFrameOf(host[3]));
    EXPECT_TRUE(m_.movePrbToMru(NvBootLruList, host[3]));
    EXPECT_EQ(m_.owedCleanPrbs, 1u);
    EXPECT_TRUE(m_.destagesQueued.empty());

    // The next move retries: the dirty frames are handed to cleaning and
    // the clean area still advances over them.
    m_.busy = false;
    EXPECT_TRUE(m_.movePrbToMru(NvBootLruList, host[0]));
    EXPECT_EQ(m_.owedCleanPrbs, 0u);
    EXPECT_EQ(m_.promoBlkSet.mruCleanPrb, host[1]);
    const ULONG base = prbNo(host[1]) * 128;
    EXPECT_EQ(m_.destagesQueued,
              (std::vector<std::pair<ULONG, ULONG>>{{base, 1}, {base + 1, 1}, {base + 2, 1}}));
    EXPECT_EQ(m_.idleCleanFrames, 125) << "dirty frames are not idle-clean";
    EXPECT_EQ(invariants(), "");
    EXPECT_FALSE(checkFailed());
}

TEST_F(LruManagerTest, APrbMovedNearTheCleanAreaIsGrownIntoNext) {
    std::vector<NvcPrbDesc*> host = ordinaryPrbs(NvHostIoLruList, 4);
    ULONG cleaned = 0;
    ASSERT_TRUE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    // A write dirties a frame of the most recent PRB; it is moved near the
    // clean area and becomes the next candidate.
    NvCacheFrameHdr* written = m_.firstFrameOf(host[3]) + 7;
    written->setDirty(true);
    m_.adjustPrbDirty(written, true);
    checksOn();
    m_.movePrbNearCleanArea(written);
    EXPECT_EQ(list(NvHostIoLruList)[1], prbNo(host[3]));
    m_.cleanable = true;
    ASSERT_TRUE(m_.incCleanAreaOnePrb(cleaned, nullptr));
    EXPECT_EQ(m_.promoBlkSet.mruCleanPrb, host[3]);
    EXPECT_EQ(cleaned, 1u);
    EXPECT_EQ(m_.destagesQueued, (std::vector<std::pair<ULONG, ULONG>>{{m_.frameNumber(written), 1}}));
    EXPECT_EQ(invariants(), "");
    EXPECT_FALSE(checkFailed());
}

TEST_F(LruManagerTest, DirtyCountsPerHostPrb) {
    std::vector<NvcPrbDesc*> host = ordinaryPrbs(NvHostIoLruList, 2);
    setDirty(host[0], 79);
    EXPECT_EQ(host[0]->dirtyFrames(), 79u);
    EXPECT_EQ(m_.dirtyHostPrbs, 0u);
    setDirty(host[0], 80);  // frames 0-79: one more
    EXPECT_EQ(host[0]->dirtyFrames(), 80u);
    EXPECT_EQ(m_.dirtyHostPrbs, 1u) << "79 -> 80";
    m_.firstFrameOf(host[0])[0].setDirty(false);
    m_.adjustPrbDirty(m_.firstFrameOf(host[0]), false);
    EXPECT_EQ(m_.dirtyHostPrbs, 0u) << "80 -> 79";

    // A threshold of 128 or more is ignored.
    engineGlobals().NvcPrbDirtyFramesThresh = 128;
    EXPECT_EQ(LruManager::dirtyThreshold(), 80u);
    engineGlobals().NvcPrbDirtyFramesThresh = 10;
    setDirty(host[1], 10);
    EXPECT_EQ(m_.dirtyHostPrbs, 1u);
    // Leaving the Host list takes the PRB out of the count; coming back
    // recounts it.
    EXPECT_TRUE(m_.movePrbToMru(NvBootLruList, host[1]));
    EXPECT_EQ(m_.dirtyHostPrbs, 0u);
    m_.adjustPrbDirty(m_.firstFrameOf(host[1]), true);
    EXPECT_EQ(m_.dirtyHostPrbs, 0u) << "non-Host PRBs keep no count";
    EXPECT_TRUE(m_.movePrbToMru(NvHostIoLruList, host[1]));
    EXPECT_EQ(host[1]->dirtyFrames(), 10u);
    EXPECT_EQ(m_.dirtyHostPrbs, 1u);
    m_.recountPrbDirty(host[0]);
    EXPECT_EQ(host[0]->dirtyFrames(), 79u);
}

TEST_F(LruManagerTest, PurgeMovesWhatTheListHasToTheHostList) {
    std::vector<NvcPrbDesc*> hiPri = ordinaryPrbs(NvHiPriLruList, 2, 5000);
    NvcPrbDesc* activeHiPri = m_.promoBlkSet.active[NvHiPriLruList].prb;
    m_.purgePrbsFromLruList(NvHiPriLruList, 4);
    EXPECT_TRUE(traced("purgeCnt > list size, truncating"));
    EXPECT_EQ(list(NvHiPriLruList), std::vector<ULONG>{prbNo(activeHiPri)}) << "the active PRB stays";
    EXPECT_EQ(list(NvHostIoLruList), (std::vector<ULONG>{prbNo(hiPri[0]), prbNo(hiPri[1])}));
    EXPECT_EQ(m_.purged, (std::vector<std::pair<ULONG, ULONG>>{{NvHiPriLruList, 2}}));
    EXPECT_EQ(invariants(), "");
}

TEST_F(LruManagerTest, FreeListsEnterAndLeaveTheIndexForTheMetadataWriter) {
    ordinaryPrbs(NvHostIoLruList, 1);
    const LONG cached = m_.frameHdrSet.count();
    const ULONG freePrbs = m_.promoBlkSet.lists[FreePrbList].count;
    m_.insertList(FreePrbList);
    EXPECT_EQ(m_.frameHdrSet.count(), cached + static_cast<LONG>(freePrbs * 128));
    // The headers past the usable frames, up to what the layout records;
    // a recorded count beyond the headers is bounded by them.
    m_.forFramesBeyondCount(NvcIndexOp::Insert, 0xFFFFFFFF);
    EXPECT_EQ(m_.frameHdrSet.count(), cached + static_cast<LONG>(freePrbs * 128 + 128));
    m_.forFramesBeyondCount(NvcIndexOp::Remove, 0xFFFFFFFF);
    m_.forFramesBeyondCount(NvcIndexOp::Insert, kDeviceFrames);
    EXPECT_EQ(m_.frameHdrSet.count(), cached + static_cast<LONG>(freePrbs * 128 + 50));
    m_.forFramesBeyondCount(NvcIndexOp::Remove, kDeviceFrames);
    m_.removeList(FreePrbList);
    EXPECT_EQ(m_.frameHdrSet.count(), cached);
    EXPECT_TRUE(traced("Removed 1792 frames from NvCacheFrameHdrSet on list 5"));
    EXPECT_FALSE(checkFailed());
    EXPECT_EQ(invariants(), "");

    // A frame missing from the set is reported, not removed blindly.
    m_.removeList(FreePrbList);
    EXPECT_TRUE(checkFailed());
    EXPECT_TRUE(traced("NvCacheFrameHdrSet::removeList: frame not in set"));
    EXPECT_EQ(m_.frameHdrSet.count(), cached);
}

TEST_F(LruManagerTest, RecountAndBootBookmark) {
    std::vector<NvcPrbDesc*> boot = ordinaryPrbs(NvBootLruList, 2, 300);
    setDirty(boot[0], 5);  // kept for Host PRBs only, but the frames are dirty
    ULONG cleanFrames = 0;
    m_.promoBlkSet.lists[NvBootLruList].count = 0;
    m_.initPrbList(NvBootLruList, cleanFrames);
    EXPECT_EQ(m_.promoBlkSet.lists[NvBootLruList].count, 3u);
    EXPECT_EQ(cleanFrames, 3u * 128 - 5);

    EXPECT_EQ(m_.countToBootMark(nullptr), 3u * 128);
    // The bookmark in the oldest Boot PRB: every frame after it counts.
    NvCacheFrameHdr* mark = m_.firstFrameOf(boot[0]) + 100;
    EXPECT_EQ(m_.countToBootMark(mark), 128u * 2 + 27);
    EXPECT_FALSE(checkFailed());
}

TEST_F(LruManagerTest, SeededMovesKeepListsIndexCleanAreaAndDirtyCounts) {
    std::mt19937 random(0x5eed0115);
    ordinaryPrbs(NvHostIoLruList, 6, 0);
    ordinaryPrbs(NvBootLruList, 1, 10000);
    ordinaryPrbs(NvHiPriLruList, 1, 20000);
    m_.cleanable = true;
    ULONG cleaned = 0;
    auto dirtyCountsHold = [&]() -> std::string {
        ULONG over = 0;
        for (NvcPrbDesc* d = m_.promoBlkSet.head(NvHostIoLruList); d != nullptr; d = m_.promoBlkSet.next(d)) {
            ULONG dirty = 0;
            for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) dirty += m_.firstFrameOf(d)[i].dirty() ? 1 : 0;
            if (d->dirtyFrames() != dirty) return "dirtyFrames differs from the frames";
            over += dirty >= LruManager::dirtyThreshold() ? 1 : 0;
        }
        return over == m_.dirtyHostPrbs ? "" : "dirtyHostPrbs differs";
    };
    for (int op = 1; op <= 3000; ++op) {
        NvcPrbDesc* prb = m_.promoBlkSet.prb(random() % kPrbs);
        NvCacheFrameHdr* frame = m_.firstFrameOf(prb) + random() % kNvcFramesPerPrb;
        const ULONG type = prb->listType();
        switch (random() % 6) {
        case 0:
            m_.movePrbToMru(random() % 7, prb);
            break;
        case 1:
            if (type <= NvHiPriLruList && !frame->inCleanArea()) m_.touchPrb(frame);
            break;
        case 2:
            if (type == NvHostIoLruList) m_.movePrbNearCleanArea(frame);
            break;
        case 3:
            m_.mayGrow = random() % 4 != 0;
            m_.incCleanAreaOnePrb(cleaned, nullptr);
            break;
        default:
            // The write path changes a frame's dirt outside the clean area.
            if (type <= NvHiPriLruList && !frame->inCleanArea()) {
                const bool dirty = !frame->dirty();
                frame->setDirty(dirty);
                m_.adjustPrbDirty(frame, dirty);
            }
            break;
        }
        if (op % 10 == 0) {
            ASSERT_EQ(invariants(), "") << "after op " << op;
            ASSERT_EQ(dirtyCountsHold(), "") << "after op " << op;
        }
    }
    EXPECT_FALSE(checkFailed());
}

TEST_F(LruManagerTest, AListNumberBeyondTheListsIsRefused) {
    NvcPrbDesc* prb = m_.promoBlkSet.head(FreePrbList);
    ULONG cleanFrames = 0;
    for (ULONG bad : {7u, 8u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(m_.movePrbToMru(bad, prb));
        EXPECT_EQ(m_.getHeadOfLruList(bad), nullptr);
        EXPECT_EQ(m_.getTailOfLruList(bad), nullptr);
        m_.purgePrbsFromLruList(bad, 1);
        m_.initPrbList(bad, cleanFrames);
        m_.insertList(bad);
        m_.removeList(bad);
        EXPECT_TRUE(checkFailed());
    }
    EXPECT_EQ(invariants(), "");
}

TEST_F(LruManagerTest, FrameValidityForTheCleanArea) {
    NvCacheFrameHdr h{};
    struct Case {
        ULONG type;
        bool valid;
        bool checkFails;
    };
    const Case cases[] = {{0, true, false}, {1, false, false}, {2, false, false}, {3, false, false},
                          {4, false, false}, {5, false, true},  {6, false, true},  {7, true, false}};
    for (const Case& c : cases) {
        h.setFrameType(c.type);
        EXPECT_EQ(m_.isValid(&h), c.valid) << "type " << c.type;
        EXPECT_EQ(checkFailed(), c.checkFails) << "type " << c.type;
    }
}

}  // namespace
}  // namespace nvframes
