// The port's state machine: link bring-up, COMRESET, what is attached and
// its identity, device configuration, and recovery from task-file errors and
// link faults. One step function runs a numbered list of steps; a step that
// waits for the hardware re-arms a 10 ms timer in an asynchronous run (a run
// started from the DPC never blocks: the engine stops, COMRESET and the link's
// return are timer-paced waits there too) and stalls 10 us in a synchronous
// run or in the crash-dump instance.
#pragma once

#include "ahci/AhciPort.h"
#include "ahci/AhciRegistry.h"
#include "platform/PlatformTimer.h"

class EndDevice;
class AhciAcpiTaskFiles;

enum AhciPortStep : ULONG {
    StateUnknown = 0,
    StateEnableFisReceive = 1,
    StateClearStart = 2,
    StateSpinup = 3,
    StateWaitForSpinup = 4,
    StateClearSerr = 5,
    StateInit = 6,
    StateNotRunning = 7,
    StateWaitForReady = 8,
    StateSetStart = 9,
    StateRunning = 10,
    StateWaitForDET = 11,
    StateWaitWhileDET1 = 12,
    StateStartDiscovery = 13,
    StateDiscoveryDetermineZpoddPort = 14,
    StateDiscoveryDetermineZpoddPortWait = 15,
    StateDiscoveryIdentifyDeviceType = 16,
    StateDiscoveryGetIdentifyData1 = 17,
    StateDiscoveryGetIdentifyDataWait1 = 18,
    StateDiscoveryGetIdentifyData2 = 19,
    StateDiscoveryGetIdentifyDataWait2 = 20,
    StateDiscoveryGetIdentifyDataLogSataPage = 21,
    StateDiscoveryGetIdentifyDataLogSataPageWait = 22,
    StateDiscoverySpinUpPuisDisk = 23,
    StateDiscoverySpinUpPuisDiskWait = 24,
    StateDiscoveryIdle = 25,
    StateDiscoveryIdleWait = 26,
    StateDiscoveryGetAcpiTaskFile = 27,
    StateDiscoveryGetAcpiTaskFileWait = 28,
    StateDiscoveryProgramAcpiTaskFile = 29,
    StateDiscoveryProgramAcpiTaskFileWait = 30,
    StateDiscoveryCompleteEnableInts = 31,
    StateDiscoveryConfigurePort1 = 32,
    StateDiscoveryCompleteConfigurePort = 33,
    StateDiscoverySetFeatures = 34,
    StateDiscoverySetFeaturesWait = 35,
    StateDiscoveryComplete = 36,
    StateReset = 37,
    StateResetClearStart = 38,
    StateResetWait = 39,
    StateResetFinish = 40,
    StateRecoveryClearStart = 41,
    StateRecoverySetStart = 42,
    StateRecoverySendReadLog = 43,
    StateRecoverySendReadLogWait = 44,
    StateRecoveryFailCommand = 45,
    StateRecoveryResubmitCommands = 46,
    StateStoppedTrying = 47,
    StateFailed = 48,
    StateWaitForZpodd = 49,
};

// Makes and unmakes the device object for what a port found, and hears the
// end of every run. The port's request layer implements it (the device lives
// in its storage); a port without it attaches nothing.
class AhciAttachedDevices {
public:
    // A device for the signature, or none when the driver does not drive it.
    virtual EndDevice* createDevice(AhciPort* port, ULONG signature) = 0;
    // The device has taken new IDENTIFY data; returns the device that serves
    // the port from now on (a new one when the data names another kind).
    virtual EndDevice* updateDeviceKind(AhciPort* port, EndDevice* device) = 0;
    virtual void destroyDevice(AhciPort* port, EndDevice* device) = 0;
    // A run ended and the port's mode is the new one. lockHeld: the run holds
    // the controller's start-I/O lock (what the device sends must not take it again).
    virtual void onModeChanged(AhciPort* port, AhciPortMode previous, bool lockHeld) = 0;
    // The platform's task files for the attached drive are asked for at
    // PASSIVE_LEVEL; false when nothing was queued (no ACPI, no work item, or
    // the last query still runs). A port without platform access asks nothing.
    virtual bool queueTaskFileQuery(AhciPort*) { return false; }
    // The answer of the last query once it arrived, else none.
    virtual const AhciAcpiTaskFiles* taskFileAnswer(AhciPort*) { return nullptr; }
    // Link power at discovery: Partial and Slumber (before the device's
    // features are set), then DevSleep (once the configuration is complete).
    virtual void configureLinkPower(AhciPort*) {}
    virtual void configureDeviceSleep(AhciPort*) {}
    // DevSleep in a timer-paced run: the engine's stop and restart around it
    // are not stalled through. True while they are awaited; the run asks
    // again at its next poll (continueDeviceSleep) until the answer is false.
    virtual bool beginDeviceSleep(AhciPort* port) {
        configureDeviceSleep(port);
        return false;
    }
    virtual bool continueDeviceSleep(AhciPort*) { return false; }
    // Error recovery starts: DevSleep is off until the run ends.
    virtual void suspendDeviceSleep(AhciPort*) {}
    // Zero-power bays: the port's kind as discovery judged it (1 a bay, 2 not), the
    // platform's _DSM answer (0 not known yet, 1 the bay switches the drive's power,
    // 2 it does not) and the query for it at PASSIVE_LEVEL (false: nothing queued).
    virtual void setZpoddPortKind(AhciPort*, UCHAR) {}
    virtual UCHAR zpoddDsmAnswer(AhciPort*) { return 2; }
    virtual bool queueZpoddQuery(AhciPort*) { return false; }

protected:
    ~AhciAttachedDevices() = default;
};

class AhciPortStateMachine final : public PlatformTimer, public AhciPortSteps {
public:
    static constexpr ULONG kPollMs = 10;
    static constexpr ULONG kPollStallUs = 10;
    // An engine stops or starts within a millisecond or two: polled closer than the link.
    static constexpr ULONG kDeviceSleepPollMs = 1;
    static constexpr ULONG kMaxResets = 2;
    static constexpr ULONG kTaskFileErrorLimit = 5;
    static constexpr ULONG kOwedExpiryWaitMs = 1000;
    // The attached device's own commands after an IDENTIFY, all of them.
    static constexpr ULONG kDeviceCommandsLimitMs = 5000;

    AhciPortStateMachine(PlatformTimerList* timers, AhciPort* owner);
    ~AhciPortStateMachine() override;

    void bindDevices(AhciAttachedDevices* factory) { devices = factory; }

    bool startEnumeration(bool synchronous, bool fromReset) override;
    void startTaskFileRecovery(bool pausedWhenFailed) override;
    bool startFeatureRun() override;
    // Prepares a run at `first` (recovery and feature changes start late).
    void begin(ULONG first, bool synchronousRun);
    // True while the run waits for its timer; false when it ended.
    bool runSteps();
    void onExpired() override;
    void onTimer();
    // Takes a queued expiry off the timer list; one already taken off still comes.
    void disarm();
    // Forgets the run and links the machine to the port again.
    void reset(AhciPort* owner);
    static const char* modeName(AhciPortMode mode);

    ULONG currentStep() const { return step; }
    ULONG lastExecutedStep() const { return executingStep; }
    bool running() const { return active; }
    ULONG resets() const { return resetCount; }
    ULONG busChanges() const { return busChangesReported; }
    ULONG runsEnded() const { return runsEndedCount; }
    LONG64 lastRunEnd() const { return runEnd; }
    // Clock time (100 ns units) the current step began.
    LONG64 currentStepStart() const { return stepStart; }

private:
    enum class Check { Busy, Done, Ended };

    void arm(ULONG milliseconds);

    // Each returns true when the step waits before the next one runs.
    bool runStep();
    void setStep(ULONG next);
    bool waitOrTimeOut(LONG64 limit, ULONG timeoutStep);
    Check checkCommandError();
    bool internalCommandDone();
    void clearSerrOnRetry();
    bool stepWaitForDet();
    bool stepIdentifyDeviceType();
    bool stepIdentifyWait1();
    bool stepIdentifyWait2();
    bool stepSetFeatures();
    bool stepCompleteConfigurePort(EndDevice* device);
    bool stepProgramTaskFile();
    bool stepResetWait();
    bool stepResetFinish();
    bool stepRecoveryClearStart();
    bool stepRecoveryFailCommand();
    bool stepRecoveryResubmit();
    bool stepStoppedTrying();
    void configureLinkPower(EndDevice* device);
    // The device's port setting for this port (the settings are per port).
    LONG portSetting(EndDevice* device, LONG (AhciRegistrySettings::*setting)[kAhciMaxPorts]) const;
    void detachDevice();
    // The unit stays powered while a run works on an internal port's disk:
    // the run's reference, taken when it begins and given back when it ends.
    void takeUnitPowerReference();
    void idleUnitPower();
    void endRun();
    void failSlottedRequests(UCHAR srbStatus);
    LONG64 now() const;
    bool runPass();
    bool busyPolling() const;
    // Clears PxCMD.ST; a busy-polling run also waits for the engine to stop,
    // a timer-paced one leaves that wait to the step that follows CR.
    void stopEngine(ULONG cmd);
    // The engine restart after a task-file error: a busy-polling run does it
    // whole; a timer-paced one stops the engine and lets restartGate finish
    // the restart once CR clears (or its time is up) before any step runs on.
    void restartEngine();
    bool restartGate();
    // True while the attached device's own commands keep the next step waiting.
    bool deviceCommandsGate();
    // The two halves of a COMRESET's stalls as timer-paced waits.
    bool pacedResetWait(ULONG holdMicroseconds);
    bool pacedResetFinish();

    AhciPort* port;
    AhciAttachedDevices* devices = nullptr;
    // Teardown waits for an expiry the timer list already took off (owed: armed
    // and not cancelled, not yet begun) or that is running; an expiry that
    // begins after teardown started does nothing.
    volatile LONG expiryOwed = 0;
    volatile LONG expiriesRunning = 0;
    volatile LONG tearingDown = 0;
    // The current run holds the controller's start-I/O lock (DPC, timer,
    // start-I/O and unit control do; passive initialisation does not).
    bool runHoldsLock = false;
    ULONG step = 0;
    ULONG executingStep = 0;
    ULONG stopStep = StateRunning;
    ULONG pollCount = 0;
    // The period of the next timer wait: steps that hold a signal for a
    // millisecond or poll a link coming up ask for less than kPollMs.
    ULONG nextPollMs = kPollMs;
    bool restartPending = false;
    // Discovery's DevSleep step waits for the engine around the new timings.
    bool deviceSleepAwaited = false;
    LONG64 restartSince = 0;
    ULONG resetCount = 0;
    bool synchronous = false;
    bool active = false;
    LONG64 stepStart = 0;
    // One timer-paced pass (runSteps) reads the clock once: its steps follow one another
    // within microseconds, and each wait of theirs ends the pass.
    bool inPass = false;
    mutable bool passTimeRead = false;
    mutable LONG64 passTime = 0;
    LONG64 runStart = 0;
    LONG64 runEnd = 0;
    ULONG setFeaturesIndex = 0;
    bool featuresSent = false;
    bool pausedRecovery = false;
    bool ncqRecovery = false;
    ULONG failedSlot = 0;
    ULONG taskFileIndex = 0;
    UCHAR errorByte = 0;
    UCHAR statusByte = 0;
    UCHAR zpoddPortKind = 0;  // 0 unknown, 1 a zero-power optical port, 2 not
    bool zpoddPowerAsked = false;
    bool deviceEventPending = false;
    ULONG busChangesReported = 0;
    ULONG runsEndedCount = 0;
};
