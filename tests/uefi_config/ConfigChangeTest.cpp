// HbxJoxConfig's change commands /C, /D, /X and /SP over the recording
// driver: the selection codes, each command's calls and arguments, refusals,
// questions and exit statuses.
#include <cstring>
#include <functional>
#include <string>

#include "ConfigFixture.h"

namespace configtest {
namespace {

using uefi::RaidDiskRecord;
using uefi::RaidVolumeRecord;

// Starts from a zeroed record, so fields not set here, such as the attributes, are 0 and a case
// adds only the bit it is about. In the fixture 0x40 is the state flag of the free pass-through
// disks.
RaidDiskRecord disk(UINT32 id, const char* model, UINT32 usage, UINT8 array, UINT8 metadata, UINT32 flags)
{
    RaidDiskRecord r{};
    // strncpy fills the rest of the field with zeros after a short model; a model as long as the
    // field would be left without a terminator.
    std::strncpy(r.model, model, sizeof(r.model));
    // The low byte is the part after the dot: 0x0003 is the disk given as 0.3 on the command line.
    r.diskId = id;
    r.usage = usage;
    r.arrayIndex = array;
    r.metadataBits = metadata;
    r.stateFlags = flags;
    r.solidState = 1;
    return r;
}

// Builds a volume record on an array. The level is a mask and not the RAID number: 1 is RAID 0, 2
// is RAID 1 and 32 is a single-disk RAID 0.
RaidVolumeRecord volume(const char* name, UINT32 level, UINT8 array, UINT32 flags)
{
    RaidVolumeRecord r{};
    // Copies the name without its terminator and relies on the zeroed record for the end. The
    // length is not checked here, so a name must fit the field.
    std::memcpy(r.name, name, std::strlen(name));
    r.levelMask = level;
    r.arrayIndex = array;
    r.flags = flags;
    return r;
}

// Gives each test a driver on which ordinary create, delete, reset and spare commands can succeed,
// so that a case changes only what it is about. A case edits records or answers, runs one command
// line, then compares the text, the exit status and the driver's logged calls. SetUp is the hook
// that runs before a test and also the reset that the tests call between cases.
class ChangeCommands : public ConfigTool {
protected:
    // Disks 0.1 and 0.2 are free pass-through disks, 0.3 is in array 0 and
    // 0.4 belongs to another RAID configuration; "Data" is a RAID 1 volume on
    // array 0 and "Boot" a single-disk RAID 0.
    void SetUp() override
    {
        // Has to come first: the records and answers below are laid on a cleared driver. Otherwise
        // an answer that one case sets with answerWhen could still apply in the next.
        resetDriver();
        driver.addInstance("JOX");
        driver.splitDiskIds = true;
        // The driver's calls name a disk by its position in this list, not by its ID:
        // setDiskSelected(0,1,0) is about disk 0.1 and resetDiskMetadata(2) about disk 0.3.
        driver.disks = {
            disk(0x0001, "Free One", 1, 0xFF, 0, 0x40),
            disk(0x0002, "Free Two", 1, 0xFF, 0, 0x40),
            disk(0x0003, "Member", 2, 0, 1, 0),
            disk(0x0004, "Foreign", 3, 0xFF, 2, 0),
        };
        driver.volumes = {volume("Data", 2, 0, 0), volume("Boot", 32, 1, 0)};
        // The counts are separate answers and do not follow the lists. A case that shortens
        // driver.disks must answer getDiskCount too, as the /X case with two disks does.
        driver.answer("getDiskCount", 4);
        driver.answer("getPresentDiskCount", 4);
        driver.answer("getVolumeCount", 2);
        driver.answer("getArrayCount", 1);
        // One answer covers all feature numbers. A case turns a single one off with answerWhen,
        // such as 2 to refuse RAID 10 or 11 to refuse spares, and the rest stay on.
        driver.answer("isFeatureSupported", 1);
        // Read as bits by disk position, 0x3 is the two free disks and 0x7 adds disk 0.3, the
        // array member. Disk 0.4 is in neither mask.
        driver.answerWhen("getLevelDiskMask", 1, 0x3);
        driver.answerWhen("getLevelDiskMask", 0, 0x7);
        driver.answer("getDefaultStrip", 64);
        // A strip size is accepted when its bit is in the strip mask: 4 & 0xF is not 0, so 64 KB
        // passes. Cases that want a refusal change the bit, the mask or both.
        driver.answer("stripKbToBit", 4);
        driver.answer("getStripMask", 0xF);
        driver.answer("getMinVolumeSize", 100);
        // The most the driver offers for a volume. It is the figure in the "MAX Size (1000 MB)"
        // line and the base for percentages.
        driver.largestSizeMb = 1000;
    }

    // Builds the log entry of a createVolume call. Numbers are written in decimal, so 0xFFFFFFFF,
    // the request for the maximum, becomes 4294967295. Array 255 stands for no existing array.
    // Commit 0 is the trial call and commit 1 the one that makes the volume.
    std::string createCall(const std::string& name, uint64_t size, int strip, int level, int array, int commit,
                           int clear)
    {
        return "createVolume(" + name + "," + std::to_string(size) + "," + std::to_string(strip) + "," +
               std::to_string(level) + "," + std::to_string(array) + "," + std::to_string(commit) + "," +
               std::to_string(clear) + ")";
    }
    // Compares whole entries, arguments included, and tells nothing about order or repetition. A
    // false result rules out this exact call only; to rule out an operation altogether, check
    // calls() for 0.
    bool logged(const std::string& entry) const
    {
        for (const std::string& e : driver.log) {
            if (e == entry) {
                return true;
            }
        }
        return false;
    }
};

// Each row spoils one part of a disk selection and names the message it must give. The whole
// transcript is that one error line, without the "Creating Volume..." heading, so the selection
// has to be refused before creation is announced.
TEST_F(ChangeCommands, SelectionCodesAndDiskIds)
{
    struct Case {
        std::vector<std::string> args;
        // Runs after the fixture's SetUp, so its edits lie on top of the normal disks and answers.
        std::function<void()> setUp;
        const char* message;
    };
    const auto none = [] {};
    const Case cases[] = {
        {{"/C:V", "/L:0", "/DS:0.1", "0.1"}, none, "Invalid Disk ID"},
        {{"/C:V", "/L:0", "/DS:1", "0x1"}, none, "Invalid Disk ID"},  // both name minor 1 of major 0
        {{"/C:V", "/L:0", "/DS:9.9"}, none, "Invalid Disk ID"},
        {{"/C:V", "/L:0", "/DS:00000000001"}, none, "Invalid Disk ID"},  // longer than ten characters
        {{"/C:V", "/L:0", "/DS:0.1x"}, none, "Invalid Disk ID"},
        // A part beyond a byte names no disk, not the one its low byte would.
        {{"/C:V", "/L:0", "/DS:0.257"}, none, "Invalid Disk ID"},
        {{"/C:V", "/L:0", "/DS:256.1"}, none, "Invalid Disk ID"},
        {{"/C:V", "/L:0", "/DS:0.1"}, [&] { driver.disks[0].attributes = 0x40; },
         "Invalid disk Selection.\nOnly non-RAID disks or disks of a single volume can be selected"},
        {{"/C:V", "/L:0", "/DS:0.1"}, [&] { driver.disks[0].stateFlags |= 0x200; },
         "Cannot select a disk with a SMART event"},
        {{"/C:V", "/L:1", "/DS:0.1", "0.4"}, none, "Invalid RAID level specified or Other RAID disk were selected"},
        {{"/C:V", "/L:1", "/DS:0.1", "0.3"}, none,
         "Invalid disk Selection.\nOnly non-RAID disks or disks of a single volume can be selected"},
        {{"/C:V", "/L:1", "/DS:0.1", "0.2"}, [&] { driver.answerWhen("checkLevelForDiskCount", 2, 9); },
         "Too few disks have been selected for the specified RAID level"},
        {{"/C:V", "/L:1", "/DS:0.1", "0.2"}, [&] { driver.answerWhen("checkLevelForDiskCount", 2, 10); },
         "Too many member disks have been selected for the specified RAID level"},
        {{"/C:V", "/L:1", "/DS:0.1", "0.2"}, [&] { driver.answerWhen("checkLevelForDiskCount", 2, 33); },
         "Select at least two disks"},
        {{"/C:V", "/L:1", "/DS:0.1", "0.2"}, [&] { driver.answerWhen("checkLevelForDiskCount", 2, 37); },
         "Select four disks"},
        {{"/C:V", "/L:1", "/DS:0.1", "0.2"}, [&] { driver.answerWhen("checkLevelForDiskCount", 2, 7); },
         "Invalid disk Selection.\nOnly non-RAID disks or disks of a single volume can be selected"},
        {{"/C:V", "/L:1", "/DS:0.1", "0.2"}, [&] { driver.disks[1].attributes = 0x4000; },
         "Cannot select a Tundrix family disk"},
        {{"/C:V", "/L:1", "/DS:0.1", "0.2"}, [&] { driver.disks[0].attributes = 0x8000; },
         "Cannot select a disk with a 4K Block Size format"},
        {{"/C:V", "/L:1", "/DS:0.1", "0.2"}, [&] { driver.disks[0].attributes = 0x10000; },
         "Disk(s) with no RAID support has been selected.\nOnly disks with RAID support can be selected"},
        {{"/C:V", "/L:1", "/DS:0.1", "0.2"}, [&] { driver.disks[1].attributes = 0x80; }, "Cannot span controllers"},
        {{"/C:V", "/L:1", "/DS:0.3"}, none, "Invalid Array Selection"},
        // Without /DS: no array takes the level and the free disks are not
        // exactly the minimum.
        {{"/C:V", "/L:1"}, [&] { driver.answer("getMinDisks", 3); }, "Auto select failed to make a disk selection"},
    };
    for (const Case& c : cases) {
        // Resets the driver for this row, since attribute bits and answers from the previous row
        // would otherwise remain. The row's own setUp has to follow, or the reset would wipe out
        // its edits.
        SetUp();
        c.setUp();
        SCOPED_TRACE(c.args.back() + " " + c.message);
        EXPECT_EQ(run(c.args), EFI_INVALID_PARAMETER);
        EXPECT_EQ(transcript(), std::string("ERROR: ") + c.message + "\n");
        EXPECT_EQ(calls("createVolume"), 0u);
        // A refused selection must not reach the driver's end call, which belongs to a finished
        // change. The /SP command differs: it makes the end call after a refusal too.
        EXPECT_EQ(calls("endConfigurationCommand"), 0u);
        expectNothingLeft();
    }
}

// Follows creation from command line to driver calls in five runs: two free disks, a quiet run, a
// single-disk RAID 0, the disks of an array, and that array with a size. SetUp between them keeps
// one run's calls out of the next run's checks.
TEST_F(ChangeCommands, CreateGoldenTranscriptAndCalls)
{
    // The blanks after "/C:" are dropped, as the printed name shows. "0.2" is an argument of its
    // own that continues the /DS list.
    EXPECT_EQ(run({"/C:  Mirror", "/L:1", "/DS:0.1", "0.2", "/Y"}), EFI_SUCCESS);
    EXPECT_EQ(transcript(), "Creating Volume...\n"
                            "Volume Name: \"Mirror\"\n"
                            "RAID Level:  Raid1\n"
                            "Size:        MAX Size (1000 MB)\n"
                            "Strip Size:  64KB\n"
                            "Ports Selected: Disk(ID:0.1) Disk(ID:0.2) \n"
                            "Creating Volume....Successfully created volume\n" +
                                kRestartNotice);
    EXPECT_TRUE(logged("setDiskSelected(0,1,0)"));
    EXPECT_TRUE(logged("setDiskSelected(1,1,0)"));
    EXPECT_FALSE(logged("setDiskSelected(2,1,0)"));
    // No /SS is given, so the strip comes from the driver's default of 64, which then appears in
    // both createVolume calls.
    EXPECT_TRUE(logged("getDefaultStrip(2,2,1)"));
    // The volume is asked for twice: first as a trial with commit 0 and clear 0, then for real
    // with both set to 1. A change that drops the trial would lose the check that lets a driver
    // error stop the command early.
    EXPECT_TRUE(logged(createCall("Mirror", 0xFFFFFFFF, 64, 2, 255, 0, 0)));
    EXPECT_TRUE(logged(createCall("Mirror", 0xFFFFFFFF, 64, 2, 255, 1, 1)));
    EXPECT_EQ(calls("endConfigurationCommand"), 1u);
    expectNothingLeft();

    // Quiet: nothing printed, the volume still made; /U keeps the partition table.
    SetUp();
    driver.answerWhen("isFeatureSupported", 7, 0);
    EXPECT_EQ(run({"/C:Q", "/L:1", "/DS:0.1", "0.2", "/Q", "/U"}), EFI_SUCCESS);
    // Quiet mode also skips the data loss question: there is no /Y and no key is typed, yet the
    // run succeeds. The restart notice is left out too.
    EXPECT_EQ(transcript(), "");
    EXPECT_TRUE(logged(createCall("Q", 0xFFFFFFFF, 64, 2, 255, 1, 0)));
    EXPECT_EQ(calls("endConfigurationCommand"), 1u);

    // One listed disk with RAID 0 becomes a single-disk RAID 0.
    SetUp();
    EXPECT_EQ(run({"/C:Boot2", "/DS:0.2", "/L:0", "/Y"}), EFI_SUCCESS);
    EXPECT_NE(transcript().find("RAID Level:  RaidSDR0\n"), std::string::npos) << transcript();
    // The level changes from mask 1 to mask 32 before the driver is asked about disks, so the
    // lookup and the final call both carry 32.
    EXPECT_TRUE(logged("getLevelDiskMask(32,1)"));
    EXPECT_TRUE(logged(createCall("Boot2", 0xFFFFFFFF, 64, 32, 255, 1, 1)));

    // The disks of one array: the array is named, no size may be given.
    SetUp();
    // Without this answer the same disk is refused with "Invalid Array Selection", as a row of
    // SelectionCodesAndDiskIds shows.
    driver.answer("isLevelAllowedOnArray", 1);
    EXPECT_EQ(run({"/C:More", "/L:1", "/DS:0.3", "/Y"}), EFI_SUCCESS);
    EXPECT_NE(transcript().find("Ports Selected: Array(0)\n"), std::string::npos) << transcript();
    // The array argument is 0, the member disk's own array, where a volume on free disks passes
    // 255.
    EXPECT_TRUE(logged(createCall("More", 0xFFFFFFFF, 64, 2, 0, 1, 1)));
    SetUp();
    driver.answer("isLevelAllowedOnArray", 1);
    // The same command with a size added. It is refused after the heading is printed but before
    // even the trial call, so no createVolume entry may exist.
    EXPECT_EQ(run({"/C:More", "/L:1", "/DS:0.3", "/S:1", "/Y"}), EFI_INVALID_PARAMETER);
    EXPECT_EQ(transcript(), "Creating Volume...\nERROR: No size selection can be made when using disks with existing "
                            "volumes.\nBy default the remaining capacity is used.\n");
    EXPECT_EQ(calls("createVolume"), 0u);
}

// Traces /S from text to the megabytes the driver gets. A percentage is taken of the 1000 MB
// offered, so 50% is 500. A plain number is in units of 1024 MB, and a tenth counts as 102 MB in
// whole numbers: 0.5 gives 5 * 102 = 510 and 0.9 gives 918. A request that reaches the maximum,
// such as 2 (2048 MB) or 100%, is passed on as 0xFFFFFFFF.
TEST_F(ChangeCommands, CreateSizes)
{
    struct Case {
        const char* size;
        uint64_t asked;  // MB handed to the driver; none when refused
        const char* shown;
    };
    const Case cases[] = {
        {"/S:50%", 500, "Size:        500 MB\n"},
        {"/S:0.5", 510, "Size:        510 MB\n"},
        {"/S:0.9", 918, "Size:        918 MB\n"},
        {"/S:2", 0xFFFFFFFF, "Size:        MAX Size (1000 MB)\n"},
        {"/S:100%", 0xFFFFFFFF, "Size:        MAX Size (1000 MB)\n"},
        // 4096 TB in MB is 2^32: in 32 bits it would wrap to nothing.
        {"/S:4194304", 0xFFFFFFFF, "Size:        MAX Size (1000 MB)\n"},
        {"/S:99999999999999999999", 0xFFFFFFFF, "Size:        MAX Size (1000 MB)\n"},
        {"/S:0.0", 0, "ERROR: Requested volume size too small\n"},
        {"/S:0%", 0, "ERROR: Volume size percentage must be between 1 and 100.\n"},
        {"/S:101%", 0, "ERROR: Volume size percentage must be between 1 and 100.\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.size);
        const EFI_STATUS status = run({"/C:Sized", "/L:0", "/DS:0.1", "0.2", c.size, "/Y"});
        EXPECT_NE(transcript().find(c.shown), std::string::npos) << transcript();
        // An asked size of 0 marks the rows that must be refused.
        if (c.asked != 0) {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_TRUE(logged(createCall("Sized", c.asked, 64, 1, 255, 1, 1))) << driver.log.back();
        } else {
            EXPECT_EQ(status, EFI_INVALID_PARAMETER);
            // A refused size may still have cost one createVolume call, the trial, but never a
            // second.
            EXPECT_LE(calls("createVolume"), 1u);
            EXPECT_FALSE(logged(createCall("Sized", 0xFFFFFFFF, 64, 1, 255, 1, 1)));
        }
    }
}

// The expected text shows how far each command gets. Rows that hold only an error stop while the
// arguments and the selection are checked; rows that begin with "Creating Volume..." stop later,
// at the strip size, the disks' state or a driver error.
TEST_F(ChangeCommands, CreateRefusals)
{
    struct Case {
        std::vector<std::string> args;
        std::function<void()> setUp;
        std::string output;
    };
    const auto none = [] {};
    const Case cases[] = {
        {{"/C:Data", "/L:1", "/SS:64"}, none,
         "ERROR: Strip size cannot be specified when creating a RAID1 (Mirrored) volume.\n"},
        {{"/C:Data", "/L:one"}, none, "ERROR: Non-numeric RAID level specified\n"},
        {{"/C:Data", "/L:2"}, none, "ERROR: Invalid RAID level specified\n"},
        {{"/C:Data", "/L:10"}, [&] { driver.answerWhen("isFeatureSupported", 2, 0); },
         "ERROR: Invalid RAID level specified\n"},
        // Without /L the driver's default; its recovery level counts as none.
        {{"/C:Data"}, [&] { driver.answer("getDefaultRaidLevel", 16); }, "ERROR: Invalid RAID level specified\n"},
        {{"/C:Data", "/L:0", "/U"}, none, "ERROR: Cannot specify /U with RAID level other than 1\n"},
        {{"/C:Data", "/L:0", "/SS:6k"}, none, "ERROR: Non-numeric strip size specified\n"},
        {{"/C:Data", "/L:5", "/SS:3", "/DS:0.1", "0.2"},
         [&] {
             // With bit 0 the strip of 3 KB matches nothing, so the allowed sizes are listed from
             // the mask: 0x78 is 8 + 16 + 32 + 64, and these bits are answered with 16, 32, 64 and
             // 128 KB.
             driver.answer("stripKbToBit", 0);
             driver.answer("getStripMask", 0x78);
             driver.answerWhen("stripBitToKb", 8, 16);
             driver.answerWhen("stripBitToKb", 16, 32);
             driver.answerWhen("stripBitToKb", 32, 64);
             driver.answerWhen("stripBitToKb", 64, 128);
         },
         "Creating Volume...\nERROR: A strip size of 3 is not supported.\n"
         "For RAID5, strip size must be:  16, 32, 64, or 128 KB\n"},
        // A strip too large for the driver's field is not passed on cut short.
        {{"/C:Data", "/L:0", "/SS:65600", "/DS:0.1", "0.2"},
         [&] {
             // 65600 is 65536 + 64, so cut to 16 bits it would read as 64. The mask holds the
             // single bit 1, which the next answer turns into 4 KB, the one size listed.
             driver.answer("getStripMask", 0x1);
             driver.answerWhen("stripBitToKb", 1, 4);
         },
         "Creating Volume...\nERROR: A strip size of 65600 is not supported.\n"
         "For RAID0, strip size must be:  or 4 KB\n"},
        {{"/C:Data", "/L:0", "/DS:0.1", "0.2"}, [&] { driver.versionRecord.maxDisksPerArray = 1; },
         "ERROR: Too many disks have been selected for the current array\n"},
        {{"/C:Data", "/L:0", "/DS:0.1", "0.2"}, [&] { driver.disks[1].attributes = 0x2000; },
         "Creating Volume...\nERROR: Disks with MBR shadowing are not allowed.\n"},
        {{"/C:Data", "/L:0", "/DS:0.1", "0.2"}, [&] { driver.answerWhen("setDiskSelected", 1, 5); },
         "Creating Volume...\nERROR: Internal error\n"},
        // Chosen without /DS, then refused by the driver for their count.
        {{"/C:Data", "/L:0"},
         [&] {
             // A minimum of 2 equals the number of free disks, so the automatic choice works and
             // the refusal comes from the later count check. With a minimum of 3 the choice itself
             // fails.
             driver.answer("getMinDisks", 2);
             driver.answerWhen("checkLevelForDiskCount", 2, 3);
         },
         "Creating Volume...\nERROR: Invalid RAID level for the selected disks.\n"},
        {{"/C:Data", "/L:0", "/DS:0.1", "0.2"}, [&] { driver.answer("createVolume", 12); },
         "Creating Volume...\nERROR: text(12)\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        c.setUp();
        SCOPED_TRACE(commandLine(c.args));
        EXPECT_EQ(run(c.args), EFI_INVALID_PARAMETER);
        EXPECT_EQ(transcript(), c.output);
        // Looks for the committing call only, because a trial call may be logged: in the last row
        // the driver answers that one with 12 and the command goes no further.
        EXPECT_FALSE(logged(createCall("Data", 0xFFFFFFFF, 64, 1, 255, 1, 1)));
        EXPECT_EQ(calls("endConfigurationCommand"), 0u);
        expectNothingLeft();
    }
}

// Runs the commands without /Y or /Q so that they have to ask. A "no" ends with
// EFI_INVALID_PARAMETER and no change; "xY" shows that other keys are passed over and that a
// capital Y counts as yes.
TEST_F(ChangeCommands, QuestionsAreAnswered)
{
    struct Case {
        std::vector<std::string> args;
        const char* keys;
        EFI_STATUS status;
        const char* question;
        const char* changeCall;
    };
    const Case cases[] = {
        {{"/C:Vol", "/L:0", "/DS:0.1", "0.2"}, "n", EFI_INVALID_PARAMETER,
         "WARNING: All data on the selected disks will be lost.\nAre you sure you want to create this volume?(y/n)\n",
         "createVolume(Vol,4294967295,64,1,255,1,1)"},
        {{"/C:Vol", "/L:0", "/DS:0.1", "0.2"}, "xY", EFI_SUCCESS,
         "WARNING: All data on the selected disks will be lost.\nAre you sure you want to create this volume?(y/n)\n",
         "createVolume(Vol,4294967295,64,1,255,1,1)"},
        // A RAID 1 volume keeps its data on the other disk: no warning.
        {{"/D:Data"}, "n", EFI_INVALID_PARAMETER, "Are you sure you want to delete volume \"Data\"? (y/n)\n",
         "deleteVolume(0)"},
        {{"/D:Data"}, "y", EFI_SUCCESS,
         "Are you sure you want to delete volume \"Data\"? (y/n)\nDeleting  Volume...Successfully deleted volume\n",
         "deleteVolume(0)"},
        {{"/X"}, "n", EFI_INVALID_PARAMETER,
         "Selected Disks: Disk(ID:0.3) Disk(ID:0.4) \nWARNING: Resetting a disk causes all data on the disk to be "
         "lost.\nThis does not apply to Cache disks.\n\nAre you sure you want to reset the selected disks? (y/n)\n\n",
         "resetDiskMetadata(2)"},
        {{"/SP", "/DS:0.1", "0.2"}, "n", EFI_INVALID_PARAMETER,
         "Selected Disks:\n-  ID: 0.1  Free One\n-  ID: 0.2  Free Two\n\nWARNING: All data on the selected disks "
         "will be lost.\nAre you sure you want to mark the selected disks as spares? (y/n)\n",
         "markSpare(0)"},
        {{"/SP", "/DS:0.2"}, "y", EFI_SUCCESS,
         "Selected Disks:\n-  ID: 0.2  Free Two\n\nWARNING: All data on the selected disks will be lost.\nAre you "
         "sure you want to mark the selected disks as spares? (y/n)\nMarking selected disks as spares...Completed\n",
         "markSpare(1)"},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.args[0] + " " + c.keys);
        // The keys are queued before the run, since the tool reads them while it is running.
        firmware.typeKeys(c.keys);
        EXPECT_EQ(run(c.args), c.status);
        EXPECT_NE(transcript().find(c.question), std::string::npos) << transcript();
        // One entry serves both outcomes: the change must be logged after a yes and must be absent
        // after a no.
        EXPECT_EQ(logged(c.changeCall), c.status == EFI_SUCCESS);
        // All typed keys must be consumed, which also proves that the question was really waited
        // on.
        EXPECT_EQ(firmware.keysLeft(), 0u);
        expectNothingLeft();
    }
}

// Checks the exact text, the change calls and the end call for /D, /X and /SP. Successful deletes
// and resets end the configuration once, and refused ones do not; /SP ends it in all its rows,
// even when nothing was marked.
TEST_F(ChangeCommands, DeleteResetAndSpares)
{
    struct Case {
        std::vector<std::string> args;
        std::function<void()> setUp;
        EFI_STATUS status;
        std::string output;
        // The full list of change calls in order, so an extra, missing or swapped call fails the
        // row. A call that the driver answered with an error is listed too.
        std::vector<std::string> changeCalls;
        size_t endCommands;
    };
    const auto none = [] {};
    // Some rows rest on single bits. Volume flag 0x4000 brings the data loss warning to a RAID 1
    // volume that otherwise has none. State 0x240 is the free disk's 0x40 with the SMART bit 0x200
    // added. Attribute 0x2000 is set on disk 0.4 while only 0.1 is selected, so /SP looks at disks
    // outside the selection as well.
    const Case cases[] = {
        {{"/D:Data", "/Y"}, none, EFI_SUCCESS, "Deleting  Volume...Successfully deleted volume\n" + kRestartNotice,
         {"deleteVolume(0)"}, 1},
        // The name is compared in its first sixteen characters, case and all.
        {{"/D:data", "/Y"}, none, EFI_INVALID_PARAMETER, "ERROR: Could not find volume \"data\" to delete.\n", {}, 0},
        {{"/D:Boot", "/Y"}, none, EFI_INVALID_PARAMETER,
         "ERROR: Cannot delete single disk RAID 0 volumes - use \"/X\" instead\n", {}, 0},
        {{"/D:Data"}, [&] { driver.volumes[0].flags = 0x4000; firmware.typeKeys("n"); }, EFI_INVALID_PARAMETER,
         "WARNING: All data in the volume will be lost.\nAre you sure you want to delete volume \"Data\"? (y/n)\n", {},
         0},
        {{"/D:Data", "/Q"}, [&] { driver.answer("deleteVolume", 9); }, EFI_INVALID_PARAMETER, "ERROR: text(9)\n",
         {"deleteVolume(0)"}, 0},
        // /X on its own resets every disk carrying metadata.
        {{"/X", "/Y"}, none, EFI_SUCCESS, "Removing MetaData from selected disks...Completed\n" + kRestartNotice,
         {"resetDiskMetadata(2)", "resetDiskMetadata(3)"}, 1},
        {{"/X", "/DS:0.4", "/Q"}, none, EFI_SUCCESS, "", {"resetDiskMetadata(3)"}, 1},
        // A free disk has nothing to remove: a warning, success, no notice.
        {{"/X", "/DS:0.2"}, none, EFI_SUCCESS, "WARNING: No metadata found on specified disk(s)\n", {}, 0},
        {{"/X", "/Y"}, [&] { driver.disks.resize(2); driver.answer("getDiskCount", 2); }, EFI_SUCCESS,
         "WARNING: No metadata found on specified disk(s)\n", {}, 0},
        // No roll-back: the disk reset before the failure stays reset.
        {{"/X", "/Y"}, [&] { driver.answerWhen("resetDiskMetadata", 3, 6); }, EFI_INVALID_PARAMETER,
         "Removing MetaData from selected disks...\nERROR: text(6)\n", {"resetDiskMetadata(2)", "resetDiskMetadata(3)"},
         0},
        {{"/X", "/DS:7"}, none, EFI_INVALID_PARAMETER, "ERROR: Invalid Disk ID\n", {}, 0},
        // Spares: ended with the driver's end call but no restart notice.
        {{"/SP", "/DS:0.1", "0.2", "/Y"}, none, EFI_SUCCESS, "Marking selected disks as spares...Completed\n",
         {"markSpare(0)", "markSpare(1)"}, 1},
        {{"/SP", "/DS:0.1"}, [&] { driver.answerWhen("isFeatureSupported", 11, 0); }, EFI_INVALID_PARAMETER,
         "ERROR: Spares not supported\n", {}, 1},
        {{"/SP"}, none, EFI_INVALID_PARAMETER, "ERROR: /DS is a required parameter of /SP\n", {}, 1},
        {{"/SP", "/DS:0.1"}, [&] { driver.disks[0].stateFlags = 0x240; }, EFI_INVALID_PARAMETER,
         "ERROR: Cannot select a disk with a SMART event\n", {}, 1},
        {{"/SP", "/DS:0.3"}, none, EFI_INVALID_PARAMETER, "Selected Disks:\n\nERROR: Disk(s) already claimed for RAID\n",
         {}, 1},
        {{"/SP", "/DS:0.1"}, [&] { driver.disks[3].attributes = 0x2000; }, EFI_INVALID_PARAMETER,
         "Selected Disks:\n-  ID: 0.1  Free One\n\nERROR: Disk(s) with MBR shadowing are not allowed.\n", {}, 1},
        {{"/SP", "/DS:0.1", "0.2", "/Q"}, [&] { driver.answerWhen("markSpare", 1, 4); }, EFI_INVALID_PARAMETER,
         "\nERROR: text(4)\n", {"markSpare(0)", "markSpare(1)"}, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        c.setUp();
        SCOPED_TRACE(commandLine(c.args));
        EXPECT_EQ(run(c.args), c.status);
        EXPECT_EQ(transcript(), c.output);
        EXPECT_EQ(callsOf({"deleteVolume", "resetDiskMetadata", "markSpare"}), c.changeCalls);
        EXPECT_EQ(calls("endConfigurationCommand"), c.endCommands);
        expectNothingLeft();
    }
}

}  // namespace
}  // namespace configtest
