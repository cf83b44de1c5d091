/*
 * Builds I/O-control requests by hand, passes them to the port driver and inspects the returned
 * buffer and the commands the modelled drive recorded. make() lays out header, SRB and guard bytes
 * and keeps a copy of the pointers in requests_; send() then runs the request to completion. The
 * destructor frees what make() allocated, so a test must not free it.
 */
#include "tests/nvme_ioctl/NvmeIoctlHarness.h"

#include <algorithm>

namespace nvmeioctltest {

namespace {
constexpr UCHAR kGuard = 0xA5;
constexpr ULONG kGuardBytes = 4096;
}  // namespace

// The vendor log repeats every 256 bytes: byte 0 is 0x40, byte 191 is 0xFF and byte 192 wraps to
// 0x00.
nvmetest::HarnessOptions ioctlOptions() {
    nvmetest::HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.messages = 3;
    o.drive.vendorLog.resize(512);
    for (size_t i = 0; i < o.drive.vendorLog.size(); ++i) o.drive.vendorLog[i] = static_cast<uint8_t>(0x40 + i);
    return o;
}

IoctlHarness::~IoctlHarness() {
    // Requests still in flight have to finish first, as their buffers are freed below.
    if (found_) machine.runUntilIdle(1'000'000);
    for (Request& r : requests_) {
        auto& done = bus().completed;
        // The bus keeps raw SRB pointers; a later SRB at the same address could otherwise look
        // completed already.
        done.erase(std::remove(done.begin(), done.end(), r.srb), done.end());
        machine.freeBuffer(r.srb->SrbExtension);
        machine.freeBuffer(r.srb->SenseInfoBuffer);
        machine.freeBuffer(r.srb);
        machine.freeBuffer(r.buffer);
    }
}

Request IoctlHarness::make(const char* signature, ULONG code, ULONG payload, ULONG transferLength, UCHAR lun) {
    Request r;
    ULONG length = transferLength != 0 ? transferLength : kIoctlHeaderBytes + payload;
    r.allocated = std::max<ULONG>(length, kIoctlHeaderBytes) + kGuardBytes;
    r.buffer = static_cast<UCHAR*>(machine.allocateBuffer(r.allocated, 4096));
    std::memset(r.buffer, 0, r.allocated);
    std::memset(r.buffer + length, kGuard, r.allocated - length);
    r.set32(0, kIoctlHeaderBytes);
    std::memcpy(r.buffer + kIoctlSignatureOffset, signature, 8);
    r.set32(kIoctlTimeoutOffset, 30);
    r.set32(kIoctlControlCodeOffset, code);
    r.set32(kIoctlLengthOffset, payload);
    r.srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    std::memset(r.srb, 0, sizeof *r.srb);
    r.srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    r.srb->Function = SRB_FUNCTION_IO_CONTROL;
    r.srb->Lun = lun;
    r.srb->SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    r.srb->DataBuffer = r.buffer;
    r.srb->DataTransferLength = length;
    r.srb->TimeOutValue = 30;
    r.srb->OriginalRequest = r.buffer;  // not an internal request
    r.srb->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
    r.srb->SenseInfoBuffer = machine.allocateBuffer(32);
    std::memset(r.srb->SenseInfoBuffer, 0, 32);
    r.srb->SenseInfoBufferLength = 18;
    requests_.push_back(r);
    return r;
}

UCHAR IoctlHarness::send(Request& r) {
    if (NvmePortBuildIo(childExtension(), r.srb)) NvmePortStartIo(childExtension(), r.srb);
    machine.runUntil([&] { return completed(r.srb); }, 600'000'000LL);
    // status() masks to six bits, so a real status is at most 0x3F and cannot be mistaken for
    // 0xFF.
    return completed(r.srb) ? r.status() : 0xFF;
}

size_t IoctlHarness::completions(const Request& r) {
    // Running to idle instead of stopping at the first completion lets a second one show up in the
    // count.
    machine.runUntilIdle(600'000'000LL);
    const auto& done = bus().completed;
    return static_cast<size_t>(std::count(done.begin(), done.end(), r.srb));
}

bool IoctlHarness::guardIntact(const Request& r) const {
    // With a transfer length of 27 the guard starts at byte 27, but make() then writes the
    // header's Length over bytes 24 to 27. Starting at 28 keeps that byte out of the check.
    ULONG from = std::max<ULONG>(r.srb->DataTransferLength, kIoctlHeaderBytes);
    for (ULONG i = from; i < r.allocated; ++i)
        if (r.buffer[i] != kGuard) return false;
    return true;
}

size_t IoctlHarness::sent(uint8_t opcode, uint16_t sqid) const {
    size_t n = 0;
    for (const auto& c : drive_->history())
        if (c.opcode == opcode && c.sqid == sqid) ++n;
    return n;
}

// The loop runs to the end so that the last match wins. The pointer leads into the drive's
// history, so use it before the history is cleared.
const hbxhw::nvme::CommandRecord* IoctlHarness::lastSent(uint8_t opcode) const {
    const hbxhw::nvme::CommandRecord* found = nullptr;
    for (const auto& c : drive_->history())
        if (c.opcode == opcode) found = &c;
    return found;
}

}  // namespace nvmeioctltest
