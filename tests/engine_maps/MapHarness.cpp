#include "engine_maps/MapHarness.h"

#include <cstring>
#include <new>
#include <random>

#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/RaidQob.h"

namespace maptest {

namespace {

constexpr ULONG kCachedBytes = 24u << 20;
constexpr ULONG kNonCachedBytes = 1u << 20;
constexpr ULONG kTrimPages = 96;

// Lower layers either pop the request's completion stack or call its final
// completion; the disks take turns so that both roads are used.
void completeOnWorker(void* context, ULONG_PTR) {
    static unsigned turn = 0;
    auto* request = static_cast<QobIoReq*>(context);
    if ((turn++ & 1) != 0 && request->completionDepth > 0) {
        request->completeIo();
    } else {
        request->finalCallback(request->finalContext, request);
    }
}

// Copies between an SGL and a flat buffer, in SGL order.
ULONG walkSgl(const SglEntry* sgl, uint8_t* flat, ULONG bytes, bool toSgl) {
    SrcSglPtr cursor(sgl);
    ULONG done = 0;
    while (done < bytes) {
        cursor.advance();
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

void grabRequest(void* slot, ULONG_PTR request) { *static_cast<RaidReq**>(slot) = reinterpret_cast<RaidReq*>(request); }

}  // namespace

bool FakeDisk::start(void* device, QobIoReq* request) {
    auto* self = static_cast<FakeDisk*>(device);
    if (self->refuseNext > 0) {
        --self->refuseNext;
        return false;
    }
    self->commands.push_back({request->command, request->lba, request->byteCount, request->sglLength});
    self->largestSglBytes = std::max(self->largestSglBytes, request->sglLength * 4);
    request->setIoStatus(0, 0);
    const ULONG sectors = request->byteCount / 512;
    const bool data = request->command == QobIoCmd::Read || request->command == QobIoCmd::Write;
    if (data && self->failNextDetail != 0) {
        request->setIoStatus(kQobStatusError, self->failNextDetail);
        self->failNextDetail = 0;
    } else if (data) {
        std::vector<uint8_t> flat(request->byteCount);
        if (request->byteCount % 512 != 0 || request->lba + sectors > self->store->capacity()) {
            request->setIoStatus(kQobStatusError, QobIoDetail::LbaOutOfRange);
        } else if (request->command == QobIoCmd::Read) {
            self->store->read(request->lba, sectors, flat);
            walkSgl(request->sgl, flat.data(), request->byteCount, true);
            request->transferred = request->byteCount;
        } else {
            if (walkSgl(request->sgl, flat.data(), request->byteCount, false) != request->byteCount) {
                request->setIoStatus(kQobStatusError, QobIoDetail::InvalidRequest);
            } else {
                self->store->write(request->lba, sectors, flat);
                request->transferred = request->byteCount;
            }
        }
    } else if (request->command == QobIoCmd::TrimDescrpt) {
        std::vector<uint8_t> list(request->byteCount);
        walkSgl(request->sgl, list.data(), request->byteCount, false);
        self->trimLists.push_back(std::move(list));
    }
    self->engine->eventQueue().post(completeOnWorker, request, 0);
    return true;
}

HostBuffer fragmentedBuffer(ULONG bytes, const std::vector<ULONG>& sizes, uint64_t seed) {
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
    buffer.data.assign(offset + 32, 0);
    std::mt19937_64 random(seed);
    for (size_t at = 0; at < buffer.data.size(); at += 8) {
        const uint64_t word = random();
        std::memcpy(buffer.data.data() + at, &word, std::min<size_t>(8, buffer.data.size() - at));
    }
    buffer.sglArea.assign(16 * (pieces.size() + 1), 0);
    auto* element = reinterpret_cast<SglEntry*>(buffer.sglArea.data());
    for (size_t p = 0; p < pieces.size(); ++p) {
        element[p].length = pieces[p].second;
        element[p].flags = kSglTypeBuffer;
        element[p].address = reinterpret_cast<uintptr_t>(buffer.data.data() + pieces[p].first);
    }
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

void MapHarness::SetUp() {
    WorkerTest::SetUp();
    RaidQob& engine = qob();
    auto* cached = static_cast<UCHAR*>(m().allocateBuffer(kCachedBytes, 4096));
    auto* nonCached = static_cast<UCHAR*>(m().allocateBuffer(kNonCachedBytes, 4096));
    engine.memory.setAreas(cached, kCachedBytes, nonCached, kNonCachedBytes);
    void* place = MemoryMgr::memAlloc(&engine, sizeof(MemoryMgr));
    ASSERT_NE(place, nullptr);
    engine.memoryMgr = new (place) MemoryMgr(&engine);
    pagePoolArea = m().allocateBuffer((kTrimPages + 1) * 4096, 4096);
    MemorySet::createFreeMemBlockList(engine.memoryMgr, kNonCachedPagePool, pagePoolArea, kTrimPages);
    ASSERT_TRUE(engine.diskTable.init(&engine, 8));
    disks.reserve(8);
    mdrPool.init();
    reqPools.init();
    engine.mdrPool = &mdrPool;
    engine.raidReqPools = &reqPools;
}

void MapHarness::TearDown() {
    drain();
    WorkerTest::TearDown();
}

void MapHarness::addDisks(int count, ULONG64 capacity, ULONG maxTransfer, USHORT pageLimit) {
    for (int i = 0; i < count; ++i) {
        const int index = static_cast<int>(disks.size());
        char serial[17] = {};
        std::snprintf(serial, sizeof(serial), "MEMBER-%d", index);
        Disk* disk = qob().diskTable.allocDisk(serial, DiskFlag::ArrivalPhysical, capacity);
        ASSERT_NE(disk, nullptr);
        FakeDisk& fake = disks.emplace_back();
        fake.engine = &qob();
        fake.disk = disk;
        hbxhw::media::StoreConfig config;
        config.writeCacheEnabled = false;
        fake.store = hbxhw::media::BlockStore::inRam(hbxhw::media::Geometry{512, capacity}, config);
        disk->engine = &qob();
        disk->device = &fake;
        disk->startIoRoutine = &FakeDisk::start;
        disk->maxTransfer = maxTransfer;
        disk->sglPageLimit = pageLimit;
        disk->path = 0;
        disk->target = static_cast<UCHAR>(index);
        disk->lun = 0;
        disk->addressKey = static_cast<ULONG>(index) << 8;
        disk->logicalBlockSize = 512;
        disk->updateUsable();
    }
}

void MapHarness::makePools(ULONG mdrs, ULONG plainReqs, ULONG dgReqs) {
    RaidQob& engine = qob();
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

RaidMapRecord MapHarness::record(int members, ULONG stripBlocks, ULONG64 blocksPerMember, ULONG64 startLba) const {
    RaidMapRecord r{};
    r.state = kRaidMapNormal;
    r.level = 0;
    r.memberCount = members;
    r.stripBlocks = stripBlocks;
    r.blocksPerMember = blocksPerMember;
    r.stripeCount = stripBlocks != 0 ? blocksPerMember / stripBlocks : 0;
    r.startLba = startLba;
    r.failedMember = -1;
    r.copies = 1;
    for (int i = 0; i < members && i < kRaidMapMaxMembers; ++i) {
        std::snprintf(r.serials[i], sizeof(r.serials[i]), "MEMBER-%d", i);
    }
    return r;
}

RaidMap* MapHarness::makeMap(const RaidMapRecord& r) {
    RaidMap* map = nullptr;
    onWorker([&] { map = RaidMap::createRaidMap(&qob(), nullptr, nullptr, r); });
    return map;
}

void MapHarness::hostDone(void* argument, ULONG_PTR) {
    auto* request = static_cast<HostRequest*>(argument);
    request->status = request->raidReq->status;
    request->detail = request->raidReq->detail;
    ++request->completions;
    request->done = true;
    request->raidReq->release();
}

void MapHarness::dispatch(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                          const HostBuffer* buffer, USHORT requestFlags) {
    request.io.init();
    request.io.command = command;
    request.io.lba = lba;
    request.io.byteCount = bytes;
    request.io.requestFlags = requestFlags;
    request.io.originTag = QobIoOrigin::Host;
    request.io.sgl = buffer != nullptr ? const_cast<SglEntry*>(buffer->sgl()) : nullptr;
    request.io.sglLength = buffer != nullptr ? buffer->sglWords : 0;
    request.done = false;
    RaidReq* raidReq = nullptr;
    QueuedQobEvent waiter{{grabRequest, &raidReq, 0}, nullptr};
    reqPools.allocRaidReq(kRaidReqPoolPlain, &waiter);
    ASSERT_NE(raidReq, nullptr);
    request.raidReq = raidReq;
    if (!raidReq->setupForHostIo(map, &request.io, QobEvent{hostDone, &request, 0})) {
        raidReq->flags |= kRaidReqDone | kRaidReqReplyDue;
        raidReq->complete();
        return;
    }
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

void MapHarness::start(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                       const HostBuffer* buffer, USHORT requestFlags) {
    onWorker([&] { dispatch(map, request, command, lba, bytes, buffer, requestFlags); });
}

void MapHarness::submit(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                        const HostBuffer* buffer, USHORT requestFlags) {
    start(map, request, command, lba, bytes, buffer, requestFlags);
    drain();
    ASSERT_TRUE(request.done);
}

}  // namespace maptest
