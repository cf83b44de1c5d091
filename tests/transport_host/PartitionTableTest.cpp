// The partition table of a disk's first sectors as the engine is told of it:
// MBR and GPT, the dynamic disk, and tables a disk made up to mislead. Every
// field comes from the disk, so each is checked against the bytes read and
// the disk's capacity before it counts.
#include <gtest/gtest.h>

#include <string>

#include "raidport/HostServices.h"
#include "transport_host/PartitionImages.h"

namespace hosttest {
namespace {

using raidport::kDynamicDisk;
using raidport::kPartitionKindGpt;
using raidport::kPartitionKindMbr;
using raidport::kPartitionKindNone;
using raidport::kPartitionTableRead;
using raidport::kPartitionTableUnread;

// Feeds disk images made by mbrDisk and gptDisk to raidport::parsePartitionTable and compares its
// result code, table kind, partition count and highest block with the values in each row. A row's
// image is cut to its byte count before parsing, so a short read is tested with the same images as
// a full one. The byte count must not exceed the image's 17408 bytes, and the block size must
// match the one the image was laid out with.
struct Case {
    std::string what;
    std::vector<UCHAR> head;
    ULONG64 capacity;
    ULONG result;
    UCHAR kind;
    LONG count;
    ULONG64 highest;
    ULONG bytes = kHeadBytes;
    ULONG blockBytes = 512;
};

// Puts the header at byte 4096 and the entries at 8192. The row using it must also pass 4096 as
// the block size, or the parser would look for the header at byte 512.
std::vector<UCHAR> withBlockBytes4096(std::vector<GptPartition> partitions) {
    GptLayout layout;
    layout.blockBytes = 4096;
    return gptDisk(partitions, layout);
}

TEST(PartitionTableTest, EachTableGivesItsExtentKindAndCount) {
    constexpr ULONG64 kCapacity = 1u << 20;
    GptLayout allOnes;
    // Far more entries than the read holds: from byte 1024 to 17408 there is room for 128 of 128
    // bytes, so slot 127 is the last that can count.
    allOnes.entryCount = 0xFFFFFFFF;
    GptLayout badSignature;
    badSignature.signature = "EFI PARX";
    GptLayout entriesBeyond;
    // Block 34 begins at byte 17408, exactly where the image ends, so not one entry was read.
    entriesBeyond.entriesLba = 34;
    GptLayout entriesInHeader;
    entriesInHeader.entriesLba = 1;
    GptLayout tinyEntries;
    tinyEntries.entryBytes = 0;
    GptLayout hugeEntries;
    // 128 entries of this size come to 2^37 bytes, which a 32-bit product would wrap to 0.
    hugeEntries.entryBytes = 0x40000000;
    GptLayout shortHeader;
    shortHeader.headerBytes = 12;

    // A GPT's expected extent is its highest last block plus 35, so 5000 gives 5035, limited to
    // the capacity; with no partitions it is 1. For a last block of 2^64 - 2 the sum would wrap to
    // 33, yet the capacity is expected. An MBR's extent is the largest start plus length, 10000 +
    // 5000 = 15000, and its count stays 0. A GPT cut at 2048 bytes leaves (2048 - 1024) / 128 = 8
    // entries, so the partition in slot 100 is not counted.
    const Case cases[] = {
        {"GPT with partitions ending at 1000 and 5000", gptDisk({{34, 1000}, {2048, 5000}}), kCapacity,
         kPartitionTableRead, kPartitionKindGpt, 2, 5035},
        {"GPT listing them out of order", gptDisk({{2048, 5000}, {34, 1000}}), kCapacity, kPartitionTableRead,
         kPartitionKindGpt, 2, 5035},
        {"GPT with unused entries between", gptDisk({{34, 1000, 0}, {2048, 5000, 9}}), kCapacity,
         kPartitionTableRead, kPartitionKindGpt, 2, 5035},
        {"GPT without partitions", gptDisk({}), kCapacity, kPartitionTableRead, kPartitionKindGpt, 0, 1},
        {"GPT whose last entry in reach ends the disk's use", gptDisk({{34, 100, 0}, {200, 9000, 127}}, allOnes),
         kCapacity, kPartitionTableRead, kPartitionKindGpt, 2, 9035},
        {"GPT partition reaching past the capacity", gptDisk({{34, 1000}, {2048, 1ull << 40}}), kCapacity,
         kPartitionTableRead, kPartitionKindGpt, 2, kCapacity},
        {"GPT partition ending at the last LBA", gptDisk({{34, ~0ull - 1}}), kCapacity, kPartitionTableRead,
         kPartitionKindGpt, 1, kCapacity},
        {"GPT entry ending before it starts", gptDisk({{5000, 10}, {34, 1000}}), kCapacity, kPartitionTableRead,
         kPartitionKindGpt, 1, 1035},
        {"GPT header signature wrong", gptDisk({{34, 1000}}, badSignature), kCapacity, kPartitionTableUnread,
         kPartitionKindNone, 0, 0},
        {"GPT header shorter than a header", gptDisk({{34, 1000}}, shortHeader), kCapacity, kPartitionTableUnread,
         kPartitionKindNone, 0, 0},
        {"GPT entries beyond the sectors read", gptDisk({{34, 1000}}, entriesBeyond), kCapacity,
         kPartitionTableUnread, kPartitionKindNone, 0, 0},
        {"GPT entries over the header", gptDisk({{34, 1000}}, entriesInHeader), kCapacity, kPartitionTableUnread,
         kPartitionKindNone, 0, 0},
        {"GPT entries of 0 bytes", gptDisk({{34, 1000}}, tinyEntries), kCapacity, kPartitionTableUnread,
         kPartitionKindNone, 0, 0},
        {"GPT entries larger than the read", gptDisk({{34, 1000}}, hugeEntries), kCapacity, kPartitionTableUnread,
         kPartitionKindNone, 0, 0},
        {"GPT read cut short after the MBR", gptDisk({{34, 1000}}), kCapacity, kPartitionTableUnread,
         kPartitionKindNone, 0, 0, 600},
        {"GPT read cut short inside the entries", gptDisk({{34, 1000}, {2048, 5000, 100}}), kCapacity,
         kPartitionTableRead, kPartitionKindGpt, 1, 1035, 2048},
        {"GPT on 4096-byte blocks", withBlockBytes4096({{6, 100}, {150, 200}}), kCapacity, kPartitionTableRead,
         kPartitionKindGpt, 2, 235, 16384, 4096},
        {"MBR with two partitions", mbrDisk({{0x07, 2048, 1000}, {0x83, 10000, 5000}}), kCapacity,
         kPartitionTableRead, kPartitionKindMbr, 0, 15000},
        {"MBR with an empty entry first", mbrDisk({{0x00, 99999, 99999}, {0x83, 63, 937}}), kCapacity,
         kPartitionTableRead, kPartitionKindMbr, 0, 1000},
        {"MBR partition past the capacity", mbrDisk({{0x07, 0xFFFFFFF0, 0xFFFFFFF0}}), kCapacity,
         kPartitionTableRead, kPartitionKindMbr, 0, kCapacity},
        {"MBR of a dynamic disk", mbrDisk({{0x07, 63, 100}, {0x42, 2048, 100}}), kCapacity, kDynamicDisk,
         kPartitionKindNone, 0, kCapacity},
        {"MBR signature with no partitions", mbrDisk({}), kCapacity, kPartitionTableRead, kPartitionKindMbr, 0, 0},
        {"no boot signature", mbrDisk({{0x07, 2048, 1000}}, false), kCapacity, kPartitionTableRead,
         kPartitionKindNone, 0, 0},
        {"less than a sector read", mbrDisk({{0x07, 2048, 1000}}), kCapacity, kPartitionTableUnread,
         kPartitionKindNone, 0, 0, 511},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The count and the highest block start at values no row expects, so a parser that returns
        // without setting them fails, also in the rows where the table is unread.
        raidport::PartitionExtent extent{~0ull, 0xFF, -1};
        // Only what the read delivered is handed over, as the transport does.
        std::vector<UCHAR> delivered(c.head.begin(), c.head.begin() + c.bytes);
        const ULONG result =
            raidport::parsePartitionTable(delivered.data(), c.bytes, c.blockBytes, c.capacity, &extent);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(extent.kind, c.kind);
        EXPECT_EQ(extent.count, c.count);
        EXPECT_EQ(extent.highest, c.highest);
    }
}

}  // namespace
}  // namespace hosttest
