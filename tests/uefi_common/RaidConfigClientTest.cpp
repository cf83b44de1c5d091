// The RAID configuration protocol client against the firmware stand-in's
// handle database and a recording driver.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TestRaidDriver.h"
#include "ToolHarness.h"
#include "common/RaidConfigClient.h"

namespace {

using uefi::RaidConfigClient;
using uefi::RaidOpenResult;

class RaidClient : public ::testing::Test {
protected:
    // Must come first, as the driver and the harness are both constructed with a reference to it.
    efisim::UefiFirmware firmware;
    uefitest::TestRaidDriver driver{firmware};
    uefitest::ToolHarness harness{firmware};

    // Runs `body` inside a tool with the client opened (when `open`).
    RaidOpenResult withClient(std::function<void(RaidConfigClient&)> body, bool open = true)
    {
        // This is also what the caller gets when `open` is false, so the result has a meaning only
        // for runs that did open the client.
        RaidOpenResult result = RaidOpenResult::NoDrivers;
        harness.run([&](int, char**) {
            RaidConfigClient client;
            if (open) {
                // The image handle comes from the tool's context, which is why the client is
                // opened inside the run and not by the fixture.
                result = client.open(uefi::toolContext().imageHandle);
            }
            // Runs even after a failed open, so a test can check that the client then holds no
            // instances.
            body(client);
            // Called whatever happened before, so closing has to cope with a client that failed to
            // open or was never opened.
            client.close();
            return 0;
        });
        EXPECT_EQ(firmware.poolBlocksInUse(), 0u);
        EXPECT_EQ(firmware.badFrees(), 0u);
        return result;
    }
};

TEST_F(RaidClient, OpensEveryInstanceForTheImageAndClosesThemAgain)
{
    driver.addInstance("JOX");
    driver.addInstance("OTHER");
    std::vector<efisim::OpenRecord> whileOpen;
    const RaidOpenResult result = withClient([&](RaidConfigClient& client) {
        EXPECT_EQ(client.instanceCount(), 2u);
        // The records have to be copied while the body runs, because closing the client removes
        // them.
        whileOpen = firmware.openRecords(driver.handleOf(1), uefi::kRaidConfigProtocolGuid);
    });
    EXPECT_EQ(result, RaidOpenResult::Opened);
    ASSERT_EQ(whileOpen.size(), 1u);
    EXPECT_EQ(whileOpen[0].attributes, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
    // One open for the handle, which the single close at the end has to balance.
    EXPECT_EQ(whileOpen[0].count, 1u);
    // Both handles are checked, so closing just the first or the last instance would not be
    // enough.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(firmware.openRecords(driver.handleOf(i), uefi::kRaidConfigProtocolGuid).empty());
    }
}

// Goes through three ways to fail: no handle with the protocol, no memory for the handle buffer,
// and a handle that cannot be opened. In all of them the client must end up with no instances and
// no pool memory or open protocol may remain.
TEST_F(RaidClient, OpenFailuresLeaveNothingBehind)
{
    EXPECT_EQ(withClient([](RaidConfigClient& c) { EXPECT_EQ(c.instanceCount(), 0u); }), RaidOpenResult::NoDrivers);

    driver.addInstance("JOX");
    driver.addInstance("JOX2");
    // The handle buffer is the first allocation after the tool's arguments.
    harness.run([&](int, char**) {
        // Done by hand and not through withClient(), which would open the client before its body
        // had a chance to arrange the failure.
        firmware.failAllocation(2);
        RaidConfigClient client;
        EXPECT_EQ(client.open(uefi::toolContext().imageHandle), RaidOpenResult::OutOfMemory);
        EXPECT_EQ(client.instanceCount(), 0u);
        firmware.failAllocation(0);
        return 0;
    });
    EXPECT_EQ(firmware.poolBlocksInUse(), 0u);

    // The second handle refuses to open: the first is closed again.
    static EFI_HANDLE refusing;
    // Static because the replacement below must convert to a plain function pointer, which a
    // lambda with captures cannot do. Static variables can be used without capturing them.
    static decltype(EFI_BOOT_SERVICES::OpenProtocol) realOpen;
    refusing = driver.handleOf(1);
    realOpen = firmware.bootServices()->OpenProtocol;
    // Refuses the second handle alone and passes other calls on to the real function, so the first
    // instance is already open when the failure comes.
    firmware.bootServices()->OpenProtocol = [](EFI_HANDLE h, const EFI_GUID* g, VOID** i, EFI_HANDLE a, EFI_HANDLE c,
                                               UINT32 at) EFIAPI -> EFI_STATUS {
        return h == refusing ? EFI_ACCESS_DENIED : realOpen(h, g, i, a, c, at);
    };
    EXPECT_EQ(withClient([](RaidConfigClient& c) { EXPECT_EQ(c.instanceCount(), 0u); }), RaidOpenResult::OpenFailed);
    // The real function is put back once the run is over, so that later calls no longer go through
    // the replacement.
    firmware.bootServices()->OpenProtocol = realOpen;
    EXPECT_TRUE(firmware.openRecords(driver.handleOf(0), uefi::kRaidConfigProtocolGuid).empty());
}

// The comparison ignores case and covers as many characters as the caller gives, and the lowest
// matching index wins. "JOX" therefore gives 1 although "jox-two" at index 2 matches too, while
// "jox-" is long enough to tell them apart. An empty name matches the first instance, and "JOXX"
// matches none and gives 255.
TEST_F(RaidClient, FindsInstancesByLeadingNameInHandleOrder)
{
    driver.addInstance("OTHER");
    driver.addInstance("JOX");
    driver.addInstance("jox-two");
    withClient([](RaidConfigClient& client) {
        const std::pair<const char*, UINT8> cases[] = {
            {"JOX", 1}, {"jox", 1}, {"", 0}, {"OTH", 0}, {"jox-", 2}, {"JOXX", 255}, {"NONE", 255},
        };
        for (const auto& [name, index] : cases) {
            EXPECT_EQ(client.findRaidConfigInstance(name), index) << name;
        }
    });
}

TEST_F(RaidClient, WrappersPassArgumentsAndTheInstanceWhereDue)
{
    driver.addInstance("OTHER");
    driver.addInstance("JOX");
    // The answers are unusual values, so a result can be told from the client's own fallback: 3
    // arrays against 0xFF, or 9 against 8 for checkLevelForDiskCount.
    driver.answer("getDiskInfo", 0);
    driver.answer("getArrayCount", 3);
    driver.answer("checkLevelForDiskCount", 9);
    driver.answer("getLevelDiskMask", 0x80000001u);
    withClient([&](RaidConfigClient& client) {
        struct Case {
            std::function<uint64_t()> call;
            // Wide enough for counts, masks and status values alike, so one table can hold them
            // all.
            uint64_t result;
            const char* logged;
        };
        uefi::RaidDiskRecord disk;
        // Both records start with non-zero bytes, yet the driver is expected to log "clear": the
        // client has to zero a record before passing it on.
        std::memset(&disk, 0xAB, sizeof(disk));
        uefi::RaidVolumeRecord volume;
        std::memset(&volume, 0xAB, sizeof(volume));
        uefi::RaidCreateParameters create{"Vol1", uefi::kAllRemainingCapacity, 64, {}, 2, {}};
        UINT8 flag = 0;
        // The order matters: the rows without a log text look at what the call just above them
        // wrote, such as `disk.diskId` after getDiskInfo or `flag` after removeAcceleration. Some
        // log texts end in a 0 that the caller did not pass, as in setDiskSelected(5,1,0). The
        // last row uses an empty name and so reaches OTHER, the first instance.
        const Case cases[] = {
            {[&] { return client.getArrayCount("JOX"); }, 3, "getArrayCount(JOX)"},
            {[&] { return client.getDiskInfo("JOX", 3, &disk); }, 0, "getDiskInfo(3,clear)"},
            {[&] { return disk.diskId; }, 3, nullptr},
            {[&] { return client.getVolumeInfo("JOX", 1, &volume); }, 0, "getVolumeInfo(1,clear)"},
            {[&] { return client.createVolume("JOX", &create, uefi::kNewArray, 0, 1); }, 0,
             "createVolume(Vol1,4294967295,64,2,255,0,1)"},
            {[&] { return client.setDiskSelected("JOX", 5, 1); }, 0, "setDiskSelected(5,1,0)"},
            {[&] { return client.getMinVolumeSize("JOX"); }, 0, "getMinVolumeSize(JOX,0)"},
            {[&] { return client.getLevelDiskMask("JOX", 2, 1); }, 0x80000001u, "getLevelDiskMask(2,1)"},
            {[&] { return client.checkLevelForDiskCount("JOX", 4, 8); }, 9, "checkLevelForDiskCount(4,8)"},
            {[&] { return client.getVersionTable("JOX")->major; }, 21, "getVersionTable(JOX)"},
            {[&] { return client.removeAcceleration("JOX", "pair", &flag); }, 0, "removeAcceleration(pair)"},
            {[&] { return flag; }, 1, nullptr},
            {[&] { return client.concatenate("JOX", "0.1", "0.2", 4096); }, 0, "concatenate(0.1,0.2,4096,0)"},
            {[&] { return client.endConfigurationCommand("JOX"); }, 0, "endConfigurationCommand(0)"},
            {[&] { return client.getDiskCount(""); }, 0, "getDiskCount(OTHER)"},
        };
        for (const auto& c : cases) {
            // Cleared before the call so that the comparison also fails when a wrapper calls the
            // driver twice or calls a second operation.
            driver.log.clear();
            EXPECT_EQ(c.call(), c.result) << (c.logged ? c.logged : "");
            if (c.logged != nullptr) {
                EXPECT_EQ(driver.log, std::vector<std::string>{c.logged});
            }
        }
        // Checked apart from the table because the text itself has to be compared, not the pointer
        // value.
        EXPECT_STREQ(client.getStateText("JOX", 7), "text(7)");
    });
}

// One wrapper call and the value it must give when the driver cannot be asked. Results are widened
// to 64 bits, and returned pointers are cast, so that a null pointer compares as 0.
struct DefaultCase {
    const char* name;
    std::function<uint64_t(RaidConfigClient&)> call;
    uint64_t fallback;
};

// Shared by the test with empty operation slots and the one with unusable instances, so both
// situations are held to the same fallbacks. A new wrapper needs a row here to be covered by
// either.
std::vector<DefaultCase> defaultCases()
{
    // Static because the closures run after this function has returned. A capture by [=] copies
    // the pointer `j` but leaves static variables where they are.
    static uefi::RaidDiskRecord disk;
    static uefi::RaidVolumeRecord volume;
    static uefi::RaidArrayRecord array;
    static uefi::NuvellVolumeRecord nuvell;
    static uefi::RaidCreateParameters create{"V", 0, 0, {}, 1, {}};
    static UINT8 flag;
    const char* j = "JOX";
    // The fallback depends on the kind of question: counts give 0xFF, most requests and record
    // queries give 28, and texts give null. The disk id helpers still work on their arguments: id
    // 0x0102 has major 0 and minor 0x02, and the parts 1 and 5 give 5. finishSync returns nothing,
    // so its row supplies the 0 itself and shows just that the call comes back.
    return {
        {"getArrayCount", [=](auto& c) { return c.getArrayCount(j); }, 0xFF},
        {"getArrayInfo", [=](auto& c) { return c.getArrayInfo(j, 0, &array); }, 28},
        {"getDiskInfo", [=](auto& c) { return c.getDiskInfo(j, 0, &disk); }, 28},
        {"createVolume", [=](auto& c) { return c.createVolume(j, &create, 0, 1, 1); }, 28},
        {"getVolumeInfo", [=](auto& c) { return c.getVolumeInfo(j, 0, &volume); }, 28},
        {"setDiskSelected", [=](auto& c) { return c.setDiskSelected(j, 0, 1); }, 28},
        {"deleteVolume", [=](auto& c) { return c.deleteVolume(j, 0); }, 28},
        {"getMinVolumeSize", [=](auto& c) { return c.getMinVolumeSize(j); }, 0},
        {"isLevelAllowedOnArray", [=](auto& c) { return c.isLevelAllowedOnArray(j, 0, 1); }, 0},
        {"getLevelDiskMask", [=](auto& c) { return c.getLevelDiskMask(j, 1, 1); }, 0},
        {"getDefaultRaidLevel", [=](auto& c) { return c.getDefaultRaidLevel(j); }, 0},
        {"resetDiskMetadata", [=](auto& c) { return c.resetDiskMetadata(j, 0); }, 28},
        {"getStripMask", [=](auto& c) { return c.getStripMask(j, 1); }, 0},
        {"getStatusText", [=](auto& c) { return reinterpret_cast<uint64_t>(c.getStatusText(j, 1)); }, 0},
        {"getStateText", [=](auto& c) { return reinterpret_cast<uint64_t>(c.getStateText(j, 1)); }, 0},
        {"getDiskCount", [=](auto& c) { return c.getDiskCount(j); }, 0xFF},
        {"getVolumeCount", [=](auto& c) { return c.getVolumeCount(j); }, 0xFF},
        {"getPresentDiskCount", [=](auto& c) { return c.getPresentDiskCount(j); }, 0xFF},
        {"stripBitToKb", [=](auto& c) { return c.stripBitToKb(j, 4); }, 128},
        {"markSpare", [=](auto& c) { return c.markSpare(j, 0); }, 28},
        {"isFeatureSupported", [=](auto& c) { return c.isFeatureSupported(j, 7); }, 0},
        {"getVersionTable", [=](auto& c) { return reinterpret_cast<uint64_t>(c.getVersionTable(j)); }, 0},
        {"isVolumeHidden", [=](auto& c) { return c.isVolumeHidden(j, &volume); }, 0},
        {"isDiskHiddenFromVolumeList", [=](auto& c) { return c.isDiskHiddenFromVolumeList(j, &disk); }, 0},
        {"endConfigurationCommand", [=](auto& c) { return c.endConfigurationCommand(j); }, 0},
        {"enableRecoveryDisk", [=](auto& c) { return c.enableRecoveryDisk(j, 0, 3); }, 28},
        {"checkRecoveryAction", [=](auto& c) { return c.checkRecoveryAction(j, 0, 3); }, 0},
        {"removeAcceleration", [=](auto& c) { return c.removeAcceleration(j, "p", &flag); }, 28},
        {"isHibernateResume", [=](auto& c) { return c.isHibernateResume(j); }, 0},
        // Not the 28 ("accelerated") a missing operation once answered: a
        // driver that cannot tell has no accelerated volumes.
        {"isVolumeAccelerated", [=](auto& c) { return c.isVolumeAccelerated(j, &volume); }, 0},
        {"startSync", [=](auto& c) { return c.startSync(j); }, 28},
        {"syncStep", [=](auto& c) { return c.syncStep(j, 0); }, 28},
        {"getSyncTotal", [=](auto& c) { return c.getSyncTotal(j); }, 28},
        {"getDefaultStrip", [=](auto& c) { return c.getDefaultStrip(j, 1, 2, 0); }, 128},
        {"getMinDisks", [=](auto& c) { return c.getMinDisks(j, 1); }, 2},
        {"checkLevelForDiskCount", [=](auto& c) { return c.checkLevelForDiskCount(j, 2, 1); }, 8},
        {"stripKbToBit", [=](auto& c) { return c.stripKbToBit(j, 64); }, 128},
        {"getDiskIdMajor", [=](auto& c) { return c.getDiskIdMajor(j, 0x0102); }, 0},
        {"getDiskInterfaceKind", [=](auto& c) { return c.getDiskInterfaceKind(j, 1); }, 0},
        {"getDiskInterfaceSubKind", [=](auto& c) { return c.getDiskInterfaceSubKind(j, 1); }, 0},
        {"getDiskIdMinor", [=](auto& c) { return c.getDiskIdMinor(j, 0x0102); }, 0x02},
        {"getDiskIdFromParts", [=](auto& c) { return c.getDiskIdFromParts(j, 1, 5); }, 5},
        {"getDiskTypeText", [=](auto& c) { return reinterpret_cast<uint64_t>(c.getDiskTypeText(j, 1)); }, 0},
        {"getInterfaceText", [=](auto& c) { return reinterpret_cast<uint64_t>(c.getInterfaceText(j, 1, 1)); }, 0},
        // A join or separation that could not be asked for is no success.
        {"concatenate", [=](auto& c) { return c.concatenate(j, "0.1", "0.2", 0); }, 14},
        {"deconcatenate", [=](auto& c) { return c.deconcatenate(j, 1, nullptr); }, 14},
        {"getNuvellVolumeInfo", [=](auto& c) { return c.getNuvellVolumeInfo(j, &nuvell); }, 28},
        {"finishSync", [=](auto& c) { c.finishSync(j, "p"); return uint64_t{0}; }, 0},
    };
}

TEST_F(RaidClient, NullSlotsAnswerTheirDefaultsWithoutACall)
{
    uefi::RaidConfigProtocol& jox = driver.addInstance("JOX");
    // Empties the operation table after the instance was added. Its name and layout stay valid, so
    // the client does find it, and a wrapper that did not check its slot would call through a null
    // pointer.
    std::memset(&jox.ops, 0, sizeof(jox.ops));
    withClient([&](RaidConfigClient& client) {
        for (const auto& c : defaultCases()) {
            EXPECT_EQ(c.call(client), c.fallback) << c.name;
        }
    });
    // Together with the values above this shows that the fallbacks came from the client and not
    // from the driver.
    EXPECT_TRUE(driver.log.empty());
}

// Builds its own firmware, driver and harness for each row, because the instances differ in
// version and size and must not see those of an earlier row. The operations are left in place
// here, so a wrongly made call would show up in the driver's log.
TEST(RaidClientLayout, InstancesOfAnotherLayoutOrNoneAreNeverCalled)
{
    struct Case {
        const char* name;
        UINT32 version;
        UINT32 size;
    };
    // Two rows have another version, one has the right version but another size, and the last has
    // the right layout under a name that the calls do not ask for.
    const Case cases[] = {
        {"JOX", 3, uefi::kRaidConfigSize},
        {"JOX", 5, uefi::kRaidConfigSize},
        {"JOX", uefi::kRaidConfigVersion, 432},
        {"OTHER", uefi::kRaidConfigVersion, uefi::kRaidConfigSize},  // no instance named JOX
    };
    for (const auto& c : cases) {
        efisim::UefiFirmware firmware;
        uefitest::TestRaidDriver driver(firmware);
        uefitest::ToolHarness harness(firmware);
        driver.addInstance(c.name, c.version, c.size);
        harness.run([&](int, char**) {
            RaidConfigClient client;
            // Opening succeeds for these instances as well: the layout does not affect the result
            // of open() but whether an operation is called later.
            EXPECT_EQ(client.open(uefi::toolContext().imageHandle), RaidOpenResult::Opened);
            for (const auto& d : defaultCases()) {
                EXPECT_EQ(d.call(client), d.fallback)
                    << c.name << " v" << c.version << " size " << c.size << " " << d.name;
            }
            client.close();
            return 0;
        });
        EXPECT_TRUE(driver.log.empty()) << c.version;
        EXPECT_EQ(firmware.poolBlocksInUse(), 0u);
    }
}

// An empty name would match the first instance of an opened client, so not finding one shows that
// the client looks at its own list and not at the firmware's handles. The count falls back to
// 0xFF, as it does for an empty slot.
TEST_F(RaidClient, WithoutOpeningNothingIsFound)
{
    driver.addInstance("JOX");
    withClient(
        [](RaidConfigClient& client) {
            EXPECT_EQ(client.findRaidConfigInstance(""), uefi::kNoRaidInstance);
            EXPECT_EQ(client.getArrayCount("JOX"), 0xFF);
        },
        false);
    EXPECT_TRUE(driver.log.empty());
}

}  // namespace
