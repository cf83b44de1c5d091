// The system event log hears of an array's bad-block log when a store finds
// it changed and at or above the engine's threshold: the entries found, the
// log's capacity and the array's place in the engine's list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata_read/ReadFixture.h"
#include "os/eventlog/EventLog.h"
#include "platform/EventLogWriter.h"
#include "raid/config/CfgArray.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/volume/RaidDev.h"

namespace storetest {
namespace {

class BadBlockEventTest : public readtest::ReadTest {
protected:
    static std::vector<hbxos::EventLogEntry> badBlockEvents() {
        std::vector<hbxos::EventLogEntry> out;
        for (const auto& e : hbxos::EventLog::current().entries()) {
            if (e.code == kEventBadBlocks) out.push_back(e);
        }
        return out;
    }
};

// With a threshold of 3: a store at 2 entries says nothing; the one that
// reaches 3 is reported, a store that leaves it at 3 is not, and 4 is
// reported again. A range of 256 sectors is one entry.
TEST_F(BadBlockEventTest, AStoreReportsALogThatChangedAtOrAboveTheThreshold) {
    startWithImage(makeArray(0, {"S0", "S1"}, {"Stripe"}), {"S0", "S1"});
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    harness().settle();
    RaidDev* vol = engine().findRaidDev("Stripe");
    ASSERT_NE(vol, nullptr);
    CfgArray* array = vol->array;
    ASSERT_NE(array, nullptr);
    Disk* disk = diskOf("S1");
    ASSERT_NE(disk, nullptr);
    engine().initParms.bbmLogEventThresh = 3;
    struct Step {
        ULONG64 first, last;  // a new range; first > last: none
        size_t eventsAfter;
    } steps[] = {
        {1000, 1511, 0},  // 2 entries
        {4000, 4000, 1},  // 3
        {1, 0, 1},        // still 3
        {9000, 9255, 2},  // 4
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.first);
        harness().runOnWorker([&] {
            bool store = false;
            if (s.first <= s.last) {
                auto* tree = reinterpret_cast<BbmTree*>(disk->badBlocks);
                EXPECT_EQ(array->bbmLog.addInterval(tree, s.first, s.last, false, &store), BbmAddResult::Added);
            }
            array->mpbMgr->storeMpb(kMpbStoreConfigChange);
        });
        harness().settle();
        EXPECT_EQ(badBlockEvents().size(), s.eventsAfter);
    }
    const auto events = badBlockEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].strings, (std::vector<std::string>{"3", "254", "0"}));
    EXPECT_EQ(events[1].strings, (std::vector<std::string>{"4", "254", "0"}));
    EXPECT_EQ(events[1].problem, "");
}

}  // namespace
}  // namespace storetest
