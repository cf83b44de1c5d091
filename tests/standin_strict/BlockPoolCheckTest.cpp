// The driver's own block pools in their checked mode (every checked build): a
// block returned twice or not of the pool, a pool destroyed with blocks still
// out, a block returned with a queued DPC or a held spin lock inside; each
// stops the machine naming the pool, the block and who returned it. A free
// block is poisoned for the sanitizer, so a late write stops at once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../platform/PlatformFixture.h"
#include "nt/kernel.h"
#include "os/kernel/ArenaPoison.h"
#include "platform/BlockPool.h"
#include "tests/standin_strict/ViolationCheck.h"

namespace {

using hbxos::Machine;

// One row of the table below: run breaks one rule on a fresh pool of 96-byte blocks, and kind and
// texts are what the resulting violation is matched against.
struct Probe {
    const char* name;
    std::function<void(BlockPool&)> run;
    const char* kind;
    std::vector<std::string> texts;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the object's
// raw bytes.
void PrintTo(const Probe& p, std::ostream* os) { *os << p.name; }

class CheckedBlockPool : public ::testing::TestWithParam<Probe> {};

// Gives KeInitializeDpc a routine; the probe needs the DPC queued, not run.
void noDpc(KDPC*, PVOID, PVOID, PVOID) {}

TEST_P(CheckedBlockPool, StopsTheMachineNamingThePoolAndTheBlock) {
    const Probe& p = GetParam();
    Machine machine;
    platformtest::resetDriverGlobals();
    platformtest::enterNormal();
    PoolOwner owner{0, machine.createAdapter(64)};
    // The pool sits in memory from the machine and no constructor runs on it, so init has to come
    // before any other use.
    auto* pool = static_cast<BlockPool*>(machine.allocateBuffer(sizeof(BlockPool)));
    pool->init(&owner, 96, 4, 3);
    ASSERT_NE(pool->checked, 0) << "tests run checked builds";
    // The result is not looked at, since each probe is meant to stop the machine; the next line
    // checks that it did.
    machine.runGuarded([&] { p.run(*pool); });
    stricttest::expectStoppedBy(machine, p.kind, p.texts);
    platformtest::resetDriverGlobals();
}

const Probe kProbes[] = {
    {"BlockReturnedTwice",
     [](BlockPool& pool) {
         void* a = pool.alloc();
         void* b = pool.alloc();
         pool.free(a);
         pool.free(b);
         // b came back in between, so a is no longer the latest block returned and the check has
         // to recognise an older one.
         pool.free(a);
     },
     "block pool",
     {"of 96 bytes of the driver's block pool", "(byte +0x0 of buffer", "returned by BlockPool::free at", "from ",
      "was already free (returned twice)"}},
    {"BlockNotOfThePool",
     [](BlockPool& pool) { pool.free(static_cast<UCHAR*>(pool.alloc()) + 8); },
     "block pool", {"is not a block of that pool"}},
    {"PoolDestroyedWithABlockOut",
     [](BlockPool& pool) {
         // Two blocks are taken and one comes back, so destroy must report 1 still in use, not 2.
         pool.free(pool.alloc());
         pool.alloc();
         pool.destroy();
     },
     "block pool", {"of 96-byte blocks was destroyed by BlockPool::destroy at", "with 1 of its blocks still in use"}},
    {"BlockReturnedWithAQueuedDpc",
     [](BlockPool& pool) {
         auto* dpc = static_cast<KDPC*>(pool.alloc());
         KeInitializeDpc(dpc, noDpc, nullptr);
         KIRQL old;
         // At DISPATCH_LEVEL the DPC cannot run on this processor, so it is still queued when its
         // block is returned. The level is never lowered because free should not come back.
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         KeInsertQueueDpc(dpc, nullptr, nullptr);
         pool.free(dpc);
     },
     "dpc", {"of the driver's block pool", "returned with dpc#", "still queued"}},
    {"BlockReturnedWithItsSpinLockHeld",
     [](BlockPool& pool) {
         auto* block = static_cast<UCHAR*>(pool.alloc());
         // Sixteen bytes in, so the held lock has to be found inside the block and not just at its
         // start.
         auto* lock = reinterpret_cast<KSPIN_LOCK*>(block + 16);
         KeInitializeSpinLock(lock);
         KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
         (void)old;
         pool.free(block);
     },
     "spinlock", {"of the driver's block pool", "returned with spin lock", "held (taken by KeAcquireSpinLockRaiseToDpc"}},
};

// The probe names become test names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Probes, CheckedBlockPool, ::testing::ValuesIn(kProbes),
                         [](const auto& info) { return std::string(info.param.name); });

class CheckedBlockPoolUse : public platformtest::PlatformTest {};

TEST_F(CheckedBlockPoolUse, BlocksGoRoundAndThePoolEndsCleanWhenAllCameBack) {
    platformtest::enterNormal();
    PoolOwner owner{0, machine.createAdapter(64)};
    BlockPool pool{};
    pool.init(&owner, 8, 2, 3);  // blocks too small for the free mark: the list is walked
    std::vector<void*> out;
    // Later rounds would show 80 and then 120 blocks out if returns were not counted.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40; ++i) out.push_back(pool.alloc());
        EXPECT_EQ(pool.blocksOut, 40u);
        for (void* b : out) pool.free(b);
        // Without this the next round would return the earlier pointers a second time.
        out.clear();
    }
    EXPECT_EQ(pool.blocksOut, 0u);
    pool.destroy();
    EXPECT_FALSE(machine.stopped());
}

#if HBX_ARENA_ASAN
using CheckedBlockPoolDeathTest = ::testing::Test;

void writeIntoAReturnedBlock() {
    Machine machine;
    platformtest::resetDriverGlobals();
    platformtest::enterNormal();
    PoolOwner owner{0, machine.createAdapter(64)};
    BlockPool pool{};
    pool.init(&owner, 64, 4, 3);
    // Volatile keeps the compiler from dropping the store below as dead.
    auto* block = static_cast<volatile UCHAR*>(pool.alloc());
    pool.free(const_cast<UCHAR*>(block));
    // Byte 40 lies inside the 64-byte block, so only its having been returned makes the write
    // wrong.
    block[40] = 1;
}

TEST_F(CheckedBlockPoolDeathTest, AWriteIntoAReturnedBlockStopsAtOnce) {
    // This style starts the test program afresh for the dying child instead of continuing from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(writeIntoAReturnedBlock(), "hbxos: \\[pool\\] the access above is to byte \\+0x.* of pool block .* tag 'pool'");
}
#endif

}  // namespace
