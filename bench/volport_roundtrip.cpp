// One SRB's round trip through StorPort and the volume port: the disk class
// layer reads 4 KiB from a unit of a scripted lower layer (a RAM disk that
// answers in its start I/O), so what is measured is the class layer, StorPort's
// queues, build and start I/O, the volume port's routing and request object,
// the shim's completion and StorPort's completion back to the class layer.
//
//   BM_VolPortRead   one 4 KiB READ(10) at a random 4 KiB-aligned offset.
//
// Counters per request: host nanoseconds (ns_per_io, the simulated machine
// and its scheduler included) and user-space instructions retired
// (instructions_per_io, -1 without a PMU counter). Exact instructions come
// from callgrind:
//
//   valgrind --tool=callgrind --callgrind-out-file=vp.out bench_volport_roundtrip --requests=2000
//   callgrind_annotate --inclusive=yes vp.out | grep -E 'ClassDisk::read\b|volport::VolPort::buildIo'
//
// instructions per request = inclusive Ir of hbxos::ClassDisk::read / requests (the whole
// round trip); the volume port's own share is volport::VolPortBuildIo + VolPortStartIo +
// VolPortNotification inclusive, minus the scripted layer's answer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bench/InstructionCounter.h"
#include "hw/firmware/FirmwareFixtures.h"
#include "hw/pci/PciFunction.h"
#include "os/classdisk/ClassDisk.h"
#include "os/kernel/Machine.h"
#include "os/storport/StorPort.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "tests/volport/ScriptedLower.h"
#include "volport/DriverEntry.h"

namespace {

int fakeDriverObject;

class Rig {
public:
    Rig() : machine_(std::make_unique<hbxos::Machine>()) {
        DriverGlobals* g = getDriverGlobals();
        g->operatingMode = OperatingMode::Uninitialized;
        initDriverGlobals(g, &fakeDriverObject, nullptr);
        hbxhw::pci::FunctionIdentity id;
        id.vendorId = 0x1E5A;
        id.deviceId = 0x4A0B;
        id.baseClass = 0x01;
        id.subclass = 0x04;
        function_ = std::make_unique<hbxhw::pci::PciFunction>(id);
        function_->attach(0, 0x17);
        scripted::script() = scripted::Script{};
        scripted::script().units[UnitAddressKey::make(0, 1, 0).value()] = scripted::Unit{};
        volport::setLowerDriverEntry(scripted::driverEntry);
        volport::DriverEntry(&fakeDriverObject, nullptr);
        hbxos::AdapterResources r;
        r.slot = 0x17;
        adapter_ = &hbxos::StorPort::current().addDevice(r);
        if (!adapter_->start() || adapter_->units().empty()) {
            std::fprintf(stderr, "volport_roundtrip: the adapter did not start\n");
            std::exit(1);
        }
        disk_ = std::make_unique<hbxos::ClassDisk>(*adapter_, adapter_->units()[0].address);
        if (!disk_->start()) {
            std::fprintf(stderr, "volport_roundtrip: the unit did not start\n");
            std::exit(1);
        }
    }
    ~Rig() {
        disk_.reset();
        adapter_->remove();
        PlatformContext::resetTable();
        volport::setLowerDriverEntry(nullptr);
    }

    bool read() {
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t offset = ((seed_ >> 33) % (disk_->bytes() / 4096)) * 4096;
        return disk_->read(offset, buffer_, sizeof(buffer_));
    }

private:
    std::unique_ptr<hbxos::Machine> machine_;
    std::unique_ptr<hbxhw::pci::PciFunction> function_;
    hbxos::StorPortAdapter* adapter_ = nullptr;
    std::unique_ptr<hbxos::ClassDisk> disk_;
    uint64_t seed_ = 1;
    uint8_t buffer_[4096];
};

void BM_VolPortRead(benchmark::State& state) {
    Rig rig;
    hbxbench::InstructionCounter counter;
    double requests = 0, seconds = 0, instructions = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        counter.start();
        const bool ok = rig.read();
        const double n = counter.stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        instructions = (n < 0 || instructions < 0) ? -1 : instructions + n;
        requests += 1;
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.counters["ns_per_io"] = requests > 0 ? seconds * 1e9 / requests : 0;
    state.counters["instructions_per_io"] = instructions < 0 ? -1 : instructions / requests;
    state.SetItemsProcessed(static_cast<int64_t>(requests));
}
BENCHMARK(BM_VolPortRead);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--requests=", 11) == 0) {
            const long requests = std::strtol(argv[i] + 11, nullptr, 10);
            Rig rig;
            long failed = 0;
            for (long n = 0; n < requests; ++n) failed += rig.read() ? 0 : 1;
            std::printf("%ld 4 KiB reads through StorPort and the volume port, %ld failed\n", requests, failed);
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
