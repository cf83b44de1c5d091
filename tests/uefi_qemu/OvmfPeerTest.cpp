// The tools' firmware images in the UEFI shell of a real firmware (OVMF on
// QEMU's q35 machine), set beside the stand-in firmware: one boot runs a
// startup script from a virtual FAT drive and the console comes back over the
// serial line. HbxJoxConfig refuses to run without a RAID driver; with the
// canned driver loaded it prints its help and status display exactly as on
// the stand-in; HbxJoxInfo answers its first section (services, ACPI table
// protocol) and finds no controller on a machine that has none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "CannedRaidDriver.h"
#include "config/ConfigTool.h"
#include "os/uefi/UefiFirmware.h"

namespace {

namespace fs = std::filesystem;

const char* const kOvmfCandidates[] = {"/usr/share/ovmf/OVMF.fd", "/usr/share/qemu/OVMF.fd"};

std::string ovmfImage()
{
    for (const char* path : kOvmfCandidates) {
        if (fs::exists(path)) return path;
    }
    return "";
}

bool onPath(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// What a terminal shows of the serial stream: no escape sequences, "\n" line ends.
std::string plainText(const std::string& serial)
{
    std::string noEscapes = std::regex_replace(serial, std::regex("\x1b\\[[0-9;=?]*[A-Za-z]"), "");
    std::string out;
    for (char c : noEscapes) {
        if (c != '\r') out += c;
    }
    return out;
}

// The output of the shell command `command` (as the shell echoed it after its
// prompt) up to the next prompt.
std::string outputOf(const std::string& console, const std::string& command)
{
    const std::string echoed = "FS0:\\> " + command + "\n";
    const size_t start = console.find(echoed);
    if (start == std::string::npos) return "<command not run: " + command + ">";
    const size_t from = start + echoed.size();
    const size_t end = console.find("FS0:\\> ", from);
    return console.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The stand-in's console for the same command lines, with the same canned driver.
std::string standInConsole(const std::vector<std::string>& args, bool withDriver)
{
    efisim::UefiFirmware firmware;
    if (withDriver) {
        EXPECT_EQ(cannedRaidInstall(firmware.bootServices()), EFI_SUCCESS);
    }
    // A key for every pause, as the serial line gives one on the firmware.
    firmware.typeKeys("    ");
    std::vector<std::string> line{"HbxJoxConfig.efi"};
    line.insert(line.end(), args.begin(), args.end());
    firmware.runImage(uefi::configEntry, line);
    return plainText(firmware.consoleText());
}

class OvmfPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ovmf = ovmfImage();
        if (!onPath("qemu-system-x86_64") || ovmf.empty()) {
            GTEST_SKIP() << "QEMU or OVMF is not installed (scripts/deps.sh installs both)";
        }
        if (std::string(HBX_UEFI_IMAGE_DIR).empty() || !fs::exists(HBX_CANNED_RAID_DRIVER)) {
            GTEST_SKIP() << "the tools' firmware images were not built (clang and lld-link are needed)";
        }
        dir = fs::temp_directory_path() / ("hbx-ovmf-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "fat");
    }
    void TearDown() override
    {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // One boot: the script runs from FS0 and ends by switching the machine
    // off. The console is the serial line on QEMU's standard input and output;
    // a key goes in wherever the firmware or a tool waits for one.
    std::string boot(const std::string& script)
    {
        for (const char* image : {"HbxJoxConfig.efi", "HbxJoxInfo.efi"}) {
            fs::copy_file(fs::path(HBX_UEFI_IMAGE_DIR) / image, dir / "fat" / image);
        }
        fs::copy_file(HBX_CANNED_RAID_DRIVER, dir / "fat" / "CannedRaid.efi");
        std::ofstream(dir / "fat" / "startup.nsh") << script;
        std::ofstream(dir / "nvme.img").close();
        fs::resize_file(dir / "nvme.img", 16u << 20);
        const std::vector<std::string> args{
            "qemu-system-x86_64", "-machine", "q35", "-m", "256M", "-bios", ovmf, "-display", "none",
            "-monitor", "none", "-nic", "none", "-serial", "stdio",
            "-drive", "file=fat:rw:" + (dir / "fat").string() + ",format=raw,if=none,id=fat",
            "-device", "ide-hd,drive=fat,bus=ide.0",
            "-drive", "file=" + (dir / "nvme.img").string() + ",format=raw,if=none,id=n0",
            "-device", "nvme,serial=HBXPEER1,drive=n0"};
        int toQemu[2];
        int fromQemu[2];
        if (pipe(toQemu) != 0 || pipe(fromQemu) != 0) {
            ADD_FAILURE() << "no pipes";
            return "";
        }
        const pid_t child = fork();
        if (child == 0) {
            dup2(toQemu[0], 0);
            dup2(fromQemu[1], 1);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 2);
            for (int fd : {toQemu[0], toQemu[1], fromQemu[0], fromQemu[1]}) close(fd);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(toQemu[0]);
        close(fromQemu[1]);
        std::string serial;
        size_t answered = 0;  // serial text up to here has had its key
        // A boot takes seconds; the bound only keeps a firmware that never
        // reaches the end of the script from holding the suite.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        for (;;) {
            pollfd p{fromQemu[0], POLLIN, 0};
            if (std::chrono::steady_clock::now() > giveUp) {
                ADD_FAILURE() << "the firmware did not finish the script in time";
                kill(child, SIGKILL);
                break;
            }
            if (poll(&p, 1, 1000) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(fromQemu[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            serial.append(buffer, static_cast<size_t>(n));
            for (const char* prompt : {"Press ESC in 5 seconds", "Press any key to continue -"}) {
                const size_t at = serial.find(prompt, answered);
                if (at != std::string::npos) {
                    answered = at + 1;
                    const ssize_t wrote = write(toQemu[1], " ", 1);
                    EXPECT_EQ(wrote, 1);
                }
            }
        }
        close(toQemu[1]);
        close(fromQemu[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return plainText(serial);
    }

    std::string ovmf;
    fs::path dir;
};

TEST_F(OvmfPeer, ToolsRunInTheShellAsOnTheStandIn)
{
    const std::string console = boot(
        "fs0:\r\n"
        "HbxJoxConfig.efi /?\r\n"
        "load CannedRaid.efi\r\n"
        "HbxJoxConfig.efi /?\r\n"
        "HbxJoxConfig.efi /I\r\n"
        "HbxJoxInfo.efi\r\n"
        "reset -s\r\n");
    ASSERT_NE(console.find("FS0:\\> reset -s"), std::string::npos) << "the script did not run to its end:\n"
                                                                   << console;

    // Without a RAID driver: the refusal, on both firmwares. The first run
    // and the second differ only in the driver loaded between them.
    const size_t first = console.find("FS0:\\> HbxJoxConfig.efi /?\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(outputOf(console.substr(0, console.find("FS0:\\> load")), "HbxJoxConfig.efi /?"),
              standInConsole({"/?"}, false));
    EXPECT_EQ(standInConsole({"/?"}, false), "ERROR: No supported drivers found.  Exiting...\n");

    // With the canned driver: help and status display as the stand-in shows them.
    const std::string loaded = console.substr(console.find("FS0:\\> load"));
    EXPECT_NE(loaded.find("loaded"), std::string::npos) << outputOf(loaded, "load CannedRaid.efi");
    const std::string help = outputOf(loaded, "HbxJoxConfig.efi /?");
    EXPECT_EQ(help, standInConsole({"/?"}, true));
    EXPECT_NE(help.find("/C"), std::string::npos) << help;
    const std::string status = outputOf(loaded, "HbxJoxConfig.efi /I");
    EXPECT_EQ(status, standInConsole({"/I"}, true));
    EXPECT_NE(status.find("CANNED-NVME-0002"), std::string::npos) << status;

    // HbxJoxInfo: what q35 can answer, then the missing controller.
    const std::string info = outputOf(console, "HbxJoxInfo.efi");
    EXPECT_NE(info.find("1.1  UEFI Services:"), std::string::npos) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("1\\.1  UEFI Services: +PASS"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("1\\.2  ACPI Table Protocol: +PASS"))) << info;
    EXPECT_NE(info.find("Tavix JOX controller not found, exiting...\n"), std::string::npos) << info;
}

}  // namespace
