// What the platform firmware allows the RAID stack to do: the firmware's
// version record ("$VER") decoded into feature switches, its vendor payload
// ("$OEM"), two further firmware records, and the version records the driver
// reports to management software.
#pragma once

#include "nt/firmware.h"
#include "platform/Pool.h"

class PlatformContext;

constexpr ULONG kVerRecordBytes = 38;
constexpr ULONG kVendorPayloadMaxBytes = 512;
constexpr ULONG kFeatureSwitches = 62;
constexpr ULONG kLargeFirmwareRecordBytes = 1540;
constexpr ULONG kSmallFirmwareRecordBytes = 14;

// Where the firmware leaves its records before the OS starts.
constexpr ULONG64 kOptionRomWindowBase = 0xC0000;
constexpr ULONG kOptionRomWindowBytes = 0x30000;
constexpr ULONG kAcpiTableBufferBytes = 1536;
constexpr ULONG kAcpiTableBufferTag = makePoolTag("acpi");

// The 38-byte version record, as the firmware and the driver's reports lay it out.
struct VerRecord {
    UCHAR signature[4];
    UCHAR headerMajor;
    UCHAR headerMinor;
    USHORT romMajor;
    USHORT romMinor;
    USHORT romHotfix;
    USHORT romBuild;
    UCHAR length;
    UCHAR checksum;
    USHORT raidLevels;
    USHORT stripSizes;
    USHORT maxDisksPerArray;
    USHORT maxDisks;
    UCHAR maxVolumesPerArray;
    UCHAR countByte25;
    UCHAR attributes[4];  // unaligned 32-bit words
    USHORT capabilities;
    UCHAR slaveInstances;
    UCHAR byte33;
    UCHAR features[4];
};
static_assert(sizeof(VerRecord) == kVerRecordBytes);
static_assert(offsetof(VerRecord, raidLevels) == 16);
static_assert(offsetof(VerRecord, attributes) == 26);
static_assert(offsetof(VerRecord, capabilities) == 30);
static_assert(offsetof(VerRecord, features) == 34);

struct featureSwitch {
    UCHAR present;
    UCHAR allowed;
    UCHAR enabled;
};
static_assert(sizeof(featureSwitch) == 3);

template <ULONG N>
struct FirmwareGuidRecord {
    ULONG found;
    ULONG length;
    PlatformContext* owner;
    UCHAR data[N];

    bool readFromAcpi(const GUID& identifier, ULONG largestAccepted);
};

// Switch numbers the layers refer to.
constexpr ULONG kSwitchNvmSupport = 22;
constexpr ULONG kSwitchRebuildOnHotInsert = 39;
constexpr ULONG kSwitchReadPatrol = 41;
constexpr ULONG kSwitchHybridHints = 48;
constexpr ULONG kSwitchPcieRemapping = 49;

class FeatureTable {
public:
    explicit FeatureTable(PlatformContext* owner);

    void load(USHORT pciDeviceId, void* hwDeviceExtension);
    void getVerRecord1(void* out);
    void getVerRecord2(void* out);
    void buildVerOutput(UCHAR* record, ULONG type) const;

    bool loadVerRecord(USHORT pciDeviceId);
    bool readAcpiVerRecord();
    bool readAcpiOemRecord();
    // Searches the option-ROM window; copies count bytes from the signature to destination.
    static bool findOptionRomRecord(const char* signature, void* destination, ULONG count, USHORT key);

    ULONG source;  // 0 none, 1 option ROM, 2 UEFI ACPI table
    UCHAR verRecord[kVerRecordBytes];
    UCHAR verRecordFound;
    ULONG verRecordLength;
    UCHAR vendorPayload[kVendorPayloadMaxBytes];
    UCHAR vendorPayloadFound;
    ULONG vendorPayloadLength;
    PlatformContext* owner;
    featureSwitch switches[kFeatureSwitches];
    UCHAR noFeatureInUse;  // cleared by a layer that puts a switched feature to use
    UCHAR verOutput1[kVerRecordBytes];
    UCHAR verOutput2[kVerRecordBytes];
    UCHAR verOutput1Built;
    UCHAR verOutput2Built;  // a layer that changes a switch clears it so the record is rebuilt
    FirmwareGuidRecord<kLargeFirmwareRecordBytes> largeFirmwareRecord;
    FirmwareGuidRecord<kSmallFirmwareRecordBytes> smallFirmwareRecord;

private:
    void decodeVerRecord();
    void applyRegistryOverride(const char* valueName, ULONG switchNumber);
    void applyFirmwareFeatureSets();
    void loadVendorPayload(USHORT pciDeviceId);
};

// Whether StorPort may resume from a hibernation through this controller's dump stack.
bool firmwareAllowsDumpResume();

// Walks the firmware's "UEFI" ACPI tables through the root table copy the registry keeps.
class AcpiUefiTableWalker {
public:
    // rootTable/rootBytes: the registry's copy; only rootBytes of it are read.
    AcpiUefiTableWalker(const UCHAR* rootTable, ULONG rootBytes);
    ~AcpiUefiTableWalker();
    // The next mapped "UEFI" table, or null at the end; the previous mapping is released.
    const UCHAR* next(ULONG* tableLength);

private:
    void release();
    const UCHAR* root_;
    ULONG entries_;
    ULONG entryBytes_;
    ULONG index_;
    UCHAR* mapped_;
    ULONG mappedBytes_;
};

// A UEFI table's record: found with a length (0 when the table cannot hold one), or not ours.
// Returns false when the table is not the one sought.
bool uefiTableRecord(const UCHAR* table, ULONG tableLength, const GUID& identifier, ULONG* dataOffset,
                     ULONG* dataLength);

extern const GUID kVerRecordTableGuid;
extern const GUID kVendorPayloadTableGuid;
extern const GUID kLargeFirmwareRecordGuid;
extern const GUID kSmallFirmwareRecordGuid;
