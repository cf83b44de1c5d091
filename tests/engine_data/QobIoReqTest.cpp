/*
 * Exercises the life of a QobIoReq: pushing and popping its completion stack, turning a member SRB
 * result into a status and detail pair, and turning that pair back into SRB status and sense data
 * for the host. The stack tests share one request and one log through the fixture, which
 * initialises the request before each test. The two translation tests are table driven and build
 * their own request and SRB per row. The remaining tests cover host request set-up, command names,
 * trace handles, the packed status word, the inline SGL and the memory a waiter shares with its
 * request.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine_data/EngineChecks.h"
#include "nt/scsi.h"
#include "nt/srb.h"
#include "raid/engine/QobIoReq.h"

namespace {

using edata::EngineChecksTest;
using edata::traced;

// Records which completions ran, in order.
struct CompletionLog {
    std::vector<int> calls;
};

// Passed by address as the completion context, so an array of these has to outlive the last
// completeIo call that can reach it.
struct Layer {
    CompletionLog* log;
    int id;
    bool passUp;  // call completeIo again, as a layer handing the request on up does
};

// Logs its id before passing the request on, so a nested chain is recorded from the most recently
// pushed layer down to the first. With passUp set, completeIo is re-entered from inside the
// callback, which only works if the entry was already popped when the callback started.
void layerCompletion(void* context, QobIoReq* request) {
    auto* layer = static_cast<Layer*>(context);
    layer->log->calls.push_back(layer->id);
    if (layer->passUp) {
        request->completeIo();
    }
}

class QobIoReqTest : public EngineChecksTest {
protected:
    // Overriding SetUp hides the base version, so it has to be called explicitly; init() then
    // gives each test a request with an empty stack.
    void SetUp() override {
        EngineChecksTest::SetUp();
        request.init();
    }

    QobIoReq request;
    CompletionLog log;
};

TEST_F(QobIoReqTest, SixCompletionsPopInReverseOrder) {
    Layer layers[6];
    for (int i = 0; i < 6; ++i) {
        layers[i] = {&log, i, false};
        ASSERT_TRUE(request.pushCompletion(layerCompletion, &layers[i]));
    }
    EXPECT_EQ(request.completionDepth, 6u);
    // None of these layers passes the request on, so one call pops exactly one entry and six calls
    // are needed to drain the stack.
    for (int i = 0; i < 6; ++i) {
        request.completeIo();
    }
    EXPECT_EQ(log.calls, (std::vector<int>{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(request.completionDepth, 0u);
    EXPECT_FALSE(aborted());
}

// A seventh push must not vanish: the request fails, the check fires with or
// without conditional checks, and the six entries below stay intact so the
// caller can complete the request upwards.
TEST_F(QobIoReqTest, SeventhPushFailsTheRequestAndAsserts) {
    for (bool checks : {false, true}) {
        SCOPED_TRACE(checks ? "conditional checks on" : "conditional checks off");
        setConditionalChecks(checks);
        // The abort state and the trace lines outlive a pass of the loop. Without clearing both,
        // the second pass could satisfy its checks with what the first one left behind.
        clearAbort();
        edata::traceLines().clear();
        request.init();
        log.calls.clear();
        Layer layers[7];
        for (int i = 0; i < 6; ++i) {
            layers[i] = {&log, i, true};
            ASSERT_TRUE(request.pushCompletion(layerCompletion, &layers[i]));
        }
        layers[6] = {&log, 6, true};
        EXPECT_FALSE(request.pushCompletion(layerCompletion, &layers[6]));
        // Has to be tested before completeIo below: the last layer in the chain also passes the
        // request on, which reaches an empty stack and raises an abort of its own.
        EXPECT_TRUE(aborted());
        EXPECT_TRUE(traced("QobIoReq::pushCompletion: QobIoReq::pushCompletion invalid stack"));
        EXPECT_EQ(request.status, kQobStatusError);
        EXPECT_EQ(request.detail, QobIoDetail::Generic);
        EXPECT_EQ(request.completionDepth, 6u);

        // One call is enough, because layer 5 calls completeIo for layer 4 and so on down to layer
        // 0. Id 6 must not appear in the log, since its push was refused.
        request.completeIo();  // every layer passes the failure on up
        EXPECT_EQ(log.calls, (std::vector<int>{5, 4, 3, 2, 1, 0}));
    }
}

TEST_F(QobIoReqTest, CompleteOnAnEmptyStackCallsNothingAndAsserts) {
    // SetUp initialised the request without a final completion, so nothing is left to call. Unlike
    // the corrupt depth below, this is reported with conditional checks off as well.
    request.completeIo();
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(aborted());
    EXPECT_TRUE(traced("QobIoReq::completeIo: QobIoReq::completeIo invalid stack"));
}

TEST_F(QobIoReqTest, CorruptDepthCallsNothingAndIsReportedOnlyUnderConditionalChecks) {
    Layer layer{&log, 0, false};
    // One genuine entry is on the stack, so an empty log later means the depth was rejected and
    // not that there was nothing to call.
    request.pushCompletion(layerCompletion, &layer);
    // One more than the six entries the stack holds, so using it would read beyond the last entry.
    request.completionDepth = 7;
    request.completeIo();
    EXPECT_TRUE(log.calls.empty());
    EXPECT_FALSE(aborted());

    setConditionalChecks(true);
    request.completeIo();
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(aborted());
    // The bad depth is neither decremented nor repaired; a decrement would have turned 7 into 6,
    // which looks like a valid full stack.
    EXPECT_EQ(request.completionDepth, 7u);
}

// --- member SRB translation ---------------------------------------------------

struct SrbCase {
    const char* name;
    UCHAR function;
    UCHAR srbStatus;
    int senseKey;  // -1: no sense buffer
    // The length the SRB claims, which may be shorter than the 18-byte array behind it; the
    // translation has to go by this value.
    UCHAR senseLength;
    // Expected status and detail after the translation.
    USHORT status;
    USHORT detail;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of SrbCase.
// Without it a failing row is printed as raw bytes.
void PrintTo(const SrbCase& c, std::ostream* os) { *os << c.name; }

// The fixture base already is a GoogleTest test class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SetStatusFromSrbTest : public EngineChecksTest, public ::testing::WithParamInterface<SrbCase> {};

TEST_P(SetStatusFromSrbTest, Translates) {
    const SrbCase& c = GetParam();
    UCHAR sense[18] = {};
    SCSI_REQUEST_BLOCK srb{};
    srb.Function = c.function;
    srb.SrbStatus = c.srbStatus;
    // A negative key leaves the buffer pointer null and the length zero, as the SRB was
    // value-initialised. One row combines that with the autosense bit, so the bit alone must not
    // lead to a read of the buffer.
    if (c.senseKey >= 0) {
        sense[0] = 0x70;
        // The key occupies the low four bits of byte 2. The row with 0xF3 stores extra high bits
        // that must be masked away, giving key 3 and the same detail as the plain medium error.
        sense[2] = static_cast<UCHAR>(c.senseKey);
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = c.senseLength;
    }
    QobIoReq request;
    request.init();
    request.command = QobIoCmd::Read;
    // A value that no translation in the table produces, so a function that leaves the status
    // alone can be told from one that writes zero.
    request.setIoStatus(0x7777, 0x7777);
    QobIoReq::setStatusFromSrb(&srb, &request);
    EXPECT_EQ(request.status, c.status);
    EXPECT_EQ(request.detail, c.detail);
}

// For SCSI requests the flag bits of the SRB status are masked off first: 0x41 & 0x3F is 1, a
// success, and 0xC4 & 0x3F is 4, an error with autosense. For IO control the whole byte counts, so
// the same 0x41 is not 1 and gives detail 0x19. The sense key is used only if the autosense bit is
// set and the length covers byte 2: length 2 falls back to detail 3, length 3 yields detail 7.
const SrbCase kSrbCases[] = {
    {"ScsiSuccess", SRB_FUNCTION_EXECUTE_SCSI, 0x01, -1, 0, 0, 0},
    {"ScsiSuccessQueueFrozen", SRB_FUNCTION_EXECUTE_SCSI, 0x41, -1, 0, 0, 0},
    {"ScsiErrorMiscompare", SRB_FUNCTION_EXECUTE_SCSI, 0x84, 0x0E, 18, 5, 7},
    {"ScsiErrorMedium", SRB_FUNCTION_EXECUTE_SCSI, 0x84, 0x03, 18, 5, 7},
    {"ScsiErrorMediumWithFlags", SRB_FUNCTION_EXECUTE_SCSI, 0xC4, 0xF3, 18, 5, 7},
    {"ScsiErrorHardware", SRB_FUNCTION_EXECUTE_SCSI, 0x84, 0x04, 18, 5, 0x10},
    {"ScsiErrorIllegalRequest", SRB_FUNCTION_EXECUTE_SCSI, 0x84, 0x05, 18, 5, 3},
    {"ScsiErrorWithoutAutosense", SRB_FUNCTION_EXECUTE_SCSI, 0x04, 0x03, 18, 5, 3},
    {"ScsiErrorAutosenseNoBuffer", SRB_FUNCTION_EXECUTE_SCSI, 0x84, -1, 0, 5, 3},
    {"ScsiErrorSenseTooShortForKey", SRB_FUNCTION_EXECUTE_SCSI, 0x84, 0x03, 2, 5, 3},
    {"ScsiErrorSenseJustHoldsKey", SRB_FUNCTION_EXECUTE_SCSI, 0x84, 0x03, 3, 5, 7},
    {"ScsiTimeout", SRB_FUNCTION_EXECUTE_SCSI, 0x09, -1, 0, 5, 0x0E},
    {"ScsiSelectionTimeout", SRB_FUNCTION_EXECUTE_SCSI, 0x0A, -1, 0, 5, 4},
    {"ScsiParityError", SRB_FUNCTION_EXECUTE_SCSI, 0x0F, -1, 0, 5, 9},
    {"ScsiPending", SRB_FUNCTION_EXECUTE_SCSI, 0x00, -1, 0, 5, 3},
    {"ScsiBusy", SRB_FUNCTION_EXECUTE_SCSI, 0x05, -1, 0, 5, 3},
    {"ScsiNoDevice", SRB_FUNCTION_EXECUTE_SCSI, 0x08, -1, 0, 5, 3},
    {"IoctlSuccess", SRB_FUNCTION_IO_CONTROL, 0x01, -1, 0, 0, 0},
    {"IoctlError", SRB_FUNCTION_IO_CONTROL, 0x04, -1, 0, 5, 0x19},
    {"IoctlAborted", SRB_FUNCTION_IO_CONTROL, 0x02, -1, 0, 5, 0x1F},
    {"IoctlInvalidRequest", SRB_FUNCTION_IO_CONTROL, 0x06, -1, 0, 5, 0x1E},
    {"IoctlInvalidPath", SRB_FUNCTION_IO_CONTROL, 0x07, -1, 0, 5, 0x1B},
    {"IoctlNoDevice", SRB_FUNCTION_IO_CONTROL, 0x08, -1, 0, 5, 0x1A},
    {"IoctlInvalidLun", SRB_FUNCTION_IO_CONTROL, 0x20, -1, 0, 5, 0x1D},
    {"IoctlInvalidTarget", SRB_FUNCTION_IO_CONTROL, 0x21, -1, 0, 5, 0x1C},
    {"IoctlSuccessWithFlagIsWholeByte", SRB_FUNCTION_IO_CONTROL, 0x41, -1, 0, 5, 0x19},
    {"ShutdownSuccess", SRB_FUNCTION_SHUTDOWN, 0x01, -1, 0, 0, 0},
    {"ShutdownFailed", SRB_FUNCTION_SHUTDOWN, 0x04, -1, 0, 5, 0},
    {"FlushSuccess", SRB_FUNCTION_FLUSH, 0x01, -1, 0, 0, 0},
    {"FlushFailed", SRB_FUNCTION_FLUSH, 0x04, -1, 0, 5, 3},
    {"FlushTimedOut", SRB_FUNCTION_FLUSH, 0x09, -1, 0, 5, 3},
    {"ResetDeviceSuccess", SRB_FUNCTION_RESET_DEVICE, 0x01, -1, 0, 0, 0},
    {"ResetDeviceFailed", SRB_FUNCTION_RESET_DEVICE, 0x04, -1, 0, 5, 3},
    {"ResetLunSuccess", SRB_FUNCTION_RESET_LOGICAL_UNIT, 0x01, -1, 0, 0, 0},
    {"ResetLunFailed", SRB_FUNCTION_RESET_LOGICAL_UNIT, 0x02, -1, 0, 5, 3},
    {"OtherFunctionLeavesStatus", SRB_FUNCTION_POWER, 0x04, -1, 0, 0x7777, 0x7777},
};

// The row name becomes part of the test name, so it must be unique within the table and consist of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, SetStatusFromSrbTest, ::testing::ValuesIn(kSrbCases),
                         [](const ::testing::TestParamInfo<SrbCase>& info) { return std::string(info.param.name); });

TEST_F(QobIoReqTest, TransferredIsCopiedForDataAndManagementCommandsOnly) {
    struct Case {
        UCHAR command;
        bool copied;
    };
    const Case cases[] = {
        {QobIoCmd::MemberPassThrough, true}, {QobIoCmd::Read, true},           {QobIoCmd::Write, true},
        {QobIoCmd::WriteLong, true},         {QobIoCmd::ManagementRequest, true}, {QobIoCmd::StartStopUnit, false},
        {QobIoCmd::Synchronize, false},      {QobIoCmd::TrimDescrpt, false},   {QobIoCmd::SmartRead, false},
    };
    for (const Case& c : cases) {
        // Both outcomes are tried because the copy depends on the command and not on whether the
        // SRB succeeded.
        for (UCHAR srbStatus : {SRB_STATUS_SUCCESS, SRB_STATUS_ERROR}) {
            SCSI_REQUEST_BLOCK srb{};
            srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
            srb.SrbStatus = srbStatus;
            srb.DataTransferLength = 1536;
            request.init();
            request.command = c.command;
            // Differs from the SRB's 1536, so a count that was left alone shows up as 99.
            request.transferred = 99;
            QobIoReq::setStatusFromSrb(&srb, &request);
            EXPECT_EQ(request.transferred, c.copied ? 1536u : 99u)
                << "command " << int(c.command) << " SRB status " << int(srbStatus);
        }
    }
}

// --- host completion ---------------------------------------------------------

struct HostCase {
    const char* name;
    USHORT detail;
    UCHAR srbStatus;  // without the autosense bit
    // Whether sense data is expected; if false, the sense buffer must stay untouched and key, asc
    // and ascq are not looked at.
    bool sense;
    UCHAR key, asc, ascq;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostCompletionTest : public EngineChecksTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostCompletionTest, FailedRequestBecomesSrbStatusAndSense) {
    const HostCase& c = GetParam();
    // Larger than the 18 bytes offered through the SRB and filled with a marker, so a write past
    // the offered length is seen at index 18 instead of damaging the stack.
    UCHAR sense[32];
    std::memset(sense, 0xEE, sizeof(sense));
    SCSI_REQUEST_BLOCK srb{};
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.Cdb[0] = SCSIOP_READ;
    // Starts at the full transfer size, so the zero expected later proves that a failed request
    // reports no data as moved.
    srb.DataTransferLength = 65536;
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = 18;
    QobIoReq request;
    request.init();
    request.command = QobIoCmd::Read;
    request.byteCount = 65536;
    request.setIoStatus(kQobStatusError, c.detail);

    QobIoReq::setHostSrbResult(&srb, &request);
    EXPECT_EQ(srb.DataTransferLength, 0u);
    // The mask removes the flag bits, since autosense validity is checked separately below.
    EXPECT_EQ(srb.SrbStatus & 0x3F, c.srbStatus);
    if (c.sense) {
        EXPECT_EQ(srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID, SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(sense[0], 0x70);
        EXPECT_EQ(sense[2] & 0x0F, c.key);
        EXPECT_EQ(sense[12], c.asc);
        EXPECT_EQ(sense[13], c.ascq);
        EXPECT_EQ(sense[18], 0xEE);  // nothing beyond the 18 bytes the SRB offered
    } else {
        EXPECT_EQ(srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID, 0);
        EXPECT_EQ(sense[0], 0xEE);
    }
    // SRB_STATUS_INTERNAL_ERROR tells the port driver to take the NTSTATUS from InternalStatus, so
    // the two have to be set together. The cast is needed because NTSTATUS is signed and the field
    // is not.
    if (c.detail == QobIoDetail::OutOfResources) {
        EXPECT_EQ(srb.InternalStatus, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES));
    }
}

// Details 0x1A to 0x1F undo the IO control rows of the member table: a member's status 0x08
// becomes detail 0x1A there and SRB_STATUS_NO_DEVICE again here. Details 0x02 and 0x07 give
// identical sense, so the host cannot tell them apart. Details with no sense mapping of their own,
// such as 0x03 or 0x10, still deliver a sense buffer, with key, asc and ascq all zero.
const HostCase kHostCases[] = {
    {"MediumError", 0x07, SRB_STATUS_ERROR, true, 3, 0x11, 0},
    {"KnownBadBlockLooksLikeMediumError", 0x02, SRB_STATUS_ERROR, true, 3, 0x11, 0},
    {"TimeOut", 0x0E, SRB_STATUS_TIMEOUT, false, 0, 0, 0},
    {"OutOfResources", 0x0F, SRB_STATUS_INTERNAL_ERROR, false, 0, 0, 0},
    {"RaidDevBlocked", 0x11, SRB_STATUS_ERROR, true, 6, 0x2A, 9},
    {"NoDevice", 0x1A, SRB_STATUS_NO_DEVICE, false, 0, 0, 0},
    {"InvalidPath", 0x1B, SRB_STATUS_INVALID_PATH_ID, false, 0, 0, 0},
    {"InvalidTarget", 0x1C, SRB_STATUS_INVALID_TARGET_ID, false, 0, 0, 0},
    {"InvalidLun", 0x1D, SRB_STATUS_INVALID_LUN, false, 0, 0, 0},
    {"InvalidRequest", 0x1E, SRB_STATUS_INVALID_REQUEST, false, 0, 0, 0},
    {"Aborted", 0x1F, SRB_STATUS_ABORTED, false, 0, 0, 0},
    {"NotPowered", 0x20, SRB_STATUS_NOT_POWERED, false, 0, 0, 0},
    {"Generic", 0x03, SRB_STATUS_ERROR, true, 0, 0, 0},
    {"DeviceUnusable", 0x04, SRB_STATUS_ERROR, true, 0, 0, 0},
    {"LunReset", 0x0B, SRB_STATUS_ERROR, true, 0, 0, 0},
    {"HardwareError", 0x10, SRB_STATUS_ERROR, true, 0, 0, 0},
    {"NoDetail", 0x00, SRB_STATUS_ERROR, true, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, HostCompletionTest, ::testing::ValuesIn(kHostCases),
                         [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

TEST_F(QobIoReqTest, SuccessfulHostRequestReportsItsByteCount) {
    struct Case {
        UCHAR cdb;
        ULONG byteCount;
        ULONG transferred;
        ULONG dataTransferLength;
        // In each row this is the smaller of byteCount and dataTransferLength: 4096 against 65536
        // gives 4096, and 65536 against 123 gives 123. The transferred field plays no part.
        ULONG expected;
    };
    const Case cases[] = {
        {SCSIOP_WRITE, 8192, 4096, 8192, 8192},       // the request's byte count, not what it transferred
        {SCSIOP_READ, 4096, 4096, 65536, 4096},
        {SCSIOP_START_STOP_UNIT, 1, 0, 0, 0},        // the byte count is the START bit
        {SCSIOP_VERIFY, 65536, 0, 0, 0},
        {SCSIOP_VERIFY16, 65536, 0, 123, 123},
        {SCSIOP_READ, 65536, 65536, 4096, 4096},     // never more than the host's buffer
    };
    for (const Case& c : cases) {
        SCSI_REQUEST_BLOCK srb{};
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        // Preset to pending so that the success checked below must have been written by the call.
        // No setIoStatus is needed, as a freshly initialised request counts as successful.
        srb.SrbStatus = SRB_STATUS_PENDING;
        srb.Cdb[0] = c.cdb;
        srb.DataTransferLength = c.dataTransferLength;
        request.init();
        request.byteCount = c.byteCount;
        request.transferred = c.transferred;
        QobIoReq::setHostSrbResult(&srb, &request);
        EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(srb.DataTransferLength, c.expected) << "CDB " << int(c.cdb);
    }
}

// A synchronize that failed carries no detail (a flush answers with its
// status alone); the host is still told it was a write that failed, while
// other requests without a detail keep saying nothing more.
TEST_F(QobIoReqTest, AFailedSynchronizeIsAWriteErrorOnTheMedium) {
    // The second and third rows each change one thing from the first, the detail or the command,
    // to show that both conditions are required for the write error.
    const struct {
        UCHAR command;
        USHORT detail;
        UCHAR key, asc;
    } cases[] = {
        {QobIoCmd::Synchronize, QobIoDetail::None, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_WRITE_ERROR},
        {QobIoCmd::Synchronize, QobIoDetail::LunReset, SCSI_SENSE_NO_SENSE, 0},
        {QobIoCmd::Write, QobIoDetail::None, SCSI_SENSE_NO_SENSE, 0},
    };
    for (const auto& c : cases) {
        UCHAR sense[18] = {};
        SCSI_REQUEST_BLOCK srb{};
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.Cdb[0] = SCSIOP_SYNCHRONIZE_CACHE;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof(sense);
        request.init();
        request.command = c.command;
        request.setIoStatus(kQobStatusError, c.detail);
        QobIoReq::setHostSrbResult(&srb, &request);
        // Compares the whole byte, so no flag other than autosense may be set.
        EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID) << int(c.command) << " " << c.detail;
        EXPECT_EQ(srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(sense[2] & 0x0F, c.key) << int(c.command) << " " << c.detail;
        EXPECT_EQ(sense[12], c.asc) << int(c.command) << " " << c.detail;
    }
}

TEST_F(QobIoReqTest, SenseIsCutToTheHostsBufferOrLeftOutWithoutOne) {
    UCHAR sense[16];
    std::memset(sense, 0xEE, sizeof(sense));
    SCSI_REQUEST_BLOCK srb{};
    srb.SenseInfoBuffer = sense;
    // Only half of the real array is offered. Byte 2 with the sense key still fits, while byte 8
    // is the first that must keep its marker.
    srb.SenseInfoBufferLength = 8;
    request.setIoStatus(kQobStatusError, QobIoDetail::MediumError);
    QobIoReq::setHostSrbResult(&srb, &request);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(sense[2], SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_EQ(sense[8], 0xEE);
    EXPECT_EQ(srb.SenseInfoBufferLength, 8);

    SCSI_REQUEST_BLOCK bare{};
    // The same failed request is reported a second time. Without a buffer the autosense bit must
    // stay clear, because it would announce sense data that does not exist.
    QobIoReq::setHostSrbResult(&bare, &request);
    EXPECT_EQ(bare.SrbStatus, SRB_STATUS_ERROR);
}

// --- building, names, numbering, buffers ---------------------------------------

TEST_F(QobIoReqTest, HostTimeOutIsClampedNotTruncated) {
    // The rows 256 and 300 tell clamping from truncation: cut to one byte they would become 0 and
    // 44. Zero passes through as zero.
    const std::pair<ULONG, UCHAR> cases[] = {{0, 0}, {30, 30}, {255, 255}, {256, 255}, {300, 255}, {0x1FF, 255},
                                              {0xFFFFFFFF, 255}};
    // Only its address is compared. The request is never completed in this test, so
    // layerCompletion does not get to treat this int as a Layer.
    int context = 0;
    for (const auto& [seconds, expected] : cases) {
        SCSI_REQUEST_BLOCK srb{};
        srb.TimeOutValue = seconds;
        // The request is reused without init() between rows, so this call has to set each checked
        // field itself.
        request.initHostRequest(&srb, QobIoCmd::Read, 0x1234, 4096, QobIoFlag::Verify, layerCompletion, &context);
        EXPECT_EQ(request.timeOut, expected) << seconds;
        EXPECT_EQ(request.originTag, QobIoOrigin::Host);
        EXPECT_EQ(request.hostRequest, &srb);
        EXPECT_EQ(request.requestFlags, QobIoFlag::Verify);
        // The host's completion is kept apart from the stack, which leaves all six entries free
        // for the layers.
        EXPECT_EQ(request.completionDepth, 0u);
        EXPECT_EQ(request.finalContext, &context);
    }
}

TEST(QobIoReqNames, CommandNames) {
    // Codes without a name yield the text "unknown" and not a null pointer, so the result can go
    // straight into a trace line.
    const std::pair<UCHAR, const char*> cases[] = {
        {0x07, "Reassign"}, {0x1B, "StartStopUnit"}, {0x28, "Read"},       {0x2A, "Write"},
        {0x3F, "WriteLong"}, {0x42, "Trim"},         {0x44, "TrimDescrpt"}, {0xF1, "Flush"},
        {0xF2, "unknown"},  {0x01, "unknown"},       {0xB0, "unknown"},     {0x00, "unknown"},
    };
    for (const auto& [command, name] : cases) {
        EXPECT_STREQ(QobIoReq::cmdName(command), name) << int(command);
    }
}

TEST(QobIoReqNumbering, TraceHandlesWrapBeforeAllOnes) {
    // The counter is static and shared by the whole process, so the test cannot assume where it
    // stands.
    QobIoReq::resetTraceHandles();
    EXPECT_EQ(QobIoReq::nextTraceHandle(), 0u);
    EXPECT_EQ(QobIoReq::nextTraceHandle(), 1u);
    QobIoReq::resetTraceHandles(0xFFFFFFFD);
    EXPECT_EQ(QobIoReq::nextTraceHandle(), 0xFFFFFFFDu);
    EXPECT_EQ(QobIoReq::nextTraceHandle(), 0xFFFFFFFEu);
    // 0xFFFFFFFF is skipped: the handle after 0xFFFFFFFE is 0, so all ones is never handed out.
    EXPECT_EQ(QobIoReq::nextTraceHandle(), 0u);
    // Puts the shared counter back to its start, so later tests do not begin near the wrap.
    QobIoReq::resetTraceHandles();
}

TEST(QobIoReqStatus, StatusIsTheLowHalfOfTheWord) {
    const QobIoStatus s{kQobStatusError, QobIoDetail::RaidDevBlocked};
    // The detail fills the upper 16 bits: 0x11 << 16 | 5 gives 0x00110005.
    EXPECT_EQ(s.word(), 0x00110005u);
    const QobIoStatus back = QobIoStatus::fromWord(0x00110005u);
    EXPECT_EQ(back.status, 5);
    EXPECT_EQ(back.detail, 0x11);
}

TEST_F(QobIoReqTest, SmartReadCarriesABufferThePortLayerCanFill) {
    alignas(8) UCHAR buffer[kSmartReadBufferBytes];
    EXPECT_EQ(request.smartReadBuffer(), nullptr);  // no SGL at all

    request.setFlatBuffer(buffer, kSmartReadBufferBytes);
    // The list lives inside the request, so the request must stay at its address for as long as
    // the SGL is in use.
    EXPECT_EQ(request.sgl, &request.inlineSgl);
    // Counted in 32-bit words: a single element of 16 bytes.
    EXPECT_EQ(request.sglLength, 4u);
    EXPECT_EQ(request.inlineSgl.flags, kSglLast);
    EXPECT_EQ(request.smartReadBuffer(), buffer);
    EXPECT_GE(kSmartReadBufferBytes, kSmartSenseBytes);

    request.setFlatBuffer(buffer, kSmartSenseBytes);  // too small for the read
    EXPECT_EQ(request.smartReadBuffer(), nullptr);
}

TEST_F(QobIoReqTest, WaiterSharesTheLastLayerWordsAndTheQueueLink) {
    // The waiter is a view onto the request's own memory and no separate object. Using it
    // overwrites layerWords[4] and queueLink, so neither may hold a live value at that time.
    QueuedQobEvent* waiter = request.waiter();
    waiter->event.argument2 = 0x55;
    waiter->next = reinterpret_cast<QueuedQobEvent*>(&request);
    EXPECT_EQ(request.layerWords[4], 0x55u);
    EXPECT_EQ(request.queueLink, &request);
}

}  // namespace
