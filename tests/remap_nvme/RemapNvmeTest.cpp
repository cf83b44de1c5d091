// The NVMe child hosted by the real bus driver on the machine hbxsim builds:
// every NVMe function is found, brought up with the queue and message plan its
// processors, grants and messages give, its I/O queues signal through the
// remapping controller's messages, and data written through the child's
// submission path lands in the drive's store. Removal, reset requests and a
// request whose data direction contradicts its CDB, through the routing.
#include "tests/remap_nvme/RemapNvmeFixture.h"

#include <cstdint>
#include <string>
#include <vector>

#include "nt/scsi.h"
#include "os/registry/Registry.h"
#include "remapport/LinkRate.h"

using namespace remapnvme;

namespace {

hbxsim::MachineDescription withProcessors(unsigned processors) {
    auto d = hbxsim::MachineDescription::builtIn();
    d.processors = processors;
    return d;
}

// queue id -> interrupt vector of every I/O completion queue the drive was asked to create.
std::map<uint16_t, uint16_t> createdVectors(const hbxhw::nvme::NvmeController& c) {
    std::map<uint16_t, uint16_t> v;
    for (const auto& r : c.history()) {
        if (r.sqid == 0 && r.opcode == 0x05 && r.status == 0) {
            v[r.cdw10to15[0] & 0xFFFF] = static_cast<uint16_t>(r.cdw10to15[1] >> 16);
        }
    }
    return v;
}

struct PlanRow {
    const char* name;
    unsigned processors;
    uint16_t pairs;           // admin pair included
    uint16_t offered = 0;     // I/O queues each drive grants; 0: the drive's own figure
    ULONG granted = 0;        // controller messages StorPort grants; 0: every one it has
};

class QueuePlan : public RemapNvmeTest, public ::testing::WithParamInterface<PlanRow> {
protected:
    QueuePlan() : RemapNvmeTest(withProcessors(GetParam().processors)) {}
};

TEST_P(QueuePlan, EveryNvmeFunctionStartsWithOnePairPerProcessorEachOnItsOwnMessage) {
    const PlanRow& row = GetParam();
    grantedMessages = row.granted;
    if (row.offered != 0) {
        for (const auto& d : description_.drives) {
            if (auto* model = controller->nvme(d.name)) model->offerQueues(row.offered, row.offered);
        }
    }
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    auto slots = nvmeSlots();
    ASSERT_EQ(slots.size(), 6u) << "the default machine's six NVMe drives (its hybrid module's two sides among them)";
    for (ChildSlot* slot : slots) {
        SCOPED_TRACE("path " + std::to_string(slot->childIndex));
        NvmePort* nvme = child(slot);
        hbxhw::nvme::NvmeController* model = modelOf(slot);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(nvme->state, NvmePortState::Started);
        EXPECT_EQ(slot->interruptMode, ChildInterruptMsix);
        EXPECT_EQ(model->interruptMode(), hbxhw::nvme::InterruptMode::MsiX);
        // Processors + 1 requested; as many pairs as the grants and the messages that reach
        // the child allow.
        EXPECT_EQ(nvme->queues.pairCount, row.pairs);
        EXPECT_EQ(model->ioSqCount(), row.pairs - 1u);
        EXPECT_EQ(model->ioCqCount(), row.pairs - 1u);
        EXPECT_EQ(nvme->registers.intmsMasking, 0);
        // The child's copy of the bus driver's message table (its message i is the controller's
        // message i + 1) puts each processor on the first queue whose message it takes.
        const ULONG usable = nvme->registers.usableMessageCount();
        ASSERT_EQ(nvme->messageAffinityStatus, ULONG{STOR_STATUS_SUCCESS});
        ASSERT_NE(nvme->messageAffinity, nullptr);
        for (ULONG i = 0; i < usable; ++i) {
            EXPECT_EQ(nvme->messageAffinity[i].Mask, upper->affinityOf(i + 1)) << "message " << i;
        }
        for (ULONG p = 0; p < row.processors; ++p) {
            ULONG64 first = 0;
            for (ULONG m = 1; m < usable && first == 0; ++m) {
                if ((upper->affinityOf(m + 1) >> p) & 1) first = m;
            }
            if (first != 0) {
                EXPECT_EQ(nvme->coreTypeMap.queueForProcessor(p), first) << "processor " << p;
            }
        }
        auto vectors = createdVectors(*model);
        EXPECT_EQ(vectors.size(), row.pairs - 1u);
        // Every queue's vector is an entry the bus driver programmed (child message i is the
        // controller's message i + 1) and left unmasked.
        hbxhw::pci::PciFunction* fn = pciFunctionOf(slot);
        ASSERT_NE(fn, nullptr);
        for (auto [id, vector] : vectors) {
            EXPECT_EQ(vector, id) << "I/O queue " << id;
            EXPECT_EQ(fn->msixEntryAddress(vector), 0xFEE00000ull | (vector + 1u) << 12) << "I/O queue " << id;
            EXPECT_FALSE(fn->msixEntryMasked(vector)) << "I/O queue " << id;
        }
        EXPECT_FALSE(fn->msixEntryMasked(0)) << "the admin queue's entry";

        // Data on every I/O queue signals on that queue's controller message.
        for (UCHAR q = 1; q < nvme->queues.pairCount; ++q) {
            const uint64_t before = jox().messages(q + 1);
            Request r = request(slot->childIndex, 4096, true);
            std::memset(r.data(), q, r.bytes);
            submitNvm(slot, r, true, q * 64, false, q);
            ASSERT_TRUE(machine.runUntil([&] { return isCompleted(r.srb); }, 10'000'000)) << "queue " << int(q);
            EXPECT_EQ(r.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
            EXPECT_EQ(r.srb->PathId, slot->childIndex) << "the path comes back with the completion";
            EXPECT_GT(jox().messages(q + 1), before) << "queue " << int(q);
            release(r);
        }
        EXPECT_EQ(nvme->watchdog.rescues, 0u) << "every completion came by its interrupt";
        EXPECT_TRUE(model->hostFaults().empty()) << model->hostFaults().front();
    }
    EXPECT_EQ(jox().faults(), 0u) << jox().lastFault();
    EXPECT_EQ(lostMessages, 0u) << "no message went where StorPort connected none";
}

// The controller has 32 messages and keeps message 0: a child's entries 0..30 carry controller
// messages 1..31, whatever its table (64 entries) and its drive offer.
INSTANTIATE_TEST_SUITE_P(Table, QueuePlan,
                         ::testing::Values(PlanRow{"DefaultMachine", 4, 5}, PlanRow{"EightProcessors", 8, 9},
                                           PlanRow{"TwoProcessors", 2, 3},
                                           PlanRow{"FortyProcessorsSixtyThreeQueuesOffered", 40, 31, 63},
                                           PlanRow{"EightOfThirtyTwoMessagesGranted", 8, 7, 0, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

using RemapNvmeDataTest = RemapNvmeTest;

// Passive initialization asks each real NVMe child for its Identify Controller
// data and counts the drive's operational power states from it.
TEST_F(RemapNvmeDataTest, PassiveInitializationCountsEachDrivesOperationalPowerStates) {
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    auto slots = nvmeSlots();
    ASSERT_FALSE(slots.empty());
    UCHAR identify[4096];
    for (ChildSlot* s : slots) {
        hbxhw::nvme::NvmeController* model = modelOf(s);
        ASSERT_NE(model, nullptr);
        size_t operational = 0;
        for (const auto& state : model->config().powerStates) operational += state.nonOperational ? 0 : 1;
        EXPECT_EQ(s->operationalPowerStates, operational) << int(s->childIndex);
        ASSERT_TRUE(port()->readNvmeIdentify(*s, identify));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(identify) + 4, 20).substr(0, model->config().serial.size()),
                  model->config().serial);
    }
}

// SCSI through the bus driver's routing: each drive answers on its own path with the identity
// and geometry of its description, and a FUA write at the last blocks reaches its medium.
TEST_F(RemapNvmeDataTest, EachPathReachesItsOwnDriveThroughTheRouting) {
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    auto slots = nvmeSlots();
    ASSERT_EQ(slots.size(), 6u);
    auto run = [&](Request& r, std::vector<UCHAR> cdb) {
        r.srb->CdbLength = static_cast<UCHAR>(cdb.size());
        std::memcpy(r.srb->Cdb, cdb.data(), cdb.size());
        route(r.srb, 1);
        EXPECT_TRUE(machine.runUntil([&] { return isCompleted(r.srb); }, 10'000'000)) << std::hex << int(cdb[0]);
        return r.srb->SrbStatus & 0x3F;
    };
    for (ChildSlot* slot : slots) {
        const UCHAR path = slot->childIndex;
        hbxhw::nvme::NvmeController* model = modelOf(slot);
        ASSERT_NE(model, nullptr);
        SCOPED_TRACE(model->config().serial);

        Request serial = request(path, 64, false);
        EXPECT_EQ(run(serial, {0x12, 0x01, 0x80, 0x00, 64, 0x00}), SRB_STATUS_SUCCESS);
        EXPECT_EQ(serial.srb->PathId, path);
        const size_t length = serial.data()[3];
        std::string text(reinterpret_cast<const char*>(serial.data() + 4), std::min<size_t>(length, 60));
        // A drive with an NGUID is named by it, in groups of four hex digits.
        std::string nguid;
        const auto& id = model->config().namespaces[0].nguid;
        for (int i = 0; i < 8; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", id[i]);
            nguid += two;
            if (i % 2 == 1 && i != 7) nguid += '_';
        }
        EXPECT_EQ(text.substr(0, nguid.size()), nguid);
        release(serial);

        Request capacity = request(path, 32, false);
        EXPECT_EQ(run(capacity, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}), SRB_STATUS_SUCCESS);
        uint64_t last = 0;
        for (int i = 0; i < 8; ++i) last = last << 8 | capacity.data()[i];
        const uint32_t blockSize = capacity.data()[8] << 24 | capacity.data()[9] << 16 | capacity.data()[10] << 8 |
                                   capacity.data()[11];
        EXPECT_EQ(last + 1, model->store(1)->capacity());
        EXPECT_EQ(blockSize, model->store(1)->sectorSize());
        release(capacity);

        // WRITE(16) with FUA of the last eight blocks, then READ(16) back.
        const uint64_t lba = last - 7;
        std::vector<UCHAR> lbaBytes(8);
        for (int i = 0; i < 8; ++i) lbaBytes[i] = static_cast<UCHAR>(lba >> (56 - 8 * i));
        Request write = request(path, 8 * blockSize, true, 512);
        for (ULONG i = 0; i < write.bytes; ++i) write.data()[i] = static_cast<UCHAR>(i * 13 + path);
        std::vector<UCHAR> cdb = {0x8A, 0x08};
        cdb.insert(cdb.end(), lbaBytes.begin(), lbaBytes.end());
        cdb.insert(cdb.end(), {0, 0, 0, 8, 0, 0});
        EXPECT_EQ(run(write, cdb), SRB_STATUS_SUCCESS);
        EXPECT_FALSE(model->store(1)->isUnflushed(lba)) << "forced unit access";
        Request read = request(path, 8 * blockSize, false);
        cdb[0] = 0x88;
        cdb[1] = 0;
        EXPECT_EQ(run(read, cdb), SRB_STATUS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(read.data(), write.data(), read.bytes));
        std::vector<uint8_t> medium(read.bytes);
        ASSERT_TRUE(model->store(1)->read(lba, 8, medium).ok());
        EXPECT_EQ(0, std::memcmp(medium.data(), write.data(), read.bytes));
        release(write);
        release(read);
    }
    // A path with no child behind it.
    Request none = request(9, 0, false);
    EXPECT_EQ(run(none, {0x00, 0, 0, 0, 0, 0}), SRB_STATUS_INVALID_PATH_ID);
    release(none);
}

TEST_F(RemapNvmeDataTest, SixtyFourMebibytesThroughTheSubmissionPathEqualTheDrivesStores) {
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    auto slots = nvmeSlots();
    ASSERT_EQ(slots.size(), 6u);
    // The first two drives carry the data.
    const uint64_t perDrive = 32ull << 20;
    const ULONG blockSize = 512;
    std::vector<uint8_t> expect[2];
    for (int d = 0; d < 2; ++d) {
        expect[d].resize(perDrive);
        for (uint64_t i = 0; i < perDrive; i += 8) {
            uint64_t v = (i + (uint64_t(d) << 40)) * 0x9E3779B97F4A7C15ull;
            std::memcpy(&expect[d][i], &v, 8);
        }
    }
    // Every shape the path must handle: aligned 128 KiB, mid-page 64 KiB, a list the PRP rules
    // refuse (a 512-byte middle element: the intermediate buffer), and FUA.
    struct Shape {
        ULONG bytes;
        ULONG offset;
        std::vector<ULONG> pieces;
        bool fua;
    };
    const Shape shapes[] = {{128 * 1024, 0, {}, false},
                            {64 * 1024, 512, {}, false},
                            {12 * 1024, 0, {4096, 512, 3584, 4096}, false},
                            {32 * 1024, 0, {}, true}};
    constexpr unsigned kDepth = 8;  // requests in flight per drive
    std::vector<std::pair<uint64_t, ULONG>> fuaRanges[2];

    auto pass = [&](bool write, unsigned firstShape, unsigned shapeCount) {
        uint64_t at[2] = {0, 0};
        unsigned n[2] = {firstShape, firstShape};
        struct Pending {
            Request r;
            int drive;
            uint64_t offset;
        };
        std::vector<Pending> pending;
        unsigned queue = 0;
        while (at[0] < perDrive || at[1] < perDrive || !pending.empty()) {
            for (int d = 0; d < 2; ++d) {
                unsigned inFlight = 0;
                for (auto& p : pending) inFlight += p.drive == d;
                while (inFlight < kDepth && at[d] < perDrive) {
                    const Shape& s = shapes[n[d]++ % shapeCount];
                    ULONG bytes = static_cast<ULONG>(std::min<uint64_t>(s.bytes, perDrive - at[d]));
                    std::vector<ULONG> pieces = bytes == s.bytes ? s.pieces : std::vector<ULONG>{};
                    Request r = request(slots[d]->childIndex, bytes, write, s.offset, pieces);
                    if (write) std::memcpy(r.data(), &expect[d][at[d]], bytes);
                    const bool fua = write && s.fua;
                    if (fua) fuaRanges[d].push_back({at[d], bytes});
                    UCHAR q = static_cast<UCHAR>(1 + queue++ % (child(slots[d])->queues.pairCount - 1));
                    submitNvm(slots[d], r, write, at[d] / blockSize, fua, q);
                    pending.push_back({r, d, at[d]});
                    at[d] += bytes;
                    ++inFlight;
                }
            }
            ASSERT_TRUE(machine.runUntil([&] {
                for (auto& p : pending)
                    if (isCompleted(p.r.srb)) return true;
                return false;
            }, 100'000'000));
            for (auto it = pending.begin(); it != pending.end();) {
                if (!isCompleted(it->r.srb)) {
                    ++it;
                    continue;
                }
                ASSERT_EQ(it->r.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS) << "drive " << it->drive << " at " << it->offset;
                if (!write) {
                    ASSERT_EQ(0, std::memcmp(it->r.data(), &expect[it->drive][it->offset], it->r.bytes))
                        << "drive " << it->drive << " at " << it->offset;
                }
                release(it->r);
                it = pending.erase(it);
            }
        }
    };
    pass(true, 0, 4);
    // Back in other shapes, through the driver.
    pass(false, 1, 3);

    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE("drive " + std::to_string(d));
        hbxhw::nvme::NvmeController* model = modelOf(slots[d]);
        ASSERT_NE(model, nullptr);
        auto* store = model->store(1);
        std::vector<uint8_t> got(perDrive);
        ASSERT_TRUE(store->read(0, perDrive / blockSize, got).ok());
        EXPECT_TRUE(got == expect[d]);
        ASSERT_FALSE(fuaRanges[d].empty());
        for (auto [offset, bytes] : fuaRanges[d]) {
            for (uint64_t lba = offset / blockSize; lba < (offset + bytes) / blockSize; ++lba) {
                ASSERT_FALSE(store->isUnflushed(lba)) << "a FUA write is on the medium, LBA " << lba;
            }
        }
        EXPECT_EQ(child(slots[d])->watchdog.rescues, 0u) << "every completion came by its interrupt";
        EXPECT_TRUE(model->hostFaults().empty()) << model->hostFaults().front();
    }
    EXPECT_EQ(jox().faults(), 0u) << jox().lastFault();
}

}  // namespace

namespace {

using RemapNvmeRemovalTest = RemapNvmeTest;

// The adapter's removal, fanned out by the bus driver, reaches every NVMe child with reads in
// flight: each controller is disabled before the child goes, and each read completes once.
TEST_F(RemapNvmeRemovalTest, RemovalDisablesEveryControllerAndCompletesWhatWasInFlightOnce) {
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    auto slots = nvmeSlots();
    ASSERT_EQ(slots.size(), 6u);
    std::vector<Request> reads;
    std::vector<hbxhw::nvme::NvmeController*> models;
    for (ChildSlot* slot : slots) {
        hbxhw::nvme::NvmeController* model = modelOf(slot);
        ASSERT_NE(model, nullptr);
        models.push_back(model);
        hbxhw::nvme::NvmeFaultRule rule;
        rule.opcode = 0x02;
        rule.times = 0;
        rule.neverComplete = true;
        model->armFault(rule);
        for (UCHAR q = 1; q <= 2; ++q) {
            Request r = request(slot->childIndex, 4096, false);
            submitNvm(slot, r, false, 64 * q, false, q);
            reads.push_back(r);
        }
    }
    ASSERT_TRUE(machine.runUntil([&] {
        for (auto* m : models)
            if (m->outstanding() < 2) return false;
        return true;
    }, 10'000'000));

    SCSI_REQUEST_BLOCK* removal = pnpRemove();
    ASSERT_TRUE(machine.runUntil([&] { return isCompleted(removal); }, 100'000'000));
    found = false;
    machine.runUntilIdle(10'000'000);
    EXPECT_EQ(removal->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
    for (auto* m : models) {
        SCOPED_TRACE(m->config().serial);
        EXPECT_EQ(m->cc() & 1, 0u);
        EXPECT_EQ(m->csts() & 1, 0u);
        EXPECT_TRUE(m->hostMemoryInUse().empty());
        EXPECT_TRUE(m->hostFaults().empty()) << m->hostFaults().front();
    }
    for (const Request& r : reads) {
        EXPECT_EQ(std::count(upper->completed.begin(), upper->completed.end(), r.srb), 1);
        EXPECT_EQ(r.srb->SrbStatus & 0x3F, SRB_STATUS_ABORTED);
        EXPECT_EQ(r.srb->PathId, remapPortSrbPart(r.srb)->savedPath);
    }
    for (const Request& r : reads) release(r);
    release(removal);
}

}  // namespace

namespace {

using RemapNvmeResetTest = RemapNvmeTest;

// A reset request routed by the bus driver to one drive restarts that drive only: what it had
// in flight completes once (aborted), the reset completes once on its path, and the drive
// carries data again.
TEST_F(RemapNvmeResetTest, AResetRequestRestartsItsDriveAndCompletesOnceOnItsPath) {
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    auto slots = nvmeSlots();
    ASSERT_GE(slots.size(), 2u);
    ChildSlot* slot = slots[0];
    hbxhw::nvme::NvmeController* model = modelOf(slot);
    ASSERT_NE(model, nullptr);
    hbxhw::nvme::NvmeFaultRule rule;
    rule.opcode = 0x02;
    rule.times = 0;
    rule.neverComplete = true;
    model->armFault(rule);
    std::vector<Request> reads;
    for (UCHAR q = 1; q <= 2; ++q) {
        reads.push_back(request(slot->childIndex, 4096, false));
        submitNvm(slot, reads.back(), false, 64 * q, false, q);
    }
    ASSERT_TRUE(machine.runUntil([&] { return model->outstanding() == 2; }, 10'000'000));
    const uint64_t otherHistory = modelOf(slots[1])->history().size();

    Request reset = request(slot->childIndex, 0, false);
    reset.srb->Function = SRB_FUNCTION_RESET_DEVICE;
    route(reset.srb);
    ASSERT_TRUE(machine.runUntil([&] { return isCompleted(reset.srb); }, 600'000'000LL));
    machine.runUntilIdle(10'000'000);
    EXPECT_EQ(std::count(upper->completed.begin(), upper->completed.end(), reset.srb), 1);
    EXPECT_EQ(reset.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(reset.srb->PathId, slot->childIndex);
    for (const Request& r : reads) {
        EXPECT_EQ(std::count(upper->completed.begin(), upper->completed.end(), r.srb), 1);
        EXPECT_EQ(r.srb->SrbStatus & 0x3F, SRB_STATUS_ABORTED);
    }
    EXPECT_EQ(modelOf(slots[1])->history().size(), otherHistory) << "the other drives were left alone";
    EXPECT_EQ(child(slot)->state, NvmePortState::Started);

    model->clearFaults();
    Request write = request(slot->childIndex, 4096, true);
    std::memset(write.data(), 0x3D, write.bytes);
    submitNvm(slot, write, true, 128, false, 1);
    ASSERT_TRUE(machine.runUntil([&] { return isCompleted(write.srb); }, 10'000'000));
    EXPECT_EQ(write.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(model->hostFaults().empty()) << model->hostFaults().front();
    for (const Request& r : reads) release(r);
    release(reset);
    release(write);
}

}  // namespace

namespace {

using RemapNvmeDirectionTest = RemapNvmeTest;

// Through the bus driver's routing: a WRITE(10) whose SRB says data-in is refused with ILLEGAL
// REQUEST and never reaches the medium; the same WRITE marked data-out is written.
TEST_F(RemapNvmeDirectionTest, AWriteMarkedDataInIsRefusedOnItsPath) {
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    ChildSlot* slot = nvmeSlots().at(0);
    hbxhw::nvme::NvmeController* model = modelOf(slot);
    ASSERT_NE(model, nullptr);
    std::vector<uint8_t> before(4096);
    ASSERT_TRUE(model->store(1)->read(0, 8, before).ok());
    for (bool out : {false, true}) {
        SCOPED_TRACE(out ? "data-out" : "data-in");
        Request write = request(slot->childIndex, 4096, out);
        std::memset(write.data(), 0x6A, write.bytes);
        const UCHAR cdb[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 8, 0};
        write.srb->CdbLength = 10;
        std::memcpy(write.srb->Cdb, cdb, sizeof cdb);
        route(write.srb);
        ASSERT_TRUE(machine.runUntil([&] { return isCompleted(write.srb); }, 10'000'000));
        std::vector<uint8_t> after(4096);
        ASSERT_TRUE(model->store(1)->read(0, 8, after).ok());
        if (out) {
            EXPECT_EQ(write.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
            EXPECT_EQ(after, std::vector<uint8_t>(4096, 0x6A));
        } else {
            EXPECT_EQ(write.srb->SrbStatus & 0x3F, SRB_STATUS_INVALID_REQUEST);
            ASSERT_TRUE(write.srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
            const auto* sense = static_cast<const UCHAR*>(write.srb->SenseInfoBuffer);
            EXPECT_EQ(sense[2] & 0x0F, SCSI_SENSE_ILLEGAL_REQUEST);
            EXPECT_EQ(after, before) << "nothing was written";
        }
        EXPECT_EQ(write.srb->PathId, slot->childIndex);
        release(write);
    }
}

using RemapNvmeLinkRateTest = RemapNvmeTest;

// Link-rate management under the real NVMe child: 4 KiB random reads kept 32 deep through the
// bus driver's routing carry more commands than a short window's threshold, so the link goes
// to the most it can do at once; reads a second apart then lower it one speed per long window
// down to the minimum.
TEST_F(RemapNvmeLinkRateTest, ThirtyTwoReadsInFlightRaiseAnIdleLinkAndIdleTimeLowersIt) {
    auto& reg = hbxos::Registry::current();
    reg.setDword(reg.adapterParametersKey(true), "DLRMEnable", 1);
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    auto slots = nvmeSlots();
    ASSERT_FALSE(slots.empty());
    ChildSlot* slot = slots[0];
    ASSERT_NE(slot->linkRateManager, nullptr) << "a drive behind a bridge is managed";
    auto& m = *static_cast<LinkRateManager*>(slot->linkRateManager);
    const ULONG top = m.maximumSupportedSpeed;
    ASSERT_GT(top, 2u);
    // A 5 ms short window at the balanced command rate keeps the run short: 125 commands.
    LinkRateParameters shorter{};
    shorter.shortWindowUs = 5000;
    m.applyParameters(shorter);
    const ULONG64 shortWindowUs = m.parameters.shortWindowUs;
    const int64_t shortWindow = static_cast<int64_t>(shortWindowUs) * 10;  // 100 ns units
    // Start from the minimum: the link was idle.
    ASSERT_TRUE(m.setSpeed(2));
    machine.advance(10'000);
    m.refresh();
    ASSERT_EQ(m.currentSpeed, 2u);
    m.resetStatistics();

    const auto geometry = modelOf(slot)->store(1)->geometry();
    const uint64_t blocks = geometry.capacity;
    const UCHAR perRead = static_cast<UCHAR>(4096 / geometry.sectorSize);
    uint64_t seed = 12345;
    auto nextLba = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 16) % (blocks / perRead) * perRead;
    };
    auto read = [&](Request& r) {
        const uint64_t lba = nextLba();
        const UCHAR cdb[10] = {0x28, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, 0, perRead, 0};
        r.srb->CdbLength = 10;
        std::memcpy(r.srb->Cdb, cdb, 10);
        r.srb->SrbStatus = 0;
        r.srb->PathId = slot->childIndex;
        route(r.srb, static_cast<unsigned>(seed % machine.config().processors));
    };
    std::vector<Request> inFlight;
    for (int i = 0; i < 32; ++i) inFlight.push_back(request(slot->childIndex, 4096, false));
    for (Request& r : inFlight) read(r);
    const int64_t begin = machine.now();
    uint64_t completions = 0;
    // Two short windows of load: the first request after the first one decides.
    while (machine.now() - begin < 2 * shortWindow + 10'000) {
        ASSERT_TRUE(machine.runUntil(
            [&] {
                return std::any_of(inFlight.begin(), inFlight.end(), [&](const Request& r) { return isCompleted(r.srb); });
            },
            10'000'000));
        for (Request& r : inFlight) {
            if (!isCompleted(r.srb)) continue;
            ASSERT_EQ(r.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
            ++completions;
            upper->completed.erase(std::remove(upper->completed.begin(), upper->completed.end(), r.srb),
                                   upper->completed.end());
            read(r);
        }
    }
    ASSERT_TRUE(machine.runUntil(
        [&] { return std::all_of(inFlight.begin(), inFlight.end(), [&](const Request& r) { return isCompleted(r.srb); }); },
        10'000'000));
    machine.advance(10'000);
    m.refresh();
    EXPECT_GT(completions, 2u * m.shortCommandThreshold) << "the load was above the threshold";
    EXPECT_EQ(m.currentSpeed, top) << "raised within one window";
    EXPECT_GE(m.commandTriggeredRaises, 1u);
    EXPECT_EQ(m.bytesInFlight, 0) << "every read counted down at its completion";

    // Idle: a read a second; each long window lowers the link one speed, not below 2.
    Request lone = request(slot->childIndex, 4096, false);
    std::vector<ULONG> speeds{static_cast<ULONG>(m.currentSpeed)};
    for (int second = 0; second < 5 * static_cast<int>(top) + 10; ++second) {
        machine.advance(10'000'000);
        read(lone);
        ASSERT_TRUE(machine.runUntil([&] { return isCompleted(lone.srb); }, 10'000'000));
        upper->completed.erase(std::remove(upper->completed.begin(), upper->completed.end(), lone.srb),
                               upper->completed.end());
        machine.advance(10'000);
        m.refresh();
        const ULONG now = m.currentSpeed;
        if (now != speeds.back()) speeds.push_back(now);
    }
    ASSERT_GE(speeds.size(), 2u);
    for (size_t i = 1; i < speeds.size(); ++i) EXPECT_EQ(speeds[i], speeds[i - 1] - 1) << "one step at a time";
    EXPECT_EQ(speeds.back(), 2u);
    EXPECT_TRUE(modelOf(slot)->hostFaults().empty());
}

}  // namespace
