// The array error log: one 4600-byte image per array, stored on every usable
// member in the reserved area, holding up to 16 notable events of each volume
// of the array. The volumes share 128 working entries that live behind the
// image in the same buffer; the image is a copy of them made at each build and
// they are a copy of the image's entries made at each load. An image read
// from a disk is outside input: its counts are checked before they are used.
#pragma once

#include "nt/types.h"

class ErrorLog;

namespace ErrorLogImage {
constexpr ULONG Version = 0x000;
constexpr ULONG Signature = 0x004;
constexpr ULONG SignatureLength = 30;  // 29 characters and the NUL
constexpr ULONG Carried = 0x028;
constexpr ULONG VolumeCount = 0x030;
constexpr ULONG TotalEntries = 0x034;
constexpr ULONG EntryCapacity = 0x038;
constexpr ULONG EntryAreaOffset = 0x03C;
constexpr ULONG ImageSizeField = 0x040;
constexpr ULONG Zero44 = 0x044;
constexpr ULONG Zero44Length = 128;
constexpr ULONG Records = 0x0C8;
constexpr ULONG RecordSize = 76;
constexpr ULONG RecordOwner = 0;
constexpr ULONG RecordCount = 4;
constexpr ULONG RecordSequence = 8;
constexpr ULONG RecordZero = 12;
constexpr ULONG Entries = 0x1F8;
constexpr ULONG Size = 4600;

constexpr ULONG EntrySize = 32;
constexpr ULONG EntryTime = 0;
constexpr ULONG EntryCode = 8;
constexpr ULONG EntrySubcode = 9;
constexpr ULONG EntryKey = 10;
constexpr ULONG EntryParameter = 12;  // bits 0-7 repeat count, 8-31 parameter
constexpr ULONG EntryZero = 16;
constexpr ULONG EntryOwner = 24;
constexpr ULONG EntryIndex = 28;

constexpr ULONG CurrentVersion = 1;
constexpr ULONG Capacity = 128;
constexpr ULONG MaxVolumes = 4;
constexpr ULONG FreeOwner = 0xFFFFFF;
static_assert(Entries == Records + MaxVolumes * RecordSize);
static_assert(Entries + Capacity * EntrySize == Size);
}  // namespace ErrorLogImage

extern const char kErrorLogSignature[ErrorLogImage::SignatureLength];

// The image and, behind it, the working entries.
constexpr ULONG kErrorLogBufferSize = 8696;
static_assert(kErrorLogBufferSize == ErrorLogImage::Size + ErrorLogImage::Capacity * ErrorLogImage::EntrySize);
// On each member: 9 sectors, 256 sectors into the array's reserved area.
constexpr ULONG kErrorLogSectors = 9;
constexpr ULONG kErrorLogReservedOffset = 256;

class ArrayErrorLog {
public:
    // buffer: kErrorLogBufferSize bytes, or null (no log, as in the crash-dump
    // instance). Starts empty and dirty.
    void init(UCHAR* buffer);

    // Where the volumes' entry times come from: local time in 100-ns units
    // since 1601. Set by the engine; none reads as zero.
    void setClock(ULONG64 (*clock)(void* context), void* context) {
        clockFn = clock;
        clockContext = context;
    }
    ULONG64 now() const { return clockFn != nullptr ? clockFn(clockContext) : 0; }

    UCHAR* image() const { return buffer; }
    UCHAR* workingEntry(ULONG i) const;
    ULONG slots() const { return entrySlots; }
    bool isDirty() const { return dirty; }
    void markDirty() { dirty = true; }
    void clearDirty() { dirty = false; }
    void freeAllEntries();

    // The volumes in the order of the array's volume table (at most 4).
    void buildImage(ErrorLog* const* volumes, ULONG count);
    // After a successful read into image(). False: the image is not a log this
    // system understands; every volume's log is emptied. `known` lists the
    // addresses of every volume of the engine; entries of others are dropped
    // and *dropped says so.
    bool loadUp(ErrorLog* const* volumes, ULONG count, const ULONG* known, ULONG knownCount, bool* dropped);

    // Bytes moved by a read or write of the log for a metadata error log size.
    static ULONG transferLength(ULONG errorLogSize);
    static ULONG64 logLba(ULONG64 reservedAreaBase) { return reservedAreaBase + kErrorLogReservedOffset; }

private:
    UCHAR* buffer = nullptr;
    ULONG entrySlots = 0;
    bool dirty = true;
    ULONG64 (*clockFn)(void*) = nullptr;
    void* clockContext = nullptr;
};
