// The DPC watchdog and the stall rule, in virtual time.
//
// Windows bounds the time a processor spends at DISPATCH_LEVEL or above: one
// DPC or interrupt routine that runs too long, or a processor that does not
// come down for too long, is a bug check. Here the clock moves only when
// something reads it, stalls or waits, so every move checks every processor:
// work that overruns is caught while it still runs, even when it never ends.
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "os/kernel/MachineImpl.h"

namespace hbxos {

namespace {

std::string duration(int64_t t100ns) {
    char buf[48];
    if (t100ns >= 10'000'000) {
        std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(t100ns) / 1e7);
    } else if (t100ns >= 10'000) {
        std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(t100ns) / 1e4);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f us", static_cast<double>(t100ns) / 10.0);
    }
    return buf;
}

}  // namespace

VerifierSettings& verifierSettings(Machine& machine) { return machine.impl().verifier; }

void Machine::Impl::workBegins(unsigned processor, const WorkName& name) {
    auto& running = runningWork[processor];
    if (running.empty()) scheduler->processor(processor).workSince = scheduler->now();
    running.push_back(RunningWork{name, scheduler->now()});
}

void Machine::Impl::workEnds(unsigned processor) {
    auto& running = runningWork[processor];
    if (!running.empty()) running.pop_back();
    if (running.empty()) scheduler->processor(processor).workSince = -1;
}

// The scheduler keeps each processor's times as the clock moves (Scheduler::watch) and calls
// here when one is over its allotment.
void Machine::Impl::dispatchWatchdog() {
    if (stopped) return;
    const int64_t now = scheduler->now();
    const int64_t dpcLimit = verifier.dpcTimeLimit;
    const int64_t dispatchLimit = verifier.dispatchTimeLimit;
    const unsigned count = scheduler->processorCount();
    for (unsigned i = 0; i < count; ++i) {
        const Processor& p = scheduler->processor(i);
        const int64_t since = p.dispatchSince;
        const auto& running = runningWork[i];
        // Work nests in the order it began, so the outermost began first: when it is within
        // its allotment, so is everything inside it.
        if (dpcLimit > 0 && !running.empty() && now - running.front().start > dpcLimit) {
            // The innermost routine over its allotment is the one that keeps the processor.
            for (auto w = running.rbegin(); w != running.rend(); ++w) {
                if (now - w->start <= dpcLimit) continue;
                violation("dpc watchdog", w->name.text() + " has run " + duration(now - w->start) + " on processor " +
                                              std::to_string(i) + " (IRQL " + std::to_string(p.irql) +
                                              "); one DPC or interrupt routine may run " + duration(dpcLimit));
                return;
            }
        }
        if (dispatchLimit > 0 && since >= 0 && now - since > dispatchLimit) {
            std::string who = !running.empty() ? running.back().name.text()
                              : p.occupant != nullptr ? "thread '" + p.occupant->name + "'"
                                                      : "nobody";
            violation("dpc watchdog", "processor " + std::to_string(i) + " has been at DISPATCH_LEVEL or above for " +
                                          duration(now - since) + " without a break (running " + who +
                                          "); a processor may stay there " + duration(dispatchLimit));
            return;
        }
    }
}

uint64_t* Machine::Impl::raisedStallTotal() {
    // Short stalls one after another hold the processor as one long one would: the stalls of
    // one DPC or interrupt routine, or of a thread that has not come down from DISPATCH_LEVEL,
    // count together. The crash-dump instance has nothing else to wait with.
    if (verifier.stallLimitMicroseconds == 0 || verifier.stallBurstLimitMicroseconds == 0 || dumping ||
        scheduler->currentIrql() < DISPATCH_LEVEL) {
        return nullptr;
    }
    Processor* p = scheduler->currentProcessor();
    auto& running = runningWork[p->index];
    if (!running.empty()) return &running.back().stalled;
    // The first stall of a raised stretch finds dispatchSince still unset; the clock's move
    // in that stall sets it to the time the stall began, which is now.
    StallBurst& burst = stallBursts[p->index];
    const int64_t since = p->dispatchSince >= 0 ? p->dispatchSince : scheduler->now();
    if (burst.who != scheduler->current() || burst.since != since) burst = StallBurst{scheduler->current(), since, 0};
    return &burst.stalled;
}

void Machine::Impl::checkStall(ULONG microseconds, const char* routine) {
    const uint32_t limit = verifier.stallLimitMicroseconds;
    if (limit != 0 && microseconds >= limit) {
        fail("stall", std::string(routine) + "(" + std::to_string(microseconds) + ") in " + activityName() +
                          ": one call may stall the processor for less than " + std::to_string(limit) +
                          " us; a longer wait belongs to a timer or a thread");
        return;
    }
    uint64_t* total = raisedStallTotal();
    if (total == nullptr) return;
    *total += uint64_t{microseconds} * 10;
    const uint64_t burstLimit = verifier.stallBurstLimitMicroseconds;
    if (*total < burstLimit * 10) return;
    fail("stall", std::string(routine) + "(" + std::to_string(microseconds) + ") in " + activityName() +
                      " brings its stalls at DISPATCH_LEVEL or above to " + std::to_string(*total / 10) +
                      " us; together they may stall the processor for less than " + std::to_string(burstLimit) +
                      " us; a longer wait belongs to a timer or a thread");
}

namespace {

// The stand-in's own frames (its register and clock routines, the symbolizer) and those it
// cannot name.
bool ownFrame(const std::string& f) {
    static const char* const kOwn[] = {"hbxos::", "/os/", "<null>", "backtrace", "__libc"};
    for (const char* own : kOwn) {
        if (f.find(own) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

void Machine::Impl::notePolling(Access access, uint64_t physical, uint64_t value, int64_t skipped,
                                const char* routine) {
    PollSpin& spin = pollSpins[scheduler->currentProcessor()->index];
    // Something else happened since the last access (or the clock had nowhere to go), or the
    // activity wrote a register: whatever it waits for now, it begins to wait afresh.
    if (skipped <= 0 || access == Access::RegisterWrite) spin = PollSpin{};
    if (access == Access::RegisterWrite) return;
    if (access == Access::Clock) {
        physical = PollSpin::kClock;
        value = 0;
    }
    const unsigned at = ++spin.reads;
    PollSpin::Look* look = nullptr;
    for (unsigned i = 0; i < spin.used; ++i) {
        if (spin.seen[i].physical == physical) look = &spin.seen[i];
    }
    // How much of this access's move was a wait. A register's move ends at the device's next
    // event at the latest, so a register that read the same after it held its value all that
    // time: the activity waited for it if it goes on looking until the value changes, or looks
    // so often that it plainly waits (a few looks in a row and on to other work wait for
    // nothing). The clock's move may pass the time the activity waits for by as much as the
    // move itself; it was waited through only if the activity looks again after it.
    int64_t waited = 0;
    const int64_t clockPending = spin.clockPending;
    spin.clockPending = 0;
    if (look == nullptr) {
        if (spin.used < spin.seen.size()) {
            look = &spin.seen[spin.used++];
        } else {
            look = &spin.seen[0];  // the register looked at longest ago makes room
            for (auto& l : spin.seen) look = l.at < look->at ? &l : look;
        }
        *look = PollSpin::Look{physical, value, 1, at, 0};
        spin.lastNew = at;
    } else if (look->value != value) {
        if (look->looks >= 2 && look->at >= spin.lastNew) waited = look->held + clockPending + skipped;
        *look = PollSpin::Look{physical, value, 1, at, 0};
        spin.lastNew = at;
    } else if (look->at < spin.lastNew) {
        *look = PollSpin::Look{physical, value, 1, at, 0};
    } else if (physical == PollSpin::kClock) {
        look->looks += 1;
        look->at = at;
        if (look->looks >= 3) waited = clockPending;
        spin.clockPending = skipped;
    } else {
        look->looks += 1;
        look->at = at;
        look->held += clockPending + skipped;
        if (look->looks >= PollSpin::kWaitingLooks) {
            waited = look->held;
            look->held = 0;
        }
    }
    if (waited <= 0) return;
    skipped = waited;
    uint64_t* total = raisedStallTotal();
    if (total == nullptr) return;
    *total += static_cast<uint64_t>(skipped);
    const uint64_t burstLimit = verifier.stallBurstLimitMicroseconds;
    if (*total < burstLimit * 10) return;

    // Over: name the driver code that polls (the first frames that are not the stand-in's).
    // The frames are taken here, on the stack in use; naming them runs the symbolizer, the
    // stand-in's own host machinery, on the hardware stack, so the depth measured for the
    // activity is the driver's, not the symbolizer's (6 KiB more on a DPC stack).
    void* frames[32] = {};
    const int n = backtrace(frames, 32);
    std::string code;
    int shown = 0;
    Callback name([&] {
        for (int i = 1; i < n; ++i) {
            const std::string f = symbolizePc(static_cast<char*>(frames[i]) - 1);
            if (ownFrame(f)) continue;
            if (shown < 5) code += (shown++ == 0 ? "" : " <- ") + f;
        }
    });
    scheduler->runHostWork(name);
    const std::string text = std::string(routine) + " in " + activityName() +
                             " polls at DISPATCH_LEVEL or above: with its stalls it has held the processor " +
                             duration(static_cast<int64_t>(*total)) + " waiting (" +
                             (code.empty() ? std::string("code unknown") : code) +
                             "); a wait may stall the processor for less than " + std::to_string(burstLimit) +
                             " us; a longer wait belongs to a timer or a thread";
    fail("stall", text);
}

}  // namespace hbxos
