// Special pool, DMA ownership and SRB extensions after completion, each broken
// by a small probe. A stray CPU write lands through the arena's file, as a
// write the sanitizer cannot see would (a build without it, or code it does not
// instrument): the machine's own checks must find it. Where the build has the
// sanitizer, the same writes made directly stop the process at once, and the
// report names the block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "nt/miniport.h"
#include "nt/storport.h"
#include "os/kernel/ArenaPoison.h"
#include "os/kernel/Machine.h"
#include "os/kernel/MachineVerifier.h"
#include "os/storport/StorPort.h"
#include "tests/os/MachineFixture.h"
#include "tests/standin_strict/ViolationCheck.h"

namespace {

using hbxos::Machine;
using hbxos::StorPort;
using hbxos::StorPortAdapter;
using hbxos::VerifierSettings;

constexpr ULONG kTag = 0x626f7250;  // 'Prob'

// A write the sanitizer does not see: through the arena's file, at the byte's physical address.
void strayWrite(Machine& m, const void* p, uint8_t value) {
    const uint64_t phys = m.physicalAddress(p);
    ASSERT_NE(phys, 0u);
    ASSERT_EQ(pwrite(m.physicalMemoryFd(), &value, 1, static_cast<off_t>(phys)), 1);
}

void* pool(Machine& m, ULONG bytes) {
    void* p = nullptr;
    EXPECT_EQ(StorPortAllocatePool(m.createAdapter(64), bytes, kTag, &p), STOR_STATUS_SUCCESS);
    return p;
}

void* common(ULONG bytes) {
    PHYSICAL_ADDRESS low{}, high{}, boundary{};
    high.QuadPart = 0xFFFFFFFF;
    void* p = nullptr;
    EXPECT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(nullptr, bytes, low, high, boundary, MmCached, 0, &p),
              STOR_STATUS_SUCCESS);
    return p;
}

// Frees a block, then many others taken before it was freed (nothing can take its place in
// between), then the block again.
void freeTwiceAfterOthers(Machine& m, ULONG bytes) {
    void* p = pool(m, bytes);
    std::vector<void*> later;
    for (int i = 0; i < 40; ++i) later.push_back(pool(m, bytes));
    StorPortFreePool(nullptr, p);
    for (void* q : later) StorPortFreePool(nullptr, q);
    StorPortFreePool(nullptr, p);
}

// Frees a block, writes one of its bytes behind the sanitizer's back, and frees enough later
// blocks to push it out of the quarantine, where it is checked.
void writeAfterFreeAndPushOut(Machine& m, ULONG bytes, ULONG at) {
    auto* p = static_cast<uint8_t*>(pool(m, bytes));
    StorPortFreePool(nullptr, p);
    strayWrite(m, p + at, 0x00);
    for (int i = 0; i < 20; ++i) StorPortFreePool(nullptr, pool(m, 4000));
}

// ---- a miniport whose requests complete at once; it keeps the last SRB extension it saw

void* g_lastExtension = nullptr;

ULONG findAdapter(PVOID, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    config->MaximumNumberOfTargets = 1;
    config->SynchronizationModel = 1;
    return SP_RETURN_FOUND;
}
BOOLEAN initialize(PVOID) { return 1; }
// Set by a probe: the device moves each request's data by DMA before the miniport completes it.
bool g_dmaDuringRequest = false;
unsigned g_dmaPieces = 0;

BOOLEAN startIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    g_lastExtension = srb->SrbExtension;
    if (g_dmaDuringRequest && srb->DataTransferLength != 0) {
        STOR_SCATTER_GATHER_LIST* sg = StorPortGetScatterGatherList(ext, srb);
        for (ULONG i = 0; sg != nullptr && i < sg->NumberOfElements; ++i) {
            hbxos::Machine::current()->dmaPointer(static_cast<uint64_t>(sg->List[i].PhysicalAddress.QuadPart),
                                                  sg->List[i].Length, "the probe's device");
            g_dmaPieces++;
        }
    }
    if (srb->SrbExtension != nullptr) std::memset(srb->SrbExtension, 0x11, 96);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    StorPortNotification(RequestComplete, ext, srb);
    return 1;
}
BOOLEAN resetBus(PVOID, ULONG) { return 1; }

StorPortAdapter& startedAdapter() {
    HW_INITIALIZATION_DATA d{};
    d.HwInitializationDataSize = sizeof d;
    d.DeviceExtensionSize = 64;
    d.SrbExtensionSize = 96;
    d.HwFindAdapter = findAdapter;
    d.HwInitialize = initialize;
    d.HwStartIo = startIo;
    d.HwResetBus = resetBus;
    EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
    StorPortAdapter& a = StorPort::current().addDevice();
    EXPECT_TRUE(a.start());
    return a;
}

UCHAR testUnitReady(StorPortAdapter& a) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 6;
    srb.TimeOutValue = 10;
    return a.submitAndWait(&srb);
}

// A READ of `bytes` into `data`, as the class layer sends one.
UCHAR readInto(StorPortAdapter& a, void* data, ULONG bytes) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.SrbFlags = SRB_FLAGS_DATA_IN;
    srb.CdbLength = 10;
    srb.Cdb[0] = 0x28;
    srb.Cdb[8] = static_cast<UCHAR>(bytes / 512);
    srb.TimeOutValue = 10;
    srb.DataBuffer = data;
    srb.DataTransferLength = bytes;
    return a.submitAndWait(&srb);
}

// ---- the probes

struct Probe {
    const char* name;
    std::function<void(VerifierSettings&)> configure;
    std::function<void(Machine&)> run;
    const char* kind;
    std::vector<std::string> texts;  // parts of the message
};

void PrintTo(const Probe& p, std::ostream* os) { *os << p.name; }

class BrokenPoolRule : public ::testing::TestWithParam<Probe> {};

TEST_P(BrokenPoolRule, StopsTheMachineNamingTheBlockAndWhereItWasTakenAndFreed) {
    const Probe& p = GetParam();
    Machine machine;
    if (p.configure) p.configure(hbxos::verifierSettings(machine));
    machine.runGuarded([&] { p.run(machine); });
    stricttest::expectStoppedBy(machine, p.kind, p.texts);
    StorPort::current().reset();
}

const Probe kProbes[] = {
    {"PoolWrittenPastItsEnd", nullptr,
     [](Machine& m) {
         auto* p = static_cast<uint8_t*>(pool(m, 60));
         strayWrite(m, p + 60, 0);
         StorPortFreePool(nullptr, p);
     },
     "pool",
     {"StorPortFreePool: pool block", "of 60 bytes tag 'Prob'", "allocated by StorPortAllocatePool at",
      "from ", "was written past its end: byte +0x3c is 0x0 (red zone"}},
    {"PoolWrittenBeforeItsStart", nullptr,
     [](Machine& m) {
         auto* p = static_cast<uint8_t*>(pool(m, 32));
         strayWrite(m, p - 1, 0x42);
         StorPortFreePool(nullptr, p);
     },
     "pool", {"tag 'Prob'", "was written before its start: byte -0x1 is 0x42"}},
    {"PoolWrittenAfterItsFree",
     [](VerifierSettings& s) { s.quarantineLimitBytes = 1024; },
     [](Machine& m) {
         auto* p = static_cast<uint8_t*>(pool(m, 64));
         StorPortFreePool(nullptr, p);
         strayWrite(m, p + 8, 0x00);
         // Later frees push the written block out of the quarantine, where it is checked.
         for (int i = 0; i < 5; ++i) StorPortFreePool(nullptr, pool(m, 200));
     },
     "pool",
     {"pool block", "of 64 bytes tag 'Prob'", "allocated by StorPortAllocatePool",
      "freed by StorPortFreePool at", "was written after its free: byte +0x8 is 0x0"}},
    // Large freed blocks are compared a wide step at a time: a byte deep inside one, and the
    // last one, are found all the same.
    {"PoolWrittenDeepInsideAfterItsFree", [](VerifierSettings& s) { s.quarantineLimitBytes = 64 * 1024; },
     [](Machine& m) { writeAfterFreeAndPushOut(m, 5000, 0x1234); },
     "pool", {"of 5000 bytes tag 'Prob'", "was written after its free: byte +0x1234 is 0x0"}},
    {"PoolWrittenAtItsLastByteAfterItsFree", [](VerifierSettings& s) { s.quarantineLimitBytes = 64 * 1024; },
     [](Machine& m) { writeAfterFreeAndPushOut(m, 5000, 4999); },
     "pool", {"of 5000 bytes tag 'Prob'", "was written after its free: byte +0x1387 is 0x0"}},
    {"PoolFreedTwiceAfterItsAddressCouldBeReused", nullptr,
     [](Machine& m) {
         void* p = pool(m, 64);
         StorPortFreePool(nullptr, p);
         void* again = pool(m, 64);  // the quarantine keeps it from landing on p
         EXPECT_NE(again, p);
         StorPortFreePool(nullptr, p);
     },
     "pool", {"StorPortFreePool: ", "freed twice (tag 'Prob'", "): pool block", "tag 'Prob'", "freed first by StorPortFreePool at"}},
    // A block whose memory goes straight back to the arena (the special pool off, or a block
    // too large for the quarantine) is remembered first among the last few freed, then, after
    // later frees, with every other freed block: a second free is named from either.
    {"PoolFreedTwiceWithoutTheSpecialPool", [](VerifierSettings& s) { s.specialPool = false; },
     [](Machine& m) {
         void* p = pool(m, 64);
         StorPortFreePool(nullptr, p);
         StorPortFreePool(nullptr, p);
     },
     "pool", {"freed twice (tag 'Prob'", "of 64 bytes", "freed first by StorPortFreePool"}},
    {"PoolFreedTwiceWithoutTheSpecialPoolAfterManyLaterFrees", [](VerifierSettings& s) { s.specialPool = false; },
     [](Machine& m) { freeTwiceAfterOthers(m, 64); },
     "pool", {"freed twice (tag 'Prob'", "of 64 bytes", "freed first by StorPortFreePool"}},
    {"BlockTooLargeForTheQuarantineFreedTwice", [](VerifierSettings& s) { s.quarantineLimitBytes = 1024; },
     [](Machine& m) {
         void* p = pool(m, 512);
         StorPortFreePool(nullptr, p);
         StorPortFreePool(nullptr, p);
     },
     "pool", {"freed twice (tag 'Prob'", "of 512 bytes", "freed first by StorPortFreePool at"}},
    {"BlockTooLargeForTheQuarantineFreedTwiceAfterManyLaterFrees", [](VerifierSettings& s) { s.quarantineLimitBytes = 1024; },
     [](Machine& m) { freeTwiceAfterOthers(m, 512); },
     "pool", {"freed twice (tag 'Prob'", "of 512 bytes", "freed first by StorPortFreePool at"}},
    {"DmaIntoABlockTooLargeForTheQuarantine", [](VerifierSettings& s) { s.quarantineLimitBytes = 1024; },
     [](Machine& m) {
         void* p = pool(m, 512);
         const uint64_t phys = m.physicalAddress(p);
         StorPortFreePool(nullptr, p);
         m.dmaPointer(phys + 8, 16, "the probe's device");
     },
     "dma", {"byte +0x8 of the freed pool block", "of 512 bytes", "(given back to the arena since)"}},
    {"DmaIntoABlockTooLargeForTheQuarantineAfterManyLaterFrees", [](VerifierSettings& s) { s.quarantineLimitBytes = 1024; },
     [](Machine& m) {
         void* p = pool(m, 512);
         const uint64_t phys = m.physicalAddress(p);
         std::vector<void*> later;
         for (int i = 0; i < 40; ++i) later.push_back(pool(m, 600));
         StorPortFreePool(nullptr, p);
         for (void* q : later) StorPortFreePool(nullptr, q);
         m.dmaPointer(phys + 8, 16, "the probe's device");
     },
     "dma", {"byte +0x8 of the freed pool block", "of 512 bytes", "(given back to the arena since)"}},
    {"CommonBufferWrittenPastItsEnd", nullptr,
     [](Machine& m) {
         auto* p = static_cast<uint8_t*>(common(100));
         strayWrite(m, p + 100, 7);
         StorPortFreeContiguousMemorySpecifyCache(nullptr, p, 100, MmCached);
     },
     "pool",
     {"common buffer", "of 100 bytes", "allocated by StorPortAllocateContiguousMemorySpecifyCacheNode",
      "past its end: byte +0x64 is 0x7"}},
    {"DmaIntoAFreedPoolBlock", nullptr,
     [](Machine& m) {
         void* p = pool(m, 512);
         const uint64_t phys = m.physicalAddress(p);
         StorPortFreePool(nullptr, p);
         m.dmaPointer(phys, 512, "the probe's device");
     },
     "dma",
     {"DMA by the probe's device to physical", "outside the driver's live memory", "of the freed pool block",
      "tag 'Prob'", "freed by StorPortFreePool", "(in quarantine)"}},
    {"DmaIntoAFreedCommonBuffer", nullptr,
     [](Machine& m) {
         void* p = common(8192);
         const uint64_t phys = m.physicalAddress(p);
         StorPortFreeContiguousMemorySpecifyCache(nullptr, p, 8192, MmCached);
         m.dmaPointer(phys + 4096, 64);
     },
     "dma", {"byte +0x1000 of the freed common buffer", "freed by StorPortFreeContiguousMemorySpecifyCache"}},
    {"DmaPastTheEndOfABuffer", nullptr,
     [](Machine& m) {
         void* p = m.allocateBuffer(100);
         m.dmaPointer(m.physicalAddress(p), 128);
     },
     "dma", {"byte +0x64 (red zone) past the end of buffer", "of 100 bytes", "allocated by Machine::allocateBuffer"}},
    {"DmaIntoMemoryNeverHandedOut", nullptr,
     [](Machine& m) {
         const uint64_t lastContiguousPage = 0x100000 + m.config().memoryBytes / 4 - 4096;
         m.dmaPointer(lastContiguousPage, 16);
     },
     "dma", {"that no block holds"}},
    {"SrbExtensionWrittenAfterItsCompletion", nullptr,
     [](Machine& m) {
         StorPortAdapter& a = startedAdapter();
         ASSERT_EQ(testUnitReady(a), SRB_STATUS_SUCCESS);
         ASSERT_NE(g_lastExtension, nullptr);
         strayWrite(m, static_cast<uint8_t*>(g_lastExtension) + 40, 0x99);
         testUnitReady(a);  // StorPort hands the same extension out again: the late write shows
     },
     "srb extension",
     {"the SRB extension", "was written after its RequestComplete (RequestComplete at", "byte +0x28 is 0x99"}},
    {"DmaIntoAnSrbExtensionAfterItsCompletion", nullptr,
     [](Machine& m) {
         StorPortAdapter& a = startedAdapter();
         ASSERT_EQ(testUnitReady(a), SRB_STATUS_SUCCESS);
         m.dmaPointer(m.physicalAddress(g_lastExtension), 16, "the probe's device");
     },
     "dma", {"DMA by the probe's device", "is in the SRB extension of", "after its RequestComplete"}},
    {"DmaIntoARequestBufferAfterItsRequestCompleted", nullptr,
     [](Machine& m) {
         StorPortAdapter& a = startedAdapter();
         void* data = m.allocateBuffer(8192, 4096);  // an ordinary buffer; the send makes it request data
         ASSERT_EQ(readInto(a, data, 8192), SRB_STATUS_SUCCESS);
         m.dmaPointer(m.physicalAddress(static_cast<uint8_t*>(data) + 4096), 512, "the probe's device");
     },
     "dma",
     {"DMA by the probe's device", "byte +0x1000 of buffer", "of 8192 bytes", "allocated by Machine::allocateBuffer at",
      "a request data buffer no outstanding request covers"}},
    {"DmaIntoARequestBufferNeverSent", nullptr,
     [](Machine& m) {
         void* data = m.allocateRequestBuffer(4096, 4096);
         m.dmaPointer(m.physicalAddress(data), 4096, "the probe's device");
     },
     "dma",
     {"DMA by the probe's device", "byte +0x0 of buffer", "of 4096 bytes", "allocated by Machine::allocateRequestBuffer at",
      "a request data buffer no outstanding request covers"}},
    {"DmaPastTheDataOfTheOutstandingRequest", nullptr,
     [](Machine& m) {
         StorPortAdapter& a = startedAdapter();
         auto* data = static_cast<uint8_t*>(m.allocateRequestBuffer(8192, 4096));
         g_dmaDuringRequest = true;
         readInto(a, data, 4096);
         g_dmaDuringRequest = false;
         EXPECT_FALSE(m.stopped());
         m.dmaPointer(m.physicalAddress(data + 4096), 16, "the probe's device");
     },
     "dma", {"byte +0x1000 of buffer", "of 8192 bytes", "a request data buffer no outstanding request covers"}},
};

INSTANTIATE_TEST_SUITE_P(Probes, BrokenPoolRule, ::testing::ValuesIn(kProbes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the rules allow

class KeptPoolRule : public MachineTest {
protected:
    ~KeptPoolRule() override { StorPort::current().reset(); }
};

TEST_F(KeptPoolRule, DevicesReachLiveBlocksCommonBuffersAndRegisteredImageMemory) {
    auto* p = static_cast<uint8_t*>(pool(machine, 5000));
    auto* c = static_cast<uint8_t*>(common(3 * 4096));
    auto* b = static_cast<uint8_t*>(machine.allocateBuffer(64 * 1024, 4096));
    static uint8_t statics[256];
    const uint64_t s = machine.registerStaticMemory(statics, sizeof statics);
    // Page by page, as a PRP or PRDT walk would reach them (pool pages are not contiguous).
    for (uint64_t off = 0; off < 5000;) {
        const uint64_t phys = machine.physicalAddress(p + off);
        const uint64_t len = std::min<uint64_t>(5000 - off, 4096 - (phys & 4095));
        EXPECT_NE(machine.dmaPointer(phys, len), nullptr);
        off += len;
    }
    EXPECT_NE(machine.dmaPointer(machine.physicalAddress(c), 3 * 4096), nullptr);
    EXPECT_NE(machine.dmaPointer(machine.physicalAddress(b + 4096), 4096), nullptr);
    EXPECT_EQ(machine.dmaPointer(s, sizeof statics), statics);
    EXPECT_FALSE(machine.stopped());
    machine.unregisterStaticMemory(statics);
    StorPortFreePool(nullptr, p);
    StorPortFreeContiguousMemorySpecifyCache(nullptr, c, 3 * 4096, MmCached);
    machine.freeBuffer(b);
}

TEST_F(KeptPoolRule, DevicesReachARequestBufferWhileItsRequestIsOutstanding) {
    StorPortAdapter& a = startedAdapter();
    auto* data = static_cast<uint8_t*>(machine.allocateRequestBuffer(3 * 4096 + 512, 4096));
    g_dmaDuringRequest = true;
    g_dmaPieces = 0;
    // The buffer sent again after a completion is the device's again, for the new request.
    EXPECT_EQ(readInto(a, data + 512, 3 * 4096), SRB_STATUS_SUCCESS);
    EXPECT_EQ(readInto(a, data, 3 * 4096 + 512), SRB_STATUS_SUCCESS);
    g_dmaDuringRequest = false;
    EXPECT_GE(g_dmaPieces, 2u);
    EXPECT_FALSE(machine.stopped()) << (machine.violations().empty() ? "" : machine.violations().front().message);
    machine.freeBuffer(data);
}

hbxos::MachineConfig smallArena() {
    hbxos::MachineConfig c;
    c.memoryBytes = 16ull << 20;
    return c;
}

class SmallArena : public MachineTest {
protected:
    SmallArena() : MachineTest(smallArena()) {}
};

TEST_F(SmallArena, TheQuarantineGivesMemoryBackOnceItIsFull) {
    hbxos::verifierSettings(machine).quarantineLimitBytes = 64 * 1024;
    void* ext = machine.createAdapter(64);
    // Far more than the arena holds, one block at a time: the quarantine must let go.
    for (int i = 0; i < 256; ++i) {
        void* p = nullptr;
        ASSERT_EQ(StorPortAllocatePool(ext, 128 * 1024, kTag, &p), STOR_STATUS_SUCCESS) << i;
        StorPortFreePool(ext, p);
    }
    EXPECT_EQ(machine.poolStats().liveAllocations, 0u);
}

TEST_F(KeptPoolRule, ASecondRequestFindsItsExtensionAsTheMiniportLeftIt) {
    StorPortAdapter& a = startedAdapter();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testUnitReady(a), SRB_STATUS_SUCCESS);
    ASSERT_TRUE(a.remove());
}

// ---- a changed byte is found wherever it lies

std::string hexText(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

std::string pointerText(const void* p) {
    std::ostringstream s;
    s << p;
    return s.str();
}

// One byte changed in each freed block, at every offset of the block and of the red zone past
// it, in blocks whose ends fall on and off word boundaries (the red zone then starts off one):
// the quarantine's check names each block and the byte. The changed byte differs from the fill
// in a single bit, a different one from offset to offset.
TEST(QuarantineCheck, FindsOneChangedByteAtEveryOffsetOfABlockAndItsRedZone) {
    Machine machine;
    void* ext = machine.createAdapter(64);
    struct Written {
        const uint8_t* block;
        unsigned at;
        uint8_t value;
    };
    std::vector<Written> written;
    for (const ULONG bytes : {1u, 40u, 61u, 200u}) {
        const unsigned after = (bytes + 15) / 16 * 16 - bytes + 16;
        for (unsigned at = 0; at < bytes + after; ++at) {
            void* p = nullptr;
            ASSERT_EQ(StorPortAllocatePool(ext, bytes, kTag, &p), STOR_STATUS_SUCCESS);
            StorPortFreePool(ext, p);
            const uint8_t fill = at < bytes ? 0xDD : 0xFB;
            const auto value = static_cast<uint8_t>(fill ^ (1u << (at % 8)));
            strayWrite(machine, static_cast<uint8_t*>(p) + at, value);
            written.push_back({static_cast<const uint8_t*>(p), at, value});
        }
    }
    const std::vector<hbxos::Violation> found = machine.checkLeaks();
    ASSERT_EQ(found.size(), written.size());
    for (const Written& w : written) {
        const std::string block = "pool block " + pointerText(w.block) + " of ";
        const std::string byte = "was written after its free: byte +" + hexText(w.at) + " is " + hexText(w.value);
        const bool named = std::any_of(found.begin(), found.end(), [&](const hbxos::Violation& v) {
            return v.kind == "pool" && v.message.find(block) != std::string::npos &&
                   v.message.find(byte) != std::string::npos;
        });
        EXPECT_TRUE(named) << block << "... " << byte;
    }
    // A second free stops the machine, so that its teardown does not report every block again.
    machine.runGuarded([&] { StorPortFreePool(ext, const_cast<uint8_t*>(written.front().block)); });
    EXPECT_TRUE(machine.stopped());
}

// The same for an SRB extension written after its completion, in its first and last bytes and
// about its word boundaries.
TEST(SrbExtensionCheck, FindsOneChangedByteWhereverItLies) {
    for (const unsigned at : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 63u, 88u, 95u}) {
        Machine machine;
        const auto value = static_cast<uint8_t>(0xE5 ^ (1u << (at % 8)));
        machine.runGuarded([&] {
            StorPortAdapter& a = startedAdapter();
            ASSERT_EQ(testUnitReady(a), SRB_STATUS_SUCCESS);
            strayWrite(machine, static_cast<uint8_t*>(g_lastExtension) + at, value);
            testUnitReady(a);
        });
        ASSERT_FALSE(machine.violations().empty()) << "offset " << at;
        const hbxos::Violation& v = machine.violations().front();
        EXPECT_EQ(v.kind, "srb extension") << v.message;
        EXPECT_NE(v.message.find("byte +" + hexText(at) + " is " + hexText(value)), std::string::npos) << v.message;
        StorPort::current().reset();
    }
}

// ---- reports name the code that took or gave back a block, not only the routine it called

__attribute__((noinline)) void* takenByTheProbesOwnCode(void* ext) {
    void* p = nullptr;
    EXPECT_EQ(StorPortAllocatePool(ext, 64, kTag, &p), STOR_STATUS_SUCCESS);
    return p;
}

// A block of a megabyte or more gets its pattern a stretch at a time as it is first touched:
// whoever reads first, the driver through its address or a device through the physical one,
// sees 0xCD, a byte the driver wrote stays, and after the free the quarantine still finds
// the one byte written into the block.
TEST(LargeBlockFill, ReadsTheSameWhoeverTouchesItFirstAndItsFreeIsStillChecked) {
    Machine machine;
    void* ext = machine.createAdapter(64);
    constexpr ULONG kBytes = (1536u << 10) + 40;  // within the quarantine's quarter
    void* block = nullptr;
    ASSERT_EQ(StorPortAllocatePool(ext, kBytes, kTag, &block), STOR_STATUS_SUCCESS);
    auto* p = static_cast<uint8_t*>(block);
    auto device = [&](uint64_t at) {
        return *static_cast<uint8_t*>(machine.dmaPointer(machine.physicalAddress(p + at), 1, "the probe"));
    };
    struct Read {
        uint64_t at;
        bool byDevice;
    };
    for (const Read r : {Read{0, false}, Read{4095, true}, Read{4096 * 100 + 7, true}, Read{4096 * 100 + 8, false},
                         Read{4096 * 200, false}, Read{4096 * 331 + 5, true}, Read{kBytes - 1, true}}) {
        EXPECT_EQ(r.byDevice ? device(r.at) : p[r.at], 0xCD) << "byte +" << r.at << (r.byDevice ? " by a device" : "");
    }
    p[4096 * 300] = 0x11;
    EXPECT_EQ(device(4096 * 300), 0x11);
    EXPECT_EQ(device(4096 * 300 + 1), 0xCD);
    StorPortFreePool(ext, p);
    const unsigned at = 4096 * 250 + 3;
    strayWrite(machine, p + at, 0xDC);
    const std::vector<hbxos::Violation> found = machine.checkLeaks();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].message.find("was written after its free: byte +" + hexText(at) + " is 0xdc"), std::string::npos)
        << found[0].message;
}

__attribute__((noinline)) void givenBackByTheProbesOwnCode(void* ext, void* p) { StorPortFreePool(ext, p); }

TEST(PoolReport, NamesTheCallersThatTookAndFirstFreedTheBlock) {
    Machine machine;
    machine.runGuarded([&] {
        void* ext = machine.createAdapter(64);
        void* p = takenByTheProbesOwnCode(ext);
        givenBackByTheProbesOwnCode(ext, p);
        StorPortFreePool(ext, p);
    });
    ASSERT_FALSE(machine.violations().empty());
    const std::string& message = machine.violations().front().message;
    const auto taken = message.find("allocated by StorPortAllocatePool at");
    const auto freed = message.find("freed first by StorPortFreePool at");
    ASSERT_NE(taken, std::string::npos) << message;
    ASSERT_NE(freed, std::string::npos) << message;
    EXPECT_NE(message.substr(taken, freed - taken).find("takenByTheProbesOwnCode"), std::string::npos) << message;
    EXPECT_NE(message.substr(freed).find("givenBackByTheProbesOwnCode"), std::string::npos) << message;
}

#if HBX_ARENA_ASAN
// ---- the sanitizer's build: the first late access stops the process, and the report names it

using PoolGuardDeathTest = ::testing::Test;

TEST_F(PoolGuardDeathTest, DirectAccessesToRedZonesFreedBlocksAndCompletedExtensionsStopAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Machine m;
            auto* p = static_cast<volatile uint8_t*>(pool(m, 48));
            p[48] = 1;
        },
        "hbxos: \\[pool\\] the access above is to byte \\+0x30 \\(red zone\\) past the end of pool block .* of 48 "
        "bytes tag 'Prob'");
    EXPECT_DEATH(
        {
            Machine m;
            auto* p = static_cast<volatile uint8_t*>(pool(m, 48));
            StorPortFreePool(nullptr, const_cast<uint8_t*>(p));
            p[3] = 1;
        },
        "hbxos: \\[pool\\] the access above is to byte \\+0x3 of the freed pool block .* freed by StorPortFreePool");
    EXPECT_DEATH(
        {
            Machine m;
            StorPortAdapter& a = startedAdapter();
            testUnitReady(a);
            static_cast<volatile uint8_t*>(g_lastExtension)[5] = 1;
        },
        "hbxos: \\[srb extension\\] the access above is to byte \\+0x5 of the SRB extension of .* after its "
        "RequestComplete");
}
#endif

}  // namespace
