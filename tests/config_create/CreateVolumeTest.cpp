// Configuration requests through the engine's request entry on blank disks of
// the harness: the checks of a creation request, the order of a mirror's
// members, and volumes created, wiped, stored, exposed and found again after
// a restart, their members' metadata checked by the driver's parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/RaidportDouble.h"
#include "engine_e2e/E2eFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/FsMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidVol.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/metadata/MpbParser.h"
#include "raid/config/RaidCfgMgr.h"

namespace {

constexpr ULONG kInspect = 4;
constexpr ULONG kCreate = 5;
constexpr ULONG kWipeBytes = 16384;

struct Request {
    std::string name = "Volume";
    ULONG level = 0;
    ULONG domains = 1;
    ULONG stripKb = 64;
    ULONG sizeMb = 0xFFFFFFFFu;
    std::vector<ULONG> disks;  // harness disk indexes selected
    LONG arrayIndex = -1;
    ULONG flags = 0;
};

class CreateVolumeTest : public e2etest::E2eTest {
protected:
    std::vector<std::string> serials(ULONG n) const {
        std::vector<std::string> s;
        for (ULONG i = 0; i < n; ++i) s.push_back("BLANK-" + std::to_string(i));
        return s;
    }
    // An engine over n blank disks, enumerated: the disks have no metadata.
    void bringUpBlank(ULONG n) {
        start(n);
        for (ULONG i = 0; i < n; ++i) {
            // What a disk's earlier life left at its start.
            std::vector<uint8_t> old(kWipeBytes * 4, static_cast<uint8_t>(0xA5 + i));
            harness().disk(i).store().write(0, old.size() / 512, old);
        }
        bringUp(serials(n));
        // Blank disks come up as pass-through disks; a creation takes only
        // disks claimed for RAID. This is what the claim (disk action 1)
        // leaves on a disk once its pass-through target went.
        harness().runOnWorker([&] {
            for (ULONG i = 0; i < n; ++i) {
                Disk* disk = diskOf("BLANK-" + std::to_string(i));
                ASSERT_NE(disk, nullptr);
                disk->flags = (disk->flags & ~DiskFlag::Passthru) | DiskFlag::Claimed;
                disk->updateUsable();
            }
        });
    }
    RaidCfgMgr& cfg() { return *engine().raidCfgMgr; }
    CfgDisk* cfgDiskOf(ULONG index) { return cfg().findCfgDiskBySerial(("BLANK-" + std::to_string(index)).c_str()); }

    void setRequest(const Request& r) {
        harness().runOnWorker([&] {
            RaidCfgMgr& m = cfg();
            for (CfgDisk* d = m.diskFirst; d != nullptr; d = d->next) d->selected = 0;
            for (ULONG i : r.disks) {
                CfgDisk* d = cfgDiskOf(i);
                ASSERT_NE(d, nullptr) << i;
                d->selected = 1;
            }
            CfgRaidDev* scratch = m.scratchRaidDev();
            ASSERT_NE(scratch, nullptr);
            std::memset(scratch->name, 0, sizeof(scratch->name));
            std::memcpy(scratch->name, r.name.data(), std::min<size_t>(r.name.size(), kCfgNameChars));
            m.raidLevel = r.level;
            m.domainCount = r.domains;
            m.stripKb = r.stripKb;
            m.sizeMb = r.sizeMb;
            m.requestArrayIndex = r.arrayIndex;
            m.requestFlags = r.flags;
            m.sourceDiskIndex = -1;
        });
    }
    // One request as management makes it: the result cleared, the type
    // named, everything it started run to its end.
    ConfigResult request(ULONG type, bool clear = true) {
        harness().runOnWorker([&] {
            if (clear) cfg().lastResult = ConfigResult::Ok;
            cfg().triggerResetConfig(type);
        });
        harness().settle(20'000'000);
        return cfg().lastResult;
    }
    ConfigResult inspect(const Request& r) {
        setRequest(r);
        return request(kInspect);
    }
    // Type 4 then, when it passed, type 5.
    ConfigResult create(const Request& r) {
        const ConfigResult inspected = inspect(r);
        if (inspected != ConfigResult::Ok) return inspected;
        return request(kCreate, false);
    }
    // The members' metadata as the parser sees it: one array image on every
    // member, the same on each, that names the volumes.
    std::vector<UCHAR> checkedImage(const std::vector<ULONG>& members, ULONG volumes) {
        std::vector<UCHAR> first;
        for (ULONG i : members) {
            std::vector<UCHAR> image = readImage(i);
            EXPECT_FALSE(image.empty()) << "member " << i << " holds no metadata";
            if (image.empty()) return {};
            MpbLayout layout{};
            MpbFault fault{};
            EXPECT_EQ(MpbParser::parse(image.data(), static_cast<ULONG>(image.size()), kMpbBound, &layout, &fault),
                      MpbVerdict::Valid)
                << "member " << i << " fault " << static_cast<ULONG>(fault);
            EXPECT_EQ(layout.raidDevCount, volumes);
            EXPECT_EQ(layout.diskCount, members.size());
            if (first.empty()) {
                first = image;
            } else {
                EXPECT_EQ(mpbGet32(image.data(), MpbHdr::Family), mpbGet32(first.data(), MpbHdr::Family));
                EXPECT_EQ(mpbGet32(image.data(), MpbHdr::Generation), mpbGet32(first.data(), MpbHdr::Generation));
            }
        }
        return first;
    }
    // The volume's first bytes as the host reads them.
    std::vector<uint8_t> readVolume(RaidDev* volume, ULONG bytes) {
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = 0;
        p.bytes = bytes;
        p.buffer = maptest::fragmentedBuffer(bytes, {4096}, 7);
        runBatch(volume, batch);
        EXPECT_TRUE(p.request.done);
        EXPECT_EQ(p.request.status, 0);
        return maptest::gather(p.buffer, bytes);
    }
    // The position of a disk in the manager's in-use list: what a request
    // names a source disk by.
    LONG listIndexOf(ULONG index) {
        LONG position = 0;
        for (CfgDisk* d = cfg().diskFirst; d != nullptr; d = d->next, ++position) {
            if (d == cfgDiskOf(index)) return position;
        }
        return -1;
    }
    void setSource(ULONG index) {
        harness().runOnWorker([&] { cfg().sourceDiskIndex = listIndexOf(index); });
    }
    size_t liveTargetsOf(RaidDev* raidDev) {
        size_t n = 0;
        for (auto& t : harness().raidTargets) n += (t.raidDev == raidDev && !t.removed) ? 1 : 0;
        return n;
    }
};

// ---------------------------------------------------------------- checks

struct RefusalCase {
    const char* name;
    Request request;
    ConfigResult expected;
};

TEST_F(CreateVolumeTest, AnInspectionRefusesWhatCannotBeBuilt) {
    bringUpBlank(4);
    const RefusalCase cases[] = {
        {"RAID 5 strip 96 KiB", {"V", 5, 1, 96, 64, {0, 1, 2}}, ConfigResult::InvalidParameter},
        {"RAID 5 strip 16 KiB, three members", {"V", 5, 1, 16, 64, {0, 1, 2}}, ConfigResult::Ok},
        {"RAID 5 over two members", {"V", 5, 1, 64, 64, {0, 1}}, ConfigResult::InvalidParameter},
        {"RAID 0 strip 256 KiB", {"V", 0, 1, 256, 64, {0, 1}}, ConfigResult::InvalidParameter},
        {"RAID 0 strip 4 KiB", {"V", 0, 1, 4, 64, {0, 1}}, ConfigResult::Ok},
        {"RAID 1 with strip 32 KiB", {"V", 1, 2, 32, 64, {0, 1}}, ConfigResult::InvalidParameter},
        {"RAID 1 over three members", {"V", 1, 2, 64, 8, {0, 1, 2}}, ConfigResult::InvalidParameter},
        {"RAID 10 strip 128 KiB", {"V", 1, 2, 128, 8, {0, 1, 2, 3}}, ConfigResult::InvalidParameter},
        {"RAID 10 strip 16 KiB", {"V", 1, 2, 16, 8, {0, 1, 2, 3}}, ConfigResult::Ok},
        {"RAID 1 with one domain", {"V", 1, 1, 64, 8, {0, 1}}, ConfigResult::InvalidParameter},
        {"RAID 0 with two domains", {"V", 0, 2, 64, 8, {0, 1}}, ConfigResult::InvalidParameter},
        {"level 3", {"V", 3, 1, 64, 8, {0, 1, 2}}, ConfigResult::InvalidParameter},
        {"no disk selected", {"V", 0, 1, 64, 8, {}}, ConfigResult::NoMembersSelected},
        {"more than the disks hold", {"V", 0, 1, 64, 200, {0, 1}}, ConfigResult::NotEnoughSpace},
        {"beyond 0xFFFFFFF MiB", {"V", 0, 1, 64, 0x10000000, {0, 1}}, ConfigResult::NotEnoughSpace},
        {"no name", {"", 0, 1, 64, 8, {0, 1}}, ConfigResult::VolumeNameMissing},
        {"a recovery mirror", {"V", 1, 2, 64, 8, {0, 1}, -1, 0x400}, ConfigResult::Ok},
        // One bit per 256 KiB in at most 168 pages: 0xA8000000 sectors.
        {"a recovery mirror its log cannot cover", {"V", 1, 2, 64, 0x150001, {0, 1}, -1, 0x400},
         ConfigResult::NotEnoughResources},
        // This platform runs no cache (CacheDeviceTest has one that does).
        {"the cache device volume", {"V", 0, 1, 64, 8, {0}, -1, 0x4000}, ConfigResult::NvCacheNotPresent},
    };
    for (const RefusalCase& c : cases) {
        EXPECT_EQ(inspect(c.request), c.expected) << c.name;
        // An inspection changes nothing of the disks: no disk stays linked
        // to an array that no volume holds.
        for (ULONG i = 0; i < 4; ++i) {
            CfgDisk* d = cfgDiskOf(i);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->array, nullptr) << c.name << " disk " << i;
            EXPECT_EQ(d->disk->flags & DiskFlag::Configured, 0u) << c.name << " disk " << i;
        }
        EXPECT_EQ(cfg().raidDevCount, 0u) << c.name;
        EXPECT_EQ(cfg().activeArrayCount, 0u) << c.name;
    }
    // Inspections that are never followed by a creation do not use up the
    // arrays: a creation still finds one.
    EXPECT_EQ(create({"Last", 0, 1, 64, 8, {0, 1}}), ConfigResult::Ok);
    EXPECT_EQ(cfg().raidDevCount, 1u);
}

struct DiskRefusalCase {
    const char* name;
    std::function<void(Disk&, InitParms&)> make;
    ConfigResult expected;
};

TEST_F(CreateVolumeTest, DisksThatCannotJoinANewArrayAreRefused) {
    bringUpBlank(2);
    const DiskRefusalCase cases[] = {
        {"second unlock byte set", [](Disk& d, InitParms&) { d.unlock2 = 1; }, ConfigResult::IllegalDiskAction},
        {"security word 2 under the first platform switch",
         [](Disk& d, InitParms& p) { d.security2 = 2; p.featureFlagH = 1; }, ConfigResult::IllegalDiskAction},
        {"security word 1 under the second platform switch",
         [](Disk& d, InitParms& p) { d.security2 = 1; p.featureFlagI = 1; }, ConfigResult::IllegalDiskAction},
        {"security word 2 without the switch", [](Disk& d, InitParms&) { d.security2 = 2; }, ConfigResult::Ok},
        {"active encryption setting", [](Disk& d, InitParms&) { d.encryptionIndicator = 1; },
         ConfigResult::IllegalDiskAction},
        {"hybrid identifier 0x0975", [](Disk& d, InitParms&) { d.securityWord = 0x0975; },
         ConfigResult::IllegalDiskAction},
        {"hybrid identifier 0x0976", [](Disk& d, InitParms&) { d.securityWord = 0x0976; },
         ConfigResult::IllegalDiskAction},
        {"hybrid identifier 0x0A54", [](Disk& d, InitParms&) { d.securityWord = 0x0A54; },
         ConfigResult::IllegalDiskAction},
        {"first of the hybrid range", [](Disk& d, InitParms&) { d.securityWord = 0x2520; },
         ConfigResult::IllegalDiskAction},
        {"last of the hybrid range", [](Disk& d, InitParms&) { d.securityWord = 0x255F; },
         ConfigResult::IllegalDiskAction},
        {"just past the hybrid range", [](Disk& d, InitParms&) { d.securityWord = 0x2560; }, ConfigResult::Ok},
        {"just below the hybrid range", [](Disk& d, InitParms&) { d.securityWord = 0x251F; }, ConfigResult::Ok},
        {"another media kind", [](Disk& d, InitParms&) { d.identityWords16[0] = 1; },
         ConfigResult::VolumesNotNormal},
    };
    for (const DiskRefusalCase& c : cases) {
        UCHAR unlock2 = 0;
        ULONG security2 = 0;
        ULONG kind = 0;
        USHORT deviceId = 0;
        USHORT encryption = 0;
        InitParms savedParms = engine().initParms;
        harness().runOnWorker([&] {
            Disk* d = diskOf("BLANK-1");
            unlock2 = d->unlock2;
            security2 = d->security2;
            deviceId = d->securityWord;
            encryption = d->encryptionIndicator;
            kind = d->identityWords16[0];
            c.make(*d, engine().initParms);
        });
        EXPECT_EQ(inspect({"V", 0, 1, 64, 8, {0, 1}}), c.expected) << c.name;
        for (ULONG i = 0; i < 2; ++i) {
            EXPECT_EQ(cfgDiskOf(i)->array, nullptr) << c.name << " disk " << i;
        }
        harness().runOnWorker([&] {
            Disk* d = diskOf("BLANK-1");
            d->unlock2 = unlock2;
            d->security2 = security2;
            d->securityWord = deviceId;
            d->encryptionIndicator = encryption;
            d->identityWords16[0] = kind;
            engine().initParms = savedParms;
        });
    }
}

// The device-identifier refusal is about joining other drives; the
// encryption refusal holds for a drive on its own too.
TEST_F(CreateVolumeTest, AHybridModuleMayStandAloneButAnEncryptedDriveMayNot) {
    bringUpBlank(1);
    // Whatever the later steps make of the disk's old contents, a hybrid
    // identifier alone changes nothing for a single member.
    const ConfigResult plain = inspect({"V", 0, 1, 64, 8, {0}});
    EXPECT_NE(plain, ConfigResult::IllegalDiskAction);
    harness().runOnWorker([&] { diskOf("BLANK-0")->securityWord = 0x2520; });
    EXPECT_EQ(inspect({"V", 0, 1, 64, 8, {0}}), plain);
    harness().runOnWorker([&] { diskOf("BLANK-0")->encryptionIndicator = 1; });
    EXPECT_EQ(inspect({"V", 0, 1, 64, 8, {0}}), ConfigResult::IllegalDiskAction);
    EXPECT_EQ(cfgDiskOf(0)->array, nullptr);
    EXPECT_EQ(cfg().activeArrayCount, 0u);
}

void* gMarkedDevice = nullptr;
host::Services gServicesWithEncryption;

// The port layer's answer for a member device: only the marked one is.
bool answerEncryption(void* device, USHORT* indicator) {
    *indicator = device == gMarkedDevice ? 1 : 0;
    return true;
}

// The layer below may mark a drive after it reached the engine: the
// inspection goes by the mark as it stands, not by what the drive brought.
TEST_F(CreateVolumeTest, AnEncryptionMarkSetAfterArrivalRefusesTheDrive) {
    bringUpBlank(2);
    gServicesWithEncryption = *host::installedServices();
    gServicesWithEncryption.deviceEncryption = &answerEncryption;
    host::installServices(&gServicesWithEncryption);
    harness().runOnWorker([&] { gMarkedDevice = diskOf("BLANK-1")->device; });
    EXPECT_EQ(inspect({"V", 0, 1, 64, 8, {0, 1}}), ConfigResult::IllegalDiskAction);
    for (ULONG i = 0; i < 2; ++i) {
        EXPECT_EQ(cfgDiskOf(i)->array, nullptr) << "disk " << i;
    }
    EXPECT_EQ(cfg().activeArrayCount, 0u);
    gMarkedDevice = nullptr;
    EXPECT_EQ(inspect({"V", 0, 1, 64, 8, {0, 1}}), ConfigResult::Ok);
}

TEST_F(CreateVolumeTest, ACreationAfterAFailedInspectionCreatesNothing) {
    bringUpBlank(3);
    EXPECT_EQ(inspect({"V", 5, 1, 96, 8, {0, 1, 2}}), ConfigResult::InvalidParameter);
    EXPECT_EQ(request(kCreate, false), ConfigResult::InvalidParameter);
    EXPECT_EQ(cfg().raidDevCount, 0u);
    EXPECT_EQ(cfg().activeArrayCount, 0u);
    EXPECT_EQ(cfg().createInProgress, 0);
    EXPECT_TRUE(harness().raidTargets.empty());
    EXPECT_TRUE(readImage(0).empty()) << "nothing was stored";
}

TEST_F(CreateVolumeTest, NamesAreUniqueAndTheVolumeTableIsBounded) {
    bringUpBlank(4);
    ASSERT_EQ(create({"First", 0, 1, 64, 8, {0, 1}}), ConfigResult::Ok);
    EXPECT_EQ(inspect({"First", 0, 1, 64, 8, {2, 3}}), ConfigResult::VolumeNameNotUnique);
    // A member of a running array is not taken for another array.
    EXPECT_EQ(inspect({"Other", 0, 1, 64, 8, {1, 2}}), ConfigResult::IllegalDiskAction);
    // A second volume on the same array, in the space after the first.
    ASSERT_EQ(create({"Second", 0, 1, 64, 8, {}, 0}), ConfigResult::Ok);
    EXPECT_EQ(cfg().raidDevCount, 2u);
    CfgRaidDev* first = cfg().findCfgRaidDev("First");
    CfgRaidDev* second = cfg().findCfgRaidDev("Second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->array, second->array);
    EXPECT_GE(second->volume.maps[0].startLba,
              first->volume.maps[0].startLba + first->volume.maps[0].blocksPerMember)
        << "the second volume's extent lies after the first";
    EXPECT_EQ(second->volume.maps[0].startLba % 256, 0u);
    checkedImage({0, 1}, 2);
    // The first volume gave its array up for the creation and runs again.
    EXPECT_EQ(first->raidDev->mode, RaidDevMode::Active);
    EXPECT_EQ(second->raidDev->mode, RaidDevMode::Active);
    std::vector<uint8_t> head = readVolume(second->raidDev, kWipeBytes);
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(CreateVolumeTest, MirrorPairsAreSplitOverThePaths) {
    bringUpBlank(4);
    // Disks 0 and 1 on path 1, 2 and 3 on path 2: A, A, B, B.
    harness().runOnWorker([&] {
        for (ULONG i = 0; i < 4; ++i) {
            CfgDisk* d = cfgDiskOf(i);
            d->addressKey = ((i < 2 ? 1u : 2u) << 16) | (i << 8);
        }
    });
    ASSERT_EQ(inspect({"Ten", 1, 2, 64, 8, {0, 1, 2, 3}}), ConfigResult::Ok);
    const CfgRaidDev* scratch = cfg().scratchRaidDev();
    const CfgRaidMap& map = scratch->volume.maps[0];
    ASSERT_EQ(map.memberCount, 4);
    EXPECT_EQ(map.members[0].disk, cfgDiskOf(0));
    EXPECT_EQ(map.members[1].disk, cfgDiskOf(2));
    EXPECT_EQ(map.members[2].disk, cfgDiskOf(1));
    EXPECT_EQ(map.members[3].disk, cfgDiskOf(3));
}

// ---------------------------------------------------------------- creation

struct LevelCase {
    const char* name;
    Request request;
    UCHAR mapLevel;
    UCHAR mapState;     // as the image holds it
    ULONG statusBits;   // of the volume's status word in the image
    UCHAR stateAfter;   // of the volume's map once read back
};

TEST_F(CreateVolumeTest, VolumesOnBlankDisksAreWipedStoredThenExposedAndFoundAfterARestart) {
    const LevelCase cases[] = {
        {"RAID 0", {"Stripe", 0, 1, 64, 0xFFFFFFFFu, {0, 1}}, 0, 0, 0, CfgMapState::Normal},
        // An uninitialised mirror is written normal with its status bit.
        {"RAID 1", {"Mirror", 1, 2, 64, 16, {0, 1}}, 1, 0, MpbDev::StatusUninitMirror, CfgMapState::Uninitialised},
        {"RAID 5", {"Parity", 5, 1, 64, 16, {0, 1, 2}}, 5, CfgMapState::Uninitialised, 0, CfgMapState::Uninitialised},
        {"RAID 10", {"Ten", 1, 2, 64, 16, {0, 1, 2, 3}}, 1, 0, MpbDev::StatusUninitMirror,
         CfgMapState::Uninitialised},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG n = static_cast<ULONG>(c.request.disks.size());
        bringUpBlank(n);
        // Nothing of the new volume reaches a member after it is shown.
        size_t lateWrites = 0;
        harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& io) {
            if (io.command == QobIoCmd::Write && !harness().raidTargets.empty() &&
                (io.originTag == kMpbWriteOrigin || io.lba < 65536)) {
                ++lateWrites;
            }
            return enginetest::DiskIoDecision{};
        };
        ASSERT_EQ(create(c.request), ConfigResult::Ok);
        EXPECT_EQ(cfg().createInProgress, 0);
        RaidDev* volume = engine().findRaidDev(c.request.name.c_str());
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(liveTargetsOf(volume), 1u);
        EXPECT_EQ(lateWrites, 0u) << "the volume was shown before its metadata and wipe were on the disks";
        harness().hook = nullptr;
        EXPECT_EQ(volume->mode, RaidDevMode::Active) << "the volume runs once the creation let its array go";
        const ULONG64 capacity = volume->capacity;
        EXPECT_GE(capacity, 2048u);
        EXPECT_EQ(capacity % 2048, c.request.sizeMb == 0xFFFFFFFFu ? capacity % 2048 : 0u);

        // The metadata: one entry, as the model holds it.
        std::vector<UCHAR> image = checkedImage(c.request.disks, 1);
        ASSERT_FALSE(image.empty());
        const UCHAR* entry = image.data() + MpbHdr::Size + MpbDisk::Size * n;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry), c.request.name.size()), c.request.name);
        const UCHAR* map = entry + MpbDev::Size + MpbVol::Size;
        EXPECT_EQ(mpbGet8(map, MpbMap::Level), c.mapLevel);
        EXPECT_EQ(mpbGet8(map, MpbMap::MemberCount), n);
        EXPECT_EQ(mpbGet8(map, MpbMap::State), c.mapState);
        EXPECT_EQ(mpbGet32(entry, MpbDev::Status) & MpbDev::StatusUninitMirror, c.statusBits);
        EXPECT_EQ(mpbGet64(entry, MpbDev::SizeLow, MpbDev::SizeHigh), volume->size);

        // The first 16 KiB read as zeroes; what follows is untouched.
        std::vector<uint8_t> head = readVolume(volume, kWipeBytes);
        EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; }));

        restart(serials(n));
        RaidDev* found = engine().findRaidDev(c.request.name.c_str());
        ASSERT_NE(found, nullptr) << "the volume is found again after a restart";
        EXPECT_EQ(found->capacity, capacity);
        const CfgRaidDev* record = cfg().findCfgRaidDev(c.request.name.c_str());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->volume.maps[0].state, c.stateAfter);
        EXPECT_EQ(liveTargetsOf(found), 1u);
        checkedImage(c.request.disks, 1);
        head = readVolume(found, kWipeBytes);
        EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; }));
        harness_.reset();
        enginetest::resetImageStatics();
        if (HasFatalFailure()) return;
    }
}

TEST_F(CreateVolumeTest, ACreationWhoseMetadataReachesNoMemberIsUndoneAndEnds) {
    bringUpBlank(2);
    harness().hook = [](enginetest::HarnessDisk&, QobIoReq& io) {
        enginetest::DiskIoDecision d;
        if (io.command == QobIoCmd::Write && io.originTag == kMpbWriteOrigin) {
            d.action = enginetest::DiskIoAction::Complete;
            d.status = QobIoStatus{4, 0x11};
        }
        return d;
    };
    setRequest({"Lost", 0, 1, 64, 8, {0, 1}});
    ASSERT_EQ(request(kInspect), ConfigResult::Ok);
    harness().runOnWorker([&] { cfg().triggerResetConfig(kCreate); });
    for (int i = 0; i < 8 && cfg().createInProgress != 0; ++i) harness().advanceSeconds(1);
    harness().settle();
    EXPECT_EQ(cfg().createInProgress, 0) << "the creation ended";
    EXPECT_EQ(cfg().lastResult, ConfigResult::Unspecified);
    EXPECT_EQ(engine().findRaidDev("Lost"), nullptr);
    EXPECT_EQ(cfg().raidDevCount, 0u);
    EXPECT_EQ(cfg().activeArrayCount, 0u);
    EXPECT_TRUE(harness().raidTargets.empty());
    for (ULONG i = 0; i < 2; ++i) {
        EXPECT_EQ(cfgDiskOf(i)->array, nullptr);
        EXPECT_EQ(cfgDiskOf(i)->disk->flags & DiskFlag::Configured, 0u);
    }
    // Every array is back in the pool, once.
    ULONG freeArrays = 0;
    for (CfgArray* a = cfg().freeArrays; a != nullptr && freeArrays < 100; a = a->next) ++freeArrays;
    EXPECT_EQ(freeArrays, RaidCfgMgr::arrayCount(engine().initParms));
    // The next request is served, not answered "still in progress".
    harness().hook = nullptr;
    EXPECT_EQ(create({"Kept", 0, 1, 64, 8, {0, 1}}), ConfigResult::Ok);
    EXPECT_NE(engine().findRaidDev("Kept"), nullptr);
    checkedImage({0, 1}, 1);
    freeArrays = 0;
    for (CfgArray* a = cfg().freeArrays; a != nullptr && freeArrays < 100; a = a->next) ++freeArrays;
    EXPECT_EQ(freeArrays, RaidCfgMgr::arrayCount(engine().initParms) - 1) << "the pool lost or doubled an array";
    EXPECT_EQ(cfg().activeArrayCount, 1u);
}

// ---------------------------------------------------------------- the dispatcher

TEST_F(CreateVolumeTest, EachRequestTypeIsAnsweredAndABusyEngineRefusesNewOnes) {
    bringUpBlank(4);
    struct TypeCase {
        const char* name;
        ULONG type;
        ConfigResult expected;
    };
    setRequest({"Nobody", 0, 1, 64, 8, {}});
    const TypeCase empty[] = {
        {"unknown type", 14, ConfigResult::InvalidParameter},
        {"nothing", 12, ConfigResult::Ok},
        {"check a volume that does not exist", 11, ConfigResult::VolumeNotFound},
        {"migrate a volume that does not exist", 10, ConfigResult::VolumeNotFound},
        {"write cache of an array that does not exist", 13, ConfigResult::InvalidParameter},
        {"reset with no volume", 3, ConfigResult::Ok},
    };
    for (const TypeCase& c : empty) EXPECT_EQ(request(c.type), c.expected) << c.name;

    ASSERT_EQ(create({"One", 0, 1, 64, 8, {0, 1}}), ConfigResult::Ok);
    setRequest({"One", 0, 1, 64, 8, {}});
    EXPECT_EQ(request(11), ConfigResult::DiskNotFound) << "the only volume of its array";
    ASSERT_EQ(create({"Two", 0, 1, 64, 8, {}, 0}), ConfigResult::Ok);
    setRequest({"One", 0, 1, 64, 8, {}});
    EXPECT_EQ(request(11), ConfigResult::ArrayNotSingleVolume);
    harness().runOnWorker([&] { cfg().requestArrayIndex = 0; });
    EXPECT_EQ(request(13), ConfigResult::Ok);

    // While a creation runs (its metadata write held), every request is
    // refused; once it ended they are served again.
    std::vector<QobIoReq*> held;
    harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& io) {
        enginetest::DiskIoDecision d;
        if (io.command == QobIoCmd::Write && io.originTag == kMpbWriteOrigin) {
            d.action = enginetest::DiskIoAction::Hold;
        }
        return d;
    };
    setRequest({"Three", 1, 2, 64, 8, {2, 3}});
    ASSERT_EQ(request(kInspect), ConfigResult::Ok);
    harness().runOnWorker([&] { cfg().triggerResetConfig(kCreate); });
    harness().settle();
    ASSERT_EQ(cfg().createInProgress, 1);
    EXPECT_EQ(request(kInspect), ConfigResult::VolumeActionsInProgress);
    EXPECT_EQ(request(12), ConfigResult::VolumeActionsInProgress);
    harness().hook = nullptr;
    for (int i = 0; i < 10 && !harness().held().empty(); ++i) {
        for (QobIoReq* io : harness().held()) harness().completeHeld(io, QobIoStatus{0, 0});
        harness().settle();
    }
    EXPECT_EQ(cfg().createInProgress, 0);
    EXPECT_NE(engine().findRaidDev("Three"), nullptr);
    // A disk action running refuses requests too.
    harness().runOnWorker([&] { cfgDiskOf(0)->runningAction = 1; });
    EXPECT_EQ(request(12), ConfigResult::DiskActionsInProgress);
    harness().runOnWorker([&] { cfgDiskOf(0)->runningAction = 0; });
    EXPECT_EQ(request(12), ConfigResult::Ok);
}

TEST_F(CreateVolumeTest, AParityVolumeOfFiveMembersInitialisesItsParity) {
    bringUpBlank(5);
    enginetest::clearTraceLines();
    ASSERT_EQ(create({"Wide", 5, 1, 32, 0xFFFFFFFFu, {0, 1, 2, 3, 4}}), ConfigResult::Ok);
    const CfgRaidDev* record = cfg().findCfgRaidDev("Wide");
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->raidDev, nullptr);
    // Started with the store; its units run once the volume is active.
    EXPECT_GE(enginetest::countTraces("RaidVol::setMigrating: migrType:0 for dev: 'Wide'"), 1u);
    ASSERT_TRUE(m().runUntil([&] { return !record->raidDev->isMigrating(); }, 600 * 10'000'000LL));
    harness().settle();
    EXPECT_EQ(enginetest::countTraces("'Wide' migration completed OK"), 1u);
    EXPECT_EQ(record->volume.maps[0].state, CfgMapState::Normal);
    EXPECT_EQ(record->getRaidState(), 0u) << "the parity is initialised";
    EXPECT_EQ(record->raidDev->mode, RaidDevMode::Active);
    std::vector<UCHAR> image = checkedImage({0, 1, 2, 3, 4}, 1);
    ASSERT_FALSE(image.empty());
    const UCHAR* map = image.data() + MpbHdr::Size + MpbDisk::Size * 5 + MpbDev::Size + MpbVol::Size;
    EXPECT_EQ(mpbGet8(map, MpbMap::State), CfgMapState::Normal);
    // The largest size: whole rows of the four data members.
    EXPECT_EQ(record->sizeSectors % (4 * 256), 0u);
    std::vector<uint8_t> head = readVolume(record->raidDev, kWipeBytes);
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; }));
}

// ---------------------------------------------------------------- keeping a source disk's data

// The port layer's partition-table reader, answering for every disk.
struct PartitionAnswer {
    ULONG result = 0;
    ULONG64 highest = 0;
    UCHAR kind = 0;
    LONG count = 0;
};
PartitionAnswer gPartitions;
host::Services gServicesWithPartitions;

ULONG answerPartitions(ULONG64* extentEnd, void*, UCHAR* kind, LONG* count) {
    *extentEnd = gPartitions.highest;
    *kind = gPartitions.kind;
    *count = gPartitions.count;
    return gPartitions.result;
}

// A recovery volume made by the creation request itself: the master the
// slot the request names, the log allocated, in on-request mode the partner
// asleep once the volume runs, and no other volume beside it, before or
// after.
TEST_F(CreateVolumeTest, ARecoveryVolumeIsCreatedWithItsLogAndItsPartnerAsleepAndStaysAlone) {
    constexpr ULONG kRecovery = 0x400, kOnRequest = 0x800, kMasterSecond = 0x1000;
    constexpr ULONG kAsleep = DiskFlag::PoweredOff | DiskFlag::Offline | DiskFlag::Failed;
    bringUpBlank(4);
    // Beside another volume: refused.
    ASSERT_EQ(create({"Plain", 0, 1, 64, 8, {2, 3}}), ConfigResult::Ok);
    EXPECT_EQ(inspect({"Rescue", 1, 2, 64, 16, {0, 1}, -1, kRecovery}), ConfigResult::VolumeTableFull);
    harness_.reset();
    enginetest::resetImageStatics();

    bringUpBlank(4);
    ASSERT_EQ(create({"Rescue", 1, 2, 64, 0xFFFFFFFFu, {0, 1}, -1, kRecovery | kOnRequest | kMasterSecond}),
              ConfigResult::Ok);
    harness().settle(20'000'000);
    RaidDev* dev = engine().findRaidDev("Rescue");
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(dev->isRecoveryMirror());
    EXPECT_EQ(dev->vyxMasterSlot(), 1);
    ASSERT_NE(dev->volume->fsMgr, nullptr);
    EXPECT_GT(dev->volume->fsMgr->log->getPageCount(), 0);
    Disk* partner = dev->vyxMemberDisk(0);
    ASSERT_NE(partner, nullptr);
    EXPECT_EQ(partner->flags & kAsleep, kAsleep) << "the partner does not sleep";
    EXPECT_EQ(dev->volume->mirrorState, 2);
    EXPECT_EQ(dev->getVyxStatus().p, 1);
    EXPECT_EQ(dev->config->getVyxRoles(), 3u);
    // The only volume of the system.
    EXPECT_EQ(inspect({"Plain", 0, 1, 64, 8, {2, 3}}), ConfigResult::VolumeTableFull);

    // Found again as it was.
    restart(serials(4));
    dev = engine().findRaidDev("Rescue");
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(dev->isRecoveryMirror());
    EXPECT_EQ(dev->vyxMasterSlot(), 1);
    EXPECT_EQ(dev->getVyxStatus().p, 1);
    EXPECT_EQ(dev->volume->mirrorState, 2);
    EXPECT_FALSE(aborted());
}

// In continuous mode both sides stay in and the log stays empty.
TEST_F(CreateVolumeTest, ARecoveryVolumeInContinuousModeKeepsItsPartnerInStep) {
    bringUpBlank(2);
    ASSERT_EQ(create({"Rescue", 1, 2, 64, 32, {0, 1}, -1, 0x400}), ConfigResult::Ok);
    harness().settle(20'000'000);
    RaidDev* dev = engine().findRaidDev("Rescue");
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(dev->isRecoveryMirror());
    EXPECT_EQ(dev->vyxMasterSlot(), 0);
    EXPECT_EQ(dev->getVyxStatus().p, 0);
    EXPECT_EQ(dev->volume->mirrorStatePresent, 1);
    EXPECT_EQ(dev->volume->mirrorState, 0);
    EXPECT_EQ(dev->vyxMemberDisk(1)->flags & (DiskFlag::Offline | DiskFlag::Failed), 0u);
    EXPECT_FALSE(aborted());
}

class SourceDiskTest : public CreateVolumeTest {
protected:
    void SetUp() override {
        CreateVolumeTest::SetUp();
        gPartitions = PartitionAnswer{};
    }
    // The harness's services with a partition-table reader.
    void readPartitions() {
        gServicesWithPartitions = *host::installedServices();
        gServicesWithPartitions.readPartitionExtent = &answerPartitions;
        host::installServices(&gServicesWithPartitions);
    }
};

TEST_F(SourceDiskTest, AVolumeOverASourceDiskOfOneMibLessASectorIsRefused) {
    // Once the migration gap, the trailer and the reserved area are kept,
    // 2047 sectors are left of disk 0 (less than 1 MiB) and 2048 of disk 1.
    startEngine();
    for (ULONG64 left : {2047u, 2048u}) {
        enginetest::HarnessDiskConfig small;
        small.geometry = hbxhw::media::Geometry{512, left + 3840 + 264 + 417};
        harness().addDisk(small);
    }
    readPartitions();
    bringUp({"BLANK-0", "BLANK-1"});
    harness().runOnWorker([&] {
        for (const char* serial : {"BLANK-0", "BLANK-1"}) {
            Disk* disk = diskOf(serial);
            disk->flags = (disk->flags & ~DiskFlag::Passthru) | DiskFlag::Claimed;
        }
    });
    setRequest({"Small", 0, 1, 64, 0xFFFFFFFFu, {0}});
    setSource(0);
    EXPECT_EQ(request(kInspect), ConfigResult::NotEnoughSpace);
    EXPECT_EQ(cfgDiskOf(0)->array, nullptr);
    setRequest({"Small", 0, 1, 64, 0xFFFFFFFFu, {1}});
    setSource(1);
    EXPECT_EQ(request(kInspect), ConfigResult::Ok);
    EXPECT_EQ(cfg().scratchRaidDev()->sizeSectors, 2048u);
}

TEST_F(SourceDiskTest, APassThroughDiskBecomesAVolumeThatKeepsItsData) {
    bringUpBlank(2);
    readPartitions();
    gPartitions = PartitionAnswer{0, 1000, 2, 1};  // an MBR disk with data up to LBA 1000
    // Disk 0 stays the pass-through disk the host uses.
    harness().runOnWorker([&] {
        Disk* disk = diskOf("BLANK-0");
        disk->flags = (disk->flags & ~DiskFlag::Claimed) | DiskFlag::Passthru;
    });

    // Keeping the data in a layout of two members would be a migration.
    setRequest({"Two", 0, 1, 64, 0xFFFFFFFFu, {0, 1}});
    setSource(0);
    ASSERT_EQ(request(kInspect), ConfigResult::Ok);
    EXPECT_EQ(request(6, false), ConfigResult::NotEnoughResources);
    EXPECT_EQ(cfg().raidDevCount, 0u);

    setRequest({"Kept", 0, 1, 64, 0xFFFFFFFFu, {0}});
    setSource(0);
    ASSERT_EQ(request(kInspect), ConfigResult::Ok);
    ASSERT_EQ(request(6, false), ConfigResult::Ok);
    RaidDev* volume = engine().findRaidDev("Kept");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(cfg().createInProgress, 0);
    // The disk's own target went before the volume's came.
    bool retired = false;
    for (auto& r : harness().removals) retired |= r.kind == 1 && r.object == harness().disk(0).handle();
    EXPECT_TRUE(retired);
    EXPECT_EQ(liveTargetsOf(volume), 1u);
    EXPECT_EQ(diskOf("BLANK-0")->flags & (DiskFlag::Passthru | DiskFlag::Claimed), DiskFlag::Claimed);
    // All of the disk but the gap, the trailer and the reserved area.
    EXPECT_EQ(volume->capacity, readtest::kDiskSectors - 3840 - 264 - 417);

    // Not wiped: the data reads as it was.
    std::vector<uint8_t> head = readVolume(volume, kWipeBytes);
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0xA5; }));
    std::vector<UCHAR> image = checkedImage({0}, 1);
    ASSERT_FALSE(image.empty());
    const UCHAR* map = image.data() + MpbHdr::Size + MpbDisk::Size + MpbDev::Size + MpbVol::Size;
    EXPECT_EQ(mpbGet8(map, MpbMap::FlagByte), 1) << "the map holds a source disk's data";
    EXPECT_EQ(mpbGet64(map, MpbMap::FirstLbaLow, MpbMap::FirstLbaHigh), 0u);

    restart(serials(2));
    RaidDev* found = engine().findRaidDev("Kept");
    ASSERT_NE(found, nullptr);
    head = readVolume(found, kWipeBytes);
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0xA5; }));
}

// ---------------------------------------------------------------- the cache device volume

constexpr ULONG kCacheDeviceRequest = 0x4000;

class CacheDeviceTest : public CreateVolumeTest {
protected:
    // Blank disks claimed for RAID; those in `nvme` report the NVMe interface.
    void bringUpDrives(ULONG n, const std::vector<ULONG>& nvme) {
        bringUpBlank(n);
        harness().runOnWorker([&] {
            for (ULONG i : nvme) diskOf("BLANK-" + std::to_string(i))->security1 = 2;
            // What the platform's cache switch gives the engine.
            engine().initParms.cachingSupported = 1;
        });
    }
};

TEST_F(CacheDeviceTest, ACacheDeviceIsOneStripeOverNvmeDrivesAndTheEngineHasOne) {
    struct Case {
        const char* name;
        Request request;
        ConfigResult expected;
    };
    const Case cases[] = {
        {"a SATA drive among the members", {"Nvc", 0, 1, 128, 8, {0, 3}, -1, kCacheDeviceRequest},
         ConfigResult::IllegalDiskAction},
        {"a mirror", {"Nvc", 1, 2, 64, 8, {0, 1}, -1, kCacheDeviceRequest}, ConfigResult::InvalidRaidLevel},
        {"also a recovery mirror", {"Nvc", 0, 1, 128, 8, {0, 1}, -1, kCacheDeviceRequest | 0x400},
         ConfigResult::InvalidParameter},
        {"two NVMe drives", {"Nvc", 0, 1, 128, 8, {0, 1}, -1, kCacheDeviceRequest}, ConfigResult::Ok},
    };
    bringUpDrives(4, {0, 1, 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inspect(c.request), c.expected);
        // A refusal leaves no disk linked to the array it would have made.
        for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(cfgDiskOf(i)->array, nullptr);
    }
    harness().runOnWorker([&] { engine().initParms.cachingSupported = 0; });
    EXPECT_EQ(inspect({"Nvc", 0, 1, 128, 8, {0, 1}, -1, kCacheDeviceRequest}), ConfigResult::NvCacheNotPresent)
        << "a platform without the cache would refuse the volume at its next start";
    harness().runOnWorker([&] { engine().initParms.cachingSupported = 1; });
    ASSERT_EQ(create({"Nvc", 0, 1, 128, 8, {0, 1}, -1, kCacheDeviceRequest}), ConfigResult::Ok);
    EXPECT_EQ(inspect({"Nvc2", 0, 1, 128, 8, {2}, -1, kCacheDeviceRequest}), ConfigResult::NvCacheInUse)
        << "a second cache device";
    EXPECT_EQ(inspect({"Plain", 0, 1, 128, 8, {2, 3}}), ConfigResult::Ok) << "a plain volume on an NVMe drive";
}

TEST_F(CacheDeviceTest, ACacheDeviceVolumeIsHiddenStoredAndBecomesTheCachesDisk) {
    bringUpDrives(2, {0, 1});
    ASSERT_EQ(create({"Nvc", 0, 1, 128, 8, {0, 1}, -1, kCacheDeviceRequest}), ConfigResult::Ok);
    EXPECT_EQ(cfg().createInProgress, 0);
    RaidDev* device = engine().findNvCacheVolume();
    ASSERT_NE(device, nullptr);
    const CfgRaidDev* record = cfg().findCfgRaidDev("Nvc");
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->hidden()) << "the operating system never writes the cache device";
    EXPECT_EQ(record->flags & (CfgRaidDevFlag::WriteCacheMask | CfgRaidDevFlag::DefaultPair),
              CfgRaidDevFlag::WriteCacheMask);
    EXPECT_EQ(engine().findNvCachedRaidDev(), nullptr) << "nothing is accelerated by creating a device";

    // The cache reaches the device through a disk of the engine over the
    // volume's own I/O path, sized as the volume.
    const Disk* cacheDisk = engine().diskTable.firstOwnVolumeDisk();
    ASSERT_NE(cacheDisk, nullptr);
    EXPECT_EQ(cacheDisk->device, device->ioPath);
    EXPECT_EQ(cacheDisk->capacity, device->capacity);

    // The array's metadata names the volume a cache device.
    std::vector<UCHAR> image = checkedImage({0, 1}, 1);
    ASSERT_FALSE(image.empty());
    const UCHAR* entry = image.data() + MpbHdr::Size + MpbDisk::Size * 2;
    EXPECT_NE(mpbGet32(entry, MpbDev::Status) & MpbDev::StatusNvCacheVolume, 0u);
}

}  // namespace
