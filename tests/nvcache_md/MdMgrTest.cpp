// The metadata manager's state on the engine: a new header's values, the
// metadata I/O buffer's one holder at a time, and the dirty marking that
// must never leave the volume unmarked while the cache may hold its data.
#include <gtest/gtest.h>

#include <cstring>

#include "nvcache_md/MdFixture.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"

namespace nvmdtest {
namespace {

// Copies raw sectors into a header of its own, so the result outlives the vector. The bytes must
// number at least sizeof(NvCacheControlData); callers pass 16 sectors, 8192 bytes.
NvCacheControlData onDrive(MdTest& t, std::vector<UCHAR> bytes) {
    (void)t;
    NvCacheControlData h{};
    std::memcpy(&h, bytes.data(), sizeof(h));
    return h;
}

// Follows one header through three steps: init on an image full of 0xEE, an ordinary header write,
// and the write that ends the pre-OS state. After init the image in memory is checked, after the
// writes the SSD's sectors.
TEST_F(MdTest, ANewHeaderHasItsResetValuesAndAPreOsResetClearsItsState) {
    bootMachine();
    // Whatever an older header left in the image.
    std::memset(&md().image(), 0xEE, sizeof(NvCacheControlData));
    initCache();
    // A reference to the live image, which later steps change; the drive's state is read into
    // separate copies.
    const NvCacheControlData& h = md().image();
    EXPECT_EQ(std::memcmp(h.signature, "Tavix ZUNO NV Cache Cfg. Sig.   ", 32), 0);
    EXPECT_EQ(+h.version, 6);
    EXPECT_EQ(+h.stateOffset, 0xAA);
    EXPECT_EQ(+h.layoutOffset, 0x14Au);
    EXPECT_EQ(+h.resetMark, 1);
    EXPECT_EQ(+h.powerSavings, 0u);
    EXPECT_EQ(+h.fillWord, 7u);
    // The 108 bytes between the end of fillWord and cachedFamily at 0xAA must be cleared, not left
    // at 0xEE.
    EXPECT_EQ(std::vector<UCHAR>(reinterpret_cast<const UCHAR*>(&h) + 0x3E, reinterpret_cast<const UCHAR*>(&h) + 0xAA), std::vector<UCHAR>(108, 0));
    EXPECT_EQ(+h.cachedFamily, 0u);
    EXPECT_EQ(+h.cachedVolumeId, 0);
    EXPECT_EQ(+h.cacheMode, 0);
    EXPECT_EQ(std::vector<char>(h.volumeName, h.volumeName + 16), std::vector<char>(16, 0));
    EXPECT_EQ(+h.powerCycleCount, 0u);
    EXPECT_EQ(+h.cleanMapSectors, 1u) << "an empty map is still to be written";
    EXPECT_EQ(+h.usedPrbExtents, 0u);
    // The mask clears bits 0 to 6 and bit 8, which leaves 0xEEEEEE80 here.
    EXPECT_EQ(+h.layout.flags, 0xEEEEEEEEu & ~0x17Fu);
    EXPECT_EQ(+h.layout.sequence, 0u);
    // The dirty word is left as it was: only the dirty marking moves it.
    EXPECT_EQ(+h.dirtyWord, 0xEEEEEEEEu);

    // Each header write takes the owner's figures and the power setting.
    mgr().dirtySegs = 12;
    mgr().frameTable = 0xFFFF800012345000ull;
    // Spoiled on purpose: the write must put 7 back, and must also drop the AuxSuspect flag set
    // next.
    md().image().fillWord = 4;
    md().setLayoutFlags(md().layoutFlags() | NvcLayoutFlag::AuxSuspect);
    writeHeader();
    NvCacheControlData w = onDrive(*this, deviceSectors(0, 16));
    EXPECT_EQ(+w.layout.dirtySegCount, 12u);
    EXPECT_EQ(+w.layout.frameTableAddress, 0xFFFF800012345000ull);
    EXPECT_EQ(+w.fillWord, 7u);
    // An engine parameter of zero is stored as 1, so a written header never has the zero that init
    // leaves.
    EXPECT_EQ(+w.powerSavings, engine().QobParam24 != 0 ? engine().QobParam24 : 1u);
    EXPECT_EQ(+w.layout.flags & NvcLayoutFlag::AuxSuspect, 0u);

    // After the boot-time processing: the pre-OS state goes.
    md().image().layout.preOsState = NvcPreOsState::DumpFinalised;
    // The reset must carry this number over into sequenceCopy.
    md().image().layout.sequence = 0x1234;
    md().image().usedPrbExtents = 9;
    md().setLayoutFlags(0x1FF);
    runUntilPosted([&](const QobEvent& done) { md().resetPreOsStateAndWriteMdHdr(done); });
    EXPECT_EQ(posted, 1);
    w = onDrive(*this, deviceSectors(0, 16));
    EXPECT_EQ(+w.layout.preOsState, 0);
    EXPECT_EQ(+w.layout.sequenceCopy, 0x1234u);
    EXPECT_EQ(+w.usedPrbExtents, 0u);
    EXPECT_EQ(+w.cleanMapSectors, 0u);
    // The reset clears bits 0 to 5, so of 0x1FF the value 0x1C0 remains.
    EXPECT_EQ(+w.layout.flags, 0x1FFu & ~(0x1u | 0x2 | 0x8 | 0x10 | 0x20 | 0x4));
}

// Three takers ask for the buffer in one worker turn. The first holds it while bytes are put in
// and flushed to the drive, then each release hands it to the next in line. The pool's free pages
// are compared at the start, while held and at the end.
TEST_F(MdTest, TheMetadataBufferHasOneHolderAtATimeInArrivalOrder) {
    bootMachine();
    initCache();
    MemorySet* pool = engine().memoryMgr->pagePools[kDramPagePool];
    const ULONG freeAtStart = pool->freePages;
    std::vector<int> order;
    // Notes its id when the event is delivered, so the vector shows when the buffer was granted
    // and not when it was asked for.
    struct Taker {
        std::vector<int>* order;
        int id;
        static void held(void* self, ULONG_PTR) {
            auto* t = static_cast<Taker*>(self);
            t->order->push_back(t->id);
        }
    } first{&order, 1}, second{&order, 2}, third{&order, 3};
    bool refused[2] = {};
    harness().runOnWorker([&] {
        // One to 32 pages may be asked for. A refused request must not post its event either, or
        // the id 1 would appear more than once in the order below.
        refused[0] = !md().acquireMdIoBuffer(0, QobEvent{&Taker::held, &first, 0});
        refused[1] = !md().acquireMdIoBuffer(33, QobEvent{&Taker::held, &first, 0});
        ASSERT_TRUE(md().acquireMdIoBuffer(32, QobEvent{&Taker::held, &first, 0}));
        // True here means only that the request was queued; the event comes after the holder's
        // release.
        ASSERT_TRUE(md().acquireMdIoBuffer(2, QobEvent{&Taker::held, &second, 0}));
        ASSERT_TRUE(md().acquireMdIoBuffer(32, QobEvent{&Taker::held, &third, 0}));
    });
    harness().settle();
    EXPECT_TRUE(refused[0] && refused[1]) << "page counts out of range are refused";
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_TRUE(md().mdIoBufferHeld());
    EXPECT_EQ(md().mdIoPages(), 32u);
    // Only the holder's 32 pages have left the pool; the waiting requests take none yet.
    EXPECT_EQ(pool->freePages, freeAtStart - 32);

    harness().runOnWorker([&] {
        // Bytes go across page boundaries; a pointer never does.
        std::vector<UCHAR> pattern(6000);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<UCHAR>(i * 13);
        EXPECT_TRUE(md().putMdIoBuf(pattern.data(), 4000));
        EXPECT_EQ(md().getMdIoBufPtr(200), nullptr) << "4000 + 200 crosses a page";
        EXPECT_EQ(md().mdIoCursor(), 4000u) << "a refused pointer does not move the cursor";
        // From cursor 4000 the first 96 bytes fill up page 0 and the other 1904 go to page 1,
        // which leaves the cursor at 6000.
        EXPECT_TRUE(md().putMdIoBuf(pattern.data() + 4000, 2000));
        UCHAR* inPlace = md().getMdIoBufPtr(16);
        ASSERT_NE(inPlace, nullptr);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(inPlace) % 4096, 6000u - 4096u);
        // 0x20000 bytes are exactly 32 pages, too many once 6016 bytes are used. The refusal
        // leaves the cursor where it was.
        EXPECT_FALSE(md().putMdIoBuf(pattern.data(), 0x20000)) << "past the held pages";
        EXPECT_EQ(md().mdIoCursor(), 6016u);
        // The bytes, page by page, as a transfer of the buffer carries them.
        md().setMdIoNba(0x200);
        md().flushMdIoBuffer(QobEvent{&MdTest::countPost, this, 0});
    });
    harness().settle();
    std::vector<UCHAR> expect(6000);
    for (size_t i = 0; i < expect.size(); ++i) expect[i] = static_cast<UCHAR>(i * 13);
    // The cursor stands at 6016, which rounds up to 12 sectors. Only 6000 bytes are compared,
    // since the 16 handed out in place were never filled.
    const std::vector<UCHAR> back = deviceSectors(0x200, 12);
    EXPECT_EQ(std::vector<UCHAR>(back.begin(), back.begin() + 6000), expect);
    EXPECT_EQ(md().mdSectorsWritten(), 12u);

    harness().runOnWorker([&] { md().releaseMdIoBuffer(); });
    harness().settle();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(md().mdIoPages(), 2u);
    // The new holder starts at the beginning of the buffer, not where the last one stopped.
    EXPECT_EQ(md().mdIoCursor(), 0u);
    harness().runOnWorker([&] {
        EXPECT_FALSE(md().putMdIoBuf(std::vector<UCHAR>(8193).data(), 8193)) << "two pages hold 8192 bytes";
        md().releaseMdIoBuffer();
    });
    harness().settle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    harness().runOnWorker([&] {
        md().releaseMdIoBuffer();
        md().releaseMdIoBuffer();  // not held: nothing happens
    });
    harness().settle();
    EXPECT_FALSE(md().mdIoBufferHeld());
    EXPECT_EQ(pool->freePages, freeAtStart) << "every page went back";
    EXPECT_FALSE(aborted());

    // With the checks on, a pointer across a page is an engine check too.
    engineGlobals().conditionalChecksForRelease = 1;
    harness().runOnWorker([&] {
        ASSERT_TRUE(md().acquireMdIoBuffer(2, QobEvent{&Taker::held, &first, 0}));
    });
    // The buffer may be used only once the event has been delivered, hence the settle between
    // acquiring and filling.
    harness().settle();
    harness().runOnWorker([&] {
        // 4090 + 8 = 4098 passes the page end at 4096 by two bytes.
        md().putMdIoBuf(std::vector<UCHAR>(4090).data(), 4090);
        EXPECT_EQ(md().getMdIoBufPtr(8), nullptr);
        md().releaseMdIoBuffer();
    });
    engineGlobals().conditionalChecksForRelease = 0;
    EXPECT_TRUE(aborted());
    clearAbort();
}

// Starts each test with an initialised header already on the SSD, and reads both marks from the
// media: the header's dirty word on the SSD and the volume's flag in the RAID metadata on the HDD.
class DirtyMarkingTest : public MdTest {
protected:
    void SetUp() override {
        MdTest::SetUp();
        bootMachine();
        initCache();
        writeHeader();
        data = engine().findNvCachedRaidDev();
        ASSERT_NE(data, nullptr);
    }
    ULONG driveDirtyWord() { return onDrive(*this, deviceSectors(0, 16)).dirtyWord & 1; }
    // The HDD's own RAID metadata, as its disk holds it.
    UCHAR storedMark() {
        std::vector<UCHAR> image = readImage(1);
        // 0xFF and 0xFE can never result from the one-bit mask below, so a missing image or volume
        // record fails a comparison with 0 or 1 and shows which of them was missing.
        if (image.empty()) return 0xFF;
        const char name[16] = "Data";
        const UCHAR* dev = findMpbRaidDevByName(image.data(), name);
        if (dev == nullptr) return 0xFE;
        return dev[MpbDev::FlagByte] & 1;
    }
    void mark(bool dirty) {
        // The completion must arrive exactly once, also when a clean marking finds dirty segments
        // and changes nothing.
        runUntilPosted([&](const QobEvent& done) {
            if (dirty) {
                md().markCacheDirty(done);
            } else {
                md().markCacheClean(done);
            }
        });
        EXPECT_EQ(posted, 1);
    }
    RaidDev* data = nullptr;
};

TEST_F(DirtyMarkingTest, DirtyMarksHeaderAndVolumeBeforeItEndsAndCleanUndoesBoth) {
    mark(true);
    EXPECT_EQ(md().dirtyState(), NvCacheMdMgr::kDirtyIdle);
    EXPECT_EQ(driveDirtyWord(), 1u);
    EXPECT_EQ(data->config->cacheFlagByte, 1);
    EXPECT_EQ(storedMark(), 1) << "the volume's mark is stored with its metadata";

    // Not clean while segments are dirty: nothing moves.
    mgr().dirtySegs = 3;
    mark(false);
    EXPECT_EQ(driveDirtyWord(), 1u);
    EXPECT_EQ(data->config->cacheFlagByte, 1);
    // A clean marking that is turned away must not use up a batch number.
    EXPECT_EQ(+md().image().layout.batchNumber, 0u);

    mgr().dirtySegs = 0;
    mark(false);
    EXPECT_EQ(driveDirtyWord(), 0u);
    EXPECT_EQ(data->config->cacheFlagByte, 0);
    EXPECT_EQ(storedMark(), 0);
    EXPECT_EQ(+md().image().layout.batchNumber, 1u);
    ASSERT_EQ(mgr().batchCount, 1u);
    EXPECT_EQ(mgr().batches[0], 1u) << "the new batch number is logged";

    // With the log busy the marking goes on without a record.
    mark(true);
    // The double now refuses the record and does not post the event passed to it, so the marking
    // has to carry on by itself or its completion would never come.
    mgr().logBusy = true;
    mark(false);
    EXPECT_EQ(mgr().batchCount, 1u);
    // Only clean markings that go through raise the number; the dirty marking in between left it
    // at 1.
    EXPECT_EQ(+md().image().layout.batchNumber, 2u);
    EXPECT_EQ(driveDirtyWord(), 0u);
}

// Lets a dirty marking overlap a clean one in two ways. Losing the dirty mark would leave the
// volume looking clean while the cache may hold newer data for it, so both marks must end set, on
// the drive and in the stored metadata.
TEST_F(DirtyMarkingTest, ACleanMarkingNeverClearsTheMarksOfADirtyMarkingThatStartedMeanwhile) {
    mark(true);
    // Both in one worker turn, then the dirty one during the clean header
    // write: in either order the cache ends marked dirty on the drive and
    // on the volume.
    const struct {
        const char* name;
        bool dirtyWhileHeaderOut;
    } cases[] = {{"same turn", false}, {"while the clean header is out", true}};
    // The second round needs no new dirty marking first, because the first one ends with both
    // marks set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int cleanDone = 0;
        int dirtyDone = 0;
        struct Counter {
            static void bump(void* n, ULONG_PTR) { ++*static_cast<int*>(n); }
        };
        if (c.dirtyWhileHeaderOut) {
            harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& r) {
                // A header write is recognised as a 16384-byte write to the SSD. The checks on
                // dirtyDone and on the idle state keep the dirty marking from being started again
                // by later header writes, its own included.
                if (disk.index() == 0 && r.command == QobIoCmd::Write && r.byteCount == 16384 && dirtyDone == 0 &&
                    md().dirtyState() == NvCacheMdMgr::kDirtyIdle) {
                    md().markCacheDirty(QobEvent{&Counter::bump, &dirtyDone, 0});
                }
                return enginetest::DiskIoDecision{};
            };
            harness().runOnWorker([&] { md().markCacheClean(QobEvent{&Counter::bump, &cleanDone, 0}); });
        } else {
            harness().runOnWorker([&] {
                // The clean marking goes first, so the dirty one arrives while it is already under
                // way.
                md().markCacheClean(QobEvent{&Counter::bump, &cleanDone, 0});
                md().markCacheDirty(QobEvent{&Counter::bump, &dirtyDone, 0});
            });
        }
        harness().settle();
        // The hook refers to this round's local counters and must be gone before they are.
        harness().hook = nullptr;
        // Neither marking may swallow the other's completion or report its own twice.
        EXPECT_EQ(cleanDone, 1);
        EXPECT_EQ(dirtyDone, 1);
        EXPECT_EQ(driveDirtyWord(), 1u);
        EXPECT_EQ(data->config->cacheFlagByte, 1);
        EXPECT_EQ(storedMark(), 1);
    }
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace nvmdtest
