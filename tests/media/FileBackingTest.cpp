// Image files: contents survive reopening, the file stays sparse, and a file
// that is not a sound image is refused rather than trusted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "MediaTestUtil.h"
#include "hw/media/BlockStore.h"
#include "hw/media/FileBacking.h"
#include "hw/media/RamBacking.h"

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

// What the drive is told to make durable reaches the image's sync, and only
// that: a cached write stays in the drive's cache, a flush (after the cache
// is written out, or with nothing cached after a destage), a forced-unit-
// access write, any write with the cache off and turning the cache off sync
// the backing. Whatever the sync covers is in the host file by then.
TEST_P(FileStoreTest, WhatTheDriveIsToldToMakeDurableReachesTheImagesSync)
{
    const std::string path = dir.file("disk.img");
    auto store = BlockStore::inFile(path, Geometry{ss(), 4096});
    Backing& backing = store->backing();
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const auto inFile = [&](uint64_t lba) {
        std::vector<uint8_t> sector(ss());
        EXPECT_EQ(::pread(reader, sector.data(), ss(), off_t(FileBacking::kDataOffset + lba * ss())), ssize_t(ss()));
        return testing::tagsIn(sector, ss(), lba)[0];
    };
    struct Step {
        const char* what;
        std::function<Result()> command;
        uint64_t syncsAfter;
        uint64_t lba;  // a sector the step makes durable, with its tag
        uint32_t tag;
    };
    const Step steps[] = {
        {"cached write", [&] { return writeTag(*store, 10, 2, 1); }, 0, 0, 0},
        {"flush", [&] { return store->flush(); }, 1, 10, 1},
        {"flush with nothing cached", [&] { return store->flush(); }, 2, 10, 1},
        {"FUA write", [&] { return writeTag(*store, 20, 1, 2, true); }, 3, 20, 2},
        {"cached write then cache off",
         [&] {
             const Result r = writeTag(*store, 30, 1, 3);
             return store->setWriteCacheEnabled(false) ? r : Result{Status::MediumError, 30, 0};
         },
         4, 30, 3},
        {"write with the cache off", [&] { return writeTag(*store, 40, 3, 4); }, 5, 42, 4},
        {"read",
         [&] {
             std::vector<uint8_t> sector(ss());
             return store->read(40, 1, sector);
         },
         5, 42, 4},
        {"trim with the cache off", [&] { return store->trim(40, 1); }, 5, 42, 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_TRUE(step.command().ok());
        EXPECT_EQ(backing.syncs(), step.syncsAfter);
        if (step.tag != 0) {
            EXPECT_EQ(inFile(step.lba), step.tag);
        }
    }
    ::close(reader);
}

// A flush also covers writes the drive destaged on its own to make room in
// its cache: they are in the file, but durable only once a flush syncs it.
TEST_P(FileStoreTest, AFlushAfterADestageStillSyncsTheImage)
{
    auto store = BlockStore::inFile(dir.file("disk.img"), Geometry{ss(), 4096});
    store->setCacheLimit(2 * ss());
    for (uint64_t lba = 0; lba < 8; ++lba) ASSERT_TRUE(writeTag(*store, lba, 1, 7).ok());
    EXPECT_EQ(store->backing().syncs(), 0u) << "a destage is not a flush";
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(store->backing().syncs(), 1u);
    EXPECT_EQ(mediumTags(*store, 0, 8), std::vector<uint32_t>(8, 7));
}

// The RAM backing of the tests takes the same calls and does nothing with
// them: flushes and FUA writes behave as before.
TEST(RamStoreSync, FlushesAndFuaWritesOfARamStoreCountButChangeNothing)
{
    auto store = BlockStore::inRam(Geometry{512, 64});
    ASSERT_TRUE(writeTag(*store, 1, 1, 5).ok());
    ASSERT_TRUE(writeTag(*store, 2, 1, 6, true).ok());
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(store->backing().syncs(), 2u);
    EXPECT_EQ(mediumTags(*store, 1, 2), (std::vector<uint32_t>{5, 6}));
}

// A host that cannot make the image durable (fdatasync fails: a full or
// failing host disk) must not let the drive report the data as safe: the
// flush and the forced write fail, and the cache stays on.
class UnsyncableBacking final : public Backing {
public:
    explicit UnsyncableBacking(Geometry g) : Backing(g), ram_(g) {}
    bool read(uint64_t lba, uint64_t count, uint8_t* out) override { return ram_.read(lba, count, out); }
    bool write(uint64_t lba, uint64_t count, const uint8_t* in) override { return ram_.write(lba, count, in); }
    bool deallocate(uint64_t lba, uint64_t count) override { return ram_.deallocate(lba, count); }
    uint64_t allocatedBytes() const override { return ram_.allocatedBytes(); }

protected:
    bool hostSync(uint64_t, uint64_t) override { return false; }

private:
    RamBacking ram_;
};

TEST(UnsyncableStore, AFailedHostSyncFailsTheFlushAndTheForcedWrite)
{
    BlockStore store(std::make_unique<UnsyncableBacking>(Geometry{512, 64}));
    ASSERT_TRUE(writeTag(store, 1, 1, 5).ok()) << "a cached write needs no sync";
    EXPECT_EQ(store.flush().status, Status::MediumError);
    const Result forced = writeTag(store, 2, 1, 6, true);
    EXPECT_EQ(forced.status, Status::MediumError);
    EXPECT_EQ(forced.failedLba, 2u);
    EXPECT_FALSE(store.setWriteCacheEnabled(false));
    EXPECT_TRUE(store.writeCacheEnabled());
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
