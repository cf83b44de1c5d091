/*
 * Reports each NVMe link's present state and the bus driver's management of it, as one snapshot
 * rendered to JSON or text. linkRateView first fills the links from the simulated PCI functions,
 * then sends the driver its I/O controls through ask and adds the replies to the same links. The
 * hardware half therefore survives a missing adapter or a silent driver, with the error string
 * saying why the rest is absent. The two renderers only read the finished view and send no
 * requests.
 */
#include "sim/LinkRateView.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "hw/pci/PciFunction.h"
#include "os/storport/MiniportIoControl.h"
#include "sim/ControllerView.h"

namespace hbxsim {

namespace {

constexpr uint32_t kStatistics = 0x80000D09;
constexpr uint32_t kSwitches = 0x80000D0C;
constexpr uint32_t kLevel = 0x80000D12;

// The 16-bit fields sit at odd offsets in the replies, so they are copied out rather than read
// through a cast pointer. A field that would run past the end reads as 0.
uint16_t u16At(const std::vector<uint8_t>& b, size_t at) {
    uint16_t v = 0;
    if (at + 2 <= b.size()) std::memcpy(&v, b.data() + at, 2);
    return v;
}

// One "TavixRmp" request of `total` bytes to the bus driver, addressed to the path in the
// header's return code as management applications address them; the reply, or empty when
// the driver did not answer it successfully.
std::vector<uint8_t> ask(hbxos::StorPortAdapter& adapter, uint32_t code, uint32_t total, unsigned path,
                         std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> b(total, 0);
    SRB_IO_CONTROL header{};
    header.HeaderLength = sizeof header;
    // Exactly eight characters fill the signature field, so no terminator is copied.
    std::memcpy(header.Signature, "TavixRmp", 8);
    header.Timeout = 10;
    header.ControlCode = code;
    // The path goes in the upper 16 bits: path 3 is sent as 0x30000.
    header.ReturnCode = path << 16;
    // Length counts only what follows the 28-byte header, so a 30-byte request declares 2. The
    // payload must fit in that remainder, as the copy below does not check it.
    header.Length = total - sizeof header;
    std::memcpy(b.data(), &header, sizeof header);
    std::copy(payload.begin(), payload.end(), b.begin() + sizeof header);
    hbxos::MiniportIoControlRequest r;
    r.buffer = b.data();
    r.inputLength = total;
    r.outputLength = total;
    const hbxos::MiniportIoControlResult result = hbxos::sendMiniportIoControl(adapter, r);
    if (!result.succeeded()) return {};
    // A short reply shrinks the buffer, so callers must check the size before indexing.
    b.resize(std::min<size_t>(b.size(), result.bytesReturned));
    return b;
}

const char* gen(unsigned speed) {
    static const char* const kNames[] = {"down", "Gen1", "Gen2", "Gen3", "Gen4", "Gen5", "Gen6"};
    return speed < 7 ? kNames[speed] : "Gen?";
}

}  // namespace

// An unknown name leaves *mode untouched.
bool powerModeNumber(const std::string& name, int* mode) {
    // The system's battery saver, balanced and highest performance modes.
    if (name == "battery") *mode = 0;
    else if (name == "balanced") *mode = 2;
    else if (name == "performance") *mode = 4;
    else return false;
    return true;
}

LinkRateView linkRateView(hbxos::StorPortAdapter* adapter, ControllerModel& model, const ControllerView& controller,
                          const std::string& powerMode) {
    LinkRateView view;
    view.powerMode = powerMode;
    for (const ControllerFunctionView& f : controller.functions) {
        // The path is later cast to unsigned to address the statistics request, so a negative one
        // must not get through.
        if (f.path < 0 || f.childDriver != "NVMe") continue;
        LinkRateLink link;
        link.path = f.path;
        link.drive = f.drives;
        if (hbxhw::pci::PciFunction* function = model.nvmeFunction(f.drives)) {
            hbxhw::pci::PciFunction* bridge = function->upstreamBridge();
            if (const hbxhw::pci::LinkState* state = function->upstreamLink()) {
                link.speed = state->speed;
                link.width = state->width;
            }
            link.maxSpeed = function->spec().pcie.maxLinkSpeed;
            // The slower end sets the limit: a Gen4 drive under a Gen3 bridge gives 3.
            if (bridge != nullptr) link.maxSpeed = std::min(link.maxSpeed, bridge->spec().pcie.maxLinkSpeed);
        }
        view.links.push_back(link);
    }
    if (adapter == nullptr) {
        view.error = "the driver has no started adapter";
        return view;
    }
    const std::vector<uint8_t> switches = ask(*adapter, kSwitches, 30, 0);
    const std::vector<uint8_t> level = ask(*adapter, kLevel, 32, 0, {1, 32, 0, 0});
    // Both replies are needed in full; if either is short, answered stays false and no link is
    // asked about.
    if (switches.size() < 30 || level.size() < 32) {
        view.error = "the bus driver did not answer its link-rate requests";
        return view;
    }
    view.answered = true;
    // Offset 28 is the first byte after the header, so these two flags are the whole 2-byte
    // payload.
    view.enabled = switches[28] != 0;
    view.inactive = switches[29] != 0;
    view.level = level[31];
    for (LinkRateLink& link : view.links) {
        const std::vector<uint8_t> s = ask(*adapter, kStatistics, 287, static_cast<unsigned>(link.path));
        // The last field read ends at byte 39 (37 + 2). A short reply or a zero byte 32 leaves
        // just this link unmanaged, and the loop goes on.
        if (s.size() < 39 || s[32] == 0) continue;
        link.managed = true;
        link.pinned = u16At(s, 33);
        link.maximum = u16At(s, 35);
        link.minimum = u16At(s, 37);
    }
    return view;
}

nlohmann::ordered_json linkRateJson(const LinkRateView& view) {
    nlohmann::ordered_json links = nlohmann::ordered_json::array();
    for (const LinkRateLink& l : view.links) {
        nlohmann::ordered_json j = {{"path", l.path},      {"drive", l.drive},     {"speed", l.speed},
                                    {"width", l.width},    {"maxSpeed", l.maxSpeed}, {"managed", l.managed}};
        // Unmanaged links omit these keys, so a reader can't take the default zeros for real
        // limits.
        if (l.managed) {
            j["pinnedSpeed"] = l.pinned;
            j["minimumSpeed"] = l.minimum;
            j["maximumSpeed"] = l.maximum;
        }
        links.push_back(std::move(j));
    }
    // Empty strings become null, and active also requires an answer from the driver.
    return {
        {"powerMode", view.powerMode.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(view.powerMode)},
        {"answered", view.answered},
        {"enabled", view.enabled},
        {"active", view.answered && view.enabled && !view.inactive},
        {"level", view.level},
        {"error", view.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(view.error)},
        {"links", links},
    };
}

std::string linkRateText(const LinkRateView& view) {
    std::ostringstream out;
    out << "\nNVMe links and their link-rate management\n";
    out << "  power mode " << (view.powerMode.empty() ? "balanced (the system's)" : view.powerMode) << "; ";
    if (!view.answered) {
        out << "management unknown: " << view.error << "\n";
    } else {
        out << "management " << (!view.enabled ? "off" : view.inactive ? "set aside" : "active") << ", level "
            << view.level << "\n";
    }
    if (view.links.empty()) out << "  no NVMe drives\n";
    for (const LinkRateLink& l : view.links) {
        out << "  path " << l.path << "  " << l.drive << ": " << gen(l.speed);
        if (l.speed != 0) out << " x" << l.width;
        out << " of " << gen(l.maxSpeed) << ", ";
        // A nonzero pin takes precedence over the range and is capped at what the link supports:
        // pinned 5 on a Gen4 link prints Gen4. A maximum of 0 prints as the link's own maximum.
        if (!l.managed) out << "not managed";
        else if (l.pinned != 0) out << "pinned at " << gen(std::min(l.pinned, l.maxSpeed));
        else out << "managed between " << gen(l.minimum) << " and " << gen(l.maximum != 0 ? l.maximum : l.maxSpeed);
        out << "\n";
    }
    return out.str();
}

}  // namespace hbxsim
