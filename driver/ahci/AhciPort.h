// One SATA port of the AHCI child: its register block and command memory, and
// the engine that moves requests through the 32 command slots. Requests come
// prepared by the attached device in their AhciSrbExtension; the engine gives
// them a slot or parks them on the pending ring, builds the slot's command
// header and table, issues it under the NCQ/non-NCQ rule and completes it from
// the port DPC. Discovery, recovery and link handling belong to the port's
// state machine, which the engine calls through AhciPortSteps.
#pragma once

#include <atomic>

#include "ahci/AhciRegisters.h"
#include "ahci/AhciSrbExtension.h"
#include "nt/srb.h"
#include "nt/storport.h"
#include "platform/OsServices.h"
#include "platform/PlatformTimer.h"
#include "platform/QueuedSpinLock.h"

class EndDevice;

enum class AhciPortMode : ULONG {
    Uninitialized = 0,
    NotReady = 1,
    Enumerating = 2,
    FatalErrorRecovery = 3,
    Ready = 4,
    NoDeviceFound = 5,
    Failed = 6,
    Paused = 7,
    Stopped = 8,
};

// The runs of the port state machine that the command engine starts from the
// port DPC. The state machine implements it and binds itself to its port.
class AhciPortSteps {
public:
    // A COMRESET and a full re-enumeration (asynchronous unless synchronous).
    virtual bool startEnumeration(bool synchronous, bool fromReset) = 0;
    // The steps that recover from a task-file error; pausedWhenFailed: the port was
    // paused when the error came, so the pause outlives the recovery.
    virtual void startTaskFileRecovery(bool pausedWhenFailed) = 0;
    // Sends the attached device's pending SET FEATURES and reads its IDENTIFY
    // data again (asynchronous); false when no run was started.
    virtual bool startFeatureRun() { return false; }

protected:
    ~AhciPortSteps() = default;
};

// The port's request layer: what the controller hands to a port beyond the
// command engine (the port's own requests, unit control, its power
// transitions and link-power work). That layer implements it and binds itself
// to its port; a port without it serves no request.
class AhciPortRequests {
public:
    virtual void buildIo(SCSI_REQUEST_BLOCK* srb) = 0;
    virtual void startIo(SCSI_REQUEST_BLOCK* srb) = 0;
    virtual ULONG unitControl(ULONG controlType, void* parameters) = 0;
    // Starts the port's power-up; false when nothing was started (the port is
    // done at once). A started run reports through portPowerTransitionDone.
    virtual bool powerUp(LONG powerAction) = 0;
    // Powers the port down; always reports through portPowerTransitionDone.
    virtual void powerDown(LONG powerAction) = 0;
    // The port's power state is not known (never brought up).
    virtual bool powerStateUnknown() const = 0;
    virtual void enterConnectedStandby() = 0;
    virtual void exitConnectedStandby() = 0;
    virtual void reconfigureApm(bool onPowerSourceChange) = 0;
    // The port's ACPI child reports "StorageD3Enable".
    virtual bool storageD3Enabled() = 0;
    // Holds media access back (mode Paused, the mode before remembered) and lets it go again.
    virtual void pause() {}
    virtual void resume() {}
    // The command engine issued commands / has nothing outstanding any more
    // (start-I/O lock held): the link's idle timers and pending timings.
    virtual void commandsIssued() {}
    virtual void portIdle() {}
    // The port's unit was registered for runtime power (its requests take references).
    virtual bool unitRuntimePower() const { return false; }
    // The port is in D0 (its device may be sent commands).
    virtual bool poweredOn() const { return !powerStateUnknown(); }
    // A reset of the port's device on behalf of a request, which completes
    // once the port has been enumerated again (or at once with its refusal).
    virtual void resetDevice(SCSI_REQUEST_BLOCK* srb) { srb->SrbStatus = SRB_STATUS_INVALID_REQUEST; }
    // A request is about to be built into a slot (start-I/O lock held);
    // portIdle: nothing else is slotted or issued. A hybrid disk settles its
    // cache first and hints the request.
    virtual void prepareSlot(SCSI_REQUEST_BLOCK*, bool) {}
    // Before a request takes a slot (start-I/O lock held, nothing held back):
    // true when a command of the port's own must end first. The layer then
    // holds the port's issue until it ends, and the request waits in the ring.
    virtual bool ownCommandGoesFirst(bool) { return false; }
    // The port's hybrid hint window, for the management requests (none without one).
    virtual class AhciHybridHints* hybridHints() { return nullptr; }

protected:
    ~AhciPortRequests() = default;
};

// Sizes of one port's command memory for an HBA's CAP, and where each area
// lies inside the piece.
struct AhciCommandMemoryLayout {
    ULONG slots;       // CAP.NCS + 1 rounded up to a multiple of 8
    ULONG pieceBytes;  // one implemented port's piece (1 KiB multiple)

    static AhciCommandMemoryLayout forCapabilities(ULONG cap);
    // The controller's requirement for portCount ports.
    ULONG wholeBytes(ULONG portCount) const { return 2 * portCount * pieceBytes + 2048; }
    ULONG commandListOffset() const { return 0; }
    ULONG dataBufferOffset() const { return ahcireg::kCommandHeaderBytes * slots; }
    ULONG receivedFisOffset() const { return dataBufferOffset() + 512; }
    ULONG commandTablesOffset() const { return receivedFisOffset() + ahcireg::kReceivedFisBytes; }
};

// A port's areas, virtual and physical at the same offsets.
struct AhciPortMemory {
    UCHAR* commandList;
    UCHAR* dataBuffer;
    UCHAR* receivedFis;
    UCHAR* commandTables;
    ULONG64 commandListPhysical;
    ULONG64 dataBufferPhysical;
    ULONG64 receivedFisPhysical;
    ULONG64 commandTablesPhysical;

    static AhciPortMemory carve(UCHAR* pieceVirtual, ULONG64 piecePhysical, const AhciCommandMemoryLayout& layout);
};

// What a port needs of its controller.
struct AhciPortBinding {
    volatile UCHAR* abar;
    ULONG cap;
    void* childExtension;  // the controller: requests complete through the child-port services
    QueuedSpinLock* startIoLock;
    bool dumpInstance;
    bool asyncSignalRecovery;  // the port's "ASREnable" setting
    bool signatureIsAta = false;  // an HBA whose PxSIG cannot be trusted: its one port holds an ATA disk
};

class AhciPort {
public:
    static constexpr ULONG kSlotCount = 32;
    static constexpr ULONG kRingEntries = 64;
    static constexpr UCHAR kNoSlot = 255;
    static constexpr ULONG kLinkDebounceMs = 30;

    explicit AhciPort(PlatformTimerList* timers = nullptr) : linkDebounce(this, timers), channelSetupTimer(this, timers) {}
    // Both timers leave the list while the port is whole: an expiry that
    // slips in while one of them is being taken apart would find half a timer.
    ~AhciPort() {
        channelSetupTimer.cancel();
        linkDebounce.cancel();
    }
    AhciPort(const AhciPort&) = delete;
    AhciPort& operator=(const AhciPort&) = delete;

    // Binds the register block and the command memory and forgets every request.
    void initialize(UCHAR number, const AhciPortBinding& binding, const AhciPortMemory& memory);
    void bindSteps(AhciPortSteps* steps) { stepsRun = steps; }
    void bindRequests(AhciPortRequests* layer) { requestLayer = layer; }
    AhciPortRequests* requests() const { return requestLayer; }
    // The device object the state machine created for what it found (or none).
    void setAttachedDevice(EndDevice* attached) { device = attached; }
    EndDevice* attachedDevice() const { return device; }
    AhciPortMode mode() const { return portMode; }
    void setMode(AhciPortMode mode) { portMode = mode; }
    UCHAR number() const { return portNumber; }
    // Bring-up waits for the port's first request.
    void setDeferredStart(bool deferred) { deferredStartFlag = deferred; }
    bool deferredStart() const { return deferredStartFlag; }
    // A port whose PxCMD shows no hot-plug, presence-switch or external capability.
    void setInternal(bool internal) { internalPort = internal; }
    bool isInternal() const { return internalPort; }
    AhciPortSteps* steps() const { return stepsRun; }
    const AhciPortMemory& memory() const { return areas; }

    // ---- request path (under the controller's start-I/O lock)
    // Gives the request a slot or rings it. A request the engine cannot carry
    // leaves with SrbStatus set (BUSY: ring full; INVALID_REQUEST: a
    // scatter-gather list a command table cannot hold); the caller completes it.
    void queueRequest(SCSI_REQUEST_BLOCK* srb);
    // Builds the slot's header and table and marks it pending; false when the
    // slot does not hold srb or the request cannot be programmed.
    bool startCommand(SCSI_REQUEST_BLOCK* srb, UCHAR slot);
    void issueCommands();
    // While held, new requests wait in the ring and nothing moves into the
    // slots: the engine is stopped or slot 0 carries the port's own command.
    // Only taken with nothing outstanding; the release starts what waited.
    void holdIssue() { issueHeld = 1; }
    void releaseIssue();
    bool issueIsHeld() const { return issueHeld != 0; }
    void completeRequests();
    void completeSlot(SCSI_REQUEST_BLOCK* srb, UCHAR slot, UCHAR ataStatus, UCHAR ataError);
    void completeRequest(SCSI_REQUEST_BLOCK* srb, UCHAR slot, UCHAR ataStatus, UCHAR ataError);
    void failAllRequests(UCHAR srbStatus);
    ULONG outstandingCount() const;
    bool waitForIdle();
    // The request in a slot, or none (recovery reads it to re-issue).
    SCSI_REQUEST_BLOCK* slotRequest(UCHAR slot) const { return slot < kSlotCount ? slots[slot].srb.load() : nullptr; }
    // Takes the request out of its slot, once: whoever gets it (recovery or the
    // DPC) is the one that completes it.
    SCSI_REQUEST_BLOCK* takeSlotRequest(UCHAR slot) {
        return slot < kSlotCount ? slots[slot].srb.exchange(nullptr) : nullptr;
    }

    // ---- internal commands in slot 0 (discovery, recovery, power)
    bool issueInternalCommand(const UCHAR* fis, ULONG prdEntries, ULONG byteCount);
    bool sendIdentify();
    bool sendReadLogExt(UCHAR log, UCHAR page);
    bool sendIdleImmediate(bool unload);
    // 0: done; the PxIS error bits (26..30) when one is set; -1 after 31 s.
    LONG pollInternalCommand(ULONG* status);
    LONG pollInternalCommandTimed(ULONG* status, ULONG milliseconds);

    // ---- interrupt path
    // The port DPC's body; withLock: take the controller's start-I/O lock
    // (not in the crash-dump instance, which calls it from the interrupt).
    void serviceInterrupt(bool withLock);
    // PxIS.SDBS was set: when the Set Device Bits FIS carries the Notification bit, clear the
    // notifying port's PxSNTF bit and tell StorPort when an optical drive asked for it.
    void serviceNotification();
    void onLinkDebounce();
    // The port's DPC, prepared at passive initialisation and queued by the
    // interrupt routine with the port and its number as arguments.
    void prepareDpc(PKDEFERRED_ROUTINE routine, void* childExtension);
    bool queueDpc();

    // ---- engine control
    void writePxCmd(ULONG value);
    // writePxCmd without its wait for the engine to stop: for a caller that
    // waits for PxCMD.CR itself, paced by a timer instead of stalls.
    void writePxCmdNoWait(ULONG value);
    bool channelSetup();
    // channelSetup for DISPATCH_LEVEL: the port's engines are stopped and
    // their stop awaited by a timer, up to the same limits, never in stalls.
    // done(owner, port, ok) reports the end, from the timer or before this
    // returns; false: the set-up failed at once and done is not called.
    using ChannelSetupDone = void (*)(void* owner, UCHAR portNumber, bool ok);
    void channelSetupPaced(ChannelSetupDone done, void* owner);
    bool channelSetupPending() const { return setupDone != nullptr; }
    void restartPort();
    // restartPort in two halves around its wait for PxCMD.CR to clear, for a
    // caller that waits between them without stalling.
    void stopForRestart();
    void finishRestart();
    void enableInterrupts();
    bool waitForCommandRunning(bool running);

    ULONG read(ULONG offset) const;
    void write(ULONG offset, ULONG value);
    // The HBA's generic registers and what the controller bound the port with.
    ULONG readHba(ULONG offset) const;
    void writeHba(ULONG offset, ULONG value);
    ULONG hbaCapabilities() const { return binding.cap; }
    bool inDumpInstance() const { return binding.dumpInstance; }
    bool signatureIsAta() const { return binding.signatureIsAta; }
    void* childExtension() const { return binding.childExtension; }
    QueuedSpinLock* startIoSpinLock() const { return binding.startIoLock; }

    // Masks and counters the state machine and the tests read.
    ULONG pendingNcqMask() const { return pendingNcq; }
    ULONG pendingNonNcqMask() const { return pendingNonNcq; }
    ULONG outstandingMask() const { return outstanding; }
    bool inNcqMode() const { return ncqMode != 0; }
    ULONG ringCount() const { return (ringProducer + kRingEntries - ringConsumer) % kRingEntries; }
    ULONG interruptMaskValue() const { return interruptMask; }
    ULONG fatalInterfaceErrorCount() const { return fatalInterfaceErrors; }
    void countFatalInterfaceError() { ++fatalInterfaceErrors; }
    void clearFatalInterfaceErrors() { fatalInterfaceErrors = 0; }
    ULONG taskFileErrors() const { return taskFileErrorCount; }
    void countTaskFileError() { ++taskFileErrorCount; }
    void clearTaskFileErrors() { taskFileErrorCount = 0; }
    // Write generations: every write the engine starts begins a new one, and a
    // flush makes the cache clean only when no write started after the flush
    // itself did (a write accepted while a flush is outstanding stays dirty).
    bool writeCacheDirty() const { return dirtyGeneration != cleanGeneration; }
    void markWriteCacheDirty() { ++dirtyGeneration; }
    bool linkChangePending() const { return (portFlags & kFlagLinkChangePending) != 0; }
    // A disabled port ignores link changes (its drive's power is switched on purpose).
    void setLinkChangesIgnored(bool ignored) {
        portFlags = ignored ? portFlags | kFlagLinkChangePending : portFlags & ~kFlagLinkChangePending;
    }
    ULONG removalCount() const { return removals; }
    // The unit's runtime-power references the port holds (discovery runs take one).
    LONG powerReferenceCount() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&powerReferences), 0, 0); }
    LONG addPowerReference() { return InterlockedIncrement(&powerReferences); }
    LONG dropPowerReference() { return InterlockedDecrement(&powerReferences); }
    // Presence-switch changes seen since the port was bound (CSMI's phy change count).
    ULONG presenceSwitchEventCount() const { return presenceSwitchEvents; }
    ULONG deviceChangeCount() const { return deviceChanges; }
    // Set Device Bits FISes with the Notification bit seen since the port was bound.
    ULONG notificationCount() const { return notifications; }

    static bool isNcqCommand(UCHAR command);
    static bool isFlush(const SCSI_REQUEST_BLOCK* srb, UCHAR ataCommand);
    static bool isWriteCommand(UCHAR ataCommand);
    // The list fits one command table and every element but the last is whole words.
    static bool programmable(const STOR_SCATTER_GATHER_LIST* sg);

private:
    static constexpr ULONG kFlagReportDeviceEvent = 1u << 0;
    static constexpr ULONG kFlagLinkChangePending = 1u << 1;

    class LinkDebounceTimer final : public PlatformTimer {
    public:
        LinkDebounceTimer(AhciPort* owner, PlatformTimerList* timers)
            : PlatformTimer(timers, kLinkDebounceMs), port(owner) {}
        void onExpired() override { port->onLinkDebounce(); }

    private:
        AhciPort* port;
    };

    struct Slot {
        std::atomic<SCSI_REQUEST_BLOCK*> srb;
        UCHAR number;
        UCHAR* header;
        AhciCompletionRoutine completion;
        ULONG flushGeneration;  // a flush in the slot: the write generation it covers
    };

    UCHAR* headerOf(UCHAR slot) const { return areas.commandList + ahcireg::kCommandHeaderBytes * slot; }
    UCHAR* tableOf(UCHAR slot) const { return areas.commandTables + ahcireg::kCommandTableBytes * slot; }
    bool upperAddresses() const { return (binding.cap & ahcireg::kCapS64A) != 0; }
    ULONG commandSlotLimit() const { return binding.cap >> ahcireg::kCapNcsShift & ahcireg::kCapNcsMask; }
    void issueMask(ULONG mask);
    bool waitWhileCommand(ULONG bits, ULONG stepMicroseconds, ULONG steps);
    bool stopFisReceive();
    void handOver(SCSI_REQUEST_BLOCK* srb);
    void moveRingIntoSlots();
    void failPort();

    AhciPortBinding binding{};
    AhciPortMemory areas{};
    volatile UCHAR* registers = nullptr;
    AhciPortSteps* stepsRun = nullptr;
    AhciPortRequests* requestLayer = nullptr;
    EndDevice* device = nullptr;
    AhciPortMode portMode = AhciPortMode::Uninitialized;
    ULONG interruptMask = 0;
    ULONG fatalInterfaceErrors = 0;
    ULONG portFlags = 0;
    ULONG pendingNcq = 0;
    ULONG pendingNonNcq = 0;
    ULONG outstanding = 0;
    ULONG ncqMode = 0;
    ULONG ciShadow = 0;
    ULONG sactShadow = 0;
    UCHAR nextSlot = 0;
    Slot slots[kSlotCount]{};
    SCSI_REQUEST_BLOCK* ring[kRingEntries]{};
    ULONG ringProducer = 0;
    ULONG ringConsumer = 0;
    UCHAR issueEnabled = 1;
    UCHAR issueHeld = 0;
    UCHAR portNumber = 0;
    ULONG taskFileErrorCount = 0;
    ULONG dirtyGeneration = 0;
    ULONG cleanGeneration = 0;
    ULONG presenceSwitchEvents = 0;
    ULONG notifications = 0;
    ULONG removals = 0;
    volatile LONG powerReferences = 0;
    ULONG deviceChanges = 0;
    LinkDebounceTimer linkDebounce;

    class ChannelSetupTimer final : public PlatformTimer {
    public:
        ChannelSetupTimer(AhciPort* owner, PlatformTimerList* timers) : PlatformTimer(timers, 1), port(owner) {}
        void onExpired() override { port->onChannelSetupPoll(); }

    private:
        AhciPort* port;
    };
    enum : UCHAR { SetupWaitCommandList = 0, SetupWaitFisReceive = 1 };
    // One look at the engines; true when the set-up has ended (setupOk says how).
    bool channelSetupStep();
    void onChannelSetupPoll();
    void beginEngineStop();
    void clearForSetup();
    bool programCommandAreas();
    ChannelSetupTimer channelSetupTimer;
    ChannelSetupDone setupDone = nullptr;
    void* setupOwner = nullptr;
    LONG64 setupPhaseStart = 0;  // OsServices::queryTime when the awaited engine was told to stop
    UCHAR setupPhase = SetupWaitCommandList;
    UCHAR setupAttempt = 0;
    bool setupOk = false;
    DeferredCall dpcCall{};
    bool dpcPrepared = false;
    bool deferredStartFlag = false;
    bool internalPort = false;
};
