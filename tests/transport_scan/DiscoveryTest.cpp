// The discovery machine of a device: the identity it builds (golden bytes),
// the commands it sends for each kind of device, power-up in standby,
// capacity and block-limit answers, and the unit power control of a device.
#include <cstring>
#include <vector>

#include "nt/scsi.h"
#include "nt/unitcontrol.h"
#include "raidport/SrbExtension.h"
#include "transport_scan/ScanFixture.h"

namespace scantest {
namespace {

// Scans a scripted child and checks what discovery leaves behind: the commands the child recorded,
// the device at 0:0:0 and the reports its owner got. A test describes its unit with addUnit and,
// where needed, a hook; discover then finds the adapter, scans and lets the simulated machine run
// until idle. The call log grows across scans, so a test interested in a later phase notes its
// size first and passes that to commands. The power tests go on from a discovered device, call its
// unitControl and compare the child's calls, the device's flags and the request pool.
class DiscoveryTest : public ScanTest {
protected:
    // Scans the script and returns the device at 0:0:0, or null.
    TransportDevice* discover() {
        findAdapter();
        EXPECT_TRUE(scan());
        // Simulated time counts in 100 ns units, so this allows one more second for work still
        // queued when the scan returns.
        m().runUntilIdle(m().now() + 10'000'000);
        return device(0, 0, 0);
    }
    bool reported(TransportDevice* d) const {
        // Every report is searched, not just the last, because each scan adds one of its own. Only
        // pointers are compared, so nothing is read through `d`.
        for (const auto& report : owner.reports) {
            for (TransportDevice* r : report) {
                if (r == d) return true;
            }
        }
        return false;
    }
    // The commands sent to 0:0:0 after `from`, as {cdb0, VPD page or ATA command}.
    std::vector<std::pair<UCHAR, UCHAR>> commands(size_t from = 0) const {
        std::vector<std::pair<UCHAR, UCHAR>> out;
        for (size_t i = from; i < script().calls.size(); ++i) {
            const ChildCall& c = script().calls[i];
            if (c.target != 0 || c.lun != 0) continue;
            // The function is tested before the opcode because I/O control and PnP requests are
            // told apart by function, not by CDB. 0xFF and 0xFE are markers for the expected
            // lists, and only the low byte of the control code is kept.
            if (c.function == SRB_FUNCTION_IO_CONTROL) {
                out.push_back({0xFF, static_cast<UCHAR>(c.controlCode)});
            } else if (c.function == SRB_FUNCTION_PNP) {
                out.push_back({0xFE, 0});
            } else if (c.cdb0 == SCSIOP_INQUIRY) {
                // A nonzero byte 1 means a VPD page was asked for, whose number is in byte 2. A
                // standard INQUIRY therefore shows as {0x12, 0}, and so would a request for VPD
                // page 0.
                out.push_back({c.cdb0, c.cdb1 != 0 ? c.cdb2 : 0});
            } else if (c.cdb0 == 0x85) {
                // ATA PASS-THROUGH (16) carries the ATA command in byte 14, so an IDENTIFY shows
                // as {0x85, 0xEC}.
                out.push_back({c.cdb0, c.cdb14});
            } else if (c.cdb0 == 0xA2) {
                // For SECURITY PROTOCOL IN the second value is the protocol: 0xEF for ATA
                // security, 0x01 for TCG.
                out.push_back({c.cdb0, c.cdb1});
            } else if (c.cdb0 != SCSIOP_REPORT_LUNS) {
                // REPORT LUNS is left out, so the expected lists hold for a device's own discovery
                // however often the bus scan asks for LUNs.
                out.push_back({c.cdb0, 0});
            }
        }
        return out;
    }
};

// The put helpers copy bytes instead of storing through a typed pointer because golden offsets
// such as 181 are not aligned. Values land in host byte order, and the caller must keep offset
// plus size inside the vector.
void put16(std::vector<UCHAR>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(std::vector<UCHAR>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
// The terminating zero is not copied; whatever follows the text keeps the vector's own content.
void putText(std::vector<UCHAR>& b, size_t at, const char* text) { std::memcpy(&b[at], text, std::strlen(text)); }

TEST_F(DiscoveryTest, AnAtaDiskGetsTheGoldenIdentityThroughTheWholeMachine) {
    addUnit(0, 0, 0, "GOLDEN01");
    TransportDevice* d = discover();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(reported(d));

    // INQUIRY, TEST UNIT READY, IDENTIFY, security information, the device
    // identification and serial pages, the two "TavixRmp" queries, READ
    // CAPACITY (16), the exceptions page, the characteristics, provisioning
    // and limits pages, START UNIT, the capabilities query.
    const std::vector<std::pair<UCHAR, UCHAR>> expected = {
        {0x12, 0},    {0x00, 0},    {0x85, 0xEC}, {0xA2, 0xEF}, {0x12, 0x83}, {0x12, 0x80},
        {0xFF, 0x01}, {0xFF, 0x04}, {0x9E, 0},    {0x55, 0},    {0x12, 0xB1}, {0x12, 0xB2},
        {0x12, 0xB0}, {0x1B, 0},    {0xFE, 0}};
    // The whole list is compared, so an extra, missing or reordered command fails here, not only a
    // wrong one.
    EXPECT_EQ(commands(), expected);

    // Every byte not set below is expected to be zero, so a stray write into a gap between fields
    // fails too.
    std::vector<UCHAR> golden(247, 0);
    put32(golden, 0, 0x10000);                       // capacity
    const uint64_t self = reinterpret_cast<uintptr_t>(d);
    std::memcpy(&golden[8], &self, 8);                // the device
    // The 33 breaks give 33 x 4096 = 0x21000 bytes, which is more than 0x20000, so the 128 KiB
    // side of the minimum decides.
    put32(golden, 16, 0x20000);                      // min(33 breaks x 4 KiB, 128 KiB); B0 reports no limit
    golden[20] = 1;                                  // reassignable
    putText(golden, 21, "GOLDEN01");                  // VPD 0x80
    putText(golden, 101, "HBXSIM  ");                 // INQUIRY vendor
    // The trailing blanks count: the comparison is by byte, so a trimmed model string would fail.
    putText(golden, 117, "SCRIPTED DISK                    ");  // IDENTIFY model without its first word
    putText(golden, 157, "SCRIPTED DISK   ");         // INQUIRY product
    putText(golden, 173, "1.00    ");                 // IDENTIFY firmware
    put16(golden, 181, 0x1234);                      // remapped device IDs
    put16(golden, 183, 0x5678);
    put32(golden, 193, 512);
    put32(golden, 197, 512);
    put32(golden, 206, 1);                           // ATA
    put32(golden, 210, 1);                           // link kind 2
    put32(golden, 222, 1);                           // non-rotating
    put16(golden, 226, 1);                           // LBPU
    put32(golden, 228, 0x400000);                    // maximum unmap LBA count
    put16(golden, 232, 1);                           // LBPRZ
    put16(golden, 235, 1);                           // PUIS supported
    put32(golden, 242, 0x1234);                      // capabilities word
    std::vector<UCHAR> got(247);
    std::memcpy(got.data(), &d->identity, 247);
    // Comparing byte by byte names the offset of each difference, which leads straight to the
    // field in the list above.
    for (size_t i = 0; i < 247; ++i) {
        EXPECT_EQ(got[i], golden[i]) << "identity byte " << i;
    }
    EXPECT_EQ(d->smartConfigured, 1);
    EXPECT_EQ(std::memcmp(d->worldWideName, "\x50\x01\x02\x03\x04\x05\x06\x07", 8), 0);
}

TEST_F(DiscoveryTest, AStandbyDiskIsSpunUpAndIdentifiedAgain) {
    ChildUnit& u = addUnit(0, 0, 0, "PUIS");
    // Set before the scan, so the very first IDENTIFY already meets a drive in standby.
    u.inStandby = true;
    TransportDevice* d = discover();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(reported(d));
    std::vector<std::pair<UCHAR, UCHAR>> ata;
    for (const auto& c : commands()) {
        if (c.first == 0x85) ata.push_back(c);
    }
    // IDENTIFY, SET FEATURES to spin up, then IDENTIFY again. The repeat matters because ATA lets
    // a drive in power-up standby answer the first one with incomplete data.
    EXPECT_EQ(ata, (std::vector<std::pair<UCHAR, UCHAR>>{{0x85, 0xEC}, {0x85, 0xEF}, {0x85, 0xEC}}));
    EXPECT_EQ(d->spinUpNeeded, 0);
    EXPECT_EQ(static_cast<ULONG64>(d->identity.capacity), 0x10000u);
}

// Spin-ups the drive accepts without ever leaving standby: three are sent, then
// discovery goes on and the drive is reported, still marked for a spin-up.
TEST_F(DiscoveryTest, ADiskThatNeverLeavesStandbyIsSpunUpThreeTimesAndThenReported) {
    ChildUnit& u = addUnit(0, 0, 0, "STUCK");
    u.inStandby = true;
    // A status returned by the hook stands as the child's answer; nullopt leaves the request to
    // the script. The spin-up thus succeeds without the script ever clearing inStandby.
    script().hook = [](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (srb->Cdb[0] == 0x85 && srb->Cdb[14] == 0xEF) return SRB_STATUS_SUCCESS;  // accepted, no effect
        return std::nullopt;
    };
    TransportDevice* d = discover();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(reported(d));
    size_t spinUps = 0, identifies = 0;
    for (const auto& c : commands()) {
        if (c.first == 0x85 && c.second == 0xEF) ++spinUps;
        if (c.first == 0x85 && c.second == 0xEC) ++identifies;
    }
    EXPECT_EQ(spinUps, 3u);
    // One IDENTIFY comes before the first spin-up and one follows each of the three, so 1 + 3 = 4.
    EXPECT_EQ(identifies, 4u);
    EXPECT_EQ(d->spinUpNeeded, 1) << "left for the first member request";
    EXPECT_EQ(static_cast<ULONG64>(d->identity.capacity), 0x10000u) << "discovery went on";
    script().hook = nullptr;
}

TEST_F(DiscoveryTest, AStandbyDiskLeftDownAtResumeKeepsWhatItWas) {
    ChildUnit& u = addUnit(0, 0, 0, "SLEEPY");
    u.puisEnabled = true;
    TransportDevice* d = discover();
    ASSERT_NE(d, nullptr);
    // The first scan runs with the drive spinning and must record the standby feature on the
    // device; without that the resume case below would not be the one under test.
    ASSERT_EQ(d->puisEnabled, 1);
    // The drive drops into standby only after a full discovery, so the second scan has a complete
    // identity it could wrongly overwrite.
    u.inStandby = true;
    owner.resuming = true;
    const size_t from = script().calls.size();
    ASSERT_TRUE(scan());
    for (const auto& c : commands(from)) {
        EXPECT_FALSE(c.first == 0x85 && c.second == 0xEF) << "no spin-up at resume";
    }
    // The same pointer shows that the device was neither deleted nor built anew. The second scan's
    // report is empty because nothing new was found.
    EXPECT_EQ(device(0, 0, 0), d) << "kept";
    EXPECT_TRUE(owner.reports[1].empty());
    EXPECT_TRUE(owner.deleted.empty());
    EXPECT_EQ(static_cast<ULONG64>(d->identity.capacity), 0x10000u) << "its identity stays";
    EXPECT_EQ(std::string(d->identity.serial), "SLEEPY");
}

// One row of the table below. setUp edits the unit before the scan and hook overrides single
// answers; either may be null. maxTransfer and physical are in bytes, and result is compared with
// the device's own result field. The test names come from the row index, so `what` is there for
// the reader.
struct KindCase {
    const char* what;
    std::function<void(ChildUnit&)> setUp;
    ChildHook hook;
    bool reported;
    UCHAR result;
    ULONG maxTransfer;  // 0: not checked
    ULONG physical;     // 0: not checked
    std::vector<UCHAR> mustSend;     // CDB bytes 0 (or 0xA2 with protocol in the second list)
    std::vector<UCHAR> mustNotSend;
};

class DiscoveryKindTest : public DiscoveryTest, public ::testing::WithParamInterface<KindCase> {};

// Fails only the 16-byte form. READ CAPACITY (10) still reaches the script, so a capacity can come
// only from the fallback.
std::optional<UCHAR> failCapacity16(SCSI_REQUEST_BLOCK* srb) {
    if (srb->Cdb[0] == SCSIOP_READ_CAPACITY16) return SRB_STATUS_ERROR;
    return std::nullopt;
}
std::optional<UCHAR> failBothCapacities(SCSI_REQUEST_BLOCK* srb) {
    if (srb->Cdb[0] == SCSIOP_READ_CAPACITY16 || srb->Cdb[0] == SCSIOP_READ_CAPACITY) return SRB_STATUS_ERROR;
    return std::nullopt;
}
// Only a status is returned and no sense data is written, so discovery gets a failure without a
// reason.
std::optional<UCHAR> failTestUnitReady(SCSI_REQUEST_BLOCK* srb) {
    if (srb->Cdb[0] == SCSIOP_TEST_UNIT_READY) return SRB_STATUS_ERROR;
    return std::nullopt;
}
// Builds a block limits page of 64 bytes: a 4-byte header whose length byte 0x3C counts the 60
// that follow. MAXIMUM TRANSFER LENGTH sits in bytes 8 to 11, high byte first and in blocks, so 64
// blocks gives 0x40 in byte 11.
std::vector<UCHAR> limitsPage(ULONG maxTransferBlocks) {
    std::vector<UCHAR> p(64, 0);
    p[1] = 0xB0;
    p[3] = 0x3C;
    p[8] = static_cast<UCHAR>(maxTransferBlocks >> 24);
    p[9] = static_cast<UCHAR>(maxTransferBlocks >> 16);
    p[10] = static_cast<UCHAR>(maxTransferBlocks >> 8);
    p[11] = static_cast<UCHAR>(maxTransferBlocks);
    return p;
}

TEST_P(DiscoveryKindTest, TheMachineSendsWhatTheDeviceNeedsAndHandsUpOnlyUsableDisks) {
    const KindCase& c = GetParam();
    ChildUnit& u = addUnit(0, 0, 0, "KIND");
    // Fixes the unit in which the limits page counts: 64 blocks are then 32 KiB. setUp runs
    // afterwards and may still change it.
    u.blockSize = 512;
    if (c.setUp) c.setUp(u);
    script().hook = c.hook;
    findAdapter();
    ASSERT_TRUE(scan());
    TransportDevice* d = device(0, 0, 0);
    // A device that is missing and one that exists but was never reported both count as not handed
    // up.
    EXPECT_EQ(d != nullptr && reported(d), c.reported);
    // With no device left there are no fields to read, so the checks below apply only to one still
    // on the bus.
    if (d == nullptr) return;
    EXPECT_EQ(d->result, c.result);
    // The cast makes a plain copy. gtest takes its arguments by reference, and the identity is
    // packed, with fields at odd offsets such as 183.
    if (c.maxTransfer != 0) EXPECT_EQ(static_cast<ULONG>(d->identity.maxTransfer), c.maxTransfer);
    if (c.physical != 0) {
        EXPECT_EQ(static_cast<ULONG>(d->identity.physicalBlockBytes), c.physical);
        EXPECT_EQ(static_cast<ULONG>(d->identity.alignedOffsetBytes), 0u);
    }
    // The opcode is widened to int for the message; a UCHAR would be printed as a character.
    for (UCHAR op : c.mustSend) EXPECT_GT(countCalls(op, 0, 0, 0), 0u) << std::hex << int(op);
    for (UCHAR op : c.mustNotSend) EXPECT_EQ(countCalls(op, 0, 0, 0), 0u) << std::hex << int(op);
}

// The three limits rows start from the 0x20000 bytes that the transport allows by itself. A
// reported 0 means no limit and changes nothing, 64 blocks x 512 = 0x8000 is lower and wins, and
// 0x100000 blocks x 512 is 512 MiB, so the earlier limit stays.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DiscoveryKindTest,
    ::testing::Values(
        KindCase{"removable disk ends after INQUIRY", [](ChildUnit& u) { u.removable = true; }, nullptr, true, 0, 0,
                 0, {SCSIOP_INQUIRY}, {SCSIOP_TEST_UNIT_READY, SCSIOP_READ_CAPACITY16}},
        KindCase{"MAXIMUM TRANSFER LENGTH 0 keeps the earlier limit",
                 [](ChildUnit& u) { u.pages[0xB0] = limitsPage(0); }, nullptr, true, 0, 0x20000, 0, {}, {}},
        KindCase{"MAXIMUM TRANSFER LENGTH 64 lowers it", [](ChildUnit& u) { u.pages[0xB0] = limitsPage(64); },
                 nullptr, true, 0, 64 * 512, 0, {}, {}},
        KindCase{"MAXIMUM TRANSFER LENGTH above it never raises it",
                 [](ChildUnit& u) { u.pages[0xB0] = limitsPage(0x100000); }, nullptr, true, 0, 0x20000, 0, {}, {}},
        KindCase{"READ CAPACITY (10) after a failed (16)", nullptr, &failCapacity16, true, 0, 0, 512,
                 {SCSIOP_READ_CAPACITY}, {}},
        KindCase{"no capacity at all: no disk of 0 blocks", nullptr, &failBothCapacities, false, 127, 0, 0, {},
                 {0x55}},
        KindCase{"not ready without sense", nullptr, &failTestUnitReady, false, 127, 0, 0, {}, {0x85}},
        KindCase{"CD/DVD: GET CONFIGURATION and nothing more",
                 [](ChildUnit& u) {
                     // Peripheral device type 5 is a CD/DVD unit, and the row expects the same 5
                     // as the device's result.
                     u.type = 5;
                     u.removable = true;
                 },
                 nullptr, true, 5, 0, 0, {0x46}, {SCSIOP_TEST_UNIT_READY, SCSIOP_READ_CAPACITY16}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(DiscoveryTest, APasswordLockedDiskSkipsTcgDiscoveryAndTheLimitsPage) {
    ChildUnit& u = addUnit(0, 0, 0, "LOCKED");
    u.securitySupported = true;
    // The lock is what differs from the TCG test below, which also sets securitySupported. The
    // golden run does ask for page 0xB0, so its absence here is due to the lock as well.
    u.passwordLocked = true;
    TransportDevice* d = discover();
    ASSERT_NE(d, nullptr);
    for (const auto& c : commands()) {
        EXPECT_FALSE(c.first == 0xA2 && c.second == 0x01) << "TCG discovery";
        EXPECT_FALSE(c.first == 0x12 && c.second == 0xB0) << "limits page";
    }
    EXPECT_EQ(d->identity.passwordLocked, 1);
}

TEST_F(DiscoveryTest, TcgLockingStateComesFromTheLevelZeroReply) {
    ChildUnit& u = addUnit(0, 0, 0, "OPAL");
    u.securitySupported = true;
    u.tcgLevel0.assign(512, 0);
    // The length field does not count its own four bytes: the 48-byte header leaves 44, and the
    // feature adds 4 bytes of descriptor header and 12 of data, 60 in all.
    u.tcgLevel0[3] = 44 + 16;  // header and one feature of 12 data bytes
    u.tcgLevel0[48] = 0x00;
    u.tcgLevel0[49] = 0x02;
    u.tcgLevel0[51] = 12;
    // The feature starts at byte 48 with code 0x0002, locking, and its flags follow the 4-byte
    // descriptor header. 0x14 is bit 2 (locked) plus bit 4 (MBR enabled).
    u.tcgLevel0[52] = 0x14;  // locked, MBR enabled
    TransportDevice* d = discover();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->identity.locked, 1);
    EXPECT_EQ(d->identity.shadowMbrEnabled, 1);
    EXPECT_EQ(d->identity.securitySupported, 1);
}

TEST_F(DiscoveryTest, UnitPowerStopsASpinningNvmeDiskBeforeShutdownAndMarksItPoweredDown) {
    ChildUnit& u = addUnit(0, 0, 0, "NVME");
    u.nvme = true;
    u.ata = false;
    TransportDevice* d = discover();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->hasPassthroughTarget());
    ASSERT_EQ(static_cast<ULONG>(d->identity.interfaceKind), 2u);
    const size_t from = script().calls.size();
    BlockPool* pool = transport().requestPool;
    // Walks the pool's free list, in which the first word of a free block points to the next one.
    // The count is sound only while nothing takes or returns blocks, so it is called between steps
    // of the machine.
    auto freeBlocks = [&] {
        size_t n = 0;
        for (void* b = pool->freeList; b != nullptr; b = *static_cast<void**>(b)) ++n;
        return n;
    };
    const size_t freeBefore = freeBlocks();

    // The 4 is the address length: the path, target, LUN and reserved bytes that follow it.
    STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 0, 0, 0, 0};
    STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 5, StorPowerDeviceD3};
    EXPECT_EQ(d->unitControl(ScsiUnitPower, &power), ScsiUnitControlSuccess);
    // Fatal on purpose, since the next line indexes the call log at `from`. It also shows that the
    // stop was the only request sent.
    ASSERT_EQ(script().calls.size(), from + 1);
    const ChildCall& stop = script().calls[from];
    EXPECT_EQ(stop.cdb0, SCSIOP_START_STOP_UNIT);
    EXPECT_EQ(stop.cdb1, 1) << "immediate";
    EXPECT_EQ(stop.cdb4, 0) << "stop";
    EXPECT_EQ(stop.tag, raidport::InternalCommand);
    EXPECT_EQ(freeBlocks(), freeBefore) << "the stop's request went back after its answer";
    ASSERT_EQ(script().unitControls.size(), 1u);
    EXPECT_EQ(script().unitControls[0].second, StorPowerDeviceD3);
    EXPECT_EQ(d->started, 0);
    EXPECT_EQ(d->poweredDown, 1);

    // D0 lets the device's held I/O go again.
    d->setFlags(DeviceQueueFlag::ResumeHold);
    STOR_UNIT_CONTROL_POWER on{reinterpret_cast<STOR_ADDRESS*>(&address), 0, StorPowerDeviceD0};
    d->unitControl(ScsiUnitPower, &on);
    EXPECT_EQ(d->poweredDown, 0);
    EXPECT_EQ(d->currentFlags() & DeviceQueueFlag::ResumeHold, 0u);
}

// A stop the child answers late: unit control goes on at once, a timer watches
// the answer, and the request goes back to the pool only once the child let go;
// one never answered keeps its block for good.
class ShutdownStopTest : public DiscoveryTest {
protected:
    // Runs one scenario with two endings. The child keeps the stop pending, so the test decides
    // when, or whether, its answer arrives, and the free block count tells who holds the request.
    void lateStop(bool answered) {
    {
        SCOPED_TRACE(answered ? "answered after 2 s" : "never answered");
        ChildUnit& u = addUnit(0, 0, 0, "NVMESTOP");
        u.nvme = true;
        u.ata = false;
        TransportDevice* d = discover();
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->hasPassthroughTarget());
        BlockPool* pool = transport().requestPool;
        auto freeBlocks = [&] {
            size_t n = 0;
            for (void* b = pool->freeList; b != nullptr; b = *static_cast<void**>(b)) ++n;
            return n;
        };
        const size_t freeBefore = freeBlocks();
        // Installed only after discover, because discovery sends a START STOP UNIT of its own that
        // has to be answered.
        script().hook = [](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
            if (srb->Cdb[0] == SCSIOP_START_STOP_UNIT) return SRB_STATUS_PENDING;
            return std::nullopt;
        };
        // Emptied so that entry 0 below is the stop and the count of unit controls covers this
        // call alone.
        script().never.clear();
        script().unitControls.clear();
        STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 0, 0, 0, 0};
        STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 5, StorPowerDeviceD3};
        const int64_t before = m().now();
        EXPECT_EQ(d->unitControl(ScsiUnitPower, &power), ScsiUnitControlSuccess);
        // 10'000 units of 100 ns are 1 ms of simulated time, far less than any wait for the child
        // would take.
        EXPECT_LT(m().now() - before, 10'000) << "no stall waits for the child's answer";
        ASSERT_EQ(script().never.size(), 1u);
        EXPECT_EQ(script().unitControls.size(), 1u) << "the D3 is forwarded at once";
        // Exactly one block is out: the one that carries the stop.
        EXPECT_EQ(freeBlocks(), freeBefore - 1);
        m().runUntilIdle(m().now() + 2 * 10'000'000ll);
        EXPECT_EQ(freeBlocks(), freeBefore - 1) << "the child still holds the stop";
        if (answered) {
            completeHeld(script().never[0], SRB_STATUS_SUCCESS);
            // Gives the completion 10 ms to run through and return the block.
            m().runUntilIdle(m().now() + 10 * 10'000);
            EXPECT_EQ(freeBlocks(), freeBefore) << "the block went back after the answer";
        } else {
            // Ends as soon as the watch lets go of the stop; the 30 s are only an upper bound, and
            // the checks below hold the actual moment to between 10 and 12 s.
            m().runUntil([&] { return d->shutdownStop == nullptr; }, before + 30 * 10'000'000ll);
            EXPECT_EQ(d->shutdownStop, nullptr) << "the watch gave up";
            EXPECT_GE(m().now() - before, 10 * 10'000'000ll) << "after 10 s";
            EXPECT_LE(m().now() - before, 12 * 10'000'000ll);
            // The child may still answer into that block, so handing it to another request would
            // let a late completion hit the wrong one.
            EXPECT_EQ(freeBlocks(), freeBefore - 1) << "an unanswered stop's block is never reused";
            // The fixture ends the transport with that block still out, where a removal
            // would have had the child answer it first.
            for (BlockPool* p : {transport().requestPool, transport().srbExtensionPool, transport().sgListPool}) {
                if (p != nullptr) p->checked = 0;
            }
        }
        script().hook = nullptr;
    }
    }
};

TEST_F(ShutdownStopTest, AnsweredLateItsBlockReturnsAfterTheAnswer) { lateStop(true); }
TEST_F(ShutdownStopTest, NeverAnsweredItsBlockIsKept) { lateStop(false); }

TEST_F(DiscoveryTest, AD3OfADiskStillTakenToSpinDoesNotMarkItPoweredDown) {
    addUnit(0, 0, 0, "SPINS");
    TransportDevice* d = discover();
    ASSERT_NE(d, nullptr);
    STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 0, 0, 0, 0};
    STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 0, StorPowerDeviceD3};
    d->unitControl(ScsiUnitPower, &power);
    EXPECT_EQ(d->poweredDown, 0);
    // An ATA disk that still counts as started gets no stop from the D3; the single START STOP
    // UNIT is the one in the golden command list.
    EXPECT_EQ(countCalls(SCSIOP_START_STOP_UNIT, 0, 0, 0), 1u) << "only discovery's start";
    d->started = 0;  // as after an engine START STOP UNIT stop
    d->unitControl(ScsiUnitPower, &power);
    EXPECT_EQ(d->poweredDown, 1);
}

TEST_F(DiscoveryTest, TheSerialisedModuleHoldsItsQueueWithoutALockWhileItsPowerChanges) {
    ChildUnit& u = addUnit(0, 0, 0, "MODULE");
    u.pciDeviceId = 0x0A54;
    TransportDevice* d = discover();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(static_cast<USHORT>(d->identity.pciDeviceId), 0x0A54);
    ULONG flagsInside = 0;
    // Samples the flags from inside the child's unit control. Once unitControl has returned, the
    // hold is gone again and could not be seen.
    script().onUnitControl = [&] { flagsInside = d->currentFlags(); };
    STOR_ADDRESS_BTL8 address{STOR_ADDRESS_TYPE_BTL8, 0, 4, 0, 0, 0, 0};
    STOR_UNIT_CONTROL_POWER power{reinterpret_cast<STOR_ADDRESS*>(&address), 0, StorPowerDeviceD0};
    EXPECT_EQ(d->unitControl(ScsiUnitPower, &power), ScsiUnitControlSuccess);
    EXPECT_NE(flagsInside & 0x800, 0u) << "held during the child's unit control";
    EXPECT_EQ(d->currentFlags() & 0x800, 0u) << "released after it";
    EXPECT_EQ(d->powerBusy, 0);
}

}  // namespace
}  // namespace scantest
