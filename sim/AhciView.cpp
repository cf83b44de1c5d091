/*
 * Reads the registers of each implemented AHCI port and the identify data of the device on it into
 * a view, then renders that view as JSON or as text tables. ahciView does all the reading; the
 * renderers decode the raw register words kept in the view and do not go back to the HBA. Drive
 * names come from the machine description and device data from the model, so a port can show a
 * named drive and still have no device. Strings a disk reports pass through safeText on output,
 * since they may hold any bytes.
 */
#include "sim/AhciView.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/SafeText.h"

namespace hbxsim {

namespace {

using hbxhw::ahci::reg::port;

std::string hex32(uint32_t v) {
    char buf[16];
    // The zero-padded form takes ten characters and a terminator, which fits the buffer for every
    // 32-bit value.
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// An ATA string: `words` identify words from `first`, each holding two characters with the
// first in the high byte; the blanks that pad it are not part of it.
std::string ataString(const std::array<uint16_t, 256>& id, unsigned first, unsigned words) {
    // Word 0x4142 yields "AB". Trailing padding goes first, then leading blanks; a field of
    // nothing but blanks has no first character to find and comes back empty.
    std::string s;
    for (unsigned w = first; w < first + words; ++w) {
        s += static_cast<char>(id[w] >> 8);
        s += static_cast<char>(id[w] & 0xFF);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    const size_t start = s.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : s.substr(start);
}

// Returns null for a code without a name, so each caller must test the result and print the number
// instead.
const char* powerText(unsigned ipm) {
    switch (ipm) {
    case 1: return "active";
    case 2: return "partial";
    case 6: return "slumber";
    case 8: return "DevSleep";
    default: return nullptr;
    }
}

// A value outside the table is shown in hex, so an unknown device is still identifiable from the
// output.
std::string signatureText(uint32_t signature) {
    switch (signature) {
    case 0x00000101: return "ATA disk";
    case 0xEB140101: return "ATAPI device";
    case 0xC33C0101: return "enclosure bridge";
    case 0x96690101: return "port multiplier";
    default: return "signature " + hex32(signature);
    }
}

}  // namespace

SataIdentity sataIdentity(const std::array<uint16_t, 256>& id) {
    SataIdentity d;
    d.serial = ataString(id, 10, 10);
    d.firmware = ataString(id, 23, 4);
    d.model = ataString(id, 27, 20);
    // Word 83 counts only when its top two bits read 01, which rules out a word of all zeros or
    // all ones. Bit 10 then announces 48-bit addressing; otherwise the 28-bit count in words 60
    // and 61 is used.
    const bool lba48 = (id[83] & 0xC000) == 0x4000 && (id[83] & (1u << 10)) != 0;
    if (lba48) {
        // The count lies in words 100 to 103 with the lowest word first, so the loop shifts in
        // from 103 down. With word 101 = 1 and the others 0 the result is 65536 sectors.
        for (int w = 3; w >= 0; --w) d.sectors = d.sectors << 16 | id[100 + w];
    } else {
        d.sectors = uint64_t{id[61]} << 16 | id[60];
    }
    d.sectorSize = 512;
    // Word 106 is valid when bit 14 is one and bit 15 zero; bit 12 says the logical sector is
    // longer than 256 words, and words 117-118 how many words it has.
    if ((id[106] & 0xC000) == 0x4000 && (id[106] & (1u << 12)) != 0) {
        const uint64_t words = uint64_t{id[118]} << 16 | id[117];
        // The length is in 16-bit words: 2048 of them make 4096-byte sectors. A length below 256
        // words would mean less than 512 bytes and is ignored, and the cap keeps a huge value from
        // wrapping in the 32-bit field.
        if (words >= 256) d.sectorSize = static_cast<uint32_t>(std::min<uint64_t>(words * 2, UINT32_MAX));
    }
    return d;
}

AhciView ahciView(hbxhw::ahci::AhciHba& hba, const MachineDescription& full, const std::vector<std::string>& missing) {
    namespace reg = hbxhw::ahci::reg;
    AhciView view;
    view.ports = full.ahciPorts;
    view.portsImplemented = static_cast<uint32_t>(hba.mmioRead(reg::PI, 4));
    view.interfaceSpeed = (static_cast<uint32_t>(hba.mmioRead(reg::CAP, 4)) >> 20) & 0xF;
    for (unsigned p = 0; p < 32; ++p) {
        // PI may have gaps, so the port number must be taken from the bit and not from the
        // position in portViews.
        if (!(view.portsImplemented >> p & 1)) continue;
        AhciPortView v;
        v.port = p;
        v.ssts = static_cast<uint32_t>(hba.mmioRead(port(p, reg::PxSSTS), 4));
        v.signature = static_cast<uint32_t>(hba.mmioRead(port(p, reg::PxSIG), 4));
        v.sctl = static_cast<uint32_t>(hba.mmioRead(port(p, reg::PxSCTL), 4));
        v.devslp = static_cast<uint32_t>(hba.mmioRead(port(p, reg::PxDEVSLP), 4));
        v.cmd = static_cast<uint32_t>(hba.mmioRead(port(p, reg::PxCMD), 4));
        // Three four-bit fields of one register: 0x133 gives detection 3 (device and link), speed
        // 3 (Gen3) and power 1 (active).
        v.detection = v.ssts & 0xF;
        v.speed = (v.ssts >> 4) & 0xF;
        v.power = (v.ssts >> 8) & 0xF;
        // The full description is searched, so a drive kept away for this run still lends its name
        // to the port and is flagged by keptAway.
        for (const DriveDescription& d : full.drives) {
            if (d.bus != DriveBus::Sata || d.slot != p) continue;
            v.drive = d.name;
            v.keptAway = std::find(missing.begin(), missing.end(), d.name) != missing.end();
        }
        for (const OpticalDescription& o : full.opticals) {
            if (o.port == p) v.drive = o.name;
        }
        // A disk pulled from the port stays with the HBA, but nothing is detected there.
        if (hbxhw::ahci::SataOptical* drive = hba.optical(p); drive != nullptr) {
            // An optical drive answers a different identify command, hence the separate call; the
            // decoding of the strings is the same.
            if (v.detection != 0) v.disk = sataIdentity(drive->identifyPacketData());
        } else if (hbxhw::ahci::SataDisk* disk = hba.disk(p); disk != nullptr && v.detection != 0) {
            v.disk = sataIdentity(disk->identifyData());
        }
        // Detection is not asked here, so a pulled hybrid disk keeps its cache figures in the view
        // although it has no identity. The JSON shows them; the text table skips such a port.
        if (hbxhw::ahci::SataDisk* disk = hba.disk(p); disk != nullptr && disk->hybrid() != nullptr) {
            const hbxhw::ahci::SataHybrid& h = *disk->hybrid();
            AhciPortView::Hybrid hv;
            hv.cacheBlocks = h.config().nvmBlocks;
            hv.hintsEnabled = h.enabled();
            // The disk counts hinted commands per hint level; the view carries the sum over the
            // sixteen levels.
            for (uint8_t level = 0; level < 16; ++level) hv.hintedCommands += h.hintedCommands(level);
            hv.cachedBlocks = h.cachedBlocks();
            v.hybrid = hv;
        }
        view.portViews.push_back(std::move(v));
    }
    return view;
}

std::string sataSpeedText(unsigned speed) {
    switch (speed) {
    case 0: return "-";
    case 1: return "Gen1 (1.5 Gbit/s)";
    case 2: return "Gen2 (3.0 Gbit/s)";
    case 3: return "Gen3 (6.0 Gbit/s)";
    default: return "speed " + std::to_string(speed);
    }
}

std::string sataLinkText(const AhciPortView& p) {
    switch (p.detection) {
    case 0: return "no device";
    case 1: return "device present, no link";
    case 3: {
        const char* power = powerText(p.power);
        return std::string("up, ") + (power ? power : "power state " + std::to_string(p.power));
    }
    case 4: return "offline";
    default: return "detection " + std::to_string(p.detection);
    }
}

std::string linkPowerText(const AhciPortView& p) {
    // These PxSCTL bits forbid a state, so a clear bit means allowed: 0x300 forbids both and reads
    // as "off", while 0x200 leaves partial only.
    const bool partial = (p.sctl & 0x100) == 0;
    const bool slumber = (p.sctl & 0x200) == 0;
    if (!partial && !slumber) return "off";
    std::string states = partial && slumber ? "partial and slumber" : partial ? "partial" : "slumber";
    // Bit 26 of PxCMD lets the HBA start the power change itself; bit 27 makes it go to slumber
    // directly and matters only when bit 26 is set, hence the order of the tests.
    if ((p.cmd & (1u << 26)) == 0) return "device-initiated, " + states;
    return std::string("host-initiated") + ((p.cmd & (1u << 27)) ? " (straight to slumber), " : ", ") + states;
}

std::string devSleepText(const AhciPortView& p) {
    if (!p.devSleepSupported()) return "not supported";
    if (!p.devSleepEnabled()) return "off";
    // The exit time sits in bits 2 to 9 of PxDEVSLP and the assertion time in bits 10 to 14:
    // 0x2850 reads as 20 ms and 10 ms.
    return "on after " + std::to_string(p.devSleepIdleMs()) + " ms idle (exit " +
           std::to_string(p.devslp >> 2 & 0xFF) + " ms, assert " + std::to_string(p.devslp >> 10 & 0x1F) + " ms)";
}

nlohmann::ordered_json ahciJson(const AhciView& view) {
    using json = nlohmann::ordered_json;
    json ports = json::array();
    for (const AhciPortView& p : view.portViews) {
        // Stays null for a port without an identified device, so a reader can tell that from a
        // disk reporting empty strings.
        json disk = nullptr;
        if (p.disk) {
            disk = {{"model", safeText(p.disk->model)},
                    {"serial", safeText(p.disk->serial)},
                    {"firmware", safeText(p.disk->firmware)},
                    {"sectorSize", p.disk->sectorSize},
                    {"sectors", p.disk->sectors},
                    {"capacityBytes", p.disk->bytes()}};
        }
        ports.push_back({{"port", p.port},
                         {"ssts", hex32(p.ssts)},
                         {"link", sataLinkText(p)},
                         {"speed", p.speed},
                         {"speedText", sataSpeedText(p.speed)},
                         {"devicePresent", p.devicePresent()},
                         {"signature", hex32(p.signature)},
                         {"linkPower", linkPowerText(p)},
                         {"devSleep", {{"supported", p.devSleepSupported()},
                                       {"enabled", p.devSleepEnabled()},
                                       {"idleMs", p.devSleepIdleMs()},
                                       {"exitMs", p.devslp >> 2 & 0xFF},
                                       {"assertMs", p.devslp >> 10 & 0x1F}}},
                         {"drive", p.drive.empty() ? json(nullptr) : json(p.drive)},
                         {"keptAway", p.keptAway},
                         {"disk", disk},
                         {"hybrid", p.hybrid ? json{{"cacheBlocks", p.hybrid->cacheBlocks},
                                                    {"hintsEnabled", p.hybrid->hintsEnabled},
                                                    {"hintedCommands", p.hybrid->hintedCommands},
                                                    {"cachedBlocks", p.hybrid->cachedBlocks}}
                                             : json(nullptr)}});
    }
    return {{"ports", view.ports},
            {"portsImplemented", hex32(view.portsImplemented)},
            {"interfaceSpeed", view.interfaceSpeed},
            {"portList", ports}};
}

std::string ahciText(const AhciView& view) {
    std::ostringstream out;
    out << "\nAHCI ports, as the HBA's registers show them (" << view.ports << " port" << (view.ports == 1 ? "" : "s")
        << ", up to " << sataSpeedText(view.interfaceSpeed) << ")\n";
    std::vector<std::vector<std::string>> rows = {{"PORT", "LINK", "SPEED", "DEVICE", "DRIVE"}};
    for (const AhciPortView& p : view.portViews) {
        // The signature is decoded only at detection 3. At detection 1 there is no link, so the
        // device is reported merely as present.
        std::string device = !p.devicePresent() ? "none" : p.detection == 3 ? signatureText(p.signature) : "present";
        std::string drive = p.drive.empty() ? "-" : p.drive + (p.keptAway ? " (kept away)" : "");
        rows.push_back({std::to_string(p.port), sataLinkText(p), sataSpeedText(p.speed), device, drive});
    }
    out << table(rows, "  ");

    out << "\nSATA link power, as the ports' registers set it\n";
    rows = {{"PORT", "STATE", "PARTIAL/SLUMBER", "DEVSLEEP"}};
    for (const AhciPortView& p : view.portViews) {
        // Without an established link there is no interface power state to show, so such ports are
        // left out of this table.
        if (p.detection != 3) continue;
        const char* power = powerText(p.power);
        rows.push_back({std::to_string(p.port), power ? power : "state " + std::to_string(p.power), linkPowerText(p),
                        devSleepText(p)});
    }
    // The heading is itself a row, so a size of one means that no port qualified.
    if (rows.size() == 1) {
        out << "  no link up\n";
    } else {
        out << table(rows, "  ");
    }

    out << "\nSATA disks, as they identify themselves\n";
    rows = {{"PORT", "DRIVE", "MODEL", "SERIAL", "FIRMWARE", "CAPACITY", "SECTOR"}};
    for (const AhciPortView& p : view.portViews) {
        if (!p.disk) continue;
        const SataIdentity& d = *p.disk;
        rows.push_back({std::to_string(p.port), p.drive.empty() ? "-" : p.drive, safeText(d.model),
                        d.serial.empty() ? "-" : safeText(d.serial), safeText(d.firmware), formatSize(d.bytes()),
                        std::to_string(d.sectorSize)});
    }
    if (rows.size() == 1) {
        out << "  none\n";
    } else {
        out << table(rows, "  ");
    }

    rows = {{"PORT", "DRIVE", "CACHE", "HINTS", "HINTED", "CACHED"}};
    for (const AhciPortView& p : view.portViews) {
        // The cache figures are in blocks and need the disk's sector size to become bytes, so a
        // port without an identity is passed over.
        if (!p.hybrid || !p.disk) continue;
        const uint64_t sector = p.disk->sectorSize != 0 ? p.disk->sectorSize : 512;
        rows.push_back({std::to_string(p.port), p.drive.empty() ? "-" : p.drive,
                        formatSize(p.hybrid->cacheBlocks * sector), p.hybrid->hintsEnabled ? "on" : "off",
                        std::to_string(p.hybrid->hintedCommands), formatSize(p.hybrid->cachedBlocks * sector)});
    }
    // Unlike the tables above, this one disappears with its title when it would be empty.
    if (rows.size() > 1) {
        out << "\nHybrid SATA disks, as their caches report them\n";
        out << table(rows, "  ");
    }
    return out.str();
}

}  // namespace hbxsim
