/*
 * Builds management requests in simulated memory, runs them through the NVMe child and releases
 * them at the end. Both request builders start from make(), which zeroes the buffer, fills in the
 * SRB and records the allocations in `owned_`. A test then patches fields and calls run(), which
 * drives the machine until the SRB completes. The memory lives until the harness is destroyed, so
 * results can be read after run().
 */
#include "tests/nvme_mgmt/MgmtHarness.h"

#include <algorithm>

namespace mgmttest {

nvmetest::HarnessOptions mgmtOptions() {
    nvmetest::HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.drive.firmwareSlots = 4;
    o.drive.firmware = "FW1.0";
    o.messages = 5;
    return o;
}

MgmtHarness::MgmtHarness(nvmetest::HarnessOptions options) : NvmeHarness(std::move(options)) {}

MgmtHarness::~MgmtHarness() {
    // Lets commands still in flight finish before the memory they use is freed.
    machine.runUntilIdle(1'000'000);
    for (Owned& o : owned_) {
        auto& doneList = nvmetest::bus().completed;
        // The bus keeps completed SRBs by address, so a stale entry could make a later SRB at the
        // same address look finished.
        doneList.erase(std::remove(doneList.begin(), doneList.end(), o.srb), doneList.end());
        machine.freeBuffer(o.srb->SrbExtension);
        machine.freeBuffer(o.srb->SenseInfoBuffer);
        machine.freeBuffer(o.srb);
        machine.freeBuffer(o.block);
    }
}

Request MgmtHarness::make(UCHAR function, ULONG transfer, ULONG misalign) {
    Request r;
    // The extra page gives tests zeroed room behind the transfer for guard bytes.
    auto* block = static_cast<UCHAR*>(machine.allocateBuffer(transfer + misalign + 4096, 4096));
    std::memset(block, 0, transfer + misalign + 4096);
    r.buffer = block + misalign;
    r.bytes = transfer;
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    std::memset(srb, 0, sizeof *srb);
    srb->Length = sizeof *srb;
    srb->Function = function;
    srb->DataTransferLength = transfer;
    srb->DataBuffer = r.buffer;
    srb->TimeOutValue = 10;
    srb->OriginalRequest = srb;
    srb->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
    srb->SenseInfoBuffer = machine.allocateBuffer(32);
    srb->SenseInfoBufferLength = 18;
    r.srb = srb;
    owned_.push_back({srb, block});
    return r;
}

Request MgmtHarness::ioctl(const char* signature, ULONG code, ULONG transfer, long length, ULONG misalign) {
    Request r = make(SRB_FUNCTION_IO_CONTROL, transfer, misalign);
    r.put32(0, 28);
    std::memcpy(r.buffer + 4, signature, 8);
    r.put32(16, code);
    // When Length is derived, `transfer` must be at least 28 or the subtraction wraps.
    r.put32(24, length < 0 ? transfer - 28 : static_cast<ULONG>(length));
    return r;
}

Request MgmtHarness::protocolCommand(ULONG transfer) {
    Request r = make(SRB_FUNCTION_PROTOCOL_COMMAND, transfer, 0);
    r.put32(0, STORAGE_PROTOCOL_STRUCTURE_VERSION);
    r.put32(4, sizeof(STORAGE_PROTOCOL_COMMAND));
    r.put32(8, ProtocolTypeNvme);
    r.put32(24, STORAGE_PROTOCOL_COMMAND_LENGTH_NVME);
    return r;
}

UCHAR MgmtHarness::run(Request& r) {
    if (NvmePortBuildIo(childExtension(), r.srb)) NvmePortStartIo(childExtension(), r.srb);
    machine.runUntil([&] { return done(r); }, 600'000'000LL);
    // The mask leaves at most 0x3F, so 0xFF cannot be mistaken for a real status.
    r.status = done(r) ? static_cast<UCHAR>(r.srb->SrbStatus & 0x3F) : 0xFF;
    return r.status;
}

std::vector<hbxhw::nvme::CommandRecord> MgmtHarness::adminCommands(uint8_t opcode) const {
    std::vector<hbxhw::nvme::CommandRecord> out;
    for (const auto& c : drive_->history())
        if (c.sqid == 0 && c.opcode == opcode) out.push_back(c);
    return out;
}

}  // namespace mgmttest
