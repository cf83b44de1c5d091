/*
 * Keeps a port's hint window as a mode, a timer and an owed-idle flag. Starting the window arms
 * the timer, and both its expiry and endWindowNow leave the mode idle with the flag set.
 * onWindowEnd takes the start-I/O lock itself; the other methods take none and leave that to their
 * callers.
 */
#include "ahci/AhciHybridHints.h"

#include "ahci/AhciLinkPower.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x4b7e19d2, 0x6a35, 0x4f08, {0x9d, 0x21, 0x7c, 0x50, 0xe3, 0x8a, 0x16, 0xb4}};
constexpr ULONG kMsPerSecond = 1000;
}  // namespace

AhciHybridHints::AhciHybridHints(PlatformTimerList* timers) : timer(this, timers) {}

void AhciHybridHints::bind(QueuedSpinLock* startIoLock, LONG controllerSeconds) {
    lock = startIoLock;
    if (controllerSeconds > 0) seconds = static_cast<ULONG>(controllerSeconds);
}

void AhciHybridHints::enable(LONG controllerSeconds) {
    enabled = 1;
    mode = kModeIdle;
    if (controllerSeconds > 0) seconds = static_cast<ULONG>(controllerSeconds);
}

void AhciHybridHints::startWindow() {
    mode = kModeWindow;
    timer.start(seconds * kMsPerSecond);
}

void AhciHybridHints::stopWindow() {
    // The mode stays at running although the timer is gone, so the window lasts until another call
    // changes it.
    mode = kModeWindow;
    timer.cancel();
}

void AhciHybridHints::restartWindow(ULONG requestedSeconds) {
    if (requestedSeconds == 0) {
        endWindowNow();
        return;
    }
    // A request for 1200 seconds runs 900, which reaches the timer as 900000 ms.
    const ULONG s = requestedSeconds < kMaxWindowSeconds ? requestedSeconds : kMaxWindowSeconds;
    timer.cancel();
    timer.start(s * kMsPerSecond);
}

void AhciHybridHints::endWindowNow() {
    idlePending = 1;
    mode = kModeIdle;
    timer.cancel();
}

void AhciHybridHints::onWindowEnd() {
    AhciOptionalLock guard(lock);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1, "AhciPort::onHybridIdle: hint window ended");
    mode = kModeIdle;
    idlePending = 1;
}
