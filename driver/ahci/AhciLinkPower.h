// The power-saving states of one AHCI port's SATA link: Partial and Slumber
// (host-initiated through PxCMD.ALPE/ASP and a software idle timer that
// takes a Partial link on to Slumber; device-initiated by what PxSCTL.IPM
// allows), and DevSleep (the HBA's own entry after PxDEVSLP's idle time,
// with a software timer that asks for it once the link slumbers). Discovery
// configures both; connected standby shortens the DevSleep idle time and
// switches aggressive Slumber on, and its exit undoes both. An idle-time
// change waits while commands are outstanding and is written once the port
// is idle (PxDEVSLP may only change with the engine stopped).
#pragma once

#include "nt/types.h"
#include "platform/PlatformTimer.h"
#include "platform/QueuedSpinLock.h"

class AhciPort;
class AhciRegistrySettings;
class EndDevice;
struct QueuedSpinLock;

// Holds the lock for its scope when there is one (the crash-dump instance,
// and callers already holding it, pass none).
class AhciOptionalLock {
public:
    explicit AhciOptionalLock(QueuedSpinLock* lock);
    ~AhciOptionalLock();
    AhciOptionalLock(const AhciOptionalLock&) = delete;
    AhciOptionalLock& operator=(const AhciOptionalLock&) = delete;

private:
    QueuedSpinLock* held;
    KLOCK_QUEUE_HANDLE handle{};
};

class AhciLinkPower {
public:
    // PxCMD.ICC requests and PxSSTS.IPM states.
    static constexpr ULONG kIpmActive = 1;
    static constexpr ULONG kIpmPartial = 2;
    static constexpr ULONG kIpmSlumber = 6;
    static constexpr ULONG kIpmDevSleep = 8;
    static constexpr ULONG kDefaultSlumberIdleMs = 50;
    static constexpr ULONG kDefaultDevSleepIdleMs = 10000;
    static constexpr ULONG kMaxDito = 0x3FF;
    static constexpr ULONG kMaxIdleMs = 16368;

    AhciLinkPower(AhciPort* port, PlatformTimerList* timers);
    AhciLinkPower(const AhciLinkPower&) = delete;
    AhciLinkPower& operator=(const AhciLinkPower&) = delete;

    // settings: the controller's; lock: its start-I/O lock (the timers take it).
    void bind(const AhciRegistrySettings* settings, QueuedSpinLock* lock, bool dumpInstance);
    void setDevice(EndDevice* attached) { device = attached; }

    // ---- discovery
    // Partial and Slumber: which the link may enter and who starts them.
    void configureLpm();
    // DevSleep's timings and automatic entry; inConnectedStandby picks the short idle time.
    void configureDevSlp(bool inConnectedStandby);
    // The same for a run paced by its own timer (paced): the engine's stop
    // and restart around the new timings are not waited for here. True while
    // the engine is still awaited; the run then calls
    // continueDevSlpConfiguration at its next poll until that returns false.
    bool beginDevSlpConfiguration(bool inConnectedStandby, bool paced);
    bool continueDevSlpConfiguration();
    bool devSlpConfigurationRunning() const { return setupPhase != SetupPhase::None; }
    // Turns DevSleep off (before error recovery, remembering that it was on).
    void disableDevSlp(bool remember);
    // Turns DevSleep on again when recovery turned it off.
    void restoreAfterRecovery();

    // ---- the command engine (start-I/O lock held)
    void commandsIssued();
    void portIdle();

    // ---- link states
    // The interface power state reached (6 or 8), or -1.
    LONG setLinkToSlumber();
    void onSlumberIdle();
    void setLinkToDevSlp();
    // The link asked for DevSleep has not reported it yet: the HBA's own entry
    // (ADSE) is given back once the link's time to enter has passed.
    bool devSleepEntryPending() const { return entryPending; }
    // An idle-time change is under way (the port's requests held back).
    bool idleTimeChangeRunning() const { return idlePhase != IdlePhase::None; }
    bool isDevSlpEnabled() const;
    bool isDevSlpAllowed() const;
    // The PxDEVSLP value written for an idle time of ms (0 without a device;
    // the old value when the time is kept pending or already in force).
    // Raised, the engine's stop and restart and the drive's CHECK POWER MODE
    // are waited for from a timer while the port holds new requests back;
    // the value returned is the one being written.
    ULONG updateDeviceSleepIdleTimeout(ULONG ms, bool inConnectedStandby);

    // ---- connected standby; readyInD0: the port is Ready in D0
    void enterConnectedStandby(bool readyInD0);
    void exitConnectedStandby(bool readyInD0);
    void setMsEntryDevSlpConfig(bool readyInD0);
    void setMsExitDevSlpConfig(bool readyInD0);

    ULONG slumberIdleMs() const { return slumberIdle; }
    ULONG devSleepIdleMs() const { return devSleepIdle; }
    ULONG pendingDitoMs() const { return pendingDito; }
    bool connectedStandbyDevSleepApplied() const { return csDevSlpApplied; }
    bool devSleepWasOn() const { return devSlpWasOn; }
    void reset();

private:
    class SlumberTimer final : public PlatformTimer {
    public:
        SlumberTimer(AhciLinkPower* owner, PlatformTimerList* timers)
            : PlatformTimer(timers, kDefaultSlumberIdleMs), linkPower(owner) {}
        void onExpired() override;

    private:
        AhciLinkPower* linkPower;
    };
    class DevSleepTimer final : public PlatformTimer {
    public:
        DevSleepTimer(AhciLinkPower* owner, PlatformTimerList* timers)
            : PlatformTimer(timers, kDefaultDevSleepIdleMs), linkPower(owner) {}
        void onExpired() override;

    private:
        AhciLinkPower* linkPower;
    };

    // Gives ADSE back after a DevSleep request the link has not answered
    // within the DPC: the link's entry may take up to a millisecond, longer
    // than a DPC may stall.
    class DevSleepEntryTimer final : public PlatformTimer {
    public:
        DevSleepEntryTimer(AhciLinkPower* owner, PlatformTimerList* timers)
            : PlatformTimer(timers, kDevSleepEntryMs), linkPower(owner) {}
        void onExpired() override;

    private:
        AhciLinkPower* linkPower;
    };
    static constexpr ULONG kDevSleepEntryMs = 1;

    // The steps of a raised idle-time change, each waited for on the OS
    // clock within its limit (500 ms for the engine, 20 ms for the drive).
    enum class IdlePhase : UCHAR { None, EngineStopping, EngineStarting, DriveAnswering };
    class IdleTimeTimer final : public PlatformTimer {
    public:
        IdleTimeTimer(AhciLinkPower* owner, PlatformTimerList* timers) : PlatformTimer(timers, 1), linkPower(owner) {}
        void onExpired() override;

    private:
        AhciLinkPower* linkPower;
    };
    bool pacesIdleTimeChange() const;
    void beginIdleTimeChange();
    // Runs the change as far as it goes without waiting; arms the timer for the rest.
    void continueIdleTimeChange();
    void enterIdlePhase(IdlePhase phase, ULONG limitMs);
    void finishDriveAnswer();
    void endIdleTimeChange();
    bool issueCheckPowerMode();
    static constexpr ULONG kEngineWaitMs = 500;
    static constexpr ULONG kDriveAnswerMs = 20;
    static constexpr ULONG kIdleLookGraceUs = 100;
    static constexpr ULONG kIdleLookStepUs = 10;
    ULONG idleTimeValue(ULONG devslp, ULONG ms) const;

    // The steps of a paced DevSleep configuration, each within the engine's 500 ms.
    enum class SetupPhase : UCHAR { None, EngineStopping, EngineStarting };
    void enterSetupPhase(SetupPhase phase);
    void endDevSlpConfiguration();
    void writeDevSlpTimings(bool inConnectedStandby);
    void traceDevSlpConfiguration();

    void finishDevSleepEntry();
    bool hotPlugWithoutPresenceDetection() const;
    bool removableOrExternal() const;
    LONG portSetting(const LONG* values) const;
    LONG listValue(const void* list) const;
    void driveKey(char* key) const;
    ULONG currentIdleMs() const;
    void writeIdleWhenIdle();
    bool deviceSupportsDevSleep() const;

    AhciPort* port;
    const AhciRegistrySettings* settings = nullptr;
    QueuedSpinLock* startIoLock = nullptr;
    EndDevice* device = nullptr;
    bool dump = false;
    SlumberTimer slumberTimer;
    DevSleepTimer devSleepTimer;
    DevSleepEntryTimer devSleepEntryTimer;
    IdleTimeTimer idleTimeTimer;
    IdlePhase idlePhase = IdlePhase::None;
    LONG64 idlePhaseDeadline = 0;  // 100 ns units of OsServices::queryTime
    ULONG idleOldCmd = 0;
    ULONG idleWritten = 0;
    ULONG idleSavedIe = 0;
    bool idleInConnectedStandby = false;
    SetupPhase setupPhase = SetupPhase::None;
    LONG64 setupDeadline = 0;  // 100 ns units of OsServices::queryTime
    ULONG setupOldCmd = 0;
    bool setupInConnectedStandby = false;
    ULONG slumberIdle = kDefaultSlumberIdleMs;
    ULONG devSleepIdle = kDefaultDevSleepIdleMs;
    ULONG pendingDito = 0;
    ULONG savedPxCmd = 0;
    ULONG savedPxDevSlp = 0;
    bool csDevSlpApplied = false;
    bool devSlpWasOn = false;
    bool hostInitiated = false;
    bool inConnectedStandby = false;
    bool entryPending = false;
};
