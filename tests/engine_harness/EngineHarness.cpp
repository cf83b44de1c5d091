/*
 * Stands in for the port layer and the member drives beneath a real RAID engine. The constructor
 * sets up the globals, service table and platform context; the engine is then created over them
 * and a worker started to run its event queue. Member requests enter through startDiskIo, where
 * hooks may refuse, hold or answer them before a disk's block store does the work. Each is logged
 * in diskIos_, and answers return as simulated interrupts and DPCs unless inline completion is on.
 * Other service calls are mostly just recorded for tests to inspect. Teardown runs in the reverse
 * direction, with a shared alive flag disarming completions still scheduled.
 */
#include "engine_harness/EngineHarness.h"

#include "raid/engine/EngineStart.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

#include "os/registry/Registry.h"
#include "platform/DriverGlobals.h"
#include "platform/DumpContextBlock.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/Sgl.h"
#include "common/MemberIo.h"

namespace enginetest {

namespace {

// Only its address is used, as the non-null driver object of a normal (not crash-dump) instance.
int gHarnessDriverObject;
constexpr ULONG kHostBlockTag = makePoolTag("qobc");
constexpr ULONG kMemberSectorBytes = 512;
// Machine time counts in 100 ns units, so one second is 10,000,000.
constexpr int64_t kSecond = 10'000'000;

// A read's data on its way from the store to the request's buffers.
std::span<uint8_t> readScratch(size_t bytes) {
    // One buffer shared by all reads, which only grows. A returned span must be used up before the
    // next call, since a larger request may move the storage.
    static std::vector<uint8_t> scratch;
    if (scratch.size() < bytes) scratch.resize(bytes);
    return std::span<uint8_t>(scratch.data(), bytes);
}

// Commands whose answer carries a transferred byte count. Trims and flushes are left out, so
// enterAnswer does not touch their count.
bool isDataCommand(UCHAR command) {
    return command == QobIoCmd::Read || command == QobIoCmd::Write || command == QobIoCmd::WriteLong;
}

// The member's answer, on the request and in its record; the request, to be
// completed.
QobIoReq* enterAnswer(DiskIoRecord& record, QobIoStatus status, int64_t now) {
    // A failed data command reports 0 bytes, a successful one its full length; there are no
    // partial transfers. Setting completedAt to a time of 0 or more is what marks the record as
    // answered for deliver() and outstandingDiskIos().
    QobIoReq* request = record.request;
    request->setIoStatus(status.status, status.detail);
    if (isDataCommand(record.command)) {
        request->transferred = status.status == kQobStatusSuccess ? record.byteCount : 0;
    }
    record.completedAt = now;
    record.status = status;
    return request;
}

}  // namespace

// ---------------------------------------------------------------- disks

HarnessDisk::HarnessDisk(EngineHarness& harness, ULONG index, const HarnessDiskConfig& diskConfig)
    : config(diskConfig),
      harness_(harness),
      index_(index),
      store_(hbxhw::media::BlockStore::inRam(diskConfig.geometry, diskConfig.store)) {}

CfgDisk* HarnessSmartDisks::firstDisk() { return disks.empty() ? nullptr : toCfgDisk(disks.front()); }

CfgDisk* HarnessSmartDisks::nextDisk(CfgDisk* disk) {
    // The increment inside the condition steps past the found disk. With disks {0, 2, 5}, the one
    // after 2 is 5, while 5 (the last) and 3 (not listed) both give null.
    auto it = std::find(disks.begin(), disks.end(), toIndex(disk));
    if (it == disks.end() || ++it == disks.end()) {
        return nullptr;
    }
    return toCfgDisk(*it);
}

bool HarnessSmartDisks::skipDisk(CfgDisk* disk) {
    return std::find(skipped.begin(), skipped.end(), toIndex(disk)) != skipped.end();
}

bool HarnessSmartDisks::startSmartRead(CfgDisk* disk, QobIoReq* request) {
    // Noted before the request starts, so a poll that the disk then refuses is counted too.
    polled.push_back(toIndex(disk));
    return host::startDiskIo(harness_.disk(toIndex(disk)).handle(), request);
}

void HarnessSmartDisks::smartTripped(CfgDisk* disk) { tripped.push_back(toIndex(disk)); }

// ---------------------------------------------------------------- harness

EngineHarness::EngineHarness(hbxos::Machine& machine, HarnessOptions options)
    : machine_(machine), options_(options), services_{}, rng_(options.seed), smartDisks_(*this) {
    DriverGlobals* globals = getDriverGlobals();
    // The globals outlive a harness. They are set up only while still uninitialized, so a later
    // harness in the same process takes them as it finds them.
    if (globals->operatingMode == OperatingMode::Uninitialized) {
        if (options_.crashdump) {
            initDriverGlobals(globals, nullptr, nullptr);
        } else {
            initDriverGlobals(globals, &gHarnessDriverObject, nullptr);
        }
    }
    // An arena that is already in place is kept, whatever size this harness asked for.
    if (options_.crashdump && dumpArena().cursor == nullptr) {
        setDumpArena(machine_.allocateBuffer(options_.dumpArenaBytes, kMemberSectorBytes), options_.dumpArenaBytes);
    }

    // The table must be filled and installed before the context and engine are made. It is a
    // member of the harness and is handed over by address, so the destructor uninstalls it.
    services_.readEngineParameter = &EngineHarness::svcReadEngineParameter;
    services_.cacheMemAlloc = &EngineHarness::svcCacheMemAlloc;
    services_.startDiskIo = &EngineHarness::svcStartDiskIo;
    services_.enumComplete = &EngineHarness::svcEnumComplete;
    services_.updateCachedVolumeTargets = &EngineHarness::svcUpdateCachedVolumeTargets;
    services_.platformContext = &EngineHarness::svcPlatformContext;
    services_.setPassThroughMode = &EngineHarness::svcSetPassThroughMode;
    services_.startIntervalTimer = &EngineHarness::svcStartIntervalTimer;
    services_.createRaidTarget = &EngineHarness::svcCreateRaidTarget;
    services_.createPassthroughTarget = &EngineHarness::svcCreatePassthroughTarget;
    services_.createReadOnlyPassthroughTarget = &EngineHarness::svcCreateReadOnlyPassthroughTarget;
    services_.logicalDeviceRemoved = &EngineHarness::svcLogicalDeviceRemoved;
    services_.findTargetByRaidDev = &EngineHarness::svcFindTargetByRaidDev;
    services_.targetRemovable = &EngineHarness::svcTargetRemovable;
    services_.unitControl = &EngineHarness::svcUnitControl;
    services_.setComponentLatency = &EngineHarness::svcSetComponentLatency;
    host::installServices(&services_);

    adapter_ = machine_.createAdapter(4096);
    auto* config = static_cast<PORT_CONFIGURATION_INFORMATION*>(
        machine_.allocateBuffer(sizeof(PORT_CONFIGURATION_INFORMATION)));
    std::memset(config, 0, sizeof(*config));
    config->Length = sizeof(*config);
    config->SystemIoBusNumber = 0;
    config->SlotNumber = 0x17;
    // The context's 21 MB crash-dump arena is costly to make for every test;
    // only tests of the hand-off ask for it.
    hbxos::PoolFaults savedFaults = machine_.poolFaults();
    // Failing allocations with the dump tag makes acquire() go on without the arena. The saved
    // fault settings come back right after, before the result is checked, so a test's own faults
    // are preserved even when the constructor throws.
    if (!options_.dumpBlockArena) {
        machine_.poolFaults().failTag = kDumpPoolTag;
    }
    context_ = PlatformContext::acquire(adapter_, config, "RaidPort");
    machine_.poolFaults() = savedFaults;
    if (context_ == nullptr) {
        throw std::runtime_error("EngineHarness: no platform context");
    }
    // The crash-dump instance's context sends trace lines into its ring; the
    // tests read the engine's lines from the machine's trace sink.
    resetWppTrace();
    // Made last because it hangs on the context's timer list, which must outlive it.
    secondTimer_ = std::make_unique<SecondTimer>(&context_->timers, *this);
}

EngineHarness::~EngineHarness() {
    // Completions still scheduled find nothing to deliver to.
    *alive_ = false;
    // On a stopped machine nothing can be run or waited for, so the timer is only detached and the
    // pool blocks and context are not released one by one.
    const bool running = !machine_.stopped();
    if (running) {
        // An expiry already under way ends before the timer goes, and does not start it again.
        secondTimer_->stopping = true;
        // Cancelled twice: the first call takes a pending expiry off the list, the wait lets one
        // in progress finish, and the second removes a start that slipped in before stopping was
        // seen.
        secondTimer_->cancel();
        machine_.runUntil([this] { return !secondTimer_->expiring; }, kSecond);
        secondTimer_->cancel();
    } else {
        secondTimer_->list = nullptr;  // nothing to unlink from on a stopped machine
    }
    secondTimer_.reset();
    // The worker ends before anything it could touch goes away.
    port_.reset();
    if (running) {
        // The blocks are charged to the context's pool owner, so they go back before the context
        // is released.
        for (const HostBlock& block : blocks_) {
            freePool(&context_->poolOwner, block.address);
        }
        PlatformContext::release(adapter_);
    }
    PlatformContext::resetTable();
    host::installServices(nullptr);
    // Cleared only if it still points at this harness's engine; another engine's registration is
    // left alone.
    if (engineGlobals().raidQob == engine_) {
        engineGlobals().raidQob = nullptr;
    }
    resetWppTrace();
}

// Writes to the adapter's parameters key. createEngine() loads the context's registry, so values
// meant for the engine's start belong here before that call.
void EngineHarness::setRegistry(const std::string& name, ULONG value) {
    hbxos::Registry& registry = hbxos::Registry::current();
    registry.setDword(registry.adapterParametersKey(true), name, value);
}

std::string EngineHarness::engineParameterName(ULONG index) {
    switch (index) {
        case 18:
            return "CsQelAggressiveD3Timeout";
        case 19:
            return "CsQelSemiAggressiveD3Timeout";
        case 20:
            return "CsQelF1Latency";
        case 26:
            return "CsQelAggressiveCleanAreaSize";
        case 27:
            return "CsQelCacheCleaningD3Timeout";
        default:
            // Indexes without a known name get a made-up one, so a test can still set them: index
            // 3 is read as "QobParam3".
            return "QobParam" + std::to_string(index);
    }
}

RaidQob* EngineHarness::createEngine() {
    context_->registry.load();
    fillEngineSizing(&parms_, options_.crashdump, options_.lowerLayerPhysicalBreaks);
    // Smaller request pools keep ordinary tests cheap. cachedSize depends on these counts, so it
    // is computed again after they change; otherwise the block would be sized for the old ones.
    if (!options_.fullRequestBlocks && !options_.crashdump) {
        parms_.mdrCount = options_.mdrCount;
        parms_.raidReqCount = kHarnessRaidReqs;
        parms_.raid5ReqCount = kHarnessRaidReqs;
        parms_.raidDgReqCount = kHarnessRaidReqs;
        parms_.cachedSize = engineCachedBytes(parms_);
    }
    // The adjustment is signed, hence the detour through LONG: a size of 1000 with an adjustment
    // of -16 becomes 984. It is applied before the block is requested, so the allocation follows
    // the adjusted size.
    parms_.cachedSize = static_cast<ULONG>(static_cast<LONG>(parms_.cachedSize) + options_.cachedSizeAdjust);
    void* block = svcCacheMemAlloc(host(), engineHostBlockBytes(parms_));
    // The block may be null when refuseBlocks or the pool refuses it. It is passed on as it is,
    // and start() stops if no engine comes back.
    engine_ = createRaidQob(host(), block, &parms_);
    return engine_;
}

void EngineHarness::completeInit() { engine_->completeInit(); }

bool EngineHarness::startWorker() {
    port_ = std::make_unique<RaidportDouble>(machine_, engine_, host());
    // Inverts the double's result, so callers get true where startWithEngineDwell() returned
    // false.
    return !port_->startWithEngineDwell();
}

// The order matters: the engine must exist before completeInit(), and initialization is finished
// before the worker starts taking events. A null return means creation failed and no worker was
// started.
RaidQob* EngineHarness::start() {
    if (createEngine() == nullptr) {
        return nullptr;
    }
    completeInit();
    startWorker();
    return engine_;
}

void EngineHarness::post(const QobEvent& event) { engine_->eventQueue().post(event); }

namespace {
// The job sits on runOnWorker's stack and is passed by address through the event. done is set only
// after fn has returned, so the waiting side sees all of its effects.
struct WorkerJob {
    std::function<void()> fn;
    bool done = false;
    static void run(void* job, ULONG_PTR) {
        auto* self = static_cast<WorkerJob*>(job);
        self->fn();
        self->done = true;
    }
};
}  // namespace

void EngineHarness::runOnWorker(std::function<void()> fn) {
    WorkerJob job{std::move(fn)};
    post(QobEvent{&WorkerJob::run, &job, 0});
    // The machine is run only if posting alone did not finish the job. The limit is 10 seconds of
    // simulated time, after which the call throws rather than letting a test go on with work
    // undone.
    if (!job.done) {
        machine_.runUntil([&job] { return job.done; }, 10 * kSecond);
    }
    if (!job.done) {
        throw std::runtime_error("EngineHarness::runOnWorker: the worker did not run the job");
    }
}

void EngineHarness::settle(int64_t limit100ns) { machine_.runUntilIdle(limit100ns); }

void EngineHarness::cutPower() {
    // Requests already with the disks finish while settling, but anything the engine starts from
    // now on is held and does not reach a store. Only then do the stores lose power. This takes
    // the place of a harness-wide hook set by the test, which is gone afterwards.
    hook = [](HarnessDisk&, QobIoReq&) {
        DiskIoDecision decision;
        decision.action = DiskIoAction::Hold;
        return decision;
    };
    settle();
    hook = nullptr;
    for (auto& disk : disks_) disk->store().powerLoss();
}

void EngineHarness::readyNotify() {
    // Run on the worker, as the engine's own events are, and finished before this returns.
    runOnWorker([this] { engine_->readyNotify(); });
}

void EngineHarness::advanceSeconds(int64_t seconds) { machine_.advance(seconds * kSecond); }

void EngineHarness::SecondTimer::onExpired() {
    // The destructor waits on this flag, so it stays set until the restart decision has been made.
    // The timer is one-shot and starts itself again for 1000 ms unless stopping is set. A tick is
    // posted only once the engine has named a target, but the timer keeps running without one.
    expiring = true;
    if (target != nullptr && harness_.engine_ != nullptr && !stopping) {
        ++harness_.ticksPosted;
        harness_.engine_->eventQueue().post(target->tickEvent.event);
    }
    if (!stopping) start(1000);
    expiring = false;
}

// ---------------------------------------------------------------- services

void EngineHarness::svcReadEngineParameter(Raidport* host, ULONG index, ULONG* value, ULONG defaultValue) {
    EngineHarness& h = from(host);
    // Every read is noted, including those answered from an override or by the default.
    h.engineParameterReads.push_back(index);
    auto it = h.engineParameters_.find(index);
    // A test's override wins over the registry. An override of 0xFFFFFFFF stands for "not set" and
    // yields the caller's default without looking in the registry.
    if (it != h.engineParameters_.end()) {
        *value = it->second != 0xFFFFFFFF ? it->second : defaultValue;
        return;
    }
    ULONG read = 0;
    *value = h.context_->registry.readDword(engineParameterName(index).c_str(), &read) ? read : defaultValue;
}

void* EngineHarness::svcCacheMemAlloc(Raidport* host, ULONG bytes) {
    EngineHarness& h = from(host);
    // Calls are counted from 1 and refused ones count too, so refuseBlocks = {2} fails the second
    // request only. The size limit keeps the rounding below from wrapping: 0xFFFFFFFD + 3 would
    // become 0.
    const ULONG call = ++h.cacheMemAllocCalls_;
    if (std::find(h.refuseBlocks.begin(), h.refuseBlocks.end(), call) != h.refuseBlocks.end() ||
        h.blocks_.size() >= kMaxHostBlocks || bytes > 0xFFFFFFFFu - 3) {
        return nullptr;
    }
    // Rounds up to a multiple of 4: 10 becomes 12, and 12 stays 12.
    const ULONG rounded = (bytes + 3) & ~3u;
    void* block = allocatePool(&h.context_->poolOwner, rounded, kHostBlockTag);
    if (block != nullptr) {
        h.blocks_.push_back({block, rounded});
    }
    return block;
}

bool EngineHarness::svcStartDiskIo(void* device, QobIoReq* request) {
    auto* disk = static_cast<HarnessDisk*>(device);
    return disk->harness().startDiskIo(*disk, *request);
}

void EngineHarness::svcEnumComplete(Raidport* host) { ++from(host).enumCompleteCalls; }

void EngineHarness::svcUpdateCachedVolumeTargets(Raidport* host) { ++from(host).updateCachedVolumeTargetsCalls; }

PlatformContext* EngineHarness::svcPlatformContext(Raidport* host) { return from(host).context_; }

void EngineHarness::svcSetPassThroughMode(Raidport* host) { ++from(host).passThroughModeSet; }

void EngineHarness::svcStartIntervalTimer(Raidport* host, IntervalTimer* timer) {
    EngineHarness& h = from(host);
    ++h.intervalTimerStarts;
    // The engine's timer object is not started itself. It becomes the target whose tick event the
    // harness's one-second timer posts, and a later call replaces the earlier target.
    h.secondTimer_->target = timer;
    h.secondTimer_->start(1000);
}

// ---------------------------------------------------------------- targets

EngineHarness::RaidTargetRecord* EngineHarness::targetOf(RaidDev* raidDev) {
    // Searches from the newest record, and that one decides: if it was removed the volume counts
    // as not exposed, even when older records for it exist.
    for (auto it = raidTargets.rbegin(); it != raidTargets.rend(); ++it) {
        if (it->raidDev == raidDev) {
            return it->removed ? nullptr : &*it;
        }
    }
    return nullptr;
}

void EngineHarness::svcCreateRaidTarget(Raidport* host, RaidDev* raidDev, const host::TargetDescription* description,
                                        ULONG memberCount, const UCHAR* memberAddresses, bool hidden) {
    EngineHarness& h = from(host);
    // A new target at the volume's address replaces the old one.
    if (RaidTargetRecord* old = h.targetOf(raidDev)) {
        old->removed = true;
    }
    RaidTargetRecord record;
    record.raidDev = raidDev;
    if (description != nullptr) {
        record.description = *description;
    }
    // Each member takes 3 address bytes, so two members copy 6 bytes and the limit of six copies
    // 18. With more members, or no addresses, the record's list stays empty.
    if (memberAddresses != nullptr && memberCount <= 6) {
        record.memberAddresses.assign(memberAddresses, memberAddresses + 3 * memberCount);
    }
    record.hidden = hidden;
    h.raidTargets.push_back(std::move(record));
}

void EngineHarness::svcCreatePassthroughTarget(Raidport* host, void* device) {
    from(host).passthroughTargets.push_back(device);
}

void EngineHarness::svcCreateReadOnlyPassthroughTarget(Raidport* host, void* device, ULONG address) {
    from(host).readOnlyPassthroughTargets.emplace_back(device, address);
}

void EngineHarness::svcLogicalDeviceRemoved(ULONG kind, void* object, Raidport* host, QobEvent* done) {
    EngineHarness& h = from(host);
    h.removals.push_back({kind, object});
    // Only kind 0 is treated as a RAID volume, so the object is cast only then; other kinds are
    // just recorded. The target is marked removed before the done event is posted, so the engine's
    // handler already finds it gone.
    if (kind == 0) {
        if (RaidTargetRecord* record = h.targetOf(static_cast<RaidDev*>(object))) {
            record->removed = true;
        }
    }
    if (done != nullptr) {
        h.post(*done);
    }
}

void* EngineHarness::svcFindTargetByRaidDev(Raidport* host, RaidDev* raidDev) {
    EngineHarness& h = from(host);
    for (size_t i = h.raidTargets.size(); i-- > 0;) {
        if (h.raidTargets[i].raidDev == raidDev && !h.raidTargets[i].removed) {
            // The handle keeps an index, not a pointer, so it still names the same record after
            // raidTargets has grown. Each successful lookup adds a new handle.
            h.targetHandles_.push_back({&h, i});
            return &h.targetHandles_.back();
        }
    }
    return nullptr;
}

bool EngineHarness::svcTargetRemovable(void* target) {
    auto* handle = static_cast<TargetHandle*>(target);
    EngineHarness& h = *handle->harness;
    // Looks the volume up through the record, so a handle still answers after its target was
    // marked removed; at() throws on an index out of range.
    RaidDev* raidDev = h.raidTargets.at(handle->index).raidDev;
    for (RaidDev* pinned : h.unremovable) {
        if (pinned == raidDev) {
            return false;
        }
    }
    return true;
}

ULONG EngineHarness::svcUnitControl(void* device, ULONG type, void*) {
    auto* disk = static_cast<HarnessDisk*>(device);
    EngineHarness& h = disk->harness();
    h.unitControls.push_back({device, type});
    return h.unitControlResult;
}

void EngineHarness::svcSetComponentLatency(Raidport* host, RaidDev* raidDev, ULONG64 latency) {
    from(host).componentLatencies.push_back({raidDev, latency});
}

// ---------------------------------------------------------------- member requests

HarnessDisk& EngineHarness::addDisk(const HarnessDiskConfig& config) {
    // The index is the number of disks before this one, so it equals the disk's position in disks_
    // and stays usable with disk(index).
    disks_.push_back(std::make_unique<HarnessDisk>(*this, static_cast<ULONG>(disks_.size()), config));
    return *disks_.back();
}

Disk* EngineHarness::arriveDisk(ULONG index, const std::string& name, ULONG maxTransfer) {
    HarnessDisk& drive = disk(index);
    DeviceIdentity identity;
    std::memset(&identity, 0, sizeof(identity));
    identity.device = drive.handle();
    // Capacity is reported in 512-byte units whatever the store's sector size: 1000 sectors of
    // 4096 bytes give 8000.
    identity.capacity = drive.store().capacity() * drive.store().sectorSize() / kMemberSectorBytes;
    identity.maxTransfer = maxTransfer;
    // A name longer than the serial field is cut, and a shorter one is padded with zeros by the
    // memset above.
    std::memcpy(identity.serial, name.data(), std::min(name.size(), sizeof(identity.serial)));
    std::memcpy(identity.texts, "HBXSIM  HARNESS DISK    ", 24);
    identity.path = 0;
    identity.target = static_cast<UCHAR>(index);
    identity.lun = 0;
    identity.logicalBlockSize = kMemberSectorBytes;
    // The arrival the port layer posts, carried out by the engine's own handler.
    Disk* arrived = nullptr;
    runOnWorker([&] { arrived = engineDiskArrived(engine_, identity); });
    return arrived;
}

void EngineHarness::attachSmartDisks() {
    // With no list chosen by the test, every disk added so far is polled; disks added later are
    // not included.
    if (smartDisks_.disks.empty()) {
        for (ULONG i = 0; i < disks_.size(); ++i) {
            smartDisks_.disks.push_back(i);
        }
    }
    engine_->smartPollDisks = &smartDisks_;
}

void EngineHarness::popCompletion(void* request, ULONG_PTR) { static_cast<QobIoReq*>(request)->completeIo(); }

size_t EngineHarness::outstandingDiskIos() const {
    size_t n = 0;
    for (const DiskIoRecord& r : diskIos_) {
        // Held requests count as outstanding, since they were accepted and have no answer yet.
        // Refused ones do not.
        if (r.accepted && r.completedAt < 0) {
            ++n;
        }
    }
    return n;
}

std::vector<QobIoReq*> EngineHarness::held() const {
    std::vector<QobIoReq*> requests;
    for (size_t index : held_) {
        requests.push_back(diskIos_[index].request);
    }
    return requests;
}

bool EngineHarness::completeHeld(QobIoReq* request, QobIoStatus status) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (diskIos_[*it].request == request) {
            const size_t index = *it;
            // Taken off the held list before scheduling, so a second call for the same request
            // returns false instead of answering twice. The delay of 1 is the shortest possible,
            // and the answer still arrives through the interrupt path.
            held_.erase(it);
            scheduleCompletion(index, status, 1);
            return true;
        }
    }
    return false;
}

bool EngineHarness::serveHeld(QobIoReq* request) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (diskIos_[*it].request != request) {
            continue;
        }
        const size_t index = *it;
        held_.erase(it);
        HarnessDisk& disk = *disks_.at(diskIos_[index].disk);
        QobIoStatus status{kQobStatusError, QobIoDetail::NotPowered};
        // A negative delay means "not chosen" and makes the seeded delay apply below. Power is
        // judged now, not when the request was started, and the data moves now as well.
        int64_t delay = -1;
        if (disk.powered) {
            DiskIoRecord served = diskIos_[index];
            serve(disk, *request, served, &status, &delay);
        }
        scheduleCompletion(index, status, delay >= 0 ? delay : seededDelay(disk));
        return true;
    }
    return false;
}

int64_t EngineHarness::seededDelay(const HarnessDisk& disk) {
    const int64_t low = disk.config.minDelay100ns;
    const int64_t high = std::max(low, disk.config.maxDelay100ns);
    // Both ends are included: with limits 10 and 30, below(21) gives 0 to 20 and the result is 10
    // to 30. A maximum under the minimum counts as equal to it. The draws come from the harness's
    // seed, so a run repeats with the same order of calls.
    return low + static_cast<int64_t>(rng_.below(static_cast<uint64_t>(high - low) + 1));
}

bool EngineHarness::startDiskIo(HarnessDisk& disk, QobIoReq& request) {
    DiskIoRecord record;
    record.disk = disk.index();
    record.command = request.command;
    record.lba = request.lba;
    record.byteCount = request.byteCount;
    record.originTag = request.originTag;
    record.requestFlags = request.requestFlags;
    record.timeOut = request.timeOut;
    record.startedAt = machine_.now();
    record.request = &request;

    DiskIoDecision decision;
    if (hook) {
        decision = hook(disk, request);
    }
    // The harness-wide hook decides first, and the disk's own hook is asked only if that one
    // leaves the request to be served.
    if (decision.action == DiskIoAction::Serve && disk.hook) {
        decision = disk.hook(disk, request);
    }
    QobIoStatus status{0, 0};
    int64_t delay = decision.delay100ns;
    switch (decision.action) {
        // A false return tells the engine the request was not taken. It is logged without accepted
        // and gets no completion.
        case DiskIoAction::Refuse:
            diskIos_.push_back(record);
            return false;
        case DiskIoAction::Hold:
            record.accepted = true;
            diskIos_.push_back(record);
            // held_ stores positions in diskIos_, so the log's entries must keep their places
            // while requests are held.
            held_.push_back(diskIos_.size() - 1);
            return true;
        case DiskIoAction::Complete:
            status = decision.status;
            break;
        case DiskIoAction::Serve:
            // A disk without power still takes the request and answers it with an error, unlike a
            // refusal.
            if (!disk.powered) {
                status = {kQobStatusError, QobIoDetail::NotPowered};
                break;
            }
            serve(disk, request, record, &status, &delay);
            if (!record.accepted) {
                diskIos_.push_back(record);
                return false;
            }
            break;
    }
    record.accepted = true;
    diskIos_.push_back(record);
    // Inline mode completes inside this call, before the engine gets its true return, and ignores
    // the chosen delay.
    if (inlineCompletions) {
        completeNow(diskIos_.size() - 1, status);
        return true;
    }
    scheduleCompletion(diskIos_.size() - 1, status, delay >= 0 ? delay : seededDelay(disk));
    return true;
}

// The disk's store does the work now; the completion follows after the
// store's latency and the harness's seeded delay. A BUSY store leaves the
// request untaken.
void EngineHarness::serve(HarnessDisk& disk, QobIoReq& request, DiskIoRecord& record, QobIoStatus* status,
                          int64_t* delay) {
    using hbxhw::media::Result;
    using hbxhw::media::Status;
    hbxhw::media::BlockStore& store = disk.store();
    const uint32_t sector = store.sectorSize();
    // Request LBAs count 512-byte sectors and are converted to the store's own: LBA 8 is byte
    // 4096, which is sector 1 on a 4096-byte store.
    const uint64_t byteOffset = request.lba * kMemberSectorBytes;
    record.accepted = true;
    *status = {kQobStatusSuccess, QobIoDetail::None};
    Result result;
    // True while the store's result is to decide the status. Branches that set the status
    // themselves clear it, so the mapping at the end does not overwrite their answer.
    bool media = true;
    switch (request.command) {
        case QobIoCmd::TrimDescrpt: {
            // As the port layer builds the UNMAP: the request carries the
            // parameter list, and its LBA is added to every descriptor.
            const bool read = MemberIo::forEachUnmapRange(request, sector, [&](uint64_t first, uint64_t count) {
                disk.trimmed.push_back({first, count});
                result = store.trim(first, count);
                return result.ok();
            });
            // A failed walk while the last trim was fine means the parameter list itself was bad.
            // If a trim failed, its own result is reported instead.
            if (!read && result.ok()) {
                *status = {kQobStatusError, QobIoDetail::Generic};
                media = false;
            }
            break;
        }
        case QobIoCmd::Read:
        case QobIoCmd::Write:
        case QobIoCmd::WriteLong:
        case QobIoCmd::Trim: {
            // Requests that do not fall on whole store sectors are errors: on a 4096-byte store,
            // 512 bytes at LBA 0 fails.
            if (byteOffset % sector != 0 || request.byteCount % sector != 0) {
                *status = {kQobStatusError, QobIoDetail::Generic};
                media = false;
                break;
            }
            const uint64_t lba = byteOffset / sector;
            const uint64_t count = request.byteCount / sector;
            if (request.command == QobIoCmd::Read) {
                // The store fills every byte: a reused buffer, never cleared.
                std::span<uint8_t> data = readScratch(request.byteCount);
                result = store.read(lba, count, data);
                // A verify reads the medium, so medium errors show up, but leaves the request's
                // buffers untouched.
                const bool verify = (request.requestFlags & QobIoFlag::Verify) != 0;
                if (result.ok() && !verify && !MemberIo::moveSgl(request.sgl, data.data(), data.size(), true)) {
                    *status = {kQobStatusError, QobIoDetail::Generic};
                    media = false;
                }
            } else if (request.command == QobIoCmd::Write || request.command == QobIoCmd::WriteLong) {
                // Checked before the store is touched, so a list too short for the byte count
                // writes nothing.
                if (!MemberIo::sglHolds(request.sgl, request.byteCount)) {
                    *status = {kQobStatusError, QobIoDetail::Generic};
                    media = false;
                    break;
                }
                // Straight from the request's buffers into the store; the
                // engine's force unit access reaches the drive as the
                // transport passes it on (the engine's FUA setting on).
                const bool fua = (request.flags & 0x08) != 0 && engineGlobals().FUAEnable != 0;
                result = store.writeFrom(lba, count, MemberIo::sglSource(request.sgl), fua && !disk.dropsFua);
                // A drive that drops force unit access gets a plain write followed by a flush of
                // the whole store. The host pays for both, so the latencies are added; a flush
                // failure becomes the write's answer.
                if (fua && disk.dropsFua && result.ok()) {
                    const auto latency = result.latency;
                    result = store.flush();
                    result.latency += latency;
                }
            } else {
                result = store.trim(lba, count);
            }
            break;
        }
        case QobIoCmd::VolumeStop:
        case QobIoCmd::Flush:
        case QobIoCmd::Synchronize:
            result = store.flush();
            break;
        case QobIoCmd::SmartRead: {
            media = false;
            *status = disk.smartStatus;
            void* buffer = request.smartReadBuffer();
            // The buffer is filled even when smartStatus is an error, and at most
            // kSmartReadBufferBytes are copied. Shorter data leaves the rest of the buffer as it
            // was.
            if (buffer != nullptr && !disk.smartData.empty()) {
                std::memcpy(buffer, disk.smartData.data(), std::min<size_t>(disk.smartData.size(), kSmartReadBufferBytes));
            }
            break;
        }
        default:
            // Resets complete at once at a member; the rest (power, cache
            // and management commands) succeed unless a hook says otherwise.
            media = false;
            break;
    }
    // The delay is left as the caller passed it, so a hook's delay holds for these commands, while
    // a store operation's own timing replaces it below.
    if (!media) {
        return;
    }
    // Clearing accepted makes startDiskIo return false, as if the drive had not taken the command.
    if (result.status == Status::Busy) {
        record.accepted = false;
        return;
    }
    // The delay is the request's time-out, or the default when that is 0: a time-out of 10 seconds
    // gives 100,000,000 units. No seeded delay is added.
    if (result.status == Status::Timeout) {
        // The transport's time-out ends what the device never completes.
        const int64_t seconds = request.timeOut != 0 ? request.timeOut : kQobMemberTimeOut;
        *delay = seconds * kSecond;
        *status = MemberIo::statusOf(result.status);
        return;
    }
    *status = MemberIo::statusOf(result.status);
    *delay = static_cast<int64_t>(result.latency) + seededDelay(disk);
}

void EngineHarness::scheduleCompletion(size_t record, QobIoStatus status, int64_t delay100ns) {
    // At least one unit ahead, so a completion is not delivered inside the call that schedules it.
    const int64_t at = machine_.now() + std::max<int64_t>(delay100ns, 1);
    // The callbacks own a share of the flag, so they can read it after the harness is destroyed.
    // It must be tested before any use of this, in both stages, because the harness may go away
    // between interrupt and DPC.
    std::shared_ptr<bool> alive = alive_;
    machine_.scheduleHardwareEvent(at, [this, record, status, alive] {
        if (!*alive) {
            return;
        }
        // The device interrupts; the transport's DPC completes the request.
        machine_.queueDpc(0, [this, record, status, alive] {
            if (*alive) {
                deliver(record, status);
            }
        });
    });
}

void EngineHarness::completeNow(size_t index, QobIoStatus status) {
    // Calls the engine's completion routine directly on the caller's stack rather than through the
    // event queue.
    memberCompletion(enterAnswer(diskIos_[index], status, machine_.now()), 0);
}

void EngineHarness::deliver(size_t index, QobIoStatus status) {
    DiskIoRecord& record = diskIos_[index];
    // A record that already has an answer is left alone, so a request is not completed twice.
    if (record.completedAt >= 0 || engine_ == nullptr) {
        return;
    }
    // Posted to the engine's queue, so the completion runs in order with the engine's other events
    // and not in the DPC itself.
    engine_->eventQueue().post(memberCompletion, enterAnswer(record, status, machine_.now()), 0);
}

}  // namespace enginetest
