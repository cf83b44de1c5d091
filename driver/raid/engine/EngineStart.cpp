#include "raid/engine/EngineStart.h"

#include <string.h>

#include "platform/ManagementRequests.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

void engineDiskAdded(void* engine, ULONG_PTR identityAddress) {
    auto* qob = static_cast<RaidQob*>(engine);
    const auto* identity = reinterpret_cast<const DeviceIdentity*>(identityAddress);
    if (qob == nullptr || identity == nullptr) {
        return;
    }
    // The serial the metadata names the drive by (the second form when set): its last
    // 16 printable characters. Drives pad their serial fields with blanks, which the
    // metadata's serials never hold, so a blank-padded serial would match no record.
    char serial[kDiskSerialChars + 1];
    const char* source = identity->serial2[0] != 0 ? identity->serial2 : identity->serial;
    normalizeDiskSerial(serial, reinterpret_cast<const UCHAR*>(source));
    const ULONG pageLimit = qob->initParms.maxSglElements != 0 ? qob->initParms.maxSglElements
                                                               : kDiskDefaultSglPageLimit;
    Disk* slot = qob->diskTable.diskForArrival(serial, identity->device, DiskFlag::ArrivalPhysical,
                                               identity->capacity);
    if (slot == nullptr || !slot->init(*identity, identity->capacity, DiskFlag::ArrivalPhysical, pageLimit)) {
        host::logPrint(3, "engineDiskAdded: no disk slot for %s", serial);
    }
}

void RaidQob::diskRemoved(void* device, DiskDeviceRelease release) {
    Disk* disk = diskTable.findDiskByDevice(device);
    if (disk == nullptr) {
        host::logPrint(4, "RaidQob::diskRemoved: device %p holds no disk of the engine\n", device);
        if (release != nullptr && device != nullptr) {
            release(device);
        }
        return;
    }
    disk->leave(release);
}
