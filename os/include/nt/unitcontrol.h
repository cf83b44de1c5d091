// StorPort unit addresses and the unit-control parameter records whose address
// field the driver reads, declared in our own form (64-bit layouts).
#pragma once

#include "nt/types.h"

constexpr USHORT STOR_ADDRESS_TYPE_UNKNOWN = 0;
constexpr USHORT STOR_ADDRESS_TYPE_BTL8 = 1;

struct STOR_ADDRESS {
    USHORT Type;
    USHORT Port;
    ULONG AddressLength;
    UCHAR AddressData[4];
};

struct STOR_ADDRESS_BTL8 {
    USHORT Type;
    USHORT Port;
    ULONG AddressLength;  // 4
    UCHAR Path;
    UCHAR Target;
    UCHAR Lun;
    UCHAR Reserved;
};
static_assert(sizeof(STOR_ADDRESS_BTL8) == 12);
static_assert(offsetof(STOR_ADDRESS_BTL8, Path) == 8);

enum SCSI_UNIT_CONTROL_TYPE : LONG {
    ScsiQuerySupportedUnitControlTypes = 0,
    ScsiUnitUsage = 1,
    ScsiUnitStart = 2,
    ScsiUnitPower = 3,
    ScsiUnitPoFxPowerInfo = 4,
    ScsiUnitPoFxPowerRequired = 5,
    ScsiUnitPoFxPowerActive = 6,
    ScsiUnitPoFxPowerSetFState = 7,
    ScsiUnitPoFxPowerControl = 8,
    ScsiUnitRemove = 9,
    ScsiUnitSurpriseRemoval = 10,
    ScsiUnitRichDescription = 11,
    ScsiUnitQueryBusType = 12,
    ScsiUnitQueryFruId = 13,
    ScsiUnitReportInternalData = 14,
    ScsiUnitKsrPowerDown = 15,
    ScsiUnitNvmeIceInformation = 16,
    ScsiUnitControlMax = 17,
    MakeUnitControlTypeSizeOfUlong = -1,
};

// ScsiUnitUsage, ScsiUnitPower and ScsiUnitQueryBusType: the address comes first.
struct STOR_UNIT_CONTROL_ADDRESS_FIRST {
    STOR_ADDRESS* Address;
};

// The PoFx records, FRU id, internal data and inline-encryption records: the
// address follows the version and size words.
struct STOR_UNIT_CONTROL_VERSIONED {
    ULONG Version;
    ULONG Size;
    STOR_ADDRESS* Address;
};
static_assert(offsetof(STOR_UNIT_CONTROL_VERSIONED, Address) == 8);

// Rich description: only version 2 carries the unit address, after the texts.
constexpr ULONG STOR_RICH_DEVICE_DESCRIPTION_VERSION_2 = 2;

struct STOR_RICH_DEVICE_DESCRIPTION {
    ULONG Version;
    ULONG Size;
    char VendorId[9];
    char ModelNumber[41];
    char FirmwareRevision[17];
    char SerialNumber[129];
    STOR_ADDRESS* Address;  // version 2
};
static_assert(offsetof(STOR_RICH_DEVICE_DESCRIPTION, Address) == 208);

// ScsiUnitPower's record: the address, then the system power action and the
// device power state asked for.
enum STOR_DEVICE_POWER_STATE : LONG {
    StorPowerDeviceUnspecified = 0,
    StorPowerDeviceD0 = 1,
    StorPowerDeviceD1 = 2,
    StorPowerDeviceD2 = 3,
    StorPowerDeviceD3 = 4,
};

struct STOR_UNIT_CONTROL_POWER {
    STOR_ADDRESS* Address;
    LONG PowerAction;  // STOR_POWER_ACTION; StorPowerActionNone is 0
    STOR_DEVICE_POWER_STATE PowerState;
};
static_assert(offsetof(STOR_UNIT_CONTROL_POWER, PowerAction) == 8);
static_assert(offsetof(STOR_UNIT_CONTROL_POWER, PowerState) == 12);
