#include "hw/media/MediaTypes.h"

#include <limits>

namespace hbxhw::media {

std::string_view statusName(Status status)
{
    switch (status) {
    case Status::Ok: return "Ok";
    case Status::OutOfRange: return "OutOfRange";
    case Status::MediumError: return "MediumError";
    case Status::Timeout: return "Timeout";
    case Status::Busy: return "Busy";
    case Status::LinkLost: return "LinkLost";
    case Status::Removed: return "Removed";
    }
    return "?";
}

std::string_view opKindName(OpKind kind)
{
    switch (kind) {
    case OpKind::Read: return "Read";
    case OpKind::Write: return "Write";
    case OpKind::Flush: return "Flush";
    case OpKind::Trim: return "Trim";
    }
    return "?";
}

bool geometryValid(const Geometry& geometry)
{
    if (geometry.sectorSize != 512 && geometry.sectorSize != 4096) return false;
    if (geometry.capacity == 0) return false;
    // Leave a megabyte of headroom below the largest file offset for the
    // image header, so byte offsets computed from any in-range LBA never wrap.
    constexpr uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) - (1u << 20);
    return geometry.capacity <= limit / geometry.sectorSize;
}

}  // namespace hbxhw::media
