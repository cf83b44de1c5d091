// The type table, the dispatcher's handling of requests from outside (type,
// field, direction and buffer length checked before any handler runs; slots
// cleared before a get; the completion always called), the NV cache
// attributes of an engine that has no NV cache, and the write-cache refresh
// that precedes a read of a disk's field 113.
#include "config_attributes/AttrFixture.h"

#include "raid/config/CfgRaidDev.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/volume/RaidDev.h"

namespace {

using attrtest::Call;

// ---------------------------------------------------------------- the table

struct TypeShape {
    ULONG type;
    USHORT fields;
    ULONG bytes;  // sum of the descriptor sizes
    ULONG kind;
    ULONG recordSize;  // what field n = 1 reports; 0: nothing
};

// Record sizes, byte sums and kinds as the management side lays them out.
// Type 20 carries a fourth field past the record it reports (the volume's
// dirty segments in the volatile cache), asked for on its own.
const TypeShape kShapes[] = {
    {0, 5, 60, 0, 60},       {1, 22, 224, 0, 220},   {2, 23, 132, 3, 132},  {3, 31, 192, 3, 192},
    {4, 8, 44, 0, 44},       {5, 12, 48, 1, 48},     {6, 2, 20, 1, 20},     {7, 10, 52, 1, 52},
    {8, 5, 32, 0, 28},       {9, 7, 84, 2, 84},      {10, 4, 20, 2, 24},    {11, 7, 20, 2, 20},
    {12, 7, 24, 3, 32},      {13, 24, 168, 2, 168},  {14, 4, 16, 3, 16},    {15, 11, 44, 3, 44},
    {16, 7, 52, 3, 52},      {17, 2, 216, 3, 216},   {18, 31, 124, 3, 124}, {19, 12, 60, 1, 56},
    {20, 4, 16, 3, 12},      {21, 2, 28, 3, 32},     {22, 2, 8, 3, 0},      {23, 20, 80, 3, 80},
    {24, 5, 20, 0, 20},      {25, 2, 1400, 0, 1400},
};

TEST(AttributeTable, EveryRowHasItsTypeIdsInOrderAndAGetOnlySizeField) {
    const AttrObjectType* table = attrObjectTypes();
    ASSERT_NE(table, nullptr);
    for (const TypeShape& shape : kShapes) {
        const AttrObjectType& row = table[shape.type];
        SCOPED_TRACE(shape.type);
        EXPECT_EQ(row.type, shape.type);
        EXPECT_EQ(row.fieldCount, shape.fields);
        EXPECT_EQ(row.kind, shape.kind);
        EXPECT_NE(row.getHandler, nullptr);
        EXPECT_NE(row.setHandler, nullptr);
        ULONG bytes = 0;
        for (USHORT n = 0; n < row.fieldCount; ++n) {
            EXPECT_EQ(row.descriptors[n].id, 32 * shape.type + n + 1);
            EXPECT_LE(row.descriptors[n].access, kAccessSet);
            EXPECT_GT(row.descriptors[n].size, 0);
            bytes += row.descriptors[n].size;
        }
        EXPECT_EQ(bytes, shape.bytes);
        EXPECT_EQ(row.descriptors[0].access, kAccessGet);
        // Type 25 reports its record size in the first four of eight bytes.
        EXPECT_EQ(row.descriptors[0].size, shape.type == 25 ? 8 : 4);
    }
}

// The fields that are not get-only, per type, with their access.
TEST(AttributeTable, WritableFieldsAreExactlyThoseManagementMayChange) {
    const std::vector<std::pair<ULONG, USHORT>> writable = {
        {36, kAccessAny},  {37, kAccessAny},  {39, kAccessAny},  {40, kAccessAny},  {42, kAccessAny},
        {44, kAccessAny},  {45, kAccessSet},  {48, kAccessAny},  {49, kAccessAny},  {50, kAccessAny},
        {53, kAccessAny},  {54, kAccessAny},  {77, kAccessAny},  {102, kAccessAny}, {107, kAccessAny},
        {122, kAccessAny}, {130, kAccessAny}, {131, kAccessAny}, {132, kAccessAny}, {133, kAccessAny},
        {135, kAccessAny}, {136, kAccessAny}, {162, kAccessAny}, {168, kAccessAny}, {169, kAccessAny},
        {324, kAccessAny}, {354, kAccessAny}, {355, kAccessAny}, {356, kAccessAny}, {358, kAccessAny},
        {418, kAccessAny}, {426, kAccessAny}, {428, kAccessAny}, {429, kAccessAny}, {434, kAccessAny},
        {440, kAccessAny}, {578, kAccessAny}, {619, kAccessAny}, {620, kAccessSet}, {771, kAccessSet},
        {772, kAccessAny}};
    size_t found = 0;
    for (ULONG type = 0; type < kAttrObjectTypes; ++type) {
        const AttrObjectType& row = attrObjectTypes()[type];
        for (USHORT n = 0; n < row.fieldCount; ++n) {
            const AttrFieldDesc& field = row.descriptors[n];
            if (field.access == kAccessGet) continue;
            ++found;
            bool listed = false;
            for (const auto& [id, access] : writable) {
                if (id == field.id) {
                    listed = true;
                    EXPECT_EQ(field.access, access) << id;
                }
            }
            EXPECT_TRUE(listed) << field.id;
        }
    }
    EXPECT_EQ(found, writable.size());
}

TEST(AttributeTable, FieldLookupRefusesTypesBeyondTheTable) {
    EXPECT_EQ(findAttrField(26, 833), nullptr);
    EXPECT_EQ(findAttrField(0xFFFFFFFFu, 1), nullptr);
    EXPECT_EQ(findAttrField(0x80000001u, 33), nullptr);
    ASSERT_NE(findAttrField(25, 802), nullptr);
    EXPECT_EQ(findAttrField(25, 802)->size, 1392);
    EXPECT_EQ(findAttrField(1, 802), nullptr);  // an id of another type
}

// ---------------------------------------------------------------- the dispatcher

class DispatchTest : public attrtest::AttrTest {};

TEST_F(DispatchTest, BeforeTheEngineIsReadyEveryRequestAnswers5AndCompletes) {
    start(1);
    for (ULONG type : {0u, 1u, 3u, 26u}) {
        Call call(type, kAllFields, kFieldGet, 256);
        run(call);
        EXPECT_EQ(call.completions, 1) << type;
        EXPECT_EQ(call.statusAtCompletion, AttrStatus::NotReady) << type;
        EXPECT_EQ(call.buffer[0], 0xAA) << "nothing written before readiness";
    }
}

struct SingleCase {
    const char* what;
    ULONG type;
    ULONG field;
    ULONG direction;
    ULONG length;
    ULONG status;
};

// Requests the dispatcher answers itself, without a handler.
TEST_F(DispatchTest, RequestsRefusedBeforeAnyHandlerRuns) {
    bringUpBlank(1);
    const SingleCase cases[] = {
        {"type 26", 26, 833, kFieldGet, 4, AttrStatus::NotReady},
        {"type all ones", 0xFFFFFFFFu, 1, kFieldGet, 4, AttrStatus::NotReady},
        {"type with the high bit", 0x80000000u, 1, kFieldGet, 4, AttrStatus::NotReady},
        {"unknown id", 1, 55, kFieldGet, 4, AttrStatus::NoField},
        {"id of another type", 1, 1, kFieldGet, 4, AttrStatus::NoField},
        {"get of a set-only field", 1, 45, kFieldGet, 4, AttrStatus::AccessRefused},
        {"set of a get-only field", 1, 33, kFieldSet, 4, AttrStatus::AccessRefused},
        {"buffer one byte short", 1, 38, kFieldGet, 127, AttrStatus::NoField},
        {"empty buffer", 0, 1, kFieldGet, 0, AttrStatus::NoField},
        {"direction 2", 1, 36, 2, 4, AttrStatus::NoField},
        {"direction 2, all fields", 1, kAllFields, 2, 224, AttrStatus::NoField},
        {"all fields into too little for the first", 1, kAllFields, kFieldGet, 3, AttrStatus::NoField},
        {"set of all fields of a get-only type", 0, kAllFields, kFieldSet, 60, AttrStatus::NoField},
    };
    const ULONG managementWord = cfg().managementWord;
    for (const SingleCase& c : cases) {
        Call call(c.type, c.field, c.direction, c.length);
        run(call);
        EXPECT_EQ(call.completions, 1) << c.what;
        EXPECT_EQ(call.request.status, c.status) << c.what;
        for (size_t i = 0; i < call.buffer.size(); ++i) {
            ASSERT_EQ(call.buffer[i], 0xAA) << c.what << ": byte " << i << " written";
        }
    }
    EXPECT_EQ(cfg().managementWord, managementWord);
}

TEST_F(DispatchTest, RequestWithoutBufferOrCompletionIsSafe) {
    bringUpBlank(1);
    Call call(1, 33, kFieldGet, 4);
    call.request.data = nullptr;
    call.request.completion = nullptr;
    run(call);
    EXPECT_EQ(call.request.status, AttrStatus::NoField);
    FieldCompletion empty{nullptr, nullptr, 0};
    Call second(1, 33, kFieldGet, 4);
    second.request.completion = &empty;
    run(second);
    EXPECT_EQ(second.request.status, AttrStatus::Done);
    EXPECT_EQ(second.u32(), 220u);
}

TEST_F(DispatchTest, AllFieldsOfType1Into220BytesStopBeforeField54) {
    bringUpBlank(2);
    cfg().managementWord = 0x11223344;
    engine().managementWord = 0x55667788;
    Call call(1, kAllFields, kFieldGet, 220);
    EXPECT_EQ(get(call), AttrStatus::Done);
    EXPECT_EQ(call.u32(0), 220u);    // 33
    EXPECT_EQ(call.u32(8), 2u);      // 35: disks
    EXPECT_EQ(call.u32(12), 0x11223344u);  // 36
    EXPECT_EQ(call.text(20, 3), std::string("Ok\0", 3));  // 38
    EXPECT_EQ(call.text(148, 7), std::string("huh???\0", 7));  // 39
    EXPECT_EQ(call.u32(164), 0xFFFFFFFFu);  // 40: no source disk
    EXPECT_EQ(call.u32(168), 1u);    // 41
    EXPECT_EQ(call.u32(184), 0xAAAAAAAAu);  // 45, set-only: passed by untouched
    EXPECT_EQ(call.u32(204), 0x55667788u);  // 50
    EXPECT_EQ(call.u32(212), 16u);   // 52
    EXPECT_EQ(call.u32(216), 0u);    // 53
    // 54 would take bytes 220..223 of a 224-byte record: with 220 the
    // walk stops before it and nothing is written past the length.
    for (size_t i = 220; i < call.buffer.size(); ++i) ASSERT_EQ(call.buffer[i], 0xAA) << i;
}

// Get slots are cleared before the handler writes: a refusing handler
// leaves zeroes, and so does a handler that writes part of its field.
TEST_F(DispatchTest, GetSlotsAreClearedBeforeTheHandlerRuns) {
    bringUpBlank(1);
    Call info(17, 546, kFieldGet, 212);
    EXPECT_EQ(get(info), AttrStatus::NoObject);
    for (size_t i = 0; i < 212; ++i) ASSERT_EQ(info.buffer[i], 0) << i;
    EXPECT_EQ(info.buffer[212], 0xAA);

    Call image(25, 801, kFieldGet, 8);
    EXPECT_EQ(get(image), AttrStatus::NoObject);
    for (size_t i = 0; i < 8; ++i) ASSERT_EQ(image.buffer[i], 0) << i;

    // Type 0 into 36 bytes: fields 1, 2 and 3 only.
    Call identity(0, kAllFields, kFieldGet, 36);
    EXPECT_EQ(get(identity), AttrStatus::Done);
    EXPECT_EQ(identity.u32(0), 60u);
    EXPECT_EQ(identity.text(4, 16), std::string("Tavix          \0", 16));
    EXPECT_EQ(identity.text(20, 16), std::string("Raid QOB       \0", 16));
    for (size_t i = 36; i < identity.buffer.size(); ++i) ASSERT_EQ(identity.buffer[i], 0xAA) << i;
}

// A set of all fields passes the get-only ones by without calling the
// handler, yet lays the values out by every descriptor's size.
TEST_F(DispatchTest, SetOfAllFieldsSkipsGetOnlyFieldsAndKeepsTheLayout) {
    bringUpBlank(1);
    Call call(4, kAllFields, kFieldSet, 44);
    call.putU32(0xFFFFFFFFu, 0);  // 129, get-only: not passed on
    std::memcpy(call.buffer.data() + 4, "NewVolume\0\0\0\0\0\0\0", 16);  // 130
    call.putU32(2048, 20);  // 131
    call.putU32(128, 24);   // 132
    call.putU32(1, 28);     // 133
    call.putU32(77, 32);    // 134, get-only
    call.putU32(2, 36);     // 135
    call.putU32(0x40, 40);  // 136
    EXPECT_EQ(get(call), AttrStatus::Done);
    EXPECT_STREQ(cfg().scratchRaidDev()->name, "NewVolume");
    EXPECT_EQ(cfg().sizeMb, 2048u);
    EXPECT_EQ(cfg().stripKb, 128u);
    EXPECT_EQ(cfg().raidLevel, 1u);
    EXPECT_EQ(cfg().domainCount, 2u);
    EXPECT_EQ(cfg().requestFlags, 0x40u);

    // A refusing field stops the walk: level 3 answers 11 and nothing after it changes.
    Call refused(4, kAllFields, kFieldSet, 44);
    std::memcpy(refused.buffer.data() + 4, "Other\0\0\0\0\0\0\0\0\0\0\0", 16);
    refused.putU32(4096, 20);
    refused.putU32(64, 24);
    refused.putU32(3, 28);
    refused.putU32(1, 36);
    refused.putU32(0, 40);
    EXPECT_EQ(get(refused), AttrStatus::BadValue);
    EXPECT_STREQ(cfg().scratchRaidDev()->name, "Other");
    EXPECT_EQ(cfg().sizeMb, 4096u);
    EXPECT_EQ(cfg().raidLevel, 1u);
    EXPECT_EQ(cfg().domainCount, 2u);
    EXPECT_EQ(cfg().requestFlags, 0x40u);
}

// ---------------------------------------------------------------- NV cache attributes

struct NvCase {
    ULONG type;
    ULONG field;
    ULONG direction;
    ULONG status;
    ULONG value;  // the 32-bit value a get reports; unchecked for a set
};

constexpr ULONG kNone = 0xFFFFFFFFu;

// An engine without an NV cache manager and without a cached volume.
TEST_F(DispatchTest, NvCacheAttributesWithoutACacheAnswerAsNoCacheExists) {
    bringUpArray();
    const NvCase cases[] = {
        {17, 545, kFieldGet, AttrStatus::NoObject, 0},
        {18, 577, kFieldGet, AttrStatus::NoObject, 0},
        {18, 606, kFieldGet, AttrStatus::NoObject, 0},
        {18, 578, kFieldSet, AttrStatus::NoObject, 0},
        {23, 737, kFieldGet, AttrStatus::NoObject, 0},
        {23, 756, kFieldGet, AttrStatus::NoObject, 0},
        {19, 609, kFieldGet, AttrStatus::Done, 56},
        {19, 610, kFieldGet, AttrStatus::Done, 0},
        {19, 611, kFieldGet, AttrStatus::Done, 0},
        {19, 612, kFieldGet, AttrStatus::Done, 0},
        {19, 613, kFieldGet, AttrStatus::Done, 0},
        {19, 614, kFieldGet, AttrStatus::Done, kNone},
        {19, 615, kFieldGet, AttrStatus::Done, kNone},
        {19, 617, kFieldGet, AttrStatus::Done, 0},
        {19, 618, kFieldGet, AttrStatus::Done, 0},
        {19, 619, kFieldGet, AttrStatus::Done, kNone},
        {19, 619, kFieldSet, AttrStatus::NotServed, 0},
        {19, 620, kFieldSet, AttrStatus::NotServed, 0},
        {24, 769, kFieldGet, AttrStatus::Done, 20},
        {24, 770, kFieldGet, AttrStatus::Done, 1},
        {24, 772, kFieldGet, AttrStatus::Done, 0},
        {24, 773, kFieldGet, AttrStatus::Done, 5},
        {24, 771, kFieldSet, AttrStatus::NoCachedVolume, 0},
        {24, 772, kFieldSet, AttrStatus::NoCachedVolume, 0},
    };
    for (const NvCase& c : cases) {
        Call call(c.type, c.field, c.direction, 4);
        call.putU32(1);
        EXPECT_EQ(get(call), c.status) << c.field;
        if (c.direction == kFieldGet && c.status == AttrStatus::Done) {
            EXPECT_EQ(call.u32(), c.value) << c.field;
        }
    }
    Call identity(19, 616, kFieldGet, 16);
    EXPECT_EQ(get(identity), AttrStatus::Done);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(identity.buffer[i], 0) << i;

    // Type 19 read whole: 609..619 answer, 620 is set-only and passed by.
    Call whole(19, kAllFields, kFieldGet, 60);
    EXPECT_EQ(get(whole), AttrStatus::Done);
    EXPECT_EQ(whole.u32(0), 56u);
    EXPECT_EQ(whole.u32(20), kNone);  // 614
    EXPECT_EQ(whole.u32(52), kNone);  // 619
    EXPECT_EQ(whole.u32(56), 0xAAAAAAAAu);  // 620, set-only: passed by untouched
}

// What the NV cache engine would make of a volume: a cache device volume
// (flag 0x4000) and an accelerated volume (a cache mode other than Off). This
// engine never builds either, so the test marks them itself.
TEST_F(DispatchTest, NvCacheAttributesOfACachedVolumeWithoutItsCacheManager) {
    bringUpArray();
    RaidDev* alpha = engine().findRaidDev("Alpha");
    RaidDev* beta = engine().findRaidDev("Beta");
    harness().runOnWorker([&] {
        beta->config->flags |= CfgRaidDevFlag::NvCacheVolume;
        alpha->config->cacheMode = 5;
    });
    EXPECT_EQ(getU32(19, 614), static_cast<ULONG>(engine().getRaidDevOrdinal(beta)));
    EXPECT_EQ(getU32(19, 615), kNone);
    const std::pair<ULONG, ULONG> statistics[] = {{17, 545}, {18, 577}, {23, 737}, {25, 801}, {25, 802}};
    for (const auto& [type, field] : statistics) {
        Call call(type, field, kFieldGet, 1392);
        EXPECT_EQ(get(call), AttrStatus::NotServed) << field;
    }
    EXPECT_EQ(setU32(18, 578, 0), AttrStatus::NotServed);

    // Port power: hold time and request results, each result read once.
    EXPECT_EQ(setU32(24, 771, 60), AttrStatus::Done);  // no hold: result 5
    EXPECT_EQ(getU32(24, 773), 5u);
    EXPECT_EQ(getU32(24, 773), 0u);
    harness().runOnWorker([&] { alpha->portPowerHold = 1; });
    EXPECT_EQ(setU32(24, 771, 60), AttrStatus::Done);
    EXPECT_EQ(getU32(24, 773), 7u);
    EXPECT_EQ(getU32(24, 772), 1u);
    harness().runOnWorker([&] {
        alpha->portPowerHold = 2;
        alpha->portPowerHoldTime = 0;
    });
    EXPECT_EQ(setU32(24, 771, 60), AttrStatus::Done);
    EXPECT_EQ(getU32(24, 773), 7u);
    EXPECT_EQ(alpha->portPowerHoldTime, 0);
    harness().runOnWorker([&] { alpha->portPowerHoldTime = 30; });
    EXPECT_EQ(setU32(24, 771, 5000), AttrStatus::Done);
    EXPECT_EQ(alpha->portPowerHoldTime, 900);
    EXPECT_EQ(getU32(24, 773), 0u);
    EXPECT_EQ(setU32(24, 771, 120), AttrStatus::Done);
    EXPECT_EQ(alpha->portPowerHoldTime, 120);
    // A request while a hold runs changes nothing.
    EXPECT_EQ(setU32(24, 772, 1), AttrStatus::Done);
    EXPECT_EQ(alpha->portPowerHold, 2);
    EXPECT_EQ(getU32(24, 773), 0u);
    // Without a hold there is nothing this engine could hold: result 5.
    harness().runOnWorker([&] { alpha->portPowerHold = 0; });
    EXPECT_EQ(setU32(24, 772, 1), AttrStatus::Done);
    EXPECT_EQ(alpha->portPowerState, 0);
    EXPECT_EQ(getU32(24, 773), 5u);
}

// ---------------------------------------------------------------- write-cache refresh

class WriteCacheRefreshTest : public attrtest::AttrTest {
protected:
    void SetUp() override {
        attrtest::AttrTest::SetUp();
        harness().hook = [this](enginetest::HarnessDisk& disk, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (request.command != QobIoCmd::WriteCacheByValue) return decision;
            ++queries;
            if (holdNext) {
                holdNext = false;
                decision.action = enginetest::DiskIoAction::Hold;
                return decision;
            }
            if (request.sgl != nullptr && request.sgl->length >= 1) {
                *reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(request.sgl->address)) = cacheOn[disk.index()];
            }
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = failWith;
            decision.delay100ns = 100;
            return decision;
        };
    }
    Disk* blankDisk(ULONG i) { return diskOf("BLANK-" + std::to_string(i)); }
    Call diskGet(ULONG index, ULONG field = 113) {
        Call call(3, field, kFieldGet, field == kAllFields ? 192 : 4);
        call.request.selector[0] = index;
        return call;
    }

    int queries = 0;
    bool holdNext = false;
    UCHAR cacheOn[4] = {1, 1, 1, 1};
    QobIoStatus failWith{0, 0};
};

TEST_F(WriteCacheRefreshTest, QueryOfADiskOutsideArraysUpdatesItsWriteCacheFlag) {
    bringUpBlank(2);
    Disk* second = blankDisk(1);
    ASSERT_NE(second, nullptr);
    harness().runOnWorker([&] { second->flags |= DiskFlag::WriteCacheDisabled; });

    Call on = diskGet(1);
    run(on);
    EXPECT_EQ(on.completions, 1);
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(second->flags & DiskFlag::WriteCacheDisabled, 0u);

    cacheOn[1] = 0;
    Call off = diskGet(1, kAllFields);
    run(off);
    EXPECT_EQ(off.completions, 1);
    EXPECT_EQ(queries, 2);
    EXPECT_NE(second->flags & DiskFlag::WriteCacheDisabled, 0u);

    // Other disk fields, sets and a failed query leave the flag alone.
    Call other = diskGet(1, 99);
    run(other);
    EXPECT_EQ(queries, 2);
    failWith = QobIoStatus{kQobStatusError, QobIoDetail::Generic};
    cacheOn[1] = 1;
    Call failed = diskGet(1);
    run(failed);
    EXPECT_EQ(failed.completions, 1);
    EXPECT_EQ(queries, 3);
    EXPECT_NE(second->flags & DiskFlag::WriteCacheDisabled, 0u);

    // Word 0 beyond the list, or negative: the last, or the first disk.
    failWith = QobIoStatus{0, 0};
    Call beyond = diskGet(7);
    run(beyond);
    EXPECT_EQ(beyond.completions, 1);
    EXPECT_EQ(queries, 3);
    Call negative = diskGet(0xFFFFFFFFu);
    run(negative);
    EXPECT_EQ(negative.completions, 1);
    EXPECT_EQ(queries, 4);
}

TEST_F(WriteCacheRefreshTest, ArrayMembersAreNotQueried) {
    const std::vector<std::string> disks = serials("MEMBER-", 2);
    start(2);
    writeArray(disks, {{"Alpha", 1u << 12, 128}});
    bringUp(disks);
    Call call = diskGet(0);
    run(call);
    EXPECT_EQ(call.completions, 1);
    EXPECT_EQ(queries, 0);
}

// The disk's control request is busy: the read waits on the event queue and
// reports the stored state, without a second query behind the first.
TEST_F(WriteCacheRefreshTest, BusyDiskRequestRunsTheReadLaterWithTheStoredState) {
    bringUpBlank(1);
    Disk* disk = blankDisk(0);
    holdNext = true;
    Call first = diskGet(0);
    run(first);
    EXPECT_EQ(first.completions, 0);
    ASSERT_EQ(harness().held().size(), 1u);

    harness().runOnWorker([&] { disk->flags |= DiskFlag::WriteCacheDisabled; });
    Call second = diskGet(0);
    run(second);
    EXPECT_EQ(second.completions, 1);
    EXPECT_EQ(queries, 1);
    EXPECT_NE(disk->flags & DiskFlag::WriteCacheDisabled, 0u);

    // The held query ends with the cache on; the first read follows it.
    QobIoReq* held = harness().held().front();
    *reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(held->sgl->address)) = 1;
    ASSERT_TRUE(harness().completeHeld(held, QobIoStatus{0, 0}));
    harness().settle();
    EXPECT_EQ(first.completions, 1);
    EXPECT_EQ(disk->flags & DiskFlag::WriteCacheDisabled, 0u);
}

}  // namespace
