// A drive image in the state directory is made durable on the host exactly
// when the simulated drive is told to: a flush or a forced-unit-access write
// reaches the image's sync, a cached write does not, and what the sync
// covers is in the raw file by then.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/DriveImage.h"
#include "sim/MachineDescription.h"

namespace hbxsim {
namespace {

std::vector<uint8_t> sector(uint32_t bytes, uint8_t fill) { return std::vector<uint8_t>(bytes, fill); }

// The built-in machine's first drive on an image of its own in a scratch
// directory, its write cache on (holding at most `cacheLimit` bytes when
// given); the directory goes with it.
struct ScratchImage {
    std::filesystem::path dir, image;
    OpenedImage opened;

    ScratchImage(const std::string& name, uint64_t cacheLimit = 0) {
        dir = std::filesystem::temp_directory_path() / ("hbx-image-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        image = dir / "drive.img";
        const MachineDescription machine = MachineDescription::builtIn();
        hbxhw::media::StoreConfig config;
        config.writeCacheEnabled = true;
        if (cacheLimit != 0) config.cacheLimitBytes = cacheLimit;
        opened = openDriveImage(machine, machine.drives.at(0), image, false, config);
    }
    ~ScratchImage() {
        opened.store.reset();
        std::filesystem::remove_all(dir);
    }
    hbxhw::media::BlockStore& store() { return *opened.store; }
};

TEST(DriveImageSync, FlushesAndForcedWritesReachTheRawImagesSync) {
    ScratchImage scratch("sync");
    const auto& image = scratch.image;
    hbxhw::media::BlockStore& store = scratch.store();
    const uint32_t ss = store.sectorSize();
    const int reader = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const auto fileByte = [&](uint64_t lba) {
        uint8_t b = 0;
        EXPECT_EQ(::pread(reader, &b, 1, off_t(lba * ss)), 1);
        return b;
    };

    ASSERT_TRUE(store.write(8, 1, sector(ss, 0x5A)).ok());
    EXPECT_EQ(store.backing().syncs(), 0u) << "a cached write stays in the drive";
    ASSERT_TRUE(store.flush().ok());
    EXPECT_EQ(store.backing().syncs(), 1u);
    EXPECT_EQ(fileByte(8), 0x5A);
    ASSERT_TRUE(store.write(9, 1, sector(ss, 0xA5), true).ok());
    EXPECT_EQ(store.backing().syncs(), 2u);
    EXPECT_EQ(fileByte(9), 0xA5);

    ::close(reader);
}

// Long writes a drive destages go to the image past the host's page cache, gathered and
// written out while the machine goes on: whatever reaches the file next (a read, a trim, a
// sync, the store's end without a flush) finds them there first, across the gathered
// stretch's end too.
TEST(DriveImageSync, LongDestagedWritesReadBackAndReachTheFile) {
    ScratchImage scratch("long", 1u << 20);
    const auto& image = scratch.image;
    hbxhw::media::BlockStore& store = scratch.store();
    const uint32_t ss = store.sectorSize();
    const uint64_t chunk = (256u << 10) / ss, chunks = 48;  // 12 MiB: past one gathered stretch
    const auto pattern = [&](uint64_t lba) { return uint8_t(lba * 37 + lba / 251 + 1); };
    std::vector<uint8_t> data(size_t(chunk * ss));
    for (uint64_t c = 0; c < chunks; ++c) {
        for (uint64_t i = 0; i < chunk; ++i) std::memset(data.data() + i * ss, pattern(c * chunk + i), ss);
        ASSERT_TRUE(store.write(c * chunk, chunk, data).ok()) << c;
    }
    EXPECT_EQ(store.backing().syncs(), 0u);

    const uint64_t total = chunk * chunks;
    std::vector<uint8_t> back(size_t(total * ss));
    ASSERT_TRUE(store.read(0, total, back).ok());
    for (uint64_t lba = 0; lba < total; ++lba) ASSERT_EQ(back[lba * ss + ss / 2], pattern(lba)) << lba;
    const uint64_t trimmed = 5 * chunk + 3;
    ASSERT_TRUE(store.trim(trimmed, 2).ok());
    ASSERT_TRUE(store.read(trimmed, 1, std::span<uint8_t>(back.data(), ss)).ok());
    EXPECT_EQ(back[0], 0) << "a trim after a gathered write clears what it wrote";

    // No flush: what was destaged is the medium's and reaches the file; the last megabyte
    // was still in the drive's cache and goes with it.
    scratch.opened.store.reset();
    const int reader = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const uint64_t destaged = total - (1u << 20) / ss;
    std::vector<uint8_t> file(size_t(destaged * ss));
    ASSERT_EQ(::pread(reader, file.data(), file.size(), 0), ssize_t(file.size()));
    for (uint64_t lba = 0; lba < destaged; ++lba) {
        const bool trim = lba == trimmed || lba == trimmed + 1;
        ASSERT_EQ(file[lba * ss + 7], trim ? 0 : pattern(lba)) << lba;
    }
    ::close(reader);
}

// A drive with several commands in flight destages a stream out of order, writes a piece
// again before its stretch is out, and adds short writes next to gathered ones: the image
// reads as the medium through all of it (the newest data of every sector), before the
// flush and in the file after it.
TEST(DriveImageSync, OutOfOrderAndRewrittenDestagesKeepTheNewestData) {
    ScratchImage scratch("order", 1u << 20);
    const auto& image = scratch.image;
    hbxhw::media::BlockStore& store = scratch.store();
    const uint32_t ss = store.sectorSize();
    const uint64_t chunk = (128u << 10) / ss, chunks = 96;  // 12 MiB in eight-chunk groups
    std::vector<uint8_t> expect(size_t(chunk * chunks * ss), 0);
    const auto put = [&](uint64_t lba, uint64_t count, uint8_t salt) {
        std::vector<uint8_t> data(size_t(count * ss));
        for (uint64_t i = 0; i < count; ++i) std::memset(data.data() + i * ss, uint8_t((lba + i) * 29 + salt), ss);
        std::memcpy(expect.data() + lba * ss, data.data(), data.size());
        ASSERT_TRUE(store.write(lba, count, data).ok()) << lba;
    };
    static constexpr unsigned kOrder[8] = {3, 0, 6, 2, 7, 1, 5, 4};
    for (uint64_t group = 0; group < chunks / 8; ++group) {
        for (unsigned k : kOrder) put((group * 8 + k) * chunk, chunk, 1);
        if (group == 2) put((group * 8 + 6) * chunk + chunk / 2, chunk, 2);  // over two pieces still gathered
        if (group == 4) put((group * 8 + 8) * chunk - 1, 1, 3);  // over the end of one, short
        if (group == 5) put((group * 8 + 8) * chunk, 4096 / ss, 4);  // short, next to one gathered
    }
    put(chunks * chunk - 8, 4, 5);  // short, inside the last group
    const auto check = [&](const std::vector<uint8_t>& got, const char* where) {
        for (uint64_t lba = 0; lba < chunk * chunks; ++lba) {
            ASSERT_EQ(got[lba * ss + 9], expect[lba * ss + 9]) << where << " sector " << lba;
        }
    };
    std::vector<uint8_t> back(expect.size());
    ASSERT_TRUE(store.read(0, chunk * chunks, back).ok());
    check(back, "read back");
    ASSERT_TRUE(store.flush().ok());
    const int reader = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::pread(reader, back.data(), back.size(), 0), ssize_t(back.size()));
    check(back, "image file");
    ::close(reader);
}

}  // namespace
}  // namespace hbxsim
