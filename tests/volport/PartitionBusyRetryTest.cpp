// A partition-table read the slow unit answers BUSY is sent again a pause
// later, on the controller's timer, not at once; a unit that stays BUSY ends
// the read (and the creation that needed it) after the last retry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/firmware/Firmware.h"
#include "tests/volport/AcceleratedPairFixture.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/VolPortIoctl.h"

namespace {

using namespace volporttest;

class PartitionBusyRetryTest : public AcceleratedPairTest {
protected:
    // Two blank units: no records, no partition tables.
    PartitionBusyRetryTest() { addPair(); }

    // Creation of a volume whose region is copied: it reads the slow unit's partition tables.
    ULONG create(StorPortAdapter& a) {
        std::vector<uint8_t> p(36, 0);
        const ULONG fast = 0x000100, slow = 0x000200, layout = 2, creation = 2;
        const uint64_t start = 2048, length = 1000;
        std::memcpy(p.data() + 0, &fast, 4);
        std::memcpy(p.data() + 4, &slow, 4);
        std::memcpy(p.data() + 12, &start, 8);
        std::memcpy(p.data() + 20, &length, 8);
        std::memcpy(p.data() + 28, &layout, 4);
        std::memcpy(p.data() + 32, &creation, 4);
        Srb s(machine, 28 + static_cast<ULONG>(p.size()));
        auto* h = reinterpret_cast<SRB_IO_CONTROL*>(s.buffer);
        h->HeaderLength = 28;
        std::memcpy(h->Signature, "TavixVlp", 8);
        h->ControlCode = volport::vlp::kCreate;
        h->Length = static_cast<ULONG>(p.size());
        h->Timeout = 30;
        std::memcpy(s.buffer + 28, p.data(), p.size());
        s.srb->Function = SRB_FUNCTION_IO_CONTROL;
        s.srb->TimeOutValue = 30;
        a.submitAndWait(s.srb);
        return h->ReturnCode;
    }
};

struct BusyCase {
    unsigned busyAnswers;  // of the slow unit's partition reads
    ULONG result;          // of the creation
    unsigned reads;        // partition reads sent
};

TEST_F(PartitionBusyRetryTest, ABusyReadGoesAgainAPauseLaterUntilTheLastRetry) {
    const BusyCase cases[] = {{3, 0, 4}, {200, 8, 120}};
    for (const BusyCase& c : cases) {
        SCOPED_TRACE("busy " + std::to_string(c.busyAnswers));
        scripted::script() = scripted::Script{};
        addPair();
        std::vector<int64_t> sent;
        scripted::script().onStart = [&](SCSI_REQUEST_BLOCK* srb) {
            if (srb->TargetId != kSlowTarget || srb->Function != SRB_FUNCTION_EXECUTE_SCSI) return;
            const bool tables = srb->Cdb[0] == SCSIOP_READ && getCdbLogicalBlockAddress(srb) == 0 &&
                                getCdbTransferLength(srb) == 34;
            if (tables) sent.push_back(machine.now());
            scripted::unitAt(0, kSlowTarget, 0)->mode =
                tables && sent.size() <= c.busyAnswers ? scripted::Mode::Busy : scripted::Mode::Ram;
        };
        StorPortAdapter& a = startAdapter();
        EXPECT_EQ(create(a), c.result);
        settle(a);
        ASSERT_EQ(sent.size(), c.reads);
        for (size_t i = 1; i < sent.size(); ++i) {
            EXPECT_GE(sent[i] - sent[i - 1], 50 * 10'000LL) << "retry " << i << " went at once";
        }
        scripted::script().onStart = nullptr;
        scripted::unitAt(0, kSlowTarget, 0)->mode = scripted::Mode::Ram;
        removeAdapter(a);
        EXPECT_TRUE(machine.checkLeaks().empty());
    }
}

// The adapter goes while a retry waits: nothing is sent into the old adapter, nothing is left.
TEST_F(PartitionBusyRetryTest, ARetryWaitingAsTheAdapterGoesIsDropped) {
    unsigned reads = 0;
    scripted::script().onStart = [&](SCSI_REQUEST_BLOCK* srb) {
        if (srb->TargetId != kSlowTarget || srb->Function != SRB_FUNCTION_EXECUTE_SCSI) return;
        const bool tables = srb->Cdb[0] == SCSIOP_READ && getCdbLogicalBlockAddress(srb) == 0;
        if (tables) ++reads;
        scripted::unitAt(0, kSlowTarget, 0)->mode = tables ? scripted::Mode::Busy : scripted::Mode::Ram;
    };
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    // Started, not waited for: the creation waits for its partition read.
    ULONG result = 0;
    ASSERT_TRUE(vp->createAcceleratedVolume(0x000100, 0x000200, 2, 2, 1000, 2048, nullptr, nullptr, &result));
    machine.runUntil([&] { return reads >= 2; }, 10 * 10'000'000LL);
    ASSERT_GE(reads, 2u);
    removeAdapter(a);
    const unsigned afterRemoval = reads;
    machine.runUntil([] { return false; }, 2 * 10'000'000LL);
    EXPECT_EQ(reads, afterRemoval);
    scripted::script().onStart = nullptr;
    EXPECT_TRUE(machine.checkLeaks().empty());
}

}  // namespace
