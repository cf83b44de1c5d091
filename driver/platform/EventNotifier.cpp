/*
 * Gathers event bits from the driver into bursts and, when a burst ends, wakes the registered
 * slots whose masks match, each either a named event or a driver callback. registerEvents() checks
 * and copies a request, then a worker rebuilds the slot table off the lock and completes it.
 * notify() opens or joins a burst; the first notification starts the debounce timer, whose expiry
 * signals the slots. One lock guards the table, the pending request and the burst. While the
 * worker holds the table the live one is empty, so a burst that expires then is put off.
 */
#include "platform/EventNotifier.h"

#include <string.h>

#include <new>

#include "nt/kernel.h"
#include "nt/storport.h"
#include "nt/workitem.h"
#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"

namespace {

// {3E8D1F64-2B7A-4C95-A0D3-6F1B9E2C7A58}
constexpr GUID kTraceGuid = {0x3e8d1f64, 0x2b7a, 0x4c95, {0xa0, 0xd3, 0x6f, 0x1b, 0x9e, 0x2c, 0x7a, 0x58}};
constexpr UCHAR kLevelError = 2;
constexpr UCHAR kLevelInfo = 4;
constexpr LONGLONG kDrainPoll = 10000;  // 1 ms in 100 ns units

constexpr ULONG kDebounceTag = makePoolTag("aevt");
constexpr ULONG kHeaderBytes = sizeof(SRB_IO_CONTROL);
constexpr WCHAR kDirectory[] = u"\\BaseNamedObjects\\";
constexpr ULONG kDirectoryChars = sizeof(kDirectory) / sizeof(WCHAR) - 1;
// The directory takes 18 characters, which leaves 33 for a name and one for the terminator.
constexpr ULONG kPathChars = 52;  // a 104-byte path buffer

ULONG nameLength(const char* name) {
    ULONG n = 0;
    while (n < kEventNameBytes && name[n] != '\0') ++n;
    return n;
}

// The whole field is compared, padding included, so names must be stored in zeroed fields. The
// comparison is case-sensitive.
bool sameName(const char* a, const char* b) { return memcmp(a, b, kEventNameBytes) == 0; }

ULONG64 load64(const UCHAR* p) {
    ULONG64 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The match is exact, not by bit: 1 waits 150 ms, but 3 falls through to 350 ms. notify() passes
// only the bits that open a burst.
ULONG debounceDelayMs(ULONG64 bits) {
    if (bits == 1 || bits == 2) return 150;
    if (bits == 0x1000) return 750;
    return 350;
}

}  // namespace

// ---------------------------------------------------------------- debounce timer

NotifierDebounceTimer::NotifierDebounceTimer(PlatformTimerList* list, EventNotifier* owner)
    : PlatformTimer(list, 0), notifier(owner), deferralBudget(kDeferralBudget), droppedBursts(0) {}

void NotifierDebounceTimer::onExpired() { notifier->debounceExpired(this); }

// ---------------------------------------------------------------- notifier

EventNotifier::EventNotifier(PoolOwner* poolOwner, LONG level)
    : completionRoutine(nullptr),
      completionContext(nullptr),
      notificationsAccepted(0),
      burstFirstBits(0),
      burstBits(0),
      burstNotifications(0),
      burstOpen(0),
      burstOwed(0),
      workItem(),
      debounceTimer(nullptr),
      slots(),
      lock(),
      owner(poolOwner),
      activeSlots(0),
      interestBits(0),
      pendingRequest(nullptr),
      pendingRegistration(),
      osLevel(level),
      registrationQueued(0),
      closing(0) {
    lock.init();
    memset(slots, 0, sizeof(slots));
    memset(&workItem, 0, sizeof(workItem));
    if (!isCrashdumpMode() && poolOwner != nullptr) workItem.init(poolOwner->hwDeviceExtension, level);
}

EventNotifier::~EventNotifier() {
    // The registration routine runs on this notifier: it must be done with it
    // before the slots, the timer and the work item go.
    const bool retired = isCrashdumpMode() || retireWorkItem();
    for (EventSlot& slot : slots) closeSlotEvent(&slot);
    if (debounceTimer != nullptr) {
        debounceTimer->~NotifierDebounceTimer();
        if (!isCrashdumpMode()) freePool(owner, debounceTimer);
        debounceTimer = nullptr;
    }
    (void)retired;
}

// Raising the flag under the lock first means no new registration can be queued, so the wait is
// only for one already accepted. A false result says the item could not be released at this IRQL.
bool EventNotifier::retireWorkItem() {
    {
        QueuedSpinLockGuard guard(&lock);
        closing = 1;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -kDrainPoll;
    for (;;) {
        bool queued;
        {
            QueuedSpinLockGuard guard(&lock);
            queued = registrationQueued != 0;
        }
        if (!queued) break;
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            // Freeing now would let the routine run on freed memory; the
            // work item is left to the unload's leak report instead.
            traceLine(kLevelError, kTraceGuid, 2, "EventNotifier: destroyed above PASSIVE_LEVEL with a registration queued");
            return false;
        }
        KeDelayExecutionThread(KernelMode, FALSE_B, &interval);
    }
    if (workItem.item != nullptr && workItem.osLevel >= WorkItem::kStorPortWorkerOsLevel) {
        // StorPort keeps its worker busy until the routine has returned to it;
        // it says so, and is asked again.
        while (StorPortFreeWorker(workItem.hwDeviceExtension, workItem.item) == STOR_STATUS_BUSY) {
            if (KeGetCurrentIrql() != PASSIVE_LEVEL) return false;
            KeDelayExecutionThread(KernelMode, FALSE_B, &interval);
        }
        workItem.item = nullptr;
        workItem.state = WorkItem::StateNone;
        return true;
    }
    workItem.free();
    return true;
}

// processRegistration() calls both hooks with the lock held, so an override must not take it
// again.
void EventNotifier::onSlotAdded(EventSlot*) {}

void EventNotifier::onSlotRemoved(EventSlot*) {}

// A burst is brought to its end by this timer, and only the notification that opens a burst starts
// it, so the timer has to exist before the first accepted notify(). A second call returns false
// and keeps the existing timer.
bool EventNotifier::createDebounceTimer(PlatformTimerList* timers) {
    if (isCrashdumpMode() || debounceTimer != nullptr) return false;
    void* memory = allocatePool(owner, sizeof(NotifierDebounceTimer), kDebounceTag);
    if (memory == nullptr) return false;
    debounceTimer = new (memory) NotifierDebounceTimer(timers, this);
    return true;
}

bool EventNotifier::validEventName(const char* name32) {
    const ULONG length = nameLength(name32);
    ULONG start = 0;
    static const char kGlobal[] = "global\\";
    if (length >= 7) {
        bool prefix = true;
        for (ULONG i = 0; i < 7 && prefix; ++i) {
            char c = name32[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            prefix = c == kGlobal[i];
        }
        if (prefix) {
            start = 7;
            if (length == 7) return false;
        }
    }
    for (ULONG i = start; i < length; ++i) {
        const UCHAR c = static_cast<UCHAR>(name32[i]);
        if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return true;
}

// True means the request is finished and srb->SrbStatus holds the outcome, without a call to the
// completion routine. False means it is pending: the worker fills in the result and calls the
// routine.
bool EventNotifier::registerEvents(SCSI_REQUEST_BLOCK* srb, RegistrationCompletion completion, void* context,
                                   bool internalRequest) {
    QueuedSpinLockGuard guard(&lock);
    auto* data = static_cast<UCHAR*>(srb->DataBuffer);
    if (data == nullptr) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return true;
    }
    auto* header = static_cast<SRB_IO_CONTROL*>(srb->DataBuffer);
    const ULONG transfer = srb->DataTransferLength;
    if (transfer < kHeaderBytes || header->HeaderLength != kHeaderBytes) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return true;
    }
    const bool callbackForm = header->ControlCode == kNotifierCallbackControlCode;
    const ULONG needTransfer = callbackForm ? kNotifierCallbackMinTransfer : kNotifierMinTransfer;
    const ULONG needLength = callbackForm ? kNotifierCallbackMinLength : kNotifierMinLength;
    // A function pointer from outside the driver is never taken.
    if (transfer < needTransfer || header->Length < needLength || (callbackForm && !internalRequest) ||
        !validEventName(reinterpret_cast<const char*>(data + kNotifierNameOffset))) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return true;
    }
    if (pendingRequest != nullptr) {
        srb->SrbStatus = SRB_STATUS_BUSY;
        return true;
    }
    // The dump instance has no work item and a notifier being destroyed takes
    // no more work.
    if (closing) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return true;
    }
    // The dump instance has no work item and no user mode to tell.
    if (isCrashdumpMode()) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return true;
    }

    NotifierRequest& request = pendingRegistration;
    memset(&request, 0, sizeof(request));
    request.controlCode = header->ControlCode;
    // Only the name itself goes into the zeroed request, so bytes behind its terminator cannot
    // upset sameName().
    memcpy(request.name, data + kNotifierNameOffset, nameLength(reinterpret_cast<const char*>(data + kNotifierNameOffset)));
    request.mask = load64(data + kNotifierMaskOffset);
    if (callbackForm) {
        memcpy(&request.callback, data + kNotifierCallbackOffset, sizeof(request.callback));
        memcpy(&request.callbackContext, data + kNotifierCallbackContextOffset, sizeof(request.callbackContext));
    }
    pendingRequest = srb;
    completionRoutine = completion;
    completionContext = context;
    header->ReturnCode = kNotifierPendingCode | (activeSlots << 8);
    srb->SrbStatus = SRB_STATUS_PENDING;
    // Everything the worker reads is in place before it is queued, and it cannot get at it until
    // this function lets go of the lock.
    registrationQueued = 1;
    if (workItem.ready() && workItem.queue(registrationWorker, this, nullptr)) return false;
    registrationQueued = 0;
    srb->SrbStatus = SRB_STATUS_ERROR;
    pendingRequest = nullptr;
    completionRoutine = nullptr;
    completionContext = nullptr;
    return true;
}

void EventNotifier::registrationWorker(void* owner, void*) {
    auto* self = static_cast<EventNotifier*>(owner);
    self->processRegistration();
    // The last touch of the notifier: a destructor waiting for it goes on.
    QueuedSpinLockGuard guard(&self->lock);
    self->registrationQueued = 0;
}

// Handle and event are forgotten, not closed, so the slot must have been closed or copied
// elsewhere before. The extension is kept and so outlives the registration.
void EventNotifier::clearSlot(EventSlot* slot) {
    void* extension = slot->extension;
    memset(slot, 0, sizeof(*slot));
    slot->extension = extension;
}

// The handle and the object pointer each hold a reference and are released separately. Name and
// mask stay, so openSlotEvent() can open the event again.
void EventNotifier::closeSlotEvent(EventSlot* slot) {
    if (slot->handle != nullptr) ZwClose(slot->handle);
    if (slot->event != nullptr) ObDereferenceObject(slot->event);
    slot->handle = nullptr;
    slot->event = nullptr;
}

// Slots with nothing to open, free ones and callbacks, count as success. False means the event
// could not be opened and the slot has been cleared.
bool EventNotifier::openSlotEvent(EventSlot* slot) {
    if (slot->name[0] == '\0' || slot->mask == 0 || slot->callback != nullptr) return true;
    WCHAR path[kPathChars];
    const ULONG length = nameLength(slot->name);
    memcpy(path, kDirectory, kDirectoryChars * sizeof(WCHAR));
    for (ULONG i = 0; i < length; ++i) path[kDirectoryChars + i] = static_cast<WCHAR>(static_cast<UCHAR>(slot->name[i]));
    path[kDirectoryChars + length] = 0;
    UNICODE_STRING name;
    name.Length = static_cast<USHORT>((kDirectoryChars + length) * sizeof(WCHAR));
    name.MaximumLength = sizeof(path);
    name.Buffer = path;
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle can be closed from whichever process context is current when the next
    // registration or the destructor runs.
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(ZwOpenEvent(&handle, EVENT_ALL_ACCESS, &attributes))) {
        clearSlot(slot);
        return false;
    }
    PVOID object = nullptr;
    // Signals go through the referenced object, which KeSetEvent() can use under the spin lock;
    // the type check rejects a handle to something else.
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, EVENT_ALL_ACCESS, ExEventObjectType, KernelMode, &object, nullptr))) {
        ZwClose(handle);
        clearSlot(slot);
        return false;
    }
    slot->handle = handle;
    slot->event = static_cast<KEVENT*>(object);
    return true;
}

// Works on the worker's private table. On an empty table, name A with mask 5 takes slot 0; A with
// mask 1 then replaces the mask, without merging; A with mask 0 frees the slot. index is written
// only in these three cases.
ULONG EventNotifier::applyRegistration(EventSlot* table, const NotifierRequest& request, ULONG* index) {
    // An empty name changes no slot, but the caller still reopens every event and so drops the
    // dead ones.
    if (request.name[0] == '\0') return request.mask != 0 ? NotifierNothingRegistered : NotifierInvalid;
    for (ULONG i = 0; i < kNotifierSlots; ++i) {
        if (table[i].mask != 0 && sameName(table[i].name, request.name)) {
            *index = i;
            if (request.mask != 0) {
                table[i].mask = request.mask;
                // A driver part that registers its name again may be a new object: the
                // callback must reach it, never the one the name belonged to before.
                if (request.controlCode == kNotifierCallbackControlCode) {
                    table[i].callback = request.callback;
                    table[i].callbackContext = request.callbackContext;
                }
                return NotifierMaskReplaced;
            }
            clearSlot(&table[i]);
            return NotifierSlotRemoved;
        }
    }
    if (request.mask == 0) return NotifierInvalid;
    for (ULONG i = 0; i < kNotifierSlots; ++i) {
        if (table[i].mask == 0) {
            clearSlot(&table[i]);
            memcpy(table[i].name, request.name, kEventNameBytes);
            table[i].mask = request.mask;
            if (request.controlCode == kNotifierCallbackControlCode) {
                table[i].callback = request.callback;
                table[i].callbackContext = request.callbackContext;
            }
            *index = i;
            return NotifierSlotAdded;
        }
    }
    return NotifierTableFull;
}

// Opening and closing events needs PASSIVE_LEVEL, which the spin lock does not allow, so the work
// is in three steps: take the table under the lock, rebuild it without, and publish it under the
// lock again.
void EventNotifier::processRegistration() {
    SCSI_REQUEST_BLOCK* srb;
    NotifierRequest request;
    EventSlot local[kNotifierSlots];
    {
        QueuedSpinLockGuard guard(&lock);
        srb = pendingRequest;
        if (srb == nullptr || srb->DataBuffer == nullptr) return;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        request = pendingRegistration;
        memcpy(local, slots, sizeof(local));
        // The handles now belong to the local copy. activeSlots and interestBits keep their old
        // values, so notify() goes on accepting bits while the live table is empty.
        for (EventSlot& slot : slots) clearSlot(&slot);
    }

    // Every registration reopens every event, so an event user mode deleted
    // leaves the table here.
    for (EventSlot& slot : local) closeSlotEvent(&slot);

    ULONG index = 0;
    ULONG result = applyRegistration(local, request, &index);
    ULONG removedMask = 0;  // slots that became free
    if (result == NotifierSlotRemoved) removedMask |= 1u << index;

    ULONG pruned = 0;
    for (ULONG i = 0; i < kNotifierSlots; ++i) {
        const bool wasThere = local[i].mask != 0;
        if (!openSlotEvent(&local[i]) && wasThere) {
            // onSlotAdded() has not run for this slot, so it must not be reported as removed
            // either.
            if (result == NotifierSlotAdded && i == index) {
                // Added and gone at once: nothing was registered.
                result = NotifierNothingRegistered;
            } else {
                removedMask |= 1u << i;
                ++pruned;
            }
        }
    }
    // Pruning may have freed a slot since the first attempt, so a full table gets a second try.
    if (result == NotifierTableFull) {
        ULONG retry = applyRegistration(local, request, &index);
        if (retry == NotifierSlotAdded) {
            result = openSlotEvent(&local[index]) ? NotifierSlotAdded : NotifierNothingRegistered;
        }
    }

    ULONG active = 0;
    ULONG64 interest = 0;
    for (const EventSlot& slot : local) {
        if (slot.event != nullptr || slot.callback != nullptr) {
            ++active;
            interest |= slot.mask;
        }
    }
    auto* header = static_cast<SRB_IO_CONTROL*>(srb->DataBuffer);
    // One byte each from the low end: result, active, pruned and table size; 3 active and 1 pruned
    // add 0x10300.
    header->ReturnCode = result | (active << 8) | (pruned << 16) | (kNotifierSlots << 24);

    RegistrationCompletion completion;
    void* context;
    {
        QueuedSpinLockGuard guard(&lock);
        memcpy(slots, local, sizeof(slots));
        // A freed slot is reported before it is handed to a new name, so a
        // derived notifier releases its slot data before it allocates again.
        for (ULONG i = 0; i < kNotifierSlots; ++i) {
            if (removedMask & (1u << i)) onSlotRemoved(&slots[i]);
        }
        if (result == NotifierSlotAdded) onSlotAdded(&slots[index]);
        activeSlots = active;
        interestBits = interest;
        completion = completionRoutine;
        context = completionContext;
        pendingRequest = nullptr;
        completionRoutine = nullptr;
        completionContext = nullptr;
        // An owed burst has no timer running any more, so it must end here; any other open burst
        // is left to its timer.
        if (burstOwed && burstOpen) {
            signalSlots(burstBits);
            closeBurst();
        }
    }
    traceLine(kLevelInfo, kTraceGuid, 1, "EventNotifier::processRegistration: result %u, %u active, %u pruned", result,
              active, pruned);
    if (completion != nullptr) completion(context, srb);
}

void EventNotifier::query(SCSI_REQUEST_BLOCK* srb) {
    QueuedSpinLockGuard guard(&lock);
    auto* data = static_cast<UCHAR*>(srb->DataBuffer);
    if (data == nullptr) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return;
    }
    auto* header = static_cast<SRB_IO_CONTROL*>(srb->DataBuffer);
    if (srb->DataTransferLength < kNotifierMinTransfer || header->HeaderLength != kHeaderBytes ||
        header->Length < kNotifierMinLength) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    const ULONG dropped = debounceTimer != nullptr ? debounceTimer->droppedBursts : 0;
    const ULONG zero = 0;
    // The values fill bytes 32 to 79 without gaps, four of 8 bytes and then four of 4. Once a
    // burst has closed, its fields still describe it until the next one opens.
    memcpy(data + 32, &notificationsAccepted, 8);
    memcpy(data + 40, &interestBits, 8);
    memcpy(data + 48, &burstFirstBits, 8);
    memcpy(data + 56, &burstBits, 8);
    memcpy(data + 64, &burstNotifications, 4);
    memcpy(data + 68, &activeSlots, 4);
    memcpy(data + 72, &dropped, 4);
    memcpy(data + 76, &zero, 4);
    header->ReturnCode = 0;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
}

// False means that no registered slot wants these bits. The dump instance answers true without
// doing anything.
bool EventNotifier::notify(ULONG64 bits) {
    if (isCrashdumpMode()) return true;
    QueuedSpinLockGuard guard(&lock);
    if (activeSlots == 0 || (bits & interestBits) == 0) return false;
    ++notificationsAccepted;
    if (burstOpen) {
        // Joining a burst does not restart the timer: bits 1 start 150 ms, and 0x1000 arriving 100
        // ms later goes out with them after the remaining 50.
        burstBits |= bits;
        ++burstNotifications;
    } else {
        burstOpen = 1;
        burstOwed = 0;
        burstFirstBits = bits;
        burstBits = bits;
        burstNotifications = 1;
        if (debounceTimer != nullptr) debounceTimer->start(debounceDelayMs(bits));
    }
    return true;
}

// Called with the lock held, so a callback must not call a method of the notifier that takes it. A
// slot is signalled once per burst, however many of its bits came in.
void EventNotifier::signalSlots(ULONG64 bits) {
    for (EventSlot& slot : slots) {
        if ((slot.mask & bits) == 0) continue;
        if (slot.event != nullptr) {
            KeSetEvent(slot.event, 0, FALSE_B);
        } else if (slot.callback != nullptr) {
            slot.callback(slot.callbackContext);
        }
    }
}

void EventNotifier::closeBurst() {
    burstOpen = 0;
    burstOwed = 0;
}

// Signalling now would miss slots the worker may have taken, so while a registration is pending
// the timer is restarted with its period. Each restart uses up one unit of deferralBudget; at 0
// the burst becomes owed and processRegistration() signals it.
void EventNotifier::debounceExpired(NotifierDebounceTimer* timer) {
    QueuedSpinLockGuard guard(&lock);
    if (!burstOpen) return;
    if (pendingRequest != nullptr) {
        if (timer->deferralBudget > 0) {
            --timer->deferralBudget;
            timer->start(timer->period);
            return;
        }
        // The registration is slow: the burst is kept and signalled as soon
        // as the registration completes, never dropped.
        burstOwed = 1;
        timer->deferralBudget = NotifierDebounceTimer::kDeferralBudget;
        return;
    }
    signalSlots(burstBits);
    closeBurst();
    timer->deferralBudget = NotifierDebounceTimer::kDeferralBudget;
}
