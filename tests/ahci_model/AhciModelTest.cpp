// The AHCI HBA and SATA disk models against AHCI 1.3.1 and ATA/ACS, driven by a
// bare host (AhciHost) through raw register programming rather than the driver:
// reset and capabilities, port start, IDENTIFY through a slot, NCQ with Set
// Device Bits completion, flush and the volatile cache across power loss,
// medium errors with the NCQ error log, PRD tables shorter than the transfer,
// COMRESET, hot plug, injected port errors, link power, spin-up states and
// interrupts through the PCI function.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "hw/ahci/AhciFunction.h"
#include "hw/jox/JoxController.h"
#include "hw/jox/JoxTopology.h"
#include "hw/pci/PciFabric.h"
#include "tests/ahci_model/AhciHost.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/os/MachineFixture.h"

using hbxhw::ahci::AhciConfig;
using hbxhw::ahci::AhciHba;
using hbxhw::ahci::LinkPower;
using hbxhw::ahci::PortError;
using hbxhw::ahci::PowerUpInStandby;
using hbxhw::ahci::SataDiskConfig;
using namespace ahcimodel;

namespace {

// Capacity of the disks that disk() builds. The IDENTIFY checks compare their capacity words with
// it, and the verify test uses 8191 as the last valid LBA and 8192 as the first one past the end.
constexpr uint64_t kSectors = 8192;

// The serial goes into the model string too, so IDENTIFY data read back tells which disk answered.
// Callers overwrite further fields, such as the sector size or the power-up mode, on the returned
// copy.
SataDiskConfig disk(const std::string& serial) {
    SataDiskConfig d;
    d.serial = serial;
    d.model = "HBX Model Disk " + serial;
    d.firmware = "FW01";
    d.sectors = kSectors;
    d.storeConfig.powerLoss = {1, 0, 0};  // every unflushed write is lost
    return d;
}

// The mask 0x3F implements ports 0 to 5, but just ports 0 and 2 have a disk. Port 1 therefore
// stands for an implemented port with nothing attached.
AhciConfig twoDisks() {
    AhciConfig c;
    c.portsImplemented = 0x3F;
    c.disks[0] = disk("SER0");
    c.disks[2] = disk("SER2");
    return c;
}

// The term i >> 9 adds the sector number. Without it every sector would be equal, since i * 7
// repeats each 256 bytes, and a sector delivered to the wrong place would go unnoticed. With seed
// 1, byte 0 is 31, while byte 512 is 31 + 3584 + 1, which is 32 modulo 256.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 9));
    return v;
}

// ATA strings keep the first character of each pair in the high byte of the word and are padded
// with spaces. "SER0" is stored as 0x5345, 0x5230 followed by 0x2020 words; the padding is dropped
// here, so an all-blank field gives an empty string.
std::string ataString(const uint16_t* words, unsigned count) {
    std::string s;
    for (unsigned i = 0; i < count; ++i) {
        s += char(words[i] >> 8);
        s += char(words[i] & 0xFF);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Fixture with one HBA and a bare host on it. Tests program registers through host, and reach
// around the HBA through hba and store() to inject faults or inspect the medium. No port is
// started here, so a test calls host.start() before it issues a slot.
class AhciModelTest : public MachineTest {
protected:
    // Members are built in the order of their declaration: messages, then hba, then host, which
    // maps the ABAR of the finished hba. Destruction runs the other way, so the host frees its
    // memory while the HBA still exists, and the vector the sink fills outlives the HBA.
    explicit AhciModelTest(AhciConfig c = twoDisks()) : hba(std::move(c)), host(machine, hba) {
        hba.setMessages(8);
        // Messages are just recorded. A test that must look at registers at the moment of the
        // interrupt installs its own sink in place of this one.
        hba.setMessageSink([this](unsigned v) { messages.push_back(v); });
    }

    // IDENTIFY DEVICE through a slot; the 256 words.
    std::array<uint16_t, 256> identify(unsigned port, uint32_t* tfd = nullptr) {
        // Each call takes a fresh zeroed buffer and uses slot 0, so slot 0 must be free and the
        // port running. The words are copied whatever the outcome; a caller that cares about
        // failure passes tfd.
        uint8_t* buf = host.buffer(512);
        uint32_t t = host.run(port, 0, h2d(0xEC), {{host.phys(buf), 512}});
        if (tfd) *tfd = t;
        std::array<uint16_t, 256> id{};
        std::memcpy(id.data(), buf, 512);
        return id;
    }
    // READ DMA EXT with a single PRD. The count must be at least 1: build() stores the byte count
    // minus one, so a zero-length entry would wrap to 0xFFFFFFFF. A count of 8 gives a PRD of 4096
    // bytes.
    uint32_t readDma(unsigned port, unsigned slot, uint64_t lba, uint16_t count, uint8_t* buf) {
        return host.run(port, slot, h2d(0x25, lba, count), {{host.phys(buf), count * 512u}});
    }
    // The data is copied into contiguous simulated memory because the HBA fetches it by physical
    // address, which a plain vector does not offer. The size must be a non-zero multiple of 512,
    // since both the sector count and the PRD length come from it.
    uint32_t writeDma(unsigned port, unsigned slot, uint64_t lba, const std::vector<uint8_t>& data, bool fua = false) {
        uint8_t* buf = host.buffer(data.size());
        std::memcpy(buf, data.data(), data.size());
        return host.run(port, slot, h2d(fua ? 0x3D : 0x35, lba, uint16_t(data.size() / 512)),
                        {{host.phys(buf), uint32_t(data.size())}}, true);
    }
    // Queued commands on every tag of `tags` at once; waits until PxSACT clears or an error.
    void queue(unsigned port, const std::vector<std::pair<unsigned, std::array<uint8_t, 20>>>& cmds,
               const std::vector<uint8_t*>& bufs, uint32_t bytes, bool write) {
        // The first member of each pair serves as slot number and as PxSACT bit, so it must equal
        // the tag inside the FIS; a mismatch would make the device complete another tag than the
        // one waited for. There must be at least as many buffers as commands, each of at least
        // `bytes` bytes.
        uint32_t mask = 0;
        for (size_t i = 0; i < cmds.size(); ++i) {
            host.build(port, cmds[i].first, cmds[i].second, {{host.phys(bufs[i]), bytes}}, write);
            mask |= 1u << cmds[i].first;
        }
        // PxSACT goes before PxCI, as AHCI demands for queued commands. The tag has to be marked
        // outstanding before the slot can be fetched, otherwise a completion could come for a tag
        // that is not yet set.
        host.pw(port, reg::PxSACT, mask);
        host.pw(port, reg::PxCI, mask);
        // The wait also ends on a fatal status, because after an error the failed tags stay set in
        // PxSACT. Nothing is returned, so callers check PxSACT, PxIS or PxTFD to learn which way
        // it ended.
        host.wait([&] { return host.pr(port, reg::PxSACT) == 0 || (host.pr(port, reg::PxIS) & bit::IsFatal); });
    }
    // The medium behind a port, for arming faults and latencies or reading statistics without a
    // command. The port must have a disk, as the pointer from disk() is used unchecked.
    hbxhw::media::BlockStore& store(unsigned port) { return hba.disk(port)->store(); }

    std::vector<unsigned> messages;
    AhciHba hba;
    AhciHost host;
};

// ---------------------------------------------------------------- registers and reset

TEST_F(AhciModelTest, CapabilitiesVersionAndHbaResetWithStaggeredSpinUp) {
    const uint32_t cap = host.read32(reg::CAP);
    EXPECT_EQ(cap & 0x1F, 5u);                // NP: six ports
    EXPECT_EQ((cap >> 8) & 0x1F, 31u);        // NCS: 32 slots
    EXPECT_EQ((cap >> 20) & 0xF, 3u);         // ISS: 6 Gbit/s
    for (uint32_t b : {bit::CapSncq, bit::CapS64a, bit::CapSss, bit::CapSalp, bit::CapSal, bit::CapPmd,
                       bit::CapSclo, bit::CapSam, bit::CapPsc, bit::CapSsc}) {
        EXPECT_TRUE(cap & b) << std::hex << b;
    }
    // The version register holds the major number in the upper half and minor and subminor in the
    // lower: 0x00010301 reads as 1.3.1.
    EXPECT_EQ(host.read32(reg::VS), 0x00010301u);
    EXPECT_EQ(host.read32(reg::PI), 0x3Fu);
    EXPECT_TRUE(host.read32(reg::CAP2) & bit::Cap2Sds);
    EXPECT_TRUE(host.read32(reg::GHC) & bit::GhcAe);
    // Firmware left the links up: the disks' signatures are there.
    EXPECT_EQ(host.pr(0, reg::PxSSTS), 0x133u);
    // Signature of a plain ATA disk: sector count 01h and LBA low 01h, with LBA mid and high zero.
    // The HBA takes it from the first D2H FIS the device sends after a reset.
    EXPECT_EQ(host.pr(0, reg::PxSIG), 0x101u);
    // Port 1 is implemented but empty, so its link status shows neither device nor speed.
    EXPECT_EQ(host.pr(1, reg::PxSSTS), 0u);

    // IE is set together with HR so that the check after the reset has something to see: the bit
    // must be gone again once HR has cleared itself.
    host.write32(reg::GHC, bit::GhcHr | bit::GhcIe);
    EXPECT_TRUE(host.read32(reg::GHC) & bit::GhcHr);
    ASSERT_TRUE(host.wait([&] { return !(host.read32(reg::GHC) & bit::GhcHr); }));
    EXPECT_EQ(host.read32(reg::GHC), bit::GhcAe);  // IE back to 0
    // With staggered spin-up a reset port waits for SUD: no link, no signature.
    EXPECT_FALSE(host.pr(0, reg::PxCMD) & bit::CmdSud);
    EXPECT_EQ(host.pr(0, reg::PxSSTS), 0u);
    EXPECT_EQ(host.pr(0, reg::PxSIG), 0xFFFFFFFFu);
    // Status 7Fh with an empty error byte is the value a port shows before a device has sent its
    // first FIS. A host polling for BSY clear would therefore be misled unless it looks at the
    // link first.
    EXPECT_EQ(host.pr(0, reg::PxTFD), 0x7Fu);

    // Setting SUD starts the spin-up that the staggered mode held back. The signature arrives only
    // after the link has trained, which is why the next lines see presence first and wait for
    // PxSIG after that.
    host.pw(0, reg::PxCMD, bit::CmdSud | bit::CmdPod);
    EXPECT_EQ(host.pr(0, reg::PxSSTS) & 0xF, 1u);  // presence, no PHY communication yet
    ASSERT_TRUE(host.wait([&] { return host.pr(0, reg::PxSIG) == 0x101u; }));
    // 0x133 reads from the low digit up: DET 3, device present and communicating; SPD 3, 6 Gbit/s;
    // IPM 1, interface active.
    EXPECT_EQ(host.pr(0, reg::PxSSTS), 0x133u);
    EXPECT_EQ(host.pr(0, reg::PxTFD) & 0xFF, 0x40u);
    EXPECT_EQ(host.pr(0, reg::PxSERR) & (bit::SerrDiagX | bit::SerrDiagN), bit::SerrDiagX | bit::SerrDiagN);
    // PCS and PRCS mirror DIAG.X and DIAG.N: writing PxIS does not clear them, PxSERR does.
    host.pw(0, reg::PxIS, 0xFFFFFFFF);
    EXPECT_EQ(host.pr(0, reg::PxIS) & (bit::IsPcs | bit::IsPrcs), bit::IsPcs | bit::IsPrcs);
    host.pw(0, reg::PxSERR, 0xFFFFFFFF);
    EXPECT_EQ(host.pr(0, reg::PxIS), 0u);
    EXPECT_TRUE(hba.hostFaults().empty()) << ::testing::PrintToString(hba.hostFaults());
}

// np is the value expected in CAP.NP, which here follows the highest implemented port and not the
// number of ports. The mask 0x5 implements ports 0 and 2, so np is 2; the mask 0x80000010
// implements ports 4 and 31, so np is 31.
struct LayoutCase {
    uint32_t pi;
    unsigned slots;
    uint32_t np;
};

class AhciLayoutTest : public MachineTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(AhciLayoutTest, SlotCountAndPortsImplementedShapeTheRegisters) {
    const LayoutCase c = GetParam();
    AhciConfig config;
    config.portsImplemented = c.pi;
    config.commandSlots = c.slots;
    // The lowest set bit of the mask is the port that gets the disk: 0x5 gives port 0, 0x80000010
    // gives port 4. The mask must not be zero, or the result would be 32 and index past the ports.
    const unsigned first = static_cast<unsigned>(std::countr_zero(c.pi));
    config.disks[first] = disk("L");
    AhciHba hba(config);
    AhciHost host(machine, hba);
    EXPECT_EQ(host.read32(reg::CAP) & 0x1F, c.np);
    EXPECT_EQ((host.read32(reg::CAP) >> 8) & 0x1F, c.slots - 1);
    EXPECT_EQ(host.read32(reg::PI), c.pi);
    for (unsigned p = 0; p < 32; ++p) {
        // Skips the implemented ports. The others must read as zero, even where they lie below the
        // highest implemented one, such as port 1 in the mask 0x5.
        if (c.pi >> p & 1) continue;
        EXPECT_EQ(host.pr(p, reg::PxSSTS), 0u);
        EXPECT_EQ(host.pr(p, reg::PxCMD), 0u);
    }
    ASSERT_TRUE(host.start(first));
    // A slot past NCS is refused and noted; the last real slot works.
    host.pw(first, reg::PxCI, c.slots == 32 ? 0 : 1u << c.slots);
    EXPECT_EQ(host.pr(first, reg::PxCI), 0u);
    // With 32 slots there is no slot past the last, and shifting 1u by 32 would be undefined, so
    // that case writes 0 and expects no fault. With 8 slots, bit 8 is written, stays clear in PxCI
    // and leaves one fault.
    EXPECT_EQ(hba.hostFaults().size(), c.slots == 32 ? 0u : 1u);
    uint8_t* buf = host.buffer(512);
    EXPECT_EQ(host.run(first, c.slots - 1, h2d(0xEC), {{host.phys(buf), 512}}) & 0xFF, 0x40u);
    // The byte count the HBA wrote back into the command header proves that the header of the last
    // slot was used, not just that the status looks good.
    EXPECT_EQ(host.prdbc(first, c.slots - 1), 512u);
}

// From the smallest layout, one port and one slot, through a mask with a gap and a full six-port
// one, to a sparse mask that reaches port 31.
INSTANTIATE_TEST_SUITE_P(Layouts, AhciLayoutTest,
                         ::testing::Values(LayoutCase{0x1, 1, 0}, LayoutCase{0x5, 8, 2}, LayoutCase{0x3F, 32, 5},
                                           LayoutCase{0x80000010, 32, 31}));

TEST_F(AhciModelTest, PortStartWantsFisReceiveFirstAndStopTakesTime) {
    host.start(0);
    // start() sets FRE, waits for FR and sets ST last, so the correct sequence must leave the
    // fault list empty. The deliberate violations further down are counted from this empty state.
    EXPECT_TRUE(hba.hostFaults().empty()) << ::testing::PrintToString(hba.hostFaults());
    // Stop: CI and SACT clear at once, CR a little later.
    host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) & ~bit::CmdSt);
    // CR still reads 1 right after ST is cleared. A host that took the list for stopped at this
    // point would be too early, hence the wait on CR before FRE is cleared.
    EXPECT_TRUE(host.pr(0, reg::PxCMD) & bit::CmdCr);
    ASSERT_TRUE(host.wait([&] { return !(host.pr(0, reg::PxCMD) & bit::CmdCr); }));
    host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) & ~bit::CmdFre);
    ASSERT_TRUE(host.wait([&] { return !(host.pr(0, reg::PxCMD) & bit::CmdFr); }));
    // ST without FRE, CI with ST clear, CLB moved under a running list: each a host fault.
    host.pw(0, reg::PxCI, 1);
    host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) | bit::CmdSt);
    host.pw(0, reg::PxCLB, 0x1000);
    // Faults are kept in the order in which the writes were made, and the checks below rely on it.
    // PxCI has to be written before ST is set, or the first of the three would not be a violation.
    ASSERT_EQ(hba.hostFaults().size(), 3u);
    EXPECT_NE(hba.hostFaults()[0].find("PxCI written while PxCMD.ST is clear"), std::string::npos);
    EXPECT_NE(hba.hostFaults()[1].find("FRE is clear"), std::string::npos);
    EXPECT_NE(hba.hostFaults()[2].find("PxCLB written"), std::string::npos);
}

// ---------------------------------------------------------------- IDENTIFY and the disk

TEST_F(AhciModelTest, IdentifyThroughASlotFillsScatteredPrdsAndPostsPioSetup) {
    // The 512 bytes of IDENTIFY data are spread over PRDs of 128, 256 and 128 bytes. The last
    // buffer is larger than its PRD, and its 0xEE filling shows whether the HBA writes beyond the
    // entry.
    ASSERT_TRUE(host.start(0));
    uint8_t* a = host.buffer(128);
    uint8_t* b = host.buffer(256, 0xEE);
    uint8_t* c = host.buffer(512, 0xEE);
    uint32_t tfd = host.run(0, 3, h2d(0xEC), {{host.phys(a), 128}, {host.phys(b), 256}, {host.phys(c), 128}});
    EXPECT_EQ(tfd & 0xFF, 0x40u);
    EXPECT_EQ(host.prdbc(0, 3), 512u);
    EXPECT_EQ(c[128], 0xEE);  // nothing past the last PRD
    // The three pieces are joined again in PRD order, at offsets 0, 128 and 384. Words 10 to 19
    // and so on can then be read as if the transfer had gone to one buffer.
    std::array<uint8_t, 512> raw{};
    std::memcpy(raw.data(), a, 128);
    std::memcpy(raw.data() + 128, b, 256);
    std::memcpy(raw.data() + 384, c, 128);
    std::array<uint16_t, 256> id{};
    std::memcpy(id.data(), raw.data(), 512);
    EXPECT_EQ(ataString(&id[10], 10), "SER0");
    EXPECT_EQ(ataString(&id[23], 4), "FW01");
    EXPECT_EQ(ataString(&id[27], 20), "HBX Model Disk SER0");
    // The capacity appears twice: words 60 and 61 for 28-bit commands and words 100 to 103 for
    // 48-bit ones, low word first. With 8192 sectors both hold the same number.
    EXPECT_EQ(id[60] | uint32_t(id[61]) << 16, kSectors);
    EXPECT_EQ(id[100] | uint64_t(id[101]) << 16 | uint64_t(id[102]) << 32 | uint64_t(id[103]) << 48, kSectors);
    // This value says that the disk needs no SET FEATURES command to spin up and that its IDENTIFY
    // data is complete. The power-up in standby test sees the two other answers.
    EXPECT_EQ(id[2], 0xC837);
    EXPECT_EQ(id[75], 31);            // queue depth 32
    EXPECT_TRUE(id[76] & 0x0100);     // NCQ
    EXPECT_TRUE(id[76] & 0x0008);     // 6 Gbit/s
    EXPECT_TRUE(id[83] & 0x0400);     // 48-bit
    EXPECT_TRUE(id[84] & 0x0040);     // WRITE DMA FUA EXT
    EXPECT_TRUE(id[85] & 0x0020);     // write cache enabled
    EXPECT_TRUE(id[169] & 0x0001);    // TRIM
    EXPECT_EQ(id[106] & 0xD000, 0x4000);  // 512-byte logical sectors
    // A5h in the low byte of word 255 announces a checksum in the high byte. That byte is chosen
    // so that all 512 bytes add up to 0 modulo 256, which the next check confirms.
    EXPECT_EQ(id[255] & 0xFF, 0xA5);
    EXPECT_EQ(std::accumulate(raw.begin(), raw.end(), 0u) & 0xFF, 0u);
    // Data-in by PIO ends with the PIO Setup FIS, not a D2H FIS.
    const uint8_t* fis = host.receivedFis(0);
    // The PIO Setup FIS is placed at offset 20h of the received-FIS area, and 5Fh is its type.
    // Bytes 16 and 17 hold the transfer count, low byte first, so the whole 512 bytes were
    // announced in one FIS.
    EXPECT_EQ(fis[0x20], 0x5F);
    EXPECT_EQ(fis[0x20 + 15], 0x40);  // E_Status
    EXPECT_EQ(fis[0x20 + 16] | fis[0x20 + 17] << 8, 512);
    // A host waiting for the D2H interrupt after IDENTIFY would wait for nothing: PSS is set and
    // DHRS stays clear.
    EXPECT_TRUE(host.pr(0, reg::PxIS) & bit::IsPss);
    EXPECT_FALSE(host.pr(0, reg::PxIS) & bit::IsDhrs);
    EXPECT_TRUE(hba.hostFaults().empty()) << ::testing::PrintToString(hba.hostFaults());
}

TEST_F(AhciModelTest, NonDataCommandsOfTheDisk) {
    ASSERT_TRUE(host.start(0));
    uint8_t* page = host.buffer(512);
    // SMART READ DATA: a page whose bytes sum to zero.
    EXPECT_EQ(host.run(0, 0, h2d(0xB0, 0xC24F00, 0, 0xD0), {{host.phys(page), 512}}) & 0xFF, 0x40u);
    // 0xC24F00 passed as the LBA puts 4Fh in LBA mid and C2h in LBA high, the signature that SMART
    // commands require. The features byte then picks the subcommand: D0h for the data page, DAh
    // for the status.
    EXPECT_EQ(std::accumulate(page, page + 512, 0u) & 0xFF, 0u);
    EXPECT_EQ(page[2], 1);  // first attribute
    // SMART RETURN STATUS answers in LBA mid/high of the D2H FIS.
    EXPECT_EQ(host.run(0, 1, h2d(0xB0, 0xC24F00, 0, 0xDA)) & 0xFF, 0x40u);
    // D2H Register FISes land at offset 40h. The pointer stays valid for the rest of the test,
    // because later ones overwrite the same area; the power mode checks below read their count
    // through it. 4Fh and C2h coming back unchanged mean that no threshold was exceeded.
    const uint8_t* d2h = host.receivedFis(0) + 0x40;
    EXPECT_EQ(d2h[0], 0x34);
    EXPECT_EQ(d2h[5], 0x4F);
    EXPECT_EQ(d2h[6], 0xC2);
    // Power modes: CHECK POWER MODE's count after IDLE / STANDBY IMMEDIATE.
    struct PowerStep {
        uint8_t command;
        uint8_t count;
    };
    // IDLE IMMEDIATE must give 80h and STANDBY IMMEDIATE 00h. Standby has to come last, since it
    // leaves the disk spun down, and the timed read below depends on that.
    for (auto [command, count] : {PowerStep{0xE1, 0x80}, PowerStep{0xE0, 0x00}}) {
        EXPECT_EQ(host.run(0, 2, h2d(command)) & 0xFF, 0x40u);
        EXPECT_EQ(host.run(0, 2, h2d(0xE5)) & 0xFF, 0x40u);
        EXPECT_EQ(d2h[12], count) << std::hex << int(command);
    }
    // A media command spins the disk up again (it takes the spin-up time).
    const int64_t before = machine.now();
    EXPECT_EQ(readDma(0, 3, 0, 1, page) & 0xFF, 0x40u);
    EXPECT_GE(machine.now() - before, hba.disk(0)->config().spinUpTime);
    // Write cache off through SET FEATURES: a write goes straight to the medium.
    EXPECT_EQ(host.run(0, 4, h2d(0xEF, 0, 0, 0x82)) & 0xFF, 0x40u);
    // SET FEATURES 82h must show in two places: in the store, which then keeps nothing volatile,
    // and in bit 5 of IDENTIFY word 85, where a driver would look.
    EXPECT_FALSE(store(0).writeCacheEnabled());
    EXPECT_FALSE(identify(0)[85] & 0x0020);
    EXPECT_EQ(writeDma(0, 5, 10, pattern(512, 1)) & 0xFF, 0x40u);
    EXPECT_EQ(store(0).unflushedSectors(), 0u);
    // The setting lasts until the power goes: the disk powers up with its cache on.
    hba.powerCycle();
    ASSERT_TRUE(host.start(0));
    EXPECT_TRUE(identify(0)[85] & 0x0020);
    EXPECT_TRUE(store(0).writeCacheEnabled());
    // SMART with the wrong signature and an unknown opcode are aborted.
    for (auto fis : {h2d(0xB0, 0, 0, 0xD0), h2d(0x7F)}) {
        // 0x0441 is the error byte 04h, command aborted, above the status byte 41h, ready with ERR
        // set. The error stops the port, so each round needs a restart before the next command can
        // run.
        EXPECT_EQ(host.run(0, 6, fis), 0x0441u);
        ASSERT_TRUE(host.restart(0));
    }
}

// ---------------------------------------------------------------- NCQ

TEST_F(AhciModelTest, QueuedWritesAndReadsOnManyTagsCompleteThroughSetDeviceBits) {
    ASSERT_TRUE(host.start(0));
    // Interrupts have two gates: PxIE picks the causes of the port, and GHC.IE lets the HBA send
    // them. With either one closed, the messages vector would stay empty.
    host.pw(0, reg::PxIE, bit::IsSdbs | bit::IsTfes);
    host.write32(reg::GHC, bit::GhcIe | bit::GhcAe);
    constexpr unsigned kTags = 12;
    constexpr uint16_t kCount = 8;
    std::vector<uint8_t*> bufs;
    std::vector<std::pair<unsigned, std::array<uint8_t, 20>>> cmds;
    for (unsigned t = 0; t < kTags; ++t) {
        auto data = pattern(kCount * 512, uint8_t(t + 1));
        bufs.push_back(host.buffer(data.size()));
        std::memcpy(bufs.back(), data.data(), data.size());
        // The tags are the even numbers 0 to 22, so slot, tag and loop index differ and a mix-up
        // of them shows. The ranges adjoin without overlapping: index 11 uses tag 22 and sectors
        // 188 to 195.
        cmds.push_back({t * 2, fpdma(true, uint8_t(t * 2), 100 + t * kCount, kCount)});
    }
    queue(0, cmds, bufs, kCount * 512, true);
    EXPECT_EQ(host.pr(0, reg::PxSACT), 0u);
    EXPECT_EQ(host.pr(0, reg::PxCI), 0u);
    EXPECT_EQ(host.pr(0, reg::PxTFD) & 0xFF, 0x40u);
    EXPECT_TRUE(host.pr(0, reg::PxIS) & bit::IsSdbs);
    // A Set Device Bits FIS, type A1h, is stored at offset 58h. It is what clears PxSACT for
    // queued commands, where other commands end with a D2H or PIO Setup FIS.
    EXPECT_EQ(host.receivedFis(0)[0x58], 0xA1);
    EXPECT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), 0u);  // port 0's own message
    EXPECT_EQ(store(0).stats().writes, kTags);

    std::vector<uint8_t*> in;
    for (unsigned t = 0; t < kTags; ++t) {
        in.push_back(host.buffer(kCount * 512));
        // The slots stay the same and only the FIS is replaced, so the reads use the tags just
        // retired. queue() rebuilds the tables and headers, with the write flag now clear.
        cmds[t].second = fpdma(false, uint8_t(t * 2), 100 + t * kCount, kCount);
    }
    queue(0, cmds, in, kCount * 512, false);
    EXPECT_EQ(host.pr(0, reg::PxSACT), 0u);
    for (unsigned t = 0; t < kTags; ++t) {
        auto want = pattern(kCount * 512, uint8_t(t + 1));
        // Each tag has a pattern with its own seed, so data delivered to the buffer of another tag
        // fails here.
        EXPECT_EQ(std::memcmp(in[t], want.data(), want.size()), 0) << "tag " << t * 2;
    }
    EXPECT_TRUE(hba.hostFaults().empty()) << ::testing::PrintToString(hba.hostFaults());
}

TEST_F(AhciModelTest, UncorrectableSectorFailsOnlyItsQueuedReadAndTheLogNamesTheTag) {
    ASSERT_TRUE(host.start(0));
    // 32 sectors in four runs of eight, one run of 4096 bytes for each tag: tag t reads LBA t * 8
    // and expects the data at offset t * 4096.
    auto data = pattern(4 * 8 * 512, 9);
    ASSERT_EQ(writeDma(0, 0, 0, data) & 0xFF, 0x40u);
    // A cached sector would read without error; the flush's slot leaves the HBA's walk at slot 0.
    ASSERT_EQ(host.run(0, 31, h2d(0xEA)) & 0xFF, 0x40u);
    store(0).lbaFaults().add(19, 1, {});  // inside tag 2's range 16..23
    std::vector<uint8_t*> bufs;
    std::vector<std::pair<unsigned, std::array<uint8_t, 20>>> cmds;
    for (unsigned t = 0; t < 4; ++t) {
        bufs.push_back(host.buffer(8 * 512));
        cmds.push_back({t, fpdma(false, uint8_t(t), t * 8, 8)});
    }
    queue(0, cmds, bufs, 8 * 512, false);
    // PxIS is read once into a variable, so both bits are judged on the same state. Both are
    // expected: SDBS for the tags that completed and TFES for the one that failed.
    const uint32_t is = host.pr(0, reg::PxIS);
    EXPECT_TRUE(is & bit::IsTfes);
    EXPECT_TRUE(is & bit::IsSdbs);
    // Error byte 40h, uncorrectable data, above status 41h, ready with ERR set.
    EXPECT_EQ(host.pr(0, reg::PxTFD), 0x4041u);  // UNC, ERR
    // Tags 0 and 1 completed with their data; tag 2 failed, tag 3 never ran.
    EXPECT_EQ(host.pr(0, reg::PxSACT), 0b1100u);
    EXPECT_EQ((host.pr(0, reg::PxCMD) >> 8) & 0x1F, 2u);  // CCS names the failed slot
    for (unsigned t = 0; t < 2; ++t) EXPECT_EQ(std::memcmp(bufs[t], data.data() + t * 4096, 4096), 0);
    // The port stays stopped: a new command waits until ST is cleared.
    const auto before = store(0).stats().commands;
    uint8_t* probe = host.buffer(512);
    host.build(0, 5, h2d(0x25, 0, 1), {{host.phys(probe), 512}}, false);
    host.pw(0, reg::PxCI, 1u << 5);
    machine.advance(1'000'000);
    EXPECT_EQ(store(0).stats().commands, before);
    // Tag 2 no longer appears in PxCI, though it is still set in PxSACT: its PxCI bit went when
    // the device accepted the command, and the error came later. What remains is tag 3, not yet
    // sent, and the probe in slot 5.
    EXPECT_EQ(host.pr(0, reg::PxCI), (1u << 3) | (1u << 5));

    // Recovery: ST cleared (CI and SACT go), then READ LOG EXT 10h.
    ASSERT_TRUE(host.restart(0));
    EXPECT_EQ(host.pr(0, reg::PxSACT), 0u);
    EXPECT_EQ(host.pr(0, reg::PxCI), 0u);
    // Until the log is read, queued commands are refused.
    queue(0, {{7, fpdma(false, 7, 0, 1)}}, {probe}, 512, false);
    // Restarting the port does not end the error state inside the disk. The command is refused
    // with ABRT although LBA 0 is readable, so the log must be read with a non-queued command
    // first.
    EXPECT_TRUE(host.pr(0, reg::PxIS) & bit::IsTfes);
    EXPECT_EQ(host.pr(0, reg::PxTFD), 0x0441u);
    ASSERT_TRUE(host.restart(0));
    uint8_t* log = host.buffer(512);
    // For READ LOG EXT the LBA low byte carries the log address, here 10h, the queued error log,
    // and the count asks for one page of 512 bytes.
    EXPECT_EQ(host.run(0, 0, h2d(0x2F, 0x10, 1), {{host.phys(log), 512}}) & 0xFF, 0x40u);
    // Bits 4:0 of the first byte hold the failed tag, and bit 7, NQ, would say that a non-queued
    // command was at fault. The whole byte being 2 therefore checks both.
    EXPECT_EQ(log[0], 2);      // tag 2, NQ clear
    EXPECT_EQ(log[2], 0x41);
    EXPECT_EQ(log[3], 0x40);   // UNC
    EXPECT_EQ(log[4] | log[5] << 8 | log[6] << 16, 19);
    EXPECT_EQ(log[14], 0x03);  // MEDIUM ERROR / 11h
    EXPECT_EQ(log[15], 0x11);
    EXPECT_EQ(std::accumulate(log, log + 512, 0u) & 0xFF, 0u);
    // The error state is over: tag 3 runs again.
    queue(0, {{3, fpdma(false, 3, 24, 8)}}, {bufs[3]}, 8 * 512, false);
    EXPECT_EQ(host.pr(0, reg::PxSACT), 0u);
    EXPECT_EQ(std::memcmp(bufs[3], data.data() + 3 * 4096, 4096), 0);
    EXPECT_TRUE(hba.hostFaults().empty()) << ::testing::PrintToString(hba.hostFaults());
}

TEST_F(AhciModelTest, NonQueuedCommandBehindQueuedOnesAbortsThemAll) {
    ASSERT_TRUE(host.start(0));
    // Simulated time runs in units of 100 ns. The delay keeps both reads inside the device while
    // the flush is issued; without it they would finish first and there would be nothing to abort.
    store(0).latency().set(hbxhw::media::OpKind::Read, {10'000, 0, 0});  // 1 ms per read
    std::vector<uint8_t*> bufs = {host.buffer(512), host.buffer(512)};
    host.build(0, 0, fpdma(false, 0, 0, 1), {{host.phys(bufs[0]), 512}}, false);
    host.build(0, 1, fpdma(false, 1, 1, 1), {{host.phys(bufs[1]), 512}}, false);
    host.pw(0, reg::PxSACT, 0b11);
    host.pw(0, reg::PxCI, 0b11);
    // PxCI reaching zero means that the device has taken both commands, not that they are done,
    // which the PxSACT check below shows. Waiting for this makes sure that the flush meets queued
    // commands already in the device.
    ASSERT_TRUE(host.wait([&] { return host.pr(0, reg::PxCI) == 0; }));
    EXPECT_EQ(host.pr(0, reg::PxSACT), 0b11u);
    EXPECT_EQ(host.run(0, 2, h2d(0xE7)), 0x0441u);  // FLUSH CACHE among queued reads
    EXPECT_TRUE(host.pr(0, reg::PxIS) & bit::IsTfes);
    // 5 ms, more than the 2 ms the two reads would need even one after the other. PxSACT still
    // holding both bits afterwards shows that the abort dropped them for good.
    machine.advance(50'000);  // the reads' time passes: no SDB comes
    EXPECT_EQ(host.pr(0, reg::PxSACT), 0b11u);
    ASSERT_TRUE(host.restart(0));
    uint8_t* log = host.buffer(512);
    EXPECT_EQ(host.run(0, 0, h2d(0x2F, 0x10, 1), {{host.phys(log), 512}}) & 0xFF, 0x40u);
    // NQ is set in the log, so the tag bits of that byte carry no meaning and are not checked.
    // Reading the log also ends the error state, as in the test with the bad sector.
    EXPECT_EQ(log[0] & 0x80, 0x80);  // NQ: a non-queued command caused it
}

// The sink reads the registers at the very moment the message is sent, as a fast interrupt handler
// would. If the HBA signalled before clearing PxCI or PxSACT, a handler would find its command
// still outstanding and miss the completion.
TEST_F(AhciModelTest, AnInterruptComesOnlyOnceItsSlotIsRetired) {
    ASSERT_TRUE(host.start(0));
    struct Seen {
        uint32_t is, ci, sact;
    };
    std::vector<Seen> seen;
    hba.setMessageSink([&](unsigned) {
        auto r = [&](uint32_t off) { return uint32_t(hba.mmioRead(reg::port(0, off), 4)); };
        seen.push_back({r(reg::PxIS), r(reg::PxCI), r(reg::PxSACT)});
        // The port status is cleared before the port's bit in IS. The other way round, the bit
        // would be set again by the status still pending, and an extra message would upset the
        // count of four below.
        hba.mmioWrite(reg::port(0, reg::PxIS), 4, 0xFFFFFFFF);  // the handler clears what it saw
        hba.mmioWrite(reg::IS, 4, 1);
    });
    host.pw(0, reg::PxIE, bit::IsDhrs | bit::IsPss | bit::IsSdbs | bit::IsTfes);
    host.write32(reg::GHC, bit::GhcIe | bit::GhcAe);
    uint8_t* buf = host.buffer(4096);
    EXPECT_EQ(host.run(0, 3, h2d(0xEC), {{host.phys(buf), 512}}) & 0xFF, 0x40u);
    EXPECT_EQ(readDma(0, 4, 0, 8, buf) & 0xFF, 0x40u);
    queue(0, {{5, fpdma(false, 5, 0, 8)}}, {buf}, 4096, false);
    // The fault is added only now, so the DMA and queued reads of the same sectors above succeed.
    // LBA 2 lies inside the range 0 to 7 of the next read.
    store(0).lbaFaults().add(2, 1, {});
    EXPECT_EQ(readDma(0, 6, 0, 8, buf), 0x4041u);
    // One message for each command, in order: IDENTIFY ends by PIO Setup, the DMA read by a D2H
    // FIS, the queued read by Set Device Bits, and the failed read by a D2H FIS with ERR set.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].is, bit::IsPss);
    EXPECT_EQ(seen[0].ci, 0u);
    EXPECT_EQ(seen[1].is, bit::IsDhrs);
    EXPECT_EQ(seen[1].ci, 0u);
    EXPECT_EQ(seen[2].is, bit::IsSdbs);
    EXPECT_EQ(seen[2].sact, 0u);
    EXPECT_EQ(seen[3].is, bit::IsDhrs | bit::IsTfes);  // one interrupt for the error
    // The failing slot is the exception to the rule the test checks: its bit stays in PxCI, which
    // is how the handler can tell what did not complete.
    EXPECT_EQ(seen[3].ci, 1u << 6);
}

// ---------------------------------------------------------------- cache and power loss

TEST_F(AhciModelTest, VolatileCacheIsLostOnPowerLossUnlessFlushedOrForced) {
    // Each case is a write, an optional flush and a power cycle. survives says whether the data
    // must be readable afterwards; with fua or a flush it must, and a plain cached write must be
    // gone.
    struct Case {
        const char* name;
        uint8_t command;  // the write
        bool fua;
        uint8_t flush;    // 0: none
        bool survives;
    };
    const Case cases[] = {
        {"WRITE DMA EXT", 0x35, false, 0, false},
        {"WRITE DMA EXT + FLUSH CACHE EXT", 0x35, false, 0xEA, true},
        {"WRITE DMA + FLUSH CACHE", 0xCA, false, 0xE7, true},
        {"WRITE DMA FUA EXT", 0x3D, false, 0, true},
        {"WRITE FPDMA QUEUED", 0x61, false, 0, false},
        {"WRITE FPDMA QUEUED FUA", 0x61, true, 0, true},
        {"WRITE FPDMA QUEUED + FLUSH CACHE EXT", 0x61, false, 0xEA, true},
    };
    // The LBA moves on by 8 for each case, from 200 to 248, and also seeds the pattern. The cases
    // thus touch separate sectors with different data, and what an earlier case left cannot pass
    // for the result of a later one.
    uint64_t lba = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host.start(0));
        auto data = pattern(4 * 512, uint8_t(lba));
        uint8_t* buf = host.buffer(data.size());
        std::memcpy(buf, data.data(), data.size());
        if (c.command == 0x61) {
            queue(0, {{4, fpdma(true, 4, lba, 4, c.fua)}}, {buf}, 4 * 512, true);
            EXPECT_EQ(host.pr(0, reg::PxSACT), 0u);
        } else {
            // The same FIS layout serves the 28-bit WRITE DMA and the 48-bit commands, because
            // these LBAs fit in the low three bytes and the count in one.
            EXPECT_EQ(host.run(0, 1, h2d(c.command, lba, 4), {{host.phys(buf), 4 * 512}}, true) & 0xFF, 0x40u);
        }
        if (c.flush) {
            EXPECT_EQ(host.run(0, 2, h2d(c.flush)) & 0xFF, 0x40u);
        }
        hba.powerCycle();
        // Power on: the firmware brought the link up again; read the sectors back.
        ASSERT_TRUE(host.start(0));
        // The buffer starts out zeroed and the pattern is not all zeros, so a lost write compares
        // as different whatever else the read returns short of the data itself.
        uint8_t* back = host.buffer(data.size());
        EXPECT_EQ(readDma(0, 0, lba, 4, back) & 0xFF, 0x40u);
        EXPECT_EQ(std::memcmp(back, data.data(), data.size()) == 0, c.survives);
        lba += 8;
    }
}

// ---------------------------------------------------------------- errors

TEST_F(AhciModelTest, PrdTableShorterThanTheTransferIsADataErrorNeverAnOverrun) {
    // The same shortage is found at different ends. On a read the HBA runs out of PRDs and reports
    // an overflow; on a write the device gets too little data and reports it in the task file.
    struct Case {
        const char* name;
        bool queued;
        bool write;
        uint32_t isBit;
        uint32_t tfdError;  // PxTFD error byte when the device reports it
    };
    const Case cases[] = {
        {"READ DMA EXT", false, false, bit::IsOfs, 0},
        {"READ FPDMA QUEUED", true, false, bit::IsOfs, 0},
        {"WRITE DMA EXT", false, true, bit::IsTfes, 0x84},
        {"WRITE FPDMA QUEUED", true, true, bit::IsTfes, 0x84},
    };
    ASSERT_TRUE(host.start(0));
    // The whole of PxTFD is compared here, error byte included. These sectors are the reference
    // for all cases: reads must deliver their first half, and failed writes must leave them as
    // they are.
    ASSERT_EQ(writeDma(0, 0, 0, pattern(8 * 512, 3)), 0x40u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host.restart(0));
        const auto before = pattern(8 * 512, 3);
        // The buffer has the full 4096 bytes although the PRDs cover just the first 2048. An
        // overrun would land in the 0xCC filling behind them and be caught, and not strike foreign
        // memory.
        uint8_t* buf = host.buffer(8 * 512, 0xCC);
        // Eight sectors asked for, a table of four.
        auto fis = c.queued ? fpdma(c.write, 6, 0, 8) : h2d(c.write ? 0x35 : 0x25, 0, 8);
        host.build(0, 6, fis, {{host.phys(buf), 1024}, {host.phys(buf) + 1024, 1024}}, c.write);
        // PxSACT is written for the queued cases alone. For a plain DMA command it would mark a
        // tag that no Set Device Bits FIS ever retires.
        if (c.queued) host.pw(0, reg::PxSACT, 1u << 6);
        host.pw(0, reg::PxCI, 1u << 6);
        ASSERT_TRUE(host.wait([&] { return host.pr(0, reg::PxIS) & bit::IsFatal; }));
        EXPECT_TRUE(host.pr(0, reg::PxIS) & c.isBit);
        // PRDBC counts the bytes that really moved: two entries of 1024 bytes, in either
        // direction.
        EXPECT_EQ(host.prdbc(0, 6), 2048u);
        if (!c.write) {
            EXPECT_EQ(std::memcmp(buf, before.data(), 2048), 0);
            for (size_t i = 2048; i < 4096; ++i) ASSERT_EQ(buf[i], 0xCC) << "byte " << i;
        } else {
            EXPECT_EQ((host.pr(0, reg::PxTFD) >> 8) & 0xFF, c.tfdError);
            std::vector<uint8_t> medium(8 * 512);
            // Reads the store directly, since the port is stopped by the error at this point. The
            // write buffer held 0xCC bytes, so a partly applied write would show against the old
            // pattern.
            hba.disk(0)->store().read(0, 8, medium);
            EXPECT_EQ(medium, before);  // nothing written
        }
    }
}

TEST_F(AhciModelTest, MediumErrorOnANonQueuedReadStopsThePortWithTheLbaInTheFis) {
    ASSERT_TRUE(host.start(0));
    ASSERT_EQ(writeDma(0, 0, 32, pattern(16 * 512, 4)), 0x40u);
    // The flush moves the sectors from the cache to the medium. A cached sector would be served
    // without touching the medium, and the fault added next would not be met.
    ASSERT_EQ(host.run(0, 0, h2d(0xEA)) & 0xFF, 0x40u);
    // Two bad sectors, 37 and 38. The read must name the first of them and stop there: it starts
    // at 32, so sectors 32 to 36 arrive, which makes the 5 * 512 bytes checked below.
    store(0).lbaFaults().add(37, 2, {});
    uint8_t* buf = host.buffer(16 * 512);
    EXPECT_EQ(readDma(0, 4, 32, 16, buf), 0x4041u);
    EXPECT_TRUE(host.pr(0, reg::PxIS) & bit::IsTfes);
    EXPECT_EQ(host.pr(0, reg::PxCI), 1u << 4);  // the failed slot stays issued
    const uint8_t* d2h = host.receivedFis(0) + 0x40;
    EXPECT_EQ(d2h[4] | d2h[5] << 8 | d2h[6] << 16, 37);
    EXPECT_EQ(host.prdbc(0, 4), 5u * 512);  // the sectors before the bad one moved
    EXPECT_EQ(std::memcmp(buf, pattern(16 * 512, 4).data(), 5 * 512), 0);
    // Stopped until the host clears ST: a slot issued now stays in PxCI untouched.
    const auto commands = store(0).stats().commands;
    // Slot 7 asks for LBA 0, a good sector, so a failure to run it can come just from the stopped
    // port. The command counter of the store confirms that the disk saw nothing.
    host.build(0, 7, h2d(0x25, 0, 1), {{host.phys(buf), 512}}, false);
    host.pw(0, reg::PxCI, 1u << 7);
    machine.advance(100'000);
    EXPECT_EQ(host.pr(0, reg::PxCI), (1u << 4) | (1u << 7));
    EXPECT_EQ(store(0).stats().commands, commands);
    ASSERT_TRUE(host.restart(0));
    EXPECT_EQ(readDma(0, 7, 0, 1, buf) & 0xFF, 0x40u);
}

TEST_F(AhciModelTest, InjectedPortErrorsStopThePortOrPassWhenRecovered) {
    // isBit is the cause expected in PxIS. fatal tells the two outcomes apart: the command stays
    // in PxCI and the port stops, or the error is noted and the command completes.
    struct Case {
        PortError error;
        uint32_t isBit;
        bool fatal;
    };
    const Case cases[] = {
        {PortError::InterfaceFatal, bit::IsIfs, true},   {PortError::HostBusData, bit::IsHbds, true},
        {PortError::HostBusFatal, bit::IsHbfs, true},    {PortError::Overflow, bit::IsOfs, true},
        {PortError::InterfaceNonFatal, bit::IsInfs, false},
    };
    ASSERT_TRUE(host.start(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.error));
        // The error is armed before the command is issued and strikes that one. The read after the
        // recovery, with nothing armed, must succeed again.
        hba.injectError(0, c.error);
        uint8_t* buf = host.buffer(512);
        host.build(0, 9, h2d(0x25, 0, 1), {{host.phys(buf), 512}}, false);
        host.pw(0, reg::PxCI, 1u << 9);
        machine.advance(100'000);
        EXPECT_TRUE(host.pr(0, reg::PxIS) & c.isBit);
        EXPECT_EQ(host.pr(0, reg::PxCI), c.fatal ? 1u << 9 : 0u);
        if (c.fatal) {
            // PxCMD bits 12:8, CCS, name the slot being worked on when the port stopped, here slot
            // 9.
            EXPECT_EQ((host.pr(0, reg::PxCMD) >> 8) & 0x1F, 9u);
            EXPECT_TRUE(host.pr(0, reg::PxTFD) & 0x80);  // the device is left busy
            // Recovery: stop, command list override, start again.
            host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) & ~bit::CmdSt);
            // The command list override is meant for a stopped list, so CR must be down first. It
            // clears BSY and DRQ, mask 0x88, in the task file; with BSY left set by the broken
            // command the port could not be started again.
            ASSERT_TRUE(host.wait([&] { return !(host.pr(0, reg::PxCMD) & bit::CmdCr); }));
            host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) | bit::CmdClo);
            EXPECT_EQ(host.pr(0, reg::PxTFD) & 0x88, 0u);
        }
        // Run for the recovered error as well, because restart() also clears PxIS and PxSERR.
        // Otherwise the bit of one case would still be there in the next.
        ASSERT_TRUE(host.restart(0));
        EXPECT_EQ(readDma(0, 1, 0, 1, buf) & 0xFF, 0x40u);
    }
    EXPECT_TRUE(hba.hostFaults().empty()) << ::testing::PrintToString(hba.hostFaults());
}

TEST_F(AhciModelTest, ResetsUnderQueuedLoadDropWhatWasInFlight) {
    enum class Reset { Comreset, HbaReset, PowerCycle, FunctionReset };
    for (Reset reset : {Reset::Comreset, Reset::HbaReset, Reset::PowerCycle, Reset::FunctionReset}) {
        SCOPED_TRACE(static_cast<int>(reset));
        ASSERT_TRUE(host.start(0));
        // Writes take turns on the medium: one every 50 us.
        store(0).latency().set(hbxhw::media::OpKind::Write, {0, 500, 0});
        // The clock lets the latency model see when the medium becomes free, so writes queue up
        // behind each other and do not all finish after the same delay.
        store(0).latency().setClock([this] { return machine.now(); });
        std::vector<uint8_t*> bufs;
        std::vector<std::pair<unsigned, std::array<uint8_t, 20>>> cmds;
        for (unsigned t = 0; t < 32; ++t) {
            // Buffers hold t + 1, so every sector names its tag and none is zero, the content of a
            // sector that was not written. The read at the end checks this byte for each tag.
            bufs.push_back(host.buffer(512, uint8_t(t + 1)));
            cmds.push_back({t, fpdma(true, uint8_t(t), 1000 + t, 1)});
            host.build(0, t, cmds.back().second, {{host.phys(bufs.back()), 512}}, true);
        }
        host.pw(0, reg::PxSACT, 0xFFFFFFFF);
        host.pw(0, reg::PxCI, 0xFFFFFFFF);
        // 800 us at one write per 50 us allows about 16 of the 32 writes. The two checks on PxSACT
        // below make sure that the reset really hits a half-done queue.
        machine.advance(8'000);  // some completed, some in the device, some not yet sent
        const uint32_t sact = host.pr(0, reg::PxSACT);
        EXPECT_NE(sact, 0u);
        EXPECT_NE(sact, 0xFFFFFFFFu);
        switch (reset) {
            case Reset::Comreset:
                host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) & ~bit::CmdSt);
                ASSERT_TRUE(host.wait([&] { return !(host.pr(0, reg::PxCMD) & bit::CmdCr); }));
                // DET 1 starts the COMRESET, which must be held for at least 1 ms before DET goes
                // back to 0. The 10'000 units are exactly that, and a shorter hold would be
                // recorded as a host fault.
                host.pw(0, reg::PxSCTL, 1);
                machine.advance(10'000);
                host.pw(0, reg::PxSCTL, 0);
                break;
            case Reset::HbaReset:
                host.write32(reg::GHC, bit::GhcHr);
                ASSERT_TRUE(host.wait([&] { return !(host.read32(reg::GHC) & bit::GhcHr); }));
                // After an HBA reset with staggered spin-up a port stays down until SUD is set.
                // Without this write the wait for the link below would run into its limit.
                host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) | bit::CmdSud);
                break;
            case Reset::PowerCycle: hba.powerCycle(); break;
            case Reset::FunctionReset: hba.functionReset(); break;
        }
        EXPECT_EQ(host.pr(0, reg::PxSACT), 0u);
        EXPECT_EQ(host.pr(0, reg::PxCI), 0u);
        // 0x140 is status 40h with error 01h, the pair that comes with the signature FIS. Link and
        // signature are both awaited, as the link is up some time before the disk reports.
        ASSERT_TRUE(host.wait([&] { return (host.pr(0, reg::PxSSTS) & 0xF) == 3 && host.pr(0, reg::PxTFD) == 0x140; }));
        // Nothing of the old commands arrives any more.
        host.pw(0, reg::PxIS, 0xFFFFFFFF);
        machine.advance(1'000'000);
        // 100 ms is far longer than the old writes needed, so a late completion would have shown
        // by now. PxIS was cleared just before, which leaves out what came ahead of the reset or
        // with it.
        EXPECT_FALSE(host.pr(0, reg::PxIS) & (bit::IsSdbs | bit::IsTfes));
        // The port runs every tag again.
        ASSERT_TRUE(host.start(0));
        store(0).latency().setClock(nullptr);
        store(0).latency().set(hbxhw::media::OpKind::Write, {});
        // The same FISes and buffers are issued again with the latency taken off. If a tag were
        // still held inside the disk or the HBA, PxSACT would not reach zero.
        queue(0, cmds, bufs, 512, true);
        EXPECT_EQ(host.pr(0, reg::PxSACT), 0u);
        uint8_t* back = host.buffer(32 * 512);
        EXPECT_EQ(readDma(0, 0, 1000, 32, back) & 0xFF, 0x40u);
        for (unsigned t = 0; t < 32; ++t) EXPECT_EQ(back[t * 512], t + 1);
    }
    EXPECT_TRUE(hba.hostFaults().empty()) << ::testing::PrintToString(hba.hostFaults());
}

TEST_F(AhciModelTest, CommandFaultsOfTheMediumBecomeWhatTheLinkShows) {
    using hbxhw::media::Status;
    // What a host can see after the store answers a read with the given status. The is mask lists
    // bits that must be set; others may be set too.
    struct Case {
        Status status;
        uint32_t tfd;   // PxTFD once the dust settles
        uint32_t ssts;  // PxSSTS afterwards
        uint32_t is;    // PxIS bits expected
    };
    const Case cases[] = {
        {Status::Busy, 0x0441, 0x133, bit::IsTfes | bit::IsDhrs},
        {Status::Timeout, 0x00C0, 0x133, 0},                     // BSY for ever
        {Status::LinkLost, 0x0140, 0x133, bit::IsPrcs | bit::IsPcs},  // the signature again
        {Status::Removed, 0x00C0, 0, bit::IsPrcs},
    };
    uint8_t* buf = host.buffer(512);
    for (const Case& c : cases) {
        SCOPED_TRACE(hbxhw::media::statusName(c.status));
        ASSERT_TRUE(host.start(0));
        hbxhw::media::CommandFaultRule rule;
        rule.kind = hbxhw::media::OpKind::Read;
        rule.status = c.status;
        store(0).commandFaults().arm(rule);
        host.build(0, 2, h2d(0x25, 0, 1), {{host.phys(buf), 512}}, false);
        host.pw(0, reg::PxCI, 1u << 2);
        // 100 ms is enough for the fault to play out, including a link that drops and comes back.
        // No wait on PxCI would do, as the slot stays issued in every case.
        machine.advance(1'000'000);
        EXPECT_EQ(host.pr(0, reg::PxCI), 1u << 2);  // the slot stays issued whatever happened
        EXPECT_EQ(host.pr(0, reg::PxTFD), c.tfd);
        EXPECT_EQ(host.pr(0, reg::PxSSTS), c.ssts);
        EXPECT_EQ(host.pr(0, reg::PxIS) & c.is, c.is);
        // A pulled disk cannot answer a COMRESET, so it is plugged in again first. The other cases
        // have their disk still attached and go straight to the port reset.
        if (c.status == Status::Removed) {
            hba.plug(0);
            ASSERT_TRUE(host.wait([&] { return host.pr(0, reg::PxSSTS) == 0x133u; }));
        }
        // After a COMRESET the disk answers again.
        host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) & ~bit::CmdSt);
        // ST has to be down before the COMRESET, and PxCI is emptied with it. The issued slot 2
        // would otherwise still be pending when the port starts again and the same slot is reused.
        ASSERT_TRUE(host.wait([&] { return !(host.pr(0, reg::PxCMD) & bit::CmdCr); }));
        host.pw(0, reg::PxSCTL, 1);
        machine.advance(10'000);
        host.pw(0, reg::PxSCTL, 0);
        ASSERT_TRUE(host.wait([&] { return host.pr(0, reg::PxTFD) == 0x140u; }));
        ASSERT_TRUE(host.start(0));
        EXPECT_EQ(readDma(0, 2, 0, 1, buf) & 0xFF, 0x40u);
    }
    EXPECT_TRUE(hba.hostFaults().empty()) << ::testing::PrintToString(hba.hostFaults());
}

// ---------------------------------------------------------------- link

TEST_F(AhciModelTest, ComresetBringsTheLinkBackWithTheSignature) {
    ASSERT_TRUE(host.start(0));
    // The FIS area is wiped so that the type byte 34h at offset 40h, checked below, can come just
    // from the signature FIS sent after this COMRESET.
    std::memset(const_cast<uint8_t*>(host.receivedFis(0)), 0, 256);
    host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) & ~bit::CmdSt);
    host.pw(0, reg::PxSCTL, 0x301);  // COMRESET, no partial/slumber, while CR still winds down
    // The link is gone at once and BSY is set, both before any time passes. A host polling the
    // task file will therefore not take the old ready status for the disk's answer.
    EXPECT_EQ(host.pr(0, reg::PxSSTS) & 0xF, 0u);
    EXPECT_EQ(host.pr(0, reg::PxTFD) & 0x80, 0x80u);
    ASSERT_TRUE(host.wait([&] { return !(host.pr(0, reg::PxCMD) & bit::CmdCr); }));
    machine.advance(10'000);  // held 1 ms
    // DET goes to 0 with IPM still 3, so the ban on partial and slumber survives the reset.
    // Writing plain 0 here would lift it.
    host.pw(0, reg::PxSCTL, 0x300);
    ASSERT_TRUE(host.wait([&] { return (host.pr(0, reg::PxSSTS) & 0xF) == 3; }));
    ASSERT_TRUE(host.wait([&] { return (host.pr(0, reg::PxTFD) & 0xFF) == 0x40; }));
    EXPECT_EQ(host.pr(0, reg::PxSIG), 0x101u);
    EXPECT_EQ(host.receivedFis(0)[0x40], 0x34);
    EXPECT_TRUE(host.pr(0, reg::PxSERR) & bit::SerrDiagX);
    // A speed limit in SCTL.SPD holds the link down to it.
    host.pw(0, reg::PxSCTL, 0x321);
    // 0x321 is IPM 3, SPD 2 and DET 1. The limit takes effect when the link is negotiated anew, so
    // it is set along with the COMRESET and kept in the 0x320 that releases it; SPD 2 in PxSSTS
    // then means 3 Gbit/s.
    machine.advance(10'000);
    host.pw(0, reg::PxSCTL, 0x320);
    ASSERT_TRUE(host.wait([&] { return (host.pr(0, reg::PxSSTS) & 0xF) == 3; }));
    EXPECT_EQ((host.pr(0, reg::PxSSTS) >> 4) & 0xF, 2u);
    EXPECT_TRUE(hba.hostFaults().empty()) << ::testing::PrintToString(hba.hostFaults());
    // Released too soon, the reset is noted as the host's fault.
    host.pw(0, reg::PxSCTL, 0x301);
    host.pw(0, reg::PxSCTL, 0x300);
    // The two resets above were held for 10'000 units, 1 ms, and left no fault. This one was
    // released with no time passing at all, and it is the single entry in the list.
    ASSERT_EQ(hba.hostFaults().size(), 1u);
    EXPECT_NE(hba.hostFaults()[0].find("COMRESET released before 1 ms"), std::string::npos);
}

TEST_F(AhciModelTest, HotUnplugUnderQueuedWritesAndPlugBack) {
    ASSERT_TRUE(host.start(0));
    host.pw(0, reg::PxIE, bit::IsPrcs | bit::IsPcs | bit::IsSdbs);
    host.write32(reg::GHC, bit::GhcIe | bit::GhcAe);
    // 200 us for each write, against the 30 us that pass before the disk is pulled. No write can
    // have finished by then, so PxSACT is sure to be non-zero.
    store(0).latency().set(hbxhw::media::OpKind::Write, {2'000, 0, 0});
    std::vector<uint8_t*> bufs;
    std::vector<std::pair<unsigned, std::array<uint8_t, 20>>> cmds;
    for (unsigned t = 0; t < 16; ++t) {
        bufs.push_back(host.buffer(512, uint8_t(t)));
        cmds.push_back({t, fpdma(true, uint8_t(t), t, 1)});
        host.build(0, t, cmds.back().second, {{host.phys(bufs.back()), 512}}, true);
    }
    host.pw(0, reg::PxSACT, 0xFFFF);
    host.pw(0, reg::PxCI, 0xFFFF);
    machine.advance(300);  // a few are in the device
    hba.unplug(0);
    // The value is kept to be compared after 100 ms. The tags stay set until the host clears ST;
    // the HBA does not retire them by itself when the link goes.
    const uint32_t sact = host.pr(0, reg::PxSACT);
    EXPECT_NE(sact, 0u);
    EXPECT_EQ(host.pr(0, reg::PxSSTS), 0u);
    EXPECT_TRUE(host.pr(0, reg::PxIS) & bit::IsPrcs);
    EXPECT_TRUE(host.pr(0, reg::PxSERR) & bit::SerrDiagN);
    machine.advance(1'000'000);
    EXPECT_EQ(host.pr(0, reg::PxSACT), sact);  // nothing completes on a pulled disk
    host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) & ~bit::CmdSt);
    ASSERT_TRUE(host.wait([&] { return !(host.pr(0, reg::PxCMD) & bit::CmdCr); }));
    // PCS and PRCS follow bits in PxSERR. Clearing it here makes the check after the plug prove a
    // new connection, not the leftover of the unplug.
    host.pw(0, reg::PxSERR, 0xFFFFFFFF);

    hba.plug(0);
    // The link comes up, then the disk's signature FIS (status 40h, error 01h).
    ASSERT_TRUE(host.wait([&] { return (host.pr(0, reg::PxSSTS) & 0xF) == 3 && host.pr(0, reg::PxTFD) == 0x140; }));
    EXPECT_EQ(host.pr(0, reg::PxSIG), 0x101u);
    EXPECT_EQ(host.pr(0, reg::PxSSTS), 0x133u);
    EXPECT_EQ(host.pr(0, reg::PxIS) & (bit::IsPcs | bit::IsPrcs), bit::IsPcs | bit::IsPrcs);
    ASSERT_TRUE(host.start(0));
    queue(0, cmds, bufs, 512, true);
    EXPECT_EQ(host.pr(0, reg::PxSACT), 0u);
    uint8_t* back = host.buffer(16 * 512);
    EXPECT_EQ(readDma(0, 0, 0, 16, back) & 0xFF, 0x40u);
    for (unsigned t = 0; t < 16; ++t) EXPECT_EQ(back[t * 512], t);
    EXPECT_TRUE(hba.hostFaults().empty()) << ::testing::PrintToString(hba.hostFaults());
}

TEST_F(AhciModelTest, LinkPowerStatesTakeTheirTimeAndACommandWakesTheLink) {
    struct Case {
        // icc is the interface state requested through PxCMD bits 31:28, expect the state read
        // back from PxSSTS, and exit the shortest time the next command may take, since the link
        // must wake first.
        uint32_t icc;
        uint32_t sctlIpm;  // transitions disallowed
        LinkPower expect;
        int64_t exit;
    };
    const hbxhw::ahci::AhciTiming t;
    const Case cases[] = {
        {6, 2, LinkPower::Active, 0},  // slumber not allowed
        {2, 0, LinkPower::Partial, t.partialExit},
        {6, 0, LinkPower::Slumber, t.slumberExit},
        {8, 0, LinkPower::DevSleep, t.devSleepExit},
    };
    ASSERT_TRUE(host.start(0));
    uint8_t* buf = host.buffer(512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.icc);
        // The list is stopped while the limits in PxSCTL change, then started again. The ICC
        // request follows in a write of its own, with the port idle, since it would have no effect
        // on a link that is busy.
        host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) & ~bit::CmdSt);
        ASSERT_TRUE(host.wait([&] { return !(host.pr(0, reg::PxCMD) & bit::CmdCr); }));
        host.pw(0, reg::PxSCTL, c.sctlIpm << 8);
        host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) | bit::CmdSt);
        host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) | c.icc << 28);
        // ICC reads back as zero once the request has been taken, also when it was refused as in
        // the first case. The outcome has to be read from PxSSTS.
        EXPECT_EQ(host.pr(0, reg::PxCMD) >> 28, 0u);
        machine.advance(300'000);
        // Compares IPM, bits 11:8 of PxSSTS, with the enum value itself, so the enumerators must
        // keep the register codes.
        EXPECT_EQ((host.pr(0, reg::PxSSTS) >> 8) & 0xF, uint32_t(c.expect));
        const int64_t start = machine.now();
        // The read is issued with the link still asleep and nothing done to wake it. It must
        // succeed, take at least the exit time and leave the link active, IPM 1.
        EXPECT_EQ(readDma(0, 0, 0, 1, buf) & 0xFF, 0x40u);
        EXPECT_GE(machine.now() - start, c.exit);
        EXPECT_EQ((host.pr(0, reg::PxSSTS) >> 8) & 0xF, 1u);
    }
    // Aggressive link power management: idle after a command, the port slumbers by itself.
    host.pw(0, reg::PxCMD, host.pr(0, reg::PxCMD) | bit::CmdAlpe | bit::CmdAsp);
    EXPECT_EQ(readDma(0, 0, 0, 1, buf) & 0xFF, 0x40u);
    machine.advance(10'000);
    // Here nobody wrote ICC: ALPE lets the port lower the link when it has no work, and ASP picks
    // slumber over partial. 1 ms of idling is enough for it.
    EXPECT_EQ(hba.linkPower(0), LinkPower::Slumber);
    EXPECT_TRUE(hba.hostFaults().empty()) << ::testing::PrintToString(hba.hostFaults());
}

TEST_F(AhciModelTest, SoftwareResetSendsTheSignatureAgain) {
    ASSERT_TRUE(host.start(0));
    // A software reset takes two FISes, both with the C bit of byte 1 clear, so that they update
    // device control and not the command. The first sets SRST, 04h in byte 15. Header bits 8 and
    // 10 mark it as a reset and have BSY cleared on delivery, because the disk sends no answer to
    // it.
    host.build(0, 0, [] { auto f = h2d(0); f[1] = 0; f[15] = 0x04; return f; }(), {}, false, (1u << 8) | (1u << 10));
    host.build(0, 1, [] { auto f = h2d(0); f[1] = 0; f[15] = 0x00; return f; }(), {}, false);
    host.pw(0, reg::PxCI, 1);
    ASSERT_TRUE(host.wait([&] { return host.pr(0, reg::PxCI) == 0; }));
    EXPECT_EQ(host.pr(0, reg::PxTFD) & 0x80, 0u);  // cleared on the FIS's delivery (C bit)
    // Wiped so that the D2H FIS found below must be the answer to the second half, in which SRST
    // is cleared again.
    std::memset(const_cast<uint8_t*>(host.receivedFis(0)), 0, 256);
    host.pw(0, reg::PxCI, 2);
    // Unlike the first half, this slot stays in PxCI until the disk reports with its signature.
    EXPECT_TRUE(host.pr(0, reg::PxCI) & 2);
    ASSERT_TRUE(host.wait([&] { return host.pr(0, reg::PxCI) == 0; }));
    EXPECT_EQ(host.pr(0, reg::PxTFD) & 0xFF, 0x40u);
    EXPECT_EQ(host.receivedFis(0)[0x40], 0x34);
    EXPECT_EQ(host.pr(0, reg::PxSIG), 0x101u);
}

// ---------------------------------------------------------------- power-up in standby

class AhciSpinUpTest : public MachineTest, public ::testing::WithParamInterface<PowerUpInStandby> {};

TEST_P(AhciSpinUpTest, PowerUpInStandbyWaitsForTheSpinUpSubcommand) {
    AhciConfig config;
    config.portsImplemented = 1;
    config.disks[0] = disk("P");
    config.disks[0].powerUpInStandby = GetParam();
    AhciHba hba(config);
    // The first attempt to spin up will fail and the second will work, which lets the loop below
    // cover both answers to the subcommand.
    hba.disk(0)->failSpinUps(1);
    AhciHost host(machine, hba);
    ASSERT_TRUE(host.start(0));
    uint8_t* id = host.buffer(512);
    // Copies the buffer anew at each call, so after the second IDENTIFY into the same buffer it
    // returns the new words and not the first ones.
    auto words = [&] {
        std::array<uint16_t, 256> w{};
        std::memcpy(w.data(), id, 512);
        return w;
    };
    EXPECT_EQ(host.run(0, 0, h2d(0xEC), {{host.phys(id), 512}}) & 0xFF, 0x40u);
    const bool incomplete = GetParam() == PowerUpInStandby::IdentifyIncomplete;
    // 37C8h says that a spin-up command is needed and the data is incomplete; 738Ch says that it
    // is needed but the data is complete. Bit 2 of word 0 repeats the incomplete flag, and the
    // capacity words are then still zero.
    EXPECT_EQ(words()[2], incomplete ? 0x37C8 : 0x738C);
    EXPECT_EQ((words()[0] & 4) != 0, incomplete);
    EXPECT_EQ(words()[100] != 0, !incomplete);
    EXPECT_TRUE(words()[83] & 0x0060);  // PUIS supported, SET FEATURES spin-up required
    EXPECT_EQ(host.run(0, 1, h2d(0xE5)) & 0xFF, 0x40u);
    EXPECT_EQ(host.receivedFis(0)[0x40 + 12], 0x00);  // standby
    // Media access is aborted until the spin-up subcommand; the first one fails here.
    uint8_t* buf = host.buffer(512);
    // In round 0 the read is aborted, the spin-up fails too, and each error costs a restart. In
    // round 1 the read is aborted again, proving that the failed attempt changed nothing, and the
    // spin-up succeeds, so no restart follows.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(host.run(0, 2, h2d(0x25, 0, 1), {{host.phys(buf), 512}}), 0x0441u);
        ASSERT_TRUE(host.restart(0));
        // SET FEATURES with subcommand 07h is the spin-up request. Its result is read from PxTFD,
        // right below for the failing round and after the loop for the good one.
        host.run(0, 3, h2d(0xEF, 0, 0, 0x07));
        if (attempt == 0) {
            EXPECT_EQ(host.pr(0, reg::PxTFD), 0x0441u);
            ASSERT_TRUE(host.restart(0));
        }
    }
    EXPECT_EQ(host.pr(0, reg::PxTFD) & 0xFF, 0x40u);
    EXPECT_EQ(host.run(0, 2, h2d(0x25, 0, 1), {{host.phys(buf), 512}}) & 0xFF, 0x40u);
    EXPECT_EQ(host.run(0, 0, h2d(0xEC), {{host.phys(id), 512}}) & 0xFF, 0x40u);
    // The same disk now reports the normal value and its full capacity, so a host has to identify
    // it again after the spin-up.
    EXPECT_EQ(words()[2], 0xC837);
    EXPECT_EQ(words()[100] | uint32_t(words()[101]) << 16, kSectors);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AhciSpinUpTest,
                         ::testing::Values(PowerUpInStandby::IdentifyIncomplete, PowerUpInStandby::IdentifyComplete));

// ---------------------------------------------------------------- the PCI function

TEST_F(MachineTest, AhciFunctionDecodesAbarAndSendsMsiPerPort) {
    hbxhw::pci::PciFabric fabric;
    std::vector<std::pair<uint64_t, uint32_t>> msgs;
    fabric.onMessage = [&](uint64_t a, uint32_t d, hbxhw::pci::PciFunction&) { msgs.push_back({a, d}); };
    AhciConfig config;
    // Two ports are implemented but just port 1 has a disk. Its interrupts must then carry number
    // 1 and bit 0x2, which a model that always used message 0 would fail.
    config.portsImplemented = 0x3;
    config.disks[1] = disk("F");
    auto fn = hbxhw::ahci::AhciFunction::create({}, config);
    fabric.add(fabric.root(), 23, 0, fn);
    // The upper byte 01h is the mass storage class and the lower byte 06h the SATA subclass; the
    // programming interface 01h then says AHCI.
    EXPECT_EQ(fn->read16(0x0A), 0x0106);  // SATA, AHCI
    EXPECT_EQ(fn->read8(0x09), 0x01);
    const uint64_t abar = 0xFE200000;
    // Offset 24h is BAR 5, the ABAR. It is set before the command register turns on memory
    // decoding and bus mastering, bits 1 and 2, so the window does not answer at a wrong address.
    fn->write32(0x24, uint32_t(abar));
    fn->write16(0x04, 0x0006);
    auto r32 = [&](uint32_t off) { return uint32_t(fabric.mmioRead(abar + off, 4)); };
    auto w32 = [&](uint32_t off, uint32_t v) { fabric.mmioWrite(abar + off, 4, v); };
    // Without MSI the HBA holds INTx while IS has a bit and GHC.IE is set.
    unsigned intx = 0;
    fabric.onIntx = [&](hbxhw::pci::PciFunction&) { ++intx; };
    w32(reg::port(1, reg::PxIE), bit::IsPcs);
    // The link came up at power-on and left DIAG.X set, which PCS mirrors. It is cleared before
    // GHC.IE is set, so the interrupt counted below can come just from the unplug and plug.
    w32(reg::port(1, reg::PxSERR), 0xFFFFFFFF);
    w32(reg::GHC, bit::GhcIe);
    fn->hba().unplug(1);
    fn->hba().plug(1);
    ASSERT_TRUE(machine.runUntil([&] { return fn->intxAsserted(); }, 10'000'000));
    EXPECT_EQ(intx, 1u);
    EXPECT_EQ(r32(reg::IS), 0x2u);
    // PxSERR goes first, as it is the source of PCS, and IS second. INTx drops when no bit is left
    // in IS.
    w32(reg::port(1, reg::PxSERR), 0xFFFFFFFF);
    w32(reg::IS, 0x2);
    EXPECT_FALSE(fn->intxAsserted());
    // Interrupts are switched off while the function changes over to MSI, so nothing is sent with
    // half the capability programmed.
    w32(reg::GHC, 0);
    // MSI: 2 messages granted, enough for both ports.
    const uint32_t msi = hbxhw::pci::PciFunction::kMsiCapability;
    fn->write32(msi + 4, 0xFEE00000);
    fn->write16(msi + 8, 0x40);
    // Bit 0 enables MSI, and the 1 in bits 6:4 grants two messages. With two messages the function
    // may change the lowest bit of the data, so port 1 sends 0x40 | 1, the 0x41 expected below.
    fn->write16(msi + 2, uint16_t(fn->read16(msi + 2) | 1 | 1 << 4));
    EXPECT_EQ(r32(reg::VS), 0x00010301u);
    // MRSM set would mean that the HBA had fallen back to a single message for all ports.
    EXPECT_FALSE(r32(reg::GHC) & bit::GhcMrsm);

    // Port 1's D2H interrupt arrives as message 1 once a COMRESET completes.
    w32(reg::port(1, reg::PxSERR), 0xFFFFFFFF);
    w32(reg::port(1, reg::PxIE), bit::IsDhrs);
    w32(reg::GHC, bit::GhcIe);
    // The COMRESET makes the disk send its signature in a D2H FIS, which raises DHRS. That gives
    // an interrupt without memory set up for any command.
    w32(reg::port(1, reg::PxSCTL), 1);
    machine.advance(10'000);
    w32(reg::port(1, reg::PxSCTL), 0);
    ASSERT_TRUE(machine.runUntil([&] { return !msgs.empty(); }, 10'000'000));
    EXPECT_EQ(msgs[0].first, 0xFEE00000u);
    EXPECT_EQ(msgs[0].second, 0x41u);
    EXPECT_EQ(r32(reg::IS), 0x2u);
    // Clearing IS while PxIS still holds the status asks again.
    w32(reg::IS, 0x2);
    EXPECT_EQ(r32(reg::IS), 0x2u);
    // The second message came from the clear itself: PxIS was still set, so the IS bit rose again.
    // Below, PxIS is cleared first and the IS bit then stays down.
    EXPECT_EQ(msgs.size(), 2u);
    w32(reg::port(1, reg::PxIS), 0xFFFFFFFF);
    w32(reg::IS, 0x2);
    EXPECT_EQ(r32(reg::IS), 0u);
    // Bus mastering off: the HBA's DMA fails on the bus and the port reports a host bus fatal error.
    fn->write16(0x04, 0x0002);
    // The addresses need no memory behind them. With bus mastering off, the fetch of the command
    // header must already fail, before anything is read.
    w32(reg::port(1, reg::PxCLB), 0x100000);
    w32(reg::port(1, reg::PxFB), 0x101000);
    w32(reg::port(1, reg::PxCMD), r32(reg::port(1, reg::PxCMD)) | bit::CmdFre);
    w32(reg::port(1, reg::PxCMD), r32(reg::port(1, reg::PxCMD)) | bit::CmdSt);
    w32(reg::port(1, reg::PxCI), 1);
    machine.advance(10'000);
    EXPECT_TRUE(r32(reg::port(1, reg::PxIS)) & bit::IsHbfs);
    // A function-level reset returns the HBA to power-on state.
    fn->reset();
    // The reset also takes the BAR and the command register, so both are written again before any
    // HBA register can be reached. The empty PxIS shows that the bus error is gone, and the link
    // is up as after power-on.
    fn->write32(0x24, uint32_t(abar));
    fn->write16(0x04, 0x0006);
    EXPECT_EQ(r32(reg::port(1, reg::PxIS)), 0u);
    EXPECT_EQ(r32(reg::port(1, reg::PxSSTS)), 0x133u);
}

TEST_F(AhciModelTest, TrimAndVerifyOverTheMedium) {
    ASSERT_TRUE(host.start(0));
    ASSERT_EQ(writeDma(0, 0, 0, pattern(64 * 512, 5)) & 0xFF, 0x40u);
    // DATA SET MANAGEMENT / TRIM: one 512-byte block of range entries, two ranges.
    uint8_t* ranges = host.buffer(512);
    // Each entry holds the start LBA in bits 47:0 and the sector count in bits 63:48. The two
    // cover LBA 8 to 11 and LBA 40 to 41. The rest of the block is zero, and entries with count 0
    // are ignored.
    const uint64_t entries[] = {8 | uint64_t(4) << 48, 40 | uint64_t(2) << 48};
    std::memcpy(ranges, entries, sizeof entries);
    EXPECT_EQ(host.run(0, 1, h2d(0x06, 0, 1, 1), {{host.phys(ranges), 512}}, true) & 0xFF, 0x40u);
    uint8_t* back = host.buffer(64 * 512);
    EXPECT_EQ(readDma(0, 2, 0, 64, back) & 0xFF, 0x40u);
    const auto want = pattern(64 * 512, 5);
    // Trimmed sectors must read as zeros and their neighbours must be untouched, so a range off by
    // one in either direction fails. The pattern has no all-zero sector that could pass for a
    // trimmed one.
    for (uint64_t lba = 0; lba < 64; ++lba) {
        const bool trimmed = (lba >= 8 && lba < 12) || (lba >= 40 && lba < 42);
        const bool zero = std::all_of(back + lba * 512, back + lba * 512 + 512, [](uint8_t b) { return b == 0; });
        EXPECT_EQ(zero, trimmed) << "lba " << lba;
        if (!trimmed) {
            EXPECT_EQ(std::memcmp(back + lba * 512, want.data() + lba * 512, 512), 0) << "lba " << lba;
        }
    }
    // Puts the written sectors on the medium, so the verify commands below work against the medium
    // and not the cache.
    EXPECT_EQ(host.run(0, 3, h2d(0xEA)) & 0xFF, 0x40u);
    store(0).lbaFaults().add(100, 1, {});
    struct Case {
        // errorLba is compared only where tfd has the ERR bit; the zeros in the good cases are
        // fillers.
        uint64_t lba;
        uint16_t count;  // 0: 65536
        uint32_t tfd;
        uint64_t errorLba;
    };
    const Case cases[] = {
        {0, 16, 0x0040, 0},
        {96, 8, 0x4041, 100},                 // UNC at the bad sector
        {0, 0, 0x1041, 0},                    // 65536 sectors do not fit: ID NOT FOUND
        {kSectors - 1, 1, 0x0040, 0},
        {kSectors, 1, 0x1041, kSectors},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        // A failed case stops the port, so each round begins with a restart. After a good case it
        // does no harm.
        ASSERT_TRUE(host.restart(0));
        // READ VERIFY SECTOR(S) EXT moves no data to the host, hence no PRD table. The case at 96
        // covers LBA 96 to 103 and so meets the fault at 100; a count of 0 asks for 65536 sectors,
        // more than the 8192 the disk has.
        EXPECT_EQ(host.run(0, 4, h2d(0x42, c.lba, c.count)), c.tfd);
        const uint8_t* d2h = host.receivedFis(0) + 0x40;
        if (c.tfd & 1) {
            // The 48-bit LBA is not contiguous in the FIS: bytes 4 to 6 hold bits 23:0, byte 7 is
            // the device register, and byte 8 goes on with bits 31:24.
            EXPECT_EQ(d2h[4] | uint64_t(d2h[5]) << 8 | uint64_t(d2h[6]) << 16 | uint64_t(d2h[8]) << 24, c.errorLba);
        }
    }
}

TEST_F(MachineTest, DisksLiveInTheSameImageFilesAsOtherDrives) {
    hbxhw::media::testing::TempDir dir;
    const std::string image = dir.file("sata0.img");
    const auto data = pattern(16 * 512, 8);
    {
        // The disk gets a bare pointer to this store, so the store is declared before the HBA and
        // is destroyed after it. The inner block ends all of them, which releases the image file
        // before it is opened again below.
        auto medium = hbxhw::media::BlockStore::inFile(image, {512, 4096});
        AhciConfig config;
        config.portsImplemented = 1;
        config.disks[0] = disk("IMG");
        config.disks[0].store = medium.get();
        AhciHba hba(config);
        AhciHost host(machine, hba);
        ASSERT_TRUE(host.start(0));
        uint8_t* id = host.buffer(512);
        EXPECT_EQ(host.run(0, 0, h2d(0xEC), {{host.phys(id), 512}}) & 0xFF, 0x40u);
        uint16_t words[256];
        std::memcpy(words, id, 512);
        EXPECT_EQ(words[100], 4096);  // the image's geometry, not the configured size
        uint8_t* buf = host.buffer(data.size());
        std::memcpy(buf, data.data(), data.size());
        // A queued write with FUA set, tag 1, for LBA 30 to 45. Because of FUA the data is on the
        // medium when the command completes, and no flush is needed before the file is closed.
        host.build(0, 1, fpdma(true, 1, 30, 16, true), {{host.phys(buf), uint32_t(data.size())}}, true);
        host.pw(0, reg::PxSACT, 2);
        host.pw(0, reg::PxCI, 2);
        ASSERT_TRUE(host.wait([&] { return host.pr(0, reg::PxSACT) == 0; }));
    }
    auto reopened = hbxhw::media::BlockStore::openFile(image);
    std::vector<uint8_t> back(data.size());
    // Read through a store of its own, with no HBA or disk in between, so the sectors must lie in
    // the file where any other user of the image would look for them.
    ASSERT_TRUE(reopened->read(30, 16, back).ok());
    EXPECT_EQ(back, data);
}

TEST_F(MachineTest, WithoutAhciOnlyThePortsWaitForAhciEnable) {
    AhciConfig config;
    config.portsImplemented = 1;
    config.ahciOnly = false;
    config.disks[0] = disk("AE");
    AhciHba hba(config);
    AhciHost host(machine, hba);
    EXPECT_FALSE(host.read32(reg::CAP) & bit::CapSam);
    // AE is clear after power-on when the HBA is not AHCI-only, so the host has to set it before
    // it touches a port.
    EXPECT_EQ(host.read32(reg::GHC), 0u);
    host.pw(0, reg::PxIE, 1);
    // The write before AE was dropped, not held back, and it was recorded as the one host fault.
    EXPECT_EQ(host.pr(0, reg::PxIE), 0u);
    ASSERT_EQ(hba.hostFaults().size(), 1u);
    host.write32(reg::GHC, bit::GhcAe);
    EXPECT_EQ(host.read32(reg::GHC), bit::GhcAe);
    ASSERT_TRUE(host.start(0));
    uint8_t* id = host.buffer(512);
    EXPECT_EQ(host.run(0, 0, h2d(0xEC), {{host.phys(id), 512}}) & 0xFF, 0x40u);
    // Still the single fault from the early write: once AE was set, starting the port and running
    // a command added none.
    EXPECT_EQ(hba.hostFaults().size(), 1u);
}

TEST_F(MachineTest, AhciFunctionBehindTheJoxControllerReachesTheHostThroughIt) {
    hbxhw::jox::JoxController jox;
    hbxhw::jox::JoxTopologyBuilder builder(jox);
    AhciConfig config;
    config.portsImplemented = 0x1;
    config.disks[0] = disk("J");
    auto fn = hbxhw::ahci::AhciFunction::create({}, config);
    builder.place(builder.rootBus(), 23, 0, fn);
    std::vector<unsigned> msgs;
    jox.onMessage = [&](unsigned n) { msgs.push_back(n); };
    auto& domain = jox.domain(0);
    const uint8_t bus = domain.rootBusNumber();
    // The ABAR is placed 0x40000 into the controller's BAR 1 window. The accessors below subtract
    // the window's base again, as barRead and barWrite take offsets: register r is reached at
    // 0x40000 + r.
    const uint64_t abar = jox.config().bar1Address + 0x40000;
    domain.configWrite(bus, 23, 0, 0x24, 4, uint32_t(abar));
    domain.configWrite(bus, 23, 0, 0x04, 2, 0x0006);
    const uint32_t msi = hbxhw::pci::PciFunction::kMsiCapability;
    domain.configWrite(bus, 23, 0, msi + 4, 4, 0xFEE03000);  // the controller's message 3
    // Read, change and write back, so the other bits of the message control word are kept. Just
    // the enable bit is added; no further messages are granted, and a single one is enough for one
    // port.
    domain.configWrite(bus, 23, 0, msi + 2, 2, domain.configRead(bus, 23, 0, msi + 2, 2) | 1);
    auto r32 = [&](uint32_t off) { return uint32_t(jox.barRead(2, abar - jox.config().bar1Address + off, 4)); };
    auto w32 = [&](uint32_t off, uint32_t v) { jox.barWrite(2, abar - jox.config().bar1Address + off, 4, v); };
    EXPECT_EQ(r32(reg::VS), 0x00010301u);
    EXPECT_EQ(r32(reg::port(0, reg::PxSSTS)), 0x133u);
    w32(reg::port(0, reg::PxIE), bit::IsDhrs);
    w32(reg::GHC, bit::GhcIe);
    // As in the test on the plain fabric, a COMRESET brings the signature FIS and with it DHRS, so
    // an interrupt can be had without a command list.
    w32(reg::port(0, reg::PxSCTL), 1);
    machine.advance(10'000);
    w32(reg::port(0, reg::PxSCTL), 0);
    ASSERT_TRUE(machine.runUntil([&] { return !msgs.empty(); }, 10'000'000));
    EXPECT_EQ(msgs[0], 3u);
    // Neither side may have noted a fault: the controller for the accesses it passed on, the HBA
    // for the way it was programmed.
    EXPECT_EQ(jox.faults(), 0u);
    EXPECT_TRUE(fn->hba().hostFaults().empty());
}

// Works on a SataDisk alone, without HBA or machine, so capacities can be tested that no test
// transfers data for.
TEST(SataDiskIdentify, CapacityAndSectorSizeWords) {
    struct Case {
        uint64_t sectors;
        uint32_t sectorSize;
        uint32_t words60;   // 28-bit capacity, saturated
        uint16_t word106;
        uint32_t words117;  // words per logical sector (0: 256)
    };
    // The second row is the first capacity that 28 bits cannot hold: 0x10000000 sectors are
    // reported as 0x0FFFFFFF. The last row has 4096-byte sectors: bit 12 of word 106 announces the
    // longer size, and words 117 and 118 give it in 16-bit words, 2048.
    const Case cases[] = {
        {8192, 512, 8192, 0x4000, 0},
        {0x10000000ull, 512, 0x0FFFFFFF, 0x4000, 0},
        {3ull << 30, 512, 0x0FFFFFFF, 0x4000, 0},
        {1 << 20, 4096, 1 << 20, 0x5000, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        SataDiskConfig config = disk("ID");
        config.sectors = c.sectors;
        config.sectorSize = c.sectorSize;
        hbxhw::ahci::SataDisk d(config);
        const auto id = d.identifyData();
        EXPECT_EQ(id[60] | uint32_t(id[61]) << 16, c.words60);
        // Words 100 to 103 carry the full number in each row, also where words 60 and 61 are
        // capped.
        EXPECT_EQ(id[100] | uint64_t(id[101]) << 16 | uint64_t(id[102]) << 32 | uint64_t(id[103]) << 48, c.sectors);
        EXPECT_EQ(id[106], c.word106);
        EXPECT_EQ(id[117] | uint32_t(id[118]) << 16, c.words117);
        unsigned sum = 0;
        // Adds the bytes of each word separately, as the checksum is defined over bytes and not
        // over words.
        for (uint16_t w : id) sum += (w & 0xFF) + (w >> 8);
        EXPECT_EQ(sum & 0xFF, 0u);
        // A data transfer is counted in logical sectors.
        hbxhw::ahci::AtaCommand read;
        read.command = 0x25;
        read.count = 3;
        // Three sectors must be planned as 1536 bytes on the 512-byte disks and as 12288 bytes on
        // the 4096-byte one.
        EXPECT_EQ(d.plan(read).bytes, 3ull * c.sectorSize);
    }
}

}  // namespace
