// A scripted lower miniport standing where the remapping bus driver sits
// under the transport. Each unit address has its own script: whether it is
// there at all (else selection time-out), its SCSI identity (INQUIRY, VPD
// pages, capacity, ATA IDENTIFY data), a RAM medium for reads and writes, a
// queue of faults for its next commands (BUSY, TASK SET FULL, UNIT
// ATTENTION, any status and sense), a handler for private I/O controls, and
// how it completes: inline in start-I/O, inside build-I/O, later from a DPC
// on a chosen processor, or never. A disk can be swapped for another between
// scans by changing its serial (and whatever else) in the script.
//
// Completions go where the bus driver's notification would send them: the
// fixture sets `complete` (usually Transport::completeChildSrb).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nt/miniport.h"
#include "nt/scsi.h"
#include "nt/srb.h"
#include "os/kernel/Machine.h"

namespace scriptedchild {

// OnInterrupt: answered when the layer above polls the child's interrupt
// routine (the crash-dump instance has no DPCs).
enum class Completion { Inline, InBuildIo, Later, Never, OnInterrupt };

// One scripted answer to the unit's next command.
struct Fault {
    // Plain status without the autosense bit. applyFault ORs SRB_STATUS_AUTOSENSE_VALID in when
    // autosense is set, so the bit is not stored here.
    UCHAR srbStatus = SRB_STATUS_ERROR;
    UCHAR scsiStatus = SCSISTAT_CHECK_CONDITION;
    UCHAR senseKey = 0;
    UCHAR asc = 0;
    UCHAR ascq = 0;
    bool autosense = true;
    // Changes the reported sense length, not the bytes written. applyFault still copies up to 18
    // bytes and then reports the smaller of this and the SRB's buffer length.
    ULONG senseBytes = 18;  // what the child reports as filled

    // These helpers initialize Fault by position: SRB status, SCSI status, key, ASC, ASCQ,
    // autosense, sense length. Reordering the fields would silently change what each helper means.
    static Fault busy() { return {SRB_STATUS_BUSY, 0, 0, 0, 0, false, 0}; }
    static Fault taskSetFull() { return {SRB_STATUS_ERROR, 0x28, 0, 0, 0, false, 0}; }
    static Fault unitAttention() { return {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION, 0x06, 0x29, 0x00, true, 18}; }
    static Fault becomingReady() { return {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION, 0x02, 0x04, 0x01, true, 18}; }
    static Fault mediumError() { return {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION, 0x03, 0x11, 0x00, true, 18}; }
    static Fault status(UCHAR srbStatus) { return {srbStatus, 0, 0, 0, 0, false, 0}; }
};

struct Unit {
    // False gives the same selection time-out as an address with no entry, but keeps the rest of
    // the script for when the unit comes back.
    bool present = true;
    Completion completion = Completion::Later;
    Completion resetCompletion = Completion::Later;  // RESET_LOGICAL_UNIT / RESET_DEVICE
    // Used by Later completions alone. The default 1000 units are 100 microseconds, after which
    // the completion DPC is queued.
    int64_t latency = 1000;  // 100 ns units
    unsigned processor = 1;  // the completion DPC's processor
    // SRB_FUNCTION_EXECUTE_SCSI requests take from this queue. Resets, I/O controls and commands
    // that custom handled leave it untouched.
    std::deque<Fault> faults;  // answers to the next commands, then the normal answer
    // Takes effect once a single fault is left: with two queued, the first is answered once and
    // the second then repeats.
    bool faultForever = false;  // the last fault repeats
    UCHAR deviceType = 0;
    bool removable = false;
    std::string vendor = "ATA     ";
    std::string product = "Scripted Disk";
    std::string revision = "1.0";
    std::string serial = "SCRIPTED0001";
    uint64_t blocks = 2048;
    uint32_t blockBytes = 512;
    std::vector<UCHAR> luns{0};  // REPORT LUNS of the target (answered at LUN 0)
    std::vector<uint8_t> ram;    // medium, grown on first write
    // Private I/O controls: fills the reply and returns the SRB status.
    std::function<UCHAR(SCSI_REQUEST_BLOCK*)> ioctl;
    // Answers any command first; true when it did (and set the SRB status).
    std::function<bool(SCSI_REQUEST_BLOCK*)> custom;
};

// The fields are copied when the SRB arrives, so the log stays readable after the SRB has been
// completed and reused. Compare srb as an identity rather than reading through it later.
struct Started {
    UCHAR function;
    UCHAR cdb0;
    UCHAR path, target, lun;
    int64_t time;
    SCSI_REQUEST_BLOCK* srb;
};

struct Script {
    UCHAR buses = 1;
    UCHAR targets = 8;
    UCHAR luns = 8;
    ULONG findResult = SP_RETURN_FOUND;
    ULONG configLength = sizeof(PORT_CONFIGURATION_INFORMATION);
    ULONG breaks = 33;
    ULONG maximumTransfer = 0x20000;
    // Keyed by key(). A std::map keeps references returned by unit() valid while further units are
    // added.
    std::map<ULONG, Unit> units;
    std::function<void(SCSI_REQUEST_BLOCK*)> complete;
    void* extension = nullptr;
    int findCalls = 0;
    int buildCalls = 0;
    std::vector<Started> started;          // every SRB that reached start-I/O
    std::vector<SCSI_REQUEST_BLOCK*> held;  // never completed
    std::vector<SCSI_REQUEST_BLOCK*> atInterrupt;  // answered at the next interrupt poll
    int interrupts = 0;
    std::vector<std::pair<ULONG, PVOID>> unitControls;
};

// The miniport callbacks here find their state through this one object. A static local of an
// inline function is shared by all source files that include the header, so settings made in one
// test remain until something resets them.
inline Script& script() {
    static Script s;
    return s;
}

// Path in bits 0 to 7, target in bits 8 to 15, LUN in bits 16 to 23. Address 1:2:1 becomes
// 0x10201.
inline ULONG key(UCHAR p, UCHAR t, UCHAR l) { return p | (t << 8) | (l << 16); }
// Creates the entry when it is missing, and a default Unit is present. Merely calling this
// therefore puts a disk at the address; use findUnit to look without adding one.
inline Unit& unit(UCHAR p, UCHAR t, UCHAR l) { return script().units[key(p, t, l)]; }
inline Unit* findUnit(UCHAR p, UCHAR t, UCHAR l) {
    auto it = script().units.find(key(p, t, l));
    return it == script().units.end() ? nullptr : &it->second;
}

// A negative cdb0 matches on the function alone; otherwise the first CDB byte must match too.
inline size_t countStarted(UCHAR function, int cdb0 = -1) {
    size_t n = 0;
    for (const Started& s : script().started) {
        if (s.function == function && (cdb0 < 0 || s.cdb0 == cdb0)) ++n;
    }
    return n;
}

namespace detail {

// Copies the shorter of the caller's buffer and the reply, and reports that length with success.
// For a 96-byte INQUIRY reply, a 36-byte request gets 36 bytes and a 255-byte request gets 96.
inline void put(SCSI_REQUEST_BLOCK* srb, const std::vector<uint8_t>& bytes) {
    const ULONG n = std::min<ULONG>(srb->DataTransferLength, static_cast<ULONG>(bytes.size()));
    if (srb->DataBuffer != nullptr && n != 0) std::memcpy(srb->DataBuffer, bytes.data(), n);
    srb->DataTransferLength = n;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
}

// Pads with blanks and cuts what exceeds width. The caller must already have sized out to hold at
// + width bytes.
inline void text(std::vector<uint8_t>& out, size_t at, const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i) out[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

inline void be32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline void be64(std::vector<uint8_t>& out, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// ATA strings hold two characters per word with the first in the high byte, hence the i ^ 1. For
// word 10, the first character lands in byte 21 and the second in byte 20.
inline void ataString(std::vector<uint8_t>& out, size_t word, const std::string& s, size_t words) {
    for (size_t i = 0; i < words * 2; ++i) {
        const char c = i < s.size() ? s[i] : ' ';
        out[word * 2 + (i ^ 1)] = static_cast<uint8_t>(c);
    }
}

inline void illegal(SCSI_REQUEST_BLOCK* srb) {
    srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    auto* sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
    // Byte 13 is the last of the fourteen cleared here, so a shorter sense buffer is left as it
    // was.
    if (sense != nullptr && srb->SenseInfoBufferLength >= 14) {
        std::memset(sense, 0, 14);
        sense[0] = 0x70;
        sense[2] = 0x05;
        // Additional length counts from byte 8, so 10 describes 18 bytes of fixed-format sense in
        // total.
        sense[7] = 10;
        sense[12] = 0x20;
        srb->SenseInfoBufferLength = 18 < srb->SenseInfoBufferLength ? 18 : srb->SenseInfoBufferLength;
    }
    srb->DataTransferLength = 0;
}

inline void applyFault(SCSI_REQUEST_BLOCK* srb, const Fault& f) {
    srb->SrbStatus = static_cast<UCHAR>(f.srbStatus | (f.autosense ? SRB_STATUS_AUTOSENSE_VALID : 0));
    srb->ScsiStatus = f.scsiStatus;
    auto* sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
    // Without autosense the caller's sense buffer and its length stay untouched, so the layer
    // above sees the status alone.
    if (f.autosense && sense != nullptr && srb->SenseInfoBufferLength != 0) {
        const ULONG n = std::min<ULONG>(srb->SenseInfoBufferLength, 18);
        std::memset(sense, 0, n);
        UCHAR full[18] = {0x70, 0, f.senseKey, 0, 0, 0, 0, 10, 0, 0, 0, 0, f.asc, f.ascq, 0, 0, 0, 0};
        std::memcpy(sense, full, n);
        // With a 32-byte buffer and senseBytes of 8, 18 bytes are written but 8 are reported,
        // which lets a test present truncated sense.
        srb->SenseInfoBufferLength = static_cast<UCHAR>(std::min<ULONG>(f.senseBytes, srb->SenseInfoBufferLength));
    }
    srb->DataTransferLength = 0;
}

inline void answerScsi(Unit& u, SCSI_REQUEST_BLOCK* srb) {
    const UCHAR* cdb = srb->Cdb;
    switch (cdb[0]) {
        case SCSIOP_TEST_UNIT_READY:
        case SCSIOP_START_STOP_UNIT:
        case SCSIOP_SYNCHRONIZE_CACHE:
        case 0x15:  // MODE SELECT(6)
        case 0x55:  // MODE SELECT(10)
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            srb->DataTransferLength = 0;
            return;
        case SCSIOP_INQUIRY: {
            std::vector<uint8_t> d(96, 0);
            // The EVPD bit separates the standard INQUIRY data from the vital product data pages
            // built below.
            if ((cdb[1] & 1) == 0) {
                d[0] = u.deviceType;
                d[1] = u.removable ? 0x80 : 0;
                d[2] = 6;
                // Additional length counts the bytes after byte 4: 96 - 5 = 91.
                d[4] = 91;
                text(d, 8, u.vendor, 8);
                text(d, 16, u.product, 16);
                text(d, 32, u.revision, 4);
                // Bytes 36 to 43 read "ATA" when the vendor starts with it, and are blank
                // otherwise.
                text(d, 36, u.vendor.rfind("ATA", 0) == 0 ? "ATA" : "", 8);
                put(srb, d);
                return;
            }
            d.assign(64, 0);
            // The requested page code is echoed. A page other than 0x80 and 0xB1 still succeeds,
            // with a page length of zero.
            d[1] = cdb[2];
            if (cdb[2] == 0x80) {
                d[3] = static_cast<uint8_t>(u.serial.size());
                text(d, 4, u.serial, u.serial.size());
            } else if (cdb[2] == 0xB1) {
                // The page length leaves out the four header bytes: 64 - 4 = 60.
                d[3] = 0x3C;
                d[5] = 1;  // non-rotating
            }
            put(srb, d);
            return;
        }
        case SCSIOP_READ_CAPACITY: {
            std::vector<uint8_t> d(8, 0);
            // The reply carries the last block address, not the count: 2048 blocks give 2047. A
            // larger disk is clamped to 0xFFFFFFFF, which tells the caller to use READ
            // CAPACITY(16).
            be32(d, 0, static_cast<uint32_t>(std::min<uint64_t>(u.blocks - 1, 0xFFFFFFFFu)));
            be32(d, 4, u.blockBytes);
            put(srb, d);
            return;
        }
        case 0x9E: {  // READ CAPACITY(16)
            std::vector<uint8_t> d(32, 0);
            be64(d, 0, u.blocks - 1);
            be32(d, 8, u.blockBytes);
            put(srb, d);
            return;
        }
        case SCSIOP_REPORT_LUNS: {
            std::vector<uint8_t> d(8 + 8 * u.luns.size(), 0);
            // The list length excludes the 8-byte header. Two LUNs give a 24-byte reply with a
            // length of 16, and their numbers sit in bytes 9 and 17.
            be32(d, 0, static_cast<uint32_t>(8 * u.luns.size()));
            for (size_t i = 0; i < u.luns.size(); ++i) d[8 + 8 * i + 1] = u.luns[i];
            put(srb, d);
            return;
        }
        case 0x85: {  // ATA PASS-THROUGH(16)
            // Byte 14 of this CDB is the ATA command, and 0xEC is IDENTIFY DEVICE. Other ATA
            // commands succeed without data.
            if (cdb[14] == 0xEC) {
                std::vector<uint8_t> d(512, 0);
                // The serial fills words 10 to 19, the firmware revision words 23 to 26 and the
                // model words 27 to 46. Longer script strings are cut to 20, 8 and 40 characters.
                ataString(d, 10, u.serial, 10);
                ataString(d, 23, u.revision, 4);
                ataString(d, 27, u.product, 20);
                put(srb, d);
                return;
            }
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            srb->DataTransferLength = 0;
            return;
        }
        case SCSIOP_READ:
        case SCSIOP_WRITE:
        case SCSIOP_READ16:
        case SCSIOP_WRITE16: {
            const bool sixteen = cdb[0] == SCSIOP_READ16 || cdb[0] == SCSIOP_WRITE16;
            uint64_t lba = 0;
            uint32_t count = 0;
            if (sixteen) {
                for (int i = 2; i < 10; ++i) lba = lba << 8 | cdb[i];
                for (int i = 10; i < 14; ++i) count = count << 8 | cdb[i];
            } else {
                for (int i = 2; i < 6; ++i) lba = lba << 8 | cdb[i];
                count = static_cast<uint32_t>(cdb[7] << 8 | cdb[8]);
            }
            // Widened before the multiplication, because a 16-byte CDB carries a 32-bit block
            // count whose byte size may not fit in 32 bits.
            const uint64_t bytes = static_cast<uint64_t>(count) * u.blockBytes;
            // Checked before the medium is touched. With 2048 blocks, one block at 2047 passes and
            // two are refused, as is a transfer larger than the SRB's buffer length.
            if (lba + count > u.blocks || bytes > srb->DataTransferLength) {
                illegal(srb);
                return;
            }
            const uint64_t at = lba * u.blockBytes;
            // Grown ahead of both directions, so the copy stays inside the vector and reading
            // blocks that were never written returns zeros.
            if (u.ram.size() < at + bytes) u.ram.resize(at + bytes, 0);
            const bool write = cdb[0] == SCSIOP_WRITE || cdb[0] == SCSIOP_WRITE16;
            if (write) {
                std::memcpy(u.ram.data() + at, srb->DataBuffer, bytes);
            } else {
                std::memcpy(srb->DataBuffer, u.ram.data() + at, bytes);
            }
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return;
        }
        default:
            illegal(srb);
            return;
    }
}

// The unit's answer, written into the SRB.
inline void answer(SCSI_REQUEST_BLOCK* srb) {
    Unit* u = findUnit(srb->PathId, srb->TargetId, srb->Lun);
    // Power and PnP requests may address the adapter rather than a unit, so they succeed even
    // where no unit is scripted.
    const bool adapterLevel = srb->Function == SRB_FUNCTION_POWER || srb->Function == SRB_FUNCTION_PNP;
    if (u == nullptr && !adapterLevel) {
        srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        return;
    }
    if (u != nullptr && !u->present) {
        srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        return;
    }
    // Runs ahead of the fault queue. When custom returns false, the request goes on to the faults
    // and then to the normal answer.
    if (u != nullptr && u->custom && u->custom(srb)) return;
    if (u != nullptr && !u->faults.empty() && srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        applyFault(srb, u->faults.front());
        if (!(u->faultForever && u->faults.size() == 1)) u->faults.pop_front();
        return;
    }
    switch (srb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
            // u cannot be null here: without a unit, nothing but power and PnP requests gets past
            // the first check.
            answerScsi(*u, srb);
            return;
        case SRB_FUNCTION_IO_CONTROL:
            srb->SrbStatus = u != nullptr && u->ioctl ? u->ioctl(srb) : SRB_STATUS_INVALID_REQUEST;
            return;
        default:
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return;
    }
}

inline Completion completionOf(SCSI_REQUEST_BLOCK* srb, Unit** where) {
    Unit* u = findUnit(srb->PathId, srb->TargetId, srb->Lun);
    *where = u;
    // An address with no script still completes from a DPC, carrying the selection time-out that
    // answer writes.
    if (u == nullptr) return Completion::Later;
    const bool reset = srb->Function == SRB_FUNCTION_RESET_DEVICE || srb->Function == SRB_FUNCTION_RESET_LOGICAL_UNIT;
    return reset ? u->resetCompletion : u->completion;
}

inline void deliver(SCSI_REQUEST_BLOCK* srb) {
    if (script().complete) script().complete(srb);
}

}  // namespace detail

// The configuration is filled in even when findResult is a failure, so a test can see what the
// transport does with counts from a failed call.
inline ULONG findAdapter(PVOID ext, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again) {
    Script& s = script();
    ++s.findCalls;
    s.extension = ext;
    config->NumberOfBuses = s.buses;
    config->MaximumNumberOfTargets = s.targets;
    config->MaximumNumberOfLogicalUnits = s.luns;
    config->NumberOfPhysicalBreaks = s.breaks;
    config->MaximumTransferLength = s.maximumTransfer;
    config->Length = s.configLength;
    if (again != nullptr) *again = 0;
    return s.findResult;
}

inline BOOLEAN buildIo(PVOID, SCSI_REQUEST_BLOCK* srb) {
    ++script().buildCalls;
    Unit* u = nullptr;
    if (detail::completionOf(srb, &u) == Completion::InBuildIo) {
        detail::answer(srb);
        detail::deliver(srb);
        return 1;
    }
    return 1;
}

inline BOOLEAN startIo(PVOID, SCSI_REQUEST_BLOCK* srb) {
    Script& s = script();
    hbxos::Machine* m = hbxos::Machine::current();
    // Logged before the SRB is answered or delivered, since a delivery may start further commands
    // and re-enter this function.
    s.started.push_back({srb->Function, srb->Cdb[0], srb->PathId, srb->TargetId, srb->Lun, m != nullptr ? m->now() : 0, srb});
    Unit* u = nullptr;
    const Completion how = detail::completionOf(srb, &u);
    switch (how) {
        case Completion::Never:
            // The SRB gets no answer and its status is not written. It is kept here so that a test
            // can find it again.
            s.held.push_back(srb);
            return 1;
        case Completion::OnInterrupt:
            detail::answer(srb);
            s.atInterrupt.push_back(srb);
            return 1;
        case Completion::Inline:
        case Completion::InBuildIo:
            detail::answer(srb);
            detail::deliver(srb);
            return 1;
        case Completion::Later: {
            // The answer is fixed now and merely delivered later. Faults are consumed and the
            // medium changes in start order, and edits to the script during the latency do not
            // affect this request.
            detail::answer(srb);
            const int64_t latency = u != nullptr ? u->latency : 1000;
            const unsigned cpu = u != nullptr ? u->processor : 0;
            // Two stages, like hardware: the event fires after the latency, then a DPC on the
            // chosen processor delivers. The SRB is captured by pointer and must stay valid until
            // that DPC has run.
            m->scheduleHardwareEvent(m->now() + latency, [m, cpu, srb] { m->queueDpc(cpu, [srb] { detail::deliver(srb); }); });
            return 1;
        }
    }
    return 1;
}

inline BOOLEAN interrupt(PVOID) {
    Script& s = script();
    ++s.interrupts;
    std::vector<SCSI_REQUEST_BLOCK*> due;
    // The list is emptied before delivery because a completion may start new requests that queue
    // here again. Those wait for the next poll instead of changing the list being walked.
    due.swap(s.atInterrupt);
    for (SCSI_REQUEST_BLOCK* srb : due) detail::deliver(srb);
    return due.empty() ? 0 : 1;
}

inline SCSI_UNIT_CONTROL_STATUS unitControl(PVOID, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    // Records the parameter pointer, not what it points to.
    script().unitControls.push_back({static_cast<ULONG>(type), parameters});
    return ScsiUnitControlSuccess;
}

// The registration template the transport keeps of the layer below.
inline HW_INITIALIZATION_DATA templateData(ULONG deviceExtensionSize = 256, ULONG srbExtensionSize = 48) {
    HW_INITIALIZATION_DATA t;
    // Callbacks that are not set below stay null.
    std::memset(&t, 0, sizeof(t));
    t.HwInitializationDataSize = sizeof(t);
    t.HwFindAdapter = &findAdapter;
    t.HwBuildIo = &buildIo;
    t.HwStartIo = &startIo;
    t.HwInterrupt = &interrupt;
    t.HwUnitControl = &unitControl;
    t.DeviceExtensionSize = deviceExtensionSize;
    t.SrbExtensionSize = srbExtensionSize;
    return t;
}

}  // namespace scriptedchild
