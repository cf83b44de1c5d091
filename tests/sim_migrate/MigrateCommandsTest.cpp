// `raid expand` and `raid migrate` through the driver's management requests,
// each step a run of its own on one state directory: a RAID 0 volume grows
// into the free space behind it and keeps its data over the next boots;
// level, member and strip changes move the data and keep it, also when the
// run that moves it is killed; a change the engine refuses comes back with
// its result text and leaves the volume and its data as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "sim_manage/ManageFixture.h"

namespace managetest {
namespace {

using MigrateCommandsTest = ManageCommandsTest;

uint64_t capacityOf(const json& listed, const std::string& name) {
    for (const auto& v : listed["volumes"]) {
        if (v["name"] == name) return v["capacityBytes"].get<uint64_t>();
    }
    return 0;
}

TEST_F(MigrateCommandsTest, ARaid0VolumeGrowsIntoTheFreeSpaceAndKeepsItsData) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 0 --drives nvme0,nvme1 --strip 64 --size-mib 32").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 9 --mib 32").exit, 0);

    json grown = document("raid expand --volume Data --size-mib 128");
    EXPECT_EQ(grown.value("expanded", false), true) << grown.dump(2);
    // The next start shows the new size, with the data.
    json listed = document("raid list");
    EXPECT_EQ(capacityOf(listed, "Data"), 128ull << 20) << listed.dump(2);
    Ran verified = hbxsim("raid verify --volume Data --seed 9 --mib 32");
    EXPECT_EQ(verified.exit, 0) << verified.all;

    // The new part takes data.
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 11 --mib 128").exit, 0);
    verified = hbxsim("raid verify --volume Data --seed 11 --mib 128");
    EXPECT_EQ(verified.exit, 0) << verified.all;

    // All the free space: larger again, never smaller.
    ASSERT_EQ(document("raid expand --volume Data").value("expanded", false), true);
    listed = document("raid list");
    EXPECT_GT(capacityOf(listed, "Data"), 128ull << 20) << listed.dump(2);
    verified = hbxsim("raid verify --volume Data --seed 11 --mib 128");
    EXPECT_EQ(verified.exit, 0) << verified.all;
}

// A RAID 5 of three drives keeps its map uninitialised for good (every
// write makes its row's parity anew); it grows all the same, the walk
// writing every row of the larger layout with its parity.
TEST_F(MigrateCommandsTest, AThreeDriveRaid5GrowsIntoTheFreeSpaceWithItsDataAndParity) {
    ASSERT_EQ(hbxsim("raid create --name Par --level 5 --drives nvme0,nvme1,nvme2 --strip 64 --size-mib 16").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Par --seed 13 --mib 16").exit, 0);

    json grown = document("raid expand --volume Par --size-mib 80");
    EXPECT_EQ(grown.value("expanded", false), true) << grown.dump(2);
    ASSERT_EQ(hbxsim("raid wait --volume Par").exit, 0);
    EXPECT_EQ(capacityOf(document("raid list"), "Par"), 80ull << 20);
    Ran verified = hbxsim("raid verify --volume Par --seed 13 --mib 16");
    EXPECT_EQ(verified.exit, 0) << verified.all;
    Ran parity = hbxsim("raid verify-parity --volume Par");
    EXPECT_EQ(parity.exit, 0) << parity.all;
    EXPECT_NE(parity.all.find(" 0 mismatches"), std::string::npos) << parity.all;
}

json volumeOf(const json& listed, const std::string& name) {
    for (const auto& v : listed["volumes"]) {
        if (v["name"] == name) return v;
    }
    return json{};
}

// Level, member and strip changes move the data chunk by chunk; `raid wait`
// follows a walk to its end, and every step keeps the data.
TEST_F(MigrateCommandsTest, ChangesThatMoveDataRunAndKeepTheData) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 0 --drives nvme0,nvme1 --strip 64 --size-mib 32").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 4 --mib 32").exit, 0);

    struct Step {
        const char* args;
        int level;
        size_t members;
        int stripKiB;
    };
    const Step steps[] = {
        {"raid migrate --volume Data --level 5 --add nvme2", 5, 3, 64},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args);
        // On a terminal (script(1) gives the run one) the migration shows its progress while the
        // run waits for it, and the line is gone before the result.
        Ran moved = onTerminal(step.args);
        EXPECT_EQ(moved.exit, 0) << moved.all;
        EXPECT_NE(moved.all.find("\rData: Migration "), std::string::npos) << moved.all;
        EXPECT_NE(moved.all.find(" of virtual time"), std::string::npos) << moved.all;
        EXPECT_NE(moved.all.find("Migrated volume Data."), std::string::npos) << moved.all;
        Ran waited = hbxsim("raid wait --volume Data");
        EXPECT_EQ(waited.exit, 0) << waited.all;
        const json volume = volumeOf(document("raid list"), "Data");
        EXPECT_EQ(volume.value("level", -1), step.level) << volume.dump(2);
        EXPECT_EQ(volume["members"].size(), step.members) << volume.dump(2);
        EXPECT_EQ(volume.value("stripKiB", -1), step.stripKiB) << volume.dump(2);
        EXPECT_EQ(volume.value("capacityBytes", 0ull), 32ull << 20) << volume.dump(2);
        Ran verified = hbxsim("raid verify --volume Data --seed 4 --mib 32");
        EXPECT_EQ(verified.exit, 0) << verified.all;
    }
}

// A run of hbxsim with a terminal for its output (so that `raid wait` shows
// its progress line), killed with SIGKILL once that line has shown the
// migration going on in this run: no shutdown, the drives' volatile caches
// and every file the run had not finished writing are lost as in a crash.
struct KilledRun {
    bool killed = false;     // by the signal, not ended by itself
    double shownPercent = 0;  // the last progress shown before the kill
    std::string output;
};

KilledRun killDuringMigration(const std::string& state, const std::string& machine, const char* volume) {
    KilledRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return run;
    }
    const std::string terminal = ::ptsname(master);
    std::vector<std::string> args = {HBXSIM_PROGRAM, "--state", state, "--machine", machine,
                                     "raid", "wait", "--volume", volume};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        const int slave = ::open(terminal.c_str(), O_RDWR);
        if (slave < 0) ::_exit(126);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::close(slave);
        ::close(master);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const std::regex progress(R"(Migration ([0-9]+\.[0-9]+)%)");
    int lines = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (child > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // the run ended: its terminal is gone
        const std::string text(buffer, static_cast<size_t>(got));
        run.output += text;
        for (std::sregex_iterator m(text.begin(), text.end(), progress), end; m != end; ++m) {
            run.shownPercent = std::atof((*m)[1].str().c_str());
            ++lines;
        }
        // The second line: the walk has moved on within this run.
        if (lines >= 2 && run.shownPercent < 100) {
            ::kill(child, SIGKILL);
            break;
        }
    }
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child) {
        run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    ::close(master);
    return run;
}

// A RAID 0 of two NVMe drives with a seeded pattern becomes a RAID 5 over
// three; the run that moves the data is killed in the middle. The next run
// resumes the walk from the record on the drives and ends it, and the
// pattern reads back whole. The volume is far larger than the pattern so
// that the walk lasts many progress lines in real time: a short walk could
// end between the line the kill follows and the kill itself.
TEST_F(MigrateCommandsTest, AMigrationKilledInTheMiddleResumesAtTheNextRunAndKeepsTheData) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 0 --drives nvme0,nvme1 --strip 64 --size-mib 256").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 21 --mib 32").exit, 0);
    json started = document("raid migrate --volume Data --level 5 --add nvme2 --no-wait");
    ASSERT_EQ(started.value("migrated", false), true) << started.dump(2);

    const KilledRun run = killDuringMigration(dir.string(), machineFile.string(), "Data");
    ASSERT_TRUE(run.killed) << "the run ended before it was killed:\n" << run.output;
    EXPECT_GT(run.shownPercent, 0) << run.output;

    // The killed run's state directory is taken again, and the walk goes on.
    json waited = document("raid wait --volume Data");
    ASSERT_EQ(waited["waited"].size(), 1u) << waited.dump(2);
    EXPECT_EQ(waited["waited"][0]["operation"], "Migration") << "the walk resumed\n" << waited.dump(2);
    EXPECT_EQ(waited["waited"][0].value("ended", false), true) << waited.dump(2);
    EXPECT_EQ(waited["waited"][0].value("state", ""), "Normal") << waited.dump(2);
    const json volume = volumeOf(waited, "Data");
    EXPECT_EQ(volume.value("level", -1), 5) << waited.dump(2);
    EXPECT_EQ(volume["members"].size(), 3u) << waited.dump(2);

    Ran verified = hbxsim("raid verify --volume Data --seed 21 --mib 32");
    EXPECT_EQ(verified.exit, 0) << verified.all;
}

TEST_F(MigrateCommandsTest, ARefusedChangeLeavesTheVolumeAsItWas) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 0 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 4 --mib 64").exit, 0);
    const json before = document("raid list");

    // Parity needs a third member.
    Ran tooFew = hbxsim("raid migrate --volume Data --level 5");
    EXPECT_EQ(tooFew.exit, 2) << tooFew.all;
    EXPECT_NE(tooFew.all.find("result code 9"), std::string::npos) << tooFew.all;
    Ran tooSmall = hbxsim("raid expand --volume Data --size-mib 32");
    EXPECT_EQ(tooSmall.exit, 2) << tooSmall.all;

    const json after = document("raid list");
    EXPECT_EQ(after["volumes"], before["volumes"]) << after.dump(2);
    Ran verified = hbxsim("raid verify --volume Data --seed 4 --mib 64");
    EXPECT_EQ(verified.exit, 0) << verified.all;
}


constexpr const char* kSixDriveMachine = R"(
[machine]
name = "manage-six"
processors = 2
memory = "256 MiB"
seed = 9

[[nvme]]
name = "nvme0"
serial = "MANAGE-SIX-0"
capacity = "256 MiB"

[[nvme]]
name = "nvme1"
serial = "MANAGE-SIX-1"
capacity = "256 MiB"

[[nvme]]
name = "nvme2"
serial = "MANAGE-SIX-2"
capacity = "256 MiB"

[[nvme]]
name = "nvme3"
serial = "MANAGE-SIX-3"
capacity = "256 MiB"

[[nvme]]
name = "nvme4"
serial = "MANAGE-SIX-4"
capacity = "256 MiB"

[[nvme]]
name = "nvme5"
serial = "MANAGE-SIX-5"
capacity = "256 MiB"
)";

class SpannedMigrateTest : public ManageCommandsTest {
protected:
    const char* machineText() const override { return kSixDriveMachine; }
};

// A RAID 5 of three drives with a seeded pattern becomes a RAID 50 of two
// spans over six: the three added drives make the second span. The pattern
// reads back in the run after the walk (each run a boot of its own), and the
// list shows the spanned volume with all six members. Then its spans take a
// smaller strip, and it leaves them for a flat RAID 5 over the six, the
// pattern kept throughout.
TEST_F(SpannedMigrateTest, AThreeDriveRaid5BecomesARaid50OverSixDrivesAndKeepsItsData) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 5 --drives nvme0,nvme1,nvme2 --strip 64 --size-mib 32").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Data --seed 5 --mib 16").exit, 0);
    EXPECT_NE(hbxsim("raid migrate --volume Data --level 0 --spans 2").exit, 0) << "spans are for level 50 only";

    // Each change is waited for; the pattern reads back and the list shows
    // the new level over all six drives at the same size.
    auto migrate = [&](const std::string& arguments, int level) {
        SCOPED_TRACE(arguments);
        json moved = document("raid migrate --volume Data " + arguments);
        EXPECT_EQ(moved.value("migrated", false), true) << moved.dump(2);
        Ran waited = hbxsim("raid wait --volume Data");
        EXPECT_EQ(waited.exit, 0) << waited.all;
        Ran verified = hbxsim("raid verify --volume Data --seed 5 --mib 16");
        EXPECT_EQ(verified.exit, 0) << verified.all;
        const json volume = volumeOf(document("raid list"), "Data");
        EXPECT_EQ(volume.value("level", -1), level) << volume.dump(2);
        EXPECT_EQ(volume["members"].size(), 6u) << volume.dump(2);
        EXPECT_EQ(volume.value("capacityBytes", 0ull), 32ull << 20) << volume.dump(2);
    };
    migrate("--level 50 --spans 2 --add nvme3,nvme4,nvme5", 50);
    // From spans to spans: the span strip halved.
    migrate("--level 50 --spans 2 --strip 32", 50);
    // And out of the spans again: a flat RAID 5 over the same six drives.
    migrate("--level 5 --strip 32", 5);
}

}  // namespace
}  // namespace managetest
