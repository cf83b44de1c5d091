// The request face of one AHCI port: what happens to a request once the
// controller has routed it to the port by target id, the unit-control answers
// for the port's single unit, and the port's own D0/D3 transitions. The port's
// mode decides whether a SCSI request reaches the attached device, waits with
// BUSY or fails.
//
// The write cache is tracked as a write generation: every command that may
// leave data in the drive's cache starts a new generation, and a SYNCHRONIZE
// CACHE makes the cache clean only when no such command started after the
// flush itself and none is still on its way to the drive. Otherwise a write
// accepted while the flush was outstanding would lose its mark, the next
// SYNCHRONIZE CACHE would complete at once and the write could be lost on
// power failure.
#pragma once

#include <new>

#include "ahci/AhciAcpi.h"
#include "ahci/AhciHybridHints.h"
#include "ahci/AhciLinkPower.h"
#include "ahci/AhciPort.h"
#include "ahci/AhciPortStateMachine.h"
#include "ahci/devices/AtaDevice.h"
#include "ahci/devices/AtaDevicePort.h"
#include "ahci/devices/AtapiDevicePort.h"
#include "ahci/devices/ZpoddDevice.h"
#include "ahci/devices/EndDevicePort.h"
#include "ahci/devices/HybridAtaDevice.h"
#include "ahci/devices/HybridDevicePort.h"
#include "nt/pofx.h"
#include "nt/srbpnp.h"
#include "nt/unitcontrol.h"
#include "platform/WorkItem.h"

class AhciAdapterPowerObserver;
class AhciController;
class AhciRegistrySettings;
class FeatureTable;
class IoClassifier;
class PlatformContext;
namespace Wcdl {
class ACPI;
}

enum class AhciPortPowerState : ULONG {
    D0 = 0,
    D3 = 1,
    D0Transition = 2,
    D3Transition = 3,
    Unknown = 4,
};
const char* ahciPortPowerStateName(AhciPortPowerState state);

// What the request layer needs of its controller.
class AhciPortHost {
public:
    virtual const AhciRegistrySettings& settings() const = 0;
    virtual ULONG capabilities() const = 0;
    virtual QueuedSpinLock* startIoLock() = 0;
    virtual bool dumpInstance() const = 0;
    virtual bool connectedStandby() const = 0;
    virtual LONG osLevel() const = 0;
    virtual void portPowerTransitionDone(UCHAR port, bool fromStartIo) = 0;
    virtual STOR_SCATTER_GATHER_LIST* scatterGatherList(SCSI_REQUEST_BLOCK* srb) = 0;
    // The platform's ACPI access, or none.
    virtual Wcdl::ACPI* acpi() = 0;
    // Completes a host request the port held (child-port completion).
    virtual void completeRequest(SCSI_REQUEST_BLOCK* srb) = 0;
    virtual bool setQueueDepth(UCHAR target, ULONG depth) = 0;
    virtual bool onAcPower() const = 0;
    virtual PlatformTimerList* timerList() = 0;
    // The unit's runtime-power description through the child-port service;
    // its status (0 registered).
    virtual ULONG registerUnitPoFx(STOR_ADDRESS* address, STOR_POFX_DEVICE* description) = 0;
    // The unit idle time and the adaptive idle switch of the platform.
    virtual ULONG unitIdleTimeMs() const = 0;
    virtual bool adaptiveIdleOff() const = 0;
    // Where the port's ACPI answers are allocated and the StorPort extension
    // its PASSIVE_LEVEL work is queued on (none: the port queues no work).
    virtual PoolOwner* poolOwner() = 0;
    // A 4 KiB DMA buffer from the controller's block pool with a list that
    // describes it (an UNMAP's ranges, a log page); null when none is free.
    virtual void* takeBuffer(STOR_SCATTER_GATHER_LIST** list) {
        *list = nullptr;
        return nullptr;
    }
    virtual void returnBuffer(void*, STOR_SCATTER_GATHER_LIST*) {}
    // A list from the controller's scatter-gather pool for part of a request's buffer.
    virtual STOR_SCATTER_GATHER_LIST* describeBuffer(void*, ULONG) { return nullptr; }
    virtual void releaseList(STOR_SCATTER_GATHER_LIST*) {}
    // The child-port idle-component service for the port's unit; its status (0 done).
    virtual ULONG idleUnitComponent(UCHAR) { return 0; }
    virtual void* workItemExtension() = 0;
    // What a hybrid disk needs of the platform: its feature switches, a
    // deferred registry write, and the cache engine's classifiers (none of
    // each by default).
    virtual FeatureTable* featureTable() { return nullptr; }
    virtual bool writeRegistryDword(const char*, ULONG) { return false; }
    virtual IoClassifier* buildClassifier() { return nullptr; }
    virtual void destroyClassifier(IoClassifier*) {}
    // The platform context (its device-attention list), the child extension the
    // child-port services take, and the controller's system-sleep listener.
    virtual PlatformContext* platformContext() { return nullptr; }
    virtual void* childExtension() { return nullptr; }
    virtual void setSystemSleepListener(AhciAdapterPowerObserver*) {}
    // A port whose disk holds a paging or hibernation file, for the crash-dump instance to
    // bring up; every implemented port when the disk may turn up behind another one.
    virtual void notePagingFilePort(UCHAR, bool) {}

protected:
    ~AhciPortHost() = default;
};

// The production host: the AHCI controller the port belongs to.
class AhciControllerPortHost final : public AhciPortHost {
public:
    explicit AhciControllerPortHost(AhciController* owner) : controller(owner) {}
    const AhciRegistrySettings& settings() const override;
    ULONG capabilities() const override;
    QueuedSpinLock* startIoLock() override;
    bool dumpInstance() const override;
    bool connectedStandby() const override;
    LONG osLevel() const override;
    void portPowerTransitionDone(UCHAR port, bool fromStartIo) override;
    STOR_SCATTER_GATHER_LIST* scatterGatherList(SCSI_REQUEST_BLOCK* srb) override;
    Wcdl::ACPI* acpi() override;
    void completeRequest(SCSI_REQUEST_BLOCK* srb) override;
    bool setQueueDepth(UCHAR target, ULONG depth) override;
    bool onAcPower() const override;
    PlatformTimerList* timerList() override;
    ULONG registerUnitPoFx(STOR_ADDRESS* address, STOR_POFX_DEVICE* description) override;
    ULONG unitIdleTimeMs() const override;
    bool adaptiveIdleOff() const override;
    PoolOwner* poolOwner() override;
    void* takeBuffer(STOR_SCATTER_GATHER_LIST** list) override;
    void returnBuffer(void* buffer, STOR_SCATTER_GATHER_LIST* list) override;
    STOR_SCATTER_GATHER_LIST* describeBuffer(void* buffer, ULONG length) override;
    void releaseList(STOR_SCATTER_GATHER_LIST* list) override;
    ULONG idleUnitComponent(UCHAR target) override;
    void* workItemExtension() override;
    FeatureTable* featureTable() override;
    bool writeRegistryDword(const char* name, ULONG value) override;
    IoClassifier* buildClassifier() override;
    void destroyClassifier(IoClassifier* classifier) override;
    PlatformContext* platformContext() override;
    void* childExtension() override;
    void setSystemSleepListener(AhciAdapterPowerObserver* listener) override;
    void notePagingFilePort(UCHAR port, bool everyPort) override;

private:
    AhciController* controller;
};

// How long the standby sequence before a power-down may take in all: the
// longest wait of its steps (CHECK POWER MODE 1 s, STANDBY IMMEDIATE 15 s)
// with room for one more.
constexpr ULONG kDevicePowerDownLimitMs = 31000;

class AhciPortRequestLayer final : public AhciPortRequests,
                                   public AhciAttachedDevices,
                                   public EndDevicePort,
                                   public AtaDevicePort,
                                   public HybridDevicePort,
                                   public AtapiDevicePort {
public:
    AhciPortRequestLayer(AhciPortHost* host, AhciPort* port);
    ~AhciPortRequestLayer();
    AhciPortRequestLayer(const AhciPortRequestLayer&) = delete;
    AhciPortRequestLayer& operator=(const AhciPortRequestLayer&) = delete;

    // ---- AhciPortRequests
    void buildIo(SCSI_REQUEST_BLOCK* srb) override;
    void startIo(SCSI_REQUEST_BLOCK* srb) override;
    ULONG unitControl(ULONG controlType, void* parameters) override;
    bool powerUp(LONG powerAction) override;
    void powerDown(LONG powerAction) override;
    bool powerStateUnknown() const override { return powerState == AhciPortPowerState::Unknown; }
    bool poweredOn() const override { return powerState == AhciPortPowerState::D0; }
    void pause() override;
    void resume() override;
    void commandsIssued() override { linkPowerState.commandsIssued(); }
    void portIdle() override { linkPowerState.portIdle(); }
    bool unitRuntimePower() const override { return unitPoFxRegisteredFlag; }
    void resetDevice(SCSI_REQUEST_BLOCK* srb) override { requestReset(srb); }
    void enterConnectedStandby() override;
    void exitConnectedStandby() override;
    void reconfigureApm(bool onPowerSourceChange) override;
    bool storageD3Enabled() override;

    // ---- device objects, constructed in the layer's storage
    // A device for the signature the port found (none for an unknown one).
    EndDevice* createDevice(ULONG signature);
    // Rebuilds the device from IDENTIFY data, replacing it when its kind differs.
    bool updateDeviceKind(const UCHAR* identify, ULONG length);
    void destroyDevice();
    EndDevice* device() const { return current; }

    // ---- AhciAttachedDevices: the port's state machine makes the device here
    EndDevice* createDevice(AhciPort* port, ULONG signature) override;
    EndDevice* updateDeviceKind(AhciPort* port, EndDevice* device) override;
    void destroyDevice(AhciPort* port, EndDevice* device) override;
    void onModeChanged(AhciPort* port, AhciPortMode previous, bool lockHeld) override;
    bool queueTaskFileQuery(AhciPort* port) override;
    const AhciAcpiTaskFiles* taskFileAnswer(AhciPort* port) override;
    void configureLinkPower(AhciPort* port) override;
    void configureDeviceSleep(AhciPort* port) override;
    bool beginDeviceSleep(AhciPort* port) override;
    bool continueDeviceSleep(AhciPort* port) override;
    void suspendDeviceSleep(AhciPort* port) override;
    void setZpoddPortKind(AhciPort* port, UCHAR kind) override;
    UCHAR zpoddDsmAnswer(AhciPort* port) override;
    bool queueZpoddQuery(AhciPort* port) override;
    // Mode Ready and power state D0.
    bool readyInD0() const;
    AhciLinkPower& linkPower() { return linkPowerState; }
    const AhciLinkPower& linkPower() const { return linkPowerState; }

    // ---- port power (start-I/O lock held)
    // alreadyAcknowledged: the controller does not wait for a report.
    bool powerDownPort(LONG powerAction, bool alreadyAcknowledged, bool deviceArgument);
    bool powerUpPort(LONG powerAction, bool alreadyAcknowledged);
    void dropPowerUpAfterPowerDown();
    AhciPortPowerState portPowerState() const { return powerState; }
    void setPortPowerState(AhciPortPowerState state) { powerState = state; }
    // The state machine's run-end hook; lockFree: the caller does not hold
    // the controller's start-I/O lock (the device's own requests then take it).
    void onModeChanged(AhciPortMode previous, bool lockFree = false);

    // Registers the unit for runtime power; D3 allowed or not. 0 on success.
    ULONG initializeScsiUnitPoFxPowerInfo(bool d3Allowed);
    bool unitPoFxRegistered() const { return unitPoFxRegisteredFlag; }

    bool writeCacheDirty() const { return writeGeneration != cleanGeneration; }
    // A command the driver cannot see into (a caller's pass-through FIS) may
    // have written: the next flush must reach the drive.
    void noteOpaqueWrite() { ++writeGeneration; }
    // The unit's capabilities into the caller's structure (bytes of it),
    // with the bits of clearMask taken away; false when it is too small.
    bool reportCapabilities(STOR_DEVICE_CAPABILITIES_EX* caps, ULONG bytes, ULONG clearMask);
    // The zero-power bay kind the platform gave the port and the device when it is a zero-power drive.
    UCHAR zpoddPortKind() const { return zpoddKind; }
    ZpoddDevice* zpoddDevice() const { return currentIsZpodd && current != nullptr ? &storage.zpodd : nullptr; }
    PuisAtaDevice* puisDevice() const { return currentIsPuis && current != nullptr ? &storage.puis : nullptr; }
    // The power-up-in-standby switch of the management request (start-I/O
    // lock held): BUSY while it runs, then SUCCESS with the drive's state
    // (IDENTIFY word 86 bit 5) in *enabledNow. The port leaves Ready while the
    // switch waits for the port to drain and the drive's features to be set.
    UCHAR switchPowerUpInStandby(bool enable, bool* enabledNow);
    // The retry timer's step: false when it is to stop.
    bool onDeviceKindChange(bool wantStandby);
    static constexpr ULONG kKindChangeRetryMs = 5;
    UCHAR startBit() const { return lastStartBit; }

    // ---- EndDevicePort
    UCHAR portNumber() const override { return port->number(); }
    const AhciRegistrySettings& settings() const override { return host->settings(); }
    ULONG hbaCapabilities() const override { return host->capabilities(); }
    ULONG portCommand() const override { return port->read(ahcireg::PxCMD); }
    bool allowsDeviceSleep() const override;
    LONG osLevel() const override { return host->osLevel(); }
    bool issueInternalCommand(const UCHAR* fis, ULONG prdEntries, ULONG byteCount) override {
        return port->issueInternalCommand(fis, prdEntries, byteCount);
    }
    void clearLastRegisterFis() override;
    bool setUnitQueueDepth(ULONG depth) override;

    // ---- AtaDevicePort
    bool readyForDeviceCommands() const override;
    bool inConnectedStandby() const override { return host->connectedStandby(); }
    bool issueRequest(SCSI_REQUEST_BLOCK* srb) override;
    STOR_SCATTER_GATHER_LIST* scatterGatherList(SCSI_REQUEST_BLOCK* srb) override {
        return host->scatterGatherList(srb);
    }
    const UCHAR* receivedFisArea() const override { return port->memory().receivedFis; }
    void* takeBuffer(STOR_SCATTER_GATHER_LIST** list) override { return host->takeBuffer(list); }
    void returnBuffer(void* buffer, STOR_SCATTER_GATHER_LIST* list) override { host->returnBuffer(buffer, list); }
    STOR_SCATTER_GATHER_LIST* describeBuffer(void* buffer, ULONG length) override {
        return host->describeBuffer(buffer, length);
    }
    void releaseList(STOR_SCATTER_GATHER_LIST* list) override { host->releaseList(list); }
    ULONG portRegister(ULONG offset) const override { return port->read(offset); }
    bool releaseUnitPowerReference() override { return host->idleUnitComponent(port->number()) == 0; }
    bool discoveryFailed() const override { return port->mode() == AhciPortMode::Failed; }
    void restartDiscovery() override;
    QueuedSpinLock* requestLock() override { return host->dumpInstance() ? nullptr : host->startIoLock(); }
    void flushCompleted(SCSI_REQUEST_BLOCK* srb) override;
    void devicePowerDownDone() override;

    // ---- hybrid disks (AhciPortHybrid.cpp)
    void prepareSlot(SCSI_REQUEST_BLOCK* srb, bool portIdle) override;
    bool ownCommandGoesFirst(bool portIdle) override;
    // The hybrid disk's IDLE IMMEDIATE is under way, the port's requests held back.
    bool hybridIdleRunning() const { return hybridIdleDeadline != 0; }
    void onHybridIdlePoll();
    AhciHybridHints* hybridHints() override { return &hybridHintState; }
    HybridAtaDevice* hybridDevice() const { return currentIsHybrid ? &storage.hybrid : nullptr; }
    bool internalSlotFree() const override;
    bool startLogRead(UCHAR log) override;
    bool watchInternalCommand() override;
    LONG lookAtInternalCommand() override;
    const UCHAR* internalData() override { return port->memory().dataBuffer; }
    // The device's own commands are awaited by the port's timer, its requests held back.
    bool internalCommandsWatched() const { return internalWatched; }
    void onInternalCommandPoll();
    ULONG hintState() const override { return hybridHintState.state(); }
    bool hintWindowEnabled() const override { return hybridHintState.windowEnabled(); }
    void startHintWindow() override { hybridHintState.startWindow(); }
    void stopHintWindow() override { hybridHintState.stopWindow(); }
    bool dumpInstance() const override { return host->dumpInstance(); }
    FeatureTable* featureTable() override { return host->featureTable(); }
    bool recordHintResetDone() override;
    IoClassifier* buildClassifier() override { return host->buildClassifier(); }
    void destroyClassifier(IoClassifier* classifier) override { host->destroyClassifier(classifier); }
    PlatformTimerList* timerList() override { return host->timerList(); }
    bool startOwnRequest(SCSI_REQUEST_BLOCK* srb) override;

    // The standby sequence did not finish in time: its command is failed
    // and the port goes down anyway.
    void onPowerDownTimeout();
    void onEngineStopPoll();

    // ---- AtapiDevicePort (AhciPortAtapi.cpp)
    bool zeroPowerBay() const override { return zpoddKind == 1 && zpoddAnswer == 1; }
    bool crashDumpInstance() const override { return host->dumpInstance(); }
    PlatformTimerList* deviceTimers() override { return host->timerList(); }
    void* deviceWorkExtension() override { return host->poolOwner() != nullptr ? host->workItemExtension() : nullptr; }
    bool switchDrivePower(bool on) override;
    void disablePort(bool offline) override;
    void enablePort(bool rediscover) override;
    void restoreDrivePowerLater() override;
    void abortAndRediscover(UCHAR srbStatus) override;
    void markPortPoweredOff() override { powerState = AhciPortPowerState::D3Transition; }
    void completeHeldRequest(SCSI_REQUEST_BLOCK* srb) override { host->completeRequest(srb); }
    void restartHeldRequest(SCSI_REQUEST_BLOCK* srb) override;
    void reportUnitBusy() override;
    ULONG reportUnitAttributes(ULONG attributes) override;
    bool registerAttention() override;
    bool setAttentionListener(Wcdl::AcpiNotifyListener* listener, bool add) override;
    void setSystemSleepListener(AhciAdapterPowerObserver* listener) override { host->setSystemSleepListener(listener); }

private:
    class KindChangeTimer final : public PlatformTimer {
    public:
        KindChangeTimer(AhciPortRequestLayer* owner, PlatformTimerList* timers)
            : PlatformTimer(timers, kKindChangeRetryMs), layer(owner) {}
        void onExpired() override;

    private:
        AhciPortRequestLayer* layer;
    };

    class PowerDownTimer final : public PlatformTimer {
    public:
        PowerDownTimer(AhciPortRequestLayer* owner, PlatformTimerList* timers)
            : PlatformTimer(timers, kDevicePowerDownLimitMs), layer(owner) {}
        void onExpired() override { layer->onPowerDownTimeout(); }

    private:
        AhciPortRequestLayer* layer;
    };

    // Polls PxCMD while a power-down started raised waits for the engine to stop.
    class EngineStopTimer final : public PlatformTimer {
    public:
        EngineStopTimer(AhciPortRequestLayer* owner, PlatformTimerList* timers)
            : PlatformTimer(timers, kEngineStopPollMs), layer(owner) {}
        void onExpired() override { layer->onEngineStopPoll(); }

    private:
        AhciPortRequestLayer* layer;
    };
    // Polls slot 0 while a hybrid disk's IDLE IMMEDIATE, sent raised, runs.
    class HybridIdleTimer final : public PlatformTimer {
    public:
        HybridIdleTimer(AhciPortRequestLayer* owner, PlatformTimerList* timers)
            : PlatformTimer(timers, kHybridIdlePollMs), layer(owner) {}
        void onExpired() override { layer->onHybridIdlePoll(); }

    private:
        AhciPortRequestLayer* layer;
    };
    // Looks at slot 0 while the device's own commands, started outside a run
    // of the port state machine, are under way.
    class InternalCommandTimer final : public PlatformTimer {
    public:
        InternalCommandTimer(AhciPortRequestLayer* owner, PlatformTimerList* timers)
            : PlatformTimer(timers, kInternalCommandPollMs), layer(owner) {}
        void onExpired() override { layer->onInternalCommandPoll(); }

    private:
        AhciPortRequestLayer* layer;
    };
    static constexpr ULONG kInternalCommandPollMs = 1;
    // A command of the device that has not ended by then is taken off the
    // disk by a port reset, never left running under the next one.
    static constexpr ULONG kInternalCommandLimitMs = 5000;
    static constexpr ULONG kHybridIdlePollMs = 1;
    // As long as the stalled poll of the internal slot gives a command (31 s).
    static constexpr ULONG kHybridIdleLimitMs = 31000;
    static constexpr ULONG kHybridIdleLookUs = 100;
    static constexpr ULONG kHybridIdleLookStepUs = 10;
    bool pacesHybridIdle() const;
    // One look at slot 0; true when the command ended (then the window's idle is over).
    bool hybridIdleEnded(bool late);

    // What a power-down waits for the engine to stop before.
    enum class EngineStopWait : UCHAR { None, BeforeStandby, BeforeD3 };
    static constexpr ULONG kEngineStopPollMs = 1;

    static void taskFileWorker(void* layer, void* argument);
    void startExecuteScsi(SCSI_REQUEST_BLOCK* srb);
    void requestReset(SCSI_REQUEST_BLOCK* srb);
    void queryCapabilities(SCSI_REQUEST_BLOCK* srb);
    // Hot-plug capable or external: the disk on the port may be pulled or moved to another port.
    bool disksComeAndGo();
    void finishPowerDown();
    // Stalling raised would hold the processor for up to a second: such a
    // power-down leaves the wait for PxCMD.CR to a timer.
    bool pacesEngineStop() const;
    void waitForEngineStop(EngineStopWait what, ULONG limitMs);
    // The standby sequence, or the port straight down, once the engine restarted.
    void powerDownAfterRestart();
    void completePowerDown();
    bool writeInFlight() const;
    // The reports owed beyond the running power-up's own, sent with it.
    void reportExtraPowerTransitions();

    // Storage for the attached device, large enough for every kind.
    union DeviceStorage {
        DeviceStorage() {}
        ~DeviceStorage() {}
        AtaDevice ata;
        PuisAtaDevice puis;
        HybridAtaDevice hybrid;
        AtapiDevice atapi;
        ZpoddDevice zpodd;
    };
    // A packet device of the kind its IDENTIFY PACKET data names.
    EndDevice* createPacketDevice(ULONG signature, bool zeroPower);
    static void zpoddQueryWorker(void* layer, void* argument);
    static void zpoddPowerWorker(void* layer, void* argument);
    static void heldRequestRoutine(KDPC* dpc, PVOID context, PVOID layer, PVOID srb);

    AhciPortHost* host;
    AhciPort* port;
    AhciLinkPower linkPowerState;
    AhciHybridHints hybridHintState;
    AhciPortMode pausedFrom = AhciPortMode::Paused;
    mutable DeviceStorage storage;
    EndDevice* current = nullptr;
    bool currentIsPuis = false;
    bool currentIsHybrid = false;
    bool currentIsZpodd = false;
    bool unitPoFxRegisteredFlag = false;
    PowerDownTimer powerDownTimer;
    EngineStopTimer engineStopTimer;
    HybridIdleTimer hybridIdleTimer;
    InternalCommandTimer internalCommandTimer;
    bool internalWatched = false;  // the timer looks at the device's own commands
    LONG64 internalWatchSince = 0;  // 100 ns units of OsServices::queryTime
    LONG64 hybridIdleDeadline = 0;  // 100 ns units of OsServices::queryTime; 0 when none runs
    EngineStopWait engineStopWait = EngineStopWait::None;
    LONG64 engineStopDeadline = 0;  // 100 ns units of OsServices::queryTime
    bool pendingDeviceArgument = false;
    // The power-up-in-standby switch: asked (in progress), carried out (done), and what was asked.
    KindChangeTimer kindChangeTimer;
    bool standbySwitchInProgress = false;
    bool standbySwitchDone = false;
    bool standbyWanted = false;
    AhciPortPowerState powerState = AhciPortPowerState::Unknown;
    UCHAR powerTransitionAcknowledged = 1;
    UCHAR lastStartBit = 1;
    SCSI_REQUEST_BLOCK* heldResetRequest = nullptr;
    // The running power-down waits for the device's standby sequence.
    bool powerDownWaitsForDevice = false;
    LONG pendingPowerAction = 0;
    bool pendingPowerDownAcknowledged = true;
    // A power-up asked while the port was still going down: carried out when
    // the power-down ends, with the last action asked and the number of
    // requests that wait for a report (adapter power-ups).
    bool powerUpAfterPowerDown = false;
    LONG powerUpAfterPowerDownAction = 0;
    UCHAR powerUpAfterPowerDownReportsOwed = 0;
    // Reports owed beyond the one the running power-up gives at its end.
    UCHAR extraPowerReportsOwed = 0;
    // Write generations: started (host commands that may dirty the cache) and
    // the one the last successful flush covered.
    ULONG writeGeneration = 0;
    ULONG cleanGeneration = 0;
    // The platform's task files: evaluated by a work item at PASSIVE_LEVEL from
    // a copy of the drive's IDENTIFY data; the state machine reads the answer
    // only after the work signalled it, and no query is queued while one runs.
    AhciAcpiTaskFiles taskFiles;
    WorkItem taskFileWork{};
    bool taskFileWorkPresent = false;
    volatile LONG taskFileWorkBusy = 0;
    volatile LONG taskFilesSignalled = 0;
    UCHAR taskFileIdentify[kIdentifyDataBytes]{};
    // Zero-power bays: the port's kind, the platform's answer (written once by
    // the query's work item), the work item that asks and restores power, and
    // the deferred call that hands a held request back to the start routine.
    UCHAR zpoddKind = 0;
    volatile UCHAR zpoddAnswer = 0;
    WorkItem zpoddWork{};
    bool zpoddWorkPresent = false;
    DeferredCall heldCall{};
    bool heldCallPrepared = false;
    // The layer is going: no work of its own is queued any more.
    bool closing = false;
};
