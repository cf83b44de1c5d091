// The RAID port layer's side of the services the engine calls (see
// raid/engine/Host.h for the engine's view).
#pragma once

#include "nt/guid.h"
#include "raid/engine/Host.h"

// The message GUID of the engine's trace lines: every host::logPrint line
// carries it, with message number kEngineTraceMessage, so that a trace reader
// can tell the engine's lines from the rest of the driver's.
constexpr GUID kEngineTraceGuid = {0x2d4c8e91, 0x5b17, 0x4f03, {0x8a, 0x6e, 0x19, 0xc2, 0x74, 0x3b, 0xd0, 0x5f}};
constexpr USHORT kEngineTraceMessage = 1;

namespace transport {
struct SyncReadView;
enum class SyncReadResult : ULONG;
}  // namespace transport

namespace raidport {

class Raidport;

// ---------------------------------------------------------------- partition extent

// Answers of readPartitionExtent. The engine keeps what it knew of a disk
// whenever the answer is not 0 and the extent is 0, so a disk that could not
// be read never looks empty.
constexpr ULONG kPartitionTableRead = 0;  // kind 0 (none found), 1 (GPT) or 2 (MBR), with its extent
constexpr ULONG kDynamicDisk = 1;         // the whole disk counts as used
constexpr ULONG kPartitionTableUnread = 2;  // no read, a failed read, or a table that cannot be trusted

constexpr UCHAR kPartitionKindNone = 0;
constexpr UCHAR kPartitionKindGpt = 1;
constexpr UCHAR kPartitionKindMbr = 2;

struct PartitionExtent {
    ULONG64 highest;  // highest used LBA + 1, never past the capacity
    UCHAR kind;
    LONG count;       // partitions of a GPT
};

// Reads the partition table in the first `bytes` bytes of a disk of
// `capacity` blocks of `blockBytes`. Everything the disk says is checked
// against those bytes and that capacity first.
ULONG parsePartitionTable(const UCHAR* data, ULONG bytes, ULONG blockBytes, ULONG64 capacity, PartitionExtent* out);

// How the first sectors of an engine device are read: the transport's
// synchronous read for its devices.
using DeviceHeadReader = transport::SyncReadResult (*)(void* device, transport::SyncReadView* view);
// The reader for devices of the member-disk path the engine's requests take
// (`startDiskIo`), or null when that path's devices cannot be read here.
DeviceHeadReader deviceHeadReaderFor(bool (*startDiskIo)(void* device, QobIoReq* request));

// host::readPartitionExtent: reads the disk's first sectors and its
// partition table; outputs cleared on every answer but a read one.
ULONG readPartitionExtent(DeviceHeadReader reader, ULONG64* highest, void* device, UCHAR* kind, LONG* count);

// ---------------------------------------------------------------- removal and re-exposure

// What the adapter holds while the engine takes a unit away and shows it
// again: 1 while a device's target is replaced by a RAID volume, 2 while the
// members of a deleted RAID volume come back as pass-through disks. One
// adapter power reference is held for the whole hold.
enum class ReexposureHold : ULONG { None = 0, Device = 1, Volume = 2 };

// host::logicalDeviceRemoved. kind 1: object is the engine's handle of a
// device whose target goes (`replaceDevice` retires it when given, else the
// layer's own device record is used); kind 0: object is a RaidDev whose
// target is deleted. `done` is posted to the engine when the removal ends.
void logicalDeviceRemoved(Raidport* port, ULONG kind, void* object, const QobEvent* done,
                          void (*replaceDevice)(void* device, const QobEvent* done));


using DeviceTargetReplacer = void (*)(void* device, const QobEvent* done);
// How a device's target is retired for the member-disk path `startDiskIo`:
// the transport's own for its devices, null for this layer's device records.
DeviceTargetReplacer deviceTargetReplacerFor(bool (*startDiskIo)(void* device, QobIoReq* request));

// The ends of a hold, called by the target set: a device came back as a
// pass-through target; a RAID target's runtime power information arrived.
void reexposedAsPassthrough(Raidport* port);
void raidTargetPowerInfoArrived(Raidport* port);
// A volume whose target went under hold 2 got a target again (its address
// moved): none of its members comes back as a pass-through disk.
void volumeShownAgain(Raidport* port, RaidDev* raidDev);
// host::volumeDeleted: a volume deleted while its members stay in their array
// (another volume lives there) or cannot be shown: the hold for it ends.
void volumeDeleted(Raidport* port, RaidDev* raidDev);
// The hold now, and members still awaited under hold 2.
ReexposureHold reexposureHold(const Raidport* port);
ULONG reexposureMembersLeft(const Raidport* port);
// Forgets the hold (the adapter that held it is gone).
void clearReexposureHold(const Raidport* port);

// ---------------------------------------------------------------- runtime power latency

// host::setComponentLatency: StorPort's status, or STOR_STATUS_SUCCESS when
// nothing needed saying (no PoFx at this OS level, a hidden unit).
ULONG setComponentLatency(Raidport* port, RaidDev* raidDev, ULONG64 latency);

}  // namespace raidport
