// Power savings of the accelerated volume, as the manager runs them: the
// policy (PowerSavingsMgr) with what it reads of the manager and the engine,
// the attached layer's power analyzer fed with the layer's host requests and
// with every request the layer sends to the accelerated volume (a tap below
// the layer sees them all: misses, write-arounds, stages and destages), and
// the cache's answer when the accelerated volume's array asks whether its
// disks may go down. Once the analyzer asks for a spin-down the array stores
// its metadata and stops its idle members; the cache then serves the reads it
// holds while the slow disk sleeps, and the first request that must reach the
// disk wakes it. Engine worker only.
#pragma once

#include "nt/types.h"
#include "raid/nvcache/NvCachePowerTimer.h"
#include "raid/nvcache/NvcPowerAnalyzer.h"
#include "raid/nvcache/NvcPowerSavingsMgr.h"
#include "raid/nvcache/NvcPowerTimer.h"
#include "raid/engine/TimerEvent.h"
#include "raid/volume/IoTarget.h"

class NvCache;
class NvCacheManager;
class RaidQob;
class RaidDev;
class CfgArray;
struct NvCacheControlData;

class NvcPowerBridge final : public PowerSavingsHost, public NvcPowerOpinionSource, public IoTarget {
public:
    // The most destages one cleaning pass keeps in flight.
    static constexpr LONG kMaxCleansInFlight = 8;

    NvcPowerBridge(NvCacheManager* manager, RaidQob* engine);
    NvcPowerBridge(const NvcPowerBridge&) = delete;
    NvcPowerBridge& operator=(const NvcPowerBridge&) = delete;

    // The layer was attached: the tap goes below it, the marks are set from
    // the cache's clean area and the policy is evaluated.
    void bindLayer(NvCache* layer);
    // The layer leaves the manager: the analyzer stops and the tap steps out.
    void unbindLayer();
    // The spin-down window the cache's header kept, read as the cache loads
    // (before anything rewrites the header).
    static void restoreWindow(RaidQob* engine, const NvCacheControlData& header);
    // Re-evaluation after a mode change, at bind and on each manager tick.
    void updatePowerPolicy();
    // One host request reached the layer.
    void countHost(bool write, ULONG sectors) { analyzer.countHost(write, sectors); }

    // What the state of power savings is, for the management side.
    bool analyzerRunning() const { return analyzer.running != 0; }
    bool spinDownRequested() const { return analyzer.spinDownAllowed == 0; }
    // The accelerated volume's array has a member that is neither in D3 nor stopped.
    bool backingAwake() const;

    // ---- the array's questions
    LONG powerDownOpinion(const RaidDev* volume) override;
    void disksPowerChanged(const CfgArray* array, bool down) override;
    void d3TimeoutChanged(ULONG seconds) override { timer.powerSourceTimeout(seconds); }

    // ---- connected standby
    // The system entered (true) or left connected standby; `allowed`: the
    // platform has it. Entering takes the aggressive policy and starts the
    // timer that lets the slow disk down; leaving wakes the disk and keeps
    // the aggressive policy a few ticks more.
    void powerStateChangeNotify(bool enter, bool allowed);
    // Whether a PRB that left the clean area may be made up for now: not
    // while the policy shrinks the area.
    bool cleanAreaMayGrow();
    // Its own clean is posted or has destages in flight.
    bool cleaning() const { return cleanPosted_ || cleansInFlight_ > 0; }
    // Re-evaluates the clean-area mode and answers whether the area expands
    // (the power-savings side then does the cleaning).
    bool cleanAreaExpanding();

    // ---- the tap below the layer
    void read(QobIoReq* request) override;
    void write(QobIoReq* request) override;
    void trim(QobIoReq* request) override;
    void cacheFlush(QobIoReq* request) override;

    PowerSavingsMgr psm;
    PowerAnalyzer analyzer;
    NvcPowerTimer timer;
    // The engine's record (RaidQob::nvCachePower) while this bridge runs.
    NvCachePowerTimer record{};

    // ---- PowerSavingsHost
    bool layerPresent() const override;
    bool layerPerformanceMode() const override;
    bool layerInD0() const override { return true; }
    ULONG powerSavingsEnable() const override;
    bool quiescedOrSuspended() const override;
    bool onBattery() const override;
    ULONG runtimePowerMode() const override { return 0; }
    bool inConnectedStandby() const override;
    ULONG cachingPolicy() const override;
    bool flushGateOpen() const override { return true; }
    LONG cleanAreaSize() const override;
    void postStartCleaning() override;

    // Ticks after leaving connected standby before the policy follows.
    static constexpr ULONG kStandbyEndTicks = 5;

private:
    static void askArray(void* bridge);
    static bool standbyEnded(void* bridge, ULONG_PTR);
    void setVolumeLatency(ULONG64 latency);
    // The volume's RAID target hears of connected standby: entering, the
    // cache's timer takes the backing members' runtime D3 in hand and the
    // platform's mask leaves them out; leaving, they are in it again.
    void tellTargetStandby(bool entering);
    void wakeBacking();
    bool aggregationInForce() const;
    void keepWindowInHeader();
    static void headerWritten(void* bridge, ULONG_PTR);
    static void startCleaningEvent(void* bridge, ULONG_PTR);
    static void cleanDone(void* bridge, ULONG_PTR);
    void cleanLoop();
    RaidDev* volume() const;

    NvCacheManager* mgr_;
    RaidQob* engine_;
    NvCache* layer_ = nullptr;
    bool cleanPosted_ = false;
    bool headerWriteOwed_ = false;
    ULONG policyInputs_ = 0xFFFFFFFF;  // what the policy was last chosen from
    LONG cleansInFlight_ = 0;
    TimerEvent standbyEnd_{&NvcPowerBridge::standbyEnded, this, 0, kStandbyEndTicks, false};
};
