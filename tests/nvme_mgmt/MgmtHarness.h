// Management requests on an NVMe drive, as the bus driver hands them to the
// NVMe child: an SRB_IO_CONTROL request (or a protocol command) in simulated
// memory goes through the child's build-I/O and, when it asks for it,
// start-I/O; the machine runs until the child completes it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "nt/storprotocol.h"
#include "tests/nvme/NvmeHarness.h"

namespace mgmttest {

struct Request {
    SCSI_REQUEST_BLOCK* srb = nullptr;
    UCHAR* buffer = nullptr;  // the SRB's data buffer
    ULONG bytes = 0;
    UCHAR status = 0xFF;      // SRB status without the autosense bit; 0xFF: never completed

    ULONG u32(ULONG at) const {
        ULONG v;
        std::memcpy(&v, buffer + at, 4);
        return v;
    }
    USHORT u16(ULONG at) const {
        USHORT v;
        std::memcpy(&v, buffer + at, 2);
        return v;
    }
    ULONG64 u64(ULONG at) const {
        ULONG64 v;
        std::memcpy(&v, buffer + at, 8);
        return v;
    }
    void put32(ULONG at, ULONG v) { std::memcpy(buffer + at, &v, 4); }
    void put16(ULONG at, USHORT v) { std::memcpy(buffer + at, &v, 2); }
    void put64(ULONG at, ULONG64 v) { std::memcpy(buffer + at, &v, 8); }
    std::string text(ULONG at, ULONG n) const { return std::string(reinterpret_cast<const char*>(buffer + at), n); }
    ULONG returnCode() const { return u32(20); }
};

nvmetest::HarnessOptions mgmtOptions();

class MgmtHarness : public nvmetest::NvmeHarness {
protected:
    explicit MgmtHarness(nvmetest::HarnessOptions options = mgmtOptions());
    ~MgmtHarness() override;

    // An IO_CONTROL request with a zeroed buffer of `transfer` bytes (page aligned plus
    // `misalign`): header length 28, the signature, the code and Length = `length`
    // (transfer - 28 when not given).
    Request ioctl(const char* signature, ULONG code, ULONG transfer, long length = -1, ULONG misalign = 0);
    // A protocol command with `transfer` bytes of buffer; the caller fills the header.
    Request protocolCommand(ULONG transfer);
    // Build-I/O (and start-I/O when asked for), then runs until the child completes it.
    UCHAR run(Request& r);
    bool done(const Request& r) { return completed(r.srb); }

    // Admin commands the drive saw with this opcode since the last clear.
    std::vector<hbxhw::nvme::CommandRecord> adminCommands(uint8_t opcode) const;

private:
    Request make(UCHAR function, ULONG transfer, ULONG misalign);
    struct Owned {
        SCSI_REQUEST_BLOCK* srb;
        UCHAR* block;
    };
    std::vector<Owned> owned_;
};

}  // namespace mgmttest
