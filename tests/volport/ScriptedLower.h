// A scripted stand-in for the layer below the volume port: a registration
// template whose callbacks record every call and answer per unit address as
// the test scripts it (a RAM disk with its identity pages, BUSY, NOT_POWERED,
// requests that never complete (dropped, or completed on the adapter's
// removal), REPORT LUNS answered BUSY a number of times, a unit whose record area cannot be read, answers for resets, held resets and
// private I/O controls). Like the layers it stands for, it reads a request's
// scatter/gather list from the volume port and lets a held request's data land
// late, through that list; it counts what a real lower layer could not survive:
// an SRB it still holds sent again, and a request whose data buffer or list is
// one a held request still owns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nt/miniport.h"
#include "nt/scsi.h"
#include "platform/CdbFields.h"
#include "platform/PortShim.h"
#include "platform/StagedTemplate.h"
#include "volport/VolPort.h"
#include "volport/VolPortRequest.h"

namespace scripted {

enum class Mode { Ram, Busy, NotPowered, Never };

struct Unit {
    Mode mode = Mode::Ram;
    bool hidden = false;  // its record names it with a partner that is absent: the volume port keeps it hidden
    bool unreadableRecord = false;  // every read of its record area fails
    unsigned recordReads = 0;       // reads of its record area
    std::set<uint64_t> badBlocks;   // blocks no READ gets through (CHECK CONDITION, medium error)
    std::set<uint64_t> unwritable;  // blocks no WRITE gets through
    std::vector<uint64_t> writeLongs;  // blocks marked bad with WRITE LONG
    std::vector<uint8_t> senseReply;   // what REQUEST SENSE returns (nothing written when empty)
    unsigned modeSelects = 0;          // MODE SELECT(10) commands taken
    unsigned flushes = 0;
    uint32_t blockSize = 512;
    std::vector<uint8_t> ram = std::vector<uint8_t>(1 << 20);
    std::string serial;  // VPD 0x80; empty: "SCR" and the address
    std::vector<uint8_t> level0;  // SECURITY PROTOCOL IN level 0 discovery reply; empty: refused
    std::vector<uint8_t> identifyController;  // NVMe Identify Controller payload (nvme units)
    bool nvme = false;  // INQUIRY vendor "NVMe", an Identify Controller that offers security
    uint16_t pciVendor = 0, pciDevice = 0, pciSecond = 0;  // the remapping bus driver's answer for an NVMe drive
};

struct Call {
    UCHAR function;
    UCHAR cdb0;
    UCHAR path, target, lun;
    SCSI_REQUEST_BLOCK* srb;
    uint64_t lba = 0;     // of a command with an LBA field
    uint32_t blocks = 0;
    UCHAR cdb1 = 0;
};

// A reset answer that holds the reset and never completes it.
constexpr UCHAR kHold = SRB_STATUS_PENDING;

// What a held request owned when the lower layer took it.
struct Holding {
    const UCHAR* data;
    ULONG length;
    const STOR_SCATTER_GATHER_LIST* list;
};

struct Script {
    ULONG srbExtensionSize = 64;
    ULONG osBuildNumber = 22631;
    UCHAR buses = 2, targets = 4, luns = 2;
    bool withUnitControl = true;
    ULONG templateSize = sizeof(HW_INITIALIZATION_DATA);
    std::map<ULONG, Unit> units;  // by UnitAddressKey value
    std::vector<Call> calls;
    std::vector<SCSI_REQUEST_BLOCK*> held;  // never completed
    std::map<SCSI_REQUEST_BLOCK*, Holding> holdings;
    unsigned resentWhileHeld = 0;  // an SRB it holds was sent to it again
    unsigned sharedWithHeld = 0;   // a request came with a buffer or list a held request owns
    UCHAR lunResetAnswer = SRB_STATUS_SUCCESS;
    UCHAR targetResetAnswer = SRB_STATUS_SUCCESS;
    std::vector<UCHAR> resetAnswers;  // taken first, one per reset of either kind, in order
    unsigned busResets = 0;
    unsigned unitControls = 0;
    void* lowerExtension = nullptr;
    bool passiveRan = false;
    std::map<ULONG, int> reportLunsBusy;  // by the target's key (lun 0): BUSY answers left, -1 for ever
    std::vector<std::pair<ULONG, int64_t>> reportLunsAt;  // target key and virtual time of every REPORT LUNS
    std::map<ULONG, std::vector<uint8_t>> reportLunsReply;  // by the target's key: the reply as it stands
    std::function<void(SCSI_UNIT_CONTROL_TYPE, PVOID)> onUnitControl;
    // On the adapter's removal it completes what it holds (with success, data and all) before
    // it answers the removal; otherwise it drops it, as a layer whose hardware is gone.
    bool completeHeldOnRemoval = false;
    // Runs once a SCSI answer's data is in place and before its completion.
    std::function<void(SCSI_REQUEST_BLOCK*)> onAnswered;
    // Sees each request as it arrives, before its unit's mode decides the answer (and may set it).
    std::function<void(SCSI_REQUEST_BLOCK*)> onStart;
};

inline Script& script() {
    static Script s;
    return s;
}

inline Unit* unitAt(UCHAR p, UCHAR t, UCHAR l) {
    auto it = script().units.find(UnitAddressKey::make(p, t, l).value());
    return it == script().units.end() ? nullptr : &it->second;
}

inline void complete(void* ext, SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = status;
    VolPortNotification(RequestComplete, ext, srb);
}

inline uint64_t be(const UCHAR* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

inline void putBe(UCHAR* p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<UCHAR>(v);
}

// Writes the unit's answer into data (the request's buffer, or where its list leads) and returns its status.
inline UCHAR answerData(SCSI_REQUEST_BLOCK* srb, Unit& u, UCHAR* data) {
    const UCHAR op = srb->Cdb[0];
    switch (op) {
    case SCSIOP_INQUIRY: {
        if ((srb->Cdb[1] & 1) != 0) {
            std::memset(data, 0, srb->DataTransferLength);
            if (srb->Cdb[2] != 0x80) return SRB_STATUS_ERROR;
            std::string serial = u.serial;
            if (serial.empty()) {
                serial = "SCR" + std::to_string(srb->PathId) + std::to_string(srb->TargetId) + std::to_string(srb->Lun);
            }
            data[1] = 0x80;
            data[3] = static_cast<UCHAR>(serial.size());
            std::memcpy(data + 4, serial.data(), std::min<size_t>(serial.size(), srb->DataTransferLength - 4));
            return SRB_STATUS_SUCCESS;
        }
        INQUIRYDATA inq{};
        inq.DeviceType = DIRECT_ACCESS_DEVICE;
        std::memcpy(inq.VendorId, u.nvme ? "NVMe    " : "SCRIPTED", 8);
        std::memcpy(inq.ProductId, "RAM UNIT        ", 16);
        std::memcpy(data, &inq, std::min<ULONG>(srb->DataTransferLength, sizeof(inq)));
        return SRB_STATUS_SUCCESS;
    }
    case SCSIOP_REPORT_LUNS: {
        script().reportLunsAt.push_back({UnitAddressKey::make(srb->PathId, srb->TargetId, 0).value(), hbxos::Machine::current()->now()});
        auto busy = script().reportLunsBusy.find(UnitAddressKey::make(srb->PathId, srb->TargetId, 0).value());
        if (busy != script().reportLunsBusy.end() && busy->second != 0) {
            if (busy->second > 0) --busy->second;
            return SRB_STATUS_BUSY;
        }
        auto scripted = script().reportLunsReply.find(UnitAddressKey::make(srb->PathId, srb->TargetId, 0).value());
        if (scripted != script().reportLunsReply.end()) {
            std::memset(data, 0, srb->DataTransferLength);
            std::memcpy(data, scripted->second.data(), std::min<size_t>(scripted->second.size(), srb->DataTransferLength));
            return SRB_STATUS_SUCCESS;
        }
        std::memset(data, 0, srb->DataTransferLength);
        unsigned n = 0;
        for (UCHAR l = 0; l < script().luns; ++l) {
            if (unitAt(srb->PathId, srb->TargetId, l) == nullptr) continue;
            data[8 + 8 * n + 1] = l;
            ++n;
        }
        putBe(data, 8 * n, 4);
        return SRB_STATUS_SUCCESS;
    }
    case SCSIOP_READ_CAPACITY16:
        std::memset(data, 0, srb->DataTransferLength);
        putBe(data, u.ram.size() / u.blockSize - 1, 8);
        putBe(data + 8, u.blockSize, 4);
        return SRB_STATUS_SUCCESS;
    case SCSIOP_READ_CAPACITY:
        putBe(data, u.ram.size() / u.blockSize - 1, 4);
        putBe(data + 4, u.blockSize, 4);
        return SRB_STATUS_SUCCESS;
    case 0xA2:  // SECURITY PROTOCOL IN
        std::memset(data, 0, srb->DataTransferLength);
        if (srb->Cdb[1] != 0x01 || u.level0.empty()) return SRB_STATUS_ERROR;
        std::memcpy(data, u.level0.data(), std::min<size_t>(u.level0.size(), srb->DataTransferLength));
        return SRB_STATUS_SUCCESS;
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16: {
        const bool sixteen = op == SCSIOP_READ16 || op == SCSIOP_WRITE16;
        const uint64_t lba = sixteen ? be(srb->Cdb + 2, 8) : be(srb->Cdb + 2, 4);
        const uint64_t blocks = sixteen ? be(srb->Cdb + 10, 4) : be(srb->Cdb + 7, 2);
        const uint64_t off = lba * u.blockSize, len = blocks * u.blockSize;
        const uint64_t recordLba = ((u.ram.size() / u.blockSize) - 4096 / u.blockSize) & ~uint64_t(15);
        const bool write = op == SCSIOP_WRITE || op == SCSIOP_WRITE16;
        if (!write && lba == recordLba && op == SCSIOP_READ16) {
            ++u.recordReads;
            if (u.unreadableRecord) return SRB_STATUS_ERROR;
            if (u.hidden) {
                // A record that names this unit and a partner that is not there.
                std::memset(data, 0, srb->DataTransferLength);
                std::memcpy(data, "VolPort", 8);
                data[8] = 4;
                std::string serial = u.serial.empty() ? "SCR" + std::to_string(srb->PathId) +
                                                            std::to_string(srb->TargetId) + std::to_string(srb->Lun)
                                                      : u.serial;
                std::memcpy(data + 12, serial.data(), std::min<size_t>(serial.size(), 40));
                std::memcpy(data + 53, "ABSENT-PARTNER", 14);
                uint32_t sum = 0;
                for (int i = 0; i < 404; ++i) sum += data[i];
                std::memcpy(data + 404, &sum, 4);
                return SRB_STATUS_SUCCESS;
            }
        }
        if (off + len > u.ram.size() || len > srb->DataTransferLength) return SRB_STATUS_ERROR;
        const std::set<uint64_t>& refused = write ? u.unwritable : u.badBlocks;
        for (auto b = refused.lower_bound(lba); b != refused.end() && *b < lba + blocks; ++b) {
            srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            return SRB_STATUS_ERROR;
        }
        if (write) {
            std::memcpy(u.ram.data() + off, data, len);
        } else {
            std::memcpy(data, u.ram.data() + off, len);
        }
        return SRB_STATUS_SUCCESS;
    }
    case SCSIOP_WRITE_LONG:
    case SCSIOP_SERVICE_ACTION_OUT16: {
        const uint64_t lba = op == SCSIOP_WRITE_LONG ? be(srb->Cdb + 2, 4) : be(srb->Cdb + 2, 8);
        u.writeLongs.push_back(lba);
        if (lba * u.blockSize + u.blockSize <= u.ram.size()) {
            std::memset(u.ram.data() + lba * u.blockSize, 0xBD, u.blockSize);  // what reading it back would give
        }
        return SRB_STATUS_SUCCESS;
    }
    case 0x42: {  // UNMAP: the blocks read back as zeros
        const uint32_t n = srb->DataTransferLength >= 8 ? static_cast<uint32_t>(be(data + 2, 2) / 16) : 0;
        for (uint32_t i = 0; i < n && 8 + 16 * (i + 1) <= srb->DataTransferLength; ++i) {
            const uint64_t lba = be(data + 8 + 16 * i, 8), blocks = be(data + 16 + 16 * i, 4);
            if ((lba + blocks) * u.blockSize > u.ram.size()) return SRB_STATUS_ERROR;
            std::memset(u.ram.data() + lba * u.blockSize, 0, blocks * u.blockSize);
        }
        return SRB_STATUS_SUCCESS;
    }
    case SCSIOP_SYNCHRONIZE_CACHE:
    case SCSIOP_SYNCHRONIZE_CACHE16:
        ++u.flushes;
        return SRB_STATUS_SUCCESS;
    case SCSIOP_REQUEST_SENSE:
        if (data != nullptr && !u.senseReply.empty()) {
            std::memcpy(data, u.senseReply.data(), std::min<size_t>(u.senseReply.size(), srb->DataTransferLength));
        }
        return SRB_STATUS_SUCCESS;
    case 0x55:
        ++u.modeSelects;
        return SRB_STATUS_SUCCESS;
    default:
        return SRB_STATUS_SUCCESS;
    }
}

inline void answerScsi(void* ext, SCSI_REQUEST_BLOCK* srb, Unit& u) {
    const UCHAR status = answerData(srb, u, static_cast<UCHAR*>(srb->DataBuffer));
    if (script().onAnswered) script().onAnswered(srb);
    complete(ext, srb, status);
}

// The list the volume port gives for its request, as the layers below ask for it.
inline const STOR_SCATTER_GATHER_LIST* listOf(void* ext, SCSI_REQUEST_BLOCK* srb) {
    volport::VolPortRequest* request = volport::VolPortRequest::of(volport::VolPort::fromLower(ext), srb);
    return request != nullptr ? request->getScatterGatherList() : nullptr;
}

inline bool overlaps(const UCHAR* a, ULONG aLength, const UCHAR* b, ULONG bLength) {
    return a != nullptr && b != nullptr && aLength != 0 && bLength != 0 && a < b + bLength && b < a + aLength;
}

inline void hold(void* ext, SCSI_REQUEST_BLOCK* srb) {
    script().held.push_back(srb);
    const bool data = srb->DataBuffer != nullptr && srb->DataTransferLength != 0;
    script().holdings[srb] = {static_cast<const UCHAR*>(srb->DataBuffer), srb->DataTransferLength,
                              data ? listOf(ext, srb) : nullptr};
}

// A request the lower layer takes must own what it carries: nothing a held request still owns.
inline void checkAgainstHeld(void* ext, SCSI_REQUEST_BLOCK* srb) {
    Script& s = script();
    if (std::find(s.held.begin(), s.held.end(), srb) != s.held.end()) {
        ++s.resentWhileHeld;
        return;
    }
    if (s.holdings.empty() || srb->DataBuffer == nullptr || srb->DataTransferLength == 0) return;
    const auto* data = static_cast<const UCHAR*>(srb->DataBuffer);
    const STOR_SCATTER_GATHER_LIST* list = listOf(ext, srb);
    for (const auto& [other, h] : s.holdings) {
        if (overlaps(data, srb->DataTransferLength, h.data, h.length) || (list != nullptr && list == h.list)) {
            ++s.sharedWithHeld;
        }
    }
}

// Completes a held request late, as the layers below do. A successful one moves its data: a
// read's lands through the list the volume port gives for it now (as a child copies its bounce
// buffer back at completion), or in its buffer when it gives none.
inline void completeHeld(void* ext, SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    Script& s = script();
    s.held.erase(std::find(s.held.begin(), s.held.end(), srb));
    s.holdings.erase(srb);
    Unit* u = unitAt(srb->PathId, srb->TargetId, srb->Lun);
    const bool moves = status == SRB_STATUS_SUCCESS && srb->Function == SRB_FUNCTION_EXECUTE_SCSI && u != nullptr &&
                       srb->DataTransferLength != 0;
    if (moves && (srb->SrbFlags & SRB_FLAGS_DATA_IN) != 0) {
        std::vector<UCHAR> answer(srb->DataTransferLength);
        status = answerData(srb, *u, answer.data());
        const STOR_SCATTER_GATHER_LIST* list = listOf(ext, srb);
        if (list == nullptr) {
            std::memcpy(srb->DataBuffer, answer.data(), answer.size());
        } else {
            size_t at = 0;
            for (ULONG i = 0; i < list->NumberOfElements && at < answer.size(); ++i) {
                const size_t n = std::min<size_t>(list->List[i].Length, answer.size() - at);
                std::memcpy(reinterpret_cast<void*>(list->List[i].Reserved), answer.data() + at, n);
                at += n;
            }
        }
    } else if (moves) {
        status = answerData(srb, *u, static_cast<UCHAR*>(srb->DataBuffer));
    }
    complete(ext, srb, status);
}

inline BOOLEAN startIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    Script& s = script();
    s.calls.push_back({srb->Function, srb->Cdb[0], srb->PathId, srb->TargetId, srb->Lun, srb,
                       srb->Function == SRB_FUNCTION_EXECUTE_SCSI ? getCdbLogicalBlockAddress(srb) : 0,
                       srb->Function == SRB_FUNCTION_EXECUTE_SCSI ? getCdbTransferLength(srb) : 0, srb->Cdb[1]});
    checkAgainstHeld(ext, srb);
    if (s.onStart) s.onStart(srb);
    Unit* u = unitAt(srb->PathId, srb->TargetId, srb->Lun);
    switch (srb->Function) {
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
    case SRB_FUNCTION_RESET_DEVICE: {
        UCHAR answer = srb->Function == SRB_FUNCTION_RESET_DEVICE ? s.targetResetAnswer : s.lunResetAnswer;
        if (!s.resetAnswers.empty()) {
            answer = s.resetAnswers.front();
            s.resetAnswers.erase(s.resetAnswers.begin());
        }
        if (answer == kHold) {
            hold(ext, srb);
        } else {
            complete(ext, srb, answer);
        }
        return 1;
    }
    case SRB_FUNCTION_EXECUTE_SCSI:
        break;
    case SRB_FUNCTION_IO_CONTROL:
        if (u != nullptr && u->nvme && srb->DataTransferLength >= 28 + 4096) {
            auto* bytes = static_cast<UCHAR*>(srb->DataBuffer);
            if (std::memcmp(bytes + 4, "TavixNvm", 8) == 0) {
                if (!u->identifyController.empty()) {
                    std::memcpy(bytes + 28, u->identifyController.data(), std::min<size_t>(u->identifyController.size(), 4096));
                }
                bytes[28 + 256] |= 1;  // OACS bit 0: security send and receive
            }
        }
        if (u != nullptr && u->nvme && srb->DataTransferLength >= 36) {
            auto* bytes = static_cast<UCHAR*>(srb->DataBuffer);
            ULONG code;
            std::memcpy(&code, bytes + 16, 4);
            if (std::memcmp(bytes + 4, "TavixRmp", 8) == 0 && code == 0x80000D04) {
                std::memcpy(bytes + 28, &u->pciVendor, 2);
                std::memcpy(bytes + 30, &u->pciDevice, 2);
                std::memcpy(bytes + 32, &u->pciSecond, 2);
            }
        }
        complete(ext, srb, SRB_STATUS_SUCCESS);
        return 1;
    default:
        if (s.completeHeldOnRemoval && isAdapterRemovalRequest(srb)) {
            const std::vector<SCSI_REQUEST_BLOCK*> held = s.held;
            for (SCSI_REQUEST_BLOCK* h : held) {
                if (Unit* hu = unitAt(h->PathId, h->TargetId, h->Lun)) hu->mode = Mode::Ram;
                completeHeld(ext, h, SRB_STATUS_SUCCESS);
            }
        }
        complete(ext, srb, SRB_STATUS_SUCCESS);
        return 1;
    }
    if (srb->Cdb[0] == SCSIOP_REPORT_LUNS && srb->Lun == 0) {
        // REPORT LUNS is answered from the script, never from the unit: a target without a
        // unit at lun 0 needs no unit (and no megabyte of RAM) of its own for every scan.
        static Unit none;
        answerScsi(ext, srb, u != nullptr ? *u : none);
        return 1;
    }
    if (u == nullptr) {
        complete(ext, srb, SRB_STATUS_SELECTION_TIMEOUT);
        return 1;
    }
    switch (u->mode) {
    case Mode::Busy:
        complete(ext, srb, SRB_STATUS_BUSY);
        return 1;
    case Mode::NotPowered:
        complete(ext, srb, SRB_STATUS_NOT_POWERED);
        return 1;
    case Mode::Never:
        hold(ext, srb);
        return 1;
    case Mode::Ram:
        answerScsi(ext, srb, *u);
        return 1;
    }
    return 1;
}

inline BOOLEAN passive(PVOID) {
    script().passiveRan = true;
    return 1;
}

inline BOOLEAN initialize(PVOID ext) {
    BOOLEAN enabled = 0;
    VolPortNotification(EnablePassiveInitialization, ext, passive, &enabled);
    return 1;
}

inline ULONG findAdapter(PVOID ext, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    script().lowerExtension = ext;
    config->NumberOfBuses = script().buses;
    config->MaximumNumberOfTargets = script().targets;
    config->MaximumNumberOfLogicalUnits = script().luns;
    config->SrbExtensionSize = script().srbExtensionSize;
    return SP_RETURN_FOUND;
}

inline BOOLEAN buildIo(PVOID, SCSI_REQUEST_BLOCK*) { return 1; }
inline BOOLEAN resetBus(PVOID, ULONG) {
    script().busResets++;
    return 1;
}
inline SCSI_UNIT_CONTROL_STATUS unitControl(PVOID, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    script().unitControls++;
    if (script().onUnitControl) script().onUnitControl(type, parameters);
    return ScsiUnitControlSuccess;
}
inline SCSI_ADAPTER_CONTROL_STATUS adapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
    if (type == ScsiQuerySupportedControlTypes) {
        auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
        for (ULONG i = 0; i < list->MaxControlType; ++i) list->SupportedTypeList[i] = i <= ScsiRestartAdapter;
    }
    return ScsiAdapterControlSuccess;
}

inline NTSTATUS driverEntry(void*, UNICODE_STRING*, StagedLowerLayer* staged) {
    Script& s = script();
    HW_INITIALIZATION_DATA& t = staged->tmpl;
    t.HwInitializationDataSize = s.templateSize;
    t.DeviceExtensionSize = 512;
    t.MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;  // as the RAID port layer registers
    t.SrbExtensionSize = s.srbExtensionSize;
    t.HwFindAdapter = findAdapter;
    t.HwInitialize = initialize;
    t.HwStartIo = startIo;
    t.HwBuildIo = buildIo;
    t.HwResetBus = resetBus;
    t.HwAdapterControl = adapterControl;
    if (s.withUnitControl && s.templateSize == sizeof(HW_INITIALIZATION_DATA)) t.HwUnitControl = unitControl;
    staged->osBuildNumber = s.osBuildNumber;
    return STATUS_SUCCESS;
}

}  // namespace scripted
