// The caching decision's rules that need no frame table: the cache modes, the
// manager's engine parameters and their clamps, the sizing of the cache from
// its device, the policy classification of one request, and the mode rows
// that settle a request before any lookup. The manager feeds them its state;
// keeping them free of it lets every row be checked on its own.
#pragma once

#include "nt/types.h"

// The header's mode word.
namespace NvcMode {
constexpr LONG Start = -1;
constexpr LONG Off = 0;
constexpr LONG OffToSafe = 1;
constexpr LONG OffToPerformance = 2;
constexpr LONG Safe = 3;
constexpr LONG SafeToOff = 4;
constexpr LONG Performance = 5;
constexpr LONG PerformanceToOff = 6;
constexpr LONG PerformanceToSafe = 7;
constexpr LONG IsFailing = 8;
constexpr LONG HasFailed = 9;
constexpr LONG DisabledPerf = 10;
constexpr LONG DisabledSafe = 11;
constexpr LONG End = 12;

constexpr bool isWriteBack(LONG mode) { return mode == OffToPerformance || mode == Performance; }
// A header word outside the run-time modes starts the layer in Off.
constexpr LONG fromHeaderWord(LONG word) { return word >= Off && word <= DisabledSafe ? word : Off; }
}  // namespace NvcMode

// What checkCaching tells the layer.
enum class NvcDecisionResult : ULONG {
    NotCached = 0,        // the backing volume alone
    Hit = 1,              // every segment cached; frame jobs serve it
    Promoted = 2,         // every segment missed and was promoted
    MissFragments = 3,    // some segments served by the backing volume only
    PartialPromoted = 4,  // partial hit, the misses promoted
    DemoteAround = 5,     // a write goes to the backing volume; its cached frames are demoted first
    Requeue = 6,          // the cache cannot take it now: queue it again in arrival order
};

// The cache policy (NvCachePolicy).
namespace NvcPolicy {
constexpr LONG Classifier = -1;
constexpr LONG NoPriority = 1;
constexpr LONG WriteThroughOnly = 2;
}  // namespace NvcPolicy

// The manager's engine parameters, indexes of the engine's parameter table.
namespace NvcParamIndex {
constexpr ULONG MaxBlocks = 0;
constexpr ULONG IdleSecsOromStaging = 2;
constexpr ULONG Policy = 9;
constexpr ULONG DoubleBuffer = 10;
constexpr ULONG EwcEnable = 11;
constexpr ULONG PartialWrites = 12;
constexpr ULONG PartialHitHandling = 15;
constexpr ULONG DeltaLogFlushSeconds = 16;
constexpr ULONG PercentOfTarget = 17;
constexpr ULONG PowerSavingsEnable = 21;
constexpr ULONG PowerCleanAreaPlaySizeKb = 22;
}  // namespace NvcParamIndex

struct NvcParams {
    static constexpr ULONG kNoMaxBlocks = 0xFFFFFFFF;
    static constexpr ULONG kDefaultPercentOfTarget = 79;
    static constexpr ULONG kMinCleanAreaPlayKb = 0x8000;

    ULONG maxBlocks = kNoMaxBlocks;
    LONG policy = NvcPolicy::Classifier;
    LONG configuredPolicy = NvcPolicy::Classifier;
    ULONG doubleBuffer = 0;
    ULONG idleSecsOromStaging = 65;
    ULONG ewcEnable = 1;
    ULONG partialWrites = 1;
    ULONG partialHitHandling = 1;
    ULONG deltaLogFlushSeconds = 2;
    ULONG percentOfTarget = kDefaultPercentOfTarget;
    ULONG powerSavingsEnable = 0;
    ULONG powerCleanAreaPlaySizeKb = 0xA00000;
};

// Reads one parameter; an absent value leaves the default in *value.
using NvcParamReader = void (*)(void* context, ULONG index, ULONG* value, ULONG defaultValue);

// The parameters as read, each clamped to what the cache can use. Under the
// preinstallation environment requests carry no caching priority.
NvcParams nvcReadParams(NvcParamReader reader, void* context, bool windowsPe);

// Where the cache's size comes from.
struct NvcSizing {
    static constexpr ULONG64 kDefaultCacheSectors = 0xC800000;  // 100 GiB, also the cap
    static constexpr ULONG64 kMinPercentSectors = 0x400000;     // 2 GiB

    // The sectors of the cache device the cache may use. `haveDevice` false:
    // the default. `nuvell`: a drive the cache may fill whole.
    static ULONG64 cacheSizeInBlocks(bool haveDevice, ULONG64 capacity, const NvcParams& params, bool nuvell);
    // The raw device size the frame tables are sized for: the capacity under
    // the configured cap (or the default cap).
    static ULONG64 rawDeviceSectors(ULONG64 capacity, ULONG maxBlocks);
    // KiB of memory for a device of `layoutFrames` frames: the frame nodes
    // and PRB descriptors, plus the active-frame buffers.
    static ULONG dramSizeInKb(ULONG layoutFrames);
    // The frame count the tables are built for: whole PRBs plus 16.
    static ULONG supportedFrames(ULONG layoutFrames);
    static constexpr ULONG kAfrBufferKb = 35840;  // 4480 buffers of 8 KiB
};

// The IoClassifier flag bits the decision reads.
namespace NvcClassFlag {
constexpr ULONG RegisteredRange = 0x1;
constexpr ULONG BootWindow = 0x2;
constexpr ULONG LongSequential = 0x4;
constexpr ULONG NamedProcess = 0x8;
constexpr ULONG NoNamedFile = 0x10;
constexpr ULONG YoungProcess = 0x100;
constexpr ULONG NoInformation = 0x400;
constexpr ULONG KeyMatch = 0x800;
constexpr ULONG LowPriority = 0x1000;
}  // namespace NvcClassFlag

// Hint codes traced per request.
namespace NvcHint {
constexpr ULONG None = 0;
constexpr ULONG NoInformation = 0x1000;
constexpr ULONG RegisteredRange = 0x10;
constexpr ULONG BootRead = 0x20;
constexpr ULONG BootWrite = 0x8000;
constexpr ULONG YoungProcess = 0x14000;
constexpr ULONG KeyMatch = 0x41000;
constexpr ULONG LowPriority = 0x81;
constexpr ULONG LongSequential = 0x40;
constexpr ULONG NoNamedFile = 0x1100;
constexpr ULONG FillForced = 0x20000;
constexpr ULONG kExcludeBits = 0x10C0;
}  // namespace NvcHint

// The manager's state the classification reads and advances.
struct NvcClassifyState {
    static constexpr ULONG kShutdownWindowSectors = 0x4B000;  // 150 MiB

    LONG policy = NvcPolicy::Classifier;
    bool bootPhaseOver = false;
    ULONG bootSectors = 0;
    ULONG bootBudget = 0;
    bool shutdownWindowOpen = false;
    ULONG shutdownSectors = 0;
    ULONG decisionCount = 0;
    bool fillBit = false;  // bit 2 of the header's fill word
    bool connectedStandby = false;
    // Figures of the frame table.
    ULONG allInvalidFrames = 0;
    ULONG totalFrames = 0;
    ULONG hostPrbs = 0;
    ULONG cleanAreaFrames = 0;
    ULONG dirtyHostPrbs = 0;
    ULONG dirtyHListThreshold = 80;
};

// One request as the classification sees it.
struct NvcClassifyRequest {
    bool isWrite = false;
    bool haveClassifierView = true;
    LONG mode = NvcMode::Performance;
    ULONG flags = 0;  // IoClassifier::classify's word (0 without a classifier)
    ULONG byteCount = 0;
};

struct NvcClassifyOutcome {
    ULONG flags = 0;
    bool cacheHigh = false;
    bool cacheNormal = true;
    ULONG hint = NvcHint::None;
    bool countNotCached = false;  // neither priority: count a not-cached request
    bool endBootCaching = false;  // the boot budget is spent: end the boot phase
    // The promotion frame type: Boot for the boot window, HiPri for high, else Host.
    ULONG promoType = 0;
};

NvcClassifyOutcome nvcClassifyForCaching(NvcClassifyState& state, const NvcClassifyRequest& request);

// The rows that settle a request by the layer's mode alone.
enum class NvcModeGate : ULONG {
    Decide,          // look the request up
    NotCached,       // the backing volume alone
    WriteAround,     // write in IsFailing: through to the backing volume, any cached copy demoted first
};
NvcModeGate nvcModeGate(LONG mode, bool isWrite);

// The result for a request after the lookup: whether anything was left
// unpromoted, whether a job was set up for a hit, and whether any segment was
// promoted.
NvcDecisionResult nvcDecisionResult(bool isWrite, ULONG missesLeft, bool hitJobs, bool promotions, bool anyJob);

// What the decision knows when it considers promoting a request's misses.
struct NvcPromotionInputs {
    static constexpr ULONG kMinFreePrbs = 16;          // this many or fewer free PRBs: no promotion
    static constexpr LONG kMinIdleCleanFrames = 2048;  // this many or fewer idle clean frames: none either

    LONG mode = NvcMode::Performance;
    LONG policy = NvcPolicy::Classifier;
    bool cacheHigh = false;
    bool cacheNormal = true;
    bool windowsPe = false;
    bool cleanAreaModeOne = false;  // the power-savings manager's clean-area mode is 1
    ULONG partialHitHandling = 1;
    ULONG hits = 0;
    ULONG misses = 0;
    ULONG freePrbs = 0;
    LONG idleCleanFrames = 0;
    ULONG framesAvailable = 0;  // free frames the promotion type can take now
    bool withinVolume = true;   // the request ends inside the accelerated volume
};

// Whether every miss of the request is promoted into a new frame. A request
// is promoted whole or not at all: a write's segments must each land in the
// cache or all go to the backing volume.
bool nvcMayPromote(const NvcPromotionInputs& in);

// ---------------------------------------------------------------- multi-frame hit runs

// One hit of a request as the choice of a multi-frame run sees it.
struct NvcRunHit {
    ULONG frameNumber = 0;     // its place in the frame array
    bool hasAfr = false;       // jobs run or wait on it
    bool joinable = false;     // ...and a run of the request's direction can share it
    bool pinned = false;
    bool bad = false;
    bool validForRead = true;  // every sector the request reads of it is valid
};

// The hits [start, start + count) served by one transfer; count 0: none.
struct NvcRunChoice {
    ULONG start = 0;
    ULONG count = 0;
};

// Which hits of a request go in one multi-frame job. Only in Safe and
// Performance, only when every segment hit, and only over frames that are
// consecutive in the frame array, none of them pinned or bad, none but the
// first with jobs of its own, and for a read none with a sector it would
// read invalid. A first hit that breaks the sequence, or whose jobs a run
// cannot share, is left out when at least two hits remain after it.
NvcRunChoice nvcChooseHitRun(LONG mode, bool isWrite, ULONG missCount, const NvcRunHit* hits, ULONG hitCount);
