// The PCI Express links of the NVMe drives behind the remapping controller and
// the bus driver's link-rate management of them: each link's speed now and the
// most both its ends support (from the links themselves), and what the loaded
// driver says of its management (through its "TavixRmp" I/O controls, as a
// management application asks): enabled or not, active or set aside by the
// power mode or a management level, the level, and each link's speed range.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hbxos {
class StorPortAdapter;
}

namespace hbxsim {

class ControllerModel;
struct ControllerView;

// The power modes a description or a run names ("battery", "balanced", "performance") and
// the system's effective power mode each one is; false for any other name.
bool powerModeNumber(const std::string& name, int* mode);

struct LinkRateLink {
    int path = -1;
    std::string drive;
    unsigned speed = 0;  // PCI Express speed code the link runs at; 0 while down
    unsigned width = 0;
    unsigned maxSpeed = 0;  // the most both ends of the link support
    bool managed = false;   // the bus driver keeps a manager for it
    unsigned pinned = 0, minimum = 0, maximum = 0;  // the manager's parameters
};

struct LinkRateView {
    std::string powerMode;   // as the run set it; "" when the system's own (balanced)
    bool answered = false;   // the driver answered its link-rate requests
    bool enabled = false;    // management enabled by the platform or the registry
    bool inactive = true;    // not enabled, suspended by a level, or deactivated by the power mode
    unsigned level = 0;      // the management level (0 to 3)
    std::vector<LinkRateLink> links;
    std::string error;       // why the driver's answers are missing
};

// Runs on the machine's test thread: the I/O controls go through the adapter.
LinkRateView linkRateView(hbxos::StorPortAdapter* adapter, ControllerModel& model, const ControllerView& controller,
                          const std::string& powerMode);
nlohmann::ordered_json linkRateJson(const LinkRateView& view);
std::string linkRateText(const LinkRateView& view);

}  // namespace hbxsim
