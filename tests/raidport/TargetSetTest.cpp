// Targets by kind, enumeration, the engine the layer starts and runtime D3,
// on the RAID port layer stacked under the volume port over the scripted
// miniport, with doubles for the devices and the scan below.
#include <gtest/gtest.h>

#include <memory>

#include "nt/powersetting.h"
#include "os/acpi/DsmDouble.h"
#include "os/registry/Registry.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raidport/ReadOnlyTarget.h"
#include "raidport/Targets.h"
#include "tests/raidport/DeviceDouble.h"
#include "tests/raidport/RaidportFixture.h"
#include "metadata/MpbImages.h"
#include "raid/metadata/Mpb.h"

namespace {

using hbxos::DsmDouble;
using hbxos::StorPortAdapter;
using raidport::RaidportTarget;
using raidporttest::DeviceDouble;
using raidporttest::ScannerDouble;

class TargetSetTest : public raidporttest::RaidportTest {
protected:
    ~TargetSetTest() override { raidport::setStartDiskIo(nullptr); }

    // A volume object as the engine hands it over, at the address given.
    RaidDev* volume(UCHAR path, UCHAR target, LONG ordinal, const char* name = "Volume0") {
        if (bareEngine == nullptr) {
            // An engine with no memory of its own: volumes built on it carry no I/O path.
            bareEngine = new (machine.allocateBuffer(sizeof(RaidQob), alignof(RaidQob))) RaidQob(nullptr);
        }
        auto* memory = machine.allocateBuffer(sizeof(RaidDev), alignof(RaidDev));
        auto* raidDev = new (memory) RaidDev(bareEngine, ordinal, nullptr);
        raidDev->path = path;
        raidDev->target = target;
        raidDev->lun = 0;
        std::strncpy(raidDev->name, name, sizeof(raidDev->name) - 1);
        raidDev->capacity = 4096;
        // The identity the engine fixes once it has built a volume.
        raidDev->fixIdentity();
        volumes.push_back(raidDev);
        return raidDev;
    }

    // RAID targets do not serve host reads yet, so the volume port's read of a
    // unit's record fails on them and would keep them hidden; below OS level 3
    // the volume port reads no records and shows every unit it finds.
    void showUnitsWithoutRecords(StorPortAdapter& a) {
        savedOsLevel = port(a)->context->osLevel;
        port(a)->context->osLevel = 2;
    }
    // The context's teardown follows its own OS level: give it back first.
    void removeAdapter(StorPortAdapter& a) {
        if (savedOsLevel >= 0) port(a)->context->osLevel = savedOsLevel;
        raidporttest::RaidportTest::removeAdapter(a);
    }
    LONG savedOsLevel = -1;

    bool raidTarget(RaidDev* raidDev, std::initializer_list<DeviceDouble*> members, bool hidden = false) {
        std::vector<UCHAR> addresses;
        for (DeviceDouble* d : members) addresses.insert(addresses.end(), {d->at.path, d->at.target, d->at.lun});
        host::TargetDescription description{raidDev->capacity, 512, 0x20000};
        return raid()->createRaidTarget(raidDev, &description, static_cast<ULONG>(members.size()), addresses.data(),
                                        hidden, nullptr, nullptr);
    }

    // Lets the layer's deferred calls and StorPort's rescans run.
    void settle() { machine.runUntilIdle(50 * 10'000'000ll); }

    UCHAR reportLunsCount(StorPortAdapter& a, UCHAR path, UCHAR target) {
        Srb s(machine, 256);
        s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        s.srb->PathId = path;
        s.srb->TargetId = target;
        s.srb->CdbLength = 12;
        s.srb->Cdb[0] = SCSIOP_REPORT_LUNS;
        s.srb->Cdb[9] = 255;
        if (a.submitAndWait(s.srb) != SRB_STATUS_SUCCESS) return 0;
        return static_cast<UCHAR>(s.buffer[3] / 8);
    }

    // A volume whose configuration holds the NV cache mode given, as the engine keeps it
    // after loading the metadata or changing the mode (0: off, 3: safe, 5: performance,
    // 9: failed, 10 and 11: disabled for a missing cache device).
    RaidDev* volumeInMode(UCHAR target, LONG ordinal, USHORT mode) {
        RaidDev* raidDev = volume(0, target, ordinal);
        auto* config = new (machine.allocateBuffer(sizeof(CfgRaidDev), alignof(CfgRaidDev))) CfgRaidDev(bareEngine);
        config->cacheMode = mode;
        raidDev->config = config;
        return raidDev;
    }

    std::vector<RaidDev*> volumes;
    RaidQob* bareEngine = nullptr;
};

// ---------------------------------------------------------------- kinds

TEST_F(TargetSetTest, EachTargetKindAnswersItsSlotTable) {
    StorPortAdapter& a = start();
    showUnitsWithoutRecords(a);
    DeviceDouble plain(0, 1, 0), readOnly(0, 2, 0), member1(0, 3, 0), member2(0, 4, 0), former(0, 7, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&plain));
    ASSERT_TRUE(raid()->createReadOnlyPassthroughTarget(&readOnly));
    ASSERT_TRUE(raid()->createPassthroughTarget(&member1));
    ASSERT_TRUE(raid()->createPassthroughTarget(&member2));
    RaidDev* visible = volume(0, 5, 0);
    RaidDev* hidden = volume(0, 6, 1);
    ASSERT_TRUE(raidTarget(visible, {&member1, &member2}));
    ASSERT_TRUE(raidTarget(hidden, {&member1}, true));
    // A disk that left a volume keeps the volume's identity at its address.
    RaidDev* leaving = volume(0, 8, 2, "Leaving");
    former.target = nullptr;
    host::TargetDescription description{100, 512, 0x20000};
    ASSERT_TRUE(raid()->createRaidTarget(leaving, &description, 0, nullptr, false, nullptr, &former));
    raidport::TargetRef leavingTarget = raid()->findTarget(0, 7, 0);
    ASSERT_EQ(former.target, leavingTarget);
    UCHAR keptInquiry[raidport::kInquiryBytes];
    std::memcpy(keptInquiry, leavingTarget->inquiryData(), sizeof(keptInquiry));
    // The old target had no device of its own: the disk becomes pass-through-from-RAID.
    ASSERT_TRUE(raid()->revertToPassthroughTarget(&former, keptInquiry, leavingTarget->deviceIdentity(),
                                                  leavingTarget->unitIdentifier()));

    Srb read(machine, 512), inquiry(machine, 96);
    read.srb->Function = inquiry.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    read.srb->CdbLength = inquiry.srb->CdbLength = 10;
    read.srb->Cdb[0] = SCSIOP_READ;
    inquiry.srb->Cdb[0] = SCSIOP_INQUIRY;
    read.srb->SrbExtension = inquiry.srb->SrbExtension = machine.allocateBuffer(1024);

    struct Case {
        const char* name;
        UCHAR path, target;
        ULONG type;
        bool raidDev, readPasses, inquiryPasses;
        ULONG tag;
        bool device, inquiryKept, identity, unitIdentifier;
        UnitAddressKey member;
        bool ownsMember;
    };
    const UnitAddressKey m1 = member1.at;
    const Case cases[] = {
        {"empty", 0, 9, raidport::RaidportTargetType_EmptyTarget, false, false, false, raidport::DirectPassThrough,
         false, false, false, false, m1, false},
        {"pass-through", 0, 1, raidport::RaidportTargetType_PassthroughTarget, false, true, true,
         raidport::DirectPassThrough, true, false, false, false, m1, false},
        {"read-only", 0, 2, raidport::RaidportTargetType_ReadOnlyPassthroughTarget, false, true, true,
         raidport::DirectPassThrough, true, false, true, false, m1, false},
        {"RAID", 0, 5, raidport::RaidportTargetType_RaidTarget, true, false, false, raidport::DirectPassThrough,
         false, true, true, true, m1, true},
        {"hidden RAID", 0, 6, raidport::RaidportTargetType_HiddenRaidTarget, true, false, false,
         raidport::DirectPassThrough, false, true, true, true, m1, true},
        {"pass-through from RAID", 0, 7, raidport::RaidportTargetType_PassthroughFromRaidTarget, false, true, false,
         raidport::AddressedPassThrough, true, true, true, true, m1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raidport::TargetRef t = raid()->findTarget(c.path, c.target, 0);
        EXPECT_EQ(t->type(), c.type);
        EXPECT_EQ(t->raidDev() != nullptr, c.raidDev);
        EXPECT_EQ(t->isPassThrough(read.srb), c.readPasses);
        EXPECT_EQ(t->isPassThrough(inquiry.srb), c.inquiryPasses);
        raid()->header(read.srb)->tag = 0;
        t->tagSrb(read.srb);
        EXPECT_EQ(raid()->header(read.srb)->tag, c.tag);
        EXPECT_EQ(t->transportDevice() != nullptr, c.device);
        EXPECT_EQ(t->inquiryData() != nullptr, c.inquiryKept);
        EXPECT_EQ(t->deviceIdentity() != nullptr, c.identity);
        EXPECT_EQ(t->unitIdentifier() != nullptr, c.unitIdentifier);
        EXPECT_EQ(t->ownsAddress(c.member), c.ownsMember);
        // A boot unit's address must stay where it is.
        t->setBootUnit(true);
        EXPECT_EQ(t->isBootUnit(), c.type != raidport::RaidportTargetType_EmptyTarget);
        EXPECT_FALSE(t->isAddressReassignable());
        t->setBootUnit(false);
        EXPECT_EQ(t->isAddressReassignable(), c.type != raidport::RaidportTargetType_EmptyTarget);
    }
    // Lookups of members and volumes.
    EXPECT_EQ(raid()->findRaidTargetOfMember(member2.at)->type(), raidport::RaidportTargetType_RaidTarget);
    EXPECT_EQ(raid()->findRaidTargetOfMember(plain.at), &raid()->emptyTarget);
    EXPECT_EQ(raid()->findTargetByRaidDev(hidden), raid()->findTarget(0, 6, 0));
    EXPECT_EQ(raid()->findTargetByRaidDev(leaving), nullptr);
    // REPORT LUNS lists the visible volume, not the hidden one.
    showUnits(a, {UnitAddressKey::make(0, 5, 0), UnitAddressKey::make(0, 6, 0)});
    EXPECT_EQ(reportLunsCount(a, 0, 5), 1);
    EXPECT_EQ(reportLunsCount(a, 0, 6), 0);
    leavingTarget.reset();  // before the adapter, and the extension the target lies in, go
    removeAdapter(a);
}

TEST_F(TargetSetTest, PoFxCallsOnEmptyAndHiddenTargetsOnlyCount) {
    StorPortAdapter& a = start();
    DeviceDouble member(0, 1, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&member));
    ASSERT_TRUE(raidTarget(volume(0, 6, 0), {&member}, true));
    raidport::TargetRef hidden = raid()->findTarget(0, 6, 0);
    EXPECT_EQ(hidden->poFxActivateComponent(0), STOR_STATUS_SUCCESS);
    EXPECT_EQ(hidden->poFxReferences, 1);
    RaidportTarget* empty = &raid()->emptyTarget;
    EXPECT_EQ(empty->poFxIdleComponent(0), STOR_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(empty->poFxReferences, -1);
    hidden.reset();  // before the adapter, and the extension the target lies in, go
    removeAdapter(a);
}

TEST_F(TargetSetTest, APassThroughFromRaidTargetReadsTheDiskButAnswersInquiryAsTheVolume) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    DeviceDouble disk(0, 1, 0);
    RaidDev* former = volume(0, 6, 0, "Mirror");
    host::TargetDescription description{2048, 512, 0x20000};
    ASSERT_TRUE(raid()->createRaidTarget(former, &description, 0, nullptr, false, nullptr, &disk));
    // The RAID target stood where the disk was; the volume leaves, the disk stays as the volume.
    raidport::TargetRef volumeTarget = raid()->findTarget(0, 1, 0);
    UCHAR inquiry[raidport::kInquiryBytes];
    std::memcpy(inquiry, volumeTarget->inquiryData(), sizeof(inquiry));
    ASSERT_TRUE(raid()->revertToPassthroughTarget(&disk, inquiry, volumeTarget->deviceIdentity(),
                                                  volumeTarget->unitIdentifier()));
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    settle();
    miniport::script().starts.clear();
    miniport::unitAt(0, 1, 0)->ram[0] = 0x5A;
    UCHAR sector[512];
    EXPECT_EQ(read(a, 0, 1, 0, sector), SRB_STATUS_SUCCESS);
    EXPECT_EQ(sector[0], 0x5A);
    ASSERT_FALSE(miniport::script().starts.empty());
    EXPECT_EQ(miniport::script().starts.back().tag, raidport::AddressedPassThrough);

    Srb s(machine, 96);
    s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    s.srb->TargetId = 1;
    s.srb->CdbLength = 6;
    s.srb->Cdb[0] = SCSIOP_INQUIRY;
    s.srb->Cdb[4] = 96;
    const size_t startsBefore = miniport::script().starts.size();
    ASSERT_EQ(a.submitAndWait(s.srb), SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(s.buffer + 16, "Mirror", 6), 0);
    EXPECT_EQ(miniport::script().starts.size(), startsBefore);  // answered here
    volumeTarget.reset();  // before the adapter, and the extension the target lies in, go
    removeAdapter(a);
}

TEST_F(TargetSetTest, ARaidTargetAnswersWhatItKnowsAndRefusesTheRestCleanly) {
    StorPortAdapter& a = start();
    showUnitsWithoutRecords(a);
    DeviceDouble member(0, 1, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&member));
    RaidDev* raidDev = volume(0, 6, 0, "Stripe0");
    raidDev->capacity = 0x123456;
    ASSERT_TRUE(raidTarget(raidDev, {&member}));
    showUnits(a, {UnitAddressKey::make(0, 6, 0)});
    settle();
    miniport::script().starts.clear();
    struct Case {
        const char* name;
        UCHAR function;
        std::vector<UCHAR> cdb;
        UCHAR status;
        UCHAR senseKey;
    };
    const Case cases[] = {
        {"INQUIRY", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_INQUIRY, 0, 0, 0, 96, 0}, SRB_STATUS_SUCCESS, 0},
        {"INQUIRY of a VPD page it has not", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_INQUIRY, 1, 0x99, 0, 96, 0},
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSI_SENSE_ILLEGAL_REQUEST},
        {"READ CAPACITY(16)", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_READ_CAPACITY16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
         SRB_STATUS_SUCCESS, 0},
        {"TEST UNIT READY", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, SRB_STATUS_SUCCESS, 0},
        {"an operation it does not know", SRB_FUNCTION_EXECUTE_SCSI, {0xC7, 0, 0, 0, 0, 0},
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSI_SENSE_ILLEGAL_REQUEST},
        // The volume belongs to no running engine: what needs the engine is
        // not ready, never reported done.
        {"READ(10)", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0},
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSI_SENSE_NOT_READY},
        {"WRITE(10)", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_WRITE, 0, 0, 0, 0, 0, 0, 0, 1, 0},
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSI_SENSE_NOT_READY},
        {"SYNCHRONIZE CACHE", SRB_FUNCTION_EXECUTE_SCSI, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSI_SENSE_NOT_READY},
        {"FLUSH", SRB_FUNCTION_FLUSH, {}, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSI_SENSE_NOT_READY},
        {"SHUTDOWN", SRB_FUNCTION_SHUTDOWN, {}, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSI_SENSE_NOT_READY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Srb s(machine, 512);
        s.srb->Function = c.function;
        s.srb->TargetId = 6;
        s.srb->CdbLength = static_cast<UCHAR>(c.cdb.size());
        std::copy(c.cdb.begin(), c.cdb.end(), s.srb->Cdb);
        EXPECT_EQ(a.submitAndWait(s.srb), c.status);
        if (c.senseKey != 0) EXPECT_EQ(s.senseBytes()[2], c.senseKey);
        if (c.cdb.size() == 16) {
            EXPECT_EQ(miniport::be(s.buffer, 8), 0x123455u);
            EXPECT_EQ(miniport::be(s.buffer + 8, 4), 512u);
        }
        if (c.cdb.size() == 6 && c.cdb[0] == SCSIOP_INQUIRY && c.status == SRB_STATUS_SUCCESS) {
            EXPECT_EQ(std::memcmp(s.buffer + 16, "Stripe0", 7), 0);
        }
    }
    // None of it reached the member disk.
    EXPECT_TRUE(miniport::script().starts.empty());
    removeAdapter(a);
}

// ---------------------------------------------------------------- the target set

TEST_F(TargetSetTest, ChangesOfTheSetKeepWhatTheyMustAndLeavePlaceholders) {
    StorPortAdapter& a = start();
    showUnitsWithoutRecords(a);
    DeviceDouble member(0, 1, 0), later(0, 6, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&member));
    RaidDev* raidDev = volume(0, 6, 0);
    ASSERT_TRUE(raidTarget(raidDev, {&member}));
    showUnits(a, {UnitAddressKey::make(0, 6, 0)});
    // A pass-through target for the volume's address leaves the volume alone.
    EXPECT_FALSE(raid()->createPassthroughTarget(&later));
    EXPECT_EQ(raid()->findTarget(0, 6, 0)->type(), raidport::RaidportTargetType_RaidTarget);
    EXPECT_EQ(reportLunsCount(a, 0, 6), 1);
    // Deleting it leaves a placeholder that REPORT LUNS does not list.
    ASSERT_TRUE(raid()->deleteTarget(raid()->findTargetByRaidDev(raidDev).get(), nullptr));
    EXPECT_EQ(raid()->findTarget(0, 6, 0)->type(), raidport::RaidportTargetType_EmptyTarget);
    EXPECT_NE(raid()->findTarget(0, 6, 0), &raid()->emptyTarget);
    EXPECT_EQ(reportLunsCount(a, 0, 6), 0);
    EXPECT_EQ(raid()->findTargetByRaidDev(raidDev), nullptr);
    // The placeholder takes a new unit.
    EXPECT_TRUE(raid()->createPassthroughTarget(&later));
    EXPECT_EQ(later.target, raid()->findTarget(0, 6, 0));
    EXPECT_FALSE(raid()->targetSetChangeOpen());
    removeAdapter(a);
}

TEST_F(TargetSetTest, ABusChangeDuringAScanGivesExactlyOneMoreScan) {
    StorPortAdapter& a = start();
    settle();
    ScannerDouble scanner;
    DeviceDouble disk(0, 2, 0);
    scanner.found = {&disk};
    scanner.hold = true;
    raid()->scanner = &scanner;
    raid()->startEnumeration();
    settle();
    ASSERT_EQ(scanner.scans, 1);
    EXPECT_TRUE(raid()->targetSetChangeOpen());
    // Two bus changes while the scan runs: one more scan, not two.
    raid()->startEnumeration();
    raid()->startEnumeration();
    settle();
    EXPECT_EQ(scanner.scans, 1);
    EXPECT_EQ(raid()->rescanPending, 1);
    scanner.release();
    settle();
    EXPECT_EQ(scanner.scans, 2);
    EXPECT_EQ(raid()->scanState, raidport::ScanIdle);
    EXPECT_EQ(raid()->rescanPending, 0);
    EXPECT_FALSE(raid()->targetSetChangeOpen());
    // Without an engine every disk found is shown as it is.
    EXPECT_EQ(raid()->findTarget(0, 2, 0)->type(), raidport::RaidportTargetType_PassthroughTarget);
    raid()->scanner = nullptr;
    removeAdapter(a);
}

// ---------------------------------------------------------------- the engine

class EngineTargetTest : public TargetSetTest {
protected:
    StorPortAdapter& startWithEngine() {
        raidport::setStartDiskIo(&raidporttest::MemberRequests::start);
        StorPortAdapter& a = start();
        settle();
        return a;
    }
    void stop(StorPortAdapter& a) {
        raid()->scanner = nullptr;
        raid()->stopEngine();
        removeAdapter(a);
    }
};

TEST_F(EngineTargetTest, TheEngineStartsWithItsSizingAndTheOneSecondTimerTicksIt) {
    StorPortAdapter& a = startWithEngine();
    RaidQob* qob = raid()->qob;
    ASSERT_NE(qob, nullptr);
    EXPECT_TRUE(raidport::enginePresent());
    EXPECT_EQ(qob->initParms.mdrCount, 4064u);
    EXPECT_EQ(qob->initParms.raidReqCount, 1016u);
    EXPECT_EQ(qob->initParms.maxDisks, 8u);
    EXPECT_EQ(qob->initParms.maxRaidDevs, 4u);
    EXPECT_EQ(qob->initParms.maxSglElements, miniport::script().breaks + 1);
    EXPECT_TRUE(EventQueue::workerRunning());
    // The first enumeration ended through the engine.
    EXPECT_EQ(raid()->scanState, raidport::ScanIdle);
    EXPECT_FALSE(raid()->targetSetChangeOpen());
    // The engine armed the layer's timer; each second posts one tick.
    const ULONG before = raid()->engineTicks;
    machine.advance(5 * 10'000'000ll);
    EXPECT_GE(raid()->engineTicks - before, 4u);
    EXPECT_LE(raid()->engineTicks - before, 6u);
    // The disks' power-down time-out reaches the engine through adapter control.
    STOR_POWER_SETTING_INFO setting{};
    setting.PowerSettingGuid = {0x6738E2C4, 0xE8A5, 0x4A42, {0xB1, 0x6A, 0xE0, 0x40, 0xE7, 0x69, 0x75, 0x6E}};
    ULONG never = 0;
    setting.Value = &never;
    setting.ValueLength = 4;
    raidport::RaidportAdapterControl(raid(), ScsiPowerSettingNotification, &setting);
    EXPECT_EQ(qob->diskPowerDownNever, 1);
    setting.ValueLength = 2;
    EXPECT_EQ(raidport::Raidport::diskPowerDownTimeoutChanged(&setting.PowerSettingGuid, &never, 2, raid()),
              STATUS_INVALID_PARAMETER);
    stop(a);
    EXPECT_FALSE(raidport::enginePresent());
}

TEST_F(EngineTargetTest, DisksReachTheEngineThroughTheScanAndLargeSectorDisksStayPassThrough) {
    ScannerDouble scanner;
    DeviceDouble small(0, 1, 0, 512, "SMALL-SECTORS"), large(0, 2, 0, 4096, "LARGE-SECTORS");
    DeviceDouble notCapable(0, 3, 0, 512, "NOT-CAPABLE");
    notCapable.capable = false;
    scanner.found = {&small, &large, &notCapable};
    raidporttest::MemberRequests::requests = 0;
    // The first enumeration, at the adapter's start, brings the disks.
    raidport::setDeviceScanner(&scanner);
    StorPortAdapter& a = startWithEngine();
    raidport::setDeviceScanner(nullptr);
    ASSERT_NE(raid()->qob, nullptr);
    EXPECT_EQ(scanner.scans, 1);
    machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                     60 * 10'000'000ll);
    EXPECT_EQ(raid()->scanState, raidport::ScanIdle);
    // The 4096-byte disk and the one the engine may not take never reached it.
    EXPECT_EQ(raid()->findTarget(0, 2, 0)->type(), raidport::RaidportTargetType_PassthroughTarget);
    EXPECT_EQ(raid()->findTarget(0, 3, 0)->type(), raidport::RaidportTargetType_PassthroughTarget);
    EXPECT_EQ(raid()->qob->diskTable.findDisk("LARGE-SECTORS"), nullptr);
    // The 512-byte disk arrived at the engine, which read it and, finding no
    // metadata, had the layer show it as it is.
    EXPECT_NE(raid()->qob->diskTable.findDisk("SMALL-SECTORS"), nullptr);
    EXPECT_GT(raidporttest::MemberRequests::requests, 0);
    EXPECT_EQ(raid()->findTarget(0, 1, 0)->type(), raidport::RaidportTargetType_PassthroughTarget);
    EXPECT_EQ(small.target, raid()->findTarget(0, 1, 0));
    stop(a);
}

// The engine asks the layer for a member's encryption mark as it stands; a
// handle the layer does not know leaves the engine with what it had.
TEST_F(EngineTargetTest, TheEngineAsksTheLayerForADevicesEncryptionMark) {
    ScannerDouble scanner;
    DeviceDouble marked(0, 1, 0, 512, "MARKED");
    scanner.found = {&marked};
    raidport::setDeviceScanner(&scanner);
    StorPortAdapter& a = startWithEngine();
    raidport::setDeviceScanner(nullptr);
    machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                     60 * 10'000'000ll);
    const Disk* disk = raid()->qob->diskTable.findDisk("MARKED");
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(host::deviceEncryption(disk->device, 7), 0);
    marked.encryption = 1;
    EXPECT_EQ(host::deviceEncryption(disk->device, 0), 1);
    int unknown = 0;
    EXPECT_EQ(host::deviceEncryption(&unknown, 7), 7);
    stop(a);
}

TEST_F(EngineTargetTest, AVolumeFoundInTheMembersMetadataGetsARaidTarget) {
    DeviceDouble first(0, 1, 0, 512, "MEMBER-A"), second(0, 2, 0, 512, "MEMBER-B");
    constexpr ULONG64 kSectors = 1u << 17, kPerMember = 1u << 15;
    TestArray array;
    array.disks.push_back(testDisk("MEMBER-A", kSectors, 0x000100));
    array.disks.push_back(testDisk("MEMBER-B", kSectors, 0x000200));
    array.devs.push_back(testDev("Stripe", kPerMember * 2, testMap(0, 2, 128, kPerMember)));
    const std::vector<UCHAR> arranged = memberImage(array);
    ASSERT_FALSE(arranged.empty());
    const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
    for (DeviceDouble* d : {&first, &second}) {
        std::memcpy(d->media.data() + (kSectors - 1 - sectors) * 512, arranged.data(), arranged.size());
    }
    ScannerDouble scanner;
    scanner.found = {&first, &second};
    raidport::setDeviceScanner(&scanner);
    StorPortAdapter& a = startWithEngine();
    raidport::setDeviceScanner(nullptr);
    ASSERT_NE(raid()->qob, nullptr);
    machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                     60 * 10'000'000ll);
    RaidDev* stripe = nullptr;
    bool found = false;
    // The engine's objects are the worker's: look through its slots once it is idle.
    for (LONG i = 0; i < raid()->qob->raidDevSlotsInUse; ++i) {
        RaidDev* r = raid()->qob->raidDevs[i];
        if (r != nullptr && std::strncmp(r->name, "Stripe", 6) == 0) {
            stripe = r;
            found = true;
        }
    }
    ASSERT_TRUE(found);
    raidport::TargetRef target = raid()->findTargetByRaidDev(stripe);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->type(), raidport::RaidportTargetType_RaidTarget);
    EXPECT_TRUE(target->ownsAddress(first.at));
    EXPECT_TRUE(target->ownsAddress(second.at));
    EXPECT_EQ(target->deviceIdentity()->capacity, kPerMember * 2);
    // Members are the volume's, not shown on their own.
    EXPECT_EQ(raid()->findTarget(0, 1, 0)->type(), raidport::RaidportTargetType_EmptyTarget);
    EXPECT_EQ(raid()->findTarget(0, 2, 0)->type(), raidport::RaidportTargetType_EmptyTarget);
    UnitAddressKey member = first.at;
    EXPECT_TRUE(raid()->mapMemberAddressToTarget(&member));
    EXPECT_EQ(member, target->key);
    target.reset();  // before the adapter, and the extension the target lies in, go
    stop(a);
}

TEST_F(EngineTargetTest, TheEnginesHostServicesReachTheLayer) {
    hbxos::Registry& registry = hbxos::Registry::current();
    registry.setDword(registry.adapterParametersKey(true), "QobParam30", 77);
    registry.setDword(registry.adapterParametersKey(true), "CsQelF1Latency", 0xFFFFFFFF);
    registry.setDword(registry.adapterParametersKey(true), "CsQelAggressiveD3Timeout", 12);
    StorPortAdapter& a = startWithEngine();
    ASSERT_NE(raid()->qob, nullptr);
    ::Raidport* host = raid()->qob->host();
    EXPECT_EQ(reinterpret_cast<void*>(host), static_cast<void*>(raid()));
    EXPECT_EQ(host::platformContext(host), raid()->context);

    // Engine parameters by number: named ones, "QobParam<n>" for the rest, the default for all ones.
    struct Parameter {
        ULONG index;
        ULONG expected;
    };
    for (const Parameter& p : {Parameter{30, 77}, Parameter{20, 5}, Parameter{18, 12}, Parameter{31, 5}}) {
        SCOPED_TRACE(p.index);
        ULONG value = 0;
        host::readEngineParameter(host, p.index, &value, 5);
        EXPECT_EQ(value, p.expected);
    }

    // Host blocks: at most three for the adapter.
    ULONG free = 0;
    for (void* block : raid()->hostMemory) free += block == nullptr ? 1 : 0;
    for (ULONG i = 0; i < free; ++i) EXPECT_NE(host::CacheMemAlloc(host, 100), nullptr);
    EXPECT_EQ(host::CacheMemAlloc(host, 100), nullptr);

    // Targets through the services: a boot volume cannot go; a removal posts its completion.
    DeviceDouble member(0, 1, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&member));
    RaidDev* raidDev = volume(0, 6, 0);
    ASSERT_TRUE(raidTarget(raidDev, {&member}));
    void* target = host::findTargetByRaidDev(host, raidDev);
    ASSERT_EQ(target, raid()->findTarget(0, 6, 0).get());
    EXPECT_TRUE(host::targetRemovable(target));
    raid()->findTarget(0, 6, 0)->setBootUnit(true);
    EXPECT_FALSE(host::targetRemovable(target));
    static int removed = 0;
    removed = 0;
    QobEvent done{[](void*, ULONG_PTR) { ++removed; }, nullptr, 0};
    host::logicalDeviceRemoved(0, raidDev, host, &done);
    machine.runUntil([] { return removed == 1; }, 10'000'000);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(host::findTargetByRaidDev(host, raidDev), nullptr);
    EXPECT_EQ(raid()->findTarget(0, 6, 0)->type(), raidport::RaidportTargetType_EmptyTarget);
    // A disk that turns out to carry metadata leaves its pass-through target.
    host::logicalDeviceRemoved(1, member.engineHandle(), host, &done);
    machine.runUntil([] { return removed == 2; }, 10'000'000);
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(raid()->findTarget(0, 1, 0)->type(), raidport::RaidportTargetType_EmptyTarget);
    // ... and the engine can show it read-only, below its metadata.
    host::createReadOnlyPassthroughTarget(host, member.engineHandle(), 0);
    EXPECT_EQ(raid()->findTarget(0, 1, 0)->type(), raidport::RaidportTargetType_ReadOnlyPassthroughTarget);
    stop(a);
}

// ---------------------------------------------------------------- runtime D3

TEST_F(TargetSetTest, RaidTargetsSendTheirMaskAndRtd3SwitchThroughTheAdapterDsm) {
    DsmDouble dsm;
    StorPortAdapter& a = start();  // a remapping controller
    ASSERT_TRUE(raid()->isRemappingController());
    DeviceDouble member1(0, 1, 0), member2(0, 2, 0);
    member1.portId = 11;
    member2.portId = 12;
    ASSERT_TRUE(raid()->createPassthroughTarget(&member1));
    ASSERT_TRUE(raid()->createPassthroughTarget(&member2));
    dsm.calls.clear();
    RaidDev* raidDev = volume(0, 6, 1);
    ASSERT_TRUE(raidTarget(raidDev, {&member1, &member2}));
    using I = DsmDouble::Interface;
    auto masks = dsm.callsOf(I::Adapter, 1);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_TRUE(masks[0].adapter);
    EXPECT_EQ(masks[0].arguments, (std::vector<uint32_t>{1, 11, 12}));
    ASSERT_EQ(dsm.callsOf(I::Adapter, 5).size(), 1u);
    EXPECT_EQ(dsm.callsOf(I::Adapter, 5)[0].arguments, (std::vector<uint32_t>{1}));
    // A hidden volume sends nothing; an index beyond the list interface neither.
    dsm.calls.clear();
    ASSERT_TRUE(raidTarget(volume(0, 7, 2), {&member1}, true));
    ASSERT_TRUE(raidTarget(volume(0, 8, 4), {&member1}));
    EXPECT_TRUE(dsm.callsOf(I::Adapter, 1).empty());
    // Deleting the visible volume clears its mask.
    dsm.calls.clear();
    ASSERT_TRUE(raid()->deleteTarget(raid()->findTargetByRaidDev(raidDev).get(), nullptr));
    masks = dsm.callsOf(I::Adapter, 1);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks[0].arguments, (std::vector<uint32_t>{1}));
    removeAdapter(a);
}

// A volume the engine's NV cache accelerates (any mode but off and the two a missing cache
// device leaves) is a cached volume: its mask waits for the cache device, then names the
// device's port with the members', and leaves the members out when the cache takes their
// runtime D3 in hand (skipCached). Any other volume sends its members at once and keeps them.
TEST_F(TargetSetTest, ACachedVolumesMaskNamesItsCacheDeviceAndLeavesItsMembersToTheCache) {
    DsmDouble dsm;
    StorPortAdapter& a = start();  // a remapping controller
    DeviceDouble member1(0, 1, 0), member2(0, 2, 0), cacheUnit(0, 3, 0);
    member1.portId = 11;
    member2.portId = 12;
    cacheUnit.portId = 13;
    for (DeviceDouble* d : {&member1, &member2, &cacheUnit}) ASSERT_TRUE(raid()->createPassthroughTarget(d));
    using I = DsmDouble::Interface;
    using List = std::vector<uint32_t>;
    struct Case {
        USHORT mode;
        bool cached;
    };
    const Case cases[] = {{0, false}, {3, true}, {5, true}, {9, true}, {10, false}, {11, false}};
    UCHAR target = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        dsm.calls.clear();
        RaidDev* raidDev = volumeInMode(target, 1, c.mode);
        ASSERT_TRUE(raidTarget(raidDev, {&member1, &member2}));
        raidport::TargetRef t = raid()->findTargetByRaidDev(raidDev);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->isCachedVolume(), c.cached);
        auto* volumeTarget = static_cast<raidport::RaidTarget*>(t.get());
        // At creation only a volume without a cache is sent.
        auto masks = dsm.callsOf(I::Adapter, 1);
        ASSERT_EQ(masks.size(), c.cached ? 0u : 1u);
        if (!c.cached) EXPECT_EQ(masks[0].arguments, (List{1, 11, 12}));
        EXPECT_EQ(dsm.callsOf(I::Adapter, 5).size(), c.cached ? 0u : 1u);

        // The cache becomes ready: the cache device joins a cached volume's mask.
        dsm.calls.clear();
        const UnitAddressKey cacheAt = cacheUnit.at;
        volumeTarget->attachCacheDevice(&cacheAt);
        masks = dsm.callsOf(I::Adapter, 1);
        ASSERT_EQ(masks.size(), 1u);
        EXPECT_EQ(masks[0].arguments, c.cached ? (List{1, 11, 12, 13}) : (List{1, 11, 12}));
        EXPECT_EQ(dsm.callsOf(I::Adapter, 5).size(), 1u);

        // Connected standby: the cache's own timer puts a cached volume's members down.
        dsm.calls.clear();
        EXPECT_TRUE(t->sendRtd3AcpiPortMaskToBios(true, true));
        EXPECT_TRUE(t->sendRtd3AcpiPortMaskToBios(true, false));
        EXPECT_TRUE(t->sendRtd3AcpiPortMaskToBios(false, false));
        masks = dsm.callsOf(I::Adapter, 1);
        ASSERT_EQ(masks.size(), 3u);
        EXPECT_EQ(masks[0].arguments, c.cached ? (List{1, 13}) : (List{1, 11, 12}));
        EXPECT_EQ(masks[1].arguments, c.cached ? (List{1, 11, 12, 13}) : (List{1, 11, 12}));
        EXPECT_EQ(masks[2].arguments, (List{1})) << "disabling clears the mask";
        t.reset();
        ASSERT_TRUE(raid()->deleteTarget(raid()->findTargetByRaidDev(raidDev).get(), nullptr));
        ++target;
    }
    removeAdapter(a);
}

// The engine's cache, ready, has the port layer refresh its cached volumes: each finds the
// engine's cache-device volume and takes its first member unit as its cache device, whose
// port then joins its mask; a volume without a cache is left as it is. Without a
// cache-device volume the cached volume's mask still goes, with its members alone.
TEST_F(TargetSetTest, TheCachesReadinessHandsEachCachedVolumeTheCacheDeviceVolumesFirstUnit) {
    DsmDouble dsm;
    StorPortAdapter& a = start();  // a remapping controller
    DeviceDouble member1(0, 1, 0), member2(0, 2, 0), cacheUnit(0, 3, 0);
    member1.portId = 11;
    member2.portId = 12;
    cacheUnit.portId = 13;
    for (DeviceDouble* d : {&member1, &member2, &cacheUnit}) ASSERT_TRUE(raid()->createPassthroughTarget(d));
    RaidDev* cached = volumeInMode(6, 1, 5);
    RaidDev* plain = volumeInMode(7, 2, 0);
    ASSERT_TRUE(raidTarget(cached, {&member1, &member2}));
    ASSERT_TRUE(raidTarget(plain, {&member1}));
    // The engine's cache-device volume, on the cache unit (the host never sees it).
    auto* disk = new (machine.allocateBuffer(sizeof(Disk), alignof(Disk))) Disk();
    disk->path = cacheUnit.at.path;
    disk->target = cacheUnit.at.target;
    disk->lun = cacheUnit.at.lun;
    auto* cfgDisk = new (machine.allocateBuffer(sizeof(CfgDisk), alignof(CfgDisk))) CfgDisk();
    cfgDisk->disk = disk;
    auto* array = new (machine.allocateBuffer(sizeof(CfgArray), alignof(CfgArray))) CfgArray(bareEngine);
    array->memberCount = 1;
    array->members[0] = cfgDisk;
    RaidDev* device = volumeInMode(9, 0, 0);
    device->config->flags = CfgRaidDevFlag::NvCacheVolume;
    device->array = array;
    bareEngine->raidDevs[0] = device;
    bareEngine->raidDevs[1] = cached;
    bareEngine->raidDevs[2] = plain;
    bareEngine->raidDevSlotsInUse = 3;
    raid()->qob = bareEngine;

    using I = DsmDouble::Interface;
    using List = std::vector<uint32_t>;
    dsm.calls.clear();
    raid()->updateCachedVolumeTargets();
    auto masks = dsm.callsOf(I::Adapter, 1);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks[0].arguments, (List{1, 11, 12, 13}));
    EXPECT_EQ(dsm.callsOf(I::Adapter, 5).size(), 1u);

    dsm.calls.clear();
    bareEngine->raidDevs[0] = nullptr;
    raid()->updateCachedVolumeTargets();
    masks = dsm.callsOf(I::Adapter, 1);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks[0].arguments, (List{1, 11, 12}));

    raid()->qob = nullptr;
    bareEngine->raidDevs[1] = bareEngine->raidDevs[2] = nullptr;
    bareEngine->raidDevSlotsInUse = 0;
    device->array = nullptr;
    removeAdapter(a);
}

// The engine's cache reaches a volume's target through the port layer's
// service: the target sends its mask as it does at creation; a volume
// without a target sends nothing.
TEST_F(EngineTargetTest, TheEnginesRuntimeD3MaskServiceReachesTheVolumesTarget) {
    DsmDouble dsm;
    StorPortAdapter& a = startWithEngine();
    ASSERT_NE(raid()->qob, nullptr);
    ::Raidport* host = raid()->qob->host();
    DeviceDouble member1(0, 1, 0), member2(0, 2, 0);
    member1.portId = 11;
    member2.portId = 12;
    ASSERT_TRUE(raid()->createPassthroughTarget(&member1));
    ASSERT_TRUE(raid()->createPassthroughTarget(&member2));
    RaidDev* raidDev = volume(0, 6, 1);
    ASSERT_TRUE(raidTarget(raidDev, {&member1, &member2}));
    using I = DsmDouble::Interface;
    dsm.calls.clear();
    EXPECT_TRUE(host::sendRtd3AcpiPortMaskToBios(host, raidDev, true, false));
    auto masks = dsm.callsOf(I::Adapter, 1);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks[0].arguments, (std::vector<uint32_t>{1, 11, 12}));

    dsm.calls.clear();
    EXPECT_FALSE(host::sendRtd3AcpiPortMaskToBios(host, volume(0, 9, 2, "NoTarget"), true, true));
    EXPECT_TRUE(dsm.calls.empty());
    stop(a);
}

TEST_F(TargetSetTest, RuntimeD3SendsTheDsmAndTheUnitPowerInOrderAndUndoesHalfSteps) {
    DsmDouble dsm;
    StorPortAdapter& a = start();
    const LONG osLevel = raid()->context->osLevel;
    raid()->context->osLevel = 5;
    DeviceDouble disk(0, 1, 0);
    disk.portId = 21;
    ASSERT_TRUE(raid()->createPassthroughTarget(&disk));
    using I = DsmDouble::Interface;
    struct Case {
        const char* name;
        bool on;
        bool refuseD0, refuseD3;
        uint64_t dsmAnswer;  // of the first platform call
        bool result;
        std::vector<uint32_t> functions;  // adapter _DSM functions, in order
        std::vector<LONG> unitPower;      // unit power states the device took
    };
    const Case cases[] = {
        {"D0", true, false, false, 0, true, {2}, {StorPowerDeviceD0}},
        {"D0 refused by the disk: the platform is sent back to D3", true, true, false, 0, false, {2, 3}, {}},
        {"D0 refused by the platform: the disk is left alone", true, false, false, 1, false, {2}, {}},
        {"D3", false, false, false, 0, true, {3}, {StorPowerDeviceD3}},
        {"D3 refused by the disk: nothing else is sent", false, false, true, 0, false, {}, {}},
        {"D3 refused by the platform: the disk comes back", false, false, false, 1, false, {3},
         {StorPowerDeviceD3, StorPowerDeviceD0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dsm.calls.clear();
        dsm.adapterResults.clear();
        dsm.adapterResults[c.on ? 2 : 3] = c.dsmAnswer;
        disk.controls.clear();
        disk.refuseD0 = c.refuseD0;
        disk.refuseD3 = c.refuseD3;
        EXPECT_EQ(raid()->sendRtd3(&disk, c.on), c.result);
        std::vector<uint32_t> functions;
        for (const auto& call : dsm.calls) {
            EXPECT_EQ(call.interface, I::Adapter);
            EXPECT_EQ(call.arguments, (std::vector<uint32_t>{21}));
            functions.push_back(call.function);
        }
        EXPECT_EQ(functions, c.functions);
        std::vector<LONG> states;
        for (const auto& control : disk.controls) states.push_back(control.powerState);
        EXPECT_EQ(states, c.unitPower);
    }
    // Below the OS level with runtime D3 nothing is sent.
    raid()->context->osLevel = 2;
    dsm.calls.clear();
    EXPECT_FALSE(raid()->sendRtd3(&disk, true));
    EXPECT_TRUE(dsm.calls.empty());
    raid()->context->osLevel = osLevel;
    removeAdapter(a);
}

TEST_F(TargetSetTest, PerUnitHbxdNeedsThePlatformToOfferIt) {
    DsmDouble dsm;
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    struct Case {
        uint32_t offered;
        bool sent;
    };
    const Case cases[] = {{0x7F, true}, {0x77, false}, {0x00, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        dsm.hbxdFunctions = c.offered;
        dsm.calls.clear();
        raid()->hbxdQueried = 0;
        EXPECT_EQ(raid()->acpiHbxd(UnitAddressKey::make(0, 1, 0), 0x4, 2), c.sent);
        const auto sends = dsm.callsOf(DsmDouble::Interface::Hbxd, 2);
        ASSERT_EQ(sends.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_FALSE(sends[0].adapter);
            EXPECT_EQ(sends[0].target, 1);
            EXPECT_EQ(sends[0].arguments, (std::vector<uint32_t>{4}));
        }
    }
    removeAdapter(a);
}

// ---------------------------------------------------------------- usage and pass-through mode

TEST_F(TargetSetTest, UsageNotificationsMarkTheUnitBeforeTheDeviceHearsOfThem) {
    StorPortAdapter& a = start();
    DeviceDouble disk(0, 1, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&disk));
    DeviceDouble member(0, 2, 0);
    ASSERT_TRUE(raid()->createPassthroughTarget(&member));
    ASSERT_TRUE(raidTarget(volume(0, 6, 0), {&member}));
    raid()->context->platformAnswer = 1;
    auto usage = [&](UCHAR target, LONG type, bool inUse) {
        STOR_ADDRESS_BTL8 address = makeBtl8Address(0, target, 0);
        volport::StorUnitUsage u{reinterpret_cast<STOR_ADDRESS*>(&address), type, static_cast<BOOLEAN>(inUse)};
        return raidport::RaidportUnitControl(raid(), ScsiUnitUsage, &u);
    };
    // Boot: the address is pinned before the device sees the notification.
    ASSERT_EQ(usage(1, volport::kUsageTypeBoot, true), ScsiUnitControlSuccess);
    ASSERT_FALSE(disk.controls.empty());
    EXPECT_EQ(disk.controls.back().reassignableAtCall, 0);
    EXPECT_TRUE(raid()->findTarget(0, 1, 0)->isBootUnit());
    // Type 7 counts per device, for pass-through kinds only.
    disk.controls.clear();
    EXPECT_EQ(usage(1, 7, true), ScsiUnitControlSuccess);
    EXPECT_EQ(usage(1, 7, true), ScsiUnitControlSuccess);
    EXPECT_EQ(disk.usageCount, 2);
    EXPECT_EQ(raid()->context->usageInUse, 1);
    EXPECT_EQ(usage(1, 7, false), ScsiUnitControlSuccess);
    EXPECT_EQ(usage(1, 7, false), ScsiUnitControlSuccess);
    EXPECT_EQ(usage(1, 7, false), ScsiUnitControlSuccess);  // one too many: stays at 0
    EXPECT_EQ(disk.usageCount, 0);
    EXPECT_EQ(raid()->context->usageInUse, 0);
    EXPECT_FALSE(raid()->findTarget(0, 1, 0)->isAddressReassignable());  // still the boot unit
    EXPECT_EQ(usage(6, 7, true), ScsiUnitControlNotSupported);
    raid()->context->platformAnswer = 0;
    EXPECT_EQ(usage(1, 7, true), ScsiUnitControlNotSupported);
    disk.usage7 = true;
    removeAdapter(a);
}

TEST_F(TargetSetTest, ValidationForcePTKeepsTheEngineAwayAndPassesReadsDown) {
    hbxos::Registry& registry = hbxos::Registry::current();
    registry.setDword(registry.adapterParametersKey(true), "ValidationForcePT", 1);
    raidport::setStartDiskIo(&raidporttest::MemberRequests::start);
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnitsWithoutRecords(a);
    settle();
    EXPECT_EQ(raid()->passThrough, 1);
    EXPECT_EQ(raid()->qob, nullptr);
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    miniport::script().starts.clear();
    EXPECT_EQ(read(a, 0, 1, 0), SRB_STATUS_SUCCESS);
    ASSERT_EQ(miniport::script().starts.size(), 1u);
    EXPECT_EQ(miniport::script().starts[0].tag, raidport::DirectPassThrough);
    // Only a placeholder at the address: the volume port stops showing it after
    // its next scan, but a request that still reaches this layer is tagged to
    // go down as it is.
    raid()->deleteTarget(UnitAddressKey::make(0, 1, 0));
    settle();
    Srb late(machine, 512);
    late.srb->SrbExtension = machine.allocateBuffer(1024);
    raid()->findTarget(0, 1, 0)->tagSrb(late.srb);
    EXPECT_EQ(raid()->header(late.srb)->tag, raidport::DirectPassThrough);
    removeAdapter(a);
}

}  // namespace

namespace {

using hbxos::StorPortAdapter;

class AdapterSettingsTest : public raidporttest::RaidportTest {};

TEST_F(AdapterSettingsTest, ThermalEnabledTurnsThermalHandlingOffOnlyWhenZero) {
    struct Case {
        const char* name;
        bool present;
        ULONG value;
        UCHAR enabled;
        ULONG state;
    };
    const Case cases[] = {
        {"absent", false, 0, 1, 0},
        {"0", true, 0, 0, 2},
        {"1", true, 1, 1, 0},
        {"0xFFFFFFFF", true, 0xFFFFFFFF, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hbxos::Registry& registry = hbxos::Registry::current();
        if (c.present) {
            registry.setDword(registry.adapterParametersKey(true), "thermal_enabled", c.value);
        } else {
            registry.deleteValue(registry.adapterParametersKey(true), "thermal_enabled");
        }
        StorPortAdapter& a = start();
        EXPECT_EQ(raid()->thermalEnabled, c.enabled);
        EXPECT_EQ(raid()->thermalState, c.state);
        removeAdapter(a);
    }
}

TEST_F(AdapterSettingsTest, ConnectedStandbyHintsChangeTheIdleTimeOutOncePerTransition) {
    StorPortAdapter& a = start();
    constexpr ULONG kSetIdle = 57;
    auto hint = [&](ULONG level) {
        STOR_SYSTEM_POWER_HINTS hints{};
        hints.Size = sizeof(hints);
        hints.SystemPower = level;
        raidport::RaidportAdapterControl(raid(), ScsiAdapterSystemPowerHints, &hints);
    };
    auto idleSets = [&] {
        std::vector<ULONG_PTR> values;
        for (const auto& call : a.extendedCalls) {
            if (call.first == kSetIdle) values.push_back(call.second.first);
        }
        return values;
    };
    hint(1);
    hint(1);  // already in connected standby
    EXPECT_EQ(idleSets(), (std::vector<ULONG_PTR>{1000}));
    hint(3);
    hint(3);
    EXPECT_EQ(idleSets(), (std::vector<ULONG_PTR>{1000, 300000}));
    hint(4);  // other levels leave it
    EXPECT_EQ(idleSets().size(), 2u);
    removeAdapter(a);
}

}  // namespace
