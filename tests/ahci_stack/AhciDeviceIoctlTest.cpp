// The device-level I/O controls of a SATA disk, sent from above through the
// whole loaded driver to the AHCI child and answered by the disk model:
// SMART commands built from the SMART register block, the CSMI STP
// pass-through of a caller's register FIS, and the firmware request
// (capabilities, segmented download, activation).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ahci_stack/AhciStackFixture.h"

namespace {

using namespace ahcistack;

constexpr ULONG kSmartReadAttributes = 0x1B0502;
constexpr ULONG kSmartReadLog = 0x1B050B;
constexpr ULONG kSmartWriteLog = 0x1B050C;
constexpr ULONG kSmartIdentify = 0x1B0501;
constexpr ULONG kCsmiStp = 25;
constexpr ULONG kFirmware = 0xF0000040;

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void put32(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// IDENTIFY's ATA string of `words` words at word `at`, trailing blanks dropped.
std::string ataString(const uint8_t* id, unsigned at, unsigned words) {
    std::string s;
    for (unsigned i = 0; i < 2 * words; ++i) s += char(id[2 * at + (i ^ 1)]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class AhciDeviceIoctlTest : public ::testing::Test {
protected:
    void start(StackConfig config = {}) {
        stack = std::make_unique<AhciStack>(config);
        const std::string problem = stack->load();
        ASSERT_TRUE(problem.empty()) << problem;
        units = stack->sataUnits();
        ASSERT_FALSE(units.empty());
    }
    void TearDown() override {
        if (stack) {
            const std::string problems = stack->shutdown();
            EXPECT_TRUE(problems.empty()) << problems;
        }
    }

    // A SMART request: the register block with the SMART command, `bytes` in all.
    UCHAR smart(ULONG code, uint8_t features, uint8_t count, uint8_t lbaLow, uint32_t bytes,
                std::vector<uint8_t>* out, const std::vector<uint8_t>& input = {}, uint8_t command = 0xB0) {
        return stack->ioctl(units[0].address, "SCSIDISK", code, bytes, [&](uint8_t* b) {
            b[32] = features;
            b[33] = count;
            b[34] = lbaLow;
            b[35] = 0x4F;
            b[36] = 0xC2;
            b[37] = 0xA0;
            b[38] = command;
            if (!input.empty()) std::memcpy(b + 60, input.data(), input.size());
        }, out);
    }

    // A CSMI STP pass-through of `fis` with `dataBytes` of data (in unless `write`).
    UCHAR stp(const std::vector<uint8_t>& fis, uint32_t dataBytes, uint32_t flags, std::vector<uint8_t>* out,
              uint32_t bufferBytes = 0) {
        const hbxos::UnitAddress a = units[0].address;
        const uint32_t bytes = bufferBytes != 0 ? bufferBytes : 164 + dataBytes;
        return stack->ioctl(a, "CSMISAS\0", kCsmiStp, bytes, [&](uint8_t* b) {
            b[32] = a.lun;
            b[33] = a.target;
            b[34] = a.path;
            std::memcpy(b + 44, fis.data(), std::min<size_t>(fis.size(), 20));
            put32(b + 64, flags);
            put32(b + 68, dataBytes);
        }, out);
    }

    // A firmware request in the addressed form: the block at 32, the
    // function's structure right after it.
    UCHAR firmware(ULONG function, uint32_t structureBytes, const std::function<void(uint8_t*)>& fill,
                   std::vector<uint8_t>* out) {
        const hbxos::UnitAddress a = units[0].address;
        const uint32_t dataOffset = 56;
        return stack->ioctl(a, "TavixFw ", kFirmware, dataOffset + structureBytes, [&](uint8_t* b) {
            b[28] = 1;
            b[29] = a.path;
            b[30] = a.target;
            b[31] = a.lun;
            put32(b + 32, 1);
            put32(b + 36, 24);
            put32(b + 40, function);
            put32(b + 48, dataOffset);
            put32(b + 52, structureBytes);
            put32(b + dataOffset, function == 3 ? 1 : 2);
            if (fill) fill(b + dataOffset);
        }, out);
    }

    std::unique_ptr<AhciStack> stack;
    std::vector<hbxos::FoundUnit> units;
};

// Each SMART command with the buffer sizes its data needs: too small is
// refused before anything reaches the disk, enough gets the data and its size.
TEST_F(AhciDeviceIoctlTest, SmartCommandsCarryTheirDataAndAreRefusedWhenTheBufferIsShort) {
    start();
    struct Case {
        const char* what;
        ULONG code;
        uint8_t features, count, log;
        uint32_t bytes;
        UCHAR status;
        uint32_t size;  // the reply's buffer size
    };
    const Case cases[] = {
        {"READ DATA", kSmartReadAttributes, 0xD0, 0, 0, 556, SRB_STATUS_SUCCESS, 512},
        {"READ DATA, one byte short", kSmartReadAttributes, 0xD0, 0, 0, 555, SRB_STATUS_INVALID_REQUEST, 0},
        {"READ THRESHOLDS", 0x1B0503, 0xD1, 0, 0, 556, SRB_STATUS_SUCCESS, 512},
        {"READ LOG of 2 sectors into 1,000 bytes", kSmartReadLog, 0xD5, 2, 0x80, 1000, SRB_STATUS_INVALID_REQUEST, 0},
        {"READ LOG of 2 sectors into 1,084 bytes", kSmartReadLog, 0xD5, 2, 0x80, 1084, SRB_STATUS_SUCCESS, 1024},
        {"RETURN STATUS", 0x1B0506, 0xDA, 0, 0, 60, SRB_STATUS_SUCCESS, 8},
        {"feature D7h", kSmartReadAttributes, 0xD7, 0, 0, 600, SRB_STATUS_INVALID_REQUEST, 0},
        {"an unknown feature", kSmartReadAttributes, 0x55, 0, 0, 600, SRB_STATUS_INVALID_REQUEST, 0},
        {"a code past WRITE LOG", 0x1B050D, 0xD0, 0, 0, 600, SRB_STATUS_INVALID_REQUEST, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        ASSERT_EQ(smart(c.code, c.features, c.count, c.log, c.bytes, &out), c.status) << c.what;
        if (c.status != SRB_STATUS_SUCCESS) continue;
        EXPECT_EQ(u32(out, 28), c.size) << c.what;
        EXPECT_EQ(out[32], 0) << c.what << ": driver error";
        EXPECT_EQ(out[33], 0) << c.what << ": IDE error";
        if (c.features == 0xD0 || c.features == 0xD1) {
            uint8_t sum = 0;
            for (unsigned i = 0; i < 512; ++i) sum = uint8_t(sum + out[44 + i]);
            EXPECT_EQ(sum, 0) << c.what << ": the page's checksum";
            EXPECT_EQ(out[44 + 2], 1) << c.what << ": the first attribute";
        }
        if (c.features == 0xDA) {
            EXPECT_EQ(out[44 + 3], 0x4F) << "LBA mid of a disk within its thresholds";
            EXPECT_EQ(out[44 + 4], 0xC2);
            EXPECT_EQ(out[44 + 6] & 0x41, 0x40) << "status: ready, no error";
        }
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(smart(kSmartReadAttributes, 0xD0, 0, 0, 600, &out, {}, 0xEC), SRB_STATUS_INVALID_REQUEST)
        << "only the SMART command";
    EXPECT_EQ(stack->problems(), "");
}

// What a SMART WRITE LOG puts in a host log, a SMART READ LOG gives back.
TEST_F(AhciDeviceIoctlTest, SmartWriteLogThenReadLogReturnsTheSameSectors) {
    start();
    std::vector<uint8_t> pattern(1024);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> out;
    ASSERT_EQ(smart(kSmartWriteLog, 0xD6, 2, 0x85, 60 + 1024, &out, pattern), SRB_STATUS_SUCCESS);
    EXPECT_EQ(out[32], 0) << "driver error";
    ASSERT_EQ(smart(kSmartReadLog, 0xD5, 2, 0x85, 60 + 1024, &out), SRB_STATUS_SUCCESS);
    ASSERT_EQ(u32(out, 28), 1024u);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), out.begin() + 44));
    EXPECT_EQ(stack->problems(), "");
}

// SMART DISABLE OPERATIONS: the disk then aborts READ DATA, which the reply
// reports as a device error (not an SRB failure), and the cached IDENTIFY
// data shows SMART off until ENABLE OPERATIONS.
TEST_F(AhciDeviceIoctlTest, SmartDisabledDiskAnswersWithADeviceErrorAndTheCachedIdentityFollows) {
    start();
    auto smartEnabledInIdentify = [&] {
        std::vector<uint8_t> out;
        EXPECT_EQ(smart(kSmartIdentify, 0, 0, 0, 556, &out, {}, 0xEC), SRB_STATUS_SUCCESS);
        return (out[44 + 170] & 1) != 0;
    };
    EXPECT_TRUE(smartEnabledInIdentify());
    std::vector<uint8_t> out;
    ASSERT_EQ(smart(0x1B0505, 0xD9, 0, 0, 60, &out), SRB_STATUS_SUCCESS);
    EXPECT_FALSE(smartEnabledInIdentify());
    ASSERT_EQ(smart(kSmartReadAttributes, 0xD0, 0, 0, 556, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(out[32], 1) << "driver error: the command failed";
    EXPECT_EQ(out[33], 0x04) << "IDE error: aborted";
    ASSERT_EQ(smart(0x1B0504, 0xD8, 0, 0, 60, &out), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(smartEnabledInIdentify());
    ASSERT_EQ(smart(kSmartReadAttributes, 0xD0, 0, 0, 556, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(out[32], 0);
    // After the failed command the disk still carries data.
    uint8_t cdb[16];
    uint8_t block[512] = {};
    EXPECT_EQ(stack->run(units[0].address, cdb, rwCdb(cdb, false, false, 0, 1, false), block, 512, false),
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(stack->problems(), "");
}

// The caller's IDENTIFY DEVICE FIS through the STP pass-through: the data,
// the ending status in the status FIS, the link's SCR values and the byte
// count come back; malformed requests are refused.
TEST_F(AhciDeviceIoctlTest, StpPassThroughSendsTheCallersFisAndReportsTheDevicesAnswer) {
    start();
    const std::vector<uint8_t> identify = {0x27, 0x80, 0xEC, 0, 0, 0, 0, 0xA0};
    std::vector<uint8_t> out;
    ASSERT_EQ(stp(identify, 512, 1, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(out, 20), 0u) << "ReturnCode";
    EXPECT_EQ(u32(out, 72), 0u) << "connection status";
    EXPECT_EQ(ataString(out.data() + 164, 27, 20), "Stack SATA A");
    EXPECT_EQ(out[76 + 2] & 0xC9, 0x40) << "status: ready, not busy, no DRQ, no error";
    EXPECT_EQ(out[76 + 3], 0) << "error";
    EXPECT_EQ(u32(out, 96) & 0xF, 3u) << "SStatus: device present, link up";
    EXPECT_EQ(u32(out, 160), 512u) << "data bytes";

    struct Refusal {
        const char* what;
        std::vector<uint8_t> fis;
        uint32_t data, buffer;
        UCHAR status;
        uint32_t returnCode;
    };
    const Refusal refusals[] = {
        {"an odd data length", identify, 511, 0, SRB_STATUS_ERROR, 0xFFFFFFFF},
        {"a buffer shorter than the data", identify, 512, 600, SRB_STATUS_INVALID_REQUEST, 0xFFFFFFFF},
        {"a buffer shorter than the request", identify, 0, 100, SRB_STATUS_INVALID_REQUEST, 0xFFFFFFFF},
        {"a data length near 2^32", identify, 0xFFFFFF00u, 1024, SRB_STATUS_INVALID_REQUEST, 0xFFFFFFFF},
        {"a FIS of zeros", std::vector<uint8_t>(20, 0), 0, 0, SRB_STATUS_SUCCESS, 3},
    };
    for (const Refusal& r : refusals) {
        ASSERT_EQ(stp(r.fis, r.data, 1, &out, r.buffer), r.status) << r.what;
        if (r.returnCode != 0xFFFFFFFF) {
            EXPECT_EQ(u32(out, 20), r.returnCode) << r.what;
        }
    }
    EXPECT_EQ(u32(out, 72), 1u) << "a FIS of zeros: connection failed";
    EXPECT_EQ(stack->problems(), "");
}

// A command the disk aborts comes back as the device's error in the reply,
// and the port carries on.
TEST_F(AhciDeviceIoctlTest, StpPassThroughOfACommandTheDiskAbortsReportsItsError) {
    start();
    const std::vector<uint8_t> unknown = {0x27, 0x80, 0xFF, 0, 0, 0, 0, 0xA0};
    std::vector<uint8_t> out;
    ASSERT_EQ(stp(unknown, 0, 0, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(out, 20), 1u) << "ReturnCode";
    EXPECT_EQ(u32(out, 72), 1u) << "connection status";
    EXPECT_EQ(out[76 + 3], 0x04) << "error: aborted";
    EXPECT_EQ(out[76 + 2] & 0x01, 0x01) << "status: ERR";
    const std::vector<uint8_t> identify = {0x27, 0x80, 0xEC, 0, 0, 0, 0, 0xA0};
    ASSERT_EQ(stp(identify, 512, 1, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(out, 20), 0u);
    EXPECT_EQ(stack->problems(), "");
}

// The firmware capabilities from the disk's supported-capabilities page:
// segments of 8 to 256 blocks answer alignment 4,096 and at most 131,072.
// A segmented download and its activation give the disk its new revision,
// which IDENTIFY then shows; a slot other than 1 is refused.
TEST_F(AhciDeviceIoctlTest, FirmwareInformationDownloadAndActivationReachTheDisk) {
    StackConfig config;
    config.microcode.supported = true;
    config.microcode.minimumBlocks = 8;
    config.microcode.maximumBlocks = 256;
    start(config);
    std::vector<uint8_t> out;
    ASSERT_EQ(firmware(1, 56, {}, &out), SRB_STATUS_SUCCESS);
    const size_t info = 56;
    EXPECT_EQ(u32(out, 20), 0u) << "ReturnCode";
    EXPECT_EQ(out[info + 8], 1) << "deferred activation";
    EXPECT_EQ(out[info + 9], 1) << "slots";
    EXPECT_EQ(u32(out, info + 16), 4096u) << "alignment";
    EXPECT_EQ(u32(out, info + 20), 131072u) << "maximum";
    EXPECT_EQ(out[info + 24], 1) << "slot number";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + info + 32), 3), "1.0");

    std::vector<uint8_t> image(8192);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 1);
    std::memcpy(image.data(), "2.0-NEW ", 8);
    for (uint32_t offset = 0; offset < image.size(); offset += 4096) {
        ASSERT_EQ(firmware(2, 32 + 4096, [&](uint8_t* d) {
            put32(d + 4, 32);
            put64(d + 8, offset);
            put64(d + 16, 4096);
            d[24] = 0xFF;
            std::memcpy(d + 32, image.data() + offset, 4096);
        }, &out), SRB_STATUS_SUCCESS);
        EXPECT_EQ(u32(out, 20), 0u) << "segment at " << offset;
    }
    EXPECT_EQ(stack->hba().disk(0)->pendingMicrocode(), image);

    auto activate = [&](uint8_t slot) {
        EXPECT_EQ(firmware(3, 12, [&](uint8_t* d) {
            put32(d + 4, 12);
            d[8] = slot;
        }, &out), SRB_STATUS_SUCCESS);
        return u32(out, 20);
    };
    EXPECT_EQ(activate(2), 6u) << "only slot 1";
    EXPECT_EQ(stack->hba().disk(0)->microcodeActivations(), 0u);
    EXPECT_EQ(activate(1), 0u);
    EXPECT_EQ(stack->hba().disk(0)->microcodeActivations(), 1u);
    ASSERT_EQ(smart(kSmartIdentify, 0, 0, 0, 556, &out, {}, 0xEC), SRB_STATUS_SUCCESS);
    EXPECT_EQ(ataString(out.data() + 44, 23, 4), "2.0-NEW") << "the cached IDENTIFY data was read again";
    EXPECT_EQ(stack->problems(), "");
}

// A disk that reads no log by DMA answers the defaults; its disk aborts
// the download, which the reply reports; malformed downloads never reach it.
TEST_F(AhciDeviceIoctlTest, FirmwareRequestsOnADiskWithoutMicrocodeSupport) {
    start();
    std::vector<uint8_t> out;
    ASSERT_EQ(firmware(1, 40, {}, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(out, 20), 0u);
    EXPECT_EQ(u32(out, 56 + 16), 512u) << "alignment";
    EXPECT_EQ(u32(out, 56 + 20), 131072u) << "maximum";
    EXPECT_EQ(out[56 + 24], 0) << "no slot record in a 40-byte reply";
    ASSERT_EQ(firmware(1, 16, {}, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(out, 20), 5u) << "a reply needs 24 bytes";

    // The shared checks refuse a size past the data buffer; the device's own
    // refuse what the disk's registers cannot carry.
    struct Download {
        const char* what;
        uint64_t offset, size;
        UCHAR status;
        uint32_t returnCode;
    };
    const Download downloads[] = {
        {"a segment the disk aborts", 0, 512, SRB_STATUS_SUCCESS, 7},
        {"a size past the data buffer", 0, 1024, SRB_STATUS_INVALID_REQUEST, 3},
        {"a size near 2^64", 0, ~0ull - 511, SRB_STATUS_INVALID_REQUEST, 3},
        {"a size not in whole blocks", 0, 500, SRB_STATUS_SUCCESS, 3},
        {"an offset beyond 16 bits of blocks", 512ull * 0x10000, 512, SRB_STATUS_SUCCESS, 3},
    };
    for (const Download& d : downloads) {
        ASSERT_EQ(firmware(2, 32 + 512, [&](uint8_t* s) {
            put32(s + 4, 32);
            put64(s + 8, d.offset);
            put64(s + 16, d.size);
            s[24] = 0xFF;
        }, &out), d.status) << d.what;
        EXPECT_EQ(u32(out, 20), d.returnCode) << d.what;
    }
    EXPECT_TRUE(stack->hba().disk(0)->pendingMicrocode().empty());
    EXPECT_EQ(stack->problems(), "");
}

// Head unload: the size query, the unload itself (every drive parks its
// heads, rotating drives refuse media access with BUSY for the caller to
// retry while other commands still reach them), and the resume.
TEST_F(AhciDeviceIoctlTest, HeadUnloadParksTheHeadsHoldsMediaAccessUntilResume) {
    start();
    ASSERT_EQ(units.size(), 2u);
    auto unload = [&](uint32_t operation, std::vector<uint8_t>* out, uint32_t bytes = 68) {
        const hbxos::UnitAddress a = units[0].address;
        return stack->ioctl(a, "TavixATA", 0xC0002000, bytes, [&](uint8_t* b) {
            auto* header = reinterpret_cast<SRB_IO_CONTROL*>(b);
            header->ReturnCode = ULONG(a.path) << 16 | ULONG(a.target) << 8 | a.lun;
            put32(b + 28, operation);
        }, out);
    };
    std::vector<uint8_t> out;
    ASSERT_EQ(unload(0, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(out, 32), 512u) << "the longest unload, in ms";
    EXPECT_EQ(unload(7, &out), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(unload(1, &out, 60), SRB_STATUS_INVALID_REQUEST) << "a buffer shorter than the request";
    EXPECT_FALSE(stack->hba().disk(0)->headsUnloaded());

    ASSERT_EQ(unload(1, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(out, 20), SRB_STATUS_SUCCESS) << "ReturnCode: the request's status";
    EXPECT_TRUE(stack->hba().disk(0)->headsUnloaded());
    EXPECT_TRUE(stack->hba().disk(1)->headsUnloaded());

    uint8_t cdb[16];
    uint8_t block[8 * 512];
    const uint8_t length = rwCdb(cdb, false, false, 0, 8, false);
    EXPECT_EQ(stack->run(units[0].address, cdb, length, block, sizeof block, false), SRB_STATUS_BUSY)
        << "media access waits while the heads are parked";
    const uint8_t testUnitReady[6] = {};
    EXPECT_EQ(stack->run(units[0].address, testUnitReady, 6, nullptr, 0, false), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(stack->hba().disk(0)->headsUnloaded());

    ASSERT_EQ(unload(3, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(stack->run(units[0].address, cdb, length, block, sizeof block, false), SRB_STATUS_SUCCESS);
    EXPECT_FALSE(stack->hba().disk(0)->headsUnloaded()) << "the read loaded the heads again";
    EXPECT_EQ(stack->problems(), "");
}

}  // namespace
