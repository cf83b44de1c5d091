// A transfer between the host and a disk with the host side read one chunk ahead: the disk
// gets the same bytes as without, the ends cut inside blocks keep the bytes around them, and
// a host side that stops the copy stops it where it said, with the chunks before it written
// and nothing after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "sim/DiskCommands.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

namespace {

const char* const kMachine = R"(
[machine]
name = "transfer"
processors = 2
memory = "128 MiB"

[[nvme]]
name = "nvme0"
serial = "TRANSFER-NVME-0"
capacity = "64 MiB"
)";

uint8_t patternAt(uint64_t at) { return uint8_t(at * 131 + at / 4093 + 7); }

using DiskTransferTest = simtest::SimStateTest;

TEST_F(DiskTransferTest, AHostSideReadAheadWritesTheSameBytesAndStopsWhereTheHostSaid) {
    constexpr uint64_t kMiB = 1u << 20;
    struct Case {
        const char* name;
        uint64_t offset, bytes;
        uint64_t stopAt;  // host bytes after which the host side fails; ~0: never
    };
    const Case cases[] = {
        {"whole chunks", 0, 8 * kMiB, ~0ull},
        {"ends inside blocks", kMiB + 100, 3 * kMiB + 1000, ~0ull},
        {"a host that stops", 0, 8 * kMiB, 5 * kMiB},
        {"stops on the last chunk, cut", 300, 4 * kMiB, 4 * kMiB - 300 - 1000},
    };
    for (bool readAhead : {false, true}) {
        SCOPED_TRACE(readAhead ? "read ahead" : "in line");
        std::filesystem::remove_all(dir);
        SimMachine sim(MachineDescription::parse(kMachine, "transfer.toml"), options());
        ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
        ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
        const hbxsim::DiskInfo* info = sim.disks()->find("nvme0");
        ASSERT_NE(info, nullptr);
        hbxos::ClassDisk* disk = sim.disks()->classDisk(*info);
        ASSERT_NE(disk, nullptr);
        uint64_t base = 0;  // each case on a stretch of the disk of its own
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const uint64_t offset = base + c.offset;
            std::vector<uint64_t> asked;  // where each call of the host side began
            const auto moved = hbxsim::transferWithDisk(
                *disk, *info, true, offset, c.bytes,
                [&](uint8_t* data, size_t n, uint64_t done) {
                    asked.push_back(done);
                    if (done + n > c.stopAt) return std::string("the host stopped");
                    for (size_t i = 0; i < n; ++i) data[i] = patternAt(done + i);
                    return std::string();
                },
                "transfer", 1u << 20, readAhead);
            const bool stops = c.stopAt != ~0ull;
            EXPECT_EQ(moved.error, stops ? "the host stopped" : "");
            EXPECT_FALSE(moved.ioFailed);
            for (size_t i = 1; i < asked.size(); ++i) EXPECT_GT(asked[i], asked[i - 1]) << "in order, once each";
            // Written: every host byte before the stop; the rest of the stretch as it was (zero).
            const uint64_t written = moved.done;
            if (stops) {
                EXPECT_LE(written, c.stopAt);
                EXPECT_EQ(asked.back(), written) << "the failing call is the last";
            } else {
                EXPECT_EQ(written, c.bytes);
            }
            const uint64_t window = (c.offset + c.bytes + kMiB + 4095) / 4096 * 4096;
            std::vector<uint8_t> back(static_cast<size_t>(window));
            ASSERT_TRUE(disk->read(base, back.data(), uint32_t(window)));
            for (uint64_t at = 0; at < window; ++at) {
                const bool ours = at >= c.offset && at < c.offset + written;
                ASSERT_EQ(back[at], ours ? patternAt(at - c.offset) : 0) << "byte " << at;
            }
            base += 12 * kMiB;
        }
        EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
}

}  // namespace
