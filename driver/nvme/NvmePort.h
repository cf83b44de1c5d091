// The NVMe child miniport: one object per NVMe controller (PCI function)
// behind the remapping controller, living in the child device extension the
// bus driver provides. It brings the controller up through the admin queue,
// creates one I/O queue pair per interrupt message, submits commands through
// PRP entries and completes them from the completion queues at DPC level.
#pragma once

#include "nt/dump.h"
#include "nt/miniport.h"
#include "nvme/HostMemoryBuffer.h"
#include "nvme/NamespaceTable.h"
#include "nvme/NvmeAerHandler.h"
#include "nvme/NvmeCommand.h"
#include "nvme/NvmeQueue.h"
#include "nvme/NvmeRegisters.h"
#include "nvme/Translator.h"
#include "platform/OsServices.h"
#include "platform/PlatformTimer.h"
#include "platform/ProcessorTopology.h"

class PlatformContext;
struct ChildSlot;
struct STOR_POWER_SETTING_INFO;
struct GUID;
const char* powerSettingName(const GUID& guid);

enum class NvmePortState : ULONG {
    Stopped = 0,
    Stopping = 1,
    Initialized = 2,
    Initializing = 3,
    Started = 4,
    Starting = 5,
    ShutDown = 6,
    ShuttingDown = 7,
    Failed = 8,
    logicalStateDisabled = 9,
};
const char* stateName(NvmePortState state);

class NvmePort;

// The port's follow-up slot for multi-step I/O controls: commands waiting to be placed
// on the admin queue by the port's deferred call, never from a completion routine.
struct IoctlFollowUp {
    explicit IoctlFollowUp(NvmePort* port);
    // Makes the deferred call usable (once); false when no services are installed yet.
    bool ready();
    DeferredCall call;
    NvmeCommand* volatile head;  // newest first
    NvmePort* port;
    UCHAR initialized;
};

class CompletionWatchdogTimer : public PlatformTimer {
public:
    CompletionWatchdogTimer(PlatformTimerList* list, NvmePort* port) : PlatformTimer(list, 500), port(port) {}
    void onExpired() override;
    NvmePort* port;
    UCHAR stop = 0;
    ULONG64 rescues = 0;
};

// Armed while a vendor-specific management command is with the drive: a drive that never
// answers one is reset, which completes the command as aborted.
class HeldResetTimer : public PlatformTimer {
public:
    explicit HeldResetTimer(NvmePort* port);  // joins the port's timer list
    void onExpired() override;
    NvmePort* port;
};

class TimestampTimer : public PlatformTimer {
public:
    TimestampTimer(PlatformTimerList* list, NvmePort* port) : PlatformTimer(list, 3'600'000), port(port) {}
    void onExpired() override;
    NvmePort* port;
};

struct ApstOverrides {
    ULONG itps[32];
    ULONG itpt[32];
    UCHAR itpsPresent[32];
    UCHAR itptPresent[32];
};

// The registry settings of one controller (defaults apply to what is absent).
struct NvmeSettings {
    LONG temperatureThreshold = 0;
    UCHAR aerLimit = 4;
    ULONG maxIoQueueEntries = 1024;
    ULONG aerUnmaskDelayMs = 500;
    UCHAR apstEnabled = 1;
};

// The drive that takes the vendor preparation command at bring-up (PCI ids).
struct VendorPreparationTarget {
    USHORT vendorId;
    USHORT deviceId;
};
extern VendorPreparationTarget nvmeVendorPreparationTarget;

// The maker's drives whose telemetry goes into a crash dump, by PCI ids: one family of device
// ids (three single ids and a range of 64) with one subsystem id per capture class, and three
// further device ids of the first class whatever their subsystem.
struct DriveLogIds {
    USHORT vendorId;
    USHORT familySingles[3];
    USHORT familyRangeFirst;  // 64 ids from here
    USHORT firstClassSubsystem;
    USHORT secondClassSubsystem;
    USHORT furtherFirstClass[3];
};
extern DriveLogIds nvmeDriveLogIds;

// How far a port's telemetry capture got; later dump records continue from here.
struct DriveLogCapture {
    UCHAR failed;
    UCHAR seen[7];  // items already captured, by identifier (0..55)
    ULONG setIndex;
    ULONG setCount;
    ULONG setOffset;
    ULONG itemLeft;
    ULONG nextBlock;
    ULONG blocksLeft;
    ULONG blockSize;
    UCHAR setsKnown;  // the first set's header was read: setCount holds the drive's count
    UCHAR registered;  // this port's records were registered or claimed
};

struct NvmeBugCheckRecord {
    KBUGCHECK_REASON_CALLBACK_RECORD record;
    UCHAR registered;
    NvmePort* owner;
};

class NvmePort {
public:
    static constexpr ULONG kAdminEntries = 32;
    static constexpr ULONG kDumpQueueEntries = 8;
    static constexpr LONG64 kAdminTimeout = 190'000'000;  // 19 s in 100 ns units
    static constexpr ULONG kHeldRing = 8;

    NvmePort(PlatformContext* context, volatile UCHAR* registers, ULONG controllerIndex, DmaAllocator* allocator,
             const UCHAR* pciConfig);
    ~NvmePort();
    NvmePort(const NvmePort&) = delete;
    NvmePort& operator=(const NvmePort&) = delete;

    ChildSlot* childSlot();
    void* topAdapterExtension() const;
    PoolOwner* poolOwner() const;
    const NvmeNamespace* namespace0() const { return namespaceZero; }

    // ---- bring-up
    ULONG allocateAdminQueues(PORT_CONFIGURATION_INFORMATION* portConfig);
    bool startAdminQueues();
    bool allocateIoQueues();
    bool startIoQueues();
    bool passiveInitialize();
    // Registers the adapter for runtime power with the bus driver: 0 on success, 1 on failure.
    ULONG initializeAdapterPoFxPowerInfo();
    bool stopControllerExclusive();
    bool failController();
    bool sendTimestamp(bool synchronous);
    void readErrorRecoveryLog();
    void enableHostMemoryBuffer();
    void readSettings();
    void readSimulatedSerial();
    bool readApstOverrides(ULONG powerStates);
    void uninitialize();
    // Destroys the object in place and leaves the context; the extension's memory stays.
    // Above PASSIVE_LEVEL (outside the crash-dump instance) the end is handed to the port's
    // end work item and false is returned: the handler's queued work must finish and handles
    // must be closed first. completeAfter, when given, completes once the port has ended.
    bool teardown(SCSI_REQUEST_BLOCK* completeAfter = nullptr);
    static void endWorkRoutine(PVOID deviceObject, PVOID port, IO_WORKITEM* item);

    // ---- power transitions
    BOOLEAN powerDown(LONG action, bool deepest);
    BOOLEAN powerUp(LONG action);
    bool shutdownController();
    bool restartController();
    // Completes a reset SRB being served with SRB_STATUS_BUS_RESET, then restarts the
    // controller (FALSE when another transition owns it: that one is told to stop waiting).
    // Above PASSIVE_LEVEL the restart is left to the reset work item unless the caller must
    // have its outcome now; TRUE then says it was queued.
    bool resetController(bool deferAbovePassive = true);
    // RESET_BUS, RESET_DEVICE and RESET_LOGICAL_UNIT from start-I/O: the restart runs at
    // PASSIVE_LEVEL in the reset work item, which completes the SRB; refused at once (failed)
    // when another transition owns the controller or the work item cannot be queued.
    void resetRequest(SCSI_REQUEST_BLOCK* srb);
    static void resetWorkRoutine(void* owner, void* srb);
    void resetWork(SCSI_REQUEST_BLOCK* srb);
    void releaseHeldRequests(bool fail);
    // SRB_FUNCTION_POWER: sets the SRB status; the caller completes it.
    void processPowerRequest(SCSI_REQUEST_BLOCK* srb);
    // SRB_FUNCTION_PNP: a stop, removal or surprise removal of the adapter stops the
    // controller, a start brings a stopped one up; a unit's capabilities are answered. Sets
    // the SRB status; the caller completes the SRB and tears the port down after a removal.
    void processPnpRequest(SCSI_REQUEST_BLOCK* srb);
    // A unit's StorQueryCapabilities: sets the capabilities and the SRB status.
    void queryUnitCapabilities(SCSI_REQUEST_BLOCK* srb);
    // Takes the host memory buffer back from the controller, disables it and answers every
    // request the port holds; the caller owns the controller (transitionBusy). False when the
    // controller could not be disabled (gone or not answering): it may still use its memory.
    bool stopController();
    // Completes, failed, every request that waits in the port instead of on the controller:
    // held, parked, waiting for an error log read or for a follow-up command.
    void failWaitingRequests();
    void stopTimers();
    void sendAdminNoData(const NvmeCommandRecord& record);

    // ---- drive panic recovery
    // TRUE when recovery was queued (or ran, in the crash-dump instance); FALSE for a drive
    // without an Error Recovery log or while a recovery is already queued.
    bool startPanicRecovery();
    static void panicWorkRoutine(void* owner, void* unused);
    void recoverFromPanic();
    bool restartAfterPanic();
    // Cuts and restores the slot's power through the platform's methods, then has the bus
    // driver program the function again; false when a method failed.
    bool powerCycleFunction();
    void finishPanicRecovery();

    // ---- drive telemetry in the crash dump
    // Bytes of telemetry the drive's class carries (0: the drive takes no part).
    ULONG64 driveLogBytes() const;
    // At port start: the normal instance registers dump records for this drive, the crash-dump
    // instance claims them.
    void registerDriveLog();
    // At bug-check time: the next piece of the drive's telemetry into out (room bytes at
    // most), by the method of the drive's class; returns the bytes produced.
    ULONG captureDriveLog(UCHAR* out, ULONG room);
    ULONG captureDriveLogSets(UCHAR* out, ULONG room);
    ULONG captureDriveLogBlocks(UCHAR* out, ULONG room);
    bool readTelemetry(UCHAR opcode, ULONG nsid, ULONG cdw12, ULONG cdw13, UCHAR* out, ULONG bytes);
    static void driveLogCallback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                 PVOID data, ULONG length);

    // ---- power settings
    enum class DeviceKind { Generic, MemorySide, StorageSide };
    DeviceKind deviceKind() const;
    SCSI_ADAPTER_CONTROL_STATUS powerSettingNotification(const STOR_POWER_SETTING_INFO* info);
    bool applyApstIdleSetting(bool operational, const STOR_POWER_SETTING_INFO* info);
    ULONG reapplyApst();
    void writeDefaultPowerSchemeValues(bool write);
    // The power settings this controller's kind reacts to, into list (up to room entries);
    // returns how many there are.
    ULONG composePowerSettingList(GUID* list, ULONG room) const;

    // ---- admin commands
    NvmeCommandResult identifyController();
    NvmeCommandResult identifyActiveNamespaces();
    NvmeCommandResult identifyNamespace(ULONG nsid, NvmeNamespace* record);
    NvmeCommandResult setNumberOfQueues(ULONG* submissionQueues, ULONG* completionQueues);
    void configureAsyncEvents();
    NvmeCommandResult configureApst();
    void buildApstTable();
    NvmeCommandResult sendVendorSpecificC0();

    // ---- commands
    void selectQueue(NvmeCommand* command);
    void submitCommand(SCSI_REQUEST_BLOCK* srb);
    // Queues a follow-up command of an SRB from its predecessor's completion, which runs inside
    // the drain of that queue (its lock held): the same queue, no lock taken. False when the
    // queue cannot take it.
    bool resubmitFromCompletion(NvmeCommand* command);
    void completeCommand(NvmeCommand* command, const NvmeCqe* entry);
    void completeSrb(SCSI_REQUEST_BLOCK* srb);
    NvmeCommandResult buildPrpList(NvmeCommand* command);
    NvmeCommandResult submitAndWait(NvmeCommand* command, NvmeCqe* entryOut);
    NvmeCommandResult executeAdminCommand(NvmeCommand* command);
    bool submitAdminCommand(NvmeCommand* command);
    // An Asynchronous Event Request stays with the controller until an event.
    bool submitAsyncEventRequest(NvmeCommand* command);
    ULONG maximumTransferLength();

    // ---- I/O controls
    // Identify Namespace through the follow-up slot; the routine runs with the context later.
    NvmeCommandResult identifyNamespaceAsync(ULONG nsid, NvmeCompletionRoutine routine, void* context);
    static void updateIdentifyNamespaceDataCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry,
                                                      void* context);
    static void copyNamespace0IdentifyCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry,
                                                 void* context);
    static void ioctlFollowUpRoutine(KDPC* dpc, PVOID context, PVOID owner, PVOID unused);

    // ---- interrupts
    bool serviceMessage(ULONG message);
    void runMessageDpc(ULONG message);
    void drainQueueLocked(ULONG index);
    void drainCompletionQueue(NvmeCompletionQueue* cq);
    // Consumes the new entries of a queue, completing their commands; returns how many.
    ULONG reapCompletions(NvmeCompletionQueue* cq);
    static void messageDpcRoutine(KDPC* dpc, PVOID context, PVOID owner, PVOID message);
    // Every queue's drain, for a message that has no deferred call of its own.
    static void drainAllRoutine(KDPC* dpc, PVOID context, PVOID owner, PVOID unused);
    static void copyNvmeRegistersOnBugCheck(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                            PVOID data, ULONG length);

    // ---- members (the order follows the object's layout)
    LONG heldHead;
    LONG heldTail;
    SCSI_REQUEST_BLOCK* held[kHeldRing];
    ULONG64 heldCount;
    ULONG balancedOperationalIdle;
    ULONG powerSource;
    UCHAR balancedSchemeActive, hybridPowerPolicyHeld, hybridPowerPolicy;
    ULONG maxTransfer;
    volatile LONG uninitializeFlags;
    UCHAR identifyController_[4096];
    UCHAR identifyNamespaceBuffer[4096];
    ULONG64 apstTable[32];
    ApstOverrides apstOverrides;
    ULONG apstOperationalIdleMs;
    ULONG apstNonOperationalIdleMs;
    ULONG controllerIndex;
    NvmeSettings settings;
    PlatformContext* platformContext;
    USHORT msixTableSize;
    USHORT pciDeviceId, pciVendorId, pciSubsystemId;
    NvmeCommand adminCommand;
    UCHAR errorRecoveryLog[512];
    UCHAR errorRecoveryLogRecovery[512];
    NvmeRegisters registers;
    LONG dumpUsageCount;
    NvmeQueueSet queues;
    Translator translator;
    NamespaceTable namespaces;
    const NvmeNamespace* namespaceZero;
    SCSI_REQUEST_BLOCK* volatile parked;
    UCHAR apstEnabled;
    HostMemoryBuffer hostMemoryBuffer;
    NvmeBugCheckRecord bugCheck;
    GROUP_AFFINITY* messageAffinity;
    ULONG messageAffinityStatus;
    CoreTypeMap coreTypeMap;
    CompletionWatchdogTimer watchdog;
    TimestampTimer timestampTimer;
    volatile short transitionBusy;
    DeferredCall* messageDpcs;
    ULONG messageDpcCount;
    NvmePortState state;
    ULONG unitPoweredDown;
    NvmeTimestampCommand timestampCommand;
    DmaAllocator* dma;
    // DMA pages the port keeps for its admin data (identify, logs): a late completion
    // after a time-out can only write into memory the port still owns.
    DmaAllocator::Block adminPage;
    ULONG activeNamespaces[1024];
    ULONG64 droppedCompletions;     // entries that named no queue or no live command
    ULONG64 lateCompletions;        // entries that arrived for a quarantined identifier
    ULONG64 busyRejections;         // second vendor command refused while one was parked
    ULONG64 defaultSchemeWrites;    // Balanced-scheme default writes asked for a hybrid side
    // A failed request whose error log read waits to be submitted after the completion drain.
    SCSI_REQUEST_BLOCK* volatile errorLogWaiting;
    // I/O-control state.
    IoctlFollowUp ioctlFollowUp{this};
    // Serves an interrupt whose message got no deferred call (their array could
    // not be had, or the message is beyond it): the queues are drained at
    // DISPATCH_LEVEL, never whole at the device's IRQL. Prepared at find-adapter.
    DeferredCall drainAllCall{};
    UCHAR drainAllReady = 0;
    HeldResetTimer heldResetTimer{this};
    // Partner-drive flags of a hybrid pair, as the layer above last set them.
    UCHAR partnerFlags[2] = {0, 0};
    // Runtime power registered with the bus driver: I/O controls hold a power reference.
    UCHAR poFxRegistered = 0;
    // The bus driver granted D3 cold to the adapter at that registration.
    UCHAR d3ColdEnabled = 0;
    // The largest firmware image piece the drive takes in one download, as last reported.
    ULONG imagePayloadMaxSize = 0;
    NvmeAerHandler aerHandler;
    // The reset request being served, taken by exchange by whoever completes it.
    SCSI_REQUEST_BLOCK* volatile resetSlot = nullptr;
    WorkItem resetItem{};
    // Ends the port at PASSIVE_LEVEL when it was told to end above it; set aside at start, as
    // an end must not depend on memory being available then. A system work item, which its
    // own routine may free, as that routine ends the port that holds it.
    IO_WORKITEM* endWork = nullptr;
    SCSI_REQUEST_BLOCK* endingSrb = nullptr;
    UCHAR endQueued = 0;
    // Drive panic recovery: the drive's Error Recovery log was found at bring-up; the work
    // item; a recovery owns the controller (its failures raise no bus change of their own:
    // the end of the recovery raises one); the power reference it holds.
    UCHAR errorRecoveryLogValid = 0;
    WorkItem panicItem{};
    UCHAR panicRecovering = 0;
    UCHAR panicPowerReference = 0;
    DriveLogCapture driveLog{};
    // How many power settings bring-up found this controller's kind reacting to.
    ULONG powerSettingCount = 0;
    // Balanced-scheme default values written to the power settings' keys, and failed.
    ULONG defaultSchemeValueWrites = 0;
    ULONG defaultSchemeValueFailures = 0;
};

// The bus driver's queue-depth service for the child's units. It is bound when the bus driver
// takes this child's entries (nvmeMiniportEntries); until then the depth is left as it is.
using ChildQueueDepthService = BOOLEAN (*)(PVOID childExtension, UCHAR pathId, UCHAR targetId, UCHAR lun,
                                           ULONG depth);
extern ChildQueueDepthService nvmeSetDeviceQueueDepth;

// The entry points the bus driver calls through the NVMe child template.
ULONG NvmePortFindAdapter(PVOID hwDeviceExtension, PVOID hwContext, PVOID busInformation, char* argumentString,
                          PORT_CONFIGURATION_INFORMATION* configInfo, BOOLEAN* again);
BOOLEAN NvmePortInitialize(PVOID hwDeviceExtension);
BOOLEAN NvmePortBuildIo(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb);
BOOLEAN NvmePortStartIo(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb);
BOOLEAN NvmePortInterrupt(PVOID hwDeviceExtension);
BOOLEAN NvmePortMessageInterrupt(PVOID hwDeviceExtension, ULONG messageId);
BOOLEAN NvmePortResetBus(PVOID hwDeviceExtension, ULONG pathId);
SCSI_ADAPTER_CONTROL_STATUS NvmePortAdapterControl(PVOID hwDeviceExtension, SCSI_ADAPTER_CONTROL_TYPE controlType,
                                                   PVOID parameters);
SCSI_UNIT_CONTROL_STATUS NvmePortUnitControl(PVOID hwDeviceExtension, SCSI_UNIT_CONTROL_TYPE controlType,
                                             PVOID parameters);
// Device-extension size of the child in the normal instance (the dump allocator is larger).
ULONG nvmePortExtensionSize();
