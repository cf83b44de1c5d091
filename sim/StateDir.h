// The directory that holds a simulated machine's persistent state: one image
// file per drive and whatever the platform keeps (firmware variables, the
// registry). Like a real machine it is used by one run at a time; a second
// hbxsim on the same directory is refused rather than left to corrupt it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/MachineDescription.h"

namespace hbxsim {

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateDir {
public:
    // The directory a run uses: the one asked for, else $HBXSIM_STATE, else ./state.
    static std::filesystem::path resolve(const std::string& requested);

    // Creates the directory when needed and takes it for this process; throws
    // StateError with the path and the reason when it cannot.
    explicit StateDir(const std::filesystem::path& dir);
    ~StateDir();
    StateDir(const StateDir&) = delete;
    StateDir& operator=(const StateDir&) = delete;

    // The files the machine itself keeps in the directory (the lock, the
    // registry, the firmware variables, and what each is written through):
    // no drive image may take one of their names.
    static const std::vector<std::string>& ownFiles();
    static bool isOwnFile(const std::string& name);

    const std::filesystem::path& path() const { return path_; }
    bool created() const { return created_; }  // this run made the directory
    std::filesystem::path imagePath(const DriveDescription& drive) const { return path_ / drive.image; }

private:
    std::filesystem::path path_;
    bool created_ = false;
    int lockFd_ = -1;
};

}  // namespace hbxsim
