// HbxJoxInfo's hardware sections on the stand-in firmware: the controller's
// registers, its exported devices, the walk of its configuration window, the
// drives with a host memory buffer and the scan outside the controller.
// Register values and capability lists come from the device: loops, pointers
// into the header and windows that wrap must end the walks, not the run.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "InfoPlatform.h"
#include "uefi/common/RaidConfigProtocol.h"
#include "uefi/info/Info.h"

namespace devices_test {

using infotest::Platform;

std::string detail(const std::string& label, const std::string& value, const std::string& lead = "       ")
{
    const int gap = 70 - static_cast<int>(label.size()) - static_cast<int>(value.size());
    return lead + label + ":" + std::string(gap > 0 ? gap : 0, ' ') + value + "\n";
}

// The text of section `number` up to the next header or the totals.
std::string section(const std::string& transcript, int number)
{
    char header[16];
    std::snprintf(header, sizeof(header), "\n%2d. ", number);
    const size_t start = transcript.find(header);
    if (start == std::string::npos) {
        return "";
    }
    std::snprintf(header, sizeof(header), "\n%2d. ", number + 1);
    size_t end = transcript.find(header, start + 1);
    if (end == std::string::npos) {
        end = transcript.find("\n\nNumber of successes", start);
    }
    return transcript.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

template <typename Bytes>
void put16(Bytes& c, size_t at, uint16_t v) { std::memcpy(c.data() + at, &v, 2); }
template <typename Bytes>
void put32(Bytes& c, size_t at, uint32_t v) { std::memcpy(c.data() + at, &v, 4); }

struct FunctionShape {
    uint16_t vendorId = 0x8086;
    uint16_t deviceId = 0x7A38;
    uint16_t classCode = 0x0604;  // base class and subclass
    uint8_t headerType = 0x01;
    bool pcie = true;
    bool ltr = false;
    bool substates = false;
};

// A function's configuration space: power management at 0x40, PCI Express at
// 0x70, and in the extended space LTR at 0x100 and L1 PM substates after it.
void shapeFunction(std::array<uint8_t, 4096>& c, const FunctionShape& s)
{
    put16(c, 0x00, s.vendorId);
    put16(c, 0x02, s.deviceId);
    put16(c, 0x0A, s.classCode);
    c[0x0E] = s.headerType;
    c[0x34] = 0x40;
    c[0x40] = 0x01;
    c[0x41] = s.pcie ? 0x70 : 0x00;
    if (s.pcie) {
        c[0x70] = 0x10;
        put16(c, 0x72, 0x0042);        // version 2, root port
        put32(c, 0x74, 0x10008FC2);    // FLR, role-based errors, payload 256
        put16(c, 0x78, 0x2930);        // read request 512, payload 256, relaxed order
        put32(c, 0x7C, 0x0147AC43);    // port 1, gen 3 x4, ASPM L0s and L1
        put16(c, 0x80, 0x0142);
        put32(c, 0x94, 0x00000800);    // LTR supported
        put16(c, 0x98, 0x0405);
    }
    uint16_t next = s.substates ? 0x120 : 0;
    if (s.ltr) {
        put32(c, 0x100, 0x18u | 1u << 16 | uint32_t{next} << 20);
        put32(c, 0x104, 0x10031003);
    } else if (s.substates) {
        put32(c, 0x100, 0x1Eu | 1u << 16);  // the substates first, at 0x100
        next = 0x100;
    }
    if (s.substates) {
        const size_t at = next;
        if (at != 0x100) {
            put32(c, at, 0x1Eu | 1u << 16);
        }
        put32(c, at + 4, 0x0028281F);
        put32(c, at + 8, 0x40A0280F);
        put32(c, at + 12, 0x00000028);
    }
}

// Section 7 with the controller's enhancement bits clear and set.
TEST(InfoDevices, ControllerRegistersShowTheEnhancedBlockOnlyWhenEnabled)
{
    struct Case {
        const char* name;
        uint32_t vmConfiguration;
        bool enhanced;
    };
    const Case cases[] = {
        {"bits 0-1 clear, others set", 0xFFFFFFFC, false},
        {"bit 1 set", 0x00000002, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform p;
        auto& config = p.controller.config();
        put32(config, 0x44, c.vmConfiguration);
        for (uint32_t i = 0; i < 12; ++i) {
            put32(config, 0xA8 + 4 * i, 0xA0000000 + i);
        }
        put32(config, 0xD8, 0x00200000);
        put32(config, 0xDC, 0x00000001);
        EXPECT_EQ(p.run(), EFI_SUCCESS);
        const std::string text = section(p.transcript(), 7);
        EXPECT_NE(text.find(detail("JOX ENHANCEMENT", c.enhanced ? "ENABLED" : "DISABLED")), std::string::npos);
        if (!c.enhanced) {
            EXPECT_EQ(text.find(" 7.18 "), std::string::npos) << text;
            continue;
        }
        const std::string tail =
            detail("JOX ENHANCEMENT", "ENABLED") +
            detail("Bus Range Root BUS 0 Register", "0xA0000008", "  7.18 ") +
            detail("Bus Range Root BUS 1 Register", "0xA0000009", "  7.19 ") +
            detail("MEMBAR1 Offset Root Bus 1 Register", "0xA000000A", "  7.20 ") +
            detail("MEMBAR2 Offset Root Bus 1 Register", "0x1_00200000", "  7.21 ") +
            detail("FN0 Assign Root Bus 1 Offset Register", "0xA0000000", "  7.22 ") +
            detail("FN1 Assign Root Bus 1 Offset Register", "0xA0000001", "  7.23 ") +
            detail("FN2 Assign Root Bus 1 Offset Register", "0xA0000002", "  7.24 ") +
            detail("FN3 Assign Root Bus 1 Offset Register", "0xA0000003", "  7.25 ") +
            detail("FN4 Assign Root Bus 1 Offset Register", "0xA0000004", "  7.26 ") +
            detail("FN5 Assign Root Bus 1 Offset Register", "0xA0000005", "  7.27 ") +
            detail("FN6 Assign Root Bus 1 Offset Register", "0xA0000006", "  7.28 ") +
            detail("FN7 Assign Root Bus 1 Offset Register", "0xA0000007", "  7.29 ");
        EXPECT_EQ(text.substr(text.find("       JOX ENHANCEMENT")), tail);
    }
}

// Section 9 over a window holding a root port, an NVMe drive behind it, and
// functions that must be skipped: vendor 0, and a slot that reads all ones.
TEST(InfoDevices, WindowWalkShowsBridgesAndStorageControllersInOrder)
{
    Platform p;
    shapeFunction(p.window.at(0, 1, 0), FunctionShape{});
    FunctionShape nvme{0x144D, 0xA808, 0x0108, 0x00, true, true, true};
    shapeFunction(p.window.at(1, 0, 0), nvme);
    FunctionShape sata{0x8086, 0x2822, 0x0106, 0x00, true, false, false};
    shapeFunction(p.window.at(2, 0, 0), sata);
    FunctionShape other{0x14E4, 0x1682, 0x0200, 0x00, true, false, false};
    shapeFunction(p.window.at(0, 28, 0), other);
    p.window.at(0, 2, 0)[0] = 0;  // vendor id 0
    auto& ones = p.window.at(0, 3, 0);
    std::memset(ones.data(), 0xFF, ones.size());

    EXPECT_EQ(p.run({"/extended"}), EFI_SUCCESS);
    const std::string text = section(p.transcript(), 9);
    // Functions in window order, each kind numbered from 0.
    const std::string places[] = {"00/01/00", "00/1C/00", "01/00/00", "02/00/00"};
    size_t last = 0;
    for (const std::string& place : places) {
        const size_t at = text.find(detail("JOXs CFGSPC Segment", place));
        ASSERT_NE(at, std::string::npos) << place << "\n" << text;
        EXPECT_GT(at, last);
        last = at;
    }
    EXPECT_EQ(count(text, "JOXs CFGSPC Segment"), 4u) << "vendor 0 and all-ones slots are skipped";
    EXPECT_NE(text.find(detail("Controller Type", "PCI BRIDGE #0") + detail("JOXs CFGSPC Segment", "00/01/00") +
                        detail("JOXs CFGBAR Address", "0x00000000_D0008000")),
              std::string::npos);
    EXPECT_NE(text.find(detail("Controller Type", "NVME CONTROLLER #0") + detail("JOXs CFGSPC Segment", "01/00/00")),
              std::string::npos);
    EXPECT_NE(text.find(detail("Controller Type", "SATA CONTROLLER #1") + detail("JOXs CFGSPC Segment", "02/00/00")),
              std::string::npos);
    // The network function gets its place lines and header only.
    const size_t nic = text.find(detail("JOXs CFGSPC Segment", "00/1C/00"));
    const std::string nicPart = text.substr(nic, text.find("Controller Type", nic) - nic);
    EXPECT_NE(nicPart.find(detail("MaxLat", "0x00")), std::string::npos);
    EXPECT_EQ(nicPart.find("PCIe capability"), std::string::npos) << nicPart;
    EXPECT_EQ(nicPart.find("LTR"), std::string::npos);

    // The bridge under /extended: its capabilities, and no substates.
    const size_t bridge = text.find(detail("JOXs CFGSPC Segment", "00/01/00"));
    const std::string bridgePart = text.substr(bridge, nic - bridge);
    EXPECT_NE(bridgePart.find(detail("Secondary Bus Number", "0x00")), std::string::npos);
    EXPECT_NE(bridgePart.find(detail("PCIe capability: PCI EXPRESS CAPABILITIES (Offset 02h)", "0x0042") +
                              detail("  -> CapabilityVersion", "0x02") + detail("  -> DeviceType", "0x04")),
              std::string::npos);
    EXPECT_NE(bridgePart.find(detail("PCIe capability: LINK CAPABILITIES (Offset 0Ch)", "0x0147AC43") +
                              detail("  -> MaxLinkSpeed", "0x03") + detail("  -> MaximumLinkWidth", "0x04")),
              std::string::npos);
    EXPECT_NE(bridgePart.find(detail("PCIe capability: L1 PM SS CAPABILITY", "<not found>")), std::string::npos);

    // The drive: its LTR value and its substates.
    const size_t drive = text.find(detail("JOXs CFGSPC Segment", "01/00/00"));
    const std::string drivePart = text.substr(drive, text.find("JOXs CFGSPC Segment", drive + 10) - drive);
    EXPECT_NE(drivePart.find(detail("LTR capability", "0x10031003")), std::string::npos) << drivePart;
    EXPECT_NE(drivePart.find("\n" + detail("PCIe capability: L1 PM SS CAPABILITIES (Offset 04h)", "0x0028281F") +
                             detail("  -> PciPmL11Supported", "0x01") + detail("  -> PciPmL12Supported", "0x01")),
              std::string::npos)
        << drivePart;
    EXPECT_NE(drivePart.find(detail("PCIe capability: L1 PM SS CONTROL2 (Offset 0Ch)", "0x00000028") +
                             detail("  -> TPowerOnScale", "0x00") + detail("  -> TPowerOnValue", "0x05")),
              std::string::npos);
    // The SATA controller has no LTR capability.
    EXPECT_NE(text.find(detail("LTR capability", "<not found>")), std::string::npos);
}

// Capability lists and window registers as a broken or hostile device gives
// them: every walk ends, the scan stays inside the window and the top of
// memory, and the run still completes.
TEST(InfoDevices, HostileCapabilityListsAndWindowsEndTheirWalks)
{
    struct Case {
        const char* name;
        std::function<void(std::array<uint8_t, 4096>&)> shape;
        const char* shows;
    };
    const Case cases[] = {
        {"a standard entry pointing at itself", [](auto& c) { c[0x71] = 0x70; c[0x70] = 0x05; },
         "PCIe capability: PCI CAPABLITY"},
        {"a next pointer into the header", [](auto& c) { c[0x41] = 0x10; },
         "PCIe capability: PCI CAPABLITY"},
        {"a list start of all ones", [](auto& c) { put16(c, 0x34, 0xFFFF); }, "PCIe capability: PCI CAPABLITY"},
        {"an extended entry pointing at itself", [](auto& c) { put32(c, 0x100, 0x19u | 0x100u << 20); },
         "PCIe capability: L1 PM SS CAPABILITY"},
        {"an extended pointer below the extended space", [](auto& c) { put32(c, 0x100, 0x19u | 0x0FCu << 20); },
         "PCIe capability: L1 PM SS CAPABILITY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform p;
        auto& bridge = p.window.at(0, 1, 0);
        shapeFunction(bridge, FunctionShape{});
        c.shape(bridge);
        EXPECT_EQ(p.run({"/extended"}), EFI_SUCCESS);
        const std::string text = section(p.transcript(), 9);
        EXPECT_NE(text.find(detail(c.shows, "<not found>")), std::string::npos) << text;
        EXPECT_NE(p.transcript().find("Total tests: 11\n"), std::string::npos);
    }

    struct Window {
        const char* name;
        uint64_t bar;
        uint8_t sizeShift;
        uint64_t mostReads;
    };
    // 255 buses of 256 functions is the most the scan can visit; one read
    // each when nothing answers.
    const Window windows[] = {
        {"a size beyond any window", 0xD0000004, 0xFF, 255 * 256},
        {"a size of 64 bits", 0xD0000004, 64, 255 * 256},
        {"a window at the top of memory", 0xFFFFFFFFFFF00004ull, 40, 256},
        {"a window of one function", 0xD0000004, 12, 1},
    };
    for (const Window& w : windows) {
        SCOPED_TRACE(w.name);
        Platform p;
        // What a scan that wrapped past the top of memory would read next.
        infotest::ConfigWindow top{p.fw, 0xFFFFFFFFFFF00000ull, 20};
        infotest::ConfigWindow bottom{p.fw, 0, 28};
        std::memcpy(p.controller.config().data() + 0x10, &w.bar, 8);
        p.controller.config()[0x4C] = w.sizeShift;
        EXPECT_EQ(p.run(), EFI_SUCCESS);
        EXPECT_LE(p.window.reads + top.reads, w.mostReads);
        EXPECT_EQ(bottom.reads, 0u);
        EXPECT_NE(p.transcript().find(detail("Mapped device information", "ENABLED", "  9.1  ")), std::string::npos);
    }
}

// Section 10: which drives are shown and what ends the walk of namespaces.
TEST(InfoDevices, HostMemoryBufferSectionShowsCapableDrivesOnly)
{
    const std::string heading = "\n10. Host Memory Buffer (HMB) Supported Devices\n" +
                                detail("HMB supported device information", "ENABLED", " 10.1  ");
    struct Case {
        const char* name;
        std::function<void(Platform&)> setup;
        size_t drivesShown;
        size_t sizeLines;  // "Host Memory Buffer size" lines
        std::vector<uint8_t> opcodes;
    };
    const Case cases[] = {
        {"preferred and minimum both 0", [](Platform& p) { p.drive.setHmb(0, 0); }, 0, 0, {0x06}},
        {"only a minimum", [](Platform& p) { p.drive.setHmb(0, 0x400); }, 1, 1, {0x06, 0x0A}},
        {"the buffer not enabled", [](Platform& p) { p.drive.hmbDword0 = 0x2; }, 1, 0, {0x06, 0x0A}},
        {"two namespaces: the controller shown for each", [](Platform& p) { p.drive.namespaceIds = {1, 2}; }, 2, 2,
         {0x06, 0x0A, 0x06, 0x0A}},
        {"a command that never completes ends the walk",
         [](Platform& p) {
             p.drive.namespaceIds = {1, 2};
             p.drive.failAfter = 2;
         },
         0, 0, {0x06, 0x0A}},
        {"no namespaces", [](Platform& p) { p.drive.namespaceIds.clear(); }, 0, 0, {}},
        {"no pass-through", [](Platform& p) { p.nvme.reset(); }, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform p;
        c.setup(p);
        p.run();
        const std::string text = section(p.transcript(), 10);
        EXPECT_EQ(text.substr(0, heading.size()), heading);
        EXPECT_EQ(count(text, "NVMe Serial Number"), c.drivesShown) << text;
        EXPECT_EQ(count(text, "Host Memory Buffer size"), c.sizeLines);
        EXPECT_EQ(p.drive.opcodes, c.opcodes);
        EXPECT_EQ(p.fw.opensLeftByLastImage(), 0u);
        EXPECT_EQ(p.fw.poolBlocksInUse(), 0u);
    }

    // Of several pass-through handles, the last whose path runs through the
    // controller's place is asked.
    Platform p;
    infotest::NvmeDrive elsewhere;
    infotest::NvmeDrive later;
    // A serial filling its whole field (no terminator) with an escape in it;
    // the model field right after it must not run on into the line.
    later.setText(4, 20, "LATER\x1b[2JSERIAL-0001");
    efisim::PciFunction port(p.fw, 0, 1, 0, 0x8086, 0x7A38);
    efisim::InstalledPath portPath(p.fw, port.handle(), efisim::DevicePath::pciRoot().pci(1, 0));
    efisim::NvmePassThru other(p.fw, port.handle(), elsewhere);
    EFI_HANDLE laterHandle = nullptr;
    int marker = 0;
    p.fw.installProtocol(&laterHandle, kEfiBlockIoProtocolGuid, &marker);
    efisim::InstalledPath laterPath(p.fw, laterHandle, efisim::DevicePath::pciRoot().pci(14, 0).nvmeNamespace(1, 7));
    efisim::NvmePassThru second(p.fw, laterHandle, later);
    p.run();
    const std::string text = section(p.transcript(), 10);
    EXPECT_NE(text.find(detail("NVMe Serial Number", "LATER?[2JSERIAL-0001")), std::string::npos) << text;
    EXPECT_EQ(count(text, "NVMe Serial Number"), 1u);
    EXPECT_TRUE(elsewhere.opcodes.empty());
    EXPECT_TRUE(p.drive.opcodes.empty());
    p.fw.uninstallProtocol(laterHandle, kEfiBlockIoProtocolGuid, &marker);
}

// Section 8: what each exported device shows, and the devices it cannot show.
TEST(InfoDevices, ExportedDevicesShowTheirPortAndSize)
{
    infotest::RamMedium small{4096, 0x40000};  // 1 GiB in 4 KiB blocks
    struct Case {
        const char* name;
        std::function<efisim::DevicePath()> path;
        std::u16string name16;
        const char* port;
        const char* model;
    };
    const Case cases[] = {
        {"an NVMe namespace", [] { return efisim::DevicePath::pciRoot().pci(14, 0).nvmeNamespace(3, 0x1122); },
         u"Data", "0x3", "Data"},
        {"a path of another kind", [] { return efisim::DevicePath::pciRoot().pci(14, 0); }, u"Boot", "0x0", "Boot"},
        {"a node too short to hold a namespace",
         [] { return efisim::DevicePath::pciRoot().pci(14, 0).node(kDevicePathMessaging, 23, {9}); }, u"Short", "0x0",
         "Short"},
        {"a name longer than the model field",
         [] { return efisim::DevicePath::pciRoot().pci(14, 0).sata(5); },
         u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", "0x5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"},
        {"a name outside ASCII", [] { return efisim::DevicePath::pciRoot().pci(14, 0).sata(1); }, u"Vol\u00e9\x1b", "0x1",
         "Vol??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform p;
        efisim::BlockDevice device(p.fw, p.controller.handle(), p.driverHandle, c.path(), small, "x");
        p.deviceNames[device.handle()] = c.name16;
        EXPECT_EQ(p.run(), EFI_SUCCESS);
        const std::string text = section(p.transcript(), 8);
        const std::string expected = "\n" + detail("Model Number", c.model) + detail("Port Bitmap", c.port) +
                                     detail("Size", "1.0GB") + detail("MediaId", "0") +
                                     detail("Last Block", "0x3FFFF") + detail("Block Size", "4096 bytes") +
                                     detail("BlockIo Rev", "0x02001F");
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        EXPECT_EQ(count(text, "Model Number"), 2u) << "and the platform's own volume";
    }

    {
        // A device whose name the driver does not give is left out.
        Platform p;
        p.deviceNames.clear();
        EXPECT_EQ(p.run(), EFI_SUCCESS);
        EXPECT_EQ(section(p.transcript(), 8), "\n 8. Exported Logical Devices\n");
        EXPECT_EQ(p.fw.opensLeftByLastImage(), 0u);
    }
    {
        // Without the driver's handle the section fails, and so does the run.
        Platform p;
        p.fw.uninstallProtocol(p.driverHandle, uefi::kRaidConfigProtocolGuid, p.instance);
        EXPECT_EQ(p.run(), EFI_INVALID_PARAMETER);
        EXPECT_EQ(section(p.transcript(), 8),
                  "\n 8. Exported Logical Devices\nERROR: Global JOX driver handle is NULL.\n");
    }
}

// The scan outside the controller: every PCI function by its place, bridges
// and storage controllers numbered and shown with their capabilities.
TEST(InfoDevices, NonJoxScanShowsThePlatformsFunctionsInPlaceOrder)
{
    Platform p;
    efisim::PciFunction sata(p.fw, 0, 23, 0, 0x8086, 0x2822);
    sata.configSize = 4096;
    FunctionShape sataShape{0x8086, 0x2822, 0x0106, 0x00, true, true, false};
    shapeFunction(sata.config(), sataShape);
    efisim::PciFunction nvme(p.fw, 2, 0, 0, 0x144D, 0xA808);
    shapeFunction(nvme.config(), FunctionShape{0x144D, 0xA808, 0x0108, 0x00, false, false, false});
    shapeFunction(p.bridge.config(), FunctionShape{});
    EXPECT_EQ(p.run({"/nonJox"}), EFI_SUCCESS);
    const std::string text = p.transcript();
    EXPECT_EQ(text.substr(0, 79), detail("Non JOX managed drives information", ""));
    const char* const order[] = {"00/00/01/00", "00/00/0E/00", "00/00/17/00", "00/02/00/00"};
    size_t last = 0;
    for (const char* place : order) {
        const size_t at = text.find(detail("SEG/BUS/DEV/FUNC", place));
        ASSERT_NE(at, std::string::npos) << place;
        EXPECT_GE(at, last);
        last = at;
    }
    EXPECT_NE(text.find(detail("Controller Type", "PCI BRIDGE #0") + detail("SEG/BUS/DEV/FUNC", "00/00/01/00")),
              std::string::npos);
    EXPECT_NE(text.find(detail("Controller Type", "SATA CONTROLLER #0") + detail("SEG/BUS/DEV/FUNC", "00/00/17/00")),
              std::string::npos);
    EXPECT_NE(text.find(detail("Controller Type", "NVME CONTROLLER #1") + detail("SEG/BUS/DEV/FUNC", "00/02/00/00")),
              std::string::npos);
    EXPECT_NE(text.find(detail("LTR capability", "0x10031003")), std::string::npos);
    // A conventional function: no extended space to hold LTR, and no PCI
    // Express capability.
    const size_t drive = text.find(detail("SEG/BUS/DEV/FUNC", "00/02/00/00"));
    EXPECT_NE(text.find(detail("LTR capability", "<not found>") + "\n" +
                            detail("PCIe capability: PCI CAPABLITY", "<not found>"),
                        drive),
              std::string::npos)
        << text.substr(drive);
    EXPECT_EQ(count(text, "Secondary Bus Number"), 1u);
    EXPECT_EQ(text.find(" 1. System-Provided"), std::string::npos) << "the scan alone";
    EXPECT_EQ(p.fw.poolBlocksInUse(), 0u);
}

}  // namespace devices_test
