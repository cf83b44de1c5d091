// VERIFY with a byte check on a mirror over two SATA disks, through the whole loaded driver:
// the member requests must bring the blocks back (not verify them on the disk) so that the
// volume can tell the host's data from its own.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ahci_stack/AhciStackFixture.h"
#include "sim/Management.h"

namespace {

using namespace ahcistack;

// Creates a mirror through the management client, waits until the class layer can address it, then
// writes a pattern and sends VERIFY commands whose data either matches the mirror or differs in
// one bit. Createmirror must run first, because it fills the stack and unit that the verify helper
// and the test use. The stack is shut down after each test, and problems reported there fail the
// test too.
class MirrorVerifyTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (stack) {
            const std::string problems = stack->shutdown();
            EXPECT_TRUE(problems.empty()) << problems;
        }
    }
    // A mirror over both disks, ready and seen by the class layer.
    void createMirror() {
        stack = std::make_unique<AhciStack>();
        const std::string problem = stack->load();
        ASSERT_TRUE(problem.empty()) << problem;
        ASSERT_EQ(stack->sataUnits().size(), 2u);
        hbxos::StorPortAdapter* adapter = stack->adapter();
        std::optional<hbxsim::ManagedVolume> volume;
        std::string refusal;
        // The exception is caught inside the guarded call and its text carried out in refusal, so
        // a rejected creation fails below with its reason.
        ASSERT_TRUE(stack->machine().runGuarded([&] {
            try {
                auto client = hbxsim::ManagementClient::onAdapter(*adapter);
                const auto config = hbxsim::readConfiguration(client);
                hbxsim::ManagedCreate create;
                create.name = "Mir";
                create.level = 1;
                create.stripKiB = 64;
                create.sizeMiB = 16;
                for (const auto& d : config.disks) create.diskIndexes.push_back(d.index);
                hbxsim::createVolume(client, config, create);
            } catch (const std::exception& e) {
                refusal = e.what();
            }
        }));
        ASSERT_TRUE(refusal.empty()) << refusal;
        ASSERT_TRUE(stack->wait([&] {
            // Cleared on each poll, so a failed read counts as "not there yet" instead of leaving
            // an older answer standing.
            volume.reset();
            stack->machine().runGuarded([&] {
                try {
                    auto client = hbxsim::ManagementClient::onAdapter(*adapter);
                    const auto config = hbxsim::readConfiguration(client);
                    if (const auto* v = config.volume("Mir")) volume = *v;
                } catch (const std::exception&) {
                }
            });
            return volume && !volume->migrating;
        }, 600 * kSecond));
        unit = {static_cast<uint8_t>(volume->path), static_cast<uint8_t>(volume->target),
                static_cast<uint8_t>(volume->lun)};
        // A volume in the configuration need not be a unit yet; commands can be addressed to it
        // only once enumeration has ended and its address is listed.
        ASSERT_TRUE(stack->wait([&] {
            if (adapter->enumerating()) return false;
            for (const auto& u : adapter->units()) {
                if (u.address == unit) return true;
            }
            return false;
        }, 60 * kSecond));
    }
    // VERIFY(10) of the blocks the data covers, with the byte check sending it; the command.
    Command* verify(uint32_t lba, const std::vector<uint8_t>& data) {
        // Only the low 16 bits of the LBA and one byte of block count are filled in, so lba must
        // stay below 65536 and data must be whole blocks, at most 255. For 8192 bytes the count is
        // 16.
        const uint8_t cdb[10] = {0x2F, 0x02, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0,
                                 uint8_t(data.size() / 512), 0};
        Command* c = stack->command(unit, cdb, 10, static_cast<uint32_t>(data.size()), true);
        std::memcpy(c->data, data.data(), data.size());
        stack->submit(c);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. The caller reads
        // status and sense from the command, then releases it.
        EXPECT_TRUE(stack->wait([c] { return c->done; }));
        return c;
    }
    std::unique_ptr<AhciStack> stack;
    hbxos::UnitAddress unit{};
};

TEST_F(MirrorVerifyTest, TheVolumeComparesTheBlocksItReadsFromItsDisks) {
    createMirror();
    // A fatal assertion in createMirror leaves only that function, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;
    std::vector<uint8_t> data(16 * 512);
    // i * 11 + 5 alone repeats every 256 bytes and would make all blocks alike; the XOR with the
    // block number makes them differ. Block 0 starts with 5, block 1 with 4.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 11 + 5) ^ (i / 512));
    uint8_t cdb[16];
    const uint8_t length = rwCdb(cdb, true, false, 64, 16, false);
    ASSERT_EQ(stack->run(unit, cdb, length, data.data(), static_cast<uint32_t>(data.size()), true),
              SRB_STATUS_SUCCESS);

    Command* same = verify(64, data);
    EXPECT_EQ(same->status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(same->srb->ScsiStatus, SCSISTAT_GOOD);
    stack->release(same);

    std::vector<uint8_t> changed = data;
    // One bit flipped in the tenth block, at byte 9 * 512 + 300 = 4908 of the data.
    changed[9 * 512 + 300] ^= 0x10;
    Command* different = verify(64, changed);
    EXPECT_EQ(different->status, SRB_STATUS_ERROR);
    EXPECT_EQ(different->srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
    // Sense key MISCOMPARE, with the additional code for a miscompare during verify.
    EXPECT_EQ(different->sense[2] & 0x0F, 0x0E);
    EXPECT_EQ(different->sense[12], 0x1D);
    // The information field, big-endian, holds the byte offset of the first difference: 4908
    // arrives as 00 00 13 2C.
    const uint32_t offset = uint32_t(different->sense[3]) << 24 | uint32_t(different->sense[4]) << 16 |
                            uint32_t(different->sense[5]) << 8 | different->sense[6];
    EXPECT_EQ(offset, 9u * 512 + 300);
    stack->release(different);
}

}  // namespace
