// What the system event log hears of the accelerated volume's copy: the bad
// blocks it met on each drive, counted per drive whichever way the copy ran,
// and the media error that made it give up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/eventlog/EventLog.h"
#include "os/firmware/Firmware.h"
#include "tests/volport/AcceleratedPairFixture.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/VolPortIoctl.h"

namespace {

using namespace volporttest;

// Target numbers of the two units on the scripted bus; the test swaps their roles as source and
// destination with the direction.
constexpr UCHAR kFast = 1, kSlow = 2;
constexpr uint64_t kStart = 2048, kLength = 1000;

// Stores the low n bytes of v, lowest first; the caller keeps at + n inside r, as nothing here
// checks it.
void putLe(std::vector<uint8_t>& r, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The direction stored at 140 stays 1 for both kinds of case, so only the position tells a copy
// still to be done (2048) from a finished one (3048).
std::vector<uint8_t> record(uint64_t position) {
    std::vector<uint8_t> r(4096, 0);
    std::memcpy(r.data(), "VolPort", 8);
    putLe(r, 8, 4, 4);
    std::memcpy(r.data() + 12, "FAST-1", 6);
    std::memcpy(r.data() + 53, "SLOW-2", 6);
    putLe(r, 96, position, 8);
    putLe(r, 104, kStart, 8);
    putLe(r, 112, kStart, 8);
    putLe(r, 120, kLength, 8);
    putLe(r, 128, 2, 4);
    putLe(r, 132, 2, 4);
    putLe(r, 140, 1, 4);
    putLe(r, 144, 1, 4);
    // The sum covers bytes 0 to 403 and lands right behind them at 404, so every field has to be
    // in place before this loop.
    uint32_t sum = 0;
    for (int i = 0; i < 404; ++i) sum += r[i];
    putLe(r, 404, sum, 4);
    return r;
}

struct EventCase {
    const char* name;
    uint32_t direction;            // 1 to the fast unit, 2 back to the slow one
    unsigned unreadable;           // source blocks no READ gets
    unsigned unwritable;           // destination blocks no WRITE takes
    std::vector<std::string> expected;  // the copy's entries, in order
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// The records go onto the units in the constructor, before the test body starts an adapter that
// reads them. GetParam() already works there, because GoogleTest sets the parameter before it
// builds the fixture.
class AcceleratedCopyEventsTest : public AcceleratedPairTest, public ::testing::WithParamInterface<EventCase> {
protected:
    AcceleratedCopyEventsTest() {
        const EventCase& c = GetParam();
        const uint64_t position = c.direction == 1 ? kStart : kStart + kLength;
        addPair(record(position));
    }

    void waitForMigration(StorPortAdapter& a) {
        VolPort* vp = port(a);
        machine.runUntil([&] { return !vp->migration.running(); }, 60'000 * 10'000LL);
        settle(a);
        machine.runUntilIdle(1'000 * 10'000LL);
    }

    static std::vector<std::string> copyEvents() {
        std::vector<std::string> out;
        for (const hbxos::EventLogEntry& e : hbxos::EventLog::current().entries()) {
            // An entry without strings is kept as an empty string, so it still counts in the
            // comparison instead of vanishing.
            if (e.code == 0x80071009) out.push_back(e.strings.empty() ? std::string() : e.strings.front());
        }
        return out;
    }
};

TEST_P(AcceleratedCopyEventsTest, TheCopyLogsItsBadBlocksPerDriveAndTheMediaErrorThatEndedIt) {
    const EventCase& c = GetParam();
    const UCHAR source = c.direction == 1 ? kSlow : kFast;
    const UCHAR destination = c.direction == 1 ? kFast : kSlow;
    // Blocks of the region, as each unit addresses them.
    const uint64_t sourceBase = c.direction == 1 ? kStart : 0;
    const uint64_t destinationBase = c.direction == 1 ? 0 : kStart;
    // Offsets 40, 70, 100 and so on keep the bad blocks apart and inside the 1000-block region:
    // eleven of them end at offset 340, which is block 2388 on the slow unit.
    for (unsigned i = 0; i < c.unreadable; ++i) scripted::unitAt(0, source, 0)->badBlocks.insert(sourceBase + 40 + 30 * i);
    for (unsigned i = 0; i < c.unwritable; ++i) {
        scripted::unitAt(0, destination, 0)->unwritable.insert(destinationBase + 300 + 7 * i);
    }
    // The copy to the fast unit runs from the start; the copy back when the volume is separated.
    StorPortAdapter& a = startAdapter();
    // Going back, this wait only lets the volume come up: its record already stands at the
    // region's end, and the copy under test begins with the disable request below.
    waitForMigration(a);
    if (c.direction == 1) {
        removeAdapter(a);
    } else {
        // The buffer is just the 28-byte SRB_IO_CONTROL header, as the request carries no payload.
        Srb s(machine, 28);
        auto* h = reinterpret_cast<SRB_IO_CONTROL*>(s.buffer);
        h->HeaderLength = 28;
        std::memcpy(h->Signature, "TavixVlp", 8);
        h->ControlCode = volport::vlp::kDisable;
        h->Timeout = 30;
        s.srb->Function = SRB_FUNCTION_IO_CONTROL;
        s.srb->TimeOutValue = 30;
        a.submitAndWait(s.srb);
        ASSERT_EQ(h->ReturnCode, 0u);
        // The request's answer does not mean the copy back has ended, so it is waited for before
        // the adapter goes.
        waitForMigration(a);
        removeAdapter(a);
    }
    // Comparing whole vectors checks order and number too; an empty list demands that a clean copy
    // logs nothing.
    EXPECT_EQ(copyEvents(), c.expected);
}

// One unreadable slow block is only counted, while eleven, or a single unwritable fast block, also
// end the copy, with the failure logged ahead of the counts. The last case makes the fast unit the
// source, and its blocks still count under Nuvell Memory.
INSTANTIATE_TEST_SUITE_P(
    VolPort, AcceleratedCopyEventsTest,
    ::testing::Values(
        EventCase{"NoBadBlocks", 1, 0, 0, {}},
        EventCase{"OneUnreadableSlowBlock", 1, 1, 0,
                  {"During Nuvell enablement detected Bad Block(s) at Backing Store: 1, Nuvell Memory: 0"}},
        EventCase{"ElevenUnreadableSlowBlocks", 1, 11, 0,
                  {"Nuvell enablement has failed because of Backing Store media error",
                   "During Nuvell enablement detected Bad Block(s) at Backing Store: 11, Nuvell Memory: 0"}},
        EventCase{"AnUnwritableFastBlock", 1, 0, 1,
                  {"Nuvell enablement has failed because of Nuvell Memory media error",
                   "During Nuvell enablement detected Bad Block(s) at Backing Store: 0, Nuvell Memory: 1"}},
        EventCase{"UnreadableFastBlocksGoingBack", 2, 3, 0,
                  {"During Nuvell disablement detected Bad Block(s) at Backing Store: 0, Nuvell Memory: 3"}}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return info.param.name; });

}  // namespace
