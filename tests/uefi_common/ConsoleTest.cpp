// The tools' printf, console colours and key prompts, on the stand-in firmware.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ToolHarness.h"
#include "common/Console.h"

namespace {

using uefi::formatString;

// The call to format is kept as a closure because the rows pass different numbers and types of
// arguments, which no single argument field could hold. `what` is printed when a row fails.
struct FormatCase {
    const char* what;
    std::function<std::string()> format;
    const char* expected;
};

// Formats into a local buffer of one console line and returns a copy, so a closure can hand the
// text out after the buffer is gone. Longer text comes back cut to what the buffer holds.
std::string fmt(const char* format, auto... args)
{
    char buffer[uefi::kConsoleLineSize];
    formatString(buffer, sizeof(buffer), format, args...);
    return buffer;
}

// The rows pin down where this formatter differs from the C library's printf: a text width pads on
// the right, %x prints capital digits, %5X fills with zeros without being asked, and a newline
// becomes CR LF whether it stands in the format or in an argument. Since 'l' does not widen an
// argument, a 64-bit value has to be passed as two 32-bit halves: 0x1 and 0xABCD give
// 000000010000ABCD.
TEST(FormatString, Conversions)
{
    // %r prints a status by name, or in hexadecimal when it has none; the error bit is then left
    // out, so efiError(0x25) gives "25". %R expects a single bit per level: 4 is Raid5, but 3 has
    // two bits set and gives RaidInvalidLevel.
    const FormatCase cases[] = {
        {"width pads text on the right", [] { return fmt("%5s|", "ab"); }, "ab   |"},
        {"zero-filled hex", [] { return fmt("%08x", 0x1fu); }, "0000001F"},
        {"%X fills with zeros", [] { return fmt("%5X", 0x1fu); }, "0001F"},
        {"negative", [] { return fmt("%d", -5); }, "-5"},
        {"unsigned of negative", [] { return fmt("%u", -5); }, "4294967291"},
        {"left-justified", [] { return fmt("%-5d|", 42); }, "42   |"},
        {"zero fill keeps the sign first", [] { return fmt("%05d", -5); }, "-0005"},
        {"precision over width fills with zeros", [] { return fmt("%.3d", 7); }, "007"},
        {"space fill", [] { return fmt("%4u", 7u); }, "   7"},
        {"'l' has no effect", [] { return fmt("%ld.%ldGB", 931u, 5u); }, "931.5GB"},
        {"64-bit value as two halves", [] { return fmt("%08lx%08lx", 0x1u, 0xABCDu); }, "000000010000ABCD"},
        {"precision cuts text", [] { return fmt("%.2s", "abcdef"); }, "ab"},
        {"null text", [] { return fmt("%s", static_cast<const char*>(nullptr)); }, "<null string>"},
        {"character and percent", [] { return fmt("%c%%", 'Q'); }, "Q%"},
        {"newline in the format", [] { return fmt("a\nb"); }, "a\r\nb"},
        {"newline in a text", [] { return fmt("%s", "x\ny"); }, "x\r\ny"},
        {"unknown conversion ends the text", [] { return fmt("ab%qcd", 1); }, "ab"},
        {"status name", [] { return fmt("%r", EFI_INVALID_PARAMETER); }, "EFI_INVALID_PARAMETER"},
        {"success", [] { return fmt("%r", EFI_SUCCESS); }, "EFI_SUCCESS"},
        {"last warning", [] { return fmt("%r", EFI_WARN_BUFFER_TOO_SMALL); }, "EFI_WARN_BUFFER_TOO_SMALL"},
        {"last error", [] { return fmt("%r", EFI_PROTOCOL_ERROR); }, "EFI_PROTOCOL_ERROR"},
        {"error without a name", [] { return fmt("%r", efiError(0x25)); }, "25"},
        {"warning without a name", [] { return fmt("%r", EFI_STATUS{5}); }, "5"},
        {"level names", [] { return fmt("%R %R %R %R %R %R", 1u, 2u, 4u, 8u, 16u, 32u); },
         "Raid0 Raid1 Raid5 Raid10 RaidYVN RaidSDR0"},
        {"two bits are no level", [] { return fmt("%R", 3u); }, "RaidInvalidLevel"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.format(), c.expected) << c.what;
    }
}

TEST(FormatString, NeverWritesPastTheBuffer)
{
    char buffer[8];
    // The fill makes a write beyond the stated size visible, as the real array is larger than the
    // 4 bytes the formatter is told about.
    std::memset(buffer, 'Z', sizeof(buffer));
    // Of the 4 bytes one goes to the terminator, so "abc" fits and the result is 3: the characters
    // stored, not the length the full text would have had.
    EXPECT_EQ(formatString(buffer, 4, "%s\n", "abcdef"), 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'Z');
    // A line end that does not fit whole is cut like any text.
    EXPECT_EQ(fmt("%s", std::string(254, 'x').c_str()) .size(), 254u);
    // Room for two characters and the terminator: the CR of the expanded newline still fits and
    // the LF is dropped.
    char small[3];
    formatString(small, sizeof(small), "a\n");
    EXPECT_STREQ(small, "a\r");
}

class ConsoleOnFirmware : public ::testing::Test {
protected:
    // Must be declared before the harness, which is constructed with a reference to it; members
    // are built in this order and destroyed in reverse.
    efisim::UefiFirmware firmware;
    uefitest::ToolHarness harness{firmware};

    // Runs `body` as the main function of a tool and then checks that the whole run, start and
    // exit included, has given back its pool memory.
    void inTool(std::function<void()> body)
    {
        harness.run([&](int, char**) {
            body();
            return 0;
        });
        EXPECT_EQ(firmware.poolBlocksInUse(), 0u);
    }
};

TEST_F(ConsoleOnFirmware, PrintfWritesCrLfAndCutsAt255Characters)
{
    inTool([] {
        uefi::consolePrintf("one\ntwo %d\n", 2);
        // The limit holds for one print, so the 300 characters are cut to 255 while the text
        // printed before them stays whole.
        uefi::consolePrintf("%s", std::string(300, 'x').c_str());
    });
    EXPECT_EQ(firmware.consoleText(), "one\r\ntwo 2\r\n" + std::string(255, 'x'));
}

TEST_F(ConsoleOnFirmware, ColourMarkersChangeTheAttributeAndEveryWriteRestoresSeven)
{
    inTool([this] {
        // The byte after 0xF0 is the new attribute. 0x0C appears as <0C>, while 0xE2 appears as
        // <02>, so its upper three bits do not reach the console.
        uefi::consolePrintf("a\xF0\x0C" "red\xF0\xE2" "green\n");
        // Every write leaves the console at attribute 7 ...
        EXPECT_EQ(firmware.consoleAttribute(), 7u);
        // ... but the tool's own attribute carries over to the next print.
        uefi::consolePrintf("still");
        // Attribute 7 closes the open colour and gets no tag of its own in the transcript. The
        // last 0xF0 has no byte after it and must print nothing.
        uefi::consolePrintf("\xF0\x07" "plain\xF0");
    });
    EXPECT_EQ(firmware.transcript(), "a<0C>red</0C><02>green\nstill</02>plain");
    EXPECT_EQ(firmware.consoleAttribute(), 7u);
}

TEST_F(ConsoleOnFirmware, OutputFallsBackToTheLocatedProtocolAndIsSilentWithoutOne)
{
    firmware.removeConsoleOutput(false);
    inTool([] { uefi::consolePrintf("located\n"); });
    EXPECT_EQ(firmware.transcript(), "located\n");

    // Without this the text of the first half would still be in the transcript and the comparison
    // with "" would fail.
    firmware.clearConsole();
    firmware.removeConsoleOutput(true);
    inTool([] { uefi::consolePrintf("nowhere\n"); });
    EXPECT_EQ(firmware.transcript(), "");
}

TEST_F(ConsoleOnFirmware, AskYesNoTakesOnlyItsKeys)
{
    struct Case {
        std::string keys;
        UINT16 scan;  // a key with a scan code typed after `keys`
        bool yes;
        // Keys that must still be queued after the answer, showing that the prompt reads no
        // further than it needs.
        size_t keysLeft;
    };
    const Case cases[] = {
        {"Y", 0, true, 0},
        {"y", 0, true, 0},
        {"N", 0, false, 0},
        {"n", 0, false, 0},
        {"", kEfiScanEscape, false, 0},
        {"xq1Yn", 0, true, 1},  // other keys are ignored; the answer ends the wait
        {"", 0, false, 0},      // no key can come: no, rather than waiting for ever
    };
    for (const auto& c : cases) {
        firmware.clearConsole();
        firmware.typeKeys(c.keys);
        if (c.scan != 0) {
            firmware.typeKey(c.scan, 0);
        }
        // Starts as the opposite of the expected answer, so a body that never ran cannot pass by
        // chance.
        bool answer = !c.yes;
        inTool([&] { answer = uefi::askYesNo(); });
        EXPECT_EQ(answer, c.yes) << c.keys;
        EXPECT_EQ(firmware.keysLeft(), c.keysLeft) << c.keys;
        // The prompt ends its line in all cases, even when no key could come.
        EXPECT_EQ(firmware.transcript(), "\n") << c.keys;
        // A key left over would answer the next row's question. After "xq1Yn" the 'n' is still
        // queued and is consumed here.
        while (firmware.keysLeft() != 0) {
            inTool([] { uefi::waitForKey(); });
        }
    }
}

// The scan code goes into the upper 16 bits and the character into the lower ones: scan code 0x17
// gives 0x170000 and 'A' gives 0x41.
TEST_F(ConsoleOnFirmware, WaitForKeyPacksScanCodeAndCharacter)
{
    firmware.typeKey(0x17, 0);
    firmware.typeKey(0, u'A');
    UINT32 first = 0;
    UINT32 second = 0;
    // Starts at 1 so that the 0 expected for an empty key queue has to come from the call.
    UINT32 none = 1;
    inTool([&] {
        first = uefi::waitForKey();
        second = uefi::waitForKey();
        none = uefi::waitForKey();
    });
    EXPECT_EQ(first, 0x170000u);
    EXPECT_EQ(second, static_cast<UINT32>('A'));
    EXPECT_EQ(none, 0u);
}

}  // namespace
