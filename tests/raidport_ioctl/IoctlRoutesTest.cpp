// Management I/O controls through the whole loaded stack on a simulated
// machine: three NVMe drives behind the remapping controller, two of them a
// RAID 0 volume, the third a plain disk. Every request goes in through the
// stand-in StorPort (volume port, RAID port layer) and is watched where it
// leaves for the bus driver: either the caller's own SRB (to the child), a
// member request of the engine carrying the caller's buffer, or nothing (this
// layer answered it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "metadata/MpbImages.h"
#include "nvme/NvmeTemplate.h"
#include "os/storport/StorPort.h"
#include "platform/ManagementRequests.h"
#include "platform/StagedTemplate.h"
#include "raid/engine/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raidport/Raidport.h"
#include "raidport/Targets.h"
#include "remapport/PortTemplates.h"
#include "sim/AdapterView.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"
#include "transport/HostIoRequest.h"
#include "volport/DriverEntry.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

constexpr ULONG64 kDriveSectors = 65536;
constexpr ULONG64 kPerMember = 1u << 14;

const char* const kThreeNvme = R"(
[machine]
name = "ioctl-routes"
processors = 2
memory = "256 MiB"

[[nvme]]
name = "nvme0"
model = "Route Alpha"
serial = "ROUTEALPHA000001"
sectors = 65536

[[nvme]]
name = "nvme1"
model = "Route Beta"
serial = "ROUTEBETA0000002"
sectors = 65536

[[nvme]]
name = "nvme2"
model = "Route Gamma"
serial = "ROUTEGAMMA000003"
sectors = 65536
)";

// What left the RAID port layer for the bus driver.
struct LowerCall {
    const SCSI_REQUEST_BLOCK* srb;
    const void* buffer;
    UCHAR path, target, lun;
};
std::vector<LowerCall> g_lowerCalls;
PHW_BUILDIO g_busBuildIo = nullptr;

BOOLEAN watchLowerBuildIo(PVOID extension, SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function == SRB_FUNCTION_IO_CONTROL) {
        g_lowerCalls.push_back({srb, srb->DataBuffer, srb->PathId, srb->TargetId, srb->Lun});
    }
    return g_busBuildIo(extension, srb);
}

NTSTATUS busDriverEntry(void* driverObject, UNICODE_STRING* registryPath, StagedLowerLayer* staged) {
    initializePortTemplates(driverObject, registryPath);
    staged->tmpl = remapPortTemplate;
    g_busBuildIo = remapPortTemplate.HwBuildIo;
    staged->tmpl.HwBuildIo = &watchLowerBuildIo;
    staged->osBuildNumber = osBuildNumber();
    return STATUS_SUCCESS;
}

enum class Route { Child, Member, Here };

struct Reply {
    UCHAR status = 0;
    ULONG returnCode = 0;
    ULONG transferred = 0;
    UCHAR path = 0, target = 0, lun = 0;  // the SRB's address at completion
    std::vector<UCHAR> data;
    Route route = Route::Here;
    UnitAddressKey reached{0, 0, 0, 0};  // where it left for the bus driver
};

class IoctlRoutesTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        g_lowerCalls.clear();
        sim = std::make_unique<SimMachine>(MachineDescription::parse(kThreeNvme, "test"), options());
        writeArray();
        setChildMiniports(nullptr, nvmeMiniportEntries());
        raidport::setLowerPortDriverEntry(&busDriverEntry);
        raidport::setStartDiskIo(&transport::startDiskIo);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        hbxos::Machine& m = sim->machine();
        ASSERT_TRUE(m.runGuarded([&] { ASSERT_EQ(volport::DriverEntry(&driverObject, nullptr), STATUS_SUCCESS); }));
        m.runUntilIdle(m.now() + 10'000'000);
        ASSERT_TRUE(m.runGuarded([&] { hbxsim::startRegisteredAdapter(m, sim->controller().jox()); }));
        ASSERT_FALSE(hbxos::StorPort::current().adapters().empty());
        adapter = hbxos::StorPort::current().adapters()[0].get();
        m.runUntil([&] { return volumeTarget() != nullptr && plainDisk() != nullptr && !adapter->enumerating(); },
                   m.now() + 120 * 10'000'000ll);
        ASSERT_NE(volumeTarget(), nullptr) << "the volume did not come up";
        ASSERT_NE(plainDisk(), nullptr) << "the third drive is not shown";
    }
    void TearDown() override {
        if (sim) {
            hbxos::Machine& m = sim->machine();
            m.runGuarded([&] { hbxsim::removeAdapters(m); });
            m.runUntilIdle(m.now() + 60 * 10'000'000ll);
            sim->shutdown();
            sim.reset();
        }
        raidport::setStartDiskIo(nullptr);
        raidport::setLowerPortDriverEntry(nullptr);
        volport::setLowerDriverEntry(nullptr);
        SimStateTest::TearDown();
    }

    void writeArray() {
        TestArray array;
        const char* const drives[] = {"nvme0", "nvme1"};
        const std::string serials[] = {hbxsim::identifyingSerial("ROUTEALPHA000001"),
                                       hbxsim::identifyingSerial("ROUTEBETA0000002")};
        for (ULONG i = 0; i < 2; ++i) array.disks.push_back(testDisk(serials[i].c_str(), kDriveSectors, i << 8));
        array.devs.push_back(testDev("Routed", kPerMember * 2, testMap(0, 2, 128, kPerMember)));
        const std::vector<UCHAR> arranged = memberImage(array);
        ASSERT_FALSE(arranged.empty());
        const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
        for (const char* d : drives) {
            ASSERT_EQ(sim->store(d).write(kDriveSectors - 1 - sectors, sectors, arranged).status,
                      hbxhw::media::Status::Ok);
        }
    }

    static raidport::Raidport* port() { return raidport::Raidport::ownerOfEngine(); }
    static raidport::RaidTarget* volumeTarget() {
        RaidQob* e = engineGlobals().raidQob;
        raidport::Raidport* p = port();
        if (e == nullptr || p == nullptr) return nullptr;
        for (LONG i = 0; i < e->raidDevSlotsInUse; ++i) {
            RaidDev* r = e->raidDevs[i];
            if (r == nullptr || std::strncmp(r->name, "Routed", 6) != 0) continue;
            auto* t = static_cast<raidport::RaidTarget*>(p->findTargetByRaidDev(r).get());
            if (t != nullptr && t->type() == raidport::RaidportTargetType_RaidTarget) return t;
        }
        return nullptr;
    }
    static raidport::RaidportTarget* plainDisk() {
        raidport::Raidport* p = port();
        if (p == nullptr) return nullptr;
        for (AddressMap::Entry* e = p->targetMap.begin(); e != p->targetMap.end(); ++e) {
            auto* t = static_cast<raidport::RaidportTarget*>(e->object);
            if (t->type() == raidport::RaidportTargetType_PassthroughTarget) return t;
        }
        return nullptr;
    }
    static UnitAddressKey volumeAddress() { return volumeTarget()->key; }
    static UnitAddressKey memberAddress(ULONG i) { return volumeTarget()->members[i]; }
    static UnitAddressKey diskAddress() { return plainDisk()->key; }
    // An address nothing is shown at and no volume holds.
    static UnitAddressKey freeAddress() {
        const UnitAddressKey d = diskAddress();
        return UnitAddressKey::make(d.path, static_cast<UCHAR>(d.target + 3), 0);
    }
    static ULONG packed(UnitAddressKey a) { return ULONG(a.path) << 16 | ULONG(a.target) << 8 | a.lun; }

    // A request with the header filled; the caller fills the payload.
    struct Request {
        std::vector<UCHAR> bytes;
        UnitAddressKey to{0, 0, 0, 0};
        ULONG transfer = 0;  // DataTransferLength; 0: all the bytes
        ULONG srbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    };
    static Request request(const char* signature, ULONG code, ULONG bytes, UnitAddressKey to, ULONG returnCode = 0) {
        Request r;
        r.bytes.assign(bytes, 0);
        r.to = to;
        SRB_IO_CONTROL h{};
        h.HeaderLength = sizeof(SRB_IO_CONTROL);
        std::memcpy(h.Signature, signature, 8);
        h.Timeout = 30;
        h.ControlCode = code;
        h.ReturnCode = returnCode;
        h.Length = bytes > sizeof(h) ? bytes - sizeof(h) : 0;
        std::memcpy(r.bytes.data(), &h, std::min<size_t>(sizeof(h), bytes));
        return r;
    }
    static void put32(Request& r, size_t at, ULONG v) { std::memcpy(r.bytes.data() + at, &v, 4); }
    static ULONG get32(const Reply& r, size_t at) {
        ULONG v = 0;
        if (at + 4 <= r.data.size()) std::memcpy(&v, r.data.data() + at, 4);
        return v;
    }

    Reply submit(const Request& q) {
        hbxos::Machine& m = sim->machine();
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(m.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(srb, 0, sizeof(*srb));
        auto* buffer = static_cast<UCHAR*>(m.allocateBuffer(std::max<size_t>(q.bytes.size(), 1), 4096));
        std::memcpy(buffer, q.bytes.data(), q.bytes.size());
        srb->Length = sizeof(*srb);
        srb->Function = SRB_FUNCTION_IO_CONTROL;
        srb->PathId = q.to.path;
        srb->TargetId = q.to.target;
        srb->Lun = q.to.lun;
        srb->TimeOutValue = 30;
        srb->SrbFlags = q.srbFlags;
        srb->DataBuffer = buffer;
        srb->DataTransferLength = q.transfer != 0 ? q.transfer : static_cast<ULONG>(q.bytes.size());
        g_lowerCalls.clear();
        Reply r;
        r.status = adapter->submitAndWait(srb);
        r.transferred = srb->DataTransferLength;
        r.path = srb->PathId;
        r.target = srb->TargetId;
        r.lun = srb->Lun;
        r.data.assign(buffer, buffer + q.bytes.size());
        SRB_IO_CONTROL h{};
        if (q.bytes.size() >= sizeof(h)) std::memcpy(&h, buffer, sizeof(h));
        r.returnCode = h.ReturnCode;
        for (const LowerCall& c : g_lowerCalls) {
            if (c.srb == srb) {
                r.route = Route::Child;
                r.reached = UnitAddressKey::make(c.path, c.target, c.lun);
            } else if (c.buffer == buffer && r.route == Route::Here) {
                r.route = Route::Member;
                r.reached = UnitAddressKey::make(c.path, c.target, c.lun);
            }
        }
        m.freeBuffer(buffer);
        m.freeBuffer(srb);
        return r;
    }

    std::unique_ptr<SimMachine> sim;
    DRIVER_OBJECT driverObject{};
    hbxos::StorPortAdapter* adapter = nullptr;
};

const char* routeName(Route r) { return r == Route::Child ? "child" : r == Route::Member ? "member" : "here"; }

// A raw NVMe admin command in the driver's pass-through layout, addressed to `to`.
std::vector<UCHAR> nvmeCommand(UnitAddressKey to, UCHAR opcode, ULONG cdw10, ULONG dataBytes) {
    std::vector<UCHAR> b(164 + dataBytes, 0);
    initNvmPassThroughRequest(b.data(), ULONG(to.path) | ULONG(to.target) << 8 | ULONG(to.lun) << 16, dataBytes);
    b[32] = opcode;
    std::memcpy(b.data() + 32 + 40, &cdw10, 4);
    return b;
}

// ---------------------------------------------------------------- routes

TEST_F(IoctlRoutesTest, EachSignatureTakesItsRouteAndTheSrbKeepsItsAddress) {
    const UnitAddressKey volume = volumeAddress();
    const UnitAddressKey member = memberAddress(0);
    const UnitAddressKey disk = diskAddress();
    const UnitAddressKey nowhere = freeAddress();
    struct Row {
        const char* what;
        Request q;
        Route route;
        UnitAddressKey reached;  // checked for child and member routes
        int status;              // -1: whatever the far side answers
    };
    std::vector<Row> rows;
    // The allow-list: ATA requests the child serves, whatever the target.
    rows.push_back({"TavixATA 0x80000A02 to the volume goes to the child unchanged",
                    request("TavixATA", 0x80000A02, 64, volume, packed(volume)), Route::Child, volume, -1});
    rows.push_back({"TavixATA 0x80000A05 for a member goes to the engine, which sends it to the member",
                    request("TavixATA", 0x80000A05, 64, volume, packed(member)), Route::Member, member, -1});
    rows.push_back({"TavixATA 0x80000A05 to the volume itself is the engine's: no member has its address",
                    request("TavixATA", 0x80000A05, 64, volume, packed(volume)), Route::Here, volume,
                    SRB_STATUS_INVALID_TARGET_ID});
    rows.push_back({"an unknown signature at an address no unit holds reaches the child",
                    request("ZZZZZZZZ", 0x1234, 64, nowhere), Route::Child, nowhere, -1});
    rows.push_back({"an unknown signature to a plain disk reaches the child",
                    request("ZZZZZZZZ", 0x1234, 64, disk), Route::Child, disk, -1});
    rows.push_back({"SCSIDISK identify to a plain disk is the child's",
                    request("SCSIDISK", 0x1B0501, 600, disk), Route::Child, disk, -1});
    rows.push_back({"a callback registration is refused before anything below sees it",
                    request("TavixNvm", 0xF0000014, 96, disk, packed(disk)), Route::Here, disk,
                    SRB_STATUS_INVALID_REQUEST});
    rows.push_back({"a callback registration for a member is refused before the engine sees it",
                    request("TavixNvm", 0xF0000014, 96, volume, packed(member)), Route::Here, member,
                    SRB_STATUS_INVALID_REQUEST});
    rows.push_back({"an address beyond the adapter's buses is refused",
                    request("TavixATA", 0x80000A05, 64, disk, 0xFE0000), Route::Here, disk,
                    SRB_STATUS_INVALID_REQUEST});
    rows.push_back({"a header shorter than its own size is refused",
                    [&] { Request q = request("TavixATA", 0x80000A05, 64, disk); q.transfer = 20; return q; }(),
                    Route::Here, disk, SRB_STATUS_INVALID_REQUEST});
    rows.push_back({"a wrong header length is refused",
                    [&] { Request q = request("TavixRdp", 0x7EF50410, 64, disk); put32(q, 0, 24); return q; }(),
                    Route::Here, disk, SRB_STATUS_INVALID_REQUEST});
    rows.push_back({"TavixRdp is this layer's own, on any unit",
                    request("TavixRdp", 0x7EF50410, 64, disk), Route::Here, disk, SRB_STATUS_SUCCESS});
    rows.push_back({"TavixRdp with an unknown code is refused here",
                    request("TavixRdp", 0x12345678, 64, volume), Route::Here, volume, SRB_STATUS_INVALID_REQUEST});
    rows.push_back({"TavixRdp 0xB0000A01 is refused here",
                    request("TavixRdp", 0xB0000A01, 64, volume), Route::Here, volume, SRB_STATUS_INVALID_REQUEST});
    rows.push_back({"TavixAoa with an unknown code is refused here",
                    request("TavixAoa", 0xC000200C, 64, volume), Route::Here, volume, SRB_STATUS_INVALID_REQUEST});

    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Reply r = submit(row.q);
        EXPECT_EQ(routeName(r.route), std::string(routeName(row.route)));
        if (row.route != Route::Here) {
            EXPECT_EQ(r.reached.value(), row.reached.value());
        }
        if (row.status >= 0) {
            EXPECT_EQ(r.status & 0x3F, row.status);
        }
        EXPECT_EQ(r.path, row.q.to.path);
        EXPECT_EQ(r.target, row.q.to.target);
        EXPECT_EQ(r.lun, row.q.to.lun);
    }
}

TEST_F(IoctlRoutesTest, ACallbackRegistrationIsRefusedWithTheFailureReturnCode) {
    Request q = request("TavixNvm", 0xF0000014, 96, diskAddress(), packed(diskAddress()));
    std::memcpy(q.bytes.data() + 32, "Global\\probe", 12);
    const ULONG64 mask = 3, routine = 0x4141414141414141ull;
    std::memcpy(q.bytes.data() + 72, &mask, 8);
    std::memcpy(q.bytes.data() + 80, &routine, 8);
    const Reply r = submit(q);
    EXPECT_EQ(r.status & 0x3F, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(r.returnCode, 6u);
    EXPECT_EQ(r.route, Route::Here);
}

// ---------------------------------------------------------------- raw NVMe commands on members

TEST_F(IoctlRoutesTest, AMemberTakesOnlyTheNvmeCommandsThatReadIt) {
    const UnitAddressKey member = memberAddress(0);
    // Identify Controller through the engine: the member drive answers with its own identity.
    Request identify;
    identify.bytes = nvmeCommand(member, 0x06, 1, 4096);
    identify.to = volumeAddress();
    const Reply id = submit(identify);
    EXPECT_EQ(id.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(id.route, Route::Member);
    EXPECT_EQ(id.reached.value(), member.value());
    ASSERT_GE(id.data.size(), 164u + 64u);
    const std::string model(reinterpret_cast<const char*>(id.data.data()) + 164 + 24, 11);
    EXPECT_TRUE(model == "Route Alpha" || model == "Route Beta ") << model;

    struct Row {
        const char* what;
        UCHAR opcode;
        ULONG cdw10;
        bool allowed;
    };
    const Row rows[] = {
        {"Get Log Page (SMART)", 0x02, 0x007F0002, true},
        {"Get Features (arbitration)", 0x0A, 0x01, true},
        {"Firmware Commit", 0x10, 3u << 3, false},
        {"Firmware Commit without activation", 0x10, 1u << 3, false},
        {"Set Features", 0x09, 0x04, false},
        {"Namespace Management", 0x0D, 0, false},
        {"Firmware Image Download", 0x11, 0, false},
        {"a vendor command", 0xC0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Request q;
        q.bytes = nvmeCommand(member, row.opcode, row.cdw10, 512);
        q.to = volumeAddress();
        const Reply r = submit(q);
        if (row.allowed) {
            EXPECT_EQ(r.route, Route::Member);
        } else {
            EXPECT_EQ(r.route, Route::Here);
            EXPECT_EQ(r.status & 0x3F, SRB_STATUS_INVALID_REQUEST);
            EXPECT_EQ(r.transferred, 0u);
        }
    }
    // Too short to hold a whole command: refused before its opcode is read.
    Request shortOne;
    shortOne.bytes = nvmeCommand(member, 0x06, 1, 0);
    shortOne.bytes.resize(100);
    shortOne.to = volumeAddress();
    EXPECT_EQ(submit(shortOne).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
}

// ---------------------------------------------------------------- "TavixRdp"

TEST_F(IoctlRoutesTest, TheCapabilityInterfaceDescribesTheControllerAndTheDrives) {
    const UnitAddressKey disk = diskAddress();
    Reply summary = submit(request("TavixRdp", 0x90000A02, 64, disk));
    EXPECT_EQ(summary.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(get32(summary, 28), 9u);
    EXPECT_EQ(get32(summary, 32), 17u) << "the drive category lists seventeen properties";

    Request list = request("TavixRdp", 0x90000A03, 44 + 8 * 10, disk);
    put32(list, 28, 1);
    put32(list, 36, 44);
    Reply listed = submit(list);
    EXPECT_EQ(listed.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(get32(listed, 40), 9u) << "0x434F0003 is not listed";
    EXPECT_EQ(get32(listed, 32), 1u);
    for (ULONG i = 0; i < 9; ++i) EXPECT_NE(get32(listed, 44 + 8 * i), 0x434F0003u);
    Request cramped = list;
    cramped.transfer = 44 + 8 * 8;
    EXPECT_EQ(submit(cramped).status & 0x3F, SRB_STATUS_INVALID_REQUEST);

    // One drive property for every drive: the serial's length.
    const ULONG pairs = 2;
    const ULONG instance = 8 * pairs + 4 + 4;
    Request values = request("TavixRdp", 0x90000A04, 48 + 8 * pairs + 256 * instance, disk);
    put32(values, 28, 8);
    put32(values, 32, 48);
    put32(values, 36, pairs);
    put32(values, 40, 48 + 8 * pairs);
    put32(values, 48, 0x45440005);
    put32(values, 52, 2);
    put32(values, 56, 0x45440006);
    put32(values, 60, 2);
    Reply got = submit(values);
    EXPECT_EQ(got.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(get32(got, 44), 3u) << "one instance per drive";
    EXPECT_EQ(get32(got, 64), 0x45440005u);
    EXPECT_GE(get32(got, 72), 16u) << "the serial's length";
    EXPECT_LE(get32(got, 72), 40u);

    Request wrongType = request("TavixRdp", 0x90000A04, 48 + 8 + 64, disk);
    put32(wrongType, 28, 1);
    put32(wrongType, 32, 48);
    put32(wrongType, 36, 1);
    put32(wrongType, 40, 56);
    put32(wrongType, 48, 0x434F0004);
    put32(wrongType, 52, 2);
    EXPECT_EQ(submit(wrongType).status & 0x3F, SRB_STATUS_ERROR) << "0x434F0004 is of type 0";

    // Sizes that wrap in 32 bits are still too small.
    Request huge = request("TavixRdp", 0x90000A04, 4096, disk);
    put32(huge, 28, 8);
    put32(huge, 32, 48);
    put32(huge, 36, 255);
    put32(huge, 40, 48 + 8 * 255);
    for (ULONG i = 0; i < 255; ++i) {
        put32(huge, 48 + 8 * i, 0x45440004);
        put32(huge, 52 + 8 * i, 10);
    }
    EXPECT_EQ(submit(huge).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
    Request tooMany = huge;
    put32(tooMany, 36, 0xFFFFFFFF);
    EXPECT_EQ(submit(tooMany).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(IoctlRoutesTest, VolumeTypeAndEngineFlagsAndVersions) {
    Reply type = submit(request("TavixRdp", 0xA0000005, 64, volumeAddress()));
    EXPECT_EQ(type.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(get32(type, 28), static_cast<ULONG>(volumeTarget()->volume->getVolumeTypeCode()));
    EXPECT_EQ(submit(request("TavixRdp", 0xA0000005, 64, diskAddress())).status & 0x3F, SRB_STATUS_INVALID_PATH_ID);

    Reply flags = submit(request("TavixRdp", 0xA0000006, 64, diskAddress()));
    EXPECT_EQ(flags.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(get32(flags, 28), static_cast<ULONG>(engineGlobals().errorFlags));

    Reply block = submit(request("TavixRdp", 0x80000001, 1104, diskAddress()));
    EXPECT_EQ(block.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data.data()) + 36), "1.0");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data.data()) + 292), "Copyright");
    Request shortBlock = request("TavixRdp", 0x80000001, 1104, diskAddress());
    shortBlock.transfer = 1103;
    EXPECT_EQ(submit(shortBlock).status & 0x3F, SRB_STATUS_INVALID_REQUEST);

    Request version = request("TavixRdp", 0xC3512018, 36 + 38, diskAddress());
    put32(version, 28, 2);
    put32(version, 32, 38);
    EXPECT_EQ(submit(version).status & 0x3F, SRB_STATUS_SUCCESS);
    put32(version, 28, 4);
    EXPECT_EQ(submit(version).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
    put32(version, 28, 1);
    put32(version, 32, 0xFFFFFFF0);
    EXPECT_EQ(submit(version).status & 0x3F, SRB_STATUS_INVALID_REQUEST) << "a record length past the buffer";

    Reply thermal = submit(request("TavixRdp", 0xC351201C, 176, diskAddress()));
    EXPECT_EQ(thermal.status & 0x3F, SRB_STATUS_SUCCESS);
    ULONG64 none = 0;
    std::memcpy(&none, thermal.data.data() + 128, 8);
    EXPECT_EQ(none, ~0ull) << "no hybrid module on this machine";
}

TEST_F(IoctlRoutesTest, TheAddressReassignableMarkGoesOnTheNamedUnit) {
    const UnitAddressKey disk = diskAddress();
    Request mark = request("TavixRdp", 0xA0000001, 64, volumeAddress());
    mark.bytes[29] = disk.path;
    mark.bytes[30] = disk.target;
    mark.bytes[31] = disk.lun;
    mark.bytes[32] = 1;
    EXPECT_EQ(submit(mark).status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(plainDisk()->isAddressReassignable());
    // Clearing it is a boot unit's business: the disk is none.
    mark.bytes[32] = 0;
    EXPECT_EQ(submit(mark).status & 0x3F, SRB_STATUS_ERROR);
    EXPECT_TRUE(plainDisk()->isAddressReassignable());
    Request tooShort = mark;
    tooShort.transfer = 33;
    EXPECT_EQ(submit(tooShort).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(IoctlRoutesTest, ARawAttributeRequestRoundTripsThroughTheEngine) {
    // Type 0 (the engine), field 2: the vendor text.
    Request q = request("TavixRdp", 0xC3512010, 80 + 16, volumeAddress());
    put32(q, 32, 0);
    put32(q, 60, 2);
    put32(q, 64, 0);
    put32(q, 68, 52);
    put32(q, 72, 16);
    const Reply r = submit(q);
    EXPECT_EQ(r.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(get32(r, 76), 0u) << "the engine's status";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data()) + 80, 5), "Tavix");
    EXPECT_EQ(r.transferred, 96u);

    struct Bad {
        const char* what;
        ULONG at, value;
    };
    const Bad bad[] = {
        {"a data offset of 48", 68, 48},
        {"a length that wraps past 32 bits", 72, 0xFFFFFFF0},
        {"a length past the buffer", 72, 17},
        {"a direction of 2", 64, 2},
        {"a non-zero word at 52", 52, 1},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        Request w = q;
        put32(w, b.at, b.value);
        EXPECT_EQ(submit(w).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
    }
    // An unknown object type: the engine's refusal comes back as an error with its status.
    Request unknown = q;
    put32(unknown, 32, 99);
    const Reply u = submit(unknown);
    EXPECT_EQ(u.status & 0x3F, SRB_STATUS_ERROR);
    EXPECT_NE(get32(u, 76), 0u);
}

}  // namespace
