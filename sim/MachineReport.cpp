/*
 * Turns a finished MachineReport into the two forms hbxsim hands out: an ordered JSON document and
 * a text page for the administrator. Both member functions read the same fields and change none,
 * so they can be called in either order and repeatedly. Sections held in optionals are the parts
 * of the machine that may not have been looked at: the JSON gives null for them, while the text
 * leaves the section out. The helpers above the two members render the platform section and small
 * values such as hexadecimal ids, digit groups and times.
 */
#include "sim/MachineReport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "sim/MachineDescription.h"
#include "sim/SafeText.h"

namespace hbxsim {

namespace {

// Puts a comma wherever the count of digits still to come is a multiple of three: for 1000215216
// the first falls before index 1, with nine digits left, giving 1,000,215,216. The test on i keeps
// a number such as 512 from starting with a comma.
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The time counts 100 ns units, 10,000 to the millisecond, so 15,000 reads "1.500 ms".
std::string virtualTimeText(int64_t t100ns) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(t100ns) / 10'000.0);
    return buf;
}

// Both renderings take the name from here, so they agree on it. Values other than 1 and 2, zero
// included, read as "none".
const char* featureSourceName(unsigned source) {
    switch (source) {
    case 1: return "option ROM";
    case 2: return "UEFI ACPI table";
    default: return "none";
    }
}

// The digit count is a minimum: shorter values get leading zeros and longer ones are not cut, so
// hex(0x2A, 4) gives 0x002A. The 0x prefix is part of the result, and callers that want bare
// digits strip two characters. A 32-bit value needs at most eight digits, which the buffer holds
// with room to spare at the widths used here.
std::string hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// The separator depends on whether the output is still empty, not on the position, so empty
// leading parts leave no separator behind: {"", "a"} gives "a".
std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

// Keeps the same keys whether or not the platform was available; a reader has to look at
// "available" before using the other values. Ids stay plain numbers here, where the text form
// prints them in hexadecimal.
nlohmann::ordered_json platformJson(const PlatformView& p) {
    using json = nlohmann::ordered_json;
    // Built as an explicit array because a default json value is null; with no switches the
    // document then holds [] and readers can iterate without a special case.
    json switches = json::array();
    for (const auto& s : p.presentSwitches) {
        switches.push_back({{"number", s.number}, {"allowed", s.allowed}, {"enabled", s.enabled}});
    }
    json children = json::array();
    for (const auto& c : p.children) {
        children.push_back({{"address", c.address}, {"path", c.path}, {"methods", c.methodNames}});
    }
    return {
        {"available", p.available},
        {"osLevel", p.osLevel},
        {"pciVendorId", p.pciVendorId},
        {"pciDeviceId", p.pciDeviceId},
        {"remappingController", p.remappingController},
        {"featureSource", featureSourceName(p.featureSource)},
        {"featureSwitches", switches},
        {"controllerPath", p.controllerPath},
        {"acpiChildren", children},
    };
}

std::string platformText(const PlatformView& p) {
    std::string out = "\nPlatform, as the driver's platform context sees it\n";
    if (!p.available) return out + "  not available\n";
    std::string controller = p.controllerPath.empty() ? "(no ACPI device)" : p.controllerPath;
    // substr(2) drops the 0x that hex adds, which leaves the usual vendor:device form with four
    // digits on each side.
    controller += ", PCI " + hex(p.pciVendorId, 4).substr(2) + ":" + hex(p.pciDeviceId, 4).substr(2);
    if (p.remappingController) controller += ", remapping controller";
    std::vector<std::string> present, allowed, enabled;
    // One pass fills the three lists, so a number under "allowed" or "enabled" also appears under
    // "present", and all three keep the order of presentSwitches.
    for (const auto& s : p.presentSwitches) {
        present.push_back(std::to_string(s.number));
        if (s.allowed) allowed.push_back(std::to_string(s.number));
        if (s.enabled) enabled.push_back(std::to_string(s.number));
    }
    auto list = [](const std::vector<std::string>& v) { return v.empty() ? std::string("none") : joined(v, " "); };
    out += table(
        {
            {"OS level", std::to_string(p.osLevel)},
            {"Controller", controller},
            {"Feature table", std::string("from ") + featureSourceName(p.featureSource)},
            {"  present", list(present)},
            {"  allowed", list(allowed)},
            {"  enabled", list(enabled)},
        },
        "  ");
    if (p.children.empty()) return out + "  no ACPI children\n";
    std::vector<std::vector<std::string>> rows = {{"ACPI CHILD", "ADDRESS", "METHODS"}};
    for (const auto& c : p.children) rows.push_back({c.path, hex(c.address, 8), joined(c.methodNames, " ")});
    return out + table(rows, "  ");
}

}  // namespace

// Keys do not come and go with what was inspected: an optional that is empty becomes null, so a
// consumer can tell "not looked at" from an empty result. The ordered json type keeps the keys in
// the order written here.
nlohmann::ordered_json MachineReport::toJson() const {
    using json = nlohmann::ordered_json;
    json drivesJson = json::array();
    for (const auto& d : drives) {
        // The capacity is computed in 64 bits because the sector count is 64-bit: 1000215216
        // sectors of 512 bytes give 512110190592. An empty power state, which means the drive was
        // not reached, becomes null rather than an empty string.
        drivesJson.push_back({
            {"name", d.name},
            {"bus", d.bus},
            {"location", d.location},
            {"model", d.model},
            {"serial", d.serial},
            {"firmware", d.firmware},
            {"sectorSize", d.sectorSize},
            {"sectors", d.sectors},
            {"capacityBytes", d.sectors * d.sectorSize},
            {"writeCache", d.writeCache},
            {"power", d.power.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(d.power)},
            {"image", {{"path", d.image}, {"created", d.imageCreated}, {"wasMissing", d.imageWasMissing}, {"allocatedBytes", d.imageAllocated}}},
        });
    }
    return {
        {"machine",
         {
             {"name", name},
             {"description", description},
             {"seed", seed},
             {"processors", processors},
             {"cpuBrand", cpuBrand},
             {"memoryBytes", memoryBytes},
         }},
        {"state", {{"path", stateDir}, {"created", stateCreated}}},
        {"controller",
         {{"model", controller},
          {"ahciPorts", ahciPorts},
          {"nvmeDrives", nvmeDrives},
          {"busDriver", controllerView ? controllerJson(*controllerView) : json(nullptr)},
          {"ahci", ahci ? ahciJson(*ahci) : json(nullptr)},
          {"linkRates", linkRates ? linkRateJson(*linkRates) : json(nullptr)}}},
        {"drives", drivesJson},
        {"drivePowerTaken", {{"idleSeconds", idleSeconds}, {"standbySeconds", standbySeconds}}},
        {"opticalDrives", [&] {
             // Starts from an explicit array so that a machine without optical drives gives [] and
             // not null.
             json list = json::array();
             for (const auto& o : opticals) {
                 list.push_back({{"name", o.name}, {"port", o.port}, {"model", o.model}, {"serial", o.serial},
                                 {"loading", o.tray ? "tray" : "slot"}, {"zeroPower", o.zeroPower}});
             }
             return list;
         }()},
        {"platform", platform ? platformJson(*platform) : json(nullptr)},
        {"driver",
         {{"image", driver.image},
          {"loaded", driver.loaded},
          {"entryStatus", driver.entryStatus},
          {"unloaded", driver.unloaded}}},
        {"adapter", adapter ? adapterJson(*adapter) : json(nullptr)},
        {"disks", disks ? diskJson(*disks) : json(nullptr)},
        {"volumes", volumes ? volumesJson(*volumes) : json(nullptr)},
        {"virtualTime100ns", virtualTime},
        {"clean", clean()},
        {"problems", problems},
    };
}

std::string MachineReport::toText() const {
    std::ostringstream out;
    out << "Machine " << name << " (" << (description == "built-in" ? "built-in description" : description) << ")\n";
    out << table(
        {
            {"Processors", std::to_string(processors) + " x " + cpuBrand},
            {"Memory", formatSize(memoryBytes)},
            {"State", stateDir + (stateCreated ? " (new)" : "")},
            {"Seed", std::to_string(seed)},
        },
        "  ");

    out << "\nController " << controller << "\n";
    std::string ahciFunction = ahciPorts ? "AHCI function, " + std::to_string(ahciPorts) + " ports" : "no AHCI function";
    out << "  " << ahciFunction << "; " << nvmeDrives << " NVMe drive" << (nvmeDrives == 1 ? "" : "s") << "\n";
    if (controllerView) out << controllerText(*controllerView);
    if (ahci) out << ahciText(*ahci);
    if (linkRates) out << linkRateText(*linkRates);

    out << "\nDrives";
    // Tells when the power states in the table were taken. With 60 idle seconds and no standby the
    // heading ends in "(power after 60 s idle)"; with both set the two parts are joined by "and";
    // with neither there is no remark.
    if (idleSeconds != 0 || standbySeconds != 0) {
        out << " (power after " << (idleSeconds != 0 ? std::to_string(idleSeconds) + " s idle" : "")
            << (idleSeconds != 0 && standbySeconds != 0 ? " and " : "")
            << (standbySeconds != 0 ? std::to_string(standbySeconds) + " s in connected standby" : "") << ")";
    }
    out << "\n";
    if (drives.empty()) {
        out << "  none\n";
    } else {
        std::vector<std::vector<std::string>> rows = {
            {"NAME", "BUS", "LOCATION", "MODEL", "SERIAL", "CAPACITY", "SECTORS", "SECTOR", "CACHE", "IMAGE", "POWER"}};
        for (const auto& d : drives) {
            // A missing image is also a created one, so the missing case is tested first; the
            // other way round it would read as an ordinary new drive. The host space used is shown
            // just for an image that existed before. The table has the file name alone, while the
            // JSON keeps the full path.
            rows.push_back({d.name, d.bus, d.location, d.model, d.serial, formatSize(d.sectors * d.sectorSize),
                            grouped(d.sectors), std::to_string(d.sectorSize), d.writeCache ? "on" : "off",
                            std::filesystem::path(d.image).filename().string() + (d.imageWasMissing ? " (missing: new blank drive)" : d.imageCreated ? " (new)" : " (" + formatSize(d.imageAllocated) + " used)"),
                            d.power.empty() ? "-" : d.power});
        }
        out << table(rows, "  ");
    }

    if (!opticals.empty()) {
        out << "\nOptical drives\n";
        std::vector<std::vector<std::string>> rows = {{"NAME", "LOCATION", "MODEL", "SERIAL", "LOADING", "ZERO POWER"}};
        for (const auto& o : opticals) {
            rows.push_back({o.name, "AHCI port " + std::to_string(o.port), o.model, o.serial, o.tray ? "tray" : "slot",
                            o.zeroPower ? "yes (the platform switches its power)" : "no"});
        }
        out << table(rows, "  ");
    }

    if (platform) out << platformText(*platform);

    out << "\nDriver " << (driver.image.empty() ? "(none)" : driver.image) << "\n";
    // The entry status is quoted just for a driver that was loaded, and the unloaded remark is
    // reached only after that test, so a driver that did not load cannot show either.
    std::string state = !driver.loaded ? "not loaded"
                        : driver.unloaded ? "loaded, entry returned " + driver.entryStatus + ", unloaded"
                                          : "loaded, entry returned " + driver.entryStatus;
    out << "  " << state << "\n";
    if (adapter) out << adapterText(*adapter);
    if (disks) out << diskText(*disks);
    if (volumes) {
        out << "\nRAID volumes, as the driver reports them\n";
        // The volumes' text is split again so that each line can be indented by two spaces under
        // this heading; blank lines stay empty instead of gaining trailing spaces.
        std::istringstream lines(volumesText(*volumes));
        for (std::string line; std::getline(lines, line);) out << (line.empty() ? "" : "  ") << line << "\n";
    }

    out << "\nRan " << virtualTimeText(virtualTime) << " of virtual time; ";
    // The verdict rests on the problem list alone, so anything that should make a run count as
    // failed has to be entered there.
    if (clean()) {
        out << "shut down cleanly.\n";
    } else {
        out << problems.size() << " problem" << (problems.size() == 1 ? "" : "s") << ":\n";
        for (const auto& p : problems) out << "  ! " << p << "\n";
    }
    return out.str();
}

}  // namespace hbxsim
