/*
 * Runs a QEMU process as the device model and relays the driver's register traffic to it over the
 * qtest socket, one text line per cycle, with each command waiting for its reply. DMA needs no
 * relaying, because QEMU maps the same memory file as the machine. The constructor brings the
 * process up, then BAR mapping must come before register access and before enableMsix. Interrupts
 * come back as words QEMU writes into shared memory (MSI-X) or as IRQ lines on the socket (INTx).
 * A self-rearming event on the virtual clock collects them, calls the sink and keeps virtual time
 * from running ahead of QEMU.
 */
#include "hw/qemu/QemuDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hbxhw::qemu {

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// The fd number the memory file gets in QEMU's process (its path is fixed before fork).
constexpr int kChildMemoryFd = 200;
// How often the poller looks at QEMU while the device may be busy (virtual 100 ns).
constexpr int64_t kPollPeriod = 100;
// How long after the last register write or interrupt the device counts as busy.
// Long enough for a flush to reach a busy host disk; waiting for the machine to go idle
// costs this much after the last command.
constexpr int64_t kBusyWindowNs = 10'000'000'000;
// The virtual clock may lag the wall clock by this much; beyond it the lag is forgiven
// (the driver was busy), never made up in one jump.
constexpr int64_t kLagAllowanceNs = 1'000'000;
// A reply that takes longer than this means QEMU is gone or wedged.
constexpr int kReplyTimeoutMs = 20'000;

// Monotonic, so setting the system time cannot stretch or cut short a deadline or upset the clock
// pacing in poll().
int64_t wallNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// HBX_QEMU wins over the PATH search and is returned unchecked; qemuUnavailableReason() tests
// whether it can be executed. An empty value counts as unset, and an empty result means nothing
// was found.
std::string binaryPath() {
    if (const char* forced = std::getenv("HBX_QEMU"); forced != nullptr && *forced != 0) return forced;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::stringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/qemu-system-x86_64";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// A JSON string literal: a path with quotes or backslashes must not change the block graph.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Keeps the last 600 bytes, where a fatal message normally stands. A log that cannot be opened
// reads as empty and gives the placeholder text.
std::string tailOf(const std::string& path) {
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.size() > 600) all = all.substr(all.size() - 600);
    while (!all.empty() && (all.back() == '\n' || all.back() == ' ')) all.pop_back();
    return all.empty() ? "(no output)" : all;
}

}  // namespace

// An empty string means QEMU can be started; otherwise the text says why not.
std::string qemuUnavailableReason() {
    std::string binary = binaryPath();
    if (binary.empty()) return "qemu-system-x86_64 is not installed (scripts/deps.sh installs qemu-system-x86)";
    if (access(binary.c_str(), X_OK) != 0) return binary + " cannot be run";
    return {};
}

// When a constructor throws, the destructor does not run, so each failure after the working folder
// exists calls shutdown() itself before throwing.
QemuDevice::QemuDevice(hbxos::Machine& machine, QemuConfig config) : machine_(machine), config_(std::move(config)) {
    std::string binary = binaryPath();
    if (binary.empty()) throw std::runtime_error(qemuUnavailableReason());

    // QEMU maps the whole memory file as RAM from address 0; its size must be whole MiB.
    struct stat st;
    int memoryFd = machine_.physicalMemoryFd();
    if (memoryFd < 0 || fstat(memoryFd, &st) != 0) throw std::runtime_error("qemu: no physical memory file");
    uint64_t ramBytes = static_cast<uint64_t>(st.st_size);
    if (ramBytes % kMiB != 0 || ramBytes > (2048 * kMiB)) {
        throw std::runtime_error("qemu: physical memory must be whole MiB and at most 2 GiB");
    }

    char tmpl[] = "/tmp/hbxqemu.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("qemu: cannot make a working folder");
    dir_ = tmpl;
    socketPath_ = dir_ + "/qtest.sock";
    std::string halt = dir_ + "/halt.bin";
    std::string log = dir_ + "/qemu.log";
    {
        // The firmware: 64 KiB of HLT, so the guest processor never touches the device.
        std::ofstream out(halt, std::ios::binary);
        std::string hlt(65536, '\xF4');
        out.write(hlt.data(), static_cast<std::streamsize>(hlt.size()));
    }
    // A caller's image is used in place and outlives the device. One made here lies in the working
    // folder and is deleted with it.
    image_ = config_.image;
    if (image_.empty()) {
        image_ = dir_ + "/disk.img";
        int f = open(image_.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
        // ftruncate only sets the length, so the new image is sparse and reads as zeroes.
        if (f < 0 || ftruncate(f, static_cast<off_t>(config_.imageBytes)) != 0) {
            if (f >= 0) close(f);
            shutdown();
            throw std::runtime_error("qemu: cannot make the disk image");
        }
        close(f);
    }

    // Deallocation must reach the image (QEMU's device promises zeroes for deallocated blocks).
    std::string file = "{\"driver\":\"file\",\"discard\":\"unmap\",\"filename\":" + jsonString(image_) + "}";
    std::string lower = file;
    // The fault rules go in a blkdebug layer between the raw node and the file. Sectors 8 and 16,
    // for example, give two rules joined by a comma, and a read touching either fails with errno 5
    // (EIO). Without such sectors the layer is left out.
    if (!config_.failedReadSectors.empty()) {
        std::string rules;
        for (uint64_t sector : config_.failedReadSectors) {
            if (!rules.empty()) rules += ",";
            rules += "{\"event\":\"read_aio\",\"iotype\":\"read\",\"sector\":" + std::to_string(sector) +
                     ",\"errno\":5}";
        }
        lower = "{\"driver\":\"blkdebug\",\"discard\":\"unmap\",\"inject-error\":[" + rules + "],\"image\":" + file + "}";
    }
    std::string blockdev = "{\"driver\":\"raw\",\"node-name\":\"d0\",\"discard\":\"unmap\",\"file\":" + lower + "}";
    // share=on makes QEMU's stores land in the file itself rather than in private copies, so the
    // machine sees the device's DMA and its MSI-X messages.
    std::string ram = "memory-backend-file,id=mem,size=" + std::to_string(ramBytes) +
                      ",mem-path=/proc/self/fd/" + std::to_string(kChildMemoryFd) + ",share=on";
    // The block node d0 can hang on one device only: on the main device when that is the disk
    // itself, or on the separate disk device added below when the main one is a controller.
    std::string device = config_.device + "," + config_.deviceOptions +
                         (config_.diskDevice.empty() ? ",drive=d0" : "") + ",bus=pcie.0,addr=" + hex(config_.slot);
    std::vector<std::string> args = {binary,   "-machine", "q35,memory-backend=mem",
                                     "-m",     std::to_string(ramBytes / kMiB) + "M",
                                     "-object", ram,       "-bios",
                                     halt,     "-display", "none",
                                     "-nodefaults", "-nic", "none",
                                     "-blockdev", blockdev, "-device",
                                     device,   "-qtest",   "unix:" + socketPath_,
                                     "-qtest-log", "none"};
    if (!config_.diskDevice.empty()) {
        args.push_back("-device");
        args.push_back(config_.diskDevice + ",drive=d0");
    }
    for (const auto& extra : config_.extraArgs) args.push_back(extra);
    for (const auto& event : config_.traceEvents) {
        args.push_back("-trace");
        args.push_back(event);
    }

    // The listening socket exists before the fork, so QEMU, which connects as the client, finds it
    // however early it tries.
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listenFd_ < 0 || socketPath_.size() >= sizeof addr.sun_path) {
        shutdown();
        throw std::runtime_error("qemu: cannot make the qtest socket");
    }
    // The length test above leaves room for the terminating zero, which strcpy relies on.
    std::strcpy(addr.sun_path, socketPath_.c_str());
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 1) != 0) {
        shutdown();
        throw std::runtime_error("qemu: cannot listen on the qtest socket");
    }

    // The pointers refer into the strings of args, which must not change from here on. The array
    // is built before the fork because allocating memory in the child would not be
    // async-signal-safe.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int logFd = open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died between fork and prctl, the death signal would never come. A changed
        // parent pid reveals that case and the child leaves at once.
        if (getppid() != parent) _exit(127);
        // The copy made by dup2 does not carry close-on-exec, so descriptor 200 survives execv and
        // the /proc/self/fd path in the arguments resolves to the memory file.
        if (dup2(memoryFd, kChildMemoryFd) < 0) _exit(126);
        if (nullFd >= 0) dup2(nullFd, 0);
        if (logFd >= 0) {
            dup2(logFd, 1);
            dup2(logFd, 2);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (logFd >= 0) close(logFd);
    if (nullFd >= 0) close(nullFd);
    if (pid_ < 0) {
        shutdown();
        throw std::runtime_error("qemu: fork failed");
    }

    int64_t deadline = wallNs() + int64_t(config_.startMilliseconds) * 1'000'000;
    while (fd_ < 0) {
        pollfd p{listenFd_, POLLIN, 0};
        // Short waits of 20 ms let the loop notice a QEMU that exited, or a passed deadline,
        // instead of blocking in accept.
        int ready = ::poll(&p, 1, 20);
        if (ready > 0) {
            fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd_ >= 0) break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped and its pid may be reused, so shutdown() must not signal it.
            pid_ = -1;
            // The log has to be read before shutdown(), which deletes the folder it is in.
            std::string why = "qemu exited before connecting: " + tailOf(log);
            shutdown();
            throw std::runtime_error(why);
        }
        if (wallNs() > deadline) {
            std::string why = "qemu did not connect in time: " + tailOf(log);
            shutdown();
            throw std::runtime_error(why);
        }
    }
    close(listenFd_);
    listenFd_ = -1;
    unlink(socketPath_.c_str());

    // QEMU connects before it reads the rest of its command line: a device it refuses
    // shows as the socket closing under the first cycle.
    uint32_t id = configRead(0, 4);
    if (fd_ < 0) {
        // Gives the process up to 2 s (200 waits of 10 ms) to finish, so that its last messages
        // are in the log before the tail is taken.
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
            else usleep(10'000);
        }
        std::string why = "qemu exited after connecting: " + tailOf(log);
        shutdown();
        throw std::runtime_error(why);
    }
    // An empty slot reads all ones. valueOf() also returns all ones for a refused command, so that
    // case ends here too.
    if (id == 0xFFFFFFFF || id == 0) {
        shutdown();
        throw std::runtime_error("qemu: no function at slot " + std::to_string(config_.slot));
    }
}

QemuDevice::~QemuDevice() { shutdown(); }

// Serves the destructor and a constructor that failed half way, so each step checks whether its
// resource exists and marks it as gone. A second call does nothing.
void QemuDevice::shutdown() {
    // Events already scheduled hold a weak pointer to this token; once it is gone they return
    // without touching the object.
    life_.reset();
    if (claimed_) {
        hbxos::MmioSpace::instance().releaseAll(this);
        claimed_ = false;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        // Waiting until the process is really reaped is what makes it right to free the shared
        // words below. A signal that interrupts the wait only repeats it.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    // QEMU is gone: nothing writes the watched words any more.
    if (words_ != nullptr) machine_.freeBuffer(words_);
    words_ = nullptr;
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

// ---------------------------------------------------------------- the qtest line protocol

bool QemuDevice::readLine(std::string* line, int timeoutMs) {
    // The deadline covers the whole line, so a reply arriving in pieces does not restart the
    // timeout. Bytes after the newline stay in inbox_ for the next call, and complete lines are
    // still handed out after the socket has closed.
    int64_t deadline = wallNs() + int64_t(timeoutMs) * 1'000'000;
    for (;;) {
        size_t nl = inbox_.find('\n');
        if (nl != std::string::npos) {
            *line = inbox_.substr(0, nl);
            inbox_.erase(0, nl + 1);
            return true;
        }
        if (fd_ < 0) return false;
        int64_t left = (deadline - wallNs()) / 1'000'000;
        if (left < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        inbox_.append(buf, static_cast<size_t>(n));
    }
}

// Takes whatever has arrived without waiting. It runs between commands, when no reply is due, so
// each complete line goes to takeAsync() and a partial one stays in inbox_.
void QemuDevice::drainSocket() {
    while (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            break;
        }
        inbox_.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    while ((nl = inbox_.find('\n')) != std::string::npos) {
        std::string line = inbox_.substr(0, nl);
        inbox_.erase(0, nl + 1);
        takeAsync(line);
    }
}

// Follows lines such as "IRQ raise 16" and "IRQ lower 16". It records a level and does not count
// edges: a raise and a lower read in the same drain leave lineHigh_ false.
void QemuDevice::takeAsync(const std::string& line) {
    unsigned n = 0;
    char what[8] = {};
    if (std::sscanf(line.c_str(), "IRQ %7s %u", what, &n) != 2) return;
    if (irq_ != Irq::Intx || n != line_) return;  // the timer's line and others are not ours
    lineHigh_ = std::strcmp(what, "raise") == 0;
}

// Sends one line and blocks until its reply. Failures come back as text starting with FAIL instead
// of an exception, and a lost connection leaves fd_ at -1, so later commands fail at once.
std::string QemuDevice::command(const std::string& line) {
    if (fd_ < 0) return "FAIL gone";
    std::string out = line + "\n";
    size_t sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL turns a write to a dead QEMU into an error return; without it SIGPIPE could
        // end the whole process.
        ssize_t n = send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            return "FAIL gone";
        }
        sent += static_cast<size_t>(n);
    }
    ++roundTrips_;
    std::string reply;
    while (readLine(&reply, kReplyTimeoutMs)) {
        // Interrupt lines may come at any moment, also before the reply.
        if (reply.rfind("IRQ ", 0) == 0) {
            takeAsync(reply);
            continue;
        }
        return reply;
    }
    return "FAIL no reply";
}

// Replies look like "OK 0x1234". Anything else is logged and read as all ones, as the bus answers
// for a missing device.
uint64_t QemuDevice::valueOf(const std::string& reply, const std::string& line) {
    if (reply.rfind("OK ", 0) != 0) {
        std::fprintf(stderr, "qemu: '%s' answered '%s'\n", line.c_str(), reply.c_str());
        return ~0ull;
    }
    return std::strtoull(reply.c_str() + 3, nullptr, 0);
}

// ---------------------------------------------------------------- configuration space

uint32_t QemuDevice::configRead(unsigned offset, unsigned bytes) {
    // Configuration mechanism 1 on bus 0, function 0: the address port selects a dword and the low
    // offset bits choose the byte lane at the data port. Slot 3, offset 0x12, 2 bytes gives
    // 0x80001810 and then inw at 0xcfe.
    uint32_t address = 0x80000000u | (config_.slot & 0x1F) << 11 | (offset & 0xFC);
    command("outl 0xcf8 " + hex(address));
    // Indexed by access size, so bytes must be 1, 2 or 4.
    static const char* ops[] = {"", "inb", "inw", "", "inl"};
    std::string line = std::string(ops[bytes]) + " " + hex(0xCFC + (offset & 3));
    return static_cast<uint32_t>(valueOf(command(line), line));
}

// The address port keeps its last value, so it is set again for each access. The access must not
// cross a dword, since only the lane within one dword is selected.
void QemuDevice::configWrite(unsigned offset, unsigned bytes, uint32_t value) {
    uint32_t address = 0x80000000u | (config_.slot & 0x1F) << 11 | (offset & 0xFC);
    command("outl 0xcf8 " + hex(address));
    static const char* ops[] = {"", "outb", "outw", "", "outl"};
    command(std::string(ops[bytes]) + " " + hex(0xCFC + (offset & 3)) + " " + hex(value));
}

// Returns the offset of the capability, or 0 when there is none, which cannot be a real offset
// because the header lies there.
unsigned QemuDevice::findCapability(uint8_t id) {
    if (!(configRead(0x06, 2) & 0x10)) return 0;
    unsigned at = configRead(0x34, 1) & 0xFC;
    // The 192 bytes after the header hold at most 48 dword-aligned entries, so the guard ends a
    // list that loops back on itself.
    for (int guard = 0; at != 0 && guard < 48; ++guard) {
        if ((configRead(at, 1) & 0xFF) == id) return at;
        at = configRead(at + 1, 1) & 0xFC;
    }
    return 0;
}

void QemuDevice::mapBar0(uint64_t physical) {
    uint32_t low = configRead(0x10, 4);
    // Type bits 10b mark a 64-bit BAR, whose upper half is the next register.
    bool wide = (low & 0x6) == 0x4;
    configWrite(0x10, 4, 0xFFFFFFFF);
    if (wide) configWrite(0x14, 4, 0xFFFFFFFF);
    // After all ones are written, the address bits below the size read back as zero. A 16 KiB BAR
    // gives 0xFFFFC000 without its flag bits, and the negation gives 0x4000. For a 32-bit BAR the
    // upper half is filled with ones so that the same 64-bit sum works.
    uint64_t mask = (configRead(0x10, 4) & ~0xFull) | (wide ? uint64_t(configRead(0x14, 4)) << 32 : 0xFFFFFFFF00000000ull);
    bar0Size_ = ~mask + 1;
    configWrite(0x10, 4, static_cast<uint32_t>(physical));
    if (wide) configWrite(0x14, 4, static_cast<uint32_t>(physical >> 32));
    configWrite(0x04, 2, (configRead(0x04, 2) | 0x0006) & 0xFFFF);  // memory decode, bus master
    bar0_ = physical;
    // From here accesses to this range are claimed for this object; claimed_ tells shutdown() to
    // release them.
    hbxos::MmioSpace::instance().claim(bar0_, bar0Size_, this);
    claimed_ = true;
}

// Sizes and places a 32-bit BAR of any index. It makes no claim on the address range, and bar0_
// and bar0Size_ then describe this BAR, so mmioRead() and mmioWrite() offsets count from it.
void QemuDevice::mapBar32(unsigned index, uint64_t physical) {
    const unsigned at = 0x10 + 4 * index;
    configWrite(at, 4, 0xFFFFFFFF);
    bar0Size_ = ~(uint64_t(configRead(at, 4) & ~0xFu) | 0xFFFFFFFF00000000ull) + 1;
    configWrite(at, 4, static_cast<uint32_t>(physical));
    configWrite(0x04, 2, (configRead(0x04, 2) | 0x0006) & 0xFFFF);  // memory decode, bus master
    bar0_ = physical;
}

// ---------------------------------------------------------------- interrupts

void QemuDevice::enableMsix(unsigned vectors, std::function<void(unsigned)> sink) {
    // The BAR must be mapped first, because the table entries are written through its address.
    unsigned cap = findCapability(0x11);
    if (cap == 0 || bar0_ == 0) throw std::runtime_error("qemu: the function has no MSI-X or BAR0 is not mapped");
    uint32_t control = configRead(cap + 2, 2);
    // The field holds the table size minus one: 0x40 means 65 entries.
    unsigned size = (control & 0x7FF) + 1;
    uint32_t table = configRead(cap + 4, 4);
    if ((table & 7) != 0) throw std::runtime_error("qemu: MSI-X table outside BAR0");
    vectors_ = std::min(vectors, size);
    // One page of machine memory takes the messages, one 32-bit word per vector. It is cleared
    // first because a non-zero word counts as an interrupt.
    words_ = static_cast<uint32_t*>(machine_.allocateBuffer(4096, 4096));
    std::memset(words_, 0, 4096);
    uint64_t base = machine_.physicalAddress(words_);
    uint64_t entries = bar0_ + (table & ~7u);
    for (unsigned i = 0; i < size; ++i) {
        // Entries past what the driver was given stay masked.
        uint64_t at = entries + 16ull * i;
        // Vector 5 writes to base + 20. A page holds 1024 words, so entries from 1023 on share the
        // last one.
        uint64_t target = base + 4ull * std::min(i, 1023u);
        command("writel " + hex(at) + " " + hex(static_cast<uint32_t>(target)));
        command("writel " + hex(at + 4) + " " + hex(static_cast<uint32_t>(target >> 32)));
        // The message data is 1 for each vector: the address tells which one fired, and the value
        // only has to differ from zero.
        command("writel " + hex(at + 8) + " 0x1");
        command("writel " + hex(at + 12) + (i < vectors_ ? " 0x0" : " 0x1"));
    }
    configWrite(0x04, 2, (configRead(0x04, 2) | 0x0400) & 0xFFFF);  // INTx off
    // Enable goes on and the function-wide mask off only after the table is filled, so no message
    // can leave through an entry that is not set up.
    configWrite(cap + 2, 2, (control | 0x8000) & ~0x4000u);
    sink_ = std::move(sink);
    irq_ = Irq::Msix;
}

// The line and mode are set before the intercept command because takeAsync() drops IRQ lines until
// both match, and one may already arrive ahead of that command's reply.
void QemuDevice::enableIntx(unsigned ioapicLine, std::function<void(unsigned)> sink) {
    line_ = ioapicLine;
    sink_ = std::move(sink);
    irq_ = Irq::Intx;
    command("irq_intercept_in ioapic");
    // Clears the Interrupt Disable bit, which would keep the function from asserting INTx.
    configWrite(0x04, 2, configRead(0x04, 2) & ~0x0400u & 0xFFFF);
}

// Ends the service of a level interrupt. Until this call collect() does not deliver the line
// again; activity() then makes sure a poll follows, which serves it once more if it is still high.
void QemuDevice::serviceDone() {
    inService_ = false;
    activity();
}

// ---------------------------------------------------------------- registers

uint64_t QemuDevice::mmioRead(uint64_t offset, unsigned bytes) {
    // Indexed by access size: 1, 2, 4 or 8 bytes.
    static const char* ops[] = {"", "readb", "readw", "", "readl", "", "", "", "readq"};
    std::string line = std::string(ops[bytes]) + " " + hex(bar0_ + offset);
    uint64_t v = valueOf(command(line), line);
    // Trims the all-ones failure value to the access width, so a failed 2-byte read gives 0xFFFF.
    // Eight bytes are left out because a shift by 64 is undefined.
    if (bytes < 8) v &= (1ull << (8 * bytes)) - 1;
    return v;
}

void QemuDevice::mmioWrite(uint64_t offset, unsigned bytes, uint64_t value) {
    static const char* ops[] = {"", "writeb", "writew", "", "writel", "", "", "", "writeq"};
    std::string line = std::string(ops[bytes]) + " " + hex(bar0_ + offset) + " " + hex(value);
    std::string reply = command(line);
    if (reply != "OK") std::fprintf(stderr, "qemu: '%s' answered '%s'\n", line.c_str(), reply.c_str());
    // A write may start work in the device, so it opens the busy window and restarts polling if
    // that had stopped.
    activity();
}

// Empty once shutdown() has removed the working folder.
std::string QemuDevice::log() const {
    if (dir_.empty()) return {};
    std::ifstream in(dir_ + "/qemu.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads the backing file directly, not through the device. The result is shorter than asked when
// the range passes the end of the file, and empty on an error.
std::vector<uint8_t> QemuDevice::readImage(uint64_t offset, uint64_t bytes) const {
    std::vector<uint8_t> out(bytes);
    int f = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return {};
    ssize_t n = pread(f, out.data(), bytes, static_cast<off_t>(offset));
    close(f);
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

// ---------------------------------------------------------------- the poller

void QemuDevice::activity() {
    lastActivityNs_ = wallNs();
    // Polling had stopped, so both clocks get a new common starting point; the idle time in
    // between counts neither as lag nor as lead.
    if (!armed_) {
        syncVirtual_ = machine_.now();
        syncRealNs_ = lastActivityNs_;
        arm();
    }
}

void QemuDevice::arm() {
    // At most one event is outstanding, and none before an interrupt mode has been chosen.
    if (armed_ || irq_ == Irq::None) return;
    armed_ = true;
    std::weak_ptr<int> life = life_;
    machine_.scheduleHardwareEvent(machine_.now() + kPollPeriod, [this, life] {
        if (life.expired()) return;
        poll();
    });
}

void QemuDevice::collect() {
    drainSocket();
    if (irq_ == Irq::Msix) {
        for (unsigned i = 0; i < vectors_; ++i) {
            // Reading and clearing in one step loses no message: one that lands after the exchange
            // sets the word again for the next poll. Several messages for a vector between two
            // polls become one call.
            if (__atomic_exchange_n(&words_[i], 0u, __ATOMIC_SEQ_CST) != 0) {
                ++delivered_;
                lastActivityNs_ = wallNs();
                sink_(i);
            }
        }
    } else if (irq_ == Irq::Intx && lineHigh_ && !inService_) {
        // A level: served again for as long as the device holds it up.
        inService_ = true;
        ++delivered_;
        lastActivityNs_ = wallNs();
        sink_(0);
    }
}

void QemuDevice::poll() {
    // Cleared first so that activity() called from a sink can arm the next event. The arm() at the
    // end then finds it armed and does nothing.
    armed_ = false;
    // Hold the virtual clock back to the wall clock, watching for interrupts meanwhile.
    int64_t real = wallNs() - syncRealNs_;
    // The virtual clock counts in units of 100 ns, hence the factor.
    int64_t virt = (machine_.now() - syncVirtual_) * 100;
    if (real - virt > kLagAllowanceNs) {
        // Moves the wall-clock base forward until exactly the allowance remains: with 5 ms real
        // against 1 ms virtual it moves by 3 ms, leaving 1 ms of lag.
        syncRealNs_ += real - virt - kLagAllowanceNs;
    } else {
        while (virt > real) {
            bool pending = false;
            if (irq_ == Irq::Msix) {
                for (unsigned i = 0; i < vectors_ && !pending; ++i) pending = __atomic_load_n(&words_[i], __ATOMIC_SEQ_CST) != 0;
            }
            if (pending || fd_ < 0) break;
            // An MSI-X message is a plain memory write that does not wake ppoll, so the wait is
            // cut into slices of at most 20 us and the words are looked at between them. Socket
            // traffic ends a slice early.
            int64_t wait = std::min<int64_t>(virt - real, 20'000);
            timespec ts{0, static_cast<long>(wait)};
            pollfd p{fd_, POLLIN, 0};
            if (ppoll(&p, 1, &ts, nullptr) > 0) {
                drainSocket();
                if (irq_ == Irq::Intx && lineHigh_ && !inService_) break;
            }
            real = wallNs() - syncRealNs_;
        }
    }
    collect();
    // Polling goes on through the busy window and for as long as an interrupt is in service or the
    // line is high. Otherwise no event is left behind, so an idle machine can come to rest until
    // the next activity().
    if (fd_ >= 0 && (wallNs() - lastActivityNs_ < kBusyWindowNs || inService_ || lineHigh_)) arm();
}

}  // namespace hbxhw::qemu
