// Management requests (SRB_IO_CONTROL in an SRB's data buffer) for the tests.
// A hostile request lives in a GuardedBuffer of exactly DataTransferLength
// bytes, so a routine that touches one byte more faults.
#pragma once

#include <cstring>
#include <memory>

#include "nt/srb.h"
#include "os/guard/GuardedBuffer.h"

namespace services_test {

struct IoctlRequest {
    std::unique_ptr<hbxos::GuardedBuffer> buffer;
    SCSI_REQUEST_BLOCK srb{};

    // A request of transferLength bytes; the header fields are written only as
    // far as they fit.
    IoctlRequest(ULONG transferLength, const char* signature, ULONG controlCode, ULONG length,
                 ULONG returnCode = 0, ULONG headerLength = sizeof(SRB_IO_CONTROL))
        : buffer(std::make_unique<hbxos::GuardedBuffer>(transferLength)) {
        SRB_IO_CONTROL header{};
        header.HeaderLength = headerLength;
        std::memcpy(header.Signature, signature, 8);
        header.Timeout = 30;
        header.ControlCode = controlCode;
        header.ReturnCode = returnCode;
        header.Length = length;
        std::memcpy(buffer->data(), &header, transferLength < sizeof(header) ? transferLength : sizeof(header));
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_IO_CONTROL;
        srb.DataTransferLength = transferLength;
        srb.DataBuffer = buffer->data();
    }

    uint8_t* data() const { return buffer->data(); }
    SRB_IO_CONTROL* header() const { return reinterpret_cast<SRB_IO_CONTROL*>(buffer->data()); }
    template <typename T>
    T at(size_t offset) const {
        T v;
        std::memcpy(&v, data() + offset, sizeof(T));
        return v;
    }
    template <typename T>
    void put(size_t offset, T v) {
        std::memcpy(data() + offset, &v, sizeof(T));
    }
};

}  // namespace services_test
