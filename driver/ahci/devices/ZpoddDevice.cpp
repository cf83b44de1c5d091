/*
 * Runs an optical drive whose power is cut while it is idle, as a state machine in front of the
 * ordinary ATAPI path. setState swaps the state and arms that state's timer; the timer, port
 * events, ACPI notifications and command completions choose what comes next. Power is switched in
 * work items, outside the start-I/O lock. A host request that finds the drive off is answered from
 * saved data where possible, and otherwise waits in the single slot `held` while the drive comes
 * up. The driver's own commands share one SRB and its buffers, so internalInFlight must be zero
 * before one is built.
 */
#include "ahci/devices/ZpoddDevice.h"

#include <string.h>

#include "ahci/AhciRegistry.h"
#include "ahci/devices/EndDevicePort.h"
#include "nt/scsi.h"
#include "nt/storport.h"
#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x5b1e7d20, 0x8c43, 0x4a9f, {0xb6, 0x0d, 0x37, 0xe2, 0x91, 0x5c, 0x48, 0xa6}};

// The two high bits of SrbStatus are flags (queue frozen, autosense valid) and are dropped before
// a comparison: 0x81 & 0x3F is 0x01, plain success.
constexpr UCHAR kSrbStatusMask = 0x3F;
constexpr ULONG kSenseBytes = 18;
constexpr ULONG kInternalSrbFlags = 0x00080000;
constexpr ULONG kInternalTimeoutSeconds = 10;
constexpr LONG64 kPowerOnSettle100ns = 10'000'000;  // 1 s for the drive to come up

namespace op {
constexpr UCHAR TestUnitReady = 0x00;
constexpr UCHAR RequestSense = 0x03;
constexpr UCHAR Inquiry = 0x12;
constexpr UCHAR StartStopUnit = 0x1B;
constexpr UCHAR ReadCapacity = 0x25;
constexpr UCHAR GetConfiguration = 0x46;
constexpr UCHAR GetEventStatus = 0x4A;
constexpr UCHAR ReadDiscInformation = 0x51;
constexpr UCHAR ServiceActionIn16 = 0x9E;
constexpr UCHAR ReportLuns = 0xA0;
constexpr UCHAR ReadDiscStructure = 0xAD;
}  // namespace op

constexpr UCHAR kSenseNotReady = 0x02;
constexpr UCHAR kSenseIllegalRequest = 0x05;
constexpr UCHAR kSenseUnitAttention = 0x06;

// Commands that do not count as use of the drive: startRequest leaves the idle timer running for
// them and their completions do not restart it, so a host that keeps polling cannot hold an empty
// drive powered. REQUEST SENSE is not in the list; startRequest exempts it separately, but its
// completion does restart the timer.
bool isPollingCommand(UCHAR opcode) {
    switch (opcode) {
        case op::TestUnitReady:
        case op::Inquiry:
        case op::ReadCapacity:
        case op::GetEventStatus:
        case op::ReadDiscInformation:
        case op::ServiceActionIn16:
        case op::ReadDiscStructure: return true;
        default: return false;
    }
}

// The controller's start-I/O lock for a scope (none in the crash-dump instance).
class StartIoScope {
public:
    explicit StartIoScope(QueuedSpinLock* lock) : held(lock) {
        if (held != nullptr) held->acquire(&handle);
    }
    ~StartIoScope() {
        if (held != nullptr) held->release(&handle);
    }
    // A copy would release the same lock handle a second time from its own destructor.
    StartIoScope(const StartIoScope&) = delete;
    StartIoScope& operator=(const StartIoScope&) = delete;

private:
    QueuedSpinLock* held;
    KLOCK_QUEUE_HANDLE handle{};
};
}  // namespace

const char* zpoddStateName(ZpoddState state) {
    // Indexed by the enum's value, so the order must follow the declaration of ZpoddState. A value
    // past the last name gives "Unknown" instead of reading beyond the table.
    static const char* const kNames[] = {"On",
                                         "PoweringOn",
                                         "Off",
                                         "PoweringOff",
                                         "TrayOpen",
                                         "MediaPresent",
                                         "Configuring",
                                         "DeterminingLoadingMechanism",
                                         "Enumerating",
                                         "Ejecting",
                                         "DeterminingState",
                                         "WaitingForTUR",
                                         "SystemInSxState",
                                         "NotConfigured"};
    const auto i = static_cast<ULONG>(state);
    return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "Unknown";
}

ZpoddDevice::ZpoddDevice(EndDevicePort* attachedTo, AtaDevicePort* portHost, AtapiDevicePort* portBay,
                         ULONG deviceSignature)
    : AtapiDevice(attachedTo, portHost, portBay, deviceSignature),
      timer(this, portBay->crashDumpInstance() ? nullptr : portBay->deviceTimers()) {
    stateLock.init();
    void* extension = bay->deviceWorkExtension();
    // The crash-dump instance gets neither timers nor a work item. While powerWorkPresent is
    // false, powerOff, powerOn and the configuration step can only trace that they have nothing to
    // queue.
    if (extension != nullptr && !bay->crashDumpInstance()) powerWorkPresent = powerWork.init(extension, 0);
}

ZpoddDevice::~ZpoddDevice() {
    // The waiting request is ended before anything else is undone, and leaves the slot before it
    // is completed, so no later step can find it there and finish it twice.
    if (held != nullptr) {
        SCSI_REQUEST_BLOCK* srb = held;
        held = nullptr;
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        bay->completeHeldRequest(srb);
    }
    timer.cancel();
    if (attentionEntered) bay->setAttentionListener(this, false);
    if (configured) bay->setSystemSleepListener(nullptr);
    bay->enablePort(false);
    // Whatever the port finds next needs the drive's power: the port restores it.
    if (current == ZpoddState::Off || current == ZpoddState::PoweringOff) bay->restoreDrivePowerLater();
    if (powerWorkPresent) powerWork.free();
}

// ---------------------------------------------------------------- states

ULONG ZpoddDevice::timerOf(ZpoddState state) const {
    // Milliseconds a state may last before timerFired acts on it. On carries the idle time, the 15
    // ms states are short pauses before an internal command is sent, and the 15 s states bound the
    // wait for its answer. Zero means no timer: TrayOpen and MediaPresent therefore never run into
    // an idle power-off, and Off lasts until a request or a notification ends it.
    switch (state) {
        case ZpoddState::On: return idleTimeMs;
        case ZpoddState::PoweringOn:
        case ZpoddState::PoweringOff: return 60000;
        case ZpoddState::Configuring:
        case ZpoddState::DeterminingState: return 15;
        case ZpoddState::DeterminingLoadingMechanism:
        case ZpoddState::Ejecting:
        case ZpoddState::WaitingForTUR: return 15000;
        default: return 0;
    }
}

// Asking for the state already in force does nothing at all: the timer is not restarted and a held
// request is not released. `previous` keeps just one step of history, which restoreState goes back
// to.
void ZpoddDevice::setState(ZpoddState next) {
    {
        QueuedSpinLockGuard guard(&stateLock);
        if (next == current) return;
        previous = current;
        current = next;
    }
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1, "ZpoddDevice: port %u state %s (connected standby %u)",
              port->portNumber(), zpoddStateName(next), host->inConnectedStandby());
    // Done after stateLock is dropped, because enterState ends in releaseHeld, which takes the
    // same lock; a queued spin lock cannot be taken twice by its holder.
    enterState(next);
}

// Goes back one step and runs that state's entry actions again. For a unit attention this repeats
// the command: TEST UNIT READY sent from DeterminingState leaves WaitingForTUR with `previous` at
// DeterminingState, so restoring arms the 15 ms timer and the command goes out again. `previous`
// itself is not changed, so a second restore in a row stays where it is.
void ZpoddDevice::restoreState() {
    ZpoddState now;
    {
        QueuedSpinLockGuard guard(&stateLock);
        current = previous;
        now = current;
    }
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 2, "ZpoddDevice: port %u state restored to %s", port->portNumber(),
              zpoddStateName(now));
    enterState(now);
}

void ZpoddDevice::enterState(ZpoddState state) {
    const ULONG period = timerOf(state);
    // Tested before connected standby, so an idle time of zero seconds turns the idle power-off
    // off in both cases.
    if (period == 0) {
        timer.cancel();
    } else if (state == ZpoddState::On && host->inConnectedStandby()) {
        // In connected standby an idle drive does not wait for its idle time.
        timer.cancel();
        // Calls powerOff, which nests another setState inside this one. That is why releaseHeld
        // below looks at `current` again and does not rely on `state`.
        timerFired();
    } else {
        timer.start(period);
    }
    releaseHeld();
}

void ZpoddDevice::releaseHeld() {
    SCSI_REQUEST_BLOCK* srb = nullptr;
    {
        QueuedSpinLockGuard guard(&stateLock);
        // Off counts as settled too: the restarted request passes through startRequest again,
        // where it is answered without the drive or starts a power-on. In the other states the
        // request goes on waiting.
        const bool settled = current == ZpoddState::On || current == ZpoddState::Off ||
                             current == ZpoddState::TrayOpen || current == ZpoddState::MediaPresent;
        if (!settled || held == nullptr) return;
        srb = held;
        held = nullptr;
    }
    // The request is out of the slot and stateLock is free by now, so startRequest may hold the
    // same request again during the restart.
    srb->SrbStatus = 0;
    bay->restartHeldRequest(srb);
}

// Keeps a request until releaseHeld finds a settled state. There is one slot: a second request
// arriving meanwhile gets SRB_STATUS_BUSY and is not stored, and the first keeps its place.
void ZpoddDevice::hold(SCSI_REQUEST_BLOCK* srb) {
    {
        QueuedSpinLockGuard guard(&stateLock);
        if (held != nullptr) {
            srb->SrbStatus = SRB_STATUS_BUSY;
            return;
        }
        held = srb;
    }
    // The miniport's start routine keeps a request with this status pending.
    srb->SrbStatus = SRB_STATUS_NOT_POWERED;
    bay->reportUnitBusy();
}

void ZpoddDevice::restartTimer() {
    if (timer.period != 0) timer.start(timer.period);
}

// ---------------------------------------------------------------- EndDevice

void ZpoddDevice::enterConnectedStandby() { setState(ZpoddState::SystemInSxState); }

// The state stays SystemInSxState here; portModeChanged restores the earlier one once the port is
// back.
void ZpoddDevice::exitConnectedStandby() {
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 3, "ZpoddDevice: port %u leaves system sleep in %s",
              port->portNumber(), zpoddStateName(current));
}

// Request 1 asks for power, request 2 for power-off, and other values only query. The answer is 1
// for a usable drive, 2 for off or asleep, 3 for a power change under way and 4 for the remaining
// states. The state is read after the request has been acted on, so request 1 on a drive that is
// Off returns 3, not 2.
ULONG ZpoddDevice::queryReadiness(ULONG request) {
    // A drive that already has power is not switched on again.
    if (request == 1 && current == ZpoddState::Off) powerOn();
    // MediaPresent is left out: a drive in that state keeps its power and the answer is 1.
    if (request == 2 && (current == ZpoddState::On || current == ZpoddState::TrayOpen)) powerOff();
    switch (current) {
        case ZpoddState::On:
        case ZpoddState::TrayOpen:
        case ZpoddState::MediaPresent: return 1;
        case ZpoddState::PoweringOn:
        case ZpoddState::PoweringOff: return 3;
        case ZpoddState::Off:
        case ZpoddState::SystemInSxState: return 2;
        default: return 4;
    }
}

void ZpoddDevice::updateDeviceProperties() {
    // Seconds to milliseconds, the unit of timerOf: 60 becomes 60000. The new value counts from
    // the next time On is entered; a timer already running keeps its period.
    idleTimeMs = static_cast<ULONG>(port->settings().secondsToOddZeroPower) * 1000;
    AtapiDevice::updateDeviceProperties();
}

void ZpoddDevice::teardown() {
    // At a raised IRQL the timer is left alone here, and the destructor cancels it.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) timer.cancel();
}

void ZpoddDevice::portModeChanged() {
    // A command sent before the port changed no longer counts as outstanding; if the flag stayed
    // set, timerFired would keep postponing the next internal command.
    internalInFlight = 0;
    switch (current) {
        case ZpoddState::NotConfigured:
            // Configuration goes through a work item; only after it has run do the states
            // Configuring and later follow. If it cannot be queued the drive stays NotConfigured,
            // and startRequest holds SCSI requests in that state.
            if (!powerWorkPresent || !powerWork.queue(&ZpoddDevice::configureWork, this, nullptr)) {
                traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 4, "ZpoddDevice: port %u no work item to configure",
                          port->portNumber());
                return;
            }
            return;
        case ZpoddState::SystemInSxState:
            restoreState();
            // The system powered the drive again during the resume.
            if (current == ZpoddState::Off) setState(ZpoddState::On);
            return;
        default:
            // The usual way back after a power-on, which leaves the state at Enumerating: 15 ms
            // later a TEST UNIT READY finds out whether there is a medium.
            setState(ZpoddState::DeterminingState);
            return;
    }
}

void ZpoddDevice::configureWork(void* owner, void*) {
    auto* self = static_cast<ZpoddDevice*>(owner);
    if (!self->bay->registerAttention()) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "ZpoddDevice: port %u device attention not registered",
                  self->port->portNumber());
    }
    // Taken only after registerAttention has returned; the listener, `configured` and the state
    // then change together as seen by code that runs under the start-I/O lock. `configured` tells
    // the destructor to remove the sleep listener.
    StartIoScope scope(self->host->requestLock());
    self->bay->setSystemSleepListener(self);
    self->configured = true;
    self->setState(ZpoddState::Configuring);
}

// ---------------------------------------------------------------- power

void ZpoddDevice::powerOff() {
    // The state changes before the work is queued, so requests arriving from now on are held, and
    // powerOffWork finds the state it checks for.
    setState(ZpoddState::PoweringOff);
    if (!powerWorkPresent || !powerWork.queue(&ZpoddDevice::powerOffWork, this, nullptr)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 6, "ZpoddDevice: port %u no work item to power off",
                  port->portNumber());
    }
}

void ZpoddDevice::powerOffWork(void* owner, void*) {
    auto* self = static_cast<ZpoddDevice*>(owner);
    {
        StartIoScope scope(self->host->requestLock());
        // The work runs some time after it was queued; if the state has moved on since, the drive
        // must keep its power and the port stays enabled.
        if (self->current != ZpoddState::PoweringOff) return;
        self->bay->disablePort(true);
    }
    // Switched without the start-I/O lock, after the port has been disabled under it. Requests
    // that arrive in between see PoweringOff and are held.
    const bool switched = self->bay->switchDrivePower(false);
    if (switched) self->attentionEntered = self->bay->setAttentionListener(self, true);
    StartIoScope scope(self->host->requestLock());
    if (switched) {
        self->setState(ZpoddState::Off);
        self->bay->markPortPoweredOff();
        return;
    }
    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 7, "ZpoddDevice: port %u power-off refused", self->port->portNumber());
    // The port was disabled above, so a refusal still has to go through the whole power-on path,
    // which enables it again and finds the drive's state anew.
    self->powerOn();
}

void ZpoddDevice::powerOn() {
    setState(ZpoddState::PoweringOn);
    if (!powerWorkPresent || !powerWork.queue(&ZpoddDevice::powerOnWork, this, nullptr)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 8, "ZpoddDevice: port %u no work item to power on",
                  port->portNumber());
    }
}

void ZpoddDevice::powerOnWork(void* owner, void*) {
    auto* self = static_cast<ZpoddDevice*>(owner);
    if (!self->bay->switchDrivePower(true)) {
        // The drive stays without power; what waited for it fails rather than waiting for ever.
        StartIoScope scope(self->host->requestLock());
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 9, "ZpoddDevice: port %u power-on failed", self->port->portNumber());
        SCSI_REQUEST_BLOCK* srb = nullptr;
        {
            // The held request must leave the slot before setState(Off). Off is a settled state,
            // so releaseHeld would otherwise restart it, startRequest would power the drive on
            // again, and a drive that cannot be powered would go round without end.
            QueuedSpinLockGuard guard(&self->stateLock);
            srb = self->held;
            self->held = nullptr;
        }
        self->ejectPending = 0;
        self->setState(ZpoddState::Off);
        if (srb != nullptr) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            self->bay->completeHeldRequest(srb);
        }
        return;
    }
    if (self->attentionEntered) {
        self->bay->setAttentionListener(self, false);
        self->attentionEntered = false;
    }
    LARGE_INTEGER settle;
    // A negative value is a relative time in units of 100 ns: 10,000,000 units are 1 s. The wait
    // needs a thread that may block, so it comes before the start-I/O lock is taken.
    settle.QuadPart = -kPowerOnSettle100ns;
    KeDelayExecutionThread(KernelMode, FALSE_B, &settle);
    StartIoScope scope(self->host->requestLock());
    // Set before the port is enabled, so that whatever the port reports next finds Enumerating and
    // no longer PoweringOn.
    self->setState(ZpoddState::Enumerating);
    self->bay->enablePort(true);
}

void ZpoddDevice::acpiNotify(ULONG value) {
    StartIoScope scope(host->requestLock());
    // The notification value carries the port number: port 2 is woken by 0x82. In a state other
    // than Off the notification is only traced.
    if (current == ZpoddState::Off && value == 0x80u + port->portNumber()) {
        // Only a drive known to have a tray gets an eject along with the wake-up, and not in
        // connected standby. The flag survives the power-on and is used up when an internal
        // command ends.
        if (loading == kLoadingTray && !host->inConnectedStandby()) {
            ejectPending = 1;
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 10, "ZpoddDevice: port %u eject pending",
                      port->portNumber());
        }
        powerOn();
        return;
    }
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 11, "ZpoddDevice: port %u notification 0x%x in %s",
              port->portNumber(), value, zpoddStateName(current));
}

// ---------------------------------------------------------------- timer

void ZpoddDevice::onTimer() {
    StartIoScope scope(host->requestLock());
    timerFired();
}

void ZpoddDevice::timerFired() {
    switch (current) {
        case ZpoddState::On:
            powerOff();
            return;
        case ZpoddState::TrayOpen:
        case ZpoddState::MediaPresent:
        case ZpoddState::DeterminingState: {
            // The shared SRB may still be in use; in that case, or when the port refuses the
            // command, the timer runs once more and the next expiry tries again.
            if (internalInFlight == 0) {
                const UCHAR cdb[6] = {op::TestUnitReady, 0, 0, 0, 0, 0};
                if (sendInternal(cdb, 6, false)) {
                    setState(ZpoddState::WaitingForTUR);
                    return;
                }
            }
            restartTimer();
            return;
        }
        case ZpoddState::Configuring: {
            if (internalInFlight != 0) {
                restartTimer();
                return;
            }
            // Only the Removable Medium feature (RT 10b), 16 bytes.
            const UCHAR cdb[10] = {op::GetConfiguration, 0x02, 0x00, 0x03, 0, 0, 0, 0, 16, 0};
            if (sendInternal(cdb, 10, true)) {
                setState(ZpoddState::DeterminingLoadingMechanism);
            } else {
                // Without the answer the drive can still be powered off when idle, but acpiNotify
                // will not mark an eject, as it does that only for a known tray.
                loading = kLoadingUnknown;
                setState(ZpoddState::On);
            }
            return;
        }
        case ZpoddState::DeterminingLoadingMechanism:
        case ZpoddState::Ejecting:
        case ZpoddState::WaitingForTUR:
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 12, "ZpoddDevice: port %u no answer in %s", port->portNumber(),
                      zpoddStateName(current));
            // The command has had its 15 s. The state moves first, so that what rediscovery
            // triggers finds Enumerating and not a state that waits for an answer.
            setState(ZpoddState::Enumerating);
            bay->abortAndRediscover(SRB_STATUS_ABORTED);
            return;
        case ZpoddState::Enumerating:
            setState(ZpoddState::DeterminingState);
            return;
        default:
            return;
    }
}

// ---------------------------------------------------------------- internal commands

bool ZpoddDevice::sendInternal(const UCHAR* cdb, UCHAR cdbLength, bool dataIn) {
    internalInFlight = 1;
    memset(&internalSrb, 0, sizeof internalSrb);
    memset(&internalExt, 0, sizeof internalExt);
    memset(internalSense, 0, sizeof internalSense);
    memset(internalData, 0, sizeof internalData);
    internalSrb.Length = 88;
    internalSrb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    internalSrb.TargetId = port->portNumber();
    internalSrb.SenseInfoBuffer = internalSense;
    internalSrb.SenseInfoBufferLength = sizeof internalSense;
    internalSrb.TimeOutValue = kInternalTimeoutSeconds;
    internalSrb.SrbFlags = kInternalSrbFlags | (dataIn ? SRB_FLAGS_DATA_IN : 0);
    internalSrb.SrbExtension = &internalExt;
    internalSrb.CdbLength = cdbLength;
    memcpy(internalSrb.Cdb, cdb, cdbLength);
    internalExt.flags = AhciSrbInternal | AhciSrbBuilt;
    internalList = nullptr;
    ULONG entries = 0;
    if (dataIn) {
        internalSrb.DataBuffer = internalData;
        internalSrb.DataTransferLength = sizeof internalData;
        internalList = host->describeBuffer(internalData, sizeof internalData);
        if (internalList == nullptr) {
            internalInFlight = 0;
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 13, "ZpoddDevice: port %u no list for %02x", port->portNumber(),
                      cdb[0]);
            return false;
        }
        entries = internalList->NumberOfElements;
    }
    internalExt.sgList = internalList;
    preparePacketFis(&internalExt, internalSrb.DataTransferLength & 0xFFFF, dataIn, dataIn);
    memcpy(internalExt.atapiCommand, cdb, cdbLength);
    // First dword of the AHCI command header: a FIS of 5 dwords, bit 5 for an ATAPI command, and
    // the number of list entries from bit 16. With one entry this is 0x00010025, without data
    // 0x00000025. The write bit stays clear because internal commands only read or carry no data.
    const ULONG dw0 = 5 | 1u << 5 | entries << 16;
    memcpy(internalExt.headerImage, &dw0, sizeof dw0);
    internalExt.receivedFis = host->receivedFisArea();
    internalExt.completionRoutine = &ZpoddDevice::privateZpoddCompletion;
    if (host->issueRequest(&internalSrb)) return true;
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 14, "ZpoddDevice: port %u internal %02x refused (0x%x)",
              port->portNumber(), cdb[0], internalSrb.SrbStatus);
    if (internalList != nullptr) host->releaseList(internalList);
    internalList = nullptr;
    internalInFlight = 0;
    return false;
}

bool ZpoddDevice::sendEject() {
    const UCHAR cdb[6] = {op::StartStopUnit, 0x01, 0, 0, 0x02, 0};  // IMMED, LOEJ
    if (sendInternal(cdb, 6, false)) {
        setState(ZpoddState::Ejecting);
        return true;
    }
    // The eject is dropped, not retried. On starts the idle time again and lets a held request go.
    ejectPending = 0;
    setState(ZpoddState::On);
    return false;
}

void ZpoddDevice::eject() {
    // If another internal command is running the eject is not lost: ejectPending stays set, and
    // the routine that ends that command sends it.
    if (ejectPending != 0 && internalInFlight == 0) {
        sendEject();
        return;
    }
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 15, "ZpoddDevice: port %u eject not sent (pending %u busy %u)",
              port->portNumber(), ejectPending, internalInFlight);
}

AhciCompletionRoutine ZpoddDevice::senseCompletionRoutine(SCSI_REQUEST_BLOCK* srb) {
    // The address tells the two apart, as internal commands use this one SRB and no other.
    return srb == &internalSrb ? &ZpoddDevice::internalSenseCompletion : &ZpoddDevice::hostSenseCompletion;
}

void ZpoddDevice::privateZpoddCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                         UCHAR ataError) {
    auto* self = static_cast<ZpoddDevice*>(device);
    if (self == nullptr) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        return;
    }
    // On true this routine leaves the list and internalInFlight as they are;
    // internalSenseCompletion releases and clears them when the sense data is in.
    if (self->finishPacket(srb, ataStatus, ataError)) return;
    if (self->internalList != nullptr) self->host->releaseList(self->internalList);
    self->internalList = nullptr;
    self->internalExt.sgList = nullptr;
    const bool ok = (srb->SrbStatus & kSrbStatusMask) == SRB_STATUS_SUCCESS;
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 16, "ZpoddDevice: port %u internal %02x status 0x%x",
              self->port->portNumber(), srb->Cdb[0], srb->SrbStatus);
    // A command that failed without sense changes no state here, so the 15 s timer of the waiting
    // state goes on to abort and rediscover.
    switch (srb->Cdb[0]) {
        case op::StartStopUnit:
            self->ejectPending = 0;
            if (ok) self->setState(self->loading == kLoadingTray ? ZpoddState::TrayOpen : ZpoddState::On);
            break;
        case op::GetConfiguration:
            if (ok) {
                const UCHAR* d = self->internalData;
                // The length in byte 3 must be 12 (the 4 remaining header bytes and an 8-byte
                // descriptor), the feature code 0003h, the current and persistent bits both set,
                // the version not zero, and the additional length 4. A byte 10 of 0x0B passes: the
                // low bits are 3 and 0x0B >> 2 is 2.
                const bool removableMedium = d[3] == 12 && d[8] == 0x00 && d[9] == 0x03 && (d[10] & 0x03) == 0x03 &&
                                             (d[10] >> 2) != 0 && d[11] == 4;
                if (removableMedium) {
                    // The loading mechanism type is the top three bits: 0x29 >> 5 is 1, a tray. If
                    // the descriptor does not match, `loading` keeps its value and the sequence
                    // still goes on.
                    const UCHAR type = d[12] >> 5;
                    self->loading = type == 1 ? kLoadingTray : type == 0 ? kLoadingCaddyOrSlot : kLoadingUnknown;
                }
                self->setState(ZpoddState::DeterminingState);
            }
            break;
        case op::TestUnitReady:
            if (ok) self->setState(ZpoddState::MediaPresent);
            break;
        default:
            break;
    }
    // Cleared before the pending eject is sent, since sendInternal sets it again for the new
    // command.
    self->internalInFlight = 0;
    if (self->ejectPending != 0) self->sendEject();
}

// Turns NOT READY sense into a state. ASC 3Ah (no medium) gives TrayOpen for ASCQ 02h on a tray
// drive and On otherwise, so a closed, empty drive starts its idle time. Causes not recognised
// give MediaPresent, which has no timer and so keeps the power on.
void ZpoddDevice::applyNotReadySense(UCHAR asc, UCHAR ascq, bool internal) {
    if (asc == 0x04) {
        // The drive is becoming ready (or busy with a medium); any other cause is an idle drive.
        const bool becomingReady = ascq == 0x04 || ascq == 0x07 || ascq == 0x08;
        if (becomingReady) setState(ZpoddState::MediaPresent);
        else if (internal) setState(ZpoddState::On);
    } else if (asc == 0x3A) {
        setState(ascq == 0x02 && loading == kLoadingTray ? ZpoddState::TrayOpen : ZpoddState::On);
    } else {
        setState(ZpoddState::MediaPresent);
    }
}

void ZpoddDevice::internalSenseCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR, UCHAR) {
    auto* self = static_cast<ZpoddDevice*>(device);
    if (self == nullptr) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        return;
    }
    self->releaseSenseList(srb);
    if (self->internalList != nullptr) self->host->releaseList(self->internalList);
    self->internalList = nullptr;
    const UCHAR* sense = self->internalSense;
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 17, "ZpoddDevice: port %u internal %02x sense %x/%02x/%02x",
              self->port->portNumber(), srb->Cdb[0], sense[2] & 0x0F, sense[12], sense[13]);
    self->internalInFlight = 0;
    srb->SrbStatus = SRB_STATUS_ERROR;
    // Bit 7 is only the valid flag, so 0xF0 reads as 0x70. Key, ASC and ASCQ are at these offsets
    // in the fixed formats 70h and 71h alone; for other formats the state is left to its timer.
    const UCHAR format = sense[0] & 0x7F;
    if (format != 0x70 && format != 0x71) return;
    const UCHAR key = sense[2] & 0x0F;
    if (key == kSenseUnitAttention) {
        self->restoreState();
    } else if (key == kSenseNotReady) {
        self->applyNotReadySense(sense[12], sense[13], true);
    } else {
        self->setState(ZpoddState::On);
    }
    // The eject waits for nothing but the drive's attention.
    if (self->ejectPending != 0) self->sendEject();
}

// ---------------------------------------------------------------- host requests

bool ZpoddDevice::answerWhileOff(SCSI_REQUEST_BLOCK* srb) {
    auto* data = static_cast<UCHAR*>(srb->DataBuffer);
    switch (srb->Cdb[0]) {
        case op::TestUnitReady:
        case op::ReadCapacity:
        case op::ReadDiscInformation:
        case op::ServiceActionIn16:
        case op::ReadDiscStructure:
            setCheckConditionSense(srb, kSenseNotReady, 0x3A, 0x00);
            srb->DataTransferLength = 0;
            return true;
        case op::RequestSense:
            if (data == nullptr || srb->DataTransferLength < kSenseBytes) {
                srb->SrbStatus = SRB_STATUS_ERROR;
                srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
                srb->DataTransferLength = 0;
                return true;
            }
            memset(data, 0, kSenseBytes);
            data[0] = 0x70;
            data[2] = kSenseNotReady;
            // The additional length counts the bytes after byte 7: 8 + 10 gives the 18 bytes
            // returned.
            data[7] = 10;
            data[12] = 0x3A;
            srb->DataTransferLength = kSenseBytes;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return true;
        case op::Inquiry: {
            // Vital product data pages are not saved, so they need the drive. A page code without
            // the EVPD bit is an invalid field and is refused as illegal request, 24h.
            if ((srb->Cdb[1] & 1) != 0) return false;
            if (srb->Cdb[2] != 0) {
                setCheckConditionSense(srb, kSenseIllegalRequest, 0x24, 0x00);
                srb->DataTransferLength = 0;
                return true;
            }
            ULONG n = savedInquiryBytes < srb->DataTransferLength ? savedInquiryBytes : srb->DataTransferLength;
            if (data == nullptr) n = 0;
            if (n != 0) memcpy(data, savedInquiry, n);
            srb->DataTransferLength = n;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return true;
        }
        case op::StartStopUnit:
            // Starting, loading or ejecting needs power. A plain stop, with both bits clear,
            // already holds for a drive that is off and simply succeeds.
            if ((srb->Cdb[4] & 0x03) != 0) return false;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return true;
        case op::GetEventStatus: {
            if (data == nullptr) return false;
            memset(data, 0, srb->DataTransferLength);
            const UCHAR requested = srb->Cdb[4];
            UCHAR cls = 0;
            while (cls < 8 && (requested >> cls & 1) == 0) ++cls;
            UCHAR header[8] = {0, 6, 0, 0, 0, 0, 0, 0};
            // The lowest requested class is answered with no event; bit 7 says that no class is
            // available, for class 0 or an empty request. A request of 0x10 stops the search at 4,
            // so the reply starts 00 06 04, then the supported classes, and its zero event code
            // means no change.
            header[2] = cls >= 8 ? 0x80 : static_cast<UCHAR>(cls | (cls == 0 ? 0x80 : 0));
            // The class mask the drive itself last reported, or the requested mask echoed back
            // until one has been seen.
            header[3] = eventClassesSeen ? supportedEventClasses : requested;
            const ULONG n = srb->DataTransferLength < sizeof header ? srb->DataTransferLength : sizeof header;
            memcpy(data, header, n);
            srb->DataTransferLength = n;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return true;
        }
        default:
            return false;
    }
}

void ZpoddDevice::startRequest(SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
        AtapiDevice::startRequest(srb);
        return;
    }
    switch (current) {
        case ZpoddState::On:
        case ZpoddState::TrayOpen:
        case ZpoddState::MediaPresent:
        case ZpoddState::SystemInSxState:
        case ZpoddState::Off:
            break;
        // The drive is between states: the request waits in the slot, or is sent back as busy if
        // the slot is taken.
        default:
            hold(srb);
            return;
    }
    const bool off = current == ZpoddState::Off;
    const UCHAR opcode = srb->Cdb[0];
    // Answered before the check for Off, so enumerating the units never wakes the drive.
    if (opcode == op::ReportLuns) {
        answerReportLuns(srb);
        return;
    }
    if (off && answerWhileOff(srb)) return;
    // A request that counts as use stops the idle countdown while it runs; the completion routines
    // call restartTimer afterwards.
    if (!isPollingCommand(opcode) && opcode != op::RequestSense) timer.cancel();
    if (off) {
        // The request that woke the drive is the one held. It is restarted from the beginning once
        // a settled state is reached.
        powerOn();
        hold(srb);
        return;
    }
    startPacketPath(srb, &ZpoddDevice::hostCompletion);
}

void ZpoddDevice::reportUnitAttributes(SCSI_REQUEST_BLOCK* srb) {
    if ((srb->Cdb[1] & 1) != 0) return;
    const ULONG status = bay->reportUnitAttributes(4);
    if (status != STOR_STATUS_SUCCESS) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 18, "ZpoddDevice: port %u unit attributes 0x4 status 0x%x",
                  port->portNumber(), status);
    }
}

void ZpoddDevice::hostCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                 UCHAR ataError) {
    auto* self = static_cast<ZpoddDevice*>(device);
    if (self == nullptr || srb->SrbExtension == nullptr) return;
    if (self->finishPacket(srb, ataStatus, ataError)) return;
    const bool ok = (srb->SrbStatus & kSrbStatusMask) == SRB_STATUS_SUCCESS;
    const auto* data = static_cast<const UCHAR*>(srb->DataBuffer);
    bool restart = true;
    switch (srb->Cdb[0]) {
        case op::TestUnitReady:
            restart = false;
            if (ok) self->setState(ZpoddState::MediaPresent);
            break;
        case op::Inquiry:
            restart = false;
            // Only the standard Inquiry is kept, for answerWhileOff to repeat while the drive has
            // no power, and no more of it than the buffer takes.
            if (ok && (srb->Cdb[1] & 1) == 0 && data != nullptr) {
                const ULONG n = srb->DataTransferLength < kSavedInquiryBytes ? srb->DataTransferLength
                                                                             : kSavedInquiryBytes;
                memcpy(self->savedInquiry, data, n);
                self->savedInquiryBytes = n;
            }
            break;
        case op::StartStopUnit:
            if (ok && (srb->Cdb[4] & 0x02) != 0) {
                const bool load = (srb->Cdb[4] & 0x01) != 0;
                // With the load/eject bit set, the start bit decides: 0x02 opens a tray drive and
                // gives TrayOpen, 0x03 loads and gives On. Other loading mechanisms go to On
                // either way.
                self->setState(!load && self->loading == kLoadingTray ? ZpoddState::TrayOpen : ZpoddState::On);
            }
            break;
        case op::GetEventStatus:
            restart = false;
            if (ok && data != nullptr && srb->DataTransferLength >= 4) {
                self->supportedEventClasses = data[3];
                self->eventClassesSeen = true;
                // A nonzero event code means that something about the drive or medium changed, so
                // the state is determined afresh with a TEST UNIT READY.
                if (srb->DataTransferLength >= 5 && (data[4] & 0x0F) != 0) self->setState(ZpoddState::DeterminingState);
            }
            break;
        case op::ReadCapacity:
        case op::ReadDiscInformation:
        case op::ServiceActionIn16:
        case op::ReadDiscStructure:
            restart = false;
            break;
        default:
            break;
    }
    if (restart) self->restartTimer();
}

void ZpoddDevice::hostSenseCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                      UCHAR ataError) {
    auto* self = static_cast<ZpoddDevice*>(device);
    if (self == nullptr || srb->SrbExtension == nullptr) return;
    // The sense bytes are read only if fetching them succeeded, and before
    // AtapiDevice::senseCompletion takes over the request.
    const bool senseOk = (srb->SrbStatus & kSrbStatusMask) == SRB_STATUS_SUCCESS;
    if (senseOk) {
        const auto* sense = static_cast<const UCHAR*>(srb->SenseInfoBuffer);
        const UCHAR format = sense[0] & 0x7F;
        // Other sense keys from a host request say nothing about tray or medium and leave the
        // state alone.
        if ((format == 0x70 || format == 0x71) && (sense[2] & 0x0F) == kSenseNotReady) {
            self->applyNotReadySense(sense[12], sense[13], false);
        }
    }
    const UCHAR opcode = srb->Cdb[0];
    if (!isPollingCommand(opcode)) self->restartTimer();
    AtapiDevice::senseCompletion(nullptr, device, srb, ataStatus, ataError);
}
