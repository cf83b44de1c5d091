// The engine's member commands as the member disk receives them, through
// host::startDiskIo, the transport's request and the device queue to the
// scripted child: the CDB of each command, the block ranges of trims and
// reassignments, and the data of requests described by lists of 4 KiB pages.
#include <cstring>
#include <span>

#include "nt/scsi.h"
#include "platform/DriverGlobals.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/Sgl.h"
#include "transport/HostIoRequest.h"
#include "transport/TransportRequest.h"
#include "transport_host/HostFixture.h"

namespace hosttest {
namespace {

// Sends engine requests to one member disk and compares what the scripted child receives with what
// the engine asked for. The fixture puts a unit backed by a RAM store at path 0, target 1, LUN 0,
// and hooks the child so that each SRB is copied into seen before it is carried out. A test builds
// a request with request(), may change its flags, host request or page list, and passes it to
// start(), which runs the machine until idle; only then are seen and the Ended record checked. Two
// tests put their own hook in place of the fixture's, one of them chaining to it.
struct Ended {
    int count = 0;
    // Holds 0xFFFF in both halves until recordEnd copies the request's status over it.
    QobIoStatus status{0xFFFF, 0xFFFF};
};

// The context is the caller's Ended, which has to outlive the request. Ends are counted rather
// than flagged, so a request completed twice shows as 2.
void recordEnd(void* context, QobIoReq* io) {
    auto* ended = static_cast<Ended*>(context);
    ++ended->count;
    ended->status = io->ioStatus();
}

// What the child received: the SRB and the bytes it would write.
struct Seen {
    // A copy by value; the pointers inside still lead to memory that is reused after the request
    // ends, which is why the data is copied separately.
    SCSI_REQUEST_BLOCK srb;
    // Empty for requests that send no data, and at most the first 4096 bytes for those that do.
    std::vector<UCHAR> out;
};

// Reads n bytes, at most 8, with the most significant first: 02 80 gives 0x280.
uint64_t be(const UCHAR* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
// Fills from the last byte backwards and drops whatever does not fit in n bytes: 640 in two bytes
// becomes 02 80.
void putBe(UCHAR* p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<UCHAR>(v);
}

class MemberCommandTest : public HostTest {
protected:
    // The order matters: the unit needs its capacity and store before findDevices looks for it,
    // and device() can only return what was found.
    void SetUp() override {
        HostTest::SetUp();
        scantest::ChildUnit& unit = scantest::addUnit(0, 1, 0, "MEMBER1");
        unit.blocks = store->capacity();
        unit.store = store.get();
        findDevices();
        member = device(0, 1, 0);
        ASSERT_NE(member, nullptr);
        // The page-list tests take pages as multiples of 4096 from this address, so the buffer
        // itself has to begin on a page boundary.
        buffer = static_cast<UCHAR*>(m().allocateBuffer(kBufferBytes, 4096));
        std::memset(buffer, 0, kBufferBytes);
        scantest::script().hook = [this](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
            Seen s{*srb, {}};
            if ((srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0 && srb->DataBuffer != nullptr) {
                const auto* d = static_cast<const UCHAR*>(srb->DataBuffer);
                // Copying stops at 4096 bytes so that the 64 KiB writes stay cheap; the longest
                // list compared in full, 40 trim descriptors, is 648 bytes.
                s.out.assign(d, d + std::min<ULONG>(srb->DataTransferLength, 4096));
            }
            seen.push_back(s);
            // No status of its own: the script goes on to handle the request as usual, so
            // recording does not change the outcome.
            return std::nullopt;
        };
    }
    void TearDown() override {
        // The hook captures this fixture, so it is dropped before the fixture's members go away.
        scantest::script().hook = nullptr;
        m().freeBuffer(buffer);
        HostTest::TearDown();
    }

    // The fixture owns the request until the test ends. Each one is allocated separately, so the
    // returned pointer stays good when the vector grows. With a byte count of 0 the flat buffer is
    // still described as 512 bytes, while byteCount itself stays 0.
    QobIoReq* request(UCHAR command, ULONG64 lba, ULONG bytes) {
        requests.push_back(std::make_unique<QobIoReq>());
        QobIoReq* io = requests.back().get();
        io->init();
        io->command = command;
        io->lba = lba;
        io->byteCount = bytes;
        io->timeOut = 30;
        io->setFlatBuffer(buffer, bytes != 0 ? bytes : 512);
        return io;
    }
    // Starts it on the worker; true when taken. Its end is counted in `ended`.
    bool start(QobIoReq* io, Ended* ended) {
        // Empties the completion stack first, so a request that has already run can be started
        // again with a single completion on it, as the trim test does.
        io->completionDepth = 0;
        io->pushCompletion(&recordEnd, ended);
        bool taken = false;
        // The result is written through a reference to a local, and the machine is then run for up
        // to 10'000'000 clock units so that a request that was taken can also end before this
        // returns.
        onWorker([&] { taken = host::startDiskIo(member, io); });
        m().runUntilIdle(m().now() + 10'000'000);
        return taken;
    }

    static constexpr size_t kBufferBytes = 64 * 1024;
    // The capacity reaches 4096 blocks past 2^32, so the cases that need 64-bit block addresses
    // lie on the disk: the write at 2^32 covers 0x10000 / 512 = 128 blocks.
    std::unique_ptr<hbxhw::media::BlockStore> store =
        hbxhw::media::BlockStore::inRam(hbxhw::media::Geometry{512, (1ull << 32) + 4096});
    TransportDevice* member = nullptr;
    UCHAR* buffer = nullptr;
    std::vector<std::unique_ptr<QobIoReq>> requests;
    // Grows with each SRB that reaches the recording hook; a test that starts several requests
    // clears it before each one whose count it checks.
    std::vector<Seen> seen;
};

// Runs one request per row and expects exactly one SRB for it. The rows on both sides of 2^32 show
// where the 10-byte CDB gives way to the 16-byte one, and where the reassign list goes from 4-byte
// to 8-byte block addresses.
TEST_F(MemberCommandTest, EachEngineCommandReachesTheMemberAsItsScsiCommand) {
    struct Case {
        const char* what;
        UCHAR command;
        ULONG64 lba;
        ULONG bytes;
        USHORT requestFlags;
        UCHAR function;
        std::vector<UCHAR> cdb;  // the whole CDB
        // The SRB's data length, which can differ from the request's: a verify covers 1024 bytes
        // of the disk but transfers 0, and a reassign with no bytes of its own sends an 8 or 12
        // byte list.
        ULONG transfer;
        std::vector<UCHAR> out;  // leading bytes of the data sent, when any
    };
    // Counts in the CDBs are blocks of 512 bytes: 4096 bytes are 8 blocks, in bytes 7-8 of
    // READ(10), and 0x10000 bytes are 128 blocks, in bytes 10-13 of WRITE(16). The reassign data
    // is a 4-byte header holding the length of what follows, 4 or 8, and then one block address.
    // Shutdown is told by the SRB function alone, so its CDB is empty.
    const Case cases[] = {
        {"read below 2^32", QobIoCmd::Read, 8, 4096, 0, SRB_FUNCTION_EXECUTE_SCSI,
         {SCSIOP_READ, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096, {}},
        {"write of 0x10000 bytes at 2^32", QobIoCmd::Write, 1ull << 32, 0x10000, 0, SRB_FUNCTION_EXECUTE_SCSI,
         {SCSIOP_WRITE16, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0}, 0x10000, {}},
        {"read with the verify flag", QobIoCmd::Read, 0x1234, 1024, QobIoFlag::Verify, SRB_FUNCTION_EXECUTE_SCSI,
         {SCSIOP_VERIFY, 0, 0, 0, 0x12, 0x34, 0, 0, 2, 0}, 0, {}},
        {"read with the verify flag past 2^32", QobIoCmd::Read, (1ull << 32) + 1, 512, QobIoFlag::Verify,
         SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_VERIFY16, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, 0, {}},
        {"write long", QobIoCmd::WriteLong, 0x20, 512, 0, SRB_FUNCTION_EXECUTE_SCSI,
         {SCSIOP_WRITE_LONG, 0xC0, 0, 0, 0, 0x20, 0, 0, 1, 0}, 512, {}},
        {"write long past 2^32", QobIoCmd::WriteLong, 1ull << 32, 512, 0, SRB_FUNCTION_EXECUTE_SCSI,
         {0x9F, 0xD1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, {}},
        {"reassign below 2^32", QobIoCmd::Reassign, 0x01020304, 0, 0, SRB_FUNCTION_EXECUTE_SCSI,
         {0x07, 0, 0, 0, 0, 0}, 8, {0, 0, 0, 4, 0x01, 0x02, 0x03, 0x04}},
        {"reassign past 2^32 uses the long-LBA list", QobIoCmd::Reassign, 0x0000000501020304ull, 0, 0,
         SRB_FUNCTION_EXECUTE_SCSI, {0x07, 0x02, 0, 0, 0, 0}, 12, {0, 0, 0, 8, 0, 0, 0, 5, 1, 2, 3, 4}},
        {"start unit", QobIoCmd::StartStopUnit, 0, 1, 0, SRB_FUNCTION_EXECUTE_SCSI,
         {SCSIOP_START_STOP_UNIT, 0, 0, 0, 0x31, 0}, 0, {}},
        {"flush", QobIoCmd::Flush, 0, 0, 0, SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0, {}},
        {"volume stop", QobIoCmd::VolumeStop, 0, 0, 0, SRB_FUNCTION_EXECUTE_SCSI,
         {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {}},
        {"shutdown", QobIoCmd::Shutdown, 0, 0, 0, SRB_FUNCTION_SHUTDOWN, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        QobIoReq* io = request(c.command, c.lba, c.bytes);
        io->requestFlags = c.requestFlags;
        Ended ended;
        ASSERT_TRUE(start(io, &ended));
        ASSERT_EQ(seen.size(), 1u);
        const SCSI_REQUEST_BLOCK& srb = seen[0].srb;
        EXPECT_EQ(srb.Function, c.function);
        // The vector takes its size from CdbLength, so a wrong CDB length fails here as well as a
        // wrong byte.
        EXPECT_EQ(std::vector<UCHAR>(srb.Cdb, srb.Cdb + srb.CdbLength), c.cdb);
        EXPECT_EQ(srb.DataTransferLength, c.transfer);
        // Packs the address into one number; 0x100 is target 1 with path and LUN both 0.
        EXPECT_EQ(srb.PathId | srb.TargetId << 8 | srb.Lun << 16, 0x100);
        if (!c.out.empty()) {
            ASSERT_GE(seen[0].out.size(), c.out.size());
            EXPECT_EQ(std::vector<UCHAR>(seen[0].out.begin(), seen[0].out.begin() + c.out.size()), c.out);
        }
        EXPECT_EQ(ended.count, 1);
        EXPECT_EQ(ended.status.status, kQobStatusSuccess);
    }
}

// Force unit access is bit 0x08 in byte 1 of the 10, 12 and 16 byte CDBs. It has to reach the
// member only if the host set it and FUAEnable is 1. In WRITE(6) byte 1 holds high bits of the
// block address, so 08 00 01 there is block 0x080001 and must not be taken for the flag.
TEST_F(MemberCommandTest, TheHostsForceUnitAccessReachesTheMemberWhenTheDriverPassesItOn) {
    struct Case {
        const char* what;
        std::vector<UCHAR> hostCdb;
        UCHAR command;
        ULONG fuaEnable;
        bool fua;
    };
    const Case cases[] = {
        {"WRITE(10) with FUA", {SCSIOP_WRITE, 0x08, 0, 0, 0, 0, 0, 0, 1, 0}, QobIoCmd::Write, 1, true},
        {"WRITE(16) with FUA", {SCSIOP_WRITE16, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, QobIoCmd::Write, 1,
         true},
        {"READ(12) with FUA", {SCSIOP_READ12, 0x08, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, QobIoCmd::Read, 1, true},
        {"WRITE(10) with FUA, not passed on", {SCSIOP_WRITE, 0x08, 0, 0, 0, 0, 0, 0, 1, 0}, QobIoCmd::Write, 0,
         false},
        {"WRITE(10) without FUA", {SCSIOP_WRITE, 0x00, 0, 0, 0, 0, 0, 0, 1, 0}, QobIoCmd::Write, 1, false},
        {"WRITE(6) whose LBA has that bit", {SCSIOP_WRITE6, 0x08, 0, 0, 1, 0}, QobIoCmd::Write, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engineGlobals().FUAEnable = c.fuaEnable;
        SCSI_REQUEST_BLOCK host{};
        host.Function = SRB_FUNCTION_EXECUTE_SCSI;
        host.CdbLength = static_cast<UCHAR>(c.hostCdb.size());
        std::memcpy(host.Cdb, c.hostCdb.data(), c.hostCdb.size());
        seen.clear();
        // The request has its own block, 16, while the host CDBs with a real FUA field name block
        // 0; only the flag in byte 1 is compared.
        QobIoReq* io = request(c.command, 16, 512);
        // The host SRB lives for one pass of the loop, which is enough because start() runs the
        // request to its end before the pass is over.
        io->hostRequest = &host;
        Ended ended;
        ASSERT_TRUE(start(io, &ended));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ((seen[0].srb.Cdb[1] & 0x08) != 0, c.fua);
        EXPECT_EQ(ended.status.status, kQobStatusSuccess);
    }
    // The setting is global to the engine, so it is cleared for the tests that run after this one.
    engineGlobals().FUAEnable = 0;
}

// Shows the two sides of startDiskIo's result. False means the request was not taken and its
// completion is not called; true means it ends exactly once, even when the member is gone and
// nothing is sent to the child.
TEST_F(MemberCommandTest, ResetsAreRefusedAndAMemberThatIsGoneEndsTheRequestAtOnce) {
    for (UCHAR command : {QobIoCmd::LunReset, QobIoCmd::DeviceReset}) {
        SCOPED_TRACE(static_cast<int>(command));
        Ended ended;
        EXPECT_FALSE(start(request(command, 0, 0), &ended));
        EXPECT_EQ(ended.count, 0) << "the engine keeps a request that was not taken";
    }
    member->gone = 1;
    Ended ended;
    seen.clear();
    EXPECT_TRUE(start(request(QobIoCmd::Read, 0, 512), &ended));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(ended.count, 1);
    EXPECT_EQ(ended.status.status, kQobStatusError);
    EXPECT_EQ(ended.status.detail, QobIoDetail::NotPowered);
    member->gone = 0;
}

// Follows a target replacement in order: the unit is paused, the held read keeps the deletion
// back, the read's end lets the deletion through, and the unit is resumed with the engine's event
// delivered.
TEST_F(MemberCommandTest, ARetiredDeviceLosesItsTargetOnceItsRequestsAreDone) {
    // A read the child holds keeps the device's target until it ends.
    scantest::script().hook = [this](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        seen.push_back({*srb, {}});
        // Pending makes the script keep the SRB in its never list until the test completes it by
        // hand. Other commands return no status here and are handled as usual, so only the
        // READ(10) is held.
        return srb->Cdb[0] == SCSIOP_READ ? std::optional<UCHAR>(SRB_STATUS_PENDING) : std::nullopt;
    };
    Ended read;
    ASSERT_TRUE(start(request(QobIoCmd::Read, 0, 512), &read));
    ASSERT_EQ(scantest::script().never.size(), 1u);
    // The callback captures nothing, so its tally has to be static, and it is zeroed on entry in
    // case the test runs more than once in a process.
    static int told = 0;
    told = 0;
    // The callback adds its word instead of setting a flag: one delivery gives 7, two would give
    // 14, and a lost argument would give 0.
    const QobEvent done{[](void*, ULONG_PTR word) { told += static_cast<int>(word); }, nullptr, 7};
    onWorker([&] { transport::replaceDeviceTarget(member, &done); });
    const ULONG key = UnitAddressKey::make(0, 1, 0).value();
    EXPECT_EQ(owner.paused, std::vector<ULONG>{key}) << "no new request reaches it meanwhile";
    // Time in which a deletion that ignored the held read would show up.
    m().runUntilIdle(m().now() + 3 * 10'000'000ll);
    EXPECT_TRUE(owner.deletions.empty()) << "a request is still at the child";

    scantest::completeHeld(scantest::script().never[0], SRB_STATUS_SUCCESS);
    // Waits for the deletion itself, with a limit, since it need not follow within the completion
    // call.
    m().runUntil([&] { return !owner.deletions.empty(); }, m().now() + 5 * 10'000'000ll);
    ASSERT_EQ(owner.deletions.size(), 1u);
    EXPECT_EQ(owner.deletions[0].key, key);
    ASSERT_TRUE(owner.deletions[0].withEvent);
    // The fixture's owner only records the deletion, so the test calls the recorded event in its
    // place, with both arguments as recorded.
    owner.deletions[0].event.callback(owner.deletions[0].event.argument1, owner.deletions[0].event.argument2);
    EXPECT_EQ(told, 7) << "the engine's event is handed on whole";
    EXPECT_EQ(owner.resumed, std::vector<ULONG>{key});
    EXPECT_EQ(read.count, 1);
}

// The engine's trim list: an 8-byte header whose bytes 2-3 give the
// descriptor bytes, then 16-byte descriptors {LBA, blocks} of member blocks
// counted from the request's LBA.
std::vector<UCHAR> trimList(const std::vector<std::pair<uint64_t, uint32_t>>& ranges, ULONG declared) {
    std::vector<UCHAR> list(8 + 16 * ranges.size(), 0);
    // The declared count is independent of the real one so that a header can lie: 9 declared gives
    // 144, stored as 00 90, whatever the list holds. Bytes 0-1 stay zero.
    putBe(list.data() + 2, declared * 16, 2);
    for (size_t i = 0; i < ranges.size(); ++i) {
        putBe(list.data() + 8 + 16 * i, ranges[i].first, 8);
        putBe(list.data() + 8 + 16 * i + 8, ranges[i].second, 4);
    }
    return list;
}

// Reads the list back from what the child got, which must be at least 4 bytes long. The header's
// count sets the number of descriptors, but the loop also stops where the captured bytes end: 40
// bytes hold 8 + 2 * 16, so two.
std::vector<std::pair<uint64_t, uint32_t>> rangesOf(const Seen& s) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    const ULONG count = static_cast<ULONG>(be(s.out.data() + 2, 2)) / 16;
    for (ULONG i = 0; i < count && 8 + 16 * (i + 1) <= s.out.size(); ++i) {
        out.push_back({be(s.out.data() + 8 + 16 * i, 8), static_cast<uint32_t>(be(s.out.data() + 16 + 16 * i, 4))});
    }
    return out;
}

// The number of descriptors sent is the least of what the header declares, what the list holds and
// what the byte count covers. With 9 declared in a 40-byte list, 2 go out; with 3 declared but a
// byte count of 40, again 2. When that leaves none, the request succeeds without reaching the
// child.
TEST_F(MemberCommandTest, TrimsGoOutFromTheRequestsOwnCopyCountedByWhatTheListHolds) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, uint32_t>> ranges;
        ULONG declared;   // descriptors the header claims
        ULONG bytes;      // the request's byte count (0: the whole list)
        ULONG64 offset;   // the member offset in the request's LBA
        bool reachesDevice;
        std::vector<std::pair<uint64_t, uint32_t>> expected;
    };
    // The request's LBA is added to each descriptor: 100 + 0x10000 is 0x10064, and 5000, which is
    // 0x1388, becomes 0x11388.
    const Case cases[] = {
        {"two descriptors moved by the member offset", {{100, 8}, {5000, 16}}, 2, 0, 0x10000, true,
         {{0x10064, 8}, {0x11388, 16}}},
        {"header claiming more than the list holds", {{100, 8}, {200, 8}}, 9, 0, 0, true, {{100, 8}, {200, 8}}},
        {"byte count shorter than the list", {{100, 8}, {200, 8}, {300, 8}}, 3, 8 + 2 * 16, 0, true,
         {{100, 8}, {200, 8}}},
        {"header claiming fewer than the list holds", {{100, 8}, {200, 8}}, 1, 0, 0, true, {{100, 8}}},
        {"empty list", {}, 0, 0, 0, false, {}},
        {"header counting none", {{100, 8}}, 0, 0, 0, false, {}},
        {"list shorter than its header", {}, 4, 6, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<UCHAR> list = trimList(c.ranges, c.declared);
        std::memcpy(buffer, list.data(), list.size());
        const ULONG bytes = c.bytes != 0 ? c.bytes : static_cast<ULONG>(list.size());
        QobIoReq* io = request(QobIoCmd::TrimDescrpt, c.offset, bytes);
        // The same request is run twice. Were the offset added in the engine's own list, the
        // second run would add it again and send 0x20064 in place of 0x10064.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt == 0 ? "first" : "retried by the engine");
            seen.clear();
            Ended ended;
            ASSERT_TRUE(start(io, &ended));
            EXPECT_EQ(ended.count, 1);
            EXPECT_EQ(ended.status.status, kQobStatusSuccess);
            EXPECT_EQ(std::memcmp(buffer, list.data(), list.size()), 0) << "the engine's list is left as it was";
            if (!c.reachesDevice) {
                EXPECT_TRUE(seen.empty());
                continue;
            }
            ASSERT_EQ(seen.size(), 1u);
            const Seen& s = seen[0];
            // 0x42 is UNMAP, with its list length in CDB bytes 7-8. In the data, bytes 0-1 count
            // what follows them and bytes 2-3 the descriptors alone: two descriptors make 40 bytes
            // in all, 38 and 32.
            EXPECT_EQ(s.srb.Cdb[0], 0x42);
            const ULONG listBytes = 8 + 16 * static_cast<ULONG>(c.expected.size());
            EXPECT_EQ(be(s.srb.Cdb + 7, 2), listBytes);
            EXPECT_EQ(s.srb.DataTransferLength, listBytes);
            EXPECT_EQ(be(s.out.data(), 2), listBytes - 2);
            EXPECT_EQ(rangesOf(s), c.expected);
        }
    }
}

TEST_F(MemberCommandTest, ALongTrimListAndOneOnPagesReachTheMemberWhole) {
    // 40 descriptors need more than the request's own 512 bytes; the engine
    // writes its lists into 4 KiB pages, here split across a page boundary.
    std::vector<std::pair<uint64_t, uint32_t>> ranges;
    // Each range has its own start and length, so a descriptor that is lost, repeated or out of
    // place changes the comparison.
    for (uint32_t i = 0; i < 40; ++i) ranges.push_back({1000ull * i, i + 1});
    const std::vector<UCHAR> list = trimList(ranges, 40);
    // The two pages are not neighbours; reading straight on from the first would find zeros
    // instead of the second descriptor.
    UCHAR* pageA = buffer + 3 * 4096;
    UCHAR* pageB = buffer + 7 * 4096;
    const ULONG firstPiece = 24;  // the header and one descriptor in the first page
    std::memcpy(pageA + 4096 - firstPiece, list.data(), firstPiece);
    std::memcpy(pageB, list.data() + firstPiece, list.size() - firstPiece);
    alignas(16) ULONG64 sglWords[4] = {};
    auto* sgl = reinterpret_cast<SglEntry*>(sglWords);
    sgl->length = static_cast<ULONG>(list.size());
    sgl->flags = kSglTypePageList | kSglLast;
    // The first address may point into a page, here 24 bytes before its end; the next is the start
    // of a page.
    sgl->pages()[0] = reinterpret_cast<ULONG64>(pageA + 4096 - firstPiece);
    sgl->pages()[1] = reinterpret_cast<ULONG64>(pageB);
    // No count was stored, so it has to follow from the length and the first address: 24 bytes in
    // the first page and the other 624 in the second.
    ASSERT_EQ(sgl->pageCount(), 2u);

    QobIoReq* io = request(QobIoCmd::TrimDescrpt, 0, static_cast<ULONG>(list.size()));
    // Takes the place of the flat description request() made, which points at the start of the
    // buffer, where there are only zeros.
    io->sgl = sgl;
    Ended ended;
    ASSERT_TRUE(start(io, &ended));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].srb.DataTransferLength, list.size());
    EXPECT_EQ(rangesOf(seen[0]), ranges);
    EXPECT_EQ(ended.status.status, kQobStatusSuccess);
}

TEST_F(MemberCommandTest, DataOnPagesStartingMidPageLandsWhereTheEngineSaidIt) {
    // 10 KiB read into four pages, the first entered 1 KiB before its end.
    std::vector<UCHAR> pattern(10 * 1024);
    // Neighbouring bytes differ by 31 (7, 38, 69), so a page left at zero does not pass for data.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<UCHAR>(i * 31 + 7);
    // 20 blocks of 512 bytes are the 10 KiB, written straight to the store at the block the
    // request will read.
    ASSERT_EQ(store->write(64, 20, std::span<const UCHAR>(pattern)).status, hbxhw::media::Status::Ok);
    // The pages are neither adjacent nor in address order, so the data is right only if each
    // address in the list is followed.
    UCHAR* pages[4] = {buffer + 5 * 4096, buffer + 1 * 4096, buffer + 9 * 4096, buffer + 12 * 4096};
    alignas(16) ULONG64 sglWords[6] = {};
    auto* sgl = reinterpret_cast<SglEntry*>(sglWords);
    sgl->length = static_cast<ULONG>(pattern.size());
    sgl->flags = kSglTypePageList | kSglLast;
    sgl->pages()[0] = reinterpret_cast<ULONG64>(pages[0] + 3 * 1024);
    for (int i = 1; i < 4; ++i) sgl->pages()[i] = reinterpret_cast<ULONG64>(pages[i]);
    // The 10 KiB split into 1 + 4 + 4 + 1 KiB because of the late start; from a page boundary
    // three pages would do.
    ASSERT_EQ(sgl->pageCount(), 4u);

    QobIoReq* io = request(QobIoCmd::Read, 64, static_cast<ULONG>(pattern.size()));
    io->sgl = sgl;
    Ended ended;
    ASSERT_TRUE(start(io, &ended));
    EXPECT_EQ(ended.status.status, kQobStatusSuccess);
    EXPECT_EQ(std::memcmp(pages[0] + 3 * 1024, pattern.data(), 1024), 0);
    EXPECT_EQ(std::memcmp(pages[1], pattern.data() + 1024, 4096), 0);
    EXPECT_EQ(std::memcmp(pages[2], pattern.data() + 5 * 1024, 4096), 0);
    EXPECT_EQ(std::memcmp(pages[3], pattern.data() + 9 * 1024, 1024), 0);
    EXPECT_EQ(pages[3][1024], 0) << "nothing past the request's bytes";
}

// The request and SRB-extension blocks come back from their pools holding the
// previous request's bytes (the transport clears only what it reads before it
// writes). A member request built in blocks filled with a poison pattern must
// be, byte for byte where the child or the transport can read it, the request
// built in cleared blocks.
TEST_F(MemberCommandTest, AMemberRequestBuiltInPoisonedBlocksIsTheOneBuiltInClearedBlocks) {
    // Taken inside the hook, while the request is still in its blocks; once it ends they return to
    // the pools and the next pattern overwrites them.
    struct Built {
        SCSI_REQUEST_BLOCK srb;
        std::vector<UCHAR> data;
        std::vector<UCHAR> sense;
        raidport::RaidportSrbHeader header;
        ULONG bypassMask, savedTransferLength, retriesLeft, state;
        UCHAR engineOwned, pollInDump;
        // Only whether there is a list is kept, not its address.
        bool sgList;
    };
    std::vector<Built> built;
    QobIoReq* current = nullptr;
    // The fixture's hook is kept so that the one below can pass each SRB on to it, and so that it
    // can be put back at the end.
    auto previous = scantest::script().hook;
    scantest::script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        TransportRequest* r = TransportRequest::fromSrb(srb, transport_->lowerTemplate->SrbExtensionSize);
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            built.push_back(Built{*srb,
                                  std::vector<UCHAR>(r->dataBuffer, r->dataBuffer + sizeof(r->dataBuffer)),
                                  std::vector<UCHAR>(r->senseBuffer, r->senseBuffer + sizeof(r->senseBuffer)),
                                  *r->srbHeader, r->bypassMask, r->savedTransferLength, r->retriesLeft, r->state,
                                  r->engineOwned, r->pollInDump, r->scatterGatherList != nullptr});
            // Each pattern uses a new engine request, so this pointer differs between builds and
            // is checked here instead of being compared with the first build.
            EXPECT_EQ(r->engineRequest(), current) << "the header's third word";
        }
        return previous(srb);
    };
    // Takes the block the next request gets (the pools hand out the last
    // block returned) and gives it back filled with the pattern.
    const auto fillNextBlocks = [&](UCHAR pattern) {
        for (BlockPool* pool : {transport_->requestPool, transport_->srbExtensionPool, transport_->sgListPool}) {
            void* block = pool->alloc();
            ASSERT_NE(block, nullptr);
            std::memset(block, pattern, pool->blockSize);
            pool->free(block);
        }
    };
    struct Case {
        const char* what;
        UCHAR command;
        ULONG64 lba;
        ULONG bytes;
    };
    const Case cases[] = {
        {"read", QobIoCmd::Read, 8, 4096},
        {"write past 2^32", QobIoCmd::Write, 1ull << 32, 0x10000},
        {"reassign (data in the small buffer)", QobIoCmd::Reassign, 0x01020304, 0},
        {"write long", QobIoCmd::WriteLong, 0x20, 512},
        {"flush", QobIoCmd::Flush, 0, 0},
        {"shutdown", QobIoCmd::Shutdown, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        built.clear();
        // The cleared blocks come first because built[0] is the reference for the two poisoned
        // builds.
        for (UCHAR pattern : {UCHAR{0x00}, UCHAR{0xA5}, UCHAR{0xFF}}) {
            // Nothing that draws on these pools may come between this and start(), or the request
            // would be built in other blocks.
            fillNextBlocks(pattern);
            QobIoReq* io = request(c.command, c.lba, c.bytes);
            current = io;
            Ended ended;
            ASSERT_TRUE(start(io, &ended));
            EXPECT_EQ(ended.count, 1);
            EXPECT_EQ(ended.status.status, kQobStatusSuccess);
        }
        // One SRB per pattern; a retry would add a build and shift the comparison.
        ASSERT_EQ(built.size(), 3u);
        const Built& fresh = built[0];
        EXPECT_EQ(fresh.header.tag, raidport::TransportOwned);
        EXPECT_EQ(fresh.sense, std::vector<UCHAR>(kTransportSenseBufferBytes, 0));
        for (size_t i = 1; i < built.size(); ++i) {
            const Built& b = built[i];
            SCOPED_TRACE(i == 1 ? "pattern A5" : "pattern FF");
            // The whole structure is compared, addresses included. They can agree because each
            // build gets the same pooled blocks back and describes the same data buffer.
            EXPECT_EQ(std::memcmp(&b.srb, &fresh.srb, sizeof(b.srb)), 0) << "the SRB the child gets";
            // Compared for each command, including those that put nothing in the small buffer, so
            // leftover bytes there fail too.
            EXPECT_EQ(b.data, fresh.data);
            EXPECT_EQ(b.sense, fresh.sense);
            EXPECT_EQ(b.header.tag, fresh.header.tag);
            EXPECT_EQ(b.header.owner, fresh.header.owner);
            EXPECT_EQ(b.bypassMask, fresh.bypassMask);
            EXPECT_EQ(b.savedTransferLength, fresh.savedTransferLength);
            EXPECT_EQ(b.retriesLeft, fresh.retriesLeft);
            EXPECT_EQ(b.state, fresh.state);
            EXPECT_EQ(b.engineOwned, fresh.engineOwned);
            EXPECT_EQ(b.pollInDump, fresh.pollInDump);
            EXPECT_EQ(b.sgList, fresh.sgList);
        }
    }
    // The hook above refers to locals of this test, so it must not stay installed after they are
    // gone.
    scantest::script().hook = previous;
}

}  // namespace
}  // namespace hosttest
