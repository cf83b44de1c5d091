// The configuration disks as the engine's SMART poll pass walks them. The
// configuration model provides this view of its disk list; the engine owns
// the pass itself (RaidQob::smartInterval and what follows).
#pragma once

#include "nt/types.h"

class CfgDisk;
struct QobIoReq;

class SmartPollDisks {
public:
    // The first configuration disk in list order, and the one after a disk;
    // null at the end of the list.
    virtual CfgDisk* firstDisk() = 0;
    virtual CfgDisk* nextDisk(CfgDisk* disk) = 0;
    // Whether the pass passes the disk by: its Disk is powered off or in
    // standby, or the cache manager has every disk left alone for now.
    virtual bool skipDisk(CfgDisk* disk) = 0;
    // Starts the SMART read on the disk's Disk; false when it did not start
    // (the pass then moves on). The request completes through its
    // completion stack on the worker.
    virtual bool startSmartRead(CfgDisk* disk, QobIoReq* request) = 0;
    // The disk reported a SMART trip: raise its SMART disk action and tell
    // the cache mode machine when the disk carries the cache volume.
    virtual void smartTripped(CfgDisk* disk) = 0;

protected:
    ~SmartPollDisks() = default;
};
