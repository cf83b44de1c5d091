// The AHCI child driver, in the loaded image behind the remapping controller,
// against two controllers written by different people from the same
// standards: our HBA and disk models (hw/ahci) and QEMU's ich9-ahci with an
// ide-hd. One table of cases runs on both: bring-up, IDENTIFY through ATA
// PASS-THROUGH, NCQ writes and reads compared with what reached the medium
// (the model's store, QEMU's image file), FLUSH, and UNMAP as TRIM; and an
// optical drive beside the disk (our SataOptical, QEMU's ide-cd), empty or
// with a CD image, through the driver's ATAPI path. Where QEMU cannot start
// its runs skip, saying why.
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

// ---------------------------------------------------------------- the ATAPI path
//
// An optical drive beside the disk: our SataOptical, or QEMU's ide-cd with the
// same image. The driver sends SCSI commands inside PACKET commands; a failed
// one is followed by the driver's own REQUEST SENSE, so CHECK CONDITION comes
// back with sense data.

namespace {

constexpr uint32_t kCdBlocks = 300;

struct Sense {
    uint8_t key = 0, asc = 0, ascq = 0;
};

class AhciOpticalPeer : public ::testing::TestWithParam<std::tuple<Peer, bool>> {
protected:
    Peer peer() const { return std::get<0>(GetParam()); }
    bool withMedium() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        if (peer() == Peer::Qemu) {
            const std::string why = hbxhw::qemu::qemuUnavailableReason();
            if (!why.empty()) GTEST_SKIP() << "QEMU cannot serve as the device here: " << why;
        }
        image = opticalImage(kCdBlocks, 5);
        StackConfig config;
        config.disks = 1;
        config.sectors = kSectors;
        config.qemu = peer() == Peer::Qemu;
        config.optical = true;
        config.opticalConfig.mediumPresent = withMedium();
        if (withMedium()) config.opticalConfig.medium = image;
        stack = std::make_unique<AhciStack>(config);
        const std::string problem = stack->load();
        ASSERT_TRUE(problem.empty()) << problem;
        auto units = stack->opticalUnits();
        ASSERT_EQ(units.size(), 1u) << "the optical drive reached the class layer";
        unit = units[0].address;
    }
    void TearDown() override {
        if (stack) {
            const std::string problems = stack->shutdown();
            EXPECT_TRUE(problems.empty()) << problems;
        }
    }

    // The SRB status; the sense when the drive answered CHECK CONDITION.
    UCHAR run(std::vector<uint8_t> cdb, void* data, uint32_t bytes, Sense* sense = nullptr,
              uint32_t* transferred = nullptr) {
        Command* c = stack->command(unit, cdb.data(), uint8_t(cdb.size()), bytes, false);
        stack->submit(c);
        if (!stack->wait([c] { return c->done; })) return 0xFF;
        if (bytes != 0 && data != nullptr) std::memcpy(data, c->data, bytes);
        if (sense != nullptr && (c->srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0) {
            sense->key = c->sense[2] & 0x0F;
            sense->asc = c->sense[12];
            sense->ascq = c->sense[13];
        }
        if (transferred != nullptr) *transferred = c->srb->DataTransferLength;
        const UCHAR status = c->status;
        stack->release(c);
        return status;
    }

    // TEST UNIT READY until the drive stops reporting unit attentions; the last answer.
    UCHAR settle(Sense* last) {
        UCHAR status = 0;
        for (int i = 0; i < 6; ++i) {
            *last = {};
            status = run({0x00, 0, 0, 0, 0, 0}, nullptr, 0, last);
            if (status == SRB_STATUS_SUCCESS || last->key != 6) break;
        }
        return status;
    }

    // GET CONFIGURATION, MODE SENSE(10) and GET EVENT STATUS NOTIFICATION as MMC shapes them.
    void pages();

    std::vector<uint8_t> image;
    std::unique_ptr<AhciStack> stack;
    hbxos::UnitAddress unit{};
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

TEST_P(AhciOpticalPeer, InquiryTestUnitReadyAndRequestSenseDescribeTheDrive) {
    uint8_t inquiry[96] = {};
    uint32_t got = 0;
    ASSERT_EQ(run({0x12, 0, 0, 0, 96, 0}, inquiry, sizeof inquiry, nullptr, &got), SRB_STATUS_SUCCESS);
    EXPECT_EQ(inquiry[0] & 0x1F, 5) << "CD/DVD device";
    EXPECT_NE(inquiry[1] & 0x80, 0) << "removable medium";
    EXPECT_GE(got, 36u);
    EXPECT_GE(uint32_t(inquiry[4]) + 5, 36u) << "additional length";
    std::printf("%s INQUIRY version %02x format %02x length %u '%.8s' '%.16s'\n",
                peer() == Peer::Qemu ? "qemu" : "model", inquiry[2], inquiry[3] & 0x0F, got, inquiry + 8,
                inquiry + 16);
    // An INQUIRY asking for a page the drive may not have is either answered or refused as ILLEGAL REQUEST.
    uint8_t page[64] = {};
    Sense sense;
    UCHAR status = run({0x12, 1, 0x80, 0, 64, 0}, page, sizeof page, &sense);
    if (status != SRB_STATUS_SUCCESS) EXPECT_EQ(sense.key, 5);

    // TEST UNIT READY through the unit attentions of the start, then the medium's state.
    sense = {};
    status = settle(&sense);
    if (withMedium()) {
        EXPECT_EQ(status, SRB_STATUS_SUCCESS) << "sense " << int(sense.key) << "/" << int(sense.asc);
    } else {
        ASSERT_EQ(SRB_STATUS(status), SRB_STATUS_ERROR);
        EXPECT_EQ(sense.key, 2) << "NOT READY";
        EXPECT_EQ(sense.asc, 0x3A) << "MEDIUM NOT PRESENT";
        std::printf("%s empty drive: 2/3A/%02x\n", peer() == Peer::Qemu ? "qemu" : "model", sense.ascq);
    }
    // REQUEST SENSE from the host: fixed format, the condition of the drive now. QEMU
    // keeps the sense of the last failed command through later good ones and answers
    // it again (SPC wants NO SENSE there); its answer is only recorded.
    uint8_t data[18] = {};
    ASSERT_EQ(run({0x03, 0, 0, 0, 18, 0}, data, sizeof data), SRB_STATUS_SUCCESS);
    EXPECT_EQ(data[0] & 0x7F, 0x70);
    EXPECT_GE(data[7], 10);
    std::printf("%s REQUEST SENSE after TEST UNIT READY: %x/%02x/%02x\n", peer() == Peer::Qemu ? "qemu" : "model",
                data[2] & 0x0F, data[12], data[13]);
    if (peer() == Peer::Model) {
        if (withMedium()) EXPECT_EQ(data[2] & 0x0F, 0) << "NO SENSE";
        else EXPECT_TRUE((data[2] & 0x0F) == 0 || ((data[2] & 0x0F) == 2 && data[12] == 0x3A));
    }
}

TEST_P(AhciOpticalPeer, ReadsAndPagesMatchTheImageAndTheStandard) {
    Sense sense;
    settle(&sense);
    uint8_t capacity[8] = {};
    const UCHAR status = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, capacity, sizeof capacity, &sense);
    if (!withMedium()) {
        ASSERT_EQ(SRB_STATUS(status), SRB_STATUS_ERROR);
        EXPECT_EQ(sense.key, 2);
        EXPECT_EQ(sense.asc, 0x3A);
        std::vector<uint8_t> block(2048);
        sense = {};
        EXPECT_EQ(SRB_STATUS(run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, block.data(), 2048, &sense)), SRB_STATUS_ERROR);
        EXPECT_EQ(sense.key, 2);
        pages();
        return;
    }
    ASSERT_EQ(status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(be32(capacity), kCdBlocks - 1);
    EXPECT_EQ(be32(capacity + 4), 2048u);

    struct Range {
        uint32_t lba, blocks;
        bool twelve;
    };
    for (const Range& r : {Range{0, 1, false}, Range{16, 1, false}, Range{17, 32, false}, Range{100, 64, true},
                           Range{kCdBlocks - 3, 3, true}}) {
        std::vector<uint8_t> data(size_t(r.blocks) * 2048, 0xEE);
        std::vector<uint8_t> cdb;
        if (r.twelve) {
            cdb = {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            putBe(cdb.data() + 6, r.blocks, 4);
        } else {
            cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            putBe(cdb.data() + 7, r.blocks, 2);
        }
        putBe(cdb.data() + 2, r.lba, 4);
        uint32_t got = 0;
        ASSERT_EQ(run(cdb, data.data(), uint32_t(data.size()), nullptr, &got), SRB_STATUS_SUCCESS) << "at " << r.lba;
        EXPECT_EQ(got, data.size());
        EXPECT_EQ(0, std::memcmp(data.data(), image.data() + size_t(r.lba) * 2048, data.size())) << "at " << r.lba;
    }
    // Past the end of the medium: ILLEGAL REQUEST, LOGICAL BLOCK ADDRESS OUT OF RANGE.
    std::vector<uint8_t> two(4096);
    sense = {};
    std::vector<uint8_t> cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
    putBe(cdb.data() + 2, kCdBlocks - 1, 4);
    EXPECT_EQ(SRB_STATUS(run(cdb, two.data(), 4096, &sense)), SRB_STATUS_ERROR);
    EXPECT_EQ(sense.key, 5);
    EXPECT_EQ(sense.asc, 0x21);
    pages();
}

void AhciOpticalPeer::pages() {
    Sense sense;
    // GET CONFIGURATION, all features: the header's length, and the profile list first.
    std::vector<uint8_t> config(512);
    uint32_t got = 0;
    ASSERT_EQ(run({0x46, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0}, config.data(), 512, nullptr, &got), SRB_STATUS_SUCCESS);
    ASSERT_GE(got, 16u);
    EXPECT_GE(be32(config.data()) + 4, 16u);
    EXPECT_EQ(config[8] << 8 | config[9], 0x0000) << "feature 0: the profile list";
    const unsigned profile = config[6] << 8 | config[7];
    std::printf("%s GET CONFIGURATION length %u current profile %04x\n", peer() == Peer::Qemu ? "qemu" : "model",
                be32(config.data()), profile);
    if (withMedium()) EXPECT_NE(profile, 0u) << "a medium gives a current profile";
    else EXPECT_EQ(profile, 0u);

    // MODE SENSE(10) of the capabilities page (2Ah).
    std::vector<uint8_t> mode(128);
    ASSERT_EQ(run({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 128, 0}, mode.data(), 128, nullptr, &got), SRB_STATUS_SUCCESS);
    ASSERT_GE(got, 10u);
    const unsigned descriptors = mode[6] << 8 | mode[7];
    EXPECT_EQ(mode[8 + descriptors] & 0x3F, 0x2A);
    EXPECT_GE(mode[9 + descriptors], 0x12) << "page length";
    // A saved-values request is refused as the standard says (SAVING PARAMETERS NOT SUPPORTED).
    sense = {};
    EXPECT_EQ(SRB_STATUS(run({0x5A, 0, 0xEA, 0, 0, 0, 0, 0, 128, 0}, mode.data(), 128, &sense)), SRB_STATUS_ERROR);
    EXPECT_EQ(sense.key, 5);
    EXPECT_EQ(sense.asc, 0x39);

    // GET EVENT STATUS NOTIFICATION, polled, media class: 8 bytes with the media status.
    uint8_t events[8] = {};
    ASSERT_EQ(run({0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}, events, 8, nullptr, &got), SRB_STATUS_SUCCESS);
    EXPECT_EQ(events[2] & 0x07, 4) << "media class";
    EXPECT_NE(events[3] & 0x10, 0) << "media class supported";
    EXPECT_EQ((events[5] & 0x02) != 0, withMedium()) << "media present";
    // Asynchronous operation is not offered: the drive refuses it.
    sense = {};
    EXPECT_EQ(SRB_STATUS(run({0x4A, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}, events, 8, &sense)), SRB_STATUS_ERROR);
    EXPECT_EQ(sense.key, 5);
}

INSTANTIATE_TEST_SUITE_P(Devices, AhciOpticalPeer,
                         ::testing::Combine(::testing::Values(Peer::Model, Peer::Qemu), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Peer::Qemu ? "Qemu" : "Model") +
                                    (std::get<1>(info.param) ? "WithMedium" : "Empty");
                         });
