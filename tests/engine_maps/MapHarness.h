// An engine with member disks for map tests: engine memory, a disk table
// whose disks are RAM block stores answering on the worker, the member
// request pool and the RaidReq pools. Requests are shaped as the host shapes
// them: a QobIoReq with an SGL of fragments in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine_disks/WorkerScript.h"
#include "engine_maps/HostIo.h"
#include "hw/media/BlockStore.h"
#include "raid/engine/Disk.h"
#include "raid/engine/QobIoReq.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"

namespace maptest {

// One command as a member disk saw it.
struct DiskCommand {
    UCHAR command;
    ULONG64 lba;
    ULONG bytes;
    ULONG sglWords;
};

// A member disk: a block store that answers every request at once, posted
// to the worker as the transport would.
struct FakeDisk {
    RaidQob* engine = nullptr;
    Disk* disk = nullptr;
    std::unique_ptr<hbxhw::media::BlockStore> store;
    std::vector<DiskCommand> commands;
    // Requests refused before one is taken (the host's queue is full).
    int refuseNext = 0;
    // The next data command fails with this detail (status 5); 0: none.
    USHORT failNextDetail = 0;
    // Trim lists as they arrived (the header and descriptors).
    std::vector<std::vector<uint8_t>> trimLists;
    // The largest SGL (bytes) any request brought.
    ULONG largestSglBytes = 0;
    // Where a data command's bytes pass between its SGL and the store; kept
    // from one command to the next rather than allocated for each.
    std::vector<uint8_t> staging;

    static bool start(void* device, QobIoReq* request);
};

class MapHarness : public disktest::WorkerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Disks with the given capacity (sectors), maximum transfer and SGL page
    // limit; member i has serial "MEMBER-i" and address 0:i:0.
    void addDisks(int count, ULONG64 capacity, ULONG maxTransfer = 0x20000, USHORT pageLimit = 64);
    // The member-request pool and the RaidReq pools.
    void makePools(ULONG mdrs, ULONG plainReqs = 16, ULONG dgReqs = 8);

    RaidMapRecord record(int members, ULONG stripBlocks, ULONG64 blocksPerMember, ULONG64 startLba = 0) const;
    RaidMap* makeMap(const RaidMapRecord& record);

    // Binds the host request to a pool RaidReq and starts the map operation
    // on the worker; runs until everything settled.
    void submit(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes, const HostBuffer* buffer,
                USHORT requestFlags = 0);
    // The same, started but not run to the end (the caller drains).
    void start(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes, const HostBuffer* buffer,
               USHORT requestFlags = 0);
    // The same, called on the worker (several requests at once).
    void dispatch(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                  const HostBuffer* buffer, USHORT requestFlags = 0);

    std::vector<FakeDisk> disks;
    MemberDiskReqPool mdrPool{};
    RaidReqPools reqPools{};
    void* pagePoolArea = nullptr;
};

}  // namespace maptest
