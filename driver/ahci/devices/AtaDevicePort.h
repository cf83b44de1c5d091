// What an ATA disk needs of its port beyond the device base's services: a
// way to queue requests of its own making through the command engine, the
// port's scatter-gather service for host requests, the port's readiness and
// connected-standby state, and a restart of discovery once a disk that
// powered up in standby has spun up. The port's request layer implements it.
#pragma once

#include "nt/srb.h"
#include "nt/storport.h"
#include "nt/types.h"

struct QueuedSpinLock;

class AtaDevicePort {
public:
    // Mode Ready and no D-state transition of the port in progress.
    virtual bool readyForDeviceCommands() const = 0;
    virtual bool inConnectedStandby() const = 0;
    // Queues a request through the command engine; false when the engine
    // refused it (the request then carries the refusal in SrbStatus).
    virtual bool issueRequest(SCSI_REQUEST_BLOCK* srb) = 0;
    // The list describing a host request's data buffer, or none.
    virtual STOR_SCATTER_GATHER_LIST* scatterGatherList(SCSI_REQUEST_BLOCK* srb) = 0;
    // The port's received-FIS area (the device's registers of the last command).
    virtual const UCHAR* receivedFisArea() const = 0;
    // The port's state machine gave the port up.
    virtual bool discoveryFailed() const = 0;
    // Interrupts off, mode Enumerating, discovery from its first step.
    virtual void restartDiscovery() = 0;
    // A SYNCHRONIZE CACHE finished successfully; the port decides whether the
    // write cache is clean now.
    virtual void flushCompleted(SCSI_REQUEST_BLOCK* srb) = 0;
    // The controller's start-I/O lock, which the device's own APM requests
    // take when asked to.
    virtual QueuedSpinLock* requestLock() = 0;
    // The device's power-down sequence has finished.
    virtual void devicePowerDownDone() = 0;
    // A 4 KiB DMA buffer of the controller's and the list describing it, for
    // data the translation makes or reads itself; null when none is free.
    virtual void* takeBuffer(STOR_SCATTER_GATHER_LIST** list) = 0;
    virtual void returnBuffer(void* buffer, STOR_SCATTER_GATHER_LIST* list) = 0;
    // A list from the controller's pool describing part of a request's own
    // buffer (an I/O control's data area); null when none can be had.
    virtual STOR_SCATTER_GATHER_LIST* describeBuffer(void* buffer, ULONG length) = 0;
    virtual void releaseList(STOR_SCATTER_GATHER_LIST* list) = 0;
    // One of the port's registers (the task file, the SATA status and control registers).
    virtual ULONG portRegister(ULONG offset) const = 0;
    // Drops the runtime-power reference a request took on the unit; false when the service refused.
    virtual bool releaseUnitPowerReference() = 0;

protected:
    ~AtaDevicePort() = default;
};
