#include "transport/DeviceIdentity.h"

#include <string.h>

#include "raid/engine/Disk.h"

namespace transport {

namespace {

// Inclusive byte ranges that must match for a disk to count as the one seen
// before: texts, IDs, address, sizes, kinds, password lock, security support
// and the shadow-MBR state. Capacity and the device pointer may change.
struct Range {
    ULONG first;
    ULONG last;
};
constexpr Range kSameDiskRanges[] = {{21, 172}, {181, 214}, {216, 217}};

}  // namespace

void DeviceIdentity::clear() { memset(this, 0, sizeof(*this)); }

void DeviceIdentity::clearAsEmptySlot() {
    clear();
    emptySlotWord = 0xFFFFFFFFu;
}

bool DeviceIdentity::sameDiskAs(const DeviceIdentity& slot) const {
    const UCHAR* mine = reinterpret_cast<const UCHAR*>(this);
    const UCHAR* theirs = reinterpret_cast<const UCHAR*>(&slot);
    for (const Range& r : kSameDiskRanges) {
        if (memcmp(mine + r.first, theirs + r.first, r.last - r.first + 1) != 0) {
            return false;
        }
    }
    return slot.marker == 0;
}

void DeviceIdentity::toEngine(::DeviceIdentity* engine, bool smartSupported) const {
    memset(engine, 0, sizeof(*engine));
    engine->capacity = capacity;
    engine->device = reinterpret_cast<void*>(static_cast<ULONG_PTR>(device));
    engine->maxTransfer = maxTransfer;
    engine->identityByte = reassignable;
    memcpy(engine->serial, serial, sizeof(engine->serial));
    memcpy(engine->serial2, vendorDesignator, sizeof(engine->serial2));
    // Vendor, model, product and firmware lie one after the other, as the
    // engine's text block expects them.
    static_assert(sizeof(engine->texts) == offsetof(DeviceIdentity, pciDeviceId) - offsetof(DeviceIdentity, vendor));
    memcpy(engine->texts, vendor, sizeof(engine->texts));
    engine->securityWord = pciDeviceId;
    engine->path = path;
    engine->target = target;
    engine->lun = lun;
    engine->logicalBlockSize = logicalBlockBytes;
    engine->blockSize2 = physicalBlockBytes;
    engine->sizeWord3 = alignedOffsetBytes;
    engine->deviceFlags = flags;
    engine->security1 = interfaceKind;
    engine->security2 = remappedPortKind;
    engine->locked = passwordLocked;
    engine->unlock1 = locked;
    engine->unlock2 = securitySupported;
    engine->extraByte = shadowMbrEnabled;
    engine->identityWord = rotationRate;
    // The engine decides trim support and zeroes-after-trim from this
    // capability word alone: without these bits no array passes UNMAP on.
    engine->identityWord16a = static_cast<USHORT>((trimSupported != 0 ? kEngineCapabilityTrim : 0) |
                                                  (trimSupported != 0 && zeroAfterTrim != 0
                                                       ? kEngineCapabilityZeroesAfterTrim
                                                       : 0));
    engine->identityWords[0] = trimSupported;
    engine->identityWords[1] = maxUnmapLbaCount;
    engine->identityWords[2] = zeroAfterTrim;
    engine->standbySupported = puisSupported;
    engine->standbyEnabled = puisEnabled;
    engine->smartSupported = smartSupported ? 1 : 0;
}

void copyAtaStringSwapped(void* destination, const void* source, ULONG n) {
    ULONG words = n / 2;
    if (words > 127) {
        words = 127;
    }
    UCHAR* d = static_cast<UCHAR*>(destination);
    const UCHAR* s = static_cast<const UCHAR*>(source);
    for (ULONG i = 0; i < words; ++i) {
        const UCHAR low = s[2 * i];
        const UCHAR high = s[2 * i + 1];
        d[2 * i] = high;
        d[2 * i + 1] = low;
    }
}

void copyAtaString(void* destination, const void* source, ULONG length) {
    if (length > 64) {
        length = 64;
    }
    UCHAR work[64];
    memset(work, ' ', length);
    copyAtaStringSwapped(work, source, length);
    ULONG first = 0;
    while (first < length && work[first] == ' ') {
        ++first;
    }
    memcpy(destination, work + first, length - first);
}

}  // namespace transport
