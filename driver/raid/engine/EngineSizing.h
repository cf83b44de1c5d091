// The engine's memory sizing: what the RAID port layer must give the engine
// at start. One function counts every byte the engine's start-up takes from
// the cached area, in the order it takes them; the port layer sizes the host
// block with it and the engine's start-up checks that it used exactly that.
// A sub-object added to the engine's start-up is added here in the same step.
#pragma once

#include "nt/types.h"
#include "raid/engine/InitParms.h"

// Normal and crash-dump instance figures.
constexpr ULONG kEngineMdrCount = 4064;
constexpr ULONG kEngineMdrCountCrashdump = 6;
constexpr ULONG kEngineRaidReqCount = 1016;
constexpr ULONG kEngineRaidReqCountCrashdump = 3;
constexpr ULONG kEngineRaid5ReqCount = 1016;
constexpr ULONG kEngineRaid5ReqCountCrashdump = 2;
constexpr ULONG kEngineRaidDgReqCount = 1016;
constexpr ULONG kEngineRaidDgReqCountCrashdump = 2;
constexpr ULONG kEngineMaxDisks = 8;
constexpr ULONG kEngineMinimumMdrs = 6;
constexpr ULONG kEngineMaxRaidDevs = 4;
constexpr ULONG kEngineCkptMgrCount = 8;
constexpr ULONG kEngineNonCachedPages = 257;
constexpr ULONG kEngineNonCachedPagesCrashdump = 33;
constexpr ULONG kEngineMaxSglBreaks = 513;
constexpr ULONG kSmartReadBufferBytesNonCached = 512;

// The second host block, asked for when the engine becomes ready: the
// non-volatile cache manager's objects (cached) and its DMA buffers.
constexpr ULONG kNvCacheBlockCachedBytes = 54164832;
constexpr ULONG kNvCacheBlockNonCachedBytes = 729112;
constexpr ULONG kNvCacheBlockBytes = kNvCacheBlockCachedBytes + kNvCacheBlockNonCachedBytes;

// Fills the sizing fields of InitParms as the RAID port layer hands them to
// createRaidQob (every other field 0): the counts of the instance, the SGL
// element limit from the layer below (min(breaks, 513) + 1) and the exact
// area sizes.
void fillEngineSizing(InitParms* parms, bool crashdumpInstance, ULONG lowerLayerPhysicalBreaks);

// Write-hole journals made at start: one for every parity volume or span
// the engine can hold.
ULONG engineDsMgrCount(const InitParms& parms);

// Bytes the engine's start-up takes from the cached area with these
// parameters: the exact size the cached area must have.
ULONG engineCachedBytes(const InitParms& parms);
// Bytes of the non-cached area: the DMA buffers, the pages the non-cached
// page pool needs, and room to align the first page.
ULONG engineNonCachedBytes(const InitParms& parms);
// The host block: the cached area followed by the non-cached area.
ULONG engineHostBlockBytes(const InitParms& parms);
