// host::readPartitionExtent over the real transport: the engine's worker
// waits for one READ of the disk's first 34 sectors, the partition table in
// them decides the answer, and a disk that cannot be read is never taken for
// an empty one. The exposing unit is kept powered for the read.
#include <cstring>
#include <span>

#include "nt/scsi.h"
#include "raidport/HostServices.h"
#include "transport/HostIoRequest.h"
#include "transport/HostSyncRequest.h"
#include "transport_host/HostFixture.h"
#include "transport_host/PartitionImages.h"

namespace hosttest {
namespace {

struct Answer {
    ULONG result = 0xDEAD;
    ULONG64 highest = ~0ull;
    UCHAR kind = 0xFF;
    LONG count = -1;
};

class SyncReadTest : public HostTest {
protected:
    // The unit and its store are set up before findDevices(), so discovery finds the disk with its
    // final capacity. The script is given a plain pointer; the fixture's store member keeps the
    // ownership.
    void SetUp() override {
        HostTest::SetUp();
        scantest::ChildUnit& unit = scantest::addUnit(0, 1, 0, "MEMBER1");
        unit.blocks = store->capacity();
        unit.store = store.get();
        findDevices();
        member = device(0, 1, 0);
        ASSERT_NE(member, nullptr);
    }

    // The head has to be a whole number of 512-byte sectors, as the division drops a remainder:
    // 17408 bytes give 34.
    void writeHead(const std::vector<UCHAR>& head) {
        ASSERT_EQ(store->write(0, static_cast<uint32_t>(head.size() / 512), std::span<const UCHAR>(head)).status,
                  hbxhw::media::Status::Ok);
    }

    Answer readExtent(void* handle) {
        Answer a;
        onWorker([&] {
            a.result = raidport::readPartitionExtent(raidport::deviceHeadReaderFor(&transport::startDiskIo),
                                                     &a.highest, handle, &a.kind, &a.count);
        });
        return a;
    }

    // Counts what reached the child, not what was asked for, so 0 proves that a refused read was
    // never sent.
    size_t headReads() const {
        size_t n = 0;
        for (const scantest::ChildCall& c : scantest::script().calls) {
            if (c.function == SRB_FUNCTION_EXECUTE_SCSI && c.cdb0 == SCSIOP_READ && c.target == 1) ++n;
        }
        return n;
    }

    // The store has 1 << 20 sectors of 512 bytes. The dynamic disk case expects this same figure
    // as its extent, so the two change together.
    std::unique_ptr<hbxhw::media::BlockStore> store =
        hbxhw::media::BlockStore::inRam(hbxhw::media::Geometry{512, 1u << 20});
    TransportDevice* member = nullptr;
};

TEST_F(SyncReadTest, TheGptOfAMemberGivesItsExtentAndPartitions) {
    // The pairs hold first and last sector, and the extent ends 35 past the highest last one: 5000
    // + 35 = 5035. The tests with the single pair {34, 1000} expect 1035 by the same sum.
    writeHead(gptDisk({{34, 1000}, {2048, 5000}}));
    // Copies, because the request block need not outlive the read it was sent for.
    std::vector<SCSI_REQUEST_BLOCK> reads;
    scantest::script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (srb->Cdb[0] == SCSIOP_READ) reads.push_back(*srb);
        return std::nullopt;
    };
    const Answer a = readExtent(member);
    EXPECT_EQ(a.result, raidport::kPartitionTableRead);
    EXPECT_EQ(a.kind, raidport::kPartitionKindGpt);
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a.highest, 5035u);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].CdbLength, 10);
    // In READ(10) bytes 2 to 5 carry the sector address and bytes 7 and 8 the sector count, high
    // byte first. The OR is 0 only if all four address bytes are.
    EXPECT_EQ(reads[0].Cdb[2] | reads[0].Cdb[3] | reads[0].Cdb[4] | reads[0].Cdb[5], 0) << "from LBA 0";
    EXPECT_EQ(reads[0].Cdb[7] << 8 | reads[0].Cdb[8], 34) << "34 sectors";
    EXPECT_EQ(reads[0].DataTransferLength, 17408u);
    EXPECT_EQ(reads[0].SrbFlags & SRB_FLAGS_DATA_IN, SRB_FLAGS_DATA_IN);
    EXPECT_EQ(reads[0].TimeOutValue, 60u);
}

TEST_F(SyncReadTest, AFailedReadIsToldApartFromAnEmptyDiskAndFromADynamicOne) {
    struct Case {
        const char* what;
        std::vector<UCHAR> head;
        bool readFails;
        ULONG result;
        ULONG64 highest;
        UCHAR kind;
    };
    // An MBR entry is type, start and length, so the extent is 2048 + 4096 = 6144. A dynamic disk
    // counts as used to its end. The last row has the same image as the MBR row: the failed read
    // alone makes its answer differ.
    const Case cases[] = {
        {"blank disk", std::vector<UCHAR>(kHeadBytes, 0), false, raidport::kPartitionTableRead, 0,
         raidport::kPartitionKindNone},
        {"MBR disk", mbrDisk({{0x07, 2048, 4096}}), false, raidport::kPartitionTableRead, 6144,
         raidport::kPartitionKindMbr},
        {"dynamic disk", mbrDisk({{0x42, 63, 4096}}), false, raidport::kDynamicDisk, 1u << 20,
         raidport::kPartitionKindNone},
        {"MBR disk whose read fails", mbrDisk({{0x07, 2048, 4096}}), true, raidport::kPartitionTableUnread, 0,
         raidport::kPartitionKindNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeHead(c.head);
        scantest::script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
            if (!c.readFails || srb->Cdb[0] != SCSIOP_READ) return std::nullopt;
            srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            auto* sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
            std::memset(sense, 0, 18);
            // Fixed-format sense data: the response code in byte 0, the sense key in byte 2 and
            // the code for an unrecovered read in byte 12. Byte 7 gives the length that follows
            // it, so 8 + 10 makes the 18 bytes cleared above.
            sense[0] = 0x70;
            sense[2] = SCSI_SENSE_MEDIUM_ERROR;
            sense[7] = 10;
            sense[12] = 0x11;
            return SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
        };
        const Answer a = readExtent(member);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.highest, c.highest);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.count, 0);
    }
}

TEST_F(SyncReadTest, ADeviceThatCannotBeReadHereReportsNothingRead) {
    writeHead(gptDisk({{34, 1000}}));
    struct Case {
        const char* what;
        raidport::DeviceHeadReader reader;
        void* handle;
    };
    // Each row breaks one condition: a start routine that is not the transport's, or a null device
    // handle.
    const Case cases[] = {
        {"member requests not carried by the transport", raidport::deviceHeadReaderFor(nullptr), member},
        {"no device", raidport::deviceHeadReaderFor(&transport::startDiskIo), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a;
        onWorker([&] { a.result = raidport::readPartitionExtent(c.reader, &a.highest, c.handle, &a.kind, &a.count); });
        EXPECT_EQ(a.result, raidport::kPartitionTableUnread);
        EXPECT_EQ(a.highest, 0u);
        EXPECT_EQ(a.kind, raidport::kPartitionKindNone);
    }
    EXPECT_EQ(headReads(), 0u);
    // Above PASSIVE_LEVEL the worker's wait is not allowed: nothing is sent.
    transport::SyncReadView view{};
    KIRQL old = 0;
    onWorker([&] {
        // The EXPECT lets the lambda go on to KeLowerIrql even when it fails; leaving early would
        // hand the worker back at DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(transport::readDeviceHead(member, &view), transport::SyncReadResult::NotSent);
        KeLowerIrql(old);
    });
    EXPECT_EQ(view.block, nullptr);
    EXPECT_EQ(headReads(), 0u);
}

TEST_F(SyncReadTest, TheExposingUnitHoldsAPowerReferenceForTheReadOnly) {
    writeHead(gptDisk({{34, 1000}}));
    // The exposing unit, 0/7/0, differs from the disk's own 0/1/0, so the calls show that the
    // reference is taken on the unit and not on the disk.
    const ULONG unit = UnitAddressKey::make(0, 7, 0).value();
    struct Case {
        const char* what;
        bool exposed;
        ULONG answer;
        std::vector<bool> calls;  // activate (true) / idle (false), in order
    };
    // BUSY still counts as a reference taken, so it is given back; after INVALID_PARAMETER there
    // is none to return. The read goes ahead in each row, even without a reference.
    const Case cases[] = {
        {"exposed unit", true, STOR_STATUS_SUCCESS, {true, false}},
        {"exposed unit answering BUSY", true, STOR_STATUS_BUSY, {true, false}},
        {"exposed unit refusing the reference", true, STOR_STATUS_INVALID_PARAMETER, {true}},
        {"device no unit exposes", false, STOR_STATUS_SUCCESS, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        owner.exposedAt.clear();
        if (c.exposed) owner.exposedAt.push_back({UnitAddressKey::make(0, 1, 0).value(), unit});
        owner.powerAnswer = c.answer;
        owner.powerCalls.clear();
        const Answer a = readExtent(member);
        EXPECT_EQ(a.result, raidport::kPartitionTableRead);
        EXPECT_EQ(a.highest, 1035u);
        std::vector<bool> seen;
        for (const Owner::PowerCall& call : owner.powerCalls) {
            EXPECT_EQ(call.unit, unit);
            seen.push_back(call.activate);
        }
        EXPECT_EQ(seen, c.calls);
    }
}

TEST_F(SyncReadTest, AChildThatNeverAnswersEndsInAFailedReadAndTheWorkerGoesOn) {
    writeHead(gptDisk({{34, 1000}}));
    // The watchdog is what ends a request the child never answers; without it the worker would
    // wait on.
    transport_->startWatchdog(kWatchdogPeriodMs);
    scantest::script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        // Held: the script keeps it among the requests never answered.
        if (srb->Cdb[0] == SCSIOP_READ) return UCHAR{SRB_STATUS_PENDING};
        return std::nullopt;
    };
    Answer a;
    // The 400 simulated seconds leave ample room past the read's own 60-second time-out; a false
    // result would mean the worker was still waiting.
    ASSERT_TRUE(onWorker(
        [&] {
            a.result = raidport::readPartitionExtent(raidport::deviceHeadReaderFor(&transport::startDiskIo),
                                                     &a.highest, member, &a.kind, &a.count);
        },
        400 * 10'000'000ll));
    EXPECT_EQ(a.result, raidport::kPartitionTableUnread);
    EXPECT_EQ(a.highest, 0u);
    EXPECT_EQ(a.kind, raidport::kPartitionKindNone);
    // A late answer lands in the read's own block, which goes back then.
    ASSERT_EQ(scantest::script().never.size(), 1u) << "the read was held at the child";
    scantest::script().hook = nullptr;
    for (SCSI_REQUEST_BLOCK* srb : scantest::script().never) scantest::completeHeld(srb, SRB_STATUS_SUCCESS);
    scantest::script().never.clear();
}

}  // namespace
}  // namespace hosttest
