// A member that refuses trims: the host's UNMAP fails, since the range is not
// unmapped everywhere, but the refusal of an optional command is no mark
// against the disk. Were it counted as an I/O error, a few refused trims
// would make the next ordinary read error fail the member and with it a
// striped volume.
#include "raid/engine/Disk.h"
#include "raid/volume/RaidDev.h"
#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;

constexpr USHORT kTrim = 0x1000;
constexpr ULONG64 kPerMember = 1u << 12;

class TrimRefusalTest : public HostTest {
protected:
    void SetUp() override {
        memberCapabilities = kTrim;
        a = &boot({{"Stripe", 0, kPerMember}});
        raid()->qob->featureFlagC = 1;
        t = target("Stripe");
        ASSERT_NE(t, nullptr);
    }
    std::vector<Disk*> memberDisks() {
        std::vector<Disk*> out;
        for (const auto& d : members) {
            for (LONG i = 0; i < raid()->qob->diskTable.usedCount; ++i) {
                Disk* candidate = raid()->qob->diskTable.slots[i];
                if (raid()->qob->diskTable.inUse(i) && candidate->device == d.get()) out.push_back(candidate);
            }
        }
        return out;
    }
    StorPortAdapter* a = nullptr;
    raidport::RaidTarget* t = nullptr;
};

TEST_F(TrimRefusalTest, RefusedTrimsFailTheUnmapButNeverTheDisk) {
    const std::vector<UCHAR> list = unmapList({{0, 8}, {128, 8}});
    Members::failDetail = QobIoDetail::Generic;  // what ILLEGAL REQUEST becomes on the way back
    Members::failCommand = QobIoCmd::TrimDescrpt;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        Reply r = scsi(*a, t, unmapCdb(list.size()), 0, list);
        EXPECT_NE(r.status & 0x3F, SRB_STATUS_SUCCESS) << "the range was not unmapped on every member";
    }
    const std::vector<Disk*> disks = memberDisks();
    ASSERT_EQ(disks.size(), 2u);
    for (const Disk* d : disks) {
        EXPECT_EQ(d->errorCount, 0);
        EXPECT_EQ(d->flags & DiskFlag::Failed, 0u);
    }
    // One ordinary read error afterwards fails that read only.
    Members::failCommand = QobIoCmd::Read;
    EXPECT_NE(scsi(*a, t, cdb10(0x28, 0, 8), 8 * 512).status, SRB_STATUS_SUCCESS);
    Members::reset();
    EXPECT_EQ(scsi(*a, t, cdb10(0x28, 0, 256), 256 * 512).status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(volume("Stripe")->getVolumeState(), 0);
    for (const Disk* d : disks) EXPECT_EQ(d->flags & DiskFlag::Failed, 0u);
}

}  // namespace
