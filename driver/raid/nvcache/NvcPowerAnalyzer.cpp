/*
 * Decides, from per-tick I/O counts, when a volume has been idle long enough to ask for a
 * spin-down. Host and target I/O is added to the current record of a ring; each tick evaluates the
 * filled records, may call requestSpinDown, and then advances to a fresh record. The ring has to
 * be set up by allocResources or configure before timerStart, and counting does nothing while the
 * analyzer is stopped.
 */
#include "raid/nvcache/NvcPowerAnalyzer.h"

#include <cstring>

#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"

namespace {

// The target-idle rule holds only over the one-minute window.
constexpr LONG kTargetIdleWindow = 60;
// Busy-host limits without the target-idle rule.
constexpr ULONG kHostReadIoLimit = 300;
constexpr ULONG kTargetSectorLimit = 153599;

}  // namespace

ULONG PowerAnalyzer::ringCapacityFor(ULONG setting) {
    if (setting == 0) return kDefaultRecords;
    return setting > kMaxRecords ? kMaxRecords : setting;
}

// Without a ring the analyzer is inert: timerStart, the counters and tick all return at once. A
// holdoff of 0 lets the first qualifying tick make a request.
PowerAnalyzer::PowerAnalyzer()
    : engine(nullptr),
      timerEvent(&PowerAnalyzer::tickCb, this, 0, 1, true),
      running(0),
      window(0),
      targetIdleRule(1),
      volumeExempt(0),
      spinDownAllowed(1),
      holdoff(0),
      spinCount(0),
      requestSpinDown(nullptr),
      requestContext(nullptr),
      volumeName(""),
      ring_(nullptr),
      capacity_(0),
      valid_(0),
      current_(0),
      result_{} {}

bool PowerAnalyzer::allocResources(RaidQob* owner) {
    engine = owner;
    const ULONG records = ringCapacityFor(owner->QobParam23);
    if (ring_ == nullptr) {
        ring_ = static_cast<PowerRecord*>(MemoryMgr::memAlloc(owner, records * sizeof(PowerRecord)));
    }
    // After a failed allocation ring_ stays null, so the volume can run on without power analysis.
    if (ring_ == nullptr) return false;
    configure(ring_, records, static_cast<LONG>(owner->QobParam24), owner->QobParam25 != 0);
    return true;
}

// The ring passed in must hold as many records as ringCapacityFor returns for the setting, since
// capacity_ is taken from there.
void PowerAnalyzer::configure(PowerRecord* ring, ULONG capacitySetting, LONG windowTicks, bool idleRule) {
    ring_ = ring;
    capacity_ = ringCapacityFor(capacitySetting);
    window = windowTicks;
    targetIdleRule = idleRule ? 1 : 0;
    valid_ = 1;
    current_ = 0;
    // Clearing one record is enough: advance clears each further one as it becomes current, and
    // tick reads only the valid_ newest.
    if (ring_ != nullptr) memset(&ring_[0], 0, sizeof(PowerRecord));
}

// Age 0 is the current record. Adding capacity_ first keeps the unsigned subtraction from
// wrapping: current 2, capacity 60 and age 5 give 57 % 60 = 57.
PowerRecord& PowerAnalyzer::record(ULONG age) { return ring_[(current_ + capacity_ - age) % capacity_]; }

void PowerAnalyzer::timerStart() {
    if (running != 0 || ring_ == nullptr) return;
    running = 1;
    // Drops the history from before the stop, so a full window has to be collected again before
    // tick decides anything.
    valid_ = 1;
    memset(&record(0), 0, sizeof(PowerRecord));
    if (engine != nullptr && engine->intervalTimer != nullptr) engine->intervalTimer->addEvent(&timerEvent);
    host::logPrint(4, "PowerAnalyzer::timerStart: %s: NVC Power analyzer started for RaidDev %s\n",
                   "PowerAnalyzer::timerStart", volumeName);
}

void PowerAnalyzer::timerStop() {
    if (running == 0) return;
    running = 0;
    if (engine != nullptr && engine->intervalTimer != nullptr) engine->intervalTimer->removeEvent(&timerEvent);
    host::logPrint(4, "PowerAnalyzer::timerStop: %s: NVC Power analyzer stopped for RaidDev %s\n",
                   "PowerAnalyzer::timerStop", volumeName);
}

// Leaves the analyzer stopped; timerStart must follow for counting to resume. A holdoff still
// running and spinCount carry over.
void PowerAnalyzer::reset(LONG windowTicks, bool exempt) {
    timerStop();
    spinDownAllowed = 1;
    window = windowTicks;
    volumeExempt = exempt ? 1 : 0;
}

bool PowerAnalyzer::tickCb(void* analyzer, ULONG_PTR) {
    auto* self = static_cast<PowerAnalyzer*>(analyzer);
    self->tick();
    // Read after the tick, because the requestSpinDown callback can stop the analyzer during it.
    return self->running != 0;
}

void PowerAnalyzer::countHost(bool write, ULONG sectors) {
    if (running == 0 || ring_ == nullptr) return;
    PowerRecord& r = record(0);
    if (write) {
        ++r.hostWrites;
        r.hostWriteSectors += sectors;
    } else {
        ++r.hostReads;
        r.hostReadSectors += sectors;
    }
}

void PowerAnalyzer::countTarget(bool write, ULONG sectors) {
    if (running == 0 || ring_ == nullptr) return;
    PowerRecord& r = record(0);
    if (write) {
        ++r.targetWrites;
        r.targetWriteSectors += sectors;
    } else {
        ++r.targetReads;
        r.targetReadSectors += sectors;
    }
}

// Once valid_ has reached capacity_, the record cleared here is the oldest one, so the ring holds
// the last capacity_ ticks.
void PowerAnalyzer::advance() {
    current_ = (current_ + 1) % capacity_;
    memset(&record(0), 0, sizeof(PowerRecord));
    if (valid_ < capacity_) ++valid_;
}

void PowerAnalyzer::tick() {
    if (ring_ == nullptr || capacity_ == 0) return;
    // Cleared before the early returns, so a tick that evaluates nothing leaves zeros, not the
    // previous figures.
    result_ = PowerTickResult{};
    if (volumeExempt != 0) {
        record(0).exempt = 1;
        advance();
        return;
    }
    // A window longer than the ring could never fill.
    if (window <= 0 || static_cast<LONG>(valid_) < window) {
        // Advancing lets valid_ grow towards the window. With a window of 60, the first 59 ticks
        // after timerStart end here and the 60th, with valid_ at 60, is evaluated.
        advance();
        return;
    }
    PowerTickResult& t = result_;
    bool hostIdle = true;
    // Goes from the newest record to the oldest. Totals cover all valid records, while the
    // InWindow figures and hostIdle look only at ages below window.
    for (ULONG age = 0; age < valid_; ++age) {
        const PowerRecord& r = record(age);
        const bool inWindow = static_cast<LONG>(age) < window;
        if (r.hostReads != 0 || r.hostWrites != 0) {
            ++t.hostActive;
            if (inWindow) {
                ++t.hostActiveInWindow;
                t.hostReadIosInWindow += r.hostReads;
                t.hostReadSectorsInWindow += r.hostReadSectors;
                hostIdle = false;
            }
            if (age < kRecentRecords) ++t.hostActiveRecent;
        }
        if (r.targetReads != 0 || r.targetWrites != 0) {
            ++t.targetActive;
            if (inWindow) {
                t.targetReadSectorsInWindow += r.targetReadSectors;
                t.targetWriteSectorsInWindow += r.targetWriteSectors;
                ++t.targetActiveInWindow;
            }
        }
    }
    t.targetIdle = valid_ - t.targetActive;
    bool spinDown = hostIdle;
    if (targetIdleRule != 0) {
        // With this rule an idle target is enough even if the host is active, but the whole ring
        // must be filled and free of target I/O, not just the window.
        if (t.targetActiveInWindow == 0 && valid_ == capacity_ && t.targetIdle == capacity_ &&
            window == kTargetIdleWindow) {
            host::logPrint(4, "PowerAnalyzer::tick: spindown possible as target is Idle\n");
            spinDown = true;
        }
    } else if (spinDown) {
        const bool heavy = t.hostReadIosInWindow > kHostReadIoLimit &&
                           (t.targetReadSectorsInWindow > kTargetSectorLimit ||
                            t.targetWriteSectorsInWindow > kTargetSectorLimit);
        // Host I/O older than the window still blocks the request while its age is below
        // kRecentRecords.
        if (t.hostActiveInWindow != 0 || t.hostActiveRecent != 0 || heavy) spinDown = false;
    }
    if (spinDown) {
        if (holdoff > 0) {
            // Counts only ticks that would spin down, not elapsed time: a holdoff of 3 absorbs
            // three such ticks and the fourth makes the request.
            --holdoff;
        } else {
            host::logPrint(4,
                           "PowerAnalyzer::tick: %s: spindown host[%d Min=%d Idle=%d Window[Read[IOs=%d Blks=%d]]]]"
                           "spinStates=%d target[%d Min=%d Idle=%d Window[ReadBlocks=%d WriteBlocks=%d]]] spinCnt=%d\n",
                           "PowerAnalyzer::tick", static_cast<int>(t.hostActive), static_cast<int>(t.hostActiveRecent),
                           static_cast<int>(valid_ - t.hostActive), static_cast<int>(t.hostReadIosInWindow),
                           static_cast<int>(t.hostReadSectorsInWindow), 0, static_cast<int>(t.targetActive),
                           static_cast<int>(t.targetActiveInWindow), static_cast<int>(t.targetIdle),
                           static_cast<int>(t.targetReadSectorsInWindow), static_cast<int>(t.targetWriteSectorsInWindow),
                           static_cast<int>(spinCount));
            ++spinCount;
            holdoff = kHoldoffTicks;
            // Stays 0 through later ticks; reset sets it back to 1.
            spinDownAllowed = 0;
            if (requestSpinDown != nullptr) requestSpinDown(requestContext);
        }
    }
    // Comes last, so that the evaluation above includes the I/O counted since the previous tick.
    advance();
}
