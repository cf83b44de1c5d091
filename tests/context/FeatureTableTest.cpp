// The firmware feature table: records from a legacy option ROM, from UEFI ACPI
// tables or from nowhere, decoded into feature switches, and the version
// records the driver reports.
#include <cstring>
#include <vector>

#include "ContextFixture.h"

namespace contexttest {
namespace {

using hbxhw::firmware::Fixture;

// Puts only the controller on the bus; each test installs its own firmware and then joins, since
// the table is read during the join.
class FeatureTableTest : public ContextTest {
protected:
    FeatureTableTest() { addController(kPlainDevice); }

    // Firmware goes in before the join because a table already loaded would not reflect it. On
    // success the new extension is the last entry of extensions_, which is why tests release
    // extensions_.back().
    PlatformContext* load(const hbxhw::firmware::PlatformFirmwareSpec& spec) {
        hbxhw::firmware::installPlatformFirmware(spec);
        return join(adapter(), portConfig());
    }

    // The full-featured record the tests start from; several replace single words such as
    // attributes or features before loading. The identity matches the controller from the
    // constructor.
    static hbxhw::firmware::PlatformFirmwareSpec spec(Fixture fixture) {
        hbxhw::firmware::PlatformFirmwareSpec s;
        s.fixture = fixture;
        s.vendorId = kVendor;
        s.deviceId = kPlainDevice;
        s.version.raidLevels = 0x0013;     // RAID 0, 1, 5
        s.version.stripSizes = 0x0040;     // 128 KiB
        s.version.attributes = 1u << 26;   // >= 2 TB disks
        s.version.capabilities = 1u << 6;  // PCIe remapping
        s.version.features = (1u << 6) | (1u << 9);  // read patrol, hybrid hints
        s.oemPayload = {'H', 'B', 'X', '!'};
        return s;
    }

    // Bits count from the lowest bit of the byte at offset, as in a little-endian word. Bit 20 at
    // offset 34 is therefore byte 36, mask 0x10.
    static bool outputBit(const UCHAR* record, size_t offset, unsigned bit) {
        return (record[offset + bit / 8] >> (bit % 8) & 1) != 0;
    }
};

// Adds the 38 record bytes modulo 256. A record with a valid checksum gives 0.
static uint8_t sum(const UCHAR* r) {
    uint8_t s = 0;
    for (int i = 0; i < 38; ++i) s = static_cast<uint8_t>(s + r[i]);
    return s;
}

TEST_F(FeatureTableTest, SwitchesDecodedFromEachFixture) {
    struct Case {
        Fixture fixture;
        ULONG source;
    } cases[] = {{Fixture::LegacyRom, 1}, {Fixture::UefiTables, 2}, {Fixture::None, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fixture));
        // All rounds share one machine, so the memory and the registry's ACPI key are wiped first.
        // Otherwise the last round, which installs nothing, could still find the tables of the
        // round before.
        hbxos::Firmware::current().clearMemory();
        hbxos::Registry::current().deleteKey(hbxos::Registry::kAcpiRsdtKey);
        PlatformContext* ctx = load(spec(c.fixture));
        ASSERT_NE(ctx, nullptr);
        const FeatureTable& t = ctx->featureTable;
        EXPECT_EQ(t.source, c.source);
        bool found = c.fixture != Fixture::None;
        EXPECT_EQ(t.verRecordFound, found ? 1 : 0);
        // Decoded switches.
        EXPECT_EQ(t.switches[0].present, found);   // RAID 0
        // The RAID word 0x13 has bits 0, 1 and 4 set, which appear as switches 0, 1 and 4; bit 2
        // is clear, so switch 2 stays absent.
        EXPECT_EQ(t.switches[1].present, found);   // RAID 1
        EXPECT_EQ(t.switches[2].present, 0);       // RAID 10 not offered
        EXPECT_EQ(t.switches[4].present, found);   // RAID 5
        EXPECT_EQ(t.switches[12].present, found);  // strip bit 6
        EXPECT_EQ(t.switches[23].present, found);  // attribute 26
        EXPECT_EQ(t.switches[49].present, found);  // capability 6
        EXPECT_EQ(t.switches[41].present, found);  // feature 6
        EXPECT_EQ(t.switches[48].present, 1);      // feature 9, or no record at PASSIVE_LEVEL
        // These switches follow from a table having been found, not from bits in the record: the
        // edge cases below see them present even with a record length of 0.
        for (int n : {35, 40, 42, 43, 44, 59, 60, 61}) EXPECT_EQ(t.switches[n].present, found) << n;
        EXPECT_EQ(t.switches[32].present, 0);
        // The vendor payload rides along with the version record.
        EXPECT_EQ(t.vendorPayloadFound, found ? 1 : 0);
        if (found) {
            EXPECT_EQ(t.vendorPayloadLength, 4u);
            EXPECT_EQ(std::memcmp(t.vendorPayload, "HBX!", 4), 0);
        }
        // Output records: fixed header, valid checksum.
        UCHAR out[38];
        ctx->featureTable.getVerRecord2(out);
        EXPECT_EQ(std::memcmp(out, "$VER", 4), 0);
        EXPECT_EQ(sum(out), 0);
        ctx->featureTable.getVerRecord1(out);
        EXPECT_EQ(sum(out), 0);
        // Every physical range mapped while searching for the records must have been unmapped
        // again.
        EXPECT_EQ(hbxos::Firmware::current().liveMappings(), 0u);
        PlatformContext::release(extensions_.back());
        // Taken off the list by hand because the fixture's destructor releases whatever is still
        // on it, and this extension has already been released.
        extensions_.pop_back();
    }
}

TEST_F(FeatureTableTest, OutputRecordWithEverySwitchClearIsTheGoldenRecord) {
    PlatformContext* ctx = load(spec(Fixture::None));
    ASSERT_NE(ctx, nullptr);
    UCHAR out[38];
    // Loading without firmware still leaves switch 48 present, so the whole array is wiped to get
    // a record with no switch set.
    std::memset(ctx->featureTable.switches, 0, sizeof(ctx->featureTable.switches));
    // Cleared after the switches were edited, so that the record is built from the edited values.
    ctx->featureTable.verOutput2Built = 0;
    ctx->featureTable.getVerRecord2(out);
    // The 38 bytes add up to 512, a multiple of 256, so the expected record itself passes the
    // checksum rule.
    const UCHAR golden[38] = {'$', 'V', 'E', 'R', 2, 2, 21, 0, 0, 0, 0, 0, 0x09, 0x04, 38, 0x8F, 0, 0, 0,
                              0,   6,   0,   8,   0, 2, 4,  0, 0, 0, 0, 0, 0,    0,    0,  0,    0,    0, 0};
    EXPECT_EQ(std::memcmp(out, golden, 38), 0);
}

// Changes one condition at a time on switch 41, which reports as bit 6 of the feature word at
// offset 34. Loading leaves it present but neither allowed nor enabled.
TEST_F(FeatureTableTest, OutputBitsNeedAllowedAndForTypeTwoPresentAndEnabled) {
    PlatformContext* ctx = load(spec(Fixture::UefiTables));
    ASSERT_NE(ctx, nullptr);
    FeatureTable& t = ctx->featureTable;
    UCHAR out[38];
    t.switches[41].enabled = 1;  // present, enabled, not allowed
    t.verOutput1Built = t.verOutput2Built = 0;
    t.getVerRecord2(out);
    EXPECT_FALSE(outputBit(out, 34, 6));
    t.getVerRecord1(out);
    // Being present and enabled is not enough for either record type while allowed is 0.
    EXPECT_FALSE(outputBit(out, 34, 6));
    t.switches[41].allowed = 1;
    t.verOutput1Built = t.verOutput2Built = 0;
    t.getVerRecord2(out);
    EXPECT_TRUE(outputBit(out, 34, 6));
    EXPECT_EQ(sum(out), 0);
    t.switches[61].allowed = 1;  // switch 61 reports in feature bit 20
    // Only the type 1 record is read for switch 61, so only its built flag needs clearing.
    t.verOutput1Built = 0;
    t.getVerRecord1(out);
    EXPECT_TRUE(outputBit(out, 34, 20));
}

// Separates a table that is found but holds no usable record (source 2, length 0) from one that is
// rejected outright (source 0). One byte more than the 38-byte record is enough for rejection.
TEST_F(FeatureTableTest, UefiTableEdgeCases) {
    using hbxhw::firmware::UefiTable;
    hbxhw::firmware::VersionRecord v;
    v.raidLevels = 0x1;
    struct Case {
        const char* name;
        UefiTable table;
        ULONG source;
        ULONG length;
    } cases[] = {
        {"data offset beyond the table", {hbxhw::firmware::kVersionTableGuid, v.bytes(), 200}, 2, 0},
        {"39 data bytes", {hbxhw::firmware::kVersionTableGuid, [&] { auto b = v.bytes(); b.push_back(0); return b; }()}, 0, 0},
        {"exact record", {hbxhw::firmware::kVersionTableGuid, v.bytes()}, 2, 38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hbxos::Firmware::current().clearMemory();
        hbxhw::firmware::installUefiTables({c.table}, true, 1);
        PlatformContext* ctx = join(adapter(), portConfig());
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->featureTable.source, c.source);
        if (c.source == 2) {
            EXPECT_EQ(ctx->featureTable.verRecordLength, c.length);
            // With the data offset out of range no record bit is decoded, so switch 0 is absent
            // although the table counts as the source.
            EXPECT_EQ(ctx->featureTable.switches[0].present, c.length != 0 ? 1 : 0);
            for (int n : {35, 40, 42, 43, 44, 59, 60, 61}) EXPECT_EQ(ctx->featureTable.switches[n].present, 1);
        }
        // Releases the context and takes it off the list, so the next round starts with no user
        // left from this one.
        leave(extensions_.back());
    }
}

TEST_F(FeatureTableTest, RootTableClaimingMoreThanItsCopyIsWalkedOnlyAsFarAsTheCopy) {
    hbxhw::firmware::VersionRecord v;
    // 200 entries claimed (more than an 8-bit index or the copy allows); the copy bounds the walk.
    hbxhw::firmware::installUefiTables({{hbxhw::firmware::kVersionTableGuid, v.bytes()}}, false, 0, 36 + 4 * 300);
    PlatformContext* ctx = join(adapter(), portConfig());
    ASSERT_NE(ctx, nullptr);
    // The walk must still reach the real entry within the copy, so the bound may not turn into a
    // refusal of the whole table.
    EXPECT_EQ(ctx->featureTable.source, 2u);
    EXPECT_EQ(hbxos::Firmware::current().liveMappings(), 0u);
}

// Rebuild on hot insert and read patrol are offered by the firmware but off
// until the engine turns them on where the platform allows them: the table
// itself allows and enables neither, whatever the firmware and the registry
// say, and reports neither as on.
TEST_F(FeatureTableTest, RebuildOnHotInsertAndReadPatrolAreOffAsLoaded) {
    auto& registry = hbxos::Registry::current();
    for (Fixture fixture : {Fixture::LegacyRom, Fixture::UefiTables, Fixture::None}) {
        SCOPED_TRACE(static_cast<int>(fixture));
        hbxos::Firmware::current().clearMemory();
        hbxos::Registry::current().deleteKey(hbxos::Registry::kAcpiRsdtKey);
        // Both registry values ask for the features. They are set in every round so that the zeros
        // expected below hold against the strongest request.
        registry.setDword(registry.adapterParametersKey(true), "ReadPatrol", 1);
        registry.setDword(registry.adapterParametersKey(true), "RebuildOnHotInsert", 1);
        auto s = spec(fixture);
        // Replaces the whole feature word from spec(), so bit 9 is gone and only these two
        // features are offered.
        s.version.features = (1u << 5) | (1u << 6);  // ROHI, read patrol
        PlatformContext* ctx = load(s);
        ASSERT_NE(ctx, nullptr);
        FeatureTable& t = ctx->featureTable;
        const UCHAR offered = fixture != Fixture::None ? 1 : 0;
        for (ULONG n : {kSwitchRebuildOnHotInsert, kSwitchReadPatrol}) {
            SCOPED_TRACE(n);
            // Present follows the firmware alone: 1 for both firmware kinds and 0 without any.
            EXPECT_EQ(t.switches[n].present, offered);
            EXPECT_EQ(t.switches[n].allowed, 0);
            EXPECT_EQ(t.switches[n].enabled, 0);
        }
        UCHAR out[38];
        // Both records are rebuilt, since the type 1 record depends on allowed while type 2 also
        // needs present and enabled.
        t.verOutput1Built = t.verOutput2Built = 0;
        t.getVerRecord2(out);
        EXPECT_FALSE(outputBit(out, 34, 5));
        EXPECT_FALSE(outputBit(out, 34, 6));
        t.getVerRecord1(out);
        EXPECT_FALSE(outputBit(out, 34, 5));
        EXPECT_FALSE(outputBit(out, 34, 6));
        leave(extensions_.back());
    }
}

// Either source is enough to make switch 22 present: a registry value of 1 or attribute bit 25. A
// registry value of 0 does not take away what the firmware offers, and 0xFFFFFFFF does not count
// as a request.
TEST_F(FeatureTableTest, RegistryOverridesMakeTheirSwitchesPresent) {
    struct Case {
        uint32_t nvmSupport;
        uint32_t attributes;
        UCHAR expected;
    } cases[] = {{1, 0, 1}, {0, 1u << 25, 1}, {0, 0, 0}, {0xFFFFFFFF, 0, 0}};
    auto& registry = hbxos::Registry::current();
    for (const auto& c : cases) {
        hbxos::Firmware::current().clearMemory();
        registry.setDword(registry.adapterParametersKey(true), "NVMSupport", c.nvmSupport);
        auto s = spec(Fixture::LegacyRom);
        // Replaces the attributes of spec(), so that bit 25 is the only attribute a case can bring
        // in.
        s.version.attributes = c.attributes;
        PlatformContext* ctx = load(s);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->featureTable.switches[22].present, c.expected) << c.nvmSupport;
        leave(extensions_.back());
    }
}

// The platform's feature set says whether the cache may be used, the set its set-up
// configured whether it is turned on; either missing or short leaves the switch as the
// version record alone makes it, and neither can offer a cache the record does not name.
TEST_F(FeatureTableTest, FirmwareFeatureSetsAllowAndEnableTheCacheSwitch) {
    const GUID platformVendor = {0x193DFEFA, 0xA445, 0x4302, {0x99, 0xD8, 0xEF, 0x3A, 0xAD, 0x1A, 0x04, 0xC6}};
    const GUID configuredVendor = {0xCA2FC9C8, 0x71E7, 0x4F72, {0xB4, 0x33, 0xC2, 0x84, 0x45, 0x6F, 0xF7, 0x2B}};
    using Bytes = std::vector<uint8_t>;
    // The rows that withhold the feature differ from these two sets in one byte: byte 1 of the
    // platform set, or byte 5 of the configured set, is 0x00 instead of 0x02.
    const Bytes platformNvm = {0x13, 0x02, 0, 0x80};
    const Bytes configuredNvm = {0, 0, 0, 0, 0x33, 0x02, 0, 0};
    // Allowed needs more than the platform set: with the configured set missing two bytes, allowed
    // is 0 as well, not just enabled. Lengths must match exactly, 4 bytes for the platform set and
    // 8 for the configured one, so a set one byte too long is ignored too.
    struct Case {
        const char* what;
        uint32_t attributes;
        Bytes platform;  // empty: no variable
        Bytes configured;
        UCHAR present, allowed, enabled;
    } cases[] = {
        {"offered and turned on", 1u << 25, platformNvm, configuredNvm, 1, 1, 1},
        {"turned off in set-up", 1u << 25, platformNvm, {0, 0, 0, 0, 0x33, 0x00, 0, 0}, 1, 1, 0},
        {"not the platform's", 1u << 25, {0x13, 0x00, 0, 0x80}, configuredNvm, 1, 0, 0},
        {"no record bit", 0, platformNvm, configuredNvm, 0, 0, 0},
        {"no variables", 1u << 25, {}, {}, 1, 0, 0},
        {"a short configured set", 1u << 25, platformNvm, {0, 0, 0, 0, 0x33, 0x02}, 1, 0, 0},
        {"a long platform set", 1u << 25, {0x13, 0x02, 0, 0x80, 0}, configuredNvm, 1, 0, 0},
    };
    auto& firmware = hbxos::Firmware::current();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        firmware.clearMemory();
        // The variables are deleted in addition to wiping memory, so that a case with an empty set
        // does not inherit the one from the case before.
        firmware.deleteVariable(platformVendor, u"HbxJoxD");
        firmware.deleteVariable(configuredVendor, u"TavixHbxFeatures");
        if (!c.platform.empty()) firmware.setVariable(platformVendor, u"HbxJoxD", c.platform, 6);
        if (!c.configured.empty()) firmware.setVariable(configuredVendor, u"TavixHbxFeatures", c.configured, 6);
        auto s = spec(Fixture::UefiTables);
        s.version.attributes = c.attributes;
        PlatformContext* ctx = load(s);
        ASSERT_NE(ctx, nullptr);
        const featureSwitch& nvm = ctx->featureTable.switches[kSwitchNvmSupport];
        EXPECT_EQ(nvm.present, c.present);
        EXPECT_EQ(nvm.allowed, c.allowed);
        EXPECT_EQ(nvm.enabled, c.enabled);
        // The reported record shows the cache only where all three say so.
        UCHAR out[38];
        ctx->featureTable.getVerRecord2(out);
        // Bit 25 of the word at offset 26 is byte 29, mask 0x02. Comparing with enabled alone is
        // enough here, because the one row that expects enabled also expects present and allowed.
        EXPECT_EQ(outputBit(out, 26, 25), c.enabled != 0);
        leave(extensions_.back());
    }
}

// The version record and the vendor payload are looked up separately: the option ROM supplies the
// first, so source stays 1, while its 9-byte vendor record is passed over and the payload "ue"
// comes from the UEFI table.
TEST_F(FeatureTableTest, OemRecordTooShortFallsBackToTheUefiTable) {
    hbxhw::firmware::OptionRomImage image;
    image.vendorId = kVendor;
    image.deviceId = kPlainDevice;
    hbxhw::firmware::VersionRecord v;
    image.records.push_back({0x100, v.bytes()});
    image.records.push_back({0x200, hbxhw::firmware::oemRecord({'x'}, -5)});  // total length 9
    hbxhw::firmware::installOptionRomWindow({image});
    hbxhw::firmware::installUefiTables({{hbxhw::firmware::kVendorTableGuid, hbxhw::firmware::oemRecord({'u', 'e'})}});
    PlatformContext* ctx = join(adapter(), portConfig());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->featureTable.source, 1u);
    EXPECT_EQ(ctx->featureTable.vendorPayloadFound, 1);
    EXPECT_EQ(ctx->featureTable.vendorPayloadLength, 2u);
    EXPECT_EQ(std::memcmp(ctx->featureTable.vendorPayload, "ue", 2), 0);
}

TEST_F(FeatureTableTest, OptionRomRecordsReachingPastTheWindowAreNotRead) {
    hbxhw::firmware::OptionRomImage image;
    image.vendorId = kVendor;
    // The image starts 512 bytes before the end of the window but claims 8 * 512 = 4096 bytes, so
    // its own size cannot serve as the limit.
    image.offsetInWindow = hbxhw::firmware::kRomWindowBytes - 512;
    image.sizeIn512 = 8;  // claims to reach beyond the window
    hbxhw::firmware::VersionRecord v;
    // Only 20 bytes remain from here to the end of the window: enough for the four-byte signature,
    // too few for the 38-byte record.
    image.records.push_back({512 - 20, v.bytes()});  // the signature fits, the record does not
    hbxhw::firmware::installOptionRomWindow({image});
    PlatformContext* ctx = join(adapter(), portConfig());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->featureTable.source, 0u);
    EXPECT_EQ(ctx->featureTable.verRecordFound, 0);
    // A record that could not be read must not block dump resume either; the result is the same as
    // with no ROM at all.
    EXPECT_TRUE(firmwareAllowsDumpResume());
}

// Resume is refused only for a ROM record older than build 1145, so 1144 and 1145 sit on either
// side of the limit. Build 1000 passes in the last case because its length byte is 40 rather than
// 38 and the record does not count.
TEST_F(FeatureTableTest, DumpResumeFollowsTheRomBuild) {
    struct Case {
        bool rom;
        uint16_t build;
        uint8_t lengthByte;
        bool expected;
    } cases[] = {{false, 0, 38, true}, {true, 1144, 38, false}, {true, 1145, 38, true}, {true, 1000, 40, true}};
    for (const auto& c : cases) {
        hbxos::Firmware::current().clearMemory();
        if (c.rom) {
            hbxhw::firmware::OptionRomImage image;
            image.vendorId = kVendor;
            // The device differs from the controller on the bus and the build limit still applies,
            // so matching the vendor is enough.
            image.deviceId = 0x9999;  // any device of the maker
            hbxhw::firmware::VersionRecord v;
            v.romBuild = c.build;
            v.lengthByte = c.lengthByte;
            image.records.push_back({0x80, v.bytes()});
            hbxhw::firmware::installOptionRomWindow({image});
        }
        // The check reads the firmware directly and needs no joined context, so the loop has
        // nothing to release.
        EXPECT_EQ(firmwareAllowsDumpResume(), c.expected) << c.build;
    }
}

TEST_F(FeatureTableTest, CrashdumpInstanceUsesFixedSwitches) {
    // The mode must be set before the table is constructed and loaded, because it decides whether
    // firmware is consulted or fixed values are used.
    setMode(OperatingMode::CrashdumpHibernate);
    FeatureTable table(nullptr);
    table.load(kPlainDevice, nullptr);
    // Back to normal before the checks; they read only the local table, which keeps what load()
    // put there.
    setMode(OperatingMode::Normal);
    EXPECT_EQ(table.source, 0u);
    EXPECT_EQ(table.switches[0].present, 1);
    EXPECT_EQ(table.switches[3].present, 0);
    EXPECT_EQ(table.switches[50].present, 1);
    // Differs from a normal instance without firmware, where switch 48 is present.
    EXPECT_EQ(table.switches[48].present, 0);
    // After load() both output records already count as built, unlike in the tests above, which
    // clear these flags to have them made again.
    EXPECT_EQ(table.verOutput1Built, 1);
    EXPECT_EQ(table.verOutput2Built, 1);
}

}  // namespace
}  // namespace contexttest
