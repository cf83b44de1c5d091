// Time, processors, memory translation, registry and bug checks on the
// simulated machine.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <sstream>

#include "nt/kernel.h"
#include "os/hal/BufferWindow.h"
#include "os/kernel/MachineImpl.h"

using hbxos::Machine;
using hbxos::machineImpl;
using hbxos::Processor;
using hbxos::Scheduler;

namespace {

// Each clock read costs a little virtual time, so code that polls the clock
// always gets somewhere, and lets due hardware make progress.
constexpr int64_t kClockReadCost = 1;

// A clock read or register access moves the clock by its cost, or further when it continues a
// spin (the scheduler skips ahead); what it skipped is returned.
int64_t skippingRead(Machine::Impl& m, int64_t* t) {
    // busyRead reports only the new time, so the old one is kept: with 100 before and 151 after, a
    // cost of 1 leaves 50 skipped.
    const int64_t before = m.scheduler->now();
    *t = m.scheduler->busyRead(kClockReadCost);
    return *t - before - kClockReadCost;
}

// At DISPATCH_LEVEL or above the skip is a wait the stall rule counts once the spin shows
// itself a poll.
int64_t readClock(Machine::Impl& m, const char* routine) {
    int64_t t = 0;
    const int64_t skipped = skippingRead(m, &t);
    if (m.scheduler->currentIrql() >= DISPATCH_LEVEL) {
        m.notePolling(Machine::Impl::Access::Clock, 0, 0, skipped, routine);
    }
    return t;
}

}  // namespace

namespace hbxos {
// Costs the same as a clock query, but the skipped time is dropped and never reaches notePolling,
// whatever the IRQL.
void clockRead(Machine::Impl& m) { m.scheduler->busyRead(kClockReadCost); }

// Hands the skipped time to the caller and notes no poll itself; zero means the clock moved by
// just its cost.
int64_t registerClockMove(Machine::Impl& m) {
    int64_t t = 0;
    return skippingRead(m, &t);
}

void stall(Machine::Impl& m, ULONG microseconds) {
    // Converts to 100 ns units, widening first so that a large ULONG cannot wrap: 50 microseconds
    // become 501 units. The added read cost makes even a stall of zero ask for one unit.
    m.scheduler->stallFor(static_cast<int64_t>(microseconds) * 10 + kClockReadCost);
}
}  // namespace hbxos

// ---------------------------------------------------------------- time

void KeQueryTickCount(LARGE_INTEGER* tickCount) {
    auto& m = machineImpl();
    // A configured increment of zero would otherwise divide by zero below.
    const int64_t increment = std::max<int64_t>(1, m.config.timeIncrement);
    m.scheduler->dwellOnTick();
    int64_t t = readClock(m, "KeQueryTickCount");
    // Whole ticks, rounded down: at an increment of 156250, a clock of 400000 gives 2.
    tickCount->QuadPart = t / increment;
    m.scheduler->sawTick(tickCount->QuadPart, increment);
}

ULONG KeQueryTimeIncrement() { return machineImpl().config.timeIncrement; }

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* performanceFrequency) {
    auto& m = machineImpl();
    int64_t t = readClock(m, "KeQueryPerformanceCounter");
    if (performanceFrequency != nullptr) performanceFrequency->QuadPart = static_cast<int64_t>(m.config.performanceFrequency);
    LARGE_INTEGER v;
    // The clock runs in 100 ns units, ten million a second, so half a second at 24 MHz gives
    // 12,000,000. The product needs 128 bits: at 10 MHz it would overflow 64 bits after about 25
    // hours of virtual time.
    v.QuadPart = static_cast<int64_t>(static_cast<__int128>(t) * m.config.performanceFrequency / 10'000'000);
    return v;
}

void KeStallExecutionProcessor(ULONG microseconds) {
    auto& m = machineImpl();
    // Checked before the clock moves, so the rule sees the machine as it was when the stall was
    // requested.
    m.checkStall(microseconds, "KeStallExecutionProcessor");
    hbxos::stall(m, microseconds);
}

ULONG64 ReadTimeStampCounter() {
    auto& m = machineImpl();
    int64_t t = readClock(m, "ReadTimeStampCounter");
    // A nonzero tscHz takes precedence and allows rates that are no whole number of counts per 100
    // ns: at 2,995,200,000 Hz, 100 units give 29952.
    if (m.config.tscHz != 0) return static_cast<ULONG64>(static_cast<__int128>(t) * m.config.tscHz / 10'000'000);
    return static_cast<ULONG64>(t) * m.config.tscPer100ns;
}

// ---------------------------------------------------------------- processors

ULONG KeQueryActiveProcessorCountEx(USHORT groupNumber) {
    Scheduler& s = *machineImpl().scheduler;
    ULONG n = 0;
    for (unsigned i = 0; i < s.processorCount(); ++i) {
        if (groupNumber == ALL_PROCESSOR_GROUPS || s.processor(i).spec.group == groupNumber) ++n;
    }
    return n;
}

KAFFINITY KeQueryGroupAffinity(USHORT groupNumber) {
    Scheduler& s = *machineImpl().scheduler;
    KAFFINITY mask = 0;
    for (unsigned i = 0; i < s.processorCount(); ++i) {
        const Processor& p = s.processor(i);
        // Bits are numbers within the group, so processors 0, 1 and 3 give 0xB. A shift by 64 or
        // more would be undefined, hence the bound.
        if (p.spec.group == groupNumber && p.number < 64) mask |= KAFFINITY{1} << p.number;
    }
    return mask;
}

ULONG KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number) {
    Processor& p = *machineImpl().scheduler->currentProcessor();
    if (number != nullptr) {
        number->Group = p.spec.group;
        number->Number = p.number;
        number->Reserved = 0;
    }
    // The result is the machine-wide index, which KeGetProcessorNumberFromIndex turns back into
    // the group and number stored above.
    return p.index;
}

NTSTATUS KeGetProcessorNumberFromIndex(ULONG procIndex, PROCESSOR_NUMBER* number) {
    Scheduler& s = *machineImpl().scheduler;
    if (procIndex >= s.processorCount() || number == nullptr) return STATUS_INVALID_PARAMETER;
    number->Group = s.processor(procIndex).spec.group;
    number->Number = s.processor(procIndex).number;
    number->Reserved = 0;
    return STATUS_SUCCESS;
}

namespace {

// The record size the kernel reports for a PROCESSOR_RELATIONSHIP with one group.
constexpr ULONG kProcessorRecordSize =
    static_cast<ULONG>(offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) + sizeof(PROCESSOR_RELATIONSHIP));

// One core, module or package as collect gathers it, before it becomes an output record. The mask
// uses numbers within the group, logical counts the member processors, and efficiencyClass is the
// highest among them.
struct Unit {
    LOGICAL_PROCESSOR_RELATIONSHIP relation;
    uint16_t group;
    KAFFINITY mask;
    unsigned logical;
    uint8_t efficiencyClass;
};

// Appends the units of one relation to out, leaving entries already there alone so that calls can
// be chained. onlyProcessor is a machine-wide index, or negative for no filter.
void collect(Scheduler& s, LOGICAL_PROCESSOR_RELATIONSHIP relation, std::vector<Unit>& out, int onlyProcessor) {
    // Units are keyed by (group, id); a unit's records appear in order of its first processor.
    std::vector<std::pair<std::pair<uint16_t, uint32_t>, size_t>> index;
    size_t first = out.size();
    for (unsigned i = 0; i < s.processorCount(); ++i) {
        const Processor& p = s.processor(i);
        // Relations other than core and module share id 0, so a package comes out as one unit per
        // group.
        uint32_t id = relation == RelationProcessorCore ? p.spec.core : relation == RelationProcessorModule ? p.spec.module : 0;
        auto key = std::make_pair(p.spec.group, id);
        auto it = std::find_if(index.begin(), index.end(), [&](const auto& e) { return e.first == key; });
        if (it == index.end()) {
            out.push_back(Unit{relation, p.spec.group, 0, 0, 0});
            // Stores a position, not a pointer, because a later push_back may move the elements of
            // out.
            index.emplace_back(key, out.size() - 1);
            it = index.end() - 1;
        }
        Unit& u = out[it->second];
        u.mask |= KAFFINITY{1} << p.number;
        u.logical++;
        u.efficiencyClass = std::max(u.efficiencyClass, p.spec.efficiencyClass);
    }
    // Filtering waits until the units are complete, so the one kept still shows all its members:
    // asking for processor 3 of a core holding 2 and 3 gives mask 0xC, not 0x8. Starting at first
    // spares the units of earlier calls.
    if (onlyProcessor >= 0) {
        const Processor& p = s.processor(static_cast<unsigned>(onlyProcessor));
        std::vector<Unit> keep;
        for (size_t i = first; i < out.size(); ++i) {
            if (out[i].group == p.spec.group && (out[i].mask >> p.number) & 1) keep.push_back(out[i]);
        }
        out.resize(first);
        out.insert(out.end(), keep.begin(), keep.end());
    }
}

}  // namespace

// Fills one fixed-size record per unit, optionally only for the units containing one processor. A
// caller can ask for the size first, then call again with a buffer that large.
NTSTATUS KeQueryLogicalProcessorRelationship(PROCESSOR_NUMBER* processorNumber,
                                             LOGICAL_PROCESSOR_RELATIONSHIP relationshipType,
                                             SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* information, ULONG* length) {
    auto& m = machineImpl();
    Scheduler& s = *m.scheduler;
    if (length == nullptr) return STATUS_INVALID_PARAMETER;
    int only = -1;
    if (processorNumber != nullptr) {
        for (unsigned i = 0; i < s.processorCount(); ++i) {
            if (s.processor(i).spec.group == processorNumber->Group && s.processor(i).number == processorNumber->Number) {
                only = static_cast<int>(i);
            }
        }
        // The group and number pair matched no processor.
        if (only < 0) return STATUS_INVALID_PARAMETER;
    }
    std::vector<Unit> units;
    switch (relationshipType) {
    case RelationProcessorCore:
    case RelationProcessorModule:
    case RelationProcessorPackage:
        collect(s, relationshipType, units, only);
        break;
    case RelationAll:
        collect(s, RelationProcessorCore, units, only);
        collect(s, RelationProcessorModule, units, only);
        collect(s, RelationProcessorPackage, units, only);
        break;
    // Returns before the size is worked out, so *length keeps the caller's value.
    default:
        return STATUS_NOT_SUPPORTED;
    }
    ULONG needed = static_cast<ULONG>(units.size()) * kProcessorRecordSize;
    // A null buffer counts as a size query whatever *length says. Four cores, one module and one
    // package need six records.
    if (*length < needed || information == nullptr) {
        *length = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* out = reinterpret_cast<UCHAR*>(information);
    // Clears only the bytes the records take up, so fields not set below read as zero and the rest
    // of a larger buffer is untouched.
    std::memset(out, 0, needed);
    for (const Unit& u : units) {
        auto* rec = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(out);
        rec->Relationship = u.relation;
        rec->Size = kProcessorRecordSize;
        rec->Processor.Flags = (u.relation == RelationProcessorCore && u.logical > 1) ? 1 : 0;  // LTP_PC_SMT
        // collect works out a class for modules and packages too, but only cores report it.
        rec->Processor.EfficiencyClass = u.relation == RelationProcessorCore ? u.efficiencyClass : 0;
        rec->Processor.GroupCount = 1;
        rec->Processor.GroupMask[0].Mask = u.mask;
        rec->Processor.GroupMask[0].Group = u.group;
        // The step equals the Size stored in each record, so a caller advancing by Size lands on
        // the next one.
        out += kProcessorRecordSize;
    }
    *length = needed;
    return STATUS_SUCCESS;
}

// regs holds EAX, EBX, ECX and EDX in that order. It is cleared first, so a leaf not handled below
// reads as four zeros.
void CpuIdEx(int regs[4], int leaf, int subleaf) {
    auto& m = machineImpl();
    Scheduler& s = *m.scheduler;
    std::memset(regs, 0, 4 * sizeof(int));
    const auto leafU = static_cast<uint32_t>(leaf);
    bool hybrid = false;
    for (unsigned i = 1; i < s.processorCount(); ++i) {
        // One processor whose class differs from that of processor 0 is enough; a single-processor
        // machine is never hybrid.
        if (s.processor(i).spec.efficiencyClass != s.processor(0).spec.efficiencyClass) hybrid = true;
    }
    if (leafU == 0) {
        // EAX of leaf 0 is the highest basic leaf, which tells callers they may query the core
        // type at 0x1A.
        regs[0] = 0x1A;
        std::memcpy(&regs[1], "HbxS", 4);  // vendor string order: EBX, EDX, ECX
        std::memcpy(&regs[3], "imul", 4);
        std::memcpy(&regs[2], "ated", 4);
    } else if (leafU == 7 && subleaf == 0) {
        if (hybrid) regs[3] = 1 << 15;
    } else if (leafU == 0x1A) {
        if (hybrid) {
            // Core type of the running processor: 0x40 performance, 0x20 efficient.
            uint32_t type = s.currentProcessor()->spec.efficiencyClass > 0 ? 0x40u : 0x20u;
            // The type sits in the top byte, so 0x40 becomes 0x40000000. The answer depends on the
            // processor running the call, so a full survey must run on each one.
            regs[0] = static_cast<int>(type << 24);
        }
    } else if (leafU == 0x80000000u) {
        regs[0] = static_cast<int>(m.config.cpuMaxExtendedLeaf);
    } else if (leafU >= 0x80000002u && leafU <= 0x80000004u && leafU <= m.config.cpuMaxExtendedLeaf) {
        char brand[48] = {};
        // Leaves room for a terminator in the 48 bytes and pads a short name with zeros. Each of
        // the three leaves returns 16 bytes: 0x80000003 gives bytes 16 to 31.
        std::strncpy(brand, m.config.cpuBrand.c_str(), sizeof brand - 1);
        std::memcpy(regs, brand + 16 * (leafU - 0x80000002u), 16);
    }
}

// ---------------------------------------------------------------- memory

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID baseAddress) {
    auto& m = machineImpl();
    PHYSICAL_ADDRESS pa;
    uint64_t phys = 0;
    if (!m.memory->physicalOf(baseAddress, &phys)) {
        // Addresses in the buffer window get their own report, naming the owner if known and the
        // calling code; any other unknown address is reported under "dma".
        if (hbxos::BufferWindow::instance().inWindow(baseAddress)) {
            std::ostringstream msg;
            msg << "MmGetPhysicalAddress(" << baseAddress << ") of an address StorPort gave for request data it did "
                << "not map";
            const std::string owner = hbxos::BufferWindow::instance().owner(baseAddress);
            if (!owner.empty()) msg << ": " << owner << " (its scatter-gather list describes it)";
            msg << "; called from " << hbxos::BufferWindow::codeAt(__builtin_return_address(0));
            m.fail("buffer mapping", msg.str() + " (in " + m.activityName() + ")");
        }
        std::ostringstream msg;
        msg << "MmGetPhysicalAddress(" << baseAddress << "): not simulated memory";
        m.fail("dma", msg.str());
    }
    pa.QuadPart = static_cast<int64_t>(phys);
    return pa;
}

// ---------------------------------------------------------------- bug check

void KeBugCheckEx(ULONG bugCheckCode, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    auto& m = machineImpl();
    hbxos::BugCheckInfo info;
    info.code = bugCheckCode;
    info.parameters[0] = p1;
    info.parameters[1] = p2;
    info.parameters[2] = p3;
    info.parameters[3] = p4;
    if (!m.bugCheck) {
        // Recorded before the callbacks run, so a callback that itself bug checks neither replaces
        // this code nor starts the callbacks again.
        m.bugCheck = info;
        // Reason callbacks run first, as the kernel runs them before it stops.
        auto callbacks = m.bugCheckCallbacks;
        // Iterates over a copy, so a callback may change the registered list without upsetting the
        // loop.
        for (auto& cb : callbacks) cb();
    }
    // A machine that has already stopped keeps its first reason. The longest text is 101
    // characters, well within the buffer.
    if (!m.stopped) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "bug check 0x%08X (0x%llx, 0x%llx, 0x%llx, 0x%llx)", bugCheckCode,
                      static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
                      static_cast<unsigned long long>(p3), static_cast<unsigned long long>(p4));
        m.stopped = true;
        m.stopReason = buf;
    }
    // Outside both conditions, so later bug checks park here as well.
    m.scheduler->parkStopped();
}
