// One child controller driver hosted by the remapping bus driver: the slot the
// bus driver keeps for it and the prefix in front of the child's own device
// extension through which every child-port service finds its way back.
//
// A child's device extension is always the address right after its
// ChildExtensionPrefix, so a child finds the bus driver at its extension minus
// two pointers and its slot at its extension minus one pointer.
#pragma once

#include "nt/miniport.h"

class PciFunction;

// Slots 0 and 1 are never handed to a child: children have paths 2 to 15.
constexpr ULONG kChildSlotCount = 16;
constexpr UCHAR kFirstChildSlot = 2;
constexpr UCHAR kNoChildSlot = 16;

enum ChildKind : ULONG {
    ChildKindNone = 0,
    ChildKindAhci = 2,
    ChildKindNvme = 3,
};

enum ChildAttachment : ULONG {
    ChildAttachmentNone = 0,
    ChildAttachmentRootBusSata = 2,  // a SATA controller on the domain's root bus
    ChildAttachmentOther = 3,        // behind a bridge, or not SATA
};

enum ChildInterruptMode : ULONG {
    ChildInterruptNone = 0,
    ChildInterruptMsi = 1,
    ChildInterruptMsix = 2,
};

// A runtime-D3 drive's unit D0 on its way (ChildSlot::unitPowerUp).
enum UnitPowerUp : LONG {
    UnitPowerUpNone = 0,
    UnitPowerUpOwed = 1,     // the work item has yet to take it
    UnitPowerUpRunning = 2,  // the work item waits out the recovery
    // A D3 came while the work item waited: the child is given it after its
    // D0, before the drive's queue goes on.
    UnitPowerUpRunningDownOwed = 3,
    UnitPowerUpGoingDown = 4,  // the work item gives that D3 now
};

// The MSI-X table range handed to a child is always this long.
constexpr ULONG kChildMsixTableRangeBytes = 0x4000;

struct ChildSlot {
    HW_INITIALIZATION_DATA hwInitializationData;  // the child's template copy: the bus driver calls through it
    PORT_CONFIGURATION_INFORMATION portConfig;
    PHW_PASSIVE_INITIALIZE_ROUTINE passiveInitialize;  // stored by the child's HwInitialize
    void* uncachedMemory;                              // the child's carved share
    void* deviceExtension;                             // right after this slot's ChildExtensionPrefix
    ULONG linkWidthCode;
    ULONG linkSpeedCode;
    ULONG kind;        // ChildKind
    ULONG attachment;  // ChildAttachment
    UCHAR assigned;
    UCHAR enabled;
    UCHAR found;
    UCHAR receivesMessage0;  // set when the slot is initialised, never cleared
    ULONG firstMessage;      // the child's message i is the bus driver's message i + 1
    ULONG messageCount;
    ULONG interruptMode;  // ChildInterruptMode
    USHORT vendorId;
    USHORT deviceId;
    USHORT subsystemId;
    USHORT revisionAndProgIf;  // configuration word at offset 8
    ACCESS_RANGE registerRange;
    void* registerMapping;
    ACCESS_RANGE msixTableRange;
    void* msixTableMapping;
    ULONG acpiAddress;
    UCHAR childIndex;
    PciFunction* pciFunction;
    UCHAR d3ColdGrant;
    UCHAR d3ColdRequest;
    UCHAR unitPoFxRegistrationsPassedUp;
    UCHAR started;  // Start bit of the last START STOP UNIT sent to the child
    volatile LONG adapterPowerReferences;
    UCHAR childUnitPoFxRegistered;
    ULONG poFxFlags;  // flags of the child's adapter PoFx registration
    void* linkRateManager;
    UCHAR operationalPowerStates;
    // A unit D0 that waits for the function's recovery at PASSIVE_LEVEL
    // (UnitPowerUp); the unit's queue is paused meanwhile.
    volatile LONG unitPowerUp;
    UCHAR unitPowerUpTarget;
    ULONG unitPowerUpAction;
    // The D3 owed behind a running power-up: its action, and the unit's
    // power request when it came as one (null: it came as unit control).
    ULONG unitPowerDownAction;
    SCSI_REQUEST_BLOCK* unitPowerDownSrb;
    ACCESS_RANGE childAccessRanges[2];  // what the child's configuration points at
};

struct ChildExtensionPrefix {
    void* remapPortExtension;
    ChildSlot* slot;
};
static_assert(sizeof(ChildExtensionPrefix) == 2 * sizeof(void*));

inline ChildExtensionPrefix* childExtensionPrefix(void* childExtension) {
    return static_cast<ChildExtensionPrefix*>(childExtension) - 1;
}
inline ChildSlot* childSlotOf(void* childExtension) { return childExtensionPrefix(childExtension)->slot; }
inline void* remapPortExtensionOf(void* childExtension) {
    return childExtensionPrefix(childExtension)->remapPortExtension;
}
