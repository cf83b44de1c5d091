// The "TOPOLOGY" reply: which controllers the driver serves and the devices on
// each. Controller drivers produce one-controller reports, the bus driver
// merges them in a TopologyAccumulator and writes the result into the
// requester's buffer; the layers above complete the device states.
//
// A report starts right after the 28-byte SRB_IO_CONTROL header. Every routine
// that reads or writes a report is given the bytes the buffer really holds and
// stays inside them, whatever the report's own fields say.
#pragma once

#include "nt/types.h"

constexpr ULONG kTopologyReportHeaderBytes = 16;
constexpr ULONG kTopologyControllerHeaderBytes = 40;
constexpr ULONG kTopologyControllerRecordBytes = 128;
constexpr ULONG kTopologyDeviceBytes = 136;
constexpr ULONG kTopologyMaxDevices = 8;
constexpr ULONG kTopologyMaxControllers = 16;
constexpr ULONG kTopologyUnusedController = 0xFFFFFFFF;
// A one-controller report with up to eight devices: 16 + 40 + 128 + 8 x 136.
constexpr ULONG kTopologyOneControllerBytes = 1272;
// The bus driver's internal request: the I/O-control header and one report.
constexpr ULONG kTopologyInternalRequestBytes = 1300;

// Report header fields (offsets from the report's start).
constexpr ULONG kTopologySpaceAvailable = 0;
constexpr ULONG kTopologyBytesUsed = 4;
constexpr ULONG kTopologyControllerCount = 8;
// Controller header fields (offsets from the header).
constexpr ULONG kTopologyHeaderId = 0;
constexpr ULONG kTopologyHeaderRecordSize = 8;
constexpr ULONG kTopologyHeaderRecordOffset = 12;
constexpr ULONG kTopologyHeaderDeviceCount = 16;
constexpr ULONG kTopologyHeaderDeviceSize = 20;
constexpr ULONG kTopologyHeaderDevicesOffset = 24;

struct TopologyAccumulator {
    UCHAR slots[kTopologyMaxControllers][kTopologyOneControllerBytes];
    ULONG slotCount;
};

class TopologyReport {
public:
    // Controller n's 128-byte record, or null when n is not below the count or
    // the record does not lie inside the report.
    static UCHAR* controllerRecord(UCHAR* report, ULONG reportBytes, ULONG n);
    // The first device entry (over all controllers) with this id, or null.
    static UCHAR* findDevice(UCHAR* report, ULONG reportBytes, ULONG deviceId);
    // Appends the source controller n's devices that the one-controller report
    // does not hold yet, up to eight.
    static void mergeDevices(UCHAR* slot, const UCHAR* source, ULONG sourceBytes, ULONG n);
    // Merges a one-controller report into the slot of the same controller id,
    // or takes a new slot; false when sixteen slots are in use.
    static bool addController(TopologyAccumulator* accumulator, const UCHAR* report, ULONG reportBytes);
    // Copies controller n of a multi-controller report into a new slot.
    static bool addControllerFromReport(TopologyAccumulator* accumulator, const UCHAR* report, ULONG reportBytes,
                                        ULONG n);
    // Writes every slot into the requester's report; reportBytes is what the
    // buffer holds after the I/O-control header (DataTransferLength - 28).
    static bool build(const TopologyAccumulator* accumulator, UCHAR* report, ULONG reportBytes);

private:
    static bool mergeController(UCHAR* report, ULONG space, const UCHAR* slot);
};

ULONG topologyDeviceTypeCode(ULONG kind);
void formatHexId16(char* field8, USHORT value);
void formatHexId16Field40(char* field40, USHORT value);
void formatHexByte(char* field16, USHORT value);
