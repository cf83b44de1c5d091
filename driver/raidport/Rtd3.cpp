// Runtime D3 through the platform's ACPI methods: the HBXD _DSM per unit (or
// on the controller's object), and the adapter _DSM of a remapping
// controller, which takes lists of port identifiers instead of masks.
#include <string.h>

#include "nt/acpi.h"
#include "nt/kernel.h"
#include "nt/unitcontrol.h"
#include "platform/ControllerIds.h"
#include "platform/Pool.h"
#include "raidport/Raidport.h"
#include "raidport/TargetDevice.h"
#include "raidport/Trace.h"
#include "volport/VolPort.h"

namespace raidport {

namespace {
constexpr ULONG kAcpiTag = makePoolTag("ACPI");
// The first character goes in the lowest byte, so the name lies in memory as the four characters
// in order.
constexpr ULONG kDsmMethod = static_cast<ULONG>('_') | static_cast<ULONG>('D') << 8 |
                             static_cast<ULONG>('S') << 16 | static_cast<ULONG>('M') << 24;
constexpr ULONG kOutputBytes = 60;
// Also sizes the package array on the stack in buildDsmInput; evaluateDsm rejects longer lists
// before that array is filled.
constexpr ULONG kMaxListEntries = 16;
// E03E3431-E510-4FA2-ABC0-2D7E901245FE
constexpr UCHAR kHbxdUuidBytes[16] = {0x31, 0x34, 0x3E, 0xE0, 0x10, 0xE5, 0xA2, 0x4F,
                                      0xAB, 0xC0, 0x2D, 0x7E, 0x90, 0x12, 0x45, 0xFE};
// 9CD9CDDD-8845-4AFD-8392-31C4EB87CABD
constexpr UCHAR kAdapterDsmUuidBytes[16] = {0xDD, 0xCD, 0xD9, 0x9C, 0x45, 0x88, 0xFD, 0x4A,
                                            0x83, 0x92, 0x31, 0xC4, 0xEB, 0x87, 0xCA, 0xBD};

// Writes one argument as type, length and data, and returns where the next one starts. The fields
// are copied bytewise, so the position needs no alignment.
UCHAR* putArgument(UCHAR* at, USHORT type, USHORT length, const void* data) {
    memcpy(at, &type, 2);
    memcpy(at + 2, &length, 2);
    memcpy(at + 4, data, length);
    return at + acpiMethodArgumentLength(length);
}

// Builds "_DSM" (uuid, revision 1, function, package of the integers); the bytes used.
ULONG buildDsmInput(UCHAR* input, const UCHAR* uuid, ULONG function, const ULONG* values, ULONG count) {
    // The arguments are written first, behind room left for the header, because the header's Size
    // is known only once they are all in place. The caller must supply a buffer large enough for
    // count values; nothing here checks it.
    UCHAR* at = input + sizeof(ACPI_EVAL_INPUT_BUFFER_COMPLEX_HEADER);
    const ULONG revision = 1;
    at = putArgument(at, ACPI_METHOD_ARGUMENT_BUFFER, 16, uuid);
    at = putArgument(at, ACPI_METHOD_ARGUMENT_INTEGER, 4, &revision);
    at = putArgument(at, ACPI_METHOD_ARGUMENT_INTEGER, 4, &function);
    UCHAR package[8 * kMaxListEntries];
    UCHAR* p = package;
    for (ULONG i = 0; i < count; ++i) {
        p = putArgument(p, ACPI_METHOD_ARGUMENT_INTEGER, 4, &values[i]);
    }
    // The package's data is itself a run of arguments, so it is assembled separately and then
    // wrapped as the fourth argument.
    at = putArgument(at, ACPI_METHOD_ARGUMENT_PACKAGE, static_cast<USHORT>(p - package), package);
    ACPI_EVAL_INPUT_BUFFER_COMPLEX_HEADER header;
    header.Signature = ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE;
    header.MethodNameAsUlong = kDsmMethod;
    header.ArgumentCount = 4;
    const ULONG used = static_cast<ULONG>(at - input);
    header.Size = used - sizeof(header);
    memcpy(input, &header, sizeof(header));
    return used;
}

// The first output argument, read within the bytes returned.
bool firstOutput(const UCHAR* output, ULONG returned, USHORT* type, const UCHAR** data, USHORT* length) {
    // The lower bound makes the fixed fields readable; the upper one rejects a returned count
    // larger than the output buffer.
    if (returned < ACPI_EVAL_OUTPUT_HEADER + ACPI_METHOD_ARGUMENT_HEADER || returned > kOutputBytes) return false;
    ULONG signature, count;
    memcpy(&signature, output, 4);
    memcpy(&count, output + 8, 4);
    if (signature != ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE || count == 0) return false;
    memcpy(type, output + ACPI_EVAL_OUTPUT_HEADER, 2);
    memcpy(length, output + ACPI_EVAL_OUTPUT_HEADER + 2, 2);
    // The length comes from the reply itself, so it is checked against the bytes returned before a
    // caller may use it. On success the data pointer leads into output and lives no longer than
    // that buffer.
    if (ACPI_EVAL_OUTPUT_HEADER + ACPI_METHOD_ARGUMENT_HEADER + static_cast<ULONG>(*length) > returned) return false;
    *data = output + ACPI_EVAL_OUTPUT_HEADER + ACPI_METHOD_ARGUMENT_HEADER;
    return true;
}

// Zero is the success answer for the callers here. A missing, malformed or non-integer reply gives
// false, the same as a nonzero one. Starting value at zero lets a four-byte integer widen
// correctly.
bool returnedZero(const UCHAR* output, ULONG returned) {
    USHORT type, length;
    const UCHAR* data;
    if (!firstOutput(output, returned, &type, &data, &length) || type != ACPI_METHOD_ARGUMENT_INTEGER) return false;
    ULONG64 value = 0;
    memcpy(&value, data, length < 8 ? length : 8);
    return value == 0;
}
}  // namespace

// Chooses the route for the runtime D3 calls below: the adapter's own _DSM with port identifiers,
// or HBXD with a port bit.
bool Raidport::isRemappingController() const { return isRemappingControllerDeviceId(context->pciDeviceId()); }

// One evaluation of the _DSM, through the volume port for a unit, or on the
// adapter itself (no address). Only at PASSIVE_LEVEL: the ACPI driver waits.
static bool evaluateDsm(Raidport* port, const UnitAddressKey* address, const UCHAR* uuid, ULONG function,
                        const ULONG* values, ULONG count, UCHAR* output, ULONG* returned) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || count > kMaxListEntries) {
        RP_TRACE(TRACE_LEVEL_WARNING, "Raidport::evaluateDsm: function %u not sent (IRQL or list)", function);
        return false;
    }
    // 56 is the 16-byte header, 20 for the UUID argument, 8 each for revision and function, and 4
    // for the package's own header. Each value adds 8, so a single value needs 64 bytes.
    const ULONG inputBytes = 56 + 8 * count;
    auto* input = static_cast<UCHAR*>(allocatePool(&port->context->poolOwner, inputBytes, kAcpiTag));
    if (input == nullptr) return false;
    memset(input, 0, inputBytes);
    // The output size is not passed in, so every caller must supply at least kOutputBytes.
    memset(output, 0, kOutputBytes);
    buildDsmInput(input, uuid, function, values, count);
    volport::VolPort* vp = volport::VolPort::fromLower(port);
    ULONG status;
    *returned = 0;
    if (address != nullptr) {
        STOR_ADDRESS_BTL8 unit = makeBtl8Address(address->path, address->target, address->lun);
        status = vp->invokeAcpiMethod(reinterpret_cast<STOR_ADDRESS*>(&unit), kDsmMethod, input, inputBytes, output,
                                      kOutputBytes, returned);
    } else {
        status = vp->invokeAcpiMethod(nullptr, kDsmMethod, input, inputBytes, output, kOutputBytes, returned);
    }
    freePool(&port->context->poolOwner, input);
    // True says only that the evaluation went through; what the method answered is still to be
    // read from output.
    return status == STOR_STATUS_SUCCESS;
}

// The answer is cached only when asked at PASSIVE_LEVEL. At a higher IRQL evaluateDsm sends
// nothing, so the result is "not offered" for now and the next call asks again. A failed
// evaluation at PASSIVE_LEVEL is cached as no functions.
bool Raidport::hbxdOffers(ULONG function) {
    if (hbxdQueried == 0) {
        UCHAR output[kOutputBytes];
        ULONG returned = 0;
        const ULONG none = 0;
        hbxdFunctions = 0;
        if (evaluateDsm(this, nullptr, kHbxdUuidBytes, Wcdl::kHbxdGetSupportedFunctions, &none, 1, output,
                        &returned)) {
            USHORT type, length;
            const UCHAR* data;
            if (firstOutput(output, returned, &type, &data, &length) &&
                (type == ACPI_METHOD_ARGUMENT_BUFFER || type == ACPI_METHOD_ARGUMENT_INTEGER)) {
                memcpy(&hbxdFunctions, data, length < 4 ? length : 4);
            }
        }
        // Asked once: the platform's answer does not change while it runs.
        hbxdQueried = KeGetCurrentIrql() == PASSIVE_LEVEL ? 1 : 0;
    }
    // Bit 0 says that functions beyond the query exist at all, and bit n that function n does. A
    // mask of 0x0D offers functions 2 and 3 but not 1; 0x0C offers nothing because bit 0 is clear.
    // The bound keeps the shift within 32 bits.
    return function < 32 && (hbxdFunctions & 1u) != 0 && (hbxdFunctions & (1u << function)) != 0;
}

bool Raidport::acpiHbxd(UnitAddressKey address, ULONG argument, ULONG function) {
    // The gate asks about SEND_D3 whatever function is to be sent, so a D0 request also stops here
    // on a platform without it.
    if (!hbxdOffers(Wcdl::kHbxdSendD3)) {
        RP_TRACE(TRACE_LEVEL_WARNING, "Raidport::acpiHbxd: the platform offers no HBXD SEND_D3 (function %u)",
                 function);
        return false;
    }
    UCHAR output[kOutputBytes];
    ULONG returned = 0;
    return evaluateDsm(this, &address, kHbxdUuidBytes, function, &argument, 1, output, &returned) &&
           returnedZero(output, returned);
}

// Evaluated on the controller's object, so the list alone tells the platform which ports are
// meant. It does not consult hbxdOffers, whose mask belongs to the other UUID.
bool Raidport::adapterDsm(ULONG function, const ULONG* list, ULONG count) {
    UCHAR output[kOutputBytes];
    ULONG returned = 0;
    return evaluateDsm(this, nullptr, kAdapterDsmUuidBytes, function, list, count, output, &returned) &&
           returnedZero(output, returned);
}

bool Raidport::platformHbxd(UCHAR index, ULONG argument, ULONG function) {
    // This route accepts APC_LEVEL as well, unlike evaluateDsm, which insists on PASSIVE_LEVEL.
    if (KeGetCurrentIrql() > APC_LEVEL) {
        RP_TRACE(TRACE_LEVEL_WARNING, "Raidport::platformHbxd: function %u not sent at this IRQL", function);
        return false;
    }
    return context->acpi.HBXD(index, argument, function);
}

// The outcome is dropped on both routes, so a caller cannot tell whether the platform accepted the
// switch. Nothing is sent in crash dump mode.
void Raidport::enableRtd3(bool on) {
    const ULONG flag = on ? 1 : 0;
    if (crashDump) return;
    if (isRemappingController()) {
        adapterDsm(Wcdl::kHbxdEnableDisableRtd3, &flag, 1);
    } else {
        platformHbxd(0, flag, Wcdl::kHbxdEnableDisableRtd3);
    }
}

// Moves one device in or out of runtime D3 in two steps, the platform call and the unit's power
// state. If the second step fails, the first is undone and false is returned.
bool Raidport::sendRtd3(TargetDevice* device, bool on) {
    if (context->osLevel < 3) {
        RP_TRACE(TRACE_LEVEL_WARNING, "host::sendRtd3: OS level %d has no runtime D3", context->osLevel);
        return false;
    }
    const bool remapping = isRemappingController();
    const ULONG portBit = device->portMaskBit();
    const ULONG portId = device->portIdentifier();
    // Only the HBXD route needs the port bit; a remapping controller is given the port identifier
    // instead.
    if (!remapping && portBit == 0) {
        RP_TRACE(TRACE_LEVEL_WARNING, "host::sendRtd3: the device has no port bit");
        return false;
    }
    UnitAddressKey address = device->address();
    // Only the platform call uses the mapped address. The unit power request below is built from
    // the device's own, unmapped one.
    mapMemberAddressToTarget(&address);
    auto platformSend = [&](ULONG function) {
        return remapping ? adapterDsm(function, &portId, 1) : acpiHbxd(address, portBit, function);
    };
    STOR_ADDRESS_BTL8 unit = makeBtl8Address(device->address().path, device->address().target, device->address().lun);
    auto unitPower = [&](STOR_DEVICE_POWER_STATE state) {
        STOR_UNIT_CONTROL_POWER power;
        memset(&power, 0, sizeof(power));
        power.Address = reinterpret_cast<STOR_ADDRESS*>(&unit);
        power.PowerState = state;
        return device->unitControl(ScsiUnitPower, &power) == 0;
    };
    if (on) {
        // Waking starts with the platform, so that the device is asked for D0 only after the
        // platform has accepted it.
        if (!platformSend(Wcdl::kHbxdSendD0)) {
            RP_TRACE(TRACE_LEVEL_WARNING, "host::sendRtd3: SEND_D0 failed");
            return false;
        }
        if (unitPower(StorPowerDeviceD0)) return true;
        // Takes back the SEND_D0 that succeeded; its own result is ignored, since the call has
        // already failed.
        platformSend(Wcdl::kHbxdSendD3);
        return false;
    }
    // Going down runs in the reverse order: the device must accept D3 before the platform is told,
    // and a refusal leaves nothing to undo.
    if (!unitPower(StorPowerDeviceD3)) {
        RP_TRACE(TRACE_LEVEL_WARNING, "host::sendRtd3: the device refused D3");
        return false;
    }
    if (platformSend(Wcdl::kHbxdSendD3)) return true;
    // The platform refused, so the device is asked to return to D0 rather than stay in D3 alone.
    unitPower(StorPowerDeviceD0);
    return false;
}

}  // namespace raidport
