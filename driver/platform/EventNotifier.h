// User-mode named events: management applications create events and register
// them, with a mask of the changes they care about, through an I/O control.
// Layers report changes with notify(); the notifier collects the bits for a
// short debounce period and then sets every registered event whose mask meets
// them. A registration can name an in-driver callback instead of an event;
// only the driver itself may build such a request.
#pragma once

#include "nt/objects.h"
#include "nt/srb.h"
#include "platform/PlatformTimer.h"
#include "platform/Pool.h"
#include "platform/QueuedSpinLock.h"
#include "platform/WorkItem.h"

class EventNotifier;

using NotifierCallback = void (*)(void* context);
using RegistrationCompletion = void (*)(void* context, SCSI_REQUEST_BLOCK* srb);

constexpr ULONG kNotifierSlots = 10;
constexpr ULONG kEventNameBytes = 32;

struct EventSlot {
    char name[kEventNameBytes + 1];  // ANSI, NUL-padded
    ULONG64 mask;                    // 0 = free
    KEVENT* event;                   // referenced
    HANDLE handle;                   // kernel handle
    NotifierCallback callback;
    void* callbackContext;
    void* extension;  // a derived notifier's per-slot data; survives clearing
};
static_assert(sizeof(EventSlot) == 88);

// Request and reply layout (offsets in the SRB's data buffer).
constexpr ULONG kNotifierNameOffset = 32;
constexpr ULONG kNotifierMaskOffset = 72;
constexpr ULONG kNotifierCallbackOffset = 80;
constexpr ULONG kNotifierCallbackContextOffset = 88;
constexpr ULONG kNotifierMinTransfer = 80;
constexpr ULONG kNotifierMinLength = 52;
constexpr ULONG kNotifierCallbackMinTransfer = 96;
constexpr ULONG kNotifierCallbackMinLength = 68;
// The callback form of a registration (a function pointer in the request).
constexpr ULONG kNotifierCallbackControlCode = 0xF0000014;

// Registration results (byte 0 of ReturnCode).
enum NotifierResult : ULONG {
    NotifierSlotAdded = 2,
    NotifierNothingRegistered = 3,
    NotifierMaskReplaced = 4,
    NotifierSlotRemoved = 5,
    NotifierInvalid = 6,
    NotifierTableFull = 7,
};
constexpr ULONG kNotifierPendingCode = 0x0A000000;

// A registration as taken from its request when it was accepted.
struct NotifierRequest {
    ULONG controlCode;
    char name[kEventNameBytes];  // NUL-padded after the first NUL
    ULONG64 mask;
    NotifierCallback callback;
    void* callbackContext;
};

class NotifierDebounceTimer : public PlatformTimer {
public:
    static constexpr ULONG kDeferralBudget = 5;
    NotifierDebounceTimer(PlatformTimerList* list, EventNotifier* notifier);
    void onExpired() override;

    EventNotifier* notifier;
    ULONG deferralBudget;
    ULONG droppedBursts;
};

class EventNotifier {
public:
    // poolOwner: the platform context's owner (its HwDeviceExtension is the adapter's).
    EventNotifier(PoolOwner* poolOwner, LONG osLevel);
    virtual ~EventNotifier();
    virtual void onSlotAdded(EventSlot* slot);
    virtual void onSlotRemoved(EventSlot* slot);

    // The debounce timer on the controller's timer list (normal instance only).
    bool createDebounceTimer(PlatformTimerList* timers);

    // true: the SRB is complete now (its status set); false: the completion
    // routine is called later. internalRequest: the driver built the request
    // itself (only such a request may carry a callback).
    bool registerEvents(SCSI_REQUEST_BLOCK* srb, RegistrationCompletion completion, void* completionContext,
                        bool internalRequest = false);
    void query(SCSI_REQUEST_BLOCK* srb);
    bool notify(ULONG64 bits);
    // The caller holds the lock.
    void signalSlots(ULONG64 bits);

    // Runs the pending registration (the work item's routine).
    void processRegistration();

    // Accepted event names: printable characters, no path separators except an
    // optional leading "Global\"; at most 32 characters.
    static bool validEventName(const char* name32);

    RegistrationCompletion completionRoutine;
    void* completionContext;
    ULONG64 notificationsAccepted;
    ULONG64 burstFirstBits;
    ULONG64 burstBits;
    ULONG burstNotifications;
    UCHAR burstOpen;
    UCHAR burstOwed;  // the burst came due while a registration was pending
    WorkItem workItem;
    NotifierDebounceTimer* debounceTimer;
    EventSlot slots[kNotifierSlots];
    QueuedSpinLock lock;
    PoolOwner* owner;
    ULONG activeSlots;
    ULONG64 interestBits;
    SCSI_REQUEST_BLOCK* pendingRequest;
    NotifierRequest pendingRegistration;
    LONG osLevel;
    // Guarded by the lock: the registration routine is queued or running (it
    // clears this as the last thing it does with the notifier), and the
    // notifier is being destroyed (no registration is accepted then).
    UCHAR registrationQueued;
    UCHAR closing;

    EventNotifier(const EventNotifier&) = delete;
    EventNotifier& operator=(const EventNotifier&) = delete;

private:
    friend class NotifierDebounceTimer;
    static void registrationWorker(void* owner, void* argument);
    static ULONG applyRegistration(EventSlot* table, const NotifierRequest& request, ULONG* index);
    static bool openSlotEvent(EventSlot* slot);
    static void closeSlotEvent(EventSlot* slot);
    static void clearSlot(EventSlot* slot);
    void closeBurst();
    void debounceExpired(NotifierDebounceTimer* timer);
    // Waits (PASSIVE_LEVEL) until the registration routine is done with the
    // notifier and frees the work item; false when it could not wait.
    bool retireWorkItem();
};
