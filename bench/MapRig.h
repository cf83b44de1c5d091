// The rig of the level-map benchmarks: a started engine on the engine
// harness with its member disks arrived and one map built from a record; each
// request runs on the virtual clock until it ends. The callgrind anchor of
// every map benchmark is maptest::startOnMap (admission and start on the
// worker) plus EngineHarness::popCompletion (member completion up to the
// host's), less EngineHarness::svcStartDiskIo (the harness's own disk).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine_harness/EngineHarness.h"
#include "engine_harness/HarnessFixture.h"
#include "engine_maps/HostIo.h"
#include "os/kernel/Machine.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidMap.h"

namespace hbxbench {

struct MapRigShape {
    const char* name;          // the program's name in its messages
    RaidMapRecord record;      // the map
    int members;               // harness disks, all arrived
    ULONG64 diskBlocks;        // each disk's size in 512-byte blocks
    ULONG64 volumeBlocks;      // where the random requests fall
};

class MapRig {
public:
    MapRig(const MapRigShape& shape, ULONG bytes) : name_(shape.name), bytes_(bytes), volumeBlocks_(shape.volumeBlocks) {
        enginetest::resetImageStatics();
        machine_ = std::make_unique<hbxos::Machine>(hbxos::MachineConfig{});
        harness_ = std::make_unique<enginetest::EngineHarness>(*machine_);
        for (int i = 0; i < shape.members; ++i) {
            enginetest::HarnessDiskConfig config;
            config.geometry = hbxhw::media::Geometry{512, shape.diskBlocks};
            config.store.writeCacheEnabled = false;
            harness_->addDisk(config);
        }
        engine_ = harness_->start();
        if (engine_ == nullptr) die("no engine");
        for (int i = 0; i < shape.members; ++i) {
            if (harness_->arriveDisk(static_cast<ULONG>(i), maptest::memberSerial(i)) == nullptr) die("a disk not taken");
        }
        harness_->runOnWorker([&] { map_ = RaidMap::create(storage_, engine_, nullptr, nullptr, shape.record); });
        if (map_ == nullptr) die("no map");
        buffer_ = maptest::flatBuffer(bytes_, 1);
    }
    ~MapRig() {
        harness_.reset();
        machine_.reset();
        enginetest::resetImageStatics();
    }
    MapRig(const MapRig&) = delete;
    MapRig& operator=(const MapRig&) = delete;

    // One request at a random aligned LBA; false when it failed.
    bool io(UCHAR command) {
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        const ULONG64 sectors = bytes_ / 512;
        const ULONG64 lba = ((seed_ >> 33) % (volumeBlocks_ / sectors)) * sectors;
        maptest::HostRequest request;
        harness_->runOnWorker(
            [&] { maptest::startOnMap(*engine_->raidReqPools, map_, request, command, lba, bytes_, &buffer_); });
        if (!request.done) {
            machine_->runUntil([&] { return request.done; }, 10'000'000);
        }
        return request.done && request.status == 0;
    }

private:
    [[noreturn]] void die(const char* what) {
        std::fprintf(stderr, "%s: %s\n", name_, what);
        std::exit(1);
    }

    const char* name_;
    ULONG bytes_;
    ULONG64 volumeBlocks_;
    std::unique_ptr<hbxos::Machine> machine_;
    std::unique_ptr<enginetest::EngineHarness> harness_;
    RaidQob* engine_ = nullptr;
    RaidMap* map_ = nullptr;
    alignas(64) unsigned char storage_[kRaidMapStorageBytes];
    maptest::HostBuffer buffer_;
    uint64_t seed_ = 1;
};

}  // namespace hbxbench
