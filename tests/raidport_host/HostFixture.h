// RAID volumes on the engine, behind the RAID port layer stacked under the
// volume port, reached through StorPort: member disks are doubles whose
// stores the engine's member requests read, write and trim, the volumes come
// from metadata written on them before the adapter starts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metadata/MpbImages.h"
#include "raid/engine/QobIoReq.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raidport/Targets.h"
#include "common/MemberIo.h"
#include "tests/raidport/DeviceDouble.h"
#include "tests/raidport/RaidportFixture.h"
#include "tests/common/KernelStackCall.h"

namespace hosttest {

using hbxos::StorPortAdapter;
using raidporttest::DeviceDouble;
using raidporttest::ScannerDouble;

constexpr ULONG64 kMemberSectors = 1u << 17;  // 64 MiB per member

// Member requests served from the doubles' stores, trims included; every
// command is recorded, and a request can be made to fail.
struct Members {
    struct Record {
        DeviceDouble* device;
        UCHAR command;
        ULONG64 lba;
        ULONG bytes;
    };
    static inline std::vector<Record> log;
    static inline USHORT failDetail = 0;      // non-zero: data requests fail with it
    static inline UCHAR failCommand = 0;      // ... of this command only (0: any)
    // Set: served requests wait here for releaseParked instead of completing.
    static inline bool park = false;
    static inline std::vector<QobIoReq*> parked;

    static void complete(void* request, ULONG_PTR) { static_cast<QobIoReq*>(request)->completeIo(); }
    static bool start(void* device, QobIoReq* request) {
        auto* d = static_cast<DeviceDouble*>(device);
        RaidQob* engine = engineGlobals().raidQob;
        if (engine == nullptr || d == nullptr) return false;
        log.push_back({d, request->command, request->lba, request->byteCount});
        request->status = 0;
        request->detail = 0;
        const uint64_t offset = request->lba * 512;
        const bool data = request->command == QobIoCmd::Read || request->command == QobIoCmd::Write;
        if (failDetail != 0 && ((data && failCommand == 0) || failCommand == request->command)) {
            request->status = kQobStatusError;
            request->detail = failDetail;
        } else if (data && request->sgl != nullptr && (request->requestFlags & QobIoFlag::Verify) == 0) {
            if (offset + request->byteCount > d->media.size()) {
                request->status = kQobStatusError;
                request->detail = QobIoDetail::LbaOutOfRange;
            } else if (!MemberIo::moveSgl(request->sgl, d->media.data() + offset, request->byteCount,
                                          request->command == QobIoCmd::Read)) {
                request->status = kQobStatusError;
                request->detail = QobIoDetail::Generic;
            }
        } else if (request->command == QobIoCmd::TrimDescrpt) {
            const bool ok = MemberIo::forEachUnmapRange(*request, 512, [&](uint64_t first, uint64_t count) {
                if ((first + count) * 512 > d->media.size()) return false;
                std::fill_n(d->media.begin() + static_cast<std::ptrdiff_t>(first * 512), count * 512, uint8_t{0});
                return true;
            });
            if (!ok) {
                request->status = kQobStatusError;
                request->detail = QobIoDetail::Generic;
            }
        }
        request->transferred = request->status == 0 ? request->byteCount : 0;
        if (park) {
            parked.push_back(request);
            return true;
        }
        engine->eventQueue().post(QobEvent{&Members::complete, request, 0});
        return true;
    }
    // The parked requests complete, in the order they came.
    static void releaseParked() {
        park = false;
        RaidQob* engine = engineGlobals().raidQob;
        for (QobIoReq* request : parked) engine->eventQueue().post(QobEvent{&Members::complete, request, 0});
        parked.clear();
    }
    static void reset() {
        log.clear();
        failDetail = 0;
        failCommand = 0;
        park = false;
        parked.clear();
    }
};

// The scripted miniport with the buses a remapping controller's bus driver
// reports: RAID volumes live on path 6, beyond the disks' own paths.
inline ULONG findAdapterWithVolumePaths(PVOID ext, PVOID context, PVOID bus, char* arguments,
                                        PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again) {
    const ULONG result = miniport::findAdapter(ext, context, bus, arguments, config, again);
    config->NumberOfBuses = 8;
    return result;
}
inline NTSTATUS lowerEntryWithVolumePaths(void* driverObject, UNICODE_STRING* path, StagedLowerLayer* staged) {
    const NTSTATUS status = miniport::driverEntry(driverObject, path, staged);
    staged->tmpl.HwFindAdapter = findAdapterWithVolumePaths;
    return status;
}

struct VolumeSpec {
    std::string name;
    UCHAR level;          // 0 or 1
    ULONG64 perMember;    // blocks each member gives the volume
    USHORT strip = 128;   // blocks
};

// The answer to one SCSI command.
struct Reply {
    UCHAR status = 0;
    UCHAR scsiStatus = 0;
    ULONG length = 0;
    std::vector<UCHAR> data;
    std::vector<UCHAR> sense;
    UCHAR key() const { return sense.size() > 2 ? sense[2] & 0x0F : 0xFF; }
    UCHAR asc() const { return sense.size() > 12 ? sense[12] : 0xFF; }
};

class HostTest : public raidporttest::RaidportTest {
protected:
    HostTest() { Members::reset(); }
    ~HostTest() override {
        if (adapter != nullptr) shutDown(*adapter);
        engineGlobals().FUAEnable = 0;
        raidport::setStartDiskIo(nullptr);
        raidport::setDeviceScanner(nullptr);
    }

    // Writes the array's metadata on `memberCount` fresh doubles and starts
    // the adapter: the engine finds the volumes and the layer shows them.
    StorPortAdapter& boot(const std::vector<VolumeSpec>& volumes, ULONG memberCount = 2) {
        TestArray array;
        for (ULONG i = 0; i < memberCount; ++i) {
            const std::string serial = "MEMBER-" + std::to_string(i);
            array.disks.push_back(testDisk(serial.c_str(), kMemberSectors, (i + 1) << 8));
            members.push_back(std::make_unique<DeviceDouble>(0, static_cast<UCHAR>(i + 1), 0, 512, serial.c_str(),
                                                             kMemberSectors));
            members.back()->id.identityWord16a = memberCapabilities;
            members.back()->id.security1 = memberInterface;
            members.back()->id.identityWord = memberRotation;
            if (shapeMember) shapeMember(i, members.back()->id);
        }
        ULONG64 first = 0;
        for (const VolumeSpec& v : volumes) {
            const UCHAR n = static_cast<UCHAR>(memberCount);
            MpbMapRecord map = testMap(v.level, n, v.strip, v.perMember, v.level == 1 ? 2 : 1);
            map.firstLba = first;
            first += v.perMember;
            firstLbas.push_back(map.firstLba);
            array.devs.push_back(testDev(v.name.c_str(), v.level == 1 ? v.perMember : v.perMember * n, map));
        }
        const std::vector<UCHAR> arranged = memberImage(array);
        EXPECT_FALSE(arranged.empty());
        const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
        for (ULONG i = 0; i < members.size(); ++i) {
            DeviceDouble* d = members[i].get();
            std::memcpy(d->media.data() + (kMemberSectors - 1 - sectors) * 512, arranged.data(), arranged.size());
            if (std::find(leftOut.begin(), leftOut.end(), i) == leftOut.end()) scanner.found.push_back(d);
        }
        specs = volumes;
        raidport::setDeviceScanner(&scanner);
        raidport::setStartDiskIo(&Members::start);
        raidport::setLowerPortDriverEntry(lowerEntryWithVolumePaths);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        EXPECT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources resources;
        resources.deviceId = contexttest::kRemapDevice;
        resources.bus = contexttest::kBus;
        resources.slot = contexttest::kSlot;
        StorPortAdapter& a = hbxos::StorPort::current().addDevice(resources);
        EXPECT_TRUE(a.start());
        adapter = &a;
        machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                         60 * 10'000'000ll);
        settle(a);
        return a;
    }

    void shutDown(StorPortAdapter& a) {
        adapter = nullptr;
        raid()->scanner = nullptr;
        raid()->stopEngine();
        removeAdapter(a);
    }

    RaidDev* volume(const std::string& name) {
        RaidQob* engine = raid()->qob;
        if (engine == nullptr) return nullptr;
        for (LONG i = 0; i < engine->raidDevSlotsInUse; ++i) {
            RaidDev* r = engine->raidDevs[i];
            if (r != nullptr && std::strncmp(r->name, name.c_str(), name.size()) == 0) return r;
        }
        return nullptr;
    }
    raidport::RaidTarget* target(const std::string& name) {
        RaidDev* r = volume(name);
        return r != nullptr ? static_cast<raidport::RaidTarget*>(raid()->findTargetByRaidDev(r).get()) : nullptr;
    }

    // One command to the volume's target through StorPort and every layer.
    Reply scsi(StorPortAdapter& a, const raidport::RaidportTarget* t, std::vector<UCHAR> cdb, ULONG dataBytes = 0,
               const std::vector<UCHAR>& out = {}, UCHAR function = SRB_FUNCTION_EXECUTE_SCSI) {
        Srb s(machine, std::max<ULONG>(dataBytes, static_cast<ULONG>(out.size())));
        s.srb->Function = function;
        s.srb->PathId = t->key.path;
        s.srb->TargetId = t->key.target;
        s.srb->Lun = t->key.lun;
        s.srb->TimeOutValue = 30;
        s.srb->CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), s.srb->Cdb);
        if (!out.empty()) {
            std::memcpy(s.buffer, out.data(), out.size());
            s.srb->SrbFlags = SRB_FLAGS_DATA_OUT;
        } else if (dataBytes != 0) {
            s.srb->SrbFlags = SRB_FLAGS_DATA_IN;
        }
        if (s.buffer == nullptr) s.srb->DataTransferLength = 0;
        Reply r;
        r.status = a.submitAndWait(s.srb);
        r.scsiStatus = s.srb->ScsiStatus;
        r.length = s.srb->DataTransferLength;
        if (s.buffer != nullptr) r.data.assign(s.buffer, s.buffer + std::min<ULONG>(r.length, dataBytes));
        if ((r.status & SRB_STATUS_AUTOSENSE_VALID) != 0) {
            r.sense.assign(s.senseBytes(), s.senseBytes() + s.srb->SenseInfoBufferLength);
        }
        return r;
    }

    // Block commands of any size, the LBA and count big-endian where the CDB keeps them.
    static std::vector<UCHAR> cdb10(UCHAR op, ULONG lba, USHORT blocks, UCHAR byte1 = 0) {
        return {op, byte1, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, UCHAR(blocks >> 8),
                UCHAR(blocks), 0};
    }
    static std::vector<UCHAR> cdb16(UCHAR op, ULONG64 lba, ULONG blocks, UCHAR byte1 = 0) {
        std::vector<UCHAR> c(16, 0);
        c[0] = op;
        c[1] = byte1;
        for (int i = 0; i < 8; ++i) c[2 + i] = UCHAR(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) c[10 + i] = UCHAR(blocks >> (24 - 8 * i));
        return c;
    }
    static std::vector<UCHAR> unmapList(const std::vector<std::pair<ULONG64, ULONG>>& ranges) {
        std::vector<UCHAR> list(8 + 16 * ranges.size(), 0);
        const ULONG descriptors = static_cast<ULONG>(16 * ranges.size());
        list[0] = UCHAR((descriptors + 6) >> 8);
        list[1] = UCHAR(descriptors + 6);
        list[2] = UCHAR(descriptors >> 8);
        list[3] = UCHAR(descriptors);
        for (size_t i = 0; i < ranges.size(); ++i) {
            UCHAR* d = list.data() + 8 + 16 * i;
            for (int b = 0; b < 8; ++b) d[b] = UCHAR(ranges[i].first >> (56 - 8 * b));
            for (int b = 0; b < 4; ++b) d[8 + b] = UCHAR(ranges[i].second >> (24 - 8 * b));
        }
        return list;
    }
    static std::vector<UCHAR> unmapCdb(size_t listBytes) {
        return {0x42, 0, 0, 0, 0, 0, 0, UCHAR(listBytes >> 8), UCHAR(listBytes), 0};
    }

    // Where a volume block lies on the members: (member index, member LBA).
    std::pair<ULONG, ULONG64> place(size_t volumeIndex, ULONG64 lba, ULONG copy = 0) const {
        const VolumeSpec& v = specs[volumeIndex];
        const ULONG n = static_cast<ULONG>(members.size());
        if (v.level == 1) return {copy, firstLbas[volumeIndex] + lba};
        const ULONG64 strip = lba / v.strip;
        return {static_cast<ULONG>(strip % n), firstLbas[volumeIndex] + (strip / n) * v.strip + lba % v.strip};
    }
    const UCHAR* memberBlock(ULONG member, ULONG64 lba) const { return members[member]->media.data() + lba * 512; }

    std::vector<std::unique_ptr<DeviceDouble>> members;
    std::vector<VolumeSpec> specs;
    std::vector<ULONG64> firstLbas;
    ScannerDouble scanner;
    // The members' capability word as the engine reads it (trim 0x1000,
    // zeroes after trim 0x4000).
    USHORT memberCapabilities = 0;
    // The members' interface kind (2: NVMe) and rotation rate (1: solid state).
    ULONG memberInterface = 1;
    ULONG memberRotation = 0;
    // Changes a member's identity before the adapter starts (index, identity).
    std::function<void(ULONG, DeviceIdentity&)> shapeMember;
    // Members whose metadata is written but that the scan does not find.
    std::vector<ULONG> leftOut;
    StorPortAdapter* adapter = nullptr;  // shut down at the end when a test left it running
};

}  // namespace hosttest
