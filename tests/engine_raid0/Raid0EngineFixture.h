// RAID 0 maps on the engine harness: the engine as the port layer starts
// it (its own member-request pool and RaidReq pools, its worker), harness
// disks arrived in its disk table, and host-shaped requests started on a
// map on the worker and run on the virtual clock until they end.
#pragma once

#include <memory>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "engine_maps/HostIo.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidMap.h"

namespace raid0test {

using maptest::HostBuffer;
using maptest::HostRequest;

class Raid0EngineTest : public enginetest::HarnessTest {
protected:
    // An engine with `mdrs` pool member requests and `disks` harness disks of
    // `sectors` sectors each, arrived as "MEMBER-<i>" with the maximum
    // transfer given.
    RaidQob& startWithDisks(int disks, ULONG64 sectors, ULONG mdrs = enginetest::kHarnessMdrs,
                            ULONG maxTransfer = 0x20000);
    RaidMap* makeMap(const RaidMapRecord& record);
    // Starts the request on the worker and runs until it ended.
    void submit(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes, const HostBuffer* buffer);
    // Starts the batch's requests on the worker together and runs until all
    // ended.
    void runBatch(RaidMap* map, maptest::IoBatch& batch);
    // Runs the machine until the predicate holds (at most `seconds` of
    // virtual time); false when it never did.
    bool runUntil(const std::function<bool()>& done, int64_t seconds = 60);

    struct MapStorage {
        alignas(64) unsigned char bytes[kRaidMapStorageBytes];
    };
    std::vector<std::unique_ptr<MapStorage>> mapStorage;
    RaidQob* engine = nullptr;
    enginetest::EngineHarness* h = nullptr;
};

}  // namespace raid0test
