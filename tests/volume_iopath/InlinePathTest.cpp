// The top of a volume's I/O chain over a lower layer that completes each
// request inside the call that hands it down: the queue is worked through in
// one loop, so a long queue released at once needs the stack of one request,
// and its requests still go down in the order they came.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "raid/config/CfgArray.h"
#include "raid/engine/RaidQob.h"
#include "volume_iopath/IoPathFixture.h"

namespace enginetest {
namespace {

struct FrameSpread {
    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
};

struct TrackedIo {
    HostIo* io;
    FrameSpread* spread;
    static void done(void* self, QobIoReq* request) {
        auto* tracked = static_cast<TrackedIo*>(self);
        const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        tracked->spread->low = std::min(tracked->spread->low, frame);
        tracked->spread->high = std::max(tracked->spread->high, frame);
        HostIo::done(tracked->io, request);
    }
};

class InlinePathTest : public RecordedPathTest {};

TEST_F(InlinePathTest, AQueueReleasedOverALayerThatCompletesInlineRunsInAFlatStack) {
    // Reads and writes alike: each completes inside its dispatch.
    constexpr int kQueued = 400;
    FrameSpread spread;
    std::vector<TrackedIo> tracked(kQueued);
    std::vector<QobIoReq*> order;
    for (int i = 0; i < kQueued; ++i) {
        HostIo& one = io(i % 3 == 0 ? QobIoCmd::Read : QobIoCmd::Write, static_cast<ULONG64>(i) * 8);
        tracked[static_cast<size_t>(i)] = TrackedIo{&one, &spread};
        one.request.finalCallback = &TrackedIo::done;
        one.request.finalContext = &tracked[static_cast<size_t>(i)];
        order.push_back(&one.request);
        submit(path_, one);
    }
    settle();
    // The new path holds them all until the volume is first active.
    ASSERT_TRUE(lower_.calls.empty());
    lower_.completeAtOnce = true;
    onWorker([&] { path_->resumeIo(); });
    settle();

    ASSERT_EQ(lower_.calls.size(), static_cast<size_t>(kQueued));
    for (int i = 0; i < kQueued; ++i) {
        EXPECT_EQ(lower_.calls[static_cast<size_t>(i)].request, order[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(tracked[static_cast<size_t>(i)].io->completions, 1) << i;
    }
    EXPECT_EQ(path_->activeReqCount, 0);
    EXPECT_EQ(engine().hostIosInProgress, 0);
    EXPECT_FALSE(path_->blockPendingIoReqsQueue);
    // One dispatch and its completion, with the sanitizer's frames; a
    // dispatch per queued request adds far more.
    EXPECT_LT(spread.high - spread.low, 4u * 1024);

    // Requests that come later go down at once, also inline.
    HostIo& late = io(QobIoCmd::Write, 9000);
    submit(path_, late);
    EXPECT_EQ(late.completions, 1);
    EXPECT_EQ(path_->activeReqCount, 0);
}

}  // namespace
}  // namespace enginetest
