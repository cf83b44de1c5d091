// The delta log on the device: what a flush writes and in which order, what
// survives a power cut after a durable flush, when frames recorded free come
// back, the split write at the area's end, a generation switch (also cut at
// each of its writes, and failing), the trim that a dirty mark forbids, and
// records that come in while a log write is out.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "nvcache_log/LogFixture.h"

namespace nvlogtest {
namespace {

// Drives the delta log through a rig with a real engine and checks what reaches the cache device.
// Records are added on the worker and sit in memory until a flush; the hook then notes every
// request to disk 0 in `seen`, and `fault` can hold or fail one by its index there. That is why
// tests clear `seen` right before the flush they judge. Completions arrive in `results`, frames
// handed back in `freed`, and the bytes on the medium are read back separately. The generation
// switch tests share one prepared device state, so the requests of a switch have fixed indexes.
constexpr UCHAR kFuaBit = 0x08;

std::vector<UCHAR> pattern(UCHAR seed) {
    std::vector<UCHAR> bytes(512 * 16);
    // The byte value wraps at 256, so seed 0x31 gives 0x31, 0x38, 0x3F and so on. The 16 sectors
    // are the size of one frame's data.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<UCHAR>(seed + i * 7);
    return bytes;
}

TEST_F(LogTest, ADurableFlushFlushesTheDriveBeforeItsForcedLogWriteSoFrameDataSurvivesACut) {
    bootRig();
    // A frame takes 16 sectors, so the data of frame 5 starts 80 sectors after that of frame 0.
    const ULONG frameNba = md().image().layout.firstFrameNba + 16 * 5;
    // Frame data as the cache writes it: into the drive's volatile cache.
    const std::vector<UCHAR> data = pattern(0x31);
    // Writing straight to the store bypasses the engine, so this data never shows up in `seen` and
    // the log gets no direct hint that the drive still has something to flush.
    harness().disk(0).store().write(kCacheVolumeOffset + frameNba, 16, data);
    NvcPackedEntry e = nvcToPackedEntry(frame(5));
    e.segment = 4242;
    e.mask = 0;
    e.state = 0x02;
    // This only places the record in the log's memory. The assertion returns from the lambda
    // alone, not from the test, but it still marks the test failed.
    harness().runOnWorker([&] { ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, 5, e)); });
    seen.clear();
    EXPECT_EQ(flush(true), std::vector<ULONG_PTR>{NvcLogNotify::Written});
    // Exactly two requests: were the log block forced without the flush ahead of it, a power cut
    // could leave a record that names frame data the medium never got.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].command, QobIoCmd::Synchronize) << "the drive's cache goes first";
    EXPECT_EQ(seen[1].command, QobIoCmd::Write);
    EXPECT_EQ(seen[1].lba, kCacheVolumeOffset + md().image().layout.generationStartNba);
    EXPECT_EQ(seen[1].bytes, 512u);
    EXPECT_NE(seen[1].flags & kFuaBit, 0) << "the log block itself is forced";

    const ULONG logNba = md().image().layout.generationStartNba;
    // The log holds a pointer to the packed metadata, so it goes first, and both go before the
    // machine they were built on is power cycled.
    log.reset();
    packed.reset();
    powerCycle();
    EXPECT_EQ(deviceSectors(frameNba, 16), data) << "the record's frame data is on the medium";
    const std::vector<UCHAR> block = deviceSectors(logNba, 1);
    // Records start after the block's 12 header bytes, so byte 12 is the type of the first one.
    // Its segment sits 8 bytes into the record, at byte 20.
    EXPECT_EQ(block[12], NvcLogRec::Frame);
    ULONG segment;
    std::memcpy(&segment, block.data() + 20, 4);
    EXPECT_EQ(segment, 4242u);
}

TEST_F(LogTest, AFlushWritesOnlyWhatItMustAndRewritesAPartBlockInPlace) {
    bootRig();
    const ULONG start = md().image().layout.generationStartNba;
    // The same entry for the same frame is recorded again and again; only the number of records
    // matters here, because it decides how many sectors a flush writes.
    const NvcPackedEntry e{77, 0, 0, 0};
    struct Step {
        const char* what;
        int records;  // frame records added before the flush
        bool durable;
        std::vector<UCHAR> commands;
        ULONG writeNba;  // of the log write, relative to the start
        ULONG sectors;
    };
    // 40 records of 12 bytes fill block 0 past its 24-byte slack and spill
    // into block 1: two sectors, and block 1 becomes the part block. Every
    // log write follows a flush of the drive, which may still hold the frame
    // data the records describe.
    const Step steps[] = {
        {"nothing recorded, not durable", 0, false, {}, 0, 0},
        {"nothing recorded, durable: flush only", 0, true, {QobIoCmd::Synchronize}, 0, 0},
        {"one record, normal", 1, false, {QobIoCmd::Synchronize, QobIoCmd::Write}, 0, 1},
        {"more: the part block again at the same NBA", 2, false, {QobIoCmd::Synchronize, QobIoCmd::Write}, 0, 1},
        {"past one block", 40, false, {QobIoCmd::Synchronize, QobIoCmd::Write}, 0, 2},
        {"the part block moved on", 1, false, {QobIoCmd::Synchronize, QobIoCmd::Write}, 1, 1},
    };
    // The log is not reopened between steps, so their order matters. One record, then two, then
    // forty make 43 in block 0's run, more than a block holds; the flush writes sectors 0 and 1,
    // and the last step rewrites sector 1 only.
    for (const Step& s : steps) {
        harness().runOnWorker([&] {
            for (int i = 0; i < s.records; ++i) ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, 9, e));
        });
        seen.clear();
        // Even a flush with nothing to write must post its completion once, or a caller waiting on
        // it would hang.
        EXPECT_EQ(flush(s.durable), std::vector<ULONG_PTR>{NvcLogNotify::Written}) << s.what;
        std::vector<UCHAR> commands;
        for (const auto& r : seen) commands.push_back(r.command);
        EXPECT_EQ(commands, s.commands) << s.what;
        // Steps with no sectors expect no log write, so there is no address or length to compare.
        // Where there is a write, it is the last request seen.
        if (s.sectors != 0 && !seen.empty()) {
            EXPECT_EQ(seen.back().lba, kCacheVolumeOffset + start + s.writeNba) << s.what;
            EXPECT_EQ(seen.back().bytes, s.sectors * 512) << s.what;
            EXPECT_EQ(seen.back().flags & kFuaBit, 0) << s.what << ": not durable, not forced";
        }
    }
}

// The log area is a ring. The generation here starts two sectors before the end, so three blocks
// cannot go out as one contiguous write.
TEST_F(LogTest, AFlushCrossingTheAreaEndIsTwoWritesTheSecondAtTheAreaStart) {
    bootRig();
    // The first sector past the area: it begins at 0x130 (304) and is 49152 sectors long, which
    // gives 49456. The generation therefore starts at 49454.
    constexpr ULONG kEnd = 0x130 + 49152;
    // A generation that starts near the area's end.
    md().image().layout.generationStartNba = kEnd - 2;
    md().image().layout.deltaLogGeneration = 9;
    // The layout was changed only in memory, so the log is opened again to take up the new start
    // and generation number before records are added.
    harness().runOnWorker([&] { log->open(true); });
    const NvcPackedEntry e{77, 0, 0, 0};
    harness().runOnWorker([&] {
        // A hundred records of 12 bytes are 1200 bytes: two full blocks and a third partly filled,
        // hence current block 2.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, 9, e));
    });
    ASSERT_EQ(log->currentBlock(), 2u);
    seen.clear();
    EXPECT_EQ(flush(false), std::vector<ULONG_PTR>{NvcLogNotify::Written});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].command, QobIoCmd::Synchronize);
    // Blocks 0 and 1 take the last two sectors, 49454 and 49455, in one 1024-byte write; block 2
    // wraps to 304.
    EXPECT_EQ(seen[1].lba, kCacheVolumeOffset + kEnd - 2);
    EXPECT_EQ(seen[1].bytes, 1024u);
    EXPECT_EQ(seen[2].lba, kCacheVolumeOffset + 0x130);
    EXPECT_EQ(seen[2].bytes, 512u);
    EXPECT_EQ(log->nextNba(), 0x130u) << "the part block is rewritten where the second write put it";
    const std::vector<UCHAR> wrapped = deviceSectors(0x130, 1);
    ULONG gen;
    std::memcpy(&gen, wrapped.data(), 4);
    // The wrapped block must carry the generation number too, since a reader recognises the blocks
    // that belong to a generation by it.
    EXPECT_EQ(gen, 9u);
}

// A frame handed out again before its free record is durable could be filled with new data while
// the device's log still names its old segment.
TEST_F(LogTest, FramesRecordedFreeComeBackOnlyAfterADurableWriteOfTheirRecords) {
    bootRig();
    // The log write held by the drive: nothing comes back while it is out.
    QobIoReq* heldWrite = nullptr;
    fault = [&](QobIoReq& r, size_t) {
        enginetest::DiskIoDecision d;
        // Only the first write is held, and its request is kept so that the test can let it finish
        // later. The drive flush ahead of it passes.
        if (r.command == QobIoCmd::Write && heldWrite == nullptr) {
            heldWrite = &r;
            d.action = enginetest::DiskIoAction::Hold;
        }
        return d;
    };
    // Frames 256 to 383, one whole PRB of 128 frames.
    harness().runOnWorker([&] { ASSERT_TRUE(log->addFreeFrames(256, 128)); });
    seen.clear();
    // The flush asks for no durability, yet it stays incomplete while the write is held: no
    // completion has been posted once the machine settles.
    EXPECT_TRUE(flush(false).empty());
    ASSERT_NE(heldWrite, nullptr);
    EXPECT_TRUE(freed.empty()) << "reused before its free record is on the device";
    EXPECT_EQ(seen.front().command, QobIoCmd::Synchronize) << "free records are always written durably";
    EXPECT_NE(seen.back().flags & kFuaBit, 0);
    harness().runOnWorker([&] { harness().serveHeld(heldWrite); });
    harness().settle();
    // `results` is cleared only when a new collect starts, so the late completion of the held
    // flush lands in the same vector.
    EXPECT_EQ(results, std::vector<ULONG_PTR>{NvcLogNotify::Written});
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].first, 256u);
    EXPECT_EQ(freed[0].count, 128u);
    // A record for a frame handed out now lands in a later block, never in
    // the block that holds its free record.
    const ULONG freeBlockNba = static_cast<ULONG>(seen.back().lba - kCacheVolumeOffset);
    const NvcPackedEntry e{5, 0, 0, 0};
    harness().runOnWorker([&] { ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, 256, e)); });
    seen.clear();
    EXPECT_EQ(flush(false), std::vector<ULONG_PTR>{NvcLogNotify::Written});
    ASSERT_EQ(seen.size(), 2u);
    // The free record's block is closed although it has room. A reader applies a block's frees
    // after its frame records, so a new record for frame 256 in the same block would be erased
    // again by the older free.
    EXPECT_EQ(seen[1].lba, kCacheVolumeOffset + freeBlockNba + 1);

    // A failed write hands nothing back and fails the device.
    fault = [&](QobIoReq& r, size_t) {
        return r.command == QobIoCmd::Write ? failWith() : enginetest::DiskIoDecision{};
    };
    harness().runOnWorker([&] { ASSERT_TRUE(log->addFreeFrames(384, 128)); });
    EXPECT_EQ(flush(false), std::vector<ULONG_PTR>{NvcLogNotify::Failed});
    // The count is still the one from the successful write, so the frames from 384 on were not
    // handed back.
    EXPECT_EQ(freed.size(), 1u);
    EXPECT_EQ(deviceFailures, 1);
}

// The generation's blocks as a boot-time reader applies them: each block's
// frame records, then its free frames. Frame -> segment of what stays named.
std::map<ULONG, ULONG> replayedSegments(const std::vector<UCHAR>& area, ULONG generation) {
    std::map<ULONG, ULONG> named;
    auto word = [](const UCHAR* p) {
        ULONG v;
        std::memcpy(&v, p, 4);
        return v;
    };
    for (size_t at = 0; at + 512 <= area.size(); at += 512) {
        const UCHAR* b = area.data() + at;
        // The generation number stands at both ends of a block, in bytes 0 and 508. The first
        // block where either differs ends the log, be it a leftover of an earlier generation or a
        // sector not yet written.
        if (word(b) != generation || word(b + 508) != generation) break;
        const ULONG records = word(b + 4), words = word(b + 8);
        // Frees are collected first and applied after the whole block has been read, so within one
        // block a free wins over a frame record wherever the two stand.
        std::vector<std::pair<ULONG, ULONG>> frees;
        size_t r = 12;
        // Frame records take 12 bytes and free runs 8, growing up from byte 12. A run keeps its
        // frame count in the halfword at offset 2 and its first frame at offset 4.
        for (ULONG i = 0; i < records && r < 504; ++i) {
            USHORT half;
            std::memcpy(&half, b + r + 2, 2);
            if (b[r] == NvcLogRec::Frame) {
                named[word(b + r + 4)] = word(b + r + 8);
                r += 12;
            } else if (b[r] == NvcLogRec::FreeRun) {
                frees.push_back({word(b + r + 4), half});
                r += 8;
            } else {
                // The length of an unknown record is not known either, so the walk cannot step
                // over it and gives up.
                ADD_FAILURE() << "record type " << int(b[r]);
                return named;
            }
        }
        // Single free frames are stored as words growing down from the block's end: the first at
        // byte 504, the second at 500.
        for (ULONG k = 1; k <= words; ++k) frees.push_back({word(b + 504 - 4 * (k - 1)), 1});
        for (const auto& [first, count] : frees)
            for (ULONG f = first; f < first + count; ++f) named.erase(f);
    }
    return named;
}

// A block may be changed in memory while its earlier content is on its way to the drive. The
// completion of that write must not count the newer records as written, nor hand back frames that
// were recorded free in the meantime.
TEST_F(LogTest, RecordsAddedWhileALogWriteIsOutReachTheDeviceWithTheNextWrite) {
    bootRig();
    struct Case {
        const char* what;
        int before;        // frame records the held write carries
        bool freeBefore;   // and a PRB recorded free
        int during;        // frame records added while it is out
        bool freeDuring;   // and a PRB recorded free then
    };
    // 40 records of 12 bytes fill a block: the larger cases spill into the
    // next block while the write is out.
    const Case cases[] = {
        {"into the part block", 3, false, 2, false},
        {"the part block fills and the next one starts", 30, false, 20, false},
        {"after a write that recorded free frames", 3, true, 2, false},
        {"past the part block after a write that recorded free frames", 30, true, 20, false},
        {"free frames recorded while the write is out", 3, true, 2, true},
    };
    const ULONG start = md().image().layout.generationStartNba;
    // The cases name 115 frames in all, from 0 up, while the freed PRBs start at 4, which is frame
    // 512. No free can therefore erase a frame that `want` expects to find.
    ULONG nextFrame = 0, nextPrb = 4;
    std::map<ULONG, ULONG> want;
    for (const Case& c : cases) {
        auto add = [&](int n) {
            for (int i = 0; i < n; ++i, ++nextFrame) {
                const NvcPackedEntry e{5000 + nextFrame, 0, 0x02, 0};
                ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, nextFrame, e));
                want[nextFrame] = 5000 + nextFrame;
            }
        };
        const ULONG prbBefore = nextPrb++, prbDuring = nextPrb++;
        harness().runOnWorker([&] {
            add(c.before);
            if (c.freeBefore) ASSERT_TRUE(log->addFreeFrames(prbBefore * kNvcFramesPerPrb, kNvcFramesPerPrb));
        });
        QobIoReq* heldWrite = nullptr;
        // Holds the first write of this case and lets later ones through. The lambda refers to
        // this pass's `heldWrite`, so it must be cleared before the pass ends.
        fault = [&](QobIoReq& r, size_t) {
            enginetest::DiskIoDecision d;
            if (r.command == QobIoCmd::Write && heldWrite == nullptr) {
                heldWrite = &r;
                d.action = enginetest::DiskIoAction::Hold;
            }
            return d;
        };
        freed.clear();
        EXPECT_TRUE(flush(false).empty()) << c.what;
        ASSERT_NE(heldWrite, nullptr) << c.what;
        harness().runOnWorker([&] {
            add(c.during);
            if (c.freeDuring) ASSERT_TRUE(log->addFreeFrames(prbDuring * kNvcFramesPerPrb, kNvcFramesPerPrb));
        });
        harness().runOnWorker([&] { harness().serveHeld(heldWrite); });
        harness().settle();
        // One completion for the one flush: records added during the write do not delay it or
        // cause a second post.
        EXPECT_EQ(results, std::vector<ULONG_PTR>{NvcLogNotify::Written}) << c.what;
        std::vector<ULONG> back;
        for (const Freed& f : freed) back.push_back(f.first);
        EXPECT_EQ(back, c.freeBefore ? std::vector<ULONG>{prbBefore * kNvcFramesPerPrb} : std::vector<ULONG>{})
            << c.what << ": only the frames the write carried come back";
        fault = nullptr;
        freed.clear();
        // This second flush has to pick up what came in during the held write, whether that went
        // into the part block or on into the next one.
        EXPECT_EQ(flush(false), std::vector<ULONG_PTR>{NvcLogNotify::Written}) << c.what;
        back.clear();
        for (const Freed& f : freed) back.push_back(f.first);
        EXPECT_EQ(back, c.freeDuring ? std::vector<ULONG>{prbDuring * kNvcFramesPerPrb} : std::vector<ULONG>{})
            << c.what;
        const std::map<ULONG, ULONG> got = replayedSegments(deviceSectors(start, 32), log->generation());
        // `want` keeps growing over the cases, so each pass also proves that later writes have not
        // overwritten records of earlier ones.
        for (const auto& [f, segment] : want) {
            const auto it = got.find(f);
            ASSERT_TRUE(it != got.end() && it->second == segment) << c.what << ": the record of frame " << f << " is gone";
        }
    }
}

// Destaged data may still sit in the accelerated volume's own cache. Once the free record is
// durable the cached copy is given up, so the volume must be flushed first.
TEST_F(LogTest, APrbDestagedSinceTheVolumesLastFlushIsRecordedFreeOnlyAfterThatFlush) {
    bootRig();
    struct Case {
        const char* what;
        ULONG bitPrb;
        bool volumeFlush;
    };
    // Both cases free PRB 2, frames 256 to 383. Only the first marks that same PRB as destaged;
    // the mark on PRB 5 must not cost a volume flush.
    const Case cases[] = {{"its own PRB destaged", 2, true}, {"another PRB destaged", 5, false}};
    for (const Case& c : cases) {
        volumeFlushAt.clear();
        harness().runOnWorker([&] {
            log->setDestageFlushNeeded(c.bitPrb);
            ASSERT_TRUE(log->addFreeFrames(2 * 128, 128));
        });
        seen.clear();
        EXPECT_EQ(flush(false), std::vector<ULONG_PTR>{NvcLogNotify::Written}) << c.what;
        // The recorded position is the number of device requests seen so far, so 0 means the
        // volume was flushed before even the cache drive's own flush.
        EXPECT_EQ(volumeFlushAt, c.volumeFlush ? std::vector<size_t>{0} : std::vector<size_t>{}) << c.what;
        // The volume flush clears the mark it answered; where no flush was needed, the mark on PRB
        // 5 has to survive for a later free of that PRB.
        EXPECT_EQ(log->destageFlushNeeded(c.bitPrb), !c.volumeFlush) << c.what;
        harness().runOnWorker([&] { log->resetAllDestageFlushNeeded(); });
    }
}

// Sets up a device whose header, packed copy and log agree, plus one change known only to the
// log's memory. The tests then force or provoke a switch and compare the device with the header
// and table saved here.
class SwitchTest : public LogTest {
protected:
    void prepare() {
        bootRig();
        // Forty frames, 0 to 195 in steps of 5, with the even-numbered ones dirty, so the packed
        // copy holds a mix of free, clean and dirty entries.
        for (ULONG f = 0; f < 200; f += 5) useFrame(f, 3000 + f, NvHostIoLruList, 0x00FF, f % 2 == 0);
        // The copy the header does not name describes the frames until now.
        md().image().layout.packedSelector ^= 1;
        // A packed write goes to the copy the selector points at, while the live state is in the
        // other one. With the selector turned for this write only, the baseline lands in the live
        // copy and the coming switch writes over the other.
        runCollect([&](const QobEvent& done) { packed->writePacked(done); });
        md().image().layout.packedSelector ^= 1;
        writeHeader();
        // Read back from the device, so later comparisons are against what the medium holds rather
        // than the image in memory.
        oldHeader = deviceHeader();
        oldGen = log->generation();
        // A change recorded in the current generation, then the switch.
        useFrame(201, 999, NvBootLruList, 0, true);
        const NvcPackedEntry e = nvcToPackedEntry(frame(201));
        harness().runOnWorker([&] { ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, 201, e)); });
        // Taken after the change to frame 201, so a copy written by the switch must already
        // contain it.
        want = tableEntries();
    }
    NvcPackedEntry wantAt(ULONG f) const { return want[f]; }

    NvCacheControlData oldHeader{};
    ULONG oldGen = 0;
    std::vector<NvcPackedEntry> want;
};

TEST_F(SwitchTest, ANewGenerationWritesTheCopyFlushesTheDriveThenNamesItInTheHeader) {
    prepare();
    seen.clear();
    const ULONG oldSelector = md().image().layout.packedSelector;
    // Fetched before the flush, because the switch turns the selector and the address would then
    // be that of the other copy.
    const ULONG copyNba = packed->selectedCopyNba();
    EXPECT_EQ(flush(true, true), std::vector<ULONG_PTR>{NvcLogNotify::Written});
    EXPECT_FALSE(log->switchRunning());
    std::vector<UCHAR> commands;
    for (const auto& r : seen) commands.push_back(r.command);
    const std::vector<UCHAR> wantCommands = {QobIoCmd::Synchronize, QobIoCmd::Write,  // the log
                                             QobIoCmd::Write,                         // the packed copy
                                             QobIoCmd::Synchronize, QobIoCmd::Write};  // then the header
    // The drive flush between copy and header is the point: without it, a cut could leave a header
    // that names a copy still in the drive's volatile cache.
    ASSERT_EQ(commands, wantCommands);
    EXPECT_EQ(seen[2].lba, kCacheVolumeOffset + copyNba);
    EXPECT_EQ(seen[4].lba, kCacheVolumeOffset + 0);
    EXPECT_EQ(seen[4].bytes, 16384u);

    const NvCacheControlData h = deviceHeader();
    // The unary plus passes a copy of the value, so the assertion does not bind a reference to the
    // header's field.
    EXPECT_EQ(+h.layout.deltaLogGeneration, oldGen + 1);
    EXPECT_EQ(+h.layout.generationStartNba, oldHeader.layout.generationStartNba + 1)
        << "the new generation starts after the part block";
    EXPECT_NE(+h.layout.packedSelector != 0, oldSelector != 0) << "the selector turned";
    EXPECT_EQ(log->generation(), oldGen + 1);
    const std::vector<NvcPackedEntry> copy = deviceEntries(copyNba);
    for (ULONG f = 0; f < frames; ++f) ASSERT_TRUE(entriesEqual(copy[f], wantAt(f))) << "frame " << f;
}

TEST_F(SwitchTest, AFlushThatLeavesTheAreaUsedPastTheThresholdStartsTheNextGenerationAfterThePartBlock) {
    prepare();
    const ULONG start = md().image().layout.generationStartNba;
    // 50 records of 12 bytes: block 0 full, block 1 partly filled; one
    // whole sector used, above a threshold of none.
    harness().runOnWorker([&] {
        // With a threshold of 0, one used sector is enough to start a switch. The record from the
        // set-up makes 51 in all, so block 0 fills and block 1 becomes the part block.
        log->setThreshold(0);
        const NvcPackedEntry e{3, 0, 0, 0};
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(log->addFrameRecord(NvcLogRec::Frame, 3, e));
    });
    // No switch is forced here, so it can only come from the threshold. The machine settles before
    // this returns, and by then the switch has ended as well.
    EXPECT_EQ(flush(false), std::vector<ULONG_PTR>{NvcLogNotify::Written});
    EXPECT_FALSE(log->switchRunning());
    const NvCacheControlData h = deviceHeader();
    EXPECT_EQ(+h.layout.deltaLogGeneration, oldGen + 1);
    EXPECT_EQ(+h.layout.generationStartNba, start + 2) << "past the part block at start + 1";
    EXPECT_EQ(log->nextNba(), start + 2);
}

TEST_F(SwitchTest, AFailureAtAnyStepKeepsTheOldGenerationOnTheDeviceAndInMemory) {
    // The switch's writes after the log's own: packed copy, flush, header.
    for (size_t failAt = 2; failAt < 5; ++failAt) {
        SCOPED_TRACE(failAt);
        prepare();
        seen.clear();
        // Indexes count from the clear above: 0 and 1 are the log's flush and write, 2 the packed
        // copy, 3 the drive flush, 4 the header.
        fault = [&](QobIoReq&, size_t index) { return index == failAt ? failWith() : enginetest::DiskIoDecision{}; };
        flush(true, true);
        EXPECT_FALSE(log->switchRunning());
        EXPECT_EQ(deviceFailures, 1);
        EXPECT_EQ(log->generation(), oldGen);
        // The layout in memory must match the old header too, or the next header write would name
        // a generation that was never completed.
        EXPECT_EQ(+md().image().layout.deltaLogGeneration, +oldHeader.layout.deltaLogGeneration);
        EXPECT_EQ(+md().image().layout.packedSelector, +oldHeader.layout.packedSelector);
        EXPECT_EQ(+md().image().layout.generationStartNba, +oldHeader.layout.generationStartNba);
        const NvCacheControlData h = deviceHeader();
        EXPECT_EQ(+h.layout.deltaLogGeneration, +oldHeader.layout.deltaLogGeneration);
        EXPECT_EQ(+h.layout.packedSelector, +oldHeader.layout.packedSelector);
        log.reset();
        packed.reset();
        powerCycle();
        fault = nullptr;
        // Each pass expects exactly one failure, so the count starts again from zero, and the
        // harness is dropped because the set-up boots a new machine.
        deviceFailures = 0;
        harness_.reset();
        enginetest::resetImageStatics();
    }
}

TEST_F(SwitchTest, ACutAtEachWriteOfTheSwitchLeavesAHeaderThatNamesCompleteState) {
    for (size_t cutAt = 2; cutAt < 5; ++cutAt) {
        SCOPED_TRACE(cutAt);
        prepare();
        seen.clear();
        // From this write on the drive takes nothing: the power is going.
        fault = [&](QobIoReq&, size_t index) {
            enginetest::DiskIoDecision d;
            // Every request from the cut on is held and never served, unlike a failure, which the
            // log would see and react to.
            if (index >= cutAt) d.action = enginetest::DiskIoAction::Hold;
            return d;
        };
        flush(true, true);
        log.reset();
        packed.reset();
        fault = nullptr;
        powerCycle();
        const NvCacheControlData h = deviceHeader();
        // The live copy is the one the selector does not name for the next write: with selector 0
        // it is at packedNba0, otherwise at packedNba1.
        const ULONG notNamed = h.layout.packedSelector != 0 ? h.layout.packedNba1 : h.layout.packedNba0;
        frames = h.layout.frameCount;
        const std::vector<NvcPackedEntry> copy = deviceEntries(notNamed);
        // Either generation is acceptable after a cut, as long as everything the header leads to
        // is complete.
        if (h.layout.deltaLogGeneration == oldHeader.layout.deltaLogGeneration) {
            // The old generation: its copy and its log still tell the frames.
            EXPECT_EQ(+h.layout.generationStartNba, +oldHeader.layout.generationStartNba);
            // The log write was request 1, forced after a drive flush, so it is on the medium for
            // each of these cuts.
            const std::vector<UCHAR> block = deviceSectors(h.layout.generationStartNba, 1);
            ULONG gen;
            std::memcpy(&gen, block.data(), 4);
            EXPECT_EQ(gen, +h.layout.deltaLogGeneration) << "the record of frame 201 is in the old generation";
            EXPECT_EQ(block[12], NvcLogRec::Frame);
        } else {
            EXPECT_EQ(+h.layout.deltaLogGeneration, +oldHeader.layout.deltaLogGeneration + 1);
            for (ULONG f = 0; f < frames; ++f) ASSERT_TRUE(entriesEqual(copy[f], wantAt(f))) << "frame " << f;
        }
        harness_.reset();
        enginetest::resetImageStatics();
    }
}

TEST_F(LogTest, TheWholeDeviceIsTrimmedOnlyWithoutADirtyMark) {
    bootRig();
    // The mark is set in the image in memory only, which is what the trim looks at.
    md().image().dirtyWord |= kNvcDirtyBit;
    seen.clear();
    NvcTrimResult result{};
    harness().runOnWorker([&] { result = log->trim(QobEvent{}); });
    harness().settle();
    EXPECT_EQ(result, NvcTrimResult::DirtyMark);
    EXPECT_TRUE(seen.empty()) << "nothing unmapped over data the boot firmware never replayed";

    md().image().dirtyWord &= ~kNvcDirtyBit;
    // The same log may start the trim once the mark is gone, so a refusal leaves no lasting state
    // behind.
    std::vector<ULONG_PTR> got = runCollect([&](const QobEvent& done) {
        EXPECT_EQ(log->trim(done), NvcTrimResult::Started);
    });
    EXPECT_EQ(got.size(), 1u) << "the trim ended and said so";

    // A cold start is refused over the same mark.
    NvCacheControlData header = md().image();
    EXPECT_EQ(NvCacheDeltaLog::coldStartAllowed(header), NvcTrimResult::Started);
    header.dirtyWord |= kNvcDirtyBit;
    EXPECT_EQ(NvCacheDeltaLog::coldStartAllowed(header), NvcTrimResult::DirtyMark);
}

}  // namespace
}  // namespace nvlogtest
