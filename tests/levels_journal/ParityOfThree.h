// A RAID 5 volume over three members on the end-to-end engine, whose
// metadata the test writes onto the drives before the engine starts (so it
// can plant a record or a log first): the fixture the journal's start-up
// repair tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine_e2e/E2eFixture.h"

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

private:
    const char* volume_;
};

}  // namespace journaltest
