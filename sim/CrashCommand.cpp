// `hbxsim crash`: a simulated bug check (or hibernation) and the next boot.
#include <iostream>

#include "hw/firmware/PreOsRaid.h"
#include "sim/CrashDump.h"
#include "sim/DiskCommands.h"
#include "sim/SafeText.h"

namespace hbxsim {

namespace {

// A state outside the three listed ones falls to the default and reads as "absent". The returned
// words stand both inside a sentence of the text output and as the "state" value of the JSON.
std::string dumpStateName(hbxhw::firmware::preos::DumpState state) {
    switch (state) {
    case hbxhw::firmware::preos::DumpState::Opened: return "opened but never finalised";
    case hbxhw::firmware::preos::DumpState::Finalised: return "finalised";
    case hbxhw::firmware::preos::DumpState::Overflowed: return "overflowed";
    default: return "absent";
    }
}

}  // namespace

// Runs two machines one after the other on the same description and options: the first writes the
// dump, the second boots and compares. The outcome collects code, error, text and JSON on the way,
// and finishCommand turns it into the exit code.
int runCrash(const RunContext& context, const CrashRequest& request) {
    MachineDescription description;
    try {
        description = context.machineFile.empty() ? MachineDescription::builtIn()
                                                  : MachineDescription::load(context.machineFile);
    } catch (const DescriptionError& e) {
        return usageError(context, e.what());
    }
    // Both machines are built from these same options, so the second boot starts on the state
    // directory the first one used, with the same drives missing.
    SimMachine::Options options;
    options.stateDir = StateDir::resolve(context.stateDir);
    options.driverImage = context.driverImage;
    options.missingDrives = context.missing;
    options.trace = context.trace;
    CommandOutcome o;
    // Serves as the word in the messages and also as the key of the JSON section, so a change of
    // wording changes the output's structure.
    const char* what = request.hibernate ? "hibernation" : "crash";
    try {
        CrashReport report;
        {
            // The block around this machine ends its life before the second one is built on the
            // same state directory.
            SimMachine sim(description, options);
            for (const auto& notice : sim.notices()) std::cerr << "hbxsim: " << safeText(notice) << "\n";
            // The order of the tests matters: sim.disks() is dereferenced in the next branch only
            // once inspectDisks has succeeded.
            if (!sim.loadDriver() || !sim.inspectDisks()) {
                o.code = kExitFailed;
                o.error = "the driver did not come up";
            } else if (sim.disks()->find(request.disk) == nullptr) {
                o.code = kExitUsage;
                o.error = "no disk named '" + request.disk + "' (hbxsim shows the disks)";
            } else {
                std::cerr << "hbxsim: writing " << request.seed << "-seeded data, then the " << what << "\n";
                report = crashMachine(sim, request);
                if (!report.error.empty()) {
                    o.code = kExitFailed;
                    o.error = "the " + std::string(what) + " failed: " + report.error;
                }
            }
            // The machine stopped for the dump goes off as after the last block of the file.
            if (!sim.shutdown()) {
                for (const auto& p : sim.problems()) std::cerr << "hbxsim: " << safeText(p) << "\n";
                // An earlier error is kept, because it names the cause; the unclean shutdown
                // becomes the error only when nothing failed before it.
                if (o.code == kExitDone) {
                    o.code = kExitFailed;
                    o.error = "the run was not clean";
                }
                o.document["problems"] = sim.problems();
            }
        }
        // The report holds a shared reference to the dump port. It is dropped before the next
        // boot, and what follows uses only the report's plain figures.
        report.port.reset();
        // The next boot takes place only after a dump without errors and a clean shutdown;
        // otherwise there is no complete file to compare.
        if (o.code == kExitDone) {
            o.text = crashText(report, request.hibernate);
            o.document[what] = crashJson(report, request.hibernate);
            std::cerr << "hbxsim: the next boot reads the file back\n";
            SimMachine sim(description, options);
            // A cached volume: what the dump instance's cache filter left for this power-on.
            if (const auto* boot = sim.preOsBoot(); boot != nullptr && !boot->cacheVolume.empty()) {
                const auto& fw = boot->firmware;
                const std::string state = dumpStateName(fw.dumpState);
                // Adds a plural "s" except for exactly one: 1 gives "1 range", 0 gives "0 ranges".
                const auto count = [](size_t n, const char* what) {
                    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
                };
                o.text += "At the next power-on the pre-OS firmware found the cache's dump records " + state + " (" +
                          count(fw.extentLogExtents, "range") + " logged, " + count(fw.mapExtents, "range") +
                          " redirected).\n";
                o.document["cacheRecords"] = {{"state", state},
                                              {"rangesLogged", fw.extentLogExtents},
                                              {"redirected", fw.mapExtents}};
            }
            // Empty means that everything compared equal. The first finding stays, so an unclean
            // shutdown does not replace a data difference.
            std::string verdict;
            if (!sim.loadDriver() || !sim.inspectDisks()) {
                verdict = "the driver did not come up at the next boot";
            } else {
                verdict = verifyAfterCrash(sim, request, report);
            }
            if (!sim.shutdown()) {
                for (const auto& p : sim.problems()) std::cerr << "hbxsim: " << safeText(p) << "\n";
                if (verdict.empty()) verdict = "the next boot was not clean";
            }
            o.document["nextBoot"] = verdict.empty() ? "equal" : safeText(verdict);
            if (!verdict.empty()) {
                o.code = kExitFailed;
                o.error = verdict;
            } else {
                o.text += "The next boot read the file and the run's data back equal.\n";
            }
        }
    } catch (const SimError& e) {
        // Returns at once, so text and JSON gathered before the exception are dropped, while the
        // handler below keeps them and goes through finishCommand.
        return usageError(context, e.what());
    } catch (const std::exception& e) {
        o.code = kExitFailed;
        o.error = std::string("the machine could not run: ") + e.what();
    }
    return finishCommand(context, o);
}

}  // namespace hbxsim
