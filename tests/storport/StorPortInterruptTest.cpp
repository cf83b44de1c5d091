// StorPort delivers a device's interrupts to the adapter: the JOX controller's
// messages (a function behind it writes 0xFEE00000 | n << 12) reach the
// miniport's message routine once, at device IRQL, on the processor the
// message's affinity names; masked entries, messages past the grant and
// messages after the adapter went away reach nobody. Also the extended
// functions that tell a miniport about its messages, processor groups and
// NUMA nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/jox/JoxTopology.h"
#include "nt/miniport.h"
#include "nt/storportext.h"
#include "os/storport/StorPort.h"
#include "tests/os/MachineFixture.h"
#include "tests/os/NoUnitsMiniport.h"

using hbxhw::jox::FunctionKind;
using hbxhw::jox::JoxController;
using hbxhw::jox::JoxTopologyBuilder;
using hbxhw::pci::PciFunction;
using hbxos::StorPort;
using hbxos::StorPortAdapter;

namespace {

// One run of a miniport routine, taken down from inside the routine, so the IRQL and processor are
// the ones it really ran with.
struct Call {
    ULONG message;  // 0xFFFFFFFF: the line routine
    KIRQL irql;
    ULONG processor;
};

// Holds a test's settings as well as its results. findAdapter() reads useMessages and syncMode
// while the adapter starts, so a test that changes them does so before start(); record() fills in
// calls, depth and deepest.
struct Recorder {
    std::vector<Call> calls;
    bool useMessages = true;
    ULONG syncMode = 0;
    bool claim = true;
    int depth = 0;          // routines running at once on the adapter
    // High-water mark of depth: 1 means the routines ran one after another, 2 or more that one was
    // entered while another was still inside.
    int deepest = 0;
};
// The routines get no pointer to the fixture, so they reach the recorder through this global. It
// must be set before an adapter starts and stay valid as long as a routine may run.
Recorder* rec;

// Shared body of both interrupt routines. The depth is raised before the tick count query and
// lowered only after the call is stored, so a routine scheduled on another processor in between
// finds depth at 1 and pushes deepest to 2.
BOOLEAN record(ULONG message) {
    rec->depth++;
    rec->deepest = std::max(rec->deepest, rec->depth);
    LARGE_INTEGER t;
    KeQueryTickCount(&t);  // a scheduling point inside the routine
    PROCESSOR_NUMBER n{};
    rec->calls.push_back({message, KeGetCurrentIrql(), KeGetCurrentProcessorNumberEx(&n)});
    rec->depth--;
    return rec->claim ? 1 : 0;
}

BOOLEAN messageRoutine(PVOID, ULONG message) { return record(message); }
BOOLEAN lineRoutine(PVOID) { return record(0xFFFFFFFF); }

ULONG findAdapter(PVOID, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    // When useMessages is off the field stays as it came, leaving the line routine that start()
    // put into HwInterrupt as the one to call.
    if (rec->useMessages) config->HwMSInterruptRoutine = reinterpret_cast<PVOID>(&messageRoutine);
    config->InterruptSynchronizationMode = rec->syncMode;
    return SP_RETURN_FOUND;
}

class StorPortInterruptTest : public MachineTest {
protected:
    // Members are constructed before this body runs, so the address of recorder is already good.
    // The destructor clears rec again before recorder itself goes away.
    StorPortInterruptTest() { rec = &recorder; }
    ~StorPortInterruptTest() override {
        rec = nullptr;
        jox.detach();
    }

    // A drive function on the JOX root bus with its MSI-X on, entry e sending the
    // controller's message target[e]; the entries in `masked` are masked.
    PciFunction& drive(std::vector<unsigned> target, std::vector<unsigned> masked = {}) {
        // The builder is only needed while the function is added; callers keep using the returned
        // reference after it has gone out of scope.
        JoxTopologyBuilder b(jox);
        PciFunction& f = b.endpoint(b.rootBus(), 3, 0, FunctionKind::Nvme, {0, 0, 0, 4, 4, 8});
        // PCI command register: bit 1 turns on memory decoding, needed for the table writes below,
        // and bit 2 bus mastering, needed for the function to send its messages.
        f.write16(0x04, 0x0006);
        // Places the 64-bit BAR at 0xC0000000, with the upper half zero. The MSI-X table is then
        // written 0x2000 bytes into it.
        f.write32(0x10, 0xC0000000);
        f.write32(0x14, 0);
        // Bit 15 of the MSI-X message control word enables MSI-X; bit 14, which would mask the
        // whole function, stays clear.
        f.write16(PciFunction::kMsixCapability + 2, 0x8000);
        for (unsigned e = 0; e < target.size(); ++e) {
            // Table entries are 16 bytes long and begin with the low address word. The shift binds
            // tighter than the OR, so target 6 gives 0xFEE00000 | 0x6000 = 0xFEE06000.
            f.mmioWrite(0xC0002000 + 16 * e, 4, 0xFEE00000u | target[e] << 12);
            bool m = std::find(masked.begin(), masked.end(), e) != masked.end();
            // Bit 0 of an entry's last word masks that entry. For entry 3 the word lies at
            // 0xC000200C + 48 = 0xC000203C, the address the first test writes to unmask it.
            f.mmioWrite(0xC000200C + 16 * e, 4, m ? 1 : 0);
        }
        return f;
    }

    // Registers the miniport, adds one device and starts it. Settings in recorder must be final by
    // now, because findAdapter() runs on the way. The checks use EXPECT since gtest's ASSERT
    // macros need a function returning void.
    StorPortAdapter& start(unsigned messages) {
        HW_INITIALIZATION_DATA d = miniporttest::noUnitsMiniport(findAdapter);
        d.HwInterrupt = lineRoutine;
        EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources r;
        r.messages = messages;
        // The adapter hands over its sink here and the controller calls it for its messages. The
        // lambda holds the fixture's address, so the fixture has to outlive the connection.
        r.connectInterrupt = [this](std::function<void(unsigned)> sink) { jox.onMessage = std::move(sink); };
        StorPortAdapter& a = StorPort::current().addDevice(r);
        EXPECT_TRUE(a.start());
        return a;
    }

    // Message numbers in the order the routines ran; a line interrupt shows up as 0xFFFFFFFF.
    std::vector<ULONG> messagesSeen() const {
        std::vector<ULONG> out;
        for (const auto& c : recorder.calls) out.push_back(c.message);
        return out;
    }

    Recorder recorder;
    JoxController jox;
};

TEST_F(StorPortInterruptTest, EachMessageReachesTheRoutineOnceAtDeviceLevelOnItsProcessor) {
    // Entry numbers and message numbers differ on purpose: raising vector 2 must show up as
    // message 6. A mix-up of the two would pass unnoticed if the table were the identity.
    PciFunction& f = drive({1, 2, 6, 3}, {3});
    StorPortAdapter& a = start(8);
    for (unsigned v : {0u, 1u, 2u, 3u}) f.raiseInterrupt(v);
    ASSERT_TRUE(machine.runUntilIdle());
    ASSERT_EQ(messagesSeen(), (std::vector<ULONG>{1, 2, 6})) << "the masked entry stays pending";
    for (const auto& c : recorder.calls) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.irql, 8) << "the adapter's device IRQL";
        // 99 is not a processor the test expects, so an output left unwritten fails the comparison
        // below.
        unsigned processor = 99;
        ASSERT_TRUE(a.messageTarget(c.message, &processor, nullptr));
        EXPECT_EQ(c.processor, processor);
        // With the fixture's processors, messages go round by number modulo 4: message 6 lands on
        // processor 2.
        EXPECT_EQ(c.processor, c.message % 4);
    }
    EXPECT_TRUE(f.msixPending(3));
    // Unmasking sends the pending message: once.
    f.mmioWrite(0xC000203C, 4, 0);
    ASSERT_TRUE(machine.runUntilIdle());
    EXPECT_EQ(messagesSeen(), (std::vector<ULONG>{1, 2, 6, 3}));
    EXPECT_EQ(a.messagesServiced[3], 1u);
    EXPECT_EQ(a.spuriousInterrupts, 0u);
}

TEST_F(StorPortInterruptTest, MessagesPastTheGrantOrAfterRemovalReachNobody) {
    // Entry 0 sends message 9, outside the granted 0 to 7, while entry 1 sends message 1, which is
    // inside.
    PciFunction& f = drive({9, 1});  // the controller has 32 vectors; StorPort granted 8
    StorPortAdapter& a = start(8);
    f.raiseInterrupt(0);
    ASSERT_TRUE(machine.runUntilIdle());
    EXPECT_TRUE(recorder.calls.empty());
    // The message did arrive at the adapter: it is counted as spurious although no routine was
    // called for it.
    EXPECT_EQ(a.spuriousInterrupts, 1u);

    f.raiseInterrupt(1);
    ASSERT_TRUE(machine.runUntilIdle());
    ASSERT_EQ(messagesSeen(), std::vector<ULONG>{1});
    EXPECT_TRUE(a.remove());
    EXPECT_FALSE(jox.onMessage) << "the interrupt is disconnected";
    f.raiseInterrupt(1);
    ASSERT_TRUE(machine.runUntilIdle());
    EXPECT_EQ(messagesSeen(), std::vector<ULONG>{1}) << "nothing after removal";
    // One message from before the removal and one from after it. This shows that the silence comes
    // from the disconnected sink and not from a drive that stopped sending.
    EXPECT_EQ(jox.messages(1), 2u) << "the controller did send them";
}

// Runs the same load under both modes and judges them by the deepest nesting that record() saw.
TEST_F(StorPortInterruptTest, RoutinesAreSerialisedByTheirSynchronisationMode) {
    struct Case {
        ULONG mode;
        bool overlap;  // routines of different messages may run at once
    } cases[] = {{1, false}, {2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Assigning in place keeps the recorder's address, so rec stays valid, and clears the
        // counts of the previous case.
        recorder = Recorder{};
        recorder.syncMode = c.mode;
        StorPort::current().reset();
        jox.detach();
        // The controller is destroyed and built again in the same storage, so drive() can add the
        // same endpoint afresh and the fixture's destructor still finds a live object.
        jox.~JoxController();
        new (&jox) JoxController();
        PciFunction& f = drive({0, 1, 2, 3, 4, 5, 6, 7});
        StorPortAdapter& a = start(8);
        // The 20 rounds of 8 vectors are raised before the machine runs, so many messages wait
        // together. 20 * 8 = 160 calls are expected, which means repeats of a waiting message must
        // not be merged.
        for (int round = 0; round < 20; ++round)
            for (unsigned v = 0; v < 8; ++v) f.raiseInterrupt(v);
        ASSERT_TRUE(machine.runUntilIdle());
        EXPECT_EQ(recorder.calls.size(), 160u);
        // How deep the routines nest depends on scheduling, so the overlapping mode only has to
        // exceed 1, while the serialised mode must be exactly 1.
        if (c.overlap) EXPECT_GT(recorder.deepest, 1);
        else EXPECT_EQ(recorder.deepest, 1);
        a.remove();
    }
}

TEST_F(StorPortInterruptTest, LineInterruptGoesToTheInterruptRoutine) {
    // Has to come before start(), since findAdapter() looks at it there.
    recorder.useMessages = false;
    PciFunction& f = drive({0});
    // No messages are granted, yet the drive still sends message 0; the adapter must turn it into
    // a call of the line routine without a message number.
    StorPortAdapter& a = start(0);
    f.raiseInterrupt(0);
    ASSERT_TRUE(machine.runUntilIdle());
    ASSERT_EQ(messagesSeen(), std::vector<ULONG>{0xFFFFFFFF});
    EXPECT_EQ(recorder.calls[0].irql, 8);
    EXPECT_EQ(a.lineInterruptsServiced, 1u);
}

TEST_F(StorPortInterruptTest, MessageInformationAndPerformanceOptimizations) {
    StorPortAdapter& a = start(6);
    void* ext = a.extension();
    MESSAGE_INTERRUPT_INFORMATION info{};
    for (ULONG m = 0; m < 6; ++m) {
        SCOPED_TRACE(m);
        ASSERT_EQ(StorPortGetMessageInterruptInformation(ext, m, &info), STOR_STATUS_SUCCESS);
        EXPECT_EQ(info.MessageId, m);
        EXPECT_EQ(info.InterruptLevel, 8u);
        // Clearing bits 12 to 19 drops the part that varies between messages, leaving the fixed
        // base 0xFEE00000.
        EXPECT_EQ(info.MessageAddress.QuadPart & ~0xFF000LL, 0xFEE00000LL);
    }
    // With six messages granted the valid numbers are 0 to 5, so 6 is the first one refused.
    EXPECT_EQ(StorPortGetMessageInterruptInformation(ext, 6, &info), STOR_STATUS_INVALID_PARAMETER);

    // The caller provides the array and the call fills it. It needs one element per message up to
    // LastRedirectionMessageNumber: 5 means six elements.
    GROUP_AFFINITY targets[6] = {};
    PERF_CONFIGURATION_DATA perf{};
    perf.Version = 8;
    perf.Size = sizeof perf;
    perf.Flags = STOR_PERF_DPC_REDIRECTION | STOR_PERF_INTERRUPT_MESSAGE_RANGES | STOR_PERF_ADV_CONFIG_LOCALITY;
    perf.ConcurrentChannels = 4;
    perf.LastRedirectionMessageNumber = 5;
    perf.MessageTargets = targets;
    ASSERT_EQ(StorPortInitializePerformanceOptimizations(ext, &perf), STOR_STATUS_SUCCESS);
    for (unsigned m = 0; m < 6; ++m) {
        // The same modulo 4 spread as for delivery, written as a mask: message 5 gives 1 << 1 = 2.
        EXPECT_EQ(targets[m].Mask, KAFFINITY{1} << (m % 4)) << m;
        EXPECT_EQ(targets[m].Group, 0);
    }
    ASSERT_EQ(a.performanceRequests.size(), 1u);
    // The three flags requested above combine as 1 + 4 + 8 = 13.
    EXPECT_EQ(a.performanceRequests[0].flags, 13u);
    EXPECT_EQ(a.performanceRequests[0].lastMessage, 5u);
    EXPECT_TRUE(a.performanceRequests[0].messageTargets);

    // Besides being past the grant, 6 would need a seventh element in targets, so the request must
    // be refused before the array is filled.
    perf.LastRedirectionMessageNumber = 6;  // past the grant
    EXPECT_EQ(StorPortInitializePerformanceOptimizations(ext, &perf), STOR_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StorPortInitializePerformanceOptimizations(ext, nullptr), STOR_STATUS_INVALID_PARAMETER);
    a.remove();
}

// Six processors, the first four in group 0 and the last two in group 1, which gives the group
// masks 0xF and 0x3.
hbxos::MachineConfig twoGroups() {
    hbxos::MachineConfig c;
    for (unsigned i = 0; i < 6; ++i) {
        hbxos::ProcessorSpec p;
        p.group = i < 4 ? 0 : 1;
        p.core = i;
        c.topology.push_back(p);
    }
    return c;
}


// A plain TEST, because it needs a machine with its own topology. It therefore also does by hand
// what the fixture does: set rec before the adapter starts and clear it at the end.
TEST(StorPortProcessorFunctions, GroupsAndNodesAsTheMachineHasThem) {
    hbxos::Machine machine(twoGroups());
    Recorder r;
    rec = &r;
    HW_INITIALIZATION_DATA d = miniporttest::noUnitsMiniport(findAdapter);
    ASSERT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
    hbxos::AdapterResources res;
    res.messages = 6;
    StorPortAdapter& a = StorPort::current().addDevice(res);
    ASSERT_TRUE(a.start());
    void* ext = a.extension();

    EXPECT_EQ(KeQueryGroupAffinity(0), 0xFull);
    EXPECT_EQ(KeQueryGroupAffinity(1), 0x3ull);
    // A group that does not exist yields an empty mask, not an error.
    EXPECT_EQ(KeQueryGroupAffinity(2), 0ull);
    USHORT groups = 0;
    ASSERT_EQ(StorPortGetActiveGroupCount(ext, &groups), STOR_STATUS_SUCCESS);
    EXPECT_EQ(groups, 2);
    ULONG highest = 99;
    ASSERT_EQ(StorPortGetHighestNodeNumber(ext, &highest), STOR_STATUS_SUCCESS);
    EXPECT_EQ(highest, 1u);
    GROUP_AFFINITY node{};
    // twoGroups() names no nodes, yet node 1 comes back as the two processors of group 1.
    ASSERT_EQ(StorPortGetNodeAffinity(ext, 1, &node), STOR_STATUS_SUCCESS);
    EXPECT_EQ(node.Group, 1);
    EXPECT_EQ(node.Mask, 0x3ull);
    EXPECT_EQ(StorPortGetNodeAffinity(ext, 2, &node), STOR_STATUS_INVALID_PARAMETER);
    KAFFINITY mask = 0;
    ASSERT_EQ(StorPortGetGroupAffinity(ext, 1, &mask), STOR_STATUS_SUCCESS);
    EXPECT_EQ(mask, 0x3ull);

    // Messages spread over the processors of both groups.
    GROUP_AFFINITY target{};
    // With six processors message 5 goes to processor 5 machine-wide. That is the second processor
    // of group 1, so its mask within the group is 1 << (5 - 4) = 2.
    unsigned processor = 0;
    ASSERT_TRUE(a.messageTarget(5, &processor, &target));
    EXPECT_EQ(processor, 5u);
    EXPECT_EQ(target.Group, 1);
    EXPECT_EQ(target.Mask, 0x2ull);
    // The adapter goes first, so no routine can still need the recorder when rec is cleared.
    a.remove();
    rec = nullptr;
    EXPECT_TRUE(machine.violations().empty());
}

}  // namespace
