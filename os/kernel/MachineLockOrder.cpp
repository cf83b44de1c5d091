// The machine-wide lock-order graph and StorPort's order among its own locks.
//
// A deadlock between two processors needs two activities that take the same two
// locks in opposite orders at the same time; a run that sees both orders at
// different times has found it already. So every pair (held, taken) any
// activity ever produced is an edge, and the first acquisition whose edge
// closes a cycle stops the machine, whichever activities and however far apart
// in time the orders were taken.
//
// An interrupt routine counts what the code it interrupted holds as held: that
// code cannot let go of it before the routine returns, so a routine that waits
// for a lock another processor holds while it wants one of those is a deadlock
// all the same.
#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <unordered_set>

#include "os/kernel/MachineImpl.h"

// Present when the build carries a sanitizer runtime: names a code address down to its line.
extern "C" void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out, size_t size) __attribute__((weak));

namespace hbxos {

namespace {

std::string hexPtr(const void* p) {
    std::ostringstream s;
    s << p;
    return s.str();
}

std::string symbolize(const void* caller) {
    if (caller == nullptr) return "";
    // The return address is past the call: the instruction before it is the call.
    return Machine::Impl::symbolizePc(static_cast<const char*>(caller) - 1);
}

// StorPort's order: what a miniport may take while it holds each of its locks. The interrupt
// lock is the highest; a message's own lock (per-message synchronisation) stands where it does.
//   held \ taken      DpcLock  StartIoLock  InterruptLock
constexpr bool kStorPortMayTake[StorSpinLockMax][StorSpinLockMax] = {
    {false, false, false, false},
    /* DpcLock */ {false, false, true, true},
    /* StartIoLock */ {false, false, false, true},
    /* InterruptLock */ {false, false, false, false},
};

const char* storKindName(STOR_SPINLOCK kind) {
    switch (kind) {
    case DpcLock: return "DpcLock";
    case StartIoLock: return "StartIoLock";
    case InterruptLock: return "InterruptLock";
    default: return "?";
    }
}

}  // namespace

void Machine::Impl::labelLock(const KSPIN_LOCK* lock, LockLabel label) { lockLabels[lock] = std::move(label); }

std::string Machine::Impl::describeLock(const KSPIN_LOCK* lock) const {
    auto label = lockLabels.find(lock);
    if (label != lockLabels.end()) return label->second.name + " (" + hexPtr(lock) + ")";
    auto rank = lockRanks.find(lock);
    if (rank != lockRanks.end()) return rank->second.name + " (" + hexPtr(lock) + ")";
    std::ostringstream s;
    s << "spin lock " << static_cast<const void*>(lock);
    // Inside a block of the driver's: which one, so the report leads to its owner.
    const auto addr = reinterpret_cast<uintptr_t>(lock);
    auto it = live.upper_bound(addr);
    if (it != live.begin()) {
        --it;
        if (addr < it->first + it->second.bytes) {
            const Allocation& a = it->second;
            s << " (+0x" << std::hex << (addr - it->first) << std::dec << " in ";
            switch (a.kind) {
            case Allocation::Kind::Pool: s << "pool tag " << tagText(a.tag); break;
            case Allocation::Kind::Contiguous: s << "contiguous memory"; break;
            case Allocation::Kind::Buffer: s << "a buffer"; break;
            case Allocation::Kind::Adapter: s << "the device extension"; break;
            }
            if (a.kind == Allocation::Kind::Adapter) {
                s << " of " << describeOwner(reinterpret_cast<void*>(it->first));
            } else if (a.owner != nullptr) {
                s << " of " << describeOwner(a.owner);
            }
            s << ")";
            return s.str();
        }
    }
    // A driver's static, when the program exports its name.
    Dl_info info{};
    if (dladdr(lock, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        s << " (" << (status == 0 && demangled != nullptr ? demangled : info.dli_sname);
        std::free(demangled);
        const auto offset = addr - reinterpret_cast<uintptr_t>(info.dli_saddr);
        if (offset != 0) s << "+0x" << std::hex << offset << std::dec;
        s << ")";
    }
    return s.str();
}

std::string Machine::Impl::symbolizeCaller(const void* returnAddress) { return symbolize(returnAddress); }

std::string Machine::Impl::symbolizePc(const void* address) {
    void* pc = const_cast<void*>(address);
    if (&__sanitizer_symbolize_pc != nullptr) {
        char buf[512] = {};
        __sanitizer_symbolize_pc(pc, "%f %s:%l", buf, sizeof buf);
        if (buf[0] != '\0' && buf[0] != '?') return buf;
    }
    Dl_info info{};
    if (dladdr(pc, &info) != 0 && info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
        std::free(demangled);
        return name;
    }
    return hexPtr(address);
}

std::string Machine::Impl::describeSite(const LockSite& site) const {
    std::string s = site.routine;
    if (site.caller != nullptr) s += " called from " + symbolize(site.caller);
    if (!site.activity.empty()) s += " in " + site.activity;
    return s;
}

std::string Machine::Impl::activityName() { return activityAt(scheduler->current()->nestDepth); }

std::string Machine::Impl::activityAt(unsigned nestDepth) {
    Context* c = scheduler->current();
    Processor* p = scheduler->currentProcessor();
    const std::string where = " on processor " + std::to_string(p->index);
    // The work nested on the activity's stack is the work running on its processor, outermost first.
    const auto& running = runningWork[p->index];
    if (nestDepth > 0 && nestDepth <= running.size()) return running[nestDepth - 1].name.text() + where;
    return "thread '" + c->name + "'" + where;
}

void Machine::Impl::forgetLock(const KSPIN_LOCK* lock) {
    lockLabels.erase(lock);
    auto it = lockGraph.find(reinterpret_cast<uintptr_t>(lock));
    if (it == lockGraph.end()) return;
    knownOrders.fill(KnownOrder{});
    for (const LockEdge& e : it->second.out) {
        auto to = lockGraph.find(reinterpret_cast<uintptr_t>(e.to));
        if (to == lockGraph.end()) continue;
        auto& in = to->second.in;
        in.erase(std::remove(in.begin(), in.end(), lock), in.end());
    }
    for (const KSPIN_LOCK* from : it->second.in) {
        auto f = lockGraph.find(reinterpret_cast<uintptr_t>(from));
        if (f == lockGraph.end()) continue;
        auto& out = f->second.out;
        out.erase(std::remove_if(out.begin(), out.end(), [lock](const LockEdge& e) { return e.to == lock; }),
                  out.end());
    }
    lockGraph.erase(it);
}

void Machine::Impl::forgetLocks(uintptr_t begin, uintptr_t end) {
    if (lockGraph.empty()) return;
    auto it = lockGraph.lower_bound(begin);
    while (it != lockGraph.end() && it->first < end) {
        const auto* lock = reinterpret_cast<const KSPIN_LOCK*>(it->first);
        ++it;
        forgetLock(lock);
    }
}

namespace {

// The order (held, taken) is not in the memo: found in the graph it is memoised; new, it is
// checked against the graph for a cycle and added. Out of line: the common acquisition finds
// its order in the memo and needs none of this frame.
__attribute__((noinline)) void learnOrder(Machine::Impl& m, const HeldLock& held, const KSPIN_LOCK* lock,
                                          const char* routine, const void* caller, Machine::Impl::KnownOrder& memo) {
    const auto fromKey = reinterpret_cast<uintptr_t>(held.lock);
    auto from = m.lockGraph.find(fromKey);
    if (from != m.lockGraph.end()) {
        for (const LockEdge& e : from->second.out) {
            if (e.to == lock) {
                memo = Machine::Impl::KnownOrder{held.lock, lock};
                return;
            }
        }
    }

    // A new order: does the graph already lead from the lock taken back to the one held?
    std::vector<std::pair<const KSPIN_LOCK*, const LockEdge*>> path;  // (from, edge)
    std::unordered_set<const KSPIN_LOCK*> seen;
    std::function<bool(const KSPIN_LOCK*)> walk = [&](const KSPIN_LOCK* at) -> bool {
        if (at == held.lock) return true;
        if (!seen.insert(at).second) return false;
        auto node = m.lockGraph.find(reinterpret_cast<uintptr_t>(at));
        if (node == m.lockGraph.end()) return false;
        for (const LockEdge& e : node->second.out) {
            path.emplace_back(at, &e);
            if (walk(e.to)) return true;
            path.pop_back();
        }
        return false;
    };
    LockSite heldSite{held.routine, held.caller, m.activityAt(held.nestDepth)};
    LockSite takenSite{routine, caller, m.activityName()};
    if (walk(lock)) {
        std::ostringstream text;
        text << m.describeLock(lock) << " taken by " << m.describeSite(takenSite) << " while it holds "
             << m.describeLock(held.lock) << " (taken by " << m.describeSite(heldSite)
             << "); the opposite order was taken before:";
        const char* sep = " ";
        for (const auto& [at, e] : path) {
            text << sep << m.describeLock(e->to) << " taken by " << m.describeSite(e->takenSite) << " while holding "
                 << m.describeLock(at) << " (taken by " << m.describeSite(e->heldSite) << ")";
            sep = "; then ";
        }
        m.fail("lock order", text.str());
    }
    if (from == m.lockGraph.end()) from = m.lockGraph.emplace(fromKey, LockNode{}).first;
    from->second.out.push_back(LockEdge{lock, std::move(heldSite), std::move(takenSite)});
    m.lockGraph[reinterpret_cast<uintptr_t>(lock)].in.push_back(held.lock);
    memo = Machine::Impl::KnownOrder{held.lock, lock};
}

}  // namespace

void Machine::Impl::checkLockGraph(Context* c, const KSPIN_LOCK* lock, const char* routine, const void* caller) {
    if (!verifier.checkLockOrder) return;
    for (const HeldLock& held : scheduler->locks()) {
        if (held.owner != c || held.lock == lock) continue;
        const uint64_t mix = (reinterpret_cast<uintptr_t>(held.lock) ^ reinterpret_cast<uintptr_t>(lock) * 0x9E3779B97F4A7C15ull) *
                             0xBF58476D1CE4E5B9ull;
        KnownOrder& memo = knownOrders[mix >> 56];
        if (__builtin_expect(memo.held == held.lock && memo.taken == lock, 1)) continue;
        learnOrder(*this, held, lock, routine, caller, memo);
    }
}

void Machine::Impl::checkStorPortLockOrder(Context* c, const KSPIN_LOCK* lock, const char* routine,
                                           const void* caller) {
    auto taking = lockLabels.find(lock);
    if (taking == lockLabels.end() || taking->second.storKind == 0) return;
    const LockLabel& t = taking->second;
    for (const HeldLock& held : scheduler->locks()) {
        if (held.owner != c) continue;
        auto label = lockLabels.find(held.lock);
        if (label == lockLabels.end() || label->second.storKind == 0 || label->second.adapter != t.adapter) continue;
        const LockLabel& h = label->second;
        if (kStorPortMayTake[h.storKind][t.storKind]) continue;
        std::ostringstream m;
        m << describeLock(lock) << " taken by " << describeSite(LockSite{routine, caller, activityName()})
          << " while it holds " << describeLock(held.lock) << " (taken by "
          << describeSite(LockSite{held.routine, held.caller, activityAt(held.nestDepth)})
          << "): StorPort's locks are taken DpcLock, then StartIoLock, then InterruptLock, and "
          << storKindName(t.storKind) << " is never taken under " << storKindName(h.storKind);
        fail("lock order", m.str());
    }
}

}  // namespace hbxos
