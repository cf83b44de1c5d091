// The extents of an array. Every volume of an array occupies the same range
// on each member; the array keeps the used ranges, derives the free ones
// between and after them, and keeps the end of every member for metadata.
// Sectors are 512 bytes, counted in 64 bits.
#pragma once

#include "nt/types.h"

// The last sectors of every member hold the metadata, the migration
// checkpoint record and the error log.
constexpr ULONG64 kCfgReservedSectors = 417;
// Each volume's extent ends with this trailer after its data.
constexpr ULONG64 kCfgVolumeTrailerSectors = 264;
// Kept free beside a volume so a migration can write its new map next to
// the old one.
constexpr ULONG64 kCfgMigrationGapSectors = 3840;
// Free space is handed out from this boundary.
constexpr ULONG64 kCfgExtentAlignSectors = 256;

constexpr ULONG kCfgMaxUsedExtents = 8;
// The gaps between used extents and the tail up to the usable end.
constexpr ULONG kCfgMaxFreeExtents = kCfgMaxUsedExtents + 1;

constexpr ULONG64 kCfgNoExtent = ~0ull;

struct CfgUsedExtent {
    const char* owner;  // the raid device's name
    ULONG64 start;
    ULONG64 count;
};

struct CfgFreeExtent {
    ULONG64 start;
    ULONG64 count;
};

// A free extent as it is used: from the next multiple of the alignment.
struct CfgAlignedExtent {
    ULONG64 start;
    ULONG64 size;
};
CfgAlignedExtent alignFreeExtent(const CfgFreeExtent& extent);

// What an array with several volumes still has to do.
enum class ArrayAction : ULONG {
    None = 0,         // the volumes agree
    SizeLevelMigration = 1,
    Rebuild = 2,      // a volume has a member the previous one no longer has
    Expand = 3,       // the previous volume has more members
    DeletingDisks = 4,
    OtherMigration = 5,
    Replace = 6,      // like Rebuild, on a volume that is normal or uninitialised
};

// The kinds of a used extent's entry.
constexpr ULONG kCfgExtentKindVolume = 0;
constexpr ULONG kCfgExtentKindSourceData = 1;  // the first map of a creation from a source disk
