// The metadata manager of one configuration disk: a spare's, a failed or
// claimed disk's one-disk image, or the erase of the image of a disk that
// left its array. Its buffer is one sector.
#pragma once

#include "nt/types.h"
#include "raid/metadata/MpbMgr.h"

class CfgDisk;

class DiskMpbMgr final : public MpbMgr {
public:
    // buffer: kMpbDiskBufferSize bytes of non-cached memory (or null).
    DiskMpbMgr(RaidQob* engine, CfgDisk* owner, UCHAR* buffer);

    void storeMpbBody(UCHAR bits) override;
    void storeMpbBodyDone(Disk* disk) override;
    const char* makeName() override;

    static void writeDone(void* manager, ULONG_PTR mdr);

    CfgDisk* owner;
    UCHAR writeRetried;  // the running write failed once and was started again
    UCHAR erasing;       // the running write erases an image that is no longer the disk's
};
