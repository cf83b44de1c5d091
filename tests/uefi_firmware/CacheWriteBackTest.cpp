// The firmware RAID driver's write-back of a cache into the volume it
// accelerates, before the OS runs: over a cache device and a mirrored volume
// built byte by byte, what only the cache's dirty frames hold reaches every
// copy of the volume, clean frames and the rest of the volume stay as they
// were, and the volume's NV-cache-dirty mark goes only once all of it is there.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hw/firmware/PreOsRaid.h"
#include "hw/firmware/PreOsRaidConfig.h"
#include "preos/CacheFixture.h"
#include "preos/RaidImage.h"

namespace writebacktest {

using namespace preostest;
using hbxhw::firmware::CacheWriteBack;

namespace {

constexpr uint32_t kCacheFamily = 0xC0FFEE;
constexpr uint32_t kSlowFamily = 0xB00;
constexpr uint64_t kSlowSectors = 1 << 16;
constexpr uint8_t kTagFrame = 0xCA;
constexpr uint8_t kTagVolume = 0x77;

struct Machine {
    std::vector<std::unique_ptr<MemoryDevice>> drives;
    std::vector<PreOsDrive> list;

    MemoryDevice& add(const std::string& serial, uint64_t sectors) {
        drives.push_back(std::make_unique<MemoryDevice>(sectors));
        list.push_back({serial, drives.back().get()});
        return *drives.back();
    }
};

// A cache on FAST0 holding segment 1 of "Slow" dirty (frame 3) and segment 2
// clean (frame 5), both frames stamped; "Slow" a mirror on SLOW0 and SLOW1
// whose first 64 sectors carry the volume's own stamp and whose mark is set.
struct WriteBackMachine {
    Machine m;
    CacheFixture image;
    MemoryDevice* fast = nullptr;
    std::vector<MemoryDevice*> slow;

    WriteBackMachine() {
        image.setFlags(0x80 | kPackedComplete);
        image.header.set32(hdr::kCachedFamily, kSlowFamily);
        putLe16(image.header.bytes.data() + hdr::kCachedVolumeId, 4);
        image.header.set32(hdr::kDirtyWord, 1);
        image.writeHeader();
        putPacked(image.dev, image.named(), 3, {1, 0, PackedEntry::kDirty});
        putPacked(image.dev, image.named(), 5, {2, 0, 0});
        for (uint32_t s = 0; s < 16; ++s) {
            image.dev.put(image.frameNba(3, s), stamp(kTagFrame, 16 + s));
            image.dev.put(image.frameNba(5, s), stamp(kTagFrame, 32 + s));
        }
        const uint64_t fastSectors = kCacheSectors + 4096;
        fast = &m.add("FAST0", fastSectors);
        MpbVolume device;
        device.name = "NvCache";
        device.status = kVolumeIsCacheDevice;
        device.volumeId = 1;
        device.stripSectors = 256;
        device.members = {0};
        device.memberSectors = kCacheSectors;
        device.sizeSectors = kCacheSectors;
        writeMpb(*fast, mpbImage(kCacheFamily, 2, {{"FAST0", fastSectors}}, {device}));
        image.dev.forEachSector([&](uint64_t lba, const uint8_t* p) { fast->write(lba, 1, p); });

        MpbVolume volume;
        volume.name = "Slow";
        volume.volumeId = 4;
        volume.cacheMode = 5;
        volume.boundFamily = kCacheFamily;
        volume.boundVolumeId = 1;
        volume.level = 1;
        volume.sizeSectors = kSlowSectors;
        volume.memberSectors = kSlowSectors;
        volume.members = {0, 1};
        std::vector<uint8_t> mpb =
            mpbImage(kSlowFamily, 9, {{"SLOW0", kSlowSectors + 4096}, {"SLOW1", kSlowSectors + 4096}}, {volume});
        mpb[216 + 2 * 48 + 43] |= 1;  // the NV-cache-dirty mark
        sealMpb(mpb);
        for (const char* serial : {"SLOW0", "SLOW1"}) {
            slow.push_back(&m.add(serial, kSlowSectors + 4096));
            writeMpb(*slow.back(), mpb);
            for (uint64_t lba = 0; lba < 64; ++lba) slow.back()->put(lba, stamp(kTagVolume, lba));
        }
    }

    // The tag each of the first 64 sectors of a member carries, as letters.
    std::string tags(MemoryDevice& member) {
        std::string s;
        for (uint64_t lba = 0; lba < 64; ++lba) {
            const std::vector<uint8_t> sector = member.get(lba, 1);
            s.push_back(sector[4] == kTagFrame ? 'F' : sector[4] == kTagVolume ? 'V' : '?');
        }
        return s;
    }
    bool marked(MemoryDevice& member) { return (*readRaidMetadata(member, nullptr))[0].cacheDirtyMark; }
};

}  // namespace

TEST(CacheWriteBack, TheDirtyFramesReachEveryCopyAndOnlyThenTheMarkGoes) {
    WriteBackMachine w;
    std::string why;
    std::unique_ptr<CacheWriteBack> writeBack = CacheWriteBack::open(w.m.list, "Slow", &why);
    ASSERT_TRUE(writeBack) << why;
    ASSERT_EQ(writeBack->steps(), 1u);
    // Finishing before the data is there leaves the mark.
    EXPECT_FALSE(writeBack->finish(&why));
    EXPECT_TRUE(w.marked(*w.slow[0]));

    ASSERT_TRUE(writeBack->step(0));
    ASSERT_TRUE(writeBack->finish(&why)) << why;
    const std::string expected = std::string(16, 'V') + std::string(16, 'F') + std::string(32, 'V');
    for (MemoryDevice* member : w.slow) {
        EXPECT_EQ(w.tags(*member), expected);
        EXPECT_FALSE(w.marked(*member));
    }
}

TEST(CacheWriteBack, WhatCannotBeWrittenBackLeavesTheVolumeAndItsMarkAsTheyWere) {
    struct Case {
        const char* name;
        const char* volume;
        bool dropFast;       // the cache device's drive is not in the machine
        bool failFrameRead;  // a sector of the dirty frame cannot be read
        const char* why;     // part of open's refusal ("" when open succeeds)
    } cases[] = {
        {"another volume", "Fast", false, false, "no accelerated volume Fast"},
        {"the cache device missing", "Slow", true, false, "the cache device of Slow is missing"},
        {"a dirty frame unreadable", "Slow", false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBackMachine w;
        if (c.dropFast) w.m.list.erase(w.m.list.begin());
        // The cache device's volume starts at its drive's LBA 0.
        if (c.failFrameRead) w.fast->failReads.insert(w.image.frameNba(3, 5));
        std::string why;
        std::unique_ptr<CacheWriteBack> writeBack = CacheWriteBack::open(w.m.list, c.volume, &why);
        if (*c.why != '\0') {
            EXPECT_FALSE(writeBack);
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        } else {
            ASSERT_TRUE(writeBack) << why;
            EXPECT_FALSE(writeBack->step(0));
            EXPECT_FALSE(writeBack->finish(&why));
        }
        for (MemoryDevice* member : w.slow) {
            EXPECT_TRUE(w.marked(*member));
            // A frame read that fails stops the step before its sector: only
            // what was read whole may have reached the volume.
            const std::string tags = w.tags(*member);
            EXPECT_EQ(tags.substr(0, 16), std::string(16, 'V'));
            EXPECT_EQ(tags.substr(32), std::string(32, 'V'));
        }
    }
}

}  // namespace writebacktest
