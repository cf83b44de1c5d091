/*
 * Calls the driver's event log writers and compares the entries recorded by EventLog::current()
 * with the expected text, string count, size and raw bytes. Strings reach the writers as a range
 * of wide string pointers, as an ANSI text that is converted and split, or as a format with its
 * arguments. The operating mode is fixed when the fixture is constructed, so the modes in which
 * nothing is written have fixtures of their own. Entries accumulate within a test until the log is
 * cleared, so later counts build on earlier ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "ServicesFixture.h"
#include "os/eventlog/EventLog.h"
#include "platform/EventLogWriter.h"

using hbxos::EventLog;
using services_test::ServicesTest;

namespace {

std::u16string chars(size_t n, char16_t c = u'x') { return std::u16string(n, c); }

void writeOne(ULONG id, const std::u16string& s) {
    // The writer takes a begin and an end pointer, so strings + 1 closes a range of one string.
    const WCHAR* strings[1] = {s.c_str()};
    writeEventLogEntry(id, strings, strings + 1);
}

class EventLogTest : public ServicesTest {
protected:
    explicit EventLogTest(OperatingMode mode = OperatingMode::Normal) : ServicesTest({}, mode) {}
    const std::vector<hbxos::EventLogEntry>& entries() { return EventLog::current().entries(); }
};

TEST_F(EventLogTest, NinetyThreeCharactersFitNinetyFourAreDropped) {
    writeOne(kEventNotice, chars(93));
    ASSERT_EQ(entries().size(), 1u);
    // 52 bytes plus 94 characters of 2 bytes, the terminator included, make exactly 240. One
    // character more would need 242, and that entry is dropped, not cut.
    EXPECT_EQ(entries()[0].size, 240u);
    EXPECT_EQ(entries()[0].strings[0], std::string(93, 'x'));
    writeOne(kEventNotice, chars(94));
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(EventLog::current().outstanding(), 0u);
}

TEST_F(EventLogTest, EntryCarriesTheMessageAndItsInsertions) {
    std::u16string volume = u"Volume0", lba = u"1024", disk = u"2", pba = u"4096";
    const WCHAR* strings[] = {volume.c_str(), lba.c_str(), disk.c_str(), pba.c_str()};
    writeEventLogEntry(kEventPatrolError, strings, strings + 4);
    ASSERT_EQ(entries().size(), 1u);
    const auto& e = entries()[0];
    EXPECT_EQ(e.problem, "");
    EXPECT_EQ(e.code, kEventPatrolError);
    EXPECT_EQ(e.severity, "warning");
    EXPECT_EQ(e.numberOfStrings, 4);
    EXPECT_EQ(e.ioObject, &services_test::gDriverObject);
    EXPECT_EQ(e.text,
              "Tavix\xC2\xAE HBXe Read Patrol detected error on RAID Volume Volume0 at LBA 1024 on Member Disk 2 at "
              "PBA 4096\r\n");
    // Each string costs its length plus a terminator, times 2: Volume0 takes 16, 1024 takes 10, 2
    // takes 4 and 4096 takes 10, which gives 92 with the fixed 52.
    EXPECT_EQ(e.size, 52u + 16 + 10 + 4 + 10);
}

TEST_F(EventLogTest, CountsOnlyTheStringsCopiedAndZeroesTheWholeEntry) {
    std::u16string a = u"first", c = u"third";
    // The null pointer ends the copying: the third string is neither copied nor counted, though
    // its 12 bytes are still part of the size.
    const WCHAR* strings[] = {a.c_str(), nullptr, c.c_str()};
    writeEventLogEntry(kEventBadBlocks, strings, strings + 3);
    ASSERT_EQ(entries().size(), 1u);
    const auto& e = entries()[0];
    EXPECT_EQ(e.problem, "");
    EXPECT_EQ(e.numberOfStrings, 1);
    EXPECT_EQ(e.strings, (std::vector<std::string>{"first"}));
    // Sized for both strings, but everything after the copied one is zero.
    EXPECT_EQ(e.size, 52u + 12 + 12);
    // The strings begin at offset 48 and the copied one fills 12 bytes with its terminator, so
    // bytes 60 to 75 of the 76 must be zero.
    for (size_t i = 48 + 12; i < e.size; ++i) EXPECT_EQ(e.raw[i], 0) << i;
    for (size_t i = 16; i < 48; ++i) EXPECT_EQ(e.raw[i], 0) << i;  // UniqueErrorValue .. DumpData
}

TEST_F(EventLogTest, AnsiTextIsConvertedAtPassiveLevelOnly) {
    writeEventLogAnsi(kEventNotice, "Cache mode changed to Performance");
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].text, "Cache mode changed to Performance.\r\n");

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    writeEventLogAnsi(kEventNotice, "not at DISPATCH_LEVEL");
    KeLowerIrql(old);
    EXPECT_EQ(entries().size(), 1u);

    // A text that cannot be converted gives an entry without strings, and says so.
    writeEventLogAnsi(kEventNotice, std::string(300, 'a').c_str());
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_EQ(entries()[1].numberOfStrings, 0);
    EXPECT_EQ(entries()[1].problem, "");
    writeEventLogAnsi(kEventNotice, nullptr);
    ASSERT_EQ(entries().size(), 3u);
    EXPECT_EQ(entries()[2].numberOfStrings, 0);
}

// An ANSI text longer than one entry holds goes out whole, in consecutive entries of the
// message, cut between words where a word ends in the second half of an entry.
TEST_F(EventLogTest, AnsiTextLongerThanAnEntryIsSplitAcrossEntries) {
    const std::string notice =
        "Power mode change detected, HBX DLRM deactivated as the new mode (4) is higher than "
        "PoEffectivePowerModeBalanced.";
    const std::string unbroken(200, 'z');
    // 93 characters fill an entry, so 200 without a space give 93, 93 and 14. The notice is cut
    // after 83 characters, since its last word would run past 93, and the space at the cut goes
    // into neither piece.
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> pieces;
    } rows[] = {
        {"fits", std::string(93, 'y'), {std::string(93, 'y')}},
        {"one over", std::string(94, 'y'), {std::string(93, 'y'), "y"}},
        {"between words", notice,
         {"Power mode change detected, HBX DLRM deactivated as the new mode (4) is higher than",
          "PoEffectivePowerModeBalanced."}},
        {"no word ends", unbroken, {std::string(93, 'z'), std::string(93, 'z'), std::string(14, 'z')}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EventLog::current().clear();
        writeEventLogAnsi(kEventNotice, r.text.c_str());
        ASSERT_EQ(entries().size(), r.pieces.size());
        for (size_t i = 0; i < r.pieces.size(); ++i) {
            EXPECT_EQ(entries()[i].code, kEventNotice);
            EXPECT_EQ(entries()[i].problem, "");
            ASSERT_EQ(entries()[i].strings.size(), 1u);
            EXPECT_EQ(entries()[i].strings[0], r.pieces[i]);
            EXPECT_LE(entries()[i].size, 240u);
        }
    }
}

TEST_F(EventLogTest, FormattedTextFollowsTheWideFormatterAndIsCut) {
    // In this formatter %S and %hs take a narrow string, while %s takes a wide one.
    writeEventLogFormatted(kEventWarning, u"Migration of %s to RAID %d at %u%% (%S, 0x%08X, %I64u)", u"Vol1", 5, 42u,
                           "ansi", 0xBEEFu, 1ull << 40);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].strings[0], "Migration of Vol1 to RAID 5 at 42% (ansi, 0x0000BEEF, 1099511627776)");

    // 119 characters are kept; the entry would then be too large and is dropped.
    writeEventLogFormatted(kEventFailure, u"%s", chars(200).c_str());
    // 52 bytes plus 120 characters of 2 bytes would be 292, over the 240 that still fit.
    EXPECT_EQ(entries().size(), 1u);
    WCHAR out[120];
    // The lambda is variadic because formatWide takes a va_list. The result counts characters
    // without the terminator: a buffer of 120 gives 119 and keeps the last place for the zero.
    auto format = [&](const WCHAR* f, ...) {
        va_list args;
        va_start(args, f);
        ULONG n = formatWide(out, 120, f, args);
        va_end(args);
        return n;
    };
    EXPECT_EQ(format(u"%s", chars(200).c_str()), 119u);
    EXPECT_EQ(out[119], 0);
    format(u"[%-5d|%5s|%.2s|%c|%hs|%lld]", -3, u"ab", u"xyz", u'Q', "n", -9000000000ll);
    EXPECT_EQ(std::u16string(out), u"[-3   |   ab|xy|Q|n|-9000000000]");
}

class SafeEventLogTest : public EventLogTest {
protected:
    SafeEventLogTest() : EventLogTest(OperatingMode::Safe) {}
};

TEST_F(SafeEventLogTest, SafeModeWritesNothing) {
    writeOne(kEventNotice, u"text");
    writeEventLogAnsi(kEventNotice, "text");
    writeEventLogFormatted(kEventNotice, u"%d", 1);
    EXPECT_TRUE(entries().empty());
}

class CrashdumpEventLogTest : public EventLogTest {
protected:
    CrashdumpEventLogTest() : EventLogTest(OperatingMode::CrashdumpHibernate) {}
};

TEST_F(CrashdumpEventLogTest, CrashdumpModeWritesNothing) {
    writeOne(kEventNotice, u"text");
    writeEventLogAnsi(kEventNotice, "text");
    EXPECT_TRUE(entries().empty());
}

}  // namespace
