#include "sim/DriveImage.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <vector>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "hw/media/Backing.h"
#include "hw/media/FileBacking.h"

namespace hbxsim {

namespace {

// The images of earlier hbxsim versions began with the media layer's own
// header: 8 magic bytes, then the sectors from 4 KiB on.
constexpr uint64_t kHeadedDataOffset = 4096;

[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

bool readAll(int fd, uint8_t* p, size_t n, off_t off) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, off);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) {
            std::memset(p, 0, n);
            return true;
        }
        p += got;
        n -= size_t(got);
        off += got;
    }
    return true;
}

bool writeAll(int fd, const uint8_t* p, size_t n, off_t off) {
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, p, n, off);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += put;
        n -= size_t(put);
        off += put;
    }
    return true;
}

// The medium as a plain sparse file: sector n at byte n × sector size.
//
// Long writes (a drive destaging a sequential stream) go past the host's page cache: the host
// would take a fresh page of its cache for every 4 KiB, a first touch that costs a virtual host
// several times the copy, only to write it out again at the flush. They are gathered in a
// stretch of their own and written out by a thread of the image while the machine goes on;
// everything else that reaches the file (a read, a short write, a trim, a sync) waits until
// that stretch is there, so the file always reads as the medium. A gathered write the host
// fails is reported by the next of those (a sync included), never taken for durable.
class RawFileBacking final : public hbxhw::media::Backing {
public:
    // The image a second time for direct transfers, where the host file system has them.
    RawFileBacking(int fd, const std::filesystem::path& path, hbxhw::media::Geometry geometry)
        : Backing(geometry), fd_(fd), directFd_(::open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC)) {}
    ~RawFileBacking() override {
        (void)drain();  // what reached the medium reaches the file, a stop without a flush too
        if (writer_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stop_ = true;
            }
            wake_.notify_all();
            writer_.join();
        }
        if (directFd_ >= 0) ::close(directFd_);
        ::close(fd_);
    }

    bool read(uint64_t lba, uint64_t count, uint8_t* out) override {
        if (!inRange(lba, count)) return false;
        if (!drain()) return false;
        const uint64_t ss = geometry().sectorSize;
        return readAll(fd_, out, size_t(count * ss), off_t(lba * ss));
    }
    bool write(uint64_t lba, uint64_t count, const uint8_t* in) override {
        if (!inRange(lba, count)) return false;
        const uint64_t ss = geometry().sectorSize;
        const uint64_t off = lba * ss, bytes = count * ss;
        const bool aligned = directAligned(off) && directAligned(bytes);
        // A drive with several commands in flight destages a stream a little out of order: a
        // write that ends or starts a piece already gathered belongs to the same stretch.
        const bool continues = staged_ != 0 && adjoins(off, bytes);
        if (directFd_ >= 0 && aligned && (continues || bytes >= kDirectLeast)) {
            changed_ = true;
            gather(off, in, bytes);
            return true;
        }
        if (!drain()) return false;
        changed_ = true;
        if (!writeAll(fd_, in, size_t(bytes), off_t(off))) return false;
        startWriteback(off, bytes);
        return true;
    }
    bool deallocate(uint64_t lba, uint64_t count) override {
        if (!inRange(lba, count)) return false;
        if (count == 0) return true;
        if (!drain()) return false;
        const uint64_t ss = geometry().sectorSize;
        const off_t off = off_t(lba * ss);
        const uint64_t len = count * ss;
        changed_ = true;
        if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, off_t(len)) == 0) return true;
        if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
        std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(len, 1u << 20)), 0);
        for (uint64_t done = 0; done < len;) {
            const size_t n = size_t(std::min<uint64_t>(len - done, zeros.size()));
            if (!writeAll(fd_, zeros.data(), n, off + off_t(done))) return false;
            done += n;
        }
        return true;
    }
    uint64_t allocatedBytes() const override {
        // What is gathered takes its room once written.
        (void)const_cast<RawFileBacking*>(this)->drain();
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return 0;
        return uint64_t(st.st_blocks) * 512;
    }

protected:
    // As the headed image: the whole file's data with its allocation, once
    // per change.
    bool hostSync(uint64_t, uint64_t) override {
        if (!drain()) return false;
        if (!changed_) return true;
        if (!hbxhw::media::FileBacking::syncFileData(fd_)) return false;
        changed_ = false;
        return true;
    }

private:
    static constexpr uint64_t kDirectAlign = 4096;  // file offset and length of a direct write
    static constexpr uint64_t kDirectLeast = 128u << 10;  // a shorter write that starts nothing new
    static constexpr size_t kStageBytes = 8u << 20;
    static bool directAligned(uint64_t v) { return v % kDirectAlign == 0; }

    // Where a gathered write goes in the file, and where its bytes are in the stretch.
    struct Piece {
        uint64_t off;
        uint64_t at;
        uint64_t bytes;
    };
    static constexpr size_t kMaxRun = 64;  // pieces in one transfer, well inside the host's limit

    struct AlignedDelete {
        void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{kDirectAlign}); }
    };
    using Buffer = std::unique_ptr<uint8_t[], AlignedDelete>;

    // One write gathered into the stretch: its bytes go after the ones before (the stretch
    // keeps where each piece belongs in the file), so writes that arrive out of order fill
    // one stretch. A write over a piece already gathered starts a new stretch, which the
    // writer puts in the file after this one: the newer data wins.
    void gather(uint64_t off, const uint8_t* in, uint64_t bytes) {
        while (bytes > 0) {
            if (staged_ == kStageBytes || (staged_ != 0 && overlaps(off, bytes))) hand();
            if (!stage_[current_]) {
                stage_[current_] = Buffer(static_cast<uint8_t*>(::operator new[](kStageBytes, std::align_val_t{kDirectAlign})));
            }
            const uint64_t n = std::min<uint64_t>(bytes, kStageBytes - staged_);
            std::memcpy(stage_[current_].get() + staged_, in, size_t(n));
            std::vector<Piece>& pieces = pieces_[current_];
            if (!pieces.empty() && pieces.back().off + pieces.back().bytes == off) {
                pieces.back().bytes += n;  // in order: the same piece grows
            } else {
                pieces.push_back(Piece{off, staged_, n});
            }
            lowest_ = staged_ == 0 ? off : std::min(lowest_, off);
            highest_ = staged_ == 0 ? off + n : std::max(highest_, off + n);
            staged_ += n;
            off += n;
            in += n;
            bytes -= n;
        }
    }

    bool overlaps(uint64_t off, uint64_t bytes) const {
        if (off >= highest_ || off + bytes <= lowest_) return false;
        for (const Piece& p : pieces_[current_]) {
            if (off < p.off + p.bytes && p.off < off + bytes) return true;
        }
        return false;
    }

    bool adjoins(uint64_t off, uint64_t bytes) const {
        if (off > highest_ || off + bytes < lowest_) return false;
        for (const Piece& p : pieces_[current_]) {
            if (off == p.off + p.bytes || off + bytes == p.off) return true;
        }
        return false;
    }

    // The gathered stretch joins the writer's queue; the next gathers in the following
    // buffer, once the writer is past it. A few stretches queued let the host's disk go on
    // while the machine has a slow moment, and the machine go on while the disk has one.
    void hand() {
        if (staged_ == 0) return;
        if (!writer_.joinable()) writer_ = std::thread([this] { writeOut(); });
        std::unique_lock lock(mutex_);
        ++queued_;
        lock.unlock();
        wake_.notify_all();
        current_ = (current_ + 1) % kStages;
        staged_ = 0;
        lock.lock();
        done_.wait(lock, [&] { return queued_ < kStages; });
        pieces_[current_].clear();  // its stretch is in the file: the writer is past it
    }

    // Everything gathered is in the file; false when the host failed a part of it since the
    // last time this was asked.
    bool drain() {
        if (!writer_.joinable() && staged_ == 0) return true;
        hand();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return queued_ == 0; });
        const bool ok = !failed_;
        failed_ = false;
        return ok;
    }

    // Writes the queued stretches in the order they were handed: a later one may hold newer
    // data of the same sectors.
    void writeOut() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || queued_ != 0; });
            if (queued_ == 0) return;
            const unsigned head = head_;
            lock.unlock();
            const bool ok = writeStretch(pieces_[head], stage_[head].get());
            lock.lock();
            if (!ok) failed_ = true;
            head_ = (head_ + 1) % kStages;
            --queued_;
            done_.notify_all();
        }
    }

    // The pieces of a stretch in address order, each run of adjoining ones as one direct
    // transfer; they never overlap, so their order among themselves does not matter.
    bool writeStretch(std::vector<Piece>& pieces, const uint8_t* base) {
        std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.off < b.off; });
        bool ok = true;
        for (size_t first = 0; first < pieces.size();) {
            size_t end = first + 1;
            while (end < pieces.size() && end - first < kMaxRun && pieces[end].off == pieces[end - 1].off + pieces[end - 1].bytes) ++end;
            ok = writeRun(&pieces[first], end - first, base) && ok;
            first = end;
        }
        return ok;
    }

    bool writeRun(const Piece* run, size_t count, const uint8_t* base) {
        iovec iov[kMaxRun];
        uint64_t total = 0;
        for (size_t i = 0; i < count; ++i) {
            iov[i].iov_base = const_cast<uint8_t*>(base + run[i].at);
            iov[i].iov_len = size_t(run[i].bytes);
            total += run[i].bytes;
        }
        ssize_t put;
        do {
            put = ::pwritev(directFd_, iov, int(count), off_t(run[0].off));
        } while (put < 0 && errno == EINTR);
        if (put >= 0 && uint64_t(put) == total) return true;
        // A host that refuses a direct transfer after all (or moved part of it) takes the
        // rest through its page cache.
        uint64_t done = put > 0 ? uint64_t(put) : 0;
        for (size_t i = 0; i < count; ++i) {
            if (done >= run[i].bytes) {
                done -= run[i].bytes;
                continue;
            }
            if (!writeAll(fd_, base + run[i].at + done, size_t(run[i].bytes - done), off_t(run[i].off + done))) return false;
            done = 0;
        }
        return true;
    }

    // The host's storage starts on what was written while the machine goes on, so the
    // flush at SYNCHRONIZE CACHE waits for the last stretch only, not for everything a
    // long copy wrote. Only a start: what makes the data durable is still hostSync.
    void startWriteback(uint64_t offset, uint64_t bytes) {
        constexpr uint64_t kStretch = 8u << 20;
        if (pendingBytes_ == 0) {
            pendingLow_ = offset;
            pendingHigh_ = offset + bytes;
        } else {
            pendingLow_ = std::min(pendingLow_, offset);
            pendingHigh_ = std::max(pendingHigh_, offset + bytes);
        }
        pendingBytes_ += bytes;
        if (pendingBytes_ < kStretch) return;
        // Advice: a host that cannot does the same work at the flush.
        (void)::sync_file_range(fd_, off_t(pendingLow_), off_t(pendingHigh_ - pendingLow_), SYNC_FILE_RANGE_WRITE);
        pendingBytes_ = 0;
    }

    int fd_;
    int directFd_;  // -1: none
    bool changed_ = false;
    uint64_t pendingLow_ = 0;  // the extent of the writes not yet handed to writeback
    uint64_t pendingHigh_ = 0;
    uint64_t pendingBytes_ = 0;

    static constexpr unsigned kStages = 4;
    Buffer stage_[kStages];
    std::vector<Piece> pieces_[kStages];  // each buffer's pieces, in arrival order
    unsigned current_ = 0;  // the buffer gathering
    uint64_t staged_ = 0;  // bytes in it
    uint64_t lowest_ = 0;  // the file range its pieces lie in
    uint64_t highest_ = 0;
    std::thread writer_;  // started with the first stretch
    std::mutex mutex_;  // guards the job and the writer's state below
    std::condition_variable wake_, done_;
    unsigned head_ = 0;  // the stretch the writer writes next
    unsigned queued_ = 0;  // stretches handed and not yet in the file, from head_ on
    bool failed_ = false;
    bool stop_ = false;
};

int openLocked(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) refuse("cannot open " + path.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        refuse(path.string() + (err == EWOULDBLOCK ? " is in use by another process" : ": cannot lock"));
    }
    return fd;
}

std::string describe(const DriveIdentity& id) {
    return "serial '" + id.serial + "', model '" + id.model + "', " + std::to_string(id.sectors) + " sectors of " +
           std::to_string(id.sectorSize) + " bytes";
}

const char* kReset = "; remove the image and its .drive file to start that drive blank, or the whole state directory "
                     "to start the machine afresh";

// Whether the file holds a byte other than zero; only the extents the file system allocated
// are read (all of it where the file system cannot say).
bool holdsData(const std::filesystem::path& file, uint64_t size) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) refuse("cannot open " + file.string() + ": " + std::strerror(errno));
    std::vector<char> buffer(1u << 16);
    bool found = false;
    off_t at = 0;
    while (!found && static_cast<uint64_t>(at) < size) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        off_t hole = data < 0 ? -1 : ::lseek(fd, data, SEEK_HOLE);
        if (data < 0 && errno == ENXIO) break;  // nothing but holes from here
        if (data < 0 || hole < 0) {
            data = at;
            hole = static_cast<off_t>(size);
        }
        for (off_t p = data; !found && p < hole;) {
            const ssize_t n = ::pread(fd, buffer.data(), std::min<size_t>(buffer.size(), size_t(hole - p)), p);
            if (n <= 0) break;
            found = std::any_of(buffer.begin(), buffer.begin() + n, [](char c) { return c != 0; });
            p += n;
        }
        at = hole;
    }
    ::close(fd);
    return found;
}

}  // namespace

DriveIdentity DriveIdentity::of(const DriveDescription& drive) {
    DriveIdentity id;
    id.serial = drive.serial;
    id.model = drive.model;
    id.sectorSize = drive.sectorSize;
    id.sectors = drive.sectors;
    return id;
}

std::filesystem::path identityPath(const std::filesystem::path& image) {
    return image.string() + kIdentitySuffix;
}

DriveIdentity readIdentity(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) refuse("cannot read " + file.string());
    nlohmann::json j;
    try {
        in >> j;
        DriveIdentity id;
        id.serial = j.at("serial").get<std::string>();
        id.model = j.at("model").get<std::string>();
        id.sectorSize = j.at("sectorSize").get<uint32_t>();
        id.sectors = j.at("sectors").get<uint64_t>();
        id.layout = j.value("layout", std::string("raw"));
        if (id.layout != "raw" && id.layout != "headed") refuse("unknown layout '" + id.layout + "'");
        return id;
    } catch (const std::exception& e) {
        refuse(file.string() + " is damaged (" + e.what() + ")" + kReset);
    }
}

void writeIdentity(const std::filesystem::path& file, const DriveIdentity& id) {
    const nlohmann::ordered_json j = {{"serial", id.serial},         {"model", id.model},
                                      {"sectorSize", id.sectorSize}, {"sectors", id.sectors},
                                      {"layout", id.layout}};
    // Written beside and renamed over, so a crash leaves the old or the new file.
    const std::filesystem::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << j.dump(2) << "\n";
        if (!out) refuse("cannot write " + temporary.string());
    }
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
    if (ec) refuse("cannot write " + file.string() + ": " + ec.message());
}

OpenedImage openDriveImage(const MachineDescription& machine, const DriveDescription& drive,
                           const std::filesystem::path& image, bool populated, hbxhw::media::StoreConfig config) {
    const DriveIdentity wanted = DriveIdentity::of(drive);
    const std::filesystem::path idFile = identityPath(image);
    const hbxhw::media::Geometry geometry{drive.sectorSize, drive.sectors};
    const uint64_t bytes = drive.capacityBytes();
    std::error_code ec;
    const bool imageThere = std::filesystem::exists(image, ec);
    const bool idThere = std::filesystem::exists(idFile, ec);
    const std::string who = "drive " + drive.name + ": image " + image.filename().string();

    OpenedImage opened;
    if (!imageThere) {
        // A drive's image is gone while the directory holds the others (or
        // this drive's identity): said plainly, the drive starts blank.
        opened.origin = populated || idThere ? ImageOrigin::MissingNew : ImageOrigin::New;
        const int fd = openLocked(image, O_CREAT | O_EXCL);
        if (::ftruncate(fd, off_t(bytes)) != 0) {
            const int err = errno;
            ::close(fd);
            std::filesystem::remove(image, ec);
            refuse(who + ": cannot make a sparse file of " + std::to_string(bytes) + " bytes: " + std::strerror(err));
        }
        try {
            writeIdentity(idFile, wanted);
        } catch (...) {
            ::close(fd);
            std::filesystem::remove(image, ec);
            throw;
        }
        opened.store = std::make_unique<hbxhw::media::BlockStore>(std::make_unique<RawFileBacking>(fd, image, geometry), config);
        return opened;
    }

    DriveIdentity found;
    if (idThere) {
        found = readIdentity(idFile);
        if (found.serial != wanted.serial) {
            std::string owner;
            for (const DriveDescription& other : machine.drives) {
                if (other.serial == found.serial) owner = other.name;
            }
            refuse(who + " belongs to " + (owner.empty() ? "a drive this machine does not have" : "drive " + owner) +
                   " (serial '" + found.serial + "'), not to " + drive.name + " (serial '" + wanted.serial +
                   "'): the images were swapped or the drives renamed" + kReset);
        }
        if (found.model != wanted.model || found.sectorSize != wanted.sectorSize || found.sectors != wanted.sectors) {
            refuse(who + " was made for " + describe(found) + "; the description says " + describe(wanted) + kReset);
        }
        opened.origin = ImageOrigin::Existing;
    } else {
        // An image without its identity: one of an earlier hbxsim (sectors
        // behind a 4 KiB header) or a plain image whose identity file was
        // lost. Its size tells which; it takes this drive's identity now.
        found = wanted;
        opened.origin = ImageOrigin::Adopted;
    }

    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) refuse(who + ": " + std::strerror(errno));
    if (!idThere && uint64_t(st.st_size) == kHeadedDataOffset + bytes) found.layout = "headed";
    // A raw image is an earlier hbxsim's only when blank: one that holds data lost its identity
    // file, and whose medium it is can no longer be told.
    if (!idThere && found.layout == "raw" && holdsData(image, uint64_t(st.st_size))) {
        refuse(who + " holds data but has no identity file (" + idFile.filename().string() +
               "): whose medium it is cannot be told, so it is not taken for " + drive.name +
               "'s; put its .drive file back" + kReset);
    }
    const uint64_t expected = found.layout == "raw" ? bytes : kHeadedDataOffset + bytes;
    if (uint64_t(st.st_size) < expected) {
        refuse(who + " holds " + std::to_string(st.st_size) + " bytes, less than the drive's " +
               std::to_string(expected) + ": it was cut short and is not extended" + kReset);
    }
    if (uint64_t(st.st_size) > expected) {
        refuse(who + " holds " + std::to_string(st.st_size) + " bytes, more than the drive's " +
               std::to_string(expected) + ": it is not this drive's image" + kReset);
    }
    if (found.layout == "raw") {
        const int fd = openLocked(image, 0);
        opened.store = std::make_unique<hbxhw::media::BlockStore>(std::make_unique<RawFileBacking>(fd, image, geometry), config);
    } else {
        opened.store = hbxhw::media::BlockStore::inFile(image.string(), geometry, config);
    }
    if (!idThere) writeIdentity(idFile, found);
    return opened;
}

}  // namespace hbxsim
