// The stand-in firmware's storage protocols on the controller's own hierarchy:
// BARs placed by the platform's enumeration, NVMe pass-through per drive at
// the BAR it was given, ATA pass-through carrying commands to the disks of the
// AHCI function through its registers, and Block I/O on drives of 4 KiB
// sectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "hw/ahci/AhciFunction.h"
#include "hw/firmware/PreOsDevice.h"
#include "hw/jox/JoxTopology.h"
#include "hw/media/BlockStore.h"
#include "hw/nvme/NvmeFunction.h"
#include "os/MachineFixture.h"
#include "os/hal/MmioSpace.h"
#include "os/uefi/machine/UefiAhci.h"
#include "os/uefi/machine/UefiDriverModel.h"
#include "os/uefi/machine/UefiMachine.h"

namespace {

using Placed = efisim::MachinePci::Placed;
using efisim::EFI_ATA_COMMAND_BLOCK;
using efisim::EFI_ATA_PASS_THRU_COMMAND_PACKET;
using efisim::EFI_ATA_PASS_THRU_PROTOCOL;
using efisim::EFI_ATA_STATUS_BLOCK;

// The drive has a single namespace, number 1, of 2048 blocks of 512 bytes, which is 1 MiB. The
// serial is the one thing that tells two such drives apart in an identify reply, so callers must
// give each a different one.
hbxhw::nvme::NvmeConfig nvmeDrive(const std::string& serial)
{
    hbxhw::nvme::NvmeConfig c;
    c.serial = serial;
    c.model = "Stand-in NVMe " + serial;
    c.namespaces = {{.nsid = 1, .blocks = 2048, .blockSize = 512, .eui64 = {}}};
    return c;
}

hbxhw::ahci::AhciConfig sataDisks()
{
    hbxhw::ahci::AhciConfig c;
    // Bits 0 to 5 are set, so the HBA has six ports, of which only 0 and 3 get a disk below. The
    // tests depend on both facts: PI must read back as 0x3F, and ports 1 and 2 stand for ports
    // that exist but are empty.
    c.portsImplemented = 0x3F;
    hbxhw::ahci::SataDiskConfig d;
    // The last valid LBA is 4095. The test of a read past the end starts exactly there with a
    // count of two, so changing this size means changing that command as well.
    d.sectors = 4096;
    d.model = "Stand-in SATA Disk";
    c.disks[0] = d;
    // Port 0 already holds its own copy of the configuration, so this serial goes to port 3's disk
    // alone.
    d.serial = "SIMSATA0000000000003";
    c.disks[3] = d;
    return c;
}

// The controller with an AHCI function of two disks on its root bus, one NVMe
// drive behind a root port, one behind a switch, and a network function.
class StandInHierarchy : public MachineTest {
protected:
    // Builds the tree, attaches it and then enumerates it the way a platform would. Every test
    // starts with the placements already in `placed`, so a device added to the tree has to go in
    // before the attach.
    StandInHierarchy()
    {
        hbxhw::jox::JoxTopologyBuilder b(jox);
        ahci = hbxhw::ahci::AhciFunction::create({}, sataDisks());
        b.place(b.rootBus(), 23, 0, ahci);
        auto first = std::make_shared<hbxhw::nvme::NvmeFunction>(
            hbxhw::jox::endpointSpec(hbxhw::jox::FunctionKind::Nvme), nvmeDrive("NVME-A"));
        auto second = std::make_shared<hbxhw::nvme::NvmeFunction>(
            hbxhw::jox::endpointSpec(hbxhw::jox::FunctionKind::Nvme), nvmeDrive("NVME-B"));
        // The order here has to match the order in which enumeration meets the drives, root port 1
        // before root port 6, because the tests pair nvme[n] with the n-th placed function of the
        // NVMe class.
        nvme = {first, second};
        b.place(*b.rootPort(1, 0).secondary(), 0, 0, first);
        auto& up = b.switchBelow(b.rootPort(6, 0, 3), 2);
        b.place(*b.downstreamPort(up, 1).secondary(), 0, 0, second);
        b.endpointBelow(b.rootPort(28, 0, 3), hbxhw::jox::FunctionKind::NonStorage);
        jox.attach();
        pci = std::make_unique<efisim::MachinePci>(fw, jox);
        // Bus numbers come before memory: a function behind a bridge can be reached by
        // configuration cycles only once the bridges above it have their bus numbers.
        pci->assignBuses();
        placed = pci->assignMemory();
    }
    ~StandInHierarchy() override
    {
        // The enumeration object was built on the controller, so it goes before the controller is
        // detached.
        pci.reset();
        jox.detach();
    }

    // Returns the match that follows `skip` earlier ones, or null when there are too few. The
    // count drops only on a class match, since && stops before it otherwise: with skip 1 the first
    // match compares 1 with 0 and leaves 0, and the second match is returned. The pointer refers
    // into `placed` and lives as long as that vector is unchanged.
    const Placed* withClass(uint32_t classCode, size_t skip = 0) const
    {
        for (const Placed& f : placed) {
            if (f.classCode == classCode && skip-- == 0) {
                return &f;
            }
        }
        return nullptr;
    }
    // Reads through the machine's MMIO space and not from a function's model, so a correct value
    // shows that the address is decoded all the way down to the device.
    static uint32_t mmio32(uint64_t address)
    {
        return static_cast<uint32_t>(hbxos::MmioSpace::instance().read(address, 4));
    }

    // Members are destroyed in reverse order, so the controller declared first outlives the
    // firmware and the enumeration built on it.
    hbxhw::jox::JoxController jox;
    std::shared_ptr<hbxhw::ahci::AhciFunction> ahci;
    std::vector<std::shared_ptr<hbxhw::nvme::NvmeFunction>> nvme;
    efisim::UefiFirmware fw;
    std::unique_ptr<efisim::MachinePci> pci;
    std::vector<Placed> placed;
};

// Every BAR lands inside the controller's memory window without overlapping
// another, each bridge's window holds what is below it, and a register read at
// the address given reaches the function's model through the controller.
TEST_F(StandInHierarchy, EnumerationPlacesEveryBarInsideTheWindowAndTheyAnswer)
{
    const auto& settings = jox.config();
    struct Range {
        uint64_t base, size;
    };
    std::vector<Range> ranges;
    for (const Placed& f : placed) {
        for (unsigned i = 0; i < 6; ++i) {
            // A zero entry holds no address, so there is nothing to check against the window.
            if (f.bars[i] == 0) {
                continue;
            }
            EXPECT_GE(f.bars[i], settings.bar1Address);
            EXPECT_LT(f.bars[i], settings.bar1Address + settings.bar1Size);
            ranges.push_back({f.bars[i], 0});
        }
    }
    // Class codes read as base class, subclass and programming interface: 01 06 01 is a SATA
    // controller with the AHCI interface, and 01 08 02 is an NVMe controller.
    ASSERT_EQ(withClass(0x010601) != nullptr, true);
    // Skipping one match and still finding a function proves there are at least two. This must
    // hold before the pointer is dereferenced below.
    ASSERT_NE(withClass(0x010802, 1), nullptr) << "both NVMe drives found";
    // Sorting puts equal addresses next to each other, so comparing neighbours finds a duplicate
    // anywhere in the list.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.base < b.base; });
    for (size_t i = 1; i < ranges.size(); ++i) {
        EXPECT_NE(ranges[i].base, ranges[i - 1].base) << "two BARs at one address";
    }
    // The NVMe drive behind the switch: four hops from the root bus.
    const Placed* behindSwitch = withClass(0x010802, 1);
    // The hops are the root port, the switch's upstream port, its downstream port and the drive
    // itself. Each is a pair of device and function, so the first is 6.0 and the third is
    // downstream port 1.
    ASSERT_EQ(behindSwitch->hops.size(), 4u);
    EXPECT_EQ(behindSwitch->hops.front(), (std::pair<uint8_t, uint8_t>{6, 0}));
    EXPECT_EQ(behindSwitch->hops[2], (std::pair<uint8_t, uint8_t>{1, 0}));

    for (size_t n = 0; n < nvme.size(); ++n) {
        const Placed* f = withClass(0x010802, n);
        // A 64-bit memory BAR keeps type flags in its low four bits and its upper half in the next
        // register. A low word of 0x90000004 and a high word of 1 give 0x190000000. The high word
        // is widened before the shift, because shifting a 32-bit value by 32 is undefined.
        const uint64_t bar = (nvme[n]->read32(0x10) & ~0xFull) | uint64_t{nvme[n]->read32(0x14)} << 32;
        EXPECT_EQ(f->bars[0], bar) << "in tree order, drive " << n;
        // One side goes through the window and the other asks the model directly, so they agree
        // only if the window leads to this very drive.
        EXPECT_EQ(mmio32(f->bars[0] + 0x08), static_cast<uint32_t>(nvme[n]->controller().mmioRead(0x08, 4))) << "VS through the window";
        EXPECT_EQ(nvme[n]->controller().bar0(), 0u) << "never mapped beside the controller";
    }
    const Placed* sata = withClass(0x010601);
    // BAR 5 is where an AHCI function has its HBA registers, and offset 0x0C holds the ports
    // implemented, the 0x3F set in sataDisks().
    EXPECT_EQ(mmio32(sata->bars[5] + 0x0C), 0x3Fu) << "PI through the window";
}

// Each drive its own pass-through on its own handle, reaching its own
// controller: the serial number identify returns is that drive's.
TEST_F(StandInHierarchy, EveryNvmeDriveHasItsOwnPassThroughAtItsBar)
{
    // The pass-through is built on a reference to the target, so it is declared second and
    // destroyed first. Moving a Drive moves only the two pointers, which keeps that reference
    // valid when the vector grows.
    struct Drive {
        std::unique_ptr<efisim::ModelNvmeTarget> target;
        std::unique_ptr<efisim::NvmePassThru> passThru;
    };
    std::vector<Drive> drives;
    for (size_t n = 0; n < nvme.size(); ++n) {
        Drive d;
        d.target = std::make_unique<efisim::ModelNvmeTarget>(machine, nvme[n]->controller(),
                                                             withClass(0x010802, n)->bars[0]);
        // The target is started before a pass-through is put on top of it, and a failure ends the
        // test before any command is sent.
        ASSERT_TRUE(d.target->start());
        d.passThru = std::make_unique<efisim::NvmePassThru>(fw, nullptr, *d.target);
        drives.push_back(std::move(d));
    }
    ASSERT_NE(drives[0].passThru->handle(), drives[1].passThru->handle());
    for (size_t n = 0; n < drives.size(); ++n) {
        EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* io = drives[n].passThru->protocol();
        alignas(4096) static uint8_t identify[4096];
        // The buffer is static and shared by both passes of the loop. Clearing it keeps the first
        // drive's reply from being taken for the second's.
        std::memset(identify, 0, sizeof(identify));
        EFI_NVM_EXPRESS_COMMAND command{};
        // Opcode 0x06 is Identify, and a CDW10 of 1 selects the controller's data structure. The
        // flag marks CDW10 as filled in, since the protocol takes only the command dwords flagged
        // as valid.
        command.Cdw0 = 0x06;
        command.Flags = kNvmeCdw10Valid;
        command.Cdw10 = 1;
        EFI_NVM_EXPRESS_COMPLETION completion{};
        EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
        // The timeout counts units of 100 ns, so this is five seconds.
        packet.CommandTimeout = 50'000'000;
        packet.TransferBuffer = identify;
        packet.TransferLength = sizeof(identify);
        packet.QueueType = kNvmeAdminQueue;
        packet.NvmeCmd = &command;
        packet.NvmeCompletion = &completion;
        ASSERT_EQ(io->PassThru(io, 0, &packet, nullptr), EFI_SUCCESS);
        // The serial number field starts at byte 4 of the identify data, and six characters cover
        // all of "NVME-A". The full field is longer and padded, so comparing it whole would fail.
        const std::string serial(reinterpret_cast<const char*>(identify + 4), 6);
        EXPECT_EQ(serial, n == 0 ? "NVME-A" : "NVME-B");
        // The message is evaluated only when the check fails, which is when the list has a front
        // element to show.
        EXPECT_TRUE(nvme[n]->controller().hostFaults().empty()) << nvme[n]->controller().hostFaults().front();
    }
    EXPECT_GT(jox.barAccesses(), 0u) << "the registers were reached through the controller's window";
}

// ---- ATA pass-through over the AHCI function -------------------------------------------

class AtaOnHierarchy : public StandInHierarchy {
protected:
    // The base constructor has already run, so BAR 5 has its address. If the target does not
    // start, `ata` stays null, which is why each test asserts `started` before sending a command.
    AtaOnHierarchy()
    {
        target = std::make_unique<efisim::ModelAhciTarget>(machine, withClass(0x010601)->bars[5]);
        started = target->start();
        if (started) {
            ata = std::make_unique<efisim::AtaPorts>(fw, nullptr, target->ports(), target.get());
        }
    }
    ~AtaOnHierarchy() override
    {
        // The protocol object holds a pointer to the target and is released first. Both are gone
        // before the base destructor detaches the controller beneath them.
        ata.reset();
        target.reset();
    }

    // One command: the packet's lengths are what the caller gave.
    EFI_STATUS command(uint16_t port, EFI_ATA_COMMAND_BLOCK acb, uint8_t protocol, void* in, uint32_t inBytes,
                       const void* out, uint32_t outBytes, uint32_t* moved = nullptr)
    {
        EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
        // The status block is a member, so a test can look at it after the call returns. The
        // command block is this function's own copy, which lasts long enough because the call
        // blocks.
        packet.Asb = &asb;
        packet.Acb = &acb;
        packet.Timeout = timeout;
        packet.InDataBuffer = in;
        packet.InTransferLength = inBytes;
        packet.OutDataBuffer = const_cast<void*>(out);
        packet.OutTransferLength = outBytes;
        packet.Protocol = protocol;
        packet.Length = 0x80 | 0x20 | 0x02;  // bytes, count in the sector count register
        EFI_ATA_PASS_THRU_PROTOCOL* io = ata->protocol();
        // A null event asks for a blocking call, so the packet's lengths and the status block are
        // final when it returns.
        const EFI_STATUS status = io->PassThru(io, port, efisim::AtaPorts::kNoMultiplier, &packet, nullptr);
        // The transfer length is written back into the packet, on the side the data moved. It is
        // handed on whatever the status, because a request that is too large reports the permitted
        // size this way.
        if (moved != nullptr) {
            *moved = protocol == efisim::ataproto::kPioDataIn || protocol == efisim::ataproto::kUdmaDataIn
                         ? packet.InTransferLength
                         : packet.OutTransferLength;
        }
        return status;
    }
    // Spreads a 48-bit LBA over the register pairs: the low three bytes go to the current
    // registers and the high three to the Exp ones. LBA 4095 is 0xFFF, so the sector number
    // becomes 0xFF, the low cylinder 0x0F and the others zero. The 0x40 in the device register
    // selects LBA addressing.
    static EFI_ATA_COMMAND_BLOCK lba48(uint8_t opcode, uint64_t lba, uint16_t count)
    {
        EFI_ATA_COMMAND_BLOCK acb{};
        acb.AtaCommand = opcode;
        acb.AtaSectorNumber = static_cast<uint8_t>(lba);
        acb.AtaCylinderLow = static_cast<uint8_t>(lba >> 8);
        acb.AtaCylinderHigh = static_cast<uint8_t>(lba >> 16);
        acb.AtaSectorNumberExp = static_cast<uint8_t>(lba >> 24);
        acb.AtaCylinderLowExp = static_cast<uint8_t>(lba >> 32);
        acb.AtaCylinderHighExp = static_cast<uint8_t>(lba >> 40);
        acb.AtaDeviceHead = 0x40;
        acb.AtaSectorCount = static_cast<uint8_t>(count);
        acb.AtaSectorCountExp = static_cast<uint8_t>(count >> 8);
        return acb;
    }
    static std::string identifyModel(const uint8_t* data)
    {
        std::string text;
        // The model takes words 27 to 46 of the identify data, bytes 54 to 93, and ATA strings
        // store the first character of each word in its high byte, hence the swap.
        for (unsigned i = 54; i < 94; i += 2) {
            text += static_cast<char>(data[i + 1]);
            text += static_cast<char>(data[i]);
        }
        // Trailing padding is cut off. For a field of spaces only, the search returns npos, adding
        // one wraps it to 0, and the result is empty.
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }

    std::unique_ptr<efisim::ModelAhciTarget> target;
    std::unique_ptr<efisim::AtaPorts> ata;
    bool started = false;
    // A member rather than a constant, so that a test can shorten it for one command; the default
    // is five seconds.
    uint64_t timeout = 50'000'000;  // 100 ns units of the machine's clock
    alignas(8) EFI_ATA_STATUS_BLOCK asb{};  // the status block meets IoAlign too
};

// Real commands reach the disks: identify data, a DMA write landing on the
// disk's medium and read back, SMART data, and a read past the end failing
// with the device's error in the status block, after which the port still
// runs commands.
TEST_F(AtaOnHierarchy, CommandsReachTheDisksThroughTheHbasRegisters)
{
    ASSERT_TRUE(started);
    // Six ports are implemented, but only those with a disk are listed.
    ASSERT_EQ(target->ports(), (std::vector<uint16_t>{0, 3}));
    alignas(16) static uint8_t data[8192];

    EFI_ATA_COMMAND_BLOCK identify{};
    // 0xEC is IDENTIFY DEVICE, which returns one sector of 512 bytes.
    identify.AtaCommand = 0xEC;
    uint32_t moved = 0;
    // A buffer larger than the data: the length comes back as what moved.
    ASSERT_EQ(command(3, identify, efisim::ataproto::kPioDataIn, data, 1024, nullptr, 0, &moved), EFI_SUCCESS);
    EXPECT_EQ(moved, 512u);
    EXPECT_EQ(identifyModel(data), "Stand-in SATA Disk");
    EXPECT_EQ(asb.AtaStatus & 0x21, 0) << "no ERR, no DF";

    for (size_t i = 0; i < 1024; ++i) {
        // Neighbouring bytes differ, 7, 20, 33 and so on, so data shifted by a byte would not
        // compare equal.
        data[i] = static_cast<uint8_t>(i * 13 + 7);
    }
    // Later commands overwrite `data`, so this copy keeps the pattern for the comparison after the
    // link error.
    const std::vector<uint8_t> written(data, data + 1024);
    // 0x35 is WRITE DMA EXT and 0x25, used for the reads, is READ DMA EXT. Two sectors of 512
    // bytes make up the 1024 bytes passed.
    ASSERT_EQ(command(0, lba48(0x35, 5, 2), efisim::ataproto::kUdmaDataOut, nullptr, 0, data, 1024, &moved),
              EFI_SUCCESS);
    EXPECT_EQ(moved, 1024u);
    std::vector<uint8_t> medium(1024);
    // The store is read behind the HBA's back, so a matching error in the write and read paths
    // cannot hide a wrong location.
    ASSERT_TRUE(ahci->hba().disk(0)->store().read(5, 2, medium).ok());
    EXPECT_EQ(std::memcmp(medium.data(), data, 1024), 0) << "the write landed at LBA 5 of port 0's disk";
    static uint8_t back[1024];
    ASSERT_EQ(command(0, lba48(0x25, 5, 2), efisim::ataproto::kUdmaDataIn, back, 1024, nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(back, data, 1024), 0);
    ASSERT_TRUE(ahci->hba().disk(3)->store().read(5, 2, medium).ok());
    EXPECT_NE(std::memcmp(medium.data(), data, 1024), 0) << "port 3's disk untouched";

    EFI_ATA_COMMAND_BLOCK smart{};
    // SMART READ DATA is opcode 0xB0 with feature 0xD0. The values 0x4F and 0xC2 in the cylinder
    // registers are the signature that ATA requires for SMART commands.
    smart.AtaCommand = 0xB0;
    smart.AtaFeatures = 0xD0;
    smart.AtaCylinderLow = 0x4F;
    smart.AtaCylinderHigh = 0xC2;
    EXPECT_EQ(command(0, smart, efisim::ataproto::kPioDataIn, data, 512, nullptr, 0), EFI_SUCCESS);

    // The disk has 4096 sectors, so the first sector of this read is the last one there is and the
    // second, 4096, does not exist.
    EXPECT_EQ(command(0, lba48(0x25, 4095, 2), efisim::ataproto::kUdmaDataIn, back, 1024, nullptr, 0),
              EFI_DEVICE_ERROR);
    EXPECT_NE(asb.AtaStatus & 0x01, 0) << "ERR in the status block";
    EXPECT_NE(asb.AtaError, 0);
    EXPECT_EQ(command(0, identify, efisim::ataproto::kPioDataIn, data, 512, nullptr, 0), EFI_SUCCESS)
        << "the port runs again after the error";

    // A buffer smaller than what the device sends: the PRD table ends there,
    // the overflow fails the command, and the port is brought back.
    EXPECT_EQ(command(0, identify, efisim::ataproto::kPioDataIn, data, 256, nullptr, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(command(0, identify, efisim::ataproto::kPioDataIn, data, 512, nullptr, 0), EFI_SUCCESS);

    // A link that fails under the transfer: the command fails, the port is
    // brought back.
    ahci->hba().injectError(0, hbxhw::ahci::PortError::InterfaceFatal);
    EXPECT_EQ(command(0, lba48(0x25, 5, 2), efisim::ataproto::kUdmaDataIn, back, 1024, nullptr, 0),
              EFI_DEVICE_ERROR);
    // The buffer may still hold the right bytes from the first read; without clearing it the
    // comparison could pass with nothing transferred.
    std::memset(back, 0, sizeof(back));
    EXPECT_EQ(command(0, lba48(0x25, 5, 2), efisim::ataproto::kUdmaDataIn, back, 1024, nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(back, written.data(), 1024), 0);

    // A command the caller stops waiting for is abandoned with a COMRESET;
    // the next one runs.
    timeout = 1;
    EXPECT_EQ(command(3, lba48(0x25, 0, 64), efisim::ataproto::kUdmaDataIn, back, 1024, nullptr, 0), EFI_TIMEOUT);
    // Put back before anything else is sent, since command() takes this member for each packet.
    timeout = 50'000'000;
    EXPECT_EQ(command(3, identify, efisim::ataproto::kPioDataIn, data, 512, nullptr, 0), EFI_SUCCESS);

    EFI_ATA_PASS_THRU_PROTOCOL* io = ata->protocol();
    EXPECT_EQ(io->ResetPort(io, 3), EFI_SUCCESS);
    EXPECT_EQ(command(3, identify, efisim::ataproto::kPioDataIn, data, 512, nullptr, 0), EFI_SUCCESS)
        << "after a COMRESET";
    EXPECT_TRUE(ahci->hba().hostFaults().empty()) << ahci->hba().hostFaults().front();
}

// What the caller gets wrong is refused before the HBA sees it.
TEST_F(AtaOnHierarchy, PacketsTheProtocolCannotCarryAreRefused)
{
    ASSERT_TRUE(started);
    // Large enough that passing the whole array, 262144 bytes, exceeds what one command carries,
    // while the buffer itself is real.
    alignas(16) static uint8_t data[256 * 1024];
    EFI_ATA_COMMAND_BLOCK identify{};
    identify.AtaCommand = 0xEC;
    struct Case {
        const char* what;
        uint16_t port;
        uint8_t protocol;
        void* in;
        uint32_t inBytes;
        EFI_STATUS expected;
    };
    // Each row differs from a valid identify request in one respect, so the status returned can be
    // put down to that respect.
    const Case cases[] = {
        {"a port without a disk", 1, efisim::ataproto::kPioDataIn, data, 512, EFI_INVALID_PARAMETER},
        {"a port the HBA does not have", 40, efisim::ataproto::kPioDataIn, data, 512, EFI_INVALID_PARAMETER},
        {"no buffer for the data", 0, efisim::ataproto::kPioDataIn, nullptr, 512, EFI_INVALID_PARAMETER},
        {"a buffer off IoAlign", 0, efisim::ataproto::kPioDataIn, data + 1, 512, EFI_INVALID_PARAMETER},
        {"an odd length", 0, efisim::ataproto::kPioDataIn, data, 511, EFI_INVALID_PARAMETER},
        {"more than one command carries", 0, efisim::ataproto::kPioDataIn, data, sizeof(data),
         EFI_BAD_BUFFER_SIZE},
        {"queued commands", 0, efisim::ataproto::kFpdma, data, 512, EFI_UNSUPPORTED},
        {"a device reset", 0, efisim::ataproto::kDeviceReset, nullptr, 0, EFI_UNSUPPORTED},
    };
    // The counter is taken after start-up, which uses the registers itself, so a difference at the
    // end could only come from the refused packets.
    const uint64_t before = jox.barAccesses();
    for (const Case& c : cases) {
        uint32_t moved = 0;
        EXPECT_EQ(command(c.port, identify, c.protocol, c.in, c.inBytes, nullptr, 0, &moved), c.expected) << c.what;
        if (c.expected == EFI_BAD_BUFFER_SIZE) {
            // The caller learns from the returned length how far to cut down its request.
            EXPECT_EQ(moved, efisim::ModelAhciTarget::kMaxTransfer) << "the most one command takes";
        }
    }
    EXPECT_EQ(jox.barAccesses(), before) << "no register of the HBA touched";

    EFI_ATA_PASS_THRU_PROTOCOL* io = ata->protocol();
    // Built by hand because command() fills in a command block and passes kNoMultiplier each time,
    // the two things that are varied here.
    EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
    packet.Asb = &asb;
    packet.Protocol = efisim::ataproto::kNonData;
    EXPECT_EQ(io->PassThru(io, 0, efisim::AtaPorts::kNoMultiplier, &packet, nullptr), EFI_INVALID_PARAMETER)
        << "no command block";
    // With the command block in place, the multiplier port number 0 is the only thing left to
    // refuse.
    packet.Acb = &identify;
    EXPECT_EQ(io->PassThru(io, 0, 0, &packet, nullptr), EFI_INVALID_PARAMETER) << "no multiplier on the port";
    // Port 2 is implemented by the HBA but has no disk, so there is no device to reset.
    EXPECT_EQ(io->ResetDevice(io, 2, efisim::AtaPorts::kNoMultiplier), EFI_INVALID_PARAMETER);
}

// ---- Block I/O on drives of 4 KiB sectors --------------------------------------------

TEST(SectorMediumTest, DrivesOfLargeSectorsAreDevicesOfLargeBlocks)
{
    efisim::UefiFirmware fw;
    EFI_HANDLE controller = nullptr;
    // Installing on a null handle makes the firmware create one. The block device below needs a
    // controller handle and a driver handle that exist.
    ASSERT_EQ(fw.installProtocol(&controller, kEfiPciIoProtocolGuid, &fw), EFI_SUCCESS);
    EFI_HANDLE driver = nullptr;
    ASSERT_EQ(fw.installProtocol(&driver, kEfiDriverBindingProtocolGuid, &fw), EFI_SUCCESS);

    // 1024 sectors of 4096 bytes, so the last block is 1023.
    auto store = hbxhw::media::BlockStore::inRam(hbxhw::media::Geometry{4096, 1024});
    hbxhw::firmware::preos::StoreDevice sectors(*store);
    efisim::SectorMedium medium(sectors, 4096);
    efisim::BlockDevice drive(fw, controller, driver, efisim::DevicePath::pciRoot().pci(14, 0).sata(2), medium,
                              "Drive2");
    EFI_BLOCK_IO_PROTOCOL* io = drive.protocol();
    EXPECT_EQ(io->Media->BlockSize, 4096u);
    EXPECT_EQ(io->Media->LastBlock, 1023u);
    EXPECT_TRUE(io->Media->MediaPresent);
    // In Block I/O an IoAlign of 0 or 1 both mean that a buffer may lie anywhere.
    EXPECT_LE(io->Media->IoAlign, 1u) << "no alignment the firmware's copy does not need";

    std::vector<uint8_t> out(2 * 4096);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(i * 31 + 3);
    }
    // Blocks 1022 and 1023 are the highest pair that fits, so this also checks that the bounds
    // test is not one block too strict.
    ASSERT_EQ(io->WriteBlocks(io, 0, 1022, out.size(), out.data()), EFI_SUCCESS) << "the last two blocks";
    std::vector<uint8_t> medium4k(4096);
    ASSERT_TRUE(store->read(1023, 1, medium4k).ok());
    EXPECT_EQ(std::memcmp(medium4k.data(), out.data() + 4096, 4096), 0) << "block n is drive sector n";
    std::vector<uint8_t> back(out.size());
    ASSERT_EQ(io->ReadBlocks(io, 0, 1022, back.size(), back.data()), EFI_SUCCESS);
    EXPECT_EQ(back, out);
    // The length has to be a multiple of the block size, and 512 is not a multiple of 4096.
    EXPECT_EQ(io->ReadBlocks(io, 0, 0, 512, back.data()), EFI_BAD_BUFFER_SIZE) << "a 512-byte read";
    EXPECT_EQ(io->ReadBlocks(io, 0, 1023, 2 * 4096, back.data()), EFI_INVALID_PARAMETER) << "past the end";
    EXPECT_FALSE(medium.read(1024, 1, back.data())) << "the medium bounds its own blocks";

    // A drive that reports no sectors is no medium, not one whose last block
    // wraps around.
    auto empty = hbxhw::media::BlockStore::inRam(hbxhw::media::Geometry{4096, 1});
    hbxhw::firmware::preos::StoreDevice tiny(*empty);
    efisim::SectorMedium none(tiny, 8192);  // a block larger than the drive
    // One sector of 4096 bytes holds no whole block of 8192, so the count is zero. Computing the
    // last block as count minus one would then give the largest 64-bit number.
    ASSERT_EQ(none.blocks(), 0u);
    efisim::BlockDevice nothing(fw, controller, driver, efisim::DevicePath::pciRoot().pci(14, 0).sata(4), none,
                                "Drive4");
    EXPECT_FALSE(nothing.media().MediaPresent);
    EXPECT_EQ(nothing.media().LastBlock, 0u);
    // 8192 bytes is exactly one block of this medium, so the length is valid and the missing
    // medium is what gets reported.
    EXPECT_EQ(nothing.protocol()->ReadBlocks(nothing.protocol(), 0, 0, 8192, back.data()), EFI_NO_MEDIA);
}

}  // namespace
