// Host-shaped volume requests for engine tests, whatever engine carries them
// (the map-only harness or the whole engine harness): host buffers cut into
// fragments with their SGLs, a RaidReq bound to a host request and started
// on a map, a reference image of what the volume should hold, and seeded
// batches of reads and writes checked against that image.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hw/media/BlockStore.h"
#include "raid/engine/Disk.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/Sgl.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"

namespace maptest {

// Fills `bytes` bytes with seeded noise, a word at a time: a read that leaves
// bytes of a buffer unwritten still differs from the model, and a write
// carries data no other request has. Split-mix steps rather than a Mersenne
// twister: seeded runs fill megabytes per batch, and the twister's refills
// were a tenth of their time.
void fillNoise(uint8_t* out, size_t bytes, uint64_t seed);

// A host buffer cut into fragments, and its SGL.
struct HostBuffer {
    std::vector<uint8_t> data;
    std::vector<uint8_t> sglArea;
    ULONG sglWords = 0;
    const SglEntry* sgl() const { return reinterpret_cast<const SglEntry*>(sglArea.data()); }
};

// Lays `bytes` bytes out as fragments of the given sizes (repeated), each
// fragment at its own place with a gap after it, and builds plain buffer
// elements over them. `storage`, when given, is memory to lay them out in
// (a finished request's, see SpareBuffers); the bytes are the same either way.
HostBuffer fragmentedBuffer(ULONG bytes, const std::vector<ULONG>& fragmentSizes, uint64_t fillSeed,
                            std::vector<uint8_t> storage = {});
// One flat buffer.
HostBuffer flatBuffer(ULONG bytes, uint64_t fillSeed);
// Reads the buffer's bytes in SGL order.
std::vector<uint8_t> gather(const HostBuffer& buffer, ULONG bytes);
// Copies between an SGL and a flat buffer in SGL order; the bytes moved.
ULONG walkSgl(const SglEntry* sgl, uint8_t* flat, ULONG bytes, bool toSgl);
// Whether the first `bytes` bytes the SGL leads to, in SGL order, equal flat's
// (bytes the list does not reach count as zero, as gather leaves them).
bool sglEquals(const SglEntry* sgl, const uint8_t* flat, ULONG bytes);

struct HostRequest {
    QobIoReq io{};
    RaidReq* raidReq = nullptr;
    bool done = false;
    USHORT status = 0;
    USHORT detail = 0;
    int completions = 0;
};

// On the worker: takes a plain RaidReq from the pools and binds the host
// request to it (RaidReq::setupForHostIo, whose answer it returns); the
// completion fills status, detail and done and releases the RaidReq.
bool bindHostRequest(RaidReqPools& pools, RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba,
                     ULONG bytes, const HostBuffer* buffer, USHORT requestFlags = 0);
// On the worker: takes a plain RaidReq from the pools, binds the host
// request to it and starts the map operation of the command. The request's
// completion fills status, detail and done and releases the RaidReq.
void startOnMap(RaidReqPools& pools, RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                const HostBuffer* buffer, USHORT requestFlags = 0);

// A bare engine for map and volume tests: cached and non-cached areas from
// `allocate` (bytes, alignment), the memory manager, a non-cached page pool
// of `trimPages` pages (its area in `pagePoolArea`), a disk table of 8 and
// the empty request pools hung on the engine.
void setUpEngine(RaidQob& engine, const std::function<void*(size_t, size_t)>& allocate, ULONG cachedBytes,
                 ULONG nonCachedBytes, ULONG trimPages, MemberDiskReqPool& mdrPool, RaidReqPools& reqPools,
                 void*& pagePoolArea);
// Target `index` on path 0 of the engine, answering through `start` with
// `device`; returns its RAM store of `capacity` sectors.
std::unique_ptr<hbxhw::media::BlockStore> wireRamDisk(RaidQob& engine, Disk* disk, void* device,
                                                      DiskStartIoRoutine start, int index, ULONG64 capacity,
                                                      ULONG maxTransfer, USHORT pageLimit);

// Fills the pools from the engine's memory: `mdrs` member disk requests (no
// reserve) and the plain and degraded RaidReq pools.
void makePools(RaidQob& engine, MemberDiskReqPool& mdrPool, RaidReqPools& reqPools, ULONG mdrs, ULONG plainReqs,
               ULONG dgReqs);

// A normal RAID 0 map record over members "MEMBER-0" .. "MEMBER-<n-1>".
RaidMapRecord raid0Record(int members, ULONG stripBlocks, ULONG64 blocksPerMember, ULONG64 startLba = 0);
// The member disk's serial the records name.
std::string memberSerial(int member);

// What the volume should hold, kept beside the member disks.
struct ReferenceVolume {
    std::vector<uint8_t> bytes;
    explicit ReferenceVolume(ULONG64 blocks) : bytes(blocks * 512, 0) {}
};

// One request of a seeded batch.
struct PlannedIo {
    ULONG64 lba = 0;
    ULONG bytes = 0;
    bool write = false;
    HostBuffer buffer;
    HostRequest request;
};
using IoBatch = std::vector<std::unique_ptr<PlannedIo>>;

// The buffers of a checked batch, kept for the next one: a seeded run lays its
// requests out in memory it already has instead of asking the (sanitizer's)
// allocator for fresh pages a few times per request.
using SpareBuffers = std::vector<std::vector<uint8_t>>;
// Moves the batch's buffers into `spare`; the batch is spent.
void recycleBatch(IoBatch& batch, SpareBuffers& spare);

// `size` reads and writes of 1 to maxSectors sectors inside [0, blocks)
// that do not overlap one another (they run together; ordering overlapping
// requests is the volume's lock set's work, not the map's), each over a
// buffer of a few fragment sizes, from 1 byte up.
IoBatch planBatch(std::mt19937_64& random, ULONG64 blocks, int size, ULONG maxSectors = 300,
                  SpareBuffers* spare = nullptr);
// Every request of the batch ended once with success; reads returned the
// reference image, writes went into it. A gtest failure names the request.
void checkBatch(IoBatch& batch, ReferenceVolume& model, const char* where);

// `count` seeded requests in batches of 12, each batch started together by
// `run` (which returns once every request of it ended) and checked.
void runSeeded(std::mt19937_64& random, ULONG64 blocks, int count, ReferenceVolume& model,
               const std::function<void(IoBatch&)>& run, const char* where);
// The member stores hold the model in the map's layout (a seeded sample of
// the volume's sectors); member data begins at startLba of each store.
void checkMemberStores(std::mt19937_64& random, const RaidMap* map, const ReferenceVolume& model, ULONG64 startLba,
                       const std::function<hbxhw::media::BlockStore&(LONG member)>& store);

}  // namespace maptest
