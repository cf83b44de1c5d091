// The AHCI child driver, in the loaded image behind the remapping controller,
// against two controllers written by different people from the same
// standards: our HBA and disk models (hw/ahci) and QEMU's ich9-ahci with an
// ide-hd. One table of cases runs on both: bring-up, IDENTIFY through ATA
// PASS-THROUGH, NCQ writes and reads compared with what reached the medium
// (the model's store, QEMU's image file), FLUSH, and UNMAP as TRIM. Where
// QEMU cannot start its runs skip, saying why.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ahci_stack/AhciStackFixture.h"

using namespace ahcistack;

namespace {

constexpr uint64_t kSectors = 1u << 17;  // 64 MiB on both devices
const std::string kSerial = "AHCISTACK0000000";
const std::string kModel = "Stack SATA A";

enum class Peer { Model, Qemu };

class AhciPeer : public ::testing::TestWithParam<Peer> {
protected:
    void SetUp() override {
        if (GetParam() == Peer::Qemu) {
            const std::string why = hbxhw::qemu::qemuUnavailableReason();
            if (!why.empty()) GTEST_SKIP() << "QEMU cannot serve as the device here: " << why;
        }
        StackConfig config;
        config.disks = 1;
        config.sectors = kSectors;
        config.qemu = GetParam() == Peer::Qemu;
        stack = std::make_unique<AhciStack>(config);
        const std::string problem = stack->load();
        ASSERT_TRUE(problem.empty()) << problem;
        units = stack->sataUnits();
        ASSERT_EQ(units.size(), 1u) << "the disk reached the class layer";
    }
    void TearDown() override {
        if (stack) {
            const std::string problems = stack->shutdown();
            EXPECT_TRUE(problems.empty()) << problems;
        }
    }

    UCHAR run(std::vector<uint8_t> cdb, void* data, uint32_t bytes, bool out) {
        return stack->run(units[0].address, cdb.data(), uint8_t(cdb.size()), data, bytes, out);
    }

    // What the medium holds, read behind the driver's back.
    std::vector<uint8_t> medium(uint64_t lba, uint32_t blocks) {
        if (stack->qemu() != nullptr) return stack->qemu()->qemu().readImage(lba * 512, uint64_t(blocks) * 512);
        std::vector<uint8_t> out(size_t(blocks) * 512);
        stack->store(0).read(lba, blocks, out);
        return out;
    }

    std::unique_ptr<AhciStack> stack;
    std::vector<hbxos::FoundUnit> units;
};

std::string ataString(const uint8_t* id, unsigned word, unsigned words) {
    std::string s;
    for (unsigned i = 0; i < 2 * words; ++i) s += char(id[2 * word + (i ^ 1)]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
uint16_t word(const uint8_t* id, unsigned w) { return uint16_t(id[2 * w] | id[2 * w + 1] << 8); }

}  // namespace

TEST_P(AhciPeer, BringUpAndIdentifyNameTheDisk) {
    uint8_t inquiry[96] = {};
    ASSERT_EQ(run({0x12, 0, 0, 0, 96, 0}, inquiry, sizeof inquiry, false), SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 8, 8), "ATA     ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 16, kModel.size()), kModel);

    uint8_t id[512] = {};
    ASSERT_EQ(run({0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}, id, sizeof id, false),
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(ataString(id, 10, 10), kSerial);
    EXPECT_EQ(ataString(id, 27, 20), kModel);
    EXPECT_NE(word(id, 83) & 0x0400, 0) << "48-bit addressing";
    uint64_t capacity = 0;
    for (int i = 3; i >= 0; --i) capacity = capacity << 16 | word(id, 100 + i);
    EXPECT_EQ(capacity, kSectors);
    EXPECT_NE(word(id, 76) & 0x0100, 0) << "native command queuing";
    // The words the two devices may answer differently, for the record.
    std::string features;
    for (unsigned w : {75u, 76u, 78u, 82u, 83u, 84u, 85u, 86u, 87u, 105u, 106u, 169u, 217u}) {
        char b[24];
        std::snprintf(b, sizeof b, "w%u=%04x ", w, word(id, w));
        features += b;
    }
    RecordProperty("identify", features);
    std::printf("%s IDENTIFY %s\n", GetParam() == Peer::Qemu ? "qemu" : "model", features.c_str());

    uint8_t capacity16[32] = {};
    ASSERT_EQ(run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, capacity16, 32, false), SRB_STATUS_SUCCESS);
    uint64_t last = 0;
    for (int i = 0; i < 8; ++i) last = last << 8 | capacity16[i];
    EXPECT_EQ(last, kSectors - 1);
}

// 64 writes in flight at once, then a flush: every block reads back, and the
// medium holds what the driver said it wrote.
TEST_P(AhciPeer, QueuedWritesAndReadsMatchTheMediumAfterAFlush) {
    constexpr unsigned kRequests = 64;
    constexpr uint32_t kBlocks = 8;
    std::mt19937_64 random(7);
    std::vector<uint64_t> lbas;
    std::vector<std::vector<uint8_t>> written;
    std::vector<Command*> commands;
    for (unsigned i = 0; i < kRequests; ++i) {
        const uint64_t lba = (random() % (kSectors / kBlocks - 1)) * kBlocks;
        bool used = false;
        for (uint64_t l : lbas) used = used || l == lba;
        if (used) continue;
        std::vector<uint8_t> data(kBlocks * 512);
        for (auto& b : data) b = uint8_t(random());
        uint8_t cdb[16];
        const uint8_t length = rwCdb(cdb, true, i % 2 == 0, lba, kBlocks, i % 5 == 0);
        Command* c = stack->command(units[0].address, cdb, length, uint32_t(data.size()), true);
        std::memcpy(c->data, data.data(), data.size());
        stack->submit(c);
        commands.push_back(c);
        lbas.push_back(lba);
        written.push_back(std::move(data));
    }
    ASSERT_TRUE(stack->wait([&] {
        for (Command* c : commands) {
            if (!c->done) return false;
        }
        return true;
    }));
    for (Command* c : commands) {
        EXPECT_EQ(c->status, SRB_STATUS_SUCCESS);
        stack->release(c);
    }
    ASSERT_EQ(run({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, false), SRB_STATUS_SUCCESS) << "SYNCHRONIZE CACHE";

    commands.clear();
    for (size_t i = 0; i < lbas.size(); ++i) {
        uint8_t cdb[16];
        const uint8_t length = rwCdb(cdb, false, i % 3 == 0, lbas[i], kBlocks, false);
        Command* c = stack->command(units[0].address, cdb, length, kBlocks * 512, false);
        stack->submit(c);
        commands.push_back(c);
    }
    ASSERT_TRUE(stack->wait([&] {
        for (Command* c : commands) {
            if (!c->done) return false;
        }
        return true;
    }));
    for (size_t i = 0; i < commands.size(); ++i) {
        ASSERT_EQ(commands[i]->status, SRB_STATUS_SUCCESS) << "read " << i;
        EXPECT_EQ(0, std::memcmp(commands[i]->data, written[i].data(), written[i].size())) << "read back at " << lbas[i];
        EXPECT_TRUE(medium(lbas[i], kBlocks) == written[i]) << "the medium at " << lbas[i];
        stack->release(commands[i]);
    }
}

// TRIM through UNMAP: the written range reads back as zeros on both (our
// store deallocates to zeros; QEMU punches the range out of its image).
TEST_P(AhciPeer, UnmapOfAWrittenRangeLeavesZeros) {
    uint8_t provisioning[8] = {};
    ASSERT_EQ(run({0x12, 1, 0xB2, 0, 8, 0}, provisioning, sizeof provisioning, false), SRB_STATUS_SUCCESS);
    ASSERT_NE(provisioning[5] & 0x80, 0) << "UNMAP offered (LBPU)";
    const uint64_t lba = 4096;
    const uint32_t blocks = 256;
    std::vector<uint8_t> data(blocks * 512, 0xA5);
    uint8_t cdb[16];
    const uint8_t length = rwCdb(cdb, true, false, lba, blocks, false);
    ASSERT_EQ(stack->run(units[0].address, cdb, length, data.data(), uint32_t(data.size()), true), SRB_STATUS_SUCCESS);
    ASSERT_EQ(run({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, false), SRB_STATUS_SUCCESS);
    std::vector<uint8_t> list(24, 0);
    list[1] = 22;
    list[3] = 16;
    putBe(list.data() + 8, lba, 8);
    putBe(list.data() + 16, blocks, 4);
    ASSERT_EQ(run({0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, list.data(), 24, true), SRB_STATUS_SUCCESS);
    std::vector<uint8_t> back(data.size(), 0xEE);
    const uint8_t readLength = rwCdb(cdb, false, false, lba, blocks, false);
    ASSERT_EQ(stack->run(units[0].address, cdb, readLength, back.data(), uint32_t(back.size()), false),
              SRB_STATUS_SUCCESS);
    EXPECT_TRUE(back == std::vector<uint8_t>(back.size(), 0)) << "the trimmed range reads as zeros";
    EXPECT_TRUE(medium(lba, blocks) == std::vector<uint8_t>(back.size(), 0)) << "and the medium holds zeros";
}

INSTANTIATE_TEST_SUITE_P(Devices, AhciPeer, ::testing::Values(Peer::Model, Peer::Qemu),
                         [](const auto& info) { return std::string(info.param == Peer::Qemu ? "Qemu" : "Model"); });
