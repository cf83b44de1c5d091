/*
 * Moves a port's link into Slumber and DevSleep and keeps the DevSleep timings in PxDEVSLP. Issued
 * commands start the slumber timer; its expiry asks for Slumber and then starts the DevSleep
 * timer, whose expiry asks for DevSleep. Changing the timings needs the command engine stopped, so
 * it runs either with stalls or as a phase machine that a timer or the caller steps on. An idle
 * time that cannot go in yet waits in pendingDito until the port is idle. The timer callbacks take
 * the start-I/O lock before they touch this state.
 */
#include "ahci/AhciLinkPower.h"

#include <string.h>

#include "ahci/AhciPort.h"
#include "ahci/AhciRegisters.h"
#include "ahci/AhciRegistry.h"
#include "ahci/devices/EndDevice.h"
#include "nt/miniport.h"
#include "platform/OsServices.h"
#include "platform/QueuedSpinLock.h"
#include "platform/TraceLogger.h"
#include "transport/DeviceIdentity.h"

using namespace ahcireg;

namespace {
constexpr GUID kTraceGuid = {0x8e41c2d7, 0x0f6a, 0x4b93, {0xa5, 0x3c, 0x19, 0x7e, 0xd0, 0x62, 0x4b, 0x28}};

constexpr ULONG kCap2 = 0x24;
constexpr ULONG PxDEVSLP = 0x44;
constexpr ULONG kCapPsc = 1u << 13;
constexpr ULONG kCapSsc = 1u << 14;
constexpr ULONG kCapSalp = 1u << 26;
constexpr ULONG kCap2Sds = 1u << 3;
constexpr ULONG kCap2Sadm = 1u << 4;
constexpr ULONG kCap2Deso = 1u << 5;
constexpr ULONG kCmdIccShift = 28;
constexpr ULONG kCmdIccMask = 0xFu << kCmdIccShift;
constexpr ULONG kCmdAsp = 1u << 27;
constexpr ULONG kCmdAlpe = 1u << 26;
constexpr ULONG kCmdApste = 1u << 23;
// The same field position serves two registers: in PxSSTS it holds the link's present power state,
// in PxSCTL each of its bits forbids one state.
constexpr ULONG kIpmShift = 8;
constexpr ULONG kIpmMask = 0xFu << kIpmShift;
constexpr ULONG kIpmNoPartial = 0x100;
constexpr ULONG kIpmNoSlumber = 0x200;
constexpr ULONG kIpmNoDevSleep = 0x400;
constexpr ULONG kDevSlpAdse = 1u << 0;
constexpr ULONG kDevSlpDsp = 1u << 1;
constexpr ULONG kDetoShift = 2;
constexpr ULONG kMdatShift = 10;
constexpr ULONG kDitoShift = 15;
constexpr ULONG kDmShift = 25;
constexpr ULONG kDefaultDito = 10000;
constexpr ULONG kDefaultCsDito = 300;
constexpr ULONG kDefaultDeto = 20;
constexpr ULONG kDefaultMdat = 10;
constexpr UCHAR kAtaCheckPowerMode = 0xE5;

// DITO and DM together give the idle time before DevSleep as (DM + 1) * DITO milliseconds: DITO
// 625 with DM 15 is 16 * 625 = 10000 ms.
ULONG dito(ULONG devslp) { return devslp >> kDitoShift & 0x3FF; }
ULONG dm(ULONG devslp) { return devslp >> kDmShift & 0xF; }
ULONG ipm(ULONG ssts) { return ssts >> kIpmShift & 0xF; }
}  // namespace

// A null lock makes both constructor and destructor do nothing, so the same code runs in an
// instance that has no lock.
AhciOptionalLock::AhciOptionalLock(QueuedSpinLock* lock) : held(lock) {
    if (held != nullptr) held->acquire(&handle);
}

AhciOptionalLock::~AhciOptionalLock() {
    if (held != nullptr) held->release(&handle);
}

void AhciLinkPower::SlumberTimer::onExpired() {
    AhciOptionalLock guard(linkPower->startIoLock);
    linkPower->onSlumberIdle();
}

void AhciLinkPower::DevSleepTimer::onExpired() {
    AhciOptionalLock guard(linkPower->startIoLock);
    linkPower->setLinkToDevSlp();
}

void AhciLinkPower::DevSleepEntryTimer::onExpired() {
    AhciOptionalLock guard(linkPower->startIoLock);
    linkPower->finishDevSleepEntry();
}

AhciLinkPower::AhciLinkPower(AhciPort* owner, PlatformTimerList* timers)
    : port(owner),
      slumberTimer(this, timers),
      devSleepTimer(this, timers),
      devSleepEntryTimer(this, timers),
      idleTimeTimer(this, timers) {}

void AhciLinkPower::bind(const AhciRegistrySettings* s, QueuedSpinLock* lock, bool dumpInstance) {
    settings = s;
    startIoLock = lock;
    dump = dumpInstance;
}

// Forgets all timers, phases and pending values without touching a register. devSlpWasOn goes too,
// so a later restoreAfterRecovery does not turn DevSleep back on.
void AhciLinkPower::reset() {
    slumberTimer.cancel();
    devSleepTimer.cancel();
    devSleepEntryTimer.cancel();
    entryPending = false;
    idleTimeTimer.cancel();
    idlePhase = IdlePhase::None;
    setupPhase = SetupPhase::None;
    pendingDito = 0;
    devSlpWasOn = false;
}

// The -1 for a port number beyond the table counts as "not set". The timing code then falls
// through to its next source, while the switches compared with 0 read it as on.
LONG AhciLinkPower::portSetting(const LONG* values) const {
    const UCHAR p = port->number();
    return p < kAhciMaxPorts ? values[p] : -1;
}

bool AhciLinkPower::removableOrExternal() const { return (port->read(PxCMD) & (kCmdHpcp | kCmdEsp)) != 0; }

// Presence can be noticed in two ways: a mechanical switch, which needs both the HBA capability
// and the port's own bit, or cold presence detection on the port. A removable or external port
// with neither counts as silent.
bool AhciLinkPower::hotPlugWithoutPresenceDetection() const {
    const ULONG cmd = port->read(PxCMD);
    const bool presence = ((port->hbaCapabilities() & kCapSmps) != 0 && (cmd & kCmdMpsp) != 0) || (cmd & kCmdCpd) != 0;
    return removableOrExternal() && !presence;
}

bool AhciLinkPower::deviceSupportsDevSleep() const { return device != nullptr && device->devSleepFeature.supported; }

// The drive's key in the DevSleep lists: its serial number as text.
void AhciLinkPower::driveKey(char* key) const {
    memset(key, 0, 21);
    const UCHAR* id = device != nullptr ? device->identifyData() : nullptr;
    // The serial number begins at IDENTIFY word 10, which is byte 20, and has 20 characters, so
    // key must hold 21 bytes with the terminator. Without identify data the key stays an empty
    // string.
    if (id != nullptr) transport::copyAtaString(key, id + 2 * 10, 20);
    key[20] = 0;
}

LONG AhciLinkPower::listValue(const void* list) const {
    char key[21];
    driveKey(key);
    return AhciDriveTimingList::lookup(key, static_cast<const AhciDriveTimingList*>(list));
}

ULONG AhciLinkPower::currentIdleMs() const {
    const ULONG devslp = port->read(PxDEVSLP);
    return (dm(devslp) + 1) * dito(devslp);
}

// ---------------------------------------------------------------- discovery

void AhciLinkPower::configureLpm() {
    // The mask also lifts the ban on DevSleep; beginDevSlpConfiguration sets that ban again where
    // it is needed.
    ULONG sctl = port->read(PxSCTL) & ~kIpmMask;
    ULONG cmd = port->read(PxCMD) & ~(kCmdAlpe | kCmdIccMask);
    const ULONG cap = port->hbaCapabilities();
    hostInitiated = false;
    if (!hotPlugWithoutPresenceDetection()) {
        // Leaves both registers as they were, since nothing has been written yet.
        if (device == nullptr) return;
        if ((cap & kCapPsc) == 0) sctl |= kIpmNoPartial;
        if ((cap & kCapSsc) == 0) sctl |= kIpmNoSlumber;
        const bool linkStates = (cap & (kCapPsc | kCapSsc)) != 0;
        // Host-initiated power management needs the drive, the port's setting, at least one
        // low-power link state and the HBA's aggressive mode together. If one is lacking, the
        // drive may still start transitions itself, and only when that is ruled out too are both
        // states forbidden.
        if (device->supportsHipm() && portSetting(settings->hipm) != 0 && linkStates && (cap & kCapSalp) != 0) {
            const LONG sipm = portSetting(settings->sipm);
            // A zero here keeps commandsIssued from starting the slumber timer, although the HBA
            // may still lower the link by itself.
            slumberIdle = sipm > 0 ? static_cast<ULONG>(sipm) : 0;
            cmd |= kCmdAlpe;
            hostInitiated = true;
        } else if (!device->supportsDipm() || portSetting(settings->dipm) == 0 || !linkStates) {
            sctl |= kIpmNoPartial | kIpmNoSlumber;
        }
    } else {
        // A drive that may leave without notice must not sleep behind a silent link.
        sctl |= kIpmNoPartial | kIpmNoSlumber;
    }
    port->writePxCmd(cmd);
    port->write(PxSCTL, sctl);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1, "AhciLinkPower: port %u PxCMD 0x%x PxSCTL 0x%x idle %u ms",
              port->number(), cmd, sctl, slumberIdle);
}

// Tells whether the HBA may enter DevSleep on its own now. That differs from isDevSlpAllowed,
// which asks whether settings and hardware permit DevSleep at all and does not look at ADSE.
bool AhciLinkPower::isDevSlpEnabled() const {
    return (port->readHba(kCap2) & kCap2Sds) != 0 && (port->read(PxDEVSLP) & kDevSlpAdse) != 0 &&
           (port->read(PxSCTL) & (kIpmNoSlumber | kIpmNoDevSleep)) == 0;
}

bool AhciLinkPower::isDevSlpAllowed() const {
    const ULONG cap2 = port->readHba(kCap2);
    // All three CAP2 bits must be set, not just one: DevSleep support, aggressive DevSleep
    // management and entry from Slumber only. The last fits setLinkToDevSlp, which starts from
    // Slumber alone.
    return settings != nullptr && settings->deviceSleep != 0 && portSetting(settings->devSlp) != 0 &&
           (cap2 & (kCap2Sds | kCap2Sadm | kCap2Deso)) == (kCap2Sds | kCap2Sadm | kCap2Deso) &&
           (port->read(PxDEVSLP) & kDevSlpDsp) != 0 && !removableOrExternal();
}

void AhciLinkPower::configureDevSlp(bool connectedStandby) { beginDevSlpConfiguration(connectedStandby, false); }

// Returns true only while a paced change is unfinished; the caller must then keep calling
// continueDevSlpConfiguration until it returns false. With paced false everything is done on
// return, at the price of stalling for the engine.
bool AhciLinkPower::beginDevSlpConfiguration(bool connectedStandby, bool paced) {
    setupPhase = SetupPhase::None;
    inConnectedStandby = connectedStandby;
    const bool dsp = (port->readHba(kCap2) & kCap2Sds) != 0 && (port->read(PxDEVSLP) & kDevSlpDsp) != 0;
    if (portSetting(settings->devSlp) != 0 && isDevSlpAllowed() && settings->deviceSleep != 0) {
        // Both 0 and -1 mean that the firmware made no setting, so the driver goes on to its own.
        if (settings->deviceSleepBiosConfig != 0 && settings->deviceSleepBiosConfig != -1) {
            // The firmware set DevSleep up for this platform: kept as it is.
        } else if (device != nullptr &&
                   ((port->read(PxSCTL) & kIpmNoSlumber) != 0 || !deviceSupportsDevSleep())) {
            // DevSleep is entered from Slumber, so a link that may not reach Slumber, or a drive
            // without the feature, gets DevSleep forbidden as well.
            if (dsp) port->write(PxSCTL, port->read(PxSCTL) | kIpmNoDevSleep);
        } else if (device != nullptr) {
            // The timings go in with the engine stopped.
            const ULONG cmd = port->read(PxCMD);
            if (paced) {
                // The engine's half second to stop or start is waited for by
                // the caller's timer, not stalled through.
                setupOldCmd = cmd;
                setupInConnectedStandby = connectedStandby;
                if ((cmd & kCmdSt) != 0) port->writePxCmdNoWait(cmd & ~kCmdSt);
                enterSetupPhase(SetupPhase::EngineStopping);
                return continueDevSlpConfiguration();
            }
            if ((cmd & kCmdSt) != 0) {
                port->writePxCmd(cmd & ~kCmdSt);
                port->waitForCommandRunning(false);
            }
            writeDevSlpTimings(connectedStandby);
            // An engine that was stopped before stays stopped. PxCMD is read afresh so that bits
            // changed meanwhile are kept.
            if ((cmd & kCmdSt) != 0) {
                port->writePxCmd(port->read(PxCMD) | kCmdSt);
                port->waitForCommandRunning(true);
            }
        }
    } else {
        // Passing false keeps restoreAfterRecovery from bringing back a DevSleep that the settings
        // rule out.
        disableDevSlp(false);
        if (dsp) port->write(PxSCTL, port->read(PxSCTL) | kIpmNoDevSleep);
    }
    traceDevSlpConfiguration();
    return false;
}

void AhciLinkPower::enterSetupPhase(SetupPhase phase) {
    setupPhase = phase;
    // The factor 10000 turns milliseconds into 100 ns units. Each phase gets a deadline of its
    // own, so a slow stop does not shorten the time for the start.
    setupDeadline = getOsServices()->queryTime(nullptr) + static_cast<LONG64>(kEngineWaitMs) * 10000;
}

bool AhciLinkPower::continueDevSlpConfiguration() {
    // An engine there within a few microseconds costs no timer round; the
    // look stays far below what one DPC may stall.
    ULONG graceUs = kIdleLookGraceUs;
    for (;;) {
        // As the stalled waits do, an engine that overran its time is gone on from.
        const bool late = getOsServices()->queryTime(nullptr) >= setupDeadline;
        switch (setupPhase) {
            case SetupPhase::None:
                return false;
            case SetupPhase::EngineStopping:
                // This break leaves only the switch and falls to the stall or the return below.
                // The continue further down goes straight to the next phase, where the deadline is
                // looked at anew.
                if ((port->read(PxCMD) & kCmdCr) != 0 && !late) break;
                writeDevSlpTimings(setupInConnectedStandby);
                if ((setupOldCmd & kCmdSt) == 0) {
                    endDevSlpConfiguration();
                    return false;
                }
                port->writePxCmd(port->read(PxCMD) | kCmdSt);
                enterSetupPhase(SetupPhase::EngineStarting);
                continue;
            case SetupPhase::EngineStarting:
                if ((port->read(PxCMD) & kCmdCr) == 0 && !late) break;
                endDevSlpConfiguration();
                return false;
        }
        if (graceUs != 0) {
            StorPortStallExecution(kIdleLookStepUs);
            graceUs -= kIdleLookStepUs;
            continue;
        }
        // True tells the caller that the engine is not there yet and that it must call again.
        return true;
    }
}

void AhciLinkPower::endDevSlpConfiguration() {
    setupPhase = SetupPhase::None;
    traceDevSlpConfiguration();
}

void AhciLinkPower::writeDevSlpTimings(bool connectedStandby) {
    // ADSE goes off before the timings change, so the HBA does not start a DevSleep entry on
    // half-changed values. The final write turns it on again.
    port->write(PxDEVSLP, port->read(PxDEVSLP) & ~kDevSlpAdse);
    // The most specific source wins: the list entry for this drive, then the port's setting, then
    // the default. A negative value means "no entry". Zero is a real idle time here, while for
    // DETO and MDAT below it is replaced by the default.
    LONG idle = listValue(connectedStandby ? &settings->csDeviceSleepIdleTimeout : &settings->deviceSleepIdleTimeout);
    if (idle < 0) idle = connectedStandby ? portSetting(settings->devSlpDitoSmall) : portSetting(settings->devSlpDito);
    if (idle < 0) idle = static_cast<LONG>(connectedStandby ? kDefaultCsDito : kDefaultDito);
    LONG deto = listValue(&settings->deviceSleepExitTimeout);
    if (deto < 0) deto = portSetting(settings->devSlpDeto);
    if (deto < 0) deto = device->devSlpExitTimeout();
    if (deto == 0) deto = kDefaultDeto;
    LONG mdat = listValue(&settings->minimumDeviceSleepAssertionTime);
    if (mdat < 0) mdat = portSetting(settings->devSlpMdat);
    if (mdat < 0) mdat = device->devSlpMinAssertTime();
    if (mdat == 0) mdat = kDefaultMdat;
    // The idle time goes in with the engine stopped and nothing outstanding.
    pendingDito = 0;
    ULONG devslp = port->read(PxDEVSLP);
    const ULONG multiplier = dm(devslp) + 1;
    ULONG ms = static_cast<ULONG>(idle) < kMaxIdleMs ? static_cast<ULONG>(idle) : kMaxIdleMs;
    // DM stays as it is and only DITO is computed. Within the cap, 10000 ms with DM 15 gives 10000
    // / 16 = 625; a result that does not fit the 10-bit field becomes kMaxDito.
    ULONG value = ms / multiplier;
    if (value >= 1024) value = kMaxDito;
    devslp &= ~((0x3FFu << kDitoShift) | (0xFFu << kDetoShift) | (0x1Fu << kMdatShift));
    // The masks keep an oversized DETO or MDAT from spilling into the neighbouring field.
    devslp |= value << kDitoShift | (static_cast<ULONG>(deto) & 0xFF) << kDetoShift |
              (static_cast<ULONG>(mdat) & 0x1F) << kMdatShift | kDevSlpAdse;
    port->write(PxDEVSLP, devslp);
}

// More than a trace: it also refreshes devSleepIdle from what the register now holds, so it must
// run even when tracing is off.
void AhciLinkPower::traceDevSlpConfiguration() {
    const ULONG devslp = port->read(PxDEVSLP);
    devSleepIdle = (dm(devslp) + 1) * dito(devslp);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 2,
              "AhciLinkPower: port %u DITO %u DM %u idle %u ms DETO %u MDAT %u ADSE %u DSP %u", port->number(),
              dito(devslp), dm(devslp), devSleepIdle, devslp >> kDetoShift & 0xFF, devslp >> kMdatShift & 0x1F,
              devslp & kDevSlpAdse, devslp >> 1 & 1);
}

void AhciLinkPower::disableDevSlp(bool remember) {
    // A DevSleep request still waiting for the link holds ADSE off only to
    // give it back: DevSleep counts as on, and the request must not give it back.
    const bool entering = entryPending;
    devSleepEntryTimer.cancel();
    entryPending = false;
    if (idlePhase != IdlePhase::None) {
        // Recovery restarts the engine itself; the port's requests go on with it.
        if (idlePhase == IdlePhase::DriveAnswering) port->write(PxIE, idleSavedIe);
        idlePhase = IdlePhase::None;
        idleTimeTimer.cancel();
        // Balances the holdIssue of beginIdleTimeChange, as endIdleTimeChange will no longer run
        // for this change.
        port->releaseIssue();
    }
    // A second call finds ADSE already off and returns here, so the devSlpWasOn noted by the first
    // call survives.
    if (!entering && !isDevSlpEnabled()) {
        traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 3, "AhciLinkPower: port %u DevSleep already off", port->number());
        return;
    }
    devSleepTimer.cancel();
    // PxDEVSLP changes only with the engine stopped; ADSE is the one bit that
    // does not, as it only stops the HBA's own entry.
    port->write(PxDEVSLP, port->read(PxDEVSLP) & ~kDevSlpAdse);
    // A link already asleep does not wake because ADSE went off; it has to be asked for Active.
    if (ipm(port->read(PxSSTS)) == kIpmDevSleep) {
        port->write(PxCMD, (port->read(PxCMD) & ~kCmdIccMask) | kIpmActive << kCmdIccShift);
    }
    devSlpWasOn = remember;
}

void AhciLinkPower::restoreAfterRecovery() {
    if (!devSlpWasOn) return;
    // Cleared first so that one recovery gives ADSE back once; a later call changes nothing unless
    // disableDevSlp noted DevSleep again.
    devSlpWasOn = false;
    port->write(PxDEVSLP, port->read(PxDEVSLP) | kDevSlpAdse);
}

// ---------------------------------------------------------------- the engine

void AhciLinkPower::commandsIssued() {
    // In connected standby the HBA is set to take the link down by itself, so no timer is needed.
    // The crash-dump instance has none to use.
    if (dump || inConnectedStandby || !hostInitiated || slumberIdle == 0) return;
    slumberTimer.start(slumberIdle);
}

// Puts in an idle time that had to wait. Zero means nothing is pending, and a port with commands
// outstanding or a busy drive is left for the next idle moment.
void AhciLinkPower::portIdle() {
    if (pendingDito == 0 || port->outstandingCount() != 0) return;
    if ((port->read(PxTFD) & kTfdBsy) != 0) return;
    updateDeviceSleepIdleTimeout(pendingDito, inConnectedStandby);
}

// ---------------------------------------------------------------- link states

LONG AhciLinkPower::setLinkToSlumber() {
    const ULONG state = ipm(port->read(PxSSTS));
    if (state == kIpmSlumber) return kIpmSlumber;
    if (state != kIpmPartial) return -1;
    if (hotPlugWithoutPresenceDetection()) return -1;
    const ULONG cmd = port->read(PxCMD);
    // Steps aside when another link request is still in progress, when aggressive power management
    // is off, or when the HBA moves to Slumber by itself through ASP or the automatic
    // Partial-to-Slumber transition.
    if ((cmd & kCmdIccMask) != 0 || (cmd & kCmdAlpe) == 0 || (cmd & kCmdAsp) != 0 || (cmd & kCmdApste) != 0) {
        return -1;
    }
    // Partial goes to Slumber through Active.
    port->write(PxCMD, (cmd & ~kCmdIccMask) | kIpmActive << kCmdIccShift);
    // Both loops look ten times with 10 us between, so the whole call stalls for at most about 200
    // us.
    for (ULONG poll = 0; poll < 10; ++poll) {
        const ULONG now = ipm(port->read(PxSSTS));
        // The link may pass to a low state by itself. The Active request is then withdrawn so that
        // it does not wake the link again.
        if (now >= kIpmSlumber) {
            port->write(PxCMD, port->read(PxCMD) & ~kCmdIccMask);
            return static_cast<LONG>(now);
        }
        if (now == kIpmActive) {
            // A command that came in while the link was waking needs it Active, so Slumber is not
            // asked for.
            if ((port->read(PxCI) | port->read(PxSACT)) != 0) return -1;
            port->write(PxCMD, (port->read(PxCMD) & ~kCmdIccMask) | kIpmSlumber << kCmdIccShift);
            ULONG last = now;
            for (ULONG wait = 0; wait < 10; ++wait) {
                last = ipm(port->read(PxSSTS));
                if (last >= kIpmSlumber) break;
                StorPortStallExecution(10);
            }
            return static_cast<LONG>(last);
        }
        StorPortStallExecution(10);
    }
    return -1;
}

void AhciLinkPower::onSlumberIdle() {
    if (setLinkToSlumber() != static_cast<LONG>(kIpmSlumber) || !isDevSlpAllowed()) return;
    devSleepIdle = currentIdleMs();
    // An idle time of zero starts no timer, so DevSleep is then not requested from here.
    if (!isDevSlpAllowed() || !deviceSupportsDevSleep() || devSleepIdle == 0) return;
    // A timer already queued is started with its own period again instead of the value just read.
    devSleepTimer.start(devSleepTimer.queued() ? devSleepTimer.period : devSleepIdle);
}

void AhciLinkPower::setLinkToDevSlp() {
    if (entryPending || ipm(port->read(PxSSTS)) != kIpmSlumber || !isDevSlpAllowed() || !deviceSupportsDevSleep() ||
        (port->read(PxCMD) & kCmdIccMask) != 0) {
        return;
    }
    // ADSE is held off while software asks for DevSleep through PxCMD, and entryPending records
    // that finishDevSleepEntry owes it back.
    port->write(PxDEVSLP, port->read(PxDEVSLP) & ~kDevSlpAdse);
    port->write(PxCMD, (port->read(PxCMD) & ~kCmdIccMask) | kIpmDevSleep << kCmdIccShift);
    entryPending = true;
    if (dump) {
        // The crash-dump instance has no timer to come back with.
        for (ULONG waited = 0; waited < kDevSleepEntryMs * 1000; waited += 10) {
            if (ipm(port->read(PxSSTS)) >= kIpmDevSleep) break;
            StorPortStallExecution(10);
        }
        finishDevSleepEntry();
        return;
    }
    // This runs in the DevSleep timer's DPC: a link that is not there at
    // once gets its millisecond from a timer rather than from stalls.
    if (ipm(port->read(PxSSTS)) >= kIpmDevSleep) {
        finishDevSleepEntry();
        return;
    }
    devSleepEntryTimer.start(kDevSleepEntryMs);
}

void AhciLinkPower::finishDevSleepEntry() {
    // The flag makes a late timer harmless: when disableDevSlp has cleared it, ADSE is not turned
    // on again. Otherwise ADSE comes back whether or not the link reached DevSleep.
    if (!entryPending) return;
    entryPending = false;
    port->write(PxDEVSLP, port->read(PxDEVSLP) | kDevSlpAdse);
}

// Replaces only DITO and keeps the other bits, ADSE among them. The division rounds down: 300 ms
// with DM 15 gives 300 / 16 = 18, an effective 16 * 18 = 288 ms.
ULONG AhciLinkPower::idleTimeValue(ULONG devslp, ULONG ms) const {
    ULONG value = (ms < kMaxIdleMs ? ms : kMaxIdleMs) / (dm(devslp) + 1);
    if (value >= 1024) value = kMaxDito;
    return (devslp & ~(0x3FFu << kDitoShift)) | value << kDitoShift;
}

// Returns 0 without a drive, the present PxDEVSLP when the change is put off or not needed, and
// otherwise the new value. A returned new value may not be in the register yet, because the paced
// path can still be waiting for the engine.
ULONG AhciLinkPower::updateDeviceSleepIdleTimeout(ULONG ms, bool connectedStandby) {
    if (device == nullptr) return 0;
    const ULONG devslp = port->read(PxDEVSLP);
    if (port->outstandingCount() != 0 || idlePhase != IdlePhase::None) {
        // Only the latest request is kept; a later one overwrites it.
        pendingDito = ms;
        return devslp;
    }
    pendingDito = 0;
    const ULONG multiplier = dm(devslp) + 1;
    // An equal DITO saves stopping the engine for nothing.
    if (dito(devslp) == ms / multiplier) return devslp;
    const ULONG cmd = port->read(PxCMD);
    const ULONG written = idleTimeValue(devslp, ms);
    if (pacesIdleTimeChange()) {
        idleOldCmd = cmd;
        idleWritten = written;
        idleInConnectedStandby = connectedStandby;
        beginIdleTimeChange();
        return written;
    }
    if ((cmd & kCmdSt) != 0) {
        port->writePxCmd(cmd & ~kCmdSt);
        port->waitForCommandRunning(false);
    }
    port->write(PxDEVSLP, devslp & ~kDevSlpAdse);
    port->write(PxDEVSLP, written);
    // The old PxCMD still has its start bit if the engine ran, so this write restarts it. The
    // interface control bits are masked out so that an old link request is not repeated.
    port->write(PxCMD, cmd & ~kCmdIccMask);
    if ((cmd & kCmdSt) != 0) {
        port->waitForCommandRunning(true);
        if (connectedStandby) {
            // A command through the link tells the drive the new timing at once.
            const ULONG ie = port->read(PxIE);
            port->write(PxIE, 0);
            ULONG status = 0;
            if (issueCheckPowerMode()) port->pollInternalCommandTimed(&status, kDriveAnswerMs);
            // PxIS is cleared by writing ones, so writing back what was read acknowledges the
            // polled command before interrupts are let through again.
            port->write(PxIS, port->read(PxIS));
            port->write(PxIE, ie);
        }
    }
    devSleepIdle = (dm(written) + 1) * dito(written);
    return written;
}

bool AhciLinkPower::issueCheckPowerMode() {
    UCHAR fis[20] = {};
    // A 20-byte register FIS from host to device (0x27); 0x80 marks it as carrying a command
    // rather than a control change.
    fis[0] = 0x27;
    fis[1] = 0x80;
    fis[2] = kAtaCheckPowerMode;
    return port->issueInternalCommand(fis, 0, 0);
}

// The change comes from the command engine's completion path and from
// connected standby, both under the start-I/O lock at DISPATCH_LEVEL, where
// the engine's half second to stop or start cannot be stalled through.
bool AhciLinkPower::pacesIdleTimeChange() const {
    return !dump && idleTimeTimer.list != nullptr && KeGetCurrentIrql() >= DISPATCH_LEVEL;
}

void AhciLinkPower::IdleTimeTimer::onExpired() {
    AhciOptionalLock guard(linkPower->startIoLock);
    linkPower->continueIdleTimeChange();
}

void AhciLinkPower::enterIdlePhase(IdlePhase phase, ULONG limitMs) {
    idlePhase = phase;
    idlePhaseDeadline = getOsServices()->queryTime(nullptr) + static_cast<LONG64>(limitMs) * 10000;
}

void AhciLinkPower::beginIdleTimeChange() {
    // Nothing is outstanding; what comes meanwhile waits in the ring, as
    // the engine is stopped and slot 0 may carry the drive's command.
    port->holdIssue();
    if ((idleOldCmd & kCmdSt) != 0) port->writePxCmdNoWait(idleOldCmd & ~kCmdSt);
    enterIdlePhase(IdlePhase::EngineStopping, kEngineWaitMs);
    // Called directly, so a quick engine can finish the whole change before this returns, without
    // a timer round.
    continueIdleTimeChange();
}

void AhciLinkPower::continueIdleTimeChange() {
    // An engine or drive that is there within a few microseconds is not sent
    // round a timer; the look stays far below what one DPC may stall.
    ULONG graceUs = kIdleLookGraceUs;
    for (;;) {
        // As the stalled waits do, an engine or drive that overran its time is gone on from.
        const bool late = getOsServices()->queryTime(nullptr) >= idlePhaseDeadline;
        switch (idlePhase) {
            case IdlePhase::None:
                return;
            case IdlePhase::EngineStopping:
                if ((port->read(PxCMD) & kCmdCr) != 0 && !late) break;
                // Reached with the engine stopped or out of time: ADSE goes off, the new value
                // goes in, and only then does PxCMD restart the engine.
                port->write(PxDEVSLP, port->read(PxDEVSLP) & ~kDevSlpAdse);
                port->write(PxDEVSLP, idleWritten);
                port->write(PxCMD, idleOldCmd & ~kCmdIccMask);
                if ((idleOldCmd & kCmdSt) == 0) {
                    endIdleTimeChange();
                    return;
                }
                enterIdlePhase(IdlePhase::EngineStarting, kEngineWaitMs);
                continue;
            case IdlePhase::EngineStarting:
                if ((port->read(PxCMD) & kCmdCr) == 0 && !late) break;
                if (!idleInConnectedStandby) {
                    endIdleTimeChange();
                    return;
                }
                idleSavedIe = port->read(PxIE);
                port->write(PxIE, 0);
                // If the command cannot be issued, the same finish still runs, because PxIE is
                // already 0 and issuing is still held.
                if (!issueCheckPowerMode()) {
                    finishDriveAnswer();
                    return;
                }
                enterIdlePhase(IdlePhase::DriveAnswering, kDriveAnswerMs);
                continue;
            case IdlePhase::DriveAnswering: {
                ULONG status = 0;
                // One look (no stall): the drive answered, failed, or has time left.
                if (port->pollInternalCommandTimed(&status, 0) == -1 && !late) break;
                finishDriveAnswer();
                return;
            }
        }
        if (graceUs != 0) {
            StorPortStallExecution(kIdleLookStepUs);
            graceUs -= kIdleLookStepUs;
            continue;
        }
        // The wait goes on from a timer one millisecond later, with phase and deadline kept in the
        // object.
        idleTimeTimer.start(1);
        return;
    }
}

void AhciLinkPower::finishDriveAnswer() {
    port->write(PxIS, port->read(PxIS));
    port->write(PxIE, idleSavedIe);
    endIdleTimeChange();
}

void AhciLinkPower::endIdleTimeChange() {
    // Finished in full before it reads as over.
    devSleepIdle = (dm(idleWritten) + 1) * dito(idleWritten);
    idleTimeTimer.cancel();
    // The phase must read None before the two calls below: with a change still marked as running,
    // updateDeviceSleepIdleTimeout would only put the pending time off again.
    idlePhase = IdlePhase::None;
    port->releaseIssue();
    // A time asked for meanwhile goes in now, when the port is still idle.
    if (pendingDito != 0) portIdle();
}

// ---------------------------------------------------------------- connected standby

void AhciLinkPower::enterConnectedStandby(bool readyInD0) {
    inConnectedStandby = true;
    if (device == nullptr || port->mode() == AhciPortMode::NoDeviceFound) return;
    setMsEntryDevSlpConfig(readyInD0);
    // One permitted state, Partial or Slumber, is enough; only a link with both forbidden is
    // skipped.
    if (device->supportsHipm() && portSetting(settings->hipm) != 0 &&
        (port->read(PxSCTL) & (kIpmNoPartial | kIpmNoSlumber)) != (kIpmNoPartial | kIpmNoSlumber) &&
        (port->hbaCapabilities() & kCapSalp) != 0) {
        // Straight into Slumber whenever the link goes idle.
        const ULONG cmd = port->read(PxCMD) & ~kCmdIccMask;
        savedPxCmd = cmd;
        port->write(PxCMD, cmd | kCmdAlpe | kCmdAsp);
    }
    // The software timers stop for the length of standby. commandsIssued does not start the
    // slumber timer again until exitConnectedStandby clears the flag.
    devSleepTimer.cancel();
    slumberTimer.cancel();
}

void AhciLinkPower::exitConnectedStandby(bool readyInD0) {
    inConnectedStandby = false;
    if (port->mode() == AhciPortMode::NoDeviceFound) return;
    if (device != nullptr) {
        setMsExitDevSlpConfig(readyInD0);
        if (savedPxCmd != 0) {
            // Only ALPE and ASP come from the saved value; the other bits are those of now, since
            // the engine and the port may have changed during standby.
            const ULONG cmd = port->read(PxCMD) & ~(kCmdIccMask | kCmdAlpe | kCmdAsp);
            port->write(PxCMD, cmd | (savedPxCmd & (kCmdAlpe | kCmdAsp)));
            savedPxCmd = 0;
        }
    }
    if (slumberIdle != 0 && hostInitiated) slumberTimer.start(slumberIdle);
}

void AhciLinkPower::writeIdleWhenIdle() {
    if (port->outstandingCount() == 0 && (port->read(PxTFD) & kTfdBsy) == 0) {
        updateDeviceSleepIdleTimeout(pendingDito, inConnectedStandby);
        // A change still under way keeps this one pending for its end.
        if (idlePhase == IdlePhase::None) pendingDito = 0;
    }
}

void AhciLinkPower::setMsEntryDevSlpConfig(bool readyInD0) {
    if (csDevSlpApplied || device == nullptr) return;
    if (isDevSlpEnabled() && settings->deviceSleepCs != 0) {
        // Returning without setting csDevSlpApplied lets a later call try again once the port is
        // ready.
        if (!readyInD0) {
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 4, "AhciLinkPower: port %u not ready for standby timing",
                      port->number());
            return;
        }
        LONG ms = listValue(&settings->csDeviceSleepIdleTimeout);
        if (ms < 0) ms = portSetting(settings->devSlpDitoSmall);
        if (ms < 0) ms = kDefaultCsDito;
        pendingDito = static_cast<ULONG>(ms);
        const ULONG devslp = port->read(PxDEVSLP);
        // Standby may only shorten the idle time. With DM 15 and DITO 625, 300 ms gives 18, which
        // is below 625 and goes in; an equal or longer time is dropped.
        if (pendingDito / (dm(devslp) + 1) < dito(devslp)) {
            savedPxDevSlp = devslp;
            writeIdleWhenIdle();
            port->write(PxDEVSLP, port->read(PxDEVSLP) | kDevSlpAdse);
        } else {
            pendingDito = 0;
        }
    }
    csDevSlpApplied = true;
}

void AhciLinkPower::setMsExitDevSlpConfig(bool readyInD0) {
    if (!csDevSlpApplied) return;
    if (isDevSlpEnabled() && settings->deviceSleepCs != 0) {
        if (!readyInD0) {
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 5, "AhciLinkPower: port %u not ready to restore timing",
                      port->number());
            return;
        }
        if (savedPxDevSlp != 0) {
            // Turns the register value saved at entry back into milliseconds, as the update
            // expects: DM 15 and DITO 625 give 10000. If the port is busy, the value stays pending
            // for portIdle.
            pendingDito = (dm(savedPxDevSlp) + 1) * dito(savedPxDevSlp);
            writeIdleWhenIdle();
        }
    }
    csDevSlpApplied = false;
}
