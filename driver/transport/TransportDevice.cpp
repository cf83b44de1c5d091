/*
 * Takes one storage unit from discovery to removal. Discovery is a state machine that keeps one
 * request out at a time: goStep sends a step's request, its completion enters onStepDone, and the
 * reply fills the identity record and picks the next step until handBack returns the device to its
 * bus. The step, the result and the identity are the state these methods share, so step has to be
 * set before a request leaves. Later the same object handles power changes, a polled stop before a
 * shutdown, and the swap of its engine target, which waits until its queue has drained. A small
 * view class shows the device's state to the engine.
 */
#include "transport/TransportDevice.h"
#include "transport/HostIoRequest.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "platform/PlatformContext.h"
#include "raid/engine/QobEvent.h"
#include "raidport/SrbExtension.h"
#include "transport/CommandRequest.h"
#include "transport/DiscoveryData.h"
#include "transport/Trace.h"
#include "transport/Transport.h"
#include "transport/TransportBus.h"
#include "transport/TransportOwner.h"



namespace {

// Discovery steps (numbering shared with the thermal steps, which never lead
// into these).
namespace Step {
// A completion carries no step of its own; onStepDone goes by the value of step alone. While a
// request is out, step holds the sending value. Where a step has a Done value, it is set before
// the reply is acted on, so a stray completion lands in the default branch.
constexpr ULONG Inquiry = 1;
constexpr ULONG InquiryDone = 2;
constexpr ULONG DeviceIdPage = 3;
constexpr ULONG DeviceIdDone = 4;
constexpr ULONG SerialPage = 5;
constexpr ULONG SerialDone = 6;
constexpr ULONG PortKind = 7;
constexpr ULONG PortKindDone = 8;
constexpr ULONG DeviceIds = 9;
constexpr ULONG DeviceIdsDone = 10;
constexpr ULONG CharacteristicsPage = 11;
constexpr ULONG CharacteristicsDone = 12;
constexpr ULONG ProvisioningPage = 13;
constexpr ULONG ProvisioningDone = 14;
constexpr ULONG LimitsPage = 15;
constexpr ULONG LimitsDone = 16;
constexpr ULONG ExceptionsSelect = 17;
constexpr ULONG ExceptionsDone = 18;
constexpr ULONG TestUnitReady = 19;
constexpr ULONG TestUnitReadyDone = 20;
constexpr ULONG StartUnit = 21;
constexpr ULONG StartUnitDone = 22;
constexpr ULONG Capacity = 23;
constexpr ULONG CapacityDone = 24;
constexpr ULONG SecurityInfo = 25;
constexpr ULONG TcgDiscovery = 26;
constexpr ULONG Configuration = 29;
constexpr ULONG ConfigurationDone = 30;
constexpr ULONG AtaIdentify = 31;
constexpr ULONG AtaIdentifyDone = 32;
constexpr ULONG SpinUp = 33;
constexpr ULONG SpinUpDone = 34;
constexpr ULONG End = 39;
constexpr ULONG Capabilities = 40;
constexpr ULONG HandBack = 43;
constexpr ULONG NvmeIdentify = 44;
constexpr ULONG NvmeIdentifyDone = 45;
}  // namespace Step

constexpr UCHAR kTaggedQueueTag = 0xFE;
constexpr ULONG kMaxPhysicalBreaks = 532;
// An ATA drive that waits for a spin-up command shows this value in identify word 2;
// identifyResult and identifyFromFirmwareTable set spinUpNeeded from it.
constexpr USHORT kSpinUpPendingWord2 = 0x37C8;
constexpr UCHAR kSpinUpAttempts = 3;
// The one hybrid-module ID whose submissions and unit power are serialised.
constexpr USHORT kPowerSerialisedModuleId = 0x0A54;
// The first hybrid-module ID has no thermal re-apply at D0.
constexpr USHORT kFirstHybridModuleId = 0x0975;
constexpr ULONG kThermalReapplyMs = 5000;
// Holds the serialised module's queue while its unit power changes; no
// request kind passes it.
constexpr ULONG kPowerChangeHold = 0x800;
// Bit 0 of byte 1 asks the unit to answer before the stop has finished, and the clear start bit in
// byte 4 makes this a stop.
constexpr UCHAR kStartStopStopImmediate[6] = {SCSIOP_START_STOP_UNIT, 0x01, 0, 0, 0, 0};
// How long the shutdown stop is polled for before its request is given up.
constexpr ULONG kShutdownStopPollMs = 10000;
// With the limit of 10000 ms above, a stop that gets no answer is looked at about 1000 times at
// most.
constexpr ULONG kShutdownStopPollPeriodMs = 10;

// Unpacks the address built in the constructor: path in byte 0, target in byte 1, LUN in byte 2.
// The 0xFF in the top byte is not used. Path 0, target 2, LUN 0 is stored as 0xFF000200 and gives
// the key (0, 2, 0).
UnitAddressKey keyOf(ULONG address) {
    return UnitAddressKey::make(static_cast<UCHAR>(address), static_cast<UCHAR>(address >> 8), static_cast<UCHAR>(address >> 16));
}

bool isNormalMode() { return operatingMode() == OperatingMode::Normal; }

ULONG minOf(ULONG a, ULONG b) { return a < b ? a : b; }

// The transfer length in the SRB is capped at the size of the reply buffer, so the parsers that
// get this count stay inside the buffer whatever length the SRB reports.
ULONG receivedBytes(const CommandRequest* r) {
    return minOf(r->srb.DataTransferLength, transport::kReplyBufferBytes);
}

// The destination is cleared first, so a shorter source leaves zeros behind it. A source that
// fills the destination leaves no terminating zero: these are fixed-width fields, not C strings.
void copyPadded(char* destination, ULONG destinationBytes, const UCHAR* source, ULONG sourceBytes) {
    memset(destination, 0, destinationBytes);
    memcpy(destination, source, minOf(destinationBytes, sourceBytes));
}

}  // namespace

// ---------------------------------------------------------------- construction

TransportDevice::TransportDevice(TransportBus* owningBus, UCHAR targetId, UCHAR lun, Transport* transport,
                                 PlatformContext* context)
    : DeviceQueue(transport, context),
      bus(owningBus),
      address(static_cast<ULONG>(owningBus != nullptr ? owningBus->path : 0) | static_cast<ULONG>(targetId) << 8 |
              static_cast<ULONG>(lun) << 16 | 0xFFu << 24),
      result(kDeviceResultNone),
      reassignable(1),
      dumpFileUnit(0),
      smartConfigured(0),
      step(0),
      newIdentity(nullptr),
      target(nullptr),
      retireTimer(isCrashdumpMode() || context == nullptr ? nullptr : &context->timers, this,
                  [](TransportDevice* d) { d->retireTarget(); }),
      spinUpNeeded(0),
      spinUpsSent(0),
      puisEnabled(0),
      puisSupported(0),
      started(1),
      poweredDown(0),
      usageCapable(0),
      usageCount(0),
      criticalTemperature(0),
      warningTemperature(0),
      temperature(0),
      thermalZone(0),
      eventRegistered(0),
      reapplyTimer(isCrashdumpMode() || context == nullptr ? nullptr : &context->timers, this,
                   [](TransportDevice* d) { d->applyThermalThresholds(true); }),
      // Polls only while the device's queue is throttled; each reading starts it again.
      temperatureTimer(isCrashdumpMode() || context == nullptr ? nullptr : &context->timers, this,
                       [](TransportDevice* d) {
                           if (d->throttleMode != 0) d->readTemperature();
                       }),
      shutdownStopTimer(isCrashdumpMode() || context == nullptr ? nullptr : &context->timers, this,
                        [](TransportDevice* d) { d->watchShutdownStop(); }),
      gone(0),
      powerBusy(0),
      view(this) {
    depth = kDeviceQueueDepth;
    memset(inquiryData, 0, sizeof(inquiryData));
    identity.clear();
    memset(worldWideName, 0, sizeof(worldWideName));
    memset(retireEvent, 0, sizeof(retireEvent));
    scanLink.clear();
    scanLink.owner = this;
    powerLock.init();
    memset(&stepCall, 0, sizeof(stepCall));
    // One DPC object carries the discovery steps. The device argument is fixed here and
    // submitDeferred changes only argument2, so the object can hold one request at a time.
    stepCall.prepare(&TransportDevice::submitStep, context != nullptr ? context->firstUserExtension() : nullptr, this,
                     nullptr);
    if (OsServices* os = getOsServices(); os != nullptr) {
        os->initializeDpc(&stepCall);
    }
    thermalQueue.init();
    thermalQueueLock.init();
    thermalLock.init();
    thermalCall.prepare(&TransportDevice::runThermalQueue, context != nullptr ? context->firstUserExtension() : nullptr,
                        this, nullptr);
    // The thermal call is set up only outside crash dump mode, in line with the timers above,
    // which get no timer source in that mode.
    if (OsServices* os = getOsServices(); os != nullptr && !isCrashdumpMode()) {
        os->initializeDpc(&thermalCall);
    }
}

TransportTargetView::TransportTargetView(TransportDevice* owner)
    : TargetDevice(owner->reassignable, owner->dumpFileUnit, owner->started, owner->usageCount, owner->target),
      device(owner) {
    memset(&engineIdentity, 0, sizeof(engineIdentity));
    engineIdentity.device = owner;
}

UnitAddressKey TransportTargetView::address() const { return keyOf(device->address); }
raidport::ThermalDevice* TransportTargetView::thermalDevice() { return &device->thermalView; }
ULONG TransportTargetView::logicalBlockSize() const { return device->identity.logicalBlockBytes; }
ULONG64 TransportTargetView::capacityBlocks() const { return device->identity.capacity; }
// Only a disk that reported its size may carry an array.
bool TransportTargetView::raidCapable() const { return device->result == 0 && device->identity.capacity != 0; }
ULONG TransportTargetView::portIdentifier() const {
    if (device->identity.interfaceKind == transport::InterfaceKind::Ata) {
        // The SATA port form: the bus driver puts the SATA child's ACPI address in front of the port.
        const ULONG port = device->targetId();
        // Target 2 gives 0x0002FFFF. Targets from 16 up have no such form and give 0.
        return port < 16 ? (0xFFFFu | (port << 16)) : 0;
    }
    // A remapped port is known by the ACPI address discovery took from the bus driver.
    return device->identity.capabilitiesWord;
}

ULONG TransportTargetView::portMaskBit() const {
    // On a controller of its own the target is the SATA port; one bit per port.
    const ULONG port = device->targetId();
    // Target 5 at LUN 0 gives 0x20. Other LUNs and targets from 32 up give 0, which also keeps the
    // shift below the width of the 32-bit value, where C++ leaves it undefined.
    return device->lunId() == 0 && port < 32 ? (1u << port) : 0;
}

ULONG TransportTargetView::unitControl(ULONG type, void* parameters) {
    return transport::unitControl(device, type, parameters);
}
bool TransportTargetView::supportsUsageType7() const { return device->usageCapable != 0; }
ULONG TransportTargetView::queueDepth() const { return device->depth; }
// The bus driver's mark lives on the device, not in the identity record the
// bus compares between scans.
USHORT TransportTargetView::encryptionIndicator() const { return device->inlineEncryptionAvailable; }

// Answers from what discovery last saw and sends no command. The standby flag is spinUpNeeded,
// which comes from identify word 2 and is cleared when a discovery spin-up succeeds.
bool TransportTargetView::standbyState(UCHAR* supported, UCHAR* enabled, UCHAR* inStandby) const {
    *supported = device->puisSupported;
    *enabled = device->puisEnabled;
    *inStandby = device->spinUpNeeded;
    return true;
}

// Refreshes the engine's record from the discovered identity. The two assignments after toEngine
// have to stay after it, so that they have the last word on their fields.
void TransportTargetView::takeIdentity() {
    device->identity.toEngine(&engineIdentity, device->smartConfigured != 0);
    // The engine hands this back as the device of its member requests.
    engineIdentity.device = device;
    engineIdentity.encryptionIndicator = encryptionIndicator();
}

TransportDevice::~TransportDevice() {
    // The timers call back into this object, so they are cancelled before anything else is taken
    // down.
    retireTimer.cancel();
    shutdownStopTimer.cancel();
    // A stop that is still pending keeps its block: the child may yet write to that SRB, and a
    // block given back to the pool could already belong to another request.
    if (shutdownStop != nullptr && shutdownStop->srb.SrbStatus != SRB_STATUS_PENDING) {
        releaseShutdownStop();
    }
    stopThermal();
}

void TransportDevice::retire() {
    if (transport != nullptr) {
        transport->removeDevice(this);
    }
}

// The local target pointer is only a first filter. The kind of target comes from the owner, looked
// up by this device's address, and a missing target, transport or owner gives false.
bool TransportDevice::hasPassthroughTarget() {
    if (target == nullptr || transport == nullptr || transport->raidport == nullptr) {
        return false;
    }
    const ULONG type = transport->raidport->targetTypeAt(keyOf(address));
    return type == 0 || type == 3 || type == 4;
}

// ---------------------------------------------------------------- step submission

bool TransportDevice::submitDeferred(TransportRequest* request) {
    // A null request stands for the end of discovery and makes submitStep return the device to its
    // bus. When this method returns false, the request was not taken over and the caller has to
    // release it.
    stepCall.argument2 = request;
    OsServices* os = getOsServices();
    if (os == nullptr || !os->queueDpc(&stepCall)) {
        TP_TRACE(2, "TransportDevice::submitDeferred: %u:%u:%u step call already queued (step %u)", pathId(),
                 targetId(), lunId(), step);
        return false;
    }
    return true;
}

// Runs as the step DPC. Submitting from here, and not from inside the completion that chose the
// step, keeps the stack from growing along the chain of steps.
void TransportDevice::submitStep(KDPC*, PVOID, PVOID devicePointer, PVOID requestPointer) {
    auto* device = static_cast<TransportDevice*>(devicePointer);
    auto* request = static_cast<TransportRequest*>(requestPointer);
    if (request == nullptr) {
        // The machine has ended: the device goes back to its bus.
        if (device->bus != nullptr) {
            device->bus->discoveryDone(device);
        }
        return;
    }
    device->submit(request);
}

// Sends a step's request: through the step call, or straight onto the queue.
// A request that could not be had ends discovery with nothing usable, so the
// bus scan goes on instead of waiting for a step that never comes.
void TransportDevice::sendStep(CommandRequest* request, bool direct) {
    if (request == nullptr) {
        TP_TRACE(2, "TransportDevice::sendStep: %u:%u:%u no request for step %u, discovery ends", pathId(), targetId(),
                 lunId(), step);
        result = kDeviceResultNone;
        handBack();
        return;
    }
    // Marks the request as discovery traffic, which may pass holds that stop ordinary requests.
    // kPowerChangeHold stops it all the same.
    request->bypassMask |= kDiscoveryBypass;
    if (direct) {
        submit(request);
        return;
    }
    if (!submitDeferred(request)) {
        // The request was built by placement new in a pool block, so its destructor is called by
        // hand and the block goes back to the transport. Using delete would hand pool memory to
        // the heap.
        request->~CommandRequest();
        transport->releaseRequest(request);
        result = kDeviceResultNone;
        handBack();
    }
}

// Builds a request in a block from the transport's pool, with stepDone as its completion. It
// returns null when there is no transport or no block; sendStep accepts null and ends discovery
// with it. The step is not set here, so a caller that does not use sendScsi sets it itself.
CommandRequest* TransportDevice::newScsi(const UCHAR* cdb, UCHAR cdbLength, ULONG srbFlags, ULONG dataLength,
                                         UCHAR queueTag) {
    void* block = transport != nullptr ? transport->allocRequestBlock() : nullptr;
    if (block == nullptr) {
        return nullptr;
    }
    auto* request = new (block) CommandRequest(this, &TransportDevice::stepDone);
    request->buildScsi(cdb, cdbLength, srbFlags, dataLength);
    request->srb.QueueTag = queueTag;
    return request;
}

void TransportDevice::sendScsi(ULONG newStep, const UCHAR* cdb, UCHAR cdbLength, ULONG srbFlags, ULONG dataLength,
                               UCHAR queueTag) {
    // Set before the request leaves, because the completion may run before this call returns and
    // reads step to know which reply it has.
    step = newStep;
    sendStep(newScsi(cdb, cdbLength, srbFlags, dataLength, queueTag), false);
}

// With direct set, the request goes onto the queue in the caller's own context; without it, the
// request travels through the step DPC. As in sendScsi, a missing block reaches sendStep as null
// and ends discovery.
void TransportDevice::sendControl(ULONG newStep, ULONG kind, bool direct) {
    step = newStep;
    void* block = transport != nullptr ? transport->allocRequestBlock() : nullptr;
    CommandRequest* request =
        block != nullptr ? new (block) ControlRequest(this, static_cast<ControlKind>(kind), &TransportDevice::stepDone)
                         : nullptr;
    sendStep(request, direct);
}

void TransportDevice::handBack() {
    step = Step::HandBack;
    // A fixed disk that ends without a capacity is nothing the layers above
    // can use: a disk of 0 blocks is never handed up. A removable disk ends
    // before its capacity is asked and goes up as it is.
    const bool removable = (inquiryData[1] & 0x80) != 0;
    // Result 0 is the disk type that inquiryResult or the firmware table stored. Inquiry resets
    // the capacity to 0, so a value other than 0 here was read after that reset.
    if (result == 0 && !removable && identity.capacity == 0) {
        TP_TRACE(3, "TransportDevice::handBack: %u:%u:%u disk without capacity", pathId(), targetId(), lunId());
        result = kDeviceResultNone;
    }
    // Normally the DPC tells the bus, through the null request. If the DPC cannot be queued, the
    // bus is told directly, since its scan would otherwise wait for this device.
    if (!submitDeferred(nullptr) && bus != nullptr) {
        bus->discoveryDone(this);
    }
}

// ---------------------------------------------------------------- the machine

void TransportDevice::startDiscovery() {
    // Each discovery starts with the full number of spin-up attempts, whatever an earlier one used
    // up.
    spinUpsSent = 0;
    // 0x28 asks for 40 bytes, 4 more than the standard 36, because inquiryResult looks for the
    // text "ATA" at bytes 36 to 38.
    static constexpr UCHAR inquiry[6] = {SCSIOP_INQUIRY, 0, 0, 0, 0x28, 0};
    sendScsi(Step::Inquiry, inquiry, 6, SRB_FLAGS_DATA_IN, 0x28, kTaggedQueueTag);
}

// Sends the request that belongs to a step; choosing the step is left to onStepDone and the result
// methods. End is not the last stop: it asks for the capabilities word, and the completion of that
// request goes on to HandBack, which is what returns the device to its bus.
void TransportDevice::goStep(ULONG next) {
    switch (next) {
    case Step::DeviceIdPage: {
        // Bit 0 of byte 1 asks for a vital product data page, byte 2 names the page, and bytes 3
        // and 4 give the reply size. That size has to agree with the transfer length handed to
        // sendScsi, here 0xC0 or 192 bytes. The other page requests below have the same form.
        static constexpr UCHAR cdb[6] = {SCSIOP_INQUIRY, 1, 0x83, 0, 0xC0, 0};
        sendScsi(next, cdb, 6, SRB_FLAGS_DATA_IN, 0xC0, 0);
        return;
    }
    case Step::SerialPage: {
        static constexpr UCHAR cdb[6] = {SCSIOP_INQUIRY, 1, 0x80, 0, 0x80, 0};
        sendScsi(next, cdb, 6, SRB_FLAGS_DATA_IN, 0x80, 0);
        return;
    }
    case Step::PortKind:
        sendControl(next, static_cast<ULONG>(ControlKind::RemappedPortKind), true);
        return;
    case Step::DeviceIds:
        sendControl(next, static_cast<ULONG>(ControlKind::RemappedDeviceIds), true);
        return;
    case Step::CharacteristicsPage: {
        static constexpr UCHAR cdb[6] = {SCSIOP_INQUIRY, 1, 0xB1, 0, 0x40, 0};
        sendScsi(next, cdb, 6, SRB_FLAGS_DATA_IN, 0x40, 0);
        return;
    }
    case Step::ProvisioningPage: {
        static constexpr UCHAR cdb[6] = {SCSIOP_INQUIRY, 1, 0xB2, 0, 0x08, 0};
        sendScsi(next, cdb, 6, SRB_FLAGS_DATA_IN, 0x08, 0);
        return;
    }
    case Step::LimitsPage: {
        static constexpr UCHAR cdb[6] = {SCSIOP_INQUIRY, 1, 0xB0, 0, 0x3C, 0};
        sendScsi(next, cdb, 6, SRB_FLAGS_DATA_IN, 0x3C, 0);
        return;
    }
    case Step::ExceptionsSelect: {
        // Bytes 7 and 8 announce 0x14, or 20, parameter bytes: an 8-byte mode header and a 12-byte
        // page. Bit 4 of byte 1 says that the page has the standard format.
        static constexpr UCHAR cdb[10] = {SCSIOP_MODE_SELECT10, 0x10, 0, 0, 0, 0, 0, 0, 0x14, 0};
        // This step does not go through sendScsi, because the data has to be filled in between
        // building and sending. So step is set by hand, and it must be set even when no request
        // could be had, since sendStep traces it.
        step = next;
        CommandRequest* request = newScsi(cdb, 10, SRB_FLAGS_DATA_OUT, 512, 0);
        if (request != nullptr) {
            // The Informational Exceptions Control page: report on request.
            UCHAR* p = request->data();
            // The whole buffer is cleared so that old contents do not go out as parameters. The
            // page starts at byte 8 after the header: code 0x1C, then length 0x0A for the 10 bytes
            // that follow, which makes 8 + 2 + 10 = 20.
            memset(p, 0, 512);
            p[3] = 0x10;
            p[8] = 0x1C;
            p[9] = 0x0A;
            p[11] = 0x06;
        }
        sendStep(request, false);
        return;
    }
    case Step::TestUnitReady: {
        static constexpr UCHAR cdb[6] = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
        sendScsi(next, cdb, 6, SRB_FLAGS_DATA_IN, 0, 0);
        return;
    }
    case Step::StartUnit: {
        // Byte 4 set to 1 is the start bit. The immediate bit in byte 1 is clear, so the answer
        // comes once the unit has finished starting.
        static constexpr UCHAR cdb[6] = {SCSIOP_START_STOP_UNIT, 0, 0, 0, 1, 0};
        sendScsi(next, cdb, 6, SRB_FLAGS_DATA_IN, 32, 0);
        return;
    }
    case Step::Capacity: {
        UCHAR cdb[16] = {SCSIOP_READ_CAPACITY16, SERVICE_ACTION_READ_CAPACITY16};
        // Byte 13 is the low byte of the allocation length: 0x20 is the 32 bytes passed as
        // transfer length.
        cdb[13] = 0x20;
        sendScsi(next, cdb, 16, SRB_FLAGS_DATA_IN, 32, kTaggedQueueTag);
        return;
    }
    case Step::SecurityInfo: {
        UCHAR cdb[12] = {0xA2, 0xEF};
        cdb[9] = 16;
        sendScsi(next, cdb, 6, SRB_FLAGS_DATA_IN, 16, kTaggedQueueTag);
        return;
    }
    case Step::TcgDiscovery: {
        // The high bit of byte 4 makes the allocation length count in units of 512 bytes, so the 1
        // in byte 9 asks for the 512 bytes that are passed as transfer length.
        UCHAR cdb[12] = {0xA2, 0x01, 0x00, 0x01, 0x80};
        cdb[9] = 0x01;
        sendScsi(next, cdb, 12, SRB_FLAGS_DATA_IN, 512, kTaggedQueueTag);
        return;
    }
    case Step::Configuration: {
        // Asks an optical drive for one feature, 0x0108, its serial number. The 0x34 bytes are an
        // 8-byte header, a 4-byte feature header and up to 40 characters, which is the layout
        // onStepDone reads back.
        static constexpr UCHAR cdb[10] = {0x46, 0x02, 0x01, 0x08, 0, 0, 0, 0, 0x34, 0};
        sendScsi(next, cdb, 10, 0, 0x34, 0);
        return;
    }
    case Step::AtaIdentify: {
        UCHAR cdb[16] = {0x85};
        cdb[14] = 0xEC;
        sendScsi(next, cdb, 16, SRB_FLAGS_DATA_IN, 512, 0);
        return;
    }
    case Step::SpinUp: {
        UCHAR cdb[16] = {0x85};
        // The feature byte 0x07 goes with the ATA command SET FEATURES, 0xEF, in byte 14 and spins
        // up a drive that powered up in standby.
        cdb[4] = 0x07;
        cdb[14] = 0xEF;
        sendScsi(next, cdb, 16, 0, 0, 0);
        return;
    }
    case Step::NvmeIdentify:
        sendControl(next, static_cast<ULONG>(ControlKind::NvmeIdentify), false);
        return;
    case Step::End: {
        step = Step::End;
        void* block = transport != nullptr ? transport->allocRequestBlock() : nullptr;
        if (block == nullptr) {
            // Only the capabilities word is missing: the device is handed back as found.
            TP_TRACE(3, "TransportDevice::goStep: %u:%u:%u no request for the capabilities query", pathId(),
                     targetId(), lunId());
            handBack();
            return;
        }
        auto* request = new (block) PnpCapabilitiesRequest(this, &TransportDevice::stepDone);
        request->bypassMask |= kDiscoveryBypass;
        // If the DPC does not take the query, the request is released here and the device is
        // handed back with its result unchanged, as when no block was free.
        if (!submitDeferred(request)) {
            request->~PnpCapabilitiesRequest();
            transport->releaseRequest(request);
            handBack();
        }
        return;
    }
    case Step::HandBack:
        handBack();
        return;
    default:
        TP_TRACE(2, "TransportDevice::goStep: %u:%u:%u unknown step %u", pathId(), targetId(), lunId(), next);
        // The recursion is one level deep, because End has a case of its own above.
        goStep(Step::End);
        return;
    }
}

void TransportDevice::stepDone(TransportDevice* device, CommandRequest* request) { device->onStepDone(request); }

// Reads the reply of the current step and chooses the next one. For an ATA disk the usual path is
// inquiry, test unit ready, identify, security, pages 0x83 and 0x80, the two port queries,
// capacity, exceptions, pages 0xB1, 0xB2 and 0xB0, start unit, capabilities, hand back. A failed
// optional page leaves its identity fields as they were and the path goes on; a failed inquiry or
// capacity leaves no usable result.
void TransportDevice::onStepDone(CommandRequest* r) {
    const bool ok = r->succeeded();
    const UCHAR* data = r->data();
    // A failed request counts as 0 bytes, so the length checks below also reject whatever its
    // buffer holds.
    const ULONG received = ok ? receivedBytes(r) : 0;
    switch (step) {
    case Step::Inquiry:
        step = Step::InquiryDone;
        inquiryResult(ok, data, received);
        return;
    case Step::TestUnitReady: {
        step = Step::TestUnitReadyDone;
        // A failure with sense data still shows that the unit answers, so discovery goes on even
        // if it is not ready yet. Without sense data there is no answer to build on and the
        // remaining commands are skipped.
        if (!ok && (r->srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) == 0) {
            goStep(Step::End);
        } else if (identity.interfaceKind == transport::InterfaceKind::Ata) {
            goStep(Step::AtaIdentify);
        } else if (identity.interfaceKind == transport::InterfaceKind::Nvme) {
            goStep(Step::NvmeIdentify);
        } else {
            goStep(Step::DeviceIdPage);
        }
        return;
    }
    case Step::Configuration: {
        step = Step::ConfigurationDone;
        // Byte 11 holds the serial's length and its characters start at byte 12. The test for 12
        // received bytes keeps the subtraction below from wrapping. With a length of 20 and 52
        // bytes received, 20 are copied; with only 22 received, 10 are.
        if (ok && received >= 12 && data[11] != 0) {
            const ULONG n = minOf(minOf(data[11], 40), received - 12);
            memcpy(identity.serial, data + 12, n);
        }
        goStep(Step::HandBack);
        return;
    }
    case Step::AtaIdentify:
        step = Step::AtaIdentifyDone;
        identifyResult(ok && received >= 512 ? data : nullptr);
        return;
    case Step::SpinUp:
        step = Step::SpinUpDone;
        if (ok) {
            spinUpNeeded = 0;
            // Identify is read again after the spin-up. That second reply sets spinUpNeeded anew,
            // so a drive that stayed in standby is noticed, and it supplies the fields that the
            // first pass left unread.
            goStep(Step::AtaIdentify);
        } else {
            goStep(Step::End);
        }
        return;
    case Step::SecurityInfo: {
        if (ok && received >= 10) {
            identity.passwordLocked = (data[9] & 0x04) != 0 ? 1 : 0;
        }
        // Locking state is asked for only when the unit supports security commands and is not
        // locked by a password. Both ways meet again at the device ID page.
        if (identity.passwordLocked != 0 || identity.securitySupported == 0) {
            step = Step::TcgDiscovery;
            TP_TRACE(4, "TransportDevice::onStepDone: %u:%u:%u TCG discovery skipped", pathId(), targetId(), lunId());
            goStep(Step::DeviceIdPage);
        } else {
            goStep(Step::TcgDiscovery);
        }
        return;
    }
    case Step::TcgDiscovery: {
        if (ok) {
            const transport::LockingState locking = transport::readLockingFeature(data, received);
            // A reply without the locking feature changes nothing, so both lock fields keep the
            // values they had.
            if (locking.found) {
                identity.locked = locking.locked ? 1 : 0;
                identity.shadowMbrEnabled = locking.mbrEnabled ? 1 : 0;
            }
        }
        goStep(Step::DeviceIdPage);
        return;
    }
    case Step::DeviceIdPage: {
        step = Step::DeviceIdDone;
        if (ok) {
            // Association 1 selects designators of the target port, association 0 those of the
            // logical unit. A disk, type 0, uses 1.
            const UCHAR association = (inquiryData[0] & 0x1F) == 0x0D ? 0 : 1;
            transport::Designators found;
            transport::readDesignators(data, received, association, &found, identity.vendorDesignator);
            if (found.haveWorldWideName) {
                memcpy(worldWideName, found.worldWideName, sizeof(worldWideName));
            }
        }
        goStep(Step::SerialPage);
        return;
    }
    case Step::SerialPage:
        step = Step::SerialDone;
        if (ok) {
            char serial[40];
            memset(serial, 0, sizeof(serial));
            // The page is read into a local buffer, and the identity changes only when characters
            // were found, so an empty page does not wipe a serial it already holds.
            if (transport::readSerialPage(data, received, serial) != 0) {
                memcpy(identity.serial, serial, sizeof(serial));
            }
        }
        goStep(Step::PortKind);
        return;
    case Step::PortKind: {
        step = Step::PortKindDone;
        if (ok) {
            const ULONG kind = static_cast<ControlRequest*>(r)->replyWord32(0);
            identity.remappedPortKind = kind == 2 ? 1 : kind == 3 ? 2 : 0;
        }
        goStep(Step::DeviceIds);
        return;
    }
    case Step::DeviceIds: {
        step = Step::DeviceIdsDone;
        if (ok) {
            identity.pciDeviceId = static_cast<ControlRequest*>(r)->replyWord16(2);
            identity.secondId = static_cast<ControlRequest*>(r)->replyWord16(4);
        }
        // Only result 0, a disk, has a capacity to ask for.
        goStep(result != 0 ? Step::End : Step::Capacity);
        return;
    }
    case Step::Capacity:
        // No Done value is set at this point, because capacityResult may stay in this step for a
        // second, shorter command.
        capacityResult(r, ok, data, received);
        return;
    case Step::ExceptionsSelect:
        step = Step::ExceptionsDone;
        // A refusal does not stop discovery. The flag is passed to the engine with the identity in
        // takeIdentity.
        smartConfigured = ok ? 1 : 0;
        goStep(Step::CharacteristicsPage);
        return;
    case Step::CharacteristicsPage:
        step = Step::CharacteristicsDone;
        if (ok && received >= 6) {
            // The rate is a big-endian word in bytes 4 and 5: 0x1C and 0x20 give 7200 turns a
            // minute. The value 1 means a medium that does not rotate, and the next step relies on
            // that.
            identity.rotationRate = static_cast<ULONG>(data[4]) << 8 | data[5];
        }
        goStep(Step::ProvisioningPage);
        return;
    case Step::ProvisioningPage: {
        step = Step::ProvisioningDone;
        if (ok && received >= 6) {
            // Bit 7 of byte 5 says that the unit takes UNMAP, and bit 2 that unmapped blocks read
            // back as zeros.
            identity.trimSupported = (data[5] & 0x80) != 0 ? 1 : 0;
            identity.zeroAfterTrim = (data[5] & 0x04) != 0 ? 1 : 0;
        }
        // The platform setting skips the limits page only for units that do not report a rotation
        // rate of 1. Going to End here also leaves out the start unit command, which is reached
        // only from the limits step.
        const bool skipLimits = platformContext() != nullptr && platformContext()->skipVpdBlockLimits != 0 &&
                                identity.rotationRate != 1;
        goStep(identity.passwordLocked != 0 || skipLimits ? Step::End : Step::LimitsPage);
        return;
    }
    case Step::LimitsPage: {
        step = Step::LimitsDone;
        if (ok) {
            const transport::BlockLimits limits =
                transport::readBlockLimits(data, received, identity.logicalBlockBytes, identity.maxTransfer);
            // Without a valid page the transfer size stays at the port's own limit, which
            // inquiryResult stored.
            if (limits.valid) {
                identity.maxUnmapLbaCount = limits.maxUnmapLbaCount;
                identity.maxTransfer = limits.maxTransfer;
            }
        }
        goStep(Step::StartUnit);
        return;
    }
    case Step::StartUnit:
        step = Step::StartUnitDone;
        // The status is only traced. A unit that refuses the start is still reported with what has
        // been found so far.
        TP_TRACE(4, "TransportDevice::onStepDone: %u:%u:%u start unit status %#x", pathId(), targetId(), lunId(),
                 r->srb.SrbStatus);
        goStep(Step::End);
        return;
    case Step::NvmeIdentify:
        step = Step::NvmeIdentifyDone;
        // Success is not passed on separately; nvmeIdentifyResult takes a null pointer as having
        // no data.
        nvmeIdentifyResult(static_cast<ControlRequest*>(r)->identifyData());
        return;
    case Step::End:
        step = Step::Capabilities;
        if (ok) {
            identity.capabilitiesWord = static_cast<PnpCapabilitiesRequest*>(r)->capabilitiesWord();
        }
        goStep(Step::HandBack);
        return;
    default:
        TP_TRACE(2, "TransportDevice::onStepDone: %u:%u:%u completion in step %u", pathId(), targetId(), lunId(),
                 step);
        goStep(Step::End);
        return;
    }
}

void TransportDevice::inquiryResult(bool ok, const UCHAR* data, ULONG received) {
    if (!ok || received == 0) {
        result = kDeviceResultNone;
        goStep(Step::End);
        return;
    }
    // Bytes beyond the received length stay zero, so a short reply yields empty text fields, not
    // remains of an earlier inquiry.
    memset(inquiryData, 0, sizeof(inquiryData));
    memcpy(inquiryData, data, minOf(received, sizeof(inquiryData)));
    const UCHAR type = inquiryData[0] & 0x1F;
    // The result is the peripheral device type. Since a disk is type 0, tests for result 0
    // elsewhere mean both that the inquiry worked and that the unit is a disk.
    result = type;
    identity.path = pathId();
    identity.target = targetId();
    identity.lun = lunId();
    identity.reassignable = reassignable;
    identity.device = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(this));
    identity.maxTransfer = portMaxTransfer();
    // Cleared on each inquiry so that handBack can tell whether this discovery read a capacity; a
    // size left from an earlier run would hide a failure.
    identity.capacity = 0;
    identity.logicalBlockBytes = 0;
    identity.physicalBlockBytes = 0;
    memcpy(identity.vendor, inquiryData + 8, 8);
    copyPadded(identity.model, sizeof(identity.model), inquiryData + 16, 16);
    memcpy(identity.product, inquiryData + 16, 16);
    copyPadded(identity.firmware, sizeof(identity.firmware), inquiryData + 32, 4);
    // The order of the tests matters: the vendor field, padded with blanks to 8 characters, is
    // checked first. After that, "ATA" at byte 36 or a type that is not a disk counts as ATA, so
    // Other is left for disks with neither mark. The kind decides which identify request follows
    // test unit ready.
    if (memcmp(identity.vendor, "NVMe    ", 8) == 0) {
        identity.interfaceKind = transport::InterfaceKind::Nvme;
    } else if (memcmp(inquiryData + 36, "ATA", 3) == 0 || type != 0) {
        identity.interfaceKind = transport::InterfaceKind::Ata;
    } else {
        identity.interfaceKind = transport::InterfaceKind::Other;
    }
    const bool removable = (inquiryData[1] & 0x80) != 0;
    // An optical drive, type 5, is only asked for its serial. Fixed disks take the full path,
    // while removable disks and the remaining types go to End with the inquiry data alone.
    if (type == 5 && identity.interfaceKind == transport::InterfaceKind::Ata) {
        goStep(Step::Configuration);
    } else if (type == 0 && !removable) {
        const PlatformContext* context = platformContext();
        if (context != nullptr && (context->storageMode == 1 || context->storageMode == 2)) {
            identity.flags |= transport::kIdentityFlagStorageMode;
        }
        goStep(Step::TestUnitReady);
    } else {
        goStep(Step::End);
    }
}

// Takes the 512 bytes of ATA identify data, or null when the command failed or came back short.
// Null keeps the fields from the inquiry and goes on to the security step.
void TransportDevice::identifyResult(const UCHAR* id) {
    if (id == nullptr) {
        goStep(Step::SecurityInfo);
        return;
    }
    identity.trimSupported = transport::identifyWord(id, 169);
    transport::ataModelFromIdentify(id, identity.model);
    char firmware[8];
    memset(firmware, 0, sizeof(firmware));
    // Identify data is addressed in 16-bit words. The firmware revision starts at word 23, hence
    // byte 46, and has 8 characters.
    transport::copyAtaString(firmware, id + 23 * 2, 8);
    memcpy(identity.firmware, firmware, sizeof(firmware));
    spinUpNeeded = transport::identifyWord(id, 2) == kSpinUpPendingWord2 ? 1 : 0;
    if (spinUpNeeded != 0) {
        const bool resumingFromSleep = transport != nullptr && transport->raidport != nullptr &&
                                       transport->raidport->resumingFromSleep();
        // At this point puisEnabled still has the value of an earlier identify, because the
        // assignments further down have not run for this reply.
        if (resumingFromSleep && puisEnabled != 0) {
            // Left spun down: it spins up when it is first used.
            goStep(Step::End);
            return;
        }
        // Bounds the loop of spin-up and identify. With a limit of 3, identify replies one to
        // three each send a spin-up; if the fourth still shows standby, the code falls through and
        // goes on.
        if (spinUpsSent < kSpinUpAttempts) {
            ++spinUpsSent;
            goStep(Step::SpinUp);
            return;
        }
        // Spin-ups that succeed and leave the drive in standby: discovery goes
        // on and reports the drive (still marked as needing a spin-up, which its
        // first member request sends) instead of asking again for ever.
        TP_TRACE(2, "TransportDevice: %u:%u:%u still in standby after %u spin-ups, reported as it is", pathId(),
                 targetId(), lunId(), spinUpsSent);
    }
    // Bit 5 of word 83 says that power-up in standby is supported, and bit 5 of word 86 that it is
    // enabled. The device's own copies serve standbyState, and the identity's travel with the
    // record.
    puisSupported = (transport::identifyWord(id, 83) & 0x20) != 0 ? 1 : 0;
    puisEnabled = (transport::identifyWord(id, 86) & 0x20) != 0 ? 1 : 0;
    identity.puisSupported = puisSupported;
    identity.puisEnabled = puisEnabled;
    // Bit 0 of word 48 reports support for trusted commands. Without it the security step skips
    // the TCG discovery.
    identity.securitySupported = (transport::identifyWord(id, 48) & 1) != 0 ? 1 : 0;
    goStep(Step::SecurityInfo);
}

void TransportDevice::capacityResult(CommandRequest* r, bool ok, const UCHAR* data, ULONG received) {
    // Two commands share this step, so the CDB tells which reply has arrived. If the 16-byte form
    // fails or cannot be read, the 10-byte form is sent and its 8-byte reply comes back here.
    // There is no third try: a second failure ends with no usable result.
    if (r->srb.Cdb[0] == SCSIOP_READ_CAPACITY16) {
        const transport::Capacity c = ok ? transport::readCapacity16(data, received) : transport::Capacity{};
        if (!c.valid) {
            static constexpr UCHAR cdb[10] = {SCSIOP_READ_CAPACITY};
            sendScsi(Step::Capacity, cdb, 10, SRB_FLAGS_DATA_IN, 8, kTaggedQueueTag);
            return;
        }
        step = Step::CapacityDone;
        setCapacity(c);
    } else {
        step = Step::CapacityDone;
        const transport::Capacity c = ok ? transport::readCapacity10(data, received) : transport::Capacity{};
        if (!c.valid) {
            result = kDeviceResultNone;
            goStep(Step::End);
            return;
        }
        setCapacity(c);
    }
    goStep(Step::ExceptionsSelect);
}

void TransportDevice::setCapacity(const transport::Capacity& c) {
    identity.capacity = c.blocks;
    identity.logicalBlockBytes = c.logicalBlockSize;
    identity.physicalBlockBytes = c.physicalBlockSize;
    identity.alignedOffsetBytes = c.alignedOffset;
}

void TransportDevice::nvmeIdentifyResult(const UCHAR* id) {
    if (id != nullptr) {
        // Bit 0 of byte 256 says that the controller takes security commands, which decides below
        // whether the security step is run.
        identity.securitySupported = (id[256] & 1) != 0 ? 1 : 0;
        // Both thresholds are little-endian words in kelvins. Bytes 0x57 and 0x01 give 0x0157,
        // which is 343 K or about 70 degrees Celsius.
        criticalTemperature = static_cast<USHORT>(id[268] | id[269] << 8);
        warningTemperature = static_cast<USHORT>(id[266] | id[267] << 8);
        hostThermalManagement = id[322] & 1;
        moduleFlagA = (id[3335] >> 1) & 1;
        moduleFlagB = (id[3335] >> 2) & 1;
        thermalCapable = (id[3335] >> 3) & 1;
        if (TransportThrottle* throttle = transport->raidport->thermalThrottle(); throttle != nullptr) {
            throttle->active = 0;
        }
        memset(identity.model, 0, sizeof(identity.model));
        // The model field starts at byte 24 and is 40 characters wide. The copy ends at the first
        // zero or after 39 characters, and padding blanks are kept.
        for (ULONG i = 0; i < 39 && id[24 + i] != 0; ++i) {
            identity.model[i] = static_cast<char>(id[24 + i]);
        }
        memset(identity.product, 0, sizeof(identity.product));
        // At most 15 characters are copied into the cleared field, so it keeps a zero at its end,
        // unlike the inquiry path, which copies 16 raw bytes.
        memcpy(identity.product, identity.model, 15);
    }
    // The security step leads to the device ID page as well, so a unit without security support
    // only takes the shorter way. When the data was null, the flag still has its earlier value.
    goStep(identity.securitySupported != 0 ? Step::SecurityInfo : Step::DeviceIdPage);
}

ULONG TransportDevice::portMaxTransfer() const {
    if (transport == nullptr) {
        return 0;
    }
    const auto* config = reinterpret_cast<const PORT_CONFIGURATION_INFORMATION*>(transport->portConfiguration);
    // The transport keeps only the leading bytes of the port configuration. This check fails the
    // build if the physical break count, the last field read here, would lie outside that copy.
    static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfPhysicalBreaks) + 4 <= kPortConfigurationCopyBytes);
    // Each break is counted as one 4096-byte page. The cap of 532 limits the product to 2179072
    // bytes and keeps the multiplication from overflowing when the port reports a huge count. With
    // 17 breaks the result is 69632 bytes, unless the port's maximum is smaller.
    const ULONG breaks = minOf(config->NumberOfPhysicalBreaks, kMaxPhysicalBreaks);
    return minOf(breaks * 4096, config->MaximumTransferLength);
}

PlatformContext* TransportDevice::platformContext() const {
    return transport != nullptr ? transport->platformContext : nullptr;
}

// ---------------------------------------------------------------- firmware disk table

void TransportDevice::identifyFromFirmwareTable() {
    // Fills the identity in one pass from identify data that the firmware table holds, without
    // asking the unit for it. The entry is found by comparing its port number with the target ID.
    // With no entry, the result becomes unusable and the device still goes through End, so that
    // the bus gets it back.
    PlatformContext* context = platformContext();
    const FirmwareDiskEntry* entry = nullptr;
    ULONG count = 0;
    if (context != nullptr && context->firmwareDisks.present != 0) {
        // The count comes from the table itself, so it is capped at 3 before it bounds the loop.
        count = minOf(context->firmwareDisks.entryCount, 3);
        for (ULONG i = 0; i < count; ++i) {
            if (context->firmwareDisks.entries[i].portNumber == targetId()) {
                entry = &context->firmwareDisks.entries[i];
                break;
            }
        }
    }
    if (entry == nullptr) {
        result = kDeviceResultNone;
        goStep(Step::End);
        return;
    }
    const UCHAR* id = entry->identify;
    result = 0;
    identity.device = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(this));
    identity.path = pathId();
    identity.target = targetId();
    identity.lun = lunId();
    identity.reassignable = 1;
    identity.maxTransfer = portMaxTransfer();
    // The vendor is the model's first word, as far as it is printable.
    memset(identity.vendor, ' ', sizeof(identity.vendor));
    for (ULONG i = 0; i < 8; ++i) {
        // ATA text holds two characters in each word with the first in the high byte, so the index
        // is flipped within each pair: i = 0 reads byte 55 and i = 1 reads byte 54. The copy stops
        // at the first blank, so a model "DISK 100" gives the vendor "DISK" with blanks behind it.
        const UCHAR ch = id[27 * 2 + (i ^ 1)];
        if (ch < 0x21 || ch > 0x7E) {
            break;
        }
        identity.vendor[i] = static_cast<char>(ch);
    }
    char text[16];
    getAtaIdentifyText(reinterpret_cast<const UCHAR*>(context->firmwareDisks.entries), count, id + 27 * 2, text);
    memset(identity.model, 0, sizeof(identity.model));
    memcpy(identity.model, text, sizeof(text));
    memcpy(identity.product, text, sizeof(text));
    // Bytes 46 and 47 are the first word of the firmware revision. If both are blank, the revision
    // counts as absent and the field is left alone.
    if (id[46] != ' ' || id[47] != ' ') {
        memset(identity.firmware, 0, sizeof(identity.firmware));
        transport::copyAtaStringSwapped(identity.firmware, id + 23 * 2, 4);
    }
    if (memcmp(identity.vendor, "ATA", 3) == 0) {
        identity.rotationRate = 1;
        identity.trimSupported = 1;
    }
    identity.trimSupported = transport::identifyWord(id, 169);
    puisSupported = (transport::identifyWord(id, 83) & 0x20) != 0 ? 1 : 0;
    puisEnabled = (transport::identifyWord(id, 86) & 0x20) != 0 ? 1 : 0;
    identity.puisSupported = puisSupported;
    identity.puisEnabled = puisEnabled;
    spinUpNeeded = transport::identifyWord(id, 2) == kSpinUpPendingWord2 ? 1 : 0;
    transport::copyAtaStringSwapped(identity.serial, id + 10 * 2, 20);
    // Bit 10 of word 86 says that 48-bit addressing is in use. The sector count then takes words
    // 100 to 103, lowest first; otherwise it takes words 60 and 61.
    const bool lba48 = (transport::identifyWord(id, 86) & 0x400) != 0;
    if (lba48) {
        // Each word is widened before its shift, as a shift by 32 or 48 would not fit an int.
        // Words 0x6DB0, 0x7470, 0 and 0 give 0x74706DB0, or 1953525168 blocks, about 1 TB at 512
        // bytes each.
        identity.capacity = static_cast<ULONG64>(transport::identifyWord(id, 100)) |
                            static_cast<ULONG64>(transport::identifyWord(id, 101)) << 16 |
                            static_cast<ULONG64>(transport::identifyWord(id, 102)) << 32 |
                            static_cast<ULONG64>(transport::identifyWord(id, 103)) << 48;
    } else {
        identity.capacity = static_cast<ULONG64>(transport::identifyWord(id, 60)) |
                            static_cast<ULONG64>(transport::identifyWord(id, 61)) << 16;
    }
    identity.logicalBlockBytes = 512;
    identity.physicalBlockBytes = 512;
    identity.alignedOffsetBytes = 0;
    identity.rotationRate = transport::identifyWord(id, 217);
    const USHORT w69 = transport::identifyWord(id, 69);
    // Both bits are needed: bit 14 says that reads after a trim give a fixed answer, and bit 5
    // that this answer is zeros. 0x4020 sets the flag, 0x4000 alone does not.
    identity.zeroAfterTrim = (w69 & 0x4000) != 0 && (w69 & 0x20) != 0 ? 1 : 0;
    identity.trimSupported = transport::identifyWord(id, 169) & 1;
    goStep(Step::End);
}

// ---------------------------------------------------------------- unit control

SCSI_UNIT_CONTROL_STATUS TransportDevice::childUnitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    // The call goes to the child driver's own entry point. If the template or that entry is
    // missing, the caller gets a plain failure and no unit state changes.
    if (transport == nullptr || transport->lowerTemplate == nullptr || transport->lowerTemplate->HwUnitControl == nullptr) {
        return ScsiUnitControlUnsuccessful;
    }
    return transport->lowerTemplate->HwUnitControl(transport->childExtension(), type, parameters);
}

SCSI_UNIT_CONTROL_STATUS TransportDevice::unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    // Only a power change with parameters needs work here; other requests go to the child as they
    // are.
    if (type != ScsiUnitPower || parameters == nullptr) {
        return childUnitControl(type, parameters);
    }
    const auto* power = static_cast<const STOR_UNIT_CONTROL_POWER*>(parameters);
    // The one module whose power changes must not overlap its submissions:
    // its queue holds everything (discovery included) while the change runs,
    // so no lock is held across the calls into the child.
    const bool serialised = identity.pciDeviceId == kPowerSerialisedModuleId && !isCrashdumpMode();
    // What is raised here is undone at the end of the method. A return added in between would
    // leave the queue held for good.
    if (serialised) {
        KLOCK_QUEUE_HANDLE handle;
        powerLock.acquire(&handle);
        powerBusy = 1;
        powerLock.release(&handle);
        setFlags(kPowerChangeHold);
    }
    // Has to come before the child sees the power change, because the stop must reach the unit
    // while it still has power. A unit that is already stopped gets no second one.
    if (isNormalMode() && started != 0 && identity.interfaceKind == transport::InterfaceKind::Nvme &&
        hasPassthroughTarget() && power->PowerState == StorPowerDeviceD3 && power->PowerAction == 5) {
        sendShutdownStop();
    }
    // The bookkeeping below follows the requested power state, not this status, which is only
    // passed back to the caller.
    const SCSI_UNIT_CONTROL_STATUS status = childUnitControl(type, parameters);
    TransportThrottle* throttle = transport != nullptr && transport->raidport != nullptr
                                      ? transport->raidport->thermalThrottle()
                                      : nullptr;
    const bool thermalModule = result == 0 && identity.interfaceKind == transport::InterfaceKind::Nvme &&
                               isHybridModuleDevice(identity.pciDeviceId) &&
                               identity.pciDeviceId != kFirstHybridModuleId && !isCrashdumpMode() &&
                               throttle != nullptr && throttle->enabled != 0;
    if (power->PowerState == StorPowerDeviceD0) {
        poweredDown = 0;
        // Lifts the hold that holdUntilPoweredUp set, so waiting requests can move again now that
        // the unit has power.
        clearFlags(DeviceQueueFlag::ResumeHold);
        if (thermalModule) {
            throttle->active = 0;
            // The thresholds are sent 5 seconds after power returns, when the timer calls
            // applyThermalThresholds.
            reapplyTimer.start(kThermalReapplyMs);
        }
    } else {
        // Only a stopped unit is marked as powered down. sendShutdownStop may have cleared started
        // a few lines earlier in this same call, and the unit then counts as stopped here.
        if (started == 0) {
            poweredDown = 1;
        }
        if (thermalModule) {
            throttle->active = 0;
            // Both timers lead to thermal work on the unit, so they are cancelled while it is
            // without power.
            reapplyTimer.cancel();
            temperatureTimer.cancel();
        }
    }
    if (serialised) {
        KLOCK_QUEUE_HANDLE handle;
        powerLock.acquire(&handle);
        // Lowered before the hold is lifted, so requests let go by clearFlags find powerBusy
        // already at 0.
        powerBusy = 0;
        powerLock.release(&handle);
        clearFlags(kPowerChangeHold);
    }
    return status;
}

// The stop before a shutdown with reset: started on the child; its answer is
// watched by a timer (no stall, no direct call into the child's interrupt
// routine), and its block goes back to the pool only once the child answered,
// so the child never holds an SRB whose memory was reused.
void TransportDevice::sendShutdownStop() {
    // There is one slot for the stop. Sending another would overwrite the pointer to the block
    // that the child still holds.
    if (shutdownStop != nullptr) {
        TP_TRACE(2, "TransportDevice::sendShutdownStop: %u:%u:%u a stop is still at the child", pathId(), targetId(),
                 lunId());
        started = 0;
        return;
    }
    void* block = transport->allocRequestBlock();
    if (block == nullptr) {
        TP_TRACE(2, "TransportDevice::sendShutdownStop: %u:%u:%u no request, no stop", pathId(), targetId(), lunId());
        return;
    }
    // The request has no completion callback; its answer is seen only as a change of SrbStatus.
    auto* request = new (block) CommandRequest(this, nullptr);
    request->buildScsi(kStartStopStopImmediate, 6, SRB_FLAGS_DATA_IN, 32);
    request->srb.TimeOutValue = 30;
    if (request->srbHeader != nullptr) {
        request->srbHeader->tag = raidport::InternalCommand;
    }
    // Must be set before the child gets the SRB, because any other value is later read as the
    // child's answer.
    request->srb.SrbStatus = SRB_STATUS_PENDING;
    const HW_INITIALIZATION_DATA* lower = transport->lowerTemplate;
    // A false return from HwBuildIo means that the child is finished with the SRB, and so does a
    // status that is no longer pending. HwStartIo is called only when neither is the case.
    if (request->srbHeader != nullptr && lower != nullptr && lower->HwBuildIo != nullptr &&
        lower->HwBuildIo(transport->childExtension(), &request->srb) != 0 && request->srb.SrbStatus == SRB_STATUS_PENDING &&
        lower->HwStartIo != nullptr) {
        lower->HwStartIo(transport->childExtension(), &request->srb);
    }
    started = 0;
    shutdownStop = request;
    shutdownStopSince = getOsServices()->queryTime(nullptr);
    // The child may have answered already within the calls above, and without a header the SRB was
    // not sent at all. Either way nobody holds the block, so it goes back now and no timer is
    // needed.
    if (request->srb.SrbStatus != SRB_STATUS_PENDING || request->srbHeader == nullptr) {
        releaseShutdownStop();
        return;
    }
    shutdownStopTimer.start(kShutdownStopPollPeriodMs);
}

// Each run ends in one of three ways: the stop was answered and its block is released, the time is
// up and the block is given up, or the timer is started again.
void TransportDevice::watchShutdownStop() {
    if (shutdownStop == nullptr) {
        return;
    }
    if (shutdownStop->srb.SrbStatus != SRB_STATUS_PENDING) {
        releaseShutdownStop();
        return;
    }
    // System time counts in units of 100 ns, 10000 to the millisecond, so the limit is 100000000
    // units or 10 seconds.
    if (getOsServices()->queryTime(nullptr) - shutdownStopSince >= LONG64{kShutdownStopPollMs} * 10'000) {
        // The child still holds the SRB: its block is never reused.
        TP_TRACE(2, "TransportDevice::sendShutdownStop: %u:%u:%u stop unanswered, its block is kept", pathId(),
                 targetId(), lunId());
        // Dropping the pointer keeps the destructor from releasing the block and lets a later stop
        // use the slot.
        shutdownStop = nullptr;
        return;
    }
    shutdownStopTimer.start(kShutdownStopPollPeriodMs);
}

// Callers make sure that a stop is stored and that the child no longer holds it. The slot is
// emptied first, so nothing can reach the request through it once the block is back in the pool.
void TransportDevice::releaseShutdownStop() {
    CommandRequest* request = shutdownStop;
    shutdownStop = nullptr;
    TP_TRACE(4, "TransportDevice::sendShutdownStop: %u:%u:%u stop status %#x", pathId(), targetId(), lunId(),
             request->srb.SrbStatus);
    request->~CommandRequest();
    transport->releaseRequest(request);
}

// ---------------------------------------------------------------- retiring the target

void TransportDevice::replaceTarget(const void* done, transport::DeviceIdentity* replacement) {
    // The event is the engine's record, smaller than the slot kept for it: copy only what it is.
    static_assert(sizeof(QobEvent) <= sizeof(retireEvent));
    // An all-zero slot means that there is no event, which is how retireTarget later finds out
    // whether it has one to pass on.
    memset(retireEvent, 0, sizeof(retireEvent));
    if (done != nullptr) {
        memcpy(retireEvent, done, sizeof(QobEvent));
    }
    if (replacement != nullptr) {
        // The new target takes over these two marks from the device, so they are not lost when it
        // replaces the old one.
        replacement->reassignable = reassignable;
        replacement->dumpFileMark = dumpFileUnit;
    }
    // Only the pointer is kept. Retiring may be put off by a timer, so the replacement has to stay
    // valid until retireTarget has used it. Null means that the target is deleted and not
    // replaced.
    newIdentity = replacement;
    if (transport != nullptr && transport->raidport != nullptr) {
        // Paused before the wait, since new requests would otherwise keep the queue from running
        // empty. retireTarget resumes the device at its end.
        transport->raidport->pauseTarget(keyOf(address));
    }
    retireTarget();
}

void TransportDevice::retireTarget() {
    // Looks again every 1000 ms until nothing is queued or outstanding, so no request is still
    // running when the target goes.
    if (hasPending() || outstandingCount() != 0) {
        retireTimer.start(1000);
        return;
    }
    TransportOwner* owner = transport != nullptr ? transport->raidport : nullptr;
    if (owner == nullptr) {
        return;
    }
    const auto* event = reinterpret_cast<const QobEvent*>(retireEvent);
    // Only the first 8 bytes are tested, so an event whose leading 8 bytes are zero counts as
    // absent.
    const bool haveEvent = *reinterpret_cast<const ULONG64*>(retireEvent) != 0;
    if (newIdentity != nullptr) {
        owner->createRaidTarget(this, newIdentity, keyOf(address),
                                haveEvent ? event : nullptr);
    } else {
        owner->deleteTarget(keyOf(address), haveEvent ? event : nullptr);
    }
    // Ends the pause begun in replaceTarget, on the create path and the delete path alike; without
    // it the address would stay paused.
    owner->resumeDevice(keyOf(address));
}

void TransportDevice::holdUntilPoweredUp() {
    // The hold stays until unitControl sees the change to D0, where this flag and poweredDown are
    // both cleared.
    setFlags(DeviceQueueFlag::ResumeHold);
    poweredDown = 1;
}
