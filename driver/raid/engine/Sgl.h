// The engine's scatter-gather lists: a contiguous run of elements naming memory
// by virtual address, mixing plain buffer elements with compact lists of 4 KiB
// pages; lengths are counted in 32-bit words. The read cursor (SrcSglPtr) and
// the page-aware builder (SglBuilder) live here; the copies between lists are
// engine operations (RaidQob::copySgl and its siblings, defined in Sgl.cpp).
#pragma once

#include "nt/types.h"

constexpr ULONG kSglPageBytes = 4096;
constexpr ULONG64 kSglPageMask = kSglPageBytes - 1;
constexpr UCHAR kSglTypeMask = 0x30;
constexpr UCHAR kSglTypeBuffer = 0x00;
constexpr UCHAR kSglTypePageList = 0x20;
constexpr UCHAR kSglLast = 0x80;
constexpr ULONG kSglBufferElementWords = 4;
// An SGL longer than this cannot be a real one: the walk stops there.
constexpr ULONG kSglMaxWords = 0x20000;
// The builder limit of a pool member-disk request's SGL area (8224 bytes).
constexpr ULONG kSglMdrLimitBytes = 8192;
// The engine's scratch buffer: where units marked bad are read to and dropped.
constexpr ULONG kSglScratchBytes = 2u << 20;

// One element. A buffer element is 16 bytes {length, flags, address}. A page
// list is an 8-byte header {total length, flags} followed by one 64-bit address
// per 4 KiB page, the first of which sits where a buffer element keeps its
// address; only the first address may point inside its page.
struct SglEntry {
    ULONG length;
    UCHAR flags;
    UCHAR reserved[3];
    ULONG64 address;

    UCHAR type() const { return flags & kSglTypeMask; }
    bool isPageList() const { return type() == kSglTypePageList; }
    bool isLast() const { return (flags & kSglLast) != 0; }
    ULONG64* pages() { return &address; }
    const ULONG64* pages() const { return &address; }
    // Page addresses a page list holds.
    ULONG pageCount() const {
        return static_cast<ULONG>(((address & kSglPageMask) + length + kSglPageMask) / kSglPageBytes);
    }
    ULONG words() const { return isPageList() ? 2 + 2 * pageCount() : kSglBufferElementWords; }
    const SglEntry* next() const {
        return reinterpret_cast<const SglEntry*>(reinterpret_cast<const ULONG*>(this) + words());
    }
};
static_assert(sizeof(SglEntry) == 16);
static_assert(offsetof(SglEntry, flags) == 4);
static_assert(offsetof(SglEntry, address) == 8);

// A read cursor over an SGL.
class SrcSglPtr {
public:
    SrcSglPtr() = default;
    explicit SrcSglPtr(const SglEntry* sgl) { init(sgl); }
    void init(const SglEntry* sgl);

    // When the current fragment is used up, moves to the next non-empty one.
    void advance();
    // Moves forward by count bytes; running out of list is an engine check.
    void longSkip(ULONG count);
    // Moves forward by count bytes quietly; returns the bytes that could not
    // be skipped because the list ended.
    ULONG skip(ULONG count);
    // Uses count bytes of the current fragment (count <= fragmentLeft).
    void consume(ULONG count) {
        address += count;
        fragmentLeft -= count;
    }

    const SglEntry* element;
    const ULONG64* pageSlot;
    ULONG64 address;
    LONG pageListBytesLeft;
    ULONG fragmentLeft;
    UCHAR inPageList;
    UCHAR more;
};
static_assert(offsetof(SrcSglPtr, address) == 16);
static_assert(offsetof(SrcSglPtr, pageListBytesLeft) == 24);
static_assert(offsetof(SrcSglPtr, fragmentLeft) == 28);
static_assert(offsetof(SrcSglPtr, inPageList) == 32);
static_assert(offsetof(SrcSglPtr, more) == 33);

// The state of an SGL under construction. Runs of whole, page-aligned
// fragments become one page list; fragments crossing a page boundary become
// buffer elements, contiguous ones merged.
class SglBuilder {
public:
    // write position = last element = area; the limit is limitBytes past it.
    void reset(void* area, ULONG limitBytes = kSglMdrLimitBytes);
    // Appends a fragment; true when the area is now full (the fragment itself
    // was recorded, but nothing more may be appended).
    bool append(ULONG64 address, ULONG byteCount);
    // Closes the list: an open page list gets its length; the last element
    // gets the last flag (an empty list becomes one empty last element).
    // Returns the end of the list.
    void* finish();
    // The list's length in words once finished, measured from its area.
    static ULONG wordsFrom(const void* area, const void* end) {
        return static_cast<ULONG>((static_cast<const UCHAR*>(end) - static_cast<const UCHAR*>(area)) / 4);
    }

    UCHAR* limit;
    UCHAR* writePosition;
    SglEntry* lastElement;
    ULONG64* pageSlot;
    ULONG pageListBytes;
    ULONG lastPageUsed;
    int16_t pageCount;
    UCHAR pageListMode;

private:
    void closePageList();
    bool openPageList(ULONG64 address, ULONG byteCount, ULONG endInPage);
};
static_assert(offsetof(SglBuilder, pageListBytes) == 32);
static_assert(offsetof(SglBuilder, pageCount) == 40);
static_assert(offsetof(SglBuilder, pageListMode) == 42);
