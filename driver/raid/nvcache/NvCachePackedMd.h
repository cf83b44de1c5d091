// The packed metadata: eight bytes per frame that say, for every frame, its
// segment, which of its sectors hold nothing valid, and its state. Two copies
// live on the cache device; the header's selector names the one a start
// reads. A full write goes through the metadata I/O buffer 128 KiB at a time.
//
// Every entry read back is outside input: a loader takes an entry only when
// its type, its reserved byte and its key agree with the free-key rule, so
// that a corrupt copy fails the load instead of planting colliding keys or
// impossible lists in the frame table.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"
#include "raid/nvcache/NvCacheFrameHdr.h"

class MemberDiskReq;
class NvCacheMdMgr;
class RaidQob;
class RbIdxTree;

struct NvcPackedEntry {
    ULONG segment;
    USHORT mask;
    UCHAR state;
    UCHAR zero;
};
static_assert(sizeof(NvcPackedEntry) == 8);

namespace NvcPackedState {
constexpr UCHAR Bad = 0x01;
constexpr UCHAR Dirty = 0x02;
constexpr UCHAR TypeShift = 2;
constexpr UCHAR TypeMask = 0x1C;
constexpr UCHAR InCleanArea = 0x20;
constexpr UCHAR ZeroFill = 0x40;
constexpr UCHAR HighPriority = 0x80;
}  // namespace NvcPackedState

// The entry a frame header is stored as.
NvcPackedEntry nvcToPackedEntry(const NvCacheFrameHdr& header);

// Why an entry or a loaded copy was not taken.
enum class NvcLoadCheck : ULONG {
    Sound = 0,
    BadType,         // a type the writer never stores (high priority, uncommitted, 7)
    ReservedByte,    // the entry's last byte is not zero
    FreeKeyBroken,   // a free frame without its own complement key, or a used frame with a free key
    DirtyFree,       // a free frame said to hold dirty data
    TreeUnsound,     // the auxiliary links do not form a sound index over the used frames
    PrbLinksBroken,  // a PRB descriptor's link or list type out of range
    MediaError,      // the selected copy could not be read
    NoBuffer,
    NoFrameLeft,     // a dirty frame of the partial last PRB has nowhere to go
};

// Sets the header of frame `frame` from its entry (links, colour and the
// run-time bits cleared) once the entry passed its checks; the header is
// left alone otherwise. `honourHighPriority`: the header's fill word said
// that bit 7 means the high-priority list.
NvcLoadCheck nvcLoadPackedEntry(NvCacheFrameHdr& header, ULONG frame, const NvcPackedEntry& entry,
                                bool honourHighPriority, ULONG freeKeyLimit);

// What a packed write's waiters are told (the event's second argument).
namespace NvcPmdNotify {
constexpr ULONG_PTR Unit = 0;      // one 128 KiB unit is on the device
constexpr ULONG_PTR Complete = 1;  // the whole copy is
constexpr ULONG_PTR Failed = 2;    // a unit failed: the copy is incomplete
}  // namespace NvcPmdNotify

// The frame table the packed metadata is written from and loaded into.
struct NvcFrameTable {
    NvCacheFrameHdr* headers = nullptr;  // header 0; frame f is header f + 16
    ULONG frameCount = 0;                // N of the layout
    ULONG allocatedFrames = 0;           // the free-key rule's count
    void* prbDescriptors = nullptr;      // (prbCount + 16) descriptors
    ULONG prbCount = 0;
};

class NvCachePackedMd {
public:
    static constexpr ULONG kMaxWaiters = 8;
    static constexpr ULONG kUnitBytes = 0x20000;

    NvCachePackedMd(RaidQob* engine, NvCacheMdMgr* md);
    NvCachePackedMd(const NvCachePackedMd&) = delete;
    bool ok() const { return saveReq_ != nullptr && heap_ != nullptr; }
    NvCachePackedMd& operator=(const NvCachePackedMd&) = delete;

    void attach(const NvcFrameTable& table) { table_ = table; }
    const NvcFrameTable& table() const { return table_; }

    // The copy reads and writes use: copy 0 when the selector is non-zero.
    ULONG selectedCopyNba() const;

    // Queues `waiter` for a complete write of the selected copy that starts
    // after this call. Waiters are posted with NvcPmdNotify values; a failed
    // unit ends the write and tells every waiter Failed. False when the
    // waiting line is full.
    bool writePacked(const QobEvent& waiter);
    bool writeRunning() const { return running_; }

    // Reads the selected copy (and the auxiliary area when the layout says
    // it matches) into the frame table; `completion` is posted with the
    // NvcLoadCheck as its second argument. A media error or a failed check
    // leaves layout flag 0x1 clear: the caller fails the cache.
    void readPacked(const QobEvent& completion);
    NvcLoadCheck lastLoad() const { return lastLoad_; }

    // Moves the dirty frames of the partial last PRB (frames from N rounded
    // down to 128 on, never handed out at run time) into frames below it
    // whose sectors are all invalid: data first, then the header, which
    // leaves the index under its key; the tail header becomes free.
    // `completion` is posted with Sound, MediaError or NoFrameLeft (the
    // caller fails the cache: dirty data would otherwise be dropped).
    void relocateTailFrames(RbIdxTree* index, const QobEvent& completion);

    // The full save: the log flushed durably, then the packed copy, the
    // auxiliary area, the segment-number index array and its heap, the drive
    // flushed, and last the header that says all of them are complete (layout
    // flags 0x1, 0x8, 0x10). `index` holds the used frames. `completion` is
    // posted with NvcPmdNotify::Complete or Failed; a failed step writes no
    // header.
    void saveAll(class NvCacheDeltaLog* log, RbIdxTree* index, const QobEvent& completion);

    // Writes the auxiliary area from the frame table: the index links and
    // the PRB descriptors. Posts `completion` with 1 on success, 2 on failure.
    void writeAux(const QobEvent& completion);

private:
    static void writeBufferHeld(void* self, ULONG_PTR);
    void fillAndWrite();
    static void unitWritten(void* self, ULONG_PTR);
    void notifyServing(ULONG_PTR what);
    static void readBufferHeld(void* self, ULONG_PTR);
    void readNextUnit();
    static void unitRead(void* self, ULONG_PTR);
    void finishRead(NvcLoadCheck result);
    bool takeEntries();
    bool takeAux();
    static void auxBufferHeld(void* self, ULONG_PTR);
    void auxFill();
    static void auxUnitWritten(void* self, ULONG_PTR);

    RaidQob* engine_;
    NvCacheMdMgr* md_;
    NvcFrameTable table_{};

    // Writing.
    bool running_ = false;
    QobEvent pending_[kMaxWaiters]{};
    ULONG pendingCount_ = 0;
    QobEvent serving_[kMaxWaiters]{};
    ULONG servingCount_ = 0;
    ULONG writeFrame_ = 0;

    // Reading.
    QobEvent readCompletion_{};
    NvcLoadCheck lastLoad_ = NvcLoadCheck::Sound;
    ULONG readFrame_ = 0;
    ULONG readBytesLeft_ = 0;
    ULONG readNba_ = 0;
    ULONG readUnitBytes_ = 0;
    ULONG readPhase_ = 0;  // 0 packed entries, 1 auxiliary area
    ULONG auxItem_ = 0;    // next link entry, then descriptor bytes
    ULONG auxDescBytes_ = 0;

    // Full save.
    static void saveStep(void* self, ULONG_PTR what);
    void indexBufferHeld();
    void indexFill();
    static void indexUnitWritten(void* self, ULONG_PTR);
    void indexEntry(ULONG segment, ULONG frame);
    static void heapWritten(void* self, ULONG_PTR);
    void saveEnd(bool failed);
    class NvCacheDeltaLog* saveLog_ = nullptr;
    RbIdxTree* saveIndex_ = nullptr;
    QobEvent saveCompletion_{};
    ULONG saveStage_ = 0;
    MemberDiskReq* saveReq_ = nullptr;
    ULONG* heap_ = nullptr;
    ULONG heapCount_ = 0;
    ULONG heapPages_ = 0;
    ULONG walked_ = 0;
    ULONG lastIndexFrame_ = 0;
    bool treeWalkDone_ = false;
    ULONG nextTreeKey_ = 0;
    bool haveNextTreeKey_ = false;
    ULONG freeWalk_ = 0;  // frames left to look at for free keys, from the top

    // Relocation.
    static void relocBufferHeld(void* self, ULONG_PTR);
    void relocNext();
    static void relocRead(void* self, ULONG_PTR);
    static void relocWritten(void* self, ULONG_PTR);
    void relocEnd(NvcLoadCheck result);
    RbIdxTree* relocIndex_ = nullptr;
    QobEvent relocCompletion_{};
    ULONG relocFrom_ = 0;
    ULONG relocTo_ = 0;

    // Auxiliary write.
    QobEvent auxCompletion_{};
    ULONG auxStage_ = 0;
};
