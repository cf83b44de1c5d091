// A scripted miniport below the RAID port layer: it registers its template
// through the RAID port layer's driver entry, answers REPORT LUNS, INQUIRY,
// READ CAPACITY, the serial-number page and reads and writes per address from
// RAM, completes through the RAID port layer's notification and records every
// call with the RAID port header the SRB carried.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "nt/miniport.h"
#include "nt/scsi.h"
#include "platform/StagedTemplate.h"
#include "raidport/Raidport.h"

namespace miniport {

// The callbacks here and the tests share one Script: tests set sizes, limits and units in it, and
// the callbacks log into it. driverEntry registers the callbacks, findAdapter saves the extension
// and reports the limits, and initialize asks for passive, which creates the targets. A request
// then goes through buildIo and startIo, and startIo moves data to or from a unit's RAM and
// finishes through complete. Settings read during start-up must be in place before the adapter
// starts.
struct Unit {
    uint32_t blockSize = 512;
    // Zero-filled; with 512-byte blocks this is 2048 blocks, so the last block address is 2047.
    std::vector<uint8_t> ram = std::vector<uint8_t>(1 << 20);
};

struct Call {
    UCHAR function;
    UCHAR cdb0;
    UCHAR path, target, lun;
    ULONG tag;
};

struct Script {
    ULONG srbExtensionSize = 48;
    ULONG deviceExtensionSize = 256;
    ULONG templateSize = sizeof(HW_INITIALIZATION_DATA);
    ULONG breaks = 33;
    ULONG maximumTransfer = 0x20000;
    std::map<ULONG, Unit> units;  // by UnitAddressKey value
    std::vector<Call> starts;
    std::vector<Call> builds;
    // Returned by buildIo, which completes nothing itself; with 0 here, completion is left to
    // onBuild or the test.
    BOOLEAN buildAnswer = 1;
    std::function<void(SCSI_REQUEST_BLOCK*)> onBuild;  // runs inside the lower build I/O
    void* extension = nullptr;
    unsigned unitControls = 0;
};

// One instance serves the whole process, so logs and settings carry over between tests until
// something resets them.
inline Script& script() {
    static Script s;
    return s;
}

// Needs findAdapter to have run, since the extension is null until then.
inline raidport::Raidport* raidportOf() { return raidport::Raidport::fromLower(script().extension); }

// Uses find, not operator[], so that asking for an unknown address does not create a unit there.
inline Unit* unitAt(UCHAR p, UCHAR t, UCHAR l) {
    auto it = script().units.find(UnitAddressKey::make(p, t, l).value());
    return it == script().units.end() ? nullptr : &it->second;
}

// Fills from the last byte backwards: 2047 in 4 bytes becomes 00 00 07 FF. Bits above n bytes are
// dropped.
inline void putBe(UCHAR* p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<UCHAR>(v);
}
inline uint64_t be(const UCHAR* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// The status must be stored before the notification, which hands the SRB back. The result lets
// startIo return this call directly.
inline BOOLEAN complete(void* ext, SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = status;
    RaidportNotification(RequestComplete, ext, srb);
    return 1;
}

// The header is located from the extension size, so srbExtensionSize must stay as driverEntry
// registered it.
inline ULONG tagOf(SCSI_REQUEST_BLOCK* srb) {
    return raidport::srbHeader(srb, script().srbExtensionSize)->tag;
}

inline BOOLEAN startIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    // Logged before any check, so refused requests count as starts too.
    script().starts.push_back({srb->Function, srb->Cdb[0], srb->PathId, srb->TargetId, srb->Lun, tagOf(srb)});
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) return complete(ext, srb, SRB_STATUS_SUCCESS);
    Unit* u = unitAt(srb->PathId, srb->TargetId, srb->Lun);
    if (u == nullptr) return complete(ext, srb, SRB_STATUS_SELECTION_TIMEOUT);
    auto* data = static_cast<UCHAR*>(srb->DataBuffer);
    const UCHAR op = srb->Cdb[0];
    switch (op) {
    case SCSIOP_INQUIRY: {
        std::memset(data, 0, srb->DataTransferLength);
        // The page code in byte 2 is not examined; the bit alone selects this answer.
        if ((srb->Cdb[1] & 1) != 0) {  // the unit serial number page
            data[1] = 0x80;
            data[3] = 8;
            std::memcpy(data + 4, "SER", 3);
            // Target 3 gives "SER3"; the other four of the 8 bytes stay zero.
            data[7] = static_cast<UCHAR>('0' + srb->TargetId);
            return complete(ext, srb, SRB_STATUS_SUCCESS);
        }
        INQUIRYDATA inq{};
        inq.DeviceType = DIRECT_ACCESS_DEVICE;
        std::memcpy(inq.VendorId, "SCRIPTED", 8);
        std::memcpy(inq.ProductId, "MINIPORT UNIT   ", 16);
        std::memcpy(data, &inq, std::min<ULONG>(srb->DataTransferLength, sizeof(inq)));
        return complete(ext, srb, SRB_STATUS_SUCCESS);
    }
    case SCSIOP_READ_CAPACITY16:
        std::memset(data, 0, srb->DataTransferLength);
        // Capacity is reported as the last block address, not the block count.
        putBe(data, u->ram.size() / u->blockSize - 1, 8);
        putBe(data + 8, u->blockSize, 4);
        return complete(ext, srb, SRB_STATUS_SUCCESS);
    case SCSIOP_READ_CAPACITY:
        putBe(data, u->ram.size() / u->blockSize - 1, 4);
        putBe(data + 4, u->blockSize, 4);
        return complete(ext, srb, SRB_STATUS_SUCCESS);
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16: {
        const bool sixteen = op == SCSIOP_READ16 || op == SCSIOP_WRITE16;
        const uint64_t lba = sixteen ? be(srb->Cdb + 2, 8) : be(srb->Cdb + 2, 4);
        const uint64_t blocks = sixteen ? be(srb->Cdb + 10, 4) : be(srb->Cdb + 7, 2);
        const uint64_t off = lba * u->blockSize, len = blocks * u->blockSize;
        // With the default unit, one block at 2047 ends exactly at 1048576 and passes; at 2048 it
        // fails and nothing is copied.
        if (off + len > u->ram.size() || len > srb->DataTransferLength) return complete(ext, srb, SRB_STATUS_ERROR);
        if (op == SCSIOP_WRITE || op == SCSIOP_WRITE16) {
            std::memcpy(u->ram.data() + off, data, len);
        } else {
            std::memcpy(data, u->ram.data() + off, len);
        }
        return complete(ext, srb, SRB_STATUS_SUCCESS);
    }
    default:
        return complete(ext, srb, SRB_STATUS_SUCCESS);
    }
}

inline BOOLEAN buildIo(PVOID, SCSI_REQUEST_BLOCK* srb) {
    // Logged before the hook runs, so onBuild already finds its own request last in builds.
    script().builds.push_back({srb->Function, srb->Cdb[0], srb->PathId, srb->TargetId, srb->Lun, tagOf(srb)});
    if (script().onBuild) script().onBuild(srb);
    return script().buildAnswer;
}

// Stands for the transport's enumeration: a target for every scripted unit.
inline BOOLEAN passive(PVOID ext) {
    raidport::Raidport* port = raidport::Raidport::fromLower(ext);
    for (auto& [key, u] : script().units) {
        UnitAddressKey k{};
        // Rebuilds the address from the map's 32-bit key, the reverse of the value() call in
        // unitAt.
        std::memcpy(&k, &key, 4);
        port->createPassthroughTarget(k);
    }
    return 1;
}

inline BOOLEAN initialize(PVOID ext) {
    BOOLEAN enabled = 0;
    // Target creation is deferred to the passive callback instead of being done inside initialize.
    RaidportNotification(EnablePassiveInitialization, ext, passive, &enabled);
    return 1;
}

inline ULONG findAdapter(PVOID ext, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    script().extension = ext;
    config->NumberOfBuses = 2;
    config->MaximumNumberOfTargets = 8;
    config->MaximumNumberOfLogicalUnits = 4;
    config->NumberOfPhysicalBreaks = script().breaks;
    config->MaximumTransferLength = script().maximumTransfer;
    return SP_RETURN_FOUND;
}

inline SCSI_UNIT_CONTROL_STATUS unitControl(PVOID, SCSI_UNIT_CONTROL_TYPE, PVOID) {
    script().unitControls++;
    return ScsiUnitControlSuccess;
}

inline NTSTATUS driverEntry(void*, UNICODE_STRING*, StagedLowerLayer* staged) {
    Script& s = script();
    HW_INITIALIZATION_DATA& t = staged->tmpl;
    t.HwInitializationDataSize = s.templateSize;
    t.DeviceExtensionSize = s.deviceExtensionSize;
    t.SrbExtensionSize = s.srbExtensionSize;
    t.MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;  // as the child drivers register
    t.HwFindAdapter = findAdapter;
    t.HwInitialize = initialize;
    t.HwStartIo = startIo;
    t.HwBuildIo = buildIo;
    // A template declared with another size goes without this callback.
    if (s.templateSize == sizeof(HW_INITIALIZATION_DATA)) t.HwUnitControl = unitControl;
    staged->osBuildNumber = 22631;
    return STATUS_SUCCESS;
}

}  // namespace miniport
