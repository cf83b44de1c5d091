/*
 * Builds test volumes on simulated member disks and checks what parity operations leave on them.
 * One metadata image describing the volume is written to the disks, the engine is brought up on
 * them, and parity commands then run on the worker. Results are seen two ways: through host reads
 * on the volume, and straight from the member stores, which bypasses the engine. `perMember_` ties
 * these together: it bounds the filling, the parity scan and the write count, so it must hold the
 * shape's size before any of them runs.
 */
#include "ops_migration/MigrationFixture.h"

#include <cstring>

#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidMap.h"

namespace migrtest {

std::vector<std::string> MigrationTest::serials(int members) {
    std::vector<std::string> out;
    for (int i = 0; i < members; ++i) {
        out.push_back("MIGR-DISK-" + std::to_string(i));
    }
    return out;
}

// Level 1 counts one member's share, level 5 gives one share up to parity, and other levels use
// all. Three members of 4096 sectors at level 5 give 4096 * 2 = 8192.
ULONG64 MigrationTest::volumeSectors(const VolumeShape& shape) {
    const ULONG64 data = shape.level == 1 ? 1 : shape.level == 5 ? shape.members - 1 : shape.members;
    return shape.perMember * data;
}

void MigrationTest::writeVolumeImage(const VolumeShape& shape) {
    TestArray array;
    const std::vector<std::string> names = serials(shape.members);
    for (ULONG i = 0; i < names.size(); ++i) {
        array.disks.push_back(testDisk(names[i].c_str(), readtest::kDiskSectors, i << 8));
    }
    perMember_ = shape.perMember;
    MpbMapRecord map = testMap(shape.level, shape.members, shape.strip, shape.perMember, shape.level == 1 ? 2 : 1);
    map.state = shape.state;
    MpbRaidDevRecord dev = testDev(kVolume, volumeSectors(shape), map);
    if (shape.migrating) {
        dev.vol.migrationState = 1;
        dev.vol.migrationType = shape.migrationType;
        dev.vol.migrationUnit = shape.migrationUnit;
        // The second map copies the first, layout and all, so only the state differs between them.
        dev.vol.maps[1] = map;
        dev.vol.maps[1].state = shape.highState;
    }
    dev.vol.dirty = shape.dirty;
    array.devs.push_back(dev);
    const std::vector<UCHAR> bytes = image(array);
    ASSERT_FALSE(bytes.empty());
    for (ULONG i = 0; i < names.size(); ++i) {
        writeImage(i, bytes);
    }
}

// One generator runs on across the members, so their contents differ from each other, yet the same
// seed always reproduces them.
void MigrationTest::fillMembers(int members, uint64_t seed) {
    std::mt19937_64 random(seed);
    for (int m = 0; m < members; ++m) {
        std::vector<uint8_t> bytes(perMember_ * 512);
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        writeMemberSectors(m, 0, bytes);
    }
}

void MigrationTest::bringUpVolume(const VolumeShape& shape, uint64_t seed) {
    start(shape.members);
    // Set here as well as in writeVolumeImage, because fillMembers runs first and sizes its
    // buffers by it.
    perMember_ = shape.perMember;
    fillMembers(shape.members, seed);
    writeVolumeImage(shape);
    bringUp(serials(shape.members));
    ASSERT_NE(volume(), nullptr);
}

LONG MigrationTest::onWorker(const std::function<LONG()>& fn) {
    // Stays -99 if fn never ran, which keeps that case apart from the 0 and -1 the tests expect.
    LONG result = -99;
    harness().runOnWorker([&] { result = fn(); });
    return result;
}

LONG MigrationTest::initParity(ULONG64 unit) {
    return onWorker([&] { return engine().initParity(kVolume, unit); });
}

LONG MigrationTest::verifyParity(bool fix, ULONG64 unit) {
    return onWorker([&] { return engine().verifyParity(kVolume, fix, unit); });
}

LONG MigrationTest::disableParity() {
    return onWorker([&] { return engine().disableParity(kVolume); });
}

bool MigrationTest::waitMigrationEnd(int64_t limit100ns) {
    RaidDev* dev = volume();
    // The outcome is taken before settling, so a walk that ends only during settle still counts as
    // a timeout.
    const bool ended = m().runUntil([&] { return !dev->isMigrating(); }, limit100ns);
    harness().settle();
    return ended;
}

std::vector<uint8_t> MigrationTest::readVolume() {
    RaidDev* dev = volume();
    const ULONG64 blocks = dev->size;
    std::vector<uint8_t> out;
    for (ULONG64 lba = 0; lba < blocks; lba += 1024) {
        // The last read shrinks to what is left; 8192 blocks take eight full reads.
        const ULONG sectors = static_cast<ULONG>(std::min<ULONG64>(1024, blocks - lba));
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = lba;
        p.bytes = sectors * 512;
        p.buffer = maptest::flatBuffer(p.bytes, 0);
        runBatch(dev, batch);
        EXPECT_EQ(p.request.status, 0) << "read at " << lba;
        const std::vector<uint8_t> data = maptest::gather(p.buffer, p.bytes);
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

int MigrationTest::hostTrafficWhileMigrating(maptest::ReferenceVolume& model, uint64_t seed, int minimum) {
    std::mt19937_64 random(seed);
    RaidDev* dev = volume();
    const ULONG64 blocks = model.bytes.size() / 512;
    int batches = 0;
    // Runs on past the end of the migration until `minimum` is met. The cap of 400 bounds a walk
    // that doesn't finish, so the volume may still be migrating on return.
    while ((dev->isMigrating() || batches < minimum) && batches < 400) {
        maptest::IoBatch batch = maptest::planBatch(random, blocks, 8, 200);
        runBatch(dev, batch);
        maptest::checkBatch(batch, model, "while migrating");
        ++batches;
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    return batches;
}

std::vector<uint8_t> MigrationTest::memberSectors(int m, ULONG64 lba, ULONG64 count) {
    std::vector<uint8_t> out(count * 512);
    harness().disk(m).store().read(lba, count, out);
    return out;
}

void MigrationTest::writeMemberSectors(int m, ULONG64 lba, const std::vector<uint8_t>& bytes) {
    harness().disk(m).store().write(lba, bytes.size() / 512, bytes, true);
}

std::vector<ULONG64> MigrationTest::parityBadStrips(int members) {
    std::vector<ULONG64> bad;
    std::vector<std::vector<uint8_t>> share;
    for (int m = 0; m < members; ++m) {
        share.push_back(memberSectors(m, 0, perMember_));
    }
    const bool mirror = vol()->lowMap->level == 1;
    for (ULONG64 s = 0; s < perMember_; ++s) {
        bool good = true;
        if (mirror) {
            good = memcmp(&share[0][s * 512], &share[1][s * 512], 512) == 0;
        } else {
            // Parity is the XOR of the data, so all members together cancel to zero: 5 ^ 3 ^ 6 =
            // 0. Which member holds the parity doesn't matter.
            for (size_t b = 0; b < 512 && good; ++b) {
                uint8_t x = 0;
                for (int m = 0; m < members; ++m) {
                    x ^= share[m][s * 512 + b];
                }
                good = x == 0;
            }
        }
        // Rounds down to the strip piece: sector 300 gives 300 - 44 = 256. Sectors ascend, so
        // comparing with the last entry is enough to list each piece once.
        const ULONG64 first = s - s % kStrip;
        if (!good && (bad.empty() || bad.back() != first)) {
            bad.push_back(first);
        }
    }
    return bad;
}

void MigrationTest::parityPlace(ULONG64 lba, LONG* member, ULONG64* memberLba) {
    const RaidMap* map = vol()->lowMap;
    const ULONG64 a = lba % map->rowBlocks;
    // The division must come first, as it yields whole rows. With rowBlocks 768 and
    // memberRowBlocks 384, LBA 1000 leaves a = 232 and base = 384.
    const ULONG64 base = (lba / map->rowBlocks) * map->memberRowBlocks;
    ULONG64 offset = 0;
    map->mapCopy1(a, member, &offset);
    *memberLba = base + offset;
}

// `from` is a size of the I/O record noted earlier. A write counts by its first sector alone, so
// those starting beyond the share are left out.
size_t MigrationTest::dataWritesSince(size_t from) const {
    size_t count = 0;
    const auto& ios = const_cast<MigrationTest*>(this)->harness().diskIos();
    for (size_t i = from; i < ios.size(); ++i) {
        if (ios[i].command == QobIoCmd::Write && ios[i].lba < perMember_) {
            ++count;
        }
    }
    return count;
}

}  // namespace migrtest
