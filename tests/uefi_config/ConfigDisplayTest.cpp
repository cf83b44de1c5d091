// HbxJoxConfig's displays /I, /ST and /V: golden transcripts over a driver
// holding two disks, two volumes and two arrays, and the driver's gaps.
#include <cstring>
#include <string>

#include "ConfigFixture.h"

namespace configtest {
namespace {

using uefi::NuvellVolumeRecord;

// Compared byte for byte, trailing blanks included. The state names follow the set bits: 0x13A is
// 0x100 + 0x20 + 0x10 + 0x8 + 0x2 and gives five names, 0x3000040 gives three. The third slot has
// no disk behind it, so it prints blank texts and 255.255, and it makes the one missing disk in
// the totals: 3 slots less 2 present.
const char* const kAllInformation = R"(--CONTROLLER INFORMATION--

Controller Name:  JOX

Physical Disks Controlled by JOX on this controller:
 Disk 1 / 3
 Drive: Model Alpha 1TB
 SerialNo:SER-A0001
 FreeBlks:0x0000000000010000     TotalBlks:0x0000000074706DB0
 DeviceId:1.0 (Member Disk)
 Type:SATA SSD
 Interface:PCIe
 IsSsd:1
 State:(0x13A)    Array:0x0
    CONFIGURED_DISK
    USABLE_DISK
    DETECTED_DISK
    CLAIMED_DISK
    CONFIG_ON_DISK
 HybridDrive member:Yes
 MBR shadowing supported:No
 Disk 2 / 3
 Drive: Model Beta 4K
 SerialNo:SER-B0002
 TotalBlks:0x000000003A3817D6
 DeviceId:2.1 (Locked)
 Type:NVMe Disk
 Interface:PCIe
 IsSsd:0
 State:(0x3000040)    Array:0x1
    PASSTHRU_DISK
    LOCKED_DISK
    DISK_4K_BLOCK_SIZE
 HybridDrive member:No
 MBR shadowing supported:Yes
 Disk 3 / 3
 Drive: 
 SerialNo:
 FreeBlks:0x0000000000000000     TotalBlks:0x0000000000000000
 DeviceId:255.255 (text(0))
 Type:text(4294967295)
 Interface:PCIe
 IsSsd:0
 State:(0x0)    Array:0xFF
 HybridDrive member:No
 MBR shadowing supported:No
----------------------------
 Total Physical Disks on JOX controller: 2
 Total Missing Disks on JOX controller: 1

RAID Volumes
Volume 1 / 2
 SerialNo:Vol1
 RaidLevel:Raid1     TargetId:0x0     MemberDisks:2         StripSize:64KB
 TotalBlocks: 0x0000000074706DB0  Domains/Mirrors:2
 Array:0
 MapState:0     MigrState:0    MigrType:0
Volume 2 / 2
 SerialNo:Scratch_Volume16
 RaidLevel:Raid0     TargetId:0x1     MemberDisks:2         StripSize:128KB
 TotalBlocks: 0x0000000123456780  Domains/Mirrors:2
 Array:0
 MapState:0     MigrState:0    MigrType:0
----------------------------
 Total Volumes = 2

RAID Arrays
Array 1 / 2
 NumDisks:2     RAIDDevs:2
 State:0     TotalMB: 1907000         FreeMB:1000
Array 2 / 2
 NumDisks:1     RAIDDevs:0
 State:1     TotalMB: 476000         FreeMB:476000
----------------------------
 Total Arrays = 2

Nuvell Volume
(Not present)
----------------------------
)";

// Both volumes accelerated; the trailing space after "1.0" is the empty
// "(External)" field.
const char* const kStatus = "\n\n--JOX CONTROLLER--" R"(
--VOLUME INFORMATION--

Name:          Vol1
Index:         0
RAID Level:    RAID 1
Size:          931.5GB
Strip Size:    64KB
Num Disks:     2
State:         Normal
Bootable:      Yes
QEL:   Yes
Cache Mode:    Write Back (Running)

Name:          Scratch_Volume16
Index:         1
RAID Level:    RAID 0
Size:          2.2TB
Strip Size:    128KB
Num Disks:     2
State:         Normal
Bootable:      No
QEL:   Yes
Cache Mode:    Write Back (Running)

--DISK INFORMATION--

ID:            1.0 
Type:          SATA SSD
Interface:     PCIe
State:         Member Disk(0,1)
Size:          931.5GB
Serial Number: SER-A0001
Model Number:  Model Alpha 1TB

ID:            2.1 (External)
Type:          NVMe Disk
Interface:     PCIe
State:         Locked
Size:          3.6TB
Serial Number: SER-B0002
Model Number:  Model Beta 4K
)";

// Runs /I on the unchanged pair of disks, volumes and arrays, so a change to the fixture's records
// has to be matched in kAllInformation.
TEST_F(ConfigTool, AllInformationTranscript)
{
    twoOfEach();
    EXPECT_EQ(run({"/I"}), EFI_SUCCESS);
    EXPECT_EQ(transcript(), kAllInformation);
    // Every record is fetched into a cleared buffer.
    for (const std::string& entry : driver.log) {
        EXPECT_EQ(entry.find("dirty"), std::string::npos) << entry;
    }
    expectNothingLeft();
}

// The sizes are worked out from block counts and cut, not rounded, to one decimal. Volume 2 has
// 0x123456780 blocks of 512 bytes, about 2.27 TB, shown as 2.2TB. Disk 2 has 0x3A3817D6 blocks of
// 4096 bytes, about 3.64 TB, shown as 3.6TB.
TEST_F(ConfigTool, StatusTranscript)
{
    twoOfEach();
    // Needed for the QEL and Cache Mode lines, which are printed for accelerated volumes only.
    driver.answer("isVolumeAccelerated", 1);
    EXPECT_EQ(run({"/ST"}), EFI_SUCCESS);
    EXPECT_EQ(transcript(), kStatus);
    expectNothingLeft();
}

TEST_F(ConfigTool, VersionTranscript)
{
    twoOfEach();
    // Makes the third part of the driver's version differ from the tool's, 3 against 0. The
    // command still succeeds, as only the first two parts have to agree.
    driver.versionRecord.hotfix = 3;
    EXPECT_EQ(run({"/V"}), EFI_SUCCESS);
    EXPECT_EQ(transcript(), "Tavix(R) HBX HbxJoxConfig.efi Version: 21.1.0.5003\n"
                            "Tavix(R) HBX JOX EFI Driver Version  : 21.1.3.5003\n"
                            "The tool and the driver must carry the same major and minor version.\n");
    expectNothingLeft();
}

// Counts the pauses in two ways, by the keys consumed and by the prompts printed, so a prompt that
// does not wait and a wait without a prompt both fail.
TEST_F(ConfigTool, PausesWaitForAKeyAfterEachItem)
{
    twoOfEach();
    driver.volumes[1].bootable = 1;
    // After the key the prompt is wiped in place: back to the line start, blanks over the text,
    // and back again.
    const std::string pause = "--Press a key to continue--\r                           \r";
    // /I: three disks and the disk totals, two volumes, two arrays; /ST: two
    // volumes and the two disks that are there.
    const struct {
        const char* command;
        size_t pauses;
    } cases[] = {{"/I", 8}, {"/ST", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Exactly one key for each expected pause. A pause too few leaves a key in the queue,
        // which the next check sees.
        firmware.typeKeys(std::string(c.pauses, ' '));
        EXPECT_EQ(run({c.command, "/P"}), EFI_SUCCESS);
        EXPECT_EQ(firmware.keysLeft(), 0u);
        const std::string text = firmware.consoleText();
        size_t found = 0;
        for (size_t at = text.find(pause); at != std::string::npos; at = text.find(pause, at + 1)) {
            ++found;
        }
        EXPECT_EQ(found, c.pauses);
        expectNothingLeft();
    }
    // Without /P nothing waits, even with keys at hand.
    firmware.typeKeys("x");
    EXPECT_EQ(run({"/I"}), EFI_SUCCESS);
    EXPECT_EQ(firmware.keysLeft(), 1u);
}

// Fills the text fields to their last byte, so a print that looks for a terminator would run on
// into the neighbouring fields.
TEST_F(ConfigTool, DriverTextsWithoutTerminatorsArePrintedWithinTheirFields)
{
    twoOfEach();
    std::memset(driver.disks[0].serial, 'S', sizeof(driver.disks[0].serial));
    std::memset(driver.disks[0].model, 'M', sizeof(driver.disks[0].model));
    // 0x7A is the letter z, so a model printed beyond its field would show a z after the last M.
    driver.disks[0].arrayIndex = 0x7A;  // the byte after the model field
    NuvellVolumeRecord nuvell{};
    // One more than 32 bits can hold: a count cut to 32 bits would print as zero.
    nuvell.totalBlocks = 0x100000000ull;
    nuvell.separationMode = 2;
    std::memset(nuvell.name, 'N', sizeof(nuvell.name));
    driver.nuvell = {nuvell};
    // The expected lengths are written out as numbers, so a change in how much of a field is
    // printed shows up here.
    const std::string serial(21, 'S');
    const std::string model(41, 'M');

    EXPECT_EQ(run({"/I"}), EFI_SUCCESS);
    EXPECT_NE(transcript().find(" Drive: " + model + "\n SerialNo:" + serial + "\n"), std::string::npos)
        << transcript();
    EXPECT_NE(transcript().find("Nuvell Volume\n Name: " + std::string(44, 'N') +
                                "\n Separation mode: Safe\n TotalBlocks: 0x0000000100000000\n"
                                "----------------------------\n"),
              std::string::npos)
        << transcript();
    // The status display prints the same two fields through its own lines, so it is checked on the
    // same records.
    EXPECT_EQ(run({"/ST"}), EFI_SUCCESS);
    EXPECT_NE(transcript().find("Serial Number: " + serial + "\nModel Number:  " + model + "\n"), std::string::npos)
        << transcript();
    expectNothingLeft();
}

// Only 1 and 2 have names; 0 and 7 show that a value below or above them is printed as Unknown.
TEST_F(ConfigTool, NuvellSeparationModes)
{
    twoOfEach();
    const std::pair<UINT32, const char*> modes[] = {{1, "Not safe"}, {2, "Safe"}, {0, "Unknown"}, {7, "Unknown"}};
    for (const auto& [mode, text] : modes) {
        NuvellVolumeRecord nuvell{};
        std::strcpy(nuvell.name, "Accel");
        nuvell.separationMode = mode;
        // Replaces the list, so each pass shows one volume with the mode under test.
        driver.nuvell = {nuvell};
        EXPECT_EQ(run({"/I"}), EFI_SUCCESS);
        EXPECT_NE(transcript().find(" Name: Accel\n Separation mode: " + std::string(text) + "\n"), std::string::npos)
            << mode;
    }
}

// Takes one driver through several kinds of hiding in turn. Answers stay in force from one run to
// the next, so the order of the steps matters.
TEST_F(ConfigTool, HiddenVolumesAndMembersStayOutOfTheLists)
{
    twoOfEach();
    // The firmware's hidden member volume: left out of /I and its count, and
    // shown by /ST without level, strip, disk count or cache lines.
    std::memcpy(driver.volumes[0].name, "##WUPA_MEMBER##", 16);
    driver.answer("isVolumeAccelerated", 1);
    EXPECT_EQ(run({"/I"}), EFI_SUCCESS);
    EXPECT_EQ(transcript().find("WUPA"), std::string::npos);
    // The remaining volume keeps its number 2 of 2, although the total counts only the one shown.
    EXPECT_NE(transcript().find("Volume 2 / 2\n SerialNo:Scratch_Volume16\n"), std::string::npos);
    EXPECT_NE(transcript().find(" Total Volumes = 1\n"), std::string::npos);

    EXPECT_EQ(run({"/ST"}), EFI_SUCCESS);
    EXPECT_NE(transcript().find("\nName:          ##WUPA_MEMBER##\nIndex:         0\nSize:          931.5GB\n"
                                "State:         Normal\nBootable:      Yes\n\nName:          Scratch_Volume16\n"),
              std::string::npos)
        << transcript();

    // A volume the driver hides is not shown, but still listed for its disks.
    std::memcpy(driver.volumes[0].name, "Vol1\0", 5);
    // Applies to both volumes, so no Name line may remain, while the member disk still lists 0 and
    // 1.
    driver.answer("isVolumeHidden", 1);
    EXPECT_EQ(run({"/ST"}), EFI_SUCCESS);
    EXPECT_EQ(transcript().find("Name:"), std::string::npos);
    EXPECT_NE(transcript().find("State:         Member Disk(0,1)\n"), std::string::npos);

    // At an accelerated volume the driver may stop the disk's list for good.
    driver.answer("isVolumeHidden", 0);
    // Stays set through the last two runs. With acceleration on, the member disk loses its volume
    // list; once acceleration is off, the list (0,1) is back, so this answer matters only at
    // accelerated volumes.
    driver.answer("isDiskHiddenFromVolumeList", 1);
    EXPECT_EQ(run({"/ST"}), EFI_SUCCESS);
    EXPECT_NE(transcript().find("State:         Member Disk\nSize:"), std::string::npos);
    driver.answer("isVolumeAccelerated", 0);
    EXPECT_EQ(run({"/ST"}), EFI_SUCCESS);
    EXPECT_NE(transcript().find("State:         Member Disk(0,1)\nSize:"), std::string::npos);
    EXPECT_EQ(transcript().find("QEL"), std::string::npos);
    expectNothingLeft();
}

// Takes operations away step by step and runs the displays after each step. They must still
// succeed and print their headings, with the missing parts left out.
TEST_F(ConfigTool, DisplaysSurviveADriverWithoutOperations)
{
    // A reference to the instance the tool will find, so an operation set to null below is missing
    // in the next run.
    uefi::RaidConfigProtocol& jox = twoOfEach();
    // A copy of the complete table, kept so that the last part can start again with all operations
    // present.
    const uefi::RaidConfigOperations full = jox.ops;
    // A driver that cannot tell whether a volume is accelerated has none.
    jox.ops.isVolumeAccelerated = nullptr;
    EXPECT_EQ(run({"/ST"}), EFI_SUCCESS);
    EXPECT_EQ(transcript().find("QEL"), std::string::npos);
    EXPECT_EQ(transcript().find("Cache Mode"), std::string::npos);

    // Without its record and text operations the driver has nothing to show.
    jox.ops.getDiskInfo = nullptr;
    jox.ops.getVolumeInfo = nullptr;
    jox.ops.getArrayInfo = nullptr;
    jox.ops.getNuvellVolumeInfo = nullptr;
    jox.ops.getStateText = nullptr;
    // The counts still answer, so the disk totals stay at 2 and 1. The volume and array totals
    // fall to 0, because they count the records that were read.
    EXPECT_EQ(run({"/I"}), EFI_SUCCESS);
    EXPECT_EQ(transcript(), "--CONTROLLER INFORMATION--\n\nController Name:  JOX\n\n"
                            "Physical Disks Controlled by JOX on this controller:\n"
                            "----------------------------\n"
                            " Total Physical Disks on JOX controller: 2\n"
                            " Total Missing Disks on JOX controller: 1\n\n"
                            "RAID Volumes\n----------------------------\n Total Volumes = 0\n\n"
                            "RAID Arrays\n----------------------------\n Total Arrays = 0\n\n"
                            "Nuvell Volume\n(Not present)\n----------------------------\n");
    EXPECT_EQ(run({"/ST"}), EFI_SUCCESS);
    EXPECT_EQ(transcript(), "\n\n--JOX CONTROLLER--\n--VOLUME INFORMATION--\n\n--DISK INFORMATION--\n");

    // Nor without its counts, though its records answer: the count the client
    // gives for an unreachable operation is not taken for 255 slots.
    jox.ops = full;
    jox.ops.getVolumeCount = nullptr;
    jox.ops.getDiskCount = nullptr;
    // Without a count the volume list says "(None found)"; with a count but no records, as above,
    // it stays empty.
    EXPECT_EQ(run({"/ST"}), EFI_SUCCESS);
    EXPECT_EQ(transcript(),
              "\n\n--JOX CONTROLLER--\n--VOLUME INFORMATION--\n    (None found)\n\n--DISK INFORMATION--\n");
    EXPECT_EQ(run({"/I"}), EFI_SUCCESS);
    EXPECT_EQ(transcript().find(" Disk 1"), std::string::npos);
    EXPECT_EQ(transcript().find("Volume 1"), std::string::npos);
    EXPECT_NE(transcript().find(" Total Missing Disks on JOX controller: 0\n"), std::string::npos);
    // The record operations are present again but must not be called, since no slot is known to
    // exist.
    EXPECT_EQ(calls("getDiskInfo") + calls("getVolumeInfo"), 0u);
    expectNothingLeft();
}

TEST_F(ConfigTool, VersionWithoutATableFails)
{
    // The commands reach the first instance whose name begins with "JOX"; one
    // that has no version table to give fails /V.
    driver.addInstance("JOX-B").ops.getVersionTable = nullptr;
    twoOfEach();
    EXPECT_EQ(run({"/V"}), EFI_INVALID_PARAMETER);
    // The tool's own version line does not depend on the driver and is printed before the error.
    EXPECT_EQ(transcript(), "Tavix(R) HBX HbxJoxConfig.efi Version: 21.1.0.5003\n"
                            "ERROR: failed to retrieve version table from driver.  Exiting\n");
    expectNothingLeft();
}

}  // namespace
}  // namespace configtest
