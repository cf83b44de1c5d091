/*
 * Starts the first registered miniport on the simulated controller and copies what the port driver
 * then reports into a plain record. The JSON and text renderers work from that record alone, so
 * they show the adapter as it stood right after its start. Taking the adapters down is a separate
 * step that skips those already removed, so repeating it does no harm.
 */
#include "sim/AdapterView.h"

#include <sstream>

#include "hw/jox/JoxController.h"
#include "os/kernel/Machine.h"
#include "os/storport/StorPort.h"
#include "sim/PlatformView.h"
#include "sim/SafeText.h"

namespace hbxsim {

namespace {
std::string trimmed(const char* p, size_t n) {
    // Takes an explicit length because inquiry fields are fixed-width and blank-padded without a
    // terminator: "DISK    " with n = 8 gives "DISK".
    std::string s(p, n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}
}  // namespace

AdapterView startRegisteredAdapter(hbxos::Machine&, hbxhw::jox::JoxController& controller) {
    AdapterView view;
    auto& storPort = hbxos::StorPort::current();
    // Without a registration the view keeps its defaults, and adapterText prints one line instead
    // of limits that mean nothing.
    if (storPort.registrations.empty()) return view;
    view.registered = true;
    view.templateSize = storPort.registrations[0].size;
    hbxos::AdapterResources resources;
    const auto& c = controller.config();
    resources.bus = c.systemBus;
    resources.slot = c.slot;
    resources.deviceId = c.deviceId;
    resources.accessRanges = {{c.bar0Address, static_cast<uint32_t>(c.bar0Size), true},
                              {c.bar1Address, static_cast<uint32_t>(c.bar1Size), true},
                              {c.bar2Address, static_cast<uint32_t>(c.bar2Size), true}};
    resources.messages = c.msixVectors;
    resources.acpiScope = kControllerAcpiPath;
    // The lambda holds the controller by reference, so the controller must outlive the adapter's
    // connection. Connecting replaces any earlier sink.
    resources.connectInterrupt = [&controller](std::function<void(unsigned)> sink) {
        controller.onMessage = std::move(sink);
    };
    hbxos::StorPortAdapter& adapter = storPort.addDevice(resources);
    adapter.start();
    // The outcome of the start is not tested here: the state's name goes into the view, and the
    // limits and units are copied whatever that state is.
    view.state = hbxos::StorPortAdapter::stateName(adapter.state());
    const auto& config = adapter.portConfig();
    view.maximumTransferLength = config.MaximumTransferLength;
    view.buses = config.NumberOfBuses;
    view.targets = config.MaximumNumberOfTargets;
    view.luns = config.MaximumNumberOfLogicalUnits;
    for (const auto& unit : adapter.units()) {
        std::ostringstream s;
        // Widened to unsigned so that a byte-wide address part prints as a number and not as a
        // character.
        s << unsigned(unit.address.path) << ":" << unsigned(unit.address.target) << ":" << unsigned(unit.address.lun)
          << " " << safeText(trimmed(unit.inquiry.VendorId, 8)) << " " << safeText(trimmed(unit.inquiry.ProductId, 16));
        view.units.push_back(s.str());
    }
    return view;
}

void removeAdapters(hbxos::Machine&) {
    for (const auto& adapter : hbxos::StorPort::current().adapters()) {
        if (adapter->state() != hbxos::StorPortAdapter::State::Removed) adapter->remove();
    }
}

nlohmann::ordered_json adapterJson(const AdapterView& view) {
    return {
        {"registered", view.registered},
        {"templateSize", view.templateSize},
        {"state", view.state},
        {"maximumTransferLength", view.maximumTransferLength},
        {"buses", view.buses},
        {"targets", view.targets},
        {"luns", view.luns},
        {"units", view.units},
    };
}

std::string adapterText(const AdapterView& view) {
    std::ostringstream out;
    out << "\nStorPort adapter\n";
    if (!view.registered) {
        out << "  the driver registered no miniport\n";
        return out.str();
    }
    out << "  " << view.state << "; " << view.templateSize << "-byte registration, transfers up to "
        << view.maximumTransferLength / 1024 << " KiB, " << view.buses << " bus" << (view.buses == 1 ? "" : "es")
        << " x " << view.targets << " targets x " << view.luns << " LUNs\n";
    if (view.units.empty()) {
        out << "  units: none\n";
    } else {
        for (const auto& u : view.units) out << "  unit " << u << "\n";
    }
    return out.str();
}

}  // namespace hbxsim
