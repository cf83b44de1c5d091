// Doubles of what the RAID port layer meets below it until the transport
// carries it: devices the bus scan finds, the scan itself (which can be held
// open), and member-disk requests served from zeroed media.
#pragma once

#include <cstring>
#include <vector>

#include "nt/unitcontrol.h"
#include "raid/engine/Disk.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raidport/Raidport.h"
#include "raidport/TargetDevice.h"
#include "common/MemberIo.h"

namespace raidporttest {

// Stands in for what lies under the RAID port layer: devices whose answers are plain fields a test
// can set, a scanner that reports a list of devices, and a server for the engine's member
// requests. A scan hands the device pointers to the port through busScanComplete, at once or on
// release. A member request arrives with its device as an opaque pointer, moves data against that
// device's media straight away, and is finished by an event posted to the engine's queue.
class DeviceDouble final : public raidport::TargetDevice {
public:
    // The sectors argument counts 512-byte units whatever the block size: the default 131072 gives
    // 64 MiB of media, which is 16384 blocks when blockBytes is 4096.
    DeviceDouble(UCHAR path, UCHAR target, UCHAR lun, ULONG blockBytes = 512, const char* serial = "DBL-SERIAL",
                 ULONG64 sectors = 1u << 17)
        : at(UnitAddressKey::make(path, target, lun)), blockSize(blockBytes), blocks(sectors * 512 / blockBytes),
          media(sectors * 512) {
        std::memset(&id, 0, sizeof(id));
        // The identity points back at this object, so a copy would carry an identity that still
        // names the original.
        id.device = this;
        id.capacity = blocks * blockBytes / 512;
        id.maxTransfer = 0x20000;
        std::strncpy(id.serial, serial, sizeof(id.serial));
        std::memcpy(id.texts, "DOUBLE  DEVICE          ", 24);
        id.path = path;
        id.target = target;
        id.lun = lun;
        id.logicalBlockSize = blockBytes;
    }

    UnitAddressKey address() const override { return at; }
    ULONG logicalBlockSize() const override { return blockSize; }
    bool raidCapable() const override { return capable; }
    const DeviceIdentity* identity() const override { return &id; }
    ULONG64 capacityBlocks() const override { return blocks; }
    ULONG unitControl(ULONG type, void* parameters) override {
        Control c{type, reassignable, 0};
        if (type == ScsiUnitPower && parameters != nullptr) {
            c.powerState = static_cast<STOR_UNIT_CONTROL_POWER*>(parameters)->PowerState;
            // A refused power change returns before the record is made, so controls lists just the
            // calls that got the ordinary answer.
            if (c.powerState == StorPowerDeviceD0 && refuseD0) return 1;
            if (c.powerState == StorPowerDeviceD3 && refuseD3) return 1;
        }
        controls.push_back(c);
        return answer;
    }
    ULONG portIdentifier() const override { return portId; }
    ULONG portMaskBit() const override { return portBit; }
    bool supportsUsageType7() const override { return usage7; }
    ULONG queueDepth() const override { return 32; }
    USHORT encryptionIndicator() const override { return encryption; }
    void cancelIdleTimer() override { ++idleCancels; }
    raidport::ThermalDevice* thermalDevice() override { return thermal; }

    struct Control {
        ULONG type;
        UCHAR reassignableAtCall;  // the mark as the device saw it
        LONG powerState;
    };
    UnitAddressKey at;
    ULONG blockSize;
    ULONG64 blocks;
    std::vector<uint8_t> media;
    bool capable = true;
    DeviceIdentity id;
    ULONG portId = 0;
    ULONG portBit = 0;
    bool usage7 = true;
    USHORT encryption = 0;
    bool refuseD0 = false;
    bool refuseD3 = false;
    ULONG answer = 0;
    int idleCancels = 0;
    raidport::ThermalDevice* thermal = nullptr;  // the device's thermal side, when it has one
    std::vector<Control> controls;
};

// The layer below's bus scan: answers with its list, at once or when released.
class ScannerDouble final : public raidport::DeviceScanner {
public:
    void scanBuses(raidport::Raidport* port) override {
        ++scans;
        if (hold) {
            // One port is remembered; release() finishes the scan for it later.
            pending = port;
            return;
        }
        port->busScanComplete(found.data(), static_cast<ULONG>(found.size()));
    }
    void release() {
        raidport::Raidport* port = pending;
        // Both fields are reset before the call, so a scan started from inside busScanComplete is
        // answered at once and not parked again.
        pending = nullptr;
        hold = false;
        if (port != nullptr) port->busScanComplete(found.data(), static_cast<ULONG>(found.size()));
    }
    std::vector<raidport::TargetDevice*> found;
    bool hold = false;
    raidport::Raidport* pending = nullptr;
    int scans = 0;
};

// Member requests of the engine, served from the device's media (zeroes
// until written); the completion reaches the engine's worker as the
// transport's would.
struct MemberRequests {
    static inline int requests = 0;
    static void complete(void* request, ULONG_PTR) { static_cast<QobIoReq*>(request)->completeIo(); }
    // A false return means no completion will follow. After a true return the event is posted, and
    // a failed transfer shows in the request's status, not in the return value.
    static bool start(void* device, QobIoReq* request) {
        ++requests;
        auto* d = static_cast<DeviceDouble*>(device);
        RaidQob* engine = engineGlobals().raidQob;
        if (engine == nullptr || d == nullptr) return false;
        request->status = 0;
        request->detail = 0;
        // The request's lba counts 512-byte sectors even on a device with larger blocks: lba 3
        // begins at byte 1536.
        const uint64_t offset = request->lba * 512;
        const bool inside = offset + request->byteCount <= d->media.size();
        // Other commands, and requests without a scatter list, move no data and complete with
        // status 0.
        if ((request->command == 0x28 || request->command == 0x2A) && request->sgl != nullptr) {
            if (!inside) {
                request->status = 5;
                request->detail = 0x20;
            } else if (!::MemberIo::moveSgl(request->sgl, d->media.data() + offset, request->byteCount,
                                            request->command == 0x28)) {
                request->status = 5;
            }
        }
        request->transferred = request->byteCount;
        engine->eventQueue().post(QobEvent{&MemberRequests::complete, request, 0});
        return true;
    }
};

}  // namespace raidporttest
