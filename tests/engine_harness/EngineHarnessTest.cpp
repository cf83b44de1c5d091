// The harness itself: member requests served from the block stores with
// their faults and seeded delays, completions through a DPC and the worker,
// hooks, host blocks, engine parameters and the one-second tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/TimerEvent.h"

namespace enginetest {
namespace {

using hbxhw::media::CommandFaultRule;
using hbxhw::media::OpKind;
using hbxhw::media::Status;

// The virtual clock counts in 100 ns units, so a second is 10,000,000 of them; settle's default
// limit of 1,000,000 is a tenth of this.
constexpr int64_t kSecond = 10'000'000;

// A member request in simulated memory with a flat buffer, and what its
// completion saw.
struct MemberIo {
    // The request and its buffer come from the machine's simulated memory and this struct does not
    // free them, so neither may be used once the machine is gone.
    QobIoReq* request = nullptr;
    uint8_t* buffer = nullptr;
    bool completed = false;
    PKTHREAD thread = nullptr;
    // Starts at a level no passive-level completion reports, so a check for PASSIVE_LEVEL can pass
    // only if done has really run.
    KIRQL irql = HIGH_LEVEL;
    int64_t at = -1;

    // Builds a request that is ready to start. The completion pushed last carries this object's
    // own address, so a MemberIo must neither move nor be destroyed while its request is out.
    MemberIo(hbxos::Machine& machine, UCHAR command, ULONG64 lba, ULONG bytes) {
        request = static_cast<QobIoReq*>(machine.allocateBuffer(sizeof(QobIoReq)));
        request->init();
        // A request of zero bytes still gets a real 8-byte buffer, while its byteCount stays 0.
        buffer = static_cast<uint8_t*>(machine.allocateBuffer(bytes == 0 ? 8 : bytes));
        request->setFlatBuffer(buffer, bytes);
        request->command = command;
        request->lba = lba;
        request->byteCount = bytes;
        request->timeOut = kQobMemberTimeOut;
        request->pushCompletion(&MemberIo::done, this);
    }
    // Reached when the harness's member completion pops the request's completion stack. It notes
    // the thread, IRQL and virtual time there and then, because a test looking later could no
    // longer find them out.
    static void done(void* self, QobIoReq*) {
        auto* io = static_cast<MemberIo*>(self);
        io->completed = true;
        io->thread = KeGetCurrentThread();
        io->irql = KeGetCurrentIrql();
        io->at = hbxos::Machine::current()->now();
    }
    // Reads the request itself and not a copy taken in done, so the value means something only
    // after completed is set.
    QobIoStatus status() const { return request->ioStatus(); }
};

// The tests here act as the engine's lower half: they hand requests to the host service
// themselves, and the engine is there mainly for its worker, which runs the completions.
class EngineHarnessTest : public HarnessTest {
protected:
    // An engine with its worker and n disks.
    void startWithDisks(ULONG n, HarnessOptions options = {}) {
        // The disks are added to the harness only. None is announced with arriveDisk, so the tests
        // address them by handle.
        startEngine(options);
        for (ULONG i = 0; i < n; ++i) {
            harness().addDisk();
        }
    }
    // Takes the same host call the engine makes. False means the queue did not take the request,
    // so no completion follows; a disk's failure instead returns true here and arrives later as a
    // status.
    bool start(HarnessDisk& disk, MemberIo& io) { return host::startDiskIo(disk.handle(), io.request); }
};

TEST_F(EngineHarnessTest, WritesAndReadsGoThroughTheStoreAndCompleteOnTheWorkerLater) {
    startWithDisks(2);
    HarnessDisk& disk = harness().disk(1);
    MemberIo write(m(), QobIoCmd::Write, 8, 4096);
    // Neighbouring bytes differ (1, 8, 15 and so on), so the comparison after the read cannot be
    // met by a buffer left at a single value.
    for (ULONG i = 0; i < 4096; ++i) write.buffer[i] = static_cast<uint8_t>(i * 7 + 1);
    const int64_t startedAt = m().now();
    ASSERT_TRUE(start(disk, write));
    // Holds because inlineCompletions is left false; with it set, the request would complete
    // within the start call.
    EXPECT_FALSE(write.completed) << "a member request never completes inside the start";
    harness().settle();
    ASSERT_TRUE(write.completed);
    EXPECT_EQ(write.status().word(), 0u);
    EXPECT_EQ(write.request->transferred, 4096u);
    // The bound is the default minDelay100ns, 1000 units or 100 microseconds. The store's own
    // latency comes on top, hence at least and not equal.
    EXPECT_GE(write.at - startedAt, 1000) << "the seeded delay passed on the virtual clock";
    EXPECT_EQ(write.irql, PASSIVE_LEVEL);
    EXPECT_NE(write.thread, nullptr);

    MemberIo read(m(), QobIoCmd::Read, 8, 4096);
    ASSERT_TRUE(start(disk, read));
    harness().settle();
    ASSERT_TRUE(read.completed);
    EXPECT_EQ(0, std::memcmp(read.buffer, write.buffer, 4096));
    EXPECT_EQ(read.thread, write.thread) << "both completions ran on the one worker";

    // Records stand in start order, one for each start call, so index 0 is the write and index 1
    // the read.
    ASSERT_EQ(harness().diskIos().size(), 2u);
    const DiskIoRecord& record = harness().diskIos()[0];
    EXPECT_EQ(record.disk, 1u);
    EXPECT_EQ(record.command, QobIoCmd::Write);
    EXPECT_EQ(record.lba, 8u);
    EXPECT_EQ(record.byteCount, 4096u);
    EXPECT_TRUE(record.accepted);
    EXPECT_GT(record.completedAt, record.startedAt);
    EXPECT_EQ(harness().outstandingDiskIos(), 0u);
    EXPECT_EQ(harness().disk(0).store().stats().commands, 0u) << "disks have their own stores";
}

// Trim lists are decoded as the port layer decodes them before it sends the
// UNMAP (the same cases as the transport's own test): the descriptors the
// header counts, bounded by the request's length, each moved by the request's
// LBA; a list without descriptors, or too short for its header, trims nothing
// and succeeds.
TEST_F(EngineHarnessTest, TrimListsAreReadAsThePortLayerReadsThem) {
    startWithDisks(1);
    HarnessDisk& disk = harness().disk(0);
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, uint32_t>> ranges;
        ULONG declared;   // descriptors the header claims
        ULONG bytes;      // the request's byte count (0: the whole list)
        ULONG64 offset;   // the request's LBA
        std::vector<std::pair<uint64_t, uint64_t>> trimmed;
    };
    // In the first case 0x10000 + 100 gives 0x10064 and 0x10000 + 5000 gives 0x11388. In the
    // second the header claims 9 * 16 = 144 bytes, but the list ends after 8 + 32, so two
    // descriptors count. In the third 8 + 2 * 16 = 40 bytes of a 56-byte list are sent, which cuts
    // off the last descriptor.
    const Case cases[] = {
        {"two descriptors moved by the request's LBA", {{100, 8}, {5000, 16}}, 2, 0, 0x10000,
         {{0x10064, 8}, {0x11388, 16}}},
        {"header claiming more than the list holds", {{100, 8}, {200, 8}}, 9, 0, 0, {{100, 8}, {200, 8}}},
        {"byte count shorter than the list", {{100, 8}, {200, 8}, {300, 8}}, 3, 8 + 2 * 16, 0, {{100, 8}, {200, 8}}},
        {"header claiming fewer than the list holds", {{100, 8}, {200, 8}}, 1, 0, 0, {{100, 8}}},
        {"empty list", {}, 0, 0, 0, {}},
        {"header counting none", {{100, 8}}, 0, 0, 0, {}},
        {"list shorter than its header", {}, 4, 6, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> list(8 + 16 * c.ranges.size(), 0);
        // Stores the value big-endian, lowest byte last: put(2, 32, 2) sets list[3] to 32 and
        // list[2] to 0.
        auto put = [&](size_t at, uint64_t value, int bytes) {
            for (int i = 0; i < bytes; ++i) list[at + bytes - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
        };
        // The header gives the descriptors' length in bytes, 16 for each, not their number. Bytes
        // 0 and 1 stay zero, so the count has to be taken from this field.
        put(2, c.declared * 16, 2);
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            // A descriptor is an 8-byte first sector and a 4-byte count; its last 4 bytes stay
            // zero.
            put(8 + 16 * i, c.ranges[i].first, 8);
            put(16 + 16 * i, c.ranges[i].second, 4);
        }
        const ULONG bytes = c.bytes != 0 ? c.bytes : static_cast<ULONG>(list.size());
        MemberIo trim(m(), QobIoCmd::TrimDescrpt, c.offset, bytes);
        // The smaller size bounds the copy on both sides: in the last case the list has 8 bytes
        // but the buffer only 6.
        std::memcpy(trim.buffer, list.data(), std::min<size_t>(list.size(), bytes));
        // One disk serves all the cases and its trimmed list grows with each trim, so it has to be
        // emptied before each start.
        disk.trimmed.clear();
        ASSERT_TRUE(start(disk, trim));
        harness().settle();
        ASSERT_TRUE(trim.completed);
        EXPECT_EQ(trim.status().word(), 0u);
        EXPECT_EQ(disk.trimmed, c.trimmed);
    }
}

TEST_F(EngineHarnessTest, VerifyReadsTransferNothing) {
    startWithDisks(1);
    MemberIo verify(m(), QobIoCmd::Read, 0, 512);
    // The fill must survive: a verify read reports success but leaves the caller's buffer as it
    // was.
    std::memset(verify.buffer, 0xAB, 512);
    verify.request->requestFlags = QobIoFlag::Verify;
    ASSERT_TRUE(start(harness().disk(0), verify));
    harness().settle();
    ASSERT_TRUE(verify.completed);
    EXPECT_EQ(verify.status().word(), 0u);
    EXPECT_EQ(verify.buffer[0], 0xAB);
}

// One row of the fault table: the status the store is told to return and the detail the member
// request must then carry.
struct FaultCase {
    const char* name;
    Status status;
    USHORT detail;
};

class EngineHarnessFaultTest : public EngineHarnessTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EngineHarnessFaultTest, StoreFaultsBecomeMemberStatus) {
    startWithDisks(1);
    HarnessDisk& disk = harness().disk(0);
    CommandFaultRule rule;
    // The rule matches reads only, the one kind of command this test sends.
    rule.kind = OpKind::Read;
    rule.status = GetParam().status;
    disk.store().commandFaults().arm(rule);
    MemberIo read(m(), QobIoCmd::Read, 0, 512);
    ASSERT_TRUE(start(disk, read));
    // The timeout case completes only when the request's own time-out has run down, far beyond the
    // default 100 ms. The minute is virtual time.
    harness().settle(60 * kSecond);
    ASSERT_TRUE(read.completed);
    EXPECT_EQ(read.status().status, kQobStatusError);
    EXPECT_EQ(read.status().detail, GetParam().detail);
    EXPECT_EQ(read.request->transferred, 0u);
}

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Faults, EngineHarnessFaultTest,
                         ::testing::Values(FaultCase{"Medium", Status::MediumError, QobIoDetail::MediumError},
                                           FaultCase{"Range", Status::OutOfRange, QobIoDetail::LbaOutOfRange},
                                           FaultCase{"Link", Status::LinkLost, QobIoDetail::DeviceUnusable},
                                           FaultCase{"Removed", Status::Removed, QobIoDetail::NotPowered},
                                           FaultCase{"Timeout", Status::Timeout, QobIoDetail::TimeOut}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineHarnessTest, TimeOutsEndAfterTheRequestsTimeOutAndBusyIsNotTaken) {
    startWithDisks(1);
    HarnessDisk& disk = harness().disk(0);
    CommandFaultRule timeout;
    timeout.kind = OpKind::Write;
    timeout.status = Status::Timeout;
    disk.store().commandFaults().arm(timeout);
    MemberIo write(m(), QobIoCmd::Write, 0, 512);
    // Counted in seconds and set before the start, replacing the constructor's default. The test
    // looks after 6 s, when nothing may have completed, and again after 2 more, past the seventh.
    write.request->timeOut = 7;
    const int64_t startedAt = m().now();
    ASSERT_TRUE(start(disk, write));
    harness().settle(6 * kSecond);
    EXPECT_FALSE(write.completed);
    harness().settle(2 * kSecond);
    ASSERT_TRUE(write.completed);
    EXPECT_GE(write.at - startedAt, 7 * kSecond);

    CommandFaultRule busy;
    busy.kind = OpKind::Read;
    busy.status = Status::Busy;
    disk.store().commandFaults().arm(busy);
    MemberIo read(m(), QobIoCmd::Read, 0, 512);
    EXPECT_FALSE(start(disk, read)) << "a BUSY queue does not take the request";
    // A refused start is still recorded, with accepted false, so a test that indexes diskIos must
    // count refusals too.
    EXPECT_FALSE(harness().diskIos().back().accepted);
    // The rule was used up by the first start. The same request can be sent again because the
    // refusal left its completion on the stack.
    ASSERT_TRUE(start(disk, read)) << "the next start is taken";
    harness().settle();
    EXPECT_TRUE(read.completed);
}

TEST_F(EngineHarnessTest, AnUnpoweredDiskCompletesWithNotPowered) {
    startWithDisks(1);
    harness().disk(0).powered = false;
    MemberIo read(m(), QobIoCmd::Read, 0, 512);
    // The start is accepted although the disk has no power; the error comes through the
    // completion, and the store never sees a command.
    ASSERT_TRUE(start(harness().disk(0), read));
    harness().settle();
    ASSERT_TRUE(read.completed);
    EXPECT_EQ(read.status().word(), (QobIoStatus{kQobStatusError, QobIoDetail::NotPowered}.word()));
    EXPECT_EQ(harness().disk(0).store().stats().commands, 0u);
}

TEST_F(EngineHarnessTest, HooksRefuseHoldAndCompleteRequests) {
    startWithDisks(2);
    int asked = 0;
    // This hook is asked first for each request. For disk 1 it returns the default Serve, which
    // passes the request on to that disk's own hook, so three starts make three calls.
    harness().hook = [&asked](HarnessDisk& disk, QobIoReq& request) {
        ++asked;
        DiskIoDecision decision;
        if (disk.index() == 0 && request.lba == 1) decision.action = DiskIoAction::Refuse;
        if (disk.index() == 0 && request.lba == 2) decision.action = DiskIoAction::Hold;
        return decision;
    };
    harness().disk(1).hook = [](HarnessDisk&, QobIoReq&) {
        DiskIoDecision decision;
        decision.action = DiskIoAction::Complete;
        decision.status = {kQobStatusError, QobIoDetail::HardwareError};
        // A delay of zero or more replaces the disk's delay model, so the elapsed time can be
        // checked for equality, with no seeded part in it.
        decision.delay100ns = 12345;
        return decision;
    };

    MemberIo refused(m(), QobIoCmd::Read, 1, 512);
    MemberIo held(m(), QobIoCmd::Read, 2, 512);
    MemberIo failed(m(), QobIoCmd::Read, 3, 512);
    EXPECT_FALSE(start(harness().disk(0), refused));
    EXPECT_TRUE(start(harness().disk(0), held));
    const int64_t startedAt = m().now();
    EXPECT_TRUE(start(harness().disk(1), failed));
    harness().settle();
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(refused.completed);
    EXPECT_FALSE(held.completed);
    ASSERT_TRUE(failed.completed);
    EXPECT_EQ(failed.status().detail, QobIoDetail::HardwareError);
    EXPECT_EQ(failed.at - startedAt, 12345);
    EXPECT_EQ(harness().disk(1).store().stats().commands, 0u) << "a hook's answer skips the store";

    ASSERT_EQ(harness().held().size(), 1u);
    // The held request counts as outstanding; the refused one does not, as it was never accepted.
    EXPECT_EQ(harness().outstandingDiskIos(), 1u);
    ASSERT_TRUE(harness().completeHeld(held.request, {kQobStatusSuccess, 0}));
    harness().settle();
    EXPECT_TRUE(held.completed);
    EXPECT_TRUE(harness().held().empty());
    // Completing took the request off the held list, so a second attempt finds nothing and returns
    // false.
    EXPECT_FALSE(harness().completeHeld(held.request, {0, 0}));
}

// The completion times of one seed's run.
std::vector<int64_t> completionTimes(hbxos::Machine& machine, EngineHarness& harness) {
    harness.start();
    for (int i = 0; i < 2; ++i) harness.addDisk();
    // Held by pointer because a growing vector would move the objects, while each request keeps
    // its MemberIo's address until it completes.
    std::vector<std::unique_ptr<MemberIo>> ios;
    for (ULONG i = 0; i < 8; ++i) {
        ios.push_back(std::make_unique<MemberIo>(machine, QobIoCmd::Write, i * 8, 4096));
        host::startDiskIo(harness.disk(i % 2).handle(), ios.back()->request);
    }
    // Every write must finish here: one still out would have completedAt at -1 and give a
    // meaningless negative time.
    harness.settle();
    std::vector<int64_t> times;
    for (const DiskIoRecord& r : harness.diskIos()) times.push_back(r.completedAt - r.startedAt);
    return times;
}

TEST_F(EngineHarnessTest, DelaysFollowTheSeed) {
    HarnessOptions options;
    options.seed = 42;
    const std::vector<int64_t> first = completionTimes(m(), harness(options));
    // The harness goes first because it refers to the machine. The explicit reset then ends the
    // old machine before the new one is built; assignment alone would construct the new one while
    // the old still existed.
    harness_.reset();
    machine_.reset();
    machine_ = std::make_unique<hbxos::Machine>();
    resetImageStatics();
    const std::vector<int64_t> again = completionTimes(m(), harness(options));
    EXPECT_EQ(first, again);
    harness_.reset();
    machine_.reset();
    machine_ = std::make_unique<hbxos::Machine>();
    resetImageStatics();
    options.seed = 43;
    const std::vector<int64_t> other = completionTimes(m(), harness(options));
    EXPECT_NE(first, other);
}

TEST_F(EngineHarnessTest, SmartReadsAnswerFromTheDisk) {
    startWithDisks(1);
    HarnessDisk& disk = harness().disk(0);
    // An error status does not hold back the data: the bytes of smartData must reach the buffer
    // all the same.
    disk.smartStatus = {kQobStatusError, QobIoDetail::HardwareError};
    disk.smartData = {0x10, 0x20, 0x30};
    MemberIo smart(m(), QobIoCmd::SmartRead, 0, kSmartReadBufferBytes);
    ASSERT_TRUE(start(disk, smart));
    harness().settle();
    ASSERT_TRUE(smart.completed);
    EXPECT_EQ(smart.status().detail, QobIoDetail::HardwareError);
    EXPECT_EQ(smart.buffer[2], 0x30);
}

TEST_F(EngineHarnessTest, HostBlocksAreAtMostThreeAndCanBeRefused) {
    EngineHarness& h = harness();
    ASSERT_NE(h.createEngine(), nullptr);
    ASSERT_EQ(h.blocks().size(), 1u) << "the engine's block";
    const ULONG64 before = m().poolBytesOwnedBy(h.context().poolOwner.hwDeviceExtension);
    // The numbers count calls, not blocks. Call 1 was the engine's block, call 2 is refused, calls
    // 3 and 4 bring the blocks to three, and call 5 fails at that limit. Refused calls raise the
    // call count but add no entry to blocks, so the 4097-byte request lands at index 1.
    h.refuseBlocks = {2};
    EXPECT_EQ(host::CacheMemAlloc(h.host(), 4096), nullptr);
    void* second = host::CacheMemAlloc(h.host(), 4097);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(h.blocks()[1].bytes, 4100u) << "rounded up to 4 bytes";
    EXPECT_GE(m().poolBytesOwnedBy(h.context().poolOwner.hwDeviceExtension), before + 4100);
    EXPECT_NE(host::CacheMemAlloc(h.host(), 16), nullptr);
    EXPECT_EQ(host::CacheMemAlloc(h.host(), 16), nullptr) << "a fourth block";
    EXPECT_EQ(h.cacheMemAllocCalls(), 5u);
}

TEST_F(EngineHarnessTest, EngineParametersComeFromTheTableOrTheRegistry) {
    // No engine is started here, since its own parameter reads would be recorded too and break the
    // exact list at the end.
    EngineHarness& h = harness();
    h.setRegistry("CsQelF1Latency", 77);
    h.setRegistry("QobParam30", 0xFFFFFFFF);
    h.setEngineParameter(19, 5);
    // The value that means absent works from the table as well as from the registry: index 27
    // falls back to the caller's default of 9.
    h.setEngineParameter(27, 0xFFFFFFFF);
    ULONG value = 0;
    host::readEngineParameter(h.host(), 20, &value, 1);
    EXPECT_EQ(value, 77u);
    host::readEngineParameter(h.host(), 19, &value, 1);
    EXPECT_EQ(value, 5u);
    host::readEngineParameter(h.host(), 27, &value, 9);
    EXPECT_EQ(value, 9u);
    host::readEngineParameter(h.host(), 30, &value, 3);
    EXPECT_EQ(value, 3u) << "0xFFFFFFFF reads as absent";
    EXPECT_EQ(h.engineParameterReads, (std::vector<ULONG>{20, 19, 27, 30}));
}

struct Counter {
    int runs = 0;
    // The context pointer given to the TimerEvent comes back as self, so the count lives in the
    // test's own Counter.
    static bool tick(void* self, ULONG_PTR) {
        ++static_cast<Counter*>(self)->runs;
        return true;
    }
};

TEST_F(EngineHarnessTest, TheSecondTimerPostsTheIntervalTimersTick) {
    RaidQob& engine = startEngine();
    EXPECT_EQ(harness().intervalTimerStarts, 1u);
    Counter counter;
    TimerEvent event(&Counter::tick, &counter, 0, 2, true);
    // The interval timer's list is changed on the worker, where its ticks are handled, so an add
    // cannot overlap a tick.
    harness().runOnWorker([&] { engine.intervalTimer->addEvent(&event); });
    harness().advanceSeconds(5);
    // The timer only posts its tick to the worker; this lets the last one be handled before the
    // counts are read.
    harness().settle();
    EXPECT_GE(harness().ticksPosted, 5u);
    EXPECT_EQ(counter.runs, 2);
    // The event and counter are locals the timer still points to, so the event must come off
    // before they go. The checks above are EXPECTs, which do not return early and so cannot skip
    // this.
    harness().runOnWorker([&] { engine.intervalTimer->removeEvent(&event); });
}

}  // namespace
}  // namespace enginetest
