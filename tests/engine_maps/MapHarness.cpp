/*
 * Runs a RAID map on the worker against RAM-backed fake disks. A host request goes through
 * onWorker and startOnMap into the map, whose member requests reach FakeDisk::start; that moves
 * the data at once but posts the completion to the engine's event queue. submit() then drains the
 * queue, so the request must have ended when it returns. Disks and pools have to be added after
 * SetUp and before the first request.
 */
#include "engine_maps/MapHarness.h"

#include <cstring>
#include <new>
#include <span>

#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"

namespace maptest {

namespace {

constexpr ULONG kCachedBytes = 24u << 20;
constexpr ULONG kNonCachedBytes = 1u << 20;
// These pages get an allocation of their own in setUpEngine and do not come out of the non-cached
// bytes above.
constexpr ULONG kTrimPages = 96;

// Lower layers either pop the request's completion stack or call its final
// completion; the disks take turns so that both roads are used.
void completeOnWorker(void* context, ULONG_PTR) {
    // The counter is shared by all fake disks and is not reset between tests, so the road a
    // command takes depends on those completed before it. A request with an empty completion stack
    // takes the final callback on either turn.
    static unsigned turn = 0;
    auto* request = static_cast<QobIoReq*>(context);
    if ((turn++ & 1) != 0 && request->completionDepth > 0) {
        request->completeIo();
    } else {
        request->finalCallback(request->finalContext, request);
    }
}

}  // namespace

// False means refused: nothing is recorded and no completion follows. True means accepted, and
// even a command that fails ends through the queue with its error status set.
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
    // An injected error waits for the next read or write; other commands neither fail nor use it
    // up. The failed command leaves the store and the host buffer untouched.
    if (data && self->failNextDetail != 0) {
        request->setIoStatus(kQobStatusError, self->failNextDetail);
        self->failNextDetail = 0;
    } else if (data) {
        // staging keeps its largest size between commands, so the span cuts it down to this
        // request's bytes.
        if (self->staging.size() < request->byteCount) {
            self->staging.resize(request->byteCount);
        }
        const std::span<uint8_t> flat(self->staging.data(), request->byteCount);
        // With a capacity of 1000, two sectors at 999 end at 1001 and are rejected, while one
        // sector there passes.
        if (request->byteCount % 512 != 0 || request->lba + sectors > self->store->capacity()) {
            request->setIoStatus(kQobStatusError, QobIoDetail::LbaOutOfRange);
        } else if (request->command == QobIoCmd::Read) {
            self->store->read(request->lba, sectors, flat);
            walkSgl(request->sgl, flat.data(), request->byteCount, true);
            request->transferred = request->byteCount;
        } else {
            // The list is gathered completely before the store is touched, so a list that is too
            // short writes nothing at all.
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
    // The status is final before the post, since the completion may hand the request back to its
    // owner.
    self->engine->eventQueue().post(completeOnWorker, request, 0);
    return true;
}

void MapHarness::SetUp() {
    WorkerTest::SetUp();
    setUpEngine(
        qob(), [this](size_t bytes, size_t alignment) { return m().allocateBuffer(bytes, alignment); }, kCachedBytes,
        kNonCachedBytes, kTrimPages, mdrPool, reqPools, pagePoolArea);
    // addDisks passes the address of each FakeDisk to its Disk as the device, so the elements must
    // not move; the reserve matches the disk table's 8.
    disks.reserve(8);
}

void MapHarness::TearDown() {
    // Queued completions still refer to the disks and pools, so they run before the base class
    // takes the worker down.
    drain();
    WorkerTest::TearDown();
}

void MapHarness::addDisks(int count, ULONG64 capacity, ULONG maxTransfer, USHORT pageLimit) {
    for (int i = 0; i < count; ++i) {
        // Numbering goes on from earlier calls: two disks and then three more become MEMBER-0 to
        // MEMBER-4, the serials that record() names.
        const int index = static_cast<int>(disks.size());
        Disk* disk = qob().diskTable.allocDisk(memberSerial(index).c_str(), DiskFlag::ArrivalPhysical, capacity);
        ASSERT_NE(disk, nullptr);
        FakeDisk& fake = disks.emplace_back();
        fake.engine = &qob();
        fake.disk = disk;
        fake.store = wireRamDisk(qob(), disk, &fake, &FakeDisk::start, index, capacity, maxTransfer, pageLimit);
    }
}

void MapHarness::makePools(ULONG mdrs, ULONG plainReqs, ULONG dgReqs) {
    // The namespace is needed, as the bare name would find this member function instead.
    maptest::makePools(qob(), mdrPool, reqPools, mdrs, plainReqs, dgReqs);
}

RaidMapRecord MapHarness::record(int members, ULONG stripBlocks, ULONG64 blocksPerMember, ULONG64 startLba) const {
    return raid0Record(members, stripBlocks, blocksPerMember, startLba);
}

RaidMap* MapHarness::makeMap(const RaidMapRecord& r) {
    RaidMap* map = nullptr;
    // The lambda fills a local by reference, so this counts on onWorker returning after the lambda
    // has run.
    onWorker([&] { map = RaidMap::createRaidMap(&qob(), nullptr, nullptr, r); });
    return map;
}

// For code already on the worker; start() is the same call from the test's thread.
void MapHarness::dispatch(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                          const HostBuffer* buffer, USHORT requestFlags) {
    startOnMap(reqPools, map, request, command, lba, bytes, buffer, requestFlags);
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
