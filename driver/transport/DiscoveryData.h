// Readers of the replies discovery and the bus scan get from devices. A
// device's reply is outside input: every reader takes the number of bytes
// actually received, bounds each length field by it and by the 512-byte
// buffer the reply was read into, and never reads past either.
#pragma once

#include "nt/types.h"

namespace transport {

constexpr ULONG kReplyBufferBytes = 512;

// REPORT LUNS: the LUN numbers of the list, in order, into `luns` (at most
// `lunCount` of them). The first LUN must be 0; a LUN at or above lunCount
// or more than lunCount entries end the walk.
enum class LunListResult {
    Taken,         // `taken` LUNs accepted (the walk may have been cut short)
    FirstNotZero,  // nothing taken
};
struct LunList {
    LunListResult result;
    ULONG entries;  // entries the reply holds within what was received
    UCHAR taken;
    bool cutShort;  // a LUN out of range or more entries than LUNs ended the walk
};
LunList readLunList(const UCHAR* data, ULONG received, UCHAR lunCount, UCHAR* luns);

// VPD page 0x83: the NAA designator of the given association (its first
// eight bytes at most) and the vendor-specific designator text.
struct Designators {
    bool haveWorldWideName;
    UCHAR worldWideName[8];
    ULONG textBytes;  // 0: none found
};
void readDesignators(const UCHAR* data, ULONG received, UCHAR naaAssociation, Designators* out, char text[40]);

// VPD page 0x80: the serial number text (at most 40 bytes); its length.
ULONG readSerialPage(const UCHAR* data, ULONG received, char serial[40]);

// The Locking feature of a TCG Level 0 Discovery reply.
struct LockingState {
    bool found;
    bool locked;
    bool mbrEnabled;
};
LockingState readLockingFeature(const UCHAR* data, ULONG received);

// READ CAPACITY (16) and (10).
struct Capacity {
    bool valid;
    ULONG64 blocks;  // last LBA + 1
    ULONG logicalBlockSize;
    ULONG physicalBlockSize;
    ULONG alignedOffset;  // bytes
};
Capacity readCapacity16(const UCHAR* data, ULONG received);
Capacity readCapacity10(const UCHAR* data, ULONG received);

// VPD page 0xB0: the maximum unmap LBA count, and the maximum transfer in
// bytes: a MAXIMUM TRANSFER LENGTH of 0 (no limit reported) keeps the earlier
// limit, any other value can only lower it.
struct BlockLimits {
    bool valid;
    ULONG maxUnmapLbaCount;
    ULONG maxTransfer;
};
BlockLimits readBlockLimits(const UCHAR* data, ULONG received, ULONG logicalBlockSize, ULONG earlierMaxTransfer);

// The ATA model string as discovery keeps it: IDENTIFY words 27-46 in order
// with leading blanks removed, then its leading word (up to and including
// the first character outside 21h-7Eh among the first eight, or all eight)
// cut off, the rest moved to the front and zero-filled behind.
void ataModelFromIdentify(const UCHAR* identify, char model[40]);

inline ULONG readBe32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}
inline ULONG64 readBe64(const UCHAR* p) { return static_cast<ULONG64>(readBe32(p)) << 32 | readBe32(p + 4); }
inline USHORT identifyWord(const UCHAR* identify, ULONG word) {
    return static_cast<USHORT>(identify[2 * word] | identify[2 * word + 1] << 8);
}

}  // namespace transport
