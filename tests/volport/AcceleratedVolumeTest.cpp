// The accelerated volume at work over the scripted lower layer's RAM disks:
// where its map sends each block, the answers it gives itself, its records,
// the copies between its members, and its whole life across power cuts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <random>

#include "os/classdisk/ClassDisk.h"
#include "os/firmware/Firmware.h"
#include "platform/BootOrder.h"
#include "tests/volport/AcceleratedPairFixture.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/ConcatenationMetadata.h"
#include "volport/ConcatenationVolume.h"
#include "volport/PartitionManager.h"
#include "volport/VolPortIoctl.h"

namespace {

using namespace volporttest;
using volport::ConcatenationVolume;
using volport::PhysicalUnit;

constexpr uint64_t kFastBlocks = 4096;
constexpr uint64_t kSlowBlocks = 8192;
// Eight blocks at the end are held back, as many as one 4096-byte record fills, and the rest is
// rounded down to a multiple of 16: 4096 - 8 = 4088 becomes 4080, and 8192 - 8 = 8184 becomes
// 8176. The expected capacities and slices below are derived from these two values, so they have
// to change together with the driver's own rounding.
constexpr uint64_t kFastUsable = (kFastBlocks - 8) & ~15ull;  // 4080
constexpr uint64_t kSlowUsable = (kSlowBlocks - 8) & ~15ull;  // 8176
constexpr UCHAR kFast = 1, kSlow = 2;
const hbxos::UnitAddress kVolumeAt{0, 0, 0};

// The values of a record that the tests vary. The defaults describe a finished accelerated volume:
// blocks 2048 to 3047 are held by fast blocks 0 to 999. The position is a block number of the
// volume and not a count of copied blocks, so it runs from start (nothing copied) to start +
// length (all copied), here from 2048 to 3048. The cases fill this struct by position, so the
// order of the fields must stay as it is.
struct Layout {
    uint32_t layout = 2;
    uint32_t creation = 3;
    uint64_t start = 2048;
    uint64_t length = 1000;
    uint64_t position = 3048;
    uint32_t direction = 1;
    uint32_t generation = 1;
    uint64_t relocationStart = 2048;
    uint8_t relocatePending = 0;
};

// Writes the low n bytes of v with the lowest first, whatever the byte order of the machine
// running the test: 3048 is 0x0BE8 and lands as E8 0B followed by zeros. The vector is not grown,
// so at + n must lie inside it.
void putLe(std::vector<uint8_t>& r, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A record as the format lays it out, byte by byte.
std::vector<uint8_t> recordBytes(const Layout& l, const char* id0 = "FAST-1", const char* id1 = "SLOW-2") {
    // The zero fill matters: the two identifiers are copied without their terminators, and the
    // gaps between the fields must read as zero when a record is compared byte for byte.
    std::vector<uint8_t> r(4096, 0);
    // Eight bytes take the terminating zero along with the seven letters.
    std::memcpy(r.data(), "VolPort", 8);
    putLe(r, 8, 4, 4);
    std::memcpy(r.data() + 12, id0, std::strlen(id0));
    std::memcpy(r.data() + 53, id1, std::strlen(id1));
    putLe(r, 96, l.position, 8);
    putLe(r, 104, l.start, 8);
    putLe(r, 112, l.relocationStart, 8);
    putLe(r, 120, l.length, 8);
    putLe(r, 128, l.creation, 4);
    putLe(r, 132, l.layout, 4);
    r[136] = l.relocatePending;
    putLe(r, 140, l.direction, 4);
    putLe(r, 144, l.generation, 4);
    // The sum covers bytes 0 to 403 and is stored right behind them, so it has to be computed
    // after the last field is in place. A field written later would leave a record whose sum no
    // longer matches.
    uint32_t sum = 0;
    for (int i = 0; i < 404; ++i) sum += r[i];
    putLe(r, 404, sum, 4);
    return r;
}

class AcceleratedVolumeTest : public AcceleratedPairTest {
protected:
    // The identifiers given here are the defaults of recordBytes, which is how a record made
    // without explicit names refers to these two units. Tests that put no record start with two
    // plain disks.
    AcceleratedVolumeTest() {
        add(kFast, "FAST-1", kFastBlocks, 0x0911);
        add(kSlow, "SLOW-2", kSlowBlocks, 0x0912);
    }

    // Returns a copy and not a view, so a snapshot taken before an action can be compared with the
    // disk after it.
    static std::vector<uint8_t> recordOnDisk(UCHAR target) {
        return std::vector<uint8_t>(block(target, recordLba(target)), block(target, recordLba(target)) + 4096);
    }

    StorPortAdapter& startAllowed() { return startAdapter(); }

    // Null when the adapter has not formed a volume or has dissolved it; the tests use that as the
    // sign of either. The pointer must be fetched again after anything that may dissolve the
    // volume or restart the adapter.
    static ConcatenationVolume* volumeOf(StorPortAdapter& a) { return port(a)->accelerated(); }

    // Machine time counts in units of 100 ns, so 10'000 is a millisecond and the limit here is 60
    // seconds. Reaching the limit is not reported by this helper; it shows in the callers' checks
    // of the position or of the dissolved volume. Settling comes after the copy because its end
    // can change which units the adapter shows.
    void waitForMigration(StorPortAdapter& a) {
        VolPort* vp = port(a);
        machine.runUntil([&] { return !vp->migration.running(); }, 60'000 * 10'000LL);
        settle(a);
        machine.runUntilIdle(1'000 * 10'000LL);  // the last record writes land
    }

    // Lists the calls in the order in which the lower layer logged them. The function is compared
    // as well as the first CDB byte, because an I/O control request carries no CDB whose first
    // byte would mean an operation. Tests clear the log first when they want the calls of one step
    // alone.
    std::vector<scripted::Call> callsTo(UCHAR target, UCHAR op) const {
        std::vector<scripted::Call> out;
        for (const scripted::Call& c : scripted::script().calls) {
            if (c.target == target && c.cdb0 == op && c.function == SRB_FUNCTION_EXECUTE_SCSI) out.push_back(c);
        }
        return out;
    }

    // A "TavixVlp" request; payload bytes go from offset 28.
    struct Control {
        UCHAR status = 0;
        ULONG returnCode = 0;
        std::vector<uint8_t> bytes;
    };
    // Builds the request around a 28-byte header, sends it and waits. A total of 0 means header
    // plus payload; another value sets the buffer's size independently and cuts the payload to
    // fit, and it must be at least 28 because the length field is total - 28. The two results are
    // separate: the SRB status says whether the request was served, while the return code carries
    // the driver's own verdict.
    Control vlp(StorPortAdapter& a, ULONG code, std::vector<uint8_t> payload, ULONG total = 0) {
        if (total == 0) total = 28 + static_cast<ULONG>(payload.size());
        Srb s(machine, total);
        SRB_IO_CONTROL* h = reinterpret_cast<SRB_IO_CONTROL*>(s.buffer);
        h->HeaderLength = 28;
        std::memcpy(h->Signature, "TavixVlp", 8);
        h->ControlCode = code;
        h->Length = total - 28;
        h->Timeout = 30;
        if (!payload.empty()) std::memcpy(s.buffer + 28, payload.data(), std::min<size_t>(payload.size(), total - 28));
        s.srb->Function = SRB_FUNCTION_IO_CONTROL;
        s.srb->TimeOutValue = 30;
        Control c;
        c.status = a.submitAndWait(s.srb);
        c.returnCode = h->ReturnCode;
        // The buffer belongs to the local request, so its contents, header included, are copied
        // out before it goes. Offsets into these bytes therefore count from the header's start.
        c.bytes.assign(s.buffer, s.buffer + total);
        return c;
    }

    // Lays out the 36 bytes of a creation request: the two units at 0 and 4, start at 12, length
    // at 20, layout at 28 and creation at 32. Bytes 8 to 11 stay zero. A unit is packed with its
    // target in the second byte, so 0x000100 is target 1 and 0x000200 is target 2.
    static std::vector<uint8_t> createPayload(ULONG fast, ULONG slow, uint64_t start, uint64_t length,
                                              ULONG layout, ULONG creation) {
        std::vector<uint8_t> p(36, 0);
        std::memcpy(p.data() + 0, &fast, 4);
        std::memcpy(p.data() + 4, &slow, 4);
        std::memcpy(p.data() + 12, &start, 8);
        std::memcpy(p.data() + 20, &length, 8);
        std::memcpy(p.data() + 28, &layout, 4);
        std::memcpy(p.data() + 32, &creation, 4);
        return p;
    }
};

// ---------------------------------------------------------------- the map

TEST_F(AcceleratedVolumeTest, TheMapSendsEachBlockToTheMemberThatHoldsIt) {
    // One piece of a host request as a member should see it, with the block number already
    // translated to that member's own numbering.
    struct Slice {
        UCHAR target;
        uint64_t lba;
        uint32_t blocks;
    };
    // In the accelerated layout a block from the region's start up to the position is read from
    // the fast unit at lba - start, and the others from the slow unit at the same number. With
    // position 2500, a read of 2496 to 2503 gives fast 448 to 451 (2496 - 2048 = 448) and slow
    // 2500 to 2503. In the concatenated layout the slow unit continues where the fast part ends:
    // block 4079 is the last fast one and block 4080 is slow block 0.
    struct Case {
        const char* name;
        Layout layout;
        uint64_t lba;
        uint32_t blocks;
        std::vector<Slice> slices;
    } cases[] = {
        {"accelerated: across the region's start", {}, 2047, 2, {{kSlow, 2047, 1}, {kFast, 0, 1}}},
        {"accelerated: below the region", {}, 100, 4, {{kSlow, 100, 4}}},
        {"accelerated: across the region's end", {}, 3040, 16, {{kFast, 992, 8}, {kSlow, 3048, 8}}},
        {"accelerated: half copied, across the boundary", {2, 3, 2048, 1000, 2500, 1}, 2496, 8,
         {{kFast, 448, 4}, {kSlow, 2500, 4}}},
        {"concatenated: across the fast part's end", {1, 1, 0, kFastUsable, kFastUsable, 1}, kFastUsable - 1, 2,
         {{kFast, kFastUsable - 1, 1}, {kSlow, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        putRecord(kFast, recordBytes(c.layout));
        putRecord(kSlow, recordBytes(c.layout));
        StorPortAdapter& a = startAllowed();
        ASSERT_NE(volumeOf(a), nullptr);
        hbxos::ClassDisk disk(a, kVolumeAt);
        ASSERT_TRUE(disk.start());
        // The accelerated volume is as large as the slow member alone, 8176 blocks, because the
        // fast blocks are a second copy. The concatenated one adds both: 4080 + 8176 = 12256.
        EXPECT_EQ(disk.blockCount(), c.layout.layout == 1 ? kFastUsable + kSlowUsable : kSlowUsable);
        // Starting the volume and the disk sends commands of its own to the members, so the log is
        // emptied right before the one read whose pieces are counted.
        scripted::script().calls.clear();
        // The block number goes in with the highest byte first. Just the low byte of the transfer
        // length is filled in, so a case may ask for at most 255 blocks.
        const uint8_t cdb[10] = {SCSIOP_READ, 0, static_cast<uint8_t>(c.lba >> 24), static_cast<uint8_t>(c.lba >> 16),
                                 static_cast<uint8_t>(c.lba >> 8), static_cast<uint8_t>(c.lba), 0, 0,
                                 static_cast<uint8_t>(c.blocks), 0};
        std::vector<uint8_t> data(c.blocks * 512);
        auto r = disk.passThrough(cdb, 10, hbxos::ClassDisk::Direction::In, data.data(), c.blocks * 512);
        EXPECT_EQ(SRB_STATUS(r.srbStatus), SRB_STATUS_SUCCESS);
        std::vector<Slice> seen;
        for (const scripted::Call& call : scripted::script().calls) {
            if (call.cdb0 == SCSIOP_READ) seen.push_back({call.target, call.lba, call.blocks});
        }
        ASSERT_EQ(seen.size(), c.slices.size());
        // The pieces are looked up without regard to order, since the map promises where each
        // block goes and not which member is asked first.
        for (size_t i = 0; i < seen.size(); ++i) {
            bool found = false;
            for (const Slice& p : c.slices) {
                found = found || (p.target == seen[i].target && p.lba == seen[i].lba && p.blocks == seen[i].blocks);
            }
            EXPECT_TRUE(found) << int(seen[i].target) << " " << seen[i].lba << "+" << seen[i].blocks;
        }
        // Each case needs a fresh start, because the volume is built from the records found when
        // the adapter starts.
        removeAdapter(a);
    }
}

// Random reads and writes against a flat picture of the volume, for both layouts, with the
// region's copy stopped anywhere, and with writes going to both copies while a bracket is open.
TEST_F(AcceleratedVolumeTest, RandomIoMatchesAFlatDiskForBothLayoutsAtAnyPosition) {
    // The positions cover both ends of the copy, one block from either end, and 2611, which is 563
    // blocks into the region and so falls on no round boundary. The bracket flag opens a bracket
    // on the volume before the I/O begins.
    struct Case {
        const char* name;
        Layout layout;
        bool bracket;
    } cases[] = {
        {"accelerated, nothing copied", {2, 3, 2048, 1000, 2048, 1}, false},
        {"accelerated, one block copied", {2, 3, 2048, 1000, 2049, 1}, false},
        {"accelerated, half copied", {2, 3, 2048, 1000, 2611, 1}, false},
        {"accelerated, all but one", {2, 3, 2048, 1000, 3047, 1}, false},
        {"accelerated, enabled", {2, 3, 2048, 1000, 3048, 1}, false},
        {"accelerated, enabled, region at 0", {2, 3, 0, 4000, 4000, 1}, false},
        {"accelerated, half copied, bracket open", {2, 3, 2048, 1000, 2611, 1}, true},
        {"concatenated", {1, 1, 0, kFastUsable, kFastUsable, 1}, false},
    };
    // The environment variable raises the number of seeds for a longer run; without it one seed is
    // used per case. A value that is not a number counts as 0 and runs nothing.
    const char* env = std::getenv("HBX_ACCEL_SEEDS");
    const unsigned seeds = env != nullptr ? static_cast<unsigned>(std::atoi(env)) : 1;
    for (const Case& c : cases) {
        for (unsigned seed = 1; seed <= seeds; ++seed) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            // The position is mixed into the seed so that different positions see different data
            // and offsets. The two cases at 2611 get the same sequence for the same seed, once
            // with the bracket closed and once open.
            std::mt19937_64 rng(seed * 7919 + c.layout.position);
            const Layout& l = c.layout;
            const bool concat = l.layout == 1;
            const uint64_t capacity = concat ? l.length + kSlowUsable : kSlowUsable;
            std::vector<uint8_t> flat(capacity * 512);
            for (auto& b : flat) b = static_cast<uint8_t>(rng());
            // The members as a volume in that state keeps them.
            for (auto& b : unit(kFast).ram) b = 0xEE;
            // The two fills differ from each other and from the random picture, so a block fetched
            // from the wrong member or from a stale copy does not match. In the copied part the
            // slow unit keeps 0xDD, which stands for a copy that is out of date.
            for (auto& b : unit(kSlow).ram) b = 0xDD;
            for (uint64_t lba = 0; lba < capacity; ++lba) {
                const bool onFast = lba >= l.start && lba < l.position;
                if (concat) {
                    // For the concatenated layout the position equals the length of the fast part,
                    // so lba - position gives the slow block: 4080 becomes 0 and 4081 becomes 1.
                    std::memcpy(onFast ? block(kFast, lba) : block(kSlow, lba - l.position), &flat[lba * 512], 512);
                } else if (onFast) {
                    std::memcpy(block(kFast, lba - l.start), &flat[lba * 512], 512);
                } else {
                    std::memcpy(block(kSlow, lba), &flat[lba * 512], 512);
                }
            }
            // The records go in after the fills, which cover the whole of each unit and would
            // otherwise wipe them.
            putRecord(kFast, recordBytes(l));
            putRecord(kSlow, recordBytes(l));
            StorPortAdapter& a = startAllowed();
            ConcatenationVolume* v = volumeOf(a);
            ASSERT_NE(v, nullptr);
            // The bracket has to be open before the first host write, because the check at the end
            // expects each write in the copied part to have reached both members.
            if (c.bracket) v->openBracket();
            hbxos::ClassDisk disk(a, kVolumeAt);
            ASSERT_TRUE(disk.start());
            ASSERT_EQ(disk.blockCount(), capacity);
            // Offsets near the boundaries most of the time.
            const uint64_t marks[] = {0, l.start, l.position, l.start + l.length, capacity};
            std::vector<bool> written(capacity, false);
            for (int op = 0; op < 50; ++op) {
                // About a third of the offsets are uniform; the others fall between 32 blocks
                // before and 31 after one of the marks, where requests are split. Before mark 0
                // the unsigned subtraction wraps to a huge number, and past the capacity the
                // offset is too large as well; the next line turns both into the last block.
                uint64_t at = (rng() % 3 == 0) ? rng() % capacity : marks[rng() % 5] + (rng() % 64) - 32;
                if (at >= capacity) at = capacity - 1;
                // Gives 1 to 300 blocks, or fewer when the end is nearer, so that no request runs
                // past the capacity: at the last block the remainder is 1 and the length is 1.
                const uint64_t blocks = 1 + rng() % std::min<uint64_t>(300, capacity - at);
                std::vector<uint8_t> data(blocks * 512);
                if (rng() % 2 == 0) {
                    for (auto& b : data) b = static_cast<uint8_t>(rng());
                    ASSERT_TRUE(disk.write(at * 512, data.data(), static_cast<uint32_t>(data.size())));
                    std::memcpy(&flat[at * 512], data.data(), data.size());
                    // Remembers which blocks the host has written, since those are the ones the
                    // bracket check can expect on the slow unit.
                    std::fill(written.begin() + at, written.begin() + at + blocks, true);
                } else {
                    ASSERT_TRUE(disk.read(at * 512, data.data(), static_cast<uint32_t>(data.size())));
                    ASSERT_EQ(std::memcmp(data.data(), &flat[at * 512], data.size()), 0) << at << "+" << blocks;
                }
            }
            // Reading the whole volume at the end also catches a write that damaged blocks which
            // no random read happened to touch.
            std::vector<uint8_t> all(capacity * 512);
            ASSERT_TRUE(disk.read(0, all.data(), static_cast<uint32_t>(all.size())));
            EXPECT_EQ(all, flat);
            if (c.bracket) {
                // Every block written where the fast copy holds it reached the slow copy too.
                for (uint64_t lba = l.start; lba < l.position; ++lba) {
                    // Blocks the host did not write still hold the 0xDD fill on the slow unit, so
                    // comparing them would fail even though the bracket worked.
                    if (written[lba]) ASSERT_EQ(std::memcmp(block(kSlow, lba), &flat[lba * 512], 512), 0) << lba;
                }
            }
            removeAdapter(a);
        }
    }
}

// Puts the volume by hand into the middle of a copy, instead of running one, so that the chunk in
// flight stands still while requests are tried against it. Three zones matter: below 2560 the
// region is copied, 2560 to 2815 is the chunk on its way, and from 2816 on nothing is copied yet.
TEST_F(AcceleratedVolumeTest, DuringACopySplitRequestsAreServedAndWritesReachBothCopies) {
    Layout l{2, 3, 2048, 1000, 2048, 1};
    putRecord(kFast, recordBytes(l));
    putRecord(kSlow, recordBytes(l));
    StorPortAdapter& a = startAllowed();
    ConcatenationVolume* v = volumeOf(a);
    ASSERT_NE(v, nullptr);
    // The state a copy keeps while its chunk at 2560 is in flight.
    v->migrating = 1;
    v->migrationDirection = 1;
    v->chunkBlocks = 256;
    v->writeThrough = 1;
    // The record on disk says that nothing is copied; this moves the boundary in memory, so that
    // blocks 2048 to 2559 are taken as held by fast blocks 0 to 511.
    v->setPosition(2560);
    hbxos::ClassDisk disk(a, kVolumeAt);
    ASSERT_TRUE(disk.start());
    scripted::script().calls.clear();
    std::vector<uint8_t> two(1024);
    // Block 0x07FF is 2047, the last one before the region, so the two blocks split into slow 2047
    // and fast 0 even while a copy is running.
    const uint8_t read2047[10] = {SCSIOP_READ, 0, 0, 0, 0x07, 0xFF, 0, 0, 2, 0};
    EXPECT_EQ(SRB_STATUS(disk.passThrough(read2047, 10, hbxos::ClassDisk::Direction::In, two.data(), 1024).srbStatus),
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(callsTo(kSlow, SCSIOP_READ).size(), 1u);
    EXPECT_EQ(callsTo(kFast, SCSIOP_READ).size(), 1u);

    // Block 2100 is copied, so it goes to slow 2100 and to fast 2100 - 2048 = 52. Block 2600 lies
    // in the chunk: its old contents may already be on the way to the fast unit and could land
    // after the host's write, so the request is turned away as busy and reaches neither disk.
    // Block 2900 is written to the slow unit alone, from where the copy picks it up later.
    struct Case {
        const char* name;
        uint64_t lba;
        UCHAR status;
        std::vector<std::pair<UCHAR, uint64_t>> writes;
    } cases[] = {
        {"in the copied part: both copies", 2100, SRB_STATUS_SUCCESS, {{kSlow, 2100}, {kFast, 52}}},
        {"in the chunk being copied: come back later", 2600, SRB_STATUS_BUSY, {}},
        {"beyond the chunk: the slow copy, to be copied later", 2900, SRB_STATUS_SUCCESS, {{kSlow, 2900}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::script().calls.clear();
        std::vector<uint8_t> data(512, 0x5A);
        const uint8_t cdb[10] = {SCSIOP_WRITE, 0, 0, 0, static_cast<uint8_t>(c.lba >> 8), static_cast<uint8_t>(c.lba),
                                 0, 0, 1, 0};
        EXPECT_EQ(SRB_STATUS(disk.passThrough(cdb, 10, hbxos::ClassDisk::Direction::Out, data.data(), 512).srbStatus),
                  c.status);
        std::vector<std::pair<UCHAR, uint64_t>> seen;
        for (const scripted::Call& call : scripted::script().calls) {
            if (call.cdb0 == SCSIOP_WRITE) seen.emplace_back(call.target, call.lba);
        }
        // Both lists are sorted because the order in which the two copies are written is not part
        // of what is checked.
        std::sort(seen.begin(), seen.end());
        auto expected = c.writes;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected);
    }
    // No running copy stands behind the flag that was set by hand, so nothing else would clear it
    // before the adapter is removed.
    v->migrating = 0;
    removeAdapter(a);
}

// An unmap differs from a read in the accelerated layout: the slow unit still has its own copy of
// the region, so it gets the whole range, while the fast unit gets the part inside the region. For
// 3000 to 3099 that means fast 952 to 999, which is 48 blocks, and slow 3000 to 3099, which is
// 100. In the concatenated layout each block exists once and the range is simply split.
TEST_F(AcceleratedVolumeTest, UnmapAndVerifyGoWhereTheBlocksLive) {
    struct Range {
        UCHAR target;
        uint64_t lba, blocks;
    };
    struct Case {
        const char* name;
        Layout layout;
        uint64_t lba, blocks;
        std::vector<Range> unmapped;
    } cases[] = {
        {"concatenated: across the fast part's end", {1, 1, 0, kFastUsable, kFastUsable, 1}, kFastUsable - 10, 20,
         {{kFast, kFastUsable - 10, 10}, {kSlow, 0, 10}}},
        {"accelerated: the fast copy and the slow copy", {}, 3000, 100, {{kFast, 952, 48}, {kSlow, 3000, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fills that are not zero make an unmapped block recognisable, since the RAM disks turn
        // such blocks into zeros. They come before the records because they cover the whole unit.
        for (auto& b : unit(kFast).ram) b = 0x11;
        for (auto& b : unit(kSlow).ram) b = 0x22;
        putRecord(kFast, recordBytes(c.layout));
        putRecord(kSlow, recordBytes(c.layout));
        StorPortAdapter& a = startAllowed();
        ASSERT_NE(volumeOf(a), nullptr);
        hbxos::ClassDisk disk(a, kVolumeAt);
        ASSERT_TRUE(disk.start());
        // The parameter list of UNMAP: an 8-byte header and one 16-byte descriptor, with numbers
        // stored highest byte first. The first length does not count its own two bytes, hence 24 -
        // 2 = 22, and the second is the length of the descriptors, 16. The block number follows at
        // offset 8 and the count at 16.
        std::vector<uint8_t> list(24, 0);
        list[1] = 22;
        list[3] = 16;
        for (int i = 0; i < 8; ++i) list[8 + i] = static_cast<uint8_t>(c.lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) list[16 + i] = static_cast<uint8_t>(c.blocks >> (24 - 8 * i));
        const uint8_t cdb[10] = {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0};
        EXPECT_EQ(SRB_STATUS(disk.passThrough(cdb, 10, hbxos::ClassDisk::Direction::Out, list.data(), 24).srbStatus),
                  SRB_STATUS_SUCCESS);
        for (const Range& r : c.unmapped) {
            for (uint64_t lba = r.lba; lba < r.lba + r.blocks; ++lba) {
                ASSERT_EQ(block(r.target, lba)[0], 0) << int(r.target) << ":" << lba;
            }
            // The block right behind each range must have kept its contents, which catches a piece
            // that is one block too long or a length that was not cut at the member's boundary.
            EXPECT_NE(block(r.target, r.lba + r.blocks)[0], 0);
        }
        // What the host reads back where it unmapped: zeros, from whichever member holds the block.
        std::vector<uint8_t> back(c.blocks * 512, 0xFF);
        ASSERT_TRUE(disk.read(c.lba * 512, back.data(), static_cast<uint32_t>(back.size())));
        // The buffer was filled with 0xFF first, so zeros in it come from the read and not from
        // the buffer's own start value.
        EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0));

        scripted::script().calls.clear();
        const uint8_t verify[10] = {SCSIOP_VERIFY, 0, 0, 0, static_cast<uint8_t>(c.lba >> 8),
                                    static_cast<uint8_t>(c.lba), 0, 0, static_cast<uint8_t>(c.blocks), 0};
        EXPECT_EQ(SRB_STATUS(disk.passThrough(verify, 10, hbxos::ClassDisk::Direction::None, nullptr, 0).srbStatus),
                  SRB_STATUS_SUCCESS);
        // Both ranges cross one boundary, so each verify is expected to reach the members as two
        // pieces. The data is not transferred; the count of calls is what shows the split.
        EXPECT_EQ(callsTo(kFast, SCSIOP_VERIFY).size() + callsTo(kSlow, SCSIOP_VERIFY).size(), 2u);
        removeAdapter(a);
    }
}

// Commands the volume answers from its own knowledge are tried with buffers shorter than the full
// answer, and with requests it has to refuse. A short buffer gets the front of the answer and a
// transfer count cut to match; a refusal has to arrive as sense data with the right code.
TEST_F(AcceleratedVolumeTest, AnswersTheVolumeGivesItselfStayInsideTheHostsBuffer) {
    putRecord(kFast, recordBytes({}));
    putRecord(kSlow, recordBytes({}));
    StorPortAdapter& a = startAllowed();
    ASSERT_NE(volumeOf(a), nullptr);
    hbxos::ClassDisk disk(a, kVolumeAt);
    ASSERT_TRUE(disk.start());
    using Dir = hbxos::ClassDisk::Direction;
    // A case with an asc of 0 expects success and compares the transferred length; another value
    // expects a refusal. The last case shows the limit: 0x1FF0 is 8176, the first block past the
    // end, so the read is refused with 0x21, block address out of range. In the 36-byte INQUIRY,
    // byte 4 is 31 because the additional length counts from byte 5 on.
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        Dir dir;
        std::vector<uint8_t> data;  // sent, or the size of the buffer for data in
        UCHAR status;
        UCHAR asc;  // with CHECK CONDITION
        uint32_t transferred;
        std::function<void(const std::vector<uint8_t>&)> check;
    } cases[] = {
        {"READ CAPACITY(10) into 4 bytes", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, std::vector<uint8_t>(4),
         SRB_STATUS_SUCCESS, 0, 4, nullptr},
        {"block limits into 2 bytes", {0x12, 1, 0xB0, 0, 2, 0}, Dir::In, std::vector<uint8_t>(2), SRB_STATUS_SUCCESS,
         0, 2, nullptr},
        {"standard INQUIRY of 36", {0x12, 0, 0, 0, 36, 0}, Dir::In, std::vector<uint8_t>(36), SRB_STATUS_SUCCESS, 0,
         36, [](const std::vector<uint8_t>& d) { EXPECT_EQ(d[4], 31); EXPECT_EQ(d[2], 5); }},
        {"supported pages with 8", {0x12, 1, 0, 0, 8, 0}, Dir::In, std::vector<uint8_t>(8), SRB_STATUS_ERROR, 0x24, 0,
         nullptr},
        {"REQUEST SENSE of 8", {0x03, 0, 0, 0, 8, 0}, Dir::In, std::vector<uint8_t>(8), SRB_STATUS_SUCCESS, 0, 8,
         [](const std::vector<uint8_t>& d) { EXPECT_EQ(d[0], 0x70); EXPECT_EQ(d[7], 0); }},
        {"REPORT LUNS", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, Dir::In, std::vector<uint8_t>(16),
         SRB_STATUS_SUCCESS, 0, 16, [](const std::vector<uint8_t>& d) { EXPECT_EQ(d[3], 8); }},
        {"MODE SELECT of the caching page", {0x15, 0x10, 0, 0, 24, 0}, Dir::Out,
         {0, 0, 0, 0, 0x08, 18, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_STATUS_ERROR, 0x20, 0,
         nullptr},
        {"MODE SELECT(10) shorter than its descriptors", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 12, 0}, Dir::Out,
         {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0}, SRB_STATUS_ERROR, 0x1A, 0, nullptr},
        {"ATA PASS-THROUGH", {0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}, Dir::None, {}, SRB_STATUS_ERROR,
         0x20, 0, nullptr},
        {"READ beyond the end", {0x28, 0, 0, 0, 0x1F, 0xF0, 0, 0, 0x20, 0}, Dir::In, std::vector<uint8_t>(16384),
         SRB_STATUS_ERROR, 0x21, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are constant, so each command works on its own copy. For data in, just the
        // size of the vector matters, and the check function looks at what was put there.
        std::vector<uint8_t> data = c.data;
        auto r = disk.passThrough(c.cdb.data(), static_cast<uint8_t>(c.cdb.size()), c.dir,
                                  data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_TRUE(r.completed);
        EXPECT_EQ(SRB_STATUS(r.srbStatus), c.status);
        if (c.asc != 0) {
            // The additional sense code sits at byte 12, so at least 13 bytes are needed before it
            // may be looked at. Sense key 5 is ILLEGAL REQUEST.
            ASSERT_GE(r.sense.size(), 13u);
            EXPECT_EQ(r.sense[2] & 0x0F, 5);
            EXPECT_EQ(r.sense[12], c.asc);
        } else {
            EXPECT_EQ(r.transferred, c.transferred);
        }
        if (c.check) c.check(data);
    }
    removeAdapter(a);
}

// The fast member's own I/O control: to the fast unit, then to the slow one unless the fast
// unit's answer says it is done; a buffer too short for it is refused; the host hears once, at
// the volume's address.
TEST_F(AcceleratedVolumeTest, AMemberIoControlGoesToTheFastUnitThenTheSlowOne) {
    // The request is sent to the volume at 0/0/0 while the members sit at targets 1 and 2, which
    // makes it visible when a member's address is left behind in the host's request.
    putRecord(kFast, recordBytes({}));
    putRecord(kSlow, recordBytes({}));
    StorPortAdapter& a = startAllowed();
    ASSERT_NE(volumeOf(a), nullptr);
    struct Case {
        const char* name;
        // The size of the whole buffer, header included. With 51 bytes the request is refused
        // before a member sees it, which the empty list of targets checks.
        ULONG total;
        bool done;  // bytes 47-48 of the buffer say the first answer is enough
        UCHAR status;
        std::vector<UCHAR> targets;
    } cases[] = {
        {"both members", 64, false, SRB_STATUS_SUCCESS, {kFast, kSlow}},
        {"the fast member says it is done", 64, true, SRB_STATUS_SUCCESS, {kFast}},
        {"a buffer of 51 bytes", 51, false, SRB_STATUS_ERROR, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::script().calls.clear();
        Srb s(machine, c.total);
        auto* h = reinterpret_cast<SRB_IO_CONTROL*>(s.buffer);
        h->HeaderLength = 28;
        std::memcpy(h->Signature, "SCSIDISK", 8);
        h->ControlCode = 0x1B0506;
        h->Length = c.total - 28;
        // The mark is placed in the buffer before sending, so it is there when the fast unit's
        // answer is examined and ends the request after one member.
        if (c.done) {
            s.buffer[47] = 0xF4;
            s.buffer[48] = 0x2C;
        }
        s.srb->Function = SRB_FUNCTION_IO_CONTROL;
        s.srb->TimeOutValue = 30;
        EXPECT_EQ(SRB_STATUS(a.submitAndWait(s.srb)), c.status);
        // The request passed through a unit at another target on its way; when it comes back, the
        // host has to find the address it used.
        EXPECT_EQ(s.srb->PathId, 0);
        EXPECT_EQ(s.srb->TargetId, 0);
        std::vector<UCHAR> targets;
        for (const auto& call : scripted::script().calls) {
            if (call.function == SRB_FUNCTION_IO_CONTROL) targets.push_back(call.target);
        }
        // Unlike in the map test, the order counts here: the slow unit may be asked only after the
        // fast unit's answer is known.
        EXPECT_EQ(targets, c.targets);
    }
    removeAdapter(a);
}

// EFI_LOAD_OPTION: a file-path node naming the loader, then the end node.
std::vector<uint8_t> loadOption(const std::u16string& description, const std::u16string& path) {
    std::vector<uint8_t> nodes;
    // One character more than the path holds, left at zero, gives the terminator that belongs to
    // the node's string and is counted in its length.
    std::vector<uint8_t> p(path.size() * 2 + 2, 0);
    std::memcpy(p.data(), path.data(), path.size() * 2);
    const uint16_t len = static_cast<uint16_t>(4 + p.size());
    nodes.insert(nodes.end(), {4, 4, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)});
    nodes.insert(nodes.end(), p.begin(), p.end());
    nodes.insert(nodes.end(), {0x7F, 0xFF, 4, 0});
    std::vector<uint8_t> option = {1, 0, 0, 0, static_cast<uint8_t>(nodes.size()), static_cast<uint8_t>(nodes.size() >> 8)};
    std::vector<uint8_t> d(description.size() * 2 + 2, 0);
    std::memcpy(d.data(), description.data(), description.size() * 2);
    option.insert(option.end(), d.begin(), d.end());
    option.insert(option.end(), nodes.begin(), nodes.end());
    return option;
}

// The boot-order repair runs in the adapter's work item and answers with its result; the
// reserved code is refused whatever its size.
TEST_F(AcceleratedVolumeTest, TheBootOrderRepairAnswersWithItsResult) {
    // The test puts no records on the disks, so the request is tried on the adapter itself without
    // depending on a volume.
    auto& fw = hbxos::Firmware::current();
    constexpr uint32_t kAttributes = 7;
    StorPortAdapter& a = startAllowed();
    // No boot order at all: nothing to repair, and the request says so.
    fw.deleteVariable(kEfiGlobalVariableGuid, u"BootOrder");
    Control none = vlp(a, volport::vlp::kBootOrder, {});
    // A repair that finds nothing to work on differs in both results: the SRB status is not
    // success and the return code is 1, against success and 0 for the run below.
    EXPECT_NE(SRB_STATUS(none.status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(none.returnCode, 1u);

    // The order is a list of 16-bit numbers with the low byte first, so these bytes mean 0001 and
    // then 000A. The numbers name the variables in four hexadecimal digits, hence Boot000A.
    fw.setVariable(kEfiGlobalVariableGuid, u"BootOrder", {0x01, 0x00, 0x0A, 0x00}, kAttributes);
    fw.setVariable(kEfiGlobalVariableGuid, u"Boot0001", loadOption(u"UEFI PXE", u"\\EFI\\BOOT\\BOOTX64.EFI"), kAttributes);
    fw.setVariable(kEfiGlobalVariableGuid, u"Boot000A",
                   loadOption(u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), kAttributes);
    Control done = vlp(a, volport::vlp::kBootOrder, {});
    EXPECT_EQ(SRB_STATUS(done.status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(done.returnCode, 0u);
    // The entry for the Windows loader moves to the front and the other one stays in the list
    // behind it; nothing may be lost from the order.
    EXPECT_EQ(fw.variable(kEfiGlobalVariableGuid, u"BootOrder")->data, (std::vector<uint8_t>{0x0A, 0x00, 0x01, 0x00}));

    // The payload is chosen so that the whole buffer is 1208 bytes with its header; the expected
    // answer is that the code is refused as an invalid request.
    Control reserved = vlp(a, volport::vlp::kReserved05, std::vector<uint8_t>(1208 - 28, 0));
    EXPECT_EQ(SRB_STATUS(reserved.status), SRB_STATUS_INVALID_REQUEST);
    removeAdapter(a);
    // The firmware object comes from outside the test, so the variables set here are taken away
    // again and do not reach whoever uses it next.
    fw.deleteVariable(kEfiGlobalVariableGuid, u"BootOrder");
    fw.deleteVariable(kEfiGlobalVariableGuid, u"Boot0001");
    fw.deleteVariable(kEfiGlobalVariableGuid, u"Boot000A");
}

// The health monitor asks the fast member, then the slow one, once a period; a member that
// predicts a failure is recorded, shown in the volume's information and the slow member is not
// asked in that run.
TEST_F(AcceleratedVolumeTest, TheHealthMonitorAsksBothMembersAndRecordsAPredictedFailure) {
    putRecord(kFast, recordBytes({}));
    putRecord(kSlow, recordBytes({}));
    StorPortAdapter& a = startAllowed();
    ConcatenationVolume* v = volumeOf(a);
    ASSERT_NE(v, nullptr);
    // The driver keeps the period in milliseconds; times 10'000 gives machine time. The waits
    // below allow one period and 60 seconds more.
    const int64_t period = int64_t{port(a)->smartPeriodMs} * 10'000;
    // A quiet run: both members asked, nothing recorded.
    machine.runUntil([&] { return unit(kSlow).modeSelects == 1; }, period + 60 * 10'000'000LL);
    // The wait above ends as soon as the slow unit has been asked, and the run may still have
    // steps to finish. Letting the machine go idle first makes the counters and the recorded state
    // final.
    machine.runUntilIdle(10 * 10'000'000LL);
    EXPECT_EQ(unit(kFast).modeSelects, 1u);
    EXPECT_EQ(unit(kSlow).modeSelects, 1u);
    EXPECT_EQ(v->failedMember, 0u);
    // The fast member predicts a failure: recorded, and the slow member is not asked.
    unit(kFast).senseReply = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x5D, 0x10, 0, 0, 0, 0};
    // The reply set above carries additional sense code 0x5D, a predicted failure, under sense key
    // 6. Waiting for the recorded member, and not for a counter, covers the whole path from the
    // answer to the volume's state.
    machine.runUntil([&] { return v->failedMember != 0; }, period + 60 * 10'000'000LL);
    machine.runUntilIdle(10 * 10'000'000LL);
    // The value 0 stands for no failed member, and a failure of the fast unit is recorded as 2.
    // The slow unit's counter stays at 1, which shows that the run ended with the fast unit's
    // answer.
    EXPECT_EQ(v->failedMember, 2u);
    EXPECT_EQ(unit(kFast).modeSelects, 2u);
    EXPECT_EQ(unit(kSlow).modeSelects, 1u);
    const Control info = vlp(a, volport::vlp::kVolumeInformation, std::vector<uint8_t>(224 - 28, 0));
    uint32_t state = 0;
    // The returned bytes include the 28-byte header, so offset 80 here is 52 bytes into the
    // payload. The state is copied out with memcpy because a byte buffer gives no promise of
    // alignment.
    std::memcpy(&state, info.bytes.data() + 32 + 48, 4);
    EXPECT_EQ(state, 5u);
    removeAdapter(a);
}

// ---------------------------------------------------------------- records

TEST_F(AcceleratedVolumeTest, CopiesOneUpdateApartAreHealedFromTheNewerAndTwoApartStayHidden) {
    Layout enabled{};
    // Both copies normally carry the same generation. A record update reaches the two disks one
    // after the other, so a cut between the writes leaves them one apart, and that gap is one the
    // driver may close.
    enabled.generation = 7;
    Layout relocating = enabled;  // the first write of a relocation's start reached the fast unit only
    relocating.generation = 8;
    relocating.direction = 2;
    relocating.relocatePending = 1;
    relocating.relocationStart = 4096;
    // It differs from the enabled record in its generation alone, so the gap of two is the one
    // reason left for not building the volume.
    Layout twoAhead = enabled;
    twoAhead.generation = 9;
    struct Case {
        const char* name;
        Layout fast, slow;
        bool built;
    } cases[] = {
        {"7 and 8, a relocation's start between them", relocating, enabled, true},
        {"8 and 7", enabled, relocating, true},
        {"7 and 9", enabled, twoAhead, false},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        const auto fastRecord = recordBytes(c.fast), slowRecord = recordBytes(c.slow);
        putRecord(kFast, fastRecord);
        putRecord(kSlow, slowRecord);
        StorPortAdapter& a = startAllowed();
        EXPECT_EQ(volumeOf(a) != nullptr, c.built);
        // Gives the write that heals the older copy one second of machine time to land before the
        // disks are looked at.
        machine.runUntilIdle(10'000'000);
        if (c.built) {
            const auto& newer = c.fast.generation > c.slow.generation ? fastRecord : slowRecord;
            // Both disks carry the newer copy (the healed one, or what a migration wrote since).
            for (UCHAR t : {kFast, kSlow}) {
                const auto onDisk = recordOnDisk(t);
                // Byte 144 is the low byte of the generation. It is compared with at least,
                // because a copy that starts right after the healing may have written newer
                // records.
                EXPECT_GE(onDisk[144], newer[144]) << int(t);
                // The 24 bytes from 104 on are the region's start, the relocation's target and the
                // length. They tell the two records apart, with a target of 4096 against 2048, and
                // leave out the position at 96, which a running copy changes.
                EXPECT_EQ(std::memcmp(onDisk.data() + 104, newer.data() + 104, 24), 0) << int(t);
            }
        } else {
            // When the copies are two apart, neither may be touched: overwriting one would destroy
            // what is left to decide from.
            EXPECT_EQ(recordOnDisk(kFast), fastRecord);
            EXPECT_EQ(recordOnDisk(kSlow), slowRecord);
        }
        // The case with a relocation starts a copy, which is given time to end so that the next
        // case does not begin in the middle of it.
        machine.runUntil([&] { return !port(a)->migration.running(); }, 60'000 * 10'000LL);
        removeAdapter(a);
    }
}

// The cases run one after the other on the same adapter, so their order is part of the test: the
// refusals come first and must leave no trace, then one creation succeeds, and the last case is
// refused with 4 because that volume exists. A new refusal has to go before the successful one.
TEST_F(AcceleratedVolumeTest, CreationResultsAndTheRecordItWrites) {
    constexpr ULONG kFastAt = 0x000100, kSlowAt = 0x000200;
    StorPortAdapter& a = startAdapter();
    // Each refusal has its own return code. In the numbers: a region at 8000 with 1000 blocks
    // would end at 9000, beyond the slow unit's 8176 usable blocks, and gives 6; a start of 20
    // lies where the partition tables are and gives 11.
    struct Case {
        const char* name;
        std::function<void(VolPort*)> prepare;
        std::vector<uint8_t> payload;
        ULONG result;
    } cases[] = {
        {"the platform does not allow it", [](VolPort* vp) { vp->context->acceleratedVolume.enabled = 0; },
         createPayload(kFastAt, kSlowAt, 2048, 1000, 2, 3), 3},
        {"one unit for both", nullptr, createPayload(kFastAt, kFastAt, 2048, 1000, 2, 3), 1},
        {"a region in the partition tables", nullptr, createPayload(kFastAt, kSlowAt, 20, 1000, 2, 3), 11},
        {"the concatenated layout", nullptr, createPayload(kFastAt, kSlowAt, 2048, 1000, 1, 3), 10},
        {"a region of 100 blocks", nullptr, createPayload(kFastAt, kSlowAt, 2048, 100, 2, 3), 7},
        {"a region beyond the slow unit", nullptr, createPayload(kFastAt, kSlowAt, 8000, 1000, 2, 3), 6},
        {"a boot fast unit whose region would be copied over",
         [](VolPort* vp) { vp->findUnit(UnitAddressKey::make(0, kFast, 0))->bootMark = 1; },
         createPayload(kFastAt, kSlowAt, 2048, 1000, 2, 2), 5},
        {"a record the fast unit will not take",
         [](VolPort*) { unit(kFast).unwritable.insert(recordLba(kFast)); },
         createPayload(kFastAt, kSlowAt, 2048, 1000, 2, 3), volport::kCreationRecordsNotWritten},
        {"a slow unit whose partitions leave no room for the record",
         [](VolPort*) {
             // A protective MBR, a GPT header of one 128-byte entry, and that partition's last
             // block so near the end that its 33 blocks of backup table leave no room behind.
             uint8_t* mbr = block(kSlow, 0);
             // The type byte of the first partition entry in the MBR; 0xEE marks the disk as one
             // described by a GPT, and the two bytes at 510 complete the boot sector's signature.
             mbr[446 + 4] = 0xEE;
             mbr[510] = 0x55;
             mbr[511] = 0xAA;
             const uint32_t entries = 1, entrySize = 128;
             // Offsets 80 and 84 of the GPT header are the number of partition entries and the
             // size of one.
             std::memcpy(block(kSlow, 1) + 80, &entries, 4);
             std::memcpy(block(kSlow, 1) + 84, &entrySize, 4);
             // The partition's last block is 8192 - 40 = 8152. With 33 blocks of backup table
             // behind it, blocks up to 8185 are taken, and the 6 that remain are fewer than the 8
             // a record needs.
             const uint64_t last = kSlowBlocks - 40;
             std::memcpy(block(kSlow, 2) + 40, &last, 8);
         },
         createPayload(kFastAt, kSlowAt, 4096, 1000, 2, 2), 8},
        {"records written but the platform stops allowing the volume before it is built",
         [](VolPort* vp) {
             // The permission is withdrawn when a write to the slow unit has been answered, so the
             // check before the records passes and the one before the volume is built does not.
             // The hook runs long after this function has returned, which is why it takes the
             // pointer by value.
             scripted::script().onAnswered = [vp](SCSI_REQUEST_BLOCK* s) {
                 if (s->TargetId == kSlow && (s->Cdb[0] == SCSIOP_WRITE16 || s->Cdb[0] == SCSIOP_WRITE)) {
                     vp->context->acceleratedVolume.enabled = 0;
                 }
             };
         },
         createPayload(kFastAt, kSlowAt, 2048, 1000, 2, 3), 9},
        {"created", nullptr, createPayload(kFastAt, kSlowAt, 2048, 1000, 2, 3), 0},
        {"a second one", nullptr, createPayload(kFastAt, kSlowAt, 2048, 1000, 2, 3), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolPort* vp = port(a);
        // Everything an earlier case may have changed is set back before the next one prepares its
        // own: the permission, the hook, the first three blocks of the slow unit with its
        // partition data, the unwritable blocks and the boot mark. A case that changes something
        // else has to add it here.
        vp->context->acceleratedVolume.enabled = 1;
        scripted::script().onAnswered = nullptr;
        std::memset(block(kSlow, 0), 0, 3 * 512);
        unit(kFast).unwritable.clear();
        if (Held<PhysicalUnit> fast = vp->findUnit(UnitAddressKey::make(0, kFast, 0))) fast->bootMark = 0;
        if (c.prepare) c.prepare(vp);
        const Control r = vlp(a, volport::vlp::kCreate, c.payload);
        // Refused creations are still served requests: the SRB status is success each time and the
        // reason is in the return code.
        EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.returnCode, c.result);
        settle(a);
        machine.runUntilIdle(1'000 * 10'000LL);
        // Result 4 is left out because the volume of the case before it is meant to be standing.
        if (c.result != 0 && c.result != 4) {
            EXPECT_EQ(volumeOf(a), nullptr);
            // Nothing half-made is left on either disk.
            EXPECT_NE(std::memcmp(recordOnDisk(kSlow).data(), "VolPort", 8), 0);
            EXPECT_NE(std::memcmp(recordOnDisk(kFast).data(), "VolPort", 8), 0);
            // ... and both units are still the host's disks.
            std::vector<hbxos::UnitAddress> shown;
            for (const auto& u : a.units()) shown.push_back(u.address);
            EXPECT_EQ(shown, (std::vector<hbxos::UnitAddress>{{0, kFast, 0}, {0, kSlow, 0}}));
        }
    }
    ASSERT_NE(volumeOf(a), nullptr);
    std::vector<hbxos::UnitAddress> shown;
    for (const auto& u : a.units()) shown.push_back(u.address);
    // The volume took the slow unit's address: Windows keeps seeing the disk it knew.
    EXPECT_EQ(shown, (std::vector<hbxos::UnitAddress>{{0, kSlow, 0}}));
    // The record on both disks, byte for byte; generation 1 and the area zero behind it.
    Layout made{};
    // The defaults of Layout are what a creation with 2048, 1000, layout 2 and creation 3 should
    // write: the position is already at 3048, so the region counts as copied from the beginning
    // and no copy follows.
    const auto golden = recordBytes(made);
    for (UCHAR t : {kFast, kSlow}) {
        auto onDisk = recordOnDisk(t);
        // The counters the volume keeps are not written at creation.
        EXPECT_EQ(onDisk, golden) << int(t);
    }
    removeAdapter(a);
}

// ---------------------------------------------------------------- copies between the members

TEST_F(AcceleratedVolumeTest, EnablementCopiesInChunksAndDisablementWalksBackDown) {
    // Each block is filled with the low byte of its number times 7, so neighbouring blocks differ:
    // 2048 gives 0 and 2049 gives 7. A copy that is off by one block does not compare equal.
    for (uint64_t lba = 0; lba < kSlowBlocks; ++lba) std::memset(block(kSlow, lba), static_cast<int>(lba * 7), 512);
    // Creation 2 with the position at the region's start describes a volume whose copy has yet to
    // run. No request is sent; the start of the adapter is enough to set it going.
    Layout pending{2, 2, 2048, 1000, 2048, 1};
    putRecord(kFast, recordBytes(pending));
    putRecord(kSlow, recordBytes(pending));
    // The slow unit's usable part before the driver touches it. After enabling and disabling
    // again, the host must read exactly this.
    const std::vector<uint8_t> before(unit(kSlow).ram.begin(), unit(kSlow).ram.begin() + kSlowUsable * 512);
    StorPortAdapter& a = startAllowed();
    waitForMigration(a);
    ConcatenationVolume* v = volumeOf(a);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->position, 3048u);
    auto writes = callsTo(kFast, SCSIOP_WRITE);
    std::vector<std::pair<uint64_t, uint32_t>> chunks;
    for (const auto& c : writes) chunks.emplace_back(c.lba, c.blocks);
    // A chunk is 256 blocks and the last one takes the rest: 1000 - 3 * 256 = 232, at fast block
    // 768. The exact match also demands that updates of the record do not go out as WRITE(10).
    EXPECT_EQ(chunks, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 256}, {256, 256}, {512, 256}, {768, 232}}));
    EXPECT_EQ(std::memcmp(block(kFast, 0), block(kSlow, 2048), 1000 * 512), 0);
    // The final position has to be on the disk as well as in memory, or the next start would copy
    // the region again.
    EXPECT_EQ(volport::readU64(recordOnDisk(kFast).data(), volport::md::kMigrationPosition), 3048u);

    scripted::script().calls.clear();
    // Disabling answers at once with 0 and the copy back runs afterwards, hence the second wait.
    const Control r = vlp(a, volport::vlp::kDisable, {});
    EXPECT_EQ(r.returnCode, 0u);
    waitForMigration(a);
    std::vector<uint64_t> reads, backWrites;
    for (const auto& c : callsTo(kFast, SCSIOP_READ)) reads.push_back(c.lba);
    for (const auto& c : callsTo(kSlow, SCSIOP_WRITE)) backWrites.push_back(c.lba);
    // Walking down from the end keeps the position a valid boundary: what lies below it is still
    // served by the fast unit and what lies above is back on the slow one. 1000 - 256 = 744, then
    // 488 and 232, and the last chunk covers the remaining 232 blocks from 0. The writes are the
    // same numbers plus 2048.
    EXPECT_EQ(reads, (std::vector<uint64_t>{744, 488, 232, 0}));
    EXPECT_EQ(backWrites, (std::vector<uint64_t>{2792, 2536, 2280, 2048}));
    // Dissolved: the slow unit carries the volume on at its address, both records are gone.
    EXPECT_EQ(volumeOf(a), nullptr);
    EXPECT_EQ(recordOnDisk(kFast), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(recordOnDisk(kSlow), std::vector<uint8_t>(4096, 0));
    // The host's address has not changed with the dissolution, so the same disk is opened again at
    // 0/0/0 and read in full.
    hbxos::ClassDisk disk(a, kVolumeAt);
    ASSERT_TRUE(disk.start());
    std::vector<uint8_t> after(kSlowUsable * 512);
    ASSERT_TRUE(disk.read(0, after.data(), static_cast<uint32_t>(after.size())));
    EXPECT_EQ(after, before);
    removeAdapter(a);
}

// A source block that cannot be read must not turn into wrong data on the fast copy. Up to ten
// such blocks are marked there as unreadable, so the host still gets an error for them, and the
// copy goes on; with the eleventh the volume is given up.
TEST_F(AcceleratedVolumeTest, UnreadableSourceBlocksAreMarkedOnTheCopyUntilTheEleventhDissolves) {
    struct Case {
        unsigned bad;
        bool dissolved;
    } cases[] = {{1, false}, {10, false}, {11, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad);
        unit(kSlow).badBlocks.clear();
        unit(kFast).writeLongs.clear();
        scripted::script().calls.clear();
        // The blocks lie 30 apart from 2100 on, all inside the region: the eleventh is 2100 + 30 *
        // 10 = 2400.
        for (unsigned i = 0; i < c.bad; ++i) unit(kSlow).badBlocks.insert(2100 + 30 * i);
        Layout pending{2, 2, 2048, 1000, 2048, 1};
        putRecord(kFast, recordBytes(pending));
        putRecord(kSlow, recordBytes(pending));
        StorPortAdapter& a = startAllowed();
        waitForMigration(a);
        EXPECT_EQ(volumeOf(a) == nullptr, c.dissolved);
        if (!c.dissolved) {
            std::vector<uint64_t> marked;
            for (const auto& call : callsTo(kFast, 0x3F)) {
                // Operation 0x3F is WRITE LONG(10), and the two high bits of its second byte ask
                // the unit to make the block uncorrectable without sending data.
                EXPECT_EQ(call.cdb1, 0xC0);
                marked.push_back(call.lba);
            }
            std::vector<uint64_t> expected;
            // The marks go to the fast unit's numbering: 2100 - 2048 = 52, then 82 and so on, in
            // the order in which the copy meets them.
            for (unsigned i = 0; i < c.bad; ++i) expected.push_back(52 + 30 * i);
            EXPECT_EQ(marked, expected);
            EXPECT_EQ(volumeOf(a)->position, 3048u);
        } else {
            // The slow unit holds every block: it carries on alone, and neither record is left.
            EXPECT_NE(port(a)->findVolume(UnitAddressKey::make(0, 0, 0)), nullptr);
            EXPECT_EQ(recordOnDisk(kSlow), std::vector<uint8_t>(4096, 0));
        }
        removeAdapter(a);
        // The slow unit stays in place for the next case, so its bad blocks are removed as soon as
        // this one is over.
        unit(kSlow).badBlocks.clear();
    }
}

// ---------------------------------------------------------------- the whole life, with power cuts

// Creation, the copy, a relocation, the separation and the dissolution, with host writes all
// along and the power cut once at a seeded point; after each start the volume (or, once
// dissolved, the slow disk) holds what the host wrote.
TEST_F(AcceleratedVolumeTest, TheWholeLifeSurvivesAPowerCutAnywhere) {
    // The environment variable sets how many seeded runs are made, each with its own cut; without
    // it there are four.
    const char* env = std::getenv("HBX_ACCEL_POWER_CUT_RUNS");
    const unsigned runs = env != nullptr ? static_cast<unsigned>(std::atoi(env)) : 4;
    for (unsigned run = 1; run <= runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // A new script drops the units, hooks and log of the run before, so both units have to be
        // added again and start with fresh contents.
        scripted::script() = scripted::Script{};
        add(kFast, "FAST-1", kFastBlocks, 0x0911);
        add(kSlow, "SLOW-2", kSlowBlocks, 0x0912);
        std::mt19937_64 rng(run * 104729);
        // The slow disk's data before it becomes a volume; the host's picture from then on.
        std::vector<uint8_t> flat(kSlowUsable * 512);
        for (auto& b : flat) b = static_cast<uint8_t>(rng());
        std::memcpy(unit(kSlow).ram.data(), flat.data(), flat.size());
        // Blocks whose last write was cut short: either value is right until read.
        std::map<uint64_t, std::vector<uint8_t>> either;
        unsigned answered = 0;
        // The cut falls after the 10th to 309th counted command. A run that ends with fewer sees
        // no cut and checks the undisturbed life.
        const unsigned cutAt = 10 + static_cast<unsigned>(rng() % 300);
        bool cutUsed = false, cutPending = false;
        // From the cut on nothing reaches the disks: every command fails as on a dead drive.
        scripted::script().onAnswered = [&](SCSI_REQUEST_BLOCK* srb) {
            // Commands other than SCSI ones are not counted, and after the one cut the hook does
            // nothing more, so the restarted adapter runs to the end.
            if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI || cutUsed) return;
            const UCHAR op = srb->Cdb[0];
            // Counted are the commands that make data lasting: the two writes and 0x35, the cache
            // flush. That puts the cut right behind a host write, a chunk of a copy or a record's
            // update.
            if (op != SCSIOP_WRITE && op != SCSIOP_WRITE16 && op != 0x35) return;
            if (++answered == cutAt) {
                // Two flags are needed: the first stays set so that no second cut follows, while
                // the second tells the main loop that a restart is due and is cleared there.
                cutUsed = cutPending = true;
                for (auto& [key, u] : scripted::script().units) u.mode = scripted::Mode::NotPowered;
            }
        };

        StorPortAdapter* a = &startAllowed();
        int phase = 0;  // 0 create, 1 copying, 2 relocate, 3 relocating, 4 separate, 5 separating, 6 done
        auto restart = [&]() {
            // The disks answer nothing any more; what the driver still had going fails out
            // before the adapter is taken away and started again.
            machine.runUntilIdle(2'000 * 10'000LL);
            removeAdapter(*a);
            for (auto& [key, u] : scripted::script().units) u.mode = scripted::Mode::Ram;
            a = &startAllowed();
        };
        // Where the host finds its data: the volume, the slow unit it left behind, or the plain disk.
        auto dataAt = [&]() -> hbxos::UnitAddress {
            // The volume is asked for its own address because it is not the same throughout: one
            // made at run time takes the slow unit's address, while 0/0/0 is the other place to
            // look.
            if (ConcatenationVolume* v = volumeOf(*a)) return {v->key.path, v->key.target, v->key.lun};
            if (port(*a)->findVolume(UnitAddressKey::make(0, 0, 0)) != nullptr) return kVolumeAt;
            return {0, kSlow, 0};
        };
        auto verify = [&]() {
            hbxos::ClassDisk disk(*a, dataAt());
            ASSERT_TRUE(disk.start());
            std::vector<uint8_t> all(kSlowUsable * 512);
            ASSERT_TRUE(disk.read(0, all.data(), static_cast<uint32_t>(all.size())));
            for (uint64_t lba = 0; lba < kSlowUsable; ++lba) {
                const bool same = std::memcmp(&all[lba * 512], &flat[lba * 512], 512) == 0;
                auto alt = either.find(lba);
                // A block touched by an interrupted write may hold the old or the new contents,
                // but nothing else. The decision is made block by block, since part of a write can
                // have landed.
                const bool other = alt != either.end() && std::memcmp(&all[lba * 512], alt->second.data(), 512) == 0;
                ASSERT_TRUE(same || other) << "block " << lba << " phase " << phase << " cut at " << cutAt;
            }
            // What was read becomes the host's picture. From here on a doubtful block has one
            // right value, so a later check fails if it changes back.
            std::memcpy(flat.data(), all.data(), all.size());
            either.clear();
        };
        auto hostWrites = [&](unsigned count) {
            // Without a volume, or when the disk does not start because the cut has just come,
            // there is nothing to write to and the main loop deals with it.
            if (volumeOf(*a) == nullptr) return;
            hbxos::ClassDisk disk(*a, dataAt());
            if (!disk.start()) return;
            for (unsigned i = 0; i < count && !cutPending; ++i) {
                // Half of the writes start between 2000 and 5199, which covers the first region,
                // 2048 to 3047, and the one it is relocated to, 4096 to 5095. The others fall
                // anywhere.
                const uint64_t at = (rng() % 2 == 0 ? 2000 + rng() % 3200 : rng() % kSlowUsable);
                const uint64_t blocks = 1 + rng() % std::min<uint64_t>(64, kSlowUsable - at);
                std::vector<uint8_t> data(blocks * 512);
                for (auto& b : data) b = static_cast<uint8_t>(rng());
                bool done = false;
                // A write into the chunk being copied comes back busy, so it is tried again every
                // 20 ms, up to 50 times, which gives the copy a second to move on.
                for (int attempt = 0; attempt < 50 && !done && !cutPending; ++attempt) {
                    done = disk.write(at * 512, data.data(), static_cast<uint32_t>(data.size()));
                    if (!done) machine.advance(20 * 10'000LL);
                }
                // A write reported as done has to survive the cut, so it goes into the picture at
                // once. One that failed leaves the picture at the old contents and stores the new
                // ones as the other permitted value.
                if (done) {
                    std::memcpy(&flat[at * 512], data.data(), data.size());
                } else {
                    for (uint64_t b = 0; b < blocks; ++b) {
                        either[at + b].assign(data.begin() + b * 512, data.begin() + (b + 1) * 512);
                    }
                }
                // A pause of 0 to 4 ms lets the copy advance between the writes, so that they meet
                // it at different positions.
                machine.advance(static_cast<int64_t>(rng() % 5) * 10'000LL);
            }
        };

        // The limit of 200 rounds turns a life that gets stuck into a failed check of the phase
        // below. The phase is kept across a restart, so each step must cope with its work being
        // already done, half done or not begun.
        for (int guard = 0; guard < 200 && phase < 6; ++guard) {
            if (cutPending) {
                cutPending = false;
                restart();
                verify();
                continue;
            }
            VolPort* vp = port(*a);
            ConcatenationVolume* v = volumeOf(*a);
            switch (phase) {
            case 0: {
                // The cut can come after the records were written and before the answer arrived,
                // in which case the start has built the volume.
                if (v != nullptr) {  // made before the cut, reported or not
                    phase = 1;
                    break;
                }
                const Control r = vlp(*a, volport::vlp::kCreate, createPayload(0x000100, 0x000200, 2048, 1000, 2, 2));
                // With the cut in between, the answer says nothing about what reached the disks.
                // The step is judged again after the restart.
                if (cutPending) break;
                if (r.returnCode == 1) {
                    // A record of a creation cut short names the fast unit: it is erased first.
                    std::vector<uint8_t> at(4, 0);
                    // The erase request names the unit in the same packing as the creation: target
                    // 1 in the second byte. The phase stays at 0, so the next round tries to
                    // create the volume again.
                    at[1] = kFast;
                    const Control e = vlp(*a, volport::vlp::kEraseRecord, at);
                    ASSERT_EQ(e.returnCode, 0u);
                    settle(*a);
                    break;
                }
                ASSERT_EQ(r.returnCode, 0u);
                phase = 1;
                break;
            }
            case 1:
                hostWrites(6);
                if (cutPending) break;
                ASSERT_NE(v, nullptr) << "the volume went while copying";
                // Both conditions are needed: the copy is also not running before it has begun,
                // and the position alone could be reached before the last step of the copy is
                // finished.
                if (!vp->migration.running() && v->position == v->regionEnd) phase = 2;
                break;
            case 2: {
                ASSERT_NE(v, nullptr);
                v->member(1)->bootMark = 1;  // a relocation is for the boot disk only
                // The relocation's payload is 20 bytes with the new start at offset 4. The mark
                // above is set again for each attempt, since a restart builds the unit anew.
                std::vector<uint8_t> payload(20, 0);
                const uint64_t to = 4096;
                std::memcpy(payload.data() + 4, &to, 8);
                const Control r = vlp(*a, volport::vlp::kRelocate, payload);
                if (cutPending) break;
                ASSERT_EQ(r.returnCode, 0u);
                phase = 3;
                break;
            }
            case 3:
                hostWrites(6);
                if (cutPending) break;
                ASSERT_NE(v, nullptr) << "the volume went while relocating";
                // Before the relocation begins, the position already equals the end of the old
                // region, 3048, so the new start of 4096 has to be checked as well.
                if (!vp->migration.running() && v->regionStart == 4096 && v->position == v->regionEnd) phase = 4;
                break;
            case 4: {
                // A cut during the request can leave the separation recorded, and the start after
                // it may have completed it; then there is no volume left to ask.
                if (v == nullptr) {
                    phase = 5;
                    break;
                }
                const Control r = vlp(*a, volport::vlp::kDisable, {});
                if (cutPending) break;
                ASSERT_TRUE(r.returnCode == 0 || r.returnCode == 2) << r.returnCode;  // 2: it runs already
                phase = 5;
                break;
            }
            case 5:
                hostWrites(6);
                if (cutPending) break;
                if (volumeOf(*a) == nullptr && !vp->migration.running()) phase = 6;
                break;
            }
            // Up to 30 ms pass between the rounds, ended early by the cut so that the restart
            // comes before any further request.
            if (!cutPending) machine.runUntil([&] { return cutPending; }, 30 * 10'000LL);
        }
        ASSERT_EQ(phase, 6);
        waitForMigration(*a);
        // The cut may fall in the very last writes, after the phase has reached 6, so it is looked
        // at once more before the final comparison.
        if (cutPending) {
            cutPending = false;
            restart();
        }
        verify();
        removeAdapter(*a);
        // The hook refers to local variables of this run and must be gone before they are.
        scripted::script().onAnswered = nullptr;
    }
}



// ---------------------------------------------------------------- removal during the copy

struct RemovalDuringCopy {
    const char* name;
    scripted::Mode slowMode;   // what the slow unit does with the copy's reads
    bool completeHeld;         // the lower layer completes what it holds as it is removed
    // Whether the adapter is told of a surprise removal before it is taken away.
    bool surprise;
};

// Found by the test framework when it prints a parameter, so a failure shows the case's name
// instead of the bytes of the struct.
void PrintTo(const RemovalDuringCopy& c, std::ostream* os) { *os << c.name; }

// Takes the two units and helpers of the volume tests and adds the way in which the adapter is
// removed as the parameter.
class AcceleratedRemovalTest : public AcceleratedVolumeTest,
                               public ::testing::WithParamInterface<RemovalDuringCopy> {};

// The adapter goes while a chunk of the copy is held below, retried for BUSY, or completing on
// another processor: the copy stops, nothing of the removal counts against the media, the
// volume is neither dissolved nor rebuilt on the way out, nothing fires into the old adapter,
// and the next start carries the copy on to the end.
TEST_P(AcceleratedRemovalTest, TheCopyStopsAndCarriesOnAtTheNextStart) {
    const RemovalDuringCopy& c = GetParam();
    for (uint64_t lba = 0; lba < kSlowBlocks; ++lba) std::memset(block(kSlow, lba), static_cast<int>(lba * 5), 512);
    Layout pending{2, 2, 2048, 1000, 2048, 1};
    putRecord(kFast, recordBytes(pending));
    putRecord(kSlow, recordBytes(pending));
    scripted::Script& s = scripted::script();
    s.completeHeldOnRemoval = c.completeHeld;
    // The first chunk gets through; the slow unit then keeps the copy waiting.
    unsigned reads = 0;
    s.onAnswered = [&](SCSI_REQUEST_BLOCK* srb) {
        // The order of the conditions matters: the counter moves for READ commands to the slow
        // unit and for nothing else. The mode changes when the first one has been answered, so the
        // second chunk is the one that meets it.
        if (srb->TargetId == kSlow && srb->Cdb[0] == SCSIOP_READ && ++reads == 1) unit(kSlow).mode = c.slowMode;
    };
    StorPortAdapter& a = startAllowed();
    VolPort* vp = port(a);
    // For the mode that holds requests, the wait also demands that one is actually held, or the
    // adapter might be removed between two chunks. The busy mode has nothing held and needs the
    // first read alone.
    machine.runUntil([&] { return reads >= 1 && (c.slowMode != scripted::Mode::Never || !s.held.empty()); },
                     10 * 10'000'000LL);
    // Lets the write of the first chunk and its record go through. The time is bounded because a
    // copy that is retried for BUSY does not become idle by itself.
    machine.runUntilIdle(50 * 10'000LL);
    ASSERT_TRUE(vp->migration.running());
    const ULONG constructions = vp->constructions;
    const std::vector<uint8_t> fastRecord = recordOnDisk(kFast), slowRecord = recordOnDisk(kSlow);
    // A record write the copy sent before the removal may still be held below, and land late.
    auto asked = [&](ULONG slot) {
        // The record a member has in memory is shorter than the 4096 bytes on disk, so it is
        // placed into a zeroed buffer of that size and can be compared with recordOnDisk directly.
        std::vector<uint8_t> r(4096, 0);
        const UCHAR* m = volumeOf(a)->member(slot)->metadata;
        std::copy(m, m + volport::kMetadataRecordBytes, r.begin());
        return r;
    };
    // Taken before the removal, since the volume and its members cannot be asked afterwards.
    const std::vector<uint8_t> fastAsked = asked(0), slowAsked = asked(1);

    if (c.surprise) EXPECT_TRUE(a.surpriseRemove());
    // The extension is freed with the removal: what it holds is read just before.
    struct Left {
        // The start values cannot pass for a good result: if the hook below were not called,
        // destroyed would be 0 and failed would be -1.
        ULONG destroyed = 0;
        LONG failed = -1;
        decltype(vp->constructions) constructions{};
    } left;
    // Copies the counters out by value at the last moment at which the extension can still be
    // read.
    a.beforeExtensionFreed = [&left](void* freed) {
        const auto* port = static_cast<VolPort*>(freed);
        left = {port->destroyCount, static_cast<LONG>(port->migration.failed), port->constructions};
    };
    removeAdapter(a);
    EXPECT_EQ(left.destroyed, 1u);
    // Requests that fail because the adapter goes away must not count as media errors, or a
    // removal could push a healthy volume towards being dissolved.
    EXPECT_EQ(left.failed, 0);
    EXPECT_EQ(left.constructions, constructions) << "volumes were rebuilt during the removal";
    // Whatever was due later (a busy retry, a time-out) is gone with the adapter.
    machine.runUntil([] { return false; }, 2 * 10'000'000LL);
    // The removal itself writes no record.
    EXPECT_TRUE(recordOnDisk(kFast) == fastRecord || recordOnDisk(kFast) == fastAsked);
    // Two contents are right: the record as it was on disk, or the one the copy had already sent
    // when the snapshot was taken. Anything else would have been written by the removal.
    EXPECT_TRUE(recordOnDisk(kSlow) == slowRecord || recordOnDisk(kSlow) == slowAsked);
    EXPECT_TRUE(machine.checkLeaks().empty());

    unit(kSlow).mode = scripted::Mode::Ram;
    s.onAnswered = nullptr;
    // What is still held belongs to the adapter that is gone and must not be completed into the
    // new one.
    s.held.clear();
    StorPortAdapter& again = startAllowed();
    waitForMigration(again);
    ASSERT_NE(volumeOf(again), nullptr);
    EXPECT_EQ(volumeOf(again)->position, 3048u);
    // The copy began under one adapter and ended under another; comparing the whole region shows
    // that no chunk was skipped at the seam.
    EXPECT_EQ(std::memcmp(block(kFast, 0), block(kSlow, 2048), 1000 * 512), 0);
    removeAdapter(again);
}

// Four ways out: a held request that is dropped, one that is completed as the unit is removed, a
// retry waiting after BUSY, and a surprise removal with a request held. The case's name becomes
// part of the test's name, so it may hold letters and digits but no spaces.
INSTANTIATE_TEST_SUITE_P(
    VolPort, AcceleratedRemovalTest,
    ::testing::Values(RemovalDuringCopy{"HeldAndDropped", scripted::Mode::Never, false, false},
                      RemovalDuringCopy{"HeldAndCompletedLate", scripted::Mode::Never, true, false},
                      RemovalDuringCopy{"BusyRetryArmed", scripted::Mode::Busy, false, false},
                      RemovalDuringCopy{"SurpriseWhileHeld", scripted::Mode::Never, false, true}),
    [](const ::testing::TestParamInfo<RemovalDuringCopy>& info) { return info.param.name; });

}  // namespace
