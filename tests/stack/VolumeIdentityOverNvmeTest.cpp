// What the host learns of a RAID volume when it asks, down the whole stack to
// the NVMe drive models: a mirror of two drives names itself (the maker's
// vendor, its name as product and serial, the engine's revision); a volume of
// one RAID 0 drive shows that drive's own vendor, product, revision and
// unit serial number, as the drive reported them to the layers below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "metadata/MpbImages.h"
#include "nvme/NvmeTemplate.h"
#include "os/storport/StorPort.h"
#include "platform/StagedTemplate.h"
#include "raid/engine/Disk.h"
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
constexpr ULONG64 kPerMember = 4096;

const char* const kThreeNvme = R"(
[machine]
name = "volume-identity"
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

[[nvme]]
name = "nvme2"
model = "Single Gamma"
serial = "SINGLEGAMMA00003"
firmware = "2.5"
sectors = 65536
)";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

class VolumeIdentityOverNvmeTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        sim = std::make_unique<SimMachine>(MachineDescription::parse(kThreeNvme, "test"), options());
        writeArrays();
        imagelayers::load(*sim, driverObject, adapter);
        if (HasFatalFailure()) return;
        hbxos::Machine& m = sim->machine();
        m.runUntil([&] { return target("Mirror") && target("Single") && !adapter->enumerating(); },
                   m.now() + 120 * 10'000'000ll);
    }
    void TearDown() override {
        imagelayers::unload(sim);
        SimStateTest::TearDown();
    }

    // A mirror of nvme0 and nvme1; nvme2 alone as a one-member stripe, an array of its own.
    void writeArrays() {
        TestArray mirror;
        const std::string mirrorSerials[] = {hbxsim::identifyingSerial("MIRRORALPHA00001"),
                                             hbxsim::identifyingSerial("MIRRORBETA000002")};
        for (ULONG i = 0; i < 2; ++i) mirror.disks.push_back(testDisk(mirrorSerials[i].c_str(), kDriveSectors, i << 8));
        mirror.devs.push_back(testDev("Mirror", kPerMember, testMap(1, 2, 128, kPerMember, 2)));
        TestArray single;
        single.disks.push_back(testDisk(hbxsim::identifyingSerial("SINGLEGAMMA00003").c_str(), kDriveSectors, 2 << 8));
        single.devs.push_back(testDev("Single", kPerMember, testMap(0, 1, 128, kPerMember)));
        writeImage(mirror, {"nvme0", "nvme1"});
        writeImage(single, {"nvme2"});
    }
    void writeImage(const TestArray& array, const std::vector<const char*>& drives) {
        const std::vector<UCHAR> arranged = memberImage(array);
        ASSERT_FALSE(arranged.empty());
        const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
        for (const char* d : drives) {
            ASSERT_EQ(sim->store(d).write(kDriveSectors - 1 - sectors, sectors, arranged).status,
                      hbxhw::media::Status::Ok);
        }
    }

    static raidport::TargetRef target(const char* name) {
        RaidQob* e = engineGlobals().raidQob;
        RaidDev* r = e != nullptr ? e->findRaidDev(name) : nullptr;
        raidport::Raidport* port = raidport::Raidport::ownerOfEngine();
        if (r == nullptr || port == nullptr) return {};
        return port->findTargetByRaidDev(r);
    }

    // An INQUIRY to the volume's address through StorPort and every layer.
    std::vector<UCHAR> inquiry(const char* name, bool vpd, UCHAR page) {
        hbxos::Machine& m = sim->machine();
        const raidport::TargetRef t = target(name);
        EXPECT_TRUE(t);
        if (!t) return {};
        constexpr ULONG kBytes = 96;
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(m.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(srb, 0, sizeof(*srb));
        auto* sense = static_cast<UCHAR*>(m.allocateBuffer(18));
        auto* buffer = static_cast<UCHAR*>(m.allocateBuffer(kBytes, 4096));
        srb->Length = sizeof(*srb);
        srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb->PathId = t->key.path;
        srb->TargetId = t->key.target;
        srb->Lun = t->key.lun;
        srb->TimeOutValue = 30;
        srb->SenseInfoBuffer = sense;
        srb->SenseInfoBufferLength = 18;
        srb->CdbLength = 6;
        const UCHAR cdb[6] = {0x12, UCHAR(vpd ? 1 : 0), page, 0, UCHAR(kBytes), 0};
        std::memcpy(srb->Cdb, cdb, sizeof(cdb));
        srb->DataBuffer = buffer;
        srb->DataTransferLength = kBytes;
        srb->SrbFlags = SRB_FLAGS_DATA_IN;
        const UCHAR status = adapter->submitAndWait(srb);
        EXPECT_EQ(status, SRB_STATUS_SUCCESS) << name;
        std::vector<UCHAR> data(buffer, buffer + std::min<ULONG>(srb->DataTransferLength, kBytes));
        m.freeBuffer(buffer);
        m.freeBuffer(sense);
        m.freeBuffer(srb);
        return data;
    }
    struct Shown {
        std::string vendor, product, revision, serial;
    };
    Shown shown(const char* name) {
        Shown s;
        const std::vector<UCHAR> standard = inquiry(name, false, 0);
        if (standard.size() >= 36) {
            const auto* d = reinterpret_cast<const char*>(standard.data());
            s.vendor.assign(d + 8, 8);
            s.product.assign(d + 16, 16);
            s.revision.assign(d + 32, 4);
        }
        const std::vector<UCHAR> serial = inquiry(name, true, 0x80);
        if (serial.size() >= 4) s.serial.assign(reinterpret_cast<const char*>(serial.data()) + 4, serial.size() - 4);
        return s;
    }

    std::unique_ptr<SimMachine> sim;
    DRIVER_OBJECT driverObject{};
    hbxos::StorPortAdapter* adapter = nullptr;
};

TEST_F(VolumeIdentityOverNvmeTest, AMirrorNamesItselfAndAOneDriveStripeShowsItsDrive) {
    ASSERT_TRUE(target("Mirror"));
    ASSERT_TRUE(target("Single"));

    const Shown mirror = shown("Mirror");
    EXPECT_EQ(mirror.vendor, "Tavix   ");
    EXPECT_EQ(mirror.product, "Mirror          ");
    EXPECT_EQ(mirror.revision, "1.0.");
    EXPECT_EQ(mirror.serial, "Mirror");

    // The drive as the NVMe layer reports it: its vendor, the product the
    // transport keeps of its model (15 characters), its firmware revision
    // and serial number.
    const Shown single = shown("Single");
    EXPECT_EQ(single.vendor, "NVMe    ");
    EXPECT_EQ(trimmed(single.product), "Single Gamma");
    EXPECT_EQ(single.product.size(), 16u);
    EXPECT_EQ(trimmed(single.revision), "2.5");
    // The unit serial number the drive's own page 0x80 gave when it arrived
    // (the NVMe layer derives it from the namespace's identifier).
    const RaidDev* raidDev = engineGlobals().raidQob->findRaidDev("Single");
    ASSERT_NE(raidDev, nullptr);
    const Disk* drive = raidDev->singleDiskMember();
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->serial, hbxsim::identifyingSerial("SINGLEGAMMA00003"));
    EXPECT_NE(trimmed(single.serial), "Single");
    EXPECT_EQ(trimmed(single.serial), trimmed(drive->rawSerial));
}

}  // namespace
