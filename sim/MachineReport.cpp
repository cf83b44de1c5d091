#include "sim/MachineReport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "sim/MachineDescription.h"

namespace hbxsim {

namespace {

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string virtualTimeText(int64_t t100ns) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(t100ns) / 10'000.0);
    return buf;
}

// Left-aligned columns, two spaces apart.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size());
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line = indent;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace

nlohmann::ordered_json MachineReport::toJson() const {
    using json = nlohmann::ordered_json;
    json drivesJson = json::array();
    for (const auto& d : drives) {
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
            {"image", {{"path", d.image}, {"created", d.imageCreated}, {"allocatedBytes", d.imageAllocated}}},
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
        {"controller", {{"model", controller}, {"ahciPorts", ahciPorts}, {"nvmeDrives", nvmeDrives}}},
        {"drives", drivesJson},
        {"driver",
         {{"image", driver.image},
          {"loaded", driver.loaded},
          {"entryStatus", driver.entryStatus},
          {"unloaded", driver.unloaded}}},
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
    std::string ahci = ahciPorts ? "AHCI function, " + std::to_string(ahciPorts) + " ports" : "no AHCI function";
    out << "  " << ahci << "; " << nvmeDrives << " NVMe drive" << (nvmeDrives == 1 ? "" : "s") << "\n";

    out << "\nDrives\n";
    if (drives.empty()) {
        out << "  none\n";
    } else {
        std::vector<std::vector<std::string>> rows = {
            {"NAME", "BUS", "LOCATION", "MODEL", "SERIAL", "CAPACITY", "SECTORS", "SECTOR", "CACHE", "IMAGE"}};
        for (const auto& d : drives) {
            rows.push_back({d.name, d.bus, d.location, d.model, d.serial, formatSize(d.sectors * d.sectorSize),
                            grouped(d.sectors), std::to_string(d.sectorSize), d.writeCache ? "on" : "off",
                            std::filesystem::path(d.image).filename().string() + (d.imageCreated ? " (new)" : " (" + formatSize(d.imageAllocated) + " used)")});
        }
        out << table(rows, "  ");
    }

    out << "\nDriver " << (driver.image.empty() ? "(none)" : driver.image) << "\n";
    std::string state = !driver.loaded ? "not loaded"
                        : driver.unloaded ? "loaded, entry returned " + driver.entryStatus + ", unloaded"
                                          : "loaded, entry returned " + driver.entryStatus;
    out << "  " << state << "\n";

    out << "\nRan " << virtualTimeText(virtualTime) << " of virtual time; ";
    if (clean()) {
        out << "shut down cleanly.\n";
    } else {
        out << problems.size() << " problem" << (problems.size() == 1 ? "" : "s") << ":\n";
        for (const auto& p : problems) out << "  ! " << p << "\n";
    }
    return out.str();
}

}  // namespace hbxsim
