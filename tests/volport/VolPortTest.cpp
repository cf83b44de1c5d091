// The volume port under the stand-in StorPort, over a scripted lower layer.
#include <gtest/gtest.h>

#include <random>

#include "os/classdisk/ClassDisk.h"
#include "os/storport/StorPort.h"
#include "os/trace/TraceSink.h"
#include "raidport/Raidport.h"
#include "platform/AddressMap.h"
#include "platform/CdbFields.h"
#include "tests/context/ContextFixture.h"
#include "tests/volport/ScriptedLower.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/DriverEntry.h"
#include "volport/VolPort.h"
#include "tests/common/KernelStackCall.h"

using hbxos::StorPort;
using hbxos::StorPortAdapter;
using volport::VolPort;

namespace {

using volporttest::VolPortTest;

// ---------------------------------------------------------------- registration

TEST_F(VolPortTest, RegistrationTableFollowsTheLowerTemplate) {
    // Unit control is expected in one case alone: the 208-byte template whose lower layer offers
    // the callback. The 136-byte template gets none even when the lower layer has one, in normal
    // mode and in dump mode alike.
    struct Case {
        ULONG size;
        bool dump;
        bool lowerUnitControl;
        bool expectUnitControl;
    } cases[] = {{208, false, true, true}, {208, false, false, false}, {136, false, true, false}, {136, true, true, false}};
    for (const Case& c : cases) {
        scripted::script().templateSize = c.size;
        scripted::script().withUnitControl = c.lowerUnitControl;
        // The mode has to be set before driverEntry, because registration picks the dump or the
        // ordinary BuildIo and StartIo there. In dump mode the driver object passed in is null.
        contexttest::setMode(c.dump ? OperatingMode::CrashdumpHibernate : OperatingMode::Normal);
        volport::setLowerDriverEntry(scripted::driverEntry);
        kernelstack::driverEntry(c.dump ? nullptr : &contexttest::fakeDriverObject, nullptr);
        const HW_INITIALIZATION_DATA* t = volport::registeredTemplate();
        SCOPED_TRACE(testing::Message() << "size " << c.size << " dump " << c.dump);
        EXPECT_EQ(t->HwInitializationDataSize, c.size);
        // The extension sizes are sums. The volume port's own bytes are added to the 512 and the
        // 64 of the layer below, because StorPort allocates a single device extension and a single
        // SRB extension for both.
        EXPECT_EQ(t->DeviceExtensionSize, 512u + volport::kVolPortBytes);
        EXPECT_EQ(t->SrbExtensionSize, 64u + 256u);
        EXPECT_EQ(t->HwFindAdapter, &volport::VolPortFindAdapter);
        EXPECT_EQ(t->HwBuildIo, c.dump ? &volport::VolPortDumpBuildIo : &volport::VolPortBuildIo);
        EXPECT_EQ(t->HwStartIo, c.dump ? &volport::VolPortDumpStartIo : &volport::VolPortStartIo);
        EXPECT_EQ(t->HwUnitControl != nullptr, c.expectUnitControl);
        ASSERT_FALSE(StorPort::current().registrations.empty());
        EXPECT_EQ(StorPort::current().registrations.back().size, c.size);
    }
    // The operating mode is shared state; the last row left it at the dump mode.
    contexttest::setMode(OperatingMode::Normal);
}

// The driver's unload: the RAID port layer's routine replaces StorPort's and runs it first, so
// StorPort lets go of the driver's registration before the driver ends its tracing.
TEST_F(VolPortTest, UnloadRunsTheRaidPortsUnloadWhichRunsStorPortsFirst) {
    DRIVER_OBJECT object{};
    volport::setLowerDriverEntry(scripted::driverEntry);
    ASSERT_EQ(kernelstack::driverEntry(&object, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(object.DriverUnload, &raidport::RaidportDriverUnload);
    // Registrations from elsewhere may be in the list, so the count goes by the address of this
    // test's own driver object. The lambda counts afresh on each call, giving 1 before the unload
    // and 0 after it.
    auto registered = [&] {
        return std::count_if(StorPort::current().registrations.begin(), StorPort::current().registrations.end(),
                             [&](const hbxos::MiniportRegistration& r) { return r.driverObject == &object; });
    };
    ASSERT_EQ(registered(), 1);
    // The trace is emptied here so that the entry found afterwards can only come from the unload.
    hbxos::TraceSink::current().clear();
    object.DriverUnload(&object);
    EXPECT_EQ(registered(), 0) << "StorPort's own unload did not run";
    EXPECT_TRUE(hbxos::TraceSink::current().contains("raidport::RaidportDriverUnload"));
    EXPECT_TRUE(machine.violations().empty());
}

// The break count follows from the transfer limit in 4 KiB pages, plus one for a buffer that does
// not start on a page boundary. 0x20000 bytes is 32 pages and gives 33; 0x200000 is 512 pages and
// gives 513. The larger pair applies from build 26100 on.
TEST_F(VolPortTest, TransferLimitsFollowTheBuildNumber) {
    for (ULONG build : {22631u, 26100u}) {
        // The build number must be in place before the start, as the limits are in the port
        // configuration by the time startAdapter returns. The adapter is removed at the end of
        // each turn because the next one adds the same controller again.
        scripted::script().osBuildNumber = build;
        StorPortAdapter& a = startAdapter();
        EXPECT_EQ(a.portConfig().MaximumTransferLength, build >= 26100 ? 0x200000u : 0x20000u);
        EXPECT_EQ(a.portConfig().NumberOfPhysicalBreaks, build >= 26100 ? 513u : 33u);
        removeAdapter(a);
    }
}

// ---------------------------------------------------------------- through StorPort

TEST_F(VolPortTest, StorPortFindsTheUnitsAndTheClassLayerReadsAndWritesAtDepth1And32) {
    addUnit(0, 1, 0);
    addUnit(1, 2, 1);
    addUnit(0, 3, 0, scripted::Mode::Ram, true);
    StorPortAdapter& a = startAdapter();
    EXPECT_TRUE(scripted::script().passiveRan);
    EXPECT_TRUE(port(a)->isReady());
    // The size is asserted, not just expected, since the lines below index the list and would read
    // past its end if a unit were missing.
    ASSERT_EQ(a.units().size(), 2u);  // the hidden unit is not shown
    EXPECT_EQ(a.units()[0].address, (hbxos::UnitAddress{0, 1, 0}));
    EXPECT_EQ(a.units()[1].address, (hbxos::UnitAddress{1, 2, 1}));

    for (unsigned depth : {1u, 32u}) {
        SCOPED_TRACE(depth);
        hbxos::ClassDisk disk(a, a.units()[1].address);
        ASSERT_TRUE(disk.start());
        EXPECT_EQ(disk.bytes(), 1u << 20);
        disk.setQueueDepth(depth);
        // Seeding with the depth keeps the run repeatable and gives the two rounds different data.
        // Bytes left in the unit by the depth 1 round therefore cannot satisfy the depth 32 round.
        std::mt19937 rng(depth);
        std::vector<uint8_t> expect(1 << 20);
        for (auto& b : expect) b = static_cast<uint8_t>(rng());
        std::vector<bool> ok(64, false);
        for (unsigned i = 0; i < 64; ++i) {
            // 64 writes of 16384 bytes cover the whole 1 MiB. At depth 32 they may finish in a
            // different order, so each callback marks its own slot. The data and the flags must
            // stay alive until drain returns.
            disk.writeAsync(i * 16384ull, expect.data() + i * 16384, 16384, [&ok, i](bool good) { ok[i] = good; });
        }
        ASSERT_TRUE(disk.drain());
        for (unsigned i = 0; i < 64; ++i) EXPECT_TRUE(ok[i]) << i;
        EXPECT_TRUE(disk.flush());
        std::vector<uint8_t> got(1 << 20);
        // The reads are 4096 bytes each, 256 of them for the same 1 MiB, so each write is read
        // back in four pieces and an error in the offset or length handling of either size shows.
        for (unsigned i = 0; i < 256; ++i) {
            disk.readAsync(i * 4096ull, got.data() + i * 4096, 4096, [](bool good) { EXPECT_TRUE(good); });
        }
        ASSERT_TRUE(disk.drain());
        EXPECT_EQ(got, expect);
        // Comparing the unit's own storage shows that the data reached 1:2:1. A write and a read
        // sent to the same wrong unit would pass the comparison above.
        EXPECT_EQ(scripted::unitAt(1, 2, 1)->ram, expect);
    }
    removeAdapter(a);
}

TEST_F(VolPortTest, ReadBeforeReadyIsBusyWhileGetDumpInfoPasses) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    port(a)->setState(volport::VolPortState::Enumerating);
    // Both counters are taken after the start, which has its own traffic below, so the differences
    // belong to the two requests in this test.
    const size_t callsBefore = scripted::script().calls.size();
    const uint64_t busyBefore = a.busyRetries;

    Srb read(machine, 512);
    read.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    read.srb->TargetId = 1;
    read.srb->CdbLength = 10;
    read.srb->Cdb[0] = SCSIOP_READ;
    // Byte 8 is the low byte of the READ(10) transfer length: one block, matching the 512-byte
    // buffer. SRB_STATUS then strips the flag bits before the status is compared.
    read.srb->Cdb[8] = 1;
    EXPECT_EQ(SRB_STATUS(a.submitAndWait(read.srb)), SRB_STATUS_BUSY);
    EXPECT_EQ(a.busyRetries - busyBefore, StorPortAdapter::kBusyRetries);  // StorPort gave up after its bounded retries

    Srb info(machine, 64);
    info.srb->Function = SRB_FUNCTION_GET_DUMP_INFO;
    EXPECT_EQ(SRB_STATUS(a.submitAndWait(info.srb)), SRB_STATUS_SUCCESS);
    // One more call than before means that neither the read nor its retries were passed down. The
    // state is set back to Ready afterwards so that the removal finds a working port.
    ASSERT_EQ(scripted::script().calls.size(), callsBefore + 1);  // only the dump request reached below
    EXPECT_EQ(scripted::script().calls.back().function, SRB_FUNCTION_GET_DUMP_INFO);
    port(a)->setState(volport::VolPortState::Ready);
    removeAdapter(a);
}

TEST_F(VolPortTest, RoutingTable) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    // 0:1:0 is the sole volume. An address outside the limits is refused with the status of the
    // part that is out of range, while a free address inside them, such as 1:0:0, gets
    // INVALID_PATH_ID. Status 0x84 is SRB_STATUS_ERROR with the autosense-valid flag 0x80, so
    // those rows also name the expected sense code.
    struct Case {
        const char* name;
        UCHAR function;
        UCHAR path, target, lun;
        const char* signature;  // IO_CONTROL only
        ULONG headerLength;
        bool reachesLower;
        UCHAR status;
        UCHAR asc;  // when the status carries sense
    } cases[] = {
        {"read on a volume", SRB_FUNCTION_EXECUTE_SCSI, 0, 1, 0, nullptr, 0, true, SRB_STATUS_SUCCESS, 0},
        {"read, no volume inside limits", SRB_FUNCTION_EXECUTE_SCSI, 1, 0, 0, nullptr, 0, false, SRB_STATUS_INVALID_PATH_ID, 0},
        {"read, path beyond buses", SRB_FUNCTION_EXECUTE_SCSI, 5, 0, 0, nullptr, 0, false, SRB_STATUS_INVALID_PATH_ID, 0},
        {"read, target beyond", SRB_FUNCTION_EXECUTE_SCSI, 0, 4, 0, nullptr, 0, false, SRB_STATUS_INVALID_TARGET_ID, 0},
        {"read, lun at the limit", SRB_FUNCTION_EXECUTE_SCSI, 0, 1, 2, nullptr, 0, false, SRB_STATUS_INVALID_LUN, 0},
        {"abort without NextSrb", SRB_FUNCTION_ABORT_COMMAND, 0, 1, 0, nullptr, 0, false, 0x84, 0x20},
        {"lock queue without original", SRB_FUNCTION_LOCK_QUEUE, 0, 1, 0, nullptr, 0, false, 0x84, 0x20},
        {"flush on a volume", SRB_FUNCTION_FLUSH, 0, 1, 0, nullptr, 0, true, SRB_STATUS_SUCCESS, 0},
        {"adapter power", SRB_FUNCTION_POWER, 0, 0, 0, nullptr, 0, true, SRB_STATUS_SUCCESS, 0},
        {"topology control", SRB_FUNCTION_IO_CONTROL, 0, 1, 0, "TOPOLOGY", 28, true, SRB_STATUS_SUCCESS, 0},
        {"topology control, no volume", SRB_FUNCTION_IO_CONTROL, 1, 1, 0, "TOPOLOGY", 28, false, SRB_STATUS_INVALID_PATH_ID, 0},
        {"bad header", SRB_FUNCTION_IO_CONTROL, 0, 1, 0, "TavixRdp", 27, false, SRB_STATUS_INVALID_REQUEST, 0},
        {"NVMe tunnel with a bad header", SRB_FUNCTION_IO_CONTROL, 0, 0, 0, "TavixNvm", 20, false, SRB_STATUS_INVALID_REQUEST, 0},
        // 1:3:1 holds nothing: only the address in the buffer (0:1:0) lets it through.
        {"NVMe tunnel to a unit in the buffer", SRB_FUNCTION_IO_CONTROL, 1, 3, 1, "TavixNvm", 28, true, SRB_STATUS_SUCCESS, 0},
        {"another signature", SRB_FUNCTION_IO_CONTROL, 0, 0, 0, "TavixRdp", 28, true, SRB_STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Srb s(machine, 512);
        s.srb->Function = c.function;
        s.srb->PathId = c.path;
        s.srb->TargetId = c.target;
        s.srb->Lun = c.lun;
        if (c.function == SRB_FUNCTION_EXECUTE_SCSI) {
            s.srb->CdbLength = 10;
            s.srb->Cdb[0] = SCSIOP_READ;
            s.srb->Cdb[8] = 1;
        }
        if (c.function == SRB_FUNCTION_POWER) {
            // The power request block overlays the same memory as the SRB, so Function and the
            // address set above remain in force and just the power state is added.
            auto* p = reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(s.srb);
            p->DevicePowerState = StorPowerDeviceD0;
        }
        if (c.function == SRB_FUNCTION_IO_CONTROL) {
            auto* h = reinterpret_cast<SRB_IO_CONTROL*>(s.buffer);
            // The SRB_IO_CONTROL header is 28 bytes long, which is why the rows with 27 and 20 are
            // turned away before anything goes below. The signature is a field of exactly eight
            // characters without a terminator, hence the fixed copy length.
            h->HeaderLength = c.headerLength;
            std::memcpy(h->Signature, c.signature, 8);
            h->ControlCode = 0xF0002808;
            // These bytes lie just behind the 28-byte header and are filled in for each control
            // request. The tunnel row addressed to 1:3:1 gets through on them, whereas the
            // topology row for 1:1:0 is still refused by the address in its SRB.
            s.buffer[29] = 0;  // the tunnel's own address: 0:1:0 holds a volume
            s.buffer[30] = 1;
            s.buffer[31] = 0;
            s.buffer[32] = 0x80;
        }
        const size_t before = scripted::script().calls.size();
        const UCHAR status = a.submitAndWait(s.srb);
        // The status is compared unmasked here, so the flag bits count as well. A plain
        // SRB_STATUS_ERROR without valid sense would fail the 0x84 rows.
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(scripted::script().calls.size() > before, c.reachesLower);
        if (c.asc != 0) {
            // In fixed-format sense data byte 0 is the response code, the low bits of byte 2 are
            // the sense key and byte 12 is the additional sense code.
            EXPECT_EQ(s.srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
            EXPECT_EQ(s.senseBytes()[0], 0x70);
            EXPECT_EQ(s.senseBytes()[2], SCSI_SENSE_ILLEGAL_REQUEST);
            EXPECT_EQ(s.senseBytes()[12], c.asc);
        }
    }
    removeAdapter(a);
}

// ---------------------------------------------------------------- the shim

TEST_F(VolPortTest, ShimTranslationTable) {
    addUnit(0, 1, 0);
    addUnit(0, 2, 0, scripted::Mode::Ram, true);
    StorPortAdapter& a = startAdapter();
    void* lower = scripted::script().lowerExtension;
    // Target 1 is a volume that StorPort knows, target 2 a hidden unit and target 3 nothing at
    // all; they translate to 0, 1 and 2. A pause of the hidden unit succeeds without StorPort
    // hearing of it, and setting its attributes reports success in the same way. For the empty
    // address the pause returns false and the attributes call reports an invalid parameter.
    struct Case {
        UCHAR target;
        ULONG translation;
        BOOLEAN pause;
        bool storPortPaused;
        ULONG attributes;
    } cases[] = {
        {1, 0, 1, true, STOR_STATUS_SUCCESS},
        {2, 1, 1, false, STOR_STATUS_SUCCESS},
        {3, 2, 0, false, STOR_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.target));
        // The address goes in by pointer and translation may write to it, so each case works on
        // copies.
        UCHAR p = 0, t = c.target, l = 0;
        EXPECT_EQ(port(a)->translateUnitAddress(&p, &t, &l), c.translation);
        EXPECT_EQ(volPortPauseDevice(lower, 0, c.target, 0, 5), c.pause);
        EXPECT_EQ(a.unitPaused({0, c.target, 0}), c.storPortPaused);
        EXPECT_EQ(volPortResumeDevice(lower, 0, c.target, 0), c.pause);
        EXPECT_FALSE(a.unitPaused({0, c.target, 0}));
        STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 0, c.target, 0, 0};
        const size_t before = a.unitAttributes.size();
        EXPECT_EQ(volPortSetUnitAttributes(lower, reinterpret_cast<STOR_ADDRESS*>(&address), 7), c.attributes);
        EXPECT_EQ(a.unitAttributes.size() > before, c.translation == 0);
        EXPECT_TRUE(volPortDeviceBusy(lower, 0, c.target, 0));
    }
    // A pause's time-out ends it on the virtual clock.
    EXPECT_TRUE(volPortPauseDevice(lower, 0, 1, 0, 2));
    EXPECT_TRUE(port(a)->findUnit(UnitAddressKey::make(0, 1, 0))->paused);
    // The virtual clock counts in units of 100 ns, so this moves it by three seconds, past the
    // two-second pause. The pause is held in two places, StorPort's unit and the volume port's
    // own, and the time-out must clear both.
    machine.advance(3 * 10'000'000LL);
    EXPECT_FALSE(a.unitPaused({0, 1, 0}));
    EXPECT_FALSE(port(a)->findUnit(UnitAddressKey::make(0, 1, 0))->paused);

    // Queue depth while enumerating stays on the unit.
    port(a)->setState(volport::VolPortState::Enumerating);
    EXPECT_TRUE(volPortSetDeviceQueueDepth(lower, 0, 1, 0, 7));
    EXPECT_EQ(port(a)->findUnit(UnitAddressKey::make(0, 1, 0))->queueDepth, 7u);
    EXPECT_NE(a.queueDepth({0, 1, 0}), 7u);
    // setUnitAttributes before Ready: success, StorPort not asked.
    const size_t before = a.unitAttributes.size();
    STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 0, 1, 0, 0};
    EXPECT_EQ(volPortSetUnitAttributes(lower, reinterpret_cast<STOR_ADDRESS*>(&address), 1), STOR_STATUS_SUCCESS);
    EXPECT_EQ(a.unitAttributes.size(), before);
    port(a)->setState(volport::VolPortState::Ready);
    // Once the port is Ready again the same call does reach StorPort. The depth 7 set during
    // enumeration stayed on the unit, so the 9 seen here comes from this call.
    EXPECT_TRUE(volPortSetDeviceQueueDepth(lower, 0, 1, 0, 9));
    EXPECT_EQ(a.queueDepth({0, 1, 0}), 9u);
    removeAdapter(a);
}

// The maps are rebuilt while lower DPCs on other processors translate through them: each grow
// frees the old storage, so an unguarded reader would touch freed memory (ASan reports it).
TEST_F(VolPortTest, TranslationDuringAMapRebuildNeverReadsFreedStorage) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    // The thread and the DPCs below hold this flag and the counter by reference. The test
    // therefore has to wait for both sides to finish before it leaves the scope.
    bool writerDone = false;
    machine.startThread([&] {
        // Four targets with two luns each add eight units on path 1. Rebuilding after each one,
        // not once at the end, makes the maps grow several times while the readers run.
        for (UCHAR t = 0; t < 4; ++t) {
            for (UCHAR l = 0; l < 2; ++l) {
                volport::PhysicalUnit* unit = vp->createUnit(UnitAddressKey::make(1, t, l));
                unit->kind = volport::PhysicalUnit::KindHidden;
                unit->metadataNotRead = 1;  // stays hidden through construction
                vp->constructVolumes();
                LARGE_INTEGER tick;
                KeQueryTickCount(&tick);  // a scheduling point between rebuilds
            }
        }
        writerDone = true;
    });
    unsigned translations = 0;
    for (unsigned i = 0; i < 200; ++i) {
        // The DPCs are spread over processors 1 to 3. Each one translates 0:1:0, which is in the
        // map throughout, so an answer other than 0 means that the reader saw a map in the middle
        // of a rebuild.
        machine.queueDpc(1 + i % 3, [&] {
            UCHAR p = 0, t = 1, l = 0;
            EXPECT_EQ(vp->translateUnitAddress(&p, &t, &l), 0u);
            ++translations;
        });
    }
    machine.runUntil([&] { return writerDone && translations == 200; });
    EXPECT_EQ(translations, 200u);
    // One unit from the start plus the eight created by the thread.
    EXPECT_EQ(vp->unitMap.count, 9u);
    removeAdapter(a);
}

// ---------------------------------------------------------------- internal requests

TEST_F(VolPortTest, InternalRequestResetChainOnTheVirtualClock) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    // Logging advances the index before it stores, so -1 sends the next entry to slot 0. The
    // checks on history[0] to history[2] depend on this.
    vp->historyIndex = -1;  // the ring and the calls from here on
    scripted::script().calls.clear();
    // The unit goes silent after the start, since the scan needed its answers. With both resets
    // answered by an error, the time-out has to climb the whole chain: logical unit, target, then
    // bus.
    scripted::unitAt(0, 1, 0)->mode = scripted::Mode::Never;  // from now on it never answers
    scripted::script().lunResetAnswer = SRB_STATUS_ERROR;
    scripted::script().targetResetAnswer = SRB_STATUS_ERROR;

    struct Outcome {
        bool told = false;
        UCHAR status = 0;
        int64_t at = 0;
    } outcome;
    volport::PhysicalUnit* unit = vp->findUnit(UnitAddressKey::make(0, 1, 0)).get();
    // The callback owns the request and must free it, after copying out what it needs. It captures
    // nothing, so its results travel through the context pointer, and outcome has to stay alive
    // until the request is done.
    volport::InternalRequest* r = vp->internalPool.buildCommand(
        volport::CommandTestUnitReady, 0,
        [](volport::InternalRequest* request, void* context) {
            auto* o = static_cast<Outcome*>(context);
            o->told = true;
            o->status = request->ownSrb.SrbStatus;
            o->at = hbxos::Machine::current()->now();
            request->pool->free(&request);
        },
        &outcome, unit);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ownSrb.TimeOutValue, 30u);
    const int64_t start = machine.now();
    ASSERT_TRUE(r->start());
    machine.runUntil([&] { return outcome.told; }, 60 * 10'000'000LL);
    ASSERT_TRUE(outcome.told);  // the owner is not left waiting on a lower layer that never answers
    EXPECT_EQ(outcome.status, SRB_STATUS_TIMEOUT);
    // The owner hears after the full 30 seconds of TimeOutValue, and the whole reset chain may
    // take less than two more. The clock is virtual, so these bounds do not depend on the speed of
    // the machine.
    EXPECT_GE(outcome.at - start, 30 * 10'000'000LL);
    EXPECT_LT(outcome.at - start, 32 * 10'000'000LL);
    std::vector<UCHAR> functions;
    for (const auto& c : scripted::script().calls) {
        // Filtering on target 1 and leaving out SCSI commands keeps just the resets, in the order
        // sent. The bus reset does not appear among them and is counted separately in busResets.
        if (c.target == 1 && c.function != SRB_FUNCTION_EXECUTE_SCSI) functions.push_back(c.function);
    }
    EXPECT_EQ(functions, (std::vector<UCHAR>{SRB_FUNCTION_RESET_LOGICAL_UNIT, SRB_FUNCTION_RESET_DEVICE}));
    EXPECT_EQ(scripted::script().busResets, 1u);
    // The late completion returns the request and nothing else happens.
    ASSERT_EQ(scripted::script().held.size(), 1u);
    // The flag is cleared before the lower layer finally answers, so a second call to the owner
    // would set it again and be noticed. The owner was already told at the time-out and must not
    // be told twice.
    outcome.told = false;
    scripted::complete(scripted::script().lowerExtension, scripted::script().held[0], SRB_STATUS_SUCCESS);
    machine.runUntilIdle(10'000'000);
    EXPECT_FALSE(outcome.told);
    EXPECT_EQ(vp->history[0].kind, 0u + volport::SrbSubmitted);
    EXPECT_EQ(vp->history[1].kind, 0u + volport::SrbPassedDown);
    EXPECT_EQ(vp->history[2].srb.Function, SRB_FUNCTION_RESET_LOGICAL_UNIT);
    removeAdapter(a);
}

TEST_F(VolPortTest, InternalRequestToAPausedUnitIsBusyAndEnumeratingReadsTimeOutSooner) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    volport::PhysicalUnit* unit = vp->findUnit(UnitAddressKey::make(0, 1, 0)).get();
    EXPECT_TRUE(volPortPauseDevice(scripted::script().lowerExtension, 0, 1, 0, 10));
    UCHAR status = 0;
    volport::InternalRequest* r = vp->internalPool.buildCommand(
        volport::CommandRead16, 4096,
        [](volport::InternalRequest* request, void* context) {
            *static_cast<UCHAR*>(context) = request->ownSrb.SrbStatus;
            request->pool->free(&request);
        },
        &status, unit);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ownSrb.TimeOutValue, 30u);
    const size_t before = scripted::script().calls.size();
    ASSERT_TRUE(r->start());
    // The status starts at 0 and a finished request leaves a nonzero one, so this waits for the
    // completion. The unchanged call count then shows that BUSY came from the volume port itself
    // and not from below.
    machine.runUntil([&] { return status != 0; });
    EXPECT_EQ(status, SRB_STATUS_BUSY);
    EXPECT_EQ(scripted::script().calls.size(), before);
    volPortResumeDevice(scripted::script().lowerExtension, 0, 1, 0);

    // The time-out is fixed when the command is built, from the state at that moment: 5 seconds
    // while enumerating, against 30 for the same command above. The state must therefore change
    // before buildCommand, and the probe need not be started.
    vp->setState(volport::VolPortState::Enumerating);
    volport::InternalRequest* probe = vp->internalPool.buildCommand(volport::CommandRead16, 512,
                                                                    volport::InternalRequest::onDoneTraceAndFree,
                                                                    nullptr, unit);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->ownSrb.TimeOutValue, 5u);
    // A request that was built but not started is returned by hand. Passing the pointer's address
    // lets the pool clear it, so the caller keeps no stale pointer.
    vp->internalPool.free(&probe);
    EXPECT_EQ(probe, nullptr);
    vp->setState(volport::VolPortState::Ready);
    removeAdapter(a);
}

TEST_F(VolPortTest, TheSrbHistoryRingWrapsAfter128Entries) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    vp->historyIndex = -1;
    SCSI_REQUEST_BLOCK srb{};
    // The loop value in Cdb[0] marks each entry. Entries 0 to 127 fill slots 0 to 127, and entry
    // 128 lands in slot 0 again. The ring must copy the SRB, since one and the same SRB is reused
    // for all the entries.
    for (UCHAR i = 0; i < 129; ++i) {
        srb.Cdb[0] = i;
        vp->logSrb(volport::SrbSubmitted, &srb);
    }
    EXPECT_EQ(vp->history[0].srb.Cdb[0], 128);  // the 129th overwrote the first
    EXPECT_EQ(vp->history[1].srb.Cdb[0], 1);
    EXPECT_EQ(vp->history[127].srb.Cdb[0], 127);
    removeAdapter(a);
}

// ---------------------------------------------------------------- power table

TEST_F(VolPortTest, UnitPowerTableEdgeCases) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    volport::UnitPowerTable& table = vp->powerTable;
    STOR_ADDRESS_BTL8 unit{STOR_ADDRESS_TYPE_BTL8, 0, 4, 0, 1, 0, 0};
    auto* address = reinterpret_cast<STOR_ADDRESS*>(&unit);
    STOR_POFX_DEVICE device{};

    EXPECT_EQ(table.activateComponent(address, 0), STOR_STATUS_UNSUCCESSFUL);  // not registered
    EXPECT_EQ(table.initializePoFxPower(address, &device, nullptr), STOR_STATUS_SUCCESS);
    const uint64_t calls = a.poFxCalls;
    EXPECT_EQ(table.initializePoFxPower(address, &device, nullptr), STOR_STATUS_SUCCESS);
    EXPECT_EQ(a.poFxCalls, calls);  // registered once

    // No reference is held yet, so an idle is refused and counted as an underflow; the count does
    // not go below zero.
    EXPECT_EQ(table.idleComponent(address, 0), STOR_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(table.underflowCount, 1u);
    // The injected status is what StorPort will answer to the next activation. BUSY reaches the
    // caller, yet the reference counts as taken, so the caller still owes an idle, and the idle
    // below succeeds.
    a.injectActivate.push_back(STOR_STATUS_BUSY);
    EXPECT_EQ(table.activateComponent(address, 0), STOR_STATUS_BUSY);
    volport::UnitPowerTable::Entry e{};
    ASSERT_TRUE(table.lookup(UnitAddressKey::make(0, 1, 0), &e));
    EXPECT_EQ(e.count, 1u);  // BUSY holds the reference
    EXPECT_EQ(table.idleComponent(address, 0), STOR_STATUS_SUCCESS);

    STOR_ADDRESS_BTL8 badLun{STOR_ADDRESS_TYPE_BTL8, 0, 4, 0, 1, 0xFF, 0};
    EXPECT_EQ(table.initializePoFxPower(reinterpret_cast<STOR_ADDRESS*>(&badLun), &device, nullptr),
              STOR_STATUS_INVALID_PARAMETER);

    // Concurrent activate and idle on two processors stay balanced.
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(table.activateComponent(address, 0), STOR_STATUS_SUCCESS);
    unsigned done = 0;
    for (unsigned i = 0; i < 40; ++i) {
        machine.queueDpc(1 + (i & 1), [&table, address, i, &done] {
            if (i & 1) {
                table.idleComponent(address, 0);
            } else {
                table.activateComponent(address, 0);
            }
            ++done;
        });
    }
    machine.runUntil([&] { return done == 40; });
    ASSERT_TRUE(table.lookup(UnitAddressKey::make(0, 1, 0), &e));
    // Of the 40 DPCs, 20 activate and 20 idle, so 4 + 20 - 20 leaves 4. StorPort's own count has
    // to agree; a lost update in the table would make the two drift apart.
    EXPECT_EQ(e.count, 4u);
    EXPECT_EQ((a.poFx[{0, 1, 0}].active), 4);

    // This answer shuts the unit off for good as far as the table is concerned. The next
    // activation fails at once, and the unchanged call count shows that StorPort is not asked
    // again.
    a.injectActivate.push_back(STOR_STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(table.activateComponent(address, 0), STOR_STATUS_INVALID_DEVICE_REQUEST);
    const uint64_t before = a.poFxCalls;
    EXPECT_EQ(table.activateComponent(address, 0), STOR_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a.poFxCalls, before);

    getDriverGlobals()->winPe = 1;
    // A fresh address is needed because 0:1:0 is already registered, and a repeated registration
    // returns early, as shown above.
    STOR_ADDRESS_BTL8 other{STOR_ADDRESS_TYPE_BTL8, 0, 4, 1, 2, 1, 0};
    STOR_POFX_DEVICE pe{};
    EXPECT_EQ(table.initializePoFxPower(reinterpret_cast<STOR_ADDRESS*>(&other), &pe, nullptr), STOR_STATUS_SUCCESS);
    EXPECT_EQ(pe.Flags, STOR_POFX_DEVICE_FLAG_NO_D0 | STOR_POFX_DEVICE_FLAG_NO_D3);
    // The count is taken after the registration. Under WinPE activate and idle report success
    // without calling StorPort, so it must not move.
    const uint64_t peCalls = a.poFxCalls;
    EXPECT_EQ(table.activateComponent(reinterpret_cast<STOR_ADDRESS*>(&other), 0), STOR_STATUS_SUCCESS);
    EXPECT_EQ(table.idleComponent(reinterpret_cast<STOR_ADDRESS*>(&other), 0), STOR_STATUS_SUCCESS);
    EXPECT_EQ(a.poFxCalls, peCalls);
    getDriverGlobals()->winPe = 0;
    removeAdapter(a);
}

// ---------------------------------------------------------------- life cycle

TEST_F(VolPortTest, AdapterRemoveDestroysTheVolPortOnceAfterTheLowerLayer) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    // The pointer is kept for the check after the removal. By then the extension has been freed,
    // so it may be used as a value to look up but must not be read through.
    void* ext = a.extension();
    EXPECT_TRUE(isPlatformContextUser(ext));
    // Powering down and up comes first, so that a power change which wrongly destroyed the object
    // would raise the destroy count read below above 1.
    EXPECT_TRUE(a.setPower(false));
    EXPECT_TRUE(a.setPower(true));
    // The extension is freed with the removal: its count is read just before.
    ULONG destroyed = 0;
    a.beforeExtensionFreed = [&destroyed](void* freed) { destroyed = static_cast<VolPort*>(freed)->destroyCount; };
    ASSERT_TRUE(a.remove());
    ASSERT_FALSE(scripted::script().calls.empty());
    const auto& last = scripted::script().calls.back();
    // The PnP request is the last thing the lower layer received, so nothing was sent down after
    // its removal. The list is asserted to be non-empty first, as back() needs an entry.
    EXPECT_EQ(last.function, SRB_FUNCTION_PNP);
    EXPECT_FALSE(isPlatformContextUser(ext));
    EXPECT_EQ(destroyed, 1u);
    EXPECT_EQ(a.state(), StorPortAdapter::State::Removed);
}

// ---------------------------------------------------------------- shared helpers

TEST(AddressMapTest, OrderGrowthAndFailures) {
    hbxos::Machine machine;
    contexttest::setMode(OperatingMode::Normal);
    void* ext = machine.createAdapter(64);
    PoolOwner owner{0, ext};
    AddressMap map;
    map.init(&owner);
    // (1,0,0) is 0xFF000001 and (0,7,0) is 0xFF000700: path 0 comes first although its key is larger.
    ASSERT_NE(map.insertSorted(UnitAddressKey::make(1, 0, 0), &map), nullptr);
    ASSERT_NE(map.insertSorted(UnitAddressKey::make(0, 7, 0), &map), nullptr);
    ASSERT_NE(map.insertSorted(UnitAddressKey::make(1, 0, 5), &map), nullptr);
    EXPECT_EQ(UnitAddressKey::make(1, 0, 0).value(), 0xFF000001u);
    EXPECT_EQ(UnitAddressKey::make(0, 7, 0).value(), 0xFF000700u);
    EXPECT_EQ(map.entries[0].key, UnitAddressKey::make(0, 7, 0));
    EXPECT_EQ(map.entries[1].key, UnitAddressKey::make(1, 0, 0));
    EXPECT_EQ(map.entries[2].key, UnitAddressKey::make(1, 0, 5));
    EXPECT_EQ(map.count, 3u);
    EXPECT_EQ(map.capacity, 4u);
    // Inserting a key that is present returns the existing entry untouched. A null object is
    // passed in and &map is still there, so the second insert did not overwrite the first.
    EXPECT_EQ(map.insertSorted(UnitAddressKey::make(1, 0, 0), nullptr)->object, &map);  // no duplicate
    map.insertSorted(UnitAddressKey::make(2, 0, 0), &map);  // fills the storage
    // The map now holds four entries in a capacity of four, so the next insert has to allocate,
    // and this makes allocations with the map's tag fail.
    machine.poolFaults().failTag = kAddressMapTag;
    AddressMap::Entry* end = map.end();
    // A failed insert returns end() and leaves the entries as they were, so a caller has to
    // compare the result with end(). For a map without storage end() is null, which is why the
    // empty map below returns nullptr for the same failure.
    EXPECT_EQ(map.insert(map.end(), {UnitAddressKey::make(3, 0, 0), &map}), end);
    EXPECT_EQ(map.count, 4u);
    AddressMap empty;
    empty.init(&owner);
    EXPECT_EQ(empty.insert(empty.end(), {UnitAddressKey::make(0, 0, 0), &map}), nullptr);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.capacity, 0u);
    machine.poolFaults().failTag = 0;
    // Erasing the first entry moves the others down, so 1:0:0 takes slot 0.
    map.erase(map.begin());
    EXPECT_EQ(map.entries[0].key, UnitAddressKey::make(1, 0, 0));
    map.freeStorage();
}

TEST(CdbFieldsTest, Table) {
    // Field places depend on the opcode. In the first row the six-byte form has a 21-bit address,
    // and a length byte of 0 means 256 blocks. The 0x9F row carries its service action in byte 1
    // and the length in bytes 10 to 13, here 0x200. The last opcode has no block address, so the
    // getters answer all ones and 0.
    struct Case {
        std::vector<UCHAR> cdb;
        ULONG64 lba;
        ULONG length;
    } cases[] = {
        {{0x08, 0x1F, 0xFF, 0xFF, 0x00}, 0x1FFFFF, 256},
        {{0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x01, 0x00}, 0x12345678, 256},
        {{0xA8, 0, 0, 0, 0, 9, 0, 0, 0x10, 0}, 9, 0x1000},
        {{0x88, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0x20}, 0x0102030405060708ull, 0x20},
        {{0x9F, 0x11, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0x02, 0x00}, 7, 0x200},
        {{0x12, 0, 0, 0, 36}, ~0ull, 0},
    };
    for (const Case& c : cases) {
        SCSI_REQUEST_BLOCK srb{};
        std::copy(c.cdb.begin(), c.cdb.end(), srb.Cdb);
        SCOPED_TRACE(int(srb.Cdb[0]));
        EXPECT_EQ(getCdbLogicalBlockAddress(&srb), c.lba);
        EXPECT_EQ(getCdbTransferLength(&srb), c.length);
        // The setters are tried just on commands that have an address; the all-ones answer marks
        // those that do not.
        if (c.lba != ~0ull) {
            setCdbLogicalBlockAddress(&srb, 5);
            setCdbTransferLength(&srb, 3);
            EXPECT_EQ(getCdbLogicalBlockAddress(&srb), 5u);
            EXPECT_EQ(getCdbTransferLength(&srb), 3u);
        }
    }
    SCSI_REQUEST_BLOCK six{};
    six.Cdb[0] = 0x0A;
    // Byte 1 of a six-byte command shares its top three bits with the address. 0xE0 must survive
    // while the low five bits are filled, giving 0xFF.
    six.Cdb[1] = 0xE0;
    setCdbLogicalBlockAddress(&six, 0xFFFFFFFF);
    EXPECT_EQ(six.Cdb[1], 0xFF);  // the top three bits kept, the field truncated
    // 256 does not fit in one byte and is stored as 0, which the getter reads back as 256.
    setCdbTransferLength(&six, 256);
    EXPECT_EQ(six.Cdb[4], 0);

    SCSI_PNP_REQUEST_BLOCK pnp{};
    pnp.Function = SRB_FUNCTION_PNP;
    pnp.SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    // The three actions that take the adapter away count as removal; a capabilities query with the
    // same function and adapter flag does not.
    for (ULONG action : {StorRemoveDevice, StorStopDevice, StorSurpriseRemoval, StorQueryCapabilities}) {
        pnp.PnPAction = action;
        EXPECT_EQ(isAdapterRemovalRequest(reinterpret_cast<SCSI_REQUEST_BLOCK*>(&pnp)),
                  action != StorQueryCapabilities);
    }
    pnp.Function = SRB_FUNCTION_POWER;
    // The loop left the query action behind, so the remove action is set again. The function code
    // is then the sole reason for the answer to be false.
    pnp.PnPAction = StorRemoveDevice;
    EXPECT_FALSE(isAdapterRemovalRequest(reinterpret_cast<SCSI_REQUEST_BLOCK*>(&pnp)));
}

}  // namespace
