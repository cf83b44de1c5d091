/*
 * Drives an EventNotifier on a simulated machine with a virtual clock. A registration names an
 * event and a mask of bits; registerEvents either answers it at once and returns true, or returns
 * false and leaves it to a work item that later calls the completion routine. After that, notify
 * opens a burst for bits some slot wants, and the debounce timer sets the events, or runs the
 * callbacks, whose masks match. Only one registration can be pending, and its request and
 * Completion must live until it completes, so the helpers run the machine to that point.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IoctlRequest.h"
#include "ServicesFixture.h"
#include "os/objects/NamedObjects.h"
#include "os/workitem/WorkItems.h"
#include "platform/EventNotifier.h"

using hbxos::NamedObjects;
using services_test::IoctlRequest;
using services_test::ServicesTest;

namespace {

constexpr ULONG kRegisterCode = 0xA0000003;
constexpr int64_t kMs = 10000;

hbxos::MachineConfig preciseClock() {
    hbxos::MachineConfig c;
    c.timeIncrement = 1;  // the tick count in 100 ns, so debounce times are exact
    return c;
}

// Receives the completion of a pending request; the context passed to registerEvents is the
// Completion itself. A request answered at once does not reach the routine, which is why tests
// expecting a refusal can pass a null context.
struct Completion {
    bool done = false;
    static void routine(void* context, SCSI_REQUEST_BLOCK*) { static_cast<Completion*>(context)->done = true; }
};

// A registration request: name at 32, mask at 72 (and a callback at 80).
std::unique_ptr<IoctlRequest> registration(const std::string& name, ULONG64 mask, ULONG transfer = 80,
                                           ULONG controlCode = kRegisterCode, ULONG length = 52) {
    // The default length of 52 is the 80-byte transfer less the 28 bytes of the SRB_IO_CONTROL
    // header; the callback form has 96 and 68. Name and mask are written only if the transfer has
    // room for them, so short requests can be built too. A name of 32 characters fills its field
    // without a terminator.
    auto r = std::make_unique<IoctlRequest>(transfer, "TavixRdp", controlCode, length);
    if (transfer >= 64) std::memcpy(r->data() + 32, name.data(), std::min<size_t>(name.size(), 32));
    if (transfer >= 80) r->put<ULONG64>(72, mask);
    return r;
}

class NotifierTest : public ServicesTest {
protected:
    explicit NotifierTest(LONG osLevel = 5, OperatingMode mode = OperatingMode::Normal)
        : ServicesTest(preciseClock(), mode) {
        notifier = std::make_unique<EventNotifier>(&owner, osLevel);
        notifier->createDebounceTimer(&timers);
    }
    ~NotifierTest() override { notifier.reset(); }

    // Registers and runs the work item; the ReturnCode.
    ULONG registerName(const std::string& name, ULONG64 mask) {
        auto r = registration(name, mask);
        Completion c;
        EXPECT_FALSE(notifier->registerEvents(&r->srb, Completion::routine, &c));
        // The work item may already have run on another processor.
        if (!c.done) {
            // The mask leaves out the two middle bytes, which carry slot counts, and keeps the
            // result and the top byte.
            EXPECT_EQ(r->header()->ReturnCode & 0xFF0000FF, kNotifierPendingCode);
        }
        // The work item still uses r and c, which are locals, so the machine has to run to the
        // completion before this method returns.
        machine.runUntil([&] { return c.done; });
        EXPECT_TRUE(c.done);
        EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
        return r->header()->ReturnCode;
    }

    bool signalled(const std::string& name) { return NamedObjects::current().signalled(name); }

    std::unique_ptr<EventNotifier> notifier;
};

// Packs a ReturnCode: the result in the low byte, then the active slots, the slots pruned by this
// registration, and the table's 10 slots on top. Two active slots and none pruned give 0x0A000200
// plus the result.
ULONG code(ULONG result, ULONG active, ULONG pruned) { return result | active << 8 | pruned << 16 | 10u << 24; }

TEST_F(NotifierTest, RegistrationResults) {
    NamedObjects::current().createEvent("HbxA");
    NamedObjects::current().createEvent("HbxB");
    EXPECT_EQ(registerName("HbxA", 0x4), code(NotifierSlotAdded, 1, 0));
    EXPECT_EQ(registerName("HbxA", 0x8), code(NotifierMaskReplaced, 1, 0));
    EXPECT_EQ(registerName("HbxB", 0x10), code(NotifierSlotAdded, 2, 0));
    // A second registration under the same name replaces the mask instead of adding to it: 0x4 is
    // gone, and 0x8 with HbxB's 0x10 gives 0x18.
    EXPECT_EQ(notifier->interestBits, 0x18u);
    // A mask of 0 asks for removal, and is invalid for a name that holds no slot.
    EXPECT_EQ(registerName("HbxA", 0), code(NotifierSlotRemoved, 1, 0));
    EXPECT_EQ(registerName("Unknown", 0), code(NotifierInvalid, 1, 0));
    EXPECT_EQ(registerName("", 0x1), code(NotifierNothingRegistered, 1, 0));
    EXPECT_EQ(registerName("", 0), code(NotifierInvalid, 1, 0));
    EXPECT_EQ(registerName("NoSuchEvent", 0x1), code(NotifierNothingRegistered, 1, 0));
    EXPECT_EQ(notifier->activeSlots, 1u);
    EXPECT_EQ(notifier->interestBits, 0x10u);
}

TEST_F(NotifierTest, EleventhNameTakesTheSlotOfADeletedEvent) {
    for (int i = 0; i < 11; ++i) NamedObjects::current().createEvent("E" + std::to_string(i));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(registerName("E" + std::to_string(i), 1), code(NotifierSlotAdded, i + 1, 0));
    EXPECT_EQ(registerName("E10", 1), code(NotifierTableFull, 10, 0));
    NamedObjects::current().deleteEvent("E3");
    // Registration also finds slots whose event is gone. Pruning E3 frees slot 3, E10 takes it,
    // and the active count is 10 again with 1 pruned.
    EXPECT_EQ(registerName("E10", 1), code(NotifierSlotAdded, 10, 1));
    EXPECT_EQ(std::string(notifier->slots[3].name), "E10");
}

// The debounce on the virtual clock: one set, 350 ms after the first change,
// however many changes the burst collects.
TEST_F(NotifierTest, DebounceSetsTheEventOnce350MsAfterTheFirstChange) {
    NamedObjects::current().createEvent("HbxEvents");
    registerName("HbxEvents", 0x20);
    EXPECT_TRUE(notifier->notify(0x20));
    advanceMs(100);
    // The second change joins the open burst and does not restart the timer, so the event is due
    // at 350 ms, not at 450. The checks fall at 349 and 351 ms.
    EXPECT_TRUE(notifier->notify(0x20 | 0x4));
    advanceMs(249);
    EXPECT_FALSE(signalled("HbxEvents"));
    advanceMs(2);
    EXPECT_TRUE(signalled("HbxEvents"));
    EXPECT_EQ(notifier->burstNotifications, 2u);
    EXPECT_EQ(notifier->burstFirstBits, 0x20u);
    // 0x4 is collected although no slot wants it, because it came together with the wanted 0x20.
    EXPECT_EQ(notifier->burstBits, 0x24u);
    NamedObjects::current().reset("HbxEvents");
    advanceMs(2000);
    EXPECT_FALSE(signalled("HbxEvents"));
}

TEST_F(NotifierTest, BurstOfOneFourAndEightSignalsOnceAfter150Ms) {
    auto& objects = NamedObjects::current();
    objects.createEvent("Wants1");
    objects.createEvent("Wants8");
    objects.createEvent("Wants40");
    registerName("Wants1", 0x1);
    registerName("Wants8", 0x8);
    registerName("Wants40", 0x40);
    // A burst opened by 0x1 lasts 150 ms, where 0x20 gave 350. The changes come at 0, 50 and 100
    // ms and the checks at 149 and 151, so the later changes do not extend it.
    notifier->notify(0x1);
    advanceMs(50);
    notifier->notify(0x4);
    advanceMs(50);
    notifier->notify(0x8);
    advanceMs(49);
    EXPECT_FALSE(signalled("Wants1"));
    advanceMs(2);
    EXPECT_TRUE(signalled("Wants1"));
    EXPECT_TRUE(signalled("Wants8"));
    EXPECT_FALSE(signalled("Wants40"));
}

TEST_F(NotifierTest, UnwantedBitsStartNothing) {
    EXPECT_FALSE(notifier->notify(0x1));  // nobody registered
    NamedObjects::current().createEvent("HbxEvents");
    registerName("HbxEvents", 0x2);
    EXPECT_FALSE(notifier->notify(0x1));
    EXPECT_FALSE(notifier->debounceTimer->queued());
    EXPECT_EQ(notifier->notificationsAccepted, 0u);
    EXPECT_TRUE(notifier->notify(0x1000 | 0x2));
    EXPECT_TRUE(notifier->debounceTimer->queued());
}

TEST_F(NotifierTest, ShortRequestsAndASecondPendingRequestAreRefused) {
    auto shortOne = registration("HbxEvents", 1, 79);
    EXPECT_TRUE(notifier->registerEvents(&shortOne->srb, Completion::routine, nullptr));
    EXPECT_EQ(shortOne->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    auto lengthShort = registration("HbxEvents", 1, 80, kRegisterCode, 51);
    EXPECT_TRUE(notifier->registerEvents(&lengthShort->srb, Completion::routine, nullptr));
    EXPECT_EQ(lengthShort->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    // A zeroed SRB has no data buffer at all, which is told apart from a short one by
    // SRB_STATUS_ERROR.
    SCSI_REQUEST_BLOCK noBuffer{};
    EXPECT_TRUE(notifier->registerEvents(&noBuffer, Completion::routine, nullptr));
    EXPECT_EQ(noBuffer.SrbStatus, SRB_STATUS_ERROR);

    auto first = registration("HbxEvents", 1);
    auto second = registration("Other", 1);
    Completion c1, c2;
    EXPECT_FALSE(notifier->registerEvents(&first->srb, Completion::routine, &c1));
    EXPECT_TRUE(notifier->registerEvents(&second->srb, Completion::routine, &c2));
    // The second request is answered as busy and not kept: its completion does not run even after
    // the first one has finished.
    EXPECT_EQ(second->srb.SrbStatus, SRB_STATUS_BUSY);
    machine.runUntilIdle();
    EXPECT_TRUE(c1.done);
    EXPECT_FALSE(c2.done);
}

TEST_F(NotifierTest, EventNamesAreValidatedBeforeAnythingIsOpened) {
    NamedObjects::current().createEvent("Name");
    struct Case {
        std::string name;
        bool valid;
    };
    // The prefix is accepted with either spelling of its first letter. An empty rest after it,
    // backslashes elsewhere, the control character 0x01 and the byte 0x80 are refused.
    const Case cases[] = {{"Name", true},
                          {"Global\\Name", true},
                          {"global\\Name", true},
                          {"Global\\", false},
                          {"..\\..\\Device\\Harddisk0", false},
                          {"Sessions\\1\\Name", false},
                          {"Na\x01me", false},
                          {"Na\x80me", false},
                          {std::string(32, 'L'), true}};
    for (const Case& c : cases) {
        auto r = registration(c.name, 1);
        Completion done;
        bool now = notifier->registerEvents(&r->srb, Completion::routine, &done);
        EXPECT_EQ(now, !c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST) << c.name;
        } else {
            // Without this wait the next name could be refused as busy while this one is pending.
            machine.runUntil([&] { return done.done; });
        }
    }
    // "Global\Name" opened the same event as "Name".
    EXPECT_EQ(notifier->activeSlots, 3u);
    // Slots are told apart by the name as written, so three spellings of one event hold three
    // slots. The name of 32 letters is valid too, but no such event exists and it takes none.
    EXPECT_EQ(notifier->slots[1].event, notifier->slots[0].event);
    EXPECT_EQ(notifier->slots[2].event, notifier->slots[0].event);
}

int gCallbackCalls = 0;
void countingCallback(void*) { ++gCallbackCalls; }

// A request from outside the driver never gets its function pointer called.
TEST_F(NotifierTest, CallbackFormFromOutsideTheDriverIsRefused) {
    gCallbackCalls = 0;
    auto r = registration("Transport", 0x2, 96, kNotifierCallbackControlCode, 68);
    // The function pointer is at offset 80 and its context at 88, which makes this form 96 bytes
    // long.
    r->put<void*>(80, reinterpret_cast<void*>(&countingCallback));
    EXPECT_TRUE(notifier->registerEvents(&r->srb, Completion::routine, nullptr));
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(notifier->pendingRequest, nullptr);
    EXPECT_FALSE(notifier->notify(0x2));
    advanceMs(1000);
    EXPECT_EQ(gCallbackCalls, 0);
    EXPECT_EQ(notifier->activeSlots, 0u);

    // The driver's own request is taken, and its callback runs on the debounce.
    Completion c;
    // The last argument marks the request as the driver's own; without it the same request was
    // refused above and never became pending.
    EXPECT_FALSE(notifier->registerEvents(&r->srb, Completion::routine, &c, true));
    machine.runUntil([&] { return c.done; });
    EXPECT_EQ(r->header()->ReturnCode, code(NotifierSlotAdded, 1, 0));
    EXPECT_TRUE(notifier->notify(0x2));
    advanceMs(151);
    EXPECT_EQ(gCallbackCalls, 1);

    // The callback form needs its larger request.
    auto small = registration("Transport2", 0x2, 95, kNotifierCallbackControlCode, 68);
    EXPECT_TRUE(notifier->registerEvents(&small->srb, Completion::routine, nullptr, true));
    EXPECT_EQ(small->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
}

void* gLastCallbackContext = nullptr;
void contextCallback(void* context) { gLastCallbackContext = context; }

TEST_F(NotifierTest, ACallbackRegisteredAgainUnderItsNameReachesTheNewContext) {
    int first = 0, second = 0;
    // The same name is registered twice with different contexts. The second has to replace the
    // stored context, or the callback would still be handed the address of the first.
    for (void* context : {static_cast<void*>(&first), static_cast<void*>(&second)}) {
        auto r = registration("Global\\0:1:0_raidport", 0x2, 96, kNotifierCallbackControlCode, 68);
        r->put<void*>(80, reinterpret_cast<void*>(&contextCallback));
        r->put<void*>(88, context);
        Completion c;
        EXPECT_FALSE(notifier->registerEvents(&r->srb, Completion::routine, &c, true));
        machine.runUntil([&] { return c.done; });
    }
    EXPECT_EQ(notifier->activeSlots, 1u);
    gLastCallbackContext = nullptr;
    EXPECT_TRUE(notifier->notify(0x2));
    advanceMs(151);
    EXPECT_EQ(gLastCallbackContext, &second);
}

// A disk-failure bit raised while a slow registration is pending still
// reaches user mode, after the registration.
TEST_F(NotifierTest, BitRaisedDuringASlowRegistrationStillReachesUserMode) {
    auto& objects = NamedObjects::current();
    objects.createEvent("DiskWatch");
    objects.createEvent("Latecomer");
    registerName("DiskWatch", 0x800);

    objects.setOpenDelay(1500 * kMs);  // every open takes 1.5 s: the registration takes 3 s
    auto r = registration("Latecomer", 0x1);
    Completion c;
    ASSERT_FALSE(notifier->registerEvents(&r->srb, Completion::routine, &c));
    machine.queueDpc(1, [&] { EXPECT_TRUE(notifier->notify(0x800)); });
    advanceMs(2500);  // past every deferral of the debounce timer
    EXPECT_FALSE(c.done);
    // At 2.5 s the 150 or 350 ms of a normal burst are long past, yet the event waits for the
    // registration, which needs two opens of 1.5 s. The bit must be kept until then, not lost.
    EXPECT_FALSE(signalled("DiskWatch"));
    machine.runUntil([&] { return c.done; });
    EXPECT_EQ(r->header()->ReturnCode, code(NotifierSlotAdded, 2, 0));
    EXPECT_TRUE(signalled("DiskWatch"));
    EXPECT_FALSE(signalled("Latecomer"));
    EXPECT_EQ(notifier->burstOpen, 0);
}

TEST_F(NotifierTest, QueryReportsTheCounters) {
    NamedObjects::current().createEvent("HbxEvents");
    registerName("HbxEvents", 0x30);
    notifier->notify(0x10);
    notifier->notify(0x20);
    IoctlRequest q(80, "TavixRdp", 0xA0000004, 52, 0x1234);
    notifier->query(&q.srb);
    EXPECT_EQ(q.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(q.header()->ReturnCode, 0u);
    EXPECT_EQ(q.at<uint64_t>(32), 2u);
    EXPECT_EQ(q.at<uint64_t>(40), 0x30u);
    // This is the bit of the first change alone, whereas 0x30 is both the registered mask and the
    // two changes together.
    EXPECT_EQ(q.at<uint64_t>(48), 0x10u);
    EXPECT_EQ(q.at<uint64_t>(56), 0x30u);
    EXPECT_EQ(q.at<uint32_t>(64), 2u);
    EXPECT_EQ(q.at<uint32_t>(68), 1u);
    EXPECT_EQ(q.at<uint32_t>(72), 0u);
    EXPECT_EQ(q.at<uint32_t>(76), 0u);

    IoctlRequest shortQuery(79, "TavixRdp", 0xA0000004, 52);
    notifier->query(&shortQuery.srb);
    EXPECT_EQ(shortQuery.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    // The burst started above is still waiting; 400 ms outlasts the longest debounce seen in these
    // tests, 350 ms.
    advanceMs(400);
}

// Every length a request can claim: nothing past DataTransferLength is touched.
TEST_F(NotifierTest, HostileRequestsStayInsideTheirBuffers) {
    for (ULONG controlCode : {kRegisterCode, kNotifierCallbackControlCode}) {
        for (ULONG transfer = 0; transfer <= 100; ++transfer) {
            // The length field claims the maximum in every request, so only the transfer length
            // tells the notifier where the buffer ends.
            IoctlRequest r(transfer, "TavixRdp", controlCode, 0xFFFFFFFF);
            if (transfer >= 80) r.put<ULONG64>(72, 0x1);
            Completion c;
            // An accepted request must complete within its round: r and c end with it, and the
            // next registration would otherwise find it pending.
            if (!notifier->registerEvents(&r.srb, Completion::routine, &c, true)) {
                machine.runUntil([&] { return c.done; });
            }
            IoctlRequest q(transfer, "TavixRdp", 0xA0000004, 0xFFFFFFFF);
            notifier->query(&q.srb);
            EXPECT_EQ(q.srb.SrbStatus, transfer >= 80 ? SRB_STATUS_SUCCESS : SRB_STATUS_INVALID_REQUEST) << transfer;
        }
    }
}

// Gives each slot a heap-allocated number, counted from 1 in order of arrival, and records the
// numbers of freed slots. The extension must be null when a slot is taken and set when it is given
// up, so a missed or doubled hook fails the test.
class CountingNotifier : public EventNotifier {
public:
    using EventNotifier::EventNotifier;
    void onSlotAdded(EventSlot* slot) override {
        EXPECT_EQ(slot->extension, nullptr);
        slot->extension = new int(++added);
    }
    void onSlotRemoved(EventSlot* slot) override {
        ASSERT_NE(slot->extension, nullptr);
        removedNames.push_back(*static_cast<int*>(slot->extension));
        delete static_cast<int*>(slot->extension);
        slot->extension = nullptr;
    }
    // Frees the numbers of slots that are still occupied. This has to happen here, because the
    // base destructor can no longer reach this class's overrides; deleting a null extension does
    // nothing.
    ~CountingNotifier() override {
        for (EventSlot& s : slots) delete static_cast<int*>(s.extension);
    }
    int added = 0;
    std::vector<int> removedNames;
};

// Every slot that becomes free is reported, whether removed by request or pruned.
TEST_F(NotifierTest, SlotHooksSeeEverySlotThatComesAndGoes) {
    notifier = std::make_unique<CountingNotifier>(&owner, 5);
    // The fixture's timer was created for the notifier just replaced, so the new one needs its
    // own.
    notifier->createDebounceTimer(&timers);
    auto* counting = static_cast<CountingNotifier*>(notifier.get());
    auto& objects = NamedObjects::current();
    objects.createEvent("A");
    objects.createEvent("B");
    objects.createEvent("C");
    registerName("A", 1);
    registerName("B", 1);
    EXPECT_EQ(registerName("A", 0), code(NotifierSlotRemoved, 1, 0));
    EXPECT_EQ(counting->removedNames, std::vector<int>{1});
    objects.deleteEvent("B");
    // Registering C discovers that B's event is gone: one slot pruned and one added leave 1
    // active, and the hook reports B's number, 2.
    EXPECT_EQ(registerName("C", 1), code(NotifierSlotAdded, 1, 1));
    EXPECT_EQ(counting->removedNames, (std::vector<int>{1, 2}));
    EXPECT_EQ(counting->added, 3);
}

// The notifier is destroyed (its context released) while a registration is
// still queued on its work item: the registration runs to its completion on
// the live notifier first, and the work item is then given back.
TEST_F(NotifierTest, DestroyWaitsForAQueuedRegistration) {
    NamedObjects::current().createEvent("HbxLate");
    auto r = registration("HbxLate", 1);
    Completion c;
    machine.queueDpc(0, [&] { EXPECT_FALSE(notifier->registerEvents(&r->srb, Completion::routine, &c)); });
    machine.runUntil([&] { return notifier->pendingRequest != nullptr || c.done; });
    ASSERT_FALSE(c.done);  // still queued: the case this is about
    // The reset has to see the registration through by itself: c is checked right after it,
    // without running the machine in between.
    notifier.reset();
    EXPECT_TRUE(c.done);
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->header()->ReturnCode, code(NotifierSlotAdded, 1, 0));
    machine.runUntilIdle();
    EXPECT_EQ(hbxos::WorkItems::current().liveItems(), 0u);
    EXPECT_TRUE(machine.violations().empty());
}

class KernelWorkItemNotifierTest : public NotifierTest {
protected:
    // An osLevel of 2 instead of 5 makes the notifier register through an I/O work item.
    KernelWorkItemNotifierTest() : NotifierTest(2) {}
};

TEST_F(KernelWorkItemNotifierTest, RegistersThroughAnIoWorkItem) {
    NamedObjects::current().createEvent("HbxEvents");
    EXPECT_EQ(notifier->workItem.osLevel, 2);
    EXPECT_EQ(registerName("HbxEvents", 1), code(NotifierSlotAdded, 1, 0));
    // The registration completes from inside the routine, which still runs then.
    machine.runUntilIdle();
    EXPECT_EQ(notifier->workItem.state, WorkItem::StateIdle);
}

TEST_F(KernelWorkItemNotifierTest, DestroyWaitsForAQueuedRegistration) {
    NamedObjects::current().createEvent("HbxLate");
    auto r = registration("HbxLate", 1);
    Completion c;
    machine.queueDpc(0, [&] { EXPECT_FALSE(notifier->registerEvents(&r->srb, Completion::routine, &c)); });
    machine.runUntil([&] { return notifier->pendingRequest != nullptr || c.done; });
    ASSERT_FALSE(c.done);  // still queued: the case this is about
    // This kind of work item must also be drained and given back, or liveItems below would not be
    // 0.
    notifier.reset();
    EXPECT_TRUE(c.done);
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_SUCCESS);
    machine.runUntilIdle();
    EXPECT_EQ(hbxos::WorkItems::current().liveItems(), 0u);
    EXPECT_TRUE(machine.violations().empty());
}

class CrashdumpNotifierTest : public NotifierTest {
protected:
    CrashdumpNotifierTest() : NotifierTest(5, OperatingMode::CrashdumpHibernate) {}
};

TEST_F(CrashdumpNotifierTest, RegistrationIsRefusedAndNotificationsIgnored) {
    // The fixture did call createDebounceTimer, but in crashdump mode that leaves no timer, and
    // there is no work item either.
    EXPECT_EQ(notifier->debounceTimer, nullptr);
    EXPECT_EQ(notifier->workItem.state, WorkItem::StateNone);
    auto r = registration("HbxEvents", 1);
    EXPECT_TRUE(notifier->registerEvents(&r->srb, Completion::routine, nullptr));
    EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(notifier->pendingRequest, nullptr);
    // True does not mean accepted here: the bits are ignored and the count stays 0. For unwanted
    // bits in normal mode the result is false.
    EXPECT_TRUE(notifier->notify(1));
    EXPECT_EQ(notifier->notificationsAccepted, 0u);
}

}  // namespace
