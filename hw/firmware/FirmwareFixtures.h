// What a platform's firmware leaves for the OS about the RAID stack: a legacy
// option ROM in the ROM window below 1 MiB carrying the "$VER" version record
// and the "$OEM" vendor record, or UEFI ACPI tables ("UEFI" signature, told
// apart by GUID) reached through the root table the registry keeps a copy of,
// or nothing at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nt/guid.h"

namespace hbxhw::firmware {

// The firmware's 38-byte version record.
struct VersionRecord {
    uint8_t headerMajor = 2;
    uint8_t headerMinor = 3;
    uint16_t romMajor = 21;
    uint16_t romMinor = 0;
    uint16_t romHotfix = 0;
    uint16_t romBuild = 1200;
    uint16_t raidLevels = 0;
    uint16_t stripSizes = 0;
    uint16_t maxDisksPerArray = 6;
    uint16_t maxDisks = 8;
    uint8_t maxVolumesPerArray = 2;
    uint8_t byte25 = 4;
    uint32_t attributes = 0;
    uint16_t capabilities = 0;
    uint8_t slaveInstances = 0;
    uint32_t features = 0;
    uint8_t lengthByte = 38;

    std::vector<uint8_t> bytes() const;  // with a correct checksum
};

// "$OEM" record: signature, total length at offset 6 (payload + 13), payload from offset 12.
std::vector<uint8_t> oemRecord(const std::vector<uint8_t>& payload, int totalLengthAdjust = 0);

constexpr uint64_t kRomWindowBase = 0xC0000;
constexpr uint32_t kRomWindowBytes = 0x30000;

struct OptionRomImage {
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint32_t offsetInWindow = 0;  // multiple of 512
    uint8_t sizeIn512 = 32;       // the ROM header's size byte
    bool pcirSignature = true;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> records;  // offset in the image (multiple of 4), bytes
};

// Publishes the ROM window with the images (the rest of the window reads zero).
void installOptionRomWindow(const std::vector<OptionRomImage>& images);

struct UefiTable {
    GUID identifier{};
    std::vector<uint8_t> data;       // the record bytes
    int dataOffsetAdjust = 0;        // moves the data offset field away from where the data is
    int32_t lengthOverride = -1;     // table length field override
};

// Publishes "UEFI" tables and a root table (XSDT with 64-bit entries, else RSDT) in firmware
// memory, and the registry's copy of the root table. zeroEntries adds null entries first.
void installUefiTables(const std::vector<UefiTable>& tables, bool xsdt = true, unsigned zeroEntries = 0,
                       int32_t rootLengthOverride = -1);

extern const GUID kVersionTableGuid;
extern const GUID kVendorTableGuid;
extern const GUID kLargeRecordGuid;
extern const GUID kSmallRecordGuid;

// The three fixtures of a platform: a legacy ROM, UEFI tables, none.
enum class Fixture { LegacyRom, UefiTables, None };
struct PlatformFirmwareSpec {
    Fixture fixture = Fixture::UefiTables;
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    VersionRecord version;
    std::vector<uint8_t> oemPayload;
};
void installPlatformFirmware(const PlatformFirmwareSpec& spec);

}  // namespace hbxhw::firmware
