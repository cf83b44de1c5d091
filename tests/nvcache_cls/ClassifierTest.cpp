// The I/O classifier on a machine of its own: registered LBA ranges, the
// boot window, young and named processes, long streams, the request
// information StorPort gives, and the statistics of the answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "nt/requestinfo.h"
#include "os/trace/TraceSink.h"
#include "platform/TraceLogger.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raidport/HostServices.h"
#include "transport/IoTrace.h"
#include "os/process/Processes.h"
#include "platform/IoClassifierImpl.h"
#include "tests/context/ContextFixture.h"

namespace {

using namespace IoClassifierFlags;
// Times are counted in 100 ns units, so 61 * kSecond is 610,000,000 ticks.
constexpr int64_t kSecond = 10'000'000;

// Offset and length are in bytes, while requests count 512-byte sectors: {51200, 4096} starts at
// sector 51200 / 512 = 100 and covers 8 sectors.
struct Range {
    uint64_t offset;
    uint64_t length;
};

// Holds one classifier built in place in pool memory and bound to a joined adapter context. Tests
// describe a request, srbFor turns it into an SRB with its request information, and classify
// returns the flag word. Ranges go in through the context rather than through the classifier
// object.
class ClassifierTest : public contexttest::ContextTest {
protected:
    // The order matters: the controller must exist before its adapter is taken, and the context
    // supplies both the pool owner and the constructor argument. A failed construct would leave
    // `classifier` null, which is why the tests assert it first.
    ClassifierTest() {
        addController(contexttest::kPlainDevice);
        ext = adapter();
        context = join(ext, portConfig());
        block = allocatePool(&context->poolOwner, IoClassifierImpl::factory().bytes, IoClassifier::kPoolTag);
        classifier.reset(static_cast<IoClassifierImpl*>(IoClassifierImpl::construct(block, context)));
    }
    // Request information is keyed by SRB address in a table that outlives the fixture's SRBs, so
    // the entries are cleared here. A test that destroyed the classifier itself has left the
    // pointer null and must have freed `block` too.
    ~ClassifierTest() override {
        for (auto* srb : srbs) hbxos::RequestInfoTable::current().clear(srb);
        if (classifier) {
            // The object sits in pool memory, so the unique_ptr has to give it up before its
            // default deleter could call delete. The destructor runs by hand, then the block goes
            // back to the pool.
            classifier.release()->~IoClassifierImpl();
            freePool(&context->poolOwner, block);
        }
    }

    // The defaults describe a READ(10) of 8 sectors at LBA 0 on target 1, sent without request
    // information.
    struct Request {
        uint8_t op = 0x28;
        uint64_t lba = 0;
        uint32_t sectors = 8;
        uint8_t target = 1;
        // Request information: none unless `info` is set.
        bool info = false;
        // When false, the information is still registered but the SRB's OriginalRequest stays
        // null, which is a different case from having no information.
        bool original = true;
        uint64_t processId = 0;
        // 2 counts as ordinary; 1 and 0 are the values that earn LowPriority.
        ULONG priority = 2;
        ULONG flags = 0;
        ULONG key = 0;
        ULONG length = 0;  // 0: the transfer's
    };

    // Builds a zeroed SRB from the description. The sector count travels only in
    // DataTransferLength, since the length field of the CDB is left at zero.
    SCSI_REQUEST_BLOCK* srbFor(const Request& r) {
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(srb, 0, sizeof *srb);
        srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb->TargetId = r.target;
        srb->Cdb[0] = r.op;
        const bool write = r.op == 0x2A || r.op == 0x8A;
        // The direction follows the opcode: WRITE(10) and WRITE(16) send data out, and any other
        // opcode counts as a read.
        srb->SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        srb->DataTransferLength = r.sectors * 512;
        // The 16-byte commands carry a 64-bit big-endian LBA in bytes 2 to 9: i = 0 stores bits
        // 56-63 and i = 7 stores bits 0-7.
        if (r.op == 0x88 || r.op == 0x8A) {
            for (int i = 0; i < 8; ++i) srb->Cdb[2 + i] = static_cast<UCHAR>(r.lba >> (56 - 8 * i));
        } else {
            // The 10-byte commands hold just 32 bits of LBA, in bytes 2 to 5. A larger LBA would
            // be cut: 0x100000064 would turn into 0x64, so such requests need opcode 0x88 or 0x8A.
            for (int i = 0; i < 4; ++i) srb->Cdb[2 + i] = static_cast<UCHAR>(r.lba >> (24 - 8 * i));
        }
        // The SRB's own address merely stands for a system request that is present; what counts
        // here is null or not null.
        srb->OriginalRequest = r.info && r.original ? srb : nullptr;
        if (r.info) {
            STOR_REQUEST_INFO info{};
            info.PriorityHint = r.priority;
            info.Flags = r.flags;
            info.Key = r.key;
            // An explicit length changes only what the information reports, not
            // DataTransferLength, so a large request can be described without a large transfer.
            info.Length = r.length != 0 ? r.length : r.sectors * 512;
            info.ProcessId = r.processId;
            // The table finds the entry by SRB address, and the SRB is remembered so that the
            // fixture's destructor can clear it.
            hbxos::RequestInfoTable::current().set(srb, info);
            srbs.push_back(srb);
        }
        return srb;
    }

    // The word starts as 0xDEAD, so a classifier that left it untouched or only added bits to it
    // would return stray flags and fail the comparisons.
    ULONG classify(const Request& r) {
        ULONG flags = 0xDEAD;
        classifier->classify(&flags, srbFor(r));
        return flags;
    }
    // A request with information from a named file of an ordinary process at normal priority:
    // only the parts under test answer.
    static Request plain(uint64_t lba, uint32_t sectors, uint8_t op = 0x28) {
        Request r;
        r.op = op;
        r.lba = lba;
        r.sectors = sectors;
        r.info = true;
        r.processId = 77;
        return r;
    }
    // A new classifier is still in its boot window, which would add BootWindow to each answer.
    // Masking with this lets a test compare the rest of the word exactly.
    static constexpr ULONG kQuiet = ~BootWindow;

    // Packs each range into 16 bytes, offset first and length after it, which is the layout the
    // range call is given. With `remove` set the same list takes ranges away.
    void setRanges(const std::vector<Range>& ranges, bool remove = false, uint8_t target = 1) {
        std::vector<uint8_t> bytes(ranges.size() * 16);
        for (size_t i = 0; i < ranges.size(); ++i) {
            std::memcpy(&bytes[i * 16], &ranges[i].offset, 8);
            std::memcpy(&bytes[i * 16 + 8], &ranges[i].length, 8);
        }
        // The address is the triple 0, target, 0, the same one classifierRangeCount is asked about
        // later.
        setClassifierLbaRanges(static_cast<ULONG>(ranges.size()), bytes.data(), 0, target, 0, remove, context);
    }

    void* ext = nullptr;
    PlatformContext* context = nullptr;
    // Pool memory under the classifier. It must be freed after the object is destroyed, by the
    // fixture or by the test that destroyed it early.
    void* block = nullptr;
    // Points into `block`, so it must be released and never left to delete the object.
    std::unique_ptr<IoClassifierImpl> classifier;
    // Just the SRBs that have an entry in the request information table.
    std::vector<SCSI_REQUEST_BLOCK*> srbs;
};

TEST_F(ClassifierTest, RegisteredRangesMatchTheSectorsTheyCover) {
    ASSERT_TRUE(classifier);
    setRanges({{51200, 4096}});  // sectors 100-107 of 0:1:0
    struct Case {
        const char* name;
        Request request;
        ULONG expected;
    };
    // The same sectors as the range, but on target 2, so only the disk tells the two requests
    // apart.
    Request otherDisk = plain(100, 8);
    otherDisk.target = 2;
    // The cases walk the edges of sectors 100-107: 92 + 8 stops at 99, while 0 + 101 still touches
    // 100. The READ(16) LBA has 0x64, or 100, in its low half and would match if the upper 32 bits
    // were dropped.
    const Case cases[] = {
        {"exactly the range", plain(100, 8), RegisteredRange},
        {"ends at sector 99", plain(92, 8), 0},
        {"starts at its last sector", plain(107, 1), RegisteredRange},
        {"starts right after it", plain(108, 8), 0},
        {"reaches its first sector", plain(0, 101), RegisteredRange},
        {"a write over it", plain(104, 16, 0x2A), RegisteredRange},
        {"READ(16) beyond 32 bits", plain(0x100000064ull, 8, 0x88), 0},
        {"another disk", otherDisk, 0},
    };
    // The part learns its disk from the first request it sees: a second classifier for the other disk.
    for (const Case& c : cases) {
        if (c.request.target != 1) continue;
        EXPECT_EQ(classify(c.request) & kQuiet, c.expected) << c.name;
    }
    // The second classifier needs a block of its own but shares the context, and so the registered
    // range, with the first. It is destroyed and its block freed before the fixture tears down the
    // context's other classifier.
    void* otherBlock = allocatePool(&context->poolOwner, IoClassifierImpl::factory().bytes, IoClassifier::kPoolTag);
    IoClassifier* other = IoClassifierImpl::construct(otherBlock, context);
    ASSERT_NE(other, nullptr);
    ULONG flags = 0;
    other->classify(&flags, srbFor(otherDisk));
    EXPECT_EQ(flags & RegisteredRange, 0u) << "another disk";
    other->~IoClassifier();
    freePool(&context->poolOwner, otherBlock);
}

TEST_F(ClassifierTest, RangeCallsApplyTheFirst128AndRefuseRangesThatCoverNothing) {
    ASSERT_TRUE(classifier);
    std::vector<Range> many;
    // Each range is one sector long and 8192 / 512 = 16 sectors from the next, so none overlaps
    // another and the count reflects the limit alone.
    for (uint64_t i = 0; i < 200; ++i) many.push_back({i * 8192, 512});  // sector 16 i
    setRanges(many);
    EXPECT_EQ(classifierRangeCount(0, 1, 0), 128u);
    // Range 127, at sector 2032, is the last one taken; range 128, at sector 2048, is the first
    // one dropped.
    EXPECT_EQ(classify(plain(127 * 16, 1)) & RegisteredRange, RegisteredRange);
    EXPECT_EQ(classify(plain(128 * 16, 1)) & RegisteredRange, 0u);

    // An empty range, and ones whose end wraps past 2^64, are no ranges at all.
    setRanges({{4096, 0}, {~0ull - 511, 1024}, {0x8000000000000000ull, 0x8000000000000000ull}}, false, 3);
    // The second range ends at 2^64 - 512 + 1024, which wraps to 512, and the third ends at
    // exactly 2^64, which wraps to 0. Target 3 keeps this count apart from the 128 ranges on
    // target 1.
    EXPECT_EQ(classifierRangeCount(0, 3, 0), 0u);
}

TEST_F(ClassifierTest, AnOverlappingRangeReplacesTheFirstAndARemoveTakesOneOnly) {
    ASSERT_TRUE(classifier);
    setRanges({{0, 4096}, {8192, 4096}});  // sectors 0-7, 16-23
    setRanges({{2048, 2048}});             // sectors 4-7: replaces 0-7
    // The old range is replaced whole rather than trimmed or merged, so sectors 0-3 stop matching
    // although the new range never covered them.
    EXPECT_EQ(classifierRangeCount(0, 1, 0), 2u);
    EXPECT_EQ(classify(plain(0, 4)) & RegisteredRange, 0u);
    EXPECT_EQ(classify(plain(4, 1)) & RegisteredRange, RegisteredRange);

    // A remove works by overlap, not by equal bounds: sectors 0-31 touch both 4-7 and 16-23, yet
    // one removed range takes out one registered range.
    setRanges({{0, 16384}}, true);  // overlaps both: the first goes
    EXPECT_EQ(classifierRangeCount(0, 1, 0), 1u);
    EXPECT_EQ(classify(plain(4, 1)) & RegisteredRange, 0u);
    EXPECT_EQ(classify(plain(16, 1)) & RegisteredRange, RegisteredRange);
}

TEST_F(ClassifierTest, AStreamIsLongFromItsSeventeenth256SectorRequest) {
    ASSERT_TRUE(classifier);
    for (uint32_t i = 1; i <= 18; ++i) {
        // Each request starts where the one before ended. Sixteen of them cover 4096 sectors, so
        // the seventeenth, at LBA 1000 + 4096 = 5096, is the first to be flagged.
        const ULONG flags = classify(plain(1000 + (i - 1) * 256ull, 256));
        EXPECT_EQ((flags & LongSequentialStream) != 0, i >= 17) << "request " << i;
    }
    // Short requests never reach the detector; a write at the read stream's next LBA starts a stream of its own.
    for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(classify(plain(900000 + i * 128ull, 128)) & LongSequentialStream, 0u);
    EXPECT_EQ(classify(plain(1000 + 18 * 256ull, 256, 0x2A)) & LongSequentialStream, 0u);
    // The read stream still expects LBA 1000 + 18 * 256 = 5608. Neither the short requests nor the
    // write at that address moved it on or pushed it out.
    EXPECT_EQ(classify(plain(1000 + 18 * 256ull, 256)) & LongSequentialStream, LongSequentialStream);
}

TEST_F(ClassifierTest, TheLeastRecentStreamMakesRoomAndAnIdleOneIsReused) {
    ASSERT_TRUE(classifier);
    // 255 streams of 17 requests each would take long; one long stream, then 255 others push it out.
    for (uint32_t i = 0; i < 17; ++i) classify(plain(i * 256ull, 256));
    // The starts lie 100,000 sectors apart and each request is 256 long, so no request continues
    // another and each one opens a new stream.
    for (uint32_t s = 0; s < 255; ++s) classify(plain(10'000'000ull + s * 100'000ull, 256));
    // LBA 4352 would have been the long stream's eighteenth request. Without the flag it must have
    // begun a new stream, so the old one was forgotten.
    EXPECT_EQ(classify(plain(17 * 256ull, 256)) & LongSequentialStream, 0u) << "the long stream was evicted";

    // After 180 s idle every slot is free again: a new stream takes the first one passed.
    machine.advance(181 * kSecond);
    classify(plain(50'000'000ull, 256));
    ASSERT_NE(classifier->streamDetector()->currentSlot(), nullptr);
    // A first LBA equal to the request's own shows that the slot was started afresh and did not
    // keep an idle stream's history.
    EXPECT_EQ(classifier->streamDetector()->currentSlot()->firstLba, 50'000'000ull);
}

// The placement hint belongs to the stream the last request continued or
// began: a new stream starts without one, a changed choice starts its count
// again, and the same choice keeps counting.
TEST_F(ClassifierTest, AStreamKeepsItsPlacementHintAndCountsSectorsSinceItChanged) {
    ASSERT_TRUE(classifier);
    struct Hint {
        bool none;
        bool second;
        ULONG64 runs;
    };
    // The outputs are preset to values that all differ from the first step's expectation, so a
    // call that failed to write one of them shows at once.
    auto hint = [&] {
        Hint h{false, true, 99};
        classifier->getStreamPlacementHint(&h.none, &h.second, &h.runs);
        return h;
    };
    // Requests of 256 sectors are long enough for the stream detector, and each adds 256 to the
    // count.
    auto next = [&](uint64_t lba) { classify(plain(lba, 256)); };
    struct Step {
        const char* name;
        std::function<void()> act;
        Hint expected;
    };
    // The steps build on each other and must run in this order. Setting a hint names no stream: it
    // applies to the one the last request touched. The last step reads LBA 512, where the requests
    // at 0 and 256 left off, and so returns to the first stream with its count going from 0 to
    // 256.
    const Step steps[] = {
        {"a new stream has none", [&] { next(0); }, {true, false, 256}},
        {"the second place chosen", [&] { classifier->setStreamPlacementHint(1); }, {false, true, 0}},
        {"its next request counts", [&] { next(256); }, {false, true, 256}},
        {"the same choice again keeps the count", [&] { classifier->setStreamPlacementHint(1); }, {false, true, 256}},
        {"the first place chosen", [&] { classifier->setStreamPlacementHint(0); }, {false, false, 0}},
        {"a word naming neither place changes nothing", [&] { classifier->setStreamPlacementHint(2); },
         {false, false, 0}},
        {"another stream has none of its own", [&] { next(900000); }, {true, false, 256}},
        {"back on the first stream, its choice is there", [&] { next(512); }, {false, false, 256}},
    };
    for (const Step& s : steps) {
        s.act();
        const Hint h = hint();
        EXPECT_EQ(h.none, s.expected.none) << s.name;
        EXPECT_EQ(h.second, s.expected.second) << s.name;
        EXPECT_EQ(h.runs, s.expected.runs) << s.name;
    }
}

TEST_F(ClassifierTest, ProcessesAreYoungFor40SecondsAndNamedOnesCarryTheirClass) {
    ASSERT_TRUE(classifier);
    auto& processes = hbxos::Processes::current();
    // Building the classifier in the fixture registered its process routine, so processes started
    // below are reported to it.
    EXPECT_EQ(processes.registeredRoutines(), 1u);
    struct Case {
        const char* name;
        std::u16string image;
        int64_t ageSeconds;
        ULONG expected;
    };
    // The ages bracket the 40-second limit from both sides. The named cases show that the name is
    // matched without regard to case, that it outlasts youth, and that it must be the whole file
    // name, not just its ending.
    const Case cases[] = {
        {"39 s old", u"\\Device\\HarddiskVolume3\\Tools\\app.exe", 39, YoungProcess},
        {"41 s old", u"\\Device\\HarddiskVolume3\\Tools\\app.exe", 41, 0},
        {"named and young", u"\\Device\\HarddiskVolume3\\Windows\\EXPLORER.EXE", 1, YoungProcess | NamedProcess},
        {"named and old", u"\\Device\\HarddiskVolume3\\Windows\\explorer.exe", 50, NamedProcess},
        {"a name that only ends like one", u"\\Device\\HarddiskVolume3\\myexplorer.exe", 50, 0},
    };
    for (const Case& c : cases) {
        const uint64_t id = processes.start(c.image);
        // Time adds up over the cases, so the boot window closes on the way; the checks therefore
        // mask the two process flags alone.
        machine.advance(c.ageSeconds * kSecond);
        Request r = plain(5000, 8);
        r.processId = id;
        EXPECT_EQ(classify(r) & (YoungProcess | NamedProcess), c.expected) << c.name;
        // An old entry is gone once seen: going back in age is impossible, but asking again stays old.
        EXPECT_EQ(classify(r) & YoungProcess, c.expected & YoungProcess) << c.name;
        processes.end(id);
        // Once the process has ended its id means nothing any more, and even a named process loses
        // its class.
        EXPECT_EQ(classify(r) & (YoungProcess | NamedProcess), 0u) << c.name << " after its end";
    }
}

TEST_F(ClassifierTest, RequestInformationDecidesTheRemainingFlags) {
    ASSERT_TRUE(classifier);
    struct Case {
        const char* name;
        Request request;
        ULONG expected;
    };
    // Starts from a request that earns no flag and changes one property, so whatever flag appears
    // comes from that change.
    auto with = [](auto change) {
        Request r = plain(3000, 8);
        change(r);
        return r;
    };
    // Missing information also counts as no named file, whereas a null system request gives
    // NoInformation alone. The key matches with 0x5653 in its upper half but not in its lower
    // half. The size limit is inclusive: 0x200000 bytes still pass and one more byte is large.
    const Case cases[] = {
        {"an ordinary request", plain(3000, 8), 0},
        {"no information from StorPort", with([](Request& r) { r.info = false; }), NoInformation | NoNamedFile},
        {"information without a system request", with([](Request& r) { r.original = false; }), NoInformation},
        {"no file object", with([](Request& r) { r.flags = REQUEST_INFO_NO_FILE_OBJECT_FLAG; }), NoNamedFile},
        {"low priority", with([](Request& r) { r.priority = 1; }), LowPriority},
        {"very low priority", with([](Request& r) { r.priority = 0; }), LowPriority},
        {"the special key", with([](Request& r) { r.key = 0x56530012; }), KeyMatch},
        {"another key", with([](Request& r) { r.key = 0x12345653; }), 0},
        {"a 2 MiB request", with([](Request& r) { r.length = 0x200000; }), 0},
        {"a larger one", with([](Request& r) { r.length = 0x200001; }), LargeRequest},
    };
    for (const Case& c : cases) EXPECT_EQ(classify(c.request) & kQuiet, c.expected) << c.name;
}

TEST_F(ClassifierTest, TheBootWindowClosesAfterAMinute) {
    ASSERT_TRUE(classifier);
    EXPECT_EQ(classify(plain(1, 1)) & BootWindow, BootWindow);
    // The checks fall at 0, 59 and 61 seconds, one second to either side of the limit.
    machine.advance(59 * kSecond);
    EXPECT_EQ(classify(plain(1, 1)) & BootWindow, BootWindow);
    machine.advance(2 * kSecond);
    EXPECT_EQ(classify(plain(1, 1)) & BootWindow, 0u);
}

TEST_F(ClassifierTest, StatisticsCountEachFlagOfEachDirection) {
    ASSERT_TRUE(classifier);
    machine.advance(61 * kSecond);  // no boot window
    setRanges({{0, 512}});
    classify(plain(100, 8));  // flag word 0, read
    Request lowOverRange = plain(0, 16, 0x2A);
    lowOverRange.priority = 1;
    classify(lowOverRange);  // 0x1001, write
    // Indexed by direction (0 read, 1 write), then by pair, then request count before sector
    // count. The copy takes 2 * 16 * 2 * 8 = 512 bytes, so this shape must match the classifier's
    // own table.
    ULONG64 counters[2][16][2];
    std::memcpy(counters, classifier->statistics(), sizeof counters);
    for (int d = 0; d < 2; ++d) {
        for (int pair = 0; pair < 16; ++pair) {
            // Pair 0 counts requests whose flag word is zero, and bit n is counted in pair n + 1.
            // The write's 0x1001 has bits 0 and 12, so it lands in pairs 1 and 13, with its full
            // 16 sectors in each.
            const bool counted = (d == 0 && pair == 0) || (d == 1 && (pair == 1 || pair == 13));
            EXPECT_EQ(counters[d][pair][0], counted ? 1u : 0u) << "direction " << d << " pair " << pair;
            EXPECT_EQ(counters[d][pair][1], counted ? (d == 0 ? 8u : 16u) : 0u) << "direction " << d << " pair " << pair;
        }
    }
    classifier->clearStatistics();
    std::memcpy(counters, classifier->statistics(), sizeof counters);
    EXPECT_EQ(counters[1][13][0], 0u);
}

TEST_F(ClassifierTest, TheLastClassifierTakesTheNotificationsAndTheRangesAlong) {
    ASSERT_TRUE(classifier);
    setRanges({{0, 512}});
    // Releasing the pointer keeps the fixture's destructor from destroying the object again, so
    // the block has to be freed here as well.
    classifier.release()->~IoClassifierImpl();
    freePool(&context->poolOwner, block);
    EXPECT_EQ(hbxos::Processes::current().registeredRoutines(), 0u);
    EXPECT_EQ(classifierRangeCount(0, 1, 0), 0u);
    // Ranges sent while no classifier could read them are not kept.
    setRanges({{0, 512}});
    EXPECT_EQ(classifierRangeCount(0, 1, 0), 0u);
}

// Above PASSIVE_LEVEL the kernel cannot take the routine: a worker registers
// and removes it later, and one queued for a listener already gone touches
// nothing of it.
TEST_F(ClassifierTest, AtDispatchLevelAWorkerRegistersAndRemovesTheRoutine) {
    ASSERT_TRUE(classifier);
    // The fixture's own classifier goes first so that the routine count starts from zero. Its
    // block is kept and reused for the two classifiers built below.
    classifier.release()->~IoClassifierImpl();
    auto& processes = hbxos::Processes::current();
    ASSERT_EQ(processes.registeredRoutines(), 0u);
    // Runs one step at DISPATCH_LEVEL and restores the previous level afterwards, so the worker
    // gets its turn only in a later runUntilIdle.
    auto atDispatch = [](auto step) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        step();
        KeLowerIrql(old);
    };
    IoClassifier* built = nullptr;
    atDispatch([&] { built = IoClassifierImpl::construct(block, context); });
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(processes.registeredRoutines(), 0u) << "not before the worker ran";
    machine.runUntilIdle(kSecond);
    EXPECT_EQ(processes.registeredRoutines(), 1u);
    atDispatch([&] { built->~IoClassifier(); });
    // The block must stay allocated until the removal has run, since the routine is still
    // registered after the destructor returns.
    machine.runUntilIdle(kSecond);
    EXPECT_EQ(processes.registeredRoutines(), 0u);

    // Built and gone again before its worker ran.
    atDispatch([&] {
        // Building and destroying in one raised step leaves the registration queued with no
        // listener behind it.
        built = IoClassifierImpl::construct(block, context);
        built->~IoClassifier();
    });
    machine.runUntilIdle(kSecond);
    EXPECT_EQ(processes.registeredRoutines(), 0u);
    freePool(&context->poolOwner, block);
}

// The cache-policy hint line of a host request: nothing while the I/O trace
// switch is off; with it on, one level-5 engine line per hint, EXCLUDE
// (event 700) for a code with a bit of 0x10C0, else INCLUDE (event 701).
TEST_F(ClassifierTest, TheCachePolicyHintLineSaysIncludeOrExcludeByTheCode) {
    // These values come back in hexadecimal in the expected line: OP 28, LBA 1234, BC 2000 and
    // HANDLE 2a.
    QobIoReq request{};
    request.command = 0x28;
    request.lba = 0x1234;
    request.byteCount = 0x2000;
    request.traceHandle = 0x2A;
    auto hintLines = [] {
        std::vector<hbxos::TraceLine> out;
        for (const hbxos::TraceLine& line : hbxos::TraceSink::current().lines()) {
            if (line.text.rfind("CACHEPOLICYHINTS", 0) == 0) out.push_back(line);
        }
        return out;
    };
    hbxos::TraceSink::current().clear();
    engineGlobals().EtwEnabled = 0;
    transport::traceCachePolicyHint(&request, 0x40);
    EXPECT_TRUE(hintLines().empty());

    engineGlobals().EtwEnabled = 1;
    // Hint lines are the most detailed level: a trace kept at the default level drops them.
    ASSERT_NE(tracing::activeControl, nullptr);
    // The trace control and the engine globals are shared beyond this test, so the level is saved
    // here and put back at the end along with the switch.
    const UCHAR savedLevel = tracing::activeControl->level;
    tracing::activeControl->level = 5;
    request.traceStart = KeQueryPerformanceCounter(nullptr).QuadPart;
    struct Case {
        ULONG raw;
        const char* kind;
        int event;
    };
    // 0x10C0 is 0x1000, 0x80 and 0x40 together. So 0x41000 is excluded through 0x1000 and 0x81
    // through 0x80, while 0x14000 (0x10000 and 0x4000) shares no bit with it and is included.
    const Case cases[] = {
        {0x1000, "EXCLUDE", 700},   // no information
        {0x10, "INCLUDE", 701},     // registered range
        {0x20, "INCLUDE", 701},     // boot read
        {0x8000, "INCLUDE", 701},   // boot write
        {0x14000, "INCLUDE", 701},  // young process
        {0x41000, "EXCLUDE", 700},  // key match
        {0x81, "EXCLUDE", 700},     // low priority or named process
        {0x40, "EXCLUDE", 700},     // long stream
        {0x1100, "EXCLUDE", 700},   // no named file
        {0x20000, "INCLUDE", 701},  // the fill flag
    };
    for (const Case& c : cases) {
        // Clearing before each case makes the count of one apply to this hint alone.
        hbxos::TraceSink::current().clear();
        transport::traceCachePolicyHint(&request, c.raw);
        const std::vector<hbxos::TraceLine> lines = hintLines();
        ASSERT_EQ(lines.size(), 1u) << std::hex << c.raw;
        EXPECT_EQ(lines[0].level, 5) << std::hex << c.raw;
        EXPECT_TRUE(IsEqualGUID(lines[0].messageGuid, kEngineTraceGuid)) << std::hex << c.raw;
        char head[128];
        // The fixed text stops at START because the start and the delta depend on the clock. The
        // test compares the head and the tail exactly and merely looks for DELTA in between.
        std::snprintf(head, sizeof head, "CACHEPOLICYHINTS, %s, EVENT: %d,HANDLE: 2a, OP: 28, LBA: 1234, BC: 2000,, START: ",
                      c.kind, c.event);
        char tail[64];
        std::snprintf(tail, sizeof tail, ",,RAW: %x\n", c.raw);
        const std::string& text = lines[0].text;
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        // Without this check a line shorter than the tail would make the unsigned subtraction
        // below wrap around.
        ASSERT_GE(text.size(), std::strlen(tail)) << text;
        EXPECT_EQ(text.substr(text.size() - std::strlen(tail)), tail) << text;
        EXPECT_NE(text.find(", DELTA: "), std::string::npos) << text;
    }
    tracing::activeControl->level = savedLevel;
    engineGlobals().EtwEnabled = 0;
}

}  // namespace
