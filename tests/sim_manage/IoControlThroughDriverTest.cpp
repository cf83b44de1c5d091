// The management program's I/O-control call against the loaded driver image:
// the NVMe child's own requests reach it through the volume port, the RAID
// port layer, the transport and the bus driver, addressed by the unit the
// request names, and come back whole or refused as the child decides.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/storport/MiniportIoControl.h"
#include "sim/Management.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

namespace {

using hbxos::MiniportIoControlResult;
using hbxsim::MachineDescription;
using hbxsim::SimMachine;

const char* const kMachine = R"(
[machine]
name = "manage"
processors = 2
memory = "256 MiB"
seed = 5

[[nvme]]
name = "n0"
serial = "MANAGE-NVME-0"
capacity = "64 MiB"

[[nvme]]
name = "n1"
serial = "MANAGE-NVME-0001"
capacity = "64 MiB"
)";

constexpr uint32_t kIdentifyController = 0xF0002800;
constexpr uint32_t kReadVersion = 0xF0000008;
constexpr uint32_t kChildSuccess = 1;  // the NVMe child's ReturnCode for a request it served

// The unit a "TavixNvm" request is for travels in its ReturnCode on entry (path << 16,
// target << 8, LUN), as management programs send it.
std::vector<uint8_t> nvmRequest(uint32_t code, uint32_t payload, uint32_t length, hbxos::UnitAddress unit) {
    std::vector<uint8_t> buffer(sizeof(SRB_IO_CONTROL) + payload, 0);
    SRB_IO_CONTROL header{};
    header.HeaderLength = sizeof(SRB_IO_CONTROL);
    std::memcpy(header.Signature, "TavixNvm", 8);
    header.Timeout = 30;
    header.ControlCode = code;
    header.Length = length;
    header.ReturnCode = uint32_t{unit.path} << 16 | uint32_t{unit.target} << 8 | unit.lun;
    std::memcpy(buffer.data(), &header, sizeof(header));
    return buffer;
}

hbxos::StorPortAdapter& driverAdapter() {
    for (const auto& adapter : hbxos::StorPort::current().adapters()) {
        if (adapter->state() == hbxos::StorPortAdapter::State::Started) return *adapter;
    }
    throw std::runtime_error("no started adapter");
}

class IoControlThroughDriverTest : public simtest::SimStateTest {};

TEST_F(IoControlThroughDriverTest, TheNvmeChildAnswersEachDriveAtItsOwnAddress) {
    SimMachine sim(MachineDescription::parse(kMachine, "manage.toml"), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    hbxos::StorPortAdapter& adapter = driverAdapter();

    for (const char* name : {"n0", "n1"}) {
        const hbxsim::DiskInfo* disk = sim.disks()->find(name);
        ASSERT_NE(disk, nullptr) << name;
        const std::string serial = name == std::string("n0") ? "MANAGE-NVME-0" : "MANAGE-NVME-0001";

        // Identify Controller: 4096 bytes after the header, the drive's serial at byte 4 of it.
        std::vector<uint8_t> buffer = nvmRequest(kIdentifyController, 4096, 4096, disk->address);
        MiniportIoControlResult r = hbxos::sendMiniportIoControl(
            adapter, {disk->address, buffer.data(), static_cast<uint32_t>(buffer.size()),
                      static_cast<uint32_t>(buffer.size())});
        ASSERT_TRUE(r.succeeded()) << name << ": " << hbxos::outcomeName(r.outcome) << " status " << int(r.srbStatus);
        EXPECT_EQ(r.returnCode, kChildSuccess);
        EXPECT_EQ(r.bytesReturned, buffer.size());
        std::string reported(reinterpret_cast<const char*>(buffer.data()) + 28 + 4, 20);
        EXPECT_EQ(reported, serial + std::string(20 - serial.size(), ' ')) << name;

        // The version register: at least NVMe 1.0.
        std::vector<uint8_t> version = nvmRequest(kReadVersion, 4, 4, disk->address);
        r = hbxos::sendMiniportIoControl(adapter, {disk->address, version.data(), 32, 32});
        ASSERT_TRUE(r.succeeded()) << name;
        uint32_t vs;
        std::memcpy(&vs, version.data() + 28, 4);
        EXPECT_GE(vs, 0x00010000u) << name;

        // A payload shorter than the request needs: the child refuses, and only what the
        // caller's output can hold comes back.
        std::vector<uint8_t> shortOne = nvmRequest(kIdentifyController, 100, 100, disk->address);
        r = hbxos::sendMiniportIoControl(adapter, {disk->address, shortOne.data(), 128, 64});
        ASSERT_TRUE(r.completed()) << name;
        EXPECT_EQ(SRB_STATUS(r.srbStatus), SRB_STATUS_INVALID_REQUEST) << name;
        EXPECT_LE(r.bytesReturned, 64u);
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

// The management client over the same call: the engine's attribute interface answers single
// fields, whole records and refusals (its status word, with the SRB failed), and the result
// text of the configuration manager is the engine's own.
TEST_F(IoControlThroughDriverTest, TheEnginesAttributeInterfaceAnswersTheManagementClient) {
    SimMachine sim(MachineDescription::parse(kMachine, "manage.toml"), options());
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    ASSERT_TRUE(sim.inspectDisks()) << problemsOf(sim);
    hbxsim::ManagementClient client = hbxsim::ManagementClient::onAdapter(driverAdapter());

    EXPECT_EQ(client.getU32(hbxsim::attr::kConfigManager, {}, 33), 220u);  // the record size it reports
    EXPECT_EQ(client.getU32(hbxsim::attr::kConfigManager, {}, 35), 2u);    // disks
    EXPECT_EQ(client.getU32(hbxsim::attr::kConfigManager, {}, 34), 0u);    // volumes
    // No volume 0: the engine's status 3 comes back as such.
    EXPECT_EQ(client.get(hbxsim::attr::kVolume, {}, hbxsim::rdp::kAllFields, 132).status, 3u);
    EXPECT_FALSE(client.record(hbxsim::attr::kVolume, {}));
    // A whole disk record laid out field by field.
    auto disk = client.record(hbxsim::attr::kDisk, {});
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->u32(97), 192u);
    EXPECT_EQ(disk->text(101), "Pass-thru");
    EXPECT_EQ(static_cast<int32_t>(disk->u32(116)), -1);
    EXPECT_EQ(disk->u32(123), 0x11A902A9u);
    // A result code set and read back with its text.
    client.setU32(hbxsim::attr::kConfigManager, {}, 37, 0);
    EXPECT_EQ(client.resultCode(), 0u);
    EXPECT_EQ(client.resultText(), "Ok");
    // CSMI through the same call.
    EXPECT_EQ(client.driverInfo().name, "hbxvol21");
    EXPECT_EQ(client.controllerConfig().controllerClass, 5);
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

}  // namespace
