// hbxsim's recovery-mirror commands: `raid create --level recovery` makes a
// two-drive mirror and asks the driver's engine to make it a recovery
// volume (the first drive the master, the second its sleeping partner);
// `raid recovery sleep|wake|mount-apart|take-back|swap|mode` are the
// engine's recovery-mirror actions on it; `raid list` shows each recovery
// volume's roles, mode, status and the sections its fast-sync log holds.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/DiskCommands.h"
#include "sim/RaidCommands.h"

namespace hbxsim {

class SimMachine;

enum class RecoveryAction { Status, Sleep, Wake, MountApart, TakeBack, Swap, Mode };
// The action named on the command line; false for a name hbxsim does not know.
bool recoveryActionNamed(const std::string& name, RecoveryAction* action);
const char* recoveryActionNames();

struct RecoveryRequest {
    RecoveryAction action = RecoveryAction::Status;
    std::string volume;
    std::string mode;  // mode: "continuous" or "on-request"
    uint64_t limitSeconds = RaidRequest::kDefaultWaitSeconds;
    bool takeBack = false;  // mount-apart: take it back and update it in the same run
};
int runRecovery(const RunContext& context, const RecoveryRequest& request);

// `raid create --level recovery`: a mirror of the two drives made a recovery volume, in
// on-request mode (the partner sleeps until it is woken).
int createRecoveryVolume(const RunContext& context, const RaidCreateOptions& request);
// The --level value that asks for a recovery volume.
constexpr unsigned kRecoveryLevel = 0xFFFF;

// What `raid list` shows of one recovery volume.
struct RecoveryInfo {
    std::string volume;
    std::string master, partner;  // drive names
    std::string mode;             // "on-request" or "continuous"
    std::string out;              // "none", "partner" or "master"
    std::string partnerActivity;  // "idle", "updating", "mounted apart", ...
    int64_t loggedSections = -1;  // as the master's log area holds them; -1 unread
};
// Read while the driver runs (management interface and the master's medium).
std::vector<RecoveryInfo> inspectRecovery(SimMachine& sim);
std::string recoveryText(const std::vector<RecoveryInfo>& volumes);
nlohmann::ordered_json recoveryJson(const std::vector<RecoveryInfo>& volumes);

}  // namespace hbxsim
