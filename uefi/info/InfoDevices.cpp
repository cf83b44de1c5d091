// Sections 7 to 10 of the diagnostic run and the scan of the devices outside
// the controller: the controller's own registers, the block devices its
// firmware driver exports, the functions in its configuration window and the
// NVMe drives that can use a host memory buffer.
//
// Everything read here comes from hardware or from another driver: lengths,
// pointers and sizes are bounded before they steer a loop or an access.
#include "common/Console.h"
#include "common/Text.h"
#include "common/ToolContext.h"
#include "InfoRun.h"

namespace uefi::info {

namespace {

// Positions in g_tests, which have to follow every change of that table. Some name the first row
// of a block and are used with an offset: kTestFunction0 + 7 is row 28, and kTestFn0Offset + 7 is
// row 40.
enum TestIndex : UINT32 {
    kTestRawData = 12,
    kTestConfigBase = 13,
    kTestConfigSize = 14,
    kTestMemoryBase1 = 15,
    kTestMemoryBase2 = 16,
    kTestBar1Size = 17,
    kTestBar2Size = 18,
    kTestVmConfiguration = 19,
    kTestVmAssignment = 20,
    kTestFunction0 = 21,
    kTestBusRange0 = 29,
    kTestMembar1Offset = 31,
    kTestFn0Offset = 33,
    kTestMapped = 41,
    kTestHmb = 42,
};

// A capability list's walk ends after this many entries even when the
// pointers form a loop: the standard space holds at most 48 entries of four
// bytes above the header, the extended space 960.
constexpr UINT32 kStandardCapabilitySteps = 48;
constexpr UINT32 kExtendedCapabilitySteps = 960;
// The first offset behind the 64-byte standard header; a smaller capability pointer ends the list.
constexpr UINT32 kStandardListStart = 0x40;
// Extended capabilities begin right behind the 256 bytes of standard configuration space.
constexpr UINT32 kExtendedListStart = 0x100;
constexpr UINT32 kExtendedSpaceEnd = 0x1000;

// Buses 0 to 254 are visited. With 32 devices, 8 functions and 4096 bytes each, that makes a
// window of 267,386,880 bytes.
constexpr UINT32 kBuses = 255;
constexpr UINT32 kDevices = 32;
constexpr UINT32 kFunctions = 8;
// The configuration space of one PCI Express function, and so the distance between two neighbours
// in the window.
constexpr UINT64 kFunctionSpan = 4096;
// The most the window scan visits, whatever size the controller claims.
constexpr UINT64 kLargestWindow = UINT64{kBuses} * kDevices * kFunctions * kFunctionSpan;

// Base class in the high byte and subclass in the low byte, as get16 delivers them from offset
// 0x0A.
constexpr UINT16 kClassSata = 0x0106;
constexpr UINT16 kClassNvme = 0x0108;

// Builds the value byte by byte, lowest first, so `at` needs no alignment: the bytes 5A 1E give
// 0x1E5A. The caller makes sure that both bytes lie inside the buffer.
UINT16 get16(const UINT8* bytes, UINTN at) { return static_cast<UINT16>(bytes[at] | bytes[at + 1] << 8); }
// The upper half is widened before the shift; as a plain int, a half of 0x8000 or more would be
// shifted into the sign bit.
UINT32 get32(const UINT8* bytes, UINTN at) { return get16(bytes, at) | static_cast<UINT32>(get16(bytes, at + 2)) << 16; }
UINT64 get64(const UINT8* bytes, UINTN at) { return get32(bytes, at) | static_cast<UINT64>(get32(bytes, at + 4)) << 32; }
// Takes the bits low to high, both included: for 0x42 with bits 4 to 9 it is (0x42 >> 4) & 0x3F =
// 4. A field has to be narrower than 32 bits, because the mask shifts 1u by its width.
UINT32 bits(UINT32 value, UINT32 low, UINT32 high) { return (value >> low) & ((1u << (high - low + 1)) - 1); }

// How one function's registers are reached: configuration reads through its
// own PCI I/O, or (a function inside the controller's window) memory reads at
// the header's address through the controller's PCI I/O.
struct Accessor {
    // The function's own PCI I/O, or the controller's when direct is set.
    EFI_PCI_IO_PROTOCOL* io;
    // True selects memory reads through the window, false configuration reads.
    bool direct;
    // The memory address of the function's header; read just when direct is set.
    UINT64 address;
};

// The one place where the two access paths differ for a single register, so the capability walks
// work for both. The caller's value has to be as large as the width asks for.
bool readRegister(const Accessor& at, UINT32 offset, EFI_PCI_IO_PROTOCOL_WIDTH width, void* value)
{
    EFI_PCI_IO_PROTOCOL* io = at.io;
    if (io == nullptr) {
        return false;
    }
    if (at.direct) {
        // The pass-through BAR makes the protocol take the address as it is, rather than as an
        // offset into one of the controller's BARs.
        return io->Mem.Read != nullptr &&
               !efiIsError(io->Mem.Read(io, width, EFI_PCI_IO_PASS_THROUGH_BAR, at.address + offset, 1, value));
    }
    return io->Pci.Read != nullptr && !efiIsError(io->Pci.Read(io, width, offset, 1, value));
}

bool read16(const Accessor& at, UINT32 offset, UINT16* value)
{
    return readRegister(at, offset, EfiPciIoWidthUint16, value);
}

bool read32(const Accessor& at, UINT32 offset, UINT32* value)
{
    return readRegister(at, offset, EfiPciIoWidthUint32, value);
}

// The offset of the standard capability `id`, or 0.
UINT32 findCapability(const Accessor& at, UINT8 id)
{
    // The pointer is one byte, but 16 bits are read; the mask below drops the upper byte together
    // with the reserved bits. All ones means that nothing answered.
    UINT16 start = 0;
    if (!read16(at, 0x34, &start) || start == 0xFFFF) {
        return 0;
    }
    // The low two bits of every pointer are reserved; a pointer into the
    // header (or none) ends the list.
    UINT32 offset = start & 0xFC;
    // Both limits are needed: the offset check ends a proper list, whose last pointer is 0, and
    // the step count ends a looping one.
    for (UINT32 step = 0; step < kStandardCapabilitySteps && offset >= kStandardListStart; ++step) {
        UINT16 entry = 0;
        if (!read16(at, offset, &entry) || entry == 0xFFFF) {
            return 0;
        }
        // The low byte is the id and the high byte the next pointer. An entry of 0x5010 is
        // capability 0x10 with the next one at 0x50.
        if ((entry & 0xFF) == id) {
            return offset;
        }
        offset = (entry >> 8) & 0xFC;
    }
    return 0;
}

// The offset of the extended capability `id`, or 0.
UINT32 findExtendedCapability(const Accessor& at, UINT16 id)
{
    // The extended list has no start pointer; its first header is at a fixed offset.
    UINT32 offset = kExtendedListStart;
    for (UINT32 step = 0; step < kExtendedCapabilitySteps && offset >= kExtendedListStart &&
                          offset < kExtendedSpaceEnd;
         ++step) {
        UINT32 header = 0;
        if (!read32(at, offset, &header) || header == 0xFFFFFFFF) {
            return 0;
        }
        // The header holds the id in bits 0 to 15, a version in bits 16 to 19 and the next offset
        // above. 0x2201001E is capability 0x1E, version 1, with the next one at 0x220.
        if ((header & 0xFFFF) == id) {
            return offset;
        }
        // The mask clears the two low bits, which keeps the next read aligned to four bytes. A
        // next offset of 0 falls below the list start and ends the loop.
        offset = (header >> 20) & 0xFFC;
    }
    return 0;
}

// 0x18 is the extended capability id of Latency Tolerance Reporting.
UINT32 findLtrCapability(const Accessor& at) { return findExtendedCapability(at, 0x18); }

// Reads `count` bytes of a header with the widest reads the access allows.
bool readHeader(const Accessor& at, UINT8* bytes, UINT32 count)
{
    // Configuration reads fetch the header in one call, as a run of single bytes.
    if (!at.direct) {
        return at.io != nullptr && at.io->Pci.Read != nullptr &&
               !efiIsError(at.io->Pci.Read(at.io, EfiPciIoWidthUint8, 0, count, bytes));
    }
    // Window reads go four bytes at a time, so count has to be a multiple of four or the last step
    // writes past the buffer. After a failure the buffer is partly filled and not to be used.
    for (UINT32 offset = 0; offset < count; offset += 4) {
        UINT32 value = 0;
        if (!read32(at, offset, &value)) {
            return false;
        }
        // Splits the value lowest byte first, which gives the same layout as the byte reads:
        // 0x4A0B1E5A is stored as 5A 1E 0B 4A.
        bytes[offset] = static_cast<UINT8>(value);
        bytes[offset + 1] = static_cast<UINT8>(value >> 8);
        bytes[offset + 2] = static_cast<UINT8>(value >> 16);
        bytes[offset + 3] = static_cast<UINT8>(value >> 24);
    }
    return true;
}

// Labels the 64 header bytes by the layout of an ordinary device, whatever the header type. For a
// bridge the callers add printBridgeHeader, which reads the bytes from 0x10 on by the bridge
// layout.
void printDeviceHeader(const UINT8* h)
{
    printDetail("Vendor ID", "0x%04X", get16(h, 0x00));
    printDetail("Device ID", "0x%04X", get16(h, 0x02));
    printDetail("Command", "0x%04X", get16(h, 0x04));
    printDetail("Status", "0x%04X", get16(h, 0x06));
    printDetail("Revision ID", "0x%02X", h[0x08]);
    printDetail("Prog Intf", "0x%02X", h[0x09]);
    printDetail("Class Code", "0x%04X", get16(h, 0x0A));
    printDetail("Cache Line Size", "0x%02X", h[0x0C]);
    printDetail("Latency Timer", "0x%02X", h[0x0D]);
    printDetail("Header Type", "0x%02X", h[0x0E]);
    printDetail("BIST", "0x%02X", h[0x0F]);
    static const char* const kBars[] = {"BAR 0", "BAR 1", "BAR 2", "BAR 3", "BAR 4", "BAR 5"};
    for (UINT32 i = 0; i < 6; ++i) {
        printDetail(kBars[i], "0x%08X", get32(h, 0x10 + 4 * i));
    }
    printDetail("CardbusCisPtr", "0x%08X", get32(h, 0x28));
    printDetail("SubsysVendorId", "0x%04X", get16(h, 0x2C));
    printDetail("SubsysId", "0x%04X", get16(h, 0x2E));
    printDetail("ExpansionRomBase", "0x%08X", get32(h, 0x30));
    printDetail("CapabilitiesPtr", "0x%02X", h[0x34]);
    printDetail("InterruptLine", "0x%02X", h[0x3C]);
    printDetail("InterruptPin", "0x%02X", h[0x3D]);
    printDetail("MinGnt", "0x%02X", h[0x3E]);
    printDetail("MaxLat", "0x%02X", h[0x3F]);
}

// The bridge layout has two BARs; bus numbers and forwarding windows take the place of the other
// four.
void printBridgeHeader(const UINT8* h)
{
    printDetail("Bar[0]", "0x%08X", get32(h, 0x10));
    printDetail("Bar[1]", "0x%08X", get32(h, 0x14));
    printDetail("Primary Bus Number", "0x%02X", h[0x18]);
    printDetail("Secondary Bus Number", "0x%02X", h[0x19]);
    printDetail("Subordinate Bus Number", "0x%02X", h[0x1A]);
    printDetail("Secondary Latency Timer", "0x%02X", h[0x1B]);
    printDetail("I/O Base address", "0x%04X", h[0x1C]);
    printDetail("I/O Limit address", "0x%04X", h[0x1D]);
    printDetail("Secondary Status", "0x%04X", get16(h, 0x1E));
    printDetail("Memory Base address", "0x%04X", get16(h, 0x20));
    printDetail("Memory Limit address", "0x%04X", get16(h, 0x22));
    printDetail("Prefetchable Memory Base address", "0x%08X", get16(h, 0x24));
    printDetail("Prefetchable Memory Limit address", "0x%08X", get16(h, 0x26));
    printDetail("Prefetchable Base Upper 32 bits", "0x%08X", get32(h, 0x28));
    printDetail("Prefetchable Limit Upper 32 bits", "0x%08X", get32(h, 0x2C));
    printDetail("I/O Base Upper 16 bits", "0x%04X", get16(h, 0x30));
    printDetail("I/O Limit Upper 16 bits", "0x%04X", get16(h, 0x32));
    printDetail("Capability Pointer", "0x%02X", h[0x34]);
    printDetail("Expansion ROM BAR", "0x%08X", get32(h, 0x38));
    printDetail("Interrupt Line", "0x%02X", h[0x3C]);
    printDetail("Interrupt Pin", "0x%02X", h[0x3D]);
}

// A named bit range of a register; low and high are both part of it.
struct BitField {
    const char* name;
    UINT8 low;
    UINT8 high;
};

// A register line and the lines of its fields.
template <UINTN N>
void printRegister(const char* label, const char* format, UINT32 value, const BitField (&fields)[N])
{
    // The format applies to the whole register, and a 16-bit register arrives here widened to 32
    // bits. The field lines follow in table order, with N taken from the array itself.
    printDetail(label, format, value);
    for (const BitField& field : fields) {
        printDetail(field.name, "0x%02X", bits(value, field.low, field.high));
    }
}

// Prints the link registers in each case; extended adds the device registers before them and the
// L1 substates after them. Offsets such as 0x0C count from the start of the capability, not of the
// configuration space. A register that cannot be read loses its own lines and the rest still
// appear.
void printPcieCapabilities(const Accessor& at, bool extended)
{
    // 0x10 is the id of the PCI Express capability. Without it none of the registers below has an
    // address, so the function ends here, L1 substates included.
    const UINT32 pcie = findCapability(at, 0x10);
    if (pcie == 0) {
        printDetail("PCIe capability: PCI CAPABLITY", "%s", "<not found>");
        return;
    }
    UINT16 v16 = 0;
    UINT32 v32 = 0;
    if (extended) {
        static const BitField kCaps[] = {{"  -> CapabilityVersion", 0, 3},
                                         {"  -> DeviceType", 4, 7},
                                         {"  -> SlotImplemented", 8, 8},
                                         {"  -> InterruptMessageNumber", 9, 13}};
        if (read16(at, pcie + 0x02, &v16)) {
            printRegister("PCIe capability: PCI EXPRESS CAPABILITIES (Offset 02h)", "0x%04X", v16, kCaps);
        }
        static const BitField kDevCaps[] = {{"  -> MaxPayloadSizeSupported", 0, 2},
                                            {"  -> L0sAcceptableLatency", 6, 8},
                                            {"  -> L1AcceptableLatency", 9, 11},
                                            {"  -> RoleBasedErrorReporting", 15, 15},
                                            {"  -> CapturedSlotPowerLimitValue", 18, 25},
                                            {"  -> CapturedSlotPowerLimitScale", 26, 27},
                                            {"  -> FunctionLevelResetCapability", 28, 28}};
        if (read32(at, pcie + 0x04, &v32)) {
            printRegister("PCIe capability: DEVICE CAPABILITIES (Offset 04h)", "0x%08X", v32, kDevCaps);
        }
        static const BitField kDevControl[] = {{"  -> CorrectableErrorReportingEnable", 0, 0},
                                               {"  -> Non-FatalErrorReportingEnable", 1, 1},
                                               {"  -> FatalErrorReportingEnable", 2, 2},
                                               {"  -> UnsupportedRequestReportingEnable", 3, 3},
                                               {"  -> EnableRelaxedOrder", 4, 4},
                                               {"  -> MaxPayloadSize", 5, 7},
                                               {"  -> ExtendedTagEnable", 8, 8},
                                               {"  -> PhantomFunctionsEnable", 9, 9},
                                               {"  -> AuxPowerPMEnable", 10, 10},
                                               {"  -> EnableNoSnoop", 11, 11},
                                               {"  -> MaxReadRequestSize", 12, 14},
                                               {"  -> BridgeConfigRetryEnable", 15, 15}};
        if (read16(at, pcie + 0x08, &v16)) {
            printRegister("PCIe capability: DEVICE CONTROL (Offset 08h)", "0x%04X", v16, kDevControl);
        }
        static const BitField kDevCaps2[] = {{"  -> LTRMechanismSupported", 11, 11},
                                             {"  -> TPHCompleterSupported", 12, 13}};
        if (read32(at, pcie + 0x24, &v32)) {
            printRegister("PCIe capability: DEVICE CAPABILITIES 2 (Offset 24h)", "0x%08X", v32, kDevCaps2);
        }
        // The rows set the print order, which need not follow the bit order; here bit 10 comes
        // first.
        static const BitField kDevControl2[] = {{"  -> LtrMechanismEnable", 10, 10},
                                                {"  -> CompletionTimeoutValue", 0, 3},
                                                {"  -> CompletionTimeoutDisable", 4, 4}};
        if (read16(at, pcie + 0x28, &v16)) {
            printRegister("PCIe capability: DEVICE CONTROL 2 (Offset 28h)", "0x%04X", v16, kDevControl2);
        }
    }
    // Link capabilities and link control make up the short report, so they stand outside the
    // extended block.
    static const BitField kLinkCaps[] = {{"  -> MaxLinkSpeed", 0, 3},
                                         {"  -> MaximumLinkWidth", 4, 9},
                                         {"  -> ActiveStatePMSupport", 10, 11},
                                         {"  -> L0sExitLatency", 12, 14},
                                         {"  -> L1ExitLatency", 15, 17},
                                         {"  -> ClockPowerManagement", 18, 18},
                                         {"  -> SurpriseDownErrorReportingCapable", 19, 19},
                                         {"  -> DataLinkLayerActiveReportingCapable", 20, 20},
                                         {"  -> LinkBandwidthNotificationCapability", 21, 21},
                                         {"  -> PortNumber", 24, 31}};
    if (read32(at, pcie + 0x0C, &v32)) {
        printRegister("PCIe capability: LINK CAPABILITIES (Offset 0Ch)", "0x%08X", v32, kLinkCaps);
    }
    static const BitField kLinkControl[] = {{"  -> ActiveStatePMControl", 0, 1},
                                            {"  -> ReadCompletionBoundary", 3, 3},
                                            {"  -> EnableClockPowerManagement", 8, 8}};
    if (read16(at, pcie + 0x10, &v16)) {
        printRegister("PCIe capability: LINK CONTROL (Offset 10h)", "0x%04X", v16, kLinkControl);
    }
    if (!extended) {
        return;
    }
    // 0x1E is the L1 PM Substates capability. It lies in the extended list, which is walked
    // separately from the standard one.
    const UINT32 substates = findExtendedCapability(at, 0x1E);
    if (substates == 0) {
        printDetail("PCIe capability: L1 PM SS CAPABILITY", "%s", "<not found>");
        return;
    }
    consolePrintf("\n");
    // Each L1.1 row precedes its L1.2 row although L1.2 has the lower bit, so the bit numbers run
    // 1, 0, 3, 2.
    static const BitField kSsCaps[] = {{"  -> PciPmL11Supported", 1, 1},      {"  -> PciPmL12Supported", 0, 0},
                                       {"  -> AspmL11Supported", 3, 3},       {"  -> AspmL12Supported", 2, 2},
                                       {"  -> L1PmSsSupported", 4, 4},        {"  -> PortCommonModeRestoreTime", 8, 15},
                                       {"  -> PortTPowerOnScale", 16, 17},    {"  -> PortTPowerOnValue", 19, 23}};
    if (read32(at, substates + 0x04, &v32)) {
        printRegister("PCIe capability: L1 PM SS CAPABILITIES (Offset 04h)", "0x%08X", v32, kSsCaps);
    }
    static const BitField kSsControl1[] = {{"  -> PciPmL11Enabled", 1, 1},       {"  -> PciPmL12Enabled", 0, 0},
                                           {"  -> AspmL11Enabled", 3, 3},        {"  -> AspmL12Enabled", 2, 2},
                                           {"  -> CommonModeRestoreTime", 8, 15}, {"  -> LtrL12ThresholdValue", 16, 25},
                                           {"  -> LtrL12ThresholdScale", 29, 31}};
    if (read32(at, substates + 0x08, &v32)) {
        printRegister("PCIe capability: L1 PM SS CONTROL1 (Offset 08h)", "0x%08X", v32, kSsControl1);
    }
    static const BitField kSsControl2[] = {{"  -> TPowerOnScale", 0, 1}, {"  -> TPowerOnValue", 3, 7}};
    if (read32(at, substates + 0x0C, &v32)) {
        printRegister("PCIe capability: L1 PM SS CONTROL2 (Offset 0Ch)", "0x%08X", v32, kSsControl2);
    }
}

// Bit 7 of the header type marks a multi-function device and is masked out, so 0x01 and 0x81 are
// both bridges.
bool isBridge(const UINT8* header) { return (header[0x0E] & 0x7F) == 1; }
UINT16 classCode(const UINT8* header) { return get16(header, 0x0A); }
// True for the two classes that get the LTR and PCI Express lines; other storage classes are
// treated as ordinary devices.
bool isStorageController(const UINT8* header)
{
    return classCode(header) == kClassSata || classCode(header) == kClassNvme;
}

// The 32 bits behind the capability header hold the snoop latency in the lower half and the
// no-snoop latency in the upper one. A missing capability and a failed read show the same text.
void printLtrLine(const Accessor& at)
{
    const UINT32 ltr = findLtrCapability(at);
    UINT32 value = 0;
    if (ltr != 0 && read32(at, ltr + 4, &value)) {
        printDetail("LTR capability", "0x%08X", value);
    } else {
        printDetail("LTR capability", "%s", "<not found>");
    }
}

// Prints one function of the controller's window. The callers print the controller type first,
// because the counters that number it are raised at the end of this method.
void printPciDevice(const UINT8* header, const Accessor& at, bool extended)
{
    printDeviceHeader(header);
    consolePrintf("\n");
    const bool bridge = isBridge(header);
    if (isStorageController(header)) {
        printLtrLine(at);
    } else if (bridge) {
        printBridgeHeader(header);
    } else {
        // Other kinds of function get the plain header alone and leave both counters as they are.
        return;
    }
    consolePrintf("\n");
    printPcieCapabilities(at, extended);
    consolePrintf("\n");
    if (bridge) {
        // Raised after printing, so the first bridge carries the number 0 and the next one 1.
        ++run().bridgesShown;
    } else {
        ++run().controllersShown;
    }
}

// "PCI BRIDGE", "SATA CONTROLLER" or "NVME CONTROLLER" with its number; false
// for any other kind of function.
bool printControllerType(const UINT8* header, UINT32 bridges, UINT32 controllers)
{
    // The numbers are the counts of functions already shown, so they start at #0. SATA and NVMe
    // share one count: a SATA controller followed by an NVMe one gives "SATA CONTROLLER #0" and
    // "NVME CONTROLLER #1".
    if (isBridge(header)) {
        printDetail("Controller Type", "%s #%d", "PCI BRIDGE", bridges);
    } else if (classCode(header) == kClassSata) {
        printDetail("Controller Type", "%s #%d", "SATA CONTROLLER", controllers);
    } else if (classCode(header) == kClassNvme) {
        printDetail("Controller Type", "%s #%d", "NVME CONTROLLER", controllers);
    } else {
        return false;
    }
    return true;
}

// Shows a 64-bit value as two 32-bit halves, the lower one padded to eight digits: 0x400001000
// appears as 0x4_00001000.
void printHalves(UINT32 index, UINT64 value)
{
    printStatusLine(index, "0x%X_%08X", static_cast<UINT32>(value >> 32), static_cast<UINT32>(value));
}

}  // namespace

// ---- Section 7 ---------------------------------------------------------------------

bool controllerConfigurationTests(bool)
{
    // Set by infoMain once the controller is found, before this section starts.
    EFI_PCI_IO_PROTOCOL* io = run().controllerPciIo;
    if (io == nullptr) {
        consolePrintf("Tavix JOX controller not found, exiting...\n");
        return false;
    }
    // One read takes a snapshot of all 256 bytes, and every line below is printed from it. The
    // highest bytes used are the eight at 0xD8.
    UINT8 c[256];
    if (io->Pci.Read == nullptr || efiIsError(io->Pci.Read(io, EfiPciIoWidthUint8, 0, sizeof(c), c))) {
        return false;
    }
    // Passes by getting this far; a failed read has already returned. It is the one counted test
    // of this section, since the lines below go through printStatusLine.
    recordTestResult(kTestRawData, true);
    printDetail("Device ID", "0x%04X", get16(c, 0x02));
    printDetail("Vendor ID", "0x%04X", get16(c, 0x00));
    printDetail("ClassCode", "0x%04X", get16(c, 0x0A));
    printDetail("ProgIntf", "0x%02X", c[0x09]);
    printDetail("RevisionId", "0x%02X", c[0x08]);
    printDetail("Command", "0x%04X", get16(c, 0x04));
    printDetail("Status", "0x%04X", get16(c, 0x06));
    printDetail("Subsystem ID", "0x%04X", get16(c, 0x2E));

    // The three base addresses are 64 bits wide, so each fills two BAR slots: 0x10, 0x18 and 0x20.
    // They are shown raw, with their low flag bits.
    printHalves(kTestConfigBase, get64(c, 0x10));
    // The size is kept as a power of two; mappedDevices turns the same byte into a length by
    // shifting 1 left by it.
    printStatusLine(kTestConfigSize, "0x%02X", c[0x4C]);
    printHalves(kTestMemoryBase1, get64(c, 0x18));
    printHalves(kTestMemoryBase2, get64(c, 0x20));
    printStatusLine(kTestBar1Size, "0x%02X", c[0x4D]);
    printStatusLine(kTestBar2Size, "0x%02X", c[0x4E]);
    printStatusLine(kTestVmConfiguration, "0x%08X", get32(c, 0x44));
    printStatusLine(kTestVmAssignment, "0x%08X", get32(c, 0x48));
    // Eight consecutive registers, from 0x50 to 0x6C, go with rows 21 to 28.
    for (UINT32 i = 0; i < 8; ++i) {
        printStatusLine(kTestFunction0 + i, "0x%08X", get32(c, 0x50 + 4 * i));
    }
    consolePrintf("\n");
    // Either of the two low bits of the register at 0x44 is enough to count as enabled.
    const bool enhanced = (get32(c, 0x44) & 0x3) != 0;
    printDetail("JOX ENHANCEMENT", "%s", enhanced ? "ENABLED" : "DISABLED");
    if (!enhanced) {
        // The remaining registers are shown just for the enabled state; a disabled one is a valid
        // result and no failure.
        return true;
    }
    // Three steps cover both bus ranges and, with i = 2, the MEMBAR1 offset: rows 29, 30 and 31
    // from 0xC8, 0xCC and 0xD0.
    for (UINT32 i = 0; i < 3; ++i) {
        printStatusLine(kTestBusRange0 + i, "0x%08X", get32(c, 0xC8 + 4 * i));
    }
    // Row 32, the MEMBAR2 offset, takes its 64 bits from 0xD8.
    printHalves(kTestMembar1Offset + 1, get64(c, 0xD8));
    for (UINT32 i = 0; i < 8; ++i) {
        printStatusLine(kTestFn0Offset + i, "0x%08X", get32(c, 0xA8 + 4 * i));
    }
    return true;
}

// ---- Section 8 ---------------------------------------------------------------------

namespace {

// The last node of a device path before its end, or null when the path is
// malformed; at most `limit` nodes are walked.
const EFI_DEVICE_PATH_PROTOCOL* lastNode(const EFI_DEVICE_PATH_PROTOCOL* path)
{
    // Bounds the walk over a path that has no end node; such a path yields null.
    constexpr UINT32 kNodeLimit = 64;
    const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
    const auto* node = reinterpret_cast<const UINT8*>(path);
    for (UINT32 i = 0; node != nullptr && i < kNodeLimit; ++i) {
        const UINT16 length = static_cast<UINT16>(node[2] | node[3] << 8);
        // Any end node stops the walk, whatever its subtype. A path that consists of the end node
        // alone returns null, as last has not been set.
        if (node[0] == kDevicePathEnd) {
            return last;
        }
        // A node is at least as long as its own header. A length of 0 would keep the walk on the
        // same node.
        if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
            return nullptr;
        }
        last = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node);
        node += length;
    }
    return nullptr;
}

// The length is stored as two separate bytes, low byte first.
UINT16 nodeLength(const EFI_DEVICE_PATH_PROTOCOL* node)
{
    return static_cast<UINT16>(node->Length[0] | node->Length[1] << 8);
}

// The SATA port or NVMe namespace a device's path ends at, else 0.
UINT32 portValue(const EFI_DEVICE_PATH_PROTOCOL* path)
{
    const EFI_DEVICE_PATH_PROTOCOL* node = lastNode(path);
    // Also taken for a missing or malformed path, where lastNode returns null; the caller then
    // shows port 0.
    if (node == nullptr || node->Type != kDevicePathMessaging) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const UINT8*>(node);
    // Six bytes are the four of the node header and the 16-bit port number read here; a shorter
    // node would be read past its end.
    if (node->SubType == kDevicePathMessagingSata && nodeLength(node) >= 6) {
        return get16(bytes, 4);
    }
    // The namespace id is 32 bits wide, so the node needs at least eight bytes.
    if (node->SubType == kDevicePathMessagingNvmeNamespace && nodeLength(node) >= 8) {
        return get32(bytes, 4);
    }
    return 0;
}

// A firmware string as 8-bit text: at most `size` - 1 characters of it,
// control characters and those outside ASCII shown as '?' (the name is the
// driver's, and a terminal would act on an escape sequence).
void narrowText(const CHAR16* text, char* out, UINTN size)
{
    // n + 1 < size keeps one place for the terminator, so size has to be at least 1. A null text
    // gives an empty string.
    UINTN n = 0;
    for (; text != nullptr && n + 1 < size && text[n] != 0; ++n) {
        out[n] = text[n] >= 0x20 && text[n] < 0x7F ? static_cast<char>(text[n]) : '?';
    }
    out[n] = '\0';
}

// Opens a protocol without taking it over, so the driver that owns it stays connected. Returns
// null for an error as well as for a null interface; a result other than null is paired with
// closeFor on the same handle and GUID.
void* openFor(EFI_HANDLE handle, const EFI_GUID& guid)
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    void* interface = nullptr;
    if (efiIsError(bs->OpenProtocol(handle, &guid, &interface, toolContext().imageHandle, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        interface == nullptr) {
        return nullptr;
    }
    return interface;
}

void closeFor(EFI_HANDLE handle, const EFI_GUID& guid)
{
    toolContext().bootServices->CloseProtocol(handle, &guid, toolContext().imageHandle, nullptr);
}

// The device's capacity in 512-byte units, whatever its block size: a drive
// of 4 KiB blocks counted as 512-byte ones would show an eighth of its size.
// Held at the largest count rather than wrapped.
UINT64 sectorsOf(const EFI_BLOCK_IO_MEDIA& media)
{
    constexpr UINT64 kMost = ~UINT64{0};
    // LastBlock counts from 0, so the number of blocks is one more; the largest value is kept as
    // it is because adding 1 would wrap to 0.
    const UINT64 blocks = media.LastBlock != kMost ? media.LastBlock + 1 : kMost;
    // A block size of 0 is taken as 512, which keeps the divisions below away from zero.
    const UINT64 blockSize = media.BlockSize != 0 ? media.BlockSize : 512;
    if (blockSize % 512 == 0) {
        const UINT64 factor = blockSize / 512;
        // The limit is checked before multiplying. LastBlock 999 with 4096-byte blocks gives 1000
        // * 8 = 8000 units.
        return blocks > kMost / factor ? kMost : blocks * factor;
    }
    // For sizes that are no multiple of 512 the bytes are counted first and rounded down: 1000
    // blocks of 520 bytes are 520000 / 512 = 1015 units. When the byte count would overflow, the
    // result is held at the largest count that fits.
    return blocks > kMost / blockSize ? kMost / 512 : blocks * blockSize / 512;
}

// Shows one block device of the driver. The name comes from the driver's Component Name protocol,
// asked for this controller and child together, and the sizes come from the child's Block I/O.
// Every early return closes what has been opened up to then.
void showExportedDevice(EFI_HANDLE controller, EFI_HANDLE device)
{
    EFI_HANDLE driver = run().driverHandle;
    auto* blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL*>(openFor(device, kEfiBlockIoProtocolGuid));
    // A handle without Block I/O is no disk and is passed over silently.
    if (blockIo == nullptr) {
        return;
    }
    auto* names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(openFor(driver, kEfiComponentName2ProtocolGuid));
    if (names == nullptr) {
        closeFor(device, kEfiBlockIoProtocolGuid);
        return;
    }
    auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(openFor(device, kEfiDevicePathProtocolGuid));
    // The device path is optional; without it the device is still listed, with port 0.
    const UINT32 port = path != nullptr ? portValue(path) : 0;
    CHAR16* name = nullptr;
    const EFI_BLOCK_IO_MEDIA* media = blockIo->Media;
    // When the driver has no name for this pair the whole block is left out, but the closing calls
    // below still run.
    if (names->GetControllerName != nullptr && media != nullptr &&
        !efiIsError(names->GetControllerName(names, controller, device, "en-US", &name))) {
        // Room for 40 characters and the terminator; narrowText cuts a longer name.
        char model[41];
        narrowText(name, model, sizeof(model));
        char size[kCapacityTextSize];
        formatCapacity(size, sectorsOf(*media), true, false);
        consolePrintf("\n");
        printDetail("Model Number", "%s", model);
        printDetail("Port Bitmap", "0x%x", port);
        printDetail("Size", "%s", size);
        printDetail("MediaId", "%d", media->MediaId);
        printDetail("Last Block", "0x%x", static_cast<UINT32>(media->LastBlock));
        printDetail("Block Size", "%d bytes", media->BlockSize);
        printDetail("BlockIo Rev", "0x%lX%lX", static_cast<UINT32>(blockIo->Revision >> 32),
                    static_cast<UINT32>(blockIo->Revision));
    }
    if (path != nullptr) {
        closeFor(device, kEfiDevicePathProtocolGuid);
    }
    closeFor(driver, kEfiComponentName2ProtocolGuid);
    closeFor(device, kEfiBlockIoProtocolGuid);
}

}  // namespace

// Finds the driver's devices through the open-protocol records: for every handle with a device
// path it asks who has opened PCI I/O there, and shows the handles for which the driver did so.
// The run state has to hold the driver's handle by then.
bool exportedLogicalDevices(bool)
{
    RunState& state = run();
    if (state.driverHandle == nullptr) {
        consolePrintf("ERROR: Global JOX driver handle is NULL.\n");
        return false;
    }
    // Looked up on first use and kept in the run state. The PCI I/O itself is not needed here,
    // hence the null argument.
    if (state.controllerHandle == nullptr) {
        state.controllerHandle = findControllerHandle(nullptr);
    }
    if (state.controllerHandle == nullptr) {
        consolePrintf("ERROR: Global JOX controller handle is NULL.\n");
        return false;
    }
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    if (bs->LocateHandleBuffer == nullptr ||
        efiIsError(bs->LocateHandleBuffer(ByProtocol, &kEfiDevicePathProtocolGuid, nullptr, &count, &handles)) ||
        handles == nullptr) {
        consolePrintf("ERROR: Cannot locate any of Device Path protocols.\n");
        return false;
    }
    for (UINTN i = 0; i < count; ++i) {
        void* path = nullptr;
        const EFI_STATUS opened = bs->OpenProtocol(handles[i], &kEfiDevicePathProtocolGuid, &path,
                                                   toolContext().imageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
        if (efiIsError(opened)) {
            consolePrintf("WARNING: Cannot open Device Path protocol for handle %d (status %r)\n",
                          static_cast<UINT32>(i), opened);
            continue;
        }
        EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
        UINTN entryCount = 0;
        // Handles without PCI I/O end up here, which is normal, because the list was made by
        // device path. The path is closed before moving on.
        if (bs->OpenProtocolInformation == nullptr ||
            efiIsError(bs->OpenProtocolInformation(handles[i], &kEfiPciIoProtocolGuid, &entries, &entryCount))) {
            closeFor(handles[i], kEfiDevicePathProtocolGuid);
            continue;
        }
        for (UINTN e = 0; entries != nullptr && e < entryCount; ++e) {
            // The agent is the driver that opened PCI I/O, and ControllerHandle is the handle it
            // opened it for. An entry that is no block device is dropped in showExportedDevice.
            if (entries[e].AgentHandle == state.driverHandle && entries[e].ControllerHandle != nullptr) {
                showExportedDevice(handles[i], entries[e].ControllerHandle);
            }
        }
        // The firmware allocates the entries for each call, so they are freed inside the loop.
        poolFree(entries);
        closeFor(handles[i], kEfiDevicePathProtocolGuid);
    }
    poolFree(handles);
    // Having no exported device is no failure.
    return true;
}

// ---- Section 9 ---------------------------------------------------------------------

bool mappedDevices(bool extended)
{
    // Walks the controller's configuration window, in which each possible function has its own
    // 4096 bytes, and prints the functions that answer.
    EFI_PCI_IO_PROTOCOL* io = run().controllerPciIo;
    if (io == nullptr) {
        consolePrintf("Tavix JOX controller not found, exiting...\n");
        return false;
    }
    UINT8 sizeShift = 0;
    UINT64 bar = 0;
    if (io->Pci.Read == nullptr || efiIsError(io->Pci.Read(io, EfiPciIoWidthUint8, 0x4C, 1, &sizeShift)) ||
        efiIsError(io->Pci.Read(io, EfiPciIoWidthUint64, 0x10, 1, &bar))) {
        return false;
    }
    // Recorded as soon as the window's size and address are known. The row is status-only, so it
    // does not affect the result.
    recordTestResult(kTestMapped, true);
    // Printing the mapped devices numbers them from these counters, so both start again at 0.
    run().bridgesShown = 0;
    run().controllersShown = 0;
    // The size register and the BAR come from the controller: the scan never
    // goes past the last function number, nor wraps past the top of memory.
    const UINT64 base = bar & ~UINT64{0xF};
    // The byte is an exponent. 28 gives 268,435,456 bytes, which the next check cuts to the 255
    // buses the scan visits. From 40 on the shift is skipped, since shifting by 64 or more is
    // undefined.
    UINT64 size = sizeShift < 40 ? UINT64{1} << sizeShift : kLargestWindow;
    if (size > kLargestWindow) {
        size = kLargestWindow;
    }
    // ~base is the distance from base to the highest address. For a base of 0xFFFFFFFFFFF00000 it
    // is 0xFFFFF, and a larger window is cut to that.
    if (size > ~base) {
        size = ~base;
    }
    // The template for each function's accessor: memory reads through the controller's PCI I/O,
    // with the address filled in below.
    const Accessor window{io, true, 0};
    for (UINT32 b = 0; b < kBuses; ++b) {
        for (UINT32 d = 0; d < kDevices; ++d) {
            // Bus, device and function form one running number: bus 1, device 2, function 3 is (1
            // * 32 + 2) * 8 + 3 = 275, which lies at 275 * 4096 = 0x113000 in the window.
            for (UINT32 f = 0; f < kFunctions; ++f) {
                // Compared as an offset: base + size never wraps, so neither
                // does the address of a function inside.
                const UINT64 offset = ((UINT64{b} * kDevices + d) * kFunctions + f) * kFunctionSpan;
                if (offset >= size) {
                    return true;  // every later function lies further on
                }
                const UINT64 address = base + offset;
                Accessor at = window;
                at.address = address;
                UINT16 vendorId = 0;
                // All ones, and 0 likewise, stand for an empty place. Every function number is
                // probed, even when function 0 of the device is absent.
                if (!read16(at, 0, &vendorId) || vendorId == 0 || vendorId == 0xFFFF) {
                    continue;
                }
                // 64 bytes are enough for the header lines; capabilities are read from the device
                // itself through the accessor.
                UINT8 header[64];
                if (!readHeader(at, header, sizeof(header))) {
                    continue;
                }
                // The result is not needed: a function of another kind goes without a type line
                // but is still printed.
                printControllerType(header, run().bridgesShown, run().controllersShown);
                printDetail("JOXs CFGSPC Segment", "%02X/%02X/%02X", b, d, f);
                printDetail("JOXs CFGBAR Address", "0x%08X_%08X", static_cast<UINT32>(address >> 32),
                            static_cast<UINT32>(address));
                printPciDevice(header, at, extended);
            }
        }
    }
    return true;
}

// ---- Section 10 --------------------------------------------------------------------

namespace {

// True when the device path names PCI device 14, function 0 on its way.
bool pathReachesController(const EFI_DEVICE_PATH_PROTOCOL* path)
{
    // The same bound as in lastNode, for a path without an end node.
    constexpr UINT32 kNodeLimit = 64;
    const auto* node = reinterpret_cast<const UINT8*>(path);
    for (UINT32 i = 0; node != nullptr && i < kNodeLimit && node[0] != kDevicePathEnd; ++i) {
        const UINT16 length = static_cast<UINT16>(node[2] | node[3] << 8);
        if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
            return false;
        }
        // A PCI node carries the function in byte 4 and the device in byte 5, which is why it must
        // be six bytes long. Any such node on the way matches, so devices behind the controller
        // are found too. The node holds no bus number to compare.
        if (node[0] == kDevicePathHardware && node[1] == kDevicePathHardwarePci && length >= 6 &&
            node[4] == kControllerFunction && node[5] == kControllerDevice) {
            return true;
        }
        node += length;
    }
    return false;
}

// The handle with NVMe pass-through whose device path leads through the controller's device and
// function numbers, or null.
EFI_HANDLE controllerPassThruHandle()
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    if (bs->LocateHandleBuffer == nullptr ||
        efiIsError(bs->LocateHandleBuffer(ByProtocol, &kEfiNvmExpressPassThruProtocolGuid, nullptr, &count,
                                          &handles)) ||
        handles == nullptr) {
        return nullptr;
    }
    EFI_HANDLE chosen = nullptr;
    for (UINTN i = 0; i < count; ++i) {
        void* path = nullptr;
        if (!efiIsError(bs->HandleProtocol(handles[i], &kEfiDevicePathProtocolGuid, &path)) && path != nullptr &&
            pathReachesController(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path))) {
            // The loop runs on after a match, so the last matching handle is the one returned.
            chosen = handles[i];
        }
    }
    poolFree(handles);
    return chosen;
}

constexpr UINT64 kNvmeTimeout = 50'000'000;  // 5 s in 100 ns units
// The size of both data buffers and of each transfer; the controller's identify data fills exactly
// this much.
constexpr UINT32 kNvmeDataBytes = 4096;

// Sends one admin command and waits for it. The data buffer has to hold kNvmeDataBytes and meet
// the protocol's alignment, and completion.DW0 carries the command's result afterwards.
bool adminCommand(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* nvme, UINT8 opcode, UINT32 cdw10, UINT8* data,
                  EFI_NVM_EXPRESS_COMPLETION* completion)
{
    EFI_NVM_EXPRESS_COMMAND command{};
    command.Cdw0 = opcode;
    // Tells the driver which command words are filled in; Cdw10 counts just with its flag.
    command.Flags = kNvmeCdw10Valid;
    command.Cdw10 = cdw10;
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
    packet.CommandTimeout = kNvmeTimeout;
    packet.TransferBuffer = data;
    packet.TransferLength = kNvmeDataBytes;
    packet.QueueType = kNvmeAdminQueue;
    packet.NvmeCmd = &command;
    packet.NvmeCompletion = completion;
    *completion = EFI_NVM_EXPRESS_COMPLETION{};
    // Namespace 0 addresses the controller itself, and the null event makes the call blocking, so
    // the packet and command on the stack outlive it.
    return nvme->PassThru != nullptr && !efiIsError(nvme->PassThru(nvme, 0, &packet, nullptr));
}

// A fixed-width text field of the controller data: copied into a terminated
// buffer (the field itself has no terminator), control bytes shown as '?',
// then leading spaces dropped.
void printIdentifyText(const char* label, const UINT8* data, UINTN at, UINTN width)
{
    // Sized for the widest field, the 40-character model number, and its terminator.
    char text[41];
    UINTN n = 0;
    for (; n < width && n + 1 < sizeof(text); ++n) {
        const UINT8 c = data[at + n];
        text[n] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    text[n] = '\0';
    // Only leading spaces go; spaces that pad the end of the field are still printed.
    printDetail(label, "%s", trimLeadingSpaces(text));
}

// For each namespace the firmware reports, asks the controller for its identify data and, if that
// names a host memory buffer, for the current setting. Not finding a pass-through handle prints
// nothing.
void showHmbDevices()
{
    EFI_HANDLE handle = controllerPassThruHandle();
    if (handle == nullptr) {
        return;
    }
    auto* nvme = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*>(openFor(handle, kEfiNvmExpressPassThruProtocolGuid));
    if (nvme == nullptr) {
        return;
    }
    // The buffer meets the protocol's alignment, which must be a power of two
    // no larger than a page to be taken as one.
    UINTN align = 1;
    if (nvme->Mode != nullptr) {
        const UINT32 wanted = nvme->Mode->IoAlign;
        // A power of two shares no bit with its predecessor: 4 & 3 is 0, while 6 & 5 is 4 and is
        // refused. Refused values leave align at 1, because the rounding below works just for
        // powers of two.
        if (wanted > 1 && wanted <= 4096 && (wanted & (wanted - 1)) == 0) {
            align = wanted;
        }
    }
    // One allocation serves both buffers; the extra align bytes leave room for moving the start
    // up.
    auto* raw = static_cast<UINT8*>(poolAllocate(kNvmeDataBytes * 2 + align));
    if (raw == nullptr) {
        consolePrintf("ERROR: Failed to allocate memory for the NVMe data.\n");
        closeFor(handle, kEfiNvmExpressPassThruProtocolGuid);
        return;
    }
    // Rounds up to the next multiple of align: 0x1003 with align 16 becomes 0x1010. At most align
    // - 1 bytes are lost.
    UINT8* identify = reinterpret_cast<UINT8*>((reinterpret_cast<UINTN>(raw) + align - 1) & ~(align - 1));
    // Aligned as well, because 4096 is a multiple of every accepted alignment.
    UINT8* features = identify + kNvmeDataBytes;
    // This value asks GetNextNamespace for the first namespace; each call then replaces it with
    // the next id.
    UINT32 namespaceId = 0xFFFFFFFF;
    // A namespace list that never ends is the firmware's fault; the walk
    // stops at the largest count a controller can report.
    for (UINT32 guard = 0; guard < 1024 && nvme->GetNextNamespace != nullptr &&
                           !efiIsError(nvme->GetNextNamespace(nvme, &namespaceId));
         ++guard) {
        EFI_NVM_EXPRESS_COMPLETION completion{};
        fillBytes(identify, 0, kNvmeDataBytes);
        // Opcode 0x06 is Identify, and the 1 in Cdw10 asks for the controller's data. The buffer
        // is cleared beforehand so that no earlier answer shows through.
        if (!adminCommand(nvme, 0x06, 1, identify, &completion)) {
            break;
        }
        // The preferred and minimum host memory buffer sizes, which NVMe counts in units of 4 KiB
        // and which are printed without conversion.
        const UINT32 preferred = get32(identify, 272);
        const UINT32 minimum = get32(identify, 276);
        // Both sizes 0 means that the controller asks for no host memory buffer.
        if (preferred == 0 && minimum == 0) {
            continue;
        }
        fillBytes(features, 0, kNvmeDataBytes);
        // Opcode 0x0A is Get Features, and 0x0D the Host Memory Buffer feature. Its flags come
        // back in the completion, its size and addresses in the data buffer.
        if (!adminCommand(nvme, 0x0A, 0x0D, features, &completion)) {
            break;
        }
        printDetail("NVMe Vendor ID", "0x%04X", get16(identify, 0));
        printDetail("NVMe Subsystem Vendor ID", "0x%04X", get16(identify, 2));
        printIdentifyText("NVMe Serial Number", identify, 4, 20);
        printIdentifyText("NVMe Model Number", identify, 24, 40);
        printIdentifyText("NVMe Firmware Revision", identify, 64, 8);
        printDetail("Host Memory Buffer Preferred Size", "0x%08X", preferred);
        printDetail("Host Memory Buffer Minimum Size", "0x%08X", minimum);
        consolePrintf("\n");
        // Bit 0 of DW0 is the enable flag, bit 1 the memory return flag. The details below are
        // printed just for an enabled buffer.
        const bool enabled = (completion.DW0 & 0x1) != 0;
        printDetail("Host Memory Buffer is enabled", "%s", enabled ? "TRUE" : "FALSE");
        if (enabled) {
            printDetail("Host Memory Buffer size", "0x%08X", get32(features, 0));
            printDetail("Host Memory Buffer List Address Lower", "0x%08X", get32(features, 4));
            printDetail("Host Memory Buffer List Address Upper", "0x%08X", get32(features, 8));
            printDetail("Host Memory Buffer List Entry Count", "0x%08X", get32(features, 12));
            printDetail("Memory Return", "%s", (completion.DW0 & 0x2) != 0 ? "TRUE" : "FALSE");
        }
        consolePrintf("\n");
    }
    closeFor(handle, kEfiNvmExpressPassThruProtocolGuid);
    // The pool gave out raw, so raw is freed; identify may point further in.
    poolFree(raw);
}

}  // namespace

// Records a status-only row that shows support for the check itself; it says nothing about whether
// a drive with such a buffer was found.
bool hmbTests(bool)
{
    recordTestResult(kTestHmb, true);
    showHmbDevices();
    return true;
}

// ---- The devices outside the controller ------------------------------------------------

bool scanNonJoxDevices()
{
    // Prints every PCI function that has a PCI I/O handle, without filtering by id. It runs in
    // place of the report, so it keeps its own counters and leaves the run state alone.
    printDetail("Non JOX managed drives information", "%s", "");
    UINT32 bridges = 0;
    UINT32 controllers = 0;
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    if (bs == nullptr || bs->LocateHandleBuffer == nullptr ||
        efiIsError(bs->LocateHandleBuffer(ByProtocol, &kEfiPciIoProtocolGuid, nullptr, &count, &handles)) ||
        handles == nullptr) {
        // No PCI handles means nothing to list, which counts as success.
        return true;
    }
    // Every handle's location, asked once: the walk below visits every
    // number and would otherwise ask each handle at each of them.
    struct Located {
        EFI_PCI_IO_PROTOCOL* io;
        UINTN segment, bus, device, function;
    };
    // One entry per handle is the most that can be needed; an empty list still asks for one entry,
    // so that null can mean just a failed allocation.
    auto* located = static_cast<Located*>(poolAllocate(sizeof(Located) * (count != 0 ? count : 1)));
    if (located == nullptr) {
        consolePrintf("ERROR: Failed to allocate memory for the PCI handles.\n");
        poolFree(handles);
        return false;
    }
    UINTN known = 0;
    for (UINTN i = 0; i < count; ++i) {
        void* interface = nullptr;
        if (efiIsError(bs->HandleProtocol(handles[i], &kEfiPciIoProtocolGuid, &interface)) || interface == nullptr) {
            continue;
        }
        // Filled in place but kept just when the location was read; otherwise known stays and the
        // next handle overwrites the entry.
        Located& entry = located[known];
        entry.io = static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
        if (entry.io->GetLocation != nullptr &&
            !efiIsError(entry.io->GetLocation(entry.io, &entry.segment, &entry.bus, &entry.device, &entry.function))) {
            ++known;
        }
    }
    // From here on the interface pointers in located are enough.
    poolFree(handles);
    // Walking the numbers instead of the list gives the output in bus, device and function order,
    // whatever order the firmware returned. That is 65,280 positions, each compared with the known
    // locations.
    for (UINT32 b = 0; b < kBuses; ++b) {
        for (UINT32 d = 0; d < kDevices; ++d) {
            for (UINT32 f = 0; f < kFunctions; ++f) {
                const Located* found = nullptr;
                // The first entry with the three numbers is taken; the segment is printed below
                // but plays no part in the match.
                for (UINTN i = 0; i < known && found == nullptr; ++i) {
                    if (located[i].bus == b && located[i].device == d && located[i].function == f) {
                        found = &located[i];
                    }
                }
                if (found == nullptr) {
                    continue;
                }
                // Each function is read through its own PCI I/O, so no memory address is needed.
                const Accessor at{found->io, false, 0};
                UINT8 header[256];
                if (!readHeader(at, header, sizeof(header))) {
                    printDetail("Reading configuration space data", "%s", "FAILED");
                    // One unreadable function is reported and skipped; the scan goes on.
                    continue;
                }
                const bool bridge = isBridge(header);
                // Bridges are excluded so that each function raises at most one of the two
                // counters.
                const bool storage = !bridge && isStorageController(header);
                // Printed before the counters go up, so numbering starts at #0 as in the window
                // scan.
                printControllerType(header, bridges, controllers);
                if (bridge) {
                    ++bridges;
                } else if (storage) {
                    ++controllers;
                }
                printDetail("SEG/BUS/DEV/FUNC", "%02X/%02X/%02X/%02X", static_cast<UINT32>(found->segment), b, d, f);
                printDeviceHeader(header);
                consolePrintf("\n");
                if (storage) {
                    printLtrLine(at);
                    consolePrintf("\n");
                    // This scan has no short form and asks for the extended registers each time.
                    printPcieCapabilities(at, true);
                    consolePrintf("\n");
                } else if (bridge) {
                    printBridgeHeader(header);
                    consolePrintf("\n");
                    printPcieCapabilities(at, true);
                    consolePrintf("\n");
                }
            }
        }
    }
    poolFree(located);
    return true;
}

}  // namespace uefi::info
