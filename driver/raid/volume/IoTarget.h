// One layer of a volume's I/O chain. The top of every chain is the volume's
// IoPathMgr, the bottom the RaidDev; caches and the coalescer stand between.
// Each layer keeps a pointer to the one below and passes requests down with
// the same operation; a layer that must see a completion pushes its own onto
// the request's completion stack first.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/QobIoReq.h"

// What a layer calls once it is bound: {callback, argument 1, argument 2}.
// A null callback means nobody waits.
struct IoTargetDone {
    QobEventCallback callback;
    void* argument1;
    ULONG_PTR argument2;

    void call() const {
        if (callback != nullptr) callback(argument1, argument2);
    }
};

// Run state of a layer.
namespace IoTargetRun {
constexpr LONG Starting = 0;
constexpr LONG Started = 1;
constexpr LONG Stopping = 2;
constexpr LONG Stopped = 3;
}  // namespace IoTargetRun

class IoTarget {
public:
    // The operations, in table order. The defaults forward to the layer
    // below; read, write, trim and cacheFlush every layer implements.
    virtual void bind(IoTarget* lower, const IoTargetDone& done);
    virtual void read(QobIoReq* request) = 0;
    virtual void write(QobIoReq* request) = 0;
    virtual void writeLong(QobIoReq* request);
    virtual void trim(QobIoReq* request) = 0;
    virtual void cacheFlush(QobIoReq* request) = 0;
    virtual void powerMgmt(QobIoReq* request);
    virtual void shutdown(QobIoReq* request);
    virtual void deviceReset(QobIoReq* request);
    virtual void lunReset(QobIoReq* request);
    virtual void passThrough(QobIoReq* request);
    virtual void stageFrames();
    // A StorPort unit-control type and its parameter block; returns the
    // StorPort unit-control status.
    virtual ULONG unitControl(ULONG type, void* parameters);
    // A START STOP UNIT with start clear / set.
    virtual void stop(QobIoReq* request);
    virtual void start(QobIoReq* request);

    IoTarget* hostIoTarget;  // the layer below; null until bound, and in the RaidDev
    volatile LONG runtimeStarted;  // IoTargetRun

protected:
    IoTarget() : hostIoTarget(nullptr), runtimeStarted(IoTargetRun::Started) {}
    ~IoTarget() = default;
    IoTarget(const IoTarget&) = delete;
    IoTarget& operator=(const IoTarget&) = delete;

    // The stop and start of a layer that keeps its own run state: stop in
    // Started goes to Stopping and passes the request down, Stopped when it
    // comes back; start in Stopped goes to Starting, Started when it comes
    // back. Any other state completes the request at once. A layer whose
    // start needs more than the state change pushes its own completion
    // instead of using startLayer.
    void stopLayer(QobIoReq* request);
    void startLayer(QobIoReq* request);

    // The forwarding of stop/start: to the layer below, or, at the bottom,
    // straight back up.
    void passStop(QobIoReq* request);
    void passStart(QobIoReq* request);

private:
    static void layerStopped(void* context, QobIoReq* request);
    static void layerStarted(void* context, QobIoReq* request);
};
