/*
 * Gathers controller reports into fixed-size slots and lays the slots out as one packed report in
 * a requester's buffer. addController merges by controller id, while addControllerFromReport takes
 * a new slot; both rely on normalizeSlot and mergeDevices. build then marks the report's headers
 * unused and passes the slots to mergeController, which claims a header and puts record and
 * devices behind those already placed. The caller owns the accumulator, whose slotCount must be
 * zero before the first add.
 */
#include "platform/TopologyReport.h"

#include <string.h>

namespace {

// Uses memcpy because the offset need not be aligned. There is no range check, so the caller must
// have checked offset + 4.
ULONG rd32(const UCHAR* p, ULONG64 offset) {
    ULONG v;
    memcpy(&v, p + offset, 4);
    return v;
}

void wr32(UCHAR* p, ULONG64 offset, ULONG v) { memcpy(p + offset, &v, 4); }

// Computed in 64 bits so that a huge count or index cannot wrap past a later range check; index 2
// gives 16 + 2 x 40 = 96.
ULONG64 headerAt(ULONG index) { return kTopologyReportHeaderBytes + ULONG64(kTopologyControllerHeaderBytes) * index; }

// The one controller header of a slot and where its devices live.
constexpr ULONG kSlotHeader = kTopologyReportHeaderBytes;
// The record starts at 16 + 40 = 56 and the devices at 56 + 128 = 184; eight devices end at 184 +
// 8 x 136 = 1272, the size of a slot.
constexpr ULONG kSlotRecord = kSlotHeader + kTopologyControllerHeaderBytes;
constexpr ULONG kSlotDevices = kSlotRecord + kTopologyControllerRecordBytes;

ULONG slotDeviceCount(const UCHAR* slot) { return rd32(slot, kSlotHeader + kTopologyHeaderDeviceCount); }

// A slot always keeps the standard one-controller layout, so its device array
// is at a fixed place and never holds more than eight entries.
void normalizeSlot(UCHAR* slot) {
    // Rewrites header fields without moving data, so the record and devices must already lie, or
    // be copied later, at the fixed places. Offsets count from the controller header: 40 for the
    // record, 168 for the devices.
    ULONG devices = slotDeviceCount(slot);
    if (devices > kTopologyMaxDevices) devices = kTopologyMaxDevices;
    wr32(slot, kTopologyControllerCount, 1);
    wr32(slot, kSlotHeader + kTopologyHeaderRecordSize, kTopologyControllerRecordBytes);
    wr32(slot, kSlotHeader + kTopologyHeaderRecordOffset, kTopologyControllerHeaderBytes);
    wr32(slot, kSlotHeader + kTopologyHeaderDevicesOffset, kTopologyControllerHeaderBytes + kTopologyControllerRecordBytes);
    wr32(slot, kSlotHeader + kTopologyHeaderDeviceCount, devices);
    wr32(slot, kSlotHeader + kTopologyHeaderDeviceSize, devices * kTopologyDeviceBytes);
}

// The device array of controller n of a report as its header places it, limited
// to the entries that lie inside the report.
const UCHAR* controllerDevices(const UCHAR* report, ULONG reportBytes, ULONG n, ULONG* count) {
    *count = 0;
    const ULONG64 header = headerAt(n);
    if (reportBytes < kTopologyReportHeaderBytes || header + kTopologyControllerHeaderBytes > reportBytes) return nullptr;
    const ULONG64 first = header + rd32(report, header + kTopologyHeaderDevicesOffset);
    ULONG64 devices = rd32(report, header + kTopologyHeaderDeviceCount);
    if (first > reportBytes) return nullptr;
    // The division drops a partly contained entry: 300 bytes after the first position hold two
    // entries of 136, whatever the header claims.
    const ULONG64 fit = (reportBytes - first) / kTopologyDeviceBytes;
    if (devices > fit) devices = fit;
    *count = static_cast<ULONG>(devices);
    return report + first;
}

void formatHex(char* field, ULONG fieldBytes, ULONG value, ULONG digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    memset(field, 0, fieldBytes);
    // Takes the highest digit first, so 0x1AF4 becomes 1AF4. The field must be longer than the
    // digits for the zero fill to end the text.
    for (ULONG i = 0; i < digits; ++i) field[i] = kDigits[(value >> (4 * (digits - 1 - i))) & 0xF];
}

}  // namespace

UCHAR* TopologyReport::controllerRecord(UCHAR* report, ULONG reportBytes, ULONG n) {
    if (reportBytes < kTopologyReportHeaderBytes || n >= rd32(report, kTopologyControllerCount)) return nullptr;
    const ULONG64 header = headerAt(n);
    if (header + kTopologyControllerHeaderBytes > reportBytes) return nullptr;
    const ULONG64 record = header + rd32(report, header + kTopologyHeaderRecordOffset);
    if (record + kTopologyControllerRecordBytes > reportBytes) return nullptr;
    return report + record;
}

UCHAR* TopologyReport::findDevice(UCHAR* report, ULONG reportBytes, ULONG deviceId) {
    if (reportBytes < kTopologyReportHeaderBytes) return nullptr;
    const ULONG count = rd32(report, kTopologyControllerCount);
    if (headerAt(count) > reportBytes) return nullptr;
    // Records and device arrays follow the headers back to back.
    ULONG64 position = headerAt(count);
    // Goes by the device counts and ignores the stored offsets, so the report must be packed as
    // build writes it. A controller with two devices moves the position on by 128 + 2 x 136 = 400
    // bytes. An entry that passes the report's end stops the search.
    for (ULONG n = 0; n < count; ++n) {
        const ULONG64 devices = rd32(report, headerAt(n) + kTopologyHeaderDeviceCount);
        position += kTopologyControllerRecordBytes;
        for (ULONG64 d = 0; d < devices; ++d) {
            const ULONG64 entry = position + d * kTopologyDeviceBytes;
            if (entry + kTopologyDeviceBytes > reportBytes) return nullptr;
            if (rd32(report, entry) == deviceId) return report + entry;
        }
        position += devices * kTopologyDeviceBytes;
    }
    return nullptr;
}

void TopologyReport::mergeDevices(UCHAR* slot, const UCHAR* source, ULONG sourceBytes, ULONG n) {
    ULONG sourceCount = 0;
    const UCHAR* sourceDevices = controllerDevices(source, sourceBytes, n, &sourceCount);
    ULONG held = slotDeviceCount(slot);
    // An unreadable source gives count 0, so its null array is not touched. With seven devices
    // held and two new ones, the first takes the last place and the second is dropped without an
    // error.
    for (ULONG i = 0; i < sourceCount && held < kTopologyMaxDevices; ++i) {
        const UCHAR* device = sourceDevices + ULONG64(i) * kTopologyDeviceBytes;
        const ULONG id = rd32(device, 0);
        bool present = false;
        // held grows as entries are added, so an id repeated within the source is stored once too.
        for (ULONG k = 0; k < held && !present; ++k) present = rd32(slot, kSlotDevices + k * kTopologyDeviceBytes) == id;
        if (present) continue;
        memcpy(slot + kSlotDevices + held * kTopologyDeviceBytes, device, kTopologyDeviceBytes);
        ++held;
        wr32(slot, kSlotHeader + kTopologyHeaderDeviceCount, held);
        wr32(slot, kSlotHeader + kTopologyHeaderDeviceSize, held * kTopologyDeviceBytes);
    }
}

bool TopologyReport::addController(TopologyAccumulator* accumulator, const UCHAR* report, ULONG reportBytes) {
    if (reportBytes < kSlotRecord) return false;
    const ULONG id = rd32(report, kSlotHeader + kTopologyHeaderId);
    for (ULONG s = 0; s < accumulator->slotCount; ++s) {
        UCHAR* slot = accumulator->slots[s];
        if (rd32(slot, kSlotHeader + kTopologyHeaderId) == id) {
            mergeDevices(slot, report, reportBytes, 0);
            return true;
        }
    }
    // Tested after the search, so a known controller can still gain devices when sixteen slots are
    // taken.
    if (accumulator->slotCount >= kTopologyMaxControllers) return false;
    UCHAR* slot = accumulator->slots[accumulator->slotCount];
    memset(slot, 0, kTopologyOneControllerBytes);
    memcpy(slot, report, reportBytes < kTopologyOneControllerBytes ? reportBytes : kTopologyOneControllerBytes);
    if (reportBytes < kTopologyOneControllerBytes) {
        // A short report holds only the devices that fit in it.
        ULONG devices = slotDeviceCount(slot);
        // A 400-byte report has 216 bytes from offset 184 on, room for one whole device, so a
        // larger claimed count is cut to 1.
        const ULONG fit = reportBytes > kSlotDevices ? (reportBytes - kSlotDevices) / kTopologyDeviceBytes : 0;
        wr32(slot, kSlotHeader + kTopologyHeaderDeviceCount, devices < fit ? devices : fit);
    }
    normalizeSlot(slot);
    ++accumulator->slotCount;
    return true;
}

bool TopologyReport::addControllerFromReport(TopologyAccumulator* accumulator, const UCHAR* report,
                                             ULONG reportBytes, ULONG n) {
    // There is no search for an equal id here. The checks come before the slot is touched, so a
    // refused controller leaves the accumulator unchanged.
    if (reportBytes < kTopologyReportHeaderBytes || n >= rd32(report, kTopologyControllerCount)) return false;
    const ULONG64 header = headerAt(n);
    if (header + kTopologyControllerHeaderBytes > reportBytes) return false;
    const ULONG64 record = header + rd32(report, header + kTopologyHeaderRecordOffset);
    if (record + kTopologyControllerRecordBytes > reportBytes) return false;
    if (accumulator->slotCount >= kTopologyMaxControllers) return false;

    UCHAR* slot = accumulator->slots[accumulator->slotCount];
    memset(slot, 0, kTopologyOneControllerBytes);
    memcpy(slot, report, kTopologyReportHeaderBytes);
    memcpy(slot + kSlotHeader, report + header, kTopologyControllerHeaderBytes);
    // The copied count describes the source's array, which is not in the slot yet; starting from 0
    // lets mergeDevices append the devices and count them itself.
    wr32(slot, kSlotHeader + kTopologyHeaderDeviceCount, 0);
    normalizeSlot(slot);
    memcpy(slot + kSlotRecord, report + record, kTopologyControllerRecordBytes);
    mergeDevices(slot, report, reportBytes, n);

    const ULONG id = rd32(slot, kSlotHeader + kTopologyHeaderId);
    const ULONG used = kTopologyReportHeaderBytes + (id == kTopologyUnusedController
                                                         ? kTopologyControllerHeaderBytes
                                                         : kSlotDevices - kSlotHeader + slotDeviceCount(slot) * kTopologyDeviceBytes);
    wr32(slot, kTopologyBytesUsed, used);
    ++accumulator->slotCount;
    return true;
}

bool TopologyReport::mergeController(UCHAR* report, ULONG space, const UCHAR* slot) {
    const ULONG count = rd32(report, kTopologyControllerCount);
    const ULONG id = rd32(slot, kSlotHeader + kTopologyHeaderId);
    for (ULONG k = 0; k < count; ++k) {
        // An id already placed counts as done. A slot that carries the unused id matches a header
        // still marked unused and likewise adds nothing.
        if (rd32(report, headerAt(k) + kTopologyHeaderId) == id) return true;
    }
    const ULONG devices = slotDeviceCount(slot);
    // The 40 header bytes are taken off because build has already counted a header for every slot;
    // two devices add 168 + 272 - 40 = 400.
    const ULONG64 added = (id == kTopologyUnusedController ? kTopologyControllerHeaderBytes
                                                           : kSlotDevices - kSlotHeader + ULONG64(devices) * kTopologyDeviceBytes) -
                          kTopologyControllerHeaderBytes;
    const ULONG64 used = rd32(report, kTopologyBytesUsed) + added;
    if (used > space) return false;
    wr32(report, kTopologyBytesUsed, static_cast<ULONG>(used));

    ULONG k = 0;
    while (k < count && rd32(report, headerAt(k) + kTopologyHeaderId) != kTopologyUnusedController) ++k;
    if (k == count) return false;

    const ULONG64 header = headerAt(k);
    ULONG64 recordOffset;
    if (k == 0) {
        recordOffset = ULONG64(kTopologyControllerHeaderBytes) * count;
    } else {
        const ULONG64 previous = headerAt(k - 1);
        // The next free place is the end of the previous devices, minus 40 because this offset
        // counts from a header 40 bytes further on. With two controllers and one device on the
        // first, 80 + 128 + 136 - 40 = 304 from header 1 at 56, so byte 360.
        recordOffset = ULONG64(rd32(report, previous + kTopologyHeaderRecordOffset)) + kTopologyControllerRecordBytes +
                       rd32(report, previous + kTopologyHeaderDeviceSize) - kTopologyControllerHeaderBytes;
    }
    const ULONG deviceBytes = devices * kTopologyDeviceBytes;
    // The byte count above keeps the layout inside the space; the position
    // check keeps every write inside it even if it did not.
    if (header + recordOffset + kTopologyControllerRecordBytes + deviceBytes > space) return false;

    memcpy(report + header, slot + kSlotHeader, kTopologyControllerHeaderBytes);
    wr32(report, header + kTopologyHeaderRecordOffset, static_cast<ULONG>(recordOffset));
    wr32(report, header + kTopologyHeaderRecordSize, kTopologyControllerRecordBytes);
    wr32(report, header + kTopologyHeaderDevicesOffset, static_cast<ULONG>(recordOffset + kTopologyControllerRecordBytes));
    wr32(report, header + kTopologyHeaderDeviceSize, deviceBytes);
    memcpy(report + header + recordOffset, slot + kSlotRecord, kTopologyControllerRecordBytes);
    memcpy(report + header + recordOffset + kTopologyControllerRecordBytes, slot + kSlotDevices, deviceBytes);
    return true;
}

bool TopologyReport::build(const TopologyAccumulator* accumulator, UCHAR* report, ULONG reportBytes) {
    const ULONG slots = accumulator->slotCount;
    if (slots == 0 || reportBytes < kTopologyReportHeaderBytes) return false;
    // The requester's "space available" is its own claim; the buffer is what is real.
    ULONG space = rd32(report, kTopologySpaceAvailable);
    if (space > reportBytes) space = reportBytes;
    const ULONG64 minimum = ULONG64(slots - 1) * kTopologyControllerHeaderBytes + 56;
    wr32(report, kTopologyBytesUsed, kTopologyReportHeaderBytes + kTopologyControllerHeaderBytes);
    if (space < minimum) {
        wr32(report, kTopologyControllerCount, 0);
        return false;
    }
    wr32(report, kTopologyControllerCount, slots);
    // This has to precede the merging: mergeController claims headers by the unused mark, and old
    // ids in the requester's buffer could pass for controllers already placed.
    for (ULONG k = 0; k < slots; ++k) wr32(report, headerAt(k) + kTopologyHeaderId, kTopologyUnusedController);
    wr32(report, kTopologyBytesUsed, static_cast<ULONG>(minimum));

    bool ok = true;
    for (ULONG s = 0; s < slots; ++s) {
        // Goes on after a failure, since a later controller with fewer devices may still fit. The
        // controller count is not lowered, so trailing headers can stay marked unused.
        if (!mergeController(report, space, accumulator->slots[s])) ok = false;
    }
    return ok;
}

ULONG topologyDeviceTypeCode(ULONG kind) {
    // The codes do not follow the order of the kinds: 6 and 7 give 7 and 8, while 8 and 9 give 5
    // and 6. An unknown kind gives 0.
    switch (kind) {
    case 1:
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 3;
    case 5:
        return 4;
    case 6:
        return 7;
    case 7:
        return 8;
    case 8:
        return 5;
    case 9:
        return 6;
    default:
        return 0;
    }
}

void formatHexId16(char* field8, USHORT value) { formatHex(field8, 8, value, 4); }

void formatHexId16Field40(char* field40, USHORT value) { formatHex(field40, 40, value, 4); }

void formatHexByte(char* field16, USHORT value) { formatHex(field16, 16, value & 0xFF, 2); }
