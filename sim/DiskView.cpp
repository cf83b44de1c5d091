/*
 * Pairs the disks that the started storage adapters report with the drives of the machine
 * description, and renders the result as JSON or as a text table. Building a DiskSet does the
 * probing: each unit gets a class disk, is asked for its identification pages, and is matched by
 * serial number or NVMe identifier. Units and unmatched drives both land in one view, which the
 * name lookup and the two renderers read. The class disks stay in a map keyed by unit address, so
 * a DiskInfo from the view leads back to the object that does its I/O.
 */
#include "sim/DiskView.h"

#include "os/process/Processes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "os/classdisk/ClassDisk.h"
#include "os/process/Processes.h"
#include "sim/ControllerView.h"
#include "sim/SafeText.h"

namespace hbxsim {

namespace {

// Takes a fixed-width field that need not end in a NUL, hence the explicit length. Trailing spaces
// and NULs go, then leading spaces; a field of nothing but padding gives an empty string.
std::string trimmed(const void* p, size_t n) {
    std::string s(static_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

// The text is more than display: it is the disk's fallback name and the key of its entry in
// classDisks_.
std::string unitText(const hbxos::UnitAddress& a) {
    return std::to_string(a.path) + ":" + std::to_string(a.target) + ":" + std::to_string(a.lun);
}

// A vital product data page; empty when the unit does not give it. The page is outside input:
// only the bytes the unit moved and the page's own length are looked at.
std::vector<uint8_t> vpdPage(hbxos::ClassDisk& disk, uint8_t page) {
    // INQUIRY with the vital product data bit set; the allocation length 0x00FC is 252 and has to
    // agree with the buffer and the length passed below.
    const uint8_t cdb[6] = {0x12, 0x01, page, 0x00, 0xFC, 0x00};
    std::vector<uint8_t> data(252, 0);
    auto r = disk.passThrough(cdb, 6, hbxos::ClassDisk::Direction::In, data.data(), 252, 10);
    // The mask drops the two flag bits above the SRB status, so a success that also carries a flag
    // still counts. The page code must be echoed in byte 1, which rejects a unit that answers with
    // other data.
    if (!r.completed || (r.srbStatus & 0x3F) != 0x01 || r.transferred < 4 || data[1] != page) return {};
    // The header's length excludes its own 4 bytes. With bytes 2 and 3 at 0x00 and 0x14 the page
    // is 24 bytes long; if the unit moved only 16, the result is 16.
    const size_t length = std::min<size_t>(r.transferred, 4u + (size_t{data[2]} << 8 | data[3]));
    data.resize(length);
    return data;
}

// The EUI-64 based identifiers of a device identification page: binary designators of type 2
// and SCSI name strings (type 8) of the form "eui." followed by the identifier in hex.
std::vector<std::vector<uint8_t>> euiDesignators(const std::vector<uint8_t>& page) {
    std::vector<std::vector<uint8_t>> out;
    // Designators start after the page's 4-byte header. An empty page, as vpdPage returns on
    // failure, never enters the loop.
    size_t at = 4;
    while (at + 4 <= page.size()) {
        const size_t length = page[at + 3];
        // A designator that claims more bytes than the page holds ends the walk; those found
        // before it are kept.
        if (at + 4 + length > page.size()) break;
        const uint8_t association = (page[at + 1] >> 4) & 3;
        const uint8_t type = page[at + 1] & 0x0F;
        const uint8_t* value = page.data() + at + 4;
        // Association 0 means the designator names the logical unit itself, not a port or the
        // target device.
        if (type == 2 && association == 0) {
            out.emplace_back(value, value + length);
        } else if (type == 8 && association == 0 && length > 4 && std::memcmp(value, "eui.", 4) == 0) {
            std::vector<uint8_t> id;
            auto digit = [](uint8_t c) {
                return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            };
            // Reads two hex digits per byte and stops at the first pair that is not hex, so NUL
            // padding after the digits does no harm. "eui." and 16 digits make length 20 and give
            // 8 bytes.
            for (size_t i = 4; i + 1 < length && digit(value[i]) >= 0 && digit(value[i + 1]) >= 0; i += 2) {
                id.push_back(static_cast<uint8_t>(digit(value[i]) << 4 | digit(value[i + 1])));
            }
            // Only the two EUI lengths, 8 and 16 bytes, are kept; a string cut short by a bad
            // digit is dropped here.
            if (id.size() == 8 || id.size() == 16) out.push_back(std::move(id));
        }
        // Steps over the 4-byte designator header as well, so even a zero length moves forward and
        // the loop ends.
        at += 4 + length;
    }
    return out;
}

}  // namespace

// The identifiers a described NVMe drive would show, taken from its first namespace: the EUI-64 if
// it has one, and the NGUID in any case. They are raw bytes in the form euiDesignators returns, so
// the two compare directly.
std::vector<std::vector<uint8_t>> nvmeIdentifiers(const DriveDescription& drive) {
    const auto config = nvmeConfigOf(drive, nullptr);
    const auto& ns = config.namespaces.at(0);
    std::vector<std::vector<uint8_t>> ids;
    if (ns.eui64) ids.emplace_back(ns.eui64->begin(), ns.eui64->end());
    ids.emplace_back(ns.nguid.begin(), ns.nguid.end());
    return ids;
}

// Works in three steps whose order matters: collect and match every unit, then give volumes their
// friendly names, then list the drives nothing matched.
DiskSet::DiskSet(const MachineDescription& description, const std::vector<std::string>& reservedNames) {
    std::vector<bool> matched(description.drives.size(), false);
    for (const auto& adapter : hbxos::StorPort::current().adapters()) {
        if (adapter->state() != hbxos::StorPortAdapter::State::Started) continue;
        for (const auto& unit : adapter->units()) {
            DiskInfo info;
            info.address = unit.address;
            info.unit = unitText(unit.address);
            info.name = info.unit;
            info.kind = "disk";
            info.maximumTransfer = adapter->portConfig().MaximumTransferLength;
            // These values stand for a unit whose class disk does not start; a started one
            // replaces vendor and product below.
            info.vendor = trimmed(unit.inquiry.VendorId, sizeof unit.inquiry.VendorId);
            info.product = trimmed(unit.inquiry.ProductId, sizeof unit.inquiry.ProductId);
            info.revision = trimmed(unit.inquiry.ProductRevisionLevel, sizeof unit.inquiry.ProductRevisionLevel);
            auto disk = std::make_unique<hbxos::ClassDisk>(*adapter, unit.address);
            info.ready = disk->start();
            if (info.ready) {
                info.vendor = disk->vendor();
                info.product = disk->product();
                info.blocks = disk->blockCount();
                info.blockSize = disk->blockSize();
                info.state = "ready";
            } else {
                info.state = "no answer to INQUIRY or READ CAPACITY";
            }
            // Asked even when start() failed, so a disk that is not ready can still be matched to
            // its drive.
            const auto serialPage = vpdPage(*disk, 0x80);
            if (serialPage.size() > 4) info.serial = trimmed(serialPage.data() + 4, serialPage.size() - 4);
            // Unlike info.serial, this copy keeps leading spaces, so a volume name that begins
            // with one is not altered.
            std::string rawSerial;
            if (serialPage.size() > 4) rawSerial.assign(reinterpret_cast<const char*>(serialPage.data() + 4), serialPage.size() - 4);
            while (!rawSerial.empty() && (rawSerial.back() == '\0' || rawSerial.back() == ' ')) rawSerial.pop_back();
            const auto identifiers = euiDesignators(vpdPage(*disk, 0x83));
            info.designators = identifiers;
            for (size_t i = 0; i < description.drives.size() && info.drive.empty(); ++i) {
                const DriveDescription& d = description.drives[i];
                // An empty serial never matches, or a unit without one would claim a drive
                // described without one.
                bool same = !info.serial.empty() && (info.serial == d.serial || info.serial == identifyingSerial(d.serial));
                if (!same && d.bus == DriveBus::Nvme) {
                    for (const auto& id : nvmeIdentifiers(d)) {
                        same = same || std::find(identifiers.begin(), identifiers.end(), id) != identifiers.end();
                    }
                }
                // Each described drive is claimed once. When two drives fit the same unit and the
                // first is taken, the loop goes on to the second.
                if (same && !matched[i]) {
                    matched[i] = true;
                    info.drive = d.name;
                    info.name = d.name;
                    info.kind = std::string(busName(d.bus)) + " drive";
                }
            }
            if (info.drive.empty() && info.vendor == "Tavix" && !rawSerial.empty()) {
                info.kind = "RAID volume";
                info.volume = rawSerial;
            }
            // The map entry must come first, because the next line moves info and its unit text
            // away.
            classDisks_[info.unit] = std::move(disk);
            view_.disks.push_back(std::move(info));
        }
    }
    // A volume's disk is called by the volume's name when that name is one
    // plain word nobody else answers to; else it keeps its address.
    auto plainWord = [](const std::string& name) {
        return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    };
    // Volume names are compared too, not just current names, so two volumes called "data" both
    // keep their addresses, whichever is looked at first.
    auto taken = [&](const std::string& name, const DiskInfo* self) {
        if (description.findDrive(name) != nullptr) return true;
        if (std::find(reservedNames.begin(), reservedNames.end(), name) != reservedNames.end()) return true;
        for (const DiskInfo& other : view_.disks) {
            if (&other == self) continue;
            if (other.unit == name || other.name == name || (!other.volume.empty() && other.volume == name)) return true;
        }
        return false;
    };
    // Needs the complete list of disks, since a name can clash with a unit found later.
    for (DiskInfo& info : view_.disks) {
        if (info.kind == "RAID volume" && plainWord(info.volume) && !taken(info.volume, &info)) info.name = info.volume;
    }
    for (size_t i = 0; i < description.drives.size(); ++i) {
        if (matched[i]) continue;
        const DriveDescription& d = description.drives[i];
        DiskView::Absent a{d.name, busName(d.bus), d.model, d.serial, d.capacityBytes(), ""};
        a.state = "not exposed by the driver";
        view_.absentDrives.push_back(std::move(a));
    }
}

// hbxsim's process runs as long as the machine: the set also goes at a power cut or after a
// crash dump, when no routine may be told of a process ending.
DiskSet::~DiskSet() = default;

// Accepts the friendly name or the unit address. The pointer refers into the view and lasts no
// longer than this set.
const DiskInfo* DiskSet::find(std::string_view name) const {
    for (const auto& d : view_.disks) {
        if (d.name == name || d.unit == name) return &d;
    }
    return nullptr;
}

// For a command's own I/O: gives null for a disk that is not ready, and marks the requests as a
// program's. The process is started at the first call and its id shared by all disks of the set.
hbxos::ClassDisk* DiskSet::classDisk(const DiskInfo& disk) {
    hbxos::ClassDisk* classDisk = disk.ready ? anyClassDisk(disk) : nullptr;
    if (classDisk == nullptr) return nullptr;
    // The unit's own probing went as the class driver's requests; what a command reads and
    // writes comes from a program, and the driver's classifier sees it as one.
    if (programId_ == 0) programId_ = hbxos::Processes::current().start(u"\\Device\\HarddiskVolume1\\Tools\\hbxsim.exe");
    classDisk->setRequester(hbxos::ClassDisk::Requester{programId_});
    return classDisk;
}

// Also returns disks that did not start, and leaves the requester as it is.
hbxos::ClassDisk* DiskSet::anyClassDisk(const DiskInfo& disk) {
    auto it = classDisks_.find(disk.unit);
    return it == classDisks_.end() ? nullptr : it->second.get();
}

// An empty drive or volume becomes null, so a reader can tell "none" from a name. Names and
// strings reported by units pass through safeText.
nlohmann::ordered_json diskJson(const DiskView& view) {
    nlohmann::ordered_json disks = nlohmann::ordered_json::array();
    for (const auto& d : view.disks) {
        disks.push_back({
            {"name", safeText(d.name)},
            {"unit", d.unit},
            {"kind", d.kind},
            {"drive", d.drive.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(safeText(d.drive))},
            {"volume", d.volume.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(safeText(d.volume))},
            {"vendor", safeText(d.vendor)},
            {"product", safeText(d.product)},
            {"revision", safeText(d.revision)},
            {"serial", safeText(d.serial)},
            {"blockSize", d.blockSize},
            {"blocks", d.blocks},
            {"capacityBytes", d.bytes()},
            {"state", d.state},
        });
    }
    nlohmann::ordered_json absent = nlohmann::ordered_json::array();
    for (const auto& a : view.absentDrives) {
        absent.push_back({{"drive", safeText(a.drive)},
                          {"bus", a.bus},
                          {"model", safeText(a.model)},
                          {"serial", safeText(a.serial)},
                          {"capacityBytes", a.bytes},
                          {"state", a.state}});
    }
    return {{"disks", disks}, {"drivesNotExposed", absent}};
}

std::string diskText(const DiskView& view) {
    std::ostringstream out;
    out << "\nDisks, as the class layer sees them\n";
    if (view.disks.empty()) out << "  none\n";
    // Cells are collected first because a column's width is known only once all rows are; every
    // row must have as many cells as the header, which sizes the widths.
    std::vector<std::vector<std::string>> rows;
    if (!view.disks.empty()) rows.push_back({"NAME", "UNIT", "KIND", "PRODUCT", "SERIAL", "CAPACITY", "STATE"});
    for (const auto& d : view.disks) {
        std::string capacity = d.ready ? formatSize(d.bytes()) : "-";
        if (d.ready && d.blockSize != 512) capacity += " (" + std::to_string(d.blockSize) + "-byte blocks)";
        rows.push_back({safeText(d.name), d.unit, d.kind, safeText(d.vendor + " " + d.product),
                        d.serial.empty() ? "-" : safeText(d.serial), capacity, d.state});
    }
    std::vector<size_t> widths(rows.empty() ? 0 : rows[0].size(), 0);
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : rows) {
        std::string line = "  ";
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Pads to the widest cell plus two spaces: a 5-character cell in a column of width 8
            // gets 5. The last cell is left unpadded, so lines have no trailing blanks.
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        out << line << "\n";
    }
    for (const auto& a : view.absentDrives) {
        out << "  drive " << safeText(a.drive) << " (" << a.bus << ", " << safeText(a.model) << ", serial "
            << safeText(a.serial) << ", " << formatSize(a.bytes) << "): " << a.state << "\n";
    }
    return out.str();
}

}  // namespace hbxsim
