#pragma once
// The device-level I/O controls' view of a request's buffer: an SRB_IO_CONTROL
// header the caller filled, then its payload. Every length in it is the
// caller's, so nothing past what both the SRB and the header cover is read.
#include <string.h>

#include "ahci/AhciSrbExtension.h"
#include "nt/scsi.h"

namespace ahci::ioctl_buffer {

constexpr ULONG kHeaderBytes = sizeof(SRB_IO_CONTROL);

inline AhciSrbExtension* extensionOf(SCSI_REQUEST_BLOCK* srb) {
    return static_cast<AhciSrbExtension*>(srb->SrbExtension);
}
inline UCHAR* bufferOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR*>(srb->DataBuffer); }
inline SRB_IO_CONTROL* headerOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<SRB_IO_CONTROL*>(srb->DataBuffer); }

inline ULONG get32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline ULONG64 get64(const UCHAR* p) {
    ULONG64 v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void put32(UCHAR* p, ULONG v) { memcpy(p, &v, sizeof v); }

// Both the buffer and the header's Length cover `bytes` from the buffer's start.
inline bool covers(const SCSI_REQUEST_BLOCK* srb, ULONG64 bytes) {
    const auto* header = static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer);
    return srb->DataTransferLength >= bytes && static_cast<ULONG64>(header->Length) + kHeaderBytes >= bytes;
}

}  // namespace ahci::ioctl_buffer
