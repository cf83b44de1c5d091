// The array error log: recording, repeats and limits, the image built for the
// members and the checks applied when an image read from a disk is loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "raid/metadata/ArrayErrorLog.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/metadata/Mpb.h"

namespace {

using namespace ErrorLogImage;

constexpr ULONG kVolA = 0x000100;  // 0:1:0
constexpr ULONG kVolB = 0x000200;  // 0:2:0

// Two volume logs record into one array log, which owns no memory but works on the buffer here.
// Entries go from addEntry through build() into the image, and reload() reads them back; tests
// change image bytes between the two steps.
class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Filled with a non-zero pattern so that no test passes just because the memory was zero.
        buffer.assign(kErrorLogBufferSize, 0xCC);
        array.init(buffer.data());
        // A fixed clock lets the recorded time be compared exactly.
        array.setClock([](void*) -> ULONG64 { return 0x01D0000012345678ULL; }, nullptr);
        a.attach(&array, kVolA);
        b.attach(&array, kVolB);
    }
    // Builds the image, then reloads it into fresh logs of the same volumes.
    bool reload(std::vector<ULONG> known = {kVolA, kVolB}) {
        // Loads what the buffer holds at this moment, so build() has to run first. Attaching both
        // logs again keeps their old entries from passing for loaded ones.
        ErrorLog* vols[] = {&a, &b};
        bool dropped = false;
        a.attach(&array, kVolA);
        b.attach(&array, kVolB);
        return array.loadUp(vols, 2, known.data(), ULONG(known.size()), &dropped);
    }
    // The order of the list sets the order of the records: a is record 0 and b is record 1.
    void build() {
        ErrorLog* vols[] = {&a, &b};
        array.buildImage(vols, 2);
    }
    UCHAR* record(ULONG k) { return buffer.data() + Records + k * RecordSize; }
    UCHAR* imageEntry(ULONG i) { return buffer.data() + Entries + i * EntrySize; }

    std::vector<UCHAR> buffer;
    ArrayErrorLog array;
    ErrorLog a;
    ErrorLog b;
};

TEST_F(ErrorLogTest, RepeatsAndLimits) {
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(a.addEntry(0x28, 1, 4, 0x0300FF00 + (i & 0xFF)), 0);  // repeat-count bits never compared
    }
    EXPECT_EQ(a.entryCount(), 1);
    ULONG field4 = 0;
    ASSERT_EQ(a.getEntryField(0, 4, &field4), 0);
    // The low byte counts repeats and stops at 0xFF. Simply adding the 299 repeats to 0x0300FF00
    // would carry into the next byte and give 0x0301002B.
    EXPECT_EQ(field4, 0x0300FFFFu);
    ULONG64 time = 0;
    ASSERT_EQ(a.getEntryField(0, 0, &time), 0);
    EXPECT_EQ(time, 0x01D0000012345678ULL);
    // Index 1 is past the only entry, and 6 in the next check is not a field.
    EXPECT_EQ(a.getEntryField(1, 0, &time), -1);
    EXPECT_EQ(a.getEntryField(0, 6, &time), -1);

    // The third argument differs each time, so these 15 are new events. With the one above they
    // fill all 16 places, and each call returns the index it used.
    for (int i = 1; i < 16; ++i) {
        EXPECT_EQ(a.addEntry(0x2A, 1, USHORT(i), 0xFFFFFFFF), i);
    }
    EXPECT_EQ(a.addEntry(0x2A, 1, 99, 0xFFFFFFFF), -1);  // the 17th distinct event
    EXPECT_EQ(a.addEntry(kErrorLogIgnoredCode, 1, 1, 0), -1);
    // The limit holds per volume, so b still takes the event that a refused.
    EXPECT_EQ(b.addEntry(0x2A, 1, 99, 0xFFFFFFFF), 0);
    // The sequence starts at 1 and moves once for each of the 16 new entries; repeats and refusals
    // do not move it.
    EXPECT_EQ(a.sequence(), 17);
}

TEST_F(ErrorLogTest, ImageRoundTrip) {
    a.addEntry(0x28, 1, 4, 0xFFFFFFFF);
    a.addEntry(0x2A, 1, 5, 0xFFFFFFFF);
    b.addEntry(kErrorLogMarkerCode, 0, 1, 0);
    build();
    EXPECT_EQ(mpbGet32(buffer.data(), Version), 1u);
    EXPECT_EQ(std::memcmp(buffer.data() + Signature, "Tavix Raid QOB Error Log Sig.", 30), 0);
    EXPECT_EQ(mpbGet32(buffer.data(), VolumeCount), 2u);
    EXPECT_EQ(mpbGet32(buffer.data(), TotalEntries), 3u);
    EXPECT_EQ(mpbGet32(buffer.data(), EntryCapacity), 128u);
    EXPECT_EQ(mpbGet32(buffer.data(), EntryAreaOffset), 504u);
    // The entry area starts at 504 and holds 128 entries of 32 bytes: 504 + 4096 = 4600.
    EXPECT_EQ(mpbGet32(buffer.data(), ImageSizeField), 4600u);
    EXPECT_EQ(mpbGet32(record(0), RecordOwner), kVolA);
    EXPECT_EQ(mpbGet32(record(0), RecordCount), 2u);
    EXPECT_EQ(mpbGet32(record(0), RecordSequence), 3u);

    ASSERT_TRUE(reload());
    EXPECT_EQ(a.entryCount(), 2);
    EXPECT_EQ(b.entryCount(), 1);
    USHORT key = 0;
    ASSERT_EQ(a.getEntryField(1, 3, &key), 0);
    EXPECT_EQ(key, 5);
    // Rounded up to whole 512-byte sectors, nine of them. The next check shows that an absurd size
    // is cut to the same length.
    EXPECT_EQ(ArrayErrorLog::transferLength(4600), 4608u);
    EXPECT_EQ(ArrayErrorLog::transferLength(0xFFFFFFFF), 4608u);
    EXPECT_EQ(ArrayErrorLog::logLba(1000000 - 417), 1000000u - 417 + 256);
}

TEST_F(ErrorLogTest, IncoherentVolumeLogsAreReset) {
    struct Case {
        const char* what;
        // The count written into the record of the volume, while indices lists the entries really
        // put into the image; the two may disagree.
        ULONG stated;
        std::vector<USHORT> indices;
        bool coherent;
    };
    const Case cases[] = {
        {"entries 0 1 2, count 3", 3, {0, 1, 2}, true},
        {"entries 0 1 2, count 4", 4, {0, 1, 2}, false},
        {"index 0 twice", 3, {0, 0, 2}, false},
        {"no entries", 0, {}, true},
        {"sixteen", 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true},
        // A disk may claim more than a volume can hold; entries to match it are easy to forge.
        {"twenty", 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new buffer and new logs, since gtest runs SetUp only once per test.
        SetUp();
        // Built from empty logs, this gives a valid header, so only the record and entries forged
        // below can cause a reset.
        build();
        mpbPut32(record(0), RecordCount, c.stated);
        for (size_t i = 0; i < c.indices.size(); ++i) {
            UCHAR* e = imageEntry(ULONG(i));
            std::memset(e, 0, EntrySize);
            mpbPut8(e, EntryCode, 0x28);
            mpbPut32(e, EntryParameter, 1);
            mpbPut32(e, EntryOwner, kVolA);
            mpbPut16(e, EntryIndex, c.indices[i]);
        }
        // The load succeeds even for an incoherent volume; only the log of that volume is reset.
        ASSERT_TRUE(reload());
        if (c.coherent) {
            EXPECT_EQ(a.entryCount(), c.stated);
        } else {
            // A reset leaves a single marker entry with key 2 in place of what the image claimed.
            ASSERT_EQ(a.entryCount(), 1);
            UCHAR code = 0;
            USHORT key = 0;
            a.getEntryField(0, 1, &code);
            a.getEntryField(0, 3, &key);
            EXPECT_EQ(code, kErrorLogMarkerCode);
            EXPECT_EQ(key, 2);
        }
        // Whatever was loaded, the volume never collects past its limit.
        for (int i = 0; i < 20; ++i) {
            // Keys 100 to 119 are all distinct, so none of these can be absorbed as a repeat.
            a.addEntry(0x2A, 1, USHORT(100 + i), 0xFFFFFFFF);
        }
        EXPECT_LE(a.entryCount(), kErrorLogVolumeEntries);
    }
}

TEST_F(ErrorLogTest, UnreadableImagesAndLostVolumes) {
    struct Poke {
        const char* what;
        ULONG offset;
        ULONG value;
    };
    const Poke pokes[] = {
        {"capacity 129", EntryCapacity, 129},
        {"capacity 0", EntryCapacity, 0},
        {"entry area elsewhere", EntryAreaOffset, 512},
        {"version 2", Version, 2},
    };
    for (const Poke& p : pokes) {
        SCOPED_TRACE(p.what);
        SetUp();
        // The image really holds an entry, so the count of zero below shows that nothing was taken
        // from a refused image.
        a.addEntry(0x28, 1, 4, 0xFFFFFFFF);
        build();
        mpbPut32(buffer.data(), p.offset, p.value);
        EXPECT_FALSE(reload());
        EXPECT_EQ(a.entryCount(), 0);
        // After a refusal the log counts as changed.
        EXPECT_TRUE(array.isDirty());
    }

    SetUp();
    a.addEntry(0x28, 1, 4, 0xFFFFFFFF);
    b.addEntry(0x28, 1, 4, 0xFFFFFFFF);
    build();
    // Cleared so that the dirty flag seen after the load can only come from the dropped entries.
    array.clearDirty();
    // Volume 0:2:0 was deleted: its entries go at the next load.
    ErrorLog* vols[] = {&a};
    ULONG known[] = {kVolA};
    bool dropped = false;
    a.attach(&array, kVolA);
    ASSERT_TRUE(array.loadUp(vols, 1, known, 1, &dropped));
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(array.isDirty());
    EXPECT_EQ(a.entryCount(), 1);
    array.buildImage(vols, 1);
    EXPECT_EQ(mpbGet32(buffer.data(), TotalEntries), 1u);
    ULONG owners = 0;
    // Looks at every slot of the entry area, not just the first TotalEntries, so an entry of the
    // deleted volume left behind the valid ones is found too.
    for (ULONG i = 0; i < Capacity; ++i) {
        owners += mpbGet32(imageEntry(i), EntryOwner) == kVolB ? 1 : 0;
    }
    EXPECT_EQ(owners, 0u);
}

TEST(ArrayErrorLogWithoutBuffer, RecordsNothing) {
    ArrayErrorLog array;
    array.init(nullptr);
    ErrorLog log;
    log.attach(&array, 0x100);
    // Without a buffer an entry is refused with -1, the same answer as for a full log.
    EXPECT_EQ(log.addEntry(0x28, 1, 1, 0), -1);
    EXPECT_EQ(array.slots(), 0u);
}

}  // namespace
