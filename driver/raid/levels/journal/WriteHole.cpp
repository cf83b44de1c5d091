/*
 * Records how a volume's parity writes are covered and warns once when the volume as a whole stops
 * being covered. A change is stored on the layout it concerns, which may be one span, but judged
 * and reported on the spanning volume above it. writeHoleCover supplies that judgement by
 * combining the spans' own states.
 */
#include "raid/levels/journal/WriteHole.h"

#include "platform/EventLogWriter.h"
#include "raid/engine/Host.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

bool covered(WriteHoleCover cover) { return cover == WriteHoleCover::NoParity || cover == WriteHoleCover::Journaled; }

}  // namespace

void noteWriteHoleCover(const RaidVol* volume, WriteHoleCover cover) {
    if (volume == nullptr || volume->writeHole == cover) {
        return;
    }
    // The administrator hears of a volume, not of each of its spans.
    const RaidVol* whole = volume->isSpan != 0 && volume->owner != nullptr && volume->owner->volume != nullptr
                               ? volume->owner->volume
                               : volume;
    // Must be read before the store below: the layout being changed can be one of the spans this
    // looks at, and afterwards the old state is gone.
    const bool wasCovered = covered(writeHoleCover(whole));
    volume->writeHole = cover;
    // A volume already uncovered gets no second warning. With two journaled spans, the first going
    // to NoJournal warns; the second going to NoJournalArea then finds the whole uncovered and is
    // only recorded.
    if (!wasCovered) {
        return;
    }
    // The entry's text stays within what one event-log entry carries with a
    // name of 16 characters.
    switch (cover) {
    case WriteHoleCover::NoJournalArea:
        host::logPrint(3, "RaidVol::writeHole: '%s' no free sectors behind the volume: writes are not journaled\n",
                       volume->name());
        writeEventLogFormatted(kEventWarning,
                               u"RAID volume '%hs' has no write-hole protection: no free sectors for its journal",
                               volume->name());
        break;
    case WriteHoleCover::NoJournal:
        host::logPrint(3, "RaidVol::writeHole: '%s' no DsMgr left: writes are not journaled\n", volume->name());
        writeEventLogFormatted(kEventWarning, u"RAID volume '%hs' has no write-hole protection: no journal left for it",
                               volume->name());
        break;
    default:
        break;
    }
}

WriteHoleCover writeHoleCover(const RaidVol* volume) {
    if (volume == nullptr) {
        return WriteHoleCover::NoParity;
    }
    const RaidMap* map = volume->lowMap;
    if (map == nullptr || map->level < 10) {
        return volume->writeHole;
    }
    WriteHoleCover cover = WriteHoleCover::NoParity;
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        const RaidVol* span = map->members[i].volume;
        // A member without a volume, or one that points back at this volume, is no span and has no
        // say.
        if (span == nullptr || span == volume) {
            continue;
        }
        const WriteHoleCover spanCover = span->writeHole;
        if (!covered(spanCover)) {
            return spanCover;
        }
        if (spanCover == WriteHoleCover::Journaled) {
            cover = spanCover;
        }
    }
    return cover;
}
