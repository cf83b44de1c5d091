// The first 17408 bytes of a disk with an MBR or a GPT on it, as a test
// wants it: well formed, or with the one field a case spoils.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "nt/types.h"

namespace hosttest {

constexpr size_t kHeadBytes = 17408;

inline void putLe(UCHAR* p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<UCHAR>(v);
}

struct MbrEntry {
    UCHAR type;
    uint32_t start;
    uint32_t sectors;
};

inline std::vector<UCHAR> mbrDisk(const std::vector<MbrEntry>& entries, bool signature = true) {
    std::vector<UCHAR> head(kHeadBytes, 0);
    for (size_t i = 0; i < entries.size() && i < 4; ++i) {
        UCHAR* e = head.data() + 446 + 16 * i;
        e[4] = entries[i].type;
        putLe(e + 8, entries[i].start, 4);
        putLe(e + 12, entries[i].sectors, 4);
    }
    if (signature) {
        head[510] = 0x55;
        head[511] = 0xAA;
    }
    return head;
}

struct GptPartition {
    uint64_t first;
    uint64_t last;
    size_t slot = SIZE_MAX;  // entry index; next free one when not given
};

struct GptLayout {
    uint32_t blockBytes = 512;
    uint32_t entryCount = 128;
    uint32_t entryBytes = 128;
    uint64_t entriesLba = 2;
    uint32_t headerBytes = 92;
    const char* signature = "EFI PART";
};

inline std::vector<UCHAR> gptDisk(const std::vector<GptPartition>& partitions, const GptLayout& layout = {}) {
    std::vector<UCHAR> head = mbrDisk({{0xEE, 1, 0xFFFFFFFF}});
    UCHAR* header = head.data() + layout.blockBytes;
    std::memcpy(header, layout.signature, 8);
    putLe(header + 8, 0x00010000, 4);
    putLe(header + 12, layout.headerBytes, 4);
    putLe(header + 24, 1, 8);
    putLe(header + 72, layout.entriesLba, 8);
    putLe(header + 80, layout.entryCount, 4);
    putLe(header + 84, layout.entryBytes, 4);
    size_t next = 0;
    for (const GptPartition& p : partitions) {
        const size_t slot = p.slot != SIZE_MAX ? p.slot : next;
        next = slot + 1;
        const size_t at = layout.entriesLba * layout.blockBytes + slot * layout.entryBytes;
        if (at + 128 > head.size()) continue;
        UCHAR* e = head.data() + at;
        std::memset(e, 0xA5, 16);  // a type GUID: the entry is used
        std::memset(e + 16, 0x3C, 16);
        putLe(e + 32, p.first, 8);
        putLe(e + 40, p.last, 8);
    }
    return head;
}

}  // namespace hosttest
