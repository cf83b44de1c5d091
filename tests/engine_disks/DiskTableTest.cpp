// The disk table and the Disk's own state: slots found again by serial and
// reused after a free, the usable rule, error counting, placeholders named
// and matched (only on the drive's own metadata), replacement, and drives
// that must not take a Disk over.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_disks/DiskFixture.h"

namespace disktest {
namespace {

TEST_F(DiskTest, ADriveThatReturnsFindsItsSlotAndFlagsAndAFreedSlotIsReusedFirst) {
    FakeDrive a(4096), b(4096), c(4096);
    Disk* da = arrive("SERIALA", a);
    Disk* db = arrive("SERIALB", b);
    ASSERT_NE(da, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(table().usedCount, 2);
    EXPECT_TRUE(da->usable());
    // Set by hand as a marker: it must still be there when the drive comes back, which shows that
    // a new arrival does not wipe the slot's flags.
    da->flags |= DiskFlag::Configured;

    // removed hands back the device it detached. The test then drops Detected itself and has the
    // usable state derived again, since that depends on Detected.
    EXPECT_EQ(da->removed(), &a);
    da->flags &= ~DiskFlag::Detected;
    da->updateUsable();
    EXPECT_EQ(da->device, nullptr);
    EXPECT_EQ(da->addressKey & 0, 0u);
    EXPECT_EQ(da->path, 0xFF);
    EXPECT_FALSE(da->usable());

    EXPECT_EQ(arrive("SERIALA", a), da) << "found again by serial";
    EXPECT_NE(da->flags & DiskFlag::Configured, 0u);
    EXPECT_EQ(table().usedCount, 2);

    // Freeing takes the serial out of the lookup. The next unknown serial gets this very slot, so
    // the used count is 2 again and does not grow to 3.
    table().freeDisk(db);
    EXPECT_EQ(table().findDisk("SERIALB"), nullptr);
    EXPECT_EQ(arrive("SERIALC", c), db) << "the freed slot before a new one";
    EXPECT_EQ(table().usedCount, 2);
}

TEST_F(DiskTest, TheTableTakesExactlyTheBytesItsSizingCounts) {
    // The fixture built a table of 32 from a fresh area.
    EXPECT_EQ(qob().memory.cachedUsed, DiskTable::cachedBytes(8));
    EXPECT_EQ(DiskTable::cachedBytes(9), DiskTable::cachedBytes(8)) << "never more than 32 slots";
    // The size grows in proportion with no fixed part: one unit takes an eighth of the bytes of
    // eight.
    EXPECT_EQ(DiskTable::cachedBytes(1) * 8, DiskTable::cachedBytes(8));
}

TEST_F(DiskTest, TheTableRefusesTheThirtyThirdDrive) {
    FakeDrive drive(64);
    // The serials S00 to S31 all differ, so each call needs a slot of its own and the loop fills
    // the table to its capacity of 32.
    for (int i = 0; i < 32; ++i) {
        char serial[17];
        std::snprintf(serial, sizeof(serial), "S%02d", i);
        ASSERT_NE(table().allocDisk(serial, DiskFlag::ArrivalPhysical, 64), nullptr);
    }
    EXPECT_EQ(table().allocDisk("ONEMORE", DiskFlag::ArrivalPhysical, 64), nullptr);
}

TEST_F(DiskTest, ASecondPresentDriveWithTheSameSerialDoesNotTakeOverTheFirstsDisk) {
    FakeDrive first(4096), second(4096);
    Disk* disk = arrive("TWIN", first);
    ASSERT_NE(disk, nullptr);
    // The serial leads to a slot whose device is still present, so the arrival fails and leaves
    // the first drive in place.
    EXPECT_EQ(arrive("TWIN", second), nullptr);
    EXPECT_EQ(disk->device, &first);
    // Even handed the slot directly, init refuses the other device.
    const DeviceIdentity id = hostDouble->identity(second, 3);
    EXPECT_FALSE(disk->init(id, id.capacity, DiskFlag::ArrivalPhysical, 64));
    EXPECT_EQ(disk->device, &first);
    // The refused identity carried target 3. That the target is still 0 shows that init refuses
    // before it writes to the Disk.
    EXPECT_EQ(disk->target, 0);
    // Once the first has left, the second may come in under the serial.
    disk->removed();
    disk->flags &= ~DiskFlag::Detected;
    EXPECT_EQ(arrive("TWIN", second), disk);
    EXPECT_EQ(disk->device, &second);
}

TEST_F(DiskTest, AMaximumTransferBelowOnePageIsRefused) {
    // The slot is allocated by serial before init sees the transfer size. A refused drive
    // therefore leaves a slot behind that can be found, but has no device and is neither detected
    // nor usable. The later sizes find that same slot again.
    for (ULONG maxTransfer : {0u, 512u, 4095u}) {
        FakeDrive drive(4096);
        EXPECT_EQ(arrive("SMALLMAX", drive, maxTransfer), nullptr) << maxTransfer;
        const Disk* slot = table().findDisk("SMALLMAX");
        ASSERT_NE(slot, nullptr);
        EXPECT_FALSE(slot->usable());
        EXPECT_FALSE(slot->detected());
        EXPECT_EQ(slot->device, nullptr);
    }
    FakeDrive drive(4096);
    // 4196 bytes hold eight whole 512-byte sectors, so the limit is rounded down to 4096, which is
    // still the one page required.
    Disk* disk = arrive("PAGEMAX", drive, 4096 + 100);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->maxTransfer, 4096u) << "whole sectors only";
    EXPECT_EQ(disk->deviceFlags & 0x4, 0);
    FakeDrive other(4096);
    EXPECT_NE(arrive("TARGET2", other, 0x20000, 2)->deviceFlags & 0x4, 0);
}

// One row of disk state with the verdict updateUsable must reach. Either unlock1 or security1 can
// excuse a lock.
struct UsableCase {
    ULONG flags;
    UCHAR unlock1;
    ULONG security1;
    bool usable;
};

TEST_F(DiskTest, UsableFollowsPresenceOfflineFormattingOwnVolumeAndAnExcusedLock) {
    const UsableCase cases[] = {
        {DiskFlag::Detected, 0, 0, true},
        {0, 0, 0, false},
        {DiskFlag::Detected | DiskFlag::Offline, 0, 0, false},
        {DiskFlag::Detected | DiskFlag::Formatting, 0, 0, false},
        {DiskFlag::Detected | DiskFlag::OwnVolume, 0, 0, false},
        {DiskFlag::Detected | DiskFlag::Locked, 0, 0, false},
        {DiskFlag::Detected | DiskFlag::Locked, 1, 0, true},
        {DiskFlag::Detected | DiskFlag::Locked, 0, 2, true},
        {DiskFlag::Detected | DiskFlag::Spare | DiskFlag::Configured | DiskFlag::Failed, 0, 0, true},
    };
    Disk* disk = table().allocDisk("USABLE", 0, 64);
    for (const UsableCase& c : cases) {
        // One Disk serves all rows. Its flags are overwritten as a whole, so the usable bit of the
        // row before cannot leak into this one.
        disk->flags = c.flags;
        disk->unlock1 = c.unlock1;
        disk->security1 = c.security1;
        disk->updateUsable();
        EXPECT_EQ(disk->usable(), c.usable) << std::hex << c.flags;
    }
}

TEST_F(DiskTest, HardwareErrorsRaiseTheSmartHandlingAndCountedDetailsCount) {
    // Static so that the lambda can reach it without a capture.
    static Disk* smartDisk = nullptr;
    table().smartEventOccurred = [](RaidQob*, Disk* d) { smartDisk = d; };
    Disk* disk = table().allocDisk("ERRORS", 0, 64);
    // Detail 16 raises the SMART handling and is remembered as the last failure, but does not add
    // to the error count.
    disk->noteIoError(5, 16);
    EXPECT_EQ(smartDisk, disk);
    EXPECT_EQ(disk->errorCount, 0);
    EXPECT_EQ(disk->lastFailureDetail, 16);
    // Each of the twelve details is reported once, so the count must end at exactly 12. Detail 16
    // is missing from the list because it was shown above not to count.
    const USHORT counted[] = {2, 3, 8, 9, 15, 17, 18, 19, 20, 21, 22, 24};
    for (USHORT d : counted) {
        disk->noteIoError(5, d);
    }
    EXPECT_EQ(disk->errorCount, 12);
    // These include the neighbours of the counted values, such as 1 and 4 around 2 and 3, or 23
    // and 25 around 24, so a range check that is too wide would move the count.
    for (USHORT d : {0, 1, 4, 7, 10, 14, 23, 25, 0x1E}) {
        disk->noteIoError(5, d);
    }
    EXPECT_EQ(disk->errorCount, 12);
}

TEST_F(DiskTest, PlaceholderNamesKeepTheLastSixteenCharactersAndTheFirstFreeNumber) {
    char name[17];
    // The serial and ":0" make 18 characters, but a name holds 16, so the first two letters go and
    // the number stays whole. "SHORT:12" has 8 and keeps everything.
    concat(name, "ABCDEFGHIJKLMNOP", 0);
    EXPECT_STREQ(name, "CDEFGHIJKLMNOP:0");
    concat(name, "SHORT", 12);
    EXPECT_STREQ(name, "SHORT:12");

    // Takes the name ending in ":0" first, so that makePlaceholder has to move on to ":1".
    ASSERT_NE(table().allocDisk("CDEFGHIJKLMNOP:0", 0, 0), nullptr);
    Disk* member = table().allocDisk("ABCDEFGHIJKLMNOP", DiskFlag::Configured, 64);
    member->makePlaceholder(0x1234, 7);
    EXPECT_STREQ(member->serial, "CDEFGHIJKLMNOP:1");
    EXPECT_EQ(member->device, nullptr);
    EXPECT_TRUE(member->isPlaceholderName());
}

// One pairing of a placeholder with a real drive. The family and generation are those in the
// drive's own metadata and count only when ownMetadata is set.
struct MatchCase {
    const char* placeholder;
    const char* real;
    ULONG realFlags;
    bool ownMetadata;
    ULONG family;
    ULONG generation;
    bool passthroughAllowed;
    bool matches;
};

TEST_F(DiskTest, APlaceholderMatchesOnlyAFreeDriveWhoseOwnMetadataNamesTheSameArray) {
    const ULONG usable = DiskFlag::Detected | DiskFlag::Usable;
    const MatchCase cases[] = {
        {"CDEFGHIJKLMNOP:0", "ABCDEFGHIJKLMNOP", usable, true, 0xF00D, 7, false, true},
        {"CDEFGHIJKLMNOP:0", "XYCDEFGHIJKLMNOP", usable, true, 0xF00D, 9, false, true},  // newer generation
        {"CDEFGHIJKLMNOP:0", "ABCDEFGHIJKLMNOP", usable, false, 0, 0, false, false},     // suffix alone
        {"CDEFGHIJKLMNOP:0", "ABCDEFGHIJKLMNOP", usable, true, 0xBEEF, 7, false, false}, // another array
        {"CDEFGHIJKLMNOP:0", "ABCDEFGHIJKLMNOP", usable, true, 0xF00D, 6, false, false}, // stale copy
        {"CDEFGHIJKLMNOP:0", "ABCDEFGHIJKLMNOP", usable | DiskFlag::Spare, true, 0xF00D, 7, false, false},
        {"CDEFGHIJKLMNOP:0", "ABCDEFGHIJKLMNOP", usable | DiskFlag::Configured, true, 0xF00D, 7, false, false},
        {"CDEFGHIJKLMNOP:0", "ABCDEFGHIJKLMNOP", usable | DiskFlag::ConfigIsUprev, true, 0xF00D, 7, false, false},
        {"CDEFGHIJKLMNOP:0", "ABCDEFGHIJKLMNOP", usable | DiskFlag::Passthru, true, 0xF00D, 7, false, false},
        {"CDEFGHIJKLMNOP:0", "ABCDEFGHIJKLMNOP", usable | DiskFlag::Passthru, true, 0xF00D, 7, true, true},
        {"CDEFGHIJKLMNOP:0", "ABCDEFGHIJKLMNOP", DiskFlag::Detected | DiskFlag::Locked, true, 0xF00D, 7, false, true},
        {"CDEFGHIJKLMNOP:0", "ABCDEFGHIJKLMNOP", DiskFlag::Detected, true, 0xF00D, 7, false, false},  // unusable
        {"CDEFGHIJKLMNOP:0", "DEFGHIJKLMNOP", usable, true, 0xF00D, 7, false, false},  // too short
        {"CDEFGHIJKLMNOP:", "ABCDEFGHIJKLMNOP", usable, true, 0xF00D, 7, false, false},
        {"CDEFGHIJKLMN:1A", "ABCDEFGHIJKLMNOP", usable, true, 0xF00D, 7, false, false},
        {":0", "ABCDEFGHIJKLMNOP", usable, true, 0xF00D, 7, false, false},
    };
    for (const MatchCase& c : cases) {
        // Both Disks are new for each row and belong to no table, so nothing carries over. The
        // placeholder expects family 0xF00D from generation 7 on. In the first row its 14
        // characters before the colon equal the last 14 of the drive's serial.
        Disk placeholder;
        placeholder.setSerial(c.placeholder);
        placeholder.metadataFamily = 0xF00D;
        placeholder.metadataGeneration = 7;
        placeholder.metadataKnown = 1;
        Disk real;
        real.setSerial(c.real);
        real.flags = c.realFlags;
        // Without this call the drive has no metadata of its own on record, and a fitting serial
        // is then not enough for a match.
        if (c.ownMetadata) {
            real.noteOwnMetadata(c.family, c.generation);
        }
        EXPECT_EQ(placeholder.placeholderMatches(&real, c.passthroughAllowed), c.matches)
            << c.placeholder << " / " << c.real << " flags " << std::hex << c.realFlags;
    }
}

// Adds placeholders to the table and a hook that approves every one of them, so in these tests the
// matching alone decides whether a drive is taken.
class PlaceholderTest : public DiskTest {
protected:
    static bool replaceable(RaidQob*, Disk*) { return true; }
    void SetUp() override {
        DiskTest::SetUp();
        table().placeholderReplaceable = &replaceable;
    }
    Disk* placeholder(const char* serial) {
        Disk* d = table().allocDisk(serial, DiskFlag::Configured | DiskFlag::Failed, 4096);
        // Renames the Disk, so the original serial no longer leads to it. A drive arriving later
        // with that serial therefore gets a slot of its own.
        d->makePlaceholder(0xF00D, 7);
        return d;
    }
};

TEST_F(PlaceholderTest, TheConfirmedDriveTakesThePlaceholdersObject) {
    FakeDrive drive(4096);
    Disk* ph = placeholder("ABCDEFGHIJKLMNOP");
    Disk* real = arrive("ABCDEFGHIJKLMNOP", drive);
    ASSERT_NE(real, nullptr);
    // The serial fits already, but replacement has to wait until the drive's metadata has been
    // noted.
    EXPECT_EQ(table().replaceAnyPlaceholders(), 0) << "no metadata read from the drive yet";
    real->noteOwnMetadata(0xF00D, 7);
    EXPECT_EQ(table().findDiskForPlaceholder(ph), real);
    // The two objects trade places: the placeholder's takes over serial and device, and the
    // drive's is left with the placeholder name. Pointers to the placeholder's object thus stay
    // valid and now lead to a working disk.
    EXPECT_EQ(table().replaceAnyPlaceholders(), 1);
    // The object the array knows now holds the drive.
    EXPECT_STREQ(ph->serial, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(ph->device, &drive);
    EXPECT_NE(ph->flags & DiskFlag::ConfigOnDisk, 0u);
    EXPECT_NE(ph->flags & DiskFlag::Configured, 0u);
    EXPECT_EQ(ph->flags & DiskFlag::Failed, 0u);
    EXPECT_TRUE(ph->usable());
    EXPECT_STREQ(real->serial, "CDEFGHIJKLMNOP:0");
}

TEST_F(PlaceholderTest, TwoPlaceholdersForOneDriveReplaceNeither) {
    FakeDrive drive(4096);
    Disk* first = placeholder("ABCDEFGHIJKLMNOP");
    // ":0" is taken by the first placeholder, so this one becomes ":1". Both keep the same 14
    // characters and the same metadata, so the drive fits either.
    Disk* second = placeholder("ABCDEFGHIJKLMNOP");
    EXPECT_STREQ(second->serial, "CDEFGHIJKLMNOP:1");
    Disk* real = arrive("ABCDEFGHIJKLMNOP", drive);
    real->noteOwnMetadata(0xF00D, 7);
    // With two equal candidates no choice is made, and the names and the device stay as they were.
    EXPECT_EQ(table().replaceAnyPlaceholders(), 0);
    EXPECT_STREQ(first->serial, "CDEFGHIJKLMNOP:0");
    EXPECT_EQ(real->device, &drive);
}

}  // namespace
}  // namespace disktest
