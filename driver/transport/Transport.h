// The RAID port adapter's member through which that layer and the engine reach
// the child controller drivers. It owns the lower miniport's (the bus
// driver's) device extension, calls its find-adapter, keeps a copy of the port
// configuration it reported, builds one bus per path, owns the pools every
// transport object draws from, runs device queues from a deferred call, walks
// every queue for a visitor, and holds the control queue and the request-
// timeout watchdog.
#pragma once

#include "nt/miniport.h"
#include "platform/BlockPool.h"
#include "platform/LinkedList.h"
#include "platform/OsServices.h"
#include "platform/PlatformTimer.h"
#include "platform/QueuedSpinLock.h"
#include "transport/DeviceQueue.h"

class PlatformContext;
class RemapPortUpperLayer;
class Transport;
class TransportBus;
class TransportDevice;
class TransportOwner;
class TransportRequest;

// Visitor of every bus, device and request (slot order as below).
class TransportVisitor {
public:
    virtual ~TransportVisitor() = default;
    virtual void beginQueue(DeviceQueue*) {}
    // outstanding: at the child; else pending.
    virtual void visitRequest(TransportRequest*, bool /*outstanding*/) {}
    virtual void visitDevice(TransportDevice*) {}
    virtual void visitBus(TransportBus*, ULONG /*index*/) {}
    virtual void finish(Transport*) {}
    virtual void endQueue(DeviceQueue*) {}
    virtual void unused() {}
};

// Suspend (mode 2) holds every device queue, resume (mode 3) releases them;
// any other mode only traces the devices' flags.
class TransportPowerVisitor final : public TransportVisitor {
public:
    static constexpr ULONG kSuspend = 2;
    static constexpr ULONG kResume = 3;
    explicit TransportPowerVisitor(ULONG m) : mode(m) {}
    void visitDevice(TransportDevice* device) override;
    ULONG mode;
};

class TransportWatchdogTimer final : public PlatformTimer {
public:
    TransportWatchdogTimer(PlatformTimerList* list, Transport* owner) : PlatformTimer(list, 0), transport(owner) {}
    void onExpired() override;
    Transport* transport;
};

// Pool geometry.
constexpr ULONG kRequestPoolBlocks = 192;
constexpr ULONG kRequestPoolBlocksDump = 32;
constexpr ULONG kDevicePoolBlockBytes = 1408;
constexpr ULONG kDevicePoolBlocks = 10;
constexpr ULONG kBusPoolBlockBytes = 2608;
constexpr ULONG kSgListElements = 533;
constexpr ULONG kSgListBlockBytes = 16 + kSgListElements * 24;
constexpr ULONG kPortConfigurationCopyBytes = 224;
// The bus keeps one identity slot per target.
constexpr ULONG kMaxTargetsPerBus = 8;
// Period of the request-timeout watchdog.
constexpr ULONG kWatchdogPeriodMs = 5000;

// Request time limits in 100 ns units.
constexpr ULONG kRequestTimeLimit = 600000000;             // 60 s
constexpr ULONG kEnumerationRequestTimeLimit = 200000000;  // 20 s while an enumeration runs
constexpr ULONG kInternalReadTimeLimit = 50000000;         // 5 s

class Transport {
public:
    // lowerTemplate: the registration template of the layer below (kept by the caller for the transport's life).
    Transport(TransportOwner* owner, PlatformContext* context, const HW_INITIALIZATION_DATA* lowerTemplate);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // The lower find-adapter's result, or SP_RETURN_ERROR when the block cannot be had.
    ULONG findAdapter(char* argumentString, PORT_CONFIGURATION_INFORMATION* configInfo);
    // The object the bus driver climbs to through the first word of the block.
    void setUpperLayer(RemapPortUpperLayer* layer);
    void* childExtension() const { return block != nullptr ? block + 8 : nullptr; }

    // Run-list processing (the run call's routine).
    static void runQueuesRoutine(KDPC* dpc, PVOID context, PVOID transport, PVOID unused);
    void runQueues();
    void visitAll(TransportVisitor* visitor);
    // Null outside the bus, target and LUN counts.
    TransportDevice* findDevice(UCHAR path, UCHAR target, UCHAR lun);
    TransportBus* busAt(UCHAR path) const;
    TransportDevice* deviceOnBus(TransportBus* bus, UCHAR target, UCHAR lun) const;
    // The device's queue as a queue, or null.
    DeviceQueue* queueAt(UCHAR path, UCHAR target, UCHAR lun);
    BOOLEAN startOnChild(SCSI_REQUEST_BLOCK* srb);
    // A block of the request pool, or null.
    void* allocRequestBlock();
    void releaseRequest(TransportRequest* request);
    // The request behind a transport SRB (header tag 0), else null.
    TransportRequest* requestOfSrb(SCSI_REQUEST_BLOCK* srb) const;
    // A completion that came in a state other than at the child: the request
    // is still held by whoever has it in that state, so it is only traced.
    void failRequest(TransportRequest* request);
    // What the bus driver's notification does with a completed SRB of tag 0:
    // a request at the child goes to its queue's completion, an abandoned one
    // only gives its block back, anything else ends through failRequest.
    void completeChildSrb(SCSI_REQUEST_BLOCK* srb);
    // The bus driver calls this after every child completion; nothing to do.
    void countDownToReady() {}
    // Visits every device with the power visitor.
    void suspendQueues();
    void resumeQueues();

    // ---- request-timeout watchdog
    void startWatchdog(ULONG periodMs);
    void watchdogExpired();

    // ---- bus scan (buses and LUN scan)
    // Sets scanning, clears busesScanned, queues scanCall (preparing it the first time).
    void startScan();
    static void scanBuses(KDPC* dpc, PVOID context, PVOID transport, PVOID unused);
    void busScanDone();
    void removeDevice(TransportDevice* device);

    // The limit the watchdog judges this adapter's requests by; the RAID port
    // layer lowers it while one of its enumerations runs. Per adapter: one
    // adapter's enumeration must not shorten another's requests, nor its end
    // lengthen them while the other still enumerates.
    ULONG requestTimeLimit() const { return __atomic_load_n(&requestLimit, __ATOMIC_ACQUIRE); }
    void setRequestTimeLimit(ULONG limit) { __atomic_store_n(&requestLimit, limit, __ATOMIC_RELEASE); }

    UCHAR* block;  // first word: the upper layer; then the lower miniport's extension
    TransportOwner* raidport;
    PlatformContext* platformContext;
    UCHAR busCount;
    UCHAR targetsPerBus;
    UCHAR lunsPerTarget;
    TransportBus** buses;
    UCHAR portConfiguration[kPortConfigurationCopyBytes];
    TransportWatchdogTimer watchdogTimer;
    QueuedSpinLock lock;  // runList, busesScanned, scanning, rescanPending, scanResults
    DeferredCall runCall;
    DeferredCall scanCall;
    IntrusiveList runList;
    BlockPool* requestPool;
    BlockPool* srbExtensionPool;
    BlockPool* devicePool;
    BlockPool* busPool;
    BlockPool* sgListPool;
    ULONG busesScanned;
    DeviceQueue* controlQueuePointer;
    DeviceQueue controlQueue;
    IntrusiveList scanResults;
    UCHAR rescanPending;
    UCHAR scanning;
    UCHAR resuming;

    const HW_INITIALIZATION_DATA* lowerTemplate;
    RemapPortUpperLayer* upperLayer;
    ULONG blockBytes;
    // The bus driver's one notification timer, kept here for it.
    PHW_TIMER notificationRoutine;
    ULONG64 startTokens;
    ULONG requestLimit;
};
