// The DPC watchdog and the stall rule, in virtual time.
//
// Windows bounds the time a processor spends at DISPATCH_LEVEL or above: one
// DPC or interrupt routine that runs too long, or a processor that does not
// come down for too long, is a bug check. Here the clock moves only when
// something reads it, stalls or waits, so every move checks every processor:
// work that overruns is caught while it still runs, even when it never ends.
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

void Machine::Impl::checkStall(ULONG microseconds, const char* routine) {
    const uint32_t limit = verifier.stallLimitMicroseconds;
    if (limit != 0 && microseconds >= limit) {
        fail("stall", std::string(routine) + "(" + std::to_string(microseconds) + ") in " + activityName() +
                          ": one call may stall the processor for less than " + std::to_string(limit) +
                          " us; a longer wait belongs to a timer or a thread");
        return;
    }
    // Short stalls one after another hold the processor as one long one would: the stalls of
    // one DPC or interrupt routine, or of a thread that has not come down from DISPATCH_LEVEL,
    // count together. The crash-dump instance has nothing else to wait with.
    const uint32_t burstLimit = verifier.stallBurstLimitMicroseconds;
    if (limit == 0 || burstLimit == 0 || dumping || scheduler->currentIrql() < DISPATCH_LEVEL) return;
    Processor* p = scheduler->currentProcessor();
    uint64_t* total = nullptr;
    auto& running = runningWork[p->index];
    if (!running.empty()) {
        total = &running.back().stalledUs;
    } else {
        // The first stall of a raised stretch finds dispatchSince still unset; the clock's move
        // in that stall sets it to the time the stall began, which is now.
        StallBurst& burst = stallBursts[p->index];
        const int64_t since = p->dispatchSince >= 0 ? p->dispatchSince : scheduler->now();
        if (burst.who != scheduler->current() || burst.since != since) {
            burst = StallBurst{scheduler->current(), since, 0};
        }
        total = &burst.stalledUs;
    }
    *total += microseconds;
    if (*total < burstLimit) return;
    fail("stall", std::string(routine) + "(" + std::to_string(microseconds) + ") in " + activityName() +
                      " brings its stalls at DISPATCH_LEVEL or above to " + std::to_string(*total) +
                      " us; together they may stall the processor for less than " + std::to_string(burstLimit) +
                      " us; a longer wait belongs to a timer or a thread");
}

}  // namespace hbxos
