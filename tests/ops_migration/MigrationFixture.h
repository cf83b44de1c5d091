// The migration engine on the whole engine: member disks carrying metadata
// of one volume (any level, any map state, optionally a stored migration),
// the engine brought up as the port layer does it, host requests on the
// volume's path while a migration walks it, and the member stores read
// directly to see what the walk left on them.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidVol.h"

namespace migrtest {

// Sectors each member gives the volume, and its strip.
constexpr ULONG64 kPerMember = 4096;
constexpr USHORT kStrip = 128;
constexpr const char* kVolume = "Vol0";

struct VolumeShape {
    UCHAR level = 5;
    UCHAR members = 3;
    UCHAR state = 0;  // of the first map
    USHORT strip = kStrip;
    // A stored migration: maps[1] is the first map with `highState`.
    bool migrating = false;
    UCHAR migrationType = 0;
    ULONG64 migrationUnit = 0;
    UCHAR highState = 1;
    UCHAR dirty = 0;
    // Sectors each member gives the volume.
    ULONG64 perMember = kPerMember;
};

class MigrationTest : public e2etest::E2eTest {
protected:
    static std::vector<std::string> serials(int members);
    // Sectors each member gives the volume last written (writeVolumeImage).
    ULONG64 perMember() const { return perMember_; }
    // Data sectors of the volume.
    static ULONG64 volumeSectors(const VolumeShape& shape);

    // The engine with one disk a member; the volume's metadata on them and
    // seeded random bytes in every member's share (so nothing in it is
    // parity); then up.
    void bringUpVolume(const VolumeShape& shape, uint64_t seed = 7);
    // The volume's metadata only (the disks keep what they hold).
    void writeVolumeImage(const VolumeShape& shape);
    void fillMembers(int members, uint64_t seed);

    RaidDev* volume() { return engine().findRaidDev(kVolume); }
    RaidVol* vol() { return volume()->volume; }

    // Runs on the worker and returns what fn returned.
    LONG onWorker(const std::function<LONG()>& fn);
    LONG initParity(ULONG64 unit = 0);
    LONG verifyParity(bool fix, ULONG64 unit = 0);
    LONG disableParity();

    // Lets the machine run until the volume no longer migrates.
    bool waitMigrationEnd(int64_t limit100ns = 600 * 10'000'000LL);
    // The whole volume through host reads.
    std::vector<uint8_t> readVolume();
    // Host batches (writes and reads) checked against the model while the
    // volume migrates; at least `minimum` batches.
    int hostTrafficWhileMigrating(maptest::ReferenceVolume& model, uint64_t seed, int minimum = 1);

    // Sectors [lba, lba + count) of member `m`'s store.
    std::vector<uint8_t> memberSectors(int m, ULONG64 lba, ULONG64 count);
    void writeMemberSectors(int m, ULONG64 lba, const std::vector<uint8_t>& bytes);
    // Member offsets of the volume's share where the XOR over all members
    // is not zero (parity levels), or where copies 0 and 1 differ (a
    // two-member mirror): the first sector of each bad strip piece.
    std::vector<ULONG64> parityBadStrips(int members);
    // The parity member and member sector of a volume LBA (its row's parity).
    void parityPlace(ULONG64 lba, LONG* member, ULONG64* memberLba);

    // Writes member disks took inside the volume's share since `from`
    // (disk I/O record index).
    size_t dataWritesSince(size_t from) const;

private:
    ULONG64 perMember_ = kPerMember;
};

}  // namespace migrtest
