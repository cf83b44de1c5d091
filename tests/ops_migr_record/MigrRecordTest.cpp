// The general migration's record as it comes back from the disks: what is
// taken, what is passed over, and where its temporary area may lie.
#include <gtest/gtest.h>
#include <string.h>

#include "raid/config/ArrayExtents.h"
#include "raid/ops/MigrRecord.h"

namespace {

// Builds migration records from one fixed expectation, spoils or ages them, and checks what the
// record functions make of them. Records go through encoding into a sector image and back, through
// the field-by-field check, and through the choice between two stored copies, which decodes and
// checks by itself. Separate tests give the temporary area and the record sector to their range
// checks, together with the extents volumes occupy. The tests share only the constants and the two
// builders below, so each one changes its own copy.
constexpr ULONG kFamily = 0x1234ABCD;
constexpr ULONG64 kSmallest = 1000000;
// The reserved area begins at this sector. It is derived from the smallest member's size, so
// changing one constant moves the other and the expectation built from it.
constexpr ULONG64 kBase = kSmallest - kCfgReservedSectors;

// Value initialisation leaves the remaining fields zero, among them the original family and the
// new size limit. Tests that need those set them on their own copy.
MigrRecordExpect expectAscending() {
    MigrRecordExpect e{};
    e.family = kFamily;
    e.totalChunks = 1000;
    e.chunkSectors = 512;
    e.memberSectorsPerChunk = 256;
    e.ascending = 1;
    e.newSize = 512000;
    e.temporaryStart = kBase;
    return e;
}

// Copies the expectation's geometry, so the result passes the check as long as chunk and phase fit
// the walk. The disk index and new member address stay zero.
MigrRecordFields recordFor(const MigrRecordExpect& e, ULONG64 chunk, ULONG phase) {
    MigrRecordFields f{};
    f.phase = phase;
    f.chunk = chunk;
    // Goes through the mapping because an array whose family is 0 is recorded with a marker
    // instead of 0.
    f.family = migrRecordFamily(e.family);
    f.ascending = e.ascending;
    f.chunkSectors = e.chunkSectors;
    f.memberSectorsPerChunk = e.memberSectorsPerChunk;
    f.temporaryStart = e.temporaryStart;
    f.totalChunks = e.totalChunks;
    f.newSize = e.newSize;
    // The two checkpoint values do not come from the expectation. They differ in both halves, so
    // the layout test can tell them apart at their byte offsets.
    f.checkpointFirst = 77;
    f.checkpointLast = 0x1'0000'0001ull;
    return f;
}

// Each wide value gets different low and high halves, so a half that is swapped or dropped shows.
// For chunk 0x2'0000'0007 byte 4 holds the 7 and byte 48 the 2, which means the halves are not
// adjacent on disk.
TEST(MigrRecordLayoutTest, FieldsSitAtTheirOffsetsAndComeBack) {
    MigrRecordFields f = recordFor(expectAscending(), 0x2'0000'0007ull, MigrPhase::InTemporaryArea);
    f.temporaryStart = 0x3'0000'0011ull;
    f.newMemberLba = 0x4'0000'0022ull;
    f.newSize = 0x5'0000'0033ull;
    f.diskIndex = 2;
    UCHAR sector[kMigrRecordBytes];
    // Filled with a nonzero pattern first, so a byte the encoder does not write would still read
    // 0xEE. The check on byte 511 relies on this.
    memset(sector, 0xEE, sizeof sector);
    encodeMigrRecord(f, sector);
    // A few bytes where a reader on another system looks for them.
    EXPECT_EQ(sector[0], 1);
    EXPECT_EQ(sector[4], 7);
    EXPECT_EQ(sector[48], 2);
    // The family is stored low byte first: 0x1234ABCD puts 0xCD at its first byte.
    EXPECT_EQ(sector[8], 0xCD);
    EXPECT_EQ(sector[12], 1);
    EXPECT_EQ(sector[24], 0x11);
    EXPECT_EQ(sector[52], 3);
    EXPECT_EQ(sector[56], 4);
    EXPECT_EQ(sector[40], 5);
    EXPECT_EQ(sector[216], 77);
    EXPECT_EQ(sector[228], 1);
    EXPECT_EQ(sector[511], 0);  // working bytes are not left as they were

    const MigrRecordFields large = decodeMigrRecord(sector, true);
    EXPECT_EQ(large.chunk, f.chunk);
    EXPECT_EQ(large.temporaryStart, f.temporaryStart);
    EXPECT_EQ(large.newMemberLba, f.newMemberLba);
    EXPECT_EQ(large.newSize, f.newSize);
    EXPECT_EQ(large.checkpointLast, f.checkpointLast);

    // Without a large member the high halves are not the array's.
    const MigrRecordFields small = decodeMigrRecord(sector, false);
    EXPECT_EQ(small.chunk, 7u);
    EXPECT_EQ(small.temporaryStart, 0x11u);
    EXPECT_EQ(small.newMemberLba, 0x22u);
    // Unlike the other three, the new size keeps its high half, so 0x5'0000'0033 comes back whole
    // in both layouts.
    EXPECT_EQ(small.newSize, f.newSize);
}

// A descending walk that has finished chunk 0 stores the value before the first chunk. Decoding
// without high halves must still give that same value, or a finished walk would look like a chunk
// far out of range.
TEST(MigrRecordLayoutTest, ADescendingWalkBelowZeroReadsAsDoneInBothLayouts) {
    MigrRecordExpect e = expectAscending();
    e.ascending = 0;
    UCHAR sector[kMigrRecordBytes];
    encodeMigrRecord(recordFor(e, kMigrChunkBeforeFirst, MigrPhase::NextChunk), sector);
    for (bool large : {false, true}) {
        const MigrRecordFields f = decodeMigrRecord(sector, large);
        EXPECT_EQ(f.chunk, kMigrChunkBeforeFirst);
        EXPECT_EQ(checkMigrRecord(f, e), MigrRecordFault::None);
    }
}

// One field changed at a time; every change but the working values must be
// noticed with its own fault.
TEST(MigrRecordCheckTest, EachFieldThatDoesNotFitTheMigrationIsCaught) {
    // The change is a plain function pointer, so the lambdas in the table must not capture
    // anything.
    struct Case {
        const char* what;
        void (*change)(MigrRecordFields&);
        MigrRecordFault fault;
    };
    // With 1000 chunks, 0 to 999 can be moved and 1000 means the walk is done. Chunk 1000 is
    // therefore good in phase 0 but not in phase 1, where a real chunk must lie in the temporary
    // area. Some rows also fix which fault is reported: a blank sector is wrong in its geometry
    // too but gives Family, and total 2000 with chunk 1500 gives Geometry although 1500 is also
    // past the expected end.
    const Case cases[] = {
        {"as written", [](MigrRecordFields&) {}, MigrRecordFault::None},
        {"working disk index", [](MigrRecordFields& f) { f.diskIndex = 5; }, MigrRecordFault::None},
        {"last chunk in the temporary area", [](MigrRecordFields& f) { f.chunk = 999; f.phase = 1; },
         MigrRecordFault::None},
        {"walk done", [](MigrRecordFields& f) { f.chunk = 1000; }, MigrRecordFault::None},
        {"another array", [](MigrRecordFields& f) { f.family = 0x55555555; }, MigrRecordFault::Family},
        {"blank sector", [](MigrRecordFields& f) { f = MigrRecordFields{}; }, MigrRecordFault::Family},
        {"marker while the array has a family", [](MigrRecordFields& f) { f.family = kMigrFamilyMarker; },
         MigrRecordFault::Family},
        {"phase 2", [](MigrRecordFields& f) { f.phase = 2; }, MigrRecordFault::Phase},
        {"phase all ones", [](MigrRecordFields& f) { f.phase = 0xFFFFFFFF; }, MigrRecordFault::Phase},
        {"chunk past the end", [](MigrRecordFields& f) { f.chunk = 1001; }, MigrRecordFault::Chunk},
        {"end chunk in the temporary area", [](MigrRecordFields& f) { f.chunk = 1000; f.phase = 1; },
         MigrRecordFault::Chunk},
        {"chunk far away", [](MigrRecordFields& f) { f.chunk = 0x7FFFFFFF; }, MigrRecordFault::Chunk},
        {"below zero ascending", [](MigrRecordFields& f) { f.chunk = kMigrChunkBeforeFirst; },
         MigrRecordFault::Chunk},
        {"total", [](MigrRecordFields& f) { f.totalChunks = 2000; f.chunk = 1500; }, MigrRecordFault::Geometry},
        {"chunk size", [](MigrRecordFields& f) { f.chunkSectors = 256; }, MigrRecordFault::Geometry},
        {"member sectors", [](MigrRecordFields& f) { f.memberSectorsPerChunk = 128; }, MigrRecordFault::Geometry},
        {"direction", [](MigrRecordFields& f) { f.ascending = 0; }, MigrRecordFault::Geometry},
        {"new size", [](MigrRecordFields& f) { f.newSize += 2048; }, MigrRecordFault::Geometry},
        {"temporary area inside a volume", [](MigrRecordFields& f) { f.temporaryStart = 4096; },
         MigrRecordFault::TemporaryArea},
        {"temporary area over the metadata", [](MigrRecordFields& f) { f.temporaryStart = kSmallest - 2; },
         MigrRecordFault::TemporaryArea},
    };
    const MigrRecordExpect e = expectAscending();
    for (const Case& c : cases) {
        // Rebuilt for each case so changes do not add up. Chunk 10 lies well inside the walk, so
        // only the change can cause a fault.
        MigrRecordFields f = recordFor(e, 10, MigrPhase::NextChunk);
        c.change(f);
        EXPECT_EQ(checkMigrRecord(f, e), c.fault) << c.what;
    }
}

TEST(MigrRecordCheckTest, FamilyZeroUsesTheMarkerAndAnOriginalFamilyIsStillOurs) {
    MigrRecordExpect e = expectAscending();
    e.family = 0;
    MigrRecordFields f = recordFor(e, 3, MigrPhase::NextChunk);
    EXPECT_EQ(f.family, kMigrFamilyMarker);
    EXPECT_EQ(checkMigrRecord(f, e), MigrRecordFault::None);
    f.family = 0;  // a zeroed sector never passes for an array without family
    // The expectation's original family is also 0 here, so an unset original family must not count
    // as a match for a zero in the record.
    EXPECT_EQ(checkMigrRecord(f, e), MigrRecordFault::Family);

    e = expectAscending();
    // The array's current family stays as it was. The record is accepted through the second,
    // original family alone.
    e.originalFamily = 0x0BADF00D;
    f = recordFor(e, 3, MigrPhase::NextChunk);
    f.family = 0x0BADF00D;
    EXPECT_EQ(checkMigrRecord(f, e), MigrRecordFault::None);
}

// A resume knows the new layout but not the new size: the record's is taken
// when it is a size that layout can hold.
TEST(MigrRecordCheckTest, AResumeTakesTheRecordsNewSizeWithinTheNewLayout) {
    MigrRecordExpect e = expectAscending();
    // Zero stands for a size not known yet. The check then uses the limit instead of equality, and
    // the limit itself is included: 600000 passes, 600001 does not.
    e.newSize = 0;
    e.newSizeLimit = 600000;
    const struct {
        ULONG64 size;
        MigrRecordFault fault;
    } cases[] = {
        {512000, MigrRecordFault::None},
        {600000, MigrRecordFault::None},
        {600001, MigrRecordFault::Geometry},
        {0, MigrRecordFault::Geometry},
        {~0ull, MigrRecordFault::Geometry},
    };
    for (const auto& c : cases) {
        MigrRecordFields f = recordFor(expectAscending(), 10, MigrPhase::NextChunk);
        f.newSize = c.size;
        EXPECT_EQ(checkMigrRecord(f, e), c.fault) << c.size;
    }
}

// The record agrees with the expectation in every field, and chunk 0 of 0 would even look like a
// finished walk. A total of zero has to be refused on its own account.
TEST(MigrRecordCheckTest, MetadataWithoutAWalkTakesNoRecord) {
    MigrRecordExpect e = expectAscending();
    e.totalChunks = 0;
    MigrRecordFields f = recordFor(e, 0, MigrPhase::NextChunk);
    EXPECT_EQ(checkMigrRecord(f, e), MigrRecordFault::Geometry);
}

// The two copies as a restart finds them.
TEST(MigrRecordChoiceTest, TheCopyToResumeFrom) {
    // The values also index the sector images below, so the array there needs one entry for each
    // of them.
    enum Copy { Good5, Good6, Temp5, Foreign, Bad, Unreadable };
    struct Case {
        const char* what;
        Copy first;
        Copy second;
        LONG copy;
        ULONG64 chunk;
        ULONG phase;
    };
    // The copy further along wins: the chunk is compared first, and the phase decides only between
    // equal chunks. Thus chunk 6 in phase 0 beats chunk 5 in phase 1, while chunk 5 in phase 1
    // beats chunk 5 in phase 0. Equal copies give index 0, and -1 means there is nothing to resume
    // from.
    const Case cases[] = {
        {"both alike", Good5, Good5, 0, 5, 0},
        {"member 0 unreadable", Unreadable, Good5, 1, 5, 0},
        {"member 1 unreadable", Good5, Unreadable, 0, 5, 0},
        {"member 0 another array's", Foreign, Good5, 1, 5, 0},
        {"member 0 wrong chunk", Bad, Good6, 1, 6, 0},
        {"cut between the copies of the next record", Good6, Good5, 0, 6, 0},
        {"member 1 written first", Good5, Good6, 1, 6, 0},
        {"phase 1 beats the same chunk's phase 0", Good5, Temp5, 1, 5, 1},
        {"next chunk beats phase 1", Temp5, Good6, 1, 6, 0},
        {"neither readable", Unreadable, Unreadable, -1, 0, 0},
        {"neither ours", Foreign, Bad, -1, 0, 0},
    };
    const MigrRecordExpect e = expectAscending();
    UCHAR sectors[6][kMigrRecordBytes];
    encodeMigrRecord(recordFor(e, 5, 0), sectors[Good5]);
    encodeMigrRecord(recordFor(e, 6, 0), sectors[Good6]);
    encodeMigrRecord(recordFor(e, 5, 1), sectors[Temp5]);
    MigrRecordFields foreign = recordFor(e, 5, 0);
    foreign.family = 0x99;
    encodeMigrRecord(foreign, sectors[Foreign]);
    // Chunk 4000 is past the 1000 of the walk. It is higher than the good copies' chunks, so it
    // would win if copies were compared before being checked.
    encodeMigrRecord(recordFor(e, 4000, 0), sectors[Bad]);
    memset(sectors[Unreadable], 0, kMigrRecordBytes);
    for (const Case& c : cases) {
        const MigrRecordCopy copies[2] = {{c.first != Unreadable, sectors[c.first]},
                                          {c.second != Unreadable, sectors[c.second]}};
        const MigrRecordChoice choice = chooseMigrRecord(copies, 2, e, false);
        EXPECT_EQ(choice.copy, c.copy) << c.what;
        // The chosen fields are compared only when a copy was taken; the zeros in the -1 rows are
        // fillers.
        if (c.copy >= 0) {
            EXPECT_EQ(choice.fields.chunk, c.chunk) << c.what;
            EXPECT_EQ(choice.fields.phase, c.phase) << c.what;
        }
    }
}

// Going down, 899 comes after 900, so the second copy is the newer one. The same pair with an
// ascending walk would favour the first.
TEST(MigrRecordChoiceTest, ADescendingWalkPrefersTheLowerChunkAndAOneMemberMapHasOneCopy) {
    MigrRecordExpect e = expectAscending();
    e.ascending = 0;
    UCHAR earlier[kMigrRecordBytes];
    UCHAR later[kMigrRecordBytes];
    encodeMigrRecord(recordFor(e, 900, 0), earlier);
    encodeMigrRecord(recordFor(e, 899, 0), later);
    const MigrRecordCopy copies[2] = {{true, earlier}, {true, later}};
    EXPECT_EQ(chooseMigrRecord(copies, 2, e, false).copy, 1);
    // A one-member map: the second slot is never looked at.
    const MigrRecordCopy one[2] = {{true, earlier}, {true, later}};
    // The second slot holds the copy that won just above, so getting index 0 and chunk 900 shows
    // that the count is obeyed.
    const MigrRecordChoice choice = chooseMigrRecord(one, 1, e, false);
    EXPECT_EQ(choice.copy, 0);
    EXPECT_EQ(choice.fields.chunk, 900u);
}

TEST(MigrTemporaryAreaTest, OnlyTheReservedAreaBeforeTheErrorLogAndNoVolume) {
    // A covers sectors 0 to 499999 and B covers 503840 to 903839, so the case starting at 600000
    // lies within B.
    const CfgUsedExtent volumes[] = {{"A", 0, 500000}, {"B", 500000 + 3840, 400000}};
    // A volume reaching into the reserved area (a disk value, never created
    // by this engine) must not be written over.
    const CfgUsedExtent intruder[] = {{"C", kBase + 100, 10}};
    struct Case {
        const char* what;
        ULONG64 start;
        ULONG64 sectors;
        const CfgUsedExtent* used;
        ULONG usedCount;
        bool safe;
    };
    // The area must start exactly at the base and may take at most 256 sectors; the 257th belongs
    // to the error log. In the last row, start plus length wraps around to 3, so a bare comparison
    // of the end would see a tiny number.
    const Case cases[] = {
        {"one strip at the base", kBase, 256, volumes, 2, true},
        {"eight sectors at the base", kBase, 8, volumes, 2, true},
        {"into the error log", kBase, 257, volumes, 2, false},
        {"not at the base", kBase + 1, 8, volumes, 2, false},
        {"inside a volume", 600000, 256, volumes, 2, false},
        {"at the metadata", kSmallest - 11, 8, volumes, 2, false},
        {"empty", kBase, 0, volumes, 2, false},
        {"over an intruding extent", kBase, 256, intruder, 1, false},
        {"start near the top of the address space", ~0ull - 4, 8, volumes, 2, false},
    };
    for (const Case& c : cases) {
        const MigrReservedArea area{kBase, kSmallest, c.used, c.usedCount};
        EXPECT_EQ(migrTemporaryAreaSafe(c.start, c.sectors, area), c.safe) << c.what;
    }
    // A base that is not the smallest member's.
    const MigrReservedArea wrongBase{kBase - 1000, kSmallest, volumes, 2};
    EXPECT_FALSE(migrTemporaryAreaSafe(kBase - 1000, 8, wrongBase));
    // No volume is in the way here and the extent list is null with a count of 0; the 300-sector
    // member alone leads to the refusal.
    const MigrReservedArea tiny{0, 300, nullptr, 0};
    EXPECT_FALSE(migrTemporaryAreaSafe(0, 8, tiny));
}

// The function takes a member's size, not a sector number. Size 1000000 means record sector
// 999999, which the volume ending at 499999 does not touch.
TEST(MigrTemporaryAreaTest, TheRecordSectorIsEachMembersLastAndNoVolumes) {
    const CfgUsedExtent volumes[] = {{"A", 0, 500000}};
    const MigrReservedArea area{kBase, kSmallest, volumes, 1};
    EXPECT_TRUE(migrRecordSectorSafe(kSmallest, area));
    EXPECT_TRUE(migrRecordSectorSafe(kSmallest * 2, area));  // a larger member
    EXPECT_FALSE(migrRecordSectorSafe(kSmallest - 1, area));  // smaller than the smallest: not a member's
    EXPECT_FALSE(migrRecordSectorSafe(0, area));
    // This extent covers sectors 0 to 999999 and so includes the record sector of the smallest
    // member.
    const CfgUsedExtent toTheEnd[] = {{"A", 0, kSmallest}};
    const MigrReservedArea overrun{kBase, kSmallest, toTheEnd, 1};
    EXPECT_FALSE(migrRecordSectorSafe(kSmallest, overrun));
}

}  // namespace
