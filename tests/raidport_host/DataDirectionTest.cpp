// A command whose data moves the other way than the SRB says is refused by
// the volume's target before anything reaches the engine: a WRITE whose
// buffer the host marked as one to be filled would put whatever that buffer
// holds on the volume, a READ into a buffer marked outbound would overwrite
// what the host meant to send.
#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;

constexpr ULONG kIn = SRB_FLAGS_DATA_IN;
constexpr ULONG kOut = SRB_FLAGS_DATA_OUT;
constexpr ULONG kBoth = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;

class DataDirectionTest : public HostTest {
protected:
    struct Sent {
        UCHAR status;
        std::vector<UCHAR> sense;
        std::vector<UCHAR> buffer;  // the host's buffer afterwards
    };

    // One command with the SRB's direction flags as given; the host's buffer
    // holds `fill` before it goes.
    Sent send(StorPortAdapter& a, const raidport::RaidportTarget* t, const std::vector<UCHAR>& cdb, ULONG flags,
              ULONG bytes, const std::vector<UCHAR>& fill) {
        Srb s(machine, bytes);
        s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        s.srb->PathId = t->key.path;
        s.srb->TargetId = t->key.target;
        s.srb->Lun = t->key.lun;
        s.srb->TimeOutValue = 30;
        s.srb->SrbFlags = flags;
        s.srb->CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), s.srb->Cdb);
        if (s.buffer != nullptr) std::memcpy(s.buffer, fill.data(), std::min<size_t>(fill.size(), bytes));
        Sent r;
        r.status = a.submitAndWait(s.srb);
        if ((r.status & SRB_STATUS_AUTOSENSE_VALID) != 0) {
            r.sense.assign(s.senseBytes(), s.senseBytes() + s.srb->SenseInfoBufferLength);
        }
        if (s.buffer != nullptr) r.buffer.assign(s.buffer, s.buffer + bytes);
        return r;
    }
};

TEST_F(DataDirectionTest, AVolumeRefusesCommandsWhoseDataMovesAgainstTheSrbsDirection) {
    memberCapabilities = 0x1000 | 0x4000;  // the members trim, so an UNMAP would reach them
    StorPortAdapter& a = boot({{"Stripe", 0, 4096}});
    const raidport::RaidportTarget* t = target("Stripe");
    ASSERT_NE(t, nullptr);
    // The volume's first blocks hold a known pattern, written the proper way.
    const std::vector<UCHAR> stored(4096, 0x5A);
    ASSERT_EQ(scsi(a, t, cdb10(SCSIOP_WRITE, 0, 8), 0, stored).status, SRB_STATUS_SUCCESS);
    const std::vector<UCHAR> other(4096, 0xC3);
    const std::vector<UCHAR> unmap = unmapList({{0, 8}});
    std::vector<UCHAR> cachingPage(28, 0);  // MODE SELECT(10): header and caching page, write cache on
    cachingPage[8] = 0x08;
    cachingPage[9] = 18;
    cachingPage[10] = 0x04;

    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG flags;
        ULONG bytes;
        std::vector<UCHAR> fill;
        bool refused;
    };
    const Case cases[] = {
        {"WRITE(10) into a buffer to be filled", cdb10(SCSIOP_WRITE, 0, 8), kIn, 4096, other, true},
        {"WRITE(6) into a buffer to be filled", {SCSIOP_WRITE6, 0, 0, 0, 8, 0}, kIn, 4096, other, true},
        {"WRITE(16) into a buffer to be filled", cdb16(SCSIOP_WRITE16, 0, 8), kIn, 4096, other, true},
        {"WRITE LONG(10) into a buffer to be filled", cdb10(SCSIOP_WRITE_LONG, 0, 512, 0xC0), kIn, 512, other, true},
        {"UNMAP with its list marked inbound", unmapCdb(unmap.size()), kIn, static_cast<ULONG>(unmap.size()), unmap,
         true},
        {"MODE SELECT(10) with its list marked inbound", {SCSIOP_MODE_SELECT10, 0x10, 0, 0, 0, 0, 0, 0, 28, 0}, kIn,
         28, cachingPage, true},
        {"READ(10) into a buffer marked outbound", cdb10(SCSIOP_READ, 0, 8), kOut, 4096, other, true},
        {"READ(16) into a buffer marked outbound", cdb16(SCSIOP_READ16, 0, 8), kOut, 4096, other, true},
        {"INQUIRY into a buffer marked outbound", {SCSIOP_INQUIRY, 0, 0, 0, 96, 0}, kOut, 96, other, true},
        {"READ CAPACITY into a buffer marked outbound", {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kOut, 8,
         other, true},
        {"MODE SENSE(6) into a buffer marked outbound", {SCSIOP_MODE_SENSE, 0, 0x08, 0, 64, 0}, kOut, 64, other, true},
        // What agrees with the command goes on.
        {"READ(10) with either direction allowed", cdb10(SCSIOP_READ, 0, 8), kBoth, 4096, other, false},
        {"WRITE(10) of no blocks marked inbound", cdb10(SCSIOP_WRITE, 0, 0), kIn, 0, {}, false},
        {"TEST UNIT READY with a direction", {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, kIn, 0, {}, false},
        {"SYNCHRONIZE CACHE with a direction", cdb10(SCSIOP_SYNCHRONIZE_CACHE, 0, 0), kOut, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Members::log.clear();
        const Sent r = send(a, t, c.cdb, c.flags, c.bytes, c.fill);
        if (c.refused) {
            EXPECT_EQ(r.status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
            ASSERT_GE(r.sense.size(), 14u);
            EXPECT_EQ(r.sense[2] & 0x0F, SCSI_SENSE_ILLEGAL_REQUEST);
            EXPECT_EQ(r.sense[12], 0x24);  // INVALID FIELD IN CDB
            EXPECT_TRUE(Members::log.empty()) << "nothing reaches the members";
            EXPECT_TRUE(std::equal(c.fill.begin(), c.fill.begin() + std::min<size_t>(c.fill.size(), c.bytes),
                                   r.buffer.begin()))
                << "the host's buffer is left as it was";
        } else {
            EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
        }
        // The volume's blocks still hold what was written the proper way.
        for (ULONG64 lba = 0; lba < 8; ++lba) {
            const auto at = place(0, lba);
            ASSERT_EQ(memberBlock(at.first, at.second)[0], 0x5A) << "LBA " << lba;
            ASSERT_EQ(memberBlock(at.first, at.second)[511], 0x5A) << "LBA " << lba;
        }
    }
}

}  // namespace
