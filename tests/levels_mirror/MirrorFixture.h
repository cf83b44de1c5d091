// Mirror maps on the whole engine: RAID 1 and RAID 10 maps over harness
// disks that arrived in the engine's disk table, host-shaped requests
// started on the map, and checks of every copy on the member stores.
#pragma once

#include <random>
#include <vector>

#include "engine_raid0/Raid0EngineFixture.h"
#include "raid/levels/Raid1Map.h"

namespace mirrortest {

using maptest::HostBuffer;
using maptest::HostRequest;

// A mirror record over "MEMBER-0".. with `copies` copies; `missing` >= 0
// names a member the configuration lists as failed.
RaidMapRecord mirrorRecord(int members, int copies, ULONG stripBlocks, ULONG64 blocksPerMember, ULONG64 startLba,
                           int missing = -1);

class MirrorTest : public raid0test::Raid0EngineTest {
protected:
    Raid1Map* makeMirror(const RaidMapRecord& record) { return static_cast<Raid1Map*>(makeMap(record)); }
    // Writes the whole volume with seeded data (1 MiB a request), so that
    // every present copy holds the model.
    void fillVolume(Raid1Map* map, maptest::ReferenceVolume& model, uint64_t seed);
    // Every copy of a seeded sample of volume sectors (all of them with
    // step 1) on the present members' stores equals the model.
    void checkCopies(const Raid1Map* map, const maptest::ReferenceVolume& model, ULONG64 startLba,
                     std::mt19937_64& random, ULONG maxStep = 7);
    // The member store's 512-byte sector at a member LBA of the map.
    std::vector<uint8_t> memberSector(LONG member, ULONG64 diskLba);
    // Runs a read or write of the volume and returns the request's result.
    HostRequest io(RaidMap* map, UCHAR command, ULONG64 lba, HostBuffer& buffer, ULONG bytes);
};

}  // namespace mirrortest
