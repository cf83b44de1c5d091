#include "sim/DiskCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/classdisk/ClassDisk.h"
#include "sim/Progress.h"
#include "sim/SafeText.h"
#include "sim/ScsiText.h"
#include "sim/SimMachine.h"

namespace hbxsim {

namespace {

using json = nlohmann::ordered_json;

std::string diskNames(const DiskSet& disks) {
    std::string names;
    for (const auto& d : disks.view().disks) names += (names.empty() ? "" : ", ") + safeText(d.name);
    return names.empty() ? "the driver exposes no disks" : "disks: " + names;
}

// Runs `work` on the named disk of a booted machine.
template <class Work>
int onDisk(const RunContext& context, const std::string& diskName, CommandOutcome& o, Work work) {
    return onMachine(context, o, nullptr, [&](SimMachine& sim) {
        if (const DiskInfo* disk = sim.disks()->find(diskName); disk == nullptr) {
            o.code = kExitUsage;
            o.error = "no disk named '" + diskName + "' (" + diskNames(*sim.disks()) + ")";
        } else {
            o.document["disk"] = safeText(disk->name);
            o.document["unit"] = disk->unit;
            work(sim, *disk);
        }
    });
}

std::string statusText(const hbxos::ClassDisk& disk) {
    std::string text = "SRB status " + srbStatusName(disk.lastStatus);
    if (disk.lastStatus & 0x80) {
        const SENSE_DATA& s = disk.lastSense;
        char b[64];
        std::snprintf(b, sizeof b, ", sense %s %02x/%02x", senseKeyName(s.SenseKey & 0x0F).c_str(),
                      s.AdditionalSenseCode, s.AdditionalSenseCodeQualifier);
        text += b;
    }
    return text;
}

}  // namespace

int finishCommand(const RunContext& context, CommandOutcome& o) {
    if (o.code != kExitDone && !o.error.empty()) std::cerr << "hbxsim: " << safeText(o.error, true) << "\n";
    if (context.json) {
        o.document["clean"] = o.code == kExitDone;
        if (o.code != kExitDone && !o.error.empty()) o.document["error"] = safeText(o.error);
        std::cout << jsonText(o.document) << "\n";
    } else {
        std::cout << o.text;
    }
    return o.code;
}

int usageError(const RunContext& context, const std::string& message) {
    CommandOutcome o;
    o.code = kExitUsage;
    o.error = message;
    return finishCommand(context, o);
}

int onMachine(const RunContext& context, CommandOutcome& o, const std::function<bool(SimMachine&)>& beforeDriver,
              const std::function<void(SimMachine&)>& work) {
    MachineDescription description;
    try {
        description = context.machineFile.empty() ? MachineDescription::builtIn()
                                                  : MachineDescription::load(context.machineFile);
    } catch (const DescriptionError& e) {
        return usageError(context, e.what());
    }
    for (const std::string& name : context.missing) {
        if (description.findDrive(name) == nullptr) {
            return usageError(context, "--missing: the machine has no drive named '" + name + "'");
        }
    }
    SimMachine::Options options;
    options.stateDir = StateDir::resolve(context.stateDir);
    options.driverImage = context.driverImage;
    options.missingDrives = context.missing;
    options.trace = context.trace;
    try {
        SimMachine sim(std::move(description), options);
        for (const auto& notice : sim.notices()) std::cerr << "hbxsim: " << safeText(notice) << "\n";
        if (beforeDriver && !beforeDriver(sim)) {
            // Refused before the driver came up: nothing more to do on this machine.
        } else if (!sim.loadDriver() || !sim.inspectDisks()) {
            o.code = kExitFailed;
            o.error = "the driver did not come up";
        } else {
            work(sim);
        }
        if (!sim.shutdown()) {
            for (const auto& p : sim.problems()) std::cerr << "hbxsim: " << safeText(p) << "\n";
            if (o.code == kExitDone || o.code == kExitUsage || o.code == kExitAttention) {
                o.code = kExitFailed;
                o.error = o.error.empty() ? "the run was not clean" : o.error + "; the run was not clean";
            }
        }
        if (o.after) o.after(sim);
    } catch (const SimError& e) {
        return usageError(context, e.what());
    }
    return finishCommand(context, o);
}

TransferResult transferWithDisk(hbxos::ClassDisk& disk, const DiskInfo& info, bool writing, uint64_t offset,
                                uint64_t bytes, const HostSide& host, const std::string& what) {
    TransferResult result;
    // Whole blocks go to the class layer, a megabyte at a time; a copy that starts or ends
    // inside a block reads that block first, so the bytes around it stay as they were.
    disk.setQueueDepth(8);
    const uint64_t block = info.blockSize;
    const uint64_t chunkBlocks = std::max<uint64_t>(1, (1u << 20) / block);
    const uint64_t end = offset + bytes;
    std::vector<uint8_t> buffer;
    Progress progress(what, bytes);
    for (uint64_t first = offset / block; first * block < end; first += chunkBlocks) {
        const uint64_t last = std::min(first + chunkBlocks, (end + block - 1) / block);
        const uint64_t chunkStart = first * block;
        const uint64_t from = std::max(offset, chunkStart);  // disk bytes this chunk copies
        const uint64_t to = std::min(end, last * block);
        buffer.assign((last - first) * block, 0);
        const auto length = static_cast<uint32_t>(buffer.size());
        const bool partial = from != chunkStart || to != last * block;
        if (!writing || partial) {
            if (!disk.read(chunkStart, buffer.data(), length)) {
                result.error = "read at byte " + std::to_string(chunkStart) + " of " + safeText(info.name) +
                               " failed (" + statusText(disk) + ")";
                result.ioFailed = true;
                break;
            }
        }
        uint8_t* part = buffer.data() + (from - chunkStart);
        const size_t partBytes = static_cast<size_t>(to - from);
        if (writing) {
            result.error = host(part, partBytes, result.done);
            if (!result.error.empty()) break;
            if (!disk.write(chunkStart, buffer.data(), length)) {
                result.error = "write at byte " + std::to_string(chunkStart) + " of " + safeText(info.name) +
                               " failed (" + statusText(disk) + ")";
                result.ioFailed = true;
                break;
            }
        } else {
            result.error = host(part, partBytes, result.done);
            if (!result.error.empty()) break;
        }
        result.done += partBytes;
        progress.update(result.done);
    }
    progress.finish();
    // What was written is on the medium before the command says so.
    if (writing && result.error.empty() && !disk.flush()) {
        result.error = "SYNCHRONIZE CACHE on " + safeText(info.name) + " failed (" + statusText(disk) + ")";
        result.ioFailed = true;
    }
    return result;
}

// ================================================================ disk read / write

int runDiskCopy(const RunContext& context, const DiskCopyRequest& request) {
    const bool writing = request.write;
    // The host side first: a file that cannot be read or made is refused before the machine boots.
    std::fstream file;
    uint64_t fileBytes = 0;
    if (writing) {
        file.open(request.file, std::ios::in | std::ios::binary);
        if (!file) return usageError(context, "--file: cannot read " + request.file + ": " + std::strerror(errno));
        file.seekg(0, std::ios::end);
        fileBytes = static_cast<uint64_t>(file.tellg());
        file.seekg(0);
        if (request.bytes) return usageError(context, "--bytes is for disk read; disk write copies the whole file");
    } else {
        // The file is made only once the copy is known to fit; whether it can be is asked now.
        std::filesystem::path target(request.file);
        std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        std::error_code ec;
        const bool exists = std::filesystem::exists(target, ec);
        if (std::filesystem::is_directory(target, ec) || ::access(exists ? request.file.c_str() : dir.c_str(), W_OK) != 0) {
            return usageError(context, "--file: cannot write " + request.file + ": " +
                                      std::strerror(std::filesystem::is_directory(target, ec) ? EISDIR : errno));
        }
    }

    CommandOutcome o;
    return onDisk(context, request.disk, o, [&](SimMachine& sim, const DiskInfo& info) {
        hbxos::ClassDisk* disk = sim.disks()->classDisk(info);
        if (disk == nullptr) {
            o.code = kExitFailed;
            o.error = "disk " + info.name + " is not ready: " + info.state;
            return;
        }
        // The copy's extent, checked against the disk before a byte moves.
        const uint64_t size = info.bytes();
        if (request.offset > size) {
            o.code = kExitUsage;
            o.error = "--offset " + std::to_string(request.offset) + " is past the end of " + info.name + " (" +
                      std::to_string(size) + " bytes)";
            return;
        }
        const uint64_t bytes = writing ? fileBytes : request.bytes.value_or(size - request.offset);
        if (bytes > size - request.offset) {
            o.code = kExitUsage;
            o.error = (writing ? request.file + " (" + std::to_string(bytes) + " bytes)"
                               : "--bytes " + std::to_string(bytes)) +
                      " does not fit on " + info.name + " from byte " + std::to_string(request.offset) + " (" +
                      std::to_string(size - request.offset) + " bytes there)";
            return;
        }
        o.document["file"] = safeText(request.file);
        o.document["offset"] = request.offset;
        o.document["bytes"] = bytes;
        if (!writing) {
            file.open(request.file, std::ios::out | std::ios::binary | std::ios::trunc);
            if (!file) {
                o.code = kExitUsage;
                o.error = "--file: cannot write " + request.file + ": " + std::strerror(errno);
                return;
            }
        }

        const TransferResult moved = transferWithDisk(
            *disk, info, writing, request.offset, bytes,
            [&](uint8_t* part, size_t n, uint64_t done) -> std::string {
                const auto count = static_cast<std::streamsize>(n);
                if (writing) {
                    if (!file.read(reinterpret_cast<char*>(part), count)) {
                        return "reading " + request.file + " failed at byte " + std::to_string(done);
                    }
                } else if (!file.write(reinterpret_cast<const char*>(part), count)) {
                    return "writing " + request.file + " failed at byte " + std::to_string(done) + ": " +
                           std::strerror(errno);
                }
                return "";
            },
            std::string(writing ? "writing " : "reading ") + safeText(info.name));
        if (!moved.error.empty()) {
            o.code = kExitFailed;
            o.error = moved.error;
        }
        const uint64_t done = moved.done;
        if (!writing) file.flush();
        o.document[writing ? "written" : "read"] = o.code == kExitDone;
        o.document["bytesCopied"] = done;
        if (o.code == kExitDone) {
            o.text = writing ? "Wrote " + std::to_string(done) + " bytes from " + safeText(request.file) + " to " +
                                   safeText(info.name) + " at byte " + std::to_string(request.offset) + ".\n"
                             : "Read " + std::to_string(done) + " bytes of " + safeText(info.name) + " from byte " +
                                   std::to_string(request.offset) + " into " + safeText(request.file) + ".\n";
        }
    });
}

// ================================================================ scsi

int runScsi(const RunContext& context, const ScsiRequest& request) {
    std::vector<uint8_t> cdb;
    try {
        cdb = parseCdb(request.cdb);
    } catch (const UsageError& e) {
        return usageError(context, e.what());
    }
    if (request.dataIn && !request.dataOut.empty()) return usageError(context, "--data-in and --data-out: a command moves data one way");
    if (request.dataIn && (*request.dataIn == 0 || *request.dataIn > kMaxPassThroughBytes)) {
        return usageError(context, "--data-in " + std::to_string(*request.dataIn) + " does not fit a pass-through request (1 to " +
                                  std::to_string(kMaxPassThroughBytes) + " bytes)");
    }
    std::vector<uint8_t> out;
    if (!request.dataOut.empty()) {
        std::ifstream f(request.dataOut, std::ios::binary);
        if (!f) return usageError(context, "--data-out: cannot read " + request.dataOut + ": " + std::strerror(errno));
        f.seekg(0, std::ios::end);
        const auto size = static_cast<uint64_t>(f.tellg());
        if (size == 0 || size > kMaxPassThroughBytes) {
            return usageError(context, "--data-out: " + request.dataOut + " holds " + std::to_string(size) +
                                      " bytes; a pass-through request carries 1 to " +
                                      std::to_string(kMaxPassThroughBytes));
        }
        f.seekg(0);
        out.resize(size);
        if (!f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size))) {
            return usageError(context, "--data-out: cannot read " + request.dataOut);
        }
    }

    CommandOutcome o;
    return onDisk(context, request.disk, o, [&](SimMachine& sim, const DiskInfo& info) {
        hbxos::ClassDisk* disk = sim.disks()->anyClassDisk(info);
        if (disk == nullptr) {
            o.code = kExitFailed;
            o.error = "disk " + info.name + " has no class disk";
            return;
        }
        using Direction = hbxos::ClassDisk::Direction;
        const uint64_t moving = request.dataIn ? *request.dataIn : out.size();
        if (info.maximumTransfer != 0 && moving > info.maximumTransfer) {
            o.code = kExitUsage;
            o.error = std::string(request.dataIn ? "--data-in " : "--data-out: ") +
                      (request.dataIn ? std::to_string(moving) : request.dataOut + " holds " + std::to_string(moving) + " bytes, which") +
                      " does not fit one request to " + info.name + " (at most " + std::to_string(info.maximumTransfer) +
                      " bytes)";
            return;
        }
        std::vector<uint8_t> data;
        Direction direction = Direction::None;
        if (request.dataIn) {
            data.assign(*request.dataIn, 0);
            direction = Direction::In;
        } else if (!out.empty()) {
            data = out;
            direction = Direction::Out;
        }
        const auto r = disk->passThrough(cdb.data(), static_cast<uint8_t>(cdb.size()), direction,
                                         data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()));
        if (!r.completed) {
            o.code = kExitFailed;
            o.error = "the command never came back";
            return;
        }
        const uint8_t srb = r.srbStatus & 0x3F;
        // An underrun (fewer bytes than asked for) with GOOD status is a success.
        const bool good = r.scsiStatus == 0 && (srb == 0x01 || srb == 0x12);
        if (direction == Direction::In) data.resize(std::min<size_t>(data.size(), r.transferred));
        const SenseSummary sense = summarizeSense(r.sense);

        o.document["cdb"] = hexBytes(cdb);
        o.document["scsiStatus"] = scsiStatusName(r.scsiStatus);
        o.document["srbStatus"] = srbStatusName(r.srbStatus);
        o.document["sense"] = r.sense.empty() ? json(nullptr) : json(hexBytes(r.sense));
        if (sense.valid) {
            o.document["senseKey"] = senseKeyName(sense.key);
            o.document["asc"] = sense.asc;
            o.document["ascq"] = sense.ascq;
        }
        o.document["direction"] = direction == Direction::In ? "in" : direction == Direction::Out ? "out" : "none";
        o.document["bytes"] = direction == Direction::Out ? r.transferred : static_cast<uint32_t>(data.size());
        o.document["data"] = direction == Direction::In ? json(hexBytes(data)) : json(nullptr);

        char senseLine[96] = "";
        if (sense.valid) {
            std::snprintf(senseLine, sizeof senseLine, "%s, additional sense %02x/%02x", senseKeyName(sense.key).c_str(),
                          sense.asc, sense.ascq);
        }
        const std::string status = scsiStatusName(r.scsiStatus) + " (SRB status " + srbStatusName(r.srbStatus) + ")";
        std::string text;
        if (request.hex) {
            // Only the data is not a comment, so the output goes to --inhex as it stands.
            text += "# " + safeText(info.name) + " (" + info.unit + "), CDB " + hexBytes(cdb) + "\n";
            text += "# status: " + status + "\n";
            if (!r.sense.empty()) text += "# sense: " + hexBytes(r.sense) + (sense.valid ? std::string("  (") + senseLine + ")" : "") + "\n";
            if (direction == Direction::In) text += hexLines(data);
        } else {
            text += safeText(info.name) + " (" + info.unit + "): CDB " + hexBytes(cdb) + "\n";
            text += "status: " + status + "\n";
            if (!r.sense.empty()) {
                text += "sense: " + std::string(sense.valid ? senseLine : "not in a known format") + ", " +
                        std::to_string(r.sense.size()) + " bytes\n" + hexLines(r.sense);
            }
            if (direction == Direction::In) text += "data in: " + std::to_string(data.size()) + " bytes\n" + hexLines(data);
            if (direction == Direction::Out) text += "data out: " + std::to_string(r.transferred) + " bytes\n";
        }
        o.text = text;
        if (!good) {
            o.code = kExitFailed;
            o.error = "the command ended with " + status + (sense.valid ? std::string(", ") + senseLine : "");
        }
    });
}

}  // namespace hbxsim
