// Section 5 of the diagnostic run: the firmware RAID driver's version record,
// read from its ACPI table and from its variable, and printed.
#include "InfoRun.h"
#include "common/Console.h"
#include "common/Text.h"
#include "common/ToolContext.h"

namespace uefi::info {

namespace {

// Continues the numbering of the tests in InfoSections.cpp, which uses 0 to 10.
constexpr UINT32 kTestVersionTable = 11;
// Length of the standard ACPI table header; a root table's entries begin right after it.
constexpr UINT32 kSdtHeaderSize = 36;
// A root table longer than this is not believed: its entries would run far
// past anything firmware builds.
constexpr UINT32 kRootTableMaxLength = kSdtHeaderSize + 8 * 1024;

// Assembled byte by byte because record fields and root table entries may lie at unaligned
// addresses.
UINT32 read32(const UINT8* at) { return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<UINT32>(at[3]) << 24); }
UINT16 read16(const UINT8* at) { return static_cast<UINT16>(at[0] | (at[1] << 8)); }
UINT64 read64(const UINT8* at) { return read32(at) | (static_cast<UINT64>(read32(at + 4)) << 32); }

bool sameBytes(const void* a, const void* b, UINTN count)
{
    const auto* x = static_cast<const UINT8*>(a);
    const auto* y = static_cast<const UINT8*>(b);
    for (UINTN i = 0; i < count; ++i) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

// The bytes of a valid record, its checksum included, add up to 0 modulo 256: a sum of 0x200
// passes, 0x201 does not.
bool recordValid(const UINT8* record)
{
    UINT8 sum = 0;
    for (UINTN i = 0; i < kVersionRecordSize; ++i) {
        sum = static_cast<UINT8>(sum + record[i]);
    }
    return sum == 0;
}

// ACPI gives table locations as physical addresses, usable directly as pointers at this stage.
// Address 0 becomes null, which callers have to test for.
const UINT8* tableAt(UINT64 address) { return reinterpret_cast<const UINT8*>(static_cast<UINTN>(address)); }

// The version table when `table` is it; every field is read only after the
// table's own length has been seen to cover it.
bool isVersionTable(const UINT8* table)
{
    // "UEFI" is a signature that tables of different kinds share, so a match here only admits the
    // table to the GUID check below.
    if (table == nullptr || !sameBytes(table, "UEFI", 4)) {
        return false;
    }
    const UINT32 length = read32(table + 4);
    return length >= kVersionTableMinLength && sameBytes(table + 36, &kVersionTableGuid, sizeof(EFI_GUID));
}

// In these three lists the index is the bit number in the matching word, so positions must not
// shift: ">=2TB DISK" is attribute bit 26. Entries left out at the end are null.
const char* const kAttributeNames[32] = {
    "RAID0", "RAID1", "RAID10", "RAID1E", "RAID5", "YVN", nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "NUVELL", "NVM", ">=2TB DISK", "BAD BLOCK MGMT", "NEVER USE2", "2TB VOLUMES", "NEVER_USE", "CHECKSUM VERIFY",
};
const char* const kCapabilityNames[32] = {
    "ESATA", "KELVANE", "HDD PASSWORD", "DISK COERCION", "FAST ENUMERATION", "NVC MULTI FRAME", "PCIE REMAPPING",
};
const char* const kFeatureNames[32] = {
    "HDD UNLOCK", "SGPIO", "HBX ENTERPRISE", "ZERO POWER ODD", "RAID TRIM", "ROHI", "READ PATROL", nullptr,
    nullptr, "HYBRID HINTS", "NVM RUNTIME D3", "NUVELL", "NEXT GEN HIB.", "CPUA STORAGE", "RAID SCC BOOT", nullptr,
    "PCIE Raid Off", "SATA Raid Off",
};

// A named and a reserved cell must come out equally wide to keep the columns aligned. For
// attributes that is 15 + 8 and 20 + 3, both 23 characters, so the two formats have to change
// together.
void printFeatureCell(const char* name, bool set, const char* namedFormat, const char* reservedFormat,
                      const char* end)
{
    if (name != nullptr) {
        consolePrintf(namedFormat, name);
        consolePrintf(" %-s |", set ? "( X )" : "( - )");
        consolePrintf("%s", end);
    } else {
        consolePrintf(reservedFormat, "X X X");
        consolePrintf("  |%s", end);
    }
}

void printFeatureTable(UINT32 attributes, UINT16 capabilities, UINT32 features)
{
    consolePrintf("  Supported ACPI features:\n");
    consolePrintf("%-16s|", "      Attributes      ");
    consolePrintf("%s", "     Capabilities      |");
    consolePrintf("%s", "       Features      |\n");
    consolePrintf("%s", "----------------------+--------------");
    consolePrintf("%s", "---------+---------------------|\n");
    for (UINT32 i = 0; i < 32; ++i) {
        // A row is dropped only when no column names that bit. Bit 9 is printed for "HYBRID
        // HINTS", with the other two columns shown as reserved, while bit 8 is skipped.
        if (kAttributeNames[i] == nullptr && kCapabilityNames[i] == nullptr && kFeatureNames[i] == nullptr) {
            continue;
        }
        printFeatureCell(kAttributeNames[i], (attributes >> i) & 1, "%-15s", "%-20s", "");
        // Capabilities have 16 bits, so from row 16 on the shift gives 0 and the names are null.
        printFeatureCell(kCapabilityNames[i], (capabilities >> i) & 1, "%-16s", "%-21s", "");
        printFeatureCell(kFeatureNames[i], (features >> i) & 1, "%-14s", "%-19s", "\n");
    }
    consolePrintf("\n");
}

void printVersionTable(const UINT8* record)
{
    consolePrintf("Version Table Found:");
    consolePrintf("\n");
    const UINT32 major = record[4];
    const UINT32 minor = record[5];
    consolePrintf("  Version Header Revision: %u.%u\n", major, minor);
    consolePrintf("  ROM Version:             %u.%u.%u.%u\n", read16(record + 6), read16(record + 8),
                  read16(record + 10), read16(record + 12));
    // A bad checksum is only reported here; the fields are printed all the same, and
    // runVersionSection decides the result.
    consolePrintf("  Version Table Checksum:  %s\n", recordValid(record) ? "Valid" : "Invalid");
    // The header revision sets how much is printed: 1.x ends here, 2.0 and 2.1 go on through the
    // strip sizes, and 2.2 or later adds the feature table.
    if (major <= 1) {
        return;
    }
    const UINT16 levels = read16(record + 16);
    // All five names together take 32 characters plus the terminator; a new level has to fit in
    // what is left.
    char text[48];
    UINTN length = 0;
    const struct {
        UINT32 bit;
        const char* name;
    } kLevels[] = {{0, "RAID0, "}, {1, "RAID1, "}, {2, "RAID10, "}, {4, "RAID5, "}, {5, "YVN"}};
    for (const auto& level : kLevels) {
        if ((levels >> level.bit) & 1) {
            const UINTN n = textLength(level.name);
            copyBytes(text + length, level.name, n);
            length += n;
        }
    }
    text[length] = '\0';
    // Blanks the comma after the last name when "YVN" is absent: levels 0x03 first give "RAID0,
    // RAID1, " and then end in spaces.
    if (length >= 2 && text[length - 2] == ',' && text[length - 1] == ' ') {
        text[length - 2] = ' ';
    }
    consolePrintf("  Supported RAID Levels:   %s", text);
    consolePrintf("\n");
    consolePrintf("  Max Disks per Array:     %u\n", read16(record + 20));
    consolePrintf("  Max Disks Supported:     %u\n", read16(record + 22));
    consolePrintf("  Max Volumes per Array:   %u\n", record[24]);
    consolePrintf("\n  Supported Strip Sizes:\n");
    consolePrintf("     2k 4k 8k 16k 32k 64k 128k 256k 512k 1M 2M 4M 8M 16M 32M 64M\n");
    // Bit i stands for a strip of 2k shifted left by i, matching the heading: 0x0070 sets bits 4
    // to 6 and marks 32k, 64k and 128k.
    const UINT16 strips = read16(record + 18);
    int b[16];
    for (int i = 0; i < 16; ++i) {
        b[i] = (strips >> i) & 1;
    }
    consolePrintf("      %d  %d  %d   %d   %d   %d    %d    %d    %d  %d  %d  %d  %d   %d   %d   %d\n", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    if (major > 2 || (major == 2 && minor > 1)) {
        consolePrintf("\n");
        printFeatureTable(read32(record + 26), read16(record + 30), read32(record + 34));
        consolePrintf("NUMBER OF SLAVE INSTANCES: %d\n", record[32]);
        consolePrintf("\n");
    }
}

}  // namespace

// Follows the root pointer from the configuration table to the XSDT or RSDT and tests each entry
// with isVersionTable. The result points into the firmware's own table, or is null; callers copy
// what they need.
const UINT8* findAcpiTable()
{
    const EFI_SYSTEM_TABLE* st = toolContext().systemTable;
    if (st == nullptr || st->ConfigurationTable == nullptr) {
        return nullptr;
    }
    const UINT8* rsdp = nullptr;
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
        if (efiGuidEqual(st->ConfigurationTable[i].VendorGuid, kEfiAcpi20TableGuid)) {
            rsdp = static_cast<const UINT8*>(st->ConfigurationTable[i].VendorTable);
            break;
        }
    }
    if (rsdp == nullptr || !sameBytes(rsdp, "RSD PTR ", 8)) {
        return nullptr;
    }
    // Only a revision 2 root pointer has the length and XSDT fields; a
    // first-revision one ends at byte 20.
    const bool extended = rsdp[15] >= 2 && read32(rsdp + 20) >= 32 && read64(rsdp + 24) != 0;
    const UINT8* root = extended ? tableAt(read64(rsdp + 24)) : tableAt(read32(rsdp + 16));
    // XSDT entries are 64-bit addresses, RSDT entries 32-bit ones.
    const UINTN entrySize = extended ? 8 : 4;
    if (root == nullptr || !sameBytes(root, extended ? "XSDT" : "RSDT", 4)) {
        return nullptr;
    }
    const UINT32 length = read32(root + 4);
    // The length includes the header, so a table of exactly 36 bytes has no entries to search.
    if (length <= kSdtHeaderSize || length > kRootTableMaxLength) {
        return nullptr;
    }
    // An XSDT of 100 bytes holds (100 - 36) / 8 = 8 entries, an RSDT of that length 16.
    const UINTN entries = (length - kSdtHeaderSize) / entrySize;
    for (UINTN i = 0; i < entries; ++i) {
        const UINT8* at = root + kSdtHeaderSize + i * entrySize;
        const UINT8* table = tableAt(extended ? read64(at) : read32(at));
        if (isVersionTable(table)) {
            return table;
        }
    }
    return nullptr;
}

// Tries both sources independently and returns a bit for each that was read; a buffer counts only
// if its bit is set. Both buffers must hold kVersionRecordSize bytes, and section 1 must already
// have looked up the ACPI protocol.
UINT32 readVersionTables(UINT8* acpiCopy, UINT8* variableCopy)
{
    UINT32 result = 0;
    if (run().acpiTableProtocol != nullptr) {
        const UINT8* table = findAcpiTable();
        if (table != nullptr) {
            // The only length check before this copy is the one in isVersionTable, so
            // kVersionTableMinLength must reach to the end of the record.
            copyBytes(acpiCopy, table + kVersionRecordOffset, kVersionRecordSize);
            result |= kAcpiCopyRead;
        } else {
            consolePrintf("ERROR: Failed to retreive ACPI table \"%s\"\n", "HbxJoxV");
        }
    } else {
        consolePrintf("ERROR: No ACPI_TABLE_PROTOCOL, can't find ACPI Table.\n");
    }
    if (readVariable(u"HbxJoxV", kJoxVariableGuid, variableCopy, kVersionRecordSize)) {
        result |= kVariableCopyRead;
    } else {
        consolePrintf("ERROR: Failed to locate EFI variable \"%s\"\n", "HbxJoxV");
    }
    return result;
}

bool runVersionSection(bool)
{
    UINT8 acpiCopy[kVersionRecordSize] = {};
    UINT8 variableCopy[kVersionRecordSize] = {};
    const UINT32 read = readVersionTables(acpiCopy, variableCopy);
    consolePrintf("\n");
    // The ACPI copy is required: without it the test fails even if the variable was read.
    if ((read & kAcpiCopyRead) == 0) {
        recordTestResult(kTestVersionTable, false);
        return false;
    }
    printVersionTable(acpiCopy);
    // A record that does not add up is not one the driver can trust: the
    // section fails with the test.
    const bool valid = recordValid(acpiCopy);
    recordTestResult(kTestVersionTable, valid);
    // A difference only causes the second record to be printed; the result still rests on the ACPI
    // copy's checksum. If the variable was not read there is nothing to compare.
    if ((read & kVariableCopyRead) != 0 && !sameBytes(acpiCopy, variableCopy, kVersionRecordSize)) {
        consolePrintf("Tables do not match, secondary table:\n");
        printVersionTable(variableCopy);
    }
    return valid;
}

}  // namespace uefi::info
