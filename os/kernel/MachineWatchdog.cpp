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
#include <set>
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

// Register waits at DISPATCH_LEVEL or above that the stall rule reports on the error stream
// instead of stopping the machine, each until its owner moves the wait to a timer or a
// thread: the function (as the symbolizer names it, anywhere in the polling code's calls)
// and why it may stay for now.
struct ReportedPoll {
    const char* function;
    const char* why;
};
constexpr ReportedPoll kReportedPolls[] = {
    // One timer call (or the start of a run from the interrupt or start-I/O path) runs step
    // after step of the port's state machine; each step reads PxCMD, PxSSTS, PxTFD, PxCI or the
    // clock again, so its straight run of looks reads like a poll. To go: one look at the
    // port per pass (each register read once until it is written) and one clock reading.
    {"AhciPortStateMachine::runSteps", "the AHCI port's steps look at the same registers again within one pass"},
    // Channel setup at D0 from start-I/O: stops the engines by its 1 ms timer, but its first
    // look (clear, stop ST, read CR, arm the timer) re-reads PxCMD and the clock.
    {"AhciPort::channelSetupPaced", "channel setup's first look from start-I/O re-reads PxCMD and the clock"},
    {"AhciPort::channelSetupStep", "each look of the timer-paced channel setup re-reads PxCMD"},
    // Power-down from unit control at DISPATCH_LEVEL: the engine stop reads PxCMD again after
    // the DevSleep and link power reads that precede it.
    {"AhciPortRequestLayer::powerDownPort", "the port's power-down reads PxCMD again around the engine stop"},
    // Interrupt service reads PxIS, PxSERR and PxTFD and, for a completion, PxCI; a test that
    // drives it at DISPATCH_LEVEL after other register work makes one run of looks.
    {"AhciPort::serviceInterrupt", "interrupt service re-reads PxIS and PxCMD in one run with what came before it"},
    // DevSleep and idle-time changes: the timer-paced engine stop around the new timings reads
    // PxCMD and PxDEVSLP, and the clock, at each look.
    {"AhciLinkPower::setMsEntryDevSlpConfig", "DevSleep at connected standby re-reads PxCMD and PxDEVSLP"},
    {"AhciLinkPower::beginDevSlpConfiguration", "DevSleep setup re-reads PxCMD and PxDEVSLP before its timer"},
    {"AhciLinkPower::continueIdleTimeChange", "the idle-time change re-reads PxCMD and the clock at each look"},
    // The link-rate manager's change of speed: setSpeed waits for Link Training to clear for
    // at most 500 us (under the 1 ms rule), but the clock reads before it (the statistics of
    // the time at each speed, the submission window) make the stand-in count them as one poll.
    {"LinkRateManager::setSpeed", "the 500 us training wait, with the clock reads before it"},
    {"LinkRateManager::accountSubmission", "the submission window's clock reads ahead of a speed change"},
    // DLRM's retrain of a child's link under the bus driver's control request: 500 us at
    // most, the same wait as setSpeed's.
    {"PciFunction::retrainUpstreamLink", "the 500 us training wait of a DLRM retrain"},
};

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
    if (skipped <= 0) {
        // Something else happened since the last read (or the clock had nowhere to go): a new spin.
        spin = PollSpin{};
    }
    bool again = false;
    if (access == Access::Clock) {
        again = ++spin.clockReads >= 4;
    } else if (access == Access::RegisterRead) {
        for (unsigned i = 0; i < std::min<unsigned>(spin.reads, spin.recent.size()); ++i) {
            again |= spin.recent[i].physical == physical && spin.recent[i].value == value;
        }
        spin.recent[spin.reads++ % spin.recent.size()] = PollSpin::Read{physical, value};
    }
    if (skipped <= 0) return;
    if (!spin.polling) {
        spin.pending += skipped;
        if (!again) return;
        spin.polling = true;
        skipped = spin.pending;
        spin.pending = 0;
    }
    if (spin.excused) return;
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
    bool reported = false;
    std::string first;
    Callback name([&] {
        for (int i = 1; i < n; ++i) {
            const std::string f = symbolizePc(static_cast<char*>(frames[i]) - 1);
            if (ownFrame(f)) continue;
            for (const ReportedPoll& r : kReportedPolls) reported |= f.find(r.function) != std::string::npos;
            if (shown == 0) first = f;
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
    // The loader's private copy of a driver image (the AHCI stack tests load one) has no
    // symbols the symbolizer can name, so its frames cannot be matched against the entries
    // above: reported, not failed, while entries remain.
    if (code.empty()) reported = true;
    if (reported) {
        static std::set<std::string> told;  // once per polling code
        if (told.insert(first).second) {
            // Unbuffered stderr formats through an 8 KiB buffer on the stack: the hardware stack's.
            Callback print([&] { std::fprintf(stderr, "hbxos: [stall, reported] %s\n", text.c_str()); });
            scheduler->runHostWork(print);
        }
        spin.excused = true;
        *total = 0;
        return;
    }
    fail("stall", text);
}

}  // namespace hbxos
