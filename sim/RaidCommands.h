// hbxsim's RAID commands, on the machine with the driver loaded: `raid list`
// shows the volumes as the driver reports them; `raid create` writes a new
// volume's metadata to its drives (a factory step: the driver takes no
// management requests yet), boots, and shows the volume the driver found;
// `raid write` and `raid verify` move a seeded pattern through the class layer
// and the whole stack to and from the volume's disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/DiskCommands.h"
#include "sim/RaidFactory.h"

namespace hbxsim {

enum class RaidAction { List, Create, Write, Verify };

struct RaidRequest {
    RaidAction action = RaidAction::List;
    RaidCreateRequest create;  // create: drives already split
    std::string volume;        // write, verify
    uint64_t seed = 1;
    uint64_t mib = 0;
};
int runRaid(const RunContext& context, const RaidRequest& request);

// The seeded pattern of a volume: each 8-byte word depends on the seed and its
// place, so a verify finds data written at the wrong place too.
void fillPattern(uint64_t seed, uint64_t byteOffset, uint8_t* data, size_t bytes);

}  // namespace hbxsim
