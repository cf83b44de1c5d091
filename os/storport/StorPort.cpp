/*
 * Plays the port driver between a simulated machine and a miniport. Requests wait in a queue for
 * each unit, pump sends what the limits allow, DPCs call the miniport's build and start routines,
 * and its completion comes back through requestComplete to finish, which retries or calls the
 * submitter. The same adapter drives start, stop, power, removal, interrupts and enumeration.
 * Queued work holds the shared alive_ flag and tests it first, as the adapter may be gone by then.
 * A polled dump adapter bypasses the queues.
 */
#include "os/storport/StorPort.h"

#include "os/acpi/AcpiDriver.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "os/hal/BufferWindow.h"
#include "os/kernel/ArenaPoison.h"
#include "os/kernel/MachineImpl.h"
#include "os/objects/PerMachine.h"

namespace hbxos {

namespace {

std::string describe(const SCSI_REQUEST_BLOCK* srb) { return describeSrb(SrbIdentity::of(srb)); }

std::string describePointer(const void* p) {
    std::ostringstream s;
    s << p;
    return s.str();
}

// Tells the PnP and power requests meant for the adapter itself. These are marked as control
// requests, and pump sends them even while the queues are held; the same functions aimed at a unit
// wait like ordinary I/O.
bool isAdapterControlSrb(const SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function == SRB_FUNCTION_PNP) {
        return (reinterpret_cast<const SCSI_PNP_REQUEST_BLOCK*>(srb)->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0;
    }
    if (srb->Function == SRB_FUNCTION_POWER) {
        return (reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(srb)->SrbPowerFlags &
                SRB_POWER_FLAGS_ADAPTER_REQUEST) != 0;
    }
    return false;
}

// The stop or removal completed: the miniport may not call StorPort for the adapter any more.
void closeAdapter(void* extension, const char* what) {
    // An adapter that never got as far as find-adapter has no extension and nothing to close.
    if (extension == nullptr) return;
    AdapterState* a = machineImpl().adapter(extension);
    // Names the reason for later reports; start clears it again when the adapter is restarted.
    a->closedBy = what;
    // StorPort stops the adapter's timer with it: a call already due never reaches the miniport.
    a->timer.armed = false;
    a->timerGeneration++;
}

// Every miniport routine returns at the IRQL StorPort called it at. One that raised and
// forgot, or lowered below its caller, is named here: left alone it would surface later as
// something unrelated (a request never completed, a lock rule broken by the next caller).
[[noreturn]] __attribute__((noinline, cold)) void irqlNotRestored(Machine::Impl& m, KIRQL calledAt, KIRQL now,
                                                                  const char* routine) {
    m.fail("irql", std::string(routine) + " returned at IRQL " + std::to_string(now) + " in " + m.activityName() +
                       "; StorPort called it at IRQL " + std::to_string(calledAt));
}

// Compares the level after a miniport routine with the level it was called at. Callers test
// m.stopped first, since on a stopped machine the level says nothing about the routine. The report
// is built in a separate cold function to keep this check cheap.
inline void returnedAt(Machine::Impl& m, KIRQL calledAt, const char* routine) {
    const KIRQL now = m.scheduler->currentIrql();
    if (__builtin_expect(now != calledAt, 0)) irqlNotRestored(m, calledAt, now, routine);
}

// How many completed SRBs are remembered, so that a second completion can be told from one for an
// SRB never sent.
constexpr size_t kFinishedMemory = 4096;
constexpr ULONG kDefaultTimeoutSeconds = 10;

// The stand-in's own SRBs (enumeration, power, PnP) live in simulated memory like any request.
// The memory belongs to whoever still needs it: the sender while it waits, and the request
// while the miniport holds it. A wait that gives up (the machine stopped or went idle first)
// leaves the memory with the request, so a completion that comes later still finds a live SRB;
// the completion frees it then. A request never completed keeps it until its machine goes,
// which frees every buffer: nothing can complete the request any more by then.
struct OwnSrbMemory {
    explicit OwnSrbMemory(Machine& m) : machine(m) {}
    // Runs once for each block: either the sender's destructor calls it, or the completion does
    // when the sender has already gone.
    void release() {
        machine.freeBuffer(srb);
        machine.freeBuffer(sense);
        if (data != nullptr) machine.freeBuffer(data);
    }
    Machine& machine;
    SCSI_REQUEST_BLOCK* srb = nullptr;
    void* sense = nullptr;
    void* data = nullptr;
    bool sent = false;       // a request carries the SRB
    bool completed = false;  // ...and StorPort is done with it
    bool senderGone = false;
};

// The sender's handle on one such SRB, zeroed and with sense and optional input data attached. Its
// pointers are copies for convenience; the shared memory record decides when the buffers are
// freed.
struct OwnSrb {
    explicit OwnSrb(Machine& m, size_t dataBytes = 0) : memory(std::make_shared<OwnSrbMemory>(m)) {
        srb = static_cast<SCSI_REQUEST_BLOCK*>(m.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(srb, 0, sizeof(*srb));
        srb->Length = sizeof(SCSI_REQUEST_BLOCK);
        sense = m.allocateBuffer(sizeof(SENSE_DATA));
        std::memset(sense, 0, sizeof(SENSE_DATA));
        srb->SenseInfoBuffer = sense;
        srb->SenseInfoBufferLength = sizeof(SENSE_DATA);
        srb->TimeOutValue = kDefaultTimeoutSeconds;
        if (dataBytes != 0) {
            data = m.allocateBuffer(dataBytes);
            std::memset(data, 0, dataBytes);
            srb->DataBuffer = data;
            srb->DataTransferLength = static_cast<ULONG>(dataBytes);
            // The data is only ever read from the device: the port's own data requests are REPORT
            // LUNS and INQUIRY.
            srb->SrbFlags = SRB_FLAGS_DATA_IN;
        }
        memory->srb = srb;
        memory->sense = sense;
        memory->data = data;
    }
    ~OwnSrb() {
        memory->senderGone = true;
        // An SRB never sent, or sent and completed, is freed here. One still with the miniport is
        // left, and senderGone tells its completion to free it.
        if (!memory->sent || memory->completed) memory->release();
    }
    OwnSrb(const OwnSrb&) = delete;
    OwnSrb& operator=(const OwnSrb&) = delete;
    // The completion of the request that carries the SRB: `then`, and the memory freed when
    // the sender no longer waits for it.
    StorPortAdapter::Completion completion(StorPortAdapter::Completion then = nullptr) {
        // Marks the SRB as carried by a request from here on, so the returned function must be
        // given to submit or sendControl; otherwise the destructor would wait for a completion
        // that cannot come.
        memory->sent = true;
        return [keep = memory, then = std::move(then)](SCSI_REQUEST_BLOCK* done) {
            // The caller's part runs before the memory can be freed, so it may still read the SRB.
            if (then) then(done);
            keep->completed = true;
            if (keep->senderGone) keep->release();
        };
    }
    std::shared_ptr<OwnSrbMemory> memory;
    SCSI_REQUEST_BLOCK* srb = nullptr;
    void* sense = nullptr;
    void* data = nullptr;
};

}  // namespace

// ================================================================ StorPort

StorPort::StorPort(Machine& machine) : machine_(machine) {}

StorPort& StorPort::current() { return perMachine<StorPort>(); }

// Makes an adapter for a registration, chosen by its position in the order of StorPortInitialize
// calls. Nothing is called in the miniport until start or startPolled. The adapter is held by
// pointer, so the reference stays good while more are added, until forgetAdapter or reset.
StorPortAdapter& StorPort::addDevice(AdapterResources resources) {
    auto& m = machineImpl();
    if (resources.registration >= registrations.size()) {
        m.fail("storport", "AddDevice for miniport #" + std::to_string(resources.registration) +
                               ", but only " + std::to_string(registrations.size()) + " registered");
    }
    adapters_.push_back(std::make_unique<StorPortAdapter>(machine_, registrations[resources.registration], resources));
    return *adapters_.back();
}

// Also finds an adapter that is still in find-adapter, and one already removed, because the entry
// is made before the miniport's first call and goes only with forgetAdapter or reset.
StorPortAdapter* StorPort::adapterOf(void* ext) {
    auto it = byExtension.find(ext);
    return it == byExtension.end() ? nullptr : it->second;
}

void StorPort::forgetAdapter(StorPortAdapter* adapter) {
    // The lookup entries go before the adapter is destroyed, or adapterOf could hand out a
    // dangling pointer.
    for (auto it = byExtension.begin(); it != byExtension.end();) {
        it = it->second == adapter ? byExtension.erase(it) : std::next(it);
    }
    adapters_.erase(std::remove_if(adapters_.begin(), adapters_.end(),
                                   [adapter](const auto& a) { return a.get() == adapter; }),
                    adapters_.end());
}

void StorPort::reset() {
    adapters_.clear();
    byExtension.clear();
    registrations.clear();
}

// ================================================================ adapter

StorPortAdapter::StorPortAdapter(Machine& machine, const MiniportRegistration& registration,
                                 AdapterResources resources)
    : machine_(machine), registration_(registration), resources_(resources) {}

// Adapters go with their machine, whose buffers go with it: nothing to hand back here.
StorPortAdapter::~StorPortAdapter() {
    *alive_ = false;
    // Requests still outstanding give their aliases back to the buffer window, which is shared and
    // outlives this adapter.
    for (auto& [srb, r] : sent_) restoreMapping(*r);
    // Spare records are poisoned while they wait; their own destructors read them, so they must be
    // readable again first.
    for (auto& r : spareRequests_) unpoisonArena(r.get(), sizeof(Request));
}

// Reuses a spare request record when there is one. The poison has to come off before the caller
// touches the record.
std::shared_ptr<StorPortAdapter::Request> StorPortAdapter::takeRequest() {
    if (spareRequests_.empty()) return std::make_shared<Request>();
    std::shared_ptr<Request> r = std::move(spareRequests_.back());
    spareRequests_.pop_back();
    unpoisonArena(r.get(), sizeof(Request));
    return r;
}

void StorPortAdapter::giveRequest(std::shared_ptr<Request> r) {
    // Only a record nobody else holds: a queued DPC or event that still names it keeps it.
    if (r.use_count() != 1 || spareRequests_.size() >= kSpareRequests) return;
    // The scatter/gather vector is kept aside while the record is reset, so its capacity serves
    // the next request without a new allocation. Poisoning the record afterwards lets a stale
    // reference to it be caught.
    std::vector<uint8_t> room = std::move(r->sgList);
    room.clear();
    *r = Request{};
    r->sgList = std::move(room);
    poisonArena(r.get(), sizeof(Request));
    spareRequests_.push_back(std::move(r));
}

const char* StorPortAdapter::stateName(State s) {
    switch (s) {
    case State::Added: return "added";
    case State::Started: return "started";
    case State::Stopped: return "stopped";
    case State::PoweredDown: return "powered down (D3)";
    case State::SurpriseRemoved: return "surprise-removed";
    case State::Removed: return "removed";
    case State::Failed: return "failed to start";
    }
    return "?";
}

// True only when the condition came about on a machine still running. False also covers a machine
// that went idle first, so callers that go on after it must cope with requests still outstanding.
bool StorPortAdapter::waitFor(const std::function<bool()>& pred) {
    return machine_.runUntil(pred) && !machine_.stopped();
}

// Lends an SRB extension from a pool that grows by one when it is empty. allExtensions_ keeps each
// block for the final release, while freeExtensions_ holds those not on loan. The last one
// returned is the first one reused. A miniport that asks for no extension gets null.
void* StorPortAdapter::takeExtension() {
    const ULONG bytes = registration_.data.SrbExtensionSize;
    if (bytes == 0) return nullptr;
    if (freeExtensions_.empty()) {
        void* p = machine_.allocateBuffer(bytes, 16);
        allExtensions_.push_back(p);
        freeExtensions_.push_back(p);
    }
    void* p = freeExtensions_.back();
    freeExtensions_.pop_back();
    machineImpl().srbExtensionTaken(p, bytes);
    // StorPort hands a request its SRB extension as the last request left it:
    // every layer sets up its own part in build-I/O. A checked build fills it,
    // so a miniport that reads what it never wrote sees 0xCD, not a kind zero.
#ifndef NDEBUG
    std::memset(p, 0xCD, bytes);
#endif
    return p;
}

// Null comes back from requests of a miniport without SRB extensions.
void StorPortAdapter::giveExtension(void* p) {
    if (p != nullptr) freeExtensions_.push_back(p);
}

// Whoever starts the adapter (a test, hbxsim, a system thread), the
// miniport's find-adapter and initialisation run on a kernel stack with the
// kernel's budget, never on the host's own.
bool StorPortAdapter::findAndInitializeOnKernelStack() {
    // Stays false if the start is cut short, which the callers take as a failed start.
    bool done = false;
    machineImpl().scheduler->runAdapterStart([&] { done = findAndInitialize(); });
    return done;
}

// Takes the miniport from nothing to initialised: extension and configuration, HwFindAdapter, the
// supported control types, the interrupt, HwInitialize, then the passive routine if one was asked
// for. The order is a contract with the miniport. A failure at any point leaves the state Failed,
// which neither start nor startPolled will leave again.
bool StorPortAdapter::findAndInitialize() {
    auto& m = machineImpl();
    auto& sp = StorPort::current();
    const auto& data = registration_.data;
    // Created once and kept over a stop and restart, so its address stays the same. It is entered
    // in the lookup before the miniport runs, since HwFindAdapter already calls StorPort routines
    // with it.
    if (extension_ == nullptr) {
        extension_ = machine_.createAdapter(data.DeviceExtensionSize);
        sp.byExtension[extension_] = this;
        if (!resources_.acpiScope.empty()) AcpiDriver::current().attach(extension_, resources_.acpiScope);
    }
    // A restarted miniport must find its extension as blank as at the first start.
    std::memset(extension_, 0, data.DeviceExtensionSize);

    // Built afresh on each start, so what the miniport changed last time does not carry over. A
    // grown SRB extension size is the exception, as it is stored in the registration copy.
    std::memset(&config_, 0, sizeof(config_));
    config_.Length = resources_.portConfigLength;
    config_.SystemIoBusNumber = resources_.bus;
    config_.SlotNumber = resources_.slot;
    config_.AdapterInterfaceType = 5;  // PCIBus
    config_.MaximumTransferLength = 0x20000;
    // A transfer of 0x20000 bytes is 32 pages of 4096, and 33 when it begins inside a page.
    config_.NumberOfPhysicalBreaks = 33;
    config_.NumberOfBuses = 1;
    config_.MaximumNumberOfTargets = 128;
    config_.MaximumNumberOfLogicalUnits = 8;
    config_.SrbExtensionSize = data.SrbExtensionSize;
    config_.DeviceExtensionSize = data.DeviceExtensionSize;
    config_.Dma64BitAddresses = 0x80;
    config_.ScatterGather = 1;
    config_.Master = 1;
    config_.DumpMode = resources_.dumpMode;
    config_.MiniportDumpData = resources_.miniportDumpData;
    config_.MaxNumberOfIO = 1000;
    config_.MaxIOsPerLun = kDefaultQueueDepth;
    // Zero means no wish: unit() then keeps the default depth unless the miniport sets a value
    // here.
    config_.InitialLunQueueDepth = 0;
    config_.DumpRegion.VirtualBase = static_cast<UCHAR*>(resources_.dumpRegion);
    config_.DumpRegion.PhysicalBase.QuadPart =
        resources_.dumpRegion != nullptr ? static_cast<LONGLONG>(machine_.physicalAddress(resources_.dumpRegion)) : 0;
    config_.DumpRegion.Length = resources_.dumpRegionBytes;
    if (!resources_.accessRanges.empty()) {
        // Allocated on the first start and refilled on later ones; it is sized by the adapter's
        // resources.
        if (accessRanges_ == nullptr) {
            accessRanges_ = static_cast<ACCESS_RANGE*>(
                machine_.allocateBuffer(resources_.accessRanges.size() * sizeof(ACCESS_RANGE)));
        }
        for (size_t i = 0; i < resources_.accessRanges.size(); ++i) {
            const auto& r = resources_.accessRanges[i];
            accessRanges_[i].RangeStart.QuadPart = static_cast<LONGLONG>(r.start);
            accessRanges_[i].RangeLength = r.length;
            accessRanges_[i].RangeInMemory = r.inMemory ? 1 : 0;
        }
        config_.AccessRanges = accessRanges_;
        config_.NumberOfAccessRanges = static_cast<ULONG>(resources_.accessRanges.size());
    }
    config_.InterruptMode = resources_.messages != 0 ? Latched : LevelSensitive;
    // An older StorPort hands a shorter record: nothing behind its Length exists.
    if (config_.Length < sizeof(config_)) {
        std::memset(reinterpret_cast<uint8_t*>(&config_) + config_.Length, 0, sizeof(config_) - config_.Length);
    }

    if (data.HwFindAdapter == nullptr) {
        state_ = State::Failed;
        return false;
    }
    BOOLEAN again = 0;
    // Opens the window in which StorPortGetUncachedExtension is allowed; it closes as soon as the
    // routine returns.
    inFindAdapter_ = true;
    const KIRQL findAt = KeGetCurrentIrql();
    ULONG found = data.HwFindAdapter(extension_, registration_.hwContext, nullptr, nullptr, &config_, &again);
    inFindAdapter_ = false;
    if (!m.stopped) returnedAt(m, findAt, "HwFindAdapter");
    // Tested after the IRQL check, so a routine that both failed and left the wrong level is
    // reported for the level.
    if (m.stopped || found != SP_RETURN_FOUND) {
        state_ = State::Failed;
        return false;
    }
    // The miniport may have grown its SRB extension in find-adapter: StorPort honours the
    // port configuration's value for every request from now on.
    if (config_.SrbExtensionSize > registration_.data.SrbExtensionSize) {
        // Existing blocks are too small for the new size. Requests still queued are not affected,
        // because an extension is taken only when a request is sent. A smaller value from the
        // miniport is ignored.
        for (void* p : allExtensions_) machine_.freeBuffer(p);
        allExtensions_.clear();
        freeExtensions_.clear();
        registration_.data.SrbExtensionSize = config_.SrbExtensionSize;
    }

    // Cleared on each start; without HwAdapterControl no type counts as supported.
    supportedAdapterControl.assign(ScsiAdapterControlMax, false);
    if (data.HwAdapterControl != nullptr) {
        // The list is a ULONG with the number of types followed by one byte for each. The answer
        // for type i is thus at byte 4 + i, which the loop below reads.
        std::vector<uint8_t> list(sizeof(ULONG) + ScsiAdapterControlMax, 0);
        reinterpret_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(list.data())->MaxControlType = ScsiAdapterControlMax;
        KIRQL old = 0;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        data.HwAdapterControl(extension_, ScsiQuerySupportedControlTypes, list.data());
        if (!m.stopped) returnedAt(m, DISPATCH_LEVEL, "HwAdapterControl(ScsiQuerySupportedControlTypes)");
        KeLowerIrql(old);
        for (int i = 0; i < ScsiAdapterControlMax; ++i) supportedAdapterControl[i] = list[sizeof(ULONG) + i] != 0;
    }

    // The interrupt is connected once the miniport told its routines and before HwInitialize,
    // which may already see the device interrupt. The dump port polls: nothing is connected.
    if (!polled()) connectInterrupt();

    // HwInitialize runs synchronised with the interrupt, at the device's level.
    passiveRoutine_ = nullptr;
    KIRQL old = 0;
    // The miniport's initialisation runs at the interrupt level. The level is read back after
    // raising, as that is what the routine must return at.
    KeRaiseIrql(m.adapter(extension_)->interruptIrql, &old);
    const KIRQL initializeAt = KeGetCurrentIrql();
    BOOLEAN ok = data.HwInitialize != nullptr ? data.HwInitialize(extension_) : 1;
    if (!m.stopped) returnedAt(m, initializeAt, "HwInitialize");
    KeLowerIrql(old);
    if (m.stopped || !ok) {
        // The interrupt was connected before HwInitialize, so each failure from here on has to
        // take it away again; otherwise it would reach a miniport that did not start.
        disconnectInterrupt();
        state_ = State::Failed;
        return false;
    }
    // Filled while HwInitialize runs, when the miniport asks for it. It is called only now, after
    // the level was lowered, because such work is not allowed at the interrupt level.
    if (passiveRoutine_ != nullptr) {
        // Kept for tests: the routine runs at the starter's level, which is passive only if the
        // starter was.
        passiveRanAtPassive = KeGetCurrentIrql() == PASSIVE_LEVEL;
        const KIRQL passiveAt = KeGetCurrentIrql();
        const BOOLEAN passiveOk = passiveRoutine_(extension_);
        if (!m.stopped) returnedAt(m, passiveAt, "HwPassiveInitializeRoutine");
        if (!passiveOk || m.stopped) {
            disconnectInterrupt();
            state_ = State::Failed;
            return false;
        }
    }
    return true;
}

// Starts a dump adapter. Unlike start it asks for no unit control types, does not pump and does
// not enumerate: the dump stack names the unit itself and sends through submitPolled.
bool StorPortAdapter::startPolled() {
    if (!polled() || state_ != State::Added) return false;
    if (!findAndInitializeOnKernelStack()) return false;
    state_ = State::Started;
    held_ = false;
    return true;
}

// Sends one request and drives it to its end within this call, with no queue, DPC or interrupt.
// The miniport's interrupt routine is called in a loop until the request leaves sent_ or the
// limit, in units of 100 ns, has passed.
UCHAR StorPortAdapter::submitPolled(SCSI_REQUEST_BLOCK* srb, int64_t limit100ns) {
    auto& m = machineImpl();
    if (!polled() || state_ != State::Started) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        return srb->SrbStatus;
    }
    const auto& data = registration_.data;
    for (unsigned attempt = 0;; ++attempt) {
        // The SRB is the key of sent_, so the same one cannot be outstanding twice.
        if (sent_.count(srb) != 0) m.fail("storport", "an " + describe(srb) + " was submitted while still outstanding");
        // Forgets an earlier completion of this SRB, so that the new one is not reported as a
        // second.
        finished_.erase(srb);
        auto r = std::make_shared<Request>();
        r->srb = srb;
        // Taken again for each attempt, as the completion of the last one gave its extension back.
        r->extension = takeExtension();
        srb->SrbExtension = r->extension;
        srb->SrbStatus = SRB_STATUS_PENDING;
        r->sentData = srb->DataBuffer;
        r->sentBytes = srb->DataTransferLength;
        m.requestDataSent(r->sentData, r->sentBytes);
        sent_[srb] = r;
        KIRQL old = 0;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        const BOOLEAN go = data.HwBuildIo != nullptr ? data.HwBuildIo(extension_, srb) : 1;
        if (!m.stopped) returnedAt(m, DISPATCH_LEVEL, "HwBuildIo");
        // HwBuildIo may have completed the request already, which removes it from sent_; HwStartIo
        // must not see it then.
        if (!m.stopped && go && sent_.count(srb) != 0) {
            const BOOLEAN started = data.HwStartIo(extension_, srb);
            if (!m.stopped) returnedAt(m, DISPATCH_LEVEL, "HwStartIo");
            // Refused, still outstanding, and given a status: the port completes it on the
            // miniport's behalf.
            if (!m.stopped && !started && sent_.count(srb) != 0 && srb->SrbStatus != SRB_STATUS_PENDING) {
                requestComplete(srb);
            }
        }
        // The limit applies to each attempt separately, so a busy device can hold the caller for
        // longer than one limit.
        const int64_t deadline = machine_.now() + limit100ns;
        while (!m.stopped && sent_.count(srb) != 0 && machine_.now() < deadline) {
            if (data.HwInterrupt != nullptr) {
                ++polls;
                data.HwInterrupt(extension_);
                if (!m.stopped) returnedAt(m, DISPATCH_LEVEL, "HwInterrupt");
            }
            if (sent_.count(srb) != 0) stall(m, 10);
        }
        KeLowerIrql(old);
        if (m.stopped) return SRB_STATUS_ERROR;
        if (sent_.count(srb) != 0) {
            // The dump stack gives up on it; the miniport's late completion would be unknown.
            auto it = sent_.find(srb);
            // A request given up is taken apart by hand, since requestComplete will not run for
            // it.
            m.requestDataDone(it->second->sentData, it->second->sentBytes);
            giveExtension(it->second->extension);
            sent_.erase(it);
            srb->SrbStatus = SRB_STATUS_TIMEOUT;
            return srb->SrbStatus;
        }
        const UCHAR status = SRB_STATUS(srb->SrbStatus);
        // With kBusyRetries retries the request is sent at most kBusyRetries + 1 times; after that
        // the busy status goes to the caller.
        if ((status == SRB_STATUS_BUSY || status == SRB_STATUS_NOT_POWERED) && attempt < kBusyRetries) {
            busyRetries++;
            // The delay is kept in units of 100 ns and the stall takes microseconds, hence the
            // division by 10.
            stall(m, static_cast<ULONG>(kBusyRetryDelay / 10));
            continue;
        }
        return srb->SrbStatus;
    }
}

// Starts a new or a stopped adapter and waits until its units are enumerated. False means that it
// could not start or that the enumeration did not end.
bool StorPortAdapter::start() {
    if (state_ != State::Added && state_ != State::Stopped) return false;
    // Lifts the ban on StorPort calls that stop put on the extension; the miniport calls StorPort
    // from find-adapter onwards.
    if (extension_ != nullptr) machineImpl().adapter(extension_)->closedBy = nullptr;
    if (!findAndInitializeOnKernelStack()) return false;

    supportedUnitControl.assign(ScsiUnitControlMax, false);
    // A registration of the older size has no HwUnitControl to read, so the size is tested before
    // the pointer.
    if (registration_.size >= sizeof(HW_INITIALIZATION_DATA) && registration_.data.HwUnitControl != nullptr) {
        std::vector<uint8_t> list(sizeof(ULONG) + ScsiUnitControlMax, 0);
        reinterpret_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(list.data())->MaxControlType = ScsiUnitControlMax;
        unitControl(ScsiQuerySupportedUnitControlTypes, list.data());
        for (int i = 0; i < ScsiUnitControlMax; ++i) supportedUnitControl[i] = list[sizeof(ULONG) + i] != 0;
    }
    // The state must be Started before the enumeration thread runs, as enumerate leaves at once in
    // any other state. The pump sends what was submitted before the start.
    state_ = State::Started;
    held_ = false;
    pump();
    busChange();
    return waitFor([this] { return !enumerating_; });
}

// Calls HwUnitControl at DISPATCH_LEVEL. It does not ask whether the type is supported; powerUnits
// looks that up beforehand.
SCSI_UNIT_CONTROL_STATUS StorPortAdapter::unitControl(SCSI_UNIT_CONTROL_TYPE type, void* parameters) {
    if (registration_.size < sizeof(HW_INITIALIZATION_DATA) || registration_.data.HwUnitControl == nullptr) {
        return ScsiUnitControlUnsuccessful;
    }
    KIRQL old = 0;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    auto status = registration_.data.HwUnitControl(extension_, type, parameters);
    if (!machineImpl().stopped) returnedAt(machineImpl(), DISPATCH_LEVEL, "HwUnitControl");
    KeLowerIrql(old);
    return status;
}

// The same for the adapter. Callers look the type up in supportedAdapterControl first, as a
// miniport need not expect one it did not claim.
SCSI_ADAPTER_CONTROL_STATUS StorPortAdapter::adapterControl(SCSI_ADAPTER_CONTROL_TYPE type, void* parameters) {
    if (registration_.data.HwAdapterControl == nullptr) return ScsiAdapterControlUnsuccessful;
    KIRQL old = 0;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    auto status = registration_.data.HwAdapterControl(extension_, type, parameters);
    if (!machineImpl().stopped) returnedAt(machineImpl(), DISPATCH_LEVEL, "HwAdapterControl");
    KeLowerIrql(old);
    return status;
}

// Sends a PnP or power request ahead of everything else and waits for it. As a control request at
// the head of its queue it passes a held or paused adapter, which is what lets stop and setPower
// talk to the miniport after they have held ordinary I/O.
std::shared_ptr<StorPortAdapter::Request> StorPortAdapter::sendControl(SCSI_REQUEST_BLOCK* srb, Completion then) {
    auto r = std::make_shared<Request>();
    r->srb = srb;
    r->control = true;
    // The request outlives this wait when the wait gives up: what its completion touches
    // goes with it.
    auto done = std::make_shared<bool>(false);
    r->done = [done, then = std::move(then)](SCSI_REQUEST_BLOCK* finished) {
        *done = true;
        if (then) then(finished);
    };
    finished_.erase(srb);
    enqueue(r, true);
    pump();
    // The result is not tested: when the wait gives up, the callers carry on and
    // checkNothingOutstanding reports the request where it is called.
    waitFor([&done] { return *done; });
    return r;
}

namespace {
void fillPnp(SCSI_REQUEST_BLOCK* srb, ULONG action) {
    auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
    pnp->Function = SRB_FUNCTION_PNP;
    pnp->PnPAction = action;
    pnp->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    // No data goes with a PnP request, so the data direction flags must be clear.
    pnp->SrbFlags = 0;
}
}  // namespace

// Lists the requests the miniport still has. A violation is recorded and the teardown goes on, so
// one report names all of them.
void StorPortAdapter::checkNothingOutstanding(const char* when) {
    if (sent_.empty()) return;
    std::string list;
    for (const auto& [srb, r] : sent_) {
        list += ' ';
        list += describe(srb);
    }
    machineImpl().violation("storport", std::string(when) + ": the miniport never completed" + list);
}

// Stops a started adapter in a fixed order: hold new requests, let the outstanding ones finish,
// stop the miniport, send the PnP stop, then disconnect the interrupt. Requests submitted
// meanwhile stay queued, as held_ is cleared only by a later start.
bool StorPortAdapter::stop() {
    if (state_ != State::Started) return false;
    held_ = true;
    waitFor([this] { return sent_.empty(); });
    // The adapter is stopped first: the PnP request that follows may take the miniport's
    // objects away, and nothing may call into them after it.
    if (supportedAdapterControl.size() > ScsiStopAdapter && supportedAdapterControl[ScsiStopAdapter]) {
        adapterControl(ScsiStopAdapter, nullptr);
    }
    OwnSrb own(machine_);
    fillPnp(own.srb, StorStopDevice);
    sendControl(own.srb, own.completion());
    checkNothingOutstanding("stop");
    // Only after the PnP request, because the miniport may need its interrupt to complete it.
    disconnectInterrupt();
    state_ = State::Stopped;
    closeAdapter(extension_, "stop");
    return !machine_.stopped();
}

// Removal without warning: nothing is drained first. What the miniport already has is left for it
// to complete, and remove, which comes later, reports whatever it did not.
bool StorPortAdapter::surpriseRemove() {
    if (state_ == State::Removed || state_ == State::SurpriseRemoved || state_ == State::Added) return false;
    held_ = true;
    // The hardware is gone: what is queued will never reach it.
    for (auto& [address, u] : queues_) {
        // A request is taken off the queue before its completion runs, as that may submit again
        // and change the queue. These were never sent, so there is no extension or mapping to give
        // back.
        while (!u.queue.empty()) {
            auto r = u.queue.front();
            u.queue.pop_front();
            r->srb->SrbStatus = SRB_STATUS_NO_DEVICE;
            if (r->done) r->done(r->srb);
        }
    }
    OwnSrb own(machine_);
    fillPnp(own.srb, StorSurpriseRemoval);
    sendControl(own.srb, own.completion());
    disconnectInterrupt();
    state_ = State::SurpriseRemoved;
    return !machine_.stopped();
}

// ---------------------------------------------------------------- interrupts

void StorPortAdapter::connectInterrupt() {
    // One counter and one lock for each granted message; both are indexed by the message number.
    messagesServiced.assign(grantedMessages(), 0);
    auto& m = machineImpl();
    // On a restart the old locks must be forgotten before they are destroyed, or their addresses
    // could carry stale labels.
    for (const auto& lock : messageLocks_) m.forgetLock(lock.get());
    messageLocks_.clear();
    const std::string adapterName = "adapter #" + std::to_string(m.adapter(extension_)->index);
    for (unsigned i = 0; i < grantedMessages(); ++i) {
        messageLocks_.push_back(std::make_unique<KSPIN_LOCK>(0));
        // A message's own lock stands where the interrupt lock does in StorPort's order.
        m.labelLock(messageLocks_.back().get(),
                    LockLabel{"message " + std::to_string(i) + " lock of " + adapterName, InterruptLock, extension_});
    }
    interruptConnected_ = true;
    if (resources_.connectInterrupt) {
        // The device side keeps this function and may call it after the adapter is gone. A weak
        // reference to alive_ finds that out without touching the adapter.
        std::weak_ptr<bool> alive = alive_;
        resources_.connectInterrupt([this, alive](unsigned message) {
            auto a = alive.lock();
            if (!a || !*a) return;
            // With no messages granted the device interrupts by its line, and the message number
            // is ignored.
            if (grantedMessages() == 0) deliverLineInterrupt();
            else deliverMessage(message);
        });
    }
}

void StorPortAdapter::disconnectInterrupt() {
    if (!interruptConnected_) return;
    // Cleared before the device lets go of the callback. An interrupt already on its way is then
    // counted as spurious by serviceInterrupt. Calling this twice does no harm.
    interruptConnected_ = false;
    if (resources_.connectInterrupt) resources_.connectInterrupt(nullptr);
}

bool StorPortAdapter::messageTarget(unsigned message, unsigned* processor, GROUP_AFFINITY* affinity) const {
    if (message >= grantedMessages()) return false;
    // One message per processor in index order, wrapping round, as the PnP manager spreads a
    // function's messages when nothing asks otherwise.
    ULONG count = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
    // With four processors, message 5 goes to processor 1. Both outputs are optional, so a caller
    // may ask for the index or the affinity alone.
    unsigned index = count == 0 ? 0 : message % count;
    PROCESSOR_NUMBER number{};
    KeGetProcessorNumberFromIndex(index, &number);
    if (processor != nullptr) *processor = index;
    if (affinity != nullptr) {
        *affinity = GROUP_AFFINITY{};
        affinity->Group = number.Group;
        // The bit is the processor's number within its group, not the machine-wide index.
        affinity->Mask = KAFFINITY{1} << number.Number;
    }
    return true;
}

// Describes a granted message in agreement with messageTarget. Message 3 on a machine of eight
// processors gets vector 0x63 and address 0xFEE03000, the target processor standing from bit 12
// up.
ULONG StorPortAdapter::messageInformation(ULONG message, MESSAGE_INTERRUPT_INFORMATION* info) const {
    unsigned processor = 0;
    if (info == nullptr || !messageTarget(message, &processor, nullptr)) return STOR_STATUS_INVALID_PARAMETER;
    auto& m = machineImpl();
    *info = MESSAGE_INTERRUPT_INFORMATION{};
    info->MessageId = message;
    info->InterruptVector = 0x60 + message;
    info->MessageData = info->InterruptVector;
    info->MessageAddress.QuadPart = static_cast<LONGLONG>(0xFEE00000ull | uint64_t{processor} << 12);
    // Falls back to 8 while the adapter has no state to ask.
    info->InterruptLevel = extension_ != nullptr && m.adapter(extension_) ? m.adapter(extension_)->interruptIrql : 8;
    info->InterruptMode = Latched;
    return STOR_STATUS_SUCCESS;
}

// Checks and records the miniport's wishes for interrupt redirection. Nothing is redirected by it:
// messages go on to the processors that messageTarget names.
ULONG StorPortAdapter::initializePerformance(PERF_CONFIGURATION_DATA* data) {
    if (data == nullptr || data->Version == 0 || data->Size < offsetof(PERF_CONFIGURATION_DATA, DeviceNode)) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PerformanceRequest r;
    r.version = data->Version;
    r.flags = data->Flags;
    r.concurrentChannels = data->ConcurrentChannels;
    if (data->Flags & STOR_PERF_INTERRUPT_MESSAGE_RANGES) {
        r.firstMessage = data->FirstRedirectionMessageNumber;
        r.lastMessage = data->LastRedirectionMessageNumber;
        // The upper bound is tested only when messages were granted; without any there is no limit
        // to compare with.
        if (r.firstMessage > r.lastMessage || (grantedMessages() != 0 && r.lastMessage >= grantedMessages())) {
            return STOR_STATUS_INVALID_PARAMETER;
        }
    }
    // With locality asked for, StorPort tells where each redirected message goes.
    if ((data->Flags & STOR_PERF_ADV_CONFIG_LOCALITY) && data->Version >= 3 && data->Size >= sizeof *data &&
        data->MessageTargets != nullptr) {
        r.messageTargets = true;
        // MessageTargets is indexed by message number from 0, not from the first redirected
        // message. A range of 2 to 5 fills entries 0 to 5, so the miniport's array must reach the
        // last message. Without a range only entry 0 is filled.
        ULONG last = (data->Flags & STOR_PERF_INTERRUPT_MESSAGE_RANGES) ? r.lastMessage : 0;
        for (ULONG i = 0; i <= last && i < grantedMessages(); ++i) messageTarget(i, nullptr, &data->MessageTargets[i]);
    }
    performanceRequests.push_back(r);
    return STOR_STATUS_SUCCESS;
}

// Runs the miniport's routine on the processor that messageTarget gives, at the adapter's
// interrupt level. A message that was not granted, or comes when nothing is connected, is counted
// and dropped.
void StorPortAdapter::deliverMessage(unsigned message) {
    unsigned processor = 0;
    if (!interruptConnected_ || !messageTarget(message, &processor, nullptr)) {
        ++spuriousInterrupts;
        return;
    }
    auto* state = machineImpl().adapter(extension_);
    KIRQL irql = state != nullptr ? state->interruptIrql : 8;
    std::weak_ptr<bool> alive = alive_;
    machine_.interrupt(processor, irql, [this, alive, message] {
        auto a = alive.lock();
        if (!a || !*a) return;
        serviceInterrupt(message, false);
    });
}

// The line has no target of its own and goes to processor 0.
void StorPortAdapter::deliverLineInterrupt() {
    if (!interruptConnected_) {
        ++spuriousInterrupts;
        return;
    }
    auto* state = machineImpl().adapter(extension_);
    KIRQL irql = state != nullptr ? state->interruptIrql : 8;
    std::weak_ptr<bool> alive = alive_;
    machine_.interrupt(0, irql, [this, alive] {
        auto a = alive.lock();
        if (!a || !*a) return;
        serviceInterrupt(0, true);
    });
}

void StorPortAdapter::serviceInterrupt(unsigned message, bool line) {
    // Disconnected while the interrupt was on its way: nobody services it.
    if (!interruptConnected_) {
        ++spuriousInterrupts;
        return;
    }
    auto& m = machineImpl();
    AdapterState* state = m.adapter(extension_);
    auto routine = reinterpret_cast<PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE>(config_.HwMSInterruptRoutine);
    // By default all of an adapter's interrupts share one lock. Synchronisation mode 2 gives each
    // message its own, so two messages can be serviced at the same time; a line interrupt stays
    // with the shared lock.
    KSPIN_LOCK* lock = &state->interruptLock;
    if (!line && config_.InterruptSynchronizationMode == 2 && message < messageLocks_.size()) {
        lock = messageLocks_[message].get();
    }
    // A message goes to the message routine if the miniport set one, and otherwise to the ordinary
    // HwInterrupt.
    const bool messageRoutine = !line && routine != nullptr;
    acquireSpinLock(m, lock, messageRoutine ? "StorPort calling HwStorMessageSignaledInterruptRoutine" : "StorPort calling HwStorInterrupt",
                    nullptr);
    BOOLEAN claimed = 0;
    // Read with the lock held, as taking the lock sets the level at which the routine must return.
    const KIRQL interruptAt = m.scheduler->currentIrql();
    if (messageRoutine) {
        claimed = routine(extension_, message);
    } else if (registration_.data.HwInterrupt != nullptr) {
        claimed = registration_.data.HwInterrupt(extension_);
    }
    if (!m.stopped) returnedAt(m, interruptAt, messageRoutine ? "HwMSInterruptRoutine" : "HwInterrupt");
    releaseSpinLock(m, lock, "StorPort after the interrupt routine");
    m.scheduler->point();
    if (line) ++lineInterruptsServiced;
    else ++messagesServiced[message];
    // Counts routines that returned false, and also the case where the miniport has no routine at
    // all.
    if (!claimed) ++unclaimedInterrupts;
}

void StorPortAdapter::releaseResources() {
    auto& m = machineImpl();
    if (uncached_ != nullptr) {
        // Must be freed with the kind and size it was allocated with, which is why the size is
        // kept.
        m.poolFree(uncached_, "StorPort (uncached extension)", Allocation::Kind::Contiguous, uncachedBytes_);
        uncached_ = nullptr;
    }
}

// Takes the adapter away for good. Only a started or powered-down one is drained and sent the PnP
// removal; from the other states it goes straight to the release. A second call returns false.
bool StorPortAdapter::remove() {
    if (state_ == State::Removed) return false;
    if (state_ == State::Started || state_ == State::PoweredDown) {
        held_ = true;
        waitFor([this] { return sent_.empty(); });
        OwnSrb own(machine_);
        fillPnp(own.srb, StorRemoveDevice);
        sendControl(own.srb, own.completion());
    }
    // Before anything is freed, so that the report can still describe the SRBs.
    checkNothingOutstanding("remove");
    disconnectInterrupt();
    releaseResources();
    state_ = State::Removed;
    units_.clear();
    // Must come before the memory goes, as closeAdapter looks up the adapter's state by its
    // extension.
    closeAdapter(extension_, "removal");
    freeAdapterMemory();
    return !machine_.stopped();
}

void StorPortAdapter::freeAdapterMemory() {
    auto& m = machineImpl();
    // After a stop something is already wrong: what the adapter owned stays for the report.
    if (m.stopped) return;
    // Goes over all blocks, including those lent to requests that were never completed.
    for (void* p : allExtensions_) machine_.freeBuffer(p);
    allExtensions_.clear();
    freeExtensions_.clear();
    if (accessRanges_ != nullptr) {
        machine_.freeBuffer(accessRanges_);
        accessRanges_ = nullptr;
    }
    for (const auto& lock : messageLocks_) m.forgetLock(lock.get());
    messageLocks_.clear();
    // The device extension goes last, with the same checks as any freed pool: a DPC, timer's
    // DPC or lock inside it that is still queued or held is named here, and a late use by the
    // miniport (a DPC that runs after all, a notification) finds a freed block. The address
    // keeps naming the removed adapter for StorPort's own "after its removal" reports.
    if (extension_ != nullptr) {
        // The last moment at which a test can look into the extension.
        if (beforeExtensionFreed) beforeExtensionFreed(extension_);
        m.poolFree(extension_, "StorPort (removal of the adapter: its device extension)", Allocation::Kind::Adapter);
    }
}

// Moves the adapter between D0 and D3. Going down: hold, drain, units, the adapter's power
// request, then stop. Coming up is the reverse: restart, the power request, units, then release
// the queues. Returns false when the adapter is not in the state the change starts from.
bool StorPortAdapter::setPower(bool d0, LONG action) {
    if (d0 ? state_ != State::PoweredDown : state_ != State::Started) return false;
    OwnSrb own(machine_);
    auto* power = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(own.srb);
    power->Function = SRB_FUNCTION_POWER;
    power->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    power->DevicePowerState = d0 ? StorPowerDeviceD0 : StorPowerDeviceD3;
    power->PowerAction = d0 ? StorPowerActionNone : action;
    if (!d0) {
        // Ordinary requests submitted from now on stay queued over the whole sleep and go out when
        // held_ is cleared after the next D0.
        held_ = true;
        waitFor([this] { return sent_.empty(); });
        // The disk class powers its units down before their adapter goes.
        powerUnits(StorPowerDeviceD3, action);
        sendControl(own.srb, own.completion());
        if (supportedAdapterControl.size() > ScsiStopAdapter && supportedAdapterControl[ScsiStopAdapter]) {
            adapterControl(ScsiStopAdapter, nullptr);
        }
        state_ = State::PoweredDown;
    } else {
        if (supportedAdapterControl.size() > ScsiRestartAdapter && supportedAdapterControl[ScsiRestartAdapter]) {
            // The miniport has to be running again before it can handle the power request that
            // follows.
            adapterControl(ScsiRestartAdapter, nullptr);
        }
        sendControl(own.srb, own.completion());
        // Set while the queues are still held, so the adapter counts as started although its units
        // have no power yet.
        state_ = State::Started;
        // ...and up again once the adapter is back, when the disk class gets to it; what it
        // sends its units meanwhile waits for their D0.
        if (unitPowerUpDelay > 0) machine_.advance(unitPowerUpDelay);
        powerUnits(StorPowerDeviceD0, StorPowerActionNone);
        // Last, since a request sent earlier would reach a unit that has not been told of its D0.
        held_ = false;
        pump();
    }
    return !machine_.stopped();
}

void StorPortAdapter::powerUnits(LONG deviceState, LONG action) {
    // A miniport that did not claim unit power is not called, and nothing is recorded.
    if (supportedUnitControl.size() <= ScsiUnitPower || !supportedUnitControl[ScsiUnitPower]) return;
    for (const FoundUnit& u : units_) {
        if (machine_.stopped()) return;
        // The address and the power structure live on this stack, so the miniport may use them
        // only during the call.
        STOR_ADDRESS_BTL8 address{};
        address.Type = STOR_ADDRESS_TYPE_BTL8;
        address.AddressLength = 4;
        address.Path = u.address.path;
        address.Target = u.address.target;
        address.Lun = u.address.lun;
        STOR_UNIT_CONTROL_POWER power{};
        power.Address = reinterpret_cast<STOR_ADDRESS*>(&address);
        power.PowerAction = action;
        power.PowerState = static_cast<STOR_DEVICE_POWER_STATE>(deviceState);
        const SCSI_UNIT_CONTROL_STATUS status = unitControl(ScsiUnitPower, &power);
        // The miniport's answer is recorded but does not stop the walk over the units.
        unitPowerCalls.push_back({u.address, deviceState, action, status});
    }
}

// ---------------------------------------------------------------- requests

StorPortAdapter::Unit& StorPortAdapter::unit(UnitAddress a) {
    // Finds a unit's queue or makes it on first use. Entries are not removed while the adapter
    // lives, and ready_ relies on that, as it holds pointers to them.
    auto it = queues_.find(a);
    if (it == queues_.end()) {
        it = queues_.emplace(a, Unit{}).first;
        // An older configuration record ends before this field, so the length is tested first. The
        // depth applies only when the unit is made; a unit known from before a restart keeps the
        // depth it had.
        if (config_.Length > offsetof(PORT_CONFIGURATION_INFORMATION, InitialLunQueueDepth) &&
            config_.InitialLunQueueDepth != 0) {
            it->second.depth = config_.InitialLunQueueDepth;
        }
    }
    return it->second;
}

// Uses a map node kept from an earlier request where there is one, so steady I/O does not allocate
// for each request.
void StorPortAdapter::enterSent(SCSI_REQUEST_BLOCK* srb, const std::shared_ptr<Request>& r) {
    sentNodes_.put(sent_, srb, r);
}

// The iterator is dead afterwards and the map's hold on the record is dropped. A caller that still
// needs the record must take its own reference first, as requestComplete does.
void StorPortAdapter::leaveSent(SentMap::iterator it) {
    auto node = sent_.extract(it);
    node.mapped().reset();  // the request goes when its last holder lets go, as before
    sentNodes_.keep(std::move(node));
}

// Notes the SRB as completed, again with a kept node. If the set already holds it, the node goes
// back to the spares.
void StorPortAdapter::enterFinished(SCSI_REQUEST_BLOCK* srb) {
    auto node = finishedNodes_.take();
    if (node.empty()) {
        finished_.insert(srb);
        return;
    }
    node.value() = srb;
    auto result = finished_.insert(std::move(node));
    if (!result.inserted) finishedNodes_.keep(std::move(result.node));
}

void StorPortAdapter::leaveFinished(SCSI_REQUEST_BLOCK* srb) {
    auto it = finished_.find(srb);
    if (it != finished_.end()) finishedNodes_.keep(finished_.extract(it));
}

// Takes a request from a class driver. On an adapter that is removed or failed, done is called
// inside this very call with NO_DEVICE. In the other states the request is queued, and it waits
// there if the adapter is not started yet or is powered down.
void StorPortAdapter::submit(SCSI_REQUEST_BLOCK* srb, Completion done) {
    auto& m = machineImpl();
    if (state_ == State::Removed || state_ == State::SurpriseRemoved || state_ == State::Failed) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        if (done) done(srb);
        return;
    }
    if (sent_.count(srb) != 0) m.fail("storport", "an " + describe(srb) + " was submitted while still outstanding");
    // The SRB may be a reused one that completed before; its new completion must not be taken for
    // a second.
    leaveFinished(srb);
    auto r = takeRequest();
    r->srb = srb;
    r->done = std::move(done);
    // Decides whether the request may pass the holds in pump.
    r->control = isAdapterControlSrb(srb);
    enqueue(std::move(r), false);
    pump();
}

// If the wait gives up, the status returned is whatever stands in the SRB, PENDING for one the
// miniport still has. The caller must then keep the SRB alive, as a completion may still come.
UCHAR StorPortAdapter::submitAndWait(SCSI_REQUEST_BLOCK* srb) {
    auto done = std::make_shared<bool>(false);
    submit(srb, [done](SCSI_REQUEST_BLOCK*) { *done = true; });
    waitFor([&done] { return *done; });
    return srb->SrbStatus;
}

void StorPortAdapter::enqueue(std::shared_ptr<Request> r, bool atHead) {
    const UnitAddress a{r->srb->PathId, r->srb->TargetId, r->srb->Lun};
    Unit& u = unit(a);
    // Control requests and retries go to the head; a retry thereby keeps its place before later
    // requests to the same unit.
    if (atHead) {
        u.queue.push_front(std::move(r));
    } else {
        u.queue.push_back(std::move(r));
    }
    // ready_ is kept sorted by address and names a unit once, however many requests it has
    // waiting, so pump need not visit idle units.
    auto at = std::lower_bound(ready_.begin(), ready_.end(), a,
                               [](const std::pair<UnitAddress, Unit*>& e, const UnitAddress& x) { return e.first < x; });
    if (at == ready_.end() || at->first != a) ready_.insert(at, {a, &u});
}

// Sends what may go now. Each unit's queue is served in order and stops at the first request that
// cannot go. Whatever lifts a limit has to call this again: a completion, a resume, a ready call,
// a new depth or the end of a pause.
void StorPortAdapter::pump() {
    if (machine_.stopped()) return;
    // Finds the place after an address by searching, because an iterator into ready_ does not
    // survive an insertion or removal made meanwhile.
    const auto after = [this](const UnitAddress& a) {
        return std::upper_bound(ready_.begin(), ready_.end(), a,
                                [](const UnitAddress& x, const std::pair<UnitAddress, Unit*>& e) { return x < e.first; });
    };
    // Only units with waiting requests, in address order. A completion run from here may
    // pump again and change the list: the walk goes on from the next address after the unit
    // it served.
    auto it = ready_.begin();
    while (it != ready_.end()) {
        const UnitAddress address = it->first;
        Unit& u = *it->second;
        while (!u.queue.empty()) {
            auto& head = u.queue.front();
            // A control request ignores the holds, pauses and busy states, and also the unit's
            // depth.
            if (!head->control) {
                if (held_ || adapterPaused_ || adapterBusy_ || u.paused || u.busy || u.active >= u.depth) break;
            }
            // Copied before the pop, as head refers into the queue. The count raised here is
            // lowered again in finish.
            auto r = head;
            u.queue.pop_front();
            u.active++;
            r->extension = takeExtension();
            r->srb->SrbExtension = r->extension;
            r->srb->SrbStatus = SRB_STATUS_PENDING;
            // Noted before withholdMapping replaces DataBuffer, so the start and end of the
            // transfer are both reported with the caller's own address.
            r->sentData = r->srb->DataBuffer;
            r->sentBytes = r->srb->DataTransferLength;
            machineImpl().requestDataSent(r->sentData, r->sentBytes);
            withholdMapping(*r);
            // Seconds become units of 100 ns: the default of 10 gives a deadline 100,000,000 units
            // from now.
            ULONG timeout = r->srb->TimeOutValue != 0 ? r->srb->TimeOutValue : kDefaultTimeoutSeconds;
            r->deadline = machine_.now() + static_cast<int64_t>(timeout) * 10'000'000LL;
            r->resetSent = false;
            // Entered before the DPC is queued, because dispatch drops a request it does not find
            // in sent_.
            enterSent(r->srb, r);
            dispatch(std::move(r));
        }
        it = after(address);
        // Takes a drained unit off the list. Its entry, if it is still there, lies just before the
        // next address; the comparison covers the case where it has already gone.
        if (u.queue.empty()) {
            auto self = it;
            if (self != ready_.begin() && (--self)->first == address) it = ready_.erase(self);
        }
    }
    armWatchdog();
}

void StorPortAdapter::dispatch(std::shared_ptr<Request> r) {
    // BuildIo runs on any processor; StartIo under the adapter's start-I/O lock.
    unsigned processor = nextProcessor_++;
    machine_.queueDpc(processor, [this, r = std::move(r), alive = alive_] {
        if (!*alive) return;
        auto& m = machineImpl();
        const auto& data = registration_.data;
        SCSI_REQUEST_BLOCK* srb = r->srb;
        const KIRQL buildAt = m.scheduler->currentIrql();
        BOOLEAN go = data.HwBuildIo != nullptr ? data.HwBuildIo(extension_, srb) : 1;
        if (!m.stopped) returnedAt(m, buildAt, "HwBuildIo");
        // The request may have been completed, by the build routine or by another processor, and
        // its SRB may even carry a new request by now. Comparing the record as well as the SRB
        // catches both.
        if (m.stopped || !*alive || !go || sent_.count(srb) == 0 || sent_[srb] != r) return;
        // The lock allows one HwStartIo at a time and also keeps it apart from HwResetBus, which
        // runs under the same lock.
        KSPIN_LOCK* lock = &m.adapter(extension_)->startIoLock;
        acquireSpinLock(m, lock, "StorPort calling HwStorStartIo", nullptr);
        BOOLEAN started = data.HwStartIo(extension_, srb);
        if (!m.stopped) returnedAt(m, buildAt, "HwStartIo");
        releaseSpinLock(m, lock, "StorPort after HwStorStartIo");
        m.scheduler->point();
        if (m.stopped || !*alive) return;
        // A refused request that the miniport gave a status but did not complete: StorPort
        // finishes it with that status.
        auto it = sent_.find(srb);
        // The same double check as above, since the miniport may have completed the request while
        // it refused it.
        if (!started && it != sent_.end() && it->second == r && srb->SrbStatus != SRB_STATUS_PENDING) {
            requestComplete(srb);
        }
    });
}

// The miniport's side of a completion. It runs in whatever context the miniport called from, so it
// only undoes the sending and queues a DPC; the submitter's function runs later, in finish.
void StorPortAdapter::requestComplete(SCSI_REQUEST_BLOCK* srb) {
    auto& m = machineImpl();
    auto it = sent_.find(srb);
    if (it == sent_.end()) {
        // Tells a second completion from an SRB this adapter never had. Completions more than
        // kFinishedMemory back are forgotten and get the second message.
        if (srb != nullptr && finished_.count(srb) != 0) {
            m.fail("storport", "RequestComplete for " + describe(srb) + ", which was already completed");
        }
        m.fail("storport", "RequestComplete for SRB " + std::to_string(reinterpret_cast<uintptr_t>(srb)) +
                               ", which StorPort never sent to this adapter");
    }
    // Holds the record, since leaveSent drops the map's reference.
    auto r = it->second;
    leaveSent(it);
    // The caller's own DataBuffer must be back before anything else reads the SRB.
    restoreMapping(*r);
    m.requestDataDone(r->sentData, r->sentBytes);
    r->sentData = nullptr;
    m.srbExtensionCompleted(r->extension, registration_.data.SrbExtensionSize, SrbIdentity::of(srb));
    enterFinished(srb);
    finishedOrder_.push_back(srb);
    // A reused SRB can stand in this order more than once; leaveFinished does nothing for one no
    // longer in the set.
    if (finishedOrder_.size() > kFinishedMemory) {
        leaveFinished(finishedOrder_.front());
        finishedOrder_.pop_front();
    }
    // The miniport must set a final status before it completes a request.
    if (srb->SrbStatus == SRB_STATUS_PENDING) {
        m.fail("storport", "RequestComplete for " + describe(srb) + " with SrbStatus still PENDING");
    }
    completed++;
    if (polled()) {
        // The dump port's polling loop sees the completion; nothing else is queued.
        giveExtension(r->extension);
        r->extension = nullptr;
        return;
    }
    // The DPC hands its hold on the record to finish, which may then keep it for reuse.
    machine_.queueDpc(nextProcessor_++, [this, r = std::move(r), alive = alive_]() mutable {
        if (*alive) finish(std::move(r));
    });
}

// Ends a request at DPC level: frees its place in the unit, counts down busy states, then retries
// it or calls the submitter.
void StorPortAdapter::finish(std::shared_ptr<Request> r) {
    SCSI_REQUEST_BLOCK* srb = r->srb;
    UnitAddress a{srb->PathId, srb->TargetId, srb->Lun};
    Unit& u = unit(a);
    if (u.active > 0) u.active--;
    // After unitBusy with a count of 3, the third request to finish clears the state. The
    // adapter-wide count in the next line works the same way over all units.
    if (u.busy && u.busyRemaining > 0 && --u.busyRemaining == 0) u.busy = false;
    if (adapterBusy_ && adapterBusyRemaining_ > 0 && --adapterBusyRemaining_ == 0) adapterBusy_ = false;
    // Given back before a possible retry, which takes a new one when it is sent.
    giveExtension(r->extension);
    r->extension = nullptr;
    const UCHAR status = SRB_STATUS(srb->SrbStatus);
    if ((status == SRB_STATUS_BUSY || status == SRB_STATUS_NOT_POWERED) && r->retries < kBusyRetries &&
        state_ != State::Removed && state_ != State::SurpriseRemoved) {
        // Windows retries a busy unit a bounded number of times, paced, then fails the request.
        r->retries++;
        busyRetries++;
        // The same SRB will complete again after the retry.
        finished_.erase(srb);
        auto alive = alive_;
        // The request waits outside the queue for the delay and does not count as active, so
        // others may be sent to the unit meanwhile.
        machine_.scheduleHardwareEvent(machine_.now() + kBusyRetryDelay, [this, r, alive] {
            if (!*alive) return;
            enqueue(r, true);
            // The pump runs from a DPC and not in the hardware event itself.
            machine_.queueDpc(0, [this, alive] {
                if (*alive) pump();
            });
        });
        pump();
        return;
    }
    // The submitter may free or reuse the SRB here, so it is not touched after this call.
    if (r->done) r->done(srb);
    pump();
    // Gives up this function's hold on the record; it becomes a spare if nobody else has one.
    giveRequest(std::move(r));
}

void StorPortAdapter::completeAll(UnitAddress a, bool anyPath, bool anyTarget, bool anyLun, UCHAR status) {
    // Collected first, because requestComplete takes entries out of sent_ and would break the walk
    // over it.
    std::vector<SCSI_REQUEST_BLOCK*> hit;
    for (const auto& [srb, r] : sent_) {
        if ((anyPath || srb->PathId == a.path) && (anyTarget || srb->TargetId == a.target) &&
            (anyLun || srb->Lun == a.lun)) {
            hit.push_back(srb);
        }
    }
    for (auto* srb : hit) {
        srb->SrbStatus = status;
        requestComplete(srb);
    }
}

void StorPortAdapter::armWatchdog() {
    // At most one check is pending at a time, and none while nothing is outstanding, so an idle
    // machine has no endless chain of events. The dump port keeps its own limit in submitPolled.
    if (watchdogArmed_ || sent_.empty() || machine_.stopped() || polled()) return;
    watchdogArmed_ = true;
    auto alive = alive_;
    // 10,000,000 units of 100 ns: the deadlines are looked at once a second, so a time-out is
    // noticed up to a second late.
    machine_.scheduleHardwareEvent(machine_.now() + 10'000'000LL, [this, alive] {
        if (!*alive) return;
        watchdogArmed_ = false;
        watchdog();
    });
}

// Deals with overdue requests in two steps. The first lapse resets the bus and allows kResetHold
// more; a second lapse means that even the reset did not bring the request back, which is a
// violation.
void StorPortAdapter::watchdog() {
    auto& m = machineImpl();
    // A system that dumps has stopped: what the normal instance had outstanding never ends.
    if (m.dumping) return;
    const int64_t now = machine_.now();
    // A set, so that several overdue requests on one path cause a single reset.
    std::set<ULONG> resetPaths;
    for (auto& [srb, r] : sent_) {
        if (now < r->deadline) continue;
        if (!r->resetSent) {
            r->resetSent = true;
            r->deadline = now + kResetHold;
            resetPaths.insert(srb->PathId);
        } else {
            m.violation("storport", "the miniport never completed " + describe(srb) +
                                        ": its time-out passed and the bus reset after it did not complete it");
            return;
        }
    }
    auto alive = alive_;
    for (ULONG path : resetPaths) {
        busResets++;
        machine_.queueDpc(nextProcessor_++, [this, path, alive] {
            if (!*alive || registration_.data.HwResetBus == nullptr) return;
            auto& mi = machineImpl();
            // Under the start-I/O lock, so a reset does not run in the middle of HwStartIo.
            KSPIN_LOCK* lock = &mi.adapter(extension_)->startIoLock;
            acquireSpinLock(mi, lock, "StorPort calling HwStorResetBus", nullptr);
            const KIRQL resetAt = mi.scheduler->currentIrql();
            registration_.data.HwResetBus(extension_, path);
            if (!mi.stopped) returnedAt(mi, resetAt, "HwResetBus");
            releaseSpinLock(mi, lock, "StorPort after HwStorResetBus");
            mi.scheduler->point();
        });
    }
    armWatchdog();
}

// ---------------------------------------------------------------- unit and adapter queue control

bool StorPortAdapter::pauseUnit(UnitAddress a, ULONG seconds) {
    Unit& u = unit(a);
    u.paused = true;
    // Numbers the pauses, so that a timer acts only for its own. Paused for 10 s at time 0 and
    // again for 10 s at time 5, the unit ignores the first timer at 10 and resumes at 15.
    uint64_t generation = ++u.pauseGeneration;
    auto alive = alive_;
    machine_.scheduleHardwareEvent(machine_.now() + static_cast<int64_t>(seconds) * 10'000'000LL,
                                   [this, a, generation, alive] {
                                       if (!*alive) return;
                                       // Looked up again by address when the timer fires, rather
                                       // than kept as a reference from the pause.
                                       Unit& unitNow = unit(a);
                                       if (unitNow.pauseGeneration != generation || !unitNow.paused) return;
                                       unitNow.paused = false;
                                       machine_.queueDpc(0, [this, alive] {
                                           if (*alive) pump();
                                       });
                                   });
    return true;
}

bool StorPortAdapter::resumeUnit(UnitAddress a) {
    Unit& u = unit(a);
    u.paused = false;
    // Outdates the timer of the pause just ended, so it cannot cut a later pause short.
    u.pauseGeneration++;
    pump();
    return true;
}

bool StorPortAdapter::unitBusy(UnitAddress a, ULONG requestsToComplete) {
    Unit& u = unit(a);
    u.busy = true;
    // Never more than is outstanding, or the unit would wait for completions that cannot come:
    // asked for 10 with 4 active, it waits for 4. A count of 0 is taken as 1.
    u.busyRemaining = std::max<ULONG>(1, std::min(requestsToComplete, u.active));
    if (u.active == 0) u.busy = false;  // nothing outstanding could ever release it
    return true;
}

bool StorPortAdapter::unitReady(UnitAddress a) {
    Unit& u = unit(a);
    // Ends the busy state early, whatever the count still says.
    u.busy = false;
    u.busyRemaining = 0;
    pump();
    return true;
}

bool StorPortAdapter::setQueueDepth(UnitAddress a, ULONG depth) {
    // A depth of 0 would block the unit for good. A depth below the number now active recalls
    // nothing; no new request goes out until enough have finished.
    if (depth == 0) return false;
    unit(a).depth = depth;
    pump();
    return true;
}

// Asking makes the unit if it was not known, so the answer for a new address is its initial depth.
ULONG StorPortAdapter::queueDepth(UnitAddress a) { return unit(a).depth; }
bool StorPortAdapter::unitPaused(UnitAddress a) { return unit(a).paused; }

bool StorPortAdapter::adapterBusy(ULONG requestsToComplete) {
    // With nothing outstanding no completion could end the state, so it is not entered. The count
    // is limited in the same way as for a unit.
    adapterBusy_ = !sent_.empty();
    adapterBusyRemaining_ = std::max<ULONG>(1, std::min<ULONG>(requestsToComplete, static_cast<ULONG>(sent_.size())));
    return true;
}

bool StorPortAdapter::adapterReady() {
    // Clears the adapter-wide state only; a unit marked busy by itself stays so.
    adapterBusy_ = false;
    adapterBusyRemaining_ = 0;
    pump();
    return true;
}

bool StorPortAdapter::pauseAdapter(ULONG seconds) {
    adapterPaused_ = true;
    // The same numbering as for a unit's pause: a later pause or a resume outdates this timer.
    uint64_t generation = ++adapterPauseGeneration_;
    auto alive = alive_;
    machine_.scheduleHardwareEvent(machine_.now() + static_cast<int64_t>(seconds) * 10'000'000LL,
                                   [this, generation, alive] {
                                       if (!*alive || adapterPauseGeneration_ != generation) return;
                                       adapterPaused_ = false;
                                       machine_.queueDpc(0, [this, alive] {
                                           if (*alive) pump();
                                       });
                                   });
    return true;
}

bool StorPortAdapter::resumeAdapter() {
    adapterPaused_ = false;
    // Raised even when the adapter is not paused, which does no harm as it only outdates old
    // timers.
    adapterPauseGeneration_++;
    pump();
    return true;
}

// ---------------------------------------------------------------- memory

STOR_SCATTER_GATHER_LIST* StorPortAdapter::scatterGather(SCSI_REQUEST_BLOCK* srb) {
    // Splits the data into physical pieces at page borders and joins those that adjoin. The result
    // is stored in the request's record, which keeps it alive as long as the request.
    auto& m = machineImpl();
    auto it = sent_.find(srb);
    if (it == sent_.end()) {
        m.fail("storport", "StorPortGetScatterGatherList for " + describe(srb) + ", which is not outstanding");
    }
    Request& r = *it->second;
    if (srb->DataBuffer == nullptr || srb->DataTransferLength == 0) return nullptr;
    auto* base = static_cast<uint8_t*>(callerAddress(srb, srb->DataTransferLength));
    if (base == nullptr) {
        m.fail("buffer mapping", "StorPortGetScatterGatherList for " + describe(srb) + ": its DataBuffer " +
                                     describePointer(srb->DataBuffer) + " and length " +
                                     std::to_string(srb->DataTransferLength) +
                                     " leave the unmapped address StorPort gave for its data");
    }
    // A scratch vector shared by all calls of this adapter, kept for its capacity; the result is
    // copied out of it below.
    std::vector<STOR_SCATTER_GATHER_ELEMENT>& elements = sgScratch_;
    elements.clear();
    ULONG done = 0;
    while (done < srb->DataTransferLength) {
        uint8_t* p = base + done;
        // What is left of the page. 8192 bytes starting at page offset 0xF00 fall into pieces of
        // 256, 4096 and 3840.
        ULONG inPage = 4096 - static_cast<ULONG>(reinterpret_cast<uintptr_t>(p) & 4095);
        ULONG len = std::min(inPage, srb->DataTransferLength - done);
        uint64_t phys = machine_.physicalAddress(p);
        if (phys == 0) m.fail("dma", "StorPortGetScatterGatherList: the data buffer of " + describe(srb) +
                                         " is not simulated memory");
        // Physically adjoining pages become one longer element, so the miniport may see fewer
        // elements than pages.
        if (!elements.empty() &&
            static_cast<uint64_t>(elements.back().PhysicalAddress.QuadPart) + elements.back().Length == phys) {
            elements.back().Length += len;
        } else {
            STOR_SCATTER_GATHER_ELEMENT e{};
            e.PhysicalAddress.QuadPart = static_cast<LONGLONG>(phys);
            e.Length = len;
            elements.push_back(e);
        }
        done += len;
    }
    // Sized for exactly the elements found; a second call for the same request overwrites the
    // first list.
    r.sgList.assign(offsetof(STOR_SCATTER_GATHER_LIST, List) + elements.size() * sizeof(STOR_SCATTER_GATHER_ELEMENT),
                    0);
    auto* list = reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(r.sgList.data());
    list->NumberOfElements = static_cast<ULONG>(elements.size());
    std::memcpy(list->List, elements.data(), elements.size() * sizeof(STOR_SCATTER_GATHER_ELEMENT));
    return list;
}

namespace {
// The opcodes whose data the port may leave unmapped under two of the three MapBuffers settings.
bool isReadOrWrite(UCHAR opcode) {
    switch (opcode) {
    case SCSIOP_READ6: case SCSIOP_READ: case SCSIOP_READ12: case SCSIOP_READ16:
    case SCSIOP_WRITE6: case SCSIOP_WRITE: case SCSIOP_WRITE12: case SCSIOP_WRITE16:
        return true;
    default:
        return false;
    }
}
}  // namespace

bool StorPortAdapter::leavesUnmapped(const SCSI_REQUEST_BLOCK* srb) const {
    // The dump stack hands its miniport pages it mapped itself; an I/O control's data is the
    // system's own buffer. Only the data of SCSI requests comes from elsewhere.
    if (resources_.dumpMode != 0 || srb->Function != SRB_FUNCTION_EXECUTE_SCSI) return false;
    if (srb->DataBuffer == nullptr || srb->DataTransferLength == 0) return false;
    // With no buffers mapped, the data of any SCSI request is withheld. The other two settings are
    // treated alike: only reads and writes are withheld, while an INQUIRY, for example, stays
    // readable through DataBuffer. An unknown setting leaves everything mapped.
    switch (registration_.data.MapBuffers) {
    case STOR_MAP_NO_BUFFERS: return true;
    case STOR_MAP_ALL_BUFFERS:
    case STOR_MAP_NON_READ_WRITE_BUFFERS: return isReadOrWrite(srb->Cdb[0]);
    default: return false;
    }
}

// Swaps DataBuffer for an alias, so a miniport that uses the pointer directly, against its own
// registration, is found out. The text built here describes the request to the window.
void StorPortAdapter::withholdMapping(Request& r) {
    SCSI_REQUEST_BLOCK* srb = r.srb;
    if (!leavesUnmapped(srb)) return;
    std::ostringstream owner;
    owner << "the data (" << srb->DataTransferLength << " bytes) of " << describe(srb)
          << ", handed to a miniport that registered MapBuffers = " << unsigned(registration_.data.MapBuffers);
    void* unmapped = BufferWindow::instance().alias(srb->DataBuffer, srb->DataTransferLength, owner.str());
    if (unmapped == nullptr) return;  // the window is full: the request goes mapped
    // The caller's address is saved in the record and not in the SRB, which the miniport can
    // change.
    r.callerData = srb->DataBuffer;
    r.unmappedData = unmapped;
    srb->DataBuffer = unmapped;
}

void StorPortAdapter::restoreMapping(Request& r) {
    // Nothing was withheld, or it was restored already; clearing both fields below makes a second
    // call harmless.
    if (r.unmappedData == nullptr) return;
    BufferWindow::instance().release(r.unmappedData);
    // The caller gets its own address back, whatever the miniport left in the SRB.
    r.srb->DataBuffer = r.callerData;
    r.unmappedData = nullptr;
    r.callerData = nullptr;
}

// Turns an alias back into the real address and passes an ordinary pointer through. The length is
// checked with it: null means that the range leaves the alias. A length of 0 is looked up as one
// byte.
void* StorPortAdapter::callerAddress(const SCSI_REQUEST_BLOCK* srb, ULONG length) const {
    if (!BufferWindow::instance().inWindow(srb->DataBuffer)) return srb->DataBuffer;
    return BufferWindow::instance().resolve(srb->DataBuffer, length == 0 ? 1 : length);
}

// The output is cleared before the checks, so a miniport that ignores the status gets null and not
// an old pointer.
ULONG StorPortAdapter::systemAddress(SCSI_REQUEST_BLOCK* srb, void** address) {
    if (address == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    *address = nullptr;
    if (srb == nullptr || sent_.count(srb) == 0 || srb->DataBuffer == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    void* real = callerAddress(srb, srb->DataTransferLength);
    if (real == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    *address = real;
    return STOR_STATUS_SUCCESS;
}

void* StorPortAdapter::uncachedExtension(ULONG bytes) {
    auto& m = machineImpl();
    // The block belongs to the adapter's start-up; inFindAdapter_ is true only around
    // HwFindAdapter.
    if (!inFindAdapter_) m.fail("storport", "StorPortGetUncachedExtension outside find-adapter");
    // A second request gets the first block, whatever size it asks for. The block also outlives a
    // stop, so a restarted miniport is given the same one.
    if (uncached_ != nullptr) return uncached_;  // one per adapter, as documented
    void* p = m.contiguousAllocate(bytes, 0, 0xFFFFFFFFull, 0, extension_, "StorPortGetUncachedExtension", 0);
    if (p == nullptr) return nullptr;
    uncached_ = p;
    uncachedBytes_ = bytes;
    return p;
}

// ---------------------------------------------------------------- enumeration

void StorPortAdapter::busChange() {
    // A scan is running: it is asked to go round once more instead of starting a second. Several
    // changes during one scan lead to a single further one.
    if (enumerating_) {
        rescanWanted_ = true;
        return;
    }
    enumerating_ = true;
    auto alive = alive_;
    machine_.startThread(
        [this, alive] {
            while (*alive) {
                // Cleared before the scan, so a change that arrives during it is still seen
                // afterwards.
                rescanWanted_ = false;
                enumerate();
                if (!*alive || !rescanWanted_) break;
            }
            // start waits for this flag, so it falls only when no further scan is wanted.
            if (*alive) enumerating_ = false;
        },
        "storport-enumeration");
}

// Asks each target for its LUNs and each LUN for its inquiry data, and puts the new list in place
// only at the end. A scan that breaks off leaves the old list of units standing.
void StorPortAdapter::enumerate() {
    enumerations++;
    auto alive = alive_;
    std::vector<FoundUnit> found;
    // One request at a time, waited on at PASSIVE_LEVEL as StorPort's enumeration thread does.
    auto send = [this, alive](OwnSrb& own) -> bool {
        // The event and the SRB's memory go with the request: a wait that gives up leaves both
        // to a completion that may still come.
        auto event = std::make_shared<KEVENT>();
        // A notification event stays signalled, so it does not matter whether the completion comes
        // before or after the wait begins.
        KeInitializeEvent(event.get(), NotificationEvent, 0);
        submit(own.srb, own.completion([event](SCSI_REQUEST_BLOCK*) { KeSetEvent(event.get(), 0, 0); }));
        KeWaitForSingleObject(event.get(), Executive, KernelMode, 0, nullptr);
        // The adapter may have been destroyed during the wait, so alive is tested before the
        // result counts.
        return *alive && SRB_STATUS(own.srb->SrbStatus) == SRB_STATUS_SUCCESS;
    };
    auto inquiry = [&](UnitAddress a, INQUIRYDATA* out) -> UCHAR {
        OwnSrb own(machine_, sizeof(INQUIRYDATA));
        own.srb->PathId = a.path;
        own.srb->TargetId = a.target;
        own.srb->Lun = a.lun;
        own.srb->CdbLength = 6;
        own.srb->Cdb[0] = SCSIOP_INQUIRY;
        own.srb->Cdb[4] = sizeof(INQUIRYDATA);
        bool ok = send(own);
        // The output is filled only on success; the caller looks at the returned status first.
        if (ok) std::memcpy(out, own.data, sizeof(INQUIRYDATA));
        return SRB_STATUS(own.srb->SrbStatus);
    };
    // Read from the configuration after find-adapter, so the miniport's own limits bound the scan.
    const unsigned buses = config_.NumberOfBuses;
    const unsigned targets = config_.MaximumNumberOfTargets;
    const unsigned luns = config_.MaximumNumberOfLogicalUnits;
    for (unsigned path = 0; path < buses && *alive; ++path) {
        for (unsigned target = 0; target < targets && *alive; ++target) {
            // A stop, power-down or removal ends the scan at the next target.
            if (state_ != State::Started) return;
            UnitAddress a0{uint8_t(path), uint8_t(target), 0};
            std::vector<uint8_t> lunList;
            // Room for the 8-byte header and 256 entries of 8 bytes, 2056 bytes in all.
            OwnSrb report(machine_, 8 + 8 * 256);
            report.srb->PathId = a0.path;
            report.srb->TargetId = a0.target;
            report.srb->CdbLength = 12;
            report.srb->Cdb[0] = SCSIOP_REPORT_LUNS;
            const ULONG allocation = 8 + 8 * 256;
            // The allocation length goes in big-endian order: 2056 is 0x808, so the four bytes are
            // 0, 0, 8 and 8.
            report.srb->Cdb[6] = uint8_t(allocation >> 24);
            report.srb->Cdb[7] = uint8_t(allocation >> 16);
            report.srb->Cdb[8] = uint8_t(allocation >> 8);
            report.srb->Cdb[9] = uint8_t(allocation);
            bool reported = send(report);
            if (!*alive) return;
            UCHAR status = SRB_STATUS(report.srb->SrbStatus);
            if (status == SRB_STATUS_INVALID_PATH_ID || status == SRB_STATUS_INVALID_TARGET_ID || status == SRB_STATUS_SELECTION_TIMEOUT ||
                status == SRB_STATUS_NO_DEVICE) {
                // No LUN 0 to report for its target: probe the other LUNs one by one.
                for (unsigned lun = 1; lun < std::min(luns, 8u); ++lun) lunList.push_back(uint8_t(lun));
            } else if (reported) {
                const auto* d = static_cast<const uint8_t*>(report.data);
                // The list length is big-endian as well and does not count the header.
                uint32_t bytes = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
                // Limited to what was really transferred, so a device that claims more does not
                // make the loop read beyond its answer.
                bytes = std::min<uint32_t>(bytes, report.srb->DataTransferLength >= 8
                                                      ? report.srb->DataTransferLength - 8
                                                      : 0);
                // Entry n starts at byte 8 + 8n. Two LUNs give a length of 16, and their numbers
                // are read from bytes 9 and 17. LUNs at or above the configured maximum are
                // dropped.
                for (uint32_t off = 0; off + 8 <= bytes; off += 8) {
                    // Peripheral device addressing: the LUN in the second byte.
                    if ((d[8 + off] & 0xC0) == 0 && d[8 + off + 1] < luns) lunList.push_back(d[8 + off + 1]);
                }
            } else {
                // The target is there but could not give a list, so its first LUNs are probed one
                // by one, this time with LUN 0.
                for (unsigned lun = 0; lun < std::min(luns, 8u); ++lun) lunList.push_back(uint8_t(lun));
            }
            for (uint8_t lun : lunList) {
                FoundUnit unitFound;
                unitFound.address = {uint8_t(path), uint8_t(target), lun};
                // A LUN that does not answer is left out and the scan goes on.
                if (inquiry(unitFound.address, &unitFound.inquiry) != SRB_STATUS_SUCCESS) continue;
                // The top three bits of the first inquiry byte are not zero when no unit is
                // connected at this LUN.
                if ((unitFound.inquiry.DeviceType >> 5) != 0) continue;  // no device behind this LUN
                found.push_back(unitFound);
            }
        }
    }
    if (!*alive) return;
    units_ = found;
    // Called after each full scan, even when the units are the same as before.
    if (onUnitsChanged) onUnitsChanged(units_);
}

}  // namespace hbxos
