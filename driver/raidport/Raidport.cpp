/*
 * Sits between StorPort and the port driver below: for an SRB it looks up the target at the
 * address, then either hands the SRB down or lets a request object built in the SRB's extension
 * answer it. buildIo decides and writes a tag, startIo acts on that tag, and completeRequest sends
 * the SRB back up. The target map and changeDepth are shared under mapLock, and lookups return
 * counted references, so a target can be replaced while requests still hold it.
 * raidportDriverEntry has to run first, because RaidportFindAdapter builds the adapter object from
 * the template it captured; engine and enumeration start later, in passive initialization.
 */
#include "raidport/Raidport.h"
#include "raidport/DumpCacheFilter.h"

#include <new>
#include <stdarg.h>
#include <string.h>

#include "nt/kernel.h"
#include "nt/scsi.h"
#include "platform/CdbFields.h"
#include "platform/DriverGlobals.h"
#include "platform/FeatureTable.h"
#include "platform/OsServices.h"
#include "platform/ControllerIds.h"
#include "platform/ManagementRequests.h"
#include "platform/PortShim.h"
#include "nt/powerinfo.h"
#include "nt/powersetting.h"
#include "raidport/IoctlRequest.h"
#include "raidport/RaidTargetRequests.h"
#include "raidport/ReadOnlyTarget.h"
#include "raidport/TargetDevice.h"
#include "raidport/Trace.h"
#include "transport/TransportDevice.h"
#include "volport/VolPort.h"

namespace raidport {

DeviceScanner* defaultDeviceScanner();

namespace {
// Set through setLowerPortDriverEntry before raidportDriverEntry runs. While it is null the lower
// template stays zeroed, and calls to the layer below then take their null-routine fallbacks.
LowerDriverEntry g_lowerPortEntry = nullptr;
StagedLowerLayer g_lowerPort;  // the template of the layer below, as it registered it
constexpr ULONG kMaximumBreaks = 512;
constexpr ULONG kBreaksAboveMaximum = 513;
// 2 MiB. findAdapter lowers a larger limit to this value and leaves a smaller one as the layer
// below reported it.
constexpr ULONG kMaximumTransfer = 0x200000;
constexpr UCHAR kRemapMinimumTargets = 6;
constexpr UCHAR kPlainBuses = 15;
constexpr UCHAR kPlainTargets = 120;
constexpr UCHAR kPlainMinimumLuns = 2;
// ATA pass-through, full PnP device capabilities, dump pointers, device name
// without suffix, device descriptor from the ATA information page, dump
// information; and the StorPort feature bit 0x20000.
constexpr ULONG kRaidportFeatures = 0x105E | 0x20000;
constexpr ULONG kFeatureDumpResume = 0x20;
constexpr UCHAR kSrbFunctionWmi = 0x17;
constexpr UCHAR kAscInvalidFieldInCdb = 0x24;

// RaidportFindAdapter constructs the Raidport at the very start of the device extension, so the
// extension pointer is the object pointer. Nothing may be placed ahead of it.
Raidport* portOf(PVOID ext) { return static_cast<Raidport*>(ext); }

// buildIo asks this twice: to let dump requests through while the target set changes, and to keep
// them off the short way down of a pass-through adapter.
bool isDumpFunction(UCHAR function) {
    return function == SRB_FUNCTION_DUMP_POINTERS || function == SRB_FUNCTION_FREE_DUMP_POINTERS ||
           function == SRB_FUNCTION_GET_DUMP_INFO || function == SRB_FUNCTION_FREE_DUMP_INFO;
}
// An I/O control that names a unit in its payload must not be routed while
// the target set changes under it.
bool isAddressedIoctl(const SCSI_REQUEST_BLOCK* srb) {
    // The length test has to come before the cast is read. A buffer shorter than an SRB_IO_CONTROL
    // counts as naming no unit.
    return srb->DataBuffer != nullptr && srb->DataTransferLength >= sizeof(SRB_IO_CONTROL) &&
           isAddressedNvmRequest(static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer));
}

}  // namespace

const char* targetTypeName(ULONG type) {
    switch (type) {
    case RaidportTargetType_PassthroughTarget: return "RaidportTargetType_PassthroughTarget";
    case RaidportTargetType_EmptyTarget: return "RaidportTargetType_EmptyTarget";
    case RaidportTargetType_RaidTarget: return "RaidportTargetType_RaidTarget";
    case RaidportTargetType_ReadOnlyPassthroughTarget: return "RaidportTargetType_ReadOnlyPassthroughTarget";
    case RaidportTargetType_PassthroughFromRaidTarget: return "RaidportTargetType_PassthroughFromRaidTarget";
    case RaidportTargetType_HiddenRaidTarget: return "RaidportTargetType_HiddenRaidTarget";
    default: return "RaidportTargetType_Unknown";
    }
}

// ================================================================ requests and targets

// The request is done with its target before the SRB goes back up: the
// completion may be the last thing that happens to this layer's object.
void RaidportRequest::destroy() {
    // For requests made with &emptyTarget the release does nothing, which is why buildIo hands
    // that pointer over without an acquire.
    RaidportTarget* held = target;
    target = nullptr;
    if (held != nullptr) held->release();
    owner->completeRequest(srb);
}

// emptyTarget is a member of Raidport and not a pool block, so it carries no count. This test and
// the one in release have to stay a pair, or the count could reach zero and the member would be
// freed as if it came from the pool.
void RaidportTarget::acquire() {
    if (this != &owner->emptyTarget) __atomic_add_fetch(&references, 1, __ATOMIC_ACQ_REL);
}

// The last release destroys the target and frees its block, so a caller must not touch the target
// after giving up its reference.
void RaidportTarget::release() {
    if (owner == nullptr || this == &owner->emptyTarget) return;
    if (__atomic_sub_fetch(&references, 1, __ATOMIC_ACQ_REL) != 0) return;
    // Fetched before the destructor runs, because owner is a member of the object that is about to
    // end.
    PoolOwner* pool = &owner->context->poolOwner;
    this->~RaidportTarget();
    freePool(pool, this);
}

// The zero return makes Raidport::buildIo call destroy on the request, and that completes the SRB
// with the status set here.
BOOLEAN EmptyTargetRequest::buildIo() {
    srb->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
    return 0;
}

// ================================================================ object

Raidport::Raidport(PlatformContext* platformContext, const HW_INITIALIZATION_DATA& lowerTemplate)
    : context(platformContext), lowerPortTemplate(lowerTemplate), transport(this, platformContext, &lowerPortTemplate),
      upperLayer(&transport, this, volport::VolPort::fromLower(this)), targetMap(), mapLock(), changeDepth(0),
      emptyTarget(this, UnitAddressKey{0, 0, 0, 0xFF}), crashDump(isCrashdumpMode() ? 1 : 0), passThrough(0),
      initializing(0), hibernationUsage(0), buses(0), targets(0), luns(0), lowerMsiRoutine(nullptr),
      scanState(ScanIdle), rescanPending(0), adapterPowerReference(0),
      powerState(POWER_STATE_STOPPED), pnpState(POWER_STATE_STOPPED), subState(0), scanner(defaultDeviceScanner()),
      scanCall(),
      devices(), deviceCount(0), scans(0),
      qob(nullptr), engineMemory(nullptr), hostMemory(),
      engineTimer(crashDump ? nullptr : &platformContext->timers, this), powerSettingHandle(nullptr), lowerBreaks(0),
      engineTicks(0), thermal(), connectedStandby(0), platformAoAc(0), hbxdQueried(0), hbxdFunctions(0), dumpSrbs(0), dumpSrbsBusy(0), portConfig(), removalWork(),
      pendingPower(nullptr), pendingPowerAction(0), pendingDeviceState(0), pendingMpAction(MP_POWER_NONE), powerHeld(0),
      hibernationInUse(0), workerHeld(0), engineStopped(0), resumeScanStarted(0), pendingPnp(nullptr), pendingPnpAction(0), pnpHeld(0),
      engineReply{nullptr, nullptr, 0}, powerCallback(), transitions(0), ioClassifier(nullptr) {
    // The map needs its pool owner and the lock its initial state before the first target is
    // stored or looked up.
    targetMap.init(&context->poolOwner);
    mapLock.init();
    thermal.reset();
    // transport and upperLayer point at each other: upperLayer took &transport in its initializer,
    // and this closes the other direction once both exist.
    transport.setUpperLayer(&upperLayer);
    if (!crashDump) {
        powerCallback.registerCallback(&Raidport::powerStateChanged, this);
        buildClassifier();
    }
}

// Memory and construction are separate steps, since the factory builds the object in a block of
// the size it names. Without a factory or without memory ioClassifier stays null and the adapter
// starts without a classifier.
void Raidport::buildClassifier() {
    const IoClassifierFactory& factory = context->ioClassifierFactory;
    if (factory.bytes == 0 || factory.construct == nullptr) return;
    void* block = allocatePool(&context->poolOwner, factory.bytes, IoClassifier::kPoolTag);
    if (block == nullptr) return;
    ioClassifier = factory.construct(block, context);
    // When construct gives nothing back, the block still belongs to this method and has to be
    // freed here.
    if (ioClassifier == nullptr) freePool(&context->poolOwner, block);
}

// Undoes buildClassifier: the parts are unregistered while the object is still whole, then the
// destructor is called by hand because the object was built in place. The free is given the object
// pointer, so construct must return an object that starts at the beginning of its block. A null
// classifier is accepted, as in a crash dump.
void Raidport::destroyClassifier() {
    if (ioClassifier == nullptr) return;
    ioClassifier->unregisterParts();
    ioClassifier->~IoClassifier();
    freePool(&context->poolOwner, ioClassifier);
    ioClassifier = nullptr;
}

Raidport* Raidport::fromLower(void* lowerExtension) {
    if (lowerExtension == nullptr) {
        return nullptr;
    }
    // The prefix lies directly in front of the lower extension, so stepping back by one prefix
    // reaches it. This works only for extensions that were laid out with that prefix.
    RemapPortUpperLayer* upper = (static_cast<RemapPortExtensionPrefix*>(lowerExtension) - 1)->transport;
    // The only upper layer this layer puts in front of the layer below.
    return upper != nullptr ? static_cast<TransportUpperLayer*>(upper)->raidport : nullptr;
}

// Called explicitly, because the object sits in the device extension: this ends the object but
// does not free its memory. The engine is stopped before the classifier and the targets go.
Raidport::~Raidport() {
    powerCallback.teardown(nullptr);
    stopEngine();
    // The removal's work item may be the caller: freeing it here is its last use.
    removalWork.free();
    destroyClassifier();
    engineTimer.cancel();
    // Nothing runs on this adapter any more: the map's references are the last.
    for (AddressMap::Entry* e = targetMap.begin(); e != targetMap.end(); ++e) {
        // Drops the one reference that the map holds for the entry.
        static_cast<RaidportTarget*>(e->object)->release();
    }
    // The loop above walks this storage, so it can be freed only afterwards.
    targetMap.freeStorage();
}

// Takes a target that has already left the map out of use. Device links are cleared under mapLock,
// the lock under which targetOfDevice reads them and takes its reference, so after this block no
// new reference can be gained through those devices.
void Raidport::retireTarget(RaidportTarget* target) {
    {
        QueuedSpinLockGuard guard(&mapLock);
        for (ULONG i = 0; i < deviceCount; ++i) {
            if (devices[i]->target == target) devices[i]->target = nullptr;
        }
        // Asked of the target itself as well, which covers a device that is not among the first
        // deviceCount entries of the array.
        if (TargetDevice* d = target->transportDevice()) {
            if (d->target == target) d->target = nullptr;
        }
    }
    // Outside the lock, because the last release runs the target's destructor and frees its block.
    // Requests that still hold the target keep it alive past this point.
    target->release();
}

// The caller must hold mapLock, so that the target cannot be retired between finding it and
// counting the reference. The count added here becomes the TargetRef's own.
TargetRef Raidport::holdLocked(RaidportTarget* target) {
    target->acquire();
    return TargetRef::adopt(target);
}

// Gives an empty reference for a null device or one without a target, unlike findTarget, which
// answers with emptyTarget. Callers have to test the result.
TargetRef Raidport::targetOfDevice(TargetDevice* device) {
    if (device == nullptr) return TargetRef();
    QueuedSpinLockGuard guard(&mapLock);
    return device->target != nullptr ? holdLocked(device->target) : TargetRef();
}

// Takes an untyped pointer and only compares it with the map's entries until one matches, so a
// pointer to a target that is already gone is not read. A target missing from the map counts as
// removable.
bool Raidport::targetRemovable(const void* target) {
    QueuedSpinLockGuard guard(&mapLock);
    for (AddressMap::Entry* e = targetMap.begin(); e != targetMap.end(); ++e) {
        if (e->object != target) continue;
        const auto* t = static_cast<const RaidportTarget*>(e->object);
        return !(t->isBootUnit() || t->isDumpFileUnit());
    }
    return true;
}

// Changes may overlap, hence a depth and not a flag: two overlapping changes take it through 1, 2,
// 1 and 0, and findTargetForIo hands out targets again only at 0. Each begin needs its
// endTargetSetChange, or ordinary I/O would get BUSY for good.
void Raidport::beginTargetSetChange() {
    QueuedSpinLockGuard guard(&mapLock);
    __atomic_add_fetch(&changeDepth, 1, __ATOMIC_ACQ_REL);
}

void Raidport::endTargetSetChange() {
    QueuedSpinLockGuard guard(&mapLock);
    __atomic_sub_fetch(&changeDepth, 1, __ATOMIC_ACQ_REL);
}

// Ignores an open target set change, so it suits SRBs that have already passed buildIo and unit
// control calls. The result is never an empty reference: an address missing from the map gives
// emptyTarget.
TargetRef Raidport::findTarget(UCHAR path, UCHAR target, UCHAR lun) {
    QueuedSpinLockGuard guard(&mapLock);
    AddressMap::Entry* e = targetMap.find(UnitAddressKey::make(path, target, lun));
    return holdLocked(e != nullptr ? static_cast<RaidportTarget*>(e->object) : &emptyTarget);
}

// The two failures differ on purpose: an empty reference means that a change is open and the
// caller should answer BUSY, while emptyTarget means that there is no unit at the address.
// changeDepth is read under the same lock hold as the map, so a change cannot begin between the
// two.
TargetRef Raidport::findTargetForIo(UCHAR path, UCHAR target, UCHAR lun) {
    QueuedSpinLockGuard guard(&mapLock);
    if (changeDepth != 0) {
        return TargetRef();
    }
    AddressMap::Entry* e = targetMap.find(UnitAddressKey::make(path, target, lun));
    return holdLocked(e != nullptr ? static_cast<RaidportTarget*>(e->object) : &emptyTarget);
}

bool Raidport::storeTarget(RaidportTarget* target) {
    // Key and type are copied first. Once the target is in the map another thread may replace and
    // release it, so the trace below must not read the object.
    const UnitAddressKey key = target->key;
    const ULONG type = target->type();
    if (placeTarget(target, false) == nullptr) {
        return false;
    }
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::createPassthroughTarget %u:%u:%u %s", key.path, key.target,
             key.lun, targetTypeName(type));
    busChanged(key.path);
    return true;
}

// Allocates the block, builds the target in it and leaves the rest to storeTarget. When there is
// no memory the map stays as it was and the caller gets false.
bool Raidport::createPassthroughTarget(UnitAddressKey key) {
    void* block = allocatePool(&context->poolOwner, sizeof(PassthroughTarget), makePoolTag("trgt"));
    if (block == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::createPassthroughTarget no block for %u:%u:%u", key.path, key.target,
                 key.lun);
        return false;
    }
    return storeTarget(new (block) PassthroughTarget(this, key));
}

// Same steps as createPassthroughTarget, with the size handed to the target. storeTarget's trace
// tells the two kinds apart by type name.
bool Raidport::createReadOnlyPassthroughTarget(UnitAddressKey key, ULONG64 blocks, ULONG blockSize) {
    void* block = allocatePool(&context->poolOwner, sizeof(ReadOnlyPassthroughTarget), makePoolTag("trgt"));
    if (block == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::createPassthroughTarget no block for %u:%u:%u", key.path, key.target,
                 key.lun);
        return false;
    }
    return storeTarget(new (block) ReadOnlyPassthroughTarget(this, key, blocks, blockSize));
}

bool Raidport::deleteTarget(UnitAddressKey key) {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::deleteTarget %u:%u:%u", key.path, key.target, key.lun);
    // The placeholder is allocated before anything changes, so that running out of memory leaves
    // the old target in service.
    void* block = allocatePool(&context->poolOwner, sizeof(EmptyTarget), makePoolTag("trgt"));
    if (block == nullptr) {
        return false;
    }
    auto* placeholder = new (block) EmptyTarget(this, key);
    RaidportTarget* old = nullptr;
    beginTargetSetChange();
    {
        QueuedSpinLockGuard guard(&mapLock);
        AddressMap::Entry* e = targetMap.find(key);
        // An address that already holds a placeholder counts as deleted; old then stays null and
        // the method returns false.
        if (e != nullptr && static_cast<RaidportTarget*>(e->object)->type() != RaidportTargetType_EmptyTarget) {
            old = static_cast<RaidportTarget*>(e->object);
            // The entry stays in the map and only its object is exchanged. The map's reference to
            // the former target passes to old, to be dropped by retireTarget, and the
            // placeholder's first reference becomes the map's.
            e->object = placeholder;
        }
    }
    endTargetSetChange();
    if (old == nullptr) {
        // The placeholder was not published, so no other reference to it can exist and it is taken
        // apart directly.
        placeholder->~EmptyTarget();
        freePool(&context->poolOwner, block);
        return false;
    }
    // destroy comes before retireTarget, because retireTarget may drop the last reference and free
    // the target.
    old->destroy();
    retireTarget(old);
    // Reported only now, so that a rescan triggered by it finds the placeholder at the address.
    VolPortNotification(BusChangeDetected, this, 0UL);
    return true;
}

// ================================================================ completion

void Raidport::completeRequest(SCSI_REQUEST_BLOCK* srb) {
    // Skipped unless thermal handling is on, so other I/O controls pay nothing for the check.
    if (srb->Function == SRB_FUNCTION_IO_CONTROL && thermal.enabled != 0) {
        noticeThermalSetFeatures(srb);
    }
    RaidportSrbHeader* h = header(srb);
    // An SRB with this tag gets back the address saved in its header, so that StorPort sees the
    // path, target and LUN it sent.
    if (h->tag == AddressedPassThrough) {
        srb->PathId = h->path;
        srb->TargetId = h->target;
        srb->Lun = h->lun;
    }
    if (srb->Function == SRB_FUNCTION_IO_CONTROL && isPassThroughTag(h->tag)) {
        // Every I/O control this layer hands down rides with its request,
        // which holds the address the caller sent and a reference to its target.
        static_cast<IoctlRequest*>(requestArea(srb, lowerPortTemplate.SrbExtensionSize))->lowerCompleted();
    }
    // Has to come last: after this notification the SRB and its extension belong to StorPort
    // again.
    VolPortNotification(RequestComplete, this, srb);
}

// A management application that sets a module drive's temperature
// thresholds itself takes them over: this layer stops programming its own.
// One that changes host-controlled thermal management moves the thresholds
// the zones were built from, so both sides read theirs again.
void Raidport::noticeThermalSetFeatures(SCSI_REQUEST_BLOCK* srb) {
    constexpr ULONG kPassThroughCode = 0xF0002808;
    constexpr ULONG kMinimumBytes = 164;  // through the completion entry's status
    constexpr ULONG kOpcodeOffset = 32;
    // An NVMe command has its opcode in byte 0, and Set Features keeps the feature identifier in
    // the low byte of command dword 10. With the command at offset 32 that is 32 + 4 * 10 = 72.
    constexpr ULONG kFeatureOffset = 72;
    constexpr ULONG kCompletionStatusOffset = 111;
    constexpr UCHAR kSetFeatures = 0x09;
    constexpr UCHAR kTemperatureThreshold = 0x04;
    constexpr UCHAR kHostThermalManagement = 0x10;
    // The mask drops the two flag bits above the status, queue frozen (0x40) and autosense valid
    // (0x80), so 0x81 still counts as success (1).
    if ((srb->SrbStatus & 0x3F) != SRB_STATUS_SUCCESS || srb->DataBuffer == nullptr ||
        srb->DataTransferLength < kMinimumBytes) {
        return;
    }
    const auto* buffer = static_cast<const UCHAR*>(srb->DataBuffer);
    const auto* control = static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer);
    // Signature is a fixed field of eight bytes with no room for a terminator here, hence memcmp
    // and not a string compare.
    if (memcmp(control->Signature, "TavixNvm", 8) != 0 || control->ControlCode != kPassThroughCode ||
        buffer[kOpcodeOffset] != kSetFeatures) {
        return;
    }
    USHORT status;
    memcpy(&status, buffer + kCompletionStatusOffset, sizeof(status));
    if ((status & 0x0FFE) != 0) return;
    const UCHAR feature = buffer[kFeatureOffset];
    if (feature == kTemperatureThreshold) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::completeRequest: temperature thresholds set by an application, "
                                          "thermal handling off");
        // With enabled at zero completeRequest no longer calls this method, so later Set Features
        // commands pass unnoticed.
        thermal.enabled = 0;
        thermal.state = ThermalOff::BySetFeatures;
    } else if (feature == kHostThermalManagement) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::completeRequest: host-controlled thermal management changed");
        TransportDevice* nuvell = thermal.sides[ThermalSideIndex::Nuvell].device;
        TransportDevice* nand = thermal.sides[ThermalSideIndex::Nand].device;
        // Both sides have to be present; with one missing neither reads its thresholds again.
        if (nuvell != nullptr && nand != nullptr) {
            nuvell->readThresholds(true);
            nand->readThresholds(true);
        }
    }
}

// Chooses by the tag in the SRB's header. Pass-through SRBs came from above and go back up, an
// internal command is this layer's own topology query, and what is left belongs to the transport's
// child. A wrong tag would send a completion to an owner that never issued it.
void Raidport::lowerRequestComplete(SCSI_REQUEST_BLOCK* srb) {
    const ULONG tag = header(srb)->tag;
    if (isPassThroughTag(tag)) {
        completeRequest(srb);
    } else if (tag == InternalCommand) {
        RP_TRACE(TRACE_LEVEL_VERBOSE, "RaidportNotification: internal command completed");
        // Without an owner nobody waits for the answer, and the completion ends here.
        if (header(srb)->owner != nullptr) topologyQueryAnswered(header(srb)->owner);
    } else {
        transport.completeChildSrb(srb);
    }
}

void Raidport::completeWith(SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = status;
    completeRequest(srb);
}

void Raidport::completeCheckCondition(SCSI_REQUEST_BLOCK* srb, UCHAR senseKey, UCHAR asc, UCHAR ascq) {
    setSense(srb, senseKey, asc, ascq);
    completeRequest(srb);
}

// Only fills in the SRB; completeCheckCondition is the one that also completes it. Without a sense
// buffer the caller still gets CHECK CONDITION and SRB_STATUS_ERROR, but no autosense flag, so it
// will not look for sense data.
void Raidport::setSense(SCSI_REQUEST_BLOCK* srb, UCHAR senseKey, UCHAR asc, UCHAR ascq) {
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    UCHAR status = SRB_STATUS_ERROR;
    if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength != 0) {
        SENSE_DATA sense;
        memset(&sense, 0, sizeof(sense));
        sense.ErrorCode = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
        sense.SenseKey = senseKey;
        // Counts the bytes that follow the first eight: 18 - 8 = 10 for the fixed format.
        sense.AdditionalSenseLength = sizeof(SENSE_DATA) - 8;
        sense.AdditionalSenseCode = asc;
        sense.AdditionalSenseCodeQualifier = ascq;
        // Cut to the caller's buffer, and the length is set to what was really written. An 8-byte
        // buffer gets the sense key in byte 2 but not the additional code in byte 12.
        const ULONG n = srb->SenseInfoBufferLength < sizeof(sense) ? srb->SenseInfoBufferLength : sizeof(sense);
        memcpy(srb->SenseInfoBuffer, &sense, n);
        srb->SenseInfoBufferLength = static_cast<UCHAR>(n);
        status |= SRB_STATUS_AUTOSENSE_VALID;
    }
    srb->SrbStatus = status;
}

// ================================================================ adapter

ULONG Raidport::findAdapter(PVOID hwContext, PVOID busInformation, char* argumentString,
                            PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again) {
    // In this mode the adapter counts as found with config left as it came, and the layer below is
    // not asked.
    if (config->DumpMode == 3) {
        return SP_RETURN_FOUND;
    }
    // The caller's structure may be an older, shorter one, so its Length must reach past the
    // field's offset before the field is written.
    if (context->osLevel >= 3 && config->Length > offsetof(PORT_CONFIGURATION_INFORMATION, BusResetHoldTime)) {
        config->BusResetHoldTime = 0;
    }
    (void)hwContext;
    (void)busInformation;
    (void)again;
    if (lowerPortTemplate.HwFindAdapter != nullptr) {
        // The transport owns the layer below's extension and finds it.
        const ULONG result = transport.findAdapter(argumentString, config);
        // Any other result is passed on unchanged; RaidportFindAdapter then destroys this object.
        if (result != SP_RETURN_FOUND) {
            RP_TRACE(TRACE_LEVEL_ERROR, "RaidportFindAdapter lower result %u", result);
            return result;
        }
        // The child's extension is asked for only after the transport's findAdapter has succeeded.
        // The calls into the layer below depend on it.
        upperLayer.setLowerExtension(transport.childExtension());
    }
    // More breaks than the layers above can describe become the one value that
    // still means "more than 512"; 512 and below pass unchanged.
    if (config->NumberOfPhysicalBreaks > kMaximumBreaks) {
        config->NumberOfPhysicalBreaks = kBreaksAboveMaximum;
    }
    if (config->MaximumTransferLength > kMaximumTransfer) {
        config->MaximumTransferLength = kMaximumTransfer;
    }
    config->CachesData = 0;
    if (config->HwMSInterruptRoutine != nullptr) {
        // The routine of the layer below expects its own extension, but StorPort will pass this
        // layer's. The original is kept, and RaidportMSInterrupt calls it with the right
        // extension.
        lowerMsiRoutine = reinterpret_cast<PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE>(config->HwMSInterruptRoutine);
        config->HwMSInterruptRoutine = reinterpret_cast<PVOID>(&RaidportMSInterrupt);
    }
    // 1 is StorPort's full-duplex model: requests may be started while an interrupt is being
    // handled, so state shared between the two needs its own locking.
    config->SynchronizationModel = 1;
    config->BufferAccessScsiPortControlled = 0;
    if (isRemappingController()) {
        // Every port of the controller is a target of its path, however few the layer below counted.
        if (config->MaximumNumberOfTargets < kRemapMinimumTargets) {
            config->MaximumNumberOfTargets = kRemapMinimumTargets;
        }
    } else {
        // The volumes' own path (6) and targets lie beyond what a plain controller's layer reports.
        config->NumberOfBuses = kPlainBuses;
        config->MaximumNumberOfTargets = kPlainTargets;
        if (config->MaximumNumberOfLogicalUnits < kPlainMinimumLuns) {
            config->MaximumNumberOfLogicalUnits = kPlainMinimumLuns;
        }
    }
    // Taken after the adjustments, so these hold the limits StorPort is told and not the ones the
    // layer below gave.
    buses = config->NumberOfBuses;
    targets = config->MaximumNumberOfTargets;
    luns = config->MaximumNumberOfLogicalUnits;
    if (context->osLevel >= 3) {
        config->ExtendedFlags1 |= 0x22;
    }
    // The same sum that raidportDriverEntry registered: an SRB extension has to hold the lower
    // layer's part and this layer's header and request together.
    config->SrbExtensionSize = lowerPortTemplate.SrbExtensionSize + kRaidportSrbBytes;
    // Holds the limited value: a layer that reports 1000 breaks leaves 513 here.
    lowerBreaks = config->NumberOfPhysicalBreaks;
    decidePassThrough();
    ULONG thermal = 0;
    if (!crashDump && context->readRegistryDword("thermal_enabled", &thermal) && thermal == 0) {
        thermalEnabled = 0;
        thermalState = 2;
    }
    // The shorter of both lengths, so neither structure is overrun. With a smaller config the end
    // of portConfig keeps the zeros from the constructor. The copy comes after the changes above
    // and so holds the final values.
    const ULONG copy = config->Length < sizeof(portConfig) ? config->Length : sizeof(portConfig);
    memcpy(portConfig, config, copy);
    return SP_RETURN_FOUND;
}

// Reads the PCI class code from configuration bytes 9 to 11; 01/08/02 is NVMe and 01/04 a RAID
// controller. Before generation 25 a plain controller passes through for NVMe, a hybrid module or
// a present engine; from 25 on everything but RAID class does. An AHCI controller (01/06) without
// an engine or hybrid module therefore stays 0 at generation 24 and becomes 1 at 25. The method
// only ever sets passThrough and does not clear it.
void Raidport::decidePassThrough() {
    const UCHAR* pci = context->pciConfig;
    const UCHAR baseClass = pci[11], subClass = pci[10], programming = pci[9];
    if (!isRemappingController()) {
        const bool nvme = baseClass == 0x01 && subClass == 0x08 && programming == 0x02;
        if (context->platformGeneration < 25) {
            if (nvme || isHybridModuleDevice(context->pciDeviceId()) || (!crashDump && enginePresent())) {
                passThrough = 1;
            }
        } else if (!(baseClass == 0x01 && subClass == 0x04)) {
            passThrough = 1;
        }
    }
    // A validation switch: a non-zero value keeps the engine away from every disk.
    ULONG forced = 0;
    // Applies to a remapping controller as well, which the class test above leaves out.
    if (!crashDump && context->readRegistryDword("ValidationForcePT", &forced) && forced != 0) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "RaidportFindAdapter: ValidationForcePT forces pass-through");
        passThrough = 1;
    }
}

bool Raidport::passiveInitialization() {
    context->registry.load();
    if (!crashDump) {
        POWER_PLATFORM_INFORMATION platform{};
        // A failed query leaves platformAoAc at the zero from the constructor, so the platform
        // counts as one without this ability.
        if (ZwPowerInformation(PlatformInformation, nullptr, 0, &platform, sizeof(platform)) == STATUS_SUCCESS) {
            platformAoAc = platform.AoAc != 0 ? 1 : 0;
        }
    }
    // The engine reaches its members only through the transport's requests;
    // without them it would find its disks and never read them.
    if (engineStartAllowed()) {
        // Returning false makes raidportPassiveInitialization destroy the whole object, so the
        // caller must not use the adapter after it.
        if (!createEngine(false)) {
            return false;
        }
    } else {
        finishStart();
    }
    // In a crash dump the two addresses are left as they were found.
    if (!crashDump) {
        context->dumpBlock.hibernationVolumeAddress = 0;
        context->dumpBlock.dumpFileVolumeAddress = 0;
    }
    startEnumeration();
    // In a crash dump the queued calls run only when they are driven by hand, so the work the
    // enumeration has just queued is run here.
    if (crashDump) {
        getOsServices()->runDeferredCalls(false);
    }
    return true;
}

// A layer below without a build routine counts as agreeing: 1 lets the SRB go on to startIo.
BOOLEAN Raidport::lowerBuildIo(SCSI_REQUEST_BLOCK* srb) {
    return lowerPortTemplate.HwBuildIo != nullptr ? lowerPortTemplate.HwBuildIo(lowerExtension(), srb) : 1;
}

// Without a start routine the SRB is answered here, and the 1 says that it has been dealt with, so
// that it is answered exactly once.
BOOLEAN Raidport::lowerStartIo(SCSI_REQUEST_BLOCK* srb) {
    if (lowerPortTemplate.HwStartIo == nullptr) {
        completeWith(srb, SRB_STATUS_NO_DEVICE);
        return 1;
    }
    return lowerPortTemplate.HwStartIo(lowerExtension(), srb);
}

// The order of the tests matters: an open target set change, then REPORT LUNS, then an adapter
// that passes everything through, and only then the choice by function. A nonzero return lets
// StorPort go on to startIo; zero means that there is nothing left to start.
BOOLEAN Raidport::buildIo(SCSI_REQUEST_BLOCK* srb) {
    if (srb == nullptr || srb->SrbExtension == nullptr) {
        return 0;
    }
    const UCHAR function = srb->Function;
    // An adapter power request or removal passes an open change: it waits for
    // the scan's end in its start (a BUSY would fail the system's sleep or the
    // removal once StorPort stops retrying).
    const bool adapterPower =
        function == SRB_FUNCTION_POWER &&
        (reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(srb)->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) != 0;
    const bool exempt =
        function == SRB_FUNCTION_IO_CONTROL || isDumpFunction(function) || adapterPower || isAdapterRemovalRequest(srb);
    // Empty only while a target set change is open. The reference lasts until the method returns,
    // unless it is detached to a request.
    TargetRef target = findTargetForIo(srb->PathId, srb->TargetId, srb->Lun);
    if (!target) {
        // An I/O control is exempt in general, but one that names a unit gets BUSY too, because
        // its routing would depend on the changing map.
        if (!exempt || (function == SRB_FUNCTION_IO_CONTROL && isAddressedIoctl(srb))) {
            completeWith(srb, SRB_STATUS_BUSY);
            return 0;
        }
        target = noTarget();
    }
    // Answered ahead of the pass-through test, so the LUN list comes from this layer's map even
    // when the adapter passes everything else down.
    if (function == SRB_FUNCTION_EXECUTE_SCSI && srb->CdbLength != 0 && srb->Cdb[0] == SCSIOP_REPORT_LUNS) {
        reportLuns(srb);
        return 0;
    }
    // Zero is also a signal to startIo: a status other than zero there means that the SRB was
    // already answered at build time.
    srb->SrbStatus = 0;
    RaidportSrbHeader* h = header(srb);
    // The extension may still hold what an earlier SRB left in it, and an old tag would send this
    // one the wrong way.
    memset(h, 0, sizeof(*h));
    // On such an adapter, I/O controls, power, PnP and dump functions still take the switch below,
    // since this layer has its own part in them.
    if (passThrough != 0 && function != SRB_FUNCTION_IO_CONTROL && function != SRB_FUNCTION_POWER &&
        function != SRB_FUNCTION_PNP && !isDumpFunction(function)) {
        // The tag goes in before the call, because the layer below may complete the SRB inside it,
        // and lowerRequestComplete picks the way back by the tag.
        target->tagSrb(srb);
        return lowerBuildIo(srb);
    }
    void* area = requestArea(srb, lowerPortTemplate.SrbExtensionSize);
    RaidportRequest* request = nullptr;
    switch (function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
    case SRB_FUNCTION_SHUTDOWN:
    case SRB_FUNCTION_FLUSH:
    case SRB_FUNCTION_RESET_BUS:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
    case SRB_FUNCTION_PNP:
        if (function == SRB_FUNCTION_PNP &&
            (reinterpret_cast<const SCSI_PNP_REQUEST_BLOCK*>(srb)->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0) {
            // A removal or stop takes the engine and this layer's object with
            // it; other adapter requests (a start among them) go down as they are.
            if (isAdapterRemovalRequest(srb)) {
                request = new (area) PnpRequest(this, srb, &emptyTarget);
                break;
            }
            h->tag = DirectPassThrough;
            return lowerBuildIo(srb);
        }
        if (function == SRB_FUNCTION_EXECUTE_SCSI) {
            if (srb->CdbLength == 0) {
                completeWith(srb, SRB_STATUS_INVALID_REQUEST);
                return 0;
            }
            // The target is told before the pass-through decision, so it learns of a start or stop
            // whichever way the command goes.
            if (srb->Cdb[0] == SCSIOP_START_STOP_UNIT) {
                target->onStartStopUnit(srb);
            }
        }
        if (target->isPassThrough(srb)) {
            target->tagSrb(srb);
            target->beforeLowerCall(srb);
            const BOOLEAN result = lowerBuildIo(srb);
            // After a zero result the layer below may already have completed the SRB, so it is not
            // handed to afterLowerCall.
            if (result) {
                target->afterLowerCall(srb);
            }
            return result;
        }
        // What this layer answers itself must move its data the way the SRB says.
        if (function == SRB_FUNCTION_EXECUTE_SCSI && target->type() != RaidportTargetType_EmptyTarget &&
            contradictsDataDirection(srb)) {
            RP_TRACE(TRACE_LEVEL_WARNING, "Raidport::buildIo %u:%u:%u operation 0x%x against the SRB's direction 0x%x",
                     srb->PathId, srb->TargetId, srb->Lun, srb->Cdb[0], srb->SrbFlags);
            // No data is moved for a refused command, and the zero length says so.
            srb->DataTransferLength = 0;
            completeCheckCondition(srb, SCSI_SENSE_ILLEGAL_REQUEST, kAscInvalidFieldInCdb, 0);
            return 0;
        }
        request = target->buildRequest(srb, area);
        // When no request was built the reference stays with the local and is dropped on return,
        // while the SRB is completed with an error further down.
        if (request != nullptr) {
            target.detach();  // the request holds the target until it completes
        }
        break;
    case SRB_FUNCTION_POWER:
        if ((reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(srb)->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) !=
            0) {
            // emptyTarget carries no count, so there is no reference to detach for this request.
            request = new (area) PowerRequest(this, srb, &emptyTarget);
            break;
        }
        // A unit's power request is its device's own business.
        h->tag = DirectPassThrough;
        return lowerBuildIo(srb);
    case SRB_FUNCTION_IO_CONTROL: {
        // Kept before the call, since the routing may rewrite the SRB's address and then still
        // fail.
        const UCHAR path = srb->PathId, targetId = srb->TargetId, lun = srb->Lun;
        request = buildIoctlRequest(srb, area);
        if (request == nullptr) {
            // The routing may have moved the SRB to the unit its payload names.
            srb->PathId = path;
            srb->TargetId = targetId;
            srb->Lun = lun;
        }
        break;
    }
    case SRB_FUNCTION_DUMP_POINTERS:
    case SRB_FUNCTION_FREE_DUMP_POINTERS:
        if (context != nullptr && context->refuseDumpPointers != 0) {
            // The platform keeps this driver off its dump path.
            completeWith(srb, SRB_STATUS_BAD_FUNCTION);
            return 0;
        }
        request = new (area) DumpPointersRequest(this, srb, &emptyTarget);
        break;
    case SRB_FUNCTION_GET_DUMP_INFO:
    case SRB_FUNCTION_FREE_DUMP_INFO:
        request = new (area) DumpInfoRequest(this, srb, &emptyTarget);
        break;
    default:
        RP_TRACE(TRACE_LEVEL_WARNING, "Raidport::buildIo unknown function 0x%x", function);
        completeWith(srb, SRB_STATUS_ERROR);
        return 0;
    }
    if (request == nullptr) {
        completeWith(srb, SRB_STATUS_ERROR);
        return 0;
    }
    // A request that handed the SRB to the layer below has given its
    // completion away: the SRB must not be touched after a refusal then.
    const bool handedDown = isPassThroughTag(h->tag);
    // The tag had to be read before this call. The header lives in the SRB's extension, which may
    // be in use for something else once the SRB is completed.
    const BOOLEAN result = request->buildIo();
    if (!result && !handedDown) {
        // destroy drops the target's reference and completes the SRB with the status that the
        // request's buildIo left in it.
        request->destroy();
    }
    return result;
}

// Looks the target up again, because the reference from buildIo ended with that call. It uses
// findTarget and not findTargetForIo, so an SRB that was already built is not turned away by a
// target set change that opened in between.
BOOLEAN Raidport::passDown(SCSI_REQUEST_BLOCK* srb) {
    TargetRef target = findTarget(srb->PathId, srb->TargetId, srb->Lun);
    target->beforeLowerCall(srb);
    const BOOLEAN result = lowerStartIo(srb);
    if (!result) {
        target->afterLowerCall(srb);
    }
    return result;
}

BOOLEAN Raidport::startIo(SCSI_REQUEST_BLOCK* srb) {
    RaidportSrbHeader* h = header(srb);
    if (isPassThroughTag(h->tag)) {
        return passDown(srb);
    }
    // Same place where buildIo constructed the request. The untyped pointer is cast straight to
    // the base, so RaidportRequest must sit at the start of every class that is built there.
    auto* request = static_cast<RaidportRequest*>(requestArea(srb, lowerPortTemplate.SrbExtensionSize));
    if (srb->SrbStatus != 0) {
        // Answered at build time and completed there.
        return 1;
    }
    // The target was paused between build and start. BUSY makes the sender try again, and destroy
    // also gives back the reference the request held.
    if (request->target != nullptr && request->target->paused != 0) {
        srb->SrbStatus = SRB_STATUS_BUSY;
        request->destroy();
        return 1;
    }
    switch (srb->Function) {
    case SRB_FUNCTION_RESET_BUS:
    case kSrbFunctionWmi:
        // Bus resets reach this layer through its reset callback; an SRB of
        // either kind that gets here is still answered, never left.
        srb->DataTransferLength = 0;
        srb->SrbStatus = srb->Function == SRB_FUNCTION_RESET_BUS ? SRB_STATUS_SUCCESS : SRB_STATUS_INVALID_REQUEST;
        request->destroy();
        return 1;
    default:
        // A zero return means that the request has put its answer in the SRB and wants to be
        // completed now; otherwise it completes itself later. StorPort is told 1 either way,
        // because the SRB is in this layer's care.
        if (!request->startIo()) {
            request->destroy();
        }
        return 1;
    }
}

// Start routine of the dump stack, where nothing runs in the background: the deferred calls are
// run before each return that follows real work. dumpSrbs counts every SRB, dumpSrbsBusy the ones
// refused for an open change.
BOOLEAN Raidport::dumpStartIo(SCSI_REQUEST_BLOCK* srb) {
    ++dumpSrbs;
    if (targetSetChangeOpen()) {
        // Nothing would start it later: the dump stack retries a BUSY request.
        ++dumpSrbsBusy;
        completeWith(srb, SRB_STATUS_BUSY);
        return 1;
    }
    // The volume the non-volatile cache accelerates is read and written
    // through the cache's view of it first.
    // Requests answered at build time are left alone.
    bool finalize = false;
    if (!isPassThroughTag(header(srb)->tag) && srb->SrbStatus == 0) {
        TargetRef target = findTarget(srb->PathId, srb->TargetId, srb->Lun);
        // Only a RAID volume goes through the filter. Handled means that the answer is already in
        // the SRB, so the request is completed without being started.
        if (target && target->type() == RaidportTargetType_RaidTarget &&
            dumpCacheFilter(this, target.get(), srb, &finalize) == DumpFilterResult::Handled) {
            static_cast<RaidportRequest*>(requestArea(srb, lowerPortTemplate.SrbExtensionSize))->destroy();
            getOsServices()->runDeferredCalls(false);
            return 1;
        }
    }
    const BOOLEAN result = startIo(srb);
    // The filter asks for this through its output argument, and it runs only after the SRB itself
    // has been started.
    if (finalize) {
        dumpCacheFinalize(this);
    }
    getOsServices()->runDeferredCalls(false);
    return result;
}

// Collects the LUNs under mapLock into a local array and fills the buffer after the lock is gone,
// so the SRB is not completed with the lock held.
void Raidport::reportLuns(SCSI_REQUEST_BLOCK* srb) {
    if (srb->Lun != 0) {
        completeWith(srb, SRB_STATUS_INVALID_LUN);
        return;
    }
    UCHAR found[256];
    ULONG count = 0;
    {
        QueuedSpinLockGuard guard(&mapLock);
        for (AddressMap::Entry* e = targetMap.begin(); e != targetMap.end(); ++e) {
            if (e->key.path != srb->PathId || e->key.target != srb->TargetId) {
                continue;
            }
            const ULONG type = static_cast<RaidportTarget*>(e->object)->type();
            // Placeholders and hidden volumes are left out. A target that has nothing else ends
            // with a count of zero and is reported as an invalid target.
            if (type == RaidportTargetType_EmptyTarget || type == RaidportTargetType_HiddenRaidTarget) {
                continue;
            }
            // A LUN here is one byte and thus has 256 values, so the array can hold every LUN of
            // one target.
            if (count < sizeof(found)) {
                found[count++] = e->key.lun;
            }
        }
    }
    if (count == 0) {
        completeWith(srb, SRB_STATUS_INVALID_TARGET_ID);
        return;
    }
    const ULONG allocation = static_cast<ULONG>(srb->Cdb[6]) << 24 | static_cast<ULONG>(srb->Cdb[7]) << 16 |
                             static_cast<ULONG>(srb->Cdb[8]) << 8 | srb->Cdb[9];
    // 16 bytes are the least that carry an answer: the 8-byte header and one 8-byte entry.
    if (srb->DataTransferLength < 16 || allocation < 16 || srb->DataBuffer == nullptr) {
        completeCheckCondition(srb, SCSI_SENSE_ILLEGAL_REQUEST, 0x20, 0);
        return;
    }
    auto* data = static_cast<UCHAR*>(srb->DataBuffer);
    memset(data, 0, srb->DataTransferLength);
    // The list length is four bytes, most significant first: 32 LUNs already need two.
    const ULONG listBytes = count * 8;
    data[0] = static_cast<UCHAR>(listBytes >> 24);
    data[1] = static_cast<UCHAR>(listBytes >> 16);
    data[2] = static_cast<UCHAR>(listBytes >> 8);
    data[3] = static_cast<UCHAR>(listBytes);
    for (ULONG i = 0; i < count; ++i) {
        // An entry is written only when it fits whole. With an allocation of 24 the ends are 16,
        // 24 and 32, so two LUNs go in and the third stops the loop.
        const ULONG end = 8 + 8 * (i + 1);
        if (end > allocation || end > srb->DataTransferLength) {
            break;
        }
        // Byte 1 of an entry holds the LUN and the others stay zero from the memset; the second
        // entry's LUN is at 8 + 8 + 1 = 17.
        data[8 + 8 * i + 1] = found[i];
    }
    completeWith(srb, SRB_STATUS_SUCCESS);
}

SCSI_UNIT_CONTROL_STATUS Raidport::unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    switch (type) {
    case ScsiQuerySupportedUnitControlTypes: {
        if (parameters == nullptr) {
            return ScsiUnitControlUnsuccessful;
        }
        if (lowerPortTemplate.HwUnitControl != nullptr) {
            // The layer below marks its own types first. This layer only adds marks after it, so
            // neither set is lost.
            lowerPortTemplate.HwUnitControl(lowerExtension(), type, parameters);
        }
        auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
        const ULONG marks[] = {ScsiQuerySupportedUnitControlTypes, ScsiUnitUsage, ScsiUnitPower};
        for (ULONG m : marks) {
            // The list has MaxControlType entries, so a type at or above that number has no place
            // in it.
            if (m < list->MaxControlType) list->SupportedTypeList[m] = 1;
        }
        if (context->osLevel >= 3) {
            const ULONG more[] = {ScsiUnitPoFxPowerInfo, ScsiUnitPoFxPowerRequired, ScsiUnitPoFxPowerSetFState};
            for (ULONG m : more) {
                if (m < list->MaxControlType) list->SupportedTypeList[m] = 1;
            }
        }
        return ScsiUnitControlSuccess;
    }
    // Answered here without a target; the layer below does not hear of it.
    case ScsiUnitPoFxPowerSetFState:
        return ScsiUnitControlSuccess;
    case ScsiUnitUsage:
    case ScsiUnitPower:
    case ScsiUnitPoFxPowerInfo:
    case ScsiUnitPoFxPowerRequired:
    case ScsiUnitQueryBusType:
        break;
    case ScsiUnitRichDescription:
        // Only the second version of the record names the unit.
        if (parameters == nullptr || static_cast<STOR_RICH_DEVICE_DESCRIPTION*>(parameters)->Version == 1) {
            return ScsiUnitControlUnsuccessful;
        }
        break;
    case ScsiUnitNvmeIceInformation:
        if (context->platformAnswer == 0) {
            RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::unitControl: no inline encryption on this platform");
            return ScsiUnitControlNotSupported;
        }
        break;
    default:
        return ScsiUnitControlUnsuccessful;
    }
    // Some types carry no address or a null one. Those concern no particular unit and go to the
    // layer below whole.
    STOR_ADDRESS** slot = unitControlAddress(type, parameters);
    STOR_ADDRESS* address = slot != nullptr ? *slot : nullptr;
    if (address == nullptr) {
        return lowerPortTemplate.HwUnitControl != nullptr
                   ? lowerPortTemplate.HwUnitControl(lowerExtension(), type, parameters)
                   : ScsiUnitControlUnsuccessful;
    }
    auto* btl = reinterpret_cast<STOR_ADDRESS_BTL8*>(address);
    TargetRef target = findTarget(btl->Path, btl->Target, btl->Lun);
    // Runs ahead of the target's own unitControl. A refusal ends the call, so the target is not
    // told of a usage this layer turned down.
    if (type == ScsiUnitUsage) {
        const SCSI_UNIT_CONTROL_STATUS refused =
            unitUsage(target.get(), static_cast<volport::StorUnitUsage*>(parameters));
        if (refused != ScsiUnitControlSuccess) {
            return refused;
        }
    }
    const bool powerUp =
        type == ScsiUnitPower && static_cast<STOR_UNIT_CONTROL_POWER*>(parameters)->PowerState == StorPowerDeviceD0;
    // Only while a resume's holds are out: the count walks the transport's devices.
    const ULONG heldBefore = powerUp && resumeScanStarted != 0 ? devicesHeldForResume() : 0;
    const SCSI_UNIT_CONTROL_STATUS result = target->unitControl(type, parameters);
    // A lower count, such as 3 before and 2 after, means that this power-up let a held device go.
    // With heldBefore at zero the second walk is skipped.
    if (heldBefore != 0 && devicesHeldForResume() < heldBefore) {
        resumeHoldReleased();
    }
    RP_TRACE(TRACE_LEVEL_VERBOSE, "Raidport::unitControl %u:%u:%u type %d result %d", btl->Path, btl->Target,
             btl->Lun, static_cast<int>(type), static_cast<int>(result));
    return result;
}

// What this layer keeps of a usage notification, before the unit hears of it:
// a boot or dump-file unit is marked before the layer below sees the request.
SCSI_UNIT_CONTROL_STATUS Raidport::unitUsage(RaidportTarget* target, volport::StorUnitUsage* usage) {
    const bool inUse = usage->InUse != 0;
    switch (usage->UsageType) {
    // Only ever set here: the end of this usage leaves hibernationUsage at 1.
    case 2:
        if (inUse) hibernationUsage = 1;
        break;
    case volport::kUsageTypeDumpFile:
        target->setDumpFileUnit(inUse);
        break;
    case volport::kUsageTypeBoot:
        // In Windows PE the unit is not marked, even when the usage begins; the end of the usage
        // clears the mark in either case.
        target->setBootUnit(inUse && getDriverGlobals()->winPe == 0);
        break;
    case volport::kUsageTypeInlineCryptoEngine: {
        const ULONG kind = target->type();
        const bool passThroughKind = kind == RaidportTargetType_PassthroughTarget ||
                                     kind == RaidportTargetType_ReadOnlyPassthroughTarget ||
                                     kind == RaidportTargetType_PassthroughFromRaidTarget;
        TargetDevice* device = target->transportDevice();
        if (context->platformAnswer == 0 || !passThroughKind || device == nullptr || !device->supportsUsageType7()) {
            RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::unitControl: usage type 7 not supported by %s",
                     targetTypeName(kind));
            return ScsiUnitControlNotSupported;
        }
        if (inUse) {
            // Counted per device. For the sequence in, in, out, out the count goes 1, 2, 1, 0: the
            // address stays fixed from the first to the last, the begin event is sent twice and
            // the end event once.
            if (++device->usageCount == 1) {
                context->usageInUse = 1;
                target->setAddressReassignable(false);
            }
            context->notifier.notify(0x10000000);
        } else {
            const LONG before = device->usageCount;
            // An end without a beginning must not drive the count negative, or the next beginning
            // would reach 0 and not 1 and miss the first-use step.
            if (before <= 0) {
                RP_TRACE(TRACE_LEVEL_WARNING, "Raidport::unitControl: usage type 7 count below zero");
                device->usageCount = 0;
            } else if (--device->usageCount == 0) {
                context->usageInUse = 0;
                // A boot unit keeps its fixed address even after the last use has ended.
                target->setAddressReassignable(!target->isBootUnit());
            }
            if (device->usageCount == 0) context->notifier.notify(0x20000000);
        }
        break;
    }
    default:
        break;
    }
    return ScsiUnitControlSuccess;
}

// ================================================================ the template

void setLowerPortDriverEntry(LowerDriverEntry entry) { g_lowerPortEntry = entry; }

namespace {
PDRIVER_UNLOAD g_portDriverUnload = nullptr;
}  // namespace

void keepPortDriverUnload(PDRIVER_UNLOAD unload) { g_portDriverUnload = unload; }

void RaidportDriverUnload(DRIVER_OBJECT* driverObject) {
    // StorPort lets go of the driver's registrations first; tracing ends only after, so that
    // whatever StorPort's unload calls into may still trace.
    const PDRIVER_UNLOAD portUnload = g_portDriverUnload;
    // Cleared before the call, so the saved routine runs at most once.
    g_portDriverUnload = nullptr;
    if (portUnload != nullptr) portUnload(driverObject);
    if (!isCrashdumpMode()) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "raidport::RaidportDriverUnload");
    }
}

// Runs the lower driver's entry first and then derives this layer's template from what that
// registered. A failure below is returned at once, with staged left untouched.
NTSTATUS raidportDriverEntry(void* driverObject, UNICODE_STRING* registryPath, StagedLowerLayer* staged) {
    memset(&g_lowerPort, 0, sizeof(g_lowerPort));
    if (g_lowerPortEntry != nullptr) {
        const NTSTATUS status = g_lowerPortEntry(driverObject, registryPath, &g_lowerPort);
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }
    // Only the two known structure sizes are accepted. Any other value, zero included, is treated
    // as the older and shorter one, so the copy below cannot take in fields the lower driver did
    // not declare.
    ULONG size = g_lowerPort.tmpl.HwInitializationDataSize;
    if (size != sizeof(HW_INITIALIZATION_DATA) && size != kHwInitializationDataSizeOld) {
        size = kHwInitializationDataSizeOld;
        g_lowerPort.tmpl.HwInitializationDataSize = size;
    }
    HW_INITIALIZATION_DATA& t = staged->tmpl;
    // Zeroed before the copy, so that with the shorter size the newer fields read as zero.
    memset(&t, 0, sizeof(t));
    memcpy(&t, &g_lowerPort.tmpl, size);
    // One extension holds this layer's part and the lower layer's, so both sizes are added; the
    // SRB extension follows the same rule.
    t.DeviceExtensionSize = kRaidportBytes + g_lowerPort.tmpl.DeviceExtensionSize;
    t.SrbExtensionSize = g_lowerPort.tmpl.SrbExtensionSize + kRaidportSrbBytes;
    t.HwFindAdapter = RaidportFindAdapter;
    t.HwInitialize = RaidportHwInitialize;
    t.HwBuildIo = RaidportBuildIo;
    t.HwStartIo = isCrashdumpMode() ? RaidportDumpStartIo : RaidportStartIo;
    t.HwInterrupt = RaidportInterrupt;
    t.HwResetBus = RaidportResetBus;
    t.HwAdapterControl = RaidportAdapterControl;
    // The RAID target reads and writes host data itself (parity, the cache, a request split
    // over members), at DISPATCH_LEVEL and in whatever context a completion runs: it asks
    // StorPort to map every buffer, reads and writes too, rather than inherit the child
    // drivers' choice, which leaves those unmapped. The dump stack maps what it hands us.
    t.MapBuffers = isCrashdumpMode() ? STOR_MAP_ALL_BUFFERS : STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
    // HwUnitControl and FeatureSupport exist only in the larger structure; with the older size
    // they stay zero.
    if (size == sizeof(HW_INITIALIZATION_DATA)) {
        t.HwUnitControl = RaidportUnitControl;
        // What the layer below supports and what this layer answers itself;
        // resuming from a dump only with firmware that allows it.
        t.FeatureSupport = g_lowerPort.tmpl.FeatureSupport | kRaidportFeatures |
                           (firmwareAllowsDumpResume() ? kFeatureDumpResume : 0u);
    }
    staged->osBuildNumber = g_lowerPort.osBuildNumber;
    return STATUS_SUCCESS;
}

ULONG RaidportFindAdapter(PVOID ext, PVOID hwContext, PVOID busInformation, char* argumentString,
                          PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again) {
    // No Raidport exists in the extension yet, so the context has to come from the volume port.
    PlatformContext* context = volport::VolPort::fromLower(ext)->context;
    if (context == nullptr) {
        return SP_RETURN_ERROR;
    }
    Raidport* port = new (ext) Raidport(context, g_lowerPort.tmpl);
    const ULONG result = port->findAdapter(hwContext, busInformation, argumentString, config, again);
    if (result != SP_RETURN_FOUND) {
        // Ends the object built above by hand. The memory is the caller's extension and is not
        // freed.
        port->~Raidport();
    }
    return result;
}

namespace {
BOOLEAN raidportPassiveInitialization(PVOID ext) {
    Raidport* port = portOf(ext);
    // The layer below's deferred initialization (the bus driver's children) comes first.
    if (!port->upperLayer.runPassiveInitialization() || !port->passiveInitialization()) {
        // The start fails and no removal will come for an adapter that never
        // started: the layer goes now, and the volume port above it after it.
        port->~Raidport();
        return 0;
    }
    return 1;
}
}  // namespace

BOOLEAN RaidportHwInitialize(PVOID ext) {
    Raidport* port = portOf(ext);
    // Set only for the duration of the lower layer's initialize call, so that code reached from it
    // can tell.
    port->initializing = 1;
    const BOOLEAN result = port->lowerPortTemplate.HwInitialize != nullptr
                               ? port->lowerPortTemplate.HwInitialize(port->lowerExtension())
                               : 1;
    port->initializing = 0;
    // port must not be used after this choice: a failed passive initialization destroys the
    // object. That is why result was stored beforehand.
    if (port->crashDump) {
        raidportPassiveInitialization(ext);
    } else {
        BOOLEAN enabled = 0;
        VolPortNotification(EnablePassiveInitialization, ext, raidportPassiveInitialization, &enabled);
        // enabled stays zero when the request was not taken up, and the initialization then runs
        // right here.
        if (!enabled) {
            raidportPassiveInitialization(ext);
        }
    }
    return result;
}

BOOLEAN RaidportBuildIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) { return portOf(ext)->buildIo(srb); }
BOOLEAN RaidportStartIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) { return portOf(ext)->startIo(srb); }
BOOLEAN RaidportDumpStartIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) { return portOf(ext)->dumpStartIo(srb); }

BOOLEAN RaidportInterrupt(PVOID ext) {
    Raidport* port = portOf(ext);
    const BOOLEAN claimed =
        port->lowerPortTemplate.HwInterrupt != nullptr ? port->lowerPortTemplate.HwInterrupt(port->lowerExtension()) : 0;
    if (port->crashDump) {
        // What the completions queued runs now: the dump port's polls are all the time there is.
        getOsServices()->runDeferredCalls(false);
    }
    return claimed;
}

BOOLEAN RaidportMSInterrupt(PVOID ext, ULONG messageId) {
    Raidport* port = portOf(ext);
    // The message is claimed without calling the layer below.
    if (port->crashDump) {
        return 1;
    }
    return port->lowerMsiRoutine != nullptr ? port->lowerMsiRoutine(port->lowerExtension(), messageId) : 0;
}

BOOLEAN RaidportResetBus(PVOID ext, ULONG pathId) {
    Raidport* port = portOf(ext);
    // A reset during the scan would fail the scan's own requests and leave
    // its devices half discovered: the scan's time limits take care of a
    // device that hangs.
    if (port->crashDump || port->lowerPortTemplate.HwResetBus == nullptr || port->enumerationActive()) {
        return 1;
    }
    return port->lowerPortTemplate.HwResetBus(port->lowerExtension(), pathId);
}

SCSI_ADAPTER_CONTROL_STATUS RaidportAdapterControl(PVOID ext, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
    if (type == ScsiQuerySupportedControlTypes) {
        if (parameters == nullptr) {
            return ScsiAdapterControlUnsuccessful;
        }
        // Answered from a fixed list without asking the layer below, unlike the unit control
        // query. All entries are cleared first, then those under MaxControlType are marked: with a
        // maximum of 5 these are 0, 1, 2 and 4.
        auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
        for (ULONG i = 0; i < list->MaxControlType; ++i) {
            list->SupportedTypeList[i] = 0;
        }
        const ULONG marks[] = {0, 1, 2, 4, 5, 12, 13, 14};
        for (ULONG m : marks) {
            if (m < list->MaxControlType) list->SupportedTypeList[m] = 1;
        }
        return ScsiAdapterControlSuccess;
    }
    return portOf(ext)->adapterControl(type, parameters);
}

SCSI_ADAPTER_CONTROL_STATUS Raidport::adapterControl(SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
    RP_TRACE(TRACE_LEVEL_VERBOSE, "Raidport::adapterControl type %d", static_cast<int>(type));
    // Handled here and then passed on: the method continues to the layer below, as it does for the
    // power hints.
    if (type == ScsiPowerSettingNotification && parameters != nullptr) {
        // The disks' power-down time-out reaches the engine this way.
        auto* setting = static_cast<STOR_POWER_SETTING_INFO*>(parameters);
        diskPowerDownTimeoutChanged(&setting->PowerSettingGuid, setting->Value, setting->ValueLength, this);
    }
    if (type == ScsiAdapterSystemPowerHints && parameters != nullptr && passThrough == 0) {
        // Connected standby: the adapter may idle after a second instead of five minutes.
        constexpr ULONG kSetAdapterIdleTimeout = 57;
        const ULONG level = static_cast<STOR_SYSTEM_POWER_HINTS*>(parameters)->SystemPower;
        ULONG idleMs = 0;
        // Only a change of state counts. The first level 1 gives 1000 ms; a repeated one leaves
        // idleMs at zero, and then neither StorPort nor the engine is told anything.
        if (level == 1 && connectedStandby == 0) {
            connectedStandby = 1;
            idleMs = 1000;
        } else if (level == 3 && connectedStandby != 0) {
            connectedStandby = 0;
            idleMs = 300000;
        }
        // A refusal is only traced. connectedStandby keeps its new value and
        // connectedStandbyNotify still runs.
        if (idleMs != 0 &&
            StorPortExtendedFunction(kSetAdapterIdleTimeout, volport::VolPort::fromLower(this), idleMs, 0) !=
                STOR_STATUS_SUCCESS) {
            RP_TRACE(TRACE_LEVEL_WARNING, "Raidport::adapterControl: idle time-out %u ms not set", idleMs);
        }
        if (idleMs != 0) connectedStandbyNotify(connectedStandby != 0);
    }
    // Once shut down, the adapter reports success without calling the layer below.
    if (powerState == POWER_STATE_SHUT_DOWN) {
        return ScsiAdapterControlSuccess;
    }
    if (lowerPortTemplate.HwAdapterControl == nullptr) {
        return ScsiAdapterControlSuccess;
    }
    return lowerPortTemplate.HwAdapterControl(lowerExtension(), type, parameters);
}

SCSI_UNIT_CONTROL_STATUS RaidportUnitControl(PVOID ext, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    return portOf(ext)->unitControl(type, parameters);
}

}  // namespace raidport

// What the layer below calls in place of StorPort's notification routine. The arguments after the
// extension depend on the type and must be read with the types and in the order the caller passed
// them. An extension without this layer's prefix link is ignored.
void RaidportNotification(SCSI_NOTIFICATION_TYPE type, void* lowerExtension, ...) {
    raidport::Raidport* port = raidport::Raidport::fromLower(lowerExtension);
    if (port == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, lowerExtension);
    switch (type) {
    case RequestComplete:
        port->lowerRequestComplete(va_arg(ap, SCSI_REQUEST_BLOCK*));
        break;
    case ResetDetected:
        VolPortNotification(ResetDetected, port);
        break;
    case BusChangeDetected:
        // Not passed upward as it is: it starts this layer's own scan, and StorPort is told once
        // the map has changed.
        port->startEnumeration();
        break;
    case RequestTimerCall: {
        PHW_TIMER routine = va_arg(ap, PHW_TIMER);
        const ULONG microseconds = va_arg(ap, ULONG);
        // The layer below counts in microseconds and the timer in milliseconds. The division drops
        // the rest: 1500 becomes 1, and anything under 1000 becomes 0.
        port->upperLayer.armNotificationTimer(routine, microseconds / 1000);
        break;
    }
    case EnablePassiveInitialization: {
        // The routine is only stored here. raidportPassiveInitialization runs it through
        // upperLayer before this layer's own initialization.
        port->upperLayer.setPassiveInitialization(va_arg(ap, PHW_PASSIVE_INITIALIZE_ROUTINE));
        BOOLEAN* enabled = va_arg(ap, BOOLEAN*);
        if (enabled != nullptr) {
            *enabled = 1;
        }
        break;
    }
    default:
        break;
    }
    va_end(ap);
}
