// The volume port's own scan of the units below it and the volumes it builds
// from them, under the stand-in StorPort over the scripted lower layer.
#include <gtest/gtest.h>

#include <set>

#include "nt/scsi.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/ConcatenationMetadata.h"
#include "volport/Volume.h"

namespace {

using volporttest::VolPortTest;
using namespace volporttest;
using volport::PhysicalUnit;

constexpr int64_t kMs = 10'000;  // 100 ns units

// The script keeps its REPORT LUNS settings and times per target, under the key of LUN 0.
ULONG targetKey(UCHAR p, UCHAR t) { return UnitAddressKey::make(p, t, 0).value(); }

// The units StorPort has enumerated, in its own order. Tests compare this with the port's maps,
// since a unit can be known to the port and still not be shown.
std::vector<hbxos::UnitAddress> shown(StorPortAdapter& a) {
    std::vector<hbxos::UnitAddress> out;
    for (const auto& u : a.units()) out.push_back(u.address);
    return out;
}

// Walks the port's own unit map, hidden units included, where shown() sees StorPort's list. A set
// makes the order of the map irrelevant.
std::set<UCHAR> lunsAt(VolPort* vp, UCHAR p, UCHAR t) {
    std::set<UCHAR> out;
    for (AddressMap::Entry* e = vp->unitMap.begin(); e != vp->unitMap.end(); ++e) {
        if (e->key.path == p && e->key.target == t) out.insert(e->key.lun);
    }
    return out;
}

// Raises the notification as the lower layer would, so the adapter has to be started first. The
// scan runs later, when the test lets the machine's time pass.
void busChange(UCHAR path = 0) { VolPortNotification(BusChangeDetected, scripted::script().lowerExtension, ULONG{path}); }

// ---------------------------------------------------------------- the target scan

TEST_F(VolPortTest, LunsZeroAndTwoRemoveUnitOneWithOneBusChangeAndItsPowerEntry) {
    scripted::script().luns = 4;
    addUnit(0, 1, 0);
    addUnit(0, 1, 1);
    addUnit(0, 1, 2);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    ASSERT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}));
    // The lower layer registers LUN 1 for power management before the unit goes, so that there is
    // a registration to clear.
    STOR_ADDRESS_BTL8 one = makeBtl8Address(0, 1, 1);
    STOR_POFX_DEVICE device{};
    ASSERT_EQ(volPortInitializePoFxPower(scripted::script().lowerExtension, reinterpret_cast<STOR_ADDRESS*>(&one),
                                         &device, nullptr),
              STOR_STATUS_SUCCESS);
    // Plain pointers that hold no reference; they serve only to show later that the surviving
    // units were not built anew.
    PhysicalUnit* zero = vp->findUnit(UnitAddressKey::make(0, 1, 0)).get();
    PhysicalUnit* two = vp->findUnit(UnitAddressKey::make(0, 1, 2)).get();
    // Two counters, because a rebuild of the volumes and a report to StorPort are separate steps:
    // the first scan below raises both, the second only constructions.
    const ULONG busChanges = vp->busChanges;
    const ULONG constructions = vp->constructions;

    // Removing the unit from the script is silent; the port learns of it through the scan that the
    // bus change starts.
    scripted::script().units.erase(UnitAddressKey::make(0, 1, 1).value());
    busChange();
    settle(a);
    EXPECT_EQ(lunsAt(vp, 0, 1), (std::set<UCHAR>{0, 2}));
    EXPECT_EQ(vp->findUnit(UnitAddressKey::make(0, 1, 0)), zero);  // the others are the same records
    EXPECT_EQ(vp->findUnit(UnitAddressKey::make(0, 1, 2)), two);
    EXPECT_EQ(vp->findVolume(UnitAddressKey::make(0, 1, 1)), nullptr);
    EXPECT_EQ(vp->constructions, constructions + 1);
    EXPECT_EQ(vp->busChanges, busChanges + 1);
    EXPECT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}, {0, 1, 2}}));
    volport::UnitPowerTable::Entry entry{};
    // The lookup still succeeds: the table keeps its entry for the address, and only the
    // registration is cleared.
    ASSERT_TRUE(vp->powerTable.lookup(UnitAddressKey::make(0, 1, 1), &entry));
    EXPECT_EQ(entry.registered, 0);

    // The same units again: the volumes are rebuilt, StorPort is not bothered.
    busChange();
    settle(a);
    EXPECT_EQ(vp->constructions, constructions + 2);
    EXPECT_EQ(vp->busChanges, busChanges + 1);
    removeAdapter(a);
}

// Three BUSY answers mean four requests with three waits between them, so the time from the first
// to the fourth is the sum of the waits.
TEST_F(VolPortTest, ATargetBusyThreeTimesIsScannedAbout45MsLater) {
    addUnit(0, 1, 0);
    scripted::script().reportLunsBusy[targetKey(0, 1)] = 3;
    StorPortAdapter& a = startAdapter();
    std::vector<int64_t> at;
    // The log holds the requests to every target in order of time; only those to 0:1 count here.
    for (const auto& [key, when] : scripted::script().reportLunsAt) {
        if (key == targetKey(0, 1)) at.push_back(when);
    }
    // The scan's own four come first; StorPort's enumeration asks only once the adapter is Ready.
    // The timer list reads a clock that ticks every 15.6 ms: one tick of slack.
    ASSERT_GE(at.size(), 4u);
    EXPECT_GE(at[3] - at[0], 45 * kMs);
    // In 100 ns units: 450,000 for the waits, 156,250 for one clock tick and 10,000 for 1 ms of
    // margin, so less than 61.625 ms.
    EXPECT_LT(at[3] - at[0], 45 * kMs + 15'625 * 10 + kMs);
    EXPECT_NE(port(a)->findVolume(UnitAddressKey::make(0, 1, 0)), nullptr);
    removeAdapter(a);
}

// A target that never stops answering BUSY must not hold up the others: its retries run out, its
// units go, and the scan finishes with the rest.
TEST_F(VolPortTest, ATargetBusyForEverIsTakenAsFailedAndTheAdapterBecomesReady) {
    addUnit(0, 1, 0);
    addUnit(0, 2, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    ASSERT_NE(vp->findUnit(UnitAddressKey::make(0, 2, 0)), nullptr);
    const ULONG busChanges = vp->busChanges;
    scripted::script().reportLunsAt.clear();
    // A negative count never runs out, unlike the 3 of the test above.
    scripted::script().reportLunsBusy[targetKey(0, 2)] = -1;
    const int64_t start = machine.now();
    busChange();
    // Stops at the moment the adapter is Ready instead of settling. That gives the length of the
    // scan, and the log is read before StorPort's own enumeration can add requests to it.
    machine.runUntil([&] { return vp->isReady(); }, 10'000 * kMs);
    ASSERT_TRUE(vp->isReady());
    EXPECT_LT(machine.now() - start, 2'000 * kMs);
    size_t asked = 0;
    // Each comparison adds 0 or 1; the total has to be the first request plus all its retries.
    for (const auto& entry : scripted::script().reportLunsAt) asked += entry.first == targetKey(0, 2);
    EXPECT_EQ(asked, 1 + volport::kReportLunsBusyRetries);
    EXPECT_EQ(vp->findUnit(UnitAddressKey::make(0, 2, 0)), nullptr);  // a failed target's units go
    EXPECT_NE(vp->findVolume(UnitAddressKey::make(0, 1, 0)), nullptr);
    settle(a);
    EXPECT_EQ(vp->busChanges, busChanges + 1);
    EXPECT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}}));
    // The other disk carries I/O again.
    Srb read(machine, 512);
    read.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    read.srb->TargetId = 1;
    read.srb->CdbLength = 10;
    read.srb->Cdb[0] = SCSIOP_READ;
    // Byte 8 is the low byte of the READ(10) transfer length: one block, which fills the 512-byte
    // buffer.
    read.srb->Cdb[8] = 1;
    EXPECT_EQ(a.submitAndWait(read.srb), SRB_STATUS_SUCCESS);
    removeAdapter(a);
}

// A bus change during a scan is remembered, not run at once. The running round ends, a second
// round follows, and only then are the volumes built, so two notifications give one construction.
TEST_F(VolPortTest, ARescanDuringAScanRestartsAtPathZeroAndBuildsTheVolumesOnce) {
    addUnit(0, 1, 0);
    addUnit(1, 3, 1);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    const ULONG constructions = vp->constructions;
    // Drops the requests of the start, so that the positions in the log below count from the first
    // bus change.
    scripted::script().reportLunsAt.clear();
    busChange();
    busChange(1);  // meets the running scan: only asks for another
    settle(a);
    EXPECT_EQ(vp->constructions, constructions + 1);
    const auto& asked = scripted::script().reportLunsAt;
    // A scan asks each target of each bus once, whether or not a unit is there, so two full rounds
    // give exactly twice this number. The shown units do not change, and StorPort adds no requests
    // of its own.
    const size_t perScan = size_t{scripted::script().buses} * scripted::script().targets;
    ASSERT_EQ(asked.size(), 2 * perScan);
    EXPECT_EQ(asked[perScan].first, targetKey(0, 0));  // the second scan starts from the first path
    EXPECT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}, {1, 3, 1}}));
    removeAdapter(a);
}

TEST_F(VolPortTest, ReportLunsRepliesAreReadOnlyAsFarAsTheyGo) {
    scripted::script().luns = 4;
    addUnit(0, 1, 0);
    addUnit(0, 1, 1);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    // Builds a 255-byte reply: the list length in bytes 0 to 3, four zero bytes, then 8 bytes per
    // LUN with the number in the entry's second byte. With {0, 1} the second entry begins at byte
    // 16 and its LUN is in byte 17. The bytes after the entries keep fill.
    auto list = [](uint32_t declared, std::vector<UCHAR> luns, UCHAR fill = 0) {
        std::vector<uint8_t> reply(255, fill);
        for (int i = 0; i < 8; ++i) reply[i] = 0;
        // The length counts bytes, not entries: 16 declares two LUNs. It is given apart from the
        // list so that a case can claim more than it holds.
        scripted::putBe(reply.data(), declared, 4);
        for (size_t i = 0; i < luns.size(); ++i) {
            // Clears the whole entry first, because fill may be 0xFF and would otherwise remain
            // around the LUN number.
            std::fill(reply.begin() + 8 + 8 * i, reply.begin() + 16 + 8 * i, 0);
            reply[8 + 8 * i + 1] = luns[i];
        }
        return reply;
    };
    // The cases run in this order on one adapter, and each scan starts from the units the previous
    // one left. In the third, 0xFFFFFFF8 plus the 8-byte header wraps to 0 in 32 bits, so the
    // length has to be limited without relying on that sum.
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        std::set<UCHAR> units;
    } cases[] = {
        {"both", list(16, {0, 1}), {0, 1}},
        {"only the second", list(8, {1}), {1}},
        // The disk claims far more than the 255 bytes that came back; the rest of them name
        // LUN 255, which the adapter cannot address.
        {"declares four billion entries", list(0xFFFFFFF8u, {0}, 0xFF), {0}},
        {"a LUN beyond the adapter's limit", list(16, {1, 9}), {1}},
        {"no LUN at all", list(0, {}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply replaces what the script would answer from its units. LUN 0 still exists in
        // the second case, but it goes because the list does not name it.
        scripted::script().reportLunsReply[targetKey(0, 1)] = c.reply;
        busChange();
        settle(a);
        EXPECT_EQ(lunsAt(vp, 0, 1), c.units);
        EXPECT_TRUE(vp->isReady());
    }
    removeAdapter(a);
}

// ---------------------------------------------------------------- the probes

TEST_F(VolPortTest, ProbesFillTheUnitAndLevel0DiscoveryStopsAtTheBytesReceived) {
    // Identify Controller leaves a Locking descriptor, locked, at byte 512 of the reply buffer;
    // a level-0 reply that claims 2000 bytes ends its own descriptors exactly at 512.
    std::vector<uint8_t> identify(4096, 0);
    // Both units return these Identify bytes, so both leave the same stale descriptor behind. The
    // data starts 28 bytes into the buffer, which puts index 484 at byte 512.
    const UCHAR staleLocking[] = {0x00, 0x02, 0x10, 0x0C, 0x14};
    std::copy(std::begin(staleLocking), std::end(staleLocking), identify.begin() + (512 - 28));
    std::vector<uint8_t> longClaim(512, 0);
    scripted::putBe(longClaim.data(), 2000, 4);
    // The descriptors start at byte 48, and each takes 4 bytes plus the length in its last byte.
    // The first ends at 48 + 4 + 252 = 304, the second at 304 + 4 + 204 = 512. A walk that trusted
    // the claimed 2000 bytes would go on into the stale descriptor and report the unit as locked.
    const UCHAR first[] = {0x00, 0x01, 0x10, 252};
    const UCHAR second[] = {0x00, 0x03, 0x10, 204};
    std::copy(std::begin(first), std::end(first), longClaim.begin() + 48);
    std::copy(std::begin(second), std::end(second), longClaim.begin() + 304);
    std::vector<uint8_t> lockedReply(512, 0);
    // Here the claim is true: the descriptor takes 4 + 12 bytes from byte 48 and ends at 64.
    scripted::putBe(lockedReply.data(), 64, 4);
    const UCHAR locking[] = {0x00, 0x02, 0x10, 0x0C, 0x14};
    std::copy(std::begin(locking), std::end(locking), lockedReply.begin() + 48);

    // The two units differ in their level-0 reply. Only the second has a Locking descriptor within
    // the bytes received, so only it may come out locked with its shadow MBR enabled.
    struct Case {
        UCHAR target;
        std::vector<uint8_t> level0;
        UCHAR locked, shadow;
    } cases[] = {{1, longClaim, 0, 0}, {2, lockedReply, 1, 1}};
    for (const Case& c : cases) {
        addUnit(0, c.target, 0);
        scripted::Unit& u = scripted::script().units[UnitAddressKey::make(0, c.target, 0).value()];
        u.nvme = true;
        u.identifyController = identify;
        u.level0 = c.level0;
        u.serial = "SERIAL-" + std::to_string(c.target);
    }
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.target));
        PhysicalUnit* unit = vp->findUnit(UnitAddressKey::make(0, c.target, 0)).get();
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->deviceKind, 0u + volport::DeviceNvme);
        EXPECT_STREQ(unit->identifier, ("SERIAL-" + std::to_string(c.target)).c_str());
        EXPECT_EQ(unit->capacity, 2048u);
        EXPECT_EQ(unit->logicalBlockSize, 512u);
        // Set for both units: a level-0 reply counts as support even when it holds no Locking
        // descriptor.
        EXPECT_EQ(unit->securitySupported, 1);
        EXPECT_EQ(unit->locked, c.locked);
        EXPECT_EQ(unit->shadowMbrEnabled, c.shadow);
        EXPECT_EQ(unit->metadataNotRead, 0);  // read, and found empty
        EXPECT_EQ(unit->kind, PhysicalUnit::KindPassthrough);
    }
    removeAdapter(a);
}

TEST_F(VolPortTest, APoweredDownUnitKeepsItsIdentityWhileItsProbesFail) {
    addUnit(0, 1, 0);
    addUnit(0, 2, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    // 0:1:0 was stopped and powered down; 0:2:0 merely stops answering.
    vp->findVolume(UnitAddressKey::make(0, 1, 0))->started = 0;
    STOR_ADDRESS_BTL8 address = makeBtl8Address(0, 1, 0);
    // The port sees the request for D3 on its way down and can tell from it, at the next scan,
    // that the unit's silence is expected.
    STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 0, StorPowerDeviceD3};
    volport::VolPortUnitControl(vp, ScsiUnitPower, &power);
    // Both units fail their probes in the same way, so the difference below can come only from
    // what the port knows of their power state.
    for (UCHAR t : {1, 2}) scripted::unitAt(0, t, 0)->mode = scripted::Mode::NotPowered;
    busChange();
    settle(a);
    // Target 1 keeps the identifier and the capacity of the first scan; target 2 loses both, but
    // its unit record stays.
    struct Case {
        UCHAR target;
        const char* identifier;
        ULONG64 capacity;
    } cases[] = {{1, "SCR010", 2048}, {2, "", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.target));
        PhysicalUnit* unit = vp->findUnit(UnitAddressKey::make(0, c.target, 0)).get();
        ASSERT_NE(unit, nullptr);
        EXPECT_STREQ(unit->identifier, c.identifier);
        EXPECT_EQ(unit->capacity, c.capacity);
        EXPECT_NE(vp->findVolume(unit->key), nullptr);  // both stay shown
    }
    removeAdapter(a);
}

TEST_F(VolPortTest, AHalfPairStaysHiddenAndAnUnreadableRecordAreaIsReadAgainThenJudgedByTheRestOfTheDisk) {
    addUnit(0, 1, 0);
    // 0:2:0 is the half pair: it carries a record, and the other member is not among the units
    // added here.
    addUnit(0, 2, 0, scripted::Mode::Ram, true);
    addUnit(0, 3, 0);
    addUnit(1, 1, 0);
    scripted::unitAt(0, 3, 0)->unreadableRecord = true;
    // A unit that refuses every read, as a failed RAID volume below does.
    scripted::unitAt(1, 1, 0)->unreadableRecord = true;
    // 1:1:0 fails at block 0 as well as in the record area, while 0:3:0 fails in the record area
    // alone. That one difference decides which of them is shown.
    scripted::unitAt(1, 1, 0)->badBlocks = {0};
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    PhysicalUnit* hidden = vp->findUnit(UnitAddressKey::make(0, 2, 0)).get();
    ASSERT_NE(hidden, nullptr);
    // The record was read, so the unit is hidden for what the record says and not for a read
    // error.
    EXPECT_EQ(hidden->metadataNotRead, 0);
    EXPECT_EQ(hidden->kind, PhysicalUnit::KindHidden);  // its partner may still come
    UCHAR p = 0, t = 2, l = 0;
    EXPECT_EQ(vp->translateUnitAddress(&p, &t, &l), 1u);
    // A record area that never reads: three tries. The disk whose first blocks read is the
    // host's, shown as it is; the one that refuses those too stays hidden.
    for (UCHAR path : {0, 1}) {
        SCOPED_TRACE(int(path));
        const UCHAR target = path == 0 ? 3 : 1;
        PhysicalUnit* unreadable = vp->findUnit(UnitAddressKey::make(path, target, 0)).get();
        ASSERT_NE(unreadable, nullptr);
        EXPECT_EQ(unreadable->metadataNotRead, 1);
        // The script counts the reads of the record area, so this shows that the port tries three
        // times and then stops.
        EXPECT_EQ(scripted::unitAt(path, target, 0)->recordReads, 3u);
        EXPECT_EQ(unreadable->kind, path == 0 ? PhysicalUnit::KindPassthrough : PhysicalUnit::KindHidden);
    }
    EXPECT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}, {0, 3, 0}}));
    removeAdapter(a);
}

// ---------------------------------------------------------------- volumes

TEST_F(VolPortTest, ABootUsageMarksTheMemberBeforeTheLowerLayerHearsOfIt) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    PhysicalUnit* unit = vp->findUnit(UnitAddressKey::make(0, 1, 0)).get();
    // Starts at a value the mark never has: -1 at the end would mean that the lower layer was not
    // called at all.
    int seenMark = -1;
    // The mark is read inside the lower layer's call. After the return it would be set in either
    // order, and the test could not tell which came first.
    scripted::script().onUnitControl = [&](SCSI_UNIT_CONTROL_TYPE type, PVOID) {
        if (type == ScsiUnitUsage) seenMark = unit->bootMark;
    };
    STOR_ADDRESS_BTL8 address = makeBtl8Address(0, 1, 0);
    volport::StorUnitUsage usage{reinterpret_cast<STOR_ADDRESS*>(&address), volport::kUsageTypeBoot, 1};
    EXPECT_EQ(volport::VolPortUnitControl(vp, ScsiUnitUsage, &usage), ScsiUnitControlSuccess);
    EXPECT_EQ(seenMark, 1);
    usage.UsageType = volport::kUsageTypeDumpFile;
    volport::VolPortUnitControl(vp, ScsiUnitUsage, &usage);
    EXPECT_EQ(unit->dumpFileMark, 1);
    // The hook refers to locals of this test, so it is taken out before the adapter is removed.
    scripted::script().onUnitControl = nullptr;
    removeAdapter(a);
}

TEST_F(VolPortTest, ASeparatedVolumeAnswersFromItsIdentityAndSendsTheRestToItsMember) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    PhysicalUnit* unit = vp->findUnit(UnitAddressKey::make(0, 1, 0)).get();
    // The state after a separation is set by hand and the volumes are rebuilt directly, without a
    // scan. The volume then appears at 0:0:0, and the member's own address, 0:1:0, is no longer
    // shown.
    unit->kind = PhysicalUnit::KindAfterSeparation;
    vp->constructVolumes();
    settle(a);
    ASSERT_EQ(vp->acceleratedAddress, UnitAddressKey::make(0, 0, 0));
    volport::Volume* volume = vp->findVolume(UnitAddressKey::make(0, 0, 0)).get();
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(vp->findVolume(UnitAddressKey::make(0, 1, 0)), nullptr);
    EXPECT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 0, 0}}));
    EXPECT_EQ(std::string(a.units()[0].inquiry.VendorId, 5), "Tavix");

    // A unit control reaches the lower layer with the member's address and returns with the caller's.
    STOR_ADDRESS_BTL8 address = makeBtl8Address(0, 0, 0);
    // An address no unit here has, so a hook that never ran cannot pass for the right answer.
    hbxos::UnitAddress seen{0xFF, 0xFF, 0xFF};
    scripted::script().onUnitControl = [&](SCSI_UNIT_CONTROL_TYPE, PVOID parameters) {
        // The first member of the parameters is the pointer to the address, so the hook can read
        // it without knowing the rest of the structure.
        const auto* btl = *static_cast<STOR_ADDRESS_BTL8**>(parameters);
        seen = {btl->Path, btl->Target, btl->Lun};
    };
    STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 0, StorPowerDeviceD0};
    EXPECT_EQ(volport::VolPortUnitControl(vp, ScsiUnitPower, &power), ScsiUnitControlSuccess);
    EXPECT_EQ(seen, (hbxos::UnitAddress{0, 1, 0}));
    // Compares the pointer itself: the member's address is put in only for the call below, and the
    // caller's structure must come back as it was.
    EXPECT_EQ(power.Address, reinterpret_cast<STOR_ADDRESS*>(&address));
    scripted::script().onUnitControl = nullptr;

    // READ CAPACITY(16) from the volume's own fields; a read goes to the member.
    Srb capacity(machine, 32);
    capacity.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    capacity.srb->CdbLength = 16;
    capacity.srb->Cdb[0] = SCSIOP_READ_CAPACITY16;
    // 0x10 is the service action that makes this READ CAPACITY(16), and byte 13 is the low byte of
    // the allocation length, the 32 bytes of the buffer.
    capacity.srb->Cdb[1] = 0x10;
    capacity.srb->Cdb[13] = 32;
    const size_t callsBefore = scripted::script().calls.size();
    EXPECT_EQ(a.submitAndWait(capacity.srb), SRB_STATUS_SUCCESS);
    // The reply is big-endian and gives the last block, not the count: 2048 blocks give 2047. The
    // block length follows at byte 8.
    EXPECT_EQ(scripted::be(capacity.buffer, 8), 2047u);
    EXPECT_EQ(scripted::be(capacity.buffer + 8, 4), 512u);
    // No new call below: the volume answered by itself. The read that follows adds exactly one,
    // addressed to target 1.
    EXPECT_EQ(scripted::script().calls.size(), callsBefore);
    Srb read(machine, 512);
    read.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    read.srb->CdbLength = 10;
    read.srb->Cdb[0] = SCSIOP_READ;
    read.srb->Cdb[8] = 1;
    EXPECT_EQ(a.submitAndWait(read.srb), SRB_STATUS_SUCCESS);
    ASSERT_EQ(scripted::script().calls.size(), callsBefore + 1);
    EXPECT_EQ(scripted::script().calls.back().target, 1);
    EXPECT_EQ(read.srb->TargetId, 0);  // the volume's address is back
    removeAdapter(a);
}

TEST(VolumeIdentityTest, ModelTextsFromTheSlowMember) {
    constexpr ULONG64 kGiB = 1ull << 30;
    // The first three rows have a known module id and show a nominal size: 465 GiB becomes 512GB,
    // 1862 GiB 2TB and 200 GiB 256GB. The others show the measured size in powers of 1024: 1536
    // GiB is 1.5TB, 500,000,000,000 bytes are 465.66 GiB and become 466GB, and 64 GiB plus 512 MiB
    // is 64.5GB.
    struct Case {
        ULONG64 bytes;
        ULONG media;
        USHORT deviceId;
        const char* model;
    } cases[] = {
        {465 * kGiB, volport::MediaNonRotating, volport::kHybridModuleFirstId, "Nuvell K31 with SSD 512GB"},
        {1862 * kGiB, volport::MediaNonRotating, volport::kHybridModuleFirstId, "Nuvell K31 with SSD 2TB"},
        {200 * kGiB, volport::MediaHybrid, volport::kHybridModuleSecondId, "Nuvell K32 with SSHD 256GB"},
        {1536 * kGiB, volport::MediaRotating, 0x1234, "Nuvell+1.5TBHDD"},
        {500'000'000'000ull, volport::MediaNonRotating, 0x1234, "Nuvell+466GBSSD"},
        {64 * kGiB + 512 * (1ull << 20), volport::MediaHybrid, 0x1234, "Nuvell+64.5GBSSHD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // Neither unit has a port, so the identity has to come from the fields set here and the
        // address alone.
        volport::PhysicalUnit slow(nullptr, UnitAddressKey::make(0, 1, 0));
        slow.logicalBlockSize = 512;
        slow.capacity = c.bytes / 512;
        slow.mediaType = c.media;
        slow.pciDeviceId = c.deviceId;
        volport::PhysicalUnit shown(nullptr, UnitAddressKey::make(0, 0, 0));
        shown.buildIdentity(slow);
        EXPECT_STREQ(shown.model, c.model);
        EXPECT_STREQ(shown.identifier, "Nuvell_0000");
        EXPECT_STREQ(shown.vendor, "Tavix");
        EXPECT_STREQ(shown.product, "Nuvell_0000");
        EXPECT_STREQ(shown.revision, "21.0");
        EXPECT_EQ(shown.logicalBlockSize, 512u);
        // In SCSI a rotation rate of 1 means a medium that does not rotate. It is expected in
        // every row, also where the slow member is a rotating disk.
        EXPECT_EQ(shown.rotationRate, 1u);
    }
}

TEST(ConcatenationMetadataTest, AreaPlacement) {
    // The area takes 4096 bytes: 8 blocks of 512 or one of 4096, and none where a block is larger.
    // Its place is the capacity less those blocks, rounded down to a multiple of 16: 1,000,000 - 8
    // = 999,992 gives 999,984, and 256 - 1 = 255 gives 240.
    struct Case {
        ULONG64 capacity;
        ULONG blockSize;
        ULONG blocks;
        ULONG64 lba;
    } cases[] = {
        {1'000'000, 512, 8, 999'984},
        {256, 4096, 1, 240},
        {1'000'008, 0, 0, 1'000'000},  // unknown block size: the capacity, rounded down
        {1'000'008, 8192, 0, 1'000'000},
        {4, 512, 8, 0},  // smaller than the area
    };
    for (const Case& c : cases) {
        EXPECT_EQ(volport::metadataBlocks(c.blockSize), c.blocks);
        // In the last row 4 - 8 would wrap to a huge unsigned number, so a disk smaller than the
        // area has to give 0.
        EXPECT_EQ(volport::metadataLba(c.capacity, c.blockSize), c.lba);
    }
}

}  // namespace
