// A volume's view of its array's error log: its own entries among the shared
// working entries, identified by the volume's address.
#pragma once

#include "nt/types.h"

class ArrayErrorLog;

constexpr ULONG kErrorLogVolumeEntries = 16;
constexpr UCHAR kErrorLogMarkerCode = 255;
constexpr UCHAR kErrorLogIgnoredCode = 254;

class ErrorLog {
public:
    // owner: the volume's address, path << 16 | target << 8 | lun.
    void attach(ArrayErrorLog* arrayLog, ULONG owner);

    // Records an event, or counts a repeat of one already recorded. Returns
    // the entry count - 1, or -1 when nothing was recorded.
    int addEntry(UCHAR code, UCHAR subcode, USHORT key, ULONG parameter);
    // Copies field 0..5 of the entry with that index; -1 when there is none.
    int getEntryField(ULONG index, ULONG field, void* destination) const;
    void clear();
    // Takes the volume's state from record `recordIndex` of a loaded image;
    // a log that does not add up is reset with a marker entry (-1).
    int init(const UCHAR* image, ULONG recordIndex);

    ULONG owner() const { return ownerAddress; }
    USHORT entryCount() const { return count; }
    USHORT sequence() const { return sequenceCounter; }
    ULONG64 carried() const { return carriedValue; }

    static constexpr UCHAR kFieldSizes[6] = {8, 1, 1, 2, 4, 4};
    static constexpr UCHAR kFieldOffsets[6] = {0, 8, 9, 10, 12, 16};

private:
    void reset();
    // A log read back that cannot be trusted: said in the trace, then reset.
    void disregard();
    UCHAR* findEntry(ULONG index) const;

    ArrayErrorLog* arrayLog = nullptr;
    ULONG ownerAddress = 0;
    USHORT count = 0;
    USHORT sequenceCounter = 1;
    ULONG64 carriedValue = 0;
};
