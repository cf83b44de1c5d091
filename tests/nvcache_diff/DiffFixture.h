// The cache over the real engine, against a reference model: the cache
// device is a volume on an SSD, the accelerated volume one on an HDD, both
// harness drives whose stores keep a volatile write cache. The manager runs
// its own frame jobs, the mode manager its own transitions; the fixture can
// fail or hold the drives' requests and keeps the model of what the host
// last wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "nvcache_md/MdFixture.h"
#include "raid/engine/QobIoReq.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcJobBridge.h"
#include "raid/nvcache/NvcModeBridge.h"
#include "raid/nvcache/NvcModes.h"
#include "raid/volume/RaidDev.h"

namespace nvdifftest {

using nvmdtest::kCacheVolumeOffset;

// The region is kept small so that random requests keep meeting the same segments. keyFrames
// leaves 12 of the 48 without a frame, so at most 36 are keyed by it.
constexpr ULONG kSegments = 48;
constexpr ULONG kSectors = kSegments * kNvcSectorsPerFrame;
constexpr ULONG kMaxRequestSectors = 40;  // spans up to four segments

// An unset or empty variable gives the fallback. Base 0 lets strtoul take decimal, 0x10 as 16 and
// 010 as 8; text that does not begin with a number gives 0, not the fallback.
inline ULONG envNumber(const char* name, ULONG fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return static_cast<ULONG>(std::strtoul(v, nullptr, 0));
}

// The bytes a host write puts in a sector: its LBA and the write's number,
// then a fill derived from both, so a sector from anywhere else shows.
inline void stamp(UCHAR* sector, ULONG64 lba, ULONG version) {
    std::memcpy(sector, &lba, 8);
    std::memcpy(sector + 8, &version, 4);
    // The fill covers the 500 bytes after the 12-byte header. For LBA 100 and write 3 it is (3100
    // + 21) & 0xFF = 0x31. finish reads the write number back from offset 8, so the layout has to
    // stay the same in both places.
    std::memset(sector + 12, static_cast<int>((lba * 31 + version * 7) & 0xFF), 500);
}

// The whole sector is rebuilt and compared, so a sector with the right header but some bytes of
// another write does not pass.
inline bool stamped(const UCHAR* sector, ULONG64 lba, ULONG version) {
    UCHAR expected[512];
    stamp(expected, lba, version);
    return std::memcmp(sector, expected, 512) == 0;
}

// Which drive requests fail, and how.
struct FaultProfile {
    const char* name;
    // The rates are compared with a roll from 0 to 999: 0 never fails a request and 1000 fails
    // each one of that kind.
    ULONG cacheReadPerMille;   // SSD reads: media error
    ULONG cacheWritePerMille;  // SSD writes: media error
    // The time-out range lies directly above the media error range of the same roll, so the two
    // rates share one budget of 1000.
    ULONG timeoutPerMille;     // SSD reads (and writes, with timeoutWrites): time-out, after a delay
    bool timeoutWrites;
    ULONG volumeReadPerMille;  // HDD reads: media error
};

// SetUp builds the manager and the layer, and runSeed drives them. start stamps a write and
// submits it, the harness settles, and finish compares the reads with the model and only then
// enters the writes in it. A request's outcome is therefore known only after settle, and finish
// must not run before it. Drive requests pass through injectFault on their way, which is where a
// profile or a test's own predicate makes them fail or wait.
class DiffTest : public nvmdtest::MdTest {
protected:
    void SetUp() override {
        MdTest::SetUp();
        fua = true;
        bootMachine();
        // The pool sizes go to the manager's constructor below, so they have to be set before it
        // runs.
        sizes.hostReqs = 64;
        sizes.cacheLocks = 64;
        sizes.cacheReqs = 256;
        sizes.activeFrameReqs = 128;
        // Whether write-back writes complete before their data is on the SSD.
        harness().setEngineParameter(NvcParamIndex::EwcEnable, earlyWriteCompletion ? 1 : 0);
        harness().runOnWorker([&] {
            // The manager is built in place in the engine's memory. The fixture holds a plain
            // pointer to it and never deletes it; TearDown only forgets the pointer.
            void* place = engine().memory.newCached(sizeof(NvCacheManager));
            ASSERT_NE(place, nullptr);
            mgr = new (place) NvCacheManager(&engine(), sizes);
        });
        ASSERT_TRUE(mgr->ok());
        harness().runOnWorker([&] { mgr->md().init(cacheDisk->capacity); });
        runUntilPosted([&](const QobEvent& done) { mgr->md().writeCacheMdHdr(done); });
        const ULONG frames = mgr->md().frameCount();
        ASSERT_GT(frames, 4 * kNvcFramesPerPrb);
        // The extra 8192 bytes pay for rounding the start up to an 8 KiB boundary: a buffer at
        // 0x10010 is used from 0x12000, which skips 8176 bytes and still leaves the full size
        // asked for. The manager is given a raw pointer into this vector, so it must not be
        // resized afterwards.
        frameMemory.assign(LruManager::frameMemoryBytes(frames) + 8192, 0);
        UCHAR* aligned =
            reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(frameMemory.data()) + 8191) & ~ULONG_PTR{8191});
        harness().runOnWorker([&] { ASSERT_TRUE(mgr->setupFrames(aligned, frames)); });
        ASSERT_NE(mgr->frameJobs(), nullptr);
        mgr->setFrameIo(mgr->frameJobs());
        accelerated = engine().findNvCachedRaidDev();
        ASSERT_NE(accelerated, nullptr);
        harness().runOnWorker([&] {
            layer = std::make_unique<NvCache>(&engine(), accelerated);
            layer->IoTarget::bind(accelerated, IoTargetDone{});
            ASSERT_TRUE(mgr->attachClient(layer.get()));
            for (ULONG i = 0; i < 1; ++i) {
                NvcPrbDesc* prb = mgr->promoBlkSet.head(FreePrbList);
                ASSERT_NE(prb, nullptr);
                mgr->movePrbToMru(NvHostIoLruList, prb);
                ULONG cleans = 0;
                ASSERT_TRUE(mgr->incCleanAreaOnePrb(cleans, nullptr));
            }
            mgr->setInitState(NvCacheManager::InitState::Operational);
        });
        harness().settle();
        modes = mgr->modeMgr();
        ASSERT_NE(modes, nullptr);
        // The hook is installed last, so the start-up and the metadata header write above are not
        // subject to injected faults.
        harness().hook = [this](enginetest::HarnessDisk& disk, QobIoReq& r) { return injectFault(disk, r); };
    }

    void TearDown() override {
        // The hook captures this fixture, so it goes first. The clients are then cleared from the
        // manager while the layer still exists, and only after that is the layer destroyed and the
        // machine taken down by the base.
        harness().hook = nullptr;
        if (mgr != nullptr) harness().runOnWorker([&] { mgr->clearDanglingClients(); });
        layer.reset();
        mgr = nullptr;
        MdTest::TearDown();
    }

    // The order decides: holdIf wins over failIf, and both win over the random profile. The two
    // predicates see whatever command reaches a drive, while the profile touches reads and writes
    // only, so it never fails a flush. A request caught by a predicate draws no random number.
    enginetest::DiskIoDecision injectFault(enginetest::HarnessDisk& disk, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (holdIf && holdIf(disk, r)) {
            d.action = enginetest::DiskIoAction::Hold;
            return d;
        }
        if (failIf && failIf(disk, r)) {
            d.action = enginetest::DiskIoAction::Complete;
            d.status = QobIoStatus{kQobStatusError, failDetail};
            return d;
        }
        if (profile == nullptr || (r.command != QobIoCmd::Read && r.command != QobIoCmd::Write)) return d;
        // One roll settles the request. With a media error rate of 20 and a time-out rate of 10,
        // rolls 0 to 19 give a media error, 20 to 29 a time-out, and 30 to 999 let the request
        // through.
        const ULONG roll = static_cast<ULONG>(faultRng() % 1000);
        ULONG perMille = 0;
        USHORT detail = QobIoDetail::MediumError;
        // Drive 0 is the SSD that holds the cache. For the other drive only reads have a rate; its
        // writes keep 0 and so pass the final comparison untouched.
        if (disk.index() == 0) {
            perMille = r.command == QobIoCmd::Read ? profile->cacheReadPerMille : profile->cacheWritePerMille;
            const bool mayTimeOut = r.command == QobIoCmd::Read || profile->timeoutWrites;
            if (mayTimeOut && roll >= perMille && roll < perMille + profile->timeoutPerMille) {
                // Raising the limit to the end of the time-out range keeps the common check below
                // from letting this roll through.
                perMille += profile->timeoutPerMille;
                detail = QobIoDetail::TimeOut;
                // In units of 100 ns this is 2 ms, so a timed-out request ends later than one that
                // fails with a media error.
                d.delay100ns = 20000;
            }
        } else if (r.command == QobIoCmd::Read) {
            perMille = profile->volumeReadPerMille;
        }
        if (roll >= perMille) return d;
        ++faultsInjected;
        d.action = enginetest::DiskIoAction::Complete;
        d.status = QobIoStatus{kQobStatusError, detail};
        return d;
    }

    // Keys an empty, clean frame to each segment the cache is to hold that
    // has none, as a promotion leaves it: in ascending frame order, so that
    // consecutive segments keyed together are consecutive frames (hits that
    // one multi-frame job serves).
    void keyFrames() {
        harness().runOnWorker([&] {
            std::vector<ULONG> wanted;
            for (ULONG s = 0; s < kSegments; ++s) {
                // Segments 3, 7, 11 and so on up to 47 are left out, so requests that cross them
                // mix cached and uncached parts.
                if (s % 4 == 3) continue;  // a quarter of the region is never cached
                if (mgr->frameHdrSet.lookup(s) == nullptr) wanted.push_back(s);
            }
            std::vector<NvCacheFrameHdr*> free;
            // The search runs down from the highest usable frame and stops once enough are found.
            // A frame counts as free when the set does not return it for the segment in its header
            // and no active frame request is tied to it.
            for (ULONG next = mgr->usableFrames; next > 0 && free.size() < wanted.size();) {
                NvCacheFrameHdr* candidate = mgr->frameHdr(--next);
                if (mgr->frameHdrSet.lookup(candidate->segment) != candidate && candidate->afrIndex() == 0) {
                    free.push_back(candidate);
                }
            }
            ASSERT_EQ(free.size(), wanted.size());
            for (size_t k = 0; k < wanted.size(); ++k) {
                const ULONG s = wanted[k];
                // The free list was gathered in descending order, so it is read from its end: with
                // frames 99, 98 and 97 found, the first wanted segment gets 97, the next 98.
                NvCacheFrameHdr* f = free[free.size() - 1 - k];
                f->word0 = 0;
                f->word1 = 0;
                // The insert below receives only the frame, so the segment it is to be found under
                // must already be in the header.
                f->segment = s;
                f->setFrameType(NvHostIoLruList);
                f->setInvalidMask(0xFFFF);
                ASSERT_TRUE(mgr->frameHdrSet.insert(f));
            }
        });
    }

    // The layer and the completion callback hold the address of this object while the request is
    // under way, so batches keep it behind a unique_ptr and can grow without moving it.
    // Completions are counted, not flagged, so that a request completed twice is noticed too.
    struct Request {
        QobIoReq io{};
        std::vector<UCHAR> buffer;
        int completions = 0;
        ULONG version = 0;
        static void done(void* self, QobIoReq*) { ++static_cast<Request*>(self)->completions; }
    };

    void start(Request& q, UCHAR command, ULONG64 lba, ULONG sectors) {
        // The 0xEE fill is what a read leaves behind if it reports success without delivering
        // data; it does not match a stamp, so finish catches it.
        q.buffer.assign(sectors * 512, 0xEE);
        if (command == QobIoCmd::Write) {
            // The number is drawn from one counter for the whole fixture, so two writes never
            // carry the same one and stale data can be traced to its write.
            q.version = ++lastVersion;
            for (ULONG i = 0; i < sectors; ++i) stamp(&q.buffer[i * 512], lba + i, q.version);
        }
        q.io.init();
        q.io.command = command;
        q.io.lba = lba;
        q.io.byteCount = sectors * 512;
        // A flush has no sectors and therefore no buffer to describe.
        if (sectors != 0) q.io.setFlatBuffer(q.buffer.data(), sectors * 512);
        q.io.pushCompletion(&Request::done, &q);
        harness().runOnWorker([&] {
            if (command == QobIoCmd::Read) {
                layer->read(&q.io);
            } else if (command == QobIoCmd::Write) {
                layer->write(&q.io);
            } else {
                layer->cacheFlush(&q.io);
            }
        });
    }

    // Checks a batch that has settled against the model, then applies its
    // writes to it.
    void finish(std::vector<std::unique_ptr<Request>>& batch, const std::string& where) {
        // The order within a batch does not matter to the model because randomBatch keeps the
        // ranges disjoint: a read never covers sectors that a write of the same batch changes.
        for (auto& qp : batch) {
            Request& q = *qp;
            const ULONG sectors = q.io.byteCount / 512;
            ASSERT_EQ(q.completions, 1) << where << ": command " << int(q.io.command) << " lba " << q.io.lba;
            const bool ok = q.io.status == kQobStatusSuccess;
            if (!ok) ++failures;
            // Without a profile each request has to succeed. With one, a failure is only counted,
            // since an injected drive error may rightly reach the host.
            if (profile == nullptr) {
                EXPECT_TRUE(ok) << where << ": nothing failed below, yet command " << int(q.io.command) << " at lba "
                                << q.io.lba << " failed with detail " << q.io.detail;
            }
            if (q.io.command == QobIoCmd::Write) {
                for (ULONG i = 0; i < sectors; ++i) {
                    version[q.io.lba + i] = q.version;
                    // A failed write may have reached some sectors and not others, so their
                    // contents are open and reads of them are not compared. The next successful
                    // write to a sector makes it known again.
                    unknown[q.io.lba + i] = !ok;
                }
            } else if (q.io.command == QobIoCmd::Read && ok) {
                for (ULONG i = 0; i < sectors; ++i) {
                    const ULONG64 lba = q.io.lba + i;
                    if (unknown[lba]) continue;
                    const UCHAR* s = &q.buffer[i * 512];
                    ULONG got = 0;
                    std::memcpy(&got, s + 8, 4);
                    ASSERT_TRUE(stamped(s, lba, version[lba]))
                        << where << ": read at " << q.io.lba << " sector " << lba << " returned write " << got
                        << " where the host last wrote " << version[lba] << " (frame dirty "
                        << frameState(static_cast<ULONG>(lba / kNvcSectorsPerFrame)) << ")";
                }
            }
        }
        batch.clear();
    }

    std::string frameState(ULONG segment) {
        NvCacheFrameHdr* f = mgr->frameHdrSet.lookup(segment);
        if (f == nullptr) return "none";
        // The text begins with the bare dirty value because the caller's message has already
        // printed the words before it.
        char text[64];
        std::snprintf(text, sizeof text, "%d bad %d mask %04lx", f->dirty(), f->bad(),
                      static_cast<unsigned long>(f->invalidMask()));
        return text;
    }

    // A few requests on disjoint ranges, started together.
    void randomBatch(std::mt19937& rng, std::vector<std::unique_ptr<Request>>& batch) {
        const ULONG count = 1 + rng() % 4;
        std::vector<std::pair<ULONG, ULONG>> taken;
        for (ULONG n = 0; n < count; ++n) {
            const ULONG sectors = 1 + rng() % kMaxRequestSectors;
            // The start is limited so that the request ends inside the region: with 40 sectors the
            // last possible start is kSectors - 40.
            const ULONG lba = rng() % (kSectors - sectors + 1);
            bool overlaps = false;
            // The ranges are half-open, so neighbours are allowed: 10 sectors at 10 and 5 at 20 do
            // not overlap, while 5 at 19 would. An overlapping draw is dropped and not repeated,
            // so a batch can be smaller than count, but its first request is always kept.
            for (auto& t : taken) overlaps = overlaps || (lba < t.first + t.second && t.first < lba + sectors);
            if (overlaps) continue;
            taken.emplace_back(lba, sectors);
            const ULONG kind = rng() % 10;
            const UCHAR command = kind < 5 ? QobIoCmd::Write : QobIoCmd::Read;
            batch.push_back(std::make_unique<Request>());
            start(*batch.back(), command, lba, sectors);
        }
        if (rng() % 8 == 0) {
            // A flush waits for everything before it; it is started last.
            harness().settle();
            batch.push_back(std::make_unique<Request>());
            start(*batch.back(), QobIoCmd::Synchronize, 0, 0);
        }
    }

    void runRounds(std::mt19937& rng, ULONG rounds, const std::string& where) {
        std::vector<std::unique_ptr<Request>> batch;
        // An ASSERT that fails in finish leaves only finish, so the loop has to look for the
        // failure itself.
        for (ULONG r = 0; r < rounds && !HasFatalFailure(); ++r) {
            randomBatch(rng, batch);
            harness().settle();
            finish(batch, where);
        }
    }

    // A mode change with requests arriving while it runs.
    void changeMode(std::mt19937& rng, LONG requested, const std::string& where) {
        std::vector<std::unique_ptr<Request>> batch;
        // Nothing settles between this command and the first requests of the batch, so that they
        // meet the transition while it is under way.
        harness().runOnWorker([&] { modes->processModeChangeCmd(requested); });
        randomBatch(rng, batch);
        harness().settle();
        finish(batch, where + " during the change");
        // A long transition refused a second request: ask again once it ended.
        for (int tries = 0; tries < 4 && modes->mode() != requested && modes->mode() != NvCacheModeHasFailed; ++tries) {
            // The request is repeated at most four times, and a mode that was still not reached is
            // not reported here; runSeed checks the final mode when no faults are injected.
            harness().runOnWorker([&] { modes->processModeChangeCmd(requested); });
            harness().settle();
        }
    }

    // Off: nothing dirty is left and the volume alone holds the model.
    void checkOff(const std::string& where) {
        // Under faults a change to Off may not have gone through. The dirty count and the
        // read-back say nothing about another mode, so the check is skipped then.
        if (modes->mode() != NvCacheModeOff) return;
        EXPECT_EQ(mgr->frameCounts().dirtyFrames, 0u) << where;
        // The guard has to live until finish has run: it stops new profile faults during the
        // read-back and, through the null profile, makes finish demand that each read succeeds.
        const ProfileGuard quiet(this);
        std::vector<std::unique_ptr<Request>> batch;
        for (ULONG lba = 0; lba < kSectors; lba += kMaxRequestSectors) {
            const ULONG n = kSectors - lba < kMaxRequestSectors ? kSectors - lba : kMaxRequestSectors;
            batch.push_back(std::make_unique<Request>());
            start(*batch.back(), QobIoCmd::Read, lba, n);
            harness().settle();
        }
        finish(batch, where + ", read back from the volume alone");
    }

    // The destructor puts the previous profile back on whichever way the scope is left.
    struct ProfileGuard {
        explicit ProfileGuard(DiffTest* t) : test(t), saved(t->profile) { t->profile = nullptr; }
        ~ProfileGuard() { test->profile = saved; }
        DiffTest* test;
        const FaultProfile* saved;
    };

    // One seed: the region written with the cache off, then rounds in each
    // mode and every transition between them.
    void runSeed(ULONG seed, const FaultProfile* faults) {
        std::mt19937 rng(seed);
        // Faults draw from a generator of their own, so the number of drive requests does not
        // shift the sequence of host requests. Seed 3 gives the fault generator 23758.
        faultRng.seed(seed * 7919u + 1);
        const ULONG rounds = envNumber("HBX_NVC_DIFF_ROUNDS", 12);
        version.assign(kSectors, 0);
        // The initial pass writes each sector before anything reads it, so the version 0 set above
        // is never compared with data.
        unknown.assign(kSectors, false);
        faultsInjected = failures = stepsDone = 0;
        const std::string tag = std::string("seed ") + std::to_string(seed) + ", " +
                                (faults != nullptr ? faults->name : "no faults");
        {
            // Known contents first, through the layer with the cache off.
            harness().runOnWorker([&] { modes->resumeAt(NvCacheModeOff); });
            std::vector<std::unique_ptr<Request>> batch;
            for (ULONG lba = 0; lba < kSectors; lba += kMaxRequestSectors) {
                const ULONG n = kSectors - lba < kMaxRequestSectors ? kSectors - lba : kMaxRequestSectors;
                batch.push_back(std::make_unique<Request>());
                start(*batch.back(), QobIoCmd::Write, lba, n);
                harness().settle();
            }
            finish(batch, tag + ", initial contents");
        }
        // The faults begin only here; the initial contents were written without a profile, so the
        // model starts from sectors that are all known.
        profile = faults;
        struct Step {
            LONG to;
            const char* name;
        };
        // Off -> Safe -> Performance -> Safe -> Performance -> Off -> Performance -> Off -> Safe -> Off.
        const Step steps[] = {
            {NvCacheModeSafe, "Off to Safe"},
            {NvCacheModePerformance, "Safe to Performance"},
            {NvCacheModeSafe, "Performance to Safe"},
            {NvCacheModePerformance, "Safe to Performance again"},
            {NvCacheModeOff, "Performance to Off"},
            {NvCacheModePerformance, "Off to Performance"},
            {NvCacheModeOff, "Performance to Off again"},
            {NvCacheModeSafe, "Off to Safe again"},
            {NvCacheModeOff, "Safe to Off"},
        };
        for (const Step& step : steps) {
            // A failed mode is an accepted end under faults, and the remaining steps are dropped.
            // Without faults the mode check at the end reports it.
            if (HasFatalFailure() || modes->mode() == NvCacheModeHasFailed) break;
            const std::string where = tag + ", " + step.name;
            // Frames are keyed before the change, so requests arriving during the transition can
            // already hit. Segments that still have a frame keep it, dirty data included; only the
            // missing ones are filled in.
            if (step.to != NvCacheModeOff) keyFrames();
            changeMode(rng, step.to, where);
            if (HasFatalFailure()) break;
            checkOff(where);
            runRounds(rng, rounds, where);
            ++stepsDone;
        }
        profile = nullptr;
        SCOPED_TRACE(tag);
        RecordProperty("steps", static_cast<int>(stepsDone));
        RecordProperty("endMode", modes->mode());
        NvCacheStatsLive live{};
        const NvCacheStats* stats = mgr->statistics(&live);
        runsStarted = stats->get(NvcStat::ReadHitRuns) + stats->get(NvcStat::WriteHitRuns);
        if (std::getenv("HBX_NVC_DIFF_VERBOSE") != nullptr) {
            std::fprintf(stderr, "%s: %lu steps, end mode %d, %lu hits, %llu runs, %lu faults, %lu failed requests\n",
                         tag.c_str(), static_cast<unsigned long>(stepsDone), modes->mode(),
                         static_cast<unsigned long>(mgr->hits), static_cast<unsigned long long>(runsStarted),
                         static_cast<unsigned long>(faultsInjected), static_cast<unsigned long>(failures));
        }
        EXPECT_GT(mgr->hits, 0u) << "the cache took part";
        if (faults == nullptr) {
            EXPECT_EQ(failures, 0u);
            EXPECT_EQ(modes->mode(), NvCacheModeOff) << "every change went through";
        }
        // Whatever happened, once the jobs are over their pools are full.
        EXPECT_EQ(mgr->afrFree(), mgr->afrTarget());
        EXPECT_EQ(mgr->frameJobs()->backingInFlight(), 0);
    }

    NvcPoolSizes sizes;
    // SetUp hands this to the engine before the manager is built, so a derived fixture has to
    // choose it before calling this SetUp.
    bool earlyWriteCompletion = true;
    NvCacheManager* mgr = nullptr;
    NvCacheModeMgr* modes = nullptr;
    std::unique_ptr<NvCache> layer;
    RaidDev* accelerated = nullptr;
    std::vector<UCHAR> frameMemory;
    // The profile is borrowed and must outlive its use here. Null means no random faults, and also
    // that finish accepts no failed request.
    const FaultProfile* profile = nullptr;
    // An empty predicate is skipped. It can be set at any time, since the hook looks at it again
    // for each drive request.
    std::function<bool(enginetest::HarnessDisk&, QobIoReq&)> failIf;
    std::function<bool(enginetest::HarnessDisk&, QobIoReq&)> holdIf;
    // This applies to failIf alone; the profile picks its own detail.
    USHORT failDetail = QobIoDetail::MediumError;
    std::mt19937 faultRng;
    ULONG faultsInjected = 0;
    ULONG failures = 0;
    ULONG stepsDone = 0;
    ULONG64 runsStarted = 0;  // multi-frame hit jobs
    // runSeed does not reset this, so write numbers stay distinct across several seeds in one
    // test.
    ULONG lastVersion = 0;
    // Indexed by LBA, this holds the number of the last write sent to each sector, including one
    // that failed; the flag in unknown tells whether it can be relied on.
    std::vector<ULONG> version;
    std::vector<bool> unknown;
};

}  // namespace nvdifftest
