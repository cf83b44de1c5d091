// Parity maps on the engine harness: the engine's own request pools and
// page pool, harness disks with seeded delays, host-shaped requests on a
// map's parity requests, and the checks every parity test makes - the
// volume against a reference image, and each row's sectors XORing to zero
// on the members.
#pragma once

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "engine_maps/HostIo.h"
#include "raid/volume/RaidMap.h"

namespace paritytest {

using maptest::HostBuffer;
using maptest::HostRequest;

// A level 3 or 5 map record over "MEMBER-0" .. "MEMBER-<n-1>".
RaidMapRecord parityRecord(LONG level, int members, ULONG stripBlocks, ULONG64 blocksPerMember, ULONG64 startLba,
                           LONG state = kRaidMapNormal, LONG failedMember = -1);

class ParityTest : public enginetest::HarnessTest {
public:
    RaidQob& startWithDisks(int disks, ULONG64 sectors, ULONG mdrs = enginetest::kHarnessMdrs);
    RaidMap* makeMap(const RaidMapRecord& record);
    // Binds the request to a request of the map's pool and starts it (on the
    // worker).
    void start(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes, const HostBuffer* buffer);
    void submit(RaidMap* map, HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                const HostBuffer* buffer);
    void runBatch(RaidMap* map, maptest::IoBatch& batch);
    bool runUntil(const std::function<bool()>& done, int64_t seconds = 120);
    // Binds the request to a request of the map's pool with the given LBA,
    // length and buffer, runs `operation` on it (on the worker) and waits
    // for its completion.
    void runOperation(RaidMap* map, HostRequest& request, ULONG64 lba, ULONG bytes, const HostBuffer* buffer,
                      const std::function<void(RaidReq*)>& operation);

    // Volume blocks of a map.
    static ULONG64 volumeBlocks(const RaidMap* map);
    // Reads the whole volume through the map.
    std::vector<uint8_t> readVolume(RaidMap* map);
    // Member LBAs (map-relative) of every row whose sectors do not XOR to
    // zero over the members, among `rows` (all when empty).
    std::vector<ULONG64> inconsistentSectors(const RaidMap* map, ULONG64 startLba,
                                             const std::set<ULONG64>* only = nullptr);
    hbxhw::media::BlockStore& store(int member) { return h->disk(static_cast<ULONG>(member)).store(); }

    struct MapStorage {
        alignas(64) unsigned char bytes[kRaidMapStorageBytes];
    };
    std::vector<std::unique_ptr<MapStorage>> mapStorage;
    RaidQob* engine = nullptr;
    enginetest::EngineHarness* h = nullptr;
};

}  // namespace paritytest
