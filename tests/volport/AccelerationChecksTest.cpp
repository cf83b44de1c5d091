// What construction decides from the accelerated volume's records, and the
// checks a creation request goes through, on units found by discovery.
#include <gtest/gtest.h>

#include <functional>

#include "os/firmware/Firmware.h"

#include "tests/volport/VolPortFixture.h"
#include "volport/ConcatenationMetadata.h"
#include "volport/Volume.h"

namespace {

using namespace volporttest;
using volport::PhysicalUnit;
namespace md = volport::md;

// The tests run discovery once per adapter, then overwrite fields of the discovered units and call
// the checks directly. A state that would otherwise need a special drive therefore only needs a
// changed field.
class AccelerationTest : public VolPortTest {
protected:
    // Two NVMe units at 0:1:0 and 0:2:0 with serials "FAST-1" and "SLOW-2".
    StorPortAdapter& startTwo() {
        // The script has to be filled in before startAdapter, because discovery works from it. The
        // two serials equal the default ids of record(), so a default record names exactly this
        // pair.
        for (UCHAR t : {1, 2}) {
            addUnit(0, t, 0);
            scripted::Unit& u = scripted::script().units[UnitAddressKey::make(0, t, 0).value()];
            u.nvme = true;
            u.serial = t == 1 ? "FAST-1" : "SLOW-2";
        }
        return startAdapter();
    }

    // Builds a record that passes as one half of the pair: zero-filled, then signature, version,
    // ids, region, migration state and generation. Two calls with the same arguments give
    // identical bytes, which the tests use as the matching copies on both units.
    static std::vector<UCHAR> record(ULONG generation, const char* id0 = "FAST-1", const char* id1 = "SLOW-2") {
        std::vector<UCHAR> r(volport::kMetadataRecordBytes, 0);
        std::memcpy(r.data(), volport::kMetadataSignature, 8);
        volport::writeU32(r.data(), md::kVersion, 4);
        // strncpy pads the rest of the 40 bytes with zeros, so a short id leaves no stray bytes in
        // its slot. An id of 40 characters or more would be stored without a terminator.
        std::strncpy(reinterpret_cast<char*>(r.data() + md::kMemberId0), id0, 40);
        std::strncpy(reinterpret_cast<char*>(r.data() + md::kMemberId1), id1, 40);
        const ULONG64 start = 2048, length = 1000;
        std::memcpy(r.data() + md::kRegionStart, &start, 8);
        std::memcpy(r.data() + md::kRegionLength, &length, 8);
        // With direction 1 the position stands at the region's end, 2048 + 1000 = 3048, so nothing
        // is left to migrate. The separation test moves it back to 2048 and sets direction 2.
        const ULONG64 position = start + length;
        std::memcpy(r.data() + md::kMigrationPosition, &position, 8);
        volport::writeU32(r.data(), md::kCreationType, 2);
        volport::writeU32(r.data(), md::kLayout, 2);
        volport::writeU32(r.data(), md::kMigrationDirection, 1);
        volport::writeU32(r.data(), md::kGeneration, generation);
        // The checksum goes in last, over the finished fields and while its own field is still
        // zero.
        volport::writeU32(r.data(), md::kChecksum, volport::metadataChecksum(r.data()));
        return r;
    }

    // The record area of a scripted unit's RAM (2048 blocks of 512: the area starts at block 2032).
    static const UCHAR* areaOnDisk(UCHAR target) { return scripted::unitAt(0, target, 0)->ram.data() + 2032 * 512; }
};

// Each row prepares the in-memory records and flags of both units, runs the check and compares the
// kinds. A unit without a record stays a passthrough unit even when its neighbour is hidden, as
// the unreadable rows show.
TEST_F(AccelerationTest, TheKindEachUnitGetsFromItsRecord) {
    StorPortAdapter& a = startTwo();
    VolPort* vp = port(a);
    PhysicalUnit* fast = vp->findUnit(UnitAddressKey::make(0, 1, 0)).get();
    PhysicalUnit* slow = vp->findUnit(UnitAddressKey::make(0, 2, 0)).get();
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(slow, nullptr);
    using Prepare = std::function<void(PhysicalUnit*, PhysicalUnit*)>;
    // Copies the whole record into the unit's memory only; the scripted drive's RAM is not
    // touched.
    auto give = [](PhysicalUnit* u, const std::vector<UCHAR>& r) { std::memcpy(u->metadata, r.data(), r.size()); };
    struct Case {
        const char* name;
        Prepare prepare;
        UCHAR fastKind, slowKind;
    } cases[] = {
        {"record unreadable", [](PhysicalUnit* f, PhysicalUnit*) { f->metadataNotRead = 1; }, PhysicalUnit::KindHidden,
         PhysicalUnit::KindPassthrough},
        {"unreadable on a password-locked NVMe drive",
         [](PhysicalUnit* f, PhysicalUnit*) { f->metadataNotRead = f->readFailedLocked = f->passwordLocked = 1; },
         PhysicalUnit::KindHidden, PhysicalUnit::KindPassthrough},
        {"unreadable on a password-locked ATA drive",
         [](PhysicalUnit* f, PhysicalUnit*) {
             // The flags are the same as in the NVMe row above, so the device kind alone turns the
             // expected result from hidden into passthrough.
             f->metadataNotRead = f->readFailedLocked = f->passwordLocked = 1;
             f->deviceKind = volport::DeviceAta;
         },
         PhysicalUnit::KindPassthrough, PhysicalUnit::KindPassthrough},
        {"no record", [](PhysicalUnit*, PhysicalUnit*) {}, PhysicalUnit::KindPassthrough,
         PhysicalUnit::KindPassthrough},
        {"a record that names neither", [&](PhysicalUnit* f, PhysicalUnit*) { give(f, record(5, "X", "Y")); },
         PhysicalUnit::KindHidden, PhysicalUnit::KindPassthrough},
        {"another version",
         [&](PhysicalUnit* f, PhysicalUnit* s) {
             // The ids still match both units, so only the version, 3 instead of 4, keeps them
             // from becoming members.
             auto r = record(5);
             volport::writeU32(r.data(), md::kVersion, 3);
             give(f, r);
             give(s, r);
         },
         PhysicalUnit::KindHidden, PhysicalUnit::KindHidden},
        {"a matching pair", [&](PhysicalUnit* f, PhysicalUnit* s) { give(f, record(5)); give(s, record(5)); },
         PhysicalUnit::KindMember, PhysicalUnit::KindMember},
        {"generations two apart", [&](PhysicalUnit* f, PhysicalUnit* s) { give(f, record(7)); give(s, record(9)); },
         PhysicalUnit::KindHidden, PhysicalUnit::KindHidden},
        {"both slots name one unit",
         [&](PhysicalUnit* f, PhysicalUnit* s) { give(f, record(5, "FAST-1", "FAST-1")); give(s, record(5)); },
         PhysicalUnit::KindHidden, PhysicalUnit::KindHidden},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same two units serve every row, so whatever an earlier row left in them is wiped
        // first. KindNew marks a unit as undecided, which the second check below depends on.
        for (PhysicalUnit* u : {fast, slow}) {
            std::memset(u->metadata, 0, sizeof(u->metadata));
            u->metadataNotRead = u->readFailedLocked = u->passwordLocked = 0;
            u->deviceKind = volport::DeviceNvme;
            u->kind = PhysicalUnit::KindNew;
        }
        c.prepare(fast, slow);
        volport::checkUnitMetadata(vp, fast);
        // Checking one unit can settle its partner as well, as with a matching pair. The slow unit
        // gets its own check only if the first one left it undecided.
        if (slow->kind == PhysicalUnit::KindNew) volport::checkUnitMetadata(vp, slow);
        EXPECT_EQ(fast->kind, c.fastKind);
        EXPECT_EQ(slow->kind, c.slowKind);
    }
    removeAdapter(a);
}

// Generations 7 and 8 still form a pair and the older copy is brought up to date, whereas 7 and 9
// in the test above hide both units. The second half reuses the healed pair with a record of a
// completed separation.
TEST_F(AccelerationTest, RecordsOneGenerationApartAreHealedAndAFinishedSeparationIsErased) {
    StorPortAdapter& a = startTwo();
    VolPort* vp = port(a);
    PhysicalUnit* fast = vp->findUnit(UnitAddressKey::make(0, 1, 0)).get();
    PhysicalUnit* slow = vp->findUnit(UnitAddressKey::make(0, 2, 0)).get();
    const auto newer = record(8);
    std::memcpy(fast->metadata, record(7).data(), volport::kMetadataRecordBytes);
    std::memcpy(slow->metadata, newer.data(), volport::kMetadataRecordBytes);
    fast->kind = slow->kind = PhysicalUnit::KindNew;
    // One call on the fast unit is enough to decide both, since the slow unit is still KindNew and
    // is never checked itself.
    volport::checkUnitMetadata(vp, fast);
    EXPECT_EQ(fast->kind, PhysicalUnit::KindMember);
    EXPECT_EQ(slow->kind, PhysicalUnit::KindMember);
    // The kinds are set when the call returns, but the drive is compared only after the machine
    // has run its pending work.
    machine.runUntilIdle(10'000'000);
    EXPECT_EQ(std::memcmp(areaOnDisk(1), newer.data(), newer.size()), 0);  // the older copy was rewritten
    EXPECT_EQ(std::memcmp(fast->metadata, newer.data(), newer.size()), 0);

    // direction 2 and the position back at the region's start: the separation ended.
    auto done = record(9);
    const ULONG64 start = 2048;
    // The value must equal the region start that record() writes, because position and start being
    // equal is what marks the separation as ended.
    std::memcpy(done.data() + md::kMigrationPosition, &start, 8);
    volport::writeU32(done.data(), md::kMigrationDirection, 2);
    for (PhysicalUnit* u : {fast, slow}) {
        std::memcpy(u->metadata, done.data(), done.size());
        u->kind = PhysicalUnit::KindNew;
    }
    // This time the check starts from the slow unit, so the outcome must not depend on which
    // member is looked at first.
    volport::checkUnitMetadata(vp, slow);
    machine.runUntilIdle(10'000'000);
    const std::vector<UCHAR> zero(volport::kMetadataRecordBytes, 0);
    for (UCHAR t : {1, 2}) {
        SCOPED_TRACE(int(t));
        PhysicalUnit* u = t == 1 ? fast : slow;
        EXPECT_EQ(u->kind, PhysicalUnit::KindPassthrough);
        EXPECT_EQ(std::memcmp(u->metadata, zero.data(), zero.size()), 0);
        // Target 1 held the generation 8 record after the healing above, so zeros there show that
        // the erase reached the drive and not just the copy in memory.
        EXPECT_EQ(std::memcmp(areaOnDisk(t), zero.data(), zero.size()), 0);
    }
    removeAdapter(a);
}

// Verdict 0 accepts a candidate; each other number names one reason for refusal. The rows start
// from an acceptable fast part and alter only what they are about.
TEST_F(AccelerationTest, CandidateAndPairVerdicts) {
    StorPortAdapter& a = startTwo();
    VolPort* vp = port(a);
    PhysicalUnit* unit = vp->findUnit(UnitAddressKey::make(0, 1, 0)).get();
    constexpr ULONG kFast = 0, kSlow = 1;
    // The middle byte carries the target, so 0x000100 is target 1 and 0x000300 further down is
    // target 3.
    constexpr ULONG kAt = 0x000100;  // 0:1:0 packed
    struct Case {
        const char* name;
        std::function<void(PhysicalUnit*)> change;
        ULONG role;
        // The flag governs more than capacity: vendor id 0x1234 is refused with 6 when it is set
        // and accepted when it is clear.
        bool sizeCheck;
        ULONG verdict;
    } cases[] = {
        {"a fast part of 16 GiB", [](PhysicalUnit*) {}, kFast, true, 0},
        {"not a disk", [](PhysicalUnit* u) { u->peripheralType = 5; }, kFast, true, 3},
        {"password locked", [](PhysicalUnit* u) { u->passwordLocked = 1; }, kFast, true, 6},
        {"TCG locked", [](PhysicalUnit* u) { u->locked = 1; }, kFast, true, 6},
        {"4096-byte blocks", [](PhysicalUnit* u) { u->logicalBlockSize = 4096; }, kFast, true, 4},
        {"shadow MBR", [](PhysicalUnit* u) { u->shadowMbrEnabled = 1; }, kFast, true, 8},
        {"not NVMe", [](PhysicalUnit* u) { u->deviceKind = volport::DeviceAta; }, kFast, true, 6},
        {"any NVMe drive without the size check", [](PhysicalUnit* u) { u->pciVendorId = 0x1234; }, kFast, false, 0},
        {"another maker", [](PhysicalUnit* u) { u->pciVendorId = 0x1234; }, kFast, true, 6},
        {"the slow part's id as fast part", [](PhysicalUnit* u) { u->pciSecondId = 0x0912; }, kFast, true, 6},
        {"below 12800 MiB", [](PhysicalUnit* u) { u->capacity = (12799ull << 20) / 512; }, kFast, true, 5},
        {"a slow part, GPT", [](PhysicalUnit* u) { u->pciSecondId = 0x0912; }, kSlow, false, 0},
        {"a slow part, MBR",
         [](PhysicalUnit* u) {
             // The GPT row above makes the same id change and gets 0, so verdict 7 comes from the
             // partition style.
             u->pciSecondId = 0x0912;
             u->partitionStyle = 2;
         },
         kSlow, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the full baseline before each row, as a field left over from the previous row
        // could trigger a different verdict.
        unit->peripheralType = 0;
        unit->passwordLocked = unit->locked = unit->shadowMbrEnabled = 0;
        unit->logicalBlockSize = 512;
        unit->deviceKind = volport::DeviceNvme;
        unit->pciVendorId = 0x1E5A;
        unit->pciDeviceId = 0x0975;
        unit->pciSecondId = 0x0911;
        unit->partitionStyle = 1;
        // Capacity is counted in 512-byte blocks: 16 GiB is 33554432 of them. The refused row has
        // 12799 MiB, or 26212352 blocks, one MiB under the limit.
        unit->capacity = (16ull << 30) / 512;
        c.change(unit);
        ULONG detail = 0;
        EXPECT_EQ(vp->checkAccelerationCandidate(kAt, c.role, c.sizeCheck, &detail), c.verdict);
    }
    ULONG detail = 0;
    EXPECT_EQ(vp->checkAccelerationCandidate(0x000300, kFast, true, &detail), 2u);  // nothing at 0:3:0
    // Naming one unit for both parts is refused with 1, a verdict no row of the table produces.
    EXPECT_EQ(vp->checkAccelerationPair(kAt, kAt, false, &detail), 1u);

    PhysicalUnit* slow = vp->findUnit(UnitAddressKey::make(0, 2, 0)).get();
    // Start and length are in blocks. Result 0 means the region fits, 1 that it runs into a record
    // and 2 that it is too small.
    struct Region {
        ULONG64 start, length;
        ULONG result;
    } regions[] = {
        {0, 100, 2},      // 50 KiB: below 128 KiB
        {0, 256, 0},      // 128 KiB
        {0, 2032, 0},     // the whole fast part up to its record
        {0, 2033, 1},     // into the fast part's record
        {1000, 1033, 1},  // into the slow part's record
    };
    // With 2048 blocks the record area begins at block 2032 on both units. The fast part is
    // measured by length alone and the slow part by start plus length: 1000 + 1033 = 2033 crosses
    // on the slow part, though 1033 blocks fit the fast one.
    unit->capacity = 2048;
    slow->capacity = 2048;
    for (const Region& r : regions) {
        EXPECT_EQ(vp->checkRegionSpace(r.start, r.length, unit, slow), r.result) << r.start << "+" << r.length;
    }
    removeAdapter(a);
}

// The check returns a verdict and also fills a mask with one bit per condition met, so the mask
// shows which condition failed.
TEST_F(AccelerationTest, ThePlatformCheck) {
    StorPortAdapter& a = startTwo();
    VolPort* vp = port(a);
    PlatformContext* context = vp->context;
    ULONG conditions = 0;
    context->acceleratedVolume.enabled = 1;
    EXPECT_TRUE(vp->isAccelerationAllowed(&conditions));  // a remapping controller needs no more
    EXPECT_EQ(conditions, 15u);
    // Clearing the flag takes the mask from 15 to 7, so bit 3 stands for the enabled feature, and
    // losing it is enough for a refusal.
    context->acceleratedVolume.enabled = 0;
    EXPECT_FALSE(vp->isAccelerationAllowed(&conditions));
    EXPECT_EQ(conditions, 7u);
    removeAdapter(a);

    // An ordinary controller on a processor of none of the listed brands.
    functions_.clear();
    addController(contexttest::kPlainDevice);
    scripted::script().buses = 8;
    // These resources are reused for every adapter started below, so the firmware rows differ only
    // in the variable.
    hbxos::AdapterResources r;
    r.deviceId = contexttest::kPlainDevice;
    r.bus = contexttest::kBus;
    r.slot = contexttest::kSlot;
    StorPortAdapter& b = StorPort::current().addDevice(r);
    ASSERT_TRUE(b.start());
    settle(b);
    VolPort* plain = port(b);
    plain->context->acceleratedVolume.enabled = 1;
    EXPECT_FALSE(plain->isAccelerationAllowed(&conditions));
    EXPECT_EQ(conditions, 12u);  // nothing sets the platform values: bit 1 goes too
    // Generation 13 with type 7 brings bit 1 back, 12 to 14. Bit 0 stays clear, so the answer is
    // still no.
    plain->context->platformGeneration = 13;
    plain->context->platformType = 7;
    EXPECT_FALSE(plain->isAccelerationAllowed(&conditions));
    EXPECT_EQ(conditions, 14u);
    removeAdapter(b);

    // The firmware describes the platform: the values the check compares, and the feature offered.
    struct Case {
        // The bytes hold a little-endian 32-bit generation, a 32-bit type and one byte offering
        // the feature. In the third row generation 12 with type 3 clears bit 1, giving 12; in the
        // fourth, generation 13 restores it but the zero last byte clears bit 3, giving 6.
        std::vector<uint8_t> variable;  // empty: none
        LONG generation, type;
        ULONG conditions;
    } cases[] = {
        {{}, 0, 0, 4u},
        {{13, 0, 0, 0, 7, 0, 0, 0, 1}, 13, 7, 14u},
        {{12, 0, 0, 0, 3, 0, 0, 0, 1}, 12, 3, 12u},
        {{13, 0, 0, 0, 3, 0, 0, 0, 0}, 13, 3, 6u},
        {{13, 0, 0, 0, 7}, 0, 0, 4u},  // too short to say anything
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable.size());
        auto& firmware = hbxos::Firmware::current();
        // Deleting first keeps the previous row's variable from leaking into a row that sets none.
        firmware.deleteVariable(volport::kPlatformDescriptionGuid, u"TavixPlatform");
        if (!c.variable.empty()) {
            firmware.setVariable(volport::kPlatformDescriptionGuid, u"TavixPlatform", c.variable, 7);
        }
        // A fresh adapter is started for each row, after the variable is in place, because the
        // values are taken up while it starts.
        StorPortAdapter& d = StorPort::current().addDevice(r);
        ASSERT_TRUE(d.start());
        settle(d);
        VolPort* described = port(d);
        EXPECT_EQ(described->context->platformGeneration, c.generation);
        EXPECT_EQ(described->context->platformType, c.type);
        described->isAccelerationAllowed(&conditions);
        EXPECT_EQ(conditions, c.conditions);
        removeAdapter(d);
    }
    // The last row leaves its short variable behind, so it is removed before the test ends.
    hbxos::Firmware::current().deleteVariable(volport::kPlatformDescriptionGuid, u"TavixPlatform");
}

}  // namespace
