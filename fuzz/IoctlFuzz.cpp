// Random I/O-control buffers through the RAID port layer's dispatch, on the
// whole loaded stack of a simulated machine (tests/raidport_ioctl's machine:
// a RAID 0 volume on two NVMe drives and a plain third drive). Each input
// becomes one SRB_FUNCTION_IO_CONTROL sent through the stand-in StorPort: the
// unit it is addressed to, the header (signature, control code, header
// length, Length, ReturnCode, Timeout), the SRB's DataTransferLength, flags and
// the payload all come from the input, and may all lie. The buffer holds
// exactly DataTransferLength bytes in the machine's memory, fenced by poisoned
// bytes on both sides, so AddressSanitizer sees any access outside it.
//
// Findings beside AddressSanitizer's and UndefinedBehaviorSanitizer's: a bug
// check or platform violation (IRQL, lock, pool, DMA) during the request, a
// request that never completes, and the machine no longer coming back once
// an input has changed its configuration.
//
// The machine is built once and kept: a boot costs far more than a request.
// An input may change what later inputs meet (a volume deleted, a mark set);
// when the volume or the plain drive is gone afterwards, the machine is built
// afresh, so the next input starts on the same configuration as the first.
// HBX_IOCTL_FUZZ_TRACE set in the environment prints each request and its
// answer.
#include "fuzz/IoctlFuzz.h"

#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/raidport_ioctl/RoutesMachine.h"

namespace ioctlfuzz {

namespace {

using ioctlroutes::RoutesMachine;

// The signatures the dispatch and the child below it tell apart, each with
// the control codes it knows (MPDSM, HYBRDISK and TOPOLOGY look at none).
struct Signature {
    char text[9];
    std::vector<uint32_t> codes;
};
const Signature kSignatures[] = {
    {"TavixRdp", {0x7EF50410, 0x80000001, 0x80000008, 0x90000A02, 0x90000A03, 0x90000A04, 0xA0000001, 0xA0000003,
                  0xA0000004, 0xA0000005, 0xA0000006, 0xB0000A01, 0xC3512010, 0xC3512018, 0xC351201C}},
    {"TavixATA", {0x80000A00, 0x80000A01, 0x80000A02, 0x80000A03, 0x80000A04, 0x80000A05, 0x80000A09, 0x80000C00,
                  0x80000D01, 0x80000F00, 0x80000FFA, 0xC0002000, 0xC000280C}},
    {"TavixCST", {0x42004, 0x42008}},
    {"SCSIDISK", {0x7EF50410, 0x1B0500, 0x1B0501, 0x1B0504, 0x1B0505, 0x1B0506}},
    {{'C', 'S', 'M', 'I', 'S', 'A', 'S', '\0', '\0'}, {1, 2, 3, 20, 26}},
    {"TavixRmp", {0x7EF50410, 0x80000D01, 0x80000D02, 0x80000D03, 0x80000D05, 0x80000D06, 0x80000D09, 0x80000D0A,
                  0x80000D0B, 0x80000D0C, 0x80000D11, 0x80000D12}},
    {"TavixNvm", {0x7EF50410, 0xF0000004, 0xF0000008, 0xF000000C, 0xF0000014, 0xF0002800, 0xF0002808, 0xF0002C00}},
    {"TavixAoa", {0x7EF50410, 0xC0002000, 0xC0002004, 0xC0002008, 0xC000200C}},
    {"CSMIALL ", {1, 2, 3, 10, 11}},
    {"CSMIARY ", {1, 2, 3, 10, 11}},
    {"MPDSM   ", {0}},
    {"HYBRDISK", {0}},
    {"TOPOLOGY", {0}},
    {"TavixFw ", {0xF0000040}},
};
constexpr size_t kSignatureCount = sizeof(kSignatures) / sizeof(kSignatures[0]);

// Every signature's codes together, tried under any signature.
const std::vector<uint32_t>& allCodes() {
    static const std::vector<uint32_t> all = [] {
        std::vector<uint32_t> codes;
        for (const Signature& s : kSignatures) codes.insert(codes.end(), s.codes.begin(), s.codes.end());
        return codes;
    }();
    return all;
}

constexpr uint32_t kHeaderBytes = sizeof(SRB_IO_CONTROL);
constexpr size_t kFence = 64;                    // poisoned bytes on each side of the buffer
constexpr uint32_t kMaxTransfer = 1u << 16;
constexpr int64_t kCompletionLimit = 600 * 10'000'000ll;  // virtual: well past any time-out and reset
// Virtual time after the completion for what the request set going below (a
// member's request, a reset) to finish before the next input.
constexpr int64_t kSettle = 50 * 10'000ll;

// The input read front to back; bytes past its end read as zero.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t u8() { return at < size ? data[at++] : (at++, 0); }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }
};

std::filesystem::path g_stateDir;
RoutesMachine* g_routes = nullptr;

[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "==ioctl_fuzz== FINDING: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

void removeStateDir() {
    std::error_code ignored;
    if (!g_stateDir.empty()) std::filesystem::remove_all(g_stateDir, ignored);
}

std::string violationsOf(hbxos::Machine& m) {
    std::string all;
    for (const hbxos::Violation& v : m.violations()) all += v.kind + ": " + v.message + "\n";
    return all;
}

RoutesMachine& routes() {
    if (g_routes == nullptr) {
        if (g_stateDir.empty()) {
            g_stateDir = std::filesystem::temp_directory_path() / ("hbx-ioctl-fuzz-" + std::to_string(::getpid()));
            std::atexit(removeStateDir);
        }
        std::filesystem::remove_all(g_stateDir);
        g_routes = new RoutesMachine;
        const std::string failure = g_routes->start(g_stateDir);
        if (!failure.empty()) finding("the machine did not come up", failure);
    }
    return *g_routes;
}

// Shuts the machine down; false when that was not clean.
bool dropMachine(std::string* why) {
    if (g_routes == nullptr) return true;
    hbxos::Machine& m = g_routes->machine();
    if (why != nullptr) *why = violationsOf(m);
    bool clean = !m.stopped() && m.violations().empty();
    clean = g_routes->stop(why) && clean;
    delete g_routes;
    g_routes = nullptr;
    return clean;
}

// Whether the configuration the inputs are written against still stands.
bool configurationStands() {
    const raidport::RaidTarget* volume = RoutesMachine::volumeTarget();
    return volume != nullptr && RoutesMachine::plainDisk() != nullptr;
}

UnitAddressKey pickUnit(uint8_t kind, Reader& in) {
    const UCHAR path = in.u8(), target = in.u8(), lun = in.u8();
    switch (kind % 8) {
    case 0: return RoutesMachine::volumeAddress();
    case 1: return RoutesMachine::memberAddress(0);
    case 2: return RoutesMachine::memberAddress(1);
    case 3: return RoutesMachine::diskAddress();
    case 4: return RoutesMachine::freeAddress();
    case 5: return UnitAddressKey::make(0, 0, 0);  // where a request to the adapter lands
    case 6: return UnitAddressKey::make(path, target, lun);
    default: return UnitAddressKey::make(static_cast<UCHAR>(path % 8), static_cast<UCHAR>(target % 8), 0);
    }
}

}  // namespace

std::vector<uint8_t> generateInput(uint64_t (*next)(void*), void* state) {
    std::vector<uint8_t> in(kPrefixBytes);
    for (size_t i = 0; i < kPrefixBytes; i += 8) {
        const uint64_t w = next(state);
        std::memcpy(in.data() + i, &w, std::min<size_t>(8, kPrefixBytes - i));
    }
    const uint64_t shape = next(state);
    // Mostly short payloads, now and then a long one.
    size_t payload = (shape & 3) == 0 ? (shape >> 8) % 4096 : (shape >> 8) % 256;
    const size_t start = in.size();
    in.resize(start + payload, 0);
    switch ((shape >> 2) & 3) {
    case 0:  // random
        for (size_t i = 0; i < payload; i += 8) {
            const uint64_t w = next(state);
            std::memcpy(in.data() + start + i, &w, std::min<size_t>(8, payload - i));
        }
        break;
    case 1:  // zero with a few small words
    case 2: {
        const size_t words = 1 + (shape >> 24) % 8;
        for (size_t k = 0; k < words && payload >= 4; ++k) {
            const uint64_t w = next(state);
            const size_t at = (w % (payload - 3)) & ~size_t{3};
            const uint32_t value = static_cast<uint32_t>((w >> 32) % ((w & 0x100) != 0 ? 0x10000 : 16));
            std::memcpy(in.data() + start + at, &value, 4);
        }
        break;
    }
    default: break;  // zero
    }
    return in;
}

bool finish() {
    std::string why;
    const bool clean = dropMachine(&why);
    if (!clean) std::fprintf(stderr, "==ioctl_fuzz== the machine did not shut down clean:\n%s", why.c_str());
    return clean;
}

}  // namespace ioctlfuzz

// The input's layout (kPrefixBytes, then the payload). Most choices keep the
// request honest and lie now and then, so that requests get past the first
// checks as often as they trip over them.
//   0      unit: volume, member 0 or 1, plain drive, free address, 0:0:0, any (1-3), small (1-3)
//   1-3    path, target, lun for the last two
//   4      signature: below 224 one of kSignatures, else the 8 bytes at 18
//   5      control code: below 160 one of the signature's own, below 224 one of
//          any known signature's, else the word at 26
//   6      below 32: HeaderLength is byte 7, else that of the header
//   8      below 32: Length is the word at 12, else the payload's
//   9      DataTransferLength (low 4 bits): 0-9 header plus payload, 10-11 shorter,
//          12-13 longer by the half-word at 16, 14 byte 16 alone, 15 no buffer at all
//   10     bit 0 the SRB's management-level flag; bits 1-2 both set: ReturnCode is
//          the word at 12, else the unit's packed address; bit 3 header Timeout 0
//   12-15  Length / ReturnCode word
//   16-17  DataTransferLength amount
//   18-25  signature bytes
//   26-29  control code word
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ioctlfuzz;
    RoutesMachine& r = routes();
    hbxos::Machine& m = r.machine();

    Reader in{data, size};
    const uint8_t unitKind = in.u8();
    const UnitAddressKey unit = pickUnit(unitKind, in);
    const uint8_t signatureChoice = in.u8();
    const uint8_t codeChoice = in.u8();
    const uint8_t headerLengthChoice = in.u8();
    const uint8_t headerLength = in.u8();
    const uint8_t lengthChoice = in.u8();
    const uint8_t transferChoice = in.u8() & 0xF;
    const uint8_t misc = in.u8();
    in.u8();
    const uint32_t word = in.u32();
    const uint16_t amount = in.u16();
    char signature[8];
    for (char& c : signature) c = static_cast<char>(in.u8());
    const uint32_t rawCode = in.u32();
    const uint8_t* payload = size > kPrefixBytes ? data + kPrefixBytes : nullptr;
    const uint32_t payloadBytes = static_cast<uint32_t>(std::min<size_t>(size > kPrefixBytes ? size - kPrefixBytes : 0,
                                                                        kMaxTransfer - kHeaderBytes));

    const uint32_t honest = kHeaderBytes + payloadBytes;
    uint32_t transfer = honest;
    if (transferChoice == 10 || transferChoice == 11) transfer = amount % honest;
    if (transferChoice == 12 || transferChoice == 13) transfer = std::min<uint32_t>(honest + amount % 4096, kMaxTransfer);
    if (transferChoice == 14) transfer = amount & 0xFF;
    const bool noBuffer = transferChoice == 15;

    SRB_IO_CONTROL header{};
    header.HeaderLength = headerLengthChoice < 32 ? headerLength : kHeaderBytes;
    const Signature* known = signatureChoice < 224 ? &kSignatures[signatureChoice % kSignatureCount] : nullptr;
    std::memcpy(header.Signature, known != nullptr ? known->text : signature, 8);
    header.Timeout = (misc & 8) != 0 ? 0 : 30;
    if (known != nullptr && codeChoice < 160) {
        header.ControlCode = known->codes[codeChoice % known->codes.size()];
    } else if (codeChoice < 224) {
        header.ControlCode = allCodes()[codeChoice % allCodes().size()];
    } else {
        header.ControlCode = rawCode;
    }
    header.ReturnCode = (misc & 6) == 6 ? word : ioctlroutes::packed(unit);
    header.Length = lengthChoice < 32 ? word : payloadBytes;

    // Exactly DataTransferLength bytes, the fences around them poisoned.
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(m.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    auto* block = static_cast<uint8_t*>(m.allocateBuffer(kFence + transfer + kFence, 4096));
    if (srb == nullptr || block == nullptr) finding("the machine has no memory for the request");
    uint8_t* buffer = block + kFence;
    uint8_t whole[kHeaderBytes];
    std::memcpy(whole, &header, kHeaderBytes);
    std::memcpy(buffer, whole, std::min(transfer, kHeaderBytes));
    if (transfer > kHeaderBytes && payload != nullptr) {
        std::memcpy(buffer + kHeaderBytes, payload, std::min(transfer - kHeaderBytes, payloadBytes));
    }
    ASAN_POISON_MEMORY_REGION(block, kFence);
    ASAN_POISON_MEMORY_REGION(buffer + transfer, kFence);

    std::memset(srb, 0, sizeof(*srb));
    srb->Length = sizeof(*srb);
    srb->Function = SRB_FUNCTION_IO_CONTROL;
    srb->PathId = unit.path;
    srb->TargetId = unit.target;
    srb->Lun = unit.lun;
    srb->TimeOutValue = 30;
    srb->SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT | ((misc & 1) != 0 ? 0x1u : 0u);
    srb->DataBuffer = noBuffer ? nullptr : buffer;
    srb->DataTransferLength = transfer;

    RoutesMachine::lowerCalls().clear();
    bool done = false;
    const int64_t sent = m.now();
    r.adapter->submit(srb, [&done](SCSI_REQUEST_BLOCK*) { done = true; });
    m.runUntil([&done] { return done; }, kCompletionLimit);
    if (std::getenv("HBX_IOCTL_FUZZ_TRACE") != nullptr) {
        std::fprintf(stderr, "%u:%u:%u %.8s 0x%x hl %u len %u dtl %u misc 0x%x: status 0x%x after %lld ms\n", unit.path,
                     unit.target, unit.lun, header.Signature, header.ControlCode, header.HeaderLength, header.Length,
                     transfer, misc, srb->SrbStatus, static_cast<long long>((m.now() - sent) / 10'000));
    }
    if (m.stopped() || !m.violations().empty()) finding("the machine stopped or saw a violation", violationsOf(m));
    if (!done) {
        char what[96];
        std::snprintf(what, sizeof(what), "signature %.8s code 0x%x never completed", header.Signature,
                      header.ControlCode);
        finding(what);
    }
    // A completed request's SRB and buffer are the caller's again.
    const int64_t settleFrom = m.now();
    m.runUntilIdle(kSettle);
    if (std::getenv("HBX_IOCTL_FUZZ_TRACE") != nullptr) {
        std::fprintf(stderr, "  settled after %lld ms\n", static_cast<long long>((m.now() - settleFrom) / 10'000));
    }
    if (m.stopped() || !m.violations().empty()) finding("the machine stopped or saw a violation", violationsOf(m));
    ASAN_UNPOISON_MEMORY_REGION(block, kFence + transfer + kFence);
    m.freeBuffer(block);
    m.freeBuffer(srb);

    if (!configurationStands()) {
        std::string why;
        if (!dropMachine(&why)) finding("the machine did not shut down clean after a changed configuration", why);
    }
    return 0;
}
