/*
 * Folds a buffer into one 64-bit value, byte by byte; empty input yields the seed.
 */
#include "hw/media/WriteLog.h"

namespace hbxhw::media {

uint64_t WriteLog::hash(const uint8_t* data, uint64_t bytes)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint64_t i = 0; i < bytes; ++i) {
        h ^= data[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

}  // namespace hbxhw::media
