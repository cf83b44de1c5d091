// The NVMe child with the controller model behind it, and miniport I/O-control
// requests sent to it the way the bus driver sends them: build-I/O, then
// start-I/O when build-I/O asks for it, then the machine runs until the
// request completes.
#pragma once

#include <cstring>
#include <string>

#include "nvme/NvmeIoctl.h"
#include "tests/nvme/NvmeHarness.h"

namespace nvmeioctltest {

using nvmetest::bus;

struct Request {
    SCSI_REQUEST_BLOCK* srb = nullptr;
    UCHAR* buffer = nullptr;
    ULONG allocated = 0;

    ULONG u32(ULONG at) const {
        ULONG v;
        std::memcpy(&v, buffer + at, 4);
        return v;
    }
    ULONG64 u64(ULONG at) const {
        ULONG64 v;
        std::memcpy(&v, buffer + at, 8);
        return v;
    }
    void set32(ULONG at, ULONG v) { std::memcpy(buffer + at, &v, 4); }
    void set64(ULONG at, ULONG64 v) { std::memcpy(buffer + at, &v, 8); }
    ULONG returnCode() const { return u32(kIoctlReturnCodeOffset); }
    UCHAR status() const { return static_cast<UCHAR>(srb->SrbStatus & 0x3F); }
    const UCHAR* sense() const { return static_cast<const UCHAR*>(srb->SenseInfoBuffer); }
};

nvmetest::HarnessOptions ioctlOptions();

// The code of the NVMe pass-through request.
constexpr ULONG kNvmePassThrough = 0xF0002808;

class IoctlHarness : public nvmetest::NvmeHarness {
protected:
    explicit IoctlHarness(nvmetest::HarnessOptions options = ioctlOptions()) : NvmeHarness(std::move(options)) {}
    ~IoctlHarness() override;

    // A request of the signature and code whose header announces payload bytes; the SRB's
    // DataTransferLength is transferLength (28 + payload when 0). The buffer is page aligned
    // and has a page of guard bytes (0xA5) behind the transfer length.
    Request make(const char* signature, ULONG code, ULONG payload, ULONG transferLength = 0, UCHAR lun = 0);
    // Sends it; the SRB status without the autosense bit, 0xFF when it never completed.
    UCHAR send(Request& request);
    // How often the request was completed, once the machine has nothing left to do.
    size_t completions(const Request& request);
    // Whether the bytes behind the transfer length still hold the guard pattern.
    bool guardIntact(const Request& request) const;
    // Commands the drive received since the last clearHistory, with this opcode on this queue.
    size_t sent(uint8_t opcode, uint16_t sqid = 0) const;
    const hbxhw::nvme::CommandRecord* lastSent(uint8_t opcode) const;

    // A pass-through request of the command (an NVM command, for namespace nsid) with room for
    // dataBytes at offset 164, and no data area when that is 0.
    Request passThrough(UCHAR opcode, ULONG cdw10, ULONG dataBytes, UCHAR selector = 0, ULONG nsid = 0) {
        Request r = make("TavixNvm", kNvmePassThrough, 136 + dataBytes);
        r.buffer[28] = 1;
        r.buffer[32] = opcode;
        r.set32(36, nsid);
        r.set32(72, cdw10);
        r.buffer[96] = selector;
        r.set32(116, dataBytes != 0 ? 164 : 0);
        r.set32(120, dataBytes);
        return r;
    }
    // The completion entry a pass-through request returns at offset 97.
    static NvmeCqe completionOf(const Request& r) {
        NvmeCqe e;
        std::memcpy(&e, r.buffer + 97, sizeof e);
        return e;
    }
    // The machine's findings of DMA outside its memory.
    size_t dmaViolations() const {
        size_t n = 0;
        for (const auto& v : machine.violations()) n += v.kind == "dma";
        return n;
    }

    std::vector<Request> requests_;
};

}  // namespace nvmeioctltest
