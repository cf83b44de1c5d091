// "TavixRdp": the RAID port layer's own management requests. Each control
// code checks its sizes against DataTransferLength before it touches the
// buffer (the header's Length is checked as well, never instead), and every
// length or count read from the buffer is widened to 64 bits before it is
// added or multiplied.
#include <new>
#include <string.h>

#include "platform/ControllerIds.h"
#include "platform/ManagementRequests.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raidport/IoctlRequest.h"
#include "raidport/Trace.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"

namespace raidport {

namespace {

namespace RdpCode {
constexpr ULONG InterfaceVersion = 0x7EF50410;
constexpr ULONG VersionBlock = 0x80000001;
constexpr ULONG VendorId = 0x80000008;
constexpr ULONG CapabilitySummary = 0x90000A02;
constexpr ULONG CapabilityList = 0x90000A03;
constexpr ULONG CapabilityValues = 0x90000A04;
constexpr ULONG ReassignableMark = 0xA0000001;
constexpr ULONG RegisterEvents = 0xA0000003;
constexpr ULONG QueryEvents = 0xA0000004;
constexpr ULONG VolumeType = 0xA0000005;
constexpr ULONG EngineErrorFlags = 0xA0000006;
constexpr ULONG Refused = 0xB0000A01;
constexpr ULONG RawAttribute = 0xC3512010;
constexpr ULONG FirmwareVersion = 0xC3512018;
constexpr ULONG ThermalState = 0xC351201C;
}  // namespace RdpCode


// The categories of the capability interface with their instance limits.
constexpr ULONG kCategoryController = kAttributeClassController;
constexpr ULONG kCategoryDevice = kAttributeClassDevice;
// Fixed capacities, not the number of devices present. capabilityValues demands room for this many
// instances, so raising a limit makes callers supply larger buffers. An unknown category has none.
ULONG instanceLimit(ULONG category) {
    switch (category) {
    case kAttributeClassController: return 1;
    case kAttributeClassPort:
    case kAttributeClassPhy: return 8;
    case kAttributeClassDevice:
    case kAttributeClassDrive: return 256;
    default: return 0;
    }
}

// Matches on the id alone and does not look at the enabled flag that capabilityList filters by.
// Null means the category has no such row.
const AttributeDescriptor* findProperty(ULONG category, ULONG id) {
    ULONG rows = 0;
    const AttributeDescriptor* table = attributeTable(category, &rows);
    for (ULONG i = 0; i < rows; ++i) {
        if (table[i].id == id) return &table[i];
    }
    return nullptr;
}

// One "TavixRdp" request whose answer is written by this layer, at build or at start.
class RdpRequest final : public IoctlRequest {
public:
    // The control code selects the handler in both steps. raidOnly is 1 just for the volume type
    // code, see buildRdpRequest.
    RdpRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress, ULONG code,
               UCHAR raidOnly)
        : IoctlRequest(port, request, target, savedAddress, raidOnly), code(code) {}
    BOOLEAN onBuildIo() override;
    BOOLEAN onStartIo() override;

private:
    // The row's minimum sizes: DataTransferLength at least `transfer` and
    // Length at least `length`. On failure the SRB is answered.
    bool sized(ULONG64 transfer, ULONG64 length);
    // The payload length the caller put in the header, separate from DataTransferLength. It may be
    // read only after sized() has confirmed the header.
    ULONG headerLength() const { return control()->Length; }
    void succeed() {
        setReturnCode(0);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
    }
    // Leaves the header's ReturnCode as the caller sent it; only succeed() clears it.
    void fail(UCHAR status) { srb->SrbStatus = status; }

    void interfaceVersion();
    void versionBlock();
    void vendorId();
    void capabilitySummary();
    void capabilityList();
    void capabilityValues();
    void reassignableMark();
    void volumeType();
    void engineErrorFlags();
    void firmwareVersion();
    void thermalState();

    // The value of one property of an instance into its slot of `size` bytes.
    void controllerValue(ULONG id, UCHAR* slot, ULONG size);
    void deviceValue(TransportDevice* device, ULONG id, UCHAR* slot, ULONG size);
    // Writes one instance from `out` with the c requested pairs; returns the bytes written.
    ULONG writeInstance(UCHAR* out, const UCHAR* pairs, ULONG count, TransportDevice* device);

    ULONG code;
};

// A named-event registration: it may finish later, on the notifier's work item.
class RdpEventRequest final : public IoctlRequest {
public:
    // The final 0 leaves the kind open to pass-through controllers as well.
    RdpEventRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 0) {}
    BOOLEAN onBuildIo() override {
        if (srb->DataBuffer == nullptr) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return 0;
        }
        return 1;
    }
    BOOLEAN onStartIo() override {
        // Only the plain form is taken here: a callback is never registered
        // from a request that came from above.
        if (owner->context->notifier.registerEvents(srb, &RdpEventRequest::registered, this, false)) {
            // True from the notifier means that the SRB is already answered. Otherwise the request
            // stays alive, and registered() ends it later.
            return 0;
        }
        return 1;
    }
    static void registered(void* context, SCSI_REQUEST_BLOCK*) { static_cast<RdpEventRequest*>(context)->destroy(); }
};

// A raw engine attribute request: the caller's words become the engine's
// field request, the engine's status and length come back into them.
class RdpAttributeRequest final : public IoctlRequest {
public:
    // RAID-only, since the answer can come only from the engine.
    RdpAttributeRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 1) {
        memset(&round, 0, sizeof(round));
    }
    BOOLEAN onBuildIo() override;
    BOOLEAN onStartIo() override;
    static void answered(void* request, ULONG_PTR);

    // Lives inside the request because the engine holds pointers to it between onStartIo and
    // answered().
    EngineFieldRound round;
};
// The request is constructed in a fixed area, and the embedded round adds to its size; growing
// either type past the area stops the build here.
static_assert(sizeof(RdpAttributeRequest) <= kRequestAreaBytes);

namespace RawAttr {
// These offsets count from the start of the buffer, with the 28-byte header included.
constexpr ULONG ObjectType = 32;
constexpr ULONG Index = 36;
constexpr ULONG Selector1 = 40;  // words 1 to 3
constexpr ULONG MustBeZero = 52;
constexpr ULONG Selector4 = 56;
constexpr ULONG FieldId = 60;
constexpr ULONG Direction = 64;
// The word stored here counts from the payload behind the header, unlike the constants around it.
constexpr ULONG DataOffset = 68;
constexpr ULONG DataLength = 72;
constexpr ULONG Status = 76;
constexpr ULONG Data = 80;
// The same place as Data, seen from the payload: 80 less the 28 header bytes.
constexpr ULONG kDataOffsetFromPayload = 52;
}  // namespace RawAttr

// ================================================================ sizes

bool RdpRequest::sized(ULONG64 transfer, ULONG64 length) { return admits(transfer, length); }

// ================================================================ steps

BOOLEAN RdpRequest::onBuildIo() {
    // The first three codes are answered completely at build and return 0, so they do not reach
    // onStartIo. The others return 1 and do their work there.
    switch (code) {
    case RdpCode::InterfaceVersion:
        interfaceVersion();
        return 0;
    case RdpCode::EngineErrorFlags:
        engineErrorFlags();
        return 0;
    case RdpCode::ThermalState:
        thermalState();
        return 0;
    case RdpCode::VolumeType:
        // Stricter than the RAID test of the engine kinds: a hidden RAID target is turned away
        // here.
        if (target->type() != RaidportTargetType_RaidTarget) {
            fail(SRB_STATUS_INVALID_PATH_ID);
            return 0;
        }
        return 1;
    default:
        return 1;
    }
}

// Each handler answers the SRB before it returns, so the step returns 0 in every case and nothing
// stays pending.
BOOLEAN RdpRequest::onStartIo() {
    switch (code) {
    case RdpCode::VersionBlock: versionBlock(); break;
    case RdpCode::VendorId: vendorId(); break;
    case RdpCode::CapabilitySummary: capabilitySummary(); break;
    case RdpCode::CapabilityList: capabilityList(); break;
    case RdpCode::CapabilityValues: capabilityValues(); break;
    case RdpCode::ReassignableMark: reassignableMark(); break;
    // The notifier receives the SRB itself, so its answer is not set through succeed() or fail()
    // here.
    case RdpCode::QueryEvents: owner->context->notifier.query(srb); break;
    case RdpCode::VolumeType: volumeType(); break;
    case RdpCode::FirmwareVersion: firmwareVersion(); break;
    default: fail(SRB_STATUS_INVALID_REQUEST); break;
    }
    return 0;
}

void RdpRequest::interfaceVersion() {
    // The code is built without the RAID-only mark, so the handler refuses pass-through
    // controllers itself.
    if (owner->passThrough != 0) {
        fail(SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // The two minimums describe the same extent: 8 payload bytes behind the 28-byte header make a
    // transfer of 36. Most rows below follow this pattern, so change both numbers together.
    if (!sized(36, 8)) return;
    writeU32(28, 1);
    writeU32(32, 2);
    succeed();
}

void RdpRequest::versionBlock() {
    if (!sized(1104, 1076)) return;
    writeU32(32, 1);
    // The three texts begin 256 bytes apart, at 36, 292 and 548, and each count includes the
    // terminating NUL. The direct copies rely on the size check above, as memcpy has no bounds
    // test of its own.
    memcpy(bytes() + 36, "1.0", 4);
    memcpy(bytes() + 292, "Copyright", 10);
    memcpy(bytes() + 548, "Build", 6);
    succeed();
}

void RdpRequest::vendorId() {
    if (!sized(1104, 1076)) return;
    ULONG selector = 0;
    readU32(36, &selector);
    // Only selector 0 has an answer. Any other value gets 0 and still counts as success.
    writeU32(44, selector == 0 ? kMakerPciVendorId : 0);
    succeed();
}

void RdpRequest::capabilitySummary() {
    if (!sized(36, 8)) return;
    const ULONG controller = countEnabledAttributes(kCategoryController);
    const ULONG device = countEnabledAttributes(kCategoryDevice);
    writeU32(28, kCategoryController | kCategoryDevice);
    // The larger of the two counts, so that a buffer sized from it holds the list of either
    // category: counts of 9 and 17 give 17.
    writeU32(32, controller > device ? controller : device);
    succeed();
}

void RdpRequest::capabilityList() {
    constexpr ULONG kListOffset = 44;
    if (!sized(44, 16)) return;
    ULONG category = 0;
    ULONG listOffset = 0;
    readU32(28, &category);
    readU32(36, &listOffset);
    // The caller has to name the one supported place for the list, right behind the fixed words,
    // counted from the start of the buffer.
    if (listOffset != kListOffset) {
        fail(SRB_STATUS_INVALID_REQUEST);
        return;
    }
    ULONG rows = 0;
    const AttributeDescriptor* table = attributeTable(category, &rows);
    const ULONG listed = countEnabledAttributes(category);
    // The subtraction cannot go below zero, because sized() has already required 44 bytes. Each
    // entry takes 8, so three entries need a transfer of at least 68. The check comes before any
    // output, so a refused request leaves the buffer unchanged.
    if (static_cast<ULONG64>(listed) * 8 > srb->DataTransferLength - kListOffset) {
        fail(SRB_STATUS_INVALID_REQUEST);
        return;
    }
    writeU32(40, listed);
    writeU32(32, instanceLimit(category));
    ULONG at = kListOffset;
    for (ULONG i = 0; i < rows; ++i) {
        // Only rows with bit 0 set are listed, and `at` moves on only for those, so the entries
        // are written without gaps.
        if ((table[i].flags & 1) == 0) continue;
        writeU32(at, table[i].id);
        writeU32(at + 4, table[i].valueType);
        at += 8;
    }
    succeed();
}

void RdpRequest::capabilityValues() {
    constexpr ULONG kPairsOffset = 48;
    constexpr ULONG kMaxPairs = 255;
    if (!sized(48, 20)) return;
    ULONG category = 0, listOffset = 0, count = 0, outputOffset = 0;
    readU32(28, &category);
    readU32(32, &listOffset);
    readU32(36, &count);
    readU32(40, &outputOffset);
    // The limit on count bounds both the loop over the pairs and the sizes worked out from them.
    if (listOffset != kPairsOffset || count > kMaxPairs) {
        fail(SRB_STATUS_INVALID_REQUEST);
        return;
    }
    const ULONG64 pairBytes = static_cast<ULONG64>(count) * 8;
    // The pairs have to lie inside the buffer before the loop below reads them without bounds
    // checks.
    if (kPairsOffset + pairBytes > srb->DataTransferLength) {
        fail(SRB_STATUS_INVALID_REQUEST);
        return;
    }
    const UCHAR* pairs = bytes() + kPairsOffset;
    // Starts with the size of the pairs because each instance repeats every id and type in front
    // of its value. Two pairs with values of 4 and 8 bytes make 16 + 12 = 28 bytes per instance.
    ULONG64 instanceBytes = pairBytes;
    for (ULONG i = 0; i < count; ++i) {
        ULONG id, type;
        memcpy(&id, pairs + 8 * i, 4);
        memcpy(&type, pairs + 8 * i + 4, 4);
        const AttributeDescriptor* property = findProperty(category, id);
        // The type must agree with the table, since the caller's type decides the size of the
        // slot. An unknown property or a wrong type fails the whole request before any value is
        // written.
        if (property == nullptr || property->valueType != type) {
            fail(SRB_STATUS_ERROR);
            return;
        }
        instanceBytes += attributeValueSize(type);
    }
    const ULONG64 instances = instanceLimit(category);
    // Room is demanded for the category's full limit, not for the devices found. With 28 bytes per
    // instance, the device category needs 256 * 28 = 7168 bytes, so a transfer of 48 + 16 + 7168 =
    // 7232 and a Length of 7204.
    if (srb->DataTransferLength < kPairsOffset + pairBytes + instances * instanceBytes ||
        headerLength() < 20 + pairBytes + instances * instanceBytes) {
        fail(SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // The output has to begin exactly where the pairs end. The size check above assumes this, and
    // it keeps the pairs intact while they are read again for every instance.
    if (outputOffset != kPairsOffset + pairBytes) {
        fail(SRB_STATUS_ERROR);
        return;
    }
    // The sizes above hold every instance the category may have, right
    // behind the pairs.
    const UCHAR* requested = pairs;
    UCHAR* out = bytes() + outputOffset;
    ULONG written = 0;
    if (category == kCategoryController) {
        // The null device makes writeInstance take its values from the controller.
        writeInstance(out, requested, count, nullptr);
        written = 1;
    } else if (category == kCategoryDevice) {
        Transport& transport = owner->transport;
        // Each loop also stops at `instances`, the number the size check allowed for; without that
        // bound, a further device would be written past the checked room.
        for (ULONG p = 0; p < transport.busCount && written < instances; ++p) {
            TransportBus* bus = transport.busAt(static_cast<UCHAR>(p));
            // Gaps in the buses and devices are skipped without using up an instance, so the
            // output stays dense.
            if (bus == nullptr) continue;
            for (ULONG t = 0; t < bus->targetCount && written < instances; ++t) {
                for (ULONG l = 0; l < bus->lunCount && written < instances; ++l) {
                    TransportDevice* device =
                        transport.deviceOnBus(bus, static_cast<UCHAR>(t), static_cast<UCHAR>(l));
                    if (device == nullptr) continue;
                    // The returned size is the same for each device, so a reader can step through
                    // the instances with a fixed stride.
                    out += writeInstance(out, requested, count, device);
                    ++written;
                }
            }
        }
    }
    // The number of instances really written, which may be below the limit. A known category other
    // than these two gets 0 and still succeeds.
    writeU32(44, written);
    succeed();
}

// Writes id, type and value for each pair, one after another. It checks no bounds and no types;
// capabilityValues has done both before the first call.
ULONG RdpRequest::writeInstance(UCHAR* out, const UCHAR* pairs, ULONG count, TransportDevice* device) {
    ULONG at = 0;
    for (ULONG i = 0; i < count; ++i) {
        ULONG id, type;
        memcpy(&id, pairs + 8 * i, 4);
        memcpy(&type, pairs + 8 * i + 4, 4);
        memcpy(out + at, &id, 4);
        memcpy(out + at + 4, &type, 4);
        at += 8;
        const ULONG size = attributeValueSize(type);
        if (device == nullptr) {
            controllerValue(id, out + at, size);
        } else {
            deviceValue(device, id, out + at, size);
        }
        at += size;
    }
    return at;
}

// A value into a slot: a value longer than the slot leaves it zeroed, a
// shorter one leaves the rest of the slot as it was.
void putValue(UCHAR* slot, ULONG size, const void* value, ULONG bytes) {
    if (bytes > size) {
        memset(slot, 0, size);
        return;
    }
    memcpy(slot, value, bytes);
}

// The ULONG needs a slot of at least 4 bytes, and a smaller one is zeroed. In an 8-byte slot the
// last 4 bytes keep what they held.
void putU32Value(UCHAR* slot, ULONG size, ULONG value) { putValue(slot, size, &value, 4); }

void RdpRequest::controllerValue(ULONG id, UCHAR* slot, ULONG size) {
    PlatformContext* platform = owner->context;
    FeatureTable& features = platform->featureTable;
    // Only the low 16 bits of the id choose the value. An id without a case leaves the slot as it
    // was.
    switch (id & 0xFFFF) {
    case 0x0000: putValue(slot, size, platform->pciConfig, 64); break;
    case 0x0001: putValue(slot, size, features.verRecord, kVerRecordBytes); break;
    case 0x0002: {
        UCHAR record[kVerRecordBytes];
        features.getVerRecord1(record);
        putValue(slot, size, record, kVerRecordBytes);
        break;
    }
    case 0x0004: {
        const UCHAR* pci = platform->pciConfig;
        // Class 01, subclass 08 and programming interface 02 in PCI configuration space identify
        // an NVMe controller.
        const bool nvme = pci[11] == 0x01 && pci[10] == 0x08 && pci[9] == 0x02;
        const USHORT deviceId = platform->pciDeviceId();
        UCHAR kind = 1;
        // Tested first, so a controller that also has a remapping device id is still reported as
        // 3. Without any match the kind stays 1.
        if (nvme || isHybridModuleDevice(deviceId)) {
            kind = 3;
        } else if (isRemappingControllerDeviceId(deviceId)) {
            kind = 5;
        }
        putValue(slot, size, &kind, 1);
        break;
    }
    case 0x0005: {
        const UCHAR one = 1;
        putValue(slot, size, &one, 1);
        break;
    }
    case 0x0006: putU32Value(slot, size, 0); break;
    case 0x0007: putU32Value(slot, size, engineGlobals().FUAEnable); break;
    case 0x0008: putValue(slot, size, features.vendorPayload, kVendorPayloadMaxBytes); break;
    case 0x0009: {
        // Only 1 and 2 are passed on; any other source is reported as 0.
        const UCHAR source = features.source == 1 || features.source == 2 ? static_cast<UCHAR>(features.source) : 0;
        putValue(slot, size, &source, 1);
        break;
    }
    default: break;
    }
}

// The values read under pendingLock are copied to a local first, so the lock is not held while the
// caller's buffer is written. The identity fields are read without it.
void RdpRequest::deviceValue(TransportDevice* device, ULONG id, UCHAR* slot, ULONG size) {
    const transport::DeviceIdentity& identity = device->identity;
    switch (id & 0xFFFF) {
    case 0x0000: {
        UCHAR wwn[8];
        {
            QueuedSpinLockGuard guard(&device->pendingLock);
            memcpy(wwn, device->worldWideName, sizeof(wwn));
        }
        putValue(slot, size, wwn, sizeof(wwn));
        break;
    }
    case 0x0003: {
        ULONG result;
        {
            QueuedSpinLockGuard guard(&device->pendingLock);
            result = device->result;
        }
        putU32Value(slot, size, result);
        break;
    }
    case 0x0004: {
        // Twenty 16-bit words, each byte-swapped, cut to the slot.
        UCHAR serial[40];
        // Swaps the two characters of each word: a stored "BADC" comes out as "ABCD".
        for (ULONG i = 0; i < 40; i += 2) {
            serial[i] = static_cast<UCHAR>(identity.serial[i + 1]);
            serial[i + 1] = static_cast<UCHAR>(identity.serial[i]);
        }
        // Unlike putValue, this shortens the text to the slot instead of zeroing it, so a 20-byte
        // slot gets the first 20 characters.
        memcpy(slot, serial, size < sizeof(serial) ? size : sizeof(serial));
        break;
    }
    case 0x0005: {
        ULONG n = 0;
        // Counts the characters that are not NUL over the whole field, so blanks used as padding
        // are included.
        for (ULONG i = 0; i < 40; ++i) n += identity.serial[i] != '\0';
        putU32Value(slot, size, n);
        break;
    }
    case 0x0006:
    case 0x0007:
    case 0x0011: {
        ULONG address;
        {
            QueuedSpinLockGuard guard(&device->pendingLock);
            address = device->address;
        }
        // One packed address serves three ids, a byte each: 0x00030201 gives 1 for id 6, 2 for id
        // 7 and 3 for id 0x11.
        const ULONG shift = (id & 0xFFFF) == 0x0006 ? 0 : (id & 0xFFFF) == 0x0007 ? 8 : 16;
        putU32Value(slot, size, (address >> shift) & 0xFF);
        break;
    }
    case 0x0008: {
        const ULONG64 capacity = identity.capacity;
        putValue(slot, size, &capacity, 8);
        break;
    }
    case 0x0009: putU32Value(slot, size, identity.logicalBlockBytes); break;
    case 0x000A: {
        ULONG depth;
        {
            QueuedSpinLockGuard guard(&device->pendingLock);
            depth = device->depth;
        }
        putU32Value(slot, size, depth);
        break;
    }
    // The full field is offered, so a slot smaller than the field ends up zeroed, not shortened as
    // the serial number is.
    case 0x000B: putValue(slot, size, identity.model, sizeof(identity.model)); break;
    case 0x000C: putValue(slot, size, identity.firmware, sizeof(identity.firmware)); break;
    case 0x000E: putU32Value(slot, size, device->smartConfigured); break;
    case 0x000F: putU32Value(slot, size, identity.physicalBlockBytes); break;
    case 0x0010: {
        const UCHAR bit = (identity.flags >> 3) & 1;
        putValue(slot, size, &bit, 1);
        break;
    }
    case 0x0012: putValue(slot, size, &device->usageCapable, 1); break;
    case 0x0013: {
        // Only whether the device is in use is reported, not the count.
        const UCHAR inUse = device->usageCount > 0 ? 1 : 0;
        putValue(slot, size, &inUse, 1);
        break;
    }
    default: break;
    }
}

void RdpRequest::reassignableMark() {
    if (!sized(34, 6)) return;
    const UCHAR* b = bytes();
    // A nonzero byte 33 makes this a different request: it sets the hibernation mark on the port
    // and ignores the address and byte 32.
    if (b[33] != 0) {
        owner->hibernationInUse = 1;
        succeed();
        return;
    }
    TargetRef unit = owner->findTarget(b[29], b[30], b[31]);
    const bool boot = b[32] != 0;
    // Below OS level 3, and only while no unit carries the boot mark, this request settles the
    // mark itself. A zero byte 32 makes the unit the boot unit, a nonzero one leaves it unmarked.
    // The comparison that follows then passes.
    if (owner->context->osLevel < 3 && !owner->anyBootUnit()) {
        unit->setBootUnit(!boot);
    }
    // Despite its name, `boot` is the reassignable state asked for. A boot unit can only be made
    // fixed and any other unit only reassignable; the two opposite wishes are refused.
    if (unit->isBootUnit() == boot) {
        setReturnCode(0);
        fail(SRB_STATUS_ERROR);
        return;
    }
    unit->setAddressReassignable(boot);
    succeed();
}

void RdpRequest::volumeType() {
    if (!sized(32, 4)) return;
    // The build step has checked the target's kind, but the volume object can still be absent, so
    // it is tested here.
    RaidDev* dev = target->raidDev();
    if (dev == nullptr) {
        fail(SRB_STATUS_ERROR);
        return;
    }
    writeU32(28, static_cast<ULONG>(dev->getVolumeTypeCode()));
    succeed();
}

void RdpRequest::engineErrorFlags() {
    // The minimum Length is 0, so only the transfer length is decisive for this code.
    if (!sized(32, 0)) return;
    // An atomic load, as the flags are shared with the rest of the engine. Reading does not clear
    // them.
    const ULONG flags = static_cast<ULONG>(__atomic_load_n(&engineGlobals().errorFlags, __ATOMIC_ACQUIRE));
    writeU32(28, flags);
    succeed();
}

void RdpRequest::firmwareVersion() {
    if (!sized(36, 8)) return;
    ULONG n = 0;
    readU32(32, &n);
    // n is the room the caller declares for the record and must be at least kVerRecordBytes. The
    // sum is made in 64 bits: for n = 0xFFFFFFFF it is 0x100000023, where 32 bits would wrap to 35
    // and pass.
    if (n <= kVerRecordBytes - 1 || !sized(36 + static_cast<ULONG64>(n), 8 + static_cast<ULONG64>(n))) {
        fail(SRB_STATUS_INVALID_REQUEST);
        return;
    }
    ULONG selector = 0;
    readU32(28, &selector);
    FeatureTable& features = owner->context->featureTable;
    UCHAR record[kVerRecordBytes];
    switch (selector) {
    case 1: memcpy(record, features.verRecord, kVerRecordBytes); break;
    case 2: features.getVerRecord1(record); break;
    case 3: features.getVerRecord2(record); break;
    default: fail(SRB_STATUS_INVALID_REQUEST); return;
    }
    // Always copies one whole record; room beyond it in a larger n is left untouched.
    memcpy(bytes() + 36, record, kVerRecordBytes);
    succeed();
}

void RdpRequest::thermalState() {
    if (owner->passThrough != 0) {
        fail(SRB_STATUS_INVALID_REQUEST);
        return;
    }
    if (!sized(176, 148)) return;
    const ThermalTable& t = owner->thermal;
    const ThermalSide& nuvell = t.sides[ThermalSideIndex::Nuvell];
    const ThermalSide& nand = t.sides[ThermalSideIndex::Nand];
    ULONG64 extra = t.mode2Delay;
    // The delay is raised by a percentage only when the flag is set: 200 with 50 percent becomes
    // 300. The 64-bit sum is then capped at 0xFFFFFFFF, so a large delay cannot wrap to a short
    // one.
    if (t.extraFlag != 0) extra += static_cast<ULONG64>(t.mode2Delay) * t.extraPercent / 100;
    const ULONG mode2 = extra > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(extra);
    const TransportDevice* a = nuvell.device;
    const TransportDevice* b = nand.device;
    // Device readings are reported only when both sides have a device. If one is absent, both
    // sides get 0xFFFFFFFF for mode and temperature and 0 for the critical temperatures.
    const bool both = a != nullptr && b != nullptr;
    const ULONG none = 0xFFFFFFFF;
    // Subtracts in signed arithmetic, so 350 gives 77 and 268 gives -5 in two's complement, not a
    // wrapped 16-bit value.
    auto celsius = [](USHORT kelvin) { return static_cast<ULONG64>(static_cast<LONG64>(kelvin) - 273); };
    fillDeviceStatusReply(srb, nuvell.entry[0], nuvell.entry[1], nuvell.entry[2], nuvell.entry[3], nand.entry[0],
                          nand.entry[1], nand.entry[2], nand.entry[3], t.mode1Delay, mode2, nuvell.adjustLower,
                          nand.adjustLower, nuvell.adjustCritical, nand.adjustCritical,
                          both ? a->throttleMode : none, both ? b->throttleMode : none,
                          both ? static_cast<ULONG>(a->temperature) : none,
                          both ? static_cast<ULONG>(b->temperature) : none, both ? celsius(a->criticalTemperature) : 0,
                          both ? celsius(b->criticalTemperature) : 0, t.enabled, t.state, t.active);
    // The mask removes the two flag bits above the status code. ReturnCode is cleared only if the
    // reply was filled successfully.
    if ((srb->SrbStatus & 0x3F) == SRB_STATUS_SUCCESS) setReturnCode(0);
}

// ================================================================ the raw attribute request

BOOLEAN RdpAttributeRequest::onBuildIo() {
    using namespace RawAttr;
    if (srb->DataBuffer == nullptr) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return 0;
    }
    const ULONG length = control()->Length;
    // The fixed words end at byte 80, which is 28 header bytes plus 52 of payload. A request
    // without any data is therefore exactly this long.
    if (srb->DataTransferLength < 80 || length < 52) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return 0;
    }
    ULONG dataLength = 0, direction = 0, zero = 0, dataOffset = 0;
    readU32(DataLength, &dataLength);
    readU32(Direction, &direction);
    readU32(MustBeZero, &zero);
    readU32(DataOffset, &dataOffset);
    if (dataLength > srb->DataTransferLength || zero != 0) {
        RP_TRACE(TRACE_LEVEL_WARNING, "Raidport raw attribute request: length %u of %u, word 52 = %u", dataLength,
                 srb->DataTransferLength, zero);
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return 0;
    }
    // The data length is checked in 64 bits: L + 80 must not wrap.
    if ((direction != kFieldGet && direction != kFieldSet) || dataOffset != kDataOffsetFromPayload ||
        static_cast<ULONG64>(dataLength) + Data > srb->DataTransferLength ||
        static_cast<ULONG64>(dataLength) + kDataOffsetFromPayload > length) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return 0;
    }
    ULONG objectType = 0, index = 0, fieldId = 0;
    readU32(ObjectType, &objectType);
    readU32(Index, &index);
    readU32(FieldId, &fieldId);
    // The engine reads or writes the data in place in the caller's buffer, behind the fixed words.
    round.prepare(objectType, index, fieldId, direction, bytes() + Data, dataLength);
    // These selectors are set after prepare(), which clears the whole field request.
    readU32(Selector1, &round.field.selector[1]);
    readU32(Selector1 + 4, &round.field.selector[2]);
    readU32(Selector1 + 8, &round.field.selector[3]);
    readU32(Selector4, &round.field.selector[4]);
    // Cut to what the request uses: 16 data bytes give 96. Trailing bytes the caller sent beyond
    // that no longer count as transferred.
    srb->DataTransferLength = dataLength + Data;
    srb->SrbStatus = 0;
    return 1;
}

BOOLEAN RdpAttributeRequest::onStartIo() {
    if (!round.post(owner, &RdpAttributeRequest::answered, this)) {
        // A failed post has two causes. If the engine still takes work, the queue refused the
        // event and the caller may try again; otherwise there is no engine to wait for.
        srb->SrbStatus = engineTakesWork(owner) ? SRB_STATUS_BUSY : SRB_STATUS_ERROR;
        return 0;
    }
    return 1;
}

void RdpAttributeRequest::answered(void* argument, ULONG_PTR) {
    using namespace RawAttr;
    auto* self = static_cast<RdpAttributeRequest*>(argument);
    const FieldRequest& f = self->round.field;
    // The words go back as the engine left them. They fit, since onBuildIo trimmed the transfer to
    // no less than 80 bytes.
    self->writeU32(ObjectType, f.objectType);
    self->writeU32(Index, f.selector[0]);
    self->writeU32(Selector1, f.selector[1]);
    self->writeU32(Selector1 + 4, f.selector[2]);
    self->writeU32(Selector1 + 8, f.selector[3]);
    self->writeU32(Selector4, f.selector[4]);
    self->writeU32(FieldId, f.fieldId);
    self->writeU32(Direction, f.direction);
    self->writeU32(DataLength, f.dataLength);
    // Written for failures too, so the caller finds the engine's own status behind a plain
    // SRB_STATUS_ERROR.
    self->writeU32(Status, f.status);
    if (f.status != AttrStatus::Done) {
        RP_TRACE(TRACE_LEVEL_WARNING,
                 "Raidport raw attribute request: type %u index %u selectors %u %u %u %u field %u direction %u "
                 "length %u status %u",
                 f.objectType, f.selector[0], f.selector[1], f.selector[2], f.selector[3], f.selector[4], f.fieldId,
                 f.direction, f.dataLength, f.status);
        self->srb->SrbStatus = SRB_STATUS_ERROR;
    } else {
        self->srb->SrbStatus = SRB_STATUS_SUCCESS;
    }
    // Has to be last: `f` refers into the request, and the trace above still reads it.
    self->destroy();
}

}  // namespace

// ================================================================ the third level

IoctlRequest* Raidport::buildRdpRequest(SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                                        ULONG savedAddress) {
    const ULONG code = static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer)->ControlCode;
    // Each case hands the target's reference to the request it builds, so buildManagementRequest
    // has nothing to release. A new case must keep to that.
    switch (code) {
    case RdpCode::InterfaceVersion:
    case RdpCode::VersionBlock:
    case RdpCode::VendorId:
    case RdpCode::CapabilitySummary:
    case RdpCode::CapabilityList:
    case RdpCode::CapabilityValues:
    case RdpCode::ReassignableMark:
    case RdpCode::QueryEvents:
    case RdpCode::EngineErrorFlags:
    case RdpCode::FirmwareVersion:
    case RdpCode::ThermalState:
        return new (area) RdpRequest(this, srb, target, savedAddress, code, 0);
    case RdpCode::VolumeType:
        // The 1 marks the volume type as RAID-only, so a pass-through controller refuses it before
        // the handler runs.
        return new (area) RdpRequest(this, srb, target, savedAddress, code, 1);
    case RdpCode::RegisterEvents:
        return new (area) RdpEventRequest(this, srb, target, savedAddress);
    case RdpCode::RawAttribute:
        return new (area) RdpAttributeRequest(this, srb, target, savedAddress);
    case RdpCode::Refused:
        // Same answer as an unknown code, but listed by name so that it leaves no trace message.
        return new (area) InvalidIoctlRequest(this, srb, target, savedAddress);
    default:
        RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::buildRdpRequest unknown control code 0x%x", code);
        return new (area) InvalidIoctlRequest(this, srb, target, savedAddress);
    }
}

bool Raidport::anyBootUnit() {
    // The empty target is a member of the port and is tested on its own; the other targets are
    // reached through the map.
    if (emptyTarget.isBootUnit()) return true;
    // Held for the whole walk, so that the map cannot change under the iterator. Both returns
    // release it through the guard.
    QueuedSpinLockGuard guard(&mapLock);
    for (AddressMap::Entry* e = targetMap.begin(); e != targetMap.end(); ++e) {
        if (static_cast<RaidportTarget*>(e->object)->isBootUnit()) return true;
    }
    return false;
}

}  // namespace raidport
