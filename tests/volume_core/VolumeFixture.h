// Volumes on an engine with member disks: engine memory, a disk table whose
// disks are RAM block stores answering on the worker, the request pools, the
// configuration records of arrays and volumes, and a double of the array's
// metadata store that counts stores and records the volumes dirty as the
// metadata writer does. Host requests are built as the RAID port layer builds
// them and handed to a RaidDev's operations on the worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine_disks/WorkerScript.h"
#include "hw/media/BlockStore.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/QobIoReq.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"

namespace voltest {

// One command as a member disk saw it.
struct DiskCommand {
    UCHAR command;
    ULONG64 lba;
    ULONG bytes;
    USHORT originTag;
    UCHAR flags;
    // The parameter list of an UNMAP.
    std::vector<uint8_t> list;
};

// A member disk over a RAM store. Data commands move data; every other
// command answers with `nonDataStatus`. With `hold` set requests are kept
// until the test releases them.
struct MemberDisk {
    RaidQob* engine = nullptr;
    Disk* disk = nullptr;
    std::unique_ptr<hbxhw::media::BlockStore> store;
    std::vector<DiskCommand> commands;
    QobIoStatus nonDataStatus{0, 0};
    bool hold = false;
    // With hold set, only this command is held (0: every command).
    UCHAR holdOnly = 0;
    std::vector<QobIoReq*> held;

    static bool start(void* device, QobIoReq* request);
    size_t count(UCHAR command) const;
};

// The array's metadata store: counts stores, and like the metadata writer
// records every volume that is marking itself dirty as dirty - unless the
// test makes it forget that.
class CountingStore : public ArrayMpbMgr {
public:
    CountingStore(RaidQob* engine, CfgArray* array) : ArrayMpbMgr(engine, array, nullptr, 0) {}
    void storeMpbBody(UCHAR bits) override;
    static void finish(void* store, ULONG_PTR);

    int stores = 0;
    bool recordDirty = true;
    // With taken clear no member takes the image: the store ends owed and
    // keeps its waiters, as the metadata writer does when every write fails.
    bool taken = true;
    // Stores are held until the test releases them (finishHeld).
    bool hold = false;
    int heldStores = 0;
};

// A host request and what became of it.
struct HostIo {
    QobIoReq io{};
    std::vector<uint8_t> data;
    bool done = false;
    int completions = 0;
    USHORT status = 0;
    USHORT detail = 0;
    int order = 0;  // completion order across the test
};

// A volume of the test: its configuration and runtime object.
struct TestVolume {
    std::unique_ptr<CfgRaidDev> cfg;
    RaidDev* raidDev = nullptr;
};

struct TestArray {
    std::unique_ptr<CfgArray> cfg;
    std::vector<std::unique_ptr<CfgDisk>> disks;
    std::unique_ptr<CountingStore> store;
};

class VolumeTest : public disktest::WorkerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Disks with the given capacity (sectors) and maximum transfer; member i
    // has serial "MEMBER-i" and address 0:i:0.
    void addDisks(int count, ULONG64 capacity, ULONG maxTransfer = 0x20000);
    void makePools(ULONG mdrs = 64, ULONG plainReqs = 16, ULONG dgReqs = 8);

    // An array over the disks of the given indexes, with a counting store.
    TestArray& makeArray(const std::vector<int>& diskIndexes);
    // A level-0 volume of the array at startLba on every member.
    TestVolume& makeVolume(TestArray& array, const char* name, ULONG stripBlocks, ULONG64 blocksPerMember,
                           ULONG64 startLba = 0, UCHAR dirty = 0);

    // A request as the port layer builds it, with a flat buffer of `bytes`
    // (filled from the seed for writes); its completion records the result.
    HostIo& newIo(UCHAR command, ULONG64 lba, ULONG bytes, uint64_t seed = 0, bool fromHost = true);
    // Hands the request to the RaidDev operation of its command on the worker.
    void issue(RaidDev* raidDev, HostIo& io);
    // The same inside a script already on the worker.
    void dispatch(RaidDev* raidDev, HostIo& io);

    // Completes every held member request of the disk with the status.
    void release(int disk, QobIoStatus status = {0, 0});

    std::vector<MemberDisk> disks;
    MemberDiskReqPool mdrPool{};
    RaidReqPools reqPools{};
    std::vector<std::unique_ptr<TestArray>> arrays;
    std::vector<std::unique_ptr<TestVolume>> volumes;
    std::vector<std::unique_ptr<HostIo>> ios;
    void* pagePoolArea = nullptr;
};

// The descriptors {LBA, blocks} of an UNMAP parameter list.
std::vector<std::pair<ULONG64, ULONG>> unmapDescriptors(const std::vector<uint8_t>& list);
// An UNMAP parameter list of the descriptors.
std::vector<uint8_t> unmapList(const std::vector<std::pair<ULONG64, ULONG>>& descriptors);

}  // namespace voltest
