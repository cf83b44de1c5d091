// An engine on the harness with member disks and an array metadata manager
// over a test array: plain builder records, the runtime Disks of the
// harness's drives, an error log and a volume clean/dirty model. The store
// path is the product's; only the array it stores comes from here.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "metadata/MpbImages.h"
#include "raid/engine/Disk.h"
#include "raid/metadata/ArrayErrorLog.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/DiskMpbMgr.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/metadata/MpbArraySource.h"
#include "raid/metadata/MpbParser.h"

namespace storetest {

// One volume of the test array: its record and its runtime clean/dirty state.
struct TestVolume {
    MpbRaidDevRecord record{};
    UCHAR dirtyStatus = 0;     // as the store left it (from the image)
    ULONG writesUnreplied = 0;
    ULONG idleTicks = 0;
    bool active = true;
    ErrorLog log{};
};

class TestArraySource : public MpbArraySource {
public:
    const char* arrayName() override { return volumes.empty() ? "" : "TestArray"; }
    void refresh() override { ++refreshes; }
    ULONG imageSize() override;
    MpbBuildResult build(UCHAR* buffer, ULONG capacity, MpbLineage* lineage, ULONG tick) override;
    Disk* diskOfSerial(const UCHAR* serial) override;
    MpbMgr* takeLeavingDisk(Disk** disk) override;
    Disk* firstMember() override { return members.empty() ? nullptr : members.front(); }
    ULONG memberCount() override { return static_cast<ULONG>(members.size()); }
    Disk* member(ULONG index) override { return index < members.size() ? members[index] : nullptr; }
    bool singleDiskAsleep() override { return asleep; }
    void storeCompleted(const UCHAR* image) override;
    bool mayPowerDownDisks() override { return powerDown; }
    void memberWriteFailed(Disk* disk) override { failedMembers.push_back(disk); }
    ArrayErrorLog* errorLog() override { return &log; }
    ULONG volumeLogs(ErrorLog** logs, ULONG max) override;
    ULONG64 reservedAreaBase() override;
    bool loadErrorLog() override;
    void resetErrorLogs() override;
    bool hasVolumes() override { return !volumes.empty(); }
    MpbIntervalFindings intervalTick(bool checkpointDue) override;

    std::vector<Disk*> members;
    std::vector<TestVolume> volumes;
    // Disks that left the array and their managers, handed out once per store.
    std::vector<std::pair<Disk*, MpbMgr*>> leaving;
    bool asleep = false;
    bool powerDown = false;  // the array lets its members spin down after a store
    ArrayErrorLog log{};
    std::vector<UCHAR> logBuffer = std::vector<UCHAR>(kErrorLogBufferSize, 0);
    std::vector<Disk*> failedMembers;
    int refreshes = 0;
    int builds = 0;
    // Extra records that make the image too large for the buffer.
    ULONG extraDisks = 0;
};

class StoreTest : public enginetest::HarnessTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // `count` drives of `sectors` sectors, arrived at the engine as
    // configured members "MEMBER-i" at 0:i:0.
    void addMembers(ULONG count, ULONG64 sectors = 1u << 20);
    // The array manager over the test array (one RAID volume of the level
    // over every member).
    void makeArray(UCHAR level, ULONG64 perMember = 1u << 18);
    // Runs fn on the worker, then lets the machine settle.
    void onWorker(std::function<void()> fn);
    void settle() { harness_->settle(); }

    // The image a member's medium holds (anchor first), or empty when the
    // anchor carries no size the bound allows.
    std::vector<UCHAR> imageOn(ULONG member, bool medium = false);
    MpbVerdict verdictOn(ULONG member, MpbLayout* layout = nullptr, bool medium = false);
    // Member metadata writes (the image's write at the end of the disk).
    std::vector<enginetest::DiskIoRecord> metadataWrites() const;

    // An event that counts how often it ran.
    struct Counter {
        int posts = 0;
        static void hit(void* counter, ULONG_PTR) { ++static_cast<Counter*>(counter)->posts; }
        QobEvent event() { return QobEvent{&Counter::hit, this, 0}; }
    };

    RaidQob* engine = nullptr;
    std::vector<Disk*> disks;
    TestArraySource source;
    std::vector<UCHAR> mpbBuffer;
    std::optional<ArrayMpbMgr> mgr;
};

}  // namespace storetest
