// RAID 0 on the whole engine: maps over harness disks that arrived in the
// engine's disk table, member requests from the engine's own pool, served by
// block stores with seeded delays and completed through the transport's DPC
// to the worker. Seeded runs against a reference image, a request longer
// than the disks' maximum transfer, and known bad blocks.
#include <gtest/gtest.h>

#include <random>

#include "engine_raid0/Raid0EngineFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/BbmLogMgr.h"

namespace raid0test {
namespace {

using maptest::flatBuffer;
using maptest::gather;
using maptest::raid0Record;

TEST_F(Raid0EngineTest, SeededRequestsOverTwoToSixDisksGiveTheImageOfTheReferenceModel) {
    // Six member requests for the whole engine: requests wait for them all
    // the time.
    startWithDisks(6, 4096, 6);
    ASSERT_EQ(engine->mdrPool->freeCount, 6u);
    std::mt19937_64 random(60218);
    const ULONG64 start = 64;
    const ULONG64 blocksPerMember = 2048;
    const std::vector<ULONG> stripChoices = {1, 2, 3, 8, 16, 64, 100, 256};
    int requests = 0;
    for (int members = 2; members <= 6; ++members) {
        for (ULONG strip : stripChoices) {
            RaidMap* map = makeMap(raid0Record(members, strip, blocksPerMember, start));
            ASSERT_NE(map, nullptr);
            const ULONG64 blocks = (blocksPerMember / strip) * strip * members;
            maptest::ReferenceVolume model(blocks);
            // What earlier maps left on the members is this volume's content.
            {
                HostBuffer all = flatBuffer(static_cast<ULONG>(blocks * 512), 0);
                HostRequest read;
                submit(map, read, QobIoCmd::Read, 0, static_cast<ULONG>(blocks * 512), &all);
                ASSERT_TRUE(read.done);
                ASSERT_EQ(read.status, 0) << read.detail;
                // Straight into the model (zeros where the list ends, as gather leaves them).
                maptest::walkSgl(all.sgl(), model.bytes.data(), static_cast<ULONG>(blocks * 512), false);
            }
            const int count = 500;
            maptest::runSeeded(random, blocks, count, model, [&](maptest::IoBatch& batch) { runBatch(map, batch); },
                               "engine");
            ASSERT_FALSE(HasFatalFailure()) << members << " members, strip " << strip;
            requests += count;
            // The members' stores hold the model in the map's layout.
            maptest::checkMemberStores(random, map, model, start, [&](LONG member) -> hbxhw::media::BlockStore& {
                return h->disk(static_cast<ULONG>(member)).store();
            });
            ASSERT_FALSE(HasFatalFailure()) << members << " members, strip " << strip;
            ASSERT_EQ(engine->mdrPool->freeCount, 6u) << "every member request went back";
            ASSERT_EQ(h->outstandingDiskIos(), 0u);
        }
    }
    EXPECT_EQ(requests, 5 * 8 * 500);
    size_t largest = 0;
    for (const enginetest::DiskIoRecord& io : h->diskIos()) {
        largest = std::max<size_t>(largest, io.byteCount);
        EXPECT_TRUE(io.accepted);
    }
    EXPECT_LE(largest, 0x20000u) << "no member request beyond the maximum transfer";
    EXPECT_FALSE(aborted());
}

// The third read piece of disk 0 fails with a medium error.
enginetest::DiskIoHook failThirdRead(int* reads) {
    return [reads](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command == QobIoCmd::Read && ++*reads == 3) {
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::MediumError};
        }
        return decision;
    };
}

TEST_F(Raid0EngineTest, AMebibyteOverA128KiBMaximumTransferGoesInEightPiecesAndAFailedThirdEndsIt) {
    startWithDisks(2, 1 << 14, enginetest::kHarnessMdrs, 0x20000);
    // One member: the volume request reaches the disk in maximum-transfer
    // pieces at consecutive member LBAs.
    RaidMap* map = makeMap(raid0Record(1, 256, 8192, 16));
    ASSERT_NE(map, nullptr);
    const ULONG bytes = 1u << 20;
    HostBuffer data = maptest::fragmentedBuffer(bytes, {4096, 12288, 700, 65536}, 7);
    HostRequest write;
    submit(map, write, QobIoCmd::Write, 0, bytes, &data);
    ASSERT_TRUE(write.done);
    EXPECT_EQ(write.status, 0) << write.detail;
    ASSERT_EQ(h->diskIos().size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        const enginetest::DiskIoRecord& piece = h->diskIos()[i];
        EXPECT_EQ(piece.disk, 0u);
        EXPECT_EQ(piece.command, QobIoCmd::Write);
        EXPECT_EQ(piece.lba, 16 + i * 256) << i;
        EXPECT_EQ(piece.byteCount, 0x20000u) << i;
    }
    std::vector<uint8_t> stored(bytes);
    h->disk(0).store().read(16, bytes / 512, stored);
    EXPECT_EQ(stored, gather(data, bytes));

    int reads = 0;
    h->disk(0).hook = failThirdRead(&reads);
    HostBuffer back = flatBuffer(bytes, 9);
    HostRequest read;
    submit(map, read, QobIoCmd::Read, 0, bytes, &back);
    ASSERT_TRUE(read.done);
    EXPECT_EQ(read.status, 6);
    EXPECT_EQ(read.detail, QobIoDetail::MediumError);
    // The pass goes on past the failed piece (a member request lost to a
    // failure is replaced), and the request ends failed all the same.
    EXPECT_EQ(h->diskIos().size(), 8u + 8u) << "every piece read once";
    EXPECT_EQ(engine->mdrPool->freeCount, enginetest::kHarnessMdrs);
    EXPECT_FALSE(aborted());
}

TEST_F(Raid0EngineTest, DisksWithASmallerMaximumTransferTakeTheMapsRequestsInPieces) {
    // 64 KiB at most a request: no member request of the map goes past it,
    // and the image stays the model's.
    startWithDisks(3, 4096, 6, 0x10000);
    RaidMap* map = makeMap(raid0Record(3, 256, 2048, 0));
    ASSERT_NE(map, nullptr);
    const ULONG64 blocks = 3 * 2048;
    maptest::ReferenceVolume model(blocks);
    std::mt19937_64 random(4242);
    for (int round = 0; round < 40; ++round) {
        maptest::IoBatch batch = maptest::planBatch(random, blocks, 8, 1024);
        runBatch(map, batch);
        checkBatch(batch, model, "64 KiB disks");
        ASSERT_FALSE(HasFatalFailure()) << "round " << round;
    }
    bool split = false;
    for (const enginetest::DiskIoRecord& io : h->diskIos()) {
        EXPECT_LE(io.byteCount, 0x10000u);
        split |= io.byteCount == 0x10000u;
    }
    EXPECT_TRUE(split);
    EXPECT_EQ(engine->mdrPool->freeCount, 6u);
    EXPECT_FALSE(aborted());
}

TEST_F(Raid0EngineTest, AMebibyteMemberRequestGoesInEightPiecesAndAFailedThirdReportsTwoDone) {
    startWithDisks(1, 1 << 14, enginetest::kHarnessMdrs, 0x20000);
    Disk* disk = engine->diskTable.findDisk("MEMBER-0");
    ASSERT_NE(disk, nullptr);
    // The housekeeping road (metadata and log writers) sends one request of
    // any length; the Disk cuts it.
    const ULONG bytes = 1u << 20;
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + i / 4096);
    }
    MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::Log);
    struct Done {
        bool done = false;
        static void cb(void* self, ULONG_PTR) { static_cast<Done*>(self)->done = true; }
    };
    auto send = [&](UCHAR command, void* buffer) {
        Done done;
        h->runOnWorker([&] {
            ASSERT_TRUE(disk->startDiskIo(mdr, command, 16, bytes, buffer, false, QobEvent{&Done::cb, &done, 0}, 0x37, 0));
        });
        EXPECT_TRUE(runUntil([&] { return done.done; }));
    };
    send(QobIoCmd::Write, data.data());
    ASSERT_EQ(h->diskIos().size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(h->diskIos()[i].lba, 16 + i * 256) << i;
        EXPECT_EQ(h->diskIos()[i].byteCount, 0x20000u) << i;
    }
    EXPECT_EQ(mdr->request.status, 0);
    EXPECT_EQ(mdr->request.transferred, bytes);

    int reads = 0;
    h->disk(0).hook = failThirdRead(&reads);
    std::vector<uint8_t> back(bytes);
    send(QobIoCmd::Read, back.data());
    EXPECT_EQ(h->diskIos().size(), 8u + 3u);
    EXPECT_EQ(mdr->request.status, kQobStatusError);
    EXPECT_EQ(mdr->request.detail, QobIoDetail::MediumError);
    EXPECT_EQ(mdr->request.transferred, 256u * 1024);
    EXPECT_EQ(mdr->request.lba, 16u) << "the whole request is restored";
    EXPECT_EQ(mdr->request.byteCount, bytes);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 256 * 1024, data.begin())) << "the two pieces done";
    EXPECT_EQ(disk->activeRequests, 0u);
    EXPECT_FALSE(aborted());
}

// The engine's bad-block log keeps the ranges: the known-bad check of a read
// and the clearing after a good write both go through it, in disk LBAs.
BbmLogMgr* gBbm = nullptr;

void removeThroughLog(RaidQob*, Disk* disk, ULONG64 first, ULONG64 last) {
    bool store = false;
    gBbm->removeInterval(reinterpret_cast<BbmTree*>(disk->badBlocks), first, last, &store);
}

TEST_F(Raid0EngineTest, AKnownBadBlockFailsReadsWithDetailTwoUntilARewriteClearsIt) {
    startWithDisks(2, 1 << 14);
    RaidMap* map = makeMap(raid0Record(2, 16, 4096, 2048));
    ASSERT_NE(map, nullptr);
    std::vector<BbmNode> nodes(BbmLogMgr::kNodes);
    BbmLogMgr log;
    log.init(nodes.data(), static_cast<ULONG>(nodes.size()));
    BbmTree tree;
    BbmLogMgr::initTree(&tree);
    bool store = false;
    // Volume LBAs 16..31 are member 1's first strip: disk LBAs 2048..2063.
    ASSERT_EQ(log.addInterval(&tree, 2048 + 4, 2048 + 5, false, &store), BbmAddResult::Added);
    Disk* member1 = engine->diskTable.findDisk("MEMBER-1");
    ASSERT_NE(member1, nullptr);
    IntervalTree* own = member1->badBlocks;
    member1->badBlocks = &tree.tree;
    gBbm = &log;
    engine->removeBadBlocks = &removeThroughLog;

    HostBuffer buffer = flatBuffer(8 * 512, 3);
    HostRequest read;
    submit(map, read, QobIoCmd::Read, 16, 8 * 512, &buffer);
    EXPECT_EQ(read.status, 6);
    EXPECT_EQ(read.detail, QobIoDetail::KnownBadBlock);
    EXPECT_TRUE(h->diskIos().empty()) << "a known bad block is not read from the disk";

    HostRequest elsewhere;
    submit(map, elsewhere, QobIoCmd::Read, 24, 8 * 512, &buffer);
    EXPECT_EQ(elsewhere.status, 0) << "the rest of the strip is good";

    HostBuffer fresh = flatBuffer(8 * 512, 4);
    HostRequest rewrite;
    submit(map, rewrite, QobIoCmd::Write, 16, 8 * 512, &fresh);
    EXPECT_EQ(rewrite.status, 0);
    EXPECT_TRUE(tree.tree.empty()) << "the good write cleared the range";
    EXPECT_EQ(log.totalEntries(), 0u);

    HostBuffer back = flatBuffer(8 * 512, 5);
    HostRequest again;
    submit(map, again, QobIoCmd::Read, 16, 8 * 512, &back);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(gather(back, 8 * 512), gather(fresh, 8 * 512));

    member1->badBlocks = own;
    engine->removeBadBlocks = nullptr;
    gBbm = nullptr;
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace raid0test
