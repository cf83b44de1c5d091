// The attached-device base: kind, feature states and the SET FEATURES the
// discovery would send for them, the transfer-mode choice, the queue depth
// reported upward, and CHECK CONDITION sense. The port is a double of the
// narrow interface the device uses; the device is the smallest concrete
// device over the base, holding its IDENTIFY copy as the real ones do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ahci/AhciRegistry.h"
#include "ahci/AhciSrbExtension.h"
#include "ahci/devices/EndDevice.h"
#include "ahci/devices/EndDevicePort.h"
#include "EndDeviceDoubles.h"
#include "nt/scsi.h"

namespace {

using ahci_test::PortDouble;
using ahci_test::TestDevice;

// The data starts as 256 zero words, so a test names only the words it depends on and each
// validity bit it leaves out reads as clear.
struct Identify {
    UCHAR data[512] = {};
    // Stores the low byte first, as IDENTIFY words are laid out: word(88, 0x203F) puts 0x3F in
    // byte 176 and 0x20 in byte 177. It replaces the whole word and returns the object so that
    // calls chain. The index is not checked and must stay at 255 or below.
    Identify& word(ULONG w, USHORT v) {
        data[2 * w] = static_cast<UCHAR>(v);
        data[2 * w + 1] = static_cast<UCHAR>(v >> 8);
        return *this;
    }
};

TEST(EndDeviceBase, KindFromTheSignature) {
    const struct {
        ULONG signature;
        EndDeviceKind kind;
    } cases[] = {
        {0x00000101, EndDeviceKind::AtaDisk},
        {0xEB140101, EndDeviceKind::Atapi},
        {0x96690101, EndDeviceKind::Unknown},  // a port multiplier
        {0xFFFFFFFF, EndDeviceKind::Unknown},
    };
    for (const auto& c : cases) {
        PortDouble port;
        TestDevice device(&port, c.signature);
        // The constructor already has the signature, yet the kind stays Unknown until IDENTIFY
        // data is accepted. That is why each row needs a fresh device.
        EXPECT_EQ(device.deviceKind(), EndDeviceKind::Unknown);
        Identify id;
        ASSERT_TRUE(device.setIdentifyData(id.data, sizeof id.data));
        EXPECT_EQ(device.deviceKind(), c.kind) << std::hex << c.signature;
    }
}

TEST(EndDeviceBase, FeatureListOrderNamesAndLimit) {
    PortDouble port;
    TestDevice device(&port, kAtaSignature);
    const char* names[] = {"WRITE_CACHE", "DMA_SETUP_FIS_AUTO_ACTIVATE", "DEVICE_INITIATED_POWER_MANAGEMENT",
                           "DEVSLP", "SET_TRANSFER_MODE", "ADVANCED_POWER_MANAGEMENT"};
    // The fifth entry is named SET_TRANSFER_MODE before IDENTIFY data arrives; init with a mode
    // code and subcommand 0x03 gives UDMA_SPEED instead, as the end of this test shows.
    ASSERT_EQ(device.featureCount(), 6u);
    for (ULONG i = 0; i < 6; ++i) EXPECT_STREQ(device.feature(i)->name, names[i]);
    // The count itself is the first index out of range, and it gives null rather than a stale
    // entry.
    EXPECT_EQ(device.feature(6), nullptr);

    AtaFeature extra[6] = {};
    const struct {
        UCHAR count, enable;
        const char* name;
    } more[] = {{0, 0x06, "PUIS"},           {10, 0x10, "HYBRID_HINT"}, {5, 0x10, "ASYNC_NOTIFICATION"},
                {0, 0x95, "MEDIA_STATUS"},   {0, 0xAA, "READ_AHEAD"},   {7, 0x10, "DEVICE_AUTO_PARTIAL_TO_SLUMBER"}};
    for (int i = 0; i < 6; ++i) {
        extra[i].init(more[i].count, more[i].enable, 0);
        EXPECT_STREQ(extra[i].name, more[i].name);
        // Six built-in entries leave room for five more, so i = 0 to 4 are accepted and i = 5 is
        // refused, which leaves the count at 11.
        EXPECT_EQ(device.appendFeature(&extra[i]), i < 5) << i;  // the list holds 11
    }
    EXPECT_EQ(device.featureCount(), 11u);
    AtaFeature odd{};
    odd.init(0, 0x42, 0);
    EXPECT_STREQ(odd.name, "Unknown ata feature");
    // With subcommand 0x03 the count decides the name as well: 0x23 is no known mode, while 0x46
    // below is one, as are 0x20 to 0x22 in TransferModeChoice.
    odd.init(0x23, 0x03, 0x03);
    EXPECT_STREQ(odd.name, "Unknown ata feature");
    odd.init(0x46, 0x03, 0x03);
    EXPECT_STREQ(odd.name, "UDMA_SPEED");
}

TEST(EndDeviceBase, TransferModeChoice) {
    // Bit 2 of word 53 makes word 88 count. Its low byte lists the supported UDMA modes and its
    // high byte the selected one: 0x203F supports 0 to 5, so the code is 0x40 + 5, and bit 13 says
    // that mode 5 is selected. Without word 88 the same reading of word 63 gives 0x20 + mode. When
    // bit 15 of word 62 is set, its own modes come first, and none of those rows counts as
    // selected, even where word 88 says so.
    const struct {
        const char* name;
        Identify id;
        UCHAR code;
        bool selected;
    } cases[] = {
        {"UDMA 0-5, 5 selected", Identify().word(53, 4).word(88, 0x203F), 0x45, true},
        {"UDMA 0-5, 4 selected", Identify().word(53, 4).word(88, 0x103F), 0x45, false},
        {"UDMA 0-3, 3 selected", Identify().word(53, 4).word(88, 0x080F), 0x43, true},
        {"UDMA 0-6, 6 selected", Identify().word(53, 4).word(88, 0x407F), 0x46, true},
        {"word 88 valid but empty", Identify().word(53, 4).word(88, 0x0100), 0x20, true},
        {"no word 88, multiword 2 selected", Identify().word(63, 0x0407), 0x22, true},
        {"no word 88, multiword 1", Identify().word(63, 0x0003), 0x21, false},
        {"neither", Identify(), 0x20, false},
        {"PACKET word 62 with UDMA 4", Identify().word(53, 4).word(88, 0x203F).word(62, 0x8010), 0x44, false},
        {"PACKET word 62 with multiword 1", Identify().word(62, 0x8100), 0x21, false},
        {"PACKET word 62 without modes", Identify().word(53, 4).word(88, 0x2020).word(62, 0x8000), 0x45, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortDouble port;
        TestDevice device(&port, kAtaSignature);
        ASSERT_TRUE(device.setIdentifyData(c.id.data, 512));
        EXPECT_EQ(device.transferModeCode(), c.code);
        const AtaFeature& f = device.transferModeFeature;
        // SET FEATURES with subcommand 0x03 takes the mode in its count field, so the feature's
        // count must be the code chosen above.
        EXPECT_EQ(f.countValue, c.code);
        EXPECT_EQ(f.enableSubcommand, 0x03);
        // Supported and desired are 1 even in the row without any mode, so enabled alone decides
        // whether a command is pending.
        EXPECT_EQ(f.supported, 1);
        EXPECT_EQ(f.desired, 1);
        EXPECT_EQ(f.enabled, c.selected);
        UCHAR sub = 0;
        EXPECT_EQ(f.pendingSubcommand(&sub), !c.selected);
        EXPECT_STREQ(f.name, "UDMA_SPEED");
    }
}

TEST(EndDeviceBase, FeatureStatesFromIdentifySettingsAndPort) {
    // Bit 30 of cap is NCQ and bit 28 the presence switch; cmd has hot-plug in bit 18, an attached
    // switch in 19, cold presence in 20 and external in 21. A hot-plug or external port turns DIPM
    // off, because a sleeping link would hide a removal, unless presence is detected another way.
    // The switch needs both its cap and its cmd bit, as 0x50001F00 with bits 18 and 19 shows. DMA
    // setup auto-activate follows NCQ and its own setting.
    const struct {
        const char* name;
        ULONG cap;
        ULONG cmd;
        LONG dipmSetting;
        LONG dmaSetting;
        LONG devSlpOverride;
        bool portAllowsSleep;
        bool dipmDesired;
        bool dmaDesired;
        bool devSlpSupported;
    } cases[] = {
        {"fixed port", 0x40001F00, 0, 1, 1, 0, true, true, true, false},
        {"hot-plug port", 0x40001F00, 1u << 18, 1, 1, 0, true, false, true, false},
        {"external port", 0x40001F00, 1u << 21, 1, 1, 0, true, false, true, false},
        {"hot-plug port with presence switch", 0x50001F00, 1u << 18 | 1u << 19, 1, 1, 0, true, true, true, false},
        {"switch attached, HBA without it", 0x40001F00, 1u << 18 | 1u << 19, 1, 1, 0, true, false, true, false},
        {"hot-plug port with cold presence", 0x40001F00, 1u << 18 | 1u << 20, 1, 1, 0, true, true, true, false},
        {"DIPM switched off", 0x40001F00, 0, 0, 1, 0, true, false, true, false},
        {"HBA without NCQ", 0x00001F00, 0, 1, 1, 0, true, true, false, false},
        {"auto-activate switched off", 0x40001F00, 0, 1, 0, 0, true, true, false, false},
        {"DevSleep forced on", 0x40001F00, 0, 1, 1, 1, false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortDouble port;
        port.cap = c.cap;
        port.cmd = c.cmd;
        port.deviceSleepAllowed = c.portAllowsSleep;
        port.settingsRecord.dipm[port.number] = c.dipmSetting;
        port.settingsRecord.enableDmaSetupAutoActivate = c.dmaSetting;
        port.settingsRecord.devSlpDeviceOverride[port.number] = c.devSlpOverride;
        TestDevice device(&port, kAtaSignature);
        // Write cache supported and on; DMA setup, DIPM supported and off.
        Identify id;
        // Words 82 and 78 say what is supported, 85 and 79 what is enabled. With these fixed for
        // all rows, a difference between rows comes from the port or the settings.
        id.word(82, 1 << 5).word(85, 1 << 5).word(78, 1 << 2 | 1 << 3).word(79, 0);
        ASSERT_TRUE(device.setIdentifyData(id.data, 512));
        EXPECT_EQ(device.writeCacheFeature.supported, 1);
        EXPECT_EQ(device.writeCacheFeature.enabled, 1);
        EXPECT_EQ(device.dipmFeature.supported, 1);
        EXPECT_EQ(device.dipmFeature.desired, c.dipmDesired);
        EXPECT_EQ(device.dipmFeature.enabled, 0);
        EXPECT_EQ(device.dmaSetupAutoActivateFeature.supported, 1);
        EXPECT_EQ(device.dmaSetupAutoActivateFeature.desired, c.dmaDesired);
        // The two DevSleep states are independent: the override makes it supported although
        // IDENTIFY does not claim it, while desired follows the port alone. The last row has
        // supported 1 with desired 0.
        EXPECT_EQ(device.devSleepFeature.supported, c.devSlpSupported);
        EXPECT_EQ(device.devSleepFeature.desired, c.portAllowsSleep);
        EXPECT_EQ(device.apmFeature.supported, 0);
        EXPECT_EQ(device.apmFeature.desired, 1);  // EnableAPM absent (-1) counts as on
    }
}

TEST(EndDeviceBase, PendingSetFeaturesFollowDesiredAndEnabled) {
    // A command is due only for a supported feature whose desired and enabled states differ. {1,
    // 1, 0} sends the enable subcommand 0x10 and {1, 0, 1} the disable subcommand 0x90; without
    // support a difference is ignored.
    const struct {
        UCHAR supported, desired, enabled;
        bool sends;
        UCHAR subcommand;
    } cases[] = {
        {1, 1, 1, false, 0}, {1, 1, 0, true, 0x10}, {1, 0, 1, true, 0x90},
        {1, 0, 0, false, 0}, {0, 1, 0, false, 0},   {0, 0, 1, false, 0},
    };
    for (const auto& c : cases) {
        AtaFeature f{};
        f.init(3, 0x10, 0x90);
        f.supported = c.supported;
        f.desired = c.desired;
        f.enabled = c.enabled;
        UCHAR sub = 0;
        EXPECT_EQ(f.pendingSubcommand(&sub), c.sends);
        if (c.sends) {
            EXPECT_EQ(sub, c.subcommand);
        }
    }
}

TEST(EndDeviceBase, QueueDepthReportedUpward) {
    // The reported depth is the smaller of two counts, each stored minus one: the device's in word
    // 75 bits 4:0 and the HBA's slots in cap bits 12:8. Word 75 = 31 means 32, but cap 0x40000700
    // has 7 + 1 = 8 slots, so 8 is reported. 0xFFE3 masks to 3 and gives 4.
    const struct {
        USHORT word75;
        ULONG cap;
        ULONG reported;
    } cases[] = {
        {31, 0x40001F00, 32},  // 32 slots
        {31, 0x40000700, 8},   // 8 slots
        {0, 0x40001F00, 1},
        {0xFFE3, 0x40001F00, 4},  // only bits 4:0 count
    };
    for (const auto& c : cases) {
        PortDouble port;
        port.cap = c.cap;
        TestDevice device(&port, kAtaSignature);
        Identify id;
        id.word(75, c.word75);
        ASSERT_TRUE(device.setIdentifyData(id.data, 512));
        device.updateQueueDepth();
        ASSERT_EQ(port.reportedDepths.size(), 1u);
        EXPECT_EQ(port.reportedDepths[0], c.reported);
    }
    PortDouble refusing;
    // The double records the depth even when it refuses it, so a size of 1 below shows one attempt
    // and no retry.
    refusing.queueDepthAccepted = false;
    TestDevice device(&refusing, kAtaSignature);
    device.updateQueueDepth();  // traced, nothing else
    EXPECT_EQ(refusing.reportedDepths.size(), 1u);
}

TEST(EndDeviceBase, SetFeaturesThroughTheInternalSlot) {
    // The count goes out as given except when APM is enabled (subcommand 0x05) at level 3: there
    // the port's exit level replaces it, so 0xFE becomes 200, or 128 when the setting is absent
    // (-1). At level 2 the caller's 0x80 stays, and switching APM off (0x85) keeps its count of 0.
    const struct {
        const char* name;
        LONG osLevel;
        LONG exitLevel;
        UCHAR count, subcommand;
        UCHAR sentCount;
    } cases[] = {
        {"DIPM on", 3, -1, 3, 0x10, 3},
        {"APM before connected standby", 2, 200, 0x80, 0x05, 0x80},
        {"APM with connected standby, level absent", 3, -1, 0xFE, 0x05, 128},
        {"APM with connected standby, level set", 3, 200, 0xFE, 0x05, 200},
        {"APM off", 3, 200, 0, 0x85, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortDouble port;
        port.level = c.osLevel;
        port.settingsRecord.exitCsApmLevel[port.number] = c.exitLevel;
        TestDevice device(&port, kAtaSignature);
        EXPECT_TRUE(device.sendSetFeatures(c.count, c.subcommand));
        ASSERT_EQ(port.issued.size(), 1u);
        const std::vector<UCHAR>& fis = port.issued[0];
        // 0x27 is a host-to-device register FIS, 0x80 marks it as carrying a command and 0xEF is
        // SET FEATURES.
        EXPECT_EQ(fis[kFisType], 0x27);
        EXPECT_EQ(fis[kFisFlags], 0x80);
        EXPECT_EQ(fis[kFisCommand], 0xEF);
        EXPECT_EQ(fis[kFisFeatures], c.subcommand);
        EXPECT_EQ(fis[kFisCount], c.sentCount);
    }
}

TEST(EndDeviceBase, IdentifyAndLogPageCopiesAreBounded) {
    PortDouble port;
    {
        // The inner scope destroys the device before the port, so that the count of FIS clears can
        // be read both before and after the destructor.
        TestDevice device(&port, kAtaSignature);
        Identify id;
        // The last word is the marker: it reads 0xA5A5 only if the copy reached byte 511, and 0
        // after a refused call.
        id.word(255, 0xA5A5);
        EXPECT_FALSE(device.setIdentifyData(id.data, 511));
        EXPECT_FALSE(device.setIdentifyData(nullptr, 512));
        EXPECT_EQ(device.word(255), 0);
        // The array behind this pointer has only 512 bytes, so a copy that trusted the 4096 would
        // read past it.
        EXPECT_TRUE(device.setIdentifyData(id.data, 4096));  // a longer buffer gives its first 512 bytes
        EXPECT_EQ(device.word(255), 0xA5A5);
        UCHAR page[512] = {};
        // Only the low five bits are the minimum assert time, so 0xEA must come back as 0x0A; the
        // next byte is the exit timeout, taken whole.
        page[48] = 0xEA;
        page[49] = 20;
        EXPECT_FALSE(device.setSataLogPage(page, 100));
        EXPECT_TRUE(device.setSataLogPage(page, 512));
        EXPECT_EQ(device.devSlpMinAssertTime(), 0x0A);
        EXPECT_EQ(device.devSlpExitTimeout(), 20);
        EXPECT_EQ(port.fisClears, 0);
    }
    EXPECT_EQ(port.fisClears, 1);  // the device's registers go with it
}

TEST(EndDeviceBase, CheckConditionSenseNeedsAFullBuffer) {
    // Fixed sense takes 18 bytes and is written whole or not at all. At 32 the rest of the buffer
    // is zeroed and the length cut to 18; at 14, or without a buffer, the length becomes 0 and
    // only the CHECK CONDITION status tells of the error.
    const struct {
        UCHAR bufferLength;
        bool withBuffer;
        bool sense;
    } cases[] = {{18, true, true}, {32, true, true}, {14, true, false}, {18, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.bufferLength));
        UCHAR buffer[32];
        std::memset(buffer, 0xCC, sizeof buffer);
        SCSI_REQUEST_BLOCK srb{};
        srb.SenseInfoBuffer = c.withBuffer ? buffer : nullptr;
        srb.SenseInfoBufferLength = c.bufferLength;
        srb.SrbStatus = SRB_STATUS_PENDING;
        EXPECT_EQ(EndDevice::setCheckConditionSense(&srb, 7, 0x20, 0x02), c.sense);
        EXPECT_EQ(srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        if (c.sense) {
            EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
            EXPECT_EQ(srb.SenseInfoBufferLength, 18);
            // Byte 2 is the sense key, byte 7 the additional length (18 - 8 = 10), and bytes 12
            // and 13 the additional code and its qualifier.
            const UCHAR expected[18] = {0x70, 0, 7, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x02, 0, 0, 0, 0};
            EXPECT_EQ(std::memcmp(buffer, expected, 18), 0);
            for (int i = 18; i < c.bufferLength; ++i) EXPECT_EQ(buffer[i], 0) << i;
        } else {
            EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ERROR);
            EXPECT_EQ(srb.SenseInfoBufferLength, 0);
            EXPECT_EQ(buffer[0], 0xCC);
        }
    }
}

}  // namespace
