/*
 * Runs the tool's entry point on a simulated firmware and reads back what it did from two places:
 * the console transcript and the log of calls made on the driver. A test prepares the driver
 * first, with twoOfEach() or by hand, then calls run(), then looks at the status, the transcript
 * and the log. run() empties both records before it starts the image, so the checks after it see
 * that one run, while the driver's prepared records and answers stay in place for the next.
 */
#include "ConfigFixture.h"

#include <cstring>

namespace configtest {

using namespace uefi;

EFI_STATUS ConfigTool::run(const std::vector<std::string>& args)
{
    firmware.clearConsole();
    driver.log.clear();
    std::vector<std::string> argv{"HbxJoxConfig.efi"};
    argv.insert(argv.end(), args.begin(), args.end());
    return firmware.runImage(configEntry, argv);
}

void ConfigTool::expectNothingLeft()
{
    EXPECT_EQ(firmware.poolBlocksInUse(), 0u);
    EXPECT_EQ(firmware.badFrees(), 0u);
    EXPECT_EQ(firmware.opensLeftByLastImage(), 0u);
    // A protocol left open would show here as a record on the instance's handle. With no instance
    // added, the loop has nothing to check.
    for (size_t i = 0; i < driver.instanceCount(); ++i) {
        EXPECT_TRUE(firmware.openRecords(driver.handleOf(i), kRaidConfigProtocolGuid).empty()) << "instance " << i;
    }
}

size_t ConfigTool::calls(const std::string& operation) const
{
    size_t count = 0;
    for (const std::string& entry : driver.log) {
        // Matching at position 0 and including the bracket keeps similar names apart:
        // "concatenate(" does not match "deconcatenate(1)", and a longer name with the same
        // beginning fails at the bracket.
        count += entry.rfind(operation + "(", 0) == 0 ? 1 : 0;
    }
    return count;
}

std::vector<std::string> ConfigTool::callsOf(const std::vector<std::string>& operations) const
{
    std::vector<std::string> made;
    for (const std::string& entry : driver.log) {
        for (const std::string& operation : operations) {
            if (entry.rfind(operation + "(", 0) == 0) {
                made.push_back(entry);
            }
        }
    }
    return made;
}

std::string ConfigTool::commandLine(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& a : args) {
        line += a + " ";
    }
    return line;
}

namespace {

RaidDiskRecord disk(const char* serial, const char* model, UINT64 total, UINT64 free, UINT32 flags, UINT32 id,
                    UINT8 array, UINT32 attributes, UINT8 ssd, UINT32 stateCode, UINT32 usage)
{
    RaidDiskRecord r{};
    // The record starts zeroed and strncpy stops at the field size, so a shorter text is
    // terminated and one as long as the field is not. volume() gets the same result with memcpy.
    std::strncpy(r.serial, serial, sizeof(r.serial));
    std::strncpy(r.model, model, sizeof(r.model));
    r.totalBlocks = total;
    r.freeBlocks = free;
    r.stateFlags = flags;
    r.diskId = id;
    r.arrayIndex = array;
    r.attributes = attributes;
    r.solidState = ssd;
    r.stateCode = stateCode;
    r.usage = usage;
    return r;
}

RaidVolumeRecord volume(const char* name, UINT8 target, UINT32 level, UINT64 blocks, UINT16 strip, UINT8 disks,
                        UINT8 array, UINT8 bootable, UINT32 levelCode)
{
    RaidVolumeRecord r{};
    std::memcpy(r.name, name, std::min(std::strlen(name), sizeof(r.name)));
    r.targetId = target;
    r.levelMask = level;
    r.totalBlocks = blocks;
    r.stripKb = strip;
    r.diskCount = disks;
    r.mapState = 0;
    r.domains = disks;
    r.migrationState = 0;
    r.arrayIndex = array;
    r.migrationType = 0;
    r.bootable = bootable;
    // The state codes here are keys for texts that twoOfEach() sets: 200 gives "Normal", 300
    // "Write Back" and 301 "Running".
    r.stateCode = 200;
    r.levelCode = levelCode;
    r.cacheModeCode = 300;
    r.cacheModeStateCode = 301;
    return r;
}

}  // namespace

RaidConfigProtocol& ConfigTool::twoOfEach()
{
    // This adds an instance and removes none, so a test that calls twoOfEach() repeatedly needs
    // resetDriver() before each call.
    RaidConfigProtocol& jox = driver.addInstance("JOX");
    // Disk 0: a configured SSD in array 0; disk 1: a locked external 4K-block
    // pass-through disk in array 1; slot 2 holds no disk.
    driver.disks = {
        disk("SER-A0001", "Model Alpha 1TB", 1953525168ull, 0x10000, 0x13A, 0x0100, 0, 0x800, 1, 100, 2),
        disk("SER-B0002", "Model Beta 4K", 976754646ull, 0, 0x3000040, 0x0201, 1, 0x8 | 0x2000 | 0x8000, 0, 101, 2),
        disk("", "", 0, 0, 0, kNoDiskId, 0xFF, 0, 0, 0, 0),
    };
    // The second name fills all sixteen bytes, without a terminator.
    driver.volumes = {
        volume("Vol1", 0, 2, 1953525168ull, 64, 2, 0, 1, 201),
        volume("Scratch_Volume16", 1, 1, 0x123456780ull, 128, 2, 0, 0, 202),
    };
    driver.arrays = {
        RaidArrayRecord{2, 2, {}, 1000, 0, 1907000},
        RaidArrayRecord{1, 0, {}, 476000, 1, 476000},
    };
    driver.splitDiskIds = true;
    // Three slots but two present disks: the slot with kNoDiskId counts in the first number only.
    driver.answer("getDiskCount", 3);
    driver.answer("getPresentDiskCount", 2);
    driver.answer("getVolumeCount", 2);
    driver.answer("getArrayCount", 2);
    driver.answer("getDiskInterfaceKind", 5);
    driver.answer("getNuvellVolumeInfo", 28);
    driver.setText("getStateText", 100, "Member Disk");
    driver.setText("getStateText", 101, "Locked");
    driver.setText("getStateText", 200, "Normal");
    driver.setText("getStateText", 201, "RAID 1");
    driver.setText("getStateText", 202, "RAID 0");
    driver.setText("getStateText", 300, "Write Back");
    driver.setText("getStateText", 301, "Running");
    driver.setText("getDiskTypeText", 0x0100, "SATA SSD");
    driver.setText("getDiskTypeText", 0x0201, "NVMe Disk");
    driver.setText("getInterfaceText", 5, "PCIe");
    return jox;
}

}  // namespace configtest
