/*
 * Builds byte images of firmware data and publishes them as a ROM window or as ACPI tables whose
 * root is also copied to the registry. installPlatformFirmware picks one form and feeds either the
 * same version and vendor records. Checksums are computed after the other fields are in place, so
 * a changed field still gives a valid sum. The adjust and override parameters alter only stored
 * length or offset fields, not the data's real size or place.
 */
#include "hw/firmware/FirmwareFixtures.h"

#include <cstring>

#include "os/firmware/Firmware.h"
#include "os/registry/Registry.h"

namespace hbxhw::firmware {

const GUID kVersionTableGuid = {0xE4DD92E0, 0xAC7D, 0x11DF, {0x94, 0xE2, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
const GUID kVendorTableGuid = {0x06C51425, 0xBCE2, 0x461A, {0x84, 0x14, 0x34, 0x21, 0x9A, 0x7E, 0x6B, 0x12}};
const GUID kLargeRecordGuid = {0xB73C1974, 0x784D, 0x4991, {0x96, 0x92, 0x67, 0x76, 0xE3, 0x8A, 0xAA, 0x82}};
const GUID kSmallRecordGuid = {0x196DC7DA, 0xEE40, 0x4D7C, {0xA1, 0xF2, 0x7A, 0x40, 0xBA, 0xE1, 0x98, 0x08}};

namespace {

template <class T>
void put(std::vector<uint8_t>& v, size_t at, T value) {
    // Growth fills with zeros, and at == v.size() appends, which is how the root table's entries
    // are gathered.
    if (v.size() < at + sizeof(T)) v.resize(at + sizeof(T));
    std::memcpy(v.data() + at, &value, sizeof(T));
}

// A standard ACPI table header with a valid checksum over the whole table.
std::vector<uint8_t> acpiTable(const char* signature, std::vector<uint8_t> body, int32_t lengthOverride = -1) {
    std::vector<uint8_t> t(36 + body.size(), 0);
    std::memcpy(t.data(), signature, 4);
    if (!body.empty()) std::memcpy(t.data() + 36, body.data(), body.size());
    put<uint32_t>(t, 4, lengthOverride >= 0 ? static_cast<uint32_t>(lengthOverride) : static_cast<uint32_t>(t.size()));
    t[8] = 1;
    std::memcpy(t.data() + 10, "HBXOEM", 6);
    std::memcpy(t.data() + 16, "HBXTABLE", 8);
    uint8_t sum = 0;
    for (uint8_t b : t) sum = static_cast<uint8_t>(sum + b);
    // t[9] was still zero in the sum. A sum of 2Ch stores D4h, and together they make 100h, zero
    // in a byte.
    t[9] = static_cast<uint8_t>(0 - sum);
    return t;
}

constexpr uint64_t kTablesBase = 0x7F000000;

}  // namespace

std::vector<uint8_t> VersionRecord::bytes() const {
    // Reaches to the end of the last field, the 32-bit features at 34 to 37, so put does not grow
    // it. Bytes not assigned below, such as 33, stay zero.
    std::vector<uint8_t> r(38, 0);
    std::memcpy(r.data(), "$VER", 4);
    r[4] = headerMajor;
    r[5] = headerMinor;
    put(r, 6, romMajor);
    put(r, 8, romMinor);
    put(r, 10, romHotfix);
    put(r, 12, romBuild);
    r[14] = lengthByte;
    put(r, 16, raidLevels);
    put(r, 18, stripSizes);
    put(r, 20, maxDisksPerArray);
    put(r, 22, maxDisks);
    r[24] = maxVolumesPerArray;
    r[25] = byte25;
    put(r, 26, attributes);
    put(r, 30, capabilities);
    r[32] = slaveInstances;
    put(r, 34, features);
    uint8_t sum = 0;
    for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
    r[15] = static_cast<uint8_t>(0 - sum);
    return r;
}

std::vector<uint8_t> oemRecord(const std::vector<uint8_t>& payload, int totalLengthAdjust) {
    // Room for the whole record first: growing a 12-byte vector by the
    // payload trips GCC's bounds analysis at -O3.
    std::vector<uint8_t> r;
    r.reserve(12 + payload.size() + 1);
    r.assign({'$', 'O', 'E', 'M', 0, 0, 0, 0, 0, 0, 0, 0});
    // 13 is the 12-byte header plus the closing zero: a 20-byte payload stores 33, the vector's
    // real size, when totalLengthAdjust is 0.
    put<uint16_t>(r, 6, static_cast<uint16_t>(static_cast<int>(payload.size()) + 13 + totalLengthAdjust));
    r.insert(r.end(), payload.begin(), payload.end());
    r.push_back(0);
    return r;
}

void installOptionRomWindow(const std::vector<OptionRomImage>& images) {
    std::vector<uint8_t> window(kRomWindowBytes, 0);
    for (const auto& image : images) {
        uint32_t at = image.offsetInWindow;
        // An image without 40h bytes of room is skipped; the header fields written below end at
        // offset 23h.
        if (at + 0x40 > window.size()) continue;
        window[at] = 0x55;
        window[at + 1] = 0xAA;
        window[at + 2] = image.sizeIn512;
        uint16_t pcir = 0x1C;
        std::memcpy(&window[at + 24], &pcir, 2);
        // Only the signature is optional: the pointer at offset 18h and the IDs are written either
        // way.
        if (image.pcirSignature) std::memcpy(&window[at + pcir], "PCIR", 4);
        std::memcpy(&window[at + pcir + 4], &image.vendorId, 2);
        std::memcpy(&window[at + pcir + 6], &image.deviceId, 2);
        for (const auto& [offset, bytes] : image.records) {
            // A record that starts inside the window but runs past its end is cut there.
            size_t n = std::min<size_t>(bytes.size(), window.size() - (at + offset));
            std::memcpy(&window[at + offset], bytes.data(), n);
        }
    }
    hbxos::Firmware::current().addMemory(kRomWindowBase, std::move(window));
}

void installUefiTables(const std::vector<UefiTable>& tables, bool xsdt, unsigned zeroEntries, int32_t rootLengthOverride) {
    auto& fw = hbxos::Firmware::current();
    std::vector<uint64_t> addresses(zeroEntries, 0);
    uint64_t next = kTablesBase;
    for (const auto& table : tables) {
        std::vector<uint8_t> body(18, 0);  // GUID (16) and data offset (2) follow the header
        std::memcpy(body.data(), &table.identifier, 16);
        // 54 is the 36-byte ACPI header plus the 18 bytes ahead of the data.
        uint16_t dataOffset = static_cast<uint16_t>(54 + table.dataOffsetAdjust);
        std::memcpy(body.data() + 16, &dataOffset, 2);
        body.insert(body.end(), table.data.begin(), table.data.end());
        auto bytes = acpiTable("UEFI", std::move(body), table.lengthOverride);
        fw.addMemory(next, bytes);
        addresses.push_back(next);
        // Rounds up to a 4 KiB page: a version table takes 36 + 18 + 38 = 92 bytes, so the next
        // table starts 1000h higher.
        next += (bytes.size() + 0xFFF) & ~0xFFFull;
    }
    std::vector<uint8_t> entries;
    for (uint64_t a : addresses) {
        if (xsdt) {
            put<uint64_t>(entries, entries.size(), a);
        } else {
            put<uint32_t>(entries, entries.size(), static_cast<uint32_t>(a));
        }
    }
    // Built last because its entries are the addresses given out above; memory and registry get
    // the same bytes, any overridden length included.
    auto root = acpiTable(xsdt ? "XSDT" : "RSDT", entries, rootLengthOverride);
    fw.addMemory(next, root);
    // The kernel keeps the firmware's root table under its signature, OEM id, table id, revision.
    auto& registry = hbxos::Registry::current();
    // Appended rather than concatenated: GCC 12 at -O2 misreads the temporary's bounds.
    std::string key(hbxos::Registry::kAcpiRsdtKey);
    key.append("\\HBXOEM\\HBXTABLE\\00000001");
    registry.createKey(key);
    registry.setBinary(key, "00000000", root);
}

void installPlatformFirmware(const PlatformFirmwareSpec& spec) {
    switch (spec.fixture) {
        case Fixture::LegacyRom: {
            OptionRomImage image;
            image.vendorId = spec.vendorId;
            image.deviceId = spec.deviceId;
            // Fills 100h to 125h, clear of the vendor record at 200h.
            image.records.push_back({0x100, spec.version.bytes()});
            if (!spec.oemPayload.empty()) image.records.push_back({0x200, oemRecord(spec.oemPayload)});
            installOptionRomWindow({image});
            break;
        }
        case Fixture::UefiTables: {
            std::vector<UefiTable> tables;
            tables.push_back({kVersionTableGuid, spec.version.bytes()});
            if (!spec.oemPayload.empty()) tables.push_back({kVendorTableGuid, oemRecord(spec.oemPayload)});
            installUefiTables(tables);
            break;
        }
        // Publishes nothing and leaves in place what an earlier call installed.
        case Fixture::None:
            break;
    }
}

}  // namespace hbxhw::firmware
