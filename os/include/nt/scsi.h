// SCSI command, status and sense constants the driver uses (SPC/SBC values),
// and the fixed-format sense data layout.
#pragma once

#include "nt/types.h"

// Operation codes.
constexpr UCHAR SCSIOP_TEST_UNIT_READY = 0x00;
constexpr UCHAR SCSIOP_REQUEST_SENSE = 0x03;
constexpr UCHAR SCSIOP_INQUIRY = 0x12;
constexpr UCHAR SCSIOP_MODE_SELECT = 0x15;
constexpr UCHAR SCSIOP_MODE_SENSE = 0x1A;
constexpr UCHAR SCSIOP_START_STOP_UNIT = 0x1B;
constexpr UCHAR SCSIOP_READ_CAPACITY = 0x25;
constexpr UCHAR SCSIOP_READ = 0x28;
constexpr UCHAR SCSIOP_WRITE = 0x2A;
constexpr UCHAR SCSIOP_VERIFY = 0x2F;
constexpr UCHAR SCSIOP_VERIFY16 = 0x8F;
constexpr UCHAR SCSIOP_VERIFY12 = 0xAF;
constexpr UCHAR SCSIOP_SYNCHRONIZE_CACHE = 0x35;
constexpr UCHAR SCSIOP_MODE_SELECT10 = 0x55;
constexpr UCHAR SCSIOP_MODE_SENSE10 = 0x5A;
constexpr UCHAR SCSIOP_REPORT_LUNS = 0xA0;

// SCSI status byte.
constexpr UCHAR SCSISTAT_GOOD = 0x00;
constexpr UCHAR SCSISTAT_CHECK_CONDITION = 0x02;
constexpr UCHAR SCSISTAT_BUSY = 0x08;

// Sense keys.
constexpr UCHAR SCSI_SENSE_NO_SENSE = 0x00;
constexpr UCHAR SCSI_SENSE_RECOVERED_ERROR = 0x01;
constexpr UCHAR SCSI_SENSE_NOT_READY = 0x02;
constexpr UCHAR SCSI_SENSE_MEDIUM_ERROR = 0x03;
constexpr UCHAR SCSI_SENSE_HARDWARE_ERROR = 0x04;
constexpr UCHAR SCSI_SENSE_ILLEGAL_REQUEST = 0x05;
constexpr UCHAR SCSI_SENSE_UNIT_ATTENTION = 0x06;
constexpr UCHAR SCSI_SENSE_ABORTED_COMMAND = 0x0B;
constexpr UCHAR SCSI_SENSE_MISCOMPARE = 0x0E;

// Additional sense codes and qualifiers.
constexpr UCHAR SCSI_ADSENSE_WRITE_ERROR = 0x0C;
constexpr UCHAR SCSI_ADSENSE_UNRECOVERED_ERROR = 0x11;
constexpr UCHAR SCSI_ADSENSE_PARAMETERS_CHANGED = 0x2A;
constexpr UCHAR SCSI_SENSEQ_CAPACITY_DATA_CHANGED = 0x09;

// Fixed-format sense data (response code 0x70).
constexpr UCHAR SCSI_SENSE_ERRORCODE_FIXED_CURRENT = 0x70;

struct SENSE_DATA {
    UCHAR ErrorCode;  // bit 7 valid, bits 6-0 response code
    UCHAR SegmentNumber;
    UCHAR SenseKey;  // bits 3-0; ILI, EOM, filemark above
    UCHAR Information[4];
    UCHAR AdditionalSenseLength;
    UCHAR CommandSpecificInformation[4];
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR FieldReplaceableUnitCode;
    UCHAR SenseKeySpecific[3];
};
static_assert(sizeof(SENSE_DATA) == 18);
static_assert(offsetof(SENSE_DATA, AdditionalSenseLength) == 7);
static_assert(offsetof(SENSE_DATA, AdditionalSenseCode) == 12);

constexpr UCHAR SCSIOP_READ_CAPACITY16 = 0x9E;  // SERVICE ACTION IN(16), action 0x10
constexpr UCHAR SERVICE_ACTION_READ_CAPACITY16 = 0x10;
constexpr UCHAR SCSIOP_READ16 = 0x88;
constexpr UCHAR SCSIOP_WRITE16 = 0x8A;
constexpr UCHAR SCSIOP_SYNCHRONIZE_CACHE16 = 0x91;
constexpr UCHAR SCSIOP_READ6 = 0x08;
constexpr UCHAR SCSIOP_WRITE6 = 0x0A;
constexpr UCHAR SCSIOP_READ12 = 0xA8;
constexpr UCHAR SCSIOP_WRITE12 = 0xAA;
constexpr UCHAR SCSIOP_WRITE_LONG = 0x3F;
constexpr UCHAR SCSIOP_SERVICE_ACTION_OUT16 = 0x9F;

constexpr UCHAR SCSI_ADSENSE_INVALID_CDB = 0x24;
constexpr UCHAR SCSI_ADSENSE_ILLEGAL_COMMAND = 0x20;
constexpr UCHAR SCSI_ADSENSE_BUS_RESET = 0x29;

// Standard INQUIRY data, the part the port and class drivers read.
struct INQUIRYDATA {
    UCHAR DeviceType;  // bits 4-0 peripheral device type, bits 7-5 qualifier
    UCHAR RemovableMedia;  // bit 7
    UCHAR Versions;
    UCHAR ResponseDataFormat;
    UCHAR AdditionalLength;
    UCHAR Reserved[3];
    char VendorId[8];
    char ProductId[16];
    char ProductRevisionLevel[4];
};
static_assert(sizeof(INQUIRYDATA) == 36);
constexpr UCHAR DIRECT_ACCESS_DEVICE = 0x00;
constexpr UCHAR DEVICE_QUALIFIER_NOT_SUPPORTED = 0x03;
