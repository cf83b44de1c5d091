#include "raid/engine/EngineSizing.h"

#include "raid/engine/EngineStart.h"

#include <string.h>

#include "raid/ops/CkptMgr.h"
#include "raid/engine/FsMgr.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/QobIoReq.h"
#include "raid/volume/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidReq.h"
#include "raid/engine/TimerEvent.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/metadata/ReadCfgMgr.h"

namespace {

ULONG bumpBytes(ULONG size) { return MemoryAllocator::roundedSize(size); }

// RaidReqPools::createReqBlocks: the two pool heads, the member requests with
// their SGL areas, then the RAID requests of each pool with what they carry.
ULONG requestBlockBytes(const InitParms& parms) {
    ULONG bytes = bumpBytes(sizeof(MemberDiskReqPool)) + bumpBytes(sizeof(RaidReqPools));
    bytes += parms.mdrCount * (bumpBytes(sizeof(MemberDiskReq)) + bumpBytes(kMdrPoolSglWords * 4));
    bytes += parms.raidReqCount * bumpBytes(sizeof(RaidReq));
    bytes += parms.raid5ReqCount * (bumpBytes(sizeof(Raid5Req)) + bumpBytes(kRaidReqPageAddressBytes));
    bytes += parms.raidDgReqCount * (bumpBytes(sizeof(RaidDgReq)) + bumpBytes(kRaidReqPageAddressBytes));
    return bytes;
}

}  // namespace

ULONG engineDsMgrCount(const InitParms& parms) { return parms.maxRaidDevs * static_cast<ULONG>(kRaidMapMaxMembers); }

ULONG engineCachedBytes(const InitParms& parms) {
    ULONG bytes = 0;
    // createRaidQob: the engine object.
    bytes += bumpBytes(sizeof(RaidQob));
    // RaidQob::init, in its order.
    bytes += bumpBytes(sizeof(MemoryMgr)) + MemoryMgr::cachedBytes(parms.maxRaidDevs);
    bytes += ReadCfgMgr::cachedBytes();
    bytes += RaidCfgMgr::cachedBytes(parms);
    bytes += DiskTable::cachedBytes(parms.maxDisks);
    // The one-tick, SMART and AC timer events. The SMART event's memory is
    // taken even when polling is off, so that the size does not depend on a
    // registry value read after the block was sized.
    bytes += 3 * bumpBytes(sizeof(TimerEvent));
    bytes += bumpBytes(sizeof(QobIoReq));  // the spare SMART request
    bytes += bumpBytes(kFreeEventCount * sizeof(QueuedQobEvent));
    bytes += bumpBytes(sizeof(IntervalTimer));
    // The checkpoint managers: the table, then each manager.
    if (parms.ckptMgrCount != 0) {
        bytes += bumpBytes(parms.ckptMgrCount * static_cast<ULONG>(sizeof(void*)));
        bytes += parms.ckptMgrCount * CkptMgr::cachedBytes();
    }
    // The DsMgr pool: the table, then each manager's objects.
    const ULONG journals = engineDsMgrCount(parms);
    if (journals != 0) {
        bytes += bumpBytes(journals * static_cast<ULONG>(sizeof(void*)));
        for (ULONG i = 0; i < DsMgr::kAllocations; ++i) {
            bytes += journals * bumpBytes(DsMgr::allocationBytes(i));
        }
    }
    // The fast-sync logs: one per RaidDev slot.
    bytes += parms.maxRaidDevs * FsMgr::cachedBytes();
    bytes += requestBlockBytes(parms);
    // RaidQob::completeInit: the DRAM side.
    bytes += engineDramCacheCachedBytes(parms);
    return bytes;
}

ULONG engineNonCachedBytes(const InitParms& parms) {
    ULONG bytes = 0;
    bytes += ReadCfgMgr::nonCachedBytes();  // the reader's image buffer
    bytes += RaidCfgMgr::nonCachedBytes(parms);  // metadata buffers and the zero page
    bytes += bumpBytes(kSmartReadBufferBytesNonCached);  // the SMART read's data buffer
    bytes += parms.ckptMgrCount * CkptMgr::nonCachedBytes();  // the checkpoint record buffers
    // The page pool gets what is left, in whole pages: one page more than it
    // needs covers the rounding of the first page.
    bytes += (parms.nonCachedPagesNeeded + 1) * kMemoryPageBytes;
    return bytes;
}

ULONG engineHostBlockBytes(const InitParms& parms) { return parms.cachedSize + parms.nonCachedSize; }

void fillEngineSizing(InitParms* parms, bool crashdumpInstance, ULONG lowerLayerPhysicalBreaks) {
    memset(parms, 0, sizeof(*parms));
    const ULONG breaks = lowerLayerPhysicalBreaks < kEngineMaxSglBreaks ? lowerLayerPhysicalBreaks : kEngineMaxSglBreaks;
    parms->maxSglElements = breaks + 1;
    parms->crashdumpInstance = crashdumpInstance ? 1 : 0;
    parms->mdrCount = crashdumpInstance ? kEngineMdrCountCrashdump : kEngineMdrCount;
    parms->raidReqCount = crashdumpInstance ? kEngineRaidReqCountCrashdump : kEngineRaidReqCount;
    parms->raid5ReqCount = crashdumpInstance ? kEngineRaid5ReqCountCrashdump : kEngineRaid5ReqCount;
    parms->raidDgReqCount = crashdumpInstance ? kEngineRaidDgReqCountCrashdump : kEngineRaidDgReqCount;
    parms->maxDisks = kEngineMaxDisks;
    parms->minimumMdrs = kEngineMinimumMdrs;
    parms->maxRaidDevs = kEngineMaxRaidDevs;
    parms->ckptMgrCount = kEngineCkptMgrCount;
    parms->nonCachedPagesNeeded = crashdumpInstance ? kEngineNonCachedPagesCrashdump : kEngineNonCachedPages;
    parms->cachedSize = engineCachedBytes(*parms);
    parms->nonCachedSize = engineNonCachedBytes(*parms);
}
