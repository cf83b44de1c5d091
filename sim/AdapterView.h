// The StorPort adapter of the loaded driver, as hbxsim shows it: the PnP
// manager starts an adapter for every miniport the image registered, on the
// machine's controller, and the view records its state, its limits and the
// units StorPort found on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hbxos {
class Machine;
}
namespace hbxhw::jox {
class JoxController;
}

namespace hbxsim {

struct AdapterView {
    bool registered = false;  // the image called StorPortInitialize
    uint32_t templateSize = 0;
    std::string state = "none";
    uint32_t maximumTransferLength = 0;
    uint32_t buses = 0, targets = 0, luns = 0;
    std::vector<std::string> units;  // "path:target:lun vendor product"
};

// Starts the first registered miniport's adapter on the controller (test thread of the machine):
// its BARs as access ranges, its MSI-X messages granted and connected to the adapter.
AdapterView startRegisteredAdapter(hbxos::Machine& machine, hbxhw::jox::JoxController& controller);
// Removes every adapter still started, as the PnP manager does before the driver unloads.
void removeAdapters(hbxos::Machine& machine);

nlohmann::ordered_json adapterJson(const AdapterView& view);
std::string adapterText(const AdapterView& view);

}  // namespace hbxsim
