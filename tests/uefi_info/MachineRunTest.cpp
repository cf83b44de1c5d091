// HbxJoxInfo on a simulated machine: the controller at 0:14.0 is the
// machine's JOX model, its configuration window the model's BAR0, and the
// bridges behind it numbered as the platform's enumeration numbers them.
// The firmware's tables, variables and RAID driver are the stand-in
// platform's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "InfoPlatform.h"
#include "hw/jox/JoxTopology.h"
#include "hw/media/BlockStore.h"
#include "hw/nvme/NvmeController.h"
#include "os/MachineFixture.h"
#include "os/uefi/machine/UefiMachine.h"

namespace {

using infotest::Platform;

// Fixture that swaps the platform's own controller for the simulated machine's. The constructor
// strips the platform's volume, NVMe pass-through, window and controller protocols, then builds
// the same set again on the handle MachinePci supplies. Tests drive the result through p.run() and
// p.transcript(), or call the installed protocols directly. Teardown undoes the installs in
// reverse.
class InfoOnMachine : public MachineTest {
protected:
    InfoOnMachine()
    {
        // The topology has to exist before assignBuses() at the end of this constructor, which
        // numbers the bridges found behind the controller.
        functions = hbxhw::jox::buildDefaultTopology(jox);
        // The machine's controller takes the place of the platform's own.
        p.volume.reset();
        p.nvme.reset();
        p.window.close();
        // Both protocols come off the old handle so that a search by protocol does not find two
        // controllers. The ataPassThru object itself survives and is installed again on the new
        // handle below.
        p.fw.uninstallProtocol(p.controller.handle(), kEfiPciIoProtocolGuid, p.controller.protocol());
        p.fw.uninstallProtocol(p.controller.handle(), kEfiAtaPassThruProtocolGuid, &p.ataPassThru);
        pci = std::make_unique<efisim::MachinePci>(p.fw, jox);
        // installProtocol takes the handle by address, so a local copy is needed. As it is already
        // non-null, the protocol is added to the existing controller handle instead of creating a
        // new one.
        EFI_HANDLE handle = pci->controller().handle();
        path = std::make_unique<efisim::InstalledPath>(p.fw, handle, efisim::DevicePath::pciRoot().pci(14, 0));
        p.fw.installProtocol(&handle, kEfiAtaPassThruProtocolGuid, &p.ataPassThru);
        nvme = std::make_unique<efisim::NvmePassThru>(p.fw, handle, p.drive);
        // The volume's path is the controller's path with a SATA node for port 0 appended, which
        // places it below the controller in the device tree.
        volume = std::make_unique<efisim::BlockDevice>(p.fw, handle, p.driverHandle,
                                                       efisim::DevicePath::pciRoot().pci(14, 0).sata(0),
                                                       p.volumeMedium, "Volume0");
        // Names are looked up by handle, and this volume has a handle of its own, so it needs its
        // own entry.
        p.deviceNames[volume->handle()] = u"Volume0";
        lastBus = pci->assignBuses();
    }

    // The ATA pass-through belongs to the platform, not to a member here, so destroying the
    // members would not take it off the handle. It must be removed while pci is alive to supply
    // that handle, hence the explicit order: volume and NVMe first, then ATA, the device path, and
    // the controller last.
    ~InfoOnMachine() override
    {
        volume.reset();
        nvme.reset();
        if (pci) {
            p.fw.uninstallProtocol(pci->controller().handle(), kEfiAtaPassThruProtocolGuid, &p.ataPassThru);
        }
        path.reset();
        pci.reset();
    }

    // Declared ahead of pci, as p is, because members are destroyed in reverse order and
    // MachinePci is built over both.
    hbxhw::jox::JoxController jox;
    std::vector<hbxhw::jox::DefaultFunction> functions;
    Platform p;
    std::unique_ptr<efisim::MachinePci> pci;
    std::unique_ptr<efisim::InstalledPath> path;
    std::unique_ptr<efisim::NvmePassThru> nvme;
    std::unique_ptr<efisim::BlockDevice> volume;
    unsigned lastBus = 0;
};

TEST_F(InfoOnMachine, EverySectionPassesAndTheWindowShowsTheMachinesFunctions)
{
    EXPECT_EQ(p.run(), EFI_SUCCESS) << p.transcript();
    const std::string text = p.transcript();
    // The three counters add up to 8 of 11 tests, so three tests end outside all of them even in a
    // run that returns EFI_SUCCESS.
    EXPECT_NE(text.find("Number of successes: 8, Number of warnings: 0, Number of failures: 0\nTotal tests: 11\n"),
              std::string::npos)
        << text;
    // The controller's own registers: its window BAR and the window's size.
    EXPECT_NE(text.find("  7.2  JOX Configuration Base Address (10h):                      0x0_D0000004\n"),
              std::string::npos);
    // The size is printed as a power of two: 0x1C is 28, and 2^28 bytes is 256 MiB. In the base
    // address above, the low digit 4 is the PCI flag for a 64-bit memory BAR, so the window starts
    // at 0xD0000000.
    EXPECT_NE(text.find("  7.3  JOX Configuration Base Address Size:                               0x1C\n"),
              std::string::npos);

    // The volume the driver exports on the controller.
    EXPECT_NE(text.find("\n 8. Exported Logical Devices\n\n       Model Number:"), std::string::npos);

    // Every function of the hierarchy, at the bus the enumeration gave it.
    const auto entries = hbxhw::jox::describeTopology(jox);
    // Both counts are taken from the model's own description, so the checks on the transcript
    // follow the topology instead of fixed numbers.
    size_t bridges = 0;
    size_t storage = 0;
    for (const auto& e : entries) {
        // Functions in other domains and absent ones are not expected in the transcript, so they
        // are neither searched for nor counted.
        if (e.domain != 0 || !e.present) {
            continue;
        }
        char place[16];
        std::snprintf(place, sizeof(place), "%02X/%02X/%02X", e.bus, e.device, e.function);
        // The place is right-aligned by padding: 70 - 19 - 8 leaves 43 spaces between the colon
        // and the eight characters of the place. Bus 1, device 0, function 0 would read 01/00/00.
        EXPECT_NE(text.find("JOXs CFGSPC Segment:" + std::string(70 - 19 - 8, ' ') + place), std::string::npos)
            << place;
        bridges += e.bridge ? 1 : 0;
        // PCI base class 01h is mass storage; subclass 06h is SATA and 08h is non-volatile memory.
        // Bridges are excluded first, so no entry is counted in both totals.
        storage += !e.bridge && e.baseClass == 0x01 && (e.subclass == 0x06 || e.subclass == 0x08) ? 1 : 0;
    }
    EXPECT_GT(lastBus, 0u);
    EXPECT_GT(bridges, 0u);
    EXPECT_GE(storage, 5u) << "the AHCI controller and four NVMe drives";
    char lastBridge[32];
    // The report numbers bridges from zero. With five bridges, #4 must appear and #5 must not,
    // which together pin the count.
    std::snprintf(lastBridge, sizeof(lastBridge), "PCI BRIDGE #%zu", bridges - 1);
    EXPECT_NE(text.find(lastBridge), std::string::npos) << text;
    EXPECT_EQ(text.find(std::string("PCI BRIDGE #") + std::to_string(bridges)), std::string::npos);
    EXPECT_EQ(jox.faults(), 0u) << jox.lastFault();
    // The run must close each protocol it opened and free its pool memory, since firmware does not
    // reclaim either for an image that exits.
    EXPECT_EQ(p.fw.opensLeftByLastImage(), 0u);
    EXPECT_EQ(p.fw.poolBlocksInUse(), 0u);
}

TEST_F(InfoOnMachine, ABrokenVersionChecksumFailsTestElevenAndTheRun)
{
    // Flipping the lowest bit changes the byte by exactly one, up or down, so an 8-bit sum that
    // includes it cannot stay at zero.
    p.acpi.table(1)[54 + 20] ^= 1;
    EXPECT_EQ(p.run(), EFI_INVALID_PARAMETER);
    const std::string text = p.transcript();
    EXPECT_NE(text.find("  Version Table Checksum:  Invalid\n"), std::string::npos);
    EXPECT_NE(text.find("  5.1  Version Table (ACPI Table and Variable):                           FAIL\n"),
              std::string::npos);
    // Exactly one failure shows that the bad checksum is charged to one test and does not spread
    // to others.
    EXPECT_NE(text.find("Number of failures: 1\n"), std::string::npos);
    // The sections after it still ran.
    EXPECT_NE(text.find("\n 9. Mapped Devices Information\n"), std::string::npos);
}

}  // namespace

namespace {

// A drive of 4 KiB sectors through Block I/O: the firmware's 512-byte view of
// it, writes landing on the drive's medium, and transfers the protocol must
// refuse before they reach the drive.
TEST_F(InfoOnMachine, DrivesAreBlockDevicesOverTheirMedia)
{
    // 1024 sectors of 4096 bytes. Seen as 512-byte blocks that is 8192 blocks, numbered 0 to 8191,
    // which is why LastBlock is 1024 * 8 - 1.
    auto store = hbxhw::media::BlockStore::inRam(hbxhw::media::Geometry{4096, 1024});
    // Each layer is built over the one before it: store, sector device, medium, then the Block I/O
    // protocol. The declaration order therefore also gives the right order of destruction.
    hbxhw::firmware::preos::StoreDevice sectors(*store);
    efisim::SectorMedium medium(sectors);
    efisim::BlockDevice drive(p.fw, pci->controller().handle(), p.driverHandle,
                              efisim::DevicePath::pciRoot().pci(14, 0).sata(3), medium, "Drive3");
    EFI_BLOCK_IO_PROTOCOL* io = drive.protocol();
    ASSERT_EQ(io->Media->BlockSize, 512u);
    ASSERT_EQ(io->Media->LastBlock, 1024u * 8 - 1);

    std::vector<uint8_t> out(3 * 512);
    for (size_t i = 0; i < out.size(); ++i) {
        // Multiplying by 7 makes neighbouring bytes differ and repeats only after 256 bytes, so
        // data shifted by a byte or by a part of a block would not compare equal.
        out[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // Three sectors straddling the drive's first two 4 KiB sectors.
    ASSERT_EQ(io->WriteBlocks(io, 0, 7, out.size(), out.data()), EFI_SUCCESS);
    ASSERT_EQ(io->FlushBlocks(io), EFI_SUCCESS);
    std::vector<uint8_t> back(out.size());
    ASSERT_EQ(io->ReadBlocks(io, 0, 7, back.size(), back.data()), EFI_SUCCESS);
    EXPECT_EQ(back, out);
    std::vector<uint8_t> whole(2 * 4096);
    // Reads beneath the protocol to prove the data reached the store. Sixteen 512-byte units fill
    // the 8192-byte buffer. The write covers bytes 3584 to 5119, so one block lies in the first 4
    // KiB sector and two in the second; both are only partly written and must keep their other
    // bytes.
    ASSERT_TRUE(sectors.read(0, 16, whole.data()));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + 7 * 512));
    EXPECT_EQ(whole[7 * 512 - 1], 0) << "the sector before is untouched";

    struct Refused {
        const char* name;
        UINT32 mediaId;
        EFI_LBA lba;
        UINTN size;
        EFI_STATUS status;
    };
    // The medium's id is 0, so id 1 is stale. 100 bytes is not a multiple of 512. 1024 bytes at
    // block 8191 would need block 8192 as well. In the last row, adding one block to the highest
    // 64-bit number gives 0, so a range check that only compared the sum with the disk's end would
    // let it through.
    const Refused refused[] = {
        {"another medium", 1, 0, 512, EFI_MEDIA_CHANGED},
        {"part of a block", 0, 0, 100, EFI_BAD_BUFFER_SIZE},
        {"past the last block", 0, 1024 * 8 - 1, 1024, EFI_INVALID_PARAMETER},
        {"a block number that wraps", 0, ~EFI_LBA{0}, 512, EFI_INVALID_PARAMETER},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        // The buffer is real and large enough in each case, so the refusal comes from the other
        // arguments. The null buffer is tried separately after the loop.
        std::vector<uint8_t> buffer(r.size);
        EXPECT_EQ(io->ReadBlocks(io, r.mediaId, r.lba, r.size, buffer.data()), r.status);
        EXPECT_EQ(io->WriteBlocks(io, r.mediaId, r.lba, r.size, buffer.data()), r.status);
    }
    EXPECT_EQ(io->ReadBlocks(io, 0, 0, 512, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace

namespace {

// The root bridge reaches the controller by its place, the functions behind
// it through the window in memory space, and nothing elsewhere.
TEST_F(InfoOnMachine, RootBridgeReachesTheControllerAndItsWindow)
{
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = pci->rootBridge().protocol();
    UINT32 ids = 0;
    // The address is built from bus, device, function and register. Register 0 holds the vendor ID
    // in its low half and the device ID in its high half, so one 32-bit read returns both.
    ASSERT_EQ(rb->Pci.Read(rb, EfiPciIoWidthUint32, efiPciAddress(0, 14, 0, 0), 1, &ids), EFI_SUCCESS);
    EXPECT_EQ(ids, 0x4A0B1E5Au);
    UINT8 sizes[3] = {};
    // Three one-byte reads from consecutive registers in a single call. The first byte is the
    // exponent that the diagnostic run prints as 0x1C.
    ASSERT_EQ(rb->Pci.Read(rb, EfiPciIoWidthUint8, efiPciAddress(0, 14, 0, 0x4C), 3, sizes), EFI_SUCCESS);
    EXPECT_EQ(sizes[0], 28);  // the 256 MiB configuration window
    UINT32 extended = 0;
    // Register 100h lies beyond the 256 bytes of conventional configuration space, so this shows
    // that extended registers are reachable. The model's own function gives the expected value.
    ASSERT_EQ(rb->Pci.Read(rb, EfiPciIoWidthUint32, efiPciAddress(0, 14, 0, 0x100), 1, &extended), EFI_SUCCESS);
    EXPECT_EQ(extended, jox.function().read32(0x100));
    // An empty slot is not an error to the protocol: the read succeeds and returns all ones, as on
    // a PCI bus.
    ASSERT_EQ(rb->Pci.Read(rb, EfiPciIoWidthUint32, efiPciAddress(0, 15, 0, 0), 1, &ids), EFI_SUCCESS);
    EXPECT_EQ(ids, 0xFFFFFFFFu) << "nothing answers at 0:15.0";

    // Bus 1 behind the window: the device below the first root port.
    UINT32 behind = 0;
    // Each function has 4 KiB in the window, with 8 functions to a device and 32 devices to a bus.
    // Bus 1, device 0, function 0 is therefore at 32 * 8 * 4096 = 1 MiB, the same offset as the 1
    // << 20 used with barRead below.
    const uint64_t window = jox.config().bar0Address + ((1ull * 32 + 0) * 8 + 0) * 4096;
    ASSERT_EQ(rb->Mem.Read(rb, EfiPciIoWidthUint32, window, 1, &behind), EFI_SUCCESS);
    // Checked apart from the comparison, because two reads of nothing would also agree, both
    // giving all ones.
    EXPECT_NE(behind, 0xFFFFFFFFu);
    EXPECT_EQ(behind, static_cast<UINT32>(jox.barRead(0, 1ull << 20, 4)));

    struct Refused {
        const char* name;
        EFI_PCI_IO_PROTOCOL_WIDTH width;
        UINT64 address;
        UINTN count;
    };
    // A PCI device number has five bits, so 31 is the highest. A 32-bit read must start on a
    // multiple of 4, which register 2 does not. Two 32-bit reads from FFCh would end at 1004h,
    // past the 1000h bytes a function has.
    const Refused refused[] = {
        {"a device number above 31", EfiPciIoWidthUint32, efiPciAddress(0, 32, 0, 0), 1},
        {"an unaligned register", EfiPciIoWidthUint32, efiPciAddress(0, 14, 0, 2), 1},
        {"past the 4 KiB space", EfiPciIoWidthUint32, efiPciAddress(0, 14, 0, 0xFFC), 2},
        {"no such width", static_cast<EFI_PCI_IO_PROTOCOL_WIDTH>(7), efiPciAddress(0, 14, 0, 0), 1},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        UINT32 buffer[2] = {};
        EXPECT_EQ(rb->Pci.Read(rb, r.width, r.address, r.count, buffer), EFI_INVALID_PARAMETER);
    }
}

// Describes a drive with two namespaces of different block sizes: 4096 blocks of 512 bytes (2 MiB)
// and 1024 blocks of 4096 bytes (4 MiB). The test relies on these sizes, the serial and the model
// string.
hbxhw::nvme::NvmeConfig hmbDrive()
{
    hbxhw::nvme::NvmeConfig c;
    c.serial = "MODEL0000000042";
    c.model = "Simulated HMB Drive";
    c.firmware = "3.1";
    c.namespaces = {{.nsid = 1, .blocks = 4096, .blockSize = 512, .eui64 = {}},
                    {.nsid = 2, .blocks = 1024, .blockSize = 4096, .eui64 = {}}};
    // NVMe counts these host memory buffer sizes in 4 KiB units, so 100h asks for 1 MiB and 40h
    // sets a minimum of 256 KiB. The report prints the raw unit counts.
    c.hmpre = 0x100;
    c.hmmin = 0x40;
    return c;
}

// NVMe pass-through over the NVMe controller model: the diagnostic run's
// section 10 reads the model's own identity, and commands in both queues
// reach its namespaces.
TEST_F(InfoOnMachine, NvmePassThroughRunsCommandsOnTheControllerModel)
{
    constexpr uint64_t kBar = 0xFE000000;
    hbxhw::nvme::NvmeController model(hmbDrive());
    std::vector<unsigned> vectors;
    model.setInterruptSink([&](unsigned v) { vectors.push_back(v); });
    // The model and the target must be given the same base address, and the mapping is made before
    // start() brings the controller up through it.
    model.mapBar0(kBar);
    efisim::ModelNvmeTarget target(machine, model, kBar);
    ASSERT_TRUE(target.start());
    // The old pass-through is released first. Assigning directly would construct the new one while
    // the old one was still installed on the same handle.
    nvme.reset();
    nvme = std::make_unique<efisim::NvmePassThru>(p.fw, pci->controller().handle(), target);

    EXPECT_EQ(p.run(), EFI_SUCCESS);
    const std::string text = p.transcript();
    const size_t hmb = text.find("\n10. ");
    ASSERT_NE(hmb, std::string::npos);
    // Limits the checks to text from section 10 onward, so a match in an earlier section cannot
    // satisfy them.
    const std::string section = text.substr(hmb);
    EXPECT_NE(section.find("NVMe Serial Number:"), std::string::npos);
    EXPECT_NE(section.find("MODEL0000000042"), std::string::npos) << section;
    EXPECT_NE(section.find("Simulated HMB Drive"), std::string::npos);
    EXPECT_NE(section.find("Host Memory Buffer Preferred Size:                           0x00000100\n"),
              std::string::npos);
    EXPECT_NE(section.find("Host Memory Buffer Minimum Size:                             0x00000040\n"),
              std::string::npos);
    EXPECT_NE(section.find("Host Memory Buffer is enabled:                                    FALSE\n"),
              std::string::npos)
        << "nobody gave the drive a buffer";
    // The second search starts one character after the first hit, so it succeeds only if the
    // serial is printed again.
    EXPECT_NE(section.find("MODEL0000000042", section.find("MODEL0000000042") + 1), std::string::npos)
        << "once per namespace";

    // The protocol itself: namespaces in order, a write and a read through
    // the I/O queue, and what it refuses before the controller sees it.
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* io = nvme->protocol();
    // All ones asks for the first namespace. Each later call passes the previous id in and gets
    // the next one back in the same variable.
    UINT32 id = 0xFFFFFFFF;
    ASSERT_EQ(io->GetNextNamespace(io, &id), EFI_SUCCESS);
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(io->GetNextNamespace(io, &id), EFI_SUCCESS);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(io->GetNextNamespace(io, &id), EFI_NOT_FOUND);

    // Two blocks of namespace 2. The alignment satisfies the protocol's IoAlign, and it makes the
    // later back + 1 certain to be misaligned.
    alignas(4096) static uint8_t block[8192];
    for (size_t i = 0; i < sizeof(block); ++i) {
        block[i] = static_cast<uint8_t>(i ^ 0x5A);
    }
    // Sends one command to the I/O queue, always from block 3; opcode 01h is write and 02h is
    // read. NVMe block counts are zero-based, so two blocks are sent as 1. Cdw11, the upper half
    // of the starting block, is marked valid and left at zero.
    auto transfer = [&](uint8_t opcode, UINT32 ns, void* buffer, UINT32 bytes, UINT32 blocks) {
        EFI_NVM_EXPRESS_COMMAND command{};
        command.Cdw0 = opcode;
        command.Flags = kNvmeCdw10Valid | kNvmeCdw11Valid | kNvmeCdw12Valid;
        command.Cdw10 = 3;  // starting block
        command.Cdw12 = blocks - 1;
        EFI_NVM_EXPRESS_COMPLETION completion{};
        EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
        // The timeout is in units of 100 ns, so this is five seconds.
        packet.CommandTimeout = 50'000'000;
        packet.TransferBuffer = buffer;
        packet.TransferLength = bytes;
        packet.QueueType = kNvmeIoQueue;
        packet.NvmeCmd = &command;
        packet.NvmeCompletion = &completion;
        return io->PassThru(io, ns, &packet, nullptr);
    };
    ASSERT_EQ(transfer(0x01, 2, block, 8192, 2), EFI_SUCCESS);
    alignas(4096) static uint8_t back[8192];
    ASSERT_EQ(transfer(0x02, 2, back, 8192, 2), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(block, back, sizeof(block)), 0);
    EXPECT_EQ(transfer(0x02, 3, back, 4096, 1), EFI_INVALID_PARAMETER) << "no such namespace";
    EXPECT_EQ(transfer(0x02, 2, back + 1, 4096, 1), EFI_INVALID_PARAMETER) << "not aligned to IoAlign";
    // Blocks 3 to 4098 of a namespace whose last block is 4095. Unlike the two refusals above,
    // this one is reported as a device error instead of a bad parameter.
    EXPECT_EQ(transfer(0x02, 1, back, 512, 4096), EFI_DEVICE_ERROR) << "beyond the namespace's end";

    EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
    // The path node is allocated for the caller, who must return it with FreePool once
    // GetNamespace has turned it back into the id.
    ASSERT_EQ(io->BuildDevicePath(io, 2, &node), EFI_SUCCESS);
    UINT32 back2 = 0;
    EXPECT_EQ(io->GetNamespace(io, node, &back2), EFI_SUCCESS);
    EXPECT_EQ(back2, 2u);
    p.fw.bootServices()->FreePool(node);
    // The message is evaluated only when the check fails, so front() is called only on a list with
    // an entry.
    EXPECT_TRUE(model.hostFaults().empty()) << model.hostFaults().front();
}

}  // namespace

#include "os/uefi/machine/UefiDriverModel.h"

namespace {

// The ports walk in ascending order whatever order the controller gave them,
// each port's device path names it and leads back to it, and what the list
// does not hold is refused as the pass-through protocol's rules say.
TEST(AtaPortsTest, PortsWalkInOrderAndPathsLeadBackToThem)
{
    efisim::UefiFirmware fw;
    EFI_HANDLE controller = nullptr;
    // Out of order and with port 3 twice, so the walk must both sort and drop duplicates to give
    // 0, 3, 5.
    efisim::AtaPorts ports(fw, controller, {5, 0, 3, 3});
    efisim::EFI_ATA_PASS_THRU_PROTOCOL* ata = ports.protocol();
    std::vector<UINT16> walked;
    UINT16 port = 0xFFFF;
    // The limit of 8 ends the loop if the walk never reports its end, so a faulty walk fails the
    // comparison instead of hanging.
    while (ata->GetNextPort(ata, &port) == EFI_SUCCESS && walked.size() < 8) {
        walked.push_back(port);
    }
    EXPECT_EQ(walked, (std::vector<UINT16>{0, 3, 5}));
    // Port 4 lies between two listed ports. The walk must refuse it instead of moving on to 5,
    // because only FFFFh or a port already returned may be passed in.
    port = 4;
    EXPECT_EQ(ata->GetNextPort(ata, &port), EFI_INVALID_PARAMETER) << "a port never returned";

    for (UINT16 p : walked) {
        SCOPED_TRACE(p);
        EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
        // FFFFh as the multiplier port means the device is attached directly, and GetDevice must
        // give the same value back.
        ASSERT_EQ(ata->BuildDevicePath(ata, p, 0xFFFF, &path), EFI_SUCCESS);
        UINT16 back = 0;
        UINT16 multiplier = 0;
        ASSERT_EQ(ata->GetDevice(ata, path, &back, &multiplier), EFI_SUCCESS);
        EXPECT_EQ(back, p);
        EXPECT_EQ(multiplier, 0xFFFF);
        fw.bootServices()->FreePool(path);
    }
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    EXPECT_EQ(ata->BuildDevicePath(ata, 1, 0xFFFF, &path), EFI_NOT_FOUND);
    EXPECT_EQ(ata->BuildDevicePath(ata, 0, 2, &path), EFI_NOT_FOUND) << "no port multiplier";
    // A node of another type is EFI_UNSUPPORTED, while a SATA node for a port not in the list,
    // tried next, is EFI_NOT_FOUND. The byte vectors are named variables so that they outlive the
    // calls that point into them.
    auto other = efisim::DevicePath().nvmeNamespace(1, 0).bytes();
    UINT16 a = 0;
    UINT16 b = 0;
    EXPECT_EQ(ata->GetDevice(ata, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(other.data()), &a, &b),
              EFI_UNSUPPORTED);
    auto absent = efisim::DevicePath().sata(7).bytes();
    EXPECT_EQ(ata->GetDevice(ata, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(absent.data()), &a, &b), EFI_NOT_FOUND);
    UINT16 device = 0xFFFF;
    // Port 9 is not in the list, so the argument is invalid. Port 3 is, but its device walk ends
    // at once because nothing sits behind a multiplier.
    EXPECT_EQ(ata->GetNextDevice(ata, 9, &device), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ata->GetNextDevice(ata, 3, &device), EFI_NOT_FOUND);
    int packet = 0;
    EXPECT_EQ(ata->PassThru(ata, 0, 0xFFFF, &packet, nullptr), EFI_UNSUPPORTED);

    // With no ports, the very first step of the walk already reports the end.
    efisim::AtaPorts none(fw, controller, {});
    port = 0xFFFF;
    EXPECT_EQ(none.protocol()->GetNextPort(none.protocol(), &port), EFI_NOT_FOUND);
}

// A driver's names in either English code through both name protocols, its
// children's names only for the controller they belong to, and its
// interfaces gone with it.
TEST(DriverModelTest, NamesAnswerInEnglishForTheDriversOwnChildren)
{
    efisim::UefiFirmware fw;
    EFI_HANDLE controller = nullptr;
    int marker = 0;
    // Installing on a null handle creates a new one and stores it in the variable. The marker only
    // supplies a non-null interface address.
    fw.installProtocol(&controller, kEfiDevicePathProtocolGuid, &marker);
    EFI_HANDLE child = nullptr;
    fw.installProtocol(&child, kEfiBlockIoProtocolGuid, &marker);
    // Declared outside the block so that the handle value can still be queried after the driver
    // model is destroyed.
    EFI_HANDLE handle = nullptr;
    {
        efisim::DriverModel model(fw, nullptr, u"Test RAID Driver", 0x10);
        handle = model.handle();
        model.nameChild(controller, child, u"Volume7");
        // Both protocols have the same layout, so one cast serves for either. By the UEFI rules
        // the older one takes three-letter codes and the newer one tags such as en-US; here each
        // must accept both forms.
        for (const EFI_GUID* guid : {&kEfiComponentNameProtocolGuid, &kEfiComponentName2ProtocolGuid}) {
            void* interface = nullptr;
            ASSERT_EQ(fw.bootServices()->HandleProtocol(handle, guid, &interface), EFI_SUCCESS);
            auto* names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(interface);
            for (const char* language : {"eng", "en", "en-US"}) {
                SCOPED_TRACE(language);
                CHAR16* name = nullptr;
                ASSERT_EQ(names->GetDriverName(names, language, &name), EFI_SUCCESS);
                EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"Test RAID Driver");
                ASSERT_EQ(names->GetControllerName(names, controller, child, language, &name), EFI_SUCCESS);
                EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"Volume7");
            }
            CHAR16* name = nullptr;
            EXPECT_EQ(names->GetDriverName(names, "fra", &name), EFI_UNSUPPORTED);
            // The name belongs to the ordered pair of controller and child, so swapping them finds
            // nothing. A null child asks for the controller's own name, which was never given.
            EXPECT_EQ(names->GetControllerName(names, child, controller, "eng", &name), EFI_UNSUPPORTED);
            EXPECT_EQ(names->GetControllerName(names, controller, nullptr, "eng", &name), EFI_UNSUPPORTED);
        }
        void* interface = nullptr;
        ASSERT_EQ(fw.bootServices()->HandleProtocol(handle, &kEfiDriverBindingProtocolGuid, &interface), EFI_SUCCESS);
        EXPECT_EQ(static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface)->Version, 0x10u);
        EXPECT_EQ(static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface)->DriverBindingHandle, handle);
    }
    void* interface = nullptr;
    // Only success is ruled out, because the exact error may depend on whether the handle still
    // exists after its interfaces are gone.
    EXPECT_NE(fw.bootServices()->HandleProtocol(handle, &kEfiComponentName2ProtocolGuid, &interface), EFI_SUCCESS);
}

}  // namespace
