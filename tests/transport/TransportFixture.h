// The transport over the scripted child on a simulated machine: a platform
// context for a remapping controller, an owner double standing for the RAID
// port layer, devices put into the bus tables directly (as a bus scan would)
// and small requests whose completion step records what became of them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "hw/pci/PciFunction.h"
#include "nt/scsi.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"
#include "tests/context/ContextFixture.h"
#include "tests/os/MachineFixture.h"
#include "tests/transport/ScriptedChild.h"
#include "transport/Transport.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"
#include "transport/TransportOwner.h"
#include "transport/TransportRequest.h"

class RaidQob;

namespace transporttest {

constexpr int64_t kMs = 10000;  // 100 ns units
constexpr int64_t kSecond = 1000 * kMs;

// What the devices' retire() calls recorded (the test double of the device counts them).
int& retireCalls();

class OwnerDouble : public TransportOwner {
public:
    void startEnumeration() override { ++enumerations; }
    void busScanComplete(LinkedList*) override { ++scanReports; }
    bool enumerationActive() override { return scanning; }
    bool targetSetChangeOpen() override { return false; }
    void suspendSubstateTransitionComplete(bool success) override { power.push_back(success ? "suspend ok" : "suspend failed"); }
    void resumeSubstateTransitionComplete(bool success) override { power.push_back(success ? "resume ok" : "resume failed"); }
    void shutdownSubstateTransitionComplete(bool success) override { power.push_back(success ? "shutdown ok" : "shutdown failed"); }
    void removeSubstateTransitionComplete() override { power.push_back("remove"); }
    RaidQob* engine() override { return qob; }
    TransportThrottle* thermalThrottle() override { return throttleOn ? &throttle : nullptr; }

    int enumerations = 0;
    int scanReports = 0;
    bool scanning = false;
    std::vector<std::string> power;
    RaidQob* qob = nullptr;
    bool throttleOn = false;
    TransportThrottle throttle{};
};

// What became of one request.
struct Outcome {
    int completions = 0;
    UCHAR status = 0xFF;
    int64_t at = -1;
    ULONG retriesLeft = 0;
};

class TestRequest final : public TransportRequest {
public:
    TestRequest(DeviceQueue* q, Outcome* o) : TransportRequest(q), outcome(o) {}
    void complete() override {
        ++outcome->completions;
        outcome->status = srb.SrbStatus;
        outcome->retriesLeft = retriesLeft;
        hbxos::Machine* m = hbxos::Machine::current();
        outcome->at = m != nullptr ? m->now() : 0;
    }
    Outcome* outcome;
};

// The block is on the pool's free list (a free block's first word links the next).
inline bool onFreeList(const BlockPool* pool, const void* block) {
    size_t seen = 0;
    for (void* p = pool->freeList; p != nullptr && seen <= pool->totalBlocks; p = *static_cast<void**>(p), ++seen) {
        if (p == block) return true;
    }
    return false;
}

class TransportTest : public MachineTest {
protected:
    explicit TransportTest(hbxos::MachineConfig config = {}) : MachineTest(std::move(config)) {
        contexttest::setMode(OperatingMode::Normal);
        scriptedchild::script() = scriptedchild::Script{};
        retireCalls() = 0;
        hbxhw::pci::FunctionIdentity id;
        id.vendorId = contexttest::kVendor;
        id.deviceId = contexttest::kRemapDevice;
        id.baseClass = 0x01;
        id.subclass = 0x04;
        function_ = std::make_unique<hbxhw::pci::PciFunction>(id);
        function_->attach(contexttest::kBus, contexttest::kSlot);
        extension_ = machine.createAdapter(256);
        context = PlatformContext::acquire(extension_, portConfig(), "RaidPort");
        lower = scriptedchild::templateData();
        transport = new (machine.allocateBuffer(sizeof(Transport), 64)) Transport(&owner, context, &lower);
        scriptedchild::script().complete = [this](SCSI_REQUEST_BLOCK* srb) { transport->completeChildSrb(srb); };
    }

    ~TransportTest() override {
        // A stopped machine runs nothing more: what it holds goes with it.
        if (!machine.stopped()) {
            // Requests abandoned at a child that never answers keep their blocks for a late
            // answer; the fixture ends the transport without one, so those pools end with
            // blocks out (the removal path answers them first).
            BlockPool* const requestPools[] = {transport->requestPool, transport->srbExtensionPool,
                                               transport->sgListPool};
            for (BlockPool* pool : requestPools) {
                if (pool != nullptr) pool->checked = 0;
            }
            transport->~Transport();
            if (context != nullptr) PlatformContext::release(extension_);
        }
        PlatformContext::resetTable();
        scriptedchild::script() = scriptedchild::Script{};
    }

    PORT_CONFIGURATION_INFORMATION* portConfig() {
        auto* config = static_cast<PORT_CONFIGURATION_INFORMATION*>(machine.allocateBuffer(sizeof(PORT_CONFIGURATION_INFORMATION)));
        std::memset(config, 0, sizeof(*config));
        config->Length = sizeof(*config);
        config->SystemIoBusNumber = contexttest::kBus;
        config->SlotNumber = contexttest::kSlot;
        return config;
    }

    void findAdapter() { ASSERT_EQ(transport->findAdapter(nullptr, portConfig()), SP_RETURN_FOUND); }

    // A device as a bus scan leaves it: constructed in a device-pool block and in its bus's table.
    TransportDevice* addDevice(UCHAR p, UCHAR t, UCHAR l) {
        TransportBus* bus = transport->busAt(p);
        EXPECT_NE(bus, nullptr);
        void* block = transport->devicePool->alloc();
        EXPECT_NE(block, nullptr);
        auto* device = new (block) TransportDevice(bus, t, l, transport, context);
        bus->devices[t][l] = device;
        scriptedchild::unit(p, t, l);
        return device;
    }

    // READ(10) of one block (or the CDB given) on the queue, addressed to (p, t, l).
    TestRequest* request(DeviceQueue* q, Outcome* outcome, UCHAR p, UCHAR t, UCHAR l, UCHAR cdb0 = SCSIOP_READ,
                         ULONG retries = 3) {
        void* block = transport->allocRequestBlock();
        EXPECT_NE(block, nullptr);
        auto* r = new (block) TestRequest(q, outcome);
        r->initSrb(SRB_FUNCTION_EXECUTE_SCSI, p, t, l, SRB_FLAGS_DATA_IN, 512, 30);
        r->srb.CdbLength = 10;
        r->srb.Cdb[0] = cdb0;
        r->srb.Cdb[8] = 1;
        r->retriesLeft = retries;
        return r;
    }

    TestRequest* request(TransportDevice* d, Outcome* outcome, UCHAR cdb0 = SCSIOP_READ, ULONG retries = 3) {
        return request(d, outcome, d->pathId(), d->targetId(), d->lunId(), cdb0, retries);
    }

    void runMs(int64_t ms) { machine.advance(ms * kMs); }
    bool runUntil(const std::function<bool()>& done, int64_t ms = 10000) { return machine.runUntil(done, ms * kMs); }

    // Submits from a DPC on the processor, as build-I/O and the child's DPCs do.
    void submitOn(unsigned processor, DeviceQueue* q, TransportRequest* r) {
        machine.queueDpc(processor, [q, r] { q->submit(r); });
    }

    OwnerDouble owner;
    PlatformContext* context = nullptr;
    HW_INITIALIZATION_DATA lower{};
    Transport* transport = nullptr;

private:
    std::unique_ptr<hbxhw::pci::PciFunction> function_;
    void* extension_ = nullptr;
};

}  // namespace transporttest
