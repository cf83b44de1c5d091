/*
 * Builds arrays and volumes straight into the engine's tables, without reading metadata from
 * disks. The changes to engine state run on the worker; a return inside a lambda leaves only the
 * lambda, so a shortage shows up as a null result, which is checked and handed back. An array must
 * exist before its volume, since the volume's record is linked to it.
 */
#include "volume_iopath/IoPathFixture.h"

#include <new>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/MemoryMgr.h"

namespace enginetest {

CfgArray* VolumeTest::newArray(const char* name) {
    CfgArray* array = nullptr;
    onWorker([&] {
        RaidCfgMgr* cfg = engine_->raidCfgMgr;
        array = cfg->takeFreeArray();
        if (array == nullptr) return;
        cfg->activateArray(array);
        array->mpbMgr = nullptr;
        array->semaphore.arrayName = name;
    });
    EXPECT_NE(array, nullptr);
    return array;
}

RaidDev* VolumeTest::newVolume(CfgArray* array, const char* name) {
    RaidDev* raidDev = nullptr;
    onWorker([&] {
        RaidCfgMgr* cfg = engine_->raidCfgMgr;
        CfgRaidDev* config = cfg->raidDevTable[cfg->raidDevCount];
        if (config == nullptr) return;
        ++cfg->raidDevCount;
        config->setName(name);
        config->array = array;
        array->raidDevs[array->raidDevCount++] = config;

        LONG slot = 0;
        while (slot < static_cast<LONG>(kMaxRaidDevSlots) && engine_->raidDevs[slot] != nullptr) ++slot;
        if (slot == static_cast<LONG>(kMaxRaidDevSlots)) return;
        MemoryMgr* memory = engine_->memoryMgr;
        RaidDevMemoryBlock* block = memory->takeRaidDevBlock();
        if (block == nullptr) return;
        // The RaidDev is allocated and constructed between begin and end. The end comes before the
        // null check, so the block is closed after a failed allocation too.
        memory->beginRaidDevBlock(block, kRaidDevBlockPayloadBytes);
        void* place = MemoryMgr::memAlloc(engine_, sizeof(RaidDev));
        if (place != nullptr) {
            raidDev = new (place) RaidDev(engine_, slot, config);
        }
        memory->endRaidDevBlock();
        if (raidDev == nullptr) return;
        engine_->raidDevs[slot] = raidDev;
        // Kept at one past the highest used slot: filling slot 2 raises it from 2 to 3, while
        // filling a gap below leaves it.
        if (engine_->raidDevSlotsInUse <= slot) engine_->raidDevSlotsInUse = slot + 1;
    });
    EXPECT_NE(raidDev, nullptr);
    if (raidDev != nullptr) {
        EXPECT_NE(raidDev->ioPath, nullptr);
    }
    return raidDev;
}

}  // namespace enginetest
