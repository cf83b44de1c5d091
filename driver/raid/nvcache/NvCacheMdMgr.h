// The metadata manager of the non-volatile cache: where every metadata area
// lies on the cache device, the 8 KiB header it keeps twice at the device's
// start, the reads and writes of that header, the dirty marking that makes
// the header and the cached volume's RAID metadata say "the cache may hold
// newer data" before any such data exists, and the one 128 KiB staging
// buffer all bulk metadata moves through.
//
// Everything runs on the engine worker and takes no locks: the header-write
// in-flight and owed marks, the dirty-marking state and the buffer's held
// mark serialise the sequences. All I/O is engine member-disk requests to the
// cache-device volume, started with Disk::startNvmIo.
#pragma once

#include "nt/types.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/QobEvent.h"
#include "raid/engine/Sgl.h"
#include "raid/nvcache/NvCacheControlData.h"
#include "raid/nvcache/NvCacheMgr.h"

class Disk;
class MemberDiskReq;
class NvCacheStats;
class RaidQob;
struct NvCacheStatsLive;

// The largest cache the layout is computed for: beyond it the frame numbers,
// the segment-number heap and its page index would overflow, whatever the
// configured maximum says.
constexpr ULONG kNvcMaxCacheSectors = 0xC800000;

// What the metadata manager asks of the cache manager that owns it. Without
// an owner the cache has no frames, nothing dirty and no attached layer.
class NvCacheMdOwner {
public:
    virtual ULONG dirtySegCount() const = 0;
    // The frame table's first descriptor (for the crash-dump instance of the
    // same boot), 0 without frames.
    virtual ULONG64 frameTableAddress() const = 0;
    // The statistics record of the attached cache layer and the figures the
    // manager knows live; null when no layer is attached.
    virtual NvCacheStats* attachedStats(NvCacheStatsLive* live) = 0;
    // Records the new clean batch number in the delta log when the log can
    // take a record now; `then` runs when the record is placed (at once or
    // after the log made room). False: no record now, `then` is not run.
    virtual bool recordCleanBatch(ULONG batch, const QobEvent& then) = 0;

protected:
    ~NvCacheMdOwner() = default;
};

// Why a header read from the drive was not taken.
enum class NvcHeaderCheck : ULONG {
    Valid = 0,
    BadSignature,
    BadVersion,
    BadOffsets,      // state or layout record not where this version keeps them
    TooManyFrames,   // more frames than the manager supports
    BadFrameSize,
    BadLayout,       // an area not where the frame count puts it
    BeyondDrive,     // the layout or the clean-PRB map reaches past the drive
    BadField,        // a count or state out of its range
};

class NvCacheMdMgr final : public NvCacheMdView {
public:
    static constexpr ULONG kMdIoBufPages = 32;       // 128 KiB for bulk work
    static constexpr ULONG kMdIoFramePages = 2;      // 8 KiB for one frame
    static constexpr ULONG kMdIoWaiters = 8;
    static constexpr ULONG kDirtyIdle = 0;
    static constexpr ULONG kDirtyBothOut = 1;
    static constexpr ULONG kDirtyOneDone = 2;

    // Takes its requests and buffers from the engine's current memory
    // areas; `ok()` tells whether all of them were had.
    NvCacheMdMgr(RaidQob* engine, NvCacheMdOwner* owner);
    NvCacheMdMgr(const NvCacheMdMgr&) = delete;
    NvCacheMdMgr& operator=(const NvCacheMdMgr&) = delete;
    bool ok() const;

    // ---- layout
    // Lays the areas out for a cache of `cacheSectors` sectors (clamped to
    // kNvcMaxCacheSectors) and returns the frame count; 0 when not even one
    // frame fits, the layout then holding no frame.
    static ULONG computeLayout(NvCacheLayout* layout, ULONG64 cacheSectors);
    ULONG computeLayout(ULONG64 cacheSectors) { return computeLayout(&image_.layout, cacheSectors); }
    // A new layout and header for the cache device: the cache `Disk`, the
    // reset header, the layout and the clean-PRB map's place.
    void init(ULONG64 cacheSectors);
    void resetCacheMdHdr();

    // Checks a header read from a drive of `driveSectors` sectors before any
    // of it is believed.
    static NvcHeaderCheck checkHeader(const NvCacheControlData& header, ULONG64 driveSectors, ULONG maxFrames);

    // ---- header I/O
    // Reads the header into the image (copy 2 when copy 1 cannot be read);
    // `completion` is posted in every outcome, lastReadCheck() tells it. A
    // caller holding the metadata I/O buffer hands it over: the read returns it.
    void readCacheMdHdr(const QobEvent& completion);
    // Queues a write of both copies (one 16 KiB forced write); `completion`
    // is posted once a write that started after this call has ended.
    void writeCacheMdHdr(const QobEvent& completion);
    void resetPreOsStateAndWriteMdHdr(const QobEvent& completion) override;

    // ---- dirty marking
    void markCacheDirty(const QobEvent& completion);
    void markCacheClean(const QobEvent& completion);

    // ---- the metadata I/O buffer
    // Calls `completion` once the buffer is held with `pages` pages (1 to
    // 32), at once or after the holders before it. False, and nothing
    // happens, for a page count out of range, without a page pool, or when
    // the waiting line is full.
    bool acquireMdIoBuffer(ULONG pages, const QobEvent& completion);
    void releaseMdIoBuffer();
    // Copies at the cursor (across pages) and advances it; false, and
    // nothing copied, when the bytes would run past the held pages.
    bool putMdIoBuf(const void* bytes, ULONG length);
    // The cursor's bytes for in-place filling and advances the cursor; null
    // when they would cross a page or run past the held pages.
    UCHAR* getMdIoBufPtr(ULONG length);
    // Writes the cursor's bytes (whole sectors) at the NBA cursor.
    void flushMdIoBuffer(const QobEvent& completion);
    void setMdIoNba(ULONG nba) { mdIoNba_ = nba; }
    // Reads `bytes` (whole sectors, at most the held pages) at the NBA cursor
    // into the buffer; the cursor goes to 0 and the NBA cursor past them.
    // mdReadFailed() tells the outcome when `completion` runs.
    void readMdIoBuffer(ULONG bytes, const QobEvent& completion);
    void setMdIoCursor(ULONG cursor) { mdIoCursor_ = cursor; }
    bool mdReadFailed() const { return mdReadFailed_; }
    void setMdWriteFailed(bool failed) { mdWriteFailed_ = failed; }
    ULONG mdIoNba() const { return mdIoNba_; }
    bool mdIoBufferHeld() const { return mdIoHeld_; }
    ULONG mdIoCursor() const { return mdIoCursor_; }
    ULONG mdIoPages() const { return mdIoPageCount_; }
    ULONG64 mdSectorsWritten() const { return mdSectorsWritten_; }

    // ---- the engine's view
    ULONG layoutFlags() const override { return image_.layout.flags; }
    void setLayoutFlags(ULONG flags) override { image_.layout.flags = flags; }

    NvCacheControlData& image() { return image_; }
    const NvCacheControlData& image() const { return image_; }
    Disk* cacheDisk() const { return cacheDisk_; }
    ULONG frameCount() const { return frameCount_; }
    bool headerWriteFailed() const { return writeFailed_; }
    bool headerWriteInFlight() const { return writeInFlight_; }
    bool mdWriteFailed() const { return mdWriteFailed_; }
    NvcHeaderCheck lastReadCheck() const { return lastReadCheck_; }
    ULONG dirtyState() const { return dirtyState_; }

private:
    void startHeaderRead(ULONG nba);
    static void headerReadDone(void* self, ULONG_PTR);
    void finishHeaderRead();
    void writeBody();
    void copyRaidMetadata();
    static void headerWriteDone(void* self, ULONG_PTR);
    void headerWriteDonePostComp();
    static void emptyMapBufferHeld(void* self, ULONG_PTR);
    static void emptyMapWritten(void* self, ULONG_PTR);
    static void dirtyMarkWritten(void* self, ULONG_PTR);
    static void cleanHeaderWritten(void* self, ULONG_PTR);
    static void cleanBatchRecorded(void* self, ULONG_PTR);
    static void cleanMarksStored(void* self, ULONG_PTR);
    static void mdIoPagesGranted(void* self, ULONG_PTR);
    static void mdIoNextWaiter(void* self, ULONG_PTR);
    static void mdIoFlushDone(void* self, ULONG_PTR);
    static void mdIoReadDone(void* self, ULONG_PTR);
    bool startNvm(MemberDiskReq* request, UCHAR command, UCHAR flags, ULONG64 nba, ULONG bytes, void* buffer,
                  bool isSgl, QobEventCallback done);
    bool volumeIsCached(const class RaidDev* raidDev) const;

    // The header image comes first: the crash-dump instance finds it there.
    NvCacheControlData image_;
    RaidQob* engine_;
    NvCacheMdOwner* owner_;
    Disk* cacheDisk_ = nullptr;
    ULONG frameCount_ = 0;
    ULONG coldCacheAtBoot_ = 0xFFFFFFFF;

    // The four requests: buffer transfers, delta-log blocks, trims, flushes.
    MemberDiskReq* bufferReq_ = nullptr;
    MemberDiskReq* logReq_ = nullptr;
    MemberDiskReq* trimReq_ = nullptr;
    MemberDiskReq* flushReq_ = nullptr;
    // The header's transfer buffer and the list that names it twice, so one
    // 16 KiB write stores it at NBA 0 and NBA 16.
    NvCacheControlData* headerBuffer_ = nullptr;
    SglEntry* headerSgl_ = nullptr;
    UCHAR* heapBuffer_ = nullptr;
    UCHAR* trimBuffer_ = nullptr;

    // Header read and write.
    QobEvent readCompletion_{};
    ULONG readNba_ = 0;
    NvcHeaderCheck lastReadCheck_ = NvcHeaderCheck::BadSignature;
    ULONG readHandedGrant_ = 0;  // the buffer's hold the read returns, 0 none
    bool writeInFlight_ = false;
    bool writeOwed_ = false;
    bool writeFailed_ = false;
    QobEventList writePending_{};
    QobEventList writeServing_{};
    bool emptyMapArmed_ = false;

    // Dirty marking: the state, its waiters, how many markings started (a
    // clean marking that saw one start meanwhile leaves the marks alone) and
    // the clean marking under way.
    ULONG dirtyState_ = kDirtyIdle;
    QobEventList dirtyWaiters_{};
    ULONG dirtyMarkings_ = 0;
    bool cleanRunning_ = false;
    ULONG cleanSeenMarkings_ = 0;
    QobEventList cleanWaiters_{};
    LONG cleanStoresOut_ = 0;

    // The metadata I/O buffer.
    struct MdIoSgl {
        SglEntry head;  // a page list: its first address is head.address
        ULONG64 more[kMdIoBufPages - 1];
    };
    struct MdIoWaiter {
        QobEvent completion;
        ULONG pages;
    };
    bool mdIoHeld_ = false;
    ULONG mdIoGrants_ = 0;  // holds handed out, to tell one holder from the next
    ULONG mdIoPageCount_ = 0;
    MdIoSgl* mdIoSgl_ = nullptr;
    MemorySetReq mdIoPagesReq_{};
    QobEvent mdIoGranted_{};
    ULONG mdIoCursor_ = 0;
    ULONG mdIoNba_ = 0;
    QobEvent mdIoFlushCompletion_{};
    ULONG mdIoFlushSectors_ = 0;
    bool mdWriteFailed_ = false;
    bool mdReadFailed_ = false;
    ULONG64 mdSectorsWritten_ = 0;
    MdIoWaiter mdIoWaiters_[kMdIoWaiters]{};
    ULONG mdIoWaiterHead_ = 0;
    ULONG mdIoWaiterCount_ = 0;
};
