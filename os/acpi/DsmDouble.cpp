/*
 * Answers _DSM evaluations from a settable table. evaluate() unpacks the complex input buffer,
 * records the decoded call, then builds an output buffer from the masks, flags and result maps
 * held in the object. Recording comes before the check that the interface is present, so a
 * well-formed call to an absent method still shows up in calls, while malformed input leaves no
 * trace. A file-wide pointer names the most recently constructed object for current().
 */
#include "os/acpi/DsmDouble.h"

#include <cstring>

#include "nt/acpi.h"

namespace hbxos {

namespace {
DsmDouble* gCurrent = nullptr;

constexpr uint8_t kHbxdUuid[16] = {0x31, 0x34, 0x3E, 0xE0, 0x10, 0xE5, 0xA2, 0x4F,
                                   0xAB, 0xC0, 0x2D, 0x7E, 0x90, 0x12, 0x45, 0xFE};
constexpr uint8_t kAdapterUuid[16] = {0xDD, 0xCD, 0xD9, 0x9C, 0x45, 0x88, 0xFD, 0x4A,
                                      0x83, 0x92, 0x31, 0xC4, 0xEB, 0x87, 0xCA, 0xBD};
// The four characters sit in ascending bytes, so on a little-endian machine the value 0x4D53445F
// lies in memory as "_DSM".
constexpr uint32_t kDsm = '_' | 'D' << 8 | 'S' << 16 | 'M' << 24;

struct Argument {
    uint16_t type = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
};

// One argument within [at, end); the bytes it takes, 0 when it does not fit.
uint32_t readArgument(const uint8_t* at, const uint8_t* end, Argument* argument) {
    // The 4 bytes are the type and length fields, two bytes each, that precede the data.
    if (end - at < 4) return 0;
    std::memcpy(&argument->type, at, 2);
    std::memcpy(&argument->length, at + 2, 2);
    const uint32_t taken = acpiMethodArgumentLength(argument->length);
    if (static_cast<uint32_t>(end - at) < 4u + argument->length) return 0;
    argument->data = at + 4;
    // The stride is capped at the bytes left, so a last argument whose data fits is accepted even
    // if its padded size would run past the end.
    return taken < static_cast<uint32_t>(end - at) ? taken : static_cast<uint32_t>(end - at);
}

// Keeps the low 32 bits: an 8-byte 0x100000002 reads as 2, and data shorter than 4 bytes is
// zero-extended.
uint32_t integerOf(const Argument& a) {
    uint32_t v = 0;
    std::memcpy(&v, a.data, a.length < 4 ? a.length : 4);
    return v;
}
}  // namespace

DsmDouble::DsmDouble() { gCurrent = this; }
DsmDouble::~DsmDouble() {
    // Destroying an older object must not unhook a newer one that has taken its place.
    if (gCurrent == this) gCurrent = nullptr;
}
DsmDouble* DsmDouble::current() { return gCurrent; }

std::vector<DsmDouble::Call> DsmDouble::callsOf(Interface interface, uint32_t function) const {
    std::vector<Call> out;
    for (const Call& c : calls) {
        if (c.interface == interface && c.function == function) out.push_back(c);
    }
    return out;
}

bool DsmDouble::evaluate(bool adapter, uint8_t path, uint8_t target, uint8_t lun, uint32_t method,
                         const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t outputLength,
                         uint32_t* returned) {
    *returned = 0;
    // The length check also keeps inputLength - sizeof(header) below from wrapping around.
    if (method != kDsm || input == nullptr || inputLength < sizeof(ACPI_EVAL_INPUT_BUFFER_COMPLEX_HEADER)) {
        return false;
    }
    ACPI_EVAL_INPUT_BUFFER_COMPLEX_HEADER header;
    std::memcpy(&header, input, sizeof(header));
    if (header.Signature != ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE || header.MethodNameAsUlong != kDsm ||
        header.ArgumentCount != 4 || header.Size > inputLength - sizeof(header)) {
        return false;
    }
    const uint8_t* at = input + sizeof(header);
    const uint8_t* end = at + header.Size;
    Argument args[4];
    for (Argument& a : args) {
        const uint32_t n = readArgument(at, end, &a);
        if (n == 0) return false;
        at += n;
    }
    if (args[0].type != ACPI_METHOD_ARGUMENT_BUFFER || args[0].length != 16 ||
        args[1].type != ACPI_METHOD_ARGUMENT_INTEGER || args[2].type != ACPI_METHOD_ARGUMENT_INTEGER ||
        args[3].type != ACPI_METHOD_ARGUMENT_PACKAGE) {
        return false;
    }
    Call call;
    call.adapter = adapter;
    call.path = path;
    call.target = target;
    call.lun = lun;
    call.interface = std::memcmp(args[0].data, kHbxdUuid, 16) == 0      ? Interface::Hbxd
                     : std::memcmp(args[0].data, kAdapterUuid, 16) == 0 ? Interface::Adapter
                                                                        : Interface::Unknown;
    call.revision = integerOf(args[1]);
    call.function = integerOf(args[2]);
    const uint8_t* p = args[3].data;
    const uint8_t* pend = p + args[3].length;
    // The package's data is itself a run of arguments, read with the same reader. An empty package
    // leaves arguments empty; one element that is not an integer rejects the whole call before it
    // is recorded.
    while (p < pend) {
        Argument item;
        const uint32_t n = readArgument(p, pend, &item);
        if (n == 0 || item.type != ACPI_METHOD_ARGUMENT_INTEGER) return false;
        call.arguments.push_back(integerOf(item));
        p += n;
    }
    calls.push_back(call);
    const bool present = call.interface == Interface::Hbxd ? hbxdPresent
                         : call.interface == Interface::Adapter ? adapterDsmPresent
                                                                : false;
    // An unknown UUID ends here too, after being recorded as Interface::Unknown.
    if (!present) return false;

    // The answer: function 0 of HBXD a 4-byte buffer with the mask, anything else an integer.
    std::vector<uint8_t> out(12, 0);
    const uint32_t signature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE;
    const uint32_t count = 1;
    std::memcpy(out.data(), &signature, 4);
    std::memcpy(out.data() + 8, &count, 4);
    uint16_t type, length;
    uint8_t data[8] = {};
    // Only HBXD function 0 answers with a buffer; function 0 of the adapter interface goes through
    // its result map like any other function.
    if (call.interface == Interface::Hbxd && call.function == 0) {
        type = ACPI_METHOD_ARGUMENT_BUFFER;
        length = 4;
        std::memcpy(data, &hbxdFunctions, 4);
    } else {
        const auto& results = call.interface == Interface::Hbxd ? hbxdResults : adapterResults;
        auto it = results.find(call.function);
        const uint64_t value = it != results.end() ? it->second : 0;
        type = ACPI_METHOD_ARGUMENT_INTEGER;
        length = 8;
        std::memcpy(data, &value, 8);
    }
    out.resize(12 + 4);
    std::memcpy(out.data() + 12, &type, 2);
    std::memcpy(out.data() + 14, &length, 2);
    out.insert(out.end(), data, data + length);
    const uint32_t total = static_cast<uint32_t>(out.size());
    // The total goes in at offset 4 once the size is known: 12 + 4 + 4 = 20 for the mask, 12 + 4 +
    // 8 = 24 for an integer.
    std::memcpy(out.data() + 4, &total, 4);
    // Nothing is copied in part: a short output buffer fails with *returned still 0, though the
    // call stays recorded.
    if (output == nullptr || outputLength < total) return false;
    std::memcpy(output, out.data(), total);
    *returned = total;
    return true;
}

}  // namespace hbxos
