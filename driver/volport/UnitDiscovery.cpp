#include "volport/UnitDiscovery.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "platform/CdbFields.h"
#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "volport/ConcatenationMetadata.h"
#include "volport/InternalRequest.h"
#include "volport/Trace.h"
#include "volport/VolPort.h"
#include "volport/Volume.h"

namespace volport {

namespace {

constexpr ULONG kDiscoveryTimeoutSeconds = 30;
constexpr ULONG kControlLinkKind = 0x80000D01;
constexpr ULONG kControlNvmeIds = 0x80000D04;
constexpr ULONG kControlPciLocation = 0x80000D05;
constexpr ULONG kControlIdentifyController = 0xF0002800;
constexpr UCHAR kSecurityProtocolIn = 0xA2;
constexpr UCHAR kAtaPassThrough16 = 0x85;
constexpr UCHAR kAtaIdentifyDevice = 0xEC;
constexpr UCHAR kProtocolAtaSecurity = 0xEF;
constexpr UCHAR kProtocolTcgDiscovery = 0x01;

ULONG be32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}
ULONG64 be64(const UCHAR* p) { return static_cast<ULONG64>(be32(p)) << 32 | be32(p + 4); }
USHORT le16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
ULONG le32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}

UCHAR* payloadOf(UCHAR* reply) { return reply + sizeof(SRB_IO_CONTROL); }

bool isSet(const UCHAR* bits, ULONG index) { return (bits[index / 8] & (1u << (index % 8))) != 0; }
void setBit(UCHAR* bits, ULONG index) { bits[index / 8] = static_cast<UCHAR>(bits[index / 8] | 1u << (index % 8)); }
void clearBit(UCHAR* bits, ULONG index) {
    bits[index / 8] = static_cast<UCHAR>(bits[index / 8] & ~(1u << (index % 8)));
}

}  // namespace

void UnitDiscovery::init(VolPort* owner) {
    memset(lunList, 0xFF, sizeof(lunList));
    lunCount = 0;
    lunIndex = 0;
    scanningLuns = 0;
    port = owner;
    request = nullptr;
    rescanRequested = 0;
    new (&retryTimer) RetryTimer(owner->context != nullptr ? &owner->context->timers : nullptr, this);
    // Without a timer the crash-dump instance would wait for a BUSY target for ever.
    retryTimer.runInlineInCrashdump = 1;
    continueCall.prepare(continueScan, owner, this, nullptr);
    if (getOsServices() != nullptr) {
        getOsServices()->initializeDpc(&continueCall);
    }
}

void UnitDiscovery::destroy() { retryTimer.cancel(); }

void UnitDiscovery::start() {
    // One scan at a time: a start that meets a running scan only asks the scan to run again.
    ULONG current = static_cast<ULONG>(port->currentState());
    for (;;) {
        if (current == static_cast<ULONG>(VolPortState::Enumerating) || running()) {
            __atomic_store_n(&rescanRequested, 1, __ATOMIC_SEQ_CST);
            VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::UnitDiscovery::start rescan requested");
            return;
        }
        if (__atomic_compare_exchange_n(&port->state, &current, static_cast<ULONG>(VolPortState::Enumerating), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            break;
        }
    }
    const auto previous = static_cast<VolPortState>(current);
    if (port->adapterReferenceAtDiscovery == 0) {
        const ULONG status = port->powerTable.activateComponent(nullptr, 0);
        port->adapterReferenceAtDiscovery = (status == STOR_STATUS_SUCCESS || status == STOR_STATUS_BUSY) ? 1 : 0;
    }
    __atomic_store_n(&rescanRequested, 0, __ATOMIC_SEQ_CST);
    busyRetries = 0;
    busyRounds = 0;
    revisiting = 0;
    memset(setAside, 0, sizeof(setAside));
    if (!takeRequest()) {
        // Left Enumerating, the adapter would answer every host request BUSY: the next
        // bus change starts discovery again.
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::UnitDiscovery::start no internal request free");
        port->setState(previous);
        return;
    }
    path = 0;
    target = 0;
    lun = 0;
    scanningLuns = 0;
    memset(lunList, 0xFF, sizeof(lunList));
    lunCount = 0;
    lunIndex = 0;
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::UnitDiscovery::start");
    if (port->numberOfBuses == 0 || port->maximumTargets == 0) {
        finishScan();
        return;
    }
    queueContinue(StepReportLuns);
}

// Every command of the scan goes through one request, into the request's own buffer: a command
// the layer below still holds after it was given up on keeps that buffer, and the scan goes on
// with another request and another buffer.
bool UnitDiscovery::takeRequest() {
    request = port->internalPool.allocateWithData(nullptr, kReplyBytes, CommandNone);
    if (request == nullptr) {
        return false;
    }
    memset(request->ownSrb.DataBuffer, 0, kReplyBytes);
    request->completion = onCommandDone;
    request->context = this;
    return true;
}

UCHAR* UnitDiscovery::replyData() { return static_cast<UCHAR*>(request->ownSrb.DataBuffer); }

void UnitDiscovery::queueContinue(Step step) {
    nextStep = step;
    continueCall.argument1 = this;
    if (!getOsServices()->queueDpc(&continueCall)) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::UnitDiscovery::queueContinue already queued");
    }
}

void UnitDiscovery::continueScan(KDPC*, void*, void* argument1, void*) {
    static_cast<UnitDiscovery*>(argument1)->runStep();
}

void UnitDiscovery::onRetryTimer() {
    if (request != nullptr) {
        queueContinue(StepReportLuns);
    }
}

// ---------------------------------------------------------------- commands

void UnitDiscovery::issue(Step step, ULONG length) {
    SCSI_REQUEST_BLOCK& srb = request->ownSrb;
    InternalRequestPool& pool = port->internalPool;
    if (request->sgList != nullptr) {
        // The list that came with the buffer describes all of it: each command gets one of its own length.
        pool.sgPool.free(request->sgList);
        request->sgList = nullptr;
    }
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.SrbStatus = 0;
    srb.ScsiStatus = 0;
    srb.PathId = path;
    srb.TargetId = target;
    srb.Lun = lun;
    srb.SrbFlags = SRB_FLAGS_DATA_IN;
    srb.TimeOutValue = kDiscoveryTimeoutSeconds;
    srb.SenseInfoBuffer = request->sense;
    srb.SenseInfoBufferLength = sizeof(request->sense);
    srb.NextSrb = nullptr;
    srb.OriginalRequest = nullptr;
    srb.DataTransferLength = length;
    currentStep = step;
    if (length != 0) {
        request->sgList = pool.sgPool.allocSgList(srb.DataBuffer, length);
        if (request->sgList == nullptr) {
            VP_TRACE(TRACE_LEVEL_ERROR, "volport::UnitDiscovery::issue no scatter/gather list");
            srb.SrbStatus = SRB_STATUS_ERROR;
            onCommandDone(request, this);
            return;
        }
    }
    if (!request->start()) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::UnitDiscovery::issue request already queued");
    }
}

void UnitDiscovery::issueScsi(Step step, const UCHAR* cdb, UCHAR cdbLength, ULONG length) {
    SCSI_REQUEST_BLOCK& srb = request->ownSrb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    memset(srb.Cdb, 0, sizeof(srb.Cdb));
    memcpy(srb.Cdb, cdb, cdbLength);
    srb.CdbLength = cdbLength;
    memset(replyData(), 0, length);
    issue(step, length);
}

void UnitDiscovery::issueControl(Step step, const char* signature, ULONG controlCode, ULONG payload) {
    SCSI_REQUEST_BLOCK& srb = request->ownSrb;
    srb.Function = SRB_FUNCTION_IO_CONTROL;
    memset(srb.Cdb, 0, sizeof(srb.Cdb));
    srb.CdbLength = 0;
    const ULONG length = sizeof(SRB_IO_CONTROL) + payload;
    UCHAR* reply = replyData();
    memset(reply, 0, length);
    auto* header = reinterpret_cast<SRB_IO_CONTROL*>(reply);
    header->HeaderLength = sizeof(SRB_IO_CONTROL);
    memcpy(header->Signature, signature, 8);
    header->Timeout = kDiscoveryTimeoutSeconds;
    header->ControlCode = controlCode;
    header->ReturnCode = static_cast<ULONG>(path) << 16 | static_cast<ULONG>(target) << 8 | lun;
    header->Length = payload;
    if (controlCode == kControlPciLocation) {
        payloadOf(reply)[2] = path;
    }
    issue(step, length);
}

void UnitDiscovery::runStep() {
    if (request == nullptr) {
        return;
    }
    if (port->internalPool.closing()) {
        // The adapter is going: the scan ends here and builds nothing.
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::UnitDiscovery scan ends with the adapter");
        port->internalPool.free(&request);
        return;
    }
    switch (nextStep) {
    case StepReportLuns: {
        lun = 0;
        const UCHAR cdb[12] = {SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<UCHAR>(kLunListBytes), 0, 0};
        issueScsi(StepReportLuns, cdb, sizeof(cdb), kLunListBytes);
        return;
    }
    case StepNextLun:
        probeNextLun();
        return;
    case StepNextTarget:
        moveToNextTarget();
        return;
    default:
        break;
    }
    Held<PhysicalUnit> unit = port->findUnit(UnitAddressKey::make(path, target, lun));
    if (!unit) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::UnitDiscovery::runStep %u:%u:%u is gone", path, target, lun);
        probeNextLun();
        return;
    }
    switch (nextStep) {
    case StepCapacity16: {
        const UCHAR cdb[16] = {SCSIOP_READ_CAPACITY16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
        issueScsi(StepCapacity16, cdb, sizeof(cdb), 32);
        return;
    }
    case StepCapacity10: {
        const UCHAR cdb[10] = {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        issueScsi(StepCapacity10, cdb, sizeof(cdb), 8);
        return;
    }
    case StepSerialNumber: {
        const UCHAR cdb[6] = {SCSIOP_INQUIRY, 1, 0x80, 0, 128, 0};
        issueScsi(StepSerialNumber, cdb, sizeof(cdb), 128);
        return;
    }
    case StepProvisioning: {
        const UCHAR cdb[6] = {SCSIOP_INQUIRY, 1, 0xB2, 0, 8, 0};
        issueScsi(StepProvisioning, cdb, sizeof(cdb), 8);
        return;
    }
    case StepBlockLimits: {
        const UCHAR cdb[6] = {SCSIOP_INQUIRY, 1, 0xB0, 0, 60, 0};
        issueScsi(StepBlockLimits, cdb, sizeof(cdb), 60);
        return;
    }
    case StepCharacteristics: {
        const UCHAR cdb[6] = {SCSIOP_INQUIRY, 1, 0xB1, 0, 64, 0};
        issueScsi(StepCharacteristics, cdb, sizeof(cdb), 64);
        return;
    }
    case StepLinkKind:
        issueControl(StepLinkKind, "TavixRmp", kControlLinkKind, 16);
        return;
    case StepNvmeIds:
        issueControl(StepNvmeIds, "TavixRmp", kControlNvmeIds, 8);
        return;
    case StepPciLocation:
        issueControl(StepPciLocation, "TavixRmp", kControlPciLocation, 17);
        return;
    case StepIdentifyController:
        issueControl(StepIdentifyController, "TavixNvm", kControlIdentifyController, 4096);
        return;
    case StepIdentifyDevice: {
        UCHAR cdb[16] = {};
        cdb[0] = kAtaPassThrough16;
        cdb[14] = kAtaIdentifyDevice;
        issueScsi(StepIdentifyDevice, cdb, sizeof(cdb), 512);
        return;
    }
    case StepAtaSecurity: {
        const UCHAR cdb[12] = {kSecurityProtocolIn, kProtocolAtaSecurity, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0};
        issueScsi(StepAtaSecurity, cdb, sizeof(cdb), 16);
        return;
    }
    case StepLevel0Discovery: {
        const UCHAR cdb[12] = {kSecurityProtocolIn, kProtocolTcgDiscovery, 0x00, 0x01, 0, 0, 0, 0, 0x02, 0x00, 0, 0};
        issueScsi(StepLevel0Discovery, cdb, sizeof(cdb), kLevel0DiscoveryBytes);
        return;
    }
    case StepMetadata:
        readMetadataOf(unit.get());
        return;
    default:
        probeNextLun();
        return;
    }
}

// ---------------------------------------------------------------- the target scan

void UnitDiscovery::removeUnitsOfTarget(bool onlyUnlisted) {
    for (ULONG l = 0; l < port->maximumLuns; ++l) {
        bool listed = false;
        for (ULONG i = 0; onlyUnlisted && i < lunCount; ++i) {
            listed = listed || lunList[i] == l;
        }
        if (!listed && port->findUnit(UnitAddressKey::make(path, target, static_cast<UCHAR>(l)))) {
            VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::UnitDiscovery %u:%u:%u is no longer reported", path, target,
                     l);
            port->removeUnit(path, target, static_cast<UCHAR>(l));
        }
    }
}

// Each target has a budget of its own: one that stays BUSY must not use up the waiting of the
// targets after it. Waiting for each in turn would add up, target by target, when the whole layer
// below is BUSY; so a BUSY target is set aside and the pass goes on, and the targets set aside are
// asked again together, round after round, until each answers or its budget is spent.
bool UnitDiscovery::askAgainLater() {
    const ULONG index = targetIndex();
    if (index >= kSetAsideTargets) {
        if (busyRetries < kReportLunsBusyRetries) {
            ++busyRetries;
            retryTimer.start(kReportLunsRetryMs);
            return true;
        }
        return false;
    }
    if (revisiting == 0) {
        setBit(setAside, index);
    } else if (busyRounds >= kReportLunsBusyRetries) {
        clearBit(setAside, index);
        return false;
    }
    queueContinue(StepNextTarget);
    return true;
}

void UnitDiscovery::onReportLuns(UCHAR status) {
    if (status == SRB_STATUS_BUSY) {
        if (askAgainLater()) {
            return;
        }
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::UnitDiscovery %u:%u still busy after %u retries: taken as failed", path,
                 target, kReportLunsBusyRetries);
    } else if (targetIndex() < kSetAsideTargets) {
        clearBit(setAside, targetIndex());
    }
    memset(lunList, 0xFF, sizeof(lunList));
    lunCount = 0;
    lunIndex = 0;
    if (status == SRB_STATUS_SUCCESS) {
        const UCHAR* reply = replyData();
        // The reply is the disk's word on its own length: only the bytes that came back count.
        ULONG received = request->ownSrb.DataTransferLength;
        if (received > kLunListBytes) {
            received = kLunListBytes;
        }
        const ULONG listed = be32(reply) / 8;
        const ULONG held = received >= 8 ? (received - 8) / 8 : 0;
        const ULONG entries = listed < held ? listed : held;
        if (listed > port->maximumLuns) {
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::UnitDiscovery %u:%u reports %u LUNs, the adapter serves %u", path,
                     target, listed, port->maximumLuns);
        }
        for (ULONG i = 0; i < entries && lunCount < kLunListBytes; ++i) {
            const UCHAR reported = reply[8 + 8 * i + 1];
            // An address StorPort cannot name would be a volume no request could reach.
            if (reported >= port->maximumLuns) {
                VP_TRACE(TRACE_LEVEL_WARNING, "volport::UnitDiscovery %u:%u LUN %u beyond the adapter's limit",
                         path, target, reported);
                continue;
            }
            lunList[lunCount++] = reported;
        }
        if (lunCount != 0) {
            scanningLuns = 1;
            removeUnitsOfTarget(true);
            queueContinue(StepNextLun);
            return;
        }
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::UnitDiscovery %u:%u reports no LUN", path, target);
    }
    removeUnitsOfTarget(false);
    queueContinue(StepNextTarget);
}

void UnitDiscovery::moveToNextTarget() {
    scanningLuns = 0;
    memset(lunList, 0xFF, sizeof(lunList));
    lunCount = 0;
    lunIndex = 0;
    busyRetries = 0;
    lun = 0;
    if (revisiting != 0) {
        if (!nextSetAsideTarget(targetIndex() + 1)) {
            beginBusyRound();
            return;
        }
    } else if (static_cast<ULONG>(target) + 1 < port->maximumTargets) {
        ++target;
    } else if (static_cast<ULONG>(path) + 1 < port->numberOfBuses) {
        ++path;
        target = 0;
    } else {
        revisiting = 1;
        beginBusyRound();
        return;
    }
    nextStep = StepReportLuns;
    runStep();
}

ULONG UnitDiscovery::targetIndex() const { return static_cast<ULONG>(path) * port->maximumTargets + target; }

// Moves to the first target set aside at or after the index; false when there is none.
bool UnitDiscovery::nextSetAsideTarget(ULONG from) {
    const ULONG targets = static_cast<ULONG>(port->numberOfBuses) * port->maximumTargets;
    const ULONG end = targets < kSetAsideTargets ? targets : kSetAsideTargets;
    for (ULONG index = from; index < end; ++index) {
        if (isSet(setAside, index)) {
            path = static_cast<UCHAR>(index / port->maximumTargets);
            target = static_cast<UCHAR>(index % port->maximumTargets);
            return true;
        }
    }
    return false;
}

// After the pass and after each round: the targets still set aside are asked again once the
// retry time has passed; with none left the scan is over.
void UnitDiscovery::beginBusyRound() {
    if (!nextSetAsideTarget(0)) {
        finishScan();
        return;
    }
    ++busyRounds;
    retryTimer.start(kReportLunsRetryMs);
}

void UnitDiscovery::probeNextLun() {
    while (lunIndex < lunCount) {
        const UCHAR next = lunList[lunIndex++];
        if (next == 0xFF) {
            continue;
        }
        lun = next;
        const UnitAddressKey key = UnitAddressKey::make(path, target, lun);
        if (Held<PhysicalUnit> unit = port->findUnit(key)) {
            // A powered-down unit cannot answer: it keeps what it was last seen as.
            if (unit->powerState == PhysicalUnit::PowerD0) {
                unit->clearProbedFields();
            }
        } else {
            if (port->createUnit(key) == nullptr) {
                VP_TRACE(TRACE_LEVEL_ERROR, "volport::UnitDiscovery %u:%u:%u skipped: no unit record free", path,
                         target, lun);
                continue;
            }
        }
        const UCHAR cdb[6] = {SCSIOP_INQUIRY, 0, 0, 0, 40, 0};
        issueScsi(StepInquiry, cdb, sizeof(cdb), 40);
        return;
    }
    moveToNextTarget();
}

void UnitDiscovery::finishScan() {
    if (request != nullptr) {
        port->internalPool.free(&request);
    }
    if (__atomic_exchange_n(&rescanRequested, 0, __ATOMIC_SEQ_CST) != 0) {
        // Volumes are built once, at the end of the scan that saw everything.
        port->setState(VolPortState::Uninitialized);
        start();
        return;
    }
    port->constructVolumes();
    if (port->unitMap.count == 0 && port->adapterReferenceAtRegistration != 0) {
        port->adapterReferenceAtRegistration = 0;
        port->powerTable.idleComponent(nullptr, 0);
    }
    // A bus change that arrived after the check above and before Ready would be lost.
    if (__atomic_exchange_n(&rescanRequested, 0, __ATOMIC_SEQ_CST) != 0) {
        start();
    }
}

// ---------------------------------------------------------------- completions

void UnitDiscovery::onCommandDone(InternalRequest* done, void* context) {
    auto* self = static_cast<UnitDiscovery*>(context);
    InternalRequestPool& pool = self->port->internalPool;
    const UCHAR status = SRB_STATUS(done->ownSrb.SrbStatus);
    ULONG received = done->ownSrb.DataTransferLength;
    if (pool.closing()) {
        // The adapter is going: the scan ends here and builds nothing. A command the layer
        // below still holds comes back to the pool with its late completion, or with the pool.
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::UnitDiscovery scan ends with the adapter");
        InternalRequest* last = done;
        pool.free(&last);
        if (self->request == done) {
            self->request = nullptr;
        }
        return;
    }
    if (done->abandoned != 0) {
        // The layer below still holds this SRB and may still write through its list into its
        // buffer: all three go back with its late completion, and the next command goes on
        // another request with a buffer of its own.
        InternalRequest* stale = done;
        pool.free(&stale);
        if (!self->takeRequest()) {
            VP_TRACE(TRACE_LEVEL_ERROR, "volport::UnitDiscovery no internal request to go on with: scan ends");
            self->finishScan();
            return;
        }
        received = 0;
    } else if (done->sgList != nullptr) {
        pool.sgPool.free(done->sgList);
        done->sgList = nullptr;
    }
    if (self->currentStep == StepReportLuns) {
        self->onReportLuns(status);
        return;
    }
    Held<PhysicalUnit> unit = self->port->findUnit(UnitAddressKey::make(self->path, self->target, self->lun));
    if (!unit) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::UnitDiscovery::onCommandDone %u:%u:%u is gone", self->path,
                 self->target, self->lun);
        self->queueContinue(StepNextLun);
        return;
    }
    self->onProbe(unit.get(), status, received);
}

void UnitDiscovery::onProbe(PhysicalUnit* unit, UCHAR status, ULONG received) {
    const bool ok = status == SRB_STATUS_SUCCESS;
    UCHAR* reply = replyData();
    const UCHAR* r = reply;
    const UCHAR* payload = payloadOf(reply);
    const ULONG payloadReceived = received > sizeof(SRB_IO_CONTROL) ? received - sizeof(SRB_IO_CONTROL) : 0;
    switch (currentStep) {
    case StepInquiry:
        if (!ok) {
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::UnitDiscovery %u:%u:%u INQUIRY status 0x%x power state %u", path,
                     target, lun, status, unit->powerState);
            queueContinue(StepNextLun);
            return;
        }
        unit->peripheralType = r[0] & 0x1F;
        if (received >= 16 && memcmp(r + 8, "NVMe    ", 8) == 0) {
            unit->deviceKind = DeviceNvme;
        } else if (received >= 39 && memcmp(r + 36, "ATA", 3) == 0) {
            unit->deviceKind = DeviceAta;
        }
        // Other device types are shown as they are, without the disk probes.
        queueContinue(unit->peripheralType == DIRECT_ACCESS_DEVICE ? StepCapacity16 : StepNextLun);
        return;
    case StepCapacity16:
        if (!ok || received < 16) {
            queueContinue(StepCapacity10);
            return;
        }
        {
            const ULONG64 last = be64(r);
            const ULONG blockSize = be32(r + 8);
            unit->capacity = last + 1;  // all ones wraps to an unknown (0) capacity
            unit->logicalBlockSize = blockSize;
            const ULONG shift = r[13] & 0x0F;
            const ULONG64 physical = static_cast<ULONG64>(blockSize) << shift;
            unit->physicalBlockSize = physical > 0xFFFFFFFFull ? blockSize : static_cast<ULONG>(physical);
            const ULONG64 alignment =
                static_cast<ULONG64>(blockSize) * ((static_cast<ULONG>(r[14]) << 8 | r[15]) & 0x3FFF);
            unit->alignmentOffset = alignment > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(alignment);
        }
        queueContinue(StepSerialNumber);
        return;
    case StepCapacity10:
        if (!ok || received < 8) {
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::UnitDiscovery %u:%u:%u READ CAPACITY status 0x%x", path, target,
                     lun, status);
            queueContinue(StepNextLun);
            return;
        }
        unit->capacity = static_cast<ULONG64>(be32(r)) + 1;
        unit->logicalBlockSize = be32(r + 4);
        unit->physicalBlockSize = unit->logicalBlockSize;
        unit->alignmentOffset = 0;
        queueContinue(StepSerialNumber);
        return;
    case StepSerialNumber:
        if (ok && received >= 4 && r[1] == 0x80) {
            ULONG length = r[3];
            if (length > kIdentifierBytes - 1) length = kIdentifierBytes - 1;
            if (length > received - 4) length = received - 4;
            memset(unit->identifier, 0, sizeof(unit->identifier));
            memcpy(unit->identifier, r + 4, length);
        }
        queueContinue(StepProvisioning);
        return;
    case StepProvisioning:
        if (ok && received >= 6 && r[1] == 0xB2) {
            unit->unmapSupported = (r[5] & 0x80) != 0 ? 1 : 0;
            unit->readsZerosAfterUnmap = (r[5] & 0x04) != 0 ? 1 : 0;
        }
        queueContinue(StepBlockLimits);
        return;
    case StepBlockLimits:
        if (ok && received >= 28 && r[1] == 0xB0) {
            unit->maximumUnmapDescriptors = be32(r + 24);
        }
        queueContinue(StepCharacteristics);
        return;
    case StepCharacteristics:
        if (ok && received >= 6 && r[1] == 0xB1) {
            unit->rotationRate = static_cast<ULONG>(r[4]) << 8 | r[5];
            unit->mediaType = unit->rotationRate == 1 ? MediaNonRotating : MediaRotating;
        }
        queueContinue(StepLinkKind);
        return;
    case StepLinkKind:
        if (ok && payloadReceived >= 4) {
            const ULONG kind = le32(payload);
            unit->linkKind = kind == 2 ? 1 : kind == 3 ? 2 : 0;
        } else {
            VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::UnitDiscovery %u:%u:%u link kind status 0x%x", path, target, lun,
                     status);
        }
        queueContinue(unit->deviceKind == DeviceNvme ? StepNvmeIds : StepIdentifyDevice);
        return;
    case StepNvmeIds:
        if (ok && payloadReceived >= 7) {
            unit->pciVendorId = le16(payload);
            unit->pciDeviceId = le16(payload + 2);
            unit->pciSecondId = le16(payload + 4);
            unit->pciExtra = payload[6];
        } else {
            unit->pciVendorId = unit->pciDeviceId = unit->pciSecondId = 0;
            unit->pciExtra = 0;
        }
        queueContinue(StepPciLocation);
        return;
    case StepIdentifyDevice:
        if (ok && received >= 158 && (r[157] & 0x02) != 0) {
            unit->mediaType = MediaHybrid;
        }
        queueContinue(StepMetadata);
        return;
    case StepPciLocation:
        if (ok && payloadReceived >= 15 && le32(payload + 5) == 3) {
            unit->pciBus = payload[13];
            unit->pciDevice = payload[14] & 0x1F;
            unit->pciFunction = payload[14] >> 5;
        } else {
            unit->pciBus = unit->pciDevice = unit->pciFunction = 0xFF;
        }
        queueContinue(StepIdentifyController);
        return;
    case StepIdentifyController:
        if (!ok || payloadReceived < 3336) {
            unit->securitySupported = 0;
            unit->vendorFlag = 0;
            unit->passwordLocked = 0;
            queueContinue(StepMetadata);
            return;
        }
        unit->securitySupported = payload[256] & 1;
        unit->vendorFlag = payload[3335] & 1;
        queueContinue(unit->securitySupported != 0 ? StepAtaSecurity : StepMetadata);
        return;
    case StepAtaSecurity:
        unit->passwordLocked = ok && received >= 10 && (r[9] & 0x04) != 0 ? 1 : 0;
        queueContinue(unit->passwordLocked != 0 ? StepMetadata : StepLevel0Discovery);
        return;
    case StepLevel0Discovery:
        if (ok) {
            // The parse stops at the bytes that came back, whatever length the disk claims.
            const ULONG length = received < kLevel0DiscoveryBytes ? received : kLevel0DiscoveryBytes;
            const UCHAR* locking = findTcgLockingFeature(r, length);
            if (locking != nullptr) {
                unit->locked = (locking[4] & 0x04) != 0 ? 1 : 0;
                unit->shadowMbrEnabled = (locking[4] & 0x10) != 0 ? 1 : 0;
            }
        }
        queueContinue(StepMetadata);
        return;
    default:
        queueContinue(StepNextLun);
        return;
    }
}

void UnitDiscovery::readMetadataOf(PhysicalUnit* unit) {
    if (port->context == nullptr || port->context->osLevel < 3) {
        probeNextLun();
        return;
    }
    unit->metadataNotRead = 1;
    memset(unit->metadata, 0, sizeof(unit->metadata));
    if (unit->passwordLocked != 0) {
        unit->readFailedLocked = 1;
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::UnitDiscovery %u:%u:%u is password locked: metadata not read",
                 path, target, lun);
        probeNextLun();
        return;
    }
    unit->readFailedLocked = 0;
    unit->metadataReadAttempts = 1;
    unit->metadataUnreadable = 0;
    const ULONG blocks = metadataBlocks(unit->logicalBlockSize);
    if (blocks == 0 || unit->capacity < blocks) {
        // No room for the record at all: nothing to read, and nothing to hide the unit for.
        unit->metadataNotRead = 0;
        probeNextLun();
        return;
    }
    if (!readMetadata(port, unit, onMetadataRead, this)) {
        probeNextLun();
    }
}

namespace {
constexpr UCHAR kMetadataReadAttempts = 3;
}  // namespace

bool UnitDiscovery::readFirstBlocks(UnitDiscovery* self, PhysicalUnit* unit) {
    InternalRequest* request =
        self->port->internalPool.buildCommand(CommandRead16, kMetadataAreaBytes, onFirstBlocksRead, self, unit);
    if (request == nullptr) {
        return false;
    }
    setCdbLogicalBlockAddress(&request->ownSrb, 0);
    setCdbTransferLength(&request->ownSrb, metadataBlocks(unit->logicalBlockSize));
    if (!request->start()) {
        self->port->internalPool.free(&request);
        return false;
    }
    return true;
}

void UnitDiscovery::onFirstBlocksRead(InternalRequest* done, void* context) {
    auto* self = static_cast<UnitDiscovery*>(context);
    const SCSI_REQUEST_BLOCK& srb = done->ownSrb;
    const bool read = SRB_STATUS(srb.SrbStatus) == SRB_STATUS_SUCCESS && done->abandoned == 0;
    if (Held<PhysicalUnit> unit = self->port->findUnit(UnitAddressKey::make(srb.PathId, srb.TargetId, srb.Lun))) {
        // Only the record area fails: the rest of the disk is the host's, shown as it is.
        unit->metadataUnreadable = read ? 1 : 0;
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::UnitDiscovery %u:%u:%u record area unreadable, first blocks %s",
                 srb.PathId, srb.TargetId, srb.Lun, read ? "read" : "unreadable too");
    }
    self->port->internalPool.free(&done);
    if (self->request != nullptr) {
        self->queueContinue(StepNextLun);
    }
}

void UnitDiscovery::onMetadataRead(InternalRequest* done, void* context) {
    auto* self = static_cast<UnitDiscovery*>(context);
    const UnitAddressKey at = UnitAddressKey::make(done->ownSrb.PathId, done->ownSrb.TargetId, done->ownSrb.Lun);
    if (!metadataReadDone(self->port, done)) {
        Held<PhysicalUnit> unit = self->port->findUnit(at);
        if (unit && unit->readFailedLocked == 0 && self->request != nullptr) {
            // A read that failed once may pass the next time: a unit is not hidden for one
            // passing failure.
            if (unit->metadataReadAttempts < kMetadataReadAttempts) {
                ++unit->metadataReadAttempts;
                if (readMetadata(self->port, unit.get(), onMetadataRead, self)) {
                    return;
                }
            }
            // Read again and again in vain: is it the record area, or the whole unit (a failed
            // RAID volume below refuses every read)? The unit's first blocks tell.
            if (readFirstBlocks(self, unit.get())) {
                return;
            }
        }
    }
    // Only a running scan reads records this way: it goes on with the next LUN.
    if (self->request != nullptr) {
        self->queueContinue(StepNextLun);
    }
}

}  // namespace volport
