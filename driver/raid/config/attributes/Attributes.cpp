/*
 * Copies numbers and text to and from unaligned field buffers with memcpy, and checks a volume
 * name before handing back a padded copy.
 */
#include "raid/config/attributes/Attributes.h"

#include <string.h>
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/RaidQob.h"

void putFieldU32(void* value, ULONG number) { memcpy(value, &number, sizeof(number)); }

void putFieldU64(void* value, ULONG64 number) { memcpy(value, &number, sizeof(number)); }

ULONG getFieldU32(const void* value) {
    ULONG number;
    memcpy(&number, value, sizeof(number));
    return number;
}

void putFieldText(void* value, ULONG size, const char* text, ULONG maxChars) {
    auto* out = static_cast<char*>(value);
    ULONG length = 0;
    const ULONG limit = maxChars < size ? maxChars : size;
    while (length < limit && text != nullptr && text[length] != '\0') ++length;
    memcpy(out, text, length);
    // The length never exceeds size, so this count cannot wrap: 5 characters in a 16-byte field
    // leave 11 zeroes, 16 leave none.
    memset(out + length, 0, size - length);
}

bool validateVolumeName(RaidQob* engine, const void* value, char out[16]) {
    constexpr ULONG kNameBytes = 16;
    const auto* name = static_cast<const UCHAR*>(value);
    RaidCfgMgr* manager = engine->raidCfgMgr;
    if (name[0] == 0) {
        manager->lastResult = ConfigResult::VolumeNameMissing;
        return false;
    }
    ULONG length = 0;
    while (length < kNameBytes && name[length] != 0) {
        // Bytes are unsigned here, so 128 to 255 fail the upper bound; a space (32) passes.
        if (name[length] < 32 || name[length] > 126) {
            manager->lastResult = ConfigResult::VolumeNameInvalidChars;
            return false;
        }
        ++length;
    }
    // A refusal returns earlier and leaves out untouched; a full 16-byte name gets no terminator.
    memset(out, 0, kNameBytes);
    memcpy(out, name, length);
    return true;
}
