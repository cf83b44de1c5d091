#include "sim/DiskCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/classdisk/ClassDisk.h"
#include "sim/Progress.h"
#include "sim/Management.h"
#include "sim/RaidCommands.h"
#include "sim/SafeText.h"
#include "sim/ScsiText.h"
#include "sim/SimMachine.h"
#include "sim/VolumeView.h"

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
        const DiskInfo* disk = sim.disks()->find(diskName);
        if (disk == nullptr) {
            // A RAID volume's disk is also found under the volume's own name: its unit's
            // serial, which names the disk, keeps only 15 of a name's 16 characters.
            const VolumeView volumes = sim.volumes();
            const VolumeInfo* volume = volumes.find(diskName);
            if (volume != nullptr && volume->exposed) disk = sim.disks()->find(volume->unit);
        }
        if (disk == nullptr) {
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
    const bool done = o.code == kExitDone;
    if (!o.doneKey.empty()) o.document[o.doneKey] = done;
    if (context.json) {
        o.document["clean"] = done;
        if (!done && !o.error.empty()) o.document["error"] = safeText(o.error);
        std::cout << jsonText(o.document) << "\n";
    } else {
        std::cout << safeText(o.text + (done ? o.doneText : ""), true);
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
    bootAndRun(context, o, beforeDriver, work);
    return finishCommand(context, o);
}

void bootAndRun(const RunContext& context, CommandOutcome& o, const std::function<bool(SimMachine&)>& beforeDriver,
                const std::function<void(SimMachine&)>& work) {
    // Refused before anything boots: the error alone is the outcome.
    auto refuse = [&o](const std::string& message) {
        o = CommandOutcome{};
        o.code = kExitUsage;
        o.error = message;
    };
    MachineDescription description;
    try {
        description = context.machineFile.empty() ? MachineDescription::builtIn()
                                                  : MachineDescription::load(context.machineFile);
    } catch (const DescriptionError& e) {
        return refuse(e.what());
    }
    for (const std::string& name : context.missing) {
        if (description.findDrive(name) == nullptr) {
            return refuse("--missing: the machine has no drive named '" + name + "'");
        }
    }
    SimMachine::Options options;
    options.stateDir = StateDir::resolve(context.stateDir);
    options.driverImage = context.driverImage;
    options.missingDrives = context.missing;
    options.trace = context.trace;
    options.powerSource = context.powerSource;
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
            // A drive that could not put its cache on its medium lost what the command moved.
            const std::string unclean = "the run was not clean (" + std::to_string(sim.problems().size()) +
                                        " problem" + (sim.problems().size() == 1 ? "" : "s") + ")";
            if (o.code == kExitDone || o.code == kExitUsage || o.code == kExitAttention) {
                o.code = kExitFailed;
                o.error = o.error.empty() ? unclean : o.error + "; " + unclean;
            }
            o.document["problems"] = sim.problems();
        }
        if (o.after) o.after(sim);
    } catch (const SimError& e) {
        return refuse(e.what());
    } catch (const std::exception& e) {
        // The host could not give the machine what it needs (memory, a file for its RAM).
        o.code = kExitFailed;
        o.error = std::string("the machine could not run: ") + e.what();
    }
}

namespace {

// The host side of a write, one chunk ahead: while the disk takes a chunk, a thread of its
// own fills the next from the host (a file's read costs about as much as the stack's
// write, and the two need not wait on each other).
class HostReadAhead {
public:
    explicit HostReadAhead(const HostSide& host) : host_(host) {}
    ~HostReadAhead() {
        if (!thread_.joinable()) return;
        {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return !pending_; });  // its buffer outlives what it writes
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    HostReadAhead(const HostReadAhead&) = delete;
    HostReadAhead& operator=(const HostReadAhead&) = delete;

    void start(uint8_t* data, size_t bytes, uint64_t done) {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        {
            std::lock_guard lock(mutex_);
            data_ = data;
            bytes_ = bytes;
            at_ = done;
            pending_ = true;
        }
        wake_.notify_all();
    }
    // What the host side said of the chunk started last.
    std::string finish() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return !pending_; });
        return std::move(error_);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || pending_; });
            if (!pending_) return;
            lock.unlock();
            std::string error;
            try {
                error = host_(data_, bytes_, at_);
            } catch (const std::exception& e) {
                // On this thread nothing above would catch it: it stops the copy as its text.
                error = std::string("the host side failed: ") + e.what();
            }
            lock.lock();
            error_ = std::move(error);
            pending_ = false;
            done_.notify_all();
        }
    }

    const HostSide& host_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    uint8_t* data_ = nullptr;
    size_t bytes_ = 0;
    uint64_t at_ = 0;
    bool pending_ = false;
    bool stop_ = false;
    std::string error_;
};

}  // namespace

TransferResult transferWithDisk(hbxos::ClassDisk& disk, const DiskInfo& info, bool writing, uint64_t offset,
                                uint64_t bytes, const HostSide& host, const std::string& what, uint32_t requestBytes,
                                bool readAhead) {
    TransferResult result;
    // Whole blocks go to the class layer, a megabyte at a time; a copy that starts or ends
    // inside a block reads that block first, so the bytes around it stay as they were.
    disk.setQueueDepth(8);
    const uint64_t block = info.blockSize;
    const uint64_t chunkBlocks = std::max<uint64_t>(1, requestBytes / block);
    const uint64_t end = offset + bytes;
    std::vector<uint8_t> buffers[2];  // the chunk the disk takes and the one read ahead
    unsigned current = 0;
    bool filled = false;  // the current buffer holds its chunk's host bytes already
    HostReadAhead ahead(host);  // after the buffers: it is done with them before they go
    const auto wholeChunk = [&](uint64_t first) {
        const uint64_t last = std::min(first + chunkBlocks, (end + block - 1) / block);
        return first * block >= offset && last * block <= end;
    };
    Progress progress(what, bytes);
    for (uint64_t first = offset / block; first * block < end; first += chunkBlocks) {
        const uint64_t last = std::min(first + chunkBlocks, (end + block - 1) / block);
        const uint64_t chunkStart = first * block;
        const uint64_t from = std::max(offset, chunkStart);  // disk bytes this chunk copies
        const uint64_t to = std::min(end, last * block);
        const auto length = static_cast<uint32_t>((last - first) * block);
        const bool partial = from != chunkStart || to != last * block;
        std::vector<uint8_t>& buffer = buffers[current];
        // A whole chunk written is the host's bytes throughout: its buffer is not cleared
        // first. One read into starts clear, so a short transfer never shows older bytes.
        if (buffer.size() < length) buffer.resize(length);
        if (!writing || partial) std::memset(buffer.data(), 0, length);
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
            result.error = filled ? ahead.finish() : host(part, partBytes, result.done);
            filled = false;
            if (!result.error.empty()) break;
            const uint64_t next = first + chunkBlocks;
            if (readAhead && next * block < end && wholeChunk(next)) {
                const uint64_t nextBytes = (std::min(next + chunkBlocks, end / block) - next) * block;
                std::vector<uint8_t>& other = buffers[current ^ 1];
                if (other.size() < nextBytes) other.resize(size_t(nextBytes));
                ahead.start(other.data(), size_t(nextBytes), result.done + partBytes);
                filled = true;
            }
            if (!disk.write(chunkStart, buffer.data(), length)) {
                result.error = "write at byte " + std::to_string(chunkStart) + " of " + safeText(info.name) +
                               " failed (" + statusText(disk) + ")";
                result.ioFailed = true;
                break;
            }
            current ^= filled ? 1u : 0u;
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

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// The host file of a copy, used through its descriptor so that every failure
// (a full file system, a device that takes nothing, a file that changes under
// the copy) is seen where it happens, the final flush included.
class HostFile {
public:
    HostFile() = default;
    ~HostFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    // A file to copy to a disk: a regular file, whose size says how much to copy.
    std::string openForReading(const std::string& path, uint64_t* bytes) {
        name_ = path;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return "cannot read " + path + ": " + errnoText(errno);
        if (S_ISDIR(st.st_mode)) return "cannot read " + path + ": it is a directory";
        if (!S_ISREG(st.st_mode)) {
            return path + " is not a regular file: a copy to a disk takes a file whose size says how much to copy";
        }
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return "cannot read " + path + ": " + errnoText(errno);
        if (::fstat(fd_, &st) != 0) return "cannot read " + path + ": " + errnoText(errno);
        *bytes = static_cast<uint64_t>(st.st_size);
        return "";
    }

    // Whether the file can be made or written, asked before the machine boots.
    static std::string checkWritable(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return "cannot write " + path + ": it is a directory";
            return ::access(path.c_str(), W_OK) == 0 ? "" : "cannot write " + path + ": " + errnoText(errno);
        }
        const std::filesystem::path target(path);
        const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        return ::access(dir.c_str(), W_OK) == 0 ? "" : "cannot write " + path + ": " + errnoText(errno);
    }

    // Opens the file to write; `refuse` looks at what was opened (a file the machine keeps
    // under another name) before the file is emptied.
    std::string openForWriting(const std::string& path, const std::function<std::string(const struct stat&)>& refuse) {
        name_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return "cannot write " + path + ": " + errnoText(errno);
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return "cannot write " + path + ": " + errnoText(errno);
        if (std::string why = refuse(st); !why.empty()) {
            ::close(fd_);
            fd_ = -1;
            return why;
        }
        if (S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) return "cannot write " + path + ": " + errnoText(errno);
        return "";
    }

    std::string read(uint8_t* data, size_t bytes, uint64_t done) {
        while (bytes > 0) {
            const ssize_t got = ::read(fd_, data, bytes);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return "reading " + name_ + " failed at byte " + std::to_string(done) + ": " + errnoText(errno);
            if (got == 0) return name_ + " ended at byte " + std::to_string(done) + ", before the copy did: it changed during the copy";
            data += got;
            bytes -= static_cast<size_t>(got);
            done += static_cast<uint64_t>(got);
        }
        return "";
    }

    std::string write(const uint8_t* data, size_t bytes, uint64_t done) {
        while (bytes > 0) {
            const ssize_t put = ::write(fd_, data, bytes);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                return "writing " + name_ + " failed at byte " + std::to_string(done) + ": " +
                       errnoText(put < 0 ? errno : ENOSPC);
            }
            data += put;
            bytes -= static_cast<size_t>(put);
            done += static_cast<uint64_t>(put);
        }
        return "";
    }

    // What was written is on the host's storage (a regular file's data synced)
    // and the file closed without an error, or the copy did not happen.
    std::string finishWriting() {
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::fdatasync(fd_) != 0) {
            return "writing " + name_ + " failed when it was flushed: " + errnoText(errno);
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return "writing " + name_ + " failed when it was closed: " + errnoText(errno);
        return "";
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string name_;
};

// Why the host file `st` stands for is not to be written: it is a file of the state directory
// under another name (by device and inode: a hard link or a symbolic link to a drive's image
// is that image); "" when it is not.
std::string stateFileRefusal(const std::string& file, const std::filesystem::path& stateDir, const struct stat& st) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(stateDir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) == 0 && entry.st_dev == st.st_dev && entry.st_ino == st.st_ino) {
            return file + " is the state directory's " + it->path().filename().string() +
                   " under another name, a file that is the machine's own";
        }
    }
    return "";
}

}  // namespace

int runDiskCopy(const RunContext& context, const DiskCopyRequest& request) {
    const bool writing = request.write;
    // The host side first: a file that cannot be read or made is refused before the machine boots.
    HostFile file;
    uint64_t fileBytes = 0;
    if (writing) {
        if (request.bytes) return usageError(context, "--bytes is for disk read; disk write copies the whole file");
        if (std::string why = file.openForReading(request.file, &fileBytes); !why.empty()) {
            return usageError(context, "--file: " + why);
        }
    } else if (std::string why = HostFile::checkWritable(request.file); !why.empty()) {
        // The file is made only once the copy is known to fit.
        return usageError(context, "--file: " + why);
    } else {
        // The state directory's files are the machine's own: a copy made over a drive's image
        // would cut the medium short under the running machine.
        std::error_code ec;
        const auto state = std::filesystem::weakly_canonical(StateDir::resolve(context.stateDir), ec);
        const auto target = std::filesystem::weakly_canonical(request.file, ec);
        if (!ec && target.parent_path() == state) {
            return usageError(context, "--file: " + request.file +
                                           " is in the state directory, whose files are the machine's own");
        }
        struct stat st {};
        if (::stat(request.file.c_str(), &st) == 0) {
            if (std::string why = stateFileRefusal(request.file, StateDir::resolve(context.stateDir), st); !why.empty()) {
                return usageError(context, "--file: " + why);
            }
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
        o.doneKey = writing ? "written" : "read";
        if (!writing) {
            // Asked again of the file opened: a link made while the machine ran is seen too.
            const auto stateDir = StateDir::resolve(context.stateDir);
            const auto refuse = [&](const struct stat& st) { return stateFileRefusal(request.file, stateDir, st); };
            if (std::string why = file.openForWriting(request.file, refuse); !why.empty()) {
                o.code = kExitUsage;
                o.error = "--file: " + why;
                return;
            }
        }

        // A file to write is read into a buffer whose pages the class layer lends to its
        // requests. Mapping the file instead would spare that read, but on a virtual host
        // every page mapped costs an exit to the hypervisor: several times the read's cost.
        const TransferResult moved = transferWithDisk(
            *disk, info, writing, request.offset, bytes,
            [&](uint8_t* part, size_t n, uint64_t done) -> std::string {
                return writing ? file.read(part, n, done) : file.write(part, n, done);
            },
            std::string(writing ? "writing " : "reading ") + safeText(info.name), 1u << 20, writing);
        std::string error = moved.error;
        if (!writing && error.empty()) error = file.finishWriting();
        if (!error.empty()) {
            o.code = kExitFailed;
            o.error = error;
        }
        o.document["bytesCopied"] = moved.done;
        o.doneText = writing ? "Wrote " + std::to_string(moved.done) + " bytes from " + safeText(request.file) +
                                   " to " + safeText(info.name) + " at byte " + std::to_string(request.offset) + ".\n"
                             : "Read " + std::to_string(moved.done) + " bytes of " + safeText(info.name) +
                                   " from byte " + std::to_string(request.offset) + " into " +
                                   safeText(request.file) + ".\n";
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
    if (std::string why = directionMismatch(cdb, request.dataIn.has_value(), !request.dataOut.empty()); !why.empty()) {
        return usageError(context, "--cdb: " + why);
    }
    if (request.dataIn && (*request.dataIn == 0 || *request.dataIn > kMaxPassThroughBytes)) {
        return usageError(context, "--data-in " + std::to_string(*request.dataIn) + " does not fit a pass-through request (1 to " +
                                  std::to_string(kMaxPassThroughBytes) + " bytes)");
    }
    std::vector<uint8_t> out;
    if (!request.dataOut.empty()) {
        HostFile f;
        uint64_t size = 0;
        if (std::string why = f.openForReading(request.dataOut, &size); !why.empty()) {
            return usageError(context, "--data-out: " + why);
        }
        if (size == 0 || size > kMaxPassThroughBytes) {
            return usageError(context, "--data-out: " + request.dataOut + " holds " + std::to_string(size) +
                                      " bytes; a pass-through request carries 1 to " +
                                      std::to_string(kMaxPassThroughBytes));
        }
        out.resize(size);
        if (std::string why = f.read(out.data(), out.size(), 0); !why.empty()) {
            return usageError(context, "--data-out: " + why);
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
        const bool delivered = srb == 0x01 || srb == 0x12;
        const bool good = r.scsiStatus == 0 && delivered;
        // The unit answered with a status of its own, or the stack failed the request before
        // any status came back: then GOOD means nothing, and the SRB status is the answer.
        const bool answered = r.scsiStatus != 0 || delivered;
        if (direction == Direction::In) data.resize(std::min<size_t>(data.size(), r.transferred));
        const SenseSummary sense = summarizeSense(r.sense);

        o.document["cdb"] = hexBytes(cdb);
        o.document["scsiStatus"] = answered ? json(scsiStatusName(r.scsiStatus)) : json(nullptr);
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
        o.document["dataOut"] = direction == Direction::Out ? json(hexBytes(out)) : json(nullptr);

        char senseLine[96] = "";
        if (sense.valid) {
            std::snprintf(senseLine, sizeof senseLine, "%s, additional sense %02x/%02x", senseKeyName(sense.key).c_str(),
                          sense.asc, sense.ascq);
        }
        // A request the stack failed never reached a SCSI status: its SRB status is the answer.
        const std::string status = answered ? scsiStatusName(r.scsiStatus) + " (SRB status " + srbStatusName(r.srbStatus) + ")"
                                            : "request failed with SRB status " + srbStatusName(r.srbStatus) +
                                                  ", no SCSI status";
        std::string text;
        if (request.hex) {
            // Only the data is not a comment, so the output goes to --inhex as it stands.
            text += "# " + safeText(info.name) + " (" + info.unit + "), CDB " + hexBytes(cdb) + "\n";
            text += "# status: " + status + "\n";
            if (!r.sense.empty()) text += "# sense: " + hexBytes(r.sense) + (sense.valid ? std::string("  (") + senseLine + ")" : "") + "\n";
            if (direction == Direction::In) text += hexLines(data);
            if (direction == Direction::Out) {
                text += "# data out: " + std::to_string(out.size()) + " bytes sent, " + std::to_string(r.transferred) +
                        " taken\n";
                std::istringstream lines(hexLines(out));
                for (std::string line; std::getline(lines, line);) text += "#   " + line + "\n";
            }
        } else {
            text += safeText(info.name) + " (" + info.unit + "): CDB " + hexBytes(cdb) + "\n";
            text += "status: " + status + "\n";
            if (!r.sense.empty()) {
                text += "sense: " + std::string(sense.valid ? senseLine : "not in a known format") + ", " +
                        std::to_string(r.sense.size()) + " bytes\n" + hexLines(r.sense);
            }
            if (direction == Direction::In) text += "data in: " + std::to_string(data.size()) + " bytes\n" + hexLines(data);
            if (direction == Direction::Out) {
                text += "data out: " + std::to_string(out.size()) + " bytes sent, " + std::to_string(r.transferred) +
                        " taken\n" + hexLines(out);
            }
        }
        o.text = text;
        if (!good) {
            o.code = kExitFailed;
            o.error = (answered ? "the command ended with " : "the ") + status +
                      (sense.valid ? std::string(", ") + senseLine : "");
        }
    });
}

namespace {

bool memberOfFailedVolume(const ManagedConfiguration& config, const ManagedDisk& disk) {
    constexpr uint32_t kRaidStateFailed = 3;
    for (const ManagedVolume& volume : config.volumes) {
        if (disk.arrayIndex < 0 || volume.arrayIndex != static_cast<uint32_t>(disk.arrayIndex)) continue;
        if (volume.raidState != kRaidStateFailed) continue;
        for (const ManagedMember& member : volume.members) {
            if (member.serial == disk.serial) return true;
        }
    }
    return false;
}

constexpr uint32_t kIllegalDiskAction = 36;

// Why the engine would not change the disk's role, from the role it has.
std::string whyDiskActionRefused(const MachineDescription& machine, const ManagedConfiguration& config,
                                 const ManagedDisk& disk, const DiskRoleRequest& request) {
    const std::string drive = "drive " + request.drive;
    const std::string role = " (its role: " + disk.role + ")";
    if (disk.arrayIndex >= 0 && request.action != DiskRole::MarkGood) {
        return drive + " is a member of " + arrayText(machine, config, disk.arrayIndex) +
               ": it leaves its array only with its volumes (hbxsim raid delete)";
    }
    switch (request.action) {
        case DiskRole::Unspare: return drive + " is not a spare" + role;
        case DiskRole::MarkGood: return drive + " is not marked failed" + role;
        case DiskRole::Reset:
            return drive + ((disk.flags & diskFlag::kPassThrough) != 0 ? " is a plain disk already"
                                                                        : " is not a RAID disk the engine can give back") +
                   role;
        case DiskRole::Spare: return drive + " cannot be a spare" + role;
    }
    return "";
}

}  // namespace

int runDiskRole(const RunContext& context, const DiskRoleRequest& request) {
    struct Action {
        DiskRole role;
        uint32_t code;
        const char* done;  // "made nvme2 a spare"
        const char* key;
    };
    static const Action kActions[] = {
        {DiskRole::Spare, diskAction::kSpare, "Made %s a spare.", "spare"},
        {DiskRole::Unspare, diskAction::kUnspare, "Took the spare role from %s.", "unspared"},
        {DiskRole::Reset, diskAction::kReset, "Reset %s to a plain disk.", "reset"},
        {DiskRole::MarkGood, diskAction::kMarkGood, "Marked %s good.", "markedGood"},
    };
    const Action* action = &kActions[0];
    for (const Action& a : kActions) {
        if (a.role == request.action) action = &a;
    }
    if (std::string why = checkDrives(context, {request.drive}); !why.empty()) return usageError(context, why);
    CommandOutcome o;
    o.after = [&](SimMachine& sim) {
        if (o.code != kExitDone) return;
        const MachineReport report = sim.report();
        if (!report.volumes) return;
        nlohmann::ordered_json all = volumesJson(*report.volumes);
        for (const auto& [key, value] : all.items()) o.document[key] = value;
        o.text = volumesText(*report.volumes);
    };
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        const auto disks = managedDisksOf(sim.fullDescription(), config, request.drive);
        if (disks.empty()) throw UsageProblem("the RAID engine does not know drive " + request.drive);
        // Marking good is for a failed member: the engine may keep it as the placeholder of the
        // member it lost rather than as the drive that arrived.
        const ManagedDisk* disk = disks[0];
        if (request.action == DiskRole::MarkGood) {
            for (const ManagedDisk* d : disks) {
                if ((d->flags & diskFlag::kFailed) != 0) {
                    disk = d;
                    break;
                }
            }
        }
        // A spare is a RAID disk: a plain disk the driver exposes as it is is claimed first.
        if (request.action == DiskRole::Spare && (disk->flags & diskFlag::kPassThrough) != 0 &&
            (disk->flags & diskFlag::kClaimed) == 0) {
            hbxsim::runDiskAction(client, *disk, diskAction::kClaim);
        }
        // A member that came back takes its place in the array as it left, not failed, while the
        // volume it left stays Failed: the engine only marks good what is marked failed, so such a
        // member of a Failed volume is marked failed first (nothing more is lost by that).
        if (request.action == DiskRole::MarkGood && (disk->flags & diskFlag::kFailed) == 0 &&
            (disk->flags & diskFlag::kConfigured) != 0 && memberOfFailedVolume(config, *disk)) {
            hbxsim::runDiskAction(client, *disk, diskAction::kMarkFailed);
        }
        try {
            hbxsim::runDiskAction(client, *disk, action->code);
        } catch (ManagementRefusal& e) {
            if (e.reason.empty() && e.code == kIllegalDiskAction) {
                e.reason = whyDiskActionRefused(sim.fullDescription(), config, *disk, request);
            }
            constexpr uint32_t kVolumesNotNormal = 40;
            if (e.reason.empty() && e.code == kVolumesNotNormal && request.action == DiskRole::MarkGood) {
                e.reason = "drive " + request.drive +
                           " left its failed volume before another member did: the volume took writes without it, "
                           "so it is rebuilt, not marked good";
            }
            throw;
        }
        char text[160];
        std::snprintf(text, sizeof text, action->done, safeText(request.drive).c_str());
        o.doneText = std::string(text) + "\n";
        o.doneKey = action->key;
        o.document["drive"] = safeText(request.drive);
        sim.machine().runUntilIdle(10 * 10'000'000LL);
        sim.inspectDisks();
    });
}

}  // namespace hbxsim
