// The cache's configuration requests and attributes over the real cache
// manager: the engine reads an SSD array whose volume is the cache device and
// an HDD array whose volume "Data" asks for the cache; the manager lays out
// the device and its mode manager runs the changes the requests ask for.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "nvcache_md/MdFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/config/attributes/Attributes.h"
#include "raid/engine/Host.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcModeBridge.h"
#include "raid/nvcache/NvcModes.h"

namespace cfgnvctest {
namespace {

// Completion hook for a batch of configuration actions. The context pointer is the fixture's
// `notified` counter, so runAction can tell a request that never completed (0) from one that
// completed twice (2).
void countDone(void* counter, ULONG_PTR) { ++*static_cast<int*>(counter); }

// The host's partition reader for a drive whose one MBR partition ends at LBA 4160.
ULONG mbrUpTo4160(ULONG64* extentEnd, void*, UCHAR* kind, LONG* count) {
    *extentEnd = 4160;
    *kind = 2;
    *count = 1;
    // The end it reports is exclusive: a partition up to 4160 still covers sector 4159, the last
    // one the plain-drive test fills.
    return 0;
}

// Puts a cache manager built by the test in place of the engine's own, so a test can reach its
// header, frames and client directly. Anything that touches engine state goes through runOnWorker
// or a posted event, and tests then settle before they look at the results.
class CacheRequestsTest : public nvmdtest::MdTest {
protected:
    // The order matters: the engine must run before its memory can hold the manager, the metadata
    // must be laid out before frameCount() is read, and the frames must be in place before the
    // manager is declared ready. The engine gets the manager last, once it is fully prepared.
    void SetUp() override {
        MdTest::SetUp();
        bootMachine();
        harness().runOnWorker([&] {
            // The manager is constructed in memory taken from the engine, so the fixture keeps a
            // plain pointer and never deletes it.
            void* place = engine().memory.newCached(sizeof(NvCacheManager));
            ASSERT_NE(place, nullptr);
            NvcPoolSizes sizes;
            sizes.hostReqs = 16;
            sizes.cacheLocks = 16;
            mgr = new (place) NvCacheManager(&engine(), sizes);
        });
        ASSERT_TRUE(mgr->ok());
        harness().runOnWorker([&] {
            mgr->getNvCacheDramSizeInKb();
            mgr->md().init(cacheDisk->capacity);
        });
        // The header write finishes asynchronously; runUntilPosted drives the machine until the
        // event handed in as `done` has been posted.
        runUntilPosted([&](const QobEvent& done) { mgr->md().writeCacheMdHdr(done); });
        const ULONG frames = mgr->md().frameCount();
        // The extra 8192 bytes leave room to move the start up to an 8 KiB boundary without
        // running past the end of the vector.
        frameMemory.assign(LruManager::frameMemoryBytes(frames) + 8192, 0);
        // Rounds up to the next multiple of 8192. A vector at 0x10010 gives 0x10010 + 0x1FFF =
        // 0x1200F, masked to 0x12000: 8176 bytes are skipped, within the slack. The manager gets
        // this raw address, so frameMemory must not be resized afterwards.
        auto* aligned =
            reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(frameMemory.data()) + 8191) & ~ULONG_PTR{8191});
        harness().runOnWorker([&] {
            ASSERT_TRUE(mgr->setupFrames(aligned, frames));
            mgr->setInitState(NvCacheManager::InitState::ReadyToAssociate);
        });
        // The engine's own manager is kept so that TearDown can hand it back before the base
        // fixture takes the engine down.
        engineManager = engine().nvCacheMgr;
        engine().nvCacheMgr = mgr;
    }
    // The manager lets go of its client before the layer is destroyed, and the engine has its own
    // manager back before the base teardown runs. `mgr` is null after a test that restarted the
    // machine, and then there is no client to clear.
    void TearDown() override {
        if (mgr != nullptr) harness().runOnWorker([&] { mgr->clearDanglingClients(); });
        engine().nvCacheMgr = engineManager;
        layer.reset();
        MdTest::TearDown();
    }

    RaidCfgMgr& cfg() { return *engine().raidCfgMgr; }
    // Looks the record up afresh on each call, so callers get the current one after a restart or a
    // deletion instead of holding an old pointer.
    CfgRaidDev* record(const char* name) { return cfg().findCfgRaidDev(name); }
    RaidDev* data() { return engine().findRaidDev("Data"); }

    // The action as management asks for it, run to its end: its result.
    ConfigResult runAction(const char* name, ULONG action, ULONG parameter) {
        // Reset for each request, so the count checked below belongs to this request alone.
        notified = 0;
        // Action, parameter and completion are all in place before the trigger, in one visit to
        // the worker. The result starts as Ok, so a refusal shows only because the engine
        // overwrites it.
        harness().runOnWorker([&] {
            CfgRaidDev* volume = record(name);
            ASSERT_NE(volume, nullptr);
            cfg().lastResult = ConfigResult::Ok;
            volume->pendingAction = action;
            volume->actionParameter = parameter;
            cfg().setCfgActionsDoneNotify(&countDone, &notified, 0);
            cfg().triggerVolumeActions();
        });
        harness().settle();
        EXPECT_EQ(notified, 1) << "the request's completion ran once";
        // A refused action stays pending for management, which clears it
        // before it asks for anything else.
        harness().runOnWorker([&] {
            // The record is looked up again because the action may have removed it: action 12 on
            // "NvcDev" deletes that volume.
            if (CfgRaidDev* volume = record(name); volume != nullptr) volume->pendingAction = 0;
        });
        return cfg().lastResult;
    }

    // A cache layer over "Data" attached to the manager in `mode`, the
    // volume's record saying the same.
    void attach(LONG mode) {
        // Clients are cleared first because assigning the new layer destroys the previous one,
        // which the manager may still hold when a test attaches in a loop.
        harness().runOnWorker([&] {
            mgr->clearDanglingClients();
            layer = std::make_unique<NvCache>(&engine(), data());
            // The qualified name picks IoTarget's own bind, whatever NvCache declares under that
            // name. The layer is placed over the volume with an empty completion.
            layer->IoTarget::bind(data(), IoTargetDone{});
            ASSERT_TRUE(mgr->attachClient(layer.get()));
            // The mode is kept in several places that must agree before a request arrives: the
            // layer, the mode manager, the volume's record and the header. If one differed, the
            // change would start from a state no bind produces.
            layer->setMode(mode);
            mgr->modeHost()->modes().resumeAt(static_cast<short>(mode));
            CfgRaidDev* volume = record("Data");
            volume->cacheMode = static_cast<USHORT>(mode);
            // The header names the volume its layer serves, as a bind finds it.
            NvCacheControlData& header = mgr->md().image();
            // Only the header image in memory is filled in here; nothing is written to the device.
            header.cachedFamily = volume->array->mpbMgr->originalFamily;
            header.cachedVolumeId = static_cast<USHORT>(volume->sequenceNumber);
            header.cacheMode = static_cast<USHORT>(mode);
        });
    }

    // Calls an attribute handler directly on the worker and hands back its status, with the first
    // ULONG of its output in `value`. The buffer starts zeroed, so a handler that writes nothing
    // yields 0, and callers check the status as well.
    ULONG attribute(ULONG (*handler)(RaidQob*, const ULONG*, const char*, ULONG, void*), ULONG field,
                    ULONG* value) {
        ULONG status = 0;
        UCHAR buffer[1400] = {};
        harness().runOnWorker([&] { status = handler(&engine(), nullptr, nullptr, field, buffer); });
        // Copied bytewise because the buffer is a UCHAR array with no alignment promised for a
        // ULONG.
        std::memcpy(value, buffer, sizeof(*value));
        return status;
    }

    // Set to null by the restart test, which tells TearDown that the manager built in SetUp is no
    // longer to be touched.
    NvCacheManager* mgr = nullptr;
    NvCacheMgr* engineManager = nullptr;
    // Owned here; the manager only refers to it, so it must be detached before it is replaced or
    // reset.
    std::unique_ptr<NvCache> layer;
    std::vector<UCHAR> frameMemory;
    int notified = 0;
};

TEST_F(CacheRequestsTest, AcceleratingAVolumeRecordsItInBothMetadataAndTheHeaderAndSurvivesARestart) {
    // The first configuration read leaves the volume's mode for the cache's
    // own load to judge.
    EXPECT_EQ(record("Data")->cacheMode, NvCacheModeSafe);
    // A disabled cache is only ever turned off.
    harness().runOnWorker([&] { record("Data")->cacheMode = NvCacheModeDisabledSafe; });
    // The same request is made twice and only the recorded mode differs: refused from
    // DisabledSafe, accepted from Off. The refusal therefore comes from the disabled state and not
    // from the volume or the device.
    EXPECT_EQ(runAction("Data", 15, NvCacheModePerformance), ConfigResult::InvalidParameter);
    harness().runOnWorker([&] { record("Data")->cacheMode = NvCacheModeOff; });
    ASSERT_EQ(runAction("Data", 15, NvCacheModePerformance), ConfigResult::Ok);
    const CfgRaidDev* volume = record("Data");
    const CfgRaidDev* device = record("NvcDev");
    EXPECT_EQ(volume->cacheMode, NvCacheModePerformance);
    // The link is stored on both sides, each record holding the original family of the other's
    // array. The device also keeps the volume's sequence number, since a family alone names an
    // array and not one volume in it.
    EXPECT_EQ(volume->nvCachedFamily, device->array->mpbMgr->originalFamily) << "the volume names its device";
    EXPECT_EQ(device->nvCachedFamily, volume->array->mpbMgr->originalFamily) << "the device names its volume";
    EXPECT_EQ(device->nvCachedSequence, volume->sequenceNumber);

    // The header on the device names the volume and the mode its layer
    // starts in at the next bind.
    harness().runOnWorker([&] { std::memset(&mgr->md().image(), 0, sizeof(NvCacheControlData)); });
    runUntilPosted([&](const QobEvent& done) { mgr->md().readCacheMdHdr(done); });
    const NvCacheControlData& header = mgr->md().image();
    EXPECT_EQ(static_cast<USHORT>(header.cacheMode), NvCacheModePerformance);
    EXPECT_EQ(static_cast<ULONG>(header.cachedFamily), volume->array->mpbMgr->originalFamily);
    EXPECT_EQ(static_cast<USHORT>(header.cachedVolumeId), static_cast<USHORT>(volume->sequenceNumber));
    EXPECT_EQ(std::strncmp(header.volumeName, "Data", 16), 0);

    // The engine gets its own manager back before the power cycle, and the one it has after the
    // restart is saved for TearDown. The records are looked up again too, as `volume` and `device`
    // date from before the restart.
    engine().nvCacheMgr = engineManager;
    powerCycle();
    engineManager = engine().nvCacheMgr;
    mgr = nullptr;
    // The restart's first read keeps the mode asked for; the cache's load
    // decides whether it can be served.
    EXPECT_EQ(record("Data")->cacheMode, NvCacheModePerformance);
    EXPECT_EQ(record("Data")->nvCachedFamily, record("NvcDev")->array->mpbMgr->originalFamily);
    EXPECT_EQ(record("NvcDev")->nvCachedFamily, record("Data")->array->mpbMgr->originalFamily);
    EXPECT_EQ(engine().findNvCachedRaidDev(), data());
}

TEST_F(CacheRequestsTest, APolicyRequestTheCacheCannotHonourChangesNothing) {
    // `arrange` spoils the set-up for one case and runs on the worker just before the request;
    // `expected` is the refusal it must lead to.
    struct Case {
        const char* name;
        ULONG mode;
        std::function<void()> arrange;
        ConfigResult expected;
    };
    CfgRaidDev* volume = record("Data");
    CfgRaidDev* device = record("NvcDev");
    NvCacheControlData& header = mgr->md().image();
    Disk* member = diskOf("HDD-0");
    // The lambdas capture by reference and change the live records, the header and the disk, so
    // each case must be undone before the next one runs.
    const Case cases[] = {
        {"no cache manager", NvCacheModeSafe, [&] { engine().nvCacheMgr = nullptr; },
         ConfigResult::NvCacheNotPresent},
        {"a volume too large for the frame keys", NvCacheModeSafe, [&] { volume->sizeSectors = 0xFF37FFFF0ull; },
         ConfigResult::InvalidParameter},
        {"write-back for a recovery mirror", NvCacheModePerformance,
         [&] { volume->flags |= CfgRaidDevFlag::RecoveryMirror; }, ConfigResult::InvalidRaidLevel},
        {"a member the cache may not hold", NvCacheModeSafe, [&] { member->identityWords[3] = 1; },
         ConfigResult::InvalidParameter},
        {"the cache holds another volume", NvCacheModeSafe,
         [&] {
             header.cacheMode = NvCacheModePerformance;
             header.cachedFamily = 0x1234;
         },
         ConfigResult::InvalidParameter},
        {"a disabled cache asked to run", NvCacheModeSafe, [&] { volume->cacheMode = NvCacheModeDisabledPerf; },
         ConfigResult::InvalidParameter},
        {"a failed cache asked for write-back", NvCacheModePerformance,
         [&] { volume->cacheMode = NvCacheModeHasFailed; }, ConfigResult::InvalidParameter},
        {"no cache device volume", NvCacheModeSafe, [&] { device->flags &= ~CfgRaidDevFlag::NvCacheVolume; },
         ConfigResult::Unspecified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved before `arrange` runs, so the clean-up can restore what a case changed. The
        // identity word is not saved; the clean-up sets it to 0.
        const ULONG64 size = volume->sizeSectors;
        const ULONG flags = volume->flags;
        const ULONG deviceFlags = device->flags;
        const NvCacheControlData headerBefore = header;
        harness().runOnWorker([&] {
            // Off is set before `arrange`, so a case about a disabled or failed cache can replace
            // it with its own mode.
            volume->cacheMode = NvCacheModeOff;
            c.arrange();
        });
        // Read after `arrange`, because the point is that the request changes nothing: a volume
        // arranged as HasFailed must still say HasFailed, not Off.
        const USHORT modeBefore = volume->cacheMode;
        EXPECT_EQ(runAction("Data", 15, c.mode), c.expected);
        EXPECT_EQ(volume->cacheMode, modeBefore);
        EXPECT_EQ(device->nvCachedFamily, 0u);
        // The recorded mode is not restored here, since the next pass sets it to Off first.
        harness().runOnWorker([&] {
            engine().nvCacheMgr = mgr;
            volume->sizeSectors = size;
            volume->flags = flags;
            device->flags = deviceFlags;
            member->identityWords[3] = 0;
            header = headerBefore;
        });
    }
}

// One mode change on an attached layer. `layerAfter` is the mode the running layer reports,
// `recordedAfter` the one in the volume's record; they are checked separately because they are
// separate copies.
struct TransitionCase {
    const char* name;
    LONG from;
    ULONG requested;
    LONG layerAfter;
    USHORT recordedAfter;
};

TEST_F(CacheRequestsTest, APlainDriveBecomesAVolumeOverItsDataThatTheCacheAccelerates) {
    // A blank drive arrives after the start: the engine keeps it a pass-through disk.
    enginetest::HarnessDiskConfig plain;
    plain.geometry = hbxhw::media::Geometry{512, readtest::kDiskSectors};
    harness().addDisk(plain);
    // The pattern fills sectors 4096 to 4159, right up to the partition's end at 4160, so a volume
    // that lost the tail of the partition would fail the comparison below. Within this test the
    // name hides the fixture's data() helper.
    std::vector<UCHAR> data(64 * 512, 0x5C);
    harness().disk(2).store().write(4096, 64, data);
    arrive(2, "PLAIN-0");
    harness().settle();
    CfgDisk* drive = cfg().findCfgDiskBySerial("PLAIN-0");
    ASSERT_NE(drive, nullptr);
    // What an enumeration makes of a blank drive: a pass-through disk.
    harness().runOnWorker([&] {
        // Claimed is dropped as Passthru is set, and updateUsable() then runs on the changed
        // flags, so it has to come last.
        drive->disk->flags = (drive->disk->flags & ~DiskFlag::Claimed) | DiskFlag::Passthru;
        drive->disk->updateUsable();
    });

    // A copy of the installed services with only the partition reader exchanged. It lives on this
    // test's stack, so the previous services are installed again at the end.
    const host::Services* before = host::installedServices();
    host::Services withPartitions = *before;
    withPartitions.readPartitionExtent = &mbrUpTo4160;
    host::installServices(&withPartitions);

    // One accelerated volume at a time.
    harness().runOnWorker([&] { record("Data")->cacheMode = NvCacheModeOff; });
    notified = 0;
    // For a drive the wanted cache mode travels in wordQ, where a volume request uses
    // actionParameter. Action 17 also differs by target: here it turns the drive into an
    // accelerated volume, while on the cache device's volume it resets the cache.
    harness().runOnWorker([&] {
        cfg().lastResult = ConfigResult::Ok;
        drive->wordQ = NvCacheModeSafe;
        drive->pendingAction = 17;
        cfg().triggerDiskActions(0);
    });
    harness().settle(20'000'000);
    EXPECT_EQ(cfg().lastResult, ConfigResult::Ok);
    // An Ok result alone would not show that the chain of steps ended; these marks must be back at
    // zero, or a create or its notification is still outstanding.
    EXPECT_EQ(cfg().createInProgress, 0);
    EXPECT_EQ(cfg().nvCacheCreateInProgress, 0);
    EXPECT_EQ(cfg().doneNotifyPending, 0);
    CfgRaidDev* made = record("PLAIN-0");
    ASSERT_NE(made, nullptr) << "the drive became a volume named after it";
    EXPECT_EQ(made->cacheMode, NvCacheModeSafe);
    EXPECT_EQ(made->nvCachedFamily, record("NvcDev")->array->mpbMgr->originalFamily);
    EXPECT_EQ(engine().findNvCachedRaidDev(), made->raidDev);
    EXPECT_EQ(std::strncmp(mgr->md().image().volumeName, "PLAIN-0", 16), 0) << "the header names it";

    // The volume keeps the drive's data where it was.
    std::vector<UCHAR> back(64 * 512);
    harness().disk(2).store().read(4096, 64, back);
    EXPECT_EQ(back, data);

    // A second volume is refused while one is accelerated.
    harness().runOnWorker([&] { record("Data")->cacheMode = NvCacheModeOff; });
    EXPECT_EQ(runAction("Data", 15, NvCacheModeSafe), ConfigResult::NvCacheInUse);
    host::installServices(before);
}

TEST_F(CacheRequestsTest, AnAttachedLayerChangesModeThroughItsModeManager) {
    const TransitionCase cases[] = {
        {"Safe to Off", NvCacheModeSafe, NvCacheModeOff, NvCacheModeOff, NvCacheModeOff},
        {"Performance to Safe, nothing dirty", NvCacheModePerformance, NvCacheModeSafe, NvCacheModeSafe,
         NvCacheModeSafe},
        {"Performance to Off, nothing dirty", NvCacheModePerformance, NvCacheModeOff, NvCacheModeOff,
         NvCacheModeOff},
        {"Safe to Safe", NvCacheModeSafe, NvCacheModeSafe, NvCacheModeSafe, NvCacheModeSafe},
    };
    for (const TransitionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass gets a new layer, so the mode a previous case ended in cannot carry over.
        attach(c.from);
        EXPECT_EQ(runAction("Data", 15, c.requested), ConfigResult::Ok);
        // All three copies of the mode must move together. For Performance to Safe, the layer, the
        // record and the header each end at Safe.
        EXPECT_EQ(layer->currentMode(), c.layerAfter);
        EXPECT_EQ(record("Data")->cacheMode, c.recordedAfter);
        EXPECT_EQ(static_cast<USHORT>(mgr->md().image().cacheMode), static_cast<USHORT>(c.layerAfter)) << "the header follows";
    }
}

TEST_F(CacheRequestsTest, TheDeviceIsResetOrDissolvedOnlyOnceNothingIsAccelerated) {
    EXPECT_EQ(runAction("Data", 17, 0), ConfigResult::InvalidParameter) << "not the cache device";
    // With a layer attached, both the reset (17) and the deletion (12) must be refused, and the
    // device volume must still be found afterwards.
    attach(NvCacheModeSafe);
    EXPECT_EQ(runAction("NvcDev", 17, 0), ConfigResult::NvCacheInUse);
    EXPECT_EQ(runAction("NvcDev", 12, 0), ConfigResult::NvCacheInUse);
    ASSERT_NE(engine().findNvCacheVolume(), nullptr);

    // Turning the volume off is what unlocks the device. The layer may stay attached after that;
    // the reset is what must leave the manager without a client.
    ASSERT_EQ(runAction("Data", 15, NvCacheModeOff), ConfigResult::Ok);
    EXPECT_EQ(engine().findNvCachedRaidDev(), nullptr);
    ASSERT_EQ(runAction("NvcDev", 17, 0), ConfigResult::Ok);
    EXPECT_EQ(mgr->client(), nullptr) << "the layer that was turned off is let go";
    // Filled with 0xEE rather than zeros, because the expected family and mode are both 0 and a
    // read that did nothing would otherwise pass.
    harness().runOnWorker([&] { std::memset(&mgr->md().image(), 0xEE, sizeof(NvCacheControlData)); });
    runUntilPosted([&](const QobEvent& done) { mgr->md().readCacheMdHdr(done); });
    EXPECT_EQ(mgr->md().lastReadCheck(), NvcHeaderCheck::Valid) << "an empty cache, not a header to refuse";
    EXPECT_EQ(static_cast<ULONG>(mgr->md().image().cachedFamily), 0u);
    EXPECT_EQ(static_cast<USHORT>(mgr->md().image().cacheMode), 0u);

    // The deletion comes after the reset, as it removes the device volume the earlier checks
    // depend on.
    ASSERT_EQ(runAction("NvcDev", 12, 0), ConfigResult::Ok);
    EXPECT_EQ(engine().findNvCacheVolume(), nullptr);
    EXPECT_EQ(engine().diskTable.firstOwnVolumeDisk(), nullptr) << "no disk is left over the deleted volume";
}

TEST_F(CacheRequestsTest, TheAttributesReportTheManagersCacheAndFoldTheHeadersMode) {
    // The statistics have three outcomes: NotServed while a volume asks for the cache but no layer
    // is attached, Done with a layer, and NoObject once no volume asks, even though the layer is
    // still attached at the end.
    ULONG value = 0;
    // "Data" asks for the cache, but no layer is attached to the manager.
    EXPECT_EQ(attribute(&RaidQob::getNvCacheStats, 577, &value), AttrStatus::NotServed);
    attach(NvCacheModeSafe);
    EXPECT_EQ(attribute(&RaidQob::getNvCacheStats, 577, &value), AttrStatus::Done);
    EXPECT_EQ(value, 124u);
    EXPECT_EQ(attribute(&RaidQob::getNvCacheStats, 607, &value), AttrStatus::Done);
    EXPECT_EQ(value, 0u) << "no dirty frame";
    EXPECT_EQ(attribute(&RaidQob::getNvCacheStats, 9999, &value), AttrStatus::NoField);
    EXPECT_EQ(attribute(&RaidQob::resetNvCacheStats, 578, &value), AttrStatus::Done);
    EXPECT_EQ(attribute(&RaidQob::getNvCacheVolumeField, 615, &value), AttrStatus::Done);
    EXPECT_EQ(static_cast<LONG>(value), engine().getRaidDevOrdinal(data()));
    EXPECT_EQ(attribute(&RaidQob::getNvCacheVolumeField, 610, &value), AttrStatus::Done);
    // The shift divides by 2048, which turns 512-byte blocks into MiB: 4096 blocks would be
    // reported as 2.
    EXPECT_EQ(value, static_cast<ULONG>(mgr->cacheSizeInBlocks() >> 11));

    // Pairs of header mode and reported mode. Modes 3 to 7 pass through unchanged, 1 and 11 fold
    // to 3, and 2, 8 and 10 fold to 5. 0, 9, 12 and 0xFFFF report 0, so a value outside the known
    // modes reads as no cache.
    const struct {
        USHORT header;
        ULONG reported;
    } folds[] = {{0, 0}, {1, 3}, {2, 5}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 5}, {9, 0}, {10, 5}, {11, 3},
                 {12, 0}, {0xFFFF, 0}};
    for (const auto& f : folds) {
        SCOPED_TRACE(f.header);
        mgr->md().image().cacheMode = f.header;
        EXPECT_EQ(attribute(&RaidQob::getNvCacheVolumeField, 612, &value), AttrStatus::Done);
        EXPECT_EQ(value, f.reported);
    }

    // Only the volume's record is changed here, which shows that the handler starts from the
    // record and not from the attached layer.
    harness().runOnWorker([&] { record("Data")->cacheMode = 0; });
    EXPECT_EQ(attribute(&RaidQob::getNvCacheStats, 577, &value), AttrStatus::NoObject) << "nothing accelerated";
}

}  // namespace
}  // namespace cfgnvctest
