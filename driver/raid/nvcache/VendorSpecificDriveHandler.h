// The backing drive's SLC write buffer. A flash drive behind a hybrid
// module's cache half absorbs writes in a small SLC region first; when that
// region runs low, writes slow to the speed of the bulk flash. The handler
// reads how much of it is free from the drive's vendor log page and tells
// the drive to flush it before it runs out, then cancels the flush once the
// region has room again. Every command goes to the drive as an NVMe
// pass-through request through the engine's member I/O. Engine worker only.
#pragma once

#include "nt/types.h"
#include "raid/engine/MemberDiskReq.h"

class Disk;
class MemberDiskReq;
class RaidQob;

namespace SlcPassThrough {
// The pass-through request's layout: the I/O-control header, the command,
// the queue selector, the returned completion entry, the data's place.
constexpr ULONG kEntry = 32;
constexpr ULONG kSelector = 96;
constexpr ULONG kCompletion = 97;
constexpr ULONG kStatusWord = kCompletion + 14;
constexpr ULONG kFirstData = 164;
constexpr ULONG kIdentifyBytes = 4096;
constexpr ULONG kLogBytes = 60;
constexpr ULONG kIdentifyRequest = kFirstData + kIdentifyBytes;  // 4260
constexpr ULONG kLogRequest = kFirstData + kLogBytes;            // 224
constexpr ULONG kFlushRequest = kFirstData;                      // 164
// What the drive's vendor fields mean.
constexpr ULONG kSlcIdentifyByte = 3333;
constexpr UCHAR kSlcLogId = 0xF2;
constexpr UCHAR kFlushInitiate = 0xF3;
constexpr UCHAR kFlushCancel = 0xF4;
}  // namespace SlcPassThrough

class VendorSpecificDriveHandler {
public:
    // Written sectors after which an idle buffer is looked at again (1 GiB).
    static constexpr ULONG kQuietWriteSectors = 0x200000;
    // Ticks between readings while a flush runs.
    static constexpr ULONG kFlushPollTicks = 9;
    // A flush is cancelled once the buffer is this free again.
    static constexpr ULONG64 kCancelAtPercent = 95;

    // Builds its two member requests inside itself (the handler lives in its
    // manager's memory, which the engine's request pools never see).
    bool allocResources(RaidQob* engine);
    // The drive the handler watches (null: none).
    void bind(Disk* backing) { backingDisk = backing; }

    bool issueIdentifyControllerRequest();
    void completeIdentifyControllerRequest();
    // The manager's tick: a log-page reading when one is due.
    void tick();
    bool issueSlcBufferStateRequest();
    void completeSlcBufferStateRequest();
    bool issueSlcFlushRequest(bool initiate);
    void completeSlcFlushRequest();

    // The completion status word's code and type, bits 1-8 and 9-11.
    static USHORT statusCode(USHORT word) { return static_cast<USHORT>((word >> 1) & 0xFF); }
    static USHORT statusType(USHORT word) { return static_cast<USHORT>((word >> 9) & 0x7); }

    RaidQob* engine = nullptr;
    UCHAR identifyPending = 0;
    UCHAR slcFlushActive = 0;
    UCHAR logRequestPending = 0;
    UCHAR slcSupported = 0;
    ULONG pollTicks = 0;
    ULONG writtenSectorLimit = 0;
    MemberDiskReq* queryRequest = nullptr;
    MemberDiskReq* flushRequest = nullptr;
    Disk* backingDisk = nullptr;
    UCHAR flushOpcode = 0;
    // Requests and their data, 4-byte aligned for the data.
    alignas(8) UCHAR identifyBuffer[SlcPassThrough::kIdentifyRequest];
    alignas(8) UCHAR logBuffer[SlcPassThrough::kLogRequest];
    alignas(8) UCHAR flushBuffer[SlcPassThrough::kFlushRequest];
    alignas(MemberDiskReq) UCHAR requestSpace[2][sizeof(MemberDiskReq)];
    SglEntry sglSpace[2][16];

private:
    static void identifyDone(void* handler, ULONG_PTR);
    static void logDone(void* handler, ULONG_PTR);
    static void flushDone(void* handler, ULONG_PTR);
    // Builds a pass-through admin command in `buffer` with `dataBytes` of data.
    void buildAdmin(UCHAR* buffer, ULONG dataBytes, UCHAR opcode, ULONG nsid, ULONG cdw10);
    bool send(MemberDiskReq* mdr, UCHAR* buffer, ULONG bytes, USHORT requestClass, void (*done)(void*, ULONG_PTR));
    // The drive's status word, or an error word when the request itself failed.
    static USHORT resultWord(const MemberDiskReq* mdr, const UCHAR* buffer);
};
