/*
 * Builds SRBs and scatter-gather lists in the simulated machine's memory, passes them to
 * NvmePortBuildIo and NvmePortStartIo, and runs the machine until they complete. send() sets up a
 * request and records its memory in owned_; scsi() adds the wait and the status, and release() or
 * the destructor gives the memory back. The bus object shared with the base harness holds the
 * scatter-gather lists, keyed by SRB, and the completed SRBs, so both need clearing before an
 * SRB's memory is freed. The byte-order helpers and CDB builders at the end keep no state.
 */
#include "tests/nvme_scsi/ScsiHarness.h"

#include <algorithm>
#include <cstring>

namespace scsitest {

namespace {
// The service is a plain function pointer with no harness argument, which is why the depth goes
// into a static vector. The result is 1 whatever the depth.
BOOLEAN recordDepth(PVOID, UCHAR, UCHAR, UCHAR, ULONG depth) {
    ScsiHarness::depths().push_back(depth);
    return 1;
}
}  // namespace

nvmetest::HarnessOptions defaultOptions() {
    nvmetest::HarnessOptions o;
    // 1 << 20 blocks of 512 bytes make a 512 MiB namespace.
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.messages = 5;
    return o;
}

// A function-local static, so it exists before the first use from any test file. It outlives the
// harness, and one test would see another's depths if the constructor did not clear it.
std::vector<ULONG>& ScsiHarness::depths() {
    static std::vector<ULONG> d;
    return d;
}

ScsiHarness::ScsiHarness(nvmetest::HarnessOptions options, unsigned processors)
    : NvmeHarness(std::move(options), processors) {
    depths().clear();
    nvmeSetDeviceQueueDepth = &recordDepth;
}

// The hook goes first, so nothing more is recorded while the machine drains. Draining comes before
// freeing because an outstanding command may still refer to these buffers. release() erases the
// entry from owned_, which is what ends the loop, and it reads nothing of the Request but its srb.
ScsiHarness::~ScsiHarness() {
    nvmeSetDeviceQueueDepth = nullptr;
    machine.runUntilIdle(1'000'000);
    while (!owned_.empty()) {
        Request r;
        r.srb = owned_.back().srb;
        release(r);
    }
}

Request ScsiHarness::scsi(std::initializer_list<UCHAR> cdb, ULONG bytes, const std::vector<UCHAR>& out,
                          const RequestShape& shape) {
    // Building the vector explicitly selects the other overload; passing the list on would call
    // this one again.
    return scsi(std::vector<UCHAR>(cdb), bytes, out, shape);
}

Request ScsiHarness::scsi(const std::vector<UCHAR>& cdb, ULONG bytes, const std::vector<UCHAR>& out,
                          const RequestShape& shape) {
    Request r = send(cdb, bytes, out, shape);
    // The wait is bounded, so a request that never completes leaves status at 0xFF instead of
    // hanging the test.
    machine.runUntil([&] { return done(r); }, 600'000'000LL);
    // The mask drops the autosense bit (0x80) and the queue-frozen bit (0x40): 0x84 reads as 0x04,
    // SRB_STATUS_ERROR.
    if (done(r)) r.status = r.srb->SrbStatus & 0x3F;
    return r;
}

Request ScsiHarness::send(const std::vector<UCHAR>& cdb, ULONG bytes, const std::vector<UCHAR>& out,
                          const RequestShape& shape) {
    Request r;
    // The block starts on a page boundary, so bufferOffset is the data's offset from it. The 8192
    // spare bytes keep a small overrun inside the block.
    const ULONG room = bytes + shape.bufferOffset + 8192;
    auto* block = static_cast<UCHAR*>(machine.allocateBuffer(room, 4096));
    // The pattern lets a test tell bytes the child wrote, zeros included, from bytes it left
    // alone.
    std::memset(block, 0xA5, room);
    r.data = bytes != 0 ? block + shape.bufferOffset : nullptr;
    // A list longer than the transfer is cut: 36 bytes of `out` with a 12-byte transfer copy 12. A
    // shorter one leaves 0xA5 behind it.
    if (!out.empty()) std::memcpy(block + shape.bufferOffset, out.data(), std::min<size_t>(out.size(), bytes));
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    std::memset(srb, 0, sizeof *srb);
    srb->Length = sizeof *srb;
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->Lun = shape.lun;
    srb->CdbLength = static_cast<UCHAR>(cdb.size());
    std::memcpy(srb->Cdb, cdb.data(), std::min<size_t>(cdb.size(), 16));
    // Explicit flags win even without data; otherwise a zero-byte transfer has no direction,
    // whether or not `out` is given.
    srb->SrbFlags = shape.flags ? *shape.flags
                    : bytes == 0     ? 0
                    : out.empty()    ? SRB_FLAGS_DATA_IN
                                     : SRB_FLAGS_DATA_OUT;
    srb->DataTransferLength = bytes;
    srb->DataBuffer = r.data;
    srb->TimeOutValue = 10;
    srb->OriginalRequest = srb;  // a request from above, not one the bus driver made
    srb->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
    srb->SenseInfoBuffer = machine.allocateBuffer(32);
    std::memset(srb->SenseInfoBuffer, 0, 32);
    // 18 bytes is the fixed-format sense size, enough for the key at byte 2 and the ASC and ASCQ
    // at 12 and 13.
    srb->SenseInfoBufferLength = 18;
    r.srb = srb;
    // Recorded before submission, so the destructor finds the memory even if the request never
    // completes. The Request returned to the test does not own it.
    owned_.push_back({srb, block});

    // The list the platform would build: the buffer's physical pages, joined where contiguous,
    // or the pieces asked for.
    if (bytes != 0) {
        // The lengths are not checked against `bytes`; a test must choose them to add up, as {8,
        // 104} does for 112.
        std::vector<ULONG> pieces = shape.pieces;
        if (pieces.empty()) pieces.push_back(bytes);
        std::vector<std::pair<uint64_t, ULONG>> elements;
        ULONG at = 0;
        for (ULONG len : pieces) {
            ULONG doneBytes = 0;
            while (doneBytes < len) {
                UCHAR* va = r.data + at + doneBytes;
                // Bytes left in this page: an address 0xF00 into it leaves 256.
                ULONG inPage = static_cast<ULONG>(4096 - (reinterpret_cast<uintptr_t>(va) & 4095));
                ULONG take = std::min(inPage, len - doneBytes);
                uint64_t pa = machine.physicalAddress(va);
                // Requiring doneBytes != 0 keeps requested pieces apart: {8, 104} stays two
                // elements although the memory is contiguous. Within a piece, adjacent physical
                // pages are joined.
                if (!elements.empty() && doneBytes != 0 && elements.back().first + elements.back().second == pa) {
                    elements.back().second += take;
                } else {
                    elements.push_back({pa, take});
                }
                doneBytes += take;
            }
            at += len;
        }
        // A 16-byte header and 24 bytes per element, the 64-bit layout: two elements take 64
        // bytes.
        auto* list = static_cast<STOR_SCATTER_GATHER_LIST*>(machine.allocateBuffer(16 + 24 * elements.size()));
        list->NumberOfElements = static_cast<ULONG>(elements.size());
        for (size_t i = 0; i < elements.size(); ++i) {
            list->List[i].PhysicalAddress.QuadPart = static_cast<LONG64>(elements[i].first);
            list->List[i].Length = elements[i].second;
        }
        nvmetest::bus().lists[srb] = list;
    }
    if (NvmePortBuildIo(childExtension(), srb)) NvmePortStartIo(childExtension(), srb);
    return r;
}

// The power SRB is not entered in owned_, so this method frees it itself. The cast works because
// both SRB forms share the fields that are read through it.
UCHAR ScsiHarness::power(LONG deviceState, LONG action, bool adapter) {
    auto* srb = static_cast<SCSI_POWER_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_POWER_REQUEST_BLOCK)));
    std::memset(srb, 0, sizeof *srb);
    srb->Length = sizeof *srb;
    srb->Function = SRB_FUNCTION_POWER;
    srb->SrbPowerFlags = adapter ? SRB_POWER_FLAGS_ADAPTER_REQUEST : 0;
    srb->DevicePowerState = deviceState;
    srb->PowerAction = action;
    srb->OriginalRequest = srb;
    srb->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
    auto* asScsi = reinterpret_cast<SCSI_REQUEST_BLOCK*>(srb);
    if (NvmePortBuildIo(childExtension(), asScsi)) NvmePortStartIo(childExtension(), asScsi);
    machine.runUntil([&] { return completed(asScsi); }, 600'000'000LL);
    const UCHAR status = completed(asScsi) ? static_cast<UCHAR>(srb->SrbStatus & 0x3F) : 0xFF;
    auto& doneList = nvmetest::bus().completed;
    doneList.erase(std::remove(doneList.begin(), doneList.end(), asScsi), doneList.end());
    // 0xFF cannot be a masked status, which is at most 0x3F. After a timeout the memory is kept,
    // since the child may still hold the SRB.
    if (status != 0xFF) {
        machine.freeBuffer(srb->SrbExtension);
        machine.freeBuffer(srb);
    }
    return status;
}

// Call it only once the request is finished. The bus entries go first: a later SRB at the same
// address would otherwise find a stale completion or list. Clearing srb makes a second call on
// this Request do nothing, but a copy of it still holds the old pointer, and `data` points to
// freed memory.
void ScsiHarness::release(Request& r) {
    if (r.srb == nullptr) return;
    auto& doneList = nvmetest::bus().completed;
    doneList.erase(std::remove(doneList.begin(), doneList.end(), r.srb), doneList.end());
    auto it = nvmetest::bus().lists.find(r.srb);
    if (it != nvmetest::bus().lists.end()) {
        machine.freeBuffer(it->second);
        nvmetest::bus().lists.erase(it);
    }
    for (auto o = owned_.begin(); o != owned_.end(); ++o) {
        if (o->srb == r.srb) {
            machine.freeBuffer(o->block);
            owned_.erase(o);
            break;
        }
    }
    machine.freeBuffer(r.srb->SrbExtension);
    machine.freeBuffer(r.srb->SenseInfoBuffer);
    machine.freeBuffer(r.srb);
    r.srb = nullptr;
}

std::vector<hbxhw::nvme::CommandRecord> ScsiHarness::ioCommands() const {
    std::vector<hbxhw::nvme::CommandRecord> out;
    // Queue 0 is the NVMe admin queue; any other queue carries I/O.
    for (const auto& c : drive_->history())
        if (c.sqid != 0) out.push_back(c);
    return out;
}

std::vector<hbxhw::nvme::CommandRecord> ScsiHarness::adminCommands(uint8_t opcode) const {
    std::vector<hbxhw::nvme::CommandRecord> out;
    for (const auto& c : drive_->history())
        if (c.sqid == 0 && c.opcode == opcode) out.push_back(c);
    return out;
}

// Only the low 16 bits are stored, so putBe32 can pass its value unmasked: 0x12345678 becomes 12
// 34 and then 56 78.
void putBe16(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}
void putBe32(UCHAR* p, ULONG v) {
    putBe16(p, v >> 16);
    putBe16(p + 2, v);
}
void putBe64(UCHAR* p, ULONG64 v) {
    putBe32(p, static_cast<ULONG>(v >> 32));
    putBe32(p + 4, static_cast<ULONG>(v));
}
// The casts come before the shifts, since a byte of 0x80 or more shifted by 24 would overflow a
// signed int.
ULONG be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }
ULONG64 be64(const UCHAR* p) { return ULONG64(be32(p)) << 32 | be32(p + 4); }

// The six-byte form has 21 LBA bits, five of them in byte 1. Higher bits are dropped: 0x212345 is
// sent as 0x012345.
std::vector<UCHAR> cdb6(UCHAR op, ULONG lba, UCHAR length, UCHAR control) {
    return {op, static_cast<UCHAR>((lba >> 16) & 0x1F), static_cast<UCHAR>(lba >> 8), static_cast<UCHAR>(lba), length,
            control};
}
// The LBA fills bytes 2-5 and the length bytes 7-8; byte 6 and the control byte stay 0.
std::vector<UCHAR> cdb10(UCHAR op, ULONG lba, USHORT length, UCHAR byte1) {
    std::vector<UCHAR> c(10, 0);
    c[0] = op;
    c[1] = byte1;
    putBe32(&c[2], lba);
    putBe16(&c[7], length);
    return c;
}
std::vector<UCHAR> cdb12(UCHAR op, ULONG lba, ULONG length, UCHAR byte1) {
    std::vector<UCHAR> c(12, 0);
    c[0] = op;
    c[1] = byte1;
    putBe32(&c[2], lba);
    putBe32(&c[6], length);
    return c;
}
// The LBA fills bytes 2-9 and the length bytes 10-13. For opcodes with a service action, byte1
// carries it.
std::vector<UCHAR> cdb16(UCHAR op, ULONG64 lba, ULONG length, UCHAR byte1) {
    std::vector<UCHAR> c(16, 0);
    c[0] = op;
    c[1] = byte1;
    putBe64(&c[2], lba);
    putBe32(&c[10], length);
    return c;
}

}  // namespace scsitest
