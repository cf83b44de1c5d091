/*
 * Walks the scatter-gather list of a member request to copy its bytes, measure it or read an UNMAP
 * parameter list from it, and turns a media store's result into the engine's status words. The
 * walks share one scheme: a cursor advances to a fragment, takes no more than is still wanted and
 * consumes that much, until the count is reached or the list ends. The store source and the trim
 * path both get their bytes through moveSgl, so they agree on order and on what counts as a short
 * list.
 */
#include "common/MemberIo.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
            break;
    }
    // Busy leaves the switch to end here, as would a value that matches none of the cases.
    return {kQobStatusError, QobIoDetail::Generic};
}

bool MemberIo::moveSgl(const SglEntry* sgl, uint8_t* flat, size_t bytes, bool toSgl) {
    if (bytes == 0) {
        // Zero bytes succeed before the null check, so a request without data may come without a
        // list.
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
            // An empty fragment after advance() is taken as the list's end. Bytes copied before
            // this point stay copied, so on false the destination may be partly filled.
            return false;
        }
        const size_t n = std::min<size_t>(cursor.fragmentLeft, bytes - done);
        // The list's addresses are used directly as pointers in this process.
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
    // Captures only the pointer, so the list must outlive the returned source. Each call starts
    // again at the head of the list.
    return [sgl](uint8_t* dest, size_t bytes) { return moveSgl(sgl, dest, bytes, false); };
}

bool MemberIo::forEachUnmapRange(const QobIoReq& request, uint32_t storeSectorBytes,
                                 const std::function<bool(uint64_t first, uint64_t count)>& trim) {
    constexpr uint64_t kEngineSectorBytes = 512;
    constexpr size_t kHeaderBytes = 8;
    constexpr size_t kDescriptorBytes = 16;
    // What one UNMAP can carry: its parameter list length is 16 bits.
    constexpr size_t kMaxDescriptors = (0xFFFF - kHeaderBytes) / kDescriptorBytes;
    if (storeSectorBytes == 0) return false;
    // A list too short for its header, or one whose header cannot be read,
    // names nothing: the port layer completes it at once, successfully.
    uint8_t header[kHeaderBytes];
    if (request.byteCount < kHeaderBytes || !moveSgl(request.sgl, header, kHeaderBytes, false)) return true;
    // The descriptors the header counts, never more than the request's length
    // holds; only those bytes are taken from the list.
    const size_t descriptors = std::min<size_t>(static_cast<size_t>(header[2] << 8 | header[3]) / kDescriptorBytes,
                                                (request.byteCount - kHeaderBytes) / kDescriptorBytes);
    if (descriptors == 0) return true;
    if (descriptors > kMaxDescriptors) return false;
    std::vector<uint8_t> list(kHeaderBytes + descriptors * kDescriptorBytes);
    if (!moveSgl(request.sgl, list.data(), list.size(), false)) return false;
    // Reads a big-endian number: 8 bytes for a descriptor's first LBA, then 4 bytes for its block
    // count.
    auto be = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | list[at + i];
        return v;
    };
    for (size_t d = 0; d < descriptors; ++d) {
        // The member request's LBA is added to every descriptor (the LBAs wrap
        // as the port layer's 64-bit sum does).
        const uint64_t lba = be(kHeaderBytes + kDescriptorBytes * d, 8) + request.lba;
        // Converts 512-byte sectors to the store's. With 4096-byte store sectors, LBA 16 becomes 2
        // and a count of 8 becomes 1; divisions round down.
        const uint64_t first = lba * kEngineSectorBytes / storeSectorBytes;
        const uint64_t count = be(kHeaderBytes + kDescriptorBytes * d + 8, 4) * kEngineSectorBytes / storeSectorBytes;
        if (!trim(first, count)) return false;
    }
    return true;
}
