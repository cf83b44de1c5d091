// "SCSIDISK", "MPDSM   ", "TavixCST", "HYBRDISK" and "TavixAoa" on a RAID 10
// volume of the real engine: what each answers, and what it refuses.
#include "tests/raidport_ioctl_kinds/IoctlFixture.h"
#include "platform/IoClassifierImpl.h"

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/engine/Disk.h"

namespace {

using namespace ioctltest;

class SmartTest : public IoctlTest {};

TEST_F(SmartTest, VersionIdentifyAndStatusOfTheVolume) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);

    // 52 bytes are the control header and the 24-byte version structure. The capability word at 32
    // is 5, bits 1 and 4: ATA identify and SMART commands.
    IoctlReply version = ioctl(t, "SCSIDISK", 0x1B0500, {}, {.transfer = 52});
    EXPECT_EQ(version.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(version.u16(28), 0x0101);
    EXPECT_EQ(version.u32(32), 5u);

    // 556 is the 28-byte control header, 16 bytes of output header and the 512-byte identify
    // sector, which is why the image begins at 44.
    IoctlReply identify = ioctl(t, "SCSIDISK", 0x1B0501, {}, {.transfer = 556});
    ASSERT_EQ(identify.status, SRB_STATUS_SUCCESS);
    // Serial (word 10), firmware (word 23) and model (word 27) of the
    // volume's identity as ATA strings: byte pairs swapped.
    const UCHAR* image = identify.data.data() + 44;
    // The index with its lowest bit flipped undoes the swap within each word: for word 10,
    // character 0 comes from byte 21 and character 1 from byte 20. The expected texts end in
    // blanks because ATA strings are padded, not terminated.
    auto ataText = [&](ULONG word, ULONG chars) {
        std::string text;
        for (ULONG i = 0; i < chars; ++i) text += char(image[2 * word + (i ^ 1)]);
        return text;
    };
    EXPECT_EQ(ataText(10, 4), "Ten ");
    EXPECT_EQ(ataText(23, 8), "1.0.00  ");
    EXPECT_EQ(ataText(27, 16), "Raid 10 Volume  ");

    IoctlReply healthy = ioctl(t, "SCSIDISK", 0x1B0506, {}, {.transfer = 52});
    ASSERT_EQ(healthy.status, SRB_STATUS_SUCCESS);
    // Eight bytes of ATA registers follow at 44. 0xDA and 0xB0 are the SMART return-status feature
    // and command, and the cylinder pair 0x4F, 0xC2 is the ATA answer for a healthy drive.
    EXPECT_EQ(healthy.u32(28), 8u);
    EXPECT_EQ(healthy.data[44], 0xDA);
    EXPECT_EQ(healthy.data[50], 0xB0);
    EXPECT_EQ(healthy.data[47], 0x4F);
    EXPECT_EQ(healthy.data[48], 0xC2);

    // A member whose drive reported a SMART event (the engine's disk flag).
    volume("Ten")->array->members[2]->disk->flags |= DiskFlag::SmartEventTriggered;
    IoctlReply exceeded = ioctl(t, "SCSIDISK", 0x1B0506, {}, {.transfer = 52});
    ASSERT_EQ(exceeded.status, SRB_STATUS_SUCCESS);
    // 0xF4, 0x2C is the ATA pair for a threshold exceeded. One flagged member out of four is
    // enough to turn the whole volume's answer, and the very next request shows it.
    EXPECT_EQ(exceeded.data[47], 0xF4);
    EXPECT_EQ(exceeded.data[48], 0x2C);
}

TEST_F(SmartTest, ShortBuffersUnknownCodesAndOtherTargetsAreRefused) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    struct Case {
        const char* name;
        ULONG code;
        IoctlShape shape;
        UCHAR status;
    };
    // The status for a short buffer depends on the request: version and status answer with a plain
    // error, identify with an invalid request. Enable and disable carry no data, so the bare
    // 28-byte header is enough for them.
    const Case cases[] = {
        {"version one byte short", 0x1B0500, {.transfer = 51}, SRB_STATUS_ERROR},
        {"version Length short", 0x1B0500, {.transfer = 52, .length = 23}, SRB_STATUS_ERROR},
        {"status one byte short", 0x1B0506, {.transfer = 51}, SRB_STATUS_ERROR},
        {"identify short", 0x1B0501, {.transfer = 555}, SRB_STATUS_INVALID_REQUEST},
        {"enable", 0x1B0504, {.transfer = 28}, SRB_STATUS_SUCCESS},
        {"disable", 0x1B0505, {.transfer = 28}, SRB_STATUS_SUCCESS},
        {"unknown code", 0x1B0507, {.transfer = 64}, SRB_STATUS_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IoctlReply r = ioctl(t, "SCSIDISK", c.code, {}, c.shape);
        EXPECT_EQ(r.status, c.status);
        // Nothing is written past the transfer.
        for (size_t i = c.shape.transfer; i < r.data.size(); ++i) ASSERT_EQ(r.data[i], 0xA5);
    }
    // An address without a volume, sent to this layer's own requests (SRB flag bit 0).
    EXPECT_EQ(ioctl(6, 5, 0, "SCSIDISK", 0x1B0500, {}, {.transfer = 52, .srbFlags = 1}).status,
              SRB_STATUS_INVALID_PATH_ID);
}

class MpdsmTest : public IoctlTest {};

TEST_F(MpdsmTest, RangeCountsAreCheckedAgainstTheBufferWithoutWrapping) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    struct Case {
        const char* name;
        ULONG ranges;
        ULONG operation;
        IoctlShape shape;
        UCHAR status;
    };
    // The fixed part ends at 60 and each range adds 16 bytes, so two ranges need a transfer of 92
    // and a Length of 64. In the last wrapping row, 16 x 0x0FFFFFFF + 32 is 0x10 in 32 bits,
    // exactly the Length given, so a 32-bit sum would accept it.
    const Case cases[] = {
        {"header only", 0, 1, {.transfer = 59}, SRB_STATUS_INVALID_REQUEST},
        {"Length short", 0, 1, {.transfer = 60, .length = 31}, SRB_STATUS_INVALID_REQUEST},
        {"no ranges", 0, 1, {.transfer = 60}, SRB_STATUS_SUCCESS},
        {"two ranges", 2, 1, {.transfer = 92}, SRB_STATUS_SUCCESS},
        {"two ranges, removal", 2, 1, {.transfer = 92}, SRB_STATUS_SUCCESS},
        {"two ranges, one byte short", 2, 1, {.transfer = 91}, SRB_STATUS_INVALID_REQUEST},
        {"two ranges, Length short", 2, 1, {.transfer = 92, .length = 63}, SRB_STATUS_INVALID_REQUEST},
        // 16 x 2^28 + 60 is 60 in 32 bits: the count would pass a 32-bit check.
        {"count that wraps", 0x10000000, 1, {.transfer = 92, .length = 0x40}, SRB_STATUS_INVALID_REQUEST},
        {"count that wraps the Length", 0x0FFFFFFF, 1, {.transfer = 92, .length = 0x10}, SRB_STATUS_INVALID_REQUEST},
        {"operation 2", 1, 2, {.transfer = 76}, SRB_STATUS_SUCCESS},
        {"operation 9", 1, 9, {.transfer = 76}, SRB_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the fixed 32 bytes are supplied, with the operation at 40 of the buffer; the rows
        // test the size checks, not the content of the ranges.
        std::vector<UCHAR> payload = words({0, 0, 0, c.operation}, 32);
        std::memcpy(payload.data() + 28, &c.ranges, 4);  // the count at 56
        IoctlReply r = ioctl(t, "MPDSM   ", 0, payload, c.shape);
        EXPECT_EQ(r.status, c.status);
        if (c.status == SRB_STATUS_SUCCESS) {
            EXPECT_EQ(r.returnCode, 0u);
        }
    }
}

class StatisticsTest : public IoctlTest {};

TEST_F(StatisticsTest, WithoutAClassifierOnlyTheInterfaceQueryAnswers) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    // An adapter whose classifier memory was not there.
    t->owner->destroyClassifier();
    // The request names its unit in the return code.
    const ULONG unit = ULONG{t->key.path} << 16 | ULONG{t->key.target} << 8 | t->key.lun;
    auto cst = [&](ULONG code, ULONG transfer) {
        return ioctl(t, "TavixCST", code, {}, {.transfer = transfer, .returnCode = unit});
    };
    IoctlReply query = cst(0x7EF50410, 36);
    EXPECT_EQ(query.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(query.u32(28), 1u);
    EXPECT_EQ(query.u32(32), 0u);
    EXPECT_EQ(cst(0x7EF50410, 35).status, SRB_STATUS_INVALID_REQUEST);
    // The size is checked before the classifier is looked for: 543 bytes is an invalid request,
    // while the full 544 gets as far as the missing classifier and fails with an error.
    EXPECT_EQ(cst(0x42004, 543).status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(cst(0x42004, 544).status, SRB_STATUS_ERROR);
    EXPECT_EQ(cst(0x42008, 28).status, SRB_STATUS_ERROR);
    // An unknown code keeps its own status even without a classifier, so a caller can tell an
    // unsupported request from an unavailable one.
    EXPECT_EQ(cst(0x4200C, 28).status, SRB_STATUS_BAD_FUNCTION);
}

// The adapter's classifier: the statistics go out reads first, then writes,
// and a clear empties both; the ranges of "MPDSM   " reach the addressed disk.
TEST_F(StatisticsTest, TheAdaptersClassifierAnswersSnapshotClearAndRanges) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    IoClassifier* classifier = t->owner->ioClassifier;
    ASSERT_NE(classifier, nullptr);
    // This SRB is handed straight to the classifier and is not sent to the volume, so the counters
    // can be checked against one known request. It must be zeroed, since leftover bytes could look
    // like request information.
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    std::memset(srb, 0, sizeof *srb);
    // WRITE(10); with 8 * 512 bytes of data it must count as one request of 8 sectors in the write
    // row.
    srb->Cdb[0] = 0x2A;
    srb->DataTransferLength = 8 * 512;
    ULONG flags = 0;
    classifier->classify(&flags, srb);  // a write without request information
    const ULONG unit = ULONG{t->key.path} << 16 | ULONG{t->key.target} << 8 | t->key.lun;
    IoctlReply snapshot = ioctl(t, "TavixCST", 0x42004, {}, {.transfer = 544, .returnCode = unit});
    ASSERT_EQ(snapshot.status, SRB_STATUS_SUCCESS);
    // Write row (at 32 + 256), pair of bit 10 (no information): one request of 8 sectors.
    EXPECT_EQ(snapshot.u32(32 + 256 + 16 * 11), 1u);
    // The pair's index is the bit number plus one, so bit 10 uses pair 11 at 32 + 256 + 176 = 464.
    // The request count comes first and the sector count 8 bytes later.
    EXPECT_EQ(snapshot.u32(32 + 256 + 16 * 11 + 8), 8u);
    EXPECT_EQ(snapshot.u32(32), 0u) << "no read counted";
    EXPECT_EQ(ioctl(t, "TavixCST", 0x42008, {}, {.transfer = 28, .returnCode = unit}).status, SRB_STATUS_SUCCESS);
    // Reads the classifier's own memory instead of taking a second snapshot, so the clear is
    // proven where the counters live.
    for (ULONG i = 0; i < IoClassifier::kStatisticsBytes; ++i) ASSERT_EQ(classifier->statistics()[i], 0) << i;

    // Builds a request whose sizes agree with its range count: the count is at payload offset 28
    // and the pairs of 64-bit values start at 32. Two ranges give a transfer of 60 + 32 = 92. The
    // operation stays 1; the sub-operation before it chooses between adding and removing.
    auto setRanges = [&](ULONG subOperation, std::vector<std::pair<ULONG64, ULONG64>> ranges) {
        std::vector<UCHAR> payload = words({0, 0, subOperation, 1}, 32 + 16 * ranges.size());
        const ULONG count = static_cast<ULONG>(ranges.size());
        std::memcpy(payload.data() + 28, &count, 4);
        for (size_t i = 0; i < ranges.size(); ++i) {
            std::memcpy(payload.data() + 32 + 16 * i, &ranges[i].first, 8);
            std::memcpy(payload.data() + 40 + 16 * i, &ranges[i].second, 8);
        }
        return ioctl(t, "MPDSM   ", 0, payload, {.transfer = static_cast<ULONG>(60 + 16 * ranges.size())}).status;
    };
    EXPECT_EQ(setRanges(1, {{51200, 4096}, {1 << 20, 512}}), SRB_STATUS_SUCCESS);
    EXPECT_EQ(classifierRangeCount(t->key.path, t->key.target, t->key.lun), 2u);
    // The removal gives the first range's start with a smaller second value, and the number of
    // ranges still drops from two to one.
    EXPECT_EQ(setRanges(2, {{51200, 512}}), SRB_STATUS_SUCCESS);
    EXPECT_EQ(classifierRangeCount(t->key.path, t->key.target, t->key.lun), 1u);
}

class HybridDiskTest : public IoctlTest {
protected:
    // The default transfer of 76 covers the request without an answer area; the query needs 16
    // bytes more, the same number placed at 60. Refusals leave a reason code at 40 of the reply,
    // which the tests read beside the SRB status.
    IoctlReply hybrid(const raidport::RaidTarget* t, USHORT function, IoctlShape shape = {.transfer = 76}) {
        std::vector<UCHAR> payload(64, 0);
        std::memcpy(payload.data() + 4, &function, 2);  // at 32
        std::memcpy(payload.data() + 32, "\x10\0\0\0", 4);  // at 60: 16
        return ioctl(t, "HYBRDISK", 0, payload, shape);
    }
};

TEST_F(HybridDiskTest, BracketsNestPerTargetAndACloseNeedsAnOpen) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    // A close with no bracket open is refused with reason 1 and must not take the counter below
    // zero; the same check is repeated after the nested pair is closed.
    IoctlReply orphan = hybrid(t, 0xC3);
    EXPECT_EQ(orphan.status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(orphan.u32(40), 1u);

    EXPECT_EQ(hybrid(t, 0xC2).status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(hybrid(t, 0xC2).status, SRB_STATUS_SUCCESS);
    // The counter is read directly because both opens report success whether or not they nest: two
    // opens give 2, and each close takes off one.
    EXPECT_EQ(t->hybridBrackets, 2u);
    EXPECT_EQ(hybrid(t, 0xC3).status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(t->hybridBrackets, 1u);
    EXPECT_EQ(hybrid(t, 0xC3).status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(t->hybridBrackets, 0u);
    EXPECT_EQ(hybrid(t, 0xC3).u32(40), 1u);

    // An open bracket is refused with reason 2 when either the SRB's timeout or the header's is
    // too short, here 5 and 9. A refused open must leave the counter at zero, or a later close
    // would wrongly succeed.
    IoctlReply hurried = hybrid(t, 0xC2, {.transfer = 76, .srbTimeout = 5});
    EXPECT_EQ(hurried.status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(hurried.u32(40), 2u);
    EXPECT_EQ(hybrid(t, 0xC2, {.transfer = 76, .headerTimeout = 9}).u32(40), 2u);
    EXPECT_EQ(t->hybridBrackets, 0u);
    EXPECT_EQ(hybrid(t, 0xC4).u32(40), 2u);
}

TEST_F(HybridDiskTest, QueryReportsAnUncachedVolume) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    IoctlReply q = hybrid(t, 0xC0, {.transfer = 92});
    ASSERT_EQ(q.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(q.returnCode, 0u);
    // The 16-byte answer starts at 76, behind the request, and gives its own size at 80.
    EXPECT_EQ(q.u32(76), 1u);
    EXPECT_EQ(q.u32(80), 16u);
    EXPECT_EQ(q.data[84], 0);
    EXPECT_EQ(q.data[85], 1);
    EXPECT_EQ(q.data[86], 1);
    EXPECT_EQ(q.data[87], 0);

    // One byte too few for the answer gives reason 4. With 75 bytes even the fixed part is
    // incomplete, and only the SRB status is checked.
    IoctlReply small = hybrid(t, 0xC0, {.transfer = 91});
    EXPECT_EQ(small.status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(small.u32(40), 4u);
    EXPECT_EQ(hybrid(t, 0xC0, {.transfer = 75}).status, SRB_STATUS_INVALID_REQUEST);
}

class AoaTest : public IoctlTest {};

TEST_F(AoaTest, InterfaceQueryAndLayoutChecks) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    IoctlReply query = ioctl(t, "TavixAoa", 0x7EF50410, {}, {.transfer = 36});
    EXPECT_EQ(query.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(query.u32(28), 1u);
    // The layout needs 68 bytes, the header and 40 of payload, so 67 is refused although its first
    // word is the accepted 1. The next request has the full size and a first word of 2, so its
    // refusal, with return code 3, comes from the value.
    EXPECT_EQ(ioctl(t, "TavixAoa", 0xC0002000, words({1}), {.transfer = 67}).status, SRB_STATUS_INVALID_REQUEST);
    IoctlReply version = ioctl(t, "TavixAoa", 0xC0002008, words({2}), {.transfer = 68});
    EXPECT_EQ(version.returnCode, 3u);
    EXPECT_EQ(version.status, SRB_STATUS_INVALID_REQUEST);
}

}  // namespace
