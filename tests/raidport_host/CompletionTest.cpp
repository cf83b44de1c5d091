// The engine's end of a host request as the host sees it: status, sense and
// length for every detail the engine reports, and a member's medium error
// carried all the way up through a striped volume.
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidVol.h"
#include "raidport/RaidTargetRequests.h"
#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;

constexpr UCHAR kSense = SRB_STATUS_AUTOSENSE_VALID;

TEST(HostCompletionTable, EachEngineDetailBecomesItsSrbStatusAndSense) {
    struct Row {
        const char* name;
        USHORT status;
        USHORT detail;
        UCHAR srbStatus;
        int key;  // -1: no sense
        UCHAR asc;
        UCHAR ascq;
    };
    const Row rows[] = {
        {"success", 0, 0, SRB_STATUS_SUCCESS, -1, 0, 0},
        {"medium error", 5, 0x07, SRB_STATUS_ERROR | kSense, 3, 0x11, 0},
        {"time-out", 5, 0x0E, SRB_STATUS_TIMEOUT, -1, 0, 0},
        {"out of resources", 5, 0x0F, SRB_STATUS_INTERNAL_ERROR, -1, 0, 0},
        {"volume blocked", 5, 0x11, SRB_STATUS_ERROR | kSense, 6, 0x2A, 9},
        {"no device", 5, 0x1A, SRB_STATUS_NO_DEVICE, -1, 0, 0},
        {"invalid path", 5, 0x1B, SRB_STATUS_INVALID_PATH_ID, -1, 0, 0},
        {"invalid target", 5, 0x1C, SRB_STATUS_INVALID_TARGET_ID, -1, 0, 0},
        {"invalid LUN", 5, 0x1D, SRB_STATUS_INVALID_LUN, -1, 0, 0},
        {"invalid request", 5, 0x1E, SRB_STATUS_INVALID_REQUEST, -1, 0, 0},
        {"aborted", 5, 0x1F, SRB_STATUS_ABORTED, -1, 0, 0},
        {"not powered", 5, 0x20, SRB_STATUS_NOT_POWERED, -1, 0, 0},
        {"any other detail", 6, 0x07 + 0x100, SRB_STATUS_ERROR | kSense, 0, 0, 0},
        {"a failed volume", 6, 0x03, SRB_STATUS_ERROR | kSense, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SCSI_REQUEST_BLOCK srb{};
        UCHAR sense[32];
        std::memset(sense, 0xEE, sizeof(sense));
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.Cdb[0] = 0x28;
        srb.DataTransferLength = 8192;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = 18;
        QobIoReq io;
        io.init();
        io.command = QobIoCmd::Read;
        io.byteCount = 4096;
        io.status = row.status;
        io.detail = row.detail;
        raidport::setSrbFromEngine(&srb, &io);
        EXPECT_EQ(srb.SrbStatus, row.srbStatus);
        EXPECT_EQ(srb.DataTransferLength, row.status == 0 ? 4096u : 0u);
        if (row.srbStatus == SRB_STATUS_INTERNAL_ERROR) {
            EXPECT_EQ(srb.InternalStatus, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES));
        }
        if (row.key < 0) {
            EXPECT_EQ(sense[0], 0xEE);
            continue;
        }
        EXPECT_EQ(srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(sense[0], 0x70);
        EXPECT_EQ(sense[2], row.key);
        EXPECT_EQ(sense[7], 10);
        EXPECT_EQ(sense[12], row.asc);
        EXPECT_EQ(sense[13], row.ascq);
        EXPECT_EQ(sense[18], 0xEE);  // never past the sense buffer's length
        EXPECT_EQ(srb.SenseInfoBufferLength, 18);
    }
    // Commands that move no data keep what the host set; the host's buffer caps the rest.
    struct Length {
        const char* name;
        UCHAR op;
        ULONG transfer;
        ULONG bytes;
        ULONG expected;
    };
    for (const Length& l : {Length{"VERIFY(10)", 0x2F, 0, 16384, 0}, Length{"START STOP UNIT", 0x1B, 0, 1, 0},
                            Length{"SYNCHRONIZE CACHE", 0x35, 512, 0, 0}, Length{"READ(10)", 0x28, 4096, 4096, 4096},
                            Length{"UNMAP", 0x42, 24, 24, 24}}) {
        SCOPED_TRACE(l.name);
        SCSI_REQUEST_BLOCK srb{};
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.Cdb[0] = l.op;
        srb.DataTransferLength = l.transfer;
        QobIoReq io;
        io.init();
        io.byteCount = l.bytes;
        raidport::setSrbFromEngine(&srb, &io);
        EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(srb.DataTransferLength, l.expected);
    }
}

TEST_F(HostTest, AMembersMediumErrorReachesTheHostAsMediumErrorSense) {
    StorPortAdapter& a = boot({{"Stripe", 0, 1u << 12}});
    raidport::RaidTarget* t = target("Stripe");
    ASSERT_NE(t, nullptr);
    Members::failDetail = QobIoDetail::MediumError;
    Members::failCommand = QobIoCmd::Read;
    Reply r = scsi(a, t, cdb10(0x28, 0, 8), 4096);
    EXPECT_EQ(r.status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(r.key(), SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_EQ(r.asc(), 0x11);
    EXPECT_EQ(r.length, 0u);
    // The volume goes on serving once the member does.
    Members::failDetail = 0;
    EXPECT_EQ(scsi(a, t, cdb10(0x28, 0, 8), 4096).status, SRB_STATUS_SUCCESS);
}

}  // namespace

namespace {

using namespace hosttest;

// A host stop flushes the volume first; a flush a member fails must not let
// the stop pass as done: the host hears the failure, no member is stopped,
// nothing of the volume stopped, and its data is served as before. Once the
// members flush again the stop goes through, and a start brings it back.
TEST_F(HostTest, AStopWhoseFlushAMemberFailsFailsAndTheVolumeRunsOn) {
    StorPortAdapter& a = boot({{"Stripe", 0, 1u << 12}});
    raidport::RaidTarget* t = target("Stripe");
    RaidDev* v = volume("Stripe");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->ioPath, nullptr);
    ASSERT_NE(v->volume, nullptr);
    const std::vector<UCHAR> stop = {0x1B, 0, 0, 0, 0x00, 0};
    const std::vector<UCHAR> start = {0x1B, 0, 0, 0, 0x01, 0};
    std::vector<UCHAR> data(64 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 7 + 3);
    ASSERT_EQ(scsi(a, t, cdb10(0x2A, 16, 64), 0, data).status, SRB_STATUS_SUCCESS);
    Members::log.clear();

    // The volume's flush before a stop is the engine's flush command.
    Members::failDetail = QobIoDetail::MediumError;
    Members::failCommand = QobIoCmd::Flush;
    const Reply r = scsi(a, t, stop);
    bool flushed = false;
    for (const Members::Record& record : Members::log) {
        EXPECT_NE(record.command, QobIoCmd::StartStopUnit) << "no member was stopped";
        flushed = flushed || record.command == QobIoCmd::Flush;
    }
    EXPECT_TRUE(flushed) << "the stop flushed its members first";
    EXPECT_EQ(r.status & ~SRB_STATUS_AUTOSENSE_VALID, SRB_STATUS_ERROR);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(v->ioPath->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(v->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(v->volume->runtimeStarted, IoTargetRun::Started);
    Members::failDetail = 0;
    const Reply served = scsi(a, t, cdb10(0x28, 16, 64), static_cast<ULONG>(data.size()));
    EXPECT_EQ(served.status, SRB_STATUS_SUCCESS) << "the volume runs on";
    EXPECT_EQ(served.data, data);

    Members::reset();
    EXPECT_EQ(scsi(a, t, stop).status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(v->ioPath->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(v->volume->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(scsi(a, t, start).status, SRB_STATUS_SUCCESS);
    const Reply read = scsi(a, t, cdb10(0x28, 16, 64), static_cast<ULONG>(data.size()));
    EXPECT_EQ(read.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(read.data, data);
}

}  // namespace
