/*
 * Carries test I/O from a random plan to a verified result. planBatch draws requests and lays
 * their buffers out through fragmentedBuffer; the caller's run function issues them, for instance
 * with startOnMap, which binds a pooled RaidReq and calls the map. hostDone records the outcome in
 * the HostRequest, and checkBatch then compares reads with the ReferenceVolume and copies writes
 * into it, so the image changes after a batch has ended, not while it runs. setUpEngine has to run
 * before makePools, which allocates from the engine memory it installs.
 */
#include "engine_maps/HostIo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <sanitizer/asan_interface.h>

#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/RaidQob.h"

namespace maptest {

namespace {

// The pools hand a request over through an event; slot is the address of the caller's RaidReq
// pointer, which receives it.
void grabRequest(void* slot, ULONG_PTR request) { *static_cast<RaidReq**>(slot) = reinterpret_cast<RaidReq*>(request); }

// Status and detail are copied out before release(), because the RaidReq then belongs to its pool
// again and may serve another request. request->raidReq keeps the old pointer, so it must not be
// followed once done is set.
void hostDone(void* argument, ULONG_PTR) {
    auto* request = static_cast<HostRequest*>(argument);
    request->status = request->raidReq->status;
    request->detail = request->raidReq->detail;
    ++request->completions;
    request->done = true;
    request->raidReq->release();
}

}  // namespace

void fillNoise(uint8_t* out, size_t bytes, uint64_t seed) {
    auto mix = [](uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    // The seed is mixed into the starting point: neighbouring seeds (an LBA
    // and the next) must not give the same stream a word apart.
    uint64_t state = mix(mix(seed) ^ 0x632BE59BD9B4E019ull);
    auto next = [&] { return mix(state += 0x9E3779B97F4A7C15ull); };
    size_t at = 0;
    // Whole words go first, then the leading bytes of one more word fill the tail: 11 bytes take
    // one full word and 3 bytes of a second. memcpy keeps this valid for an out pointer of
    // whatever alignment.
    for (; at + 8 <= bytes; at += 8) {
        const uint64_t word = next();
        std::memcpy(out + at, &word, 8);
    }
    if (at < bytes) {
        const uint64_t word = next();
        std::memcpy(out + at, &word, bytes - at);
    }
}

// The cursor yields one contiguous fragment at a time, and each copy is the smaller of that
// fragment and what is still wanted. A result below bytes means the list ended early;
// FakeDisk::start uses that to refuse a write whose list is too short.
ULONG walkSgl(const SglEntry* sgl, uint8_t* flat, ULONG bytes, bool toSgl) {
    SrcSglPtr cursor(sgl);
    ULONG done = 0;
    while (done < bytes) {
        cursor.advance();
        // Nothing left in the fragment even after advance() is taken as the end of the list;
        // without this exit the loop would copy zero bytes for ever.
        if (cursor.fragmentLeft == 0) {
            break;
        }
        const ULONG n = std::min(cursor.fragmentLeft, bytes - done);
        auto* place = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(cursor.address));
        if (toSgl) {
            std::memcpy(place, flat + done, n);
        } else {
            std::memcpy(flat + done, place, n);
        }
        cursor.consume(n);
        done += n;
    }
    return done;
}

// Walks like walkSgl but compares in place, so checking a read needs no gathered copy. It stops at
// the first differing fragment.
bool sglEquals(const SglEntry* sgl, const uint8_t* flat, ULONG bytes) {
    SrcSglPtr cursor(sgl);
    ULONG done = 0;
    while (done < bytes) {
        cursor.advance();
        if (cursor.fragmentLeft == 0) {
            break;
        }
        const ULONG n = std::min(cursor.fragmentLeft, bytes - done);
        const auto* place = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(cursor.address));
        if (std::memcmp(place, flat + done, n) != 0) {
            return false;
        }
        cursor.consume(n);
        done += n;
    }
    // Reached with done below bytes when the list was short; the rest of flat must then be zero.
    // With done equal to bytes the range is empty and the answer is true.
    return std::all_of(flat + done, flat + bytes, [](uint8_t b) { return b == 0; });
}

// sizes must not be empty, since it is indexed modulo its length; a size of 0 is raised to 1 so
// that the loop makes progress. For 1000 bytes and sizes {512}, the pieces are 512 bytes at offset
// 16 and 488 at offset 547, data is 1070 bytes long, and the list has two elements, or 8 words.
HostBuffer fragmentedBuffer(ULONG bytes, const std::vector<ULONG>& sizes, uint64_t seed, std::vector<uint8_t> storage) {
    HostBuffer buffer;
    // Each fragment sits after a gap so that no two are contiguous.
    std::vector<std::pair<ULONG, ULONG>> pieces;  // offset in data, length
    ULONG offset = 0;
    ULONG left = bytes;
    size_t i = 0;
    while (left > 0) {
        const ULONG n = std::min(left, std::max<ULONG>(sizes[i++ % sizes.size()], 1));
        pieces.push_back({offset + 16, n});
        offset += n + 16 + 3;
        left -= n;
    }
    // Every byte is written below: storage kept from an earlier buffer needs
    // no clearing first.
    buffer.data = std::move(storage);
    // Recycled storage can arrive with its tail still poisoned from its last use, and resize() may
    // grow into that tail, so the whole capacity is opened first.
    ASAN_UNPOISON_MEMORY_REGION(buffer.data.data(), buffer.data.capacity());
    buffer.data.resize(offset + 32);
    // Storage bigger than this buffer: its end stays out of bounds as a fresh
    // allocation's would.
    ASAN_POISON_MEMORY_REGION(buffer.data.data() + buffer.data.size(), buffer.data.capacity() - buffer.data.size());
    // The noise covers the gaps as well as the fragments, so a copy that strays outside a fragment
    // picks up bytes that do not belong to the request.
    fillNoise(buffer.data.data(), buffer.data.size(), seed);
    buffer.sglArea.assign(16 * (pieces.size() + 1), 0);
    // The element addresses point into data's heap block. Moving the HostBuffer keeps them valid,
    // but copying it or resizing data would leave the list pointing at the old block.
    auto* element = reinterpret_cast<SglEntry*>(buffer.sglArea.data());
    for (size_t p = 0; p < pieces.size(); ++p) {
        element[p].length = pieces[p].second;
        element[p].flags = kSglTypeBuffer;
        element[p].address = reinterpret_cast<uintptr_t>(buffer.data.data() + pieces[p].first);
    }
    // A zero-byte buffer still needs a list that ends: one zero-length element with the last flag,
    // which is why sglArea has room for one element more than there are pieces.
    if (pieces.empty()) {
        element[0].flags = kSglLast;
        buffer.sglWords = 4;
    } else {
        element[pieces.size() - 1].flags |= kSglLast;
        buffer.sglWords = static_cast<ULONG>(4 * pieces.size());
    }
    return buffer;
}

HostBuffer flatBuffer(ULONG bytes, uint64_t seed) { return fragmentedBuffer(bytes, {bytes}, seed); }

std::vector<uint8_t> gather(const HostBuffer& buffer, ULONG bytes) {
    std::vector<uint8_t> out(bytes);
    walkSgl(buffer.sgl(), out.data(), bytes, false);
    return out;
}

// False has two meanings, told apart by request.raidReq: null when the pool had no request to
// give, set when setupForHostIo declined. The HostRequest and the buffer must outlive the I/O, as
// the RaidReq is given their addresses. completions is not reset here, so a reused HostRequest
// goes on counting, while checkBatch expects exactly 1.
bool bindHostRequest(RaidReqPools& pools, RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba,
                     ULONG bytes, const HostBuffer* buffer, USHORT requestFlags) {
    request.io.init();
    request.io.command = command;
    request.io.lba = lba;
    request.io.byteCount = bytes;
    request.io.requestFlags = requestFlags;
    request.io.originTag = QobIoOrigin::Host;
    request.io.sgl = buffer != nullptr ? const_cast<SglEntry*>(buffer->sgl()) : nullptr;
    request.io.sglLength = buffer != nullptr ? buffer->sglWords : 0;
    request.done = false;
    request.raidReq = nullptr;
    RaidReq* raidReq = nullptr;
    // The event writes into the local raidReq, so the check after the call tells whether a request
    // was handed over.
    QueuedQobEvent waiter{{grabRequest, &raidReq, 0}, nullptr};
    pools.allocRaidReq(kRaidReqPoolPlain, &waiter);
    EXPECT_NE(raidReq, nullptr) << "no free RaidReq";
    if (raidReq == nullptr) {
        return false;
    }
    request.raidReq = raidReq;
    return raidReq->setupForHostIo(map, &request.io, QobEvent{hostDone, &request, 0});
}

void startOnMap(RaidReqPools& pools, RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                const HostBuffer* buffer, USHORT requestFlags) {
    if (!bindHostRequest(pools, map, request, command, lba, bytes, buffer, requestFlags)) {
        if (request.raidReq != nullptr) {
            // Setup declined, so no map operation will finish this RaidReq. It is marked done with
            // a reply due and completed here.
            request.raidReq->flags |= kRaidReqDone | kRaidReqReplyDue;
            request.raidReq->complete();
        }
        return;
    }
    RaidReq* raidReq = request.raidReq;
    switch (command) {
    case QobIoCmd::Read:
        map->read(raidReq);
        break;
    case QobIoCmd::Write:
        map->write(raidReq, 0);
        break;
    case QobIoCmd::WriteLong:
        map->writeLong(raidReq);
        break;
    case QobIoCmd::Trim:
        map->trim(raidReq);
        break;
    case QobIoCmd::Shutdown:
        map->shutDown(raidReq);
        break;
    case QobIoCmd::MemberPassThrough:
        map->passThrough(raidReq);
        break;
    default:
        FAIL() << "command";
    }
}

// The order matters: memAlloc draws on the areas set just before, and the page list is created
// through the memory manager placed in that memory. The ASSERTs return from this helper alone, so
// a caller that must stop has to check for a fatal failure itself.
void setUpEngine(RaidQob& engine, const std::function<void*(size_t, size_t)>& allocate, ULONG cachedBytes,
                 ULONG nonCachedBytes, ULONG trimPages, MemberDiskReqPool& mdrPool, RaidReqPools& reqPools,
                 void*& pagePoolArea) {
    auto* cached = static_cast<UCHAR*>(allocate(cachedBytes, 4096));
    auto* nonCached = static_cast<UCHAR*>(allocate(nonCachedBytes, 4096));
    engine.memory.setAreas(cached, cachedBytes, nonCached, nonCachedBytes);
    void* place = MemoryMgr::memAlloc(&engine, sizeof(MemoryMgr));
    ASSERT_NE(place, nullptr);
    engine.memoryMgr = new (place) MemoryMgr(&engine);
    pagePoolArea = allocate((trimPages + 1) * 4096, 4096);
    MemorySet::createFreeMemBlockList(engine.memoryMgr, kNonCachedPagePool, pagePoolArea, trimPages);
    ASSERT_TRUE(engine.diskTable.init(&engine, 8));
    mdrPool.init();
    reqPools.init();
    engine.mdrPool = &mdrPool;
    engine.raidReqPools = &reqPools;
}

// The store is returned, not attached to the disk; the caller keeps it for as long as the start
// routine uses it. Target 3 gets address key 0x300.
std::unique_ptr<hbxhw::media::BlockStore> wireRamDisk(RaidQob& engine, Disk* disk, void* device,
                                                      DiskStartIoRoutine start, int index, ULONG64 capacity,
                                                      ULONG maxTransfer, USHORT pageLimit) {
    hbxhw::media::StoreConfig config;
    config.writeCacheEnabled = false;
    auto store = hbxhw::media::BlockStore::inRam(hbxhw::media::Geometry{512, capacity}, config);
    disk->engine = &engine;
    disk->device = device;
    disk->startIoRoutine = start;
    disk->maxTransfer = maxTransfer;
    disk->sglPageLimit = pageLimit;
    disk->path = 0;
    disk->target = static_cast<UCHAR>(index);
    disk->lun = 0;
    disk->addressKey = static_cast<ULONG>(index) << 8;
    disk->logicalBlockSize = 512;
    // Comes last, after the fields above have their values.
    disk->updateUsable();
    return store;
}

// Needs the engine memory and the initialised pools from setUpEngine. Running out of that memory
// shows up here as a failed assertion, not later as a request that never starts.
void makePools(RaidQob& engine, MemberDiskReqPool& mdrPool, RaidReqPools& reqPools, ULONG mdrs, ULONG plainReqs,
               ULONG dgReqs) {
    for (ULONG i = 0; i < mdrs; ++i) {
        void* place = MemoryMgr::memAlloc(&engine, sizeof(MemberDiskReq));
        ASSERT_NE(place, nullptr);
        auto* mdr = new (place) MemberDiskReq(&engine, kMdrPoolSglWords);
        ASSERT_NE(mdr->sglArea, nullptr);
        mdrPool.push(mdr);
    }
    mdrPool.reserve = 0;
    ASSERT_EQ(reqPools.create(&engine, kRaidReqPoolPlain, plainReqs), plainReqs);
    ASSERT_EQ(reqPools.create(&engine, kRaidReqPoolDegraded, dgReqs), dgReqs);
}

RaidMapRecord raid0Record(int members, ULONG stripBlocks, ULONG64 blocksPerMember, ULONG64 startLba) {
    RaidMapRecord r{};
    r.state = kRaidMapNormal;
    r.level = 0;
    r.memberCount = members;
    r.stripBlocks = stripBlocks;
    r.blocksPerMember = blocksPerMember;
    // Whole stripes only: 1000 blocks per member with strips of 128 give 7, and the remaining 104
    // blocks are not counted. A strip of 0 gives 0 instead of a division by zero.
    r.stripeCount = stripBlocks != 0 ? blocksPerMember / stripBlocks : 0;
    r.startLba = startLba;
    r.failedMember = -1;
    r.copies = 1;
    for (int i = 0; i < members && i < kRaidMapMaxMembers; ++i) {
        // The names must match those MapHarness::addDisks registers its disks under, so both use
        // memberSerial. Past kRaidMapMaxMembers no serial is written, though memberCount keeps the
        // number asked for.
        std::snprintf(r.serials[i], sizeof(r.serials[i]), "%s", memberSerial(i).c_str());
    }
    return r;
}

std::string memberSerial(int member) { return "MEMBER-" + std::to_string(member); }

// The requests must have ended, because their lists point into the memory that the next batch will
// overwrite.
void recycleBatch(IoBatch& batch, SpareBuffers& spare) {
    for (auto& p : batch) {
        spare.push_back(std::move(p->buffer.data));
    }
    batch.clear();
}

// A draw that overlaps an earlier one is thrown away and drawn again, so the volume needs room for
// size separate requests. The same generator state and arguments give the same batch, with or
// without spare buffers.
IoBatch planBatch(std::mt19937_64& random, ULONG64 blocks, int size, ULONG maxSectors, SpareBuffers* spare) {
    IoBatch batch;
    while (static_cast<int>(batch.size()) < size) {
        const ULONG sectors = 1 + static_cast<ULONG>(random() % std::min<ULONG64>(maxSectors, blocks));
        // The + 1 lets a request end on the last sector: 300 sectors in a volume of 1000 may start
        // at 0 to 700.
        const ULONG64 lba = random() % (blocks - sectors + 1);
        bool overlaps = false;
        for (const auto& p : batch) {
            // Both ranges are half open, so neighbours may touch: sectors 0 to 9 and a request
            // starting at 10 do not overlap.
            overlaps |= lba < p->lba + p->bytes / 512 && p->lba < lba + sectors;
        }
        if (overlaps) {
            continue;
        }
        const ULONG bytes = sectors * 512;
        std::vector<ULONG> fragments;
        const int kinds = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < kinds; ++k) {
            static const ULONG sizes[] = {1, 7, 100, 512, 513, 4096, 8192, 3000, 65536};
            // Host lists stay within a few hundred elements.
            fragments.push_back(std::max<ULONG>(sizes[random() % (sizeof(sizes) / sizeof(sizes[0]))], bytes / 400));
        }
        auto p = std::make_unique<PlannedIo>();
        p->lba = lba;
        p->bytes = bytes;
        p->write = (random() & 1) != 0;
        std::vector<uint8_t> storage;
        if (spare != nullptr && !spare->empty()) {
            storage = std::move(spare->back());
            spare->pop_back();
        }
        p->buffer = fragmentedBuffer(bytes, fragments, random(), std::move(storage));
        batch.push_back(std::move(p));
    }
    return batch;
}

// Batch order does not matter here, because requests of one batch do not overlap: a read's
// expected bytes cannot have been changed by a write checked before it.
void checkBatch(IoBatch& batch, ReferenceVolume& model, const char* where) {
    for (auto& p : batch) {
        ASSERT_TRUE(p->request.done) << where << ", lba " << p->lba;
        ASSERT_EQ(p->request.status, 0) << where << ", lba " << p->lba << ", detail " << p->request.detail;
        ASSERT_EQ(p->request.completions, 1) << where;
        uint8_t* at = model.bytes.data() + p->lba * 512;
        if (p->write) {
            const ULONG moved = walkSgl(p->buffer.sgl(), at, p->bytes, false);
            // Bytes the list did not supply become zero in the image, the same rule sglEquals
            // applies to reads.
            std::fill(at + moved, at + p->bytes, 0);
        } else {
            ASSERT_TRUE(sglEquals(p->buffer.sgl(), at, p->bytes))
                << where << ", read at lba " << p->lba << ", " << p->bytes << " bytes";
        }
    }
}

// A count of 30 runs as batches of 12, 12 and 6. The generator is shared with the caller and moves
// on, so later draws depend on this run.
void runSeeded(std::mt19937_64& random, ULONG64 blocks, int count, ReferenceVolume& model,
               const std::function<void(IoBatch&)>& run, const char* where) {
    SpareBuffers spare;
    for (int issued = 0; issued < count;) {
        const int size = std::min(12, count - issued);
        IoBatch batch = planBatch(random, blocks, size, 300, &spare);
        run(batch);
        checkBatch(batch, model, where);
        // An ASSERT inside checkBatch or run leaves just that function; without this test the loop
        // would go on against an image that no longer matches the volume.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        recycleBatch(batch, spare);
        issued += size;
    }
}

void checkMemberStores(std::mt19937_64& random, const RaidMap* map, const ReferenceVolume& model, ULONG64 startLba,
                       const std::function<hbxhw::media::BlockStore&(LONG member)>& store) {
    const ULONG64 blocks = model.bytes.size() / 512;
    std::vector<uint8_t> sector(512);
    // Steps of 1 to 7 sectors sample the volume from sector 0 on.
    for (ULONG64 v = 0; v < blocks; v += 1 + random() % 7) {
        LONG member = 0;
        ULONG64 memberLba = 0;
        map->mapCopy0(v, &member, &memberLba);
        std::fill(sector.begin(), sector.end(), 0);
        // mapCopy0's address is treated as relative to the member's data area, so startLba is
        // added to reach the sector in the store.
        store(member).read(startLba + memberLba, 1, sector);
        ASSERT_TRUE(std::equal(sector.begin(), sector.end(), model.bytes.begin() + static_cast<ptrdiff_t>(v * 512)))
            << "volume LBA " << v << " on member " << member;
    }
}

}  // namespace maptest
