// Doubles for the attached-device tests: the port as the device sees it, and
// the smallest concrete device over the base.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ahci/AhciRegistry.h"
#include "ahci/AhciSrbExtension.h"
#include "ahci/devices/EndDevice.h"
#include "ahci/devices/EndDevicePort.h"

namespace ahci_test {

// A port as the device sees it: registers and settings of the port's own
// making, internal commands recorded instead of sent.
class PortDouble final : public EndDevicePort {
public:
    // Without this the record would be all zeros, and settings whose default is not 0, such as -1
    // for absent, would look as if someone had stored 0.
    PortDouble() { settingsRecord.setDefaults(); }

    UCHAR portNumber() const override { return number; }
    // Hands out the live record, so a test can change settingsRecord and the next call sees it.
    const AhciRegistrySettings& settings() const override { return settingsRecord; }
    ULONG hbaCapabilities() const override { return cap; }
    ULONG portCommand() const override { return cmd; }
    bool allowsDeviceSleep() const override { return deviceSleepAllowed; }
    LONG osLevel() const override { return level; }
    bool issueInternalCommand(const UCHAR* fis, ULONG prdEntries, ULONG byteCount) override {
        // Copies kCommandFisBytes bytes, so the record outlives the caller's buffer, which must be
        // at least that long.
        issued.emplace_back(fis, fis + kCommandFisBytes);
        EXPECT_EQ(prdEntries, 1u);
        EXPECT_EQ(byteCount, 0u);
        return true;
    }
    void clearLastRegisterFis() override { ++fisClears; }
    bool setUnitQueueDepth(ULONG depth) override {
        // The depth is recorded even when queueDepthAccepted makes the call report failure.
        reportedDepths.push_back(depth);
        return queueDepthAccepted;
    }

    UCHAR number = 2;
    AhciRegistrySettings settingsRecord{};
    // Bits 8 to 12 hold the slot count less one: 0x1F is 31, so 32 slots. Bit 30 is NCQ.
    ULONG cap = 0x4000'1F00;  // NCQ, 32 slots
    ULONG cmd = 0;
    bool deviceSleepAllowed = true;
    LONG level = 2;
    bool queueDepthAccepted = true;
    std::vector<std::vector<UCHAR>> issued;
    std::vector<ULONG> reportedDepths;
    int fisClears = 0;
};

class TestDevice final : public EndDevice {
public:
    TestDevice(EndDevicePort* p, ULONG sig) : EndDevice(p, sig) {}
    bool supportsHipm() const override { return word(76) >> 9 & 1; }
    bool supportsDipm() const override { return word(78) >> 3 & 1; }
    UCHAR* sataLogPage() override { return logPage; }
    ULONG sataLogPageSize() const override { return sizeof logPage; }
    UCHAR devSlpExitTimeout() const override { return logPage[49]; }
    // The mask keeps the low five bits, so the result is 0 to 31.
    UCHAR devSlpMinAssertTime() const override { return logPage[48] & 0x1F; }
    UCHAR* identifyData() override { return identify; }
    ULONG identifyDataSize() const override { return sizeof identify; }
    ULONG identifyQueueDepth() const override { return word(75) & 0x1F; }
    void startRequest(SCSI_REQUEST_BLOCK*) override {}
    // Both ends are included; a zeroed identify buffer therefore counts as not rotational.
    bool isRotational() const override { return word(217) >= 0x0401 && word(217) <= 0xFFFE; }
    bool supportsHostAutoPartialToSlumber() const override { return word(76) >> 13 & 1; }

    // Words are stored low byte first: word 78 is bytes 156 and 157. The index must stay below
    // 256, as nothing checks it.
    USHORT word(ULONG w) const { return static_cast<USHORT>(identify[2 * w] | identify[2 * w + 1] << 8); }

    UCHAR identify[512] = {};
    UCHAR logPage[512] = {};
};

}  // namespace ahci_test
