/*
 * Stores sectors at fixed offsets behind a header in one host file and reaches them with
 * positioned reads and writes. The factory functions open and lock the file, write or check the
 * header, and only then hand the descriptor to an object, whose destructor closes it. After that,
 * read, write and deallocate turn an LBA into a byte offset. Writes and trims mark the object as
 * changed, and hostSync() uses that mark to skip a sync with nothing to do. Opening throws on
 * errors, while sector operations return false.
 */
#include "hw/media/FileBacking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace hbxhw::media {

namespace {

constexpr char kMagic[8] = {'H', 'B', 'X', 'M', 'E', 'D', 'I', 'A'};
constexpr uint32_t kVersion = 1;

// Header fields, at these byte offsets of the first 4 KiB.
constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 8;
constexpr size_t kOffHeaderBytes = 12;
constexpr size_t kOffSectorSize = 16;
constexpr size_t kOffCapacity = 24;
constexpr size_t kHeaderUsed = 32;

void putLe(uint8_t* p, uint64_t v, unsigned bytes)
{
    // Lowest byte first on any host: 4096 in four bytes is stored as 00 10 00 00.
    for (unsigned i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t getLe(const uint8_t* p, unsigned bytes)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

[[noreturn]] void fail(const std::string& path, const std::string& what, int err = 0)
{
    std::string msg = "media image " + path + ": " + what;
    if (err) msg += std::string(": ") + std::strerror(err);
    throw std::runtime_error(msg);
}

// pread/pwrite until done: the host may move fewer bytes than asked.
bool readAll(int fd, uint8_t* p, size_t n, off_t off)
{
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, off);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) {
            // Past the end of a file someone shortened: never-written sectors.
            std::memset(p, 0, n);
            return true;
        }
        p += got;
        n -= size_t(got);
        off += got;
    }
    return true;
}

bool writeAll(int fd, const uint8_t* p, size_t n, off_t off)
{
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

// The lock belongs to the open descriptor, so it lasts until that is closed. LOCK_NB makes a busy
// image fail at once instead of waiting for its holder.
int openLocked(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) fail(path, "cannot open", errno);
    // Two simulators on one image would each cache and overwrite the other's
    // sectors behind its back.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        fail(path, err == EWOULDBLOCK ? "in use by another process" : "cannot lock", err == EWOULDBLOCK ? 0 : err);
    }
    return fd;
}

}  // namespace

// Takes ownership of a descriptor that openLocked() has already locked.
FileBacking::FileBacking(int fd, std::string path, Geometry geometry)
    : Backing(geometry), fd_(fd), path_(std::move(path))
{
}

FileBacking::~FileBacking()
{
    ::close(fd_);
}

std::unique_ptr<FileBacking> FileBacking::create(const std::string& path, Geometry geometry)
{
    if (!geometryValid(geometry)) fail(path, "unsupported geometry");
    // O_EXCL refuses a path that already exists, so creating never overwrites an image, and the
    // unlink on failure removes a file made by this call.
    const int fd = openLocked(path, O_CREAT | O_EXCL);
    uint8_t header[kDataOffset] = {};
    std::memcpy(header + kOffMagic, kMagic, sizeof kMagic);
    putLe(header + kOffVersion, kVersion, 4);
    putLe(header + kOffHeaderBytes, kDataOffset, 4);
    putLe(header + kOffSectorSize, geometry.sectorSize, 4);
    putLe(header + kOffCapacity, geometry.capacity, 8);
    const off_t size = off_t(kDataOffset + geometry.bytes());
    // Only the header is written; ftruncate then extends the file without storing data, and the
    // unwritten sectors read as zeros.
    if (!writeAll(fd, header, sizeof header, 0) || ::ftruncate(fd, size) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        fail(path, "cannot create", err);
    }
    return std::unique_ptr<FileBacking>(new FileBacking(fd, path, geometry));
}

std::unique_ptr<FileBacking> FileBacking::open(const std::string& path)
{
    const int fd = openLocked(path, 0);
    // No object owns the descriptor yet, so it must be closed by hand before throwing. reject()
    // never returns, so each check below can rely on the ones before it.
    auto reject = [&](const std::string& why) {
        ::close(fd);
        fail(path, why);
    };
    uint8_t header[kHeaderUsed] = {};
    struct stat st {};
    // This must come before the header read: readAll() fills missing bytes with zeros and reports
    // success, so it would not notice a short file.
    if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) < kDataOffset) reject("too short to be a media image");
    if (!readAll(fd, header, sizeof header, 0)) reject("cannot read header");
    if (std::memcmp(header + kOffMagic, kMagic, sizeof kMagic) != 0) reject("not a media image");
    if (getLe(header + kOffVersion, 4) != kVersion) reject("unsupported image version");
    if (getLe(header + kOffHeaderBytes, 4) != kDataOffset) reject("damaged header");
    Geometry geometry;
    geometry.sectorSize = uint32_t(getLe(header + kOffSectorSize, 4));
    geometry.capacity = getLe(header + kOffCapacity, 8);
    // The header comes from disk: a damaged capacity must not let byte
    // offsets wrap.
    if (!geometryValid(geometry)) reject("damaged header: bad sector size or capacity");
    if (uint64_t(st.st_size) < kDataOffset + geometry.bytes()) {
        // Shortened by someone else: restore the size; the lost tail reads as
        // zeros, exactly as never-written sectors.
        if (::ftruncate(fd, off_t(kDataOffset + geometry.bytes())) != 0) reject("cannot restore image size");
    }
    return std::unique_ptr<FileBacking>(new FileBacking(fd, path, geometry));
}

std::unique_ptr<FileBacking> FileBacking::openOrCreate(const std::string& path, Geometry geometry)
{
    // access() can also fail for a file that exists but cannot be reached; create() then throws
    // rather than replacing it.
    if (::access(path.c_str(), F_OK) != 0) return create(path, geometry);
    auto backing = open(path);
    // When this throws, the local pointer destroys the object, which closes the file and releases
    // the lock.
    if (backing->geometry() != geometry) {
        fail(path, "holds " + std::to_string(backing->geometry().capacity) + " sectors of " +
                       std::to_string(backing->geometry().sectorSize) + " bytes, not " +
                       std::to_string(geometry.capacity) + " of " + std::to_string(geometry.sectorSize));
    }
    return backing;
}

bool FileBacking::read(uint64_t lba, uint64_t count, uint8_t* out)
{
    if (!inRange(lba, count)) return false;
    const uint64_t ss = geometry().sectorSize;
    // LBA 8 with 512-byte sectors starts at byte 4096 + 8 * 512 = 8192.
    return readAll(fd_, out, size_t(count * ss), off_t(kDataOffset + lba * ss));
}

bool FileBacking::write(uint64_t lba, uint64_t count, const uint8_t* in)
{
    if (!inRange(lba, count)) return false;
    const uint64_t ss = geometry().sectorSize;
    // Set before the write, because one that fails midway may already have changed some sectors
    // that a later sync has to cover.
    changed_ = true;
    return writeAll(fd_, in, size_t(count * ss), off_t(kDataOffset + lba * ss));
}

bool FileBacking::deallocate(uint64_t lba, uint64_t count)
{
    if (!inRange(lba, count)) return false;
    if (count == 0) return true;
    const uint64_t ss = geometry().sectorSize;
    const off_t off = off_t(kDataOffset + lba * ss);
    const uint64_t len = count * ss;
    changed_ = true;
    // Punching a hole frees the host blocks and makes the range read as zeros; KEEP_SIZE leaves
    // the file length as it was.
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, off_t(len)) == 0) return true;
    // Other errors are real failures and are reported; just these two mean that holes are not
    // supported here.
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
    // A host file system without holes: zeros keep the read-back promise.
    std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(len, 1u << 20)), 0);
    // Writes at most 1 MiB per pass to bound the buffer: a 2.5 MiB trim takes passes of 1, 1 and
    // 0.5 MiB.
    for (uint64_t done = 0; done < len;) {
        const size_t n = size_t(std::min<uint64_t>(len - done, zeros.size()));
        if (!writeAll(fd_, zeros.data(), n, off + off_t(done))) return false;
        done += n;
    }
    return true;
}

bool FileBacking::syncFileData(int fd)
{
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// The range is ignored, since one sync covers the whole file.
bool FileBacking::hostSync(uint64_t, uint64_t)
{
    if (!changed_) return true;
    if (!syncFileData(fd_)) return false;
    // Cleared only after success, so after a failed sync the next call tries again.
    changed_ = false;
    return true;
}

uint64_t FileBacking::allocatedBytes() const
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return 0;
    // st_blocks counts 512-byte units whatever the sector size of the medium. The total includes
    // the header and leaves out holes.
    return uint64_t(st.st_blocks) * 512;
}

}  // namespace hbxhw::media
