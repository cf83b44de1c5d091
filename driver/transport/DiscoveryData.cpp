/*
 * Decodes raw device replies into small plain results, holding no state between calls. Apart from
 * the ATA model routine, each reader first caps the received count at the buffer size, then checks
 * that the fixed part arrived, and only then trusts a length field inside the reply. A reply that
 * is too short yields an empty, unset or invalid result instead of an error code, so callers have
 * to look at the flags and counts.
 */
#include "transport/DiscoveryData.h"

#include <string.h>

#include "transport/DeviceIdentity.h"

namespace transport {

namespace {

inline ULONG minOf(ULONG a, ULONG b) { return a < b ? a : b; }

// What of a reply may be read: what arrived, never more than the buffer.
inline ULONG usable(ULONG received) { return minOf(received, kReplyBufferBytes); }

}  // namespace

// A reply shorter than its 8-byte header counts as Taken with no entries, so a caller tells an
// empty answer by the counts, not by the result.
LunList readLunList(const UCHAR* data, ULONG received, UCHAR lunCount, UCHAR* luns) {
    LunList list{LunListResult::Taken, 0, 0, false};
    const ULONG bytes = usable(received);
    if (bytes < 8) {
        return list;
    }
    // The list length says what the device has; only what arrived is read.
    ULONG entries = readBe32(data) / 8;
    // With a list length of 24 but 24 bytes received in all, the header leaves 16 bytes, so two
    // entries are walked, not three.
    entries = minOf(entries, (bytes - 8) / 8);
    list.entries = entries;
    for (ULONG i = 0; i < entries; ++i) {
        const UCHAR lun = data[8 + 8 * i + 1];
        if (i == 0 && lun != 0) {
            list.result = LunListResult::FirstNotZero;
            return list;
        }
        if (i >= lunCount || lun >= lunCount) {
            list.cutShort = true;
            break;
        }
        luns[list.taken++] = lun;
    }
    return list;
}

void readDesignators(const UCHAR* data, ULONG received, UCHAR naaAssociation, Designators* out, char text[40]) {
    memset(out, 0, sizeof(*out));
    const ULONG bytes = usable(received);
    if (bytes < 4) {
        return;
    }
    // The length byte excludes the 4-byte page header. From here on, end bounds every descriptor,
    // so the loop needs no further check against the received count.
    const ULONG end = 4 + minOf(data[3], bytes - 4);
    ULONG at = 4;
    while (at + 4 <= end) {
        const UCHAR type = data[at + 1] & 0x0F;
        const UCHAR association = (data[at + 1] >> 4) & 0x3;
        const ULONG length = data[at + 3];
        if (at + 4 + length > end) {
            break;  // a descriptor that runs past the page is not read at all
        }
        const UCHAR* designator = data + at + 4;
        // The first matching NAA designator ends the walk. Text found before it is kept, text
        // behind it is not looked for, and a name shorter than eight bytes stays zero-padded.
        if (type == 3 && association == naaAssociation) {
            out->haveWorldWideName = true;
            memcpy(out->worldWideName, designator, minOf(length, 8));
            return;
        }
        // The first 12 bytes of the designator are skipped: a length of 20 gives 8 text bytes. A
        // later text designator overwrites an earlier one, and textBytes tells how much of text is
        // valid.
        if (type == 0 && length > 12) {
            const ULONG n = minOf(length - 12, 40);
            memcpy(text, designator + 12, n);
            out->textBytes = n;
        }
        at += 4 + length;
    }
}

ULONG readSerialPage(const UCHAR* data, ULONG received, char serial[40]) {
    const ULONG bytes = usable(received);
    if (bytes < 4) {
        return 0;
    }
    const ULONG n = minOf(minOf(data[3], 40), bytes - 4);
    memcpy(serial, data + 4, n);
    return n;
}

LockingState readLockingFeature(const UCHAR* data, ULONG received) {
    LockingState state{false, false, false};
    const ULONG bytes = usable(received);
    constexpr ULONG kHeaderBytes = 48;
    if (bytes <= kHeaderBytes) {
        return state;
    }
    const ULONG total = readBe32(data);  // bytes after the length field itself
    if (total <= kHeaderBytes - 4) {
        return state;
    }
    // The total excludes its own 4 bytes, so 44 of it belong to the header. A total of 60 leaves
    // 16 bytes of descriptors, or fewer when less arrived.
    ULONG remaining = minOf(total - (kHeaderBytes - 4), bytes - kHeaderBytes);
    const UCHAR* p = data + kHeaderBytes;
    while (remaining >= 4) {
        const USHORT code = static_cast<USHORT>(p[0] << 8 | p[1]);
        const ULONG n = p[3];
        if (remaining < n + 4) {
            break;
        }
        if (code == 0x0002) {
            if (n >= 1) {
                state.found = true;
                state.locked = (p[4] & 0x04) != 0;
                state.mbrEnabled = (p[4] & 0x10) != 0;
            }
            break;
        }
        // A descriptor with length 0 still advances by its 4-byte header, so the walk ends.
        p += n + 4;
        remaining -= n + 4;
    }
    return state;
}

Capacity readCapacity16(const UCHAR* data, ULONG received) {
    Capacity c{false, 0, 0, 0, 0};
    const ULONG bytes = usable(received);
    if (bytes < 12) {
        return c;
    }
    c.blocks = readBe64(data) + 1;  // all ones wraps to 0 and is refused below
    c.logicalBlockSize = readBe32(data + 8);
    c.physicalBlockSize = c.logicalBlockSize;
    if (bytes >= 16) {
        const ULONG shift = data[13] & 0x0F;
        // The shift is at most 15, so the product is formed in 64 bits: 512 shifted by 3 gives
        // 4096. A result beyond 32 bits leaves the physical size equal to the logical one.
        const ULONG64 physical = static_cast<ULONG64>(c.logicalBlockSize) << shift;
        if (physical <= 0xFFFFFFFFull) {
            c.physicalBlockSize = static_cast<ULONG>(physical);
        }
        const ULONG64 offset = static_cast<ULONG64>((data[14] & 0x3F) << 8 | data[15]) * c.logicalBlockSize;
        c.alignedOffset = offset <= 0xFFFFFFFFull ? static_cast<ULONG>(offset) : 0;
    }
    c.valid = c.blocks != 0 && c.logicalBlockSize != 0;
    return c;
}

Capacity readCapacity10(const UCHAR* data, ULONG received) {
    Capacity c{false, 0, 0, 0, 0};
    if (usable(received) < 8) {
        return c;
    }
    // Widening before the addition turns an all-ones LBA into 0x100000000 blocks instead of 0.
    c.blocks = static_cast<ULONG64>(readBe32(data)) + 1;
    c.logicalBlockSize = readBe32(data + 4);
    c.physicalBlockSize = c.logicalBlockSize;
    c.valid = c.logicalBlockSize != 0;
    return c;
}

BlockLimits readBlockLimits(const UCHAR* data, ULONG received, ULONG logicalBlockSize, ULONG earlierMaxTransfer) {
    BlockLimits limits{false, 0, earlierMaxTransfer};
    const ULONG bytes = usable(received);
    if (bytes < 12) {
        return limits;
    }
    limits.valid = true;
    if (bytes >= 28) {
        limits.maxUnmapLbaCount = readBe32(data + 24);
    }
    const ULONG field = readBe32(data + 8);
    if (field != 0) {
        // The field counts blocks: 256 blocks of 512 bytes make 131072 bytes. The 64-bit product
        // keeps a huge count from wrapping to a small limit.
        const ULONG64 reported = static_cast<ULONG64>(field) * (logicalBlockSize != 0 ? logicalBlockSize : 512);
        if (reported < earlierMaxTransfer) {
            limits.maxTransfer = static_cast<ULONG>(reported);
        }
    }
    return limits;
}

void ataModelFromIdentify(const UCHAR* identify, char model[40]) {
    char text[40];
    memset(text, 0, sizeof(text));
    copyAtaString(text, identify + 27 * 2, 40);
    ULONG cut = 8;
    for (ULONG i = 0; i < 8; ++i) {
        const UCHAR ch = static_cast<UCHAR>(text[i]);
        if (ch < 0x21 || ch > 0x7E) {
            cut = i + 1;
            break;
        }
    }
    // The cut is at least 1, so the model ends in at least one zero byte. Text "ABC XY100" has its
    // blank at index 3, giving a cut of 4 and the model "XY100".
    memset(model, 0, 40);
    memcpy(model, text + cut, 40 - cut);
}

}  // namespace transport
