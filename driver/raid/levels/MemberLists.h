// Byte-level helpers the level maps share for building member UNMAP lists
// and writing into member page lists.
#pragma once

#include <string.h>

#include "raid/engine/QobIoReq.h"
#include "raid/engine/Sgl.h"
#include "raid/volume/RaidReq.h"

namespace levelmaps {

inline ULONG64 readBe(const UCHAR* p, ULONG bytes) {
    ULONG64 value = 0;
    for (ULONG i = 0; i < bytes; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

inline void writeBe(UCHAR* p, ULONG64 value, ULONG bytes) {
    for (ULONG i = 0; i < bytes; ++i) {
        p[bytes - 1 - i] = static_cast<UCHAR>(value >> (8 * i));
    }
}

// Copies `count` bytes at `offset` of an SGL out; returns the bytes copied.
inline ULONG readFromSgl(const SglEntry* sgl, ULONG offset, void* out, ULONG count) {
    SrcSglPtr cursor(sgl);
    if (cursor.skip(offset) != 0) {
        return 0;
    }
    auto* destination = static_cast<UCHAR*>(out);
    ULONG copied = 0;
    while (copied < count) {
        cursor.advance();
        if (cursor.fragmentLeft == 0) {
            break;
        }
        ULONG n = cursor.fragmentLeft < count - copied ? cursor.fragmentLeft : count - copied;
        memcpy(destination + copied, reinterpret_cast<const void*>(static_cast<ULONG_PTR>(cursor.address)), n);
        cursor.consume(n);
        copied += n;
    }
    return copied;
}

// Writes into a member's page list at a byte offset.
inline void writeToPages(const SglEntry* list, ULONG offset, const void* data, ULONG count) {
    const ULONG64* pages = list->pages();
    const auto* source = static_cast<const UCHAR*>(data);
    while (count > 0) {
        const ULONG page = offset / kSglPageBytes;
        const ULONG inPage = offset % kSglPageBytes;
        ULONG n = kSglPageBytes - inPage;
        if (n > count) {
            n = count;
        }
        memcpy(reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(pages[page])) + inPage, source, n);
        source += n;
        offset += n;
        count -= n;
    }
}

inline SglEntry* memberList(RaidDgReq* companion, LONG member, ULONG words) {
    return reinterpret_cast<SglEntry*>(companion->area + static_cast<ULONG>(member) * words * 4);
}

// The descriptors a host UNMAP parameter list claims, never more than its
// buffer holds; a list too short for its header holds none.
inline ULONG64 hostUnmapDescriptorCount(const QobIoReq* hostReq) {
    constexpr ULONG kHeaderBytes = 8;
    constexpr ULONG kDescriptorBytes = 16;
    const ULONG listBytes = hostReq->byteCount;
    UCHAR header[kHeaderBytes] = {};
    if (listBytes < kHeaderBytes || readFromSgl(hostReq->sgl, 0, header, sizeof(header)) != sizeof(header)) {
        return 0;
    }
    const ULONG64 claimed = readBe(header + 2, 2) / kDescriptorBytes;
    const ULONG64 fit = (listBytes - kHeaderBytes) / kDescriptorBytes;
    return claimed < fit ? claimed : fit;
}

}  // namespace levelmaps
