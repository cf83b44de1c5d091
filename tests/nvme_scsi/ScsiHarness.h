// SCSI requests on an NVMe drive, as the bus driver hands them to the NVMe
// child: an SRB with a CDB, a data buffer and its scatter-gather list goes
// through the child's build-I/O (and start-I/O when it asks for it), the
// machine runs until the child completes it, and the test reads the SRB, its
// sense data and the commands the drive model saw.
#pragma once

#include <initializer_list>
#include <optional>
#include <vector>

#include "nt/scsi.h"
#include "tests/nvme/NvmeHarness.h"

namespace scsitest {

struct Request {
    SCSI_REQUEST_BLOCK* srb = nullptr;
    UCHAR* data = nullptr;  // the SRB's data buffer
    UCHAR status = 0xFF;    // SRB status without the autosense bit; 0xFF: never completed
    const UCHAR* sense() const { return static_cast<const UCHAR*>(srb->SenseInfoBuffer); }
    bool autosense() const { return (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0; }
    UCHAR senseKey() const { return sense()[2] & 0x0F; }
    UCHAR asc() const { return sense()[12]; }
    UCHAR ascq() const { return sense()[13]; }
};

struct RequestShape {
    ULONG bufferOffset = 0;             // where the data starts in its first page
    std::vector<ULONG> pieces;          // scatter-gather pieces; empty: the buffer's pages
    UCHAR lun = 0;
    std::optional<ULONG> flags;         // SrbFlags; none: data-out when data is given, else data-in
};

nvmetest::HarnessOptions defaultOptions();

class ScsiHarness : public nvmetest::NvmeHarness {
protected:
    explicit ScsiHarness(nvmetest::HarnessOptions options = defaultOptions(), unsigned processors = 4);
    ~ScsiHarness() override;

    // Sends the CDB with a buffer of `bytes` (filled from `out` when given, else with 0xA5) and
    // runs it to completion.
    Request scsi(std::initializer_list<UCHAR> cdb, ULONG bytes, const std::vector<UCHAR>& out = {},
                 const RequestShape& shape = {});
    Request scsi(const std::vector<UCHAR>& cdb, ULONG bytes, const std::vector<UCHAR>& out = {},
                 const RequestShape& shape = {});
    // Only sends it; the caller runs the machine.
    Request send(const std::vector<UCHAR>& cdb, ULONG bytes, const std::vector<UCHAR>& out = {},
                 const RequestShape& shape = {});
    bool done(const Request& r) { return completed(r.srb); }
    // An SRB_FUNCTION_POWER request (adapter or unit) run to completion; its SRB status, 0xFF
    // when it never completed.
    UCHAR power(LONG deviceState, LONG action, bool adapter = true);
    void release(Request& r);

    // The I/O and admin commands the drive saw since the last clear.
    std::vector<hbxhw::nvme::CommandRecord> ioCommands() const;
    std::vector<hbxhw::nvme::CommandRecord> adminCommands(uint8_t opcode) const;

public:
    // What the child asked the bus driver for through the queue-depth service.
    static std::vector<ULONG>& depths();

private:
    struct Owned {
        SCSI_REQUEST_BLOCK* srb;
        UCHAR* block;
    };
    std::vector<Owned> owned_;
};

// CDB builders (big-endian fields).
std::vector<UCHAR> cdb6(UCHAR op, ULONG lba, UCHAR length, UCHAR control = 0);
std::vector<UCHAR> cdb10(UCHAR op, ULONG lba, USHORT length, UCHAR byte1 = 0);
std::vector<UCHAR> cdb12(UCHAR op, ULONG lba, ULONG length, UCHAR byte1 = 0);
std::vector<UCHAR> cdb16(UCHAR op, ULONG64 lba, ULONG length, UCHAR byte1 = 0);
void putBe16(UCHAR* p, ULONG v);
void putBe32(UCHAR* p, ULONG v);
void putBe64(UCHAR* p, ULONG64 v);
ULONG be32(const UCHAR* p);
ULONG64 be64(const UCHAR* p);

}  // namespace scsitest
