// A miniport's registration with StorPort and the callbacks it registers,
// declared in our own form (64-bit layouts). A layer below the volume port
// fills the same record as a template that the layer above calls through.
#pragma once

#include "nt/hal.h"
#include "nt/srb.h"
#include "nt/storport.h"
#include "nt/unitcontrol.h"

// Find-adapter answers.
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
    ScsiAdapterControlMax = 15,
};

enum SCSI_ADAPTER_CONTROL_STATUS : LONG {
    ScsiAdapterControlSuccess = 0,
    ScsiAdapterControlUnsuccessful = 1,
};

enum SCSI_UNIT_CONTROL_STATUS : LONG {
    ScsiUnitControlSuccess = 0,
    ScsiUnitControlUnsuccessful = 1,
    ScsiUnitControlNotSupported = 2,
};

// ScsiQuerySupportedControlTypes / ScsiQuerySupportedUnitControlTypes parameter.
struct SCSI_SUPPORTED_CONTROL_TYPE_LIST {
    ULONG MaxControlType;
    BOOLEAN SupportedTypeList[1];
};

struct ACCESS_RANGE {
    PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    BOOLEAN RangeInMemory;
};
static_assert(sizeof(ACCESS_RANGE) == 16);

struct STOR_POFX_DEVICE;

using PHW_INITIALIZE = BOOLEAN (*)(PVOID hwDeviceExtension);
using PHW_STARTIO = BOOLEAN (*)(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb);
using PHW_BUILDIO = BOOLEAN (*)(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb);
using PHW_INTERRUPT = BOOLEAN (*)(PVOID hwDeviceExtension);
using PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE = BOOLEAN (*)(PVOID hwDeviceExtension, ULONG messageId);
using PHW_FIND_ADAPTER = ULONG (*)(PVOID hwDeviceExtension, PVOID hwContext, PVOID busInformation,
                                   char* argumentString, PORT_CONFIGURATION_INFORMATION* configInfo,
                                   BOOLEAN* again);
using PHW_RESET_BUS = BOOLEAN (*)(PVOID hwDeviceExtension, ULONG pathId);
using PHW_ADAPTER_CONTROL = SCSI_ADAPTER_CONTROL_STATUS (*)(PVOID hwDeviceExtension,
                                                            SCSI_ADAPTER_CONTROL_TYPE controlType,
                                                            PVOID parameters);
using PHW_UNIT_CONTROL = SCSI_UNIT_CONTROL_STATUS (*)(PVOID hwDeviceExtension, SCSI_UNIT_CONTROL_TYPE controlType,
                                                      PVOID parameters);
using PHW_PASSIVE_INITIALIZE_ROUTINE = BOOLEAN (*)(PVOID hwDeviceExtension);

constexpr ULONG HW_INITIALIZATION_DATA_SIZE = 208;
constexpr ULONG HW_INITIALIZATION_DATA_SIZE_WIN7 = 136;  // up to and including HwBuildIo

struct HW_INITIALIZATION_DATA {
    ULONG HwInitializationDataSize;
    ULONG AdapterInterfaceType;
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
    UCHAR MapBuffers;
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
    PVOID HwFreeAdapterResources;
    PVOID HwProcessServiceRequest;
    PVOID HwCompleteServiceIrp;
    PVOID HwInitializeTracing;
    PVOID HwCleanupTracing;
    PVOID HwTraceNotification;
    ULONG SrbTypeFlags;
    ULONG AddressTypeFlags;
    ULONG FeatureSupport;
    ULONG Reserved1;
    PHW_UNIT_CONTROL HwUnitControl;
};
static_assert(sizeof(HW_INITIALIZATION_DATA) == HW_INITIALIZATION_DATA_SIZE);
static_assert(offsetof(HW_INITIALIZATION_DATA, DeviceExtensionSize) == 64);
static_assert(offsetof(HW_INITIALIZATION_DATA, HwBuildIo) + sizeof(PVOID) == HW_INITIALIZATION_DATA_SIZE_WIN7);
static_assert(offsetof(HW_INITIALIZATION_DATA, SrbTypeFlags) == 184);
static_assert(offsetof(HW_INITIALIZATION_DATA, HwUnitControl) == 200);

// Template feature bits.
constexpr ULONG STOR_FEATURE_ATA_PASS_THROUGH = 0x2;
constexpr ULONG STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES = 0x4;
constexpr ULONG STOR_FEATURE_DEVICE_NAME_NO_SUFFIX = 0x10;
constexpr ULONG STOR_FEATURE_DUMP_RESUME_CAPABLE = 0x20;
constexpr ULONG STOR_FEATURE_ADAPTER_CONTROL_PRE_FINDADAPTER = 0x100;
constexpr ULONG STOR_FEATURE_NVME = 0x20000;

constexpr ULONG SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK = 0x1;
constexpr ULONG ADDRESS_TYPE_FLAG_BTL8 = 0x1;
