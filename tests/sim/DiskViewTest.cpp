// How hbxsim names the disks the driver exposes: a unit that stands for a
// drive of the description (by its serial, or an NVMe drive by its
// namespace's EUI-64) takes the drive's name, any other unit its address; a
// unit that does not answer READ CAPACITY is listed but not ready; the pages a
// unit returns are read only within their bytes. A miniport double plays the
// driver under the platform's StorPort.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "nt/storport.h"
#include "sim/DiskView.h"
#include "sim/SafeText.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Unit {
    std::string serial;
    Bytes vpd83;  // the whole page
    bool capacity = true;
};
std::map<UCHAR, Unit>* gUnits = nullptr;

void complete(PVOID ext, SCSI_REQUEST_BLOCK* srb, UCHAR status, const Bytes& data = {}) {
    if (!data.empty()) {
        const size_t n = std::min<size_t>(data.size(), srb->DataTransferLength);
        std::memcpy(srb->DataBuffer, data.data(), n);
        srb->DataTransferLength = static_cast<ULONG>(n);
    }
    srb->SrbStatus = status;
    StorPortNotification(RequestComplete, ext, srb);
}

ULONG findAdapter(PVOID, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    config->NumberOfBuses = 1;
    config->MaximumNumberOfTargets = 8;
    config->MaximumNumberOfLogicalUnits = 1;
    return SP_RETURN_FOUND;
}
BOOLEAN initialize(PVOID) { return 1; }
BOOLEAN buildIo(PVOID, SCSI_REQUEST_BLOCK*) { return 1; }
BOOLEAN resetBus(PVOID, ULONG) { return 1; }

BOOLEAN startIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
        complete(ext, srb, SRB_STATUS_SUCCESS);
        return 1;
    }
    auto it = gUnits->find(srb->TargetId);
    if (it == gUnits->end() || srb->Lun != 0) {
        complete(ext, srb, SRB_STATUS_SELECTION_TIMEOUT);
        return 1;
    }
    const Unit& u = it->second;
    const UCHAR* cdb = srb->Cdb;
    switch (cdb[0]) {
        case 0x12: {
            if (cdb[1] & 1) {
                if (cdb[2] == 0x80) {
                    Bytes page = {0, 0x80, 0, static_cast<uint8_t>(u.serial.size())};
                    page.insert(page.end(), u.serial.begin(), u.serial.end());
                    complete(ext, srb, SRB_STATUS_SUCCESS, page);
                } else if (cdb[2] == 0x83 && !u.vpd83.empty()) {
                    complete(ext, srb, SRB_STATUS_SUCCESS, u.vpd83);
                } else {
                    complete(ext, srb, SRB_STATUS_ERROR);
                }
                return 1;
            }
            Bytes inquiry(36, 0);
            inquiry[4] = 31;
            std::memcpy(&inquiry[8], "DOUBLE  DISK            0001", 28);
            complete(ext, srb, SRB_STATUS_SUCCESS, inquiry);
            return 1;
        }
        case 0x9E:
        case 0x25: {
            if (!u.capacity) {
                complete(ext, srb, SRB_STATUS_ERROR);
                return 1;
            }
            Bytes cap(cdb[0] == 0x9E ? 32 : 8, 0);
            cap[cdb[0] == 0x9E ? 7 : 3] = 0xFF;  // 256 blocks
            cap[cdb[0] == 0x9E ? 10 : 6] = 0x02;  // of 512 bytes
            complete(ext, srb, SRB_STATUS_SUCCESS, cap);
            return 1;
        }
        case 0xA0:
            complete(ext, srb, SRB_STATUS_INVALID_REQUEST);
            return 1;
        default:
            complete(ext, srb, SRB_STATUS_SUCCESS);
            return 1;
    }
}

// A SCSI name string designator "eui.<hex>", as SCSI-to-NVMe translation reports a namespace.
Bytes nameStringPage(const Bytes& id) {
    std::string name = "eui.";
    char two[3];
    for (uint8_t b : id) std::snprintf(two, sizeof two, "%02X", b), name += two;
    while (name.size() % 4) name += '\0';
    Bytes page = {0, 0x83, 0, 0, 0x03, 0x08, 0x00, static_cast<uint8_t>(name.size())};
    page.insert(page.end(), name.begin(), name.end());
    page[3] = static_cast<uint8_t>(page.size() - 4);
    return page;
}

Bytes eui64Page(const Bytes& id, bool runsPastThePage = false) {
    Bytes page = {0, 0x83, 0, 0, 0x01, 0x02, 0x00, static_cast<uint8_t>(id.size())};
    page.insert(page.end(), id.begin(), id.end());
    page[3] = static_cast<uint8_t>(page.size() - 4);
    if (runsPastThePage) page[7] = 0xF0;
    return page;
}

using DiskViewTest = simtest::SimStateTest;

TEST_F(DiskViewTest, UnitsAreNamedAfterTheDrivesTheyStandForOrByTheirAddress) {
    const auto description = hbxsim::MachineDescription::builtIn();
    const Bytes nvme1 = hbxsim::nvmeIdentifiers(*description.findDrive("nvme1")).at(0);
    const Bytes nvme0 = hbxsim::nvmeIdentifiers(*description.findDrive("nvme0")).at(0);
    const Bytes nguid0 = hbxsim::nvmeIdentifiers(*description.findDrive("nvme0")).at(1);
    std::map<UCHAR, Unit> units = {
        {0, {description.findDrive("sata0")->serial, {}, true}},
        {1, {"0123_4567_89AB_CDEF.", eui64Page(nvme1), true}},
        {2, {"SOMETHING ELSE", {}, true}},
        {3, {"NOCAPACITY", {}, false}},
        // An identifier page whose designator runs past the page: not read, not matched.
        {4, {"HOSTILE", eui64Page(nvme0, true), true}},
        {5, {"957B_5207.", nameStringPage(nguid0), true}},
    };
    gUnits = &units;
    hbxsim::SimMachine sim(description, options());
    std::unique_ptr<hbxsim::DiskSet> set;
    ASSERT_TRUE(sim.machine().runGuarded([&] {
        HW_INITIALIZATION_DATA d{};
        d.HwInitializationDataSize = sizeof d;
        d.DeviceExtensionSize = 64;
        d.MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;  // as the driver it stands for
        d.HwFindAdapter = findAdapter;
        d.HwInitialize = initialize;
        d.HwBuildIo = buildIo;
        d.HwStartIo = startIo;
        d.HwResetBus = resetBus;
        ASSERT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
        ASSERT_TRUE(hbxos::StorPort::current().addDevice().start());
        set = std::make_unique<hbxsim::DiskSet>(description);
    }));

    struct Expect {
        const char* name;
        const char* unit;
        const char* kind;
        bool ready;
    };
    const Expect expects[] = {
        {"sata0", "0:0:0", "SATA drive", true}, {"nvme1", "0:1:0", "NVMe drive", true},
        {"0:2:0", "0:2:0", "disk", true},       {"0:3:0", "0:3:0", "disk", false},
        {"0:4:0", "0:4:0", "disk", true},       {"nvme0", "0:5:0", "NVMe drive", true},
    };
    ASSERT_EQ(set->view().disks.size(), std::size(expects));
    for (const Expect& e : expects) {
        const hbxsim::DiskInfo* d = set->find(e.name);
        ASSERT_NE(d, nullptr) << e.name;
        EXPECT_EQ(d->unit, e.unit);
        EXPECT_EQ(d->kind, e.kind);
        EXPECT_EQ(d->ready, e.ready) << e.name;
        EXPECT_EQ(set->find(e.unit), d) << "a disk answers to its address too";
        EXPECT_EQ(set->classDisk(*d) != nullptr, e.ready);
        if (e.ready) EXPECT_EQ(d->bytes(), 256u * 512u);
    }
    std::vector<std::string> absent;
    for (const auto& a : set->view().absentDrives) absent.push_back(a.drive);
    // Every drive of the machine that no unit stands for, the hybrid module's two sides among them.
    EXPECT_EQ(absent, (std::vector<std::string>{"sata1", "nvme2", "nvme3", "hybrid-slow", "hybrid-fast"}));
    // What --json says is a document a script can read back.
    auto json = nlohmann::ordered_json::parse(hbxsim::jsonText(hbxsim::diskJson(set->view())));
    EXPECT_EQ(json["disks"][1]["drive"], "nvme1");
    EXPECT_TRUE(json["disks"][2]["drive"].is_null());
    set.reset();
    EXPECT_TRUE(sim.machine().runGuarded([&] { hbxsim::removeAdapters(sim.machine()); }));
    gUnits = nullptr;
}

}  // namespace
