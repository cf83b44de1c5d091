#include "sim/MachineDescription.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <toml.hpp>

#include "platform/ManagementRequests.h"
#include "remapport/ChildSlot.h"
#include "raid/engine/EngineSizing.h"
#include "sim/StateDir.h"

namespace hbxsim {

namespace {

// Ordered tables: messages about several keys come out in a stable order.
using Value = toml::basic_value<toml::discard_comments, std::map, std::vector>;

// The scheduler holds a processor group's affinity in one 64-bit mask and
// hbxsim puts every processor in group 0: a 65th processor cannot be built.
constexpr unsigned kMaxProcessors = kSchedulerProcessorLimit;
constexpr uint64_t kMaxMemory = 64ull << 30;
// The port layer's figure for the lower layer's scatter-gather breaks (the
// engine's sizing depends on it).
constexpr ULONG kLowerLayerPhysicalBreaks = 129;
// Pool beside the engine's host block: the platform context, the port
// layers, the NVMe queues, request buffers (about 30 MiB on every machine
// hbxsim builds, from 1 to 64 processors and 32 drives; measured).
constexpr uint64_t kPlatformPool = 32ull << 20;
// The simulated memory keeps its low quarter for physically contiguous
// allocations (hbxos::PhysicalMemory): pool comes from the other three.
constexpr uint64_t kPoolShareQuarters = 3;
// A description is a few kilobytes; the bound keeps a wrong file (a disk
// image, /dev/zero) from being read whole.
constexpr size_t kMaxDescriptionBytes = 1u << 20;
// Tables, arrays and dotted keys each nest a level. The TOML reader builds and
// frees values recursively, so thousands of levels overflow its stack before
// any check of ours could run; a machine description uses four.
constexpr unsigned kMaxNesting = 32;
constexpr unsigned kMaxAhciPorts = 32;  // PI is a 32-bit mask
constexpr unsigned kMaxNvmeDrives = 32;
constexpr uint64_t kMaxAtaSectors = 1ull << 48;  // 48-bit LBA
constexpr uint64_t kMaxBytes = 1ull << 60;       // keeps sectors * sector size far from overflow

// The remapping controller's bus driver gives each storage function behind it
// (an NVMe drive, the AHCI function with all its ports) a path of its own,
// 2 to 15; a function past them is never exposed.
constexpr unsigned kBusPaths = kChildSlotCount - kFirstChildSlot;

const char* const kBuiltIn = R"(# The machine hbxsim builds when it is given no description.
[machine]
name = "hbx-default"
processors = 4
cpu-brand = "Simulated Processor"
memory = "256 MiB"
seed = 1
nv-cache = true

[controller]
model = "JOX storage remapping controller"

[ahci]
ports = 4

[[ahci.disk]]
name = "sata0"
port = 0
model = "HBX SATA HDD 1TB"
serial = "HBXS1T0000000001"
firmware = "SA01"
capacity = "1 TB"
sector-size = 512

[[ahci.disk]]
name = "sata1"
port = 1
model = "HBX SATA HDD 1TB"
serial = "HBXS1T0000000002"
firmware = "SA01"
capacity = "1 TB"
sector-size = 512

[[nvme]]
name = "nvme0"
model = "HBX NVMe SSD 512GB"
serial = "HBXN512G00000001"
firmware = "NV01"
capacity = "512 GB"
sector-size = 512

[[nvme]]
name = "nvme1"
model = "HBX NVMe SSD 512GB"
serial = "HBXN512G00000002"
firmware = "NV01"
capacity = "512 GB"
sector-size = 512

[[nvme]]
name = "nvme2"
model = "HBX NVMe SSD 512GB"
serial = "HBXN512G00000003"
firmware = "NV01"
capacity = "512 GB"
sector-size = 512

[[nvme]]
name = "nvme3"
model = "HBX NVMe SSD 512GB"
serial = "HBXN512G00000004"
firmware = "NV01"
capacity = "512 GB"
sector-size = 512

# The two sides of a hybrid module, which the accelerated volume pairs: the
# slow storage side and the fast memory side in front of it.
[[nvme]]
name = "hybrid-slow"
model = "HBX Hybrid Module 512GB"
serial = "HBXH512G00000001"
firmware = "HM01"
capacity = "512 GB"
sector-size = 512
hybrid = "storage"

[[nvme]]
name = "hybrid-fast"
model = "HBX Hybrid Module 32GB"
serial = "HBXH032G00000001"
firmware = "HM01"
capacity = "32 GB"
sector-size = 512
hybrid = "memory"
)";

// How deep the document nests, measured as the TOML reader will build it: a
// [table] header's keys, each key's dots, and every array and inline table
// add a level. Strings and comments add nothing. Read before the document is
// parsed, so it stops at the first level past the bound.
class NestingScan {
public:
    explicit NestingScan(std::string_view text) : text_(text) {}

    unsigned deepest() {
        while (i_ < text_.size() && deepest_ <= kMaxNesting) step();
        return deepest_;
    }

private:
    struct Frame {
        char kind;       // '[' an array, '{' an inline table
        unsigned level;  // the container's own level
    };

    void step() {
        const char c = text_[i_];
        if (c == '#') {
            while (i_ < text_.size() && text_[i_] != '\n') ++i_;
            return;
        }
        if (c == '"' || c == '\'') {
            skipString();
            return;
        }
        ++i_;
        if (c == '\n') {
            // A line of the top level starts with a key or a header.
            if (stack_.empty()) {
                atLineStart_ = true;
                inKey_ = true;
                keyDots_ = 0;
            }
            return;
        }
        if (c == ' ' || c == '\t' || c == '\r') return;
        if (stack_.empty() && atLineStart_ && c == '[') {
            header();
            return;
        }
        atLineStart_ = false;
        if (inKey_) {
            if (c == '.') ++keyDots_;
            if (c == '=') {
                inKey_ = false;
                valueLevel_ = (stack_.empty() ? header_ : stack_.back().level) + keyDots_ + 1;
                reach(valueLevel_);
                keyDots_ = 0;
            }
            return;
        }
        if (c == '[' || c == '{') {
            const bool inArray = !stack_.empty() && stack_.back().kind == '[';
            const unsigned level = inArray ? stack_.back().level + 1 : valueLevel_;
            stack_.push_back({c, level});
            reach(level);
            if (c == '{') {
                inKey_ = true;
                keyDots_ = 0;
            }
        } else if (c == ']' || c == '}') {
            if (!stack_.empty()) stack_.pop_back();
        } else if (c == ',' && !stack_.empty() && stack_.back().kind == '{') {
            inKey_ = true;
            keyDots_ = 0;
        }
    }

    // "[a.b]" or "[[a.b]]": the keys' levels, and one more for an array of tables.
    void header() {
        const bool arrayOfTables = i_ < text_.size() && text_[i_] == '[';
        if (arrayOfTables) ++i_;
        unsigned dots = 0;
        while (i_ < text_.size() && text_[i_] != ']' && text_[i_] != '\n') {
            if (text_[i_] == '"' || text_[i_] == '\'') {
                skipString();
                continue;
            }
            dots += text_[i_] == '.';
            ++i_;
        }
        while (i_ < text_.size() && text_[i_] == ']') ++i_;
        header_ = dots + 1 + (arrayOfTables ? 1 : 0);
        reach(header_);
        atLineStart_ = false;
        inKey_ = false;
    }

    // A basic or literal string, one line or multi-line (whose closing
    // delimiter may carry up to two more quotes, which belong to the text).
    void skipString() {
        const char quote = text_[i_];
        const bool multiLine = text_.substr(i_, 3) == std::string(3, quote);
        i_ += multiLine ? 3 : 1;
        while (i_ < text_.size()) {
            const char c = text_[i_];
            if (quote == '"' && c == '\\') {
                i_ += 2;
                continue;
            }
            if (!multiLine && c == '\n') return;  // unterminated: the reader says so
            if (c == quote && (!multiLine || text_.substr(i_, 3) == std::string(3, quote))) {
                i_ += multiLine ? 3 : 1;
                for (int extra = 0; multiLine && extra < 2 && i_ < text_.size() && text_[i_] == quote; ++extra) ++i_;
                return;
            }
            ++i_;
        }
    }

    void reach(unsigned level) { deepest_ = std::max(deepest_, level); }

    std::string_view text_;
    size_t i_ = 0;
    std::vector<Frame> stack_;
    unsigned header_ = 0;
    unsigned keyDots_ = 0;
    unsigned valueLevel_ = 0;
    bool atLineStart_ = true;
    bool inKey_ = true;
    unsigned deepest_ = 0;
};

// Where the text stops being UTF-8 (an overlong form, a surrogate, a code point
// past U+10FFFF, a sequence cut short), or npos when it is UTF-8 throughout.
size_t firstNonUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t code = 0;
        uint32_t least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, least = 0x10000;
        } else {
            return i;
        }
        if (text.size() - i < length) return i;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return i;
            code = code << 6 | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return i;
        i += length;
    }
    return std::string_view::npos;
}

// Outside input the TOML reader must never see: a document too large to be
// a description, text that is not UTF-8 (which TOML requires, and whose
// reader reads past the end of a string that breaks it), or nesting deeper
// than the reader's stack allows.
void checkShape(std::string_view text, const std::string& origin) {
    if (text.size() > kMaxDescriptionBytes) {
        throw DescriptionError("[error] " + origin + " is larger than a machine description can be (" +
                               std::to_string(text.size()) + " bytes, at most " +
                               std::to_string(kMaxDescriptionBytes) + ")");
    }
    if (const size_t at = firstNonUtf8(text); at != std::string_view::npos) {
        const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
        throw DescriptionError("[error] " + origin + " is not UTF-8 text (line " + std::to_string(line) + ", byte " +
                               std::to_string(at) + "); a machine description is TOML, which is UTF-8");
    }
    if (const unsigned depth = NestingScan(text).deepest(); depth > kMaxNesting) {
        throw DescriptionError("[error] " + origin + " nests tables, arrays or dotted keys more than " +
                               std::to_string(kMaxNesting) +
                               " levels deep; a machine description needs four (nothing was read)");
    }
}

[[noreturn]] void fail(const Value& v, const std::string& what, const std::string& hint) {
    throw DescriptionError(toml::format_error("[error] " + what, v, hint, {}, false));
}

// One TOML table and the keys it may hold; a key it does not know is refused,
// so a misspelt "sector_size" cannot silently fall back to a default.
class Table {
public:
    Table(const Value& v, std::string path, std::set<std::string> known)
        : v_(v), path_(std::move(path)) {
        if (!v.is_table()) fail(v, path_ + " must be a table", "not a table");
        for (const auto& [key, value] : v.as_table()) {
            if (!known.count(key)) {
                std::string list;
                for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
                fail(value, "unknown key '" + key + "' in " + path_, "expected one of: " + list);
            }
        }
    }

    const Value* find(const std::string& key) const {
        const auto& t = v_.as_table();
        auto it = t.find(key);
        return it == t.end() ? nullptr : &it->second;
    }

    uint64_t integer(const std::string& key, uint64_t lo, uint64_t hi, uint64_t fallback) const {
        const Value* v = find(key);
        if (!v) return fallback;
        if (!v->is_integer()) fail(*v, path_ + "." + key + " must be an integer", "not an integer");
        int64_t n = v->as_integer();
        if (n < 0 || static_cast<uint64_t>(n) < lo || static_cast<uint64_t>(n) > hi) {
            fail(*v, path_ + "." + key + " is out of range",
                 "expected " + std::to_string(lo) + " to " + std::to_string(hi));
        }
        return static_cast<uint64_t>(n);
    }

    std::string string(const std::string& key, const std::string& fallback, size_t maxLength = 0,
                       bool identifyText = false) const {
        const Value* v = find(key);
        if (!v) return fallback;
        if (!v->is_string()) fail(*v, path_ + "." + key + " must be a string", "not a string");
        std::string s = v->as_string().str;
        if (maxLength && s.size() > maxLength) {
            fail(*v, path_ + "." + key + " is too long", "at most " + std::to_string(maxLength) + " characters");
        }
        if (identifyText) {
            // Identify data holds space-padded printable ASCII.
            bool printable = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
            if (!printable) fail(*v, path_ + "." + key + " must be printable ASCII", "here");
        }
        return s;
    }

    bool boolean(const std::string& key, bool fallback) const {
        const Value* v = find(key);
        if (!v) return fallback;
        if (!v->is_boolean()) fail(*v, path_ + "." + key + " must be true or false", "not a boolean");
        return v->as_boolean();
    }

    // A size given as bytes (integer) or as text with a unit ("480 GB").
    uint64_t size(const std::string& key, uint64_t fallback) const {
        const Value* v = find(key);
        if (!v) return fallback;
        if (v->is_integer()) {
            if (v->as_integer() <= 0) fail(*v, path_ + "." + key + " must be positive", "here");
            return static_cast<uint64_t>(v->as_integer());
        }
        if (!v->is_string()) fail(*v, path_ + "." + key + " must be a size", "e.g. \"480 GB\" or bytes");
        try {
            return parseSize(v->as_string().str);
        } catch (const DescriptionError& e) {
            fail(*v, path_ + "." + key + ": " + e.what(), "e.g. \"480 GB\", \"256 MiB\" or bytes");
        }
    }

    const Value& value() const { return v_; }
    const std::string& path() const { return path_; }

private:
    const Value& v_;
    std::string path_;
};

const std::set<std::string> kDriveKeys = {"name",     "model",      "serial",      "firmware", "capacity",
                                          "sectors",  "sector-size", "write-cache", "image",    "hybrid-cache"};

DriveDescription readDrive(const Table& t, DriveBus bus, unsigned slot, const std::string& defaultName) {
    DriveDescription d;
    d.bus = bus;
    d.slot = slot;
    d.name = t.string("name", defaultName, 32);
    bool nameOk = !d.name.empty() && std::all_of(d.name.begin(), d.name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!nameOk) fail(*t.find("name"), t.path() + ".name must be letters, digits, '-' or '_'", "here");

    bool sata = bus == DriveBus::Sata;
    d.model = t.string("model", sata ? "HBX SATA Disk" : "HBX NVMe SSD", 40, true);
    d.serial = t.string("serial", "HBX-" + d.name, 20, true);
    d.firmware = t.string("firmware", "1.0", 8, true);
    d.sectorSize = static_cast<uint32_t>(t.integer("sector-size", 512, 4096, 512));
    if (d.sectorSize != 512 && d.sectorSize != 4096) {
        fail(*t.find("sector-size"), t.path() + ".sector-size must be 512 or 4096", "here");
    }

    const Value* capacity = t.find("capacity");
    const Value* sectors = t.find("sectors");
    if ((capacity != nullptr) == (sectors != nullptr)) {
        fail(t.value(), t.path() + " needs exactly one of 'capacity' and 'sectors'", "this drive");
    }
    uint64_t maxSectors = sata ? kMaxAtaSectors : kMaxBytes / d.sectorSize;
    maxSectors = std::min(maxSectors, kMaxBytes / d.sectorSize);
    if (sectors) {
        d.sectors = t.integer("sectors", 1, maxSectors, 0);
    } else {
        uint64_t bytes = t.size("capacity", 0);
        if (bytes % d.sectorSize) {
            fail(*capacity, t.path() + ".capacity is not a whole number of sectors",
                 std::to_string(bytes) + " bytes, sectors of " + std::to_string(d.sectorSize));
        }
        d.sectors = bytes / d.sectorSize;
        if (d.sectors > maxSectors) fail(*capacity, t.path() + ".capacity is too large", "this drive cannot address it");
    }
    d.writeCache = t.boolean("write-cache", true);
    if (const Value* hybrid = t.find("hybrid-cache")) {
        if (!sata) fail(*hybrid, t.path() + ".hybrid-cache is for SATA disks", "an NVMe drive has none");
        d.hybridCacheBytes = t.size("hybrid-cache", 0);
        if (d.hybridCacheBytes < d.sectorSize || d.hybridCacheBytes % d.sectorSize) {
            fail(*hybrid, t.path() + ".hybrid-cache must be a whole number of sectors, at least one",
                 std::to_string(d.hybridCacheBytes) + " bytes, sectors of " + std::to_string(d.sectorSize));
        }
    }

    d.image = t.string("image", d.name + ".img", 128);
    // The image lives inside the state directory and nowhere else.
    const bool control = std::any_of(d.image.begin(), d.image.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    bool imageOk = !d.image.empty() && d.image != "." && d.image != ".." &&
                   d.image.find('/') == std::string::npos && d.image.find('\\') == std::string::npos &&
                   !control && d.image.front() != '.' && !d.image.ends_with(".drive") && !d.image.ends_with(".new");
    if (!imageOk) {
        fail(*t.find("image"), t.path() + ".image must be a plain file name",
             "no directories, no control characters, no leading '.', not ending in .drive or .new");
    }
    if (StateDir::isOwnFile(d.image)) {
        fail(*t.find("image"), t.path() + ".image names a file the state directory keeps for the machine",
             "not " + d.image + ": choose another name");
    }
    return d;
}

// A machine whose storage functions outnumber the bus paths would lose the
// last ones without a word: the bus driver hands out paths in PCI order, the
// NVMe drives' root ports before the AHCI function (device 23).
void checkBusPaths(const MachineDescription& m, const Table& top) {
    std::vector<std::string> functions;
    for (const auto& d : m.drives) {
        if (d.bus == DriveBus::Nvme) functions.push_back(d.name);
    }
    if (m.ahciPorts != 0) {
        std::string ahci;
        for (const auto& d : m.drives) {
            if (d.bus == DriveBus::Sata) ahci += (ahci.empty() ? "" : ", ") + d.name;
        }
        for (const auto& o : m.opticals) ahci += (ahci.empty() ? "" : ", ") + o.name;
        functions.push_back("the AHCI function" + (ahci.empty() ? std::string() : " (" + ahci + ")"));
    }
    if (functions.size() <= kBusPaths) return;
    std::string lost;
    for (size_t i = kBusPaths; i < functions.size(); ++i) lost += (lost.empty() ? "" : ", ") + functions[i];
    const Value* where = top.find("nvme");
    fail(where != nullptr ? *where : top.value(),
         "the machine has " + std::to_string(functions.size()) +
             " storage functions and the remapping controller gives " + std::to_string(kBusPaths) +
             " of them a bus path: " + lost + " would not be exposed",
         "at most " + std::to_string(kBusPaths) + " NVMe drives, or " + std::to_string(kBusPaths - 1) +
             " beside an AHCI function");
}

}  // namespace

uint64_t minimumMemoryBytes() {
    InitParms parms{};
    fillEngineSizing(&parms, false, kLowerLayerPhysicalBreaks);
    const uint64_t pool = uint64_t{engineHostBlockBytes(parms)} + kPlatformPool;
    const uint64_t bytes = (pool * 4 + kPoolShareQuarters - 1) / kPoolShareQuarters;
    return (bytes + (1u << 20) - 1) & ~uint64_t{(1u << 20) - 1};
}

const char* busName(DriveBus bus) {
    return bus == DriveBus::Sata ? "SATA" : "NVMe";
}

uint64_t parseSize(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);

    uint64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc::result_out_of_range) throw DescriptionError("size '" + std::string(text) + "' is too large");
    if (ec != std::errc() || end == text.data()) throw DescriptionError("size '" + std::string(text) + "' is not a number with a unit");
    std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
    while (!unit.empty() && isSpace(unit.front())) unit.remove_prefix(1);

    static const std::pair<std::string_view, uint64_t> kUnits[] = {
        {"", 1},
        {"B", 1},
        {"KB", 1000ull},
        {"MB", 1000ull * 1000},
        {"GB", 1000ull * 1000 * 1000},
        {"TB", 1000ull * 1000 * 1000 * 1000},
        {"PB", 1000ull * 1000 * 1000 * 1000 * 1000},
        {"KiB", 1ull << 10},
        {"MiB", 1ull << 20},
        {"GiB", 1ull << 30},
        {"TiB", 1ull << 40},
        {"PiB", 1ull << 50},
    };
    for (const auto& [name, scale] : kUnits) {
        if (unit != name) continue;
        if (number == 0) throw DescriptionError("size '" + std::string(text) + "' is zero");
        if (number > UINT64_MAX / scale) throw DescriptionError("size '" + std::string(text) + "' is too large");
        return number * scale;
    }
    throw DescriptionError("size '" + std::string(text) + "' has an unknown unit (B, KB, MB, GB, TB, KiB, MiB, GiB, TiB)");
}

std::string formatSize(uint64_t bytes) {
    static const std::pair<const char*, uint64_t> kUnits[] = {
        {"PB", 1000ull * 1000 * 1000 * 1000 * 1000}, {"PiB", 1ull << 50},
        {"TB", 1000ull * 1000 * 1000 * 1000},        {"TiB", 1ull << 40},
        {"GB", 1000ull * 1000 * 1000},               {"GiB", 1ull << 30},
        {"MB", 1000ull * 1000},                      {"MiB", 1ull << 20},
        {"KB", 1000ull},                             {"KiB", 1ull << 10},
    };
    // Exact when some unit divides it into a readable number: the smallest
    // number wins, decimal on a tie.
    const char* best = nullptr;
    uint64_t bestCount = 10000;
    for (const auto& [name, scale] : kUnits) {
        if (bytes >= scale && bytes % scale == 0 && bytes / scale < bestCount) {
            best = name;
            bestCount = bytes / scale;
        }
    }
    if (best) return std::to_string(bestCount) + " " + best;
    if (bytes < 10000) return std::to_string(bytes) + " bytes";
    // Otherwise one decimal in the decimal units, as drive labels read.
    for (const auto& [name, scale] : kUnits) {
        if (name[1] == 'i' || bytes < scale) continue;
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.1f %s", static_cast<double>(bytes) / static_cast<double>(scale), name);
        return buf;
    }
    return std::to_string(bytes) + " bytes";
}

const char* MachineDescription::builtInText() {
    return kBuiltIn;
}

MachineDescription MachineDescription::builtIn() {
    return parse(kBuiltIn, "built-in");
}

MachineDescription MachineDescription::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw DescriptionError("cannot read machine description " + file.string());
    // One byte more than a description may hold tells a file that is too large.
    std::string text(kMaxDescriptionBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) throw DescriptionError("cannot read machine description " + file.string());
    text.resize(static_cast<size_t>(in.gcount()));
    return parse(text, file.string());
}

MachineDescription MachineDescription::parse(std::string_view text, const std::string& origin, bool beyondPaths) {
    checkShape(text, origin);
    Value root;
    try {
        std::istringstream in{std::string(text)};
        root = toml::parse<toml::discard_comments, std::map, std::vector>(in, origin);
    } catch (const std::exception& e) {
        // toml11 already names the file, line and column.
        throw DescriptionError(e.what());
    }

    MachineDescription m;
    m.origin = origin;
    Table top(root, "the description", {"machine", "controller", "ahci", "nvme"});

    static const Value kEmpty = Value(toml::table{});
    const Value* machineValue = top.find("machine");
    Table machine(machineValue ? *machineValue : kEmpty, "[machine]",
                  {"name", "processors", "cpu-brand", "memory", "seed", "power-source", "platform-generation",
                   "platform-type", "acceleration", "dram-cache", "power-mode", "nv-cache"});
    m.name = machine.string("name", "hbx", 64);
    m.processors = static_cast<unsigned>(machine.integer("processors", 1, kMaxProcessors, 4));
    m.cpuBrand = machine.string("cpu-brand", "Simulated Processor", 48, true);  // CPUID brand leaves: 48 bytes
    m.memoryBytes = machine.size("memory", 256ull << 20);
    const uint64_t minMemory = minimumMemoryBytes();
    if (m.memoryBytes < minMemory || m.memoryBytes > kMaxMemory || m.memoryBytes % 4096) {
        fail(*machine.find("memory"), "[machine].memory is out of range",
             "whole 4 KiB pages from " + formatSize(minMemory) + " (what the RAID engine needs) to " +
                 formatSize(kMaxMemory));
    }
    m.seed = machine.integer("seed", 0, INT64_MAX, 1);
    m.powerSource = machine.string("power-source", "", 2);
    if (!m.powerSource.empty() && m.powerSource != "ac" && m.powerSource != "dc") {
        fail(*machine.find("power-source"), "[machine].power-source must be \"ac\" or \"dc\"", "here");
    }
    m.powerMode = machine.string("power-mode", "", 16);
    if (!m.powerMode.empty() && m.powerMode != "battery" && m.powerMode != "balanced" && m.powerMode != "performance") {
        fail(*machine.find("power-mode"), "[machine].power-mode must be \"battery\", \"balanced\" or \"performance\"",
             "here");
    }
    // What the platform firmware tells the driver: its generation and type (the accelerated
    // volume's checks compare them on controllers that are not remapping controllers) and
    // whether it offers the accelerated volume.
    m.platformGeneration = static_cast<uint32_t>(machine.integer("platform-generation", 0, UINT32_MAX, 13));
    m.platformType = static_cast<uint32_t>(machine.integer("platform-type", 0, UINT32_MAX, 7));
    m.acceleration = machine.boolean("acceleration", true);
    m.nvCache = machine.boolean("nv-cache", false);
    if (const Value* cache = machine.find("dram-cache")) {
        const bool off = cache->is_string() && cache->as_string().str == "off";
        m.dramCacheBytes = off ? 0 : machine.size("dram-cache", 0);
        // The engine's cache is made of 16 KiB blocks, at most 1024 of them,
        // and needs 64 of them to work at all.
        if (!off && (*m.dramCacheBytes % (16 << 10) != 0 || *m.dramCacheBytes < (1u << 20) ||
                     *m.dramCacheBytes > (16u << 20))) {
            fail(*cache, "[machine].dram-cache is out of range", "\"off\", or whole 16 KiB blocks from 1 MiB to 16 MiB");
        }
    }

    const Value* controllerValue = top.find("controller");
    Table controller(controllerValue ? *controllerValue : kEmpty, "[controller]", {"model"});
    m.controllerModel = controller.string("model", "JOX storage remapping controller", 64);

    std::set<std::string> names;
    std::map<std::string, std::string> images;  // image -> drive using it
    std::map<std::string, size_t> serials;  // identifying serial -> the drive's index in m.drives
    auto add = [&](DriveDescription d, const Table& t) {
        if (!names.insert(d.name).second) {
            fail(t.find("name") ? *t.find("name") : t.value(), "two drives are named '" + d.name + "'", "again here");
        }
        // The engine tells disks apart by their serial as its reader makes
        // it (printable characters only, the last 16 of them): two drives
        // that agree there would be taken for one another.
        const std::string key = identifyingSerial(d.serial);
        if (auto it = serials.find(key); it != serials.end()) {
            const DriveDescription& first = m.drives[it->second];
            const bool verbatim = key == d.serial && key == first.serial;
            fail(t.find("serial") ? *t.find("serial") : t.value(),
                 "drives '" + first.name + "' and '" + d.name + "' have the same serial" +
                     (verbatim ? "" : " as the driver reads serials (printable characters only, the last 16 characters '" + key + "')"),
                 "each drive needs a serial of its own");
        }
        if (images.count(d.image)) {
            fail(t.find("image") ? *t.find("image") : t.value(),
                 "drives '" + images[d.image] + "' and '" + d.name + "' share image " + d.image, "here");
        }
        images[d.image] = d.name;
        serials[key] = m.drives.size();
        m.drives.push_back(std::move(d));
    };

    if (const Value* ahciValue = top.find("ahci")) {
        Table ahci(*ahciValue, "[ahci]", {"ports", "disk", "optical"});
        m.ahciPorts = static_cast<unsigned>(ahci.integer("ports", 1, kMaxAhciPorts, 6));
        if (const Value* disks = ahci.find("disk")) {
            if (!disks->is_array()) fail(*disks, "[ahci].disk must be an array of tables ([[ahci.disk]])", "here");
            std::set<uint64_t> ports;
            unsigned index = 0;
            for (const Value& dv : disks->as_array()) {
                std::string path = "[[ahci.disk]] #" + std::to_string(index + 1);
                Table t(dv, path, [] {
                    auto keys = kDriveKeys;
                    keys.insert("port");
                    return keys;
                }());
                uint64_t port = t.integer("port", 0, m.ahciPorts - 1, index);
                if (port >= m.ahciPorts) {
                    fail(dv, path + " has no port left", "the AHCI function has " + std::to_string(m.ahciPorts) + " ports");
                }
                if (!ports.insert(port).second) {
                    fail(t.find("port") ? *t.find("port") : dv, "two disks on AHCI port " + std::to_string(port), "again here");
                }
                add(readDrive(t, DriveBus::Sata, static_cast<unsigned>(port), "sata" + std::to_string(index)), t);
                ++index;
            }
        }
        if (const Value* opticals = ahci.find("optical")) {
            if (!opticals->is_array()) {
                fail(*opticals, "[ahci].optical must be an array of tables ([[ahci.optical]])", "here");
            }
            std::set<unsigned> taken;
            for (const auto& d : m.drives) taken.insert(d.slot);
            unsigned index = 0;
            for (const Value& ov : opticals->as_array()) {
                const std::string path = "[[ahci.optical]] #" + std::to_string(index + 1);
                Table t(ov, path, {"name", "port", "model", "serial", "zero-power", "loading"});
                OpticalDescription o;
                o.name = t.string("name", "odd" + std::to_string(index), 32);
                const bool nameOk = !o.name.empty() && std::all_of(o.name.begin(), o.name.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                });
                if (!nameOk) fail(t.find("name") ? *t.find("name") : ov, path + ".name must be letters, digits, '-' or '_'", "here");
                if (!t.find("port")) fail(ov, path + " needs a port", "the AHCI port the drive sits on");
                o.port = static_cast<unsigned>(t.integer("port", 0, m.ahciPorts - 1, 0));
                if (!taken.insert(o.port).second) {
                    fail(*t.find("port"), "AHCI port " + std::to_string(o.port) + " already has a drive", "here");
                }
                o.model = t.string("model", "HBX DVD-ROM", 40, true);
                o.serial = t.string("serial", "HBX-" + o.name, 20, true);
                o.zeroPower = t.boolean("zero-power", false);
                const std::string loading = t.string("loading", "tray", 8);
                if (loading != "tray" && loading != "slot") {
                    fail(*t.find("loading"), path + ".loading must be \"tray\" or \"slot\"", "here");
                }
                o.tray = loading == "tray";
                if (names.count(o.name)) fail(t.find("name") ? *t.find("name") : ov, "two drives are named '" + o.name + "'", "again here");
                names.insert(o.name);
                m.opticals.push_back(std::move(o));
                ++index;
            }
        }
    }

    if (const Value* nvmeValue = top.find("nvme")) {
        if (!nvmeValue->is_array()) fail(*nvmeValue, "nvme must be an array of tables ([[nvme]])", "here");
        if (nvmeValue->as_array().size() > kMaxNvmeDrives) {
            fail(*nvmeValue, "too many NVMe drives", "at most " + std::to_string(kMaxNvmeDrives));
        }
        unsigned index = 0;
        for (const Value& dv : nvmeValue->as_array()) {
            std::set<std::string> keys = kDriveKeys;
            keys.insert("hybrid");
            keys.insert("slc-buffer");
            Table t(dv, "[[nvme]] #" + std::to_string(index + 1), keys);
            DriveDescription d = readDrive(t, DriveBus::Nvme, index, "nvme" + std::to_string(index));
            d.hybrid = t.string("hybrid", "", 8);
            if (!d.hybrid.empty() && d.hybrid != "memory" && d.hybrid != "storage") {
                fail(*t.find("hybrid"), t.path() + ".hybrid must be \"memory\" or \"storage\"", "here");
            }
            if (const Value* slc = t.find("slc-buffer")) {
                d.slcBufferBytes = t.size("slc-buffer", 0);
                if (d.slcBufferBytes == 0 || d.slcBufferBytes > d.capacityBytes()) {
                    fail(*slc, t.path() + ".slc-buffer must be more than nothing and no more than the drive",
                         std::to_string(d.slcBufferBytes) + " bytes");
                }
            }
            add(std::move(d), t);
            ++index;
        }
    }

    std::stable_sort(m.drives.begin(), m.drives.end(), [](const DriveDescription& a, const DriveDescription& b) {
        return a.bus != b.bus ? a.bus == DriveBus::Sata : a.slot < b.slot;
    });
    if (!beyondPaths) checkBusPaths(m, top);
    return m;
}

std::string identifyingSerial(const std::string& serial) {
    // The drive reports its serial in a blank-padded identify field; the
    // engine names the disk by what its own reader makes of that field.
    UCHAR field[kAtaTextFieldBytes];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, serial.data(), std::min(serial.size(), sizeof field));
    char normalized[kDiskSerialChars + 1];
    normalizeDiskSerial(normalized, field);
    return normalized;
}

const DriveDescription* MachineDescription::findDrive(std::string_view driveName) const {
    for (const auto& d : drives) {
        if (d.name == driveName) return &d;
    }
    return nullptr;
}

}  // namespace hbxsim
