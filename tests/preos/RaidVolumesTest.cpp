// Finding the cache-device volume and the volume it accelerates in the drives'
// RAID metadata, reading and writing them through their maps, and one whole
// power-on over single-drive, RAID 0, RAID 1, RAID 10 and RAID 5 cache-device
// volumes, whole and with a member missing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "hw/firmware/PreOsRaid.h"
#include "preos/CacheFixture.h"
#include "preos/RaidImage.h"

using namespace preostest;

namespace {

// The two families tie the volumes together in both directions: the slow volume's metadata names
// the cache's family, and the cache header names the slow volume's.
constexpr uint32_t kCacheFamily = 0xC0FFEE;
constexpr uint32_t kSlowFamily = 0xB00;
constexpr uint64_t kSlowSectors = 1 << 16;

// The drives are held by pointer, so their addresses, which list and the callers keep, stay valid
// as more are added. Taking an entry out of list makes a drive missing for the firmware while the
// test can still inspect it.
struct Machine {
    std::vector<std::unique_ptr<MemoryDevice>> drives;
    std::vector<PreOsDrive> list;

    MemoryDevice& add(const std::string& serial, uint64_t sectors) {
        drives.push_back(std::make_unique<MemoryDevice>(sectors));
        list.push_back({serial, drives.back().get()});
        return *drives.back();
    }
};

// Volume sectors the members of a level give.
uint64_t dataMembers(uint8_t level, size_t members) {
    // RAID 10 is level 1 with four members here, so it gives two members' worth of sectors and a
    // plain mirror gives one. RAID 5 gives up one member to parity: four members give three.
    return level == 0 ? members : level == 5 ? members - 1 : members == 4 ? 2 : 1;
}

MpbVolume cacheVolume(uint8_t level, std::vector<uint32_t> members, uint64_t memberSectors) {
    MpbVolume v;
    v.name = "NvCache";
    v.status = kVolumeIsCacheDevice;
    v.volumeId = 1;
    v.level = level;
    v.stripSectors = 256;
    v.members = std::move(members);
    v.memberSectors = memberSectors;
    // Uses v.members because the parameter has been moved from by now.
    v.sizeSectors = memberSectors * dataMembers(level, v.members.size());
    return v;
}

// Bound to the volume cacheVolume makes, by family and volume id 1. Its own id 4 is what a cache
// header must name, together with kSlowFamily, for the two to match.
MpbVolume slowVolume() {
    MpbVolume v;
    v.name = "Slow";
    v.volumeId = 4;
    v.cacheMode = 3;
    v.boundFamily = kCacheFamily;
    v.boundVolumeId = 1;
    v.sizeSectors = kSlowSectors;
    v.memberSectors = kSlowSectors;
    v.members = {0};
    return v;
}

}  // namespace

// Writes one sector through the volume and looks for it on the drive itself, so a wrong mapping
// cannot hide behind a read that is wrong in the same way. Volume sector 519 on two striped
// members is strip 2, offset 7: strip 2 is back on member 0, one row down, at 100 + 256 + 7 = 363.
TEST(PreOsRaid, VolumesMapTheirSectorsOntoTheirMembers) {
    struct Case {
        const char* name;
        uint8_t level;
        size_t members;
        uint64_t lba;
        size_t member;
        uint64_t memberLba;
    };
    // 256-sector strips, data from member LBA 100.
    const Case cases[] = {
        {"single drive", 0, 1, 5000, 0, 5100},
        {"RAID 0 first strip", 0, 2, 255, 0, 355},
        {"RAID 0 second strip", 0, 2, 256, 1, 100},
        {"RAID 0 third strip", 0, 2, 512 + 7, 0, 100 + 256 + 7},
        {"RAID 1", 1, 2, 777, 0, 877},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Machine m;
        std::vector<SectorDevice*> members;
        for (size_t i = 0; i < k.members; ++i) members.push_back(&m.add("d" + std::to_string(i), 20000));
        RaidVolumeInfo info;
        info.level = k.level;
        info.stripSectors = 256;
        info.firstLba = 100;
        info.memberSectors = 10000;
        // Striping adds the members up, while a mirror is only as large as one of them.
        info.sizeSectors = k.level == 0 ? 10000 * k.members : 10000;
        info.memberSerials.assign(k.members, "x");
        std::string why;
        auto volume = RaidVolumeDevice::open(info, members, &why);
        ASSERT_TRUE(volume) << why;
        std::vector<uint8_t> s = stamp(0x42, k.lba);
        ASSERT_TRUE(volume->write(k.lba, 1, s.data()));
        EXPECT_EQ(m.drives[k.member]->get(k.memberLba, 1), s);
        if (k.level == 1) {
            EXPECT_EQ(m.drives[1]->get(k.memberLba, 1), s) << "both copies written";
        }
        std::vector<uint8_t> back(512);
        ASSERT_TRUE(volume->read(k.lba, 1, back.data()));
        EXPECT_EQ(back, s);
        // The first sector past the end has to be refused, not mapped to whatever follows the
        // volume's data on the member.
        EXPECT_FALSE(volume->read(volume->sectors(), 1, back.data()));
    }
}

// Runs each mapping with all members and then with each one missing in turn. In RAID 5 the parity
// moves from member 3 in row 0 to member 2 in row 1, and data skips over it. Volume sector 5 * 256
// + 5 is therefore row 1, third data strip, which lands on member 3 and not on member 2.
TEST(PreOsRaid, Raid10AndRaid5SpreadStripsAndParityAndServeAMissingMember) {
    struct Case {
        const char* name;
        uint8_t level;
        size_t members;
        uint64_t lba;
        size_t member;  // of the data (RAID 10: of the first copy)
        uint64_t memberLba;
        size_t other;   // RAID 10: the second copy; RAID 5: the parity member
    };
    // 256-sector strips, data from member LBA 100.
    const Case cases[] = {
        {"RAID 10 strip 0", 1, 4, 5, 0, 105, 1},
        {"RAID 10 strip 1 on the second pair", 1, 4, 256 + 5, 2, 105, 3},
        {"RAID 10 strip 2 one row down", 1, 4, 512 + 5, 0, 100 + 256 + 5, 1},
        {"RAID 5 row 0 strip 0", 5, 4, 5, 0, 105, 3},
        {"RAID 5 row 1 strip 0", 5, 4, 3 * 256 + 5, 0, 100 + 256 + 5, 2},
        {"RAID 5 row 1 strip 2 past the parity", 5, 4, 5 * 256 + 5, 3, 100 + 256 + 5, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Four members give five passes; the last removes none.
        for (size_t missing = 0; missing <= k.members; ++missing) {
            // missing == members: all there.
            SCOPED_TRACE(missing);
            Machine m;
            std::vector<SectorDevice*> members;
            for (size_t i = 0; i < k.members; ++i) members.push_back(&m.add("d" + std::to_string(i), 20000));
            // The two copies of a RAID 10 pair hold the same data.
            for (size_t i = 0; i < k.members; ++i)
                m.drives[i]->put(k.memberLba, stamp(static_cast<uint8_t>(k.level == 1 ? i - i % 2 : i), k.memberLba));
            RaidVolumeInfo info;
            info.level = k.level;
            info.copies = k.level == 1 ? 2 : 1;
            info.stripSectors = 256;
            info.firstLba = 100;
            info.memberSectors = 10000;
            info.sizeSectors = 10000 * dataMembers(k.level, k.members);
            info.memberSerials.assign(k.members, "x");
            // The parity of the case's row as it starts: the XOR of the row.
            if (k.level == 5) {
                // Computed from the drives' stamps before a member is taken away, so a missing
                // sector can be rebuilt from the other three.
                std::vector<uint8_t> x(512, 0);
                for (size_t i = 0; i < k.members; ++i) {
                    if (i == k.other) continue;
                    const std::vector<uint8_t> d = m.drives[i]->get(k.memberLba, 1);
                    for (size_t b = 0; b < 512; ++b) x[b] ^= d[b];
                }
                m.drives[k.other]->put(k.memberLba, x);
            }
            // Only the volume loses the drive. It stays in m.drives with its content, and the
            // checks below skip it because nothing can have been written to it.
            if (missing < k.members) members[missing] = nullptr;
            auto volume = RaidVolumeDevice::open(info, members, nullptr);
            ASSERT_TRUE(volume);
            std::vector<uint8_t> back(512);
            ASSERT_TRUE(volume->read(k.lba, 1, back.data()));
            // The volume's sector was put on the drive directly, so it carries the member's number
            // and member LBA. The RAID 10 cases name the first drive of a pair, whose tag the
            // second shares, so the expected bytes are the same from either copy.
            EXPECT_EQ(back, stamp(static_cast<uint8_t>(k.member), k.memberLba)) << "read, also rebuilt";
            const std::vector<uint8_t> s = stamp(0x42, k.lba);
            ASSERT_TRUE(volume->write(k.lba, 1, s.data()));
            // With the data member missing, this passes only if the write went to the other copy
            // or into the parity.
            ASSERT_TRUE(volume->read(k.lba, 1, back.data()));
            EXPECT_EQ(back, s);
            if (missing != k.member) EXPECT_EQ(m.drives[k.member]->get(k.memberLba, 1), s);
            if (k.level == 1 && missing != k.other) EXPECT_EQ(m.drives[k.other]->get(k.memberLba, 1), s);
            if (k.level == 5 && missing != k.other) {
                // The row's parity still makes every member's sector the XOR of the rest.
                std::vector<uint8_t> x(512, 0);
                for (size_t i = 0; i < k.members; ++i) {
                    // The data member counts as holding the new sector even if it is the missing
                    // one; the check on the drive itself is above.
                    std::vector<uint8_t> d = i == k.member ? s : m.drives[i]->get(k.memberLba, 1);
                    if (i == missing) continue;
                    for (size_t b = 0; b < 512; ++b) x[b] ^= d[b];
                }
                // Only a whole row XORs to zero. With a member left out, x is that member's sector
                // instead, so the comparison is limited to the full set.
                if (missing == k.members) EXPECT_EQ(x, std::vector<uint8_t>(512, 0));
            }
        }
    }
    // Two RAID 5 members missing, or both copies of a RAID 10 strip: refused.
    Machine m;
    std::vector<SectorDevice*> members;
    for (size_t i = 0; i < 4; ++i) members.push_back(&m.add("d" + std::to_string(i), 20000));
    RaidVolumeInfo info;
    info.stripSectors = 256;
    info.memberSectors = 10000;
    info.memberSerials.assign(4, "x");
    info.level = 5;
    info.sizeSectors = 30000;
    // Three of four RAID 5 members are enough, since the XOR of the others gives the fourth; with
    // two gone there is no way to separate them.
    EXPECT_TRUE(RaidVolumeDevice::open(info, {members[0], nullptr, members[2], members[3]}, nullptr));
    EXPECT_FALSE(RaidVolumeDevice::open(info, {members[0], nullptr, nullptr, members[3]}, nullptr));
    info.level = 1;
    info.copies = 2;
    info.sizeSectors = 20000;
    // What counts is which members are gone, not how many: 1 and 2 belong to different pairs, so
    // each pair keeps a copy, while 0 and 1 are both copies of the same strips.
    EXPECT_TRUE(RaidVolumeDevice::open(info, {members[0], nullptr, nullptr, members[3]}, nullptr));
    EXPECT_FALSE(RaidVolumeDevice::open(info, {nullptr, nullptr, members[2], members[3]}, nullptr));
}

// Spoils one field of a good image at a time and expects the reader to refuse it and to name the
// failed check.
TEST(PreOsRaid, MetadataFailingACheckNamesNoVolume) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
        bool reseal;
        const char* why;
    };
    // Offsets follow mpbImage: with one disk the volume entry starts at 216 + 48, its map 112
    // further on, with the member count at 16 and the first member index at 48. Resealing gives
    // the spoiled image a matching checksum, so that the intended check is the one that fails and
    // not the checksum.
    const Case cases[] = {
        {"checksum", [](std::vector<uint8_t>& i) { i[0x100] ^= 1; }, false, "checksum"},
        {"size above the bound", [](std::vector<uint8_t>& i) { putLe32(i.data() + 0x24, 5124); }, true, "size"},
        {"size below the header", [](std::vector<uint8_t>& i) { putLe32(i.data() + 0x24, 100); }, false, "size"},
        {"more volumes than the image holds", [](std::vector<uint8_t>& i) { i[0x39] = 3; }, true, "beyond the image"},
        {"disk table beyond the image", [](std::vector<uint8_t>& i) { i[0x38] = 200; }, true, "beyond the image"},
        {"member count beyond the image", [](std::vector<uint8_t>& i) { i[216 + 48 + 112 + 16] = 200; }, true, "beyond the image"},
        {"member names no disk", [](std::vector<uint8_t>& i) { putLe32(i.data() + 216 + 48 + 112 + 48, 9); }, true, "no disk entry"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> img = mpbImage(kCacheFamily, 1, {{"FAST0", 300000}}, {cacheVolume(0, {0}, 290000)});
        // The image has 216 + 48 + 164 = 428 bytes, and the split into two sectors below needs
        // more than 512.
        img.resize(1024, 0);
        k.spoil(img);
        if (k.reseal) sealMpb(img);
        MemoryDevice drive(300000);
        // Placed by hand because writeMpb goes by the image's size word, which two of the cases
        // spoil.
        drive.put(300000 - 2, std::vector<uint8_t>(img.begin(), img.begin() + 512));
        drive.put(300000 - 3, std::vector<uint8_t>(img.begin() + 512, img.end()));
        std::string why;
        EXPECT_FALSE(readRaidMetadata(drive, &why));
        EXPECT_NE(why.find(k.why), std::string::npos) << why;
    }
}

// Lays one cache image onto each kind of volume and runs the whole power-on over the bare drives.
// The firmware has to find the cache from the metadata alone, replay its log and serve the boot
// sectors from the right place.
TEST(PreOsRaid, APowerOnFindsTheCacheOnEachKindOfVolumeAndBootsThroughIt) {
    struct Case {
        const char* name;
        uint8_t level;
        size_t members;
        bool secondMissing;
    };
    const Case cases[] = {
        {"single drive", 0, 1, false},
        {"RAID 0", 0, 2, false},
        {"RAID 1", 1, 2, false},
        {"RAID 1 with a member missing", 1, 2, true},
        {"RAID 10", 1, 4, false},
        {"RAID 10 with a member missing", 1, 4, true},
        {"RAID 5", 5, 3, false},
        {"RAID 5 with a member missing", 5, 4, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The cache image: a dirty cache whose log put segment 1 of the slow volume into frame 3.
        CacheFixture image;
        // Family and volume id must equal those in slowVolume's metadata, or the cache would not
        // count as this volume's.
        image.header.set32(hdr::kCachedFamily, kSlowFamily);
        putLe16(image.header.bytes.data() + hdr::kCachedVolumeId, 4);
        image.writeHeader();
        // Generation 7 is the fixture's default, the one its header carries. The record gives
        // frame 3 to segment 1, which is volume sectors 16 to 31 at 16 sectors a segment.
        image.block(0, LogBlock().rec0(PackedEntry::kDirty, 0, 3, 1).bytes(7));
        for (uint32_t s = 0; s < 16; ++s) image.dev.put(image.frameNba(3, s), stamp(0xCA, 16 + s));

        const uint64_t data = dataMembers(k.level, k.members);
        // Rounded up so that the volume is never smaller than the cache image: three data members
        // need 87382 sectors each, which makes 262146 for an image of 262144.
        const uint64_t memberSectors = (kCacheSectors + data - 1) / data;
        Machine m;
        std::vector<MpbDisk> disks;
        // The 4096 extra sectors keep the metadata at the drive's end clear of the volume's data.
        for (size_t i = 0; i < k.members; ++i) disks.push_back({"FAST" + std::to_string(i), memberSectors + 4096});
        std::vector<uint32_t> indexes;
        for (size_t i = 0; i < k.members; ++i) indexes.push_back(static_cast<uint32_t>(i));
        std::vector<uint8_t> cacheMpb = mpbImage(kCacheFamily, 2, disks, {cacheVolume(k.level, indexes, memberSectors)});
        std::vector<SectorDevice*> members;
        for (size_t i = 0; i < k.members; ++i) {
            MemoryDevice& d = m.add(disks[i].serial, disks[i].sectors);
            writeMpb(d, cacheMpb);
            members.push_back(&d);
        }
        MemoryDevice& slow = m.add("SLOW0", kSlowSectors + 4096);
        writeMpb(slow, mpbImage(kSlowFamily, 9, {{"SLOW0", kSlowSectors + 4096}}, {slowVolume()}));
        for (uint64_t lba = 0; lba < 64; ++lba) slow.put(lba, stamp(0x77, lba));
        {
            // Opening the volume from the metadata just written spreads the image over the members
            // with its strips, copies and parity. Sectors the fixture never stored are not copied
            // and read as zeros.
            RaidVolumeInfo info = (*readRaidMetadata(*members[0], nullptr))[0];
            auto cacheDevice = RaidVolumeDevice::open(info, members, nullptr);
            ASSERT_TRUE(cacheDevice);
            image.dev.forEachSector([&](uint64_t lba, const uint8_t* p) { cacheDevice->write(lba, 1, p); });
        }
        // Done only after the image is on all members, so the missing drive's share must come from
        // its mirror or the parity.
        if (k.secondMissing) m.list.erase(m.list.begin() + 1);

        MachineBoot boot = runPreOsFirmware(m.list);
        EXPECT_EQ(boot.cacheVolume, "NvCache");
        EXPECT_EQ(boot.acceleratedVolume, "Slow");
        // A missing member that redundancy covers is not worth a note.
        EXPECT_TRUE(boot.notes.empty()) << boot.notes.front();
        EXPECT_TRUE(boot.firmware.replayed) << boot.firmware.problem;
        EXPECT_TRUE(boot.firmware.volumeMatches);
        ASSERT_EQ(boot.bootData.size(), 64u * 512);
        // Sector 15 is the last of segment 0 and comes from the slow drive; sector 16 is the first
        // of segment 1, where the slow drive still holds the older 0x77. Byte 4 is the first
        // behind the stamp's LBA.
        EXPECT_EQ(boot.bootData[15 * 512 + 4], 0x77);
        EXPECT_EQ(boot.bootData[16 * 512 + 4], 0xCA) << "segment 1 comes from its dirty frame";
        EXPECT_EQ(boot.firmware.bootLogEntries, 1u);
    }
}

// Covers a bound volume whose cache drive is absent, and then a cache whose striped volume has
// lost a member. Both must leave a note and write nothing.
TEST(PreOsRaid, WithoutACacheOrItsVolumeTheMachineBootsFromTheDrives) {
    Machine m;
    MemoryDevice& slow = m.add("SLOW0", kSlowSectors + 4096);
    writeMpb(slow, mpbImage(kSlowFamily, 1, {{"SLOW0", kSlowSectors + 4096}}, {slowVolume()}));
    // writeMpb goes through write, which counts, so the setup has to be taken out before the run.
    slow.writes = 0;
    MachineBoot boot = runPreOsFirmware(m.list);
    EXPECT_EQ(boot.cacheVolume, "");
    ASSERT_FALSE(boot.notes.empty());
    EXPECT_EQ(slow.writes, 0u);

    // A RAID 0 cache-device volume with a member gone cannot be read at all.
    MemoryDevice& fast = m.add("FAST0", 200000);
    // The metadata lists FAST1 but no such drive is added. The cache's name is still found on
    // FAST0, though half of its strips are gone.
    writeMpb(fast, mpbImage(kCacheFamily, 1, {{"FAST0", 200000}, {"FAST1", 200000}}, {cacheVolume(0, {0, 1}, 190000)}));
    fast.writes = 0;
    boot = runPreOsFirmware(m.list);
    EXPECT_EQ(boot.cacheVolume, "NvCache");
    ASSERT_FALSE(boot.notes.empty());
    EXPECT_NE(boot.notes[0].find("missing"), std::string::npos) << boot.notes[0];
    EXPECT_EQ(fast.writes, 0u);
}

// The accelerated volume's NV-cache-dirty mark in its RAID metadata goes once
// the cache on the drive holds nothing newer than the volume (its header clean
// and no frame dirty, after any replay), on every member that carries it, and
// only for the volume the cache's header names.
TEST(PreOsRaid, TheVolumesDirtyMarkGoesOnlyWithTheCachesOwn) {
    struct Case {
        const char* name;
        bool headerDirty;
        bool replay;         // the named copy is not complete: the log is replayed
        bool frameLeftDirty;  // frame 3 ends dirty (through the log, or in the complete copy)
        uint16_t cachedVolumeId;
        bool markCleared;
        bool secondDamaged = false;  // SLOW1's image fails its checksum (unchecked by its flags)
    };
    // The mark goes only in the rows where the cache ends clean and names this volume. A clean
    // header is not enough while a frame is dirty, and a complete copy without dirty frames is not
    // enough under a dirty header.
    const Case cases[] = {
        {"the replay cleans every frame", true, true, false, 4, true},
        {"the replay leaves a dirty frame", true, true, true, 4, false},
        {"a cut left the mark behind a clean header", false, false, false, 4, true},
        {"a dirty header over a complete copy", true, false, false, 4, false},
        {"a clean header with a dirty frame behind it", false, false, true, 4, false},
        {"the header caches another volume", true, true, false, 5, false},
        {"a damaged image is not resealed", true, true, false, 4, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CacheFixture image;
        image.header.set32(hdr::kCachedFamily, kSlowFamily);
        putLe16(image.header.bytes.data() + hdr::kCachedVolumeId, k.cachedVolumeId);
        image.header.set32(hdr::kDirtyWord, k.headerDirty ? 1 : 0);
        if (k.replay) {
            // Without kPackedComplete the log is replayed. The second record gives frame 3 state 0
            // after the first made it dirty, and the later one counts, so the frame ends clean.
            image.setFlags(0x80);
            LogBlock b;
            b.rec0(PackedEntry::kDirty, 0, 3, 1);
            if (!k.frameLeftDirty) b.rec1(0, 0, 3);
            image.block(0, b.bytes(7));
        } else {
            image.setFlags(0x80 | kPackedComplete);
            // The log is not replayed here, so the dirty frame has to be put into the copy the
            // selector names.
            if (k.frameLeftDirty) putPacked(image.dev, image.named(), 3, {1, 0, PackedEntry::kDirty});
        }
        // The setters above change only the header in memory; this brings it to the device.
        image.writeHeader();

        Machine m;
        const uint64_t fastSectors = kCacheSectors + 4096;
        MemoryDevice& fast = m.add("FAST0", fastSectors);
        writeMpb(fast, mpbImage(kCacheFamily, 2, {{"FAST0", fastSectors}}, {cacheVolume(0, {0}, kCacheSectors)}));
        {
            RaidVolumeInfo info = (*readRaidMetadata(fast, nullptr))[0];
            auto cacheDevice = RaidVolumeDevice::open(info, {&fast}, nullptr);
            ASSERT_TRUE(cacheDevice);
            image.dev.forEachSector([&](uint64_t lba, const uint8_t* p) { cacheDevice->write(lba, 1, p); });
        }
        // The slow volume striped over two drives, both images carrying the mark.
        MpbVolume slow = slowVolume();
        slow.members = {0, 1};
        slow.sizeSectors = 2 * kSlowSectors;
        std::vector<uint8_t> slowMpb =
            mpbImage(kSlowFamily, 9, {{"SLOW0", kSlowSectors + 4096}, {"SLOW1", kSlowSectors + 4096}}, {slow});
        // Byte 43 of the first volume entry, which follows the two disk entries. The image was
        // sealed when built, so it needs sealing again.
        slowMpb[216 + 2 * 48 + 43] |= 1;
        sealMpb(slowMpb);
        std::vector<MemoryDevice*> slowDrives;
        for (const char* serial : {"SLOW0", "SLOW1"}) {
            slowDrives.push_back(&m.add(serial, kSlowSectors + 4096));
            if (k.secondDamaged && slowDrives.size() == 2) {
                // SLOW0 already has the good image, as the loop changes slowMpb only on its second
                // pass. Clearing the top flag bit lets the reader accept the image although its
                // checksum is then made wrong by one.
                putLe32(slowMpb.data() + 0x34, getLe32(slowMpb.data() + 0x34) & 0x7FFFFFFF);
                sealMpb(slowMpb);
                putLe32(slowMpb.data() + 0x20, getLe32(slowMpb.data() + 0x20) + 1);
            }
            writeMpb(*slowDrives.back(), slowMpb);
        }
        // The image is 216 + 96 + 168 = 480 bytes, so this one sector holds all of it.
        const std::vector<uint8_t> secondImage = slowDrives[1]->get(kSlowSectors + 4096 - 2, 1);
        ASSERT_TRUE((*readRaidMetadata(*slowDrives[0], nullptr))[0].cacheDirtyMark);

        MachineBoot boot = runPreOsFirmware(m.list);
        EXPECT_EQ(boot.acceleratedVolume, "Slow");
        EXPECT_EQ(boot.volumeMarkCleared, k.markCleared);
        for (MemoryDevice* drive : slowDrives) {
            std::string why;
            auto volumes = readRaidMetadata(*drive, &why);
            ASSERT_TRUE(volumes) << why;
            const bool damaged = k.secondDamaged && drive == slowDrives[1];
            // The damaged member keeps its mark although the boot reports the mark cleared, since
            // a new checksum would make the damaged image look whole.
            EXPECT_EQ((*volumes)[0].cacheDirtyMark, !k.markCleared || damaged);
            EXPECT_EQ((*volumes)[0].generation, 9u) << "no member may look older than another";
        }
        const auto header = readHeader(*RaidVolumeDevice::open((*readRaidMetadata(fast, nullptr))[0], {&fast}, nullptr));
        ASSERT_TRUE(header);
        if (k.secondDamaged) EXPECT_EQ(slowDrives[1]->get(kSlowSectors + 4096 - 2, 1), secondImage);
        // The header's own dirty bit goes only through a replay that leaves no dirty frame. That
        // does not depend on the volume it names: in the row with id 5 the header becomes clean
        // while the slow volume keeps its mark.
        const bool replayCleaned = k.replay && !k.frameLeftDirty;
        EXPECT_EQ(header->u32(hdr::kDirtyWord) & 1, k.headerDirty && !replayCleaned ? 1u : 0u);

        // A second power-on finds nothing more to do.
        const uint64_t writes = slowDrives[0]->writes;
        boot = runPreOsFirmware(m.list);
        EXPECT_FALSE(boot.volumeMarkCleared);
        EXPECT_EQ(slowDrives[0]->writes, writes);
    }
}
