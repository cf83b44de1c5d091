// The accelerated volume's copy to the fast drive, its run killed with SIGKILL
// in the middle (no shutdown: the drives' volatile caches are lost as in a
// crash): the next run resumes the copy from the position the records kept,
// past the region's start, and the volume then reads back the data the slow
// drive held before the volume was made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;

constexpr const char* kMachine = R"(
[machine]
name = "accel-killed"
processors = 2
memory = "256 MiB"
seed = 5

[[nvme]]
name = "slow0"
serial = "ACCEL-SLOW-K"
capacity = "512 MiB"
hybrid = "storage"

[[nvme]]
name = "fast0"
serial = "ACCEL-FAST-K"
capacity = "320 MiB"
hybrid = "memory"
)";

constexpr uint64_t kRegionStart = 8704;

class AccelKilledCopyTest : public managetest::ManageCommandsTest {
protected:
    const char* machineText() const override { return kMachine; }

    struct KilledRun {
        bool killed = false;  // by the signal, not ended by itself
        int shownPercent = -1;
        std::string output;
    };

    // `accel wait` on a terminal (script(1)'s way: a pseudo-terminal), which shows the copy's
    // progress as it moves; killed once a line shows it at least at `atLeast` percent.
    KilledRun killDuringCopy(int atLeast) {
        KilledRun run;
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return run;
        }
        const std::string terminal = ::ptsname(master);
        std::vector<std::string> args = {HBXSIM_PROGRAM, "--state", dir.string(), "--machine",
                                         machineFile.string(), "accel", "wait"};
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
        const std::regex progress(R"(copying to the fast drive, ([0-9]+)%)");
        // A bound on a run that never shows its line, not a measurement.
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
                run.shownPercent = std::atoi((*m)[1].str().c_str());
            }
            if (run.shownPercent >= atLeast && run.shownPercent < 100) {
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
};

TEST_F(AccelKilledCopyTest, ACopyKilledInTheMiddleResumesPastItsStartAndTheDataIsWhole) {
    ASSERT_EQ(hbxsim("accel write --disk slow0 --seed 11 --mib 260").exit, 0);
    const json created = document("accel create --fast fast0 --slow slow0 --region-start " +
                                  std::to_string(kRegionStart) + " --region-mib 256 --no-wait");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    const uint64_t before = created["accelerated"].value("position", uint64_t{0});

    const KilledRun run = killDuringCopy(40);
    ASSERT_TRUE(run.killed) << "the run ended before it was killed:\n" << run.output;

    // The next boot resumes the copy from the records; the driver's trace names the position.
    const auto listed = hbxsim("accel --trace list");
    ASSERT_EQ(listed.exit, 0) << listed.all;
    const std::regex resumed(R"(continueMigrationIfNotFinished direction 1 at ([0-9]+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed.all, m, resumed)) << listed.all;
    const uint64_t at = std::stoull(m[1].str());
    EXPECT_GT(at, kRegionStart) << "the copy started over";
    EXPECT_GT(at, before) << "the killed run stored nothing of its progress";
    EXPECT_LE(at, kRegionStart + 256 * 2048);

    const json waited = document("accel wait");
    ASSERT_TRUE(waited["accelerated"].is_object()) << waited.dump(2);
    EXPECT_EQ(waited["accelerated"]["position"], kRegionStart + 256 * 2048) << waited.dump(2);
    const json verified = document("accel verify --seed 11 --mib 260");
    EXPECT_EQ(verified.value("verified", false), true) << verified.dump(2);
}

}  // namespace
