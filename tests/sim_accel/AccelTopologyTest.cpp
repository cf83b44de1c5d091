// The accelerated volume's "TOPOLOGY" report through the whole stack: the
// volume asks each member (through the RAID port layer, the bus driver and the
// NVMe child) for its report and answers with one report of both, the fast
// member marked as the cache device.
#include <gtest/gtest.h>

#include <cstring>

#include "os/storport/MiniportIoControl.h"
#include "sim/MachineDescription.h"
#include "sim/SimMachine.h"
#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;

constexpr const char* kModuleMachine = R"(
[machine]
name = "accel-topology"
processors = 2
memory = "256 MiB"
seed = 4

[[nvme]]
name = "slow0"
serial = "TOPO-SLOW-0"
capacity = "512 MiB"
hybrid = "storage"

[[nvme]]
name = "fast0"
serial = "TOPO-FAST-0"
capacity = "256 MiB"
hybrid = "memory"

[[nvme]]
name = "plain0"
serial = "TOPO-PLAIN-0"
capacity = "256 MiB"

[[nvme]]
name = "plain1"
serial = "TOPO-PLAIN-1"
capacity = "256 MiB"
)";

constexpr uint32_t kHeader = 28;

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

hbxos::UnitAddress addressOf(const std::string& text) {
    unsigned p = 0, t = 0, l = 0;
    std::sscanf(text.c_str(), "%u:%u:%u", &p, &t, &l);
    return {static_cast<UCHAR>(p), static_cast<UCHAR>(t), static_cast<UCHAR>(l)};
}

class AccelTopologyTest : public managetest::ManageCommandsTest {
protected:
    const char* machineText() const override { return kModuleMachine; }

    // One "TOPOLOGY" request for the unit, a buffer of `bytes` (header included).
    hbxos::MiniportIoControlResult topology(hbxos::StorPortAdapter& adapter, hbxos::UnitAddress at, uint32_t bytes,
                                            std::vector<uint8_t>* reply) {
        reply->assign(bytes, 0xA5);
        std::memset(reply->data(), 0, kHeader);
        const uint32_t headerLength = kHeader, length = bytes - kHeader;
        std::memcpy(reply->data(), &headerLength, 4);
        std::memcpy(reply->data() + 4, "TOPOLOGY", 8);
        std::memcpy(reply->data() + 24, &length, 4);
        hbxos::MiniportIoControlRequest r;
        r.address = at;
        r.buffer = reply->data();
        r.inputLength = bytes;
        r.outputLength = bytes;
        return hbxos::sendMiniportIoControl(adapter, r);
    }
};

TEST_F(AccelTopologyTest, TheVolumesReportHoldsBothMembersWithTheFastOneAsTheCacheDevice) {
    json created = document("accel create --fast fast0 --slow slow0 --region-start 4096 --region-mib 4");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    // Once created, every later boot shows the volume at its own address.
    const json listed = document("accel list");
    ASSERT_TRUE(listed["accelerated"].is_object()) << listed.dump(2);
    const hbxos::UnitAddress volume = addressOf(listed["accelerated"]["unit"].get<std::string>());
    hbxos::UnitAddress fast{}, slow{};
    for (const auto& u : created["units"]) {
        if (u["drive"] == "fast0") fast = addressOf(u["unit"].get<std::string>());
        if (u["drive"] == "slow0") slow = addressOf(u["unit"].get<std::string>());
    }

    hbxsim::SimMachine::Options o;
    o.stateDir = dir;
    hbxsim::SimMachine sim(hbxsim::MachineDescription::parse(kModuleMachine, "test"), o);
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    sim.machine().runUntilIdle(sim.machine().now() + 10 * 10'000'000ll);
    hbxos::StorPortAdapter* adapter = sim.driverAdapter();
    ASSERT_NE(adapter, nullptr);

    std::vector<uint8_t> b;
    hbxos::MiniportIoControlResult r;
    ASSERT_TRUE(sim.machine().runGuarded([&] { r = topology(*adapter, volume, 4096, &b); }));
    ASSERT_TRUE(r.completed());
    ASSERT_EQ(SRB_STATUS(r.srbStatus), SRB_STATUS_SUCCESS);
    // Header {space, bytes used, controllers}: the two members' controllers, one device each.
    EXPECT_EQ(u32(b, kHeader), 56u);
    ASSERT_EQ(u32(b, kHeader + 8), 2u);
    std::vector<std::pair<uint32_t, uint32_t>> devices;  // id, the field at entry offset 4
    for (uint32_t c = 0; c < 2; ++c) {
        const size_t header = kHeader + 16 + 40 * c;
        const uint32_t count = u32(b, header + 16), size = u32(b, header + 20), first = u32(b, header + 24);
        EXPECT_EQ(count, 1u);
        for (uint32_t d = 0; d < count; ++d) {
            const size_t at = header + first + size_t{d} * size;  // offsets count from the controller's header
            devices.emplace_back(u32(b, at), u32(b, at + 4));
        }
    }
    const auto idOf = [](hbxos::UnitAddress a) { return uint32_t{a.path} << 16 | uint32_t{a.target} << 8 | a.lun; };
    // The field a cache device is marked in holds the device's kind otherwise (4, an NVMe drive).
    EXPECT_EQ(devices, (std::vector<std::pair<uint32_t, uint32_t>>{{idOf(fast), 1}, {idOf(slow), 4}}))
        << "fast " << idOf(fast) << " slow " << idOf(slow);

    // A buffer too short for the report header is refused without a byte written into it; a
    // report space a member cannot fill fails the request; one too short for the merged report
    // is refused once both members have answered.
    struct Short {
        uint32_t bytes;
        UCHAR status;
    } shorts[] = {{80, SRB_STATUS_INVALID_REQUEST}, {120, SRB_STATUS_ERROR}, {400, SRB_STATUS_INVALID_REQUEST}};
    for (const Short& c : shorts) {
        SCOPED_TRACE(c.bytes);
        ASSERT_TRUE(sim.machine().runGuarded([&] { r = topology(*adapter, volume, c.bytes, &b); }));
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(SRB_STATUS(r.srbStatus), c.status);
        if (c.bytes < 84) {
            EXPECT_EQ(std::vector<uint8_t>(b.begin() + kHeader, b.end()), std::vector<uint8_t>(c.bytes - kHeader, 0xA5));
        }
    }
    // The refused requests gave the SRB back whole: the next report is answered as the first.
    ASSERT_TRUE(sim.machine().runGuarded([&] { r = topology(*adapter, volume, 4096, &b); }));
    EXPECT_EQ(SRB_STATUS(r.srbStatus), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

// CSMI GET_RAID_CONFIG while the accelerated volume hides its members: set 0 is the volume with
// its two drives, the RAID port layer's own sets follow it, and a buffer too small for the
// largest set is refused with the size it needs said by the return code.
TEST_F(AccelTopologyTest, RaidConfigurationShowsTheVolumeAsSetZeroAndTheRaidSetsAfterIt) {
    ASSERT_EQ(hbxsim("raid create --name Data --level 1 --drives plain0,plain1 --strip 64").exit, 0);
    json created = document("accel create --fast fast0 --slow slow0 --region-start 4096 --region-mib 4");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    // Once created, every later boot shows the volume at its own address.
    const json listed = document("accel list");
    ASSERT_TRUE(listed["accelerated"].is_object()) << listed.dump(2);
    const hbxos::UnitAddress volume = addressOf(listed["accelerated"]["unit"].get<std::string>());
    const uint64_t blocks = created["accelerated"]["blocks"].get<uint64_t>();

    hbxsim::SimMachine::Options o;
    o.stateDir = dir;
    hbxsim::SimMachine sim(hbxsim::MachineDescription::parse(kModuleMachine, "test"), o);
    ASSERT_TRUE(sim.loadDriver()) << problemsOf(sim);
    sim.machine().runUntilIdle(sim.machine().now() + 10 * 10'000'000ll);
    hbxos::StorPortAdapter* adapter = sim.driverAdapter();
    ASSERT_NE(adapter, nullptr);

    struct Case {
        uint32_t index, bytes;
        UCHAR status;
        uint32_t returnCode;
    } cases[] = {{0, 28 + 600, SRB_STATUS_SUCCESS, 0},
                 {1, 28 + 600, SRB_STATUS_SUCCESS, 0},
                 {2, 28 + 600, SRB_STATUS_SUCCESS, 1000},
                 {0, 200, SRB_STATUS_DATA_OVERRUN, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "set " << c.index << ", " << c.bytes << " bytes");
        std::vector<uint8_t> b(c.bytes, 0);
        const uint32_t headerLength = kHeader, code = 11, length = c.bytes - kHeader;
        std::memcpy(b.data(), &headerLength, 4);
        std::memcpy(b.data() + 4, "CSMIARY", 8);
        std::memcpy(b.data() + 16, &code, 4);
        std::memcpy(b.data() + 24, &length, 4);
        std::memcpy(b.data() + 28, &c.index, 4);
        hbxos::MiniportIoControlRequest r;
        r.address = volume;
        r.buffer = b.data();
        r.inputLength = c.bytes;
        r.outputLength = c.bytes;
        hbxos::MiniportIoControlResult result;
        ASSERT_TRUE(sim.machine().runGuarded([&] { result = hbxos::sendMiniportIoControl(*adapter, r); }));
        ASSERT_TRUE(result.completed());
        EXPECT_EQ(SRB_STATUS(result.srbStatus), c.status);
        EXPECT_EQ(u32(b, 20), c.returnCode);
        if (c.status != SRB_STATUS_SUCCESS || c.returnCode != 0) continue;
        EXPECT_EQ(u32(b, 28), c.index);
        const std::string name(reinterpret_cast<const char*>(b.data() + 44), 4);
        if (c.index == 0) {
            EXPECT_EQ(u32(b, 32), blocks / 2048) << "capacity in MiB";
            EXPECT_EQ(b[40], 0xFF);
            EXPECT_EQ(b[43], 2);
            const std::string fastSerial(reinterpret_cast<const char*>(b.data() + 64 + 48), 11);
            const std::string slowSerial(reinterpret_cast<const char*>(b.data() + 64 + 136 + 48), 11);
            EXPECT_EQ(b[64 + 105], 10) << "the fast member's usage";
            EXPECT_EQ(b[64 + 136 + 105], 11) << "the slow member's usage";
            EXPECT_NE(fastSerial, slowSerial);
            EXPECT_NE(fastSerial, std::string(11, '\0'));
        } else {
            EXPECT_EQ(name, "Data");
            EXPECT_EQ(b[40], 2) << "RAID 1";
            EXPECT_EQ(b[43], 2);
        }
    }
    EXPECT_TRUE(sim.shutdown()) << problemsOf(sim);
}

}  // namespace
