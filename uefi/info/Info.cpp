/*
 * Prints a numbered diagnostic report about the platform and turns its outcome into an exit code.
 * infoEntry hands g_tool to the shared shell entry, and g_tool names infoMain, which resets the
 * run state, parses the options and walks kSections in order. The print helpers serve the section
 * functions: recordTestResult and printStatusLine find their row in g_tests, and the counts live
 * in the shared g_run. The first section runs before the controller is looked up; the later ones
 * start once it is found and its memory decoding and bus mastering are on, and infoMain then puts
 * the saved attributes back.
 */
#include "Info.h"

#include <efi/PlatformInfo.h>
#include <stdarg.h>

#include "common/Console.h"
#include "common/Options.h"
#include "common/RaidConfigProtocol.h"
#include "common/ShellEntry.h"
#include "common/Text.h"
#include "InfoRun.h"

namespace uefi::info {

namespace {

// ---- Tables ----------------------------------------------------------------------

OptionEntry g_options[] = {
    {"?", "[/?]", "Display Help", 0, 0, nullptr},
    {"nonJox", "[/nonJox]", "Display info for non JOX devices", 0, 0, nullptr},
    {"extended", "[/extended]", "Display extended info for JOX devices", 0, 0, nullptr},
};

// The option count is computed from g_options, so a row added there needs no second edit here.
const ToolDescription g_tool = {
    infoMain, g_options, sizeof(g_options) / sizeof(g_options[0]),
    "Tavix(R) JOX Platform Diagnostic Utility\n"
    "Reports what the platform firmware offers the JOX storage stack; changes nothing.",
    "HbxJoxInfo.efi"};

// The words a test line shows for one severity; TestRow::severity is the index of the row.
struct SeverityRow {
    const char* name;
    const char* passText;
    const char* failText;
};

// The position is the meaning: recordTestResult leaves row 0 out of the result counts, counts a
// failed row 1 as a warning and a failed row 2 to 4 as a failure. Reordering the rows changes the
// exit code as well as the text.
const SeverityRow kSeverities[] = {
    {"Status Only", "ENABLED", "DISABLED"},
    {"Warning", "PASS", "WARN"},
    {"Low", "PASS", "FAIL"},
    {"Medium", "PASS", "FAIL"},
    {"High", "PASS", "FAIL"},
};

// Callers address a test by its position here, as InfoDevices.cpp does with index 12 for the raw
// PCI data, so inserting or moving a row means changing those constants too. The zero in the
// second column is a placeholder that numberTests fills in. Rows of one section have to stay
// together, but the sections themselves need not be in ascending order.
TestRow g_tests[kTestCount] = {
    {1, 0, "UEFI Services", 4},
    {1, 0, "ACPI Table Protocol", 4},
    {2, 0, "EFI Driver Protocols", 4},
    {2, 0, "EFI Driver Protocols for HII", 1},
    {6, 0, "Tavix(R) JOX Controller Detected", 4},
    {6, 0, "Tavix(R) JOX Controller Supported", 4},
    {6, 0, "CPU Brand String", 4},
    {6, 0, "CPUID", 4},
    {6, 0, "LPC ID", 4},
    {3, 0, "OCF and BCFS Features", 0},
    {4, 0, "Non JOX NVMe Table", 0},
    {5, 0, "Version Table (ACPI Table and Variable)", 4},
    {7, 0, "PCI Config Space RAW data", 4},
    {7, 0, "JOX Configuration Base Address (10h)", 4},
    {7, 0, "JOX Configuration Base Address Size", 4},
    {7, 0, "JOX Memory Base Address 1", 4},
    {7, 0, "JOX Memory Base Address 2", 4},
    {7, 0, "JOX Memory Bar1 Size Register", 4},
    {7, 0, "JOX Memory Bar2 Size Register", 4},
    {7, 0, "VM Configuration Register", 4},
    {7, 0, "VM Device Assignment Register", 4},
    {7, 0, "VM Function 0 Assignment Register", 2},
    {7, 0, "VM Function 1 Assignment Register", 2},
    {7, 0, "VM Function 2 Assignment Register", 2},
    {7, 0, "VM Function 3 Assignment Register", 2},
    {7, 0, "VM Function 4 Assignment Register", 2},
    {7, 0, "VM Function 5 Assignment Register", 2},
    {7, 0, "VM Function 6 Assignment Register", 2},
    {7, 0, "VM Function 7 Assignment Register", 2},
    {7, 0, "Bus Range Root BUS 0 Register", 2},
    {7, 0, "Bus Range Root BUS 1 Register", 2},
    {7, 0, "MEMBAR1 Offset Root Bus 1 Register", 2},
    {7, 0, "MEMBAR2 Offset Root Bus 1 Register", 2},
    {7, 0, "FN0 Assign Root Bus 1 Offset Register", 2},
    {7, 0, "FN1 Assign Root Bus 1 Offset Register", 2},
    {7, 0, "FN2 Assign Root Bus 1 Offset Register", 2},
    {7, 0, "FN3 Assign Root Bus 1 Offset Register", 2},
    {7, 0, "FN4 Assign Root Bus 1 Offset Register", 2},
    {7, 0, "FN5 Assign Root Bus 1 Offset Register", 2},
    {7, 0, "FN6 Assign Root Bus 1 Offset Register", 2},
    {7, 0, "FN7 Assign Root Bus 1 Offset Register", 2},
    {9, 0, "Mapped device information", 0},
    {10, 0, "HMB supported device information", 0},
};

// One vendor and device pair that counts as the controller.
struct ControllerId {
    UINT16 vendorId;
    UINT16 deviceId;
};

// The 0xFFFF row ends the list, so further ids go before it.
const ControllerId kControllerIds[] = {
    {kControllerVendorId, kControllerDeviceId},
    {0xFFFF, 0xFFFF},
};

// Sections whose checks this build carries, in run order.
struct SectionRow {
    // Printed in the section header; it matches the section column of g_tests so that header and
    // test lines agree.
    UINT32 number;
    const char* title;
    // A false result fails the whole run but does not stop the sections after it.
    bool (*run)(bool extended);
    bool enabled;
};

// Row 0 is started by index, ahead of the controller lookup, so it has to be a section that works
// without controllerPciIo.
const SectionRow kSections[] = {
    {1, "System-Provided Protocols and Tables", runServicesSection, true},
    {2, "Driver-Provided Protocols and Tables", runDriverSection, true},
    {3, "OCF and BCFS Feature Tests", runFeatureSection, true},
    {4, "Non JOX NVMe Table Tests", runNonJoxSection, true},
    {5, "Version Table Tests", runVersionSection, true},
    {6, "Tavix(R) JOX Controller Info Tests", runControllerSection, true},
    {7, "Tavix(R) JOX Controller Configuration Tests", controllerConfigurationTests, true},
    {8, "Exported Logical Devices", exportedLogicalDevices, true},
    {9, "Mapped Devices Information", mappedDevices, true},
    {10, "Host Memory Buffer (HMB) Supported Devices", hmbTests, true},
};

// Reset at the start of infoMain and reached from the other files through run().
RunState g_run;

// Numbers the tests within their section by counting up while the section stays the same. The
// first rows have sections 1, 1, 2, 2, 6 and so get the numbers 1, 2, 1, 2, 1.
void numberTests()
{
    UINT32 previous = 0;
    UINT8 number = 0;
    for (TestRow& test : g_tests) {
        // A section split into two blocks would start again at 1 and show the same number twice.
        number = test.section == previous ? static_cast<UINT8>(number + 1) : 1;
        test.number = number;
        previous = test.section;
    }
}

// Pads so that label and value together take 70 columns, as the report's
// columns line up.
void printPadded(const char* label, const char* value)
{
    // Signed, because a long label and value can exceed 70 together; the gap is then negative and
    // no space is added, where an unsigned difference would wrap to a huge count. For "CPUID" and
    // "PASS" it is 70 - 5 - 4 = 61.
    const INT64 gap = 70 - static_cast<INT64>(textLength(label)) - static_cast<INT64>(textLength(value));
    // Holds the largest padding of 70 spaces and its terminator.
    char spaces[72];
    INT64 n = 0;
    for (; n < gap && n < 70; ++n) {
        spaces[n] = ' ';
    }
    spaces[n] = '\0';
    consolePrintf("%s%s\n", spaces, value);
}

}  // namespace

RunState& run() { return g_run; }
// The index is not checked; it has to be below kTestCount.
const TestRow& test(UINT32 index) { return g_tests[index]; }

const ToolDescription& infoTool() { return g_tool; }

EFI_STATUS EFIAPI infoEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable)
{
    return shellEntry(imageHandle, systemTable, g_tool);
}

// Stops at the end marker before comparing, so the ids 0xFFFF/0xFFFF, which an absent function
// reads as, do not match.
bool isControllerId(UINT16 vendorId, UINT16 deviceId)
{
    for (const ControllerId& id : kControllerIds) {
        if (id.vendorId == 0xFFFF) {
            break;
        }
        if (id.vendorId == vendorId && id.deviceId == deviceId) {
            return true;
        }
    }
    return false;
}

// Needs numberTests to have run, or the number shows as 0. Index 1 gives "1.2" followed by "ACPI
// Table Protocol:" and the padded value.
void printTestLine(UINT32 index, const char* value)
{
    const TestRow& row = g_tests[index];
    consolePrintf(" %2d.%-2d %s:", row.section, row.number, row.name);
    printPadded(row.name, value);
}

// Shows a value on a numbered test line without touching any count; a test that should count goes
// through recordTestResult.
void printStatusLine(UINT32 index, const char* format, ...)
{
    char value[81];
    va_list args;
    va_start(args, format);
    formatStringV(value, sizeof(value), format, args);
    va_end(args);
    printTestLine(index, value);
}

// The seven spaces equal the width of the number prefix in printTestLine, so labels start in the
// same column as test names.
void printDetail(const char* label, const char* format, ...)
{
    char value[81];
    va_list args;
    va_start(args, format);
    formatStringV(value, sizeof(value), format, args);
    va_end(args);
    consolePrintf("       %s:", label);
    printPadded(label, value);
}

// Counts the test, picks the severity's word and appends the detail in brackets when there is one.
void recordTestResult(UINT32 index, bool passed, const char* detail)
{
    const TestRow& row = g_tests[index];
    const SeverityRow& severity = kSeverities[row.severity];
    RunState& state = g_run;
    ++state.tests;
    const char* text = passed ? severity.passText : severity.failText;
    char value[81];
    if (detail != nullptr) {
        formatString(value, sizeof(value), "%s [%s]", text, detail);
    } else {
        formatString(value, sizeof(value), "%s", text);
    }
    printTestLine(index, value);
    // A status-only row has raised the test count but no other, so the total can be larger than
    // successes, warnings and failures together.
    if (row.severity == 0) {
        return;
    }
    if (passed) {
        ++state.successes;
    } else if (row.severity == 1) {
        ++state.warnings;
    } else {
        ++state.failures;
    }
}

void printSectionHeader(UINT32 number, const char* title) { consolePrintf("\n%2d. %s\n", number, title); }

void printSubHeading(const char* text) { consolePrintf("\n%s\n", text); }

void printTotals()
{
    const RunState& state = g_run;
    consolePrintf("\n\nNumber of successes: %ld, Number of warnings: %ld, Number of failures: %ld\nTotal tests: %ld\n",
                  state.successes, state.warnings, state.failures, state.tests);
}

// Reads two 16-bit words from offset 0, the vendor id and then the device id. A null pciIo is
// accepted, so the result of pciIoOf can be passed on unchecked; on failure the outputs stay as
// they were.
bool readPciIds(EFI_PCI_IO_PROTOCOL* pciIo, UINT16* vendorId, UINT16* deviceId)
{
    UINT16 ids[2] = {0xFFFF, 0xFFFF};
    if (pciIo == nullptr || pciIo->Pci.Read == nullptr ||
        efiIsError(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint16, 0, 2, ids))) {
        return false;
    }
    *vendorId = ids[0];
    *deviceId = ids[1];
    return true;
}

namespace {

// The handles with PCI I/O; the caller frees the buffer.
bool pciHandles(EFI_HANDLE** handles, UINTN* count)
{
    // Both outputs are cleared first, so a caller sees no stale list when the lookup fails.
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    *handles = nullptr;
    *count = 0;
    return bs != nullptr && bs->LocateHandleBuffer != nullptr &&
           !efiIsError(bs->LocateHandleBuffer(ByProtocol, &kEfiPciIoProtocolGuid, nullptr, count, handles)) &&
           *handles != nullptr;
}

// Uses the boot services without a null check and therefore relies on pciHandles having succeeded
// before.
EFI_PCI_IO_PROTOCOL* pciIoOf(EFI_HANDLE handle)
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    void* interface = nullptr;
    if (bs->HandleProtocol == nullptr ||
        efiIsError(bs->HandleProtocol(handle, &kEfiPciIoProtocolGuid, &interface))) {
        return nullptr;
    }
    return static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
}

}  // namespace

// Returns the first handle whose ids match, and writes *pciIo just in that case.
EFI_HANDLE findControllerHandle(EFI_PCI_IO_PROTOCOL** pciIo)
{
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    if (!pciHandles(&handles, &count)) {
        return nullptr;
    }
    EFI_HANDLE found = nullptr;
    for (UINTN i = 0; i < count && found == nullptr; ++i) {
        EFI_PCI_IO_PROTOCOL* io = pciIoOf(handles[i]);
        UINT16 vendorId = 0;
        UINT16 deviceId = 0;
        if (readPciIds(io, &vendorId, &deviceId) && isControllerId(vendorId, deviceId)) {
            found = handles[i];
            if (pciIo != nullptr) {
                *pciIo = io;
            }
        }
    }
    // Frees the list alone; the handle taken from it stays valid.
    poolFree(handles);
    return found;
}

EFI_PCI_IO_PROTOCOL* findControllerPciIo()
{
    EFI_PCI_IO_PROTOCOL* io = nullptr;
    return findControllerHandle(&io) != nullptr ? io : nullptr;
}

// Compares bus, device and function but not the segment, so the first handle with the three
// numbers is returned.
EFI_PCI_IO_PROTOCOL* findPciIoAt(UINTN bus, UINTN device, UINTN function)
{
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    if (!pciHandles(&handles, &count)) {
        return nullptr;
    }
    EFI_PCI_IO_PROTOCOL* found = nullptr;
    for (UINTN i = 0; i < count && found == nullptr; ++i) {
        EFI_PCI_IO_PROTOCOL* io = pciIoOf(handles[i]);
        UINTN segment = 0;
        UINTN b = 0;
        UINTN d = 0;
        UINTN f = 0;
        if (io != nullptr && io->GetLocation != nullptr && !efiIsError(io->GetLocation(io, &segment, &b, &d, &f)) &&
            b == bus && d == device && f == function) {
            found = io;
        }
    }
    poolFree(handles);
    return found;
}

int infoMain(int argc, char** argv)
{
    g_run = RunState{};
    numberTests();
    // The table outlives a run where the image stays loaded (a host test
    // runs the tool many times): what the last command line gave is gone.
    for (OptionEntry& option : g_options) {
        // Clears just the given bit, which keeps any other flag of the row. This has to precede
        // parseCommandLine, which works on the same table.
        option.flags = static_cast<UINT16>(option.flags & ~kOptionGiven);
        option.parameters = nullptr;
    }
    const int parsed = parseCommandLine(argc, argv);
    if (parsed == kParseError) {
        consolePrintf("Bad Command Line!!\n");
        printHelp();
        return kRunFailed;
    }
    // Tested before the help option, so it wins when both are given. The scan needs no controller
    // and prints no totals.
    if (isOptionGiven("nonJox")) {
        return scanNonJoxDevices() ? kRunPassed : kRunFailed;
    }
    if (isOptionGiven("?")) {
        printHelp();
        return kRunPassed;
    }
    const bool extended = isOptionGiven("extended");
    consolePrintf("%s\n", g_tool.banner);

    // Every section counts towards the run's result, and so does every
    // failed test: a report with a FAIL line is not a passed run.
    printSectionHeader(kSections[0].number, kSections[0].title);
    // Started outside the loop so that its results are printed even when no controller is found.
    bool passed = kSections[0].run(extended);

    EFI_PCI_IO_PROTOCOL* controller = findControllerPciIo();
    if (controller == nullptr) {
        consolePrintf("Tavix JOX controller not found, exiting...\n");
        // Nothing on the controller has been changed yet, so there is nothing to restore.
        return kControllerMissing;
    }
    g_run.controllerPciIo = controller;
    constexpr UINT64 kDecodeAndMaster = EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
    UINT64 saved = 0;
    UINT64 supported = 0;
    // The conditions run in order: save the current attributes, check that both wanted bits are
    // supported, and enable them last. A failure in the first steps leaves the controller
    // untouched.
    if (controller->Attributes == nullptr ||
        efiIsError(controller->Attributes(controller, EfiPciIoAttributeOperationGet, 0, &saved)) ||
        efiIsError(controller->Attributes(controller, EfiPciIoAttributeOperationSupported, 0, &supported)) ||
        (supported & kDecodeAndMaster) != kDecodeAndMaster ||
        efiIsError(controller->Attributes(controller, EfiPciIoAttributeOperationEnable, kDecodeAndMaster, nullptr))) {
        consolePrintf("ERROR: Failed to enable the controller's memory and bus-master decoding.\n");
        return kRunFailed;
    }

    // Starts at 1 because row 0 has already run.
    for (UINTN i = 1; i < sizeof(kSections) / sizeof(kSections[0]); ++i) {
        if (!kSections[i].enabled) {
            continue;
        }
        printSectionHeader(kSections[i].number, kSections[i].title);
        if (!kSections[i].run(extended)) {
            passed = false;
        }
    }
    printTotals();
    // Set writes back the saved mask as a whole, so a bit that was on before the run stays on;
    // disabling the two bits would switch it off.
    if (efiIsError(controller->Attributes(controller, EfiPciIoAttributeOperationSet, saved, nullptr))) {
        consolePrintf("ERROR: Failed to restore the controller's PCI attributes.\n");
        return kRunFailed;
    }
    // Needs both: a section can return false without a failed test, and a failed test can occur in
    // a section that returns true. Warnings do not count against the run.
    return passed && g_run.failures == 0 ? kRunPassed : kRunFailed;
}

}  // namespace uefi::info
