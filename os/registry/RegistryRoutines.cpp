// The kernel's and StorPort's registry routines over the machine's Registry.
#include <cstring>

#include "nt/registry.h"
#include "os/kernel/MachineImpl.h"
#include "os/registry/Registry.h"
#include "os/registry/Utf16.h"

using hbxos::Registry;
using hbxos::RegistryValue;

namespace {

constexpr uint32_t kRegistryBufferTag = 0x66425452;  // "RTBf"

// The key a handle stands for, or empty when it is no key handle.
std::string keyOfHandle(HANDLE handle) {
    auto& m = hbxos::machineImpl();
    auto it = m.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m.handles.end() || it->second.kind != hbxos::HandleEntry::Kind::Key) return {};
    // ZwOpenKey stores a canonical path, which has at least one character, so callers can take an
    // empty result as a bad handle.
    return it->second.key;
}

// A key found only in the machine's own list can be opened, although the Registry may hold no
// entry for it; queries then report no values.
bool keyKnown(const std::string& path) {
    if (Registry::current().keyExists(path)) return true;
    // Keys a test registered with the machine before the registry existed.
    auto& m = hbxos::machineImpl();
    std::string lower = Registry::lower(Registry::canonical(path));
    for (const std::string& k : m.registryKeys) {
        if (Registry::lower(Registry::canonical(k)) == lower) return true;
    }
    return false;
}

// Copies an information record: the fixed part must fit, the rest is cut with
// STATUS_BUFFER_OVERFLOW.
NTSTATUS deliver(const std::vector<uint8_t>& record, size_t fixedBytes, PVOID out, ULONG length, ULONG* resultLength) {
    // Set before any check, so a caller can pass a zero length, learn the size needed and call
    // again. With a zero length even a null buffer gets STATUS_BUFFER_TOO_SMALL, because the
    // length is tested first.
    if (resultLength != nullptr) *resultLength = static_cast<ULONG>(record.size());
    if (length < fixedBytes) return STATUS_BUFFER_TOO_SMALL;
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (length < record.size()) {
        // Only the fixed part is copied, even when some of the rest would fit. A 20-byte record
        // with a 12-byte fixed part, read into 16 bytes, delivers 12 bytes and reports 20. The
        // length field inside the fixed part still gives the full payload size.
        std::memcpy(out, record.data(), fixedBytes);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(out, record.data(), record.size());
    return STATUS_SUCCESS;
}

// Writes in place: the vector must already reach off + 4.
void put32(std::vector<uint8_t>& v, size_t off, uint32_t x) { std::memcpy(v.data() + off, &x, 4); }

// Adds two bytes for each byte of the name and no terminator, so the length fields must be twice
// name.size().
void putName(std::vector<uint8_t>& v, const std::string& name) {
    for (unsigned char c : name) {
        v.push_back(c);
        v.push_back(0);
    }
}

// Builds the record as raw bytes at the offsets of KEY_BASIC_INFORMATION or KEY_FULL_INFORMATION;
// fields not written, such as the last write time at 0, stay zero. Another class clears ok, which
// the callers turn into STATUS_INVALID_PARAMETER.
std::vector<uint8_t> keyInfoRecord(const std::string& path, KEY_INFORMATION_CLASS cls, bool* ok) {
    Registry& r = Registry::current();
    *ok = true;
    std::string leaf = Registry::leafName(path);
    if (cls == KeyBasicInformation) {
        std::vector<uint8_t> v(16, 0);
        // The name starts at 16, right after its length: "Device" gives a length of 12 and a
        // record of 28 bytes.
        put32(v, 12, static_cast<uint32_t>(2 * leaf.size()));
        putName(v, leaf);
        return v;
    }
    if (cls == KeyFullInformation) {
        std::vector<uint8_t> v(44, 0);
        auto subs = r.subkeys(path);
        auto values = r.values(path);
        uint32_t maxName = 0, maxValueName = 0, maxData = 0;
        // Lengths are in bytes, not characters: a longest subkey "Device1" counts as 14.
        for (auto& s : subs) maxName = std::max<uint32_t>(maxName, 2 * static_cast<uint32_t>(s.size()));
        for (auto& val : values) {
            maxValueName = std::max<uint32_t>(maxValueName, 2 * static_cast<uint32_t>(val.name.size()));
            maxData = std::max<uint32_t>(maxData, static_cast<uint32_t>(val.data.size()));
        }
        put32(v, 12, 44);  // class offset: no class
        put32(v, 20, static_cast<uint32_t>(subs.size()));
        put32(v, 24, maxName);
        put32(v, 32, static_cast<uint32_t>(values.size()));
        put32(v, 36, maxValueName);
        put32(v, 40, maxData);
        return v;
    }
    *ok = false;
    return {};
}

// Both supported classes have the type at 4, the payload's length at 8 and the payload at 12, so
// they share one header. A REG_DWORD asked for as partial information makes a 16-bytes record with
// 4 at offset 8; basic information carries the name there instead of the data.
std::vector<uint8_t> valueInfoRecord(const RegistryValue& value, KEY_VALUE_INFORMATION_CLASS cls, size_t* fixed,
                                      bool* ok) {
    *ok = true;
    std::vector<uint8_t> v(12, 0);
    *fixed = 12;
    put32(v, 4, value.type);
    if (cls == KeyValuePartialInformation) {
        put32(v, 8, static_cast<uint32_t>(value.data.size()));
        v.insert(v.end(), value.data.begin(), value.data.end());
        return v;
    }
    if (cls == KeyValueBasicInformation) {
        put32(v, 8, static_cast<uint32_t>(2 * value.name.size()));
        putName(v, value.name);
        return v;
    }
    *ok = false;
    return {};
}

std::string adapterKey(PVOID hwDeviceExtension, ULONG global) {
    auto& m = hbxos::machineImpl();
    auto it = m.adapters.find(hwDeviceExtension);
    // An unknown extension falls back to adapter 0; the read and write routines check knownAdapter
    // first, so they do not get that far with one.
    unsigned index = it == m.adapters.end() ? 0 : it->second.index;
    return Registry::current().adapterParametersKey(global != 0, index);
}

bool knownAdapter(PVOID hwDeviceExtension) {
    auto& m = hbxos::machineImpl();
    return m.adapters.find(hwDeviceExtension) != m.adapters.end();
}

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* objectAttributes) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
    if (keyHandle == nullptr || objectAttributes == nullptr || objectAttributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string path = hbxos::toUtf8(objectAttributes->ObjectName);
    if (objectAttributes->RootDirectory != nullptr) {
        std::string root = keyOfHandle(objectAttributes->RootDirectory);
        if (root.empty()) return STATUS_INVALID_HANDLE;
        // A root of "\A\B" and a name "C" give "\A\B\C". An empty name leaves a trailing separator
        // that canonical removes, so it opens the root key again.
        path = root + "\\" + path;
    }
    if (!keyKnown(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
    hbxos::HandleEntry entry;
    entry.kind = hbxos::HandleEntry::Kind::Key;
    // The handle holds the path, not a pointer into the Registry's map, so a key deleted while
    // open leaves nothing dangling; later calls look the path up again.
    entry.key = Registry::canonical(path);
    // Kept for the write check in ZwSetValueKey.
    entry.access = desiredAccess;
    *keyHandle = m.newHandle(entry);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS keyInformationClass, PVOID keyInformation, ULONG length,
                    ULONG* resultLength) {
    hbxos::machineImpl().requireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryKey");
    std::string path = keyOfHandle(keyHandle);
    if (path.empty()) return STATUS_INVALID_HANDLE;
    bool ok = false;
    auto record = keyInfoRecord(path, keyInformationClass, &ok);
    if (!ok) return STATUS_INVALID_PARAMETER;
    // Other classes were refused above, so 44 here can only mean KeyFullInformation.
    return deliver(record, keyInformationClass == KeyBasicInformation ? 16 : 44, keyInformation, length, resultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS keyInformationClass,
                        PVOID keyInformation, ULONG length, ULONG* resultLength) {
    hbxos::machineImpl().requireIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateKey");
    std::string path = keyOfHandle(keyHandle);
    if (path.empty()) return STATUS_INVALID_HANDLE;
    // The sorted list is built anew on each call, so an index holds only while the subkeys stay
    // the same: with A, B and C, removing A after reading index 0 makes index 1 return C.
    auto subs = Registry::current().subkeys(path);
    if (index >= subs.size()) return STATUS_NO_MORE_ENTRIES;
    bool ok = false;
    // The record describes the subkey, so in the full class the counts are those of the child and
    // not of the open key.
    auto record = keyInfoRecord(path + "\\" + subs[index], keyInformationClass, &ok);
    if (!ok) return STATUS_INVALID_PARAMETER;
    return deliver(record, keyInformationClass == KeyBasicInformation ? 16 : 44, keyInformation, length, resultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation,
                         ULONG length, ULONG* resultLength) {
    hbxos::machineImpl().requireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
    std::string path = keyOfHandle(keyHandle);
    if (path.empty()) return STATUS_INVALID_HANDLE;
    auto value = Registry::current().value(path, hbxos::toUtf8(valueName));
    // A key that has gone since it was opened ends here too, as value() gives the same empty
    // result for a missing key and a missing value.
    if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
    size_t fixed = 0;
    bool ok = false;
    auto record = valueInfoRecord(*value, keyValueInformationClass, &fixed, &ok);
    if (!ok) return STATUS_INVALID_PARAMETER;
    return deliver(record, fixed, keyValueInformation, length, resultLength);
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, UNICODE_STRING* valueName, ULONG, ULONG type, PVOID data, ULONG dataSize) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
    std::string path = keyOfHandle(keyHandle);
    if (path.empty()) return STATUS_INVALID_HANDLE;
    auto it = m.handles.find(reinterpret_cast<uintptr_t>(keyHandle));
    // Zero grants nothing, so a handle without an entry would be refused.
    const ACCESS_MASK access = it != m.handles.end() ? it->second.access : 0;
    // A key opened for reading only refuses writes; generic write and all rights carry set-value.
    if ((access & (KEY_SET_VALUE | GENERIC_WRITE | GENERIC_ALL)) == 0) return STATUS_ACCESS_DENIED;
    // No data at all is allowed: a null pointer with size 0 stores an empty value.
    if (valueName == nullptr || (dataSize != 0 && data == nullptr)) return STATUS_INVALID_PARAMETER;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // setValue creates the key when the Registry has none, so a key known only from the machine's
    // list enters the Registry with its first write.
    Registry::current().setValue(path, hbxos::toUtf8(valueName), type,
                                 std::vector<uint8_t>(bytes, bytes + (bytes != nullptr ? dataSize : 0)));
    return STATUS_SUCCESS;
}

NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                             PVOID keyValueInformation, ULONG length, ULONG* resultLength) {
    hbxos::machineImpl().requireIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateValueKey");
    std::string path = keyOfHandle(keyHandle);
    if (path.empty()) return STATUS_INVALID_HANDLE;
    // Values keep their creation order: overwriting one leaves the indexes as they are and a new
    // one goes to the end, but deleting one moves the later ones down.
    auto values = Registry::current().values(path);
    if (index >= values.size()) return STATUS_NO_MORE_ENTRIES;
    size_t fixed = 0;
    bool ok = false;
    auto record = valueInfoRecord(values[index], keyValueInformationClass, &fixed, &ok);
    if (!ok) return STATUS_INVALID_PARAMETER;
    return deliver(record, fixed, keyValueInformation, length, resultLength);
}

// ---------------------------------------------------------------- StorPort

UCHAR* StorPortAllocateRegistryBuffer(PVOID hwDeviceExtension, ULONG* length) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, "StorPortAllocateRegistryBuffer");
    if (length == nullptr || *length == 0) return nullptr;
    // An injected failure looks to the caller just like a refused length: a null pointer, with
    // *length unchanged.
    if (m.injectFailure(*length, kRegistryBufferTag)) return nullptr;
    return static_cast<UCHAR*>(m.poolAllocate(*length, kRegistryBufferTag, hwDeviceExtension, hbxos::Allocation::Kind::Pool));
}

void StorPortFreeRegistryBuffer(PVOID, UCHAR* buffer) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, "StorPortFreeRegistryBuffer");
    m.poolFree(buffer, "StorPortFreeRegistryBuffer", hbxos::Allocation::Kind::Pool);
}

BOOLEAN StorPortRegistryRead(PVOID hwDeviceExtension, UCHAR* valueName, ULONG global, ULONG type, UCHAR* buffer,
                             ULONG* bufferLength) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "StorPortRegistryRead");
    if (!knownAdapter(hwDeviceExtension) || valueName == nullptr || buffer == nullptr || bufferLength == nullptr) {
        return FALSE_B;
    }
    auto value = Registry::current().value(adapterKey(hwDeviceExtension, global), reinterpret_cast<char*>(valueName));
    // The type must match exactly: asking for REG_SZ does not find a REG_EXPAND_SZ value.
    // *bufferLength stays as it was on this path.
    if (!value || value->type != type) return FALSE_B;
    std::vector<uint8_t> data = value->data;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // StorPort hands strings to the miniport in ANSI.
        std::vector<uint8_t> ansi;
        for (size_t i = 0; i + 1 < data.size(); i += 2) {
            // Takes one 16-bit unit per step and stops at the first zero unit; an odd last byte is
            // left out. A unit with a high byte has no single-byte form here and becomes '?': 41
            // 00 AC 20 00 00 gives "A?".
            if (data[i] == 0 && data[i + 1] == 0) break;
            ansi.push_back(data[i + 1] == 0 ? data[i] : '?');
        }
        // Added whether or not the stored value had a terminator, so an empty string still takes
        // one byte.
        ansi.push_back(0);
        data = std::move(ansi);
    }
    // Compared after the conversion: "Ab" takes 6 bytes in the registry but needs only 3 here. On
    // failure the caller gets the size needed and can try again with a larger buffer.
    if (*bufferLength < data.size()) {
        *bufferLength = static_cast<ULONG>(data.size());
        return FALSE_B;
    }
    std::memcpy(buffer, data.data(), data.size());
    *bufferLength = static_cast<ULONG>(data.size());
    return TRUE_B;
}

BOOLEAN StorPortRegistryWrite(PVOID hwDeviceExtension, UCHAR* valueName, ULONG global, ULONG type, PVOID buffer,
                              ULONG bufferLength) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "StorPortRegistryWrite");
    if (!knownAdapter(hwDeviceExtension) || valueName == nullptr || (buffer == nullptr && bufferLength != 0)) {
        return FALSE_B;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t> data;
    if (type == REG_DWORD) {
        // Refused before anything is stored, since dword() reads back only values of exactly four
        // bytes.
        if (bufferLength != 4) return FALSE_B;
        data.assign(bytes, bytes + 4);
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // ANSI from the miniport, stored as the registry keeps strings.
        for (ULONG i = 0; i < bufferLength && bytes[i] != 0; ++i) {
            // The loop ends at bufferLength or at the first zero byte, so the miniport need not
            // terminate the string: "Ab" with length 2 or 3 is stored as the same six bytes.
            data.push_back(bytes[i]);
            data.push_back(0);
        }
        data.push_back(0);
        data.push_back(0);
    } else {
        // Other types are kept byte for byte; a null buffer gets here only with length 0 and gives
        // an empty value.
        data.assign(bytes, bytes + bufferLength);
    }
    Registry& r = Registry::current();
    r.setValue(adapterKey(hwDeviceExtension, global), reinterpret_cast<char*>(valueName), type, std::move(data));
    // Reached only after every check has passed, so refused writes do not count.
    r.countStorPortWrite();
    return TRUE_B;
}
