// The SATA drives of a machine description as disks on the ports of the
// AHCI function in the remapping controller: each keeps its medium in its
// image file (written through the disk, the bytes are in the raw image; a
// forced write is there before any flush; what the cache held meets the
// power cut), identifies itself with the description's identity, meets the
// fault maps of its store, and `show` lists the ports with the link their
// SATA Status register reports and the disks as they identify themselves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hw/ahci/AhciHba.h"
#include "sim/AhciView.h"
#include "sim/SafeText.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

using hbxsim::MachineDescription;
using hbxsim::SimMachine;
namespace ahci = hbxhw::ahci;

namespace {

// Three ports: a disk of 512-byte sectors on port 0, none on port 1, a disk of
// 4 KiB sectors without a write cache on port 2; and an NVMe drive beside them.
const char* const kSataMachine = R"(
[machine]
name = "sata"
processors = 2
memory = "128 MiB"
seed = 11

[ahci]
ports = 3

[[ahci.disk]]
name = "disk0"
port = 0
model = "Spinning Rust 8K"
serial = "RUST-0000-0001"
firmware = "R1"
sectors = 8192

[[ahci.disk]]
name = "disk2"
port = 2
model = "Spinning Rust 4Kn"
serial = "RUST-0000-0002"
firmware = "R2"
sectors = 1024
sector-size = 4096
write-cache = false

[[nvme]]
name = "flash"
sectors = 2048
)";

using SataDrivesTest = simtest::SimStateTest;

std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// An LBA48 DMA command as a host puts it in its command FIS.
ahci::AtaResult dma(ahci::SataDisk& disk, uint8_t opcode, uint64_t lba, uint16_t sectors,
                    const std::vector<uint8_t>& out = {}) {
    ahci::AtaCommand cmd;
    cmd.command = opcode;
    cmd.lba = lba;
    cmd.count = sectors;
    cmd.device = 0x40;
    return disk.execute(cmd, out, 0);
}

std::vector<uint8_t> fileBytes(const std::filesystem::path& file, uint64_t offset, size_t bytes) {
    std::vector<uint8_t> data(bytes);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t got = ::pread(fd, data.data(), bytes, static_cast<off_t>(offset));
    ::close(fd);
    data.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return data;
}

uint32_t portRead(ahci::AhciHba& hba, unsigned port, uint32_t r) {
    return static_cast<uint32_t>(hba.mmioRead(ahci::reg::port(port, r), 4));
}

}  // namespace

TEST_F(SataDrivesTest, EachSataDriveIsADiskOnItsPortOfTheAhciFunction) {
    SimMachine sim(MachineDescription::parse(kSataMachine, "sata.toml"), options());
    ahci::AhciHba* hba = sim.controller().ahci();
    ASSERT_NE(hba, nullptr);
    EXPECT_EQ(hba->mmioRead(ahci::reg::PI, 4), 0x7u) << "the description's three ports";

    struct Expect {
        const char* drive;
        unsigned port;
        const char* model;
        const char* serial;
        uint64_t sectors;
        uint32_t sectorSize;
        bool writeCache;
    };
    const Expect expects[] = {
        {"disk0", 0, "Spinning Rust 8K", "RUST-0000-0001", 8192, 512, true},
        {"disk2", 2, "Spinning Rust 4Kn", "RUST-0000-0002", 1024, 4096, false},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.drive);
        ahci::SataDisk* disk = hba->disk(e.port);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(&disk->store(), &sim.store(e.drive)) << "the disk's medium is the drive's image";
        EXPECT_EQ(sim.store(e.drive).writeCacheEnabled(), e.writeCache);
        const hbxsim::SataIdentity id = hbxsim::sataIdentity(disk->identifyData());
        EXPECT_EQ(id.model, e.model);
        EXPECT_EQ(id.serial, e.serial);
        EXPECT_EQ(id.sectors, e.sectors);
        EXPECT_EQ(id.sectorSize, e.sectorSize);
        EXPECT_EQ(portRead(*hba, e.port, ahci::reg::PxSSTS) & 0xF, 3u) << "a device with a link";
    }
    EXPECT_EQ(hba->disk(1), nullptr);
    EXPECT_EQ(portRead(*hba, 1, ahci::reg::PxSSTS), 0u) << "nothing on port 1";

    // The bus driver finds the function where the NVMe drives' functions are found, on its path.
    ASSERT_TRUE(sim.inspectController()) << problemsOf(sim);
    const auto view = sim.report().controllerView;
    ASSERT_TRUE(view.has_value());
    const hbxsim::ControllerFunctionView* f = nullptr;
    for (const auto& v : view->functions) {
        if (v.position == "0:23.0") f = &v;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, "AHCI");
    EXPECT_EQ(f->childDriver, "AHCI");
    EXPECT_GE(f->path, 2);
    EXPECT_EQ(f->drives, "disk0, disk2");
    EXPECT_EQ(f->vendorId, sim.controller().ahciFunction()->read16(0));
    EXPECT_NE(f->bar0, 0u) << "the bus driver placed ABAR";
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

// What a disk's IDENTIFY data says, decoded, is what the disk model was made with: both
// capacity fields (28-bit saturated past its reach) and the logical sector size.
TEST(SataIdentity, DecodesTheDisksOwnIdentifyData) {
    struct Case {
        uint64_t sectors;
        uint32_t sectorSize;
    };
    for (const Case c : {Case{8192, 512}, Case{(1ull << 28) + 5, 512}, Case{1953125000, 512}, Case{1 << 20, 4096}}) {
        SCOPED_TRACE(c.sectors);
        ahci::SataDiskConfig config;
        config.model = "M";
        config.serial = "  S 1";  // ATA serials may be right-justified
        config.firmware = "F";
        config.sectors = c.sectors;
        config.sectorSize = c.sectorSize;
        ahci::SataDisk disk(config);
        const hbxsim::SataIdentity id = hbxsim::sataIdentity(disk.identifyData());
        EXPECT_EQ(id.sectors, c.sectors);
        EXPECT_EQ(id.sectorSize, c.sectorSize);
        EXPECT_EQ(id.model, "M");
        EXPECT_EQ(id.serial, "S 1");
        EXPECT_EQ(id.firmware, "F");
    }
    // A disk without the 48-bit feature set is sized by the 28-bit field.
    std::array<uint16_t, 256> words{};
    words[60] = 0x5678;
    words[61] = 0x0123;
    words[100] = 0xFFFF;
    EXPECT_EQ(hbxsim::sataIdentity(words).sectors, 0x01235678u);
    EXPECT_EQ(hbxsim::sataIdentity(words).sectorSize, 512u);
}

// Written through the disk, data is in the raw image at sector n x sector size; a forced
// write is there before any flush, a cached one only once flushed; a power cut drops what
// the SATA disk's cache held as it drops an NVMe drive's; and the next run finds the images
// again and reads the data back through its disks.
TEST_F(SataDrivesTest, DataReachesTheImagesAndTheCacheMeetsThePowerCut) {
    const auto description = MachineDescription::parse(kSataMachine, "sata.toml");
    const auto forced = pattern(512 * 4, 3);
    const auto cached = pattern(512 * 2, 90);
    const auto big = pattern(4096 * 2, 41);
    {
        SimMachine sim(description, options());
        ahci::SataDisk& disk0 = *sim.controller().ahci()->disk(0);
        ahci::SataDisk& disk2 = *sim.controller().ahci()->disk(2);
        ASSERT_FALSE(dma(disk0, ahci::ata::WriteDmaFuaExt, 100, 4, forced).failed());
        EXPECT_EQ(fileBytes(dir / "disk0.img", 100 * 512, forced.size()), forced) << "FUA reached the image";
        ASSERT_FALSE(dma(disk0, ahci::ata::WriteDmaExt, 300, 2, cached).failed());
        EXPECT_TRUE(sim.store("disk0").isUnflushed(300)) << "a cached write stays in the drive's cache";
        // No write cache: written is on the image.
        ASSERT_FALSE(dma(disk2, ahci::ata::WriteDmaExt, 7, 2, big).failed());
        EXPECT_EQ(fileBytes(dir / "disk2.img", 7 * 4096, big.size()), big);

        sim.powerCut();
        // The unflushed write met the power loss (dropped, kept or torn by the drive's seed).
        EXPECT_FALSE(sim.store("disk0").isUnflushed(300));
        ASSERT_EQ(sim.store("disk0").lastPowerLoss().size(), 1u);
        EXPECT_EQ(sim.store("disk0").lastPowerLoss()[0].lba, 300u);
        EXPECT_TRUE(sim.store("disk2").lastPowerLoss().empty()) << "nothing cached without a cache";
    }
    {
        SimMachine sim(description, options());
        for (const auto& d : sim.report().drives) EXPECT_FALSE(d.imageCreated) << d.name << " image reused";
        ahci::AtaResult r = dma(*sim.controller().ahci()->disk(0), ahci::ata::ReadDmaExt, 100, 4);
        ASSERT_FALSE(r.failed());
        EXPECT_EQ(r.data, forced);
        r = dma(*sim.controller().ahci()->disk(2), ahci::ata::ReadDmaExt, 7, 2);
        ASSERT_FALSE(r.failed());
        EXPECT_EQ(r.data, big);

        // A clean power-off puts what the cache holds on the image.
        ASSERT_FALSE(dma(*sim.controller().ahci()->disk(0), ahci::ata::WriteDmaExt, 500, 2, cached).failed());
        EXPECT_EQ(fileBytes(dir / "disk0.img", 500 * 512, cached.size()), std::vector<uint8_t>(cached.size(), 0));
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
        EXPECT_EQ(fileBytes(dir / "disk0.img", 500 * 512, cached.size()), cached);
    }
}

// The fault maps of a drive's store are the SATA disk's: a bad sector reads back as an
// uncorrectable error naming it, an armed command fault ends the command as the disk would.
TEST_F(SataDrivesTest, TheDrivesFaultMapsReachTheDisk) {
    SimMachine sim(MachineDescription::parse(kSataMachine, "sata.toml"), options());
    ahci::SataDisk& disk = *sim.controller().ahci()->disk(0);
    sim.store("disk0").lbaFaults().add(42, 1, {});
    ahci::AtaResult r = dma(disk, ahci::ata::ReadDmaExt, 40, 8);
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error, ahci::ata::ErrUnc);
    EXPECT_EQ(r.lba, 42u);

    hbxhw::media::CommandFaultRule rule;
    rule.kind = hbxhw::media::OpKind::Write;
    rule.status = hbxhw::media::Status::Timeout;
    sim.store("disk0").commandFaults().arm(rule);
    r = dma(disk, ahci::ata::WriteDmaExt, 0, 1, pattern(512, 1));
    EXPECT_EQ(r.fate, ahci::AtaFate::Never) << "the disk keeps the command: a time-out for the host";
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

// The machine goes, by a power-off or a power cut, while the HBA still has work of its own
// scheduled (a COMRESET released, the device's signature on its way): nothing of it runs after
// the machine is gone, and the SATA disk's cache meets the cut.
TEST_F(SataDrivesTest, TheMachineGoesWhileAPortsLinkComesUp) {
    const auto description = MachineDescription::parse(kSataMachine, "sata.toml");
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "power cut" : "power-off");
        SimMachine sim(description, options());
        ahci::AhciHba& hba = *sim.controller().ahci();
        ASSERT_FALSE(dma(*hba.disk(0), ahci::ata::WriteDmaExt, 9, 1, pattern(512, 5)).failed());
        for (const unsigned port : {0u, 2u}) hba.mmioWrite(ahci::reg::port(port, ahci::reg::PxSCTL), 4, 0x1);
        sim.machine().advance(10'000);
        for (const unsigned port : {0u, 2u}) hba.mmioWrite(ahci::reg::port(port, ahci::reg::PxSCTL), 4, 0x0);
        ASSERT_NE(portRead(hba, 0, ahci::reg::PxSSTS) & 0xF, 3u) << "the link is still coming up";
        if (cut) {
            sim.powerCut();
            EXPECT_EQ(sim.store("disk0").lastPowerLoss().size(), 1u);
        } else {
            EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
            EXPECT_EQ(sim.store("disk0").unflushedSectors(), 0u) << "a power-off flushes the SATA disk's cache";
        }
        const auto report = sim.report();
        ASSERT_TRUE(report.ahci.has_value());
        EXPECT_NE(report.ahci->portViews[0].detection, 3u) << "the ports as the machine left them";
    }
}

// `show`: every implemented port with its link from PxSSTS (state, speed generation,
// interface power) and the device's signature, the drive the description put there (also
// when it was kept away), and the disks as they identify themselves.
TEST_F(SataDrivesTest, ShowListsThePortsTheirLinksAndTheDisks) {
    SimMachine::Options o = options();
    o.missingDrives = {"disk2"};
    SimMachine sim(MachineDescription::parse(kSataMachine, "sata.toml"), o);
    ahci::AhciHba& hba = *sim.controller().ahci();
    ASSERT_EQ(hba.disk(2), nullptr) << "a drive kept away is not on its port";

    std::string text = sim.report().toText();
    for (const char* line : {"AHCI ports, as the HBA's registers show them (3 ports, up to Gen3 (6.0 Gbit/s))",
                             "  0     up, active  Gen3 (6.0 Gbit/s)  ATA disk  disk0\n",
                             "  1     no device   -                  none      -\n",
                             "  2     no device   -                  none      disk2 (kept away)\n",
                             "  0     disk0  Spinning Rust 8K  RUST-0000-0001  R1        4 MiB     512\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("not exposed: the machine has no SATA"), std::string::npos);

    // The link as the host changes it: held to Gen1 by PxSCTL.SPD after a COMRESET, and
    // taken offline (PxSCTL.DET 4).
    auto writePort = [&](uint32_t r, uint32_t v) { hba.mmioWrite(ahci::reg::port(0, r), 4, v); };
    writePort(ahci::reg::PxSCTL, 0x11);
    sim.machine().advance(10'000);
    writePort(ahci::reg::PxSCTL, 0x10);
    ASSERT_TRUE(sim.machine().runUntil([&] { return (portRead(hba, 0, ahci::reg::PxSSTS) & 0xF) == 3; }, 10'000'000));
    const auto gen1 = sim.report();
    ASSERT_TRUE(gen1.ahci.has_value());
    EXPECT_EQ(gen1.ahci->portViews[0].speed, 1u);
    EXPECT_NE(gen1.toText().find("  0     up, active  Gen1 (1.5 Gbit/s)  ATA disk  disk0\n"), std::string::npos)
        << gen1.toText();
    writePort(ahci::reg::PxSCTL, 0x14);
    sim.machine().runUntilIdle(10'000'000);
    const auto offline = sim.report();
    EXPECT_EQ(offline.ahci->portViews[0].detection, 4u);
    EXPECT_NE(offline.toText().find("  0     offline"), std::string::npos) << offline.toText();

    // The JSON says the same, under the controller.
    const auto json = sim.report().toJson();
    const auto& ports = json["controller"]["ahci"]["portList"];
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(json["controller"]["ahci"]["portsImplemented"], "0x00000007");
    EXPECT_EQ(ports[0]["link"], "offline");
    EXPECT_EQ(ports[0]["disk"]["serial"], "RUST-0000-0001");
    EXPECT_EQ(ports[0]["disk"]["capacityBytes"], 8192u * 512u);
    EXPECT_EQ(ports[1]["devicePresent"], false);
    EXPECT_TRUE(ports[1]["disk"].is_null());
    EXPECT_EQ(ports[2]["drive"], "disk2");
    EXPECT_EQ(ports[2]["keptAway"], true);

    // After the machine is gone the report keeps the ports as the running machine left them.
    ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    const auto after = sim.report();
    ASSERT_TRUE(after.ahci.has_value());
    EXPECT_EQ(after.ahci->portViews.size(), 3u);
    EXPECT_EQ(after.ahci->portViews[0].detection, 4u);
}

// What a disk says of itself reaches the terminal as printable text only.
TEST(AhciText, WhatADiskSaysIsPrintedSafely) {
    hbxsim::AhciView view;
    view.ports = 1;
    view.portsImplemented = 1;
    view.interfaceSpeed = 3;
    hbxsim::AhciPortView port;
    port.ssts = 0x123;
    port.detection = 3;
    port.speed = 2;
    port.power = 1;
    port.signature = 0x101;
    port.disk = hbxsim::SataIdentity{"Evil\x1b[2J", "S\x07N", "F\x01", 16, 512};
    view.portViews.push_back(port);
    const std::string text = hbxsim::ahciText(view);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    EXPECT_NE(text.find("Evil\\x1B[2J"), std::string::npos) << text;
    EXPECT_NE(text.find("Gen2 (3.0 Gbit/s)"), std::string::npos) << text;
    const std::string json = hbxsim::jsonText(hbxsim::ahciJson(view));
    EXPECT_EQ(json.find('\x1b'), std::string::npos) << json;
    EXPECT_NE(json.find("S\\\\x07N"), std::string::npos) << json;
}

// The link power a port's registers set, as `show` prints it: which states
// the host forbids in PxSCTL, who starts them (PxCMD.ALPE, ASP), and the
// HBA's own DevSleep entry with its timings from PxDEVSLP.
TEST(AhciText, LinkPowerAndDevSleepFollowThePortsRegisters) {
    struct Case {
        uint32_t sctl, cmd, devslp;
        const char* linkPower;
        const char* devSleep;
    };
    const Case cases[] = {
        {0x300, 0, 0x2, "off", "off"},
        {0x000, 0, 0x0, "device-initiated, partial and slumber", "not supported"},
        {0x100, 1u << 26, 0x2, "host-initiated, slumber", "off"},
        {0x000, 1u << 26 | 1u << 27, 0x2 | 0x1 | 300u << 15 | 20u << 2 | 10u << 10,
         "host-initiated (straight to slumber), partial and slumber", "on after 300 ms idle (exit 20 ms, assert 10 ms)"},
        {0x000, 0, 0x2 | 0x1 | 1023u << 15 | 15u << 25, "device-initiated, partial and slumber",
         "on after 16368 ms idle (exit 0 ms, assert 0 ms)"},
        {0x400, 0, 0x3 | 300u << 15, "device-initiated, partial and slumber", "off"},
    };
    for (const Case& c : cases) {
        hbxsim::AhciPortView port;
        port.sctl = c.sctl;
        port.cmd = c.cmd;
        port.devslp = c.devslp;
        EXPECT_EQ(hbxsim::linkPowerText(port), c.linkPower) << std::hex << c.sctl << " " << c.cmd;
        EXPECT_EQ(hbxsim::devSleepText(port), c.devSleep) << std::hex << c.devslp;
    }
    hbxsim::AhciView view;
    view.ports = 1;
    view.portsImplemented = 1;
    hbxsim::AhciPortView up;
    up.detection = 3;
    up.power = 6;
    up.devslp = 0x3 | 40u << 15;
    view.portViews.push_back(up);
    const std::string text = hbxsim::ahciText(view);
    EXPECT_NE(text.find("  0     slumber  device-initiated, partial and slumber  on after 40 ms idle"),
              std::string::npos)
        << text;
    const auto json = hbxsim::ahciJson(view);
    EXPECT_EQ(json["portList"][0]["devSleep"]["idleMs"], 40u);
    EXPECT_EQ(json["portList"][0]["devSleep"]["enabled"], true);
}

// A SATA disk given a hybrid cache is a hybrid disk: it reports the hybrid
// information feature, the driver reads its log and hints what it sends, and
// `show` lists the cache. Only SATA disks take the key, and only whole sectors.
TEST_F(SataDrivesTest, AHybridCacheMakesTheDiskHybridAndShowListsIt) {
    const char* const hybridMachine = R"(
[machine]
name = "hybrid"
processors = 2
memory = "128 MiB"
seed = 5

[ahci]
ports = 1

[[ahci.disk]]
name = "sshd0"
port = 0
sectors = 65536
hybrid-cache = "8 GiB"
)";
    SimMachine sim(MachineDescription::parse(hybridMachine, "hybrid.toml"), options());
    ahci::SataDisk* disk = sim.controller().ahci()->disk(0);
    ASSERT_NE(disk, nullptr);
    ASSERT_NE(disk->hybrid(), nullptr);
    EXPECT_EQ(disk->hybrid()->config().nvmBlocks, (8ull << 30) / 512);
    EXPECT_EQ(disk->identifyData()[78] & 0x0200, 0x0200) << "hybrid information supported";
    ASSERT_TRUE(sim.loadDriver());
    ASSERT_TRUE(sim.inspectDisks());
    EXPECT_TRUE(disk->hybrid()->enabled()) << "the driver hints";
    uint64_t hinted = 0;
    for (uint8_t level = 1; level < 16; ++level) hinted += disk->hybrid()->hintedCommands(level);
    EXPECT_GT(hinted, 0u) << "the driver's reads carried priorities";
    const std::string text = sim.report().toText();
    EXPECT_NE(text.find("Hybrid SATA disks, as their caches report them"), std::string::npos) << text;
    EXPECT_NE(text.find("  0     sshd0  8 GiB  on"), std::string::npos) << text;
    const auto json = sim.report().toJson();
    EXPECT_EQ(json["controller"]["ahci"]["portList"][0]["hybrid"]["cacheBlocks"], (8ull << 30) / 512) << json.dump(2);

    for (const char* bad : {"[[nvme]]\nname = \"n\"\nsectors = 2048\nhybrid-cache = \"1 GiB\"\n",
                            "[ahci]\nports = 1\n[[ahci.disk]]\nport = 0\nsectors = 2048\nhybrid-cache = 100\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(MachineDescription::parse(std::string("[machine]\nname = \"x\"\n") + bad, "bad.toml"),
                     hbxsim::DescriptionError);
    }
}
