// Disks on the worker: an engine with memory for its disk table, the
// member-disk double, and helpers to bring drives in.
#pragma once

#include <memory>

#include "engine_disks/DiskHost.h"
#include "engine_disks/WorkerScript.h"
#include "raid/engine/Disk.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/MemberDiskReq.h"

namespace disktest {

class DiskTest : public WorkerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A present, usable physical disk over the drive.
    Disk* arrive(const char* serial, FakeDrive& drive, ULONG maxTransfer = 0x20000, UCHAR target = 0);

    DiskTable& table() { return qob().diskTable; }
    std::unique_ptr<DiskHost> hostDouble;
};

}  // namespace disktest
