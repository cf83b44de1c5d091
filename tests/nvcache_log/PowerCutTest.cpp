// A seeded run of frame changes over the real log, cut at one cache-drive
// request after another (the drive keeps nothing that was not flushed or
// forced), then the device read back as a boot-time reader does: the copy the
// header does not name, then the generation's blocks from its start NBA, each
// block's records before its free frames. Whatever frame the replay calls
// valid must hold the data of the segment it names: a record that reached the
// device before its frame data, or a frame reused before its free record was
// durable, shows up as a valid frame with someone else's data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "nvcache_log/LogFixture.h"

namespace nvlogtest {
namespace {

constexpr ULONG kSeeds[] = {0x5EED0001};  // more seeds: more runs, each about half a second under ASan
constexpr size_t kCutPoints[] = {2, 9, 20, 35};
constexpr int kChangesPerRun = 1200;

std::vector<UCHAR> frameData(ULONG segment) {
    std::vector<UCHAR> bytes(kNvcFrameBytes);
    for (size_t i = 0; i < bytes.size(); i += 4) std::memcpy(&bytes[i], &segment, 4);
    bytes[5] = static_cast<UCHAR>(segment * 13);
    return bytes;
}

ULONG wordOf(const std::vector<UCHAR>& b, size_t at) {
    ULONG v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

class PowerCutTest : public LogTest {
protected:
    // The device as a reader at the next power-on sees it.
    std::vector<NvcPackedEntry> replay(ULONG* blocksRead) {
        const NvCacheControlData h = deviceHeader();
        const ULONG notNamed = h.layout.packedSelector != 0 ? h.layout.packedNba1 : h.layout.packedNba0;
        std::vector<NvcPackedEntry> entries = deviceEntries(notNamed);
        const ULONG gen = h.layout.deltaLogGeneration;
        ULONG nba = h.layout.generationStartNba;
        *blocksRead = 0;
        for (ULONG n = 0; n < 49152; ++n) {
            const std::vector<UCHAR> b = deviceSectors(nba, 1);
            if (wordOf(b, 0) != gen || wordOf(b, 508) != gen) break;
            ++*blocksRead;
            const ULONG records = wordOf(b, 4), words = wordOf(b, 8);
            EXPECT_LE(12 + 4 * words, 508u);
            std::vector<std::pair<ULONG, ULONG>> frees;
            size_t at = 12;
            for (ULONG r = 0; r < records && at < 504; ++r) {
                const UCHAR type = b[at];
                USHORT half;
                std::memcpy(&half, b.data() + at + 2, 2);
                const ULONG f = wordOf(b, at + 4);
                if (type == NvcLogRec::Frame || type == NvcLogRec::FrameState) {
                    if (f < frames) {
                        entries[f].state = b[at + 1];
                        entries[f].mask = half;
                        if (type == NvcLogRec::Frame) entries[f].segment = wordOf(b, at + 8);
                    }
                    at += type == NvcLogRec::Frame ? 12 : 8;
                } else if (type == NvcLogRec::FreeRun) {
                    frees.push_back({f, half});
                    at += 8;
                } else {
                    ADD_FAILURE() << "record type " << int(type) << " not produced by this run";
                    break;
                }
            }
            for (ULONG k = 1; k <= words; ++k) frees.push_back({wordOf(b, 504 - 4 * (k - 1)), 1});
            for (const auto& [first, count] : frees) {
                for (ULONG f = first; f < first + count && f < frames; ++f) {
                    entries[f] = NvcPackedEntry{~f, 0xFFFF, static_cast<UCHAR>(FreePrbList << 2), 0};
                }
            }
            nba = nba + 1 == 0x130 + 49152 ? 0x130 : nba + 1;
        }
        return entries;
    }

    // One run: changes until the drive stops taking requests at `cutAt`
    // (or the run ends); returns the changes made.
    int runUntilCut(ULONG seed, size_t cutAt) {
        bootRig();
        // A start from a complete copy: the one the header does not name.
        md().image().layout.packedSelector ^= 1;
        runCollect([&](const QobEvent& done) { packed->writePacked(done); });
        md().image().layout.packedSelector ^= 1;
        writeHeader();
        seen.clear();
        fault = [cutAt](QobIoReq&, size_t index) {
            enginetest::DiskIoDecision d;
            if (index >= cutAt) d.action = enginetest::DiskIoAction::Hold;
            return d;
        };
        std::mt19937 rng(seed);
        std::vector<ULONG> released;
        for (ULONG f = 0; f < frames; ++f) released.push_back(f);
        std::vector<ULONG> used;
        ULONG nextSegment = 1;
        freed.clear();
        auto flushOk = [&](bool durable) {
            const std::vector<ULONG_PTR> got = flush(durable);
            for (const Freed& fr : freed)
                for (ULONG f = fr.first; f < fr.first + fr.count; ++f) released.push_back(f);
            freed.clear();
            return !got.empty();
        };
        // Changes go in batches on the worker; one the page has no room for
        // waits for a flush and is added again.
        std::function<bool()> retry;
        int changes = 0;
        bool cut = false;
        while (changes < kChangesPerRun && !cut) {
            bool wantFlush = false, durable = false;
            harness().runOnWorker([&] {
                if (retry) {
                    if (!retry()) return;
                    retry = nullptr;
                }
                for (; changes < kChangesPerRun && !wantFlush; ++changes) {
                    std::function<bool()> add;
                    const unsigned roll = rng() % 100;
                    if (roll < 55 && !released.empty()) {
                        const size_t pick = rng() % released.size();
                        const ULONG f = released[pick];
                        released.erase(released.begin() + pick);
                        const ULONG segment = nextSegment++;
                        // Frame data first, into the drive's cache as the data path leaves it.
                        harness().disk(0).store().write(
                            kCacheVolumeOffset + md().image().layout.firstFrameNba + 16ull * f, 16, frameData(segment));
                        NvCacheFrameHdr& h = frame(f);
                        h = NvCacheFrameHdr{};
                        h.segment = segment;
                        h.setFrameType(NvHostIoLruList);
                        h.setInvalidMask(rng() % 2 ? 0 : 0x00F0);
                        h.setDirty(rng() % 2 == 0);
                        const NvcPackedEntry e = nvcToPackedEntry(h);
                        used.push_back(f);
                        add = [this, f, e] { return log->addFrameRecord(NvcLogRec::Frame, f, e); };
                    } else if (roll < 70 && !used.empty()) {
                        const ULONG f = used[rng() % used.size()];
                        frame(f).setInvalidMask(rng() % 2 ? 0x0F00 : 0);
                        const NvcPackedEntry e = nvcToPackedEntry(frame(f));
                        add = [this, f, e] { return log->addFrameRecord(NvcLogRec::FrameState, f, e); };
                    } else if (!used.empty()) {
                        const size_t pick = rng() % used.size();
                        const ULONG f = used[pick];
                        used.erase(used.begin() + pick);
                        frame(f).makeFree(f);
                        frame(f).setFrameType(UncommittedPrbList);
                        add = [this, f] { return log->addFreeFrame(f); };
                    }
                    if (add && !add()) {
                        retry = add;
                        wantFlush = true;
                    } else if (rng() % 40 == 0) {
                        wantFlush = true;
                        durable = rng() % 2 == 0;
                    }
                }
            });
            if (wantFlush || retry) cut = !flushOk(durable);
        }
        return changes;
    }
};

TEST_F(PowerCutTest, AfterACutAtAnyRequestNoFrameIsValidWithoutItsData) {
    int totalChanges = 0, runs = 0;
    for (const ULONG seed : kSeeds) {
        for (const size_t cutAt : kCutPoints) {
            SCOPED_TRACE(::testing::Message() << "seed " << std::hex << seed << std::dec << " cut at request " << cutAt);
            totalChanges += runUntilCut(seed, cutAt);
            ++runs;
            log.reset();
            packed.reset();
            fault = nullptr;
            // The power goes; what the medium holds is what the next boot reads.
            harness().cutPower();
            ULONG blocks = 0;
            const std::vector<NvcPackedEntry> entries = replay(&blocks);
            const ULONG firstFrameNba = deviceHeader().layout.firstFrameNba;
            for (ULONG f = 0; f < frames; ++f) {
                const NvcPackedEntry& e = entries[f];
                const ULONG type = (e.state & NvcPackedState::TypeMask) >> NvcPackedState::TypeShift;
                if (type == FreePrbList) {
                    ASSERT_EQ(e.segment, ~f) << "frame " << f;
                    continue;
                }
                ASSERT_EQ(deviceSectors(firstFrameNba + 16ull * f, 16), frameData(e.segment))
                    << "frame " << f << " valid for segment " << e.segment << " without its data";
            }
            harness_.reset();
            enginetest::resetImageStatics();
        }
    }
    RecordProperty("runs", runs);
    RecordProperty("changes", totalChanges);
    std::printf("power-cut runs %d, frame changes %d\n", runs, totalChanges);
}

}  // namespace
}  // namespace nvlogtest
