// The remapping bus driver: the bus driver of the JOX controller, behind which
// the machine's SATA controller and NVMe drives sit in a private PCI hierarchy.
// The transport calls it like a miniport; it maps the controller's BARs,
// enumerates the hierarchy, gives each storage function a stable child index
// (its path above), hosts one AHCI or NVMe child driver per function, routes
// requests and interrupts to them and fans adapter requests out to them.
//
// Its extension is this record, followed by sixteen child areas (a
// ChildExtensionPrefix and room for the larger child device extension), and
// preceded by the RemapPortExtensionPrefix that leads to the layers above.
#pragma once

#include "nt/dump.h"
#include "nt/miniport.h"
#include "nt/powermode.h"
#include "platform/PlatformContext.h"
#include "platform/WorkItem.h"
#include "remapport/ChildSlot.h"
#include "remapport/PathMap.h"
#include "remapport/PciDomain.h"
#include "remapport/PortTemplates.h"
#include "remapport/RemapPortUpper.h"

// Miniport entry points of the bus driver (remapPortTemplate).
ULONG RemapPortFindAdapter(PVOID extension, PVOID hwContext, PVOID busInformation, char* argumentString,
                           PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again);
BOOLEAN RemapPortInitialize(PVOID extension);
BOOLEAN RemapPortBuildIo(PVOID extension, SCSI_REQUEST_BLOCK* srb);
BOOLEAN RemapPortStartIo(PVOID extension, SCSI_REQUEST_BLOCK* srb);
BOOLEAN RemapPortInterrupt(PVOID extension);
BOOLEAN RemapPortMSInterrupt(PVOID extension, ULONG messageId);
BOOLEAN RemapPortResetBus(PVOID extension, ULONG pathId);
SCSI_ADAPTER_CONTROL_STATUS RemapPortAdapterControl(PVOID extension, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters);
SCSI_UNIT_CONTROL_STATUS RemapPortUnitControl(PVOID extension, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);

// The completion routine of asynchronous internal requests: frees data, extension and SRB.
void freeInternalRequest(PVOID remapPortExtension, SCSI_REQUEST_BLOCK* srb, PVOID argument);

constexpr ULONG kMaxControllerMessages = 64;
constexpr ULONG kRemapMaximumTransferLength = 0x20000;
constexpr ULONG kRemapPhysicalBreaks = 52;
constexpr ULONG64 kMsiAddressBase = 0xFEE00000;

class RemapPort {
public:
    RemapPort(PlatformContext* context, USHORT controllerDeviceId);
    ~RemapPort();
    RemapPort(const RemapPort&) = delete;
    RemapPort& operator=(const RemapPort&) = delete;

    static RemapPort* fromExtension(void* extension) { return static_cast<RemapPort*>(extension); }
    // Bytes of the bus driver's extension: this record and the sixteen child areas.
    static ULONG extensionBytes();
    static ULONG childAreaBytes();

    RemapPortUpperLayer* upper() const {
        return (reinterpret_cast<const RemapPortExtensionPrefix*>(this) - 1)->transport;
    }
    void* storPortExtension() const { return upper()->hwDeviceExtension(); }

    // ---- find-adapter and discovery
    ULONG discoverChildren(PORT_CONFIGURATION_INFORMATION* config);
    bool mapBarsAndEnumerate(PORT_CONFIGURATION_INFORMATION* config);
    void assignChildSlots(PciDomain& domain);
    void setUpSlot(ChildSlot& slot, PciFunction* function);
    void findChild(ChildSlot& slot);
    static ULONG acpiAddressOf(const PciFunction* function);

    // ---- routing
    void configureChildInterrupts(ChildSlot* slot);
    BOOLEAN buildIoOnChild(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN startIoOnChild(SCSI_REQUEST_BLOCK* srb);
    void fanOutRequest(SCSI_REQUEST_BLOCK* srb);
    void completeFanOut(SCSI_REQUEST_BLOCK* copy);
    void completeOnChild(SCSI_REQUEST_BLOCK* srb);
    void completeHere(SCSI_REQUEST_BLOCK* srb, UCHAR status);
    void rescanDomains();
    // An adapter power-up: the hierarchy rescanned and the root-bus SATA children's messages
    // programmed again, then the request sent to every child.
    void powerUpAdapter(SCSI_REQUEST_BLOCK* srb);
    static void powerUpWork(void* owner, void* argument);
    // A runtime-D3 drive's unit D0 asked at DISPATCH_LEVEL: its function's
    // recovery is waited out by a work item, the drive's queue held until the
    // child has its D0 (false: no work item, the caller waits in stalls).
    bool deferUnitPowerUp(ChildSlot& slot, UCHAR target, ULONG action);
    static void unitPowerUpWork(void* owner, void* argument);
    void finishUnitPowerUp(ChildSlot& slot);
    // A unit D3 behind a power-up the work item is running: owed to it (true),
    // or false when none runs and the D3 goes on now.
    bool oweUnitPowerDown(ChildSlot& slot, ULONG action, SCSI_REQUEST_BLOCK* srb);
    void giveUnitPowerDown(ChildSlot& slot);
    // The adapter's removal, once every child has answered: the bus driver is
    // torn down and the request reported, unless the unit power work item is
    // still owed or running, which does it when it is through.
    void endAdapter(SCSI_REQUEST_BLOCK* srb);
    void tearDownAndReport(SCSI_REQUEST_BLOCK* srb);
    static void removalWork(PVOID ioObject, PVOID context, IO_WORKITEM* item);
    void afterUnitD0(ChildSlot& slot, SCSI_UNIT_CONTROL_STATUS status);
    void passiveInitialize();

    // ---- control
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);
    SCSI_UNIT_CONTROL_STATUS forwardUnitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters);
    SCSI_UNIT_CONTROL_STATUS unitPower(PVOID parameters);
    SCSI_UNIT_CONTROL_STATUS unitPoFxPowerInfo(PVOID parameters);
    SCSI_UNIT_CONTROL_STATUS unitPoFxPowerRequired(PVOID parameters);
    SCSI_UNIT_CONTROL_STATUS unitNvmeIceInformation(PVOID parameters);
    SCSI_ADAPTER_CONTROL_STATUS filterResourceRequirements(PVOID parameters);
    BOOLEAN queryChildD3Enable(const STOR_ADDRESS* address);
    void registerAdapterPoFx();
    void registerChildUnitPoFx(ChildSlot& slot, bool d3Granted, UCHAR lun);
    void adjustChildDsmPortAddress(ChildSlot& slot, PVOID input, ULONG inputLength);
    // The NVMe power state a management level asks for, through the child's pass-through.
    // With wait the answer is the drive's; without, TRUE once the child took the request.
    BOOLEAN setChildPowerState(ChildSlot& slot, UCHAR powerState, bool wait);
    BOOLEAN readNvmeIdentify(ChildSlot& slot, UCHAR* identify4096);

    // ---- the bus driver's own I/O controls
    BOOLEAN ownIoControlBuildIo(SCSI_REQUEST_BLOCK* srb);
    void ownIoControlStartIo(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN remapRequest(SCSI_REQUEST_BLOCK* srb);
    void topologyRequest(SCSI_REQUEST_BLOCK* srb);
    BOOLEAN csmiRequest(SCSI_REQUEST_BLOCK* srb);
    void childLocation(SCSI_REQUEST_BLOCK* srb);
    void configurationSpace(SCSI_REQUEST_BLOCK* srb, bool bridge);
    void linkCapabilities(SCSI_REQUEST_BLOCK* srb);
    void linkStatistics(class LinkRateManager& manager, UCHAR* buffer, bool reset);
    // At PASSIVE_LEVEL: every NVMe child's power state and link speed for the level, then completes.
    void setDlrmLevel(SCSI_REQUEST_BLOCK* srb);
    static void levelWork(void* owner, void* argument);

    // Puts the configuration space of every function behind the controller into a kernel dump.
    static void copyRemapPortConfigOnBugCheck(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                              PVOID data, ULONG length);

    // Link-rate managers decide by themselves: management neither suspended by a level nor
    // deactivated by the power mode.
    bool linkRateActive() const { return !linkRateSuspended && !linkRateDeactivated; }
    // The effective power mode changed (0 battery saver .. 2 balanced .. above: performance).
    void onEffectivePowerModeChange(ULONG mode);
    static void powerModeCallback(PO_EFFECTIVE_POWER_MODE mode, PVOID context);
    void unregisterPowerMode();

    ChildSlot* slotForPath(ULONG path) { return path < kChildSlotCount ? &slots[path] : nullptr; }
    void* childArea(ULONG index);

    // ---- the record (in this order)
    USHORT controllerDeviceId;
    PlatformContext* platformContext;
    ChildSlot slots[kChildSlotCount];
    UCHAR* uncachedCursor;
    ULONG uncachedBytesLeft;
    PORT_CONFIGURATION_INFORMATION portConfig;
    // The bug-check callback's record; the callback finds this RemapPort through owner.
    struct BugCheck {
        KBUGCHECK_REASON_CALLBACK_RECORD record;
        RemapPort* owner;
        UCHAR registered;
    } bugCheck;
    UCHAR passiveInitializationDone;
    PathMap pathMap;
    UCHAR linkRateEnabledByRegistry;
    UCHAR linkRateEnabledByDsm;
    UCHAR linkRateSuspended;
    UCHAR linkRateDeactivated;
    UCHAR managementLevel;
    void* volatile pendingManagementRequest;
    WorkItem levelWorker;  // runs management level changes at PASSIVE_LEVEL
    WorkItem powerWorker;  // rescans the hierarchy at PASSIVE_LEVEL before an adapter power-up
    WorkItem unitPowerWorker;  // brings runtime-D3 drives to D0 at PASSIVE_LEVEL
    SCSI_REQUEST_BLOCK* volatile removalOwed;  // the removal unitPowerWorker finishes
    ULONG maximumTransferLength;
    ULONG numberOfPhysicalBreaks;
    PORT_CONFIGURATION_INFORMATION* storPortConfig;
    GROUP_AFFINITY* messageTargets;
    KAFFINITY messageAffinity[kMaxControllerMessages];
    ULONG grantedMessages;
    UCHAR* bar2Mapping;
    USHORT msixVectorCount;
    UCHAR secondDomain;
    PciDomain domains[2];
    void* powerModeRegistration;
    // Mapped controller BARs (access ranges 0 and 1), kept for the destructor.
    UCHAR* bar0Mapping;
    UCHAR* bar1Mapping;
    UCHAR controllerConfig[256];
    // One past the highest slot a child was ever set up in: the slots above
    // stay empty, so the interrupt fan-out stops here.
    ULONG slotsInUse;
};
static_assert(sizeof(RemapPortSrbPart) <= 32);
