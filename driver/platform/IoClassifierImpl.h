// The I/O classifier the engine builds: five parts behind the classifier
// interface (registered LBA ranges, the boot window, young processes, named
// processes, long sequential streams), the per-direction statistics of its
// answers, and the driver-wide LBA range lists that management requests fill.
#pragma once

#include "nt/process.h"
#include "platform/IoClassifier.h"
#include "platform/PlatformTimer.h"
#include "platform/QueuedSpinLock.h"
#include "platform/WorkItem.h"

class PlatformContext;

// One request as the parts see it, built on the stack per classification.
struct ClassifierRequest {
    SCSI_REQUEST_BLOCK* srb;
    ULONG direction;  // 0 read, 1 write or no data
    ULONG64 firstLba;
    ULONG64 lastLba;
    ULONG sectors;
    ULONG length;  // the system request's, or the sector count
    UCHAR noInformation;
    UCHAR namedFile;
    ULONG64 processId;
    ULONG priorityHint;
    UCHAR keyMatch;
    LONG64 time;  // 100 ns units

    void build(PlatformContext* context, SCSI_REQUEST_BLOCK* request);
};

class IoClassifierPart {
public:
    virtual ~IoClassifierPart() = default;
    virtual ULONG classify(const ClassifierRequest& request) = 0;
    virtual void unregister() {}
};

struct ClassifierRange {
    ULONG64 first;
    ULONG64 last;
};

struct DiskRangeList;

class LbaRangeClassifier final : public IoClassifierPart {
public:
    static constexpr ULONG kSnapshotRanges = 128;
    static constexpr ULONG kUnknownKey = 0xFFFFFFFF;

    explicit LbaRangeClassifier(PlatformContext* context);
    ~LbaRangeClassifier() override;
    ULONG classify(const ClassifierRequest& request) override;

private:
    void refreshSnapshot();

    ULONG diskKey;
    ULONG snapshotGeneration;
    ULONG snapshotCount;
    ClassifierRange snapshot[kSnapshotRanges];
    DiskRangeList* list;
};

class BootWindowClassifier final : public IoClassifierPart {
public:
    static constexpr ULONG kWindowMs = 60000;

    explicit BootWindowClassifier(PlatformContext* context);
    ~BootWindowClassifier() override;
    ULONG classify(const ClassifierRequest& request) override;
    bool windowOpen() const { return window != 0; }

private:
    class BootWindowTimer final : public PlatformTimer {
    public:
        BootWindowTimer(PlatformTimerList* list, BootWindowClassifier* owner)
            : PlatformTimer(list, kWindowMs), owner(owner) {}
        void onExpired() override;
        BootWindowClassifier* owner;
    };

    volatile UCHAR window;
    BootWindowTimer timer;
};

// A part that hears of process creation and exit. Its entries come from a
// fixed set taken at construction: a notification finds room or is dropped.
class ProcessNotifyListener : public IoClassifierPart {
public:
    static constexpr ULONG kTableSlots = 14;

    explicit ProcessNotifyListener(PlatformContext* context);
    ~ProcessNotifyListener() override;
    void unregister() override;
    virtual void onProcessNotify(PEPROCESS process, HANDLE processId, PS_CREATE_NOTIFY_INFO* createInfo) = 0;

    // Takes a slot of the driver-wide table; false when all are taken.
    bool enlist();
    bool enlisted() const { return slot >= 0; }

    // Calls every listener of the table (the routine the kernel is given).
    static void processNotifyRoutine(PEPROCESS process, HANDLE processId, PS_CREATE_NOTIFY_INFO* createInfo);

protected:
    PlatformContext* context;
    QueuedSpinLock lock;
    ULONG count;
    ULONG highWater;

private:
    LONG slot;
    UCHAR counted;
};

class ProcessStartListener final : public ProcessNotifyListener {
public:
    static constexpr ULONG kEntries = 100;
    static constexpr LONG64 kYoungFor = 400000000;  // 40 s in 100 ns units

    explicit ProcessStartListener(PlatformContext* context);
    ULONG classify(const ClassifierRequest& request) override;
    void onProcessNotify(PEPROCESS process, HANDLE processId, PS_CREATE_NOTIFY_INFO* createInfo) override;

private:
    struct Entry {
        ULONG64 processId;
        ULONG64 parentId;
        LONG64 created;
        UCHAR used;
    };
    Entry entries[kEntries];
};

class ProcessNameListener final : public ProcessNotifyListener {
public:
    static constexpr ULONG kEntries = 21;

    explicit ProcessNameListener(PlatformContext* context);
    ULONG classify(const ClassifierRequest& request) override;
    void onProcessNotify(PEPROCESS process, HANDLE processId, PS_CREATE_NOTIFY_INFO* createInfo) override;
    // The class of an image file name (UTF-16 units), 0 when none of the names ends it.
    static ULONG classOf(const WCHAR* name, ULONG units);

private:
    struct Entry {
        ULONG64 processId;
        ULONG processClass;
        UCHAR used;
    };
    Entry entries[kEntries];
};

class IoStreamDetector final : public IoClassifierPart {
public:
    static constexpr ULONG kSlots = 255;
    static constexpr ULONG kMinSectors = 128;       // shorter requests are no stream
    static constexpr ULONG64 kLongStream = 0x1000;  // sectors
    static constexpr LONG64 kIdleFor = 1800000000;  // 180 s in 100 ns units

    struct StreamSlot {
        ULONG direction;
        ULONG64 firstLba;
        ULONG64 nextLba;
        ULONG64 sectors;
        LONG64 created;
        LONG64 lastAccess;  // 0: free
        UCHAR hint;         // 0 none, else choice + 1
        ULONG64 sectorsSinceHint;
    };

    explicit IoStreamDetector(PlatformContext* context);
    ULONG classify(const ClassifierRequest& request) override;
    StreamSlot* currentSlot() const { return current; }
    // The placement hint of the current stream (see IoClassifier).
    void getPlacementHint(bool* none, bool* second, ULONG64* runs);
    void setPlacementHint(ULONG choice);

private:
    StreamSlot* current;
    StreamSlot slots[kSlots];
    QueuedSpinLock lock;
};

class IoClassifierImpl final : public IoClassifier {
public:
    static constexpr ULONG kPartsTag = makePoolTag("clfr");

    explicit IoClassifierImpl(PlatformContext* context);
    ~IoClassifierImpl() override;
    // False when the parts could not be built: the owner must keep no classifier.
    bool built() const { return parts != nullptr; }

    ULONG* classify(ULONG* flags, SCSI_REQUEST_BLOCK* srb) override;
    void unregisterParts() override;
    const UCHAR* statistics() const override { return reinterpret_cast<const UCHAR*>(counters); }
    void clearStatistics() override;
    void getStreamPlacementHint(bool* none, bool* second, ULONG64* runs) override;
    void setStreamPlacementHint(ULONG choice) override;
    // Puts saved statistics back (kStatisticsBytes).
    void loadStatistics(const UCHAR* saved);

    IoStreamDetector* streamDetector() const { return stream; }
    BootWindowClassifier* bootWindow() const { return boot; }

    static IoClassifier* construct(void* block, PlatformContext* context);
    static IoClassifierFactory factory() { return {sizeof(IoClassifierImpl), &construct}; }

private:
    struct Parts;
    void count(ULONG direction, ULONG flags, ULONG sectors);

    LbaRangeClassifier* ranges;
    BootWindowClassifier* boot;
    ProcessStartListener* starts;
    ProcessNameListener* names;
    IoStreamDetector* stream;
    Parts* parts;
    PlatformContext* context;
    UCHAR unregistered;
    // [direction][pair][0 requests, 1 sectors]
    ULONG64 counters[2][16][2];
};
static_assert(sizeof(ULONG64[2][16][2]) == IoClassifier::kStatisticsBytes);

// Adds or removes LBA ranges of one disk: `ranges` holds `count` records of
// {byte offset, byte length}, both 64-bit, as a management request carried them.
void setClassifierLbaRanges(ULONG count, const void* ranges, UCHAR pathId, UCHAR targetId, UCHAR lun, bool remove,
                            PlatformContext* context);
// The live LBA range count of a disk (0 when it has none); for the management views.
ULONG classifierRangeCount(UCHAR pathId, UCHAR targetId, UCHAR lun);
