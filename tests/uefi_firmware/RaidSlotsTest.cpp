// The firmware RAID driver's answers to HbxJoxConfig's spare, deletion, acceleration,
// concatenation and recovery commands, on a simulated machine's drives before
// any driver loads: a spare is the engine's own one-disk image, which the
// driver takes up at the next boot; a cache is synchronised or taken off its
// volume only with what it alone holds written back first; what this firmware
// leaves to the OS driver is refused in words the user can act on, with
// nothing written and a non-success exit, never reported as done.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigTool.h"
#include "hw/firmware/PreOsDevice.h"
#include "hw/firmware/PreOsRaid.h"
#include "hw/firmware/PreOsRaidConfig.h"
#include "os/uefi/UefiFirmware.h"
#include "raid/config/ArrayExtents.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbBuilder.h"
#include "sim/RaidFactory.h"
#include "sim/SimStateTest.h"
#include "sim/UefiCommand.h"

namespace {

using hbxsim::DriveMetadata;
using hbxsim::RaidFactory;

// Disk ids are 0.<place on the machine>: sata0 and sata1 are 0.0 and 0.1,
// nvme0 to nvme3 0.2 to 0.5, hybrid-slow 0.6 and hybrid-fast 0.7.
class RaidSlotsTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        sim.emplace(hbxsim::MachineDescription::builtIn(), options());
        startFirmware();
    }
    void TearDown() override {
        stopFirmware();
        if (sim) sim->shutdown();
        sim.reset();
        SimStateTest::TearDown();
    }
    // A fresh power-on of the firmware's driver: it reads the drives anew.
    void startFirmware() {
        drives = hbxsim::engineRaidDrives(*sim);
        raid.emplace(firmware, *drives);
        protocol = &raid->install();
    }
    void stopFirmware() {
        raid.reset();
        drives.reset();
    }

    EFI_STATUS run(const std::string& line, const std::string& keys = "") {
        firmware.clearConsole();
        firmware.typeKeys(keys);
        std::vector<std::string> args{"HbxJoxConfig.efi"};
        size_t at = 0;
        while (at < line.size()) {
            const size_t end = line.find(' ', at);
            args.push_back(line.substr(at, end - at));
            at = end == std::string::npos ? line.size() : end + 1;
        }
        return firmware.runImage(uefi::configEntry, args);
    }
    bool said(const std::string& text) const { return firmware.transcript().find(text) != std::string::npos; }
    DriveMetadata metadataOf(const std::string& drive) { return RaidFactory::readMetadata(sim->store(drive)); }

    // Rewrites the first volume entry of a drive's image as the engine would
    // have stored it with a cache bound: the cache mode byte and the
    // NV-cache-dirty mark, the checksum sealed again.
    void accelerate(const std::string& drive, bool dirty) {
        editFirstEntry(drive, [dirty](UCHAR* entry) {
            entry[MpbDev::CacheMode] = 3;
            entry[MpbDev::FlagByte] = static_cast<UCHAR>((entry[MpbDev::FlagByte] & ~1u) | (dirty ? 1u : 0u));
        });
    }
    // ... and as the engine stores the volume a cache lives on.
    void holdCache(const std::string& drive) {
        editFirstEntry(drive, [](UCHAR* entry) {
            mpbPut32(entry, MpbDev::Status, mpbGet32(entry, MpbDev::Status) | MpbDev::StatusNvCacheVolume);
        });
    }
    template <typename Edit>
    void editFirstEntry(const std::string& drive, Edit edit) {
        hbxhw::media::BlockStore& store = sim->store(drive);
        const uint64_t n = store.capacity();
        std::vector<uint8_t> anchor(512);
        ASSERT_TRUE(store.read(mpbAnchorLba(n), 1, anchor).ok());
        const ULONG size = Mpb::imageSize(anchor.data());
        const ULONG sectors = mpbSectors(size);
        std::vector<uint8_t> image(anchor);
        std::vector<uint8_t> rest(static_cast<size_t>(sectors - 1) * 512);
        if (!rest.empty()) {
            ASSERT_TRUE(store.read(mpbWriteLba(n, size), sectors - 1, rest).ok());
        }
        image.insert(image.end(), rest.begin(), rest.end());
        edit(image.data() + Mpb::firstRaidDevOffset(image.data()));
        Mpb::updateChecksum(image.data());
        std::vector<uint8_t> arranged(static_cast<size_t>(sectors) * 512);
        mpbArrangeForWrite(image.data(), sectors, arranged.data());
        ASSERT_TRUE(store.write(mpbWriteLba(n, size), sectors, arranged).ok());
        ASSERT_TRUE(store.flush().ok());
    }

    std::optional<hbxsim::SimMachine> sim;
    efisim::UefiFirmware firmware;
    std::unique_ptr<hbxhw::firmware::PreOsRaidDrives> drives;
    std::optional<hbxhw::firmware::PreOsRaidConfig> raid;
    uefi::RaidConfigProtocol* protocol = nullptr;
};

TEST_F(RaidSlotsTest, ASpareIsTheEnginesOneDiskImageAndTakesNoOtherRole) {
    ASSERT_EQ(run("/SP /DS:0.4", "y"), EFI_SUCCESS) << firmware.transcript();
    EXPECT_TRUE(said("-  ID: 0.4  HBX NVMe SSD 512GB\n")) << firmware.transcript();
    EXPECT_TRUE(said("Marking selected disks as spares...Completed\n")) << firmware.transcript();
    const DriveMetadata spare = metadataOf("nvme2");
    ASSERT_TRUE(spare.valid) << spare.problem;
    EXPECT_TRUE(spare.spare);
    EXPECT_TRUE(spare.volumes.empty());

    // The driver reads its own spare back: a spare, in no array, no volume's member.
    ASSERT_EQ(run("/I"), EFI_SUCCESS);
    EXPECT_TRUE(said("DeviceId:0.4 (Spare Disk)")) << firmware.transcript();
    EXPECT_TRUE(said("    SPARE_DISK\n")) << firmware.transcript();
    EXPECT_NE(run("/C:Pair /L:1 /DS:0.4 0.5 /Y"), EFI_SUCCESS);
    EXPECT_FALSE(metadataOf("nvme3").anchor) << firmware.transcript();
    // Asked again, with and without the question.
    EXPECT_NE(run("/SP /DS:0.4"), EFI_SUCCESS);
    EXPECT_TRUE(said("ERROR: Disk(s) already claimed for RAID\n")) << firmware.transcript();
    EXPECT_NE(run("/SP /DS:0.4 /Y"), EFI_SUCCESS);
    EXPECT_TRUE(said("ERROR: Only a disk outside every array and without RAID metadata can be a spare\n"))
        << firmware.transcript();

    // Taking its metadata off makes it a plain disk again.
    ASSERT_EQ(run("/X /DS:0.4 /Y"), EFI_SUCCESS) << firmware.transcript();
    EXPECT_FALSE(metadataOf("nvme2").anchor);
}

TEST_F(RaidSlotsTest, RefusedSparesWriteNothing) {
    ASSERT_EQ(run("/C:Mirror /L:1 /DS:0.2 0.3 /Y"), EFI_SUCCESS) << firmware.transcript();
    const DriveMetadata before = metadataOf("nvme0");
    struct Case {
        const char* line;
        const char* keys;
        const char* expected;
    } cases[] = {
        {"/SP /Y", "", "ERROR: /DS is a required parameter of /SP\n"},
        {"/SP /DS:0.9 /Y", "", "ERROR: Invalid Disk ID\n"},
        {"/SP /DS:0.4 0.4 /Y", "", "ERROR: Invalid Disk ID\n"},
        {"/SP /DS:0.2", "", "ERROR: Disk(s) already claimed for RAID\n"},
        {"/SP /DS:0.2 /Y", "", "ERROR: Only a disk outside every array and without RAID metadata can be a spare\n"},
        {"/SP /DS:0.4", "n", "Are you sure you want to mark the selected disks as spares? (y/n)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_NE(run(c.line, c.keys), EFI_SUCCESS);
        EXPECT_TRUE(said(c.expected)) << firmware.transcript();
        EXPECT_FALSE(metadataOf("nvme2").anchor);
        const DriveMetadata member = metadataOf("nvme0");
        ASSERT_TRUE(member.valid);
        EXPECT_EQ(member.generation, before.generation);
        EXPECT_FALSE(member.spare);
    }
}

TEST_F(RaidSlotsTest, AnAcceleratedVolumeWithoutItsCacheDeviceLosesOnlyACleanCache) {
    // No cache on the machine: the acceleration commands are not offered.
    for (const char* line : {"/RA /Y", "/SD /Y"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(run(line), EFI_SUCCESS);
        EXPECT_TRUE(said("ERROR: QEL is not supported\n")) << firmware.transcript();
    }

    // The volume says a cache accelerates it, but no drive holds that cache:
    // what only a dirty cache held cannot be brought back, so nothing moves;
    // a clean one held nothing the volume lacks, so only the binding goes.
    ASSERT_EQ(run("/C:Slow /L:1 /DS:0.0 0.1 /Y"), EFI_SUCCESS) << firmware.transcript();
    struct Case {
        const char* name;
        bool dirty;
        const char* line;
        bool succeeds;
        const char* expected;
        bool acceleratedAfter;
    } cases[] = {
        {"clean: nothing to synchronise", false, "/SD /Y", false,
         "ERROR: No data to synchronize, Disk/Volume is In Sync\n", true},
        {"dirty: the one step fails", true, "/SD /Y", false, "WARNING: Synchronization completed with errors.\n", true},
        {"dirty: removal refused", true, "/RA /Y", false,
         "ERROR: the cache device of Slow is missing; the volume stays accelerated\n", true},
        {"clean: the binding goes", false, "/RA /Y", true, "Removing QEL...\nSuccessfully removed QEL.\n\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stopFirmware();
        accelerate("sata0", c.dirty);
        accelerate("sata1", c.dirty);
        const DriveMetadata before = metadataOf("sata0");
        startFirmware();
        EXPECT_EQ(run(c.line) == EFI_SUCCESS, c.succeeds);
        EXPECT_TRUE(said(c.expected)) << firmware.transcript();
        for (const char* member : {"sata0", "sata1"}) {
            const DriveMetadata meta = metadataOf(member);
            ASSERT_TRUE(meta.valid) << meta.problem;
            EXPECT_EQ(meta.volumes.at(0).accelerated(), c.acceleratedAfter);
            EXPECT_EQ(meta.volumes.at(0).cacheDirtyMark, c.dirty);
            EXPECT_EQ(meta.generation, before.generation + (c.acceleratedAfter ? 0 : 1));
            EXPECT_EQ(meta.volumes.at(0).sectors, before.volumes.at(0).sectors);
        }
    }
}

// The cache slots take the caller's identifiers and offsets as outside input:
// a pair identifier is read no further than its field, and a step outside a
// synchronisation, or one the synchronisation does not have, is an error.
TEST_F(RaidSlotsTest, TheCacheSlotsRefuseWhatTheyCannotDo) {
    ASSERT_EQ(run("/C:Slow /L:1 /DS:0.0 0.1 /Y"), EFI_SUCCESS) << firmware.transcript();
    stopFirmware();
    accelerate("sata0", true);
    accelerate("sata1", true);
    startFirmware();
    const uefi::RaidConfigOperations& ops = protocol->ops;
    const char unterminated[13] = {'S', 'l', 'o', 'w', 'S', 'l', 'o', 'w', 'S', 'l', 'o', 'w', 'S'};
    struct Case {
        const char* name;
        const char* pairId;
    } pairs[] = {{"null", nullptr}, {"empty", ""}, {"unknown", "Fast"}, {"unterminated", unterminated}};
    for (const Case& c : pairs) {
        SCOPED_TRACE(c.name);
        UINT8 flag = 7;
        EXPECT_EQ(ops.removeAcceleration(c.pairId, &flag), hbxhw::firmware::PreOsRaidConfig::kNotAccelerated);
        EXPECT_EQ(flag, 0);
        ops.finishSync(c.pairId);
    }
    EXPECT_EQ(ops.syncStep(0), hbxhw::firmware::PreOsRaidConfig::kNoSync);
    EXPECT_EQ(ops.getSyncTotal(protocol), 0u);
    // The cache device is missing: the synchronisation has one step, and it fails.
    ops.startSync(1);
    EXPECT_EQ(ops.getSyncTotal(protocol), 512u);
    EXPECT_NE(ops.syncStep(0), 0);
    ops.finishSync("Slow");
    for (const char* member : {"sata0", "sata1"}) {
        const DriveMetadata meta = metadataOf(member);
        ASSERT_TRUE(meta.valid) << meta.problem;
        EXPECT_TRUE(meta.volumes.at(0).accelerated());
        EXPECT_TRUE(meta.volumes.at(0).cacheDirtyMark);
    }
}

TEST_F(RaidSlotsTest, ConcatenationAndRecoveryNameWhatIsMissing) {
    struct Case {
        const char* line;
        const char* expected;
    } cases[] = {
        {"/CONCAT:0.9 0.6 0", "Fast disk not found\n"},
        {"/CONCAT:0.7 0.x 0", "Slow disk not found\n"},
        {"/CONCAT:0.0 0.2 0", "Fast disk capacity is larger than slow disk capacity\n"},
        {"/CONCAT:0.7 0.6 2048", "Unsupported processor or platform\n"},
        {"/DECONCAT:safe", "No concatenated volumes present.\n"},
        {"/EM", "ERROR: No valid recovery volumes available.\n"},
        {"/ER", "ERROR: No valid recovery volumes available.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_NE(run(c.line), EFI_SUCCESS);
        EXPECT_TRUE(said(c.expected)) << firmware.transcript();
        for (const auto& d : sim->description().drives) {
            if (d.sectorSize == RaidFactory::kSectorBytes) {
                EXPECT_FALSE(metadataOf(d.name).anchor) << d.name;
            }
        }
    }
}

// The pre-OS firmware's own reader and writer of the metadata against the
// engine's: the NV-cache-dirty mark it clears leaves an image the engine's
// parser takes whole, on every member, with nothing else changed.
TEST_F(RaidSlotsTest, TheFirmwaresClearedMarkIsAnImageTheEngineAccepts) {
    ASSERT_EQ(run("/C:Slow /L:1 /DS:0.2 0.3 /Y"), EFI_SUCCESS) << firmware.transcript();
    accelerate("nvme0", true);
    accelerate("nvme1", true);
    hbxhw::firmware::preos::StoreDevice first(sim->store("nvme0"));
    hbxhw::firmware::preos::StoreDevice second(sim->store("nvme1"));
    const std::vector<hbxhw::firmware::preos::PreOsDrive> list{{"HBXN512G00000001", &first},
                                                               {"HBXN512G00000002", &second}};
    std::string why;
    const auto volumes = hbxhw::firmware::preos::readRaidMetadata(first, &why);
    ASSERT_TRUE(volumes) << why;
    ASSERT_TRUE(volumes->at(0).cacheDirtyMark);
    const DriveMetadata before = metadataOf("nvme0");
    ASSERT_TRUE(before.valid && before.volumes.at(0).cacheDirtyMark) << before.problem;

    // Another volume's identity touches nothing.
    EXPECT_TRUE(hbxhw::firmware::preos::clearCacheDirtyMark(list, volumes->at(0).family, volumes->at(0).volumeId + 1, &why));
    EXPECT_TRUE(metadataOf("nvme1").volumes.at(0).cacheDirtyMark);

    ASSERT_TRUE(hbxhw::firmware::preos::clearCacheDirtyMark(list, volumes->at(0).family, volumes->at(0).volumeId, &why))
        << why;
    for (const char* member : {"nvme0", "nvme1"}) {
        const DriveMetadata after = metadataOf(member);
        ASSERT_TRUE(after.valid) << member << ": " << after.problem;
        ASSERT_EQ(after.volumes.size(), 1u);
        EXPECT_FALSE(after.volumes[0].cacheDirtyMark) << member;
        EXPECT_TRUE(after.volumes[0].accelerated());
        EXPECT_EQ(after.generation, before.generation);
        EXPECT_EQ(after.family, before.family);
        EXPECT_EQ(after.volumes[0].memberSerials, before.volumes[0].memberSerials);
        EXPECT_EQ(after.volumes[0].sectors, before.volumes[0].sectors);
    }
}

// A second volume in an array's free space: the array's image grows by the
// new entry on every member, the first volume's entry stays byte for byte,
// and the new volume lies behind the first's data and trailer, clear of the
// reserve at the end of the members.
TEST_F(RaidSlotsTest, ASecondVolumeTakesTheArraysFreeSpaceOnEveryMember) {
    struct Case {
        const char* first;
        const char* second;
        std::vector<const char*> members;
        unsigned level;
        uint32_t stripKiB;
    } cases[] = {
        {"/C:Half /L:1 /DS:0.0 0.1 /S:50% /Y", "/C:Rest /L:0 /DS:0.0 0.1 /Y", {"sata0", "sata1"}, 0, 128},
        {"/C:Par /L:5 /DS:0.4 0.2 0.3 /S:30% /Y", "/C:Par2 /L:5 /SS:16 /DS:0.3 /Y", {"nvme0", "nvme1", "nvme2"}, 5, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        ASSERT_EQ(run(c.first), EFI_SUCCESS) << firmware.transcript();
        const DriveMetadata before = metadataOf(c.members[0]);
        ASSERT_TRUE(before.valid && before.volumes.size() == 1) << before.problem;
        ASSERT_EQ(run(c.second), EFI_SUCCESS) << firmware.transcript();
        EXPECT_TRUE(said("Ports Selected: Array(")) << firmware.transcript();
        for (const char* member : c.members) {
            SCOPED_TRACE(member);
            const DriveMetadata after = metadataOf(member);
            ASSERT_TRUE(after.valid) << after.problem;
            ASSERT_EQ(after.volumes.size(), 2u);
            EXPECT_EQ(after.family, before.family);
            EXPECT_EQ(after.generation, before.generation + 1);
            const DriveMetadata::Volume& kept = after.volumes[0];
            const DriveMetadata::Volume& added = after.volumes[1];
            EXPECT_EQ(kept.name, before.volumes[0].name);
            EXPECT_EQ(kept.sectors, before.volumes[0].sectors);
            EXPECT_EQ(kept.firstLba, before.volumes[0].firstLba);
            EXPECT_EQ(kept.memberSerials, before.volumes[0].memberSerials);
            EXPECT_EQ(added.level, c.level);
            EXPECT_EQ(added.stripKiB, c.stripKiB);
            EXPECT_EQ(added.state, 0u);
            // The array's member order, whatever order the user named them in.
            EXPECT_EQ(added.memberSerials, kept.memberSerials);
            EXPECT_GE(added.firstLba, kept.firstLba + kept.memberSectors + kCfgVolumeTrailerSectors);
            EXPECT_GT(added.memberSectors, 0u);
            EXPECT_LE(added.firstLba + added.memberSectors + kCfgVolumeTrailerSectors,
                      sim->store(member).capacity() - kCfgReservedSectors);
        }
        // The driver reads its own work back: one array, two volumes, no room left.
        ASSERT_EQ(run("/I"), EFI_SUCCESS);
        EXPECT_TRUE(said("Rest") || said("Par2")) << firmware.transcript();
        EXPECT_NE(run(std::string("/C:More /L:0 /DS:0.") + (c.level == 0 ? "0" : "2") + " /Y"), EFI_SUCCESS);
        EXPECT_TRUE(said("ERROR: The array already holds two volumes\n")) << firmware.transcript();
    }
}

// What an array cannot take is refused with the array's own reason, through
// the tool and at the slot, and nothing is written.
TEST_F(RaidSlotsTest, ASecondVolumeTheArrayCannotTakeWritesNothing) {
    ASSERT_EQ(run("/C:Full /L:1 /DS:0.2 0.3 /Y"), EFI_SUCCESS) << firmware.transcript();  // array 1 below
    ASSERT_EQ(run("/C:Half /L:1 /DS:0.0 0.1 /S:50% /Y"), EFI_SUCCESS) << firmware.transcript();  // array 0
    const DriveMetadata full = metadataOf("nvme0");
    const DriveMetadata half = metadataOf("sata0");
    auto unchanged = [&] {
        for (const char* drive : {"nvme0", "nvme1"}) {
            const DriveMetadata now = metadataOf(drive);
            EXPECT_EQ(now.generation, full.generation) << drive;
            EXPECT_EQ(now.volumes.size(), 1u) << drive;
        }
        for (const char* drive : {"sata0", "sata1"}) {
            const DriveMetadata now = metadataOf(drive);
            EXPECT_EQ(now.generation, half.generation) << drive;
            EXPECT_EQ(now.volumes.size(), 1u) << drive;
        }
        EXPECT_FALSE(metadataOf("nvme2").anchor);
    };

    struct ToolCase {
        const char* line;
        const char* expected;
    } toolCases[] = {
        {"/C:X /L:0 /DS:0.2 0.3 /Y", "ERROR: The array has no free space for another volume\n"},
        {"/C:X /L:5 /DS:0.0 0.1 /Y", "ERROR: Invalid RAID level specified or Other RAID disk were selected\n"},
        {"/C:X /L:10 /DS:0.0 0.1 /Y", "ERROR: Invalid RAID level specified or Other RAID disk were selected\n"},
        {"/C:X /L:0 /DS:0.0 0.4 /Y", "ERROR: Invalid disk Selection.\n"},
        {"/C:X /L:0 /DS:0.0 0.1 /S:10 /Y", "ERROR: No size selection can be made when using disks with existing volumes.\n"},
        {"/C:Full /L:0 /DS:0.0 0.1 /Y", "ERROR: volume name 'Full' is in use (drive nvme0)\n"},
        {"/C:Half /L:0 /DS:0.0 0.1 /Y", "ERROR: volume name 'Half' is in use (drive sata0)\n"},
        {"/C:X /L:0 /DS:0.0 0.1", "Are you sure you want to create this volume?(y/n)"},
    };
    for (const ToolCase& c : toolCases) {
        SCOPED_TRACE(c.line);
        EXPECT_NE(run(c.line, "n"), EFI_SUCCESS);
        EXPECT_TRUE(said(c.expected)) << firmware.transcript();
        unchanged();
    }

    // The slot itself, asked with and without commit.
    using Config = hbxhw::firmware::PreOsRaidConfig;
    struct SlotCase {
        const char* name;
        uint8_t array;
        uint32_t levelMask;
        uint32_t expected;
    } slotCases[] = {
        {"array out of range", 2, 1, Config::kNoSuchArray},
        {"last array index", 0xFE, 1, Config::kNoSuchArray},
        {"no free space", 1, 1, Config::kNoFreeSpace},
        {"RAID 5 on two members", 0, 4, Config::kLevelNotOnArray},
        {"RAID 10 on two members", 0, 8, Config::kLevelNotOnArray},
        {"no such level", 0, 64, Config::kBadLevel},
    };
    for (const SlotCase& c : slotCases) {
        for (bool commit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (commit ? ", commit" : ", query"));
            char name[] = "X";
            uefi::RaidCreateParameters parameters{};
            parameters.name = name;
            parameters.levelMask = c.levelMask;
            parameters.stripKb = 64;
            parameters.sizeMb = uefi::kAllRemainingCapacity;
            EXPECT_EQ(raid->createVolume(&parameters, c.array, commit, true), c.expected);
            unchanged();
        }
    }

    // Filled up, the array is full before anything else is looked at.
    ASSERT_EQ(run("/C:Rest /L:0 /DS:0.0 0.1 /Y"), EFI_SUCCESS) << firmware.transcript();
    char name[] = "X";
    uefi::RaidCreateParameters parameters{};
    parameters.name = name;
    parameters.levelMask = 1;
    parameters.stripKb = 64;
    parameters.sizeMb = uefi::kAllRemainingCapacity;
    const uint32_t generation = metadataOf("sata0").generation;
    EXPECT_EQ(raid->createVolume(&parameters, 0, true, true), Config::kArrayFull);
    EXPECT_EQ(metadataOf("sata0").generation, generation);
    EXPECT_EQ(metadataOf("sata0").volumes.size(), 2u);
}

// The raw bytes of each volume entry of a drive's image, in image order.
std::vector<std::vector<uint8_t>> entriesOf(hbxhw::media::BlockStore& store) {
    const uint64_t n = store.capacity();
    std::vector<uint8_t> image(512);
    if (!store.read(mpbAnchorLba(n), 1, image).ok()) return {};
    const ULONG size = Mpb::imageSize(image.data());
    const ULONG sectors = mpbSectors(size);
    std::vector<uint8_t> rest(static_cast<size_t>(sectors - 1) * 512);
    if (!rest.empty() && !store.read(mpbWriteLba(n, size), sectors - 1, rest).ok()) return {};
    image.insert(image.end(), rest.begin(), rest.end());
    std::vector<std::vector<uint8_t>> entries;
    const UCHAR* entry = image.data() + Mpb::firstRaidDevOffset(image.data());
    for (ULONG i = 0; i < Mpb::raidDevCount(image.data()); ++i) {
        const UCHAR* next = nextMpbRaidDev(entry);
        entries.emplace_back(entry, next);
        entry = next;
    }
    return entries;
}

// One of two volumes deleted before the OS: the array's image is written
// again on every member with the other entry byte for byte and the
// generation one up; the deleted volume's first 16 KiB read as zeros on its
// members (unless each member held a whole copy), and the kept volume's data
// is not touched.
TEST_F(RaidSlotsTest, DeletingOneOfTwoVolumesKeepsTheOtherByteForByte) {
    struct Case {
        const char* deleted;
        const char* kept;
        bool wiped;  // a stripe's start is cleared; a mirror's copies are left
    } cases[] = {
        {"Rest", "Half", true},
        {"Half", "Rest", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deleted);
        ASSERT_EQ(run("/C:Half /L:1 /DS:0.0 0.1 /S:50% /Y"), EFI_SUCCESS) << firmware.transcript();
        ASSERT_EQ(run("/C:Rest /L:0 /SS:128 /DS:0.0 0.1 /Y"), EFI_SUCCESS) << firmware.transcript();
        const DriveMetadata before = metadataOf("sata0");
        ASSERT_TRUE(before.valid && before.volumes.size() == 2) << before.problem;
        const size_t keptIndex = before.volumes[0].name == c.kept ? 0 : 1;
        const size_t deletedIndex = 1 - keptIndex;
        const DriveMetadata::Volume& gone = before.volumes[deletedIndex];
        const DriveMetadata::Volume& stays = before.volumes[keptIndex];
        const std::vector<uint8_t> keptEntry = entriesOf(sim->store("sata0")).at(keptIndex);
        // Marks at the start of both volumes' data on each member.
        const std::vector<uint8_t> mark(512, 0xA5);
        for (const char* member : {"sata0", "sata1"}) {
            ASSERT_TRUE(sim->store(member).write(gone.firstLba, 1, mark).ok());
            ASSERT_TRUE(sim->store(member).write(stays.firstLba, 1, mark).ok());
        }

        ASSERT_EQ(run(std::string("/D:") + c.deleted + " /Y"), EFI_SUCCESS) << firmware.transcript();
        EXPECT_TRUE(said("Successfully deleted volume")) << firmware.transcript();
        for (const char* member : {"sata0", "sata1"}) {
            SCOPED_TRACE(member);
            const DriveMetadata after = metadataOf(member);
            ASSERT_TRUE(after.valid) << after.problem;
            ASSERT_EQ(after.volumes.size(), 1u);
            EXPECT_EQ(after.volumes[0].name, c.kept);
            EXPECT_EQ(after.family, before.family);
            EXPECT_EQ(after.generation, before.generation + 1);
            const auto entries = entriesOf(sim->store(member));
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0], keptEntry);
            std::vector<uint8_t> sector(512);
            ASSERT_TRUE(sim->store(member).read(gone.firstLba, 1, sector).ok());
            EXPECT_EQ(sector == mark, !c.wiped);
            ASSERT_TRUE(sim->store(member).read(stays.firstLba, 1, sector).ok());
            EXPECT_EQ(sector, mark) << "the kept volume's data";
        }
        // The driver reads its own work back and the array takes a volume again.
        ASSERT_EQ(run("/I"), EFI_SUCCESS);
        EXPECT_TRUE(said("Total Volumes = 1")) << firmware.transcript();
        ASSERT_EQ(run(std::string("/D:") + c.kept + " /Y"), EFI_SUCCESS) << firmware.transcript();
        EXPECT_FALSE(metadataOf("sata0").anchor);
    }
}

// What the OS driver must do stays refused, and nothing is written: a volume
// of an array that takes part in a cache, a cache device, and an array whose
// members are not all there.
TEST_F(RaidSlotsTest, DeletionsTheFirmwareLeavesToTheOsDriverWriteNothing) {
    ASSERT_EQ(run("/C:Half /L:1 /DS:0.0 0.1 /S:50% /Y"), EFI_SUCCESS) << firmware.transcript();
    ASSERT_EQ(run("/C:Rest /L:0 /DS:0.0 0.1 /Y"), EFI_SUCCESS) << firmware.transcript();
    stopFirmware();
    accelerate("sata0", false);
    accelerate("sata1", false);
    startFirmware();
    const DriveMetadata before = metadataOf("sata0");
    EXPECT_NE(run("/D:Rest /Y"), EFI_SUCCESS);
    EXPECT_TRUE(said("ERROR: a volume of the array takes part in a cache")) << firmware.transcript();
    for (const char* member : {"sata0", "sata1"}) {
        const DriveMetadata now = metadataOf(member);
        EXPECT_EQ(now.generation, before.generation) << member;
        EXPECT_EQ(now.volumes.size(), 2u) << member;
    }

    // A cache device may hold the only copy of its accelerated volume's
    // latest data: deleting it, alone in its array, is refused too.
    ASSERT_EQ(run("/C:Cache /L:0 /DS:0.2 0.3 /Y"), EFI_SUCCESS) << firmware.transcript();
    stopFirmware();
    for (const char* member : {"nvme0", "nvme1"}) holdCache(member);
    startFirmware();
    ASSERT_TRUE(metadataOf("nvme0").volumes.at(0).cacheDevice);
    const uint32_t cacheGeneration = metadataOf("nvme0").generation;
    EXPECT_NE(run("/D:Cache /Y"), EFI_SUCCESS);
    EXPECT_TRUE(said("ERROR: The volume holds a cache: delete it once the operating system runs\n"))
        << firmware.transcript();
    for (const char* member : {"nvme0", "nvme1"}) {
        const DriveMetadata now = metadataOf(member);
        EXPECT_TRUE(now.valid) << member << ": " << now.problem;
        EXPECT_EQ(now.generation, cacheGeneration) << member;
    }

    // The array's image names more members than the machine has drives in it.
    using hbxsim::RaidRefusal;
    EXPECT_THROW(RaidFactory::deleteFromArray(*sim, {"sata0"}, 1), RaidRefusal);
    EXPECT_THROW(RaidFactory::deleteFromArray(*sim, {"sata0", "sata1"}, 2), RaidRefusal);
    for (const char* member : {"sata0", "sata1"}) EXPECT_EQ(metadataOf(member).generation, before.generation);
}

// hbxsim as a user runs it: the spare made in the shell is the engine's spare at the next boot.
struct Ran {
    int exit = -1;
    std::string out;
};

Ran runCommand(const std::string& command) {
    Ran r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class HbxsimSpareTest : public simtest::SimStateTest {
protected:
    Ran hbxsim(const std::string& args) {
        return runCommand(std::string(HBXSIM_PROGRAM) + " --state '" + dir.string() + "' " + args);
    }
};

// The second volume made in the shell is served by the driver at the next
// boot beside the first, and neither overwrites the other.
TEST_F(HbxsimSpareTest, ASecondVolumeMadeInTheShellIsServedBesideTheFirst) {
    for (const char* step : {"uefi HbxJoxConfig /C:Vol1 /L:1 /DS:0.2 0.3 /S:50% /Y",
                             "uefi HbxJoxConfig /C:Vol2 /L:0 /DS:0.2 0.3 /Y",
                             "raid write --volume Vol1 --seed 5 --mib 1", "raid write --volume Vol2 --seed 6 --mib 1",
                             "raid verify --volume Vol1 --seed 5 --mib 1", "raid verify --volume Vol2 --seed 6 --mib 1"}) {
        Ran r = hbxsim(step);
        ASSERT_EQ(r.exit, 0) << step << "\n" << r.out;
    }
    Ran listed = hbxsim("raid list");
    ASSERT_EQ(listed.exit, 0) << listed.out;
    for (const char* line : {"\nVol1    RAID 1 ", "\nVol2    RAID 0 "}) {
        EXPECT_NE(listed.out.find(line), std::string::npos) << line << listed.out;
    }

    // The first deleted in the shell: the next boot serves the second alone, its data intact.
    for (const char* step : {"uefi HbxJoxConfig /D:Vol1 /Y", "raid verify --volume Vol2 --seed 6 --mib 1"}) {
        Ran r = hbxsim(step);
        ASSERT_EQ(r.exit, 0) << step << "\n" << r.out;
    }
    Ran after = hbxsim("raid list");
    ASSERT_EQ(after.exit, 0) << after.out;
    EXPECT_EQ(after.out.find("\nVol1 "), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("\nVol2    RAID 0 "), std::string::npos) << after.out;
}

TEST_F(HbxsimSpareTest, ASpareMarkedInTheShellIsTheEnginesSpareAtTheNextBoot) {
    Ran marked = hbxsim("uefi HbxJoxConfig /SP /DS:0.4 /Y");
    ASSERT_EQ(marked.exit, 0) << marked.out;
    Ran listed = hbxsim("raid list");
    ASSERT_EQ(listed.exit, 0) << listed.out;
    const size_t line = listed.out.find("\nnvme2 ");
    ASSERT_NE(line, std::string::npos) << listed.out;
    EXPECT_NE(listed.out.substr(line, listed.out.find('\n', line + 1) - line).find("Spare"), std::string::npos)
        << listed.out;
}

// A volume accelerated by a cache in performance mode and written through
// the driver, made with hbxsim as a user makes it: the volume's metadata then
// says its cache may hold data it lacks.
class HbxsimCacheTest : public HbxsimSpareTest {
protected:
    void makeAcceleratedVolume();
};

void HbxsimCacheTest::makeAcceleratedVolume() {
    for (const char* step : {"uefi HbxJoxConfig /C:Vol1 /L:1 /DS:0.0 0.1 /Y",
                             "cache create --volume Vol1 --drives nvme0 --mode performance --size-mib 64",
                             "raid write --volume Vol1 --seed 9 --mib 2 --request-kib 4"}) {
        Ran r = hbxsim(step);
        ASSERT_EQ(r.exit, 0) << step << "\n" << r.out;
    }
    Ran shown = hbxsim("uefi HbxJoxConfig /ST");
    ASSERT_NE(shown.out.find("Cache Mode:    Accelerated (Holds data not yet on the volume)\n"), std::string::npos)
        << shown.out;
}

// Vol1's first 2 MiB as its members hold them, against a read through its cache.
bool volumeHoldsWhatItsCacheServes(const std::filesystem::path& dir) {
    namespace preos = hbxhw::firmware::preos;
    hbxsim::SimMachine::Options o;
    o.stateDir = dir;
    hbxsim::SimMachine sim(hbxsim::MachineDescription::builtIn(), o);
    std::unique_ptr<hbxhw::firmware::PreOsRaidDrives> drives = hbxsim::engineRaidDrives(sim);
    const std::vector<preos::PreOsDrive> list = drives->sectorDrives();
    std::vector<preos::RaidVolumeInfo> volumes;
    for (const preos::PreOsDrive& d : list) {
        std::string why;
        if (auto found = preos::readRaidMetadata(*d.device, &why)) volumes.insert(volumes.end(), found->begin(), found->end());
    }
    auto find = [&](auto pick) -> const preos::RaidVolumeInfo* {
        for (const preos::RaidVolumeInfo& v : volumes) {
            if (pick(v)) return &v;
        }
        return nullptr;
    };
    const preos::RaidVolumeInfo* vol = find([](const preos::RaidVolumeInfo& v) { return v.name == "Vol1"; });
    const preos::RaidVolumeInfo* dev = find([](const preos::RaidVolumeInfo& v) { return v.isCacheDevice(); });
    if (vol == nullptr || dev == nullptr) return false;
    auto open = [&](const preos::RaidVolumeInfo& info) {
        std::vector<preos::SectorDevice*> members;
        for (const std::string& serial : info.memberSerials) {
            for (const preos::PreOsDrive& d : list) {
                if (d.serial == serial) members.push_back(d.device);
            }
        }
        std::string why;
        return preos::RaidVolumeDevice::open(info, members, &why);
    };
    auto volume = open(*vol);
    auto device = open(*dev);
    if (!volume || !device) return false;
    preos::CacheFirmware cache(*device);
    if (!cache.powerOn()) return false;
    cache.attachVolume(*volume, vol->family, vol->volumeId);
    constexpr uint32_t kSectors = 4096;
    std::vector<uint8_t> direct(kSectors * 512), cached(kSectors * 512);
    return volume->read(0, kSectors, direct.data()) && cache.read(0, kSectors, cached.data()) && direct == cached;
}

// The cache's data reaches the volume in the shell: the volume's members then
// hold what a read through the cache returns and its mark is clear (a second
// synchronisation finds nothing to do). Removing the cache then leaves the
// volume served without one at the next boot, every byte written through the
// cache there. One machine for both, to keep the run short.
TEST_F(HbxsimCacheTest, SynchronisingThenRemovingTheCacheInTheShellLosesNothing) {
    makeAcceleratedVolume();
    if (HasFatalFailure()) return;

    // A member away: the cache cannot come off the array's image on every
    // member, so nothing moves, not even the write-back that would come first.
    Ran partial = hbxsim("--missing sata1 uefi HbxJoxConfig /RA /Y");
    EXPECT_NE(partial.exit, 0) << partial.out;
    EXPECT_NE(partial.out.find("ERROR: not all of the array's 2 members are present\n"), std::string::npos) << partial.out;
    Ran still = hbxsim("uefi HbxJoxConfig /ST");
    EXPECT_NE(still.out.find("Cache Mode:    Accelerated (Holds data not yet on the volume)\n"), std::string::npos)
        << still.out;

    Ran synced = hbxsim("uefi HbxJoxConfig /SD /Y");
    ASSERT_EQ(synced.exit, 0) << synced.out;
    EXPECT_NE(synced.out.find("Synchronization completed successfully.\n"), std::string::npos) << synced.out;
    EXPECT_TRUE(volumeHoldsWhatItsCacheServes(dir));
    Ran again = hbxsim("uefi HbxJoxConfig /SD /Y");
    EXPECT_NE(again.exit, 0);
    EXPECT_NE(again.out.find("ERROR: No data to synchronize, Disk/Volume is In Sync\n"), std::string::npos) << again.out;

    Ran removed = hbxsim("uefi HbxJoxConfig /RA --answers y");
    ASSERT_EQ(removed.exit, 0) << removed.out;
    EXPECT_NE(removed.out.find("Removing QEL...\nSuccessfully removed QEL.\n"), std::string::npos) << removed.out;
    Ran cacheAfter = hbxsim("cache list");
    EXPECT_NE(cacheAfter.out.find("No NV cache.\n"), std::string::npos) << cacheAfter.out;
    Ran raidAfter = hbxsim("raid list");
    ASSERT_EQ(raidAfter.exit, 0) << raidAfter.out;
    EXPECT_NE(raidAfter.out.find("\nVol1    RAID 1 "), std::string::npos) << raidAfter.out;
    EXPECT_EQ(raidAfter.out.find("NvCache"), std::string::npos) << raidAfter.out;
    EXPECT_EQ(raidAfter.out.find("NV cache"), std::string::npos) << raidAfter.out;
    Ran verified = hbxsim("raid verify --volume Vol1 --seed 9 --mib 2");
    EXPECT_EQ(verified.exit, 0) << verified.out;
}

// The first bytes of a drive's image as hbxsim keeps it (zeros past its end).
std::vector<char> imageHead(const std::filesystem::path& dir, const std::string& drive, size_t bytes) {
    std::vector<char> out(bytes, 0);
    if (FILE* f = std::fopen((dir / (drive + ".img")).string().c_str(), "rb")) {
        const size_t got = std::fread(out.data(), 1, bytes, f);
        (void)got;
        std::fclose(f);
    }
    return out;
}

// A drive the engine made a single-disk RAID 0 of, only so that a cache
// could accelerate it: taking the cache off in the shell gives the disk back
// as it was, its data where the driver shows the pass-through disk.
TEST_F(HbxsimCacheTest, RemovingTheCacheOfADriveGivesTheDriveBack) {
    for (const char* step : {"cache create --volume sata0 --drives nvme0 --mode performance --size-mib 64",
                             "raid write --volume HBXS1T0000000001 --seed 7 --mib 1 --request-kib 4"}) {
        Ran r = hbxsim(step);
        ASSERT_EQ(r.exit, 0) << step << "\n" << r.out;
    }
    Ran removed = hbxsim("uefi HbxJoxConfig /RA /Y");
    ASSERT_EQ(removed.exit, 0) << removed.out;
    EXPECT_NE(removed.out.find("Successfully removed QEL.\nSuccessfully removed SDR0 metadata.\n"), std::string::npos)
        << removed.out;
    Ran listed = hbxsim("raid list");
    ASSERT_EQ(listed.exit, 0) << listed.out;
    EXPECT_EQ(listed.out.find("HBXS1T0000000001  RAID 0"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\nsata0        HBXS1T0000000001  Pass-thru"), std::string::npos) << listed.out;

    // What was written to the volume, the cache's share written back first,
    // is what the driver reads from the pass-through disk.
    // Beside the state directory: the files in it are the machine's own.
    const std::filesystem::path file = dir.parent_path() / (dir.filename().string() + "-sata0-head.bin");
    Ran read = hbxsim("disk read --disk sata0 --file '" + file.string() + "' --bytes 1048576");
    ASSERT_EQ(read.exit, 0) << read.out;
    std::vector<char> shown(1 << 20, 1);
    if (FILE* f = std::fopen(file.string().c_str(), "rb")) {
        EXPECT_EQ(std::fread(shown.data(), 1, shown.size(), f), shown.size());
        std::fclose(f);
    }
    std::filesystem::remove(file);
    const std::vector<char> head = imageHead(dir, "sata0", 1 << 20);
    EXPECT_EQ(shown, head);
    EXPECT_NE(head, std::vector<char>(1 << 20, 0)) << "the pattern never reached the drive";
}

// The last bytes of a drive's image, where the engine keeps its metadata.
std::vector<char> imageTail(const std::filesystem::path& dir, const std::string& drive, size_t bytes) {
    std::vector<char> out(bytes, 0);
    if (FILE* f = std::fopen((dir / (drive + ".img")).string().c_str(), "rb")) {
        if (std::fseek(f, -static_cast<long>(bytes), SEEK_END) == 0) {
            const size_t got = std::fread(out.data(), 1, bytes, f);
            (void)got;
        }
        std::fclose(f);
    }
    return out;
}

// Rewrites the whole metadata image of a drive through the edit, the checksum sealed again.
template <typename Edit>
void editImage(hbxhw::media::BlockStore& store, Edit edit) {
    const uint64_t n = store.capacity();
    std::vector<uint8_t> anchor(512);
    ASSERT_TRUE(store.read(mpbAnchorLba(n), 1, anchor).ok());
    const ULONG size = Mpb::imageSize(anchor.data());
    const ULONG sectors = mpbSectors(size);
    ASSERT_GE(sectors, 1u);
    std::vector<uint8_t> image(anchor);
    std::vector<uint8_t> rest(static_cast<size_t>(sectors - 1) * 512);
    if (!rest.empty()) {
        ASSERT_TRUE(store.read(mpbWriteLba(n, size), sectors - 1, rest).ok());
    }
    image.insert(image.end(), rest.begin(), rest.end());
    edit(image.data());
    Mpb::updateChecksum(image.data());
    std::vector<uint8_t> arranged(static_cast<size_t>(sectors) * 512);
    mpbArrangeForWrite(image.data(), sectors, arranged.data());
    ASSERT_TRUE(store.write(mpbWriteLba(n, size), sectors, arranged).ok());
    ASSERT_TRUE(store.flush().ok());
}

// A recovery volume made by the driver (its recovery disk kept in step), then
// switched in the shell to its master alone and to its recovery disk alone:
// each time the next boot runs the volume on the enabled disk in on-request
// mode, the disabled disk left as it was. Each test makes only the state it
// needs: every hbxsim run that boots the driver costs about a second.
class HbxsimRecoveryTest : public HbxsimSpareTest {
protected:
    void runAll(std::initializer_list<const char*> steps, int exit = 0) {
        for (const char* step : steps) {
            Ran r = hbxsim(step);
            ASSERT_EQ(r.exit, exit) << step << "\n" << r.out;
        }
    }
    void makeRecoveryVolume() { runAll({"raid create --name Rescue --level recovery --drives nvme0,nvme1 --strip 64"}); }
    void keptInStep() { runAll({"--power-source ac raid recovery mode --volume Rescue --mode continuous"}); }
};

// What the switch cannot do is refused before anything is written.
TEST_F(HbxsimRecoveryTest, RefusedSwitchesWriteNothing) {
    makeRecoveryVolume();
    keptInStep();
    if (HasFatalFailure()) return;
    struct Refusal {
        const char* line;
        const char* expected;
        const char* failedDisk;  // marked failed (not asleep) in the metadata before the line runs
    } refusals[] = {
        // A member away: its metadata could not follow, so nothing is written.
        {"--missing nvme1 uefi HbxJoxConfig /EM /Y", "ERROR: Invalid Recovery Volume action.\n", nullptr},
        {"--missing nvme0 uefi HbxJoxConfig /ER /Y", "ERROR: Invalid Recovery Volume action.\n", nullptr},
        // The only volume of its system: none is made beside it.
        {"uefi HbxJoxConfig /C:Other /L:1 /DS:0.4 0.5 /Y", "A recovery volume is the only volume of its system",
         nullptr},
        // A disk that broke holds nothing to run the volume on.
        {"uefi HbxJoxConfig /ER /Y", "ERROR: Invalid Recovery Volume action.\n", "nvme1"},
    };
    bool inStepShown = false;
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.line);
        if (c.failedDisk != nullptr && !inStepShown) {
            // The refusals so far left the driver keeping both disks in step.
            inStepShown = true;
            Ran unchanged = hbxsim("raid list");
            EXPECT_EQ(unchanged.exit, 0) << unchanged.out;
            EXPECT_NE(unchanged.out.find("master nvme0, partner nvme1, continuous mode; out: none"),
                      std::string::npos)
                << unchanged.out;
        }
        if (c.failedDisk != nullptr) {
            hbxsim::SimMachine::Options o;
            o.stateDir = dir;
            hbxsim::SimMachine sim(hbxsim::MachineDescription::builtIn(), o);
            const hbxsim::DriveDescription* broken = sim.description().findDrive(c.failedDisk);
            ASSERT_NE(broken, nullptr);
            const std::string serial = RaidFactory::serialOf(*broken);
            for (const char* member : {"nvme0", "nvme1"}) {
                editImage(sim.store(member), [&](UCHAR* image) {
                    for (ULONG k = 0; k < image[MpbHdr::DiskCount]; ++k) {
                        UCHAR* disk = image + MpbHdr::Size + MpbDisk::Size * k;
                        if (std::string(reinterpret_cast<const char*>(disk + MpbDisk::Serial),
                                        strnlen(reinterpret_cast<const char*>(disk + MpbDisk::Serial),
                                                MpbDisk::SerialLength)) != serial) {
                            continue;
                        }
                        const ULONG flags = mpbGet32(disk, MpbDisk::Status);
                        mpbPut32(disk, MpbDisk::Status, (flags & ~MpbDiskFlag::Offline) | MpbDiskFlag::Failed);
                    }
                });
            }
            ASSERT_EQ(RaidFactory::readMetadata(sim.store(c.failedDisk)).volumes.at(0).memberFailed.at(1), true);
            sim.shutdown();
        }
        const std::vector<char> before0 = imageTail(dir, "nvme0", 1 << 16);
        const std::vector<char> before1 = imageTail(dir, "nvme1", 1 << 16);
        Ran r = hbxsim(c.line);
        EXPECT_NE(r.exit, 0) << r.out;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
        EXPECT_EQ(imageTail(dir, "nvme0", 1 << 16), before0);
        EXPECT_EQ(imageTail(dir, "nvme1", 1 << 16), before1);
    }
    EXPECT_TRUE(inStepShown);
}

TEST_F(HbxsimRecoveryTest, TheMasterAloneRunsAtTheNextBootAndTheLogBringsThePartnerBack) {
    makeRecoveryVolume();
    runAll({"raid write --volume Rescue --seed 3 --mib 2"});
    keptInStep();
    if (HasFatalFailure()) return;

    Ran master = hbxsim("uefi HbxJoxConfig /EM /Y");
    ASSERT_EQ(master.exit, 0) << master.out;
    EXPECT_NE(master.out.find("Enabling Master Disk on volume \"Rescue\"...\nMaster Disk enabled and Recovery Disk "
                              "disabled.\nVolume \"Rescue\" is now in On-Request mode.\n"),
              std::string::npos)
        << master.out;
    // The recovery disk sleeps: the volume counts as degraded (3).
    Ran listed = hbxsim("raid list");
    EXPECT_EQ(listed.exit, 3) << listed.out;
    // A log taken as lost would have the update below copy the whole drive: stop here then.
    ASSERT_NE(listed.out.find("master nvme0, partner nvme1, on-request mode; out: partner; partner: idle"),
              std::string::npos)
        << listed.out;
    // Written on the master alone, then brought to the recovery disk from the
    // log of changed sections on request: both disks agree again.
    runAll({"raid write --volume Rescue --seed 4 --mib 1"});
    EXPECT_NE(imageHead(dir, "nvme0", 1 << 20), imageHead(dir, "nvme1", 1 << 20));
    runAll({"raid recovery wake --volume Rescue"});
    EXPECT_EQ(imageHead(dir, "nvme0", 4 << 20), imageHead(dir, "nvme1", 4 << 20));
}

// Switched to the master, then to the recovery disk: the master taken out
// holds what it had, and the recovery disk alone runs the volume.
TEST_F(HbxsimRecoveryTest, TheRecoveryDiskAloneRunsAtTheNextBoot) {
    makeRecoveryVolume();
    runAll({"raid write --volume Rescue --seed 3 --mib 1"});
    keptInStep();
    if (HasFatalFailure()) return;
    Ran master = hbxsim("uefi HbxJoxConfig /EM /Y");
    ASSERT_EQ(master.exit, 0) << master.out;
    Ran recovery = hbxsim("uefi HbxJoxConfig /ER /Y");
    ASSERT_EQ(recovery.exit, 0) << recovery.out;
    EXPECT_NE(recovery.out.find("Recovery Disk enabled and Master Disk disabled.\nVolume \"Rescue\" is now in "
                                "On-Request mode.\n"),
              std::string::npos)
        << recovery.out;
    Ran listed = hbxsim("raid list");
    EXPECT_EQ(listed.exit, 3) << listed.out;
    EXPECT_NE(listed.out.find("master nvme0, partner nvme1, on-request mode; out: master"), std::string::npos)
        << listed.out;
    // The recovery disk alone takes the writes; the master keeps what it held.
    const std::vector<char> masterBefore = imageHead(dir, "nvme0", 1 << 20);
    runAll({"raid write --volume Rescue --seed 6 --mib 1", "raid verify --volume Rescue --seed 6 --mib 1"});
    EXPECT_EQ(imageHead(dir, "nvme0", 1 << 20), masterBefore);
    EXPECT_NE(imageHead(dir, "nvme1", 1 << 20), masterBefore);
    runAll({"--missing nvme1 raid verify --volume Rescue --seed 3 --mib 1"});
}

// The slots themselves, with what the tool never asks: nothing is written.
TEST_F(HbxsimRecoveryTest, TheRecoverySlotsRefuseWhatTheToolNeverAsks) {
    makeRecoveryVolume();
    if (HasFatalFailure()) return;
    hbxsim::SimMachine::Options o;
    o.stateDir = dir;
    hbxsim::SimMachine sim(hbxsim::MachineDescription::builtIn(), o);
    const uint32_t generation = RaidFactory::readMetadata(sim.store("nvme0")).generation;
    {
        efisim::UefiFirmware firmware;
        std::unique_ptr<hbxhw::firmware::PreOsRaidDrives> drives = hbxsim::engineRaidDrives(sim);
        hbxhw::firmware::PreOsRaidConfig raid(firmware, *drives);
        const uefi::RaidConfigOperations& ops = raid.install().ops;
        using Config = hbxhw::firmware::PreOsRaidConfig;
        ASSERT_EQ(raid.state().volumes.size(), 1u);
        EXPECT_EQ(hbxhw::firmware::levelMaskOf(raid.state().volumes[0]), 16u);
        struct Slot {
            UINT8 volume;
            UINT8 which;
            UINT32 status;
        } slots[] = {{0, 1, Config::kBadArgument}, {0, 0, Config::kBadArgument}, {1, 3, Config::kNoSuchVolume},
                     {255, 2, Config::kNoSuchVolume}};
        for (const Slot& c : slots) {
            SCOPED_TRACE(std::to_string(c.volume) + "," + std::to_string(c.which));
            EXPECT_EQ(ops.checkRecoveryAction(c.volume, c.which), 0);
            EXPECT_EQ(ops.enableRecoveryDisk(c.volume, c.which), c.status);
        }
    }
    EXPECT_EQ(RaidFactory::readMetadata(sim.store("nvme0")).generation, generation);
    sim.shutdown();
}

// The master on the later drive: the recovery disk the engine put to sleep
// keeps the image of the moment it went out, and comes first on the machine.
// The firmware shows the volume as the newest image has it, and /EM, asked for
// the state the volume is in, writes nothing.
TEST_F(HbxsimRecoveryTest, TheNewestImageSpeaksForTheVolume) {
    runAll({"raid create --name Rescue --level recovery --drives nvme0,nvme1 --strip 64",
            "--power-source ac raid recovery mode --volume Rescue --mode continuous",
            "raid recovery swap --volume Rescue",
            "--power-source ac raid recovery mode --volume Rescue --mode on-request"});
    if (HasFatalFailure()) return;
    hbxsim::SimMachine::Options o;
    o.stateDir = dir;
    hbxsim::SimMachine sim(hbxsim::MachineDescription::builtIn(), o);
    const DriveMetadata asleep = RaidFactory::readMetadata(sim.store("nvme0"));
    const DriveMetadata master = RaidFactory::readMetadata(sim.store("nvme1"));
    ASSERT_LT(asleep.generation, master.generation) << "the recovery disk does not keep its older image";
    {
        efisim::UefiFirmware firmware;
        std::unique_ptr<hbxhw::firmware::PreOsRaidDrives> drives = hbxsim::engineRaidDrives(sim);
        hbxhw::firmware::PreOsRaidConfig raid(firmware, *drives);
        const uefi::RaidConfigOperations& ops = raid.install().ops;
        ASSERT_EQ(raid.state().volumes.size(), 1u);
        const hbxhw::firmware::PreOsVolume& v = raid.state().volumes[0];
        EXPECT_TRUE(v.recovery && v.onRequest);
        EXPECT_EQ(v.recoveryOut, 1u);
        EXPECT_EQ(v.state, 2u);
        EXPECT_EQ(ops.enableRecoveryDisk(0, 3), 0u);
    }
    EXPECT_EQ(RaidFactory::readMetadata(sim.store("nvme1")).generation, master.generation);
    EXPECT_EQ(RaidFactory::readMetadata(sim.store("nvme0")).generation, asleep.generation);
    sim.shutdown();
}

}  // namespace
