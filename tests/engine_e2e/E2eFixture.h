// The whole engine on the harness: member disks carrying metadata written
// with the builder, the engine started and enumerated as the port layer does
// it, host requests of host shape (fragmented buffers) submitted to a
// volume's I/O path, and the engine torn down and started again on the same
// disk media.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine_maps/HostIo.h"
#include "metadata_read/ReadFixture.h"

class RaidDev;

namespace e2etest {

// A host request set up for a volume's path: its completion records the
// status and counts the completions.
void prepareHostRequest(maptest::HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                        const maptest::HostBuffer& buffer);

// One RAID 0 volume of an array: its name, the sectors it takes of every
// member and its size.
struct VolumeSpec {
    std::string name;
    ULONG64 perMember;
    USHORT stripBlocks;
    // The volume's size; 0: all of perMember on every member.
    ULONG64 sectors = 0;
};

class E2eTest : public readtest::ReadTest {
protected:
    // Metadata of one RAID 0 array over `serials` with the volumes one
    // after the other on every member, written to disks 0.. of the harness.
    void writeArray(const std::vector<std::string>& serials, const std::vector<VolumeSpec>& volumes);
    // The drives arrive and the port layer's first enumeration runs.
    void bringUp(const std::vector<std::string>& serials);
    // The engine and its harness go; a new harness with the same media
    // starts a new engine, its drives arrive and it enumerates. With
    // `absent` >= 0 that drive stays away and every other one arrives at its
    // own index (so each serial keeps its medium). `beforeStart` runs once
    // the new harness holds the disks, before the engine starts (to hook
    // their requests from the first one on).
    void restart(const std::vector<std::string>& serials, int absent = -1,
                 const std::function<void()>& beforeStart = {});

    // The batch's requests submitted to the volume's path together, run
    // until all ended.
    void runBatch(RaidDev* volume, maptest::IoBatch& batch);
    // The whole volume read back (1 MiB a request) equals the model.
    void expectVolume(RaidDev* volume, const maptest::ReferenceVolume& model);
    static ULONG64 blocksOf(const VolumeSpec& volume, size_t members) { return volume.perMember * members; }
};

}  // namespace e2etest
