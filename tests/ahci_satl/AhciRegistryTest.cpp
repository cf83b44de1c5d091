// The AHCI settings as the controller reads them from the stand-in registry
// through the platform's reader: names, bounds, defaults, and the per-drive
// DevSleep lists with their serial-number matching.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EndDeviceDoubles.h"
#include "ahci/AhciRegistry.h"
#include "ahci/AhciSrbExtension.h"
#include "os/registry/Registry.h"
#include "platform/RegistryParameters.h"
#include "services/ServicesFixture.h"

using hbxos::Registry;

namespace {

// The path is asked for on each call and not kept, so writes and deletes go to whichever registry
// is current at that moment.
std::string parametersKey() { return Registry::current().adapterParametersKey(true); }

// Builds the raw bytes of a REG_MULTI_SZ value: each UTF-16 unit low byte first, a two-byte NUL
// after each string, and one more to end the list. {u"KEY 5"} becomes 10 + 2 + 2 = 14 bytes; an
// empty vector leaves just the closing NUL.
std::vector<uint8_t> multiString(const std::vector<std::u16string>& strings) {
    std::vector<uint8_t> data;
    for (const auto& s : strings) {
        for (char16_t c : s) {
            data.push_back(static_cast<uint8_t>(c & 0xFF));
            data.push_back(static_cast<uint8_t>(c >> 8));
        }
        data.push_back(0);
        data.push_back(0);
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

class AhciRegistryTest : public services_test::ServicesTest {
protected:
    // The base is constructed first, so adapter and owner exist by the time the reader is
    // initialized with them in the body.
    explicit AhciRegistryTest(OperatingMode mode = OperatingMode::Normal) : ServicesTest({}, mode) {
        params.init(adapter, &owner);
    }
    // This body runs before the base is torn down, so the reader is destroyed while adapter and
    // owner still exist.
    ~AhciRegistryTest() override { params.destroy(); }

    void setDword(const std::string& name, uint32_t v) { Registry::current().setDword(parametersKey(), name, v); }
    void setList(const std::string& name, const std::vector<std::u16string>& strings) {
        Registry::current().setValue(parametersKey(), name, REG_MULTI_SZ, multiString(strings));
    }
    // Reads the registry as it stands at the call, so a test must store its values first. The
    // record starts zeroed, which means the -1 and 75 that tests expect for absent values must
    // come from load() itself.
    AhciRegistrySettings load(ULONG controller = 1) {
        AhciRegistrySettings s{};
        s.load(controller, &params);
        return s;
    }

    RegistryParameters params{};
};

// The pointer to a member array lets one loop check many fields of the same shape. When stored is
// false, value is not written and shows up just in the trace text.
struct PortCase {
    const char* name;
    LONG (AhciRegistrySettings::*field)[kAhciMaxPorts];
    bool stored;
    uint32_t value;
    LONG expected;
};

TEST_F(AhciRegistryTest, PerPortValuesAreBoundedAndKeptPerPort) {
    // Absent and out of range are separate outcomes: DevSlpMDAT gives -1 when absent but 10 for a
    // stored 0 or 32, while SIPM gives 75 both ways. Several rows sit right at a bound, such as
    // 300000 kept and 300001 replaced, so a limit moved by one fails here.
    const PortCase cases[] = {
        {"SIPM", &AhciRegistrySettings::sipm, false, 0, 75},
        {"SIPM", &AhciRegistrySettings::sipm, true, 0, 0},  // disables the slumber timer
        {"SIPM", &AhciRegistrySettings::sipm, true, 300000, 300000},
        {"SIPM", &AhciRegistrySettings::sipm, true, 300001, 75},
        {"SIPM", &AhciRegistrySettings::sipm, true, 0x80000000u, 75},  // negative
        {"SIPM", &AhciRegistrySettings::sipm, true, 0xFFFFFFFFu, 75},  // marks absent
        {"DevSlpMDAT", &AhciRegistrySettings::devSlpMdat, false, 0, -1},
        {"DevSlpMDAT", &AhciRegistrySettings::devSlpMdat, true, 0, 10},
        {"DevSlpMDAT", &AhciRegistrySettings::devSlpMdat, true, 32, 10},
        {"DevSlpMDAT", &AhciRegistrySettings::devSlpMdat, true, 31, 31},
        {"DevSlpDETO", &AhciRegistrySettings::devSlpDeto, true, 256, 20},
        {"DevSlpDITO", &AhciRegistrySettings::devSlpDito, true, 0, 0},
        {"DevSlpDITO", &AhciRegistrySettings::devSlpDito, true, 16369, 10000},
        {"DevSlpDITOsmall", &AhciRegistrySettings::devSlpDitoSmall, true, 16369, 300},
        {"HIPM", &AhciRegistrySettings::hipm, false, 0, 1},
        {"HIPM", &AhciRegistrySettings::hipm, true, 0, 0},
        {"HIPM", &AhciRegistrySettings::hipm, true, 2, 1},  // only 0 switches a default-on boolean off
        {"ANEnable", &AhciRegistrySettings::anEnable, true, 2, 0},
        {"ANEnable", &AhciRegistrySettings::anEnable, true, 1, 1},
        {"SurpriseRemovalOk", &AhciRegistrySettings::surpriseRemovalOk, false, 0, -1},
        {"SurpriseRemovalOk", &AhciRegistrySettings::surpriseRemovalOk, true, 7, 7},
        {"EnterCsApmLevel", &AhciRegistrySettings::enterCsApmLevel, true, 255, 16},
        {"ExitCsApmLevel", &AhciRegistrySettings::exitCsApmLevel, true, 0, 128},
        {"ExitCsApmLevel", &AhciRegistrySettings::exitCsApmLevel, true, 200, 200},
        {"ApmOnAC", &AhciRegistrySettings::apmOnAc, true, 255, 0},
        {"ApmOnDC", &AhciRegistrySettings::apmOnDc, true, 254, 254},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + std::to_string(c.value) + (c.stored ? "" : " (absent)"));
        // Each row starts from a cleared key; otherwise a value stored by an earlier row with the
        // same name could answer for this one.
        Registry::current().deleteKey(parametersKey());
        const std::string name = std::string("Controller1Phy3") + c.name;
        if (c.stored) setDword(name, c.value);
        // 5 differs from what the rows expect, so picking up controller 0's value by mistake would
        // show, above all in the rows where controller 1 has none.
        setDword(std::string("Controller0Phy3") + c.name, 5);  // another controller's value
        AhciRegistrySettings s = load(1);
        // The parentheses are needed: without them [3] would bind to c.field before the member
        // pointer is applied to s.
        EXPECT_EQ((s.*c.field)[3], c.expected);
        AhciRegistrySettings defaults{};
        defaults.setDefaults();
        // A value stored for port 3 must not spill over, so the remaining ports are compared with
        // a record that has seen nothing but setDefaults().
        for (ULONG port = 0; port < kAhciMaxPorts; ++port) {
            if (port == 3) continue;
            EXPECT_EQ((s.*c.field)[port], (defaults.*c.field)[port]) << "port " << port;
        }
    }
}

// The counterpart of PortCase for settings with one value per controller: the field is a plain
// LONG, and the name is stored without a controller or port prefix.
struct ControllerCase {
    const char* name;
    LONG AhciRegistrySettings::*field;
    bool stored;
    uint32_t value;
    LONG expected;
};

TEST_F(AhciRegistryTest, ControllerValuesAreBounded) {
    // Some settings have three states: EnableAPM is -1 when absent, 0 when stored as 0, and 1 for
    // a stored 5. Stored values with the top bit set are negative as a LONG: 0x80000001 for
    // HybridHintReset ends up as 0, not as the -1 that stands for absent.
    const ControllerCase cases[] = {
        {"EnableAPM", &AhciRegistrySettings::enableApm, false, 0, -1},
        {"EnableAPM", &AhciRegistrySettings::enableApm, true, 0, 0},
        {"EnableAPM", &AhciRegistrySettings::enableApm, true, 5, 1},
        {"EnableNCQ", &AhciRegistrySettings::enableNcq, false, 0, 1},
        {"EnableNCQ", &AhciRegistrySettings::enableNcq, true, 0, 0},
        {"IgnoreFUA", &AhciRegistrySettings::ignoreFua, false, 0, 1},
        {"IgnoreFUA", &AhciRegistrySettings::ignoreFua, true, 0, 0},
        {"EnableMediaStatusNotification", &AhciRegistrySettings::enableMediaStatusNotification, true, 3, 0},
        {"SecondsToOddZeroPower", &AhciRegistrySettings::secondsToOddZeroPower, true, 29, 60},
        {"SecondsToOddZeroPower", &AhciRegistrySettings::secondsToOddZeroPower, true, 300, 300},
        {"AoacTimeout", &AhciRegistrySettings::aoacTimeout, true, 91, 30},
        {"AoacTimeout", &AhciRegistrySettings::aoacTimeout, true, 90, 90},
        {"DeviceSleepBiosConfig", &AhciRegistrySettings::deviceSleepBiosConfig, false, 0, -1},
        {"DeviceSleepBiosConfig", &AhciRegistrySettings::deviceSleepBiosConfig, true, 2, 1},
        {"HybridHintReset", &AhciRegistrySettings::hybridHintReset, false, 0, -1},
        {"HybridHintReset", &AhciRegistrySettings::hybridHintReset, true, 0, 0},
        {"HybridHintReset", &AhciRegistrySettings::hybridHintReset, true, 0x80000001u, 0},
        {"HybridHintReset", &AhciRegistrySettings::hybridHintReset, true, 0x7FFFFFFF, 0x7FFFFFFF},
        {"HiberFileHintDisable", &AhciRegistrySettings::hiberFileHintDisable, true, 0xFFFFFFFEu, 0},
        {"HiberFileHintDisable", &AhciRegistrySettings::hiberFileHintDisable, true, 9, 9},
    };
    for (const ControllerCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + std::to_string(c.value) + (c.stored ? "" : " (absent)"));
        Registry::current().deleteKey(parametersKey());
        if (c.stored) setDword(c.name, c.value);
        AhciRegistrySettings s = load();
        EXPECT_EQ(s.*c.field, c.expected);
    }
}

TEST_F(AhciRegistryTest, DriveListsMatchSerialNumbersByWeight) {
    // The patterns overlap on purpose, and the heaviest one for ST1000 comes after the lighter ST*
    // and S*, so taking the first match would return 50 instead of 200. A star stands for one or
    // more characters, a question mark for exactly one.
    setList("DeviceSleepExitTimeoutInMS", {u"ST* 50", u"S* 100", u"ST1* 200", u"WD??X 7", u"AB*9 9"});
    AhciRegistrySettings s = load();
    const AhciDriveTimingList* list = &s.deviceSleepExitTimeout;
    // Stops the test here if a pattern was rejected, since the lookups below would then fail for a
    // misleading reason.
    ASSERT_EQ(list->count, 5u);
    const struct {
        const char* serial;
        LONG expected;
    } cases[] = {
        {"ST1000", 200},  // ST1* outweighs ST* and S*
        {"ST2000", 50},
        {"STX", 50},
        {"ST", 100},  // ST* needs a character after ST; S* takes the T
        {"S", -1},
        {"WD12X", 7},
        {"WD12Y", -1},
        {"WD1X", -1},
        {"AB129", 9},
        {"AB12", -1},
        {"XYZ", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AhciDriveTimingList::lookup(c.serial, list), c.expected) << c.serial;
    }
    // The other lists were not stored.
    EXPECT_EQ(s.deviceSleepIdleTimeout.count, 0u);
    EXPECT_EQ(AhciDriveTimingList::lookup("ST1000", &s.deviceSleepIdleTimeout), -1);
}

TEST_F(AhciRegistryTest, EqualWeightsKeepTheEarlierEntry) {
    // All three patterns match ABC. A later entry replacing an equal one would give 4, and
    // ignoring the weights in favour of the last match would give 5.
    setList("MinimumDeviceSleepAssertionTimeInMS", {u"A?C 3", u"A?C 4", u"?BC 5"});
    AhciRegistrySettings s = load();
    // A?C weighs 3 + 1, ?BC weighs 2 + 1.
    EXPECT_EQ(AhciDriveTimingList::lookup("ABC", &s.minimumDeviceSleepAssertionTime), 3);
}

TEST_F(AhciRegistryTest, InvalidListStringsAreSkipped) {
    // The valid string comes last, so the test also shows that a bad string is passed over without
    // ending the parse.
    std::vector<std::u16string> strings = {
        u"A 1 2",                    // three tokens
        u"A**B 5",                   // two stars in a row
        u"ABC 256",                  // above the list's range
        u"ABC 0",                    // below it
        u"ABC 12345678901",          // eleven digits
        u"ABCDEFGHIJKLMNOPQRSTU 5",  // 21-character key
        u"AB_C 5",                   // a character a key cannot hold
        u"ABC 5x",
        u"NOVALUE",
        u"  GOOD1   17  ",  // spaces around and between the tokens are fine
    };
    setList("DeviceSleepExitTimeoutInMS", strings);
    AhciRegistrySettings s = load();
    // Skipped strings take up no slot, which is why GOOD1, tenth in the value, is found at index
    // 0.
    ASSERT_EQ(s.deviceSleepExitTimeout.count, 1u);
    EXPECT_STREQ(s.deviceSleepExitTimeout.entries[0].key, "GOOD1");
    EXPECT_EQ(s.deviceSleepExitTimeout.entries[0].value, 17);
}

TEST_F(AhciRegistryTest, TheFiftyFirstStringIsNeverRead) {
    std::vector<std::u16string> strings;
    // Rejected strings count toward the limit of 50 strings: these 49 plus FIFTY use it up,
    // although the list ends with a single entry.
    for (int i = 0; i < 49; ++i) strings.push_back(u"BAD**KEY 1");
    strings.push_back(u"FIFTY 20");
    strings.push_back(u"FIFTYONE 21");
    setList("MinimumDeviceSleepAssertionTimeInMS", strings);
    AhciRegistrySettings s = load();
    EXPECT_EQ(s.minimumDeviceSleepAssertionTime.count, 1u);
    EXPECT_EQ(AhciDriveTimingList::lookup("FIFTY", &s.minimumDeviceSleepAssertionTime), 20);
    EXPECT_EQ(AhciDriveTimingList::lookup("FIFTYONE", &s.minimumDeviceSleepAssertionTime), -1);
}

TEST_F(AhciRegistryTest, UnusableListValuesLeaveTheListEmpty) {
    // A character above 0xFF spoils the whole value, even after good strings.
    setList("CsDeviceSleepIdleTimeoutInMS", {u"GOOD 100", u"BAD\u0141 5"});
    // Longer than the reader takes.
    std::vector<std::u16string> many;
    for (int i = 0; i < 500; ++i) many.push_back(u"K 1");  // 4000 bytes
    setList("DeviceSleepIdleTimeoutInMS", many);
    // Not a list at all.
    setDword("DeviceSleepExitTimeoutInMS", 5);
    // One load covers the three broken values, so a failure in one list must not stop the others
    // from being left in their empty state.
    AhciRegistrySettings s = load();
    for (const AhciDriveTimingList* list :
         {&s.csDeviceSleepIdleTimeout, &s.deviceSleepIdleTimeout, &s.deviceSleepExitTimeout}) {
        EXPECT_EQ(list->count, 0u);
        EXPECT_EQ(AhciDriveTimingList::lookup("GOOD", list), -1);
        // The slots are checked as well as the count, so GOOD's 100, parsed before the bad
        // character, must not linger in an entry.
        for (const auto& e : list->entries) EXPECT_EQ(e.value, -1);
    }
}

TEST_F(AhciRegistryTest, ListParsingBoundsTheLengthItIsGiven) {
    AhciDriveTimingList list{};
    list.reset();
    std::vector<uint8_t> data = multiString({u"KEY 5"});
    EXPECT_FALSE(list.parse(data.data(), 0, 1, 255));
    // The data is only 14 bytes long, so parse() has to refuse on the length alone, before it
    // reads that far.
    EXPECT_FALSE(list.parse(data.data(), AhciDriveTimingList::kBufferBytes + 1, 1, 255));
    // A string cut by the reported length, without its NUL, is still a string.
    EXPECT_TRUE(list.parse(data.data(), 10, 1, 255));
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.entries[0].value, 5);
    // The result is true even though the key has no value, so it doesn't promise an entry. The
    // count falling from 1 to 0 shows that parse() starts the list afresh.
    EXPECT_TRUE(list.parse(data.data(), 8, 1, 255));  // "KEY " only
    EXPECT_EQ(list.count, 0u);
}

// The settings as loaded, not as a test would set them, decide what the
// attached device asks of the drive.
TEST_F(AhciRegistryTest, LoadedSettingsReachTheDevicesChoices) {
    // The Controller0Phy2 prefix must agree with load(0) and port.number = 2 below, or the device
    // would see defaults.
    setDword("Controller0Phy2DIPM", 0);
    setDword("Controller0Phy2DevSlpDeviceOverride", 1);
    setDword("Controller0Phy2ExitCsApmLevel", 300);  // out of range: 128
    setDword("EnableDmaSetupAutoActivate", 0);
    setDword("EnableAPM", 0);
    ahci_test::PortDouble port;
    port.settingsRecord = load(0);
    port.number = 2;
    port.level = 3;
    ahci_test::TestDevice device(&port, kAtaSignature);
    UCHAR identify[512] = {};
    // Word 78 starts at byte 156. Bits 2 and 3 make its low byte 12, and
    // TestDevice::supportsDipm() reads bit 3.
    identify[78 * 2] = 1 << 2 | 1 << 3;  // DMA setup auto-activation and DIPM supported
    ASSERT_TRUE(device.setIdentifyData(identify, sizeof identify));
    // The drive reports support, so the 0 here comes from the stored setting.
    EXPECT_EQ(device.dipmFeature.desired, 0);
    EXPECT_EQ(device.dmaSetupAutoActivateFeature.desired, 0);
    EXPECT_EQ(device.devSleepFeature.supported, 1);
    EXPECT_EQ(device.apmFeature.desired, 0);
    ASSERT_TRUE(device.sendSetFeatures(0xFE, 0x05));
    ASSERT_EQ(port.issued.size(), 1u);
    // The count holds the bounded level, 128, and neither the stored 300 nor the 0xFE passed in.
    EXPECT_EQ(port.issued[0][kFisCount], 128);

    // Port 3 keeps its defaults.
    port.number = 3;
    ahci_test::TestDevice other(&port, kAtaSignature);
    ASSERT_TRUE(other.setIdentifyData(identify, sizeof identify));
    // The identify data is the same as before; with no stored value for port 3 the outcome flips
    // to 1.
    EXPECT_EQ(other.dipmFeature.desired, 1);
    EXPECT_EQ(other.devSleepFeature.supported, 0);
}

class AhciRegistryDumpTest : public AhciRegistryTest {
protected:
    // The mode is handed down to ServicesTest, so it is in place before the reader is initialized.
    AhciRegistryDumpTest() : AhciRegistryTest(OperatingMode::CrashdumpHibernate) {}
};

TEST_F(AhciRegistryDumpTest, TheDumpInstanceReadsNothing) {
    // These names match what load() asks for with controller 1, so a reader that did look would
    // yield 10, 0 and 50 below.
    setDword("Controller1Phy0SIPM", 10);
    setDword("EnableNCQ", 0);
    setList("DeviceSleepExitTimeoutInMS", {u"ST* 50"});
    AhciRegistrySettings s = load();
    EXPECT_EQ(s.sipm[0], 75);
    EXPECT_EQ(s.enableNcq, 1);
    // Zero would mean the record was left as created; -1 shows that load() fills in defaults even
    // when it reads nothing.
    EXPECT_EQ(s.devSlpMdat[0], -1);
    EXPECT_EQ(s.hybridHintReset, -1);
    EXPECT_EQ(s.deviceSleepExitTimeout.count, 0u);
    EXPECT_EQ(AhciDriveTimingList::lookup("ST1000", &s.deviceSleepExitTimeout), -1);
}

}  // namespace
