// The RAID port layer stacked under the volume port, over a scripted miniport,
// under the stand-in StorPort.
#include <gtest/gtest.h>

#include "os/storport/StorPort.h"
#include "raidport/Raidport.h"
#include "raidport/ReadOnlyTarget.h"
#include "tests/context/ContextFixture.h"
#include "tests/raidport/RaidportFixture.h"
#include "tests/raidport/ScriptedMiniport.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/DriverEntry.h"
#include "volport/VolPort.h"

using hbxos::StorPort;
using hbxos::StorPortAdapter;
using raidport::Raidport;
using volport::VolPort;

namespace {
using raidporttest::RaidportTest;

// Runs the RAID port layer between the volume port and a scripted miniport and judges it from both
// ends: the status and data StorPort gets back, and the builds and starts the miniport records.
// Most tests script the units, start an adapter, wait for the scans to settle, send requests and
// remove the adapter. Some change the target set while it runs, since lookups, deletions and open
// changes must not lose a request or finish it twice. The read-only tests replace ordinary targets
// with write-protected ones, and the last test moves bulk data through the whole stack.
TEST_F(RaidportTest, TheTemplateStacksUnderTheVolumePort) {
    // The miniport's template comes in two lengths; with the 136-byte one the combined template
    // must leave HwUnitControl null.
    struct Case {
        ULONG size;
        bool unitControl;
    } cases[] = {{208, true}, {136, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        miniport::script().templateSize = c.size;
        registerStack();
        const HW_INITIALIZATION_DATA* t = volport::registeredTemplate();
        EXPECT_EQ(t->HwInitializationDataSize, c.size);
        // One device extension holds the volume port, the RAID port and 256 bytes more, so a
        // change in either layer's size shows here.
        EXPECT_EQ(t->DeviceExtensionSize, volport::kVolPortBytes + raidport::kRaidportBytes + 256u);
        // child part, then the header and request area, then the volume port's request
        EXPECT_EQ(t->SrbExtensionSize, 48u + 24u + 304u + 256u);
        EXPECT_EQ(t->HwUnitControl != nullptr, c.unitControl);
        // The layer touches host data itself: every buffer mapped, whatever the layer below asked.
        EXPECT_EQ(t->MapBuffers, STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE);
    }
    // The crash-dump instance: the dump stack maps what it hands the miniport.
    contexttest::setMode(OperatingMode::CrashdumpHibernate);
    raidport::setLowerPortDriverEntry(miniport::driverEntry);
    volport::setLowerDriverEntry(raidport::raidportDriverEntry);
    // registerStack() is not used here: it passes a driver object, while this instance is entered
    // with null for both arguments.
    ASSERT_EQ(kernelstack::driverEntry(nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(volport::registeredTemplate()->MapBuffers, STOR_MAP_ALL_BUFFERS);
    contexttest::setMode(OperatingMode::Normal);
}

// Both values are limits, not fixed settings: 600 breaks and 4 MiB come down to 513 and 2 MiB,
// while the other rows pass unchanged. With 4 KiB pages, 2 MiB is 512 pages, and a buffer that
// starts inside a page touches one more, hence 513.
TEST_F(RaidportTest, FindAdapterCutsBreaksAndTransferLength) {
    struct Case {
        ULONG breaks, transfer, wantBreaks, wantTransfer;
    } cases[] = {
        {600, 0x400000, 513, 0x200000},
        {513, 0x200000, 513, 0x200000},
        {512, 0x100000, 512, 0x100000},
        {33, 0x20000, 33, 0x20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.breaks);
        // The script must be filled before start(), since the miniport's limits are taken up while
        // the adapter starts.
        miniport::script().breaks = c.breaks;
        miniport::script().maximumTransfer = c.transfer;
        StorPortAdapter& a = start();
        const auto* seen = reinterpret_cast<const PORT_CONFIGURATION_INFORMATION*>(raid()->portConfig);
        EXPECT_EQ(seen->NumberOfPhysicalBreaks, c.wantBreaks);
        EXPECT_EQ(seen->MaximumTransferLength, c.wantTransfer);
        EXPECT_EQ(seen->SynchronizationModel, 1u);
        // 328 is the 24 and 304 byte parts from the template test; the volume port's own 256 bytes
        // are not included at this level.
        EXPECT_EQ(seen->SrbExtensionSize, 48u + 328u);
        EXPECT_LE(a.portConfig().MaximumTransferLength, 0x200000u);
        removeAdapter(a);
    }
}

TEST_F(RaidportTest, PassThroughReadsAreTaggedAndComeBackThroughTheLayer) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    // The pattern is put into the unit's memory directly, so a read that returns it must have gone
    // down to the unit and come back. The first and last byte together show that the whole sector
    // arrived.
    std::memset(miniport::unitAt(0, 1, 0)->ram.data(), 0x5A, 512);
    UCHAR data[512];
    EXPECT_EQ(read(a, 0, 1, 0, data), SRB_STATUS_SUCCESS);
    EXPECT_EQ(data[0], 0x5A);
    EXPECT_EQ(data[511], 0x5A);
    ASSERT_FALSE(miniport::script().starts.empty());
    // The tag must already be set when the build routine sees the request and must still be there
    // at start, so both records are checked.
    EXPECT_EQ(miniport::script().starts.back().tag, raidport::DirectPassThrough);
    EXPECT_EQ(miniport::script().builds.back().tag, raidport::DirectPassThrough);
    EXPECT_EQ(raid()->findTarget(0, 1, 0)->type(), raidport::RaidportTargetType_PassthroughTarget);
    removeAdapter(a);
}

TEST_F(RaidportTest, ALowerBuildRefusalIsNotCompletedTwice) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    // Drops the starts recorded during bring-up, so that an empty list below means this read was
    // never started.
    miniport::script().starts.clear();
    // An answer of 0 stops the request after build. By then the callback below has completed it,
    // so the layer must neither start it nor complete it again.
    miniport::script().buildAnswer = 0;
    // The lower layer refused at build time and completes the SRB itself.
    miniport::script().onBuild = [](SCSI_REQUEST_BLOCK* srb) { miniport::complete(miniport::script().extension, srb, SRB_STATUS_ERROR); };
    EXPECT_EQ(read(a, 0, 1, 0), SRB_STATUS_ERROR);  // StorPort sees exactly one completion, or this aborts
    EXPECT_TRUE(miniport::script().starts.empty());
    removeAdapter(a);
}

TEST_F(RaidportTest, ADeletedTargetLeavesAnEmptyTargetAndReportLunsEdgeCases) {
    addDisk(0, 1, 0);
    addDisk(0, 1, 2);
    addDisk(0, 2, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0), UnitAddressKey::make(0, 1, 1), UnitAddressKey::make(0, 2, 0)});
    // A build on another processor may still hold the target it looked up.
    raidport::TargetRef held = raid()->findTarget(0, 2, 0);
    EXPECT_TRUE(raid()->deleteTarget(UnitAddressKey::make(0, 2, 0)));
    EXPECT_EQ(held->type(), raidport::RaidportTargetType_PassthroughTarget);  // still valid memory
    EXPECT_FALSE(raid()->deleteTarget(UnitAddressKey::make(0, 2, 0)));  // only the placeholder is left
    EXPECT_EQ(raid()->findTarget(0, 2, 0)->type(), raidport::RaidportTargetType_EmptyTarget);
    settle(a);  // the deletion's bus change: the volume port scans again and shows nothing there
    const size_t startsBefore = miniport::script().starts.size();
    EXPECT_EQ(read(a, 0, 2, 0), SRB_STATUS_INVALID_PATH_ID);
    EXPECT_EQ(miniport::script().starts.size(), startsBefore);
    // A pass-through target may replace the placeholder; an existing one stays.
    EXPECT_TRUE(raid()->createPassthroughTarget(UnitAddressKey::make(0, 2, 0)));
    EXPECT_FALSE(raid()->createPassthroughTarget(UnitAddressKey::make(0, 2, 0)));
    // Deleted once more so that target 2 holds just a placeholder for the table below.
    EXPECT_TRUE(raid()->deleteTarget(UnitAddressKey::make(0, 2, 0)));

    // transfer is the length of the SRB's buffer, allocation the length named in the CDB, and
    // either one can limit the answer. The smallest useful answer is an 8-byte header and one
    // 8-byte entry, so anything under 16 is refused.
    struct Case {
        const char* name;
        UCHAR target, lun;
        ULONG transfer, allocation;
        UCHAR status;
        std::vector<UCHAR> luns;
    } cases[] = {
        {"two luns", 1, 0, 64, 64, SRB_STATUS_SUCCESS, {0, 2}},
        {"allocation holds one entry", 1, 0, 64, 16, SRB_STATUS_SUCCESS, {0}},
        // The volume port answers for addresses where it shows nothing.
        {"not to lun 0", 1, 1, 64, 64, SRB_STATUS_INVALID_PATH_ID, {}},
        {"only the placeholder", 2, 0, 64, 64, SRB_STATUS_INVALID_PATH_ID, {}},
        {"allocation below 16", 1, 0, 64, 15, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, {}},
        {"buffer below 16", 1, 0, 8, 64, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Srb s(machine, c.transfer);
        s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        s.srb->TargetId = c.target;
        s.srb->Lun = c.lun;
        s.srb->CdbLength = 12;
        s.srb->Cdb[0] = SCSIOP_REPORT_LUNS;
        // REPORT LUNS carries its allocation length big-endian in bytes 6 to 9.
        miniport::putBe(s.srb->Cdb + 6, c.allocation, 4);
        EXPECT_EQ(a.submitAndWait(s.srb), c.status);
        // SRB_STATUS strips the autosense bit, so 0x84 compares as the plain error 0x04. The rows
        // answered with INVALID_PATH_ID skip both checks.
        if (SRB_STATUS(c.status) == SRB_STATUS_ERROR) {
            EXPECT_EQ(s.senseBytes()[2], SCSI_SENSE_ILLEGAL_REQUEST);
            EXPECT_EQ(s.senseBytes()[12], 0x20);
        }
        if (c.status == SRB_STATUS_SUCCESS) {
            // Two LUNs at 8 bytes each make 16, even in the row where only one entry fits.
            EXPECT_EQ(s.buffer[3], 16);  // the whole list's length, whatever fits
            // Entry i starts at 8 + 8 * i with the LUN number in its second byte: LUN 2, the
            // second entry, is found at byte 17.
            for (size_t i = 0; i < c.luns.size(); ++i) EXPECT_EQ(s.buffer[8 + 8 * i + 1], c.luns[i]);
            // Byte 17 is where the second LUN would stand, so a zero shows that the list was cut
            // at 16 bytes.
            if (c.luns.size() == 1) EXPECT_EQ(s.buffer[17], 0);
        }
    }
    // Thirty-nine LUNs at one target: the list length (312 bytes) needs more than one byte.
    for (UCHAR lun = 3; lun < 40; ++lun) EXPECT_TRUE(raid()->createPassthroughTarget(UnitAddressKey::make(0, 1, lun)));
    settle(a);
    Srb many(machine, 4096);
    many.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    many.srb->TargetId = 1;
    many.srb->CdbLength = 12;
    many.srb->Cdb[0] = SCSIOP_REPORT_LUNS;
    miniport::putBe(many.srb->Cdb + 6, 4096, 4);
    ASSERT_EQ(a.submitAndWait(many.srb), SRB_STATUS_SUCCESS);
    // 39 * 8 is 312, or 0x138, so a length written as one byte would read back as 0x38, which is
    // 56.
    EXPECT_EQ(miniport::be(many.buffer, 4), 39u * 8);
    // The last entry, at byte 313, holds the highest number, as the entries run in LUN order.
    EXPECT_EQ(many.buffer[8 + 8 * 38 + 1], 39);
    held.reset();  // the build's hold ends before the adapter, and the extension the target lies in, go
    removeAdapter(a);
}

TEST_F(RaidportTest, DuringATargetSetChangeAReadIsBusyAndDumpInfoProceeds) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    raid()->beginTargetSetChange();
    // An unchanged build count shows that the read was turned away in this layer before the
    // miniport's build routine.
    const size_t before = miniport::script().builds.size();
    EXPECT_EQ(read(a, 0, 1, 0), SRB_STATUS_BUSY);
    EXPECT_EQ(miniport::script().builds.size(), before);

    // The dump question passes the change and is answered by this layer, not below.
    Srb info(machine, 64);
    info.srb->Function = SRB_FUNCTION_GET_DUMP_INFO;
    // Sets the low byte of the version word at offset 12, which makes the version 1.
    info.buffer[12] = 1;
    const size_t startsBefore = miniport::script().starts.size();
    EXPECT_EQ(a.submitAndWait(info.srb), SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(info.buffer + 8, "IDPM", 4), 0);
    EXPECT_EQ(miniport::script().starts.size(), startsBefore);
    // Closes the change opened above; until then ordinary I/O keeps being answered busy.
    raid()->endTargetSetChange();
    EXPECT_EQ(read(a, 0, 1, 0), SRB_STATUS_SUCCESS);
    removeAdapter(a);
}

TEST_F(RaidportTest, ADumpSrbMeetingAnOpenChangeIsAnsweredBusyNotLeft) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    machine.runUntil([&] { return a.units().size() == 1; });  // StorPort's rescan after the bus change
    miniport::script().starts.clear();
    // The crash-dump start path, and a change that opens between build and start.
    port(a)->lowerTemplate.HwStartIo = raidport::RaidportDumpStartIo;
    // The miniport's build runs after this layer has let the request in, so the change opens
    // exactly between build and start. The test for an open change keeps a repeated build from
    // opening a second one, which the single end call below would not match.
    miniport::script().onBuild = [](SCSI_REQUEST_BLOCK*) {
        if (!miniport::raidportOf()->targetSetChangeOpen()) miniport::raidportOf()->beginTargetSetChange();
    };
    EXPECT_EQ(read(a, 0, 1, 0), SRB_STATUS_BUSY);  // completed, so StorPort is not left waiting
    EXPECT_EQ(raid()->dumpSrbsBusy, 1u);
    EXPECT_TRUE(miniport::script().starts.empty());
    // The hook has to go before the next read, or that build would open a change again.
    miniport::script().onBuild = nullptr;
    raid()->endTargetSetChange();
    EXPECT_EQ(read(a, 0, 1, 0), SRB_STATUS_SUCCESS);
    // Both reads count as dump requests, the one answered busy included.
    EXPECT_EQ(raid()->dumpSrbs, 2u);
    port(a)->lowerTemplate.HwStartIo = raidport::RaidportStartIo;
    removeAdapter(a);
}

TEST_F(RaidportTest, ResetBusAndWmiSrbsAreAnsweredNotLeft) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0)});
    // A target that keeps these for this layer: the placeholder of a deleted one.
    ASSERT_TRUE(raid()->deleteTarget(UnitAddressKey::make(0, 1, 0)));
    for (UCHAR function : {SRB_FUNCTION_RESET_BUS, UCHAR{0x17}}) {
        SCOPED_TRACE(static_cast<int>(function));
        Srb s(machine, 64);
        s.srb->Function = function;
        s.srb->TargetId = 1;
        const UCHAR status = a.submitAndWait(s.srb);
        // The exact status is left open; what matters is that the request was completed and not
        // left pending.
        EXPECT_NE(status, SRB_STATUS_PENDING);
    }
    removeAdapter(a);
}

TEST_F(RaidportTest, LookupsStaySoundWhileAnotherProcessorChangesTheTargetSet) {
    addDisk(0, 1, 0);
    StorPortAdapter& a = start();
    Raidport* rp = raid();
    bool writerDone = false;
    machine.startThread([&] {
        // Six targets with four LUNs each give 24 creations, and every odd LUN is deleted again
        // right after the scheduling point.
        for (UCHAR t = 2; t < 8; ++t) {
            for (UCHAR l = 0; l < 4; ++l) {
                rp->createPassthroughTarget(UnitAddressKey::make(1, t, l));
                LARGE_INTEGER tick;
                KeQueryTickCount(&tick);  // a scheduling point between changes
                if (l % 2 == 1) rp->deleteTarget(UnitAddressKey::make(1, t, l));
            }
        }
        writerDone = true;
    });
    unsigned lookups = 0, refused = 0;
    for (unsigned i = 0; i < 300; ++i) {
        machine.queueDpc(1 + i % 3, [&] {
            raidport::TargetRef t = rp->findTargetForIo(0, 1, 0);
            if (!t) {
                ++refused;  // a change was open: build I/O answers BUSY
            } else {
                // The writer works on path 1 only, so a lookup of 0:1:0 that gets through must
                // find the same live target every time.
                EXPECT_EQ(t->type(), raidport::RaidportTargetType_PassthroughTarget);
                EXPECT_EQ(t->key, UnitAddressKey::make(0, 1, 0));
            }
            ++lookups;
        });
    }
    // The thread and the queued calls use this function's locals by reference, so both must have
    // finished before the test goes on.
    machine.runUntil([&] { return writerDone && lookups == 300; });
    EXPECT_EQ(lookups, 300u);
    // Deleting leaves a placeholder in the map, so the 12 deleted LUNs still count: the first disk
    // and 24 entries.
    EXPECT_EQ(rp->targetMap.count, 1u + 24u);
    removeAdapter(a);
}

}  // namespace

namespace {

// Sets up two write-protected disks and sends them raw command blocks, so that each command form
// can be tried byte by byte.
class ReadOnlyTargetTest : public RaidportTest {
protected:
    // Two read-only disks of 2048 blocks at 0:3:0 and 0:4:0, shown to the volume port.
    StorPortAdapter& startReadOnly() {
        addDisk(0, 3, 0);
        addDisk(0, 4, 0);
        // One unit is filled with 0xEE and the other keeps its zeros, so a read tells which disk
        // it came from. The 1 MiB matches the 2048 blocks of 512 bytes given below.
        miniport::script().units.begin()->second.ram.assign(1 << 20, 0xEE);
        StorPortAdapter& a = start();
        for (UCHAR t : {3, 4}) {
            // The ordinary target has to go first: an existing target is not replaced, while the
            // placeholder left by the deletion can be.
            EXPECT_TRUE(raid()->deleteTarget(UnitAddressKey::make(0, t, 0)));
            EXPECT_TRUE(raid()->createReadOnlyPassthroughTarget(UnitAddressKey::make(0, t, 0), 2048, 512));
        }
        showUnits(a, {UnitAddressKey::make(0, 3, 0), UnitAddressKey::make(0, 4, 0)});
        return a;
    }

    // Submits one command block to LUN 0 of the target and returns its status. When keep is given,
    // the caller receives the request to look at its buffer and must delete it; otherwise it is
    // freed here.
    UCHAR run(StorPortAdapter& a, UCHAR target, std::initializer_list<UCHAR> cdb, ULONG length, Srb** keep = nullptr) {
        auto* s = new Srb(machine, length);
        s->srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        s->srb->TargetId = target;
        s->srb->CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), s->srb->Cdb);
        const UCHAR status = a.submitAndWait(s->srb);
        if (keep != nullptr) {
            *keep = s;
        } else {
            delete s;
        }
        return status;
    }
};

TEST_F(ReadOnlyTargetTest, EveryWriteFormIsRefusedWithDataProtect) {
    StorPortAdapter& a = startReadOnly();
    // A single-block write to LBA 0 is missing here because it is accepted and kept aside. The
    // writes therefore address LBA 1, or start at LBA 0 and run on into the next block, which is
    // refused as a whole.
    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
    } cases[] = {
        {"WRITE(6) of LBA 1", {0x0A, 0, 0, 1, 1, 0}},
        {"WRITE(10) of LBA 1", {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}},
        {"WRITE(10) of LBA 0, two blocks", {0x2A, 0, 0, 0, 0, 0, 0, 0, 2, 0}},
        {"WRITE(12)", {0xAA, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}},
        {"WRITE(16)", {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}},
        {"WRITE AND VERIFY(10)", {0x2E, 0, 0, 0, 0, 1, 0, 0, 1, 0}},
        {"WRITE SAME(10)", {0x41, 0, 0, 0, 0, 1, 0, 0, 1, 0}},
        {"WRITE SAME(16)", {0x93, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}},
        {"UNMAP", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}},
        {"WRITE LONG(10)", {0x3F, 0, 0, 0, 0, 1, 0, 2, 0, 0}},
        {"WRITE LONG(16)", {0x9F, 0x11, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0}},
        {"FORMAT UNIT", {0x04, 0, 0, 0, 0, 0}},
        {"WRITE BUFFER", {0x3B, 0x05, 0, 0, 0, 0, 0, 2, 0, 0}},
        {"MODE SELECT(10)", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 24, 0}},
        {"ATA PASS-THROUGH(16) WRITE DMA", {0x85, 6 << 1, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0xCA, 0}},
        {"ATA PASS-THROUGH(12) non-data", {0xA1, 3 << 1, 0x00, 0, 0, 0, 0, 0, 0, 0xF4, 0, 0}},
    };
    // StorPort's own enumeration may send INQUIRY at any time; only data commands count.
    auto dataCommands = [] {
        size_t n = 0;
        // The comparison adds 1 for each command other than INQUIRY.
        for (auto& c : miniport::script().starts) n += c.cdb0 != SCSIOP_INQUIRY;
        return n;
    };
    const size_t before = dataCommands();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Srb s(machine, 1024);
        s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        s.srb->TargetId = 3;
        s.srb->CdbLength = static_cast<UCHAR>(c.cdb.size());
        std::copy(c.cdb.begin(), c.cdb.end(), s.srb->Cdb);
        EXPECT_EQ(a.submitAndWait(s.srb), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(s.srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
        // The low four bits of byte 2 are the sense key, 7 for data protect; code 0x27 with
        // qualifier 0 reports write protection.
        EXPECT_EQ(s.senseBytes()[2] & 0x0F, 0x07);
        EXPECT_EQ(s.senseBytes()[12], 0x27);
        EXPECT_EQ(s.senseBytes()[13], 0);
    }
    EXPECT_EQ(dataCommands(), before);  // nothing reached the disk
    // A read through ATA PASS-THROUGH (PIO data-in) still reaches the disk.
    EXPECT_EQ(run(a, 3, {0x85, 4 << 1, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}, 512), SRB_STATUS_SUCCESS);
    EXPECT_EQ(dataCommands(), before + 1);
    removeAdapter(a);
}

TEST_F(ReadOnlyTargetTest, ModeSenseShowsWriteProtectAndCapacityLeavesTheMetadataOut) {
    StorPortAdapter& a = startReadOnly();
    Srb* s = nullptr;
    EXPECT_EQ(run(a, 3, {0x1A, 0, 0x3F, 0, 0xFF, 0}, 255, &s), SRB_STATUS_SUCCESS);
    EXPECT_EQ(s->buffer[2] & 0x80, 0x80);
    delete s;
    // The ten-byte form has a longer header, so the write-protect bit moves from byte 2 to byte 3.
    EXPECT_EQ(run(a, 3, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 0xFF, 0}, 255, &s), SRB_STATUS_SUCCESS);
    EXPECT_EQ(s->buffer[3] & 0x80, 0x80);
    delete s;
    // 5120 bytes of metadata image and one checkpoint sector: 11 blocks fewer.
    const ULONG64 reduced = 2048 - 11;
    // 5120 / 512 is 10 blocks, one more for the checkpoint makes 11, and 2037 blocks remain.
    EXPECT_EQ(raidport::ReadOnlyPassthroughTarget::reducedBlocks(2048, 512), reduced);
    EXPECT_EQ(run(a, 3, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, &s), SRB_STATUS_SUCCESS);
    // READ CAPACITY reports the last block address and not the count, so 2037 blocks read back as
    // 2036.
    EXPECT_EQ(miniport::be(s->buffer, 4), reduced - 1);
    delete s;
    EXPECT_EQ(run(a, 3, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, &s), SRB_STATUS_SUCCESS);
    // The sixteen-byte form has an eight-byte last address, followed by the block length at offset
    // 8.
    EXPECT_EQ(miniport::be(s->buffer, 8), reduced - 1);
    EXPECT_EQ(miniport::be(s->buffer + 8, 4), 512u);
    delete s;
    // Reads are checked against the reduced capacity, in every form.
    struct Case {
        std::vector<UCHAR> cdb;
        bool inside;
    } reads[] = {
        {{0x28, 0, 0, 0, 0x07, 0xF4, 0, 0, 1, 0}, true},  // LBA 2036: the last block left
        {{0x28, 0, 0, 0, 0x07, 0xF5, 0, 0, 1, 0}, false},
        {{0x28, 0, 0, 0, 0x07, 0xF4, 0, 0, 2, 0}, false},
        {{0x08, 0, 0x07, 0xF5, 1, 0}, false},
        {{0xA8, 0, 0, 0, 0x07, 0xF5, 0, 0, 0, 1, 0, 0}, false},
        {{0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0}, false},  // wraps
        {{0x2F, 0, 0, 0, 0x07, 0xF5, 0, 0, 1, 0}, false},
    };
    for (const Case& c : reads) {
        Srb r(machine, 1024);
        r.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        r.srb->TargetId = 3;
        r.srb->CdbLength = static_cast<UCHAR>(c.cdb.size());
        std::copy(c.cdb.begin(), c.cdb.end(), r.srb->Cdb);
        const UCHAR status = a.submitAndWait(r.srb);
        if (c.inside) {
            EXPECT_EQ(status, SRB_STATUS_SUCCESS);
        } else {
            EXPECT_EQ(status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
            EXPECT_EQ(r.senseBytes()[2] & 0x0F, SCSI_SENSE_ILLEGAL_REQUEST);
            // Code 0x21 reports a block address out of range, unlike the write-protect code given
            // for writes.
            EXPECT_EQ(r.senseBytes()[12], 0x21);
        }
    }
    removeAdapter(a);
}

TEST_F(ReadOnlyTargetTest, SectorZeroWritesLandInEachTargetsOwnShadow) {
    StorPortAdapter& a = startReadOnly();
    // Writes one block at LBA 0, the one write these targets accept, filled with a value that can
    // be recognised later.
    auto writeZero = [&](UCHAR target, UCHAR fill) {
        Srb w(machine, 512);
        std::memset(w.buffer, fill, 512);
        w.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        w.srb->TargetId = target;
        w.srb->CdbLength = 10;
        w.srb->Cdb[0] = SCSIOP_WRITE;
        w.srb->Cdb[8] = 1;
        return a.submitAndWait(w.srb);
    };
    UCHAR data[512];
    // Before any write the read of sector 0 goes to the disk.
    EXPECT_EQ(read(a, 0, 3, 0, data), SRB_STATUS_SUCCESS);
    EXPECT_EQ(data[0], 0xEE);
    EXPECT_EQ(miniport::script().starts.back().cdb0, SCSIOP_READ);
    EXPECT_EQ(writeZero(3, 0x11), SRB_STATUS_SUCCESS);
    EXPECT_EQ(miniport::unitAt(0, 3, 0)->ram[0], 0xEE);  // the disk is untouched
    EXPECT_EQ(read(a, 0, 3, 0, data), SRB_STATUS_SUCCESS);
    EXPECT_EQ(data[0], 0x11);
    EXPECT_EQ(data[511], 0x11);
    // The other read-only disk keeps its own sector 0.
    EXPECT_EQ(read(a, 0, 4, 0, data), SRB_STATUS_SUCCESS);
    // This disk's memory was left at zero, so reading 0 and not 0x11 shows that the first target's
    // kept sector is not shared.
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(writeZero(4, 0x22), SRB_STATUS_SUCCESS);
    // Read again after the other target's write, which must not have replaced this one's sector.
    EXPECT_EQ(read(a, 0, 3, 0, data), SRB_STATUS_SUCCESS);
    EXPECT_EQ(data[0], 0x11);
    EXPECT_EQ(read(a, 0, 4, 0, data), SRB_STATUS_SUCCESS);
    EXPECT_EQ(data[0], 0x22);
    removeAdapter(a);
}

// The sector this layer keeps for a read-only disk moves data itself: a write
// whose buffer the host marked as one to be filled must not become the disk's
// sector 0, nor may the kept sector be copied into a buffer marked outbound.
TEST_F(ReadOnlyTargetTest, TheKeptSectorZeroTakesAndGivesDataOnlyTheWayTheSrbSays) {
    StorPortAdapter& a = startReadOnly();
    // Sends a one-block command for sector 0 with the data direction chosen by the caller. Sense
    // data and buffer are copied out before the request goes out of scope.
    auto sectorZero = [&](UCHAR op, ULONG flags, UCHAR fill, UCHAR* sense, UCHAR* after) {
        Srb s(machine, 512);
        std::memset(s.buffer, fill, 512);
        s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        s.srb->TargetId = 3;
        s.srb->SrbFlags = flags;
        s.srb->CdbLength = 10;
        s.srb->Cdb[0] = op;
        s.srb->Cdb[8] = 1;
        const UCHAR status = a.submitAndWait(s.srb);
        std::memcpy(sense, s.senseBytes(), 18);
        std::memcpy(after, s.buffer, 512);
        return status;
    };
    UCHAR sense[18], buffer[512], data[512];
    EXPECT_EQ(sectorZero(SCSIOP_WRITE, SRB_FLAGS_DATA_IN, 0x33, sense, buffer),
              SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(sense[2] & 0x0F, SCSI_SENSE_ILLEGAL_REQUEST);
    // Code 0x24 means an invalid field in the command block; it sets this refusal apart from write
    // protection, 0x27, and a bad address, 0x21.
    EXPECT_EQ(sense[12], 0x24);
    // Nothing was kept: sector 0 still comes from the disk.
    EXPECT_EQ(read(a, 0, 3, 0, data), SRB_STATUS_SUCCESS);
    EXPECT_EQ(data[0], 0xEE);

    // A sector must be kept before the next step, because without one the read would go to the
    // disk and not exercise the copy in this layer.
    EXPECT_EQ(sectorZero(SCSIOP_WRITE, SRB_FLAGS_DATA_OUT, 0x11, sense, buffer), SRB_STATUS_SUCCESS);
    EXPECT_EQ(sectorZero(SCSIOP_READ, SRB_FLAGS_DATA_OUT, 0x44, sense, buffer),
              SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(sense[12], 0x24);
    EXPECT_EQ(buffer[0], 0x44) << "the host's outbound buffer is left alone";
    // The buffer starts out as 0x44, so the 0x11 found afterwards was copied from the kept sector.
    EXPECT_EQ(sectorZero(SCSIOP_READ, SRB_FLAGS_DATA_IN, 0x44, sense, buffer), SRB_STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 0x11);
    removeAdapter(a);
}

}  // namespace

#include "os/classdisk/ClassDisk.h"
#include "tests/common/KernelStackCall.h"

namespace {

TEST_F(RaidportTest, TwoPassThroughUnitsCarry16MiBEachThroughEveryLayer) {
    constexpr size_t kBytes = 16u << 20;
    addDisk(0, 1, 0);
    addDisk(1, 2, 0);
    // Sized before start(), so that the capacity found during bring-up is already 16 MiB.
    for (auto& [key, u] : miniport::script().units) u.ram.assign(kBytes, 0);
    StorPortAdapter& a = start();
    showUnits(a, {UnitAddressKey::make(0, 1, 0), UnitAddressKey::make(1, 2, 0)});
    machine.runUntil([&] { return a.units().size() == 2; });  // StorPort's rescan after the bus change
    ASSERT_EQ(a.units().size(), 2u);
    for (unsigned n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        hbxos::ClassDisk disk(a, a.units()[n].address);
        ASSERT_TRUE(disk.start());
        ASSERT_EQ(disk.bytes(), kBytes);
        disk.setQueueDepth(32);
        std::vector<uint8_t> expect(kBytes);
        // Each unit gets a different seed, so data that landed on the wrong unit cannot match.
        uint32_t x = 0x9E3779B9u * (n + 1);
        // Takes the top byte of each step, because the low bits of such a generator repeat after
        // very few steps.
        for (auto& b : expect) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        constexpr size_t kChunk = 128 * 1024;
        unsigned good = 0;
        // 16 MiB in 128 KiB pieces makes 128 writes, four times the queue depth of 32, so requests
        // have to wait for earlier ones to finish.
        for (size_t off = 0; off < kBytes; off += kChunk) {
            disk.writeAsync(off, expect.data() + off, kChunk, [&good](bool ok) { good += ok; });
        }
        // The writes must all be over before the reads start, and good is complete only then.
        ASSERT_TRUE(disk.drain());
        EXPECT_EQ(good, kBytes / kChunk);
        std::vector<uint8_t> got(kBytes);
        for (size_t off = 0; off < kBytes; off += kChunk) {
            disk.readAsync(off, got.data() + off, kChunk, [](bool ok) { EXPECT_TRUE(ok); });
        }
        ASSERT_TRUE(disk.drain());
        EXPECT_TRUE(got == expect);
        const hbxos::UnitAddress at = a.units()[n].address;
        // Looks at the unit's memory directly: two units swapped on both the write and the read
        // path would still pass the comparison above.
        EXPECT_TRUE(miniport::unitAt(at.path, at.target, at.lun)->ram == expect);
    }
    for (auto& c : miniport::script().starts) {
        // The class disk may use either write form, so both count, while other commands are not
        // checked for the tag.
        if (c.cdb0 == SCSIOP_WRITE || c.cdb0 == SCSIOP_WRITE16) EXPECT_EQ(c.tag, raidport::DirectPassThrough);
    }
    removeAdapter(a);
}

}  // namespace
