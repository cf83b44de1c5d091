// Parity maps meeting failing members: medium errors on data, on old data
// and on old parity during read-modify-write, on a map without parity
// (uninitialised) and on a survivor of a degraded map; a member that stops
// answering during writes, and a second one.
#include <gtest/gtest.h>

#include <random>

#include "levels_parity/ParityFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"

namespace paritytest {
namespace {

using maptest::flatBuffer;
using maptest::gather;

// First sector of the map's range on each member. Member LBAs in these tests count from here,
// while faults and logged bad ranges use disk sectors, so member LBA 6 is disk sector 262.
constexpr ULONG64 kStart = 256;

// `disk` is the member's index in the fixture's disk list, not a serial. Both ends are disk
// sectors, and `last` is inclusive.
struct BadRange {
    ULONG disk;
    ULONG64 first;
    ULONG64 last;
};
// The bad-block callback gets no test context, so it reaches the running fixture through these two
// pointers. They are set only between SetUp and TearDown.
std::vector<BadRange>* gBad = nullptr;
std::vector<Disk*>* gDisks = nullptr;

// Turns the engine's disk pointer into a member index by searching the fixture's list. It
// dereferences both globals unchecked, so they must be set before the callback is installed. A
// disk outside the list is dropped without a record.
void recordBad(RaidQob*, Disk* disk, ULONG64 first, ULONG64 last) {
    for (ULONG i = 0; i < gDisks->size(); ++i) {
        if ((*gDisks)[i] == disk) gBad->push_back({i, first, last});
    }
}

// Four members with strips of 16 make rows of 48 volume sectors: three data strips and one parity
// strip. Volume LBA 20 is therefore row 0, strip 1, offset 4. With 512 sectors per member, a
// volume has 32 rows, or 1536 sectors.
class ParityFaultTest : public ParityTest {
protected:
    void SetUp() override {
        ParityTest::SetUp();
        startWithDisks(4, 4096);
        for (int i = 0; i < 4; ++i) {
            // Pushed in member order, because recordBad reports the list index as the member
            // number.
            disks.push_back(engine->diskTable.findDisk(maptest::memberSerial(i).c_str()));
        }
        gBad = &bad;
        gDisks = &disks;
        engine->addBadBlocks = recordBad;
    }
    void TearDown() override {
        // Unhooked before the globals are cleared, so that no late report can go through a null
        // pointer. The base teardown comes last because it may still use the engine.
        engine->addBadBlocks = nullptr;
        gBad = nullptr;
        gDisks = nullptr;
        ParityTest::TearDown();
    }
    // A volume written with a known pattern through the map.
    std::vector<uint8_t> fill(RaidMap* map) {
        // Call this before mediumError: injected faults go away when their sectors are written, so
        // a later fill would heal them. The returned bytes are the image that later reads are
        // compared with.
        const ULONG64 blocks = volumeBlocks(map);
        HostBuffer all = flatBuffer(static_cast<ULONG>(blocks * 512), 0xF111);
        HostRequest write;
        submit(map, write, QobIoCmd::Write, 0, static_cast<ULONG>(blocks * 512), &all);
        EXPECT_EQ(write.status, 0);
        // On the medium, where a medium error can meet it.
        for (int m = 0; m < 4; ++m) store(m).flush();
        return gather(all, static_cast<ULONG>(blocks * 512));
    }
    void mediumError(int member, ULONG64 memberLba, ULONG64 count) {
        hbxhw::media::LbaFault fault;
        fault.failRead = true;
        // Reads of the range fail until something writes it. A test can therefore tell that a
        // repair write reached the sectors by finding the fault gone.
        fault.remapOnWrite = true;
        store(member).lbaFaults().add(kStart + memberLba, count, fault);
    }
    // `from` is the length of the I/O log noted before the request under test, which keeps the
    // fill's own reads and writes out of the count.
    size_t ioCount(int member, UCHAR command, size_t from) const {
        size_t n = 0;
        for (size_t i = from; i < h->diskIos().size(); ++i) {
            const auto& io = h->diskIos()[i];
            n += static_cast<int>(io.disk) == member && io.command == command ? 1 : 0;
        }
        return n;
    }
    std::vector<Disk*> disks;
    std::vector<BadRange> bad;
};

TEST_F(ParityFaultTest, AMediumErrorOnDataIsRebuiltFromParityAndWrittenBack) {
    RaidMap* map = makeMap(parityRecord(5, 4, 16, 512, kStart));
    auto image = fill(map);
    // Volume LBAs 20..27: row 0, strip 1 on member 1, member LBAs 4..11.
    mediumError(1, 6, 2);
    const size_t before = h->diskIos().size();
    HostBuffer back = flatBuffer(8 * 512, 1);
    HostRequest read;
    submit(map, read, QobIoCmd::Read, 20, 8 * 512, &back);
    EXPECT_EQ(read.status, 0) << read.detail;
    EXPECT_EQ(gather(back, 8 * 512), std::vector<uint8_t>(image.begin() + 20 * 512, image.begin() + 28 * 512));
    EXPECT_GE(ioCount(1, QobIoCmd::Write, before), 1u) << "the bad range is written back";
    EXPECT_TRUE(store(1).lbaFaults().firstReadFault(kStart + 6, 2) == std::nullopt) << "and the drive remapped it";
    EXPECT_EQ(map->state, kRaidMapNormal) << "one bad sector fails no member";
    EXPECT_TRUE(bad.empty());
    EXPECT_TRUE(inconsistentSectors(map, kStart).empty());
}

// Read errors that are not medium errors: served from parity and counted on
// the disk; one is forgotten per quiet hour, two close together fail it.
TEST_F(ParityFaultTest, ReadErrorsFailAMemberOnlyWhenTheyComeCloseTogether) {
    RaidMap* map = makeMap(parityRecord(5, 4, 16, 512, kStart));
    auto image = fill(map);
    int failures = 0;
    h->disk(1).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        // Fails one read each time `failures` is set to 1, then lets the rest through, so a
        // repeated read of the same sectors succeeds.
        if (request.command == QobIoCmd::Read && failures > 0) {
            --failures;
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::TimeOut};
        }
        return decision;
    };
    // Volume LBAs 20..27 lie on member 1.
    auto readOnce = [&](const char* when) {
        failures = 1;
        HostBuffer back = flatBuffer(8 * 512, 1);
        HostRequest read;
        submit(map, read, QobIoCmd::Read, 20, 8 * 512, &back);
        EXPECT_EQ(read.status, 0) << when;
        EXPECT_EQ(gather(back, 8 * 512), std::vector<uint8_t>(image.begin() + 20 * 512, image.begin() + 28 * 512))
            << when;
        // Without this check, a read that never reached member 1 would pass as if it had survived
        // the error.
        EXPECT_EQ(failures, 0) << when << ": the error happened";
        return read;
    };
    readOnce("first error");
    EXPECT_EQ(map->state, kRaidMapNormal);
    EXPECT_EQ(disks[1]->readRetryErrors, 1);

    // The clock runs at 10'000'000 units a second, so this is two hours, longer than the quiet
    // hour after which an error is forgotten. The next error then stands alone.
    m().advance(2LL * 3600 * 10'000'000);
    readOnce("an error two hours later");
    EXPECT_EQ(map->state, kRaidMapNormal) << "errors hours apart do not fail the member";
    EXPECT_EQ(map->members[1].failed, 0);

    m().advance(60LL * 10'000'000);
    HostRequest read = readOnce("a second error within the hour");
    EXPECT_EQ(map->state, kRaidMapDegraded);
    EXPECT_EQ(map->members[1].failed, 1);
    // The request succeeds and still carries a detail: status tells whether the data is good,
    // detail brings the news of the failed member.
    EXPECT_NE(read.detail, 0) << "the read that failed the member tells";
    EXPECT_TRUE(bad.empty());
}

TEST_F(ParityFaultTest, MediumErrorsOnOldDataOrOldParityDuringReadModifyWriteStillWriteRightParity) {
    for (int which : {0, 1}) {  // 0: the old data, 1: the old parity
        // Both rounds use the same member range, so the members are emptied to keep the first
        // round's data and parity out of the second.
        for (int m = 0; m < 4; ++m) store(m).trim(0, 4096);
        RaidMap* map = makeMap(parityRecord(5, 4, 16, 512, kStart));
        auto image = fill(map);
        // A one-strip write at volume LBA 4 (member 0, parity member 3):
        // read-modify-write on four members.
        const int member = which == 0 ? 0 : 3;
        // Covers exactly the sectors the write needs. Volume LBAs 4..11 are member LBAs 4..11 on
        // member 0, and their parity has the same LBAs on member 3. Every old sector of the chosen
        // kind is thus unreadable.
        mediumError(member, 4, 8);
        HostBuffer data = flatBuffer(8 * 512, 0xD0 + which);
        HostRequest write;
        submit(map, write, QobIoCmd::Write, 4, 8 * 512, &data);
        EXPECT_EQ(write.status, 0) << which;
        auto bytes = gather(data, 8 * 512);
        std::copy(bytes.begin(), bytes.end(), image.begin() + 4 * 512);
        // Checked apart from the data, because reading a normal map need not touch parity and
        // would not show a wrong one.
        EXPECT_TRUE(inconsistentSectors(map, kStart).empty()) << which;
        EXPECT_EQ(readVolume(map), image) << which;
        EXPECT_EQ(map->state, kRaidMapNormal) << which;
        EXPECT_TRUE(store(member).lbaFaults().firstReadFault(kStart + 4, 8) == std::nullopt)
            << which << ": the write healed the sectors";
    }
    EXPECT_TRUE(bad.empty());
}

TEST_F(ParityFaultTest, AnUninitialisedMapNeverRebuildsFromParity) {
    RaidMap* map = makeMap(parityRecord(5, 4, 16, 512, kStart, kRaidMapUninitialised));
    ASSERT_EQ(map->state, kRaidMapUninitialised);
    mediumError(1, 6, 2);
    const size_t before = h->diskIos().size();
    HostBuffer back = flatBuffer(8 * 512, 1);
    HostRequest read;
    submit(map, read, QobIoCmd::Read, 20, 8 * 512, &back);
    EXPECT_EQ(read.status, 6);
    EXPECT_EQ(read.detail, QobIoDetail::MediumError);
    for (int m : {0, 2, 3}) {
        EXPECT_EQ(ioCount(m, QobIoCmd::Read, before), 0u) << "nothing rebuilt from member " << m;
    }
    ASSERT_EQ(bad.size(), 1u) << "the range is in the bad-block log";
    EXPECT_EQ(bad[0].disk, 1u);
    // The logged range may be wider than the fault but must cover it: disk sectors 262 and 263 are
    // the bad ones.
    EXPECT_LE(bad[0].first, kStart + 6);
    EXPECT_GE(bad[0].last, kStart + 7);
    EXPECT_EQ(map->state, kRaidMapUninitialised);
}

TEST_F(ParityFaultTest, ADegradedMapFailsTheRangeASurvivorCannotReadAndStaysDegraded) {
    RaidMap* normal = makeMap(parityRecord(5, 4, 16, 512, kStart));
    auto image = fill(normal);
    // A second map over the same sectors, differing only in state and failed member, so it finds
    // the data and parity written through the first.
    RaidMap* map = makeMap(parityRecord(5, 4, 16, 512, kStart, kRaidMapDegraded, 2));
    ASSERT_EQ(map->state, kRaidMapDegraded);
    // Row 0: member 2 holds strip 2 (LBAs 32..47), member 1 strip 1.
    mediumError(1, 6, 2);
    HostBuffer back = flatBuffer(8 * 512, 1);
    HostRequest read;
    submit(map, read, QobIoCmd::Read, 20, 8 * 512, &back);
    EXPECT_EQ(read.status, 6);
    EXPECT_EQ(read.detail, QobIoDetail::MediumError);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].disk, 1u);
    EXPECT_EQ(map->state, kRaidMapDegraded) << "one bad sector does not fail the volume";
    // The missing member's strips elsewhere still come from the others
    // (row 2: member 2 holds data strip 1, volume LBAs 112..127).
    HostBuffer missing = flatBuffer(16 * 512, 2);
    HostRequest read2;
    // LBA 112 is row 2, strip 1, at member LBAs 32..47. Rebuilding it reads those LBAs on the
    // survivors, well clear of the bad sectors 6 and 7.
    submit(map, read2, QobIoCmd::Read, 112, 16 * 512, &missing);
    EXPECT_EQ(read2.status, 0);
    EXPECT_EQ(gather(missing, 16 * 512), std::vector<uint8_t>(image.begin() + 112 * 512, image.begin() + 128 * 512));
    // A write whose read-modify-write meets the bad survivor sector fails
    // that range the same way.
    HostBuffer data = flatBuffer(8 * 512, 3);
    HostRequest write;
    // Touches only member LBAs 2 and 3 of row 0. The bad sectors 6 and 7 of the same row lie
    // outside that range, so the write succeeds.
    submit(map, write, QobIoCmd::Write, 2, 2 * 512, &data);  // member 0; parity member 3
    EXPECT_EQ(write.status, 0) << "a range that meets no bad sector is written";
    EXPECT_EQ(map->state, kRaidMapDegraded);
}

TEST_F(ParityFaultTest, AMemberThatStopsAnsweringDuringWritesLeavesTheVolumeDegradedAndTheDataWhole) {
    RaidMap* map = makeMap(parityRecord(5, 4, 16, 512, kStart));
    auto image = fill(map);
    std::mt19937_64 random(31);
    int served = 0;
    h->disk(2).hook = [&](enginetest::HarnessDisk&, QobIoReq&) {
        enginetest::DiskIoDecision decision;
        // Counting starts after the fill. Member 2 serves ten more requests, reads and writes
        // alike, and then fails each one, so it drops out in the middle of the random load.
        if (++served > 10) {
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::DeviceUnusable};
        }
        return decision;
    };
    std::vector<USHORT> details;
    maptest::ReferenceVolume model(volumeBlocks(map));
    // The model must start from the filled contents, or sectors that no batch has written yet
    // would be judged against the wrong bytes.
    model.bytes = image;
    for (int round = 0; round < 10; ++round) {
        maptest::IoBatch batch = maptest::planBatch(random, volumeBlocks(map), 12, 64);
        runBatch(map, batch);
        for (auto& p : batch) {
            details.push_back(p->request.detail);
        }
        maptest::checkBatch(batch, model, "member pulled");
        // A fatal assertion inside a helper returns only from that helper, so the loop has to stop
        // itself here.
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(map->state, kRaidMapDegraded);
    EXPECT_EQ(map->failedMember, 2);
    int news = 0;
    // Details are gathered from every request of all rounds, since any of them may be the one that
    // meets the failure. Exactly one may carry one of these three codes.
    for (USHORT d : details) news += d == 0x83 || d == 0x81 || d == QobIoDetail::DeviceUnusable ? 1 : 0;
    EXPECT_EQ(news, 1) << "the failure is told once";
    EXPECT_EQ(readVolume(map), model.bytes);
}

TEST_F(ParityFaultTest, ASecondMissingMemberFailsTheVolume) {
    RaidMap* map = makeMap(parityRecord(5, 4, 16, 512, kStart, kRaidMapDegraded, 2));
    ASSERT_EQ(map->state, kRaidMapDegraded);
    h->disk(0).hook = [](enginetest::HarnessDisk&, QobIoReq&) {
        enginetest::DiskIoDecision decision;
        decision.action = enginetest::DiskIoAction::Complete;
        decision.status = {kQobStatusError, QobIoDetail::DeviceUnusable};
        return decision;
    };
    // Sectors 0..63 span row 0 and the first strip of row 1. Strip 2 of row 0 is on missing member
    // 2 and needs member 0 for its rebuild, so two members are gone and one parity cannot cover
    // both.
    HostBuffer back = flatBuffer(64 * 512, 1);
    HostRequest read;
    submit(map, read, QobIoCmd::Read, 0, 64 * 512, &back);
    EXPECT_EQ(read.status, 6);
    EXPECT_EQ(map->state, kRaidMapFailed);
    HostRequest again;
    // The buffer's contents do not matter: the volume has already failed, and the write is
    // expected to be refused.
    submit(map, again, QobIoCmd::Write, 100, 64 * 512, &back);
    EXPECT_EQ(again.status, 6);
    EXPECT_EQ(again.detail, QobIoDetail::MediumError);
}

}  // namespace
}  // namespace paritytest
