// The engine identity (type 0), the configuration manager and engine
// settings (type 1) and the volume-creation parameters (type 4), through the
// dispatcher on a running engine: result codes and their texts, the source
// disk, the platform-allowed switches with their registry values, the
// shutdown marking, the configuration re-read, and a volume created by
// management from the creation parameters and field 42.
#include "config_attributes/AttrFixture.h"

#include "os/registry/Registry.h"
#include "platform/FeatureTable.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace {

using attrtest::Call;

// Type-safe helpers for raw text fields and for the registry. getText and setName go through the
// dispatcher as management would. registryDword reads the registry directly, so a test can tell a
// value that was stored from one that a field merely reports.
class GlobalAttributesTest : public attrtest::AttrTest {
protected:
    // Returns exactly the requested number of bytes, including zeroes after the text. A comparison
    // therefore covers the tail of the field too, and the expected text has to be padded to the
    // same length.
    std::string getText(ULONG type, ULONG field, ULONG bytes, ULONG* status = nullptr) {
        Call call(type, field, kFieldGet, bytes);
        const ULONG s = get(call);
        if (status != nullptr) *status = s;
        return call.text(0, bytes);
    }
    // Fills up with zeroes, and cuts a text that is longer than the field. A text of exactly the
    // field's length ends without a terminator inside it. Callers hand data() of the temporary to
    // setBytes, which copies the bytes before the expression ends.
    static std::string padded(const char* text, size_t bytes) {
        std::string s(text);
        s.resize(bytes, '\0');
        return s;
    }
    // Sixteen bytes are copied whatever they hold, so the argument must supply at least that many.
    // Zero bytes inside the name are passed on instead of ending it.
    ULONG setName(const char* bytes16) { return setBytes(4, 130, bytes16, 16); }
    // Looks under both adapter parameter keys, the global one first, and returns the first value
    // found. An empty result means that neither key holds the name.
    std::optional<uint32_t> registryDword(const char* name) {
        hbxos::Registry& registry = hbxos::Registry::current();
        for (bool global : {true, false}) {
            auto value = registry.dword(registry.adapterParametersKey(global), name);
            if (value) return value;
        }
        return std::nullopt;
    }
};

// The five fields fill the record without gaps: 4 + 16 + 16 + 16 + 8 = 60, which gives the offsets
// 4, 20, 36 and 52. The first three texts are padded with blanks to fifteen characters and then
// terminated; the last is padded with zeroes.
TEST_F(GlobalAttributesTest, EngineIdentityTexts) {
    bringUpBlank(1);
    Call call(0, kAllFields, kFieldGet, 60);
    EXPECT_EQ(get(call), AttrStatus::Done);
    EXPECT_EQ(call.u32(0), 60u);
    EXPECT_EQ(call.text(4, 16), std::string("Tavix          \0", 16));
    EXPECT_EQ(call.text(20, 16), std::string("Raid QOB       \0", 16));
    EXPECT_EQ(call.text(36, 16), std::string("               \0", 16));
    EXPECT_EQ(call.text(52, 8), std::string("1.0.00\0\0", 8));
}

// A refused name does not fail the request: the set answers Done, and the refusal shows only in
// field 37 and in its text, field 38.
TEST_F(GlobalAttributesTest, ResultCodeAndTextFollowARefusedNameAndItsClearing) {
    bringUpBlank(1);
    // A copy, taken before the refused sets, to show at the end that neither of them reached the
    // scratch volume.
    const std::string before = cfg().scratchRaidDev()->name;
    // The leading zero byte makes this an empty name, although letters follow it.
    EXPECT_EQ(setName("\0abc\0\0\0\0\0\0\0\0\0\0\0\0"), AttrStatus::Done);
    EXPECT_EQ(getU32(1, 37), 5u);
    EXPECT_EQ(getText(1, 38, 128), padded("You must enter a Volume Name", 128));
    EXPECT_EQ(setName("Bad\x01Name\0\0\0\0\0\0\0\0"), AttrStatus::Done);
    EXPECT_EQ(getU32(1, 37), 20u);
    EXPECT_EQ(getText(1, 38, 128), padded("Volume Name Contains Invalid Characters", 128));
    EXPECT_EQ(cfg().scratchRaidDev()->name, before);

    // The 9 is planted to make the clearing visible. A set of field 37 ignores the value written,
    // here 1234, and resets both this byte and the result code, whose text is "Ok" again.
    harness().runOnWorker([&] { cfg().lastResultByte = 9; });
    EXPECT_EQ(setU32(1, 37, 1234), AttrStatus::Done);
    EXPECT_EQ(cfg().lastResultByte, 0);
    EXPECT_EQ(getText(1, 38, 128), padded("Ok", 128));

    // 77 stands for a code without a text of its own; field 38 must then give the fallback text.
    harness().runOnWorker([&] { cfg().lastResult = static_cast<ConfigResult>(77); });
    EXPECT_EQ(getText(1, 38, 128), padded("Invalid Error Code", 128));

    // A name of sixteen characters fills the field without a terminator.
    EXPECT_EQ(setName("ABCDEFGHIJKLMNOP"), AttrStatus::Done);
    EXPECT_EQ(getText(4, 130, 16), "ABCDEFGHIJKLMNOP");
}

TEST_F(GlobalAttributesTest, SourceDiskByNameAndByIndex) {
    bringUpBlank(3);
    const std::string second = cfg().diskFirst->next->serial;
    // An unknown name also answers Done, but leaves no source disk. Field 40 then reads all ones
    // and field 39 its placeholder text.
    EXPECT_EQ(setBytes(1, 39, padded("NO-SUCH-DISK", 16).data(), 16), AttrStatus::Done);
    EXPECT_EQ(cfg().sourceDisk, nullptr);
    EXPECT_EQ(getU32(1, 40), 0xFFFFFFFFu);
    EXPECT_EQ(getText(1, 39, 16), padded("huh???", 16));

    EXPECT_EQ(setBytes(1, 39, padded(second.c_str(), 16).data(), 16), AttrStatus::Done);
    EXPECT_EQ(cfg().sourceDisk, cfg().diskFirst->next);
    EXPECT_EQ(getU32(1, 40), 1u);
    EXPECT_EQ(getText(1, 39, 16), padded(second.c_str(), 16));

    struct IndexCase {
        LONG index;
        CfgDisk* source;
    };
    // The index is signed, and with three disks 0 to 2 are valid. A negative one picks the first
    // disk, one past the end picks none. Field 40 gives back the number written, not the position
    // of the disk chosen: after -4 the source is disk 0, yet the field reads 0xFFFFFFFC.
    const IndexCase cases[] = {{2, cfg().diskFirst->next->next}, {0, cfg().diskFirst}, {-4, cfg().diskFirst},
                               {3, nullptr}, {0x7FFFFFFF, nullptr}};
    for (const IndexCase& c : cases) {
        EXPECT_EQ(setU32(1, 40, static_cast<ULONG>(c.index)), AttrStatus::Done);
        EXPECT_EQ(cfg().sourceDisk, c.source) << c.index;
        EXPECT_EQ(getU32(1, 40), static_cast<ULONG>(c.index)) << c.index;
    }
}

TEST_F(GlobalAttributesTest, CreationParametersAndCounts) {
    bringUpArray();
    EXPECT_EQ(getU32(1, 34), 2u);
    EXPECT_EQ(getU32(1, 35), 2u);
    EXPECT_EQ(getU32(1, 41), 1u);
    EXPECT_EQ(getU32(1, 42), 0u);
    EXPECT_EQ(getU32(1, 43), 1u);
    EXPECT_EQ(getU32(1, 46), 0u);
    EXPECT_EQ(getU32(1, 47), 0u);
    // The engine keeps the size in KB and the field reports MB, so 65536 would read as 64.
    EXPECT_EQ(getU32(1, 49), engine().dramCacheSizeKb >> 10);
    // The set is accepted but has no effect: the field still reports the engine's own size.
    EXPECT_EQ(setU32(1, 49, 12345), AttrStatus::Done);
    EXPECT_EQ(getU32(1, 49), engine().dramCacheSizeKb >> 10);
    EXPECT_EQ(setU32(1, 44, 0), AttrStatus::Done);
    EXPECT_EQ(cfg().requestArrayIndex, 0);
    EXPECT_EQ(setU32(1, 50, 0xCAFE), AttrStatus::Done);
    EXPECT_EQ(getU32(1, 50), 0xCAFEu);
    EXPECT_EQ(getU32(1, 51), 0u);
    EXPECT_EQ(setU32(1, 36, 0xBEEF), AttrStatus::Done);
    EXPECT_EQ(getU32(1, 36), 0xBEEFu);

    for (ULONG level : {0u, 1u, 5u}) {
        EXPECT_EQ(setU32(4, 133, level), AttrStatus::Done);
        EXPECT_EQ(getU32(4, 133), level);
    }
    // The loop above ended with level 5, so 5 is what every refused level must leave in place.
    for (ULONG level : {2u, 3u, 10u, 0xFFFFFFFFu}) {
        EXPECT_EQ(setU32(4, 133, level), AttrStatus::BadValue) << level;
        EXPECT_EQ(getU32(4, 133), 5u);
    }
    EXPECT_EQ(getU32(4, 129), 44u);
}

TEST_F(GlobalAttributesTest, PlatformSwitchesFollowWhatThePlatformAllows) {
    bringUpArray();
    struct SwitchCase {
        ULONG field;
        ULONG featureNumber;
        const char* registryName;
    };
    for (const SwitchCase c : {SwitchCase{53, kSwitchReadPatrol, "ReadPatrol"},
                               SwitchCase{54, kSwitchRebuildOnHotInsert, "RebuildOnHotInsert"}}) {
        SCOPED_TRACE(c.registryName);
        // A reference to the live entry, so the checks below see what the handler writes to it.
        featureSwitch& entry = harness().feature(c.featureNumber);
        FeatureTable& table = harness().context().featureTable;
        // verOutput2Built is planted as a marker: an accepted set resets it to 0, a refused one
        // must leave it at 1. It is planted before the refusal so that an unwanted reset would
        // show.
        harness().runOnWorker([&] {
            entry = featureSwitch{0, 0, 0};
            table.verOutput2Built = 1;
        });
        EXPECT_EQ(setU32(1, c.field, 1), AttrStatus::NotAllowed);
        EXPECT_EQ(getU32(1, c.field), 0u);
        EXPECT_EQ(table.verOutput2Built, 1) << "nothing changed";
        EXPECT_FALSE(registryDword(c.registryName).has_value());

        harness().runOnWorker([&] { entry = featureSwitch{1, 1, 0}; });
        // Any non-zero value counts as on: 7 reads back as 1 and is stored as 1 in the registry.
        EXPECT_EQ(setU32(1, c.field, 7), AttrStatus::Done);
        EXPECT_EQ(getU32(1, c.field), 1u);
        EXPECT_EQ(entry.enabled, 1);
        EXPECT_EQ(table.verOutput2Built, 0);
        harness().settle();
        EXPECT_EQ(registryDword(c.registryName), std::optional<uint32_t>(1));

        // Planted again because the accepted set above cleared it; otherwise the check after
        // switching off would prove nothing.
        table.verOutput2Built = 1;
        EXPECT_EQ(setU32(1, c.field, 0), AttrStatus::Done);
        EXPECT_EQ(getU32(1, c.field), 0u);
        EXPECT_EQ(entry.enabled, 0);
        EXPECT_EQ(table.verOutput2Built, 0);
        harness().settle();
        EXPECT_EQ(registryDword(c.registryName), std::optional<uint32_t>(0));
    }
}

// Read patrol switched off stops the volumes' patrols: a paused one at once,
// losing its pacing event; a running one when its row read ends. Alpha's
// row reads are held at the disks; a host read held on Beta pauses its
// patrol after the first row.
TEST_F(GlobalAttributesTest, ReadPatrolOffStopsRunningPatrols) {
    bringUpArray();
    // The switch must be allowed first, or the sets of field 53 below would answer NotAllowed and
    // no patrol would start.
    harness().runOnWorker([&] { harness().feature(kSwitchReadPatrol) = featureSwitch{1, 1, 0}; });
    RaidDev* alpha = engine().findRaidDev("Alpha");
    RaidDev* beta = engine().findRaidDev("Beta");
    // The two kinds of read are told apart by size: 128 * 512 = 65536 bytes for a patrol's row
    // read on a disk, 3 * 512 = 1536 for the host read. The LBA limit spares Beta's row reads,
    // which must complete so that its patrol can reach the pause.
    harness().hook = [](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        const bool alphaRow = r.command == QobIoCmd::Read && r.byteCount == 128 * 512 && r.lba < (1u << 12);
        const bool hostRead = r.command == QobIoCmd::Read && r.byteCount == 3 * 512;
        if (alphaRow || hostRead) d.action = enginetest::DiskIoAction::Hold;
        return d;
    };
    maptest::HostBuffer buffer = maptest::flatBuffer(3 * 512, 1);
    maptest::HostRequest read;
    e2etest::prepareHostRequest(read, QobIoCmd::Read, 0, 3 * 512, buffer);
    // Posted and settled before the patrols start, so that the read is already outstanding when
    // Beta's first row ends.
    harness().post(QobEvent{&IoPathMgr::submitCb, beta->ioPath, reinterpret_cast<ULONG_PTR>(&read.io)});
    harness().settle();
    EXPECT_EQ(setU32(1, 53, 1), AttrStatus::Done);
    EXPECT_EQ(alpha->patrolState, RaidDevPatrol::Running);
    EXPECT_EQ(beta->patrolState, RaidDevPatrol::Idle);
    // Idle together with a queued tick event is the paused state; switching off must remove the
    // event as well as change the state.
    EXPECT_TRUE(engine().intervalTimer->contains(&beta->patrolTickEvent));

    EXPECT_EQ(setU32(1, 53, 0), AttrStatus::Done);
    EXPECT_EQ(beta->patrolState, RaidDevPatrol::Stopped);
    EXPECT_FALSE(engine().intervalTimer->contains(&beta->patrolTickEvent));
    EXPECT_EQ(alpha->patrolState, RaidDevPatrol::Running) << "its row read is still out";
    EXPECT_EQ(engine().initParms.readPatrol, 0);
    // The hook goes first, so that nothing issued after these completions is held again.
    harness().hook = nullptr;
    for (QobIoReq* r : harness().held()) harness().completeHeld(r, QobIoStatus{0, 0});
    harness().settle();
    EXPECT_EQ(alpha->patrolState, RaidDevPatrol::Stopped);
    EXPECT_TRUE(read.done);
    // Time passes to show that no leftover tick brings a stopped patrol back.
    harness().advanceSeconds(3);
    EXPECT_EQ(alpha->patrolState, RaidDevPatrol::Stopped);
    EXPECT_EQ(beta->patrolState, RaidDevPatrol::Stopped);
}

// Marking the volumes as shutting down answers 0 when it did the work. A
// second marking is a management request the engine must survive: it is
// refused with 4, and no engine check fires.
TEST_F(GlobalAttributesTest, ShutdownMarkingTwiceIsRefusedNotAsserted) {
    bringUpArray();
    // Compared with its value at the end, so flags raised earlier do not matter.
    const LONG errorFlags = engineGlobals().errorFlags;
    EXPECT_EQ(setU32(1, 45, 0), AttrStatus::Done);
    EXPECT_NE(engine().findRaidDev("Alpha")->shutdownState, 0);
    EXPECT_NE(engine().findRaidDev("Beta")->shutdownState, 0);
    EXPECT_EQ(setU32(1, 45, 0), AttrStatus::NotServed);
    EXPECT_EQ(engineGlobals().errorFlags, errorFlags);
    EXPECT_NE(engine().findRaidDev("Alpha")->shutdownState, 0);
}

// With no volumes there is nothing to mark, and that still counts as success, unlike the second
// marking above.
TEST_F(GlobalAttributesTest, ShutdownMarkingWithoutVolumesSucceeds) {
    bringUpBlank(1);
    EXPECT_EQ(setU32(1, 45, 0), AttrStatus::Done);
}

// Field 48: 1 starts a re-read when none runs; while one runs nothing more
// starts, and other values never start one.
TEST_F(GlobalAttributesTest, ConfigurationReReadStartsOnceAndReportsWhileRunning) {
    bringUpArray();
    const LONG errorFlags = engineGlobals().errorFlags;
    EXPECT_EQ(getU32(1, 48), 0u);
    EXPECT_EQ(setU32(1, 48, 2), AttrStatus::Done);
    EXPECT_FALSE(engine().readCfgMgr->readInProgress());

    Call first(1, 48, kFieldSet, 4);
    first.putU32(1);
    Call second(1, 48, kFieldSet, 4);
    second.putU32(1);
    Call during(1, 48, kFieldGet, 4);
    // All three requests run inside one worker call, so the engine handles no other event between
    // them and the re-read cannot finish before the second and third. Going through setU32 would
    // settle the engine after each one.
    harness().runOnWorker([&] {
        RaidQob::processFieldRequest(&engine(), reinterpret_cast<ULONG_PTR>(&first.request));
        RaidQob::processFieldRequest(&engine(), reinterpret_cast<ULONG_PTR>(&during.request));
        RaidQob::processFieldRequest(&engine(), reinterpret_cast<ULONG_PTR>(&second.request));
    });
    EXPECT_EQ(first.statusAtCompletion, AttrStatus::Done);
    EXPECT_EQ(second.statusAtCompletion, AttrStatus::Done);
    EXPECT_EQ(during.u32(), 1u);
    harness().settle(20'000'000);
    EXPECT_EQ(getU32(1, 48), 0u);
    EXPECT_EQ(engineGlobals().errorFlags, errorFlags);
    EXPECT_NE(engine().findRaidDev("Alpha"), nullptr);
    EXPECT_NE(engine().findRaidDev("Beta"), nullptr);
}

// Management creates a RAID 0 volume over two blank disks: the creation
// parameters through type 4, the array through field 44, the disks selected
// (their own field belongs to the disk type), then request types 4 and 5
// through field 42.
TEST_F(GlobalAttributesTest, VolumeCreatedThroughField42) {
    bringUpBlank(2);
    harness().runOnWorker([&] {
        for (CfgDisk* d = cfg().diskFirst; d != nullptr; d = d->next) {
            // What claiming a pass-through disk for RAID leaves on it.
            d->disk->flags = (d->disk->flags & ~DiskFlag::Passthru) | DiskFlag::Claimed;
            // Runs after the flags are replaced, so that it works on a disk that is claimed and no
            // longer pass-through.
            d->disk->updateUsable();
            d->selected = 1;
        }
    });
    EXPECT_EQ(setName("Created\0\0\0\0\0\0\0\0\0"), AttrStatus::Done);
    EXPECT_EQ(setU32(4, 131, 0xFFFFFFFFu), AttrStatus::Done);
    EXPECT_EQ(setU32(4, 132, 64), AttrStatus::Done);
    EXPECT_EQ(setU32(4, 133, 0), AttrStatus::Done);
    EXPECT_EQ(setU32(4, 135, 1), AttrStatus::Done);
    EXPECT_EQ(setU32(4, 136, 0), AttrStatus::Done);
    EXPECT_EQ(setU32(1, 44, 0xFFFFFFFFu), AttrStatus::Done);
    EXPECT_EQ(setU32(1, 40, 0xFFFFFFFFu), AttrStatus::Done);
    // Clears the result code, so that a non-zero code read below belongs to the request and not to
    // an earlier set.
    EXPECT_EQ(setU32(1, 37, 0), AttrStatus::Done);

    // Field 42 answers Done even for a refused request, so success has to be read from field 37
    // after each step. Its text is printed if the check fails.
    EXPECT_EQ(setU32(1, 42, 4), AttrStatus::Done);
    EXPECT_EQ(getU32(1, 37), 0u) << getText(1, 38, 128);
    EXPECT_EQ(getU32(4, 134), 2u);
    EXPECT_EQ(setU32(1, 42, 5), AttrStatus::Done);
    harness().settle(20'000'000);
    EXPECT_EQ(getU32(1, 37), 0u) << getText(1, 38, 128);
    RaidDev* created = engine().findRaidDev("Created");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(getU32(1, 34), 1u);
    EXPECT_EQ(getU32(1, 43), 1u);

    // A refused request leaves its result code and still answers 0.
    EXPECT_EQ(setU32(1, 42, 5), AttrStatus::Done);
    EXPECT_NE(getU32(1, 37), 0u);
}

}  // namespace
