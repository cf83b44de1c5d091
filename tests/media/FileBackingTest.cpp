// Image files: contents survive reopening, the file stays sparse, and a file
// that is not a sound image is refused rather than trusted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "MediaTestUtil.h"
#include "hw/media/BlockStore.h"
#include "hw/media/FileBacking.h"

namespace hbxhw::media {
namespace {

using testing::mediumTags;
using testing::readTags;
using testing::TempDir;
using testing::writeTag;

StoreConfig writeThrough()
{
    StoreConfig c;
    c.writeCacheEnabled = false;
    return c;
}

class FileStoreTest : public ::testing::TestWithParam<uint32_t> {
protected:
    uint32_t ss() const { return GetParam(); }
    TempDir dir;
};

TEST_P(FileStoreTest, ContentsSurviveReopen)
{
    const std::string path = dir.file("disk.img");
    const Geometry g{ss(), 4096};
    {
        auto store = BlockStore::inFile(path, g);
        ASSERT_TRUE(writeTag(*store, 0, 4, 1).ok());
        ASSERT_TRUE(writeTag(*store, 4095, 1, 2, true).ok());
        ASSERT_TRUE(store->flush().ok());
        ASSERT_TRUE(writeTag(*store, 100, 2, 3).ok());  // never flushed
    }
    {
        auto store = BlockStore::openFile(path);
        EXPECT_EQ(store->geometry(), g);
        EXPECT_EQ(readTags(*store, 0, 5), (std::vector<uint32_t>{1, 1, 1, 1, 0}));
        EXPECT_EQ(readTags(*store, 4095, 1), (std::vector<uint32_t>{2}));
        // Unflushed data goes with the store object, as with a power cut.
        EXPECT_EQ(readTags(*store, 100, 2), (std::vector<uint32_t>{0, 0}));
        ASSERT_TRUE(store->trim(0, 2).ok());
    }
    auto store = BlockStore::inFile(path, g);
    EXPECT_EQ(readTags(*store, 0, 4), (std::vector<uint32_t>{0, 0, 1, 1}));
}

TEST_P(FileStoreTest, ImageIsSparse)
{
    const std::string path = dir.file("big.img");
    const uint64_t capacity = (64ull << 30) / ss();  // 64 GiB
    auto store = BlockStore::inFile(path, {ss(), capacity}, writeThrough());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), FileBacking::kDataOffset + (64ull << 30));
    const uint64_t empty = store->allocatedBytes();
    EXPECT_LE(empty, 64u << 10);

    // Eight 1 MiB writes spread over the drive take about 8 MiB.
    const uint64_t perMiB = (1u << 20) / ss();
    for (uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(writeTag(*store, i * (capacity / 8), perMiB, uint32_t(i + 1)).ok());
    const uint64_t written = store->allocatedBytes();
    EXPECT_GE(written, empty + (8u << 20));
    EXPECT_LE(written, empty + (9u << 20));

    // Trim gives the space back.
    for (uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(store->trim(i * (capacity / 8), perMiB).ok());
    EXPECT_LE(store->allocatedBytes(), empty + (64u << 10));
    EXPECT_EQ(readTags(*store, 0, 4), std::vector<uint32_t>(4, 0));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileStoreTest, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "S" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// Refusals.

class FileRefusalTest : public ::testing::Test {
protected:
    void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes, uint64_t size)
    {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0);
    }
    // A valid header for 512 x 1000, patched at `offset` with `value`.
    std::vector<uint8_t> header(size_t offset = 0, std::vector<uint8_t> patch = {})
    {
        std::vector<uint8_t> h(4096, 0);
        std::memcpy(h.data(), "HBXMEDIA", 8);
        h[8] = 1;                    // version
        h[13] = 0x10;                // header bytes 4096
        h[16] = 0x00, h[17] = 0x02;  // sector size 512
        h[24] = 0xE8, h[25] = 0x03;  // capacity 1000
        for (size_t i = 0; i < patch.size(); ++i) h[offset + i] = patch[i];
        return h;
    }
    TempDir dir;
};

TEST_F(FileRefusalTest, HandMadeHeaderIsAccepted)
{
    // Pins the on-disk header layout: images made by an older build open.
    const std::string path = dir.file("ok.img");
    writeBytes(path, header(), 4096 + 1000 * 512);
    auto store = BlockStore::openFile(path);
    EXPECT_EQ(store->geometry(), (Geometry{512, 1000}));
}

TEST_F(FileRefusalTest, DamagedOrForeignImagesAreRefused)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t size;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"short", header(), 100},
        {"foreign", header(0, {'N', 'O', 'T', 'O', 'U', 'R', 'S', '!'}), 8192},
        {"version", header(8, {2}), 8192},
        {"headerBytes", header(12, {0, 0x20}), 8192},
        {"sectorSize", header(16, {0x08, 0x02}), 8192},  // 520
        {"zeroCapacity", header(24, {0, 0}), 8192},
        {"hugeCapacity", header(24, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), 8192},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".img");
        writeBytes(path, c.bytes, c.size);
        EXPECT_THROW(BlockStore::openFile(path), std::runtime_error) << c.name;
    }
    EXPECT_THROW(BlockStore::openFile(dir.file("missing.img")), std::runtime_error);
}

TEST_F(FileRefusalTest, GeometryMismatchAndDoubleOpenAreRefused)
{
    const std::string path = dir.file("disk.img");
    {
        auto store = BlockStore::inFile(path, {512, 1000});
        EXPECT_THROW(BlockStore::openFile(path), std::runtime_error);  // held by `store`
        EXPECT_THROW(FileBacking::create(path, {512, 1000}), std::runtime_error);
    }
    EXPECT_THROW(BlockStore::inFile(path, {4096, 1000}), std::runtime_error);
    EXPECT_THROW(BlockStore::inFile(path, {512, 1001}), std::runtime_error);
    EXPECT_THROW(BlockStore::inFile(dir.file("bad.img"), {520, 10}), std::runtime_error);
    EXPECT_NO_THROW(BlockStore::inFile(path, {512, 1000}));
}

TEST_F(FileRefusalTest, ShortenedImageReadsZerosPastTheCut)
{
    const std::string path = dir.file("cut.img");
    {
        auto store = BlockStore::inFile(path, {512, 100}, writeThrough());
        ASSERT_TRUE(writeTag(*store, 0, 100, 1).ok());
    }
    ASSERT_EQ(::truncate(path.c_str(), off_t(FileBacking::kDataOffset + 50 * 512)), 0);
    auto store = BlockStore::openFile(path);
    std::vector<uint32_t> expect(100, 0);
    std::fill(expect.begin(), expect.begin() + 50, 1);
    EXPECT_EQ(readTags(*store, 0, 100), expect);
    ASSERT_TRUE(writeTag(*store, 99, 1, 2).ok());
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(mediumTags(*store, 99, 1), std::vector<uint32_t>{2});
}

}  // namespace
}  // namespace hbxhw::media
