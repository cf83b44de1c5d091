// The packed metadata and its auxiliary area: the entry a header becomes, the
// checks an entry read back must pass, a full write and a fresh load that
// gives back every header and descriptor, and what a failed read or write
// leaves behind.
#include <gtest/gtest.h>

#include <cstring>

#include "nvcache_log/LogFixture.h"

namespace nvlogtest {
namespace {

// Packs headers of different kinds and compares all four entry members, with run-time fields also
// set, so that one of them leaking into the entry would show.
TEST(PackedEntryTest, AHeaderIsStoredAsItsEntry) {
    struct Case {
        const char* what;
        ULONG type;
        bool bad, dirty, clean, zero;
        UCHAR state;
    };
    // The state byte is a sum: bad adds 0x01, dirty 0x02, the type number sits in bits 2 to 4, and
    // clean area with zero fill add 0x60 between them. A bad boot frame is therefore 1 << 2 | 0x01
    // = 0x05 and a free one 5 << 2 = 0x14. High priority is stored as a host frame plus 0x80, so a
    // dirty one gives 0x82.
    const Case cases[] = {
        {"host, dirty", NvHostIoLruList, false, true, false, false, 0x02},
        {"boot, bad", NvBootLruList, true, false, false, false, 0x05},
        {"pinned, clean area, zero fill", NvPinned, false, false, true, true, 0x6C},
        {"high priority as host with bit 7", NvHiPriLruList, false, true, false, false, 0x82},
        {"uncommitted as free", UncommittedPrbList, false, false, false, false, 0x14},
        {"free", FreePrbList, false, false, false, false, 0x14},
    };
    for (const Case& c : cases) {
        NvCacheFrameHdr h{};
        h.segment = 0xABCDEF;
        h.setFrameType(c.type);
        h.setBad(c.bad);
        h.setDirty(c.dirty);
        h.setInCleanArea(c.clean);
        h.setZeroFill(c.zero);
        h.setInvalidMask(0x0FF0);
        h.setAfrIndex(0x1234);  // run-time only: never stored
        h.setLeftIdx(99);
        const NvcPackedEntry e = h.toPackedEntry();
        EXPECT_EQ(e.state, c.state) << c.what;
        EXPECT_EQ(e.segment, 0xABCDEFu) << c.what;
        EXPECT_EQ(e.mask, 0x0FF0) << c.what;
        // Must stay zero: the load refuses an entry whose fourth member is set, as the
        // ReservedByte case of the next test shows.
        EXPECT_EQ(e.zero, 0) << c.what;
    }
}

// Runs the check on single entries, with no device behind them. A sound entry rebuilds the header
// from scratch; a refused one must leave the header as it was.
TEST(PackedEntryTest, AnEntryReadBackIsTakenOnlyWhenItKeepsTheFreeKeyRule) {
    // The first key a used frame may not carry. ~1024 is 0xFFFFFBFF, one below 0xFFFFFC00, the
    // free key of frame 1023, so the free keys of frames 0 to 1023 all lie above it.
    constexpr ULONG kLimit = ~1024u;
    struct Case {
        const char* what;
        ULONG frame;
        NvcPackedEntry entry;
        // Decides whether bit 7 turns a host frame into a high priority one. Without it the bit is
        // ignored, and on a boot frame it is ignored either way.
        bool honour;
        NvcLoadCheck want;
        // This and the dirty flag are compared for sound entries alone; the refused cases leave
        // the loop before reaching them.
        ULONG type;
        bool dirty;
    };
    // Frame 3's own free key is ~3, so a free entry with ~4 is refused. State 0x16 is free (0x14)
    // plus dirty (0x02), which no frame may be. A mask of 0xFFFF leaves nothing valid to write
    // back, so dirty is dropped and the entry still counts as sound.
    const Case cases[] = {
        {"high priority with fill bit 1", 3, {50, 0, 0x80, 0}, true, NvcLoadCheck::Sound, NvHiPriLruList, false},
        {"bit 7 without fill bit 1", 3, {50, 0, 0x80, 0}, false, NvcLoadCheck::Sound, NvHostIoLruList, false},
        {"bit 7 on a boot frame", 3, {50, 0, 0x84, 0}, true, NvcLoadCheck::Sound, NvBootLruList, false},
        {"mask 0xFFFF clears dirty", 3, {50, 0xFFFF, 0x02, 0}, true, NvcLoadCheck::Sound, NvHostIoLruList, false},
        {"dirty kept", 3, {50, 0x000F, 0x02, 0}, true, NvcLoadCheck::Sound, NvHostIoLruList, true},
        {"free with its own key", 3, {~3u, 0xFFFF, 0x14, 0}, true, NvcLoadCheck::Sound, FreePrbList, false},
        {"free with another frame's key", 3, {~4u, 0xFFFF, 0x14, 0}, true, NvcLoadCheck::FreeKeyBroken, 0, false},
        {"used frame with a free key", 3, {~5u, 0, 0x00, 0}, true, NvcLoadCheck::FreeKeyBroken, 0, false},
        {"used frame at the limit", 3, {kLimit, 0, 0x00, 0}, true, NvcLoadCheck::FreeKeyBroken, 0, false},
        {"free and dirty", 3, {~3u, 0x0001, 0x16, 0}, true, NvcLoadCheck::DirtyFree, 0, false},
        {"type 4 stored", 3, {50, 0, 0x10, 0}, true, NvcLoadCheck::BadType, 0, false},
        {"type 6 stored", 3, {50, 0, 0x18, 0}, true, NvcLoadCheck::BadType, 0, false},
        {"type 7 stored", 3, {50, 0, 0x1C, 0}, true, NvcLoadCheck::BadType, 0, false},
        {"reserved byte set", 3, {50, 0, 0x00, 1}, true, NvcLoadCheck::ReservedByte, 0, false},
    };
    for (const Case& c : cases) {
        // Starts from a header full of set bits, so that a load which merged its values in,
        // instead of replacing the old ones, would leave links or run-time flags for the checks
        // below to find.
        NvCacheFrameHdr h{0xFFFFFFFF, 0xFFFFFFFF, 0x77, 0xFFFFFFFF};
        const NvCacheFrameHdr before = h;
        EXPECT_EQ(nvcLoadPackedEntry(h, c.frame, c.entry, c.honour, kLimit), c.want) << c.what;
        if (c.want != NvcLoadCheck::Sound) {
            EXPECT_EQ(std::memcmp(&h, &before, sizeof(h)), 0) << c.what << ": a refused entry changes nothing";
            continue;
        }
        EXPECT_EQ(h.frameType(), c.type) << c.what;
        EXPECT_EQ(h.dirty(), c.dirty) << c.what;
        EXPECT_EQ(h.segment, c.entry.segment) << c.what;
        // Or-ing the three fields makes one leftover bit in any of them fail the check.
        EXPECT_EQ(h.leftIdx() | h.rightIdx() | h.afrIndex(), 0u) << c.what;
        EXPECT_FALSE(h.red() || h.demoting() || h.invalidWiped()) << c.what;
    }
}

// Saves a populated table to the device and loads it again. The usual path is populate(),
// writeAll(), wipeTable(), load(); wiping in between matters, because otherwise values still in
// memory would pass for loaded ones.
class PackedTest : public LogTest {
protected:
    // Some frames of every kind, indexed, and PRBs on several lists.
    void populate() {
        NvcPromoBlkSet set;
        set.init(descs.data(), frames / kNvcFramesPerPrb);
        const ULONG types[] = {NvHostIoLruList, NvBootLruList, NvOromLruList, NvPinned, NvHiPriLruList};
        // Uses frames 0, 3, ... 255, which makes 86 of them. The key 1000 + 7 * f differs for each
        // frame, and the mask peaks at 255 * 37 = 9435, never 0xFFFF, so no dirty flag is dropped
        // by the load for want of valid data.
        for (ULONG f = 0; f < 2 * kNvcFramesPerPrb; f += 3) {
            useFrame(f, 1000 + 7 * f, types[f % 5], (f * 37) & 0xFFFF, f % 4 == 1);
            frame(f).setInCleanArea(f % 11 == 0);
            frame(f).setBad(f % 13 == 0);
        }
        // Frame 300 lies beyond the frames used above. It is stored with the free type, so this
        // change of type does not survive a load.
        frame(300).setFrameType(UncommittedPrbList);
        for (ULONG p = 0; p < frames / kNvcFramesPerPrb; ++p) {
            set.insertTail(p < 2 ? NvHostIoLruList : (p % 2 ? FreePrbList : NvBootLruList), set.prb(p));
        }
        // A number the headers cannot yield: PRB 1 has 11 dirty frames here (129, 141, ... 249).
        // Getting 17 back proves that the descriptor itself was stored and read.
        set.prb(1)->setDirtyFrames(17);
    }
    // Loaded headers carry no run-time bits and an uncommitted frame comes
    // back free: the headers as a load gives them.
    std::vector<NvCacheFrameHdr> expectedAfterLoad() {
        std::vector<NvCacheFrameHdr> want = headers;
        // Cuts the copy to the headers in use: the reserved ones come first, then one for each
        // frame, so frame f is at kNvcReservedHeaders + f.
        want.resize(kNvcReservedHeaders + frames);
        for (ULONG f = 0; f < frames; ++f) {
            NvCacheFrameHdr& h = want[kNvcReservedHeaders + f];
            if (h.frameType() == UncommittedPrbList) h.setFrameType(FreePrbList);
        }
        return want;
    }
    // Returns the notifications of the packed write alone; those of the auxiliary write are
    // checked here and must be a single Complete.
    std::vector<ULONG_PTR> writeAll() {
        std::vector<ULONG_PTR> got = runCollect([&](const QobEvent& done) { packed->writePacked(done); });
        std::vector<ULONG_PTR> aux = runCollect([&](const QobEvent& done) { packed->writeAux(done); });
        EXPECT_EQ(aux, std::vector<ULONG_PTR>{NvcPmdNotify::Complete});
        return got;
    }
    // A fresh manager's table: reserved headers zeroed, frames' headers and
    // descriptors whatever the memory held.
    void wipeTable() {
        // The fill pattern makes whatever the load fails to set stand out. The reserved headers
        // are zeroed again afterwards, since the tests compare them too.
        std::fill(headers.begin(), headers.end(), NvCacheFrameHdr{0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF});
        std::fill(headers.begin(), headers.begin() + kNvcReservedHeaders, NvCacheFrameHdr{});
        std::fill(descs.begin(), descs.end(), NvcPrbDesc{0xDEADBEEF, 0xDEADBEEF});
    }
    ULONG_PTR load() {
        std::vector<ULONG_PTR> got = runCollect([&](const QobEvent& done) { packed->readPacked(done); });
        EXPECT_EQ(got.size(), 1u);
        // A missing notification has already failed the expectation above; ~0 then keeps the
        // helper from indexing an empty vector.
        return got.empty() ? ~0ul : got[0];
    }
};

// Goes through the load twice: first with the auxiliary area, where links and descriptors must
// return bit for bit, then with its flag cleared, where the entries alone are taken.
TEST_F(PackedTest, ASaveLoadedByAFreshTableGivesBackEveryHeaderAndDescriptor) {
    bootRig();
    populate();
    const std::vector<NvCacheFrameHdr> want = expectedAfterLoad();
    const std::vector<NvcPrbDesc> wantDescs = descs;
    const std::vector<ULONG_PTR> notes = writeAll();
    EXPECT_EQ(notes, (std::vector<ULONG_PTR>{NvcPmdNotify::Unit, NvcPmdNotify::Complete}));
    EXPECT_NE(md().layoutFlags() & NvcLayoutFlag::AuxMatches, 0u);

    // The copy the selector names holds the entries, byte for byte.
    const std::vector<NvcPackedEntry> onDevice = deviceEntries(packed->selectedCopyNba());
    const std::vector<NvcPackedEntry> fromTable = tableEntries();
    for (ULONG f = 0; f < frames; ++f) ASSERT_TRUE(entriesEqual(onDevice[f], fromTable[f])) << "frame " << f;

    wipeTable();
    EXPECT_EQ(load(), static_cast<ULONG_PTR>(NvcLoadCheck::Sound));
    EXPECT_NE(md().layoutFlags() & NvcLayoutFlag::PackedComplete, 0u);
    EXPECT_NE(md().layoutFlags() & NvcLayoutFlag::AuxMatches, 0u);
    // Compares whole headers, so tree links and colours count as well as the stored fields. That
    // works because the tree is restored from its saved links and not built anew.
    for (ULONG n = 0; n < kNvcReservedHeaders + frames; ++n) {
        ASSERT_EQ(std::memcmp(&headers[n], &want[n], sizeof(NvCacheFrameHdr)), 0) << "header " << n;
    }
    ASSERT_EQ(std::memcmp(descs.data(), wantDescs.data(), descs.size() * sizeof(NvcPrbDesc)), 0);
    EXPECT_EQ(tree.checkLoaded(), RbIdxTreeCheck::Sound);
    // The number of frames populate() puts in use, 0 to 255 in steps of 3.
    EXPECT_EQ(tree.count(), 86);

    // Without the auxiliary area only the entries are taken: no links.
    md().setLayoutFlags(md().layoutFlags() & ~NvcLayoutFlag::AuxMatches);
    wipeTable();
    EXPECT_EQ(load(), static_cast<ULONG_PTR>(NvcLoadCheck::Sound));
    EXPECT_EQ(frame(3).leftIdx() | frame(3).rightIdx(), 0u);
    // From populate(): 1000 + 7 * 3.
    EXPECT_EQ(frame(3).segment, 1021u);
    EXPECT_EQ(descs[20].word0, 0xDEADBEEFu) << "descriptors untouched";
}

// Damages one area at a time after a good write and expects the load to name the damage through
// its result, with PackedComplete cleared and the metadata buffer given back.
TEST_F(PackedTest, ACorruptCopyOrLinkFailsTheLoadAndAMediaErrorIsAResultNotAStop) {
    bootRig();
    populate();
    const std::vector<NvCacheFrameHdr> goodHeaders = headers;
    const std::vector<NvcPrbDesc> goodDescs = descs;
    struct Case {
        const char* what;
        std::function<void()> spoil;
        NvcLoadCheck want;
    };
    const ULONG copy = packed->selectedCopyNba();
    const ULONG aux = md().image().layout.auxNba;
    // Changes four bytes on the device by reading the sector that holds them, patching it and
    // writing it back. The value must not cross a sector end; the offsets used here are multiples
    // of 8, so it cannot.
    auto poke = [&](ULONG nba, ULONG offset, ULONG value) {
        std::vector<UCHAR> s = deviceSectors(nba + offset / 512, 1);
        std::memcpy(s.data() + offset % 512, &value, 4);
        putDeviceSectors(nba + offset / 512, s);
    };
    // Entries take 8 bytes and begin with the segment, so byte 8 * 3 of the copy is the key of
    // frame 3, which populate() put in use. In the auxiliary area the reserved headers count too,
    // hence the shift by kNvcReservedHeaders.
    const Case cases[] = {
        {"a used frame takes a free frame's key", [&] { poke(copy, 8 * 3, ~7u); }, NvcLoadCheck::FreeKeyBroken},
        {"a link beyond the array", [&] { poke(aux, 8 * (kNvcReservedHeaders + 3), 0x00FFFFF0); },
         NvcLoadCheck::TreeUnsound},
        {"a descriptor link beyond the descriptors",
         [&] {
             // The descriptors start at the first 4 KiB boundary after the 8-byte link records:
             // 5000 bytes of links, for instance, would put them at 8192. The patch hits
             // descriptor 17.
             const ULONG at = ((kNvcReservedHeaders + frames) * 8 + 4095) / 4096 * 4096 + 8 * 17;
             poke(aux, at, 0x80000000u | 5000);
         },
         NvcLoadCheck::PrbLinksBroken},
    };
    for (const Case& c : cases) {
        // The load of the case before has overwritten the table, so each case starts again from
        // the good one and writes it out before spoiling it.
        headers = goodHeaders;
        descs = goodDescs;
        writeAll();
        c.spoil();
        // The load reads the auxiliary area only under this flag; without it the two broken links
        // would go unnoticed.
        md().setLayoutFlags(md().layoutFlags() | NvcLayoutFlag::AuxMatches);
        EXPECT_EQ(load(), static_cast<ULONG_PTR>(c.want)) << c.what;
        EXPECT_EQ(md().layoutFlags() & NvcLayoutFlag::PackedComplete, 0u) << c.what;
        EXPECT_FALSE(md().mdIoBufferHeld()) << c.what;
    }

    // The named copy unreadable: a result the manager fails the cache on.
    headers = goodHeaders;
    descs = goodDescs;
    writeAll();
    fault = [&](QobIoReq& r, size_t) {
        return r.command == QobIoCmd::Read && r.lba >= copy && r.lba < copy + 8 ? failWith()
                                                                                : enginetest::DiskIoDecision{};
    };
    EXPECT_EQ(load(), static_cast<ULONG_PTR>(NvcLoadCheck::MediaError));
    EXPECT_EQ(md().layoutFlags() & NvcLayoutFlag::PackedComplete, 0u);
    EXPECT_FALSE(md().mdIoBufferHeld());
}

// Covers the way out of a failed write: the waiter is told, the buffer is released and the running
// state ends, so that a queued write and a later one both go through.
TEST_F(PackedTest, AFailedUnitEndsTheWriteAndTellsEveryWaiterSoTheNextWriteRuns) {
    bootRig();
    populate();
    bool failNext = true;
    fault = [&](QobIoReq& r, size_t) {
        // Clearing failNext at the first write limits the fault to that one; the write for the
        // second waiter then succeeds.
        if (r.command == QobIoCmd::Write && failNext) {
            failNext = false;
            return failWith();
        }
        return enginetest::DiskIoDecision{};
    };
    // A second waiter arrives while the first write runs: the first is told
    // of the failure, the second gets a complete write of its own.
    std::vector<ULONG_PTR> got = runCollect([&](const QobEvent& done) {
        // Both calls are made from the same callback, so the second finds the first still under
        // way. The result lists Failed for the first, then Unit and Complete for the second.
        packed->writePacked(done);
        packed->writePacked(done);
    });
    EXPECT_EQ(got, (std::vector<ULONG_PTR>{NvcPmdNotify::Failed, NvcPmdNotify::Unit, NvcPmdNotify::Complete}));
    EXPECT_FALSE(packed->writeRunning());
    EXPECT_FALSE(md().mdIoBufferHeld());
    got = runCollect([&](const QobEvent& done) { packed->writePacked(done); });
    EXPECT_EQ(got, (std::vector<ULONG_PTR>{NvcPmdNotify::Unit, NvcPmdNotify::Complete}));
}

}  // namespace
}  // namespace nvlogtest

namespace nvlogtest {
namespace {

// Moves dirty frames out of the partial PRB at the end of the cache. The helpers give each frame
// recognisable contents and check after each relocation that it reported once and released the
// buffer.
class RelocationTest : public LogTest {
protected:
    // Two different seeds give buffers that differ in every byte, so data that landed in the wrong
    // frame cannot compare equal.
    std::vector<UCHAR> data(UCHAR seed) {
        std::vector<UCHAR> bytes(kNvcFrameBytes);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<UCHAR>(seed ^ (i * 5));
        return bytes;
    }
    // A frame is 16 sectors, so frame 2 starts 32 sectors after the first one.
    ULONG frameNba(ULONG f) { return md().image().layout.firstFrameNba + 16 * f; }
    ULONG_PTR relocate() {
        std::vector<ULONG_PTR> got =
            runCollect([&](const QobEvent& done) { packed->relocateTailFrames(&tree, done); });
        EXPECT_EQ(got.size(), 1u);
        EXPECT_FALSE(md().mdIoBufferHeld());
        return got.empty() ? ~0ul : got[0];
    }
};

// Frame 0 holds valid data and is passed over. Frame 1 has nothing valid and takes the first dirty
// tail frame; free frame 2 takes the second. The clean tail frame is left alone.
TEST_F(RelocationTest, DirtyTailFramesMoveIntoFramesWithNothingValidAndStayInTheIndex) {
    bootRig();
    // Rounds down to whole PRBs: with 1000 frames, 1000 / 128 * 128 = 896, and frames 896 to 999
    // would be the tail.
    const ULONG boundary = frames / 128 * 128;
    ASSERT_GT(frames, boundary + 6) << "the layout leaves a partial last PRB";
    useFrame(0, 10, NvHostIoLruList, 0x0000, false);  // holds data: not a target
    useFrame(1, 11, NvBootLruList, 0xFFFF, false);    // nothing valid: the first target
    useFrame(boundary + 1, 500, NvHostIoLruList, 0x000F, true);
    useFrame(boundary + 3, 501, NvHostIoLruList, 0x0000, false);  // clean: stays
    useFrame(boundary + 5, 502, NvPinned, 0x00F0, true);
    putDeviceSectors(frameNba(boundary + 1), data(0x11));
    putDeviceSectors(frameNba(boundary + 5), data(0x55));

    EXPECT_EQ(relocate(), static_cast<ULONG_PTR>(NvcLoadCheck::Sound));
    EXPECT_EQ(deviceSectors(frameNba(1), 16), data(0x11));
    EXPECT_EQ(deviceSectors(frameNba(2), 16), data(0x55)) << "frame 2 was free: the next target";
    struct Want {
        ULONG frame, segment, type, mask;
        bool dirty;
    };
    // Segment, mask and dirty flag travel with the data. The frame left behind becomes free in
    // full: its own key ~f, mask 0xFFFF and not dirty.
    const Want wants[] = {
        {1, 500, NvBootLruList, 0x000F, true},  // the target keeps its own type
        {2, 502, NvPinned, 0x00F0, true},  // a free target takes the moved frame's list
        {boundary + 1, ~(boundary + 1), FreePrbList, 0xFFFF, false},
        {boundary + 5, ~(boundary + 5), FreePrbList, 0xFFFF, false},
        {boundary + 3, 501, NvHostIoLruList, 0x0000, false},
    };
    for (const Want& w : wants) {
        EXPECT_EQ(frame(w.frame).segment, w.segment) << w.frame;
        EXPECT_EQ(frame(w.frame).frameType(), w.type) << w.frame;
        EXPECT_EQ(frame(w.frame).invalidMask(), w.mask) << w.frame;
        EXPECT_EQ(frame(w.frame).dirty(), w.dirty) << w.frame;
    }
    // A move changes keys in the tree, so its structure is checked as well as the lookups: the
    // moved segments must lead to their new frames.
    EXPECT_EQ(tree.checkLoaded(), RbIdxTreeCheck::Sound);
    EXPECT_EQ(tree.lookup(500), &frame(1));
    EXPECT_EQ(tree.lookup(502), &frame(2));
    EXPECT_EQ(tree.lookup(11), nullptr) << "the target's old key left the index";
}

TEST_F(RelocationTest, ADirtyTailFrameWithNoFrameLeftFailsTheRelocation) {
    bootRig();
    const ULONG boundary = frames / 128 * 128;
    // Mask 0x0001 leaves part of each frame valid, so not one frame below the boundary qualifies
    // as a target.
    for (ULONG f = 0; f < boundary; ++f) useFrame(f, 100 + f, NvHostIoLruList, 0x0001, false);
    useFrame(boundary + 2, 50000, NvHostIoLruList, 0, true);
    // Forgets the commands seen so far, so that the empty check below speaks for the relocation
    // alone.
    seen.clear();
    EXPECT_EQ(relocate(), static_cast<ULONG_PTR>(NvcLoadCheck::NoFrameLeft));
    EXPECT_TRUE(seen.empty()) << "nothing read or written past the usable frames";
    EXPECT_TRUE(frame(boundary + 2).dirty()) << "the dirty frame is not dropped";
}

}  // namespace
}  // namespace nvlogtest

namespace nvlogtest {
namespace {

// Drives the complete save, which takes in the log, the packed copy, the auxiliary area, the index
// array, the heap and finally the header.
class SaveTest : public LogTest {
protected:
    std::vector<ULONG_PTR> save() {
        return runCollect([&](const QobEvent& done) { packed->saveAll(log.get(), &tree, done); });
    }
};

// Checks the order of the commands first, then reads each area back from the device. The header
// has to come last and after a flush, because its flags declare the other areas complete.
TEST_F(SaveTest, AFullSaveWritesEveryAreaThenFlushesTheDriveThenTheHeaderThatVouchesForThem) {
    bootRig();
    // Keys out of frame order, so the array's order is the index's.
    for (ULONG f = 0; f < 300; ++f) useFrame(f, 0x10000 - 97 * f, NvHostIoLruList, 0, f % 3 == 0);
    const NvcPackedEntry e = nvcToPackedEntry(frame(7));
    // Leaves a record waiting in the log, so the save has something to make durable before it
    // turns to the other areas.
    harness().runOnWorker([&] { ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, 7, e)); });
    seen.clear();
    EXPECT_EQ(save(), std::vector<ULONG_PTR>{NvcPmdNotify::Complete});

    const NvCacheLayout& layout = md().image().layout;
    std::vector<UCHAR> commands;
    for (const auto& r : seen) commands.push_back(r.command);
    // Stops the test on a short list, since the checks below index it from the end.
    ASSERT_GE(commands.size(), 7u);
    EXPECT_EQ(commands[0], QobIoCmd::Synchronize) << "the log first, durably";
    EXPECT_EQ(commands[commands.size() - 2], QobIoCmd::Synchronize) << "the drive flushed before the header";
    EXPECT_EQ(seen.back().lba, kCacheVolumeOffset + 0);
    EXPECT_EQ(seen.back().bytes, 16384u);
    const NvCacheControlData h = deviceHeader();
    EXPECT_EQ(h.layout.flags & 0x19u, 0x19u) << "packed, index array and heap complete";

    // The index array: every frame once, keys rising, free keys last.
    const ULONG sectors = (frames * 8 + 8191) / 8192 * 16;
    // The array has 8 bytes per frame, rounded up to 8 KiB pieces of 16 sectors. 1000 frames would
    // need 8000 bytes and so take one piece, its last 192 bytes being padding.
    const std::vector<UCHAR> array = deviceSectors(layout.segIndexNba, sectors);
    std::vector<bool> seenFrame(frames, false);
    ULONG previous = 0;
    for (ULONG i = 0; i < frames; ++i) {
        ULONG pair[2];
        std::memcpy(pair, array.data() + 8 * i, 8);
        // Guards the bitmap index below. As the loop reads exactly `frames` pairs, numbers in
        // range and without repeats mean that each frame occurs once.
        ASSERT_LT(pair[1], frames);
        EXPECT_FALSE(seenFrame[pair[1]]);
        seenFrame[pair[1]] = true;
        EXPECT_EQ(pair[0], frame(pair[1]).segment);
        // Strictly greater, so equal keys fail too. Entry 0 has no predecessor and is left out.
        if (i != 0) EXPECT_GT(pair[0], previous) << "entry " << i;
        previous = pair[0];
    }
    ULONG pad[2];
    std::memcpy(pad, array.data() + 8 * frames, 8);
    EXPECT_EQ(pad[0], 0xFFFFFFFFu);
    std::memcpy(pad, array.data() + array.size() - 8, 8);
    EXPECT_EQ(pad[0], 0xFFFFFFFFu) << "padded to 8 KiB";

    // The heap: the key of entry 0 (fewer than 1024 entries), then padding;
    // the page index: the first key, then the last.
    const std::vector<UCHAR> heap = deviceSectors(layout.heapNba, 128);
    ULONG first, second, last;
    std::memcpy(&first, heap.data(), 4);
    std::memcpy(&second, heap.data() + 4, 4);
    std::memcpy(&last, heap.data() + heap.size() - 4, 4);
    // Keys fall by 97 per frame, so the smallest one, 65536 - 29003 = 36533, belongs to frame 299
    // and sorts first.
    EXPECT_EQ(first, 0x10000 - 97 * 299);
    EXPECT_EQ(second, 0xFFFFFFFFu);
    EXPECT_EQ(last, 0xFFFFFFFFu);
    // The unary plus yields a plain value, so the macro binds its reference to that and not to the
    // header member.
    EXPECT_EQ(+h.layout.heapPageIndex[0], 0x10000 - 97 * 299);
    EXPECT_EQ(+h.layout.heapPageIndex[1], ~300u) << "the last entry: the free key of the lowest free frame";
    EXPECT_EQ(+h.layout.heapPageIndex[2], 0xFFFFFFFFu);
}

// Fails one step per round, first a write and then a flush, and expects the layout in the device's
// header to be the same as before. Both rounds share one rig, so the second also shows that a save
// can start after a failed one.
TEST_F(SaveTest, AFailedStepWritesNoHeader) {
    bootRig();
    const NvCacheControlData before = deviceHeader();
    for (const UCHAR failing : {QobIoCmd::Write, QobIoCmd::Synchronize}) {
        // The index array's write (the log's, the copy's and the auxiliary
        // area's come first), or the flush before the header.
        int count = 0;
        fault = [&](QobIoReq& r, size_t) {
            // The order of the tests matters: count rises only for the failing command, and never
            // for a 16384-byte request such as the header write. The fourth write counted or the
            // second flush fails (the first flush is the log's), and since the match is exact,
            // later ones pass.
            if (r.command == failing && r.byteCount != 16384 && ++count == (failing == QobIoCmd::Write ? 4 : 2))
                return failWith();
            return enginetest::DiskIoDecision{};
        };
        EXPECT_EQ(save(), std::vector<ULONG_PTR>{NvcPmdNotify::Failed});
        const NvCacheControlData h = deviceHeader();
        EXPECT_EQ(std::memcmp(&h.layout, &before.layout, sizeof(h.layout)), 0) << int(failing);
        EXPECT_FALSE(md().mdIoBufferHeld());
    }
}

}  // namespace
}  // namespace nvlogtest
