// The NVMe child driver against two controllers written by different people
// from the same standard: our model (hw/nvme) and QEMU's "nvme" device. Every
// case runs on both; what the driver moves is checked against what reached
// the medium (the model's store, QEMU's image file), so a reading of the
// standard that the driver and our model share, and QEMU does not, fails here.
// The QEMU runs skip, saying why, where QEMU cannot start.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/registry/Registry.h"
#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

constexpr uint64_t kBlocks = 131072;  // 64 MiB of 512-byte blocks on both devices
constexpr uint64_t kBadLba = 120000;  // reads of this block fail on both devices

struct Rig {
    Device device;
    ULONG interruptMode;
    ULONG messages;
    ULONG queueEntries;  // NvmeMaxIoQueueEntriesCount; 0 leaves the default
};

std::string rigName(const testing::TestParamInfo<Rig>& info) {
    std::string name = info.param.device == Device::Qemu ? "Qemu" : "Model";
    name += info.param.interruptMode == ChildInterruptMsix  ? "MsiX" + std::to_string(info.param.messages)
            : info.param.interruptMode == ChildInterruptMsi ? "Msi"
                                                            : "Intx";
    if (info.param.queueEntries != 0) name += "Depth" + std::to_string(info.param.queueEntries);
    return name;
}

HarnessOptions optionsFor(const Rig& rig) {
    HarnessOptions o;
    o.device = rig.device;
    o.interruptMode = rig.interruptMode;
    o.messages = rig.messages;
    o.drive.namespaces = {{.nsid = 1, .blocks = kBlocks, .blockSize = 512, .eui64 = {}}};
    o.drive.mdts = 7;
    o.drive.nn = 256;  // as QEMU's: namespace 2 is inactive, 300 is no namespace at all
    o.qemu.imageBytes = kBlocks * 512;
    o.qemu.failedReadSectors = {kBadLba};
    o.qemu.traceEvents = {"pci_nvme_ub_*", "pci_nvme_err_*"};
    return o;
}

class BothDevices : public NvmeHarness, public testing::WithParamInterface<Rig> {
protected:
    BothDevices() : NvmeHarness(optionsFor(GetParam())) {}

    void SetUp() override {
        if (!deviceMissing().empty()) GTEST_SKIP() << "QEMU cannot serve as the device here: " << deviceMissing();
        if (GetParam().device == Device::Model) {
            drive().store(1)->lbaFaults().add(kBadLba, 1, hbxhw::media::LbaFault{});
        }
        if (GetParam().queueEntries != 0) {
            auto& reg = hbxos::Registry::current();
            reg.setDword(reg.adapterParametersKey(true), "NvmeMaxIoQueueEntriesCount", GetParam().queueEntries);
        }
        ASSERT_TRUE(bringUp());
        ASSERT_EQ(port()->namespace0()->blockSize, 512u);
    }

    void TearDown() override {
        // Every completion came by its interrupt, none by the watchdog's rescue.
        if (found_ && port()->state == NvmePortState::Started) { EXPECT_EQ(port()->watchdog.rescues, 0u); }
        // The model holds the host to the standard: anything it refused is the driver's fault.
        if (drive_) {
            for (const auto& fault : drive().hostFaults()) ADD_FAILURE() << "host fault: " << fault;
        }
        // QEMU names what the standard leaves undefined ("pci_nvme_ub_..."): the driver must do none.
        if (qemu()) {
            std::string log = qemu()->log();
            for (size_t at = log.find("pci_nvme_ub_"); at != std::string::npos; at = log.find("pci_nvme_ub_", at + 1)) {
                ADD_FAILURE() << "undefined by the standard: " << log.substr(at, log.find('\n', at) - at);
            }
        }
    }

    // What the medium holds, read behind the driver's back.
    std::vector<uint8_t> medium(uint64_t lba, uint64_t blocks) {
        if (qemu() != nullptr) return qemu()->readImage(lba * 512, blocks * 512);
        std::vector<uint8_t> out(blocks * 512);
        drive().store(1)->peekMedium(lba, blocks, out);
        auto* store = drive().store(1);
        // Unflushed writes sit in the drive's cache: the medium as a reader would see it.
        if (store->unflushedSectors() != 0) store->read(lba, blocks, out);
        return out;
    }

    static void fill(Io& io, uint32_t seed) {
        auto* d = static_cast<UCHAR*>(io.srb->DataBuffer);
        for (ULONG i = 0; i < io.bytes; ++i) d[i] = static_cast<UCHAR>((i * 131u + seed * 7u + (i >> 9)) ^ (seed >> 3));
    }
    static const UCHAR* bytesOf(const Io& io) { return static_cast<const UCHAR*>(io.srb->DataBuffer); }

    // A command without data (Flush), or with the given record in an I/O's buffer.
    UCHAR runCommand(Io& io, UCHAR opcode, ULONG cdw10, ULONG cdw11, bool withData) {
        NvmeCommand* command = commandOf(io.srb);
        NvmeSqe& e = command->primary.entry;
        e.cdw0 = opcode;
        e.cdw10 = cdw10;
        e.cdw11 = cdw11;
        e.cdw12 = 0;
        if (withData) return run(io);
        io.srb->DataTransferLength = 0;
        io.srb->SrbFlags = 0;  // no data either way
        port()->selectQueue(command);
        port()->submitCommand(io.srb);
        machine.runUntil([&] { return completed(io.srb); }, 600'000'000);
        return completed(io.srb) ? static_cast<UCHAR>(io.srb->SrbStatus & 0x3F) : 0xFF;
    }
};

const Rig kMsix{Device::Model, ChildInterruptMsix, 5, 0};

std::vector<Rig> onBoth(std::vector<Rig> rigs) {
    std::vector<Rig> out;
    for (Rig r : rigs) {
        r.device = Device::Model;
        out.push_back(r);
        r.device = Device::Qemu;
        out.push_back(r);
    }
    return out;
}

// ---------------------------------------------------------------- bring-up

using BringUp = BothDevices;

TEST_P(BringUp, EnablesIdentifiesAndCreatesAQueuePairPerMessageThatCarriesIo) {
    NvmePort* p = port();
    EXPECT_EQ(p->state, NvmePortState::Started);
    EXPECT_EQ(p->registers.read32(nvmereg::CSTS) & nvmereg::CSTS_RDY, 1u);
    EXPECT_EQ(p->namespace0()->blocks, kBlocks);
    // One pair per message beyond the admin one (one shared pair for a single message or a line).
    ULONG expected = GetParam().interruptMode == ChildInterruptMsix ? GetParam().messages : 2;
    EXPECT_EQ(p->queues.pairCount, expected);
    // Every I/O queue carries a read and a write, so every vector of the plan really fires.
    for (ULONG q = 1; q < p->queues.pairCount; ++q) {
        SCOPED_TRACE("queue " + std::to_string(q));
        auto io = makeIo(true, 64 * q, 1);
        fill(io, q);
        NvmeCommand* command = commandOf(io.srb);
        ASSERT_EQ(port()->translator.buildPrps(io.bytes, io.srb), 0u);
        command->queueIndex = static_cast<UCHAR>(q);
        port()->submitCommand(io.srb);
        ASSERT_TRUE(machine.runUntil([&] { return completed(io.srb); }, 600'000'000));
        EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
        EXPECT_EQ(medium(64 * q, 1), std::vector<uint8_t>(bytesOf(io), bytesOf(io) + 512));
    }
}

// QEMU's controller has no MSI capability: the single message runs on our model only.
INSTANTIATE_TEST_SUITE_P(Devices, BringUp,
                         testing::Values(Rig{Device::Model, ChildInterruptMsix, 5, 0},
                                         Rig{Device::Qemu, ChildInterruptMsix, 5, 0},
                                         Rig{Device::Model, ChildInterruptMsi, 1, 0},
                                         Rig{Device::Model, ChildInterruptNone, 0, 0},
                                         Rig{Device::Qemu, ChildInterruptNone, 0, 0}),
                         rigName);

// ---------------------------------------------------------------- reads and writes

struct Transfer {
    const char* name;
    ULONG blocks;
    ULONG offset;                // of the data in its buffer
    std::vector<ULONG> pieces;   // the list's pieces (empty: the buffer's pages)
    bool fua;
};

const Transfer kTransfers[] = {
    {"OneBlock", 1, 0, {}, false},
    {"EightBlocksOnePage", 8, 0, {}, false},
    {"NineBlocksTwoEntries", 9, 0, {}, false},
    {"SixteenBlocksFromOffset512", 16, 512, {}, false},     // a first entry with an offset
    {"ThirtyTwoBlocksAList", 32, 0, {}, false},             // a PRP list
    {"TwoHundredFiftyFiveMisaligned", 255, 1536, {}, false},
    {"TwoHundredFiftySixBlocks", 256, 0, {}, false},        // 128 KiB
    {"HalfMebibyteTheTransferLimit", 1024, 512, {}, false}, // MDTS 7: 128 pages from an offset
    {"FuaWrite", 24, 0, {}, true},
    {"PiecesBreakingThePageRule", 16, 0, {1024, 3072, 4096}, false},  // through the intermediate buffer
    {"OddPiecesMisaligned", 40, 512, {512, 8192, 11776}, false},
};

using ReadWrite = BothDevices;

TEST_P(ReadWrite, EveryShapeLandsOnTheMediumAndComesBackUnchanged) {
    uint64_t lba = 1000;
    uint32_t seed = 1;
    for (const Transfer& t : kTransfers) {
        SCOPED_TRACE(t.name);
        auto write = makeIo(true, lba, t.blocks, t.offset, t.pieces, t.fua);
        fill(write, seed);
        ASSERT_EQ(run(write), SRB_STATUS_SUCCESS);
        std::vector<uint8_t> wrote(bytesOf(write), bytesOf(write) + write.bytes);
        EXPECT_TRUE(medium(lba, t.blocks) == wrote) << "the medium differs from what was written";

        auto read = makeIo(false, lba, t.blocks, t.offset ^ 512, t.pieces);
        std::memset(read.srb->DataBuffer, 0xA5, read.bytes + 16);
        ASSERT_EQ(run(read), SRB_STATUS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(bytesOf(read), wrote.data(), wrote.size())) << "read back differs";
        // Nothing beyond the transfer was touched.
        EXPECT_EQ(static_cast<const UCHAR*>(read.srb->DataBuffer)[read.bytes], 0xA5);
        freeIo(write);
        freeIo(read);
        lba += t.blocks + 3;
        ++seed;
    }
    if (drive_) { EXPECT_GE(drive().store(1)->stats().fuaWrites, 1u); }
}

TEST_P(ReadWrite, FlushCompletesAndLeavesNothingUnflushed) {
    auto write = makeIo(true, 5000, 64);
    fill(write, 77);
    ASSERT_EQ(run(write), SRB_STATUS_SUCCESS);
    auto flush = makeIo(false, 0, 1);
    EXPECT_EQ(runCommand(flush, 0x00, 0, 0, false), SRB_STATUS_SUCCESS);
    if (drive_) {
        EXPECT_EQ(drive().store(1)->unflushedSectors(), 0u);
        std::vector<uint8_t> onMedium(64 * 512);
        drive().store(1)->peekMedium(5000, 64, onMedium);
        EXPECT_EQ(0, std::memcmp(onMedium.data(), bytesOf(write), write.bytes));
    } else {
        EXPECT_EQ(0, std::memcmp(medium(5000, 64).data(), bytesOf(write), write.bytes));
    }
}

TEST_P(ReadWrite, DeallocatedRangesReadAsTheNamespaceSays) {
    auto write = makeIo(true, 8192, 64);
    fill(write, 5);
    ASSERT_EQ(run(write), SRB_STATUS_SUCCESS);
    // Dataset Management, one range, deallocate: 32 blocks from 8200.
    auto dsm = makeIo(true, 0, 1);
    auto* range = static_cast<UCHAR*>(dsm.srb->DataBuffer);
    std::memset(range, 0, 512);
    ULONG nlb = 32;
    ULONG64 slba = 8200;
    std::memcpy(range + 4, &nlb, 4);
    std::memcpy(range + 8, &slba, 8);
    EXPECT_EQ(runCommand(dsm, 0x09, 0, 1u << 2, true), SRB_STATUS_SUCCESS);
    auto read = makeIo(false, 8192, 64);
    ASSERT_EQ(run(read), SRB_STATUS_SUCCESS);
    const UCHAR* got = bytesOf(read);
    // Outside the range the data stays.
    EXPECT_EQ(0, std::memcmp(got, bytesOf(write), 8 * 512));
    EXPECT_EQ(0, std::memcmp(got + 40 * 512, bytesOf(write) + 40 * 512, 24 * 512));
    // Inside it, what DLFEAT (identify namespace byte 33, bits 2:0) promises: 001b zeroes.
    if ((port()->identifyNamespaceBuffer[33] & 7) == 1) {
        std::vector<UCHAR> zero(32 * 512, 0);
        EXPECT_EQ(0, std::memcmp(got + 8 * 512, zero.data(), zero.size()));
    }
}

TEST_P(ReadWrite, AnUnreadableBlockReachesTheRequestAsMediumErrorAndItsNeighboursStillRead) {
    auto bad = makeIo(false, kBadLba - 4, 8);
    EXPECT_EQ(run(bad), SRB_STATUS_ERROR);
    ASSERT_TRUE(bad.srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(bad.srb->ScsiStatus, 0x02);
    auto* sense = static_cast<UCHAR*>(bad.srb->SenseInfoBuffer);
    EXPECT_EQ(sense[2] & 0xF, 0x03);  // MEDIUM ERROR
    EXPECT_EQ(sense[12], 0x11);       // unrecovered read error
    EXPECT_EQ(sense[13], 0x00);
    auto before = makeIo(false, kBadLba - 8, 8);
    EXPECT_EQ(run(before), SRB_STATUS_SUCCESS);
    auto write = makeIo(true, kBadLba + 1, 4);
    fill(write, 9);
    EXPECT_EQ(run(write), SRB_STATUS_SUCCESS);
}


// What the device refuses reaches the request with the status and sense data the
// NVMe status stands for; both devices must refuse the same way.
struct Refusal {
    const char* name;
    UCHAR opcode;
    ULONG nsid;  // 0: the namespace's own
    uint64_t lba;
    ULONG blocks;
    UCHAR srbStatus;
    UCHAR key, asc, ascq;
};

TEST_P(ReadWrite, RefusedCommandsReachTheRequestAsTheirStatusSays) {
    const Refusal rows[] = {
        // the last block and one past it: LBA Out of Range
        {"ReadAcrossTheEnd", 0x02, 0, kBlocks - 1, 2, SRB_STATUS_INVALID_REQUEST, 0x05, 0x21, 0x00},
        {"WriteBeyondTheEnd", 0x01, 0, kBlocks, 1, SRB_STATUS_INVALID_REQUEST, 0x05, 0x21, 0x00},
        // an inactive namespace identifier (within NN): Invalid Field in Command
        {"InactiveNamespace", 0x02, 2, 0, 1, SRB_STATUS_ERROR, 0x05, 0x24, 0x00},
        // an identifier beyond NN: Invalid Namespace or Format
        {"NoSuchNamespace", 0x02, 300, 0, 1, SRB_STATUS_INVALID_LUN, 0x05, 0x20, 0x09},
        // an opcode of no command set: Invalid Command Opcode
        {"UnknownOpcode", 0x7C, 0, 0, 1, SRB_STATUS_ERROR, 0x05, 0x20, 0x00},
    };
    for (const Refusal& r : rows) {
        SCOPED_TRACE(r.name);
        auto io = makeIo(r.opcode == 0x01, r.lba, r.blocks);
        NvmeSqe& e = commandOf(io.srb)->primary.entry;
        e.cdw0 = r.opcode;
        if (r.nsid != 0) e.nsid = r.nsid;
        EXPECT_EQ(run(io), r.srbStatus);
        auto* sense = static_cast<UCHAR*>(io.srb->SenseInfoBuffer);
        ASSERT_TRUE(io.srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(sense[2] & 0xF, r.key);
        EXPECT_EQ(sense[12], r.asc);
        EXPECT_EQ(sense[13], r.ascq);
        freeIo(io);
    }
    if (drive_) drive().clearHostFaults();  // the refusals were asked for
}

INSTANTIATE_TEST_SUITE_P(Devices, ReadWrite, testing::ValuesIn(onBoth({kMsix})), rigName);

// ---------------------------------------------------------------- queues

using Queues = BothDevices;

TEST_P(Queues, SmallRingsWrapManyTimesOneCommandAtATime) {
    ASSERT_EQ(port()->queues.ioQueueDepth, 8u);
    for (ULONG i = 0; i < 40; ++i) {
        auto io = makeIo(i % 2 == 0, 20000 + i, 1);
        if (i % 2 == 0) fill(io, i);
        NvmeCommand* command = commandOf(io.srb);
        ASSERT_EQ(port()->translator.buildPrps(io.bytes, io.srb), 0u);
        command->queueIndex = 1;
        port()->submitCommand(io.srb);
        ASSERT_TRUE(machine.runUntil([&] { return completed(io.srb); }, 600'000'000)) << "command " << i;
        EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
        freeIo(io);
    }
}

TEST_P(Queues, ABurstFillingTheRingCompletesEveryCommand) {
    // Seven at once on one ring of eight: the submission queue full, the completion queue
    // filled in one go and drained across its wrap.
    std::vector<Io> ios;
    std::vector<uint64_t> lbas;
    for (ULONG round = 0; round < 3; ++round) {
        for (ULONG i = 0; i < 7; ++i) {
            lbas.push_back(30000 + 8 * (round * 7 + i));
            ios.push_back(makeIo(true, lbas.back(), 8));
            fill(ios.back(), round * 7 + i);
            NvmeCommand* command = commandOf(ios.back().srb);
            ASSERT_EQ(port()->translator.buildPrps(ios.back().bytes, ios.back().srb), 0u);
            command->queueIndex = 1;
        }
        for (size_t i = ios.size() - 7; i < ios.size(); ++i) port()->submitCommand(ios[i].srb);
        ASSERT_TRUE(machine.runUntil(
            [&] {
                for (auto& io : ios)
                    if (!completed(io.srb)) return false;
                return true;
            },
            600'000'000));
    }
    for (size_t i = 0; i < ios.size(); ++i) {
        EXPECT_EQ(ios[i].srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(medium(lbas[i], 8).data(), bytesOf(ios[i]), ios[i].bytes)) << "lba " << lbas[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, Queues, testing::ValuesIn(onBoth({{Device::Model, ChildInterruptMsix, 3, 8}})),
                         rigName);

using ManyOutstanding = BothDevices;

TEST_P(ManyOutstanding, SixtyFourMixedCommandsOnEveryQueueAllCompleteWithTheirData) {
    std::vector<Io> writes;
    for (ULONG i = 0; i < 64; ++i) {
        writes.push_back(makeIo(true, 40000 + 16 * i, 1 + i % 16, (i % 3) * 512));
        fill(writes.back(), 100 + i);
        submit(writes.back());
    }
    ASSERT_TRUE(machine.runUntil(
        [&] {
            for (auto& io : writes)
                if (!completed(io.srb)) return false;
            return true;
        },
        600'000'000));
    std::vector<Io> reads;
    for (ULONG i = 0; i < 64; ++i) {
        EXPECT_EQ(writes[i].srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
        reads.push_back(makeIo(false, 40000 + 16 * i, 1 + i % 16, ((i + 1) % 3) * 512));
        submit(reads.back());
    }
    ASSERT_TRUE(machine.runUntil(
        [&] {
            for (auto& io : reads)
                if (!completed(io.srb)) return false;
            return true;
        },
        600'000'000));
    for (ULONG i = 0; i < 64; ++i) {
        SCOPED_TRACE("command " + std::to_string(i));
        EXPECT_EQ(reads[i].srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(bytesOf(reads[i]), bytesOf(writes[i]), writes[i].bytes));
        EXPECT_EQ(0, std::memcmp(medium(40000 + 16 * i, 1 + i % 16).data(), bytesOf(writes[i]), writes[i].bytes));
    }
}

// On the line too: a level the device keeps up while entries remain must be served again.
INSTANTIATE_TEST_SUITE_P(Devices, ManyOutstanding,
                         testing::ValuesIn(onBoth({kMsix, {Device::Model, ChildInterruptNone, 0, 0}})), rigName);

// ---------------------------------------------------------------- shutdown

using Shutdown = BothDevices;

TEST_P(Shutdown, NormalShutdownNotificationEndsInShutdownComplete) {
    auto write = makeIo(true, 60000, 8);
    fill(write, 3);
    ASSERT_EQ(run(write), SRB_STATUS_SUCCESS);
    NvmeRegisters& regs = port()->registers;
    regs.write32(nvmereg::CC, (regs.read32(nvmereg::CC) & ~nvmereg::CC_SHN_MASK) | 1u << 14);
    ULONG csts = 0;
    for (int i = 0; i < 20000 && ((csts = regs.read32(nvmereg::CSTS)) >> 2 & 3) != 2; ++i) {
        StorPortStallExecution(100);
    }
    EXPECT_EQ(csts >> 2 & 3, 2u) << "CSTS 0x" << std::hex << csts;
    EXPECT_EQ(0, std::memcmp(medium(60000, 8).data(), bytesOf(write), write.bytes));
}

INSTANTIATE_TEST_SUITE_P(Devices, Shutdown, testing::ValuesIn(onBoth({kMsix})), rigName);

}  // namespace
