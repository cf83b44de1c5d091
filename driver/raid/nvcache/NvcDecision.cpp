/*
 * Holds the cache's rules as functions of their arguments: which settings apply, how large the
 * cache and its memory are, whether a request is worth caching, and whether misses may get frames
 * or hits may go out as one run. State between requests lives in NvcClassifyState, which the
 * classifier updates for its boot, shutdown and fill rules. Its cacheHigh and cacheNormal answers
 * are of the kind nvcMayPromote takes as input, next to the mode, the policy and the free space.
 */
#include "raid/nvcache/NvcDecision.h"

#include "raid/nvcache/NvCacheFrameHdr.h"

NvcParams nvcReadParams(NvcParamReader reader, void* context, bool windowsPe) {
    NvcParams p;
    // The field's present value goes in as the default, so a null reader leaves what NvcParams
    // starts with.
    auto read = [&](ULONG index, ULONG* value) {
        if (reader != nullptr) reader(context, index, value, *value);
    };
    read(NvcParamIndex::MaxBlocks, &p.maxBlocks);
    ULONG policy = static_cast<ULONG>(p.policy);
    read(NvcParamIndex::Policy, &policy);
    p.policy = static_cast<LONG>(policy);
    p.configuredPolicy = p.policy;
    if (windowsPe) p.policy = NvcPolicy::NoPriority;
    read(NvcParamIndex::DoubleBuffer, &p.doubleBuffer);
    read(NvcParamIndex::IdleSecsOromStaging, &p.idleSecsOromStaging);
    read(NvcParamIndex::EwcEnable, &p.ewcEnable);
    read(NvcParamIndex::PartialWrites, &p.partialWrites);
    read(NvcParamIndex::PartialHitHandling, &p.partialHitHandling);
    read(NvcParamIndex::DeltaLogFlushSeconds, &p.deltaLogFlushSeconds);
    read(NvcParamIndex::PercentOfTarget, &p.percentOfTarget);
    if (p.percentOfTarget == 0 || p.percentOfTarget > 100) p.percentOfTarget = NvcParams::kDefaultPercentOfTarget;
    read(NvcParamIndex::PowerSavingsEnable, &p.powerSavingsEnable);
    if (p.powerSavingsEnable > 1) p.powerSavingsEnable = 2;
    read(NvcParamIndex::PowerCleanAreaPlaySizeKb, &p.powerCleanAreaPlaySizeKb);
    if (p.powerCleanAreaPlaySizeKb <= NvcParams::kMinCleanAreaPlayKb) {
        p.powerCleanAreaPlaySizeKb = NvcParams::kMinCleanAreaPlayKb;
    }
    return p;
}

// ---------------------------------------------------------------- sizing

ULONG64 NvcSizing::cacheSizeInBlocks(bool haveDevice, ULONG64 capacity, const NvcParams& params, bool nuvell) {
    if (!haveDevice) return kDefaultCacheSectors;
    if (params.maxBlocks != NvcParams::kNoMaxBlocks) {
        return capacity < params.maxBlocks ? capacity : params.maxBlocks;
    }
    ULONG64 candidate = capacity;
    if (!nuvell) {
        candidate = capacity * params.percentOfTarget / 100;
        // The floor may lift the candidate above a small device's capacity, which is why the
        // return takes the smaller of the two. The default cap comes after the floor and so wins
        // over it.
        if (candidate < kMinPercentSectors) candidate = kMinPercentSectors;
    }
    if (candidate > kDefaultCacheSectors) candidate = kDefaultCacheSectors;
    return capacity < candidate ? capacity : candidate;
}

ULONG64 NvcSizing::rawDeviceSectors(ULONG64 capacity, ULONG maxBlocks) {
    const ULONG64 cap = maxBlocks == NvcParams::kNoMaxBlocks ? kDefaultCacheSectors : maxBlocks;
    return capacity > cap ? cap : capacity;
}

ULONG NvcSizing::supportedFrames(ULONG layoutFrames) {
    // Rounds up to whole PRBs before 16 more frames are added: with 128 frames to a PRB, 1000
    // becomes 1024 and then 1040.
    const ULONG64 whole = (static_cast<ULONG64>(layoutFrames) + kNvcFramesPerPrb - 1) / kNvcFramesPerPrb *
                          kNvcFramesPerPrb;
    return static_cast<ULONG>(whole + 16);
}

ULONG NvcSizing::dramSizeInKb(ULONG layoutFrames) {
    constexpr ULONG64 k8K = 8192;
    auto roundUp = [](ULONG64 v) { return (v + k8K - 1) / k8K * k8K; };
    const ULONG64 frames = supportedFrames(layoutFrames);
    // For those 1040 frames the division drops the extra 16: 8 PRBs take 8 * 8 + 128 = 192 bytes,
    // rounded to 8192. The nodes take 16640 bytes, rounded to 24576, so both make 32 KB before
    // kAfrBufferKb.
    const ULONG64 descriptors = roundUp(frames / kNvcFramesPerPrb * 8 + 128);
    const ULONG64 nodes = roundUp(frames * 16);
    return static_cast<ULONG>((descriptors + nodes) / 1024 + kAfrBufferKb);
}

// ---------------------------------------------------------------- classification

namespace {

ULONG requestSectors(ULONG bytes) { return bytes / 512 + ((bytes % 512) != 0 ? 1 : 0); }

// Step 7: the classifier's own view, in order of precedence.
void classifyByFlags(NvcClassifyState& s, NvcClassifyOutcome& o) {
    const ULONG f = o.flags;
    if ((f & NvcClassFlag::YoungProcess) != 0) {
        o.cacheHigh = true;
        o.hint = NvcHint::YoungProcess;
        return;
    }
    const ULONG cleanAreaPrbs = s.cleanAreaFrames / kNvcFramesPerPrb;
    // Dirty PRBs are weighed against the Host PRBs outside the clean area. With 100 Host PRBs, 20
    // of them clean area, and 40 dirty, the share is 40 * 100 / 80 = 50, so a threshold of 50
    // refuses the request. The guard gives 0 where the subtraction would wrap, and 0 skips the
    // division.
    const ULONG h = s.hostPrbs > cleanAreaPrbs ? s.hostPrbs - cleanAreaPrbs : 0;
    if (h != 0 && static_cast<ULONG64>(s.dirtyHostPrbs) * 100 / h >= s.dirtyHListThreshold) {
        o.cacheHigh = o.cacheNormal = false;
        return;
    }
    // The first matching flag decides, so a KeyMatch request is refused even with LowPriority set;
    // with no match the outcome stays as it came in.
    if ((f & NvcClassFlag::KeyMatch) != 0) {
        o.cacheHigh = o.cacheNormal = false;
        o.hint = NvcHint::KeyMatch;
    } else if ((f & (NvcClassFlag::LowPriority | NvcClassFlag::NamedProcess)) != 0) {
        if (s.decisionCount != 0) --s.decisionCount;
        o.cacheHigh = false;
        o.cacheNormal = true;
        o.hint = NvcHint::LowPriority;
    } else if ((f & NvcClassFlag::LongSequential) != 0) {
        o.cacheHigh = o.cacheNormal = false;
        o.hint = NvcHint::LongSequential;
    } else if ((f & NvcClassFlag::NoNamedFile) != 0) {
        o.cacheHigh = o.cacheNormal = false;
        o.hint = NvcHint::NoNamedFile;
    }
}

// Step 6: boot-time caching and the shutdown window; false when neither applies.
bool classifyBootOrShutdown(NvcClassifyState& s, const NvcClassifyRequest& r, NvcClassifyOutcome& o) {
    const ULONG sectors = requestSectors(r.byteCount);
    if (!s.bootPhaseOver && (o.flags & NvcClassFlag::BootWindow) != 0) {
        o.hint = r.isWrite ? NvcHint::BootWrite : NvcHint::BootRead;
        s.bootSectors += sectors;
        o.cacheHigh = true;
        o.cacheNormal = false;
        // The request that crosses the budget is still cached; bootPhaseOver then shuts this
        // branch, so endBootCaching is raised once per boot phase.
        if (s.bootSectors > s.bootBudget) {
            s.bootPhaseOver = true;
            o.endBootCaching = true;
        }
        return true;
    }
    // Reached by requests the boot rule did not take, so boot sectors do not count against the
    // shutdown window.
    if (s.shutdownWindowOpen) {
        s.shutdownSectors += sectors;
        o.cacheHigh = true;
        o.cacheNormal = false;
        if (s.shutdownSectors > NvcClassifyState::kShutdownWindowSectors) s.shutdownWindowOpen = false;
        return true;
    }
    return false;
}

}  // namespace

NvcClassifyOutcome nvcClassifyForCaching(NvcClassifyState& s, const NvcClassifyRequest& r) {
    NvcClassifyOutcome o;
    bool bootWindow = false;
    if (s.policy != NvcPolicy::Classifier) {
        if (s.policy == NvcPolicy::NoPriority || s.policy == NvcPolicy::WriteThroughOnly) {
            o.cacheHigh = o.cacheNormal = false;
            o.countNotCached = true;
        } else {
            o.cacheHigh = true;
        }
        o.promoType = o.cacheHigh ? NvHiPriLruList : NvHostIoLruList;
        return o;
    }
    // The percentage is cut to a whole number: 199 invalid frames of 10000 give 1 and end filling,
    // 200 give 2 and do not. The bit is just cleared here, so filling does not restart by itself.
    if (s.totalFrames != 0 && static_cast<ULONG64>(s.allInvalidFrames) * 100 / s.totalFrames < 2) {
        s.fillBit = false;
    }
    bool fillStep = true;
    if (!r.haveClassifierView || r.mode == NvcMode::PerformanceToOff) {
        o.cacheHigh = o.cacheNormal = false;
        fillStep = false;
    } else {
        o.flags = r.flags;
        // Taken from the flag alone, so a boot-window request gets the boot list as its type even
        // after the boot budget is spent.
        bootWindow = (o.flags & NvcClassFlag::BootWindow) != 0;
        if ((o.flags & NvcClassFlag::NoInformation) != 0) {
            o.cacheHigh = o.cacheNormal = false;
            o.hint = NvcHint::NoInformation;
        } else if ((o.flags & NvcClassFlag::RegisteredRange) != 0 && (o.flags & NvcClassFlag::NoNamedFile) == 0) {
            o.cacheHigh = true;
            o.cacheNormal = false;
            o.hint = NvcHint::RegisteredRange;
        } else if (!classifyBootOrShutdown(s, r, o)) {
            classifyByFlags(s, o);
        }
    }
    // While the cache still fills, a refusal such as LongSequential becomes cacheNormal with hint
    // FillForced.
    if (fillStep && s.fillBit && (o.flags & NvcClassFlag::NoInformation) == 0 && !o.cacheHigh && !o.cacheNormal) {
        o.cacheNormal = true;
        o.hint = NvcHint::FillForced;
    }
    // Runs also for requests that skipped the fill step. countNotCached has to follow, since both
    // steps can undo a refusal.
    if (s.connectedStandby && !o.cacheHigh) o.cacheNormal = true;
    o.countNotCached = !o.cacheHigh && !o.cacheNormal;
    o.promoType = bootWindow ? NvBootLruList : (o.cacheHigh ? NvHiPriLruList : NvHostIoLruList);
    return o;
}

// ---------------------------------------------------------------- rows before the lookup

NvcModeGate nvcModeGate(LONG mode, bool isWrite) {
    switch (mode) {
        case NvcMode::OffToSafe:
        case NvcMode::OffToPerformance:
        case NvcMode::Safe:
        case NvcMode::Performance:
        // Hits can still be served while draining, though nvcClassifyForCaching refuses this mode
        // under the Classifier policy and nvcMayPromote gives it no frames.
        case NvcMode::PerformanceToOff:
        case NvcMode::PerformanceToSafe:
            return NvcModeGate::Decide;
        case NvcMode::IsFailing:
            // A failing cache still serves reads of what it holds; a write
            // must not leave an older copy there to be read later.
            return isWrite ? NvcModeGate::WriteAround : NvcModeGate::Decide;
        default:
            // Off, SafeToOff, HasFailed, the disabled modes, and any word that
            // is no run-time mode.
            return NvcModeGate::NotCached;
    }
}

NvcDecisionResult nvcDecisionResult(bool isWrite, ULONG missesLeft, bool hitJobs, bool promotions, bool anyJob) {
    (void)isWrite;
    // Misses left over outrank promotions: the answer is fragments if some job exists, else not
    // cached.
    if (missesLeft != 0) {
        return anyJob ? NvcDecisionResult::MissFragments : NvcDecisionResult::NotCached;
    }
    if (promotions) return hitJobs ? NvcDecisionResult::PartialPromoted : NvcDecisionResult::Promoted;
    return hitJobs ? NvcDecisionResult::Hit : NvcDecisionResult::NotCached;
}

// ---------------------------------------------------------------- promotion

bool nvcMayPromote(const NvcPromotionInputs& in) {
    if (in.misses == 0) return false;
    // Past the volume's end the volume itself answers; a frame there could
    // never be staged or destaged.
    if (!in.withinVolume) return false;
    switch (in.mode) {
        case NvcMode::OffToSafe:
        case NvcMode::OffToPerformance:
        case NvcMode::Safe:
        case NvcMode::Performance:
        case NvcMode::PerformanceToSafe:
            break;
        default:
            // Draining, failing or off: new frames would only have to be
            // emptied again, or could not be trusted.
            return false;
    }
    if (in.policy == NvcPolicy::WriteThroughOnly) return false;
    if (in.freePrbs <= NvcPromotionInputs::kMinFreePrbs) return false;
    if (in.idleCleanFrames <= NvcPromotionInputs::kMinIdleCleanFrames) return false;
    // One reason is enough, and a partly hit request counts when partialHitHandling is 0, even if
    // the classifier refused it.
    const bool wanted = in.cacheHigh || in.cacheNormal || (!in.windowsPe && in.cleanAreaModeOne) ||
                        (in.hits != 0 && in.partialHitHandling == 0);
    if (!wanted) return false;
    // Misses are promoted together or not at all: 5 misses with 4 frames available are refused.
    return in.framesAvailable >= in.misses;
}

// ---------------------------------------------------------------- multi-frame hit runs

NvcRunChoice nvcChooseHitRun(LONG mode, bool isWrite, ULONG missCount, const NvcRunHit* hits, ULONG hitCount) {
    NvcRunChoice none;
    if ((mode != NvcMode::Safe && mode != NvcMode::Performance) || missCount != 0 || hitCount < 2) return none;
    bool breakAtFirst = false;
    for (ULONG i = 0; i < hitCount; ++i) {
        const NvcRunHit& h = hits[i];
        if (h.pinned || h.bad || (i != 0 && h.hasAfr) || (!isWrite && !h.validForRead)) return none;
        // One break is allowed, between the first hit and the second. Frames 7, 20, 21, 22 give
        // {1, 3}; frames 7, 8, 20 break at i = 2 and give none.
        if (i != 0 && h.frameNumber != hits[i - 1].frameNumber + 1) {
            if (i >= 2) return none;
            breakAtFirst = true;
        }
    }
    const bool firstLeftOut = breakAtFirst || (hits[0].hasAfr && !hits[0].joinable);
    if (!firstLeftOut) return NvcRunChoice{0, hitCount};
    // Without the first hit two must remain to make a run, so three are needed.
    if (hitCount < 3) return none;
    return NvcRunChoice{1, hitCount - 1};
}
