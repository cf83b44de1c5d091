// HbxJoxInfo's run on the stand-in firmware: golden transcripts of a healthy
// platform and of each section's failures, hostile ACPI tables and the run's
// exit status.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstring>
#include <functional>
#include <string>

#include "InfoPlatform.h"
#include "uefi/info/Info.h"

namespace {

using infotest::Platform;
using infotest::versionRecord;

// The processor facts section 6 reports, read the way the tool reads them.
std::string cpuLines()
{
    // __get_cpuid fills these in the order EAX, EBX, ECX, EDX, which is also the order in which
    // the brand text is laid out.
    unsigned regs[4] = {};
    // The brand string is at most 48 bytes, 16 from each of three leaves. The 49th byte stays
    // zero, so the text is terminated even when the processor fills all 48.
    char brand[49] = {};
    // Leaf 0x80000000 gives the highest extended leaf in EAX. If the processor has no extended
    // leaves the call leaves regs at zero, so the test below fails and brand stays empty.
    __get_cpuid(0x80000000u, &regs[0], &regs[1], &regs[2], &regs[3]);
    // The brand text needs leaves 0x80000002 to 0x80000004, so the last of them must exist before
    // the first is read.
    if (regs[0] >= 0x80000004u) {
        for (unsigned i = 0; i < 3; ++i) {
            __get_cpuid(0x80000002u + i, &regs[0], &regs[1], &regs[2], &regs[3]);
            // The 16 bytes of regs are text already in reading order. For i = 2 they go to
            // brand[32] to brand[47], just short of the terminator.
            std::memcpy(brand + 16 * i, regs, 16);
        }
    }
    const char* trimmed = brand;
    // Some processors pad the brand on the left with spaces. The loop stops at the terminator too,
    // so an empty brand stays an empty string.
    while (*trimmed == ' ') {
        ++trimmed;
    }
    // EAX of leaf 1 is the processor signature, printed below as hexadecimal without leading
    // zeros.
    __get_cpuid(1, &regs[0], &regs[1], &regs[2], &regs[3]);
    char signature[16];
    std::snprintf(signature, sizeof(signature), "0x%X", regs[0]);
    auto line = [](const std::string& label, const std::string& value) {
        // Label, gap and value together take 70 columns and the colon is one more. "CPUID" with
        // the value "0x906EA" leaves 70 - 5 - 7 = 58 spaces. The sizes are cast to int so that an
        // overlong pair gives a negative gap, which becomes 0 below, and not a huge unsigned
        // count.
        const int gap = 70 - static_cast<int>(label.size()) - static_cast<int>(value.size());
        return label + ":" + std::string(gap > 0 ? gap : 0, ' ') + value + "\n";
    };
    // Both leads are seven characters wide, like the indent of lines without a number, so the
    // values end in the same column as the rest of the report.
    return "  6.3  " + line("CPU Brand String", trimmed) + "  6.4  " + line("CPUID", signature);
}

// The text of section `number`, from its header to the next one (or the
// totals).
std::string section(const std::string& transcript, int number)
{
    char header[8];
    // The pattern is a newline, the number padded to two places, a dot and a space. For section 5
    // that is "\n 5. ". A test line such as "  5.1  " cannot match, because it has a second space
    // before the digit and no space after the dot.
    std::snprintf(header, sizeof(header), "\n%2d. ", number);
    const size_t start = transcript.find(header);
    // A section that was not printed gives an empty string, so a caller that searches it for
    // expected text fails cleanly.
    if (start == std::string::npos) {
        return "";
    }
    size_t end = std::string::npos;
    // Later headers are tried in ascending order and the first one present ends the section. A run
    // that skips the next section or stops early therefore still gets a sensible end.
    for (int next = number + 1; next <= 11 && end == std::string::npos; ++next) {
        char nextHeader[16];
        std::snprintf(nextHeader, sizeof(nextHeader), "\n%2d. ", next);
        end = transcript.find(nextHeader, start + 1);
    }
    // With no later section the totals end the text. The blank line in front of the totals is left
    // out of the result.
    if (end == std::string::npos) {
        end = transcript.find("\n\nNumber of successes", start);
    }
    // The result keeps the newline before its own header but not the one before the next header,
    // so whole-section comparisons start with "\n" and end with the newline of the last line. With
    // neither a header nor totals behind it, the section runs to the end of the transcript.
    return transcript.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The text stops after the blank line under the section 5 header, so a version record can be
// appended directly. In the feature table the DCFS column follows the variable HbxJoxD and the
// BCFS column the second dword of TavixHbxFeatures, while the last column is independent of both.
const char* const kHealthySections1To5 = R"(Tavix(R) JOX Platform Diagnostic Utility
Reports what the platform firmware offers the JOX storage stack; changes nothing.

 1. System-Provided Protocols and Tables

Efi Boot Services
       LocateHandleBuffer:                                               Valid
       OpenProtocol:                                                     Valid
       CloseProtocol:                                                    Valid
       WaitForEvent:                                                     Valid
       HandleProtocol:                                                   Valid
       FreePool:                                                         Valid
       AllocatePages:                                                    Valid
       AllocatePool:                                                     Valid
       InstallMultipleProtocolInterfaces:                                Valid
       UninstallMultipleProtocolInterfaces:                              Valid
       Stall:                                                            Valid

Efi Runtime Services
       SetVariable:                                                      Valid
       GetVariable:                                                      Valid
       GetTime:                                                          Valid
  1.1  UEFI Services:                                                     PASS
  1.2  ACPI Table Protocol:                                               PASS

 2. Driver-Provided Protocols and Tables
       EFI Driver Name:                                  Tavix JOX RAID Driver
       EFI Driver Version:                                          0x19051144

Protocols Supported:
       Driver Binding Protocol:                                           PASS
       Component Name Protocol:                                           PASS
       Component Name 2 Protocol:                                         PASS
       Driver Supported EFI Version Protocol:                             PASS
       RAID Config Protocol:                                              PASS
       Device Path Protocol:                                              PASS
       Config Access Protocol:                                            PASS
       ATA Pass Thru Protocol:                                            PASS
       NVM Express Pass Thru Protocol:                                    PASS
  2.1  EFI Driver Protocols:                                              PASS
  2.2  EFI Driver Protocols for HII:                                      PASS

 3. OCF and BCFS Feature Tests
  3.1  OCF and BCFS Features:                                          ENABLED

Feature        | DCFS | BCFS | VerTable |
RAID0          |  X   |  X   |    X     |
RAID1          |  X   |  X   |    X     |
RAID5          |  -   |  X   |    X     |
RAID10         |  -   |  X   |    X     |
YVN            |  X   |  X   |    X     |
OROM UI/BANNER |  -   |  X   |    X     |
HDDUNLOCK      |  -   |  -   |    X     |
LED LOCATE     |  -   |  -   |    -     |
YVN on ESATA   |  -   |  -   |    -     |
NVM            |  X   |  X   |    -     |
DELAYBIT0      |  -   |  -   |    -     |
DELAYBIT1      |  -   |  -   |    -     |
NUVELL         |  -   |  -   |    -     |
HIBFILE CACH.  |  -   |  -   |    X     |
PV RELEASE     |  X   |  -   |    -     |

 4. Non JOX NVMe Table Tests
       Non JOX NVMe info table revisionId:                                 0x1
       Root Port device ID:                                             0x7A38
       Non JOX NVMe serial number:                              S4EWNX0R123456
       Root Port device ID:                                             0x7A3A
       Non JOX NVMe serial number:                            PHKS7351002Z512A

 5. Version Table Tests

)";

// What versionRecord(3, 0) prints with its default fields. Levels 0x0037 has bits 0, 1, 2, 4 and 5
// set, so RAID1E (bit 3) is missing from the list. Strips 0x00FE has bits 1 to 7 set: 4k to 256k
// are 1 and 2k is 0. The top byte of attributes, 0x2F, has bits 24 to 27 and 29 set, which are the
// X marks in the last eight rows of the first column. Changing a default in versionRecord means
// changing this text too.
const char* const kRecord30 = R"(Version Table Found:
  Version Header Revision: 3.0
  ROM Version:             19.5.1.1144
  Version Table Checksum:  Valid
  Supported RAID Levels:   RAID0, RAID1, RAID10, RAID5, YVN
  Max Disks per Array:     8
  Max Disks Supported:     32
  Max Volumes per Array:   2

  Supported Strip Sizes:
     2k 4k 8k 16k 32k 64k 128k 256k 512k 1M 2M 4M 8M 16M 32M 64M
      0  1  1   1   1   1    1    1    0  0  0  0  0   0   0   0

  Supported ACPI features:
      Attributes      |     Capabilities      |       Features      |
----------------------+-----------------------+---------------------|
RAID0           ( X ) |ESATA            ( X ) |HDD UNLOCK     ( X ) |
RAID1           ( X ) |KELVANE          ( X ) |SGPIO          ( X ) |
RAID10          ( X ) |HDD PASSWORD     ( X ) |HBX ENTERPRISE ( X ) |
RAID1E          ( - ) |DISK COERCION    ( X ) |ZERO POWER ODD ( X ) |
RAID5           ( X ) |FAST ENUMERATION ( X ) |RAID TRIM      ( X ) |
YVN             ( X ) |NVC MULTI FRAME  ( X ) |ROHI           ( X ) |
X X X                 |PCIE REMAPPING   ( X ) |READ PATROL    ( X ) |
X X X                 |X X X                  |HYBRID HINTS   ( X ) |
X X X                 |X X X                  |NVM RUNTIME D3 ( X ) |
X X X                 |X X X                  |NUVELL         ( X ) |
X X X                 |X X X                  |NEXT GEN HIB.  ( X ) |
X X X                 |X X X                  |CPUA STORAGE   ( X ) |
X X X                 |X X X                  |RAID SCC BOOT  ( - ) |
X X X                 |X X X                  |PCIE Raid Off  ( X ) |
X X X                 |X X X                  |SATA Raid Off  ( X ) |
NUVELL          ( X ) |X X X                  |X X X                |
NVM             ( X ) |X X X                  |X X X                |
>=2TB DISK      ( X ) |X X X                  |X X X                |
BAD BLOCK MGMT  ( X ) |X X X                  |X X X                |
NEVER USE2      ( - ) |X X X                  |X X X                |
2TB VOLUMES     ( X ) |X X X                  |X X X                |
NEVER_USE       ( - ) |X X X                  |X X X                |
CHECKSUM VERIFY ( - ) |X X X                  |X X X                |

NUMBER OF SLAVE INSTANCES: 1

)";

// Sections 7 to 10 of the healthy platform: the controller's registers, the
// one volume its driver exports, an empty window and the drive with a host
// memory buffer (text fields shown as the drive pads them, leading spaces
// dropped).
const char* const kHealthySections7To10 = R"(
 7. Tavix(R) JOX Controller Configuration Tests
  7.1  PCI Config Space RAW data:                                         PASS
       Device ID:                                                       0x4A0B
       Vendor ID:                                                       0x1E5A
       ClassCode:                                                       0x0100
       ProgIntf:                                                          0x00
       RevisionId:                                                        0x00
       Command:                                                         0x0006
       Status:                                                          0x0000
       Subsystem ID:                                                    0x0000
  7.2  JOX Configuration Base Address (10h):                      0x0_D0000004
  7.3  JOX Configuration Base Address Size:                               0x1C
  7.4  JOX Memory Base Address 1:                                 0x0_00000000
  7.5  JOX Memory Base Address 2:                                 0x0_00000000
  7.6  JOX Memory Bar1 Size Register:                                     0x00
  7.7  JOX Memory Bar2 Size Register:                                     0x00
  7.8  VM Configuration Register:                                   0x00000000
  7.9  VM Device Assignment Register:                               0x00000000
  7.10 VM Function 0 Assignment Register:                           0x00000000
  7.11 VM Function 1 Assignment Register:                           0x00000000
  7.12 VM Function 2 Assignment Register:                           0x00000000
  7.13 VM Function 3 Assignment Register:                           0x00000000
  7.14 VM Function 4 Assignment Register:                           0x00000000
  7.15 VM Function 5 Assignment Register:                           0x00000000
  7.16 VM Function 6 Assignment Register:                           0x00000000
  7.17 VM Function 7 Assignment Register:                           0x00000000

       JOX ENHANCEMENT:                                               DISABLED

 8. Exported Logical Devices

       Model Number:                                                   Volume0
       Port Bitmap:                                                        0x2
       Size:                                                           931.5GB
       MediaId:                                                              0
       Last Block:                                                  0x74706DAF
       Block Size:                                                   512 bytes
       BlockIo Rev:                                                   0x02001F

 9. Mapped Devices Information
  9.1  Mapped device information:                                      ENABLED

10. Host Memory Buffer (HMB) Supported Devices
 10.1  HMB supported device information:                               ENABLED
       NVMe Vendor ID:                                                  0x144D
       NVMe Subsystem Vendor ID:                                        0x144D
       NVMe Serial Number:                                  S6P7NS0T412345    
       NVMe Model Number:             HBX NVMe 970 1TB                        
       NVMe Firmware Revision:                                        2B2QEXM7
       Host Memory Buffer Preferred Size:                           0x00002000
       Host Memory Buffer Minimum Size:                             0x00000800

       Host Memory Buffer is enabled:                                     TRUE
       Host Memory Buffer size:                                     0x00002000
       Host Memory Buffer List Address Lower:                       0x7F001000
       Host Memory Buffer List Address Upper:                       0x00000001
       Host Memory Buffer List Entry Count:                         0x00000008
       Memory Return:                                                    FALSE

)";

// Compares the whole report at once, so a changed blank, order or line anywhere shows up here. The
// other tests look at single sections or fragments and rely on this one for the rest.
TEST(InfoRun, HealthyPlatformPassesEverySectionWithTheGoldenReport)
{
    Platform p;
    EXPECT_EQ(p.run(), EFI_SUCCESS);
    // The first part is made a std::string because two character pointers cannot be added. The
    // processor lines are computed at run time since they depend on the machine running the test.
    // The eight numbered lines that end in PASS make the eight successes; the PASS rows in the
    // protocol list of section 2 are not counted.
    const std::string expected = std::string(kHealthySections1To5) + kRecord30 +
                                 "  5.1  Version Table (ACPI Table and Variable):                           PASS\n"
                                 "\n 6. Tavix(R) JOX Controller Info Tests\n"
                                 "  6.1  Tavix(R) JOX Controller Detected:                                  PASS\n"
                                 "  6.2  Tavix(R) JOX Controller Supported:                                 PASS\n" +
                                 cpuLines() +
                                 "  6.5  LPC ID:                                                          0x7A06\n" +
                                 kHealthySections7To10 +
                                 "\n\nNumber of successes: 8, Number of warnings: 0, Number of failures: 0\n"
                                 "Total tests: 11\n";
    EXPECT_EQ(p.transcript(), expected);
    // Everything opened was closed, every buffer freed, and the controller's
    // decoding is as the run found it.
    EXPECT_EQ(p.fw.opensLeftByLastImage(), 0u);
    EXPECT_EQ(p.fw.poolBlocksInUse(), 0u);
    EXPECT_EQ(p.controller.attributes(), 0u);
}


// What a run reports to the shell: success only when every section passed.
TEST(InfoRun, ExitStatusFollowsTheWholeRun)
{
    // setup breaks the platform after it is built and before the run. The case then needs the
    // exact status and, anywhere in the transcript, the text in shows.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(Platform&)> setup;
        EFI_STATUS status;
        const char* shows;
    };
    // Writing 0x86 to config byte 0 turns the vendor 0x1E5A into 0x1E86. The attribute mask 0x200
    // is memory decoding alone, without bus mastering, so enabling fails.
    // failingAttributeOperations has one bit per operation: a failing Get stops the run from
    // enabling, while a failing Set shows only at the end, when the old attributes are put back.
    // Flipping a bit at 54 + 20 damages byte 20 of the record in the ACPI table and leaves the
    // variable copy intact, which still fails the run.
    const Case cases[] = {
        {"healthy", {}, [](Platform&) {}, EFI_SUCCESS, "Total tests: 11\n"},
        {"help", {"/?"}, [](Platform&) {}, EFI_SUCCESS, "HbxJoxInfo.efi [/?] [/nonJox] [/extended]"},
        {"extended", {"/extended"}, [](Platform&) {}, EFI_SUCCESS, "Total tests: 11\n"},
        {"bad command line", {"/bogus"}, [](Platform&) {}, EFI_INVALID_PARAMETER, "Bad Command Line!!\n"},
        {"device scan", {"/nonJox"}, [](Platform&) {}, EFI_SUCCESS, "Non JOX managed drives information:"},
        {"no controller", {}, [](Platform& p) { p.controller.config()[0] = 0x86; }, EFI_INVALID_PARAMETER,
         "PASS\nTavix JOX controller not found, exiting...\n"},
        {"decoding not supported", {}, [](Platform& p) { p.controller.supportedAttributes = 0x200; },
         EFI_INVALID_PARAMETER, "ERROR: Failed to enable"},
        {"attributes not readable", {},
         [](Platform& p) { p.controller.failingAttributeOperations = 1u << EfiPciIoAttributeOperationGet; },
         EFI_INVALID_PARAMETER, "ERROR: Failed to enable"},
        {"attributes not restored", {},
         [](Platform& p) { p.controller.failingAttributeOperations = 1u << EfiPciIoAttributeOperationSet; },
         EFI_INVALID_PARAMETER, "Total tests: 11\nERROR: Failed to restore"},
        {"broken version checksum", {}, [](Platform& p) { p.acpi.table(1)[54 + 20] ^= 1; },
         EFI_INVALID_PARAMETER, "Checksum:  Invalid\n"},
        {"no non-JOX table", {}, [](Platform& p) { p.removeVariable(u"TavixNonJoxNvmeInfo", uefi::info::kNonJoxNvmeVariableGuid); },
         EFI_INVALID_PARAMETER, "NOT FOUND\n"},
        {"no RAID driver", {}, [](Platform& p) { p.fw.uninstallProtocol(p.driverHandle, uefi::kRaidConfigProtocolGuid, p.instance); },
         EFI_INVALID_PARAMETER, "ERROR: Failed to locate any handle with required RAID config protocol.\n"},
        {"a boot service missing", {},
         [](Platform& p) { p.fw.bootServices()->UninstallMultipleProtocolInterfaces = nullptr; },
         EFI_INVALID_PARAMETER, "UninstallMultipleProtocolInterfaces:                            Invalid\n"},
        {"HII protocols missing warn only", {},
         [](Platform& p) { p.fw.uninstallProtocol(p.driverHandle, kEfiHiiConfigAccessProtocolGuid, &p.model->configAccess); },
         EFI_SUCCESS, "Number of successes: 7, Number of warnings: 1, Number of failures: 0\nTotal tests: 11\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a platform of its own, so the damage done by one setup cannot reach the
        // next case.
        Platform p;
        c.setup(p);
        EXPECT_EQ(p.run(c.args), c.status);
        // Only a fragment is required, so the whole transcript is printed on failure to show what
        // the run said instead.
        EXPECT_NE(p.transcript().find(c.shows), std::string::npos) << p.transcript();
        // Checked for each case and not just the healthy one: early exits such as a bad command
        // line or a missing controller must also close what they opened and free their buffers.
        EXPECT_EQ(p.fw.opensLeftByLastImage(), 0u);
        EXPECT_EQ(p.fw.poolBlocksInUse(), 0u);
    }
}


// Section 5 as the record's revision and fields shape it.
TEST(InfoRun, VersionSectionPrintsWhatTheRecordHolds)
{
    // These pieces join into whole sections, which are compared for equality. The blank line after
    // the header is there because both copies of the record are found; a missing copy puts an
    // error line in its place.
    const std::string header = "\n 5. Version Table Tests\n\n";
    const std::string pass = "  5.1  Version Table (ACPI Table and Variable):                           PASS\n";
    const std::string fail = "  5.1  Version Table (ACPI Table and Variable):                           FAIL\n";
    // Holds only what comes before the checksum line, so the valid and the invalid case of
    // revision 1.5 can share it.
    const std::string head15 = "Version Table Found:\n  Version Header Revision: 1.5\n  ROM Version:             19.5.1.1144\n";
    // Matches versionRecord(2, 1, 0x0003, 0x8001). Levels 0x0003 gives RAID0 and RAID1, and strips
    // 0x8001 has only bits 0 and 15 set, so just the first size, 2k, and the last, 64M, are 1. The
    // two spaces after RAID1 are part of the expected output.
    const std::string body21 =
        "Version Table Found:\n"
        "  Version Header Revision: 2.1\n"
        "  ROM Version:             19.5.1.1144\n"
        "  Version Table Checksum:  Valid\n"
        "  Supported RAID Levels:   RAID0, RAID1  \n"
        "  Max Disks per Array:     8\n"
        "  Max Disks Supported:     32\n"
        "  Max Volumes per Array:   2\n"
        "\n  Supported Strip Sizes:\n"
        "     2k 4k 8k 16k 32k 64k 128k 256k 512k 1M 2M 4M 8M 16M 32M 64M\n"
        "      1  0  0   0   0   0    0    0    0  0  0  0  0   0   0   1\n";
    // versionRecord returns bytes that sum to zero modulo 256. Adding one to the last byte, at
    // index 37, breaks that sum without touching a field that revision 1.5 prints, so only the
    // checksum and result lines differ from the valid case.
    auto offByOne = [] {
        auto r = versionRecord(1, 5);
        r[37] = static_cast<uint8_t>(r[37] + 1);  // the bytes now sum to 0x..01
        return r;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        std::string expected;  // the whole section
    };
    // The revision decides how far the printout goes: 1.5 stops after the checksum line, and 2.1
    // adds levels, limits and strip sizes but no feature table.
    const Case cases[] = {
        {"revision 1: the header lines only", versionRecord(1, 5),
         header + head15 + "  Version Table Checksum:  Valid\n" + pass},
        {"a sum of one over: invalid and failed", offByOne(),
         header + head15 + "  Version Table Checksum:  Invalid\n" + fail},
        {"revision 2.1: no feature table", versionRecord(2, 1, 0x0003, 0x8001), header + body21 + pass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform p;
        // Writes the ACPI table and the variable alike, so the copies match and no secondary table
        // is printed into the section.
        p.setVersionRecord(c.record);
        p.run();
        EXPECT_EQ(section(p.transcript(), 5), c.expected);
    }

    // From 2.2 on the feature table and the instance count follow.
    for (const auto& [major, minor] : {std::pair{2, 2}, std::pair{3, 0}}) {
        Platform p;
        // The pairs hold int, hence the casts to the byte-sized revision parameters. 2.2 is the
        // lowest revision tried that prints the feature table, and 3.0 is the platform's usual
        // one.
        p.setVersionRecord(versionRecord(static_cast<uint8_t>(major), static_cast<uint8_t>(minor)));
        p.run();
        const std::string text = section(p.transcript(), 5);
        EXPECT_NE(text.find("  Supported ACPI features:\n"), std::string::npos) << major << "." << minor;
        // Joining the result line to the search text also checks that nothing is printed between
        // the instance count and the result.
        EXPECT_NE(text.find("\nNUMBER OF SLAVE INSTANCES: 1\n\n" + pass), std::string::npos) << text;
    }
}

// In both halves the ACPI copy stays as it was. A copy that differs or is absent only adds text to
// the section; the run still succeeds.
TEST(InfoRun, VersionCopiesThatDifferShowTheSecondAndAMissingOneIsSaid)
{
    {
        Platform p;
        auto second = versionRecord(3, 0);
        // Byte 12 is the low byte of the build number. 1144 is 0x0478, so 0x79 makes it 0x0479,
        // which prints as 1145.
        second[12] = 0x79;  // another build
        // The checksum byte at index 15 is worked out again after the edit. Without this the
        // record would sum to one and the copies would differ in validity as well as in build.
        efisim::setChecksum(second.data(), second.size(), 15);
        // Replaces the variable only. The ACPI table keeps build 1144 and is printed first, so the
        // secondary table must be the one with 1145.
        p.setVariable(u"HbxJoxV", uefi::info::kJoxVariableGuid, second);
        EXPECT_EQ(p.run(), EFI_SUCCESS);
        const std::string text = section(p.transcript(), 5);
        // The search text begins with the PASS that ends the result line. Equal positions mean
        // that the secondary table comes straight after the first PASS of the section.
        EXPECT_EQ(text.find("PASS\nTables do not match, secondary table:\nVersion Table Found:\n"
                            "  Version Header Revision: 3.0\n  ROM Version:             19.5.1.1145\n"),
                  text.find("PASS\n"))
            << text;
    }
    {
        Platform p;
        p.removeVariable(u"HbxJoxV", uefi::info::kJoxVariableGuid);
        EXPECT_EQ(p.run(), EFI_SUCCESS);
        const std::string text = section(p.transcript(), 5);
        // rfind with position 0 can match only at the start, so this is a prefix test: the error
        // line must come directly under the header and before the record.
        EXPECT_EQ(text.rfind("\n 5. Version Table Tests\nERROR: Failed to locate EFI variable \"HbxJoxV\"\n\nVersion", 0), 0u)
            << text;
        EXPECT_EQ(text.find("Tables do not match"), std::string::npos);
    }
}

// The walk from the root pointer to the version table, against tables that
// lie. Each case either still finds the record or says it cannot; none reads
// past what a table's own length covers.
TEST(InfoRun, HostileAcpiTablesNeverReadPastTheirLength)
{
    // Compared letter for letter with what the tool prints, so the spelling here has to follow the
    // tool's message.
    const std::string notFound = "ERROR: Failed to retreive ACPI table \"HbxJoxV\"\n";
    struct Case {
        // Changes the tables after the platform has published them. Checksums are not made right
        // again, so the cases that still find the record also show that the walk accepts a table
        // whose bytes were changed.
        const char* name;
        std::function<void(Platform&)> breakIt;
        bool found;
    };
    // Copies byte by byte because a table field need not be aligned for a 32-bit store.
    auto put32 = [](uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); };
    // A table's length is at offset 4 and its entries or body start at 36. The version table has
    // its 16-byte identifier at 36 and its 38-byte record at 54, so 54 + 38 = 92 is the least
    // length and 91 is refused. In the root pointer, 15 is the revision, 20 the length and 24 the
    // XSDT address. A length of 20 ends before that address, so the RSDT is used. An XSDT that is
    // named but bad is not replaced by the RSDT: those cases expect no record.
    const Case cases[] = {
        {"intact", [](Platform&) {}, true},
        {"version table one byte short of its record",
         [&](Platform& p) { put32(p.acpi.table(1) + 4, 91); }, false},
        {"version table with a header-only length", [&](Platform& p) { put32(p.acpi.table(1) + 4, 36); }, false},
        {"version table of another identifier", [](Platform& p) { p.acpi.table(1)[36] ^= 0xFF; }, false},
        {"root pointer without its signature", [](Platform& p) { p.acpi.rsdp()[0] = 'X'; }, false},
        {"root pointer of the first revision: the RSDT is walked", [](Platform& p) { p.acpi.rsdp()[15] = 0; },
         true},
        {"XSDT address zero: the RSDT is walked", [](Platform& p) { std::memset(p.acpi.rsdp() + 24, 0, 8); }, true},
        {"root pointer length too short for the XSDT", [&](Platform& p) { put32(p.acpi.rsdp() + 20, 20); }, true},
        {"XSDT of another signature", [](Platform& p) { p.acpi.xsdt()[3] = 'X'; }, false},
        {"XSDT with a header-only length", [&](Platform& p) { put32(p.acpi.xsdt() + 4, 36); }, false},
        {"XSDT claiming a giant length", [&](Platform& p) { put32(p.acpi.xsdt() + 4, 0xFFFFFFF0u); }, false},
        {"null entry before the table", [](Platform& p) { std::memset(p.acpi.xsdt() + 36, 0, 8); }, true},
        {"RSDT entry null, walked by a first-revision pointer",
         [](Platform& p) {
             // Revision 0 makes the walk use the RSDT, so the entry cleared next is the one that
             // counts.
             p.acpi.rsdp()[15] = 0;
             // RSDT entries are 4 bytes wide, so 36 + 4 is the second one, which points to the
             // version table. In the XSDT case above, the cleared entry is the first, and the walk
             // has to go on past it.
             std::memset(p.acpi.rsdt() + 36 + 4, 0, 4);
         },
         false},
        {"no ACPI configuration table", [](Platform& p) { p.acpi.unpublishRoot(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform p;
        c.breakIt(p);
        // An ACPI table that cannot be found fails the run even though the variable copy is still
        // there. Compare the missing variable in the test above, which does not.
        EXPECT_EQ(p.run(), c.found ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
        const std::string text = section(p.transcript(), 5);
        // This check and the next make the two outcomes exclude each other: either the error is
        // printed or a record is, and the variable copy is not printed in place of a lost table.
        EXPECT_EQ(text.find(notFound) != std::string::npos, !c.found) << text;
        EXPECT_EQ(text.find("Version Table Found:") != std::string::npos, c.found) << text;
    }

    // Without the ACPI table protocol the tables are not looked for at all.
    Platform p;
    // The tables themselves stay published here. Only the protocol goes, which is enough to fail
    // test 1.2 and to make section 5 give up with a message of its own.
    p.acpi.uninstallProtocol();
    EXPECT_EQ(p.run(), EFI_INVALID_PARAMETER);
    EXPECT_NE(p.transcript().find("  1.2  ACPI Table Protocol:                                               FAIL\n"),
              std::string::npos);
    EXPECT_NE(section(p.transcript(), 5).find("ERROR: No ACPI_TABLE_PROTOCOL, can't find ACPI Table.\n"),
              std::string::npos);
}


// Builds a report line as the tool lays it out, for sections checked in parts. The default lead is
// seven spaces, and numbered tests pass a lead of the same width, such as "  2.1  ", so the value
// column does not move.
std::string line(const std::string& label, const std::string& value, const std::string& lead = "       ")
{
    // "LPC ID" with "0x7A06" gives 70 - 6 - 6 = 58 spaces. The arithmetic is signed so that a
    // label and value longer than 70 together give no padding instead of wrapping round.
    const int gap = 70 - static_cast<int>(label.size()) - static_cast<int>(value.size());
    return lead + label + ":" + std::string(gap > 0 ? gap : 0, ' ') + value + "\n";
}

// Section 2: the firmware RAID driver's protocols, the controller's
// pass-through protocols, and the two tests they make.
TEST(InfoRun, DriverSectionReportsEachMissingProtocol)
{
    struct Case {
        const char* name;
        std::function<void(Platform&)> setup;
        std::vector<std::string> shows;
        const char* driverResult;
        const char* hiiResult;
    };
    // A lost component name, driver binding or NVMe pass-through fails 2.1 and leaves 2.2 alone,
    // while a lost device path only turns 2.2 into a warning. The driver's version goes with its
    // binding, so that case expects "Unknown" as well. The last two cases leave the instance
    // installed but give it a name the tool does not accept.
    const Case cases[] = {
        {"component name missing",
         [](Platform& p) { p.fw.uninstallProtocol(p.driverHandle, kEfiComponentNameProtocolGuid, &p.model->name); },
         {line("Component Name Protocol", "FAIL")}, "FAIL", "PASS"},
        {"driver binding missing: no version either",
         [](Platform& p) { p.fw.uninstallProtocol(p.driverHandle, kEfiDriverBindingProtocolGuid, &p.model->binding); },
         {line("EFI Driver Version", "Unknown"), line("Driver Binding Protocol", "FAIL")}, "FAIL", "PASS"},
        {"device path missing: a warning",
         [](Platform& p) { p.fw.uninstallProtocol(p.driverHandle, kEfiDevicePathProtocolGuid, &p.model->devicePath); },
         {line("Device Path Protocol", "WARN")}, "PASS", "WARN"},
        {"NVMe pass-through missing on the controller",
         [](Platform& p) {
             // Destroying the object takes its protocol off the controller. The ATA pass-through
             // stays, so the two rows must differ.
             p.nvme.reset();
         },
         {line("ATA Pass Thru Protocol", "PASS"), line("NVM Express Pass Thru Protocol", "FAIL")}, "FAIL", "PASS"},
        {"instance of another controller name only",
         [](Platform& p) { p.instance->controllerName = "jox"; }, {}, "FAIL", "PASS"},
        {"instance without a controller name", [](Platform& p) { p.instance->controllerName = nullptr; }, {}, "FAIL",
         "PASS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform p;
        c.setup(p);
        // A warning leaves the run passed; a failed test does not.
        EXPECT_EQ(p.run(), std::string(c.driverResult) == "FAIL" ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
        const std::string text = section(p.transcript(), 2);
        for (const std::string& shown : c.shows) {
            EXPECT_NE(text.find(shown), std::string::npos) << shown << text;
        }
        // The name has to be exactly "JOX"; the lower-case case shows that letter case matters.
        // The null test comes first because a std::string must not be built from a null pointer.
        // Without a named instance the protocol list is not printed at all, yet both result lines
        // still are.
        const bool named = p.instance->controllerName != nullptr && std::string(p.instance->controllerName) == "JOX";
        EXPECT_EQ(text.find("Protocols Supported:") != std::string::npos, named) << text;
        EXPECT_NE(text.find(line("EFI Driver Protocols", c.driverResult, "  2.1  ")), std::string::npos) << text;
        EXPECT_NE(text.find(line("EFI Driver Protocols for HII", c.hiiResult, "  2.2  ")), std::string::npos) << text;
        EXPECT_EQ(p.fw.opensLeftByLastImage(), 0u);
    }
}

// Section 3: the feature words and the table made from them.
TEST(InfoRun, FeatureSectionShowsTheWordsOrSaysTheyAreMissing)
{
    {
        Platform p;
        // Both variables are present with the right sizes, 8 and 4 bytes, but have no bit set.
        // That gives DISABLED with neither an error line nor a table, and it does not fail the
        // run.
        p.setVariable(u"TavixHbxFeatures", uefi::info::kFeatureVariableGuid, std::vector<uint8_t>(8, 0));
        p.setVariable(u"HbxJoxD", uefi::info::kJoxVariableGuid, {0, 0, 0, 0});
        EXPECT_EQ(p.run(), EFI_SUCCESS);
        EXPECT_EQ(section(p.transcript(), 3),
                  "\n 3. OCF and BCFS Feature Tests\n" + line("OCF and BCFS Features", "DISABLED", "  3.1  "));
    }
    {
        // A word of the wrong size counts as absent; the other word still
        // fills its column.
        Platform p;
        // Two bytes where four are expected, so the variable is reported as not located although
        // it exists.
        p.setVariable(u"HbxJoxD", uefi::info::kJoxVariableGuid, {0x01, 0x00});
        // The second dword, from byte 4, is 0x2: bit 1 is set and bit 0 is not. RAID1 therefore
        // gets its X in the BCFS column and RAID0 does not.
        p.setVariable(u"TavixHbxFeatures", uefi::info::kFeatureVariableGuid, {0, 0, 0, 0, 0x02, 0, 0, 0});
        EXPECT_EQ(p.run(), EFI_SUCCESS);
        const std::string text = section(p.transcript(), 3);
        EXPECT_EQ(text.find("ERROR: Failed to locate \"TavixHbxFeatures\" EFI variable\n"), std::string::npos);
        EXPECT_NE(text.find("ERROR: Failed to locate \"HbxJoxD\" EFI variable\n"), std::string::npos) << text;
        // The DCFS column is blank in both rows because its variable was refused. The last column
        // keeps its marks, as it does not depend on these variables.
        EXPECT_NE(text.find("RAID0          |  -   |  -   |    X     |\n"
                            "RAID1          |  -   |  X   |    X     |\n"),
                  std::string::npos)
            << text;
    }
    {
        Platform p;
        // Here the variable is absent altogether and gets the same error text as one of the wrong
        // size. A missing feature word does not fail the run.
        p.removeVariable(u"TavixHbxFeatures", uefi::info::kFeatureVariableGuid);
        EXPECT_EQ(p.run(), EFI_SUCCESS);
        EXPECT_NE(section(p.transcript(), 3).find("ERROR: Failed to locate \"TavixHbxFeatures\" EFI variable\n"),
                  std::string::npos);
    }
}

// Section 4: the table of NVMe drives outside the controller.
TEST(InfoRun, NonJoxTableShowsWholeEntriesOnly)
{
    // Builds the variable's bytes: a 4-byte revision, then entries of 25 bytes, each a 4-byte port
    // id and a 21-byte serial. extraBytes adds zeros behind the last whole entry, to make a
    // cut-off entry or an overlong table.
    auto table = [](size_t entries, size_t extraBytes, const char* serial) {
        std::vector<uint8_t> t(4 + entries * 25 + extraBytes, 0);
        t[0] = 2;
        for (size_t i = 0; i < entries; ++i) {
            const uint32_t port = 0x7A00 + static_cast<uint32_t>(i);
            // Entry i starts at 4 + 25 * i, so most port fields are unaligned and are copied
            // bytewise. The ids differ from entry to entry; the serial is the same in all.
            std::memcpy(t.data() + 4 + 25 * i, &port, 4);
            // At most 21 bytes are copied, so a longer serial fills its field with no terminator
            // and does not run into the next entry. A shorter one is ended by the zeros already
            // there.
            std::memcpy(t.data() + 8 + 25 * i, serial, std::min<size_t>(21, std::strlen(serial)));
        }
        return t;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int entriesShown;  // -1: the table is not found
        const char* serialShown;
    };
    // 32 entries make 4 + 32 * 25 = 804 bytes, the largest size accepted; one byte more and the
    // whole table is refused. One entry plus 10 bytes is 39 bytes, of which only the first 29 form
    // a whole entry. The 26-letter serial is shown up to U, its 21st letter. The escape byte must
    // come out as a question mark, so that a serial cannot send control sequences to the console.
    const Case cases[] = {
        {"32 entries, all in use", table(32, 0, "SN1"), 32, "SN1"},
        {"a serial filling its 21 bytes", table(1, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 1, "ABCDEFGHIJKLMNOPQRSTU"},
        {"a serial of control bytes", table(1, 0, "A\x1b[2JB"), 1, "A?[2JB"},
        {"a cut-off second entry", table(1, 10, "SN1"), 1, "SN1"},
        {"longer than the table can be", table(32, 1, "SN1"), -1, ""},
        {"shorter than its revision", std::vector<uint8_t>{1, 0}, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform p;
        p.setVariable(u"TavixNonJoxNvmeInfo", uefi::info::kNonJoxNvmeVariableGuid, c.data);
        // A table that is not found fails the run, but a cut-off last entry does not: the whole
        // entries are shown and the rest is passed over.
        EXPECT_EQ(p.run(), c.entriesShown < 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
        const std::string text = section(p.transcript(), 4);
        if (c.entriesShown < 0) {
            EXPECT_EQ(text, "\n 4. Non JOX NVMe Table Tests\n" + line("Non JOX NVMe Table", "NOT FOUND", "  4.1  "));
            continue;
        }
        // Counts entries by their port label, which is printed once for each. Starting the next
        // search at at + 1 keeps it from finding the same label again.
        int shown = 0;
        for (size_t at = text.find("Root Port device ID"); at != std::string::npos;
             at = text.find("Root Port device ID", at + 1)) {
            ++shown;
        }
        EXPECT_EQ(shown, c.entriesShown);
        EXPECT_NE(text.find(line("Non JOX NVMe serial number", c.serialShown)), std::string::npos) << text;
    }
}

// Section 6: the controller's place, its identity and the LPC id.
TEST(InfoRun, ControllerSectionFindsTheFunctionAtItsPlace)
{
    {
        // The controller answers elsewhere; at its place is nothing.
        Platform p;
        p.volume.reset();  // the driver lets go of the controller first
        // An assertion that stops the test, since with the controller still in place the checks
        // below would say nothing. The interface pointer passed must be the one that was
        // installed.
        ASSERT_EQ(p.fw.uninstallProtocol(p.controller.handle(), kEfiPciIoProtocolGuid, p.controller.protocol()),
                  EFI_SUCCESS);
        // Carries the right vendor and device ids at device 15 instead of 14. The run must still
        // report no controller, which shows that it looks at a fixed place and does not search by
        // id.
        efisim::PciFunction moved(p.fw, 0, 15, 0, uefi::info::kControllerVendorId, uefi::info::kControllerDeviceId);
        EXPECT_EQ(p.run(), EFI_INVALID_PARAMETER);
        EXPECT_EQ(section(p.transcript(), 6), "\n 6. Tavix(R) JOX Controller Info Tests\n" +
                                                  line("Tavix(R) JOX Controller Detected", "FAIL", "  6.1  ") +
                                                  "Tavix JOX controller not found, exiting...\n");
        // The run must not have switched on decoding for a function it did not accept.
        EXPECT_EQ(moved.attributes(), 0u);
    }
    {
        // Another function at the place: detected, not supported.
        Platform p;
        // Byte 2 is the low byte of the device id, so 0x4A0B becomes 0x4A00 while the vendor stays
        // right. That passes detection and fails only the support test. The matching function at
        // device 15 must not be taken in its place.
        p.controller.config()[2] = 0x00;
        efisim::PciFunction other(p.fw, 0, 15, 0, uefi::info::kControllerVendorId, uefi::info::kControllerDeviceId);
        EXPECT_EQ(p.run(), EFI_INVALID_PARAMETER);
        const std::string text = section(p.transcript(), 6);
        EXPECT_NE(text.find(line("Tavix(R) JOX Controller Detected", "PASS", "  6.1  ") +
                            line("Tavix(R) JOX Controller Supported", "FAIL", "  6.2  ")),
                  std::string::npos)
            << text;
    }
    struct LpcCase {
        const char* name;
        const char* componentName;
        const char* shown;
    };
    // Only the component name varies. "SOC" starts at character 7 in the first name and at
    // character 20 in the second, beyond the 16 characters that count.
    const LpcCase lpcCases[] = {
        {"SOC within the first 16 characters", "Tavix SOC LPC", "0x7A06"},
        {"SOC past the 16th character", "Platform Component SOC", "0x0"},
        {"no SOC", "Tavix LPC", "0x0"},
    };
    for (const LpcCase& c : lpcCases) {
        SCOPED_TRACE(c.name);
        Platform p;
        // The old instance goes before the new one is made. With the assignment alone, the new
        // object would be built while the old was still installed, and both would be there for a
        // moment.
        p.lpc.reset();
        // The id is 0x7A06 each time, so a shown 0x0 can come only from the name being passed
        // over. The run succeeds either way.
        p.lpc = std::make_unique<efisim::PlatformInfo>(p.fw, c.componentName, 0x7A06);
        EXPECT_EQ(p.run(), EFI_SUCCESS);
        EXPECT_NE(section(p.transcript(), 6).find(line("LPC ID", c.shown, "  6.5  ")), std::string::npos);
    }
}


// Asking for help and giving a bad option end in the same screen but with different statuses. The
// bad command line also puts its complaint in front.
TEST(InfoRun, HelpScreenAndABadCommandLineShowTheOptions)
{
    const std::string help =
        "Tavix(R) JOX Platform Diagnostic Utility\n"
        "Reports what the platform firmware offers the JOX storage stack; changes nothing.\n\n"
        "HbxJoxInfo.efi [/?] [/nonJox] [/extended]\n\n"
        "/?        Display Help\n"
        "/nonJox   Display info for non JOX devices\n"
        "/extended Display extended info for JOX devices\n";
    // before is the text expected ahead of the help screen. In the second case a valid option
    // comes first, so the message must name the bad one and the good one must not start a run.
    for (const auto& [args, before, status] :
         {std::tuple{std::vector<std::string>{"/?"}, std::string(), EFI_SUCCESS},
          std::tuple{std::vector<std::string>{"/extended", "/bogus"}, std::string("/bogus is an unexpected parameter.\nBad Command Line!!\n"),
                     EFI_INVALID_PARAMETER}}) {
        Platform p;
        EXPECT_EQ(p.run(args), status);
        // Equality with the complete transcript shows that no section was printed, which a search
        // for the help text would not.
        EXPECT_EQ(p.transcript(), before + help);
    }
}

}  // namespace
