// The machine's registry: typed values under keys, persisted in the machine's
// state directory (registry.json) when it has one. Tests and hbxsim read and
// change it here; the driver reaches it through the Zw routines and StorPort's
// registry routines (nt/registry.h).
//
// Paths are absolute kernel paths ("\Registry\Machine\System\..."), compared
// without regard to case, as the registry does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nt/registry.h"
#include "os/kernel/Machine.h"

namespace hbxos {

struct RegistryValue {
    std::string name;
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};

class Registry {
public:
    explicit Registry(Machine& machine);
    static Registry& current();

    static constexpr const char* kServicesKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services";
    static constexpr const char* kMiniNtKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MiniNT";
    static constexpr const char* kAcpiRsdtKey = "\\Registry\\Machine\\Hardware\\ACPI\\RSDT";

    // The driver service whose keys StorPort's registry routines use ("hbxvol").
    const std::string& serviceName() const { return service_; }
    void setServiceName(const std::string& name) { service_ = name; }
    // Parameters\Device (global) or Parameters\Device<n> of the n-th adapter.
    std::string adapterParametersKey(bool global, unsigned adapterIndex = 0) const;

    void createKey(const std::string& path);  // with its parents
    bool keyExists(const std::string& path) const;
    bool deleteKey(const std::string& path);  // with its subkeys
    std::vector<std::string> subkeys(const std::string& path) const;  // names, ascending without case
    std::vector<RegistryValue> values(const std::string& path) const;  // in creation order

    void setValue(const std::string& path, const std::string& name, uint32_t type, std::vector<uint8_t> data);
    void setDword(const std::string& path, const std::string& name, uint32_t value);
    void setString(const std::string& path, const std::string& name, const std::string& text);  // REG_SZ, UTF-16
    void setBinary(const std::string& path, const std::string& name, std::vector<uint8_t> data);
    std::optional<RegistryValue> value(const std::string& path, const std::string& name) const;
    std::optional<uint32_t> dword(const std::string& path, const std::string& name) const;
    bool deleteValue(const std::string& path, const std::string& name);

    // Values written through StorPort's registry routines so far.
    uint64_t storPortWrites() const { return storPortWrites_; }
    void countStorPortWrite() { ++storPortWrites_; }

    static std::string lower(const std::string& s);
    static std::string canonical(const std::string& path);  // no trailing '\', single separators
    static std::string leafName(const std::string& path);

private:
    struct Key {
        std::string path;  // as first created
        std::vector<RegistryValue> values;
    };
    Key* find(const std::string& path);
    const Key* find(const std::string& path) const;
    void load();
    void save() const;
    void writeFile() const;  // save()'s work, on the machine's hardware stack

    std::map<std::string, Key> keys_;  // by lower-case canonical path
    std::string service_ = "hbxvol";
    std::string file_;
    uint64_t storPortWrites_ = 0;
};

}  // namespace hbxos
