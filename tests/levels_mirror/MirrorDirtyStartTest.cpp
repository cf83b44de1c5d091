// A mirror stopped while its writes were in flight: one copy took them, the
// others did not. Until a resync makes the copies equal again, every boot
// must read each block from the same copy - the copy-0 member, or the next
// copy where that member is missing - so the same range reads the same bytes
// on every boot, and the volume keeps its dirty mark through idle stores and
// clean stops.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/Raid1Map.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace mirrortest {
namespace {

constexpr ULONG64 kPerMember = 1u << 14;
constexpr char kVolume[] = "Unclean";
// The range read on every boot, and the piece one read takes.
constexpr ULONG kRange = 2048;
constexpr ULONG kPiece = 64;

struct DirtyCase {
    const char* what;
    std::vector<std::string> serials;
    UCHAR copies;
    // A member left out of the later boots (-1: none).
    int missingLater;
};

class MirrorDirtyStartTest : public e2etest::E2eTest, public ::testing::WithParamInterface<DirtyCase> {
protected:
    RaidDev* bringUpMirror(const DirtyCase& c) {
        start(static_cast<ULONG>(c.serials.size()));
        TestArray array;
        for (ULONG i = 0; i < c.serials.size(); ++i) {
            array.disks.push_back(testDisk(c.serials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        const UCHAR members = static_cast<UCHAR>(c.serials.size());
        array.devs.push_back(testDev(kVolume, kPerMember * members / c.copies,
                                     testMap(1, members, 64, kPerMember, c.copies)));
        const std::vector<UCHAR> bytes = image(array);
        for (ULONG i = 0; i < c.serials.size(); ++i) {
            writeImage(i, bytes);
        }
        bringUp(c.serials);
        return engine().findRaidDev(kVolume);
    }

    // A new engine on the same media with the drives named present.
    RaidDev* boot(const DirtyCase& c, bool withMissing) {
        std::vector<std::unique_ptr<hbxhw::media::BlockStore>> media;
        std::vector<enginetest::HarnessDiskConfig> configs;
        for (ULONG i = 0; i < harness().diskCount(); ++i) {
            configs.push_back(harness().disk(i).config);
            media.push_back(harness().disk(i).releaseStore());
        }
        harness_.reset();
        enginetest::resetImageStatics();
        for (size_t i = 0; i < media.size(); ++i) {
            harness().addDisk(configs[i]).adoptStore(std::move(media[i]));
        }
        startEngine();
        for (ULONG i = 0; i < c.serials.size(); ++i) {
            if (withMissing && static_cast<int>(i) == c.missingLater) {
                continue;
            }
            EXPECT_NE(arrive(i, c.serials[i]), nullptr);
        }
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
        return engine().findRaidDev(kVolume);
    }

    // The range, read one piece after the other (one request at a time: the
    // copy nearest the last position would serve a clean mirror).
    std::vector<uint8_t> readRange(RaidDev* volume) {
        std::vector<uint8_t> out;
        for (ULONG lba = 0; lba < kRange; lba += kPiece) {
            maptest::IoBatch batch;
            batch.push_back(std::make_unique<maptest::PlannedIo>());
            maptest::PlannedIo& p = *batch.back();
            p.lba = lba;
            p.bytes = kPiece * 512;
            p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 512}, lba);
            prepareRead(p);
            runBatchAsIs(volume, batch);
            EXPECT_EQ(p.request.status, 0) << "read at " << lba;
            const std::vector<uint8_t> bytes = maptest::gather(p.buffer, p.bytes);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        return out;
    }

    void writeRange(RaidDev* volume, uint64_t seed, bool wait) {
        batch_.clear();
        for (ULONG lba = 0; lba < kRange; lba += 256) {
            batch_.push_back(std::make_unique<maptest::PlannedIo>());
            maptest::PlannedIo& p = *batch_.back();
            p.lba = lba;
            p.bytes = 256 * 512;
            p.write = true;
            p.buffer = maptest::fragmentedBuffer(p.bytes, {65536, 4096}, seed + lba);
        }
        if (wait) {
            runBatch(volume, batch_);
            return;
        }
        for (auto& p : batch_) {
            startWrite(volume, *p);
        }
        harness().settle();
    }

    // The volume's dirty byte in each present member's metadata.
    std::vector<ULONG> storedDirty(const DirtyCase& c) {
        std::vector<ULONG> out;
        for (ULONG i = 0; i < c.serials.size(); ++i) {
            const std::vector<UCHAR> stored = readImage(i);
            char name[MpbDev::NameLength + 1] = {};
            memcpy(name, kVolume, sizeof(kVolume));
            const UCHAR* dev = stored.empty() ? nullptr : findMpbRaidDevByName(stored.data(), name);
            out.push_back(dev != nullptr ? mpbGet8(dev + MpbDev::Size, MpbVol::Dirty) : 0xFFFF);
        }
        return out;
    }

    void prepareRead(maptest::PlannedIo& p);
    void startWrite(RaidDev* volume, maptest::PlannedIo& p);
    void runBatchAsIs(RaidDev* volume, maptest::IoBatch& batch);

    maptest::IoBatch batch_;
};

void hostDone(void* context, QobIoReq* io) {
    auto* request = static_cast<maptest::HostRequest*>(context);
    request->status = io->status;
    request->detail = io->detail;
    ++request->completions;
    request->done = true;
}

void prepare(maptest::PlannedIo& p, UCHAR command) {
    maptest::HostRequest& request = p.request;
    request.io.init();
    request.io.command = command;
    request.io.lba = p.lba;
    request.io.byteCount = p.bytes;
    request.io.originTag = QobIoOrigin::Host;
    request.io.sgl = const_cast<SglEntry*>(p.buffer.sgl());
    request.io.sglLength = p.buffer.sglWords;
    request.io.finalCallback = &hostDone;
    request.io.finalContext = &request;
    request.done = false;
}

void MirrorDirtyStartTest::prepareRead(maptest::PlannedIo& p) { prepare(p, QobIoCmd::Read); }

void MirrorDirtyStartTest::startWrite(RaidDev* volume, maptest::PlannedIo& p) {
    prepare(p, QobIoCmd::Write);
    harness().post(QobEvent{&IoPathMgr::submitCb, volume->ioPath, reinterpret_cast<ULONG_PTR>(&p.request.io)});
}

void MirrorDirtyStartTest::runBatchAsIs(RaidDev* volume, maptest::IoBatch& batch) {
    for (auto& p : batch) {
        harness().post(QobEvent{&IoPathMgr::submitCb, volume->ioPath, reinterpret_cast<ULONG_PTR>(&p->request.io)});
    }
    EXPECT_TRUE(m().runUntil(
        [&] {
            for (auto& p : batch) {
                if (!p->request.done) return false;
            }
            return true;
        },
        60 * 10'000'000LL));
}

TEST_P(MirrorDirtyStartTest, EveryBootReadsTheSameBytesUntilTheCopiesAreResynced) {
    const DirtyCase& c = GetParam();
    RaidDev* volume = bringUpMirror(c);
    ASSERT_NE(volume, nullptr);
    writeRange(volume, 1, true);
    harness().advanceSeconds(10);
    harness().settle();
    ASSERT_EQ(storedDirty(c), std::vector<ULONG>(c.serials.size(), 0)) << "stored clean while idle";

    // New data for the range: only the copy-0 members take it (every other
    // member holds its writes), then the machine stops with them in flight.
    for (ULONG d = 0; d < c.serials.size(); ++d) {
        if (d % c.copies == 0) {
            continue;
        }
        harness().disk(d).hook = [](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (request.command == QobIoCmd::Write && request.originTag == QobIoOrigin::Host) {
                decision.action = enginetest::DiskIoAction::Hold;
            }
            return decision;
        };
    }
    writeRange(volume, 2, false);
    EXPECT_FALSE(harness().held().empty()) << "writes in flight at the stop";
    // What the copy-0 members took.
    std::vector<uint8_t> copy0;
    for (const auto& p : batch_) {
        const std::vector<uint8_t> bytes = maptest::gather(p->buffer, p->bytes);
        copy0.insert(copy0.end(), bytes.begin(), bytes.end());
    }
    for (ULONG d = 0; d < c.serials.size(); ++d) {
        harness().disk(d).hook = nullptr;
    }

    // Boot after boot, with time for idle stores and writes elsewhere in
    // between, the range reads the same.
    std::vector<uint8_t> first;
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE("boot " + std::to_string(n + 1));
        volume = boot(c, n >= 2);
        ASSERT_NE(volume, nullptr);
        ASSERT_NE(volume->volume, nullptr);
        const std::vector<uint8_t> bytes = readRange(volume);
        if (n == 0) {
            first = bytes;
            EXPECT_TRUE(bytes == copy0) << "the range is served from copy 0";
        } else {
            EXPECT_TRUE(bytes == first) << "the range read other bytes than on the first boot";
        }
        maptest::IoBatch elsewhere;
        elsewhere.push_back(std::make_unique<maptest::PlannedIo>());
        elsewhere.back()->lba = kRange + 512;
        elsewhere.back()->bytes = 8 * 512;
        elsewhere.back()->write = true;
        elsewhere.back()->buffer = maptest::fragmentedBuffer(8 * 512, {4096}, 77 + n);
        runBatch(volume, elsewhere);
        harness().advanceSeconds(10);
        harness().settle();
        bool storedClean = false;
        for (const ULONG dirty : storedDirty(c)) {
            storedClean = storedClean || dirty == 0;
        }
        if (storedClean) {
            // Only a resync over the whole volume lets the mark go.
            EXPECT_FALSE(Raid1Map::resyncDueOn(volume->volume))
                << "the mirror is stored clean before its copies were made equal";
            EXPECT_FALSE(volume->isMigrating());
        }
    }
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MirrorDirtyStartTest,
    ::testing::Values(DirtyCase{"Raid1", {"MIR-U0", "MIR-U1"}, 2, -1},
                      DirtyCase{"Raid10", {"MIR-V0", "MIR-V1", "MIR-V2", "MIR-V3"}, 2, 3},
                      DirtyCase{"ThreeCopies", {"MIR-W0", "MIR-W1", "MIR-W2"}, 3, 2}),
    [](const ::testing::TestParamInfo<DirtyCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace mirrortest
