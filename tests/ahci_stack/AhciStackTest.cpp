// SATA disks through the whole loaded driver: the remapping bus driver finds
// the AHCI function as its child, the AHCI child's state machine finds the
// disks, and the class layer above the volume port sees each as a
// pass-through disk that carries data both ways, keeps the flush promise
// across a power cut and goes away cleanly when it is pulled; a mirror over
// both disks keeps taking writes when one of them is pulled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ahci_stack/AhciStackFixture.h"
#include "sim/Management.h"
#include "sim/RaidFactory.h"

namespace {

using namespace ahcistack;

std::string text(const char* p, size_t n) {
    std::string s(p, n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class AhciStackTest : public ::testing::Test {
protected:
    void start(StackConfig config = {}) {
        stack = std::make_unique<AhciStack>(config);
        const std::string problem = stack->load();
        ASSERT_TRUE(problem.empty()) << problem;
        units = stack->sataUnits();
    }
    void TearDown() override {
        if (stack) {
            const std::string problems = stack->shutdown();
            EXPECT_TRUE(problems.empty()) << problems;
        }
    }

    uint64_t capacity(hbxos::UnitAddress unit) {
        uint8_t cdb[16] = {0x9E, 0x10};
        putBe(cdb + 10, 32, 4);
        uint8_t answer[32] = {};
        if (stack->run(unit, cdb, 16, answer, sizeof answer, false) != SRB_STATUS_SUCCESS) return 0;
        uint64_t last = 0;
        for (int i = 0; i < 8; ++i) last = last << 8 | answer[i];
        return last + 1;
    }

    std::unique_ptr<AhciStack> stack;
    std::vector<hbxos::FoundUnit> units;
};

TEST_F(AhciStackTest, BothSataDisksReachTheClassLayerAsPassThroughDisks) {
    start();
    ASSERT_EQ(units.size(), 2u);
    const char* models[] = {"Stack SATA A", "Stack SATA B"};
    for (size_t n = 0; n < units.size(); ++n) {
        SCOPED_TRACE(n);
        // A direct-access disk that answers as the drive itself, not as a RAID volume.
        EXPECT_EQ(units[n].inquiry.DeviceType, 0);
        EXPECT_EQ(text(units[n].inquiry.ProductId, sizeof units[n].inquiry.ProductId), models[n]);
        EXPECT_EQ(capacity(units[n].address), 1u << 17);
    }
    EXPECT_NE(units[0].address, units[1].address);
}

// A hybrid disk that takes 100 ms for every command: discovery reads its logs
// and waits for each one before its next step uses the slot, without holding
// a processor, at start and when the disk comes back to its port (a run of
// the port's state machine paced by its timer), and the disk answers.
TEST_F(AhciStackTest, ASlowHybridDiskIsDiscoveredWithItsLogsAwaited) {
    StackConfig c;
    c.disks = 1;
    c.hybridNvmBlocks = 16'000'000;
    c.commandTime = 1'000'000;
    start(c);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(capacity(units[0].address), c.sectors);

    stack->hba().unplug(0);
    stack->machine().runUntilIdle(10 * kSecond);
    stack->hba().plug(0);
    stack->machine().runUntilIdle(30 * kSecond);
    EXPECT_TRUE(stack->problems().empty()) << stack->problems();
    ASSERT_EQ(stack->sataUnits().size(), 1u);
    EXPECT_EQ(capacity(stack->sataUnits()[0].address), c.sectors);
    EXPECT_TRUE(stack->hba().hostFaults().empty()) << ::testing::PrintToString(stack->hba().hostFaults());
}

// ---- data both ways at queue depth 32

struct Lane {
    uint64_t first = 0, blocks = 0;  // the lane's own LBA range: no other request touches it
    std::mt19937_64 random;
    unsigned left = 0;
};

// Mixed READ/WRITE(10) and (16), FUA on some writes, 1 to 256 blocks, 32 lanes
// per disk each with one request outstanding: every read is checked against
// what the lane wrote, then the whole disk is read back.
void mixedIo(AhciStack& stack, const std::vector<hbxos::FoundUnit>& units, uint64_t sectors, uint64_t bytesPerDisk) {
    constexpr unsigned kLanes = 32;
    struct Disk {
        hbxos::UnitAddress unit;
        std::vector<uint8_t> image;
        Lane lanes[kLanes];
        uint64_t moved = 0;
        unsigned mismatches = 0, failures = 0, outstanding = 0;
    };
    std::vector<Disk> disks(units.size());
    std::function<void(Disk&, Lane&)> next;
    next = [&](Disk& d, Lane& lane) {
        if (d.moved >= bytesPerDisk) return;
        const bool write = lane.random() % 5 < 3;
        const bool sixteen = lane.random() % 2 == 0;
        const bool fua = write && lane.random() % 4 == 0;
        const uint32_t blocks = 1 + static_cast<uint32_t>(lane.random() % 256);
        const uint64_t lba = lane.first + lane.random() % (lane.blocks - blocks + 1);
        const uint32_t bytes = blocks * 512;
        uint8_t cdb[16];
        const uint8_t length = rwCdb(cdb, write, sixteen, lba, blocks, fua);
        Command* c = stack.command(d.unit, cdb, length, bytes, write);
        if (write) {
            uint64_t x = lane.random();
            for (uint32_t i = 0; i < bytes; ++i) c->data[i] = static_cast<uint8_t>((x = x * 6364136223846793005ull + 1442695040888963407ull) >> 56);
            std::memcpy(d.image.data() + lba * 512, c->data, bytes);
        }
        d.moved += bytes;
        ++d.outstanding;
        stack.submit(c, [&, write, lba, bytes](Command* done) {
            --d.outstanding;
            if (done->status != SRB_STATUS_SUCCESS) ++d.failures;
            if (!write && std::memcmp(done->data, d.image.data() + lba * 512, bytes) != 0) ++d.mismatches;
            stack.release(done);
            next(d, lane);
        });
    };
    for (size_t n = 0; n < units.size(); ++n) {
        Disk& d = disks[n];
        d.unit = units[n].address;
        d.image.assign(sectors * 512, 0);
        for (unsigned l = 0; l < kLanes; ++l) {
            d.lanes[l].blocks = sectors / kLanes;
            d.lanes[l].first = l * d.lanes[l].blocks;
            d.lanes[l].random.seed(0x5A7A0000ull + n * 100 + l);
        }
    }
    for (Disk& d : disks) {
        for (Lane& lane : d.lanes) next(d, lane);
    }
    ASSERT_TRUE(stack.wait([&] {
        return std::all_of(disks.begin(), disks.end(), [](const Disk& d) { return d.outstanding == 0; });
    }, 3600 * kSecond));
    for (size_t n = 0; n < disks.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(disks[n].failures, 0u);
        EXPECT_EQ(disks[n].mismatches, 0u);
        // The whole disk reads back as written, in 128 KiB reads 32 at a time.
        std::vector<uint8_t> got(sectors * 512);
        constexpr uint32_t kChunk = 256 * 512;
        uint64_t at = 0;
        unsigned outstanding = 0, failures = 0;
        std::function<void()> issue = [&] {
            if (at >= got.size()) return;
            const uint64_t offset = at;
            at += kChunk;
            uint8_t cdb[16];
            const uint8_t length = rwCdb(cdb, false, false, offset / 512, kChunk / 512, false);
            Command* c = stack.command(disks[n].unit, cdb, length, kChunk, false);
            ++outstanding;
            stack.submit(c, [&, offset](Command* done) {
                --outstanding;
                if (done->status != SRB_STATUS_SUCCESS) ++failures;
                std::memcpy(got.data() + offset, done->data, kChunk);
                stack.release(done);
                issue();
            });
        };
        for (int q = 0; q < 32; ++q) issue();
        ASSERT_TRUE(stack.wait([&] { return outstanding == 0 && at >= got.size(); }, 600 * kSecond));
        EXPECT_EQ(failures, 0u);
        EXPECT_TRUE(got == disks[n].image);
    }
}

// The ASan build moves 48 MiB per disk; HBX_AHCI_STACK_BYTES asks for more
// (the Release target moves 1 GiB per disk, 2 GiB in all).
TEST_F(AhciStackTest, MixedReadsAndWritesAtQueueDepth32ReadBackEqualOnBothDisks) {
    start();
    ASSERT_EQ(units.size(), 2u);
    uint64_t bytes = 48ull << 20;
    if (const char* e = std::getenv("HBX_AHCI_STACK_BYTES")) bytes = std::strtoull(e, nullptr, 0) / units.size();
    mixedIo(*stack, units, 1u << 17, bytes);
}

// ---- the flush promise through the whole stack

TEST_F(AhciStackTest, WritesFlushedAroundAFlushInFlightSurviveAPowerCut) {
    start();
    ASSERT_EQ(units.size(), 2u);
    const hbxos::UnitAddress unit = units[0].address;
    auto write = [&](uint64_t lba, uint8_t fill) {
        uint8_t cdb[16];
        const uint8_t length = rwCdb(cdb, true, false, lba, 8, false);
        Command* c = stack->command(unit, cdb, length, 8 * 512, true);
        std::memset(c->data, fill, 8 * 512);
        return c;
    };
    auto flush = [&] {
        const uint8_t cdb[10] = {0x35};
        return stack->command(unit, cdb, 10, 0, false);
    };
    Command* a = write(100, 0xA1);
    stack->submit(a);
    ASSERT_TRUE(stack->wait([&] { return a->done; }));
    ASSERT_EQ(a->status, SRB_STATUS_SUCCESS);
    // B is accepted while S1 is still on its way to the drive.
    Command* s1 = flush();
    Command* b = write(200, 0xB2);
    stack->submit(s1);
    stack->submit(b);
    ASSERT_TRUE(stack->wait([&] { return s1->done && b->done; }));
    ASSERT_EQ(s1->status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(b->status, SRB_STATUS_SUCCESS);
    Command* s2 = flush();
    stack->submit(s2);
    ASSERT_TRUE(stack->wait([&] { return s2->done; }));
    ASSERT_EQ(s2->status, SRB_STATUS_SUCCESS);
    // Whichever flush carried them, nothing written is left in the drive's cache.
    EXPECT_EQ(stack->store(0).unflushedSectors(), 0u);

    stack->store(0).powerLoss();
    std::vector<uint8_t> medium(8 * 512);
    ASSERT_TRUE(stack->store(0).read(100, 8, medium).ok());
    EXPECT_TRUE(std::all_of(medium.begin(), medium.end(), [](uint8_t v) { return v == 0xA1; })) << "A lost";
    ASSERT_TRUE(stack->store(0).read(200, 8, medium).ok());
    EXPECT_TRUE(std::all_of(medium.begin(), medium.end(), [](uint8_t v) { return v == 0xB2; })) << "B lost";
}

// The controller's IgnoreFUA setting (on by default) keeps the FUA bit off the
// wire; a FUA write it reports done must still be on the medium, alone or among
// other writes in flight.
TEST_F(AhciStackTest, FuaWritesWithTheFuaBitIgnoredSurviveAPowerCut) {
    start();
    ASSERT_EQ(units.size(), 2u);
    const hbxos::UnitAddress unit = units[0].address;
    auto write = [&](uint64_t lba, uint8_t fill, bool fua, bool sixteen) {
        uint8_t cdb[16];
        const uint8_t length = rwCdb(cdb, true, sixteen, lba, 8, fua);
        Command* c = stack->command(unit, cdb, length, 8 * 512, true);
        std::memset(c->data, fill, 8 * 512);
        return c;
    };
    Command* single = write(300, 0xF1, true, false);
    stack->submit(single);
    ASSERT_TRUE(stack->wait([&] { return single->done; }));
    ASSERT_EQ(single->status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(single->srb->DataTransferLength, 8u * 512) << "the write reports what it moved";
    EXPECT_EQ(stack->store(0).unflushedSectors(), 0u);

    // FUA writes among plain ones, all queued at once: each FUA write's
    // completion finds it durable.
    std::vector<Command*> fuaWrites;
    std::vector<Command*> all;
    for (unsigned i = 0; i < 12; ++i) {
        const bool fua = i % 3 == 0;
        Command* c = write(1000 + 16 * i, static_cast<uint8_t>(0x50 + i), fua, i % 2 == 1);
        all.push_back(c);
        if (fua) fuaWrites.push_back(c);
    }
    std::vector<std::vector<uint8_t>> atCompletion(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        stack->submit(all[i], [&, i](Command* c) {
            if (std::find(fuaWrites.begin(), fuaWrites.end(), c) == fuaWrites.end()) return;
            // What the medium alone holds at the moment the write is reported done.
            std::vector<uint8_t> medium(8 * 512);
            hbxhw::media::BlockStore& store = stack->store(0);
            if (store.peekMedium(1000 + 16 * i, 8, medium)) atCompletion[i] = medium;
        });
    }
    ASSERT_TRUE(stack->wait([&] { return std::all_of(all.begin(), all.end(), [](Command* c) { return c->done; }); }));
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(all[i]->status, SRB_STATUS_SUCCESS);
        if (i % 3 != 0) continue;
        ASSERT_EQ(atCompletion[i].size(), 8u * 512);
        const uint8_t fill = static_cast<uint8_t>(0x50 + i);
        EXPECT_TRUE(std::all_of(atCompletion[i].begin(), atCompletion[i].end(), [&](uint8_t v) { return v == fill; }));
    }

    // A flush the disk fails: the FUA write is not reported done.
    hbxhw::media::CommandFaultRule rule;
    rule.kind = hbxhw::media::OpKind::Flush;
    rule.status = hbxhw::media::Status::MediumError;
    stack->store(0).commandFaults().arm(rule);
    Command* refused = write(400, 0xE5, true, false);
    stack->submit(refused);
    ASSERT_TRUE(stack->wait([&] { return refused->done; }));
    EXPECT_EQ(refused->status, SRB_STATUS_ERROR);
    EXPECT_EQ(refused->srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_NE(refused->sense[2] & 0x0F, 0);

    stack->store(0).powerLoss();
    std::vector<uint8_t> medium(8 * 512);
    ASSERT_TRUE(stack->store(0).read(300, 8, medium).ok());
    EXPECT_TRUE(std::all_of(medium.begin(), medium.end(), [](uint8_t v) { return v == 0xF1; })) << "FUA write lost";
    for (size_t i = 0; i < all.size(); i += 3) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(stack->store(0).read(1000 + 16 * i, 8, medium).ok());
        const uint8_t fill = static_cast<uint8_t>(0x50 + i);
        EXPECT_TRUE(std::all_of(medium.begin(), medium.end(), [&](uint8_t v) { return v == fill; }));
    }
}

// ---- hot unplug

TEST_F(AhciStackTest, APulledDiskLeavesTheClassLayerAfterOneBusChangeWhileTheOtherCarriesOn) {
    start();
    ASSERT_EQ(units.size(), 2u);
    hbxos::StorPortAdapter* adapter = stack->adapter();
    ASSERT_TRUE(stack->wait([&] { return !adapter->enumerating(); }));
    const uint64_t enumerationsBefore = adapter->enumerations;
    // Writes in flight to both disks when the second is pulled.
    std::vector<Command*> writes;
    for (unsigned i = 0; i < 16; ++i) {
        for (size_t n = 0; n < 2; ++n) {
            uint8_t cdb[16];
            const uint8_t length = rwCdb(cdb, true, false, 64 * i, 64, false);
            Command* c = stack->command(units[n].address, cdb, length, 64 * 512, true);
            std::memset(c->data, static_cast<int>(0x40 + i), 64 * 512);
            stack->submit(c);
            writes.push_back(c);
        }
    }
    stack->hba().unplug(1);
    ASSERT_TRUE(stack->wait([&] {
        return std::all_of(writes.begin(), writes.end(), [](Command* c) { return c->done; });
    })) << "a request to the pulled disk never came back";
    for (size_t i = 0; i < writes.size(); i += 2) EXPECT_EQ(writes[i]->status, SRB_STATUS_SUCCESS) << i;
    // The class layer looks again, once, and finds only the disk left.
    ASSERT_TRUE(stack->wait([&] {
        return adapter->enumerations > enumerationsBefore && !adapter->enumerating() && stack->sataUnits().size() == 1;
    }, 60 * kSecond)) << stack->sataUnits().size() << " SATA units";
    stack->wait([&] { return false; }, 5 * kSecond);
    EXPECT_EQ(adapter->enumerations, enumerationsBefore + 1);
    ASSERT_EQ(stack->sataUnits().size(), 1u);
    EXPECT_EQ(stack->sataUnits()[0].address, units[0].address);
    // The pulled disk answers nothing any more; the other one everything.
    uint8_t buffer[512];
    uint8_t cdb[16];
    uint8_t length = rwCdb(cdb, false, false, 0, 1, false);
    EXPECT_NE(stack->run(units[1].address, cdb, length, buffer, 512, false), SRB_STATUS_SUCCESS);
    EXPECT_EQ(stack->run(units[0].address, cdb, length, buffer, 512, false), SRB_STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 0x40);
}

// FUA writes whose flush the disk holds when it is pulled: each comes back
// once, failed, never as done.
TEST_F(AhciStackTest, FuaWritesWaitingOnTheirFlushFailWhenTheDiskIsPulled) {
    start();
    ASSERT_EQ(units.size(), 2u);
    hbxhw::media::CommandFaultRule hold;
    hold.kind = hbxhw::media::OpKind::Flush;
    hold.times = 0;
    hold.status = hbxhw::media::Status::Timeout;
    stack->store(1).commandFaults().arm(hold);
    std::vector<Command*> writes;
    std::vector<int> completions(8, 0);
    for (unsigned i = 0; i < 8; ++i) {
        uint8_t cdb[16];
        const uint8_t length = rwCdb(cdb, true, i % 2 == 1, 64 * i, 8, true);
        Command* c = stack->command(units[1].address, cdb, length, 8 * 512, true);
        std::memset(c->data, static_cast<int>(0x70 + i), 8 * 512);
        stack->submit(c, [&completions, i](Command*) { ++completions[i]; });
        writes.push_back(c);
    }
    // Every write is in the disk's cache, its flush held.
    ASSERT_TRUE(stack->wait([&] {
        for (unsigned i = 0; i < 8; ++i) {
            if (!stack->store(1).isUnflushed(64 * i)) return false;
        }
        return true;
    }, 10 * kSecond));
    for (Command* c : writes) EXPECT_FALSE(c->done);
    stack->hba().unplug(1);
    ASSERT_TRUE(stack->wait([&] {
        return std::all_of(writes.begin(), writes.end(), [](Command* c) { return c->done; });
    })) << "a FUA write to the pulled disk never came back";
    stack->wait([&] { return false; }, 2 * kSecond);
    for (unsigned i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(writes[i]->status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(completions[i], 1);
    }
}

// ---- a mirror over both SATA disks

// A RAID 1 made through the management requests over both disks takes writes
// from 16 lanes; half-way one disk is pulled. Every write still completes, the
// volume goes degraded, and every block written reads back as written, both
// through the volume and straight from the surviving disk's medium.
TEST_F(AhciStackTest, AMirrorOverBothSataDisksKeepsEveryWriteWhenOneDiskIsPulled) {
    start();
    ASSERT_EQ(units.size(), 2u);
    hbxos::StorPortAdapter* adapter = stack->adapter();
    constexpr uint32_t kVolumeMiB = 32;
    std::optional<hbxsim::ManagedVolume> volume;
    auto readVolume = [&] {
        volume.reset();
        std::string problem;
        EXPECT_TRUE(stack->machine().runGuarded([&] {
            try {
                auto client = hbxsim::ManagementClient::onAdapter(*adapter);
                const auto config = hbxsim::readConfiguration(client);
                if (const auto* v = config.volume("Mir")) volume = *v;
            } catch (const std::exception& e) {
                problem = e.what();
            }
        }));
        EXPECT_TRUE(problem.empty()) << problem;
    };
    {
        std::string refusal;
        ASSERT_TRUE(stack->machine().runGuarded([&] {
            try {
                auto client = hbxsim::ManagementClient::onAdapter(*adapter);
                const auto config = hbxsim::readConfiguration(client);
                hbxsim::ManagedCreate create;
                create.name = "Mir";
                create.level = 1;
                create.stripKiB = 64;
                create.sizeMiB = kVolumeMiB;
                for (const auto& d : config.disks) create.diskIndexes.push_back(d.index);
                hbxsim::createVolume(client, config, create);
            } catch (const std::exception& e) {
                refusal = e.what();
            }
        }));
        ASSERT_TRUE(refusal.empty()) << "creating the mirror: " << refusal;
    }
    // Whatever the engine starts on a new mirror finishes before the test begins.
    ASSERT_TRUE(stack->wait([&] {
        readVolume();
        return volume && !volume->migrating;
    }, 600 * kSecond));
    ASSERT_EQ(volume->memberCount, 2u);
    ASSERT_STREQ(hbxsim::volumeStateName(volume->raidState), "Normal");
    const hbxos::UnitAddress unit{static_cast<uint8_t>(volume->path), static_cast<uint8_t>(volume->target),
                                  static_cast<uint8_t>(volume->lun)};
    ASSERT_TRUE(stack->wait([&] {
        if (adapter->enumerating()) return false;
        for (const auto& u : adapter->units()) {
            if (u.address == unit) return true;
        }
        return false;
    }, 60 * kSecond)) << "the mirror never reached the class layer";
    const hbxsim::DriveMetadata metadata = hbxsim::RaidFactory::readMetadata(stack->store(0));
    ASSERT_TRUE(metadata.valid) << metadata.problem;
    ASSERT_EQ(metadata.volumes.size(), 1u);
    const uint64_t firstLba = metadata.volumes[0].firstLba;

    // Lanes own disjoint ranges, so the model is what each lane wrote last.
    constexpr unsigned kLanes = 16;
    constexpr unsigned kWritesPerLane = 24;
    const uint64_t sectors = uint64_t{kVolumeMiB} << 11;
    std::vector<uint8_t> model(sectors * 512);
    std::vector<bool> written(sectors);
    struct Lane {
        uint64_t first = 0, blocks = 0;
        std::mt19937_64 random;
        unsigned left = kWritesPerLane;
    };
    std::vector<Lane> lanes(kLanes);
    unsigned outstanding = 0, completed = 0, failures = 0, busyRetries = 0;
    int64_t pulledAt = 0, firstBusy = 0, lastBusy = 0;
    bool pulled = false;
    // The class layer's answer to a busy volume: the same request again, a little later, for a
    // while. The port's own busy retries (tens of milliseconds) are spent by then.
    constexpr int64_t kBusyPause = kSecond / 10;
    constexpr unsigned kBusyRetriesPerWrite = 300;
    struct Handler {
        std::function<void(Command*)> then;
        unsigned retries = 0;
    };
    std::vector<std::unique_ptr<Handler>> handlers;
    std::function<void(Lane&)> next = [&](Lane& lane) {
        if (lane.left == 0) return;
        --lane.left;
        const uint32_t blocks = 1 + static_cast<uint32_t>(lane.random() % 128);
        const uint64_t lba = lane.first + lane.random() % (lane.blocks - blocks + 1);
        uint8_t cdb[16];
        const uint8_t length = rwCdb(cdb, true, lane.random() % 2 == 0, lba, blocks, lane.random() % 4 == 0);
        Command* c = stack->command(unit, cdb, length, blocks * 512, true);
        uint64_t x = lane.random();
        for (uint32_t i = 0; i < blocks * 512; ++i) {
            c->data[i] = static_cast<uint8_t>((x = x * 6364136223846793005ull + 1442695040888963407ull) >> 56);
        }
        std::memcpy(model.data() + lba * 512, c->data, blocks * 512);
        for (uint32_t b = 0; b < blocks; ++b) written[lba + b] = true;
        ++outstanding;
        handlers.push_back(std::make_unique<Handler>());
        Handler* finished = handlers.back().get();
        finished->then = [&, lba, finished](Command* done) {
            if (done->status == SRB_STATUS_BUSY && finished->retries < kBusyRetriesPerWrite) {
                ++finished->retries;
                ++busyRetries;
                lastBusy = stack->machine().now();
                if (firstBusy == 0) firstBusy = lastBusy;
                done->done = false;
                stack->machine().scheduleHardwareEvent(lastBusy + kBusyPause, [&, done, finished] {
                    stack->submit(done, finished->then);
                });
                return;
            }
            --outstanding;
            ++completed;
            if (done->status != SRB_STATUS_SUCCESS) {
                ++failures;
                ADD_FAILURE() << "write at " << lba << " ended with status " << unsigned{done->status}
                              << (pulled ? " after the pull" : " before the pull");
            }
            stack->release(done);
            // Half-way, with every lane's next write about to go out, the second disk goes.
            if (!pulled && completed == kLanes * kWritesPerLane / 2) {
                pulled = true;
                pulledAt = stack->machine().now();
                stack->hba().unplug(1);
            }
            next(lane);
        };
        stack->submit(c, finished->then);
    };
    for (unsigned l = 0; l < kLanes; ++l) {
        lanes[l].blocks = sectors / kLanes;
        lanes[l].first = l * lanes[l].blocks;
        lanes[l].random.seed(0x3171A000ull + l);
    }
    for (Lane& lane : lanes) next(lane);
    ASSERT_TRUE(stack->wait([&] { return outstanding == 0 && completed == kLanes * kWritesPerLane; }, 600 * kSecond))
        << completed << " of " << kLanes * kWritesPerLane << " writes came back";
    EXPECT_TRUE(pulled);
    EXPECT_EQ(failures, 0u);
    // How long the volume answered busy while the engine took the member out, for the record.
    RecordProperty("busyAnswers", static_cast<int>(busyRetries));
    RecordProperty("busyUntilMsAfterPull", static_cast<int>((lastBusy - pulledAt) / 10'000));

    ASSERT_TRUE(stack->wait([&] {
        readVolume();
        return volume && std::strcmp(hbxsim::volumeStateName(volume->raidState), "Degraded") == 0;
    }, 120 * kSecond)) << "the mirror is "
                       << (volume ? hbxsim::volumeStateName(volume->raidState) : "gone") << ", not degraded";

    // Through the volume (only the survivor can answer) and from the survivor's medium.
    constexpr uint32_t kChunk = 128;
    std::vector<uint8_t> got(kChunk * 512), medium(kChunk * 512);
    unsigned throughVolume = 0, onMedium = 0;
    for (uint64_t lba = 0; lba < sectors; lba += kChunk) {
        uint8_t cdb[16];
        const uint8_t length = rwCdb(cdb, false, false, lba, kChunk, false);
        ASSERT_EQ(stack->run(unit, cdb, length, got.data(), kChunk * 512, false), SRB_STATUS_SUCCESS) << lba;
        ASSERT_TRUE(stack->store(0).read(firstLba + lba, kChunk, medium).ok()) << lba;
        for (uint32_t b = 0; b < kChunk; ++b) {
            if (!written[lba + b]) continue;
            const uint8_t* want = model.data() + (lba + b) * 512;
            throughVolume += std::memcmp(got.data() + b * 512, want, 512) != 0;
            onMedium += std::memcmp(medium.data() + b * 512, want, 512) != 0;
        }
    }
    EXPECT_EQ(throughVolume, 0u) << "blocks read through the volume differ from what was written";
    EXPECT_EQ(onMedium, 0u) << "blocks on the surviving disk differ from what was written";
}

}  // namespace

// The AHCI child's own I/O controls, sent to a SATA disk's unit from above
// and routed by the RAID port layer and the bus driver to the child.
TEST_F(AhciStackTest, TheChildsIoControlsReachItThroughTheStack) {
    start();
    ASSERT_EQ(units.size(), 2u);
    auto ioctl = [&](ULONG code, ULONG dataBytes, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
        const uint32_t bytes = uint32_t(sizeof(SRB_IO_CONTROL) + dataBytes);
        const uint8_t noCdb[1] = {0};
        Command* c = stack->command(units[1].address, noCdb, 0, bytes, false);
        c->srb->Function = SRB_FUNCTION_IO_CONTROL;
        c->srb->SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
        std::memset(c->data, 0, bytes);
        auto* header = reinterpret_cast<SRB_IO_CONTROL*>(c->data);
        header->HeaderLength = sizeof(SRB_IO_CONTROL);
        std::memcpy(header->Signature, "TavixATA", 8);
        header->ControlCode = code;
        header->Length = dataBytes;
        header->Timeout = 10;
        // The unit the request is for, as management requests of this family name it.
        const hbxos::UnitAddress a = units[1].address;
        header->ReturnCode = ULONG(a.path) << 16 | ULONG(a.target) << 8 | a.lun;
        if (!in.empty()) std::memcpy(c->data + sizeof(SRB_IO_CONTROL), in.data(), in.size());
        stack->submit(c);
        if (!stack->wait([c] { return c->done; })) return UCHAR(0xFF);
        if (out != nullptr) out->assign(c->data + sizeof(SRB_IO_CONTROL), c->data + bytes);
        const UCHAR status = c->status;
        stack->release(c);
        return status;
    };
    std::vector<uint8_t> out;
    ASSERT_EQ(ioctl(0x80000A04, 4, {}, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(out[0], 1) << "port 1 has its disk";
    ASSERT_EQ(ioctl(0x80000A01, 512, {}, &out), SRB_STATUS_SUCCESS);
    std::string model;
    for (unsigned i = 0; i < 12; ++i) model += char(out[2 * 27 + (i ^ 1)]);
    EXPECT_EQ(model, "Stack SATA B");
    // A configuration read must lie inside the 256 bytes: 252 + 4 does, 254 + 4 does not.
    ASSERT_EQ(ioctl(0x80000A02, 8, {252, 0, 4, 0}, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(ioctl(0x80000A02, 8, {254, 0, 4, 0}, &out), SRB_STATUS_ERROR);
    EXPECT_EQ(stack->problems(), "");
}

// SMART's version and IDENTIFY requests, as a SMART tool sends them to a disk.
TEST_F(AhciStackTest, SmartVersionAndIdentifyAnswerForTheSataDisk) {
    start();
    ASSERT_EQ(units.size(), 2u);
    auto smart = [&](ULONG code, ULONG dataBytes, UCHAR command, std::vector<uint8_t>* out) {
        const uint32_t bytes = uint32_t(sizeof(SRB_IO_CONTROL) + dataBytes);
        const uint8_t noCdb[1] = {0};
        Command* c = stack->command(units[0].address, noCdb, 0, bytes, false);
        c->srb->Function = SRB_FUNCTION_IO_CONTROL;
        c->srb->SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
        std::memset(c->data, 0, bytes);
        auto* header = reinterpret_cast<SRB_IO_CONTROL*>(c->data);
        header->HeaderLength = sizeof(SRB_IO_CONTROL);
        std::memcpy(header->Signature, "SCSIDISK", 8);
        header->ControlCode = code;
        header->Length = dataBytes;
        header->Timeout = 10;
        c->data[38] = command;
        stack->submit(c);
        if (!stack->wait([c] { return c->done; })) return UCHAR(0xFF);
        out->assign(c->data, c->data + bytes);
        const UCHAR status = c->status;
        stack->release(c);
        return status;
    };
    std::vector<uint8_t> out;
    ASSERT_EQ(smart(0x1B0500, 24, 0, &out), SRB_STATUS_SUCCESS);
    EXPECT_EQ(out[28], 1);
    EXPECT_EQ(out[31], 1) << "an ATA device";
    ASSERT_EQ(smart(0x1B0501, 528, 0xEC, &out), SRB_STATUS_SUCCESS);
    uint32_t size = 0;
    std::memcpy(&size, out.data() + 28, 4);
    EXPECT_EQ(size, 512u);
    std::string model;
    for (unsigned i = 0; i < 12; ++i) model += char(out[44 + 2 * 27 + (i ^ 1)]);
    EXPECT_EQ(model, "Stack SATA A");
    EXPECT_EQ(smart(0x1B0501, 528, 0xA1, &out), SRB_STATUS_INVALID_REQUEST) << "only IDENTIFY DEVICE";
    EXPECT_EQ(smart(0x1B0501, 400, 0xEC, &out), SRB_STATUS_INVALID_REQUEST) << "no room for the data";
}
