// Drive panic recovery: a drive whose Error Recovery log (identifier 0xC1) was
// found at bring-up may report through an asynchronous event that its firmware
// panicked. The port then owns the controller, keeps the device powered, waits
// the time the drive asked for, resets the function when the drive asks for it
// and brings the controller up again; requests that were on the drive complete
// as aborted (the layers above send them again) and those that waited in the
// port go on, or fail with the drive. A drive that does not come back is
// failed, and the layers above hear of it once.
#include <string.h>

#include "nt/acpi.h"
#include "nvme/NvmePort.h"
#include "platform/EventLogWriter.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

namespace {

constexpr GUID kTraceGuid = {0x51c0a7e2, 0x3f86, 0x4b1d, {0x9e, 0x47, 0x0c, 0x5a, 0x72, 0x18, 0xb3, 0x64}};
constexpr ULONG kPanicEvent = 0x80071009;
constexpr UCHAR kResetFunction = 1u << 3;
constexpr UCHAR kPowerCycle = 1u << 4;
constexpr ULONG kStallMicroseconds = 500;
constexpr ULONG kSlotMethodInputBytes = 56;
constexpr ULONG kPowerOffMilliseconds = 50;
// How long recovery waits for another transition to give the controller back (its ready
// wait is told to end at once).
constexpr ULONG kTakeOverMilliseconds = 20'000;

// One event naming the drive by its model number (Identify Controller, 40 bytes, not
// terminated).
void panicEvent(const char* format, const UCHAR* modelField) {
    char model[41];
    memcpy(model, modelField, 40);
    model[40] = 0;
    char text[240];
    if (formatText(text, sizeof text, format, model) > 0) writeEventLogAnsi(kPanicEvent, text);
}

void stallMilliseconds(ULONG ms) {
    for (ULONG i = 0; i < ms; ++i) {
        StorPortStallExecution(kStallMicroseconds);
        StorPortStallExecution(kStallMicroseconds);
    }
}

}  // namespace

bool NvmePort::startPanicRecovery() {
    if (!errorRecoveryLogValid) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "panic reported by a drive without an Error Recovery log");
        return false;
    }
    if (isCrashdumpMode()) {
        recoverFromPanic();
        return true;
    }
    if (panicItem.queue(&NvmePort::panicWorkRoutine, this, nullptr)) return true;
    // A recovery already queued or running keeps the controller; this report adds nothing.
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "panic report while recovery is queued (work item state %u)",
              panicItem.state);
    return false;
}

void NvmePort::panicWorkRoutine(void* owner, void*) { static_cast<NvmePort*>(owner)->recoverFromPanic(); }

void NvmePort::recoverFromPanic() {
    panicEvent("Panic condition reported by drive: %s", identifyController_ + 24);
    // Another transition may be waiting on the controller: it is told to stop, and recovery
    // takes the controller when it has been given back.
    ULONG waited = 0;
    for (;;) {
        short expected = 0;
        if (__atomic_compare_exchange_n(&transitionBusy, &expected, short(1), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            break;
        }
        if (waited == 0) traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "panic: another transition owns the controller");
        registers.abortWait = 1;
        if (waited++ >= kTakeOverMilliseconds || isCrashdumpMode()) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4, "panic: the controller was never given back");
            return;
        }
        stallMilliseconds(1);
    }
    panicRecovering = 1;
    // The device stays in D0 for the whole recovery.
    panicPowerReference = 0;
    if (poFxRegistered) {
        const ULONG status = ChildPortPoFxActivateComponent(this, nullptr);
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 5, "panic: power reference taken (%u)", status);
        panicPowerReference = status == STOR_STATUS_SUCCESS ? 1 : 0;
    }
    USHORT wait;
    memcpy(&wait, errorRecoveryLog, 2);
    const UCHAR action = errorRecoveryLog[2];
    stallMilliseconds(wait);
    registers.abortWait = 0;
    state = NvmePortState::Stopping;
    if (action & kResetFunction) {
        const ULONG status = ChildPortResetPciFunction(this);
        if (status == STOR_STATUS_SUCCESS) restartAfterPanic();
        else traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 6, "panic: function reset answered %u", status);
    }
    if (state != NvmePortState::Started) {
        if ((action & kPowerCycle) && powerCycleFunction()) restartAfterPanic();
        if (state != NvmePortState::Started) restartAfterPanic();
    }
    finishPanicRecovery();
}

bool NvmePort::powerCycleFunction() {
    // The methods take no arguments: a complex input buffer of the method's name alone.
    auto slotMethod = [this](const char (&name)[5]) {
        UCHAR input[kSlotMethodInputBytes] = {};
        const ULONG signature = ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE;
        const ULONG size = kSlotMethodInputBytes;
        memcpy(input, &signature, 4);
        memcpy(input + 4, name, 4);
        memcpy(input + 8, &size, 4);
        const NTSTATUS status = ChildPortInvokeAcpiMethod(this, acpiMethodName(name), input, sizeof input, nullptr, 0);
        if (status < 0) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 12, "panic: %s answered %08x", name, static_cast<ULONG>(status));
        }
        return status >= 0;
    };
    if (!slotMethod("VPOF")) return false;
    stallMilliseconds(kPowerOffMilliseconds);
    if (!slotMethod("VPON")) return false;
    ChildPortRestorePciFunction(this);
    return true;
}

bool NvmePort::restartAfterPanic() {
    state = NvmePortState::Stopping;
    if (registers.mode != InterruptMode::MsiX && !isCrashdumpMode()) registers.write32(nvmereg::INTMS, 0xFFFFFFFF);
    const ULONG disabled = registers.disableController();
    if (disabled != NvmeRegisters::Disabled) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 8, "panic: disable answered %u", disabled);
        return false;
    }
    // What was on the drive completes as aborted; the layers above send it again.
    queues.flushAll();
    state = NvmePortState::Stopped;
    if (!(startAdminQueues() && startIoQueues())) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 9, "panic: restart ended in %s", stateName(state));
        return false;
    }
    return true;
}

void NvmePort::finishPanicRecovery() {
    if (panicPowerReference) {
        const ULONG status = ChildPortPoFxIdleComponent(this, nullptr);
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 10, "panic: power reference given back (%u)", status);
        panicPowerReference = 0;
    }
    panicRecovering = 0;
    const bool started = state == NvmePortState::Started;
    // Requests that waited in the port go on with the drive, or fail with it.
    releaseHeldRequests(!started);
    __atomic_store_n(&transitionBusy, short(0), __ATOMIC_SEQ_CST);
    if (!started) {
        registers.disableController();
        state = NvmePortState::Failed;
        failWaitingRequests();
        panicEvent("Panic condition recovery failed for drive: %s", identifyController_ + 24);
        ChildPortNotification(BusChangeDetected, this, static_cast<ULONG>(0));
        return;
    }
    NvmeCommandRecord r = adminRecord(0x02, 0xFFFFFFFF);
    r.entry.cdw10 = 0xC1 | 0x7Fu << 16;
    adminCommand.reset();
    adminCommand.setRecord(r);
    adminCommand.dataBuffer = adminPage.virtualAddress;
    adminCommand.dataLength = 512;
    if (!executeAdminCommand(&adminCommand).ok()) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 11, "panic: the Error Recovery log was not read after recovery");
        return;
    }
    memcpy(errorRecoveryLogRecovery, adminPage.virtualAddress, 512);
    panicEvent("Drive recovered from Panic condition, model: %s", identifyController_ + 24);
    const UCHAR* id = errorRecoveryLogRecovery + 4;
    char text[240];
    if (formatText(text, sizeof text, "Drive recovered from Panic condition, Panic ID: %x-%x-%x-%x-%x-%x-%x-%x", id[0],
                   id[1], id[2], id[3], id[4], id[5], id[6], id[7]) > 0) {
        writeEventLogAnsi(kPanicEvent, text);
    }
}
