// What the translation's command families share: the CHECK CONDITION a
// refused command ends in, the big-endian fields of a CDB and the
// little-endian words of IDENTIFY DEVICE data.
#pragma once

#include "ahci/satl/Satl.h"
#include "nt/scsi.h"

namespace satlfields {

inline SatlResult checkCondition(SatlContext* c, SCSI_REQUEST_BLOCK* srb, UCHAR key, UCHAR asc, UCHAR ascq = 0) {
    satlSetSense(c, srb, SCSISTAT_CHECK_CONDITION, key, asc, ascq);
    return SatlCheckCondition;
}

// ILLEGAL REQUEST, INVALID FIELD IN CDB.
inline SatlResult invalidField(SatlContext* c, SCSI_REQUEST_BLOCK* srb) { return checkCondition(c, srb, 0x05, 0x24); }

inline ULONG be(const UCHAR* p, int bytes) {
    ULONG v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

inline USHORT word(const UCHAR* id, ULONG w) { return static_cast<USHORT>(id[2 * w] | id[2 * w + 1] << 8); }

}  // namespace satlfields
