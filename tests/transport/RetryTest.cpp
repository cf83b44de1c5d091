// The status analysis after the child answered: which answers are retried,
// which retries count, which restamp the request's start, and what becomes
// of the queue's depth and the request's status.
#include "tests/transport/TransportFixture.h"

namespace transporttest {
namespace {

// Requests are built by hand in the state they have after an answer, and shouldRetry is called on
// them directly, without submitting them. The call does more than decide: it may take one off the
// retries left, restamp the start time, replace the status and lower the queue's depth, so each of
// these is checked after it. A table covers the answers that leave the depth alone, and a second
// test covers TASK SET FULL, whose result depends on what else is outstanding.
constexpr UCHAR AS = SRB_STATUS_AUTOSENSE_VALID;
constexpr UCHAR kTaskSetFull = 0x28;
// Marks a table row whose SRB status must come out as it went in, flag bits included.
constexpr UCHAR kNone = 0xFF;

struct RetryCase {
    const char* name;
    UCHAR srbStatus;
    UCHAR scsiStatus;
    UCHAR key, asc, ascq;
    // Limits how much of the sense data may be believed. The ASC is byte 12, so a length of 12
    // ends just before it and 04/01 must not be recognised; a length of 3 still covers the key in
    // byte 2, which is enough for a UNIT ATTENTION.
    UCHAR senseBytes;  // what the child said it filled
    ULONG retriesLeft;
    ULONG queueFlags;
    UCHAR cdb0;
    // Uncounted BUSY retries are bounded by time instead: at 29000 ms the request is retried with
    // no retries left, at 30000 ms it is refused even with 3.
    int64_t busySince;  // ms before now of the first submission (0: just now)
    bool retry;
    ULONG retriesAfter;
    // Goes together with a counted retry: in the table the start is stamped anew exactly where the
    // number of retries drops.
    bool restamped;
    UCHAR statusAfter;  // kNone: unchanged
};

// The rows fall into three groups: retries that cost one and need one left, such as ABORTED or
// 31/00; retries that are free, such as BUSY, UNIT ATTENTION or 04/01; and answers that are final.
// REQUEST SENSE (0x03) is the exception for BUSY: its retries are counted, and when none is left
// the status becomes a time-out.
const RetryCase kCases[] = {
    // name                                  srb              scsi  key   asc   ascq sense left flags   cdb  since retry left stamp status
    {"aborted, retries left",                SRB_STATUS_ABORTED, 0, 0, 0, 0, 0,          3, 0,      0x28, 0, true,  2, true,  kNone},
    {"aborted, none left",                   SRB_STATUS_ABORTED, 0, 0, 0, 0, 0,          0, 0,      0x28, 0, false, 0, false, kNone},
    {"aborted, queue in resume hold",        SRB_STATUS_ABORTED, 0, 0, 0, 0, 0,          3, 0x400,  0x28, 0, false, 3, false, kNone},
    {"aborted with frozen bit",              SRB_STATUS_ABORTED | SRB_STATUS_QUEUE_FROZEN, 0, 0, 0, 0, 0, 1, 0, 0x28, 0, true, 0, true, kNone},
    {"request sense failed",                 SRB_STATUS_REQUEST_SENSE_FAILED, 0, 0, 0, 0, 0, 1, 0,  0x28, 0, true,  0, true,  kNone},
    {"becoming ready 04/01, none left",      SRB_STATUS_ERROR | AS, 2, 0x02, 0x04, 0x01, 18, 0, 0, 0x28, 0, true,  0, false, kNone},
    {"becoming ready 04/09",                 SRB_STATUS_ERROR | AS, 2, 0x02, 0x04, 0x09, 18, 2, 0, 0x28, 0, true,  2, false, kNone},
    {"not ready 04/02 is not transient",     SRB_STATUS_ERROR | AS, 2, 0x02, 0x04, 0x02, 18, 3, 0, 0x28, 0, false, 3, false, kNone},
    {"check condition without autosense",    SRB_STATUS_ERROR,      2, 0x02, 0x04, 0x01, 18, 3, 0, 0x28, 0, false, 3, false, kNone},
    {"not ready 31/00 counts",               SRB_STATUS_ERROR | AS, 2, 0x02, 0x31, 0x00, 18, 1, 0, 0x28, 0, true,  0, true,  kNone},
    {"not ready 4C/00, none left",           SRB_STATUS_ERROR | AS, 2, 0x02, 0x4C, 0x00, 18, 0, 0, 0x28, 0, false, 0, false, kNone},
    {"not ready 3A/00 (no medium)",          SRB_STATUS_ERROR | AS, 2, 0x02, 0x3A, 0x00, 18, 3, 0, 0x28, 0, false, 3, false, kNone},
    {"unit attention, none left",            SRB_STATUS_ERROR | AS, 2, 0x06, 0x29, 0x00, 18, 0, 0, 0x28, 0, true,  0, false, kNone},
    {"aborted command counts",               SRB_STATUS_ERROR | AS, 2, 0x0B, 0x47, 0x00, 18, 2, 0, 0x28, 0, true,  1, true,  kNone},
    {"medium error",                         SRB_STATUS_ERROR | AS, 2, 0x03, 0x11, 0x00, 18, 3, 0, 0x28, 0, false, 3, false, kNone},
    {"sense shorter than the ASC",           SRB_STATUS_ERROR | AS, 2, 0x02, 0x04, 0x01, 12, 3, 0, 0x28, 0, false, 3, false, kNone},
    {"sense key only, unit attention",       SRB_STATUS_ERROR | AS, 2, 0x06, 0x29, 0x00, 3,  3, 0, 0x28, 0, true,  3, false, kNone},
    {"error with BUSY scsi status",          SRB_STATUS_ERROR, 0x08, 0, 0, 0, 0,          3, 0,      0x28, 0, false, 3, false, kNone},
    {"busy",                                 SRB_STATUS_BUSY, 0, 0, 0, 0, 0,              0, 0,      0x28, 0, true,  0, false, kNone},
    {"bus reset",                            SRB_STATUS_BUS_RESET, 0, 0, 0, 0, 0,         0, 0,      0x28, 0, true,  0, false, kNone},
    {"busy 29 s after the first submission", SRB_STATUS_BUSY, 0, 0, 0, 0, 0,              0, 0,      0x28, 29000, true, 0, false, kNone},
    {"busy 30 s after the first submission", SRB_STATUS_BUSY, 0, 0, 0, 0, 0,              3, 0,      0x28, 30000, false, 3, false, kNone},
    {"busy request sense, one left",         SRB_STATUS_BUSY, 0, 0, 0, 0, 0,              1, 0,      0x03, 0, true,  0, true,  kNone},
    {"busy request sense, none left",        SRB_STATUS_BUSY, 0, 0, 0, 0, 0,              0, 0,      0x03, 0, false, 0, false, SRB_STATUS_TIMEOUT},
    {"selection time-out",                   SRB_STATUS_SELECTION_TIMEOUT, 0, 0, 0, 0, 0, 3, 0,      0x28, 0, false, 3, false, kNone},
    {"invalid request",                      SRB_STATUS_INVALID_REQUEST, 0, 0, 0, 0, 0,   3, 0,      0x28, 0, false, 3, false, kNone},
    {"success",                              SRB_STATUS_SUCCESS, 0, 0, 0, 0, 0,           3, 0,      0x28, 0, false, 3, false, kNone},
};

class RetryTest : public TransportTest {};

TEST_F(RetryTest, EachAnswerIsRetriedCountedAndStampedAsTheTableSays) {
    findAdapter();
    TransportDevice* device = addDevice(0, 1, 0);
    // The largest value in the table is 30 s, so after 100 s each first submission still lies at a
    // time above 0.
    runMs(100 * 1000);  // a clock far from zero, so "since" can reach back
    for (const RetryCase& c : kCases) {
        SCOPED_TRACE(c.name);
        device->flags = c.queueFlags;
        Outcome outcome;
        TestRequest* r = request(device, &outcome, c.cdb0, c.retriesLeft);
        const int64_t now = getOsServices()->queryTime(nullptr);
        r->firstSubmitTime = now - c.busySince * kMs;
        if (r->firstSubmitTime == 0) r->firstSubmitTime = 1;
        // Set 7 ms back so that a new stamp can be told from the old one; with the present time a
        // restamp could leave the same value.
        r->startTime = now - 7 * kMs;
        r->srb.SrbStatus = c.srbStatus;
        r->srb.ScsiStatus = c.scsiStatus;
        // Fixed-format sense data: the key is in byte 2, the ASC in byte 12 and the ASCQ in byte
        // 13. The bytes are filled for every row, and the length set below says how many of them
        // count.
        r->senseBuffer[0] = 0x70;
        r->senseBuffer[2] = c.key;
        r->senseBuffer[12] = c.asc;
        r->senseBuffer[13] = c.ascq;
        r->srb.SenseInfoBufferLength = c.senseBytes;

        EXPECT_EQ(r->shouldRetry(), c.retry);
        EXPECT_EQ(r->retriesLeft, c.retriesAfter);
        EXPECT_EQ(r->startTime != now - 7 * kMs, c.restamped);
        EXPECT_EQ(r->srb.SrbStatus, c.statusAfter == kNone ? c.srbStatus : c.statusAfter);
        // No answer in the table may touch the depth.
        EXPECT_EQ(device->depth, kDeviceQueueDepth);
        // The request was never submitted, so no completion will end it; the test destroys it and
        // returns its block itself.
        r->~TestRequest();
        transport->releaseRequest(r);
    }
    device->flags = 0;
}

// TASK SET FULL: the device holds what is outstanding now, this request
// included; the depth never drops to 0 and is never raised by the answer.
TEST_F(RetryTest, TaskSetFullLowersTheDepthToWhatTheDeviceHolds) {
    struct Case {
        ULONG depthBefore;
        int othersOutstanding;
        // The smaller of the old depth and the others outstanding plus this request: 64 with 4
        // others gives 5, and 3 with 5 others stays 3, because 6 would be a rise.
        ULONG depthAfter;
    } cases[] = {{64, 4, 5}, {64, 0, 1}, {3, 5, 3}, {1, 0, 1}};
    findAdapter();
    scriptedchild::Unit& unit = scriptedchild::unit(0, 2, 0);
    unit.completion = scriptedchild::Completion::Never;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.othersOutstanding);
        TransportDevice* device = addDevice(0, 2, 0);
        // Makes room for all the others to start. In the third case the depth is 3 but 5 must be
        // outstanding, so it is 6 while they are submitted and goes back to 3 before the answer is
        // analysed.
        device->depth = c.othersOutstanding + 1 > static_cast<int>(c.depthBefore) ? c.othersOutstanding + 1 : c.depthBefore;
        std::vector<Outcome> others(c.othersOutstanding);
        for (Outcome& o : others) device->submit(request(device, &o));
        device->depth = c.depthBefore;
        Outcome outcome;
        TestRequest* r = request(device, &outcome, SCSIOP_READ, 0);
        r->srb.SrbStatus = SRB_STATUS_ERROR;
        r->srb.ScsiStatus = kTaskSetFull;
        // Set by hand, since this request did not go through submit. The depth still has to count
        // it as one the device holds.
        r->state = TransportRequestState::Analysing;
        EXPECT_TRUE(r->shouldRetry());
        EXPECT_EQ(device->depth, c.depthAfter);
        // The retry was granted with none left, so TASK SET FULL does not use the count at all.
        EXPECT_EQ(r->retriesLeft, 0u);
        r->~TestRequest();
        transport->releaseRequest(r);
        // The held ones end with the device.
        device->retired = 1;
        device->abandonOutstanding(SRB_STATUS_ABORTED);
        for (const Outcome& o : others) EXPECT_EQ(o.completions, 1);
        // These SRBs belong to requests that have just ended, so the child's list must not keep
        // them for the next case.
        scriptedchild::script().held.clear();
        // The slot is emptied before the device's memory goes back to its pool; the bus would
        // otherwise point at freed memory, and the next case adds a device at the same address.
        transport->busAt(0)->devices[2][0] = nullptr;
        device->DeviceQueue::~DeviceQueue();
        transport->devicePool->free(device);
    }
}

}  // namespace
}  // namespace transporttest
