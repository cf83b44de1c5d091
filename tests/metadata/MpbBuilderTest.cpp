// The builder against images laid out by hand from the format's tables, the
// version and attribute rules, lineage numbers and the refusals.
#include <gtest/gtest.h>

#include <functional>

#include "metadata/MpbImages.h"
#include "raid/metadata/MpbParser.h"

namespace {

// Bytes go in lowest first, so 0x80000000 stored at 0x34 becomes 00 00 00 80. The vector is not
// grown; it must already reach off + 4.
void put32(std::vector<UCHAR>& b, size_t off, ULONG v) {
    for (int i = 0; i < 4; ++i) b[off + i] = UCHAR(v >> (8 * i));
}
void put16(std::vector<UCHAR>& b, size_t off, ULONG v) {
    b[off] = UCHAR(v);
    b[off + 1] = UCHAR(v >> 8);
}
// The top byte is widened before its shift because, as a signed int, a byte of 0x80 or more would
// be shifted into the sign bit.
ULONG get32(const std::vector<UCHAR>& b, size_t off) {
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | ULONG(b[off + 3]) << 24;
}
// Dword 8 is offset 0x20, where finishHandImage stores the result. Leaving it out gives the same
// sum before and after the store. The addition wraps at 32 bits, and bytes past the last whole
// dword are not counted.
ULONG sum(const std::vector<UCHAR>& b, size_t size) {
    ULONG s = 0;
    for (size_t i = 0; i < size / 4; ++i) s += i == 8 ? 0 : get32(b, i * 4);
    return s;
}
// Reads up to the first zero byte, so it relies on the text at 0x18 being terminated inside the
// image.
std::string version(const std::vector<UCHAR>& b) { return std::string(reinterpret_cast<const char*>(&b[0x18])); }

// Header of a first store, finished with the lineage rule: the family comes
// from the checksum of the image as it stood with generation 1.
void finishHandImage(std::vector<UCHAR>& b, ULONG size, ULONG tick) {
    // The size goes in first because it is itself one of the summed dwords. The two family fields
    // must still be zero at the first sum, which holds as the caller starts from a zeroed buffer.
    put32(b, 0x24, size);
    put32(b, 0x2C, 1);
    put32(b, 0x44, 0);
    ULONG family = sum(b, size) + tick;
    put32(b, 0x28, family);
    put32(b, 0x40, family);
    // The generation steps back to 0 only after the family has been taken; doing it earlier would
    // give a different family from the builder's.
    put32(b, 0x2C, 0);
    put32(b, 0x44, 1);
    // Must stay the last write: it covers every other field, the family included.
    put32(b, 0x20, sum(b, size));
}

// The signature's 24 characters fill the space up to 0x18 with no terminator. The version's seven
// bytes are six characters and the zero that version() stops at.
void handHeader(std::vector<UCHAR>& b, const char* ver, ULONG attributes, UCHAR disks, UCHAR devs) {
    std::memcpy(&b[0], "Tavix Raid QOB Cfg Sig. ", 24);
    std::memcpy(&b[0x18], ver, 7);
    put32(b, 0x30, devs ? 4600 : 0);
    put32(b, 0x34, attributes);
    b[0x38] = disks;
    b[0x39] = devs;
    b[0x3A] = devs ? 2 : 0;
}

// The serial is copied without a terminator, so the unused part of its 16 bytes is whatever the
// buffer held. The zeroed buffer supplies the padding.
void handDisk(std::vector<UCHAR>& b, size_t off, const char* serial, ULONG cap, ULONG addr, ULONG flags) {
    std::memcpy(&b[off], serial, std::strlen(serial));
    put32(b, off + 16, cap);
    put32(b, off + 20, addr);
    put32(b, off + 24, flags);
}

// Map at `off`; returns its end.
size_t handMap(std::vector<UCHAR>& b, size_t off, UCHAR level, std::vector<ULONG> members, USHORT strip,
               ULONG perMember, UCHAR domains, bool writeMembers = true, UCHAR count = 0) {
    put32(b, off + 4, perMember);
    // With 500000 sectors and a strip of 32 this is 15625, and for a mirror of two copies 7812,
    // the half strip being dropped.
    put32(b, off + 8, perMember / strip / (level == 1 && domains > 1 ? domains : 1));  // one copy's strips
    put16(b, off + 12, strip);
    b[off + 15] = level;
    // A spanning map has no disks of its own to list, so its caller passes an empty list with an
    // explicit count and the slots stay zero.
    b[off + 16] = count ? count : UCHAR(members.size());
    b[off + 17] = domains;
    b[off + 18] = 0xFF;
    if (writeMembers) {
        for (size_t i = 0; i < members.size(); ++i) put32(b, off + 48 + 4 * i, members[i]);
    }
    // The slots count even when nothing was written to them: a spanning map of two spans still
    // takes 48 + 8 = 56 bytes.
    return off + 48 + 4 * (count ? count : members.size());
}

// Each array is built once by the builder and once by hand, and the two must agree in every byte
// up to the stated size. A change of layout in the builder therefore has to be repeated in the
// hand helpers.
TEST(MpbBuilder, GoldenImagesOfEachLevel) {
    struct Case {
        UCHAR level;
        UCHAR disks;
        const char* version;
        ULONG attributes;
    };
    const Case cases[] = {
        {0, 2, "1.0.00", 0x80000000},
        {1, 2, "1.1.00", 0x80000000},
        {5, 3, "1.2.02", 0x80000000},
        {10, 4, "1.0.00", 0x80000000},  // legacy rule reads the spanning map: 2 members
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.level));
        TestArray array = testArray(c.level, c.disks);
        std::vector<UCHAR> built = buildImage(array);
        ASSERT_FALSE(built.empty());

        // Starting from zeros means that every byte the helpers leave alone is also checked, as a
        // zero the builder has to produce.
        std::vector<UCHAR> hand(kMpbBound, 0);
        handHeader(hand, c.version, c.attributes, c.disks, 1);
        // Disk entries of 48 bytes start right behind the 216-byte header, so with three disks the
        // volume record begins at 216 + 144 = 360.
        size_t off = 216;
        for (UCHAR i = 0; i < c.disks; ++i, off += 48) {
            char serial[5] = {'S', 'E', 'R', char('0' + i), 0};
            handDisk(hand, off, serial, 1000000, 0x100 * i, 0x3A);
        }
        size_t dev = off;
        // Members' worth of user data: one for the mirror, 2 of 3 for RAID 5, 2 of 4 for RAID 10.
        // The RAID 5 volume is thus 1000000 sectors.
        ULONG dataMembers = c.level == 1 ? 1 : c.level == 5 ? c.disks - 1 : c.level == 10 ? c.disks / 2 : c.disks;
        std::memcpy(&hand[dev], c.level == 10 ? "Vol10" : "Vol", c.level == 10 ? 5 : 3);
        put32(hand, dev + 16, 500000 * dataMembers);
        // testDev sets the cache policy to 0xFFFFFFFF, which has to come out as zero in this byte.
        hand[dev + 43] = 0;
        hand[dev + 80 + 11] = 0xFF;
        std::vector<ULONG> members;
        for (ULONG i = 0; i < c.disks; ++i) members.push_back(i);
        size_t end;
        if (c.level == 10) {
            hand[dev + 33] = 2;
            end = handMap(hand, dev + 112, 10, {}, kTestStrip, 500000, 1, false, 2);
            // Each sub-volume is a 32-byte head followed by its own map. With four disks the top
            // map ends at 576, so the spans' maps start at 608 and 696 and the image ends at 752.
            for (ULONG s = 0; s < 2; ++s) {
                hand[end + 11] = 0xFF;
                end = handMap(hand, end + 32, 1, {2 * s, 2 * s + 1}, kTestStrip, 500000, 2);
            }
        } else {
            end = handMap(hand, dev + 112, c.level, members, kTestStrip, 500000, c.level == 1 ? 2 : 1);
        }
        // Tick 7 has to equal buildImage's default; another value would change the family and with
        // it the checksum.
        finishHandImage(hand, ULONG(end), 7);
        EXPECT_EQ(get32(built, 0x24), end);
        EXPECT_EQ(version(built), c.version);
        EXPECT_EQ(std::vector<UCHAR>(built.begin(), built.begin() + end), std::vector<UCHAR>(hand.begin(), hand.begin() + end));
    }
}

TEST(MpbBuilder, VersionAndAttributeRules) {
    // RAID 1 of two: legacy "1.1.00"; a bad-block entry forces the extended rule.
    TestArray mirror = testArray(1, 2);
    std::vector<UCHAR> plain = buildImage(mirror);
    EXPECT_EQ(version(plain), "1.1.00");
    EXPECT_EQ(get32(plain, 0x34), 0x80000000u);
    mirror.bbm.push_back({1, 1000, 1000});
    std::vector<UCHAR> withLog = buildImage(mirror);
    EXPECT_EQ(version(withLog), "1.3.00");
    // The low 2 comes with the extended rule for a mirror, as the two-volume case below shows
    // without a log. The log itself adds 0x08000000.
    EXPECT_EQ(get32(withLog, 0x34), 0x88000002u);
    EXPECT_EQ(get32(withLog, 0x48), 16u);

    TestArray big = testArray(0, 2);
    // The first size that needs more than 32 bits. The builder does not weigh it against the maps,
    // which hold far less; that check belongs to the parser.
    big.devs[0].size = 0x100000000ULL;
    std::vector<UCHAR> large = buildImage(big);
    EXPECT_EQ(get32(large, 0x34), 0xA0000001u);
    EXPECT_EQ(version(large), "1.3.00");

    TestArray five = testArray(0, 5);
    EXPECT_EQ(version(buildImage(five)), "1.2.04");

    TestArray extended = testArray(1, 2);
    extended.devs[0].status = MpbDev::StatusExtended;
    std::vector<UCHAR> ext = buildImage(extended);
    EXPECT_EQ(version(ext), "1.4.01");
    EXPECT_EQ(get32(ext, 0x34), 0x81000002u);

    TestArray cached = testArray(0, 2);
    cached.devs[0].cacheMode = 2;
    cached.disks[0].capacity = 0x100000000ULL;
    cached.disks[0].flags |= MpbDiskFlag::Detected;
    // Compared with a plain extended RAID 0, which would carry 0x80000001, the cache mode and the
    // disk changes together add 0x06000000.
    EXPECT_EQ(get32(buildImage(cached), 0x34), 0x86000001u);

    // Two volumes of one array take the extended rule unless the start-up
    // parameter keeps legacy versions.
    TestArray two = testArray(1, 2);
    // The copy keeps the same maps, so both volumes claim the same sectors. The builder writes
    // that without complaint, which is enough here as the image is never parsed.
    two.devs.push_back(two.devs[0]);
    std::memcpy(two.devs[1].name, "Vol2", 4);
    std::vector<UCHAR> twoImage = buildImage(two);
    EXPECT_EQ(version(twoImage), "1.3.00");
    EXPECT_EQ(get32(twoImage, 0x34), 0x80000002u);
    std::vector<UCHAR> legacy(kMpbBound, 0);
    // record() leaves the override at zero and buildImage offers no way to set it, so the record
    // is altered and given to the builder directly. It only points into `two`, which must stay
    // unchanged until the call returns.
    MpbArrayRecord keepLegacy = two.record();
    keepLegacy.legacyOverride = 1;
    MpbLineage lineage{};
    MpbBuilder::buildArrayImage(legacy.data(), kMpbBound, keepLegacy, &lineage, 1);
    EXPECT_EQ(version(legacy), "1.2.00");
}

TEST(MpbBuilder, VolPartRulesSurviveTheRoundTrip) {
    TestArray array = testArray(1, 2);
    array.devs[0].vol.maps[0].state = MpbMap::StateUninitialized;
    array.devs[0].vol.migrationType = MpbMigrType::VerifyAndFix;
    array.devs[0].cachePolicy = 1;
    array.devs[0].flagByte = 9;
    std::vector<UCHAR> image = buildImage(array);
    size_t dev = 216 + 2 * 48;
    EXPECT_EQ(image[dev + 112 + 14], 0);          // state written as 0 ...
    EXPECT_EQ(get32(image, dev + 24), 0x180u);    // ... with 0x100, and 0x80 for the repairing verify
    // The type byte alone does not say that the verify repairs; that is held in bit 0x80 of the
    // status dword. This is why both readers below take the device record as well as its volume
    // part.
    EXPECT_EQ(image[dev + 80 + 9], 2);
    EXPECT_EQ(image[dev + 43], 0x7);              // flag bit and policy 1 stored as 3
    EXPECT_EQ(Mpb::readFirstMapState(&image[dev], &image[dev + 80]), MpbMap::StateUninitialized);
    EXPECT_EQ(Mpb::readMigrationType(&image[dev], &image[dev + 80]), MpbMigrType::VerifyAndFix);

    array.devs[0].vol.maps[0].state = MpbMap::StateNormal;
    array.devs[0].vol.migrationType = MpbMigrType::Rebuild;
    MpbLineage lineage{};
    std::vector<UCHAR> again(kMpbBound, 0);
    ASSERT_EQ(MpbBuilder::buildArrayImage(again.data(), kMpbBound, array.record(), &lineage, 1).status,
              MpbBuildStatus::Ok);
    // The two bits are derived from the map state and migration type on each store. Were the old
    // status simply carried over, the volume would read back as uninitialized and verifying
    // although neither is true any more.
    array.devs[0].status = 0x180;  // what the model would still hold
    ASSERT_EQ(MpbBuilder::buildArrayImage(again.data(), kMpbBound, array.record(), &lineage, 1).status,
              MpbBuildStatus::Ok);
    EXPECT_EQ(get32(again, dev + 24), 0u);
    EXPECT_EQ(Mpb::readFirstMapState(&again[dev], &again[dev + 80]), MpbMap::StateNormal);
    EXPECT_EQ(Mpb::readMigrationType(&again[dev], &again[dev + 80]), MpbMigrType::Rebuild);
}

// The lineage is both input and output: the first store fills it in, and later stores must be
// given the same object to continue the family.
TEST(MpbBuilder, LineageOfFirstAndLaterStores) {
    TestArray array = testArray(5, 4);
    MpbLineage lineage{};
    std::vector<UCHAR> image(kMpbBound, 0);
    ASSERT_EQ(MpbBuilder::buildArrayImage(image.data(), kMpbBound, array.record(), &lineage, 3).status,
              MpbBuildStatus::Ok);
    ULONG family = get32(image, 0x28);
    EXPECT_NE(family, 0u);
    EXPECT_EQ(get32(image, 0x40), family);
    EXPECT_EQ(get32(image, 0x2C), 0u);
    EXPECT_EQ(get32(image, 0x44), 1u);
    EXPECT_EQ(lineage.family, family);

    // A very different tick shows that it counts only when the family is chosen; from then on only
    // the generation moves.
    ASSERT_EQ(MpbBuilder::buildArrayImage(image.data(), kMpbBound, array.record(), &lineage, 99).status,
              MpbBuildStatus::Ok);
    EXPECT_EQ(get32(image, 0x28), family);
    EXPECT_EQ(get32(image, 0x2C), 1u);
    MpbLayout layout{};
    EXPECT_EQ(MpbParser::parse(image.data(), kMpbBound, kMpbBound, &layout), MpbVerdict::Valid);
}

TEST(MpbBuilder, NeverChoosesFamilyZero) {
    TestArray array = testArray(1, 2);
    // Learn the checksum the family is taken from, then pick the tick that
    // would make the sum wrap to zero.
    MpbLineage probe{};
    std::vector<UCHAR> image(kMpbBound, 0);
    MpbBuilder::buildArrayImage(image.data(), kMpbBound, array.record(), &probe, 0);
    ULONG checksumPart = probe.family;  // tick 0: family == that checksum
    MpbLineage lineage{};
    std::vector<UCHAR> fresh(kMpbBound, 0);
    // Unsigned negation makes the plain sum exactly zero: a part of 0x10 gives tick 0xFFFFFFF0.
    // The array and the zeroed buffer match the probe's, so the checksum part is the same again.
    MpbBuilder::buildArrayImage(fresh.data(), kMpbBound, array.record(), &lineage, 0u - checksumPart);
    EXPECT_NE(get32(fresh, 0x28), 0u);
    EXPECT_EQ(lineage.family, get32(fresh, 0x28));
    EXPECT_EQ(lineage.originalFamily, lineage.family);
    MpbLayout layout{};
    EXPECT_EQ(MpbParser::parse(fresh.data(), kMpbBound, kMpbBound, &layout), MpbVerdict::Valid);
}

TEST(MpbBuilder, RefusesAnImageThatWouldNotFit) {
    // Four migrating spanning volumes of six sub-volumes each pass the bound.
    TestArray array = testArray(0, 6);
    MpbRaidDevRecord& dev = array.devs[0];
    dev.vol.maps[0] = testMap(10, 6, 128, 1000);
    dev.vol.maps[1] = dev.vol.maps[0];
    dev.vol.migrationState = 1;
    dev.subVolumeCount = 6;
    for (ULONG s = 0; s < 6; ++s) {
        dev.subVolumes[s].maps[0] = testMap(1, 6, 128, 1000, 2);
        dev.subVolumes[s].maps[1] = dev.subVolumes[s].maps[0];
    }
    for (int i = 0; i < 3; ++i) {
        // `dev` refers into this vector and may dangle once it grows, so it must not be used from
        // here on.
        array.devs.push_back(array.devs[0]);
        array.devs.back().name[3] = char('A' + i);
    }
    ULONG size = MpbBuilder::imageSizeFor(array.record());
    ASSERT_GT(size, kMpbBound);
    // The filler shows up any write. A refused build has to leave both the buffer and the lineage
    // as they were, or a failed store would use up a generation.
    std::vector<UCHAR> image(kMpbBound, 0x5A);
    MpbLineage lineage{};
    MpbBuildResult r = MpbBuilder::buildArrayImage(image.data(), kMpbBound, array.record(), &lineage, 1);
    EXPECT_EQ(r.status, MpbBuildStatus::TooLarge);
    EXPECT_EQ(image, std::vector<UCHAR>(kMpbBound, 0x5A));
    EXPECT_EQ(lineage.generation, 0u);

    // Nothing is written that the next start would refuse to read.
    struct Bad {
        const char* what;
        std::function<void(MpbRaidDevRecord&)> poke;
    };
    // Each entry spoils a sound RAID 0 of two disks. Strips of 96 and 768 fail for not being
    // powers of two, and member 2 fails because the disk table ends at index 1.
    const Bad bad[] = {
        {"seven members", [](MpbRaidDevRecord& d) { d.vol.maps[0].memberCount = 7; }},
        {"strip 768", [](MpbRaidDevRecord& d) { d.vol.maps[0].stripSectors = 768; }},
        {"strip 96", [](MpbRaidDevRecord& d) { d.vol.maps[0].stripSectors = 96; }},
        {"level 2", [](MpbRaidDevRecord& d) { d.vol.maps[0].level = 2; }},
        {"no domains", [](MpbRaidDevRecord& d) { d.vol.maps[0].domains = 0; }},
        {"member beyond the disks", [](MpbRaidDevRecord& d) { d.vol.maps[0].members[1] = 2; }},
        {"bad second map", [](MpbRaidDevRecord& d) { d.vol.migrationState = 1; d.vol.maps[1] = d.vol.maps[0]; d.vol.maps[1].level = 4; }},
        {"seven sub-volumes", [](MpbRaidDevRecord& d) { d.subVolumeCount = 7; }},
        {"spanning map without its records", [](MpbRaidDevRecord& d) { d.vol.maps[0].level = 10; }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        TestArray wrong = testArray(0, 2);
        b.poke(wrong.devs[0]);
        std::vector<UCHAR> buffer(kMpbBound, 0x5A);
        EXPECT_EQ(MpbBuilder::buildArrayImage(buffer.data(), kMpbBound, wrong.record(), &lineage, 1).status,
                  MpbBuildStatus::BadRecord);
        EXPECT_EQ(buffer, std::vector<UCHAR>(kMpbBound, 0x5A));
    }
}

TEST(MpbBuilder, DiskImageAndPlacement) {
    std::vector<UCHAR> image(512, 0);
    MpbLineage lineage{};
    MpbDiskRecord spare = testDisk("SPARE", 2000000, 0x10203, 0x1);
    MpbBuildResult r = MpbBuilder::buildDiskImage(image.data(), spare, &lineage, 5);
    // A header of 216 bytes and one disk entry of 48, with no volume behind them; the write is
    // rounded up to a whole sector.
    EXPECT_EQ(r.imageSize, 264u);
    EXPECT_EQ(r.writeLength, 512u);
    MpbLayout layout{};
    EXPECT_EQ(MpbParser::parse(image.data(), 512, kMpbBound, &layout), MpbVerdict::Valid);
    EXPECT_EQ(layout.diskCount, 1u);
    EXPECT_EQ(version(image), "1.0.00");

    struct StoreCase {
        ULONG flags;
        MpbDiskStore action;
        ULONG after;
    };
    // Bit 0x100 records that the disk carries our metadata: Write sets it, Erase clears it
    // together with 0x2, and Nothing leaves the flags alone. So 0x8001 becomes 0x101 and 0x112
    // becomes 0x10.
    const StoreCase stores[] = {
        {0x8001, MpbDiskStore::Write, 0x101},                  // spare: own image, read-config need cleared
        {0x80000038 | 0x2, MpbDiskStore::Write, 0x80000138},   // claimed physical disk: configured cleared
        {0x20000, MpbDiskStore::Write, 0x20100},
        {0x112, MpbDiskStore::Erase, 0x10},                    // present, had metadata, no member any more
        {0x110 | 0x10000, MpbDiskStore::Nothing, 0x10110},     // up-rev metadata is not ours to erase
        {0x110 | 0x100000, MpbDiskStore::Nothing, 0x100110},
        {0x100, MpbDiskStore::Nothing, 0x100},                 // not present
        {0x10, MpbDiskStore::Nothing, 0x10},
    };
    for (const StoreCase& c : stores) {
        ULONG flags = c.flags;
        EXPECT_EQ(MpbBuilder::diskStoreAction(&flags), c.action) << std::hex << c.flags;
        EXPECT_EQ(flags, c.after) << std::hex << c.flags;
    }
    MpbBuilder::eraseImage(image.data());
    EXPECT_EQ(MpbParser::parse(image.data(), 512, kMpbBound, &layout), MpbVerdict::NotMetadata);

    const ULONG64 n = 1000000;
    EXPECT_EQ(mpbSectors(512), 1u);
    EXPECT_EQ(mpbWriteLba(n, 512), n - 2);
    EXPECT_EQ(mpbSectors(513), 2u);
    // Longer images grow downwards: two sectors occupy n - 3 and n - 2. The end stays at n - 2,
    // and the disk's last sector, n - 1, is not touched.
    EXPECT_EQ(mpbWriteLba(n, 513), n - 3);
    EXPECT_EQ(mpbAnchorLba(n), n - 2);

    // The write puts the anchor sector last, so it lands on n - 2.
    std::vector<UCHAR> two(1024), out(1024);
    // Fills the first sector with 1 and the second with 2, so one byte of each is enough to see
    // the order.
    for (size_t i = 0; i < two.size(); ++i) two[i] = UCHAR(i / 512 + 1);
    mpbArrangeForWrite(two.data(), 2, out.data());
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[512], 1);
}

}  // namespace
