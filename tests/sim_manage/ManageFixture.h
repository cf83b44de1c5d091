// The fixture of hbxsim's management commands run as a user runs them: a
// machine of four NVMe drives on a state directory of the test's own, each
// command a run of the hbxsim program with its output and exit status.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/MachineDescription.h"
#include "sim/SimStateTest.h"

namespace managetest {

using json = nlohmann::json;

struct Ran {
    int exit = -1;
    std::string out;  // standard output
    std::string all;  // standard output and error
};

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline constexpr const char* kMachine = R"(
[machine]
name = "manage"
processors = 2
memory = "256 MiB"
seed = 9

[[nvme]]
name = "nvme0"
serial = "MANAGE-E2E-0"
capacity = "256 MiB"

[[nvme]]
name = "nvme1"
serial = "MANAGE-E2E-1"
capacity = "256 MiB"

[[nvme]]
name = "nvme2"
serial = "MANAGE-E2E-2"
capacity = "256 MiB"

[[nvme]]
name = "nvme3"
serial = "MANAGE-E2E-3"
capacity = "256 MiB"
)";

class ManageCommandsTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        std::filesystem::create_directories(dir);
        if (machineText() == nullptr) return;
        machineFile = dir.parent_path() / (dir.filename().string() + "-machine.toml");
        std::ofstream(machineFile) << machineText();
    }
    // The machine description the runs use; none for the machine hbxsim builds without one.
    virtual const char* machineText() const { return kMachine; }
    void TearDown() override {
        if (!machineFile.empty()) std::filesystem::remove(machineFile);
        SimStateTest::TearDown();
    }
    // The program on the test's state and machine.
    std::string program() const {
        std::string p = std::string(HBXSIM_PROGRAM) + " --state " + quote(dir.string());
        return machineFile.empty() ? p : p + " --machine " + quote(machineFile.string());
    }

    Ran hbxsim(const std::string& args) {
        Ran r;
        const std::string command = program() + " " + args;
        const std::string err = dir.parent_path() / (dir.filename().string() + "-stderr");
        FILE* p = popen((command + " 2>" + quote(err)).c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int status = pclose(p);
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream e(err);
        r.all = r.out + std::string(std::istreambuf_iterator<char>(e), {});
        std::filesystem::remove(err);
        return r;
    }
    // The run with a terminal for its standard output and error (script(1)): both together.
    Ran onTerminal(const std::string& args) {
        Ran r;
        const std::string command = program() + " " + args;
        FILE* p = popen(("script -qefc " + quote(command) + " /dev/null").c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int status = pclose(p);
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.all = r.out;
        return r;
    }
    // A --json run's document.
    json document(const std::string& args, int exit = 0) {
        Ran r = hbxsim("--json " + args);
        EXPECT_EQ(r.exit, exit) << args << "\n" << r.all;
        try {
            return json::parse(r.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << args << ": not JSON: " << r.all;
            return json::object();
        }
    }

    std::filesystem::path machineFile;
};

// The built-in machine, with one volume whose state the tests follow.
class BuiltInOneVolumeTest : public ManageCommandsTest {
protected:
    const char* machineText() const override { return hbxsim::MachineDescription::builtInText(); }

    // The one volume's state, or the whole listing when there is not exactly one.
    std::string stateOf(const std::string& args = "raid list", int exit = 0) {
        const json listed = document(args, exit);
        return listed.contains("volumes") && listed["volumes"].size() == 1 ? listed["volumes"][0]["state"].get<std::string>()
                                                                          : listed.dump();
    }

    // A boot with every drive finds the one volume with no member out and
    // not failed (degraded while a returning member is rebuilt, exit 3, or
    // whole already), with no member marked good by anyone.
    void expectBackByItself() {
        const Ran listed = hbxsim("--json raid list");
        EXPECT_TRUE(listed.exit == 0 || listed.exit == 3) << listed.all;
        const json back = json::parse(listed.out, nullptr, false);
        ASSERT_FALSE(back.is_discarded()) << listed.all;
        ASSERT_EQ(back["volumes"].size(), 1u) << back.dump();
        EXPECT_NE(back["volumes"][0]["state"].get<std::string>().rfind("Failed", 0), 0u)
            << "still failed with every member back: " << back.dump();
        EXPECT_TRUE(back["volumes"][0]["missingMembers"].empty()) << back.dump();
    }
};

// The role the engine gives a drive in a listing, "(none)" for a drive it does not list.
inline std::string roleOf(const json& doc, const std::string& drive) {
    for (const auto& d : doc["disks"]) {
        if (d["drive"] == drive) return d["role"].get<std::string>();
    }
    return "(none)";
}

}  // namespace managetest
