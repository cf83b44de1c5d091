// The partition table's protection over the real engine: the cache manager
// with its own frame jobs, the delta log and header on the SSD, and the
// accelerated volume on the HDD, bound through the volume's I/O path as the
// engine binds it. After a bind in Performance mode the HDD's sectors 0-1
// hold the protective content, the cache holds the real ones in a pinned
// dirty frame, and the volume reads and writes its own partition table.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "nvcache_md/MdFixture.h"
#include "raid/engine/QobIoReq.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvCachePackedMd.h"
#include "raid/nvcache/NvcJobBridge.h"
#include "raid/nvcache/NvcLightRoaming.h"
#include "raid/nvcache/NvcModes.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace {

// Test tables fill one whole frame, so a check also covers the sectors behind the protected ones.
constexpr ULONG kSegmentBytes = kNvcSectorsPerFrame * 512;

// Builds a cache manager of its own over the booted engine and puts it in the place of the
// engine's manager until TearDown. Tests write the HDD directly, bind the layer in a mode, then
// compare what the bare drive holds with what the volume returns.
class LightRoamingSeamTest : public nvmdtest::MdTest {
protected:
    void SetUp() override {
        MdTest::SetUp();
        fua = true;
        bootMachine();
        harness().runOnWorker([&] {
            // The manager lives in engine memory through placement new, and this fixture does not
            // delete it.
            void* place = engine().memory.newCached(sizeof(NvCacheManager));
            ASSERT_NE(place, nullptr);
            NvcPoolSizes sizes;
            sizes.hostReqs = 16;
            sizes.cacheLocks = 16;
            sizes.cacheReqs = 256;
            sizes.activeFrameReqs = 128;
            mgr = new (place) NvCacheManager(&engine(), sizes);
        });
        ASSERT_TRUE(mgr->ok());
        harness().runOnWorker([&] { mgr->md().init(cacheDisk->capacity); });
        runUntilPosted([&](const QobEvent& done) { mgr->md().writeCacheMdHdr(done); });
        // Depends on the metadata having been set up from the disk's capacity above, so the order
        // of these steps matters.
        const ULONG frames = mgr->md().frameCount();
        // The extra 8192 bytes leave room to round up to an 8192-byte boundary. A start of 0x10010
        // becomes 0x1200F after the addition and 0x12000 after the mask, a shift of 8176 bytes.
        // The vector must not be resized later, as the manager keeps using this memory.
        frameMemory.assign(LruManager::frameMemoryBytes(frames) + 8192, 0);
        UCHAR* aligned =
            reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(frameMemory.data()) + 8191) & ~ULONG_PTR{8191});
        harness().runOnWorker([&] { ASSERT_TRUE(mgr->setupFrames(aligned, frames)); });
        ASSERT_NE(mgr->frameJobs(), nullptr);
        mgr->setFrameIo(mgr->frameJobs());
        accelerated = engine().findNvCachedRaidDev();
        ASSERT_NE(accelerated, nullptr);
        harness().runOnWorker([&] {
            // One PRB leaves the free list and is turned into clean area before the manager
            // becomes operational, so that the bind has frames to work with.
            NvcPrbDesc* prb = mgr->promoBlkSet.head(FreePrbList);
            ASSERT_NE(prb, nullptr);
            mgr->movePrbToMru(NvHostIoLruList, prb);
            ULONG cleans = 0;
            ASSERT_TRUE(mgr->incCleanAreaOnePrb(cleans, nullptr));
            mgr->setInitState(NvCacheManager::InitState::Operational);
        });
        harness().settle();
        // Swapped only after the queue has settled, and remembered so that TearDown can put it
        // back.
        engineManager = engine().nvCacheMgr;
        engine().nvCacheMgr = mgr;
    }
    void TearDown() override {
        // The test's manager lets go of its clients while the engine is still up, and the base
        // class then shuts down with the engine's own manager in place. Googletest calls TearDown
        // even after a failed SetUp, hence the null checks.
        if (mgr != nullptr) harness().runOnWorker([&] { mgr->clearDanglingClients(); });
        if (engineManager != nullptr) engine().nvCacheMgr = engineManager;
        MdTest::TearDown();
    }

    // Binds the layer in `mode` as the engine does when it builds the path.
    void bindIn(LONG mode) {
        harness().runOnWorker([&] {
            // Lets a test bind twice: the earlier client is dropped and the state is set back
            // before the new path is built.
            mgr->clearDanglingClients();
            mgr->setInitState(NvCacheManager::InitState::Operational);
            mgr->md().image().cacheMode = static_cast<USHORT>(mode);
        });
        // The mode goes into the cache header image as well as the volume's config, so the two
        // agree when the path is built.
        accelerated->config->cacheMode = static_cast<USHORT>(mode);
        IoPathMgr* path = accelerated->ioPath;
        bool built = false;
        harness().runOnWorker([&] {
            // The build finishes through a callback that writes to a local variable, so the queue
            // must settle before this method returns.
            path->buildIoPath(IoTargetDone{[](void* b, ULONG_PTR) { *static_cast<bool*>(b) = true; }, &built, 0});
        });
        harness().settle();
        ASSERT_TRUE(built);
        // Shows that the layer in the path belongs to the test's manager and not to the engine's
        // own.
        ASSERT_EQ(static_cast<IoTarget*>(mgr->client()), path->nvCache);
    }

    // Reads the disk's store directly, past the volume and the cache, and so sees what the drive
    // would show on its own.
    std::vector<UCHAR> hdd(ULONG64 lba, ULONG count) {
        std::vector<UCHAR> bytes(count * 512);
        harness().disk(1).store().read(lba, count, bytes);
        return bytes;
    }
    void putHdd(const std::vector<UCHAR>& bytes) {
        // The size must be a multiple of 512, since the sector count is a plain division: 1024
        // bytes give 2 sectors.
        harness().disk(1).store().write(0, bytes.size() / 512, bytes);
        harness().disk(1).store().flush();
    }

    struct HostIo {
        QobIoReq io{};
        std::vector<UCHAR> buffer;
        int completions = 0;
        static void done(void* self, QobIoReq*) { ++static_cast<HostIo*>(self)->completions; }
    };
    // Sends a request for LBA 0 in at the top of the volume's path, as a host would. A read should
    // get a fill unlike the data it expects, so that an untouched buffer shows.
    void submit(HostIo& h, UCHAR command, ULONG bytes, UCHAR fill) {
        h.buffer.assign(bytes, fill);
        h.io.init();
        h.io.command = command;
        h.io.lba = 0;
        h.io.byteCount = bytes;
        h.io.setFlatBuffer(h.buffer.data(), bytes);
        h.io.finalCallback = &HostIo::done;
        h.io.finalContext = &h;
        harness().runOnWorker([&] { accelerated->ioPath->submit(&h.io); });
        harness().settle();
        // The count is not reset by a new submit, so each HostIo serves one request.
        ASSERT_EQ(h.completions, 1);
        ASSERT_EQ(h.io.status, kQobStatusSuccess);
    }

    NvCacheManager* mgr = nullptr;
    NvCacheMgr* engineManager = nullptr;
    RaidDev* accelerated = nullptr;
    std::vector<UCHAR> frameMemory;
};

TEST_F(LightRoamingSeamTest, APerformanceBindPinsTheTableAndProtectsTheBareDrive) {
    std::vector<UCHAR> table(kSegmentBytes);
    // Since 5 is odd, the pattern runs through all 256 byte values before it repeats, so shifted
    // data within that span does not match by chance.
    for (ULONG i = 0; i < kSegmentBytes; ++i) table[i] = static_cast<UCHAR>(i * 5 + 3);
    // The usual boot sector signature at the end of the first sector makes this look like a real
    // partition table.
    table[510] = 0x55;
    table[511] = 0xAA;
    putHdd(table);

    bindIn(NvcMode::Performance);
    const NvcLightRoaming* roaming = mgr->lightRoaming();
    ASSERT_NE(roaming, nullptr);
    EXPECT_EQ(roaming->outcome(), NvcLightRoaming::Outcome::ProtectionWritten);

    const std::vector<UCHAR> bare = hdd(0, kNvcSectorsPerFrame);
    EXPECT_EQ(memcmp(bare.data(), nvcProtectiveContent(), kNvcProtectiveBytes), 0);
    // Behind the protective bytes the drive must still hold the original data: the protection
    // replaces the start of the frame and nothing more.
    EXPECT_EQ(memcmp(bare.data() + kNvcProtectiveBytes, table.data() + kNvcProtectiveBytes,
                     kSegmentBytes - kNvcProtectiveBytes),
              0);
    const NvCacheFrameHdr* frame = mgr->frameHdrSet.lookup(0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->frameType(), NvPinned);
    EXPECT_TRUE(frame->dirty());
    // No sector is marked invalid, so the frame can serve the whole range without the HDD, whose
    // first sectors no longer hold the real table.
    EXPECT_EQ(frame->invalidMask(), 0u);
    EXPECT_EQ(mgr->frameCounts().dirtyFrames, 1u);
    // Frames lie one after another on the cache device, so frame 3 starts three frames' worth of
    // sectors after firstFrameNba.
    const ULONG64 nba = mgr->md().image().layout.firstFrameNba + ULONG64{kNvcSectorsPerFrame} * mgr->frameNumber(frame);
    EXPECT_EQ(deviceSectors(nba, kNvcSectorsPerFrame), table) << "the cache frame does not hold the real table";
    EXPECT_NE(mgr->md().image().dirtyWord & kNvcDirtyBit, 0u) << "a dirty frame behind a clean header";
    // Every frame of the pinned PRB as the next save writes it is one the
    // next load takes.
    const ULONG firstOfPrb = mgr->frameNumber(frame) / kNvcFramesPerPrb * kNvcFramesPerPrb;
    for (ULONG f = firstOfPrb; f < firstOfPrb + kNvcFramesPerPrb; ++f) {
        NvCacheFrameHdr loaded{};
        // Packs the live header and loads it back, frame by frame, because the neighbours of the
        // pinned frame are saved with it.
        const NvcLoadCheck check = nvcLoadPackedEntry(loaded, f, nvcToPackedEntry(*mgr->frameHdr(f)), false,
                                                      mgr->freeKeyLimit());
        ASSERT_EQ(check, NvcLoadCheck::Sound) << "frame " << f << " would fail the next load";
    }

    // The host reads the real table, and a new one lands in the cache only.
    HostIo read;
    submit(read, QobIoCmd::Read, kSegmentBytes, 0);
    EXPECT_EQ(read.buffer, table);
    HostIo write;
    // 1024 bytes at LBA 0 cover exactly sectors 0 and 1. The new data must come back through the
    // volume while the HDD keeps its protective content.
    submit(write, QobIoCmd::Write, 1024, 0x77);
    HostIo again;
    submit(again, QobIoCmd::Read, 1024, 0);
    EXPECT_EQ(again.buffer, std::vector<UCHAR>(1024, 0x77));
    EXPECT_EQ(memcmp(hdd(0, 2).data(), nvcProtectiveContent(), kNvcProtectiveBytes), 0);

    // A second bind finds it all in place.
    bindIn(NvcMode::Performance);
    // Protected instead of ProtectionWritten: the second bind recognises the content and the
    // pinned frame. Taking the protective sectors for the real table here would lose the table.
    EXPECT_EQ(mgr->lightRoaming()->outcome(), NvcLightRoaming::Outcome::Protected);
}

// The counterpart to the Performance bind: in Safe mode the drive stays byte for byte as it was
// and no frame is made for LBA 0. The roaming object still exists and reports that it skipped the
// work.
TEST_F(LightRoamingSeamTest, ASafeBindLeavesTheVolumeAlone) {
    std::vector<UCHAR> table(kSegmentBytes, 0x5A);
    putHdd(table);
    bindIn(NvcMode::Safe);
    EXPECT_EQ(hdd(0, kNvcSectorsPerFrame), table);
    EXPECT_EQ(mgr->frameHdrSet.lookup(0), nullptr);
    ASSERT_NE(mgr->lightRoaming(), nullptr);
    EXPECT_EQ(mgr->lightRoaming()->outcome(), NvcLightRoaming::Outcome::Skipped);
}

}  // namespace
