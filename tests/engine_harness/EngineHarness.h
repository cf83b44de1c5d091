// The engine harness: a double of the RAID port layer for engine tests.
//
// It installs the port layer's host services (raid/engine/Host.h) and plays
// the port layer's part around the engine:
//   - a platform context of its own adapter (registry parameter block,
//     feature table, event notifier, timer list), and the engine parameters
//     read from the machine's registry or from a table the test fills;
//   - engine start as the port layer's passive initialisation does it:
//     sizing, the host block, createRaidQob, RaidQob::completeInit, the
//     worker (through the worker tests' RaidportDouble);
//   - host blocks (CacheMemAlloc, pool tag "qobc", at most three) that a test
//     can refuse by number;
//   - the one-second platform timer that posts the interval timer's tick;
//   - member disks by index, each over its own hw/media block store, whose
//     requests (host::startDiskIo) are served with the store's faults and
//     seeded delays on the virtual clock and completed the way the transport
//     does it: a DPC posts the member completion to the engine's worker;
//   - records of the port-layer calls the engine makes.
//
// Later engine tests extend it through the per-disk and harness-wide request
// hooks, the member-completion event and the disk list.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/RaidportDouble.h"
#include "hw/media/BlockStore.h"
#include "hw/media/SplitMix64.h"
#include "os/kernel/Machine.h"
#include "platform/PlatformContext.h"
#include "platform/PlatformTimer.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EngineSizing.h"
#include "raid/engine/Host.h"
#include "raid/engine/InitParms.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/SmartPollDisks.h"

namespace enginetest {

class EngineHarness;
class HarnessDisk;

// What the harness does with one member request. A hook returns Serve to let
// the disk's store serve it, or takes the request over.
enum class DiskIoAction {
    Serve,     // the store serves it (the default)
    Refuse,    // startDiskIo returns false: the queue cannot take it now
    Complete,  // completes it with the given status after the given delay
    Hold,      // keeps it until the test completes it (EngineHarness::completeHeld)
};

struct DiskIoDecision {
    DiskIoAction action = DiskIoAction::Serve;
    QobIoStatus status{0, 0};
    int64_t delay100ns = -1;  // -1: the disk's delay model
};

using DiskIoHook = std::function<DiskIoDecision(HarnessDisk& disk, QobIoReq& request)>;

// One member request as the harness saw it.
struct DiskIoRecord {
    ULONG disk = 0;
    UCHAR command = 0;
    ULONG64 lba = 0;
    ULONG byteCount = 0;
    USHORT originTag = 0;
    USHORT requestFlags = 0;
    UCHAR timeOut = 0;
    bool accepted = false;
    int64_t startedAt = 0;
    int64_t completedAt = -1;  // -1 while outstanding
    QobIoStatus status{0, 0};
    QobIoReq* request = nullptr;
};

struct HarnessDiskConfig {
    hbxhw::media::Geometry geometry{512, 1u << 20};  // 512 MiB
    hbxhw::media::StoreConfig store{};
    // Extra delay of every completion, uniform in [minDelay, maxDelay], from
    // the harness's seed; added to the store's own latency.
    int64_t minDelay100ns = 1000;
    int64_t maxDelay100ns = 5000;
};

class HarnessDisk {
public:
    HarnessDisk(EngineHarness& harness, ULONG index, const HarnessDiskConfig& config);

    ULONG index() const { return index_; }
    // The handle the engine passes to host::startDiskIo.
    void* handle() { return this; }
    hbxhw::media::BlockStore& store() { return *store_; }
    // Hands the store over; a disk of a later harness takes it with
    // adoptStore, as a drive keeps its media across an engine restart.
    std::unique_ptr<hbxhw::media::BlockStore> releaseStore() { return std::move(store_); }
    void adoptStore(std::unique_ptr<hbxhw::media::BlockStore> store) { store_ = std::move(store); }
    EngineHarness& harness() { return harness_; }

    // Not powered (or gone): requests complete with status 5, detail 0x20.
    bool powered = true;
    // Force unit access is kept off the wire, as behind an AHCI port set to
    // "IgnoreFUA" or an NVMe controller with its ignore-FUA setting on; the
    // member driver still owes the write's durability and flushes the drive's
    // cache after it before completing it, as both drivers do.
    bool dropsFua = false;
    // The ranges {first, count} (store sectors) the disk's UNMAPs trimmed.
    std::vector<std::pair<uint64_t, uint64_t>> trimmed;
    // The answer to SMART reads (command 0xB0) and the data they return.
    QobIoStatus smartStatus{0, 0};
    std::vector<uint8_t> smartData;
    // Called before the store serves a request of this disk.
    DiskIoHook hook;
    HarnessDiskConfig config;

private:
    EngineHarness& harness_;
    ULONG index_;
    std::unique_ptr<hbxhw::media::BlockStore> store_;
};

constexpr ULONG kHarnessMdrs = 64;
constexpr ULONG kHarnessRaidReqs = 16;

struct HarnessOptions {
    bool crashdump = false;
    ULONG lowerLayerPhysicalBreaks = 129;
    // Added to the cached size the sizing asks for (the exact-size check).
    LONG cachedSizeAdjust = 0;
    uint64_t seed = 1;
    // The dump arena of the crash-dump instance.
    ULONG dumpArenaBytes = 16u << 20;
    // The platform context prepares its crash-dump arena (normal instance).
    bool dumpBlockArena = false;
    // The port layer's request counts (4064 member requests, 1016 of each
    // RAID request: a 46 MB block). Otherwise the engine is sized - exactly,
    // by the same sizing - for kHarnessMdrs and kHarnessRaidReqs, which keeps
    // a test's engine small and quick to build.
    bool fullRequestBlocks = false;
    // The member requests of the harness-sized engine (6 at the least: the
    // engine's minimum).
    ULONG mdrCount = kHarnessMdrs;
};

// The configuration disks of a SMART pass, over the harness's disks.
class HarnessSmartDisks : public SmartPollDisks {
public:
    explicit HarnessSmartDisks(EngineHarness& harness) : harness_(harness) {}
    CfgDisk* firstDisk() override;
    CfgDisk* nextDisk(CfgDisk* disk) override;
    bool skipDisk(CfgDisk* disk) override;
    bool startSmartRead(CfgDisk* disk, QobIoReq* request) override;
    void smartTripped(CfgDisk* disk) override;

    static CfgDisk* toCfgDisk(ULONG index) { return reinterpret_cast<CfgDisk*>(static_cast<uintptr_t>(index) + 1); }
    static ULONG toIndex(CfgDisk* disk) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(disk) - 1); }

    std::vector<ULONG> disks;      // list order
    std::vector<ULONG> skipped;    // powered off or in standby
    std::vector<ULONG> tripped;    // in the order the engine reported them
    std::vector<ULONG> polled;     // SMART reads started

private:
    EngineHarness& harness_;
};

class EngineHarness {
public:
    explicit EngineHarness(hbxos::Machine& machine, HarnessOptions options = {});
    ~EngineHarness();
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    static EngineHarness& from(Raidport* host) { return *reinterpret_cast<EngineHarness*>(host); }
    Raidport* host() { return reinterpret_cast<Raidport*>(this); }
    hbxos::Machine& machine() { return machine_; }
    const HarnessOptions& options() const { return options_; }

    // ---- platform
    PlatformContext& context() { return *context_; }
    featureSwitch& feature(ULONG number) { return context_->featureTable.switches[number]; }
    // A REG_DWORD under the adapter's parameters key.
    void setRegistry(const std::string& name, ULONG value);
    // An engine parameter by table index; overrides the registry.
    void setEngineParameter(ULONG index, ULONG value) { engineParameters_[index] = value; }
    static std::string engineParameterName(ULONG index);

    // ---- engine start, as the port layer's passive initialisation does it
    // Sizing, the first host block and createRaidQob; the engine or null.
    RaidQob* createEngine();
    // createEngine, RaidQob::completeInit and the worker; the engine or null.
    RaidQob* start();
    void completeInit();
    bool startWorker();
    RaidQob* engine() { return engine_; }
    InitParms& initParms() { return parms_; }

    // ---- the worker
    void post(const QobEvent& event);
    // Runs fn on the worker and lets the machine run until it has.
    void runOnWorker(std::function<void()> fn);
    // Lets everything due within the limit (default 100 ms) run.
    void settle(int64_t limit100ns = 1'000'000);
    // RaidQob::readyNotify on the worker.
    void readyNotify();
    // Lets the one-second timer tick n times.
    void advanceSeconds(int64_t seconds);
    // Power is cut: nothing still out reaches a drive, then every drive
    // loses (or tears) what its volatile cache held.
    void cutPower();

    // ---- host blocks
    struct HostBlock {
        void* address;
        ULONG bytes;
    };
    const std::vector<HostBlock>& blocks() const { return blocks_; }
    ULONG cacheMemAllocCalls() const { return cacheMemAllocCalls_; }
    // CacheMemAlloc calls (1-based, the engine block included) to refuse.
    std::vector<ULONG> refuseBlocks;
    static constexpr ULONG kMaxHostBlocks = 3;

    // ---- member disks
    HarnessDisk& addDisk(const HarnessDiskConfig& config = {});
    HarnessDisk& disk(ULONG index) { return *disks_.at(index); }
    // The disk arrives at the engine as the port layer's arrival brings a
    // drive: the Disk of its serial, or a new slot of the disk table, is
    // initialised from the drive's identity (on the worker). Null when the
    // engine did not take it.
    Disk* arriveDisk(ULONG index, const std::string& serial, ULONG maxTransfer = kDiskDefaultMaxTransfer);
    size_t diskCount() const { return disks_.size(); }
    // Harness-wide hook, asked before the disk's own.
    DiskIoHook hook;
    // A lower layer that answers at once: a request the store serves (or a
    // hook completes) completes inside the start call, before it returns,
    // instead of from a later DPC.
    bool inlineCompletions = false;
    // What a DPC posts when a member request completes: the transport's member
    // completion. The default pops the request's completion stack.
    QobEventCallback memberCompletion = &EngineHarness::popCompletion;
    static void popCompletion(void* request, ULONG_PTR);
    const std::vector<DiskIoRecord>& diskIos() const { return diskIos_; }
    size_t outstandingDiskIos() const;
    // Completes a held request (DiskIoAction::Hold) with the status now.
    // Its data never reaches the store: the drive failed it or lost it.
    bool completeHeld(QobIoReq* request, QobIoStatus status);
    // Lets the drive carry out a held request now, as a drive does one it
    // queued: the store serves it (a write's data lands only now) and it
    // completes after the store's latency.
    bool serveHeld(QobIoReq* request);
    std::vector<QobIoReq*> held() const;
    HarnessSmartDisks& smartDisks() { return smartDisks_; }
    // Gives the engine the harness's disks as its SMART pass list.
    void attachSmartDisks();

    // ---- what the engine called
    ULONG enumCompleteCalls = 0;
    ULONG updateCachedVolumeTargetsCalls = 0;
    ULONG passThroughModeSet = 0;
    ULONG intervalTimerStarts = 0;
    ULONG ticksPosted = 0;
    std::vector<ULONG> engineParameterReads;  // indexes in call order

    // Targets the engine asked the port layer for.
    struct RaidTargetRecord {
        RaidDev* raidDev = nullptr;
        host::TargetDescription description{};
        std::vector<UCHAR> memberAddresses;  // 3 bytes a member
        bool hidden = false;
        bool removed = false;
    };
    std::vector<RaidTargetRecord> raidTargets;          // in call order
    std::vector<void*> passthroughTargets;              // device handles
    std::vector<std::pair<void*, ULONG>> readOnlyPassthroughTargets;
    struct RemovalRecord {
        ULONG kind;
        void* object;
    };
    std::vector<RemovalRecord> removals;
    // The live (not removed) target of a volume, or null.
    RaidTargetRecord* targetOf(RaidDev* raidDev);
    // Targets a test marks as boot or paging volumes (not removable).
    std::vector<RaidDev*> unremovable;
    struct UnitControlRecord {
        void* device;
        ULONG type;
    };
    std::vector<UnitControlRecord> unitControls;
    ULONG unitControlResult = 0;
    // Component latencies the engine set on volumes' targets (0 vetoes idle).
    struct LatencyRecord {
        RaidDev* raidDev;
        ULONG64 latency;
    };
    std::vector<LatencyRecord> componentLatencies;

    // The worker tests' port-layer double that runs the engine's worker.
    RaidportDouble* port() { return port_.get(); }

private:
    friend class HarnessDisk;
    class SecondTimer : public PlatformTimer {
    public:
        SecondTimer(PlatformTimerList* list, EngineHarness& harness) : PlatformTimer(list, 1000), harness_(harness) {}
        void onExpired() override;
        IntervalTimer* target = nullptr;
        // The list runs an expiry after taking the timer off it, outside its lock: a cancel
        // then finds nothing to remove while the expiry still runs and restarts the timer.
        bool expiring = false;
        bool stopping = false;

    private:
        EngineHarness& harness_;
    };

    static void svcReadEngineParameter(Raidport* host, ULONG index, ULONG* value, ULONG defaultValue);
    static void* svcCacheMemAlloc(Raidport* host, ULONG bytes);
    static bool svcStartDiskIo(void* device, QobIoReq* request);
    static void svcEnumComplete(Raidport* host);
    static void svcUpdateCachedVolumeTargets(Raidport* host);
    static PlatformContext* svcPlatformContext(Raidport* host);
    static void svcSetPassThroughMode(Raidport* host);
    static void svcStartIntervalTimer(Raidport* host, IntervalTimer* timer);
    static void svcCreateRaidTarget(Raidport* host, RaidDev* raidDev, const host::TargetDescription* description,
                                    ULONG memberCount, const UCHAR* memberAddresses, bool hidden);
    static void svcCreatePassthroughTarget(Raidport* host, void* device);
    static void svcCreateReadOnlyPassthroughTarget(Raidport* host, void* device, ULONG address);
    static void svcLogicalDeviceRemoved(ULONG kind, void* object, Raidport* host, QobEvent* done);
    static void* svcFindTargetByRaidDev(Raidport* host, RaidDev* raidDev);
    static bool svcTargetRemovable(void* target);
    static ULONG svcUnitControl(void* device, ULONG type, void* parameters);
    static void svcSetComponentLatency(Raidport* host, RaidDev* raidDev, ULONG64 latency);

    bool startDiskIo(HarnessDisk& disk, QobIoReq& request);
    void serve(HarnessDisk& disk, QobIoReq& request, DiskIoRecord& record, QobIoStatus* status, int64_t* delay);
    void scheduleCompletion(size_t record, QobIoStatus status, int64_t delay100ns);
    void completeNow(size_t record, QobIoStatus status);
    void deliver(size_t record, QobIoStatus status);
    int64_t seededDelay(const HarnessDisk& disk);

    // What findTargetByRaidDev hands out: stable while the harness lives.
    struct TargetHandle {
        EngineHarness* harness;
        size_t index;
    };
    std::deque<TargetHandle> targetHandles_;

    hbxos::Machine& machine_;
    HarnessOptions options_;
    host::Services services_;
    void* adapter_ = nullptr;
    PlatformContext* context_ = nullptr;
    InitParms parms_{};
    RaidQob* engine_ = nullptr;
    std::unique_ptr<RaidportDouble> port_;
    std::unique_ptr<SecondTimer> secondTimer_;
    std::vector<HostBlock> blocks_;
    ULONG cacheMemAllocCalls_ = 0;
    std::map<ULONG, ULONG> engineParameters_;
    std::vector<std::unique_ptr<HarnessDisk>> disks_;
    std::vector<DiskIoRecord> diskIos_;
    std::vector<size_t> held_;
    hbxhw::media::SplitMix64 rng_;
    HarnessSmartDisks smartDisks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace enginetest
