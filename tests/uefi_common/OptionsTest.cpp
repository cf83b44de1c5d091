// The option table parser and the help screen, run as a tool on the stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolHarness.h"
#include "common/Console.h"

namespace {

using uefi::OptionEntry;

// The order of the rows matters, as the tests address them by index: 0 is /C, 2 is /Q, 5 the first
// positional. The number after the help text is how many parameters an option takes. Rows with an
// empty name stand for positional arguments and are filled in order, and the help text ##HIDE##
// keeps a row off the help screen.
std::vector<OptionEntry> testOptions()
{
    return {
        {"C", "[/C:vol_name]", "Create a volume.", 1, 0, nullptr},
        {"Y", "[/Y]", "Answer every question with yes.", 0, 0, nullptr},
        {"Q", "[/Q]", "Quiet.", 0, 0, nullptr},
        {"DS", "[/DS:id1 id2]", "Two disks.", 2, 0, nullptr},
        {"cs", "[/cs]", "##HIDE##", 0, uefi::kOptionCaseSensitive, nullptr},
        {"", "[first]", "The first positional.", 0, 0, nullptr},
        {"", "[second]", "The second positional.", 0, 0, nullptr},
    };
}

// Holds copies of what the parser handed out, so the tests can look at it after the tool run has
// ended. `result` starts at -1, a value no row expects, which exposes a run that never reached the
// parser.
struct Parsed {
    int result = -1;
    std::vector<UINT16> flags;
    std::string c;
    std::string ds1;
    std::string ds2;
    std::string positional[2];
};

class OptionParser : public ::testing::Test {
protected:
    efisim::UefiFirmware firmware;
    uefitest::ToolHarness harness{firmware};

    // Parses `args` in a tool run and collects everything the tests compare. The flags are read
    // back from the harness's table and not from the local `options`, because that is the table in
    // which the parser records what was given.
    Parsed parse(const std::vector<std::string>& args, std::vector<OptionEntry> options = testOptions())
    {
        Parsed parsed;
        harness.setOptions(options);
        const size_t count = options.size();
        harness.run(
            [&](int argc, char** argv) {
                parsed.result = uefi::parseCommandLine(argc, argv);
                for (size_t i = 0; i < count; ++i) {
                    parsed.flags.push_back(harness.options()[i].flags);
                }
                char* c = nullptr;
                // An option that was not given leaves `parsed.c` empty, which is what the rows
                // without a /C parameter expect.
                if (uefi::getOptionParameters("C", 1, &c) && c != nullptr) {
                    parsed.c = c;
                }
                char* d1 = nullptr;
                char* d2 = nullptr;
                // Asks in lower case for the row named "DS", so the lookup by name has to ignore
                // case just as the command line does.
                if (uefi::getOptionParameters("ds", 2, &d1, &d2)) {
                    parsed.ds1 = d1 ? d1 : "";
                    parsed.ds2 = d2 ? d2 : "";
                }
                // Cleared first, so a positional that was not given is seen as null and turned
                // into an empty text.
                char* pos[2] = {};
                uefi::getPositionalArguments(2, pos);
                for (int i = 0; i < 2; ++i) {
                    parsed.positional[i] = pos[i] ? pos[i] : "";
                }
                return 0;
            },
            args);
        EXPECT_EQ(firmware.poolBlocksInUse(), 0u);
        EXPECT_EQ(firmware.badFrees(), 0u);
        return parsed;
    }
};

// An option counts as given whether it was switched on or off, which keeps "-Y" apart from a
// missing /Y. A leading '/' or '+' means on and '-' means off, but a sign after the name wins:
// "/Y-" is off and "-y+" is on.
constexpr UINT16 kGivenOn = uefi::kOptionGiven | uefi::kOptionValueOn;
constexpr UINT16 kGivenOff = uefi::kOptionGiven;

TEST_F(OptionParser, ClassifiesArguments)
{
    struct Case {
        std::vector<std::string> args;
        // 0 for an accepted line, 1 for a line without arguments and 2 for one that was refused
        // with a message.
        int result;
        size_t row;     // the row whose flags are checked
        UINT16 flags;
        const char* c;  // the /C parameter
        const char* transcript;
    };
    // A parameter may follow a colon or come as the next argument, but an argument that looks like
    // an option is not taken: "/C /Y" lacks its parameter. /C is marked as given by then, so the
    // flags are set although the line is refused. Of two mentions of /Q the first one counts and
    // the second only causes a warning, with the result still 0. With two positional rows in the
    // table, a third plain argument is unexpected.
    const Case cases[] = {
        {{"/C:Vol1"}, 0, 0, kGivenOn, "Vol1", ""},
        {{"/c:Vol1"}, 0, 0, kGivenOn, "Vol1", ""},
        {{"/C:", "Vol1"}, 0, 0, kGivenOn, "Vol1", ""},
        {{"/C", "Vol1"}, 0, 0, kGivenOn, "Vol1", ""},
        {{"-C", "Vol1"}, 0, 0, kGivenOff, "Vol1", ""},
        {{"/Y"}, 0, 1, kGivenOn, "", ""},
        {{"-Y"}, 0, 1, kGivenOff, "", ""},
        {{"/Y-"}, 0, 1, kGivenOff, "", ""},
        {{"-y+"}, 0, 1, kGivenOn, "", ""},
        {{"+Y"}, 0, 1, kGivenOn, "", ""},
        {{"/Q", "-Q"}, 0, 2, kGivenOn, "",
         "Warning: Option /Q has already been specified and will be ignored.\n"},
        {{"/cs"}, 0, 4, kGivenOn | uefi::kOptionCaseSensitive, "", ""},
        {{"/CS"}, 2, 4, uefi::kOptionCaseSensitive, "", "/CS is an unexpected parameter.\n"},
        {{"/Z"}, 2, 0, 0, "", "/Z is an unexpected parameter.\n"},
        {{"/Y:x"}, 2, 1, 0, "", "/Y:x is an unexpected parameter.\n"},
        {{"/Y+x"}, 2, 1, 0, "", "/Y+x is an unexpected parameter.\n"},
        {{"/C"}, 2, 0, kGivenOn, "", "Missing parameter for [/C:vol_name]\n"},
        {{"/C", "/Y"}, 2, 0, kGivenOn, "", "Missing parameter for [/C:vol_name]\n"},
        {{"/DS:a"}, 2, 3, kGivenOn, "", "Missing parameter for [/DS:id1 id2]\n"},
        {{"a", "b", "c"}, 2, 5, kGivenOff, "", "c is an unexpected parameter.\n"},
        {{}, 1, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        firmware.clearConsole();
        const Parsed parsed = parse(c.args);
        std::string line;
        for (const auto& a : c.args) {
            line += a + " ";
        }
        EXPECT_EQ(parsed.result, c.result) << line;
        // Keeps the index valid when the tool body did not run and no flags were collected.
        if (!parsed.flags.empty()) {
            EXPECT_EQ(parsed.flags[c.row], c.flags) << line;
        }
        // The parameter is compared only for accepted lines, since a refused line may stop before
        // or after storing it.
        if (c.result == 0) {
            EXPECT_EQ(parsed.c, c.c) << line;
        }
        EXPECT_EQ(firmware.transcript(), c.transcript) << line;
    }
}

TEST_F(OptionParser, HandsOutParametersAndPositionals)
{
    // "disk1" has no option sign, yet it is the second parameter of /DS and must not count as a
    // positional. That is why "second" lands in slot 1, even with two options between it and
    // "first".
    const Parsed parsed = parse({"first", "/DS:disk0", "disk1", "/C:Vol1", "second"});
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.ds1, "disk0");
    EXPECT_EQ(parsed.ds2, "disk1");
    EXPECT_EQ(parsed.c, "Vol1");
    EXPECT_EQ(parsed.positional[0], "first");
    EXPECT_EQ(parsed.positional[1], "second");

    const Parsed none = parse({"/Y"});
    EXPECT_EQ(none.positional[0], "");
    EXPECT_EQ(none.ds1, "");
}

TEST_F(OptionParser, RequiredOptionMustBeGiven)
{
    std::vector<OptionEntry> options = testOptions();
    // Row 2 is /Q. The line "/Y" is valid in itself, so the result 2 comes from the check for
    // required options alone, which uses the same message as a missing parameter.
    options[2].flags = uefi::kOptionRequired;
    EXPECT_EQ(parse({"/Y"}, options).result, 2);
    EXPECT_EQ(firmware.transcript(), "Missing parameter for [/Q]\n");
    firmware.clearConsole();
    EXPECT_EQ(parse({"/Q"}, options).result, 0);
    EXPECT_EQ(firmware.transcript(), "");
}

class HelpScreen : public ::testing::Test {
protected:
    efisim::UefiFirmware firmware;
    uefitest::ToolHarness harness{firmware};

    // The entries hold plain pointers to their texts, so the caller has to keep those texts alive
    // until this returns.
    void printHelp(std::vector<OptionEntry> options)
    {
        harness.setOptions(std::move(options));
        harness.run([](int, char**) {
            uefi::printHelp();
            return 0;
        });
        EXPECT_EQ(firmware.poolBlocksInUse(), 0u);
    }
};

// The text column starts after the longest label, "[second]", and one space, hence the nine
// columns of indentation. The /cs row appears neither in the usage line nor in the list.
TEST_F(HelpScreen, Golden)
{
    std::vector<OptionEntry> options = testOptions();
    // Long enough to wrap, and with a newline that must start a new indented line. The first line
    // ends after "name" at 77 columns; " may" would bring it to 81.
    options[0].help =
        "Creates a volume with the given name on the selected disks; the name may hold up to sixteen "
        "characters.\nA second line of its own.";
    printHelp(options);
    EXPECT_EQ(firmware.transcript(),
              "Test Tool Banner\n"
              "\n"
              "Tool.efi [/C:vol_name] [/Y] [/Q] [/DS:id1 id2] [first] [second]\n"
              "\n"
              "/C       Creates a volume with the given name on the selected disks; the name\n"
              "         may hold up to sixteen characters.\n"
              "         A second line of its own.\n"
              "/Y       Answer every question with yes.\n"
              "/Q       Quiet.\n"
              "/DS      Two disks.\n"
              "[first]  The first positional.\n"
              "[second] The second positional.\n");
}

// The file name and the first eight options alone need 8 + 8 * 14 = 120 columns, so the usage text
// cannot fit on one line of 80.
TEST_F(HelpScreen, LongUsageLineWrapsUnderTheFileName)
{
    std::vector<OptionEntry> options;
    const char* names[] = {"AAAA", "BBBB", "CCCC", "DDDD", "EEEE", "FFFF", "GGGG", "HHHH", "IIII"};
    for (const char* n : names) {
        options.push_back({n, n == std::string("IIII") ? "[/IIII:xxxxxxxxxxxx]" : "[/XXXXXXX:xx]", "h", 0, 0,
                           nullptr});
    }
    printHelp(options);
    const std::string text = firmware.transcript();
    const size_t start = text.find("Tool.efi");
    const size_t end = text.find("\n\n", start);
    // The usage text runs from the file name to the first blank line.
    const std::string usage = text.substr(start, end - start);
    // The last line has no newline: the search result is then limited to the text's end, so the
    // line is still measured, and `from` moves past the end to stop the loop.
    for (size_t from = 0; from <= usage.size();) {
        const size_t nl = std::min(usage.find('\n', from), usage.size());
        EXPECT_LT(nl - from, 80u) << usage;
        from = nl + 1;
    }
    // Nine spaces are the width of "Tool.efi" and the space after it.
    EXPECT_NE(usage.find("\n         [/"), std::string::npos) << usage;
}

TEST_F(HelpScreen, PausesEveryScreenUnlessTheConsoleHasNoSize)
{
    std::vector<OptionEntry> options;
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        names.push_back("O" + std::to_string(i));
    }
    // A second loop, because the entries point into the strings: adding more names could move the
    // vector's contents and leave earlier pointers dangling.
    for (const auto& n : names) {
        options.push_back({n.c_str(), "", "one line", 0, 0, nullptr});
    }
    firmware.typeKeys("  ");
    printHelp(options);
    // After the key is pressed the prompt is overwritten with blanks between two carriage returns,
    // so the next option starts on a clean line.
    const std::string prompt = "   - Press any key to continue -\r                                \r";
    std::string text = firmware.transcript();
    // The first and last match being the same rules out a second pause; the next check rules out
    // that there was none.
    EXPECT_EQ(text.find(prompt), text.rfind(prompt)) << "one pause for 30 lines";
    EXPECT_NE(text.find("/O23 one line\n" + prompt), std::string::npos) << text;
    // Two keys were typed and one pause took one of them. The run without a console size must
    // leave the other one queued.
    EXPECT_EQ(firmware.keysLeft(), 1u);

    firmware.clearConsole();
    firmware.setConsoleSize(0, 0);
    printHelp(options);
    EXPECT_EQ(firmware.transcript().find("Press any key"), std::string::npos);
    EXPECT_EQ(firmware.keysLeft(), 1u);
}

TEST_F(HelpScreen, ReportsAFailedLineBuffer)
{
    firmware.failAllocation(3);  // the argument vector and the tool name come first
    printHelp(testOptions());
    // The message is the entire output, without banner or usage line, so the buffer has to be
    // obtained before anything is printed. printHelp() also checks that the earlier allocations
    // were freed.
    EXPECT_EQ(firmware.transcript(), " tmp_buf is NULL. Cannot allocate memory. Exit from function.\n");
}

}  // namespace
