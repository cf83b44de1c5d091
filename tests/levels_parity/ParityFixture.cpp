/*
 * Builds parity maps on a simulated engine and drives host requests through them, then checks the
 * result from both ends. Disks and engine come up first, since maps are created on that engine and
 * requests draw on its pools. A request is bound and started on the worker, its completion
 * callback sets a flag, and the test side runs the harness until that flag shows. Data is checked
 * by reading the volume through the map, and parity by reading the members' stores directly,
 * bypassing the map.
 */
#include "levels_parity/ParityFixture.h"

#include <cstring>
#include <span>

#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidReq.h"

namespace paritytest {

namespace {

// Allocation callback that leaves the granted request in the caller's local pointer. A slot still
// null after the allocation call means nothing was granted.
void grab(void* slot, ULONG_PTR request) { *static_cast<RaidReq**>(slot) = reinterpret_cast<RaidReq*>(request); }

// Completion callback for both start paths. Status and detail are copied out before the release,
// because the pool request belongs to the pool again afterwards. The HostRequest is reached by raw
// pointer, so it must stay in place until this has run.
void done(void* argument, ULONG_PTR) {
    auto* request = static_cast<HostRequest*>(argument);
    request->status = request->raidReq->status;
    request->detail = request->raidReq->detail;
    // Counted rather than just flagged, so a second completion of the same request would show.
    ++request->completions;
    request->done = true;
    request->raidReq->release();
}

}  // namespace

RaidMapRecord parityRecord(LONG level, int members, ULONG stripBlocks, ULONG64 blocksPerMember, ULONG64 startLba,
                           LONG state, LONG failedMember) {
    RaidMapRecord record{};
    record.state = state;
    record.level = level;
    record.memberCount = members;
    record.stripBlocks = stripBlocks;
    record.blocksPerMember = blocksPerMember;
    // Whole strips only: 100 blocks with strips of 16 give 6, and the last 4 blocks belong to no
    // stripe.
    record.stripeCount = blocksPerMember / stripBlocks;
    record.startLba = startLba;
    record.failedMember = failedMember;
    for (int i = 0; i < members; ++i) {
        std::string serial = maptest::memberSerial(i);
        // Copies at most 16 bytes. A shorter serial keeps the zero tail that the record's
        // initialiser gave it.
        std::memcpy(record.serials[i], serial.data(), std::min<size_t>(serial.size(), 16));
    }
    // The guard keeps the default of -1 from being used as an index. In other states the number is
    // recorded but no member is marked failed.
    if (state == kRaidMapDegraded && failedMember >= 0) {
        record.memberFailed[failedMember] = 1;
    }
    return record;
}

RaidQob& ParityTest::startWithDisks(int disks, ULONG64 sectors, ULONG mdrs) {
    enginetest::HarnessOptions options;
    options.mdrCount = mdrs;
    // The seed depends on the disk count alone, so tests with equally many disks start from the
    // same one.
    options.seed = 0x9A817 + static_cast<uint64_t>(disks);
    h = &harness(options);
    for (int i = 0; i < disks; ++i) {
        enginetest::HarnessDiskConfig config;
        config.geometry = hbxhw::media::Geometry{512, sectors};
        h->addDisk(config);
    }
    engine = &startEngine(options);
    // Disks arrive only once the engine is running, and under the same serials that parityRecord
    // writes, which ties record member i to disk i.
    for (int i = 0; i < disks; ++i) {
        EXPECT_NE(h->arriveDisk(static_cast<ULONG>(i), maptest::memberSerial(i), 0x20000), nullptr) << i;
    }
    return *engine;
}

RaidMap* ParityTest::makeMap(const RaidMapRecord& record) {
    RaidMap* map = nullptr;
    // Each block is a separate heap allocation, so growth of the vector does not move the bytes
    // handed to earlier maps.
    mapStorage.push_back(std::make_unique<MapStorage>());
    void* storage = mapStorage.back()->bytes;
    h->runOnWorker([&] { map = RaidMap::create(storage, engine, nullptr, nullptr, record); });
    return map;
}

bool ParityTest::runUntil(const std::function<bool()>& isDone, int64_t seconds) {
    // The condition is tested once more after the time limit, so one that came true at the very
    // end still counts.
    return m().runUntil(isDone, seconds * 10'000'000) || isDone();
}

void ParityTest::start(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                       const HostBuffer* buffer) {
    // The whole io is set up afresh, so a HostRequest can be used again once its previous run is
    // done.
    request.io.init();
    request.io.command = command;
    request.io.lba = lba;
    request.io.byteCount = bytes;
    request.io.originTag = QobIoOrigin::Host;
    // A null buffer becomes a null list of length zero, for commands that carry no data.
    request.io.sgl = buffer != nullptr ? const_cast<SglEntry*>(buffer->sgl()) : nullptr;
    request.io.sglLength = buffer != nullptr ? buffer->sglWords : 0;
    request.done = false;
    request.raidReq = nullptr;
    RaidReq* raidReq = nullptr;
    // The waiter and its slot are locals, so the grant has to come within the allocation call; the
    // check below relies on that.
    QueuedQobEvent waiter{{grab, &raidReq, 0}, nullptr};
    engine->raidReqPools->allocRaidReq(map->reqPoolType, &waiter);
    ASSERT_NE(raidReq, nullptr) << "no free request in pool " << map->reqPoolType;
    request.raidReq = raidReq;
    ASSERT_TRUE(raidReq->setupForHostIo(map, &request.io, QobEvent{done, &request, 0}));
    if (command == QobIoCmd::Read) {
        map->read(raidReq);
    } else if (command == QobIoCmd::Write) {
        map->write(raidReq, 0);
    } else if (command == QobIoCmd::Trim) {
        map->trim(raidReq);
    } else {
        // Any command other than read, write or trim lands here.
        map->writeLong(raidReq);
    }
}

void ParityTest::runOperation(RaidMap* map, HostRequest& request, ULONG64 lba, ULONG bytes, const HostBuffer* buffer,
                              const std::function<void(RaidReq*)>& operation) {
    h->runOnWorker([&] {
        request.io.init();
        // The command stays Read whatever the operation does; the callable alone decides which map
        // method runs.
        request.io.command = QobIoCmd::Read;
        request.io.lba = lba;
        request.io.byteCount = bytes;
        request.io.originTag = QobIoOrigin::Host;
        request.io.sgl = buffer != nullptr ? const_cast<SglEntry*>(buffer->sgl()) : nullptr;
        request.io.sglLength = buffer != nullptr ? buffer->sglWords : 0;
        request.done = false;
        RaidReq* raidReq = nullptr;
        QueuedQobEvent waiter{{grab, &raidReq, 0}, nullptr};
        engine->raidReqPools->allocRaidReq(map->reqPoolType, &waiter);
        ASSERT_NE(raidReq, nullptr);
        request.raidReq = raidReq;
        ASSERT_TRUE(raidReq->setupForHostIo(map, &request.io, QobEvent{done, &request, 0}));
        operation(raidReq);
    });
    EXPECT_TRUE(runUntil([&] { return request.done; }));
}

void ParityTest::submit(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                        const HostBuffer* buffer) {
    // Only the start runs on the worker; the wait is outside it, as in runBatch.
    h->runOnWorker([&] { start(map, request, command, lba, bytes, buffer); });
    EXPECT_TRUE(runUntil([&] { return request.done; }));
}

void ParityTest::runBatch(RaidMap* map, maptest::IoBatch& batch) {
    // All requests start in one worker call before any wait, so they are in flight together. Each
    // holds a pool request until it completes, which limits the batch size.
    h->runOnWorker([&] {
        for (auto& p : batch) {
            start(map, p->request, p->write ? QobIoCmd::Write : QobIoCmd::Read, p->lba, p->bytes, &p->buffer);
        }
    });
    EXPECT_TRUE(runUntil([&] {
        for (auto& p : batch) {
            if (!p->request.done) {
                return false;
            }
        }
        return true;
    }));
}

ULONG64 ParityTest::volumeBlocks(const RaidMap* map) {
    // The division drops a partial last strip. With 1024 blocks per member, strips of 64 and 192
    // data blocks per row, this is 16 * 192 = 3072.
    return (map->blocksPerMember / static_cast<ULONG64>(map->stripBlocks)) * static_cast<ULONG64>(map->rowDataBlocks);
}

std::vector<uint8_t> ParityTest::readVolume(RaidMap* map) {
    const ULONG64 blocks = volumeBlocks(map);
    std::vector<uint8_t> out(blocks * 512);
    const ULONG chunk = 256;
    // The read buffers of one batch serve the next: a whole volume in fresh
    // 128 KiB buffers is a map and an unmap of each by the sanitizer's
    // allocator, which cost more than the reads.
    maptest::SpareBuffers spare;
    // Twelve reads at a time, as the pools allow.
    for (ULONG64 base = 0; base < blocks; base += 12 * chunk) {
        maptest::IoBatch batch;
        for (ULONG64 lba = base; lba < blocks && lba < base + 12 * chunk; lba += chunk) {
            auto p = std::make_unique<maptest::PlannedIo>();
            p->lba = lba;
            // The last read is cut at the volume's end: with 3000 blocks, the one at 2816 covers
            // 184 blocks, or 94208 bytes.
            p->bytes = static_cast<ULONG>(std::min<ULONG64>(chunk, blocks - lba)) * 512;
            std::vector<uint8_t> storage;
            if (!spare.empty()) {
                storage = std::move(spare.back());
                spare.pop_back();
            }
            p->buffer = maptest::fragmentedBuffer(p->bytes, {p->bytes}, 0, std::move(storage));
            batch.push_back(std::move(p));
        }
        runBatch(map, batch);
        for (auto& p : batch) {
            EXPECT_EQ(p->request.status, 0) << "read at " << p->lba << " detail " << p->request.detail;
            // Each piece goes to its own offset, so completion order does not matter. It must be
            // copied before recycleBatch takes the buffers back.
            maptest::walkSgl(p->buffer.sgl(), out.data() + p->lba * 512, p->bytes, false);
        }
        maptest::recycleBatch(batch, spare);
    }
    return out;
}

// A null set checks every row, while an empty set checks none. Results are relative to startLba
// and in ascending order.
std::vector<ULONG64> ParityTest::inconsistentSectors(const RaidMap* map, ULONG64 startLba,
                                                     const std::set<ULONG64>* only) {
    std::vector<ULONG64> bad;
    const ULONG64 blocks = (map->blocksPerMember / static_cast<ULONG64>(map->stripBlocks)) *
                           static_cast<ULONG64>(map->stripBlocks);
    // One pair of buffers for every range checked (a row at a time, or 256):
    // fresh ones per range cost the sanitizer's allocator more than the XOR.
    const size_t most = only != nullptr ? 1 : static_cast<size_t>(std::min<ULONG64>(256, blocks));
    // A 512-byte sector is 64 words of 8 bytes, hence the factor here and in the loops below.
    std::vector<uint64_t> sum(most * 64);
    std::vector<uint64_t> member(most * 64);
    auto check = [&](ULONG64 x, ULONG64 count) {
        std::fill(sum.begin(), sum.begin() + static_cast<ptrdiff_t>(count * 64), 0);
        // Every member is read, including one the map counts as failed, so the result is
        // meaningful only where all members are current.
        for (LONG m = 0; m < map->memberCount; ++m) {
            // What the cache holds is what the disk answers.
            store(m).read(startLba + x, count,
                          std::span<uint8_t>(reinterpret_cast<uint8_t*>(member.data()), count * 512));
            for (size_t i = 0; i < count * 64; ++i) sum[i] ^= member[i];
        }
        for (ULONG64 s = 0; s < count; ++s) {
            for (size_t i = 0; i < 64; ++i) {
                if (sum[s * 64 + i] != 0) {
                    bad.push_back(x + s);
                    // One nonzero word is enough; stopping here lists each sector once.
                    break;
                }
            }
        }
    };
    if (only != nullptr) {
        for (ULONG64 x : *only) {
            // Positions beyond the last whole strip are skipped.
            if (x < blocks) check(x, 1);
        }
        return bad;
    }
    for (ULONG64 x = 0; x < blocks; x += 256) {
        check(x, std::min<ULONG64>(256, blocks - x));
    }
    return bad;
}

}  // namespace paritytest
