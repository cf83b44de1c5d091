/*
 * Exercises the driver's registry parameters, the simulated registry beneath them, and the reader
 * that fetches a firmware table from it. Reads answer at once, while a write fills a node from a
 * small pool and queues a work item; the value appears once the machine has run that item. Tests
 * therefore queue, run the machine and then look into Registry::current(), which belongs to the
 * machine alive at that moment. The persistence tests start machines one after another on the same
 * state directory to see what outlives them.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "ServicesFixture.h"
#include "os/firmware/Firmware.h"
#include "os/registry/Registry.h"
#include "os/workitem/WorkItems.h"
#include "platform/RegistryParameters.h"

using hbxos::Registry;
using services_test::ServicesTest;

namespace {

// Looked up afresh on each call because the current registry changes with the machine.
std::string parametersKey() { return Registry::current().adapterParametersKey(true); }

hbxos::MachineConfig oneProcessor() {
    hbxos::MachineConfig c;
    c.processors = 1;
    return c;
}

// A parameter block set up on the adapter and pool owner of ServicesTest. Its destructor runs
// before the base class one, so the block is gone before the timer list is unregistered and the
// driver globals are reset.
class RegistryParametersTest : public ServicesTest {
protected:
    // One processor: nothing at PASSIVE_LEVEL runs while a DPC queues writes.
    explicit RegistryParametersTest(OperatingMode mode = OperatingMode::Normal) : ServicesTest(oneProcessor(), mode) {
        params.init(adapter, &owner);
    }
    // A test may have destroyed the block already, so this can be the second call, and in
    // crashdump mode there is no pool to give back.
    ~RegistryParametersTest() override { params.destroy(); }

    RegistryParameters params{};
};

// init alone sets these, before load has read anything. The pool starts with one chunk of five
// nodes, the number the pool checks further down count on.
TEST_F(RegistryParametersTest, StartsWithTheInitialValues) {
    EXPECT_EQ(params.CsQelF1Latency, 128u);
    EXPECT_EQ(params.UnitMinimumPowerCyclePeriodInMS, 300000u);
    EXPECT_EQ(params.UnitMinIdleTimeoutInMS, 5000u);
    EXPECT_EQ(params.PersistentStatsEnabled, 1u);
    EXPECT_EQ(params.NuvellSmartTimer, 86400000u);
    EXPECT_EQ(params.ExposeAtaLockedNVMeDrives, 0u);
    ASSERT_NE(params.writeNodePool, nullptr);
    EXPECT_EQ(params.writeNodePool->totalBlocks, 5u);
}

// A value that is missing, of the wrong type or equal to 0xFFFFFFFF gets its load default. That
// can differ from what init sets: CsQelF1Latency goes from 128 to 3000000.
TEST_F(RegistryParametersTest, LoadTakesStoredValuesAndDefaultsTheRest) {
    Registry& r = Registry::current();
    r.setDword(parametersKey(), "CsQelEnabled", 1);
    r.setDword(parametersKey(), "UnitMinIdleTimeoutInMS", 1234);
    r.setDword(parametersKey(), "NVMeAllEnable", 0xFFFFFFFF);  // counts as absent
    r.setString(parametersKey(), "PcieRtd3Enabled", "1");       // wrong type
    params.load();
    EXPECT_EQ(params.CsQelF1Latency, 3000000u);  // absent: the load default, not the initial value
    EXPECT_EQ(params.CsQelEnabled, 1u);
    EXPECT_EQ(params.UnitMinIdleTimeoutInMS, 1234u);
    EXPECT_EQ(params.NVMeAllEnable, 0u);
    EXPECT_EQ(params.PcieRtd3Enabled, 0u);
    EXPECT_EQ(params.AdapterMinIdleTimeoutInMS, 300000u);

    // Starts at 77 so that the 0 below shows a failed read clearing its output.
    ULONG value = 77;
    EXPECT_FALSE(params.readDword("NVMeAllEnable", &value));
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(params.readDword("UnitMinIdleTimeoutInMS", &value));
    EXPECT_EQ(value, 1234u);
    // A null name and a null output are both turned down with a plain failure.
    EXPECT_FALSE(params.readDword(nullptr, &value));
    EXPECT_FALSE(params.readDword("CsQelEnabled", nullptr));
}

TEST_F(RegistryParametersTest, ReadWithoutRegistryBufferFails) {
    // The value exists, so the failure below comes from the buffer allocation and not from a
    // missing value.
    Registry::current().setDword(parametersKey(), "CsQelEnabled", 1);
    machine.poolFaults().failTag = 0x66425452;  // the registry buffers
    ULONG value = 5;
    EXPECT_FALSE(params.readDword("CsQelEnabled", &value));
    EXPECT_EQ(value, 0u);
    machine.poolFaults().failTag = 0;
}

// Writes are asked for at DISPATCH_LEVEL and land when the work items have run.
TEST_F(RegistryParametersTest, SixBackToBackDeferredWritesAllLand) {
    // The DPC fills these through a reference, so they must outlive it; runUntil below waits for
    // the last one.
    bool queued[6] = {};
    machine.queueDpc(0, [&] {
        // The name string dies at the end of this statement, before the worker stores the value,
        // so writeDword has to keep its own copy of the name.
        for (int i = 0; i < 6; ++i) queued[i] = params.writeDword(("Value" + std::to_string(i)).c_str(), 100 + i);
    });
    machine.runUntil([&] { return queued[5]; });
    for (bool q : queued) EXPECT_TRUE(q);
    // With one processor no work item could run and return its node during the DPC, so the sixth
    // write found all five nodes taken.
    EXPECT_GT(params.writeNodePool->totalBlocks, 5u);  // the pool grew past its first chunk
    machine.runUntilIdle();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Registry::current().dword(parametersKey(), "Value" + std::to_string(i)), 100u + i) << i;
    }
    EXPECT_EQ(hbxos::WorkItems::current().liveItems(), 0u);
    // One store for each write, none merged or repeated.
    EXPECT_EQ(Registry::current().storPortWrites(), 6u);
}

// The block goes away (its context is released) while writes are still
// queued: they land before the pool their nodes live in is given back, and no
// write is taken once the block is going.
TEST_F(RegistryParametersTest, DestroyWaitsForQueuedWrites) {
    bool queued[3] = {};
    machine.queueDpc(0, [&] {
        for (int i = 0; i < 3; ++i) queued[i] = params.writeDword(("Late" + std::to_string(i)).c_str(), 7 + i);
    });
    machine.runUntil([&] { return queued[2]; });
    for (bool q : queued) ASSERT_TRUE(q);
    ASSERT_FALSE(Registry::current().value(parametersKey(), "Late0").has_value());  // still queued
    // Late0 was still missing just before, and the values are read before the machine is run
    // again, so it is this call that lets the writes land.
    params.destroy();
    EXPECT_EQ(params.writeNodePool, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Registry::current().dword(parametersKey(), "Late" + std::to_string(i)), 7u + i) << i;
    }
    // The pool is gone by now, so a write has to be refused here and must not try to take a node.
    EXPECT_FALSE(params.writeDword("AfterDestroy", 1));
    machine.runUntilIdle();
    EXPECT_EQ(hbxos::WorkItems::current().liveItems(), 0u);
    EXPECT_TRUE(machine.violations().empty());
}

TEST_F(RegistryParametersTest, ValueNameOfThirtyNineCharactersIsTheLongest) {
    // Different letters keep either name from being mistaken for a cut version of the other.
    const std::string name39(39, 'N');
    const std::string name40(40, 'M');
    EXPECT_TRUE(params.writeDword(name39.c_str(), 39));
    // An overlong name fails at the call, so the caller learns of it without waiting for the
    // worker.
    EXPECT_FALSE(params.writeDword(name40.c_str(), 40));
    machine.runUntilIdle();
    EXPECT_EQ(Registry::current().dword(parametersKey(), name39), 39u);
    EXPECT_FALSE(Registry::current().value(parametersKey(), name40).has_value());
}

TEST_F(RegistryParametersTest, WritesThatCannotBeQueuedFailAndReturnTheirNode) {
    hbxos::WorkItems::current().setDeviceObjectsAvailable(false);
    EXPECT_FALSE(params.writeDword("NoDevice", 1));
    // Restored so that the next write gets past this point and fails on the allocation of the work
    // item.
    hbxos::WorkItems::current().setDeviceObjectsAvailable(true);
    machine.poolFaults().failTag = 0x6B576F49;  // "IoWk": no work item
    EXPECT_FALSE(params.writeDword("NoWorkItem", 1));
    machine.poolFaults().failTag = 0;
    // Both nodes went back: five more writes still come from the first chunk.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(params.writeDword(("Later" + std::to_string(i)).c_str(), i));
    // A single node kept back would have left four for these five writes, and the pool would have
    // grown past its first chunk.
    EXPECT_EQ(params.writeNodePool->totalBlocks, 5u);
    machine.runUntilIdle();
    EXPECT_FALSE(Registry::current().value(parametersKey(), "NoDevice").has_value());
}

TEST_F(RegistryParametersTest, StringWriteStoresTheText) {
    // Goes through a write step by step: take a node, let prepareWrite ready it for the value
    // name, fill in the data, then queue its work item.
    RegistryWriteNode* node = params.allocWriteNode();
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(params.prepareWrite(node, "Model"));
    // The text is copied without its terminator; stringLength carries the length.
    std::memcpy(node->stringData, "HBX-1", 5);
    node->stringLength = 5;
    // The worker gets the node as its context and may run at any time from here, so the data and
    // its length must be set before.
    IoQueueWorkItem(node->workItem, RegistryParameters::writeWorker, DelayedWorkQueue, node);
    machine.runUntilIdle();
    auto v = Registry::current().value(parametersKey(), "Model");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, REG_SZ);
    // Five characters become twelve bytes: two for each in UTF-16, low byte first, plus a two-byte
    // terminator.
    EXPECT_EQ(v->data, (std::vector<uint8_t>{'H', 0, 'B', 0, 'X', 0, '-', 0, '1', 0, 0, 0}));
}

// The mode reaches enterMode in ServicesTest before init runs, so the block is set up as the dump
// instance from the start.
class CrashdumpRegistryParametersTest : public RegistryParametersTest {
protected:
    CrashdumpRegistryParametersTest() : RegistryParametersTest(OperatingMode::CrashdumpHibernate) {}
};

TEST_F(CrashdumpRegistryParametersTest, NothingIsReadOrWritten) {
    // The value is really there, so the failed read below is due to the mode.
    Registry::current().setDword(parametersKey(), "CsQelEnabled", 1);
    EXPECT_EQ(params.writeNodePool, nullptr);
    ULONG value = 9;
    EXPECT_FALSE(params.readDword("CsQelEnabled", &value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(params.writeDword("CsQelEnabled", 0));
    EXPECT_EQ(params.CsQelF1Latency, 128u);  // the dump instance keeps the initial values
}

// ---------------------------------------------------------------- the registry stand-in

class RegistryRoutinesTest : public ServicesTest {};

// Takes the Zw routines over one key with one value and two subkeys, including buffers a little
// too small for the answer.
TEST_F(RegistryRoutinesTest, KeysValuesAndBufferSizes) {
    Registry& r = Registry::current();
    r.setDword("\\Registry\\Machine\\Software\\Test", "Alpha", 7);
    r.createKey("\\Registry\\Machine\\Software\\Test\\Beta");
    r.createKey("\\Registry\\Machine\\Software\\Test\\alpha");

    // Upper case on purpose: the key was created in mixed case and must still be found.
    std::u16string path = u"\\REGISTRY\\MACHINE\\SOFTWARE\\TEST";
    // UNICODE_STRING lengths count bytes, hence two for each character.
    UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);

    alignas(8) uint8_t buf[256];
    ULONG result = 0;
    // The fixed part takes 44 bytes, so 43 is one short. The call fails but still reports the size
    // it needs.
    EXPECT_EQ(ZwQueryKey(key, KeyFullInformation, buf, 43, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 44u);
    ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, buf, sizeof(buf), &result), STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buf);
    EXPECT_EQ(full->SubKeys, 2u);
    EXPECT_EQ(full->Values, 1u);

    // Subkeys are listed in name order without regard to case. Beta was created first, and a plain
    // comparison of character codes would also put it first, yet alpha has index 0.
    ASSERT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buf, sizeof(buf), &result), STATUS_SUCCESS);
    auto* basic = reinterpret_cast<KEY_BASIC_INFORMATION*>(buf);
    // The name has no terminator, so its end must come from NameLength, which is in bytes.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(basic->Name), basic->NameLength / 2), u"alpha");
    // Here the 16 fixed bytes fit but the name does not, which gives overflow instead of too
    // small. Beta needs 4 * 2 = 8 bytes more.
    EXPECT_EQ(ZwEnumerateKey(key, 1, KeyBasicInformation, buf, 17, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 16u + 8);
    EXPECT_EQ(ZwEnumerateKey(key, 2, KeyBasicInformation, buf, sizeof(buf), &result), STATUS_NO_MORE_ENTRIES);

    std::u16string valueName = u"ALPHA";
    UNICODE_STRING vn{10, 10, valueName.data()};
    ASSERT_EQ(ZwQueryValueKey(key, &vn, KeyValuePartialInformation, buf, sizeof(buf), &result), STATUS_SUCCESS);
    auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf);
    EXPECT_EQ(partial->Type, REG_DWORD);
    EXPECT_EQ(partial->DataLength, 4u);
    // The DWORD is stored low byte first, so the 7 shows up in byte 0.
    EXPECT_EQ(partial->Data[0], 7);
    // Twelve fixed bytes and four of data make 16; at 13 the fixed part fits and the data does
    // not.
    EXPECT_EQ(ZwQueryValueKey(key, &vn, KeyValuePartialInformation, buf, 13, &result), STATUS_BUFFER_OVERFLOW);
    // Index 1 is already past the only value.
    EXPECT_EQ(ZwEnumerateValueKey(key, 1, KeyValuePartialInformation, buf, sizeof(buf), &result), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    std::u16string missing = u"\\Registry\\Machine\\Software\\Nope";
    UNICODE_STRING mn{static_cast<USHORT>(missing.size() * 2), static_cast<USHORT>(missing.size() * 2), missing.data()};
    InitializeObjectAttributes(&oa, &mn, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(RegistryPersistence, SurvivesTheMachineInItsStateDirectory) {
    // The process id keeps test runs that overlap in time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("hbx-registry-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    hbxos::MachineConfig config;
    config.stateDir = dir.string();
    {
        // The enclosing block ends this machine before the next one starts, so what the second
        // finds must have come from the directory.
        hbxos::Machine first(config);
        Registry::current().setDword(Registry::current().adapterParametersKey(true), "Kept", 42);
    }
    {
        hbxos::Machine second(config);
        EXPECT_EQ(Registry::current().dword(Registry::current().adapterParametersKey(true), "Kept"), 42u);
    }
    {
        hbxos::Machine fresh;  // no state directory: a new machine starts empty
        EXPECT_FALSE(Registry::current().dword(Registry::current().adapterParametersKey(true), "Kept").has_value());
    }
    std::filesystem::remove_all(dir);
}

// The stores of the state directory are replaced whole or not at all: a
// store cut short halfway (the file size limit stops it here, as a run
// killed in the middle of it would) leaves the one before it, and the
// machine's next start finds every variable and value it had.
TEST(StatePersistence, AStoreCutShortLeavesThePreviousOne) {
    auto dir = std::filesystem::temp_directory_path() / ("hbx-state-cut-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    hbxos::MachineConfig config;
    config.stateDir = dir.string();
    const GUID vendor{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Four times the 16384-byte limit set below, so a store holding it cannot be written in full.
    const std::vector<uint8_t> large(65536, 0xA5);
    {
        hbxos::Machine first(config);
        Registry& registry = Registry::current();
        const std::string key = registry.adapterParametersKey(true);
        // Stored first, so that a store cut short is cut in them.
        registry.setBinary(key, "Large", large);
        hbxos::Firmware::current().setVariable(vendor, u"Large", large, 7);
        registry.setDword(key, "Kept", 42);
        hbxos::Firmware::current().setVariable(vendor, u"Kept", {1, 2, 3}, 7);

        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        rlimit small = before;
        // Only the soft limit goes down. The hard limit stays, which lets the process raise the
        // soft one again without privileges.
        small.rlim_cur = 16384;
        // SIGXFSZ would end the test process by default. When it is ignored, the oversized write
        // fails with an error instead.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // Neither of these two changes can be stored in full, because each goes out together with
        // its large entry.
        registry.setDword(key, "Kept", 43);
        hbxos::Firmware::current().setVariable(vendor, u"Kept", {4, 5, 6}, 7);
        ::setrlimit(RLIMIT_FSIZE, &before);
        // The limit and the handler hold for the whole process, so both go back before the second
        // machine and later tests write files.
        std::signal(SIGXFSZ, oldHandler);
    }
    {
        hbxos::Machine second(config);
        const std::string key = Registry::current().adapterParametersKey(true);
        // 42 and not 43: the store made before the limit is the one found.
        EXPECT_EQ(Registry::current().dword(key, "Kept"), 42u);
        const auto kept = hbxos::Firmware::current().variable(vendor, u"Kept");
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->data, (std::vector<uint8_t>{1, 2, 3}));
        const auto whole = hbxos::Firmware::current().variable(vendor, u"Large");
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(whole->data, large);
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- the firmware table copy

class RsdtRegistryTest : public ServicesTest {};

TEST_F(RsdtRegistryTest, DescendsToTheTableAndReadsIt) {
    Registry& r = Registry::current();
    // Bytes 4-7 say 40, but only ten bytes are stored. The length checked below is that of the
    // stored value, not the one inside the table.
    std::vector<uint8_t> table = {'R', 'S', 'D', 'T', 40, 0, 0, 0, 1, 0};
    r.setBinary(std::string(Registry::kAcpiRsdtKey) + "\\HBXOEM\\HBXTABLE\\00000001", "00000000", table);
    // One buffer serves both purposes: the value's information goes to the front, and the path
    // sits from kRsdtInfoBytes on.
    std::vector<UCHAR> buffer(kRsdtReadBufferBytes, 0xEE);
    // Has to come before each read, since the walk extends this path in place.
    initRsdtRegistryPath(buffer.data());
    ASSERT_TRUE(readRegistryLeafValue(buffer.data()));
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
    EXPECT_EQ(info->Type, REG_BINARY);
    ASSERT_EQ(info->DataLength, table.size());
    EXPECT_EQ(std::memcmp(info->Data, table.data(), table.size()), 0);
    // Read up to its terminator, the path now names the leaf key where the walk ended.
    std::u16string path(reinterpret_cast<char16_t*>(buffer.data() + kRsdtInfoBytes));
    EXPECT_EQ(path, u"\\Registry\\Machine\\Hardware\\ACPI\\RSDT\\HBXOEM\\HBXTABLE\\00000001");
}

TEST_F(RsdtRegistryTest, FailsWithoutTheKeyOrOnAnOverlongPath) {
    std::vector<UCHAR> buffer(kRsdtReadBufferBytes);
    initRsdtRegistryPath(buffer.data());
    EXPECT_FALSE(readRegistryLeafValue(buffer.data()));

    // A name that would take the path past 128 characters ends the walk.
    Registry::current().setBinary(std::string(Registry::kAcpiRsdtKey) + "\\" + std::string(90, 'X') + "\\" +
                                      std::string(20, 'Y'),
                                  "00000000", {1, 2, 3});
    // The root has 36 characters. The first name makes it 36 + 1 + 90 = 127, and the second would
    // make it 127 + 1 + 20 = 148.
    initRsdtRegistryPath(buffer.data());
    EXPECT_FALSE(readRegistryLeafValue(buffer.data()));
}

TEST_F(RsdtRegistryTest, KeyWithoutValuesReadsNothing) {
    // The walk has a leaf to reach here, but the leaf holds no value to read.
    Registry::current().createKey(std::string(Registry::kAcpiRsdtKey) + "\\OEM\\TABLE\\1");
    std::vector<UCHAR> buffer(kRsdtReadBufferBytes);
    initRsdtRegistryPath(buffer.data());
    EXPECT_FALSE(readRegistryLeafValue(buffer.data()));
}

}  // namespace
