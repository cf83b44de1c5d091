// The one gate between a metadata image read from a disk and everything that
// interprets it. A disk, its firmware or a person with a hex editor may put
// anything there; nothing walks an image before this has checked that every
// count, length and index in it stays inside the image and the tables it
// names.
#pragma once

#include "nt/types.h"
#include "raid/metadata/Mpb.h"

enum class MpbVerdict : ULONG {
    Valid = 0,
    NotMetadata = 1,  // no signature: the disk carries no metadata of ours
    UpRev = 2,        // ours, but a version or feature this reader does not know, or larger than the bound
    Corrupted = 3,    // ours and understood, but its checksum or structure is broken
};

// Where the parts of an accepted image lie (byte offsets from its start).
struct MpbLayout {
    ULONG imageSize;
    ULONG diskCount;
    ULONG raidDevCount;
    ULONG firstRaidDev;    // start of the first raid-device entry
    ULONG entriesEnd;      // end of the last raid-device entry
    ULONG bbmLogOffset;    // == entriesEnd
    ULONG bbmLogSize;      // header field; 0 when the image has no log
    bool bbmLogPresent;    // a log area with its signature
    ULONG bbmLogEntries;   // entries the area holds when present
};

// Raised by the structural checks; the tests name the rule that refused.
enum class MpbFault : ULONG {
    None = 0,
    ShortBuffer,
    ImageSize,
    Checksum,
    DiskTable,
    RaidDevBounds,
    MemberCount,
    SubVolumeCount,
    Level,
    Strip,
    Domains,
    MemberIndex,
    BbmLogSize,
    BbmLogMember,
    // The layout cross-checks: what the image says must be possible on the
    // disks it names.
    DuplicateSerial,  // two disk entries of one disk
    DuplicateMember,  // a disk named twice among a volume's members
    MapShape,         // members, domains, failed member or sub-volumes that do not agree with the map
    Extent,           // a volume's extent reaches into the reserved area at the end of a member
    VolumeSize,       // a volume larger than its maps hold
    Overlap,          // two volumes on the same sectors of a disk
    MapState,         // a map state that is none of normal, uninitialised, degraded, failed
    Copies,           // a mirror of one copy or more than three, or copies on a map that keeps one
    DataStripes,      // data stripes that reach past the map's sectors on each member
    SpanShape,        // spans of another level than their volume's, or unlike each other
    Attributes,       // the cache attribute on an image without a cached volume
    VolumeStatus,     // a volume's status naming kinds that exclude each other or that its map cannot be
    NoVolume,         // configured members of an array that holds no volume
};

class MpbParser {
public:
    // image: the bytes read (at least the header); length: how many of them
    // are valid; bound: the largest image the caller accepts.
    static MpbVerdict parse(const UCHAR* image, ULONG length, ULONG bound, MpbLayout* layout,
                            MpbFault* fault = nullptr);

    // The structural checks alone, for an image whose header already passed.
    static MpbFault checkStructure(const UCHAR* image, ULONG size, MpbLayout* layout);

    // What a reader acts on beyond the layout, checked by the configuration
    // reader for an image it is to build from (a store may write either for
    // an array it keeps in memory): the cache attribute with no cached
    // volume, configured members with no volume.
    static MpbFault checkClaims(const UCHAR* image, const MpbLayout& layout);

    // The layout checks against a given set of disk capacities (sectors, in
    // disk-entry order; 0 for a disk whose capacity is not known): every
    // volume must end below the reserved area of the smallest of them. The
    // parser runs it with the capacities the image records; the reader runs
    // it again with those of the disks that are present.
    static MpbFault checkFits(const UCHAR* image, const MpbLayout& layout, const ULONG64* capacities);
    // The same given only the smallest of those capacities (0: none known),
    // for a caller that keeps no table of them.
    static MpbFault checkFitsBelow(const UCHAR* image, const MpbLayout& layout, ULONG64 smallestCapacity);

    static constexpr ULONG kMaxMembers = 6;
    // A mirror keeps two or three copies of every strip; a parity map needs
    // two data members beside its parity.
    static constexpr ULONG kMinCopies = 2;
    static constexpr ULONG kMaxCopies = 3;
    static constexpr ULONG kMinParityMembers = 3;
    static constexpr ULONG kMinStrip = 8;
    // The largest power of two the 16-bit strip field carries; strips above
    // 256 sectors are marked by their own attribute bit.
    static constexpr ULONG kMaxStrip = 0x8000;

private:
    // The layout checks keep no tables: they walk the image again wherever
    // they compare two parts of it, so the engine worker's stack carries a
    // few hundred bytes of them at most.
    static MpbFault checkLayout(const UCHAR* image, const MpbLayout& layout);
    static MpbFault checkMap(const UCHAR* image, ULONG size, ULONG offset, ULONG diskCount, bool subVolume,
                             ULONG subVolumes, ULONG* length);
};
