// What a packet device needs of its port beyond the ATA disk's services: the
// zero-power optical drive's view of its bay (whether the platform can switch
// the drive's power, the switch itself), the port's enable and disable, a
// restart of discovery, the platform pieces it registers with (timers, work
// items, the device-attention notification, the controller's system-sleep
// listener) and the child-port services for requests it holds and for the
// unit's attributes. The port's request layer implements it.
#pragma once

#include "nt/srb.h"
#include "nt/types.h"

class AhciAdapterPowerObserver;
class PlatformTimerList;
namespace Wcdl {
class AcpiNotifyListener;
}

class AtapiDevicePort {
public:
    // The port's zero-power determination found a bay whose power the platform switches.
    virtual bool zeroPowerBay() const = 0;
    virtual bool crashDumpInstance() const = 0;
    virtual PlatformTimerList* deviceTimers() = 0;
    // The extension work items are queued on; null: no work can be queued.
    virtual void* deviceWorkExtension() = 0;
    // The bay's power through the platform's _DSM (PASSIVE_LEVEL); true when switched.
    virtual bool switchDrivePower(bool on) = 0;
    // Start-I/O lock held. Disable: link changes are ignored, outstanding requests
    // fail with NOT_POWERED and the engine stops; offline: PxSCTL.DET = 4.
    virtual void disablePort(bool offline) = 0;
    // Start-I/O lock held: link changes count again; with rediscover, discovery
    // restarts from COMRESET.
    virtual void enablePort(bool rediscover) = 0;
    // The drive gets its power back from a work item of the port's (the device is going).
    virtual void restoreDrivePowerLater() = 0;
    // Start-I/O lock held: every request of the port completes with the status and
    // discovery restarts.
    virtual void abortAndRediscover(UCHAR srbStatus) = 0;
    // The port's power-transition mark after the drive lost its power.
    virtual void markPortPoweredOff() = 0;
    // A request the device held ends (child-port completion).
    virtual void completeHeldRequest(SCSI_REQUEST_BLOCK* srb) = 0;
    // The child's start routine sees a held request again (from a deferred call).
    virtual void restartHeldRequest(SCSI_REQUEST_BLOCK* srb) = 0;
    // The upper layers learn the unit is busy (child-port device-busy service).
    virtual void reportUnitBusy() = 0;
    // The unit's attributes for the class layer (child-port set-unit-attributes
    // service); its STOR_STATUS, STOR_STATUS_NOT_IMPLEMENTED where no upper layer
    // takes them (the crash-dump instance).
    virtual ULONG reportUnitAttributes(ULONG attributes) = 0;
    // The platform's device-attention notification (PASSIVE_LEVEL): registered
    // once for the driver; false when the platform has none.
    virtual bool registerAttention() = 0;
    // The listener is entered in (or removed from) the platform's list of
    // powered-off drives (PASSIVE_LEVEL); false when the list is full.
    virtual bool setAttentionListener(Wcdl::AcpiNotifyListener* listener, bool add) = 0;
    virtual void setSystemSleepListener(AhciAdapterPowerObserver* listener) = 0;

protected:
    ~AtapiDevicePort() = default;
};
