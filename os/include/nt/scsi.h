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
