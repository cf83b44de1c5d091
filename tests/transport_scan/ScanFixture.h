// A transport over the scripted child with a double of the RAID port layer:
// a simulated machine per test, the transport found and its buses built, and
// scans run to their report on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "os/kernel/Machine.h"
#include "transport/Transport.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"
#include "transport/TransportOwner.h"
#include "transport_scan/ScanChild.h"

class PlatformContext;

namespace scantest {

// The RAID port layer as the transport sees it.
class OwnerDouble final : public TransportOwner {
public:
    void startEnumeration() override;
    void busScanComplete(LinkedList* results) override;
    bool enumerationActive() override { return transport != nullptr && transport->scanning != 0; }
    bool targetSetChangeOpen() override { return false; }
    void suspendSubstateTransitionComplete(bool) override {}
    void resumeSubstateTransitionComplete(bool) override {}
    void shutdownSubstateTransitionComplete(bool) override {}
    void removeSubstateTransitionComplete() override {}
    RaidQob* engine() override { return engineObject; }
    bool passThroughMode() override { return passThrough; }
    void deleteTarget(UnitAddressKey key, const QobEvent*) override { deleted.push_back(key.value()); }
    ULONG targetTypeAt(UnitAddressKey key) override;
    bool resumingFromSleep() override { return resuming; }

    Transport* transport = nullptr;
    RaidQob* engineObject = nullptr;
    bool passThrough = true;
    bool resuming = false;
    ULONG enumerations = 0;
    // Each report's devices, in list order.
    std::vector<std::vector<TransportDevice*>> reports;
    std::vector<ULONG> deleted;
    std::vector<ULONG> passthroughTargets;  // addresses the double exposes
    // Runs for every reported device (under the transport's lock).
    std::function<void(TransportDevice*)> onReported;
};

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual hbxos::MachineConfig machineConfig() { return {}; }
    // What a test built beside the transport goes after it, before the machine.
    virtual void releaseExtras() {}

    // Finds the transport over the script as it stands.
    void findAdapter();
    // A whole scan through the RAID port layer's start of enumeration; true
    // when it was reported within the limit.
    bool scan(int64_t limit100ns = 600'000'000);
    // The bus driver's bus-change notification.
    void busChange();
    TransportDevice* device(UCHAR path, UCHAR target, UCHAR lun) {
        return transport_->findDevice(path, target, lun);
    }
    std::vector<ULONG> reportedAddresses(size_t report) const;
    hbxos::Machine& m() { return *machine_; }
    Transport& transport() { return *transport_; }
    TransportBus* bus(UCHAR path) { return transport_->busAt(path); }

    std::unique_ptr<hbxos::Machine> machine_;
    OwnerDouble owner;
    HW_INITIALIZATION_DATA lowerTemplate{};
    void* adapter = nullptr;
    PORT_CONFIGURATION_INFORMATION* config = nullptr;
    PlatformContext* context = nullptr;
    Transport* transport_ = nullptr;
};

}  // namespace scantest
