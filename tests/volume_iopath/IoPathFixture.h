// Volumes on the engine harness for the I/O path and the array-lock tests:
// RaidDevs built in their memory blocks from configuration records of the
// engine's own pools, host requests that record their completion, and a
// lower layer that records what reaches it and completes it when told.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "raid/engine/QobIoReq.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/IoTarget.h"
#include "raid/volume/RaidDev.h"

namespace enginetest {

// A host request with its final completion recorded.
struct HostIo {
    explicit HostIo(UCHAR command, ULONG64 lba = 0, ULONG bytes = 4096) {
        request.init();
        request.command = command;
        request.lba = lba;
        request.byteCount = bytes;
        request.finalCallback = &HostIo::done;
        request.finalContext = this;
    }
    static void done(void* self, QobIoReq* request) {
        auto* io = static_cast<HostIo*>(self);
        ++io->completions;
        io->status = request->ioStatus();
    }
    QobIoReq request;
    int completions = 0;
    QobIoStatus status{0xFFFF, 0xFFFF};
};

// The layer below the path under test.
class RecordingLayer : public IoTarget {
public:
    struct Call {
        std::string op;
        QobIoReq* request;
        UCHAR command;
    };

    void read(QobIoReq* r) override { record("read", r); }
    void write(QobIoReq* r) override { record("write", r); }
    void writeLong(QobIoReq* r) override { record("writeLong", r); }
    void trim(QobIoReq* r) override { record("trim", r); }
    void cacheFlush(QobIoReq* r) override { record("cacheFlush", r); }
    void powerMgmt(QobIoReq* r) override { record("powerMgmt", r); }
    void shutdown(QobIoReq* r) override { record("shutdown", r); }
    void deviceReset(QobIoReq* r) override { record("deviceReset", r); }
    void lunReset(QobIoReq* r) override { record("lunReset", r); }
    void passThrough(QobIoReq* r) override { record("passThrough", r); }
    void stageFrames() override { ++stagedFrames; }
    void stop(QobIoReq* r) override {
        calls.push_back({"stop", r, r->command});
        stopLayer(r);
    }
    void start(QobIoReq* r) override {
        calls.push_back({"start", r, r->command});
        startLayer(r);
    }

    // Completes every held request (worker only).
    void completeAll(QobIoStatus status = {0, 0}) {
        std::vector<QobIoReq*> now;
        now.swap(held);
        for (QobIoReq* r : now) {
            r->setIoStatus(status.status, status.detail);
            r->completeIo();
        }
    }
    // Completes the held requests of one operation (worker only).
    void complete(const std::string& op) {
        std::vector<QobIoReq*> now;
        std::vector<QobIoReq*> keep;
        for (QobIoReq* r : held) {
            (opOf(r) == op ? now : keep).push_back(r);
        }
        held = keep;
        for (QobIoReq* r : now) {
            r->completeIo();
        }
    }
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.op);
        return out;
    }
    size_t count(const std::string& op) const {
        size_t n = 0;
        for (const Call& c : calls) n += c.op == op ? 1 : 0;
        return n;
    }

    bool completeAtOnce = false;
    std::vector<Call> calls;
    std::vector<QobIoReq*> held;
    int stagedFrames = 0;

private:
    std::string opOf(QobIoReq* r) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->request == r) return it->op;
        }
        return "";
    }
    void record(const char* op, QobIoReq* r) {
        calls.push_back({op, r, r->command});
        if (completeAtOnce) {
            r->completeIo();
        } else {
            held.push_back(r);
        }
    }
};

class VolumeTest : public HarnessTest {
protected:
    void SetUp() override {
        HarnessTest::SetUp();
        engine_ = &startEngine();
        ASSERT_NE(engine_->raidCfgMgr, nullptr);
        ASSERT_NE(engine_->memoryMgr, nullptr);
    }

    RaidQob& engine() { return *engine_; }

    // A new active array of the configuration, with no store manager so that
    // the metadata stores of the lock protocol complete on the worker.
    CfgArray* newArray(const char* name = "Array0");
    // A volume of the array, built as the engine builds one: in its own
    // memory block, entered in the engine's table.
    RaidDev* newVolume(CfgArray* array, const char* name);

    void onWorker(std::function<void()> fn) { harness().runOnWorker(std::move(fn)); }
    void settle() { harness().settle(); }

    // Host requests with stable addresses.
    HostIo& io(UCHAR command, ULONG64 lba = 0, ULONG bytes = 4096) {
        ios_.push_back(std::make_unique<HostIo>(command, lba, bytes));
        return *ios_.back();
    }
    void submit(IoPathMgr* path, HostIo& io) {
        onWorker([&] { path->submit(&io.request); });
    }

    RaidQob* engine_ = nullptr;
    std::vector<std::unique_ptr<HostIo>> ios_;
};

// A volume whose path stands over the recording layer as if it had been
// built, its requests held until the volume becomes active.
class RecordedPathTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        CfgArray* array = newArray();
        raidDev_ = newVolume(array, "Vol0");
        ASSERT_NE(raidDev_, nullptr);
        path_ = raidDev_->ioPath;
        ASSERT_NE(path_, nullptr);
        onWorker([&] {
            path_->bind(&lower_, IoTargetDone{});
            path_->layerFlags = IoPathMgr::kPathBuilding;
        });
    }

    RaidDev* raidDev_ = nullptr;
    IoPathMgr* path_ = nullptr;
    RecordingLayer lower_;
};

}  // namespace enginetest
