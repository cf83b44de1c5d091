// UNMAP on a RAID 0 volume of two NVMe drives, down the whole stack: the
// volume port, the RAID port layer, the engine, the transport, the remapping
// bus driver, the NVMe child's translation to Dataset Management and the
// drive models. The drives' discovery tells the engine they take trims, so
// the volume reports them in its provisioning page, and the trimmed blocks
// read back as zeroes from the drives' own stores. With the per-I/O trace on,
// the host request's handle is found on every line its trims leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metadata/MpbImages.h"
#include "nvme/NvmeTemplate.h"
#include "os/storport/StorPort.h"
#include "os/trace/TraceSink.h"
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
constexpr ULONG64 kPerMember = 1u << 14;
constexpr USHORT kStrip = 128;

const char* const kTwoNvme = R"(
[machine]
name = "trim-nvme"
processors = 2
memory = "256 MiB"

[[nvme]]
name = "nvme0"
model = "Trim Alpha"
serial = "TRIMALPHA0000001"
sectors = 65536

[[nvme]]
name = "nvme1"
model = "Trim Beta"
serial = "TRIMBETA00000002"
sectors = 65536
)";

struct Reply {
    UCHAR status = 0;
    std::vector<UCHAR> data;
};

class TrimOverNvmeTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        sim = std::make_unique<SimMachine>(MachineDescription::parse(kTwoNvme, "test"), options());
        writeArray();
        // The image's driver entry, with the layers linked into this test.
        imagelayers::load(*sim, driverObject, adapter);
        if (HasFatalFailure()) return;
        hbxos::Machine& m = sim->machine();
        m.runUntil([&] { return stripe() != nullptr && target() != nullptr && !adapter->enumerating(); },
                   m.now() + 120 * 10'000'000ll);
    }
    void TearDown() override {
        engineGlobals().EtwEnabled = 0;
        QobIoReq::resetTraceHandles(0);
        imagelayers::unload(sim);
        SimStateTest::TearDown();
    }

    // A RAID 0 of the two drives, as the factory step writes it.
    void writeArray() {
        TestArray array;
        const char* const drives[] = {"nvme0", "nvme1"};
        const std::string serials[] = {hbxsim::identifyingSerial("TRIMALPHA0000001"), hbxsim::identifyingSerial("TRIMBETA00000002")};
        for (ULONG i = 0; i < 2; ++i) array.disks.push_back(testDisk(serials[i].c_str(), kDriveSectors, i << 8));
        array.devs.push_back(testDev("Stripe", kPerMember * 2, testMap(0, 2, kStrip, kPerMember)));
        const std::vector<UCHAR> arranged = memberImage(array);
        ASSERT_FALSE(arranged.empty());
        const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
        for (const char* d : drives) {
            ASSERT_EQ(sim->store(d).write(kDriveSectors - 1 - sectors, sectors, arranged).status,
                      hbxhw::media::Status::Ok);
        }
    }

    static RaidQob* engine() { return engineGlobals().raidQob; }
    static RaidDev* stripe() {
        RaidQob* e = engine();
        if (e == nullptr) return nullptr;
        for (LONG i = 0; i < e->raidDevSlotsInUse; ++i) {
            RaidDev* r = e->raidDevs[i];
            if (r != nullptr && std::strncmp(r->name, "Stripe", 6) == 0) return r;
        }
        return nullptr;
    }
    static raidport::RaidportTarget* target() {
        RaidDev* r = stripe();
        raidport::Raidport* port = raidport::Raidport::ownerOfEngine();
        return r != nullptr && port != nullptr ? port->findTargetByRaidDev(r).get() : nullptr;
    }

    Reply scsi(std::vector<UCHAR> cdb, ULONG dataIn, const std::vector<UCHAR>& out = {}) {
        hbxos::Machine& m = sim->machine();
        const raidport::RaidportTarget* t = target();
        EXPECT_NE(t, nullptr);
        Reply r;
        if (t == nullptr) return r;
        const size_t bytes = std::max<size_t>(dataIn, out.size());
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(m.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(srb, 0, sizeof(*srb));
        auto* sense = static_cast<UCHAR*>(m.allocateBuffer(18));
        UCHAR* buffer = bytes != 0 ? static_cast<UCHAR*>(m.allocateBuffer(bytes, 4096)) : nullptr;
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
        srb->DataTransferLength = static_cast<ULONG>(bytes);
        if (!out.empty()) {
            std::memcpy(buffer, out.data(), out.size());
            srb->SrbFlags = SRB_FLAGS_DATA_OUT;
        } else if (dataIn != 0) {
            srb->SrbFlags = SRB_FLAGS_DATA_IN;
        }
        r.status = adapter->submitAndWait(srb);
        if (buffer != nullptr && dataIn != 0) r.data.assign(buffer, buffer + std::min(srb->DataTransferLength, dataIn));
        if (buffer != nullptr) m.freeBuffer(buffer);
        m.freeBuffer(sense);
        m.freeBuffer(srb);
        return r;
    }

    static std::vector<UCHAR> rw10(UCHAR op, ULONG lba, USHORT blocks) {
        return {op, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, UCHAR(blocks >> 8),
                UCHAR(blocks), 0};
    }
    // Where a volume block lies: (drive, drive LBA).
    static std::pair<const char*, ULONG64> place(ULONG64 lba) {
        const ULONG64 strip = lba / kStrip;
        return {strip % 2 == 0 ? "nvme0" : "nvme1", (strip / 2) * kStrip + lba % kStrip};
    }
    std::vector<UCHAR> driveBlock(const char* drive, ULONG64 lba) {
        std::vector<UCHAR> block(512);
        EXPECT_EQ(sim->store(drive).read(lba, 1, block).status, hbxhw::media::Status::Ok);
        return block;
    }

    std::unique_ptr<SimMachine> sim;
    DRIVER_OBJECT driverObject{};
    hbxos::StorPortAdapter* adapter = nullptr;
};

TEST_F(TrimOverNvmeTest, AStripeOfDrivesThatTakeTrimsReportsThemAndUnmapReachesTheDrives) {
    ASSERT_NE(target(), nullptr) << "the volume did not come up";
    ASSERT_EQ(target()->type(), raidport::RaidportTargetType_RaidTarget);
    // The platform lets striped volumes pass trims on (its feature switch).
    engine()->featureFlagC = 1;

    Reply provisioning = scsi({0x12, 0x01, 0xB2, 0, 8, 0}, 8);
    ASSERT_EQ(provisioning.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(provisioning.data.size(), 8u);
    EXPECT_EQ(provisioning.data[5] & 0x80, 0x80) << "LBPU: the volume takes UNMAP";
    Reply limits = scsi({0x12, 0x01, 0xB0, 0, 64, 0}, 64);
    ASSERT_EQ(limits.status, SRB_STATUS_SUCCESS);
    EXPECT_NE(limits.data[27], 0) << "a maximum UNMAP descriptor count";

    // Two strips of data, one on each drive, then both trimmed but one block.
    const ULONG blocks = 2 * kStrip;
    std::vector<UCHAR> data(blocks * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 7 + 1);
    ASSERT_EQ(scsi(rw10(0x2A, 0, static_cast<USHORT>(blocks)), 0, data).status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).status, SRB_STATUS_SUCCESS);
    for (ULONG64 lba : {0ull, 127ull, 128ull, 255ull}) {
        const auto [drive, at] = place(lba);
        EXPECT_NE(driveBlock(drive, at), std::vector<UCHAR>(512, 0)) << "block " << lba << " was written";
    }

    engineGlobals().EtwEnabled = 1;
    QobIoReq::resetTraceHandles(0x300);
    hbxos::TraceSink::current().clear();
    // One descriptor: LBA 0, 255 blocks.
    std::vector<UCHAR> list(8 + 16, 0);
    list[1] = 22;
    list[3] = 16;
    list[19] = static_cast<UCHAR>(blocks - 1);
    ASSERT_EQ(scsi({0x42, 0, 0, 0, 0, 0, 0, 0, UCHAR(list.size()), 0}, 0, list).status, SRB_STATUS_SUCCESS);

    // The drives' own stores hold zeroes where the trim went, the data elsewhere.
    for (ULONG64 lba = 0; lba < blocks; ++lba) {
        const auto [drive, at] = place(lba);
        const std::vector<UCHAR> expect = lba < blocks - 1
                                              ? std::vector<UCHAR>(512, 0)
                                              : std::vector<UCHAR>(data.begin() + lba * 512, data.begin() + lba * 512 + 512);
        ASSERT_EQ(driveBlock(drive, at), expect) << "block " << lba;
    }
    Reply back = scsi(rw10(0x28, 0, static_cast<USHORT>(blocks)), blocks * 512);
    ASSERT_EQ(back.status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(std::all_of(back.data.begin(), back.data.begin() + (blocks - 1) * 512, [](UCHAR b) { return b == 0; }));

    // The UNMAP's handle is on its completion line, on each descriptor sent to
    // a drive and on each drive's trim line; the read's on its own lines and
    // on each drive's read.
    size_t host = 0, descriptors = 0, memberTrims = 0, readHost = 0, memberReads = 0;
    for (const hbxos::TraceLine& line : hbxos::TraceSink::current().lines()) {
        if (!IsEqualGUID(line.messageGuid, kEngineTraceGuid)) continue;
        const std::string& text = line.text;
        if (text.rfind("HOSTIO, RAIDCOMP, EVENT: 104, HANDLE: 300, OP: 42,", 0) == 0) ++host;
        if (text.rfind("TRIM, DESCRIPTOR, EVENT: 400,HANDLE: 300, OP: 44, TRIMLBA: 0, TRIMBLOCKCOUNT: ", 0) == 0) {
            ++descriptors;
        }
        if (text.rfind("RAID, RAIDTRIM, EVENT: 321, HANDLE: 300, OP: 44,, BC: ", 0) == 0) ++memberTrims;
        if (text.rfind("HOSTIO, RAIDCOMP, EVENT: 104, HANDLE: 301, OP: 28, LBA: 0, BC: 20000,,", 0) == 0) ++readHost;
        if (text.rfind("RAID, DEMANDIO, EVENT: 305, HANDLE: 301, OP: 28, LBA: 0, BC: 10000, PORT: ", 0) == 0) ++memberReads;
        // The engine's own requests (metadata, SMART polls) may come between;
        // every host-I/O line is one of the two requests'.
        const bool hostLine = text.rfind("HOSTIO, ", 0) == 0 || text.rfind("TRIM, ", 0) == 0 ||
                              text.rfind("RAID, RAIDTRIM, ", 0) == 0 || text.rfind("RAID, DEMANDIO, ", 0) == 0;
        if (hostLine) {
            EXPECT_TRUE(text.find("HANDLE: 300,") != std::string::npos || text.find("HANDLE: 301,") != std::string::npos)
                << text;
        }
    }
    EXPECT_EQ(host, 1u);
    EXPECT_EQ(descriptors, 2u);
    EXPECT_EQ(memberTrims, 2u);
    EXPECT_EQ(readHost, 1u);
    EXPECT_EQ(memberReads, 2u);
}

}  // namespace

namespace {

// MODE SELECT of the caching page on the volume reaches both drives: their
// volatile write caches follow it, and MODE SENSE reports what was set.
TEST_F(TrimOverNvmeTest, ModeSelectOnTheStripeTurnsBothDrivesWriteCaches) {
    ASSERT_NE(target(), nullptr) << "the volume did not come up";
    auto caching = [&] {
        Reply r = scsi({0x1A, 0, 0x08, 0, 255, 0}, 255);
        EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
        return r.data.size() > 6 && (r.data[6] & 0x04) != 0;
    };
    ASSERT_TRUE(sim->store("nvme0").writeCacheEnabled());
    ASSERT_TRUE(sim->store("nvme1").writeCacheEnabled());
    EXPECT_TRUE(caching());
    for (bool enable : {false, true}) {
        SCOPED_TRACE(enable ? "on" : "off");
        std::vector<UCHAR> list(4 + 20, 0);
        list[4] = 0x08;
        list[5] = 18;
        list[6] = enable ? 0x04 : 0;
        ASSERT_EQ(scsi({0x15, 0x10, 0, 0, UCHAR(list.size()), 0}, 0, list).status, SRB_STATUS_SUCCESS);
        sim->machine().runUntilIdle(sim->machine().now() + 10'000'000);
        EXPECT_EQ(sim->store("nvme0").writeCacheEnabled(), enable);
        EXPECT_EQ(sim->store("nvme1").writeCacheEnabled(), enable);
        EXPECT_EQ(caching(), enable);
    }
}

}  // namespace
