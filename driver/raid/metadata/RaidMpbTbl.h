// The configuration reader's working table: which metadata images were found
// (one slot per family, holding the disk whose image is the one to use) and a
// record of every disk those images mention, present or not. It lives only
// for one read; between reads it is empty.
#pragma once

#include "nt/types.h"
#include "raid/metadata/Mpb.h"

class Disk;
class DiskTable;

constexpr ULONG kMpbTblSlots = 6;
constexpr ULONG kMpbTblRecords = 24;

// A record is a copy of an image's 48-byte disk entry; the reader keeps its
// own words in the entry's spare fields.
namespace MpbRecord {
constexpr ULONG Serial = MpbDisk::Serial;
constexpr ULONG CapacityLow = MpbDisk::CapacityLow;
constexpr ULONG ScsiAddress = MpbDisk::ScsiAddress;
constexpr ULONG Status = MpbDisk::Status;
constexpr ULONG SlotIndex = 28;  // signed; -1: the record belongs to no slot yet
constexpr ULONG CapacityHigh = MpbDisk::CapacityHigh;
constexpr ULONG Size = MpbDisk::Size;
// In the status word while the disk's anchor is still to be read.
constexpr ULONG DoReadConfig = 0x80000;
}  // namespace MpbRecord

struct MpbCfgSlot {
    Disk* disk;  // the disk whose image is the one to use
    ULONG checksum;
    ULONG family;
    ULONG generation;
    // The records (bit per record index) of the disks this image counts out
    // of the array: listed failed, or standing as a placeholder because they
    // were missing when it was written.
    ULONG countedOut;
    // The records (bit per record index) of the disks the image lists.
    ULONG named;
    // The image's family is the one its array began with (or it names none):
    // the stores of a running array never change either.
    UCHAR lineageAgrees;
    // Set apart as another array's family claiming this one's disks.
    UCHAR foreign;
};

// Two images of one array that each count the other's disk out: each copy
// was written while the other was missing, and each holds writes the other
// lacks. The image the usual rules prefer is used; the other disk's copy is
// kept apart, neither a member nor written, until someone resolves it.
struct MpbConflict {
    Disk* apart;  // the disk whose copy is kept apart
    Disk* used;   // the disk whose copy is used
};

class RaidMpbTbl {
public:
    RaidMpbTbl() { clear(); }
    RaidMpbTbl(const RaidMpbTbl&) = delete;
    RaidMpbTbl& operator=(const RaidMpbTbl&) = delete;

    // Enters the (normalised, parsed) image `image` that disk D supplied:
    // chooses between it and an image of the same family seen before, and
    // records every disk the image lists. Returns the slot of the image's
    // family, or -1 when no slot could be had (the table is full). Two
    // images that count each other's disk out leave in `conflicts` the disks
    // whose copy is kept apart (their flags say so), each with the disk whose
    // copy is used; else it is empty. The records of the present disks are
    // expected before their images (the reader makes them first).
    LONG matchMpb(Disk* disk, const UCHAR* image);
    MpbConflict conflicts[kMpbTblRecords];
    LONG conflictCount;

    // Whether a (parsed, normalised) image counts the disk of a serial out
    // of its array: lists it failed, or lists a placeholder standing for it.
    static bool countsOut(const UCHAR* image, const char* serial);
    // The entry status is a recovery mirror's side put to sleep (failed and
    // offline in the image of the mirror, its system's only volume).
    static bool sleepingRecoverySide(const UCHAR* image, ULONG status);
    // Whether a placeholder name ("<serial tail>:<n>", the last 16
    // characters) stands for a drive's serial.
    static bool placeholderStandsFor(const char* placeholder, const char* serial);
    // The record of a 16-character serial, or null.
    UCHAR* findDisk(const char* serial);
    // Appends a copy of a 48-byte record with its slot index; null when the
    // table is full (traced, nothing written).
    UCHAR* addDisk(const UCHAR* record, LONG slot);
    // The disk of the next slot whose image is to be read whole, or null; the
    // slot index is returned through *slot.
    Disk* nextConfigDisk(LONG* slot);
    void clear();

    static LONG recordSlot(const UCHAR* record) { return static_cast<LONG>(mpbGet32(record, MpbRecord::SlotIndex)); }
    static void setRecordSlot(UCHAR* record, LONG slot) {
        mpbPut32(record, MpbRecord::SlotIndex, static_cast<ULONG>(slot));
    }
    static ULONG recordStatus(const UCHAR* record) { return mpbGet32(record, MpbRecord::Status); }
    static void setRecordStatus(UCHAR* record, ULONG status) { mpbPut32(record, MpbRecord::Status, status); }
    static bool serialEquals(const UCHAR* record, const char* serial);
    UCHAR* record(LONG index) { return records[index]; }
    LONG findSlot(ULONG family) const;

    // ---- state, in the reader's order
    MpbCfgSlot slots[kMpbTblSlots];
    LONG slotsUsed;
    UCHAR records[kMpbTblRecords][MpbRecord::Size];
    LONG recordCount;
    LONG configCursor;
    // The records touched by the raid-device entry being instantiated, and
    // the record count when that entry began.
    UCHAR* entryRecords[kMpbTblRecords];
    LONG entryRecordCount;
    LONG entryStartRecordCount;
    // Per record: the disk of the record when it supplied an image in this
    // read, and that image's family and checksum.
    Disk* supplier[kMpbTblRecords];
    ULONG suppliedFamily[kMpbTblRecords];
    ULONG suppliedChecksum[kMpbTblRecords];

    // Touches a record for the entry being instantiated (once).
    void touchRecord(UCHAR* record);

private:
    ULONG countedOutMask(const UCHAR* image) const;
    LONG recordIndex(const char* serial) const;
    void keepApart(Disk* apart, Disk* used);
    ULONG namedMask(const UCHAR* image) const;
    // Two images of different families that list each other's disks: one
    // array cannot hold a disk of another. False when nothing tells which
    // image is foreign (each is then refused where it meets the other's
    // disk); else the disk of the foreign image is set apart.
    bool settleForeignFamily(Disk* disk, const UCHAR* image);
    void setApart(Disk* apart);
    void forgetRecordOf(const Disk* apart);
    void noteSupplier(Disk* disk, ULONG family, ULONG checksum);
};
