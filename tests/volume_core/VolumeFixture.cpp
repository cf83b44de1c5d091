/*
 * Builds volumes over RAM-backed member disks and carries host requests through them on the
 * worker. A test adds disks and pools, then an array, then a volume; newIo prepares a request and
 * issue hands it to the RaidDev. Member commands arrive in MemberDisk::start, which records them
 * and either parks them or moves the data and posts the completion to the event queue. hostIoDone
 * finally copies the result into the HostIo. Metadata stores take a similar route from
 * storeMpbBody through the queue to finish.
 */
#include "volume_core/VolumeFixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include "engine_maps/HostIo.h"
#include "nt/srb.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/Sgl.h"
#include "raid/volume/RaidMap.h"

namespace voltest {

namespace {

using maptest::walkSgl;

constexpr ULONG kCachedBytes = 32u << 20;
constexpr ULONG kNonCachedBytes = 1u << 20;
constexpr ULONG kTrimPages = 96;

SCSI_REQUEST_BLOCK gHostSrb{};
int gCompletions = 0;

void completeOnWorker(void* request, ULONG_PTR) { static_cast<QobIoReq*>(request)->completeIo(); }

// Carries out one member command against the RAM store and leaves the outcome in the request
// without completing it; start and release post the completion afterwards. Data passes through a
// flat buffer because the store works on contiguous sectors while the request describes its memory
// by a scatter list.
void serve(MemberDisk& self, QobIoReq* request) {
    request->setIoStatus(0, 0);
    const ULONG sectors = request->byteCount / 512;
    switch (request->command) {
    case QobIoCmd::Read:
    case QobIoCmd::Write: {
        std::vector<uint8_t> flat(request->byteCount);
        // The division above drops a partial sector, so the remainder is tested on its own. With a
        // capacity of 65536, a request at 65535 for 1024 bytes gives 65535 + 2 and is refused,
        // leaving the store and transferred untouched.
        if (request->byteCount % 512 != 0 || request->lba + sectors > self.store->capacity()) {
            request->setIoStatus(kQobStatusError, QobIoDetail::LbaOutOfRange);
        } else if (request->command == QobIoCmd::Read) {
            self.store->read(request->lba, sectors, flat);
            walkSgl(request->sgl, flat.data(), request->byteCount, true);
            request->transferred = request->byteCount;
        } else {
            walkSgl(request->sgl, flat.data(), request->byteCount, false);
            self.store->write(request->lba, sectors, flat);
            request->transferred = request->byteCount;
        }
        break;
    }
    case QobIoCmd::TrimDescrpt:
        break;
    default:
        request->setIoStatus(self.nonDataStatus.status, self.nonDataStatus.detail);
        break;
    }
}

void hostIoDone(void* context, QobIoReq* request) {
    auto* io = static_cast<HostIo*>(context);
    io->done = true;
    ++io->completions;
    io->order = ++gCompletions;
    io->status = request->status;
    io->detail = request->detail;
}

}  // namespace

// Records the command before deciding whether to hold it, so counts include requests still parked.
// The list of a TrimDescrpt is copied out here, as it must stay readable after the request has
// ended.
bool MemberDisk::start(void* device, QobIoReq* request) {
    auto* self = static_cast<MemberDisk*>(device);
    DiskCommand record{request->command, request->lba, request->byteCount, request->originTag, request->flags, {}};
    if (request->command == QobIoCmd::TrimDescrpt) {
        record.list.resize(request->byteCount);
        walkSgl(request->sgl, record.list.data(), request->byteCount, false);
    }
    self->commands.push_back(std::move(record));
    if (self->hold && (self->holdOnly == 0 || self->holdOnly == request->command)) {
        self->held.push_back(request);
        return true;
    }
    serve(*self, request);
    self->engine->eventQueue().post(&completeOnWorker, request, 0);
    return true;
}

size_t MemberDisk::count(UCHAR command) const {
    return static_cast<size_t>(
        std::count_if(commands.begin(), commands.end(), [&](const DiskCommand& c) { return c.command == command; }));
}

// Reports a store as one finished write to a single target, counted as taken or as failed
// according to the flag. These counts must be in place before finish hands over to storeMpbDone.
// While hold is set nothing is posted and the test has to call finish itself.
void CountingStore::storeMpbBody(UCHAR) {
    ++stores;
    writesInFlight = 1;
    storeTargets = 1;
    storeTaken = taken ? 1 : 0;
    storeFailed = taken ? 0 : 1;
    if (hold) {
        ++heldStores;
        return;
    }
    engine->eventQueue().post(&CountingStore::finish, this, 0);
}

void CountingStore::finish(void* argument, ULONG_PTR) {
    auto* self = static_cast<CountingStore*>(argument);
    CfgArray* array = self->owner;
    for (ULONG i = 0; self->recordDirty && self->taken && array != nullptr && i < array->raidDevCount; ++i) {
        RaidDev* raidDev = array->raidDevs[i] != nullptr ? array->raidDevs[i]->raidDev : nullptr;
        // Only a volume that is marking itself and still has status 0 is changed, so one already
        // in another dirty state keeps it. All marks are made before storeMpbDone, so that the
        // engine finds them when it takes up the waiting writes.
        if (raidDev != nullptr && raidDev->markingDirty != 0 && raidDev->volume != nullptr &&
            raidDev->volume->dirtyStatus == 0) {
            raidDev->volume->dirtyStatus = RaidVolDirty::Dirty;
        }
    }
    self->storeMpbDone();
}

void VolumeTest::SetUp() {
    WorkerTest::SetUp();
    gCompletions = 0;
    maptest::setUpEngine(
        qob(), [this](size_t bytes, size_t alignment) { return m().allocateBuffer(bytes, alignment); }, kCachedBytes,
        kNonCachedBytes, kTrimPages, mdrPool, reqPools, pagePoolArea);
    // The engine is given the address of each MemberDisk through wireRamDisk, so the vector must
    // not reallocate. A test can therefore have at most eight disks.
    disks.reserve(8);
}

void VolumeTest::TearDown() {
    drain();
    WorkerTest::TearDown();
}

void VolumeTest::addDisks(int count, ULONG64 capacity, ULONG maxTransfer) {
    for (int i = 0; i < count; ++i) {
        const int index = static_cast<int>(disks.size());
        Disk* disk =
            qob().diskTable.allocDisk(maptest::memberSerial(index).c_str(), DiskFlag::ArrivalPhysical, capacity);
        ASSERT_NE(disk, nullptr);
        MemberDisk& member = disks.emplace_back();
        member.engine = &qob();
        member.disk = disk;
        member.store =
            maptest::wireRamDisk(qob(), disk, &member, &MemberDisk::start, index, capacity, maxTransfer, 64);
    }
}

void VolumeTest::makePools(ULONG mdrs, ULONG plainReqs, ULONG dgReqs) {
    maptest::makePools(qob(), mdrPool, reqPools, mdrs, plainReqs, dgReqs);
    reqPools.made[kRaidReqPoolPlain] = plainReqs;
    reqPools.made[kRaidReqPoolDegraded] = dgReqs;
}

TestArray& VolumeTest::makeArray(const std::vector<int>& diskIndexes) {
    auto array = std::make_unique<TestArray>();
    array->cfg = std::make_unique<CfgArray>(&qob());
    for (int index : diskIndexes) {
        auto cfgDisk = std::make_unique<CfgDisk>();
        cfgDisk->engine = &qob();
        cfgDisk->init(disks.at(static_cast<size_t>(index)).disk->serial, disks.at(static_cast<size_t>(index)).disk);
        cfgDisk->array = array->cfg.get();
        // Slots follow the order of the list, not the disk index: for {2}, disk 2 sits in slot 0.
        // The array holds plain pointers, while the TestArray owns the records and keeps them at
        // fixed addresses.
        array->cfg->members[array->cfg->memberCount++] = cfgDisk.get();
        array->disks.push_back(std::move(cfgDisk));
    }
    array->store = std::make_unique<CountingStore>(&qob(), array->cfg.get());
    array->cfg->mpbMgr = array->store.get();
    arrays.push_back(std::move(array));
    return *arrays.back();
}

TestVolume& VolumeTest::makeVolume(TestArray& array, const char* name, ULONG stripBlocks, ULONG64 blocksPerMember,
                                   ULONG64 startLba, UCHAR dirty) {
    auto volume = std::make_unique<TestVolume>();
    volume->cfg = std::make_unique<CfgRaidDev>(&qob());
    CfgRaidDev& cfg = *volume->cfg;
    std::snprintf(cfg.name, sizeof(cfg.name), "%s", name);
    cfg.array = array.cfg.get();
    const ULONG n = array.cfg->memberCount;
    // Whole strips only: 8192 blocks in 64-block strips give 128 stripes, and two members make 128
    // * 64 * 2 = 16384 sectors. A remainder shorter than a strip adds nothing to the size, though
    // blocksPerMember keeps it.
    const ULONG64 stripes = blocksPerMember / stripBlocks;
    cfg.sizeSectors = stripes * stripBlocks * n;
    CfgRaidMap& map = cfg.volume.maps[0];
    map.state = CfgMapState::Normal;
    map.level = 0;
    map.memberCount = static_cast<UCHAR>(n);
    map.startLba = startLba;
    map.stripSectors = stripBlocks;
    map.blocksPerMember = blocksPerMember;
    map.stripeCount = stripes;
    map.domains = 1;
    map.failedSlot = -1;
    for (ULONG i = 0; i < n; ++i) {
        map.members[i].disk = array.cfg->members[i];
        ++array.cfg->members[i]->disk->volumeUseCount;
    }
    cfg.volume.dirty = dirty;
    array.cfg->raidDevs[array.cfg->raidDevCount++] = &cfg;
    // The runtime object is built last, because its constructor is handed the finished
    // configuration. It is placed in engine memory, and TestVolume keeps only a plain pointer to
    // it. Slots are filled without gaps, so the number in use is also the index of the next one.
    onWorker([&] {
        RaidQob& engine = qob();
        void* place = MemoryMgr::memAlloc(&engine, sizeof(RaidDev));
        ASSERT_NE(place, nullptr);
        const LONG slot = engine.raidDevSlotsInUse;
        volume->raidDev = new (place) RaidDev(&engine, slot, &cfg);
        engine.raidDevs[slot] = volume->raidDev;
        engine.raidDevSlotsInUse = slot + 1;
    });
    volumes.push_back(std::move(volume));
    return *volumes.back();
}

HostIo& VolumeTest::newIo(UCHAR command, ULONG64 lba, ULONG bytes, uint64_t seed, bool fromHost) {
    auto io = std::make_unique<HostIo>();
    io->data.assign(bytes, 0);
    if (seed != 0) {
        std::mt19937_64 random(seed);
        for (auto& byte : io->data) {
            byte = static_cast<uint8_t>(random());
        }
    }
    // The final completion is the port layer's; the completion stack is what
    // the layers above the RaidDev would have pushed.
    io->io.initHostRequest(fromHost ? &gHostSrb : nullptr, command, lba, bytes, 0, &hostIoDone, io.get());
    // For StartStopUnit the byte count is a flag that dispatch reads, nonzero for start and zero
    // for stop, so no buffer goes with it.
    if (bytes != 0 && command != QobIoCmd::StartStopUnit) {
        io->io.setFlatBuffer(io->data.data(), bytes);
    }
    io->io.completionDepth = 1;
    io->io.completionCallbacks[0] = &hostIoDone;
    io->io.completionContexts[0] = io.get();
    ios.push_back(std::move(io));
    return *ios.back();
}

void VolumeTest::dispatch(RaidDev* raidDev, HostIo& io) {
    QobIoReq* request = &io.io;
    switch (request->command) {
    case QobIoCmd::Read:
        raidDev->read(request);
        break;
    case QobIoCmd::Write:
        raidDev->write(request);
        break;
    case QobIoCmd::WriteLong:
        raidDev->writeLong(request);
        break;
    case QobIoCmd::Trim:
        raidDev->trim(request);
        break;
    case QobIoCmd::Flush:
    case QobIoCmd::Synchronize:
        raidDev->cacheFlush(request);
        break;
    case QobIoCmd::LunReset:
        raidDev->lunReset(request);
        break;
    case QobIoCmd::DeviceReset:
        raidDev->deviceReset(request);
        break;
    case QobIoCmd::StartStopUnit:
        if (request->byteCount != 0) {
            raidDev->start(request);
        } else {
            raidDev->stop(request);
        }
        break;
    case QobIoCmd::Shutdown:
        raidDev->shutdown(request);
        break;
    default:
        raidDev->passThrough(request);
        break;
    }
}

void VolumeTest::issue(RaidDev* raidDev, HostIo& io) {
    onWorker([&] { dispatch(raidDev, io); });
}

void VolumeTest::release(int disk, QobIoStatus status) {
    onWorker([&] {
        MemberDisk& member = disks.at(static_cast<size_t>(disk));
        std::vector<QobIoReq*> held;
        // Taking the list first empties it, so a request started by these completions is parked
        // anew if hold is still set and waits for the next release.
        held.swap(member.held);
        for (QobIoReq* request : held) {
            serve(member, request);
            if (status.status != 0 || status.detail != 0) {
                request->setIoStatus(status.status, status.detail);
            }
            qob().eventQueue().post(&completeOnWorker, request, 0);
        }
    });
}

std::vector<std::pair<ULONG64, ULONG>> unmapDescriptors(const std::vector<uint8_t>& list) {
    std::vector<std::pair<ULONG64, ULONG>> out;
    if (list.size() < 8) {
        return out;
    }
    const ULONG bytes = (static_cast<ULONG>(list[2]) << 8) | list[3];
    // Stops at the declared length or after the last whole descriptor, whichever comes first. A
    // 40-byte list declaring 32 bytes is read at 8 and 24; a list under eight bytes has no full
    // header and yields nothing.
    for (ULONG at = 8; at + 16 <= list.size() && at < 8 + bytes; at += 16) {
        ULONG64 lba = 0;
        for (int b = 0; b < 8; ++b) {
            lba = lba << 8 | list[at + b];
        }
        ULONG count = 0;
        for (int b = 0; b < 4; ++b) {
            count = count << 8 | list[at + 8 + b];
        }
        out.push_back({lba, count});
    }
    return out;
}

std::vector<uint8_t> unmapList(const std::vector<std::pair<ULONG64, ULONG>>& descriptors) {
    std::vector<uint8_t> list(8 + 16 * descriptors.size(), 0);
    const ULONG bytes = static_cast<ULONG>(16 * descriptors.size());
    // The first length does not count its own two bytes, so it covers the six header bytes left
    // plus the descriptors: two descriptors give 38 here and 32 in the next field. Both are 16
    // bits wide, which limits the list to 4095 descriptors.
    list[0] = static_cast<uint8_t>((bytes + 6) >> 8);
    list[1] = static_cast<uint8_t>(bytes + 6);
    list[2] = static_cast<uint8_t>(bytes >> 8);
    list[3] = static_cast<uint8_t>(bytes);
    for (size_t i = 0; i < descriptors.size(); ++i) {
        uint8_t* d = list.data() + 8 + 16 * i;
        for (int b = 0; b < 8; ++b) {
            d[b] = static_cast<uint8_t>(descriptors[i].first >> (56 - 8 * b));
        }
        for (int b = 0; b < 4; ++b) {
            d[8 + b] = static_cast<uint8_t>(descriptors[i].second >> (24 - 8 * b));
        }
    }
    return list;
}

}  // namespace voltest
