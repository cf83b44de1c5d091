// The block in which the normal instance hands its state to the crash-dump and
// hibernation instance ("DESC"). StorPort passes its address from the normal
// instance's dump-pointers answer to the dump instance as MiniportDumpData, so
// its layout is a contract between two copies of the driver that may even be
// of different versions: readers accept older revisions.
#pragma once

#include "nt/types.h"
#include "platform/TraceLogger.h"

constexpr ULONG kDumpContextSignature = 0x44455343;  // "CSED" in memory order
constexpr ULONG kDumpContextVersion = 1;
constexpr ULONG kDumpContextRevision = 6;
constexpr ULONG kDumpContextBlockBytes = 3144;
constexpr ULONG kDumpArenaBytes = 21431136;
constexpr ULONG kUserSlotBytes = 8;
constexpr ULONG kUserSlots = 18;
constexpr ULONG kUserSlotBlockBytes = kUserSlots * kUserSlotBytes;
constexpr ULONG kPathMapMaxBytes = 384;
constexpr ULONG kDumpPoolTag = makePoolTag("dump");

// Revisions from which a reader may use a field.
constexpr ULONG kRevisionWithPciCopy = 3;
constexpr ULONG kRevisionWithPathMap = 4;
constexpr ULONG kRevisionWithDumpUsageFlag = 6;

struct DumpReservedEntry {
    UCHAR zero[256];
    USHORT marker;  // 0xFFFF
    UCHAR zero2[22];
};
static_assert(sizeof(DumpReservedEntry) == 280);

struct DumpContextBlock {
    ULONG signature;
    ULONG version;
    ULONG revision;
    ULONG size;
    USHORT hibernationVolumeAddress;  // byte 0: bit 0 valid, bits 1-7 path; byte 1: target | lun << 6
    USHORT dumpFileVolumeAddress;
    UCHAR zero14[12];
    UCHAR* arenaAddress;
    ULONG arenaSize;
    ULONG zero2C;
    UCHAR* secondRegionAddress;
    ULONG secondRegionSize;
    ULONG slotBlockFormat;
    UCHAR zero40[8];
    UCHAR* userSlotBlock;
    ULONG userSlotBlockSize;
    ULONG zero54;
    DumpReservedEntry reserved[8];
    UCHAR zero918[8];
    UCHAR pciConfig[256];
    UCHAR zeroA20[32];
    ULONG pathMapLength;
    UCHAR pathMap[kPathMapMaxBytes];
    ULONG zeroBC4;
    TraceLogger traceLogger;  // 0xBC8 .. 0xC37
    void* driveLogBlock;      // the NVMe driver's drive-log callback block
    UCHAR dumpUsageFlag;      // a unit holds the dump-file usage (revision 6)
    UCHAR zeroC41[7];

    // The template: all zero but the markers of the reserved entries.
    void clear();
    // The normal instance's header: signature, version, revision and size.
    void writeHeader();
    // Signature, version, slot-block format and (for the current revision) size.
    bool isValid() const;
    bool hasPciCopy() const { return version == kDumpContextVersion && revision >= kRevisionWithPciCopy; }
    bool hasPathMap() const { return version == kDumpContextVersion && revision >= kRevisionWithPathMap; }
    bool hasDumpUsageFlag() const { return version == kDumpContextVersion && revision >= kRevisionWithDumpUsageFlag; }

    // Volume address encoding of the two address fields.
    static USHORT encodeVolumeAddress(UCHAR path, UCHAR target, UCHAR lun);
};

static_assert(sizeof(DumpContextBlock) == kDumpContextBlockBytes);
static_assert(offsetof(DumpContextBlock, hibernationVolumeAddress) == 0x10);
static_assert(offsetof(DumpContextBlock, dumpFileVolumeAddress) == 0x12);
static_assert(offsetof(DumpContextBlock, arenaAddress) == 0x20);
static_assert(offsetof(DumpContextBlock, arenaSize) == 0x28);
static_assert(offsetof(DumpContextBlock, secondRegionAddress) == 0x30);
static_assert(offsetof(DumpContextBlock, secondRegionSize) == 0x38);
static_assert(offsetof(DumpContextBlock, slotBlockFormat) == 0x3C);
static_assert(offsetof(DumpContextBlock, userSlotBlock) == 0x48);
static_assert(offsetof(DumpContextBlock, userSlotBlockSize) == 0x50);
static_assert(offsetof(DumpContextBlock, reserved) == 0x58);
static_assert(offsetof(DumpContextBlock, pciConfig) == 0x920);
static_assert(offsetof(DumpContextBlock, pathMapLength) == 0xA40);
static_assert(offsetof(DumpContextBlock, pathMap) == 0xA44);
static_assert(offsetof(DumpContextBlock, traceLogger) == 0xBC8);
static_assert(offsetof(DumpContextBlock, traceLogger) + offsetof(TraceLogger, ring) == 0xBD0);
static_assert(offsetof(DumpContextBlock, traceLogger) + offsetof(TraceLogger, logInCrashMode) == 0xC30);
static_assert(offsetof(DumpContextBlock, driveLogBlock) == 0xC38);
static_assert(offsetof(DumpContextBlock, dumpUsageFlag) == 0xC40);
