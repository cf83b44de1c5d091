// What a hybrid ATA disk needs of its port beyond an ATA disk's: logs read
// and commands awaited through the internal slot, the port's
// connected-standby hint window, the platform's feature switch for hybrid
// hinting, the registry mark that the disk's hint state was reset once, an
// I/O classifier, and a way to send a request of its own through the
// controller's build and start paths. The port's request layer implements it.
#pragma once

#include "nt/srb.h"
#include "nt/types.h"

class FeatureTable;
class IoClassifier;
class PlatformTimerList;

class HybridDevicePort {
public:
    // The port's hint state: no window yet, the window ended, the window runs.
    enum HintState : ULONG {
        HintStateNone = 0,
        HintStateWindowEnded = 1,
        HintStateWindowRunning = 2,
    };

    // What one look at the internal command in slot 0 finds.
    enum InternalCommandState : LONG {
        InternalCommandRunning = 0,
        InternalCommandDone = 1,
        // A fatal port interrupt status, or a task-file error.
        InternalCommandFailed = -1,
    };

    // Nothing occupies the port's slots, so the internal slot may be used.
    virtual bool internalSlotFree() const = 0;
    // READ LOG EXT of page 0 of a log into the port's data buffer, through
    // the internal slot; false when it was not sent.
    virtual bool startLogRead(UCHAR log) = 0;
    // The command just sent in the internal slot is awaited without holding
    // the processor: the port's state machine looks at it while one of its
    // runs is under way; otherwise a timer of the port does, with the port's
    // requests held back until the device has no command left running.
    // False when neither can (the crash-dump instance outside a run): the
    // device then waits for its commands itself.
    virtual bool watchInternalCommand() = 0;
    virtual LONG lookAtInternalCommand() = 0;
    // The port's data buffer, where the internal command's data landed.
    virtual const UCHAR* internalData() = 0;

    virtual ULONG hintState() const = 0;
    // The connected-standby I/O controls turned the hint window on for the port.
    virtual bool hintWindowEnabled() const = 0;
    // Hint state 2 with the window timer started for the port's window
    // length, or cancelled.
    virtual void startHintWindow() = 0;
    virtual void stopHintWindow() = 0;

    virtual bool dumpInstance() const = 0;
    // The platform's feature switches, or none.
    virtual FeatureTable* featureTable() = 0;
    // Writes "HybridHintReset" = 1 (deferred); false when it could not be queued.
    virtual bool recordHintResetDone() = 0;
    // A classifier built for the device, or none; and its destruction.
    virtual IoClassifier* buildClassifier() = 0;
    virtual void destroyClassifier(IoClassifier* classifier) = 0;
    // The list the device's timers run on (none in the crash-dump instance).
    virtual PlatformTimerList* timerList() = 0;
    // Sends the device's own SCSI request through the build and start paths a
    // host request takes, under the controller's start-I/O lock; false when
    // it did not start (its SrbStatus then says why).
    virtual bool startOwnRequest(SCSI_REQUEST_BLOCK* srb) = 0;

protected:
    ~HybridDevicePort() = default;
};
