// The per-I/O trace of host requests on a RAID volume: with the driver-wide
// switch on, each request the engine takes is numbered from the driver-wide
// counter, its member requests carry that number and its source, and its
// completion leaves one HOSTIO line; with the switch off nothing is written
// and no number is used up.
#include <cstdio>
#include <cstring>

#include "os/trace/TraceSink.h"
#include "raidport/HostServices.h"
#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;

constexpr USHORT kTrim = 0x1000;
constexpr ULONG64 kPerMember = 1u << 12;

struct MemberSeen {
    UCHAR command;
    USHORT originTag;
    ULONG handle;
};
std::vector<MemberSeen> gMembers;

bool recordAndServe(void* device, QobIoReq* request) {
    gMembers.push_back({request->command, request->originTag, request->traceHandle});
    return Members::start(device, request);
}

std::vector<std::string> eventLines() {
    std::vector<std::string> out;
    for (const hbxos::TraceLine& line : hbxos::TraceSink::current().lines()) {
        if (IsEqualGUID(line.messageGuid, kEngineTraceGuid) && line.text.find("EVENT: ") != std::string::npos) {
            out.push_back(line.text);
        }
    }
    return out;
}

class HostTraceTest : public HostTest {
protected:
    void SetUp() override {
        memberCapabilities = kTrim;
        a = &boot({{"Stripe", 0, kPerMember}});
        raid()->qob->featureFlagC = 1;
        t = target("Stripe");
        ASSERT_NE(t, nullptr);
        raidport::setStartDiskIo(&recordAndServe);
        gMembers.clear();
        hbxos::TraceSink::current().clear();
    }
    void TearDown() override {
        engineGlobals().EtwEnabled = 0;
        QobIoReq::resetTraceHandles(0);
    }

    StorPortAdapter* a = nullptr;
    raidport::RaidTarget* t = nullptr;
};

TEST_F(HostTraceTest, WithTheSwitchOffNothingIsWrittenAndNoHandleIsUsedUp) {
    engineGlobals().EtwEnabled = 0;
    QobIoReq::resetTraceHandles(7);
    EXPECT_EQ(scsi(*a, t, cdb10(0x28, 0, 256), 256 * 512).status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(scsi(*a, t, unmapCdb(24), 0, unmapList({{0, 8}})).status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(eventLines().empty());
    ASSERT_FALSE(gMembers.empty());
    for (const MemberSeen& m : gMembers) EXPECT_EQ(m.handle, 0u);
    EXPECT_EQ(QobIoReq::nextTraceHandle(), 7u);
}

// Each request takes the next handle; what it sends to the members carries
// that handle and the request's source (48 host I/O, 65 UNMAP), and its
// completion line names the host's operation, range and timing.
TEST_F(HostTraceTest, EachHostRequestsMembersCarryItsHandleAndItsCompletionLineClosesIt) {
    engineGlobals().EtwEnabled = 1;
    QobIoReq::resetTraceHandles(0x40);
    struct Row {
        const char* name;
        std::vector<UCHAR> cdb;
        std::vector<UCHAR> out;
        ULONG dataIn;
        const char* line;  // up to START
        UCHAR memberCommand;
        USHORT source;
        size_t members;
    };
    std::vector<UCHAR> data(256 * 512, 0x5A);
    const std::vector<UCHAR> list = unmapList({{16, 8}, {130, 40}});
    const Row rows[] = {
        {"READ(10) over both members", cdb10(0x28, 0, 256), {}, 256 * 512,
         "HOSTIO, RAIDCOMP, EVENT: 104, HANDLE: 40, OP: 28, LBA: 0, BC: 20000,, START: ", QobIoCmd::Read, 48, 2},
        {"WRITE(16) on one member", cdb16(0x8A, 0x180, 8), std::vector<UCHAR>(data.begin(), data.begin() + 4096), 0,
         "HOSTIO, RAIDCOMP, EVENT: 104, HANDLE: 41, OP: 8a, LBA: 180, BC: 1000,, START: ", QobIoCmd::Write, 48, 1},
        {"UNMAP of two ranges", unmapCdb(list.size()), list, 0,
         "HOSTIO, RAIDCOMP, EVENT: 104, HANDLE: 42, OP: 42, LBA: 0, BC: 28,, START: ", QobIoCmd::TrimDescrpt, 65, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        gMembers.clear();
        hbxos::TraceSink::current().clear();
        const int64_t before = machine.now();
        ASSERT_EQ(scsi(*a, t, row.cdb, row.dataIn, row.out).status, SRB_STATUS_SUCCESS);
        size_t carried = 0;
        for (const MemberSeen& m : gMembers) {
            if (m.command != row.memberCommand) continue;
            ++carried;
            EXPECT_EQ(m.originTag, row.source);
            EXPECT_EQ(m.handle, std::strtoul(std::strstr(row.line, "HANDLE: ") + 8, nullptr, 16));
        }
        EXPECT_EQ(carried, row.members);
        const std::vector<std::string> lines = eventLines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& text = lines[0];
        ASSERT_EQ(text.rfind(row.line, 0), 0u) << text;
        // START and DELTA in microseconds of the 10 MHz performance counter.
        unsigned long long start = 0;
        int delta = -1;
        ASSERT_EQ(std::sscanf(text.c_str() + std::strlen(row.line), "%llx, DELTA: %d", &start, &delta), 2) << text;
        EXPECT_GE(static_cast<int64_t>(start), before / 10);
        EXPECT_GE(delta, 0);
        EXPECT_LE(static_cast<int64_t>(start) + delta, machine.now() / 10 + 1);
        EXPECT_EQ(text.back(), '\n');
    }
}

TEST_F(HostTraceTest, TheHandleCounterWrapsAfterItsLastValueAndNeverHandsOutAllOnes) {
    engineGlobals().EtwEnabled = 1;
    QobIoReq::resetTraceHandles(0xFFFFFFFD);
    std::vector<ULONG> handles;
    for (int i = 0; i < 3; ++i) {
        gMembers.clear();
        ASSERT_EQ(scsi(*a, t, cdb10(0x28, 0, 8), 8 * 512).status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(gMembers.size(), 1u);
        handles.push_back(gMembers[0].handle);
    }
    EXPECT_EQ(handles, (std::vector<ULONG>{0xFFFFFFFD, 0xFFFFFFFE, 0}));
}

}  // namespace
