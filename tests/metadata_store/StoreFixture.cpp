/*
 * Builds a small array on harness drives and plays the part of the configuration that a metadata
 * manager normally asks about its array. Members are added first, then makeArray copies them into
 * the source, creates the manager and connects it to the engine's interval hook. During a store
 * the manager gets sizes, images, departing disks and error logs from the source, and the source
 * takes the written dirty state back. Tests then read the drives directly to see what arrived.
 */
#include "metadata_store/StoreFixture.h"

#include <algorithm>
#include <cstring>

#include "raid/engine/DiskTable.h"
#include "raid/engine/RaidQob.h"

namespace storetest {

namespace {

// The interval hook is a plain function that receives just the engine, so the manager to tick is
// kept here. makeArray sets it and TearDown clears it.
ArrayMpbMgr* gTickManager = nullptr;

void tickTestArray(RaidQob* engine) {
    if (gTickManager != nullptr) {
        gTickManager->storeMpbIntervalArray(engine->suspended != 0);
    }
}

}  // namespace

// ---------------------------------------------------------------- the test array

ULONG TestArraySource::imageSize() {
    // Blank records are enough because the size is wanted before any contents exist. The disk
    // count must match the one build uses, extra disks included.
    std::vector<MpbDiskRecord> disks(members.size() + extraDisks);
    std::vector<MpbRaidDevRecord> devs;
    for (auto& v : volumes) {
        devs.push_back(v.record);
    }
    MpbArrayRecord r{disks.data(), ULONG(disks.size()), devs.data(), ULONG(devs.size()), nullptr, 0, false, 0};
    return MpbBuilder::imageSizeFor(r);
}

MpbBuildResult TestArraySource::build(UCHAR* buffer, ULONG capacity, MpbLineage* lineage, ULONG tick) {
    ++builds;
    std::vector<MpbDiskRecord> disks;
    for (Disk* d : members) {
        MpbDiskRecord r{};
        // Cut to the field's length. The record starts zeroed, so a short serial is padded with
        // zeros, while one that fills the field has no terminator.
        std::memcpy(r.serial, d->serial, std::min<size_t>(std::strlen(d->serial), sizeof(r.serial)));
        r.capacity = d->capacity;
        r.scsiAddress = d->addressKey;
        r.flags = d->flags;
        disks.push_back(r);
    }
    for (ULONG i = 0; i < extraDisks; ++i) {
        // Gives the fillers addresses of their own: 0x1400 for the first, 0x1500 for the next.
        disks.push_back(testDisk("EXTRA", 1u << 20, 0x100 * (i + 20)));
    }
    std::vector<MpbRaidDevRecord> devs;
    for (auto& v : volumes) {
        MpbRaidDevRecord r = v.record;
        // Clean once nothing is written to it, as the runtime volume says.
        r.vol.dirty = v.writesUnreplied != 0 ? 1 : 0;
        devs.push_back(r);
    }
    MpbArrayRecord record{disks.data(), ULONG(disks.size()), devs.data(), ULONG(devs.size()), nullptr, 0, false, 0};
    MpbBuildResult result = MpbBuilder::buildArrayImage(buffer, capacity, record, lineage, tick);
    if (result.status == MpbBuildStatus::Ok && !volumes.empty()) {
        ErrorLog* logs[ErrorLogImage::MaxVolumes];
        // volumeLogs fills the array and returns how many slots it filled, so the unset slots
        // behind them are not read. This is skipped when the image failed to build or there is no
        // volume.
        log.buildImage(logs, volumeLogs(logs, ErrorLogImage::MaxVolumes));
    }
    return result;
}

Disk* TestArraySource::diskOfSerial(const UCHAR* serial) {
    for (Disk* d : members) {
        // Compares at most the field's length, since a serial that fills the field is not
        // terminated.
        if (std::strncmp(d->serial, reinterpret_cast<const char*>(serial), MpbDisk::SerialLength) == 0) {
            return d;
        }
    }
    return nullptr;
}

MpbMgr* TestArraySource::takeLeavingDisk(Disk** disk) {
    if (leaving.empty()) {
        *disk = nullptr;
        return nullptr;
    }
    // Copies the pair before the erase; a reference to the front element would not survive it.
    auto [d, m] = leaving.front();
    leaving.erase(leaving.begin());
    *disk = d;
    return m;
}

// Takes the dirty state from the image that was written, not from the current write count, which
// may have changed since the build. A volume that the image does not list keeps its old state.
void TestArraySource::storeCompleted(const UCHAR* image) {
    for (auto& v : volumes) {
        // One byte longer than the field and zeroed, so a name that fills the field is still
        // terminated.
        char name[MpbDev::NameLength + 1] = {};
        std::memcpy(name, v.record.name, MpbDev::NameLength);
        const UCHAR* entry = findMpbRaidDevByName(image, name);
        if (entry != nullptr) {
            v.dirtyStatus = static_cast<UCHAR>(mpbGet8(entry, MpbDev::Size + MpbVol::Dirty));
        }
    }
}

ULONG TestArraySource::volumeLogs(ErrorLog** logs, ULONG max) {
    ULONG n = 0;
    for (auto& v : volumes) {
        // Logs beyond the caller's array are left out, and the return value counts just those
        // placed.
        if (n < max) {
            logs[n++] = &v.log;
        }
    }
    return n;
}

ULONG64 TestArraySource::reservedAreaBase() {
    ULONG64 smallest = ~0ull;
    for (Disk* d : members) {
        // The smallest member decides, so the same sector number exists on the larger ones too.
        smallest = std::min<ULONG64>(smallest, d->capacity);
    }
    return smallest - 417;
}

bool TestArraySource::loadErrorLog() {
    ErrorLog* logs[ErrorLogImage::MaxVolumes];
    const ULONG n = volumeLogs(logs, ErrorLogImage::MaxVolumes);
    std::vector<ULONG> known;
    for (ULONG i = 0; i < n; ++i) {
        // Passes the owners of the present volumes, so loadUp can tell whose entries still have a
        // volume.
        known.push_back(logs[i]->owner());
    }
    bool dropped = false;
    return log.loadUp(logs, n, known.data(), ULONG(known.size()), &dropped);
}

// Leaves each volume exactly one entry, the marker with key 2. The shared log is emptied before
// the markers go in, as they would otherwise be lost with it.
void TestArraySource::resetErrorLogs() {
    log.freeAllEntries();
    for (auto& v : volumes) {
        v.log.clear();
        v.log.addEntry(kErrorLogMarkerCode, 0, 2, 0);
    }
}

MpbIntervalFindings TestArraySource::intervalTick(bool) {
    MpbIntervalFindings f{false, false, false};
    for (auto& v : volumes) {
        f.anyActive = f.anyActive || v.active;
        if (v.writesUnreplied == 0) {
            ++v.idleTicks;
        }
        // The limit must be exceeded, not just reached, and level 0 is left out because striping
        // has no redundancy to mark clean. idleTicks is not reset here when writes resume.
        if (v.idleTicks > kArrayIdleTicksBeforeClean && v.dirtyStatus != 0 && v.record.vol.maps[0].level > 0) {
            f.goingClean = true;
        }
    }
    return f;
}

// ---------------------------------------------------------------- fixture

void StoreTest::SetUp() {
    HarnessTest::SetUp();
    engine = &startEngine();
    // Ready: the engine's timer events run, the one-second tick among them.
    harness_->readyNotify();
    source.log.init(source.logBuffer.data());
}

void StoreTest::TearDown() {
    // Cleared before settle, so a tick that still runs finds no manager. The engine's hook is
    // removed as well, provided SetUp got as far as starting an engine.
    gTickManager = nullptr;
    if (engine != nullptr) {
        engine->storeMpbInterval = nullptr;
    }
    settle();
    HarnessTest::TearDown();
}

// Settles after the call, so when it returns the work it started has run as far as it can;
// requests held by a hook remain open.
void StoreTest::onWorker(std::function<void()> fn) {
    harness_->runOnWorker(std::move(fn));
    settle();
}

void StoreTest::addMembers(ULONG count, ULONG64 sectors) {
    for (ULONG i = 0; i < count; ++i) {
        enginetest::HarnessDiskConfig config;
        config.geometry = hbxhw::media::Geometry{512, sectors};
        auto& drive = harness_->addDisk(config);
        // Numbering starts at 0 in each call, so a second call in the same test would repeat
        // serials and targets.
        const std::string serial = "MEMBER-" + std::to_string(i);
        DeviceIdentity identity;
        // The copied serial brings no terminator, so the bytes after it have to be zero already.
        std::memset(&identity, 0, sizeof(identity));
        identity.device = drive.handle();
        identity.capacity = sectors;
        identity.maxTransfer = kDiskDefaultMaxTransfer;
        std::memcpy(identity.serial, serial.data(), serial.size());
        identity.target = static_cast<UCHAR>(i);
        identity.logicalBlockSize = 512;
        Disk* arrived = nullptr;
        harness_->runOnWorker([&] {
            Disk* slot = engine->diskTable.diskForArrival(serial.c_str(), identity.device, DiskFlag::ArrivalPhysical,
                                                          identity.capacity);
            if (slot != nullptr && slot->init(identity, identity.capacity, DiskFlag::ArrivalPhysical, 64)) {
                slot->flags |= DiskFlag::Configured;
                arrived = slot;
            }
        });
        // A fatal assertion leaves this function alone; the calling test goes on with fewer disks.
        ASSERT_NE(arrived, nullptr);
        disks.push_back(arrived);
    }
}

void StoreTest::makeArray(UCHAR level, ULONG64 perMember) {
    source.members = disks;
    const UCHAR members = static_cast<UCHAR>(disks.size());
    // Members' worth of data: with 1000 sectors on each of three disks, RAID 5 holds 2000, RAID 1
    // holds 1000 and RAID 0 holds 3000.
    const ULONG64 dataMembers = level == 1 ? 1 : level == 5 ? members - 1 : members;
    TestVolume volume;
    volume.record = testDev("Vol", perMember * dataMembers,
                            testMap(level, members, 128, perMember, level == 1 ? members : 1));
    source.volumes.push_back(volume);
    // Done on the vector's elements, after the push_back, because the local volume was copied and
    // its own log is not the one used.
    for (auto& v : source.volumes) {
        v.log.attach(&source.log, 0x000200);
    }
    // Sized before the manager is created, which gets a raw pointer into it; resizing it later
    // could move the memory.
    mpbBuffer.assign(kMpbBound, 0);
    mgr.emplace(engine, nullptr, mpbBuffer.data(), kMpbBound);
    mgr->setSource(&source);
    gTickManager = &*mgr;
    engine->storeMpbInterval = &tickTestArray;
}

std::vector<UCHAR> StoreTest::imageOn(ULONG member, bool medium) {
    auto& store = harness_->disk(member).store();
    const uint64_t n = store.capacity();
    std::vector<UCHAR> anchor(512);
    auto read = [&](uint64_t lba, uint64_t count, std::span<uint8_t> out) {
        if (medium) {
            store.peekMedium(lba, count, out);
        } else {
            store.read(lba, count, out);
        }
    };
    read(n - 2, 1, anchor);
    const ULONG size = mpbGet32(anchor.data(), MpbHdr::ImageSize);
    // Also covers a size of 0, as in an erased sector or one holding a bare signature.
    if (size <= 512) {
        return anchor;
    }
    // The size comes from the disk and may be garbage, so it is limited before memory is allocated
    // for it. The empty result is what verdictOn reports as corrupted.
    if (size > kMpbBound) {
        return {};
    }
    const ULONG sectors = mpbSectors(size);
    std::vector<UCHAR> image(sectors * 512);
    std::memcpy(image.data(), anchor.data(), 512);
    // The anchor holds the image's first sector and the rest lies just before it. With 3 sectors
    // on 1048576, the anchor is 1048574 and the other two are 1048572 and 1048573, in ascending
    // order.
    read(n - 1 - sectors, sectors - 1, std::span<uint8_t>(image.data() + 512, (sectors - 1) * 512));
    return image;
}

MpbVerdict StoreTest::verdictOn(ULONG member, MpbLayout* layout, bool medium) {
    std::vector<UCHAR> image = imageOn(member, medium);
    if (image.empty()) {
        return MpbVerdict::Corrupted;
    }
    MpbLayout local{};
    return MpbParser::parse(image.data(), ULONG(image.size()), kMpbBound, layout != nullptr ? layout : &local);
}

std::vector<enginetest::DiskIoRecord> StoreTest::metadataWrites() const {
    std::vector<enginetest::DiskIoRecord> out;
    for (const auto& r : harness_->diskIos()) {
        if (r.command == QobIoCmd::Write && r.originTag == kMpbWriteOrigin) {
            out.push_back(r);
        }
    }
    return out;
}

}  // namespace storetest
