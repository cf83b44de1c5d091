// A zero-power optical drive: an ATAPI drive in a bay whose power the
// platform switches. After an idle time without medium activity the port is
// disabled and the drive's power removed through the port's _DSM; while it is
// off the device answers the host's polling commands itself (no medium, the
// saved INQUIRY data) and holds any real command until power is back. Power
// returns at a real command, at queryReadiness, or when the platform signals
// device attention (the eject button). One state timer drives the machine.
//
// Locks: the timer routine, the work items and the device-attention
// notification take the controller's start-I/O lock before they touch the
// port; the state, the held request and the timer change under the device's
// own lock inside it. The completions and the start path already hold the
// start-I/O lock.
#pragma once

#include "ahci/AhciAdapterPowerObserver.h"
#include "ahci/devices/AtapiDevice.h"
#include "platform/Acpi.h"
#include "platform/PlatformTimer.h"
#include "platform/QueuedSpinLock.h"
#include "platform/WorkItem.h"

enum class ZpoddState : ULONG {
    On = 0,
    PoweringOn = 1,
    Off = 2,
    PoweringOff = 3,
    TrayOpen = 4,
    MediaPresent = 5,
    Configuring = 6,
    DeterminingLoadingMechanism = 7,
    Enumerating = 8,
    Ejecting = 9,
    DeterminingState = 10,
    WaitingForTUR = 11,
    SystemInSxState = 12,
    NotConfigured = 13,
};
const char* zpoddStateName(ZpoddState state);

class ZpoddDevice final : public AtapiDevice, public Wcdl::AcpiNotifyListener, public AhciAdapterPowerObserver {
public:
    static constexpr ULONG kUnknownIdleMs = 60000;
    static constexpr ULONG kSavedInquiryBytes = 104;
    static constexpr ULONG kLoadingTray = 1;
    static constexpr ULONG kLoadingCaddyOrSlot = 0;
    static constexpr ULONG kLoadingUnknown = 8;

    ZpoddDevice(EndDevicePort* port, AtaDevicePort* host, AtapiDevicePort* bay, ULONG signature);
    ~ZpoddDevice() override;

    // ---- EndDevice
    void enterConnectedStandby() override;
    void exitConnectedStandby() override;
    ULONG queryReadiness(ULONG request) override;
    void portModeChanged() override;
    void startRequest(SCSI_REQUEST_BLOCK* srb) override;
    void updateDeviceProperties() override;
    void teardown() override;
    AhciCompletionRoutine senseCompletionRoutine(SCSI_REQUEST_BLOCK* srb) override;

    // ---- the platform's device attention (80h + port: the eject button while off)
    void acpiNotify(ULONG value) override;
    // ---- the controller's system sleep
    void enterSystemSleep() override { enterConnectedStandby(); }
    void exitSystemSleep() override { exitConnectedStandby(); }

    void setState(ZpoddState next);
    void restoreState();
    void eject();

    ZpoddState state() const { return current; }
    ZpoddState previousState() const { return previous; }
    ULONG loadingMechanism() const { return loading; }
    ULONG idleMs() const { return idleTimeMs; }
    bool holding() const { return held != nullptr; }

private:
    class StateTimer final : public PlatformTimer {
    public:
        StateTimer(ZpoddDevice* owner, PlatformTimerList* timers) : PlatformTimer(timers, 0), device(owner) {}
        void onExpired() override { device->onTimer(); }

    private:
        ZpoddDevice* device;
    };

    ULONG timerOf(ZpoddState state) const;
    // Starts or cancels the state's timer and releases a held request (lock taken inside).
    void enterState(ZpoddState state);
    void releaseHeld();
    void hold(SCSI_REQUEST_BLOCK* srb);
    void onTimer();
    void timerFired();
    void powerOff();
    void powerOn();
    static void powerOffWork(void* device, void* argument);
    static void powerOnWork(void* device, void* argument);
    static void configureWork(void* device, void* argument);
    // Sends an internal command; false when it could not go (the in-flight mark is then clear).
    bool sendInternal(const UCHAR* cdb, UCHAR cdbLength, bool dataIn);
    bool sendEject();
    void applyNotReadySense(UCHAR asc, UCHAR ascq, bool internal);
    bool answerWhileOff(SCSI_REQUEST_BLOCK* srb);
    static void privateZpoddCompletion(AhciPort* port, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                       UCHAR ataError);
    static void internalSenseCompletion(AhciPort* port, EndDevice* device, SCSI_REQUEST_BLOCK* srb,
                                        UCHAR ataStatus, UCHAR ataError);
    static void hostCompletion(AhciPort* port, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                               UCHAR ataError);
    static void hostSenseCompletion(AhciPort* port, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                    UCHAR ataError);
    void restartTimer();
    // The drive's power is this device's business, not the class layer's: only bit 2 (no D3
    // cold), and only for a standard INQUIRY.
    void reportUnitAttributes(SCSI_REQUEST_BLOCK* srb) override;

    StateTimer timer;
    QueuedSpinLock stateLock{};
    ZpoddState current = ZpoddState::NotConfigured;
    ZpoddState previous = ZpoddState::NotConfigured;
    ULONG idleTimeMs = kUnknownIdleMs;
    UCHAR savedInquiry[kSavedInquiryBytes]{};
    ULONG savedInquiryBytes = 0;
    ULONG loading = kLoadingUnknown;
    UCHAR ejectPending = 0;
    UCHAR supportedEventClasses = 0;
    bool eventClassesSeen = false;
    SCSI_REQUEST_BLOCK* held = nullptr;
    UCHAR internalInFlight = 0;
    SCSI_REQUEST_BLOCK internalSrb{};
    AhciSrbExtension internalExt{};
    UCHAR internalSense[18]{};
    UCHAR internalData[16]{};
    STOR_SCATTER_GATHER_LIST* internalList = nullptr;
    WorkItem powerWork{};
    bool powerWorkPresent = false;
    bool configured = false;
    bool attentionEntered = false;
};
