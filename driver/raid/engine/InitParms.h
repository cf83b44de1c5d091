// The engine's start-up record. The RAID port layer fills the sizing fields
// (fillEngineSizing), createRaidQob the rest; the engine keeps a copy.
#pragma once

#include "nt/types.h"

struct InitParms {
    UCHAR* cachedBase;     // start of the host block: the cached area
    UCHAR* nonCachedBase;  // directly behind the cached area in the same block
    ULONG cachedSize;
    ULONG nonCachedSize;
    ULONG maxSglElements;  // the disks' SGL page limit
    ULONG crashdumpInstance;
    ULONG mdrCount;
    ULONG raidReqCount;    // plain (type 0)
    ULONG raid5ReqCount;   // type 5
    ULONG raidDgReqCount;
    ULONG maxDisks;        // the disk table holds four times this many
    ULONG minimumMdrs;
    ULONG maxRaidDevs;
    ULONG ckptMgrCount;
    ULONG nonCachedPagesNeeded;
    UCHAR featureFlagA;
    UCHAR cachingSupported;
    ULONG reserved1;
    UCHAR featureFlagB;
    UCHAR readPatrol;
    UCHAR rebuildOnHotInsert;
    ULONG smartPollPeriod;  // seconds; 0 = no polling
    UCHAR featureFlagC;
    UCHAR featureFlagD;
    UCHAR featureFlagE;
    UCHAR featureFlagF;
    UCHAR featureFlagG;
    ULONG bbmLogEventThresh;
    UCHAR persistentStats;
    ULONG reserved2;
    UCHAR reserved3;
    UCHAR featureFlagH;
    UCHAR featureFlagI;
};
