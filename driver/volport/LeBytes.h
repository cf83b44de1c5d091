// Little-endian fields of the records, reports and I/O-control buffers the
// volume port reads and writes: byte-wise, as such buffers carry no alignment.
#pragma once

#include <cstring>

#include "nt/types.h"

inline ULONG loadLe32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, 4);
    return v;
}
inline ULONG64 loadLe64(const UCHAR* p) {
    ULONG64 v;
    memcpy(&v, p, 8);
    return v;
}
inline void storeLe32(UCHAR* p, ULONG v) { memcpy(p, &v, 4); }
inline void storeLe64(UCHAR* p, ULONG64 v) { memcpy(p, &v, 8); }
