// The accelerated volume's copy cut by a power loss at every command it sends:
// the drives keep only what a flush made durable, and the next start resumes
// the copy from the position the records kept, never from a position whose
// blocks the destination lost, and past the region's start once the copy has
// stored its progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "os/firmware/Firmware.h"
#include "tests/volport/AcceleratedPairFixture.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/ConcatenationMetadata.h"
#include "volport/ConcatenationVolume.h"
#include "volport/VolPortIoctl.h"

namespace {

using namespace volporttest;
using volport::ConcatenationVolume;

constexpr uint64_t kFastBlocks = 4096;
constexpr uint64_t kSlowBlocks = 8192;
constexpr uint64_t kSlowUsable = (kSlowBlocks - 8) & ~15ull;
constexpr uint64_t kStart = 2048;
constexpr uint64_t kLength = 4000;  // sixteen chunks of 256 blocks
constexpr UCHAR kFast = 1, kSlow = 2;

void putLe(std::vector<uint8_t>& r, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A record of a volume with the given position and direction, laid out byte by byte.
std::vector<uint8_t> record(uint64_t position, uint32_t direction) {
    std::vector<uint8_t> r(4096, 0);
    std::memcpy(r.data(), "VolPort", 8);
    putLe(r, 8, 4, 4);
    std::memcpy(r.data() + 12, "FAST-1", 6);
    std::memcpy(r.data() + 53, "SLOW-2", 6);
    putLe(r, 96, position, 8);
    putLe(r, 104, kStart, 8);
    putLe(r, 112, kStart, 8);
    putLe(r, 120, kLength, 8);
    putLe(r, 128, 2, 4);  // the region copied to the fast unit
    putLe(r, 132, 2, 4);  // accelerated layout
    putLe(r, 140, direction, 4);
    putLe(r, 144, 1, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 404; ++i) sum += r[i];
    putLe(r, 404, sum, 4);
    return r;
}

// Each unit's write cache: answered writes stay volatile until a flush of that unit.
struct VolatileCaches {
    std::map<UCHAR, std::vector<uint8_t>> durable;
    std::map<UCHAR, std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> pending;

    void answered(SCSI_REQUEST_BLOCK* srb, const std::vector<uint8_t>& ram) {
        const UCHAR op = srb->Cdb[0];
        if (op == SCSIOP_WRITE || op == SCSIOP_WRITE16) {
            const uint64_t lba = getCdbLogicalBlockAddress(srb);
            const uint64_t blocks = getCdbTransferLength(srb);
            pending[srb->TargetId].emplace_back(
                lba, std::vector<uint8_t>(ram.begin() + lba * 512, ram.begin() + (lba + blocks) * 512));
        } else if (op == SCSIOP_SYNCHRONIZE_CACHE || op == SCSIOP_SYNCHRONIZE_CACHE16) {
            for (const auto& [lba, bytes] : pending[srb->TargetId]) {
                std::copy(bytes.begin(), bytes.end(), durable[srb->TargetId].begin() + lba * 512);
            }
            pending[srb->TargetId].clear();
        }
    }
};

struct Cut {
    uint32_t direction;  // 1 the region copied to the fast unit, 2 back to the slow one
    unsigned afterCommand;  // the power goes as the copy's n-th command is answered
};

class AcceleratedCopyCheckpointTest : public AcceleratedPairTest {
protected:
    static uint64_t positionOnDisk(UCHAR target) {
        return volport::readU64(block(target, recordLba(target)), volport::md::kMigrationPosition);
    }
    static uint32_t generationOnDisk(UCHAR target) {
        return volport::readU32(block(target, recordLba(target)), volport::md::kGeneration);
    }

    void waitForMigration(StorPortAdapter& a) {
        VolPort* vp = port(a);
        machine.runUntil([&] { return !vp->migration.running(); }, 60'000 * 10'000LL);
        settle(a);
        machine.runUntilIdle(1'000 * 10'000LL);
    }

    void disable(StorPortAdapter& a) {
        Srb s(machine, 28);
        auto* h = reinterpret_cast<SRB_IO_CONTROL*>(s.buffer);
        h->HeaderLength = 28;
        std::memcpy(h->Signature, "TavixVlp", 8);
        h->ControlCode = volport::vlp::kDisable;
        h->Timeout = 30;
        s.srb->Function = SRB_FUNCTION_IO_CONTROL;
        s.srb->TimeOutValue = 30;
        a.submitAndWait(s.srb);
        ASSERT_EQ(h->ReturnCode, 0u);
    }
};

TEST_F(AcceleratedCopyCheckpointTest, ACopyCutAtAnyCommandResumesFromItsLastDurablePositionWithTheDataWhole) {
    std::vector<Cut> cuts;
    for (uint32_t direction : {1u, 2u}) {
        for (unsigned n = 1; n <= 80; n += 3) cuts.push_back({direction, n});
    }
    unsigned resumedPastTheStart[3] = {};
    for (const Cut& c : cuts) {
        SCOPED_TRACE("direction " + std::to_string(c.direction) + ", cut at command " + std::to_string(c.afterCommand));
        scripted::script() = scripted::Script{};
        add(kFast, "FAST-1", kFastBlocks, 0x0911);
        add(kSlow, "SLOW-2", kSlowBlocks, 0x0912);
        // What the host sees: the slow unit's blocks; in direction 2 the fast unit holds the region.
        for (uint64_t lba = 0; lba < kSlowUsable; ++lba) {
            std::memset(block(kSlow, lba), static_cast<int>(lba * 13 + c.afterCommand), 512);
        }
        const std::vector<uint8_t> flat(block(kSlow, 0), block(kSlow, kSlowUsable));
        if (c.direction == 2) {
            std::memcpy(block(kFast, 0), block(kSlow, kStart), kLength * 512);
            // Blocks the slow unit holds under the region are stale while the fast unit holds it.
            std::memset(block(kSlow, kStart), 0xEE, kLength * 512);
        }
        const uint64_t startAt = c.direction == 1 ? kStart : kStart + kLength;
        putRecord(kFast, record(startAt, 1));
        putRecord(kSlow, record(startAt, 1));

        VolatileCaches caches;
        caches.durable[kFast] = unit(kFast).ram;
        caches.durable[kSlow] = unit(kSlow).ram;
        bool counting = c.direction == 1, cut = false;
        unsigned commands = 0;
        scripted::script().onAnswered = [&](SCSI_REQUEST_BLOCK* srb) {
            if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI || cut || srb->Lun != 0 ||
                (srb->TargetId != kFast && srb->TargetId != kSlow)) {
                return;
            }
            caches.answered(srb, unit(srb->TargetId).ram);
            if (counting && ++commands == c.afterCommand) {
                cut = true;
                for (auto& [key, u] : scripted::script().units) u.mode = scripted::Mode::NotPowered;
            }
        };
        StorPortAdapter* a = &startAdapter();
        if (c.direction == 2) {
            waitForMigration(*a);  // nothing to copy: the record says the region is in place
            ASSERT_NE(port(*a)->accelerated(), nullptr);
            counting = true;
            disable(*a);
        }
        machine.runUntil([&] { return cut || !port(*a)->migration.running(); }, 60'000 * 10'000LL);
        machine.runUntilIdle(2'000 * 10'000LL);
        removeAdapter(*a);
        if (!cut) {
            continue;  // the copy ended before this command
        }

        // The power comes back: each unit holds what it flushed.
        for (UCHAR t : {kFast, kSlow}) {
            unit(t).ram = caches.durable[t];
            unit(t).mode = scripted::Mode::Ram;
        }
        const uint64_t kept = generationOnDisk(kFast) >= generationOnDisk(kSlow) ? positionOnDisk(kFast)
                                                                                  : positionOnDisk(kSlow);
        scripted::script().onAnswered = nullptr;
        scripted::script().calls.clear();
        a = &startAdapter();
        waitForMigration(*a);
        // The first chunk the copy reads after the start lies at the position the records kept.
        const UCHAR source = c.direction == 1 ? kSlow : kFast;
        uint64_t firstRead = UINT64_MAX;
        uint32_t firstBlocks = 0;
        for (const scripted::Call& call : scripted::script().calls) {
            if (call.target == source && call.cdb0 == SCSIOP_READ && call.function == SRB_FUNCTION_EXECUTE_SCSI &&
                call.lba + call.blocks <= (c.direction == 1 ? kSlowUsable : kLength)) {
                firstRead = call.lba;
                firstBlocks = call.blocks;
                break;
            }
        }
        if (c.direction == 1 && kept != kStart + kLength) {
            EXPECT_EQ(firstRead, kept);
        } else if (c.direction == 2 && kept != kStart && kept != kStart + kLength) {
            EXPECT_EQ(firstRead + firstBlocks, kept - kStart);
        }
        if (c.direction == 1 ? kept > kStart : kept < kStart + kLength) ++resumedPastTheStart[c.direction];

        // Whatever was kept, the host reads what it had.
        // Where the host finds its data: the volume, the slow unit carrying it on, or, once the
        // records are gone, the slow unit as the plain disk it was.
        hbxos::UnitAddress at{0, kSlow, 0};
        if (ConcatenationVolume* v = port(*a)->accelerated()) {
            at = {v->key.path, v->key.target, v->key.lun};
        } else if (port(*a)->findVolume(UnitAddressKey::make(0, 0, 0)) != nullptr) {
            at = {0, 0, 0};
        }
        hbxos::ClassDisk disk(*a, at);
        ASSERT_TRUE(disk.start());
        std::vector<uint8_t> all(kSlowUsable * 512);
        ASSERT_TRUE(disk.read(0, all.data(), static_cast<uint32_t>(all.size())));
        for (uint64_t lba = 0; lba < kSlowUsable; ++lba) {
            ASSERT_EQ(std::memcmp(&all[lba * 512], &flat[lba * 512], 512), 0) << "block " << lba << ", kept " << kept;
        }
        removeAdapter(*a);
    }
    // The copy stores its progress as it goes: most cuts resume past where the copy began.
    EXPECT_GT(resumedPastTheStart[1], 15u);
    EXPECT_GT(resumedPastTheStart[2], 15u);
}

// The adapter goes while the fast unit holds the flush a checkpoint waits for: the removal does
// not wait for it, nothing of the copy is left behind, and the next start carries the copy on
// from the records to a whole copy.
TEST_F(AcceleratedCopyCheckpointTest, TheAdapterGoesWhileTheCheckpointsFlushIsHeld) {
    for (bool completeHeld : {false, true}) {
        SCOPED_TRACE(completeHeld ? "completed late" : "dropped");
        scripted::script() = scripted::Script{};
        add(kFast, "FAST-1", kFastBlocks, 0x0911);
        add(kSlow, "SLOW-2", kSlowBlocks, 0x0912);
        for (uint64_t lba = 0; lba < kSlowUsable; ++lba) std::memset(block(kSlow, lba), static_cast<int>(lba * 3), 512);
        putRecord(kFast, record(kStart, 1));
        putRecord(kSlow, record(kStart, 1));
        scripted::Script& s = scripted::script();
        s.completeHeldOnRemoval = completeHeld;
        s.onStart = [](SCSI_REQUEST_BLOCK* srb) {
            if (srb->TargetId == kFast && srb->Function == SRB_FUNCTION_EXECUTE_SCSI &&
                srb->Cdb[0] == SCSIOP_SYNCHRONIZE_CACHE) {
                unit(kFast).mode = scripted::Mode::Never;
            }
        };
        StorPortAdapter& a = startAdapter();
        VolPort* vp = port(a);
        machine.runUntil([&] { return !s.held.empty(); }, 10 * 10'000'000LL);
        ASSERT_FALSE(s.held.empty());
        ASSERT_TRUE(vp->migration.running());
        // The extension is freed with the removal: its count is read just before.
        ULONG destroyed = 0;
        a.beforeExtensionFreed = [&destroyed](void* freed) { destroyed = static_cast<VolPort*>(freed)->destroyCount; };
        removeAdapter(a);
        EXPECT_EQ(destroyed, 1u);
        machine.runUntil([] { return false; }, 2 * 10'000'000LL);
        EXPECT_TRUE(machine.checkLeaks().empty());

        s.onStart = nullptr;
        s.held.clear();
        unit(kFast).mode = scripted::Mode::Ram;
        StorPortAdapter& again = startAdapter();
        waitForMigration(again);
        ASSERT_NE(port(again)->accelerated(), nullptr);
        EXPECT_EQ(port(again)->accelerated()->position, kStart + kLength);
        EXPECT_EQ(std::memcmp(block(kFast, 0), block(kSlow, kStart), kLength * 512), 0);
        removeAdapter(again);
    }
}

}  // namespace
