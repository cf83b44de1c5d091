// The request-timeout watchdog: every few seconds it walks every queue of the
// adapter, finds requests that waited or ran longer than the limit, and
// escalates per queue: a LUN reset for an ordinary request, a target reset
// when a LUN reset or a REPORT LUNS is itself overdue. A target reset that is
// overdue fails what its device still holds and retires the device, so that a
// child that never answers degrades an array instead of hanging it.
#pragma once

#include "nt/miniport.h"
#include "transport/Transport.h"
#include "transport/TransportRequest.h"

class TransportBus;

namespace WatchdogAction {
constexpr ULONG None = 0;
constexpr ULONG LunReset = 1;
constexpr ULONG TargetReset = 2;
constexpr ULONG OverdueTargetReset = 3;
}  // namespace WatchdogAction

class TransportWatchdogVisitor final : public TransportVisitor {
public:
    TransportWatchdogVisitor(Transport* owner, LONG64 time)
        : now(time), bus(nullptr), action(0), target(0), lun(0), transport(owner), givenUp{} {}
    void beginQueue(DeviceQueue* queue) override;
    void visitRequest(TransportRequest* request, bool outstanding) override;
    void visitBus(TransportBus* b, ULONG index) override;
    void endQueue(DeviceQueue* queue) override;

    // The limit a request is judged by (100 ns).
    static ULONG limitFor(const TransportRequest* request);
    void giveUpTarget(DeviceQueue* busQueue, UCHAR targetId);

    LONG64 now;
    TransportBus* bus;
    ULONG action;
    UCHAR target;
    UCHAR lun;
    Transport* transport;
    // Targets of the queue being walked whose target reset is overdue at the
    // child. Each is given up, whatever else is overdue after it: the last
    // overdue request picks only the reset to send.
    ULONG givenUp[256 / 32];
};

constexpr ULONG kResetTimeOut = 30;

// LUN reset (mask 0x3A) or target reset (mask 0x3E) on a bus's own queue.
class ResetRequest : public TransportRequest {
public:
    ResetRequest(TransportBus* bus, UCHAR target, UCHAR lun, bool targetReset);
    // Holds and flushes the device, and asks for a rescan while one runs.
    void prepare() override;
    // Releases the device's hold; the child's answer is not examined.
    void complete() override;
    bool isTargetReset() const { return srb.Function == SRB_FUNCTION_RESET_DEVICE; }

    TransportBus* bus;
    UCHAR target;
    UCHAR lun;
    UCHAR failedOut;  // ended by the watchdog: the device was retired
};

class LunResetRequest final : public ResetRequest {
public:
    LunResetRequest(TransportBus* bus, UCHAR target, UCHAR lun) : ResetRequest(bus, target, lun, false) {}
};

class TargetResetRequest final : public ResetRequest {
public:
    TargetResetRequest(TransportBus* bus, UCHAR target) : ResetRequest(bus, target, 0, true) {}
};

// Builds a LUN reset for the device and submits it on its bus; false when no request could be had.
bool sendLunReset(Transport* transport, TransportBus* bus, UCHAR target, UCHAR lun);
bool sendTargetReset(Transport* transport, TransportBus* bus, UCHAR target);
