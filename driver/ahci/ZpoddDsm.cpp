/*
 * Packs ACPI _DSM arguments into a byte buffer, has the child port driver evaluate them and
 * reduces the first output argument to a 32-bit value. The query path reads that value as a bit
 * mask, the power path as a status in which 0 means success. Both run buildDsmInput, evaluate and
 * firstValue in that order, and a failure at any step ends as false. Nothing is kept between
 * calls.
 */
#include "ahci/ZpoddDsm.h"

#include <string.h>

#include "nt/acpi.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

namespace zpodd {

namespace {
constexpr GUID kTraceGuid = {0x7a3c9e51, 0x14d2, 0x4b86, {0x8e, 0x2f, 0x63, 0x0a, 0xb9, 0x5d, 0x27, 0xc1}};
constexpr UCHAR kDsmUuid[16] = {0xDD, 0xCD, 0xD9, 0x9C, 0x45, 0x88, 0xFD, 0x4A,
                                0x83, 0x92, 0x31, 0xC4, 0xEB, 0x87, 0xCA, 0xBD};

void put16(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
void put32(UCHAR* p, ULONG v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}
ULONG get16(const UCHAR* p) { return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8; }
ULONG get32(const UCHAR* p) { return get16(p) | get16(p + 2) << 16; }

// The first output argument's data (1 to 4 bytes of an integer or a buffer), zero-extended.
bool firstValue(const UCHAR* output, ULONG returnedBytes, ULONG* value) {
    // The smallest usable answer is 16 bytes: 12 of signature, length and count, then 4 of the
    // first argument's type and data length.
    if (returnedBytes < 16 || get32(output) != ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE) return false;
    const ULONG length = get32(output + 4);
    const ULONG count = get32(output + 8);
    if (count == 0 || length < 16 || length > returnedBytes) return false;
    const ULONG type = get16(output + 12);
    const ULONG dataLength = get16(output + 14);
    if (type != ACPI_METHOD_ARGUMENT_INTEGER && type != ACPI_METHOD_ARGUMENT_BUFFER) return false;
    if (dataLength == 0 || 16 + dataLength > length) return false;
    // An integer arrives as 8 bytes; only its low 4 count, and anything above must be 0.
    ULONG v = 0;
    for (ULONG i = 0; i < dataLength; ++i) {
        if (i >= 4) {
            if (output[16 + i] != 0) return false;
            continue;
        }
        v |= static_cast<ULONG>(output[16 + i]) << (8 * i);
    }
    // Unlike an integer, a buffer longer than 4 bytes is refused even when its upper bytes are 0.
    if (type == ACPI_METHOD_ARGUMENT_BUFFER && dataLength > 4) return false;
    *value = v;
    return true;
}

bool evaluate(void* childExtension, UCHAR* input, ULONG inputBytes, ULONG* value) {
    UCHAR output[kOutputBytes] = {};
    const NTSTATUS status = ChildPortInvokeAdapterDsm(childExtension, input, inputBytes, output, sizeof output);
    if (!NT_SUCCESS(status)) return false;
    // The size comes from the answer's own length field, so it is capped at the 60 bytes of the
    // local array; firstValue then refuses an answer that claimed more.
    ULONG returned = get32(output + 4);
    if (returned > sizeof output) returned = sizeof output;
    return firstValue(output, returned, value);
}
}  // namespace

ULONG buildDsmInput(UCHAR* buffer, ULONG size, ULONG function, const ULONG* integers, ULONG count) {
    // With no integers the total is 16 + 20 + 8 + 8 + 4 = 56, kQueryInputBytes; with one the last
    // term is 12, giving 64, kPowerInputBytes.
    const ULONG fourth = count == 0 ? 4 : 4 + 8 * count;
    const ULONG total = 16 + (4 + 16) + 8 + 8 + fourth;
    if (buffer == nullptr || size < total) return 0;
    memset(buffer, 0, total);
    put32(buffer, ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE);
    memcpy(buffer + 4, "_DSM", 4);
    put32(buffer + 8, total);
    put32(buffer + 12, 4);
    UCHAR* at = buffer + 16;
    put16(at, ACPI_METHOD_ARGUMENT_BUFFER);
    put16(at + 2, 16);
    memcpy(at + 4, kDsmUuid, 16);
    at += 20;
    put16(at, ACPI_METHOD_ARGUMENT_INTEGER);
    put16(at + 2, 4);
    put32(at + 4, 1);  // revision
    at += 8;
    put16(at, ACPI_METHOD_ARGUMENT_INTEGER);
    put16(at + 2, 4);
    put32(at + 4, function);
    at += 8;
    if (count == 0) return total;  // an empty fourth argument
    put16(at, ACPI_METHOD_ARGUMENT_PACKAGE_EX);
    // The package length counts the nested 4-byte headers and 4-byte values but not the package's
    // own header.
    put16(at + 2, 8 * count);
    at += 4;
    for (ULONG i = 0; i < count; ++i, at += 8) {
        put16(at, ACPI_METHOD_ARGUMENT_INTEGER);
        put16(at + 2, 4);
        put32(at + 4, integers[i]);
    }
    return total;
}

bool evaluateZpoddDsm(void* childExtension, ULONG function, ULONG bit) {
    UCHAR input[kQueryInputBytes];
    const ULONG bytes = buildDsmInput(input, sizeof input, function, nullptr, 0);
    ULONG mask = 0;
    if (bytes == 0 || !evaluate(childExtension, input, bytes, &mask)) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1, "evaluateZpoddDsm: function %u gave no mask", function);
        return false;
    }
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined. A
    // mask of 0x41 has bits 0 and 6, so bit 6 gives true.
    return bit < 32 && (mask >> bit & 1) != 0;
}

bool evaluatePowerDsm(void* childExtension, ULONG acpiAddress, bool on) {
    UCHAR input[kPowerInputBytes];
    const ULONG bytes =
        buildDsmInput(input, sizeof input, on ? kFunctionPowerOn : kFunctionPowerOff, &acpiAddress, 1);
    ULONG result = 1;
    if (bytes == 0 || !evaluate(childExtension, input, bytes, &result)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "evaluatePowerDsm: address 0x%x power %u failed", acpiAddress,
                  on);
        return false;
    }
    return result == 0;
}

bool portSupportsZeroPower(void* childExtension, UCHAR port) {
    // Function 6 is evaluated only once function 0 has listed it.
    return evaluateZpoddDsm(childExtension, kFunctionQuery, kFunctionPorts) &&
           evaluateZpoddDsm(childExtension, kFunctionPorts, port);
}

}  // namespace zpodd
