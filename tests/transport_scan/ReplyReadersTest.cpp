// The readers of device replies: every length a device reports is bounded by
// what arrived and by the 512-byte buffer, so a lying or short reply can
// neither make discovery read beyond its buffer nor invent data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/DeviceIdentity.h"
#include "transport/DiscoveryData.h"

namespace transport {
namespace {

// A 512-byte REPORT LUNS reply: a big-endian list length in bytes, then 8-byte entries from byte 8
// with the LUN in each entry's second byte. The claimed count is separate from the real entries so
// that the length can lie: 0x1FFFFFFF entries become 0xFFFFFFF8 bytes, which still fits 32 bits.
std::vector<UCHAR> lunReply(std::vector<UCHAR> luns, ULONG claimedEntries) {
    std::vector<UCHAR> d(512, 0);
    const ULONG len = claimedEntries * 8;
    d[0] = static_cast<UCHAR>(len >> 24);
    d[1] = static_cast<UCHAR>(len >> 16);
    d[2] = static_cast<UCHAR>(len >> 8);
    d[3] = static_cast<UCHAR>(len);
    // Stops at the last entry that fits: i = 62 writes byte 505, and i = 63 would write byte 513.
    for (size_t i = 0; i < luns.size() && 8 + 8 * i + 1 < d.size(); ++i) d[8 + 8 * i + 1] = luns[i];
    return d;
}

// The number of entries walked is held down by the claimed length, the bytes received and the
// 512-byte buffer. The walk itself ends early at a LUN the adapter cannot have, or once lunCount
// entries are taken.
TEST(LunListTest, EntriesAreBoundedByWhatArrivedAndByTheLunCount) {
    struct Case {
        const char* what;
        std::vector<UCHAR> luns;
        ULONG claimed;
        ULONG received;
        UCHAR lunCount;
        LunListResult result;
        std::vector<UCHAR> taken;
        // True where entries that did arrive were left out. A list that is short only because
        // fewer bytes came is not cut short.
        bool cutShort;
    };
    // With 16 bytes received, 16 - 8 leaves room for one entry, so only LUN 0 is taken although
    // the claim is huge. With 1000 entries claimed and 512 bytes received, 63 entries are present,
    // but a lunCount of 1 stops after the first. With 6 bytes there is not even a header, and the
    // result is an empty list.
    const Case cases[] = {
        {"LUNs 0 and 2", {0, 2}, 2, 512, 8, LunListResult::Taken, {0, 2}, false},
        {"first entry not LUN 0", {1, 0}, 2, 512, 8, LunListResult::FirstNotZero, {}, false},
        {"a LUN above the count ends the walk", {0, 1, 9, 2}, 4, 512, 8, LunListResult::Taken, {0, 1}, true},
        {"more entries than LUNs", {0, 1, 0, 1}, 4, 512, 2, LunListResult::Taken, {0, 1}, true},
        {"length claims 2^29 entries, 16 bytes came", {0, 1}, 0x1FFFFFFF, 16, 8, LunListResult::Taken, {0}, false},
        {"length claims more than the buffer holds", {0}, 1000, 512, 1, LunListResult::Taken, {0}, true},
        {"shorter than the header", {0}, 1, 6, 8, LunListResult::Taken, {}, false},
        {"an empty list", {}, 0, 512, 8, LunListResult::Taken, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UCHAR> d = lunReply(c.luns, c.claimed);
        UCHAR luns[8] = {};
        const LunList got = readLunList(d.data(), c.received, c.lunCount, luns);
        EXPECT_EQ(got.result, c.result);
        // Fatal on purpose, since the next line uses the count as a range over the eight-byte
        // array.
        ASSERT_EQ(got.taken, c.taken.size());
        EXPECT_EQ(std::vector<UCHAR>(luns, luns + got.taken), c.taken);
        EXPECT_EQ(got.cutShort, c.cutShort);
        // Header and counted entries must lie inside what arrived. The outer maximum of 8 lets a
        // reply shorter than its header pass with zero entries, as in the 6-byte case.
        EXPECT_LE(8 + 8 * got.entries, std::max<ULONG>(8, std::min<ULONG>(c.received, 512)));
    }
}

TEST(LunListTest, ReceivedBeyondTheBufferIsReadAsTheBufferOnly) {
    std::vector<UCHAR> d = lunReply({0}, 1000);
    UCHAR luns[8] = {};
    // (512 - 8) / 8 = 63 entries, however large the received count is.
    EXPECT_EQ(readLunList(d.data(), 0xFFFFFFFF, 8, luns).entries, 63u);
}

// A VPD 0x83 page from descriptors {type, association, bytes}.
std::vector<UCHAR> page83(const std::vector<std::tuple<UCHAR, UCHAR, std::vector<UCHAR>>>& descriptors, int claimed = -1) {
    std::vector<UCHAR> d(512, 0);
    d[1] = 0x83;
    size_t at = 4;
    for (const auto& [type, association, bytes] : descriptors) {
        // Association goes in the high half and type in the low half: type 3 with association 1
        // gives 0x13.
        d[at + 1] = static_cast<UCHAR>(association << 4 | type);
        // The length leaves out the descriptor's own four bytes, which is why the position moves
        // on by 4 more than the data.
        d[at + 3] = static_cast<UCHAR>(bytes.size());
        std::memcpy(&d[at + 4], bytes.data(), bytes.size());
        at += 4 + bytes.size();
    }
    // The true length is what follows the four-byte page header. It is stored in one byte, so the
    // descriptors together may take up to 255 bytes. A claimed value replaces it to make the page
    // lie.
    d[3] = static_cast<UCHAR>(claimed >= 0 ? claimed : at - 4);
    return d;
}

// Puts 12 filler bytes ahead of the text, the part of a vendor designator that the reader must
// skip. Filler showing up in the result would mean a wrong offset.
std::vector<UCHAR> vendorDesignator(const char* text) {
    std::vector<UCHAR> v(12, 0xEE);
    v.insert(v.end(), text, text + std::strlen(text));
    return v;
}

TEST(DesignatorTest, NaaOfTheAssociationAndTheVendorTextWithinBounds) {
    const std::vector<UCHAR> naa = {0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    struct Case {
        const char* what;
        std::vector<UCHAR> page;
        ULONG received;
        UCHAR association;
        bool wwn;
        std::string text;
    };
    // In the cut page the descriptor takes 4 + 12 + 3 = 19 bytes, but the page claims 10, so it is
    // not read at all. The ABCDEFGH page is 28 bytes long of which 20 arrived, with the same
    // result. For 5 bytes, an unsigned 5 - 12 would wrap to a huge text length. The last text has
    // 43 characters and loses its final three.
    const Case cases[] = {
        {"NAA of association 1 ends the walk", page83({{3, 1, naa}, {0, 0, vendorDesignator("LATE")}}), 512, 1, true, ""},
        {"NAA of another association is skipped", page83({{3, 0, naa}, {0, 0, vendorDesignator("TEXT")}}), 512, 1,
         false, "TEXT"},
        {"enclosure: association 0", page83({{3, 0, naa}}), 512, 0, true, ""},
        {"vendor designator of 12 bytes: no text, no underflow", page83({{0, 0, std::vector<UCHAR>(12, 'x')}}), 512,
         1, false, ""},
        {"vendor designator of 5 bytes", page83({{0, 0, std::vector<UCHAR>(5, 'x')}}), 512, 1, false, ""},
        {"descriptor running past the page is not read", page83({{0, 0, vendorDesignator("CUT")}}, 10), 512, 1,
         false, ""},
        {"page length beyond what arrived", page83({{0, 0, vendorDesignator("ABCDEFGH")}}), 20, 1, false, ""},
        {"text held to 40 bytes", page83({{0, 0, vendorDesignator("0123456789012345678901234567890123456789XYZ")}}),
         512, 1, false, "0123456789012345678901234567890123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Designators got;
        // 40 characters of text at most, plus the terminator that lets it be compared as a string.
        char text[41] = {};
        readDesignators(c.page.data(), c.received, c.association, &got, text);
        EXPECT_EQ(got.haveWorldWideName, c.wwn);
        if (c.wwn) {
            EXPECT_EQ(std::memcmp(got.worldWideName, naa.data(), 8), 0);
        }
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(got.textBytes, c.text.size());
    }
}

// A TCG Level 0 Discovery reply: header of 48 bytes, then the features.
std::vector<UCHAR> level0(const std::vector<std::pair<USHORT, std::vector<UCHAR>>>& features, long claimedTotal = -1) {
    std::vector<UCHAR> d(48, 0);
    for (const auto& [code, data] : features) {
        d.push_back(static_cast<UCHAR>(code >> 8));
        d.push_back(static_cast<UCHAR>(code));
        d.push_back(0x10);
        // The feature's length covers its data only, not the four bytes of code, version and
        // length.
        d.push_back(static_cast<UCHAR>(data.size()));
        d.insert(d.end(), data.begin(), data.end());
    }
    // The total leaves out its own four bytes and is taken before the padding is added: one
    // 12-byte feature gives 48 + 16 - 4 = 60.
    const ULONG total = claimedTotal >= 0 ? static_cast<ULONG>(claimedTotal) : static_cast<ULONG>(d.size() - 4);
    d[0] = static_cast<UCHAR>(total >> 24);
    d[1] = static_cast<UCHAR>(total >> 16);
    d[2] = static_cast<UCHAR>(total >> 8);
    d[3] = static_cast<UCHAR>(total);
    // Pads short replies to 512 bytes and never cuts a longer one, so a feature that crosses byte
    // 512 is really there in memory and a reader that goes too far would find it.
    d.resize(std::max<size_t>(d.size(), 512), 0);
    return d;
}

TEST(LockingFeatureTest, TheLockingFeatureIsFoundOnlyWithinTheReply) {
    // Bit 2 (0x04) means locked and bit 4 (0x10) means shadow MBR enabled, so 0x14 sets both. 0x01
    // sets neither, yet the feature still counts as found.
    const std::vector<UCHAR> lockedMbr = {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<UCHAR> unlocked = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        std::vector<UCHAR> reply;
        ULONG received;
        LockingState expected;
    };
    std::vector<UCHAR> padding(452, 0);  // a first feature that fills the reply up to byte 504
    std::vector<UCHAR> late = level0({{0x0001, padding}, {0x0002, lockedMbr}}, 0x1000);
    // A single locking feature ends at 48 + 4 + 12 = 64, beyond the 56 bytes received in one case.
    // A total of 20 puts the end at 24, before the first feature. In the late reply the feature
    // starts at 504 and ends at 520, so the claimed 0x1000 bytes must not carry the reader past
    // 512.
    const Case cases[] = {
        {"locked with shadow MBR after the TPer feature", level0({{0x0001, {0}}, {0x0002, lockedMbr}}), 512,
         {true, true, true}},
        {"unlocked", level0({{0x0002, unlocked}}), 512, {true, false, false}},
        {"no locking feature", level0({{0x0001, {0}}}), 512, {false, false, false}},
        {"total length 0", level0({{0x0002, lockedMbr}}, 0), 512, {false, false, false}},
        {"total length below the header: no underflow", level0({{0x0002, lockedMbr}}, 20), 512, {false, false, false}},
        {"feature beyond what arrived", level0({{0x0002, lockedMbr}}), 56, {false, false, false}},
        {"total claims more than 512: the feature ending past byte 512 is not read", late, 512, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LockingState got = readLockingFeature(c.reply.data(), c.received);
        EXPECT_EQ(got.found, c.expected.found);
        EXPECT_EQ(got.locked, c.expected.locked);
        EXPECT_EQ(got.mbrEnabled, c.expected.mbrEnabled);
    }
}

TEST(CapacityTest, ReadCapacityRepliesAndTheirRefusals) {
    // Last LBA 0xFFF makes 0x1000 blocks, and the block size is 0x200. Byte 13 is an exponent: 2^3
    // = 8 logical blocks make one physical block of 4096 bytes. Bytes 14 and 15 give the first
    // aligned LBA, 8.
    UCHAR rc16[32] = {0, 0, 0, 0, 0, 0, 0x0F, 0xFF, 0, 0, 0x02, 0, 0, 3, 0x00, 0x08};
    Capacity c = readCapacity16(rc16, 32);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.blocks, 0x1000u);
    EXPECT_EQ(c.logicalBlockSize, 512u);
    EXPECT_EQ(c.physicalBlockSize, 4096u);
    EXPECT_EQ(c.alignedOffset, 8u * 512);

    UCHAR allOnes[32];
    std::memset(allOnes, 0xFF, sizeof(allOnes));
    // The block count is the last LBA plus one, which would wrap to 0 here.
    EXPECT_FALSE(readCapacity16(allOnes, 32).valid) << "a last LBA of all ones is no capacity";
    UCHAR zeroBlock[32] = {0, 0, 0, 0, 0, 0, 0, 7};
    EXPECT_FALSE(readCapacity16(zeroBlock, 32).valid) << "block size 0";
    // The block size field ends with byte 11, so 12 bytes are the least that can hold it, and 11
    // fall one short.
    EXPECT_FALSE(readCapacity16(rc16, 11).valid) << "short reply";

    // The 10-byte form carries only the last LBA and the block size, so the physical size is
    // expected to equal the logical one and the aligned offset to be 0.
    UCHAR rc10[8] = {0, 0, 0x0F, 0xFF, 0, 0, 0x10, 0};
    c = readCapacity10(rc10, 8);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.blocks, 0x1000u);
    EXPECT_EQ(c.logicalBlockSize, 4096u);
    EXPECT_EQ(c.physicalBlockSize, 4096u);
    EXPECT_EQ(c.alignedOffset, 0u);
    EXPECT_FALSE(readCapacity10(rc10, 7).valid);
}

// The result is the smaller of the device's limit in bytes and the earlier limit, where a field of
// 0 means that the device names no limit.
TEST(BlockLimitsTest, AZeroMaximumKeepsTheEarlierLimitAndALargerOneNeverRaisesIt) {
    struct Case {
        ULONG field;
        ULONG blockSize;
        ULONG earlier;
        ULONG expected;
    };
    // 64 blocks of 512 bytes are 0x8000, which lowers the limit, while 0x10000 blocks are
    // 0x2000000 and leave it at 0x20000. In the last case the product does not fit 32 bits, and
    // the earlier limit must still come out.
    const Case cases[] = {
        {0, 512, 0x20000, 0x20000},       {64, 512, 0x20000, 0x8000},   {0x10000, 512, 0x20000, 0x20000},
        {16, 4096, 0x20000, 0x10000},     {0xFFFFFFFF, 4096, 0x200000, 0x200000},
    };
    for (const Case& c : cases) {
        UCHAR page[64] = {};
        page[8] = static_cast<UCHAR>(c.field >> 24);
        page[9] = static_cast<UCHAR>(c.field >> 16);
        page[10] = static_cast<UCHAR>(c.field >> 8);
        page[11] = static_cast<UCHAR>(c.field);
        page[27] = 0x40;
        const BlockLimits got = readBlockLimits(page, 60, c.blockSize, c.earlier);
        EXPECT_EQ(got.maxTransfer, c.expected) << c.field << " blocks of " << c.blockSize;
        EXPECT_EQ(got.maxUnmapLbaCount, 0x40u);
    }
    UCHAR page[64] = {};
    // Eight bytes stop just before the transfer limit, which starts at byte 8, so the earlier 77
    // comes back as it was.
    EXPECT_EQ(readBlockLimits(page, 8, 512, 77).maxTransfer, 77u) << "a short page changes nothing";
}

// The model field takes words 27 to 46, bytes 54 to 93, padded with spaces. The text given may
// have at most 40 characters.
std::vector<UCHAR> identifyWithModel(const char* model) {
    std::vector<UCHAR> id(512, 0);
    char text[40];
    std::memset(text, ' ', 40);
    std::memcpy(text, model, std::strlen(model));
    for (int i = 0; i < 40; i += 2) {  // ATA strings hold each pair swapped
        id[54 + i] = static_cast<UCHAR>(text[i + 1]);
        id[54 + i + 1] = static_cast<UCHAR>(text[i]);
    }
    return id;
}

TEST(AtaStringTest, ModelLosesItsLeadingWord) {
    struct Case {
        const char* identify;
        const char* model;
    };
    // Leading spaces are passed over before the first word is dropped. LONGVENDORNAME has no space
    // among its first eight characters, so just those eight go and ORNAME X remains.
    const Case cases[] = {
        {"HBXSIM DISK 512", "DISK 512"},
        {"  ACME SSD", "SSD"},
        {"LONGVENDORNAME X", "ORNAME X"},
        {"A B", "B"},
    };
    for (const Case& c : cases) {
        std::vector<UCHAR> id = identifyWithModel(c.identify);
        // The result fills all 40 bytes without a terminator, so the string below is built with an
        // explicit length.
        char model[40];
        ataModelFromIdentify(id.data(), model);
        std::string got(model, 40);
        // Trims trailing blanks and NULs. The set is given its length of 2, because it would
        // otherwise end at the NUL.
        got = got.substr(0, got.find_last_not_of(std::string(" \0", 2)) + 1);
        EXPECT_EQ(got, c.model) << c.identify;
    }
    // Three bytes hold one whole word, so B A comes out as AB and the two x bytes after it must
    // stay untouched.
    UCHAR swapped[4] = {'B', 'A', 'D', 'C'};
    char out[5] = {'x', 'x', 'x', 'x', 0};
    copyAtaStringSwapped(out, swapped, 3);
    EXPECT_STREQ(out, "ABxx") << "an odd count copies whole words only";
}

}  // namespace
}  // namespace transport
