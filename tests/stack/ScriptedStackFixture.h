// The stacked layers (volume port over the RAID port layer over the transport) on a
// scripted child that answers for every path, under the stand-in StorPort.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hw/media/BlockStore.h"
#include "platform/StagedTemplate.h"
#include "raidport/Raidport.h"
#include "metadata/MpbImages.h"
#include "tests/volport/VolPortFixture.h"
#include "transport_scan/ScanChild.h"
#include "tests/common/KernelStackCall.h"

namespace stacktest {

class ScriptedStackFixture : public volporttest::VolPortTest {
protected:
    ScriptedStackFixture() {
        scantest::resetScript();
        scantest::script().stacked = true;
        scantest::script().findAdapterResult = SP_RETURN_FOUND;
    }
    ~ScriptedStackFixture() override {
        raidport::setLowerPortDriverEntry(nullptr);
        raidport::setStartDiskIo(nullptr);
        scantest::resetScript();
    }

    static NTSTATUS childEntry(void*, UNICODE_STRING*, StagedLowerLayer* staged) {
        staged->tmpl = scantest::childTemplate();
        staged->osBuildNumber = 22631;
        return STATUS_SUCCESS;
    }

    // Loads the stack and starts its adapter on the remapping controller; the caller
    // settles the scans its own way.
    hbxos::StorPortAdapter& addAdapter() {
        raidport::setLowerPortDriverEntry(&ScriptedStackFixture::childEntry);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        EXPECT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources r;
        r.deviceId = contexttest::kRemapDevice;
        r.bus = contexttest::kBus;
        r.slot = contexttest::kSlot;
        hbxos::StorPortAdapter& a = hbxos::StorPort::current().addDevice(r);
        EXPECT_TRUE(a.start());
        return a;
    }

    // A disk of `bytes` at the address, its data in a store of its own.
    scantest::ChildUnit& addDisk(UCHAR p, UCHAR t, UCHAR l, const std::string& serial, uint64_t bytes) {
        stores_.push_back(hbxhw::media::BlockStore::inRam(hbxhw::media::Geometry{512, bytes / 512}));
        scantest::ChildUnit& u = scantest::addUnit(p, t, l, serial);
        u.store = stores_.back().get();
        u.blocks = bytes / 512;
        return u;
    }

    static constexpr ULONG64 kMemberSectors = 1u << 17;
    static constexpr ULONG64 kStripePerMember = 1u << 15;

    // Two disks at 0:1:0 and 0:2:0 whose metadata holds one RAID 0 volume, "Stripe",
    // over both (128-sector strips).
    void addRaid0Members() {
        addDisk(0, 1, 0, "MEMBER-A", kMemberSectors * 512);
        addDisk(0, 2, 0, "MEMBER-B", kMemberSectors * 512);
        TestArray array;
        array.disks.push_back(testDisk("MEMBER-A", kMemberSectors, 0x000100));
        array.disks.push_back(testDisk("MEMBER-B", kMemberSectors, 0x000200));
        array.devs.push_back(testDev("Stripe", kStripePerMember * 2, testMap(0, 2, 128, kStripePerMember)));
        const std::vector<UCHAR> arranged = memberImage(array);
        ASSERT_FALSE(arranged.empty());
        const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
        for (auto& store : stores_) {
            ASSERT_EQ(store->write(kMemberSectors - 1 - sectors, sectors, arranged).status,
                      hbxhw::media::Status::Ok);
        }
    }

    static raidport::Raidport* raid() { return raidport::Raidport::fromLower(scantest::script().extension); }

    std::vector<std::unique_ptr<hbxhw::media::BlockStore>> stores_;
};

}  // namespace stacktest
