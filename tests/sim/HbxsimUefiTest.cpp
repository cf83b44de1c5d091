// hbxsim uefi as a user runs it: a volume made with HbxJoxConfig in the
// firmware's shell is the volume the driver serves at the next boot, and one
// deleted there is gone at the next boot; the tool's console comes out safe
// for a terminal and its status is hbxsim's.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "sim/SimStateTest.h"

namespace {

struct Ran {
    int exit = -1;
    std::string out;  // standard output and error together
};

Ran run(const std::string& command) {
    Ran r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class HbxsimUefiTest : public simtest::SimStateTest {
protected:
    Ran hbxsim(const std::string& args) { return run(std::string(HBXSIM_PROGRAM) + " --state '" + dir.string() + "' " + args); }
};

TEST_F(HbxsimUefiTest, AVolumeMadeInTheShellIsServedAtTheNextBootAndOneDeletedThereIsGone) {
    Ran made = hbxsim("uefi HbxJoxConfig /C:Vol1 /L:1 /DS:0.2 0.3 /Y");
    ASSERT_EQ(made.exit, 0) << made.out;
    EXPECT_NE(made.out.find("Ports Selected: Disk(ID:0.2) Disk(ID:0.3)"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("Successfully created volume\n"), std::string::npos) << made.out;
    EXPECT_EQ(made.out.find('\r'), std::string::npos);

    Ran listed = hbxsim("raid list");
    ASSERT_EQ(listed.exit, 0) << listed.out;
    EXPECT_NE(listed.out.find("Vol1    RAID 1  64 KiB"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("nvme0,nvme1  Normal"), std::string::npos) << listed.out;
    Ran wrote = hbxsim("raid write --volume Vol1 --seed 11 --mib 1");
    ASSERT_EQ(wrote.exit, 0) << wrote.out;
    Ran verified = hbxsim("raid verify --volume Vol1 --seed 11 --mib 1");
    EXPECT_EQ(verified.exit, 0) << verified.out;

    // The question answered by a scripted key; the tool's name as the shell takes it.
    Ran deleted = hbxsim("uefi hbxjoxconfig.efi /D:Vol1 --answers y");
    ASSERT_EQ(deleted.exit, 0) << deleted.out;
    EXPECT_NE(deleted.out.find("Successfully deleted volume"), std::string::npos) << deleted.out;
    // raid list ends with 3 for drives carrying metadata no volume uses: none do.
    Ran after = hbxsim("raid list");
    EXPECT_EQ(after.exit, 0) << after.out;
    EXPECT_NE(after.out.find("No RAID volumes."), std::string::npos) << after.out;
}

TEST_F(HbxsimUefiTest, CommandLinesHbxsimRefusesRunNothing) {
    for (const char* line : {"uefi Format.efi /Y", "uefi HbxJoxConfig /D:Vol1 --answers yes"}) {
        SCOPED_TRACE(line);
        Ran r = hbxsim(line);
        EXPECT_EQ(r.exit, 2) << r.out;
    }
}

}  // namespace
