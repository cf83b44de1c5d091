#include "PlatformFixture.h"
#include "nt/kernel.h"
#include "platform/QueuedSpinLock.h"

namespace platformtest {
namespace {

using QueuedSpinLockTest = PlatformTest;

TEST_F(QueuedSpinLockTest, AtPassiveRaisesAndRestores) {
    enterNormal();
    QueuedSpinLock lock;
    lock.init();
    {
        QueuedSpinLockGuard guard(&lock);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_EQ(lock.atDpcLevel, 0);
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Free again: a second holder gets it.
    KLOCK_QUEUE_HANDLE h;
    lock.acquire(&h);
    lock.release(&h);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(QueuedSpinLockTest, AtDispatchStaysAtDispatch) {
    enterNormal();
    QueuedSpinLock lock;
    lock.init();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        QueuedSpinLockGuard guard(&lock);
        EXPECT_EQ(lock.atDpcLevel, 1);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    }
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

// The flag lives in the lock: a holder that took it at DISPATCH_LEVEL and one
// that took it at PASSIVE_LEVEL, one after another, each release the right way.
TEST_F(QueuedSpinLockTest, HoldersOnDifferentLevelsReleaseTheirOwnWay) {
    enterNormal();
    QueuedSpinLock lock;
    lock.init();
    bool dpcRan = false;
    m().queueDpc(1, [&] {
        QueuedSpinLockGuard guard(&lock);
        EXPECT_EQ(lock.atDpcLevel, 1);
        dpcRan = true;
    });
    {
        QueuedSpinLockGuard guard(&lock);
        EXPECT_EQ(lock.atDpcLevel, 0);
    }
    m().runUntilIdle();
    EXPECT_TRUE(dpcRan);
    {
        QueuedSpinLockGuard guard(&lock);
        EXPECT_EQ(lock.atDpcLevel, 0);
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(QueuedSpinLockTest, CrashdumpTakesNoLock) {
    enterCrashdump();
    QueuedSpinLock lock;
    lock.init();
    KSPIN_LOCK before = lock.lock;
    {
        QueuedSpinLockGuard guard(&lock);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(lock.lock, before);
        QueuedSpinLockGuard again(&lock);  // would deadlock if it were taken
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
}  // namespace platformtest
