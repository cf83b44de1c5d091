// The per-SRB extension of the AHCI child: the contract between the attached
// device, which fills it when it prepares a request, and the port command
// engine, which copies it into a command slot and reports the ATA registers
// back through the completion routine. Build-I/O zeroes it.
#pragma once

#include "ahci/satl/Satl.h"
#include "nt/srb.h"
#include "nt/storport.h"

class AhciController;
class AhciPort;
class EndDevice;

using AhciCompletionRoutine = void (*)(AhciPort* port, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                       UCHAR ataError);

// Register Host-to-Device FIS byte offsets.
constexpr ULONG kFisType = 0;
constexpr ULONG kFisFlags = 1;
constexpr ULONG kFisCommand = 2;
constexpr ULONG kFisFeatures = 3;
constexpr ULONG kFisLba0 = 4;
constexpr ULONG kFisLba1 = 5;
constexpr ULONG kFisLba2 = 6;
constexpr ULONG kFisDevice = 7;
constexpr ULONG kFisLba3 = 8;
constexpr ULONG kFisLba4 = 9;
constexpr ULONG kFisLba5 = 10;
constexpr ULONG kFisFeaturesExp = 11;
constexpr ULONG kFisCount = 12;
constexpr ULONG kFisCountExp = 13;
constexpr ULONG kCommandFisBytes = 20;
constexpr UCHAR kFisTypeRegisterH2D = 0x27;
constexpr UCHAR kFisCommandBit = 0x80;

// Offset of the device's last D2H register FIS in a port's received-FIS area.
constexpr ULONG kReceivedFisD2hOffset = 0x40;

enum AhciSrbFlag : ULONG {
    AhciSrbTranslationActive = 0x01,
    AhciSrbBuilt = 0x02,
    AhciSrbInternal = 0x04,
    AhciSrbDataIn = 0x08,
    AhciSrbDataOut = 0x10,
    AhciSrbHoldsPowerReference = 0x20,
    // A packet device's automatic REQUEST SENSE runs on the request; its list is the pool's.
    AhciSrbAutoSense = 0x40,
};

struct AhciSrbExtension {
    UCHAR headerImage[32];
    UCHAR commandFis[kCommandFisBytes];
    UCHAR atapiCommand[16];
    UCHAR reserved[4];
    STOR_SCATTER_GATHER_LIST* sgList;
    AhciCompletionRoutine completionRoutine;
    AhciController* controller;
    SatlContext satl;
    // Data the completion reads instead of the request's buffer (cached
    // IDENTIFY data); during a translation, the device's IDENTIFY copy.
    UCHAR* dataPointer;
    // The port's received-FIS area, where the device's registers of the
    // finished command are read back.
    const UCHAR* receivedFis;
    // The controller's 4 KiB buffer lent to the request (UNMAP ranges, a log
    // page, a rewritten block) and the list describing it.
    void* poolBuffer;
    STOR_SCATTER_GATHER_LIST* poolSgList;
    ULONG flags;
    // A SYNCHRONIZE CACHE: the port's write generation when it started.
    ULONG writeGeneration;
    // A device I/O control the device prepared (AhciIoctlKind), the SMART
    // feature or firmware function it carries, and where its data lies in the
    // request's buffer (offset from the buffer's start, bytes moved).
    UCHAR ioctlKind;
    UCHAR ioctlOperation;
    ULONG ioctlDataOffset;
    ULONG ioctlDataBytes;
};

enum AhciIoctlKind : UCHAR {
    AhciIoctlNone = 0,
    AhciIoctlStp = 1,
    AhciIoctlSmart = 2,
    AhciIoctlFirmware = 3,
    AhciIoctlHeadUnload = 4,
};
