// The README's "Using hbxsim" examples, run as written and in the order they
// stand, on one fresh state directory and the built-in machine, so that the
// README cannot drift from what hbxsim does. Each command line of a fenced
// `sh` block is one run; a line's comment may say the exit status it ends
// with ("# exit 3: ..."), else it ends with 0. `hbxsim` is this build's
// program; the lines run in a directory of their own, where they make the
// files they use.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/SimStateTest.h"

namespace {

struct Example {
    std::string line;  // as the README has it, without its leading blanks
    int exit = 0;
};

// The command lines of the section's fenced shell blocks, in order.
std::vector<Example> readmeExamples(const std::string& readme) {
    std::ifstream in(readme);
    std::vector<Example> examples;
    bool inSection = false, inBlock = false;
    static const std::regex kExit(R"(#\s*exit\s+(\d+))");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("## ")) inSection = line == "## Using hbxsim";
        if (!inSection) continue;
        const size_t start = line.find_first_not_of(' ');
        const std::string text = start == std::string::npos ? "" : line.substr(start);
        if (text.starts_with("```")) {
            inBlock = !inBlock && text == "```sh";
            continue;
        }
        if (!inBlock || text.empty() || text.starts_with("#")) continue;
        Example e{text};
        std::smatch m;
        if (std::regex_search(text, m, kExit)) e.exit = std::stoi(m[1]);
        examples.push_back(e);
    }
    return examples;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class ReadmeExamplesTest : public simtest::SimStateTest {};

TEST_F(ReadmeExamplesTest, EveryExampleRunsInOrderOnAFreshStateDirectory) {
    const std::vector<Example> examples = readmeExamples(HBX_SOURCE_DIR "/README.md");
    ASSERT_GT(examples.size(), 10u) << "the README's examples were not found";
    // The examples' own directory: `hbxsim` on the path, the state directory the one of
    // $HBXSIM_STATE, the files they make beside it.
    const std::filesystem::path work = dir.string() + "-work";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work / "bin");
    std::filesystem::create_symlink(HBXSIM_PROGRAM, work / "bin" / "hbxsim");
    for (const Example& e : examples) {
        SCOPED_TRACE(e.line);
        const std::string command = "cd " + quote(work.string()) + " && PATH=" + quote((work / "bin").string()) +
                                    ":\"$PATH\" HBXSIM_STATE=" + quote(dir.string()) + " bash -c " +
                                    quote("set -o pipefail; " + e.line) + " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int status = pclose(p);
        const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_EQ(exit, e.exit) << out;
        if (exit != e.exit) break;  // the examples after it build on it
    }
    std::filesystem::remove_all(work);
}

}  // namespace
