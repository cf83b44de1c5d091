// The bus driver's own management requests ("TavixRmp", "TOPOLOGY", "CSMISAS"):
// sizes refused one byte below each minimum, the replies built from the
// children's slots and functions, and the requests it merges over its children.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "hw/jox/JoxTopology.h"
#include "nt/bugcheck.h"
#include "os/kernel/MachineImpl.h"
#include "os/registry/Registry.h"
#include "platform/Pool.h"
#include "remapport/RemapFixture.h"

namespace {

using hbxhw::jox::FunctionKind;
using hbxhw::jox::JoxTopologyBuilder;
using namespace remaptest;

// The fixture starts a controller with child drives, hands hand-built I/O-control requests to the
// driver's build and start routines, and then reads the status and the reply bytes in the same
// buffer. Most tests call fourDrives first, because the slots they address are checked there, then
// make requests with request and pass them through send. Expected values come from the slots, the
// port or the fake children's state, which the tests may edit after start to set up a case. The
// level tests at the end also advance the simulated machine's clock, since those requests finish
// after start-I/O has returned.
class IoctlTest : public RemapTest {
protected:
    // Four NVMe drives behind root ports: slots 2 to 5.
    void fourDrives() {
        // The ASSERT macros here only leave this helper, not the calling test. The call log is
        // cleared last, so a test that counts child calls sees those made after start.
        makeController();
        JoxTopologyBuilder b(*jox);
        for (unsigned f = 0; f < 4; ++f) b.endpointBelow(b.rootPort(1, f), FunctionKind::Nvme);
        ASSERT_EQ(start(), SP_RETURN_FOUND);
        for (ULONG i = 2; i <= 5; ++i) ASSERT_TRUE(slot(i).enabled) << i;
        ChildDoubles::get().calls.clear();
    }

    // An I/O-control SRB whose buffer holds exactly `transfer` bytes (at least the header).
    SCSI_REQUEST_BLOCK* request(const char* signature, ULONG code, ULONG transfer, ULONG length, UCHAR path = 2) {
        SCSI_REQUEST_BLOCK* s = srb(SRB_FUNCTION_IO_CONTROL, path);
        // The buffer never drops below the 28-byte header, so the header writes below stay in
        // bounds even for a tiny transfer. DataTransferLength still carries the exact value asked
        // for.
        auto* b = static_cast<UCHAR*>(machine.allocateBuffer(transfer < 28 ? 28 : transfer));
        std::memset(b, 0, transfer < 28 ? 28 : transfer);
        auto* h = reinterpret_cast<SRB_IO_CONTROL*>(b);
        h->HeaderLength = 28;
        // At most 8 bytes are copied and no terminator. "CSMISAS" has 7 characters, so its eighth
        // byte stays 0 from the memset.
        std::memcpy(h->Signature, signature, std::strlen(signature) < 8 ? std::strlen(signature) : 8);
        h->ControlCode = code;
        h->Length = length;
        s->DataBuffer = b;
        s->DataTransferLength = transfer;
        buffers.push_back(b);
        return s;
    }
    // Build-I/O, and start-I/O when build-I/O hands the request on.
    UCHAR send(SCSI_REQUEST_BLOCK* s) {
        // The status is read straight after the call, so it is final only for requests the driver
        // completes before returning. Later completions need the clock to run, as in LevelTest.
        if (RemapPortBuildIo(ext, s)) RemapPortStartIo(ext, s);
        return s->SrbStatus;
    }
    static UCHAR* data(SCSI_REQUEST_BLOCK* s) { return static_cast<UCHAR*>(s->DataBuffer); }
    // memcpy is used because reply fields can sit at odd offsets, such as 33 in the
    // configuration-space replies.
    static ULONG u32(const UCHAR* p) { ULONG v; std::memcpy(&v, p, 4); return v; }
    static USHORT u16(const UCHAR* p) { USHORT v; std::memcpy(&v, p, 2); return v; }
    // ReturnCode follows HeaderLength (4 bytes), Signature (8), Timeout (4) and ControlCode (4),
    // hence offset 20.
    static ULONG returnCode(SCSI_REQUEST_BLOCK* s) { return u32(data(s) + 20); }

    // Buffers are kept until here so a test can read a reply after completion. This body runs
    // before the base fixture is torn down.
    ~IoctlTest() override {
        for (void* b : buffers) machine.freeBuffer(b);
    }
    std::vector<void*> buffers;
};

// In the table below transfer is 28 plus length in each row, for example 28 + 259 = 287. The two
// are kept apart because the driver must check each by itself.
struct SizeCase {
    ULONG code;
    ULONG transfer;  // smallest accepted DataTransferLength
    ULONG length;    // smallest accepted Length
};

TEST_F(IoctlTest, EveryRemapCodeIsRefusedOneByteBelowEachMinimumAndTakenAtIt) {
    fourDrives();
    const SizeCase cases[] = {
        {0x7EF50410, 36, 8},   {0x80000D01, 44, 16},  {0x80000D02, 28, 0},   {0x80000D04, 28, 0},
        {0x80000D05, 45, 17},  {0x80000D06, 33, 5},   {0x80000D07, 33, 5},   {0x80000D08, 36, 8},
        {0x80000D09, 287, 259}, {0x80000D0A, 62, 34}, {0x80000D0B, 287, 259}, {0x80000D0C, 30, 2},
        {0x80000D11, 31, 3},   {0x80000D12, 32, 4},   {0x80000E01, 44, 16},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        // A transfer of 28 is the bare header, so one byte less would test the header itself and
        // not the payload minimum.
        if (c.transfer > 28) {
            EXPECT_EQ(send(request("TavixRmp", c.code, c.transfer - 1, c.length)), SRB_STATUS_INVALID_REQUEST);
        }
        // Length is unsigned: 0 - 1 would become 0xFFFFFFFF, a huge length instead of a short one.
        if (c.length > 0) {
            EXPECT_EQ(send(request("TavixRmp", c.code, c.transfer, c.length - 1)), SRB_STATUS_INVALID_REQUEST);
        }
        SCSI_REQUEST_BLOCK* ok = request("TavixRmp", c.code, c.transfer, c.length);
        // Payload bytes that the driver also validates are filled in, so that a refusal could only
        // come from the sizes. Byte 29 repeats the total size, 31 here and 32 for the next code.
        if (c.code == 0x80000D11) data(ok)[28] = 1, data(ok)[29] = 31;
        // Byte 30 stays 0, which makes this a read of the level, so it completes within send.
        if (c.code == 0x80000D12) data(ok)[28] = 1, data(ok)[29] = 32;
        if (c.code == 0x80000D05) data(ok)[30] = 2;
        // Byte 28 selects a slot for these two codes, and slot 2 holds an enabled drive.
        if (c.code == 0x80000D06 || c.code == 0x80000D07) data(ok)[28] = 2;
        const UCHAR status = send(ok);
        EXPECT_NE(status, SRB_STATUS_INVALID_REQUEST);
        EXPECT_NE(status, SRB_STATUS_PENDING);
        EXPECT_EQ(ok->PathId, 2) << "completed with the path the layers above gave";
    }
    // 512 is 28 + 484, above the minimums in the table, which leaves the code as the reason for
    // refusal.
    EXPECT_EQ(send(request("TavixRmp", 0x80000DFF, 512, 484)), SRB_STATUS_INVALID_REQUEST) << "unknown code";
    EXPECT_TRUE(ChildDoubles::get().calls.empty()) << "no child sees the bus driver's own requests";
}

TEST_F(IoctlTest, ChildKindIdsAndPresenceComeFromTheSlotOfThePath) {
    fourDrives();
    SCSI_REQUEST_BLOCK* kind = request("TavixRmp", 0x80000D01, 44, 16, 3);
    ASSERT_EQ(send(kind), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(data(kind) + 28), ULONG(ChildAttachmentOther));
    EXPECT_EQ(u32(data(kind) + 32), ULONG(ChildKindNvme));
    EXPECT_EQ(u32(data(kind) + 36), slot(3).linkWidthCode);
    EXPECT_EQ(u32(data(kind) + 40), slot(3).linkSpeedCode);
    EXPECT_NE(slot(3).linkSpeedCode, 0u);

    // The transfer is larger than needed on purpose: the driver must cut DataTransferLength from
    // 64 to the 36 bytes it filled, 28 + 8.
    SCSI_REQUEST_BLOCK* ids = request("TavixRmp", 0x80000D04, 64, 8, 3);
    ASSERT_EQ(send(ids), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u16(data(ids) + 28), slot(3).vendorId);
    EXPECT_EQ(u16(data(ids) + 30), slot(3).deviceId);
    EXPECT_EQ(u16(data(ids) + 32), slot(3).subsystemId);
    EXPECT_EQ(ids->DataTransferLength, 36u);

    // Both requests have sizes accepted elsewhere, so only the path can be at fault, and it gets
    // its own status instead of INVALID_REQUEST.
    EXPECT_EQ(send(request("TavixRmp", 0x80000D01, 44, 16, 9)), SRB_STATUS_INVALID_PATH_ID) << "no child at 9";
    EXPECT_EQ(send(request("TavixRmp", 0x80000D04, 36, 8, 15)), SRB_STATUS_INVALID_PATH_ID);

    SCSI_REQUEST_BLOCK* query = request("TavixRmp", 0x7EF50410, 36, 8);
    ASSERT_EQ(send(query), SRB_STATUS_SUCCESS);
    EXPECT_EQ(u32(data(query) + 28), 1u);
    EXPECT_EQ(u32(data(query) + 32), 5u);
}

// Bit i stands for slot i: (1 << 2) | (1 << 5) is 4 + 32 = 0x24. The mask travels in ReturnCode,
// which is why the request needs no payload.
TEST_F(IoctlTest, ChildMaskOfSlotsTwoAndFiveIs0x24) {
    fourDrives();
    slot(3).enabled = 0;
    slot(4).enabled = 0;
    SCSI_REQUEST_BLOCK* s = request("TavixRmp", 0x80000D02, 28, 0);
    ASSERT_EQ(send(s), SRB_STATUS_SUCCESS);
    EXPECT_EQ(returnCode(s), 0x24u);
}

TEST_F(IoctlTest, ConfigurationSpaceCopiesAtMostOnePageAndOnlyWhatTheBufferHolds) {
    fourDrives();
    constexpr ULONG kWanted = 8192;
    SCSI_REQUEST_BLOCK* s = request("TavixRmp", 0x80000D06, 33 + kWanted, 5 + kWanted);
    // Byte 28 is the slot, bytes 31 and 32 the wanted count, and the copied data starts at 33.
    data(s)[28] = 4;
    // Only the low two bytes are copied, which is enough because 8192 fits in 16 bits on this
    // little-endian layout.
    std::memcpy(data(s) + 31, &kWanted, 2);
    // The fill pattern shows where the copy stops: offset 4095 of the data must change and offset
    // 4096 must not.
    std::memset(data(s) + 33, 0xA5, kWanted);
    ASSERT_EQ(send(s), SRB_STATUS_SUCCESS);
    // ReturnCode tells the outcome of the copy apart from the SRB status: 1 here, and 2 below when
    // the buffer is too small.
    EXPECT_EQ(returnCode(s), 1u);
    EXPECT_EQ(u16(data(s) + 33), slot(4).vendorId);
    EXPECT_EQ(u16(data(s) + 35), slot(4).deviceId);
    EXPECT_NE(data(s)[33 + 4095], 0xA5) << "the page's last dword is copied (it is 0 or a register)";
    EXPECT_EQ(data(s)[33 + 4096], 0xA5) << "nothing past one page";

    // The bridge above the drive: a type-1 header.
    SCSI_REQUEST_BLOCK* bridge = request("TavixRmp", 0x80000D07, 33 + 64, 5 + 64);
    data(bridge)[28] = 4;
    const USHORT sixtyFour = 64;
    std::memcpy(data(bridge) + 31, &sixtyFour, 2);
    ASSERT_EQ(send(bridge), SRB_STATUS_SUCCESS);
    // The top bit of the header type byte is the multifunction flag, so it is masked off before
    // comparing.
    EXPECT_EQ(data(bridge)[33 + 0x0E] & 0x7F, 1) << "header type 1";

    // Asking more than the buffer holds copies nothing.
    SCSI_REQUEST_BLOCK* small = request("TavixRmp", 0x80000D06, 33 + 16, 21);
    data(small)[28] = 4;
    const USHORT seventeen = 17;
    std::memcpy(data(small) + 31, &seventeen, 2);
    ASSERT_EQ(send(small), SRB_STATUS_SUCCESS);
    EXPECT_EQ(returnCode(small), 2u);
    // The buffer was zeroed, so a zero dword shows that not even the part that would fit was
    // copied.
    EXPECT_EQ(u32(data(small) + 33), 0u);
}

TEST_F(IoctlTest, AffinityCountIsClampedToTheMessagesHeldBeforeTheSizeCheck) {
    fourDrives();
    ASSERT_TRUE(RemapPortInitialize(ext));
    const ULONG held = port()->grantedMessages;
    // A count near 2^64 once wrapped the size check: 36 + 8 x count fitted a 36-byte buffer.
    for (ULONG64 count : {~0ull, 0x2000000000000000ull, 0x1FFFFFFFFFFFFFFFull}) {
        // The buffer is one byte too small for the clamped count: with 4 messages it is 36 + 32 -
        // 1 = 67 bytes. With none held nothing is subtracted, and 36 bytes are enough. In
        // unclamped 64-bit arithmetic 0x2000000000000000 x 8 wraps to 0 and would pass.
        SCSI_REQUEST_BLOCK* s = request("TavixRmp", 0x80000D08, 36 + 8 * held - (held ? 1 : 0), 8);
        std::memcpy(data(s) + 28, &count, 8);
        EXPECT_EQ(send(s), held ? SRB_STATUS_INVALID_REQUEST : SRB_STATUS_SUCCESS) << count;
    }
    // This is the exact size for the messages held, so the same huge count must now succeed.
    SCSI_REQUEST_BLOCK* s = request("TavixRmp", 0x80000D08, 36 + 8 * held, 8 + 8 * held);
    const ULONG64 count = ~0ull;
    std::memcpy(data(s) + 28, &count, 8);
    ASSERT_EQ(send(s), SRB_STATUS_SUCCESS);
    ULONG64 reply;
    std::memcpy(&reply, data(s) + 28, 8);
    // The driver writes the clamped count back over the caller's value, so the reader knows how
    // many 8-byte entries follow at offset 36.
    EXPECT_EQ(reply, held);
    for (ULONG i = 0; i < held; ++i) {
        ULONG64 affinity;
        std::memcpy(&affinity, data(s) + 36 + 8 * i, 8);
        EXPECT_EQ(affinity, port()->messageAffinity[i]) << i;
    }
}

TEST_F(IoctlTest, ManagementLevelGetSetAndOneChangeAtATime) {
    fourDrives();
    // Byte 29 is the structure size, byte 30 chooses set (1) or get (0), and byte 31 carries the
    // level in or out.
    auto level = [&](UCHAR set, UCHAR value) {
        SCSI_REQUEST_BLOCK* s = request("TavixRmp", 0x80000D12, 32, 4);
        data(s)[28] = 1;
        data(s)[29] = 32;
        data(s)[30] = set;
        data(s)[31] = value;
        return s;
    };
    // 0xEE is put where the answer goes, so the 0 read back must have been written by the driver.
    SCSI_REQUEST_BLOCK* get = level(0, 0xEE);
    ASSERT_EQ(send(get), SRB_STATUS_SUCCESS);
    EXPECT_EQ(data(get)[31], 0);
    EXPECT_EQ(send(level(1, 0)), SRB_STATUS_SUCCESS) << "the current level completes at once";
    // 4 is just past the highest level these tests set, which is 3.
    EXPECT_EQ(send(level(1, 4)), SRB_STATUS_INVALID_REQUEST);
    SCSI_REQUEST_BLOCK* badSize = level(1, 2);
    data(badSize)[29] = 31;
    EXPECT_EQ(send(badSize), SRB_STATUS_INVALID_REQUEST);

    int other = 0;
    // The address of a local serves as a marker for a request in progress. It is only compared
    // here, never used as a request.
    port()->pendingManagementRequest = &other;
    SCSI_REQUEST_BLOCK* second = level(1, 2);
    EXPECT_TRUE(RemapPortBuildIo(ext, second)) << "another level goes on to start-I/O";
    RemapPortStartIo(ext, second);
    EXPECT_EQ(second->SrbStatus, SRB_STATUS_ERROR) << "while another level request is pending";
    // The refused request must leave the pending pointer alone, or a third request could slip in
    // beside the first.
    EXPECT_EQ(port()->pendingManagementRequest, &other);
    // Cleared before the local goes out of scope, so no pointer to it stays behind in the port.
    port()->pendingManagementRequest = nullptr;

    SCSI_REQUEST_BLOCK* state = request("TavixRmp", 0x80000D0C, 30, 2);
    ASSERT_EQ(send(state), SRB_STATUS_SUCCESS);
    EXPECT_EQ(data(state)[28], 0) << "management not enabled";
    EXPECT_EQ(data(state)[29], 1) << "so inactive";
}

TEST_F(IoctlTest, TopologyNeedsFiftySixBytesOfPayloadAndAsksThePathsChild) {
    fourDrives();
    EXPECT_EQ(send(request("TOPOLOGY", 0, 28 + 55, 55)), SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(ChildDoubles::get().calls.empty());
    SCSI_REQUEST_BLOCK* s = request("TOPOLOGY", 0, 28 + 56, 56, 3);
    // The returned status is ignored, as this test is about the forwarding: which child is called
    // and with what path.
    send(s);
    ASSERT_EQ(ChildDoubles::get().calls.size(), 1u);
    EXPECT_EQ(ChildDoubles::get().calls[0].what, "build");
    EXPECT_EQ(ChildDoubles::get().calls[0].child, 3u);
    EXPECT_EQ(ChildDoubles::get().calls[0].value, 0u) << "the child sees path 0";
    // The path is changed only for the child's view; the caller must get its own value, 3, back.
    EXPECT_EQ(s->PathId, 3);
    EXPECT_EQ(u32(data(s) + 28), 56u);
}

// An AHCI child that answers GET_PHY_INFO with as many phys as its slot says.
std::map<ULONG, UCHAR> gPhys;
BOOLEAN phyInfoChild(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    auto* b = static_cast<UCHAR*>(srb->DataBuffer);
    // A child missing from the map gets a default entry of 0 and so reports no phys.
    const UCHAR n = gPhys[ChildDoubles::index(ext)];
    b[28] = n;
    for (UCHAR e = 0; e < n; ++e) {
        // Entries are 64 bytes each after a 4-byte head, so a 2052-byte payload has room for (2052
        // - 4) / 64 = 32.
        UCHAR* entry = b + 32 + 64 * e;
        entry[49] = e;
        entry[12] = 0xEE;  // Identify.bSASAddress[0]: the bus driver leaves it alone
        entry[20] = 0xEE;  // Identify.bPhyIdentifier: the child's own numbering, rewritten
    }
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    // The child completes inside build-I/O and returns FALSE, so no start-I/O is due for it.
    ChildPortNotification(RequestComplete, ext, srb);
    return FALSE_B;
}

TEST_F(IoctlTest, PhyInfoMergesTheAhciChildrenAndNamesEachPhyBySlot) {
    fourDrives();
    gPhys = {{2, 8}, {5, 6}};
    for (ULONG i : {2u, 5u}) {
        // A running NVMe slot is turned into an AHCI one by editing its kind, build routine and
        // target count. Slots 3 and 4 stay NVMe and must add nothing to the merged list.
        slot(i).kind = ChildKindAhci;
        slot(i).hwInitializationData.HwBuildIo = &phyInfoChild;
        slot(i).portConfig.MaximumNumberOfTargets = 8;
    }
    SCSI_REQUEST_BLOCK* s = request("CSMISAS", 20, 28 + 2052, 2052);
    ASSERT_EQ(send(s), SRB_STATUS_SUCCESS);
    EXPECT_EQ(returnCode(s), 0u);
    ASSERT_EQ(data(s)[28], 14);
    for (ULONG e = 0; e < 14; ++e) {
        const UCHAR* entry = data(s) + 32 + 64 * e;
        const ULONG slotIndex = e < 8 ? 2 : 5;
        // A phy's number is slot x 8 plus its index in the child: slot 2 gives 16 to 23, slot 5
        // gives 40 to 45. The children's entries follow each other in slot order without gaps.
        EXPECT_EQ(entry[20], slotIndex * 8 + (e < 8 ? e : e - 8)) << e;
        EXPECT_EQ(entry[12], 0xEE) << e;
        EXPECT_EQ(entry[50], slotIndex) << e;
    }
    EXPECT_EQ(send(request("CSMISAS", 20, 28 + 2051, 2052)), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(send(request("CSMISAS", 20, 28 + 2052, 2051)), SRB_STATUS_INVALID_REQUEST);

    // Too many phys overall: 8 + 8 + 8 + 8 would reach 32.
    gPhys = {{2, 8}, {3, 8}, {4, 8}, {5, 8}};
    // Slots 2 and 5 keep the AHCI setup from above, so four children now answer. The total must
    // fail the request, not yield a shortened list.
    for (ULONG i : {3u, 4u}) {
        slot(i).kind = ChildKindAhci;
        slot(i).hwInitializationData.HwBuildIo = &phyInfoChild;
        slot(i).portConfig.MaximumNumberOfTargets = 8;
    }
    EXPECT_EQ(send(request("CSMISAS", 20, 28 + 2052, 2052)), SRB_STATUS_ERROR);

    // A SATA signature for a phy whose slot holds no AHCI child.
    SCSI_REQUEST_BLOCK* sig = request("CSMISAS", 26, 52, 24);
    // The phy number is read back as slot x 8 + index: 73 is slot 9, phy 1, and slot 9 is empty.
    data(sig)[28] = 9 * 8 + 1;
    // The request itself succeeds and the missing phy is told through ReturnCode, so callers have
    // to look at both.
    ASSERT_EQ(send(sig), SRB_STATUS_SUCCESS);
    EXPECT_EQ(returnCode(sig), 2002u);
    EXPECT_EQ(send(request("CSMISAS", 26, 51, 24)), SRB_STATUS_INVALID_REQUEST);
}

// The bug-check callback copies the configuration space of every function behind
// the controller into its non-paged snapshot; an explicit 0 in the registry
// leaves it unregistered.
TEST_F(IoctlTest, BugCheckCopiesEveryFunctionsConfigurationSpace) {
    fourDrives();
    RemapPort::BugCheck& b = port()->bugCheck;
    ASSERT_TRUE(b.registered);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.record.Component)), "HBX_REMAPPORT");
    // Address and Count start with junk, so the zeros checked below must come from the callback.
    KBUGCHECK_ADD_PAGES pages{};
    pages.Address = 0x1234;
    pages.Count = 7;
    // The routine is called through its registered record, as the kernel would, but without an
    // actual bug check.
    b.record.CallbackRoutine(KbCallbackAddPages, &b.record, &pages, sizeof pages);
    EXPECT_EQ(pages.Flags, 1u);
    EXPECT_EQ(pages.Address, 0u);
    EXPECT_EQ(pages.Count, 0u) << "no pages are added";
    for (ULONG i = 2; i <= 5; ++i) {
        const PciFunction* f = slot(i).pciFunction;
        ASSERT_NE(f, nullptr);
        ASSERT_NE(f->snapshot, nullptr);
        // Configuration space is little-endian, so the low byte comes first: vendor id in bytes 0
        // and 1, device id in bytes 2 and 3.
        EXPECT_EQ(f->snapshot[0] | f->snapshot[1] << 8, slot(i).vendorId) << i;
        EXPECT_EQ(f->snapshot[2] | f->snapshot[3] << 8, slot(i).deviceId) << i;
        ASSERT_NE(f->parentBridge, nullptr);
        ASSERT_NE(f->parentBridge->snapshot, nullptr);
        EXPECT_EQ(f->parentBridge->snapshot[0x0E] & 0x7F, 1) << "the bridge above it too";
    }
}

TEST_F(IoctlTest, AnExplicitZeroLeavesTheBugCheckCallbackOut) {
    auto& reg = hbxos::Registry::current();
    // The value has to be in the registry before fourDrives, because that call starts the
    // controller and registration is settled by then.
    reg.setDword(reg.adapterParametersKey(true), "ControllerRegistersCopyOnBugCheckEnabled", 0);
    fourDrives();
    EXPECT_FALSE(port()->bugCheck.registered);
}

// An NVMe child that takes the pass-through power-state request and answers it
// from a DPC after `answerAfter` (never when negative).
struct PowerChild {
    // The child routines are plain function pointers with no context argument, so their state
    // lives in one shared object. It outlasts a test, and oneDrive resets it.
    static PowerChild& get() {
        static PowerChild p;
        return p;
    }
    std::vector<std::pair<ULONG, ULONG>> setFeatures;  // cdw10, cdw11
    std::vector<SCSI_REQUEST_BLOCK*> held;
    int64_t answerAfter = 20'000;  // 2 ms
    PVOID extension = nullptr;
};
BOOLEAN powerChildBuild(PVOID, SCSI_REQUEST_BLOCK* srb) {
    const auto* b = static_cast<const UCHAR*>(srb->DataBuffer);
    ULONG cdw10, cdw11;
    // The NVMe command starts at offset 32 of the buffer, and command dwords 10 and 11 lie at its
    // bytes 40 and 44.
    std::memcpy(&cdw10, b + 32 + 40, 4);
    std::memcpy(&cdw11, b + 32 + 44, 4);
    // Opcode 0x09 is Set Features. Other commands are not recorded but still go on to start-I/O.
    if (b[32] == 0x09) PowerChild::get().setFeatures.push_back({cdw10, cdw11});
    return TRUE_B;
}
BOOLEAN powerChildStart(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    PowerChild& p = PowerChild::get();
    p.extension = ext;
    // The request is recorded before the early return, so a test that asked for no answer can
    // complete it later by hand.
    p.held.push_back(srb);
    if (p.answerAfter < 0) return TRUE_B;
    hbxos::Machine* m = hbxos::Machine::current();
    // The answer arrives later from a DPC, never from inside start-I/O, so the driver has to wait
    // for it. The lambdas copy the pointers because this frame is gone by then.
    m->scheduleHardwareEvent(m->now() + p.answerAfter, [m, ext, srb] {
        m->queueDpc(1, [ext, srb] {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            ChildPortNotification(RequestComplete, ext, srb);
        });
    });
    return TRUE_B;
}

class LevelTest : public IoctlTest {
protected:
    // One Gen4 NVMe drive with five operational power states at slot 2.
    void oneDrive() {
        fourDrives();
        // Reset after the controller has started, so earlier tests and start leave no recorded
        // commands behind.
        PowerChild::get() = PowerChild{};
        // With the other drives off, a level change should send exactly one power-state command.
        for (ULONG i = 3; i <= 5; ++i) slot(i).enabled = 0;
        slot(2).operationalPowerStates = 5;
        // The code is one more than the link generation: 5 is generation 4, and the Gen3 test uses
        // 4.
        slot(2).linkSpeedCode = 5;  // 16 GT/s: generation 4
        slot(2).hwInitializationData.HwBuildIo = &powerChildBuild;
        slot(2).hwInitializationData.HwStartIo = &powerChildStart;
    }
    SCSI_REQUEST_BLOCK* setLevel(UCHAR level) {
        SCSI_REQUEST_BLOCK* s = request("TavixRmp", 0x80000D12, 32, 4);
        data(s)[28] = 1;
        data(s)[29] = 32;
        data(s)[30] = 1;
        data(s)[31] = level;
        EXPECT_TRUE(RemapPortBuildIo(ext, s));
        // Unlike send, this returns while the request is still open; the caller runs the machine
        // until completed reports it.
        RemapPortStartIo(ext, s);
        return s;
    }
    bool completed(SCSI_REQUEST_BLOCK* s) {
        return std::find(upper->completed.begin(), upper->completed.end(), s) != upper->completed.end();
    }
    size_t liveSurveyBlocks() {
        const uint32_t wanted = makePoolTag("surv");
        const auto& live = machine.impl().live;
        // Counts live pool blocks with the survey tag. Comparing with a count taken before the
        // request shows whether its power-state block is still held or was freed.
        return static_cast<size_t>(std::count_if(live.begin(), live.end(), [&](const auto& entry) {
            return entry.second.kind == hbxos::Allocation::Kind::Pool && entry.second.tag == wanted;
        }));
    }
    USHORT bridgeTargetSpeed() {
        const PciFunction* bridge = slot(2).pciFunction->parentBridge;
        // The low four bits of Link Control 2 are the target link speed: 1 is 2.5 GT/s, 2 is 5
        // GT/s.
        return bridge->read16(bridge->pcieCap + pcireg::kLinkCtl2) & 0xF;
    }
};

TEST_F(LevelTest, LevelThreeOnAGen4DriveWithFiveStatesSetsPowerStateFourAndSpeedTwo) {
    oneDrive();
    const size_t before = liveSurveyBlocks();
    SCSI_REQUEST_BLOCK* s = setLevel(3);
    EXPECT_FALSE(completed(s)) << "the level changes from the work item";
    // The work item completes the request, then lets the next level request in.
    machine.runUntil([&] { return completed(s) && port()->pendingManagementRequest == nullptr; },
                     machine.now() + 10 * 10'000'000ll);
    ASSERT_TRUE(completed(s));
    EXPECT_EQ(s->SrbStatus, SRB_STATUS_SUCCESS);
    ASSERT_EQ(PowerChild::get().setFeatures.size(), 1u);
    EXPECT_EQ(PowerChild::get().setFeatures[0].first, 2u) << "Power Management";
    EXPECT_EQ(PowerChild::get().setFeatures[0].second, 4u) << "power state P - 1";
    EXPECT_EQ(bridgeTargetSpeed(), 2) << "5 GT/s";
    EXPECT_EQ(port()->managementLevel, 3);
    EXPECT_EQ(port()->pendingManagementRequest, nullptr);
    EXPECT_EQ(liveSurveyBlocks(), before) << "the power-state request was freed once";
}

// A second point for the same rules: level 2 with four states gives power state 4 - 2 = 2, and a
// generation 3 link goes down to speed 2.
TEST_F(LevelTest, LevelTwoOnAGen3DriveWithFourStatesSetsPowerStateTwoAndSpeedTwo) {
    oneDrive();
    slot(2).operationalPowerStates = 4;
    slot(2).linkSpeedCode = 4;
    SCSI_REQUEST_BLOCK* s = setLevel(2);
    machine.runUntil([&] { return completed(s); }, machine.now() + 10 * 10'000'000ll);
    ASSERT_TRUE(completed(s));
    EXPECT_EQ(s->SrbStatus, SRB_STATUS_SUCCESS);
    ASSERT_EQ(PowerChild::get().setFeatures.size(), 1u);
    EXPECT_EQ(PowerChild::get().setFeatures[0].second, 2u);
    EXPECT_EQ(bridgeTargetSpeed(), 2);
}

// The waiter gives up after 5 s: the request then belongs to its completion,
// which frees it when the child finally answers (not the waiter, not twice).
TEST_F(LevelTest, AnAnswerAfterTheFiveSecondWaitIsFreedByItsCompletion) {
    oneDrive();
    // Set after oneDrive, which would otherwise put the 2 ms default back.
    PowerChild::get().answerAfter = -1;
    const size_t before = liveSurveyBlocks();
    SCSI_REQUEST_BLOCK* s = setLevel(3);
    const int64_t from = machine.now();
    // The 20 s limit lies well beyond the 5 s wait, so the run ends through the driver's timeout
    // and not through the limit.
    machine.runUntil([&] { return completed(s); }, machine.now() + 20 * 10'000'000ll);
    ASSERT_TRUE(completed(s));
    EXPECT_EQ(s->SrbStatus, SRB_STATUS_ERROR);
    EXPECT_GE(machine.now() - from, 5 * 10'000'000ll);
    // One entry means the command was not sent again after the timeout.
    ASSERT_EQ(PowerChild::get().held.size(), 1u);
    EXPECT_GT(liveSurveyBlocks(), before) << "still the child's";
    SCSI_REQUEST_BLOCK* late = PowerChild::get().held[0];
    void* e = PowerChild::get().extension;
    // The late answer is delivered from a DPC, the same way the child would normally give it.
    machine.queueDpc(0, [late, e] {
        late->SrbStatus = SRB_STATUS_SUCCESS;
        ChildPortNotification(RequestComplete, e, late);
    });
    // The request completed earlier, but the pending pointer may be cleared afterwards, so up to 1
    // s is allowed for that.
    machine.runUntil([&] { return port()->pendingManagementRequest == nullptr; }, machine.now() + 10'000'000);
    // One more millisecond lets remaining work finish before the blocks are counted.
    machine.runUntilIdle(machine.now() + 10'000);
    EXPECT_EQ(liveSurveyBlocks(), before) << "freed by its completion";
    EXPECT_EQ(port()->pendingManagementRequest, nullptr);
}

}  // namespace
