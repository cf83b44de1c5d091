// "TOPOLOGY" reports gathered from a RAID 10 volume's members, and the CSMI
// requests: the adapter's own answers and the RAID configuration read from
// the engine's records.
#include "tests/raidport_ioctl_kinds/IoctlFixture.h"

#include "platform/TopologyReport.h"
#include "tests/raidport_ioctl_kinds/TopologyAnswer.h"

namespace {

using namespace ioctltest;

constexpr ULONG kController = 0x77;

// The hook installed by answerQueries stays in place for the rest of a test, so a test that sends
// a second request must clear the record first if it wants to count that request's queries alone.
class TopologyTest : public IoctlTest {
protected:
    // Every query the layer sends down gets a one-controller report with one
    // device named after the address asked.
    void answerQueries() {
        onLowerBuild = [this](SCSI_REQUEST_BLOCK* srb) {
            // Both conditions are needed: a caller's own control request has the same function
            // code, and only the tag tells the layer's internal query apart. Other requests pass
            // through unrecorded and with their buffers untouched.
            if (srb->Function != SRB_FUNCTION_IO_CONTROL || miniport::tagOf(srb) != raidport::InternalCommand) return;
            // The address and sizes are copied at the moment of sending, so later checks do not
            // depend on what becomes of the SRB once it is answered.
            queried.push_back({srb->PathId, srb->TargetId, srb->Lun, srb->DataTransferLength, srb->SrbFlags});
            writeTopologyAnswer(srb, kController);
        };
    }
    struct Query {
        UCHAR path, target, lun;
        ULONG transfer;
        ULONG flags;
    };
    // Kept in the order of sending, which lets a test match the entry at index i to member target
    // i + 1.
    std::vector<Query> queried;
};

TEST_F(TopologyTest, AVolumeReportMergesEveryMembersReport) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    answerQueries();
    // Read after the boot and before the request, so that growth seen at the end comes from the
    // request and not from bringing the volume up.
    const ULONG poolBefore = raid()->context->poolOwner.bytesAllocated;
    IoctlReply r = ioctl(t, "TOPOLOGY", 1, {}, {.transfer = 4096});
    ASSERT_EQ(r.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(queried.size(), 4u);
    for (size_t i = 0; i < queried.size(); ++i) {
        EXPECT_EQ(queried[i].target, i + 1);
        // The queries carry the layer's own fixed size, whatever the caller's buffer holds; the
        // adapter report below passes the caller's size on instead.
        EXPECT_EQ(queried[i].transfer, kTopologyInternalRequestBytes);
    }
    // The caller's address comes back as it was sent.
    EXPECT_EQ(r.path, t->key.path);
    EXPECT_EQ(r.target, t->key.target);
    UCHAR* report = r.data.data() + 28;
    // Offsets into the reply count from the control header, so the first controller header, 16
    // bytes into the report, lies at 16 + 28 = 44.
    EXPECT_EQ(r.u32(16 + 28 + kTopologyHeaderId), kController);
    for (ULONG member = 1; member <= 4; ++member) {
        // The scripted answer names its device 0x100 plus the target asked, so members 1 to 4 must
        // appear as 0x101 to 0x104. Finding all four shows that no answer replaced an earlier one
        // in the merge.
        EXPECT_NE(TopologyReport::findDevice(report, 4096 - 28, 0x100 + member), nullptr) << member;
    }
    EXPECT_GT(raid()->context->poolOwner.bytesAllocated, poolBefore);  // its buffers were the pool's
}

TEST_F(TopologyTest, TheAdapterReportGoesToAddressZeroAndShortBuffersAreRefused) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    answerQueries();
    // SRB flag bit 0 selects the adapter report: a single query to address zero instead of one for
    // each member. The caller's own target must still be back in the SRB afterwards.
    IoctlReply adapterWide = ioctl(t, "TOPOLOGY", 1, {}, {.transfer = 2048, .srbFlags = 1});
    EXPECT_EQ(adapterWide.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(queried.size(), 1u);
    EXPECT_EQ(queried[0].path, 0);
    EXPECT_EQ(queried[0].target, 0);
    EXPECT_EQ(queried[0].transfer, 2048u);
    EXPECT_EQ(adapterWide.target, t->key.target);

    queried.clear();
    // The smallest accepted request is 84 bytes, the 28-byte header and 56 of payload. The first
    // call is one byte short in the transfer, the second only in the header's Length (55), so both
    // sizes are checked, and before any query goes down.
    EXPECT_EQ(ioctl(t, "TOPOLOGY", 1, {}, {.transfer = 83}).status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(ioctl(t, "TOPOLOGY", 1, {}, {.transfer = 84, .length = 55}).status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(queried.empty());
    // Room for the members' controller but not for its devices.
    EXPECT_EQ(ioctl(t, "TOPOLOGY", 1, {}, {.transfer = 300}).status, SRB_STATUS_INVALID_REQUEST);
}

// The SRB status and the header's return code are separate results here: a request can succeed as
// an SRB and still carry a nonzero return code, so the tests check both.
class CsmiTest : public IoctlTest {};

TEST_F(CsmiTest, DriverInformationControllerStatusAndConfiguration) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    IoctlReply info = ioctl(t, "CSMIALL\0", 1, {}, {.transfer = 204});
    ASSERT_EQ(info.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(info.returnCode, 0u);
    // The two texts start 81 bytes apart (28 and 109), and the version numbers follow another 81
    // bytes on, at 190. A change to either text's field length moves everything behind it.
    EXPECT_STREQ(reinterpret_cast<const char*>(info.data.data() + 28), "hbxvol21");
    EXPECT_STREQ(reinterpret_cast<const char*>(info.data.data() + 109), "Tavix(R) Hobrix ");
    EXPECT_EQ(info.u16(190), 21);
    EXPECT_EQ(info.u16(196), 0x409);
    EXPECT_EQ(info.u16(200), 81);

    IoctlReply status = ioctl(t, "CSMIALL\0", 3, {}, {.transfer = 64});
    EXPECT_EQ(status.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(status.u32(28), 1u);

    IoctlReply config = ioctl(t, "CSMIALL\0", 2, {}, {.transfer = 208});
    ASSERT_EQ(config.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(config.u32(40), contexttest::kRemapDevice);
    EXPECT_EQ(config.u16(44), 0xFFFF);
    EXPECT_EQ(config.data[46], 5);
    EXPECT_EQ(config.data[47], 3);
}

TEST_F(CsmiTest, WrongFamiliesShortBuffersAndUnknownCodes) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    struct Case {
        const char* name;
        const char* signature;
        ULONG code;
        IoctlShape shape;
        UCHAR status;
        ULONG returnCode;
    };
    // Short buffers sit one byte under each request's minimum, for example 203 of 204, or a Length
    // of 175 where 204 - 28 = 176 is needed. The wrong-family rows have enough room, so only the
    // signature can refuse them, and they alone set return code 3.
    const Case cases[] = {
        {"driver info as CSMIARY", "CSMIARY\0", 1, {.transfer = 204}, SRB_STATUS_INVALID_REQUEST, 3},
        {"driver info short", "CSMIALL\0", 1, {.transfer = 203}, SRB_STATUS_INVALID_REQUEST, 0},
        {"driver info Length short", "CSMIALL\0", 1, {.transfer = 204, .length = 175}, SRB_STATUS_INVALID_REQUEST, 0},
        {"controller config short", "CSMIALL\0", 2, {.transfer = 207}, SRB_STATUS_INVALID_REQUEST, 0},
        {"controller status short", "CSMIALL\0", 3, {.transfer = 63}, SRB_STATUS_INVALID_REQUEST, 0},
        {"raid info short", "CSMIARY\0", 10, {.transfer = 127}, SRB_STATUS_INVALID_REQUEST, 0},
        {"raid config short", "CSMIARY\0", 11, {.transfer = 199}, SRB_STATUS_INVALID_REQUEST, 0},
        {"raid config as CSMIALL", "CSMIALL\0", 11, {.transfer = 200}, SRB_STATUS_INVALID_REQUEST, 3},
        {"unknown code", "CSMIARY\0", 12, {.transfer = 400}, SRB_STATUS_INVALID_REQUEST, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IoctlReply r = ioctl(t, c.signature, c.code, {}, c.shape);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.returnCode, c.returnCode);
    }
}

// A Length far beyond the transfer: the reply is sized by what the buffer holds.
TEST_F(CsmiTest, RaidConfigNeverWritesPastTheTransfer) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    // The transfer has room for one drive, but the buffer behind it is 1024 bytes, so an overrun
    // lands in bytes the test can inspect. Untouched bytes still hold the fill value 0xA5.
    IoctlReply r = ioctl(t, "CSMIARY\0", 11, words({0}), {.transfer = 200, .length = 100000, .buffer = 1024});
    for (size_t i = 200; i < r.data.size(); ++i) ASSERT_EQ(r.data[i], 0xA5) << i;
}

TEST_F(CsmiTest, RaidConfigOfAFourMemberRaid10) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    if (!engineRecordsServed()) GTEST_SKIP() << "the engine does not serve volume and disk records in this build";

    // A reply is 36 fixed bytes plus 136 for each drive, so 172 holds one drive and 172 + 136 * 3
    // = 580 holds four.
    const ULONG four = 172 + 136 * 3;
    IoctlReply r = ioctl(t, "CSMIARY\0", 11, words({0}), {.transfer = 28 + four});
    ASSERT_EQ(r.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.returnCode, 0u);
    EXPECT_EQ(r.data[40], 3);  // RAID 10
    EXPECT_EQ(r.data[41], 0);  // normal
    EXPECT_EQ(r.data[43], 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data.data() + 44), "Ten");
    for (ULONG i = 0; i < 4; ++i) {
        // Drive entries start after the 28-byte header and the 36 fixed bytes, at 64; the fourth
        // starts at 472 and ends at 608, exactly the transfer size.
        const UCHAR* entry = r.data.data() + 64 + 136 * i;
        SCOPED_TRACE(i);
        EXPECT_EQ(entry[104], 0);  // OK
        EXPECT_EQ(entry[105], 1);  // member
        EXPECT_EQ(entry[89], i + 1);  // target of the SAS address
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry + 48), 8), "MEMBER-" + std::to_string(i));
    }

    // Room for one drive: the volume has more members than the reply holds.
    IoctlReply one = ioctl(t, "CSMIARY\0", 11, words({0}), {.transfer = 200});
    // Too little room is not an SRB failure: the count gives the drives that fit, and return code
    // 3 tells the caller that the list is cut short.
    EXPECT_EQ(one.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(one.data[43], 1);
    EXPECT_EQ(one.returnCode, 3u);

    // Room for six: the engine's list of disks ends after the four members.
    IoctlReply roomy = ioctl(t, "CSMIARY\0", 11, words({0}), {.transfer = 28 + 172 + 136 * 5});
    EXPECT_EQ(roomy.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(roomy.returnCode, 0u);
    EXPECT_EQ(roomy.data[43], 4);
    // The two unused entries, bytes 608 to 879, must read as zero, so a caller never takes
    // leftover data for a drive.
    for (size_t i = 64 + 136 * 4; i < 28 + 172 + 136 * 5; ++i) ASSERT_EQ(roomy.data[i], 0) << i;

    // Only set 0 exists. The buffer is large enough, so the index alone leads to return code 1000,
    // again with a successful SRB.
    IoctlReply missing = ioctl(t, "CSMIARY\0", 11, words({5}), {.transfer = 200});
    EXPECT_EQ(missing.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(missing.returnCode, 1000u);

    IoctlReply sets = ioctl(t, "CSMIARY\0", 10, {}, {.transfer = 128});
    EXPECT_EQ(sets.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(sets.u32(28), 1u);
}

}  // namespace
