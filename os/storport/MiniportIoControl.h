// The user-mode side of a miniport I/O control (IOCTL_SCSI_MINIPORT on the
// adapter's device): the caller's buffer holds an SRB_IO_CONTROL header and
// its payload; the request is copied into a fresh kernel buffer in simulated
// memory (buffered I/O), sent to the miniport as an SRB_FUNCTION_IO_CONTROL
// through StorPort's ordinary queue, and what comes back is copied into the
// caller's buffer. Management programs (hbxsim, tests) reach the driver's
// management interface this way and no other.
//
// The caller's lengths are checked before anything is sent, as the I/O
// manager and the port driver check them: the header must fit the input, its
// HeaderLength must be that of the header, and header plus payload must fit
// the larger of the two buffers. Nothing is copied back beyond the output
// length, the kernel buffer, or what the miniport says it returned.
#pragma once

#include <cstdint>
#include <string>

#include "os/storport/StorPort.h"

namespace hbxos {

struct MiniportIoControlResult {
    enum class Outcome {
        Completed,       // the miniport completed the request; srbStatus says how
        BadLength,       // the buffer cannot hold the header, or header plus payload exceeds it
        BadHeader,       // HeaderLength is not that of SRB_IO_CONTROL
        TimedOut,        // not completed within the header's Timeout (virtual time)
        Stopped,         // the machine stopped before the request came back
        NoMemory,        // no kernel buffer could be had
    };
    Outcome outcome = Outcome::BadLength;
    UCHAR srbStatus = 0;         // as completed (SRB_STATUS masks the flag bits)
    ULONG returnCode = 0;        // the header's ReturnCode as the miniport left it
    uint32_t bytesReturned = 0;  // bytes copied back into the caller's buffer

    bool completed() const { return outcome == Outcome::Completed; }
    bool succeeded() const { return completed() && SRB_STATUS(srbStatus) == SRB_STATUS_SUCCESS; }
};

const char* outcomeName(MiniportIoControlResult::Outcome outcome);

struct MiniportIoControlRequest {
    UnitAddress address;            // the SRB's PathId, TargetId and Lun
    void* buffer = nullptr;         // header and payload in; the reply out (the same buffer)
    uint32_t inputLength = 0;       // bytes of the buffer that are sent
    uint32_t outputLength = 0;      // bytes of the buffer the reply may fill
    // Request flags of the SRB beyond the data directions (bit 0 asks a
    // "TOPOLOGY" for the adapter's every controller).
    ULONG extraSrbFlags = 0;
};

// Sends one I/O control and waits for it on the test thread. A Timeout of 0
// in the header takes StorPort's default time-out. A request not back within
// its time-out is given up (TimedOut): its SRB and kernel buffer stay with
// StorPort until the miniport completes it, and the caller's buffer is never
// written after the call has returned.
MiniportIoControlResult sendMiniportIoControl(StorPortAdapter& adapter, const MiniportIoControlRequest& request);

// StorPort's time-out for an SRB that names none (seconds).
constexpr uint32_t kMiniportIoControlDefaultTimeout = 10;

}  // namespace hbxos
