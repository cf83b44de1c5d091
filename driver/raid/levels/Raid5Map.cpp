#include "raid/levels/Raid5Map.h"

// Read-modify-write costs four member I/Os per strip touched; a
// reconstruct-write reads the strips the request leaves alone instead. The
// request takes the reconstruct-write once the strips it writes in its first
// row outweigh what reconstructing costs.
ParityMethod Raid5Map::normalMethod(ULONG64 a, ULONG bytes) const {
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 e = a + bytes / 512 - 1;
    const ULONG64 g = a / strip;
    const ULONG64 f = e / strip;
    const ULONG64 columns = static_cast<ULONG64>(dataColumns());
    if (g == f) {
        return memberCount == 3 ? ParityMethod::ReconstructWrite : ParityMethod::ReadModifyWrite;
    }
    if (bytes <= static_cast<ULONG>(stripBytes)) {
        return ParityMethod::ReadModifyWrite;
    }
    // The last strip of g's row, and the strips of that row the request
    // touches.
    const ULONG64 m = g + columns - g % columns - 1;
    const ULONG64 k = (f < m ? f : m) - g + 1;
    const ULONG64 x = static_cast<ULONG64>(memberCount) + (a % strip != 0 ? 1 : 0) + (e % strip != strip - 1 ? 1 : 0);
    return 4 * k > x ? ParityMethod::ReconstructWrite : ParityMethod::ReadModifyWrite;
}
