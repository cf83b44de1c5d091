// hbxsim's accelerated-volume commands: `accel list|create|wait|separate|
// relocate|dissolve|write|verify`. A fast and a slow drive become one disk
// through the volume port's own I/O controls ("TavixVlp"), as the platform's
// management application asks for it; the copy between the two runs on the
// machine's virtual time and survives the restart every command is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/DiskCommands.h"

namespace hbxos {
class StorPortAdapter;
}

namespace hbxsim {

enum class AccelAction { List, Create, Wait, Separate, Relocate, Dissolve, Write, Verify };

struct AccelRequest {
    AccelAction action = AccelAction::List;
    std::string fast, slow;          // create: drive names
    uint64_t regionStart = 0;        // create: first block of the region on the slow drive
    uint64_t regionMiB = 0;          // create: 0 = the whole usable fast drive
    uint32_t creationType = 2;       // create: 1 the fast drive first, 2 the region copied to the fast drive, 3 nothing copied
    uint64_t newStart = 0;           // relocate
    bool bootDisk = false;           // relocate: the volume holds the boot files (the region moves only there)
    std::string drive;               // dissolve: the drive whose record goes
    std::string disk;                // write, verify: the disk (default: the accelerated volume's)
    uint64_t seed = 1, mib = 0;      // write, verify
    bool noWait = false;             // create, separate, relocate: return while the copy runs
    uint64_t limitSeconds = 3600;    // how much virtual time a copy may take
};
int runAccel(const RunContext& context, const AccelRequest& request);

// One "TavixVlp" request to the adapter: the payload from offset 28 in, the whole buffer out.
struct VlpReply {
    bool completed = false;
    uint8_t srbStatus = 0;
    uint32_t returnCode = 0;
    std::vector<uint8_t> bytes;  // header and payload as the driver left them
};
VlpReply sendVlp(hbxos::StorPortAdapter& adapter, uint32_t code, const std::vector<uint8_t>& payload);

}  // namespace hbxsim
