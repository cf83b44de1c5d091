// libFuzzer target: metadata images as a disk could hand them to the reader.
// Whatever the bytes, the parser must decide without reading outside them, and
// an image it calls valid must be walkable by every reader of the format.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "raid/metadata/BbmLogFormat.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbParser.h"

namespace {

void checkImage(UCHAR* image, size_t size) {
    MpbLayout layout;
    if (MpbParser::parse(image, ULONG(size), kMpbBound, &layout) != MpbVerdict::Valid) {
        return;
    }
    const UCHAR* entry = image + layout.firstRaidDev;
    for (ULONG r = 0; r < layout.raidDevCount; ++r) {
        volatile ULONG sink = mpbGet32(entry, MpbDev::Status) + mpbGet8(entry, MpbDev::SubVolumeCount);
        (void)sink;
        entry = nextMpbRaidDev(entry);
    }
    if (ULONG(entry - image) != layout.entriesEnd) {
        abort();  // the parser and the walkers disagree on the length rule
    }
    if (layout.raidDevCount > 0) {
        char name[MpbDev::NameLength];
        memcpy(name, image + layout.firstRaidDev + MpbDev::Name, sizeof(name));
        if (findMpbRaidDevByName(image, name) == nullptr) {
            abort();
        }
    }
    if (layout.bbmLogPresent) {
        for (ULONG i = 0; i < layout.bbmLogEntries; ++i) {
            BbmLogRange range = BbmLogFormat::entry(image + layout.bbmLogOffset, i);
            if (range.member >= layout.diskCount || range.last < range.first) {
                abort();
            }
        }
    }
    Mpb::normalizeSerials(image);
    MpbLayout again;
    if (MpbParser::parse(image, ULONG(size), kMpbBound, &again) != MpbVerdict::Valid) {
        abort();  // normalising serials keeps an image valid
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMpbBound) {
        return -1;  // the reader never holds more than the bound
    }
    // An exact-size copy: a read one byte past the input is a sanitizer report.
    UCHAR* image = static_cast<UCHAR*>(malloc(size == 0 ? 1 : size));
    memcpy(image, data, size);
    checkImage(image, size);
    // Mutations nearly always break the checksum; with it repaired the
    // structural checks get the rest of the input.
    if (size >= MpbHdr::Size && Mpb::hasSignature(image) && Mpb::imageSize(image) <= size) {
        Mpb::updateChecksum(image);
        checkImage(image, size);
    }
    free(image);
    return 0;
}
