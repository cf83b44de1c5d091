#include "os/loader/DriverImage.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace hbxos {

namespace fs = std::filesystem;

namespace {
constexpr const char* kImageName = "hbxvol.so";
constexpr const char* kEntryName = "HbxDriverEntry";

void setError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// A private file for the second copy: dlopen of a file already loaded (the same
// device and inode) would hand back the first copy. The copy lives in memory and
// goes with its descriptor: nothing is written to disk, and a run that is killed
// leaves no image behind. The kernel copies the bytes (no pass through a buffer
// here). Its name is reachable through /proc/<pid>/fd, by this process and by a
// symbolizer it starts alike. Returns the path, or empty with *fd left at -1.
std::string makeMemoryCopy(const std::string& path, int* fd) {
    *fd = -1;
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return {};
    struct stat st {};
    int out = fstat(in, &st) == 0 ? memfd_create("hbxvol-copy.so", MFD_CLOEXEC) : -1;
    bool copied = out >= 0 && ftruncate(out, st.st_size) == 0;
    for (off_t done = 0; copied && done < st.st_size;) {
        ssize_t n = sendfile(out, in, &done, static_cast<size_t>(st.st_size - done));
        if (n <= 0) copied = false;
    }
    close(in);
    if (!copied) {
        if (out >= 0) close(out);
        return {};
    }
    *fd = out;
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(out);
}

// Where memory files are not to be had: a file beside the others in the temporary folder.
std::string makeFileCopy(const std::string& path, std::string* error) {
    std::string tmpl = (fs::temp_directory_path() / "hbxvol-copy-XXXXXX.so").string();
    int fd = mkstemps(tmpl.data(), 3);
    if (fd < 0) {
        setError(error, "cannot create a file for the image copy");
        return {};
    }
    close(fd);
    std::error_code ec;
    fs::copy_file(path, tmpl, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove(tmpl, ec);
        setError(error, "cannot copy " + path + ": " + ec.message());
        return {};
    }
    return tmpl;
}
}  // namespace

std::string DriverImage::defaultPath() {
    if (const char* env = std::getenv("HBX_DRIVER_IMAGE"); env != nullptr && *env != '\0') return env;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        for (const fs::path& candidate : {dir / kImageName, dir / "driver" / kImageName}) {
            if (fs::is_regular_file(candidate, ec)) return candidate.string();
        }
        if (dir == dir.root_path()) break;
    }
    return {};
}

std::unique_ptr<DriverImage> DriverImage::load(const std::string& path, bool privateCopy, std::string* error) {
    std::string file = path.empty() ? defaultPath() : path;
    if (file.empty()) {
        setError(error, std::string("driver image ") + kImageName + " not found (set HBX_DRIVER_IMAGE)");
        return nullptr;
    }
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        setError(error, "driver image " + file + " does not exist");
        return nullptr;
    }
    std::unique_ptr<DriverImage> image(new DriverImage);
    image->path_ = file;
    image->loaded_ = file;
    if (privateCopy) {
        image->loaded_ = makeMemoryCopy(file, &image->copyFd_);
        if (image->loaded_.empty()) image->loaded_ = makeFileCopy(file, error);
        if (image->loaded_.empty()) return nullptr;
    }
    // RTLD_LOCAL: one copy's symbols never satisfy another's references.
    image->handle_ = dlopen(image->loaded_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image->handle_ == nullptr) {
        const char* why = dlerror();
        setError(error, "cannot load " + file + ": " + (why != nullptr ? why : "unknown error"));
        return nullptr;  // the destructor removes the copy
    }
    image->entry_ = reinterpret_cast<EntryPoint>(dlsym(image->handle_, kEntryName));
    if (image->entry_ == nullptr) {
        setError(error, file + " exports no " + kEntryName);
        return nullptr;
    }
    return image;
}

DriverImage::~DriverImage() {
    if (handle_ != nullptr) dlclose(handle_);
    if (copyFd_ >= 0) {
        close(copyFd_);
    } else if (isPrivateCopy() && !loaded_.empty()) {
        std::error_code ec;
        fs::remove(loaded_, ec);
    }
}

NTSTATUS DriverImage::callEntry(void* driverObject, UNICODE_STRING* registryPath) {
    return entry_(driverObject, registryPath);
}

void* DriverImage::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace hbxos
