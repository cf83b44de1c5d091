// The non-volatile cache's life on the built-in machine, each step a run of
// hbxsim: a SATA disk accelerated by a cache on an NVMe drive in performance
// mode keeps every flushed block through a run killed mid-write (the next
// start runs the pre-OS firmware over the cache first), loads warm after a
// clean power-off and answers repeated reads from its frames, lets the SATA
// disk sleep in connected standby while it serves the cached blocks and wakes
// it for a miss, powers off straight from standby with the disk asleep and
// keeps every block, leaves the pattern on the SATA image alone once turned off,
// and keeps the volume offline, never serving older data, when the cache drive
// is missing at start.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "sim/RaidCommands.h"
#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;

constexpr uint64_t kSeed = 7;
// Small requests are what the cache takes; a megabyte of them keeps each run short.
const std::string kPattern = "--seed 7 --mib 1 --request-kib 4";

class CacheScenariosTest : public managetest::ManageCommandsTest {
protected:
    const char* machineText() const override { return hbxsim::MachineDescription::builtInText(); }

    // sata0 accelerated by a 64 MiB cache on nvme0 in performance mode; the volume's name.
    std::string acceleratePerformance() {
        const json created = document("cache create --volume sata0 --drives nvme0 --mode performance --size-mib 64");
        EXPECT_EQ(created.value("created", false), true) << created.dump(2);
        if (!created.contains("cache") || !created["cache"]["accelerated"].is_string()) return "";
        EXPECT_EQ(created["cache"]["mode"], "performance") << created.dump(2);
        return created["cache"]["accelerated"].get<std::string>();
    }

    json cache(const std::string& global = "") { return document(global + "cache list")["cache"]; }

    struct KilledRun {
        bool killed = false;  // by the signal, not ended by itself
        bool flushedSeen = false;
        std::string output;
    };

    // A run whose standard error says when the part it flushed is durable; killed with
    // SIGKILL as soon as it says so, while it still writes the rest.
    KilledRun killAfterFlush(const std::string& volume) {
        KilledRun run;
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) {
            ADD_FAILURE() << "no pipe";
            return run;
        }
        std::vector<std::string> args = {HBXSIM_PROGRAM, "--state", dir.string(), "--machine", machineFile.string(),
                                         "raid", "write", "--volume", volume, "--seed", std::to_string(kSeed),
                                         "--mib", "2", "--request-kib", "4", "--power-cut-after-mib", "1"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(pipeEnds[1], STDERR_FILENO);
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        // A bound on a run that never says it, not a measurement.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (child > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipeEnds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
            if (got <= 0) break;
            run.output.append(buffer, static_cast<size_t>(got));
            if (run.output.find("Flushed the first 1 MiB") != std::string::npos) {
                run.flushedSeen = true;
                ::kill(child, SIGKILL);
                break;
            }
        }
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, 0) == child) {
            run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        }
        ::close(pipeEnds[0]);
        return run;
    }

    // The first `bytes` of a drive's image file, as the drive's medium holds them.
    std::vector<uint8_t> imageBytes(const std::string& drive, size_t bytes) {
        std::vector<uint8_t> data(bytes, 0);
        std::ifstream in(dir / (drive + ".img"), std::ios::binary);
        EXPECT_TRUE(in.good()) << drive;
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes));
        return data;
    }
};

TEST_F(CacheScenariosTest, APowerCutMidRunKeepsEveryFlushedBlockAndTheCacheCarriesOn) {
    const std::string volume = acceleratePerformance();
    ASSERT_FALSE(volume.empty());

    const KilledRun run = killAfterFlush(volume);
    ASSERT_TRUE(run.flushedSeen) << run.output;
    EXPECT_TRUE(run.killed) << "the run ended before it was killed:\n" << run.output;

    // The next start replays what the cache logged before the driver loads.
    const managetest::Ran verified = hbxsim("raid verify --volume " + volume + " " + kPattern);
    EXPECT_EQ(verified.exit, 0) << verified.all;
    const json after = cache();
    EXPECT_EQ(after["accelerated"], volume) << after.dump(2);
    EXPECT_EQ(after["mode"], "performance") << after.dump(2);
    EXPECT_EQ(after["state"], "caching") << after.dump(2);
}

TEST_F(CacheScenariosTest, ACleanRestartLoadsWarmAndRepeatedReadsAreHits) {
    const std::string volume = acceleratePerformance();
    ASSERT_FALSE(volume.empty());
    ASSERT_EQ(hbxsim("raid write --volume " + volume + " " + kPattern).exit, 0);

    const json written = cache();
    ASSERT_EQ(written["state"], "caching") << written.dump(2);
    const uint32_t frames = written["validFrames"].get<uint32_t>();
    // A megabyte is 128 segments, each promoted into a frame of its own.
    ASSERT_GE(frames, 128u) << "the cache took the writes: " << written.dump(2);

    // Each run is a boot of its own: the frames it finds are the ones the last power-off
    // saved, and the verify reports what the cache counted of its own reads. The megabyte
    // read in 4 KiB requests is 256 reads, each inside one cached segment: every one is a
    // hit and none reaches the SATA disk, on the first start after the writes as on the next.
    constexpr uint32_t kReads = (1u << 20) / 4096;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const json verified = document("raid verify --volume " + volume + " " + kPattern);
        EXPECT_EQ(verified.value("verified", false), true) << verified.dump(2);
        ASSERT_TRUE(verified.contains("cache")) << verified.dump(2);
        EXPECT_GE(verified["cache"]["readHits"].get<uint32_t>(), kReads) << verified.dump(2);
        EXPECT_GE(verified["cache"]["segmentHits"].get<uint32_t>(), kReads) << verified.dump(2);
        EXPECT_EQ(verified["cache"]["readMisses"], 0) << verified.dump(2);
        EXPECT_EQ(verified["cache"]["readPartialHits"], 0) << verified.dump(2);
    }
    const json warm = cache();
    EXPECT_EQ(warm["state"], "caching") << warm.dump(2);
    EXPECT_GE(warm["validFrames"].get<uint32_t>(), frames) << "a warm load keeps what was cached: " << warm.dump(2);
}

TEST_F(CacheScenariosTest, InConnectedStandbyCachedReadsLeaveTheDiskAsleepAndAMissWakesIt) {
    // Two megabytes of the pattern on the bare disk, then the cache; only the first megabyte
    // is written again through it, so only that one is cached.
    std::vector<uint8_t> pattern(2u << 20);
    hbxsim::fillPattern(kSeed, 0, pattern.data(), pattern.size());
    const std::filesystem::path file = dir / "pattern.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pattern.data()), static_cast<std::streamsize>(pattern.size()));
    }
    ASSERT_EQ(hbxsim("disk write --disk sata0 --file " + file.string()).exit, 0);
    const std::string volume = acceleratePerformance();
    ASSERT_FALSE(volume.empty());
    ASSERT_EQ(hbxsim("raid write --volume " + volume + " " + kPattern).exit, 0);

    // On battery the cache lets the disk down 2 s into standby; the reads start at 5 s.
    const json verified =
        document("--power-source dc raid verify --volume " + volume + " --seed 7 --mib 2 --request-kib 4 "
                 "--standby-seconds 5");
    EXPECT_EQ(verified.value("verified", false), true) << "the miss returns the disk's data: " << verified.dump(2);
    ASSERT_TRUE(verified.contains("cache")) << verified.dump(2);
    const json& c = verified["cache"];
    ASSERT_EQ(c["backing"].size(), 1u) << verified.dump(2);
    const json& disk = c["backing"][0];
    EXPECT_EQ(disk["drive"], "sata0") << verified.dump(2);
    EXPECT_EQ(disk["before"], "asleep") << verified.dump(2);
    // Every read of the cached megabyte came from the cache with the disk asleep; the first
    // read past it woke the disk.
    EXPECT_EQ(disk["wokeAt"], 1u << 20) << verified.dump(2);
    EXPECT_NE(disk["after"], "asleep") << verified.dump(2);
    EXPECT_GE(c["readHits"].get<uint32_t>(), (1u << 20) / 4096) << verified.dump(2);
    EXPECT_GE(c["readMisses"].get<uint32_t>(), 1u) << verified.dump(2);

    // The machine powers off straight from standby with the disk asleep: the engine's last
    // metadata writes wake it and the removal waits for them (a run that is not clean exits 1).
    const json listed = document("--power-source dc cache list --standby-seconds 5");
    ASSERT_TRUE(listed.contains("cache") && listed["cache"]["backing"].is_array()) << listed.dump(2);
    ASSERT_EQ(listed["cache"]["backing"].size(), 1u) << listed.dump(2);
    EXPECT_EQ(listed["cache"]["backing"][0]["power"], "asleep") << listed.dump(2);
    // After the restart every block reads back: the cached megabyte and the disk's own.
    const json after = document("raid verify --volume " + volume + " --seed 7 --mib 2 --request-kib 4");
    EXPECT_EQ(after.value("verified", false), true) << after.dump(2);
}

TEST_F(CacheScenariosTest, TurnedOffTheCacheLeavesThePatternOnTheSataImageAlone) {
    const std::string volume = acceleratePerformance();
    ASSERT_FALSE(volume.empty());
    ASSERT_EQ(hbxsim("raid write --volume " + volume + " " + kPattern).exit, 0);

    const json off = document("cache mode --volume " + volume + " --mode off");
    EXPECT_EQ(off["cache"]["mode"], "off") << off.dump(2);
    EXPECT_EQ(off["cache"]["dirtyFrames"], 0) << off.dump(2);

    // The volume made of the disk keeps its data where the disk had it.
    std::vector<uint8_t> expected(1u << 20);
    hbxsim::fillPattern(kSeed, 0, expected.data(), expected.size());
    const std::vector<uint8_t> image = imageBytes("sata0", expected.size());
    size_t first = 0;
    while (first < image.size() && image[first] == expected[first]) ++first;
    EXPECT_EQ(first, image.size()) << "the SATA image differs from the pattern at byte " << first;
}

TEST_F(CacheScenariosTest, AMissingCacheDriveKeepsAPerformanceVolumeOfflineNeverServingOlderData) {
    const std::string volume = acceleratePerformance();
    ASSERT_FALSE(volume.empty());
    ASSERT_EQ(hbxsim("raid write --volume " + volume + " " + kPattern).exit, 0);

    const managetest::Ran listed = hbxsim("--missing nvme0 cache list");
    EXPECT_EQ(listed.exit, 0) << listed.all;
    EXPECT_NE(listed.all.find("The NV cache device of " + volume + " is missing"), std::string::npos) << listed.all;
    const managetest::Ran read = hbxsim("--missing nvme0 raid verify --volume " + volume + " " + kPattern);
    EXPECT_EQ(read.exit, 1) << read.all;
    EXPECT_NE(read.all.find("does not expose it"), std::string::npos) << read.all;
}

// The same machine on a platform whose firmware does not offer the cache: the engine refuses
// it in its own words, and nothing of it is left on the drives.
class CacheNotOfferedTest : public CacheScenariosTest {
protected:
    const char* machineText() const override {
        static const std::string text = [] {
            std::string t = hbxsim::MachineDescription::builtInText();
            const std::string on = "nv-cache = true";
            const size_t at = t.find(on);
            if (at != std::string::npos) t.replace(at, on.size(), "nv-cache = false");
            return t;
        }();
        return text.c_str();
    }
};

TEST_F(CacheNotOfferedTest, ThePlatformWithoutTheCacheRefusesIt) {
    const json described = document("describe");
    ASSERT_TRUE(described.contains("machine")) << described.dump(2);
    EXPECT_EQ(described["machine"]["nvCache"], false) << described.dump(2);

    const managetest::Ran created = hbxsim("cache create --volume sata0 --drives nvme0 --mode performance --size-mib 64");
    EXPECT_EQ(created.exit, 2) << created.all;
    EXPECT_NE(created.all.find("(result code 45)"), std::string::npos) << created.all;
    const json listed = cache();
    EXPECT_TRUE(listed["accelerated"].is_null()) << listed.dump(2);
}

}  // namespace
