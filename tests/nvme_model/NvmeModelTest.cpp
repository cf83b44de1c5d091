// The NVMe controller model against the NVM Express specification, driven by a
// bare host (ModelHost) rather than the driver: registers and enable, queue
// creation limits, PRP data transfers over the store, interrupts in the three
// delivery modes, features, logs, the host memory buffer and the faults.
#include <gtest/gtest.h>

#include "hw/media/RamBacking.h"
#include "tests/nvme_model/ModelHost.h"
#include "tests/os/MachineFixture.h"

using hbxhw::nvme::InterruptMode;
using hbxhw::nvme::NvmeConfig;
using hbxhw::nvme::NvmeController;
using nvmemodel::Cqe;
using nvmemodel::ModelHost;

namespace {

NvmeConfig smallDrive() {
    NvmeConfig c;
    c.namespaces = {{.nsid = 1, .blocks = 4096, .blockSize = 512, .eui64 = {}}};
    c.mqes = 255;
    c.maxIoSq = 4;
    c.maxIoCq = 6;
    c.dstrd = 1;
    c.hmpre = 64;
    c.hmmin = 16;
    return c;
}

class NvmeModelTest : public MachineTest {
protected:
    explicit NvmeModelTest(NvmeConfig c = smallDrive()) : ctrl(c), host(machine, ctrl) {
        ctrl.setInterruptSink([this](unsigned v) { vectors.push_back(v); });
    }
    std::vector<unsigned> vectors;
    NvmeController ctrl;
    ModelHost host;
};

TEST_F(NvmeModelTest, CapabilitiesEnableAndDisableFollowTheRegisters) {
    uint64_t cap = host.read64(0);
    EXPECT_EQ(cap & 0xFFFF, 255u);             // MQES
    EXPECT_EQ((cap >> 32) & 0xF, 1u);          // DSTRD
    EXPECT_TRUE((cap >> 37) & 1);              // NVM command set
    EXPECT_EQ((cap >> 48) & 0xF, 0u);          // MPSMIN
    EXPECT_EQ((cap >> 24) & 0xFF, 40u);        // TO
    EXPECT_EQ(host.read32(0x08), 0x00010400u);
    EXPECT_EQ(host.read32(0x04), uint32_t(cap >> 32));  // dword access to the upper half
    ASSERT_TRUE(host.enable());
    EXPECT_EQ(host.read32(0x1C) & 0xC, 0u);
    host.write32(0x14, host.read32(0x14) & ~1u);
    EXPECT_TRUE(machine.runUntil([&] { return (host.read32(0x1C) & 1) == 0; }, 10'000'000));
    EXPECT_TRUE(ctrl.hostFaults().empty());
}

TEST_F(NvmeModelTest, FaultsOnTheRegisterBlock) {
    // Stuck ready: EN is set but RDY never follows.
    ctrl.setReadyStuck(true);
    EXPECT_FALSE(host.enable());
    ctrl.setReadyStuck(false);
    host.write32(0x14, 0);
    machine.runUntilIdle(100'000'000);
    // A page size above MPSMAX is a host error: the controller reports fatal status.
    host.write32(0x14, 1 | 5 << 7);
    EXPECT_TRUE(machine.runUntil([&] { return host.read32(0x1C) & 2; }, 10'000'000));
    EXPECT_FALSE(ctrl.hostFaults().empty());
    // A vanished device reads all ones everywhere.
    ctrl.setRegistersAllOnes(true);
    EXPECT_EQ(host.read32(0x1C), 0xFFFFFFFFu);
    EXPECT_EQ(host.read64(0), ~0ull);
}

TEST_F(NvmeModelTest, IdentifyReportsTheConfiguredDrive) {
    ASSERT_TRUE(host.enable());
    auto* page = static_cast<uint8_t*>(host.contiguous(4096));
    auto c = ModelHost::cmd(0x06);
    ModelHost::prp(c, host.phys(page));
    c[10] = 1;
    ASSERT_EQ(host.adminCmd(c).status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(page) + 4, 16), "SIM0000000000001");
    EXPECT_EQ(page[77], 5);  // MDTS
    uint32_t nn, hmpre;
    std::memcpy(&nn, page + 516, 4);
    std::memcpy(&hmpre, page + 272, 4);
    EXPECT_EQ(nn, 1u);
    EXPECT_EQ(hmpre, 64u);
    EXPECT_EQ(page[525], 1);  // volatile write cache
    c[10] = 0;
    c[1] = 1;
    ASSERT_EQ(host.adminCmd(c).status, 0);
    uint64_t nsze;
    std::memcpy(&nsze, page, 8);
    EXPECT_EQ(nsze, 4096u);
    EXPECT_EQ(page[130 + 4 * (page[26] & 0xF)], 9);  // LBADS of the format in use
    c[1] = 2;  // not configured but within NN? NN is 1: invalid
    EXPECT_EQ(host.adminCmd(c).sc(), hbxhw::nvme::sc::InvalidNamespace);
}

TEST_F(NvmeModelTest, QueueCreationIsCheckedAgainstGrantsAndMqes) {
    ASSERT_TRUE(host.enable());
    auto nq = ModelHost::cmd(0x09);
    nq[10] = 7;
    nq[11] = 7 | 7 << 16;  // ask for 8 and 8
    Cqe r = host.adminCmd(nq);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ((r.dw0 & 0xFFFF) + 1, 4u);
    EXPECT_EQ((r.dw0 >> 16) + 1, 6u);
    auto* mem = static_cast<uint8_t*>(host.contiguous(512 * 64));
    auto createCq = [&](uint16_t id, uint32_t entries) {
        auto c = ModelHost::cmd(0x05);
        ModelHost::prp(c, host.phys(mem));
        c[10] = id | (entries - 1) << 16;
        c[11] = 3;
        return host.adminCmd(c);
    };
    using namespace hbxhw::nvme;
    EXPECT_EQ(createCq(7, 16).sc(), sc::InvalidQueueIdentifier);
    EXPECT_EQ(createCq(6, 1).sc(), sc::InvalidQueueSize);
    EXPECT_EQ(createCq(6, 257).sc(), sc::InvalidQueueSize);
    EXPECT_EQ(createCq(6, 256).status, 0);
    auto createSq = [&](uint16_t id, uint16_t cqid) {
        auto c = ModelHost::cmd(0x01);
        ModelHost::prp(c, host.phys(mem) + 0x4000);
        c[10] = id | 15u << 16;
        c[11] = 1 | uint32_t(cqid) << 16;
        return host.adminCmd(c);
    };
    EXPECT_EQ(createSq(5, 6).sc(), sc::InvalidQueueIdentifier);  // only 4 submission queues granted
    EXPECT_EQ(createSq(4, 5).sc(), sc::CompletionQueueInvalid);
    EXPECT_EQ(createSq(4, 6).status, 0);
    auto del = ModelHost::cmd(0x04);
    del[10] = 6;
    EXPECT_EQ(host.adminCmd(del).sc(), sc::InvalidQueueDeletion);
    // Number of Queues after I/O queues exist is a sequence error.
    EXPECT_EQ(host.adminCmd(nq).sc(), sc::CommandSequenceError);
}

class NvmeModelDataTest : public NvmeModelTest {
protected:
    explicit NvmeModelDataTest(NvmeConfig c = smallDrive()) : NvmeModelTest(std::move(c)) {}
    void SetUp() override {
        ASSERT_TRUE(host.enable());
        auto nq = ModelHost::cmd(0x09);
        nq[10] = 7;
        nq[11] = 3 | 3 << 16;
        ASSERT_EQ(host.adminCmd(nq).status, 0);
        ASSERT_TRUE(host.ioPair(io, 1, 8, 1));
        buf = static_cast<uint8_t*>(host.contiguous(8 * 4096));
        list = static_cast<uint64_t*>(host.contiguous(4096));
    }
    Cqe rw(uint8_t op, uint64_t lba, uint32_t blocks, uint64_t p1, uint64_t p2, bool fua = false) {
        auto c = ModelHost::cmd(op, 1);
        ModelHost::prp(c, p1, p2);
        c[10] = uint32_t(lba);
        c[12] = (blocks - 1) | (fua ? 1u << 30 : 0);
        return host.run(io, c);
    }
    ModelHost::Queue io;
    uint8_t* buf = nullptr;
    uint64_t* list = nullptr;
};

TEST_F(NvmeModelDataTest, PrpListTransfersReachTheStoreAndComeBack) {
    // 12 KiB from offset 512 of a page: PRP1 and a list of three pages.
    uint64_t p = host.phys(buf);
    for (int i = 0; i < 12 * 1024; ++i) buf[512 + i] = uint8_t(i * 13 + 5);
    for (int i = 0; i < 3; ++i) list[i] = p + 4096 * (i + 1);
    ASSERT_EQ(rw(0x01, 100, 24, p + 512, host.phys(list)).status, 0);
    std::vector<uint8_t> store(12 * 1024);
    ASSERT_TRUE(ctrl.store(1)->read(100, 24, store).ok());
    EXPECT_EQ(0, std::memcmp(store.data(), buf + 512, store.size()));
    EXPECT_TRUE(ctrl.store(1)->isUnflushed(100));  // cached until a flush
    std::memset(buf, 0, 8 * 4096);
    ASSERT_EQ(rw(0x02, 100, 24, p + 512, host.phys(list)).status, 0);
    EXPECT_EQ(0, std::memcmp(store.data(), buf + 512, store.size()));
    ASSERT_EQ(host.run(io, ModelHost::cmd(0x00, 1)).status, 0);
    EXPECT_FALSE(ctrl.store(1)->isUnflushed(100));
    // FUA goes straight to the medium.
    ASSERT_EQ(rw(0x01, 300, 1, p, 0, true).status, 0);
    EXPECT_FALSE(ctrl.store(1)->isUnflushed(300));
    EXPECT_TRUE(ctrl.hostFaults().empty());
}

// A medium that refuses writes when told, as a drive image does when the host's file system
// fails them: everything else is the RAM medium's.
class RefusingMedium final : public hbxhw::media::Backing {
public:
    explicit RefusingMedium(hbxhw::media::Geometry g) : Backing(g), ram_(g) {}
    bool read(uint64_t lba, uint64_t count, uint8_t* out) override { return ram_.read(lba, count, out); }
    bool write(uint64_t lba, uint64_t count, const uint8_t* in) override {
        return !refuse && ram_.write(lba, count, in);
    }
    bool deallocate(uint64_t lba, uint64_t count) override { return ram_.deallocate(lba, count); }
    uint64_t allocatedBytes() const override { return ram_.allocatedBytes(); }
    bool refuse = false;

private:
    hbxhw::media::RamBacking ram_;
};

// The store a namespace is given must exist before the controller is built.
struct RefusingDrive {
    RefusingMedium* medium = new RefusingMedium({512, 4096});
    hbxhw::media::BlockStore store{std::unique_ptr<hbxhw::media::Backing>(medium)};
    NvmeConfig config() {
        NvmeConfig c = smallDrive();
        c.namespaces[0].backing = &store;
        return c;
    }
};

class NvmeModelRefusingMediumTest : private RefusingDrive, public NvmeModelDataTest {
protected:
    NvmeModelRefusingMediumTest() : NvmeModelDataTest(config()) {}
    using RefusingDrive::medium;
    using RefusingDrive::store;
};

// Cached data that cannot reach the medium is a write that failed: a flush of the namespace,
// a broadcast flush and a FUA write end in Write Fault, and turning the cache off fails and
// leaves it on; once the medium takes writes again, all of them succeed.
TEST_F(NvmeModelRefusingMediumTest, WhatTheMediumRefusesIsAWriteFault) {
    using namespace hbxhw::nvme;
    const uint64_t p = host.phys(buf);
    ASSERT_EQ(rw(0x01, 100, 8, p, 0).status, 0);
    ASSERT_TRUE(store.isUnflushed(100));
    medium->refuse = true;
    for (uint32_t nsid : {1u, 0xFFFFFFFFu}) {
        const Cqe r = host.run(io, ModelHost::cmd(0x00, nsid));
        EXPECT_EQ(r.sct(), sct::Media) << nsid;
        EXPECT_EQ(r.sc(), sc::WriteFault) << nsid;
    }
    EXPECT_TRUE(store.isUnflushed(100));
    auto cacheOff = ModelHost::cmd(0x09);
    cacheOff[10] = 0x06;
    auto cacheState = ModelHost::cmd(0x0A);
    cacheState[10] = 0x06;
    EXPECT_NE(host.adminCmd(cacheOff).status, 0);
    EXPECT_EQ(host.adminCmd(cacheState).dw0, 1u);
    EXPECT_TRUE(store.isUnflushed(100));
    EXPECT_EQ(rw(0x01, 300, 1, p, 0, true).sc(), sc::WriteFault);

    medium->refuse = false;
    EXPECT_EQ(host.run(io, ModelHost::cmd(0x00, 0xFFFFFFFF)).status, 0);
    EXPECT_FALSE(store.isUnflushed(100));
    EXPECT_EQ(host.adminCmd(cacheOff).status, 0);
    EXPECT_EQ(host.adminCmd(cacheState).dw0, 0u);
}

TEST_F(NvmeModelDataTest, MalformedRequestsGetTheirStatus) {
    using namespace hbxhw::nvme;
    uint64_t p = host.phys(buf);
    // A second PRP entry with an offset is the host's fault.
    Cqe r = rw(0x02, 0, 16, p, p + 4096 + 8);
    EXPECT_EQ(r.sc(), sc::PrpOffsetInvalid);
    EXPECT_EQ(ctrl.hostFaults().size(), 1u);
    EXPECT_EQ(rw(0x02, 4090, 8, p, p + 4096).sc(), sc::LbaOutOfRange);
    EXPECT_EQ(rw(0x02, 0, 257, p, host.phys(list)).sc(), sc::InvalidField);  // beyond MDTS (128 KiB)
    auto bad = ModelHost::cmd(0x02, 9);
    EXPECT_EQ(host.run(io, bad).sc(), sc::InvalidNamespace);
    // Per-LBA media error and write-uncorrectable.
    ctrl.store(1)->lbaFaults().add(50, 1, hbxhw::media::LbaFault{});
    r = rw(0x02, 48, 4, p, 0);
    EXPECT_EQ(r.sct(), sct::Media);
    EXPECT_EQ(r.sc(), sc::UnrecoveredReadError);
    auto wu = ModelHost::cmd(0x04, 1);
    wu[10] = 200;
    wu[12] = 1;
    ASSERT_EQ(host.run(io, wu).status, 0);
    EXPECT_EQ(rw(0x02, 201, 1, p, 0).sc(), sc::UnrecoveredReadError);
    EXPECT_EQ(rw(0x01, 201, 1, p, 0).status, 0);  // a write heals it
    EXPECT_EQ(rw(0x02, 201, 1, p, 0).status, 0);
    // Compare against different data.
    std::memset(buf, 0xAB, 512);
    ASSERT_EQ(rw(0x01, 10, 1, p, 0).status, 0);
    buf[3] = 0;
    EXPECT_EQ(rw(0x05, 10, 1, p, 0).sc(), sc::CompareFailure);
    // Deallocation reads zeros afterwards.
    uint8_t* range = buf + 4096;
    std::memset(range, 0, 16);
    uint32_t n = 1;
    uint64_t slba = 10;
    std::memcpy(range + 4, &n, 4);
    std::memcpy(range + 8, &slba, 8);
    auto dsm = ModelHost::cmd(0x09, 1);
    ModelHost::prp(dsm, p + 4096);
    dsm[11] = 4;
    ASSERT_EQ(host.run(io, dsm).status, 0);
    ASSERT_EQ(rw(0x02, 10, 1, p, 0).status, 0);
    EXPECT_EQ(buf[0], 0);
}

TEST_F(NvmeModelDataTest, CompletionQueueWrapAndFullQueueHoldEntries) {
    uint64_t p = host.phys(buf);
    // Eight-entry queues: submit seven, do not consume, then more: the controller must wait.
    for (int i = 0; i < 7; ++i) {
        auto c = ModelHost::cmd(0x02, 1);
        ModelHost::prp(c, p);
        host.submit(io, c);
    }
    machine.runUntilIdle(10'000'000);
    std::vector<uint16_t> seen;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) {
            Cqe r;
            ASSERT_TRUE(host.poll(io, &r));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.sqid, 1);
            seen.push_back(r.cid);
        }
        for (int i = 0; i < 5; ++i) {
            auto c = ModelHost::cmd(0x02, 1);
            ModelHost::prp(c, p);
            host.submit(io, c);
        }
    }
    EXPECT_EQ(seen.size(), 15u);
    EXPECT_EQ(seen[8], 8);
    EXPECT_TRUE(ctrl.hostFaults().empty());
}

TEST_F(NvmeModelDataTest, InterruptDeliveryModes) {
    uint64_t p = host.phys(buf);
    auto read = [&] {
        auto c = ModelHost::cmd(0x02, 1);
        ModelHost::prp(c, p);
        return host.run(io, c);
    };
    vectors.clear();
    read();
    EXPECT_EQ(vectors, std::vector<unsigned>{1});  // MSI-X: the queue's own vector
    // Lost interrupt: the entry is posted but nobody is told.
    ctrl.loseInterrupts(1);
    vectors.clear();
    read();
    EXPECT_TRUE(vectors.empty());
    // MSI with one message: every vector is message 0; a masked message waits for INTMC.
    ctrl.setInterruptMode(InterruptMode::Msi, 1);
    host.write32(0x0C, 1);
    vectors.clear();
    auto c = ModelHost::cmd(0x02, 1);
    ModelHost::prp(c, p);
    host.submit(io, c);
    machine.runUntilIdle(10'000'000);
    EXPECT_TRUE(vectors.empty());
    host.write32(0x10, 1);
    EXPECT_EQ(vectors, std::vector<unsigned>{0});
    Cqe r;
    ASSERT_TRUE(host.poll(io, &r));
    // INTx: the line rises with a pending entry and falls when the head passes it.
    ctrl.setInterruptMode(InterruptMode::Intx, 1);
    vectors.clear();
    host.submit(io, c);
    machine.runUntilIdle(10'000'000);
    EXPECT_TRUE(ctrl.intxAsserted());
    ASSERT_TRUE(host.poll(io, &r));
    EXPECT_FALSE(ctrl.intxAsserted());
    EXPECT_EQ(vectors.size(), 1u);
}

TEST_F(NvmeModelDataTest, FeaturesLogsHostMemoryAndAsyncEvents) {
    using namespace hbxhw::nvme;
    // Host memory buffer: two descriptors adding up to HSIZE.
    auto* descs = reinterpret_cast<uint8_t*>(list);
    uint64_t a = host.phys(host.contiguous(16 * 4096)), b = host.phys(host.contiguous(8 * 4096));
    uint32_t n16 = 16, n8 = 8;
    std::memcpy(descs, &a, 8);
    std::memcpy(descs + 8, &n16, 4);
    std::memcpy(descs + 16, &b, 8);
    std::memcpy(descs + 24, &n8, 4);
    auto hmb = ModelHost::cmd(0x09);
    hmb[10] = 0x0D;
    hmb[11] = 1;
    hmb[12] = 24;
    hmb[13] = uint32_t(host.phys(descs));
    hmb[15] = 2;
    ASSERT_EQ(host.adminCmd(hmb).status, 0);
    EXPECT_TRUE(ctrl.hmbEnabled());
    ASSERT_EQ(ctrl.hmbDescriptors().size(), 2u);
    EXPECT_EQ(ctrl.hmbDescriptors()[1].address, b);
    hmb[12] = 25;  // descriptors no longer add up, and it is already enabled
    EXPECT_NE(host.adminCmd(hmb).status, 0);
    // SMART log counts the host's commands.
    auto log = ModelHost::cmd(0x02, 0xFFFFFFFF);
    ModelHost::prp(log, host.phys(buf));
    log[10] = 0x02 | 127u << 16;
    ASSERT_EQ(host.adminCmd(log).status, 0);
    uint16_t kelvin;
    std::memcpy(&kelvin, buf + 1, 2);
    EXPECT_EQ(kelvin, 310);
    log[10] = 0x07 | 127u << 16;
    EXPECT_EQ(host.adminCmd(log).sc(), sc::InvalidLogPage);
    // Asynchronous events: AERL + 1 may wait; one more is refused.
    for (int i = 0; i < 4; ++i) host.submit(host.admin, ModelHost::cmd(0x0C));
    Cqe r = host.adminCmd(ModelHost::cmd(0x0C));
    EXPECT_EQ(r.sc(), sc::AerLimitExceeded);
    ctrl.raiseAsyncEvent(1, 1, 2);
    ASSERT_TRUE(host.poll(host.admin, &r));
    EXPECT_EQ(r.dw0, 1u | 1u << 8 | 2u << 16);
    // A command armed never to complete stays outstanding.
    NvmeFaultRule rule;
    rule.opcode = 0x02;
    rule.sqid = 1;
    rule.neverComplete = true;
    ctrl.armFault(rule);
    auto c = ModelHost::cmd(0x02, 1);
    ModelHost::prp(c, host.phys(buf));
    host.submit(io, c);
    EXPECT_FALSE(host.poll(io, &r, 50'000'000));
    EXPECT_EQ(ctrl.outstanding(), 1u);
}

}  // namespace

// With the host's ownership told to it, the model refuses to touch memory the host gave up:
// the access is a host fault naming what it was, and a write to it lands nowhere.
TEST_F(NvmeModelDataTest, AccessToMemoryTheHostGaveUpIsAHostFault) {
    const uint64_t cq = host.phys(io.cq);
    const uint64_t data = host.phys(buf);
    struct Row {
        const char* name;
        uint64_t given;  // the page the host no longer owns
        const char* fault;
    };
    for (const Row& row : {Row{"read data", data, "write to data"},
                           Row{"completion ring", cq, "write to completion queue entry"}}) {
        SCOPED_TRACE(row.name);
        ctrl.clearHostFaults();
        std::memset(buf, 0x5A, 4096);
        std::vector<uint8_t> cqBefore(io.cq, io.cq + io.entries * 16);
        ctrl.setHostMemoryCheck([&](uint64_t physical, uint64_t bytes) {
            return physical + bytes <= row.given || physical >= row.given + 4096;
        });
        auto c = ModelHost::cmd(0x02, 1);
        ModelHost::prp(c, data);
        c[12] = 7;
        host.submit(io, c);
        machine.runUntilIdle(10'000'000);
        ctrl.setHostMemoryCheck(nullptr);
        ASSERT_FALSE(ctrl.hostFaults().empty());
        EXPECT_NE(ctrl.hostFaults().front().find(row.fault), std::string::npos) << ctrl.hostFaults().front();
        if (row.given == cq) {
            EXPECT_TRUE(std::equal(cqBefore.begin(), cqBefore.end(), io.cq)) << "the entry landed in the ring";
            break;  // the last row: the host's view of the ring no longer matches the drive's
        }
        EXPECT_EQ(buf[0], 0x5A) << "the data landed in the page";
        Cqe done;
        ASSERT_TRUE(host.poll(io, &done));
    }
}
