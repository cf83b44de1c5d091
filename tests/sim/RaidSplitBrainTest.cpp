// Split brain through the loaded driver: a RAID 1 written with n1 kept away,
// then with n0 kept away, then booted whole. Each drive's metadata counts the
// other out, and each holds writes the other lacks. The driver serves the
// copy its rules choose (the newer generation, n1's), logs the other as a
// conflicting copy in the system event log and leaves it alone; `raid list`
// shows it as a conflicting copy, not as metadata left from an older
// configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "os/eventlog/EventLog.h"
#include "sim/DiskCommands.h"
#include "sim/RaidCommands.h"
#include "sim/RaidFactory.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::RaidFactory;
using hbxsim::SimMachine;

constexpr uint64_t kMiB = 1u << 20;

const char* const kTwoDrives = R"(
[machine]
name = "split"
processors = 2
memory = "256 MiB"
seed = 5

[[nvme]]
name = "n0"
serial = "SPLIT-BRAIN-N0"
capacity = "64 MiB"

[[nvme]]
name = "n1"
serial = "SPLIT-BRAIN-N1"
capacity = "64 MiB"
)";

std::vector<uint8_t> pattern(uint64_t seed, uint64_t bytes) {
    std::vector<uint8_t> data(bytes);
    hbxsim::fillPattern(seed, 0, data.data(), data.size());
    return data;
}

class RaidSplitBrainTest : public simtest::SimStateTest {
protected:
    static MachineDescription machine() { return MachineDescription::parse(kTwoDrives, "split.toml"); }
    SimMachine::Options without(const std::string& drive) const {
        SimMachine::Options o = options();
        o.missingDrives = {drive};
        return o;
    }
    static void boot(SimMachine& sim) {
        ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
        ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    }
    static std::string move(SimMachine& sim, bool writing, std::vector<uint8_t>& data) {
        const hbxsim::DiskInfo* info = sim.disks()->find("Data");
        if (info == nullptr) return "no disk Data";
        hbxos::ClassDisk* disk = sim.disks()->classDisk(*info);
        if (disk == nullptr) return "disk Data is not ready";
        size_t at = 0;
        return hbxsim::transferWithDisk(
                   *disk, *info, writing, 0, data.size(),
                   [&](uint8_t* part, size_t n, uint64_t) {
                       if (writing) {
                           std::memcpy(part, data.data() + at, n);
                       } else {
                           std::memcpy(data.data() + at, part, n);
                       }
                       at += n;
                       return std::string();
                   },
                   "test")
            .error;
    }
    // A run with one drive kept away that writes the volume's first MiB.
    void writeWithout(const std::string& drive, uint64_t seed) {
        SimMachine sim(machine(), without(drive));
        boot(sim);
        std::vector<uint8_t> data = pattern(seed, kMiB);
        ASSERT_EQ(move(sim, true, data), "");
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    // The drive's last 64 sectors (its metadata) and the volume's first MiB on it.
    static std::vector<uint8_t> tail(SimMachine& sim, const std::string& drive) {
        hbxhw::media::BlockStore& store = sim.store(drive);
        std::vector<uint8_t> bytes(64 * 512);
        EXPECT_TRUE(store.read(store.capacity() - 64, 64, bytes).ok());
        return bytes;
    }
    static std::vector<uint8_t> head(SimMachine& sim, const std::string& drive) {
        std::vector<uint8_t> bytes(kMiB);
        EXPECT_TRUE(sim.store(drive).read(0, kMiB / 512, bytes).ok());
        return bytes;
    }
};

TEST_F(RaidSplitBrainTest, TheCopyNotServedIsLoggedListedAndLeftAsItWas) {
    {
        SimMachine sim(machine(), options());
        RaidFactory::create(sim, {"Data", 1, {"n0", "n1"}, 64, 16, false});
        boot(sim);
        std::vector<uint8_t> data = pattern(1, kMiB);
        ASSERT_EQ(move(sim, true, data), "");
        ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    }
    writeWithout("n1", 2);
    ASSERT_FALSE(HasFatalFailure());
    // n1 runs alone twice: its copy reaches the newer generation.
    writeWithout("n0", 3);
    writeWithout("n0", 3);
    ASSERT_FALSE(HasFatalFailure());

    SimMachine sim(machine(), options());
    const std::vector<uint8_t> n0Tail = tail(sim, "n0");
    const std::vector<uint8_t> n0Head = head(sim, "n0");
    ASSERT_TRUE(n0Head == pattern(2, kMiB)) << "n0 holds the writes made without n1";
    boot(sim);

    const hbxsim::VolumeView view = sim.volumes();
    const hbxsim::VolumeInfo* v = view.find("Data");
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->exposed);
    EXPECT_EQ(v->state, "Degraded");
    EXPECT_EQ(v->missingMembers, std::vector<std::string>{"n0"});
    ASSERT_EQ(v->conflictingCopies.size(), 1u);
    EXPECT_EQ(v->conflictingCopies[0].drive, "n0");
    EXPECT_EQ(v->conflictingCopies[0].usedDrive, "n1");
    EXPECT_LT(v->conflictingCopies[0].generation, v->conflictingCopies[0].usedGeneration);
    EXPECT_TRUE(view.unusedMetadata.empty()) << view.unusedMetadata[0].reason;
    EXPECT_TRUE(view.needsAttention());
    const std::string text = hbxsim::volumesText(view);
    EXPECT_NE(text.find("Conflicting copies"), std::string::npos) << text;
    EXPECT_NE(text.find("n0: its copy of 'Data'"), std::string::npos) << text;
    const nlohmann::ordered_json json = hbxsim::volumeJson(*v);
    ASSERT_EQ(json["conflictingCopies"].size(), 1u);
    EXPECT_EQ(json["conflictingCopies"][0]["drive"], "n0");
    EXPECT_EQ(json["conflictingCopies"][0]["usedDrive"], "n1");

    // The volume serves n1's copy; the event log names both drives.
    std::vector<uint8_t> back(kMiB);
    ASSERT_EQ(move(sim, false, back), "");
    EXPECT_TRUE(back == pattern(3, kMiB)) << "the copy in use is n1's";
    bool logged = false;
    for (const hbxos::EventLogEntry& e : hbxos::EventLog::current().entries()) {
        if (e.text.find("Conflicting copy") == std::string::npos) continue;
        logged = true;
        EXPECT_EQ(e.severity, "warning");
        EXPECT_NE(e.text.find("'Data'"), std::string::npos) << e.text;
        EXPECT_NE(e.text.find("on SPLIT-BRAIN-N0 kept apart; SPLIT-BRAIN-N1 used"), std::string::npos) << e.text;
        EXPECT_TRUE(e.problem.empty()) << e.problem;
    }
    EXPECT_TRUE(logged) << "no event log entry for the conflicting copy";

    // Writes to the volume, then a clean stop: n0 is as it was.
    std::vector<uint8_t> more = pattern(4, kMiB);
    ASSERT_EQ(move(sim, true, more), "");
    ASSERT_TRUE(sim.shutdown()) << problemsOf(sim);
    EXPECT_TRUE(tail(sim, "n0") == n0Tail) << "n0's metadata was written";
    EXPECT_TRUE(head(sim, "n0") == n0Head) << "n0's data was written";
    const hbxsim::MachineReport report = sim.report();
    ASSERT_TRUE(report.volumes);
    const hbxsim::VolumeInfo* after = report.volumes->find("Data");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->conflictingCopies.size(), 1u);
}

}  // namespace
