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

class StreamHintSeamTest : public CacheSeamTest {
protected:
    void SetUp() override {
        MdTest::SetUp();
        parameters[kAggrParams] = 0;
        for (ULONG i = 1; i <= 4; ++i) parameters[kAggrParams + i] = 100000;  // sectors in flight: room on both
        parameters[kAggrParams + 5] = 1;  // reads go to the backing half first
        parameters[kAggrParams + 6] = 1;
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
    void read(ULONG64 lba) {
        auto srb = std::make_unique<SCSI_REQUEST_BLOCK>();
        srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb->SrbFlags = SRB_FLAGS_DATA_IN;
        srb->DataTransferLength = kStreamSectors * 512;
        srb->CdbLength = 10;
        srb->Cdb[0] = 0x28;
        for (int i = 0; i < 4; ++i) srb->Cdb[2 + i] = static_cast<UCHAR>(lba >> (24 - 8 * i));
        HostIo h;
        h.buffer.assign(kStreamSectors * 512, 0);
        h.io.init();
        h.io.command = QobIoCmd::Read;
        h.io.lba = lba;
        h.io.byteCount = kStreamSectors * 512;
        h.io.setFlatBuffer(h.buffer.data(), h.io.byteCount);
        h.io.hostRequest = srb.get();
        h.io.finalCallback = &HostIo::done;
        h.io.finalContext = &h;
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

}  // namespace
}  // namespace nvcseam
