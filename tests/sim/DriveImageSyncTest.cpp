// A drive image in the state directory is made durable on the host exactly
// when the simulated drive is told to: a flush or a forced-unit-access write
// reaches the image's sync, a cached write does not, and what the sync
// covers is in the raw file by then.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "sim/DriveImage.h"
#include "sim/MachineDescription.h"

namespace hbxsim {
namespace {

std::vector<uint8_t> sector(uint32_t bytes, uint8_t fill) { return std::vector<uint8_t>(bytes, fill); }

TEST(DriveImageSync, FlushesAndForcedWritesReachTheRawImagesSync) {
    const auto dir = std::filesystem::temp_directory_path() / ("hbx-image-sync-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const MachineDescription machine = MachineDescription::builtIn();
    ASSERT_FALSE(machine.drives.empty());
    const DriveDescription& drive = machine.drives.front();
    const auto image = dir / "drive.img";
    hbxhw::media::StoreConfig config;
    config.writeCacheEnabled = true;
    OpenedImage opened = openDriveImage(machine, drive, image, false, config);
    hbxhw::media::BlockStore& store = *opened.store;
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
    opened.store.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hbxsim
