// The placement of a long stream between the two halves of an aggregated
// pair, kept where the port layer keeps it: in the slot of the adapter's
// classifier that the stream's requests continue. The real engine, manager
// and classifier; the port layer's classification and hint services are
// given to the engine as the port layer gives them.
#include <memory>

#include "nvcache_power/CacheSeamFixture.h"
#include "platform/IoClassifierImpl.h"
#include "raid/engine/Host.h"

namespace nvcseam {
namespace {

// AggrDisable, the four figures, AggrUseSlowFirstRd and AggrUseSlowFirstWr.
constexpr ULONG kAggrParams = 59;
constexpr ULONG kStreamSectors = 256;

// The port layer's classifier for the engine, as the port layer forwards to it.
IoClassifier* gClassifier = nullptr;
ULONG classifyRequest(Raidport*, SCSI_REQUEST_BLOCK* srb) {
    ULONG flags = 0;
    if (gClassifier != nullptr) gClassifier->classify(&flags, srb);
    return flags;
}
void getHint(Raidport*, bool* none, bool* second, ULONG64* runs) {
    if (gClassifier != nullptr) gClassifier->getStreamPlacementHint(none, second, runs);
}
void setHint(Raidport*, ULONG choice) {
    if (gClassifier != nullptr) gClassifier->setStreamPlacementHint(choice);
}

// The engine with the adapter's classifier lent to its cache.
class ClassifierSeamTest : public CacheSeamTest {
protected:
    // Engine parameters before the start.
    virtual void configure() {}

    void SetUp() override {
        MdTest::SetUp();
        configure();
        boot();
        PlatformContext* context = &harness().context();
        block = allocatePool(&context->poolOwner, IoClassifierImpl::factory().bytes, IoClassifier::kPoolTag);
        gClassifier = IoClassifierImpl::construct(block, context);
        ASSERT_NE(gClassifier, nullptr);
        saved = host::installedServices();
        ASSERT_NE(saved, nullptr);
        services = *saved;
        services.classifyRequest = &classifyRequest;
        services.getStreamPlacementHint = &getHint;
        services.setStreamPlacementHint = &setHint;
        host::installServices(&services);
    }
    void TearDown() override {
        if (saved != nullptr) host::installServices(saved);
        if (gClassifier != nullptr) {
            gClassifier->unregisterParts();
            gClassifier->~IoClassifier();
            gClassifier = nullptr;
        }
        if (block != nullptr) freePool(&harness().context().poolOwner, block);
        CacheSeamTest::TearDown();
    }

    // One READ(10) of the stream from the host, with the SRB the port layer would carry.
    static void prepareRead(SCSI_REQUEST_BLOCK& srb, HostIo& h, ULONG64 lba) {
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.SrbFlags = SRB_FLAGS_DATA_IN;
        srb.DataTransferLength = kStreamSectors * 512;
        srb.CdbLength = 10;
        srb.Cdb[0] = 0x28;
        for (int i = 0; i < 4; ++i) srb.Cdb[2 + i] = static_cast<UCHAR>(lba >> (24 - 8 * i));
        h.buffer.assign(kStreamSectors * 512, 0);
        h.io.init();
        h.io.command = QobIoCmd::Read;
        h.io.lba = lba;
        h.io.byteCount = kStreamSectors * 512;
        h.io.setFlatBuffer(h.buffer.data(), h.io.byteCount);
        h.io.hostRequest = &srb;
        h.io.finalCallback = &HostIo::done;
        h.io.finalContext = &h;
    }

    // A read of the stream, answered once.
    void read(ULONG64 lba) {
        auto srb = std::make_unique<SCSI_REQUEST_BLOCK>();
        HostIo h;
        prepareRead(*srb, h, lba);
        harness().runOnWorker([&] { path->submit(&h.io); });
        harness().settle();
        EXPECT_EQ(h.completions, 1) << lba;
    }

    struct Hint {
        bool none;
        bool second;
        ULONG64 runs;
    };
    Hint hint() {
        Hint h{false, false, 0};
        gClassifier->getStreamPlacementHint(&h.none, &h.second, &h.runs);
        return h;
    }

    void* block = nullptr;
    const host::Services* saved = nullptr;
    host::Services services{};
};

class StreamHintSeamTest : public ClassifierSeamTest {
protected:
    void configure() override {
        parameters[kAggrParams] = 0;
        for (ULONG i = 1; i <= 4; ++i) parameters[kAggrParams + i] = 100000;  // sectors in flight: room on both
        parameters[kAggrParams + 5] = 1;  // reads go to the backing half first
        parameters[kAggrParams + 6] = 1;
    }
};

// The first sixteen requests are no long stream yet: the decision keeps no
// choice for them. From the seventeenth the stream is long, the decision's
// answer (the backing half) is recorded in its slot, and the next request
// that keeps to it counts on without changing it.
TEST_F(StreamHintSeamTest, ALongStreamsPlacementIsRecordedInItsClassifierSlot) {
    ULONG64 lba = 4096;
    for (int i = 1; i <= 16; ++i, lba += kStreamSectors) read(lba);
    EXPECT_TRUE(hint().none) << "no choice before the stream is long";

    read(lba);
    lba += kStreamSectors;
    Hint h = hint();
    EXPECT_FALSE(h.none);
    EXPECT_TRUE(h.second) << "the backing half, as the profile prefers";
    EXPECT_EQ(h.runs, 0u) << "a new choice starts its count";
    EXPECT_GE(count(kHdd, QobIoCmd::Read), 17u);

    read(lba);
    h = hint();
    EXPECT_TRUE(h.second);
    EXPECT_EQ(h.runs, kStreamSectors) << "the same choice keeps counting";
}

// A request the cache sends back to its queue (the frame jobs it needs
// cannot be had yet) is still one request: the classifier hears of it once,
// however often the decision runs for it, and a stream's next request
// continues the stream's slot.
class RequeuedClassifySeamTest : public ClassifierSeamTest {
protected:
    static constexpr ULONG kStatisticsRows = 16;
    static constexpr ULONG kNoInformationRow = 11;  // flag 0x400: a test SRB carries no request information
    static constexpr ULONG kLongStreamRow = 3;      // flag 0x4

    // Read requests the classifier counted under a statistics row.
    ULONG64 readsCounted(ULONG row) const {
        const auto* counters = reinterpret_cast<const ULONG64*>(gClassifier->statistics());
        return counters[row * 2];
    }

    // One 256-sector READ(10) whose first segment is dirty in the cache, so
    // its hit needs a frame job: the jobs are short while the layer runs it
    // `requeues` times, then the layer is restarted with jobs to be had and
    // the jobs end.
    void readRequeued(ULONG64 lba, ULONG requeues) {
        cacheSegment(static_cast<ULONG>(lba / kNvcSectorsPerFrame), true);
        auto srb = std::make_unique<SCSI_REQUEST_BLOCK>();
        HostIo h;
        prepareRead(*srb, h, lba);
        frameIo.short_ = requeues != 0;
        harness().runOnWorker([&] { path->submit(&h.io); });
        harness().settle();
        for (ULONG i = 1; i <= requeues; ++i) {
            ASSERT_EQ(h.completions, 0) << "waits in the layer's queue";
            frameIo.short_ = i < requeues;
            harness().runOnWorker([&] { mgr->client()->scheduleRestart(); });
            harness().settle();
        }
        ASSERT_FALSE(frameIo.short_);
        ASSERT_FALSE(frameIo.jobs.empty()) << "the hit is served by a frame job";
        harness().runOnWorker([&] {
            while (!frameIo.jobs.empty()) {
                NvcHostReq* hr = frameIo.jobs.front().hostReq;
                frameIo.jobs.pop_front();
                hr->jobCompleted(QobIoStatus{kQobStatusSuccess, QobIoDetail::None});
            }
        });
        harness().settle();
        EXPECT_EQ(h.completions, 1) << lba;
    }
};

TEST_F(RequeuedClassifySeamTest, ARequestRequeuedManyTimesIsClassifiedOnce) {
    const ULONG64 before = readsCounted(kNoInformationRow);
    readRequeued(6144, 3);
    EXPECT_EQ(readsCounted(kNoInformationRow), before + 1);

    // The next request is classified on its own.
    readRequeued(7168, 0);
    EXPECT_EQ(readsCounted(kNoInformationRow), before + 2);
}

// Seventeen 256-sector reads, each sent back to the queue twice, are one
// stream in one slot: the seventeenth is the first flagged long.
TEST_F(RequeuedClassifySeamTest, ARequeuedStreamKeepsOneSlot) {
    auto* classifier = static_cast<IoClassifierImpl*>(gClassifier);
    // Segment 0 is the partition table's pinned frame.
    constexpr ULONG64 kStart = 256;
    ULONG64 lba = kStart;
    for (int i = 1; i <= 16; ++i, lba += kStreamSectors) readRequeued(lba, 2);
    EXPECT_EQ(readsCounted(kLongStreamRow), 0u);
    readRequeued(lba, 2);
    EXPECT_EQ(readsCounted(kLongStreamRow), 1u) << "the seventeenth request makes the stream long";
    EXPECT_EQ(readsCounted(kNoInformationRow), 17u);
    const IoStreamDetector::StreamSlot* slot = classifier->streamDetector()->currentSlot();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->firstLba, kStart);
    EXPECT_EQ(slot->sectors, 17u * kStreamSectors);
}

}  // namespace
}  // namespace nvcseam
