// SCSI-to-ATA translation: every SCSI command for an ATA disk becomes one ATA
// command (or a short run of them) in the request's command FIS, or an answer
// at once. The routines keep no state of their own: the request's SatlContext
// and the device's SatlDeviceInfo carry everything.
//
// The device class calls satlTranslate when it prepares a request, issues the
// FIS on SendAtaCommand, and calls satlComplete with the ATA status and error
// registers of the finished command.
#pragma once

#include "nt/srb.h"
#include "nt/types.h"

struct AhciSrbExtension;

enum SatlResult : UCHAR {
    SatlSendAtaCommand = 0,
    SatlCompleted = 2,
    SatlCompletedShort = 3,
    SatlReissue = 4,
    SatlFailed = 5,
    SatlCheckCondition = 6,
    SatlInvalid = 7,
};
const char* satlResultName(ULONG result);

enum SatlStep : UCHAR {
    SatlStepNew = 0,
    SatlStepStarted = 1,
    SatlStepCommandBuilt = 2,
    SatlStepFinished = 3,
    SatlStepNextPhase = 4,
    SatlStepMediumErrorLba = 5,
};

enum SatlHandler : UCHAR {
    SatlHandlerNone = 0,
    SatlHandlerTestUnitReady = 1,
    SatlHandlerInquiryStandard = 2,
    SatlHandlerInquiryPages = 3,
    SatlHandlerInquirySerial = 4,
    SatlHandlerInquiryDeviceId = 5,
    SatlHandlerInquiryAtaInformation = 6,
    SatlHandlerInquiryLimits = 7,
    SatlHandlerInquiryCharacteristics = 8,
    SatlHandlerInquiryProvisioning = 9,
    SatlHandlerInquiryAtaDiagnostic = 10,
    // MODE SENSE(6) of pages 08h, 1Ch, 01h, 02h, 0Ah, 1Ah, 3Fh; (10) of the same from 18.
    SatlHandlerModeSense6First = 11,
    SatlHandlerModeSense6Last = 17,
    SatlHandlerModeSense10First = 18,
    SatlHandlerModeSense10Last = 24,
    SatlHandlerModeSelectCaching = 25,
    SatlHandlerModeSelectPowerCondition = 26,
    SatlHandlerModeSelectExceptions = 27,
    SatlHandlerLogSelfTestSmart = 31,
    SatlHandlerLogSelfTestExtended = 32,
    SatlHandlerLogSupportedPages = 33,
    SatlHandlerLogExceptions = 34,
    SatlHandlerReadCapacity10 = 39,
    SatlHandlerReadCapacity16 = 40,
    SatlHandlerRead6 = 35,
    SatlHandlerRead10 = 36,
    SatlHandlerRead12 = 37,
    SatlHandlerRead16 = 38,
    SatlHandlerSynchronizeCache = 41,
    SatlHandlerVerify10 = 42,
    SatlHandlerVerify12 = 43,
    SatlHandlerVerify16 = 44,
    SatlHandlerWrite6 = 45,
    SatlHandlerWrite10 = 46,
    SatlHandlerWrite12 = 47,
    SatlHandlerWrite16 = 48,
    SatlHandlerWriteAndVerify = 49,
    SatlHandlerStartStopUnit = 50,
    SatlHandlerReportLuns = 52,  // answered at once: never reaches a completion
    SatlHandlerRequestSenseSmart = 54,
    SatlHandlerRequestSensePower = 55,
};

// Direction and ATA protocol as the SAT PROTOCOL field numbers them.
enum SatlDirection : UCHAR { SatlNoData = 0, SatlDataIn = 1, SatlDataOut = 2 };
enum SatlProtocol : UCHAR {
    SatlProtocolNonData = 3,
    SatlProtocolPioIn = 4,
    SatlProtocolPioOut = 5,
    SatlProtocolDiagnostic = 8,
    SatlProtocolUdmaIn = 10,
    SatlProtocolUdmaOut = 11,
    SatlProtocolFpdma = 12,
};

enum SatlDeviceState : LONG {
    SatlDeviceActive = 0,
    SatlDeviceStopped = 1,
    SatlDeviceStandbyByCommand = 2,
    SatlDeviceIdleByCommand = 3,
    SatlDeviceFailed = 4,
};

enum SatlDeviceFlag : USHORT {
    SatlDmaSupported = 0x0001,
    SatlNcqAllowed = 0x0002,
    SatlNcqInUse = 0x0004,
    SatlLba48 = 0x0008,
    SatlFuaSupported = 0x0010,
    SatlSmartSupported = 0x0020,
    SatlRemovableMedia = 0x0040,
    SatlSmartEnabled = 0x0080,
    SatlWriteUncorrectableSupported = 0x0100,
    SatlMultipleLogicalPerPhysical = 0x0200,
    SatlSelfTestSupported = 0x0400,
    SatlNonRotating = 0x0800,
    SatlTrimSupported = 0x1000,
    SatlDeterministicReadAfterTrim = 0x2000,
    SatlZeroesAfterTrim = 0x4000,
    SatlIgnoreFua = 0x8000,
};

// What the translation knows of a device, rebuilt from its IDENTIFY data.
struct SatlDeviceInfo {
    static constexpr ULONG kMaxTransferBytes = 0x20000;

    LONG state;  // SatlDeviceState
    USHORT flags;
    UCHAR maxQueueDepth;
    UCHAR standbyTimerCode;
    USHORT maxDsmBlocks;
    ULONG sectorSize;
    ULONG maxTransferBytes;
    USHORT maxMicrocodeBlocks;
    USHORT minMicrocodeBlocks;
    UCHAR descriptorSense;
    UCHAR deviceLocked;

    bool has(USHORT flag) const { return (flags & flag) != 0; }
};

// Per request, inside the request's AHCI SRB extension.
struct SatlContext {
    UCHAR handler;    // SatlHandler
    UCHAR step;       // SatlStep
    UCHAR direction;  // SatlDirection
    UCHAR protocol;   // SatlProtocol
    ULONG allocationLength;
    ULONG ataTransferBytes;
    USHORT produced;
    UCHAR senseSet;
    SatlDeviceInfo* device;
    ULONG remaining;  // blocks after the command in flight
    ULONG working[5];
    UCHAR workingFlag;
    ULONG stepCounter;
    UCHAR workingFlag2;
    ULONG workingValue;
    void* unmapBuffer;
    ULONG64 unmapBufferPhysical;
    ULONG unmapBufferLength;
    // Where the next piece of a transfer longer than one ATA command starts.
    ULONG64 nextLba;
};

SatlResult satlTranslate(AhciSrbExtension* extension, SatlDeviceInfo* deviceInfo, SCSI_REQUEST_BLOCK* srb);
SatlResult satlComplete(AhciSrbExtension* extension, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError);
// identifyData: 512 bytes of IDENTIFY DEVICE data as the device sent them.
void satlUpdateDeviceInfo(SatlDeviceInfo* deviceInfo, const UCHAR* identifyData);

void satlSetSense(SatlContext* context, SCSI_REQUEST_BLOCK* srb, UCHAR scsiStatus, UCHAR senseKey, UCHAR asc,
                  UCHAR ascq);
void satlSetAtaErrorSense(SatlContext* context, SCSI_REQUEST_BLOCK* srb, UCHAR ataError);
// The failing block of an uncorrectable read from the device's last D2H
// register FIS (null: the sense stays without it).
void satlSetMediumErrorLbaSense(SatlContext* context, SCSI_REQUEST_BLOCK* srb, const UCHAR* d2hFis);

// ATA status and error register bits the translation reads.
constexpr UCHAR kAtaStatusErr = 0x01;
constexpr UCHAR kAtaStatusDf = 0x20;
constexpr UCHAR kAtaErrorNm = 0x02;
constexpr UCHAR kAtaErrorMcr = 0x08;
constexpr UCHAR kAtaErrorIdnf = 0x10;
constexpr UCHAR kAtaErrorMc = 0x20;
constexpr UCHAR kAtaErrorUnc = 0x40;
constexpr UCHAR kAtaErrorIcrc = 0x80;
