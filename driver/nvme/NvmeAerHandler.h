// Asynchronous events of one NVMe controller. The handler keeps a bounded
// number of Asynchronous Event Requests outstanding, reads the log page each
// event names (which also clears the event in the drive), masks a SMART/health
// warning while it is being handled and re-enables it later so that a
// persistent condition does not flood the host, and reports every event to
// management applications: through a per-registration ring read with the
// event-read I/O control and through the named events (or in-driver
// callbacks) of its EventNotifier base.
//
// Completion routines run in the completion DPC under the admin queue's lock;
// the next step of a record is always taken from one of the handler's
// deferred calls, never from the completion routine itself. Delivery takes
// the notifier's lock, so it never runs under a queue's lock either, and the
// in-driver callbacks are called with no lock held: they may send requests
// back down to this driver.
#pragma once

#include "nt/miniport.h"
#include "nvme/NvmeCommand.h"
#include "platform/EventNotifier.h"
#include "platform/OsServices.h"
#include "platform/PlatformTimer.h"
#include "platform/QueuedSpinLock.h"
#include "platform/WorkItem.h"

class NvmePort;
class NvmeAerHandler;
class PlatformContext;

// Event types (completion dword 0 bits 2:0).
constexpr UCHAR kAerTypeError = 0;
constexpr UCHAR kAerTypeSmartHealth = 1;
constexpr UCHAR kAerTypeNotice = 2;
constexpr UCHAR kAerTypeVendor = 7;

// Critical-warning bits of the Asynchronous Event Configuration.
constexpr ULONG kAerWarningSpare = 0x01;
constexpr ULONG kAerWarningTemperature = 0x02;
constexpr ULONG kAerWarningReliability = 0x04;
constexpr ULONG kAerWarningMask = 0x1F;

// Failed attempts of one step before the record is given up.
constexpr UCHAR kAerStepRetries = 20;

// One outstanding Asynchronous Event Request and the steps that follow its event.
struct NvmeAerRecord {
    UCHAR inUse;
    UCHAR retries;
    USHORT commandId;
    NvmeCommand command;
    ULONG event;  // completion dword 0: type 2:0, information 15:8, log page 23:16
    alignas(8) UCHAR logData[512];
    UCHAR phase;  // 0: the next configure step masks, 1: it re-enables
    UCHAR delivered;  // the event reached the rings and the notification
    // The deferred call that holds the record (0 none). Each call serves every
    // record waiting for it, so a second request never replaces the first.
    volatile LONG queuedCall;

    UCHAR type() const { return static_cast<UCHAR>(event & 7); }
    UCHAR information() const { return static_cast<UCHAR>(event >> 8); }
    UCHAR logPage() const { return static_cast<UCHAR>(event >> 16); }
};

// A registration's ring of event dwords (hung on its slot's extension).
struct NvmeAerRing {
    ULONG* entries;
    ULONG capacity;
    ULONG write;
    ULONG read;
    ULONG reserved;
    // capacity entries follow
};
static_assert(sizeof(NvmeAerRing) == 24);

class NvmeAerUnmaskTimer : public PlatformTimer {
public:
    NvmeAerUnmaskTimer(PlatformTimerList* list, NvmeAerHandler* handler) : PlatformTimer(list, 500), handler(handler) {}
    void onExpired() override;
    NvmeAerHandler* handler;
};

// Queues a routine on the port's work item: 0 on success (or, in the dump
// instance, after running it at once), 0xC1000001 when there is nothing to
// queue or the record is busy, else StorPort's refusal.
ULONG queuePortWorkItem(WorkItem* item, WorkItemRoutine routine, void* owner, void* argument = nullptr);

class NvmeAerHandler : public EventNotifier {
public:
    enum Call : LONG { CallNone = 0, CallReadLog = 1, CallConfigure = 2, CallDeliver = 3 };
    static constexpr USHORT kDefaultRingCapacity = 10;
    static constexpr ULONG kDefaultUnmaskDelayMs = 500;
    static constexpr ULONG kRetryUnmaskDelayMs = 1000;

    NvmeAerHandler(NvmePort* port, PlatformContext* context);
    ~NvmeAerHandler() override;
    NvmeAerHandler(const NvmeAerHandler&) = delete;
    NvmeAerHandler& operator=(const NvmeAerHandler&) = delete;

    void onSlotAdded(EventSlot* slot) override;
    void onSlotRemoved(EventSlot* slot) override;

    // ---- start-up (the port)
    // Prepares count free records ("trea"); the array is kept when the count
    // has not changed. Every record is free afterwards. False without memory.
    bool prepareRecords(ULONG count);
    // Queues the arm call for count more requests.
    void arm(ULONG count);
    // The port's Asynchronous Event Configuration was sent with warnings.
    void configured(ULONG warnings);

    // ---- the I/O controls
    // The completion handed to EventNotifier::registerEvents.
    static void registrationCompleted(void* context, SCSI_REQUEST_BLOCK* srb);
    // Takes one event from the ring of the registration called name (32 bytes).
    bool readEvent(const char* name32, ULONG* value);

    // ---- steps (deferred calls and completions)
    void runArm();
    void runReadLog(NvmeAerRecord* record);
    void runConfigure(NvmeAerRecord* record);
    // The event of a read log reaches the rings and the notification; then the record goes on.
    void runDeliver(NvmeAerRecord* record);
    void runReenable();
    void eventCompleted(NvmeCommand* command, const NvmeCqe* entry);
    void maskCompleted(NvmeAerRecord* record, const NvmeCqe* entry);
    void reenableStepCompleted(NvmeAerRecord* record, const NvmeCqe* entry);
    void logCompleted(NvmeAerRecord* record, const NvmeCqe* entry);
    void reenableCompleted(const NvmeCqe* entry);
    void unmaskExpired();
    void signalWork(ULONG type);

    // Lets go of the rings and the notification work item once no registration or
    // notification is queued or running; never waits. False while one still is: the caller
    // asks again later (the port, at PASSIVE_LEVEL). No notification is queued afterwards.
    bool retire();

    NvmeAerRecord* recordOf(NvmeCommand* command);
    void freeRecord(NvmeAerRecord* record);
    void queueStep(NvmeAerRecord* record, Call call);
    void deliver(ULONG event);
    void notifyType(ULONG type);
    // A failed step: retry it, or past the limit give the record up and arm one.
    void stepFailed(NvmeAerRecord* record, Call step);

    NvmePort* port;
    volatile LONG outstanding;
    ULONG unmaskDelayMs;
    ULONG logNamespaceId;
    NvmeAerUnmaskTimer unmaskTimer;
    NvmeAerRecord* records;
    UCHAR recordCount;
    volatile LONG enabledWarnings;
    volatile LONG pendingReenable;
    UCHAR requestedWarnings;
    USHORT ringCapacity;
    WorkItem notifyItem;
    volatile LONG notifyBits;  // event-type bits the notification work item signals
    DeferredCall armCall;
    DeferredCall reenableCall;
    DeferredCall readLogCall;
    DeferredCall configureCall;
    volatile LONG armCount;  // requests the arm call still has to place
    NvmeCommand reenableCommand;
    QueuedSpinLock recordLock;  // record claims against a restart's clearing
    ULONG64 droppedEvents;      // ring entries lost to full rings
    ULONG64 droppedNotifications;

private:
    static void armRoutine(KDPC*, PVOID, PVOID handler, PVOID);
    static void reenableRoutine(KDPC*, PVOID, PVOID handler, PVOID);
    static void readLogRoutine(KDPC*, PVOID, PVOID handler, PVOID);
    static void configureRoutine(KDPC*, PVOID, PVOID handler, PVOID);
    static void notifyWorker(void* owner, void* argument);
    // Runs every record's queued step (both step calls serve all of them).
    void runQueued();
    void freeRing(EventSlot* slot);
};
