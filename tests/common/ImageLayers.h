// The driver image's layers, linked into a test, on a simulated machine: the
// volume port over the RAID port layer over the remapping bus driver with
// the NVMe child, loaded through the volume port's DriverEntry and started
// as StorPort starts the adapter, and taken out again.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "nvme/NvmeTemplate.h"
#include "os/storport/StorPort.h"
#include "platform/StagedTemplate.h"
#include "raidport/Raidport.h"
#include "remapport/PortTemplates.h"
#include "sim/AdapterView.h"
#include "sim/SimMachine.h"
#include "transport/HostIoRequest.h"
#include "volport/DriverEntry.h"
#include "tests/common/KernelStackCall.h"

namespace imagelayers {

// The bus driver as the RAID port layer's lower layer, staged as the image stages it.
inline NTSTATUS busDriverEntry(void* driverObject, UNICODE_STRING* registryPath, StagedLowerLayer* staged) {
    initializePortTemplates(driverObject, registryPath);
    staged->tmpl = remapPortTemplate;
    staged->osBuildNumber = osBuildNumber();
    return STATUS_SUCCESS;
}

// Loads the layers and starts the adapter; `adapter` is the started one.
// What the adapter then finds is left to the caller to wait for.
inline void load(hbxsim::SimMachine& sim, DRIVER_OBJECT& driverObject, hbxos::StorPortAdapter*& adapter) {
    setChildMiniports(nullptr, nvmeMiniportEntries());
    raidport::setLowerPortDriverEntry(&busDriverEntry);
    raidport::setStartDiskIo(&transport::startDiskIo);
    volport::setLowerDriverEntry(raidport::raidportDriverEntry);
    hbxos::Machine& m = sim.machine();
    ASSERT_TRUE(m.runGuarded([&] { ASSERT_EQ(kernelstack::driverEntry(&driverObject, nullptr), STATUS_SUCCESS); }));
    m.runUntilIdle(m.now() + 10'000'000);
    ASSERT_TRUE(m.runGuarded([&] { hbxsim::startRegisteredAdapter(m, sim.controller().jox()); }));
    ASSERT_FALSE(hbxos::StorPort::current().adapters().empty());
    adapter = hbxos::StorPort::current().adapters()[0].get();
}

// Removes the adapters, shuts the machine down and takes the layers out.
inline void unload(std::unique_ptr<hbxsim::SimMachine>& sim) {
    if (sim) {
        hbxos::Machine& m = sim->machine();
        m.runGuarded([&] { m.callOnKernelStack([&] { hbxsim::removeAdapters(m); }); });
        m.runUntilIdle(m.now() + 60 * 10'000'000ll);
        sim->shutdown();
        sim.reset();
    }
    raidport::setStartDiskIo(nullptr);
    raidport::setLowerPortDriverEntry(nullptr);
    volport::setLowerDriverEntry(nullptr);
}

}  // namespace imagelayers
