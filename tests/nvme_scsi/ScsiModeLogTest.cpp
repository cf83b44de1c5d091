// Mode pages, MODE SELECT and LOG SENSE on an NVMe drive: the fixed pages byte
// by byte, the write cache read and set through the drive's features, the
// truncation of replies, parameter lists that lie about their lengths, and the
// log pages.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/nvme_scsi/ScsiHarness.h"

using namespace scsitest;
using Bytes = std::vector<UCHAR>;

namespace {

// The top two bits of `page` select the values wanted: 0x00 the current ones, 0x40 the changeable
// mask. Bit 0x08 of byte1 turns block descriptors off.
std::vector<UCHAR> modeSense6(UCHAR page, UCHAR allocation, UCHAR byte1 = 0, UCHAR control = 0) {
    return {0x1A, byte1, page, 0, allocation, control};
}
// The ten-byte form has a 16-bit allocation length, and its reply header is 8 bytes where the
// six-byte form has 4.
std::vector<UCHAR> modeSense10(UCHAR page, USHORT allocation, UCHAR byte1 = 0, UCHAR control = 0) {
    return {0x5A, byte1, page, 0, 0, 0, 0, static_cast<UCHAR>(allocation >> 8), static_cast<UCHAR>(allocation),
            control};
}
// The default byte1 of 0x10 is the page-format bit, without which the command is refused. `length`
// is what the CDB claims; the buffer is sized separately by the caller.
std::vector<UCHAR> modeSelect10(USHORT length, UCHAR byte1 = 0x10) {
    return {0x55, byte1, 0, 0, 0, 0, 0, static_cast<UCHAR>(length >> 8), static_cast<UCHAR>(length), 0};
}
std::vector<UCHAR> modeSelect6(UCHAR length, UCHAR byte1 = 0x10) { return {0x15, byte1, 0, 0, length, 0}; }
// The top two bits of the page byte are the page control, and 0x40 asks for cumulative values. The
// allocation is fixed at 255, so the buffer is what the tests vary.
std::vector<UCHAR> logSense(UCHAR pageAndControl, UCHAR byte1 = 0) {
    return {0x4D, byte1, pageAndControl, 0, 0, 0, 0, 0, 255, 0};
}

// The second byte counts what follows it: 0x12 is 18 of the 20 bytes. Bit 0x04 of byte 2 is WCE,
// the write cache enable.
Bytes cachingPage(bool wce) {
    Bytes p(20, 0);
    p[0] = 0x08;
    p[1] = 0x12;
    if (wce) p[2] = 0x04;
    return p;
}
// Also the values a MODE SELECT of this page must match. D_SENSE (0x04 in byte 2) is clear, which
// goes with the fixed-format sense the harness reads.
const Bytes kControlPage = {0x0A, 0x0A, 0x02, 0x12, 0x00, 0x40, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
Bytes powerConditionPage() {
    Bytes p(40, 0);
    p[0] = 0x1A;
    p[1] = 0x26;
    return p;
}
const Bytes kExceptionsPage = {0x1C, 0x0A, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A MODE SELECT(10) parameter list: header with the block-descriptor length, the descriptors,
// then the page.
Bytes selectList10(USHORT descriptorBytes, bool longLba, const Bytes& page) {
    // The header is 8 bytes, so one 8-byte descriptor and a caching page make 8 + 8 + 20 = 36.
    // From 64 descriptor bytes on, the header carries the count but no descriptors are added,
    // which gives a list that claims more than it holds.
    Bytes list(8, 0);
    list[4] = longLba ? 1 : 0;
    list[6] = static_cast<UCHAR>(descriptorBytes >> 8);
    list[7] = static_cast<UCHAR>(descriptorBytes);
    return list + Bytes(descriptorBytes < 64 ? descriptorBytes : 0, 0) + page;
}

class ScsiModeTest : public ScsiHarness {
protected:
    // After completion DataTransferLength is the number of bytes returned, so comparing the result
    // checks length and content at once. Call it before release(), which frees the data.
    Bytes reply(const Request& r) { return Bytes(r.data, r.data + r.srb->DataTransferLength); }
};

}  // namespace

TEST_F(ScsiModeTest, FixedPagesInBothFormsAndTheAllPagesReply) {
    ASSERT_TRUE(bringUp());
    // Bringing the drive up sends admin commands of its own; clearing here makes the command
    // checks below count just this test's.
    drive().clearHistory();
    Request control = scsi(modeSense6(0x0A, 255), 255);
    ASSERT_EQ(control.status, SRB_STATUS_SUCCESS);
    // The first byte counts what follows it: 4 + 12 bytes less 1 is 15. 0x10 is DPOFUA, and the
    // last header byte is 0 for no block descriptors.
    EXPECT_EQ(reply(control), (Bytes{15, 0, 0x10, 0} + kControlPage));

    Request exceptions = scsi(modeSense10(0x1C, 255), 255);
    // The length is two bytes wide here and does not count itself: 8 + 12 less 2 is 18.
    EXPECT_EQ(reply(exceptions), (Bytes{0, 18, 0, 0x10, 0, 0, 0, 0} + kExceptionsPage));
    Request power = scsi(modeSense6(0x1A, 255), 255);
    EXPECT_EQ(reply(power), (Bytes{43, 0, 0x10, 0} + powerConditionPage()));

    // Page 0x3F: all four in order, the caching page showing the cache as the driver set it (on).
    Request all = scsi(modeSense10(0x3F, 255), 255);
    ASSERT_EQ(all.status, SRB_STATUS_SUCCESS);
    // 8 + 20 + 12 + 40 + 12 is 92 bytes, so the header says 90.
    EXPECT_EQ(reply(all), (Bytes{0, 90, 0, 0x10, 0, 0, 0, 0} + cachingPage(true) + kControlPage +
                           powerConditionPage() + kExceptionsPage));
    EXPECT_EQ(drive().feature(0x06), 1u);
    // Disabling block descriptors changes nothing: none are ever returned.
    Request dbd = scsi(modeSense6(0x3F, 255, 0x08), 255);
    // The same four pages behind the shorter header: 4 + 84 is 88 and the length byte says 87. The
    // caching page's code at byte 4 shows that no descriptor comes between.
    EXPECT_EQ(dbd.srb->DataTransferLength, 88u);
    EXPECT_EQ(dbd.data[0], 87);
    EXPECT_EQ(dbd.data[4], 0x08);
    EXPECT_TRUE(ioCommands().empty());
    // 0x0A is Get Features. The all-pages reply takes the cache state from the translator's flag;
    // a request for page 0x08 alone asks the drive, as a later test shows.
    EXPECT_TRUE(adminCommands(0x0A).empty()) << "no page here asks the drive";
    // DPOFUA (set in every header above) says FUA reaches the drive; not when it is ignored.
    port()->translator.ignoreFua = 1;
    // The flag is changed on the running port, so the header must be built from it on each
    // request. The byte is at offset 2 in the six-byte header and 3 in the ten-byte one.
    EXPECT_EQ(scsi(modeSense6(0x0A, 255), 255).data[2], 0);
    EXPECT_EQ(scsi(modeSense10(0x0A, 255), 255).data[3], 0);
}

TEST_F(ScsiModeTest, RepliesAreTruncatedNeverZeroed) {
    ASSERT_TRUE(bringUp());
    const Bytes full = Bytes{0, 90, 0, 0x10, 0, 0, 0, 0} + cachingPage(true) + kControlPage + powerConditionPage() +
                       kExceptionsPage;
    // The allocation length cuts the reply; the header still says how much there was.
    Request byAllocation = scsi(modeSense10(0x3F, 20), 255);
    ASSERT_EQ(byAllocation.status, SRB_STATUS_SUCCESS);
    // 20 bytes are the header and the first 12 of the caching page; byte 1 still says 90.
    EXPECT_EQ(reply(byAllocation), Bytes(full.begin(), full.begin() + 20));
    EXPECT_EQ(byAllocation.data[20], 0xA5);
    // A buffer shorter than the reply: what fits; the header still says how much there was.
    Request byBuffer = scsi(modeSense6(0x0A, 255), 12);
    ASSERT_EQ(byBuffer.status, SRB_STATUS_SUCCESS);
    // Here the CDB allows 255 bytes and the buffer has 12, so the reply is the header and 8 bytes
    // of the page. INQUIRY refuses such a mismatch, whereas MODE SENSE cuts the reply to fit.
    EXPECT_EQ(reply(byBuffer), (Bytes{15, 0, 0x10, 0} + Bytes(kControlPage.begin(), kControlPage.begin() + 8)));
    Request zero = scsi(modeSense6(0x0A, 0), 64);
    EXPECT_EQ(zero.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(zero.srb->DataTransferLength, 0u);
}

TEST_F(ScsiModeTest, SenseRefusals) {
    ASSERT_TRUE(bringUp());
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG transfer;
        UCHAR status;
        UCHAR asc;  // 0: no sense
    };
    // Cutting stops at the header: 3 bytes cannot hold the six-byte form's 4, nor 7 the ten-byte
    // form's 8, and both fail without sense. An unknown page gives 0x20 here, whereas MODE SELECT
    // answers 0x24 for the same page.
    const Row rows[] = {
        {"buffer below the header", modeSense6(0x0A, 255), 3, SRB_STATUS_INVALID_REQUEST, 0},
        {"ten-byte buffer below the header", modeSense10(0x0A, 255), 7, SRB_STATUS_INVALID_REQUEST, 0},
        {"no buffer", modeSense6(0x0A, 255), 0, SRB_STATUS_ERROR, 0},
        {"control byte 3", modeSense6(0x0A, 255, 0, 3), 255, SRB_STATUS_INVALID_REQUEST, 0x24},
        {"page 0x02", modeSense10(0x02, 255), 255, SRB_STATUS_INVALID_REQUEST, 0x20},
    };
    for (const Row& row : rows) {
        Request r = scsi(row.cdb, row.transfer);
        EXPECT_EQ(r.status, row.status) << row.name;
        EXPECT_EQ(r.srb->DataTransferLength, 0u) << row.name;
        if (row.asc) EXPECT_EQ(r.asc(), row.asc) << row.name;
        else EXPECT_FALSE(r.autosense()) << row.name;
        release(r);
    }
}

TEST_F(ScsiModeTest, ChangeableValuesShowOnlyTheWriteCacheBit) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    Request caching = scsi(modeSense6(0x40 | 0x08, 255), 255);
    ASSERT_EQ(caching.status, SRB_STATUS_SUCCESS);
    // In a changeable-values reply a set bit means the field can be changed. The mask has just WCE
    // set, so it looks like the page with the cache on.
    EXPECT_EQ(reply(caching), (Bytes{23, 0, 0x10, 0} + cachingPage(true)));
    Request control = scsi(modeSense6(0x40 | 0x0A, 255), 255);
    // The page code and length are kept, and the ten bytes after them are 0 because none of the
    // control page can be changed.
    EXPECT_EQ(reply(control), (Bytes{15, 0, 0x10, 0, 0x0A, 0x0A} + Bytes(10, 0)));
    EXPECT_TRUE(adminCommands(0x0A).empty()) << "the mask is known without asking the drive";
}

TEST_F(ScsiModeTest, TheWriteCacheIsReadAndSetThroughTheDrive) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    Request on = scsi(modeSense6(0x08, 255), 255);
    ASSERT_EQ(on.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(reply(on), (Bytes{23, 0, 0x10, 0} + cachingPage(true)));
    // Asked for alone, the caching page costs one Get Features, for feature 0x06, the volatile
    // write cache.
    ASSERT_EQ(adminCommands(0x0A).size(), 1u);
    EXPECT_EQ(adminCommands(0x0A)[0].cdw10to15[0], 0x06u);

    // MODE SELECT(10), PF, one 8-byte block descriptor, the caching page with WCE 0.
    Bytes list = selectList10(8, false, cachingPage(false));
    Request off = scsi(modeSelect10(USHORT(list.size())), ULONG(list.size()), list);
    ASSERT_EQ(off.status, SRB_STATUS_SUCCESS);
    auto sets = adminCommands(0x09);
    ASSERT_EQ(sets.size(), 1u);
    // A save request would set bit 31 of this dword, so comparing all of it shows the change is
    // not made permanent. The next dword carries the new cache state, 0 for off.
    EXPECT_EQ(sets[0].cdw10to15[0], 0x06u) << "volatile write cache, not saved";
    EXPECT_EQ(sets[0].cdw10to15[1], 0u);
    // The translator's flag must follow the drive, because the all-pages reply below is built
    // without asking it.
    EXPECT_EQ(port()->translator.writeCacheEnable, 0);
    EXPECT_EQ(drive().feature(0x06), 0u);
    Request nowOff = scsi(modeSense10(0x08, 255), 255);
    EXPECT_EQ(reply(nowOff), (Bytes{0, 26, 0, 0x10, 0, 0, 0, 0} + cachingPage(false)));
    // The all-pages reply agrees with the caching page, both ways.
    Request allOff = scsi(modeSense10(0x3F, 255), 255);
    ASSERT_EQ(allOff.status, SRB_STATUS_SUCCESS);
    // 8 header bytes come before the caching page, and WCE is in the page's byte 2.
    EXPECT_EQ(allOff.data[8 + 2] & 0x04, 0);

    // A 16-byte descriptor (LONGLBA) and WCE 1 through the six-byte form's sibling.
    Bytes longList = selectList10(16, true, cachingPage(true));
    // 8 + 16 + 20 is 44 bytes. Skipping 8 bytes of descriptor instead of 16 would miss the page.
    ASSERT_EQ(scsi(modeSelect10(USHORT(longList.size())), ULONG(longList.size()), longList).status,
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(port()->translator.writeCacheEnable, 1);
    EXPECT_EQ(drive().feature(0x06), 1u);
    Request allOn = scsi(modeSense10(0x3F, 255), 255);
    EXPECT_EQ(allOn.data[8 + 2] & 0x04, 0x04);

    // A drive that refuses the feature: the status maps as any other, and the flag stays.
    hbxhw::nvme::NvmeFaultRule rule;
    // Makes Set Features (0x09) on the admin queue fail with generic status 0x02, Invalid Field in
    // Command, which has to reach the initiator as ASC 0x24.
    rule.sqid = 0;
    rule.opcode = 0x09;
    rule.statusType = 0;
    rule.statusCode = 0x02;
    drive().armFault(rule);
    Request refused = scsi(modeSelect10(USHORT(list.size())), ULONG(list.size()), list);
    EXPECT_EQ(refused.status, SRB_STATUS_ERROR);
    EXPECT_EQ(refused.asc(), 0x24);
    // The refused list asked for the cache off while it was on. The flag still being 1 shows it is
    // updated only after the drive accepts.
    EXPECT_EQ(port()->translator.writeCacheEnable, 1);
}

TEST_F(ScsiModeTest, ModeSelectFindsItsPageOnlyInsideTheParameterData) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    const Bytes list = selectList10(8, false, cachingPage(false));
    Bytes hugeDescriptors = list;
    // The header now claims 0xFFF0, or 65520, descriptor bytes in a 36-byte list, so the page
    // would start far outside the data.
    hugeDescriptors[6] = 0xFF;
    hugeDescriptors[7] = 0xF0;
    Bytes shortPage = list;
    shortPage.resize(8 + 8 + 12);  // the page says 0x12 bytes follow; 10 do
    Bytes twelveDescriptorBytes = selectList10(12, false, {});
    // The page is placed at 8 + 8 = 16, where it is found only if the 12 descriptor bytes are
    // rounded down. Starting at 20 would land inside the page. The list is 40 bytes, so 4 are left
    // over after it.
    twelveDescriptorBytes.resize(8 + 12 + 20, 0);  // 12 rounds down to one 8-byte descriptor
    Bytes page16 = cachingPage(false);
    std::copy(page16.begin(), page16.end(), twelveDescriptorBytes.begin() + 16);
    // The six-byte form's header is 4 bytes, and its zeros say that no descriptors follow.
    Bytes sixByte = Bytes{0, 0, 0, 0} + kExceptionsPage;
    // Fields MODE SENSE shows as not changeable, set to other values than they have.
    Bytes descriptorSense = kControlPage;
    // Turns byte 2 from 0x02 into 0x06 and leaves the rest as MODE SENSE reports it, so this bit
    // alone can cause the refusal.
    descriptorSense[2] |= 0x04;  // D_SENSE
    Bytes sixByteDescriptorSense = Bytes{0, 0, 0, 0} + descriptorSense;
    Bytes otherMrie = kExceptionsPage;
    otherMrie[3] = 0x04;
    Bytes sixByteOtherMrie = Bytes{0, 0, 0, 0} + otherMrie;
    Bytes readCacheDisabled = cachingPage(false);
    readCacheDisabled[2] |= 0x01;  // RCD
    const Bytes rcdList = selectList10(8, false, readCacheDisabled);
    Bytes shortCaching = cachingPage(false);
    // The page is consistent in itself, 2 + 10 bytes, but shorter than the 20-byte page MODE SENSE
    // returns. It therefore counts as a bad field (0x26) and not as a bad list length (0x1A).
    shortCaching[1] = 0x0A;
    shortCaching.resize(12);
    const Bytes shortCachingList = selectList10(8, false, shortCaching);
    // The length 0x0E matches the 14 bytes that follow, so the page code is the only thing left to
    // refuse.
    Bytes sixByteBadPage = Bytes{0, 0, 0, 0, 0x02, 0x0E} + Bytes(14, 0);
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        Bytes list;
        ULONG transfer;
        UCHAR status;
        UCHAR asc;  // 0: no sense
        size_t sets;  // Set Features sent
    };
    // 0x1A marks lengths that do not fit together, 0x26 a bad value in the list and 0x24 a bad CDB
    // field or an unknown page. Both lengths bind: a CDB claiming 36 bytes fails with a buffer of
    // 12, and a claim of 14 ends inside the descriptor although the buffer holds the whole list. A
    // claim of 0 succeeds and changes nothing. The rounded-down row is the one that reaches the
    // drive, and its accepted page switches the cache off for the rows after it.
    const Row rows[] = {
        {"list length larger than the buffer", modeSelect10(USHORT(list.size())), list, 12,
         SRB_STATUS_INVALID_REQUEST, 0x1A, 0},
        {"buffer larger than the list length", modeSelect10(14), list, ULONG(list.size()), SRB_STATUS_INVALID_REQUEST,
         0x1A, 0},
        {"descriptors past the end", modeSelect10(USHORT(list.size())), hugeDescriptors, ULONG(list.size()),
         SRB_STATUS_INVALID_REQUEST, 0x1A, 0},
        {"page longer than the list", modeSelect10(USHORT(shortPage.size())), shortPage, ULONG(shortPage.size()),
         SRB_STATUS_INVALID_REQUEST, 0x1A, 0},
        {"descriptor bytes rounded down", modeSelect10(USHORT(twelveDescriptorBytes.size())), twelveDescriptorBytes,
         ULONG(twelveDescriptorBytes.size()), SRB_STATUS_SUCCESS, 0, 1},
        {"six-byte exceptions page", modeSelect6(UCHAR(sixByte.size())), sixByte, ULONG(sixByte.size()),
         SRB_STATUS_SUCCESS, 0, 0},
        {"six-byte page 0x02", modeSelect6(UCHAR(sixByteBadPage.size())), sixByteBadPage,
         ULONG(sixByteBadPage.size()), SRB_STATUS_INVALID_REQUEST, 0x24, 0},
        {"page format clear", modeSelect10(USHORT(list.size()), 0), list, ULONG(list.size()), SRB_STATUS_ERROR, 0x24,
         0},
        {"empty list", modeSelect10(0), list, ULONG(list.size()), SRB_STATUS_SUCCESS, 0, 0},
        {"control page asking for descriptor sense", modeSelect6(UCHAR(sixByteDescriptorSense.size())),
         sixByteDescriptorSense, ULONG(sixByteDescriptorSense.size()), SRB_STATUS_INVALID_REQUEST, 0x26, 0},
        {"exceptions page with another MRIE", modeSelect6(UCHAR(sixByteOtherMrie.size())), sixByteOtherMrie,
         ULONG(sixByteOtherMrie.size()), SRB_STATUS_INVALID_REQUEST, 0x26, 0},
        {"caching page disabling the read cache", modeSelect10(USHORT(rcdList.size())), rcdList,
         ULONG(rcdList.size()), SRB_STATUS_INVALID_REQUEST, 0x26, 0},
        {"caching page of another length", modeSelect10(USHORT(shortCachingList.size())), shortCachingList,
         ULONG(shortCachingList.size()), SRB_STATUS_INVALID_REQUEST, 0x26, 0},
        {"buffer below the header", modeSelect10(USHORT(list.size())), list, 7, SRB_STATUS_INVALID_REQUEST, 0, 0},
    };
    for (const Row& row : rows) {
        // Cleared per row so that the Set Features count below belongs to this row alone.
        drive().clearHistory();
        Request r = scsi(row.cdb, row.transfer, row.list);
        EXPECT_EQ(r.status, row.status) << row.name;
        if (row.asc) EXPECT_EQ(r.asc(), row.asc) << row.name;
        else EXPECT_FALSE(r.autosense()) << row.name;
        // A refused list must be turned down before the drive is touched, so its count is 0 even
        // where the list would also have switched the cache off.
        EXPECT_EQ(adminCommands(0x09).size(), row.sets) << row.name;
        release(r);
    }
}

// A drive that reports no volatile write cache, so there is no feature to read or set.
class NoCacheTest : public ScsiHarness {
protected:
    static nvmetest::HarnessOptions options() {
        auto o = defaultOptions();
        o.drive.vwc = false;
        return o;
    }
    NoCacheTest() : ScsiHarness(options()) {}
};

TEST_F(NoCacheTest, WithoutAWriteCacheTheCachingPageIsAnsweredHere) {
    ASSERT_TRUE(bringUp());
    drive().clearHistory();
    Request sense = scsi(modeSense6(0x08, 255), 255);
    ASSERT_EQ(sense.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(sense.data, sense.data + sense.srb->DataTransferLength), (Bytes{23, 0, 0x10, 0} + cachingPage(false)));
    Request mask = scsi(modeSense6(0x48, 255), 255);
    // Byte 6 is byte 2 of the page after the 4-byte header. With a cache this mask shows 0x04.
    EXPECT_EQ(mask.data[6], 0) << "no cache bit to change";
    Bytes list = selectList10(0, false, cachingPage(true));
    // Asking to turn on a cache that does not exist succeeds without effect; the checks below show
    // that no feature command was sent. The list has no descriptors, so its page starts right
    // after the header.
    EXPECT_EQ(scsi(modeSelect10(USHORT(list.size())), ULONG(list.size()), list).status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(adminCommands(0x0A).empty());
    EXPECT_TRUE(adminCommands(0x09).empty());
}

// ---------------------------------------------------------------- LOG SENSE

TEST_F(ScsiModeTest, LogPagesAndTheirRefusals) {
    ASSERT_TRUE(bringUp());
    Request supported = scsi(logSense(0x40), 255);
    ASSERT_EQ(supported.status, SRB_STATUS_SUCCESS);
    // Length 3 counts the page codes after the 4-byte header, which makes 7 bytes; a buffer of 6
    // is refused below.
    EXPECT_EQ(reply(supported), (Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0x2F, 0x0D}));
    Request exceptions = scsi(logSense(0x40 | 0x2F), 255);
    EXPECT_EQ(reply(exceptions), (Bytes{0x2F, 0, 0x00, 0x08, 0x00, 0x00, 0x23, 0x04, 0, 0, 1, 0}));

    drive().setTemperature(310);
    Request temperature = scsi(logSense(0x40 | 0x0D), 255);
    ASSERT_EQ(temperature.status, SRB_STATUS_SUCCESS);
    // The drive reports kelvin and the log page Celsius: 310 - 273 is 37. Two 6-byte parameters
    // give the length 12: parameter 0 is the current temperature and parameter 1 the reference,
    // here 60.
    EXPECT_EQ(reply(temperature), (Bytes{0x0D, 0, 0, 0x0C, 0, 0, 0x03, 2, 0, 37, 0, 1, 0x03, 2, 0, 60}));
    // Through the intermediate buffer (a list that breaks the PRP rules) the log still arrives.
    drive().setTemperature(300);
    RequestShape broken;
    // A PRP list needs each element but the last to end on a page boundary, and the first piece
    // ends after 8 bytes. The pieces add up to the 112-byte transfer.
    broken.pieces = {8, 104};
    Request bounced = scsi(logSense(0x40 | 0x0D), 112, {}, broken);
    ASSERT_EQ(bounced.status, SRB_STATUS_SUCCESS);
    // 300 - 273 is 27. The temperature was changed from 310, so an answer left over from the
    // request before would show 37.
    EXPECT_EQ(bounced.data[9], 27);

    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG transfer;
        UCHAR status;
        UCHAR asc;
    };
    // Page controls other than 0x40 are refused, as is the save bit. Unlike MODE SENSE, a short
    // buffer is not filled with a cut reply: 6 bytes are one short of the supported-pages reply
    // and 15 one short of the temperature page, and both fail without transferring anything.
    const Row rows[] = {
        {"cumulative values only", logSense(0xC0 | 0x0D), 255, SRB_STATUS_INVALID_REQUEST, 0x24},
        {"threshold values", logSense(0x00 | 0x0D), 255, SRB_STATUS_INVALID_REQUEST, 0x24},
        {"save parameters", logSense(0x40, 0x01), 255, SRB_STATUS_INVALID_REQUEST, 0x24},
        {"unknown page", logSense(0x40 | 0x30), 255, SRB_STATUS_INVALID_REQUEST, 0x24},
        {"supported pages in six bytes", logSense(0x40), 6, SRB_STATUS_INVALID_REQUEST, 0},
        {"temperature in fifteen bytes", logSense(0x40 | 0x0D), 15, SRB_STATUS_INVALID_REQUEST, 0},
        {"no buffer", logSense(0x40), 0, SRB_STATUS_ERROR, 0},
    };
    for (const Row& row : rows) {
        Request r = scsi(row.cdb, row.transfer);
        EXPECT_EQ(r.status, row.status) << row.name;
        EXPECT_EQ(r.srb->DataTransferLength, 0u) << row.name;
        if (row.asc) EXPECT_EQ(r.asc(), row.asc) << row.name;
        release(r);
    }
}
