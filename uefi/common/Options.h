// The tools' command line: a table of options, the parser that fills it and
// the help screen printed from it.
#pragma once

#include <efi/Efi.h>

namespace uefi {

constexpr UINT16 kOptionCaseSensitive = 0x1;
constexpr UINT16 kOptionRequired = 0x2;
constexpr UINT16 kOptionValueOn = 0x4;
constexpr UINT16 kOptionGiven = 0x8;

// A help text that keeps its row off the help screen.
inline constexpr const char* kHiddenHelp = "##HIDE##";

// One row of a tool's option table. Rows with a name come first; the rows after
// them take the positional arguments in order.
struct OptionEntry {
    const char* name;
    const char* usage;
    const char* help;
    UINT16 parameterCount;
    UINT16 flags;
    // Where the row's parameters start in the argument vector; null until the
    // row is given with parameters.
    char** parameters;
};

enum ParseResult : int { kParseOk = 0, kParseOnlyToolName = 1, kParseError = 2 };

// Uses the option table of the running tool (shellEntry's description).
int parseCommandLine(int argc, char** argv);
bool isOptionGiven(const char* name);
// Copies up to min(count, the row's parameter count) parameter pointers into
// the `char**` out arguments; 1 when the row was given, else 0.
int getOptionParameters(const char* name, UINT32 count, ...);
int getPositionalArguments(UINT32 count, char** out);
void printHelp();

}  // namespace uefi
