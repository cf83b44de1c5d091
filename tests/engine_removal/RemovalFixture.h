// A RAID 0 volume over two member drives on the engine harness, host writes
// aimed at one member or the other, and the counts a drive that leaves must
// end with. The harness serves the members itself, or a test puts the real
// transport between the engine and the drives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/QobIoReq.h"

class RaidDev;

namespace removaltest {

// One host write at a strip's start, its data in simulated memory (as
// StorPort's would be), with its completions counted.
struct HostWrite {
    QobIoReq io{};
    void* data = nullptr;
    ULONG member = 0;
    int completions = 0;
    QobIoStatus status{0xFFFF, 0xFFFF};
};

class RemovalTest : public e2etest::E2eTest {
protected:
    static constexpr USHORT kStripBlocks = 128;

    void TearDown() override;

    // The array's metadata on disks 0 and 1 of a harness with `disks` disks.
    void writeVolume(ULONG disks);
    RaidDev* volume();

    // `count` writes of `bytes` on the worker, alternating members from
    // member 0; none waits for another.
    void submitWrites(int count, ULONG bytes = 4096);
    size_t done() const;
    std::vector<HostWrite*> writesOn(ULONG member);

    const std::vector<std::string> serials{"PULL-MEMBER-A", "PULL-MEMBER-B"};
    const e2etest::VolumeSpec spec{"Pulled", readtest::kPerMember, kStripBlocks};
    std::vector<std::unique_ptr<HostWrite>> writes;
};

}  // namespace removaltest
