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

namespace raidporttest {

class DeviceDouble final : public raidport::TargetDevice {
public:
    DeviceDouble(UCHAR path, UCHAR target, UCHAR lun, ULONG blockBytes = 512, const char* serial = "DBL-SERIAL")
        : at(UnitAddressKey::make(path, target, lun)), blockSize(blockBytes) {
        std::memset(&id, 0, sizeof(id));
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
    void cancelIdleTimer() override { ++idleCancels; }

    struct Control {
        ULONG type;
        UCHAR reassignableAtCall;  // the mark as the device saw it
        LONG powerState;
    };
    UnitAddressKey at;
    ULONG blockSize;
    ULONG64 blocks = 1u << 20;
    bool capable = true;
    DeviceIdentity id;
    ULONG portId = 0;
    ULONG portBit = 0;
    bool usage7 = true;
    bool refuseD0 = false;
    bool refuseD3 = false;
    ULONG answer = 0;
    int idleCancels = 0;
    std::vector<Control> controls;
};

// The layer below's bus scan: answers with its list, at once or when released.
class ScannerDouble final : public raidport::DeviceScanner {
public:
    void scanBuses(raidport::Raidport* port) override {
        ++scans;
        if (hold) {
            pending = port;
            return;
        }
        port->busScanComplete(found.data(), static_cast<ULONG>(found.size()));
    }
    void release() {
        raidport::Raidport* port = pending;
        pending = nullptr;
        hold = false;
        if (port != nullptr) port->busScanComplete(found.data(), static_cast<ULONG>(found.size()));
    }
    std::vector<raidport::TargetDevice*> found;
    bool hold = false;
    raidport::Raidport* pending = nullptr;
    int scans = 0;
};

// Member requests of the engine: reads find zeroed media, everything else
// succeeds; the completion reaches the engine's worker as the transport's would.
struct MemberIo {
    static inline int requests = 0;
    static void complete(void* request, ULONG_PTR) { static_cast<QobIoReq*>(request)->completeIo(); }
    static bool start(void* device, QobIoReq* request) {
        ++requests;
        auto* d = static_cast<DeviceDouble*>(device);
        request->status = 0;
        request->detail = 0;
        if (request->command == 0x28 && request->sgl != nullptr) {
            RaidQob::zeroSgl(request->sgl);
        }
        request->transferred = request->byteCount;
        RaidQob* engine = engineGlobals().raidQob;
        if (engine == nullptr || d == nullptr) return false;
        engine->eventQueue().post(QobEvent{&MemberIo::complete, request, 0});
        return true;
    }
};

}  // namespace raidporttest
