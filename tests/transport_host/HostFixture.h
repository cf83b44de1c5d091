// The engine's host services over the real transport: a scripted child below
// (tests/transport_scan's), the transport found and scanned on a simulated
// machine, an engine worker to run the services on (they run there in the
// driver), and an owner double that records the unit power references the
// transport takes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/RaidportDouble.h"
#include "hw/media/BlockStore.h"
#include "os/kernel/Machine.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "transport/Transport.h"
#include "transport/TransportDevice.h"
#include "transport/TransportOwner.h"
#include "transport_scan/ScanChild.h"

class PlatformContext;

namespace hosttest {

// The RAID port layer as the transport sees it; every found device is
// exposed at a unit address of the test's choosing.
class Owner final : public TransportOwner {
public:
    void startEnumeration() override { transport->startScan(); }
    void busScanComplete(LinkedList* results) override;
    bool enumerationActive() override { return transport != nullptr && transport->scanning != 0; }
    bool targetSetChangeOpen() override { return false; }
    void suspendSubstateTransitionComplete(bool) override {}
    void resumeSubstateTransitionComplete(bool) override {}
    void shutdownSubstateTransitionComplete(bool) override {}
    void removeSubstateTransitionComplete() override {}
    RaidQob* engine() override { return engineObject; }
    bool passThroughMode() override { return false; }
    bool mapMemberAddressToTarget(UnitAddressKey member, UnitAddressKey* exposed) override;
    ULONG unitPowerComponent(UnitAddressKey unit, bool activate) override;
    void deleteTarget(UnitAddressKey key, const QobEvent* done) override;
    void pauseTarget(UnitAddressKey key) override { paused.push_back(key.value()); }
    void resumeDevice(UnitAddressKey key) override { resumed.push_back(key.value()); }

    struct PowerCall {
        ULONG unit;
        bool activate;
    };
    Transport* transport = nullptr;
    RaidQob* engineObject = nullptr;
    size_t reports = 0;
    // Member address -> exposing unit address; absent: not exposed.
    std::vector<std::pair<ULONG, ULONG>> exposedAt;
    ULONG powerAnswer = 0;
    std::vector<PowerCall> powerCalls;
    struct Deletion {
        ULONG key;
        bool withEvent;
        QobEvent event;
    };
    std::vector<Deletion> deletions;
    std::vector<ULONG> paused;
    std::vector<ULONG> resumed;
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The scripted units are found; the engine's worker runs.
    void findDevices();
    // Runs `work` on the engine's worker (PASSIVE_LEVEL) and lets the machine
    // run until it returned; false when it did not within the limit.
    bool onWorker(std::function<void()> work, int64_t limit100ns = 60 * 10'000'000ll);
    TransportDevice* device(UCHAR path, UCHAR target, UCHAR lun) { return transport_->findDevice(path, target, lun); }
    hbxos::Machine& m() { return *machine_; }

    std::unique_ptr<hbxos::Machine> machine_;
    Owner owner;
    std::unique_ptr<enginetest::RaidportDouble> engine;
    HW_INITIALIZATION_DATA lowerTemplate{};
    void* adapter = nullptr;
    PORT_CONFIGURATION_INFORMATION* config = nullptr;
    PlatformContext* context = nullptr;
    Transport* transport_ = nullptr;
    host::Services services{};
};

}  // namespace hosttest
