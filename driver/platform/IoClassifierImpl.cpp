/*
 * Turns one SCSI request into a flag word: the request is described once, the description goes to
 * five parts, and their bits are OR-ed with those taken from the request information itself before
 * the result is counted per direction. What the parts know arrives on other paths: LBA ranges
 * through driver-wide lists, process events through a driver-wide listener table, the end of the
 * boot window through a timer. The range lists are created only while a range part exists and are
 * freed with the last one. Listeners must leave the table before their memory goes, so
 * unregistering precedes destruction.
 */
#include "platform/IoClassifierImpl.h"

#include <new>
#include <string.h>

#include "nt/requestinfo.h"
#include "platform/DriverGlobals.h"
#include "platform/OsServices.h"
#include "platform/PlatformContext.h"

namespace {

constexpr ULONG kRangeListTag = makePoolTag("fpcl");
constexpr ULONG kSectorBytes = 512;
constexpr ULONG kLargeRequestBytes = 0x200000;
constexpr ULONG kKeyMatchTag = 0x5653;
constexpr ULONG kSystemProcessId = 4;
constexpr USHORT kRequestInfoVersion2 = 2;

LONG64 now100ns() { return getOsServices()->queryTime(nullptr); }

// A clock that still reads 0 must not leave a used stream slot looking free.
LONG64 accessStamp(LONG64 time) { return time != 0 ? time : 1; }

// SCSI command blocks store numbers with the most significant byte first: 00 00 10 00 gives
// 0x1000.
ULONG64 readBigEndian(const UCHAR* bytes, ULONG count) {
    ULONG64 value = 0;
    for (ULONG i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

// Path 0, target 2, lun 1 give 0xFF010200. The filled top byte keeps the key of address 0/0/0 from
// being zero.
ULONG diskKeyOf(UCHAR path, UCHAR target, UCHAR lun) {
    return ULONG{path} | ULONG{target} << 8 | ULONG{lun} << 16 | 0xFF000000u;
}

// ------------------------------------------------------------ the driver-wide range lists

struct RangeNode {
    RangeNode* next;
    ClassifierRange range;
};

}  // namespace

// One list for each disk address that was given ranges. Lists are freed only all together in
// destroyRangeLists, so a range part can keep its pointer from one request to the next and read
// the generation without a new lookup.
struct DiskRangeList {
    DiskRangeList* next;
    volatile LONG generation;  // 0: never loaded
    ULONG diskKey;
    RangeNode* first;  // ascending by first LBA
};

namespace {

struct RangeListHead {
    DiskRangeList* first;
    ULONG count;
};

// created tells whether lock and head exist. instances counts the range parts, and the one that
// brings it to zero frees the rest.
struct ClassifierRangeLists {
    UCHAR created;
    PlatformContext* context;
    QueuedSpinLock* lock;
    RangeListHead* head;
    volatile LONG instances;
};
ClassifierRangeLists gRangeLists{};

// The lock is allocated together with the lists, so a guard may be built only once created is set.
class RangeListGuard {
public:
    RangeListGuard() { gRangeLists.lock->acquire(&handle); }
    ~RangeListGuard() { gRangeLists.lock->release(&handle); }
    RangeListGuard(const RangeListGuard&) = delete;
    RangeListGuard& operator=(const RangeListGuard&) = delete;

private:
    KLOCK_QUEUE_HANDLE handle;
};

PoolOwner* rangePool() { return &gRangeLists.context->poolOwner; }

DiskRangeList* findDiskRangeList(ULONG key) {
    for (DiskRangeList* list = gRangeLists.head->first; list != nullptr; list = list->next) {
        if (list->diskKey == key) return list;
    }
    return nullptr;
}

// A node goes behind those with the same start. The order lets takeOverlapping stop early and
// makes refreshSnapshot copy the lowest ranges first.
void insertSorted(DiskRangeList* list, RangeNode* node) {
    RangeNode** at = &list->first;
    while (*at != nullptr && (*at)->range.first <= node->range.first) at = &(*at)->next;
    node->next = *at;
    *at = node;
}

// Unlinks the first node (in ascending order) that overlaps the range.
RangeNode* takeOverlapping(DiskRangeList* list, const ClassifierRange& range) {
    for (RangeNode** at = &list->first; *at != nullptr; at = &(*at)->next) {
        RangeNode* node = *at;
        // In ascending order no later node can overlap either. Both ends are inclusive: 0-7 and
        // 7-15 overlap, 0-7 and 8-15 do not.
        if (node->range.first > range.last) return nullptr;
        if (node->range.first <= range.last && range.first <= node->range.last) {
            *at = node->next;
            return node;
        }
    }
    return nullptr;
}

// Keeps either both blocks or neither: if one allocation fails, the other is given back and
// created stays 0. The context is remembered because the nodes come from its pool and must return
// to it.
bool createRangeLists(PlatformContext* context) {
    gRangeLists.context = context;
    auto* lock = static_cast<QueuedSpinLock*>(allocatePool(&context->poolOwner, sizeof(QueuedSpinLock), kRangeListTag));
    auto* head = static_cast<RangeListHead*>(allocatePool(&context->poolOwner, sizeof(RangeListHead), kRangeListTag));
    if (lock == nullptr || head == nullptr) {
        if (lock != nullptr) freePool(&context->poolOwner, lock);
        if (head != nullptr) freePool(&context->poolOwner, head);
        gRangeLists.context = nullptr;
        return false;
    }
    lock->init();
    head->first = nullptr;
    head->count = 0;
    gRangeLists.lock = lock;
    gRangeLists.head = head;
    gRangeLists.created = 1;
    return true;
}

// Works from the inside out, reading each next pointer before its block is freed. Clearing the
// whole record sets created back to 0, so a later setClassifierLbaRanges can build the lists anew.
void destroyRangeLists() {
    PoolOwner* pool = rangePool();
    DiskRangeList* list = gRangeLists.head->first;
    while (list != nullptr) {
        RangeNode* node = list->first;
        while (node != nullptr) {
            RangeNode* next = node->next;
            freePool(pool, node);
            node = next;
        }
        DiskRangeList* next = list->next;
        freePool(pool, list);
        list = next;
    }
    freePool(pool, gRangeLists.head);
    freePool(pool, gRangeLists.lock);
    gRangeLists = ClassifierRangeLists{};
}

// ------------------------------------------------------------ process listeners, driver-wide

ProcessNotifyListener* volatile gListenerTable[ProcessNotifyListener::kTableSlots];
// Counts the listeners built and not yet unregistered, including those that found no slot in the
// table.
volatile LONG gListenerCount;
// Set just before the kernel is asked to register and cleared just before it is asked to remove.
// The compare-exchange lets one of several concurrent callers make the kernel call.
volatile LONG gRoutineRegistered;

// Registration and removal both run at PASSIVE_LEVEL; the flag keeps them in step
// when a queued registration runs after the last listener has already left.
void registerRoutineIfWanted() {
    if (gListenerCount > 0 && InterlockedCompareExchange(&gRoutineRegistered, 1, 0) == 0) {
        if (PsSetCreateProcessNotifyRoutineEx(&ProcessNotifyListener::processNotifyRoutine, 0) != STATUS_SUCCESS) {
            // A refused registration gives the flag back, so a later sync can try again.
            InterlockedExchange(&gRoutineRegistered, 0);
        }
    }
}

void removeRoutineIfUnwanted() {
    if (gListenerCount == 0 && InterlockedCompareExchange(&gRoutineRegistered, 0, 1) == 1) {
        PsSetCreateProcessNotifyRoutineEx(&ProcessNotifyListener::processNotifyRoutine, 1);
    }
}

// Brings the registration in line with the listener count at PASSIVE_LEVEL.
void syncRoutine() {
    if (gListenerCount > 0) {
        registerRoutineIfWanted();
    } else {
        removeRoutineIfUnwanted();
    }
}

// A work item of its own, freed by its routine: it may run after the
// listener that queued it is gone, so it holds nothing of the listener.
struct NotifyWork {
    WorkItem item;
    PoolOwner* pool;
};

// The listener count is read when the worker runs, not when it was queued, so listeners that came
// or went in between are taken into account.
void notifyWorker(void* owner, void*) {
    auto* work = static_cast<NotifyWork*>(owner);
    syncRoutine();
    PoolOwner* pool = work->pool;
    work->item.free();
    freePool(pool, work);
}

// Above PASSIVE_LEVEL the kernel cannot be asked: a worker does it later.
void syncRoutineLater(PlatformContext* context) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        syncRoutine();
        return;
    }
    auto* work = static_cast<NotifyWork*>(allocatePool(&context->poolOwner, sizeof(NotifyWork), IoClassifier::kPoolTag));
    if (work == nullptr) return;
    memset(work, 0, sizeof *work);
    work->pool = &context->poolOwner;
    // The kernel's own work item, which its routine may free; a StorPort worker cannot be
    // freed while it runs.
    if (!work->item.init(context->firstUserExtension(), 0) ||
        !work->item.queue(&notifyWorker, work, nullptr)) {
        // init may have failed before there was anything to free; an item still in StateNone is
        // left alone and just its block goes back.
        if (work->item.state != WorkItem::StateNone) work->item.free();
        freePool(&context->poolOwner, work);
    }
}

// ------------------------------------------------------------ process names

// Image names whose processes the cache favours; matched at the end of the
// image path, so the leading backslash keeps "myexplorer.exe" out.
constexpr const char* kProcessNames[ProcessNameListener::kEntries] = {
    "\\explorer.exe",     "\\winlogon.exe",     "\\userinit.exe",       "\\services.exe",
    "\\lsass.exe",        "\\csrss.exe",        "\\smss.exe",           "\\wininit.exe",
    "\\dwm.exe",          "\\sihost.exe",       "\\taskhostw.exe",      "\\ctfmon.exe",
    "\\runtimebroker.exe", "\\searchhost.exe",  "\\startmenuexperiencehost.exe",
    "\\shellexperiencehost.exe", "\\textinputhost.exe", "\\fontdrvhost.exe", "\\logonui.exe",
    "\\msedge.exe",       "\\outlook.exe",
};
// The class doubles as the flag bit: 8 is IoClassifierFlags::NamedProcess, and
// ProcessNameListener::classify returns the stored class unchanged. Another class value would set
// another bit.
constexpr ULONG kNamedProcessClass = 8;

// Keeps a name's length and hash but not its text, so a lookup compares numbers only.
struct ProcessName {
    ULONG processClass;
    USHORT units;
    ULONG hash;
};

// Folds the ASCII letters A to Z and leaves other characters as they are: 'E' (69) becomes 'e'
// (101).
constexpr ULONG foldUnit(ULONG c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Must hash exactly as classOf does, front to back with factor 33 and the same folding, or no name
// would match. "ab" gives 97 * 33 + 98 = 3299.
constexpr ProcessName describe(const char* name) {
    ProcessName entry{kNamedProcessClass, 0, 0};
    for (; name[entry.units] != 0; ++entry.units) {
        entry.hash = entry.hash * 33 + foldUnit(static_cast<UCHAR>(name[entry.units]));
    }
    return entry;
}

// Computed at compile time. If kProcessNames had fewer names than kEntries, the null pointer left
// over could not be evaluated there and the build would stop.
struct ProcessNameTable {
    ProcessName entries[ProcessNameListener::kEntries];
    constexpr ProcessNameTable() : entries{} {
        for (ULONG i = 0; i < ProcessNameListener::kEntries; ++i) entries[i] = describe(kProcessNames[i]);
    }
};
constexpr ProcessNameTable kClassifierProcessNames{};

}  // namespace

// ============================================================ the request record

void ClassifierRequest::build(PlatformContext* context, SCSI_REQUEST_BLOCK* request) {
    // What is not set before the early return below stays zero. namedFile is then 0, so a request
    // without information is also flagged NoNamedFile.
    memset(this, 0, sizeof *this);
    srb = request;
    // The default lies above 1, so a request StorPort tells nothing about is not taken for low
    // priority.
    priorityHint = IoPriorityHintNormal;
    // Without the data-in flag a request counts as a write, even one that moves no data.
    direction = (request->SrbFlags & SRB_FLAGS_DATA_IN) != 0 ? 0 : 1;
    const UCHAR op = request->Cdb[0];
    // 0x88 and 0x8A are READ(16) and WRITE(16) with an 8-byte LBA. Any other command is read as
    // carrying a 4-byte LBA at byte 2, as READ(10) and WRITE(10) do.
    firstLba = op == 0x88 || op == 0x8A ? readBigEndian(request->Cdb + 2, 8) : readBigEndian(request->Cdb + 2, 4);
    // Rounds up, so 1025 bytes make 3 sectors. Dividing first avoids the wrap that adding 511 to a
    // length near 4 GB would bring.
    sectors = request->DataTransferLength / kSectorBytes + (request->DataTransferLength % kSectorBytes != 0 ? 1 : 0);
    // A request that moves nothing covers its first block only; the end never wraps past it.
    const ULONG64 span = sectors != 0 ? sectors - 1 : 0;
    lastLba = firstLba + span < firstLba ? ~ULONG64{0} : firstLba + span;
    length = sectors;
    time = now100ns();

    // Only StorPort's published request information is asked: a request it
    // has none for carries no information.
    STOR_REQUEST_INFO info;
    memset(&info, 0, sizeof info);
    info.Version = kRequestInfoVersion2;
    info.Size = sizeof info;
    const ULONG status = StorPortGetRequestInfo(context->firstUserExtension(), request, &info);
    if (status != STOR_STATUS_SUCCESS) {
        noInformation = 1;
        return;
    }
    priorityHint = info.PriorityHint;
    // The upper half of the key decides and the lower half is ignored: 0x56530001 >> 16 is 0x5653,
    // a match.
    keyMatch = (info.Key >> 16) == kKeyMatchTag ? 1 : 0;
    namedFile = (info.Flags & REQUEST_INFO_NO_FILE_OBJECT_FLAG) == 0 ? 1 : 0;
    processId = info.ProcessId;
    length = info.Length;
    // A request without an OriginalRequest is marked as carrying no information even though
    // StorPort answered; the fields taken above are used all the same.
    noInformation = request->OriginalRequest == nullptr ? 1 : 0;
}

// ============================================================ LBA ranges

// Every classifier is built from the controller's context; the range lists
// it reads are the driver's own (createRangeLists), so this one keeps none.
LbaRangeClassifier::LbaRangeClassifier(PlatformContext*)
    : diskKey(kUnknownKey), snapshotGeneration(0), snapshotCount(0), snapshot{}, list(nullptr) {
    // Lets setClassifierLbaRanges see that a reader exists, and the last destructor see that the
    // lists can go.
    InterlockedIncrement(&gRangeLists.instances);
}

LbaRangeClassifier::~LbaRangeClassifier() {
    if (InterlockedDecrement(&gRangeLists.instances) == 0 && gRangeLists.created != 0) destroyRangeLists();
}

// Copies the ranges under the lock so that classify can compare without it. The generation is read
// in the same hold, which ties the number to the content copied. When the list is longer than the
// snapshot, the ranges with the highest starts are left out.
void LbaRangeClassifier::refreshSnapshot() {
    RangeListGuard guard;
    ULONG n = 0;
    for (RangeNode* node = list->first; node != nullptr && n < kSnapshotRanges; node = node->next) {
        snapshot[n++] = node->range;
    }
    snapshotCount = n;
    snapshotGeneration = static_cast<ULONG>(list->generation);
}

ULONG LbaRangeClassifier::classify(const ClassifierRequest& request) {
    // The part serves one disk: the first request it sees names it.
    if (diskKey == kUnknownKey) diskKey = diskKeyOf(request.srb->PathId, request.srb->TargetId, request.srb->Lun);
    // Once found, the list is kept for good. Until the disk is given ranges, each request repeats
    // the lookup under the lock.
    if (list == nullptr) {
        if (gRangeLists.created == 0) return 0;
        RangeListGuard guard;
        list = findDiskRangeList(diskKey);
        if (list == nullptr) return 0;
    }
    // Read without the lock: as long as the generation is the one copied, the snapshot still fits
    // and the request needs no spin lock.
    const ULONG generation = static_cast<ULONG>(list->generation);
    if (generation != 0 && generation != snapshotGeneration) refreshSnapshot();
    if (snapshotGeneration == 0) return 0;
    for (ULONG i = 0; i < snapshotCount; ++i) {
        // One shared block is enough: a request for blocks 100-107 meets a range 107-200.
        if (snapshot[i].first <= request.lastLba && request.firstLba <= snapshot[i].last) {
            return IoClassifierFlags::RegisteredRange;
        }
    }
    return 0;
}

// ranges points to 16-byte records, a 64-bit byte offset followed by a 64-bit byte length, which
// need not be aligned. Adding replaces the first range a record overlaps, or makes a new one.
// Removing takes out the first overlapped range whole, even when the record covers just part of
// it.
void setClassifierLbaRanges(ULONG count, const void* ranges, UCHAR pathId, UCHAR targetId, UCHAR lun, bool remove,
                            PlatformContext* context) {
    // Without a classifier nobody would read the lists, and nobody would free them.
    if (gRangeLists.instances == 0) return;
    if (gRangeLists.created == 0) {
        if (context == nullptr || !createRangeLists(context)) return;
    }
    if (count == 0 || ranges == nullptr) return;
    const ULONG key = diskKeyOf(pathId, targetId, lun);
    RangeListGuard guard;
    DiskRangeList* list = findDiskRangeList(key);
    if (list == nullptr) {
        list = static_cast<DiskRangeList*>(allocatePool(rangePool(), sizeof(DiskRangeList), kRangeListTag));
        if (list == nullptr) return;
        list->generation = 0;
        list->diskKey = key;
        list->first = nullptr;
        list->next = gRangeLists.head->first;
        gRangeLists.head->first = list;
        ++gRangeLists.head->count;
    }
    // Records beyond this number are ignored; a part's snapshot could not hold more of them.
    const ULONG applied = count < LbaRangeClassifier::kSnapshotRanges ? count : LbaRangeClassifier::kSnapshotRanges;
    const auto* records = static_cast<const UCHAR*>(ranges);
    for (ULONG i = 0; i < applied; ++i) {
        ULONG64 offset;
        ULONG64 length;
        memcpy(&offset, records + i * 16, sizeof offset);
        memcpy(&length, records + i * 16 + 8, sizeof length);
        // An empty range covers nothing, and one whose end wraps covers no disk.
        if (length == 0 || offset + length < offset || offset + length > ~ULONG64{0} - (kSectorBytes - 1)) continue;
        // Rounds outward to whole sectors, so a partly covered sector counts: offset 1000 and
        // length 100 give first 1 and last (1100 + 511) / 512 - 1 = 2. The check above keeps the
        // added 511 from wrapping.
        const ClassifierRange range{offset / kSectorBytes, (offset + length + kSectorBytes - 1) / kSectorBytes - 1};
        // The unlinked node is used again for the new range and its old extent is not merged: with
        // 0-99 in the list, adding 50-149 leaves 50-149.
        RangeNode* node = takeOverlapping(list, range);
        if (remove) {
            if (node != nullptr) freePool(rangePool(), node);
            continue;
        }
        if (node == nullptr) {
            node = static_cast<RangeNode*>(allocatePool(rangePool(), sizeof(RangeNode), kRangeListTag));
            // Without memory this record is skipped, and the remaining ones are still applied.
            if (node == nullptr) continue;
        }
        node->range = range;
        insertSorted(list, node);
    }
    // Raised after the nodes are in place and still under the lock, so a part that sees the new
    // number copies the finished list.
    InterlockedIncrement(&list->generation);
}

// Counts the nodes of the driver-wide list, which several calls can make longer than a part's
// snapshot. A disk without a list gives 0.
ULONG classifierRangeCount(UCHAR pathId, UCHAR targetId, UCHAR lun) {
    if (gRangeLists.created == 0) return 0;
    RangeListGuard guard;
    const DiskRangeList* list = findDiskRangeList(diskKeyOf(pathId, targetId, lun));
    ULONG n = 0;
    for (const RangeNode* node = list != nullptr ? list->first : nullptr; node != nullptr; node = node->next) ++n;
    return n;
}

// ============================================================ boot window

BootWindowClassifier::BootWindowClassifier(PlatformContext* owner)
    : window(1), timer(&owner->timers, this) {
    // The dump instance has no timers: its window stays open.
    if (!isCrashdumpMode()) timer.start(kWindowMs);
}

// The timer refers to this part, so it must be stopped before the memory goes.
BootWindowClassifier::~BootWindowClassifier() { timer.cancel(); }

// Nothing sets window again, so once the time is up this part never reports BootWindow again.
void BootWindowClassifier::BootWindowTimer::onExpired() { owner->window = 0; }

ULONG BootWindowClassifier::classify(const ClassifierRequest&) {
    return window != 0 ? IoClassifierFlags::BootWindow : 0;
}

// ============================================================ process listeners

ProcessNotifyListener::ProcessNotifyListener(PlatformContext* owner)
    : context(owner), lock{}, count(0), highWater(0), slot(-1), counted(0) {
    lock.init();
    counted = 1;
    // No process starts while the system writes a dump: that instance listens to nothing.
    if (InterlockedIncrement(&gListenerCount) != 1 || isCrashdumpMode()) return;
    // Reached by the listener that raises the count from 0 to 1; those that follow rely on the
    // registration it asked for.
    syncRoutineLater(owner);
}

ProcessNotifyListener::~ProcessNotifyListener() { unregister(); }

// Claims a slot by compare-exchange because processNotifyRoutine reads the table without a lock.
// The load before it merely skips taken slots; if another listener wins the slot in between, the
// search goes on with the next. When all are taken the result is false, and the listener stays
// counted but hears of no process.
bool ProcessNotifyListener::enlist() {
    for (LONG i = 0; i < static_cast<LONG>(kTableSlots); ++i) {
        auto* volatile* at = &gListenerTable[i];
        if (__atomic_load_n(at, __ATOMIC_SEQ_CST) != nullptr) continue;
        ProcessNotifyListener* expected = nullptr;
        if (__atomic_compare_exchange_n(at, &expected, this, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            slot = i;
            return true;
        }
    }
    return false;
}

// Runs twice when the owner has unregistered before the destructor does; slot -1 and counted 0
// turn the second call into a no-op. The slot is emptied before the count drops, so this listener
// is out of the table before the kernel routine may be removed.
void ProcessNotifyListener::unregister() {
    if (slot >= 0) {
        ProcessNotifyListener* expected = this;
        __atomic_compare_exchange_n(&gListenerTable[slot], &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
        slot = -1;
    }
    if (counted == 0) return;
    counted = 0;
    if (InterlockedDecrement(&gListenerCount) != 0 || isCrashdumpMode()) return;
    syncRoutineLater(context);
}

// The kernel is given one routine for the whole driver, which hands each event to the listeners
// enlisted at that moment.
void ProcessNotifyListener::processNotifyRoutine(PEPROCESS process, HANDLE processId,
                                                 PS_CREATE_NOTIFY_INFO* createInfo) {
    for (ULONG i = 0; i < kTableSlots; ++i) {
        ProcessNotifyListener* listener = __atomic_load_n(&gListenerTable[i], __ATOMIC_SEQ_CST);
        if (listener != nullptr) listener->onProcessNotify(process, processId, createInfo);
    }
}

ProcessStartListener::ProcessStartListener(PlatformContext* owner) : ProcessNotifyListener(owner), entries{} {}

void ProcessStartListener::onProcessNotify(PEPROCESS, HANDLE processId, PS_CREATE_NOTIFY_INFO* createInfo) {
    const auto id = reinterpret_cast<ULONG64>(processId);
    QueuedSpinLockGuard guard(&lock);
    // A null createInfo means the process is ending, so its entry is given up even if it is still
    // young.
    if (createInfo == nullptr) {
        for (Entry& e : entries) {
            if (e.used != 0 && e.processId == id) {
                e.used = 0;
                --count;
                return;
            }
        }
        return;
    }
    // A full table drops the new process: no older entry makes room, and its requests are not
    // reported as young.
    for (Entry& e : entries) {
        if (e.used != 0) continue;
        e = Entry{id, reinterpret_cast<ULONG64>(createInfo->ParentProcessId), now100ns(), 1};
        if (++count > highWater) highWater = count;
        return;
    }
}

ULONG ProcessStartListener::classify(const ClassifierRequest& request) {
    // A look without the lock spares the usual request the spin lock when no process is recorded.
    if (count == 0) return 0;
    QueuedSpinLockGuard guard(&lock);
    ULONG flags = 0;
    for (Entry& e : entries) {
        if (e.used == 0) continue;
        // A process stays young for 40 s; older entries are dropped as they are passed.
        if (e.created + kYoungFor <= request.time) {
            // Age is measured against the request's own time, and no timer clears old entries:
            // they stay until a request passes them here or their process ends.
            e.used = 0;
            --count;
        } else if (e.processId == request.processId) {
            flags = IoClassifierFlags::YoungProcess;
        }
    }
    return flags;
}

ProcessNameListener::ProcessNameListener(PlatformContext* owner) : ProcessNotifyListener(owner), entries{} {}

// Hashes just the tail of the path that is as long as the entry: for "\explorer.exe" the last 13
// units. Equal hashes count as a match without comparing the text, and paths shorter than the
// entry are passed over.
ULONG ProcessNameListener::classOf(const WCHAR* name, ULONG units) {
    for (const ProcessName& entry : kClassifierProcessNames.entries) {
        if (entry.units > units) continue;
        ULONG hash = 0;
        for (ULONG i = units - entry.units; i < units; ++i) hash = hash * 33 + foldUnit(name[i]);
        if (hash == entry.hash) return entry.processClass;
    }
    return 0;
}

void ProcessNameListener::onProcessNotify(PEPROCESS, HANDLE processId, PS_CREATE_NOTIFY_INFO* createInfo) {
    const auto id = reinterpret_cast<ULONG64>(processId);
    if (id == kSystemProcessId) return;
    if (createInfo != nullptr) {
        // Without this flag the kernel may supply a partial name, on which a match at the end of
        // the path could not rest.
        if ((createInfo->Flags & PS_CREATE_FILE_OPEN_NAME_AVAILABLE) == 0 || createInfo->ImageFileName == nullptr ||
            createInfo->ImageFileName->Buffer == nullptr) {
            return;
        }
        // Length counts bytes, and the name need not end in a zero, so the units come from the
        // division. Matching before the lock is taken keeps the hashing out of the locked section.
        const ULONG processClass =
            classOf(createInfo->ImageFileName->Buffer, createInfo->ImageFileName->Length / sizeof(WCHAR));
        if (processClass == 0) return;
        QueuedSpinLockGuard guard(&lock);
        for (Entry& e : entries) {
            if (e.used != 0) continue;
            e = Entry{id, processClass, 1};
            if (++count > highWater) highWater = count;
            return;
        }
        return;
    }
    QueuedSpinLockGuard guard(&lock);
    for (Entry& e : entries) {
        if (e.used != 0 && e.processId == id) {
            e.used = 0;
            --count;
            return;
        }
    }
}

// Unlike the entries of ProcessStartListener, these have no age limit: they last until their
// process ends.
ULONG ProcessNameListener::classify(const ClassifierRequest& request) {
    if (count == 0) return 0;
    QueuedSpinLockGuard guard(&lock);
    for (const Entry& e : entries) {
        if (e.used != 0 && e.processId == request.processId) return e.processClass;
    }
    return 0;
}

// ============================================================ streams

IoStreamDetector::IoStreamDetector(PlatformContext*) : current(nullptr), slots{}, lock{} {
    lock.init();
}

ULONG IoStreamDetector::classify(const ClassifierRequest& request) {
    // Small requests neither extend nor open a stream. They also leave current alone, so a
    // placement hint still refers to the last request that was large enough.
    if (request.sectors <= kMinSectors) return 0;
    QueuedSpinLockGuard guard(&lock);
    // One pass does three things: it looks for the stream this request continues, remembers the
    // first free slot and clears idle ones. A lastAccess of 0 marks a free slot.
    StreamSlot* free = nullptr;
    for (StreamSlot& s : slots) {
        if (s.lastAccess == 0) {
            if (free == nullptr) free = &s;
            continue;
        }
        // A read and a write at the same place are two streams, not one.
        if (s.nextLba == request.firstLba && s.direction == request.direction) {
            s.sectors += request.sectors;
            s.nextLba += request.sectors;
            s.sectorsSinceHint += request.sectors;
            s.lastAccess = accessStamp(request.time);
            current = &s;
            // The total already includes this request, so the one that crosses kLongStream is
            // itself flagged.
            return s.sectors > kLongStream ? IoClassifierFlags::LongSequentialStream : 0;
        }
        // Tested after the match, so a stream resumed after a long pause goes on unless a request
        // in between has cleared it.
        if (s.lastAccess + kIdleFor < request.time) {
            s = StreamSlot{};
            if (free == nullptr) free = &s;
        }
    }
    if (free == nullptr) {
        // With no free slot the stream used least recently gives way, and its placement hint is
        // lost with it.
        free = &slots[0];
        for (StreamSlot& s : slots) {
            if (s.lastAccess < free->lastAccess) free = &s;
        }
    }
    *free = StreamSlot{};
    free->direction = request.direction;
    free->firstLba = request.firstLba;
    free->nextLba = request.firstLba + request.sectors;
    free->sectors = request.sectors;
    free->sectorsSinceHint = request.sectors;
    free->created = request.time;
    free->lastAccess = accessStamp(request.time);
    current = free;
    // Even a very large first request is not flagged; the total is judged from the second request
    // of a stream on.
    return 0;
}

void IoStreamDetector::getPlacementHint(bool* none, bool* second, ULONG64* runs) {
    QueuedSpinLockGuard guard(&lock);
    const UCHAR hint = current != nullptr ? current->hint : 0;
    *none = hint == 0;
    *second = hint == 2;
    *runs = current != nullptr ? current->sectorsSinceHint : 0;
}

void IoStreamDetector::setPlacementHint(ULONG choice) {
    // Only the two places exist; any other word names neither.
    if (choice > 1) return;
    QueuedSpinLockGuard guard(&lock);
    if (current == nullptr) return;
    // Stored as choice + 1, so 1 is the first place, 2 the second, and the 0 of a cleared slot
    // means no choice yet.
    const auto hint = static_cast<UCHAR>(choice + 1);
    if (current->hint != hint) current->sectorsSinceHint = 0;
    current->hint = hint;
}

// ============================================================ the classifier

struct IoClassifierImpl::Parts {
    // The parts share one allocation, so either all of them exist or none does.
    LbaRangeClassifier ranges;
    BootWindowClassifier boot;
    ProcessStartListener starts;
    ProcessNameListener names;
    IoStreamDetector stream;

    explicit Parts(PlatformContext* context)
        : ranges(context), boot(context), starts(context), names(context), stream(context) {}
};

IoClassifierImpl::IoClassifierImpl(PlatformContext* owner)
    : ranges(nullptr), boot(nullptr), starts(nullptr), names(nullptr), stream(nullptr), parts(nullptr),
      context(owner), unregistered(0), counters{} {
    void* block = allocatePool(&owner->poolOwner, sizeof(Parts), kPartsTag);
    // A constructor cannot report failure. parts stays null, and the other methods take that as a
    // classifier without parts.
    if (block == nullptr) return;
    parts = new (block) Parts(owner);
    ranges = &parts->ranges;
    boot = &parts->boot;
    starts = &parts->starts;
    names = &parts->names;
    stream = &parts->stream;
    // Done after all parts are built, because a notification may call a listener's virtual method
    // as soon as it is in the table. A full table is no failure here.
    starts->enlist();
    names->enlist();
}

IoClassifierImpl::~IoClassifierImpl() {
    if (parts == nullptr) return;
    // Must come before the destructor call below: a notification could otherwise reach a listener
    // already being destroyed. If the owner has unregistered the parts earlier, this does nothing.
    unregisterParts();
    parts->~Parts();
    if (!isCrashdumpMode()) freePool(&context->poolOwner, parts);
    parts = nullptr;
}

void IoClassifierImpl::unregisterParts() {
    if (parts == nullptr || unregistered != 0) return;
    // The parts themselves stay built, so classify still answers afterwards; the process listeners
    // just receive no further events.
    unregistered = 1;
    ranges->unregister();
    boot->unregister();
    starts->unregister();
    names->unregister();
    stream->unregister();
}

IoClassifier* IoClassifierImpl::construct(void* block, PlatformContext* context) {
    if (block == nullptr || context == nullptr) return nullptr;
    auto* classifier = new (block) IoClassifierImpl(context);
    if (!classifier->built()) {
        // Ends the object but leaves its block, which belongs to the caller and must be freed
        // there.
        classifier->~IoClassifierImpl();
        return nullptr;
    }
    return classifier;
}

ULONG* IoClassifierImpl::classify(ULONG* flags, SCSI_REQUEST_BLOCK* srb) {
    ULONG word = 0;
    if (parts != nullptr && srb != nullptr) {
        ClassifierRequest request;
        request.build(context, srb);
        // The parts return different bits, so OR-ing them loses nothing and their order does not
        // affect the word.
        word |= ranges->classify(request);
        word |= boot->classify(request);
        word |= starts->classify(request);
        word |= names->classify(request);
        word |= stream->classify(request);
        if (request.length > kLargeRequestBytes) word |= IoClassifierFlags::LargeRequest;
        if (request.noInformation != 0) word |= IoClassifierFlags::NoInformation;
        if (request.namedFile == 0) word |= IoClassifierFlags::NoNamedFile;
        // Windows uses 0 and 1 for the very low and low priority hints; normal starts at 2.
        if (request.priorityHint <= 1) word |= IoClassifierFlags::LowPriority;
        if (request.keyMatch != 0) word |= IoClassifierFlags::KeyMatch;
        count(request.direction, word, request.sectors);
    }
    if (flags != nullptr) *flags = word;
    return flags;
}

// Row 0 counts requests without a flag, row 1 + bit those with that flag. A request with several
// flags is counted in several rows: 0x5 adds to rows 1 and 3, so the rows do not add up to the
// number of requests.
void IoClassifierImpl::count(ULONG direction, ULONG flags, ULONG sectors) {
    ULONG64 (*row)[2] = counters[direction != 0 ? 1 : 0];
    if (flags == 0) {
        row[0][0] += 1;
        row[0][1] += sectors;
        return;
    }
    // Fifteen bits and the row without flags make the sixteen pairs per direction. LargeRequest,
    // 0x4000, is bit 14; a flag above it would not be counted.
    for (ULONG bit = 0; bit < 15; ++bit) {
        if ((flags & 1u << bit) == 0) continue;
        row[1 + bit][0] += 1;
        row[1 + bit][1] += sectors;
    }
}

void IoClassifierImpl::getStreamPlacementHint(bool* none, bool* second, ULONG64* runs) {
    if (stream == nullptr) {
        IoClassifier::getStreamPlacementHint(none, second, runs);
        return;
    }
    stream->getPlacementHint(none, second, runs);
}

void IoClassifierImpl::setStreamPlacementHint(ULONG choice) {
    if (stream != nullptr) stream->setPlacementHint(choice);
}

void IoClassifierImpl::clearStatistics() { memset(counters, 0, sizeof counters); }

// saved must hold as many bytes as the counters take. The values replace the current ones rather
// than adding to them, and null leaves them unchanged.
void IoClassifierImpl::loadStatistics(const UCHAR* saved) {
    if (saved != nullptr) memcpy(counters, saved, sizeof counters);
}
