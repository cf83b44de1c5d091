// The path-mapping variable: its golden bytes, keys that survive renumbering
// and reboots, hostile contents, running out of slots, eviction of positions
// absent for a whole boot, and the crash-dump instance's copy.
#include "RemapFixture.h"

namespace remaptest {
namespace {

using hbxhw::jox::FunctionKind;
using hbxhw::jox::JoxTopologyBuilder;

// The vendor GUID and the name together identify one firmware variable, so both helpers below must
// use this same pair.
const GUID kVendor = {0xE5E0E2B2, 0x5F15, 0x4A5D, {0xB2, 0x08, 0x42, 0x53, 0x55, 0x41, 0xC6, 0x80}};
const std::u16string kName = u"RemapportPathMapping";

// Each test builds a hierarchy, starts the bus driver on it and then looks at the slots handed out
// and at the stored bytes. The variable is a record count, then for each record its slot, its
// number of triples and the triples of bus, device and function.
class PathMapTest : public RemapTest {
protected:
    // An absent variable comes back as an empty vector, so check that it exists before indexing
    // into the result.
    std::vector<uint8_t> variable() {
        auto v = hbxos::Firmware::current().variable(kVendor, kName);
        return v ? v->data : std::vector<uint8_t>{};
    }
    // Call this before start(), since the driver takes its slot assignments from the variable
    // while it starts.
    void setVariable(std::vector<uint8_t> bytes) {
        hbxos::Firmware::current().setVariable(kVendor, kName, std::move(bytes), 1);
    }
    // A drive behind root port 0:1.<f> for each f.
    void drivesBehind(std::initializer_list<unsigned> functions) {
        // The controller is new on each call, so drives of an earlier call are gone unless their
        // functions are listed again.
        makeController();
        JoxTopologyBuilder b(*jox);
        for (unsigned f : functions) b.endpointBelow(b.rootPort(1, f), FunctionKind::Nvme);
    }
    // Firmware variables are left alone here, which is what carries the mapping into the next
    // start(). The old controller stays detached, and the caller builds the next one.
    void reboot() {
        stop();
        ChildDoubles::get().reset();
    }
};

TEST_F(PathMapTest, TwoDrivesGiveTheGoldenVariableAndKeepTheirSlotsAfterAReboot) {
    drivesBehind({0, 2});
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    // Two records: slot 2 with one triple 0:1.0, then slot 3 with one triple 0:1.2. The length is
    // 1 + 2 * (2 + 3) = 11 bytes.
    EXPECT_EQ(variable(), (std::vector<uint8_t>{0x02, 0x02, 0x01, 0x00, 0x01, 0x00, 0x03, 0x01, 0x00, 0x01, 0x02}));
    auto v = hbxos::Firmware::current().variable(kVendor, kName);
    EXPECT_EQ(v->attributes, 1u) << "non-volatile";
    EXPECT_EQ(context->dumpBlock.pathMapLength, 11u);
    // Taken before the second boot, so that a rewrite with identical bytes would still show as a
    // higher count.
    uint64_t writes = hbxos::Firmware::current().variableWrites();

    reboot();
    drivesBehind({2});
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    EXPECT_TRUE(slot(3).found) << "0:1.2 keeps slot 3";
    EXPECT_FALSE(slot(2).assigned) << "slot 2 stays reserved for 0:1.0";
    EXPECT_EQ(hbxos::Firmware::current().variableWrites(), writes) << "unchanged: not written again";
    EXPECT_EQ(variable().size(), 11u);
}

TEST_F(PathMapTest, MalformedVariablesYieldNoRecordsAndAreReplaced) {
    // A record with one triple needs 1 + 2 + 3 = 6 bytes. The second row claims three triples,
    // which would take 1 + 2 + 9 = 12 bytes, but has 9.
    const std::vector<std::vector<uint8_t>> bad = {
        {0x01, 0x02, 0x01, 0x00, 0x01},                          // 5 bytes
        {0x01, 0x05, 0x03, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00},  // 3 triples claimed, 2 present
        {0x01, 0x05, 0x01, 0x00, 0x01, 0x00, 0xEE},              // a byte too many
        {0x02, 0x05, 0x01, 0x00, 0x01, 0x00},                    // second record missing
    };
    for (const auto& bytes : bad) {
        // The rows are 5, 9, 7 and 6 bytes long, so the size alone tells which one failed.
        SCOPED_TRACE(bytes.size());
        drivesBehind({0});
        setVariable(bytes);
        ASSERT_EQ(start(), SP_RETURN_FOUND);
        EXPECT_TRUE(slot(2).found) << "assigned afresh from slot 2";
        EXPECT_EQ(variable(), (std::vector<uint8_t>{0x01, 0x02, 0x01, 0x00, 0x01, 0x00}));
        reboot();
    }
}

TEST_F(PathMapTest, RecordsForSlotsZeroAndOneAreIgnored) {
    drivesBehind({0});
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    PathMap map;
    map.init(port(), &context->poolOwner);
    // Three records with one triple each, 1 + 3 * 5 = 16 bytes, for slots 0, 1 and 5. The shape is
    // valid, so parse() succeeds and drops just the first two.
    const uint8_t bytes[] = {0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x02, 0x00, 0x05, 0x01, 0x00, 0x03, 0x00};
    EXPECT_TRUE(map.parse(bytes, sizeof bytes));
    ASSERT_EQ(map.recordCount(), 1u);
    EXPECT_EQ(map.record(0).slot, 5);
    map.destroy();
}

TEST_F(PathMapTest, KeysIgnoreBusNumbersSoARenumberedDriveKeepsItsSlot) {
    // The drive behind 0:1.2 recorded as slot 9 when its root port had bus 7.
    drivesBehind({0, 2});
    // One record: slot 9, one triple with bus 7, device 1, function 2. The root port is now on bus
    // 0, so a key that included the bus would not match.
    setVariable({0x01, 0x09, 0x01, 0x07, 0x01, 0x02});
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    EXPECT_TRUE(slot(9).found);
    // The drive behind 0:1.0 has no record and takes the first free slot, 2.
    EXPECT_TRUE(slot(2).found);
    EXPECT_EQ(slot(9).pciFunction->parentBridge->function, 2);
}

TEST_F(PathMapTest, FifteenthPositionGetsNoChildWhileAllFourteenAreHere) {
    makeController();
    JoxTopologyBuilder b(*jox);
    for (unsigned d = 1; d <= 15; ++d) b.endpointBelow(b.rootPort(d, 0), FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    for (ULONG s = 2; s < 16; ++s) EXPECT_TRUE(slot(s).found) << s;
    // childFind adds one argument string per call, so this size counts the children that were
    // asked to find their adapter.
    EXPECT_EQ(ChildDoubles::get().arguments.size(), 14u) << "the drive behind 0:15.0 has no child";
    EXPECT_EQ(variable()[0], 14);
}

TEST_F(PathMapTest, PositionsAbsentForAWholeBootGiveTheirSlotsToNewPositions) {
    makeController();
    JoxTopologyBuilder b(*jox);
    // The drives fill slots 2 to 15 in order, so the one behind 0:d.0 gets slot d + 1 and 0:3.0
    // gets slot 4.
    for (unsigned d = 1; d <= 14; ++d) b.endpointBelow(b.rootPort(d, 0), FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    reboot();
    // 0:3.0 is gone for this boot; a drive appears behind the new root port 0:20.0.
    makeController();
    JoxTopologyBuilder c(*jox);
    for (unsigned d = 1; d <= 14; ++d)
        if (d != 3) c.endpointBelow(c.rootPort(d, 0), FunctionKind::Nvme);
    c.endpointBelow(c.rootPort(20, 0), FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    EXPECT_TRUE(slot(4).found);
    EXPECT_EQ(slot(4).pciFunction->parentBridge->device, 20) << "0:3.0's slot went to the new position";
    auto bytes = variable();
    EXPECT_EQ(bytes[0], 14);
}

TEST_F(PathMapTest, CrashDumpInstanceReadsTheCopyInTheDumpBlock) {
    drivesBehind({0, 2});
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    ASSERT_TRUE(context->dumpBlock.hasPathMap());
    DriverGlobals* g = getDriverGlobals();
    // In this mode the map is read from the dump block. The arena is set up before the new map is
    // initialised.
    g->operatingMode = OperatingMode::CrashdumpHibernate;
    void* arena = machine.allocateBuffer(4096);
    setDumpArena(arena, 4096);
    PathMap copy;
    copy.init(port(), &context->poolOwner);
    copy.read();
    // Mode and arena go back before the assertions, because a failing ASSERT leaves the test at
    // once and the teardown would then run in crash-dump mode.
    g->operatingMode = OperatingMode::Normal;
    setDumpArena(nullptr, 0);
    ASSERT_EQ(copy.recordCount(), 2u);
    EXPECT_EQ(copy.record(1).slot, 3);
    EXPECT_TRUE(copy.loaded());
}

}  // namespace
}  // namespace remaptest
