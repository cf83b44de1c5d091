// The services of the RAID port layer as the engine sees them.
//
// host::logPrint is the port layer's own routine. Everything else the engine
// needs of the port layer - its registry access, its memory blocks, the start
// of member-disk I/O, the end of an enumeration, and the few fields of the
// port layer's object the engine reads or writes - is reached through one
// table of routines that the port layer installs before it builds the
// engine. The engine never sees the port layer's object itself: it only
// carries the pointer back to these routines.
#pragma once

#include "nt/types.h"

class Raidport;  // the RAID port layer object that owns the engine
class PlatformContext;
class IntervalTimer;
class RaidDev;
struct QobIoReq;
struct QobEvent;
struct SCSI_REQUEST_BLOCK;

namespace host {

// What the port layer exposes of a volume: its capacity and block size.
struct TargetDescription {
    ULONG64 sectors;     // capacity in sectors
    ULONG sectorBytes;   // 512 or 4096
    ULONG maxTransfer;   // bytes per request the volume takes at once
};

// One engine trace line. Levels: 1 to 5; 2 = the error line of a failed
// check, 3 = warnings and the qobAbort line, 4 = information.
void logPrint(ULONG level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The port layer's routines, installed once per driver image.
struct Services {
    // Reads engine parameter `index` of the port layer's parameter-name
    // table into *value; the default when the value is absent or 0xFFFFFFFF.
    void (*readEngineParameter)(Raidport* host, ULONG index, ULONG* value, ULONG defaultValue);
    // A block of at least `bytes` bytes (pool tag "qobc"), or null; the port
    // layer frees its blocks only when it is destroyed.
    void* (*cacheMemAlloc)(Raidport* host, ULONG bytes);
    // Hands a member-disk request to the device's transport queue: true when
    // taken (it completes later through the engine's event queue), false
    // when the queue cannot take it now.
    bool (*startDiskIo)(void* device, QobIoReq* request);
    // Ends the enumeration of the port layer.
    void (*enumComplete)(Raidport* host);
    // Refreshes the targets of cached volumes (first step of readiness).
    void (*updateCachedVolumeTargets)(Raidport* host);
    // The port layer's platform context.
    PlatformContext* (*platformContext)(Raidport* host);
    // Switches the port layer to its pass-through mode (ValidationForcePT).
    void (*setPassThroughMode)(Raidport* host);
    // Points the port layer's one-second platform timer at the engine's
    // interval timer and starts it: every expiry posts the timer's tick event.
    void (*startIntervalTimer)(Raidport* host, IntervalTimer* timer);
    // Runtime D0 (on) or D3 of a member disk; true when it got there.
    bool (*sendRtd3)(void* device, bool on);
    // The power-management component latency of a volume's exposed unit;
    // 0 vetoes the idle state.
    void (*setComponentLatency)(Raidport* host, RaidDev* raidDev, ULONG64 latency);
    // Reads the partition table of a drive: 0 on success with the highest
    // used LBA, the table kind (0 none, 1 GPT, 2 MBR) and the partition count.
    ULONG (*readPartitionExtent)(ULONG64* extentEnd, void* device, UCHAR* kind, LONG* count);
    // Targets of the port layer.
    void (*createRaidTarget)(Raidport* host, RaidDev* raidDev, const TargetDescription* description,
                             ULONG memberCount, const UCHAR* memberAddresses, bool hidden);
    void (*createPassthroughTarget)(Raidport* host, void* device);
    void (*createReadOnlyPassthroughTarget)(Raidport* host, void* device, ULONG address);
    void (*logicalDeviceRemoved)(ULONG kind, void* object, Raidport* host, QobEvent* done);
    void* (*findTargetByRaidDev)(Raidport* host, RaidDev* raidDev);
    bool (*targetRemovable)(void* target);
    ULONG (*unitControl)(void* device, ULONG type, void* parameters);
    void (*volumeDeleted)(Raidport* host, RaidDev* raidDev);
    // The device's encryption indicator as the layer below reports it now;
    // false for a handle the port layer does not know.
    bool (*deviceEncryption)(void* device, USHORT* indicator);
    // The device's power-up-in-standby values as the layer below reports
    // them now; false for a handle the port layer does not know.
    bool (*deviceStandby)(void* device, UCHAR* supported, UCHAR* enabled, UCHAR* inStandby);
    // The port layer's I/O classifier's flag word for a host request; 0
    // when the port layer keeps no classifier.
    ULONG (*classifyRequest)(Raidport* host, SCSI_REQUEST_BLOCK* srb);
    // The placement hint of the stream the classifier saw last (none, the
    // second place, its sectors since the hint changed), and its change.
    void (*getStreamPlacementHint)(Raidport* host, bool* none, bool* second, ULONG64* runs);
    void (*setStreamPlacementHint)(Raidport* host, ULONG choice);
    // The cache-policy hint line of a host request (I/O trace switch on only).
    void (*traceCachePolicyHint)(const QobIoReq* request, ULONG raw);
    // The volume's RAID target's runtime-D3 port mask for the platform, its
    // members left out when `skipCached` and the volume is cached; false
    // without a target or when the platform refused it.
    bool (*sendRtd3AcpiPortMaskToBios)(Raidport* host, RaidDev* raidDev, bool enable, bool skipCached);
};

// The port layer installs its table before it creates the engine; null
// uninstalls it.
void installServices(const Services* services);
const Services* installedServices();

// The engine's calls. Without an installed port layer (no engine can exist
// then) each gives the answer of an absent service: the default, no memory,
// not taken, no context.
void readEngineParameter(Raidport* host, ULONG index, ULONG* value, ULONG defaultValue);
void* CacheMemAlloc(Raidport* host, ULONG bytes);
bool startDiskIo(void* device, QobIoReq* request);
void enumComplete(Raidport* host);
void updateCachedVolumeTargets(Raidport* host);
PlatformContext* platformContext(Raidport* host);
void setPassThroughMode(Raidport* host);
void startIntervalTimer(Raidport* host, IntervalTimer* timer);
bool sendRtd3(void* device, bool on);
void setComponentLatency(Raidport* host, RaidDev* raidDev, ULONG64 latency);
bool sendRtd3AcpiPortMaskToBios(Raidport* host, RaidDev* raidDev, bool enable, bool skipCached);
ULONG readPartitionExtent(ULONG64* extentEnd, void* device, UCHAR* kind, LONG* count);

// Creates or replaces the RAID target at the volume's address (hidden when
// asked); member addresses are 3 bytes each (path, target, lun), at most 6.
void createRaidTarget(Raidport* host, RaidDev* raidDev, const TargetDescription* description, ULONG memberCount,
                      const UCHAR* memberAddresses, bool hidden);
void createPassthroughTarget(Raidport* host, void* device);
void createReadOnlyPassthroughTarget(Raidport* host, void* device, ULONG address);
// kind 0: object is a RaidDev whose target goes; kind 1: object is a transport
// device whose current target is retired. done is posted to the worker after.
void logicalDeviceRemoved(ULONG kind, void* object, Raidport* host, QobEvent* done);
// The volume's target, or null.
void* findTargetByRaidDev(Raidport* host, RaidDev* raidDev);
// False for a boot or paging volume's target; true without a target.
bool targetRemovable(void* target);
// Passes a unit control to a member's device; 0 on success.
ULONG unitControl(void* device, ULONG type, void* parameters);
// A volume whose target was removed is gone for good and its members have
// come back as disks of their own where they could (the pointer names the
// volume only, it may be freed): nothing waits for more of them.
void volumeDeleted(Raidport* host, RaidDev* raidDev);
// A member device's current encryption indicator; `known` (what the disk
// brought at arrival) where the port layer cannot say.
USHORT deviceEncryption(void* device, USHORT known);
// The device's power-up-in-standby values; false (nothing written) when the
// port layer cannot tell.
bool deviceStandby(void* device, UCHAR* supported, UCHAR* enabled, UCHAR* inStandby);
// The classifier's flag word for a host request; 0 without a classifier.
ULONG classifyRequest(Raidport* host, SCSI_REQUEST_BLOCK* srb);
// The stream placement hint of the request classified last: without a
// classifier there is none; setting one then does nothing.
void getStreamPlacementHint(Raidport* host, bool* none, bool* second, ULONG64* runs);
void setStreamPlacementHint(Raidport* host, ULONG choice);
// The cache-policy hint line of a host request; nothing while the I/O trace
// switch is off.
void traceCachePolicyHint(const QobIoReq* request, ULONG raw);

}  // namespace host
