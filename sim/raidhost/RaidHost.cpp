/*
 * Runs the RAID engine against the simulated drives without the driver image, by standing in for
 * the port layer that normally hosts it. RaidHost::start builds a Port, which installs the service
 * table, creates the engine, hands it the drives and waits until its enumeration ends. A volume
 * transfer is then posted to the engine's event queue; the engine calls back for member requests,
 * which run on the block stores and complete later on the virtual clock. The engine, its globals
 * and the service table are process-wide state, so teardown puts them back in a fixed order.
 * Nothing moves unless the caller drives the machine with runUntil.
 */
#include "sim/raidhost/RaidHost.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "os/trace/TraceSink.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/PlatformTimer.h"
#include "platform/Pool.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EngineSizing.h"
#include "raid/engine/Host.h"
#include "raid/engine/InitParms.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/IoPathMgr.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidDev.h"
#include "raid/engine/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/RaidVol.h"
#include "raid/engine/Sgl.h"
#include "raidport/HostServices.h"
#include "sim/raidhost/MemberIo.h"
#include "sim/raidhost/RaidFactory.h"

namespace hbxsim {

namespace {

// The machine's clock counts in units of 100 ns, so ten million of them make a second.
constexpr int64_t kSecond = 10'000'000;
constexpr ULONG kHostBlockTag = makePoolTag("qobc");
// Upper bound on the blocks svcCacheMemAlloc hands out during one Port's life; a further request
// gets null.
constexpr ULONG kMaxHostBlocks = 3;
// The port layer's figure for the lower layer's scatter-gather breaks.
constexpr ULONG kLowerLayerPhysicalBreaks = 129;
// Where the stand-in port layer's adapter sits (the controller's function).
constexpr ULONG kAdapterBus = 0;
constexpr ULONG kAdapterSlot = 0x0E;
// Device completion time of a member request on top of the store's latency.
constexpr int64_t kMemberTransportDelay = 2000;
// Only the address matters: it gives initDriverGlobals a distinct, non-null driver object.
int gStandInDriverObject;

// Commands that move bytes through the SGL. Trim also has a byteCount but no payload, so it must
// stay out: startMemberIo sizes its buffer and sets the transferred count by this test.
bool dataCommand(UCHAR command) {
    return command == QobIoCmd::Read || command == QobIoCmd::Write || command == QobIoCmd::WriteLong;
}

const char* volumeStateName(LONG state) {
    switch (state) {
        case kRaidMapNormal: return "Normal";
        case kRaidMapUninitialised: return "Uninitialised";
        case kRaidMapDegraded: return "Degraded";
        case kRaidMapFailed: return "Failed";
        default: return "Unknown";
    }
}

}  // namespace

// The stand-in port layer: the object the engine knows as its host.
class RaidHost::Port {
public:
    Port(SimMachine& sim, std::vector<std::string> missing)
        : sim_(sim), machine_(sim.machine()), missing_(std::move(missing)) {}
    // Teardown can run more than once, so an earlier explicit call from RaidHost does no harm
    // here.
    ~Port() { teardown(); }

    // The engine treats its host as an opaque Raidport pointer that is really a Port. This cast
    // and the one in host() must stay exact inverses, since each service finds its Port this way.
    static Port& of(Raidport* host) { return *reinterpret_cast<Port*>(host); }
    Raidport* host() { return reinterpret_cast<Raidport*>(this); }

    // One simulated drive as the engine sees it: the address of this struct is the device handle
    // given in arrive and handed back to svcStartDiskIo. The description and the store belong to
    // the SimMachine.
    struct Drive {
        Port* port;
        const DriveDescription* description;
        hbxhw::media::BlockStore* store;
    };
    // An exposed volume. Entries are marked removed rather than erased, so a pointer returned by
    // svcFindTargetByRaidDev stays valid for as long as the Port exists.
    struct Target {
        RaidDev* raidDev;
        host::TargetDescription description;
        bool removed;
    };

    bool bringUp(std::string* error);
    void teardown();
    void runOnWorker(const std::function<void()>& fn);
    RaidQob* engine() { return engine_; }
    hbxos::Machine& machine() { return machine_; }
    // Searches from the newest entry back, because a RaidDev exposed twice has an older, removed
    // entry as well. The newest entry decides: if that one is removed, the volume counts as not
    // exposed.
    const Target* targetOf(const RaidDev* raidDev) const {
        for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
            if (it->raidDev == raidDev) return it->removed ? nullptr : &*it;
        }
        return nullptr;
    }
    // Compares addresses without dereferencing the argument, so it can be asked about a device
    // pointer that did not come from this Port; such a pointer, or null, gives null.
    const Drive* driveOf(const void* device) const {
        for (const Drive& d : drives_) {
            if (&d == device) return &d;
        }
        return nullptr;
    }

private:
    // Periodic tick for the engine's interval timer. It fires once per start, so onExpired arms it
    // again, even while no target is set; the tick itself is posted to the event queue so that the
    // worker handles it.
    class SecondTimer : public PlatformTimer {
    public:
        SecondTimer(PlatformTimerList* list, Port& port) : PlatformTimer(list, 1000), port_(port) {}
        void onExpired() override {
            if (target != nullptr && port_.engine_ != nullptr) port_.engine_->eventQueue().post(target->tickEvent.event);
            start(1000);
        }
        // Set by svcStartIntervalTimer; null until the engine asks for ticks.
        IntervalTimer* target = nullptr;

    private:
        Port& port_;
    };

    bool arrive(Drive& drive);
    bool startMemberIo(Drive& drive, QobIoReq& request);

    static void svcReadEngineParameter(Raidport* host, ULONG index, ULONG* value, ULONG defaultValue);
    static void* svcCacheMemAlloc(Raidport* host, ULONG bytes);
    static bool svcStartDiskIo(void* device, QobIoReq* request);
    static void svcEnumComplete(Raidport* host) { of(host).enumerated_ = true; }
    static void svcUpdateCachedVolumeTargets(Raidport*) {}
    static PlatformContext* svcPlatformContext(Raidport* host) { return of(host).context_; }
    static void svcSetPassThroughMode(Raidport*) {}
    static void svcStartIntervalTimer(Raidport* host, IntervalTimer* timer);
    static void svcCreateRaidTarget(Raidport* host, RaidDev* raidDev, const host::TargetDescription* description,
                                    ULONG memberCount, const UCHAR* memberAddresses, bool hidden);
    static void svcCreatePassthroughTarget(Raidport*, void*) {}
    static void svcCreateReadOnlyPassthroughTarget(Raidport*, void*, ULONG) {}
    static void svcLogicalDeviceRemoved(ULONG kind, void* object, Raidport* host, QobEvent* done);
    static void* svcFindTargetByRaidDev(Raidport* host, RaidDev* raidDev);
    static bool svcTargetRemovable(void*) { return true; }
    static ULONG svcUnitControl(void*, ULONG, void*) { return kUnitControlSuccess; }
    static void svcSetComponentLatency(Raidport*, RaidDev*, ULONG64) {}

    // The engine's calls into its host. The static functions carry no state and recover the Port
    // from the host pointer or, for disk I/O, from the Drive.
    static const host::Services kServices;

    SimMachine& sim_;
    hbxos::Machine& machine_;
    std::vector<std::string> missing_;
    void* adapter_ = nullptr;
    PlatformContext* context_ = nullptr;
    InitParms parms_{};
    RaidQob* engine_ = nullptr;
    // Set only after the event queue's start succeeded, so teardown does not wait for a worker
    // that was not created.
    bool workerStarted_ = false;
    // Set by the engine through svcEnumComplete; bringUp runs the machine until it is.
    bool enumerated_ = false;
    bool tornDown_ = false;
    std::unique_ptr<SecondTimer> secondTimer_;
    // Pool blocks given to the engine, kept so that teardown can free them while the context's
    // pool owner still exists.
    std::vector<void*> blocks_;
    std::deque<Drive> drives_;  // stable addresses: they are the engine's device handles
    std::deque<Target> targets_;
    // Shared with the scheduled completions of member requests, which may fire after this Port is
    // gone. They look at the flag before they touch the Port.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

const host::Services RaidHost::Port::kServices = {
    .readEngineParameter = &svcReadEngineParameter,
    .cacheMemAlloc = &svcCacheMemAlloc,
    .startDiskIo = &svcStartDiskIo,
    .enumComplete = &svcEnumComplete,
    .updateCachedVolumeTargets = &svcUpdateCachedVolumeTargets,
    .platformContext = &svcPlatformContext,
    .setPassThroughMode = &svcSetPassThroughMode,
    .startIntervalTimer = &svcStartIntervalTimer,
    .sendRtd3 = nullptr,  // drives stay powered
    .setComponentLatency = &svcSetComponentLatency,
    .readPartitionExtent = nullptr,
    .createRaidTarget = &svcCreateRaidTarget,
    .createPassthroughTarget = &svcCreatePassthroughTarget,
    .createReadOnlyPassthroughTarget = &svcCreateReadOnlyPassthroughTarget,
    .logicalDeviceRemoved = &svcLogicalDeviceRemoved,
    .findTargetByRaidDev = &svcFindTargetByRaidDev,
    .targetRemovable = &svcTargetRemovable,
    .unitControl = &svcUnitControl,
};

// Returns false with a reason in error and leaves whatever was already built in place; the caller
// must then run teardown, which copes with each partial stage.
bool RaidHost::Port::bringUp(std::string* error) {
    DriverGlobals* globals = getDriverGlobals();
    if (globals->operatingMode == OperatingMode::Uninitialized) {
        initDriverGlobals(globals, &gStandInDriverObject, nullptr);
    }
    // The table must be in place before the engine is created, because the engine may call its
    // host from then on.
    host::installServices(&kServices);

    adapter_ = machine_.createAdapter(4096);
    auto* config = static_cast<PORT_CONFIGURATION_INFORMATION*>(
        machine_.allocateBuffer(sizeof(PORT_CONFIGURATION_INFORMATION)));
    std::memset(config, 0, sizeof(*config));
    config->Length = sizeof(*config);
    config->SystemIoBusNumber = kAdapterBus;
    config->SlotNumber = kAdapterSlot;
    // The stand-in never takes a crash dump: no dump arena for its context.
    hbxos::PoolFaults savedFaults = machine_.poolFaults();
    // Makes allocations with the dump tag fail while the context is acquired. The previous fault
    // settings are put back before the result is checked, so a failed acquire does not leave the
    // injected fault behind.
    machine_.poolFaults().failTag = kDumpPoolTag;
    context_ = PlatformContext::acquire(adapter_, config, "RaidPort");
    machine_.poolFaults() = savedFaults;
    if (context_ == nullptr) {
        *error = "no platform context for the RAID port layer";
        return false;
    }
    // Created before the engine, since svcStartIntervalTimer uses it without a null check.
    secondTimer_ = std::make_unique<SecondTimer>(&context_->timers, *this);

    // The engine's start, as the port layer's passive initialisation does it.
    context_->registry.load();
    // Fills parms_ first, because engineHostBlockBytes computes the size of the engine's block
    // from it.
    fillEngineSizing(&parms_, false, kLowerLayerPhysicalBreaks);
    void* block = svcCacheMemAlloc(host(), engineHostBlockBytes(parms_));
    engine_ = createRaidQob(host(), block, &parms_);
    if (engine_ == nullptr) {
        *error = "the RAID engine could not be created";
        return false;
    }
    engine_->completeInit();
    PoolOwner* owner = &context_->poolOwner;
    // A true result from start means failure here. The engine gives separate dwell settings for AC
    // and DC power, each with and without I/Os in progress.
    if (engine_->eventQueue().start(host(), owner, engine_->hostIosInProgressCounter(), engine_->EventQueueDwellAc,
                                    engine_->EventQueueDwellWithIOsAc, engine_->EventQueueDwellDc,
                                    engine_->EventQueueDwellWithIOsDc)) {
        *error = "the RAID engine's worker did not start";
        return false;
    }
    workerStarted_ = true;

    // The drives arrive; drives of another sector size stay out of RAID.
    for (const DriveDescription& d : sim_.description().drives) {
        if (d.sectorSize != RaidFactory::kSectorBytes) continue;
        if (std::find(missing_.begin(), missing_.end(), d.name) != missing_.end()) continue;
        // The drive is stored before it arrives, because the engine keeps the address of the
        // stored element as its handle. Growing a deque at its end does not move existing
        // elements; a vector would break the handles.
        drives_.push_back({this, &d, &sim_.store(d.name)});
        if (!arrive(drives_.back())) {
            *error = "the RAID engine did not take drive " + d.name;
            return false;
        }
    }
    // The port layer's first enumeration ends: the engine reads the
    // configuration and exposes its volumes, then ends the enumeration.
    engine_->eventQueue().post(QobEvent{&RaidQob::enumCompleteEvent, engine_, 0});
    // The limit is virtual time, 120 simulated seconds. The wait also ends when the machine stops,
    // so enumerated_ has to be checked afterwards to tell the two apart.
    machine_.runUntil([this] { return enumerated_ || machine_.stopped(); }, 120 * kSecond);
    if (!enumerated_) {
        *error = "the RAID engine did not finish reading the configuration";
        return false;
    }
    // Gives work that the enumeration left behind up to a tenth of a simulated second to settle
    // before the first caller sees the engine.
    machine_.runUntilIdle(kSecond / 10);
    return true;
}

// Describes one drive to the engine and claims a disk slot for it. Returns false when the disk
// table has no slot for the drive or when the slot's init refuses the identity.
bool RaidHost::Port::arrive(Drive& drive) {
    DeviceIdentity identity;
    std::memset(&identity, 0, sizeof(identity));
    identity.device = &drive;
    identity.capacity = drive.store->capacity();
    identity.maxTransfer = kDiskDefaultMaxTransfer;
    const std::string serial = RaidFactory::serialOf(*drive.description);
    // Copies at most the field's size. The memset above leaves zeros behind a shorter serial,
    // while one that fills the field has no terminator.
    std::memcpy(identity.serial, serial.data(), std::min(serial.size(), sizeof(identity.serial)));
    std::string texts = drive.description->model;
    // Pads the model with blanks, or cuts it, to exactly the size of the field, so the copy below
    // neither reads past the string nor leaves zeros.
    texts.resize(sizeof(identity.texts), ' ');
    std::memcpy(identity.texts, texts.data(), sizeof(identity.texts));
    identity.target = static_cast<UCHAR>(RaidFactory::targetOf(sim_.description(), *drive.description));
    identity.logicalBlockSize = RaidFactory::kSectorBytes;
    // An engine limit of zero means that none is set, and the default page limit applies.
    const ULONG pageLimit = engine_->initParms.maxSglElements != 0 ? engine_->initParms.maxSglElements
                                                                  : kDiskDefaultSglPageLimit;
    bool taken = false;
    // The disk table is changed on the engine's own worker, in turn with its other events. The
    // lambda can capture locals by reference because runOnWorker waits for it.
    runOnWorker([&] {
        Disk* slot = engine_->diskTable.diskForArrival(serial.c_str(), identity.device, DiskFlag::ArrivalPhysical,
                                                        identity.capacity);
        taken = slot != nullptr && slot->init(identity, identity.capacity, DiskFlag::ArrivalPhysical, pageLimit);
    });
    return taken;
}

namespace {
// Carries a C++ callable through a QobEvent, which holds just a plain function pointer, a context
// and a number. The done flag is set after the callable returns, so the waiting side sees its
// results complete.
struct WorkerCall {
    const std::function<void()>* fn;
    bool done;
    static void run(void* call, ULONG_PTR) {
        auto* self = static_cast<WorkerCall*>(call);
        (*self->fn)();
        self->done = true;
    }
};
}  // namespace

// Runs fn on the engine's worker and returns once it has finished, driving the machine meanwhile.
// Throws SimError if the worker has not run it within ten simulated seconds.
void RaidHost::Port::runOnWorker(const std::function<void()>& fn) {
    WorkerCall call{&fn, false};
    engine_->eventQueue().post(QobEvent{&WorkerCall::run, &call, 0});
    machine_.runUntil([&call] { return call.done; }, 10 * kSecond);
    if (!call.done) throw SimError("the RAID engine's worker did not run a request of the port layer");
}

// Undoes bringUp from any stage, and does nothing on a second call. The order matters: completions
// are disarmed first, then the timer that posts to the queue goes, then the worker, the queue, the
// engine's memory and at last the context that owns the pool.
void RaidHost::Port::teardown() {
    if (tornDown_) return;
    tornDown_ = true;
    *alive_ = false;
    // On a stopped machine nothing can be waited for, so the steps that need it running, such as
    // freeing pool blocks and releasing the context, are left out.
    const bool running = !machine_.stopped();
    if (secondTimer_) {
        if (running) {
            secondTimer_->cancel();
        } else {
            // Without a running machine the timer is just detached from the context's list instead
            // of being cancelled.
            secondTimer_->list = nullptr;
        }
        secondTimer_.reset();
    }
    if (workerStarted_) {
        // The worker ends before anything it could touch goes away.
        if (running && EventQueue::workerRunning()) {
            EventQueue::setStopFlag();
            machine_.runUntil([] { return !EventQueue::workerRunning(); }, 10 * kSecond);
        }
        // The once bits are cleared only when no worker can still be running, so that a later
        // engine can start its worker again.
        if (!EventQueue::workerRunning() || machine_.stopped()) EventQueue::resetOnceBits();
    }
    // The queue is reached through the engine, so it is destroyed before the blocks given to the
    // engine are freed.
    if (engine_ != nullptr) engine_->eventQueue().destroy();
    if (running && context_ != nullptr) {
        // The pool owner is part of the context, so the blocks have to go before the context is
        // released below.
        for (void* block : blocks_) freePool(&context_->poolOwner, block);
    }
    blocks_.clear();
    if (running && adapter_ != nullptr) PlatformContext::release(adapter_);
    PlatformContext::resetTable();
    // Takes the table out once the worker and the queue are gone, as both may still need a service
    // while they end.
    host::installServices(nullptr);
    // A later engine of this process starts as in a freshly loaded image.
    EngineGlobals& globals = engineGlobals();
    globals.raidQob = nullptr;
    globals.engineCreated = 0;
    engine_ = nullptr;
}

// ---------------------------------------------------------------- services

void RaidHost::Port::svcReadEngineParameter(Raidport* host, ULONG index, ULONG* value, ULONG defaultValue) {
    // The port layer's parameter names; none is set on the simulated machine
    // unless the registry holds it.
    ULONG read = 0;
    // Index 7, for example, looks up "QobParam7". A stored 0xFFFFFFFF counts as not set and gives
    // the default, just as an absent value does.
    const std::string name = "QobParam" + std::to_string(index);
    *value = of(host).context_->registry.readDword(name.c_str(), &read) && read != 0xFFFFFFFF ? read : defaultValue;
}

// Allocates memory for the engine and records it for teardown. Sizes are rounded up to a multiple
// of four, so 4097 becomes 4100; the check before that refuses sizes above 0xFFFFFFFC, where
// adding 3 would wrap around. Returns null on refusal or when the pool fails.
void* RaidHost::Port::svcCacheMemAlloc(Raidport* host, ULONG bytes) {
    Port& port = of(host);
    if (port.blocks_.size() >= kMaxHostBlocks || bytes > 0xFFFFFFFFu - 3) return nullptr;
    void* block = allocatePool(&port.context_->poolOwner, (bytes + 3) & ~3u, kHostBlockTag);
    if (block != nullptr) port.blocks_.push_back(block);
    return block;
}

// There is a single timer per Port, so a second call replaces the target of the first and starts
// the period anew.
void RaidHost::Port::svcStartIntervalTimer(Raidport* host, IntervalTimer* timer) {
    Port& port = of(host);
    port.secondTimer_->target = timer;
    port.secondTimer_->start(1000);
}

void RaidHost::Port::svcCreateRaidTarget(Raidport* host, RaidDev* raidDev, const host::TargetDescription* description,
                                         ULONG, const UCHAR*, bool hidden) {
    Port& port = of(host);
    // Retires earlier entries of the same volume first, so at most one entry per RaidDev is live.
    // A hidden volume therefore ends up with no live target, even if it was exposed before.
    for (Target& t : port.targets_) {
        if (t.raidDev == raidDev) t.removed = true;
    }
    if (hidden) return;
    port.targets_.push_back({raidDev, description != nullptr ? *description : host::TargetDescription{}, false});
}

void RaidHost::Port::svcLogicalDeviceRemoved(ULONG kind, void* object, Raidport* host, QobEvent* done) {
    Port& port = of(host);
    // Only kind 0 has its object compared with the RaidDevs of the targets. For the other kinds
    // there is nothing to retire, but the done event is still posted.
    if (kind == 0) {
        for (Target& t : port.targets_) {
            if (t.raidDev == object) t.removed = true;
        }
    }
    // Posted rather than called, so the engine hears of the end through its queue and not from
    // inside its own call to this service.
    if (done != nullptr) port.engine_->eventQueue().post(*done);
}

// The engine gets the Target as an opaque pointer; null means that the volume is not exposed.
void* RaidHost::Port::svcFindTargetByRaidDev(Raidport* host, RaidDev* raidDev) {
    return const_cast<Target*>(of(host).targetOf(raidDev));
}

// The handle is the Drive that arrive put into the identity. False tells the engine that the
// request was not taken and that no completion will follow.
bool RaidHost::Port::svcStartDiskIo(void* device, QobIoReq* request) {
    auto* drive = static_cast<Drive*>(device);
    return drive->port->startMemberIo(*drive, *request);
}

// The drive does the work at once; the completion follows on the virtual
// clock after the store's latency, through the transport's DPC.
bool RaidHost::Port::startMemberIo(Drive& drive, QobIoReq& request) {
    using hbxhw::media::Status;
    hbxhw::media::BlockStore& store = *drive.store;
    hbxhw::media::Result result;
    QobIoStatus status{kQobStatusSuccess, QobIoDetail::None};
    const UCHAR command = request.command;
    switch (command) {
        case QobIoCmd::TrimDescrpt: {
            // The request carries an UNMAP parameter list, not a range.
            const bool read = MemberIo::forEachUnmapRange(request, RaidFactory::kSectorBytes,
                                                          [&](uint64_t first, uint64_t count) {
                                                              result = store.trim(first, count);
                                                              return result.ok();
                                                          });
            // Busy is answered before anything is scheduled, so the request stays with the engine
            // and gets no completion. The same holds for the other commands below.
            if (result.status == Status::Busy) return false;
            // A list that could not be walked although the store reported no error is a generic
            // error of the request itself; otherwise the store's status decides.
            status = read ? MemberIo::statusOf(result.status)
                          : (result.ok() ? QobIoStatus{kQobStatusError, QobIoDetail::Generic}
                                         : MemberIo::statusOf(result.status));
            break;
        }
        case QobIoCmd::Read:
        case QobIoCmd::Write:
        case QobIoCmd::WriteLong:
        case QobIoCmd::Trim: {
            // The store works in whole sectors, so a count with a remainder fails here without
            // touching it, yet still completes through the normal path below.
            if (request.byteCount % RaidFactory::kSectorBytes != 0) {
                status = {kQobStatusError, QobIoDetail::Generic};
                break;
            }
            const uint64_t count = request.byteCount / RaidFactory::kSectorBytes;
            // Holds the payload between the store and the SGL; it stays empty for a trim.
            std::vector<uint8_t> run(dataCommand(command) ? request.byteCount : 0);
            if (command == QobIoCmd::Read) {
                result = store.read(request.lba, count, run);
                // A verify reads the store to find media errors but leaves the request's buffer
                // alone.
                const bool verifyOnly = (request.requestFlags & QobIoFlag::Verify) != 0;
                if (result.ok() && !verifyOnly && !MemberIo::moveSgl(request.sgl, run.data(), run.size(), true)) {
                    status = {kQobStatusError, QobIoDetail::Generic};
                }
            } else if (dataCommand(command)) {
                // The last argument gives the direction: false gathers from the SGL into run, true
                // scatters run into the SGL. If gathering fails, the store is not written at all.
                if (!MemberIo::moveSgl(request.sgl, run.data(), run.size(), false)) {
                    status = {kQobStatusError, QobIoDetail::Generic};
                    break;
                }
                result = store.write(request.lba, count, run);
            } else {
                result = store.trim(request.lba, count);
            }
            if (result.status == Status::Busy) return false;
            // Keeps an SGL error found after a good read; the store's success must not overwrite
            // it.
            if (status.status == kQobStatusSuccess) status = MemberIo::statusOf(result.status);
            break;
        }
        case QobIoCmd::VolumeStop:
        case QobIoCmd::Flush:
        case QobIoCmd::Synchronize:
            result = store.flush();
            if (result.status == Status::Busy) return false;
            status = MemberIo::statusOf(result.status);
            break;
        default:
            // Resets, power and management commands end at once on a drive
            // that has nothing to report.
            break;
    }
    // A store latency of 5000 units, for example, completes 7000 units from now, which is 0.7 ms.
    const int64_t at = machine_.now() + static_cast<int64_t>(result.latency) + kMemberTransportDelay;
    // The copy keeps the flag alive in the lambdas even when the Port that made it has been
    // destroyed. It is tested both in the hardware event and in the DPC, because teardown may
    // happen between the two.
    std::shared_ptr<bool> alive = alive_;
    QobIoReq* pending = &request;
    machine_.scheduleHardwareEvent(at, [this, pending, status, alive] {
        if (!*alive) return;
        machine_.queueDpc(0, [this, pending, status, alive] {
            if (!*alive || engine_ == nullptr) return;
            pending->setIoStatus(status.status, status.detail);
            // A data command reports all or nothing: the full byte count on success and zero on
            // any error. Other commands keep the transferred value they had.
            if (dataCommand(pending->command)) {
                pending->transferred = status.status == kQobStatusSuccess ? pending->byteCount : 0;
            }
            // completeIo runs on the worker rather than in the DPC, so the engine's completion
            // code is serialised with its other events.
            engine_->eventQueue().post(QobEvent{[](void* io, ULONG_PTR) { static_cast<QobIoReq*>(io)->completeIo(); },
                                                pending, 0});
        });
    });
    return true;
}

// ---------------------------------------------------------------- RaidHost

RaidHost::RaidHost(SimMachine& sim, std::vector<std::string> missing) : sim_(sim), missing_(std::move(missing)) {}

RaidHost::~RaidHost() { stop(); }

// Builds the engine once per RaidHost. A later call does not retry: it just reports whether the
// engine is up, which is false after a failed start and after stop, because port_ stays set in
// both cases.
bool RaidHost::start() {
    if (port_) return engine_ != nullptr;
    // The engine's globals and service table exist once per process, so the loaded driver and this
    // host cannot both use them.
    if (sim_.driverLoaded()) {
        error_ = "the driver image is loaded: its own port layer owns the RAID engine";
        return false;
    }
    // Drops earlier trace lines, so traceLines gives those of this engine only.
    hbxos::TraceSink::current().clear();
    // The engine of an earlier RaidHost in this process left its checks' bits.
    engineGlobals().errorFlags = 0;
    port_ = std::make_unique<Port>(sim_, missing_);
    if (!port_->bringUp(&error_)) {
        port_->teardown();
        return false;
    }
    engine_ = port_->engine();
    return true;
}

// Clearing engine_ makes the queries return empty results and transfers fail from here on, while
// the Port object itself remains until destruction.
void RaidHost::stop() {
    if (port_) port_->teardown();
    engine_ = nullptr;
}

// Slots of deleted or unused volumes can be null within the range in use, so each is checked. The
// first match wins, and null also stands for an engine that is not running.
RaidDev* RaidHost::volumeNamed(const std::string& name) {
    if (engine_ == nullptr) return nullptr;
    for (LONG slot = 0; slot < engine_->raidDevSlotsInUse; ++slot) {
        RaidDev* dev = engine_->raidDevs[slot];
        if (dev != nullptr && name == dev->name) return dev;
    }
    return nullptr;
}

// Builds a fresh snapshot from the engine's structures at each call. Layout and members come from
// the volume's low map or, when the engine has none, from the metadata on the drives.
std::vector<RaidVolumeInfo> RaidHost::volumes() {
    std::vector<RaidVolumeInfo> list;
    if (engine_ == nullptr) return list;
    for (LONG slot = 0; slot < engine_->raidDevSlotsInUse; ++slot) {
        RaidDev* dev = engine_->raidDevs[slot];
        if (dev == nullptr) continue;
        RaidVolumeInfo info;
        info.name.assign(dev->name, strnlen(dev->name, sizeof(dev->name)));
        info.state = volumeStateName(dev->getVolumeState());
        if (dev->isMigrating()) info.state += ", migrating";
        info.mode = RaidDev::modeName(dev->mode);
        const Port::Target* target = port_->targetOf(dev);
        info.exposed = target != nullptr;
        // An exposed volume is sized by what its target reports: 1000 sectors of 4096 bytes give
        // 4,096,000 bytes. A hidden one uses the engine's capacity in units of kBlockBytes, which
        // also applies when the target gives no sector size.
        info.capacityBytes = (target != nullptr ? target->description.sectors : dev->capacity) *
                             (target != nullptr && target->description.sectorBytes != 0 ? target->description.sectorBytes
                                                                                        : kBlockBytes);
        const RaidMap* map = dev->volume != nullptr ? dev->volume->lowMap : nullptr;
        if (map != nullptr) {
            info.level = static_cast<unsigned>(map->level);
            info.stripKiB = static_cast<uint32_t>(map->stripBytes) / 1024;
            // A spanning map's members are its spans: their members are the drives.
            std::vector<const RaidMap*> flat;
            if (map->level >= 10) {
                // Bounded by the array size as well as by the count in the map, so a bad count
                // cannot read past spanMaps.
                for (LONG s = 0; s < map->memberCount && s < kRaidMapMaxMembers; ++s) {
                    if (map->spanMaps[s] != nullptr) flat.push_back(map->spanMaps[s]);
                }
                // The strip size is taken from the first span, replacing the spanning map's own
                // value set above.
                if (!flat.empty()) info.stripKiB = static_cast<uint32_t>(flat[0]->stripBytes) / 1024;
            } else {
                flat.push_back(map);
                // The engine describes mirrored stripes as one level 1 map with more members; from
                // four members on that is shown as level 10.
                if (map->level == 1 && map->memberCount >= 4) info.level = 10;
            }
            for (const RaidMap* part : flat) {
                if (part == nullptr) continue;
                for (LONG m = 0; m < part->memberCount && m < kRaidMapMaxMembers; ++m) {
                    const Disk* disk = part->members[m].disk;
                    const Port::Drive* drive = disk != nullptr ? port_->driveOf(disk->device) : nullptr;
                    // A member counts as present only if its device is one of our drives and the
                    // map has not marked it failed. A failed drive that is still attached keeps
                    // its name below but is listed as missing too.
                    if (drive != nullptr && !part->members[m].failed) {
                        info.members.push_back(drive->description->name);
                        continue;
                    }
                    // Absent or failed: named by the serial the metadata gives.
                    std::string name = "(missing)";
                    if (drive != nullptr) {
                        name = drive->description->name;
                    } else if (disk != nullptr) {
                        const std::string serial(disk->serial, strnlen(disk->serial, sizeof(disk->serial)));
                        // A placeholder carries the serial with a ":n" mark,
                        // cut to 16 characters from the end.
                        const std::string base = serial.substr(0, serial.rfind(':'));
                        for (const DriveDescription& d : sim_.description().drives) {
                            const std::string own = RaidFactory::serialOf(d);
                            // Matches the tail of a drive's serial: a placeholder "AB12345678:0"
                            // gives the base "AB12345678", which fits a drive with serial
                            // "XY99AB12345678". Bases under 8 characters are not tried, as they
                            // could fit the wrong drive.
                            if (base.size() >= 8 && own.size() >= base.size() &&
                                own.compare(own.size() - base.size(), base.size(), base) == 0) {
                                name = d.name;
                            }
                        }
                        // The serial is in the metadata but belongs to no described drive, so it
                        // is shown as it is.
                        if (name == "(missing)" && !base.empty()) name = "serial " + base;
                    }
                    info.members.push_back(name);
                    info.missingMembers.push_back(name);
                }
            }
        }
        if (map == nullptr) {
            // The engine keeps the volume but refused its layout: what it is
            // comes from the members' metadata.
            info.refused = true;
            // Replaces the state read from the engine above, including any migrating note.
            info.state = "Refused";
            for (const DriveDescription& d : sim_.description().drives) {
                if (d.sectorSize != RaidFactory::kSectorBytes) continue;
                if (std::find(missing_.begin(), missing_.end(), d.name) != missing_.end()) continue;
                const DriveMetadata meta = RaidFactory::readMetadata(sim_.store(d.name));
                // Volumes are matched by name alone, and each present drive whose metadata lists
                // the name becomes a member.
                for (const auto& v : meta.volumes) {
                    if (v.name != info.name) continue;
                    info.level = v.level;
                    info.members.push_back(d.name);
                }
            }
        }
        list.push_back(std::move(info));
    }
    return list;
}

// Lists drives that carry RAID metadata but belong to no volume from volumes(). The first pass
// finds the newest generation of each family, and the second can then judge each drive against it,
// whatever order the drives come in.
std::vector<RefusedDriveInfo> RaidHost::refusedDrives() {
    std::vector<RefusedDriveInfo> list;
    if (engine_ == nullptr) return list;
    std::set<std::string> used;
    // Members of refused volumes are in this set too, so their drives are not reported a second
    // time.
    for (const RaidVolumeInfo& v : volumes()) used.insert(v.members.begin(), v.members.end());
    // The newest generation of each family among the drives present.
    std::map<uint32_t, uint32_t> newest;
    std::vector<std::pair<const DriveDescription*, DriveMetadata>> found;
    for (const DriveDescription& d : sim_.description().drives) {
        if (d.sectorSize != RaidFactory::kSectorBytes) continue;
        if (std::find(missing_.begin(), missing_.end(), d.name) != missing_.end()) continue;
        DriveMetadata meta = RaidFactory::readMetadata(sim_.store(d.name));
        if (!meta.anchor) continue;
        // Unreadable metadata must not raise the generation, or good drives would look outdated.
        if (meta.valid) newest[meta.family] = std::max(newest[meta.family], meta.generation);
        found.emplace_back(&d, std::move(meta));
    }
    for (auto& [drive, meta] : found) {
        if (used.count(drive->name)) continue;
        RefusedDriveInfo r;
        r.drive = drive->name;
        if (!meta.valid) {
            // The order of the tests matters: family and generation mean something only for valid
            // metadata. With generations 7, 7 and 5 in one family, the unused drive at 5 is
            // reported as older, while an unused one at 7 gets the last reason.
            r.reason = "its RAID metadata cannot be read (" + meta.problem + ")";
        } else if (meta.generation < newest[meta.family]) {
            r.reason = "its RAID metadata is left from an older configuration (generation " +
                       std::to_string(meta.generation) + ", the array is at " +
                       std::to_string(newest[meta.family]) + ")";
        } else {
            r.reason = "the RAID engine did not build a volume from its metadata";
        }
        for (const auto& v : meta.volumes) r.volumes.push_back({v.name, v.level, v.members});
        list.push_back(std::move(r));
    }
    return list;
}

// With a null info this is a plain test for existence. The result is moved out of a snapshot, so
// it does not follow later changes of the volume.
bool RaidHost::findVolume(const std::string& name, RaidVolumeInfo* info) {
    for (RaidVolumeInfo& v : volumes()) {
        if (v.name == name) {
            if (info != nullptr) *info = std::move(v);
            return true;
        }
    }
    return false;
}

namespace {

// One host request in flight: the request, its one-element SGL and its end.
struct HostIo {
    // The request points to the SGL and to this struct as its final context, so a HostIo must not
    // move once it is set up. It is therefore held by unique_ptr and not by value in the batch.
    QobIoReq io{};
    SglEntry sgl[1]{};
    // Set by the engine's final callback and polled by transfer while it drives the machine.
    bool done = false;
    static void finished(void* context, QobIoReq* io) {
        static_cast<HostIo*>(context)->done = true;
        (void)io;
    }
};

}  // namespace

// Splits a transfer into pieces of at most kMaxRequestBytes and sends them in batches of depth
// requests. Two and a half times that maximum at depth 2 makes one batch of two full pieces and
// one with the remaining half. In the result, completed set to false means that a request did not
// end in time; an error is a completed transfer with a bad status.
RaidIoResult RaidHost::transfer(const std::string& volume, bool write, uint64_t lba, uint8_t* data, uint64_t bytes,
                                unsigned depth) {
    RaidIoResult result;
    RaidDev* dev = volumeNamed(volume);
    // The data must be whole blocks. An unknown volume, or one without an I/O path, is answered as
    // an error at once; zero bytes pass this test and succeed without a request.
    if (dev == nullptr || dev->ioPath == nullptr || bytes % kBlockBytes != 0) {
        result.completed = true;
        result.status = kQobStatusError;
        return result;
    }
    // A depth of zero would make empty batches and leave the outer loop without progress.
    depth = std::max(depth, 1u);
    hbxos::Machine& machine = port_->machine();
    uint64_t offset = 0;
    while (offset < bytes) {
        std::vector<std::unique_ptr<HostIo>> batch;
        for (unsigned i = 0; i < depth && offset < bytes; ++i) {
            const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kMaxRequestBytes, bytes - offset));
            auto request = std::make_unique<HostIo>();
            request->sgl[0].length = piece;
            request->sgl[0].flags = kSglTypeBuffer | kSglLast;
            request->sgl[0].address = reinterpret_cast<uintptr_t>(data + offset);
            QobIoReq& io = request->io;
            io.init();
            io.command = write ? QobIoCmd::Write : QobIoCmd::Read;
            // The volume address counts in kBlockBytes units, and offset is a whole number of them
            // as long as the pieces are.
            io.lba = lba + offset / kBlockBytes;
            io.byteCount = piece;
            io.originTag = QobIoOrigin::Host;
            io.sgl = request->sgl;
            io.sglLength = kSglBufferElementWords;
            io.finalCallback = &HostIo::finished;
            io.finalContext = request.get();
            batch.push_back(std::move(request));
            offset += piece;
        }
        // Posted after the whole batch is built, so its requests are in flight together. The next
        // batch starts when all of this one have ended.
        for (auto& request : batch) {
            engine_->eventQueue().post(
                QobEvent{&IoPathMgr::submitCb, dev->ioPath, reinterpret_cast<ULONG_PTR>(&request->io)});
        }
        machine.runUntil(
            [&] {
                return machine.stopped() ||
                       std::all_of(batch.begin(), batch.end(), [](const auto& r) { return r->done; });
            },
            stepLimit);
        for (auto& request : batch) {
            if (!request->done) {
                // The engine still owns the request: it cannot be freed.
                (void)request.release();
                result.completed = false;
                return result;
            }
            // The first failed piece in batch order gives the result and no further batch is sent.
            // Pieces that had already been written stay written.
            if (request->io.status != kQobStatusSuccess) {
                result.completed = true;
                result.status = request->io.status;
                result.detail = request->io.detail;
                return result;
            }
        }
    }
    result.completed = true;
    return result;
}

RaidIoResult RaidHost::write(const std::string& volume, uint64_t lba, const uint8_t* data, uint64_t bytes,
                             unsigned depth) {
    // The engine reads a write's buffer only.
    return transfer(volume, true, lba, const_cast<uint8_t*>(data), bytes, depth);
}

RaidIoResult RaidHost::read(const std::string& volume, uint64_t lba, uint8_t* data, uint64_t bytes, unsigned depth) {
    return transfer(volume, false, lba, data, bytes, depth);
}

// Returns the engine's own lines, picked from the shared sink by message GUID, each with its
// level. Without a current machine the list is empty.
std::vector<std::pair<unsigned, std::string>> RaidHost::traceLines() const {
    std::vector<std::pair<unsigned, std::string>> lines;
    if (hbxos::Machine::current() == nullptr) return lines;
    for (const hbxos::TraceLine& line : hbxos::TraceSink::current().lines()) {
        if (IsEqualGUID(line.messageGuid, kEngineTraceGuid)) lines.emplace_back(line.level, line.text);
    }
    return lines;
}

// The flags collect from start, which clears them; teardown leaves them alone, so the answer can
// still be read after stop.
bool RaidHost::engineCheckFailed() const {
    return (static_cast<ULONG>(engineGlobals().errorFlags) & kQobAbortEngineCheck) != 0;
}

}  // namespace hbxsim
