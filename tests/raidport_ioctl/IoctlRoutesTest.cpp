// Management I/O controls through the whole loaded stack on a simulated
// machine: three NVMe drives behind the remapping controller, two of them a
// RAID 0 volume, the third a plain disk. Every request goes in through the
// stand-in StorPort (volume port, RAID port layer) and is watched where it
// leaves for the bus driver: either the caller's own SRB (to the child), a
// member request of the engine carrying the caller's buffer, or nothing (this
// layer answered it).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ManagementRequests.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "sim/SimStateTest.h"
#include "tests/raidport_ioctl/RoutesMachine.h"

namespace {

using namespace ioctlroutes;

// Starts the simulated stack afresh for each test, submits hand-built I/O control buffers and
// checks the route, the status and the bytes that come back. Two addresses matter throughout: the
// SRB's own, which must return unchanged, and the one packed in the buffer, which can name a
// member behind the volume. Most tests write fields at fixed offsets after the 28-byte
// SRB_IO_CONTROL header, get one good request accepted and then spoil single fields to find the
// limits. Several expected values are read from the live engine or target objects, so the stack
// must be running when they are evaluated.
class IoctlRoutesTest : public simtest::SimStateTest {
protected:
    void SetUp() override {
        SimStateTest::SetUp();
        // start() reports through a string, so comparing with the empty one prints its text when
        // the stack does not come up.
        ASSERT_EQ(routes.start(dir), "");
    }
    void TearDown() override {
        // Stopped ahead of the base class, the reverse of the order in SetUp.
        routes.stop();
        SimStateTest::TearDown();
    }

    static raidport::RaidTarget* volumeTarget() { return RoutesMachine::volumeTarget(); }
    static raidport::RaidportTarget* plainDisk() { return RoutesMachine::plainDisk(); }
    static UnitAddressKey volumeAddress() { return RoutesMachine::volumeAddress(); }
    static UnitAddressKey memberAddress(ULONG i) { return RoutesMachine::memberAddress(i); }
    static UnitAddressKey diskAddress() { return RoutesMachine::diskAddress(); }
    static UnitAddressKey freeAddress() { return RoutesMachine::freeAddress(); }
    Reply submit(const Request& q) { return routes.submit(q); }

    RoutesMachine routes;
};

// A raw NVMe admin command in the driver's pass-through layout, addressed to `to`.
std::vector<UCHAR> nvmeCommand(UnitAddressKey to, UCHAR opcode, ULONG cdw10, ULONG dataBytes) {
    // The fixed part takes 164 bytes and the data follows it. The NVMe command starts at byte 32,
    // with the opcode in its first byte and CDW10 40 bytes further on, at byte 72.
    std::vector<UCHAR> b(164 + dataBytes, 0);
    // The address is packed with the path in the low byte, then target and LUN: path 1, target 2,
    // LUN 0 becomes 0x0201.
    initNvmPassThroughRequest(b.data(), ULONG(to.path) | ULONG(to.target) << 8 | ULONG(to.lun) << 16, dataBytes);
    b[32] = opcode;
    std::memcpy(b.data() + 32 + 40, &cdw10, 4);
    return b;
}

// ---------------------------------------------------------------- routes

TEST_F(IoctlRoutesTest, EachSignatureTakesItsRouteAndTheSrbKeepsItsAddress) {
    const UnitAddressKey volume = volumeAddress();
    const UnitAddressKey member = memberAddress(0);
    const UnitAddressKey disk = diskAddress();
    const UnitAddressKey nowhere = freeAddress();
    // One request with the place it must end up in. For rows answered here the reached address is
    // only a filler and is not compared.
    struct Row {
        const char* what;
        Request q;
        Route route;
        UnitAddressKey reached;  // checked for child and member routes
        int status;              // -1: whatever the far side answers
    };
    std::vector<Row> rows;
    // The allow-list: ATA requests the child serves, whatever the target.
    rows.push_back({"TavixATA 0x80000A02 to the volume goes to the child unchanged",
                    request("TavixATA", 0x80000A02, 64, volume, packed(volume)), Route::Child, volume, -1});
    // The SRB is addressed to the volume and only the packed address names the member; the member
    // must be the unit reached.
    rows.push_back({"TavixATA 0x80000A05 for a member goes to the engine, which sends it to the member",
                    request("TavixATA", 0x80000A05, 64, volume, packed(member)), Route::Member, member, -1});
    // Same code as the row before, but the packed address is the volume's own. The engine finds no
    // member there, and the status tells this from a malformed request.
    rows.push_back({"TavixATA 0x80000A05 to the volume itself is the engine's: no member has its address",
                    request("TavixATA", 0x80000A05, 64, volume, packed(volume)), Route::Here, volume,
                    SRB_STATUS_INVALID_TARGET_ID});
    // Paired with the next row: whether or not a unit holds the address, a signature this layer
    // does not know is passed down and not refused.
    rows.push_back({"an unknown signature at an address no unit holds reaches the child",
                    request("ZZZZZZZZ", 0x1234, 64, nowhere), Route::Child, nowhere, -1});
    rows.push_back({"an unknown signature to a plain disk reaches the child",
                    request("ZZZZZZZZ", 0x1234, 64, disk), Route::Child, disk, -1});
    rows.push_back({"SCSIDISK identify to a plain disk is the child's",
                    request("SCSIDISK", 0x1B0501, 600, disk), Route::Child, disk, -1});
    rows.push_back({"a callback registration is refused before anything below sees it",
                    request("TavixNvm", 0xF0000014, 96, disk, packed(disk)), Route::Here, disk,
                    SRB_STATUS_INVALID_REQUEST});
    // Sent to the volume with a member's address inside, so it would otherwise be a candidate for
    // the engine's route.
    rows.push_back({"a callback registration for a member is refused before the engine sees it",
                    request("TavixNvm", 0xF0000014, 96, volume, packed(member)), Route::Here, member,
                    SRB_STATUS_INVALID_REQUEST});
    rows.push_back({"an address beyond the adapter's buses is refused",
                    request("TavixATA", 0x80000A05, 64, disk, 0xFE0000), Route::Here, disk,
                    SRB_STATUS_INVALID_REQUEST});
    // 20 bytes are fewer than the 28 of SRB_IO_CONTROL, so the signature and code cannot be relied
    // on even though they are filled in.
    rows.push_back({"a header shorter than its own size is refused",
                    [&] { Request q = request("TavixATA", 0x80000A05, 64, disk); q.transfer = 20; return q; }(),
                    Route::Here, disk, SRB_STATUS_INVALID_REQUEST});
    // The first word of the buffer is the header length. It says 24 instead of 28 while the
    // transfer itself is long enough, so this field alone causes the refusal.
    rows.push_back({"a wrong header length is refused",
                    [&] { Request q = request("TavixRdp", 0x7EF50410, 64, disk); put32(q, 0, 24); return q; }(),
                    Route::Here, disk, SRB_STATUS_INVALID_REQUEST});
    rows.push_back({"TavixRdp is this layer's own, on any unit",
                    request("TavixRdp", 0x7EF50410, 64, disk), Route::Here, disk, SRB_STATUS_SUCCESS});
    rows.push_back({"TavixRdp with an unknown code is refused here",
                    request("TavixRdp", 0x12345678, 64, volume), Route::Here, volume, SRB_STATUS_INVALID_REQUEST});
    rows.push_back({"TavixRdp 0xB0000A01 is refused here",
                    request("TavixRdp", 0xB0000A01, 64, volume), Route::Here, volume, SRB_STATUS_INVALID_REQUEST});
    rows.push_back({"TavixAoa with an unknown code is refused here",
                    request("TavixAoa", 0xC000200C, 64, volume), Route::Here, volume, SRB_STATUS_INVALID_REQUEST});

    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Reply r = submit(row.q);
        // Routes are compared by name so that a failure prints words and not enum numbers.
        EXPECT_EQ(routeName(r.route), std::string(routeName(row.route)));
        if (row.route != Route::Here) {
            EXPECT_EQ(r.reached.value(), row.reached.value());
        }
        if (row.status >= 0) {
            // The mask drops the flag bits 0x80 (autosense valid) and 0x40 (queue frozen) and
            // leaves the status code.
            EXPECT_EQ(r.status & 0x3F, row.status);
        }
        // Whatever unit the request was sent on to, the SRB must come back with the address its
        // sender gave it, since that is how the sender knows it.
        EXPECT_EQ(r.path, row.q.to.path);
        EXPECT_EQ(r.target, row.q.to.target);
        EXPECT_EQ(r.lun, row.q.to.lun);
    }
}

TEST_F(IoctlRoutesTest, ACallbackRegistrationIsRefusedWithTheFailureReturnCode) {
    Request q = request("TavixNvm", 0xF0000014, 96, diskAddress(), packed(diskAddress()));
    // The 12 bytes are the text without its terminator.
    std::memcpy(q.bytes.data() + 32, "Global\\probe", 12);
    // The routine is an arbitrary number and no real code address, so the request has to be turned
    // down without the routine ever being called.
    const ULONG64 mask = 3, routine = 0x4141414141414141ull;
    std::memcpy(q.bytes.data() + 72, &mask, 8);
    std::memcpy(q.bytes.data() + 80, &routine, 8);
    const Reply r = submit(q);
    EXPECT_EQ(r.status & 0x3F, SRB_STATUS_INVALID_REQUEST);
    // The refusal is also written into the return code of the I/O control header, where a caller
    // that never sees the SRB status can find it.
    EXPECT_EQ(r.returnCode, 6u);
    EXPECT_EQ(r.route, Route::Here);
}

// ---------------------------------------------------------------- raw NVMe commands on members

TEST_F(IoctlRoutesTest, AMemberTakesOnlyTheNvmeCommandsThatReadIt) {
    const UnitAddressKey member = memberAddress(0);
    // Identify Controller through the engine: the member drive answers with its own identity.
    Request identify;
    // Opcode 0x06 with CDW10 = 1 asks for the controller structure, which is 4096 bytes long.
    identify.bytes = nvmeCommand(member, 0x06, 1, 4096);
    identify.to = volumeAddress();
    const Reply id = submit(identify);
    EXPECT_EQ(id.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(id.route, Route::Member);
    EXPECT_EQ(id.reached.value(), member.value());
    // The model number occupies bytes 24 to 63 of the identify data, so 64 bytes after the fixed
    // part must be there before it is read.
    ASSERT_GE(id.data.size(), 164u + 64u);
    // Eleven characters take in the padding blank of the shorter name. Both names are accepted, so
    // the test does not depend on which drive is the first member.
    const std::string model(reinterpret_cast<const char*>(id.data.data()) + 164 + 24, 11);
    EXPECT_TRUE(model == "Route Alpha" || model == "Route Beta ") << model;

    struct Row {
        const char* what;
        UCHAR opcode;
        ULONG cdw10;
        bool allowed;
    };
    // The log page row asks for page 2 with a dword count of 0x7F, zero-based: 128 dwords are 512
    // bytes, the data size each row is sent with. Firmware Commit appears with two action values
    // because even the one that does not activate the image changes the drive.
    const Row rows[] = {
        {"Get Log Page (SMART)", 0x02, 0x007F0002, true},
        {"Get Features (arbitration)", 0x0A, 0x01, true},
        {"Firmware Commit", 0x10, 3u << 3, false},
        {"Firmware Commit without activation", 0x10, 1u << 3, false},
        {"Set Features", 0x09, 0x04, false},
        {"Namespace Management", 0x0D, 0, false},
        {"Firmware Image Download", 0x11, 0, false},
        {"a vendor command", 0xC0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Request q;
        q.bytes = nvmeCommand(member, row.opcode, row.cdw10, 512);
        q.to = volumeAddress();
        const Reply r = submit(q);
        // For allowed commands only the route is checked; what the drive answers to them is not
        // part of this test.
        if (row.allowed) {
            EXPECT_EQ(r.route, Route::Member);
        } else {
            EXPECT_EQ(r.route, Route::Here);
            EXPECT_EQ(r.status & 0x3F, SRB_STATUS_INVALID_REQUEST);
            EXPECT_EQ(r.transferred, 0u);
        }
    }
    // Too short to hold a whole command: refused before its opcode is read.
    Request shortOne;
    shortOne.bytes = nvmeCommand(member, 0x06, 1, 0);
    // 100 bytes still include opcode 0x06 at byte 32, which was accepted above at full size, so
    // the length is what gets this refused.
    shortOne.bytes.resize(100);
    shortOne.to = volumeAddress();
    EXPECT_EQ(submit(shortOne).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
}

// ---------------------------------------------------------------- "TavixRdp"

TEST_F(IoctlRoutesTest, TheCapabilityInterfaceDescribesTheControllerAndTheDrives) {
    const UnitAddressKey disk = diskAddress();
    Reply summary = submit(request("TavixRdp", 0x90000A02, 64, disk));
    EXPECT_EQ(summary.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(get32(summary, 28), 9u);
    EXPECT_EQ(get32(summary, 32), 17u) << "the drive category lists seventeen properties";

    // Room for ten entries of 8 bytes after the 44-byte fixed part, one more than the nine
    // expected, so an extra entry would show in the count and not fail for lack of space.
    Request list = request("TavixRdp", 0x90000A03, 44 + 8 * 10, disk);
    put32(list, 28, 1);
    // Offset at which the entries are to be placed, directly after the fixed part.
    put32(list, 36, 44);
    Reply listed = submit(list);
    EXPECT_EQ(listed.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(get32(listed, 40), 9u) << "0x434F0003 is not listed";
    EXPECT_EQ(get32(listed, 32), 1u);
    for (ULONG i = 0; i < 9; ++i) EXPECT_NE(get32(listed, 44 + 8 * i), 0x434F0003u);
    Request cramped = list;
    // Space for eight of the nine entries: the request is refused as a whole and not answered with
    // a shortened list.
    cramped.transfer = 44 + 8 * 8;
    EXPECT_EQ(submit(cramped).status & 0x3F, SRB_STATUS_INVALID_REQUEST);

    // One drive property for every drive: the serial's length.
    const ULONG pairs = 2;
    // An instance takes 8 bytes per pair plus 4 bytes for each of the two values: 16 + 8 = 24.
    const ULONG instance = 8 * pairs + 4 + 4;
    // 48 + 16 + 256 * 24 = 6208 bytes, enough for 256 instances although only three drives exist.
    Request values = request("TavixRdp", 0x90000A04, 48 + 8 * pairs + 256 * instance, disk);
    put32(values, 28, 8);
    put32(values, 32, 48);
    put32(values, 36, pairs);
    // The results start where the pairs end, at 48 + 16 = 64; the checks below read the first
    // instance from there.
    put32(values, 40, 48 + 8 * pairs);
    // Each pair is a property number followed by the type the caller expects for it.
    put32(values, 48, 0x45440005);
    put32(values, 52, 2);
    put32(values, 56, 0x45440006);
    put32(values, 60, 2);
    Reply got = submit(values);
    EXPECT_EQ(got.status & 0x3F, SRB_STATUS_SUCCESS);
    // Both RAID members and the plain disk count, though the request was sent to the plain disk
    // alone.
    EXPECT_EQ(get32(got, 44), 3u) << "one instance per drive";
    EXPECT_EQ(get32(got, 64), 0x45440005u);
    EXPECT_GE(get32(got, 72), 16u) << "the serial's length";
    EXPECT_LE(get32(got, 72), 40u);

    // The layout is valid and only the expected type is wrong, hence the general error status and
    // not the invalid request that a bad size gives.
    Request wrongType = request("TavixRdp", 0x90000A04, 48 + 8 + 64, disk);
    put32(wrongType, 28, 1);
    put32(wrongType, 32, 48);
    put32(wrongType, 36, 1);
    put32(wrongType, 40, 56);
    put32(wrongType, 48, 0x434F0004);
    put32(wrongType, 52, 2);
    EXPECT_EQ(submit(wrongType).status & 0x3F, SRB_STATUS_ERROR) << "0x434F0004 is of type 0";

    // Sizes that wrap in 32 bits are still too small.
    Request huge = request("TavixRdp", 0x90000A04, 4096, disk);
    put32(huge, 28, 8);
    put32(huge, 32, 48);
    put32(huge, 36, 255);
    // The 255 pairs themselves fit, since 48 + 2040 = 2088 is below 4096. What cannot fit is the
    // room needed for the results.
    put32(huge, 40, 48 + 8 * 255);
    for (ULONG i = 0; i < 255; ++i) {
        put32(huge, 48 + 8 * i, 0x45440004);
        put32(huge, 52 + 8 * i, 10);
    }
    EXPECT_EQ(submit(huge).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
    Request tooMany = huge;
    // In 32 bits 48 + 8 * 0xFFFFFFFF comes to 40, which would seem to fit the buffer; the size has
    // to be worked out without that wrap.
    put32(tooMany, 36, 0xFFFFFFFF);
    EXPECT_EQ(submit(tooMany).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(IoctlRoutesTest, VolumeTypeAndEngineFlagsAndVersions) {
    Reply type = submit(request("TavixRdp", 0xA0000005, 64, volumeAddress()));
    EXPECT_EQ(type.status & 0x3F, SRB_STATUS_SUCCESS);
    // Compared with what the live volume object says and not with a constant, so the test holds
    // for whatever code the engine uses.
    EXPECT_EQ(get32(type, 28), static_cast<ULONG>(volumeTarget()->volume->getVolumeTypeCode()));
    // A plain disk has no volume type. The answer is a path error, distinct from the status for a
    // malformed buffer.
    EXPECT_EQ(submit(request("TavixRdp", 0xA0000005, 64, diskAddress())).status & 0x3F, SRB_STATUS_INVALID_PATH_ID);

    Reply flags = submit(request("TavixRdp", 0xA0000006, 64, diskAddress()));
    EXPECT_EQ(flags.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(get32(flags, 28), static_cast<ULONG>(engineGlobals().errorFlags));

    Reply block = submit(request("TavixRdp", 0x80000001, 1104, diskAddress()));
    EXPECT_EQ(block.status & 0x3F, SRB_STATUS_SUCCESS);
    // Building a string from a bare pointer reads up to the terminator, so these checks also rely
    // on the texts being terminated inside the block.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data.data()) + 36), "1.0");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data.data()) + 292), "Copyright");
    Request shortBlock = request("TavixRdp", 0x80000001, 1104, diskAddress());
    // 1104 bytes is the exact minimum; one byte less is refused.
    shortBlock.transfer = 1103;
    EXPECT_EQ(submit(shortBlock).status & 0x3F, SRB_STATUS_INVALID_REQUEST);

    // A 36-byte fixed part and one record of 38 bytes, whose length is given in the word at 32.
    Request version = request("TavixRdp", 0xC3512018, 36 + 38, diskAddress());
    put32(version, 28, 2);
    put32(version, 32, 38);
    EXPECT_EQ(submit(version).status & 0x3F, SRB_STATUS_SUCCESS);
    put32(version, 28, 4);
    EXPECT_EQ(submit(version).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
    put32(version, 28, 1);
    // 36 + 0xFFFFFFF0 wraps to 20 in 32 bits, which is less than the 74 bytes sent, so a sum kept
    // in 32 bits would let it through.
    put32(version, 32, 0xFFFFFFF0);
    EXPECT_EQ(submit(version).status & 0x3F, SRB_STATUS_INVALID_REQUEST) << "a record length past the buffer";

    Reply thermal = submit(request("TavixRdp", 0xC351201C, 176, diskAddress()));
    EXPECT_EQ(thermal.status & 0x3F, SRB_STATUS_SUCCESS);
    ULONG64 none = 0;
    std::memcpy(&none, thermal.data.data() + 128, 8);
    EXPECT_EQ(none, ~0ull) << "no hybrid module on this machine";
}

TEST_F(IoctlRoutesTest, TheAddressReassignableMarkGoesOnTheNamedUnit) {
    const UnitAddressKey disk = diskAddress();
    // Sent to the volume while bytes 29 to 31 name the plain disk: the mark has to go by the
    // address in the buffer and not by the SRB's.
    Request mark = request("TavixRdp", 0xA0000001, 64, volumeAddress());
    mark.bytes[29] = disk.path;
    mark.bytes[30] = disk.target;
    mark.bytes[31] = disk.lun;
    mark.bytes[32] = 1;
    EXPECT_EQ(submit(mark).status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(plainDisk()->isAddressReassignable());
    // Clearing it is a boot unit's business: the disk is none.
    mark.bytes[32] = 0;
    EXPECT_EQ(submit(mark).status & 0x3F, SRB_STATUS_ERROR);
    // The refused clearing must leave the mark as it was.
    EXPECT_TRUE(plainDisk()->isAddressReassignable());
    Request tooShort = mark;
    // 33 bytes reach just past the last byte the test fills in, at 32, and are still too few.
    tooShort.transfer = 33;
    EXPECT_EQ(submit(tooShort).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(IoctlRoutesTest, ARawAttributeRequestRoundTripsThroughTheEngine) {
    // Type 0 (the engine), field 2: the vendor text.
    Request q = request("TavixRdp", 0xC3512010, 80 + 16, volumeAddress());
    // The words are the object type at 32, the field at 60, the direction at 64, the data offset
    // at 68 and the length at 72. The offset counts from the end of the 28-byte header: 28 + 52 =
    // 80, where the text is read below.
    put32(q, 32, 0);
    put32(q, 60, 2);
    put32(q, 64, 0);
    put32(q, 68, 52);
    put32(q, 72, 16);
    const Reply r = submit(q);
    EXPECT_EQ(r.status & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(get32(r, 76), 0u) << "the engine's status";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data()) + 80, 5), "Tavix");
    // The 80 bytes of fixed part and the 16 of data are both counted.
    EXPECT_EQ(r.transferred, 96u);

    struct Bad {
        const char* what;
        ULONG at, value;
    };
    // With data at byte 80 of a 96-byte buffer, 16 is the largest length that fits and 17 ends at
    // 97. A length of 0xFFFFFFF0 added to 80 wraps to 64 and would seem to fit.
    const Bad bad[] = {
        {"a data offset of 48", 68, 48},
        {"a length that wraps past 32 bits", 72, 0xFFFFFFF0},
        {"a length past the buffer", 72, 17},
        {"a direction of 2", 64, 2},
        {"a non-zero word at 52", 52, 1},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        // Each row starts from the accepted request again, so exactly one field is wrong at a
        // time.
        Request w = q;
        put32(w, b.at, b.value);
        EXPECT_EQ(submit(w).status & 0x3F, SRB_STATUS_INVALID_REQUEST);
    }
    // An unknown object type: the engine's refusal comes back as an error with its status.
    Request unknown = q;
    put32(unknown, 32, 99);
    const Reply u = submit(unknown);
    // The buffer is well formed, so the request gets as far as the engine. That is why the status
    // differs from the rows above and the word at 76 is filled in.
    EXPECT_EQ(u.status & 0x3F, SRB_STATUS_ERROR);
    EXPECT_NE(get32(u, 76), 0u);
}

// TOPOLOGY on the volume over the real bus driver and NVMe children: each
// member's query is answered through the real completion path, and the
// caller's SRB comes back once, with its address, merged.
TEST_F(IoctlRoutesTest, TopologyOnTheVolumeIsAnsweredByTheRealMembers) {
    // One roomy buffer and one small one of an odd size; both must complete through the members.
    for (ULONG bytes : {4096u, 147u}) {
        SCOPED_TRACE(bytes);
        Request q = request("TOPOLOGY", 0, bytes, volumeAddress());
        q.srbFlags = SRB_FLAGS_DATA_IN;
        const auto before = routes.machine().now();
        const Reply r = submit(q);
        // Measured on the simulated machine's clock, so a slow test host does not affect it.
        EXPECT_LT(routes.machine().now() - before, 20'000'000) << "answered without waiting for a time-out";
        // Only completion is required here: the check rules out a pending status and leaves open
        // which final status the merged answer has.
        EXPECT_NE(r.status & 0x3F, SRB_STATUS_PENDING);
        EXPECT_EQ(r.path, volumeAddress().path);
        EXPECT_EQ(r.target, volumeAddress().target);
        EXPECT_EQ(r.lun, volumeAddress().lun);
    }
}

}  // namespace
