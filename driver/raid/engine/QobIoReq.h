// The engine's one I/O request shape, and the contract between the engine and
// the port layers: the RAID port layer builds one for every host request on a
// RAID target, every member-disk request embeds one for its disk, the engine
// embeds two for its own stops and starts. A request carries its result
// (QobIoStatus) and a stack of up to six completions, so that it climbs back up
// the chain of layers it went down.
#pragma once

#include "nt/srb.h"
#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/Sgl.h"

struct QobIoReq;

// A completion: called with (its context, the request).
using QobIoCallback = void (*)(void* context, QobIoReq* request);

// Command codes (the command field).
namespace QobIoCmd {
constexpr UCHAR MemberPassThrough = 0x01;  // the host's IO_CONTROL SRB, unchanged, to one member
constexpr UCHAR Reassign = 0x07;
constexpr UCHAR ModeSelect6 = 0x15;
constexpr UCHAR StartStopUnit = 0x1B;  // the byte count holds the START bit
constexpr UCHAR Read = 0x28;
constexpr UCHAR Write = 0x2A;
constexpr UCHAR WriteLong = 0x3F;
constexpr UCHAR Trim = 0x42;
constexpr UCHAR TrimDescrpt = 0x44;
constexpr UCHAR ModeSelect10 = 0x55;
constexpr UCHAR FlushSyncMarker = 0x82;
constexpr UCHAR SmartRead = 0xB0;
constexpr UCHAR VolumeStop = 0xF0;
constexpr UCHAR Flush = 0xF1;
constexpr UCHAR Synchronize = 0xF2;
constexpr UCHAR LunReset = 0xF3;
constexpr UCHAR DeviceReset = 0xF4;
constexpr UCHAR WriteCacheOn = 0xF5;
constexpr UCHAR WriteCacheOff = 0xF6;
constexpr UCHAR PowerUpInStandbyOn = 0xF7;
constexpr UCHAR PowerUpInStandbyOff = 0xF8;
constexpr UCHAR AtaManagement = 0xF9;
constexpr UCHAR WriteCacheByValue = 0xFA;
constexpr UCHAR ManagementRequest = 0xFB;
constexpr UCHAR Shutdown = 0xFC;
}  // namespace QobIoCmd

// QobIoStatus status values.
constexpr USHORT kQobStatusSuccess = 0;
constexpr USHORT kQobStatusError = 5;

// QobIoStatus detail values (with status 5 unless said otherwise).
namespace QobIoDetail {
constexpr USHORT None = 0x00;
constexpr USHORT KnownBadBlock = 0x02;
constexpr USHORT Generic = 0x03;
constexpr USHORT DeviceUnusable = 0x04;  // also selection time-out
constexpr USHORT MediumError = 0x07;
constexpr USHORT LbaOutOfRange = 0x08;
constexpr USHORT ParityError = 0x09;
constexpr USHORT LunReset = 0x0B;
constexpr USHORT DeviceReset = 0x0C;
constexpr USHORT TimeOut = 0x0E;
constexpr USHORT OutOfResources = 0x0F;
constexpr USHORT HardwareError = 0x10;
constexpr USHORT RaidDevBlocked = 0x11;
constexpr USHORT ManagementFailed = 0x19;
constexpr USHORT NoDevice = 0x1A;
constexpr USHORT InvalidPath = 0x1B;
constexpr USHORT InvalidTarget = 0x1C;
constexpr USHORT InvalidLun = 0x1D;
constexpr USHORT InvalidRequest = 0x1E;
constexpr USHORT Aborted = 0x1F;
constexpr USHORT NotPowered = 0x20;
}  // namespace QobIoDetail

// Request flags (the 16-bit request-flag word).
namespace QobIoFlag {
constexpr USHORT Sequential = 0x01;
constexpr USHORT WriteLong = 0x02;
constexpr USHORT CoalescedWithMembers = 0x04;
constexpr USHORT OtherHalfDone = 0x08;
constexpr USHORT DividedPart = 0x10;
constexpr USHORT InRun = 0x20;
constexpr USHORT Verify = 0x80;
constexpr USHORT ConfigRead = 0x100;
}  // namespace QobIoFlag

// Origin tags.
namespace QobIoOrigin {
constexpr USHORT LongTimeOutSix = 6;     // the member SRB gets a 60-second time-out
constexpr USHORT Host = 48;
constexpr USHORT SmartPoll = 56;
constexpr USHORT LongTimeOutSixty = 60;  // the member SRB gets a 60-second time-out
constexpr USHORT PowerUpInStandbySpinUp = 96;
constexpr USHORT KeepHostRequest = 98;
}  // namespace QobIoOrigin

constexpr ULONG kQobCompletionDepth = 6;
constexpr UCHAR kQobMemberTimeOut = 30;
constexpr UCHAR kQobUnmapTimeOut = 60;

// A SMART read carries a buffer the port layer reads the drive's sense data
// into: kSmartSenseBytes into a buffer of kSmartReadBufferBytes.
constexpr ULONG kSmartReadBufferBytes = 512;
constexpr ULONG kSmartSenseBytes = 252;

// The result of a request: status in the low half, detail in the high half;
// written and cleared as one 32-bit word.
struct QobIoStatus {
    USHORT status;
    USHORT detail;

    ULONG word() const { return static_cast<ULONG>(status) | (static_cast<ULONG>(detail) << 16); }
    static QobIoStatus fromWord(ULONG w) { return {static_cast<USHORT>(w & 0xFFFF), static_cast<USHORT>(w >> 16)}; }
};
static_assert(sizeof(QobIoStatus) == 4);

struct QobIoReq {
    // Owned by whichever layer holds the request; zero when built. Words 2 to 4
    // and the queue link form the waiter of a request waiting for a RaidReq.
    ULONG_PTR layerWords[5];
    QobIoReq* queueLink;
    ULONG64 lba;
    ULONG byteCount;
    ULONG transferred;
    USHORT status;
    USHORT detail;
    UCHAR command;
    UCHAR started;
    UCHAR timeOut;  // seconds
    UCHAR flags;    // member-request flags byte
    ULONG sglLength;  // words
    SglEntry inlineSgl;
    SglEntry* sgl;
    ULONG64 builderWord;
    QobIoCallback finalCallback;
    void* finalContext;
    SCSI_REQUEST_BLOCK* hostRequest;
    ULONG completionDepth;
    QobIoCallback completionCallbacks[kQobCompletionDepth];
    void* completionContexts[kQobCompletionDepth];
    USHORT originTag;
    USHORT requestFlags;
    LONG64 traceStart;
    ULONG traceHandle;

    // A zeroed request: no layer, depth 0, status 0.
    void init();
    // A host request as the RAID port layer builds it: origin 48, the SRB as
    // originator, the SRB's time-out clamped to what the byte holds, flags 0
    // unless given, and the final completion.
    void initHostRequest(SCSI_REQUEST_BLOCK* srb, UCHAR command, ULONG64 lba, ULONG byteCount, USHORT requestFlags,
                         QobIoCallback finalCallback, void* finalContext);
    // Seconds for the time-out byte: longer host time-outs are held at 255,
    // never cut to their low byte.
    static UCHAR hostTimeOut(ULONG seconds) { return seconds > 0xFF ? 0xFF : static_cast<UCHAR>(seconds); }

    QobIoStatus ioStatus() const { return {status, detail}; }
    void setIoStatus(USHORT newStatus, USHORT newDetail) {
        status = newStatus;
        detail = newDetail;
    }
    // The started byte goes with the status.
    void clearIoStatus() {
        status = 0;
        detail = 0;
        started = 0;
    }

    // Describes one flat buffer with the inline element.
    void setFlatBuffer(void* buffer, ULONG bytes);
    // The buffer a SMART read's port layer reads into: the request's one flat
    // element when it holds kSmartReadBufferBytes, else null.
    void* smartReadBuffer() const;

    // The waiter shape {continuation, map, request, link} over words 2 to 4
    // and the queue link.
    QueuedQobEvent* waiter() { return reinterpret_cast<QueuedQobEvent*>(&layerWords[2]); }

    // Pushes one completion. A full stack fails the request (status 5,
    // generic error) and asserts; the caller then completes the request
    // upwards instead of passing it on. True when pushed.
    bool pushCompletion(QobIoCallback callback, void* context);
    // Pops the top completion and calls it; the call is the last thing done.
    void completeIo();

    // The transport's translation of a completed member SRB.
    static void setStatusFromSrb(const SCSI_REQUEST_BLOCK* srb, QobIoReq* request);
    // The RAID port layer's translation of a completed host request into SRB
    // status, sense data and transfer length (the SRB is not completed here).
    static void setHostSrbResult(SCSI_REQUEST_BLOCK* srb, const QobIoReq* request);

    static const char* cmdName(UCHAR command);

    // The per-I/O trace numbering, driver-wide: 0 .. 0xFFFFFFFE, then 0 again.
    // The engine resets it to 0 when it starts with the per-I/O trace on.
    static ULONG nextTraceHandle();
    static void resetTraceHandles(ULONG next = 0);
};
static_assert(offsetof(QobIoReq, queueLink) == 40);
static_assert(offsetof(QobIoReq, lba) == 48);
static_assert(offsetof(QobIoReq, byteCount) == 56);
static_assert(offsetof(QobIoReq, transferred) == 60);
static_assert(offsetof(QobIoReq, status) == 64);
static_assert(offsetof(QobIoReq, detail) == 66);
static_assert(offsetof(QobIoReq, command) == 68);
static_assert(offsetof(QobIoReq, flags) == 71);
static_assert(offsetof(QobIoReq, sglLength) == 72);
static_assert(offsetof(QobIoReq, inlineSgl) == 80);
static_assert(offsetof(QobIoReq, sgl) == 96);
static_assert(offsetof(QobIoReq, finalCallback) == 112);
static_assert(offsetof(QobIoReq, hostRequest) == 128);
static_assert(offsetof(QobIoReq, completionDepth) == 136);
static_assert(offsetof(QobIoReq, completionCallbacks) == 144);
static_assert(offsetof(QobIoReq, completionContexts) == 192);
static_assert(offsetof(QobIoReq, originTag) == 240);
static_assert(offsetof(QobIoReq, traceStart) == 248);
static_assert(offsetof(QobIoReq, traceHandle) == 256);
static_assert(sizeof(QobIoReq) == 264);
static_assert(offsetof(QobIoReq, queueLink) - offsetof(QobIoReq, layerWords[2]) == offsetof(QueuedQobEvent, next));
