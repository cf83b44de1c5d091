// Entry points of the NVMe child: PnP teardown before the removal completes,
// and the interrupt affinities it asks for when filtering resources.
#include <gtest/gtest.h>

#include "nt/srbpnp.h"
#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

// One namespace of 2^20 blocks of 512 bytes (512 MiB) and three interrupt messages. The fixtures
// in these tests start from this drive, and apstDrive adds power states on top of it.
HarnessOptions entryOptions() {
    HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.messages = 3;
    return o;
}

class NvmeEntryTest : public NvmeHarness {
protected:
    explicit NvmeEntryTest(unsigned processors = 4) : NvmeHarness(entryOptions(), processors) {}
};

TEST_F(NvmeEntryTest, RemovalTearsTheChildDownBeforeItCompletesAndOnlyOnce) {
    // Taken before bringUp because the harness constructor may already have allocated on this
    // adapter's behalf. The removal has to return to this level, not to zero.
    uint64_t before = machine.poolBytesOwnedBy(topAdapter());
    ASSERT_TRUE(bringUp());
    // Without this check the equality after the removal would also hold for a port that had
    // allocated nothing.
    ASSERT_GT(machine.poolBytesOwnedBy(topAdapter()), before);
    auto* pnp = static_cast<SCSI_PNP_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_PNP_REQUEST_BLOCK)));
    pnp->Function = SRB_FUNCTION_PNP;
    pnp->PnPAction = StorRemoveDevice;
    pnp->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    pnp->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
    // The PnP block and the SCSI request block share the position of fields such as Function and
    // SrbStatus, so the port entry points take either through one pointer type.
    auto* srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(pnp);
    ASSERT_TRUE(NvmePortBuildIo(childExtension(), srb));
    ASSERT_TRUE(NvmePortStartIo(childExtension(), srb));
    // The removal has torn the port down, so the harness destructor must not run uninitialize on
    // it again. Cleared ahead of the assertions, because a failing ASSERT returns from the test at
    // once. It also makes the interrupt sink drop late vectors.
    found_ = false;
    ASSERT_EQ(bus().completed.size(), 1u);
    // The mask keeps the status code and drops the two flag bits above it, 0x40 and 0x80.
    EXPECT_EQ(srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
    // By the time the removal completed, the port had given its memory back.
    EXPECT_EQ(machine.poolBytesOwnedBy(topAdapter()), before);
    EXPECT_EQ(PlatformContext::findByUser(childExtension()), nullptr);
    // A second removal finds nothing to tear down and still completes.
    bus().completed.clear();
    // The same request block is sent again. It had to leave the completed list first, or
    // ChildPortNotification would report its second completion as a fault.
    ASSERT_TRUE(NvmePortStartIo(childExtension(), srb));
    EXPECT_EQ(bus().completed.size(), 1u);
    // SCSI requests after the teardown are refused, not sent anywhere.
    auto* read = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    read->Function = SRB_FUNCTION_EXECUTE_SCSI;
    // Borrowed from the PnP request, which stays the owner: the extension is freed once, through
    // pnp.
    read->SrbExtension = pnp->SrbExtension;
    EXPECT_FALSE(NvmePortBuildIo(childExtension(), read));
    EXPECT_EQ(read->SrbStatus & 0x3F, SRB_STATUS_INVALID_LUN);
    machine.freeBuffer(read);
    // The extension's address is read out of pnp, so this has to come before pnp itself is freed.
    machine.freeBuffer(pnp->SrbExtension);
    machine.freeBuffer(pnp);
}

// A requirements list of one alternative with the given interrupt descriptors.
std::vector<uint8_t> requirements(unsigned messages, unsigned others) {
    unsigned count = messages + others;
    // Zero-filled, so a TargetedProcessors mask that is not zero after the filter call was put
    // there by the filter.
    std::vector<uint8_t> raw(sizeof(IO_RESOURCE_REQUIREMENTS_LIST) + count * sizeof(IO_RESOURCE_DESCRIPTOR), 0);
    auto* list = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(raw.data());
    list->AlternativeLists = 1;
    list->List[0].Count = count;
    for (unsigned i = 0; i < count; ++i) {
        IO_RESOURCE_DESCRIPTOR& d = list->List[0].Descriptors[i];
        // With messages = 4 and others = 1, descriptor 0 is memory and 1 to 4 are interrupts. The
        // memory entry gets the same flags and vectors as the rest, so Type alone tells them
        // apart.
        d.Type = i < others ? 3 : CmResourceTypeInterrupt;  // memory ranges first
        d.Flags = CM_RESOURCE_INTERRUPT_MESSAGE;
        d.u.Interrupt.MinimumVector = d.u.Interrupt.MaximumVector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
    }
    return raw;
}

// One machine size and the processor masks expected on it. On 4 processors {0x8, 0x1, 0x2} puts
// message 1 on processor 3, message 2 on processor 0 and message 3 on processor 1.
struct AffinityRow {
    unsigned processors;
    std::vector<KAFFINITY> targets;  // messages 1.. (message 0 goes near the device)
};

class AffinityFilter : public NvmeHarness, public ::testing::WithParamInterface<AffinityRow> {
protected:
    // GetParam can be used this early because the framework sets the parameter before it
    // constructs the fixture; the machine needs its processor count at construction.
    AffinityFilter() : NvmeHarness(entryOptions(), GetParam().processors) {}
};

// The body never calls bringUp: the filter request is answered by a child that has not been
// through findAdapter. It edits the list in place or by pointer, and the test then compares
// descriptor by descriptor.
TEST_P(AffinityFilter, SecondMessageOnTheHighestProcessorThenFromProcessorZero) {
    const AffinityRow& row = GetParam();
    // One message more than there are targets, for message 0, plus one memory range: three targets
    // give five descriptors.
    auto raw = requirements(static_cast<unsigned>(row.targets.size()) + 1, 1);
    STOR_FILTER_RESOURCE_REQUIREMENTS filter{1, sizeof filter,
                                             reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(raw.data())};
    ASSERT_EQ(NvmePortAdapterControl(childExtension(), ScsiAdapterFilterResourceRequirements, &filter),
              ScsiAdapterControlSuccess);
    // Read through the filter structure after the call, so the list checked is the one the call
    // left there.
    IO_RESOURCE_DESCRIPTOR* d = filter.ResourceRequirementsList->List[0].Descriptors;
    EXPECT_EQ(d[0].u.Interrupt.TargetedProcessors, 0u);  // not an interrupt
    EXPECT_EQ(d[1].u.Interrupt.AffinityPolicy, IrqPolicyAllCloseProcessors);
    for (size_t i = 0; i < row.targets.size(); ++i) {
        // Descriptor 0 is the memory range and descriptor 1 is message 0, so targets[i], which
        // belongs to message i + 1, sits at index 2 + i.
        EXPECT_EQ(d[2 + i].u.Interrupt.TargetedProcessors, row.targets[i]) << "message " << i + 1;
    }
    // A missing parameter block has to be refused rather than dereferenced.
    EXPECT_EQ(NvmePortAdapterControl(childExtension(), ScsiAdapterFilterResourceRequirements, nullptr),
              ScsiAdapterControlUnsuccessful);
}

INSTANTIATE_TEST_SUITE_P(Table, AffinityFilter,
                         ::testing::Values(AffinityRow{4, {0x8, 0x1, 0x2}},
                                           // A full group of 64: the highest processor is bit 63.
                                           AffinityRow{64, {1ull << 63, 0x1, 0x2}}));

}  // namespace

#include "nt/powersetting.h"
#include "os/registry/Registry.h"

namespace {

// In the tests below the two generic settings, the hybrid one and the personality are sent as
// setting identifiers. kBalanced is different: it travels as the value of a personality
// notification.
constexpr GUID kGeneric1 = {0x7F68C523, 0x7536, 0x4A79, {0xB3, 0x39, 0x0B, 0xA0, 0x99, 0x8F, 0x5D, 0xC4}};
constexpr GUID kGeneric2 = {0x5E8C011F, 0x01BC, 0x4821, {0xB9, 0x47, 0xDE, 0xFF, 0xA9, 0x5A, 0xF8, 0xD2}};
constexpr GUID kNand1 = {0xB6C43707, 0x23D2, 0x46D4, {0xBD, 0x1A, 0xAC, 0x91, 0x68, 0x5C, 0x76, 0xBB}};
constexpr GUID kBalanced = {0x381B4222, 0xF694, 0x41F0, {0x96, 0x85, 0xFF, 0x5B, 0xB2, 0x60, 0xDF, 0x2E}};
constexpr GUID kPersonality = {0x245D8541, 0x3943, 0x4422, {0xB0, 0x25, 0x13, 0xA7, 0x84, 0xF6, 0x79, 0xB7}};

// Three power states with the last one non-operational give APST a state to move into. The default
// identifiers make a generic controller; HybridPowerSettingTest passes a pair that the port
// recognises as a storage side.
HarnessOptions apstDrive(uint16_t deviceId = 0x0042, uint16_t subsystemId = 0x0001) {
    HarnessOptions o = entryOptions();
    o.drive.apsta = true;
    o.drive.powerStates.resize(3);
    o.drive.powerStates[2].nonOperational = true;
    o.drive.deviceId = deviceId;
    o.drive.subsystemId = subsystemId;
    return o;
}

class PowerSettingTest : public NvmeHarness {
protected:
    explicit PowerSettingTest(HarnessOptions o = apstDrive()) : NvmeHarness(o) {}
    // Sends a 32-bit setting. The info block points at the local parameter, which lives only for
    // the duration of the call. Passing another length, such as 2, exercises the port's size
    // check.
    SCSI_ADAPTER_CONTROL_STATUS notify(const GUID& g, ULONG value, ULONG length = 4) {
        STOR_POWER_SETTING_INFO info{g, &value, length};
        return NvmePortAdapterControl(childExtension(), ScsiPowerSettingNotification, &info);
    }
    // The APST Set Features commands the drive has seen, with their dword 11.
    std::vector<uint32_t> apstCommands() {
        std::vector<uint32_t> v;
        // Set Features is admin opcode 0x09, so only queue 0 counts. The low byte of dword 10 is
        // the feature identifier, 0x0C for APST, and is masked because the same dword has other
        // fields higher up. Element 1 is dword 11, whose bit 0 enables APST.
        for (const auto& r : drive().history())
            if (r.sqid == 0 && r.opcode == 0x09 && (r.cdw10to15[0] & 0xFF) == 0x0C) v.push_back(r.cdw10to15[1]);
        return v;
    }
};

TEST_F(PowerSettingTest, IdleTimesFollowTheGenericSettingsAndApstIsProgrammedAgain) {
    ASSERT_TRUE(bringUp());
    // Bringing the port up may itself program APST, so the checks below count from here.
    size_t before = apstCommands().size();
    EXPECT_EQ(notify(kGeneric2, 5000), ScsiAdapterControlSuccess);
    EXPECT_EQ(port()->apstNonOperationalIdleMs, 5000u);
    ASSERT_EQ(apstCommands().size(), before + 1);
    EXPECT_EQ(apstCommands().back(), 1u);
    EXPECT_EQ(notify(kGeneric1, 5000, 2), ScsiAdapterControlUnsuccessful);  // not a 32-bit value
    // A hybrid module's setting means nothing to a generic controller.
    EXPECT_EQ(notify(kNand1, 7), ScsiAdapterControlSuccess);
    EXPECT_EQ(port()->apstOperationalIdleMs, 60u);
    // Still one command more than before: neither the value with the wrong length nor the hybrid
    // setting made the port program APST again.
    EXPECT_EQ(apstCommands().size(), before + 1);
    // With APST switched off in the registry the times stay, and APST is sent disabled.
    port()->apstEnabled = 0;
    EXPECT_EQ(notify(kGeneric1, 5), ScsiAdapterControlSuccess);
    EXPECT_EQ(port()->apstOperationalIdleMs, 60u);
    EXPECT_EQ(apstCommands().back(), 0u);
}

// Switching the policy on is not enough for a generic controller. The notification succeeds
// without writing defaults, and a direct call with the scheme forced active writes none either, so
// the limit holds inside writeDefaultPowerSchemeValues as well.
TEST_F(PowerSettingTest, BalancedDefaultsAreWrittenOnlyForAHybridSide) {
    ASSERT_TRUE(bringUp());
    port()->hybridPowerPolicy = 1;
    GUID balanced = kBalanced;
    // The value here is a 16-byte GUID, so the block is built by hand; notify carries only a
    // ULONG.
    STOR_POWER_SETTING_INFO info{kPersonality, &balanced, sizeof balanced};
    EXPECT_EQ(NvmePortAdapterControl(childExtension(), ScsiPowerSettingNotification, &info),
              ScsiAdapterControlSuccess);
    EXPECT_EQ(port()->defaultSchemeWrites, 0u);
    port()->balancedSchemeActive = 1;
    port()->writeDefaultPowerSchemeValues(true);
    EXPECT_EQ(port()->defaultSchemeWrites, 0u);
}

class HybridPowerSettingTest : public PowerSettingTest {
protected:
    // These identifiers are what makes deviceKind() report StorageSide, which
    // BalancedPersonalityTakesTheSchemeDefaults asserts before relying on it.
    HybridPowerSettingTest() : PowerSettingTest(apstDrive(0x0975, 0x0912)) {}
};

// The first path contains the setting sent as kNand1, the second a further setting, and both end
// in the Balanced scheme. The next test depends on this order: it creates element 0 first and
// element 1 later.
const char* const kSchemeDefaultKeys[] = {
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Power\\PowerSettings\\0012ee47-9041-4b5d-9b77-"
    "535fba8b1442\\b6c43707-23d2-46d4-bd1a-ac91685c76bb\\DefaultPowerSchemeValues\\381b4222-f694-41f0-9685-"
    "ff5bb260df2e",
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Power\\PowerSettings\\0012ee47-9041-4b5d-9b77-"
    "535fba8b1442\\bb50ccc4-ef9f-4008-a470-e6ea6737f152\\DefaultPowerSchemeValues\\381b4222-f694-41f0-9685-"
    "ff5bb260df2e",
};

// The Balanced scheme's defaults land in both hybrid operational settings' keys, AC and DC; a
// key the system lacks costs only its own writes.
TEST_F(HybridPowerSettingTest, BalancedDefaultsAreWrittenToThePowerSettingsKeys) {
    auto& reg = hbxos::Registry::current();
    // Only the first key exists at this point. The port does not create missing keys, so the
    // second stays absent until the test adds it.
    reg.createKey(kSchemeDefaultKeys[0]);
    ASSERT_TRUE(bringUp());
    EXPECT_EQ(port()->powerSettingCount, 6u) << "its two settings, personality, power source, then the generic two";
    port()->hybridPowerPolicy = 1;
    GUID balanced = kBalanced;
    STOR_POWER_SETTING_INFO info{kPersonality, &balanced, sizeof balanced};
    EXPECT_EQ(NvmePortAdapterControl(childExtension(), ScsiPowerSettingNotification, &info),
              ScsiAdapterControlSuccess);
    EXPECT_EQ(reg.dword(kSchemeDefaultKeys[0], "ACSettingIndex"), std::optional<uint32_t>(100));
    EXPECT_EQ(reg.dword(kSchemeDefaultKeys[0], "DCSettingIndex"), std::optional<uint32_t>(100));
    EXPECT_FALSE(reg.keyExists(kSchemeDefaultKeys[1])) << "not created";
    // Two values were written, AC and DC in the first key. The absent second key counts as one
    // failure, not as one for each value.
    EXPECT_EQ(port()->defaultSchemeValueWrites, 2u);
    EXPECT_EQ(port()->defaultSchemeValueFailures, 1u);
    reg.createKey(kSchemeDefaultKeys[1]);
    port()->balancedOperationalIdle = 250;
    // The notification makes the port write the defaults again, now to both keys. The 7 it carries
    // shows up nowhere: the keys and the port's idle time take the 250 from
    // balancedOperationalIdle while the Balanced scheme is active.
    EXPECT_EQ(notify(kNand1, 7), ScsiAdapterControlSuccess);
    for (const char* key : kSchemeDefaultKeys) {
        EXPECT_EQ(reg.dword(key, "ACSettingIndex"), std::optional<uint32_t>(250)) << key;
        EXPECT_EQ(reg.dword(key, "DCSettingIndex"), std::optional<uint32_t>(250)) << key;
    }
    EXPECT_EQ(port()->apstOperationalIdleMs, 250u);
}

TEST_F(HybridPowerSettingTest, BalancedPersonalityTakesTheSchemeDefaults) {
    ASSERT_TRUE(bringUp());
    ASSERT_EQ(port()->deviceKind(), NvmePort::DeviceKind::StorageSide);
    port()->hybridPowerPolicy = 1;
    GUID balanced = kBalanced;
    STOR_POWER_SETTING_INFO info{kPersonality, &balanced, sizeof balanced};
    EXPECT_EQ(NvmePortAdapterControl(childExtension(), ScsiPowerSettingNotification, &info),
              ScsiAdapterControlSuccess);
    EXPECT_EQ(port()->balancedSchemeActive, 1);
    // defaultSchemeWrites goes up once for each round of writing defaults, here the personality
    // and then the storage side's own setting. The values that reach the registry have their own
    // counter, defaultSchemeValueWrites.
    EXPECT_EQ(port()->defaultSchemeWrites, 1u);
    EXPECT_EQ(port()->apstOperationalIdleMs, 100u);
    // Its own idle setting, the storage side's, now counts.
    EXPECT_EQ(notify(kNand1, 7), ScsiAdapterControlSuccess);
    EXPECT_EQ(port()->defaultSchemeWrites, 2u);
}

}  // namespace

#include "nt/bugcheck.h"
#include "os/registry/Registry.h"

namespace {

// The callback is invoked by hand, as the system would during a bug check, and the register copy
// it leaves in the port is compared with the drive's own state.
TEST_F(NvmeEntryTest, BugCheckCopiesTheFirstEightyBytesOfRegisters) {
    ASSERT_TRUE(bringUp());
    NvmeBugCheckRecord& r = port()->bugCheck;
    ASSERT_TRUE(r.registered);
    KBUGCHECK_ADD_PAGES pages{};
    // A value other than zero beforehand, so that finding zero afterwards shows the routine wrote
    // the field.
    pages.Address = 0x1234;
    r.record.CallbackRoutine(KbCallbackAddPages, &r.record, &pages, sizeof pages);
    EXPECT_EQ(pages.Flags, 1u);
    EXPECT_EQ(pages.Address, 0u);
    EXPECT_EQ(pages.Count, 0u);
    uint64_t cap;
    // CAP is the 64-bit register at offset 0, and its low 16 bits are the largest queue size the
    // controller supports.
    std::memcpy(&cap, port()->registers.snapshot, 8);
    EXPECT_EQ(cap & 0xFFFF, drive().config().mqes);
    uint32_t cc;
    // CC is the 32-bit register at offset 0x14, inside the 80 bytes copied.
    std::memcpy(&cc, port()->registers.snapshot + 0x14, 4);
    EXPECT_EQ(cc, drive().cc());
}

TEST_F(NvmeEntryTest, AnExplicitZeroLeavesTheBugCheckCallbackOut) {
    auto& reg = hbxos::Registry::current();
    // Has to be in the registry before bringUp. The previous test sets no value and finds the
    // callback registered, so leaving the value out means enabled.
    reg.setDword(reg.adapterParametersKey(true), "ControllerRegistersCopyOnBugCheckEnabled", 0);
    ASSERT_TRUE(bringUp());
    EXPECT_FALSE(port()->bugCheck.registered);
}

TEST_F(NvmeEntryTest, UnitControlReportsItsTypesAndDescribesTheDrive) {
    ASSERT_TRUE(bringUp());
    // Laid out like the platform's list of supported control types: the number of entries the
    // caller has room for, then one flag per type, indexed by the type's number.
    struct {
        ULONG max;
        BOOLEAN list[20];
    } types{20, {}};
    ASSERT_EQ(NvmePortUnitControl(childExtension(), ScsiQuerySupportedUnitControlTypes, &types),
              ScsiUnitControlSuccess);
    EXPECT_TRUE(types.list[0]);
    EXPECT_TRUE(types.list[3]);
    EXPECT_TRUE(types.list[11]);
    EXPECT_FALSE(types.list[1]);
    STOR_RICH_DEVICE_DESCRIPTION d{};
    ASSERT_EQ(NvmePortUnitControl(childExtension(), ScsiUnitRichDescription, &d), ScsiUnitControlSuccess);
    EXPECT_STREQ(d.VendorId, "NVMe");
    // Cut to the 20 characters of the expected name, because NVMe pads its fixed-width model field
    // with spaces. The firmware revision is cut for the same reason.
    EXPECT_EQ(std::string(d.ModelNumber).substr(0, 20), "Simulated NVMe Drive");
    EXPECT_EQ(std::string(d.FirmwareRevision).substr(0, 3), "1.0");
    EXPECT_EQ(NvmePortUnitControl(childExtension(), ScsiUnitRichDescription, nullptr), ScsiUnitControlUnsuccessful);
}

}  // namespace

namespace {

TEST_F(NvmeEntryTest, StartUpSendsTheTimestampAndReadsTheErrorRecoveryLog) {
    std::vector<uint8_t> log(512, 0);
    // Little-endian: 0x10 + 0x10 * 256 = 16 + 4096 = 4112.
    log[0] = 0x10;  // panic reset wait 4112 ms
    log[1] = 0x10;
    uint64_t lo = 0xAE3430FE2131D944ull, hi = 0x5A1983BA3DFD4DABull;
    // The two halves fill the log's last 16 bytes, 496 to 511, low half first.
    std::memcpy(&log[496], &lo, 8);
    std::memcpy(&log[504], &hi, 8);
    HarnessOptions o = entryOptions();
    o.drive.vendorLog = log;
    // The constructor has already built a drive without this log. It is destroyed first, so that
    // two controllers do not claim the same register range; the replacement is then mapped at the
    // address the slot already names.
    drive_.reset();
    drive_ = std::make_unique<hbxhw::nvme::NvmeController>(o.drive);
    drive_->mapBar0(slot().registerRange.RangeStart.QuadPart);
    ASSERT_TRUE(bringUp());
    // Milliseconds since 1970 of the machine's clock (2026-01-01 at virtual time 0).
    uint64_t expected = (machine.config().systemTimeEpoch / 10000 - 11644473600000ull);
    // The system clock counts 100 ns units since 1601: dividing by 10000 gives milliseconds, and
    // 11644473600000 is the distance to 1970 in milliseconds. The one-minute window allows for the
    // virtual time that bringUp uses.
    EXPECT_GE(drive().timestampMs(), expected);
    EXPECT_LT(drive().timestampMs(), expected + 60'000);
    EXPECT_TRUE(port()->timestampTimer.queued());
    EXPECT_EQ(0, std::memcmp(port()->errorRecoveryLog, log.data(), 512));
}

}  // namespace
