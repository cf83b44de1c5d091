// Management requests that reach the engine after its worker was told to end
// (the shutdown and removal steps): nothing would ever run what they post,
// so each must be answered at once instead of waiting for a worker that is
// gone.
#include "tests/raidport_ioctl_kinds/IoctlFixture.h"

#include "raid/engine/EventQueue.h"
#include "raid/engine/RaidQob.h"

namespace {

using namespace ioctltest;

class StoppedEngineTest : public IoctlTest {
protected:
    // What the shutdown step does to the engine: the worker is told to end
    // and the layer remembers it.
    void stopWorker() {
        EventQueue::setStopFlag();
        raid()->engineStopped = 1;
        // Wake the worker so that it sees the flag and ends.
        bool woke = false;
        raid()->qob->eventQueue().post(
            QobEvent{[](void* p, ULONG_PTR) { *static_cast<bool*>(p) = true; }, &woke, 0});
        machine.runUntil([] { return false; }, 1'000'000ll);
    }

    struct Outcome {
        bool completed = false;
        UCHAR status = 0;
    };

    // Sends one request and waits a bounded time for it. A request still held
    // after that keeps its SRB and buffer (the machine may complete it later).
    Outcome send(const raidport::RaidportTarget* t, const char* signature, ULONG code,
                 const std::vector<UCHAR>& payload, ULONG transfer) {
        auto* s = new Srb(machine, transfer);
        auto* h = reinterpret_cast<SRB_IO_CONTROL*>(s->buffer);
        h->HeaderLength = 28;
        std::memcpy(h->Signature, signature, 8);
        h->Timeout = 30;
        h->ControlCode = code;
        h->Length = transfer - 28;
        if (!payload.empty()) {
            std::memcpy(s->buffer + 28, payload.data(), std::min<size_t>(payload.size(), transfer - 28));
        }
        s->srb->Function = SRB_FUNCTION_IO_CONTROL;
        s->srb->PathId = t->key.path;
        s->srb->TargetId = t->key.target;
        s->srb->Lun = t->key.lun;
        s->srb->TimeOutValue = 30;
        auto done = std::make_shared<bool>(false);
        adapter->submit(s->srb, [done](SCSI_REQUEST_BLOCK*) { *done = true; });
        machine.runUntil([done] { return *done; }, 5'000'000ll);  // half a second of virtual time
        Outcome o;
        o.completed = *done;
        o.status = SRB_STATUS(s->srb->SrbStatus);
        if (o.completed) delete s;
        return o;
    }
};

TEST_F(StoppedEngineTest, EngineBoundRequestsAreAnsweredOnceTheWorkerWasToldToEnd) {
    raidport::RaidTarget* t = bootRaid10();
    ASSERT_NE(t, nullptr);
    stopWorker();

    std::vector<UCHAR> raw(52 + 16, 0);  // type 0, field 2, get, data at 52, 16 bytes
    auto put = [&raw](size_t at, ULONG v) { std::memcpy(raw.data() + at - 28, &v, 4); };
    put(60, 2);
    put(68, 52);
    put(72, 16);

    struct Case {
        const char* what;
        const char* signature;
        ULONG code;
        std::vector<UCHAR> payload;
        ULONG transfer;
        bool refused;  // an open bracket without an engine is only counted
    };
    const Case cases[] = {
        {"raw attribute", "TavixRdp", 0xC3512010, raw, 96, true},
        {"CSMI RAID information", "CSMIARY\0", 10, {}, 28 + 128, true},
        {"CSMI RAID configuration", "CSMIARY\0", 11, {}, 28 + 300, true},
        {"TavixAoa start", "TavixAoa", 0xC0002000, words({1}, 40), 68, true},
        {"HYBRDISK open bracket", "HYBRDISK", 0, words({0, 0xC2}, 64), 92, false},
        {"request for a member", "TavixXYZ", 0x1234, {}, 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = send(t, c.signature, c.code, c.payload, c.transfer);
        EXPECT_TRUE(o.completed) << "left waiting for a worker that ended";
        EXPECT_NE(o.status, SRB_STATUS_PENDING);
        if (o.completed && c.refused) EXPECT_NE(o.status, SRB_STATUS_SUCCESS);
    }
}

}  // namespace
