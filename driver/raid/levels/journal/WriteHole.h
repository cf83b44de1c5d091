// Whether a parity volume's writes are covered against the write hole. A
// parity layout whose journal cannot be written - the sectors behind its data
// belong to another volume or to the members' reserved end, or the engine had
// no journal left to give it - still serves its data, but a power loss in the
// middle of a write can leave a row whose parity no longer agrees with its
// data, and nothing will know which row. That is the administrator's to know:
// the volume carries it, and the system event log says it.
#pragma once

#include "nt/types.h"

class RaidVol;

enum class WriteHoleCover : UCHAR {
    NoParity = 0,       // nothing to cover
    Journaled = 1,
    NoJournalArea = 2,  // the sectors behind its data are not the journal's
    NoJournal = 3,      // the engine had no journal left for it
};

// The cover of a parity layout (a volume or one span of it) changes: the
// volume records it, and a change to an uncovered state writes one warning
// to the system event log naming the volume.
void noteWriteHoleCover(const RaidVol* volume, WriteHoleCover cover);

// A volume as a whole: a spanning volume is covered only when each of its
// parity spans is; the first uncovered span says why.
WriteHoleCover writeHoleCover(const RaidVol* volume);
