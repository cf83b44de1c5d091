// The driver-wide table of platform contexts: sharing by PCI function, users,
// the limits, user dump slots and the drive-log callbacks.
#include <cstring>

#include "ContextFixture.h"

namespace contexttest {
namespace {

// Each test starts with controllers in slots 1 to 7, one slot more than the six contexts the table
// can hold, so the refusal of a seventh function comes from the table limit and not from a missing
// device.
class PlatformContextTest : public ContextTest {
protected:
    PlatformContextTest() {
        for (uint32_t slot = 1; slot <= 7; ++slot) addController(kPlainDevice, slot);
    }
};

TEST_F(PlatformContextTest, LayersOfOneFunctionShareAContext) {
    void* vol = adapter();
    void* raid = adapter();
    void* other = adapter();
    PlatformContext* a = join(vol, portConfig(1), "VolPort");
    PlatformContext* b = join(raid, portConfig(1), "RaidPort");
    PlatformContext* c = join(other, portConfig(2), "VolPort");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a->userCount, 2);
    // The port name belongs to the user entry, not to the context: "VolPort" created the context,
    // yet entry 1 keeps the name its own layer joined with.
    EXPECT_STREQ(a->users[1].portName, "RaidPort");
    // Joining again does not add a user.
    EXPECT_EQ(PlatformContext::acquire(raid, portConfig(1), "RaidPort"), a);
    EXPECT_EQ(a->userCount, 2);
    EXPECT_EQ(PlatformContext::findByUser(raid), a);
    EXPECT_EQ(a->pciDeviceId(), kPlainDevice);
    EXPECT_EQ(a->osLevel, 7);
    EXPECT_EQ(a->driveLogCapacity, 262144u);
    // Three adapters have joined, but two of them share a function, so the table holds two
    // contexts.
    EXPECT_EQ(PlatformContext::liveContexts(), 2);
}

TEST_F(PlatformContextTest, SeventhFunctionGetsNothingAndAFreedIndexIsReused) {
    std::vector<void*> exts;
    for (uint32_t slot = 1; slot <= 6; ++slot) {
        exts.push_back(adapter());
        ASSERT_NE(join(exts.back(), portConfig(slot)), nullptr) << slot;
    }
    void* seventh = adapter();
    EXPECT_EQ(join(seventh, portConfig(7)), nullptr);
    // The adapter at exts[2] joined as slot 3 and took table index 2, since indexes are handed out
    // from 0 in join order here.
    PlatformContext* third = PlatformContext::findByUser(exts[2]);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->tableIndex, 2);
    // This adapter is the context's only user, so leaving frees the context and clears its table
    // entry. The pointer in third must not be followed after this.
    leave(exts[2]);
    EXPECT_EQ(PlatformContext::tableEntry(2), nullptr);
    // The adapter that was turned away above can join now, so a refusal leaves nothing behind that
    // blocks a later attempt.
    PlatformContext* reused = join(seventh, portConfig(7));
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused->tableIndex, 2);
    EXPECT_EQ(PlatformContext::liveContexts(), 6);
}

TEST_F(PlatformContextTest, NineteenthUserIsRefusedAndHolesAreFilledNotOverwritten) {
    std::vector<void*> exts;
    PlatformContext* ctx = nullptr;
    for (int i = 0; i < 18; ++i) {
        exts.push_back(adapter());
        ctx = join(exts.back(), portConfig(1));
        ASSERT_NE(ctx, nullptr) << i;
    }
    void* extra = adapter();
    // The context has 18 user entries. A refused join must leave the count at 18 and the existing
    // entries as they were.
    EXPECT_EQ(join(extra, portConfig(1)), nullptr);
    EXPECT_EQ(ctx->userCount, 18);
    // A layer leaves out of order; the next one takes its entry and every other user stays.
    leave(exts[4]);
    // After the leave, userCount is 17 while entry 4 is empty and entry 17 is still in use.
    // Picking the new entry by count would overwrite users[17], so the join has to search for the
    // hole.
    ASSERT_EQ(join(extra, portConfig(1)), ctx);
    EXPECT_EQ(ctx->users[4].hwDeviceExtension, extra);
    EXPECT_EQ(ctx->users[17].hwDeviceExtension, exts[17]);
    EXPECT_EQ(ctx->userCount, 18);
    // Looks up every original adapter except exts[4], the one that left, to show that filling the
    // hole disturbed no other user.
    for (size_t i = 0; i < exts.size(); ++i) {
        if (i != 4) EXPECT_EQ(PlatformContext::findByUser(exts[i]), ctx) << i;
    }
}

TEST_F(PlatformContextTest, UserDumpSlotsFollowTheUserIndex) {
    void* vol = adapter();
    void* raid = adapter();
    PlatformContext* ctx = join(vol, portConfig(1));
    join(raid, portConfig(1));
    // 99 is neither of the sizes expected below, so the check for 8 proves that the call wrote the
    // size itself.
    ULONG size = 99;
    UCHAR* first = PlatformContext::getUserDumpSlot(ctx, vol, &size);
    EXPECT_EQ(first, ctx->userSlotBlock);
    EXPECT_EQ(size, 8u);
    // Slots are 8 bytes each and lie in user order: entry 0 starts at the block's first byte,
    // entry 1 at byte 8.
    EXPECT_EQ(PlatformContext::getUserDumpSlot(ctx, raid, &size), ctx->userSlotBlock + 8);
    void* stranger = adapter();
    EXPECT_EQ(PlatformContext::getUserDumpSlot(ctx, stranger, &size), nullptr);
    // The previous successful call left 8 here, so 0 shows that a failed lookup resets the size as
    // well as returning null.
    EXPECT_EQ(size, 0u);
}

TEST_F(PlatformContextTest, LastReleaseGivesEverythingBack) {
    void* vol = adapter();
    void* raid = adapter();
    PlatformContext* ctx = join(vol, portConfig(1));
    join(raid, portConfig(1));
    // The context's memory is charged to the adapter that joined first, although both layers use
    // it.
    EXPECT_GT(machine.poolBytesOwnedBy(vol), 21431136u);
    leave(vol);
    // The first joiner has left, but the second still holds the context, so ctx may still be read
    // here. Freeing on the owner's departure would leave the other layer with a dangling pointer.
    EXPECT_EQ(PlatformContext::tableEntry(ctx->tableIndex), ctx);
    leave(raid);
    EXPECT_EQ(PlatformContext::liveContexts(), 0);
    // The last release comes from raid, yet the memory has to go back under vol, the extension it
    // was allocated for.
    EXPECT_EQ(machine.poolBytesOwnedBy(vol), 0u);
}

// The body is empty because the tests below only register it and count registrations; they never
// write a dump.
void driveLogCallback(KBUGCHECK_CALLBACK_REASON, KBUGCHECK_REASON_CALLBACK_RECORD*, PVOID, ULONG) {}

TEST_F(PlatformContextTest, DriveLogCallbacksStopAtTheBlocksEnd) {
    PlatformContext* ctx = join(adapter(), portConfig(1));
    auto block = std::make_unique<DriveLogBlock>();
    std::memset(block.get(), 0, sizeof(DriveLogBlock));
    for (ULONG i = 0; i < kDriveLogRecords; ++i) ASSERT_TRUE(ctx->addDriveLogCallback(block.get(), driveLogCallback)) << i;
    // The block is full after kDriveLogRecords additions. The next one must fail without raising
    // recordCount or registering another callback.
    EXPECT_FALSE(ctx->addDriveLogCallback(block.get(), driveLogCallback));
    EXPECT_EQ(block->recordCount, kDriveLogRecords);
    auto& dump = hbxos::DumpStack::current();
    EXPECT_EQ(dump.callbackCount(KbCallbackSecondaryDumpData, "DriveLog"), kDriveLogRecords);
    // The registered callback records are embedded in the block, which is freed when the test
    // ends. They have to be taken off the dump stack first, or it would keep pointers into freed
    // memory.
    for (auto& r : block->records) dump.deregisterCallback(&r.callback);
}

TEST_F(PlatformContextTest, RefusedRegistrationIsNotCounted) {
    PlatformContext* ctx = join(adapter(), portConfig(1));
    DriveLogBlock block{};
    hbxos::DumpStack::current().refuseRegistrations = true;
    EXPECT_FALSE(ctx->addDriveLogCallback(&block, driveLogCallback));
    // recordCount moves only after the kernel accepts the registration, so a refused record is not
    // counted as in use.
    EXPECT_EQ(block.recordCount, 0u);
    hbxos::DumpStack::current().refuseRegistrations = false;
}

TEST_F(PlatformContextTest, OsLevelFollowsTheKernelVersion) {
    struct Case {
        uint32_t ntddi;
        LONG level;
    } cases[] = {{0x0A00000C, 7}, {0x0A000008, 6}, {0x0A000000, 5}, {0x06030000, 4}, {0x06020000, 3},
                 {0x06010000, 2}, {0x06000000, 1}, {0x05020000, 0}};
    for (const auto& c : cases) {
        hbxos::Firmware::current().ntddiVersion = c.ntddi;
        EXPECT_EQ(getOsLevel(portConfig(1)), c.level) << std::hex << c.ntddi;
    }
    // In this mode the level follows the length of the port configuration instead of the kernel
    // version. The loop left ntddiVersion at 0x05020000, which means level 0 in normal mode, so
    // the 1 and 3 below can only come from Length. The step lies between 223 and 224 bytes.
    setMode(OperatingMode::CrashdumpHibernate);
    auto* config = portConfig(1);
    config->Length = 223;
    EXPECT_EQ(getOsLevel(config), 1);
    config->Length = 224;
    EXPECT_EQ(getOsLevel(config), 3);
    setMode(OperatingMode::Normal);
}

}  // namespace
}  // namespace contexttest
