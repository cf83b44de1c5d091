// Where a unit's partitions end, read from its partition tables (MBR, and
// GPT behind a protective MBR), so that an accelerated region and a record
// area can be placed behind them. The tables are outside input: every count
// and size in them is checked against the 34 blocks read.
#pragma once

#include "nt/miniport.h"

namespace volport {

class VolPort;
class PhysicalUnit;

constexpr ULONG kPartitionTableBytes = 17408;  // LBAs 0 to 33 of 512 bytes
constexpr ULONG kStatusNotSupported = 0xC00000BB;
enum PartitionStyle : ULONG { PartitionUnknown = 0, PartitionGpt = 1, PartitionMbr = 2 };

// 0, or kStatusNotSupported for a dynamic disk (first free = capacity then).
ULONG parsePartitionTable(const UCHAR* table, ULONG bytes, ULONG64 capacity, ULONG64* firstFree, ULONG* style,
                          ULONG* count);

// Reads the unit's tables and stores its partition style and first free LBA (-1 when unknown);
// done runs once that is known. False when the read could not be started.
using PartitionsRead = void (*)(VolPort* port, PhysicalUnit* unit, void* context);
bool readPartitionTable(VolPort* port, PhysicalUnit* unit, PartitionsRead done, void* context);
// The retry timer on the controller's list; and, as the adapter goes, no retry left waiting.
void initPartitionReads(VolPort* port);
void cancelPartitionRetry(VolPort* port);

}  // namespace volport
