/*
 * Checks the driver-wide record that the first driver entry fills in: operating mode, driver
 * object, a private copy of the registry path and the WinPE flag. The same entry installs the OS
 * services, so the tests probe these by behaviour, queueing a deferred call and seeing whether a
 * drain runs it. Later entries only raise a counter, which is why tests that need a fresh decision
 * reset the record first. The second half covers time: the tick-based clock of the normal
 * instance, Unix time, and the counter-based clock of the crash-dump instance. Settings such as
 * safe boot, epoch and counter rate go into the machine's configuration before it is built.
 */
#include <cstring>
#include <string>
#include <vector>

#include "PlatformFixture.h"
#include "nt/storport.h"
#include "os/kernel/MachineVerifier.h"
#include "platform/DriverGlobals.h"
#include "platform/OsServices.h"
#include "volport/DriverEntry.h"
#include "tests/common/KernelStackCall.h"

namespace platformtest {
namespace {

// True when the installed services poll deferred calls (the crash-dump kind):
// a queued call runs inside runDeferredCalls instead of as a kernel DPC.
bool servicesPollDeferredCalls() {
    // Static because the routine is a captureless lambda; zeroed on each call since the helper is
    // used repeatedly.
    static int runs;
    runs = 0;
    DeferredCall call{};
    call.prepare([](KDPC*, void*, void*, void*) { ++runs; }, nullptr, nullptr, nullptr);
    OsServices* os = getOsServices();
    os->initializeDpc(&call);
    os->queueDpc(&call);
    os->runDeferredCalls(false);
    bool polled = runs == 1;
    if (!polled) {
        // The queued DPC refers to the local call object, which must not go away while still
        // queued.
        hbxos::Machine::current()->runUntilIdle();  // let the kernel DPC run before call leaves scope
    }
    return polled;
}

struct ModeCase {
    const char* name;
    bool safeBoot;
    bool withDriverObject;
    OperatingMode expected;
    bool crashServices;
};

hbxos::MachineConfig safeBootConfig(bool safeBoot) {
    hbxos::MachineConfig c;
    c.safeBoot = safeBoot;
    return c;
}

class ModeDecision : public PlatformTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    // The base constructor builds the machine, so the setting has to be passed here; SetUp would
    // be too late. GetParam is static and works before the bases are constructed.
    ModeDecision() : PlatformTest(safeBootConfig(GetParam().safeBoot)) {}
};

TEST_P(ModeDecision, FirstEntryDecidesModeAndServices) {
    const ModeCase& c = GetParam();
    if (c.withDriverObject) {
        enterNormal();
    } else {
        enterCrashdump();
    }
    DriverGlobals* g = getDriverGlobals();
    EXPECT_EQ(g->operatingMode, c.expected);
    EXPECT_EQ(g->initCallCount, 1);
    // Safe mode keeps the normal services; only the entry without a driver object brings the
    // polling kind.
    EXPECT_EQ(servicesPollDeferredCalls(), c.crashServices);
    EXPECT_EQ(g->winPe, 0);  // no MiniNT key on this machine
    if (c.withDriverObject) {
        EXPECT_EQ(g->driverObject, &gFakeDriverObject);
        // Length counts bytes, so half of it is the number of UTF-16 units. Building the string
        // from the count avoids relying on a terminator.
        std::u16string path(g->registryPath.Buffer, g->registryPath.Length / 2);
        EXPECT_EQ(path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hbxvol");
    } else {
        EXPECT_EQ(g->driverObject, nullptr);
        EXPECT_EQ(g->registryPath.Length, 0);
    }
    // Holds in every mode: the record points at its own buffer and not at the caller's string,
    // which may be gone after the entry returns.
    EXPECT_EQ(g->registryPath.Buffer, g->registryPathBuffer);
}

// The last case has both conditions, and the missing driver object wins over safe boot.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeDecision,
    ::testing::Values(ModeCase{"Normal", false, true, OperatingMode::Normal, false},
                      ModeCase{"SafeBoot", true, true, OperatingMode::Safe, false},
                      ModeCase{"NoDriverObject", false, false, OperatingMode::CrashdumpHibernate, true},
                      ModeCase{"NoDriverObjectInSafeBoot", true, false, OperatingMode::CrashdumpHibernate, true}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

using DriverGlobalsTest = PlatformTest;

TEST_F(DriverGlobalsTest, RecordStartsUndecidedWithItsOwnBuffer) {
    DriverGlobals* g = getDriverGlobals();
    EXPECT_EQ(g, getDriverGlobals());
    EXPECT_EQ(g->operatingMode, OperatingMode::Uninitialized);
    // The path already points at the buffer before any entry has run.
    EXPECT_EQ(g->registryPath.Buffer, g->registryPathBuffer);
    EXPECT_STREQ(operatingModeName(OperatingMode::Uninitialized), "Uninitialized");
    EXPECT_STREQ(operatingModeName(OperatingMode::Normal), "Normal");
    EXPECT_STREQ(operatingModeName(OperatingMode::Safe), "Safe");
    EXPECT_STREQ(operatingModeName(OperatingMode::CrashdumpHibernate), "CrashdumpHibernate");
}

TEST_F(DriverGlobalsTest, SecondEntryOnlyCounts) {
    enterNormal();
    enterCrashdump();  // e.g. a later layer's entry without a driver object
    enterNormal(u"\\Registry\\Other");
    DriverGlobals* g = getDriverGlobals();
    // All three entries are counted, yet the mode, driver object, path and services stay as the
    // first one left them.
    EXPECT_EQ(g->initCallCount, 3);
    EXPECT_EQ(g->operatingMode, OperatingMode::Normal);
    EXPECT_EQ(g->driverObject, &gFakeDriverObject);
    std::u16string path(g->registryPath.Buffer, g->registryPath.Length / 2);
    EXPECT_EQ(path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hbxvol");
    EXPECT_FALSE(servicesPollDeferredCalls());
}

TEST_F(DriverGlobalsTest, ResetRecordDecidesAgain) {
    enterNormal();
    DriverGlobals* g = getDriverGlobals();
    // Undoing the mode and the count by hand is enough for the next entry to decide again, and to
    // swap the services as well.
    g->operatingMode = OperatingMode::Uninitialized;
    g->initCallCount = 0;
    enterCrashdump();
    EXPECT_EQ(g->operatingMode, OperatingMode::CrashdumpHibernate);
    EXPECT_TRUE(servicesPollDeferredCalls());
}

// A path longer than the record's buffer is cut to what the buffer holds;
// the counted string never claims more than it has, and nothing past the
// buffer is written.
TEST_F(DriverGlobalsTest, LongRegistryPathIsTruncatedToTheBuffer) {
    // All but chars are in bytes. maximumExtra is what MaximumLength has beyond Length, so 2
    // leaves room for a terminator.
    struct Case {
        size_t chars;
        USHORT maximumExtra;
        USHORT expectLength;
        USHORT expectMaximum;
    };
    // The buffer holds 128 characters, or 256 bytes. With 127 characters the length is 254 and the
    // maximum 256; from 128 on, both stop at 256.
    const Case cases[] = {
        {127, 2, 254, 256},  // fits with its terminator
        {128, 0, 256, 256},  // exactly the buffer
        {128, 2, 256, 256},  // the terminator does not fit: maximum clamps
        {129, 2, 256, 256},  // one character too many
        {1000, 2, 256, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chars);
        // Without this, each pass after the first would count as a later entry and leave the path
        // unchanged.
        resetDriverGlobals();
        std::u16string text(c.chars, u'x');
        for (size_t i = 0; i < c.chars; ++i) {
            // A repeating alphabet and not one letter, so that a copy starting at the wrong offset
            // fails the comparison.
            text[i] = static_cast<char16_t>(u'A' + i % 26);
        }
        UNICODE_STRING s;
        s.Buffer = text.data();
        s.Length = static_cast<USHORT>(c.chars * 2);
        s.MaximumLength = static_cast<USHORT>(c.chars * 2 + c.maximumExtra);
        initDriverGlobals(getDriverGlobals(), &gFakeDriverObject, &s);
        DriverGlobals* g = getDriverGlobals();
        EXPECT_EQ(g->registryPath.Length, c.expectLength);
        EXPECT_EQ(g->registryPath.MaximumLength, c.expectMaximum);
        EXPECT_LE(g->registryPath.Length, g->registryPath.MaximumLength);
        EXPECT_EQ(g->registryPath.Buffer, g->registryPathBuffer);
        EXPECT_EQ(0, std::memcmp(g->registryPathBuffer, text.data(), g->registryPath.Length));
        // The fields behind the buffer survive.
        EXPECT_EQ(g->initCallCount, 1);
        EXPECT_EQ(g->winPe, 0);
        EXPECT_EQ(g->operatingMode, OperatingMode::Normal);
    }
}

TEST_F(DriverGlobalsTest, MissingRegistryPathLeavesItEmpty) {
    // A null path with a driver object is still a normal entry.
    initDriverGlobals(getDriverGlobals(), &gFakeDriverObject, nullptr);
    EXPECT_EQ(getDriverGlobals()->operatingMode, OperatingMode::Normal);
    EXPECT_EQ(getDriverGlobals()->registryPath.Length, 0);
    EXPECT_EQ(getDriverGlobals()->registryPath.Buffer, getDriverGlobals()->registryPathBuffer);
}

TEST_F(DriverGlobalsTest, DriverEntryDecidesTheModeForTheImage) {
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hbxvol";
    // Length and MaximumLength are equal, so the string claims no terminator.
    UNICODE_STRING s{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    EXPECT_EQ(kernelstack::driverEntry(&gFakeDriverObject, &s), STATUS_SUCCESS);
    EXPECT_EQ(getDriverGlobals()->operatingMode, OperatingMode::Normal);

    // The first entry already decided the mode; the record has to be fresh for the second to
    // choose crash-dump mode.
    resetDriverGlobals();
    EXPECT_EQ(kernelstack::driverEntry(nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(getDriverGlobals()->operatingMode, OperatingMode::CrashdumpHibernate);
}

constexpr const char* kMiniNtKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\MiniNT";

TEST_F(DriverGlobalsTest, WinPeWhenTheMiniNtKeyOpens) {
    // Added before the entry, which is when the key is probed; the result is kept in the record.
    m().addRegistryKey(kMiniNtKey);
    enterNormal();
    EXPECT_EQ(getDriverGlobals()->winPe, 1);
}

TEST_F(DriverGlobalsTest, CrashdumpInstanceNeverProbesWinPe) {
    // The key is present on purpose: the flag stays 0 because of the mode and not because the key
    // is missing.
    m().addRegistryKey(kMiniNtKey);
    enterCrashdump();
    EXPECT_EQ(getDriverGlobals()->winPe, 0);
}

// ------------------------------------------------------------ clocks

TEST_F(DriverGlobalsTest, NormalClockIsTheTickCountInHundredNanoseconds) {
    enterNormal();
    LARGE_INTEGER before;
    KeQueryTickCount(&before);
    // Starts at a value the clock cannot give, so an output left unwritten fails the comparison
    // with t.
    LONG64 out = -1;
    LONG64 t = getOsServices()->queryTime(&out);
    LARGE_INTEGER after;
    KeQueryTickCount(&after);
    EXPECT_EQ(t, out);
    LONG64 inc = KeQueryTimeIncrement();
    // The clock advances in whole ticks, so each reading is a multiple of the time increment.
    EXPECT_EQ(t % inc, 0);
    // The reading is bracketed by tick counts taken before and after it, since a tick may pass
    // between the calls.
    EXPECT_GE(t, before.QuadPart * inc);
    EXPECT_LE(t, after.QuadPart * inc);
}

struct EpochCase {
    const char* name;
    int64_t systemTime;  // 100 ns since 1601-01-01
    LONG64 unixMs;
};

hbxos::MachineConfig epochConfig(int64_t systemTime) {
    hbxos::MachineConfig c;
    c.systemTimeEpoch = systemTime;
    return c;
}

class UnixTime : public PlatformTest, public ::testing::WithParamInterface<EpochCase> {
protected:
    // As with safe boot, the epoch is part of the configuration the machine is built from.
    UnixTime() : PlatformTest(epochConfig(GetParam().systemTime)) {}
};

TEST_P(UnixTime, CountsMillisecondsSince1970) {
    enterNormal();
    EXPECT_EQ(getUnixTimeMs(), GetParam().unixMs);
}

// The result is the distance from the Unix epoch divided by 10,000. For Y2026,
// 17,672,256,000,000,000 units give 1,767,225,600,000 ms. Times before 1970 come out negative, so
// the arithmetic has to be signed.
INSTANTIATE_TEST_SUITE_P(Epochs, UnixTime,
                         ::testing::Values(EpochCase{"Unix", 116'444'736'000'000'000, 0},
                                           EpochCase{"Y2026", 134'116'992'000'000'000, 1'767'225'600'000},
                                           EpochCase{"Y1601", 0, -11'644'473'600'000}),
                         [](const ::testing::TestParamInfo<EpochCase>& info) { return std::string(info.param.name); });

// tscPer100ns is a whole number and cannot express less than one tick per 100 ns, so slower
// counters are given through tscHz.
struct ClockCase {
    const char* name;
    uint64_t tscPer100ns;
    uint64_t tscHz;  // overrides the rate when non-zero
};

hbxos::MachineConfig clockConfig(const ClockCase& c) {
    hbxos::MachineConfig config;
    config.tscPer100ns = c.tscPer100ns;
    config.tscHz = c.tscHz;
    return config;
}

class CrashdumpClock : public PlatformTest, public ::testing::WithParamInterface<ClockCase> {
protected:
    CrashdumpClock() : PlatformTest(clockConfig(GetParam())) {}
};

// The dump clock follows the virtual clock whatever the counter's rate,
// including counters too slow to tick once per 100 ns.
TEST_P(CrashdumpClock, FollowsVirtualTime) {
    enterCrashdump();
    OsServices* os = getOsServices();
    // The output pointer is optional, and the time is returned either way.
    LONG64 t0 = os->queryTime(nullptr);
    int64_t v0 = m().now();
    // One long stall moves the clock the way the dump stack's busy waits do.
    hbxos::verifierSettings(m()).stallLimitMicroseconds = 0;
    // Equals 500,000 units of 100 ns. Even at 30 kHz, where one tick lasts about 333 units, that
    // is 1,500 ticks, enough to measure the rate.
    StorPortStallExecution(50'000);  // 50 ms
    LONG64 out = 0;
    LONG64 t1 = os->queryTime(&out);
    int64_t v1 = m().now();
    EXPECT_EQ(t1, out);
    EXPECT_GE(t1, t0);
    // A stopped counter cannot measure the stall, so for it only the checks above apply: the time
    // must not run backwards.
    if (GetParam().tscPer100ns != 0 || GetParam().tscHz != 0) {
        // Allows 5 percent, about 25,000 units here, plus 10 for very short spans. The two clocks
        // are read one after the other and not at the same instant.
        EXPECT_NEAR(static_cast<double>(t1 - t0), static_cast<double>(v1 - v0), (v1 - v0) * 0.05 + 10);
    }
}

// At 3 GHz the counter makes 30 ticks per 100 ns, at 5 MHz only half a tick, so a conversion
// dividing by whole ticks per 100 ns would divide by zero there.
INSTANTIATE_TEST_SUITE_P(Rates, CrashdumpClock,
                         ::testing::Values(ClockCase{"ThreeGHz", 30, 0}, ClockCase{"TenMHz", 1, 0},
                                           ClockCase{"FiveMHz", 0, 5'000'000}, ClockCase{"ThirtyKHz", 0, 30'000},
                                           ClockCase{"Stopped", 0, 0}),
                         [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platformtest
