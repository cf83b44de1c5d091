// A drive panic in the middle of a write run on a RAID 1 volume of two NVMe
// drives, down the whole stack to the drive models: the NVMe child under the
// real bus driver recovers the drive, what it held or lost is failed upward and
// sent again by the layers above, and once the run ends every write has come
// back once, successfully, and both copies hold exactly what a plain model of
// the volume says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "metadata/MpbImages.h"
#include "os/eventlog/EventLog.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/RaidDev.h"
#include "raidport/Raidport.h"
#include "raidport/Targets.h"
#include "sim/SimStateTest.h"
#include "tests/common/ImageLayers.h"

namespace {

using hbxsim::MachineDescription;
using hbxsim::SimMachine;
using PanicEnds = hbxhw::nvme::NvmeController::PanicEnds;

// The volume covers LBAs 0 to 8191 of each drive, far below the array metadata at the drive's end.
// kDriveSectors must agree with the sectors given in kTwoNvme, since writeArray places the
// metadata from it.
constexpr ULONG64 kDriveSectors = 65536;
constexpr ULONG64 kVolumeSectors = 8192;
constexpr USHORT kStrip = 128;
constexpr ULONG kSlotBlocks = 64;  // writes land in slots of this size, never two at once in one
// 8192 / 64 gives 128 slots. The count must stay above the run's depth, or send could search for a
// free slot without end.
constexpr ULONG kSlots = kVolumeSectors / kSlotBlocks;
constexpr uint32_t kPanicEvent = 0x80071009;
const char* const kDrives[] = {"nvme0", "nvme1"};

// The serials are repeated in writeArray, which puts them into the array metadata, so a change
// here has to be made there too.
const char* const kTwoNvme = R"(
[machine]
name = "mirror-panic"
processors = 2
memory = "256 MiB"

[[nvme]]
name = "nvme0"
model = "Mirror Alpha"
serial = "MIRRORALPHA00001"
sectors = 65536

[[nvme]]
name = "nvme1"
model = "Mirror Beta"
serial = "MIRRORBETA000002"
sectors = 65536
)";

// The drives' Error Recovery log: the reset wait and the reset action the recovery follows.
std::vector<uint8_t> errorRecoveryLog(uint16_t waitMs, uint8_t action) {
    // The wait goes in low byte first, so 2 becomes 02 00. The last 16 bytes, 496 to 511, hold one
    // 128-bit value, its low half first.
    std::vector<uint8_t> log(512, 0);
    log[0] = static_cast<uint8_t>(waitMs);
    log[1] = static_cast<uint8_t>(waitMs >> 8);
    log[2] = action;
    const uint64_t low = 0xAE3430FE2131D944ull, high = 0x5A1983BA3DFD4DABull;
    std::memcpy(log.data() + 496, &low, 8);
    std::memcpy(log.data() + 504, &high, 8);
    return log;
}

// Counts over the whole event log, so a test takes the number before its panic and checks the
// difference.
size_t panicEvents() {
    size_t n = 0;
    for (const hbxos::EventLogEntry& e : hbxos::EventLog::current().entries()) n += e.code == kPanicEvent;
    return n;
}

// Builds a two-drive machine with a mirror already described on its disks, loads the driver stack
// and drives writes through the adapter. startRun sends the first writes, and from then on each
// completion updates the model and sends the next, so the test just runs the machine and watches
// the counters. All run state lives in the fixture, shared by startRun, send and completed.
class MirrorPanicOverNvmeTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        sim = std::make_unique<SimMachine>(MachineDescription::parse(kTwoNvme, "test"), options());
        // The array metadata and the recovery logs are in place before the layers load, so that
        // the stack finds them when it brings the drives up. action_ has to be set by then.
        writeArray();
        for (const char* d : kDrives) sim->controller().nvme(d)->setVendorLog(errorRecoveryLog(2, action_));
        imagelayers::load(*sim, driverObject, adapter);
        if (HasFatalFailure()) return;
        hbxos::Machine& m = sim->machine();
        // The result of the wait is not checked here; a test asserts target() itself before it
        // uses the volume.
        m.runUntil([&] { return target() != nullptr && !adapter->enumerating(); }, m.now() + 120 * 10'000'000ll);
    }
    void TearDown() override {
        // sim is null if SetUp failed before the machine was made. The buffers come from the
        // machine, so they go back to it before unload is handed sim.
        hbxos::Machine* m = sim ? &sim->machine() : nullptr;
        for (Write& w : writes_) {
            if (m != nullptr) {
                m->freeBuffer(w.data);
                m->freeBuffer(w.sense);
                m->freeBuffer(w.srb);
            }
        }
        writes_.clear();
        imagelayers::unload(sim);
        SimStateTest::TearDown();
    }

    void writeArray() {
        TestArray array;
        const std::string serials[] = {hbxsim::identifyingSerial("MIRRORALPHA00001"),
                                       hbxsim::identifyingSerial("MIRRORBETA000002")};
        for (ULONG i = 0; i < 2; ++i) array.disks.push_back(testDisk(serials[i].c_str(), kDriveSectors, i << 8));
        array.devs.push_back(testDev("Mirror", kVolumeSectors, testMap(1, 2, kStrip, kVolumeSectors, 2)));
        const std::vector<UCHAR> arranged = memberImage(array);
        ASSERT_FALSE(arranged.empty());
        const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
        for (const char* d : kDrives) {
            // The same image goes to both drives and ends one sector short of the drive's end. An
            // image of 2 sectors would take LBAs 65533 and 65534 and leave 65535 alone.
            ASSERT_EQ(sim->store(d).write(kDriveSectors - 1 - sectors, sectors, arranged).status,
                      hbxhw::media::Status::Ok);
        }
    }

    static RaidDev* volume() {
        RaidQob* e = engineGlobals().raidQob;
        return e != nullptr ? e->findRaidDev("Mirror") : nullptr;
    }
    // Looks everything up afresh and returns an empty reference while the engine, the volume or
    // the port is absent, which lets SetUp poll it during the load.
    static raidport::TargetRef target() {
        RaidDev* r = volume();
        raidport::Raidport* port = raidport::Raidport::ownerOfEngine();
        if (r == nullptr || port == nullptr) return {};
        return port->findTargetByRaidDev(r);
    }

    // One write of the run: its own SRB and buffer, reused for each write it carries.
    struct Write {
        SCSI_REQUEST_BLOCK* srb = nullptr;
        UCHAR* sense = nullptr;
        UCHAR* data = nullptr;
        ULONG slot = 0;
        ULONG lba = 0;
        ULONG blocks = 0;
        UCHAR seed = 0;
        ULONG completions = 0;  // of the write it carries now
    };

    // Keeps `depth` writes outstanding on the volume, each to a random place in a slot no
    // other outstanding write touches, until `total` were sent. The model takes a write's
    // data when it completes successfully; any other status is recorded as a failure.
    void startRun(unsigned depth, unsigned total, uint32_t seed) {
        hbxos::Machine& m = sim->machine();
        const raidport::TargetRef t = target();
        ASSERT_TRUE(t);
        // send and readVolume address the volume by this key, so neither works before startRun.
        key_ = t->key;
        rng_.seed(seed);
        total_ = total;
        // The model starts as zeros, so the final comparison also covers blocks the run never
        // wrote: they must still read as zero.
        model_.assign(kVolumeSectors * 512, 0);
        busy_.assign(kSlots, false);
        // Sized once, before the first send: the completion callbacks hold references to these
        // elements, and a later resize could move them.
        writes_.resize(depth);
        for (Write& w : writes_) {
            w.srb = static_cast<SCSI_REQUEST_BLOCK*>(m.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
            w.sense = static_cast<UCHAR*>(m.allocateBuffer(18));
            w.data = static_cast<UCHAR*>(m.allocateBuffer(kSlotBlocks * 512, 4096));
        }
        ASSERT_TRUE(m.runGuarded([&] {
            for (Write& w : writes_) send(w);
        }));
    }

    void send(Write& w) {
        // With nothing left to send, the write stays idle and the number outstanding falls until
        // the run has drained.
        if (sent_ == total_) return;
        ++sent_;
        std::uniform_int_distribution<ULONG> slots(0, kSlots - 1);
        // Draws again until the slot is free. Two outstanding writes thus never overlap, and the
        // model does not depend on the order in which they complete.
        do w.slot = slots(rng_);
        while (busy_[w.slot]);
        busy_[w.slot] = true;
        w.blocks = std::uniform_int_distribution<ULONG>(1, kSlotBlocks)(rng_);
        // Keeps the write inside its slot. In slot 3, which starts at 192, a write of 10 blocks
        // starts between 192 and 246 and ends at 255 at the latest.
        w.lba = w.slot * kSlotBlocks + std::uniform_int_distribution<ULONG>(0, kSlotBlocks - w.blocks)(rng_);
        w.seed = static_cast<UCHAR>(rng_());
        w.completions = 0;
        // i * 31 repeats after 256 bytes, so without the XOR all blocks of a write would be alike.
        // Mixing in the block number makes a block that landed in the wrong place show up.
        for (ULONG i = 0; i < w.blocks * 512; ++i) w.data[i] = static_cast<UCHAR>(i * 31 + w.seed) ^ (i >> 9);
        SCSI_REQUEST_BLOCK* srb = w.srb;
        // The SRB is reused, so the status and fields of the previous write are cleared first.
        std::memset(srb, 0, sizeof(*srb));
        srb->Length = sizeof(*srb);
        srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb->PathId = key_.path;
        srb->TargetId = key_.target;
        srb->Lun = key_.lun;
        srb->TimeOutValue = 30;
        srb->SenseInfoBuffer = w.sense;
        srb->SenseInfoBufferLength = 18;
        srb->CdbLength = 10;
        // WRITE (10) with LBA and length high byte first: LBA 246 and 10 blocks become 00 00 00 F6
        // and 00 0A.
        const UCHAR cdb[10] = {0x2A, 0, UCHAR(w.lba >> 24), UCHAR(w.lba >> 16), UCHAR(w.lba >> 8), UCHAR(w.lba), 0,
                               UCHAR(w.blocks >> 8), UCHAR(w.blocks), 0};
        std::memcpy(srb->Cdb, cdb, sizeof cdb);
        srb->DataBuffer = w.data;
        srb->DataTransferLength = w.blocks * 512;
        srb->SrbFlags = SRB_FLAGS_DATA_OUT;
        adapter->submit(srb, [this, &w](SCSI_REQUEST_BLOCK* done) { completed(w, done); });
    }

    void completed(Write& w, SCSI_REQUEST_BLOCK* srb) {
        // A repeated completion is counted and goes no further. Otherwise it would free a slot,
        // send an extra write and let finished_ reach the total too early.
        if (++w.completions > 1) {
            ++duplicates_;
            return;
        }
        ++finished_;
        // The upper two bits of SrbStatus are flags, such as valid sense data, so 0x81 still
        // counts as success.
        if ((srb->SrbStatus & 0x3F) == SRB_STATUS_SUCCESS) {
            // The buffer still holds this write's data, because send refills it only below.
            std::memcpy(model_.data() + size_t(w.lba) * 512, w.data, size_t(w.blocks) * 512);
        } else {
            failures_.push_back(srb->SrbStatus);
        }
        // Released before the next send, which may draw this same slot again.
        busy_[w.slot] = false;
        send(w);
    }

    // Reads the volume in pieces of at most 128 blocks.
    UCHAR readVolume(ULONG lba, ULONG blocks, std::vector<UCHAR>* out) {
        // The caller sizes out to hold all the blocks. The first piece that fails ends the loop,
        // and its status is returned without the flag bits.
        hbxos::Machine& m = sim->machine();
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(m.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        auto* buffer = static_cast<UCHAR*>(m.allocateBuffer(128 * 512, 4096));
        UCHAR status = SRB_STATUS_SUCCESS;
        for (ULONG done = 0; done < blocks && status == SRB_STATUS_SUCCESS;) {
            const ULONG n = std::min<ULONG>(128, blocks - done), at = lba + done;
            std::memset(srb, 0, sizeof(*srb));
            srb->Length = sizeof(*srb);
            srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
            srb->PathId = key_.path;
            srb->TargetId = key_.target;
            srb->Lun = key_.lun;
            srb->TimeOutValue = 30;
            srb->CdbLength = 10;
            const UCHAR cdb[10] = {0x28, 0, UCHAR(at >> 24), UCHAR(at >> 16), UCHAR(at >> 8), UCHAR(at), 0,
                                   UCHAR(n >> 8), UCHAR(n), 0};
            std::memcpy(srb->Cdb, cdb, sizeof cdb);
            srb->DataBuffer = buffer;
            srb->DataTransferLength = n * 512;
            srb->SrbFlags = SRB_FLAGS_DATA_IN;
            status = adapter->submitAndWait(srb) & 0x3F;
            std::memcpy(out->data() + size_t(done) * 512, buffer, size_t(n) * 512);
            done += n;
        }
        m.freeBuffer(buffer);
        m.freeBuffer(srb);
        return status;
    }

    // Reads the drive's store directly, past the driver, to show what one copy really holds.
    std::vector<UCHAR> driveBlocks(const char* drive, ULONG64 lba, ULONG blocks) {
        std::vector<UCHAR> data(blocks * 512);
        EXPECT_EQ(sim->store(drive).read(lba, blocks, data).status, hbxhw::media::Status::Ok);
        return data;
    }

    std::unique_ptr<SimMachine> sim;
    DRIVER_OBJECT driverObject{};
    hbxos::StorPortAdapter* adapter = nullptr;

    UnitAddressKey key_{};
    std::mt19937 rng_;
    std::vector<Write> writes_;
    std::vector<bool> busy_;
    std::vector<UCHAR> model_;
    std::vector<UCHAR> failures_;
    // finished_ counts successes and failures alike but no duplicates, so it equals total_ exactly
    // when each write has come back.
    unsigned total_ = 0, sent_ = 0, finished_ = 0, duplicates_ = 0;
    uint8_t action_ = 0x08;
};

struct PanicCase {
    const char* name;
    uint8_t action;  // the Error Recovery log's reset action
    PanicEnds ends;
    bool recovered;
};

class MirrorPanicCases : public MirrorPanicOverNvmeTest, public ::testing::WithParamInterface<PanicCase> {
protected:
    // The base SetUp writes action_ into the drives' logs, so the case's value must be set first.
    void SetUp() override {
        action_ = GetParam().action;
        MirrorPanicOverNvmeTest::SetUp();
    }
};

TEST_P(MirrorPanicCases, APanicDuringAWriteRunLosesNoWriteAndTheCopiesMatchTheModel) {
    const PanicCase& c = GetParam();
    ASSERT_TRUE(target()) << "the mirror did not come up";
    const LONG stateBefore = volume()->getVolumeState();
    hbxos::Machine& m = sim->machine();
    // nvme1 is the drive that panics, which leaves nvme0 as the surviving copy where the recovery
    // fails.
    hbxhw::nvme::NvmeController* panicking = sim->controller().nvme("nvme1");
    ASSERT_NE(panicking, nullptr);

    constexpr unsigned kDepth = 8, kTotal = 400;
    startRun(kDepth, kTotal, 0x3637);
    if (HasFatalFailure()) return;
    // Mid-run, with the drive holding commands, its firmware panics.
    ASSERT_TRUE(m.runUntil([&] { return finished_ >= kTotal / 3 && panicking->outstanding() > 0; },
                           m.now() + 60 * 10'000'000ll));
    // Taken right before the panic, so that events and enumerations from bringing up the stack do
    // not count.
    const size_t eventsBefore = panicEvents();
    const uint64_t enumerations = adapter->enumerations;
    ASSERT_TRUE(m.runGuarded([&] { panicking->panic(0x0102030405060708ull, c.ends); }));

    ASSERT_TRUE(m.runUntil([&] { return finished_ == kTotal; }, m.now() + 300 * 10'000'000ll))
        << finished_ << " of " << kTotal << " writes came back";
    // Lets the machine run on after the last write, so that a late second completion or event is
    // seen by the checks below.
    m.runUntilIdle(m.now() + 10'000'000);

    EXPECT_EQ(duplicates_, 0u) << "a write came back more than once";
    EXPECT_TRUE(failures_.empty()) << failures_.size() << " writes failed, the first with status "
                                   << int(failures_.empty() ? 0 : failures_[0]);
    if (c.recovered) {
        EXPECT_FALSE(panicking->panicked());
        EXPECT_EQ(panicEvents(), eventsBefore + 3) << "the panic, the recovery and its panic id";
        EXPECT_EQ(adapter->enumerations, enumerations) << "a recovered drive raises no bus change";
        EXPECT_EQ(volume()->getVolumeState(), stateBefore) << "the mirror kept both members";
        for (const char* d : kDrives) {
            SCOPED_TRACE(d);
            EXPECT_TRUE(driveBlocks(d, 0, kVolumeSectors) == model_) << "the copy differs from the model";
        }
    } else {
        // nvme1 dropped out in the middle of the run and its copy is out of date, so nvme0 alone
        // is compared with the model.
        EXPECT_EQ(panicEvents(), eventsBefore + 2) << "the panic and the failed recovery";
        EXPECT_NE(volume()->getVolumeState(), stateBefore) << "the mirror lost a member";
        EXPECT_TRUE(driveBlocks("nvme0", 0, kVolumeSectors) == model_) << "the surviving copy differs from the model";
    }
    for (const char* d : kDrives) {
        EXPECT_TRUE(sim->controller().nvme(d)->hostFaults().empty()) << d << ": " << sim->controller().nvme(d)->hostFaults()[0];
    }
    // And the volume reads what the model holds.
    std::vector<UCHAR> back(kVolumeSectors * 512);
    // 8192 blocks make 64 reads of 128. Where the recovery failed, this shows that the degraded
    // mirror still serves the whole volume.
    ASSERT_EQ(readVolume(0, kVolumeSectors, &back), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(back == model_) << "the volume reads other data than was written";
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Panics, MirrorPanicCases,
    ::testing::Values(
        // The built-in platform has no reset method for the drive: the controller is restarted.
        PanicCase{"ControllerRestart", 0x08, PanicEnds::ControllerReset, true},
        // Nor slot power methods for a member's unit: the power cycle is refused and one plain
        // restart recovers the drive.
        PanicCase{"PowerCycleRefused", 0x10, PanicEnds::ControllerReset, true},
        PanicCase{"NeverRecovers", 0x08, PanicEnds::Never, false}),
    [](const ::testing::TestParamInfo<PanicCase>& info) { return std::string(info.param.name); });

}  // namespace
