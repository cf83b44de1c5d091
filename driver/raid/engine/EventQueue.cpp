#include "raid/engine/EventQueue.h"

#include <new>

#include "platform/BlockPool.h"
#include "platform/DriverGlobals.h"
#include "platform/OsServices.h"
#include "platform/Pool.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

PKTHREAD EventQueue::workerThreadObject = nullptr;
KEVENT EventQueue::wakeEvent;
KSPIN_LOCK EventQueue::queueLock;
volatile UCHAR EventQueue::stopFlag = 0;
volatile LONG EventQueue::onceBits = 0;

namespace {

constexpr LONG64 kHundredNsPerMs = 10000;

LONG64 now100ns() { return getOsServices()->queryTime(nullptr); }

// The priority only changes at PASSIVE_LEVEL; a caller that has read the IRQL passes it.
void setWorkerPriority(PKTHREAD thread, KPRIORITY priority, KIRQL irql = KeGetCurrentIrql()) {
    if (thread != nullptr && irql == PASSIVE_LEVEL) {
        KeSetPriorityThread(thread, priority);
    }
}

}  // namespace

EventQueue::EventQueue()
    : itemPool(nullptr),
      host(nullptr),
      head(nullptr),
      tail(nullptr),
      holdCount(0),
      hostIoCounter(nullptr),
      dwellAc(0),
      dwellWithIosAc(0),
      dwellDc(0),
      dwellWithIosDc(0),
      powerSourceChanged(0),
      onDc(0),
      affinity(0),
      droppedPosts(0),
      startStatus(STATUS_UNSUCCESSFUL),
      poolOwner(nullptr),
      spareRecords(nullptr),
      spareCount(0) {}

bool EventQueue::start(Raidport* hostObject, PoolOwner* owner, volatile LONG* counter, ULONG dwellAcMs,
                       ULONG dwellWithIosAcMs, ULONG dwellDcMs, ULONG dwellWithIosDcMs) {
    host = hostObject;
    hostIoCounter = counter;
    dwellAc = dwellAcMs;
    dwellWithIosAc = dwellWithIosAcMs;
    dwellDc = dwellDcMs;
    dwellWithIosDc = dwellWithIosDcMs;
    holdCount = 0;
    stopFlag = 0;
    startStatus = STATUS_UNSUCCESSFUL;

    const bool crashdump = isCrashdumpMode();
    if (hostObject == nullptr || owner == nullptr) {
        host::logPrint(2, "EventQueue::start: no host to allocate the queue from");
        return true;
    }
    poolOwner = owner;
    if (itemPool == nullptr) {
        void* memory = allocatePool(owner, sizeof(BlockPool), kBlockPoolTag);
        if (memory == nullptr) {
            host::logPrint(2, "EventQueue::start: no memory for the queue's item pool");
            startStatus = STATUS_INSUFFICIENT_RESOURCES;
            return true;
        }
        itemPool = new (memory) BlockPool;
        itemPool->init(owner, kItemBytes, crashdump ? kCrashdumpItemCount : kItemCount, 3);
    }
    if (crashdump) {
        // The dump path has no threads: posts drain the queue inline.
        startStatus = STATUS_SUCCESS;
        return false;
    }

    if (!InterlockedBitTestAndSet(&onceBits, kLockInitialisedBit)) {
        KeInitializeSpinLock(&queueLock);
    }
    if (!InterlockedBitTestAndSet(&onceBits, kEventInitialisedBit)) {
        KeInitializeEvent(&wakeEvent, NotificationEvent, FALSE_B);
    }
    if (InterlockedBitTestAndSet(&onceBits, kThreadStartedBit)) {
        startStatus = STATUS_SUCCESS;  // the image already has its worker
        return false;
    }

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                           &EventQueue::workerThreadEntry, this);
    if (!NT_SUCCESS(status)) {
        // No worker will ever clear the bit: leaving it set would make the
        // port layer's teardown wait for ever and a later start believe a
        // worker exists.
        InterlockedBitTestAndReset(&onceBits, kThreadStartedBit);
        startStatus = status;
        host::logPrint(2, "EventQueue::start: PsCreateSystemThread failed %#x", static_cast<unsigned>(status));
        return true;
    }
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // The worker runs, but without its object its priority cannot be
        // steered; the caller is told.
        startStatus = status;
        host::logPrint(2, "EventQueue::start: ObReferenceObjectByHandle failed %#x", static_cast<unsigned>(status));
        return true;
    }
    workerThreadObject = static_cast<PKTHREAD>(object);
    KeSetPriorityThread(workerThreadObject, kDwellPriority);
    startStatus = STATUS_SUCCESS;
    return false;
}

bool EventQueue::post(const QobEvent& event) {
    if (event.callback == nullptr) {
        return false;
    }
    const bool crashdump = isCrashdumpMode();
    KIRQL oldIrql = PASSIVE_LEVEL;
    QueuedQobEvent* record = nullptr;
    if (itemPool != nullptr) {
        // A started queue: its lock is initialised. The record and the link
        // come under one hold of it; the pool's own lock is never taken inside.
        if (!crashdump) {
            oldIrql = KeAcquireSpinLockRaiseToDpc(&queueLock);
        }
        record = takeSpare();
        if (record == nullptr) {
            if (!crashdump) {
                KeReleaseSpinLock(&queueLock, oldIrql);
            }
            record = static_cast<QueuedQobEvent*>(itemPool->alloc());
            if (record != nullptr && !crashdump) {
                oldIrql = KeAcquireSpinLockRaiseToDpc(&queueLock);
            }
        }
    }
    if (record == nullptr) {
        // Whatever waits for this event would wait for ever: make it loud.
        InterlockedIncrement(&droppedPosts);
        host::logPrint(2, "EventQueue::post: Out of queue items, event %p(%p, %#lx) dropped!",
                       reinterpret_cast<void*>(event.callback), event.argument1,
                       static_cast<unsigned long>(event.argument2));
        qobAbort(kQobAbortEngineCheck);
        return false;
    }

    record->event = event;
    record->next = nullptr;
    bool wasEmpty;
    if (crashdump) {
        wasEmpty = (tail == nullptr);
        if (wasEmpty) {
            head = record;
        } else {
            tail->next = record;
        }
        tail = record;
        // A drain further up the stack reaches the record; only the post
        // that finds the queue empty drains it.
        if (wasEmpty) {
            processEvents();
        }
        return true;
    }

    if (tail == nullptr) {
        __atomic_store_n(&head, record, __ATOMIC_RELEASE);
    } else {
        tail->next = record;
    }
    tail = record;
    KeReleaseSpinLock(&queueLock, oldIrql);

    // One IRQL read serves the priority and the wake.
    const KIRQL irql = KeGetCurrentIrql();
    setWorkerPriority(workerThreadObject, kBusyPriority, irql);
    if (irql <= DISPATCH_LEVEL) {
        KeSetEvent(&wakeEvent, 0, FALSE_B);
    }
    return true;
}

void EventQueue::processEvents() {
    const bool crashdump = isCrashdumpMode();
    for (;;) {
        // Only this consumer unlinks, so the head stays the head while its
        // callback runs; events it posts queue up behind it.
        QueuedQobEvent* record = __atomic_load_n(&head, __ATOMIC_ACQUIRE);
        if (record == nullptr) {
            return;
        }
        if (record->event.callback != nullptr) {
            record->event.callback(record->event.argument1, record->event.argument2);
        }
        if (stopFlag != 0) {
            return;
        }
        bool kept;
        if (crashdump) {
            head = record->next;
            if (head == nullptr) {
                tail = nullptr;
            }
            kept = keepSpare(record);
        } else {
            KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&queueLock);
            __atomic_store_n(&head, record->next, __ATOMIC_RELEASE);
            if (record->next == nullptr) {
                tail = nullptr;
            }
            kept = keepSpare(record);
            KeReleaseSpinLock(&queueLock, oldIrql);
        }
        if (!kept) {
            itemPool->free(record);
        }
        if (holdCount != 0) {
            return;
        }
    }
}

QueuedQobEvent* EventQueue::takeSpare() {
    QueuedQobEvent* record = spareRecords;
    if (record != nullptr) {
        spareRecords = record->next;
        --spareCount;
    }
    return record;
}

bool EventQueue::keepSpare(QueuedQobEvent* record) {
    if (spareCount >= kSpareRecords) {
        return false;
    }
    record->next = spareRecords;
    spareRecords = record;
    ++spareCount;
    return true;
}

void EventQueue::workerThreadEntry(PVOID context) { static_cast<EventQueue*>(context)->workerThread(); }

LONG EventQueue::readHostIoCount() const {
    return hostIoCounter != nullptr ? __atomic_load_n(hostIoCounter, __ATOMIC_ACQUIRE) : 0;
}

KAFFINITY EventQueue::computeAffinity() {
    const ULONG count = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
    KAFFINITY mask = 0;
    ULONG efficient = 0;
    for (ULONG index = 0; index < count; ++index) {
        PROCESSOR_NUMBER number = {};
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX information = {};
        ULONG length = sizeof(information);
        if (!NT_SUCCESS(KeGetProcessorNumberFromIndex(index, &number)) ||
            !NT_SUCCESS(KeQueryLogicalProcessorRelationship(&number, RelationProcessorCore, &information, &length))) {
            mask = kFallbackAffinity;
            break;
        }
        if (information.Processor.EfficiencyClass != 0) {
            ++efficient;
            if (index != 0) {
                mask |= KAFFINITY{1} << (index % 64);
            }
        }
    }
    if (mask == 0 || efficient < kMinEfficientProcessors) {
        mask = kFallbackAffinity;
    }
    // The affinity applies within the worker's group: a bit for a processor
    // that does not exist there (0xFE on a 2-processor machine names 2..7)
    // must not reach the kernel, nor may an empty mask.
    const ULONG groupCount = KeQueryActiveProcessorCountEx(0);
    const KAFFINITY active = groupCount >= 64 ? ~KAFFINITY{0} : (KAFFINITY{1} << groupCount) - 1;
    mask &= active;
    if (mask == 0) {
        mask = active & ~KAFFINITY{1};
    }
    if (mask == 0) {
        mask = active;
    }
    return mask;
}

void EventQueue::workerThread() {
    LONG64 dwell = static_cast<LONG64>(dwellAc) * kHundredNsPerMs;
    LONG64 dwellWithIos = static_cast<LONG64>(dwellWithIosAc) * kHundredNsPerMs;

    affinity = computeAffinity();
    KeSetSystemAffinityThread(affinity);
    // The clock the services give is the tick count times the time increment,
    // which stays fixed while the system runs: the dwell's polls read the
    // tick count alone, each read still the point where others run.
    const LONG64 increment = static_cast<LONG64>(KeQueryTimeIncrement());

    while (stopFlag == 0) {
        KeWaitForSingleObject(&wakeEvent, Executive, KernelMode, FALSE_B, nullptr);
        KeClearEvent(&wakeEvent);
        if (stopFlag != 0) {
            break;  // the stop woke us: nothing more runs
        }
        PKTHREAD self = KeGetCurrentThread();
        setWorkerPriority(self, kBusyPriority);
        const LONG before = readHostIoCount();

        processEvents();

        if (powerSourceChanged != 0) {
            powerSourceChanged = 0;
            if (onDc != 0) {
                dwell = static_cast<LONG64>(dwellDc) * kHundredNsPerMs;
                dwellWithIos = static_cast<LONG64>(dwellWithIosDc) * kHundredNsPerMs;
            } else {
                dwell = static_cast<LONG64>(dwellAc) * kHundredNsPerMs;
                dwellWithIos = static_cast<LONG64>(dwellWithIosAc) * kHundredNsPerMs;
            }
        }

        const LONG after = readHostIoCount();
        LONG64 now = now100ns();
        LONG64 deadline = now;
        bool yielding = false;
        if (after != 0) {
            // I/O is in flight: its completions are near, stay hot.
            deadline = now + dwellWithIos;
            setWorkerPriority(self, kDwellPriority);
        } else if (before != after) {
            // I/O just drained: more may follow soon, but do not hog the processor.
            deadline = now + dwell;
            setWorkerPriority(self, kDwellPriority);
            yielding = true;
        }
        // Each clock read and each zero-length delay lets others run, so a
        // post made meanwhile ends the poll and the next wait returns at once.
        while (empty() && now < deadline && stopFlag == 0) {
            if (yielding) {
                LARGE_INTEGER zero;
                zero.QuadPart = 0;
                KeDelayExecutionThread(KernelMode, FALSE_B, &zero);
            }
            LARGE_INTEGER ticks;
            KeQueryTickCount(&ticks);
            now = ticks.QuadPart * increment;
        }
    }

    if (InterlockedBitTestAndReset(&onceBits, kThreadStartedBit)) {
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
}

void EventQueue::raiseHold() {
    InterlockedIncrement(&holdCount);
    if ((onceBits & (1 << kEventInitialisedBit)) != 0 && !isCrashdumpMode()) {
        KeClearEvent(&wakeEvent);
    }
}

void EventQueue::lowerHold() {
    if (holdCount == 0) {
        return;
    }
    if (InterlockedDecrement(&holdCount) == 0 && (onceBits & (1 << kEventInitialisedBit)) != 0 &&
        !isCrashdumpMode() && KeGetCurrentIrql() <= DISPATCH_LEVEL) {
        KeSetEvent(&wakeEvent, 0, FALSE_B);
    }
}

void EventQueue::setStopFlag() {
    stopFlag = 1;
    // A worker asleep on an empty queue would never see the flag, and the
    // port layer's teardown would wait for it for ever.
    if ((onceBits & (1 << kEventInitialisedBit)) != 0 && !isCrashdumpMode() &&
        KeGetCurrentIrql() <= DISPATCH_LEVEL) {
        KeSetEvent(&wakeEvent, 0, FALSE_B);
    }
}

bool EventQueue::workerRunning() { return (__atomic_load_n(&onceBits, __ATOMIC_ACQUIRE) & (1 << kThreadStartedBit)) != 0; }

void EventQueue::resetOnceBits() {
    if (workerThreadObject != nullptr) {
        ObDereferenceObject(workerThreadObject);
        workerThreadObject = nullptr;
    }
    InterlockedAnd(&onceBits, 0);
}

void EventQueue::notePowerSource(bool onBattery) {
    onDc = onBattery ? 1 : 0;
    powerSourceChanged = 1;
}

void EventQueue::destroy() {
    if (itemPool == nullptr) {
        return;
    }
    // Events a stop left unrun go back to the pool with the queue: destroying it with their
    // records still out would leave the queue pointing into freed memory.
    for (QueuedQobEvent* record = head; record != nullptr;) {
        QueuedQobEvent* next = record->next;
        itemPool->free(record);
        record = next;
    }
    for (QueuedQobEvent* record = spareRecords; record != nullptr;) {
        QueuedQobEvent* next = record->next;
        itemPool->free(record);
        record = next;
    }
    spareRecords = nullptr;
    spareCount = 0;
    head = nullptr;
    tail = nullptr;
    itemPool->destroy();
    freePool(poolOwner, itemPool);
    itemPool = nullptr;
}
