// hbxsim's management commands end to end, run as a user runs them: each
// level is created through the driver's management interface, listed, found
// again exactly so by the next boot, renamed and deleted, each step a run of
// its own on one state directory; then requests the engine refuses, each with
// its own result text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim_manage/ManageFixture.h"

namespace managetest {
namespace {

struct LevelCase {
    const char* what;
    unsigned level;
    std::vector<std::string> drives;
    unsigned stripKiB;
};

class ManageLevelTest : public ManageCommandsTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ManageLevelTest, CreatedListedFoundAgainRenamedAndDeleted) {
    const LevelCase& c = GetParam();
    std::string drives;
    for (const auto& d : c.drives) drives += (drives.empty() ? "" : ",") + d;
    json created = document("raid create --name Data --level " + std::to_string(c.level) + " --drives " + drives +
                            " --strip " + std::to_string(c.stripKiB) + " --size-mib 64");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    ASSERT_EQ(created["volumes"].size(), 1u) << created.dump(2);
    const json volume = created["volumes"][0];
    EXPECT_EQ(volume["name"], "Data");
    EXPECT_EQ(volume["level"], c.level);
    EXPECT_EQ(volume["stripKiB"], c.stripKiB);
    EXPECT_EQ(volume["members"].size(), c.drives.size());
    EXPECT_EQ(volume["state"], "Normal");
    EXPECT_EQ(volume["exposed"], true) << volume.dump(2);
    EXPECT_EQ(volume["disk"], "Data");
    EXPECT_EQ(created["source"], "management");

    // The next boot finds exactly what the attribute interface showed.
    json listed = document("raid list");
    ASSERT_EQ(listed["volumes"].size(), 1u) << listed.dump(2);
    EXPECT_EQ(listed["volumes"][0], volume);
    for (const auto& d : listed["disks"]) {
        const bool member = std::find(c.drives.begin(), c.drives.end(), d["drive"].get<std::string>()) != c.drives.end();
        EXPECT_EQ(d["role"], member ? "Array Member" : "Pass-thru") << d.dump();
    }

    // Data written through the volume is there after the rename.
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 5 --mib 8").exit, 0);
    json renamed = document("raid rename --volume Data --name Kept");
    ASSERT_EQ(renamed["volumes"].size(), 1u) << renamed.dump(2);
    EXPECT_EQ(renamed["volumes"][0]["name"], "Kept");
    listed = document("raid list");
    ASSERT_EQ(listed["volumes"].size(), 1u);
    json expected = volume;
    expected["name"] = "Kept";
    expected["disk"] = "Kept";
    EXPECT_EQ(listed["volumes"][0], expected) << listed.dump(2);
    EXPECT_EQ(hbxsim("raid verify --volume Kept --seed 5 --mib 8").exit, 0);

    json deleted = document("raid delete --volume Kept");
    EXPECT_EQ(deleted.value("deleted", false), true);
    EXPECT_TRUE(deleted["volumes"].empty()) << deleted.dump(2);
    listed = document("raid list");
    EXPECT_TRUE(listed["volumes"].empty()) << listed.dump(2);
    EXPECT_TRUE(listed["unusedMetadata"].empty()) << listed.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Levels, ManageLevelTest,
                         ::testing::Values(LevelCase{"raid0", 0, {"nvme0", "nvme1"}, 64},
                                           LevelCase{"raid1", 1, {"nvme2", "nvme3"}, 64},
                                           LevelCase{"raid5", 5, {"nvme0", "nvme1", "nvme2"}, 32},
                                           LevelCase{"raid10", 10, {"nvme0", "nvme1", "nvme2", "nvme3"}, 64}),
                         [](const auto& info) { return std::string(info.param.what); });

// Two volumes in one array: the second `raid create` on the drives of the first (or on
// --array) asks the engine for a volume in that array; both are listed with it, hold their
// own data side by side, and are renamed and deleted on their own.
TEST_F(ManageCommandsTest, TwoVolumesInOneArrayAreCreatedWrittenRenamedAndDeleted) {
    ASSERT_EQ(hbxsim("raid create --name First --level 1 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    Ran second = hbxsim("raid create --name Second --level 1 --drives nvme1,nvme0 --strip 64 --size-mib 32");
    ASSERT_EQ(second.exit, 0) << second.all;
    EXPECT_NE(second.out.find("Created volume Second in array 0."), std::string::npos) << second.all;
    json third = document("raid create --name Third --level 0 --array 0 --strip 32 --size-mib 16");
    EXPECT_EQ(third["array"], 0) << third.dump(2);
    json listed = document("raid list");
    ASSERT_EQ(listed["volumes"].size(), 3u) << listed.dump(2);
    for (const auto& v : listed["volumes"]) {
        EXPECT_EQ(v["array"], 0) << v.dump(2);
        EXPECT_EQ(v["members"], json::array({"nvme0", "nvme1"})) << v.dump(2);
        EXPECT_EQ(v["state"], "Normal") << v.dump(2);
        EXPECT_EQ(v["disk"], v["name"]) << v.dump(2);
    }
    EXPECT_EQ(listed["volumes"][2]["level"], 0);
    ASSERT_EQ(listed["arrays"].size(), 1u);
    EXPECT_EQ(listed["arrays"][0]["volumes"], 3);
    Ran text = hbxsim("raid list");
    EXPECT_NE(text.out.find("ARRAY  MEMBERS"), std::string::npos) << text.out;

    // Each volume keeps its own pattern beside the other's.
    ASSERT_EQ(hbxsim("raid write --volume First --seed 21 --mib 8").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Second --seed 22 --mib 8").exit, 0);
    json renamed = document("raid rename --volume Second --name Other");
    ASSERT_EQ(renamed["volumes"].size(), 1u) << renamed.dump(2);
    EXPECT_EQ(renamed["volumes"][0]["array"], 0);
    EXPECT_EQ(renamed["volumes"][0]["disk"], "Other") << "the disk's name from now on";
    ASSERT_EQ(hbxsim("raid delete --volume Third").exit, 0);
    json deleted = document("raid delete --volume First");
    EXPECT_EQ(deleted.value("deleted", false), true);
    ASSERT_EQ(deleted["volumes"].size(), 1u) << deleted.dump(2);
    EXPECT_EQ(deleted["volumes"][0]["name"], "Other");
    EXPECT_EQ(hbxsim("raid verify --volume Other --seed 22 --mib 8").exit, 0);
    listed = document("raid list");
    ASSERT_EQ(listed["volumes"].size(), 1u) << listed.dump(2);
    EXPECT_EQ(listed["arrays"][0]["volumes"], 1);
    EXPECT_EQ(roleOf(listed, "nvme0"), "Array Member");
}

// Requests the engine refuses: exit 2 and the engine's own result text and code, then what
// hbxsim found of why in its own words (the drive and what it is; the same reason in --json);
// hbxsim's own refusals name the array and its drives. Nothing changes.
class RefusalTest : public ManageCommandsTest {
protected:
    const char* machineText() const override { return machine.c_str(); }
    std::string machine = std::string(kMachine) + R"(
[[nvme]]
name = "slow"
serial = "MANAGE-E2E-HYB"
capacity = "256 MiB"
hybrid = "storage"
)";
};

TEST_F(RefusalTest, RefusalsCarryTheEnginesResultTextAndSayWhy) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 0 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    struct Case {
        const char* args;
        const char* text;
    };
    const Case cases[] = {
        {"raid create --name Data --level 1 --drives nvme2,nvme3 --strip 64", "the driver refused: Volume Name Not Unique"},
        {"raid create --name V --level 5 --drives nvme2,nvme3 --strip 64", "the driver refused: Invalid parameter - Action Not Done"},
        {"raid create --name V --level 1 --drives nvme2,nvme3 --strip 32", "the driver refused: Invalid parameter - Action Not Done"},
        {"raid create --name V --level 0 --drives nvme2,nvme3 --strip 48", "the driver refused: Invalid parameter - Action Not Done"},
        {"raid create --name V --level 0 --drives nvme2,nvme3 --strip 64 --size-mib 100000",
         "the driver refused: Not Enough Available Disk Space"},
        {"raid create --name \"Bad\x01Name\" --level 0 --drives nvme2,nvme3 --strip 64",
         "the driver refused: Volume Name Contains Invalid Characters"},
        {"raid create --name B --level 0 --drives nvme0,nvme2 --strip 64",
         "drive nvme0 is already a member of array 0 (volume Data, drives nvme0, nvme1): a second volume in that array "
         "takes all its drives (--drives nvme0,nvme1, or --array 0)"},
        {"raid create --name B --level 0 --array 3 --strip 64", "--array 3: the RAID engine has no such array (arrays: 0)"},
        {"raid create --name B --level 0 --array 0 --drives nvme0 --strip 64",
         "--drives nvme0 are not the drives of array 0 (volume Data, drives nvme0, nvme1)"},
        {"raid create --name B --level 10 --array 0 --strip 64", "RAID 10 does not fit the 2 drives of array 0"},
        {"raid create --name B --level 0 --strip 64", "raid create needs --drives"},
        {"raid create --name B --level 0 --array 0 --strip 64 --size-mib 100000",
         "the driver refused: Not Enough Available Disk Space (result code 14): array 0 has "},
        {"raid create --name B --level 0 --drives nvme2,nvme3 --strip 256",
         "(result code 43): RAID 0 takes 1 to 6 drives with a strip of 4, 8, 16, 32, 64 or 128 KiB"},
        {"raid create --name B --level 5 --drives nvme2,nvme3 --strip 64", "(result code 43): RAID 5 takes 3 to 6 drives"},
        {"raid create --name Data --level 0 --drives nvme2,nvme3 --strip 64",
         "the driver refused: Volume Name Not Unique (result code 7): a volume named Data exists"},
        {"raid create --name B --level 0 --drives nvme2,slow --strip 64",
         "the driver refused: Illegal Disk Action (result code 36): drive slow is not usable as a member with other "
         "drives: it is the storage (slow) side of a hybrid module"},
        {"disk unspare --disk nvme2",
         "the driver refused: Illegal Disk Action (result code 36): drive nvme2 is not a spare (its role: Pass-thru)"},
        {"disk reset --disk nvme2", "(result code 36): drive nvme2 is a plain disk already"},
        {"disk reset --disk nvme0",
         "(result code 36): drive nvme0 is a member of array 0 (volume Data, drives nvme0, nvme1): it leaves its array "
         "only with its volumes"},
        {"disk mark-good --disk nvme1", "(result code 36): drive nvme1 is not marked failed (its role: Array Member)"},
    };
    for (const Case& c : cases) {
        Ran r = hbxsim(c.args);
        EXPECT_EQ(r.exit, 2) << c.args << "\n" << r.all;
        EXPECT_NE(r.all.find(c.text), std::string::npos) << c.args << "\n" << r.all;
    }
    json refused = document("disk unspare --disk nvme3", 2);
    EXPECT_EQ(refused["resultCode"], 36) << refused.dump(2);
    EXPECT_EQ(refused["reason"], "drive nvme3 is not a spare (its role: Pass-thru)") << refused.dump(2);
    json listed = document("raid list");
    ASSERT_EQ(listed["volumes"].size(), 1u) << listed.dump(2);
    EXPECT_EQ(listed["volumes"][0]["name"], "Data");
    for (const char* drive : {"nvme2", "nvme3", "slow"}) EXPECT_EQ(roleOf(listed, drive), "Pass-thru") << drive;
    // The creation entry of the volume's log is a record, not an error.
    ASSERT_FALSE(listed["volumes"][0]["errorLog"].empty());
    EXPECT_EQ(listed["volumes"][0]["errorLog"][0]["kind"], "created");
    Ran text = hbxsim("raid list");
    EXPECT_NE(text.out.find("created (the record of the volume's creation, not an error)"), std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("code 255"), std::string::npos) << text.out;
}

// A name of the full 16 characters: the volume's disk answers with 15 of them
// as its serial, and is still the volume's disk for writes and reads.
TEST_F(ManageCommandsTest, AVolumeWithASixteenCharacterNameIsWrittenAndRead) {
    ASSERT_EQ(hbxsim("raid create --name SixteenCharsName --level 1 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit,
              0);
    Ran written = hbxsim("raid write --volume SixteenCharsName --seed 5 --mib 2");
    EXPECT_EQ(written.exit, 0) << written.all;
    Ran verified = hbxsim("raid verify --volume SixteenCharsName --seed 5 --mib 2");
    EXPECT_EQ(verified.exit, 0) << verified.all;
    // The disk is found under the volume's name as raid list shows it, and under its own.
    const std::string copy = dir.string() + "-copy.bin";
    for (const char* name : {"SixteenCharsName", "SixteenCharsNam"}) {
        Ran read = hbxsim(std::string("disk read --disk ") + name + " --bytes 4096 --file " + quote(copy));
        EXPECT_EQ(read.exit, 0) << name << "\n" << read.all;
        EXPECT_EQ(std::filesystem::file_size(copy), 4096u) << name;
    }
    std::filesystem::remove(copy);
}

// What hbxsim says of itself agrees everywhere: --json describe is JSON; the levels an error
// names are those --help names; the cache's help says when a mode applies as the README does;
// a number beyond 64 bits is refused, not cut down to the largest.
TEST_F(ManageCommandsTest, OutputAgreesWithItselfAndRefusesWhatItCannotTake) {
    json described = document("describe");
    EXPECT_EQ(described["machine"]["name"], "manage") << described.dump(2);
    EXPECT_EQ(described["drives"].size(), 4u);
    EXPECT_EQ(described["drives"][0]["capacityBytes"], 256u << 20);

    Ran level = hbxsim("raid create --name V --level 7 --drives nvme0 --strip 64");
    EXPECT_EQ(level.exit, 2) << level.all;
    EXPECT_NE(level.all.find("(levels: 0, 1, 5, 10, recovery)"), std::string::npos) << level.all;
    Ran help = hbxsim("raid create --help");
    EXPECT_NE(help.all.find("0, 1, 5 or 10 (1 over four drives), or recovery"), std::string::npos) << help.all;
    Ran migrateLevel = hbxsim("raid migrate --volume V --level 30");
    EXPECT_NE(migrateLevel.all.find("(levels: 0, 1, 5, 10, 50)"), std::string::npos) << migrateLevel.all;
    EXPECT_NE(hbxsim("raid migrate --help").all.find("(0, 1, 5, 10 or 50)"), std::string::npos);
    EXPECT_NE(hbxsim("raid cache --help").all.find("at once when its cache already serves the volume, else from the "
                                                   "next boot"),
              std::string::npos);

    for (const char* args : {"raid write --volume V --mib 1 --seed 18446744073709551616",
                             "crash --disk nvme0 --seed 99999999999999999999999"}) {
        Ran big = hbxsim(args);
        EXPECT_EQ(big.exit, 2) << args << "\n" << big.all;
        EXPECT_NE(big.all.find("is larger than 18446744073709551615, the largest number taken"), std::string::npos)
            << args << "\n" << big.all;
    }
    // The largest is taken (the run then finds no such volume).
    Ran largest = hbxsim("raid write --volume V --mib 1 --seed 18446744073709551615");
    EXPECT_EQ(largest.exit, 2) << largest.all;
    EXPECT_NE(largest.all.find("no RAID volume named 'V'"), std::string::npos) << largest.all;
}

// A RAID 0 volume fails while a member is away and stays failed when it returns (the engine
// recorded it lost); marking the member good brings it back.
TEST_F(ManageCommandsTest, AMemberBackBringsARaid0VolumeBackByItself) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 0 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 3 --mib 4").exit, 0);
    json away = document("--missing nvme1 raid list", 3);
    ASSERT_EQ(away["volumes"].size(), 1u);
    EXPECT_EQ(away["volumes"][0]["state"], "Failed");
    EXPECT_EQ(away["volumes"][0]["missingMembers"], json::array({"nvme1"}));
    json back = document("raid list");
    EXPECT_EQ(back["volumes"][0]["state"], "Normal");
    EXPECT_EQ(back["volumes"][0]["members"], json::array({"nvme0", "nvme1"}));
    // Nothing is left to mark good.
    const Ran good = hbxsim("disk mark-good --disk nvme1");
    EXPECT_EQ(good.exit, 2) << good.all;
    EXPECT_NE(good.all.find("is not marked failed"), std::string::npos) << good.all;
    json listed = document("raid list");
    EXPECT_EQ(listed["volumes"][0]["state"], "Normal");
    EXPECT_EQ(hbxsim("raid verify --volume Data --seed 3 --mib 4").exit, 0);
}

// Disk roles through disk actions: a plain disk made a spare (claimed first), its spare role
// taken away (a RAID disk without a role), and reset to a plain disk; an action the disk's
// role does not allow is refused with the engine's text.
TEST_F(ManageCommandsTest, DiskRolesChangeThroughDiskActions) {
    EXPECT_EQ(roleOf(document("disk spare --disk nvme2"), "nvme2"), "Spare");
    EXPECT_EQ(roleOf(document("raid list"), "nvme2"), "Spare");
    EXPECT_EQ(roleOf(document("disk unspare --disk nvme2"), "nvme2"), "None");
    Ran refused = hbxsim("disk unspare --disk nvme2");
    EXPECT_EQ(refused.exit, 2) << refused.all;
    EXPECT_NE(refused.all.find("the driver refused: Illegal Disk Action (result code 36)"), std::string::npos)
        << refused.all;
    EXPECT_EQ(roleOf(document("disk reset --disk nvme2"), "nvme2"), "Pass-thru");
    refused = hbxsim("disk reset --disk nvme3");
    EXPECT_EQ(refused.exit, 2) << refused.all;
    EXPECT_NE(refused.all.find("Illegal Disk Action"), std::string::npos) << refused.all;
    // The drive is exposed as it is again.
    Ran shown = hbxsim("show");
    EXPECT_EQ(shown.exit, 0) << shown.all;
    EXPECT_NE(shown.all.find("nvme2"), std::string::npos);
}

// Waiting for background work: with none, each form returns at once without running the
// machine on; a volume without a background operation lists none.
TEST_F(ManageCommandsTest, WaitWithNothingToWaitForReturnsAtOnce) {
    Ran none = hbxsim("raid wait");
    EXPECT_EQ(none.exit, 0) << none.all;
    EXPECT_NE(none.out.find("nothing to wait for"), std::string::npos) << none.all;
    ASSERT_EQ(hbxsim("raid create --name Data --level 1 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    for (const char* args : {"raid wait --volume Data", "raid wait"}) {
        json waited = document(args);
        ASSERT_EQ(waited["waited"].size(), 1u) << args << "\n" << waited.dump(2);
        EXPECT_EQ(waited["waited"][0]["volume"], "Data");
        EXPECT_TRUE(waited["waited"][0]["operation"].is_null()) << waited.dump(2);
        EXPECT_EQ(waited["waited"][0]["state"], "Normal");
        // No more than the management requests themselves take: the machine did not run on.
        EXPECT_LT(waited["virtualSeconds"].get<double>(), 0.001) << args;
        ASSERT_EQ(waited["volumes"].size(), 1u);
        EXPECT_TRUE(waited["volumes"][0]["background"].is_null());
    }
    Ran text = hbxsim("raid wait --volume Data");
    EXPECT_EQ(text.exit, 0) << text.all;
    EXPECT_NE(text.out.find("Volume Data: no background operation (Normal)."), std::string::npos) << text.all;
    json listed = document("raid list");
    EXPECT_TRUE(listed["volumes"][0]["background"].is_null()) << listed.dump(2);
    EXPECT_EQ(listed["volumes"][0]["verifyErrors"], 0);
    EXPECT_EQ(listed["volumes"][0]["badBlocks"], 0);
}

// What hbxsim refuses itself (exit 2, nothing done) and what the driver refuses (exit 2, the
// engine's own result text).
TEST_F(ManageCommandsTest, BackgroundCommandsRefuseWhatCannotBeDone) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 1 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid create --name Fast --level 0 --drives nvme2,nvme3 --strip 64 --size-mib 64").exit, 0);
    struct Case {
        const char* args;
        const char* text;
    };
    const Case cases[] = {
        {"raid wait --volume Nope", "no RAID volume named 'Nope' (volumes: Data, Fast)"},
        {"raid verify-parity --volume Nope", "no RAID volume named 'Nope'"},
        {"raid rebuild --volume Nope --drive nvme2", "no RAID volume named 'Nope'"},
        {"raid rebuild --volume Data --drive nvme3", "volume Data is Normal: nothing to rebuild"},
        {"raid rebuild --volume Data --drive nvme9", "no drive named 'nvme9'"},
        {"--missing nvme1 raid rebuild --volume Data --drive nvme1", "drive nvme1 is marked missing"},
        {"raid rebuild --volume Data", "--drive is required"},
        {"raid wait --limit-seconds 0", "must be a whole number from 1 up"},
        {"raid wait --limit-seconds 99999999999", "not in range"},
        // Fixing the parity of a volume that has none.
        {"raid verify-parity --volume Fast --fix",
         "the driver refused: Verify Parity Failed (result code 26): volume Fast is Normal, RAID 0: a verify takes a "
         "Normal volume, a fix one with parity"},
        {"raid rename --volume Fast --name Data",
         "the driver refused: Volume Name Not Unique (result code 7): a volume named Data exists"},
        // A present member of the degraded volume cannot become its spare.
        {"--missing nvme1 raid rebuild --volume Data --drive nvme0", "the driver refused: "},
    };
    for (const Case& c : cases) {
        Ran r = hbxsim(c.args);
        EXPECT_EQ(r.exit, 2) << c.args << "\n" << r.all;
        EXPECT_NE(r.all.find(c.text), std::string::npos) << c.args << "\n" << r.all;
    }
    // The runs with nvme1 away left Data degraded (the engine recorded the member lost); back,
    // nvme1 is rebuilt in place, and nothing else started any background work.
    ASSERT_EQ(hbxsim("raid wait --volume Data").exit, 0);
    json listed = document("raid list");
    EXPECT_EQ(roleOf(listed, "nvme0"), "Array Member");
    EXPECT_EQ(roleOf(listed, "nvme1"), "Array Member");
    for (const auto& v : listed["volumes"]) {
        EXPECT_EQ(v["state"], "Normal") << v.dump(2);
        EXPECT_TRUE(v["background"].is_null()) << v.dump(2);
    }
}

// A degraded RAID 1 rebuilt onto a drive that was a plain disk: the drive becomes a spare, the
// engine chooses it and rebuilds onto it, and the volume is whole with its data.
TEST_F(ManageCommandsTest, RebuildOntoADriveMakesItASpareAndWaitsForTheRebuild) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 1 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 11 --mib 8").exit, 0);
    Ran r = hbxsim("--json --missing nvme1 raid rebuild --volume Data --drive nvme2");
    ASSERT_EQ(r.exit, 0) << r.all;
    const json done = json::parse(r.out);
    EXPECT_EQ(done.value("rebuilt", false), true) << done.dump(2);
    ASSERT_EQ(done["waited"].size(), 1u);
    EXPECT_EQ(done["waited"][0]["state"], "Normal");
    json listed = document("--missing nvme1 raid list");
    ASSERT_EQ(listed["volumes"].size(), 1u);
    EXPECT_EQ(listed["volumes"][0]["state"], "Normal") << listed.dump(2);
    EXPECT_EQ(hbxsim("--missing nvme1 raid verify --volume Data --seed 11 --mib 8").exit, 0);
}

// Parity verified through the engine, with and without fix: a verify of parity the engine
// wrote itself finds nothing, with the counts the volume keeps, and the data stays.
TEST_F(ManageCommandsTest, VerifyParityFindsTheParityTheEngineWrote) {
    ASSERT_EQ(hbxsim("raid create --name Par --level 5 --drives nvme0,nvme1,nvme2 --strip 32 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Par --seed 4 --mib 16").exit, 0);
    Ran fixed = hbxsim("--json raid verify-parity --volume Par --fix");
    ASSERT_EQ(fixed.exit, 0) << fixed.all;
    const json done = json::parse(fixed.out);
    EXPECT_EQ(done.value("verified", false), true) << done.dump(2);
    EXPECT_EQ(done["fix"], true);
    EXPECT_EQ(done["verifyErrors"], 0);
    EXPECT_EQ(done["badBlocks"], 0);
    ASSERT_EQ(done["waited"].size(), 1u);
    EXPECT_EQ(done["waited"][0]["state"], "Normal");
    EXPECT_EQ(hbxsim("raid verify --volume Par --seed 4 --mib 16").exit, 0);
    Ran plain = hbxsim("raid verify-parity --volume Par");
    EXPECT_EQ(plain.exit, 0) << plain.all;
    EXPECT_NE(plain.out.find("Verified the parity of Par: 0 mismatches, 0 bad blocks."), std::string::npos) << plain.all;
}

// A background operation outlives the run that started it: the engine stores its place at
// power-off and goes on at the next boot, where `raid list` shows its progress and rate and
// `raid wait` lets it end; a bound on virtual time that runs out first says what still runs
// (exit 1). Drives of 1 GiB make the operation outlast a boot and the bound: the boots before
// the final wait and the bound take it less than half the way.
TEST_F(ManageCommandsTest, ABackgroundOperationGoesOnAtTheNextBootUntilWaitLetsItEnd) {
    std::string machine = kMachine;
    const std::string small = "capacity = \"256 MiB\"";
    for (size_t at; (at = machine.find(small)) != std::string::npos;) {
        machine.replace(at, small.size(), "capacity = \"1 GiB\"");
    }
    std::ofstream(machineFile) << machine;
    ASSERT_EQ(hbxsim("raid create --name Long --level 1 --drives nvme0,nvme1 --strip 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Long --seed 6 --mib 8").exit, 0);
    Ran started = hbxsim("--json raid verify-parity --volume Long --fix --no-wait");
    ASSERT_EQ(started.exit, 0) << started.all;
    EXPECT_EQ(json::parse(started.out).value("verifying", false), true) << started.out;

    json listed = document("raid list");
    ASSERT_EQ(listed["volumes"].size(), 1u);
    const json background = listed["volumes"][0]["background"];
    ASSERT_FALSE(background.is_null()) << listed.dump(2);
    EXPECT_EQ(background["operation"], "VerifyAndFix");
    EXPECT_GT(background["progress"].get<int>(), 0);
    EXPECT_LT(background["progress"].get<int>(), 10000);
    EXPECT_GT(background["rateMiBps"].get<double>(), 0) << background.dump();
    EXPECT_GT(background["memberWriteMiBps"].get<double>(), 1000) << background.dump();
    Ran text = hbxsim("raid list");
    EXPECT_NE(text.out.find("VerifyAndFix "), std::string::npos) << text.all;
    EXPECT_NE(text.out.find(" MiB/s, "), std::string::npos) << text.all;

    // On a terminal (script(1) gives the run one) the wait shows its progress on a line of its own.
    Ran bounded = onTerminal("raid wait --limit-seconds 1");
    EXPECT_EQ(bounded.exit, 1) << bounded.all;
    EXPECT_NE(bounded.all.find("\rLong: VerifyAndFix "), std::string::npos) << bounded.all;
    EXPECT_NE(bounded.all.find(" of virtual time"), std::string::npos) << bounded.all;
    EXPECT_NE(bounded.all.find("the background work still runs after 1 s of virtual time (--limit-seconds): Long "
                               "(VerifyAndFix at "),
              std::string::npos)
        << bounded.all;
    EXPECT_NE(bounded.all.find("it goes on at the next boot"), std::string::npos) << bounded.all;

    Ran plainWait = hbxsim("--json raid wait --volume Long");
    ASSERT_EQ(plainWait.exit, 0) << plainWait.all;
    EXPECT_EQ(plainWait.all.find('\r'), std::string::npos) << "no progress line off a terminal: " << plainWait.all;
    const json waited = json::parse(plainWait.out);
    ASSERT_EQ(waited["waited"].size(), 1u) << waited.dump(2);
    EXPECT_EQ(waited["waited"][0]["operation"], "VerifyAndFix");
    EXPECT_EQ(waited["waited"][0]["ended"], true);
    EXPECT_EQ(waited["waited"][0]["state"], "Normal");
    EXPECT_GT(waited["waited"][0]["rateMiBps"].get<double>(), 0);
    EXPECT_GT(waited["virtualSeconds"].get<double>(), 0);
    listed = document("raid list");
    EXPECT_TRUE(listed["volumes"][0]["background"].is_null()) << listed.dump(2);
    EXPECT_EQ(hbxsim("raid verify --volume Long --seed 6 --mib 8").exit, 0);
}

TEST_F(ManageCommandsTest, InfoShowsTheDriverAndTheControllerThroughCsmi) {
    json info = document("info");
    EXPECT_EQ(info["driver"]["name"], "hbxvol21");
    EXPECT_EQ(info["driver"]["description"], "Tavix(R) Hobrix ");
    EXPECT_EQ(info["driver"]["csmiVersion"], "0.81");
    EXPECT_EQ(info["controller"]["controllerClass"], 5);
    EXPECT_EQ(info["controller"]["ioBusType"], 3);
    EXPECT_EQ(info["controller"]["slot"], 0xFFFF);
}

// A volume whose cache policy asks for it is cached by the engine from the next boot: raid
// list shows the mode and the dirty segments; data written and read back through the class layer is the volume's,
// also after the next boot; a mode the engine does not know is refused before any boot.
TEST_F(ManageCommandsTest, TheCacheModeOfAVolumeIsSetListedAndServesWritesAndReads) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 1 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    json listed = document("raid list");
    ASSERT_EQ(listed["volumes"].size(), 1u);
    EXPECT_EQ(listed["volumes"][0]["cache"], "off");
    Ran set = hbxsim("raid cache --volume Data --mode write-back");
    ASSERT_EQ(set.exit, 0) << set.all;
    listed = document("raid list");
    EXPECT_EQ(listed["volumes"][0]["cache"], "write-back");
    // A boot that wrote nothing leaves nothing dirty.
    EXPECT_EQ(listed["volumes"][0]["cacheDirtySegments"], 0) << listed.dump(2);
    Ran text = hbxsim("raid list");
    EXPECT_NE(text.out.find("CACHE"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("write-back, 0 dirty segments"), std::string::npos) << text.out;
    Ran written = hbxsim("raid write --volume Data --seed 8 --mib 3");
    EXPECT_EQ(written.exit, 0) << written.all;
    Ran verified = hbxsim("raid verify --volume Data --seed 8 --mib 3");
    EXPECT_EQ(verified.exit, 0) << verified.all;
    Ran bad = hbxsim("raid cache --volume Data --mode fast");
    EXPECT_EQ(bad.exit, 2) << bad.all;
    EXPECT_NE(bad.all.find("not one of write-back, write-through, read, off"), std::string::npos) << bad.all;
    ASSERT_EQ(hbxsim("raid cache --volume Data --mode off").exit, 0);
    EXPECT_EQ(document("raid list")["volumes"][0]["cache"], "off");
    EXPECT_EQ(hbxsim("raid verify --volume Data --seed 8 --mib 3").exit, 0);
}

}  // namespace
}  // namespace managetest
