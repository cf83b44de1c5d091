// The boot firmware's log as the driver reads it: the record chain (85 then
// fewer), what ends it, entry lengths, hostile counts and segments, and logs
// written by the stand-in firmware read back the same way its own reader
// reads them.
#include <cstring>
#include <random>
#include <vector>

#include "hw/firmware/PreOsCacheFormat.h"
#include "nvcache_frames/NvcTrace.h"
#include "raid/nvcache/NvcBootLog.h"

namespace nvframes {
namespace {

namespace fw = hbxhw::firmware::preos;

// Builds boot logs in memory in their 512-byte record layout and checks what NvcBootLogReader
// returns for them. bootLog lays out the records and readAll drains a reader into a list of runs,
// so a table case comes down to comparing counts or runs. Other tests step the reader by hand to
// check its counters, feed it random bytes, or compare it with fw::decodeBootLog on logs from
// fw::encodeBootLog.
constexpr ULONG kLimit = 0xFFFF0000;  // the free-key limit of the tests' cache

// The expected counts show length to be in quarter segments, rounded down: 7 gives one segment, 8
// gives two, and anything below 4 gives none.
struct Entry {
    ULONG first;
    USHORT length;
};

// Records as given: each a list of entries, n taken from it unless forced.
std::vector<UCHAR> bootLog(const std::vector<std::vector<Entry>>& records, std::vector<int> forcedN = {}) {
    // The buffer is zeroed at full size, so a record that was not given reads as n 0 and ends the
    // chain.
    std::vector<UCHAR> b(64 * 512, 0);
    for (size_t r = 0; r < records.size(); ++r) {
        UCHAR* rec = b.data() + 512 * r;
        const USHORT n = r < forcedN.size() && forcedN[r] >= 0 ? static_cast<USHORT>(forcedN[r])
                                                               : static_cast<USHORT>(records[r].size());
        std::memcpy(rec, &n, 2);
        // A record is a 2-byte n and 85 entries of 6 bytes, 2 + 6 * 85 = 512, so one entry more
        // would land in the next record.
        for (size_t k = 0; k < records[r].size() && k < 85; ++k) {
            std::memcpy(rec + 2 + 6 * k, &records[r][k].first, 4);
            std::memcpy(rec + 6 + 6 * k, &records[r][k].length, 2);
        }
    }
    return b;
}

std::vector<Entry> entries(ULONG count, ULONG firstSegment) {
    std::vector<Entry> e;
    for (ULONG k = 0; k < count; ++k) e.push_back({firstSegment + 10 * k, 4});
    return e;
}

// bytes is what the reader is told was read, apart from the vector's size, so a case can cut the
// read short while the memory behind it stays valid.
std::vector<NvcSegmentRun> readAll(const std::vector<UCHAR>& log, ULONG limit = kLimit, ULONG bytes = 64 * 512) {
    NvcBootLogReader reader(log.data(), bytes, limit);
    std::vector<NvcSegmentRun> runs;
    NvcSegmentRun run{};
    while (reader.next(&run)) runs.push_back(run);
    return runs;
}

class BootLogTest : public NvcTest {};

TEST_F(BootLogTest, RecordChainAndEntryLengths) {
    const std::vector<Entry> full = entries(85, 0);
    struct Case {
        const char* name;
        std::vector<std::vector<Entry>> records;
        std::vector<int> forcedN;
        size_t runs;
        ULONG bytes;
    } cases[] = {
        {"85 then 3", {full, entries(3, 5000)}, {}, 88, 64 * 512},
        {"85 then 3 then more unread", {full, entries(3, 5000), entries(4, 9000)}, {}, 88, 64 * 512},
        {"first n 0", {{}, entries(3, 5000)}, {}, 0, 64 * 512},
        {"n 86 ends unread", {full, entries(3, 5000)}, {86}, 0, 64 * 512},
        {"second n 0xFFFF", {full, entries(3, 5000)}, {-1, 0xFFFF}, 85, 64 * 512},
        {"85 then 0", {full, {}}, {}, 85, 64 * 512},
        {"read cut after one record", {full, entries(3, 5000)}, {}, 85, 512},
        {"nothing read", {entries(3, 0)}, {}, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readAll(bootLog(c.records, c.forcedN), kLimit, c.bytes).size(), c.runs);
    }

    struct Len {
        USHORT length;
        ULONG segments;  // 0: skipped
    } lens[] = {{0, 0}, {3, 0}, {4, 1}, {7, 1}, {8, 2}, {0xFFFF, 0x3FFF}};
    for (const Len& l : lens) {
        const auto runs = readAll(bootLog({{{100, l.length}}}));
        if (l.segments == 0) {
            EXPECT_TRUE(runs.empty()) << l.length;
        } else {
            ASSERT_EQ(runs.size(), 1u) << l.length;
            EXPECT_EQ(runs[0].first, 100u);
            EXPECT_EQ(runs[0].count, l.segments) << l.length;
        }
    }
}

TEST_F(BootLogTest, SegmentsNeverReachTheFreeKeys) {
    // With length 40 the first entry covers 10 segments but has room for 2 below the limit, so it
    // is cut. The next two start at or above the limit and are skipped, and the reader still goes
    // on to segment 7.
    std::vector<UCHAR> log = bootLog({{{kLimit - 2, 40}, {kLimit, 4}, {0xFFFFFFFF, 0xFFFF}, {7, 4}}});
    NvcBootLogReader r(log.data(), 512, kLimit);
    NvcSegmentRun run{};
    ASSERT_TRUE(r.next(&run));
    EXPECT_EQ(run.first, kLimit - 2);
    EXPECT_EQ(run.count, 2u);
    ASSERT_TRUE(r.next(&run));
    EXPECT_EQ(run.first, 7u);
    EXPECT_FALSE(r.next(&run));
    EXPECT_EQ(r.entriesRead(), 4u);
    EXPECT_EQ(r.entriesSkipped(), 2u);
    EXPECT_EQ(r.entriesCut(), 1u);
}

TEST_F(BootLogTest, PlaceOfTheLogIsChecked) {
    struct Case {
        ULONG nba, sectors;
        bool ok;
    } cases[] = {{0xA0, 64, true}, {0xA0, 65, false}, {0xA0, 0, false}, {0x10, 64, false}, {0xFFFFFFF0, 64, false},
                 {1000 - 64, 64, true}, {1000 - 63, 64, false}};
    // 1000 is the exclusive end: 936 + 64 = 1000 passes and 937 + 64 = 1001 fails. 0xFFFFFFF0 + 64
    // wraps to 0x30 in 32 bits, so a plain 32-bit sum would look in range.
    for (const Case& c : cases) EXPECT_EQ(nvcBootLogPlaceOk(c.nba, c.sectors, 1000), c.ok) << c.nba << " " << c.sectors;
}

TEST_F(BootLogTest, RandomLogsStayWithinTheirBounds) {
    std::mt19937 rng(85);
    std::vector<UCHAR> log(64 * 512);
    for (int run = 0; run < 300; ++run) {
        for (auto& x : log) x = static_cast<UCHAR>(rng());
        // Mostly plausible counts, so that chains get long.
        for (ULONG r = 0; r < 64; ++r) {
            // Two random bytes give an n of 85 or less in just 86 of 65536 cases, so without this
            // a chain would usually end at its first record.
            if (rng() % 8) log[512 * r] = 85, log[512 * r + 1] = 0;
        }
        const ULONG limit = 1 + rng() % 100000;
        NvcBootLogReader reader(log.data(), static_cast<ULONG>(log.size()), limit);
        NvcSegmentRun s{};
        ULONG runs = 0;
        while (reader.next(&s)) {
            ASSERT_LT(s.first, limit);
            ASSERT_GE(s.count, 1u);
            // The sum is made in 64 bits so that a bad count cannot wrap and slip under the limit.
            ASSERT_LE(static_cast<ULONG64>(s.first) + s.count, limit);
            ++runs;
        }
        ASSERT_LE(reader.recordsRead(), 64u);
        ASSERT_LE(reader.entriesRead(), 64u * 85);
        ASSERT_EQ(runs + reader.entriesSkipped(), reader.entriesRead());
    }
}

// Logs the stand-in firmware writes, read by both readers.
TEST_F(BootLogTest, FirmwareWrittenLogsReadTheSame) {
    std::vector<std::vector<fw::SegmentRun>> logs = {
        {},
        {{10, 1}},
        {{0, 2}, {100, 0x3FFF}, {5, 3}},
    };
    std::vector<fw::SegmentRun> many;
    for (uint32_t k = 0; k < 88; ++k) many.push_back({1000 + 7 * k, 1 + k % 5});
    logs.push_back(many);
    std::vector<fw::SegmentRun> tooMany;
    // This is ten runs more than 64 records of 85 entries can hold, so kept has to tell how many
    // went in.
    for (uint32_t k = 0; k < 64 * 85 + 10; ++k) tooMany.push_back({k * 3, 1});
    logs.push_back(tooMany);

    for (const auto& runs : logs) {
        SCOPED_TRACE(runs.size());
        size_t kept = 0;
        const std::vector<uint8_t> log = fw::encodeBootLog(runs, 64, &kept);
        const std::vector<fw::SegmentRun> theirs = fw::decodeBootLog(log);
        std::vector<UCHAR> bytes(log.begin(), log.end());
        // Padding gives the reader a real buffer even for a very short log, while the length
        // passed stays the encoder's own.
        bytes.resize(std::max<size_t>(bytes.size(), 512), 0);
        const std::vector<NvcSegmentRun> ours = readAll(bytes, kLimit, static_cast<ULONG>(log.size()));
        ASSERT_EQ(ours.size(), theirs.size());
        ASSERT_EQ(ours.size(), kept);
        for (size_t i = 0; i < ours.size(); ++i) {
            EXPECT_EQ(ours[i].first, theirs[i].first) << i;
            EXPECT_EQ(ours[i].count, theirs[i].count) << i;
            EXPECT_EQ(ours[i].first, runs[i].first) << i;
            EXPECT_EQ(ours[i].count, runs[i].count) << i;
        }
    }
}

}  // namespace
}  // namespace nvframes
