// Member-disk requests: what host::startDiskIo (the transport's, installed in
// the services table) sends to the child for each engine command, what it
// refuses, what ends at once, and that every path tells the engine once.
#include <cstring>
#include <memory>

#include "engine/RaidportDouble.h"
#include "nt/scsi.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "transport/HostIoRequest.h"
#include "transport_scan/ScanFixture.h"

namespace scantest {
namespace {

// What a request's completion left behind. The count tells "not ended", "ended once" and "ended
// twice" apart, and status stays {0, 0} when the completion never ran.
struct Ended {
    int count = 0;
    QobIoStatus status{0, 0};
};

// request() pushes this as the completion with the test's Ended as its context. It counts instead
// of setting a flag, so a second completion of the same request shows. The Ended usually sits on
// the test's stack, so the request has to be over before that scope ends.
void recordEnd(void* context, QobIoReq* io) {
    auto* ended = static_cast<Ended*>(context);
    ++ended->count;
    ended->status = io->ioStatus();
}

class MemberRequestTest : public ScanTest {
protected:
    // The order matters. The engine double is started and published before the services are
    // installed, and unit 0/0/0 has its store before the scan, because member is looked up from
    // what that scan found.
    void SetUp() override {
        ScanTest::SetUp();
        port = std::make_unique<enginetest::RaidportDouble>(m());
        ASSERT_FALSE(port->start());
        engineGlobals().raidQob = &port->qob();  // as createRaidQob leaves it
        services.startDiskIo = &transport::startDiskIo;
        host::installServices(&services);
        addUnit(0, 0, 0, "MEMBER");
        unitAt(0, 0, 0)->store = store.get();
        findAdapter();
        owner.engineObject = &port->qob();
        owner.passThrough = false;
        ASSERT_TRUE(scan());
        // Machine time counts in 100 ns units (the scripted child adds its delay100ns to now()),
        // so this gives the work left by the scan up to one simulated second.
        m().runUntilIdle(m().now() + 10'000'000);
        member = device(0, 0, 0);
        ASSERT_NE(member, nullptr);
        // 64 KiB is the largest transfer these tests ask for, 0x10000 bytes.
        buffer = static_cast<UCHAR*>(m().allocateBuffer(64 * 1024, 4096));
    }
    // The machine is drained first, so that work still under way finds the services table and the
    // buffer in place. The table is a member of this fixture, so the global pointer to it has to
    // be cleared before the fixture goes.
    void TearDown() override {
        m().runUntilIdle(m().now() + 10'000'000);
        host::installServices(nullptr);
        m().freeBuffer(buffer);
        ScanTest::TearDown();
    }
    // The global pointer refers to an object inside the port double, so it is cleared before the
    // double is destroyed.
    void releaseExtras() override {
        engineGlobals().raidQob = nullptr;
        port.reset();
    }

    // Builds a request whose one completion is recordEnd. The fixture owns it until the test
    // object goes away, so the raw pointer stays good after the request has ended and may still be
    // looked at.
    QobIoReq* request(UCHAR command, ULONG64 lba, ULONG bytes, Ended* ended) {
        requests.push_back(std::make_unique<QobIoReq>());
        QobIoReq* io = requests.back().get();
        io->init();
        io->command = command;
        io->lba = lba;
        io->byteCount = bytes;
        io->timeOut = 30;
        // Commands without a byte count (Synchronize, Reassign, Shutdown) still get a 512-byte
        // flat buffer, while byteCount stays 0.
        io->setFlatBuffer(buffer, bytes != 0 ? bytes : 512);
        io->pushCompletion(&recordEnd, ended);
        return io;
    }
    // Starts the request on the worker and lets everything settle.
    bool start(QobIoReq* io) {
        bool taken = false;
        // The lambda captures nothing, so the address of taken travels as the event's integer
        // argument. That address holds because the machine is run here, before taken leaves scope.
        // The null first argument stands for a disk without a device.
        port->queue().post(QobEvent{[](void* r, ULONG_PTR out) {
                                        *reinterpret_cast<bool*>(out) =
                                            host::startDiskIo(nullptr, static_cast<QobIoReq*>(r));
                                    },
                                    io, reinterpret_cast<ULONG_PTR>(&taken)});
        m().runUntilIdle(m().now() + 10'000'000);
        return taken;
    }
    // The same for this test's member: the device handle rides in the request's
    // first layer word on its way to the worker.
    bool startOnMember(QobIoReq* io) {
        // The lambda reads this word while forming the call's arguments, so the callee is free to
        // use the layer words for itself.
        io->layerWords[0] = reinterpret_cast<ULONG_PTR>(member);
        bool taken = false;
        port->queue().post(QobEvent{[](void* r, ULONG_PTR out) {
                                        auto* req = static_cast<QobIoReq*>(r);
                                        *reinterpret_cast<bool*>(out) =
                                            host::startDiskIo(reinterpret_cast<void*>(req->layerWords[0]), req);
                                    },
                                    io, reinterpret_cast<ULONG_PTR>(&taken)});
        m().runUntilIdle(m().now() + 10'000'000);
        return taken;
    }

    std::unique_ptr<enginetest::RaidportDouble> port;
    // 65536 sectors of 512 bytes, 32 MiB. The highest write to it, 0x80 blocks at LBA 0xEF00, ends
    // at 0xEF80 and so stays below 0x10000.
    std::unique_ptr<hbxhw::media::BlockStore> store =
        hbxhw::media::BlockStore::inRam(hbxhw::media::Geometry{512, 1u << 16});
    host::Services services{};
    TransportDevice* member = nullptr;
    UCHAR* buffer = nullptr;
    std::vector<std::unique_ptr<QobIoReq>> requests;
};

// Sends one command at a time and compares only the leading CDB bytes, so later bytes may change
// without failing the test. The hook returns nullopt, which leaves the answer to the child's
// normal service.
TEST_F(MemberRequestTest, EngineCommandsReachTheChildInTheirScsiForm) {
    struct Case {
        UCHAR command;
        ULONG64 lba;
        ULONG bytes;
        std::vector<UCHAR> cdb;  // leading bytes the child must see
    };
    // The CDBs count 512-byte blocks, most significant byte first: 4096 bytes are 8 blocks,
    // 0x10000 bytes are 0x80, and LBA 0xEF00 ends in the bytes EF 00. The empty prefix for
    // Shutdown checks only that exactly one command went out, not which one.
    const Case cases[] = {
        {QobIoCmd::Read, 8, 4096, {SCSIOP_READ, 0, 0, 0, 0, 8, 0, 0, 8}},
        {QobIoCmd::Write, 0xEF00, 0x10000, {SCSIOP_WRITE, 0, 0, 0, 0xEF, 0x00, 0, 0, 0x80}},
        {QobIoCmd::Synchronize, 0, 0, {SCSIOP_SYNCHRONIZE_CACHE}},
        {QobIoCmd::Reassign, 0x01020304, 0, {0x07, 0, 0, 0, 0, 0}},
        {QobIoCmd::Shutdown, 0, 0, {}},
    };
    std::vector<std::vector<UCHAR>> seen;
    script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        seen.emplace_back(srb->Cdb, srb->Cdb + srb->CdbLength);
        return std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.command));
        Ended ended;
        seen.clear();
        ASSERT_TRUE(startOnMember(request(c.command, c.lba, c.bytes, &ended)));
        ASSERT_EQ(seen.size(), 1u);
        // Fatal on purpose: the next line takes that many bytes from the captured CDB and would
        // run past its end if it were shorter.
        ASSERT_GE(seen[0].size(), c.cdb.size());
        EXPECT_EQ(std::vector<UCHAR>(seen[0].begin(), seen[0].begin() + c.cdb.size()), c.cdb);
        EXPECT_EQ(ended.count, 1);
        EXPECT_EQ(ended.status.status, kQobStatusSuccess);
    }
}

// 2^32 is the first LBA that does not fit the four LBA bytes of a 10-byte command. The data is
// written, wiped from the buffer and read back, so a match can only have come from the store.
TEST_F(MemberRequestTest, ALargeLbaGoesOutAsSixteenByteCommandsAndDataComesBack) {
    // A write of 0x10000 bytes at LBA 2^32 needs WRITE (16) with 128 blocks.
    std::unique_ptr<hbxhw::media::BlockStore> big =
        hbxhw::media::BlockStore::inRam(hbxhw::media::Geometry{512, (1ull << 32) + 1024});
    unitAt(0, 0, 0)->store = big.get();
    std::vector<SCSI_REQUEST_BLOCK> seen;
    script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        // The SRB is copied, because its fields are checked after the request has ended.
        seen.push_back(*srb);
        return std::nullopt;
    };
    // A pattern that differs from the zeros put in before the read: byte 0x1234 is 4660 * 7 =
    // 32620, whose low byte is 0x6C.
    for (ULONG i = 0; i < 0x10000; ++i) buffer[i] = static_cast<UCHAR>(i * 7);
    Ended wrote;
    ASSERT_TRUE(startOnMember(request(QobIoCmd::Write, 1ull << 32, 0x10000, &wrote)));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Cdb[0], SCSIOP_WRITE16);
    EXPECT_EQ(seen[0].CdbLength, 16);
    // A 16-byte command holds its LBA in bytes 2 to 9, so byte 5 carries bits 32 to 39. The block
    // count is in bytes 10 to 13, with its lowest byte at 13.
    EXPECT_EQ(seen[0].Cdb[5], 1) << "LBA bit 32";
    EXPECT_EQ(seen[0].Cdb[13], 128) << "blocks";
    EXPECT_EQ(wrote.status.status, kQobStatusSuccess);
    std::memset(buffer, 0, 0x10000);
    Ended read;
    ASSERT_TRUE(startOnMember(request(QobIoCmd::Read, 1ull << 32, 0x10000, &read)));
    EXPECT_EQ(read.status.status, kQobStatusSuccess);
    EXPECT_EQ(buffer[0x1234], static_cast<UCHAR>(0x1234 * 7));
    // The larger store ends with this scope while the unit lives on, so the unit gets the
    // fixture's store back.
    unitAt(0, 0, 0)->store = store.get();
}

// The four LBA bytes all differ, so any swap in the parameter list would show. The list is a
// four-byte header whose last byte gives the length, 4, followed by one four-byte LBA.
TEST_F(MemberRequestTest, AReassignNamesItsBlockMostSignificantByteFirst) {
    std::vector<UCHAR> list;
    script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (srb->Cdb[0] == 0x07) {
            const auto* d = static_cast<const UCHAR*>(srb->DataBuffer);
            // Copied inside the hook, while the SRB's data is still in place.
            list.assign(d, d + srb->DataTransferLength);
        }
        return std::nullopt;
    };
    Ended ended;
    ASSERT_TRUE(startOnMember(request(QobIoCmd::Reassign, 0x01020304, 0, &ended)));
    EXPECT_EQ(list, (std::vector<UCHAR>{0, 0, 0, 4, 0x01, 0x02, 0x03, 0x04}));
}

TEST_F(MemberRequestTest, RequestsThatNeedNoDeviceEndAtOnceAndResetsAreRefused) {
    struct Case {
        const char* what;
        UCHAR command;
        // The return value of startDiskIo. A refused request must not have its completion run, so
        // ended is 0 wherever this is false.
        bool taken;
        int ended;
        USHORT status;
        USHORT detail;
    };
    // An UNMAP list whose header counts no descriptor.
    std::memset(buffer, 0, 512);
    const Case cases[] = {
        {"empty trim list", QobIoCmd::TrimDescrpt, true, 1, kQobStatusSuccess, 0},
        {"SMART read without the exceptions page set", QobIoCmd::SmartRead, true, 1, kQobStatusSuccess, 0},
        {"LUN reset", QobIoCmd::LunReset, false, 0, 0, 0},
        {"device reset", QobIoCmd::DeviceReset, false, 0, 0, 0},
    };
    member->smartConfigured = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ended ended;
        // The scan has already filled the call log, so the check is against this baseline and not
        // against zero.
        const size_t before = script().calls.size();
        EXPECT_EQ(startOnMember(request(c.command, 0, 512, &ended)), c.taken);
        EXPECT_EQ(script().calls.size(), before) << "nothing reached the device";
        EXPECT_EQ(ended.count, c.ended);
        EXPECT_EQ(ended.status.status, c.status);
    }
}

// Two outcomes the caller must tell apart: without a usable device the request is taken and ended
// with an error, while a full queue returns false and leaves the completion alone.
TEST_F(MemberRequestTest, AGoneDeviceEndsItsRequestsAsNotPoweredAndAFullQueueRefuses) {
    // A disk whose device was taken away (null handle), and one being removed.
    Ended noDevice;
    ASSERT_TRUE(start(request(QobIoCmd::Read, 0, 4096, &noDevice)));
    EXPECT_EQ(noDevice.count, 1);
    EXPECT_EQ(noDevice.status.status, kQobStatusError);
    EXPECT_EQ(noDevice.status.detail, QobIoDetail::NotPowered);
    member->gone = 1;
    Ended gone;
    const size_t before = script().calls.size();
    ASSERT_TRUE(startOnMember(request(QobIoCmd::Write, 0, 4096, &gone)));
    EXPECT_EQ(script().calls.size(), before);
    EXPECT_EQ(gone.count, 1);
    EXPECT_EQ(gone.status.detail, QobIoDetail::NotPowered);
    // Cleared so that the refusal below can come only from the Full flag.
    member->gone = 0;

    member->setFlags(DeviceQueueFlag::Full);
    Ended full;
    EXPECT_FALSE(startOnMember(request(QobIoCmd::Read, 0, 4096, &full)));
    EXPECT_EQ(full.count, 0);
    member->clearFlags(DeviceQueueFlag::Full);
}

// A cache change reads the mode page and then writes it back. When the read fails there is nothing
// to write, so no MODE SELECT may follow and the engine's request must still end, with an error.
TEST_F(MemberRequestTest, AWriteCacheChangeWhoseModeSenseFailsStillEndsTheEngineRequest) {
    script().hook = [](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (srb->Cdb[0] == SCSIOP_MODE_SENSE) return SRB_STATUS_ERROR;
        return std::nullopt;
    };
    Ended ended;
    ASSERT_TRUE(startOnMember(request(QobIoCmd::WriteCacheOff, 0, 512, &ended)));
    EXPECT_EQ(ended.count, 1);
    EXPECT_EQ(ended.status.status, kQobStatusError);
    EXPECT_EQ(countCalls(SCSIOP_MODE_SELECT, 0, 0, 0), 0u);
}

TEST_F(MemberRequestTest, AWriteCacheChangeSelectsThePageWithTheNewBit) {
    std::vector<UCHAR> selected;
    script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        auto* d = static_cast<UCHAR*>(srb->DataBuffer);
        if (srb->Cdb[0] == SCSIOP_MODE_SENSE) {
            std::memset(d, 0, srb->DataTransferLength);
            d[0] = 27;
            d[3] = 8;  // one block descriptor: the page starts at byte 12
            // Page code 0x08 is the caching page. Its length of 0x12 does not count its own two
            // leading bytes, so the page runs from byte 12 up to byte 32, the transfer length set
            // below.
            d[12] = 0x08;
            d[13] = 0x12;
            d[14] = 0x04;  // WCE on
            // When the hook returns a status, the child's own service is skipped, so the hook has
            // to report the length that arrived.
            srb->DataTransferLength = 32;
            return SRB_STATUS_SUCCESS;
        }
        // 24 bytes cover the 4-byte header, the 8-byte block descriptor and the first 12 bytes of
        // the page, enough for the checks below.
        if (srb->Cdb[0] == SCSIOP_MODE_SELECT) selected.assign(d, d + 24);
        return std::nullopt;
    };
    Ended ended;
    ASSERT_TRUE(startOnMember(request(QobIoCmd::WriteCacheOff, 0, 512, &ended)));
    EXPECT_EQ(ended.count, 1);
    EXPECT_EQ(ended.status.status, kQobStatusSuccess);
    ASSERT_EQ(selected.size(), 24u);
    EXPECT_EQ(selected[3], 8);
    EXPECT_EQ(selected[12], 0x88) << "page code with PS set";
    EXPECT_EQ(selected[14] & 0x04, 0) << "WCE cleared";
}

// The device's MODE SENSE reply is read for what it says: another page, or a
// caching page too short to hold the WCE byte, is never written back with a
// bit changed in it; the engine hears the change failed.
TEST_F(MemberRequestTest, AWriteCacheChangeWritesNothingBackWhenTheReplyIsNotACachingPage) {
    struct Reply {
        UCHAR code;
        UCHAR length;
    };
    // 0x0A is the control page, a well-formed page of the wrong kind. The second reply has the
    // right code, but with length 0 it ends before its byte 2, where WCE sits.
    for (const Reply r : {Reply{0x0A, 0x0A}, Reply{0x08, 0x00}}) {
        // The hook stays installed after this round of the loop, so it holds its own copy of r.
        script().hook = [r](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
            if (srb->Cdb[0] != SCSIOP_MODE_SENSE) return std::nullopt;
            auto* d = static_cast<UCHAR*>(srb->DataBuffer);
            std::memset(d, 0, srb->DataTransferLength);
            d[0] = 27;
            d[3] = 8;
            d[12] = r.code;
            d[13] = r.length;
            // Set in both replies, so code that went by the offset alone would take it for WCE and
            // try to clear it.
            d[14] = 0x04;
            srb->DataTransferLength = 32;
            return SRB_STATUS_SUCCESS;
        };
        // Calls pile up over both rounds, so each round compares with its own starting count.
        const size_t selectsBefore = countCalls(SCSIOP_MODE_SELECT, 0, 0, 0);
        Ended ended;
        ASSERT_TRUE(startOnMember(request(QobIoCmd::WriteCacheOff, 0, 512, &ended)));
        EXPECT_EQ(ended.count, 1) << "page 0x" << std::hex << int(r.code);
        EXPECT_EQ(ended.status.status, kQobStatusError);
        EXPECT_EQ(countCalls(SCSIOP_MODE_SELECT, 0, 0, 0), selectsBefore);
    }
}

}  // namespace
}  // namespace scantest
