// Units and volumes are taken out of their maps by discovery and construction
// while unit control, runtime power and the shim's pause and resume use them
// on other processors. A unit or volume found by a lookup must stay whole
// until its user is done: its block goes back to the pool, whose free link
// overwrites its first bytes, only after the last user.
//
// The blocks on the pool's free list are poisoned for ASan (all but the link)
// between the remover's steps, so a use of a freed unit or volume is reported
// as a use-after-poison instead of passing unseen inside the pool's chunk.
#include <sanitizer/asan_interface.h>

#include "tests/volport/VolPortFixture.h"

namespace {

using namespace volporttest;

class VolumeLifetimeTest : public VolPortTest {
protected:
    // Every block on the pool's free list, its link left readable for the pool.
    static void poisonFreeBlocks(BlockPool& pool, bool poison) {
        for (void* block = pool.freeList; block != nullptr;) {
            UCHAR* bytes = static_cast<UCHAR*>(block);
            if (poison) {
                ASAN_POISON_MEMORY_REGION(bytes + sizeof(void*), pool.blockSize - sizeof(void*));
            } else {
                ASAN_UNPOISON_MEMORY_REGION(bytes + sizeof(void*), pool.blockSize - sizeof(void*));
            }
            std::memcpy(&block, bytes, sizeof(block));
        }
    }

    static bool onFreeList(BlockPool& pool, void* wanted) {
        for (void* block = pool.freeList; block != nullptr; std::memcpy(&block, block, sizeof(block))) {
            if (block == wanted) return true;
        }
        return false;
    }

    static size_t freeBlocks(BlockPool& pool) {
        size_t n = 0;
        for (void* block = pool.freeList; block != nullptr; std::memcpy(&block, block, sizeof(block))) ++n;
        return n;
    }
};

TEST_F(VolumeLifetimeTest, AUnitAndItsVolumeStayWholeWhileTheShimAndUnitControlUseThem) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    void* lower = scripted::script().lowerExtension;
    const UnitAddressKey key = UnitAddressKey::make(0, 1, 0);
    BlockPool& pool = vp->unitPool;

    // Discovery's part, on a thread of its own: the unit goes, the volumes are
    // built without it, the unit comes back and its volume with it.
    constexpr unsigned kCycles = 40;
    unsigned heldAtRemoval = 0;  // removals after which a user still held the unit or its volume
    bool removerDone = false;
    machine.startThread([&] {
        for (unsigned i = 0; i < kCycles; ++i) {
            poisonFreeBlocks(pool, false);
            void* volume = vp->findVolume(key).get();
            void* unitBefore = vp->findUnit(key).get();
            vp->removeUnit(key.path, key.target, key.lun);
            vp->constructVolumes();
            if (!onFreeList(pool, volume) || !onFreeList(pool, unitBefore)) ++heldAtRemoval;
            poisonFreeBlocks(pool, true);
            LARGE_INTEGER tick;
            KeQueryTickCount(&tick);  // a scheduling point while the unit is gone

            poisonFreeBlocks(pool, false);
            volport::PhysicalUnit* unit = vp->createUnit(key);
            ASSERT_NE(unit, nullptr);
            unit->kind = volport::PhysicalUnit::KindPassthrough;
            unit->capacity = 2048;
            unit->logicalBlockSize = 512;
            vp->constructVolumes();
            poisonFreeBlocks(pool, true);
            KeQueryTickCount(&tick);
        }
        poisonFreeBlocks(pool, false);
        removerDone = true;
    });

    // The users, on other threads until the remover is done: the shim's pause
    // and resume as the layer below calls them, StorPort's unit control and
    // the layer below's runtime-power registration of the unit.
    STOR_ADDRESS_BTL8 address = makeBtl8Address(key.path, key.target, key.lun);
    unsigned usersDone = 0;
    unsigned uses = 0;
    for (unsigned user = 0; user < 4; ++user) {
        machine.startThread([&, user] {
            for (unsigned i = 0; !removerDone; ++i) {
                switch (user) {
                case 0:
                    volPortPauseDevice(lower, key.path, key.target, key.lun, 60);
                    volPortResumeDevice(lower, key.path, key.target, key.lun);
                    break;
                case 1: {
                    STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 0,
                                                  (i & 1) != 0 ? StorPowerDeviceD3 : StorPowerDeviceD0};
                    volport::VolPortUnitControl(vp, ScsiUnitPower, &power);
                    break;
                }
                case 2: {
                    STOR_POFX_DEVICE device{};
                    BOOLEAN d3Cold = 0;
                    volPortInitializePoFxPower(lower, reinterpret_cast<STOR_ADDRESS*>(&address), &device, &d3Cold);
                    break;
                }
                default:
                    volPortSetDeviceQueueDepth(lower, key.path, key.target, key.lun, 16 + (i & 7));
                    break;
                }
                ++uses;
                LARGE_INTEGER tick;
                KeQueryTickCount(&tick);
            }
            ++usersDone;
        });
    }
    ASSERT_TRUE(machine.runUntil([&] { return removerDone && usersDone == 4; }, 600 * 10'000'000ll));
    EXPECT_GT(uses, kCycles);
    // The users were in the middle of their work at some removals: the unit or
    // its volume outlived the removal and went with its last user.
    EXPECT_GT(heldAtRemoval, 0u);
    poisonFreeBlocks(pool, false);
    // The last cycle left the unit and its volume in place, each once.
    EXPECT_EQ(vp->unitMap.count, 1u);
    EXPECT_EQ(vp->volumeMap.count, 1u);
    EXPECT_NE(vp->findVolume(key), nullptr);
    EXPECT_EQ(pool.totalBlocks - freeBlocks(pool), 2u) << "every unit and volume that went gave its block back";
    removeAdapter(a);
}

}  // namespace
