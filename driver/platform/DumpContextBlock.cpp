/*
 * Prepares, stamps and checks the block one driver instance leaves for the other; clear() wipes
 * the whole block, so writeHeader() has to follow it.
 */
#include "platform/DumpContextBlock.h"

#include <string.h>

void DumpContextBlock::clear() {
    memset(this, 0, sizeof(*this));
    for (auto& entry : reserved) {
        entry.marker = 0xFFFF;
    }
}

void DumpContextBlock::writeHeader() {
    signature = kDumpContextSignature;
    version = kDumpContextVersion;
    revision = kDumpContextRevision;
    size = kDumpContextBlockBytes;
}

bool DumpContextBlock::isValid() const {
    return signature == kDumpContextSignature && version == kDumpContextVersion && slotBlockFormat == 1 &&
           (size >= kDumpContextBlockBytes || revision < kDumpContextRevision);
}

// Path 2, target 5 and lun 1 give 0x4505: only the low two bits of lun fit.
USHORT DumpContextBlock::encodeVolumeAddress(UCHAR path, UCHAR target, UCHAR lun) {
    UCHAR low = static_cast<UCHAR>((path << 1) | 1);
    UCHAR high = static_cast<UCHAR>((target & 0x3F) | (lun << 6));
    return static_cast<USHORT>(low | (high << 8));
}
