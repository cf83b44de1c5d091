// A RAID 0 volume grown under the real RAID port layer while one of its
// writes is still at the members: the change waits for the write, which
// completes once with its data. The layer keeps its target and the bounds it
// enumerated until the next enumeration: the host goes on reading what the
// volume held, nothing is written beyond the size it was given, and no
// target is left behind.
#include <algorithm>
#include <cstring>

#include "os/kernel/MachineImpl.h"
#include "platform/Pool.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;

constexpr ULONG kPrepareMigration = 9;
constexpr ULONG kStartMigration = 10;
constexpr ULONG64 kOldSize = 32768;
constexpr ULONG kNewMb = 100;
constexpr ULONG64 kNewSize = kNewMb * 2048ull;

class GrowthUnderPortTest : public HostTest {
protected:
    size_t liveTargets() {
        const uint32_t tag = makePoolTag("trgt");
        const auto& live = machine.impl().live;
        return static_cast<size_t>(std::count_if(live.begin(), live.end(), [&](const auto& entry) {
            return entry.second.kind == hbxos::Allocation::Kind::Pool && entry.second.tag == tag;
        }));
    }

    // The requests as management makes them, posted to the engine's worker.
    static void growRequest(void* engine, ULONG_PTR type) {
        RaidCfgMgr& m = *static_cast<RaidQob*>(engine)->raidCfgMgr;
        CfgRaidDev* scratch = m.scratchRaidDev();
        if (scratch == nullptr) return;
        std::memset(scratch->name, 0, sizeof(scratch->name));
        std::memcpy(scratch->name, "Stripe", 6);
        m.raidLevel = 0;
        m.domainCount = 1;
        m.stripKb = 64;
        m.sizeMb = kNewMb;
        m.requestArrayIndex = 0;
        m.lastResult = ConfigResult::Ok;
        m.triggerResetConfig(static_cast<ULONG>(type));
    }
    ConfigResult request(ULONG type) {
        RaidQob* engine = raid()->engine();
        engine->eventQueue().post(QobEvent{&growRequest, engine, type});
        machine.runUntil([] { return false; }, 20'000'000);
        return engine->raidCfgMgr->lastResult;
    }
    Reply readCapacity(StorPortAdapter& a) { return scsi(a, target("Stripe"), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8); }
    static ULONG64 lastLba(const Reply& r) {
        return r.data.size() < 4 ? 0
                                 : (ULONG64(r.data[0]) << 24 | ULONG64(r.data[1]) << 16 | ULONG64(r.data[2]) << 8 |
                                    ULONG64(r.data[3]));
    }
};

TEST_F(GrowthUnderPortTest, AWriteInFlightEndsFirstAndTheHostKeepsItsBoundsUntilTheNextEnumeration) {
    StorPortAdapter& a = boot({{"Stripe", 0, 16384}});
    ASSERT_EQ(lastLba(readCapacity(a)), kOldSize - 1);
    const raidport::RaidportTarget* t = target("Stripe");
    ASSERT_NE(t, nullptr);
    const UnitAddressKey at = t->key;
    const size_t before = liveTargets();

    // A write held at the members while the volume grows.
    Members::park = true;
    Srb s(machine, 4096);
    s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    s.srb->PathId = at.path;
    s.srb->TargetId = at.target;
    s.srb->Lun = at.lun;
    s.srb->TimeOutValue = 30;
    s.srb->SrbFlags = SRB_FLAGS_DATA_OUT;
    s.srb->CdbLength = 10;
    const std::vector<UCHAR> cdb = cdb10(SCSIOP_WRITE, 0, 8);
    std::copy(cdb.begin(), cdb.end(), s.srb->Cdb);
    std::memset(s.buffer, 0x5A, 4096);
    int completions = 0;
    a.submit(s.srb, [&](SCSI_REQUEST_BLOCK*) { ++completions; });
    ASSERT_TRUE(machine.runUntil([] { return !Members::parked.empty(); }, 10'000'000));
    std::vector<QobIoReq*> held;
    held.swap(Members::parked);
    Members::park = false;

    // The change waits for the volume to be quiet: nothing grows under the write.
    ASSERT_EQ(request(kPrepareMigration), ConfigResult::Ok);
    ASSERT_EQ(request(kStartMigration), ConfigResult::Ok);
    RaidDev* dev = raid()->engine()->findRaidDev("Stripe");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->capacity, kOldSize);
    EXPECT_EQ(completions, 0);

    RaidQob* engine = engineGlobals().raidQob;
    for (QobIoReq* request : held) engine->eventQueue().post(QobEvent{&Members::complete, request, 0});
    ASSERT_TRUE(machine.runUntil([&] { return completions != 0 && dev->capacity == kNewSize; }, 100'000'000));
    settle(a);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(s.srb->SrbStatus, SRB_STATUS_SUCCESS);
    const auto first = place(0, 0);
    EXPECT_EQ(memberBlock(first.first, first.second)[0], 0x5A);

    // The layer keeps the target it enumerated, with its bounds, until the
    // next enumeration; the volume goes on serving what it held.
    const raidport::RaidportTarget* kept = target("Stripe");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept, t);
    EXPECT_EQ(lastLba(readCapacity(a)), kOldSize - 1);
    Reply r = scsi(a, kept, cdb10(SCSIOP_READ, 0, 8), 4096);
    if (r.status != SRB_STATUS_SUCCESS) {
        // The engine tells the host once that the capacity changed.
        EXPECT_EQ(r.key(), 0x06) << "unit attention";
        r = scsi(a, kept, cdb10(SCSIOP_READ, 0, 8), 4096);
    }
    EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(r.data.size(), 4096u);
    EXPECT_EQ(r.data[0], 0x5A);
    const Reply beyond = scsi(a, kept, cdb10(SCSIOP_WRITE, ULONG(kOldSize), 8), 0, std::vector<UCHAR>(4096, 0xC3));
    EXPECT_NE(beyond.status, SRB_STATUS_SUCCESS) << "beyond the bounds the host was given";
    EXPECT_EQ(liveTargets(), before) << "the old target went with its last request";
}

}  // namespace
