// A hybrid module's NVMe functions as the transport's thermal steps meet
// them: a hook on the scripted child that answers the private I/O controls
// the way the NVMe child does (its wire format, counted from the header):
// "PROTOCOL" identify (the Identify Controller data at 76), "TavixNvm"
// 0xE0003814 (operation at 28; the drive's TMT2 at 32 and TMT1 at 36, in
// degrees C), 0xF0000010 (log id 28, namespace 32, length 36, data from 40),
// 0xF0000014 (a named-event registration with a driver callback),
// 0xFFFF3BB8 (partner flags at 28 and 29) and "SETTEMPT" (selector word 28,
// temperature 30 as a signed 16-bit degrees C value, kind 32: 1 over, else
// under). Everything each function was sent is kept.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "nt/miniport.h"
#include "platform/AddressMap.h"
#include "transport_scan/ScanChild.h"

namespace thermaltest {

struct Programmed {
    USHORT selectorWord;
    int16_t temperature;
    UCHAR kind;
    bool operator==(const Programmed& o) const {
        return selectorWord == o.selectorWord && temperature == o.temperature && kind == o.kind;
    }
};

struct ModuleFunction {
    // Identify Controller data
    USHORT warningKelvin = 348;   // 75 C
    USHORT criticalKelvin = 358;  // 85 C
    UCHAR vendorByte3335 = 0x0E;  // both module flags and thermal management
    // host-controlled thermal management thresholds, degrees C
    ULONG tmt1 = 70;
    ULONG tmt2 = 80;
    USHORT compositeKelvin = 300;
    bool failGet = false;
    bool failSet = false;
    bool failLog = false;
    // what arrived
    std::vector<std::pair<ULONG, ULONG>> sets;  // {offset 32, offset 36}
    ULONG gets = 0;
    ULONG logReads = 0;
    std::vector<std::pair<UCHAR, UCHAR>> partnerFlags;  // {byte 28, byte 29}
    std::vector<Programmed> programmed;
    std::string eventName;
    uint64_t eventMask = 0;
    void (*callback)(void*) = nullptr;
    void* callbackContext = nullptr;
    ULONG registrations = 0;
};

class ThermalChild {
public:
    ThermalChild() {
        scantest::script().hook = [this](SCSI_REQUEST_BLOCK* srb) { return answer(srb); };
    }
    ModuleFunction& at(UCHAR p, UCHAR t, UCHAR l) { return functions_[UnitAddressKey::make(p, t, l).value()]; }
    // Every function's control codes in the order they arrived, with the address.
    struct Arrival {
        UnitAddressKey at;
        ULONG code;  // SETTEMPT: 0x002DD200
    };
    std::vector<Arrival> arrivals;

private:
    std::optional<UCHAR> answer(SCSI_REQUEST_BLOCK* srb) {
        if (srb->Function != SRB_FUNCTION_IO_CONTROL || srb->DataBuffer == nullptr ||
            srb->DataTransferLength < sizeof(SRB_IO_CONTROL)) {
            return std::nullopt;
        }
        auto* b = static_cast<UCHAR*>(srb->DataBuffer);
        auto* h = static_cast<SRB_IO_CONTROL*>(srb->DataBuffer);
        const auto key = UnitAddressKey::make(srb->PathId, srb->TargetId, srb->Lun);
        auto it = functions_.find(key.value());
        if (it == functions_.end()) return std::nullopt;
        ModuleFunction& f = it->second;
        const ULONG n = srb->DataTransferLength;
        auto fits = [&](ULONG payload) { return n >= 28 + payload && h->Length >= payload; };
        if (std::memcmp(h->Signature, "PROTOCOL", 8) == 0) {
            if (n < 76 + 4096) return SRB_STATUS_SUCCESS;
            UCHAR* id = b + 76;
            std::memset(id, 0, 4096);
            std::memcpy(id + 24, "HYBRID MODULE", 13);
            std::memcpy(id + 266, &f.warningKelvin, 2);
            std::memcpy(id + 268, &f.criticalKelvin, 2);
            id[322] = 1;
            id[3335] = f.vendorByte3335;
            return SRB_STATUS_SUCCESS;
        }
        if (std::memcmp(h->Signature, "SETTEMPT", 8) == 0) {
            arrivals.push_back({key, 0x002DD200});
            if (!fits(6)) return SRB_STATUS_INVALID_REQUEST;
            Programmed p{};
            std::memcpy(&p.selectorWord, b + 28, 2);
            std::memcpy(&p.temperature, b + 30, 2);
            p.kind = b[32];
            if (p.kind == 0 && p.selectorWord == 0) return SRB_STATUS_INVALID_REQUEST;
            f.programmed.push_back(p);
            return SRB_STATUS_SUCCESS;
        }
        if (std::memcmp(h->Signature, "TavixNvm", 8) != 0) return std::nullopt;
        arrivals.push_back({key, h->ControlCode});
        switch (h->ControlCode) {
        case 0xE0003814: {
            if (!fits(12)) return SRB_STATUS_INVALID_REQUEST;
            ULONG op, first, second;
            std::memcpy(&op, b + 28, 4);
            std::memcpy(&first, b + 32, 4);
            std::memcpy(&second, b + 36, 4);
            if (op == 1) {
                f.sets.push_back({first, second});
                if (f.failSet) return SRB_STATUS_ERROR;
                f.tmt2 = first;
                f.tmt1 = second;
                return SRB_STATUS_SUCCESS;
            }
            if (op != 0) return SRB_STATUS_ERROR;
            ++f.gets;
            if (f.failGet) return SRB_STATUS_INVALID_REQUEST;
            std::memcpy(b + 32, &f.tmt2, 4);
            std::memcpy(b + 36, &f.tmt1, 4);
            return SRB_STATUS_SUCCESS;
        }
        case 0xF0000010: {
            ++f.logReads;
            if (!fits(524)) return SRB_STATUS_INVALID_REQUEST;
            ULONG length;
            std::memcpy(&length, b + 36, 4);
            if (b[28] != 2 || length > 512 || f.failLog) return SRB_STATUS_INVALID_REQUEST;
            std::memset(b + 40, 0, length);
            std::memcpy(b + 41, &f.compositeKelvin, 2);
            return SRB_STATUS_SUCCESS;
        }
        case 0xF0000014: {
            if (!fits(64)) return SRB_STATUS_INVALID_REQUEST;
            f.eventName.assign(reinterpret_cast<const char*>(b + 32), strnlen(reinterpret_cast<const char*>(b + 32), 32));
            std::memcpy(&f.eventMask, b + 72, 8);
            std::memcpy(&f.callback, b + 80, 8);
            std::memcpy(&f.callbackContext, b + 88, 8);
            ++f.registrations;
            return SRB_STATUS_SUCCESS;
        }
        case 0xFFFF3BB8:
            if (!fits(2)) return SRB_STATUS_INVALID_REQUEST;
            f.partnerFlags.push_back({b[28], b[29]});
            return SRB_STATUS_SUCCESS;
        default:
            return SRB_STATUS_INVALID_REQUEST;
        }
    }

    std::map<ULONG, ModuleFunction> functions_;
};

}  // namespace thermaltest
