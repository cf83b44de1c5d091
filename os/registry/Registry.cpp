/*
 * Holds the keys in one map sorted by lower-case canonical path, each with its list of values;
 * there is no tree, and children are found by path prefix. Lookups normalise the path first, so
 * different spellings meet the same entry. The typed setters all go through setValue, which
 * creates the key when needed. A change to keys or values ends in save, which rewrites the whole
 * JSON file through the scheduler, or does nothing when the machine has no state directory.
 */
#include "os/registry/Registry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "os/kernel/MachineImpl.h"
#include "os/objects/PerMachine.h"

namespace hbxos {

Registry::Registry(Machine& machine) {
    if (!machine.config().stateDir.empty()) file_ = machine.config().stateDir + "/registry.json";
    // Loading must come first: createKey saves when it adds something, and on an empty map that
    // would replace the stored file with the driver's keys alone.
    load();
    // The driver is installed: its service and parameters keys exist.
    createKey(adapterParametersKey(true));
}

Registry& Registry::current() { return perMachine<Registry>(); }

std::string Registry::lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "Registry\\Machine\" becomes "\Registry\Machine": the double separator collapses, the trailing
// one goes and a leading one is added. An empty path becomes a single separator.
std::string Registry::canonical(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '\\' && !out.empty() && out.back() == '\\') continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '\\') out.pop_back();
    if (out.empty() || out[0] != '\\') out.insert(out.begin(), '\\');
    return out;
}

// A canonical path has at least its leading separator, so rfind cannot fail here.
std::string Registry::leafName(const std::string& path) {
    std::string c = canonical(path);
    return c.substr(c.rfind('\\') + 1);
}

std::string Registry::adapterParametersKey(bool global, unsigned adapterIndex) const {
    std::string key = std::string(kServicesKey) + "\\" + service_ + "\\Parameters\\Device";
    if (!global) key += std::to_string(adapterIndex);
    return key;
}

Registry::Key* Registry::find(const std::string& path) {
    auto it = keys_.find(lower(canonical(path)));
    return it == keys_.end() ? nullptr : &it->second;
}

const Registry::Key* Registry::find(const std::string& path) const {
    auto it = keys_.find(lower(canonical(path)));
    return it == keys_.end() ? nullptr : &it->second;
}

void Registry::createKey(const std::string& path) {
    std::string c = canonical(path);
    bool changed = false;
    // Starts past the leading separator and closes a prefix at each later one and at the end:
    // "\A\B" gives "\A" at 2 and "\A\B" at 4.
    for (size_t pos = 1; pos <= c.size(); ++pos) {
        if (pos == c.size() || c[pos] == '\\') {
            std::string prefix = c.substr(0, pos);
            // An existing key is left alone, with its values and first spelling.
            auto [it, inserted] = keys_.try_emplace(lower(prefix));
            if (inserted) {
                it->second.path = prefix;
                changed = true;
            }
        }
    }
    if (changed) save();
}

bool Registry::keyExists(const std::string& path) const { return find(path) != nullptr; }

bool Registry::deleteKey(const std::string& path) {
    std::string k = lower(canonical(path));
    if (keys_.erase(k) == 0) return false;
    // With the separator added, deleting "\a\b" does not touch "\a\bc". The keys below share this
    // prefix, so they lie side by side in the sorted map and the loop can stop at the first
    // mismatch.
    std::string prefix = k + "\\";
    for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        it = keys_.erase(it);
    }
    save();
    return true;
}

std::vector<std::string> Registry::subkeys(const std::string& path) const {
    std::vector<std::string> names;
    std::string prefix = lower(canonical(path)) + "\\";
    for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
        // Another separator after the prefix marks a deeper descendant, which is not listed.
        if (it->first.find('\\', prefix.size()) == std::string::npos) names.push_back(leafName(it->second.path));
    }
    return names;
}

std::vector<RegistryValue> Registry::values(const std::string& path) const {
    const Key* k = find(path);
    return k == nullptr ? std::vector<RegistryValue>{} : k->values;
}

void Registry::setValue(const std::string& path, const std::string& name, uint32_t type, std::vector<uint8_t> data) {
    // Makes sure the find below cannot return null.
    createKey(path);
    Key* k = find(path);
    for (RegistryValue& v : k->values) {
        if (lower(v.name) == lower(name)) {
            // Replacing keeps the value's place in the list and the spelling of its first name;
            // only type and data change.
            v.type = type;
            v.data = std::move(data);
            save();
            return;
        }
    }
    k->values.push_back({name, type, std::move(data)});
    save();
}

void Registry::setDword(const std::string& path, const std::string& name, uint32_t value) {
    std::vector<uint8_t> d(4);
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12, and dword() puts it together the
    // same way.
    for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(value >> (8 * i));
    setValue(path, name, REG_DWORD, std::move(d));
}

void Registry::setString(const std::string& path, const std::string& name, const std::string& text) {
    std::vector<uint8_t> d;
    // Each input byte becomes one 16-bit unit, and a zero unit ends the string: "Ab" is stored as
    // 41 00 62 00 00 00.
    for (unsigned char c : text) {
        d.push_back(c);
        d.push_back(0);
    }
    d.push_back(0);
    d.push_back(0);
    setValue(path, name, REG_SZ, std::move(d));
}

void Registry::setBinary(const std::string& path, const std::string& name, std::vector<uint8_t> data) {
    setValue(path, name, REG_BINARY, std::move(data));
}

std::optional<RegistryValue> Registry::value(const std::string& path, const std::string& name) const {
    const Key* k = find(path);
    if (k == nullptr) return std::nullopt;
    for (const RegistryValue& v : k->values) {
        if (lower(v.name) == lower(name)) return v;
    }
    return std::nullopt;
}

std::optional<uint32_t> Registry::dword(const std::string& path, const std::string& name) const {
    auto v = value(path, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    return uint32_t(v->data[0]) | uint32_t(v->data[1]) << 8 | uint32_t(v->data[2]) << 16 | uint32_t(v->data[3]) << 24;
}

bool Registry::deleteValue(const std::string& path, const std::string& name) {
    Key* k = find(path);
    if (k == nullptr) return false;
    auto it = std::find_if(k->values.begin(), k->values.end(), [&](const RegistryValue& v) { return lower(v.name) == lower(name); });
    if (it == k->values.end()) return false;
    k->values.erase(it);
    save();
    return true;
}

void Registry::load() {
    if (file_.empty()) return;
    std::ifstream in(file_);
    if (!in) return;
    // With exceptions turned off, malformed text yields a discarded value, and the registry then
    // starts empty.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("keys")) return;
    for (auto& key : j["keys"]) {
        std::string path = key.value("path", "");
        if (path.empty()) continue;
        // Fills the map directly, not through createKey and setValue, so that reading the file
        // does not start writing it.
        Key& k = keys_[lower(canonical(path))];
        k.path = canonical(path);
        for (auto& v : key["values"]) {
            RegistryValue value;
            value.name = v.value("name", "");
            value.type = v.value("type", 0u);
            value.data = v.value("data", std::vector<uint8_t>{});
            k.values.push_back(std::move(value));
        }
    }
}

void Registry::save() const {
    if (file_.empty()) return;
    Callback work([this] { writeFile(); });
    machineImpl().scheduler->runHostWork(work);
}

void Registry::writeFile() const {
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& [_, k] : keys_) {
        nlohmann::json values = nlohmann::json::array();
        for (const RegistryValue& v : k.values) values.push_back({{"name", v.name}, {"type", v.type}, {"data", v.data}});
        keys.push_back({{"path", k.path}, {"values", values}});
    }
    std::string tmp = file_ + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << nlohmann::json{{"keys", keys}}.dump(1) << "\n";
        // Closing flushes what is still buffered, so a full disk may show in the stream's state
        // only after this.
        out.close();
        // A copy that could not be written whole never replaces the registry.
        if (!out) {
            std::remove(tmp.c_str());
            return;
        }
    }
    std::rename(tmp.c_str(), file_.c_str());
}

}  // namespace hbxos
