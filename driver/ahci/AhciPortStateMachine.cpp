/*
 * Brings one AHCI port from an unknown state to a working device, or back to work after an error,
 * as a machine of numbered steps. The start methods call begin, which pauses the unit and sets the
 * first step, and runSteps then executes steps until one has to wait. A timer-paced run arms its
 * timer there and goes on from onTimer; a synchronous or crash-dump run stalls and loops instead.
 * Steps hand over to each other through setStep and share the port's registers, its one internal
 * command slot and its attached device with the interrupt path, so timer passes take the start-I/O
 * lock. endRun closes a run: it sets the port's mode, resumes the unit and issues what was held.
 */
#include "ahci/AhciPortStateMachine.h"

#include "ahci/AhciAcpi.h"

#include <string.h>

#include "ahci/AhciRegistry.h"
#include "ahci/devices/EndDevice.h"
#include "ahci/devices/EndDevicePort.h"
#include "nt/hal.h"
#include "nt/storport.h"
#include "platform/OsServices.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

namespace {

constexpr GUID kTraceGuid = {0x7a3e5d21, 0x9c04, 0x4b6f, {0x8d, 0x12, 0x3f, 0x60, 0xa9, 0xe4, 0x17, 0xc2}};

using namespace ahcireg;

constexpr LONG64 kMs = 10000;  // 100 ns units per millisecond
constexpr ULONG kCapSss = 1u << 27;
constexpr ULONG kCmdMpss = 1u << 13;
constexpr ULONG kCmdCcsShift = 8;
constexpr ULONG kCmdAtapi = 1u << 24;
constexpr ULONG kCmdApste = 1u << 23;
constexpr ULONG kCmdAlpe = 1u << 26;
constexpr ULONG kCmdAsp = 1u << 27;
constexpr ULONG kCapSalp = 1u << 26;
// Three independent fields share PxSCTL: DET (bits 3:0) resets the link or takes it offline, SPD
// (7:4) caps its generation and IPM (11:8) forbids power states. A write meant for one field has
// to carry the others over from a fresh read.
constexpr ULONG kSctlDetMask = 0xF;
constexpr ULONG kSctlSpdMask = 0xF0;
constexpr ULONG kSctlIpmMask = 0xF00;
constexpr ULONG kSstsSpdShift = 4;
constexpr ULONG kSstsIpmShift = 8;
// PxIS clears the bits that are written as one, so writing this mask acknowledges just these four
// errors and leaves other pending status in place.
constexpr ULONG kLinkErrorInterrupts = kIsIfs | kIsHbds | kIsHbfs | kIsTfes;  // 0x78000000
constexpr ULONG kPxDevSlp = 0x44;
constexpr ULONG kDevSlpDetoShift = 2;
constexpr ULONG kDevSlpMdatShift = 10;
// Values of IDENTIFY word 2 in a drive that powered up in standby. With either of them the rest of
// the IDENTIFY data is incomplete, which is why stepIdentifyWait1 does not store it and asks again
// after waking the drive.
constexpr USHORT kPuisSpinUpNeeded = 0x37C8;
constexpr USHORT kPuisSpunUp = 0x8C73;
constexpr UCHAR kSetFeaturesSpinUp = 0x07;
constexpr ULONG kNcqErrorLog = 0x10;
constexpr ULONG kIdentifyDeviceLog = 0x30;
constexpr ULONG kSataPage = 8;
// Released COMRESET: the link gets 500 us, then up to 30 ms more in 500 us
// polls, to come back (PxSSTS.DET 3); the run goes on either way.
constexpr ULONG kLinkReturnPolls = 60;
constexpr ULONG kLinkReturnPollUs = 500;

// Joins two bytes in little-endian order: word 76 comes from bytes 152 and 153. The index is not
// checked, so it must lie within the caller's buffer.
USHORT wordAt(const UCHAR* data, ULONG w) { return static_cast<USHORT>(data[2 * w] | data[2 * w + 1] << 8); }

}  // namespace

AhciPortStateMachine::AhciPortStateMachine(PlatformTimerList* timers, AhciPort* owner)
    : PlatformTimer(timers, kPollMs), port(owner) {}

AhciPortStateMachine::~AhciPortStateMachine() {
    // Cancelling reaches only a queued expiry. One that the timer list already
    // took off (it calls the expiry once it has let go of the list's lock) or
    // that runs the steps on another processor, perhaps waiting for the
    // start-I/O lock, still reaches this object: it stays until that expiry
    // has come and gone. An expiry that starts after this point does nothing.
    InterlockedExchange(&tearingDown, 1);
    disarm();
    // Waiting is for PASSIVE_LEVEL, where the controller's removal work item
    // destroys its machines. Raised, a processor would spin here for as long
    // as another one runs the steps, or for ever when it is the one holding
    // the start-I/O lock they wait for; only the crash-dump instance, which
    // has no timer list and so nothing in flight, ends a machine there.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        if (InterlockedCompareExchange(&expiriesRunning, 0, 0) != 0 ||
            InterlockedCompareExchange(&expiryOwed, 0, 0) != 0) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 14,
                      "AhciPortStateMachine: port %u destroyed at DISPATCH_LEVEL with its expiry in flight",
                      port != nullptr ? port->number() : 0xFF);
        }
        return;
    }
    // An owed expiry that was taken off enters at once; one dropped with the
    // whole list (its reset) never does, so waiting for it is bounded.
    ULONG owedWaits = 0;
    for (;;) {
        // Repeated in each round because an expiry that was already running its steps when
        // tearingDown was set can arm the timer once more at the end of its pass.
        disarm();
        const bool running = InterlockedCompareExchange(&expiriesRunning, 0, 0) != 0;
        const bool owed = InterlockedCompareExchange(&expiryOwed, 0, 0) != 0;
        // A running expiry is waited for without limit, since it still uses this object. Rounds
        // spent on it do not count toward kOwedExpiryWaitMs, which bounds only the wait for an
        // owed expiry that has not entered.
        if (!running && (!owed || owedWaits >= kOwedExpiryWaitMs)) break;
        if (!running) ++owedWaits;
        LARGE_INTEGER interval;
        interval.QuadPart = -10000;  // 1 ms, relative
        KeDelayExecutionThread(KernelMode, FALSE_B, &interval);
    }
}

// The owed mark is set before the timer is queued. The expiry may fire on another processor at
// once and clears the mark itself; set afterwards, the mark would stay behind with no expiry left
// to clear it.
void AhciPortStateMachine::arm(ULONG milliseconds) {
    // The crash-dump instance has no timer list: nothing is owed there.
    if (list != nullptr) InterlockedExchange(&expiryOwed, 1);
    start(milliseconds);
}

// Takes back a queued expiry but does not wait for one that is already running. Callers may hold
// the start-I/O lock that such an expiry is waiting for, so a wait here could deadlock.
void AhciPortStateMachine::disarm() {
    if (list == nullptr) return;
    KLOCK_QUEUE_HANDLE handle;
    list->lock.acquire(&handle);
    // Whether the entry is queued can be judged only under the list's lock. When the list has
    // already taken it off, expiryOwed stays set, because the expiry is still to come and
    // onExpired clears the mark.
    if (link.list == &list->timers) {
        list->timers.remove(&link);
        InterlockedExchange(&expiryOwed, 0);
    }
    list->lock.release(&handle);
}

// Counts itself as running before it gives up the owed mark, so one of the two marks stands until
// the expiry ends. The final decrement tells the destructor that this call is through; nothing of
// the object may be used after it.
void AhciPortStateMachine::onExpired() {
    InterlockedIncrement(&expiriesRunning);
    InterlockedExchange(&expiryOwed, 0);
    if (InterlockedCompareExchange(&tearingDown, 0, 0) == 0) onTimer();
    InterlockedDecrement(&expiriesRunning);
}

// Rebinds the machine and forgets any run without going through endRun: no mode is set, no unit
// resumed and no power reference given back. It is therefore not a way to cancel a run in
// progress.
void AhciPortStateMachine::reset(AhciPort* owner) {
    disarm();
    port = owner;
    step = executingStep = 0;
    stopStep = StateRunning;
    setFeaturesIndex = 0;
    featuresSent = pausedRecovery = synchronous = active = false;
    restartPending = false;
    deviceSleepAwaited = false;
    nextPollMs = kPollMs;
}

// The table is indexed by the numeric mode, so its order must follow the values of AhciPortMode. A
// value beyond the table yields "Unknown" rather than a read past its end.
const char* AhciPortStateMachine::modeName(AhciPortMode mode) {
    static const char* const names[] = {"Uninitialized", "NotReady", "Enumerating", "FatalErrorRecovery", "Ready",
                                        "NoDeviceFound", "Failed",   "Paused",      "Stopped"};
    ULONG m = static_cast<ULONG>(mode);
    return m < sizeof names / sizeof names[0] ? names[m] : "Unknown";
}

// A timer-paced pass reads the clock once and all its steps share that value, so a step entered
// during the pass sees zero elapsed time until the next poll.
LONG64 AhciPortStateMachine::now() const {
    // A busy-polling run stalls between its looks, so its time moves within a pass.
    if (!inPass || busyPolling()) return getOsServices()->queryTime(nullptr);
    if (!passTimeRead) {
        passTime = getOsServices()->queryTime(nullptr);
        passTimeRead = true;
    }
    return passTime;
}

bool AhciPortStateMachine::busyPolling() const { return synchronous || port->inDumpInstance(); }

// Entering a step restarts both its poll count and the clock that waitOrTimeOut measures from;
// naming the current step again would extend its limit. executingStep keeps the step that is
// running now, which runPass needs to recognise the end of a run.
void AhciPortStateMachine::setStep(ULONG next) {
    step = next;
    pollCount = 0;
    stepStart = now();
}

// Prepares a run but executes nothing; the caller follows with runSteps. The pause and the power
// reference taken here are given back in endRun, so both belong to the run as a whole and not to
// the call that started it.
void AhciPortStateMachine::begin(ULONG first, bool synchronousRun) {
    // A run that replaces an unfinished one keeps its pause: the unit is resumed once.
    if (!active) {
        ChildPortPauseDevice(port->childExtension(), 0, port->number(), 0, 180);
        // One reference per run: a run that replaces an unfinished one ends once.
        takeUnitPowerReference();
    }
    zpoddPowerAsked = false;
    step = executingStep = first;
    // Every path that holds the start-I/O lock runs raised; passive
    // initialisation runs its synchronous runs without it.
    runHoldsLock = KeGetCurrentIrql() >= DISPATCH_LEVEL;
    // Recovery ends at this same step, and enumeration passes through StateRunning on its way
    // there. The value left by reset holds only until the first run begins.
    stopStep = StateDiscoveryComplete;
    // Counted over the whole run: a reset leads back to StateUnknown within the same run, so a
    // device that fails after each reset reaches kMaxResets instead of looping.
    resetCount = 0;
    pollCount = 0;
    synchronous = synchronousRun;
    // The new run's first steps take the engine over: a restart left half done goes with the old run.
    restartPending = false;
    deviceSleepAwaited = false;
    nextPollMs = kPollMs;
    active = true;
    runStart = stepStart = now();
}

// Returns false when the port is already enumerating, failed or stopped. A port in error recovery
// is accepted, and the enumeration then replaces that run. True means only that the run was
// started: a timer-paced one is usually still waiting when this returns.
bool AhciPortStateMachine::startEnumeration(bool synchronousRun, bool fromReset) {
    // A packet device is held to the first link generation. The SPD limit takes effect when the
    // link is negotiated again, so it is written ahead of the COMRESET this run begins with.
    if (fromReset && port->read(PxSIG) == kAtapiSignature) {
        port->write(PxSCTL, (port->read(PxSCTL) & ~kSctlSpdMask) | 1u << 4);
    }
    AhciPortMode mode = port->mode();
    if (mode == AhciPortMode::Enumerating || mode == AhciPortMode::Failed || mode == AhciPortMode::Stopped) {
        return false;
    }
    // A task-file recovery's timer may still be armed; the new run replaces it.
    disarm();
    // The steps poll PxIS and PxCI themselves, so the port's interrupts stay masked during
    // enumeration. StateDiscoveryCompleteEnableInts turns them on again, or stepStoppedTrying
    // outside the crash-dump instance.
    port->write(PxIE, 0);
    port->setMode(AhciPortMode::Enumerating);
    if (fromReset) {
        if ((port->read(PxIS) & kIsIfs) != 0) {
            port->write(PxIS, kIsIfs);
            port->countFatalInterfaceError();
        }
        // A link that keeps failing under transfers is tried one generation lower.
        ULONG speed = port->read(PxSSTS) >> kSstsSpdShift & 0xF;
        // With three fatal interface errors on a Gen3 link, speed is 3 and SPD is set to 2. The
        // count is then cleared, so the lower speed gets three errors of its own. A Gen1 link, or
        // one that is down and reads 0, is left alone.
        if (port->fatalInterfaceErrorCount() > 2 && speed > 1) {
            port->write(PxSCTL, (port->read(PxSCTL) & ~kSctlSpdMask) | (speed - 1) << 4);
            port->clearFatalInterfaceErrors();
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "AhciPortStateMachine: port %u limited to Gen%u",
                      port->number(), speed - 1);
        }
    }
    begin(fromReset ? StateReset : StateUnknown, synchronousRun);
    featuresSent = false;
    runSteps();
    return true;
}

// Runs only the tail of discovery: the pending SET FEATURES commands, then IDENTIFY again so that
// the stored data show the drive's new state. No engine or link step comes first, so the port must
// already be running with a device attached.
bool AhciPortStateMachine::startFeatureRun() {
    const AhciPortMode mode = port->mode();
    if (mode == AhciPortMode::Enumerating || mode == AhciPortMode::Failed || mode == AhciPortMode::Stopped ||
        port->attachedDevice() == nullptr) {
        return false;
    }
    disarm();
    port->setMode(AhciPortMode::Enumerating);
    begin(StateDiscoverySetFeatures, false);
    setFeaturesIndex = 0;
    featuresSent = false;
    runSteps();
    return true;
}

// Does not set the port's mode. The caller must have put the port into FatalErrorRecovery, as
// onTimer ignores expiries in modes other than that and Enumerating, and a waiting recovery would
// never go on. pausedWhenFailed makes a successful run end in Paused instead of Ready; a later
// call with false does not take the request back.
void AhciPortStateMachine::startTaskFileRecovery(bool pausedWhenFailed) {
    if (pausedWhenFailed) pausedRecovery = true;
    disarm();
    if (devices != nullptr) devices->suspendDeviceSleep(port);
    begin(StateRecoveryClearStart, false);
    runSteps();
}

void AhciPortStateMachine::onTimer() {
    AhciPortMode mode = port->mode();
    // An expiry that was already on its way when its run ended still arrives here; with no active
    // run there is no step to continue.
    if (!active || (mode != AhciPortMode::Enumerating && mode != AhciPortMode::FatalErrorRecovery)) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 2, "AhciPortStateMachine: port %u timer in mode %s",
                  port->number(), modeName(mode));
        return;
    }
    // The steps share the port with the DPC; both run under the start-I/O lock.
    KLOCK_QUEUE_HANDLE handle;
    QueuedSpinLock* lock = port->startIoSpinLock();
    if (lock != nullptr) lock->acquire(&handle);
    // endRun hands this flag to the request layer's mode hook, which has to know whether the
    // start-I/O lock is already held.
    runHoldsLock = lock != nullptr;
    runSteps();
    if (lock != nullptr) lock->release(&handle);
}

// Returns true when the run is left waiting for its timer and false once endRun has closed it. A
// busy-polling run returns only when it is over.
bool AhciPortStateMachine::runSteps() {
    // A run begun by a step of another pass is a pass of its own; the outer one goes on with
    // its own time.
    const bool outerPass = inPass;
    const bool outerTimeRead = passTimeRead;
    const LONG64 outerTime = passTime;
    inPass = true;
    passTimeRead = false;
    const bool waits = runPass();
    inPass = outerPass;
    passTimeRead = outerTimeRead;
    passTime = outerTime;
    return waits;
}

bool AhciPortStateMachine::runPass() {
    for (;;) {
        bool waits = runStep();
        if (waits) {
            // The count goes to the step that runs next, even when the waiting step has just named
            // a new one: a step entered by a step that returned true starts with pollCount 1.
            // Steps that do first-visit work at pollCount 0, such as the reset hold or the
            // recovery's register snapshot, must therefore be entered by a step that returns
            // false, or straight from begin.
            ++pollCount;
            if (!busyPolling()) {
                // nextPollMs serves a single wait. It falls back to kPollMs here, so a step that
                // wants another period has to set it again before each wait.
                const ULONG period = nextPollMs;
                nextPollMs = kPollMs;
                arm(period);
                return true;
            }
            StorPortStallExecution(kPollStallUs);
            continue;
        }
        // Compares the step that has just run, not the one it named, so the final step still does
        // its work: StateDiscoveryComplete clears the error count before the run ends. These steps
        // have to return false, as a waiting step never gets to this test.
        if (executingStep == stopStep || executingStep == StateStoppedTrying || executingStep == StateFailed) {
            endRun();
            return false;
        }
    }
}

// The limit is in 100 ns units counted from setStep: 500 * kMs is 5,000,000 units, or 500 ms. The
// result is true in both cases, so after a timeout the new step runs one poll later.
bool AhciPortStateMachine::waitOrTimeOut(LONG64 limit, ULONG timeoutStep) {
    // A timer-driven wait gives the processor back after every poll, so only
    // its own limit ends it; the DPC-time budget concerns busy-polling runs,
    // and the stand-in reports no watchdog figures for them to weigh.
    bool expired = now() - stepStart >= limit;
    if (expired) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "AhciPortStateMachine: port %u step %u timed out after %u polls",
                  port->number(), step, pollCount);
        setStep(timeoutStep);
    }
    return true;
}

void AhciPortStateMachine::clearSerrOnRetry() {
    if (pollCount != 0) port->write(PxSERR, 0xFFFFFFFF);
}

// Ended means the next step has been chosen and the caller must return at once. Done means the
// command failed with a task-file error and the engine was restarted, so the caller carries on
// without a result. Busy means no error: the caller then looks at PxCI to learn whether the
// command has finished.
AhciPortStateMachine::Check AhciPortStateMachine::checkCommandError() {
    ULONG is = port->read(PxIS);
    // A link error alone calls for a COMRESET. If the drive reported a task-file error as well,
    // the branch below handles it, because restarting the engine may be enough.
    if ((is & (kIsIfs | kIsHbds | kIsHbfs)) != 0 && (is & kIsTfes) == 0) {
        port->write(PxIS, kLinkErrorInterrupts);
        setStep(StateReset);
        return Check::Ended;
    }
    if ((is & kIsTfes) != 0) {
        port->countTaskFileError();
        // A device that keeps failing commands is given up. stepStoppedTrying sees the same count
        // at its limit, reports a bus change and leaves the link enabled instead of offline.
        if (port->taskFileErrors() >= kTaskFileErrorLimit) {
            failSlottedRequests(SRB_STATUS_BUS_RESET);
            restartEngine();
            setStep(StateStoppedTrying);
            return Check::Ended;
        }
        restartEngine();
        return Check::Done;
    }
    if ((is & kIsInfs) != 0) port->write(PxIS, kIsInfs);
    return Check::Busy;
}

// A timer-paced run must not hold the processor until the engine has stopped. It uses the write
// that does not wait, and the calling steps look at PxCMD.CR themselves.
void AhciPortStateMachine::stopEngine(ULONG cmd) {
    if (busyPolling()) {
        port->writePxCmd(cmd & ~kCmdSt);
    } else {
        port->writePxCmdNoWait(cmd & ~kCmdSt);
    }
}

// In a timer-paced run this only begins the restart. restartGate finishes it on a later look, so
// the engine is not yet running when this returns.
void AhciPortStateMachine::restartEngine() {
    if (busyPolling()) {
        port->restartPort();
        return;
    }
    port->stopForRestart();
    restartPending = true;
    restartSince = now();
}

// Holds back the steps while the engine stops, so that the step after a failed command does not
// issue its own into an engine that is not running. After 500 ms finishRestart is called even if
// PxCMD.CR is still set.
bool AhciPortStateMachine::restartGate() {
    if (!restartPending) return false;
    // The same 500 ms the busy restart allows the engine to stop.
    if ((port->read(PxCMD) & kCmdCr) != 0 && now() - restartSince < 500 * kMs) return true;
    restartPending = false;
    port->finishRestart();
    return false;
}

// The attached device's own commands (a hybrid disk's log reads) run in slot 0
// from its property update: the next step waits for them, a look per poll. A
// reset or an end of trying takes the command off the disk instead, and one
// that does not end in time is ended by a reset.
bool AhciPortStateMachine::deviceCommandsGate() {
    EndDevice* device = port->attachedDevice();
    if (device == nullptr || !device->internalCommandsRunning()) return false;
    // Relies on the numbering of the steps: those from StateReset upward take the command off the
    // disk, those below it wait for its end. A new step has to be numbered on the matching side.
    if (step >= StateReset) {
        device->abandonInternalCommands();
        return false;
    }
    // stepStart is not renewed when the device's commands end, so the waiting step's own time
    // limit includes the time they took.
    if (!device->advanceInternalCommands()) {
        // The step runs now for the first time: its polls were the device's.
        pollCount = 0;
        return false;
    }
    if (now() - stepStart < kDeviceCommandsLimitMs * kMs) return true;
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "AhciPortStateMachine: port %u device commands timed out",
              port->number());
    device->abandonInternalCommands();
    setStep(StateReset);
    return false;
}

// Internal commands run in slot 0, whose PxCI bit falls when the command ends. Stopping the engine
// clears PxCI as well, so a clear bit alone does not prove success; the discovery waits call
// checkCommandError first.
bool AhciPortStateMachine::internalCommandDone() { return (port->read(PxCI) & 1) == 0; }

void AhciPortStateMachine::failSlottedRequests(UCHAR srbStatus) { port->failAllRequests(srbStatus); }

// Executes the current step once. False lets runPass go straight on to the step named by setStep;
// true asks for a poll interval first. The device is read anew on each call, since a step may
// replace or destroy it.
bool AhciPortStateMachine::runStep() {
    executingStep = step;
    if (restartGate()) return true;
    if (deviceCommandsGate()) return true;
    EndDevice* device = port->attachedDevice();
    switch (step) {
        case StateUnknown: {
            ULONG ghc = port->readHba(GHC);
            // The port's registers mean nothing while the controller is in reset (GHC.HR) or not
            // in AHCI mode (GHC.AE), so no port register is used before both bits are right.
            if ((ghc & kGhcAe) != 0 && (ghc & kGhcHr) == 0) {
                setStep(StateClearStart);
                return false;
            }
            return waitOrTimeOut(10000 * kMs, StateStoppedTrying);
        }
        case StateEnableFisReceive: {
            ULONG cmd = port->read(PxCMD);
            if ((cmd & kCmdFre) == 0) {
                // With no receive area set, enabling FIS reception would let the controller write
                // the drive's FISes to physical address 0. Such a port is given up.
                if (port->read(PxFB) == 0 && port->read(PxFBU) == 0) {
                    setStep(StateStoppedTrying);
                    return true;
                }
                port->write(PxCMD, cmd | kCmdFre);
                port->write(PxSERR, 0xFFFFFFFF);
                port->write(PxIS, 0xFFFFFFFF);
            }
            if ((port->read(PxCMD) & kCmdFr) != 0) {
                bool zpodd = device != nullptr && device->deviceKind() == EndDeviceKind::ZeroPowerOptical;
                setStep(zpodd ? StateWaitForZpodd : StateWaitForDET);
                return false;
            }
            return waitOrTimeOut(500 * kMs, StateReset);
        }
        case StateClearStart: {
            ULONG cmd = port->read(PxCMD);
            if ((cmd & kCmdSt) != 0) stopEngine(cmd);
            if ((port->read(PxCMD) & kCmdCr) == 0) {
                setStep(StateSpinup);
                return false;
            }
            return waitOrTimeOut(500 * kMs, StateReset);
        }
        case StateSpinup: {
            ULONG cmd = port->read(PxCMD);
            // Without staggered spin-up (CAP.SSS) there is no drive start for software to trigger,
            // and with SUD set it has already happened; both cases skip the spin-up wait.
            if ((cmd & kCmdSud) != 0 || (port->hbaCapabilities() & kCapSss) == 0) {
                setStep(StateEnableFisReceive);
                return false;
            }
            if ((cmd & (kCmdSt | kCmdCr)) != 0) {
                setStep(StateClearStart);
                return true;
            }
            port->write(PxCMD, cmd | kCmdSud);
            setStep(StateWaitForSpinup);
            return false;
        }
        case StateWaitForSpinup:
            if (now() - stepStart >= 10 * kMs) setStep(StateEnableFisReceive);
            return true;
        case StateWaitForReady:
            // BSY stays set while a disk spins up, hence the long limit of 30 s. The engine may be
            // started only once the device is no longer busy.
            if ((port->read(PxTFD) & kTfdBsy) != 0) {
                port->write(PxSERR, 0xFFFFFFFF);
                return waitOrTimeOut(30000 * kMs, StateStoppedTrying);
            }
            setStep(StateSetStart);
            return false;
        case StateSetStart: {
            ULONG cmd = port->read(PxCMD);
            if ((cmd & kCmdSt) == 0) port->write(PxCMD, cmd | kCmdSt);
            setStep(StateRunning);
            return false;
        }
        case StateRunning:
            setStep(StateStartDiscovery);
            return false;
        case StateWaitForDET:
            return stepWaitForDet();
        case StateWaitWhileDET1:
            if ((port->read(PxSSTS) & kSstsDetMask) == 3) {
                // Bringing a link up leaves errors behind in PxSERR and PxIS. Left there,
                // checkCommandError would blame them on the first IDENTIFY and reset the port
                // again.
                port->write(PxSERR, 0xFFFFFFFF);
                port->write(PxIS, kLinkErrorInterrupts);
                setStep(StateWaitForReady);
                return false;
            }
            return waitOrTimeOut(1000 * kMs, StateStoppedTrying);
        case StateStartDiscovery:
            port->write(PxIE, 0);
            // The port kind is kept between runs, so only a run that finds it still 0 classifies
            // the port and asks the platform.
            setStep(zpoddPortKind != 0 ? StateDiscoveryIdentifyDeviceType : StateDiscoveryDetermineZpoddPort);
            return false;
        case StateDiscoveryDetermineZpoddPort: {
            ULONG cmd = port->read(PxCMD);
            bool presence = (cmd & kCmdMpsp) != 0, hotPlug = (cmd & kCmdHpcp) != 0;
            // Kind 1 needs MPSP and HPCP to be equal and ESP to be clear. MPSP 1 with HPCP 0 gives
            // 2, both set without ESP gives 1, and ESP set gives 2 whatever the others are.
            zpoddPortKind = presence != hotPlug || (cmd & kCmdEsp) != 0 ? 2 : 1;
            // The comma expression fixes the order: the layer learns the kind first, then its
            // answer is looked at, and a query is queued only while that answer is still 0.
            const bool query = devices != nullptr && (devices->setZpoddPortKind(port, zpoddPortKind),
                                                      devices->zpoddDsmAnswer(port) == 0) &&
                               devices->queueZpoddQuery(port);
            setStep(query ? StateDiscoveryDetermineZpoddPortWait : StateDiscoveryIdentifyDeviceType);
            return false;
        }
        case StateDiscoveryDetermineZpoddPortWait:
            if (devices == nullptr || devices->zpoddDsmAnswer(port) != 0) {
                setStep(StateDiscoveryIdentifyDeviceType);
                return false;
            }
            return waitOrTimeOut(100 * kMs, StateDiscoveryIdentifyDeviceType);
        case StateDiscoveryIdentifyDeviceType:
            return stepIdentifyDeviceType();
        case StateDiscoveryGetIdentifyData1:
        case StateDiscoveryGetIdentifyData2:
            if (device == nullptr || device->deviceSignature() == 0 || !port->sendIdentify()) {
                setStep(StateStoppedTrying);
                return false;
            }
            // Counts on each wait step being numbered directly after its send step, for both
            // IDENTIFY passes; the spin-up and idle steps below do the same.
            setStep(step + 1);
            return false;
        case StateDiscoveryGetIdentifyDataWait1:
            return stepIdentifyWait1();
        case StateDiscoveryGetIdentifyDataWait2:
            return stepIdentifyWait2();
        case StateDiscoveryGetIdentifyDataLogSataPage:
            if (device != nullptr && portSetting(device, &AhciRegistrySettings::devSlpDeviceOverride) != 0) {
                // The platform vouches for the device's DevSleep timings: no page is read.
                UCHAR zero[kIdentifyDataBytes] = {};
                device->setSataLogPage(zero, sizeof zero);
                setStep(StateDiscoveryCompleteConfigurePort);
                return false;
            }
            if (device == nullptr || !port->sendReadLogExt(kIdentifyDeviceLog, kSataPage)) {
                setStep(StateStoppedTrying);
                return false;
            }
            setStep(StateDiscoveryGetIdentifyDataLogSataPageWait);
            return false;
        case StateDiscoveryGetIdentifyDataLogSataPageWait: {
            if (device == nullptr) {
                setStep(StateStoppedTrying);
                return false;
            }
            clearSerrOnRetry();
            Check c = checkCommandError();
            if (c == Check::Ended) return true;
            if (c == Check::Done || internalCommandDone()) {
                // A drive that rejects the log read gets a page of zeros, as the buffer holds no
                // valid page after a failed command. Discovery goes on instead of failing over an
                // optional log.
                if (c == Check::Done) {
                    UCHAR zero[kIdentifyDataBytes] = {};
                    device->setSataLogPage(zero, sizeof zero);
                } else {
                    device->setSataLogPage(port->memory().dataBuffer, kIdentifyDataBytes);
                }
                setStep(StateDiscoveryCompleteConfigurePort);
                return true;
            }
            return waitOrTimeOut(3000 * kMs, StateReset);
        }
        case StateDiscoverySpinUpPuisDisk:
        case StateDiscoveryIdle: {
            bool sent = false;
            if (device != nullptr && device->deviceSignature() != 0) {
                sent = step == StateDiscoverySpinUpPuisDisk ? device->sendSetFeatures(0, kSetFeaturesSpinUp)
                                                            : port->sendIdleImmediate(false);
            }
            setStep(sent ? step + 1 : StateStoppedTrying);
            return false;
        }
        case StateDiscoverySpinUpPuisDiskWait:
        case StateDiscoveryIdleWait: {
            Check c = checkCommandError();
            if (c == Check::Ended) return true;
            // Goes back to the first IDENTIFY because the data read before the drive was woken
            // were incomplete. A failed command takes the same way, and the task-file error limit
            // ends the run for a drive that keeps refusing.
            if (c == Check::Done || internalCommandDone()) {
                setStep(StateDiscoveryGetIdentifyData1);
                return false;
            }
            return waitOrTimeOut(31000 * kMs, StateStoppedTrying);
        }
        case StateDiscoveryGetAcpiTaskFile: {
            // ACPI is evaluated at PASSIVE_LEVEL only: a work item asks, the steps poll its answer.
            bool queued = device != nullptr && devices != nullptr &&
                          portSetting(device, &AhciRegistrySettings::gtf) != 0 && devices->queueTaskFileQuery(port);
            setStep(queued ? StateDiscoveryGetAcpiTaskFileWait : StateDiscoverySetFeatures);
            return false;
        }
        case StateDiscoveryGetAcpiTaskFileWait:
            clearSerrOnRetry();
            if (devices != nullptr && devices->taskFileAnswer(port) != nullptr) {
                taskFileIndex = 0;
                setStep(StateDiscoveryProgramAcpiTaskFile);
                return false;
            }
            // The platform's answer is optional: after 200 ms discovery continues without its task
            // files.
            return waitOrTimeOut(200 * kMs, StateDiscoverySetFeatures);
        case StateDiscoveryProgramAcpiTaskFile:
            return stepProgramTaskFile();
        case StateDiscoveryProgramAcpiTaskFileWait: {
            clearSerrOnRetry();
            Check c = checkCommandError();
            if (c == Check::Ended) return true;
            if (c == Check::Done || internalCommandDone()) {
                setStep(StateDiscoveryProgramAcpiTaskFile);
                return false;
            }
            return waitOrTimeOut(3000 * kMs, StateDiscoverySetFeatures);
        }
        case StateDiscoveryCompleteEnableInts:
            // Clears from the source outward: PxSERR, then PxIS, then the port's bit in the
            // controller's IS. The controller's bit would come back as long as PxIS still held
            // something. For port 3 the last write is 0x8.
            port->write(PxSERR, 0xFFFFFFFF);
            port->write(PxIS, 0xFFFFFFFF);
            port->writeHba(IS, 1u << port->number());
            port->enableInterrupts();
            setStep(StateDiscoveryComplete);
            return false;
        case StateDiscoveryConfigurePort1:
            if (device != nullptr && device->deviceSignature() == kAtaSignature) {
                // Word 76 lists the supported link speeds, with bits 2 and 3 for Gen2 and Gen3. A
                // drive that reports 0x0002 has neither and gets SPD 1; one that reports 0x000E
                // keeps the current limit.
                USHORT capabilities = wordAt(device->identifyData(), 76);
                if ((capabilities & 0x000C) == 0) {
                    port->write(PxSCTL, (port->read(PxSCTL) & ~kSctlSpdMask) | 1u << 4);
                }
            }
            if (devices != nullptr) devices->configureLinkPower(port);
            setStep(StateDiscoveryGetAcpiTaskFile);
            return false;
        case StateDiscoveryCompleteConfigurePort:
            return stepCompleteConfigurePort(device);
        case StateDiscoverySetFeatures:
            return stepSetFeatures();
        case StateDiscoverySetFeaturesWait: {
            clearSerrOnRetry();
            Check c = checkCommandError();
            if (c == Check::Ended) return true;
            if (c == Check::Done || internalCommandDone()) {
                setStep(StateDiscoverySetFeatures);
                return false;
            }
            return waitOrTimeOut(3000 * kMs, StateReset);
        }
        case StateDiscoveryComplete:
            // Getting this far wipes the slate: errors gathered earlier no longer count toward
            // kTaskFileErrorLimit.
            port->clearTaskFileErrors();
            return false;
        case StateReset:
            if (resetCount >= kMaxResets) {
                traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4, "AhciPortStateMachine: port %u third COMRESET refused",
                          port->number());
                setStep(StateStoppedTrying);
                return false;
            }
            ++resetCount;
            if ((port->read(PxSCTL) & kSctlDetMask) != 0) port->write(PxSCTL, port->read(PxSCTL) & ~kSctlDetMask);
            // COMRESET is requested through PxSCTL.DET, which must not be done while ST is set, so
            // a running engine is stopped first.
            setStep((port->read(PxCMD) & kCmdSt) != 0 ? StateResetClearStart : StateResetWait);
            return false;
        case StateResetClearStart: {
            ULONG cmd = port->read(PxCMD);
            if ((cmd & kCmdSt) != 0) stopEngine(cmd);
            if ((port->read(PxCMD) & kCmdCr) == 0) {
                setStep(StateResetWait);
                return false;
            }
            return waitOrTimeOut(500 * kMs, StateStoppedTrying);
        }
        case StateResetWait:
            return stepResetWait();
        case StateResetFinish:
            return stepResetFinish();
        case StateRecoveryClearStart:
            return stepRecoveryClearStart();
        case StateRecoverySetStart: {
            ULONG cmd = port->read(PxCMD);
            if ((cmd & kCmdSt) == 0) port->write(PxCMD, cmd | kCmdSt);
            port->write(PxIS, kLinkErrorInterrupts);
            // The engine has to run again before anything can be sent. After a queued error the
            // drive's log must be read to learn which command failed; otherwise the slot noted in
            // stepRecoveryClearStart stands.
            if ((port->read(PxCMD) & kCmdCr) != 0) {
                setStep(ncqRecovery ? StateRecoverySendReadLog : StateRecoveryFailCommand);
                return false;
            }
            return waitOrTimeOut(500 * kMs, StateReset);
        }
        case StateRecoverySendReadLog:
            // After a queued command fails, the drive drops its whole queue and accepts no new
            // queued commands until this log has been read. Resubmitting without the read would
            // only fail again.
            if (!port->sendReadLogExt(kNcqErrorLog, 0)) {
                setStep(StateReset);
                return false;
            }
            setStep(StateRecoverySendReadLogWait);
            return false;
        case StateRecoverySendReadLogWait: {
            ULONG tfd = port->read(PxTFD);
            if (internalCommandDone() && (tfd & (kTfdBsy | kTfdErr)) == 0) {
                // Byte 0 carries the tag, byte 2 the status and byte 3 the error. A first byte of
                // 0x05 blames slot 5; 0x85 has bit 7 set, so the slot read from PxCMD is kept.
                const UCHAR* log = port->memory().dataBuffer;
                // Bit 7 (NQ): the error was not on a queued command; the tag means nothing.
                if ((log[0] & 0x80) == 0) failedSlot = log[0] & 0x1F;
                errorByte = log[3];
                statusByte = log[2];
                setStep(StateRecoveryFailCommand);
                return false;
            }
            if ((tfd & (kTfdBsy | kTfdErr)) == kTfdErr) {
                setStep(StateReset);
                return false;
            }
            return waitOrTimeOut(3000 * kMs, StateReset);
        }
        case StateRecoveryFailCommand:
            return stepRecoveryFailCommand();
        case StateRecoveryResubmitCommands:
            return stepRecoveryResubmit();
        case StateStoppedTrying:
            return stepStoppedTrying();
        case StateFailed:
            return false;
        case StateWaitForZpodd: {
            if (device == nullptr || device->deviceKind() != EndDeviceKind::ZeroPowerOptical) {
                setStep(StateStoppedTrying);
                return false;
            }
            // A readiness of 0 or 1 moves on to link detection. After the power request the step
            // runs again at once: a readiness still at 2 or 4 goes on too, while another value is
            // polled for up to 2 s.
            ULONG readiness = device->queryReadiness(0);
            if (readiness <= 1) {
                setStep(StateWaitForDET);
                return false;
            }
            if (readiness == 2 || readiness == 4) {
                // Asked once per visit to power the drive; a drive still not on goes on anyway.
                if (!zpoddPowerAsked) {
                    zpoddPowerAsked = true;
                    device->queryReadiness(1);
                    return false;
                }
                zpoddPowerAsked = false;
                setStep(StateWaitForDET);
                return false;
            }
            return waitOrTimeOut(2000 * kMs, StateStoppedTrying);
        }
        default:
            // Steps 5 to 7 have no behaviour; nothing leads to them.
            setStep(StateFailed);
            return false;
    }
}

// Reads one per-port array of the settings through a member pointer, such as hipm or gtf. A device
// without a port, or a port number beyond the arrays, reads as 0, so the option counts as off.
LONG AhciPortStateMachine::portSetting(EndDevice* device, LONG (AhciRegistrySettings::*setting)[kAhciMaxPorts]) const {
    UCHAR n = port->number();
    EndDevicePort* devicePort = device->attachedPort();
    return devicePort != nullptr && n < kAhciMaxPorts ? (devicePort->settings().*setting)[n] : 0;
}

// Adjusts only ASP, the choice between Partial and Slumber for transitions the controller starts
// itself. ALPE is read, not set, so the choice is made only where such transitions are already
// enabled, the drive, the setting and the controller agree, and PxSCTL.IPM does not forbid them
// all. APSTE is cleared in each case.
void AhciPortStateMachine::configureLinkPower(EndDevice* device) {
    ULONG cmd = port->read(PxCMD) & ~kCmdApste;
    bool hostInitiated = device->supportsHipm() && portSetting(device, &AhciRegistrySettings::hipm) != 0 &&
                         (port->read(PxSCTL) & kSctlIpmMask) != kSctlIpmMask &&
                         (port->hbaCapabilities() & kCapSalp) != 0 && (cmd & kCmdAlpe) != 0;
    if (hostInitiated) {
        cmd = device->supportsHostAutoPartialToSlumber() ? cmd | kCmdAsp : cmd & ~kCmdAsp;
    }
    port->write(PxCMD, cmd);
}

bool AhciPortStateMachine::stepWaitForDet() {
    ULONG ssts = port->read(PxSSTS);
    ULONG det = ssts & kSstsDetMask;
    ULONG cmd = port->read(PxCMD);
    auto linkUp = [&] {
        port->write(PxSERR, 0xFFFFFFFF);
        port->write(PxIS, kLinkErrorInterrupts);
        setStep(StateWaitForReady);
        return false;
    };
    if ((port->hbaCapabilities() & kCapSmps) != 0 && (cmd & kCmdMpsp) != 0) {
        // An open presence switch means an empty bay, so no time is spent waiting for a link.
        if ((cmd & kCmdMpss) != 0) {
            setStep(StateStoppedTrying);
            return false;
        }
        // The interface is offline, the state stepStoppedTrying can leave behind. With the switch
        // closed a device may have arrived, so DET is released and StateWaitForReady gets up to 30
        // s for it.
        if (det == 4) {
            port->write(PxSCTL, port->read(PxSCTL) & ~kSctlDetMask);
            return linkUp();
        }
    }
    switch (det) {
        case 0:
        case 1: {
            // A link in a power state still answers: IPM names the state. It
            // is looked for during the step's first 100 ms: in 100 us stalls
            // in a busy-polling run, at every poll of a timer-paced one.
            if (busyPolling() && pollCount == 0) {
                // 1000 looks 100 us apart make the 100 ms that a timer-paced run spreads over its
                // polls.
                for (ULONG i = 0; i < 1000; ++i) {
                    if ((port->read(PxSSTS) >> kSstsIpmShift & 0xF) != 0) return linkUp();
                    StorPortStallExecution(100);
                }
            } else if ((ssts >> kSstsIpmShift & 0xF) != 0) {
                return linkUp();
            } else if (!busyPolling() && now() - stepStart < 100 * kMs) {
                return true;
            }
            // A device that is detected but not yet communicating, or one known from before, gets
            // up to another second to bring the link up.
            if (det == 1 || port->attachedDevice() != nullptr) {
                setStep(StateWaitWhileDET1);
                return false;
            }
            // The step is normally 100 ms old by now, past this 50 ms limit, so an empty port is
            // given up here without a further wait.
            return waitOrTimeOut(50 * kMs, StateStoppedTrying);
        }
        case 3:
            return linkUp();
        case 4:
            setStep(StateStoppedTrying);
            return false;
        default:
            return waitOrTimeOut(50 * kMs, StateStoppedTrying);
    }
}

bool AhciPortStateMachine::stepIdentifyDeviceType() {
    ULONG signature = port->signatureIsAta() ? kAtaSignature : port->read(PxSIG);
    if (signature == kAtapiSignature && port->inDumpInstance()) {
        setStep(StateStoppedTrying);
        return false;
    }
    EndDevice* device = port->attachedDevice();
    if (device != nullptr && device->deviceSignature() != signature) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "AhciPortStateMachine: port %u signature 0x%x replaces 0x%x",
                  port->number(), signature, device->deviceSignature());
        // Destroys the old object, so the local pointer has to be cleared before the code below
        // creates a device for the new signature.
        detachDevice();
        device = nullptr;
    }
    // Other signatures get no device object and end the run as an empty port.
    if (device == nullptr && devices != nullptr && (signature == kAtaSignature || signature == kAtapiSignature)) {
        device = devices->createDevice(port, signature);
        port->setAttachedDevice(device);
        // A disk that arrives after the port's first run (hot plug) is news to
        // the class layer; the first run's finds are enumerated anyway.
        if (device != nullptr && runsEndedCount != 0) deviceEventPending = true;
    }
    if (device == nullptr) {
        setStep(StateStoppedTrying);
        return false;
    }
    ULONG cmd = port->read(PxCMD);
    // The bit is cleared as well as set, because an earlier device on the port may have been of
    // the other kind.
    port->write(PxCMD, signature == kAtapiSignature ? cmd | kCmdAtapi : cmd & ~kCmdAtapi);
    setStep(StateDiscoveryGetIdentifyData1);
    return false;
}

bool AhciPortStateMachine::stepIdentifyWait1() {
    EndDevice* device = port->attachedDevice();
    if (device == nullptr) {
        setStep(StateStoppedTrying);
        return false;
    }
    clearSerrOnRetry();
    Check c = checkCommandError();
    if (c == Check::Ended) return true;
    if (c == Check::Busy && !internalCommandDone()) return waitOrTimeOut(20000 * kMs, StateReset);
    const UCHAR* identify = port->memory().dataBuffer;
    USHORT specificConfiguration = wordAt(identify, 2);
    if (specificConfiguration == kPuisSpinUpNeeded || specificConfiguration == kPuisSpunUp) {
        // A disk already known as a standby disk, with the feature still enabled (word 86 bit 5),
        // is left asleep. The run finishes with the IDENTIFY data stored earlier.
        if (device->deviceKind() == EndDeviceKind::PuisDisk && (wordAt(identify, 86) & 0x20) != 0) {
            setStep(StateDiscoveryCompleteConfigurePort);
        } else {
            setStep(specificConfiguration == kPuisSpinUpNeeded ? StateDiscoverySpinUpPuisDisk : StateDiscoveryIdle);
        }
        return false;
    }
    device->setIdentifyData(identify, kIdentifyDataBytes);
    // The new kind is chosen from the data stored on the line above, and the object may be
    // replaced in the process. The old pointer must not be used afterwards.
    if (devices != nullptr) port->setAttachedDevice(devices->updateDeviceKind(port, device));
    setStep(StateDiscoveryConfigurePort1);
    return false;
}

// Handles the IDENTIFY that follows SET FEATURES, so the stored data describe the drive with its
// features in place. The drive is known to respond by now, hence 3 s here against 20 s for the
// first one.
bool AhciPortStateMachine::stepIdentifyWait2() {
    EndDevice* device = port->attachedDevice();
    if (device == nullptr) {
        setStep(StateStoppedTrying);
        return false;
    }
    clearSerrOnRetry();
    Check c = checkCommandError();
    if (c == Check::Ended) return true;
    if (c == Check::Busy && !internalCommandDone()) return waitOrTimeOut(3000 * kMs, StateReset);
    device->setIdentifyData(port->memory().dataBuffer, kIdentifyDataBytes);
    if (devices != nullptr) {
        device = devices->updateDeviceKind(port, device);
        port->setAttachedDevice(device);
    }
    if (device == nullptr) {
        setStep(StateStoppedTrying);
        return false;
    }
    setStep(device->devSleepFeature.supported != 0 ? StateDiscoveryGetIdentifyDataLogSataPage
                                                   : StateDiscoveryCompleteConfigurePort);
    return false;
}

bool AhciPortStateMachine::stepSetFeatures() {
    EndDevice* device = port->attachedDevice();
    if (device == nullptr) {
        setStep(StateStoppedTrying);
        return false;
    }
    // One visit sends at most one command, and setFeaturesIndex remembers where to go on after the
    // wait step. With three features of which only the last is pending, the first visit skips two,
    // sends the third and leaves the index at 3; the next visit finds the end. A command that
    // cannot be sent ends the round, not the run.
    while (setFeaturesIndex < device->featureCount()) {
        AtaFeature* feature = device->feature(setFeaturesIndex++);
        if (feature == nullptr) break;
        UCHAR subcommand = 0;
        if (!feature->pendingSubcommand(&subcommand)) continue;
        if (!device->sendSetFeatures(feature->countValue, subcommand)) break;
        setStep(StateDiscoverySetFeaturesWait);
        return false;
    }
    setFeaturesIndex = 0;
    featuresSent = true;
    setStep(StateDiscoveryGetIdentifyData2);
    return false;
}

bool AhciPortStateMachine::stepCompleteConfigurePort(EndDevice* device) {
    // The step is visited repeatedly in a timer-paced run. The flag separates the first visit,
    // which sets link power and starts the DevSleep work, from later ones, which only continue
    // that work.
    if (deviceSleepAwaited) {
        // Back from the timer: the engine around the DevSleep timings.
        if (devices != nullptr && devices->continueDeviceSleep(port)) {
            nextPollMs = kDeviceSleepPollMs;
            return true;
        }
    } else {
        if (device != nullptr) configureLinkPower(device);
        if (devices != nullptr) {
            if (busyPolling()) {
                devices->configureDeviceSleep(port);
            } else if (devices->beginDeviceSleep(port)) {
                deviceSleepAwaited = true;
                nextPollMs = kDeviceSleepPollMs;
                return true;
            }
        }
    }
    deviceSleepAwaited = false;
    setStep(StateDiscoveryCompleteEnableInts);
    return false;
}

bool AhciPortStateMachine::stepProgramTaskFile() {
    const AhciAcpiTaskFiles* files = devices != nullptr ? devices->taskFileAnswer(port) : nullptr;
    // A null file ends the list, whether there is no answer or the index has passed the last
    // entry.
    const UCHAR* file = files != nullptr ? files->taskFile(taskFileIndex) : nullptr;
    if (file == nullptr) {
        setStep(StateDiscoverySetFeatures);
        return false;
    }
    ++taskFileIndex;
    // features, count, LBA 7:0, 15:8, 23:16, device, command
    UCHAR fis[kCommandFisBytes] = {};
    fis[kFisType] = kFisTypeRegisterH2D;
    fis[kFisFlags] = kFisCommandBit;
    fis[kFisFeatures] = file[0];
    fis[kFisCount] = file[1];
    fis[kFisLba0] = file[2];
    fis[kFisLba1] = file[3];
    fis[kFisLba2] = file[4];
    fis[kFisDevice] = file[5];
    fis[kFisCommand] = file[6];
    // The index has already moved on, so a task file is never sent twice. One that cannot be
    // issued skips the rest and goes on to the drive's features.
    if (!port->issueInternalCommand(fis, 0, 0)) {
        setStep(StateDiscoverySetFeatures);
        return false;
    }
    setStep(StateDiscoveryProgramAcpiTaskFileWait);
    return false;
}

bool AhciPortStateMachine::stepResetWait() {
    // A timer-paced run comes back here when its hold is over.
    if (!busyPolling() && pollCount != 0) return pacedResetWait(0);
    // The link's power state is read before DET is written, because starting COMRESET brings the
    // link out of that state and the hold time depends on it.
    ULONG ssts = port->read(PxSSTS);
    ULONG sctl = port->read(PxSCTL);
    if ((sctl & kSctlDetMask) == 0) port->write(PxSCTL, (sctl & ~kSctlDetMask) | 1);
    ULONG units = 2;  // 500 us each
    ULONG extraMicroseconds = 0;
    switch (ssts >> kSstsIpmShift & 0xF) {
        case 2:
            extraMicroseconds = 10;
            break;
        case 6:
            units = 22;
            break;
        case 8: {
            ULONG devslp = port->read(kPxDevSlp);
            ULONG mdat = devslp >> kDevSlpMdatShift & 0x1F;
            ULONG deto = devslp >> kDevSlpDetoShift & 0xFF;
            // DevSleep needs the longest hold, since the drive must first notice the wake signal.
            // With MDAT 10 and DETO 20 this gives 62 units of 500 us, or 31 ms; Slumber gets 11 ms
            // and an active link 1 ms.
            units = (mdat + deto + 1) * 2;
            break;
        }
        default:
            break;
    }
    if (!busyPolling()) return pacedResetWait(units * 500 + extraMicroseconds);
    if (extraMicroseconds != 0) StorPortStallExecution(extraMicroseconds);
    for (ULONG i = 0; i < units; ++i) StorPortStallExecution(500);
    setStep(StateResetFinish);
    return false;
}

// Called twice for one hold: the first visit starts the timer and the second ends the hold, its
// argument then unused. Rounding goes up, so Partial's 1010 us become 2 ms and not 1.
bool AhciPortStateMachine::pacedResetWait(ULONG holdMicroseconds) {
    if (pollCount == 0) {
        // The timer fires no earlier than asked: COMRESET is held at least as long.
        nextPollMs = (holdMicroseconds + 999) / 1000;
        return true;
    }
    setStep(StateResetFinish);
    return false;
}

// True means wait another poll. The first visit ends COMRESET by clearing DET; later ones look for
// the link, 30 times at most (60 * 500 / 1000), so the visit with pollCount 31 goes on without it.
bool AhciPortStateMachine::pacedResetFinish() {
    if (pollCount == 0) {
        ULONG sctl = port->read(PxSCTL);
        if ((sctl & kSctlDetMask) == 1) port->write(PxSCTL, sctl & ~kSctlDetMask);
        nextPollMs = 1;
        return true;
    }
    // Each wait lasts at least a millisecond, two of the busy run's polls.
    const bool linkBack = (port->read(PxSSTS) & kSstsDetMask) == 3;
    if (!linkBack && pollCount <= kLinkReturnPolls * kLinkReturnPollUs / 1000) {
        nextPollMs = 1;
        return true;
    }
    return false;
}

bool AhciPortStateMachine::stepResetFinish() {
    if (!busyPolling()) {
        if (pacedResetFinish()) return true;
    } else {
        ULONG sctl = port->read(PxSCTL);
        if ((sctl & kSctlDetMask) == 1) port->write(PxSCTL, sctl & ~kSctlDetMask);
        StorPortStallExecution(kLinkReturnPollUs);
        for (ULONG i = 0; i < kLinkReturnPolls; ++i) {
            if ((port->read(PxSSTS) & kSstsDetMask) == 3) break;
            StorPortStallExecution(kLinkReturnPollUs);
        }
    }
    port->write(PxSERR, 0xFFFFFFFF);
    port->write(PxIS, kLinkErrorInterrupts);
    // The reset made the drive forget the commands it held, so their requests are completed for
    // the caller to repeat. Only then does the run start over from StateUnknown.
    failSlottedRequests(SRB_STATUS_BUS_RESET);
    setStep(StateUnknown);
    return true;
}

// Later visits only wait for the engine to stop, so what failed is recorded on the first one.
// Clearing ST also clears PxCI, and the issued slots could not be read after that.
bool AhciPortStateMachine::stepRecoveryClearStart() {
    EndDevice* device = port->attachedDevice();
    if (device == nullptr) {
        setStep(StateStoppedTrying);
        return false;
    }
    if (pollCount == 0) {
        // What failed, read before the engine stops and forgets its mode.
        ncqRecovery = device->deviceSignature() != kAtapiSignature && port->inNcqMode();
        failedSlot = port->read(PxCMD) >> kCmdCcsShift & 0x1F;
        // An HBA that does not keep PxCMD.CCS names a slot without a command; when
        // a single non-queued command is issued, it is the one that failed.
        const ULONG issued = port->read(PxCI);
        // For example, PxCI 0x10 has a single bit set, so slot 4 is taken as the failed one. With
        // several commands issued there is no telling, and the slot from PxCMD is kept.
        if (port->slotRequest(static_cast<UCHAR>(failedSlot)) == nullptr && issued != 0 &&
            (issued & (issued - 1)) == 0 && !port->inNcqMode()) {
            failedSlot = static_cast<ULONG>(__builtin_ctz(issued));
        }
        ULONG tfd = port->read(PxTFD);
        statusByte = static_cast<UCHAR>(tfd);
        // The error byte is valid only when ERR is set and BSY is clear. PxTFD 0x0451 gives status
        // 0x51 and error 0x04; with BSY set the error is recorded as 0.
        errorByte = (tfd & (kTfdBsy | kTfdErr)) == kTfdErr ? static_cast<UCHAR>(tfd >> 8) : 0;
    }
    ULONG cmd = port->read(PxCMD);
    if ((cmd & kCmdSt) != 0) stopEngine(cmd);
    if ((port->read(PxCMD) & kCmdCr) != 0) return waitOrTimeOut(500 * kMs, StateReset);
    port->write(PxSERR, 0xFFFFFFFF);
    // A device still busy or waiting to transfer data cannot take a new command, and only a
    // COMRESET brings it back. Otherwise the engine is started again and the link stays up.
    setStep((port->read(PxTFD) & (kTfdBsy | kTfdDrq)) != 0 ? StateReset : StateRecoverySetStart);
    return false;
}

bool AhciPortStateMachine::stepRecoveryFailCommand() {
    port->write(PxSERR, 0xFFFFFFFF);
    port->write(PxIS, 0xFFFFFFFF);
    port->writeHba(IS, 1u << port->number());
    port->enableInterrupts();
    // Taking the request out of its slot keeps stepRecoveryResubmit from sending the failed
    // command again. The result is null when the slot holds no request.
    SCSI_REQUEST_BLOCK* failed = port->takeSlotRequest(static_cast<UCHAR>(failedSlot));
    EndDevice* device = port->attachedDevice();
    if (device != nullptr && device->deviceSignature() == kAtapiSignature) {
        // An ATAPI device's other commands were lost with the engine stop and
        // are not sent again: they leave as after a reset. They are taken
        // before the failed command completes, whose completion may issue the
        // drive's REQUEST SENSE on the same request.
        SCSI_REQUEST_BLOCK* lost[AhciPort::kSlotCount] = {};
        for (UCHAR slot = 0; slot < AhciPort::kSlotCount; ++slot) lost[slot] = port->takeSlotRequest(slot);
        if (failed != nullptr) {
            failed->SrbStatus = SRB_STATUS_ERROR;
            port->completeSlot(failed, static_cast<UCHAR>(failedSlot), statusByte, errorByte);
        }
        for (UCHAR slot = 0; slot < AhciPort::kSlotCount; ++slot) {
            if (lost[slot] == nullptr) continue;
            lost[slot]->SrbStatus = SRB_STATUS_BUS_RESET;
            port->completeSlot(lost[slot], slot, 0, 0);
        }
        setStep(StateDiscoveryComplete);
        return false;
    }
    if (failed != nullptr) {
        failed->SrbStatus = SRB_STATUS_ERROR;
        port->completeSlot(failed, static_cast<UCHAR>(failedSlot), statusByte, errorByte);
    }
    setStep(StateRecoveryResubmitCommands);
    return false;
}

// The slots still hold the requests that did not fail, and each is issued again in its own slot.
// One that cannot be started is completed with a bus reset status, provided the slot still holds
// it after the attempt.
bool AhciPortStateMachine::stepRecoveryResubmit() {
    for (UCHAR slot = 0; slot < AhciPort::kSlotCount; ++slot) {
        SCSI_REQUEST_BLOCK* srb = port->slotRequest(slot);
        if (srb == nullptr || port->startCommand(srb, slot)) continue;
        srb = port->takeSlotRequest(slot);
        if (srb == nullptr) continue;
        srb->SrbStatus = SRB_STATUS_BUS_RESET;
        port->completeSlot(srb, slot, 0, 0);
    }
    setStep(StateDiscoveryComplete);
    return false;
}

// The port lets go of the pointer before the object is destroyed, so nothing can reach a dead
// device through the port. The change is only noted here; endRun reports it, or stepStoppedTrying
// after too many errors.
void AhciPortStateMachine::detachDevice() {
    EndDevice* device = port->attachedDevice();
    if (device == nullptr) return;
    deviceEventPending = true;
    port->setAttachedDevice(nullptr);
    if (devices != nullptr) devices->destroyDevice(port, device);
}

bool AhciPortStateMachine::stepStoppedTrying() {
    // Nothing will serve what the port still holds.
    failSlottedRequests(SRB_STATUS_NO_DEVICE);
    detachDevice();
    ULONG cmd = port->read(PxCMD);
    // PxSCTL.DET may be written once ST reads clear; the engine's last
    // moments (CR) need no wait in a timer-paced run.
    if ((cmd & kCmdSt) != 0) stopEngine(cmd);
    cmd = port->read(PxCMD);
    ULONG sctl = port->read(PxSCTL);
    // A port without hot plug goes offline (DET 4). A hot-plug port keeps its DET so that a new
    // disk can be noticed, unless its presence switch is open.
    ULONG det = 4;
    if ((cmd & kCmdHpcp) != 0) {
        bool switchOpen = (port->hbaCapabilities() & kCapSmps) != 0 && (cmd & kCmdMpsp) != 0 && (cmd & kCmdMpss) != 0;
        det = switchOpen ? 4 : sctl & kSctlDetMask;
    }
    if (port->taskFileErrors() >= kTaskFileErrorLimit) {
        ChildPortNotification(BusChangeDetected, port->childExtension(), static_cast<ULONG>(port->number()));
        ++busChangesReported;
        deviceEventPending = false;
        det = 0;
    }
    port->write(PxSCTL, (sctl & ~(kSctlDetMask | kSctlIpmMask)) | det);
    // With nothing on the link and DET 0, dropping SUD puts the port into listen mode, where it
    // waits for a device to announce itself.
    if ((cmd & kCmdSud) != 0 && (port->read(PxSSTS) & kSstsDetMask) == 0 && det == 0) {
        port->write(PxCMD, cmd & ~kCmdSud);
    }
    const char* link = det == 4 ? "OFFLINE" : (port->read(PxCMD) & kCmdSud) != 0 ? "ACTIVE" : "LISTEN";
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 6, "AhciPortStateMachine: port %u %s", port->number(), link);
    if (!port->inDumpInstance()) port->enableInterrupts();
    return false;
}

namespace {
// The zeroed structure leaves path and LUN at 0: a port has a single unit, addressed by using the
// port number as target. The length 4 covers the path, target, LUN and reserved bytes.
STOR_ADDRESS_BTL8 unitAddress(const AhciPort* port) {
    STOR_ADDRESS_BTL8 address{};
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    address.AddressLength = 4;
    address.Target = port->number();
    return address;
}
}  // namespace

// Only the step from 0 to 1 activates the unit's component; further references just count. Ports
// without a device, with a packet device or not internal take none.
void AhciPortStateMachine::takeUnitPowerReference() {
    const EndDevice* device = port->attachedDevice();
    if (device == nullptr || device->deviceSignature() == kAtapiSignature || !port->isInternal()) return;
    if (port->addPowerReference() != 1) return;
    STOR_ADDRESS_BTL8 address = unitAddress(port);
    const ULONG status = ChildPortPoFxActivateComponent(port->childExtension(), reinterpret_cast<STOR_ADDRESS*>(&address));
    // BUSY: the component is on its way up and the reference counts all the same.
    if (status != 0 && status != STOR_STATUS_BUSY) port->dropPowerReference();
}

// Mirrors takeUnitPowerReference: dropping the last reference idles the component. If the idle
// call fails, the reference is taken back so that the count still matches a component left active.
void AhciPortStateMachine::idleUnitPower() {
    if (port->powerReferenceCount() <= 0) {
        traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 12, "AhciPortStateMachine: port %u holds no power reference",
                  port->number());
        return;
    }
    const LONG left = port->dropPowerReference();
    if (left < 0) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 13, "AhciPortStateMachine: port %u power references %d",
                  port->number(), left);
        return;
    }
    if (left != 0) return;
    STOR_ADDRESS_BTL8 address = unitAddress(port);
    const ULONG status = ChildPortPoFxIdleComponent(port->childExtension(), reinterpret_cast<STOR_ADDRESS*>(&address));
    if (status != 0 && status != STOR_STATUS_BUSY) port->addPowerReference();
}

void AhciPortStateMachine::endRun() {
    AhciPortMode previous = port->mode();
    AhciPortMode next = AhciPortMode::Ready;
    if (executingStep == StateStoppedTrying) {
        next = AhciPortMode::NoDeviceFound;
    } else if (executingStep == StateFailed) {
        next = AhciPortMode::Failed;
    } else if (pausedRecovery) {
        next = AhciPortMode::Paused;
        pausedRecovery = false;
    }
    active = false;
    runEnd = now();
    ++runsEndedCount;
    // The mode is set before the unit is resumed, because requests may arrive as soon as it is and
    // are judged by the port's mode.
    port->setMode(next);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 7, "AhciPortStateMachine: port %u %s -> %s in %u ms",
              port->number(), modeName(previous), modeName(next), static_cast<ULONG>((runEnd - runStart) / kMs));
    ChildPortResumeDevice(port->childExtension(), 0, port->number(), 0);
    idleUnitPower();
    // The unit's device went away or changed: the class layer looks again.
    if (deviceEventPending) {
        deviceEventPending = false;
        ChildPortNotification(BusChangeDetected, port->childExtension(), static_cast<ULONG>(port->number()));
        ++busChangesReported;
    }
    // Requests may have been queued during the run, and no further event would start them on an
    // idle port. The mode hook comes last, so it sees a finished run and may begin a new one.
    if (next == AhciPortMode::Ready) port->issueCommands();
    if (devices != nullptr) devices->onModeChanged(port, previous, runHoldsLock);
}
