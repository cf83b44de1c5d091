// The QEMU device backend on its own: the process is owned (reaped, its folder
// gone, whatever happened), a QEMU that does not start says why, and the
// function answers configuration cycles and register reads as the PCI and NVMe
// standards say a freshly reset NVMe function does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "hw/qemu/QemuDevice.h"
#include "tests/os/MachineFixture.h"

namespace {

using hbxhw::qemu::QemuConfig;
using hbxhw::qemu::QemuDevice;

hbxos::MachineConfig smallMachine() {
    hbxos::MachineConfig c;
    c.memoryBytes = 64ull << 20;
    return c;
}

class QemuBackend : public MachineTest {
protected:
    QemuBackend() : MachineTest(smallMachine()) {}
    void SetUp() override {
        std::string why = hbxhw::qemu::qemuUnavailableReason();
        if (!why.empty()) GTEST_SKIP() << "QEMU cannot serve as the device here: " << why;
    }
};

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What QEMU relies on to put DMA where the driver expects it: the memory file read at a
// physical address holds what the machine's memory holds there, for pool-like scattered
// buffers and contiguous ones alike.
TEST(QemuGuestRam, TheMemoryFileIsLaidOutByPhysicalAddress) {
    hbxos::Machine machine(smallMachine());
    int fd = machine.physicalMemoryFd();
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(uint64_t(st.st_size) % (1 << 20), 0u);
    auto* scattered = static_cast<uint8_t*>(machine.allocateBuffer(3 * 4096, 4096));
    for (int i = 0; i < 3 * 4096; ++i) scattered[i] = static_cast<uint8_t>(i * 13 + 1);
    for (int page = 0; page < 3; ++page) {
        uint64_t phys = machine.physicalAddress(scattered + page * 4096 + 100);
        ASSERT_GE(phys, 0x100000u);
        uint8_t got[64];
        ASSERT_EQ(pread(fd, got, sizeof got, static_cast<off_t>(phys)), ssize_t(sizeof got));
        EXPECT_EQ(0, std::memcmp(got, scattered + page * 4096 + 100, sizeof got)) << "page " << page;
    }
    // And the other way: a device's write into the file shows in the driver's buffer.
    uint64_t phys = machine.physicalAddress(scattered + 4096);
    const uint8_t word[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(pwrite(fd, word, 4, static_cast<off_t>(phys)), 4);
    EXPECT_EQ(0, std::memcmp(scattered + 4096, word, 4));
    machine.freeBuffer(scattered);
}

TEST_F(QemuBackend, TheFunctionAnswersAsAFreshNvmeControllerAndQemuIsReapedWithItsFolder) {
    int pid = -1;
    std::string image;
    {
        QemuDevice device(machine, QemuConfig{});
        pid = device.pid();
        image = device.imagePath();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(exists(image));
        uint32_t classCode = device.configRead(0x08, 4) >> 8;
        EXPECT_EQ(classCode, 0x010802u);  // mass storage, non-volatile memory, NVM Express
        EXPECT_EQ(device.configRead(0x04, 2) & 0x6, 0u);  // nothing set up: no decode, no mastering
        EXPECT_NE(device.findCapability(0x11), 0u);       // MSI-X
        EXPECT_EQ(device.findCapability(0x7F), 0u);
        device.mapBar0(0xFE100000);
        EXPECT_EQ(device.bar0Size(), 0x4000u);
        EXPECT_EQ(device.configRead(0x04, 2) & 0x6, 0x6u);
        // CAP.CSS has the NVM command set; a 64-bit read and its halves agree.
        uint64_t cap = device.mmioRead(0x00, 8);
        EXPECT_TRUE(cap >> 37 & 1);
        EXPECT_EQ(device.mmioRead(0x00, 4), cap & 0xFFFFFFFF);
        EXPECT_EQ(device.mmioRead(0x04, 4), cap >> 32);
        EXPECT_EQ(device.mmioRead(0x1C, 4) & 1, 0u);  // CSTS.RDY clear before CC.EN
        EXPECT_GT(device.roundTrips(), 0u);
    }
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(exists(image));
}

TEST_F(QemuBackend, AQemuThatCannotStartSaysWhyInQemusOwnWords) {
    QemuConfig config;
    config.device = "hbx-no-such-device";
    try {
        QemuDevice device(machine, config);
        FAIL() << "a device QEMU does not know started";
    } catch (const std::runtime_error& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("qemu exited"), std::string::npos) << what;
        EXPECT_NE(what.find("hbx-no-such-device"), std::string::npos) << what;
    }
}

TEST_F(QemuBackend, AnImagePathWithQuotesAndBackslashesIsTakenAsOnePath) {
    char tmpl[] = "/tmp/hbxqemu-image.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string image = std::string(tmpl) + "/disk \"one\",\\two.img";
    FILE* f = std::fopen(image.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 1 << 20), 0);
    std::fclose(f);
    QemuConfig config;
    config.image = image;
    try {
        QemuDevice device(machine, config);
        EXPECT_EQ(device.imagePath(), image);
        EXPECT_EQ(device.configRead(0x08, 4) >> 8, 0x010802u);
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what();
    }
    // An image the caller gave stays; only the backend's own folder goes.
    EXPECT_TRUE(exists(image));
    std::remove(image.c_str());
    rmdir(tmpl);
}

TEST_F(QemuBackend, ABinaryThatCannotRunIsTheReasonGiven) {
    setenv("HBX_QEMU", "/nonexistent/qemu-system-x86_64", 1);
    std::string why = hbxhw::qemu::qemuUnavailableReason();
    unsetenv("HBX_QEMU");
    EXPECT_NE(why.find("cannot be run"), std::string::npos) << why;
}

}  // namespace
