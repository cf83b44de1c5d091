// Reads, writes and destages on a few frames with their requests completing
// in a random order: every read returns what the writes before it left,
// every request completes once, and after a final destage of every dirty
// frame the volume holds exactly what was written.
#include <gtest/gtest.h>

#include <random>

#include "nvcache_jobs/JobHostDouble.h"

namespace nvjobs {
namespace {

// Runs a repeatable random mix of jobs against a plain byte array that acts as the model. Reads
// and writes take effect on the model in the order they are submitted, while the host holds every
// device request and releases them one at a time in random order. After the mix the held requests
// are drained, the dirty frames are destaged, and the volume is compared with the model byte for
// byte.
constexpr ULONG kSegments = 6;

TEST_F(JobTest, SeededMixOfReadsWritesAndDestagesAgreesWithAReferenceModel) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        checksOn();
        JobHost host;
        host.holdAll = true;
        // Seeds 2 and 4 run with partial frames on, seeds 1 and 3 with them off, so both ways of
        // writing part of a frame get mixed.
        host.partial = (seed % 2) == 0;
        std::vector<UCHAR> reference = host.volumeSectorsAt(0, kSegments * 16);
        struct PendingRead {
            HostIo* io;
            std::vector<UCHAR> expect;
        };
        std::vector<PendingRead> reads;
        UCHAR nextSeed = 1;
        for (int step = 0; step < 400; ++step) {
            const unsigned what = rng() % 10;
            if (what < 4 && host.freeJobs() >= 8 && host.freeHostReqs() >= 1) {
                // The range is 96 sectors, so lba is at most 94 and at least two sectors remain. A
                // request can cross frames: 20 sectors from lba 15 touch frames 0, 1 and 2.
                const ULONG64 lba = rng() % (kSegments * 16 - 1);
                const ULONG maxLen = static_cast<ULONG>(std::min<ULONG64>(20, kSegments * 16 - lba));
                const ULONG sectors = 1 + rng() % maxLen;
                if (rng() % 2 == 0) {
                    HostIo& io = host.submit(NvcScsiOp::Read10, lba, sectors);
                    // The expected bytes are copied now, because later writes change the model
                    // while this read may still be waiting.
                    reads.push_back({&io, std::vector<UCHAR>(reference.begin() + lba * 512,
                                                             reference.begin() + (lba + sectors) * 512)});
                } else {
                    const std::vector<UCHAR> data = pattern(sectors, nextSeed++);
                    host.submit(NvcScsiOp::Write10, lba, sectors, data);
                    std::copy(data.begin(), data.end(), reference.begin() + lba * 512);
                }
            } else if (what < 5 && host.freeJobs() >= 8) {
                const ULONG segment = rng() % kSegments;
                NvActiveFrameReqs* afr = host.afrOf(host.frame(segment));
                // A frame with an active record is asked through that record; an idle frame has
                // none, and its dirty bit decides.
                const bool needs = afr != nullptr ? afr->needsDestage() : host.frame(segment)->dirty();
                if (needs) host.queueFrameJob(NvcJobType::Destage, segment);
            } else if (!host.held.empty()) {
                host.releaseOne(rng() % host.held.size());
            }
            host.settle();
        }
        // Drain, then clean every frame.
        for (int round = 0; round < 50 && !host.held.empty(); ++round) {
            host.releaseHeld();
            host.settle();
        }
        host.holdAll = false;
        host.releaseHeld();
        host.settle();
        for (ULONG s = 0; s < kSegments; ++s) {
            // Data that so far exists only in the cache reaches the volume here, which the
            // comparison with the model below depends on.
            if (host.frame(s)->dirty()) host.queueFrameJob(NvcJobType::Destage, s);
        }
        host.settle();

        for (const PendingRead& r : reads) {
            ASSERT_EQ(r.io->completions, 1) << "seed " << seed;
            EXPECT_EQ(r.io->status, 0) << "seed " << seed;
            EXPECT_EQ(r.io->data, r.expect) << "seed " << seed << " read of lba " << r.io->req->lba;
        }
        for (const auto& io : host.hostIos) EXPECT_EQ(io->completions, 1) << "seed " << seed;
        EXPECT_EQ(host.volumeSectorsAt(0, kSegments * 16), reference) << "seed " << seed;
        EXPECT_EQ(host.dirtyFrames, 0) << "seed " << seed;
        EXPECT_EQ(host.jobsOut, 0) << "seed " << seed;
        EXPECT_EQ(host.backingInFlight, 0) << "seed " << seed;
        EXPECT_EQ(host.destagesInProgress, 0) << "seed " << seed;
        for (ULONG s = 0; s < kSegments; ++s) EXPECT_EQ(host.afrOf(host.frame(s)), nullptr) << "seed " << seed;
        EXPECT_FALSE(checkFailed()) << "seed " << seed;
    }
}

}  // namespace
}  // namespace nvjobs
