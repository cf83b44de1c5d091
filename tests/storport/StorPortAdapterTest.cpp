// StorPort's adapter life cycle and request rules, with a miniport double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "nt/miniport.h"
#include "nt/powerinfo.h"
#include "nt/powersetting.h"
#include "nt/scsi.h"
#include "os/callbacks/CallbackObjects.h"
#include "os/classdisk/ClassDisk.h"
#include "os/storport/StorPort.h"
#include "tests/os/MachineFixture.h"

using hbxos::StorPort;
using hbxos::StorPortAdapter;

namespace {

// How the double finishes a request that startIo does not settle earlier. PnP, power, INQUIRY,
// REPORT LUNS and READ CAPACITY are answered before the switch on this value, so enumeration and
// disk start work whatever a test picks. Twice and Foreign break the completion rules on purpose.
enum class Answer { Good, Hold, Busy, Twice, Foreign, UnitAttentionOnce };

// What the miniport callbacks and the test share. The callbacks are plain functions, so they reach
// it through g; a test sets the switches, runs the machine and then reads what was noted.
struct Double {
    std::vector<std::pair<uint8_t, uint8_t>> disks = {{0, 0}};  // (target, lun) answering INQUIRY
    Answer answer = Answer::Good;
    std::vector<std::string> events;
    // 0xFF is no IRQL the callbacks can run at, so a value still at 0xFF means that callback did
    // not run.
    KIRQL findIrql = 0xFF, initIrql = 0xFF, passiveIrql = 0xFF;
    std::set<unsigned> buildProcessors;
    bool buildAboveDispatch = false;
    // Start-I/O calls between entry and the decrement in startIo. The maximum stays 1 as long as
    // no second processor gets in meanwhile.
    int inStartIo = 0;
    int maxInStartIo = 0;
    unsigned startIos = 0;
    // Requests taken without completing them. Whoever empties the list owes each one a completion,
    // otherwise it stays outstanding at the adapter.
    std::vector<SCSI_REQUEST_BLOCK*> held;
    void* ext = nullptr;
    void* uncached = nullptr;
    // A request block that no test submits, for completing something StorPort did not hand out.
    SCSI_REQUEST_BLOCK foreign{};
    std::vector<uint8_t> lastOut;  // the data of the last data-out request
    bool listsUnitPower = false;
    bool listsPowerHints = false;
    bool holdPnp = false;  // PnP requests are kept in `held`, never completed by the double
    // Build-I/O marks each request's SRB extension with a number of its own and
    // notes how it found it; start-I/O checks the mark.
    bool markExtensions = false;
    // Raised before use, so the first mark is 1 and an extension that is all zero carries no valid
    // mark.
    uint32_t nextMark = 0;
    unsigned extensionsHandedFilled = 0;
    unsigned extensionsHandedOtherwise = 0;
    unsigned marksLost = 0;
};
// Points at the fixture's state while a test runs and is null otherwise. The callbacks use it
// unchecked, so none may run outside the fixture's lifetime.
Double* g;

void record(const std::string& e) { g->events.push_back(e); }

BOOLEAN passive(PVOID) {
    g->passiveIrql = KeGetCurrentIrql();
    record("passive");
    return 1;
}

// Two targets with one unit each limit enumeration to addresses (0,0) and (1,0); a disk added to
// the double beyond these is not looked for. A start after a stop calls this again and replaces
// the noted extension pointers.
ULONG findAdapter(PVOID ext, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    g->ext = ext;
    g->findIrql = KeGetCurrentIrql();
    record("find");
    config->NumberOfBuses = 1;
    config->MaximumNumberOfTargets = 2;
    config->MaximumNumberOfLogicalUnits = 1;
    // Asked for here because StorPort grants the uncached extension only during find-adapter.
    g->uncached = StorPortGetUncachedExtension(ext, config, 4096);
    return SP_RETURN_FOUND;
}

// Runs with the interrupt held off, so work for PASSIVE_LEVEL is handed over through the
// notification. Its answer lands in enabled and is returned, so a refused passive routine fails
// the whole initialisation.
BOOLEAN initialize(PVOID ext) {
    g->initIrql = KeGetCurrentIrql();
    record("initialize");
    BOOLEAN enabled = 0;
    StorPortNotification(EnablePassiveInitialization, ext, passive, &enabled);
    return enabled;
}

// Runs before startIo for the same request. With marking on, it first looks at the extension as
// handed over and only then overwrites it; the other order would destroy the evidence.
BOOLEAN buildIo(PVOID, SCSI_REQUEST_BLOCK* srb) {
    if (g->markExtensions && srb->SrbExtension != nullptr) {
        auto* bytes = static_cast<uint8_t*>(srb->SrbExtension);
        // 32 is the SrbExtensionSize given in registration; the two must change together, or the
        // check reads past the extension or misses part of it.
        const bool filled = std::all_of(bytes, bytes + 32, [](uint8_t b) { return b == 0xCD; });
        (filled ? g->extensionsHandedFilled : g->extensionsHandedOtherwise)++;
        const uint32_t mark = ++g->nextMark;
        std::memset(bytes, 0, 32);
        std::memcpy(bytes, &mark, sizeof mark);
        // The tag keeps the low 8 bits of the mark for startIo to compare: mark 5 gives tag 5,
        // mark 300 would give 44. An extension shared with a later request would hold that
        // request's mark and no longer match this tag.
        srb->QueueTag = static_cast<UCHAR>(mark);
    }
    PROCESSOR_NUMBER n{};
    g->buildProcessors.insert(KeGetCurrentProcessorNumberEx(&n));
    // Set for every level other than DISPATCH_LEVEL, lower ones included.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) g->buildAboveDispatch = true;
    return 1;
}

// The status has to be written before the notification, because completing hands the request back
// to StorPort, which reads it.
void done(PVOID ext, SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = status;
    StorPortNotification(RequestComplete, ext, srb);
}

// Counts and notes the call, then settles the request by kind: PnP, power, discovery, capacity,
// and last the data commands, which follow the chosen answer. It returns 1 on each path, also when
// the request is kept or completed with an error, since the outcome travels in SrbStatus.
BOOLEAN startIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    if (g->markExtensions && srb->SrbExtension != nullptr) {
        uint32_t mark = 0;
        std::memcpy(&mark, srb->SrbExtension, sizeof mark);
        // Only the low byte of the mark is compared, because that is all the tag could carry. A
        // difference means the extension changed between build-I/O and start-I/O.
        if (static_cast<UCHAR>(mark) != srb->QueueTag) g->marksLost++;
    }
    g->startIos++;
    // The count goes up, a scheduling point gives other processors a chance to enter, and the
    // count goes down before anything is completed. Without the scheduling point an overlap could
    // go unseen; two calls inside at once would raise the maximum to 2.
    g->inStartIo++;
    g->maxInStartIo = std::max(g->maxInStartIo, g->inStartIo);
    LARGE_INTEGER t;
    KeQueryTickCount(&t);  // a scheduling point while the start-I/O lock is held
    g->inStartIo--;
    if (srb->Function == SRB_FUNCTION_PNP) {
        // Recorded before the hold is looked at, so a kept request still shows in the events.
        record("pnp " + std::to_string(reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb)->PnPAction));
        if (g->holdPnp) {
            g->held.push_back(srb);
            return 1;
        }
        done(ext, srb, SRB_STATUS_SUCCESS);
        return 1;
    }
    if (srb->Function == SRB_FUNCTION_POWER) {
        // The enumeration starts with an unspecified state at 0 and D0 at 1, hence the
        // subtraction: a value of 4 is noted as "power D3".
        record("power D" +
               std::to_string(reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb)->DevicePowerState - 1));
        done(ext, srb, SRB_STATUS_SUCCESS);
        return 1;
    }
    if (srb->Cdb[0] == SCSIOP_INQUIRY || srb->Cdb[0] == SCSIOP_REPORT_LUNS) {
        bool present = false;
        for (auto [t2, l] : g->disks) present = present || (t2 == srb->TargetId && l == srb->Lun);
        if (srb->Cdb[0] == SCSIOP_REPORT_LUNS) {
            // A unit that exists rejects REPORT LUNS, so it has to be found by INQUIRY, while an
            // absent one reports a selection time-out for both commands.
            done(ext, srb, present ? SRB_STATUS_INVALID_REQUEST : SRB_STATUS_SELECTION_TIMEOUT);
            return 1;
        }
        if (!present) {
            done(ext, srb, SRB_STATUS_SELECTION_TIMEOUT);
            return 1;
        }
        auto* inq = static_cast<INQUIRYDATA*>(srb->DataBuffer);
        // Zero in the first byte stands for a connected direct-access device, so clearing the
        // structure already describes a disk. The vendor field is fixed at 8 characters and padded
        // with blanks, without a terminator.
        std::memset(inq, 0, sizeof(*inq));
        std::memcpy(inq->VendorId, "DOUBLE  ", 8);
        done(ext, srb, SRB_STATUS_SUCCESS);
        return 1;
    }
    if (srb->Cdb[0] == SCSIOP_READ_CAPACITY16) {
        done(ext, srb, SRB_STATUS_INVALID_REQUEST);  // only the 10-byte form
        return 1;
    }
    if (srb->Cdb[0] == SCSIOP_READ_CAPACITY) {
        auto* d = static_cast<UCHAR*>(srb->DataBuffer);
        // Both fields are big-endian: bytes 0 to 3 hold the last block address and bytes 4 to 7
        // the block size. The last address 7 means 8 blocks, and 0x0200 is 512, so the disk has
        // 4096 bytes.
        std::memset(d, 0, 8);
        d[3] = 7;     // last LBA 7
        d[6] = 0x02;  // 512-byte blocks
        done(ext, srb, SRB_STATUS_SUCCESS);
        return 1;
    }
    // A write's data is not mapped for a miniport that registered MapBuffers = 2: it asks.
    void* out = nullptr;
    // Requests without data out leave lastOut as it was, so it can still hold an earlier request's
    // bytes. The address is asked for only once the flag and the buffer are known to be there.
    if ((srb->SrbFlags & SRB_FLAGS_DATA_OUT) && srb->DataBuffer != nullptr &&
        StorPortGetSystemAddress(ext, srb, &out) == STOR_STATUS_SUCCESS) {
        const auto* p = static_cast<const uint8_t*>(out);
        g->lastOut.assign(p, p + srb->DataTransferLength);
    }
    switch (g->answer) {
    case Answer::UnitAttentionOnce: {
        // Switched before the completion, so a retry sent as a result of it already meets the good
        // answer.
        g->answer = Answer::Good;
        // Needs a request that brings a sense buffer, as ClassDisk's do; the requests from readSrb
        // have none. Clearing it also leaves the additional length at 0, which makes the valid
        // sense 8 bytes long.
        auto* sense = static_cast<SENSE_DATA*>(srb->SenseInfoBuffer);
        std::memset(sense, 0, sizeof(*sense));
        sense->ErrorCode = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
        sense->SenseKey = SCSI_SENSE_UNIT_ATTENTION;
        sense->AdditionalSenseCode = SCSI_ADSENSE_BUS_RESET;
        srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        // Without the autosense flag the sender would have no sign that the sense buffer was
        // filled.
        done(ext, srb, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        break;
    }
    case Answer::Good:
        done(ext, srb, SRB_STATUS_SUCCESS);
        break;
    case Answer::Hold:
        g->held.push_back(srb);
        break;
    case Answer::Busy:
        done(ext, srb, SRB_STATUS_BUSY);
        break;
    case Answer::Twice:
        done(ext, srb, SRB_STATUS_SUCCESS);
        // Writes SrbStatus again after the request was handed back, so the test that picks this
        // answer keeps its request block allocated.
        done(ext, srb, SRB_STATUS_SUCCESS);
        break;
    case Answer::Foreign:
        // The request that was really sent stays uncompleted; only the unknown block is reported.
        g->foreign.SrbStatus = SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, ext, &g->foreign);
        break;
    }
    return 1;
}

// Only notes the reset and completes nothing, so a held request is still outstanding afterwards.
BOOLEAN resetBus(PVOID, ULONG) {
    record("reset");
    return 1;
}

// Answers the query for supported types and notes the other calls in the events. The last branch
// names everything but a stop "restart adapter", so a further type that gets listed needs a branch
// of its own before it.
SCSI_ADAPTER_CONTROL_STATUS adapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
    if (type == ScsiQuerySupportedControlTypes) {
        auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
        // The caller's MaxControlType bounds every write to the list. The power hints lie beyond
        // the basic types, so their entry is set only if the list is long enough to have one.
        for (ULONG i = 0; i < list->MaxControlType; ++i) list->SupportedTypeList[i] = i <= ScsiRestartAdapter;
        if (g->listsPowerHints && list->MaxControlType > ScsiAdapterSystemPowerHints) {
            list->SupportedTypeList[ScsiAdapterSystemPowerHints] = 1;
        }
    } else if (type == ScsiAdapterSystemPowerHints) {
        const auto* hints = static_cast<const STOR_SYSTEM_POWER_HINTS*>(parameters);
        record("system power " + std::to_string(hints->SystemPower) +
               (KeGetCurrentIrql() == DISPATCH_LEVEL ? " at dispatch" : " at another level"));
    } else {
        record(type == ScsiStopAdapter ? "stop adapter" : "restart adapter");
    }
    return ScsiAdapterControlSuccess;
}

// The size parameter changes only the size field, which lets a test claim an older or an invalid
// form while the structure itself stays complete.
HW_INITIALIZATION_DATA registration(ULONG size = sizeof(HW_INITIALIZATION_DATA)) {
    HW_INITIALIZATION_DATA d{};
    d.HwInitializationDataSize = size;
    d.DeviceExtensionSize = 128;
    d.SrbExtensionSize = 32;
    // Data buffers of reads and writes are not mapped under this setting, which is why startIo
    // asks for a system address, while it uses the INQUIRY and capacity buffers directly.
    d.MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    d.HwFindAdapter = findAdapter;
    d.HwInitialize = initialize;
    d.HwBuildIo = buildIo;
    d.HwStartIo = startIo;
    d.HwResetBus = resetBus;
    d.HwAdapterControl = adapterControl;
    return d;
}

// Ties the shared state to one test: g is set before the test body can start an adapter and
// cleared before state is destroyed.
class StorPortAdapterTest : public MachineTest {
protected:
    StorPortAdapterTest() { g = &state; }
    ~StorPortAdapterTest() override { g = nullptr; }

    // Registers the double, adds a device and starts it. The tests rely on the units being
    // enumerated when this returns, and they set answers such as Hold or Busy only afterwards. The
    // checks do not abort, so the adapter comes back even if its start failed.
    StorPortAdapter& started() {
        HW_INITIALIZATION_DATA d = registration();
        EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
        StorPortAdapter& a = StorPort::current().addDevice();
        EXPECT_TRUE(a.start());
        return a;
    }

    // A READ(10) for path 0, the given target and unit 0, without data or sense buffer. The block
    // lies in simulated memory and belongs to the caller, who may give it back only when the
    // adapter is done with it. The time-out of 5 seconds is what a held request runs into.
    SCSI_REQUEST_BLOCK* readSrb(uint8_t target = 0) {
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(srb, 0, sizeof(*srb));
        srb->Length = sizeof(*srb);
        srb->TargetId = target;
        srb->CdbLength = 10;
        srb->Cdb[0] = SCSIOP_READ;
        srb->TimeOutValue = 5;
        return srb;
    }

    Double state;
};

TEST_F(StorPortAdapterTest, LifeCycleThroughThePnpManager) {
    StorPortAdapter& a = started();
    EXPECT_EQ(a.state(), StorPortAdapter::State::Started);
    EXPECT_EQ(state.findIrql, PASSIVE_LEVEL);
    EXPECT_GT(state.initIrql, DISPATCH_LEVEL);  // synchronised with the interrupt
    EXPECT_EQ(state.passiveIrql, PASSIVE_LEVEL);
    ASSERT_EQ(a.units().size(), 1u);
    EXPECT_NE(state.uncached, nullptr);
    EXPECT_TRUE(machine.isSimulatedMemory(state.uncached, 4096));

    // D3 holds new requests until D0.
    EXPECT_TRUE(a.setPower(false));
    SCSI_REQUEST_BLOCK* srb = readSrb();
    bool finished = false;
    // Submitted while the adapter is in D3: it must still be waiting once the machine is idle, and
    // finish only after the return to D0.
    a.submit(srb, [&](SCSI_REQUEST_BLOCK*) { finished = true; });
    machine.runUntilIdle();
    EXPECT_FALSE(finished);
    EXPECT_TRUE(a.setPower(true));
    machine.runUntil([&] { return finished; });
    EXPECT_TRUE(finished);

    EXPECT_TRUE(a.stop());
    EXPECT_EQ(a.state(), StorPortAdapter::State::Stopped);
    EXPECT_TRUE(a.start());  // found and initialised again on its resources
    EXPECT_TRUE(a.remove());
    EXPECT_EQ(a.state(), StorPortAdapter::State::Removed);
    // The order is the point. Power-down sends the D3 request before stopping the adapter, and
    // power-up restarts it before D0. The stop then gives "stop adapter" and "pnp 4", the second
    // start runs find, initialize and passive again, and the removal ends with "pnp 2".
    const std::vector<std::string> expect = {
        "find", "initialize", "passive", "power D3", "stop adapter", "restart adapter", "power D0",
        "stop adapter", "pnp 4", "find", "initialize", "passive", "pnp 2"};
    EXPECT_EQ(state.events, expect);
    machine.freeBuffer(srb);
}

// Around a system sleep the disk class powers its units down before the
// adapter's D3 and up after the adapter's D0: StorPort turns that into unit
// power for every unit, but only for a miniport that lists ScsiUnitPower.
SCSI_UNIT_CONTROL_STATUS unitControl(PVOID, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    if (type == ScsiQuerySupportedUnitControlTypes) {
        auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
        for (ULONG i = 0; i < list->MaxControlType; ++i) list->SupportedTypeList[i] = 0;
        // The entry exists only if the list is longer than the type's own number, so the length is
        // checked before the write.
        if (g->listsUnitPower && list->MaxControlType > ScsiUnitPower) list->SupportedTypeList[ScsiUnitPower] = 1;
        return ScsiUnitControlSuccess;
    }
    if (type != ScsiUnitPower) return ScsiUnitControlUnsuccessful;
    const auto* power = static_cast<const STOR_UNIT_CONTROL_POWER*>(parameters);
    const auto* at = reinterpret_cast<const STOR_ADDRESS_BTL8*>(power->Address);
    // The state is counted from 1 for D0, as in the adapter's power request, so target 1 going to
    // D3 for a hibernate reads "unit 1 D3 action 3".
    record("unit " + std::to_string(at->Target) + " D" + std::to_string(power->PowerState - 1) + " action " +
           std::to_string(power->PowerAction));
    return ScsiUnitControlSuccess;
}

TEST_F(StorPortAdapterTest, UnitsArePoweredDownBeforeTheAdapterAndUpAfterIt) {
    for (const bool lists : {true, false}) {
        SCOPED_TRACE(lists);
        // Both rounds share one fixture, so the first round's registration has to go before the
        // second registers. Assigning a fresh Double keeps its address, and g stays valid.
        StorPort::current().reset();
        state = Double{};
        state.disks = {{0, 0}, {1, 0}};
        state.listsUnitPower = lists;
        HW_INITIALIZATION_DATA d = registration();
        // Registered in both rounds, so the second shows that having the routine is not enough:
        // the type must also be listed.
        d.HwUnitControl = unitControl;
        ASSERT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
        StorPortAdapter& a = StorPort::current().addDevice();
        ASSERT_TRUE(a.start());
        ASSERT_EQ(a.units().size(), 2u);
        state.events.clear();
        EXPECT_TRUE(a.setPower(false, StorPowerActionHibernate));
        EXPECT_TRUE(a.setPower(true));
        std::vector<std::string> expect = {"power D3", "stop adapter", "restart adapter", "power D0"};
        if (lists) {
            expect = {"unit 0 D3 action 3", "unit 1 D3 action 3", "power D3", "stop adapter",
                      "restart adapter", "power D0", "unit 0 D0 action 0", "unit 1 D0 action 0"};
        }
        EXPECT_EQ(state.events, expect);
        // Two units, each powered down once and up once, make 4 calls.
        EXPECT_EQ(a.unitPowerCalls.size(), lists ? 4u : 0u);
        EXPECT_TRUE(a.remove());
    }
}

TEST_F(StorPortAdapterTest, RegistrationChecksSizesAndReadsNothingBehindTheOldForm) {
    HW_INITIALIZATION_DATA bad = registration(100);
    EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &bad, nullptr), STATUS_REVISION_MISMATCH);
    HW_INITIALIZATION_DATA noFind = registration();
    noFind.HwFindAdapter = nullptr;
    EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &noFind, nullptr), STATUS_INVALID_PARAMETER);
    HW_INITIALIZATION_DATA old = registration(kHwInitializationDataSizeOld);
    // Not a callable address: had registration copied it, the start and removal below could jump
    // to it. The stored copy must hold null instead.
    old.HwUnitControl = reinterpret_cast<PHW_UNIT_CONTROL>(0x1234);  // behind the 136 bytes
    EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &old, nullptr), STATUS_SUCCESS);
    // The two refused registrations must leave no entry behind, so only the old form is counted.
    ASSERT_EQ(StorPort::current().registrations.size(), 1u);
    EXPECT_EQ(StorPort::current().registrations[0].data.HwUnitControl, nullptr);
    StorPortAdapter& a = StorPort::current().addDevice();
    EXPECT_TRUE(a.start());
    EXPECT_TRUE(a.remove());
}

// Twelve requests go to a unit limited to three at a time. The double holds each batch, and the
// test completes it from DPCs, which lets StorPort send the next ones.
TEST_F(StorPortAdapterTest, BuildIoOnAnyProcessorStartIoSerialisedQueueDepthKept) {
    StorPortAdapter& a = started();
    EXPECT_TRUE(StorPortSetDeviceQueueDepth(a.extension(), 0, 0, 0, 3));
    state.answer = Answer::Hold;
    std::vector<SCSI_REQUEST_BLOCK*> srbs;
    unsigned finished = 0;
    for (int i = 0; i < 12; ++i) {
        srbs.push_back(readSrb());
        a.submit(srbs.back(), [&](SCSI_REQUEST_BLOCK*) { ++finished; });
    }
    machine.runUntil([&] { return state.held.size() == 3; });
    machine.runUntilIdle(10'000);
    EXPECT_EQ(state.held.size(), 3u);  // never more than the unit's depth at the miniport
    while (finished < 12) {
        auto held = std::move(state.held);
        // Emptied before the completions run, because these bring new requests into the same list;
        // the wait below then sees only the new ones.
        state.held.clear();
        for (auto* srb : held) {
            machine.queueDpc(1, [srb] { done(g->ext, srb, SRB_STATUS_SUCCESS); });
        }
        machine.runUntil([&] { return finished == 12 || !state.held.empty(); });
        EXPECT_LE(state.held.size(), 3u);
    }
    EXPECT_EQ(state.maxInStartIo, 1);
    EXPECT_FALSE(state.buildAboveDispatch);
    EXPECT_GT(state.buildProcessors.size(), 1u);
    for (auto* srb : srbs) machine.freeBuffer(srb);
    EXPECT_TRUE(a.remove());
}

// Each request in flight has an SRB extension of its own, handed over as the
// last request left it: a checked build fills it, so a miniport that reads
// before it writes finds 0xCD rather than a zero it could come to rely on.
TEST_F(StorPortAdapterTest, EachRequestInFlightOwnsAnExtensionThatIsNotZeroedForIt) {
    StorPortAdapter& a = started();
    EXPECT_TRUE(StorPortSetDeviceQueueDepth(a.extension(), 0, 0, 0, 3));
    state.answer = Answer::Hold;
    // Turned on after the start, so the requests of enumeration are neither marked nor counted and
    // the totals below are exactly the 12 reads.
    state.markExtensions = true;
    std::vector<SCSI_REQUEST_BLOCK*> srbs;
    unsigned finished = 0;
    for (int i = 0; i < 12; ++i) {
        srbs.push_back(readSrb());
        a.submit(srbs.back(), [&](SCSI_REQUEST_BLOCK*) { ++finished; });
    }
    std::set<void*> extensions;
    while (finished < 12) {
        // Waits for a whole batch: 3 while at least 3 requests are left, fewer at the end. With 1
        // of the first 3 finished, at most 1 new request can be held, not 3, so the wait goes on
        // until the old batch is done.
        ASSERT_TRUE(machine.runUntil([&] { return finished == 12 || state.held.size() == std::min(3u, 12 - finished); }));
        if (finished == 12) break;
        std::set<void*> inFlight;
        for (auto* srb : state.held) inFlight.insert(srb->SrbExtension);
        EXPECT_EQ(inFlight.size(), state.held.size()) << "two requests in flight share an extension";
        extensions.insert(inFlight.begin(), inFlight.end());
        auto held = std::move(state.held);
        state.held.clear();
        for (auto* srb : held) machine.queueDpc(1, [srb] { done(g->ext, srb, SRB_STATUS_SUCCESS); });
    }
    EXPECT_EQ(state.marksLost, 0u);
    // Twelve different addresses would mean that no extension was used a second time.
    EXPECT_LT(extensions.size(), 12u) << "finished requests' extensions are used again";
#ifndef NDEBUG
    // buildIo clears and marks each extension, so finding the fill all 12 times shows that it is
    // renewed between uses. It is expected only in builds with assertions on.
    EXPECT_EQ(state.extensionsHandedFilled, 12u);
    EXPECT_EQ(state.extensionsHandedOtherwise, 0u);
#endif
    for (auto* srb : srbs) machine.freeBuffer(srb);
    EXPECT_TRUE(a.remove());
}

TEST_F(StorPortAdapterTest, BusyIsRetriedABoundedNumberOfTimesThenFailed) {
    StorPortAdapter& a = started();
    state.answer = Answer::Busy;
    const unsigned before = state.startIos;
    SCSI_REQUEST_BLOCK* srb = readSrb();
    // SRB_STATUS strips the flag bits that may accompany the status, so only the status itself is
    // compared.
    EXPECT_EQ(SRB_STATUS(a.submitAndWait(srb)), SRB_STATUS_BUSY);
    // The first attempt counts too: kBusyRetries repeats make kBusyRetries + 1 calls.
    EXPECT_EQ(state.startIos - before, StorPortAdapter::kBusyRetries + 1);
    machine.freeBuffer(srb);
    EXPECT_TRUE(a.remove());
}

TEST_F(StorPortAdapterTest, PauseEndsWithItsTimeOutAndDeviceBusyHoldsTheQueue) {
    StorPortAdapter& a = started();
    EXPECT_TRUE(StorPortPauseDevice(a.extension(), 0, 0, 0, 3));
    SCSI_REQUEST_BLOCK* srb = readSrb();
    bool finished = false;
    const int64_t start = machine.now();
    a.submit(srb, [&](SCSI_REQUEST_BLOCK*) { finished = true; });
    machine.runUntil([&] { return finished; });
    EXPECT_TRUE(finished);
    // Virtual time runs in units of 100 ns, so 3 seconds are 30,000,000. Nobody resumes the unit;
    // the pause runs out by itself.
    EXPECT_GE(machine.now() - start, 3 * 10'000'000LL);

    // This pause covers the whole adapter and is ended by the resume. The finished request block
    // can be submitted again as it is.
    EXPECT_TRUE(StorPortPause(a.extension(), 60));
    finished = false;
    a.submit(srb, [&](SCSI_REQUEST_BLOCK*) { finished = true; });
    machine.runUntilIdle(10'000'000);
    EXPECT_FALSE(finished);
    EXPECT_TRUE(StorPortResume(a.extension()));
    machine.runUntil([&] { return finished; });
    EXPECT_TRUE(finished);
    machine.freeBuffer(srb);
    EXPECT_TRUE(a.remove());
}

// Only units with waiting requests are served: a paused unit keeps its own requests while
// the others' go on, gets them all out when it resumes (with requests queued meanwhile behind
// them), and what is still queued when the hardware goes completes as gone.
TEST_F(StorPortAdapterTest, APausedUnitHoldsOnlyItsOwnRequests) {
    state.disks = {{0, 0}, {1, 0}};
    StorPortAdapter& a = started();
    std::vector<SCSI_REQUEST_BLOCK*> srbs;
    // One slot per submission, with 0xFF for "not completed yet". The test submits exactly 10:
    // slots 0 to 2 and 6 for unit 0, 3 to 5 for unit 1, 7 and 8 for unit 1 while paused, and 9
    // after the removal. Another submission needs a larger vector.
    std::vector<UCHAR> status(10, 0xFF);
    auto submit = [&](uint8_t target) {
        const size_t i = srbs.size();
        srbs.push_back(readSrb(target));
        a.submit(srbs.back(), [&status, i](SCSI_REQUEST_BLOCK* srb) { status[i] = srb->SrbStatus; });
    };
    // Covers from up to but not including to, so finished(3, 6) looks at slots 3, 4 and 5.
    auto finished = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (status[i] == 0xFF) return false;
        }
        return true;
    };
    EXPECT_TRUE(StorPortPauseDevice(a.extension(), 0, 0, 0, 60));
    for (int i = 0; i < 3; ++i) submit(0);
    for (int i = 0; i < 3; ++i) submit(1);
    machine.runUntil([&] { return finished(3, 6); });
    EXPECT_TRUE(finished(3, 6)) << "the other unit's requests pass the paused one";
    machine.runUntilIdle(10'000'000);
    EXPECT_FALSE(finished(0, 1)) << "the paused unit's requests wait";
    submit(0);  // behind the three already waiting
    EXPECT_TRUE(StorPortResumeDevice(a.extension(), 0, 0, 0));
    machine.runUntil([&] { return finished(0, 7); });
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(SRB_STATUS(status[i]), SRB_STATUS_SUCCESS) << i;

    // Requests queued on a held unit when the hardware goes never reach the miniport.
    EXPECT_TRUE(StorPortPauseDevice(a.extension(), 0, 1, 0, 60));
    // Taken after the earlier requests are through, so the difference at the end counts only what
    // the surprise removal itself sends.
    const unsigned startedBefore = state.startIos;
    submit(1);
    submit(1);
    machine.runUntilIdle(10'000);
    EXPECT_TRUE(a.surpriseRemove());
    EXPECT_EQ(SRB_STATUS(status[7]), SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(SRB_STATUS(status[8]), SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(state.startIos - startedBefore, 1u) << "only the surprise-removal request itself";
    // Its status is checked without running the machine in between, so the refusal must call the
    // completion from within submit.
    submit(0);
    EXPECT_EQ(SRB_STATUS(status[9]), SRB_STATUS_NO_DEVICE) << "a removed adapter refuses at once";
    machine.runUntilIdle(10'000'000);
    EXPECT_TRUE(a.remove());
    for (auto* srb : srbs) machine.freeBuffer(srb);
}

TEST_F(StorPortAdapterTest, BusChangeReenumerates) {
    StorPortAdapter& a = started();
    std::vector<hbxos::FoundUnit> seen;
    // Set after the start, so it hears only of the second enumeration, the one the bus change
    // causes.
    a.onUnitsChanged = [&](const std::vector<hbxos::FoundUnit>& units) { seen = units; };
    state.disks.push_back({1, 0});
    StorPortNotification(BusChangeDetected, a.extension(), 0);
    machine.runUntil([&] { return !a.enumerating(); });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].address, (hbxos::UnitAddress{0, 1, 0}));
    EXPECT_EQ(a.enumerations, 2u);
    EXPECT_TRUE(a.remove());
}

TEST_F(StorPortAdapterTest, ClassLayerFallsBackToReadCapacity10AndRetriesUnitAttention) {
    StorPortAdapter& a = started();
    hbxos::ClassDisk disk(a, {0, 0, 0});
    ASSERT_TRUE(disk.start());
    EXPECT_EQ(disk.blockCount(), 8u);
    EXPECT_EQ(disk.blockSize(), 512u);
    EXPECT_EQ(disk.vendor(), "DOUBLE");
    state.answer = Answer::UnitAttentionOnce;
    std::vector<uint8_t> buffer(1024);
    // Starts at byte 512 and covers blocks 1 and 2. The first attempt gets the unit attention and
    // the second succeeds, which makes one retry.
    EXPECT_TRUE(disk.read(512, buffer.data(), 1024));
    EXPECT_EQ(disk.retriesDone, 1u);
    // Outside the disk, or not whole blocks: refused before anything is sent.
    const unsigned before = state.startIos;
    // 4096 is the first byte past the 8 blocks of 512.
    EXPECT_FALSE(disk.read(4096, buffer.data(), 512));
    EXPECT_FALSE(disk.read(0, buffer.data(), 100));
    // The offset is 2^64 - 512, a whole number of blocks, and adding the length gives 0. A check
    // that simply compares the sum with the disk size would let it through.
    EXPECT_FALSE(disk.write(~0ull - 511, buffer.data(), 512));
    EXPECT_EQ(state.startIos, before);
    EXPECT_TRUE(a.remove());
}

// With the simulated memory used up, a request fails as one the port had no room for: nothing
// is copied through a buffer that could not be had, and the disk serves again once memory is back.
TEST_F(StorPortAdapterTest, ClassLayerFailsRequestsItHasNoMemoryFor) {
    StorPortAdapter& a = started();
    hbxos::ClassDisk disk(a, {0, 0, 0});
    ASSERT_TRUE(disk.start());
    std::vector<void*> held;
    // Takes 1 MiB pieces until none is left, then pieces a quarter of the size, down to 16 bytes,
    // so that the gaps left by larger pieces are used up too.
    for (size_t chunk = 1 << 20; chunk >= 16; chunk /= 4) {
        while (void* p = machine.allocateBuffer(chunk)) held.push_back(p);
    }
    const unsigned before = state.startIos;
    // The pattern shows whether a failed read or pass-through wrote anything into the caller's
    // buffer.
    std::vector<uint8_t> buffer(1024, 0x5A);
    EXPECT_FALSE(disk.read(0, buffer.data(), 1024));
    EXPECT_FALSE(disk.write(0, buffer.data(), 1024));
    EXPECT_FALSE(disk.flush());
    using Direction = hbxos::ClassDisk::Direction;
    const uint8_t inquiry[6] = {SCSIOP_INQUIRY, 0, 0, 0, 96, 0};
    auto r = disk.passThrough(inquiry, 6, Direction::In, buffer.data(), 96);
    // Completed means that the request came back with a status, not that the unit saw it; the
    // status tells that there was no room.
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(SRB_STATUS(r.srbStatus), SRB_STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(state.startIos, before) << "nothing reached the unit";
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x5A; }));
    for (void* p : held) machine.freeBuffer(p);
    EXPECT_TRUE(disk.read(0, buffer.data(), 1024));
    EXPECT_TRUE(a.remove());
}

TEST_F(StorPortAdapterTest, PassThroughIsSentOnceAndHandsBackWhatTheUnitSaid) {
    StorPortAdapter& a = started();
    hbxos::ClassDisk disk(a, {0, 0, 0});
    using Direction = hbxos::ClassDisk::Direction;
    const uint8_t inquiry[6] = {SCSIOP_INQUIRY, 0, 0, 0, 96, 0};
    std::vector<uint8_t> data(96, 0xEE);
    auto r = disk.passThrough(inquiry, 6, Direction::In, data.data(), 96);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(SRB_STATUS(r.srbStatus), SRB_STATUS_SUCCESS);
    // Bytes 8 to 15 of the INQUIRY data are the vendor, here with its padding, where ClassDisk's
    // vendor() gives it without.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data() + 8), 8), "DOUBLE  ");
    EXPECT_TRUE(r.sense.empty());

    // A unit attention is the caller's to see: no retry, the sense as returned.
    state.answer = Answer::UnitAttentionOnce;
    const unsigned before = state.startIos;
    const uint8_t testUnitReady[6] = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    // TEST UNIT READY reaches the double's answer switch; an INQUIRY would be answered earlier and
    // never see the unit attention.
    r = disk.passThrough(testUnitReady, 6, Direction::None, nullptr, 0);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(state.startIos, before + 1);
    EXPECT_EQ(disk.retriesDone, 0u);
    EXPECT_EQ(r.scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_NE(r.srbStatus & SRB_STATUS_AUTOSENSE_VALID, 0);
    ASSERT_EQ(r.sense.size(), 8u) << "fixed sense with no additional bytes";
    // The low four bits of byte 2 are the sense key. The additional sense code sits at byte 12,
    // beyond the 8 bytes handed back.
    EXPECT_EQ(r.sense[2] & 0x0F, SCSI_SENSE_UNIT_ATTENTION);

    // Data out reaches the unit as given.
    std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t modeSelect[6] = {0x15, 0x10, 0, 0, 8, 0};
    r = disk.passThrough(modeSelect, 6, Direction::Out, out.data(), 8);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(state.lastOut, out);
    // A CDB the request block cannot carry is refused before anything is sent.
    const uint8_t long17[17] = {};
    // The request block has room for 16 CDB bytes. A refusal like this reports completed as false,
    // unlike a request that came back with an error status.
    EXPECT_FALSE(disk.passThrough(long17, 17, Direction::None, nullptr, 0).completed);
    EXPECT_TRUE(a.remove());
}

// One way to break the completion rules, with a piece of text that the resulting violation must
// contain.
struct CompletionFault {
    Answer answer;
    const char* text;
};

class CompletionFaultTest : public StorPortAdapterTest, public testing::WithParamInterface<CompletionFault> {};

// Sends one read, lets the double mishandle it and looks at the last violation. The adapter is not
// removed afterwards, because the machine has stopped.
TEST_P(CompletionFaultTest, StopsTheMachineWithAClearReport) {
    StorPortAdapter& a = started();
    state.answer = GetParam().answer;
    SCSI_REQUEST_BLOCK* srb = readSrb();
    a.submit(srb, nullptr);
    machine.runUntilIdle();
    ASSERT_TRUE(machine.stopped());
    ASSERT_FALSE(machine.violations().empty());
    EXPECT_EQ(machine.violations().back().kind, "storport");
    EXPECT_NE(machine.violations().back().message.find(GetParam().text), std::string::npos)
        << machine.violations().back().message;
    // A held request runs into its 5-second time-out and StorPort resets the bus. As the double
    // completes nothing on a reset, the request ends up reported as never completed.
    if (GetParam().answer == Answer::Hold) {
        EXPECT_EQ(state.events.back(), "reset");
    }
    machine.clearViolations();
}

// A stop whose PnP request the miniport keeps: StorPort's wait for it gives up once the
// machine stops, but the SRB it sent stays the request's until the request is done, so the
// miniport's completion that still comes writes into live memory (under the sanitizer a
// freed SRB would be reported here), and the adapter's teardown finds it alive too.
TEST_F(StorPortAdapterTest, StorPortsOwnRequestOutlivesAWaitThatGaveUp) {
    StorPortAdapter& a = started();
    state.holdPnp = true;
    // The stop must report failure, since its PnP request was not answered.
    EXPECT_FALSE(a.stop());
    ASSERT_TRUE(machine.stopped());
    ASSERT_EQ(state.held.size(), 1u);
    SCSI_REQUEST_BLOCK* srb = state.held.front();
    EXPECT_EQ(srb->Function, SRB_FUNCTION_PNP);
    EXPECT_EQ(a.outstanding(), 1u);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    // Hands the completion straight to the adapter with the machine stopped; the outstanding count
    // falling to 0 shows that the late request is still recognised.
    a.requestComplete(srb);
    EXPECT_EQ(a.outstanding(), 0u);
    machine.clearViolations();
}

INSTANTIATE_TEST_SUITE_P(Faults, CompletionFaultTest,
                         testing::Values(CompletionFault{Answer::Twice, "already completed"},
                                         CompletionFault{Answer::Foreign, "never sent"},
                                         CompletionFault{Answer::Hold, "never completed"}));

}  // namespace

namespace {

// Connected standby as the power manager announces it: a system power hint to
// every started adapter whose miniport lists the control type, once per
// change, and only on a platform that has connected standby, which is what
// the platform query answers.
TEST_F(StorPortAdapterTest, ConnectedStandbyHintsReachMiniportsThatListThemOncePerChange) {
    // The changes field depends on the platform alone, and heard also on the miniport: a miniport
    // that does not list the hints hears nothing although the system does change state.
    struct Case {
        const char* name;
        bool aoAc;
        bool lists;
        bool changes;  // the system enters and leaves
        std::vector<std::string> heard;
    };
    const Case cases[] = {
        {"modern standby, listed", true, true, true, {"system power 1 at dispatch", "system power 3 at dispatch"}},
        {"modern standby, not listed", true, false, true, {}},
        {"no connected standby", false, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = Double{};
        state.listsPowerHints = c.lists;
        // Set before the adapter starts. This is the setting that the platform query and
        // connectedStandby are both checked against below.
        hbxos::PowerManager::setPlatformAoAc(c.aoAc);
        StorPortAdapter& a = started();
        POWER_PLATFORM_INFORMATION platform{};
        ASSERT_EQ(ZwPowerInformation(PlatformInformation, nullptr, 0, &platform, sizeof(platform)), STATUS_SUCCESS);
        EXPECT_EQ(platform.AoAc != 0, c.aoAc);
        state.events.clear();

        // The result tells whether the state changed, so the second identical call gives false. On
        // a platform without connected standby all four calls give false and no hint is sent.
        EXPECT_EQ(hbxos::PowerManager::connectedStandby(true), c.changes);
        EXPECT_FALSE(hbxos::PowerManager::connectedStandby(true)) << "already there";
        EXPECT_EQ(hbxos::PowerManager::inConnectedStandby(), c.changes);
        EXPECT_EQ(hbxos::PowerManager::connectedStandby(false), c.changes);
        EXPECT_FALSE(hbxos::PowerManager::connectedStandby(false)) << "already out";
        EXPECT_EQ(state.events, c.heard);
        EXPECT_TRUE(a.remove());
        // The next round registers the miniport again through started(), so this round's
        // registration is dropped once its adapter is removed.
        StorPort::current().reset();
    }
}

TEST_F(StorPortAdapterTest, ThePlatformQueryChecksItsLevelAndBuffers) {
    POWER_PLATFORM_INFORMATION platform{};
    UCHAR input = 0;
    // Each call here spoils one argument and keeps the others valid, so the status can come only
    // from that one. The first names a level other than the platform query.
    EXPECT_EQ(ZwPowerInformation(static_cast<POWER_INFORMATION_LEVEL>(12), nullptr, 0, &platform, sizeof(platform)),
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(ZwPowerInformation(PlatformInformation, &input, 1, &platform, sizeof(platform)), STATUS_INVALID_PARAMETER);
    // A missing output buffer counts as too small even with the full length given, just as a real
    // buffer with length 0 does.
    EXPECT_EQ(ZwPowerInformation(PlatformInformation, nullptr, 0, nullptr, sizeof(platform)), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ZwPowerInformation(PlatformInformation, nullptr, 0, &platform, 0), STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
