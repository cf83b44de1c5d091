#include "os/storport/MiniportIoControl.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace hbxos {

namespace {

constexpr uint32_t kHeaderBytes = sizeof(SRB_IO_CONTROL);

uint32_t readU32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// What outlives the call when the request is given up: StorPort still holds the SRB and the
// miniport may still write the kernel buffer, so both are freed by whoever comes last.
struct Pending {
    Machine* machine = nullptr;
    SCSI_REQUEST_BLOCK* srb = nullptr;
    uint8_t* kernel = nullptr;
    bool done = false;
    bool abandoned = false;

    void release() {
        machine->freeBuffer(srb);
        machine->freeBuffer(kernel);
        srb = nullptr;
        kernel = nullptr;
    }
};

}  // namespace

const char* outcomeName(MiniportIoControlResult::Outcome outcome) {
    switch (outcome) {
        case MiniportIoControlResult::Outcome::Completed: return "completed";
        case MiniportIoControlResult::Outcome::BadLength: return "buffer lengths do not hold the request";
        case MiniportIoControlResult::Outcome::BadHeader: return "header length is not that of SRB_IO_CONTROL";
        case MiniportIoControlResult::Outcome::TimedOut: return "timed out";
        case MiniportIoControlResult::Outcome::Stopped: return "the machine stopped";
        case MiniportIoControlResult::Outcome::NoMemory: return "no memory for the request";
    }
    return "unknown";
}

MiniportIoControlResult sendMiniportIoControl(StorPortAdapter& adapter, const MiniportIoControlRequest& request) {
    using Outcome = MiniportIoControlResult::Outcome;
    MiniportIoControlResult result;
    // The I/O manager's and the port driver's checks, before anything is sent.
    if (request.buffer == nullptr || request.inputLength < kHeaderBytes) {
        result.outcome = Outcome::BadLength;
        return result;
    }
    SRB_IO_CONTROL header;
    std::memcpy(&header, request.buffer, kHeaderBytes);
    if (header.HeaderLength != kHeaderBytes) {
        result.outcome = Outcome::BadHeader;
        return result;
    }
    const uint64_t needed = uint64_t{header.HeaderLength} + header.Length;
    const uint32_t bufferBytes = std::max(request.inputLength, request.outputLength);
    if (needed > bufferBytes) {
        result.outcome = Outcome::BadLength;
        return result;
    }

    Machine& machine = adapter.machine();
    auto pending = std::make_shared<Pending>();
    pending->machine = &machine;
    pending->srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    pending->kernel = static_cast<uint8_t*>(machine.allocateBuffer(bufferBytes));
    if (pending->srb == nullptr || pending->kernel == nullptr) {
        pending->release();
        result.outcome = Outcome::NoMemory;
        return result;
    }
    // Buffered I/O: the input is copied in, the rest of the system buffer is zero.
    std::memcpy(pending->kernel, request.buffer, request.inputLength);

    SCSI_REQUEST_BLOCK* srb = pending->srb;
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_IO_CONTROL;
    srb->PathId = request.address.path;
    srb->TargetId = request.address.target;
    srb->Lun = request.address.lun;
    srb->SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT | request.extraSrbFlags;
    srb->DataBuffer = pending->kernel;
    srb->DataTransferLength = static_cast<ULONG>(needed);
    const uint32_t timeout = header.Timeout != 0 ? header.Timeout : kMiniportIoControlDefaultTimeout;
    srb->TimeOutValue = timeout;

    adapter.submit(srb, [pending](SCSI_REQUEST_BLOCK*) {
        pending->done = true;
        if (pending->abandoned) pending->release();
    });
    const int64_t limit = static_cast<int64_t>(timeout) * 10'000'000LL;
    machine.runUntil([&pending] { return pending->done; }, limit);
    if (!pending->done || machine.stopped()) {
        result.outcome = machine.stopped() ? Outcome::Stopped : Outcome::TimedOut;
        // Whatever the miniport does with the request from now on stays in the kernel buffer.
        if (pending->done) {
            pending->release();
        } else {
            pending->abandoned = true;
        }
        return result;
    }

    result.outcome = Outcome::Completed;
    result.srbStatus = srb->SrbStatus;
    result.returnCode = readU32(pending->kernel + offsetof(SRB_IO_CONTROL, ReturnCode));
    // The miniport's DataTransferLength is its claim: never more than the buffer it was given.
    const uint32_t returned = std::min<uint32_t>(srb->DataTransferLength, bufferBytes);
    result.bytesReturned = std::min(returned, request.outputLength);
    std::memcpy(request.buffer, pending->kernel, result.bytesReturned);
    pending->release();
    return result;
}

}  // namespace hbxos
