/*
 * Turns layouts, headers, packed copies and log blocks into little-endian bytes and keeps them in
 * a sparse map of sectors. computeLayout comes first: freshHeader copies its positions, and
 * callers pass its frame count on to putAllFree. A LogBlock only gathers records and words as they
 * are added, and bytes() places them. Tests store the results with put, and the code under test
 * reaches them through read and write.
 */
#include "preos/CacheImage.h"

#include <algorithm>

namespace preostest {

// The range check subtracts instead of adding, so a huge lba or count cannot wrap past it. A
// sector in failReads ends the command with false after the sectors before it have already been
// copied to out.
bool MemoryDevice::read(uint64_t lba, uint32_t count, uint8_t* out) {
    if (lba > sectors_ || count > sectors_ - lba) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (failReads.count(lba + i)) return false;
        auto it = data_.find(lba + i);
        if (it == data_.end()) {
            std::memset(out + static_cast<size_t>(i) * kSectorBytes, 0, kSectorBytes);
            if (unwritten) unwritten(lba + i, out + static_cast<size_t>(i) * kSectorBytes);
        } else {
            std::memcpy(out + static_cast<size_t>(i) * kSectorBytes, it->second.data(), kSectorBytes);
        }
    }
    return true;
}

bool MemoryDevice::write(uint64_t lba, uint32_t count, const uint8_t* in) {
    if (lba > sectors_ || count > sectors_ - lba) return false;
    // Counted once per accepted command, whatever its length; a command out of range is not
    // counted.
    ++writes;
    for (uint32_t i = 0; i < count; ++i) {
        // Indexing creates the sector, so even one written with zeros no longer goes to the
        // unwritten hook.
        std::memcpy(data_[lba + i].data(), in + static_cast<size_t>(i) * kSectorBytes, kSectorBytes);
    }
    return true;
}

std::vector<uint8_t> MemoryDevice::get(uint64_t lba, uint32_t count) {
    std::vector<uint8_t> out(static_cast<size_t>(count) * kSectorBytes);
    // The result is dropped: from a failing sector on, or for a range past the end, the bytes stay
    // zero.
    read(lba, count, out.data());
    return out;
}

void MemoryDevice::put(uint64_t lba, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> padded = bytes;
    padded.resize((bytes.size() + kSectorBytes - 1) / kSectorBytes * kSectorBytes, 0);
    const uint64_t saved = writes;
    write(lba, static_cast<uint32_t>(padded.size() / kSectorBytes), padded.data());
    writes = saved;  // the fixture's own writes are not the firmware's
}

namespace {
uint64_t roundUp(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}
}  // namespace

Layout computeLayout(uint32_t capacity) {
    Layout l;
    const uint64_t c = capacity & ~0xFFu;
    // A first guess at 8224 bytes a frame: 8192 of data, 8 in each packed copy and 16 in aux. The
    // index is not counted, so the guess can be too high and the loop steps down from it. The
    // capacity must exceed 0x18E0000 bytes, or the unsigned subtraction wraps.
    uint64_t n = (c * 512 - 0x18E0000) / 8224;
    for (;; --n) {
        l.packedBytes = static_cast<uint32_t>(roundUp(8 * n, 0x20000));
        l.copy1 = l.copy0 + l.packedBytes / 512;
        l.aux = l.copy1 + l.packedBytes / 512;
        l.auxBytes = static_cast<uint32_t>(roundUp(16 * (n + 16), 0x20000));
        l.firstFrame = l.aux + l.auxBytes / 512;
        l.indexNba = static_cast<uint32_t>(l.firstFrame + roundUp(16 * n, 256));
        l.end = static_cast<uint32_t>(l.indexNba + roundUp((8 * n + 511) / 512, 256));
        // Signed, so an end beyond the device gives a negative remainder, not a huge one. For
        // 0x40000 sectors the guess is 13148 frames, which puts the first frame at 0xC600 and the
        // end at 261376; 768 sectors remain, so the first pass is taken.
        if (static_cast<int64_t>(c) - static_cast<int64_t>(l.end) >= 16) break;
    }
    l.frames = static_cast<uint32_t>(n);
    return l;
}

CacheHeader freshHeader(const Layout& l, uint32_t generation, uint32_t selector) {
    CacheHeader h;
    std::memcpy(h.bytes.data(), kHeaderSignature, 32);
    putLe16(h.bytes.data() + 0x20, 6);
    putLe16(h.bytes.data() + 0x22, 0xAA);
    putLe32(h.bytes.data() + 0x24, 0x14A);
    // Offsets count from 0x14A, the value also stored at 0x24, and some, such as 130 and 142, are
    // not multiples of 4.
    auto lay = [&](size_t off, uint32_t v) { putLe32(h.bytes.data() + 0x14A + off, v); };
    lay(0, l.copy0);
    lay(4, l.copy1);
    lay(8, selector);
    lay(12, l.packedBytes);
    lay(16, l.aux);
    lay(20, l.auxBytes);
    lay(24, l.firstFrame);
    lay(28, l.indexNba);
    lay(32, 0x20);
    lay(36, 0x10000);
    for (int k = 0; k < 9; ++k) lay(40 + 4 * k, 0xFFFFFFFF);
    lay(76, 0x130);
    lay(80, 0x1800000);
    lay(84, 0x120);
    lay(88, l.frames);
    lay(92, 8192);
    lay(112, l.end);
    lay(116, 0xA0);
    lay(120, 64);
    lay(124, 0xE0);
    lay(130, 0x80);
    lay(142, generation);
    lay(146, 0x130);
    return h;
}

void putAllFree(MemoryDevice& dev, uint64_t copyNba, uint32_t frames) {
    // Slots behind the last frame stay zero, not free: 13148 frames take 105184 bytes, rounded up
    // to 105472, which leaves 36 such slots.
    std::vector<uint8_t> raw(roundUp(8ull * frames, 512), 0);
    for (uint32_t f = 0; f < frames; ++f) encodePacked(freeEntry(f), raw.data() + 8ull * f);
    dev.put(copyNba, raw);
}

namespace {
void append(std::vector<uint8_t>& v, std::initializer_list<uint8_t> b) {
    v.insert(v.end(), b);
}
void append32(std::vector<uint8_t>& v, uint32_t x) {
    append(v, {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
}
void append16(std::vector<uint8_t>& v, uint16_t x) {
    append(v, {uint8_t(x), uint8_t(x >> 8)});
}
}  // namespace

// The type byte leads each record and sets its length: 12 bytes for types 0 and 4, 16 for type 3
// and 8 for the others. Type 3 stores the segment before the frame, the reverse of this one.
LogBlock& LogBlock::rec0(uint8_t state, uint16_t mask, uint32_t frame, uint32_t segment) {
    append(records_, {0, state});
    append16(records_, mask);
    append32(records_, frame);
    append32(records_, segment);
    ++count_;
    return *this;
}
LogBlock& LogBlock::rec1(uint8_t state, uint16_t mask, uint32_t frame) {
    append(records_, {1, state});
    append16(records_, mask);
    append32(records_, frame);
    ++count_;
    return *this;
}
LogBlock& LogBlock::rec2(uint32_t batch) {
    append(records_, {2, 0, 0, 0});
    append32(records_, batch);
    ++count_;
    return *this;
}
LogBlock& LogBlock::rec3(uint8_t state, uint16_t count, uint32_t segment, uint32_t frame, uint8_t offset) {
    append(records_, {3, state});
    append16(records_, count);
    append32(records_, segment);
    append32(records_, frame);
    append(records_, {offset, 0, 0, 0});
    ++count_;
    return *this;
}
LogBlock& LogBlock::rec4(uint8_t state, uint16_t count, uint32_t frame, uint8_t offset) {
    append(records_, {4, state});
    append16(records_, count);
    append32(records_, frame);
    append(records_, {offset, 0, 0, 0});
    ++count_;
    return *this;
}
LogBlock& LogBlock::rec5(uint16_t run, uint32_t first) {
    append(records_, {5, 0});
    append16(records_, run);
    append32(records_, first);
    ++count_;
    return *this;
}
LogBlock& LogBlock::rec6(uint32_t first, uint16_t count) {
    append(records_, {6, 0});
    append16(records_, count);
    append32(records_, first);
    ++count_;
    return *this;
}
// The record count is taken on trust from the caller, so a test can make it disagree with the
// bytes.
LogBlock& LogBlock::raw(std::vector<uint8_t> bytes, uint32_t records) {
    records_.insert(records_.end(), bytes.begin(), bytes.end());
    count_ += records;
    return *this;
}
LogBlock& LogBlock::freeWord(uint32_t frame) {
    words_.push_back(frame);
    return *this;
}

std::vector<uint8_t> LogBlock::bytes(uint32_t generation, uint32_t tailGeneration) const {
    std::vector<uint8_t> b(512, 0);
    putLe32(b.data(), generation);
    putLe32(b.data() + 4, recordCountOverride != UINT32_MAX ? recordCountOverride : count_);
    putLe32(b.data() + 8, wordCountOverride != UINT32_MAX ? wordCountOverride : static_cast<uint32_t>(words_.size()));
    // Records stop after 496 bytes, just before the tail generation at 508, while the count at
    // byte 4 still covers all that were added.
    std::copy(records_.begin(), records_.begin() + std::min<size_t>(records_.size(), 496), b.begin() + 12);
    // Words grow down from the end: the first at 504, the second at 500, the 124th at 12. Being
    // written last, they overwrite records they meet.
    for (size_t k = 0; k < words_.size() && k < 124; ++k) putLe32(b.data() + 504 - 4 * k, words_[k]);
    putLe32(b.data() + 508, tailGeneration);
    return b;
}

uint64_t encodeExtent(uint64_t lba, uint32_t sectors) {
    // The length sits above 40 bits of LBA: 8 sectors at 0x10 give 0x0000080000000010. A length of
    // 2^24 or more loses its top bits.
    return (lba & ((1ull << 40) - 1)) | (static_cast<uint64_t>(sectors) << 40);
}

std::vector<uint8_t> cleanPrbMap(const std::vector<std::pair<Extent, uint32_t>>& entries, uint32_t reserve) {
    std::vector<uint8_t> m;
    append32(m, kMapMagic);
    append32(m, 2);
    append32(m, 0);
    append32(m, 0);
    append32(m, reserve);
    append32(m, 2048);
    append32(m, static_cast<uint32_t>(entries.size()));
    for (const auto& [extent, nba] : entries) {
        uint64_t raw = encodeExtent(extent.lba, extent.sectors);
        append32(m, static_cast<uint32_t>(raw));
        append32(m, static_cast<uint32_t>(raw >> 32));
        append32(m, nba);
    }
    append32(m, kMapMagic);
    return m;
}

std::vector<uint8_t> extentLog(const std::vector<Extent>& extents, uint32_t countOverride) {
    std::vector<uint8_t> m;
    append32(m, countOverride != UINT32_MAX ? countOverride : static_cast<uint32_t>(extents.size()));
    append32(m, 0);
    for (const Extent& e : extents) {
        uint64_t raw = encodeExtent(e.lba, e.sectors);
        append32(m, static_cast<uint32_t>(raw));
        append32(m, static_cast<uint32_t>(raw >> 32));
    }
    return m;
}

std::vector<uint8_t> stamp(uint8_t tag, uint64_t lba) {
    std::vector<uint8_t> s(512, tag);
    // The LBA's low 32 bits replace bytes 0 to 3, so the tag shows from byte 4 on.
    putLe32(s.data(), static_cast<uint32_t>(lba));
    return s;
}

}  // namespace preostest
