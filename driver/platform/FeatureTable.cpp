/*
 * Fills a table of feature switches from a firmware version record and keeps two report records
 * built from those switches. The "$VER" record is looked for in the option ROM window first, then
 * in the ACPI "UEFI" tables listed by the registry's copy of the root table. Its bits are decoded
 * by a rule table, then registry values and two firmware variables adjust single switches, and
 * only then are the reports built, because they are snapshots. The "$OEM" payload follows the same
 * ROM-then-ACPI path, but only after a version record was found. The crash-dump instance skips all
 * of this and takes a fixed switch list.
 */
#include "platform/FeatureTable.h"

#include <string.h>

#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/RegistryParameters.h"
#include "platform/TraceLogger.h"
#include "platform/ControllerIds.h"

// Each identifier is compared as raw memory with the 16 bytes at offset 36 of a "UEFI" table, so
// the in-memory GUID layout must equal the layout in the table.
const GUID kVerRecordTableGuid = {0xE4DD92E0, 0xAC7D, 0x11DF, {0x94, 0xE2, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
const GUID kVendorPayloadTableGuid = {0x06C51425, 0xBCE2, 0x461A, {0x84, 0x14, 0x34, 0x21, 0x9A, 0x7E, 0x6B, 0x12}};
const GUID kLargeFirmwareRecordGuid = {0xB73C1974, 0x784D, 0x4991, {0x96, 0x92, 0x67, 0x76, 0xE3, 0x8A, 0xAA, 0x82}};
const GUID kSmallFirmwareRecordGuid = {0x196DC7DA, 0xEE40, 0x4D7C, {0xA1, 0xF2, 0x7A, 0x40, 0xBA, 0xE1, 0x98, 0x08}};

namespace {

constexpr GUID kTraceGuid = {0x1c0a77e4, 0x5b2d, 0x4f61, {0x8a, 0x3e, 0x44, 0x12, 0x9d, 0x6b, 0x70, 0x02}};

// readWord and setOutputBit each translate these names to byte offsets; the two mappings must stay
// equal, or a switch would be reported in a different place from where it is decoded.
enum class Word : UCHAR { None, Levels, Strips, Attributes, Capabilities, Features };

// How one switch is decoded from the firmware record and reported in the output records.
struct SwitchRule {
    // With None here and setWhenFound false, decoding never sets the switch.
    Word from;  // the firmware word whose bit makes the switch present
    UCHAR fromBit;
    bool setWhenFound;  // present whenever a version record is found
    // None here means that neither output record has a bit for the switch.
    Word to;            // the output word that reports it
    UCHAR toBit;
};

// The usual case: the switch is reported at the same word and bit it was decoded from.
constexpr SwitchRule rule(Word w, UCHAR bit) { return {w, bit, false, w, bit}; }
constexpr SwitchRule kNever = {Word::None, 0, false, Word::None, 0};
constexpr SwitchRule kWhenFound = {Word::None, 0, true, Word::None, 0};

// The row index is the switch number, so rows must not be inserted or reordered. Row 25, for
// example, tests bit 29 of the Attributes word: that word starts at byte 26, so the bit is bit 5
// of record byte 29.
constexpr SwitchRule kRules[kFeatureSwitches] = {
    rule(Word::Levels, 0),        rule(Word::Levels, 1),        rule(Word::Levels, 2),
    rule(Word::Levels, 3),        rule(Word::Levels, 4),        rule(Word::Levels, 5),
    rule(Word::Strips, 0),        rule(Word::Strips, 1),        rule(Word::Strips, 2),
    rule(Word::Strips, 3),        rule(Word::Strips, 4),        rule(Word::Strips, 5),
    rule(Word::Strips, 6),        rule(Word::Strips, 7),        rule(Word::Strips, 8),
    rule(Word::Strips, 9),        rule(Word::Strips, 10),       rule(Word::Strips, 11),
    rule(Word::Strips, 12),       rule(Word::Strips, 13),       rule(Word::Strips, 14),
    rule(Word::Strips, 15),
    rule(Word::Attributes, 25),   // 22
    rule(Word::Attributes, 26),   // 23
    rule(Word::Attributes, 27),   // 24
    rule(Word::Attributes, 29),   // 25
    rule(Word::Attributes, 31),   // 26
    rule(Word::Capabilities, 0),  // 27
    rule(Word::Capabilities, 1),  // 28
    rule(Word::Capabilities, 2),  // 29
    rule(Word::Features, 0),      // 30
    rule(Word::Features, 1),      // 31
    kNever,                       // 32: cleared when a record is found
    rule(Word::Features, 2),      // 33
    rule(Word::Capabilities, 3),  // 34
    kWhenFound,                   // 35
    rule(Word::Features, 3),      // 36
    rule(Word::Features, 4),      // 37
    kNever,                       // 38
    rule(Word::Features, 5),      // 39
    kWhenFound,                   // 40
    rule(Word::Features, 6),      // 41
    kWhenFound,                   // 42
    kWhenFound,                   // 43
    kWhenFound,                   // 44
    kNever,                       // 45
    rule(Word::Features, 7),      // 46
    rule(Word::Capabilities, 4),  // 47
    rule(Word::Features, 9),      // 48
    rule(Word::Capabilities, 6),  // 49
    rule(Word::Capabilities, 5),  // 50
    rule(Word::Features, 10),     // 51
    rule(Word::Features, 11),     // 52
    kNever,                       // 53
    rule(Word::Features, 13),     // 54
    rule(Word::Features, 14),     // 55
    rule(Word::Features, 15),     // 56
    rule(Word::Features, 16),     // 57
    rule(Word::Features, 17),     // 58
    {Word::None, 0, true, Word::Features, 18},  // 59
    {Word::None, 0, true, Word::Features, 19},  // 60
    {Word::None, 0, true, Word::Features, 20},  // 61
};

// The switches the crash-dump instance takes as present without asking the firmware.
constexpr UCHAR kCrashdumpSwitches[] = {0,  1,  2,  4,  5,  7,  8,  9,  10, 11, 12, 13, 14, 15, 23, 24, 25,
                                        26, 27, 29, 31, 34, 35, 36, 40, 42, 43, 44, 47, 49, 50};

// The fields are copied out because words such as the one at offset 34 are not naturally aligned.
// The 16-bit words are zero-extended, so a rule can shift any result the same way.
ULONG readWord(const UCHAR* record, Word word) {
    USHORT v16 = 0;
    ULONG v32 = 0;
    switch (word) {
        case Word::Levels:
            memcpy(&v16, record + 16, 2);
            return v16;
        case Word::Strips:
            memcpy(&v16, record + 18, 2);
            return v16;
        case Word::Attributes:
            memcpy(&v32, record + 26, 4);
            return v32;
        case Word::Capabilities:
            memcpy(&v16, record + 30, 2);
            return v16;
        case Word::Features:
            memcpy(&v32, record + 34, 4);
            return v32;
        case Word::None:
            break;
    }
    return 0;
}

// Sets the bit by byte address, which matches readWord's little-endian view. Features bit 18 lands
// in byte 34 + 2 = 36 as mask 0x04.
void setOutputBit(UCHAR* record, Word word, UCHAR bit) {
    ULONG offset = 0;
    switch (word) {
        case Word::Levels: offset = 16; break;
        case Word::Strips: offset = 18; break;
        case Word::Attributes: offset = 26; break;
        case Word::Capabilities: offset = 30; break;
        case Word::Features: offset = 34; break;
        case Word::None: return;
    }
    record[offset + bit / 8] |= static_cast<UCHAR>(1u << (bit % 8));
}

USHORT readU16(const UCHAR* p) {
    USHORT v;
    memcpy(&v, p, 2);
    return v;
}

ULONG readU32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, 4);
    return v;
}

// The registry's copy of the root table, behind the value's partial-information header.
constexpr ULONG kRootCopyOffset = 12;
// 1012 bytes: the 1024-byte value area less its 12-byte header.
constexpr ULONG kRootCopyMaxBytes = 1024 - kRootCopyOffset;

// Owns the pool buffer that table points into. Callers declare it before the walker, so the buffer
// outlives the walk. It must not be copied, since both destructors would free the same buffer.
struct RootTableCopy {
    UCHAR* buffer = nullptr;
    PoolOwner* owner = nullptr;
    const UCHAR* table = nullptr;
    ULONG bytes = 0;

    // One buffer serves twice: it takes the registry path first and is then read as the returned
    // value. On failure table stays null, and a buffer already allocated is left to the
    // destructor.
    bool read(PoolOwner* poolOwner) {
        owner = poolOwner;
        buffer = static_cast<UCHAR*>(allocatePool(owner, kAcpiTableBufferBytes, kAcpiTableBufferTag));
        if (buffer == nullptr) {
            return false;
        }
        memset(buffer, 0, kAcpiTableBufferBytes);
        initRsdtRegistryPath(buffer);
        if (!readRegistryLeafValue(buffer)) {
            return false;
        }
        // The value's own length bounds what the registry delivered.
        ULONG dataLength = readU32(buffer + 8);
        // A value of 2000 bytes is cut to 1012, so the walk ends at byte 1024 of the buffer.
        bytes = dataLength < kRootCopyMaxBytes ? dataLength : kRootCopyMaxBytes;
        table = buffer + kRootCopyOffset;
        return true;
    }

    ~RootTableCopy() {
        if (buffer != nullptr) {
            freePool(owner, buffer);
        }
    }
};

// The firmware's feature-set variables: "HbxJoxD" holds the platform's set (4 bytes),
// "TavixHbxFeatures" the set its set-up configured (bytes 4-7 of 8). Both must be whole.
const GUID kPlatformFeatureSetGuid = {0x193DFEFA, 0xA445, 0x4302, {0x99, 0xD8, 0xEF, 0x3A, 0xAD, 0x1A, 0x04, 0xC6}};
const GUID kConfiguredFeatureSetGuid = {0xCA2FC9C8, 0x71E7, 0x4F72, {0xB4, 0x33, 0xC2, 0x84, 0x45, 0x6F, 0xF7, 0x2B}};
constexpr ULONG kFeatureSetNvmBit = 1u << 9;

// nameBytes excludes the terminator, which only the maximum length counts. The length is passed in
// as the capacity and comes back as the actual size, so a variable shorter than expected is
// refused even though the call succeeded. The system call requires PASSIVE_LEVEL.
bool readFirmwareVariable(WCHAR* name, USHORT nameBytes, const GUID& vendor, UCHAR* value, ULONG bytes) {
    UNICODE_STRING text{nameBytes, static_cast<USHORT>(nameBytes + sizeof(WCHAR)), name};
    GUID guid = vendor;
    ULONG length = bytes;
    const NTSTATUS status = ExGetFirmwareEnvironmentVariable(&text, &guid, value, &length, nullptr);
    return status == STATUS_SUCCESS && length == bytes;
}

// The outputs are written only after both variables were read, so a caller never sees one set
// without the other.
bool readFeatureSetVariables(ULONG* platformSet, ULONG* configuredSet) {
    static WCHAR platformName[] = u"HbxJoxD";
    static WCHAR configuredName[] = u"TavixHbxFeatures";
    UCHAR platform[4] = {};
    UCHAR configured[8] = {};
    if (!readFirmwareVariable(platformName, sizeof(platformName) - sizeof(WCHAR), kPlatformFeatureSetGuid, platform,
                              sizeof(platform)) ||
        !readFirmwareVariable(configuredName, sizeof(configuredName) - sizeof(WCHAR), kConfiguredFeatureSetGuid,
                              configured, sizeof(configured))) {
        return false;
    }
    *platformSet = readU32(platform);
    *configuredSet = readU32(configured + 4);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- table walk

AcpiUefiTableWalker::AcpiUefiTableWalker(const UCHAR* rootTable, ULONG rootBytes)
    : root_(rootTable), entries_(0), entryBytes_(0), index_(0), mapped_(nullptr), mappedBytes_(0) {
    // Every early return here leaves entries_ at 0, so next() then returns null at once. 36 bytes
    // is the size of the common ACPI table header.
    if (rootTable == nullptr || rootBytes < 36) {
        return;
    }
    // The header's length may claim more than the copy holds: the copy bounds the walk.
    ULONG length = readU32(rootTable + 4);
    if (length > rootBytes) {
        length = rootBytes;
    }
    // Keeps the subtraction of 36 below from wrapping to a huge entry count.
    if (length < 36) {
        return;
    }
    // The signature decides the width of the entries: 64-bit physical addresses in an XSDT, 32-bit
    // ones in an RSDT.
    if (memcmp(rootTable, "XSDT", 4) == 0) {
        entryBytes_ = 8;
    } else if (memcmp(rootTable, "RSDT", 4) == 0) {
        entryBytes_ = 4;
    } else {
        return;
    }
    // The division drops a partial last entry: an XSDT of 103 bytes yields (103 - 36) / 8 = 8
    // entries.
    entries_ = (length - 36) / entryBytes_;
}

AcpiUefiTableWalker::~AcpiUefiTableWalker() { release(); }

// Can be called repeatedly; clearing the pointer prevents a second unmap when the destructor
// follows next().
void AcpiUefiTableWalker::release() {
    if (mapped_ != nullptr) {
        MmUnmapIoSpace(mapped_, mappedBytes_);
        mapped_ = nullptr;
        mappedBytes_ = 0;
    }
}

// Returns the next table with the "UEFI" signature. The pointer is valid only until the following
// call or the walker's destruction, because at most one table stays mapped. index_ keeps its place
// between calls.
const UCHAR* AcpiUefiTableWalker::next(ULONG* tableLength) {
    release();
    while (index_ < entries_) {
        const UCHAR* entry = root_ + 36 + index_ * entryBytes_;
        ++index_;
        ULONG64 address = entryBytes_ == 8 ? 0 : readU32(entry);
        if (entryBytes_ == 8) {
            memcpy(&address, entry, 8);
        }
        if (address == 0) {
            continue;
        }
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = static_cast<LONG64>(address);
        // The table's size is known only from its own header, so the header is mapped alone first
        // and the whole table afterwards.
        auto* header = static_cast<UCHAR*>(MmMapIoSpace(physical, 36, MmNonCached));
        if (header == nullptr) {
            continue;
        }
        ULONG length = readU32(header + 4);
        MmUnmapIoSpace(header, 36);
        // A length below the header size cannot be a real table; only this entry is skipped and
        // the walk goes on.
        if (length < 36) {
            continue;
        }
        mapped_ = static_cast<UCHAR*>(MmMapIoSpace(physical, length, MmNonCached));
        if (mapped_ == nullptr) {
            continue;
        }
        mappedBytes_ = length;
        if (memcmp(mapped_, "UEFI", 4) == 0) {
            *tableLength = length;
            return mapped_;
        }
        release();
    }
    return nullptr;
}

bool uefiTableRecord(const UCHAR* table, ULONG tableLength, const GUID& identifier, ULONG* dataOffset,
                     ULONG* dataLength) {
    // A table too short to carry the identifier cannot be the one sought.
    if (tableLength < 52 || memcmp(table + 36, &identifier, sizeof(GUID)) != 0) {
        return false;
    }
    *dataOffset = 0;
    *dataLength = 0;
    // The identifier matched but there is no room for the 2-byte data offset at 52. The table
    // still counts as the one sought, with an empty record.
    if (tableLength < 54) {
        return true;
    }
    // The offset counts from the start of the table: in a table of 100 bytes, offset 54 gives a
    // record of 46 bytes. An offset past the end gives an empty record.
    ULONG offset = readU16(table + 52);
    if (offset > tableLength) {
        return true;
    }
    *dataOffset = offset;
    *dataLength = tableLength - offset;
    return true;
}

namespace {

// Copies a UEFI table's record. Returns 1 found, 0 keep looking, -1 the search ends.
int copyTableRecord(const UCHAR* table, ULONG length, const GUID& identifier, ULONG largest, UCHAR* destination,
                    ULONG* copied) {
    ULONG offset = 0;
    ULONG bytes = 0;
    if (!uefiTableRecord(table, length, identifier, &offset, &bytes)) {
        return 0;
    }
    // An oversized record ends the search instead of being truncated, and the destination stays
    // untouched.
    if (bytes > largest) {
        return -1;
    }
    // A shorter record fills only the front of the destination; the rest keeps its earlier
    // content, so callers need the copied length.
    memcpy(destination, table + offset, bytes);
    *copied = bytes;
    return 1;
}

}  // namespace

// Each call makes its own pass over the tables. length and found are set only on success, and a
// failed search leaves data as it was.
template <ULONG N>
bool FirmwareGuidRecord<N>::readFromAcpi(const GUID& identifier, ULONG largestAccepted) {
    RootTableCopy root;
    if (owner == nullptr || !root.read(&owner->poolOwner)) {
        return false;
    }
    // The copy goes straight into data, so a caller's limit may lower the bound but not raise it
    // above N.
    if (largestAccepted > N) {
        largestAccepted = N;
    }
    AcpiUefiTableWalker walker(root.table, root.bytes);
    ULONG length = 0;
    while (const UCHAR* table = walker.next(&length)) {
        ULONG copied = 0;
        int result = copyTableRecord(table, length, identifier, largestAccepted, data, &copied);
        if (result < 0) {
            return false;
        }
        if (result > 0) {
            this->length = copied;
            found = 1;
            return true;
        }
    }
    return false;
}

// The template's body is in this source file, so each record size used elsewhere needs an explicit
// instantiation here.
template struct FirmwareGuidRecord<kLargeFirmwareRecordBytes>;
template struct FirmwareGuidRecord<kSmallFirmwareRecordBytes>;

// ---------------------------------------------------------------- the table

FeatureTable::FeatureTable(PlatformContext* ownerContext) {
    // Starts all switches and the found and built flags at 0. It must precede the owner
    // assignments, which it would erase, and the class must not gain virtual functions or members
    // that cannot live with being zeroed.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    owner = ownerContext;
    largeFirmwareRecord.owner = ownerContext;
    smallFirmwareRecord.owner = ownerContext;
}

void FeatureTable::load(USHORT pciDeviceId, void*) {
    // Here the fixed list replaces the ROM, ACPI, registry and firmware variable reads.
    if (isCrashdumpMode()) {
        for (UCHAR n : kCrashdumpSwitches) {
            switches[n].present = 1;
        }
        buildVerOutput(verOutput2, 2);
        verOutput2Built = 1;
        buildVerOutput(verOutput1, 1);
        verOutput1Built = 1;
        return;
    }
    // Without a version record the vendor payload is not looked for either.
    if (!loadVerRecord(pciDeviceId)) {
        return;
    }
    loadVendorPayload(pciDeviceId);
}

void FeatureTable::loadVendorPayload(USHORT pciDeviceId) {
    // The ROM copy holds the record header and the largest payload the table keeps.
    UCHAR copy[12 + kVendorPayloadMaxBytes];
    // The search copies sizeof(copy) bytes whatever the record's real length, so a record too near
    // the end of the window is not taken from ROM.
    if (findOptionRomRecord("$OEM", copy, sizeof(copy), pciDeviceId)) {
        // A length field of 45 gives a payload of 32 bytes; a field of 12 gives 0xFFFFFFFF, which
        // fails the limit and leads to the ACPI tables.
        ULONG payload = static_cast<ULONG>(readU16(copy + 6)) - 13;  // below 13 wraps to "too long"
        // Stored before the check, so vendorPayloadLength means something only while
        // vendorPayloadFound is 1.
        vendorPayloadLength = payload;
        if (payload > kVendorPayloadMaxBytes) {
            vendorPayloadFound = readAcpiOemRecord() ? 1 : 0;
        } else {
            memcpy(vendorPayload, copy + 12, payload);
            vendorPayloadFound = 1;
        }
    } else {
        vendorPayloadFound = readAcpiOemRecord() ? 1 : 0;
    }
}

bool FeatureTable::loadVerRecord(USHORT pciDeviceId) {
    // source tells where the record came from: 1 for the option ROM, 2 for ACPI, 0 for none.
    source = 1;
    if (verRecordFound == 0) {
        if (findOptionRomRecord("$VER", verRecord, kVerRecordBytes, pciDeviceId)) {
            verRecordLength = kVerRecordBytes;
            verRecordFound = 1;
        } else {
            source = 2;
            verRecordFound = readAcpiVerRecord() ? 1 : 0;
            if (verRecordFound != 0) {
                // The two further records are sought only when the version record came from ACPI.
                // The results can be ignored because each record keeps its own found flag.
                largeFirmwareRecord.readFromAcpi(kLargeFirmwareRecordGuid, kLargeFirmwareRecordBytes);
                smallFirmwareRecord.readFromAcpi(kSmallFirmwareRecordGuid, kSmallFirmwareRecordBytes);
            }
        }
    }
    if (verRecordFound == 0) {
        source = 0;
        // With no record this switch depends on the current IRQL alone. The output records are not
        // built here; the getters build them on demand.
        switches[kSwitchHybridHints].present = KeGetCurrentIrql() == PASSIVE_LEVEL ? 1 : 0;
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1, "FeatureTable::loadVerRecord: no version record");
        return false;
    }
    // The order matters. The registry can turn on the NVM switch that decoding left off, and
    // applyFirmwareFeatureSets does nothing unless that switch is already present.
    decodeVerRecord();
    applyRegistryOverride("NVMSupport", kSwitchNvmSupport);
    applyRegistryOverride("PcieRemappingSupport", kSwitchPcieRemapping);
    applyFirmwareFeatureSets();
    buildVerOutput(verOutput2, 2);
    verOutput2Built = 1;
    buildVerOutput(verOutput1, 1);
    verOutput1Built = 1;
    return true;
}

void FeatureTable::decodeVerRecord() {
    // Decoding otherwise only sets switches and never clears them. Row 32 is kNever, so the loop
    // does not set this one again.
    switches[32].present = 0;
    for (ULONG n = 0; n < kFeatureSwitches; ++n) {
        const SwitchRule& r = kRules[n];
        // These switches need no bit in the record. For the others the shift binds tighter than
        // the mask: switch 33 shifts the Features word right by 2 and then tests bit 0.
        if (r.setWhenFound) {
            switches[n].present = 1;
        } else if (r.from != Word::None && (readWord(verRecord, r.from) >> r.fromBit & 1) != 0) {
            switches[n].present = 1;
        }
    }
}

// An override can only turn a switch on; an absent value or a value of 0 leaves the decoded state
// alone.
void FeatureTable::applyRegistryOverride(const char* valueName, ULONG switchNumber) {
    ULONG value = 0;
    if (owner != nullptr && owner->readRegistryDword(valueName, &value) && value != 0) {
        switches[switchNumber].present = 1;
    }
}

// The version record says what the firmware can do; whether this platform lets the OS driver
// use the non-volatile cache, and whether its set-up has it turned on, the firmware says in its
// two feature-set variables (the platform's own set and the one its set-up configured). Without
// them the switch stays as present alone leaves it: allowed and enabled 0, no cache.
void FeatureTable::applyFirmwareFeatureSets() {
    featureSwitch& nvm = switches[kSwitchNvmSupport];
    if (nvm.present == 0) {
        return;
    }
    ULONG platformSet = 0;
    ULONG configuredSet = 0;
    if (!readFeatureSetVariables(&platformSet, &configuredSet)) {
        return;
    }
    // enabled implies allowed. Platform set 0x200 with configured set 0 gives allowed 1 and
    // enabled 0; the reverse gives 0 for both.
    nvm.allowed = (platformSet & kFeatureSetNvmBit) != 0 ? 1 : 0;
    nvm.enabled = nvm.allowed != 0 && (configuredSet & kFeatureSetNvmBit) != 0 ? 1 : 0;
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 2, "FeatureTable::applyFirmwareFeatureSets: nvm allowed/enabled");
}

// Type 1 reports what is allowed; type 2 reports what is present, allowed and enabled together. An
// NVM switch that is allowed but not enabled therefore shows up only in the first.
void FeatureTable::buildVerOutput(UCHAR* record, ULONG type) const {
    memset(record, 0, kVerRecordBytes);
    VerRecord header = {};
    memcpy(header.signature, "$VER", 4);
    header.headerMajor = 2;
    header.headerMinor = 2;
    header.romMajor = 21;
    header.romBuild = 1033;
    header.length = kVerRecordBytes;
    header.maxDisksPerArray = 6;
    header.maxDisks = 8;
    header.maxVolumesPerArray = 2;
    header.countByte25 = 4;
    // The header is copied before any switch bit is set, since the copy overwrites the whole
    // record.
    memcpy(record, &header, kVerRecordBytes);
    for (ULONG n = 0; n < kFeatureSwitches; ++n) {
        const SwitchRule& r = kRules[n];
        const featureSwitch& s = switches[n];
        bool on = type == 1 ? s.allowed != 0 : (s.present != 0 && s.allowed != 0 && s.enabled != 0);
        if (on) {
            setOutputBit(record, r.to, r.toBit);
        }
    }
    // Byte 15 makes all bytes add up to 0 modulo 256: if the others sum to 0xF3, it becomes 0x0D.
    // This must stay the last step, as any later change breaks the sum.
    UCHAR sum = 0;
    for (ULONG i = 0; i < kVerRecordBytes; ++i) {
        if (i != 15) sum = static_cast<UCHAR>(sum + record[i]);
    }
    record[15] = static_cast<UCHAR>(0 - sum);
}

// Builds the record on first use if load() did not. After that the cached copy is returned, so
// later switch changes do not appear. out must hold kVerRecordBytes bytes.
void FeatureTable::getVerRecord1(void* out) {
    if (verOutput1Built == 0) {
        buildVerOutput(verOutput1, 1);
        verOutput1Built = 1;
    }
    memcpy(out, verOutput1, kVerRecordBytes);
}

void FeatureTable::getVerRecord2(void* out) {
    if (verOutput2Built == 0) {
        buildVerOutput(verOutput2, 2);
        verOutput2Built = 1;
    }
    memcpy(out, verOutput2, kVerRecordBytes);
}

// Walks the ROM images in the window and copies count bytes from the first usable signature hit. A
// key of 0 accepts any device ID of the vendor. On false the destination is untouched.
bool FeatureTable::findOptionRomRecord(const char* signature, void* destination, ULONG count, USHORT key) {
    PHYSICAL_ADDRESS base;
    base.QuadPart = static_cast<LONG64>(kOptionRomWindowBase);
    auto* window = static_cast<const UCHAR*>(MmMapIoSpace(base, kOptionRomWindowBytes, MmNonCached));
    if (window == nullptr) {
        return false;
    }
    const ULONG end = kOptionRomWindowBytes;
    bool found = false;
    ULONG position = 0;
    while (!found && position < end) {
        // The next image header on a 512-byte boundary.
        ULONG image = position;
        // Headers are tried at 512-byte steps only. position stays a multiple of 512, because
        // image sizes are counted in that unit too.
        while (image + 1 < end && !(window[image] == 0x55 && window[image + 1] == 0xAA)) {
            image += 512;
        }
        // The 16-bit pointer at image offset 24 is read next, so 26 bytes must lie inside the
        // window.
        if (image + 1 >= end || image + 26 > end) {
            break;
        }
        ULONG pcir = image + readU16(window + image + 24);
        // The fields read from this structure must be inside the window; a pointer that leads
        // outside ends the whole search.
        if (pcir >= end || end - pcir <= 24) {
            break;
        }
        // Byte 2 counts 512-byte units: 0x80 means 65536 bytes.
        ULONG imageBytes = static_cast<ULONG>(window[image + 2]) * 512;
        if (readU16(window + pcir + 4) == kMakerPciVendorId && (key == 0 || readU16(window + pcir + 6) == key)) {
            // Only what the window maps is searched and copied.
            ULONG limit = imageBytes < end - image ? image + imageBytes : end;
            // The signature is expected on a 4-byte boundary relative to the image start, and only
            // the first hit in each image is considered.
            for (ULONG at = image; at + 4 <= limit; at += 4) {
                if (memcmp(window + at, signature, 4) == 0) {
                    // A hit with fewer than count bytes left in the window is not copied, and the
                    // search moves on to the next image.
                    if (count <= end - at) {
                        memcpy(destination, window + at, count);
                        found = true;
                    }
                    break;
                }
            }
        }
        // A whole image is skipped only if its size is not 0; otherwise position would not advance
        // and the loop would not end. An image at 0x1000 with size byte 0x20 leads to 0x5000.
        if (memcmp(window + pcir, "PCIR", 4) == 0 && window[image + 2] != 0) {
            position = image + imageBytes;
        } else {
            position = image + 512;
        }
    }
    // All exits from the loop come through here, so the window is unmapped exactly once.
    MmUnmapIoSpace(const_cast<UCHAR*>(window), kOptionRomWindowBytes);
    return found;
}

bool FeatureTable::readAcpiVerRecord() {
    RootTableCopy root;
    if (owner == nullptr || !root.read(&owner->poolOwner)) {
        return false;
    }
    AcpiUefiTableWalker walker(root.table, root.bytes);
    ULONG length = 0;
    while (const UCHAR* table = walker.next(&length)) {
        ULONG copied = 0;
        int result = copyTableRecord(table, length, kVerRecordTableGuid, kVerRecordBytes, verRecord, &copied);
        if (result < 0) {
            return false;
        }
        if (result > 0) {
            // May be less than kVerRecordBytes, since the table's record can be shorter than the
            // ROM's.
            verRecordLength = copied;
            return true;
        }
    }
    return false;
}

// The payload sits inside a further record, so this checks the bounds itself and copies only the
// payload. The first table with the identifier decides; if its record is unusable, no later table
// is tried.
bool FeatureTable::readAcpiOemRecord() {
    RootTableCopy root;
    if (owner == nullptr || !root.read(&owner->poolOwner)) {
        return false;
    }
    AcpiUefiTableWalker walker(root.table, root.bytes);
    ULONG length = 0;
    while (const UCHAR* table = walker.next(&length)) {
        ULONG offset = 0;
        ULONG bytes = 0;
        if (!uefiTableRecord(table, length, kVendorPayloadTableGuid, &offset, &bytes)) {
            continue;
        }
        // The "$OEM" record inside must hold its length field and the whole payload.
        if (bytes < 8) {
            return false;
        }
        ULONG payload = static_cast<ULONG>(readU16(table + offset + 6)) - 13;
        vendorPayloadLength = payload;
        // bytes < 12 is tested before bytes - 12 is computed, which would otherwise wrap. A length
        // field of 45 gives a payload of 32 and so needs at least 44 bytes.
        if (payload > kVendorPayloadMaxBytes || bytes < 12 || payload > bytes - 12) {
            return false;
        }
        memcpy(vendorPayload, table + offset + 12, payload);
        return true;
    }
    return false;
}

// Answers yes unless a ROM record says otherwise, so a failed mapping or an absent record also
// allows it.
bool firmwareAllowsDumpResume() {
    UCHAR record[kVerRecordBytes];
    if (!FeatureTable::findOptionRomRecord("$VER", record, kVerRecordBytes, 0)) {
        return true;
    }
    // Only a record whose byte 14 equals kVerRecordBytes is judged by the word at offset 12: 1144
    // refuses, 1145 allows.
    return record[14] != kVerRecordBytes || readU16(record + 12) > 1144;
}
