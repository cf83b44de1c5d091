// What the diagnostic run's sections share: the test table, the run's
// counters and found objects, and the report's line printers.
#pragma once

#include "Info.h"

namespace uefi::info {

constexpr UINT32 kTestCount = 43;

struct TestRow {
    UINT32 section;
    UINT8 number;  // within its section, given at the start of the run
    const char* name;
    UINT32 severity;  // 0 status only, 1 warning, 2 low, 3 medium, 4 high
};

struct RunState {
    EFI_PCI_IO_PROTOCOL* controllerPciIo = nullptr;
    EFI_HANDLE driverHandle = nullptr;
    EFI_HANDLE controllerHandle = nullptr;
    void* acpiTableProtocol = nullptr;
    bool hiiResult = true;
    UINT32 tests = 0;
    UINT32 successes = 0;
    UINT32 warnings = 0;
    UINT32 failures = 0;
    // Functions the window scan showed so far, by kind: they number the
    // "Controller Type" lines.
    UINT32 bridgesShown = 0;
    UINT32 controllersShown = 0;
};

RunState& run();
const TestRow& test(UINT32 index);

void recordTestResult(UINT32 index, bool passed, const char* detail = nullptr);
void printTestLine(UINT32 index, const char* value);
void printStatusLine(UINT32 index, const char* format, ...);
void printDetail(const char* label, const char* format, ...);
void printSectionHeader(UINT32 number, const char* title);
void printSubHeading(const char* text);
void printTotals();

bool isControllerId(UINT16 vendorId, UINT16 deviceId);
bool readPciIds(EFI_PCI_IO_PROTOCOL* pciIo, UINT16* vendorId, UINT16* deviceId);
EFI_PCI_IO_PROTOCOL* findControllerPciIo();
EFI_HANDLE findControllerHandle(EFI_PCI_IO_PROTOCOL** pciIo);
EFI_PCI_IO_PROTOCOL* findPciIoAt(UINTN bus, UINTN device, UINTN function);

// Sections; each returns whether it passed.
bool runServicesSection(bool extended);
bool runDriverSection(bool extended);
bool runFeatureSection(bool extended);
bool runNonJoxSection(bool extended);
bool runVersionSection(bool extended);
bool runControllerSection(bool extended);
bool controllerConfigurationTests(bool extended);
bool exportedLogicalDevices(bool extended);
bool mappedDevices(bool extended);
bool hmbTests(bool extended);
// The bridges and storage controllers of the platform outside the controller.
bool scanNonJoxDevices();

// The version record's two copies: bit 0 of the result when the ACPI copy was
// read, bit 1 when the variable copy was.
constexpr UINT32 kAcpiCopyRead = 0x1;
constexpr UINT32 kVariableCopyRead = 0x2;
UINT32 readVersionTables(UINT8* acpiCopy, UINT8* variableCopy);
// The "UEFI" table carrying the version record, or null.
const UINT8* findAcpiTable();

// Reads a variable of exactly `size` bytes into `buffer`; false otherwise.
bool readVariable(const CHAR16* name, const EFI_GUID& guid, void* buffer, UINTN size);

}  // namespace uefi::info
