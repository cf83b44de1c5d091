// The verifier's rules about lifetimes and restores, each broken by a small probe: what an
// adapter owned goes back at its removal (a DPC still queued in its device extension is
// named), the driver's pool is checked at its unload, an IRQL restore may not raise, every
// miniport routine returns at the IRQL StorPort called it at, and red zones are checked while
// blocks live (an overrun of a block never freed, an underrun of a block of a page or more).
// Stray CPU writes land through the arena's file, where the sanitizer does not see them: the
// machine's own checks must find them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nt/irp.h"
#include "nt/kernel.h"
#include "nt/miniport.h"
#include "nt/storport.h"
#include "os/kernel/ArenaPoison.h"
#include "os/kernel/Machine.h"
#include "os/kernel/MachineVerifier.h"
#include "os/storport/StorPort.h"
#include "tests/standin_strict/ViolationCheck.h"

namespace lifetime_checks {

using hbxos::Machine;
using hbxos::StorPort;
using hbxos::StorPortAdapter;

// Pool tags keep their first character in the lowest byte: 0x4c 'L', 0x65 'e', 0x61 'a', 0x6b 'k'.
// The expected messages look for the tag as text, so a changed value needs its text changed in the
// probes too.
constexpr ULONG kLeakTag = 0x6b61654c;  // 'Leak'
constexpr ULONG kProbeTag = 0x65766f4c;  // 'Love'

// Turns the pointer into an offset in the file behind the machine's physical memory and writes one
// byte there with pwrite, so no instrumented store touches the address. A failed ASSERT leaves
// only this helper; the calling probe runs on and then misses its expected violation.
void writeBehindTheSanitizer(Machine& m, const void* p, uint8_t value) {
    const uint64_t phys = m.physicalAddress(p);
    ASSERT_NE(phys, 0u);
    ASSERT_EQ(pwrite(m.physicalMemoryFd(), &value, 1, static_cast<off_t>(phys)), 1);
}

// Returns null after a recorded, non-fatal failure when the allocation fails. The block is tagged
// kProbeTag, and the caller frees it with the same owner or leaves it live on purpose.
void* probePool(void* owner, ULONG bytes) {
    void* p = nullptr;
    EXPECT_EQ(StorPortAllocatePool(owner, bytes, kProbeTag, &p), STOR_STATUS_SUCCESS);
    return p;
}

// Pool traffic of other code: every allocation is a moment the pool looks at live blocks.
void otherPoolTraffic(void* owner, int rounds) {
    // Each round frees what it allocated, so the traffic leaves no block of its own behind and the
    // block under test stays the one to be named.
    for (int i = 0; i < rounds; ++i) StorPortFreePool(owner, probePool(owner, 48));
}

// ---- a miniport that breaks one rule, chosen by the probe

enum class Fault {
    None,
    DpcQueuedAtRemoval,
    PoolKeptPastUnload,
    FindAdapterLeavesDispatch,
    InitializeLowersToPassive,
    AdapterControlLeavesRaised,
    BuildIoLeavesRaised,
    StartIoLeavesRaised,
};
// Read by the miniport's callbacks on each call, so it has to be set before StorPort can call any
// of them; startAdapter does that.
Fault g_fault = Fault::None;
int g_lateDpcRuns = 0;

// Lies in the device extension that StorPort allocates with sizeof(Extension). Because the KDPC is
// embedded here, freeing the extension at removal also frees the DPC object, queued or not.
struct Extension {
    KDPC lateDpc;
    void* kept;
};

// The previous IRQL is dropped on purpose, so the calling routine has nothing to restore from and
// returns raised. The target may not be below the current IRQL, as KeRaiseIrql only raises: 5
// works from 0 and from 2.
void keepRaised(KIRQL to) {
    KIRQL old = 0;
    KeRaiseIrql(to, &old);
}

// The count shows whether the DPC ran after all. The routine's qualified name is part of the text
// the removal probe expects, so renaming it breaks that probe.
void lateDpcRoutine(KDPC*, PVOID, PVOID, PVOID) { ++g_lateDpcRuns; }

ULONG findAdapter(PVOID ext, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    config->MaximumNumberOfTargets = 1;
    config->SynchronizationModel = 1;
    if (g_fault == Fault::PoolKeptPastUnload) {
        // The pointer is kept in the extension and no callback frees it, so the block outlives the
        // removal. Its 40 bytes, its tag and this function's name are what the unload probe looks
        // for.
        EXPECT_EQ(StorPortAllocatePool(ext, 40, kLeakTag, &static_cast<Extension*>(ext)->kept), STOR_STATUS_SUCCESS);
    }
    if (g_fault == Fault::FindAdapterLeavesDispatch) keepRaised(DISPATCH_LEVEL);
    return SP_RETURN_FOUND;
}
BOOLEAN initialize(PVOID) {
    // StorPort calls this routine at IRQL 8 according to the probe's expected text, so lowering to
    // 0 returns below the entry level. The other faults return above it.
    if (g_fault == Fault::InitializeLowersToPassive) KeLowerIrql(PASSIVE_LEVEL);
    return 1;
}
SCSI_ADAPTER_CONTROL_STATUS adapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
    if (type == ScsiQuerySupportedControlTypes) {
        auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
        // Reports no control type as supported. MaxControlType is the capacity the caller gives
        // for the list, so the loop must not write beyond it.
        for (ULONG i = 0; i < list->MaxControlType; ++i) list->SupportedTypeList[i] = 0;
    }
    if (g_fault == Fault::AdapterControlLeavesRaised) keepRaised(5);
    return ScsiAdapterControlSuccess;
}
BOOLEAN buildIo(PVOID, SCSI_REQUEST_BLOCK*) {
    if (g_fault == Fault::BuildIoLeavesRaised) keepRaised(5);
    return 1;
}
BOOLEAN startIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    // PnP and power requests concern the adapter itself. They succeed and are left out of the
    // raised-IRQL fault, so that fault strikes on an ordinary request to a target.
    const bool adapterRequest = srb->Function == SRB_FUNCTION_PNP || srb->Function == SRB_FUNCTION_POWER;
    if (g_fault == Fault::StartIoLeavesRaised && !adapterRequest) keepRaised(5);
    // The Function test has to come before the cast, since only a PnP request block has the
    // PnPAction field. The fault then waits for the removal request, the last moment at which the
    // extension is still valid.
    if (g_fault == Fault::DpcQueuedAtRemoval && srb->Function == SRB_FUNCTION_PNP &&
        reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb)->PnPAction == StorRemoveDevice) {
        // Work the miniport starts on its way out and never waits for.
        auto* e = static_cast<Extension*>(ext);
        KeInitializeDpc(&e->lateDpc, lateDpcRoutine, e);
        // The target processor is set between initializing and queuing: KeInitializeDpc would
        // reset it, and once queued the DPC has already been assigned to a processor.
        KeSetTargetProcessorDpc(&e->lateDpc, 3);
        KeInsertQueueDpc(&e->lateDpc, nullptr, nullptr);
    }
    // A selection timeout says that nothing answers at the address, so the miniport needs no disk
    // behind it. The status must be stored before RequestComplete, which hands the block back to
    // StorPort.
    srb->SrbStatus = adapterRequest ? SRB_STATUS_SUCCESS : SRB_STATUS_SELECTION_TIMEOUT;
    StorPortNotification(RequestComplete, ext, srb);
    return 1;
}
BOOLEAN resetBus(PVOID, ULONG) { return 1; }

DRIVER_OBJECT g_driver{};

// A started adapter of the miniport, registered for g_driver; false when the start failed.
bool startAdapter(Fault fault, StorPortAdapter** out = nullptr) {
    // The fault is set before StorPortInitialize and start(), because findAdapter, initialize and
    // adapterControl already consult it while the adapter starts.
    g_fault = fault;
    g_lateDpcRuns = 0;
    // The driver object is static and shared by the tests, so a DriverUnload pointer from an
    // earlier run has to go before StorPortInitialize registers the miniport again.
    g_driver = DRIVER_OBJECT{};
    HW_INITIALIZATION_DATA d{};
    d.HwInitializationDataSize = sizeof d;
    d.DeviceExtensionSize = sizeof(Extension);
    d.HwFindAdapter = findAdapter;
    d.HwInitialize = initialize;
    d.HwAdapterControl = adapterControl;
    d.HwBuildIo = buildIo;
    d.HwStartIo = startIo;
    d.HwResetBus = resetBus;
    EXPECT_EQ(StorPortInitialize(&g_driver, nullptr, &d, nullptr), STATUS_SUCCESS);
    StorPortAdapter& a = StorPort::current().addDevice();
    // Handed out before start(), so the caller has the adapter even when the start returns false.
    if (out != nullptr) *out = &a;
    return a.start();
}

// ---- timer and spin-lock probes without an adapter of StorPort's

void timerLeavingRaised(PVOID) { keepRaised(5); }

// Shared by the probes and initialized anew after each test builds its machine, since a probe
// stopped in the middle of a release could leave it held.
KSPIN_LOCK g_lock;

// ---- the probes

struct Probe {
    const char* name;
    std::function<void(Machine&)> run;
    const char* kind;
    std::vector<std::string> texts;  // parts of the first violation's message
};

// GoogleTest finds this by its name and prints the probe's name in failures instead of the raw
// bytes of the struct.
void PrintTo(const Probe& p, std::ostream* os) { *os << p.name; }

class BrokenLifetimeRule : public ::testing::TestWithParam<Probe> {};

TEST_P(BrokenLifetimeRule, StopsTheMachineNamingTheRuleAndTheCode) {
    const Probe& p = GetParam();
    Machine machine;
    KeInitializeSpinLock(&g_lock);
    // The probe runs inside the guard, and the checks come afterwards, while the machine still
    // exists. An ASSERT that fails in a probe leaves only its lambda, so expectStoppedBy still
    // runs.
    machine.runGuarded([&] { p.run(machine); });
    stricttest::expectStoppedBy(machine, p.kind, p.texts);
    StorPort::current().reset();
    g_fault = Fault::None;
}

const Probe kProbes[] = {
    // ---- removal
    {"DpcQueuedInTheExtensionAtRemoval",
     [](Machine& m) {
         StorPortAdapter* a = nullptr;
         ASSERT_TRUE(startAdapter(Fault::DpcQueuedAtRemoval, &a));
         a->remove();
         m.runUntilIdle();
         // Checked after the machine has gone idle, when a DPC still in the queue would have had
         // its chance to run.
         EXPECT_EQ(g_lateDpcRuns, 0) << "the DPC ran on the freed device extension";
     },
     "dpc",
     {"StorPort (removal of the adapter: its device extension)", "freed with dpc#", "still queued",
      "(routine lifetime_checks::lateDpcRoutine"}},
    // ---- unload
    {"PoolStillHeldAtTheDriversUnload",
     [](Machine& m) {
         StorPortAdapter* a = nullptr;
         ASSERT_TRUE(startAdapter(Fault::PoolKeptPastUnload, &a));
         ASSERT_TRUE(a->remove());
         ASSERT_FALSE(m.stopped());
         ASSERT_NE(g_driver.DriverUnload, nullptr);
         g_driver.DriverUnload(&g_driver);
         // Named by the unload itself, before anything later looks.
         EXPECT_TRUE(m.stopped());
     },
     "pool",
     {"at the unload of the driver (driver object", "still held: pool block", "of 40 bytes tag 'Leak'",
      "allocated by StorPortAllocatePool at", "lifetime_checks::findAdapter"}},
    // ---- IRQL restores
    {"SpinLockReleaseThatRaises",
     [](Machine& m) {
         m.startThread(
             [] {
                 // The IRQL returned here is ignored. The lock is held at DISPATCH_LEVEL, 2, and
                 // the release asks for 5, which would raise instead of restore.
                 KeAcquireSpinLockRaiseToDpc(&g_lock);
                 KeReleaseSpinLock(&g_lock, 5);
             },
             "raiser");
         m.runUntilIdle();
     },
     "irql",
     {"KeReleaseSpinLock to 5 from the lower 2 (DISPATCH_LEVEL) in thread 'raiser'", "may not raise the IRQL"}},
    {"QueuedSpinLockReleaseThatRaises",
     [](Machine& m) {
         m.queueDpc(1, [] {
             KLOCK_QUEUE_HANDLE h{};
             KeAcquireInStackQueuedSpinLock(&g_lock, &h);
             // The queued release takes its target IRQL from the handle, not from an argument, so
             // changing this field is enough to turn 2 into 31.
             h.OldIrql = HIGH_LEVEL;  // a handle the caller overwrote
             KeReleaseInStackQueuedSpinLock(&h);
         });
         m.runUntilIdle();
     },
     "irql", {"KeReleaseInStackQueuedSpinLock to 31 (HIGH_LEVEL) from the lower 2 (DISPATCH_LEVEL) in dpcfn#"}},
    {"FindAdapterReturnsAtDispatch", [](Machine&) { startAdapter(Fault::FindAdapterLeavesDispatch); }, "irql",
     {"HwFindAdapter returned at IRQL 2 in thread", "StorPort called it at IRQL 0"}},
    {"InitializeReturnsAtPassive", [](Machine&) { startAdapter(Fault::InitializeLowersToPassive); }, "irql",
     {"HwInitialize returned at IRQL 0", "StorPort called it at IRQL 8"}},
    {"AdapterControlReturnsRaised", [](Machine&) { startAdapter(Fault::AdapterControlLeavesRaised); }, "irql",
     {"HwAdapterControl(ScsiQuerySupportedControlTypes) returned at IRQL 5", "StorPort called it at IRQL 2"}},
    {"BuildIoReturnsRaised", [](Machine&) { startAdapter(Fault::BuildIoLeavesRaised); }, "irql",
     {"HwBuildIo returned at IRQL 5 in dpcfn#", "StorPort called it at IRQL 2"}},
    {"StartIoReturnsRaised", [](Machine&) { startAdapter(Fault::StartIoLeavesRaised); }, "irql",
     {"HwStartIo returned at IRQL 5 in dpcfn#", "StorPort called it at IRQL 2"}},
    {"TimerReturnsRaised",
     [](Machine& m) {
         void* ext = m.createAdapter(64);
         // The interval is in microseconds, so the routine is due after 1 ms; runUntilIdle below
         // lets that time pass.
         m.queueDpc(0, [ext] { StorPortNotification(RequestTimerCall, ext, &timerLeavingRaised, 1000u); });
         m.runUntilIdle();
     },
     "irql", {"HwStorTimer returned at IRQL 5 in ", "StorPort called it at IRQL 2"}},
    // ---- red zones while blocks live
    {"OverrunOfABlockNeverFreed",
     [](Machine& m) {
         void* owner = m.createAdapter(64);
         auto* p = static_cast<uint8_t*>(probePool(owner, 24));
         // Offset 24 is the first byte past the block and appears in the message as +0x18. The
         // value is 0, so the probe also requires that a stray zero be told apart from the
         // untouched red zone.
         writeBehindTheSanitizer(m, p + 24, 0);
         otherPoolTraffic(owner, 32);
         EXPECT_TRUE(m.stopped()) << "found while the block still lives";
     },
     "pool",
     {"pool block", "of 24 bytes tag 'Love'", "allocated by StorPortAllocatePool at",
      "still live, was written past its end: byte +0x18 is 0x0", "found while it lives"}},
    {"UnderrunOfALargeBlockAtItsFree",
     [](Machine& m) {
         void* owner = m.createAdapter(64);
         auto* p = static_cast<uint8_t*>(probePool(owner, 8192));
         // The block fills two whole pages, so the byte before it lies on another page. No other
         // traffic follows here: the free itself has to find the damage.
         writeBehindTheSanitizer(m, p - 1, 0x42);
         StorPortFreePool(owner, p);
     },
     "pool", {"StorPortFreePool: pool block", "of 8192 bytes tag 'Love'", "was written before its start: byte -0x1 is 0x42"}},
    {"UnderrunOfALargeLiveBlock",
     [](Machine& m) {
         void* owner = m.createAdapter(64);
         auto* p = static_cast<uint8_t*>(probePool(owner, 3 * 4096 + 100));
         // The size is 3 * 4096 + 100 = 12388 bytes. The write lands a full page before the start,
         // -0x1000, so the red zone has to reach at least that far down.
         writeBehindTheSanitizer(m, p - 4096, 0x42);
         otherPoolTraffic(owner, 32);
     },
     "pool", {"of 12388 bytes tag 'Love'", "still live, was written before its start: byte -0x1000 is 0x42"}},
};

// The probe names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Probes, BrokenLifetimeRule, ::testing::ValuesIn(kProbes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the rules allow

TEST(LifetimeRulesKept, RemovalUnloadAndRestoresOfAWellBehavedMiniportRunThrough) {
    Machine machine;
    KeInitializeSpinLock(&g_lock);
    EXPECT_TRUE(machine.runGuarded([&] {
        StorPortAdapter* a = nullptr;
        ASSERT_TRUE(startAdapter(Fault::None, &a));
        // Restores to the IRQL the acquisition found, from a thread and from a DPC.
        machine.startThread(
            [] {
                // The thread starts at PASSIVE_LEVEL, so each acquisition goes from 0 to 2 and
                // each release back to 0. The first release must come before the second
                // acquisition, as both use the same lock.
                KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_lock);
                KeReleaseSpinLock(&g_lock, old);
                KLOCK_QUEUE_HANDLE h{};
                KeAcquireInStackQueuedSpinLock(&g_lock, &h);
                KeReleaseInStackQueuedSpinLock(&h);
            },
            "restorer");
        machine.runUntilIdle();
        // Blocks written only inside their bytes, up to the last, with pool traffic around them.
        void* owner = a->extension();
        auto* small = static_cast<uint8_t*>(probePool(owner, 24));
        auto* large = static_cast<uint8_t*>(probePool(owner, 8192));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 4096, 0u) << "a block of a page or more stays page aligned";
        std::memset(small, 1, 24);
        std::memset(large, 2, 8192);
        otherPoolTraffic(owner, 32);
        // Both blocks belong to the adapter's extension, so they are freed while it still exists,
        // before the removal and before the unload looks for pool still held.
        StorPortFreePool(owner, small);
        StorPortFreePool(owner, large);
        ASSERT_TRUE(a->remove());
        g_driver.DriverUnload(&g_driver);
    }));
    EXPECT_FALSE(machine.stopped());
    for (const auto& v : machine.violations()) ADD_FAILURE() << "[" << v.kind << "] " << v.message;
    EXPECT_TRUE(machine.checkLeaks().empty());
    StorPort::current().reset();
}

TEST(LifetimeRulesKept, ALeakNamedAtUnloadIsNotNamedAgainByTheMachinesCheck) {
    Machine machine;
    machine.runGuarded([&] {
        StorPortAdapter* a = nullptr;
        ASSERT_TRUE(startAdapter(Fault::PoolKeptPastUnload, &a));
        ASSERT_TRUE(a->remove());
        g_driver.DriverUnload(&g_driver);
    });
    // Exactly one violation, the one from the unload. It is cleared before checkLeaks, whose
    // findings are then searched only for the tag 'Leak'; other findings do not fail this test.
    ASSERT_EQ(machine.violations().size(), 1u);
    machine.clearViolations();
    for (const auto& v : machine.checkLeaks()) EXPECT_EQ(v.message.find("'Leak'"), std::string::npos) << v.message;
    StorPort::current().reset();
    g_fault = Fault::None;
}

TEST(LifetimeRulesKept, ALeakedBlockWrittenOverIsNamedAsSuchBeforeItsLeak) {
    Machine machine;
    machine.runGuarded([&] {
        void* owner = machine.createAdapter(64);
        auto* p = static_cast<uint8_t*>(probePool(owner, 100));
        // Offset 110 is 0x6e, ten bytes beyond the first byte past the 100-byte block. No pool
        // call follows, so the damage is left for checkLeaks to find.
        writeBehindTheSanitizer(machine, p + 110, 7);
    });
    const auto found = machine.checkLeaks();
    // The order matters: the overwritten red zone comes first, then the leak of the same block.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].kind, "pool");
    EXPECT_NE(found[0].message.find("of 100 bytes tag 'Love'"), std::string::npos) << found[0].message;
    EXPECT_NE(found[0].message.find("still live, was written past its end: byte +0x6e is 0x7"), std::string::npos)
        << found[0].message;
    EXPECT_NE(found[1].message.find("pool leaked: 100 bytes"), std::string::npos) << found[1].message;
    machine.clearViolations();
}

#if HBX_ARENA_ASAN
using LifetimeChecksDeathTest = ::testing::Test;

TEST_F(LifetimeChecksDeathTest, DirectAccessesBeforeALargeBlockAndToARemovedExtensionStopAtOnce) {
    // The threadsafe style runs the test binary again for each death test instead of only forking,
    // so the child does not inherit the state of threads that are not there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The access is direct this time, not through the file, so the sanitizer sees it. The volatile
    // pointer keeps the compiler from dropping a store whose value nobody reads.
    EXPECT_DEATH(
        {
            Machine m;
            auto* p = static_cast<volatile uint8_t*>(probePool(m.createAdapter(64), 8192));
            p[-8] = 1;
        },
        "hbxos: \\[pool\\] the access above is to byte -0x8 \\(red zone\\) before pool block .* of 8192 bytes tag 'Love'");
    // The adapter object is still asked for its extension after remove(), which gives the old
    // address. The write at +0x4 therefore hits freed memory, and the report must name the removal
    // as what freed it.
    EXPECT_DEATH(
        {
            Machine m;
            StorPortAdapter* a = nullptr;
            startAdapter(Fault::None, &a);
            a->remove();
            static_cast<volatile uint8_t*>(a->extension())[4] = 1;
        },
        "hbxos: \\[pool\\] the access above is to byte \\+0x4 of the freed device extension .* freed by StorPort "
        "\\(removal of the adapter: its device extension\\)");
}
#endif

}  // namespace lifetime_checks
