// The buffer-mapping rule: StorPort hands a miniport the data of a request it
// did not ask to have mapped (a read or a write under MapBuffers 1 or 2, any
// SCSI request under 0) as an address the CPU cannot touch. The probes touch
// such data the ways a driver would and are stopped with a violation naming
// the rule, the request and the code; the ways the rule allows (the
// scatter-gather list, StorPortGetSystemAddress, data StorPort maps) run
// through and move the caller's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nt/kernel.h"
#include "nt/miniport.h"
#include "nt/scsi.h"
#include "nt/storport.h"
#include "os/hal/BufferWindow.h"
#include "os/kernel/Machine.h"
#include "os/storport/StorPort.h"
#include "tests/standin_strict/ViolationCheck.h"

namespace {

using hbxos::Machine;
using hbxos::StorPort;
using hbxos::StorPortAdapter;

constexpr ULONG kDataBytes = 8192;

// ---- a miniport that touches the data of the request a probe sends

using Touch = void (*)(void* ext, SCSI_REQUEST_BLOCK* srb);
Touch g_touch = nullptr;
SCSI_REQUEST_BLOCK* g_probeSrb = nullptr;
void* g_kept = nullptr;  // an address the miniport kept past completion
volatile UCHAR g_sink = 0;

ULONG findAdapter(PVOID, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    config->MaximumNumberOfTargets = 1;
    config->SynchronizationModel = 1;
    return SP_RETURN_FOUND;
}
BOOLEAN initialize(PVOID) { return 1; }
// Requests the miniport keeps without completing, and how many times it answers BUSY first.
std::vector<SCSI_REQUEST_BLOCK*> g_held;
bool g_hold = false;
int g_busyAnswers = 0;

BOOLEAN startIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    bool adapterRequest = srb->Function == SRB_FUNCTION_PNP || srb->Function == SRB_FUNCTION_POWER;
    if (g_hold && srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->Cdb[0] == SCSIOP_READ) {
        g_held.push_back(srb);
        return 1;
    }
    if (g_busyAnswers > 0 && srb == g_probeSrb) {
        --g_busyAnswers;
        srb->SrbStatus = SRB_STATUS_BUSY;
        StorPortNotification(RequestComplete, ext, srb);
        return 1;
    }
    if (srb == g_probeSrb) {
        if (g_touch != nullptr) g_touch(ext, srb);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
    } else {
        srb->SrbStatus = adapterRequest ? SRB_STATUS_SUCCESS : SRB_STATUS_SELECTION_TIMEOUT;
    }
    StorPortNotification(RequestComplete, ext, srb);
    return 1;
}
BOOLEAN resetBus(PVOID, ULONG) { return 1; }

StorPortAdapter& startedAdapter(UCHAR mapBuffers) {
    g_touch = nullptr;
    g_probeSrb = nullptr;
    g_held.clear();
    g_hold = false;
    g_busyAnswers = 0;
    HW_INITIALIZATION_DATA d{};
    d.HwInitializationDataSize = sizeof d;
    d.DeviceExtensionSize = 64;
    d.MapBuffers = mapBuffers;
    d.HwFindAdapter = findAdapter;
    d.HwInitialize = initialize;
    d.HwStartIo = startIo;
    d.HwResetBus = resetBus;
    EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
    StorPortAdapter& a = StorPort::current().addDevice();
    EXPECT_TRUE(a.start());
    return a;
}

// A request of the class layer's kind: SRB and data in simulated memory, the data filled
// with a pattern the caller can check.
struct Sent {
    SCSI_REQUEST_BLOCK* srb;
    UCHAR* data;
};
Sent request(Machine& m, UCHAR opcode, bool dataIn) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(m.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    std::memset(srb, 0, sizeof *srb);
    auto* data = static_cast<UCHAR*>(m.allocateBuffer(kDataBytes, 4096));
    for (ULONG i = 0; i < kDataBytes; ++i) data[i] = static_cast<UCHAR>(i * 7);
    srb->Length = sizeof *srb;
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->CdbLength = 10;
    srb->Cdb[0] = opcode;
    srb->Cdb[8] = 16;
    srb->TimeOutValue = 10;
    srb->DataBuffer = data + 512;  // not on a page boundary, as a caller's buffer may be
    srb->DataTransferLength = kDataBytes - 512;
    srb->SrbFlags = dataIn ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
    return {srb, data};
}

UCHAR send(StorPortAdapter& a, Sent s, Touch touch) {
    g_touch = touch;
    g_probeSrb = s.srb;
    return a.submitAndWait(s.srb);
}

// ---- the touches

void readByte(void*, SCSI_REQUEST_BLOCK* srb) { g_sink = static_cast<volatile UCHAR*>(srb->DataBuffer)[100]; }
void copyOut(void*, SCSI_REQUEST_BLOCK* srb) {
    static UCHAR copy[64];
    std::memcpy(copy, srb->DataBuffer, sizeof copy);
}
void writeInquiry(void*, SCSI_REQUEST_BLOCK* srb) { std::memset(srb->DataBuffer, 0, 36); }
void physicalOfData(void*, SCSI_REQUEST_BLOCK* srb) { (void)MmGetPhysicalAddress(srb->DataBuffer); }
void keep(void*, SCSI_REQUEST_BLOCK* srb) { g_kept = srb->DataBuffer; }
void fillThroughSystemAddress(void* ext, SCSI_REQUEST_BLOCK* srb) {
    void* system = nullptr;
    if (StorPortGetSystemAddress(ext, srb, &system) != STOR_STATUS_SUCCESS || system == nullptr) return;
    std::memset(system, 0xA5, srb->DataTransferLength);
}
void fillDirectly(void*, SCSI_REQUEST_BLOCK* srb) { std::memset(srb->DataBuffer, 0xA5, srb->DataTransferLength); }

struct Probe {
    const char* name;
    UCHAR mapBuffers;
    UCHAR opcode;
    Touch touch;
    std::vector<std::string> texts;  // parts of the message
};
void PrintTo(const Probe& p, std::ostream* os) { *os << p.name; }

class BufferMappingBroken : public ::testing::TestWithParam<Probe> {};

TEST_P(BufferMappingBroken, StopsTheMachineNamingTheRequestAndTheCode) {
    const Probe& p = GetParam();
    Machine machine;
    machine.runGuarded([&] {
        StorPortAdapter& a = startedAdapter(p.mapBuffers);
        send(a, request(machine, p.opcode, true), p.touch);
    });
    stricttest::expectStoppedBy(machine, "buffer mapping", p.texts);
    StorPort::current().reset();
}

const Probe kProbes[] = {
    {"ReadOfAReadsData", STOR_MAP_NON_READ_WRITE_BUFFERS, SCSIOP_READ, readByte,
     {"the CPU read from", "of SRB", "CDB[0] 0x28", "MapBuffers = 2", "StorPortGetSystemAddress", "readByte",
      "in dpcfn#"}},
    {"CopyOfAWritesData", STOR_MAP_ALL_BUFFERS, SCSIOP_WRITE16, copyOut,
     {"the CPU read from", "CDB[0] 0x8a", "MapBuffers = 1", "copyOut"}},
    {"InquiryAnsweredWithNothingMapped", STOR_MAP_NO_BUFFERS, SCSIOP_INQUIRY, writeInquiry,
     {"the CPU wrote to", "CDB[0] 0x12", "MapBuffers = 0", "writeInquiry"}},
    {"PhysicalAddressOfAReadsData", STOR_MAP_NON_READ_WRITE_BUFFERS, SCSIOP_READ, physicalOfData,
     // The caller as the debug information names it: bare under GCC, with its namespace and
     // parameters under Clang.
     {"MmGetPhysicalAddress", "not map", "CDB[0] 0x28", "MapBuffers = 2", "scatter-gather list",
      "called from ", "physicalOfData"}},
};

INSTANTIATE_TEST_SUITE_P(Rule, BufferMappingBroken, ::testing::ValuesIn(kProbes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the rule allows

class BufferMapping : public ::testing::Test {
protected:
    ~BufferMapping() override {
        StorPort::current().reset();
        g_touch = nullptr;
        g_probeSrb = nullptr;
    }
    void expectClean() {
        EXPECT_FALSE(machine.stopped());
        for (const auto& v : machine.violations()) ADD_FAILURE() << "[" << v.kind << "] " << v.message;
    }
    Machine machine;
};

TEST_F(BufferMapping, SystemAddressMovesTheCallersBytesAndTheCallerGetsItsAddressBack) {
    for (UCHAR map : {STOR_MAP_NO_BUFFERS, STOR_MAP_NON_READ_WRITE_BUFFERS, STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE}) {
        SCOPED_TRACE(unsigned(map));
        StorPort::current().reset();
        Sent s{};
        ASSERT_TRUE(machine.runGuarded([&] {
            StorPortAdapter& a = startedAdapter(map);
            s = request(machine, SCSIOP_READ, true);
            void* given = s.srb->DataBuffer;
            EXPECT_EQ(send(a, s, fillThroughSystemAddress), SRB_STATUS_SUCCESS);
            EXPECT_EQ(s.srb->DataBuffer, given);
        }));
        expectClean();
        for (ULONG i = 0; i < kDataBytes; ++i) {
            const UCHAR want = i < 512 ? static_cast<UCHAR>(i * 7) : 0xA5;
            ASSERT_EQ(s.data[i], want) << "byte " << i;
        }
    }
}

TEST_F(BufferMapping, DataStorPortMapsIsTouchedDirectly) {
    struct Case {
        UCHAR map;
        UCHAR opcode;
    };
    for (Case c : {Case{STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE, SCSIOP_READ},
                   Case{STOR_MAP_NON_READ_WRITE_BUFFERS, SCSIOP_INQUIRY},
                   Case{STOR_MAP_ALL_BUFFERS, SCSIOP_MODE_SENSE}}) {
        SCOPED_TRACE(unsigned(c.map));
        StorPort::current().reset();
        Sent s{};
        ASSERT_TRUE(machine.runGuarded([&] {
            StorPortAdapter& a = startedAdapter(c.map);
            s = request(machine, c.opcode, true);
            EXPECT_EQ(send(a, s, fillDirectly), SRB_STATUS_SUCCESS);
        }));
        expectClean();
        EXPECT_EQ(s.data[512], 0xA5);
        EXPECT_EQ(s.data[kDataBytes - 1], 0xA5);
    }
}

// The device's view is the caller's pages: the list StorPort builds for an unmapped address
// is the one it builds for the caller's own.
void checkList(void* ext, SCSI_REQUEST_BLOCK* srb) {
    STOR_SCATTER_GATHER_LIST* list = StorPortGetScatterGatherList(ext, srb);
    void* system = nullptr;
    ASSERT_EQ(StorPortGetSystemAddress(ext, srb, &system), STOR_STATUS_SUCCESS);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(system, srb->DataBuffer) << "a read's data under MapBuffers 2 is not handed mapped";
    EXPECT_TRUE(hbxos::BufferWindow::instance().inWindow(srb->DataBuffer));
    ULONG at = 0;
    for (ULONG i = 0; i < list->NumberOfElements; ++i) {
        EXPECT_EQ(static_cast<uint64_t>(list->List[i].PhysicalAddress.QuadPart),
                  MmGetPhysicalAddress(static_cast<UCHAR*>(system) + at).QuadPart);
        at += list->List[i].Length;
    }
    EXPECT_EQ(at, srb->DataTransferLength);
}

TEST_F(BufferMapping, ScatterGatherListDescribesTheCallersPages) {
    ASSERT_TRUE(machine.runGuarded([&] {
        StorPortAdapter& a = startedAdapter(STOR_MAP_NON_READ_WRITE_BUFFERS);
        EXPECT_EQ(send(a, request(machine, SCSIOP_WRITE, false), checkList), SRB_STATUS_SUCCESS);
    }));
    expectClean();
}

TEST_F(BufferMapping, SystemAddressOfARequestNotOutstandingIsRefused) {
    ASSERT_TRUE(machine.runGuarded([&] {
        StorPortAdapter& a = startedAdapter(STOR_MAP_NON_READ_WRITE_BUFFERS);
        Sent s = request(machine, SCSIOP_READ, true);
        void* system = &s;
        EXPECT_EQ(StorPortGetSystemAddress(a.extension(), s.srb, &system), STOR_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(system, nullptr);
    }));
    expectClean();
}

TEST_F(BufferMapping, AddressKeptPastCompletionStandsForNothing) {
    machine.runGuarded([&] {
        StorPortAdapter& a = startedAdapter(STOR_MAP_NON_READ_WRITE_BUFFERS);
        EXPECT_EQ(send(a, request(machine, SCSIOP_READ, true), keep), SRB_STATUS_SUCCESS);
        EXPECT_EQ(hbxos::BufferWindow::instance().resolve(g_kept), nullptr);
        // A late touch from a DPC, as a completion path that kept the pointer would do.
        machine.queueDpc(1, [] { g_sink = *static_cast<volatile UCHAR*>(g_kept); });
        machine.runUntilIdle();
    });
    ASSERT_TRUE(machine.stopped());
    ASSERT_FALSE(machine.violations().empty());
    EXPECT_EQ(machine.violations().front().kind, "buffer mapping");
    EXPECT_NE(machine.violations().front().message.find("whose request has completed"), std::string::npos)
        << machine.violations().front().message;
}

// StorPort's own ways of ending a request: a BUSY answer retried (the data goes out of reach
// again for each try) and StorPortCompleteRequest over requests the miniport holds. Every
// caller gets its own address back and no alias outlives its request.
TEST_F(BufferMapping, RetriedAndSweptRequestsGetTheirAddressBackAndLeaveNoAlias) {
    const size_t before = hbxos::BufferWindow::instance().live();
    ASSERT_TRUE(machine.runGuarded([&] {
        StorPortAdapter& a = startedAdapter(STOR_MAP_NON_READ_WRITE_BUFFERS);
        Sent busy = request(machine, SCSIOP_READ, true);
        UCHAR* given = static_cast<UCHAR*>(busy.srb->DataBuffer);
        g_busyAnswers = 2;
        EXPECT_EQ(send(a, busy, fillThroughSystemAddress), SRB_STATUS_SUCCESS);
        EXPECT_EQ(busy.srb->DataBuffer, given);
        EXPECT_EQ(given[0], 0xA5);
        EXPECT_EQ(a.busyRetries, 2u);

        g_hold = true;
        std::vector<Sent> held;
        std::vector<void*> addresses;
        int done = 0;
        for (int i = 0; i < 4; ++i) {
            held.push_back(request(machine, SCSIOP_READ, true));
            addresses.push_back(held.back().srb->DataBuffer);
            a.submit(held.back().srb, [&done](SCSI_REQUEST_BLOCK*) { ++done; });
        }
        machine.runUntil([&] { return g_held.size() == 4; });
        EXPECT_EQ(hbxos::BufferWindow::instance().live(), before + 4);
        for (SCSI_REQUEST_BLOCK* srb : g_held) EXPECT_TRUE(hbxos::BufferWindow::instance().inWindow(srb->DataBuffer));
        void* ext = a.extension();
        machine.queueDpc(2, [ext] { StorPortCompleteRequest(ext, 0xFF, 0xFF, 0xFF, SRB_STATUS_BUS_RESET); });
        machine.runUntil([&] { return done == 4; });
        for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].srb->DataBuffer, addresses[i]);
    }));
    expectClean();
    EXPECT_EQ(hbxos::BufferWindow::instance().live(), before);
}

}  // namespace
