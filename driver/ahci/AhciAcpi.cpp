/*
 * Asks the platform's ACPI methods for the task files of one port's drive and keeps the answer.
 * evaluate() drops the previous answer, hands the IDENTIFY data to _SDD when the port has that
 * method, then runs _GTF, a second time with a larger buffer if the first was too short.
 * takeAnswer() checks the reply and leaves data pointing into buffer, so a pointer from taskFile()
 * lasts only until the next evaluate() or release().
 */
#include "ahci/AhciAcpi.h"

#include <string.h>

#include "nt/acpi.h"
#include "platform/Acpi.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x8a3c5e21, 0x1f94, 0x46d7, {0xa0, 0x5b, 0x3e, 0xc2, 0x71, 0x98, 0x0d, 0x4f}};

constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr ULONG kIdentifyBytes = 512;
constexpr ULONG kSddInputBytes = 788;

// Copies the bytes instead of casting, so p needs no alignment.
ULONG get32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace

// Goes back to the state of a new object, so a second call does nothing; data points into buffer
// and has to go with it.
void AhciAcpiTaskFiles::release() {
    if (buffer != nullptr) freePool(owner, buffer);
    buffer = nullptr;
    data = nullptr;
    dataLength = -1;
}

bool AhciAcpiTaskFiles::takeAnswer(UCHAR* output, ULONG outputBytes) {
    if (outputBytes < ACPI_EVAL_OUTPUT_HEADER + ACPI_METHOD_ARGUMENT_HEADER) return false;
    if (get32(output) != ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE || get32(output + 8) == 0) return false;
    // What the answer claims to hold is bounded by what was handed over.
    ULONG limit = get32(output + 4);
    if (limit > outputBytes) limit = outputBytes;
    // Keeps the unsigned subtraction for room below from wrapping when the reply claims less than
    // its own headers.
    if (limit < ACPI_EVAL_OUTPUT_HEADER + ACPI_METHOD_ARGUMENT_HEADER) return false;
    const UCHAR* argument = output + ACPI_EVAL_OUTPUT_HEADER;
    USHORT argumentType;
    USHORT argumentLength;
    memcpy(&argumentType, argument, sizeof argumentType);
    memcpy(&argumentLength, argument + 2, sizeof argumentLength);
    // _GTF answers with a buffer; anything else holds no task files.
    if (argumentType != ACPI_METHOD_ARGUMENT_BUFFER) return false;
    const ULONG room = limit - ACPI_EVAL_OUTPUT_HEADER - ACPI_METHOD_ARGUMENT_HEADER;
    // A declared length of 21 with room for 16 gives 16 bytes, of which count() makes two task
    // files and ignores the last two bytes.
    const ULONG bytes = argumentLength < room ? argumentLength : room;
    data = argument + ACPI_METHOD_ARGUMENT_HEADER;
    dataLength = static_cast<LONG>(bytes);
    return true;
}

// Afterwards a length of -1 means no ACPI access, a port out of range or no _GTF; 0 means _GTF is
// there but yielded no bytes.
void AhciAcpiTaskFiles::evaluate(Wcdl::ACPI* acpi, UCHAR port, const UCHAR* identify) {
    // The previous discovery's answer is not wanted any more.
    release();
    if (acpi == nullptr || port >= Wcdl::kAcpiPorts) return;
    const Wcdl::AcpiObjectRecord* record = &acpi->ports[port];

    if (identify != nullptr && Wcdl::ACPI::childHasMethod(record, Wcdl::kMethodSdd)) {
        auto* input = static_cast<UCHAR*>(allocatePool(owner, kSddInputBytes, Wcdl::kAcpiPoolTag));
        if (input != nullptr) {
            memset(input, 0, kSddInputBytes);
            auto* complex = reinterpret_cast<ACPI_EVAL_INPUT_BUFFER_COMPLEX_EX*>(input);
            complex->Signature = ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE_EX;
            memcpy(complex->MethodName, "_SDD", 4);
            complex->Size = acpiMethodArgumentLength(kIdentifyBytes);
            complex->ArgumentCount = 1;
            UCHAR* argument = input + offsetof(ACPI_EVAL_INPUT_BUFFER_COMPLEX_EX, Argument);
            const USHORT type = ACPI_METHOD_ARGUMENT_BUFFER;
            const USHORT length = kIdentifyBytes;
            memcpy(argument, &type, 2);
            memcpy(argument + 2, &length, 2);
            memcpy(argument + ACPI_METHOD_ARGUMENT_HEADER, identify, kIdentifyBytes);
            UCHAR output[ACPI_EVAL_OUTPUT_HEADER + 8];
            // Status and output are ignored: a failing _SDD does not keep _GTF from running.
            acpi->evaluatePortMethod(port, "_SDD", input, kSddInputBytes, output, sizeof output, false);
            freePool(owner, input);
        }
    }

    if (!Wcdl::ACPI::childHasMethod(record, Wcdl::kMethodGtf)) return;
    ACPI_EVAL_INPUT_BUFFER_EX input{};
    input.Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX;
    memcpy(input.MethodName, "_GTF", 4);
    ULONG bytes = kFirstOutputBytes;
    buffer = static_cast<UCHAR*>(allocatePool(owner, bytes, Wcdl::kAcpiPoolTag));
    dataLength = 0;
    if (buffer == nullptr) return;
    memset(buffer, 0, bytes);
    NTSTATUS status = acpi->evaluatePortMethod(port, "_GTF", &input, sizeof input, buffer, bytes, false);
    if (status == STATUS_BUFFER_OVERFLOW || status == kStatusBufferTooSmall) {
        // The buffer was zeroed first, so a call that wrote no length gives 0 here and is turned
        // down by the range check.
        const ULONG needed = get32(buffer + 4);
        freePool(owner, buffer);
        buffer = nullptr;
        // Argument lengths are 16 bits wide, which caps a single-argument answer at 0xFFFF bytes
        // plus the two headers; a size that already fitted gains nothing from a retry.
        if (needed <= kFirstOutputBytes || needed > 0xFFFF + ACPI_EVAL_OUTPUT_HEADER + ACPI_METHOD_ARGUMENT_HEADER) {
            dataLength = 0;
            return;
        }
        bytes = needed;
        buffer = static_cast<UCHAR*>(allocatePool(owner, bytes, Wcdl::kAcpiPoolTag));
        if (buffer == nullptr) {
            dataLength = 0;
            return;
        }
        memset(buffer, 0, bytes);
        status = acpi->evaluatePortMethod(port, "_GTF", &input, sizeof input, buffer, bytes, false);
    }
    if (!NT_SUCCESS(status) || !takeAnswer(buffer, bytes)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "AhciPort::acpiTaskFileWorker: _GTF of port %u failed (0x%08x)",
                  port, static_cast<ULONG>(status));
        // release() sets the length to -1, so the 0 has to come after it.
        release();
        dataLength = 0;
        return;
    }
}
