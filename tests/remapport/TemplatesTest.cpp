// The registration templates: what each instance and system version gets,
// and the sizes the bus driver derives from its children.
#include "RemapFixture.h"

#include <unistd.h>

#include <filesystem>

namespace remaptest {
namespace {

// The templates are globals filled in by initializePortTemplates, so each test sets the conditions
// first, rebuilds them and then reads the result.
class TemplatesTest : public RemapTest {
protected:
    // System version, mode and templates outlive a single test, so they are put back to the normal
    // state for whichever test runs next in this process.
    ~TemplatesTest() override {
        hbxos::Firmware::current().ntddiVersion = 0x0A00000C;
        setNormalMode();
        initializePortTemplates(&fakeDriverObject, nullptr);
    }
    // The mode has to go back to Uninitialized so that it is chosen anew. A null driver object is
    // what selects the crash dump instance.
    void rebuild(bool dump) {
        DriverGlobals* g = getDriverGlobals();
        g->operatingMode = OperatingMode::Uninitialized;
        initializePortTemplates(dump ? nullptr : &fakeDriverObject, nullptr);
    }
    const HW_INITIALIZATION_DATA& ahci() { return childPortTemplates[kAhciTemplateSlot]; }
    const HW_INITIALIZATION_DATA& nvme() { return childPortTemplates[kNvmeTemplateSlot]; }
};

TEST_F(TemplatesTest, NormalInstanceDerivesTheBusDriversSizesFromTheLargerChild) {
    rebuild(false);
    EXPECT_EQ(ahci().HwInitializationDataSize, 208u);
    EXPECT_EQ(ahci().HwFindAdapter, &childFind);
    EXPECT_NE(ahci().HwUnitControl, nullptr);
    EXPECT_EQ(ahci().VendorIdLength, 4);
    EXPECT_EQ(ahci().NumberOfAccessRanges, 6u);
    EXPECT_EQ(nvme().HwInitializationDataSize, 208u);
    EXPECT_EQ(nvme().SrbTypeFlags, 1u);
    EXPECT_EQ(nvme().AddressTypeFlags, 1u);
    EXPECT_NE(nvme().HwUnitControl, nullptr);
    // The two accepted values differ only in bit 0x20.
    EXPECT_TRUE(nvme().FeatureSupport == 0x20116u || nvme().FeatureSupport == 0x20136u) << std::hex
                                                                                       << nvme().FeatureSupport;
    const HW_INITIALIZATION_DATA& r = remapPortTemplate;
    EXPECT_EQ(r.HwFindAdapter, &RemapPortFindAdapter);
    EXPECT_EQ(r.HwUnitControl, &RemapPortUnitControl);
    EXPECT_EQ(r.NumberOfAccessRanges, 3u);
    // The bus driver adds its own bits 0x20100 to the NVMe child's. Both accepted child values
    // contain them already, so the OR shows its effect only in the crash dump instance, where the
    // child's value is 0.
    EXPECT_EQ(r.FeatureSupport, nvme().FeatureSupport | 0x20100u);
    EXPECT_EQ(r.SrbExtensionSize, kNvmeDoubleSrbExtension + sizeof(RemapPortSrbPart));
    EXPECT_EQ(r.DeviceExtensionSize, RemapPort::extensionBytes());
    // The extension holds the bus driver and room for sixteen children side by side, so the
    // child's size counts sixteen times. In the SRB extension above it counts once.
    EXPECT_GE(r.DeviceExtensionSize, 16 * (kAhciDoubleExtension + sizeof(ChildExtensionPrefix)) + sizeof(RemapPort));
}

TEST_F(TemplatesTest, CrashDumpInstanceUsesTheShortNvmeTemplateWithoutUnitControl) {
    rebuild(true);
    ASSERT_TRUE(isCrashdumpMode());
    EXPECT_EQ(nvme().HwInitializationDataSize, 136u);
    EXPECT_EQ(nvme().DeviceExtensionSize, kNvmeDouble.crashDumpDeviceExtensionSize);
    EXPECT_EQ(nvme().HwUnitControl, nullptr);
    EXPECT_EQ(nvme().FeatureSupport, 0u);
    EXPECT_EQ(remapPortTemplate.HwUnitControl, nullptr);
    EXPECT_EQ(remapPortTemplate.FeatureSupport, 0x20100u);
}

TEST_F(TemplatesTest, BeforeWindowsEightTheNvmeTemplateIsShort) {
    // Has to come before the rebuild, since the version is read while the templates are filled in.
    // This value stands for Windows 7.
    hbxos::Firmware::current().ntddiVersion = 0x06010000;
    rebuild(false);
    EXPECT_EQ(nvme().HwInitializationDataSize, 136u);
    EXPECT_EQ(nvme().FeatureSupport, 0x20000u);
    EXPECT_EQ(nvme().HwUnitControl, nullptr);
    EXPECT_EQ(nvme().SrbTypeFlags, 0u);
}

TEST_F(TemplatesTest, WithoutTheAhciDriverSataFunctionsGetNoChildAndNvmeStaysInItsSlot) {
    setChildMiniports(nullptr, &kNvmeDouble);
    rebuild(false);
    // A missing driver leaves its entry empty instead of moving the others up, because the
    // templates are found by fixed index.
    EXPECT_EQ(ahci().HwInitializationDataSize, 0u);
    EXPECT_EQ(nvme().HwFindAdapter, &childFind);
    makeController();
    hbxhw::jox::JoxTopologyBuilder b(*jox);
    b.endpoint(b.rootBus(), 23, 0, hbxhw::jox::FunctionKind::Ahci);
    b.endpointBelow(b.rootPort(1, 0), hbxhw::jox::FunctionKind::Nvme);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    // The drive gets slot 2 and the SATA controller slot 3, although the controller was added to
    // the topology first.
    EXPECT_TRUE(slot(2).found) << "the NVMe drive";
    EXPECT_TRUE(slot(3).assigned);
    EXPECT_FALSE(slot(3).enabled) << "no AHCI driver in this image";
    // The fixture's destructor rebuilds the templates but does not choose the miniports, so both
    // doubles must be registered again before it runs.
    setChildMiniports(&kAhciDouble, &kNvmeDouble);
}

// Two boots of one machine: the variable lives in the machine's firmware store on disk.
TEST(PathMapRebootTest, PathsAreTheSameOnTheNextBoot) {
    // The process id keeps test processes running at the same time out of each other's store, and
    // the removal below clears what an earlier process with the same id may have left.
    std::string dir = (std::filesystem::temp_directory_path() / ("hbx-remap-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    hbxos::MachineConfig c;
    c.stateDir = dir;
    // Uses the fixture as an ordinary object, so that one test can go through two machine
    // lifetimes. TestBody is pure virtual in GoogleTest and needs a body before the type can be
    // created.
    struct Boot : RemapTest {
        explicit Boot(hbxos::MachineConfig config) : RemapTest(std::move(config)) {}
        void TestBody() override {}
        std::vector<std::pair<ULONG, ULONG>> run(bool withFirst) {
            makeController();
            hbxhw::jox::JoxTopologyBuilder b(*jox);
            if (withFirst) b.endpointBelow(b.rootPort(1, 0), hbxhw::jox::FunctionKind::Nvme);
            b.endpointBelow(b.rootPort(1, 2), hbxhw::jox::FunctionKind::Nvme);
            EXPECT_EQ(start(), SP_RETURN_FOUND);
            std::vector<std::pair<ULONG, ULONG>> paths;
            // Records the slot together with the function number of the root port above the drive,
            // which identifies the drive independently of its slot.
            for (ULONG s = 0; s < kChildSlotCount; ++s)
                if (slot(s).found) paths.push_back({s, slot(s).pciFunction->parentBridge->function});
            return paths;
        }
    };
    std::vector<std::pair<ULONG, ULONG>> first, second;
    {
        Boot boot(c);
        first = boot.run(true);
    }
    {
        // The first machine was destroyed at the end of its block, so the second one can know the
        // paths only from the store on disk.
        Boot boot(c);
        second = boot.run(false);
    }
    EXPECT_EQ(first, (std::vector<std::pair<ULONG, ULONG>>{{2, 0}, {3, 2}}));
    // The drive below function 2 keeps slot 3 although slot 2 is now unused. Numbering from
    // scratch would have given {2, 2}.
    EXPECT_EQ(second, (std::vector<std::pair<ULONG, ULONG>>{{3, 2}}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace remaptest
