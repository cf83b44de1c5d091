// hbxsim's commands on the disks the loaded driver exposes, through the disk
// class layer and the whole stack beneath it: `disk write` and `disk read`
// copy between a host file and a disk like dd, and `scsi` sends one SCSI
// command as a pass-through request and shows what came back. Each command
// boots the machine, loads the driver, lets the class layer find the disks,
// does its work and powers the machine off cleanly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hbxos {
class ClassDisk;
}

namespace hbxsim {

class SimMachine;
struct DiskInfo;

// Exit statuses, as hbxsim's other commands use them.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // the machine or driver failed, an I/O request failed, a command was refused
constexpr int kExitUsage = 2;   // bad command line, description, state, file or disk name: nothing was done
constexpr int kExitAttention = 3;  // raid list: a Failed volume, one not exposed, or unused RAID metadata

struct RunContext {
    std::string machineFile;  // "" = the built-in machine
    std::string stateDir;     // "" = StateDir::resolve("")
    std::string driverImage;  // "" = the one this build made
    bool json = false;
    std::vector<std::string> missing;  // drives kept away for the run
    bool trace = false;                // the driver's trace lines on standard error
    std::string powerSource;           // "ac", "dc" or "" (the machine description's)
};

// One command's outcome: its exit status, what it prints, and why it failed.
struct CommandOutcome {
    int code = kExitDone;
    std::string error;
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    std::string text;
    // What the command claims once it is done ("Wrote ... ."; "written": true): printed, and
    // the key set true, only when the whole run ended done, the power-off that puts the
    // drives' caches on their media included.
    std::string doneText;
    std::string doneKey;
    // Runs once the machine is powered off (what the engine left on the drives is final then).
    std::function<void(SimMachine&)> after;
};
// Prints the outcome (text, or the JSON document) and the error; returns the exit status.
int finishCommand(const RunContext& context, CommandOutcome& outcome);
int usageError(const RunContext& context, const std::string& message);

// Boots the machine of the context (without its missing drives), runs `beforeDriver` (when
// given; false ends the run there), loads the driver, lets the class layer find the disks,
// runs `work` and powers off cleanly. Problems of the run turn a success into a failure.
int onMachine(const RunContext& context, CommandOutcome& outcome, const std::function<bool(SimMachine&)>& beforeDriver,
              const std::function<void(SimMachine&)>& work);
// The same boot without printing the outcome: for a command that needs more than one boot;
// its last step is finishCommand.
void bootAndRun(const RunContext& context, CommandOutcome& outcome, const std::function<bool(SimMachine&)>& beforeDriver,
                const std::function<void(SimMachine&)>& work);

// The host's side of a transfer: gets the bytes to write, or takes the bytes read, for
// `bytes` bytes `done` bytes into the transfer. An error text stops the transfer.
using HostSide = std::function<std::string(uint8_t* data, size_t bytes, uint64_t done)>;
struct TransferResult {
    std::string error;      // empty: every byte moved
    bool ioFailed = false;  // the disk refused a request (else the host side stopped it)
    uint64_t done = 0;      // bytes moved
};
// Moves bytes between the host and a disk through the class layer, a megabyte at a time at
// queue depth 8, with a progress line on long copies; blocks cut by the extent's ends are
// read first so their other bytes stay. A write ends with SYNCHRONIZE CACHE. The bytes to
// write are read into one host buffer, reused chunk after chunk, whose pages the class layer
// lends to its requests. Requests are `requestBytes` long (whole blocks; a megabyte unless
// asked otherwise). With `readAhead`, a write's host side fills the next whole chunk on a
// thread of its own while the disk takes this one (the host side then runs on that thread,
// one call at a time and in order; one that touches the machine may not ask for it).
TransferResult transferWithDisk(hbxos::ClassDisk& disk, const DiskInfo& info, bool writing, uint64_t offset,
                                uint64_t bytes, const HostSide& host, const std::string& what,
                                uint32_t requestBytes = 1u << 20, bool readAhead = false);

struct DiskCopyRequest {
    bool write = false;  // host file -> disk; else disk -> host file
    std::string disk;
    std::string file;
    uint64_t offset = 0;            // byte offset on the disk
    std::optional<uint64_t> bytes;  // read: how many (default: to the end of the disk)
};
int runDiskCopy(const RunContext& context, const DiskCopyRequest& request);

struct ScsiRequest {
    std::string disk;
    std::string cdb;                 // as typed
    std::optional<uint64_t> dataIn;  // bytes the command may return
    std::string dataOut;             // host file whose bytes the command sends
    bool hex = false;                // only what sg3_utils' --inhex reads (status and sense as comments)
};
int runScsi(const RunContext& context, const ScsiRequest& request);

// `disk spare|unspare|reset|mark-good`: a disk action of the RAID engine on a drive, through
// the driver's management interface.
enum class DiskRole { Spare, Unspare, Reset, MarkGood };
struct DiskRoleRequest {
    DiskRole action = DiskRole::Spare;
    std::string drive;  // the drive's name in the machine description
};
int runDiskRole(const RunContext& context, const DiskRoleRequest& request);

// The most data one pass-through request carries either way.
constexpr uint32_t kMaxPassThroughBytes = 1u << 20;

}  // namespace hbxsim
