/*
 * Sets up what a Disk test needs on top of the worker: an 8 MiB memory area, a disk table carved
 * from it, and the drive double. A drive comes in by finding or allocating a slot for its serial,
 * then initialising that slot over the device.
 */
#include "engine_disks/DiskFixture.h"

namespace disktest {

void DiskTest::SetUp() {
    WorkerTest::SetUp();
    constexpr ULONG kBytes = 8u << 20;
    auto* area = static_cast<UCHAR*>(m().allocateBuffer(kBytes, 64));
    qob().memory.setAreas(area, kBytes, nullptr, 0);
    ASSERT_TRUE(table().init(&qob(), 8));
    ASSERT_EQ(table().capacity, 32);
    hostDouble = std::make_unique<DiskHost>(m(), qob());
}

void DiskTest::TearDown() {
    // The double refers to the machine and the engine, so it goes before the base's teardown.
    hostDouble.reset();
    WorkerTest::TearDown();
}

Disk* DiskTest::arrive(const char* serial, FakeDrive& drive, ULONG maxTransfer, UCHAR target) {
    const DeviceIdentity id = hostDouble->identity(drive, target, maxTransfer);
    Disk* disk = table().diskForArrival(serial, id.device, DiskFlag::ArrivalPhysical, id.capacity);
    if (disk == nullptr || !disk->init(id, id.capacity, DiskFlag::ArrivalPhysical, 64)) {
        return nullptr;
    }
    return disk;
}

}  // namespace disktest
