// Injected faults: bad sectors on the medium (with and without remapping) and
// faults armed against commands.

#include <gtest/gtest.h>

#include "MediaTestUtil.h"
#include "hw/media/BlockStore.h"

namespace hbxhw::media {
namespace {

using testing::mediumTags;
using testing::readTags;
using testing::stamp;
using testing::tagsIn;
using testing::writeTag;

// Drives a RAM-backed BlockStore through two separate fault mechanisms: lbaFaults() is keyed by
// sector and strikes part-way through a transfer, while commandFaults() is matched against whole
// commands. Most tests stamp sectors with a numeric tag through writeTag, then compare what comes
// back with the status, failedLba and statistics the store reports. readTags goes through the
// store, cache included, while mediumTags shows what has reached the medium. Stores with the cache
// off are used where a write must meet the medium at once; the default cached store is used where
// pending data is the point of the test.
std::unique_ptr<BlockStore> writeThroughStore(uint32_t ss = 512, uint64_t capacity = 64)
{
    StoreConfig c;
    c.writeCacheEnabled = false;
    return BlockStore::inRam({ss, capacity}, c);
}

// ---------------------------------------------------------------------------
// The fault map itself.

TEST(LbaFaultMapTest, LaterMarksReplaceEarlierOnesAndClearSplits)
{
    LbaFaultMap map;
    map.add(10, 20, {true, false, false});   // 10..29 read
    map.add(15, 5, {false, true, false});    // 15..19 write
    map.clear(25, 2);                        // hole 25..26
    // The write mark cuts 10..29 into 10..14 and 20..29, and the hole then cuts 20..29 into 20..24
    // and 27..29, which gives four ranges in ascending order.
    const auto r = map.ranges();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].lba, 10u);
    EXPECT_EQ(r[0].count, 5u);
    EXPECT_EQ(r[1].lba, 15u);
    EXPECT_EQ(r[1].count, 5u);
    EXPECT_TRUE(r[1].fault.failWrite);
    EXPECT_EQ(r[2].lba, 20u);
    EXPECT_EQ(r[2].count, 5u);
    EXPECT_EQ(r[3].lba, 27u);
    EXPECT_EQ(r[3].count, 3u);

    // Queries take a start and a count, so (0, 10) ends at sector 9 and misses the range at 10,
    // while (0, 11) just reaches it.
    EXPECT_EQ(map.firstReadFault(0, 10), std::nullopt);
    EXPECT_EQ(map.firstReadFault(0, 11), 10u);
    // The later mark replaced the read fault on 15..19 instead of merging with it, so those
    // sectors now fail writes only.
    EXPECT_EQ(map.firstReadFault(15, 5), std::nullopt);
    EXPECT_EQ(map.firstReadFault(16, 100), 20u);
    EXPECT_EQ(map.firstReadFault(25, 2), std::nullopt);
    EXPECT_EQ(map.firstWriteFault(0, 100), 15u);
    // A query starting inside a faulty range reports its own first sector, not the start of the
    // range at 15.
    EXPECT_EQ(map.firstWriteFault(18, 100), 18u);
    EXPECT_FALSE(map.at(26).has_value());

    // Ranges reaching the top of the LBA space do not wrap.
    map.add(UINT64_MAX - 1, 10, {true, false, false});
    // The query covers UINT64_MAX - 3 to UINT64_MAX - 1, so only its last sector touches the new
    // range.
    EXPECT_EQ(map.firstReadFault(UINT64_MAX - 3, 3), UINT64_MAX - 1);
    map.clearAll();
    EXPECT_TRUE(map.empty());
}

// ---------------------------------------------------------------------------
// Bad sectors through the store.

TEST(LbaFaultTest, ReadStopsAtTheFirstBadSector)
{
    for (uint32_t ss : {512u, 4096u}) {
        auto store = writeThroughStore(ss);
        ASSERT_TRUE(writeTag(*store, 0, 16, 1).ok());
        store->lbaFaults().add(6, 2, {});
        // Sector 12 lies just past both the read of 2..11 and the later read of 8..11, so neither
        // may report it.
        store->lbaFaults().add(12, 1, {});

        std::vector<uint8_t> buf(10 * ss, 0xEE);
        const Result r = store->read(2, 10, buf);
        EXPECT_EQ(r.status, Status::MediumError);
        EXPECT_EQ(r.failedLba, 6u);
        // Sectors before the bad one arrived; nothing after it was moved.
        const auto tags = tagsIn(buf, ss, 2);
        // The read starts at 2 and fails at 6, so 6 - 2 = 4 sectors arrive with their tag.
        EXPECT_EQ(std::vector<uint32_t>(tags.begin(), tags.begin() + 4), std::vector<uint32_t>(4, 1));
        EXPECT_TRUE(std::all_of(buf.begin() + 4 * ss, buf.end(), [](uint8_t b) { return b == 0xEE; }));
        // A failed read still counts the sectors it moved before the fault.
        EXPECT_EQ(store->stats().readSectors, 4u);
        EXPECT_EQ(store->stats().failedCommands, 1u);

        // Around the bad sectors all is well; writes are not affected.
        EXPECT_EQ(readTags(*store, 0, 6), std::vector<uint32_t>(6, 1));
        EXPECT_EQ(readTags(*store, 8, 4), std::vector<uint32_t>(4, 1));
        EXPECT_TRUE(writeTag(*store, 6, 2, 2).ok());
        // The successful write did not heal the sector, because this fault does not remap on
        // write.
        EXPECT_EQ(store->read(7, 1, buf).status, Status::MediumError);
    }
}

// One kind of bad sector, with the status expected from a write that crosses it and whether a read
// of that sector fails afterwards.
struct WriteFaultCase {
    const char* name;
    LbaFault fault;
    Status writeStatus;
    bool readFailsAfter;
};

class LbaWriteFaultTest : public ::testing::TestWithParam<WriteFaultCase> {};

TEST_P(LbaWriteFaultTest, WriteOverABadSector)
{
    const WriteFaultCase& c = GetParam();
    auto store = writeThroughStore();
    // The write covers 2..7, so the fault at 5 leaves three sectors before it and two after it,
    // enough to tell a partial write from a full or an empty one.
    store->lbaFaults().add(5, 1, c.fault);
    const Result w = writeTag(*store, 2, 6, 3);
    EXPECT_EQ(w.status, c.writeStatus);
    std::vector<uint32_t> expect(8, 0);
    if (w.ok()) {
        for (int s = 2; s < 8; ++s) expect[s] = 3;
    } else {
        // Sectors before the bad one were written, none after it.
        EXPECT_EQ(w.failedLba, 5u);
        for (int s = 2; s < 5; ++s) expect[s] = 3;
    }
    // This look at the medium is not stopped by read faults: the ReadOnly case expects tag 3 at
    // sector 5, which an ordinary read refuses.
    EXPECT_EQ(mediumTags(*store, 0, 8), expect);

    std::vector<uint8_t> buf(512);
    EXPECT_EQ(store->read(5, 1, buf).status, c.readFailsAfter ? Status::MediumError : Status::Ok);
    // Only a remapping write removes the fault entry; a write that merely succeeds leaves it in
    // place.
    EXPECT_EQ(store->lbaFaults().at(5).has_value(), !c.fault.remapOnWrite);
}

// Remapping takes precedence over failWrite: ReadWriteRemapped sets both, and the write still
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    Faults, LbaWriteFaultTest,
    ::testing::Values(WriteFaultCase{"ReadOnly", {true, false, false}, Status::Ok, true},
                      WriteFaultCase{"WriteOnly", {false, true, false}, Status::MediumError, false},
                      WriteFaultCase{"ReadWrite", {true, true, false}, Status::MediumError, true},
                      WriteFaultCase{"ReadRemapped", {true, false, true}, Status::Ok, false},
                      WriteFaultCase{"ReadWriteRemapped", {true, true, true}, Status::Ok, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LbaFaultTest, CachedDataHidesABadSectorUntilItIsFlushed)
{
    auto store = BlockStore::inRam({512, 16});
    store->lbaFaults().add(4, 1, {true, false, false});
    ASSERT_TRUE(writeTag(*store, 3, 3, 1).ok());
    // Sector 4 is answered from the cache, so its read fault is never met, while the sectors
    // around 3..5 come from the medium.
    EXPECT_EQ(readTags(*store, 0, 8), (std::vector<uint32_t>{0, 0, 0, 1, 1, 1, 0, 0}));
    // The fault does not fail writes, so the flush succeeds; it also does not remap, so the sector
    // is still bad once its data has left the cache.
    ASSERT_TRUE(store->flush().ok());
    std::vector<uint8_t> buf(8 * 512);
    const Result r = store->read(0, 8, buf);
    EXPECT_EQ(r.status, Status::MediumError);
    EXPECT_EQ(r.failedLba, 4u);
}

TEST(LbaFaultTest, ReadSkipsCachedBadSectorsToFindTheFirstUncachedOne)
{
    auto store = BlockStore::inRam({512, 16});
    // Sectors 2..7 are bad but the write below caches 2..4, which makes 5 the first sector that
    // has to come from the bad medium.
    store->lbaFaults().add(2, 6, {true, false, false});
    ASSERT_TRUE(writeTag(*store, 2, 3, 1).ok());
    std::vector<uint8_t> buf(8 * 512);
    const Result r = store->read(0, 8, buf);
    EXPECT_EQ(r.status, Status::MediumError);
    EXPECT_EQ(r.failedLba, 5u);
    EXPECT_EQ(tagsIn(std::vector<uint8_t>(buf.begin(), buf.begin() + 5 * 512), 512, 0),
              (std::vector<uint32_t>{0, 0, 1, 1, 1}));
}

// ---------------------------------------------------------------------------
// Faults armed against commands.

TEST(CommandFaultTest, NthCommandOfAnyKind)
{
    auto store = writeThroughStore();
    CommandFaultRule rule;
    // With no kind or range set, the read and the flush each use up one skip, and the write is the
    // command that gets the fault.
    rule.skip = 2;  // the third command
    rule.status = Status::Timeout;
    store->commandFaults().arm(rule);
    std::vector<uint8_t> buf(512);
    EXPECT_TRUE(store->read(0, 1, buf).ok());
    EXPECT_TRUE(store->flush().ok());
    EXPECT_EQ(writeTag(*store, 1, 1, 9).status, Status::Timeout);
    EXPECT_TRUE(store->read(0, 1, buf).ok());  // fired once, then gone
    EXPECT_TRUE(store->commandFaults().empty());
    // A faulted command does nothing.
    EXPECT_EQ(mediumTags(*store, 1, 1), std::vector<uint32_t>{0});
    EXPECT_EQ(store->stats().writes, 0u);
}

TEST(CommandFaultTest, NextMatchingCommandByKindAndRange)
{
    auto store = writeThroughStore();
    CommandFaultRule rule;
    rule.kind = OpKind::Write;
    rule.lba = 20;
    rule.lbaCount = 10;
    rule.status = Status::LinkLost;
    store->commandFaults().arm(rule);

    std::vector<uint8_t> buf(4 * 512);
    EXPECT_TRUE(store->read(20, 4, buf).ok());          // not a write
    EXPECT_TRUE(writeTag(*store, 16, 4, 1).ok());       // ends at 19
    EXPECT_TRUE(store->flush().ok());                   // flushes have no range
    // A partial overlap is enough: the write covers 28..31 and the rule covers 20..29.
    EXPECT_EQ(writeTag(*store, 28, 4, 2).status, Status::LinkLost);  // overlaps 28..29
    // The rule had a single shot, and the commands that did not match left it unspent until the
    // write above.
    EXPECT_TRUE(writeTag(*store, 28, 4, 3).ok());
}

// Expected outcome of a faulted write at sector 10; latencyPaid tells whether the result still
// carries the configured write latency.
struct CommandStatusCase {
    Status status;
    uint64_t expectFailedLba;
    bool latencyPaid;
};

class CommandStatusTest : public ::testing::TestWithParam<CommandStatusCase> {};

TEST_P(CommandStatusTest, FaultedCommandLeavesDataAlone)
{
    const CommandStatusCase& c = GetParam();
    auto store = BlockStore::inRam({512, 64});
    store->latency().set(OpKind::Write, {100, 1, 0});
    store->latency().set(OpKind::Flush, {300, 0, 0});
    // Cached before the rule is armed, so the faulted flush has a pending write it must leave
    // alone.
    ASSERT_TRUE(writeTag(*store, 0, 4, 1).ok());

    CommandFaultRule rule;
    rule.status = c.status;
    // One shot for the write and one for the flush.
    rule.times = 2;
    store->commandFaults().arm(rule);

    const Result w = writeTag(*store, 10, 4, 2);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.failedLba, c.expectFailedLba);
    EXPECT_EQ(w.latency, c.latencyPaid ? 100u : 0u);
    const Result f = store->flush();
    EXPECT_EQ(f.status, c.status);
    // A flush has no range, so it reports 0 even for MediumError, where the write reports its
    // first sector, 10.
    EXPECT_EQ(f.failedLba, 0u);

    // Neither the write nor the flush happened.
    EXPECT_EQ(store->unflushed().size(), 1u);
    EXPECT_EQ(mediumTags(*store, 0, 14), std::vector<uint32_t>(14, 0));
    EXPECT_EQ(store->stats().failedCommands, 2u);

    const bool removed = c.status == Status::Removed;
    EXPECT_EQ(store->present(), !removed);
    if (removed) {
        // Gone until brought back, whatever the rule said.
        EXPECT_EQ(store->flush().status, Status::Removed);
        std::vector<uint8_t> buf(512);
        EXPECT_EQ(store->read(0, 1, buf).status, Status::Removed);
        // Commands that never reached the device did not spend the rule's
        // second shot.
        EXPECT_EQ(store->commandFaults().armed(), 1u);
        // The remaining shot has to go before the device returns, or it would hit the flush below
        // and remove the device again.
        store->commandFaults().clear();
        store->setPresent(true);
    }
    // The pending write outlasts the faults and the removal, and reaches the medium now.
    EXPECT_TRUE(store->flush().ok());
    EXPECT_EQ(mediumTags(*store, 0, 4), std::vector<uint32_t>(4, 1));
}

INSTANTIATE_TEST_SUITE_P(Statuses, CommandStatusTest,
                         ::testing::Values(CommandStatusCase{Status::MediumError, 10, true},
                                           CommandStatusCase{Status::Busy, 0, true},
                                           CommandStatusCase{Status::LinkLost, 0, true},
                                           CommandStatusCase{Status::Timeout, 0, false},
                                           CommandStatusCase{Status::Removed, 0, false}),
                         [](const auto& info) { return std::string(statusName(info.param.status)); });

TEST(CommandFaultTest, StickyRulesCountEveryWatchedCommandAndCanBeDisarmed)
{
    auto store = writeThroughStore();
    CommandFaultRule busy;
    busy.kind = OpKind::Flush;
    busy.times = 0;  // every flush from now on
    busy.status = Status::Busy;
    const uint64_t id = store->commandFaults().arm(busy);

    // A second rule watching reads fires on the 2nd read, whatever the
    // flushes do in between.
    CommandFaultRule second;
    second.kind = OpKind::Read;
    second.skip = 1;
    store->commandFaults().arm(second);

    std::vector<uint8_t> buf(512);
    // These flushes must not use up the skip of the rule that watches reads.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store->flush().status, Status::Busy);
    EXPECT_TRUE(store->read(0, 1, buf).ok());
    EXPECT_EQ(store->flush().status, Status::Busy);
    const Result r = store->read(3, 1, buf);
    EXPECT_EQ(r.status, Status::MediumError);
    // The second rule keeps its default status, MediumError, and the failing sector is the first
    // one of the read it hit.
    EXPECT_EQ(r.failedLba, 3u);

    EXPECT_TRUE(store->commandFaults().disarm(id));
    // Disarming reports whether the id was still armed, so a second call with the same id returns
    // false.
    EXPECT_FALSE(store->commandFaults().disarm(id));
    EXPECT_TRUE(store->flush().ok());
}

TEST(CommandFaultTest, OnlyTheFirstFiringRuleSpendsAShot)
{
    auto store = writeThroughStore();
    CommandFaultRule a;
    a.status = Status::Busy;
    CommandFaultRule b;
    b.status = Status::LinkLost;
    store->commandFaults().arm(a);
    store->commandFaults().arm(b);
    // Both rules match this flush, but the one armed first wins and the other keeps its shot for
    // the next flush. If both were charged, the second flush would succeed.
    EXPECT_EQ(store->flush().status, Status::Busy);
    EXPECT_EQ(store->flush().status, Status::LinkLost);
    EXPECT_TRUE(store->flush().ok());
}

TEST(CommandFaultTest, RemovalCanComeFromTheOwner)
{
    auto store = BlockStore::inRam({4096, 8});
    ASSERT_TRUE(writeTag(*store, 0, 1, 1).ok());
    store->setPresent(false);
    EXPECT_EQ(writeTag(*store, 1, 1, 2).status, Status::Removed);
    EXPECT_EQ(store->trim(0, 1).status, Status::Removed);
    store->setPresent(true);
    // Tag 1 at sector 0 shows that the refused trim changed nothing and that the cached write
    // survived the absence; the 0 at sector 1 shows that the refused write left no data.
    EXPECT_EQ(readTags(*store, 0, 2), (std::vector<uint32_t>{1, 0}));
}

}  // namespace
}  // namespace hbxhw::media
