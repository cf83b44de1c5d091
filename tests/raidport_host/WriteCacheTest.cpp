// The write cache of a RAID volume as the host sets it: MODE SELECT of the
// caching page reaches the engine, every member is told to turn its cache on
// or off, MODE SENSE reports what was set, and the setting is still there
// after the adapter starts again over the same members.
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "tests/raidport_host/HostFixture.h"
#include "tests/common/KernelStackCall.h"

namespace {

using namespace hosttest;

constexpr ULONG64 kPerMember = 1u << 12;

class WriteCacheTest : public HostTest {
protected:
    void SetUp() override {
        a = &boot({{"Stripe", 0, kPerMember}});
        t = target("Stripe");
        ASSERT_NE(t, nullptr);
    }

    // The adapter goes and comes back over the same members and their metadata.
    void restart() {
        shutDown(*a);
        Members::reset();
        EXPECT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources resources;
        resources.deviceId = contexttest::kRemapDevice;
        resources.bus = contexttest::kBus;
        resources.slot = contexttest::kSlot;
        StorPortAdapter& next = hbxos::StorPort::current().addDevice(resources);
        ASSERT_TRUE(next.start());
        adapter = a = &next;
        machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                         60 * 10'000'000ll);
        settle(next);
        t = target("Stripe");
        ASSERT_NE(t, nullptr);
    }

    // MODE SELECT of the caching page with WCE as given, in the 6- or 10-byte form.
    Reply select(bool six, bool enable) {
        const ULONG header = six ? 4 : 8;
        std::vector<UCHAR> list(header + 20, 0);
        list[header] = 0x08;
        list[header + 1] = 18;
        list[header + 2] = enable ? 0x04 : 0;
        const UCHAR n = static_cast<UCHAR>(list.size());
        std::vector<UCHAR> cdb = six ? std::vector<UCHAR>{0x15, 0x10, 0, 0, n, 0}
                                     : std::vector<UCHAR>{0x55, 0x10, 0, 0, 0, 0, 0, 0, n, 0};
        return scsi(*a, t, cdb, 0, list);
    }
    // The current WCE of the caching page, or -1 when MODE SENSE failed.
    int sensed(bool six) {
        std::vector<UCHAR> cdb = six ? std::vector<UCHAR>{0x1A, 0, 0x08, 0, 255, 0}
                                     : std::vector<UCHAR>{0x5A, 0, 0x08, 0, 0, 0, 0, 0, 255, 0};
        Reply r = scsi(*a, t, cdb, 255);
        const size_t page = six ? 4 : 8;
        if (r.status != SRB_STATUS_SUCCESS || r.data.size() < page + 3 || r.data[page] != 0x88) return -1;
        return (r.data[page + 2] & 0x04) != 0 ? 1 : 0;
    }
    std::vector<UCHAR> memberCacheCommands() const {
        std::vector<UCHAR> out;
        for (const auto& r : Members::log) {
            if (r.command == QobIoCmd::WriteCacheOn || r.command == QobIoCmd::WriteCacheOff) out.push_back(r.command);
        }
        return out;
    }
    std::vector<bool> memberCachesDisabled() {
        std::vector<bool> out;
        for (const auto& d : members) {
            Disk* disk = nullptr;
            for (LONG i = 0; i < raid()->qob->diskTable.usedCount; ++i) {
                Disk* candidate = raid()->qob->diskTable.slots[i];
                if (raid()->qob->diskTable.inUse(i) && candidate->device == d.get()) disk = candidate;
            }
            EXPECT_NE(disk, nullptr);
            out.push_back(disk != nullptr && (disk->flags & DiskFlag::WriteCacheDisabled) != 0);
        }
        return out;
    }

    StorPortAdapter* a = nullptr;
    raidport::RaidTarget* t = nullptr;
};

TEST_F(WriteCacheTest, ModeSelectTurnsEveryMembersCacheAndModeSenseReportsIt) {
    struct Row {
        const char* name;
        bool six;
        bool enable;
    };
    const Row rows[] = {
        {"MODE SELECT(6) off", true, false},
        {"MODE SELECT(6) on", true, true},
        {"MODE SELECT(10) off", false, false},
        {"MODE SELECT(10) on", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Members::log.clear();
        Reply r = select(row.six, row.enable);
        EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.length, 0u);
        const UCHAR command = row.enable ? QobIoCmd::WriteCacheOn : QobIoCmd::WriteCacheOff;
        EXPECT_EQ(memberCacheCommands(), (std::vector<UCHAR>{command, command}));
        EXPECT_EQ(memberCachesDisabled(), (std::vector<bool>{!row.enable, !row.enable}));
        EXPECT_EQ(sensed(true), row.enable ? 1 : 0);
        EXPECT_EQ(sensed(false), row.enable ? 1 : 0);
    }
}

TEST_F(WriteCacheTest, TheSettingOutlivesARestartOverTheSameMembers) {
    ASSERT_EQ(select(true, false).status, SRB_STATUS_SUCCESS);
    restart();
    EXPECT_EQ(sensed(true), 0);
    EXPECT_EQ(memberCachesDisabled(), (std::vector<bool>{true, true}));
    ASSERT_EQ(select(false, true).status, SRB_STATUS_SUCCESS);
    restart();
    EXPECT_EQ(sensed(false), 1);
    EXPECT_EQ(memberCachesDisabled(), (std::vector<bool>{false, false}));
}

// A volume whose configuration keeps the host's write cache on cannot have
// it turned off: the host hears so, and no member is touched.
TEST_F(WriteCacheTest, ACacheTheVolumeKeepsOnCannotBeTurnedOff) {
    RaidDev* dev = volume("Stripe");
    ASSERT_NE(dev, nullptr);
    dev->config->flags |= CfgRaidDevFlag::HostWriteCache;
    Members::log.clear();
    Reply off = select(true, false);
    EXPECT_EQ(off.status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(off.key(), SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(off.asc(), 0x26);
    EXPECT_EQ(select(true, true).status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(memberCacheCommands().empty());
    EXPECT_EQ(sensed(true), 1);
    EXPECT_EQ(memberCachesDisabled(), (std::vector<bool>{false, false}));
}

}  // namespace
