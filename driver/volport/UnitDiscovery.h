// The volume port's own scan of the units the layer below exposes: REPORT
// LUNS per path and target, then a chain of probes per LUN (identity,
// geometry, logical block provisioning, PCI identity, security state and the
// accelerated volume's record), one command at a time on one internal request
// that carries its own reply buffer. Targets that answer BUSY are asked again
// in rounds after the pass. The scan ends by constructing the volumes.
#pragma once

#include "nt/miniport.h"
#include "platform/OsServices.h"
#include "platform/PlatformTimer.h"

namespace volport {

class VolPort;
class InternalRequest;
class PhysicalUnit;

constexpr ULONG kLunListBytes = 255;
constexpr ULONG kReplyBytes = 4124;  // the largest reply: an I/O control header and an Identify Controller page
constexpr ULONG kReportLunsRetryMs = 15;
// A lower layer that keeps answering REPORT LUNS with BUSY (a target-set change
// that never closes) must not keep the adapter enumerating, and every host
// request BUSY, for ever: each target is asked again for about a second, then
// taken as failed. The lower layer's bus change, when it comes, scans again.
constexpr ULONG kReportLunsBusyRetries = 66;
// Targets the scan can set aside while they answer BUSY (path * targets + target); one beyond
// is waited for in place.
constexpr ULONG kSetAsideTargets = 2048;
constexpr ULONG kLevel0DiscoveryBytes = 512;

class UnitDiscovery {
public:
    enum Step : UCHAR {
        StepReportLuns,
        StepNextLun,
        StepNextTarget,
        StepInquiry,
        StepCapacity16,
        StepCapacity10,
        StepSerialNumber,
        StepProvisioning,
        StepBlockLimits,
        StepCharacteristics,
        StepLinkKind,
        StepNvmeIds,
        StepIdentifyDevice,
        StepPciLocation,
        StepIdentifyController,
        StepAtaSecurity,
        StepLevel0Discovery,
        StepMetadata,
    };

    class RetryTimer : public PlatformTimer {
    public:
        RetryTimer() : PlatformTimer(nullptr, 0), discovery(nullptr) {}
        RetryTimer(PlatformTimerList* list, UnitDiscovery* d) : PlatformTimer(list, 0), discovery(d) {}
        void onExpired() override { discovery->onRetryTimer(); }
        UnitDiscovery* discovery;
    };

    void init(VolPort* port);
    void destroy();

    // From passive initialization and from a bus change below.
    void start();
    bool running() const { return __atomic_load_n(&request, __ATOMIC_ACQUIRE) != nullptr; }

    static void continueScan(KDPC* dpc, void* context, void* argument1, void* argument2);
    static void onCommandDone(InternalRequest* request, void* context);
    static void onMetadataRead(InternalRequest* request, void* context);
    // After the record area failed every read: one read of the unit's first blocks.
    static bool readFirstBlocks(UnitDiscovery* self, PhysicalUnit* unit);
    static void onFirstBlocksRead(InternalRequest* request, void* context);
    void onRetryTimer();

    UCHAR lunList[kLunListBytes];
    ULONG lunCount;
    ULONG lunIndex;
    UCHAR scanningLuns;
    VolPort* port;
    InternalRequest* request;
    DeferredCall continueCall;
    volatile LONG rescanRequested;
    RetryTimer retryTimer;
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    UCHAR currentStep;  // the command outstanding
    UCHAR nextStep;     // what continueScan does next
    UCHAR revisiting;   // the pass is over: only the targets set aside are asked, round by round
    ULONG busyRetries;  // the current target's, when it is waited for in place
    ULONG busyRounds;   // rounds of the targets set aside, each asked once per round
    UCHAR setAside[kSetAsideTargets / 8];  // targets that answered BUSY and are asked again

private:
    bool takeRequest();
    UCHAR* replyData();
    void queueContinue(Step step);
    void runStep();
    void probeNextLun();
    void moveToNextTarget();
    ULONG targetIndex() const;
    bool nextSetAsideTarget(ULONG from);
    void beginBusyRound();
    void finishScan();
    void removeUnitsOfTarget(bool onlyUnlisted);
    bool askAgainLater();
    void onReportLuns(UCHAR status);
    void onProbe(PhysicalUnit* unit, UCHAR status, ULONG received);
    void issueScsi(Step step, const UCHAR* cdb, UCHAR cdbLength, ULONG length);
    void issueControl(Step step, const char* signature, ULONG controlCode, ULONG payload);
    void issue(Step step, ULONG length);
    void readMetadataOf(PhysicalUnit* unit);
};

}  // namespace volport
