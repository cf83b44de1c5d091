// One 16-byte header per cache frame: the frame's state and, in the same
// words, its place in the frame index. The header array is saved and loaded
// as it stands and the crash-dump filter reads it through the header's
// frame-array address, so the bit positions below are a format, not a choice.
#pragma once

#include "nt/types.h"

// The list a frame's promotion block is on (3 bits in the header).
enum NvcFrameType : ULONG {
    NvHostIoLruList = 0,
    NvBootLruList = 1,
    NvOromLruList = 2,  // cached by the boot firmware
    NvPinned = 3,
    NvHiPriLruList = 4,
    FreePrbList = 5,
    UncommittedPrbList = 6,  // freed, not yet recorded in the metadata
    kNvcFrameTypeCount = 8,  // 7 is never assigned at run time
};

// Sectors per segment (and per frame), frames per promotion block, and the
// headers that precede frame 0's (0 is the index's nil node, 1 holds the root).
constexpr ULONG kNvcSectorsPerFrame = 16;
constexpr ULONG kNvcFramesPerPrb = 128;
constexpr ULONG kNvcReservedHeaders = 16;
constexpr ULONG kNvcLinkMask = 0x00FFFFFF;

// The range [offset, offset + length) of a frame's sectors as an invalid-mask
// pattern; 0 when the range is out of bounds (offset > 15 or length > 16).
constexpr ULONG nvcSectorMask(ULONG offset, ULONG length) {
    if (offset >= kNvcSectorsPerFrame || length > kNvcSectorsPerFrame || length == 0) {
        return 0;
    }
    return ((0xFFFFu >> (kNvcSectorsPerFrame - length)) << offset) & 0xFFFFu;
}

// The free-key rule: keys at or above the complement of the allocated frame
// count belong to free frames; a free frame's key is the complement of its
// own frame number, so free keys never collide with each other.
constexpr ULONG nvcFreeKeyLimit(ULONG allocatedFrames) { return ~allocatedFrames; }
constexpr ULONG nvcFreeKey(ULONG frame) { return ~frame; }

struct NvCacheFrameCursor;
struct NvcSectorRun;
struct NvcPackedEntry;

struct NvCacheFrameHdr {
    // Word 0.
    static constexpr ULONG kLeftMask = kNvcLinkMask;
    static constexpr ULONG kRed = 1u << 24;
    static constexpr ULONG kTypeShift = 25;
    static constexpr ULONG kTypeMask = 7u << kTypeShift;
    static constexpr ULONG kInCleanArea = 1u << 28;
    static constexpr ULONG kBad = 1u << 29;
    static constexpr ULONG kDirty = 1u << 30;
    static constexpr ULONG kZeroFill = 1u << 31;
    // Word 1.
    static constexpr ULONG kRightMask = kNvcLinkMask;
    static constexpr ULONG kDemoting = 1u << 24;
    static constexpr ULONG kInvalidWiped = 1u << 25;
    // Word 3.
    static constexpr ULONG kInvalidMaskBits = 0xFFFF;
    static constexpr ULONG kAfrShift = 16;

    ULONG word0;    // left link, colour, type, clean area, bad, dirty, zero fill
    ULONG word1;    // right link, demoting, invalid wiped
    ULONG segment;  // the index key
    ULONG word3;    // invalid mask (low half), active-request index (high half)

    ULONG leftIdx() const { return word0 & kLeftMask; }
    ULONG rightIdx() const { return word1 & kRightMask; }
    // Links keep every other bit of their word.
    void setLeftIdx(ULONG n) { word0 = (word0 & ~kLeftMask) | (n & kLeftMask); }
    void setRightIdx(ULONG n) { word1 = (word1 & ~kRightMask) | (n & kRightMask); }
    bool red() const { return (word0 & kRed) != 0; }
    void setRed(bool on) { word0 = on ? (word0 | kRed) : (word0 & ~kRed); }

    ULONG frameType() const { return (word0 & kTypeMask) >> kTypeShift; }
    void setFrameType(ULONG type) { word0 = (word0 & ~kTypeMask) | ((type << kTypeShift) & kTypeMask); }
    bool inCleanArea() const { return (word0 & kInCleanArea) != 0; }
    void setInCleanArea(bool on) { setBit(word0, kInCleanArea, on); }
    bool bad() const { return (word0 & kBad) != 0; }
    void setBad(bool on) { setBit(word0, kBad, on); }
    bool dirty() const { return (word0 & kDirty) != 0; }
    void setDirty(bool on) { setBit(word0, kDirty, on); }
    bool zeroFill() const { return (word0 & kZeroFill) != 0; }
    void setZeroFill(bool on) { setBit(word0, kZeroFill, on); }
    bool demoting() const { return (word1 & kDemoting) != 0; }
    void setDemoting(bool on) { setBit(word1, kDemoting, on); }
    bool invalidWiped() const { return (word1 & kInvalidWiped) != 0; }
    void setInvalidWiped(bool on) { setBit(word1, kInvalidWiped, on); }

    ULONG invalidMask() const { return word3 & kInvalidMaskBits; }
    void setInvalidMask(ULONG mask) { word3 = (word3 & ~kInvalidMaskBits) | (mask & kInvalidMaskBits); }
    ULONG afrIndex() const { return word3 >> kAfrShift; }
    void setAfrIndex(ULONG index) { word3 = (word3 & kInvalidMaskBits) | ((index & 0xFFFF) << kAfrShift); }

    // Sector validity within the frame (offset 0-15, length 0-16). A range
    // out of bounds is a failed check when checks are on; whatever the
    // setting it changes nothing and counts as not valid.
    bool allValid(ULONG offset, ULONG length) const;
    // The invalid mask the frame has once the range is valid; the caller
    // stores it and clears invalidWiped.
    ULONG getPerSectorValidity(ULONG offset, ULONG length) const;
    // Makes the range invalid.
    void resetPerSectorValidity(ULONG offset, ULONG length);

    // The 8-byte entry the packed metadata stores for this header
    // (NvCachePackedMd.h).
    NvcPackedEntry toPackedEntry() const;

    // Turns the frame into a free frame of the given number: state bits
    // cleared, nothing valid, no active request, the free key.
    void makeFree(ULONG frame);

    // The wiper's walk over the frames (see NvCacheFrameCursor).
    // The next run of invalid sectors of the cursor's frame from its sector
    // on; the cursor's sector moves past it (16 and a count of 0 when none
    // is left).
    static NvcSectorRun getNextInvalidSector(NvCacheFrameCursor& cursor);
    // The next run, stepping to later frames while the current one has none;
    // a count of 0 either ends the walk (current null) or leaves the cursor
    // on a frame whose sector 0 is valid, to be asked again.
    static NvcSectorRun nextInvalidRun(NvCacheFrameCursor& cursor);
    // The first frame from the cursor on with an invalid sector at or after
    // the cursor's sector that has not been wiped yet; null at the end.
    static NvCacheFrameHdr* nextFrameToWipe(NvCacheFrameCursor& cursor);

private:
    static void setBit(ULONG& word, ULONG bit, bool on) { word = on ? (word | bit) : (word & ~bit); }
};
static_assert(sizeof(NvCacheFrameHdr) == 16);
static_assert(offsetof(NvCacheFrameHdr, word0) == 0);
static_assert(offsetof(NvCacheFrameHdr, word1) == 4);
static_assert(offsetof(NvCacheFrameHdr, segment) == 8);
static_assert(offsetof(NvCacheFrameHdr, word3) == 12);
// Word 0 is fully used, without overlap: link 0-23, red 24, type 25-27, then 28-31.
static_assert((NvCacheFrameHdr::kLeftMask | NvCacheFrameHdr::kRed | NvCacheFrameHdr::kTypeMask |
               NvCacheFrameHdr::kInCleanArea | NvCacheFrameHdr::kBad | NvCacheFrameHdr::kDirty |
               NvCacheFrameHdr::kZeroFill) == 0xFFFFFFFFu);
static_assert(NvCacheFrameHdr::kTypeMask == 0x0E000000u && NvCacheFrameHdr::kRed == 0x01000000u);
static_assert((NvCacheFrameHdr::kLeftMask & (NvCacheFrameHdr::kRed | NvCacheFrameHdr::kTypeMask)) == 0);
// Word 1: link 0-23, demoting 24, wiped 25, 26-31 zero.
static_assert(NvCacheFrameHdr::kDemoting == 0x01000000u && NvCacheFrameHdr::kInvalidWiped == 0x02000000u);
static_assert(nvcSectorMask(15, 1) == 0x8000 && nvcSectorMask(0, 16) == 0xFFFF && nvcSectorMask(0, 4) == 0xF);
static_assert(nvcFreeKey(5) == 0xFFFFFFFAu);

// A walk over the frames for the invalid-data wiper: which frame it is on,
// the next sector to look at there, and how many frames it has stepped over.
// The walk visits every usable frame once, wrapping after the last.
struct NvCacheFrameCursor {
    NvCacheFrameHdr* frames;  // frame 0's header
    ULONG usableFrames;
    ULONG64 frameBaseNba;
    ULONG framesVisited;
    ULONG sector;              // 0-16
    NvCacheFrameHdr* current;  // null once the walk is over
};

// A run of invalid sectors on the cache device.
struct NvcSectorRun {
    ULONG64 nba;
    ULONG sectors;  // 0: none
};
