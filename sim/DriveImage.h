// A drive's image in the state directory: a plain sparse file of exactly the
// drive's capacity (sector n at byte n × sector size, so other tools read it
// as the raw disk), and beside it a small identity file, "<image>.drive",
// that records whose image it is: serial, model, sector size and sector
// count. The identity is checked before an image is used, so that images
// swapped between drives, an image of another machine, or one that was cut
// short are refused instead of being assembled into the wrong machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hw/media/BlockStore.h"
#include "sim/MachineDescription.h"

namespace hbxsim {

// The identity file's suffix; a drive's image may not be named with it.
constexpr const char* kIdentitySuffix = ".drive";

struct DriveIdentity {
    std::string serial;
    std::string model;
    uint32_t sectorSize = 0;
    uint64_t sectors = 0;
    // "raw": the file is the medium itself; "headed": an image of an earlier
    // hbxsim with a 4 KiB header before the sectors, still served as it is.
    std::string layout = "raw";

    static DriveIdentity of(const DriveDescription& drive);
};

// How a drive's image was found when the machine was assembled.
enum class ImageOrigin {
    Existing,      // the image and its identity were there and agree
    Adopted,       // an image of an earlier hbxsim without identity: recorded now
    New,           // no image yet in a new or empty state directory
    MissingNew,    // no image, but the state directory holds other drives: a new blank drive
};

struct OpenedImage {
    std::unique_ptr<hbxhw::media::BlockStore> store;
    ImageOrigin origin = ImageOrigin::New;
};

// The identity file of an image.
std::filesystem::path identityPath(const std::filesystem::path& image);
// Throws std::runtime_error on a file that is missing, unreadable or damaged.
DriveIdentity readIdentity(const std::filesystem::path& file);
void writeIdentity(const std::filesystem::path& file, const DriveIdentity& identity);

// Opens (or creates) the drive's image. `machine` names every drive, so that
// an image that belongs to another of them is named in the refusal;
// `populated` says whether the state directory holds other drives' images.
// Throws std::runtime_error with a message for the user.
OpenedImage openDriveImage(const MachineDescription& machine, const DriveDescription& drive,
                           const std::filesystem::path& image, bool populated, hbxhw::media::StoreConfig config);

}  // namespace hbxsim
