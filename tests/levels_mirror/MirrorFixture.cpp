/*
 * Builds mirror records, fills a mirror with seeded data and compares the member stores with a
 * reference model. A test makes a map from a record, calls fillVolume to bring map and model to
 * the same bytes, runs its own requests, and then calls checkCopies. That check asks the map where
 * each copy lies and reads the sector straight from the member's store, so it does not depend on
 * the read path under test.
 */
#include "levels_mirror/MirrorFixture.h"

#include <cstdio>

namespace mirrortest {

RaidMapRecord mirrorRecord(int members, int copies, ULONG stripBlocks, ULONG64 blocksPerMember, ULONG64 startLba,
                           int missing) {
    RaidMapRecord r = maptest::raid0Record(members, stripBlocks, blocksPerMember, startLba);
    r.level = 1;
    r.copies = copies;
    // Member 0 can be the missing one, so a negative number means that none is.
    if (missing >= 0) {
        r.memberFailed[missing] = 1;
    }
    return r;
}

// A failed ASSERT returns from this function only and leaves the model partly filled, so callers
// test HasFatalFailure() before they go on.
void MirrorTest::fillVolume(Raid1Map* map, maptest::ReferenceVolume& model, uint64_t seed) {
    const ULONG64 blocks = model.bytes.size() / 512;
    // One buffer's storage for every chunk, its bytes copied straight into
    // the model: a fresh megabyte twice per chunk cost more than the write.
    std::vector<uint8_t> storage;
    // A chunk is 2048 sectors, or 1 MiB, and the last one may be shorter: 5000 blocks go out as
    // 2048, 2048 and 904.
    for (ULONG64 lba = 0; lba < blocks; lba += 2048) {
        const ULONG sectors = static_cast<ULONG>(std::min<ULONG64>(2048, blocks - lba));
        HostBuffer data = maptest::fragmentedBuffer(sectors * 512, {65536, 4096, 1000}, seed + lba, std::move(storage));
        HostRequest write;
        submit(map, write, QobIoCmd::Write, lba, sectors * 512, &data);
        ASSERT_TRUE(write.done);
        ASSERT_EQ(write.status, 0) << "fill at " << lba << " detail " << write.detail;
        const ULONG moved = maptest::walkSgl(data.sgl(), model.bytes.data() + lba * 512, sectors * 512, false);
        // Whatever part of the chunk the walk did not move is zero in the model.
        std::fill(model.bytes.begin() + static_cast<ptrdiff_t>(lba * 512 + moved),
                  model.bytes.begin() + static_cast<ptrdiff_t>((lba + sectors) * 512), 0);
        storage = std::move(data.data);
    }
}

std::vector<uint8_t> MirrorTest::memberSector(LONG member, ULONG64 diskLba) {
    std::vector<uint8_t> sector(512);
    h->disk(static_cast<ULONG>(member)).store().read(diskLba, 1, sector);
    return sector;
}

void MirrorTest::checkCopies(const Raid1Map* map, const maptest::ReferenceVolume& model, ULONG64 startLba,
                             std::mt19937_64& random, ULONG maxStep) {
    const ULONG64 blocks = model.bytes.size() / 512;
    // The step is 1 to maxStep: 7 gives 1 + (0..6). With maxStep 1 every sector is visited and no
    // random number is drawn.
    for (ULONG64 v = 0; v < blocks; v += 1 + (maxStep > 1 ? random() % maxStep : 0)) {
        for (LONG copy = 0; copy < map->copies; ++copy) {
            LONG member = 0;
            ULONG64 memberLba = 0;
            map->mapCopy(v, copy, &member, &memberLba);
            if (!map->memberPresent(member)) {
                continue;
            }
            // mapCopy counts from the start of the map's area on the member, so startLba is added
            // to get the disk's own LBA.
            const std::vector<uint8_t> sector = memberSector(member, startLba + memberLba);
            ASSERT_TRUE(
                std::equal(sector.begin(), sector.end(), model.bytes.begin() + static_cast<ptrdiff_t>(v * 512)))
                << "volume LBA " << v << ", copy " << copy << " on member " << member << " at " << memberLba;
        }
    }
}

HostRequest MirrorTest::io(RaidMap* map, UCHAR command, ULONG64 lba, HostBuffer& buffer, ULONG bytes) {
    HostRequest request;
    submit(map, request, command, lba, bytes, &buffer);
    return request;
}

}  // namespace mirrortest
