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
    return [sgl](uint8_t* dest, size_t bytes) { return moveSgl(sgl, dest, bytes, false); };
}

bool MemberIo::forEachUnmapRange(const QobIoReq& request, uint32_t storeSectorBytes,
                                 const std::function<bool(uint64_t first, uint64_t count)>& trim) {
    constexpr uint64_t kEngineSectorBytes = 512;
    std::vector<uint8_t> list(request.byteCount);
    if (list.size() < 8 || storeSectorBytes == 0 || !moveSgl(request.sgl, list.data(), list.size(), false)) {
        return false;
    }
    auto be = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | list[at + i];
        return v;
    };
    const size_t descriptors = std::min<size_t>(be(2, 2) / 16, (list.size() - 8) / 16);
    for (size_t d = 0; d < descriptors; ++d) {
        const uint64_t first = (be(8 + 16 * d, 8) + request.lba) * kEngineSectorBytes / storeSectorBytes;
        const uint64_t count = be(16 + 16 * d, 4) * kEngineSectorBytes / storeSectorBytes;
        if (!trim(first, count)) return false;
    }
    return true;
}
