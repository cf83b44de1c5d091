// Sectors kept in a sparse image file, so a drive's contents outlive the
// process (hbxsim keeps one file per drive in its state directory).
//
// Layout: a 4 KiB header at offset 0 (magic, version, sector size, capacity;
// little-endian), then the sectors from offset kDataOffset. The file is sized
// to the whole medium but holes stay unallocated until written, and a trim
// punches the holes back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hw/media/Backing.h"

namespace hbxhw::media {

class FileBacking final : public Backing {
public:
    static constexpr uint64_t kDataOffset = 4096;

    // All three throw std::runtime_error (with the path and the reason) when
    // the image cannot be made or used: a host error, a header that is not
    // ours or is damaged, a geometry that disagrees, or an image another
    // process holds open.
    static std::unique_ptr<FileBacking> create(const std::string& path, Geometry geometry);
    static std::unique_ptr<FileBacking> open(const std::string& path);
    // Opens the image if it exists (its geometry must equal `geometry`),
    // otherwise creates it.
    static std::unique_ptr<FileBacking> openOrCreate(const std::string& path, Geometry geometry);

    ~FileBacking() override;

    bool read(uint64_t lba, uint64_t count, uint8_t* out) override;
    bool write(uint64_t lba, uint64_t count, const uint8_t* in) override;
    bool deallocate(uint64_t lba, uint64_t count) override;
    uint64_t allocatedBytes() const override;

    const std::string& path() const { return path_; }

    // Forces the host file's written data (and the allocation that finds it)
    // to the host's disk; false when the host reports an error. Shared with
    // the other image files of the simulator.
    static bool syncFileData(int fd);

protected:
    // fdatasync of the image when anything changed since the last one: the
    // data of a sparse file is durable only with the allocation that maps it,
    // which a range sync would leave in the host's cache.
    bool hostSync(uint64_t lba, uint64_t count) override;

private:
    FileBacking(int fd, std::string path, Geometry geometry);

    int fd_;
    std::string path_;
    bool changed_ = false;  // written or deallocated since the last sync
};

}  // namespace hbxhw::media
