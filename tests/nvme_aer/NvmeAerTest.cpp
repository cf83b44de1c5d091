// The NVMe child's asynchronous events against the controller model: how
// many requests stay outstanding, the mask / log read / re-enable sequence of
// each event type, the registrations' rings and named events, the refusal of
// a callback from outside the driver, retries, and controller resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nvme/NvmeIoctl.h"
#include "platform/PlatformContext.h"
#include "os/objects/NamedObjects.h"
#include "os/registry/Registry.h"
#include "tests/nvme/NvmeHarness.h"

using hbxos::NamedObjects;
using nvmetest::HarnessOptions;
using nvmetest::NvmeHarness;

namespace {

// One millisecond in 100 ns units, the unit KeDelayExecutionThread takes. Simulated time is
// compared in the same unit, so 500 * kMs is 5,000,000 ticks.
constexpr int64_t kMs = 10'000;
// The two registration codes differ in payload: this one also carries a routine at offset 80 and
// its context at 88, while kRegisterSecond ends after the mask at 72.
constexpr ULONG kRegister = 0xF0000014;
constexpr ULONG kRegisterSecond = 0xF0003000;
constexpr ULONG kEventRead = 0xF0003800;

// A "TavixNvm" request in driver memory: the header, then payload bytes.
struct Ioctl {
    // Copying an Ioctl copies just these two pointers, so the copy in requests_ and the one a test
    // holds refer to the same buffers.
    SCSI_REQUEST_BLOCK* srb = nullptr;
    UCHAR* data = nullptr;

    // Offsets count from the start of the header, so the payload begins at 28. Callers name T
    // explicitly because it sets how many bytes are written: a mask put as ULONG64 fills eight
    // bytes even when the argument is a 32-bit constant.
    template <typename T>
    void put(ULONG offset, T value) {
        std::memcpy(data + offset, &value, sizeof value);
    }
    template <typename T>
    T at(ULONG offset) const {
        // Copying through memcpy allows unaligned offsets, such as the event value at 61.
        T v;
        std::memcpy(&v, data + offset, sizeof v);
        return v;
    }
    ULONG returnCode() const { return at<ULONG>(20); }
    // The two top bits of SrbStatus are flags (queue frozen, autosense valid), so they are dropped
    // before comparing with a status code.
    UCHAR status() const { return srb->SrbStatus & 0x3F; }
};

// A registration's callback and what it was called with.
struct CallbackLog {
    // The log is static because the routine gets nothing but its context. It therefore outlives a
    // test, and the AerTest constructor has to empty it.
    static std::vector<void*>& calls() {
        static std::vector<void*> c;
        return c;
    }
    static void routine(void* context) { calls().push_back(context); }
};

// aerl is 0-based, so the default 3 lets the drive hold four requests, which is why most tests
// wait for rearmed(4). The temperature tests go above and below the threshold of 343.
HarnessOptions options(uint8_t aerl = 3) {
    HarnessOptions o;
    o.drive.aerl = aerl;
    o.drive.wctemp = 343;
    return o;
}

class AerTest : public NvmeHarness {
protected:
    explicit AerTest(HarnessOptions o = options()) : NvmeHarness(o) {
        CallbackLog::calls().clear();
        key_ = hbxos::Registry::current().adapterParametersKey(true);
    }
    // The machine runs first, so that requests still in flight can complete. Then this test's SRBs
    // are taken off the bus's completed list, so no pointer to its buffers stays there after the
    // fixture.
    ~AerTest() override {
        machine.runUntilIdle(1'000'000);
        for (Ioctl& r : requests_) {
            nvmetest::bus().completed.erase(
                std::remove(nvmetest::bus().completed.begin(), nvmetest::bus().completed.end(), r.srb),
                nvmetest::bus().completed.end());
        }
    }

    // Tests set values before bringUpAndSettle, so the driver finds them when it starts.
    void setting(const char* name, ULONG value) { hbxos::Registry::current().setDword(key_, name, value); }

    // A failed ASSERT here leaves only this helper and the test carries on, so a test that depends
    // on armed requests asserts rearmed() itself.
    void bringUpAndSettle() {
        ASSERT_TRUE(bringUp());
        machine.runUntilIdle(10 * kMs);
    }

    NvmeAerHandler& handler() { return port()->aerHandler; }

    // Builds a zeroed buffer of 28 + payload bytes with a filled header. The payload size decides
    // which fields fit: 52 gives 80 bytes, just enough for the mask at 72..79; 68 gives 96, for
    // the context at 88..95; 80 gives 108, for the returned flag at 104..107. fromAbove decides
    // whether the SRB looks like one from the system or the driver's own.
    Ioctl request(ULONG controlCode, ULONG payload, bool fromAbove) {
        Ioctl r;
        const ULONG bytes = 28 + payload;
        r.data = static_cast<UCHAR*>(machine.allocateBuffer(bytes));
        std::memset(r.data, 0, bytes);
        r.put<ULONG>(0, 28);
        std::memcpy(r.data + 4, "TavixNvm", 8);
        r.put<ULONG>(12, 30);
        r.put<ULONG>(16, controlCode);
        r.put<ULONG>(24, payload);
        r.srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(r.srb, 0, sizeof(SCSI_REQUEST_BLOCK));
        r.srb->Length = sizeof(SCSI_REQUEST_BLOCK);
        r.srb->Function = SRB_FUNCTION_IO_CONTROL;
        r.srb->DataBuffer = r.data;
        r.srb->DataTransferLength = bytes;
        r.srb->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
        // The system's I/O request rides on every SRB from above; the driver's own carry none.
        r.srb->OriginalRequest = fromAbove ? r.srb : nullptr;
        // Kept so that the destructor can find every SRB the test made, including those it never
        // sent.
        requests_.push_back(r);
        return r;
    }

    // Sends the request through the child's build-I/O and waits for its completion.
    bool send(Ioctl& r, ULONG controlCode) {
        // The second argument only cross-checks the code already in the header; it does not change
        // the request.
        EXPECT_EQ(r.at<ULONG>(16), controlCode);
        EXPECT_FALSE(NvmePortBuildIo(port(), r.srb)) << "answered or pending, never a command to start";
        // A false return does not tell an answered request from a pending one, so completion is
        // awaited in both cases, for up to a second of simulated time.
        machine.runUntil([&] { return completed(r.srb); }, 1000 * kMs);
        return completed(r.srb);
    }

    // The name goes at 32 and the mask at 72, which leaves 40 bytes for the name; the zeroed
    // buffer supplies its terminator. Bit n of the mask asks for events of type n, so 1 << 1 means
    // SMART/health events.
    Ioctl registerName(const std::string& name, ULONG64 mask, bool fromAbove = true) {
        Ioctl r = request(kRegisterSecond, 52, fromAbove);
        std::memcpy(r.data + 32, name.data(), name.size());
        r.put<ULONG64>(72, mask);
        EXPECT_TRUE(send(r, kRegisterSecond));
        return r;
    }

    // Like registerName, but with CallbackLog::routine and a context after the mask. The request's
    // status is left to the caller, since one test expects a refusal.
    Ioctl registerCallback(const std::string& name, ULONG64 mask, void* context, bool fromAbove) {
        Ioctl r = request(kRegister, 68, fromAbove);
        std::memcpy(r.data + 32, name.data(), name.size());
        r.put<ULONG64>(72, mask);
        r.put<ULONG64>(80, reinterpret_cast<ULONG64>(&CallbackLog::routine));
        r.put<ULONG64>(88, reinterpret_cast<ULONG64>(context));
        EXPECT_TRUE(send(r, kRegister));
        return r;
    }

    // One event-read request: {returned flag, value}.
    std::pair<ULONG, ULONG> readEvent(const std::string& name) {
        // Here the name starts at 28, right after the header, not at 32 as in a registration.
        Ioctl r = request(kEventRead, 80, true);
        std::memcpy(r.data + 28, name.data(), name.size());
        EXPECT_TRUE(send(r, kEventRead));
        EXPECT_EQ(r.returnCode(), 1u);
        EXPECT_EQ(r.status(), SRB_STATUS_SUCCESS);
        // Each request takes one event out of the name's ring, so reading again shows whether
        // another was queued. The value packs type, info and log page from the low byte up:
        // 0x00020101 is type 1, info 1, page 2.
        return {r.at<ULONG>(104), r.at<ULONG>(61)};
    }

    // Commands the drive saw, in order.
    std::vector<hbxhw::nvme::CommandRecord> admin(uint8_t opcode, int cdw10Low = -1) const {
        // Filters the drive's history to queue 0, the admin queue. The low byte of CDW10 is the
        // feature for Set Features (0x09) and the page for Get Log Page (0x02); -1 accepts any
        // value. Tests call clearHistory() first when they want to count only what follows.
        std::vector<hbxhw::nvme::CommandRecord> out;
        for (const auto& c : drive_->history()) {
            if (c.sqid == 0 && c.opcode == opcode && (cdw10Low < 0 || (c.cdw10to15[0] & 0xFF) == ULONG(cdw10Low)))
                out.push_back(c);
        }
        return out;
    }
    // Feature 0x0B is the asynchronous event configuration, so this counts both masking and
    // re-enabling.
    size_t eventConfigurations() const { return admin(0x09, 0x0B).size(); }
    size_t logReads(uint8_t page) const { return admin(0x02, page).size(); }

    // Every record carries a request the drive holds.
    bool armed(ULONG count) { return drive_->outstandingAers() == count && ULONG(handler().outstanding) == count; }
    // Waits until the drive and the handler agree on the count; one alone could match while a
    // record is between steps. The two seconds leave room for the 500 ms unmask delay some tests
    // set.
    bool rearmed(ULONG count) {
        return machine.runUntil([&] { return armed(count); }, 2000 * kMs);
    }

    std::string key_;
    std::vector<Ioctl> requests_;
};

// ---------------------------------------------------------------- outstanding requests

struct ArmRow {
    const char* name;
    uint8_t aerl;   // 0-based
    LONG limit;     // NvmeAerLimit, -1 = default
    // The smaller of aerl + 1 and the limit: aerl 7 with limit 4 gives min(8, 4) = 4, and aerl 0
    // with limit 4 gives 1.
    ULONG outstanding;
    USHORT ringCapacity;
};

class AerArming : public AerTest, public ::testing::WithParamInterface<ArmRow> {
protected:
    // GetParam() is static, so it can be used here although the WithParamInterface base is
    // constructed after AerTest. The AerTest constructor has already set key_ when the body writes
    // the setting.
    AerArming() : AerTest(options(GetParam().aerl)) {
        if (GetParam().limit >= 0) setting("NvmeAerLimit", static_cast<ULONG>(GetParam().limit));
    }
};

TEST_P(AerArming, RequestsOutstandingAreTheSmallerOfTheDriveAndTheSetting) {
    bringUpAndSettle();
    const ArmRow& row = GetParam();
    EXPECT_TRUE(rearmed(row.outstanding));
    EXPECT_EQ(handler().recordCount, row.outstanding);
    // The history has not been cleared since bring-up, so this counts every request sent since
    // then; a request refused or sent twice would show.
    EXPECT_EQ(admin(0x0C).size(), row.outstanding) << "no request beyond the records";
    EXPECT_EQ(handler().ringCapacity, row.ringCapacity);
    EXPECT_EQ(handler().logNamespaceId, 0xFFFFFFFFu);
    // 0x1F has all five SMART critical warning bits set.
    EXPECT_EQ(drive_->feature(0x0B), 0x1Fu);
    EXPECT_TRUE(drive_->hostFaults().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, AerArming,
                         ::testing::Values(ArmRow{"OneFromTheDrive", 0, 4, 1, 10}, ArmRow{"FourFromTheSetting", 7, 4, 4, 10},
                                           ArmRow{"DefaultLimit", 7, -1, 4, 10},
                                           ArmRow{"LargeLimitLargeRing", 15, 16, 16, 16},
                                           ArmRow{"NoneAtZero", 3, 0, 0, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- SMART/health: temperature

class AerTemperatureTest : public AerTest {};

TEST_F(AerTemperatureTest, AWarningIsMaskedReadAndReenabledOnlyAfterTheUnmaskDelay) {
    setting("NvmeAerUnmaskPersistentEventDelayMs", 500);
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    NamedObjects::current().createEvent("HbxHealth");
    registerName("HbxHealth", 1u << 1);
    // Drops the configuration command from bring-up, so the single one expected below is the mask.
    drive_->clearHistory();

    drive_->driveTemperature(350);  // over WCTEMP 343
    ASSERT_TRUE(machine.runUntil([&] { return logReads(2) == 1; }, 100 * kMs));
    // The unmask delay is measured from the log read, so the time is taken as soon as the read
    // shows up.
    const int64_t readAt = machine.now();

    // Masked before the log was read, with only the temperature bit taken away.
    auto configs = admin(0x09, 0x0B);
    ASSERT_EQ(configs.size(), 1u);
    // CDW11 carries the new mask: 0x1F without bit 1, the temperature warning, is 0x1D.
    EXPECT_EQ(configs[0].cdw10to15[1], 0x1Du);
    auto reads = admin(0x02, 2);
    EXPECT_EQ(reads[0].nsid, 0xFFFFFFFFu);
    // The upper half of CDW10 is the number of dwords minus one: (127 + 1) * 4 = 512.
    EXPECT_EQ(reads[0].cdw10to15[0] >> 16, 127u) << "512 bytes";

    // The condition ends; the warning stays masked until the delay has passed.
    drive_->driveTemperature(320);
    // Goes to exactly 400 ms after the read, however much time has passed since, to show that the
    // end of the condition alone does not lift the mask.
    machine.advance(readAt + 400 * kMs - machine.now());
    EXPECT_EQ(drive_->feature(0x0B), 0x1Du);
    EXPECT_EQ(eventConfigurations(), 1u);
    machine.runUntil([&] { return drive_->feature(0x0B) == 0x1F; }, 200 * kMs);
    EXPECT_EQ(drive_->feature(0x0B), 0x1Fu);
    // The wait above ends as soon as the mask is lifted, so this fails if that came early.
    EXPECT_GE(machine.now() - readAt, 500 * kMs);
    EXPECT_TRUE(rearmed(4));

    // One event, delivered once and signalled.
    machine.runUntilIdle(10 * kMs);
    EXPECT_TRUE(NamedObjects::current().signalled("HbxHealth"));
    auto [flag, value] = readEvent("HbxHealth");
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(value, 0x00020101u);
    EXPECT_EQ(readEvent("HbxHealth").first, 0u);
}

TEST_F(AerTemperatureTest, APersistentWarningComesBackAtTheUnmaskPaceNotAsAFlood) {
    setting("NvmeAerUnmaskPersistentEventDelayMs", 500);
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    drive_->clearHistory();
    // The temperature stays above 343 for the whole test, so each re-enable can raise the warning
    // again; only the delay limits the rate.
    drive_->driveTemperature(360);
    machine.advance(1200 * kMs);
    // At 0, about 500 and about 1000 ms: three readings of the health log, no more.
    EXPECT_GE(logReads(2), 2u);
    EXPECT_LE(logReads(2), 3u);
    EXPECT_TRUE(drive_->hostFaults().empty());
}

// ---------------------------------------------------------------- other events: the log each one reads

struct LogRow {
    const char* name;
    uint8_t type, info, page;
    ULONG nsid;
    // Dwords minus one, as the command carries it: 15 is 64 bytes, 0 is 4 bytes and 127 is 512
    // bytes.
    ULONG numdl;
    // The mask to register with; in each row it is the bit of the row's own type.
    ULONG64 interest;
};

class AerLogRead : public AerTest, public ::testing::WithParamInterface<LogRow> {};

TEST_P(AerLogRead, TheEventsLogIsReadWithItsLengthAndNamespaceAndTheEventArrivesOnce) {
    const LogRow& row = GetParam();
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    NamedObjects::current().createEvent("HbxWatch");
    registerName("HbxWatch", row.interest);
    drive_->clearHistory();

    drive_->raiseAsyncEvent(row.type, row.info, row.page);
    // At least one, not exactly one, because handling an event may read its page again; the checks
    // below look at the first read.
    ASSERT_TRUE(machine.runUntil([&] { return logReads(row.page) >= 1; }, 100 * kMs));
    auto reads = admin(0x02, row.page);
    EXPECT_EQ(reads[0].nsid, row.nsid);
    EXPECT_EQ(reads[0].cdw10to15[0] >> 16, row.numdl);
    EXPECT_TRUE(rearmed(4));
    machine.runUntilIdle(10 * kMs);

    // The shifts bind tighter than the ors: type 2, info 1, page 3 gives 0x00030102.
    const ULONG event = row.type | ULONG(row.info) << 8 | ULONG(row.page) << 16;
    auto [flag, value] = readEvent("HbxWatch");
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(value, event);
    EXPECT_EQ(readEvent("HbxWatch").first, 0u) << "a masked and re-read event is still one event";
    EXPECT_TRUE(NamedObjects::current().signalled("HbxWatch"));
    // Whatever it masked on the way, every warning is enabled again at the end.
    EXPECT_EQ(drive_->feature(0x0B), 0x1Fu);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AerLogRead,
    ::testing::Values(LogRow{"ErrorReads64BytesOfPageOneWithNamespaceZero", 0, 0x01, 0x01, 0, 15, 1u << 0},
                      LogRow{"FirmwareSlotNoticeReadsFourBytes", 2, 0x01, 0x03, 0xFFFFFFFF, 0, 1u << 2},
                      LogRow{"VendorPanicLogTakesTheReadPath", 7, 0x00, 0xC1, 0xFFFFFFFF, 0, 1u << 7},
                      LogRow{"ReliabilityWarningReadsTheHealthLog", 1, 0x00, 0x02, 0xFFFFFFFF, 127, 1u << 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AerTest, AStepFailingTwentyOneTimesGivesTheRecordUpAndArmsAReplacement) {
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    drive_->clearHistory();
    // Log page 4 is one the model does not keep: every read of it fails.
    drive_->raiseAsyncEvent(2, 0x00, 0x04);
    // Both conditions are needed: the drive drops to three requests when the event arrives and
    // returns to four only when the replacement is armed.
    EXPECT_TRUE(machine.runUntil([&] { return logReads(4) >= 21 && drive_->outstandingAers() == 4; }, 1000 * kMs));
    // Running on until idle would bring out a twenty-second read or a second replacement before
    // the exact counts are checked.
    machine.runUntilIdle(10 * kMs);
    EXPECT_EQ(logReads(4), 21u);
    EXPECT_EQ(admin(0x0C).size(), 1u) << "exactly one replacement";
    EXPECT_EQ(handler().outstanding, 4);
}

// ---------------------------------------------------------------- rings and registrations

TEST_F(AerTest, ARingOfTenKeepsNineEventsAndDropsTheTenth) {
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    // The counts below depend on this capacity: nine events fit and the tenth finds the ring full.
    ASSERT_EQ(handler().ringCapacity, 10);
    NamedObjects::current().createEvent("HbxRing");
    registerName("HbxRing", 1u << 0);
    for (UCHAR i = 0; i < 10; ++i) {
        drive_->raiseAsyncEvent(0, i, 0x01);
        // Each event reads page 1 twice, so after event i the count is 2 * (i + 1): 2 after the
        // first, 20 after the tenth. Waiting for all four requests as well keeps the events in
        // order, one at a time.
        ASSERT_TRUE(machine.runUntil([&] { return logReads(1) >= 2u * (i + 1) && armed(4); }, 200 * kMs)) << int(i);
    }
    machine.runUntilIdle(10 * kMs);
    for (UCHAR i = 0; i < 9; ++i) {
        auto [flag, value] = readEvent("HbxRing");
        EXPECT_EQ(flag, 1u);
        // Type 0, info i, page 1: the fourth event reads 0x00010300. The rising info byte proves
        // first in, first out, and that the event lost is the newest.
        EXPECT_EQ(value, ULONG(i) << 8 | 0x010000u);
    }
    EXPECT_EQ(readEvent("HbxRing").first, 0u);
    EXPECT_EQ(handler().droppedEvents, 1u);
}

TEST_F(AerTest, AnEventReadOnAnEmptyRingOrAnUnknownNameAnswersFlagZero) {
    bringUpAndSettle();
    NamedObjects::current().createEvent("HbxEmpty");
    registerName("HbxEmpty", 1u << 1);
    EXPECT_EQ(readEvent("HbxEmpty").first, 0u);
    // An unknown name succeeds with flag 0, just like an empty ring, so a caller cannot tell the
    // two apart.
    EXPECT_EQ(readEvent("NoSuchName").first, 0u);

    // 28 + 40 is 68 bytes, so the flag at 104 would lie beyond the buffer; the request is refused
    // instead of answered.
    Ioctl shortRead = request(kEventRead, 40, true);
    EXPECT_TRUE(send(shortRead, kEventRead));
    EXPECT_EQ(shortRead.status(), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(shortRead.returnCode(), 6u);
}

TEST_F(AerTest, TheDriversCallbackRegistrationIsCalledOnATemperatureEvent) {
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    int device = 0;
    // Mask 3 asks for types 0 and 1. The false marks the request as the driver's own, the one
    // difference from the refused registration further down.
    Ioctl r = registerCallback("Global\\2:0:0_raidport", 3, &device, false);
    EXPECT_EQ(r.status(), SRB_STATUS_SUCCESS);
    // On success the low byte of the return code tells what happened to the slot.
    EXPECT_EQ(r.returnCode() & 0xFF, ULONG(NotifierSlotAdded));
    drive_->driveTemperature(355);
    ASSERT_TRUE(machine.runUntil([] { return !CallbackLog::calls().empty(); }, 200 * kMs));
    EXPECT_EQ(CallbackLog::calls()[0], &device);
    // Calling the routine does not consume the event: it is also in the registration's ring, under
    // the same name.
    auto [flag, value] = readEvent("Global\\2:0:0_raidport");
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(value, 0x00020101u);
}

// A callback that reads its event back through the driver at once, as the
// transport's thermal step may: it must not find the handler's lock held.
struct ReadingCallback {
    NvmePort* port = nullptr;
    // Built before the event, so the routine only has to send it. One SRB serves one call, which
    // is why the test expects exactly one.
    Ioctl read;
    int calls = 0;
    static void routine(void* context) {
        auto* self = static_cast<ReadingCallback*>(context);
        ++self->calls;
        NvmePortBuildIo(self->port, self->read.srb);
    }
};

TEST_F(AerTest, ACallbackMaySendARequestBackDownToTheDrive) {
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    ReadingCallback cb;
    cb.port = port();
    cb.read = request(kEventRead, 80, false);
    // The name is 21 characters; its terminator comes from the zeroed buffer.
    std::memcpy(cb.read.data + 28, "Global\\2:0:0_raidport", 21);
    // Filled in by hand because registerCallback installs CallbackLog::routine.
    Ioctl r = request(kRegister, 68, false);
    std::memcpy(r.data + 32, "Global\\2:0:0_raidport", 21);
    r.put<ULONG64>(72, 1u << 1);
    r.put<ULONG64>(80, reinterpret_cast<ULONG64>(&ReadingCallback::routine));
    r.put<ULONG64>(88, reinterpret_cast<ULONG64>(&cb));
    ASSERT_TRUE(send(r, kRegister));
    ASSERT_EQ(r.status(), SRB_STATUS_SUCCESS);

    drive_->driveTemperature(355);
    // The read is sent from inside the routine, so it completes only if the handler can serve a
    // request while it is calling out.
    ASSERT_TRUE(machine.runUntil([&] { return completed(cb.read.srb); }, 200 * kMs));
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(cb.read.at<ULONG>(104), 1u);
    EXPECT_EQ(cb.read.at<ULONG>(61), 0x00020101u);
}

// A callback during which the next event arrives, as one on another processor
// may while the notification's run is in its routine.
struct RenotifyingCallback {
    NvmeAerHandler* handler = nullptr;
    int calls = 0;
    static void routine(void* context) {
        auto* self = static_cast<RenotifyingCallback*>(context);
        // Only the first call notifies again; doing so on each call would keep the notification
        // going without end.
        if (++self->calls == 1) self->handler->notifyType(1);
    }
};

TEST_F(AerTest, AnEventArrivingWhileTheNotificationRunsIsSignalledWithoutWaitingForTheNext) {
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    RenotifyingCallback cb;
    cb.handler = &handler();
    Ioctl r = request(kRegister, 68, false);
    std::memcpy(r.data + 32, "Global\\2:0:0_raidport", 21);
    r.put<ULONG64>(72, 1u << 1);
    r.put<ULONG64>(80, reinterpret_cast<ULONG64>(&RenotifyingCallback::routine));
    r.put<ULONG64>(88, reinterpret_cast<ULONG64>(&cb));
    ASSERT_TRUE(send(r, kRegister));
    ASSERT_EQ(r.status(), SRB_STATUS_SUCCESS);

    // Starts the notification directly, with no drive event, so the count of calls depends on
    // notifyType alone.
    handler().notifyType(1);
    EXPECT_TRUE(machine.runUntil([&] { return cb.calls == 2; }, 200 * kMs)) << cb.calls << " calls";
    machine.runUntilIdle(10 * kMs);
    // Checked again once idle: the second notification must be neither lost nor repeated.
    EXPECT_EQ(cb.calls, 2);
    EXPECT_EQ(handler().droppedNotifications, 0u);
}

TEST_F(AerTest, ACallbackFromOutsideTheDriverIsRefusedAndNeverCalled) {
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    int device = 0;
    Ioctl r = registerCallback("Global\\2:0:0_raidport", 3, &device, true);
    EXPECT_EQ(r.status(), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(r.returnCode(), 6u);
    EXPECT_EQ(handler().activeSlots, 0u);
    drive_->driveTemperature(355);
    machine.advance(100 * kMs);
    // The warning was handled and its log read, so the empty call list below is due to the refusal
    // and not to a missing event.
    EXPECT_GE(logReads(2), 1u);
    EXPECT_TRUE(CallbackLog::calls().empty());
}

TEST_F(AerTest, ShortRegistrationsAreRefusedByTheirForm) {
    bringUpAndSettle();
    // The first form needs 64 payload bytes: ReturnCode 6.
    Ioctl first = request(kRegister, 40, false);
    EXPECT_TRUE(send(first, kRegister));
    EXPECT_EQ(first.status(), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(first.returnCode(), 6u);
    // The second form passes 48 bytes here but not the notifier's 52: its status stands.
    Ioctl second = request(kRegisterSecond, 48, true);
    std::memcpy(second.data + 32, "HbxShort", 8);
    EXPECT_TRUE(send(second, kRegisterSecond));
    EXPECT_EQ(second.status(), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(handler().activeSlots, 0u);
}

TEST_F(AerTest, ASmartRegistrationWantsEveryWarning) {
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    // Clears the temperature bit in the handler's field by hand, 0x1F to 0x1D, as if the warning
    // were masked. Registering for type 1 must set it again; registering for type 0, below, must
    // leave it clear.
    InterlockedAnd(&handler().enabledWarnings, ~0x02);
    NamedObjects::current().createEvent("HbxSmart");
    registerName("HbxSmart", 1u << 1);
    EXPECT_EQ(handler().enabledWarnings, 0x1F);
    NamedObjects::current().createEvent("HbxErrorsOnly");
    InterlockedAnd(&handler().enabledWarnings, ~0x02);
    registerName("HbxErrorsOnly", 1u << 0);
    EXPECT_EQ(handler().enabledWarnings, 0x1D);
}

// ---------------------------------------------------------------- resets

TEST_F(AerTest, AResetFreesTheRecordsWithoutArmingAndTheRestartArmsAsTheStartDid) {
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    NamedObjects::current().createEvent("HbxKeep");
    registerName("HbxKeep", 1u << 0);
    drive_->clearHistory();

    ASSERT_TRUE(port()->stopControllerExclusive());
    EXPECT_EQ(handler().outstanding, 0);
    // Gives a late completion of an aborted request time to arm a new one, which the next check
    // would catch.
    machine.advance(50 * kMs);
    EXPECT_TRUE(admin(0x0C).empty()) << "aborted requests are not replaced";
    EXPECT_EQ(handler().outstanding, 0);

    // The admin queues come first, because I/O queues are created by admin commands.
    ASSERT_TRUE(port()->startAdminQueues());
    ASSERT_TRUE(port()->startIoQueues());
    EXPECT_TRUE(rearmed(4));
    machine.runUntilIdle(10 * kMs);
    // The history was cleared before the stop, so exactly four means the restart armed each record
    // once.
    EXPECT_EQ(admin(0x0C).size(), 4u);
    EXPECT_EQ(drive_->feature(0x0B), 0x1Fu);

    // The registration outlives the reset and still hears the drive.
    drive_->raiseAsyncEvent(0, 0x02, 0x01);
    ASSERT_TRUE(machine.runUntil([&] { return logReads(1) >= 2 && armed(4); }, 200 * kMs));
    machine.runUntilIdle(10 * kMs);
    EXPECT_EQ(readEvent("HbxKeep").first, 1u);
    EXPECT_TRUE(drive_->hostFaults().empty());
}

TEST_F(AerTest, AResetDuringTheMaskStepLeavesNoRecordBehind) {
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    // The mask never completes: the record waits in the admin queue when the reset comes.
    hbxhw::nvme::NvmeFaultRule stuck;
    stuck.sqid = 0;
    stuck.opcode = 0x09;
    stuck.neverComplete = true;
    drive_->armFault(stuck);
    drive_->driveTemperature(360);
    // The event has used up one request, and its record cannot arm another until the mask command
    // finishes, so three remain.
    ASSERT_TRUE(machine.runUntil([&] { return drive_->outstandingAers() == 3; }, 100 * kMs));
    machine.advance(5 * kMs);
    // The rule matches every Set Features command on the admin queue, so it must go before the
    // reset, whose restart configures the events again.
    drive_->clearFaults();
    EXPECT_TRUE(port()->resetController());
    EXPECT_TRUE(rearmed(4));
    machine.runUntilIdle(10 * kMs);
    ULONG inUse = 0;
    // There are four records for four requests, so one stranded in the mask step would leave only
    // three to arm and rearmed(4) would already fail.
    for (ULONG i = 0; i < handler().recordCount; ++i) inUse += handler().records[i].inUse;
    EXPECT_EQ(inUse, 4u);
}

}  // namespace

// ---------------------------------------------------------------- teardown above PASSIVE_LEVEL

namespace {

struct InFlightRow {
    const char* name;
    bool registration;  // a registration is queued (else an event's notification is)
};

class AerTeardownAtDispatch : public AerTest, public ::testing::WithParamInterface<InFlightRow> {};

// A driver callback that takes its time at PASSIVE_LEVEL, so the notification is still running
// when the port ends.
struct SlowCallback {
    // Tells the test that the routine has begun. It is static and survives from one row to the
    // next, so the test clears it at its start.
    static bool& entered() {
        static bool e = false;
        return e;
    }
    static void routine(void* context) {
        entered() = true;
        LARGE_INTEGER d;
        // Negative means relative to now: 200,000 units of 100 ns, or 20 ms, during which the port
        // can end.
        d.QuadPart = -20 * kMs;
        KeDelayExecutionThread(KernelMode, FALSE_B, &d);
        // Logged after the delay, so an entry means the routine ran to its end and not just that
        // it was entered.
        CallbackLog::routine(context);
    }
};

// A port ended from a DPC while the handler's work is queued or running: nothing waits at
// DISPATCH_LEVEL or closes a handle there, the work runs on a live handler, and the rings, the
// work items and the port's context go once it is done (the fixture finds any leak).
TEST_P(AerTeardownAtDispatch, WaitsForQueuedWorkAtPassiveLevelAndFreesEverything) {
    const InFlightRow& row = GetParam();
    SlowCallback::entered() = false;
    bringUpAndSettle();
    ASSERT_TRUE(rearmed(4));
    Ioctl callback = request(kRegister, 68, false);
    std::memcpy(callback.data + 32, "Global\\2:0:0_raidport", 21);
    callback.put<ULONG64>(72, 1u << 1);
    callback.put<ULONG64>(80, reinterpret_cast<ULONG64>(&SlowCallback::routine));
    callback.put<ULONG64>(88, reinterpret_cast<ULONG64>(this));
    ASSERT_TRUE(send(callback, kRegister));
    ASSERT_EQ(callback.status(), SRB_STATUS_SUCCESS);
    // A named event too, so that ending the handler has a handle to close.
    NamedObjects::current().createEvent("HbxNamed");
    registerName("HbxNamed", 1u << 1);
    // Prepared here so that the DPC has nothing to do but send it.
    Ioctl late = request(kRegisterSecond, 52, true);
    std::memcpy(late.data + 32, "HbxLate", 7);
    late.put<ULONG64>(72, 1u);
    NamedObjects::current().createEvent("HbxLate");

    bool queued = false;
    bool ended = false;
    auto end = [&] {
        // Sampled just before teardown to prove that the row's work really was in flight;
        // otherwise the test could pass without exercising the wait. The notification still counts
        // as queued while its routine sleeps.
        queued = row.registration ? handler().registrationQueued != 0
                                  : handler().notifyItem.state == WorkItem::StateQueued;
        port()->teardown();
        ended = true;
    };
    if (row.registration) {
        // Registration and teardown share one DPC, so the queued work cannot run between them.
        machine.queueDpc(1, [&] {
            EXPECT_FALSE(NvmePortBuildIo(port(), late.srb));
            end();
        });
    } else {
        machine.queueDpc(1, [&] { handler().notifyType(1); });
        // The port is ended only once the routine is known to be inside its delay, which puts the
        // teardown in the middle of the run.
        ASSERT_TRUE(machine.runUntil([&] { return SlowCallback::entered(); }, 100 * kMs));
        machine.queueDpc(1, end);
    }
    ASSERT_TRUE(machine.runUntil([&] { return ended; }, 100 * kMs));
    EXPECT_TRUE(queued) << "the work was not in flight when the port ended";
    machine.runUntilIdle(1000 * kMs);
    found_ = false;  // ended
    EXPECT_FALSE(machine.stopped());
    // The context can no longer be found, so the deferred part of the teardown has finished too.
    EXPECT_EQ(PlatformContext::findByUser(childExtension()), nullptr);
    if (row.registration) {
        // A registration caught by the teardown must still be completed, or its sender would wait
        // forever.
        EXPECT_TRUE(completed(late.srb));
    } else {
        // Exactly one: the routine that was sleeping when the port ended finished, and none
        // started afterwards.
        EXPECT_EQ(CallbackLog::calls().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AerTeardownAtDispatch,
                         ::testing::Values(InFlightRow{"Notification", false}, InFlightRow{"Registration", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
