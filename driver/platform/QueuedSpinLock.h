// The one lock type of the driver: an in-stack queued spin lock that remembers
// how its holder took it, so the release can match without the caller's help.
// The crash-dump instance runs on one processor and takes no locks at all.
#pragma once

#include "nt/kernel.h"
#include "platform/DriverGlobals.h"

struct QueuedSpinLock {
    KSPIN_LOCK lock;
    UCHAR atDpcLevel;  // how the current holder acquired it

    void init() {
        KeInitializeSpinLock(&lock);
        atDpcLevel = 0;
    }

    void acquire(KLOCK_QUEUE_HANDLE* handle) {
        if (isCrashdumpMode()) {
            return;
        }
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
            KeAcquireInStackQueuedSpinLock(&lock, handle);
            atDpcLevel = 0;
        } else {
            KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, handle);
            atDpcLevel = 1;
        }
    }

    void release(KLOCK_QUEUE_HANDLE* handle) {
        if (isCrashdumpMode()) {
            return;
        }
        if (atDpcLevel != 0) {
            KeReleaseInStackQueuedSpinLockFromDpcLevel(handle);
        } else {
            KeReleaseInStackQueuedSpinLock(handle);
        }
    }
};

class QueuedSpinLockGuard {
public:
    explicit QueuedSpinLockGuard(QueuedSpinLock* lock) : lock_(lock) { lock_->acquire(&handle_); }
    ~QueuedSpinLockGuard() { lock_->release(&handle_); }
    QueuedSpinLockGuard(const QueuedSpinLockGuard&) = delete;
    QueuedSpinLockGuard& operator=(const QueuedSpinLockGuard&) = delete;

private:
    QueuedSpinLock* lock_;
    KLOCK_QUEUE_HANDLE handle_;
};
