// A simulated bug check or hibernation on a running machine, with the driver's
// crash-dump instance writing the dump (or hibernation) file, and the check of
// that file at the next boot.
//
// The normal instance is told, through the unit-usage requests, which disk
// holds the file (the dump-file or boot and hibernation usages), a seeded
// write run goes to the disk outside the file, and the dump stack asks the
// normal instance for its dump pointers. Then the system stops: a hibernation
// first powers the adapter down for hibernation, as the power manager does.
// The dump port loads a private copy of the driver image, starts it with the
// dump mode and the normal instance's block, and writes the file's blocks
// through it, polling, at the blocks the file occupies (a contiguous range in
// the middle of the disk). The machine must be powered off afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/dump/DumpPort.h"
#include "os/storport/StorPort.h"
#include "sim/SimMachine.h"

namespace hbxsim {

// The remapping controller as the dump port finds it again: its bus, slot,
// device and the three memory ranges.
void setControllerResources(SimMachine& sim, hbxos::DumpPort::Setup* setup);

struct CrashRequest {
    std::string disk;         // the class layer's disk: a drive's pass-through disk or a volume
    bool hibernate = false;   // a hibernation image instead of a crash dump
    uint64_t fileBytes = 1 << 20;  // the file's length (whole blocks of the disk)
    uint64_t seed = 1;        // of the write run and of the image's bytes
    unsigned runWrites = 24;  // the seeded write run before the crash
    uint32_t requestBytes = 64 << 10;  // how much of the file one dump request carries
};

// One write of the run: where it went on the disk and the seed of its bytes.
struct RunWrite {
    uint64_t offset = 0;
    uint32_t bytes = 0;
    uint64_t seed = 0;
};

struct CrashReport {
    // The dump port with the instance's image copy: keep it until the machine is powered off.
    std::shared_ptr<hbxos::DumpPort> port;
    std::string error;  // empty: the file was written whole
    std::string disk;
    hbxos::UnitAddress unit;     // the disk's address as the normal instance exposes it
    hbxos::UnitAddress written;  // the address the dump instance wrote to
    uint32_t blockBytes = 0;
    uint64_t firstBlock = 0;     // the file's blocks on the disk
    uint64_t blocks = 0;
    uint64_t requests = 0;       // of the dump stack, capacity and flush included
    uint64_t polls = 0;          // of the miniport's interrupt routine
    std::vector<RunWrite> run;
    // The memory the dump instance used: of its half of the preserved arena (the high-water
    // mark of what it wrote there), and pool taken outside it.
    uint64_t arenaUsed = 0;
    uint64_t arenaLimit = 0;
    uint64_t poolBytes = 0;
    // Sectors each drive took while the dump stack wrote.
    std::vector<std::pair<std::string, uint64_t>> sectorsWritten;
    uint64_t virtualMicroseconds = 0;  // the dump's length in the machine's time
};

// Tells the driver, through the unit-usage request the system sends, that a disk holds files of
// the kind: boot files (kUnitUsageBoot), the hibernation or the dump file. False if it refused.
inline constexpr LONG kUnitUsageBoot = 4;
bool markUnitUsage(SimMachine& sim, hbxos::StorPortAdapter& adapter, const hbxos::UnitAddress& unit, LONG usage);

// The drives behind a disk: the drive of a pass-through disk or a volume's members.
std::vector<std::string> drivesBehind(SimMachine& sim, const std::string& disk);
// The bytes of a file written for a request, offset bytes into the file.
void fillDumpImage(const CrashRequest& request, uint64_t offset, uint8_t* data, size_t bytes);
// Where the file lies: whole blocks in the middle of the disk, 4 KiB aligned.
uint64_t dumpFileFirstBlock(uint64_t diskBlocks, uint32_t blockBytes, uint64_t fileBlocks);

// On a machine whose driver is loaded and whose disks the class layer found. Whatever the
// outcome, the machine is stopped for good afterwards (power it off). `atCrash` runs once the
// system stopped, before the dump instance starts (a test takes its copies there).
// `beforeFlush` runs on the dump stack's thread once the file is written, before the flush
// and shutdown that end it (a test sends the instance its own requests there).
CrashReport crashMachine(SimMachine& sim, const CrashRequest& request,
                         const std::function<void()>& atCrash = nullptr,
                         const std::function<void(hbxos::DumpPort&, const CrashReport&)>& beforeFlush = nullptr);

// At the next boot: reads the file back through the class layer and compares it with the
// image, and the run's writes with their bytes. Empty when all is equal, else what differs.
std::string verifyAfterCrash(SimMachine& sim, const CrashRequest& request, const CrashReport& report);

// The report for people and for scripts.
std::string crashText(const CrashReport& report, bool hibernate);
nlohmann::ordered_json crashJson(const CrashReport& report, bool hibernate);

}  // namespace hbxsim

namespace hbxsim {

struct RunContext;
// `hbxsim crash --disk NAME [--hibernate]`: the crash (or hibernation) on the machine of the
// context, then the next boot, which reads the file back and compares it. Exit status 0 when
// the file and the run read back equal, 1 when the dump, the boot or the comparison failed,
// 2 for a bad disk name or machine.
int runCrash(const RunContext& context, const CrashRequest& request);

}  // namespace hbxsim
