// The volume attribute handlers (object types 2, 9-16, 20 and 21) on an
// engine brought up from member metadata. Each handler is called on the
// worker as the dispatcher calls it, with a zeroed buffer of exactly the
// field's size on the heap, so that a write past the field is a sanitizer
// fault. Sets that store the array's metadata are checked on the members'
// images, read back with the driver's parser.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/engine/Disk.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/config/attributes/Attributes.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbParser.h"
#include "raid/config/RaidCfgMgr.h"

namespace {

using Handler = RaidQob::FieldHandlerArgs*;
using Selector = std::array<ULONG, 5>;

// Fields 71 and 486 are expected to read 64 for volumes built with this strip, and the RAID 50
// size below is rounded to whole strips of it. A different strip here needs new expected values in
// those tests.
constexpr USHORT kStrip = 128;
constexpr ULONG64 kPerMember = readtest::kPerMember;

// Word 0 picks the volume. Word 1 picks a log entry, or for migration and map fields a record,
// where 0 is the top one and 1 and up are the sub-volumes. Word 2 picks the map and word 3 the
// member position. volumeAt(0, 2, 0, 1) is therefore the second member in the first map of volume
// 0's second sub-volume. The fifth word stays 0.
Selector volumeAt(ULONG n, ULONG w1 = 0, ULONG w2 = 0, ULONG w3 = 0) { return {n, w1, w2, w3, 0}; }

// What a handler answered together with the whole buffer it was given. The status starts at
// 0xFFFF, so an answer that was never filled in does not pass for one of the statuses a test
// expects.
struct Answer {
    ULONG status = 0xFFFF;
    std::vector<UCHAR> bytes;
    // Takes at most four bytes and leaves the rest of the result zero, so fields of one and two
    // bytes can be compared as numbers too: on the little-endian host a one-byte 0xAB gives 0xAB.
    // Of an eight-byte field it gives the low four bytes.
    ULONG u32() const {
        ULONG v = 0;
        std::memcpy(&v, bytes.data(), std::min<size_t>(4, bytes.size()));
        return v;
    }
    // The field as a text: up to the first zero or the field's end.
    std::string text() const {
        // The length is bounded by the field because a text may fill it with no terminator. A
        // 16-byte name field holding sixteen characters gives all sixteen and nothing is read past
        // the buffer.
        return std::string(reinterpret_cast<const char*>(bytes.data()),
                           strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // Past the text the field holds only zeroes.
    bool zeroAfterText() const {
        // Starts at the first byte after the text, so it finds leftovers behind a terminator. For
        // a text that fills its field the loop has nothing to check and the answer is true.
        for (size_t i = text().size(); i < bytes.size(); ++i) {
            if (bytes[i] != 0) return false;
        }
        return true;
    }
};

// A name as the 16-byte field takes it: zero-padded when shorter, cut at sixteen characters, and
// without a terminator when it has sixteen. An empty text gives sixteen zeroes, which the rename
// test uses as the missing name.
std::vector<UCHAR> name16(const char* text) {
    std::vector<UCHAR> out(16, 0);
    std::memcpy(out.data(), text, std::min<size_t>(std::strlen(text), 16));
    return out;
}

// The value in the host's byte order, the counterpart of Answer::u32, so a number set through
// these bytes reads back unchanged.
std::vector<UCHAR> u32Bytes(ULONG v) {
    std::vector<UCHAR> out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}

// The volumes a member's image holds, as the parser reads them.
struct ImageDev {
    std::string name;
    ULONG status = 0;
    UCHAR ioThrottle = 0;
};
// Only the parts of an image that the tests compare. The generation is there to tell whether a new
// image was written: the rename test expects it to differ after a stored change and to stay the
// same after a refused one.
struct Image {
    ULONG generation = 0;
    std::vector<ImageDev> devs;
};

// The volume's size is the sum of its members' shares, as nothing is redundant in RAID 0: two
// members give 2 * kPerMember. The first argument after the count is where its share starts on
// each member, so two volumes on the same disks need starts at least kPerMember apart.
MpbRaidDevRecord raid0Dev(const char* name, UCHAR members, ULONG64 first) {
    MpbMapRecord map = testMap(0, members, kStrip, kPerMember, 1);
    map.firstLba = first;
    return testDev(name, kPerMember * members, map);
}

// Fixture shared by all the tests here. A test first brings up an array, then calls handlers
// through get and set, and looks at the results in the engine's own objects or in the members'
// images. Tests that bring up several engines in turn reset the harness and the image statics
// between them.
class AttrVolumeTest : public e2etest::E2eTest {
protected:
    // An array over one disk per serial with the volumes given, its image on
    // every member; the engine comes up over the disks that arrive.
    void bringUpArray(TestArray array, const std::vector<std::string>& serials,
                      const std::vector<std::string>& arriving = {}) {
        // The harness is started with room for one disk per serial before any image is written.
        // The position of a serial in the list is also its disk index for writeImage and imageOf.
        start(static_cast<ULONG>(serials.size()));
        for (ULONG i = 0; i < serials.size(); ++i) {
            array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        // The image is built once, after the last disk was added, so that it lists the complete
        // set of members and the same bytes go to each of them.
        const std::vector<UCHAR> bytes = image(array);
        // A fatal assertion in a helper ends only the helper, not the test that called it. That is
        // why callers check HasFatalFailure straight after a bring-up, before they use volumes
        // that may not exist.
        ASSERT_FALSE(bytes.empty());
        // The image goes to disks that will not arrive as well. With only some serials in
        // arriving, the engine therefore reads metadata that names a member it cannot find. An
        // empty arriving list stands for all the disks, not for none.
        for (ULONG i = 0; i < serials.size(); ++i) writeImage(i, bytes);
        bringUp(arriving.empty() ? serials : arriving);
    }
    // "First" and "Second", RAID 0 over two disks.
    void bringUpPair() {
        TestArray array;
        // "First" takes sectors 0 up to kPerMember of both disks and "Second" the same amount
        // behind it, so they do not overlap. The order also matters: after this bring-up "First"
        // is volume 0, the default of get and set, and "Second" is volume 1.
        array.devs.push_back(raid0Dev("First", 2, 0));
        array.devs.push_back(raid0Dev("Second", 2, kPerMember));
        bringUpArray(array, pair);
        ASSERT_NE(engine().findRaidDev("First"), nullptr);
        ASSERT_NE(engine().findRaidDev("Second"), nullptr);
    }

    Answer get(Handler handler, ULONG field, ULONG size, const Selector& selector = volumeAt(0)) {
        // The parentheses zero the buffer. A handler that refuses and leaves the value alone thus
        // gives u32() of 0 and an empty text, which the tests for refused calls rely on.
        std::unique_ptr<UCHAR[]> buffer(new UCHAR[size]());
        Answer answer;
        harness().runOnWorker(
            [&] { answer.status = handler(&engine(), selector.data(), nullptr, field, buffer.get()); });
        answer.bytes.assign(buffer.get(), buffer.get() + size);
        return answer;
    }
    // A set with exactly the value's bytes; what it started is run to its end.
    ULONG set(Handler handler, ULONG field, const std::vector<UCHAR>& value, const Selector& selector = volumeAt(0)) {
        // The buffer needs no zeroing, since the value covers it completely. The status is the
        // handler's direct answer. Settling afterwards lets a metadata store it started finish, so
        // that a following imageOf reads the new image and not the old one.
        std::unique_ptr<UCHAR[]> buffer(new UCHAR[value.size()]);
        std::memcpy(buffer.get(), value.data(), value.size());
        ULONG status = 0xFFFF;
        harness().runOnWorker([&] { status = handler(&engine(), selector.data(), nullptr, field, buffer.get()); });
        harness().settle();
        return status;
    }
    // For four-byte fields. The smaller host settings go through set with their true size, because
    // a four-byte buffer would hide a handler that reads more than a one-byte or two-byte field
    // holds.
    ULONG setU32(Handler handler, ULONG field, ULONG value, const Selector& selector = volumeAt(0)) {
        return set(handler, field, u32Bytes(value), selector);
    }

    // The reason for a refused rename is found in the manager's lastResult, as the set itself
    // answers Done either way.
    RaidCfgMgr& manager() { return *engine().raidCfgMgr; }
    // The pointer belongs to the engine now running. After a restart or a harness reset it must be
    // looked up again, by the name the volume has at that point.
    RaidDev* volume(const char* name) { return engine().findRaidDev(name); }
    // Tests change engine state through this rather than from the test thread, so that the change
    // is made on the same thread that runs the handlers.
    void onWorker(const std::function<void()>& fn) { harness().runOnWorker(fn); }

    Image imageOf(ULONG disk) {
        Image out;
        const std::vector<UCHAR> bytes = readImage(disk);
        MpbLayout layout{};
        MpbFault fault = MpbFault::None;
        // The parser must accept the image before the offsets in the layout mean anything. It is
        // given the length of the image twice, as it takes two sizes.
        const MpbVerdict verdict = MpbParser::parse(bytes.data(), static_cast<ULONG>(bytes.size()),
                                                    static_cast<ULONG>(bytes.size()), &layout, &fault);
        EXPECT_EQ(verdict, MpbVerdict::Valid) << "disk " << disk;
        // The expectation above records the failure but does not stop, so this returns an image
        // without volumes instead of walking entries at unchecked offsets.
        if (verdict != MpbVerdict::Valid) return out;
        out.generation = mpbGet32(bytes.data(), MpbHdr::Generation);
        // Volume entries lie one behind the other and each tells its own length. The walk starts
        // at the offset the parser found and adds the length of the entry just read, so skipping
        // or misreading one would misplace all that follow.
        ULONG at = layout.firstRaidDev;
        for (ULONG v = 0; v < layout.raidDevCount; ++v) {
            const UCHAR* entry = bytes.data() + at;
            ImageDev dev;
            // The name field has no terminator when the name fills it, so the length is bounded by
            // the field here too.
            dev.name.assign(reinterpret_cast<const char*>(entry + MpbDev::Name),
                            strnlen(reinterpret_cast<const char*>(entry + MpbDev::Name), MpbDev::NameLength));
            dev.status = mpbGet32(entry, MpbDev::Status);
            dev.ioThrottle = entry[MpbDev::IoThrottle];
            out.devs.push_back(dev);
            at += mpbRaidDevLength(entry);
        }
        return out;
    }

    // The two disks of most arrays here. pair[0] is the disk that imageOf(0) reads and pair[1] the
    // one that imageOf(1) reads.
    const std::vector<std::string> pair{"ATTR-A", "ATTR-B"};
};

// ---------------------------------------------------------------- selection

// Every handler answers 3 for an index past the volumes and for a volume
// being deleted, and leaves the value alone.
TEST_F(AttrVolumeTest, NoSuchVolumeAndAVolumeBeingDeletedAnswerThree) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    struct Call {
        const char* what;
        Handler handler;
        ULONG field;
        ULONG size;
    };
    // Setters stand in the table beside getters, and get calls them all with a zeroed buffer. Some
    // answer other than Done even for a live volume, as the set of 643 answers NotServed, so the
    // check on the neighbouring volume is only that the answer is not NoObject.
    const Call calls[] = {
        {"summary", &RaidQob::getVolume, 65, 4},
        {"summary set", &RaidQob::setVolume, 77, 4},
        {"identity", &RaidQob::getRaidDevField, 289, 4},
        {"state set", &RaidQob::setRaidDevField, 429, 4},
        {"error log", &RaidQob::getErrorLogField, 385, 4},
        {"migration", &RaidQob::getVolumeMigration, 449, 4},
        {"map", &RaidQob::getMapField, 481, 4},
        {"cache setting", &RaidQob::getVolumeCacheField, 641, 4},
        {"cache setting set", &RaidQob::checkVolumeCacheField, 643, 4},
    };
    RaidDev* first = volume("First");
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        // With two volumes, 2 is the first index past the end. The other two are the largest
        // signed value and the one that turns into -1 when taken as signed, which a signed
        // comparison with the count would let through.
        for (ULONG index : {2u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            const Answer a = get(c.handler, c.field, c.size, volumeAt(index));
            EXPECT_EQ(a.status, AttrStatus::NoObject) << index;
            EXPECT_EQ(a.u32(), 0u);
        }
        // Only the mark is set and no deletion is started, so it can be taken back below and the
        // next handler finds both volumes again.
        onWorker([&] { first->beingDeleted = 1; });
        EXPECT_EQ(get(c.handler, c.field, c.size, volumeAt(0)).status, AttrStatus::NoObject);
        // The next index is still the next volume, not the one being deleted.
        EXPECT_NE(get(c.handler, c.field, c.size, volumeAt(1)).status, AttrStatus::NoObject);
        onWorker([&] { first->beingDeleted = 0; });
    }
}

// ---------------------------------------------------------------- type 2

TEST_F(AttrVolumeTest, SummaryOfEachVolumeOfARaid0Array) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    for (ULONG n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const CfgRaidDev* config = volume(n == 0 ? "First" : "Second")->config;
        struct Expected {
            ULONG field;
            ULONG value;
        };
        // The target and the flags are taken from the live configuration, as the engine settles
        // them during bring-up. The other values follow from how the pair was built, such as level
        // 0 in field 68 and two disks in field 72.
        const Expected fields[] = {
            {65, 132}, {67, config->target},
            {68, 0},   {69, 512},
            {70, 32},  {71, 64},
            {72, 2},   {74, 0},
            {75, 1},   {76, 0},
            {77, 0},   {78, 0},
            {79, 0},   {80, 0},
            {81, 0},   {82, config->flags},
            {83, 0},   {84, 512},
        };
        for (const Expected& f : fields) {
            const Answer a = get(&RaidQob::getVolume, f.field, 4, volumeAt(n));
            EXPECT_EQ(a.status, AttrStatus::Done) << f.field;
            EXPECT_EQ(a.u32(), f.value) << f.field;
        }
        // The name and the progress text are read apart from the numbers because the buffer must
        // have each field's own size. "First" leaves eleven bytes of the sixteen, which must be
        // zero.
        const Answer name = get(&RaidQob::getVolume, 66, 16, volumeAt(n));
        EXPECT_EQ(name.text(), n == 0 ? "First" : "Second");
        EXPECT_TRUE(name.zeroAfterText());
        const Answer progress = get(&RaidQob::getVolume, 73, 32, volumeAt(n));
        EXPECT_EQ(progress.text(), "Normal");
        EXPECT_TRUE(progress.zeroAfterText());
    }
    // This type answers NoField for a number it does not have, while the type 9 to 13 fields
    // answer NotServed. The set below shows that a field which can be read, 78, may still be
    // unknown to the setter.
    EXPECT_EQ(get(&RaidQob::getVolume, 88, 4).status, AttrStatus::NoField);
    EXPECT_EQ(setU32(&RaidQob::setVolume, 78, 1), AttrStatus::NoField);
}

// Field 77 becomes the pending action unless the array runs volume actions;
// then it is ignored and still answers 0.
TEST_F(AttrVolumeTest, PendingActionIsIgnoredWhileTheArrayRunsVolumeActions) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    CfgRaidDev* config = volume("First")->config;
    // The mark is on the array, not on the volume, so a volume's pending action is held back by
    // actions running anywhere in its array.
    onWorker([&] { config->array->volumeActionsRunning = 1; });
    // The status does not tell an ignored set from one that took effect. The pending action itself
    // has to be checked, and it is still 0 here.
    EXPECT_EQ(setU32(&RaidQob::setVolume, 77, 7), AttrStatus::Done);
    EXPECT_EQ(config->pendingAction, 0u);
    onWorker([&] { config->array->volumeActionsRunning = 0; });

    EXPECT_EQ(setU32(&RaidQob::setVolume, 77, 7), AttrStatus::Done);
    EXPECT_EQ(config->pendingAction, 7u);
    // The same pending action is served by two types, as field 77 of the summary and as field 420
    // of the state, so both must show the 7.
    EXPECT_EQ(get(&RaidQob::getVolume, 77, 4).u32(), 7u);
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 420, 4).u32(), 7u);
    onWorker([&] { config->pendingAction = 0; });
}

// ---------------------------------------------------------------- type 9

TEST_F(AttrVolumeTest, AMirrorReportsTheEngineIdentityAndASingleDiskVolumeItsDisk) {
    // Two-disk RAID 1.
    {
        TestArray array;
        MpbMapRecord map = testMap(1, 2, kStrip, kPerMember, 2);
        array.devs.push_back(testDev("Mirror", kPerMember, map));
        bringUpArray(array, pair);
        ASSERT_FALSE(HasFatalFailure());
        // A volume with redundancy has no single disk to speak for it, so the engine supplies the
        // texts. The vendor is padded with blanks, which belong to the expected text, and the last
        // byte of the field ends it.
        const Answer vendor = get(&RaidQob::getRaidDevField, 290, 16);
        EXPECT_EQ(vendor.status, AttrStatus::Done);
        EXPECT_EQ(vendor.text(), "Tavix          ");
        EXPECT_EQ(vendor.bytes[15], 0);
        EXPECT_EQ(get(&RaidQob::getRaidDevField, 291, 16).text(), "Raid 1 Volume");
        EXPECT_EQ(get(&RaidQob::getRaidDevField, 292, 16).text(), "Mirror");
        EXPECT_EQ(get(&RaidQob::getRaidDevField, 293, 8).text(), "1.0.00");
        EXPECT_EQ(get(&RaidQob::getRaidDevField, 294, 16).text(), "Mirror");
        // The first four bytes are the family number from the image's metadata. The last two of
        // the eight must be zero.
        const Answer id = get(&RaidQob::getRaidDevField, 295, 8);
        EXPECT_EQ(id.u32(), readtest::ImageLineage{}.family);
        EXPECT_EQ(id.bytes[6], 0);
        EXPECT_EQ(id.bytes[7], 0);
        EXPECT_EQ(get(&RaidQob::getRaidDevField, 289, 4).u32(), 84u);
        EXPECT_EQ(get(&RaidQob::getRaidDevField, 296, 4).status, AttrStatus::NotServed);
    }
    // One-disk RAID 0: the harness disk's texts, the vendor filling its
    // field without a terminator.
    harness_.reset();
    // The old engine is gone by now. The statics are reset before the next bring-up so that
    // nothing of the first image's state carries over into the second part.
    enginetest::resetImageStatics();
    {
        TestArray array;
        array.devs.push_back(raid0Dev("Single", 1, 0));
        bringUpArray(array, {"ATTR-ONE"});
        ASSERT_FALSE(HasFatalFailure());
        const Answer vendor = get(&RaidQob::getRaidDevField, 290, 16);
        // All sixteen bytes are compared, not just the text, because the disk's vendor text uses
        // the whole field and leaves no room for a zero.
        EXPECT_EQ(std::string(vendor.bytes.begin(), vendor.bytes.end()), "HBXSIM  HARNESS ");
        const Answer product = get(&RaidQob::getRaidDevField, 291, 16);
        EXPECT_EQ(product.text(), "DISK    ");
        EXPECT_TRUE(product.zeroAfterText());
        EXPECT_EQ(get(&RaidQob::getRaidDevField, 292, 16).text(), "ATTR-ONE");  // the disk's serial
        // Field 294 is the volume's name for the mirror above but the disk's product text here, so
        // for a one-disk volume it differs from field 292, which is the serial.
        EXPECT_EQ(get(&RaidQob::getRaidDevField, 294, 16).text(), "DISK    ");
    }
}

// A recovery mirror names the side that is present.
TEST_F(AttrVolumeTest, ARecoveryMirrorWithoutItsRecoveryDiskReportsTheMaster) {
    struct Case {
        const char* what;
        std::vector<std::string> arriving;
        const char* product;
    };
    const Case cases[] = {
        {"recovery disk missing", {"ATTR-A"}, "YVN Master"},
        {"both present", {"ATTR-A", "ATTR-B"}, "Recovery Volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness_.reset();
        enginetest::resetImageStatics();
        TestArray array;
        MpbRaidDevRecord dev = testDev("Rescue", kPerMember, testMap(1, 2, kStrip, kPerMember, 2));
        // The flag is added to the status the helper gave the record, so the volume is otherwise
        // an ordinary two-disk mirror.
        dev.status |= CfgRaidDevFlag::RecoveryMirror;
        array.devs.push_back(dev);
        // Both members' images are written in either case. In the first case the second disk just
        // does not arrive, so the engine brings up a mirror with one side missing and must still
        // find the volume.
        bringUpArray(array, pair, c.arriving);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(volume("Rescue"), nullptr);
        const Answer product = get(&RaidQob::getRaidDevField, 291, 16);
        EXPECT_EQ(product.status, AttrStatus::Done);
        EXPECT_EQ(product.text(), c.product);
    }
}

// ---------------------------------------------------------------- rename (418)

struct RenameCase {
    const char* what;
    std::vector<UCHAR> value;
    ConfigResult result;  // left in the manager (Ok: none)
    const char* nameAfter;
    // Whether the metadata must have been written. It is checked both ways: a refused name or the
    // volume's own name must not cause a store, and a new name must.
    bool stored;
};

TEST_F(AttrVolumeTest, RenameStoresTheNewNameAndRefusesByTheNameRules) {
    std::vector<UCHAR> badChars = name16("Bad");
    // The control character sits between valid ones, at "B\x07d", so checking just the first
    // character of the name would miss it.
    badChars[1] = 0x07;
    std::vector<UCHAR> full(16);
    std::memcpy(full.data(), "ABCDEFGHIJKLMNOP", 16);
    const RenameCase cases[] = {
        {"its own name", name16("First"), ConfigResult::Ok, "First", false},
        {"another volume's name", name16("Second"), ConfigResult::VolumeNameNotUnique, "First", false},
        {"an empty name", name16(""), ConfigResult::VolumeNameMissing, "First", false},
        {"a control character", badChars, ConfigResult::VolumeNameInvalidChars, "First", false},
        {"a new name", name16("Renamed"), ConfigResult::Ok, "Renamed", true},
        {"sixteen characters", full, ConfigResult::Ok, "ABCDEFGHIJKLMNOP", true},
    };
    // Each case gets a new engine, so a rename in one case cannot change what the next one starts
    // from, such as which names are taken.
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.what);
        harness_.reset();
        enginetest::resetImageStatics();
        bringUpPair();
        ASSERT_FALSE(HasFatalFailure());
        // The image and the store count are taken after the bring-up, so writes made while the
        // engine came up do not count as caused by the rename.
        const Image before = imageOf(0);
        RaidDev* first = volume("First");
        const ULONG storesBefore = first->array->mpbMgr->storesDone;
        // The result is preset because a rename that succeeds or changes nothing may leave it
        // alone. The Ok expected afterwards then means that no error was left by this call.
        onWorker([&] { manager().lastResult = ConfigResult::Ok; });

        EXPECT_EQ(set(&RaidQob::setRaidDevField, 418, c.value), AttrStatus::Done);
        EXPECT_EQ(manager().lastResult, c.result);
        // The name is kept in the RaidDev and in its configuration, and both must follow the
        // rename, as must the lookup by name. These copies are read as terminated strings, so
        // sixteen characters need room for a zero, unlike the field in the image.
        EXPECT_EQ(std::string(first->name), c.nameAfter);
        EXPECT_EQ(std::string(first->config->name), c.nameAfter);
        EXPECT_EQ(volume(c.nameAfter), first);
        const Answer name = get(&RaidQob::getRaidDevField, 418, 16);
        EXPECT_EQ(name.text(), c.nameAfter);

        const Image after = imageOf(0);
        ASSERT_EQ(after.devs.size(), 2u);
        EXPECT_EQ(after.devs[0].name, c.nameAfter);
        EXPECT_EQ(after.devs[1].name, "Second");
        // Comparing two truths checks both directions in one line: the count must have moved when
        // a store is expected and must not have moved when none is.
        EXPECT_EQ(first->array->mpbMgr->storesDone != storesBefore, c.stored);
        EXPECT_EQ(after.generation != before.generation, c.stored);
    }
}

// Sixteen characters fill the name field with no terminator; the identity
// texts built from the name keep fifteen.
TEST_F(AttrVolumeTest, ARenamedVolumeKeepsItsNameAcrossARestartAndTextsStayInTheirFields) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<UCHAR> full(16);
    std::memcpy(full.data(), "ABCDEFGHIJKLMNOP", 16);
    ASSERT_EQ(set(&RaidQob::setRaidDevField, 418, full), AttrStatus::Done);
    restart(pair);
    RaidDev* renamed = volume("ABCDEFGHIJKLMNOP");
    ASSERT_NE(renamed, nullptr);
    // The pointer and the index from before the restart no longer count. The ordinal is asked for
    // again, because the order of the volumes after a restart is not taken for granted.
    const ULONG n = engine().getRaidDevOrdinal(renamed) == 0 ? 0 : 1;
    const Answer name = get(&RaidQob::getVolume, 66, 16, volumeAt(n));
    // The whole field is compared to show that the sixteenth character, P, is there and was not
    // replaced by a terminator. The two identity texts below end at O instead, as they keep their
    // last byte for the zero.
    EXPECT_EQ(std::string(name.bytes.begin(), name.bytes.end()), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 292, 16, volumeAt(n)).text(), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 294, 16, volumeAt(n)).text(), "ABCDEFGHIJKLMNO");
}

// ---------------------------------------------------------------- type 13

TEST_F(AttrVolumeTest, IoThrottleTakesZeroToTwoAndStoresIt) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    RaidDev* first = volume("First");
    struct Case {
        ULONG value;
        ULONG status;
        ULONG levelAfter;
    };
    // The refused values come right after a 2, so a level still at 2 shows that they changed
    // nothing and were not cut down to a valid one. 0xFFFFFFFF would pass as -1 in a signed test
    // against the upper limit. The last two steps show that the level can go down again, to 0.
    const Case cases[] = {{2, AttrStatus::Done, 2},
                          {3, AttrStatus::BadValue, 2},
                          {0xFFFFFFFF, AttrStatus::BadValue, 2},
                          {1, AttrStatus::Done, 1},
                          {0, AttrStatus::Done, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(setU32(&RaidQob::setRaidDevField, 426, c.value), c.status);
        EXPECT_EQ(get(&RaidQob::getRaidDevField, 426, 4).u32(), c.levelAfter);
        EXPECT_EQ(first->throttleLevel, static_cast<LONG>(c.levelAfter));
        // The level must be the same in the field, in the volume and in the stored image, also
        // after a refused set.
        EXPECT_EQ(imageOf(0).devs[0].ioThrottle, c.levelAfter);
    }
}

TEST_F(AttrVolumeTest, StateFieldsReportTheVolumeAndItsMetadata) {
    TestArray array;
    // Every metadata value that a field should report gets a number of its own, so that two
    // swapped fields would show. "Second" keeps the helper's values.
    MpbRaidDevRecord first = raid0Dev("First", 2, 0);
    first.policyLow = 2;
    first.policyHigh = 0x31;
    first.vol.verifyErrors = 5;
    first.vol.badBlocks = 9;
    first.status = 0x4 | CfgRaidDevFlag::WriteBack;
    array.devs.push_back(first);
    array.devs.push_back(raid0Dev("Second", 2, kPerMember));
    bringUpArray(array, pair);
    ASSERT_FALSE(HasFatalFailure());
    RaidDev* raidDev = volume("First");
    ASSERT_NE(raidDev, nullptr);
    const ULONG flags = raidDev->config->flags;
    struct Expected {
        ULONG field;
        ULONG value;
    };
    // Field 419 packs the address as path, target and lun from the high bits down: path 0, target
    // 1, lun 0 would read 0x100. Field 431 joins the two policy bytes, 0x31 << 8 | 0x02 = 0x3102.
    // Field 428 is compared with the live log, since the bring-up may have logged something.
    const Expected fields[] = {
        {417, 168},
        {419, static_cast<ULONG>(raidDev->path) << 16 | static_cast<ULONG>(raidDev->target) << 8 | raidDev->lun},
        {422, 0},
        {423, 0},
        {424, 0},
        {425, 0},
        {427, 32},
        {428, raidDev->errorLog->entryCount()},
        {429, 0},
        {430, 0},
        {431, 0x3102},
        {432, 0},
        {433, 0x100},
        {434, 0},
        {435, CfgRaidDevFlag::WriteBack},
        {436, 5},
        {437, 9},
        {438, 0},
        {439, 0},
        {440, 0},
    };
    for (const Expected& f : fields) {
        const Answer a = get(&RaidQob::getRaidDevField, f.field, 4);
        EXPECT_EQ(a.status, AttrStatus::Done) << f.field;
        EXPECT_EQ(a.u32(), f.value) << f.field;
    }
    // Only the low byte is compared with the status written to the image, as the engine keeps
    // other flags in the bits above it.
    EXPECT_EQ(flags & 0xFF, 0x4 | CfgRaidDevFlag::WriteBack);
    const Answer text = get(&RaidQob::getRaidDevField, 421, 64);
    EXPECT_EQ(text.text(), "Normal");
    EXPECT_TRUE(text.zeroAfterText());

    // The words management keeps.
    EXPECT_EQ(setU32(&RaidQob::setRaidDevField, 429, 0xA5A5A5A5), AttrStatus::Done);
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 429, 4).u32(), 0xA5A5A5A5u);
    EXPECT_EQ(setU32(&RaidQob::setRaidDevField, 434, 0x0102), AttrStatus::Done);
    // The word goes into the configuration, so it is checked there as well as through the field.
    EXPECT_EQ(raidDev->config->actionParameter, 0x0102u);
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 434, 4).u32(), 0x0102u);
    // Fields not served.
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 441, 4).status, AttrStatus::NotServed);
    EXPECT_EQ(setU32(&RaidQob::setRaidDevField, 427, 1), AttrStatus::NotServed);
}

// The patrol position is the volume's while a patrol exists; with none it
// reads 0 and a set changes nothing.
TEST_F(AttrVolumeTest, PatrolPositionOnlyWhileAPatrolExists) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    RaidDev* first = volume("First");
    // The position needs more than 32 bits, so that the cut to a four-byte field shows: with a
    // patrol present, 0x100000005 must read as 5. Here no patrol exists yet, so the field reads 0
    // although the position is set.
    onWorker([&] { first->volume->patrolLba = 0x100000005ull; });
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 440, 4).u32(), 0u);
    EXPECT_EQ(setU32(&RaidQob::setRaidDevField, 440, 77), AttrStatus::Done);
    EXPECT_EQ(first->volume->patrolLba, 0x100000005ull);

    // Only the state is changed, which is enough for the position to be served. Field 439 then
    // reports the state as 2.
    onWorker([&] { first->patrolState = RaidDevPatrol::Idle; });
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 439, 4).u32(), 2u);
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 440, 4).u32(), 5u);
    EXPECT_EQ(setU32(&RaidQob::setRaidDevField, 440, 77), AttrStatus::Done);
    // A set replaces the full 64-bit position. Writing just the low half would leave 0x10000004D
    // here instead of 77.
    EXPECT_EQ(first->volume->patrolLba, 77u);
    // The made-up patrol is taken away again, state and position, before the engine shuts down.
    onWorker([&] {
        first->patrolState = RaidDevPatrol::Stopped;
        first->volume->patrolLba = 0;
    });
}

// ---------------------------------------------------------------- types 10 and
// 11

TEST_F(AttrVolumeTest, GeometryAndTheSurvivesResetFlag) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    CfgRaidDev* config = volume("First")->config;
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 321, 4).u32(), 24u);
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 322, 4).u32(), 512u);
    // The size is an eight-byte field, so it is read as a 64-bit number rather than through u32.
    // Two RAID 0 members give 2 * kPerMember.
    const Answer size = get(&RaidQob::getRaidDevField, 323, 8);
    ULONG64 sectors = 0;
    std::memcpy(&sectors, size.bytes.data(), 8);
    EXPECT_EQ(sectors, 2 * kPerMember);
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 324, 4).u32(), config->getTargetState());

    // Only bit 0 of the value counts: 0xFFFFFFFF and 3 set the flag, 0 and 2 clear it. The order
    // switches the flag at each step, so a set that did nothing would be seen.
    for (ULONG value : {0xFFFFFFFFu, 0u, 3u, 2u}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(setU32(&RaidQob::setRaidDevField, 324, value), AttrStatus::Done);
        const ULONG expected = value & 1;
        EXPECT_EQ(config->flags & CfgRaidDevFlag::SurvivesReset, expected);
        // The flag must reach both members, because the images of an array are meant to agree.
        EXPECT_EQ(imageOf(0).devs[0].status & CfgRaidDevFlag::SurvivesReset, expected);
        EXPECT_EQ(imageOf(1).devs[0].status & CfgRaidDevFlag::SurvivesReset, expected);
    }
}

TEST_F(AttrVolumeTest, HostSettingsStartAtTheirDefaultsAndTakeTheirSizes) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    struct Setting {
        ULONG field;
        ULONG size;
        ULONG initial;
        bool settable;
        ULONG next;
    };
    // The values to set fit their field's size and differ from the initial ones. For a field that
    // cannot be set, the 0 also differs from the initial value, so a set that was refused but took
    // effect anyway would show.
    const Setting settings[] = {
        {353, 4, 20, false, 0},       {354, 1, 1, true, 0xAB},       {355, 1, 1, true, 0},    {356, 2, 0, true, 0xBEEF},
        {357, 4, 60000000, false, 0}, {358, 4, 1, true, 0x12345678}, {359, 4, 512, false, 0},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.field);
        const Answer a = get(&RaidQob::getRaidDevField, s.field, s.size);
        EXPECT_EQ(a.status, AttrStatus::Done);
        EXPECT_EQ(a.u32(), s.initial);
        std::vector<UCHAR> value(s.size);
        // Copies the low bytes of the number on the little-endian host, so 0xBEEF fills its
        // two-byte field exactly.
        std::memcpy(value.data(), &s.next, s.size);
        EXPECT_EQ(set(&RaidQob::setRaidDevField, s.field, value),
                  s.settable ? AttrStatus::Done : AttrStatus::NotServed);
        EXPECT_EQ(get(&RaidQob::getRaidDevField, s.field, s.size).u32(), s.settable ? s.next : s.initial);
    }
    // The other volume keeps its own.
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 354, 1, volumeAt(1)).u32(), 1u);
}

// ---------------------------------------------------------------- type 12

TEST_F(AttrVolumeTest, ErrorLogEntriesAreReadFieldByFieldAndAnAbsentEntryAnswersFour) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    RaidDev* first = volume("First");
    onWorker([&] {
        // The log may already hold entries from the bring-up. Clearing it first makes the two
        // added below entries 0 and 1, with known contents.
        first->errorLog->clear();
        first->errorLog->addEntry(3, 1, 0x11, 0x4200);
        first->errorLog->addEntry(4, 1, 0x22, 0x100);
    });
    struct Field {
        ULONG id;
        ULONG size;
        ULONG value;  // for entry 1
    };
    // Fields 387 to 389 give back the first three arguments of the second addEntry: 4, 1 and 0x22.
    // Field 390 reads 0x101, not the plain 0x100 that was passed last.
    const Field fields[] = {{387, 1, 4}, {388, 1, 1}, {389, 2, 0x22}, {390, 4, 0x101}, {391, 4, 0}};
    for (const Field& f : fields) {
        const Answer a = get(&RaidQob::getErrorLogField, f.id, f.size, volumeAt(0, 1));
        EXPECT_EQ(a.status, AttrStatus::Done) << f.id;
        EXPECT_EQ(a.u32(), f.value) << f.id;
    }
    EXPECT_EQ(get(&RaidQob::getErrorLogField, 385, 4, volumeAt(0, 0)).u32(), 32u);
    EXPECT_EQ(get(&RaidQob::getErrorLogField, 387, 1, volumeAt(0, 0)).u32(), 3u);
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 428, 4).u32(), 2u);

    // Entries that are not there, and fields that are not of the type.
    for (ULONG entry : {2u, 16u, 0xFFFFu, 0x10000u, 0xFFFFFFFFu}) {
        // Two entries exist, so 2 is the first absent one. 0x10000 would become entry 0 if the
        // index were cut to sixteen bits, and 0xFFFFFFFF would be -1 as a signed number.
        for (ULONG field = 385; field <= 391; ++field) {
            // The size belongs to the field, so the buffer stays exact even for a refused read:
            // 386 takes eight bytes, 387 and 388 one, 389 two and the others four.
            const ULONG size = field == 386 ? 8 : field == 387 || field == 388 ? 1 : field == 389 ? 2 : 4;
            const Answer a = get(&RaidQob::getErrorLogField, field, size, volumeAt(0, entry));
            EXPECT_EQ(a.status, AttrStatus::NotServed) << entry << " " << field;
            EXPECT_EQ(a.u32(), 0u);
        }
    }
    // Entry 0 exists, so this answer is about the field number. An unknown field of this type
    // answers AccessRefused, apart from the NotServed of an absent entry.
    EXPECT_EQ(get(&RaidQob::getErrorLogField, 392, 4, volumeAt(0, 0)).status, AttrStatus::AccessRefused);
    // The other volume's entries are its own.
    const ULONG others = volume("Second")->errorLog->entryCount();
    EXPECT_EQ(get(&RaidQob::getErrorLogField, 387, 1, volumeAt(1, others)).status, AttrStatus::NotServed);
}

// Field 428 clears with 0 only, and the cleared log reaches the members: a
// restart finds it empty.
TEST_F(AttrVolumeTest, ClearingTheErrorLogLastsAcrossARestart) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    onWorker([&] {
        RaidDev* first = volume("First");
        first->errorLog->clear();
        first->errorLog->addEntry(3, 1, 0x11, 0x4200);
        // Adding an entry is followed by a store of the metadata, so that the log is on the disks
        // before the restart. Without it the restart could not be relied on to find the entry.
        first->array->mpbMgr->storeMpb(kMpbStoreConfigChange);
    });
    harness().settle();
    restart(pair);
    ASSERT_NE(volume("First"), nullptr);
    const ULONG n = engine().getRaidDevOrdinal(volume("First")) == 0 ? 0 : 1;
    // The test rests on this: if the entry had not survived the first restart, an empty log after
    // the second one would prove nothing about clearing.
    ASSERT_EQ(get(&RaidQob::getRaidDevField, 428, 4, volumeAt(n)).u32(), 1u);

    // Any value but 0 is tried with a 1. It must be refused and leave the entry in place.
    EXPECT_EQ(setU32(&RaidQob::setRaidDevField, 428, 1, volumeAt(n)), AttrStatus::NotServed);
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 428, 4, volumeAt(n)).u32(), 1u);
    EXPECT_EQ(setU32(&RaidQob::setRaidDevField, 428, 0, volumeAt(n)), AttrStatus::Done);
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 428, 4, volumeAt(n)).u32(), 0u);
    EXPECT_EQ(get(&RaidQob::getErrorLogField, 387, 1, volumeAt(n, 0)).status, AttrStatus::NotServed);

    // So far the log was seen empty only in memory. After this restart it is read from the
    // members, where the old entry would come back if clearing had not stored the metadata.
    restart(pair);
    ASSERT_NE(volume("First"), nullptr);
    const ULONG m = engine().getRaidDevOrdinal(volume("First")) == 0 ? 0 : 1;
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 428, 4, volumeAt(m)).u32(), 0u);
}

// ---------------------------------------------------------------- types 14,
// 15, 16

// RAID 50 over six disks: two RAID 5 sub-volumes of three.
MpbRaidDevRecord raid50(const char* name) {
    MpbMapRecord top = testMap(50, 2, kStrip, kPerMember, 2);
    // Each RAID 5 span of three disks holds two disks' worth of data and there are two spans,
    // hence 2 * 2. The member share is rounded down to whole strips.
    MpbRaidDevRecord dev = testDev(name, 2 * 2 * (kPerMember / kStrip) * kStrip, top);
    dev.subVolumeCount = 2;
    for (ULONG s = 0; s < 2; ++s) {
        MpbMapRecord span = testMap(5, 3, kStrip, kPerMember, 1);
        // Members are numbered over the whole array: the first span takes disks 0, 1 and 2 and the
        // second takes 3, 4 and 5. The member check in the next test computes the same numbers.
        for (ULONG m = 0; m < 3; ++m) span.members[m] = 3 * s + m;
        dev.subVolumes[s].maps[0] = span;
        dev.subVolumes[s].mirrorState = 0xFF;
    }
    return dev;
}

TEST_F(AttrVolumeTest, SubVolumesMapsAndMembersOfASpanningVolume) {
    std::vector<std::string> serials;
    for (ULONG i = 0; i < 6; ++i) serials.push_back("SPAN-" + std::to_string(i));
    TestArray array;
    array.devs.push_back(raid50("Spans"));
    bringUpArray(array, serials);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(volume("Spans"), nullptr);

    EXPECT_EQ(get(&RaidQob::getVolume, 68, 4).u32(), 50u);
    // The summary counts disks, six of them, while the top map further down counts its two
    // sub-volumes.
    EXPECT_EQ(get(&RaidQob::getVolume, 72, 4).u32(), 6u);
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 291, 16).text(), "Raid 50 Volume");

    // Migration records: the top one and each sub-volume; none past them.
    for (ULONG record = 0; record <= 2; ++record) {
        SCOPED_TRACE(record);
        EXPECT_EQ(get(&RaidQob::getVolumeMigration, 449, 4, volumeAt(0, record)).u32(), 16u);
        const Answer state = get(&RaidQob::getVolumeMigration, 450, 4, volumeAt(0, record));
        EXPECT_EQ(state.status, AttrStatus::Done);
        EXPECT_EQ(state.u32(), 0u);
        EXPECT_EQ(get(&RaidQob::getVolumeMigration, 452, 4, volumeAt(0, record)).u32(), 0u);
        EXPECT_EQ(get(&RaidQob::getVolumeMigration, 453, 4, volumeAt(0, record)).status, AttrStatus::NotServed);
    }
    // Record 0 is the top one and 1 and 2 are the spans, so 3 is the first that does not exist.
    // Migration and map fields must agree on that limit.
    for (ULONG record : {3u, 6u, 7u, 0xFFFFFFFFu}) {
        EXPECT_EQ(get(&RaidQob::getVolumeMigration, 450, 4, volumeAt(0, record)).status, AttrStatus::NotServed);
        EXPECT_EQ(get(&RaidQob::getMapField, 483, 4, volumeAt(0, record)).status, AttrStatus::NotServed);
    }

    // The top map lists sub-volumes, each sub-volume's map its disks.
    EXPECT_EQ(get(&RaidQob::getMapField, 483, 4, volumeAt(0, 0)).u32(), 50u);
    EXPECT_EQ(get(&RaidQob::getMapField, 484, 4, volumeAt(0, 0)).u32(), 2u);
    // The members of the top map are sub-volumes, so there is no disk whose serial could be given,
    // although position 0 is within the count.
    EXPECT_EQ(get(&RaidQob::getMapField, 514, 16, volumeAt(0, 0, 0, 0)).status, AttrStatus::NotServed);
    for (ULONG span = 1; span <= 2; ++span) {
        SCOPED_TRACE(span);
        struct Expected {
            ULONG field;
            ULONG value;
        };
        // Both spans are built alike and must give the same values. Field 488 is the number of
        // strips on each member, kPerMember / kStrip.
        const Expected fields[] = {{481, 44},
                                   {482, 0},
                                   {483, 5},
                                   {484, 3},
                                   {485, 0},
                                   {486, 64},
                                   {487, static_cast<ULONG>(kPerMember)},
                                   {488, static_cast<ULONG>(kPerMember / kStrip)},
                                   {489, 1},
                                   {490, 0},
                                   {491, 0}};
        for (const Expected& f : fields) {
            const Answer a = get(&RaidQob::getMapField, f.field, 4, volumeAt(0, span));
            EXPECT_EQ(a.status, AttrStatus::Done) << f.field;
            EXPECT_EQ(a.u32(), f.value) << f.field;
        }
        for (ULONG member = 0; member < 3; ++member) {
            // The disk's place in the array, following the numbering in raid50: span 2, member 1
            // is 3 * 1 + 1 = 4, so the serial must be "SPAN-4".
            const ULONG disk = 3 * (span - 1) + member;
            const Selector at = volumeAt(0, span, 0, member);
            EXPECT_EQ(get(&RaidQob::getMapField, 513, 4, at).u32(), 52u);
            const Answer serial = get(&RaidQob::getMapField, 514, 16, at);
            EXPECT_EQ(serial.text(), serials[disk]);
            EXPECT_TRUE(serial.zeroAfterText());
            const Answer role = get(&RaidQob::getMapField, 515, 16, at);
            EXPECT_EQ(role.text(), "Array Member");
            EXPECT_TRUE(role.zeroAfterText());
            // The address is compared with the live disk found by its serial, so the test does not
            // depend on how the harness hands out addresses.
            const Disk* d = diskOf(serials[disk]);
            EXPECT_EQ(get(&RaidQob::getMapField, 516, 4, at).u32(), d->path);
            EXPECT_EQ(get(&RaidQob::getMapField, 517, 4, at).u32(), d->target);
            EXPECT_EQ(get(&RaidQob::getMapField, 518, 4, at).u32(), d->lun);
            EXPECT_EQ(get(&RaidQob::getMapField, 519, 4, at).u32(), 0u);
        }
        // Positions at or past the member count.
        for (ULONG member : {3u, 5u, 6u, 0x80000000u, 0xFFFFFFFFu}) {
            // 3 and 5 are past the span's member count but within the map's six slots, 6 is past
            // the slots as well, and the last two are negative when taken as signed. The text must
            // stay empty for each.
            const Answer a = get(&RaidQob::getMapField, 514, 16, volumeAt(0, span, 0, member));
            EXPECT_EQ(a.status, AttrStatus::NotServed) << member;
            EXPECT_EQ(a.text(), "");
        }
    }
}

// A nested volume migrates in its spans: the mark on one span's RaidVol is
// the volume migrating, for the summary and the state type alike.
TEST_F(AttrVolumeTest, ASpanningVolumeMigratesWhenOneOfItsSpansDoes) {
    std::vector<std::string> serials;
    for (ULONG i = 0; i < 6; ++i) serials.push_back("SPAN-" + std::to_string(i));
    TestArray array;
    array.devs.push_back(raid50("Spans"));
    bringUpArray(array, serials);
    ASSERT_FALSE(HasFatalFailure());
    RaidVol* top = volume("Spans")->volume;
    ASSERT_NE(top, nullptr);
    ASSERT_NE(top->lowMap, nullptr);
    // The second span is marked, not the first, so a check that looks just at the first member of
    // the top map would fail.
    RaidVol* span = top->lowMap->members[1].volume;
    ASSERT_NE(span, nullptr);
    // The fields are read before, during and after the mark, which shows that the answer comes
    // from the span and was not already 1.
    EXPECT_EQ(get(&RaidQob::getVolume, 76, 4).u32(), 0u);
    onWorker([&] { span->migrating = 1; });
    EXPECT_EQ(get(&RaidQob::getVolume, 76, 4).u32(), 1u);
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 423, 4).u32(), 1u);
    onWorker([&] { span->migrating = 0; });
    EXPECT_EQ(get(&RaidQob::getRaidDevField, 423, 4).u32(), 0u);
}

// The rotation rate of a volume none of whose members is there says
// non-rotating (1), as a volume of solid-state members does.
TEST_F(AttrVolumeTest, RotationRateWithoutPresentMembersIsOne) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    RaidMap* map = volume("First")->volume->lowMap;
    ASSERT_NE(map, nullptr);
    // Kept for the comparison at the end. What the rate is with the harness disks does not matter
    // here, just that it comes back once the members do.
    const Answer before = get(&RaidQob::getVolume, 87, 4);
    EXPECT_EQ(before.status, AttrStatus::Done);
    std::vector<ULONG> flags;
    onWorker([&] {
        for (LONG i = 0; i < map->memberCount; ++i) {
            flags.push_back(map->members[i].disk->flags);
            // Clearing this bit makes the engine take the member for absent. The other flags stay,
            // and the full words were saved first so that they can be put back exactly.
            map->members[i].disk->flags &= ~0x10u;
        }
    });
    EXPECT_EQ(get(&RaidQob::getVolume, 87, 4).u32(), 1u);
    onWorker([&] {
        for (LONG i = 0; i < map->memberCount; ++i) map->members[i].disk->flags = flags[i];
    });
    // The old value returns with the flags, so the rate is worked out at each read and not
    // remembered from the time without members.
    EXPECT_EQ(get(&RaidQob::getVolume, 87, 4).u32(), before.u32());
}

// Word 2 chooses the map only while the record (or its top record)
// migrates; a second map word above 1 answers 4.
TEST_F(AttrVolumeTest, TheSecondMapIsReadOnlyWhileTheVolumeMigrates) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    CfgRaidDev* config = volume("First")->config;
    // The second map gets level 5 while the first is RAID 0, so the level in field 483 tells which
    // of the two maps was read.
    onWorker([&] { config->volume.maps[1].level = 5; });
    // Word 2 asks for the second map, but nothing migrates, so the level is still 0, from the
    // first map. A 2 in that word is refused instead of being taken as one of the maps.
    EXPECT_EQ(get(&RaidQob::getMapField, 483, 4, volumeAt(0, 0, 1)).u32(), 0u);
    EXPECT_EQ(get(&RaidQob::getMapField, 483, 4, volumeAt(0, 0, 2)).status, AttrStatus::NotServed);

    // Only the record is marked as migrating, and no migration is started. From here on word 2
    // counts: 0 still reads level 0 and 1 reads level 5.
    onWorker([&] {
        config->volume.migrationState = 1;
        config->volume.migrationType = 3;
    });
    EXPECT_EQ(get(&RaidQob::getMapField, 483, 4, volumeAt(0, 0, 0)).u32(), 0u);
    EXPECT_EQ(get(&RaidQob::getMapField, 483, 4, volumeAt(0, 0, 1)).u32(), 5u);
    EXPECT_EQ(get(&RaidQob::getVolumeMigration, 450, 4).u32(), 1u);
    EXPECT_EQ(get(&RaidQob::getVolumeMigration, 451, 4).u32(), 3u);
    // The marks are taken back and the second map becomes a copy of the first, so the level 5
    // written above does not stay behind.
    onWorker([&] {
        config->volume.migrationState = 0;
        config->volume.migrationType = 0;
        config->volume.maps[1] = config->volume.maps[0];
    });
}

// A member count beyond what a map holds (it comes from the disks) never
// lets a position reach past the map's six member slots.
TEST_F(AttrVolumeTest, AMemberPositionIsBoundedByTheMapsSlots) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    CfgRaidMap& map = volume("First")->config->volume.maps[0];
    // The true count, 2, is kept to be put back at the end, because the map changed below is the
    // live configuration and not a copy.
    const UCHAR count = map.memberCount;
    // Members being rebuilt fill the state bytes that follow the member
    // slots: a read past the slots would take them for a disk.
    onWorker([&] {
        map.memberCount = 200;
        std::memset(map.memberState, 1, sizeof(map.memberState));
        std::memset(map.memberRebuild, 1, sizeof(map.memberRebuild));
    });
    // 2 and 5 are slots without a member. 6, 7 and 199 are below the false count of 200, so only a
    // limit at the six slots stops them, and 200 is past both limits.
    for (ULONG member : {2u, 5u, 6u, 7u, 199u, 200u}) {
        const Answer a = get(&RaidQob::getMapField, 514, 16, volumeAt(0, 0, 0, member));
        EXPECT_EQ(a.status, AttrStatus::NotServed) << member;
    }
    // A real member must still be found, so the limit does not refuse every position once the
    // count is wrong.
    EXPECT_EQ(get(&RaidQob::getMapField, 514, 16, volumeAt(0, 0, 0, 1)).text(), pair[1]);
    onWorker([&] {
        map.memberCount = count;
        std::memset(map.memberState, 0, sizeof(map.memberState));
        std::memset(map.memberRebuild, 0, sizeof(map.memberRebuild));
    });
}

// ---------------------------------------------------------------- types 20, 21

TEST_F(AttrVolumeTest, CacheSettingFromTheMetadataAndNoCacheAction) {
    TestArray array;
    MpbRaidDevRecord first = raid0Dev("First", 2, 0);
    // Only "First" gets the byte, so field 643 must read 1 for it and 0 for the other volume,
    // which is 1 - n.
    first.flagByte = 1;
    array.devs.push_back(first);
    array.devs.push_back(raid0Dev("Second", 2, kPerMember));
    bringUpArray(array, pair);
    ASSERT_FALSE(HasFatalFailure());
    const ULONG n = engine().getRaidDevOrdinal(volume("First")) == 0 ? 0 : 1;
    EXPECT_EQ(get(&RaidQob::getVolumeCacheField, 641, 4, volumeAt(n)).u32(), 12u);
    EXPECT_EQ(get(&RaidQob::getVolumeCacheField, 642, 4, volumeAt(n)).u32(), 0u);
    EXPECT_EQ(get(&RaidQob::getVolumeCacheField, 643, 4, volumeAt(n)).u32(), 1u);
    EXPECT_EQ(get(&RaidQob::getVolumeCacheField, 643, 4, volumeAt(1 - n)).u32(), 0u);
    // Neither volume is cached: nothing of them is dirty in the volatile cache.
    EXPECT_EQ(get(&RaidQob::getVolumeCacheField, 644, 4, volumeAt(n)).status, AttrStatus::Done);
    // The status is checked beside the value, because a refused read would also leave a 0 in the
    // zeroed buffer.
    EXPECT_EQ(get(&RaidQob::getVolumeCacheField, 644, 4, volumeAt(n)).u32(), 0u);
    EXPECT_EQ(get(&RaidQob::getVolumeCacheField, 645, 4, volumeAt(n)).status, AttrStatus::NotServed);
    // The setting can be read through this type but not changed: even a 0 is refused.
    EXPECT_EQ(setU32(&RaidQob::checkVolumeCacheField, 643, 0, volumeAt(n)), AttrStatus::NotServed);
    // No non-volatile cache manager: no cache action.
    EXPECT_EQ(get(&RaidQob::getVolumeCacheAction, 673, 4).status, AttrStatus::NotServed);
    // Field 674 takes 24 bytes, so its buffer has that size although the call is refused.
    EXPECT_EQ(get(&RaidQob::getVolumeCacheAction, 674, 24).status, AttrStatus::NotServed);
}

}  // namespace
