// hbxsim's commands on the disks the loaded driver exposes, through the disk
// class layer and the whole stack beneath it: `disk write` and `disk read`
// copy between a host file and a disk like dd, and `scsi` sends one SCSI
// command as a pass-through request and shows what came back. Each command
// boots the machine, loads the driver, lets the class layer find the disks,
// does its work and powers the machine off cleanly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hbxsim {

// Exit statuses, as hbxsim's other commands use them.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // the machine or driver failed, an I/O request failed, a command was refused
constexpr int kExitUsage = 2;   // bad command line, description, state, file or disk name: nothing was done

struct RunContext {
    std::string machineFile;  // "" = the built-in machine
    std::string stateDir;     // "" = StateDir::resolve("")
    std::string driverImage;  // "" = the one this build made
    bool json = false;
};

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

// The most data one pass-through request carries either way.
constexpr uint32_t kMaxPassThroughBytes = 1u << 20;

}  // namespace hbxsim
