// A port's side of hybrid hinting: the connected-standby hint window and the
// hybrid idle that follows it. While the window runs (after every
// connected-standby change of the disk's APM level, for the port's window
// length) the disk's reads and writes carry the highest priority; when the
// window ends the port owes the disk an IDLE IMMEDIATE before its next
// command, which lets the disk settle what it cached. Management turns the
// window on for a port and may lengthen or end a running window.
//
// The hint state doubles as the port's hybrid idle mode: 0 the window was
// never turned on, 1 on but not running, 2 running.
#pragma once

#include "nt/types.h"
#include "platform/PlatformTimer.h"

class HybridAtaDevice;
struct QueuedSpinLock;

class AhciHybridHints {
public:
    static constexpr ULONG kModeOff = 0;
    static constexpr ULONG kModeIdle = 1;
    static constexpr ULONG kModeWindow = 2;
    // The longest window management may ask for.
    static constexpr ULONG kMaxWindowSeconds = 900;

    // timers: none in the crash-dump instance, where the window never ends by time.
    explicit AhciHybridHints(PlatformTimerList* timers);
    AhciHybridHints(const AhciHybridHints&) = delete;
    AhciHybridHints& operator=(const AhciHybridHints&) = delete;

    // lock: the controller's start-I/O lock, taken by the timer; seconds: the
    // controller's "AoacTimeout".
    void bind(QueuedSpinLock* lock, LONG seconds);
    // The hybrid disk attached now, or none.
    void setDevice(HybridAtaDevice* attached) { hybrid = attached; }
    HybridAtaDevice* device() const { return hybrid; }

    ULONG state() const { return mode; }
    bool windowEnabled() const { return enabled != 0; }
    ULONG windowSeconds() const { return seconds; }
    bool idleNeeded() const { return idlePending != 0; }
    void clearIdleNeeded() { idlePending = 0; }

    // Management turns the window on (mode 1, the window length the controller's).
    void enable(LONG controllerSeconds);
    // The disk's hint timer: the window starts (or is held running without a timer).
    void startWindow();
    void stopWindow();
    // Management on a running window: seconds 0 ends it now (the disk owes an
    // idle), otherwise it runs min(seconds, 900) from now.
    void restartWindow(ULONG requestedSeconds);
    void endWindowNow();
    void onWindowEnd();
    void cancel() { timer.cancel(); }

private:
    class WindowTimer final : public PlatformTimer {
    public:
        WindowTimer(AhciHybridHints* owner, PlatformTimerList* timers) : PlatformTimer(timers, 0), hints(owner) {}
        void onExpired() override { hints->onWindowEnd(); }

    private:
        AhciHybridHints* hints;
    };

    WindowTimer timer;
    QueuedSpinLock* lock = nullptr;
    HybridAtaDevice* hybrid = nullptr;
    ULONG mode = kModeOff;
    ULONG seconds = 30;
    UCHAR enabled = 0;
    UCHAR idlePending = 0;
};
