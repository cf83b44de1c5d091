// Ten thousand frame changes, seeded, through the frame-job entry of the real
// log (promotions one frame and several at a time, state changes, whole PRBs
// evicted and recorded free, generation switches), with every write and flush
// the cache drive receives traced. Then a power cut before each write in
// turn: what the medium holds at that point is rebuilt from the trace (all
// that a flush or forced unit access made durable, plus the unflushed writes
// each dropped, kept or torn by a seeded fate, as the drive's volatile cache
// does), and the pre-OS firmware powers on over it and replays the log. No
// frame it then calls valid may hold anything but its segment's data: that
// would be a record that reached the medium without its data, or a frame
// handed out again before its free record was durable.
//
// One run per seed; the cuts are checked from the trace, so a cut costs a
// firmware replay, not a machine. By default every cut at a log, packed-copy
// or header write is checked, and every 16th cut at a frame-data write;
// HBX_NVC_FULL=1 checks every cut.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>

#include "common/MemberIo.h"
#include "hw/firmware/PreOsCache.h"
#include "hw/firmware/PreOsCacheFormat.h"
#include "nvcache_log/JobFixture.h"
#include "raid/engine/RaidQob.h"

namespace nvlogtest {
namespace {

namespace preos = hbxhw::firmware::preos;

constexpr ULONG kSeeds[] = {0x5EED0101, 0x5EED0202};
constexpr int kChanges = 10000;
constexpr size_t kFrameDataStride = 16;

// A frame's data: its segment in every sector, so that a torn or missing
// write shows in the first or the last sector.
std::vector<UCHAR> frameData(ULONG segment) {
    std::vector<UCHAR> bytes(kNvcFrameBytes);
    for (size_t i = 0; i < bytes.size(); i += 4) std::memcpy(&bytes[i], &segment, 4);
    return bytes;
}

struct Traced {
    bool flush = false;
    bool fua = false;
    bool frameData = false;  // written by the test as the data path would
    ULONG64 lba = 0;
    ULONG count = 0;
    std::vector<UCHAR> data;
};

// The medium at a cut: the durable image, the surviving unflushed sectors
// over it, and whatever the firmware writes on top.
class CutDevice final : public preos::SectorDevice {
public:
    explicit CutDevice(const std::vector<UCHAR>& base) : base_(base) {}
    uint64_t sectors() const override { return base_.size() / 512; }
    bool read(uint64_t lba, uint32_t count, uint8_t* out) override {
        if (lba + count > sectors()) return false;
        for (uint32_t i = 0; i < count; ++i) {
            auto it = overlay.find(lba + i);
            std::memcpy(out + 512ull * i, it != overlay.end() ? it->second.data() : &base_[(lba + i) * 512], 512);
        }
        return true;
    }
    bool write(uint64_t lba, uint32_t count, const uint8_t* in) override {
        if (lba + count > sectors()) return false;
        for (uint32_t i = 0; i < count; ++i) std::memcpy(overlay[lba + i].data(), in + 512ull * i, 512);
        return true;
    }
    bool flush() override { return true; }
    std::unordered_map<uint64_t, std::array<UCHAR, 512>> overlay;

private:
    const std::vector<UCHAR>& base_;
};

class PowerCutRunTest : public JobTest {
protected:
    void record(const Traced& t) { trace.push_back(t); }

    void startTracing() {
        harness().hook = [this](enginetest::HarnessDisk& disk, QobIoReq& r) {
            if (disk.index() != 0) return enginetest::DiskIoDecision{};
            if (r.command == QobIoCmd::Write) {
                Traced t;
                t.lba = r.lba;
                t.count = r.byteCount / 512;
                t.fua = (r.flags & 0x08) != 0 && engineGlobals().FUAEnable != 0;
                t.data.resize(r.byteCount);
                EXPECT_TRUE(MemberIo::moveSgl(r.sgl, t.data.data(), t.data.size(), false));
                record(t);
            } else if (r.command == QobIoCmd::Synchronize || r.command == QobIoCmd::Flush) {
                Traced t;
                t.flush = true;
                record(t);
            } else {
                ADD_FAILURE() << "command " << int(r.command) << " not expected in the run";
            }
            return enginetest::DiskIoDecision{};
        };
    }

    // A start as the driver makes it: the log opened over a complete copy,
    // then the header written with the pre-OS flags cleared.
    void start(ULONG seed) {
        bootJobs(true);
        md().image().layout.flags |= NvcLayoutFlag::PackedComplete;
        EXPECT_EQ(runCollect([&](const QobEvent& done) { log->openDeltaLog(true, done); }),
                  std::vector<ULONG_PTR>{NvcLogNotify::Written});
        md().image().layout.flags &= ~NvcLayoutFlag::PreOsReset;
        writeHeader();
        // Switches come often enough to be cut into.
        log->setThreshold(48 + seed % 32);
        harness().disk(0).store().flush();
        base.assign(nvmdtest::kCacheVolumeSectors * 512, 0);
        harness().disk(0).store().read(kCacheVolumeOffset, nvmdtest::kCacheVolumeSectors, base);
        trace.clear();
        startTracing();
    }

    void writeFrameData(ULONG f, ULONG segment) {
        const ULONG64 nba = md().image().layout.firstFrameNba + 16ull * f;
        Traced t;
        t.frameData = true;
        t.lba = kCacheVolumeOffset + nba;
        t.count = 16;
        t.data = frameData(segment);
        harness().disk(0).store().write(t.lba, 16, t.data);
        record(t);
    }

    struct Slot {
        PowerCutRunTest* self;
        NvcLogRequest* request;
    };
    static void slotDone(void* context, ULONG_PTR what) {
        auto* slot = static_cast<Slot*>(context);
        const NvcLogRequest& r = *slot->request;
        const ULONG count = r.kind == NvcLogJobKind::Write ? r.frameCount : 1;
        for (ULONG i = 0; i < count; ++i) --slot->self->busy[r.firstFrame + i];
        if (what != NvcLogJobResult::Recorded) ++slot->self->jobFailures;
    }
    bool prbBusy(ULONG prb) const {
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i)
            if (busy[prb * kNvcFramesPerPrb + i] != 0) return true;
        return false;
    }

    // The changes, in batches on the worker; each change is one frame job.
    int run(ULONG seed) {
        std::mt19937 rng(seed);
        std::vector<ULONG> available;  // frames of taken PRBs not handed out yet
        std::vector<ULONG> used;
        std::vector<ULONG> hostPrbs;
        ULONG nextSegment = 1;
        std::vector<NvcLogRequest> requests(64);
        int changes = 0;
        jobFailures = 0;
        // A job holds its frames until its completion ran: the manager never
        // evicts a PRB under a job, so neither does this run.
        busy.assign(lru->allocatedFrames, 0);
        std::vector<Slot> slots(requests.size());
        while (changes < kChanges) {
            harness().runOnWorker([&] {
                for (size_t slot = 0; slot < requests.size(); ++slot) {
                    NvcLogRequest& request = requests[slot];
                    if (changes == kChanges) break;
                    request = NvcLogRequest{};
                    const unsigned roll = rng() % 100;
                    // A PRB handed back is taken again soon, often while the
                    // write that freed it may still be out.
                    if ((available.empty() || rng() % 8 == 0) && lru->promoBlkSet.lists[FreePrbList].count != 0) {
                        const ULONG first = takeFreePrb();
                        hostPrbs.push_back(first / kNvcFramesPerPrb);
                        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) available.push_back(first + kNvcFramesPerPrb - 1 - i);
                    }
                    if (roll < 60 && !available.empty()) {
                        // A promotion; now and then of a few frames in a row.
                        ULONG n = roll < 10 ? 1 + rng() % 4 : 1;
                        const ULONG f = available.back();
                        while (n > 1 && (available.size() < n || available[available.size() - n] != f + n - 1)) --n;
                        const ULONG segment = nextSegment;
                        nextSegment += n;
                        for (ULONG i = 0; i < n; ++i) {
                            available.pop_back();
                            writeFrameData(f + i, segment + i);
                            assign(f + i, segment + i, n == 1 && rng() % 2 ? 0x00F0 : 0, rng() % 2 == 0);
                            used.push_back(f + i);
                        }
                        request.kind = NvcLogJobKind::Write;
                        request.assignsSegment = true;
                        request.firstFrame = f;
                        request.frameCount = n;
                        request.entry = nvcToPackedEntry(hdr(f));
                    } else if (roll < 85 && !used.empty()) {
                        const ULONG f = used[rng() % used.size()];
                        hdr(f).setInvalidMask(rng() % 2 ? 0x0F00 : 0);
                        hdr(f).setDirty(rng() % 2 == 0);
                        request.kind = NvcLogJobKind::Destage;
                        request.firstFrame = f;
                        request.entry = nvcToPackedEntry(hdr(f));
                    } else if (hostPrbs.size() > 1 && !prbBusy(hostPrbs.front())) {
                        // The least recent PRB that is not being filled leaves.
                        const ULONG prb = hostPrbs.front();
                        hostPrbs.erase(hostPrbs.begin());
                        std::erase_if(used, [prb](ULONG f) { return f / kNvcFramesPerPrb == prb; });
                        std::erase_if(available, [prb](ULONG f) { return f / kNvcFramesPerPrb == prb; });
                        evictPrb(prb * kNvcFramesPerPrb);
                        const ULONG f = used.empty() ? hostPrbs.front() * kNvcFramesPerPrb : used[rng() % used.size()];
                        request.kind = NvcLogJobKind::Destage;
                        request.firstFrame = f;
                        request.entry = nvcToPackedEntry(hdr(f));
                    } else {
                        continue;
                    }
                    request.durable = rng() % 50 == 0;
                    ++changes;
                    const ULONG count = request.kind == NvcLogJobKind::Write ? request.frameCount : 1;
                    for (ULONG i = 0; i < count; ++i) ++busy[request.firstFrame + i];
                    slots[slot] = Slot{this, &request};
                    jobs->logFrameJob(&request, QobEvent{&PowerCutRunTest::slotDone, &slots[slot], 0});
                }
            });
            harness().settle();
            if (rng() % 3 == 0) flush(rng() % 2 == 0);
            EXPECT_EQ(jobs->deferredCount(), 0u);
        }
        EXPECT_EQ(jobFailures, 0u);
        EXPECT_EQ(deviceFailures, 0);
        return changes;
    }

    // Checks the cut before trace entry `cut` (the window holds the
    // unflushed writes since the last flush). Returns false on a finding.
    bool checkCut(size_t cut, ULONG seed, const std::vector<size_t>& window, ULONG firstFrameNba) {
        CutDevice device(base);
        std::mt19937 fate(seed ^ static_cast<ULONG>(cut * 0x9E3779B1u));
        for (size_t w : window) {
            const Traced& t = trace[w];
            ULONG keep = 0;
            switch (fate() % 3) {
                case 0: keep = 0; break;
                case 1: keep = t.count; break;
                default: keep = t.count > 1 ? 1 + fate() % (t.count - 1) : 0; break;
            }
            for (ULONG i = 0; i < keep; ++i) {
                if (live[w].empty() || live[w][i]) device.write(t.lba - kCacheVolumeOffset + i, 1, &t.data[512ull * i]);
            }
        }
        preos::CacheFirmware firmware(device);
        if (!firmware.powerOn()) {
            ADD_FAILURE() << "cut before trace entry " << cut << ": " << firmware.report().problem;
            return false;
        }
        const auto header = preos::readHeader(device);
        const auto layout = header ? preos::checkLayout(*header, device.sectors(), nullptr) : std::nullopt;
        const auto entries = layout ? preos::readPackedCopy(device, layout->namedCopy, layout->frames) : std::nullopt;
        if (!entries) {
            ADD_FAILURE() << "cut before trace entry " << cut << ": no replayed copy";
            return false;
        }
        ++cutsChecked;
        std::vector<UCHAR> sector(512);
        for (ULONG f = 0; f < entries->size(); ++f) {
            const preos::PackedEntry& e = (*entries)[f];
            if (e.type() == FreePrbList) {
                if (e.segment != ~f) {
                    ADD_FAILURE() << "cut " << cut << ": free frame " << f << " with key " << e.segment;
                    return false;
                }
                continue;
            }
            if (!e.holdsData()) continue;
            for (ULONG s : {0u, 15u}) {
                device.read(firstFrameNba + 16ull * f + s, 1, sector.data());
                ULONG tag;
                std::memcpy(&tag, sector.data(), 4);
                if (tag != e.segment) {
                    dump(device, *header, *layout, f);
                    ADD_FAILURE() << "cut before trace entry " << cut << ": frame " << f << " valid for segment "
                                  << e.segment << " but its sector " << s << " holds " << tag;
                    return false;
                }
            }
        }
        return true;
    }

    void dump(preos::SectorDevice& device, const preos::CacheHeader&, const preos::CacheLayout& l, ULONG f) {
        const auto other = preos::readPackedCopy(device, l.otherCopy, l.frames);
        std::printf("gen %u start %llu other copy: seg %u mask %x state %x\n", l.generation,
                    (unsigned long long)l.generationStart, (*other)[f].segment, (*other)[f].invalidMask, (*other)[f].state);
        ULONG64 nba = l.generationStart;
        for (int n = 0; n < 2000; ++n) {
            std::vector<UCHAR> b(512);
            device.read(nba, 1, b.data());
            ULONG g0, g1, cnt, words;
            std::memcpy(&g0, &b[0], 4); std::memcpy(&g1, &b[508], 4); std::memcpy(&cnt, &b[4], 4); std::memcpy(&words, &b[8], 4);
            if (g0 != l.generation || g1 != l.generation) { std::printf("end at %llu (gen %u/%u)\n", (unsigned long long)nba, g0, g1); break; }
            size_t at = 12;
            for (ULONG r = 0; r < cnt; ++r) {
                const UCHAR type = b[at];
                USHORT half; ULONG a, c = 0;
                std::memcpy(&half, &b[at + 2], 2); std::memcpy(&a, &b[at + 4], 4);
                if (type == 0 || type == 3) std::memcpy(&c, &b[at + 8], 4);
                const ULONG fr = type == 3 ? c : a;
                const ULONG cover = type == 3 || type == 4 || type == 5 ? half : 1;
                if (f >= fr && f < fr + cover) std::printf("  nba %llu rec %u type %u state %x half %x a %u c %u\n", (unsigned long long)nba, r, type, b[at+1], half, a, c);
                at += type == 0 ? 12 : type == 3 ? 16 : type == 4 ? 12 : 8;
            }
            for (ULONG k = 0; k < words; ++k) { ULONG w; std::memcpy(&w, &b[504 - 4 * k], 4); if (w == f) std::printf("  nba %llu free word\n", (unsigned long long)nba); }
            nba = nba + 1 == 0x130 + 49152 ? 0x130 : nba + 1;
        }
    }

    // Walks the trace, cutting before each write that is due.
    void cutEverywhere(ULONG seed, bool every) {
        const ULONG firstFrameNba = md().image().layout.firstFrameNba;
        std::vector<size_t> window;
        live.assign(trace.size(), {});
        size_t frameWrites = 0;
        auto apply = [&](size_t w, bool onlyLive) {
            const Traced& t = trace[w];
            for (ULONG i = 0; i < t.count; ++i) {
                if (onlyLive && !live[w].empty() && !live[w][i]) continue;
                std::memcpy(&base[(t.lba - kCacheVolumeOffset + i) * 512], &t.data[512ull * i], 512);
            }
        };
        for (size_t k = 0; k <= trace.size(); ++k) {
            const bool isWrite = k == trace.size() || !trace[k].flush;
            if (isWrite) {
                const bool due = every || k == trace.size() || !trace[k].frameData || frameWrites++ % kFrameDataStride == 0;
                if (due && !checkCut(k, seed, window, firstFrameNba)) return;
            }
            if (k == trace.size()) break;
            const Traced& t = trace[k];
            if (t.flush) {
                for (size_t w : window) apply(w, true);
                window.clear();
            } else if (t.fua) {
                // Straight to the medium: older cached data for those sectors is dead.
                for (size_t w : window) {
                    const Traced& o = trace[w];
                    for (ULONG i = 0; i < o.count; ++i) {
                        const ULONG64 lba = o.lba + i;
                        if (lba >= t.lba && lba < t.lba + t.count) {
                            if (live[w].empty()) live[w].assign(o.count, true);
                            live[w][i] = false;
                        }
                    }
                }
                apply(k, false);
            } else {
                window.push_back(k);
            }
        }
    }

    std::vector<Traced> trace;
    std::vector<ULONG> busy;
    size_t jobFailures = 0;
    std::vector<std::vector<bool>> live;
    std::vector<UCHAR> base;
    size_t cutsChecked = 0;
};

TEST_F(PowerCutRunTest, ACutAtAnyWriteOfTenThousandFrameChangesLeavesNoFrameValidWithoutItsData) {
    const char* full = std::getenv("HBX_NVC_FULL");
    const bool every = full != nullptr && std::strcmp(full, "1") == 0;
    for (const ULONG seed : kSeeds) {
        SCOPED_TRACE(::testing::Message() << "seed " << std::hex << seed);
        start(seed);
        const int changes = run(seed);
        const ULONG64 switches = md().image().layout.deltaLogGeneration;
        harness().hook = nullptr;
        size_t writes = 0;
        for (const Traced& t : trace) writes += t.flush ? 0 : 1;
        cutsChecked = 0;
        cutEverywhere(seed, every);
        std::printf("seed %08lx: %d frame changes, %zu drive writes, %zu cuts checked%s, generation %llu\n",
                    static_cast<unsigned long>(seed), changes, writes, cutsChecked, every ? " (all)" : "",
                    static_cast<unsigned long long>(switches));
        EXPECT_EQ(changes, kChanges);
        EXPECT_GT(switches, 3u) << "the run switched generations";
        jobs.reset();
        log.reset();
        packed.reset();
        harness_.reset();
        enginetest::resetImageStatics();
    }
}

}  // namespace
}  // namespace nvlogtest
