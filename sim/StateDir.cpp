/*
 * Picks the state directory, creates it when needed and holds an exclusive flock on a file inside
 * it for the life of the StateDir object. The constructor makes the path absolute first, so a
 * later change of working directory does not move it.
 */
#include "sim/StateDir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace hbxsim {

namespace {
constexpr const char* kLockName = ".hbxsim.lock";
}

const std::vector<std::string>& StateDir::ownFiles() {
    // The platform's stores name their files after the state directory they are given.
    static const std::vector<std::string> kFiles = {kLockName, "registry.json", "registry.json.tmp",
                                                    "firmware-variables.bin", "firmware-variables.bin.tmp"};
    return kFiles;
}

bool StateDir::isOwnFile(const std::string& name) {
    const auto& files = ownFiles();
    return std::find(files.begin(), files.end(), name) != files.end();
}

std::filesystem::path StateDir::resolve(const std::string& requested) {
    if (!requested.empty()) return requested;
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("HBXSIM_STATE"); env && *env) return env;
    return "state";
}

StateDir::StateDir(const std::filesystem::path& dir) {
    std::error_code ec;
    path_ = std::filesystem::absolute(dir, ec);
    if (ec) throw StateError("state directory " + dir.string() + ": " + ec.message());
    // Returns false without an error when the directory already exists, so created_ is true only
    // if this call made it.
    created_ = std::filesystem::create_directories(path_, ec);
    if (ec) throw StateError("cannot create state directory " + path_.string() + ": " + ec.message());
    if (!std::filesystem::is_directory(path_, ec)) {
        throw StateError("state directory " + path_.string() + " is not a directory");
    }

    std::string lock = (path_ / kLockName).string();
    // Close-on-exec keeps an exec'd child from inheriting the descriptor and holding the lock
    // after this process closes it.
    lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0) throw StateError("cannot open " + lock + ": " + std::strerror(errno));
    // The lock belongs to this open, so a second StateDir on the same directory is refused even
    // within one process.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close() may overwrite errno; the close is needed here since a
        // throwing constructor never reaches the destructor.
        int err = errno;
        ::close(lockFd_);
        lockFd_ = -1;
        if (err == EWOULDBLOCK) {
            throw StateError("state directory " + path_.string() + " is in use by another hbxsim");
        }
        throw StateError("cannot lock " + lock + ": " + std::strerror(err));
    }
}

StateDir::~StateDir() {
    // The lock file itself stays; a leftover one blocks nobody, as only the flock counts.
    if (lockFd_ >= 0) ::close(lockFd_);  // closing drops the lock
}

}  // namespace hbxsim
