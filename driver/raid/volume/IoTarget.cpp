/*
 * Gives a layer its default behaviour. An operation the layer does not override goes down through
 * hostIoTarget; at the bottom it is failed or, for stop and start, completed as it stands. A layer
 * with its own run state uses stopLayer and startLayer, which move runtimeStarted, push a
 * completion and send the request down, and that completion settles the state on the way back up.
 */
#include "raid/volume/IoTarget.h"

namespace {

// A request that reaches the bottom of a chain with an operation nobody
// there handles goes back up as an invalid request rather than through a
// null layer.
void failAtBottom(QobIoReq* request) {
    request->setIoStatus(kQobStatusError, QobIoDetail::InvalidRequest);
    request->completeIo();
}

}  // namespace

void IoTarget::bind(IoTarget* lower, const IoTargetDone& done) {
    hostIoTarget = lower;
    // The pointer is stored first, so a callback that sends requests down at once already finds
    // the lower layer.
    done.call();
}

void IoTarget::writeLong(QobIoReq* request) {
    if (hostIoTarget == nullptr) return failAtBottom(request);
    hostIoTarget->writeLong(request);
}

void IoTarget::powerMgmt(QobIoReq* request) {
    if (hostIoTarget == nullptr) return failAtBottom(request);
    hostIoTarget->powerMgmt(request);
}

void IoTarget::shutdown(QobIoReq* request) {
    if (hostIoTarget == nullptr) return failAtBottom(request);
    hostIoTarget->shutdown(request);
}

void IoTarget::deviceReset(QobIoReq* request) {
    if (hostIoTarget == nullptr) return failAtBottom(request);
    hostIoTarget->deviceReset(request);
}

void IoTarget::lunReset(QobIoReq* request) {
    if (hostIoTarget == nullptr) return failAtBottom(request);
    hostIoTarget->lunReset(request);
}

void IoTarget::passThrough(QobIoReq* request) {
    if (hostIoTarget == nullptr) return failAtBottom(request);
    hostIoTarget->passThrough(request);
}

// There is no request to complete here, so at the bottom the call simply ends.
void IoTarget::stageFrames() {
    if (hostIoTarget != nullptr) hostIoTarget->stageFrames();
}

ULONG IoTarget::unitControl(ULONG type, void* parameters) {
    // Nothing below answers: unsuccessful.
    constexpr ULONG kUnitControlUnsuccessful = 1;
    if (hostIoTarget == nullptr) return kUnitControlUnsuccessful;
    return hostIoTarget->unitControl(type, parameters);
}

void IoTarget::stop(QobIoReq* request) { passStop(request); }

void IoTarget::start(QobIoReq* request) { passStart(request); }

// Calls the virtual stop of the layer below, not its passStop, so that an override there takes
// part.
void IoTarget::passStop(QobIoReq* request) {
    if (hostIoTarget == nullptr) return request->completeIo();
    hostIoTarget->stop(request);
}

void IoTarget::passStart(QobIoReq* request) {
    if (hostIoTarget == nullptr) return request->completeIo();
    hostIoTarget->start(request);
}

void IoTarget::stopLayer(QobIoReq* request) {
    if (runtimeStarted != IoTargetRun::Started) return request->completeIo();
    // Moved before the request goes down: a second stop arriving meanwhile finds Stopping and
    // completes at once.
    runtimeStarted = IoTargetRun::Stopping;
    // Without its completion on the stack the layer would never leave Stopping, so the state is
    // settled here and the request ends at this layer.
    if (!request->pushCompletion(&IoTarget::layerStopped, this)) {
        runtimeStarted = IoTargetRun::Stopped;
        return request->completeIo();
    }
    passStop(request);
}

void IoTarget::startLayer(QobIoReq* request) {
    if (runtimeStarted != IoTargetRun::Stopped) return request->completeIo();
    runtimeStarted = IoTargetRun::Starting;
    if (!request->pushCompletion(&IoTarget::layerStarted, this)) {
        runtimeStarted = IoTargetRun::Started;
        return request->completeIo();
    }
    passStart(request);
}

void IoTarget::layerStopped(void* context, QobIoReq* request) {
    // Set before completeIo, so that the next completion up already finds the layer Stopped.
    static_cast<IoTarget*>(context)->runtimeStarted = IoTargetRun::Stopped;
    request->completeIo();
}

void IoTarget::layerStarted(void* context, QobIoReq* request) {
    static_cast<IoTarget*>(context)->runtimeStarted = IoTargetRun::Started;
    request->completeIo();
}
