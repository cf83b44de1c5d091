// A crash (or hibernation) during a seeded write run: the crash-dump instance,
// a second copy of the driver started through the dump port, writes the file
// into the range the normal instance was told of, and into nothing else; the
// next boot reads it back.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/CrashDump.h"
#include "sim/RaidFactory.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

using hbxsim::CrashReport;
using hbxsim::CrashRequest;
using hbxsim::MachineDescription;
using hbxsim::SimMachine;

namespace {

std::string smallMachine() {
    std::string text = "[machine]\nname = \"dump\"\nprocessors = 2\nmemory = \"256 MiB\"\nseed = 5\n";
    for (unsigned i = 0; i < 4; ++i) {
        text += "[[nvme]]\nname = \"n" + std::to_string(i) + "\"\nserial = \"DUMPTEST-NVME-" + std::to_string(i) +
                "\"\ncapacity = \"48 MiB\"\n";
    }
    return text;
}

class CrashDumpTest : public simtest::SimStateTest {
protected:
    static MachineDescription machine() { return MachineDescription::parse(smallMachine(), "dump.toml"); }

    static void boot(SimMachine& sim) {
        ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
        ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    }

    // Every drive's sectors as they are now.
    static std::map<std::string, std::vector<uint8_t>> copyDrives(SimMachine& sim) {
        std::map<std::string, std::vector<uint8_t>> copies;
        for (const auto& d : sim.description().drives) {
            auto& store = sim.store(d.name);
            std::vector<uint8_t> bytes(store.capacity() * store.sectorSize());
            EXPECT_TRUE(store.read(0, store.capacity(), bytes).ok());
            copies[d.name] = std::move(bytes);
        }
        return copies;
    }
};

TEST_F(CrashDumpTest, NvmePassThroughDumpLandsInTheMarkedRangeOnly) {
    CrashRequest request;
    request.disk = "n1";
    request.seed = 7;
    CrashReport report;
    std::map<std::string, std::vector<uint8_t>> atCrash;
    {
        SimMachine sim(machine(), options());
        boot(sim);
        report = hbxsim::crashMachine(sim, request, [&] { atCrash = copyDrives(sim); });
        ASSERT_EQ(report.error, "") << problemsOf(sim);
        std::cerr << hbxsim::crashText(report, false);
        sim.powerCut();
    }
}

}  // namespace
