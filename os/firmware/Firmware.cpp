#include "os/firmware/Firmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "nt/firmware.h"
#include "nt/pci.h"
#include "nt/version.h"
#include "os/kernel/MachineImpl.h"
#include "os/objects/PerMachine.h"

namespace hbxos {

Firmware::Firmware(Machine& machine) {
    if (!machine.config().stateDir.empty()) {
        file_ = machine.config().stateDir + "/firmware-variables.bin";
        load();
    }
}

Firmware& Firmware::current() { return perMachine<Firmware>(); }

void Firmware::addMemory(uint64_t physical, std::vector<uint8_t> bytes) {
    memory_.push_back({physical, std::move(bytes)});
}

void Firmware::clearMemory() { memory_.clear(); }

bool Firmware::readMemory(uint64_t physical, void* out, size_t bytes) const {
    for (const Range& r : memory_) {
        if (physical >= r.base && bytes <= r.bytes.size() && physical - r.base <= r.bytes.size() - bytes) {
            std::memcpy(out, r.bytes.data() + (physical - r.base), bytes);
            return true;
        }
    }
    return false;
}

void* Firmware::map(uint64_t physical, size_t bytes) {
    if (bytes == 0) return nullptr;
    // A private copy of exactly the range asked: reading past it is caught like on a real mapping.
    void* copy = std::malloc(bytes);
    if (copy == nullptr || !readMemory(physical, copy, bytes)) {
        std::free(copy);
        return nullptr;
    }
    mappings_[copy] = bytes;
    ++maps_;
    return copy;
}

bool Firmware::unmap(void* address, size_t bytes) {
    auto it = mappings_.find(address);
    if (it == mappings_.end() || it->second != bytes) return false;
    std::free(address);
    mappings_.erase(it);
    return true;
}

std::optional<FirmwareVariable> Firmware::variable(const GUID& vendor, const std::u16string& name) const {
    for (const auto& v : variables_) {
        if (IsEqualGUID(v.vendor, vendor) && v.name == name) return v;
    }
    return std::nullopt;
}

void Firmware::setVariable(const GUID& vendor, const std::u16string& name, std::vector<uint8_t> data,
                           uint32_t attributes) {
    ++writes_;
    for (auto& v : variables_) {
        if (IsEqualGUID(v.vendor, vendor) && v.name == name) {
            v.data = std::move(data);
            v.attributes = attributes;
            save();
            return;
        }
    }
    variables_.push_back({vendor, name, attributes, std::move(data)});
    save();
}

bool Firmware::deleteVariable(const GUID& vendor, const std::u16string& name) {
    for (auto it = variables_.begin(); it != variables_.end(); ++it) {
        if (IsEqualGUID(it->vendor, vendor) && it->name == name) {
            variables_.erase(it);
            save();
            return true;
        }
    }
    return false;
}

std::vector<FirmwareVariable> Firmware::variables() const { return variables_; }

// File format: per variable: GUID (16), attributes (4), name length in characters (4), name,
// data length (4), data.
void Firmware::load() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    for (;;) {
        FirmwareVariable v;
        uint32_t nameChars = 0;
        uint32_t dataBytes = 0;
        if (!in.read(reinterpret_cast<char*>(&v.vendor), sizeof(GUID))) break;
        in.read(reinterpret_cast<char*>(&v.attributes), 4);
        in.read(reinterpret_cast<char*>(&nameChars), 4);
        if (!in || nameChars > 4096) break;
        v.name.resize(nameChars);
        in.read(reinterpret_cast<char*>(v.name.data()), nameChars * 2);
        in.read(reinterpret_cast<char*>(&dataBytes), 4);
        if (!in || dataBytes > (1u << 24)) break;
        v.data.resize(dataBytes);
        in.read(reinterpret_cast<char*>(v.data.data()), dataBytes);
        if (!in) break;
        variables_.push_back(std::move(v));
    }
}

// Written beside the store and renamed over it: a run killed in the middle
// leaves the old variables or the new ones, never a store cut short (whose
// reading would stop at the cut and lose the variables after it).
void Firmware::save() const {
    if (file_.empty()) return;
    const std::string next = file_ + ".tmp";
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    for (const auto& v : variables_) {
        uint32_t nameChars = static_cast<uint32_t>(v.name.size());
        uint32_t dataBytes = static_cast<uint32_t>(v.data.size());
        out.write(reinterpret_cast<const char*>(&v.vendor), sizeof(GUID));
        out.write(reinterpret_cast<const char*>(&v.attributes), 4);
        out.write(reinterpret_cast<const char*>(&nameChars), 4);
        out.write(reinterpret_cast<const char*>(v.name.data()), nameChars * 2);
        out.write(reinterpret_cast<const char*>(&dataBytes), 4);
        out.write(reinterpret_cast<const char*>(v.data.data()), dataBytes);
    }
    out.close();
    if (!out) {
        std::remove(next.c_str());
        return;
    }
    std::rename(next.c_str(), file_.c_str());
}

void Firmware::attachPciFunction(uint32_t bus, uint32_t slot, ConfigReader reader) {
    pci_[{bus, slot}] = std::move(reader);
}

void Firmware::detachPciFunction(uint32_t bus, uint32_t slot) { pci_.erase({bus, slot}); }

const Firmware::ConfigReader* Firmware::pciFunction(uint32_t bus, uint32_t slot) const {
    auto it = pci_.find({bus, slot});
    return it == pci_.end() ? nullptr : &it->second;
}

bool Firmware::pciBusExists(uint32_t bus) const {
    for (const auto& [key, reader] : pci_) {
        if (key.first == bus) return true;
    }
    return bus == 0;
}

}  // namespace hbxos

namespace {

std::u16string nameOf(const UNICODE_STRING* s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

}  // namespace

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, "MmMapIoSpace");
    return hbxos::Firmware::current().map(static_cast<uint64_t>(physicalAddress.QuadPart), numberOfBytes);
}

void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, "MmUnmapIoSpace");
    if (!hbxos::Firmware::current().unmap(baseAddress, numberOfBytes)) {
        m.fail("mapping", "MmUnmapIoSpace of a range that is not mapped with that size");
    }
}

NTSTATUS ExGetFirmwareEnvironmentVariable(UNICODE_STRING* variableName, GUID* vendorGuid, PVOID value,
                                          ULONG* valueLength, ULONG* attributes) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "ExGetFirmwareEnvironmentVariable");
    if (variableName == nullptr || vendorGuid == nullptr || valueLength == nullptr) return STATUS_INVALID_PARAMETER;
    auto& fw = hbxos::Firmware::current();
    std::u16string name = nameOf(variableName);
    if (fw.onGetVariable) fw.onGetVariable(name);
    auto v = fw.variable(*vendorGuid, name);
    if (!v) return STATUS_VARIABLE_NOT_FOUND;
    if (attributes != nullptr) *attributes = v->attributes;
    ULONG needed = static_cast<ULONG>(v->data.size());
    if (*valueLength < needed || value == nullptr) {
        *valueLength = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(value, v->data.data(), needed);
    *valueLength = needed;
    return STATUS_SUCCESS;
}

NTSTATUS ExSetFirmwareEnvironmentVariable(UNICODE_STRING* variableName, GUID* vendorGuid, PVOID value,
                                          ULONG valueLength, ULONG attributes) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "ExSetFirmwareEnvironmentVariable");
    if (variableName == nullptr || vendorGuid == nullptr || (valueLength != 0 && value == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto& fw = hbxos::Firmware::current();
    if (fw.failSetStatus != 0) return fw.failSetStatus;
    std::u16string name = nameOf(variableName);
    if (valueLength == 0) {
        return fw.deleteVariable(*vendorGuid, name) ? STATUS_SUCCESS : STATUS_VARIABLE_NOT_FOUND;
    }
    const auto* bytes = static_cast<const uint8_t*>(value);
    fw.setVariable(*vendorGuid, name, std::vector<uint8_t>(bytes, bytes + valueLength), attributes);
    return STATUS_SUCCESS;
}

ULONG StorPortGetBusData(PVOID, ULONG busDataType, ULONG systemIoBusNumber, ULONG slotNumber, PVOID buffer,
                         ULONG length) {
    auto& fw = hbxos::Firmware::current();
    if (busDataType != PCIConfiguration || !fw.pciBusExists(systemIoBusNumber)) return 0;
    const auto* reader = fw.pciFunction(systemIoBusNumber, slotNumber);
    if (reader == nullptr) {
        if (length >= 2) {
            std::memset(buffer, 0xFF, 2);
        }
        return 2;
    }
    ULONG bytes = length < PCI_CONFIG_SPACE_LENGTH ? length : PCI_CONFIG_SPACE_LENGTH;
    (*reader)(0, buffer, bytes);
    return bytes;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version) {
    return version <= hbxos::Firmware::current().ntddiVersion ? 1 : 0;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info) {
    if (info == nullptr || info->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOW)) return STATUS_INVALID_PARAMETER;
    const ULONG size = info->dwOSVersionInfoSize;
    std::memset(info, 0, sizeof *info);
    info->dwOSVersionInfoSize = size;
    const uint32_t ntddi = hbxos::Firmware::current().ntddiVersion;
    info->dwMajorVersion = ntddi >> 24;
    info->dwMinorVersion = (ntddi >> 16) & 0xFF;
    info->dwBuildNumber = hbxos::Firmware::current().buildNumber;
    info->dwPlatformId = 2;
    return STATUS_SUCCESS;
}

BOOLEAN RtlIsServicePackVersionInstalled(ULONG version) {
    return version <= hbxos::Firmware::current().ntddiVersion ? 1 : 0;
}
