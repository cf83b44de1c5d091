// "TOPOLOGY" gathered from children that answer later, from their own
// deferred calls, as a controller that must ask its device does: the request
// stays open while a query is out, each member is asked only once the one
// before answered, and no processor waits for an answer.
#include "tests/raidport_ioctl_kinds/IoctlFixture.h"

#include "platform/TopologyReport.h"
#include "tests/raidport_ioctl_kinds/TopologyAnswer.h"

namespace {

using namespace ioctltest;

constexpr ULONG kLaterController = 0x91;
constexpr int64_t kLaterAnswerDelay = 3 * 10'000;  // 3 ms
constexpr UCHAR kNobody = 0xFF;

class TopologyAnswerLaterTest : public IoctlTest {
protected:
    // Every query is held by the child and answered kLaterAnswerDelay later from a
    // DPC: a one-controller report naming the address asked, or `failTarget`'s
    // error.
    void answerLater(UCHAR failTarget) {
        onLowerBuild = [this, failTarget](SCSI_REQUEST_BLOCK* srb) {
            const bool query =
                srb->Function == SRB_FUNCTION_IO_CONTROL && miniport::tagOf(srb) == raidport::InternalCommand;
            miniport::script().buildAnswer = query ? 0 : 1;
            if (!query) return;
            sent.push_back({srb->TargetId, machine.now()});
            machine.scheduleHardwareEvent(machine.now() + kLaterAnswerDelay, [this, srb, failTarget] {
                machine.queueDpc(1, [srb, failTarget] {
                    writeTopologyAnswer(srb, kLaterController);
                    const UCHAR status = srb->TargetId == failTarget ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS;
                    miniport::complete(miniport::script().extension, srb, status);
                });
            });
        };
    }
    struct Sent {
        UCHAR target;
        int64_t at;
    };
    std::vector<Sent> sent;
};

TEST_F(TopologyAnswerLaterTest, EachQueryWaitsForTheAnswerBeforeItAndTheRequestForAll) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    struct Case {
        const char* name;
        ULONG srbFlags;
        UCHAR failTarget;  // kNobody: none
        size_t queries;
        UCHAR status;
    } cases[] = {
        {"volume report", 0, kNobody, 4, SRB_STATUS_SUCCESS},
        {"a member refuses: no member after it is asked", 0, 2, 2, SRB_STATUS_ERROR},
        {"adapter report", 1, kNobody, 1, SRB_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        answerLater(c.failTarget);
        const int64_t before = machine.now();
        IoctlReply r = ioctl(t, "TOPOLOGY", 1, {}, {.transfer = 4096, .srbFlags = c.srbFlags});
        const int64_t took = machine.now() - before;
        EXPECT_EQ(r.status, c.status);
        ASSERT_EQ(sent.size(), c.queries);
        for (size_t i = 1; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].target, sent[i - 1].target + 1);
            EXPECT_GE(sent[i].at - sent[i - 1].at, kLaterAnswerDelay) << "asked before the member before it answered";
        }
        EXPECT_GE(took, static_cast<int64_t>(c.queries) * kLaterAnswerDelay);
        // The caller's address and its own report header come back.
        EXPECT_EQ(r.path, t->key.path);
        EXPECT_EQ(r.target, t->key.target);
        EXPECT_EQ(r.lun, t->key.lun);
        if (c.srbFlags == 0 && c.status == SRB_STATUS_SUCCESS) {
            UCHAR* report = r.data.data() + 28;
            EXPECT_EQ(r.u32(16 + 28 + kTopologyHeaderId), kLaterController);
            for (ULONG member = 1; member <= 4; ++member) {
                EXPECT_NE(TopologyReport::findDevice(report, 4096 - 28, 0x100 + member), nullptr) << member;
            }
        }
    }
    onLowerBuild = nullptr;
    miniport::script().buildAnswer = 1;
}

}  // namespace
