// The loader: maps the driver image (a shared object exporting
// HbxDriverEntry) the way the kernel loads a driver. A private copy, as the
// dump stack loads for crash dump and hibernation, gets statics of its own.
#pragma once

#include <memory>
#include <string>

#include "nt/types.h"

namespace hbxos {

class DriverImage {
public:
    using EntryPoint = NTSTATUS (*)(void* driverObject, UNICODE_STRING* registryPath);

    // Loads the image at path (empty: defaultPath()). privateCopy loads a copy of the file
    // so that the image's statics are its own even when the same image is loaded already.
    // Returns null and fills *error on failure.
    static std::unique_ptr<DriverImage> load(const std::string& path = {}, bool privateCopy = false,
                                             std::string* error = nullptr);
    // $HBX_DRIVER_IMAGE, else hbxvol.so found beside the running program or in a driver/
    // folder of it or of one of its parent folders; empty when none is found.
    static std::string defaultPath();

    ~DriverImage();
    DriverImage(const DriverImage&) = delete;
    DriverImage& operator=(const DriverImage&) = delete;

    // Calls HbxDriverEntry; a null driver object asks for the crash-dump instance.
    NTSTATUS callEntry(void* driverObject, UNICODE_STRING* registryPath);
    // Address of an exported symbol of this copy, or null.
    void* symbol(const char* name) const;
    const std::string& path() const { return path_; }        // the file asked for
    // The file mapped: for a private copy, a memory file's /proc path, valid while the copy is loaded.
    const std::string& loadedPath() const { return loaded_; }
    bool isPrivateCopy() const { return path_ != loaded_; }

private:
    DriverImage() = default;

    void* handle_ = nullptr;
    EntryPoint entry_ = nullptr;
    std::string path_;
    std::string loaded_;
    int copyFd_ = -1;  // the private copy's memory file, open while the copy is loaded
};

}  // namespace hbxos
