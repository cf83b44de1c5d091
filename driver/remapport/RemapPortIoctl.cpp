// The bus driver's own management requests: "TavixRmp" (which children are
// there and what they are, where their functions sit, their configuration
// spaces, the controller's message affinities, link-rate management state and
// level), "TOPOLOGY" (one child's report, or one merged over all) and the three
// CSMI SAS requests the AHCI children need routed by phy.
//
// Every length and count in these buffers comes from an application: each is
// checked against what the buffer really holds before it is used.
#include "nt/scsi.h"
#include "platform/DriverGlobals.h"
#include "platform/TopologyReport.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"
#include "remapport/LinkRate.h"
#include "remapport/RemapPort.h"

namespace {
constexpr GUID kTraceGuid = {0x6a1c2f40, 0x5b1e, 0x4c8d, {0x9e, 0x21, 0x10, 0x4f, 0x7a, 0x3c, 0x55, 0x09}};
constexpr ULONG kTopologyTag = makePoolTag("topo");

// The payload follows a 28-byte header: signature at byte 4, control code at 16, return code at
// 20, Length at 24. Offsets such as b + 28 in the handlers therefore mean the first payload byte.
constexpr ULONG kHeader = 28;
constexpr ULONG kLengthOffset = 24;
constexpr ULONG kReturnCodeOffset = 20;

constexpr ULONG kInterfaceQuery = 0x7EF50410;
constexpr ULONG kChildKind = 0x80000D01;
constexpr ULONG kChildMask = 0x80000D02;
constexpr ULONG kChildPresent = 0x80000D03;
constexpr ULONG kChildIds = 0x80000D04;
constexpr ULONG kChildLocation = 0x80000D05;
constexpr ULONG kDriveConfig = 0x80000D06;
constexpr ULONG kBridgeConfig = 0x80000D07;
constexpr ULONG kMessageAffinities = 0x80000D08;
constexpr ULONG kLinkStatistics = 0x80000D09;
constexpr ULONG kLinkParameters = 0x80000D0A;
constexpr ULONG kLinkStatisticsReset = 0x80000D0B;
constexpr ULONG kLinkManagementState = 0x80000D0C;
constexpr ULONG kVersionQuery = 0x80000D11;
constexpr ULONG kManagementLevel = 0x80000D12;
constexpr ULONG kLinkCapabilities = 0x80000E01;

constexpr ULONG kCsmiGetPhyInfo = 20;
constexpr ULONG kCsmiStpPassThrough = 25;
constexpr ULONG kCsmiGetSataSignature = 26;
constexpr ULONG kCsmiPhyDoesNotExist = 2002;
constexpr ULONG kCsmiPhyInfoBytes = 2052;  // CSMI_SAS_PHY_INFO: count, 3 reserved bytes, 32 entries of 64
constexpr ULONG kCsmiPhyEntryBytes = 64;
constexpr ULONG kCsmiMaxPhys = 32;

constexpr UCHAR kStatusLinkRateRefused = 0x17;
// Pool bytes taken for the merged topology report. The static_assert in topologyRequest keeps
// TopologyAccumulator from outgrowing it.
constexpr ULONG kTopologyAccumulationBytes = 20356;

// Reads byte by byte, lowest first, because many fields in these buffers sit at odd offsets (33,
// 115, 119). The bytes 10 04 F5 7E give 0x7EF50410.
ULONG get32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}
USHORT get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
void put16(UCHAR* p, USHORT v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
void put32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
void put64(UCHAR* p, ULONG64 v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
void clear(UCHAR* p, ULONG n) {
    for (ULONG i = 0; i < n; ++i) p[i] = 0;
}
void copyBytes(UCHAR* to, const UCHAR* from, ULONG n) {
    for (ULONG i = 0; i < n; ++i) to[i] = from[i];
}

// The text is compared from byte 4 on, without a terminator. The caller must already know that the
// buffer holds 4 + length bytes, since nothing is checked here.
bool signatureIs(const UCHAR* buffer, const char* text, ULONG length) {
    for (ULONG i = 0; i < length; ++i)
        if (buffer[4 + i] != static_cast<UCHAR>(text[i])) return false;
    return true;
}

UCHAR* bufferOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR*>(srb->DataBuffer); }
// This is the payload length the caller claims. It can disagree with DataTransferLength, so the
// handlers test the two separately.
ULONG lengthField(SCSI_REQUEST_BLOCK* srb) { return get32(bufferOf(srb) + kLengthOffset); }
void setReturnCode(SCSI_REQUEST_BLOCK* srb, ULONG code) { put32(bufferOf(srb) + kReturnCodeOffset, code); }

// Minimum sizes of a "TavixRmp" request: DataTransferLength above the first, Length above
// the second (0x80000E01 asks for at least, not above); kAnyLength: Length is not checked.
constexpr ULONG kAnyLength = 0xFFFFFFFF;
// Both limits are exclusive. A row of 35 and 7 accepts a transfer of 36 bytes or more with a
// Length of 8 or more, which is the 28-byte header plus 8 payload bytes.
struct SizeRule {
    ULONG code;
    ULONG transferAbove;
    ULONG lengthAbove;
};
// Only codes with a row here get past the start of remapRequest, so a new request needs both a row
// and a case. The handlers index fixed offsets without further checks, which makes these limits
// the guard for those accesses: raise them when a payload grows.
constexpr SizeRule kSizes[] = {
    {kInterfaceQuery, 35, 7},    {kChildKind, 43, 15},          {kChildMask, 27, kAnyLength},
    {kChildPresent, 27, kAnyLength}, {kChildIds, 27, kAnyLength},            {kChildLocation, 44, 16},
    {kDriveConfig, 32, 4},       {kBridgeConfig, 32, 4},        {kMessageAffinities, 35, 7},
    {kLinkStatistics, 286, 258}, {kLinkParameters, 61, 33},     {kLinkStatisticsReset, 286, 258},
    {kLinkManagementState, 29, 1}, {kVersionQuery, 30, 2},      {kManagementLevel, 31, 3},
    {kLinkCapabilities, 43, 15},
};

// Returns nullptr for an unknown code, which remapRequest answers with SRB_STATUS_INVALID_REQUEST.
const SizeRule* sizeRuleOf(ULONG code) {
    for (const SizeRule& r : kSizes)
        if (r.code == code) return &r;
    return nullptr;
}

// The child answers a request the bus driver hands it at path 0 in its build-I/O; the
// internal-request flag keeps its completion from going up.
void askChild(ChildSlot& s, SCSI_REQUEST_BLOCK* srb) {
    // The answer is read from SrbStatus, not from the return value of HwBuildIo. The flag is
    // dropped as soon as that call returns, so the child has to complete the request inside it.
    // Callers set SrbStatus to 0 first and treat a remaining 0 as "not answered".
    RemapPortSrbPart* part = remapPortSrbPart(srb);
    part->internalRequest = 1;
    part->completionRoutine = nullptr;
    const UCHAR path = srb->PathId;
    srb->PathId = 0;
    if (s.hwInitializationData.HwBuildIo != nullptr) {
        s.hwInitializationData.HwBuildIo(s.deviceExtension, srb);
    } else {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    }
    // The caller's path goes back in before anything else looks at the SRB, as the completion that
    // follows belongs to the original address.
    srb->PathId = path;
    part->internalRequest = 0;
}

// Identity and index rewriting of one child's topology report (from its offset 28).
void rewriteReport(const ChildSlot& s, UCHAR* report, ULONG reportBytes, bool everyDevice) {
    // A report too short for both fixed headers is left as it is; the reads and writes of header
    // fields below rely on this.
    if (reportBytes < kTopologyReportHeaderBytes + kTopologyControllerHeaderBytes) return;
    const ULONG controllers = get32(report + kTopologyControllerCount);
    if (controllers == 0) return;
    UCHAR* header = report + kTopologyReportHeaderBytes;
    put32(header + kTopologyHeaderId, s.childIndex);
    if (UCHAR* record = TopologyReport::controllerRecord(report, reportBytes, 0)) {
        put32(record, s.childIndex);
        // Child 0 keeps the identity text it reported. The other children get theirs overwritten
        // with the vendor, device and revision values held in the slot.
        if (s.childIndex != 0) {
            formatHexId16(reinterpret_cast<char*>(record + 16), s.vendorId);
            formatHexId16Field40(reinterpret_cast<char*>(record + 24), s.deviceId);
            formatHexByte(reinterpret_cast<char*>(record + 64), static_cast<USHORT>(s.revisionAndProgIf & 0xFF));
        }
    }
    const ULONG devices = get32(header + kTopologyHeaderDeviceCount);
    // The sum is done in 64 bits because the offset comes out of the report: a value near 2^32
    // would wrap in 32 bits and pass the bounds check below.
    const ULONG64 first = kTopologyReportHeaderBytes + static_cast<ULONG64>(get32(header + kTopologyHeaderDevicesOffset));
    const ULONG wanted = everyDevice ? devices : (devices != 0 ? 1 : 0);
    // The header's device-size word counts the whole array; entries are of the fixed size.
    for (ULONG d = 0; d < wanted && d < kTopologyMaxDevices; ++d) {
        const ULONG64 at = first + static_cast<ULONG64>(d) * kTopologyDeviceBytes;
        // Only the first four bytes of an entry are touched, so only those must lie inside the
        // report. The first entry past the end stops the loop, whatever the device count says.
        if (at + 4 > reportBytes) break;
        UCHAR* entry = report + at;
        // The new id holds the child index from bit 16 up and the old low byte in bits 8 to 15:
        // device 3 of child 2 becomes 0x00020300. Run this once per report, because a second pass
        // would find 0 in the low byte and lose the device number.
        put32(entry, static_cast<ULONG>(s.childIndex) << 16 | (get32(entry) & 0xFF) << 8);
    }
}
}  // namespace

// ---------------------------------------------------------------- build-I/O

BOOLEAN RemapPort::ownIoControlBuildIo(SCSI_REQUEST_BLOCK* srb) {
    // The signature picks the handler, and anything not recognised is treated as CSMI. FALSE_B
    // means the request was completed here; TRUE_B lets it go on to start-I/O. The buffer must
    // already be known to hold the 28-byte header, since the signature, code and lengths are read
    // without a test.
    const UCHAR* buffer = bufferOf(srb);
    if (signatureIs(buffer, "TavixRmp", 8)) return remapRequest(srb);
    if (signatureIs(buffer, "TOPOLOGY", 8)) {
        topologyRequest(srb);
        return FALSE_B;
    }
    return csmiRequest(srb);
}

// Looks up the size rule, checks both lengths, then switches on the code. A case that breaks out
// is completed with success at the end; a case that returns has already completed the request, or
// leaves it to start-I/O. Mixing the two would complete an SRB twice or not at all.
BOOLEAN RemapPort::remapRequest(SCSI_REQUEST_BLOCK* srb) {
    UCHAR* b = bufferOf(srb);
    const ULONG code = get32(b + 16);
    const SizeRule* rule = sizeRuleOf(code);
    if (rule == nullptr) {
        completeHere(srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE_B;
    }
    const ULONG transfer = srb->DataTransferLength;
    const ULONG length = lengthField(srb);
    const bool fits = code == kLinkCapabilities ? transfer >= 44 && length >= 16
                                                : transfer > rule->transferAbove &&
                                                      (rule->lengthAbove == kAnyLength || length > rule->lengthAbove);
    if (!fits) {
        completeHere(srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE_B;
    }
    // The slot is chosen by the path saved in the driver's part of the SRB, not by the PathId
    // field, which askChild changes for a while.
    const UCHAR path = remapPortSrbPart(srb)->savedPath;
    ChildSlot* own = slotForPath(path);
    // Completes the request itself when the slot is missing or disabled, so a caller that gets
    // nullptr must only return.
    auto needSlot = [&](ULONG index) -> ChildSlot* {
        ChildSlot* s = slotForPath(index);
        if (s == nullptr || !s->enabled) {
            completeHere(srb, SRB_STATUS_INVALID_PATH_ID);
            return nullptr;
        }
        return s;
    };
    switch (code) {
        case kInterfaceQuery:
            put32(b + 28, 1);
            put32(b + 32, 5);
            break;
        case kChildKind: {
            ChildSlot* s = needSlot(path);
            if (s == nullptr) return FALSE_B;
            put32(b + 28, s->attachment);
            put32(b + 32, s->kind);
            put32(b + 36, s->linkWidthCode);
            put32(b + 40, s->linkSpeedCode);
            break;
        }
        // The mask travels in the return code field, so a bare 28-byte header is enough for this
        // request. Slots 0 and 2 enabled give 5.
        case kChildMask: {
            ULONG mask = 0;
            for (ULONG i = 0; i < kChildSlotCount; ++i)
                if (slots[i].enabled) mask |= 1u << i;
            setReturnCode(srb, mask);
            break;
        }
        case kChildPresent: {
            ChildSlot* s = needSlot(path);
            if (s == nullptr) return FALSE_B;
            // Cleared so that a child which does not answer can be told apart: a status still 0
            // afterwards is reported as SRB_STATUS_ERROR. On failure the return code is zeroed as
            // well, so nothing the child left there is taken for an answer.
            srb->SrbStatus = 0;
            askChild(*s, srb);
            UCHAR status = srb->SrbStatus & ~SRB_STATUS_AUTOSENSE_VALID;
            if (status != SRB_STATUS_SUCCESS) setReturnCode(srb, 0);
            completeHere(srb, status == 0 ? SRB_STATUS_ERROR : status);
            return FALSE_B;
        }
        case kChildIds: {
            // In crash dump mode the request succeeds with the payload untouched.
            if (isCrashdumpMode()) break;
            ChildSlot* s = needSlot(path);
            if (s == nullptr) return FALSE_B;
            // A request is taken from 28 bytes on, but the identity ends at byte 35:
            // a shorter buffer gets the fields that fit in it and no byte past its end.
            const ULONG room = srb->DataTransferLength;
            if (room >= 30) put16(b + 28, s->vendorId);
            if (room >= 32) put16(b + 30, s->deviceId);
            if (room >= 34) put16(b + 32, s->subsystemId);
            if (room >= 35) b[34] = static_cast<UCHAR>(s->revisionAndProgIf >> 8);
            if (srb->DataTransferLength > 36) srb->DataTransferLength = 36;
            break;
        }
        case kChildLocation:
            childLocation(srb);
            return FALSE_B;
        case kDriveConfig:
        case kBridgeConfig:
            configurationSpace(srb, code == kBridgeConfig);
            return FALSE_B;
        case kMessageAffinities: {
            // The caller's count is clamped to the messages held before it is used in the size
            // check: a count near 2^64 must not wrap the check and let affinities run past the buffer.
            ULONG64 room = 0;
            // Builds the 64-bit count from byte 35 down to byte 28, so byte 28 ends up lowest.
            for (int i = 7; i >= 0; --i) room = room << 8 | b[28 + i];
            if (room > grantedMessages) room = grantedMessages;
            // Two affinities need 36 + 8 * 2 = 52 bytes. After the clamp the product is small and
            // cannot wrap.
            if (transfer < 36 + 8 * room) {
                completeHere(srb, SRB_STATUS_INVALID_REQUEST);
                return FALSE_B;
            }
            // The count written back is the number of messages held, not the number copied. A
            // caller that asked for 2 of 9 reads 9 and two affinities, and can ask again with a
            // larger buffer.
            put64(b + 28, grantedMessages);
            for (ULONG i = 0; i < room; ++i) put64(b + 36 + 8 * i, messageAffinity[i]);
            break;
        }
        case kLinkStatistics:
        case kLinkStatisticsReset: {
            ChildSlot* s = needSlot(path);
            if (s == nullptr) return FALSE_B;
            // 287 is the 28-byte header plus 259 payload bytes; the last field written by
            // linkStatistics ends at byte 286.
            srb->DataTransferLength = 287;
            if (s->linkRateManager == nullptr) {
                // Only a slot with a link-rate manager has statistics; without one the enabled byte says 0.
                if (code == kLinkStatistics) b[32] = 0;
                break;
            }
            linkStatistics(*static_cast<LinkRateManager*>(s->linkRateManager), b, code == kLinkStatisticsReset);
            break;
        }
        case kLinkParameters: {
            ChildSlot* s = needSlot(path);
            if (s == nullptr) return FALSE_B;
            srb->DataTransferLength = 62;
            if (s->linkRateManager == nullptr || !linkRateActive()) {
                completeHere(srb, kStatusLinkRateRefused);
                return FALSE_B;
            }
            // The block goes through a local copy, so applyParameters gets a properly aligned
            // structure. The size rule guarantees 34 payload bytes (62 - 28), and
            // sizeof(LinkRateParameters) must not exceed that or the copy would read past the
            // checked range.
            LinkRateParameters block;
            copyBytes(reinterpret_cast<UCHAR*>(&block), b + 28, sizeof(block));
            static_cast<LinkRateManager*>(s->linkRateManager)->applyParameters(block);
            break;
        }
        case kLinkManagementState: {
            // Either source is enough to enable management. Byte 29 tells whether it is idle at
            // present: 1 when it is disabled, suspended or deactivated.
            const bool enabled = linkRateEnabledByRegistry || linkRateEnabledByDsm;
            b[28] = enabled ? 1 : 0;
            b[29] = !enabled || linkRateSuspended || linkRateDeactivated ? 1 : 0;
            srb->DataTransferLength = 30;
            break;
        }
        case kVersionQuery:
            // Byte 29 has to match the size this request returns, 31 here and 32 for the
            // management level below.
            if (b[28] != 1 || b[29] != 31) {
                completeHere(srb, SRB_STATUS_INVALID_REQUEST);
                return FALSE_B;
            }
            b[30] = 4;
            srb->DataTransferLength = 31;
            break;
        case kManagementLevel:
            if (b[28] != 1 || b[29] != 32) {
                completeHere(srb, SRB_STATUS_INVALID_REQUEST);
                return FALSE_B;
            }
            srb->DataTransferLength = 32;
            // Byte 30 chooses the direction: 0 reads the current level into byte 31, anything else
            // sets the level given there, which must be below 4.
            if (b[30] == 0) {
                b[31] = managementLevel;
                break;
            }
            if (b[31] >= 4) {
                completeHere(srb, SRB_STATUS_INVALID_REQUEST);
                return FALSE_B;
            }
            // Setting the level already in force succeeds at once, without a work item.
            if (b[31] == managementLevel) break;
            return TRUE_B;  // the level changes at PASSIVE_LEVEL, from start-I/O's work item
        case kLinkCapabilities:
            linkCapabilities(srb);
            return FALSE_B;
        // Each code in kSizes has a case above, so this is reached only if a row is added without
        // one.
        default:
            completeHere(srb, SRB_STATUS_INVALID_REQUEST);
            return FALSE_B;
    }
    (void)own;
    completeHere(srb, SRB_STATUS_SUCCESS);
    return FALSE_B;
}

// Fills the statistics payload at fixed byte offsets while holding the manager's lock, so the
// counters belong to one moment. The caller must have made sure of 287 bytes.
void RemapPort::linkStatistics(LinkRateManager& m, UCHAR* b, bool reset) {
    QueuedSpinLockGuard guard(&m.lock);
    // The guard holds the lock until return, on the reset path too. Neither the reset nor the
    // refresh may be moved out of it.
    if (reset) {
        m.resetStatistics();
        // After a reset only bytes 115 to 278 are written back, from the counters as the reset
        // left them plus three zeroed arrays of six 64-bit values. The rest of the payload stays
        // as the caller sent it.
        put32(b + 115, m.mismatches);
        put64(b + 119, m.changeCompletions);
        put64(b + 127, m.changeBytes);
        clear(b + 135, 48);
        clear(b + 183, 48);
        clear(b + 231, 48);
        return;
    }
    // Must come before the reads below, which report whatever the manager holds at that point.
    m.refresh();
    put32(b + 28, m.currentSpeed);
    b[32] = linkRateEnabledByRegistry || linkRateEnabledByDsm ? 1 : 0;
    const LinkRateParameters& p = m.parameters;
    put16(b + 33, p.pinnedSpeed);
    put16(b + 35, p.maximumSpeed);
    put16(b + 37, p.minimumSpeed);
    put64(b + 39, p.shortWindowUs);
    put64(b + 47, p.longWindowUs);
    put16(b + 55, p.upPercent);
    put16(b + 57, p.downPercent);
    put32(b + 59, p.shortCommandRate);
    put32(b + 63, p.longCommandRate);
    // Four arrays of six are filled side by side: raises from byte 67, lowers from 91, commands
    // from 135 and bytes from 183. The 32-bit entries step by 4 and the 64-bit ones by 8.
    for (ULONG i = 0; i < 6; ++i) {
        put32(b + 67 + 4 * i, m.raises[i]);
        put32(b + 91 + 4 * i, m.lowers[i]);
        put64(b + 135 + 8 * i, m.commandsAtSpeed[i]);
        put64(b + 183 + 8 * i, m.bytesAtSpeed[i]);
    }
    put32(b + 115, m.mismatches);
    put64(b + 119, m.changeCompletions);
    put64(b + 127, m.changeBytes);
    LARGE_INTEGER frequency;
    const LONG64 now = KeQueryPerformanceCounter(&frequency).QuadPart;
    // msAtSpeed is indexed by the speed itself, 1 to 6, so speed 3 goes to the third slot, at byte
    // 231 + 16 = 247.
    for (ULONG speed = 1; speed <= 6; ++speed) {
        ULONG64 ms = m.msAtSpeed[speed];
        // The stored time does not cover the stretch still running at the current speed, so that
        // is added here, except when the speed is pinned. The frequency test also keeps the
        // division below from dividing by zero.
        if (speed == m.currentSpeed && p.pinnedSpeed == 0 && frequency.QuadPart > 0) {
            // With a reset pending, the running stretch starts at the reset, so time from before
            // it does not reappear in the fresh statistics.
            const LONG64 since = m.statisticsResetPending ? m.statisticsReset : m.lastChange;
            // Multiplying before dividing keeps fractions of a second: 25,000,000 ticks at
            // 10,000,000 per second give 2500 ms. The comparison stops a negative difference from
            // turning into a huge unsigned one.
            if (now > since) ms += static_cast<ULONG64>(now - since) * 1000 / static_cast<ULONG64>(frequency.QuadPart);
        }
        put64(b + 231 + 8 * (speed - 1), ms);
    }
    put32(b + 279, m.commandTriggeredRaises);
    put32(b + 283, static_cast<ULONG>(m.peakShortCommands));
}

// Takes the slot from payload byte 30, not from the SRB's path. Once the slot is found, the SRB
// succeeds and the return code tells the outcome: 1 for a full answer, 2 without a PCI function, 3
// without a parent bridge, 4 for a bridge without a PCI Express capability.
void RemapPort::childLocation(SCSI_REQUEST_BLOCK* srb) {
    UCHAR* b = bufferOf(srb);
    ChildSlot* s = slotForPath(b[30]);
    if (s == nullptr || !s->enabled) {
        completeHere(srb, SRB_STATUS_INVALID_PATH_ID);
        return;
    }
    setReturnCode(srb, 1);
    // For a child on the root bus no bridge is looked up; byte 31 of the request is echoed into
    // byte 37.
    if (s->attachment == ChildAttachmentRootBusSata) {
        put32(b + 33, 0);
        b[37] = b[31];
        completeHere(srb, SRB_STATUS_SUCCESS);
        return;
    }
    put32(b + 33, 3);
    put32(b + 37, 0);
    PciFunction* f = s->pciFunction;
    if (f == nullptr) {
        setReturnCode(srb, 2);
    } else if (f->parentBridge == nullptr) {
        setReturnCode(srb, 3);
    } else {
        const PciFunction* bridge = f->parentBridge;
        b[41] = bridge->busNumber;
        // The device number takes the low five bits and the function the upper three: device 4,
        // function 1 gives 0x24. This is not the device << 3 order of a PCI routing id.
        b[42] = static_cast<UCHAR>(bridge->device | bridge->function << 5);
        if (bridge->pcieCap == 0) {
            setReturnCode(srb, 4);
        } else {
            // Offset 0x14 in the PCI Express capability is Slot Capabilities, with the physical
            // slot number in bits 19 to 31: 0x00280000 gives slot 5.
            const ULONG slotCapabilities = bridge->read32(bridge->pcieCap + 0x14u);
            put16(b + 43, static_cast<USHORT>(slotCapabilities >> 19));
        }
    }
    completeHere(srb, SRB_STATUS_SUCCESS);
}

// Byte 28 names the slot, the 16-bit word at 31 the bytes wanted, and the data goes back from byte
// 33. bridgeWanted selects the bridge above the drive instead of the drive itself.
void RemapPort::configurationSpace(SCSI_REQUEST_BLOCK* srb, bool bridgeWanted) {
    UCHAR* b = bufferOf(srb);
    ChildSlot* s = slotForPath(b[28]);
    if (s == nullptr || !s->enabled) {
        completeHere(srb, SRB_STATUS_INVALID_PATH_ID);
        return;
    }
    const ULONG wanted = get16(b + 31);
    // The size rule requires at least 33 bytes, so the subtraction cannot wrap. A count beyond the
    // buffer gives return code 2 on a successful SRB.
    if (wanted > srb->DataTransferLength - 33) {
        setReturnCode(srb, 2);
        completeHere(srb, SRB_STATUS_SUCCESS);
        return;
    }
    // Capped at one configuration space and rounded down to whole dwords, since the loop below
    // writes four bytes at a time: 10 wanted bytes become 8. Rounding up could write past the
    // buffer.
    const ULONG bytes = (wanted < pcireg::kConfigBytes ? wanted : pcireg::kConfigBytes) & ~3u;
    const PciFunction* from = nullptr;
    if (s->attachment == ChildAttachmentOther) {
        from = bridgeWanted ? (s->pciFunction ? s->pciFunction->parentBridge : nullptr) : s->pciFunction;
    } else if (s->attachment == ChildAttachmentRootBusSata && !bridgeWanted) {
        from = s->pciFunction;
        if (from == nullptr) {
            // Without a function of its own the drive is described by the controller's header.
            const ULONG n = bytes < 8 ? bytes : 8;
            copyBytes(b + 33, controllerConfig, n);
            setReturnCode(srb, 1);
            completeHere(srb, SRB_STATUS_SUCCESS);
            return;
        }
    } else {
        setReturnCode(srb, 3);
        completeHere(srb, SRB_STATUS_ERROR);
        return;
    }
    if (from == nullptr) {
        setReturnCode(srb, 3);
        // A missing bridge fails the SRB, while a missing drive function completes it with
        // success; both carry return code 3.
        completeHere(srb, bridgeWanted ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS);
        return;
    }
    for (ULONG at = 0; at < bytes; at += 4) put32(b + 33 + at, from->read32(at));
    setReturnCode(srb, 1);
    completeHere(srb, SRB_STATUS_SUCCESS);
}

// Reports link width and speed, both possible and current, from the PCI Express capabilities of
// the drive and the bridge above it. It applies only to children with attachment
// ChildAttachmentOther.
void RemapPort::linkCapabilities(SCSI_REQUEST_BLOCK* srb) {
    UCHAR* b = bufferOf(srb);
    ChildSlot* s = slotForPath(remapPortSrbPart(srb)->savedPath);
    if (s == nullptr || !s->enabled) {
        completeHere(srb, SRB_STATUS_INVALID_PATH_ID);
        return;
    }
    if (s->attachment != ChildAttachmentOther) {
        completeHere(srb, SRB_STATUS_ERROR);
        return;
    }
    const PciFunction* f = s->pciFunction;
    const PciFunction* bridge = f ? f->parentBridge : nullptr;
    // All registers below are addressed relative to a capability offset. With either offset 0 the
    // reads would land in the ordinary configuration header, so the request ends with return code
    // 3.
    if (f == nullptr || bridge == nullptr || bridge->pcieCap == 0 || f->pcieCap == 0) {
        setReturnCode(srb, 3);
        completeHere(srb, SRB_STATUS_SUCCESS);
        return;
    }
    const ULONG bridgeCap = bridge->read32(bridge->pcieCap + pcireg::kLinkCap);
    const USHORT bridgeStatus = bridge->read16(bridge->pcieCap + pcireg::kLinkStatus);
    // Offset 0x2C is Link Capabilities 2. Its supported-speeds vector starts at bit 1, hence the
    // shift by one when it is stored.
    const ULONG bridgeCap2 = bridge->read32(bridge->pcieCap + 0x2Cu);
    const ULONG driveCap = f->read32(f->pcieCap + pcireg::kLinkCap);
    // Link Capabilities holds the maximum speed in bits 0 to 3 and the maximum width in bits 4 to
    // 9: low bits of 0x43 mean width 4 at speed code 3. Link Status uses the same positions for
    // the current values.
    put16(b + 28, static_cast<USHORT>((bridgeCap >> 4) & 0x3F));
    put16(b + 30, static_cast<USHORT>(bridgeCap & 0xF));
    put16(b + 32, static_cast<USHORT>(bridge->read16(bridge->pcieCap + pcireg::kLinkCtl2) & 0xF));
    put16(b + 34, static_cast<USHORT>(bridgeStatus & 0xF));
    put16(b + 36, static_cast<USHORT>((bridgeStatus >> 4) & 0x3F));
    put16(b + 38, static_cast<USHORT>((bridgeCap2 >> 1) & 0x7F));
    put16(b + 40, static_cast<USHORT>((driveCap >> 4) & 0x3F));
    put16(b + 42, static_cast<USHORT>(driveCap & 0xF));
    completeHere(srb, SRB_STATUS_SUCCESS);
}

// ---------------------------------------------------------------- "TOPOLOGY"

void RemapPort::topologyRequest(SCSI_REQUEST_BLOCK* srb) {
    UCHAR* b = bufferOf(srb);
    // The payload is bounded by DataTransferLength alone; the Length field is not used. At least
    // 56 bytes are required, the size of the empty report written below.
    const ULONG payload = srb->DataTransferLength - kHeader;
    if (payload <= 55) {
        completeHere(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    UCHAR* report = b + kHeader;
    // Clears the caller's bytes and lays down a valid empty report before a child is asked, since
    // a single child answers straight into this buffer.
    clear(report, payload);
    put32(report + kTopologySpaceAvailable, payload);
    put32(report + kTopologyBytesUsed, 56);
    put32(report + kTopologyControllerCount, 0);
    const UCHAR path = remapPortSrbPart(srb)->savedPath;
    // With bit 0 of SrbFlags clear, one child answers for its own path; with it set, the reports
    // of all enabled children are merged.
    if ((srb->SrbFlags & 1) == 0) {
        ChildSlot* s = slotForPath(path);
        if (s == nullptr || !s->enabled) {
            completeHere(srb, SRB_STATUS_INVALID_REQUEST);
            return;
        }
        srb->SrbStatus = 0;
        askChild(*s, srb);
        UCHAR status = srb->SrbStatus & ~SRB_STATUS_AUTOSENSE_VALID;
        if (status == SRB_STATUS_SUCCESS) rewriteReport(*s, report, payload, false);
        put32(report + kTopologySpaceAvailable, 56);
        completeHere(srb, status == 0 ? SRB_STATUS_ERROR : status);
        return;
    }
    PoolOwner* owner = &platformContext->poolOwner;
    // The children's answers go to one scratch block and the merged result to another. Each exit
    // from here on must free what was obtained.
    auto* child = static_cast<UCHAR*>(allocatePool(owner, kTopologyInternalRequestBytes, kTopologyTag));
    auto* accumulation = static_cast<TopologyAccumulator*>(
        child ? allocatePool(owner, kTopologyAccumulationBytes, kTopologyTag) : nullptr);
    static_assert(sizeof(TopologyAccumulator) <= kTopologyAccumulationBytes);
    if (child == nullptr || accumulation == nullptr) {
        if (child) freePool(owner, child);
        completeHere(srb, SRB_STATUS_ERROR);
        return;
    }
    clear(reinterpret_cast<UCHAR*>(accumulation), sizeof(TopologyAccumulator));
    // The SRB is lent to each child with the scratch buffer in place of the caller's. Both fields
    // must be restored before it is completed, so the loop leaves by break and not by return.
    void* callerBuffer = srb->DataBuffer;
    const ULONG callerLength = srb->DataTransferLength;
    UCHAR status = SRB_STATUS_SUCCESS;
    for (ULONG i = 0; i < kChildSlotCount && status == SRB_STATUS_SUCCESS; ++i) {
        ChildSlot& s = slots[i];
        if (!s.enabled) continue;
        // Each child starts from a clean buffer holding the first 24 header bytes of the request,
        // with Length replaced to fit the scratch block. Without the clearing, a short answer
        // would be mixed with that of the previous child.
        clear(child, kTopologyInternalRequestBytes);
        copyBytes(child, b, 24);
        put32(child + kLengthOffset, kTopologyOneControllerBytes);
        put32(child + kHeader + kTopologySpaceAvailable, kTopologyOneControllerBytes);
        srb->DataBuffer = child;
        srb->DataTransferLength = kTopologyInternalRequestBytes;
        srb->SrbStatus = 0;
        askChild(s, srb);
        // One failing child fails the whole merge, and no partial report is built.
        if ((srb->SrbStatus & ~SRB_STATUS_AUTOSENSE_VALID) != SRB_STATUS_SUCCESS) {
            status = SRB_STATUS_ERROR;
            break;
        }
        UCHAR* childReport = child + kHeader;
        if (get32(childReport + kTopologyControllerCount) == 0) continue;
        // Here every device is renumbered, because ids from different children would collide once
        // merged: device 1 of children 0 and 2 become 0x100 and 0x20100.
        rewriteReport(s, childReport, kTopologyOneControllerBytes, true);
        TopologyReport::addController(accumulation, childReport, kTopologyOneControllerBytes);
    }
    srb->DataBuffer = callerBuffer;
    srb->DataTransferLength = callerLength;
    if (status == SRB_STATUS_SUCCESS && !TopologyReport::build(accumulation, report, payload))
        status = SRB_STATUS_INVALID_REQUEST;
    freePool(owner, accumulation);
    freePool(owner, child);
    completeHere(srb, status);
}

// ---------------------------------------------------------------- "CSMISAS"

BOOLEAN RemapPort::csmiRequest(SCSI_REQUEST_BLOCK* srb) {
    UCHAR* b = bufferOf(srb);
    const ULONG code = get32(b + 16);
    const ULONG length = lengthField(srb);
    switch (code) {
        case kCsmiGetPhyInfo: {
            // Both the transfer (28 + 2052 = 2080 bytes) and the claimed Length must cover the
            // full phy table, because it is cleared and rewritten as a whole for each child.
            if (srb->DataTransferLength < kHeader + kCsmiPhyInfoBytes || length < kCsmiPhyInfoBytes) {
                completeHere(srb, SRB_STATUS_INVALID_REQUEST);
                return FALSE_B;
            }
            // The children write into the caller's buffer one after the other, so the combined
            // table has to be gathered elsewhere.
            auto* merged = static_cast<UCHAR*>(allocatePool(&platformContext->poolOwner, kCsmiPhyInfoBytes,
                                                            kTopologyTag));
            if (merged == nullptr) {
                completeHere(srb, SRB_STATUS_ERROR);
                return FALSE_B;
            }
            clear(merged, kCsmiPhyInfoBytes);
            UCHAR* info = b + kHeader;
            ULONG returnCode = 0;
            UCHAR failing = SRB_STATUS_SUCCESS;
            ULONG count = 0;
            bool overflow = false;
            for (ULONG i = 0; i < kChildSlotCount && !overflow; ++i) {
                ChildSlot& s = slots[i];
                if (!s.enabled || s.kind != ChildKindAhci) continue;
                clear(info, kCsmiPhyInfoBytes);
                srb->SrbStatus = 0;
                setReturnCode(srb, 0);
                askChild(s, srb);
                const ULONG childCode = get32(b + kReturnCodeOffset);
                const UCHAR st = srb->SrbStatus & ~SRB_STATUS_AUTOSENSE_VALID;
                // The last nonzero child code is the one the caller sees.
                if (childCode != 0) returnCode = childCode;
                if (st != SRB_STATUS_SUCCESS) {
                    // The remaining children are still asked, but this status decides the end: the
                    // SRB completes with it and the merged table is not copied out.
                    failing = st == 0 ? SRB_STATUS_ERROR : st;
                    continue;
                }
                const ULONG n = info[0];
                // The count comes from the child's answer and drives the copy loop. More than 32
                // entries would read past the table, so such a count stops the merge with return
                // code 1.
                if (n > s.portConfig.MaximumNumberOfTargets || n > kCsmiMaxPhys) {
                    returnCode = 1;
                    break;
                }
                // The merged total has to stay below 32, so 24 phys followed by 8 more already end
                // in an error.
                if (count + n >= kCsmiMaxPhys) {
                    setReturnCode(srb, returnCode);
                    overflow = true;
                    break;
                }
                for (ULONG e = 0; e < n; ++e) {
                    // Entries follow the four-byte head, 64 bytes apart, so entry 1 starts at info
                    // + 68. The entry is changed in place first and then copied behind those
                    // already merged.
                    UCHAR* entry = info + 4 + e * kCsmiPhyEntryBytes;
                    // Identify.bPhyIdentifier (entry byte 20) names the phy within the slot's range;
                    // the child put its port in the attached address's second byte (49).
                    entry[20] = static_cast<UCHAR>(i * 8 + entry[49]);
                    // The slot index goes into the attached address too, which tells apart equal
                    // ports of different children.
                    entry[50] = static_cast<UCHAR>(i);
                    copyBytes(merged + 4 + (count + e) * kCsmiPhyEntryBytes, entry, kCsmiPhyEntryBytes);
                }
                count += n;
            }
            if (overflow) {
                freePool(&platformContext->poolOwner, merged);
                completeHere(srb, SRB_STATUS_ERROR);
                return FALSE_B;
            }
            merged[0] = static_cast<UCHAR>(count);
            if (failing == SRB_STATUS_SUCCESS) copyBytes(info, merged, kCsmiPhyInfoBytes);
            freePool(&platformContext->poolOwner, merged);
            setReturnCode(srb, returnCode);
            completeHere(srb, failing);
            return FALSE_B;
        }
        case kCsmiStpPassThrough: {
            ChildSlot* s = slotForPath(remapPortSrbPart(srb)->savedPath);
            if (s == nullptr || !s->enabled || s->kind != ChildKindAhci ||
                s->attachment != ChildAttachmentRootBusSata) {
                completeHere(srb, SRB_STATUS_INVALID_REQUEST);
                return FALSE_B;
            }
            // This request carries real work for the drive, so the child's own build-I/O result
            // decides whether start-I/O follows.
            return buildIoOnChild(srb);
        }
        case kCsmiGetSataSignature: {
            if (srb->DataTransferLength <= 51 || length <= 23) {
                completeHere(srb, SRB_STATUS_INVALID_REQUEST);
                return FALSE_B;
            }
            // Undoes the numbering handed out by the phy table: phy 19 is slot 19 / 8 = 2, port 19
            // % 8 = 3. The factor 8 must stay the same in both places.
            const UCHAR phy = b[28];
            ChildSlot* s = slotForPath(phy / 8u);
            if (s == nullptr || !s->enabled || s->kind != ChildKindAhci) {
                // An unknown phy is reported through the CSMI return code while the SRB itself
                // succeeds.
                setReturnCode(srb, kCsmiPhyDoesNotExist);
                completeHere(srb, SRB_STATUS_SUCCESS);
                return FALSE_B;
            }
            // The child knows only its own ports, so it sees the local number during the call. The
            // caller's number is put back before completion.
            b[28] = phy % 8u;
            srb->SrbStatus = 0;
            askChild(*s, srb);
            b[28] = phy;
            const UCHAR st = srb->SrbStatus & ~SRB_STATUS_AUTOSENSE_VALID;
            completeHere(srb, st == 0 ? SRB_STATUS_ERROR : st);
            return FALSE_B;
        }
        default:
            return buildIoOnChild(srb);
    }
}

// ---------------------------------------------------------------- start-I/O

void RemapPort::ownIoControlStartIo(SCSI_REQUEST_BLOCK* srb) {
    const UCHAR* b = bufferOf(srb);
    // The order matters: the pointer and the length are tested before get32 reads the first header
    // field. Whatever fails here, or has another signature, is left to the child.
    const bool valid = srb->DataBuffer != nullptr && srb->DataTransferLength >= kHeader && get32(b) == kHeader;
    if (!valid || !signatureIs(b, "TavixRmp", 8)) {
        startIoOnChild(srb);
        return;
    }
    if (get32(b + 16) != kManagementLevel) return;  // answered in build-I/O
    // Only a change of level has work left at this point, and setDlrmLevel receives the bare SRB,
    // so the size and direction are checked again first.
    if (srb->DataTransferLength < 32 || b[30] == 0) {
        completeHere(srb, SRB_STATUS_ERROR);
        return;
    }
    // The exchange claims the single pending slot in one step. Of two requests arriving together
    // one gets it, and the other is completed with an error without touching the winner.
    void* expected = nullptr;
    if (!__atomic_compare_exchange_n(&pendingManagementRequest, &expected, static_cast<void*>(srb), false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "RemapPort: a management level request is already pending");
        completeHere(srb, SRB_STATUS_ERROR);
        return;
    }
    // In crash dump mode the level is set directly in this call, with no work item.
    if (isCrashdumpMode()) {
        setDlrmLevel(srb);
        return;
    }
    if (!levelWorker.queue(&RemapPort::levelWork, this, srb)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "RemapPort: the management level work item was not queued");
        // The slot is released only if it still holds this SRB, and before the SRB is completed
        // and given up. Left claimed, it would turn away every later level change.
        void* mine = srb;
        __atomic_compare_exchange_n(&pendingManagementRequest, &mine, nullptr, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
        completeHere(srb, SRB_STATUS_ERROR);
    }
}

// Static entry point for the work item. Its two pointers are the port and the SRB exactly as
// passed to levelWorker.queue, so the casts must match that call.
void RemapPort::levelWork(void* owner, void* argument) {
    static_cast<RemapPort*>(owner)->setDlrmLevel(static_cast<SCSI_REQUEST_BLOCK*>(argument));
}
