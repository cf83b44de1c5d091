/*
 * Connects the RAID engine to the port driver: it passes engine trace lines on, works out how far
 * a disk's partitions reach, retires targets the engine has removed, and sets a unit's power
 * latency. Partition data flows from a raw read of the disk's first sectors through the MBR walk
 * and, behind a protective entry, the GPT walk, ending as one extent clamped to capacity. Removal
 * works through a single shared hold record, which carries an adapter power reference from the
 * first removal until a matching later event ends it. Those events match on adapter, kind of hold
 * and in some cases volume, so unrelated ones leave it alone.
 */
#include "raidport/HostServices.h"

#include <stdarg.h>
#include <string.h>

#include "nt/storportext.h"
#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"
#include "raid/engine/QobEvent.h"
#include "raid/volume/RaidDev.h"
#include "raidport/Raidport.h"
#include "raidport/TargetDevice.h"
#include "raidport/Targets.h"
#include "raidport/Trace.h"
#include "transport/HostIoRequest.h"
#include "transport/HostSyncRequest.h"
#include "volport/VolPort.h"

// The engine's trace lines go out through the driver's trace plumbing like
// every other layer's: to the platform's trace in the normal instance, into
// the preserved ring in the crash-dump instance.
void host::logPrint(ULONG level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceLineV(static_cast<UCHAR>(level), kEngineTraceGuid, kEngineTraceMessage, format, args);
    va_end(args);
}

namespace raidport {

namespace {

constexpr ULONG kSectorBytes = 512;
constexpr ULONG kMbrEntriesAt = 446;
constexpr ULONG kMbrEntryBytes = 16;
constexpr UCHAR kMbrTypeDynamic = 0x42;
constexpr UCHAR kMbrTypeProtective = 0xEE;
constexpr ULONG kGptHeaderMinimumBytes = 92;
constexpr ULONG kGptEntryMinimumBytes = 128;
// No more entries are looked at than a 512-byte-sector disk's first 34
// sectors hold.
constexpr ULONG kGptMaximumEntries = 128;
// What follows the last partition of a GPT disk: the backup entries and header.
constexpr ULONG64 kGptTrailingBlocks = 34;

ULONG le32(const UCHAR* p) {
    // Assembled byte by byte because the fields need not be aligned: the first MBR entry's start
    // field lies at 446 + 8 = 454, which is no multiple of 4. Each byte is widened to ULONG before
    // its shift, so a top byte of 0x80 or more does not land in the sign bit of an int.
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}
ULONG64 le64(const UCHAR* p) { return static_cast<ULONG64>(le32(p)) | static_cast<ULONG64>(le32(p + 4)) << 32; }

bool allZero(const UCHAR* p, ULONG n) {
    for (ULONG i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

ULONG64 clampToCapacity(ULONG64 value, ULONG64 capacity) {
    // A capacity of 0 switches the limit off and the value passes unchanged.
    return capacity != 0 && value > capacity ? capacity : value;
}

// The GPT behind a protective MBR entry; false when the header or its entry
// geometry cannot be trusted within the bytes read.
bool walkGpt(const UCHAR* data, ULONG bytes, ULONG blockBytes, ULONG64 capacity, PartitionExtent* out) {
    // The header sits in block 1, so its offset is one block size. The sum is done in 64 bits so
    // that a huge block size cannot wrap past the check. The fields read below end at offset 88,
    // inside the 92 bytes demanded here.
    if (static_cast<ULONG64>(blockBytes) + kGptHeaderMinimumBytes > bytes) {
        RP_TRACE(TRACE_LEVEL_WARNING, "host::readPartitionExtent: GPT header not within the %u bytes read", bytes);
        return false;
    }
    const UCHAR* header = data + blockBytes;
    const ULONG headerBytes = le32(header + 12);
    const ULONG64 entriesLba = le64(header + 72);
    const ULONG entryCount = le32(header + 80);
    const ULONG entryBytes = le32(header + 84);
    RP_TRACE(TRACE_LEVEL_INFORMATION,
             "host::readPartitionExtent: GPT header size %u, entries at LBA %llu, %u entries of %u bytes", headerBytes,
             static_cast<unsigned long long>(entriesLba), entryCount, entryBytes);
    if (memcmp(header, "EFI PART", 8) != 0 || headerBytes < kGptHeaderMinimumBytes || headerBytes > blockBytes) {
        RP_TRACE(TRACE_LEVEL_WARNING, "host::readPartitionExtent: no valid GPT header behind the protective entry");
        return false;
    }
    // Besides rejecting odd tables, this keeps the division below from having a zero divisor and
    // keeps the LBA fields at offsets 32 and 40 inside each entry.
    if (entryBytes < kGptEntryMinimumBytes || entryBytes % 8 != 0 || entryBytes > bytes) {
        RP_TRACE(TRACE_LEVEL_WARNING, "host::readPartitionExtent: GPT entry size %u refused", entryBytes);
        return false;
    }
    // The entries follow the header; ones outside what was read cannot be seen.
    if (entriesLba < 2 || entriesLba >= bytes / blockBytes) {
        RP_TRACE(TRACE_LEVEL_WARNING, "host::readPartitionExtent: GPT entries at LBA %llu outside the bytes read",
                 static_cast<unsigned long long>(entriesLba));
        return false;
    }
    // Narrowing the LBA is harmless after the check above: it is less than bytes / blockBytes, so
    // the product stays below bytes.
    const ULONG entriesAt = static_cast<ULONG>(entriesLba) * blockBytes;
    // Only whole entries inside the buffer are counted. With 512-byte blocks, entries at LBA 2 and
    // 17408 bytes read, (17408 - 1024) / 128 gives 128. The header's own count and the fixed
    // maximum can only lower that number, so the loop never reads past the buffer.
    ULONG entries = (bytes - entriesAt) / entryBytes;
    if (entries > entryCount) entries = entryCount;
    if (entries > kGptMaximumEntries) entries = kGptMaximumEntries;

    ULONG64 running = 0;
    LONG partitions = 0;
    for (ULONG i = 0; i < entries; ++i) {
        const UCHAR* entry = data + entriesAt + i * entryBytes;
        // The first 16 bytes are the partition type GUID; all zeros marks a free slot. Used slots
        // may follow free ones, so the walk goes on instead of stopping.
        if (allZero(entry, 16)) {
            continue;  // an unused entry
        }
        const ULONG64 first = le64(entry + 32);
        const ULONG64 last = le64(entry + 40);
        if (last < first) {
            RP_TRACE(TRACE_LEVEL_WARNING, "host::readPartitionExtent: GPT entry %u ends before it starts", i);
            continue;
        }
        ++partitions;
        // Every used entry counts, in whatever order the table lists them.
        const ULONG64 end = last > ~0ull - kGptTrailingBlocks ? ~0ull : last + kGptTrailingBlocks;
        if (end > running) running = end;
    }
    out->kind = kPartitionKindGpt;
    out->count = partitions;
    // The last LBA is inclusive, so one is added to get a block count: a partition ending at 1000
    // gives 1000 + 34 + 1 = 1035. The all-ones value marks a sum that would have overflowed and is
    // not incremented, since that would wrap it to 0.
    out->highest = clampToCapacity(running == ~0ull ? running : running + 1, capacity);
    return true;
}

// ---------------------------------------------------------------- the re-exposure hold

// One engine per driver image, so one hold: the adapter it belongs to is
// kept with it.
struct HoldRecord {
    Raidport* port;
    ReexposureHold hold;
    // Set from the volume's member count; stays 0 under a device hold.
    ULONG membersLeft;
    // Remembers whether the power reference was really obtained, so that endHold gives back only
    // what was taken.
    UCHAR referenceHeld;
    // Used only for comparison with the volume named by a later event; it is not dereferenced
    // through this record.
    RaidDev* volume = nullptr;  // whose target went under hold 2
};
HoldRecord g_hold = {nullptr, ReexposureHold::None, 0, 0};

volport::VolPort* volPortOf(Raidport* port) { return volport::VolPort::fromLower(port); }

// Returns whether a reference must be given back later. A busy status counts as taken here and as
// released in endHold, so the two stay paired. A failure does not stop the removal; the hold then
// runs without a reference.
bool takeAdapterReference(Raidport* port) {
    if (port->crashDump != 0) {
        return false;
    }
    const ULONG status = volPortOf(port)->powerTable.activateComponent(nullptr, 0);
    if (status == STOR_STATUS_SUCCESS || status == STOR_STATUS_BUSY) {
        return true;
    }
    RP_TRACE(TRACE_LEVEL_WARNING, "host::logicalDeviceRemoved: no adapter power reference (0x%x)", status);
    return false;
}

void endHold(const char* why) {
    // Port and flag are copied out first because the record is reset before the reference is
    // released. Anything that asks about the hold during the release therefore already finds none.
    Raidport* port = g_hold.port;
    const bool held = g_hold.referenceHeld != 0;
    g_hold = {nullptr, ReexposureHold::None, 0, 0};
    RP_TRACE(TRACE_LEVEL_INFORMATION, "host::logicalDeviceRemoved: re-exposure hold ends (%s)", why);
    if (held && port != nullptr) {
        const ULONG status = volPortOf(port)->powerTable.idleComponent(nullptr, 0);
        if (status != STOR_STATUS_SUCCESS && status != STOR_STATUS_BUSY) {
            RP_TRACE(TRACE_LEVEL_WARNING, "host::logicalDeviceRemoved: adapter reference release failed (0x%x)",
                     status);
        }
    }
}

void retireDeviceTarget(Raidport* port, void* object, const QobEvent* done,
                        void (*replaceDevice)(void* device, const QobEvent* done)) {
    // The completion event takes exactly one route: to the replacer, to deleteTarget, or straight
    // back to the engine when there is no target to delete.
    if (replaceDevice != nullptr) {
        replaceDevice(object, done);
        return;
    }
    TargetRef target = port->targetOfDevice(port->deviceOfHandle(object));
    if (target) {
        port->deleteTarget(target.get(), done);
    } else if (done != nullptr) {
        port->postToEngine(*done);
    }
}

}  // namespace

// ---------------------------------------------------------------- partition extent

ULONG parsePartitionTable(const UCHAR* data, ULONG bytes, ULONG blockBytes, ULONG64 capacity, PartitionExtent* out) {
    *out = PartitionExtent{0, kPartitionKindNone, 0};
    // 512 bytes cover the four entries (446 + 4 * 16 = 510) and the two signature bytes after
    // them. The block size minimum also guarantees walkGpt a non-zero divisor.
    if (data == nullptr || bytes < kSectorBytes || blockBytes < kSectorBytes) {
        return kPartitionTableUnread;
    }
    if (data[510] != 0x55 || data[511] != 0xAA) {
        return kPartitionTableRead;  // no partition table
    }
    ULONG64 highest = 0;
    for (ULONG i = 0; i < 4; ++i) {
        const UCHAR* entry = data + kMbrEntriesAt + i * kMbrEntryBytes;
        const UCHAR type = entry[4];
        // One dynamic entry settles the whole disk: the extent becomes the full capacity, whatever
        // earlier entries said, and the kind stays none.
        if (type == kMbrTypeDynamic) {
            out->highest = capacity;
            return kDynamicDisk;
        }
        if (type == kMbrTypeProtective) {
            PartitionExtent gpt{};
            // A GPT that fails its checks makes the whole table count as unread, so the caller is
            // not handed a partial extent.
            if (!walkGpt(data, bytes, blockBytes, capacity, &gpt)) {
                *out = PartitionExtent{0, kPartitionKindNone, 0};
                return kPartitionTableUnread;
            }
            highest = gpt.highest;
            out->count = gpt.count;
            break;
        }
        if (type == 0) {
            continue;
        }
        // Start plus length, the first block after the partition: 2048 + 204800 gives 206848. Both
        // are 32-bit fields, so the sum is widened to keep it from wrapping on large disks.
        const ULONG64 end = static_cast<ULONG64>(le32(entry + 8)) + le32(entry + 12);
        if (end > highest) highest = end;
    }
    out->highest = clampToCapacity(highest, capacity);
    out->kind = data[kMbrEntriesAt + 4] == kMbrTypeProtective ? kPartitionKindGpt : kPartitionKindMbr;
    return kPartitionTableRead;
}

DeviceHeadReader deviceHeadReaderFor(bool (*startDiskIo)(void* device, QobIoReq* request)) {
    // The engine's device handles are the transport's devices exactly when
    // the transport carries the engine's member requests.
    return startDiskIo == &transport::startDiskIo ? &transport::readDeviceHead : nullptr;
}

DeviceTargetReplacer deviceTargetReplacerFor(bool (*startDiskIo)(void* device, QobIoReq* request)) {
    // Same test as for the head reader, since the replacer also takes the transport's own device
    // handles. With null, retireDeviceTarget falls back to looking the target up through the port.
    return startDiskIo == &transport::startDiskIo ? &transport::replaceDeviceTarget : nullptr;
}

ULONG readPartitionExtent(DeviceHeadReader reader, ULONG64* highest, void* device, UCHAR* kind, LONG* count) {
    *highest = 0;
    *kind = kPartitionKindNone;
    *count = 0;
    // The outputs are already cleared at this point, so each early return leaves an empty extent
    // behind.
    if (isCrashdumpMode() || reader == nullptr || device == nullptr) {
        return kPartitionTableUnread;
    }
    transport::SyncReadView view{};
    const transport::SyncReadResult read = reader(device, &view);
    if (read != transport::SyncReadResult::Read) {
        RP_TRACE(TRACE_LEVEL_WARNING, "host::readPartitionExtent: the disk's first sectors could not be read (%u)",
                 static_cast<ULONG>(read));
        return kPartitionTableUnread;
    }
    PartitionExtent extent{};
    const ULONG result = parsePartitionTable(view.data, view.received, view.blockBytes, view.capacity, &extent);
    // Comes after parsing because the parser reads view.data. The extent holds plain values and no
    // pointers into the buffer, so it stays usable afterwards. Only a read that succeeded is ended
    // this way.
    transport::endSyncRead(&view);
    *highest = extent.highest;
    *kind = extent.kind;
    *count = extent.count;
    RP_TRACE(TRACE_LEVEL_INFORMATION, "host::readPartitionExtent: result %u kind %u partitions %d highest %llu",
             result, extent.kind, extent.count, static_cast<unsigned long long>(extent.highest));
    return result;
}

// ---------------------------------------------------------------- removal and re-exposure

void logicalDeviceRemoved(Raidport* port, ULONG kind, void* object, const QobEvent* done,
                          void (*replaceDevice)(void* device, const QobEvent* done)) {
    // The kind decides what object is: a device handle for 1, a RaidDev otherwise.
    const bool isDevice = kind == 1;
    RP_TRACE(TRACE_LEVEL_INFORMATION, "host::logicalDeviceRemoved %s %p", isDevice ? "device" : "volume", object);
    if (g_hold.port != nullptr && g_hold.port != port) {
        clearReexposureHold(g_hold.port);  // the adapter that held it went without ending it
    }
    TargetRef target;
    // Only the removal that opens a hold takes a power reference. Later removals under the same
    // hold just retire their targets and leave the member count as it is.
    if (g_hold.hold == ReexposureHold::None) {
        const bool referenced = takeAdapterReference(port);
        if (isDevice) {
            // The record is filled before the device is retired, so that whatever the retirement
            // sets off finds the hold in place.
            g_hold = {port, ReexposureHold::Device, 0, static_cast<UCHAR>(referenced ? 1 : 0)};
            retireDeviceTarget(port, object, done, replaceDevice);
            return;
        }
        target = port->findTargetByRaidDev(static_cast<RaidDev*>(object));
        const ULONG type = target != nullptr ? target->type() : RaidportTargetType_EmptyTarget;
        if (type == RaidportTargetType_RaidTarget || type == RaidportTargetType_HiddenRaidTarget) {
            // Read now, because the target is deleted at the end of this function. A volume with
            // three members needs three reexposedAsPassthrough calls to end the hold; one with
            // none would get no such call, so its hold ends right here.
            const ULONG members = static_cast<RaidTarget*>(target.get())->memberCount;
            g_hold = {port, ReexposureHold::Volume, members, static_cast<UCHAR>(referenced ? 1 : 0),
                      static_cast<RaidDev*>(object)};
            if (members == 0) {
                endHold("a volume without members");
            }
        } else {
            // No hold follows, so the reference goes at once.
            RP_TRACE(TRACE_LEVEL_WARNING, "host::logicalDeviceRemoved: %s", target == nullptr ? "no target"
                                                                                                 : targetTypeName(type));
            // endHold finds the port and the reference only through the record, so it is filled
            // just for that call.
            g_hold = {port, ReexposureHold::None, 0, static_cast<UCHAR>(referenced ? 1 : 0)};
            endHold("nothing to expose again");
        }
    } else if (isDevice) {
        retireDeviceTarget(port, object, done, replaceDevice);
        return;
    } else {
        target = port->findTargetByRaidDev(static_cast<RaidDev*>(object));
    }
    if (target) {
        port->deleteTarget(target.get(), done);
    } else if (done != nullptr) {
        // The engine waits for it all the same.
        port->postToEngine(*done);
    }
}

void reexposedAsPassthrough(Raidport* port) {
    if (g_hold.port != port || g_hold.hold != ReexposureHold::Volume) {
        return;
    }
    // The count is unsigned; without this check a decrement at 0 would wrap and the hold would not
    // end.
    if (g_hold.membersLeft > 0) {
        --g_hold.membersLeft;
    }
    if (g_hold.membersLeft == 0) {
        endHold("the last member is shown again");
    }
}

void volumeShownAgain(Raidport* port, RaidDev* raidDev) {
    // The volume must match too, so another volume appearing meanwhile does not end the hold
    // early.
    if (g_hold.port == port && g_hold.hold == ReexposureHold::Volume && g_hold.volume == raidDev) {
        endHold("the volume is shown again at its new address");
    }
}

void volumeDeleted(Raidport* port, RaidDev* raidDev) {
    if (g_hold.port == port && g_hold.hold == ReexposureHold::Volume && g_hold.volume == raidDev) {
        endHold("the deleted volume's members stay where they are");
    }
}

void raidTargetPowerInfoArrived(Raidport* port) {
    // Ends device holds only; a volume hold waits for its members or for its own volume.
    if (g_hold.port == port && g_hold.hold == ReexposureHold::Device) {
        endHold("the RAID target took the device's place");
    }
}

ReexposureHold reexposureHold(const Raidport* port) {
    return g_hold.port == port ? g_hold.hold : ReexposureHold::None;
}

ULONG reexposureMembersLeft(const Raidport* port) { return g_hold.port == port ? g_hold.membersLeft : 0; }

void clearReexposureHold(const Raidport* port) {
    // Just forgets the record, without the idleComponent call endHold makes. A hold that belongs
    // to another adapter is left untouched.
    if (g_hold.port == port) {
        g_hold = {nullptr, ReexposureHold::None, 0, 0};
    }
}

// ---------------------------------------------------------------- runtime power latency

ULONG setComponentLatency(Raidport* port, RaidDev* raidDev, ULONG64 latency) {
    TargetRef target = port->findTargetByRaidDev(raidDev);
    if (!target) {
        RP_TRACE(TRACE_LEVEL_WARNING, "RaidportTarget::setComponentLatency: the volume has no target");
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (port->context->osLevel < 3 || port->crashDump != 0) {
        return STOR_STATUS_SUCCESS;  // no runtime power framework
    }
    volport::VolPort* vp = volPortOf(port);
    // Copies, because the translation rewrites the address in place while the target's key has to
    // keep its own; the warning below still prints the untranslated key.
    UCHAR path = target->key.path, targetId = target->key.target, lun = target->key.lun;
    const ULONG translated = vp->translateUnitAddress(&path, &targetId, &lun);
    if (translated == 1) {
        return STOR_STATUS_SUCCESS;  // a hidden unit: StorPort knows nothing of it
    }
    if (translated != 0) {
        RP_TRACE(TRACE_LEVEL_WARNING, "RaidportTarget::setComponentLatency %u:%u:%u is no unit", target->key.path,
                 target->key.target, target->key.lun);
        return STOR_STATUS_INVALID_PARAMETER;
    }
    STOR_ADDRESS_BTL8 address = makeBtl8Address(path, targetId, lun);
    const ULONG status =
        StorPortPoFxSetComponentLatency(vp->hwDeviceExtension(), reinterpret_cast<STOR_ADDRESS*>(&address), 0, latency);
    RP_TRACE(TRACE_LEVEL_INFORMATION, "RaidportTarget::setComponentLatency %u:%u:%u latency %llu status 0x%x", path,
             targetId, lun, static_cast<unsigned long long>(latency), status);
    return status;
}

}  // namespace raidport
