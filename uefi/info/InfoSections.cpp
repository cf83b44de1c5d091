// Sections 1 to 4 and 6 of the diagnostic run: services, the firmware RAID
// driver's protocols, the feature words, the table of NVMe drives outside the
// controller, and the processor, LPC and controller facts.
#include <efi/PlatformInfo.h>

#include "InfoRun.h"
#include "common/Console.h"
#include "common/RaidConfigProtocol.h"
#include "common/Text.h"
#include "common/ToolContext.h"

namespace uefi::info {

namespace {

// The values are the test numbers given to recordTestResult and printStatusLine. Number 11 is
// taken by the version table test in InfoVersion.cpp, so a new entry here needs another value.
enum TestIndex : UINT32 {
    kTestServices = 0,
    kTestAcpiProtocol = 1,
    kTestDriverProtocols = 2,
    kTestHii = 3,
    kTestControllerDetected = 4,
    kTestControllerSupported = 5,
    kTestBrandString = 6,
    kTestCpuid = 7,
    kTestLpcId = 8,
    kTestFeatures = 9,
    kTestNonJox = 10,
};

// "Valid" means only that the pointer is not null; the service itself is not called.
const char* validity(const void* service) { return service != nullptr ? "Valid" : "Invalid"; }

}  // namespace

// Fills `buffer` from a variable that must be exactly `size` bytes long. After a false return the
// buffer may already have been written, so callers use it only on true.
bool readVariable(const CHAR16* name, const EFI_GUID& guid, void* buffer, UINTN size)
{
    EFI_RUNTIME_SERVICES* rt = toolContext().runtimeServices;
    if (rt == nullptr || rt->GetVariable == nullptr) {
        return false;
    }
    // GetVariable takes the buffer's capacity in `got` and puts the variable's real size there. A
    // longer variable comes back as an error, a shorter one shows up as a smaller `got`.
    UINTN got = size;
    UINT32 attributes = 0;
    // A variable of another size is not the record the run knows: a shorter
    // one would leave part of the buffer stale, a longer one does not fit.
    return !efiIsError(rt->GetVariable(name, &guid, &attributes, &got, buffer)) && got == size;
}

// ---- Section 1 -----------------------------------------------------------------------

bool runServicesSection(bool)
{
    ToolContext& ctx = toolContext();
    EFI_BOOT_SERVICES* bs = ctx.bootServices;
    // Without boot services there is no table to list, so the services test fails at once and the
    // ACPI lookup below is skipped by its own null check.
    if (bs == nullptr) {
        recordTestResult(kTestServices, false);
    } else {
        struct Service {
            const char* name;
            const void* entry;
        };
        const Service boot[] = {
            {"LocateHandleBuffer", reinterpret_cast<const void*>(bs->LocateHandleBuffer)},
            {"OpenProtocol", reinterpret_cast<const void*>(bs->OpenProtocol)},
            {"CloseProtocol", reinterpret_cast<const void*>(bs->CloseProtocol)},
            {"WaitForEvent", reinterpret_cast<const void*>(bs->WaitForEvent)},
            {"HandleProtocol", reinterpret_cast<const void*>(bs->HandleProtocol)},
            {"FreePool", reinterpret_cast<const void*>(bs->FreePool)},
            {"AllocatePages", reinterpret_cast<const void*>(bs->AllocatePages)},
            {"AllocatePool", reinterpret_cast<const void*>(bs->AllocatePool)},
            {"InstallMultipleProtocolInterfaces", bs->InstallMultipleProtocolInterfaces},
            {"UninstallMultipleProtocolInterfaces", bs->UninstallMultipleProtocolInterfaces},
            {"Stall", reinterpret_cast<const void*>(bs->Stall)},
        };
        EFI_RUNTIME_SERVICES* rt = ctx.runtimeServices;
        // With no runtime services table each row gets a null entry, so the rows still print as
        // "Invalid" and the test fails without the table being dereferenced.
        const Service runtime[] = {
            {"SetVariable", rt != nullptr ? reinterpret_cast<const void*>(rt->SetVariable) : nullptr},
            {"GetVariable", rt != nullptr ? reinterpret_cast<const void*>(rt->GetVariable) : nullptr},
            {"GetTime", rt != nullptr ? rt->GetTime : nullptr},
        };
        bool all = true;
        printSubHeading("Efi Boot Services");
        for (const Service& service : boot) {
            printDetail(service.name, "%s", validity(service.entry));
            // The flag is accumulated rather than ending the loop, so one missing service fails
            // the test while the rest of the list is still printed.
            all = all && service.entry != nullptr;
        }
        printSubHeading("Efi Runtime Services");
        for (const Service& service : runtime) {
            printDetail(service.name, "%s", validity(service.entry));
            all = all && service.entry != nullptr;
        }
        recordTestResult(kTestServices, all);
    }

    void* acpi = nullptr;
    // The chain stops at the first missing piece, so LocateProtocol is called only when both the
    // table and its entry exist. A success that leaves a null interface counts as not located.
    const bool located = bs != nullptr && bs->LocateProtocol != nullptr &&
                         !efiIsError(bs->LocateProtocol(&kEfiAcpiTableProtocolGuid, nullptr, &acpi)) &&
                         acpi != nullptr;
    // readVersionTables looks for the ACPI table only when this is not null. Sections 3 and 5 both
    // go through it, so this section has to run before them.
    run().acpiTableProtocol = located ? acpi : nullptr;
    recordTestResult(kTestAcpiProtocol, located);
    // The failure count belongs to the whole run, so a failure counted before this section started
    // also makes it return false.
    return bs != nullptr && run().failures == 0;
}

// ---- Section 2 -----------------------------------------------------------------------

namespace {

// TEST_PROTOCOL only asks whether the protocol is installed: no interface is handed back and
// nothing has to be closed afterwards. Boot services must be present, as this helper does not
// check for them.
bool handleHas(EFI_HANDLE handle, const EFI_GUID& guid)
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    return !efiIsError(
        bs->OpenProtocol(handle, &guid, nullptr, toolContext().imageHandle, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
}

// The protocol's interface on `handle` for as long as the caller needs it;
// null when absent.
void* openOn(EFI_HANDLE handle, const EFI_GUID& guid)
{
    // The open is made in this image's name with no controller handle. closeOn passes the same
    // values, which is how the firmware matches the close to the open.
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    void* interface = nullptr;
    if (efiIsError(bs->OpenProtocol(handle, &guid, &interface, toolContext().imageHandle, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
        return nullptr;
    }
    return interface;
}

// Ends what openOn began; call it only after a successful open and after the last use of the
// interface.
void closeOn(EFI_HANDLE handle, const EFI_GUID& guid)
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    bs->CloseProtocol(handle, &guid, toolContext().imageHandle, nullptr);
}

// The count of 4 takes in the terminator of "JOX", so the name has to be exactly that; a longer
// name such as "JOXA" does not match.
bool isJoxInstance(const RaidConfigProtocol* instance)
{
    return instance != nullptr && instance->controllerName != nullptr &&
           textCompareN(instance->controllerName, "JOX", 4) == 0;
}

// Either protocol may be absent: the line is then printed with "Unknown", and neither case affects
// a test result.
void printDriverIdentity(EFI_HANDLE handle)
{
    // Room for 80 characters and a terminator. The preset text stays unless the driver really
    // supplies a name.
    char name[81] = "Unknown";
    auto* names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(openOn(handle, kEfiComponentName2ProtocolGuid));
    if (names != nullptr) {
        CHAR16* wide = nullptr;
        if (names->GetDriverName != nullptr && !efiIsError(names->GetDriverName(names, "eng", &wide)) &&
            wide != nullptr) {
            UINTN i = 0;
            for (; i < 80 && wide[i] != 0; ++i) {
                const CHAR16 c = wide[i];
                // The console text is narrow, so anything outside printable ASCII becomes a
                // question mark: 0x41 is kept as 'A', while 0x00E9 turns into '?'.
                name[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
            }
            name[i] = '\0';
        }
        // The close is due whether or not a name was obtained; by now the text has been copied
        // into `name`.
        closeOn(handle, kEfiComponentName2ProtocolGuid);
    }
    printDetail("EFI Driver Name", "%s", name);

    auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(openOn(handle, kEfiDriverBindingProtocolGuid));
    if (binding != nullptr) {
        printDetail("EFI Driver Version", "0x%x", binding->Version);
        // The version is read through the interface, so the close comes after the print.
        closeOn(handle, kEfiDriverBindingProtocolGuid);
    } else {
        printDetail("EFI Driver Version", "%s", "Unknown");
    }
}

// The driver's protocols; returns whether the five the driver must have are
// there, and ANDs the two HII ones into the run's flag.
bool checkDriverProtocols(EFI_HANDLE handle)
{
    struct Row {
        const char* label;
        const EFI_GUID* guid;
        // Marks a protocol whose absence prints WARN and counts against the HII test instead of
        // against this function's result.
        bool hii;
    };
    const Row rows[] = {
        {"Driver Binding Protocol", &kEfiDriverBindingProtocolGuid, false},
        {"Component Name Protocol", &kEfiComponentNameProtocolGuid, false},
        {"Component Name 2 Protocol", &kEfiComponentName2ProtocolGuid, false},
        {"Driver Supported EFI Version Protocol", &kEfiDriverSupportedEfiVersionProtocolGuid, false},
        {"RAID Config Protocol", &kRaidConfigProtocolGuid, false},
        {"Device Path Protocol", &kEfiDevicePathProtocolGuid, true},
        {"Config Access Protocol", &kEfiHiiConfigAccessProtocolGuid, true},
    };
    bool driver = true;
    for (const Row& row : rows) {
        const bool present = handleHas(handle, row.guid[0]);
        printDetail(row.label, "%s", present ? "PASS" : (row.hii ? "WARN" : "FAIL"));
        if (row.hii) {
            // This can only clear the flag, so it must be true on entry for the HII test to pass,
            // and a protocol missing from one instance is not made good by a later one.
            run().hiiResult = run().hiiResult && present;
        } else {
            driver = driver && present;
        }
    }
    return driver;
}

// Every controller function must carry the pass-through protocol; the one
// that does becomes the run's controller handle.
bool checkPassThrough(const char* label, const EFI_GUID& guid)
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    // Controller functions are recognised by their PCI IDs, so the search starts from every handle
    // that has PCI I/O and filters from there.
    if (efiIsError(bs->LocateHandleBuffer(ByProtocol, &kEfiPciIoProtocolGuid, nullptr, &count, &handles)) ||
        handles == nullptr) {
        return false;
    }
    bool any = false;
    bool all = true;
    for (UINTN i = 0; i < count; ++i) {
        void* interface = nullptr;
        if (efiIsError(bs->HandleProtocol(handles[i], &kEfiPciIoProtocolGuid, &interface))) {
            continue;
        }
        UINT16 vendorId = 0;
        UINT16 deviceId = 0;
        if (!readPciIds(static_cast<EFI_PCI_IO_PROTOCOL*>(interface), &vendorId, &deviceId) ||
            !isControllerId(vendorId, deviceId)) {
            // Other PCI devices, and those whose IDs cannot be read, are left out and influence
            // neither flag.
            continue;
        }
        any = true;
        const bool present = handleHas(handles[i], guid);
        printDetail(label, "%s", present ? "PASS" : "FAIL");
        if (present) {
            // The last matching function wins. runDriverSection calls this for ATA and then for
            // NVMe, so a handle found by the second call replaces the one from the first.
            run().controllerHandle = handles[i];
        } else {
            all = false;
        }
    }
    poolFree(handles);
    // Finding no controller function is a failure too. With two functions of which one has the
    // protocol, `any` is true and `all` is false, so the result is false although the controller
    // handle has been set.
    return any && all;
}

}  // namespace

bool runDriverSection(bool)
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    if (efiIsError(bs->LocateHandleBuffer(ByProtocol, &kRaidConfigProtocolGuid, nullptr, &count, &handles)) ||
        handles == nullptr || count == 0) {
        poolFree(handles);
        consolePrintf("ERROR: Failed to locate any handle with required RAID config protocol.\n");
        return false;
    }
    // Stays false when no instance is named "JOX", so handles with only foreign RAID config
    // protocols fail the driver test.
    bool driver = false;
    for (UINTN i = 0; i < count; ++i) {
        auto* instance = static_cast<RaidConfigProtocol*>(openOn(handles[i], kRaidConfigProtocolGuid));
        // A failed open ends the section here, before the driver and HII tests are recorded.
        if (instance == nullptr) {
            poolFree(handles);
            consolePrintf("ERROR: Failed to open required protocol: RAID config Protocol.\n");
            return false;
        }
        if (isJoxInstance(instance)) {
            // Only the first matching instance becomes the driver handle and decides the driver
            // result; later ones are printed and can still clear the HII flag. The handle must be
            // null on entry, otherwise no instance counts as the first.
            const bool first = run().driverHandle == nullptr;
            if (first) {
                run().driverHandle = handles[i];
            }
            printDriverIdentity(handles[i]);
            consolePrintf("\nProtocols Supported:\n");
            const bool complete = checkDriverProtocols(handles[i]);
            if (first) {
                driver = complete;
            }
        }
        // Every opened instance is closed, including those that did not match, and only after its
        // name has been looked at.
        closeOn(handles[i], kRaidConfigProtocolGuid);
    }
    poolFree(handles);

    // Both checks run before their results are combined; joined directly with &&, a failed ATA
    // check would suppress the NVMe lines and its handle update.
    const bool ata = checkPassThrough("ATA Pass Thru Protocol", kEfiAtaPassThruProtocolGuid);
    const bool nvme = checkPassThrough("NVM Express Pass Thru Protocol", kEfiNvmExpressPassThruProtocolGuid);
    recordTestResult(kTestDriverProtocols, driver && ata && nvme);
    // Recorded after the loop because each instance may clear the flag. The HII result gets its
    // own test and does not enter the section's return value.
    recordTestResult(kTestHii, run().hiiResult);
    return driver && ata && nvme;
}

// ---- Section 3 -----------------------------------------------------------------------

namespace {

// The index is the bit number in all three words of the startup table, so an entry must not be
// moved: "NVM" at index 9 is bit 9. Null entries have no row.
const char* const kStartupFeatureNames[32] = {
    "RAID0", "RAID1", "RAID5", "RAID10", "YVN", "OROM UI/BANNER", "HDDUNLOCK", "LED LOCATE",
    "YVN on ESATA", "NVM", "DELAYBIT0", "DELAYBIT1", nullptr, "NUVELL", "HIBFILE CACH.", nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "PV RELEASE",
};

// Takes one bit of `word` and puts it at another position: bit(0x10, 4, 2) gives 0x4.
UINT32 bit(UINT32 word, UINT32 from, UINT32 to) { return ((word >> from) & 1u) << to; }

// Builds the value from little-endian bytes, so the address needs no alignment; the bytes 78 56 34
// 12 give 0x12345678. The cast keeps the top byte from being shifted into the sign bit of an int.
UINT32 read32(const UINT8* at) { return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<UINT32>(at[3]) << 24); }
UINT16 read16(const UINT8* at) { return static_cast<UINT16>(at[0] | (at[1] << 8)); }

}  // namespace

bool runFeatureSection(bool)
{
    UINT8 features[8] = {};
    UINT32 bcfs = 0;
    if (readVariable(u"TavixHbxFeatures", kFeatureVariableGuid, features, sizeof(features))) {
        // The BCFS column comes from the second four bytes of the variable; the first four are not
        // used here.
        bcfs = read32(features + 4);
    } else {
        consolePrintf("ERROR: Failed to locate \"%s\" EFI variable\n", "TavixHbxFeatures");
    }
    UINT8 dcfsBytes[4] = {};
    UINT32 dcfs = 0;
    // The two variables are independent: when one cannot be read its word stays zero, its column
    // shows only dashes, and the other is still used.
    if (readVariable(u"HbxJoxD", kJoxVariableGuid, dcfsBytes, sizeof(dcfsBytes))) {
        dcfs = read32(dcfsBytes);
    } else {
        consolePrintf("ERROR: Failed to locate \"%s\" EFI variable\n", "HbxJoxD");
    }
    UINT8 acpiCopy[kVersionRecordSize] = {};
    UINT8 variableCopy[kVersionRecordSize] = {};
    UINT32 verTable = 0;
    // readVersionTables fills both buffers and prints its own errors, but only the ACPI copy feeds
    // the VerTable column. Without it that column stays empty.
    if ((readVersionTables(acpiCopy, variableCopy) & kAcpiCopyRead) != 0) {
        const UINT32 attributes = read32(acpiCopy + 26);
        const UINT16 capabilities = read16(acpiCopy + 30);
        const UINT32 feature = read32(acpiCopy + 34);
        // The record numbers its RAID levels differently from the startup table, so the bits are
        // moved. Attribute 0x10, RAID5 in the record, becomes bit 2, and RAID10 goes from bit 2 to
        // bit 3.
        verTable = bit(attributes, 0, 0) | bit(attributes, 1, 1) | bit(attributes, 4, 2) | bit(attributes, 2, 3) |
                   bit(attributes, 5, 4) | bit(capabilities, 0, 5) | bit(feature, 11, 6) | (1u << 14);
    }
    // Only the two variables decide the test; a version table alone does not count. If both words
    // are zero the test fails and the table is left out, yet the section returns true.
    const bool enabled = dcfs != 0 || bcfs != 0;
    recordTestResult(kTestFeatures, enabled);
    if (!enabled) {
        return true;
    }
    consolePrintf("\n");
    consolePrintf("%-15s|%s%s%s", "Feature", " DCFS |", " BCFS |", " VerTable |\n");
    for (UINT32 i = 0; i < 32; ++i) {
        if (kStartupFeatureNames[i] == nullptr) {
            continue;
        }
        consolePrintf("%-15s|", kStartupFeatureNames[i]);
        consolePrintf("  %-s   |", (dcfs >> i) & 1 ? "X" : "-");
        consolePrintf("  %-s   |", (bcfs >> i) & 1 ? "X" : "-");
        consolePrintf("    %-s     |\n", (verTable >> i) & 1 ? "X" : "-");
    }
    return true;
}

// ---- Section 4 -----------------------------------------------------------------------

bool runNonJoxSection(bool)
{
    UINT8* table = static_cast<UINT8*>(poolAllocate(kNonJoxTableSize + 1));
    EFI_RUNTIME_SERVICES* rt = toolContext().runtimeServices;
    // In: the room offered to GetVariable. Out: the bytes it stored, which is what the entry count
    // is worked out from.
    UINTN size = kNonJoxTableSize;
    UINT32 attributes = 0;
    if (table != nullptr) {
        fillBytes(table, 0, kNonJoxTableSize + 1);
    }
    // An allocation failure, a missing service, a read error and a size too small for the
    // four-byte revision all end in the same "NOT FOUND" line. The order matters, as each test
    // guards the ones after it.
    if (table == nullptr || rt == nullptr || rt->GetVariable == nullptr ||
        efiIsError(rt->GetVariable(u"TavixNonJoxNvmeInfo", &kNonJoxNvmeVariableGuid, &attributes, &size, table)) ||
        size < 4 || size > kNonJoxTableSize) {
        poolFree(table);
        printStatusLine(kTestNonJox, "%s", "NOT FOUND");
        return false;
    }
    printDetail("Non JOX NVMe info table revisionId", "0x%x", read32(table));
    // Only entries the variable holds in full are shown.
    const UINTN entries = (size - 4) / kNonJoxEntrySize;
    // The division drops an incomplete last entry, and a variable of just 4 bytes gives no
    // entries. kNonJoxMaxEntries caps the walk separately.
    for (UINTN i = 0; i < entries && i < kNonJoxMaxEntries; ++i) {
        const UINT8* entry = table + 4 + i * kNonJoxEntrySize;
        const UINT32 rootPort = read32(entry);
        // A zero root port marks the end of the list, so entries behind it are not shown.
        if (rootPort == 0) {
            break;
        }
        char serial[22];
        // The serial number fills bytes 4 to 24 of the entry and may use all 21 of them, so the
        // terminator is added in the local copy.
        copyBytes(serial, entry + 4, 21);
        serial[21] = '\0';
        for (UINTN c = 0; serial[c] != '\0'; ++c) {
            // Bytes from 0x80 up are replaced whichever way char is signed: as negative values
            // they fall below 0x20, as positive ones they lie above 0x7E.
            if (serial[c] < 0x20 || serial[c] > 0x7E) {
                serial[c] = '?';
            }
        }
        printDetail("Root Port device ID", "0x%x", rootPort);
        printDetail("Non JOX NVMe serial number", "%s", serial);
    }
    poolFree(table);
    return true;
}

// ---- Section 6 -----------------------------------------------------------------------

namespace {

// Results are stored in the order EAX, EBX, ECX, EDX, which readBrandString relies on. ECX is set
// to 0 so that leaves with subleaves answer for the first one.
void cpuid(UINT32 leaf, UINT32 regs[4])
{
    asm volatile("cpuid" : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3]) : "a"(leaf), "c"(0));
}

// The processor's brand string without its leading spaces; empty when the
// processor has none.
void readBrandString(char brand[49])
{
    fillBytes(brand, 0, 49);
    UINT32 regs[4];
    cpuid(0x80000000u, regs);
    // Leaf 0x80000000 reports the highest extended leaf. The text needs 0x80000002 to 0x80000004,
    // so a lower answer leaves the zero-filled string empty.
    if (regs[0] < 0x80000004u) {
        return;
    }
    char raw[49] = {};
    for (UINT32 i = 0; i < 3; ++i) {
        cpuid(0x80000002u + i, regs);
        // Each leaf yields 16 characters, already in text order when the four registers are stored
        // one after another; leaf 0x80000003 fills bytes 16 to 31.
        copyBytes(raw + 16 * i, regs, 16);
    }
    copyBytes(brand, trimLeadingSpaces(raw), 48);
    brand[48] = '\0';
}

// Looks for an upper-case "SOC" within the first 16 characters, so the last start tried is index
// 13. The terminator checks run in order, which keeps the scan from reading beyond a shorter name.
bool containsSoc(const char* name)
{
    for (UINTN i = 0; i + 3 <= 16 && name[i] != '\0' && name[i + 1] != '\0' && name[i + 2] != '\0'; ++i) {
        if (name[i] == 'S' && name[i + 1] == 'O' && name[i + 2] == 'C') {
            return true;
        }
    }
    return false;
}

// Takes the device ID from the first platform info instance whose name contains "SOC". Zero stands
// for no such instance, and the section then prints 0x0.
UINT16 readLpcId()
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    if (efiIsError(bs->LocateHandleBuffer(ByProtocol, &kPlatformInfoProtocolGuid, nullptr, &count, &handles)) ||
        handles == nullptr) {
        return 0;
    }
    UINT16 id = 0;
    for (UINTN i = 0; i < count; ++i) {
        void* interface = nullptr;
        if (efiIsError(bs->HandleProtocol(handles[i], &kPlatformInfoProtocolGuid, &interface)) ||
            interface == nullptr) {
            continue;
        }
        auto* info = static_cast<PLATFORM_INFO_PROTOCOL*>(interface);
        const CHAR8* name = info->GetName != nullptr ? info->GetName(info) : nullptr;
        if (name != nullptr && containsSoc(name)) {
            id = info->DeviceId;
            break;
        }
    }
    poolFree(handles);
    return id;
}

}  // namespace

bool runControllerSection(bool)
{
    char brand[49];
    readBrandString(brand);
    UINT32 regs[4];
    // Leaf 1 returns the processor signature, with its family, model and stepping, in EAX.
    cpuid(1, regs);
    const UINT32 signature = regs[0];
    const UINT16 lpcId = readLpcId();

    // The controller is looked for at one fixed PCI address. If nothing is there, the section ends
    // before the processor and LPC values gathered above are printed.
    EFI_PCI_IO_PROTOCOL* io = findPciIoAt(kControllerBus, kControllerDevice, kControllerFunction);
    if (io == nullptr) {
        recordTestResult(kTestControllerDetected, false);
        consolePrintf("Tavix JOX controller not found, exiting...\n");
        return false;
    }
    recordTestResult(kTestControllerDetected, true);
    UINT16 vendorId = 0;
    UINT16 deviceId = 0;
    // Unreadable IDs count as unsupported. An unsupported device fails this test only: the
    // remaining lines are printed and the section still returns true.
    recordTestResult(kTestControllerSupported, readPciIds(io, &vendorId, &deviceId) && isControllerId(vendorId, deviceId));
    printStatusLine(kTestBrandString, "%s", brand);
    printStatusLine(kTestCpuid, "0x%x", signature);
    printStatusLine(kTestLpcId, "0x%x", lpcId);
    return true;
}

}  // namespace uefi::info
