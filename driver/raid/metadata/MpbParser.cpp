#include "raid/metadata/MpbParser.h"

#include "raid/metadata/BbmLogFormat.h"

namespace {

bool isKnownLevel(ULONG level) {
    switch (level) {
    case 0:
    case 1:
    case 3:
    case 5:
    case 10:
    case 30:
    case 50:
        return true;
    default:
        return false;
    }
}

bool isPowerOfTwo(ULONG v) { return v != 0 && (v & (v - 1)) == 0; }

// True when [offset, offset + bytes) lies inside an image of `size` bytes,
// without letting the sum wrap.
bool fits(ULONG offset, ULONG bytes, ULONG size) { return offset <= size && bytes <= size - offset; }

}  // namespace

MpbFault MpbParser::checkMap(const UCHAR* image, ULONG size, ULONG offset, ULONG diskCount, bool subVolume,
                             ULONG subVolumes, ULONG* length) {
    if (!fits(offset, MpbMap::Size, size)) {
        return MpbFault::RaidDevBounds;
    }
    const UCHAR* map = image + offset;
    ULONG members = mpbGet8(map, MpbMap::MemberCount);
    ULONG level = mpbGet8(map, MpbMap::Level);
    ULONG strip = mpbGet16(map, MpbMap::StripSectors);
    if (members > kMaxMembers) {
        return MpbFault::MemberCount;
    }
    if (!isKnownLevel(level)) {
        return MpbFault::Level;
    }
    if (!isPowerOfTwo(strip) || strip < kMinStrip || strip > kMaxStrip) {
        return MpbFault::Strip;
    }
    if (mpbGet8(map, MpbMap::Domains) < 1) {
        return MpbFault::Domains;
    }
    if (!fits(offset, mpbMapLength(members), size)) {
        return MpbFault::RaidDevBounds;
    }
    if (level >= 10) {
        // The members of a spanning map are the volume's sub-volume records;
        // a sub-volume cannot span again, and each member must have its record.
        if (subVolume) {
            return MpbFault::Level;
        }
        if (members > subVolumes) {
            return MpbFault::SubVolumeCount;
        }
    } else {
        for (ULONG m = 0; m < members; ++m) {
            ULONG index = mpbGet32(map, MpbMap::Size + 4 * m) & 0xFFFF;
            if (index >= diskCount) {
                return MpbFault::MemberIndex;
            }
        }
    }
    *length = mpbMapLength(members);
    return MpbFault::None;
}

MpbFault MpbParser::checkStructure(const UCHAR* image, ULONG size, MpbLayout* layout) {
    ULONG disks = Mpb::diskCount(image);
    ULONG raidDevs = Mpb::raidDevCount(image);
    if (ULONG64(MpbHdr::Size) + ULONG64(MpbDisk::Size) * disks > size) {
        return MpbFault::DiskTable;
    }
    ULONG offset = MpbHdr::Size + MpbDisk::Size * disks;
    layout->imageSize = size;
    layout->diskCount = disks;
    layout->raidDevCount = raidDevs;
    layout->firstRaidDev = offset;

    for (ULONG r = 0; r < raidDevs; ++r) {
        if (!fits(offset, MpbDev::Size + MpbVol::Size, size)) {
            return MpbFault::RaidDevBounds;
        }
        const UCHAR* entry = image + offset;
        ULONG subVolumes = mpbGet8(entry, MpbDev::SubVolumeCount);
        if (subVolumes > kMaxMembers) {
            return MpbFault::SubVolumeCount;
        }
        bool devMigrating = mpbGet8(entry + MpbDev::Size, MpbVol::MigrationState) != 0;
        ULONG cursor = offset + MpbDev::Size + MpbVol::Size;
        ULONG length = 0;
        MpbFault fault = checkMap(image, size, cursor, disks, false, subVolumes, &length);
        if (fault != MpbFault::None) {
            return fault;
        }
        cursor += length;
        if (devMigrating) {
            fault = checkMap(image, size, cursor, disks, false, subVolumes, &length);
            if (fault != MpbFault::None) {
                return fault;
            }
            cursor += length;
        }
        for (ULONG s = 0; s < subVolumes; ++s) {
            if (!fits(cursor, MpbVol::Size, size)) {
                return MpbFault::RaidDevBounds;
            }
            bool subMigrating = devMigrating || mpbGet8(image + cursor, MpbVol::MigrationState) != 0;
            cursor += MpbVol::Size;
            fault = checkMap(image, size, cursor, disks, true, 0, &length);
            if (fault != MpbFault::None) {
                return fault;
            }
            cursor += length;
            if (subMigrating) {
                fault = checkMap(image, size, cursor, disks, true, 0, &length);
                if (fault != MpbFault::None) {
                    return fault;
                }
                cursor += length;
            }
        }
        offset = cursor;
    }
    layout->entriesEnd = offset;
    layout->bbmLogOffset = offset;

    ULONG bbmSize = mpbGet32(image, MpbHdr::BbmLogSize);
    layout->bbmLogSize = bbmSize;
    layout->bbmLogPresent = false;
    layout->bbmLogEntries = 0;
    if (bbmSize != 0) {
        if (bbmSize < BbmLogArea::HeaderSize || bbmSize > BbmLogArea::MaxAreaSize || !fits(offset, bbmSize, size)) {
            return MpbFault::BbmLogSize;
        }
        const UCHAR* area = image + offset;
        if (mpbGet32(area, BbmLogArea::Signature) == kBbmLogSignature) {
            ULONG entries = (bbmSize - BbmLogArea::HeaderSize) / BbmLogArea::EntrySize;
            for (ULONG i = 0; i < entries; ++i) {
                const UCHAR* e = area + BbmLogArea::HeaderSize + i * BbmLogArea::EntrySize;
                if (mpbGet8(e, BbmLogArea::EntryMember) >= disks) {
                    return MpbFault::BbmLogMember;
                }
            }
            layout->bbmLogPresent = true;
            layout->bbmLogEntries = entries;
        }
    }
    return MpbFault::None;
}

MpbVerdict MpbParser::parse(const UCHAR* image, ULONG length, ULONG bound, MpbLayout* layout, MpbFault* fault) {
    MpbFault dummy;
    MpbFault& why = fault != nullptr ? *fault : dummy;
    why = MpbFault::None;
    if (length < MpbHdr::Size) {
        why = MpbFault::ShortBuffer;
        return length >= MpbHdr::SignatureLength && Mpb::hasSignature(image) ? MpbVerdict::Corrupted
                                                                              : MpbVerdict::NotMetadata;
    }
    if (!Mpb::hasSignature(image)) {
        return MpbVerdict::NotMetadata;
    }
    if (!Mpb::isAcceptable(image)) {
        return MpbVerdict::UpRev;
    }
    ULONG size = Mpb::imageSize(image);
    if (size > bound) {
        return MpbVerdict::UpRev;
    }
    if (size < MpbHdr::Size) {
        why = MpbFault::ImageSize;
        return MpbVerdict::Corrupted;
    }
    if (size > length) {
        why = MpbFault::ShortBuffer;
        return MpbVerdict::Corrupted;
    }
    if ((mpbGet32(image, MpbHdr::Attributes) & MpbAttr::Always) != 0 &&
        Mpb::computeChecksum(image) != mpbGet32(image, MpbHdr::Checksum)) {
        why = MpbFault::Checksum;
        return MpbVerdict::Corrupted;
    }
    why = checkStructure(image, size, layout);
    return why == MpbFault::None ? MpbVerdict::Valid : MpbVerdict::Corrupted;
}
