// The parser as the gate for images read from disks: acceptance of versions
// and attributes, checksum, and every structural rule that keeps a walk inside
// the image.
#include <gtest/gtest.h>

#include <functional>

#include "metadata/MpbImages.h"
#include "raid/metadata/MpbParser.h"

namespace {

// As in the builder's test, the top byte is widened before the shift to keep it out of an int's
// sign bit.
ULONG get32le(const std::vector<UCHAR>& b, size_t off) { return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | ULONG(b[off + 3]) << 24; }
void put32(std::vector<UCHAR>& b, size_t off, ULONG v) {
    for (int i = 0; i < 4; ++i) b[off + i] = UCHAR(v >> (8 * i));
}

// The vector's length is what the caller claims to have read, while the upper bound stays
// kMpbBound. Shortening the vector thus imitates a short read. Without `out` the layout goes to a
// local and is dropped.
MpbVerdict parse(std::vector<UCHAR>& image, MpbFault* fault = nullptr, MpbLayout* out = nullptr) {
    MpbLayout layout{};
    MpbVerdict v = MpbParser::parse(image.data(), ULONG(image.size()), kMpbBound, out ? out : &layout, fault);
    return v;
}

TEST(MpbAcceptance, VersionsAndAttributes) {
    struct Case {
        const char* version;
        ULONG attributes;
        bool acceptable;
    };
    // From "1.3.00" on, an attribute bit outside the known set refuses the image: 0x90000000 fails
    // on 0x10000000, and 0xAF0000FF fails on 0x80. All entries keep bit 31 set, so the checksum is
    // consulted each time.
    const Case cases[] = {
        {"1.2.06", 0x90000000, true},  // older versions: attributes meant nothing yet
        {"1.0.00", 0xFFFFFFFF, true},
        {"1.3.00", 0x90000000, false},
        {"1.3.00", 0xAF00007F, true},
        {"1.4.01", 0xAF00007F, true},
        {"1.4.01", 0xAF0000FF, false},
        {"1.4.00", 0x80000000, false},  // unknown text between the known ones
        {"1.5.00", 0x80000000, false},
        {"2.0.00", 0x80000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::vector<UCHAR> image = buildImage(testArray(1, 2));
        std::memcpy(&image[0x18], c.version, 7);
        put32(image, 0x34, c.attributes);
        // The header was edited after the build, so the sum is renewed; otherwise a stale checksum
        // could hide the verdict on version and attributes.
        Mpb::updateChecksum(image.data());
        EXPECT_EQ(Mpb::isAcceptable(image.data()), c.acceptable);
        EXPECT_EQ(parse(image), c.acceptable ? MpbVerdict::Valid : MpbVerdict::UpRev);
    }
}

TEST(MpbAcceptance, SignatureChecksumAndSize) {
    std::vector<UCHAR> image = buildImage(testArray(5, 3));
    MpbFault fault;
    ASSERT_EQ(parse(image, &fault), MpbVerdict::Valid);

    std::vector<UCHAR> foreign = image;
    // The signature is judged first: a foreign sector is not called corrupted, although its
    // checksum no longer fits either.
    foreign[0] = 0;
    EXPECT_EQ(parse(foreign), MpbVerdict::NotMetadata);

    std::vector<UCHAR> flipped = image;
    // With three disks, offset 300 lies in the second disk entry, which spans 264 to 311. No
    // structural rule minds this bit, so only the checksum can notice it, as the next step proves.
    flipped[300] ^= 1;
    EXPECT_EQ(parse(flipped, &fault), MpbVerdict::Corrupted);
    EXPECT_EQ(fault, MpbFault::Checksum);
    // Without bit 31 the checksum is not consulted.
    put32(flipped, 0x34, 0);
    EXPECT_EQ(parse(flipped), MpbVerdict::Valid);

    std::vector<UCHAR> huge = image;
    // A size over the bound counts as a newer format and not as damage, so the verdict is UpRev.
    put32(huge, 0x24, kMpbBound + 4);
    EXPECT_EQ(parse(huge), MpbVerdict::UpRev);

    std::vector<UCHAR> tiny = image;
    // Smaller than the 216-byte header, so no image could have this size.
    put32(tiny, 0x24, 100);
    EXPECT_EQ(parse(tiny, &fault), MpbVerdict::Corrupted);
    EXPECT_EQ(fault, MpbFault::ImageSize);

    // Only the anchor was read: the stated size is beyond what the caller holds.
    std::vector<UCHAR> anchor(image.begin(), image.begin() + 216);
    EXPECT_EQ(parse(anchor, &fault), MpbVerdict::Corrupted);
    EXPECT_EQ(fault, MpbFault::ShortBuffer);
}

TEST(MpbAcceptance, NormalizeSerials) {
    std::vector<UCHAR> image = buildImage(testArray(1, 2));
    // Spaces and bytes outside printable ASCII are dropped wherever they stand, and the rest
    // closes up. The zero ends the serial, so the Q behind it is lost.
    const UCHAR serial[16] = {' ', ' ', 'A', 'B', ' ', '1', '2', 0x7F, 0xC3, 'Z', 0, 'Q'};
    std::memcpy(&image[216], serial, 16);
    Mpb::normalizeSerials(image.data());
    const UCHAR expected[16] = {'A', 'B', '1', '2', 'Z'};
    // All 16 bytes are compared, so what the shortened serial leaves behind must have been cleared
    // to zero.
    EXPECT_EQ(std::memcmp(&image[216], expected, 16), 0);
    EXPECT_EQ(parse(image), MpbVerdict::Valid);  // checksum follows the change
}

// Offsets in the image of testArray(level, disks) with one volume.
size_t devAt(ULONG disks) { return 216 + 48 * disks; }
// The first map follows 112 bytes into the volume record: with two disks the record is at 312 and
// the map at 424.
size_t firstMapAt(ULONG disks) { return devAt(disks) + 112; }

TEST(MpbParser, StructuralRulesRefuseHostileImages) {
    struct Case {
        const char* what;
        UCHAR level;
        UCHAR disks;
        std::function<void(std::vector<UCHAR>&)> poke;
        MpbFault fault;
    };
    // Which rule answers depends on what the enlarged table runs into. Six members on a two-disk
    // map need 16 more bytes, just the length of the log, so log bytes are read as member numbers
    // and MemberIndex results. With the log removed and the image 16 bytes shorter, the same count
    // passes the end and gives RaidDevBounds. The serial " SER0 " counts as a duplicate because
    // spaces do not tell disks apart.
    const Case cases[] = {
        {"disk table past the image", 1, 2, [](auto& b) { b[0x38] = 200; }, MpbFault::DiskTable},
        {"raid-device entries past the image", 1, 2, [](auto& b) { b[0x39] = 2; }, MpbFault::RaidDevBounds},
        {"seven members", 0, 2, [](auto& b) { b[firstMapAt(2) + 16] = 7; }, MpbFault::MemberCount},
        {"member table over the log area", 0, 2, [](auto& b) { b[firstMapAt(2) + 16] = 6; }, MpbFault::MemberIndex},
        {"member table past the image", 0, 2, [](auto& b) { put32(b, 0x48, 0); put32(b, 0x24, get32le(b, 0x24) - 16); b[firstMapAt(2) + 16] = 6; },
         MpbFault::RaidDevBounds},
        {"level 2", 0, 2, [](auto& b) { b[firstMapAt(2) + 15] = 2; }, MpbFault::Level},
        {"level 60", 0, 2, [](auto& b) { b[firstMapAt(2) + 15] = 60; }, MpbFault::Level},
        {"strip 4", 0, 2, [](auto& b) { b[firstMapAt(2) + 12] = 4; }, MpbFault::Strip},
        {"strip 96", 0, 2, [](auto& b) { b[firstMapAt(2) + 12] = 96; }, MpbFault::Strip},
        {"strip 768", 0, 2, [](auto& b) { b[firstMapAt(2) + 12] = 0; b[firstMapAt(2) + 13] = 3; }, MpbFault::Strip},
        {"strip 65535", 0, 2, [](auto& b) { b[firstMapAt(2) + 12] = 0xFF; b[firstMapAt(2) + 13] = 0xFF; }, MpbFault::Strip},
        {"strip 0", 0, 2, [](auto& b) { b[firstMapAt(2) + 12] = 0; }, MpbFault::Strip},
        {"no domains", 1, 2, [](auto& b) { b[firstMapAt(2) + 17] = 0; }, MpbFault::Domains},
        {"member beyond the disk table", 1, 2, [](auto& b) { b[firstMapAt(2) + 48 + 4] = 2; }, MpbFault::MemberIndex},
        {"seven sub-volumes", 10, 4, [](auto& b) { b[devAt(4) + 33] = 7; }, MpbFault::SubVolumeCount},
        {"spanning map with more members than records", 10, 4, [](auto& b) { b[devAt(4) + 33] = 1; },
         MpbFault::SubVolumeCount},
        {"sub-volume record cut short by the image size", 10, 4,
         [](auto& b) { put32(b, 0x48, 0); put32(b, 0x24, get32le(b, 0x24) - 16 - 10); }, MpbFault::RaidDevBounds},
        {"sub-volume that spans again", 10, 4, [](auto& b) { b[firstMapAt(4) + 56 + 32 + 15] = 10; }, MpbFault::Level},
        {"migrating with no room for the second map", 0, 2, [](auto& b) { b[devAt(2) + 80 + 8] = 1; },
         MpbFault::RaidDevBounds},
        {"log size 7", 1, 2, [](auto& b) { put32(b, 0x48, 7); }, MpbFault::BbmLogSize},
        {"log size 2048", 1, 2, [](auto& b) { put32(b, 0x48, 2048); }, MpbFault::BbmLogSize},
        {"log past the image", 1, 2, [](auto& b) { put32(b, 0x48, 24); }, MpbFault::BbmLogSize},
        {"log entry naming no member", 1, 2, [](auto& b) { b[get32le(b, 0x24) - 8 + 1] = 2; }, MpbFault::BbmLogMember},
        // What the image says must be possible on the disks it names.
        {"two entries of one disk", 0, 2, [](auto& b) { std::memcpy(&b[216 + 48], " SER0 ", 6); }, MpbFault::DuplicateSerial},
        {"a disk twice in one map", 0, 2, [](auto& b) { b[firstMapAt(2) + 48 + 4] = 0; }, MpbFault::DuplicateMember},
        {"a disk in two spans", 10, 4, [](auto& b) { b[firstMapAt(4) + 56 + 32 + 56 + 32 + 48] = 0; },
         MpbFault::DuplicateMember},
        {"no members", 0, 2, [](auto& b) { b[firstMapAt(2) + 16] = 0; }, MpbFault::MapShape},
        {"failed member beyond the map", 0, 2, [](auto& b) { b[firstMapAt(2) + 18] = 2; }, MpbFault::MapShape},
        {"more mirror copies than members", 1, 2, [](auto& b) { b[firstMapAt(2) + 17] = 3; }, MpbFault::MapShape},
        {"RAID 5 of one member", 5, 3, [](auto& b) { b[firstMapAt(3) + 16] = 1; put32(b, devAt(3) + 16, 400000); },
         MpbFault::MapShape},
        {"size with its high dword set", 0, 2, [](auto& b) { put32(b, devAt(2) + 20, 1); }, MpbFault::VolumeSize},
        {"size one sector past its maps", 0, 2, [](auto& b) { put32(b, devAt(2) + 16, 1000001); }, MpbFault::VolumeSize},
        {"mirror size past one copy", 1, 2, [](auto& b) { put32(b, devAt(2) + 16, 500001); }, MpbFault::VolumeSize},
        {"extent into the reserved area", 0, 2, [](auto& b) { put32(b, firstMapAt(2) + 4, 1000000 - 417 + 1); },
         MpbFault::Extent},
        {"start past the disk", 0, 2, [](auto& b) { put32(b, firstMapAt(2) + 20, 1); }, MpbFault::Extent},
        {"capacity of a member shrunk", 0, 2, [](auto& b) { put32(b, 216 + 48 + 16, 500000); }, MpbFault::Extent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArray array = testArray(c.level, c.disks);
        // Gives each image a log of 16 bytes at its very end, the last 8 being the entry. The log
        // cases and the pokes that subtract 16 from the size depend on it.
        array.bbm.push_back({0, 5000, 5000});
        std::vector<UCHAR> image = buildImage(array);
        ASSERT_FALSE(image.empty());
        c.poke(image);
        // Without a renewed checksum every poke would be reported as Checksum and no structural
        // rule would be reached.
        Mpb::updateChecksum(image.data());
        MpbFault fault = MpbFault::None;
        EXPECT_EQ(parse(image, &fault), MpbVerdict::Corrupted);
        EXPECT_EQ(fault, c.fault);
    }
}

// A map of whole strips: `perMember` sectors of each member, as many data
// stripes as they hold.
void shapeMap(MpbMapRecord& map, USHORT strip, ULONG64 perMember) {
    // Does not divide by mirror copies, so it suits only maps that keep a single copy. Sectors
    // beyond the last whole strip are not counted as a stripe.
    map.stripSectors = strip;
    map.sectorsPerMember = perMember;
    map.dataStripes = perMember / strip;
}

TEST(MpbParser, LayoutsThatFitTheirDisksAreAccepted) {
    struct Case {
        const char* what;
        std::function<void(TestArray&)> shape;
    };
    const Case cases[] = {
        {"strip of 512 sectors", [](TestArray& a) {
             // 500000 sectors are not a whole number of 512-sector strips, so the share is lowered
             // to 976 strips, 499712 sectors, and the volume's size follows it.
             shapeMap(a.devs[0].vol.maps[0], 512, 976 * 512);
             a.devs[0].size = 2 * 976 * 512;
         }},
        {"strip of 32768 sectors", [](TestArray& a) {
             shapeMap(a.devs[0].vol.maps[0], 0x8000, 15 * 0x8000);
             a.devs[0].size = 2 * 15 * 0x8000;
         }},
        {"extent ending where the reserved area starts", [](TestArray& a) {
             // The last 417 sectors of a disk are reserved. An extent from 0 may therefore be
             // 999583 long, and one sector more is the Extent case of the table above.
             a.devs[0].vol.maps[0].sectorsPerMember = 1000000 - 417;
         }},
        {"second volume right behind the first", [](TestArray& a) {
             // The first volume covers sectors 0 to 499999 of each disk, so a start at 500000
             // touches it without sharing a sector. The end, 756000, is still on the disk.
             MpbMapRecord map = testMap(0, 2, kTestStrip, 256000);
             map.firstLba = 500000;
             a.devs.push_back(testDev("Next", 512000, map));
         }},
        {"volume smaller than its maps", [](TestArray& a) { a.devs[0].size = 1; }},
        {"last strip partly on the first member", [](TestArray& a) {
             // Member sectors that end inside a strip hold the first part of
             // that strip's row.
             a.devs[0].vol.maps[0].sectorsPerMember = 500000 - 8;
             a.devs[0].vol.maps[0].dataStripes = 15624;
             // Each member has 499992 sectors: 15624 strips of 32 and 24 left over. The first
             // member's 24 continue the volume, so it may reach 999936 + 24 = 999960 sectors.
             a.devs[0].size = 2 * 15624 * kTestStrip + kTestStrip - 8;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArray array = testArray(0, 2);
        c.shape(array);
        std::vector<UCHAR> image = buildImage(array);
        ASSERT_FALSE(image.empty());
        MpbFault fault = MpbFault::None;
        EXPECT_EQ(parse(image, &fault), MpbVerdict::Valid);
        EXPECT_EQ(fault, MpbFault::None);
    }
}

// Every shape a level may have, as large as it may be: the parser's rules
// refuse nothing this system writes.
TEST(MpbParser, EveryLevelAtItsFullSizeIsAccepted) {
    struct Case {
        UCHAR level;
        UCHAR disks;
        UCHAR copies;  // level 1 only
    };
    const Case cases[] = {
        {0, 1, 1}, {0, 6, 1}, {1, 2, 2}, {1, 3, 3}, {1, 4, 2}, {1, 6, 2}, {1, 6, 3}, {3, 3, 1}, {3, 6, 1},
        {5, 3, 1}, {5, 6, 1}, {10, 4, 0}, {30, 6, 0}, {50, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << int(c.level) << ", " << int(c.disks) << " disks, "
                                        << int(c.copies) << " copies");
        TestArray array = testArray(c.level, c.disks);
        // testArray makes every mirror two copies with the size of one member, so other shapes are
        // set here. Six disks in two copies hold three members' worth, 1500000 sectors.
        if (c.level == 1) {
            array.devs[0].vol.maps[0].domains = c.copies;
            array.devs[0].size = kTestPerMember * (c.disks / c.copies);
        }
        std::vector<UCHAR> image = buildImage(array);
        ASSERT_FALSE(image.empty());
        MpbFault fault = MpbFault::None;
        EXPECT_EQ(parse(image, &fault), MpbVerdict::Valid);
        EXPECT_EQ(fault, MpbFault::None);

        // One sector more than the members hold.
        array.devs[0].size += 1;
        image = buildImage(array);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(parse(image, &fault), MpbVerdict::Corrupted);
        EXPECT_EQ(fault, MpbFault::VolumeSize);
    }
}

// Forged images: a shape the volume's level cannot have, or a volume larger
// than its members hold. Each is refused with its own fault before anything
// is built from it.
TEST(MpbParser, MapsALevelCannotHaveAreRefused) {
    struct Case {
        const char* what;
        UCHAR level;
        UCHAR disks;
        std::function<void(TestArray&)> forge;
        MpbFault fault;
    };
    // Both helpers return references into the array, so a forgery changes the very record that is
    // built. The references hold only while the device list is not resized.
    auto first = [](TestArray& a) -> MpbMapRecord& { return a.devs[0].vol.maps[0]; };
    auto span = [](TestArray& a, ULONG s) -> MpbMapRecord& { return a.devs[0].subVolumes[s].maps[0]; };
    // The records are forged before the build, so each image carries a correct checksum and only
    // the parser's rules can refuse it. Sizes are chosen to isolate a rule: RAID 5 with one data
    // stripe fewer holds 15624 * 32 * 2 = 999936 sectors, so its 1000000 no longer fit although
    // the members have room.
    const Case cases[] = {
        // Read as a stripe set as wide as its members: writes past one
        // member's room went to the other member only.
        {"RAID 1 of one copy, both members' size", 1, 2, [&](TestArray& a) {
             first(a).domains = 1;
             // The size matches what a two-member stripe set would hold, so the numbers agree with
             // each other and only the rule on copies can catch it.
             a.devs[0].size = 2 * kTestPerMember;
         }, MpbFault::Copies},
        {"RAID 1 of one copy, one member's size", 1, 2, [&](TestArray& a) { first(a).domains = 1; }, MpbFault::Copies},
        {"RAID 1 of four copies", 1, 4, [&](TestArray& a) { first(a).domains = 4; }, MpbFault::Copies},
        {"RAID 0 keeping two copies", 0, 2, [&](TestArray& a) { first(a).domains = 2; }, MpbFault::Copies},
        {"RAID 5 keeping two copies", 5, 4, [&](TestArray& a) { first(a).domains = 2; }, MpbFault::Copies},
        {"RAID 5 of two members", 5, 2, [](TestArray&) {}, MpbFault::MapShape},
        {"RAID 3 of two members", 3, 2, [](TestArray&) {}, MpbFault::MapShape},
        {"map state 7", 0, 2, [&](TestArray& a) { first(a).state = 7; }, MpbFault::MapState},
        {"span in state 4", 50, 6, [&](TestArray& a) { span(a, 1).state = 4; }, MpbFault::MapState},
        {"RAID 5 data stripes past the member sectors", 5, 3, [&](TestArray& a) { first(a).dataStripes += 1; },
         MpbFault::DataStripes},
        {"RAID 50 span data stripes past the member sectors", 50, 6,
         [&](TestArray& a) { span(a, 0).dataStripes += 1; }, MpbFault::DataStripes},
        // The parity map's journal lies behind its data stripes.
        {"RAID 5 data reaching into its journal", 5, 3, [&](TestArray& a) { first(a).dataStripes -= 1; },
         MpbFault::VolumeSize},
        {"RAID 0 data past the part of a strip the members have", 0, 2, [&](TestArray& a) {
             first(a).sectorsPerMember -= 8;
             first(a).dataStripes -= 1;
             // The members total 999984 sectors, but of the last, partial row only the first
             // member's 24 count. The limit is 999960, so this is 24 too many.
             a.devs[0].size = 2 * first(a).sectorsPerMember;
         }, MpbFault::VolumeSize},
        {"RAID 10 past one copy", 1, 4, [](TestArray& a) { a.devs[0].size = 2 * kTestPerMember + 1; },
         MpbFault::VolumeSize},
        // A spanning volume is striped over all spans row by row.
        // Its spans' data together would hold it, but the short span ends it
        // after half its rows.
        {"RAID 50 with a short span", 50, 6, [&](TestArray& a) {
             // The spans' data adds up to 1000000 + 500000, exactly the size set next. Rows need
             // both spans, though, so they end at the short one, after about 1000000 sectors.
             shapeMap(span(a, 1), kTestStrip, kTestPerMember / 2);
             a.devs[0].size = 3 * kTestPerMember;
         }, MpbFault::VolumeSize},
        {"RAID 50 with a RAID 0 span", 50, 6, [&](TestArray& a) { span(a, 1).level = 0; }, MpbFault::SpanShape},
        {"RAID 30 over RAID 5 spans", 30, 6, [&](TestArray& a) {
             // Both spans are changed so that they agree with each other; what is refused is their
             // mismatch with the volume's own level.
             span(a, 0).level = 5;
             span(a, 1).level = 5;
         }, MpbFault::SpanShape},
        {"RAID 50 spans of different strips", 50, 6,
         [&](TestArray& a) { shapeMap(span(a, 1), 2 * kTestStrip, kTestPerMember); }, MpbFault::SpanShape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArray array = testArray(c.level, c.disks);
        c.forge(array);
        std::vector<UCHAR> image = buildImage(array);
        // The builder has to accept these records, or the parser would have nothing to judge. Its
        // own checks are narrower than the parser's.
        ASSERT_FALSE(image.empty());
        MpbFault fault = MpbFault::None;
        EXPECT_EQ(parse(image, &fault), MpbVerdict::Corrupted);
        EXPECT_EQ(fault, c.fault);
    }
}

TEST(MpbParser, TwoVolumesOnTheSameSectorsAreRefused) {
    TestArray array = testArray(0, 2);
    MpbMapRecord map = testMap(0, 2, kTestStrip, 250000);
    // The first volume ends with sector 499999, so the two share exactly that one sector on each
    // disk.
    map.firstLba = 499999;
    array.devs.push_back(testDev("Over", 500000, map));
    std::vector<UCHAR> image = buildImage(array);
    ASSERT_FALSE(image.empty());
    MpbFault fault = MpbFault::None;
    EXPECT_EQ(parse(image, &fault), MpbVerdict::Corrupted);
    EXPECT_EQ(fault, MpbFault::Overlap);
}

// parse judges extents by the capacities written in the image, checkFits by those passed in, one
// for each disk-table entry. It works from the layout, so it needs one filled by a successful
// parse of the same image.
TEST(MpbParser, TheLayoutIsCheckedAgainstTheDisksThatArePresent) {
    std::vector<UCHAR> image = buildImage(testArray(0, 2));
    MpbLayout layout{};
    ASSERT_EQ(parse(image, nullptr, &layout), MpbVerdict::Valid);
    const ULONG64 recorded[2] = {1000000, 1000000};
    EXPECT_EQ(MpbParser::checkFits(image.data(), layout, recorded), MpbFault::None);
    // The extent needs 500000 sectors and the 417 reserved ones behind it, so this drive is one
    // sector short.
    const ULONG64 smaller[2] = {1000000, 500000 + 416};
    EXPECT_EQ(MpbParser::checkFits(image.data(), layout, smaller), MpbFault::Extent) << "a drive smaller than recorded";
    // A capacity of zero does not mean "skip this disk"; it is refused like a disk that is too
    // small.
    const ULONG64 unknown[2] = {0, 0};
    EXPECT_EQ(MpbParser::checkFits(image.data(), layout, unknown), MpbFault::Extent);
}

TEST(MpbParser, LayoutOfAValidImage) {
    TestArray array = testArray(10, 4);
    // 300 sectors are more than one log entry can cover, so the range is split into 256 and 44.
    // The start lies above 32 bits, so the test also covers the upper part of the address.
    array.bbm.push_back({3, 0x123456789AULL, 0x123456789AULL + 299});
    std::vector<UCHAR> image = buildImage(array);
    MpbLayout layout{};
    ASSERT_EQ(parse(image, nullptr, &layout), MpbVerdict::Valid);
    EXPECT_EQ(layout.diskCount, 4u);
    EXPECT_EQ(layout.raidDevCount, 1u);
    EXPECT_EQ(layout.firstRaidDev, devAt(4));
    // With a single volume and the log kept apart, the entries end where that volume's record
    // ends.
    EXPECT_EQ(layout.entriesEnd, devAt(4) + mpbRaidDevLength(image.data() + devAt(4)));
    EXPECT_TRUE(layout.bbmLogPresent);
    EXPECT_EQ(layout.bbmLogEntries, 2u);
    BbmLogRange second = BbmLogFormat::entry(image.data() + layout.bbmLogOffset, 1);
    EXPECT_EQ(second.member, 3u);
    EXPECT_EQ(second.first, 0x123456789AULL + 256);
    EXPECT_EQ(second.last, 0x123456789AULL + 299);

    // The array is as long as the stored name field and zero-filled behind the text, matching the
    // zero padding in the record.
    char name[16] = "Vol10";
    // The result points into the image itself, so it is valid only as long as the image's buffer
    // is.
    EXPECT_EQ(findMpbRaidDevByName(image.data(), name), image.data() + devAt(4));
    char other[16] = "Nope";
    EXPECT_EQ(findMpbRaidDevByName(image.data(), other), nullptr);
    EXPECT_EQ(findMpbRaidDevByName(image.data(), nullptr), nullptr);

    // A log area without its signature is no log, and no reason to refuse.
    image[layout.bbmLogOffset] ^= 0xFF;
    Mpb::updateChecksum(image.data());
    // The same layout is passed again while it still says that a log is present, so the parser has
    // to clear that itself.
    ASSERT_EQ(parse(image, nullptr, &layout), MpbVerdict::Valid);
    EXPECT_FALSE(layout.bbmLogPresent);
}

}  // namespace
