// HbxJoxConfig's recovery and acceleration commands /EM, /ER, /CONCAT,
// /DECONCAT, /RA and /SD over the recording driver.
#include <cstring>
#include <functional>
#include <string>

#include "ConfigFixture.h"

namespace configtest {
namespace {

using uefi::RaidDiskRecord;
using uefi::RaidVolumeRecord;

// Builds a volume with only the fields these commands' cases depend on; the rest stay zero. A name
// or pair id as long as its field is stored without a terminator, and an empty pair leaves the
// field all zero, as for "Rescue".
RaidVolumeRecord acceleratedVolume(const char* name, UINT8 target, UINT32 level, const char* pair)
{
    RaidVolumeRecord r{};
    std::memcpy(r.name, name, std::min(std::strlen(name), sizeof(r.name)));
    std::memcpy(r.pairId, pair, std::min(std::strlen(pair), sizeof(r.pairId)));
    r.targetId = target;
    r.levelMask = level;
    // Without this mark /SD would refuse with "In Sync" before its first step; one case clears it
    // to get exactly that refusal.
    r.unsynchronised = 1;
    return r;
}

// One row of a table: a command line, a change to the standard driver, and what must come out.
// setUp runs after the fixture's SetUp(), so it needs to state only its difference from the
// standard state, and that difference is gone again in the next row. changeCalls is compared as a
// whole list, so an additional, missing or reordered call fails the row.
struct RecoveryCase {
    std::vector<std::string> args;
    std::function<void()> setUp;
    EFI_STATUS status;
    std::string output;
    std::vector<std::string> changeCalls;  // in order; each operation named below
};

// Gives each test a fresh driver on which the commands can succeed, and a loop that runs a table
// of cases against it. gtest calls SetUp() once per test, and runCases() calls it again for each
// row, so SetUp() must be repeatable on a driver that has already been used.
class RecoveryCommands : public ConfigTool {
protected:
    // "Rescue" is the recovery volume; "Cached" (target 1) and "Cached2"
    // (target 2) can be accelerated, and only the second one is until a case
    // says otherwise.
    void SetUp() override
    {
        // Starting from an empty driver drops the instances, answers and log of the previous row.
        // Without it, each further SetUp() would add one more "JOX" instance, and an answer such
        // as a failing checkRecoveryAction would carry over into later rows.
        resetDriver();
        driver.addInstance("JOX");
        driver.splitDiskIds = true;
        RaidDiskRecord plain{};
        plain.diskId = 0x0001;
        // Both slots get the same zeroed record, so the second needs its own id afterwards to be a
        // different disk.
        driver.disks = {plain, plain};
        driver.disks[1].diskId = 0x0002;
        // Exactly one volume has level 16, and the /EM and /ER cases depend on that: making
        // "Cached2" a second one, or giving "Rescue" level 2 so that there is none, both end in
        // "No valid recovery volumes available".
        driver.volumes = {acceleratedVolume("Rescue", 0, 16, ""), acceleratedVolume("Cached", 1, 1, "PAIR-ONE"),
                          acceleratedVolume("Cached2", 2, 1, "PAIR-TWO")};
        driver.answer("getDiskCount", 2);
        driver.answer("getPresentDiskCount", 2);
        driver.answer("getVolumeCount", 3);
        driver.answer("isFeatureSupported", 1);
        driver.answer("checkRecoveryAction", 1);
        // The 2 is the target id asked about and the 1 is the answer, so "Cached2" is the volume
        // that /RA and /SD pick, and PAIR-TWO is the id expected in their calls.
        driver.answerWhen("isVolumeAccelerated", 2, 1);
        // 1536 is three steps of 512, which gives /SD a short run whose calls can be listed in
        // full.
        driver.answer("getSyncTotal", 1536);
    }

    // Runs the rows in order and compares status, transcript and driver calls for each. changeOps
    // selects which operations count for the list in changeCalls; other calls, such as queries,
    // may occur in the log without failing a row.
    void runCases(const RecoveryCase* cases, size_t count, const std::vector<std::string>& changeOps)
    {
        for (size_t k = 0; k < count; ++k) {
            const RecoveryCase& c = cases[k];
            SetUp();
            // This must come after SetUp(), which would otherwise wipe the row's change, and
            // before run(), which reads it. The rows' lambdas refer to the driver member itself,
            // and resetDriver() rebuilds it in the same storage, so they reach the new driver.
            c.setUp();
            SCOPED_TRACE(commandLine(c.args));
            EXPECT_EQ(run(c.args), c.status);
            EXPECT_EQ(transcript(), c.output);
            EXPECT_EQ(callsOf(changeOps), c.changeCalls);
            // A successful command must end its configuration exactly once, and a refused or
            // failed one must not end it at all, even if a change call was already made, as when
            // enableRecoveryDisk answers 4.
            EXPECT_EQ(calls("endConfigurationCommand"), c.status == EFI_SUCCESS ? 1u : 0u);
            expectNothingLeft();
        }
    }
};

const auto noChange = [] {};

TEST_F(RecoveryCommands, MasterAndRecoveryDisk)
{
    // The second argument in the expected calls tells the two commands apart: 3 for /EM and 2 for
    // /ER, both on target 0. The last row shows that /Q silences success but not an error.
    const RecoveryCase cases[] = {
        {{"/EM"}, noChange, EFI_SUCCESS,
         "Enabling Master Disk on volume \"Rescue\"...\nMaster Disk enabled and Recovery Disk disabled.\n"
         "Volume \"Rescue\" is now in On-Request mode.\n" + kRestartNotice,
         {"checkRecoveryAction(0,3)", "enableRecoveryDisk(0,3)"}},
        // A name that fills its field is printed whole and no further.
        {{"/ER", "/Y"}, [&] { std::memcpy(driver.volumes[0].name, "RescueVolume16ch", 16); }, EFI_SUCCESS,
         "Enabling Recovery Disk on volume \"RescueVolume16ch\"...\nRecovery Disk enabled and Master Disk "
         "disabled.\nVolume \"RescueVolume16ch\" is now in On-Request mode.\n" + kRestartNotice,
         {"checkRecoveryAction(0,2)", "enableRecoveryDisk(0,2)"}},
        {{"/EM", "/Q"}, noChange, EFI_SUCCESS, "", {"checkRecoveryAction(0,3)", "enableRecoveryDisk(0,3)"}},
        {{"/EM"}, [&] { driver.answerWhen("isFeatureSupported", 5, 0); }, EFI_INVALID_PARAMETER,
         "ERROR: YVN is not supported\n", {}},
        {{"/EM"}, [&] { driver.volumes[2].levelMask = 16; }, EFI_INVALID_PARAMETER,
         "ERROR: No valid recovery volumes available.\n", {}},
        {{"/ER"}, [&] { driver.volumes[0].levelMask = 2; }, EFI_INVALID_PARAMETER,
         "ERROR: No valid recovery volumes available.\n", {}},
        {{"/ER"}, [&] { driver.answerWhen("checkRecoveryAction", 2, 0); }, EFI_INVALID_PARAMETER,
         "ERROR: Invalid Recovery Volume action.\n", {"checkRecoveryAction(0,2)"}},
        {{"/EM", "/Q"}, [&] { driver.answer("enableRecoveryDisk", 4); }, EFI_INVALID_PARAMETER,
         "ERROR: Unknown result when attempting to enable Master disk on \"Rescue\".\n",
         {"checkRecoveryAction(0,3)", "enableRecoveryDisk(0,3)"}},
    };
    // The check is listed beside the change, so a row can prove that a refused check was made and
    // that enableRecoveryDisk did not follow it.
    runCases(cases, std::size(cases), {"checkRecoveryAction", "enableRecoveryDisk"});
}

TEST_F(RecoveryCommands, Concatenate)
{
    const std::string trying = "Trying to concatenate 1.0 and 1.1, migrationStart = 4096 LBA\n";
    // The rows sit on both sides of the 32-bit limit: 4294967295 is the largest start handed on,
    // and 4294967296 is refused. The 23-digit number exceeds 64 bits as well, so it would catch a
    // parser that wraps round before it compares. '4O96' has the letter O in place of a zero and
    // must be refused as text, not read as 4.
    const RecoveryCase cases[] = {
        // /Q changes nothing here.
        {{"/CONCAT:1.0", "1.1", "4096", "/Q"}, noChange, EFI_SUCCESS, trying + "Success\n",
         {"concatenate(1.0,1.1,4096,0)"}},
        {{"/CONCAT:1.0", "1.1", "4294967295"}, noChange, EFI_SUCCESS,
         "Trying to concatenate 1.0 and 1.1, migrationStart = 4294967295 LBA\nSuccess\n" + kRestartNotice,
         {"concatenate(1.0,1.1,4294967295,0)"}},
        // A start the driver's 32 bits cannot hold is refused before anything moves.
        {{"/CONCAT:1.0", "1.1", "4294967296"}, noChange, EFI_INVALID_PARAMETER,
         "Wrong parameters! '4294967296' is beyond the last 32-bit LBA\n", {}},
        {{"/CONCAT:1.0", "1.1", "99999999999999999999999"}, noChange, EFI_INVALID_PARAMETER,
         "Wrong parameters! '99999999999999999999999' is beyond the last 32-bit LBA\n", {}},
        {{"/CONCAT:1.0", "1.1", "12a"}, noChange, EFI_INVALID_PARAMETER, "Wrong parameters! '12a' is not numeric value\n",
         {}},
        {{"/CONCAT:1.0", "1.1", "4O96"}, noChange, EFI_INVALID_PARAMETER,
         "Wrong parameters! '4O96' is not numeric value\n", {}},
    };
    runCases(cases, std::size(cases), {"concatenate"});

    // Every status the driver can give has its own text; all but 0 fail.
    const std::pair<int, const char*> statuses[] = {
        {1, "Write to fast disk failed\n"},
        {2, "Write to slow disk failed\n"},
        {3, "Flushing written data to fast media failed\n"},
        {4, "Flushing written data to slow media failed\n"},
        {5, "Fast disk capacity is larger than slow disk capacity\n"},
        {6, "Fast disk too small\n"},
        {7, "Fast disk not found\n"},
        {8, "Slow disk not found\n"},
        {9, "Unknown status\n"},
        {10, "Invalid migration size\n"},
        {11, "Read from slow media failed\n"},
        {12, "Unsupported fast drive\n"},
        {13, "Unsupported processor or platform\n"},
        {14, "Internal error\n"},
        {15, "Unknown status\n"},
        {16, "Selected disks belong to different hybrid drives\n"},
        {17, "Only one hybrid drive member disk selected\n"},
        {18, "Disks with MBR shadowing are not allowed for Nuvell Volume creation.\n"},
        {0xFFFF, "Unknown status\n"},
    };
    // These cases share one command line and differ only in the driver's answer, so they use a
    // loop of their own. The "Trying to concatenate" line still comes first, because the status is
    // known only after the driver was called.
    for (const auto& [status, text] : statuses) {
        SetUp();
        SCOPED_TRACE(status);
        driver.answer("concatenate", status);
        EXPECT_EQ(run({"/CONCAT:1.0", "1.1", "4096"}), EFI_INVALID_PARAMETER);
        EXPECT_EQ(transcript(), trying + text);
        // A status other than 0 comes back after concatenate was called, and the command still
        // must not be ended as if it had succeeded.
        EXPECT_EQ(calls("endConfigurationCommand"), 0u);
    }
}

TEST_F(RecoveryCommands, Deconcatenate)
{
    // The frame is one line with 40 empty cells. The four spaces on the next line are as wide as "
    // 0%|", so the first # lands under the first cell.
    const std::string bar = " 0%|                                        |100%\n    ";
    const std::string warning =
        "Discrete Nuvell Volume found.\nSystem Acceleration with Tavix(R) Nuvell(TM) Memory Z90 Series is not\n"
        "supported in this version of the Tavix Hobrix driver.\nOnce disabled it will not be possible to enable "
        "again using 19.0 or later\nHBX driver versions. Are you sure you want to deconcatenate volume? (y / n)\n";
    // The bar has 40 cells for 100%, so one cell stands for 2.5%. The steps 0, 1, 3, 50, 49, 100
    // give 0, 0, 1, 20, 19 and 40 cells, hence the expected 1, then 19 more, then 20 more, with
    // nothing drawn for 49. A step of 30 gives 12 cells before the error. In the driver call, safe
    // appears as 1 and unsafe as 0.
    const RecoveryCase cases[] = {
        {{"/DECONCAT:safe"}, noChange, EFI_SUCCESS,
         "Deconcatenating...\n" + bar + std::string(40, '#') +
             "\nSeparation completed successfully\nDeconcatenate done.\n" + kRestartNotice,
         {"deconcatenate(1)"}},
        // Steps as the driver reports them: 0% first draws the frame once, a
        // step back draws nothing and the bar never passes its width.
        {{"/DECONCAT:unsafe", "/Q"}, [&] { driver.separationSteps = {0, 1, 3, 50, 49, 100}; }, EFI_SUCCESS,
         "Deconcatenating...\n" + bar + "#" + std::string(19, '#') + std::string(20, '#') +
             "\nSeparation completed successfully\nDeconcatenate done.\n",
         {"deconcatenate(0)"}},
        {{"/DECONCAT:safe"}, [&] { driver.separationSteps = {30, -1}; driver.answer("deconcatenate", 7); },
         EFI_INVALID_PARAMETER, "Deconcatenating...\n" + bar + std::string(12, '#') + "\nSeparation error\n",
         {"deconcatenate(1)"}},
        {{"/DECONCAT:safe"}, [&] { driver.separationSteps = {}; driver.answer("deconcatenate", 9); },
         EFI_INVALID_PARAMETER, "Deconcatenating...\nNo concatenated volumes present.\n", {"deconcatenate(1)"}},
        {{"/DECONCAT:safe"}, [&] { driver.separationSteps = {}; driver.answer("deconcatenate", 15); },
         EFI_INVALID_PARAMETER, "Deconcatenating...\nDeconcatenation succeeded but preserving user data failed.\n",
         {"deconcatenate(1)"}},
        // The comparison is case-sensitive.
        {{"/DECONCAT:SAFE"}, noChange, EFI_INVALID_PARAMETER, "Invalid parameter: SAFE\n", {}},
        {{"/DECONCAT:safer"}, noChange, EFI_INVALID_PARAMETER, "Invalid parameter: safer\n", {}},
        // A discrete member is asked about even under /Y and /Q.
        {{"/DECONCAT:safe", "/Y"},
         [&] {
             // One disk with attribute 0x200 is enough to bring up the question. The answer n must
             // stop the command before deconcatenate is called, so the row expects an empty call
             // list.
             driver.disks[1].attributes = 0x200;
             firmware.typeKeys("n");
         },
         EFI_INVALID_PARAMETER, warning + "Deconcatenation aborted by user.\n", {}},
        {{"/DECONCAT:safe", "/Q"},
         [&] {
             // Both disks carry 0x200 here, yet the expected text has the question only once.
             driver.disks[0].attributes = 0x200 | 0x800;
             driver.disks[1].attributes = 0x200;
             // With no steps reported the frame is not drawn either, so "Deconcatenating..." is
             // followed directly by the closing line.
             driver.separationSteps = {};
             // The key is queued before the run starts, because the tool reads it in the middle of
             // the run.
             firmware.typeKeys("y");
         },
         EFI_SUCCESS, warning + "Deconcatenating...\nDeconcatenate done.\n", {"deconcatenate(1)"}},
    };
    runCases(cases, std::size(cases), {"deconcatenate"});
}

TEST_F(RecoveryCommands, RemoveAcceleration)
{
    const std::string plainWarning = "WARNING: ALL UNSYNCHRONIZED DATA IN THE CACHE DEVICE WILL BE LOST!\n\n";
    // The rows with /Y or /Q queue no key and show no question; the two that are asked queue n and
    // y. When removeAcceleration answers 8, the driver's own text for that number is printed, here
    // the placeholder text(8).
    const RecoveryCase cases[] = {
        {{"/RA", "/Y"}, noChange, EFI_SUCCESS,
         "Removing QEL...\nSuccessfully removed QEL.\nSuccessfully removed SDR0 metadata.\n" + kRestartNotice,
         {"removeAcceleration(PAIR-TWO)"}},
        // The first accelerated volume in index order; a pair id filling its
        // field is handed on whole and terminated.
        {{"/RA", "/Q"},
         [&] {
             // Targets 1 and 2 are now both accelerated, so the expected id shows which one was
             // chosen: the one at index 1.
             driver.answerWhen("isVolumeAccelerated", 1, 1);
             // Copies 13 characters and no terminator, so reading the id as an ordinary C string
             // would run past the field.
             std::memcpy(driver.volumes[1].pairId, "THIRTEENCHARS", 13);
             // A visible character outside the id: if the tool read too far and picked it up, the
             // logged id would no longer end at the last S.
             driver.volumes[1].accelerationState = 'X';
         },
         EFI_SUCCESS, "", {"removeAcceleration(THIRTEENCHARS)"}},
        {{"/RA"}, [&] { firmware.typeKeys("n"); }, EFI_INVALID_PARAMETER,
         plainWarning + "Are you sure you want to remove QEL from volume? (y/n)\n", {}},
        {{"/RA"},
         [&] {
             // Adds the sentence about resuming from Hibernate to the warning; the question and
             // the removal stay the same.
             driver.answer("isHibernateResume", 1);
             firmware.typeKeys("y");
         },
         EFI_SUCCESS,
         "WARNING: ALL UNSYNCHRONIZED DATA IN THE CACHE DEVICE WILL BE LOST!\n If you are resuming from Hibernate, a "
         "full reboot will be required.\n\nAre you sure you want to remove QEL from volume? (y/n)\nRemoving QEL...\n"
         "Successfully removed QEL.\nSuccessfully removed SDR0 metadata.\n" + kRestartNotice,
         {"removeAcceleration(PAIR-TWO)"}},
        {{"/RA", "/Y"}, [&] { driver.answer("removeAcceleration", 8); }, EFI_INVALID_PARAMETER,
         "Removing QEL...\nERROR: text(8)\n", {"removeAcceleration(PAIR-TWO)"}},
        {{"/RA"}, [&] { driver.answerWhen("isFeatureSupported", 7, 0); }, EFI_INVALID_PARAMETER,
         "ERROR: QEL is not supported\n", {}},
        {{"/RA"}, [&] { driver.answerWhen("isVolumeAccelerated", 2, 0); }, EFI_INVALID_PARAMETER,
         "ERROR: No volumes in QEL found\n", {}},
    };
    runCases(cases, std::size(cases), {"removeAcceleration"});
}

TEST_F(RecoveryCommands, Synchronise)
{
    // The argument of syncStep is the offset at which the step starts. With a total of 1536 the
    // offsets are 0, 512 and 1024, and the finishing call comes after the last step.
    const std::vector<std::string> allSteps = {"syncStep(0)", "syncStep(512)", "syncStep(1024)",
                                               "finishSync(PAIR-TWO)"};
    // Progress is shown before each step and rounded down: 0, then 512 of 1536 as 33, then 1024 as
    // 66, so 100 does not appear. The row with a failing step at 512 still expects the step at
    // 1024, but no finishSync, since the data is incomplete. The refused rows expect no step at
    // all.
    const RecoveryCase cases[] = {
        {{"/SD", "/Q"}, noChange, EFI_SUCCESS, "", allSteps},
        {{"/SD", "/Y"}, noChange, EFI_SUCCESS,
         "Synchronization 0% Complete\rSynchronization 33% Complete\rSynchronization 66% Complete\r\n"
         "Synchronization completed successfully.\n" + kRestartNotice,
         allSteps},
        {{"/SD"}, [&] { firmware.typeKeys("n"); }, EFI_INVALID_PARAMETER,
         "WARNING: Synchronizing the data may take several minutes. Are you sure you want to continue? (y/n)\n", {}},
        // A failed step does not stop the rest; nothing is finished.
        {{"/SD", "/Q"}, [&] { driver.answerWhen("syncStep", 512, 3); }, EFI_INVALID_PARAMETER,
         "WARNING: Synchronization completed with errors.\n", {"syncStep(0)", "syncStep(512)", "syncStep(1024)"}},
        {{"/SD"}, [&] { driver.volumes[2].unsynchronised = 0; }, EFI_INVALID_PARAMETER,
         "ERROR: No data to synchronize, Disk/Volume is In Sync\n", {}},
        {{"/SD"}, [&] { driver.volumes[2].flags = 0x2000; }, EFI_INVALID_PARAMETER,
         "ERROR: Can't synchronize a Locked Volume\n", {}},
        {{"/SD"}, [&] { driver.volumes[2].mapState = 3; }, EFI_INVALID_PARAMETER,
         "ERROR: Can't sychronize a Failed Volume\n", {}},
        {{"/SD"}, [&] { driver.volumes[2].accelerationState = 10; }, EFI_INVALID_PARAMETER,
         "ERROR: Can't sychronize a Disabled Disk/Volume\n", {}},
        {{"/SD"}, [&] { driver.volumes[2].accelerationState = 11; }, EFI_INVALID_PARAMETER,
         "ERROR: Can't sychronize a Disabled Disk/Volume\n", {}},
        {{"/SD"}, [&] { driver.answerWhen("isFeatureSupported", 7, 0); }, EFI_INVALID_PARAMETER,
         "ERROR: QEL is not supported\n", {}},
        {{"/SD"}, [&] { driver.answerWhen("isVolumeAccelerated", 2, 0); }, EFI_INVALID_PARAMETER,
         "ERROR: No volumes in QEL found\n", {}},
    };
    runCases(cases, std::size(cases), {"syncStep", "finishSync"});
}

// Past some 84,000 steps the percentage no longer fits the 32-bit product of
// steps and 51,200: it must keep rising to 99 and never start over.
TEST_F(RecoveryCommands, SynchronisationPercentageOverALargeTotal)
{
    // 90,000 steps times 51,200 is 4,608,000,000, above the 32-bit maximum of 4,294,967,295, so
    // the last steps lie in the range where a narrow product would wrap and show a small
    // percentage again.
    driver.answer("getSyncTotal", 90000 * 512);
    EXPECT_EQ(run({"/SD", "/Y"}), EFI_SUCCESS);
    EXPECT_EQ(calls("syncStep"), 90000u);
    const std::string out = transcript();
    int last = -1;
    size_t shown = 0;
    // Walks through the progress texts in the order they were printed. Searching from at + 1 moves
    // past the current match and on to the next.
    for (size_t at = out.find("Synchronization "); at != std::string::npos;
         at = out.find("Synchronization ", at + 1)) {
        // The closing message begins with the same word but has no number after it, and std::stoi
        // would throw on it. 26 is the length of the compared text including its last space.
        if (out.compare(at, 26, "Synchronization completed ") == 0) {
            break;
        }
        // 16 skips "Synchronization " and lands on the first digit; std::stoi stops at the % sign.
        const int percent = std::stoi(out.substr(at + 16));
        // Strictly greater, so printing the same percentage twice fails as well as falling back.
        // Starting last at -1 lets the first 0 pass.
        EXPECT_GT(percent, last) << out.substr(at, 40);
        last = percent;
        ++shown;
    }
    // The last step starts at 89,999 of 90,000, which rounds down to 99.
    EXPECT_EQ(last, 99);
    // The values 0 to 99 once each make 100 texts, although 90,000 steps are made: a step that
    // does not change the percentage prints nothing.
    EXPECT_EQ(shown, 100u);
}

}  // namespace
}  // namespace configtest
