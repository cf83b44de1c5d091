// One request to one disk: every I/O the engine sends to a drive. It carries
// an engine request (QobIoReq) and its own scatter-gather area. Housekeeping
// I/O (metadata, logs, SMART, power commands, cache-device I/O) prepares a
// Disk's reserved request or one of its own with initIoReq and starts it with
// Disk::startDiskIo or Disk::startNvmIo; it completes through sioReply, which
// calls the caller's event. Volume I/O takes requests from the engine-wide
// pool through a MapReq.
#pragma once

#include "nt/types.h"
#include "platform/LinkedList.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/Sgl.h"

class Disk;
class MapReq;
class RaidQob;

// State bits.
constexpr UCHAR kMdrActive = 0x2;
constexpr UCHAR kMdrDirectDisk = 0x4;

// Flags byte (the last argument of Disk::startDiskIo).
namespace MdrFlag {
constexpr UCHAR FlushAfterWrite = 0x08;  // flush after a successful WRITE; also marks that flush
constexpr UCHAR RestoreCacheLba = 0x10;  // cache-device request: take the volume offset off again
// With FlushAfterWrite: only this write has to be durable, so when its force
// unit access reaches the drive (the engine's FUA setting on) no flush follows.
constexpr UCHAR FuaSuffices = 0x20;
constexpr UCHAR MayEnterD3 = 0x40;       // a successful stop may put the idle disk into runtime D3
}  // namespace MdrFlag

// SGL areas: the reserved requests of a Disk and other housekeeping users,
// and the pool's requests (8224 bytes).
constexpr ULONG kMdrSmallSglWords = 16;
constexpr ULONG kMdrPoolSglWords = 2056;

class MemberDiskReq {
public:
    // The SGL area comes from the engine's memory; sglArea stays null when
    // there is none (the caller then gives the request up).
    MemberDiskReq(RaidQob* engine, ULONG sglWords);
    MemberDiskReq(const MemberDiskReq&) = delete;
    MemberDiskReq& operator=(const MemberDiskReq&) = delete;

    void initIoReq(Disk* disk, UCHAR command, UCHAR flagsByte, ULONG64 lba, ULONG byteCount, void* buffer,
                   bool bufferIsSgl, const QobEvent& completion, USHORT originTag, UCHAR timeOut);
    // Split continuation: false when the whole request is done.
    bool nextChunk(ULONG done);
    void sioReply();
    static void sioReplyCb(void* mdr, QobIoReq* request);

    bool active() const { return (stateBits & kMdrActive) != 0; }
    // The Disk the request goes to: the Disk itself, or the Disk of the map
    // member it serves.
    Disk* disk() const;
    ULONG sglAreaBytes() const { return sglWords * 4; }

    // ---- state, in the engine's order
    MemberDiskReq* next;  // the engine's free list, a MapReq's MDR or failed list
    MemberDiskReq* prev;
    QobIoReq request;
    void* diskOrMember;  // a Disk (kMdrDirectDisk) or the map's member slot
    ListLink fifoNode;   // the Disk's suspended FIFO
    SglBuilder sglBuilder;
    QobEvent savedEvent;
    MapReq* mapReq;
    ULONG64 memberLba;
    ULONG sglLength;
    ULONG splitRemaining;
    UCHAR sglFull;
    UCHAR fresh;
    UCHAR memberIndex;
    UCHAR stateBits;
    SglEntry* sglArea;
    ULONG sglWords;
    RaidQob* engine;
    // The whole request while it is carried out in pieces.
    ULONG64 splitLba;
    ULONG splitByteCount;
    SglEntry* splitSgl;
    ULONG splitSglLength;
    // The completion-stack depth the pieces go down with: a transport that
    // answers each piece through the stack pops it every time.
    ULONG splitDepth;
};
