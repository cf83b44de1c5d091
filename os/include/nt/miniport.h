// What a StorPort miniport registers and what StorPort offers it in return:
// the initialisation data, the callback types, adapter control, the queue and
// unit notifications, runtime power (PoFx) and the extended functions the
// driver calls. Declared in our own form; layouts are those of the 64-bit
// platform.
#pragma once

#include "nt/guid.h"
#include "nt/hal.h"
#include "nt/pofx.h"
#include "nt/srb.h"
#include "nt/storport.h"
#include "nt/unitcontrol.h"

struct PORT_CONFIGURATION_INFORMATION;

// Find-adapter results.
constexpr ULONG SP_RETURN_NOT_FOUND = 0;
constexpr ULONG SP_RETURN_FOUND = 1;
constexpr ULONG SP_RETURN_ERROR = 2;
constexpr ULONG SP_RETURN_BAD_CONFIG = 3;


enum SCSI_ADAPTER_CONTROL_TYPE : LONG {
    ScsiQuerySupportedControlTypes = 0,
    ScsiStopAdapter = 1,
    ScsiRestartAdapter = 2,
    ScsiSetBootConfig = 3,
    ScsiSetRunningConfig = 4,
    ScsiPowerSettingNotification = 5,
    ScsiAdapterPower = 6,
    ScsiAdapterPoFxPowerRequired = 7,
    ScsiAdapterPoFxPowerActive = 8,
    ScsiAdapterPoFxPowerSetFState = 9,
    ScsiAdapterPoFxPowerControl = 10,
    ScsiAdapterPrepareForBusReScan = 11,
    ScsiAdapterSystemPowerHints = 12,
    ScsiAdapterFilterResourceRequirements = 13,
    ScsiAdapterPoFxMaxOperationalPower = 14,
    ScsiAdapterPoFxSetPerfState = 15,
    ScsiAdapterSurpriseRemoval = 16,
    ScsiAdapterSerialNumber = 17,
    ScsiAdapterCryptoOperation = 18,
    ScsiAdapterQueryFruId = 19,
    ScsiAdapterSetEventLogging = 20,
    ScsiAdapterReportInternalData = 21,
    ScsiAdapterPreparePLDR = 27,
    ScsiAdapterControlMax = 30,
};
enum SCSI_ADAPTER_CONTROL_STATUS : LONG { ScsiAdapterControlSuccess = 0, ScsiAdapterControlUnsuccessful = 1 };
enum SCSI_UNIT_CONTROL_STATUS : LONG {
    ScsiUnitControlSuccess = 0,
    ScsiUnitControlUnsuccessful = 1,
    ScsiUnitControlNotSupported = 2,
};

// ScsiQuerySupportedControlTypes and ScsiQuerySupportedUnitControlTypes fill the list.
struct SCSI_SUPPORTED_CONTROL_TYPE_LIST {
    ULONG MaxControlType;
    BOOLEAN SupportedTypeList[1];  // MaxControlType entries
};

struct ACCESS_RANGE {
    PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    BOOLEAN RangeInMemory;
};
static_assert(sizeof(ACCESS_RANGE) == 16);

using PHW_INITIALIZE = BOOLEAN (*)(PVOID hwDeviceExtension);
using PHW_STARTIO = BOOLEAN (*)(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb);
using PHW_BUILDIO = BOOLEAN (*)(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb);
using PHW_INTERRUPT = BOOLEAN (*)(PVOID hwDeviceExtension);
using PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE = BOOLEAN (*)(PVOID hwDeviceExtension, ULONG messageId);
using PHW_FIND_ADAPTER = ULONG (*)(PVOID hwDeviceExtension, PVOID hwContext, PVOID busInformation,
                                   char* argumentString, PORT_CONFIGURATION_INFORMATION* configInfo, BOOLEAN* again);
using PHW_RESET_BUS = BOOLEAN (*)(PVOID hwDeviceExtension, ULONG pathId);
using PHW_ADAPTER_CONTROL = SCSI_ADAPTER_CONTROL_STATUS (*)(PVOID hwDeviceExtension,
                                                           SCSI_ADAPTER_CONTROL_TYPE controlType, PVOID parameters);
using PHW_UNIT_CONTROL = SCSI_UNIT_CONTROL_STATUS (*)(PVOID hwDeviceExtension, SCSI_UNIT_CONTROL_TYPE controlType,
                                                     PVOID parameters);
using PHW_PASSIVE_INITIALIZE_ROUTINE = BOOLEAN (*)(PVOID hwDeviceExtension);

// The registration record. Before the 208-byte form a miniport hands the first
// 136 bytes (up to HwBuildIo); StorPort reads nothing behind the size it is given.
struct HW_INITIALIZATION_DATA {
    ULONG HwInitializationDataSize;
    LONG AdapterInterfaceType;  // INTERFACE_TYPE
    PHW_INITIALIZE HwInitialize;
    PHW_STARTIO HwStartIo;
    PHW_INTERRUPT HwInterrupt;
    PHW_FIND_ADAPTER HwFindAdapter;
    PHW_RESET_BUS HwResetBus;
    PVOID HwDmaStarted;
    PVOID HwAdapterState;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    ULONG NumberOfAccessRanges;
    PVOID Reserved;
    BOOLEAN MapBuffers;  // STOR_MAP_*
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    USHORT VendorIdLength;
    PVOID VendorId;
    USHORT PortVersionFlags;
    USHORT DeviceIdLength;
    PVOID DeviceId;
    PHW_ADAPTER_CONTROL HwAdapterControl;
    PHW_BUILDIO HwBuildIo;
    // ---- 136 bytes up to here
    PVOID HwFreeAdapterResources;
    PVOID HwProcessServiceRequest;
    PVOID HwCompleteServiceIrp;
    PVOID HwInitializeTracing;
    PVOID HwCleanupTracing;
    PVOID HwTracingEnabled;
    ULONG FeatureSupport;
    ULONG SrbTypeFlags;
    ULONG AddressTypeFlags;
    ULONG Reserved1;
    PHW_UNIT_CONTROL HwUnitControl;
};
static_assert(offsetof(HW_INITIALIZATION_DATA, HwFindAdapter) == 32);
static_assert(offsetof(HW_INITIALIZATION_DATA, DeviceExtensionSize) == 64);
static_assert(offsetof(HW_INITIALIZATION_DATA, SrbExtensionSize) == 72);
static_assert(offsetof(HW_INITIALIZATION_DATA, HwAdapterControl) == 120);
static_assert(offsetof(HW_INITIALIZATION_DATA, HwFreeAdapterResources) == 136);
static_assert(offsetof(HW_INITIALIZATION_DATA, HwUnitControl) == 200);
static_assert(sizeof(HW_INITIALIZATION_DATA) == 208);
// What StorPort maps for the CPU (HW_INITIALIZATION_DATA.MapBuffers). STOR_MAP_ALL_BUFFERS is
// the older name and does what STOR_MAP_NON_READ_WRITE_BUFFERS does: the data of reads and
// writes is described to the device, never mapped, unless the miniport asks for all.
constexpr UCHAR STOR_MAP_NO_BUFFERS = 0;
constexpr UCHAR STOR_MAP_ALL_BUFFERS = 1;
constexpr UCHAR STOR_MAP_NON_READ_WRITE_BUFFERS = 2;
constexpr UCHAR STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE = 3;
constexpr ULONG kHwInitializationDataSizeOld = 136;
constexpr ULONG HW_INITIALIZATION_DATA_SIZE = sizeof(HW_INITIALIZATION_DATA);
constexpr ULONG HW_INITIALIZATION_DATA_SIZE_WIN7 = kHwInitializationDataSizeOld;

// Template feature bits.
constexpr ULONG STOR_FEATURE_ATA_PASS_THROUGH = 0x2;
constexpr ULONG STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES = 0x4;
constexpr ULONG STOR_FEATURE_DEVICE_NAME_NO_SUFFIX = 0x10;
constexpr ULONG STOR_FEATURE_DUMP_RESUME_CAPABLE = 0x20;
constexpr ULONG STOR_FEATURE_ADAPTER_CONTROL_PRE_FINDADAPTER = 0x100;
constexpr ULONG STOR_FEATURE_NVME = 0x20000;

constexpr ULONG SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK = 0x1;
constexpr ULONG ADDRESS_TYPE_FLAG_BTL8 = 0x1;

constexpr NTSTATUS STATUS_REVISION_MISMATCH = static_cast<NTSTATUS>(0xC0000059);

// Registers the miniport; StorPort copies HwInitializationDataSize bytes.
NTSTATUS StorPortInitialize(PVOID driverObject, PVOID registryPath, HW_INITIALIZATION_DATA* hwInitializationData,
                            PVOID hwContext);

// Forms of StorPortNotification beyond those in nt/storport.h:
//   (RequestComplete, ext, SCSI_REQUEST_BLOCK*)
//   (ResetDetected, ext)
//   (BusChangeDetected, ext, ULONG pathId)
//   (EnablePassiveInitialization, ext, PHW_PASSIVE_INITIALIZE_ROUTINE, BOOLEAN* enabled)

// Queue control of one unit and of the adapter.
BOOLEAN StorPortPauseDevice(PVOID hwDeviceExtension, UCHAR pathId, UCHAR targetId, UCHAR lun, ULONG timeoutSeconds);
BOOLEAN StorPortResumeDevice(PVOID hwDeviceExtension, UCHAR pathId, UCHAR targetId, UCHAR lun);
BOOLEAN StorPortDeviceBusy(PVOID hwDeviceExtension, UCHAR pathId, UCHAR targetId, UCHAR lun,
                           ULONG requestsToComplete);
BOOLEAN StorPortDeviceReady(PVOID hwDeviceExtension, UCHAR pathId, UCHAR targetId, UCHAR lun);
BOOLEAN StorPortSetDeviceQueueDepth(PVOID hwDeviceExtension, UCHAR pathId, UCHAR targetId, UCHAR lun, ULONG depth);
BOOLEAN StorPortBusy(PVOID hwDeviceExtension, ULONG requestsToComplete);
BOOLEAN StorPortReady(PVOID hwDeviceExtension);
BOOLEAN StorPortPause(PVOID hwDeviceExtension, ULONG timeoutSeconds);
BOOLEAN StorPortResume(PVOID hwDeviceExtension);
// Completes every outstanding request of the address (0xFF: any) with the status.
void StorPortCompleteRequest(PVOID hwDeviceExtension, UCHAR pathId, UCHAR targetId, UCHAR lun, UCHAR srbStatus);

// Data transfer.
STOR_SCATTER_GATHER_LIST* StorPortGetScatterGatherList(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb);
// A system address for the data of an outstanding request, whatever the miniport registered
// for MapBuffers; STOR_STATUS_SUCCESS or STOR_STATUS_INVALID_PARAMETER.
ULONG StorPortGetSystemAddress(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb, PVOID* systemAddress);
// Find-adapter only: one common buffer for the adapter's lifetime.
PVOID StorPortGetUncachedExtension(PVOID hwDeviceExtension, PORT_CONFIGURATION_INFORMATION* configInfo,
                                   ULONG numberOfBytes);

// Runtime power (PoFx).

// address null: the adapter.
ULONG StorPortInitializePoFxPower(PVOID hwDeviceExtension, STOR_ADDRESS* address, STOR_POFX_DEVICE* device,
                                  BOOLEAN* d3ColdEnabled);
ULONG StorPortPoFxActivateComponent(PVOID hwDeviceExtension, STOR_ADDRESS* address, SCSI_REQUEST_BLOCK* srb,
                                    ULONG component, ULONG flags);
ULONG StorPortPoFxIdleComponent(PVOID hwDeviceExtension, STOR_ADDRESS* address, SCSI_REQUEST_BLOCK* srb,
                                ULONG component, ULONG flags);

ULONG StorPortSetUnitAttributes(PVOID hwDeviceExtension, STOR_ADDRESS* address, ULONG attributes);

// A unit's device sent an asynchronous notification; flags say what the class driver
// should look at again (media status 1, device status 2, device operation 4).
ULONG StorPortAsyncNotificationDetected(PVOID hwDeviceExtension, STOR_ADDRESS* address, ULONG64 flags);

// Evaluates an ACPI method of the adapter (address null) or of a unit.
ULONG StorPortInvokeAcpiMethod(PVOID hwDeviceExtension, STOR_ADDRESS* address, ULONG methodName, PVOID inputBuffer,
                               ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                               ULONG* bytesReturned);

struct STARTIO_PERFORMANCE_PARAMETERS {
    ULONG Version;
    ULONG Size;
    ULONG MessageNumber;
    ULONG ChannelNumber;
    ULONG Reserved[4];
};
ULONG StorPortGetStartIoPerformanceParameters(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb,
                                              STARTIO_PERFORMANCE_PARAMETERS* parameters);

// An extended function the stand-in does not model by name: recorded and answered.
// Functions that take a third argument (the PoFx component latency) pass it last.
ULONG StorPortExtendedFunction(ULONG functionCode, PVOID hwDeviceExtension, ULONG_PTR argument1,
                               ULONG_PTR argument2, ULONG64 argument3 = 0);
