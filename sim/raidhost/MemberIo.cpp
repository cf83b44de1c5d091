/*
 * Translates drive results into the engine's QobIoStatus and moves data between scatter-gather
 * lists and flat buffers. Both list walks advance to a fragment, take what they need, consume it
 * and repeat, failing if the list ends before the byte count is met. A count of zero succeeds even
 * with a null list.
 */
#include "sim/raidhost/MemberIo.h"

#include <algorithm>
#include <cstring>

#include "raid/engine/Sgl.h"

QobIoStatus MemberIo::statusOf(hbxhw::media::Status status) {
    using hbxhw::media::Status;
    switch (status) {
        case Status::Ok:
            return {kQobStatusSuccess, QobIoDetail::None};
        case Status::OutOfRange:
            return {kQobStatusError, QobIoDetail::LbaOutOfRange};
        case Status::MediumError:
            return {kQobStatusError, QobIoDetail::MediumError};
        case Status::Timeout:
            return {kQobStatusError, QobIoDetail::TimeOut};
        case Status::LinkLost:
            return {kQobStatusError, QobIoDetail::DeviceUnusable};
        case Status::Removed:
            return {kQobStatusError, QobIoDetail::NotPowered};
        case Status::Busy:
            // Busy shares the Generic error below with any value outside the cases.
            break;
    }
    return {kQobStatusError, QobIoDetail::Generic};
}

bool MemberIo::moveSgl(const SglEntry* sgl, uint8_t* flat, size_t bytes, bool toSgl) {
    if (bytes == 0) {
        return true;
    }
    if (sgl == nullptr) {
        return false;
    }
    SrcSglPtr cursor(sgl);
    size_t done = 0;
    while (done < bytes) {
        cursor.advance();
        if (cursor.fragmentLeft == 0) {
            return false;
        }
        // Fragments of 3000 and 4000 bytes with 4096 wanted give copies of 3000 and 1096.
        const size_t n = std::min<size_t>(cursor.fragmentLeft, bytes - done);
        auto* memory = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(cursor.address));
        if (toSgl) {
            std::memcpy(memory, flat + done, n);
        } else {
            std::memcpy(flat + done, memory, n);
        }
        cursor.consume(static_cast<ULONG>(n));
        done += n;
    }
    return true;
}

// Reads only the list, never the memory it describes, whereas moveSgl may have copied some
// fragments before it finds the list short.
bool MemberIo::sglHolds(const SglEntry* sgl, size_t bytes) {
    if (bytes == 0) {
        return true;
    }
    if (sgl == nullptr) {
        return false;
    }
    SrcSglPtr cursor(sgl);
    size_t seen = 0;
    while (seen < bytes) {
        cursor.advance();
        if (cursor.fragmentLeft == 0) {
            return false;
        }
        const size_t n = std::min<size_t>(cursor.fragmentLeft, bytes - seen);
        cursor.consume(static_cast<ULONG>(n));
        seen += n;
    }
    return true;
}

hbxhw::media::DataSource MemberIo::sglSource(const SglEntry* sgl) {
    // The lambda holds just the pointer, so the list must outlive it, and every call starts again
    // at the list's first byte.
    return [sgl](uint8_t* dest, size_t bytes) { return moveSgl(sgl, dest, bytes, false); };
}
