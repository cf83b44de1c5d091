// A RAID 5 volume over three members on the end-to-end engine, whose
// metadata the test writes onto the drives before the engine starts (so it
// can plant a record or a log first): the fixture the journal's start-up
// repair tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/engine/Disk.h"

namespace journaltest {

constexpr ULONG64 kPerMember = 2048;
constexpr USHORT kStrip = 16;

class ParityOfThreeTest : public e2etest::E2eTest {
protected:
    ParityOfThreeTest(std::vector<std::string> memberSerials, const char* volumeName)
        : serials(std::move(memberSerials)), volume_(volumeName) {}

    const std::vector<std::string> serials;
    TestArray array;

    void SetUp() override {
        E2eTest::SetUp();
        start(3);
        for (ULONG i = 0; i < 3; ++i) {
            array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        array.devs.push_back(testDev(volume_, kPerMember * 2, testMap(5, 3, kStrip, kPerMember, 1)));
    }

    // The array's metadata, of this generation, on all three drives.
    void writeImages(ULONG generation) {
        const std::vector<UCHAR> bytes = image(array, readtest::ImageLineage{0x5150, generation});
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < 3; ++i) writeImage(i, bytes);
    }

    // The member a disk of the engine is, by its serial.
    ULONG indexOf(const Disk* disk) const {
        for (ULONG i = 0; i < serials.size(); ++i) {
            if (serials[i] == disk->serial) {
                return i;
            }
        }
        ADD_FAILURE() << "not a member: " << disk->serial;
        return 0;
    }

    // One sector at a time: a sector the medium cannot read stays zero
    // without hiding the ones behind it.
    std::vector<UCHAR> sectors(ULONG disk, ULONG64 lba, ULONG count) {
        std::vector<UCHAR> out(count * 512, 0);
        for (ULONG i = 0; i < count; ++i) {
            harness().disk(disk).store().read(lba + i, 1, std::span<uint8_t>(out.data() + i * 512, 512));
        }
        return out;
    }

    // Rows as a torn write left them: noise of this seed on every member, so
    // the parity agrees with none of the data.
    void tear(std::uint64_t seed, ULONG64 lba, ULONG count) {
        std::mt19937_64 random(seed);
        for (ULONG m = 0; m < 3; ++m) {
            std::vector<UCHAR> bytes(count * 512);
            for (auto& b : bytes) {
                b = static_cast<UCHAR>(random());
            }
            ASSERT_TRUE(harness().disk(m).store().write(lba, count, bytes).ok());
        }
    }

    // A slot of the dirty-stripe record, little-endian.
    static void putSlot(std::vector<UCHAR>& record, ULONG slot, ULONG value) {
        for (int i = 0; i < 4; ++i) {
            record[slot * 4 + i] = static_cast<UCHAR>(value >> (8 * i));
        }
    }

private:
    const char* volume_;
};

}  // namespace journaltest
