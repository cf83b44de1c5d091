// The checked kernel's lock-order verification: a driver gives some of its
// spin locks a rank, and taking a ranked lock while the same activity holds a
// ranked lock of the same or a higher rank stops the machine (a lock-order
// inversion that, on a real multiprocessor, is a deadlock waiting to happen).
// Locks without a rank are not checked.
#pragma once

#include "nt/kernel.h"

// name: how the failure names the lock (copied).
void HbxDeclareSpinLockRank(KSPIN_LOCK* lock, ULONG rank, const char* name);
// Before the lock's memory is reused for something else.
void HbxForgetSpinLockRank(KSPIN_LOCK* lock);
