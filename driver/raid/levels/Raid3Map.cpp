#include "raid/levels/Raid3Map.h"

// As rotating parity, with every row's parity in the same place: a write
// inside one strip of a wide row reads less by read-modify-write.
ParityMethod Raid3Map::normalMethod(ULONG64 a, ULONG bytes) const {
    const ULONG64 strip = static_cast<ULONG64>(stripBlocks);
    const ULONG64 e = a + bytes / 512 - 1;
    const ULONG64 g = a / strip;
    const ULONG64 f = e / strip;
    if (g == f) {
        return memberCount > 4 ? ParityMethod::ReadModifyWrite : ParityMethod::ReconstructWrite;
    }
    const ULONG64 k = f - g + 1;
    const ULONG64 x = static_cast<ULONG64>(memberCount) + (a % strip != 0 ? 1 : 0) + (e % strip != strip - 1 ? 1 : 0);
    return 4 * k > x ? ParityMethod::ReconstructWrite : ParityMethod::ReadModifyWrite;
}
