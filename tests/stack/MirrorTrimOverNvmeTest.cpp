// UNMAP on the second of two RAID 1 volumes of two NVMe drives, down the whole
// stack to the drive models: the transport adds the member request's LBA (the
// volume's start on the drives) to every descriptor the engine's split wrote,
// so the trim must reach the volume's own blocks on both drives and nothing
// of the first volume or of what lies behind the second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "metadata/MpbImages.h"
#include "nvme/NvmeTemplate.h"
#include "os/storport/StorPort.h"
#include "platform/BlockPool.h"
#include "platform/StagedTemplate.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/RaidDev.h"
#include "raidport/HostServices.h"
#include "raidport/Raidport.h"
#include "raidport/Targets.h"
#include "remapport/PortTemplates.h"
#include "sim/AdapterView.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"
#include "tests/common/ImageLayers.h"
#include "transport/HostIoRequest.h"
#include "volport/DriverEntry.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

constexpr ULONG64 kDriveSectors = 65536;
constexpr ULONG64 kPerMember = 4096;  // each volume's share of a drive
constexpr USHORT kStrip = 128;
const char* const kDrives[] = {"nvme0", "nvme1"};

const char* const kTwoNvme = R"(
[machine]
name = "mirror-trim"
processors = 2
memory = "256 MiB"

[[nvme]]
name = "nvme0"
model = "Mirror Alpha"
serial = "MIRRORALPHA00001"
sectors = 65536

[[nvme]]
name = "nvme1"
model = "Mirror Beta"
serial = "MIRRORBETA000002"
sectors = 65536
)";

class MirrorTrimOverNvmeTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        sim = std::make_unique<SimMachine>(MachineDescription::parse(kTwoNvme, "test"), options());
        writeArray();
        imagelayers::load(*sim, driverObject, adapter);
        if (HasFatalFailure()) return;
        hbxos::Machine& m = sim->machine();
        m.runUntil([&] { return target("First") != nullptr && target("Second") != nullptr && !adapter->enumerating(); },
                   m.now() + 120 * 10'000'000ll);
    }
    void TearDown() override {
        imagelayers::unload(sim);
        SimStateTest::TearDown();
    }

    // Two mirrors of the two drives, the second right behind the first.
    void writeArray() {
        TestArray array;
        const std::string serials[] = {hbxsim::identifyingSerial("MIRRORALPHA00001"),
                                       hbxsim::identifyingSerial("MIRRORBETA000002")};
        for (ULONG i = 0; i < 2; ++i) array.disks.push_back(testDisk(serials[i].c_str(), kDriveSectors, i << 8));
        MpbMapRecord first = testMap(1, 2, kStrip, kPerMember, 2);
        MpbMapRecord second = testMap(1, 2, kStrip, kPerMember, 2);
        second.firstLba = kPerMember;
        array.devs.push_back(testDev("First", kPerMember, first));
        array.devs.push_back(testDev("Second", kPerMember, second));
        const std::vector<UCHAR> arranged = memberImage(array);
        ASSERT_FALSE(arranged.empty());
        const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
        for (const char* d : kDrives) {
            ASSERT_EQ(sim->store(d).write(kDriveSectors - 1 - sectors, sectors, arranged).status,
                      hbxhw::media::Status::Ok);
        }
    }

    static RaidDev* volume(const char* name) {
        RaidQob* e = engineGlobals().raidQob;
        return e != nullptr ? e->findRaidDev(name) : nullptr;
    }
    static raidport::TargetRef target(const char* name) {
        RaidDev* r = volume(name);
        raidport::Raidport* port = raidport::Raidport::ownerOfEngine();
        if (r == nullptr || port == nullptr) return {};
        return port->findTargetByRaidDev(r);
    }

    UCHAR scsi(const char* name, std::vector<UCHAR> cdb, std::vector<UCHAR>* data, bool out) {
        hbxos::Machine& m = sim->machine();
        const raidport::TargetRef t = target(name);
        EXPECT_TRUE(t);
        if (!t) return SRB_STATUS_ERROR;
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(m.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(srb, 0, sizeof(*srb));
        auto* sense = static_cast<UCHAR*>(m.allocateBuffer(18));
        UCHAR* buffer = !data->empty() ? static_cast<UCHAR*>(m.allocateBuffer(data->size(), 4096)) : nullptr;
        srb->Length = sizeof(*srb);
        srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb->PathId = t->key.path;
        srb->TargetId = t->key.target;
        srb->Lun = t->key.lun;
        srb->TimeOutValue = 30;
        srb->SenseInfoBuffer = sense;
        srb->SenseInfoBufferLength = 18;
        srb->CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), srb->Cdb);
        srb->DataBuffer = buffer;
        srb->DataTransferLength = static_cast<ULONG>(data->size());
        if (buffer != nullptr) {
            if (out) std::memcpy(buffer, data->data(), data->size());
            srb->SrbFlags = out ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        }
        const UCHAR status = adapter->submitAndWait(srb);
        if (buffer != nullptr && !out) std::memcpy(data->data(), buffer, data->size());
        if (buffer != nullptr) m.freeBuffer(buffer);
        m.freeBuffer(sense);
        m.freeBuffer(srb);
        return status;
    }
    static std::vector<UCHAR> rw10(UCHAR op, ULONG lba, USHORT blocks) {
        return {op, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, UCHAR(blocks >> 8),
                UCHAR(blocks), 0};
    }
    static std::vector<UCHAR> pattern(ULONG blocks, UCHAR seed) {
        std::vector<UCHAR> data(blocks * 512);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 13 + seed) | 1;
        return data;
    }
    std::vector<UCHAR> driveBlocks(const char* drive, ULONG64 lba, ULONG blocks) {
        std::vector<UCHAR> data(blocks * 512);
        EXPECT_EQ(sim->store(drive).read(lba, blocks, data).status, hbxhw::media::Status::Ok);
        return data;
    }

    std::unique_ptr<SimMachine> sim;
    DRIVER_OBJECT driverObject{};
    hbxos::StorPortAdapter* adapter = nullptr;
};

TEST_F(MirrorTrimOverNvmeTest, UnmapOnTheSecondMirrorTrimsItsOwnBlocksOnBothDrivesAndNothingElse) {
    ASSERT_NE(target("First"), nullptr) << "the first volume did not come up";
    ASSERT_NE(target("Second"), nullptr) << "the second volume did not come up";
    // The platform lets mirrors pass trims on (its feature switch).
    engineGlobals().raidQob->featureFlagC = 1;

    // Both volumes written over their first 512 blocks; the drives' blocks
    // behind the second volume hold their own pattern.
    constexpr ULONG kWritten = 512;
    const std::vector<UCHAR> first = pattern(kWritten, 1);
    const std::vector<UCHAR> second = pattern(kWritten, 2);
    std::vector<UCHAR> data = first;
    ASSERT_EQ(scsi("First", rw10(0x2A, 0, kWritten), &data, true), SRB_STATUS_SUCCESS);
    data = second;
    ASSERT_EQ(scsi("Second", rw10(0x2A, 0, kWritten), &data, true), SRB_STATUS_SUCCESS);
    std::vector<UCHAR> none;
    ASSERT_EQ(scsi("Second", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &none, false), SRB_STATUS_SUCCESS);
    const std::vector<UCHAR> behind = pattern(kWritten, 3);
    for (const char* d : kDrives) {
        ASSERT_EQ(sim->store(d).write(2 * kPerMember, kWritten, behind).status, hbxhw::media::Status::Ok);
    }

    // UNMAP of the second volume's LBAs 100 to 163.
    constexpr ULONG kTrimmed = 100;
    constexpr ULONG kTrimmedBlocks = 64;
    std::vector<UCHAR> list(8 + 16, 0);
    list[1] = 22;
    list[3] = 16;
    list[15] = kTrimmed;
    list[19] = kTrimmedBlocks;
    ASSERT_EQ(scsi("Second", {0x42, 0, 0, 0, 0, 0, 0, 0, UCHAR(list.size()), 0}, &list, true), SRB_STATUS_SUCCESS);

    // On each drive: the first volume whole, the second zero exactly where
    // trimmed, and what lies behind the second untouched.
    auto slice = [](const std::vector<UCHAR>& v, ULONG from, ULONG blocks) {
        return std::vector<UCHAR>(v.begin() + from * 512, v.begin() + (from + blocks) * 512);
    };
    for (const char* d : kDrives) {
        SCOPED_TRACE(d);
        EXPECT_EQ(driveBlocks(d, 0, kWritten), first);
        const std::vector<UCHAR> own = driveBlocks(d, kPerMember, kWritten);
        EXPECT_EQ(slice(own, 0, kTrimmed), slice(second, 0, kTrimmed));
        EXPECT_EQ(slice(own, kTrimmed, kTrimmedBlocks), std::vector<UCHAR>(kTrimmedBlocks * 512, 0));
        const ULONG after = kTrimmed + kTrimmedBlocks;
        EXPECT_EQ(slice(own, after, kWritten - after), slice(second, after, kWritten - after));
        EXPECT_EQ(driveBlocks(d, 2 * kPerMember, kWritten), behind);
    }
    // And the volume reads the same.
    std::vector<UCHAR> back(kWritten * 512);
    ASSERT_EQ(scsi("Second", rw10(0x28, 0, kWritten), &back, false), SRB_STATUS_SUCCESS);
    EXPECT_EQ(slice(back, kTrimmed, kTrimmedBlocks), std::vector<UCHAR>(kTrimmedBlocks * 512, 0));
    EXPECT_EQ(slice(back, 0, kTrimmed), slice(second, 0, kTrimmed));
}

// The transport clears only the header of a member request's SRB-extension
// block: the NVMe child below must set up everything of its share it reads.
// With every free block filled with a poison pattern before each command,
// the mirror's writes, trims and reads still land and come back exactly.
TEST_F(MirrorTrimOverNvmeTest, MemberRequestsInPoisonedExtensionBlocksMoveTheRightData) {
    ASSERT_NE(target("First"), nullptr) << "the first volume did not come up";
    engineGlobals().raidQob->featureFlagC = 1;
    raidport::Raidport* port = raidport::Raidport::ownerOfEngine();
    ASSERT_NE(port, nullptr);
    hbxos::Machine& m = sim->machine();
    const auto poison = [&](UCHAR fill) {
        ASSERT_TRUE(m.runGuarded([&] {
            BlockPool* pool = port->transport.srbExtensionPool;
            ASSERT_NE(pool, nullptr);
            std::vector<void*> blocks;
            // Only what the free list holds: an empty list would make the pool grow.
            while (pool->freeList != nullptr) blocks.push_back(pool->alloc());
            for (void* b : blocks) std::memset(b, fill, pool->blockSize);
            for (void* b : blocks) pool->free(b);
        }));
    };
    constexpr ULONG kWritten = 256;
    const std::vector<UCHAR> data = pattern(kWritten, 9);
    std::vector<UCHAR> out = data;
    poison(0xA5);
    ASSERT_EQ(scsi("First", rw10(0x2A, 16, kWritten), &out, true), SRB_STATUS_SUCCESS);
    for (const char* d : kDrives) {
        SCOPED_TRACE(d);
        EXPECT_EQ(driveBlocks(d, 16, kWritten), data);
    }
    std::vector<UCHAR> list(8 + 16, 0);
    list[1] = 22;
    list[3] = 16;
    list[15] = 32;   // LBA 32
    list[19] = 16;   // 16 blocks
    poison(0xFF);
    ASSERT_EQ(scsi("First", {0x42, 0, 0, 0, 0, 0, 0, 0, UCHAR(list.size()), 0}, &list, true), SRB_STATUS_SUCCESS);
    std::vector<UCHAR> expected = data;
    std::fill(expected.begin() + (32 - 16) * 512, expected.begin() + (48 - 16) * 512, 0);
    std::vector<UCHAR> back(kWritten * 512);
    poison(0x5A);
    ASSERT_EQ(scsi("First", rw10(0x28, 16, kWritten), &back, false), SRB_STATUS_SUCCESS);
    EXPECT_EQ(back, expected);
    for (const char* d : kDrives) {
        SCOPED_TRACE(d);
        EXPECT_EQ(driveBlocks(d, 16, kWritten), expected);
    }
}

}  // namespace
