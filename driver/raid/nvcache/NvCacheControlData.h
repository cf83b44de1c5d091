// The 8 KiB header the non-volatile cache keeps twice at the start of its
// cache device (NBA 0 and NBA 16), and the fixed places of the metadata areas
// around it. The firmware RAID driver reads the same bytes before the
// operating system starts, and the crash-dump instance of the driver reads
// and writes them too, so every field is a persistent little-endian format:
// the structure is packed and every offset is pinned below.
#pragma once

#include "nt/types.h"
#include "raid/nvcache/NvCacheFrameHdr.h"  // frames per PRB: one definition for both

// ---- units and fixed places (512-byte sectors of the cache device)
constexpr ULONG kNvcSectorBytes = 512;
constexpr ULONG kNvcFrameBytes = 8192;
constexpr ULONG kNvcFrameSectors = kNvcFrameBytes / kNvcSectorBytes;
constexpr ULONG kNvcPrbSectors = kNvcFramesPerPrb * kNvcFrameSectors;

constexpr ULONG kNvcHeaderBytes = 8192;
constexpr ULONG kNvcHeaderSectors = kNvcHeaderBytes / kNvcSectorBytes;
constexpr ULONG kNvcHeaderCopy1Nba = 0;
constexpr ULONG kNvcHeaderCopy2Nba = 0x10;
constexpr ULONG kNvcHeapNba = 0x20;
constexpr ULONG kNvcHeapBytes = 0x10000;
constexpr ULONG kNvcBootLogNba = 0xA0;
constexpr ULONG kNvcBootLogSectors = 64;
constexpr ULONG kNvcExtentLogNba = 0xE0;
constexpr ULONG kNvcFramesToSyncNba = 0x120;
constexpr ULONG kNvcDeltaLogNba = 0x130;
constexpr ULONG kNvcDeltaLogBytes = 0x1800000;
constexpr ULONG kNvcPackedNba = 0xC200;
constexpr ULONG kNvcCleanMapSectors = 256;
constexpr ULONG kNvcCleanMapMaxEntries = 10919;
constexpr ULONG kNvcLayoutFreeFrames = 43520;

constexpr ULONG kNvcVersion = 6;
constexpr USHORT kNvcStateOffset = 0xAA;
constexpr ULONG kNvcLayoutOffset = 0x14A;
constexpr char kNvcSignature[] = "Tavix ZUNO NV Cache Cfg. Sig.   ";
constexpr ULONG kNvcSignatureBytes = 32;
static_assert(sizeof(kNvcSignature) == kNvcSignatureBytes + 1);

// Layout flags (layout +130).
namespace NvcLayoutFlag {
constexpr ULONG PackedComplete = 0x1;
constexpr ULONG BoundInRecordedMode = 0x2;
constexpr ULONG AuxSuspect = 0x4;
constexpr ULONG SegIndexWritten = 0x8;
constexpr ULONG HeapWritten = 0x10;
constexpr ULONG AuxMatches = 0x20;
constexpr ULONG BootLogPending = 0x40;
constexpr ULONG Laid = 0x80;
constexpr ULONG WipePending = 0x100;
// What the pre-OS reset clears.
constexpr ULONG PreOsReset = PackedComplete | BoundInRecordedMode | SegIndexWritten | HeapWritten | AuxMatches;
}  // namespace NvcLayoutFlag

// Fill word bits (header 0x03A).
namespace NvcFillBit {
constexpr ULONG Written = 0x1;
constexpr ULONG HonourHighPriority = 0x2;
constexpr ULONG MayCacheFreely = 0x4;
}  // namespace NvcFillBit

// Pre-OS state (layout +128).
namespace NvcPreOsState {
constexpr USHORT None = 0;
constexpr USHORT DumpOpened = 1;
constexpr USHORT DumpFinalised = 2;
constexpr USHORT DumpOverflowed = 3;
}  // namespace NvcPreOsState

constexpr ULONG kNvcDirtyBit = 0x1;

#pragma pack(push, 1)

// Where the metadata areas lie and what the cache knows of them; at header
// offset 0x14A.
struct NvCacheLayout {
    ULONG packedNba0;
    ULONG packedNba1;
    ULONG packedSelector;  // 0 selects copy 1, anything else copy 0
    ULONG packedBytes;
    ULONG auxNba;
    ULONG auxBytes;
    ULONG firstFrameNba;
    ULONG segIndexNba;
    ULONG heapNba;
    ULONG heapBytes;
    ULONG heapPageIndex[9];
    ULONG deltaLogNba;
    ULONG deltaLogBytes;
    ULONG framesToSyncNba;
    ULONG frameCount;
    ULONG frameBytes;
    ULONG zero96;
    ULONG sequence;
    ULONG sequenceCopy;
    ULONG batchNumber;
    ULONG totalSectors;
    ULONG bootLogNba;
    ULONG bootLogSectors;
    ULONG extentLogNba;
    USHORT preOsState;
    ULONG flags;
    ULONG64 frameTableAddress;
    ULONG deltaLogGeneration;
    ULONG generationStartNba;
    ULONG freeFrames;
    ULONG dirtySegCount;
};

struct NvCacheControlData {
    char signature[kNvcSignatureBytes];
    USHORT version;
    USHORT stateOffset;
    ULONG layoutOffset;
    USHORT resetMark;
    ULONG powerSavings;
    ULONG cleanMapNba;
    ULONG cleanMapSectors;
    ULONG usedPrbExtents;
    ULONG fillWord;
    ULONG counters[27];
    // The state record: which volume is cached.
    ULONG cachedFamily;
    USHORT cachedVolumeId;
    USHORT cacheMode;
    char volumeName[16];
    ULONG dirtyWord;
    ULONG powerCycleCount;
    UCHAR unused0CA[128];
    NvCacheLayout layout;
    UCHAR unused1E8[24];
    UCHAR unused200[1536];
    UCHAR stats[1392];
    // Where a RAID metadata block longer than 512 bytes keeps its remainder,
    // placed as the block lies on a disk: it ends where the head begins.
    UCHAR mpbRemainderArea[4240];
    UCHAR mpbHead[512];
};

#pragma pack(pop)

static_assert(sizeof(NvCacheLayout) == 158);
static_assert(offsetof(NvCacheLayout, packedNba0) == 0);
static_assert(offsetof(NvCacheLayout, packedNba1) == 4);
static_assert(offsetof(NvCacheLayout, packedSelector) == 8);
static_assert(offsetof(NvCacheLayout, packedBytes) == 12);
static_assert(offsetof(NvCacheLayout, auxNba) == 16);
static_assert(offsetof(NvCacheLayout, auxBytes) == 20);
static_assert(offsetof(NvCacheLayout, firstFrameNba) == 24);
static_assert(offsetof(NvCacheLayout, segIndexNba) == 28);
static_assert(offsetof(NvCacheLayout, heapNba) == 32);
static_assert(offsetof(NvCacheLayout, heapBytes) == 36);
static_assert(offsetof(NvCacheLayout, heapPageIndex) == 40);
static_assert(offsetof(NvCacheLayout, deltaLogNba) == 76);
static_assert(offsetof(NvCacheLayout, deltaLogBytes) == 80);
static_assert(offsetof(NvCacheLayout, framesToSyncNba) == 84);
static_assert(offsetof(NvCacheLayout, frameCount) == 88);
static_assert(offsetof(NvCacheLayout, frameBytes) == 92);
static_assert(offsetof(NvCacheLayout, zero96) == 96);
static_assert(offsetof(NvCacheLayout, sequence) == 100);
static_assert(offsetof(NvCacheLayout, sequenceCopy) == 104);
static_assert(offsetof(NvCacheLayout, batchNumber) == 108);
static_assert(offsetof(NvCacheLayout, totalSectors) == 112);
static_assert(offsetof(NvCacheLayout, bootLogNba) == 116);
static_assert(offsetof(NvCacheLayout, bootLogSectors) == 120);
static_assert(offsetof(NvCacheLayout, extentLogNba) == 124);
static_assert(offsetof(NvCacheLayout, preOsState) == 128);
static_assert(offsetof(NvCacheLayout, flags) == 130);
static_assert(offsetof(NvCacheLayout, frameTableAddress) == 134);
static_assert(offsetof(NvCacheLayout, deltaLogGeneration) == 142);
static_assert(offsetof(NvCacheLayout, generationStartNba) == 146);
static_assert(offsetof(NvCacheLayout, freeFrames) == 150);
static_assert(offsetof(NvCacheLayout, dirtySegCount) == 154);

static_assert(sizeof(NvCacheControlData) == kNvcHeaderBytes);
static_assert(offsetof(NvCacheControlData, signature) == 0x000);
static_assert(offsetof(NvCacheControlData, version) == 0x020);
static_assert(offsetof(NvCacheControlData, stateOffset) == 0x022);
static_assert(offsetof(NvCacheControlData, layoutOffset) == 0x024);
static_assert(offsetof(NvCacheControlData, resetMark) == 0x028);
static_assert(offsetof(NvCacheControlData, powerSavings) == 0x02A);
static_assert(offsetof(NvCacheControlData, cleanMapNba) == 0x02E);
static_assert(offsetof(NvCacheControlData, cleanMapSectors) == 0x032);
static_assert(offsetof(NvCacheControlData, usedPrbExtents) == 0x036);
static_assert(offsetof(NvCacheControlData, fillWord) == 0x03A);
static_assert(offsetof(NvCacheControlData, counters) == 0x03E);
static_assert(offsetof(NvCacheControlData, cachedFamily) == kNvcStateOffset);
static_assert(offsetof(NvCacheControlData, cachedVolumeId) == 0x0AE);
static_assert(offsetof(NvCacheControlData, cacheMode) == 0x0B0);
static_assert(offsetof(NvCacheControlData, volumeName) == 0x0B2);
static_assert(offsetof(NvCacheControlData, dirtyWord) == 0x0C2);
static_assert(offsetof(NvCacheControlData, powerCycleCount) == 0x0C6);
static_assert(offsetof(NvCacheControlData, unused0CA) == 0x0CA);
static_assert(offsetof(NvCacheControlData, layout) == kNvcLayoutOffset);
static_assert(offsetof(NvCacheControlData, unused1E8) == 0x1E8);
static_assert(offsetof(NvCacheControlData, unused200) == 0x200);
static_assert(offsetof(NvCacheControlData, stats) == 0x800);
static_assert(offsetof(NvCacheControlData, mpbRemainderArea) == 0xD70);
static_assert(offsetof(NvCacheControlData, mpbHead) == 0x1E00);

// The largest remainder of a RAID metadata block the header holds: its
// placement is rounded up to whole sectors and must stay clear of the
// statistics record, which ends at 0xD70.
constexpr ULONG kNvcMpbHeadBytes = 512;
constexpr ULONG kNvcMpbRemainderMax = 4096;
static_assert(offsetof(NvCacheControlData, mpbHead) - kNvcMpbRemainderMax >= offsetof(NvCacheControlData, stats) + 1392);
