// libFuzzer target: metadata images and error-log images as a disk could hand
// them to the reader. Whatever the bytes, the parsers must decide without
// reading outside them, and what they accept must be usable by every reader of
// the format.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "raid/metadata/ArrayErrorLog.h"
#include "raid/metadata/BbmLogFormat.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/metadata/ErrorLog.h"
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
    if (layout.bbmLogPresent) {
        // The log goes into the member trees and must come back within the limit.
        static BbmNode nodes[BbmLogMgr::kNodes];
        BbmLogMgr mgr;
        mgr.init(nodes, BbmLogMgr::kNodes);
        std::vector<BbmTree> trees(layout.diskCount);
        std::vector<BbmTree*> members(layout.diskCount);
        for (ULONG d = 0; d < layout.diskCount; ++d) {
            BbmLogMgr::initTree(&trees[d]);
            members[d] = &trees[d];
        }
        mgr.bbmLogMpbToRuntime(image + layout.bbmLogOffset, layout.bbmLogSize, members.data(), layout.diskCount);
        UCHAR area[BbmLogArea::HeaderSize + BbmLogArea::EntrySize * kBbmLogMaxEntries];
        bool trimmed = false;
        bool mismatch = false;
        ULONG written = mgr.bbmLogRuntimeToMpb(members.data(), layout.diskCount, area, &trimmed, &mismatch);
        if (trimmed || mismatch || written > kBbmLogMaxEntries) {
            abort();
        }
    }
    Mpb::normalizeSerials(image);
    MpbLayout again;
    if (MpbParser::parse(image, ULONG(size), kMpbBound, &again) != MpbVerdict::Valid) {
        abort();  // normalising serials keeps an image valid
    }
}

void checkErrorLog(const UCHAR* data, size_t size) {
    if (size < ErrorLogImage::Size) {
        return;
    }
    static UCHAR buffer[kErrorLogBufferSize];
    ArrayErrorLog array;
    array.init(buffer);
    memcpy(buffer, data, ErrorLogImage::Size);
    ErrorLog logs[ErrorLogImage::MaxVolumes];
    ErrorLog* volumes[ErrorLogImage::MaxVolumes];
    ULONG known[ErrorLogImage::MaxVolumes];
    for (ULONG k = 0; k < ErrorLogImage::MaxVolumes; ++k) {
        known[k] = (k + 1) << 8;
        logs[k].attach(&array, known[k]);
        volumes[k] = &logs[k];
    }
    bool dropped = false;
    array.loadUp(volumes, ErrorLogImage::MaxVolumes, known, ErrorLogImage::MaxVolumes, &dropped);
    for (ULONG k = 0; k < ErrorLogImage::MaxVolumes; ++k) {
        for (ULONG i = 0; i <= kErrorLogVolumeEntries; ++i) {
            logs[k].addEntry(UCHAR(i), 1, USHORT(i), 0xFFFFFFFF);
        }
        if (logs[k].entryCount() > kErrorLogVolumeEntries) {
            abort();
        }
    }
    array.buildImage(volumes, ErrorLogImage::MaxVolumes);
    if (!array.loadUp(volumes, ErrorLogImage::MaxVolumes, known, ErrorLogImage::MaxVolumes, &dropped)) {
        abort();  // what this system built, it reads back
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
    checkErrorLog(data, size);
    // Mutations nearly always break the checksum; with it repaired the
    // structural checks get the rest of the input.
    if (size >= MpbHdr::Size && Mpb::hasSignature(image) && Mpb::imageSize(image) <= size) {
        Mpb::updateChecksum(image);
        checkImage(image, size);
    }
    free(image);
    return 0;
}
