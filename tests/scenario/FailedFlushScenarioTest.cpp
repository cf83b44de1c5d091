// Drives whose medium refuses what the host sends, on the default machine
// with a RAID 0 volume over two of its drives: the class layer's SYNCHRONIZE
// CACHE to the volume, or to a drive as a pass-through disk, and a write to
// either, come back failed with CHECK CONDITION, never GOOD; once the drive
// takes them again they succeed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hw/media/BlockStore.h"
#include "os/classdisk/ClassDisk.h"
#include "sim/RaidFactory.h"
#include "sim/SimMachine.h"
#include "sim/SimStateTest.h"

using hbxsim::MachineDescription;
using hbxsim::SimMachine;

namespace {

class FailedFlushScenario : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        {
            SimMachine factory(MachineDescription::builtIn(), options());
            hbxsim::RaidCreateRequest request;
            request.name = "V0";
            request.level = 0;
            request.drives = {"nvme2", "nvme3"};
            request.stripKiB = 64;
            hbxsim::RaidFactory::create(factory, request);
            ASSERT_TRUE(factory.shutdown()) << problemsOf(factory);
        }
        sim = std::make_unique<SimMachine>(MachineDescription::builtIn(), options());
        ASSERT_TRUE(sim->loadDriver()) << problemsOf(*sim);
        ASSERT_TRUE(sim->inspectDisks()) << problemsOf(*sim);
    }

    // A pass-through disk by its drive's name, or the volume by its name.
    hbxos::ClassDisk* disk(const std::string& name) {
        if (sim->disks() == nullptr) return nullptr;
        const hbxsim::DiskInfo* d = sim->disks()->find(name);
        for (const auto& v : sim->disks()->view().disks) {
            if (d == nullptr && v.vendor == "Tavix" && v.product == name) d = &v;
        }
        return d != nullptr ? sim->disks()->classDisk(*d) : nullptr;
    }

    std::unique_ptr<SimMachine> sim;
};

struct Case {
    const char* disk;   // what the class layer sends to
    const char* drive;  // the drive whose medium refuses
    hbxhw::media::OpKind refused;
};

TEST_F(FailedFlushScenario, WhatTheMediumRefusedIsNeverAnsweredGood) {
    using hbxhw::media::OpKind;
    const Case cases[] = {
        {"V0", "nvme3", OpKind::Flush}, {"V0", "nvme2", OpKind::Flush}, {"nvme0", "nvme0", OpKind::Flush},
        {"V0", "nvme2", OpKind::Write}, {"nvme1", "nvme1", OpKind::Write},
    };
    std::vector<uint8_t> data(128 << 10, 0x5A);
    const uint32_t bytes = static_cast<uint32_t>(data.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.disk) + " over " + c.drive + (c.refused == OpKind::Flush ? ", flush" : ", write"));
        hbxos::ClassDisk* d = disk(c.disk);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->write(0, data.data(), bytes));
        hbxhw::media::CommandFaultRule rule;
        rule.kind = c.refused;
        rule.times = 0;
        auto& faults = sim->store(c.drive).commandFaults();
        const uint64_t id = faults.arm(rule);
        if (c.refused == OpKind::Flush) {
            EXPECT_FALSE(d->flush());
            const uint8_t cdb[10] = {0x35};
            const auto r = d->passThrough(cdb, 10, hbxos::ClassDisk::Direction::None, nullptr, 0);
            ASSERT_TRUE(r.completed);
            EXPECT_EQ(r.srbStatus & 0x3F, SRB_STATUS_ERROR);
            EXPECT_EQ(r.scsiStatus, SCSISTAT_CHECK_CONDITION);
            ASSERT_GT(r.sense.size(), 2u);
            EXPECT_EQ(r.sense[2] & 0x0F, SCSI_SENSE_MEDIUM_ERROR);
        } else {
            EXPECT_FALSE(d->write(0, data.data(), bytes));
            EXPECT_EQ(SRB_STATUS(d->lastStatus), SRB_STATUS_ERROR);
        }
        faults.disarm(id);
        EXPECT_TRUE(d->write(0, data.data(), bytes));
        EXPECT_TRUE(d->flush());
    }
}

}  // namespace
