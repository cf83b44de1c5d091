// Stamped sectors: every sector written in these tests carries its LBA and a
// tag naming the write, and a pattern over the rest, so a read-back tells
// which write a sector came from and that it arrived whole.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "hw/media/BlockStore.h"

namespace hbxhw::media::testing {

inline uint8_t patternByte(uint32_t tag, uint64_t lba, size_t i)
{
    return uint8_t((tag * 131u) ^ (lba * 7u) ^ (i * 29u) ^ (i >> 8));
}

inline std::vector<uint8_t> stamp(uint32_t sectorSize, uint64_t lba, uint64_t count, uint32_t tag)
{
    std::vector<uint8_t> buf(size_t(count) * sectorSize);
    for (uint64_t s = 0; s < count; ++s) {
        uint8_t* p = buf.data() + s * sectorSize;
        const uint64_t at = lba + s;
        std::memcpy(p, &at, 8);
        std::memcpy(p + 8, &tag, 4);
        for (size_t i = 12; i < sectorSize; ++i) p[i] = patternByte(tag, at, i);
    }
    return buf;
}

// The tag a sector carries: 0 for an all-zero sector, UINT32_MAX for one
// that is neither zero nor a whole stamped sector of this LBA.
inline uint32_t tagOf(const uint8_t* p, uint32_t sectorSize, uint64_t lba)
{
    bool zero = true;
    for (size_t i = 0; i < sectorSize && zero; ++i) zero = p[i] == 0;
    if (zero) return 0;
    uint64_t at;
    uint32_t tag;
    std::memcpy(&at, p, 8);
    std::memcpy(&tag, p + 8, 4);
    if (at != lba) return UINT32_MAX;
    for (size_t i = 12; i < sectorSize; ++i) {
        if (p[i] != patternByte(tag, lba, i)) return UINT32_MAX;
    }
    return tag;
}

inline std::vector<uint32_t> tagsIn(const std::vector<uint8_t>& buf, uint32_t sectorSize, uint64_t lba)
{
    std::vector<uint32_t> tags;
    for (size_t s = 0; s < buf.size() / sectorSize; ++s) tags.push_back(tagOf(buf.data() + s * sectorSize, sectorSize, lba + s));
    return tags;
}

// What the host sees through the cache.
inline std::vector<uint32_t> readTags(BlockStore& store, uint64_t lba, uint64_t count)
{
    std::vector<uint8_t> buf(size_t(count) * store.sectorSize());
    const Result r = store.read(lba, count, buf);
    EXPECT_EQ(r.status, Status::Ok) << "read " << lba << "+" << count;
    return tagsIn(buf, store.sectorSize(), lba);
}

// What the medium holds, past the cache.
inline std::vector<uint32_t> mediumTags(BlockStore& store, uint64_t lba, uint64_t count)
{
    std::vector<uint8_t> buf(size_t(count) * store.sectorSize());
    EXPECT_TRUE(store.peekMedium(lba, count, buf));
    return tagsIn(buf, store.sectorSize(), lba);
}

inline Result writeTag(BlockStore& store, uint64_t lba, uint64_t count, uint32_t tag, bool fua = false)
{
    return store.write(lba, count, stamp(store.sectorSize(), lba, count, tag), fua);
}

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("hbx-media-") + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace hbxhw::media::testing
