/*
 * Records the parsed command line in the running tool's own option table, answers questions from
 * that table and prints the help screen from it. parseCommandLine() sets the given and on flags
 * and stores parameter pointers; the query functions read them back, so they have to run after it.
 * Those pointers lead into argv itself, so the vector must stay alive and unchanged as long as
 * they are read. Nothing here clears the given flag again, so the marks of one parse are still
 * there for the next.
 */
#include "Options.h"

#include <stdarg.h>

#include "Console.h"
#include "Text.h"
#include "ToolContext.h"

namespace uefi {

namespace {

constexpr UINT32 kScreenWidth = 80;
constexpr UINT32 kScreenHeight = 25;

// Decides between option and positional argument, and also ends the collection of an option's
// parameters. A parameter that itself begins with one of these signs therefore has to follow a
// colon, as in "/X:-5".
bool isOptionLead(char c)
{
    return c == '+' || c == '-' || c == '/';
}

// A view of the tool's rows, not a copy, so writing through `rows` changes the tool's table. Rows
// 0 to named-1 are options; rows named to count-1 take positional arguments.
struct Table {
    OptionEntry* rows;
    UINT32 count;
    UINT32 named;
};

// Counts `named` up to the first row without a name: names "A", "B", null, null give count 4 and
// named 2. A named row placed after a nameless one would be treated as positional. Without a tool
// or options the table is empty and the loops over it do nothing.
Table optionTable()
{
    const ToolDescription* tool = toolContext().tool;
    Table table{nullptr, 0, 0};
    if (tool == nullptr || tool->options == nullptr) {
        return table;
    }
    table.rows = tool->options;
    table.count = tool->optionCount;
    while (table.named < table.count && table.rows[table.named].name != nullptr &&
           table.rows[table.named].name[0] != '\0') {
        ++table.named;
    }
    return table;
}

// The lengths are compared first because `name` may run on past `length`: for "/Y+" it points at
// "Y+" with length 1. Without that check an option would also match a longer row name that starts
// the same way.
bool nameMatches(const OptionEntry& row, const char* name, UINTN length)
{
    if (textLength(row.name) != length) {
        return false;
    }
    return (row.flags & kOptionCaseSensitive) != 0 ? textCompareN(row.name, name, length) == 0
                                                    : textCompareNoCaseN(row.name, name, length) == 0;
}

// The search stops at the named rows, which keeps null names away from nameMatches(). Of two
// matching rows the first one wins.
OptionEntry* findNamed(const Table& table, const char* name, UINTN length)
{
    for (UINT32 i = 0; i < table.named; ++i) {
        if (nameMatches(table.rows[i], name, length)) {
            return &table.rows[i];
        }
    }
    return nullptr;
}

int unexpected(const char* argument)
{
    consolePrintf("%s is an unexpected parameter.\n", argument);
    return kParseError;
}

// Hands the argument to the first positional row that is still free, so table order is argument
// order. The row keeps the address of the argv slot, the same shape an option's parameters have.
// With all rows taken, the argument is an error.
int takePositional(const Table& table, char** slot)
{
    for (UINT32 i = table.named; i < table.count; ++i) {
        OptionEntry& row = table.rows[i];
        if ((row.flags & kOptionGiven) == 0) {
            row.flags |= kOptionGiven;
            row.parameters = slot;
            return kParseOk;
        }
    }
    return unexpected(*slot);
}

// Handles the option at argv[*index]; leaves *index on the last argument it used.
int takeOption(const Table& table, int argc, char** argv, int* index)
{
    char* argument = argv[*index];
    const char* name = argument + 1;
    // The name ends at the first sign or colon, so a row name containing one of them could not be
    // matched. "/Vol:12" gives a name length of 3.
    const char* cut = findAnyOf(name, "+-:");
    const UINTN nameLength = cut != nullptr ? static_cast<UINTN>(cut - name) : textLength(name);
    OptionEntry* row = findNamed(table, name, nameLength);
    if (row == nullptr) {
        return unexpected(argument);
    }
    // The first occurrence wins: its flags and parameters stay as they are, and parsing goes on.
    if ((row->flags & kOptionGiven) != 0) {
        consolePrintf("Warning: Option /%s has already been specified and will be ignored.\n", row->name);
        return kParseOk;
    }
    // A leading '-' means off, '+' and '/' mean on. What follows the name overrides this: a colon
    // forces on, and a closing sign decides by itself, so "-Y+" ends up on.
    bool on = argument[0] != '-';
    char* colonText = nullptr;
    if (cut != nullptr) {
        if (*cut == ':') {
            if (row->parameterCount == 0) {
                return unexpected(argument);
            }
            on = true;
            // With nothing after the colon, colonText stays null and the first parameter is taken
            // from the next argument, as if there were no colon.
            if (cut[1] != '\0') {
                colonText = const_cast<char*>(cut + 1);
            }
        } else {
            // "/Y+" or "/Y-": nothing may follow the sign.
            if (cut[1] != '\0') {
                return unexpected(argument);
            }
            on = *cut == '+';
        }
    }
    row->flags = static_cast<UINT16>(row->flags | kOptionGiven);
    row->flags = static_cast<UINT16>(on ? (row->flags | kOptionValueOn) : (row->flags & ~kOptionValueOn));
    if (row->parameterCount == 0) {
        return kParseOk;
    }

    // The parameters are read through the vector itself: the text after the
    // ':' takes the option's own place, so they stay consecutive.
    UINT32 have = 0;
    if (colonText != nullptr) {
        argv[*index] = colonText;
        row->parameters = &argv[*index];
        have = 1;
    } else {
        row->parameters = &argv[*index + 1];
    }
    // Counts off the remaining parameters without copying them. With two parameters, "/C:a b"
    // starts at have = 1 and advances once, leaving *index on "b". The bound is tested before argv
    // is read, and an argument that looks like an option counts as a missing parameter.
    while (have < row->parameterCount) {
        if (*index + 1 >= argc || isOptionLead(argv[*index + 1][0])) {
            consolePrintf("Missing parameter for %s\n", row->usage);
            return kParseError;
        }
        ++*index;
        ++have;
    }
    return kParseOk;
}

}  // namespace

// Stops at the first error, leaving the rows handled so far marked. With the tool name alone it
// returns before the check for required rows, so the caller can treat that case separately.
int parseCommandLine(int argc, char** argv)
{
    if (argc <= 1) {
        return kParseOnlyToolName;
    }
    const Table table = optionTable();
    for (int i = 1; i < argc; ++i) {
        // takeOption() gets the address of i and moves it over the parameters it used, so the loop
        // does not see them again as positional arguments.
        const int result = isOptionLead(argv[i][0]) ? takeOption(table, argc, argv, &i) : takePositional(table, &argv[i]);
        if (result != kParseOk) {
            return result;
        }
    }
    // Required rows can only be judged once all arguments are placed, since options may come in
    // any order. The loop covers positional rows too.
    for (UINT32 i = 0; i < table.count; ++i) {
        const OptionEntry& row = table.rows[i];
        if ((row.flags & kOptionRequired) != 0 && (row.flags & kOptionGiven) == 0) {
            consolePrintf("Missing parameter for %s\n", row.usage);
            return kParseError;
        }
    }
    return kParseOk;
}

// Tells whether the option was present, not whether it was switched on: "/Y-" also answers true.
bool isOptionGiven(const char* name)
{
    const Table table = optionTable();
    const OptionEntry* row = findNamed(table, name, textLength(name));
    return row != nullptr && (row->flags & kOptionGiven) != 0;
}

// Returns 1 for a given row even if it has no parameters. Out arguments beyond the copied count
// are not touched, so callers should preset them.
int getOptionParameters(const char* name, UINT32 count, ...)
{
    const Table table = optionTable();
    const OptionEntry* row = findNamed(table, name, textLength(name));
    if (row == nullptr || (row->flags & kOptionGiven) == 0) {
        return 0;
    }
    const UINT32 copies = count < row->parameterCount ? count : row->parameterCount;
    va_list outs;
    va_start(outs, count);
    for (UINT32 i = 0; i < copies; ++i) {
        // Each out argument is fetched even when it is null, which lets a caller skip one
        // parameter and still receive the next.
        char** out = va_arg(outs, char**);
        if (out != nullptr) {
            *out = row->parameters != nullptr ? row->parameters[i] : nullptr;
        }
    }
    va_end(outs);
    return 1;
}

// Fills all `count` slots, with null where no argument was given, and returns 1 if at least one
// was. out[0] belongs to the first nameless row.
int getPositionalArguments(UINT32 count, char** out)
{
    const Table table = optionTable();
    int any = 0;
    for (UINT32 i = 0; i < count; ++i) {
        const UINT32 index = table.named + i;
        out[i] = nullptr;
        if (index < table.count && (table.rows[index].flags & kOptionGiven) != 0 &&
            table.rows[index].parameters != nullptr) {
            out[i] = *table.rows[index].parameters;
            any = 1;
        }
    }
    return any;
}

// ---- Help screen -------------------------------------------------------------

namespace {

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// Equal length is required, so a help text that merely begins with the marker stays visible.
bool isHidden(const OptionEntry& row)
{
    const char* help = orEmpty(row.help);
    return textLength(help) == textLength(kHiddenHelp) && textCompareN(help, kHiddenHelp, textLength(help)) == 0;
}

bool isEmptyRow(const OptionEntry& row)
{
    return orEmpty(row.name)[0] == '\0' && orEmpty(row.usage)[0] == '\0' && orEmpty(row.help)[0] == '\0';
}

// The text shown in the name column: "/name", or the usage of a nameless row.
UINTN nameColumnText(const OptionEntry& row, char* out, UINTN size)
{
    if (orEmpty(row.name)[0] != '\0') {
        return formatString(out, size, "/%s", row.name);
    }
    return formatString(out, size, "%s", orEmpty(row.usage));
}

// Counts printed lines but pauses only between rows, so a wrapped row is never split by the
// prompt.
class HelpPager {
public:
    explicit HelpPager(bool pauses) : pauses_(pauses) {}

    void line(const char* text)
    {
        consolePrintf("%s\n", text);
        ++lines_;
    }

    void afterRow()
    {
        // The limit is 25 - 2 = 23, so the pause comes once 24 or more lines have been printed
        // since the last one.
        if (!pauses_ || lines_ <= kScreenHeight - 2) {
            return;
        }
        consolePrintf("   - Press any key to continue -");
        waitForKey();
        // The prompt was printed without a newline, so a carriage return and spaces can wipe it
        // before the next row.
        consolePrintf("\r                                \r");
        lines_ = 0;
    }

private:
    bool pauses_;
    UINT32 lines_ = 0;
};

// When the console or its size cannot be determined, the answer is to pause.
bool consoleHasPages()
{
    EFI_SYSTEM_TABLE* st = toolContext().systemTable;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = st != nullptr ? st->ConOut : nullptr;
    if (out == nullptr || out->Mode == nullptr) {
        return true;
    }
    UINTN columns = 0;
    UINTN rows = 0;
    if (efiIsError(out->QueryMode(out, static_cast<UINTN>(out->Mode->Mode), &columns, &rows))) {
        return true;
    }
    // A console that reports no size (a serial capture) never waits for a key.
    return columns != 0 || rows != 0;
}

// `line` is scratch space for the indent and must hold the file name's length plus a terminator.
void printUsageLine(const Table& table, const char* fileName, char* line)
{
    // The line is written in pieces of at most one usage text, so it never
    // needs more than the screen's width.
    const UINTN indent = textLength(fileName);
    UINTN column = indent;
    consolePrintf("%s", fileName);
    for (UINT32 i = 0; i < table.count; ++i) {
        const OptionEntry& row = table.rows[i];
        const char* usage = orEmpty(row.usage);
        if (isHidden(row) || usage[0] == '\0') {
            continue;
        }
        const UINTN length = textLength(usage) + 1;
        // Output stays within 79 columns. With indent 10 and column 70, a usage of 9 characters
        // plus its space would reach 80, so it moves to a new line. The second condition avoids an
        // empty line when a usage is too wide even for a fresh one.
        if (column + length > kScreenWidth - 1 && column > indent) {
            fillBytes(line, ' ', indent);
            line[indent] = '\0';
            consolePrintf("\n%s", line);
            column = indent;
        }
        consolePrintf(" %s", usage);
        column += length;
    }
    consolePrintf("\n\n");
}

// Writes one row: the name column, then the help text wrapped to the rest of
// the screen with continuation lines indented to the column.
void printRow(const OptionEntry& row, UINTN column, char* line, HelpPager& pager)
{
    // printHelp() caps the column at 40, so at least 39 characters remain for help.
    const UINTN room = kScreenWidth - 1 - column;
    UINTN length = nameColumnText(row, line, kScreenWidth + 1);
    if (length >= column) {
        // A name wider than the column stands on a line of its own.
        pager.line(line);
        length = 0;
    }
    fillBytes(line + length, ' ', column - length);
    length = column;
    const char* help = orEmpty(row.help);
    bool wroteAny = false;
    // The wroteAny test lets a row without help text still print its name once.
    while (*help != '\0' || !wroteAny) {
        // One output line: as many words as fit, cut at a newline.
        UINTN take = 0;
        UINTN lastSpace = 0;
        while (help[take] != '\0' && help[take] != '\n' && take < room) {
            if (help[take] == ' ') {
                lastSpace = take;
            }
            ++take;
        }
        // The cut fell inside a word, so the line goes back to the last space. With room 8,
        // "create new volume" breaks after "create". A word longer than the room has no such space
        // and is cut hard.
        if (help[take] != '\0' && help[take] != '\n' && help[take] != ' ' && lastSpace != 0) {
            take = lastSpace;
        }
        copyBytes(line + length, help, take);
        line[length + take] = '\0';
        pager.line(line);
        wroteAny = true;
        help += take;
        // Drops exactly one separator, so two newlines in a row give a blank line. It also moves
        // past a newline when `take` is 0, without which the loop would not end.
        if (*help == '\n' || *help == ' ') {
            ++help;
        }
        fillBytes(line, ' ', column);
        length = column;
    }
}

}  // namespace

// Makes two passes over the rows, one to measure the name column and one to print. Both skip the
// same rows, so a hidden name cannot widen the column.
void printHelp()
{
    ToolContext& ctx = toolContext();
    char* line = static_cast<char*>(poolAllocate(kScreenWidth + 1));
    if (line == nullptr) {
        consolePrintf(" tmp_buf is NULL. Cannot allocate memory. Exit from function.\n");
        return;
    }
    const Table table = optionTable();
    const char* fileName = ctx.tool != nullptr ? orEmpty(ctx.tool->fileName) : "";
    consolePrintf("%s\n\n", ctx.tool != nullptr ? orEmpty(ctx.tool->banner) : "");
    printUsageLine(table, fileName, line);

    UINTN column = 0;
    for (UINT32 i = 0; i < table.count; ++i) {
        if (isHidden(table.rows[i]) || isEmptyRow(table.rows[i])) {
            continue;
        }
        char name[kScreenWidth + 1];
        // The extra 1 is the gap before the help: a longest name of "/Create" gives a column of 8.
        const UINTN length = nameColumnText(table.rows[i], name, sizeof(name)) + 1;
        column = length > column ? length : column;
    }
    // A name column wider than half the screen would leave the help no room.
    column = column < kScreenWidth / 2 ? column : kScreenWidth / 2;

    HelpPager pager(consoleHasPages());
    for (UINT32 i = 0; i < table.count; ++i) {
        if (isHidden(table.rows[i]) || isEmptyRow(table.rows[i])) {
            continue;
        }
        printRow(table.rows[i], column, line, pager);
        pager.afterRow();
    }
    poolFree(line);
}

}  // namespace uefi
