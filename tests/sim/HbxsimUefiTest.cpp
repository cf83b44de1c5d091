// hbxsim uefi as a user runs it: a volume made with HbxJoxConfig in the
// firmware's shell is the volume the driver serves at the next boot, and one
// deleted there is gone at the next boot; the tool's console comes out safe
// for a terminal and its status is hbxsim's. HbxJoxInfo on the machine's own
// firmware passes every section, and fails when the firmware's version table
// is broken.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "hw/firmware/PreOsRaidConfig.h"
#include "info/Info.h"
#include "os/uefi/UefiFirmware.h"
#include "os/uefi/machine/UefiDriverModel.h"
#include "sim/RaidFactory.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"
#include "sim/UefiCommand.h"

namespace {

struct Ran {
    // Stays -1 when popen fails or the command ends without an exit status. A real status lies in
    // 0 to 255, so a run that never happened cannot pass for a success.
    int exit = -1;
    std::string out;  // standard output and error together
};

Ran run(const std::string& command) {
    Ran r;
    // popen hands the string to the shell, which is why 2>&1 can be appended as text and why
    // callers must quote whatever the shell would otherwise split.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    // The pipe is drained until fread returns 0 and only then closed: a child still writing when
    // its reader goes away would be ended by SIGPIPE. Appending by count keeps NUL bytes in the
    // output.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose gives a wait status, not the exit code; WEXITSTATUS is meaningful only if WIFEXITED
    // holds, hence the fallback to -1.
    const int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class HbxsimUefiTest : public simtest::SimStateTest {
protected:
    // Each call is a process of its own, and successive calls share only the state directory, so
    // whatever a later call sees of an earlier one was stored there. The single quotes keep a
    // directory with blanks in one piece; args is left for the shell to split into words.
    Ran hbxsim(const std::string& args) { return run(std::string(HBXSIM_PROGRAM) + " --state '" + dir.string() + "' " + args); }
};

TEST_F(HbxsimUefiTest, AVolumeMadeInTheShellIsServedAtTheNextBootAndOneDeletedThereIsGone) {
    Ran made = hbxsim("uefi HbxJoxConfig /C:Vol1 /L:1 /DS:0.2 0.3 /Y");
    // The steps below build on this volume, so a failure here ends the test instead of producing a
    // string of follow-on errors.
    ASSERT_EQ(made.exit, 0) << made.out;
    EXPECT_NE(made.out.find("Ports Selected: Disk(ID:0.2) Disk(ID:0.3)"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("Successfully created volume\n"), std::string::npos) << made.out;
    // UEFI consoles end lines with CR LF; the output here must carry the line feeds alone.
    EXPECT_EQ(made.out.find('\r'), std::string::npos);

    // The firmware's RAID driver exports the new volume in place of its members.
    Ran info = hbxsim("uefi HbxJoxInfo");
    EXPECT_EQ(info.exit, 0) << info.out;
    EXPECT_NE(info.out.find("Number of successes: 8, Number of warnings: 0, Number of failures: 0\n"),
              std::string::npos)
        << info.out;
    const size_t exported = info.out.find(" 8. Exported Logical Devices");
    ASSERT_NE(exported, std::string::npos) << info.out;
    // Cuts out section 8, up to the heading of section 9 searched from there on. Without a section
    // 9 the count becomes huge and substr takes the rest of the text.
    const std::string devices = info.out.substr(exported, info.out.find(" 9. ", exported) - exported);
    // The leading blank and the line feed make this a whole value at the end of its line, so a
    // longer name that merely starts with Vol1 does not match.
    const size_t volume = devices.find(" Vol1\n");
    ASSERT_NE(volume, std::string::npos) << devices;
    // rfind steps back to the start of the line holding Vol1. Seven blanks and the 13 characters
    // of the label make the 20 compared, which shows that the name is exported as the model
    // number.
    EXPECT_EQ(devices.substr(devices.rfind('\n', volume) + 1, 20), "       Model Number:") << devices;
    // The search starts at the volume's own entry, past the devices listed before it. A member has
    // 1,000,000,000 sectors and so a last block of 0x3B9AC9FF; the expected value is 768 lower.
    EXPECT_NE(devices.find("Last Block:                                                  0x3B9AC6FF\n", volume),
              std::string::npos)
        << "the volume's own size, less than a member's";

    Ran listed = hbxsim("raid list");
    ASSERT_EQ(listed.exit, 0) << listed.out;
    EXPECT_NE(listed.out.find("Vol1    RAID 1  64 KiB"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("nvme0,nvme1  Normal"), std::string::npos) << listed.out;
    Ran wrote = hbxsim("raid write --volume Vol1 --seed 11 --mib 1");
    ASSERT_EQ(wrote.exit, 0) << wrote.out;
    // Seed and length must equal those of the write. This is another process, so the data has to
    // come back through the state directory.
    Ran verified = hbxsim("raid verify --volume Vol1 --seed 11 --mib 1");
    EXPECT_EQ(verified.exit, 0) << verified.out;

    // The question answered by a scripted key; the tool's name as the shell takes it.
    Ran deleted = hbxsim("uefi hbxjoxconfig.efi /D:Vol1 --answers y");
    ASSERT_EQ(deleted.exit, 0) << deleted.out;
    EXPECT_NE(deleted.out.find("Successfully deleted volume"), std::string::npos) << deleted.out;
    // raid list ends with 3 for drives carrying metadata no volume uses: none do.
    Ran after = hbxsim("raid list");
    EXPECT_EQ(after.exit, 0) << after.out;
    EXPECT_NE(after.out.find("No RAID volumes."), std::string::npos) << after.out;
}

TEST_F(HbxsimUefiTest, CommandLinesHbxsimRefusesRunNothing) {
    for (const char* line : {"uefi Format.efi /Y", "uefi HbxJoxConfig /D:Vol1 --answers yes"}) {
        SCOPED_TRACE(line);
        Ran r = hbxsim(line);
        // Status 2 is the refusal; run's own -1 would mean that no exit status came back at all.
        EXPECT_EQ(r.exit, 2) << r.out;
    }
}

// HbxJoxInfo in this process on the built-in machine, its firmware as hbxsim
// builds it.
class InfoOnSimMachineTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        // machineDescription() is virtual and is called from SetUp, not from a constructor, so a
        // derived fixture's override is the one that runs.
        sim.emplace(machineDescription(), options());
        drives = hbxsim::engineRaidDrives(*sim);
        // Built strictly in order: the drives need the machine, the RAID configuration needs the
        // firmware and the drives, and the shell takes the machine, the firmware and the installed
        // configuration.
        raid.emplace(firmware, *drives);
        raid->install();
        shell.emplace(*sim, firmware, *raid);
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp, so that the shell, the configuration and the
        // drives are gone before the machine they were built on shuts down.
        shell.reset();
        raid.reset();
        drives.reset();
        // GoogleTest calls TearDown even after a SetUp that failed, when sim may still be empty;
        // the resets above do nothing on empty members.
        if (sim) sim->shutdown();
        sim.reset();
        SimStateTest::TearDown();
    }
    // Within the fixture this hides the free run() that starts a process. The tool runs in the
    // test's own process, its status is returned and its console text is read from
    // firmware.transcript().
    EFI_STATUS run() { return firmware.runImage(uefi::info::infoEntry, {"HbxJoxInfo.efi"}); }
    virtual hbxsim::MachineDescription machineDescription() { return hbxsim::MachineDescription::builtIn(); }

    std::optional<hbxsim::SimMachine> sim;
    efisim::UefiFirmware firmware;
    std::unique_ptr<hbxhw::firmware::PreOsRaidDrives> drives;
    std::optional<hbxhw::firmware::PreOsRaidConfig> raid;
    std::optional<hbxsim::PreOsShell> shell;
};

// Resumes one character after each hit, so overlapping matches count: "aa" occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(InfoOnSimMachineTest, EverySectionPassesOnTheMachinesFirmware) {
    ASSERT_EQ(run(), EFI_SUCCESS) << firmware.transcript();
    const std::string text = firmware.transcript();
    EXPECT_NE(text.find("Number of successes: 8, Number of warnings: 0, Number of failures: 0\n"), std::string::npos)
        << text;
    const size_t name = text.find("EFI Driver Name:");
    ASSERT_NE(name, std::string::npos);
    // Takes the last 22 characters of the label's line. The expected text starts with a blank, so
    // the name must be the whole end of the value and not the tail of a longer word.
    EXPECT_EQ(text.substr(text.find('\n', name) - 22, 22), " Tavix JOX RAID Driver");
    for (const char* line : {"ATA Pass Thru Protocol:", "NVM Express Pass Thru Protocol:", "Config Access Protocol:"}) {
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(text.substr(text.find('\n', at) - 4, 4), "PASS") << line;
    }
    // Every drive is exported once, under its model.
    const std::string devices = text.substr(text.find(" 8. Exported"), text.find(" 9. ") - text.find(" 8. Exported"));
    size_t exported = 0;
    for (const auto& drive : sim->description().drives) {
        ++exported;
        EXPECT_NE(devices.find(drive.model + "\n"), std::string::npos) << drive.name;
    }
    // The loop above would accept one line for two drives of equal model and would not notice
    // extra devices; the count rules out both.
    EXPECT_EQ(occurrences(devices, "Model Number:"), exported) << devices;
    // The window shows the hierarchy the machine's controller model has.
    EXPECT_NE(text.find("PCI BRIDGE #0"), std::string::npos);
    EXPECT_EQ(sim->controller().jox().faults(), 0u) << sim->controller().jox().lastFault();
    // UEFI does not free an application's pool memory when it exits, so the image must close its
    // protocols and release its blocks itself. Both counts are read after it has returned.
    EXPECT_EQ(firmware.opensLeftByLastImage(), 0u);
    EXPECT_EQ(firmware.poolBlocksInUse(), 0u);
}

// The pass-through protocols reach the machine's own drives: every NVMe drive
// on a handle of its own, identify naming that drive, and ATA commands on the
// controller's handle reaching the SATA disk on the port asked.
TEST_F(InfoOnSimMachineTest, PassThroughReachesEveryDriveOfTheMachine) {
    EFI_BOOT_SERVICES* bs = firmware.bootServices();
    const auto& drives = sim->description().drives;
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kEfiNvmExpressPassThruProtocolGuid, nullptr, &count, &handles),
              EFI_SUCCESS);
    std::vector<std::string> serials;
    for (UINTN i = 0; i < count; ++i) {
        void* interface = nullptr;
        ASSERT_EQ(bs->HandleProtocol(handles[i], &kEfiNvmExpressPassThruProtocolGuid, &interface), EFI_SUCCESS);
        auto* io = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*>(interface);
        // Aligned to its own size, the buffer lies within a single 4 KiB page.
        alignas(4096) static uint8_t identify[4096];
        EFI_NVM_EXPRESS_COMMAND command{};
        // An NVMe Identify (opcode 0x06) with 1 in Cdw10 asks for the controller's data, which
        // holds the serial. Cdw10 counts only because Flags marks it valid.
        command.Cdw0 = 0x06;
        command.Flags = kNvmeCdw10Valid;
        command.Cdw10 = 1;
        EFI_NVM_EXPRESS_COMPLETION completion{};
        EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
        // UEFI gives this timeout in units of 100 ns: 50,000,000 of them are 5 seconds.
        packet.CommandTimeout = 50'000'000;
        packet.TransferBuffer = identify;
        packet.TransferLength = sizeof(identify);
        packet.QueueType = kNvmeAdminQueue;
        packet.NvmeCmd = &command;
        packet.NvmeCompletion = &completion;
        // Without an event the call blocks, so the buffer is filled when it returns.
        ASSERT_EQ(io->PassThru(io, 0, &packet, nullptr), EFI_SUCCESS);
        std::string serial(reinterpret_cast<const char*>(identify + 4), 20);
        // The serial is padded with blanks at its end. If it is all blanks, find_last_not_of gives
        // npos, adding 1 wraps to 0, and the result is empty.
        serials.push_back(serial.substr(0, serial.find_last_not_of(' ') + 1));
    }
    bs->FreePool(handles);
    size_t nvme = 0;
    for (const auto& drive : drives) {
        if (drive.bus != hbxsim::DriveBus::Nvme) continue;
        ++nvme;
        EXPECT_NE(std::find(serials.begin(), serials.end(), drive.serial), serials.end())
            << drive.name << " has no pass-through of its own";
    }
    // The built-in machine has six NVMe drives, so seven handles are expected.
    EXPECT_EQ(serials.size(), nvme + 1) << "one per drive, and the controller's for its first";

    handles = nullptr;
    ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kEfiAtaPassThruProtocolGuid, nullptr, &count, &handles),
              EFI_SUCCESS);
    // One handle serves every SATA disk; the port passed to PassThru picks the disk.
    ASSERT_EQ(count, 1u);
    void* interface = nullptr;
    ASSERT_EQ(bs->HandleProtocol(handles[0], &kEfiAtaPassThruProtocolGuid, &interface), EFI_SUCCESS);
    bs->FreePool(handles);
    auto* ata = static_cast<efisim::EFI_ATA_PASS_THRU_PROTOCOL*>(interface);
    size_t sata = 0;
    for (const auto& drive : drives) {
        if (drive.bus != hbxsim::DriveBus::Sata) continue;
        ++sata;
        alignas(16) static uint8_t identify[512];
        alignas(16) efisim::EFI_ATA_STATUS_BLOCK asb{};
        efisim::EFI_ATA_COMMAND_BLOCK acb{};
        // 0xEC is ATA IDENTIFY DEVICE, which returns 512 bytes by PIO.
        acb.AtaCommand = 0xEC;
        efisim::EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
        packet.Asb = &asb;
        packet.Acb = &acb;
        packet.Timeout = 50'000'000;
        packet.InDataBuffer = identify;
        packet.InTransferLength = sizeof(identify);
        packet.Protocol = efisim::ataproto::kPioDataIn;
        // Port multiplier port 0xFFFF means that the disk is attached directly, with no multiplier
        // between.
        ASSERT_EQ(ata->PassThru(ata, static_cast<UINT16>(drive.slot), 0xFFFF, &packet, nullptr), EFI_SUCCESS)
            << drive.name;
        std::string serial;
        // ATA strings hold two characters per 16-bit word with the first in the high byte, so "AB"
        // lies in memory as 'B', 'A'. Each pair is swapped back while reading bytes 20 to 39.
        for (unsigned i = 20; i < 40; i += 2) {
            serial += static_cast<char>(identify[i + 1]);
            serial += static_cast<char>(identify[i]);
        }
        serial.erase(0, serial.find_first_not_of(' '));
        serial.erase(serial.find_last_not_of(' ') + 1);
        EXPECT_EQ(serial, drive.serial) << drive.name;
    }
    // Without a SATA disk the loop would have checked nothing and still passed.
    EXPECT_GT(sata, 0u);
    EXPECT_EQ(sim->controller().jox().faults(), 0u) << sim->controller().jox().lastFault();
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(sim->controller().ahci()->hostFaults().empty()) << sim->controller().ahci()->hostFaults().front();
}

TEST_F(InfoOnSimMachineTest, ABrokenVersionChecksumFailsTestElevenAndTheRun) {
    // One byte of the record in the "UEFI" table changed, its checksum not.
    shell->acpi().table(1)[uefi::info::kVersionRecordOffset + 20] ^= 1;
    EXPECT_NE(run(), EFI_SUCCESS);
    const std::string text = firmware.transcript();
    EXPECT_NE(text.find("  Version Table Checksum:  Invalid\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  5.1  Version Table (ACPI Table and Variable):                           FAIL\n"),
              std::string::npos);
    EXPECT_NE(text.find("Number of failures: 1\n"), std::string::npos);
    EXPECT_NE(text.find("\n 9. Mapped Devices Information\n"), std::string::npos) << "the sections after it ran";
}

// A drive of 4 KiB sectors is a Block I/O device of 4 KiB blocks, its last
// block its own.
class InfoOnLargeSectorMachineTest : public InfoOnSimMachineTest {
protected:
    hbxsim::MachineDescription machineDescription() override {
        hbxsim::MachineDescription d = hbxsim::MachineDescription::builtIn();
        for (auto& drive : d.drives) {
            if (drive.name != "sata1") continue;
            // The capacity must be read before sectorSize changes, or it would be computed with
            // the new size. For 1,000,000,000,000 bytes this gives 244,140,625 sectors and a last
            // block of 0xE8D4A50.
            drive.sectors = drive.capacityBytes() / 4096;
            drive.sectorSize = 4096;
            lastBlock = drive.sectors - 1;
        }
        return d;
    }
    // Set while SetUp builds the machine. It stays 0 if no drive is called sata1, which the test
    // checks first.
    uint64_t lastBlock = 0;
};

TEST_F(InfoOnLargeSectorMachineTest, ADriveOfLargeSectorsIsExportedInItsOwnBlocks) {
    ASSERT_NE(lastBlock, 0u);
    ASSERT_EQ(run(), EFI_SUCCESS) << firmware.transcript();
    const std::string text = firmware.transcript();
    const std::string devices = text.substr(text.find(" 8. Exported"), text.find(" 9. ") - text.find(" 8. Exported"));
    EXPECT_EQ(occurrences(devices, "Block Size:                                                  4096 bytes\n"), 1u)
        << devices;
    char last[32];
    // The 0x in front and the line feed behind make the number match as a whole, not as part of a
    // longer one.
    std::snprintf(last, sizeof(last), "0x%llX\n", static_cast<unsigned long long>(lastBlock));
    EXPECT_NE(devices.find(last), std::string::npos) << devices;
}

}  // namespace
