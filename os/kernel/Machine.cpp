/*
 * Backs the public Machine calls with one Impl, which holds the configuration, simulated memory,
 * scheduler, adapters, pool counters and recorded violations. The constructor builds the Impl and
 * publishes it through two globals, so platform routines called without a machine argument can
 * find it; the destructor reports, stops the scheduler and then withdraws them. Work enters as
 * threads, DPCs, interrupts or timed hardware events handed to the scheduler, and runs when a
 * driving call such as runUntil passes control on. Problems end up in the violation list, and the
 * first one that goes through Impl::violation stops the machine for good.
 */
#include "os/kernel/Machine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "os/kernel/MachineImpl.h"

// Set from config.safeBoot when a machine is built and put back to 0 when it goes, so one test's
// safe boot does not carry over to the next machine.
ULONG InitSafeBootMode = 0;

namespace hbxos {

// Every platform routine the driver image may import, so that a program linking
// the stand-in's static library exports them all (see PlatformExports.cpp).
extern const void* const kPlatformExports[];

namespace {
// Set once the Impl is complete, so Machine::current() is still null while the Impl constructor
// runs.
Machine* g_current = nullptr;
// adapterTimer returns a reference, so its answer for an unknown adapter needs an object that
// outlives the call.
const AdapterTimer kNoTimer{};
}  // namespace

Machine::Impl* g_machineImpl = nullptr;

// Aborts instead of recording a violation, because without a machine there is no list to record it
// in.
void noMachine() {
    std::fprintf(stderr, "hbxos: a platform routine was called with no simulated machine\n");
    std::abort();
}

// ---------------------------------------------------------------- Impl

Machine::Impl::Impl(Machine& o, MachineConfig cfg) : owner(o), config(std::move(cfg)) {
    // Reads config, not cfg, which was moved from in the initialiser list.
    memory = std::make_unique<PhysicalMemory>(config.memoryBytes, config.seed);
    // Must come before the resizes below, which take the processor count from the scheduler and
    // not from config.processors, a value that counts only when no topology is given.
    scheduler = std::make_unique<Scheduler>(*this, config);
    runningWork.resize(scheduler->processorCount());
    // Room for a DPC and the interrupts nested over it, made here rather than on the DPC
    // stack beneath them.
    for (auto& running : runningWork) running.reserve(8);
    stallBursts.resize(scheduler->processorCount());
    pollSpins.resize(scheduler->processorCount());
    // HBX_SPECIAL_POOL=0: the memory checks off (red zones, quarantine, DMA ownership, SRB
    // extensions), for a stage that measures what they cost.
    if (const char* pool = std::getenv("HBX_SPECIAL_POOL"); pool != nullptr && std::strcmp(pool, "0") == 0) {
        // Reached for the exact text "0" alone; with the variable unset or holding anything else,
        // the verifier keeps its defaults.
        verifier.specialPool = false;
        verifier.checkDmaOwnership = false;
        verifier.checkSrbExtensions = false;
    }
}

Machine::Impl::~Impl() = default;

// Returns to its caller, unlike fail. Later violations are still added to the list, but stopReason
// keeps the text of the first.
void Machine::Impl::violation(const std::string& kind, const std::string& message) {
    violations.push_back({kind, message});
    if (!stopped) {
        stopped = true;
        stopReason = "[" + kind + "] " + message;
    }
}

// For activities that must not go on: after recording, the caller is parked and does not get
// control back, so code after a fail call may rely on the checked condition.
void Machine::Impl::fail(const std::string& kind, const std::string& message) {
    violation(kind, message);
    scheduler->parkStopped();
}

void Machine::Impl::requireIrqlAtMost(KIRQL max, const char* routine, const char* kind) {
    KIRQL irql = scheduler->currentIrql();
    if (irql > max) {
        fail(kind, std::string(routine) + " called at IRQL " + std::to_string(irql) + " (" +
                       scheduler->current()->name + "); it requires IRQL <= " + std::to_string(max));
    }
}

// Takes the lowest byte first, the order the tag has in little-endian memory: 0x64636261 gives
// 'abcd' (0x64636261). Unprintable bytes show as dots, and the hex form keeps the exact value.
std::string Machine::Impl::tagText(uint32_t tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += std::isprint(static_cast<unsigned char>(c)) ? c : '.';
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", tag);
    return "'" + s + "' (" + hex + ")";
}

// Uses the pointer purely as a lookup key and never reads through it, so an owner whose memory is
// already freed can still be described.
std::string Machine::Impl::describeOwner(void* o) const {
    std::ostringstream s;
    s << o;
    auto it = adapters.find(o);
    if (it != adapters.end()) s << " (adapter #" << it->second.index << ")";
    return s.str();
}

bool Machine::Impl::injectFailure(uint64_t bytes, uint32_t tag) {
    // Counts down on each call: failNth = 3 becomes 2, then 1, and the third call reaches 0 and
    // fails. As 0 also means off, the fault fires once.
    if (faults.failNth != 0 && --faults.failNth == 0) return true;
    if (faults.failTag != 0 && faults.failTag == tag) return true;
    // Reaching the budget exactly is allowed: with 900 live bytes and a budget of 1000, a request
    // for 100 passes and one for 101 fails.
    if (faults.byteBudget != 0 && stats.liveBytes + bytes > faults.byteBudget) return true;
    return false;
}

std::vector<Violation> Machine::Impl::leaks() const {
    std::vector<Violation> out;
    for (const auto& [addr, a] : live) {
        // Buffer and Adapter blocks belong to whoever drives the machine, not to the driver, so
        // they are not leaks. Blocks already marked as reported are passed over too.
        if ((a.kind != Allocation::Kind::Pool && a.kind != Allocation::Kind::Contiguous) || a.leakReported) continue;
        std::ostringstream m;
        m << (a.kind == Allocation::Kind::Pool ? "pool" : "contiguous memory") << " leaked: " << a.bytes
          << " bytes at " << reinterpret_cast<void*>(addr) << " tag " << tagText(a.tag) << " owner "
          << describeOwner(a.owner);
        out.push_back({"pool", m.str()});
    }
    return out;
}

// Uses find because operator[] would create an adapter for any unknown pointer passed in.
AdapterState* Machine::Impl::adapter(void* ext) {
    auto it = adapters.find(ext);
    return it == adapters.end() ? nullptr : &it->second;
}

void Machine::Impl::fireAdapterTimer(void* ext, uint64_t generation) {
    AdapterState* a = adapter(ext);
    // A generation that no longer matches marks a firing left over from an earlier request; it
    // must not run the routine on behalf of the newer one.
    if (a == nullptr || a->timerGeneration != generation || !a->timer.armed || a->closedBy != nullptr) return;
    // Cleared before the routine runs, so that a timer armed again from inside it is not wiped out
    // afterwards.
    a->timer.armed = false;
    // StorPort calls the timer routine as it calls StartIo: under the adapter's StartIo lock.
    acquireSpinLock(*this, &a->startIoLock, "StorPort calling HwStorTimer", nullptr);
    // Read after the lock is taken, since the routine must come back at the IRQL it was entered
    // with, not the one from before the lock.
    const KIRQL calledAt = scheduler->currentIrql();
    a->timer.routine(ext);
    // Named as the miniport's timer routine, not as the DPC StorPort ran it in.
    if (!stopped && scheduler->currentIrql() != calledAt) {
        fail("irql", "HwStorTimer returned at IRQL " + std::to_string(scheduler->currentIrql()) + " in " + activityName() +
                         "; StorPort called it at IRQL " + std::to_string(calledAt));
    }
    releaseSpinLock(*this, &a->startIoLock, "StorPort after HwStorTimer");
}

HANDLE Machine::Impl::newHandle(HandleEntry entry) {
    // Successive handles lie 4 apart, leaving the two low bits clear: counter values 0 and 1 give
    // 0x80000004 and 0x80000008.
    uintptr_t h = 0x80000004u + 4 * nextHandle++;
    handles[h] = std::move(entry);
    return reinterpret_cast<HANDLE>(h);
}

// Numbers a DPC the first time it is asked about. Names then follow the order of use and not host
// addresses, which could differ between runs with the same seed.
unsigned Machine::Impl::dpcId(KDPC* dpc) {
    auto it = dpcIds.find(dpc);
    if (it == dpcIds.end()) it = dpcIds.emplace(dpc, nextDpcId++).first;
    return it->second;
}

std::string Machine::Impl::dpcName(KDPC* dpc) { return "dpc#" + std::to_string(dpcId(dpc)); }

// ---------------------------------------------------------------- Machine

Machine::Machine(MachineConfig config) {
    if (g_current != nullptr) {
        std::fprintf(stderr, "hbxos: only one simulated machine may exist at a time\n");
        std::abort();
    }
    // Keeps every platform routine in the program (the driver image imports them).
    const void* const* volatile anchor = kPlatformExports;
    (void)anchor;
    impl_ = std::make_unique<Impl>(*this, std::move(config));
    g_current = this;
    g_machineImpl = impl_.get();
    // Taken from the Impl's copy, because the config parameter has been moved from by now.
    InitSafeBootMode = impl_->config.safeBoot ? 1 : 0;
}

Machine::~Machine() {
    Impl& m = *impl_;
    // Findings go to stderr, as the violation list is about to disappear. Skipped when checkLeaks
    // has already reported them, or when the machine stopped and its activities were cut off with
    // blocks still in hand.
    if (!m.leaksReported && !m.stopped) {
        for (const auto& v : m.sweepLiveRedZones()) std::fprintf(stderr, "hbxos: [%s] %s\n", v.kind.c_str(), v.message.c_str());
        for (const auto& v : m.leaks()) std::fprintf(stderr, "hbxos: [%s] %s\n", v.kind.c_str(), v.message.c_str());
    }
    // Does not depend on leaksReported: a freed block may have been written to after checkLeaks
    // looked.
    if (!m.stopped) {
        for (const auto& v : m.sweepQuarantine()) {
            std::fprintf(stderr, "hbxos: [%s] %s\n", v.kind.c_str(), v.message.c_str());
        }
    }
    // The scheduler goes first, while g_machineImpl and the rest of the Impl still exist for
    // anything that runs during its shutdown.
    m.scheduler->shutdown();
    m.scheduler.reset();
    g_machineImpl = nullptr;
    impl_.reset();
    g_current = nullptr;
    InitSafeBootMode = 0;
}

Machine* Machine::current() { return g_current; }
const MachineConfig& Machine::config() const { return impl_->config; }

void Machine::startThread(std::function<void()> fn, std::string name) {
    impl_->scheduler->createThread(std::move(fn), std::move(name));
}

std::vector<std::string> Machine::liveThreads() const {
    std::vector<std::string> out;
    for (const Context* c : impl_->scheduler->contexts()) {
        if (c->kind == ContextKind::System && c->state != ContextState::Finished) out.push_back(c->name);
    }
    return out;
}

void Machine::queueDpc(unsigned processor, Callback fn) {
    Impl& m = *impl_;
    Work w;
    w.kind = Work::Kind::Function;
    w.irql = DISPATCH_LEVEL;
    w.fn = std::move(fn);
    // Shares its counter with interrupt(), so a DPC and an interrupt queued one after the other
    // get consecutive numbers. The -1 stands where an interrupt's name carries its IRQL.
    w.name = WorkName{"dpcfn#", m.nextWorkId++, -1};
    // Processor numbers wrap: with 4 processors, 5 means processor 1.
    m.scheduler->queueWork(processor % m.scheduler->processorCount(), std::move(w));
}

void Machine::interrupt(unsigned processor, KIRQL irql, Callback fn) {
    Impl& m = *impl_;
    Work w;
    w.kind = Work::Kind::Function;
    w.irql = irql;
    w.fn = std::move(fn);
    w.name = WorkName{"isr#", m.nextWorkId++, irql};
    m.scheduler->queueInterrupt(processor % m.scheduler->processorCount(), std::move(w));
}

// The time is absolute, not a delay: an event 1 ms from now needs now() + 10000.
void Machine::scheduleHardwareEvent(int64_t at100ns, Callback fn) {
    TimedEntry e;
    e.kind = TimedEntry::Kind::Hardware;
    e.fn = std::move(fn);
    impl_->scheduler->addTimed(at100ns, std::move(e));
}

namespace {
// Saturates instead of overflowing. The default limit of INT64_MAX would overflow as soon as the
// clock had left 0; here it yields INT64_MAX, in effect no deadline.
int64_t deadlineFrom(int64_t now, int64_t limit) { return limit > INT64_MAX - now ? INT64_MAX : now + limit; }
}  // namespace

bool Machine::runUntilIdle(int64_t limit100ns) {
    Scheduler& s = *impl_->scheduler;
    // The scheduler's result 0 means it went idle and 1 that the predicate held; any other result
    // makes both callers return false.
    return s.runUntil(nullptr, deadlineFrom(s.now(), limit100ns)) == 0;
}

bool Machine::runUntil(const std::function<bool()>& pred, int64_t limit100ns) {
    Scheduler& s = *impl_->scheduler;
    // Checked first, so a condition that already holds costs no virtual time and lets no other
    // activity run.
    if (pred()) return true;
    return s.runUntil(&pred, deadlineFrom(s.now(), limit100ns)) == 1;
}

void Machine::advance(int64_t delta100ns) {
    Scheduler& s = *impl_->scheduler;
    int64_t target = deadlineFrom(s.now(), delta100ns);
    s.runUntil(nullptr, target);
    // runUntil leaves the clock at the last thing it ran. From 100 with a delta of 50 and one
    // event at 120, this covers the rest up to 150. The comparison keeps the clock from going back
    // if a clock read carried it past the target.
    if (!impl_->stopped && s.now() < target) s.advanceTo(target);
}

int64_t Machine::now() const { return impl_->scheduler->now(); }

const std::vector<Violation>& Machine::violations() const { return impl_->violations; }
// Empties the list only; a stopped machine stays stopped and keeps its stopReason. clearBugCheck
// is limited in the same way.
void Machine::clearViolations() { impl_->violations.clear(); }
std::optional<BugCheckInfo> Machine::bugCheck() const { return impl_->bugCheck; }
void Machine::clearBugCheck() { impl_->bugCheck.reset(); }
bool Machine::stopped() const { return impl_->stopped; }
const std::vector<std::string>& Machine::scheduleTrace() const { return impl_->scheduler->scheduleTrace(); }
ScheduleStats Machine::scheduleStats() const { return impl_->scheduler->stats(); }

std::vector<Violation> Machine::checkLeaks() {
    Impl& m = *impl_;
    m.leaksReported = true;
    // A block written over is named as such before any leak of it.
    auto found = m.sweepLiveRedZones();
    for (auto& v : m.leaks()) found.push_back(std::move(v));
    for (auto& v : m.sweepQuarantine()) found.push_back(std::move(v));
    // Appended directly and not through violation(), so finding leaks does not stop the machine. A
    // second call adds whatever it finds to the list again.
    for (const auto& v : found) m.violations.push_back(v);
    return found;
}

void Machine::releaseQuarantine() { impl_->evictQuarantine(0); }

bool Machine::runGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const MachineStopped&) {
        return false;
    }
    // fn can return normally on a stopped machine, for instance when violation() recorded a
    // problem without throwing, so a normal return alone does not prove success.
    return !impl_->stopped;
}

void Machine::callOnKernelStack(const std::function<void()>& fn) { impl_->scheduler->runOnTestStack(fn); }

void Machine::onBugCheck(std::function<void()> callback) { impl_->bugCheckCallbacks.push_back(std::move(callback)); }

void Machine::beginDump() { impl_->dumping = true; }

void* Machine::allocateContiguousBuffer(size_t bytes) {
    Impl& m = *impl_;
    void* p = m.contiguousAllocate(bytes, 0, 0x7FFFFFFF, 0, nullptr, "Machine::allocateContiguousBuffer", 0);
    // As a Buffer the block is left out of leaks() and accepted by freeBuffer, which turns away
    // other kinds.
    if (p != nullptr) m.live[reinterpret_cast<uintptr_t>(p)].kind = Allocation::Kind::Buffer;
    return p;
}
bool Machine::dumping() const { return impl_->dumping; }

void Machine::Impl::forbidWhileDumping(const char* routine) {
    if (dumping) {
        fail("dump", std::string(routine) +
                         " called while the dump stack writes: the crash-dump instance polls and takes no locks, "
                         "DPCs, timers, waits, threads or work items");
    }
}

PoolStats Machine::poolStats() const { return impl_->stats; }
// Hands out the live settings: a change applies from the next injectFailure call, and failNth
// reads as the count still to go.
PoolFaults& Machine::poolFaults() { return impl_->faults; }

uint64_t Machine::poolBytesOwnedBy(void* owner) const {
    auto it = impl_->ownerBytes.find(owner);
    return it == impl_->ownerBytes.end() ? 0 : it->second;
}

void* Machine::allocateUnfilledBuffer(size_t bytes, size_t alignment) {
    return impl_->poolAllocate(bytes, 0, nullptr, Allocation::Kind::Buffer, "Machine::allocateBuffer", alignment);
}

void* Machine::allocateBuffer(size_t bytes, size_t alignment) {
    // Pages of the arena never handed out read zero already: writing zeros there would
    // only fault them in (a test's buffers of many megabytes).
    const void* fresh = impl_->memory->freshFrom();
    // Must follow the reading of fresh: allocating can move that boundary, and a later reading
    // would already count this block as handed out.
    void* p = allocateUnfilledBuffer(bytes, alignment);
    if (p != nullptr) impl_->memory->fill(p, bytes, 0, fresh);
    return p;
}

void* Machine::allocateRequestBuffer(size_t bytes, size_t alignment, bool zeroed) {
    void* p = impl_->poolAllocate(bytes, 0, nullptr, Allocation::Kind::Buffer, "Machine::allocateRequestBuffer", alignment,
                                  true);
    if (p != nullptr && zeroed) std::memset(p, 0, bytes);
    return p;
}

void Machine::freeBuffer(void* p) {
    Impl& m = *impl_;
    auto it = m.live.find(reinterpret_cast<uintptr_t>(p));
    // Only the start address of a live Buffer is released. An address inside a block, or one of
    // the driver's pool blocks, is ignored without a report.
    if (it == m.live.end() || it->second.kind != Allocation::Kind::Buffer) return;
    m.releaseBlock(it, "Machine::freeBuffer");
}

bool Machine::isSimulatedMemory(const void* p, size_t bytes) const { return impl_->memory->contains(p, bytes); }

uint64_t Machine::physicalAddress(const void* p) const {
    uint64_t phys = 0;
    // 0 can serve as "not simulated memory" because the first megabyte is never handed out.
    return impl_->memory->physicalOf(p, &phys) ? phys : 0;
}

void* Machine::dmaPointer(uint64_t physical, size_t bytes, const char* device) {
    Impl& m = *impl_;
    void* p = m.memory->hostOf(physical, bytes);
    if (p == nullptr) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "DMA by %s to physical 0x%llx (+%zu bytes) outside simulated memory", device,
                      static_cast<unsigned long long>(physical), bytes);
        // Uses violation() and not fail(), because the caller is a device model, not a driver
        // activity to park; it gets null back and has to check for it.
        m.violation("dma", buf);
        return p;
    }
    std::string why;
    if (!m.dmaOwned(physical, bytes, &why)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "DMA by %s to physical 0x%llx (+%zu bytes) outside the driver's live memory: ",
                      device, static_cast<unsigned long long>(physical), bytes);
        m.violation("dma", buf + why);
        // The device goes on with its transfer until the machine stops; it lands nowhere.
        m.dmaSink.assign(bytes, 0);
        // One sink serves all refused transfers, so this pointer holds only until the next one
        // refills the sink.
        return m.dmaSink.data();
    }
    return p;
}

int Machine::physicalMemoryFd() const { return impl_->memory->fd(); }

uint64_t Machine::registerStaticMemory(void* p, size_t bytes) { return impl_->memory->registerHostRange(p, bytes); }
void Machine::unregisterStaticMemory(void* p) { impl_->memory->unregisterHostRange(p); }

// Charged like a clock read, so a driver loop that polls a register lets time pass and hardware
// events arrive.
void Machine::registerAccess() { clockRead(*impl_); }

void* Machine::createAdapter(size_t extensionBytes) {
    Impl& m = *impl_;
    // At least one byte, so that an extension of size 0 still has an address of its own to serve
    // as the key in adapters.
    void* ext = m.poolAllocate(std::max<size_t>(extensionBytes, 1), 0, nullptr, Allocation::Kind::Adapter, "Machine::createAdapter");
    // A removed adapter's freed extension may come back as this one: its state goes with it.
    if (auto old = m.adapters.find(ext); old != m.adapters.end()) {
        // Locks are known by address, so their records must go before the erase destroys the state
        // that holds them; otherwise the new adapter's locks could inherit old history.
        m.forgetLock(&old->second.startIoLock);
        m.forgetLock(&old->second.interruptLock);
        for (const auto& [dpc, lock] : old->second.dpcLocks) m.forgetLock(lock.get());
        m.adapters.erase(old);
    }
    AdapterState& a = m.adapters[ext];
    // Indexes are not reused, so reports can tell two adapters apart even when the second got the
    // first one's address.
    a.index = m.adapterCount++;
    a.extensionBytes = extensionBytes;
    const std::string adapterName = "adapter #" + std::to_string(a.index);
    m.labelLock(&a.startIoLock, LockLabel{"StartIo lock of " + adapterName, StartIoLock, ext});
    m.labelLock(&a.interruptLock, LockLabel{"interrupt lock of " + adapterName, InterruptLock, ext});
    return ext;
}

// Refers to the live state, so later arming or firing shows through a reference already held.
const AdapterTimer& Machine::adapterTimer(void* hwDeviceExtension) const {
    auto it = impl_->adapters.find(hwDeviceExtension);
    return it == impl_->adapters.end() ? kNoTimer : it->second.timer;
}

void Machine::setAdapterInterruptIrql(void* hwDeviceExtension, KIRQL irql) {
    if (AdapterState* a = impl_->adapter(hwDeviceExtension)) a->interruptIrql = irql;
}

void Machine::addRegistryKey(const std::string& path) {
    std::string lower = path;
    // Keys are stored in lower case, so a lookup has to fold its path the same way. The unsigned
    // char cast matters because tolower is undefined for negative char values.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    impl_->registryKeys.push_back(lower);
}

}  // namespace hbxos
