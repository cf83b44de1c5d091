// Mirrors stopped by a power cut while host writes were in flight: the
// drives lose what their volatile caches held, the engine starts again on
// them as they are, finds the volume dirty, serves every read from copy 0
// and copies copy 0 over every other copy in the background while host I/O
// goes on.
// Afterwards the copies agree over every block of the volume, and the
// volume holds what a host may expect of a cut: what it wrote and flushed,
// and for blocks written since its last flush one of the versions written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/RaidportDouble.h"
#include "engine_e2e/E2eFixture.h"
#include "ops_migration/MigrationFixture.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

using migrtest::kPerMember;
using migrtest::VolumeShape;

constexpr int64_t kMinute = 60 * 10'000'000LL;

// What the volume may hold once power was cut. `model` is the newest data
// the host was told is written; a sector written since the last completed
// flush may also hold any version written since then (the drives may have
// dropped, kept or torn what their caches held), and a write in flight at
// the cut adds its own data to those.
struct CutModel {
    explicit CutModel(ULONG64 blocks) : model(blocks), since(blocks) {}

    void noteWrite(ULONG64 lba, const std::vector<uint8_t>& data) {
        for (ULONG64 s = 0; s < data.size() / 512; ++s) {
            keep(lba + s, &model.bytes[(lba + s) * 512]);
            keep(lba + s, &data[s * 512]);
        }
    }
    void flushed() {
        for (auto& versions : since) {
            versions.clear();
        }
    }
    bool allows(ULONG64 s, const uint8_t* sector) const {
        if (memcmp(sector, &model.bytes[s * 512], 512) == 0) {
            return true;
        }
        for (const auto& version : since[s]) {
            if (memcmp(sector, version.data(), 512) == 0) {
                return true;
            }
        }
        return false;
    }
    bool uncertain(ULONG64 s) const { return !since[s].empty(); }
    // After a restart the volume holds one of the versions: that one is
    // what the host reads from now on, and nothing is pending any more.
    void settleOn(const std::vector<uint8_t>& bytes) {
        model.bytes = bytes;
        flushed();
    }

    maptest::ReferenceVolume model;
    std::vector<std::vector<std::vector<uint8_t>>> since;

private:
    void keep(ULONG64 s, const uint8_t* sector) {
        auto& versions = since[s];
        for (const auto& version : versions) {
            if (memcmp(version.data(), sector, 512) == 0) {
                return;
            }
        }
        versions.emplace_back(sector, sector + 512);
    }
};

class ResyncTest : public migrtest::MigrationTest {
protected:
    void bringUpMirror(UCHAR members, uint64_t seed, UCHAR copies = 2) {
        shape.level = 1;
        shape.members = members;
        if (copies == 2) {
            bringUpVolume(shape, seed);
        } else {
            // The fixture's mirrors keep two copies: this one's record says
            // how many it keeps.
            start(shape.members);
            fillMembers(shape.members, seed);
            writeMirrorImage(copies);
            ASSERT_FALSE(HasFatalFailure());
            bringUp(serials(shape.members));
        }
        ASSERT_NE(volume(), nullptr);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(vol()->lowMap->copies, copies);
        // The members were filled at random: the copies are made equal
        // first, so that any difference later is the cut's.
        ASSERT_EQ(initParity(), 0);
        ASSERT_TRUE(waitMigrationEnd());
        ASSERT_EQ(vol()->lowMap->state, kRaidMapNormal);
        ASSERT_TRUE(copiesDiffer().empty());
        ASSERT_EQ(vol()->dirtyStatus, RaidVolDirty::Clean);
    }

    void writeMirrorImage(UCHAR copies) {
        TestArray array;
        const std::vector<std::string> names = serials(shape.members);
        for (ULONG i = 0; i < names.size(); ++i) {
            array.disks.push_back(testDisk(names[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        MpbMapRecord map = testMap(1, shape.members, shape.strip, kPerMember, copies);
        // A mirror's row holds a strip of every member; its size is whole
        // rows (the members' last strips may be left over).
        const ULONG64 size = static_cast<ULONG64>(map.dataStripes) * shape.members * shape.strip;
        array.devs.push_back(testDev(migrtest::kVolume, size, map));
        const std::vector<UCHAR> bytes = image(array);
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < names.size(); ++i) {
            writeImage(i, bytes);
        }
    }

    LONG copies() { return vol()->lowMap->copies; }

    ULONG64 blocks() { return volume()->size; }

    // Seeded batches; every `flushEvery` batches a host flush, after which
    // nothing written before it may be lost to a cut.
    void hostBatches(CutModel& cut, std::mt19937_64& random, int count, int flushEvery = 3) {
        for (int b = 0; b < count; ++b) {
            maptest::IoBatch batch = maptest::planBatch(random, blocks(), 8, 200);
            for (auto& p : batch) {
                if (p->write) {
                    cut.noteWrite(p->lba, maptest::gather(p->buffer, p->bytes));
                }
            }
            runBatch(volume(), batch);
            checkBatchAllowing(batch, cut, "before the cut");
            if (HasFatalFailure()) {
                return;
            }
            if ((b + 1) % flushEvery == 0) {
                ASSERT_TRUE(hostFlush());
                cut.flushed();
            }
        }
    }

    // Reads of sectors still uncertain are held to the versions the model
    // allows; everything else to the model.
    static void checkBatchAllowing(maptest::IoBatch& batch, CutModel& cut, const char* where) {
        for (auto& p : batch) {
            ASSERT_TRUE(p->request.done) << where << ", lba " << p->lba;
            ASSERT_EQ(p->request.status, 0) << where << ", lba " << p->lba << ", detail " << p->request.detail;
            const std::vector<uint8_t> data = maptest::gather(p->buffer, p->bytes);
            if (p->write) {
                std::copy(data.begin(), data.end(), cut.model.bytes.begin() + static_cast<ptrdiff_t>(p->lba * 512));
                continue;
            }
            for (ULONG64 s = 0; s < p->bytes / 512; ++s) {
                ASSERT_EQ(memcmp(&data[s * 512], &cut.model.bytes[(p->lba + s) * 512], 512), 0)
                    << where << ", read of lba " << p->lba + s;
            }
        }
    }

    bool hostFlush() {
        maptest::HostRequest request;
        const maptest::HostBuffer none = maptest::flatBuffer(512, 0);
        e2etest::prepareHostRequest(request, QobIoCmd::Synchronize, 0, 0, none);
        harness().post(QobEvent{&IoPathMgr::submitCb, volume()->ioPath, reinterpret_cast<ULONG_PTR>(&request.io)});
        const bool ended = m().runUntil([&] { return request.done; }, kMinute);
        return ended && request.status == 0;
    }

    // A batch of writes is started and power is cut once the members took
    // `memberIos` more requests: the drives stop answering, their caches
    // are dropped, kept or torn by their seeded policy, and the engine
    // starts again on them. Writes acknowledged before the cut are the
    // model's; the rest may be there or not.
    void cutDuringWrites(CutModel& cut, std::mt19937_64& random, size_t memberIos) {
        maptest::IoBatch batch = maptest::planBatch(random, blocks(), 10, 256);
        for (auto& p : batch) {
            p->write = true;
            cut.noteWrite(p->lba, maptest::gather(p->buffer, p->bytes));
            e2etest::prepareHostRequest(p->request, QobIoCmd::Write, p->lba, p->bytes, p->buffer);
        }
        const size_t mark = harness().diskIos().size();
        for (auto& p : batch) {
            harness().post(
                QobEvent{&IoPathMgr::submitCb, volume()->ioPath, reinterpret_cast<ULONG_PTR>(&p->request.io)});
        }
        m().runUntil([&] { return harness().diskIos().size() >= mark + memberIos; }, kMinute);
        powerCut();
        for (auto& p : batch) {
            if (p->request.done && p->request.status == 0) {
                const std::vector<uint8_t> data = maptest::gather(p->buffer, p->bytes);
                std::copy(data.begin(), data.end(), cut.model.bytes.begin() + static_cast<ptrdiff_t>(p->lba * 512));
                ++acknowledgedAtCut;
            }
        }
        restartAfterCut();
    }

    void powerCut() {
        harness().hook = [](enginetest::HarnessDisk&, QobIoReq&) {
            enginetest::DiskIoDecision decision;
            decision.action = enginetest::DiskIoAction::Hold;
            return decision;
        };
        harness().settle();
        harness().hook = nullptr;
        for (ULONG i = 0; i < harness().diskCount(); ++i) {
            harness().disk(i).store().reseed(1000 + cuts * 17 + i);
            for (const auto& outcome : harness().disk(i).store().powerLoss()) {
                lostOrTorn += outcome.fate != hbxhw::media::WriteFate::Persisted ? 1 : 0;
            }
        }
        ++cuts;
    }

    void restartAfterCut() {
        // Slower drives after the restart, so that the resync still runs
        // while the test looks at it.
        for (ULONG i = 0; i < harness().diskCount(); ++i) {
            harness().disk(i).config.minDelay100ns = 20'000;
            harness().disk(i).config.maxDelay100ns = 40'000;
        }
        enginetest::clearTraceLines();
        restart(serials(shape.members));
        ASSERT_NE(volume(), nullptr);
    }

    // The volume came back dirty and its resync started by itself.
    void expectResyncStarted() {
        EXPECT_EQ(enginetest::countTraces("Reconstructing parity on Vol0 due to dirty shutdown"), 1u);
        EXPECT_NE(volume()->config->flags & CfgRaidDevFlag::RebuildParity, 0u);
        ASSERT_TRUE(volume()->isMigrating()) << "the resync ended before the test could look at it";
        EXPECT_EQ(vol()->migrType, MigrType::VerifyFix);
    }

    // The host request a member request serves, if any.
    static const QobIoReq* hostRequestOf(const QobIoReq& request) {
        if (request.finalCallback != &MapReq::mdrDoneCb) {
            return nullptr;
        }
        const auto* mdr = static_cast<const MemberDiskReq*>(request.finalContext);
        return mdr->mapReq != nullptr && mdr->mapReq->owner != nullptr ? mdr->mapReq->owner->hostReq : nullptr;
    }

    // Host reads on the members while the resync runs, per member.
    void watchReads() {
        readsWhileResyncing.assign(shape.members, 0);
        harness().hook = [this](enginetest::HarnessDisk& disk, QobIoReq& request) {
            if (request.command == QobIoCmd::Read && hostRequestOf(request) != nullptr && volume()->isMigrating()) {
                ++readsWhileResyncing[disk.index()];
            }
            return enginetest::DiskIoDecision{};
        };
    }

    // With members a multiple of the copies, member m holds copy m mod c
    // of every strip it holds.
    void expectReadsFromCopy0() {
        int copy0 = 0;
        for (int mbr = 0; mbr < shape.members; ++mbr) {
            if (mbr % copies() == 0) {
                copy0 += readsWhileResyncing[mbr];
            } else {
                EXPECT_EQ(readsWhileResyncing[mbr], 0)
                    << "member " << mbr << " holds copy " << mbr % copies() << " and served reads";
            }
        }
        EXPECT_GT(copy0, 0);
    }

    // After the restart: every sector of the volume is one the cut allows;
    // what is read now is the model from here on.
    void settleModel(CutModel& cut) {
        const std::vector<uint8_t> now = readVolume();
        ASSERT_EQ(now.size(), cut.model.bytes.size());
        size_t uncertainNew = 0;
        for (ULONG64 s = 0; s < now.size() / 512; ++s) {
            ASSERT_TRUE(cut.allows(s, &now[s * 512])) << "volume sector " << s << " holds data the host never wrote"
                                                      << (cut.uncertain(s) ? "" : " (written and flushed before)");
            uncertainNew += memcmp(&now[s * 512], &cut.model.bytes[s * 512], 512) != 0 ? 1 : 0;
        }
        differentFromAcknowledged += uncertainNew;
        cut.settleOn(now);
    }

    // Volume sectors where some copy differs from copy 0 on the members.
    std::vector<ULONG64> copiesDiffer() {
        std::vector<std::vector<uint8_t>> share;
        for (int mbr = 0; mbr < shape.members; ++mbr) {
            share.push_back(memberSectors(mbr, 0, kPerMember));
        }
        const RaidMap* map = vol()->lowMap;
        std::vector<ULONG64> differ;
        for (ULONG64 lba = 0; lba < volume()->size; ++lba) {
            const ULONG64 base = (lba / map->rowBlocks) * map->memberRowBlocks;
            const ULONG64 offset = lba % map->rowBlocks;
            LONG m[3] = {};
            ULONG64 x[3] = {};
            map->mapCopy0(offset, &m[0], &x[0]);
            map->mapCopy1(offset, &m[1], &x[1]);
            map->mapCopy2(offset, &m[2], &x[2]);
            for (LONG copy = 1; copy < map->copies; ++copy) {
                EXPECT_NE(m[0], m[copy]);
                if (memcmp(&share[m[0]][(base + x[0]) * 512], &share[m[copy]][(base + x[copy]) * 512], 512) != 0) {
                    differ.push_back(lba);
                    break;
                }
            }
        }
        return differ;
    }

    void expectModel(const maptest::ReferenceVolume& model, const char* where) {
        const std::vector<uint8_t> now = readVolume();
        ASSERT_EQ(now.size(), model.bytes.size());
        for (size_t s = 0; s < now.size() / 512; ++s) {
            if (memcmp(&now[s * 512], &model.bytes[s * 512], 512) != 0) {
                FAIL() << where << ": volume sector " << s << " differs from the model";
            }
        }
    }

    void expectResynced(const maptest::ReferenceVolume& model) {
        EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
        EXPECT_EQ(volume()->config->flags & CfgRaidDevFlag::RebuildParity, 0u) << "the volume is clean again";
        const std::vector<ULONG64> differ = copiesDiffer();
        EXPECT_TRUE(differ.empty()) << differ.size() << " sectors differ between the copies, the first at "
                                    << (differ.empty() ? 0 : differ.front());
        expectModel(model, "after the resync");
        // Either copy alone now serves the model, right as the resync ends.
        harness().hook = nullptr;
        for (ULONG i = 0; i < harness().diskCount(); ++i) {
            harness().disk(i).config.minDelay100ns = 1000;
            harness().disk(i).config.maxDelay100ns = 5000;
        }
        // The last copy alone: every other copy's members lose power.
        for (int mbr = 0; mbr < shape.members; ++mbr) {
            harness().disk(mbr).powered = mbr % copies() == copies() - 1;
        }
        expectModel(model, "from the last copy alone");
        // Idle, the resynced volume goes clean: the next start has nothing
        // to resync.
        harness().advanceSeconds(6);
        EXPECT_EQ(vol()->dirtyStatus, RaidVolDirty::Clean) << "the volume stays dirty after its resync";
    }

    VolumeShape shape;
    int cuts = 0;
    size_t lostOrTorn = 0;
    size_t acknowledgedAtCut = 0;
    size_t differentFromAcknowledged = 0;
    std::vector<int> readsWhileResyncing;
};

struct CutCase {
    const char* what;
    UCHAR members;
    uint64_t seed;
    UCHAR copies = 2;
};

std::string caseName(const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.what); }

class ResyncCutTest : public ResyncTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ResyncCutTest, AMirrorCutDuringWritesResyncsFromCopy0WhileHostIoGoesOn) {
    const CutCase& c = GetParam();
    bringUpMirror(c.members, c.seed, c.copies);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937_64 random(c.seed);
    CutModel cut(blocks());
    cut.model.bytes = readVolume();
    hostBatches(cut, random, 4 + static_cast<int>(c.seed % 3));
    ASSERT_FALSE(HasFatalFailure());

    cutDuringWrites(cut, random, 3 + c.seed % 17);
    ASSERT_FALSE(HasFatalFailure());
    expectResyncStarted();
    ASSERT_FALSE(HasFatalFailure());
    watchReads();
    settleModel(cut);
    ASSERT_FALSE(HasFatalFailure());
    const int batches = hostTrafficWhileMigrating(cut.model, c.seed + 1, 1);
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(batches, 1) << "host I/O ran beside the resync";
    ASSERT_TRUE(waitMigrationEnd());
    expectReadsFromCopy0();
    expectResynced(cut.model);
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
}

INSTANTIATE_TEST_SUITE_P(Mirrors, ResyncCutTest,
                         ::testing::Values(CutCase{"Raid1Seed3", 2, 3}, CutCase{"Raid1Seed8", 2, 8},
                                           CutCase{"Raid1Seed13", 2, 13}, CutCase{"Raid10Seed5", 4, 5},
                                           CutCase{"Raid10Seed12", 4, 12}, CutCase{"ThreeCopiesSeed4", 3, 4, 3},
                                           CutCase{"ThreeCopiesSeed11", 3, 11, 3}),
                         caseName);

class ResyncSecondCutTest : public ResyncTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ResyncSecondCutTest, ASecondCutDuringTheResyncStartsItAgain) {
    const CutCase& c = GetParam();
    bringUpMirror(c.members, c.seed + 100, c.copies);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937_64 random(c.seed + 100);
    CutModel cut(blocks());
    cut.model.bytes = readVolume();
    hostBatches(cut, random, 3);
    ASSERT_FALSE(HasFatalFailure());
    cutDuringWrites(cut, random, 5 + c.seed % 11);
    ASSERT_FALSE(HasFatalFailure());
    expectResyncStarted();
    ASSERT_FALSE(HasFatalFailure());
    settleModel(cut);
    ASSERT_FALSE(HasFatalFailure());

    // Some units in, with host writes going on beside it, power goes again.
    const ULONG64 cutAt = 1 + c.seed % 3;
    ASSERT_TRUE(m().runUntil([&] { return vol()->unitsDone >= cutAt; }, kMinute));
    ASSERT_TRUE(volume()->isMigrating());
    hostBatches(cut, random, 2, 2);
    ASSERT_FALSE(HasFatalFailure());
    cutDuringWrites(cut, random, 4 + c.seed % 7);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(volume(), nullptr);
    ASSERT_TRUE(volume()->isMigrating()) << "the resync goes on after the second cut";
    EXPECT_EQ(vol()->migrType, MigrType::VerifyFix);
    watchReads();
    settleModel(cut);
    ASSERT_FALSE(HasFatalFailure());
    hostTrafficWhileMigrating(cut.model, c.seed + 2, 1);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitMigrationEnd());
    expectReadsFromCopy0();
    expectResynced(cut.model);
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
}

INSTANTIATE_TEST_SUITE_P(Mirrors, ResyncSecondCutTest,
                         ::testing::Values(CutCase{"Raid1Seed3", 2, 3}, CutCase{"Raid1Seed8", 2, 8},
                                           CutCase{"Raid1Seed13", 2, 13}, CutCase{"Raid10Seed5", 4, 5},
                                           CutCase{"Raid10Seed12", 4, 12}, CutCase{"ThreeCopiesSeed4", 3, 4, 3},
                                           CutCase{"ThreeCopiesSeed11", 3, 11, 3}),
                         caseName);

// A three-copy mirror whose copies were made equal, then some copies
// changed behind the engine's back (as a cut may leave them): a verify
// without fix finds it, whichever copy it is, and writes nothing; a verify
// with fix makes every copy what copy 0 holds.
struct ChangedCopiesCase {
    const char* what;
    std::vector<int> copies;  // member m of three holds copy m
};

std::string changedName(const ::testing::TestParamInfo<ChangedCopiesCase>& info) { return info.param.what; }

class ThreeCopyVerifyTest : public ResyncTest, public ::testing::WithParamInterface<ChangedCopiesCase> {};

TEST_P(ThreeCopyVerifyTest, AVerifyFindsAnyCopyThatDiffersAndTheFixMakesItCopy0) {
    bringUpMirror(3, 9, 3);
    ASSERT_FALSE(HasFatalFailure());
    constexpr ULONG64 kAt = 700;
    constexpr ULONG64 kCount = 5;
    std::mt19937_64 random(41);
    for (int copy : GetParam().copies) {
        std::vector<uint8_t> bytes(kCount * 512);
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        writeMemberSectors(copy, kAt, bytes);
    }
    const std::vector<uint8_t> copy0 = memberSectors(0, kAt, kCount);
    ASSERT_FALSE(copiesDiffer().empty());

    const size_t mark = harness().diskIos().size();
    ASSERT_EQ(verifyParity(false), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_GE(vol()->verifyErrorCount, 1u) << "the changed copy went unseen";
    EXPECT_EQ(dataWritesSince(mark), 0u) << "a verify without fix wrote";
    EXPECT_FALSE(copiesDiffer().empty());

    ASSERT_EQ(verifyParity(true), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_TRUE(copiesDiffer().empty());
    for (int m = 0; m < 3; ++m) {
        EXPECT_TRUE(memberSectors(m, kAt, kCount) == copy0) << "copy " << m << " is not copy 0";
    }
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
}

INSTANTIATE_TEST_SUITE_P(Mirrors, ThreeCopyVerifyTest,
                         ::testing::Values(ChangedCopiesCase{"Copy0", {0}}, ChangedCopiesCase{"Copy1", {1}},
                                           ChangedCopiesCase{"Copy2", {2}},
                                           ChangedCopiesCase{"Copies1And2", {1, 2}}),
                         changedName);

}  // namespace
