// Optical drives on an AHCI port through the whole loaded driver. An ATAPI
// drive gets the host's SCSI commands inside PACKET commands and a failed one
// comes back with the drive's sense, fetched by the driver's own REQUEST
// SENSE. A drive in a zero-power bay (the platform's _DSM switches its power,
// its eject button raises device attention) is switched off after its idle
// time, answers the host's polling while off, and comes back at the button
// or at a real request, which waits and then completes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ahci_stack/AhciStackFixture.h"

namespace {

using namespace ahcistack;

constexpr uint32_t kCdBlocks = 64;
constexpr int64_t kMinute = 60 * kSecond;

struct Outcome {
    UCHAR status = 0;  // SRB_STATUS() of the answer
    bool autosense = false;
    uint8_t key = 0, asc = 0, ascq = 0;
    uint32_t transferred = 0;
    std::vector<uint8_t> data;
};

class AhciAtapiTest : public ::testing::Test {
protected:
    void start(StackConfig config) {
        config.disks = 1;
        config.optical = true;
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

    Command* submit(const std::vector<uint8_t>& cdb, uint32_t bytes) {
        Command* c = stack->command(unit, cdb.data(), uint8_t(cdb.size()), bytes, false);
        stack->submit(c);
        return c;
    }
    Outcome finish(Command* c) {
        Outcome o;
        if (!stack->wait([c] { return c->done; })) {
            o.status = 0xFF;
            return o;
        }
        o.status = c->status;
        o.autosense = (c->srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0;
        if (o.autosense) {
            o.key = c->sense[2] & 0x0F;
            o.asc = c->sense[12];
            o.ascq = c->sense[13];
        }
        o.transferred = c->srb->DataTransferLength;
        if (c->bytes != 0) o.data.assign(c->data, c->data + c->bytes);
        stack->release(c);
        return o;
    }
    Outcome run(const std::vector<uint8_t>& cdb, uint32_t bytes = 0) { return finish(submit(cdb, bytes)); }

    // TEST UNIT READY until no unit attention is left.
    Outcome settle() {
        Outcome o;
        for (int i = 0; i < 6; ++i) {
            o = run({0x00, 0, 0, 0, 0, 0});
            if (o.status == SRB_STATUS_SUCCESS || o.key != 6) break;
        }
        return o;
    }

    static std::vector<uint8_t> read10(uint32_t lba, uint16_t blocks) {
        std::vector<uint8_t> cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        putBe(cdb.data() + 2, lba, 4);
        putBe(cdb.data() + 7, blocks, 2);
        return cdb;
    }

    hbxhw::ahci::SataOptical& drive() { return *stack->optical(); }
    // The packets the drive received with this operation code.
    size_t packetsOf(uint8_t opcode) {
        size_t n = 0;
        for (const auto& p : drive().packets()) n += p[0] == opcode;
        return n;
    }

    std::unique_ptr<AhciStack> stack;
    hbxos::UnitAddress unit{};
};

StackConfig withMedium(std::vector<uint8_t> image) {
    StackConfig c;
    c.opticalConfig.medium = std::move(image);
    c.opticalConfig.mediumPresent = true;
    return c;
}

// ---------------------------------------------------------------- ATAPI

// A command the drive fails: the request comes back CHECK CONDITION with the
// drive's sense after exactly one more PACKET command (the REQUEST SENSE), and
// the next command runs normally.
TEST_F(AhciAtapiTest, AFailedCommandComesBackWithTheDrivesSense) {
    const auto image = opticalImage(kCdBlocks, 3);
    start(withMedium(image));
    ASSERT_EQ(settle().status, SRB_STATUS_SUCCESS);

    struct Case {
        const char* name;
        uint8_t opcode;
        hbxhw::ahci::OpticalSense sense;
        std::vector<uint8_t> cdb;
        uint32_t bytes;
    };
    const Case cases[] = {
        {"READ(10) medium error", 0x28, {3, 0x11, 0x05}, read10(4, 2), 4096},
        {"TEST UNIT READY incompatible medium", 0x00, {2, 0x30, 0x02}, {0x00, 0, 0, 0, 0, 0}, 0},
        {"READ CAPACITY not ready", 0x25, {2, 0x3A, 0x00}, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive().injectSense(c.opcode, c.sense);
        drive().clearLog();
        const Outcome o = run(c.cdb, c.bytes);
        EXPECT_EQ(o.status, SRB_STATUS_ERROR);
        ASSERT_TRUE(o.autosense) << "sense data came with the error";
        EXPECT_EQ(o.key, c.sense.key);
        EXPECT_EQ(o.asc, c.sense.asc);
        EXPECT_EQ(o.ascq, c.sense.ascq);
        EXPECT_EQ(o.transferred, 0u);
        EXPECT_EQ(packetsOf(c.opcode), 1u);
        EXPECT_EQ(packetsOf(0x03), 1u) << "one REQUEST SENSE for the failed command";
    }
    const Outcome again = run(read10(8, 1), 2048);
    ASSERT_EQ(again.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(again.data.data(), image.data() + 8 * 2048, 2048));
}

// A REQUEST SENSE the host sends itself and the drive fails is not followed by another.
TEST_F(AhciAtapiTest, AFailedHostRequestSenseIsNotFollowedByAnother) {
    start(withMedium(opticalImage(kCdBlocks, 1)));
    settle();
    drive().injectSense(0x03, {4, 0x44, 0x00});
    drive().clearLog();
    const Outcome o = run({0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_EQ(o.status, SRB_STATUS_ERROR);
    EXPECT_FALSE(o.autosense);
    EXPECT_EQ(drive().packets().size(), 1u) << "no automatic REQUEST SENSE after a REQUEST SENSE";
}

// REPORT LUNS is the driver's answer: one LUN 0 when the allocation length (all 32
// bits of it) holds the 16 bytes; refused below that. The drive never sees it.
TEST_F(AhciAtapiTest, ReportLunsIsAnsweredWithOneLunZero) {
    start(withMedium(opticalImage(kCdBlocks, 1)));
    settle();
    drive().clearLog();
    struct Case {
        uint32_t allocation;
        bool answered;
    };
    for (const Case c : {Case{16, true}, Case{0x100, true}, Case{0x10000, true}, Case{8, false}}) {
        SCOPED_TRACE(c.allocation);
        std::vector<uint8_t> cdb = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        putBe(cdb.data() + 6, c.allocation, 4);
        const Outcome o = run(cdb, 16);
        if (!c.answered) {
            EXPECT_NE(o.status, SRB_STATUS_SUCCESS);
            continue;
        }
        ASSERT_EQ(o.status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(o.transferred, 16u);
        const std::vector<uint8_t> expected = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(o.data, expected);
    }
    EXPECT_EQ(packetsOf(0xA0), 0u);
}

// STOP with IMMED reaches the drive with IMMED cleared; an eject keeps it.
TEST_F(AhciAtapiTest, StopUnitReachesTheDriveWithoutImmediate) {
    start(withMedium(opticalImage(kCdBlocks, 1)));
    settle();
    drive().clearLog();
    ASSERT_EQ(run({0x1B, 0x01, 0, 0, 0x00, 0}).status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(run({0x1B, 0x01, 0, 0, 0x02, 0}).status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(drive().packets().size(), 2u);
    EXPECT_EQ(drive().packets()[0][1] & 1, 0) << "plain STOP: IMMED cleared";
    EXPECT_EQ(drive().packets()[1][1] & 1, 1) << "eject: IMMED kept";
    EXPECT_TRUE(drive().trayOpen());
}

// A drive that needs DMADIR gets features 05h for data-in and 01h otherwise.
TEST_F(AhciAtapiTest, ADriveThatNeedsDmaDirGetsItForDataIn) {
    for (bool dmaDir : {false, true}) {
        SCOPED_TRACE(dmaDir ? "DMADIR required" : "DMADIR not required");
        StackConfig config = withMedium(opticalImage(kCdBlocks, 2));
        config.opticalConfig.dmaDirRequired = dmaDir;
        start(config);
        settle();
        drive().clearLog();
        ASSERT_EQ(run(read10(0, 1), 2048).status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(run({0x00, 0, 0, 0, 0, 0}).status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(drive().packetFeatures().size(), 2u);
        EXPECT_EQ(drive().packetFeatures()[0], dmaDir ? 0x05 : 0x01) << "READ(10): DMA, data-in";
        EXPECT_EQ(drive().packetFeatures()[1] & 1, 0) << "TEST UNIT READY: no data, no DMA";
        TearDown();
        stack.reset();
    }
}

// ---------------------------------------------------------------- zero-power bay

class AhciZpoddTest : public AhciAtapiTest {
protected:
    void startBay(bool medium) {
        StackConfig config;
        config.zeroPowerBay = true;
        config.opticalConfig.zeroPower = true;
        config.opticalConfig.trayLoading = true;
        config.opticalConfig.mediumPresent = medium;
        start(config);
    }
    hbxhw::ahci::SataOpticalBay& bay() { return *stack->bay(); }
    bool waitFor(const std::function<bool()>& pred, int64_t limit) { return stack->wait(pred, limit); }
    void pressButton() {
        stack->machine().runGuarded([&] { bay().pressEjectButton(); });
    }
};

// The Done-when row: an idle drive powers off; polling is answered without
// waking it; a READ wakes it and completes once the drive is back; the eject
// button wakes it and opens the tray, and a READ held meanwhile completes too;
// a medium put in the open tray is then read.
TEST_F(AhciZpoddTest, AnIdleDrivePowersOffAndComesBackAtARequestAndAtTheButton) {
    startBay(false);
    ASSERT_TRUE(waitFor([&] { return bay().powerOffs() == 1; }, 3 * kMinute)) << "powered off when idle";
    EXPECT_FALSE(drive().powered());
    const uint64_t packetsWhileOff = drive().packets().size();

    // Polling while off: answered by the driver, the drive stays off.
    const Outcome tur = run({0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(tur.status, SRB_STATUS_ERROR);
    ASSERT_TRUE(tur.autosense);
    EXPECT_EQ(tur.key, 2);
    EXPECT_EQ(tur.asc, 0x3A);
    EXPECT_EQ(tur.ascq, 0x00);
    const Outcome inquiry = run({0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_EQ(inquiry.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(inquiry.data[0] & 0x1F, 5) << "the saved INQUIRY data";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inquiry.data.data()) + 8, 3), "HBX");
    const Outcome events = run({0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8);
    ASSERT_EQ(events.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(events.data[1], 6);
    EXPECT_EQ(events.data[2], 4) << "media class";
    EXPECT_EQ(bay().powerOns(), 0u);
    EXPECT_EQ(drive().packets().size(), packetsWhileOff) << "nothing reached the unpowered drive";

    // A real request: held, the drive powered and rediscovered, then the request runs.
    const Outcome read = run(read10(0, 1), 2048);
    EXPECT_EQ(bay().powerOns(), 1u);
    EXPECT_TRUE(drive().powered());
    EXPECT_EQ(read.status, SRB_STATUS_ERROR) << "the held READ reached the empty drive";
    ASSERT_TRUE(read.autosense);
    EXPECT_EQ(read.key, 2);
    EXPECT_EQ(read.asc, 0x3A);

    // Idle again: off again.
    ASSERT_TRUE(waitFor([&] { return bay().powerOffs() == 2; }, 3 * kMinute));
    EXPECT_FALSE(drive().powered());

    // The eject button while off: power comes back and the tray opens; two READs sent
    // at once meanwhile are held (one) and refused busy and retried (the other), and
    // both complete.
    pressButton();
    Command* first = submit(read10(0, 1), 2048);
    Command* second = submit(read10(1, 1), 2048);
    ASSERT_TRUE(waitFor([&] { return drive().trayOpen(); }, kMinute)) << "the tray opened";
    EXPECT_EQ(bay().powerOns(), 2u);
    const Outcome a = finish(first);
    const Outcome b = finish(second);
    EXPECT_NE(a.status, 0xFF) << "the held READ completed";
    EXPECT_NE(b.status, 0xFF) << "the second READ completed";

    // A disc in the open tray, the tray closed by the drive: the medium reads back.
    const auto image = opticalImage(kCdBlocks, 9);
    drive().insertMedium(image);
    Outcome data;
    for (int i = 0; i < 4; ++i) {
        data = run(read10(5, 2), 4096);
        if (data.status == SRB_STATUS_SUCCESS) break;
    }
    ASSERT_EQ(data.status, SRB_STATUS_SUCCESS) << "sense " << int(data.key) << "/" << int(data.asc);
    EXPECT_EQ(0, std::memcmp(data.data.data(), image.data() + 5 * 2048, 4096));
}

// A power-on the platform refuses: the held request fails instead of waiting for ever.
TEST_F(AhciZpoddTest, AFailedPowerOnCompletesTheHeldRequestWithAnError) {
    startBay(false);
    ASSERT_TRUE(waitFor([&] { return bay().powerOffs() == 1; }, 3 * kMinute));
    bay().failPowerOns(1);
    const Outcome read = run(read10(0, 1), 2048);
    EXPECT_NE(read.status, SRB_STATUS_SUCCESS);
    EXPECT_NE(read.status, 0xFF) << "the held request completed";
    EXPECT_FALSE(drive().powered());
    // The next request powers the drive.
    run(read10(0, 1), 2048);
    EXPECT_TRUE(drive().powered());
    EXPECT_EQ(bay().powerOns(), 1u);
}

// A drive outside a zero-power bay is an ordinary ATAPI drive: it keeps its power.
// A CSMI STP pass-through to the drive: while its power is off the request
// wakes it and answers "connection failed" (the caller asks again); once the
// drive is back, its own ATA command (IDENTIFY PACKET DEVICE) runs and the
// reply carries the drive's data and registers.
TEST_F(AhciZpoddTest, StpPassThroughWakesAnUnpoweredDriveAndThenReachesIt) {
    startBay(false);
    ASSERT_TRUE(waitFor([&] { return bay().powerOffs() == 1; }, 3 * kMinute)) << "powered off when idle";
    auto identify = [&](std::vector<uint8_t>* out) {
        return stack->ioctl(unit, "CSMISAS\0", 25, 164 + 512, [&](uint8_t* b) {
            b[32] = unit.lun;
            b[33] = unit.target;
            b[34] = unit.path;
            const uint8_t fis[8] = {0x27, 0x80, 0xA1, 0, 0, 0, 0, 0xA0};
            std::memcpy(b + 44, fis, sizeof fis);
            const uint32_t flags = 1, bytes = 512;
            std::memcpy(b + 64, &flags, 4);
            std::memcpy(b + 68, &bytes, 4);
        }, out);
    };
    auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    std::vector<uint8_t> out;
    ASSERT_EQ(identify(&out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(out, 20), 1u) << "ReturnCode: not done";
    EXPECT_EQ(u32(out, 72), 1u) << "connection failed: the drive was off";
    EXPECT_EQ(u32(out, 160), 0u) << "no data";
    ASSERT_TRUE(waitFor([&] { return drive().powered(); }, kMinute)) << "the request woke the drive";
    EXPECT_EQ(bay().powerOns(), 1u);

    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        ASSERT_EQ(identify(&out), SRB_STATUS_SUCCESS);
        answered = u32(out, 20) == 0;
        if (!answered) stack->wait([] { return false; }, kSecond);
    }
    ASSERT_TRUE(answered) << "connection status " << u32(out, 72);
    EXPECT_EQ(u32(out, 160), 512u) << "data bytes";
    EXPECT_EQ(out[164 + 1] >> 6, 2) << "IDENTIFY PACKET DEVICE data: an ATAPI device";
    EXPECT_EQ(out[76 + 2] & 0x89, 0) << "status: not busy, no DRQ, no error";
}

TEST_F(AhciZpoddTest, ADriveOutsideABayKeepsItsPower) {
    StackConfig config;
    config.opticalConfig.zeroPower = true;
    config.opticalConfig.mediumPresent = false;
    start(config);
    stack->wait([] { return false; }, 3 * kMinute);
    EXPECT_TRUE(drive().powered());
    EXPECT_EQ(drive().powerOffs(), 0u);
}

}  // namespace
