// The volume port started by the stand-in StorPort's PnP manager on a
// remapping controller, over the scripted lower layer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "os/storport/StorPort.h"
#include "tests/context/ContextFixture.h"
#include "tests/volport/ScriptedLower.h"
#include "volport/DriverEntry.h"
#include "volport/VolPort.h"
#include "tests/common/KernelStackCall.h"

namespace volporttest {

using hbxos::StorPort;
using hbxos::StorPortAdapter;
using volport::VolPort;

class VolPortTest : public contexttest::ContextTest {
protected:
    // The script is one shared object, so it is replaced before each test; otherwise units,
    // recorded calls and injected answers would carry over from the test before.
    VolPortTest() {
        scripted::script() = scripted::Script{};
        addController(contexttest::kRemapDevice);
    }
    // The lower entry point also outlives the test object, so it is reset for the next one.
    ~VolPortTest() override { volport::setLowerDriverEntry(nullptr); }

    // This changes the script and tells nobody. Units added before startAdapter are found by the
    // first scan; one added later needs a BusChangeDetected notification to be seen.
    void addUnit(UCHAR p, UCHAR t, UCHAR l, scripted::Mode mode = scripted::Mode::Ram, bool hidden = false) {
        scripted::Unit u;
        u.mode = mode;
        u.hidden = hidden;
        scripted::script().units[UnitAddressKey::make(p, t, l).value()] = std::move(u);
    }

    // Until the volume port has scanned and StorPort has enumerated what it built.
    void settle(StorPortAdapter& a) {
        // The three conditions can become true at different times: the port may be Ready while
        // discovery still runs, and StorPort enumerates after that.
        VolPort* vp = port(a);
        machine.runUntil([&] { return vp->isReady() && !vp->discovery.running() && !a.enumerating(); });
    }

    // The device, bus and slot must match the controller added in the constructor. A test may call
    // this again once it has removed the adapter.
    StorPortAdapter& startAdapter() {
        volport::setLowerDriverEntry(scripted::driverEntry);
        EXPECT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources r;
        r.deviceId = contexttest::kRemapDevice;
        r.bus = contexttest::kBus;
        r.slot = contexttest::kSlot;
        StorPortAdapter& a = StorPort::current().addDevice(r);
        EXPECT_TRUE(a.start());
        settle(a);
        return a;
    }

    static VolPort* port(StorPortAdapter& a) { return static_cast<VolPort*>(a.extension()); }


    void removeAdapter(StorPortAdapter& a) { EXPECT_TRUE(a.remove()); }

    // The SRB, sense and data buffers come from the machine and go back to it in the destructor,
    // so the object must outlive the request. With data left at 0 the SRB has no data buffer.
    struct Srb {
        Srb(hbxos::Machine& m, size_t data = 0) : machine(m) {
            srb = static_cast<SCSI_REQUEST_BLOCK*>(m.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
            std::memset(srb, 0, sizeof(*srb));
            srb->Length = sizeof(*srb);
            sense = m.allocateBuffer(18);
            std::memset(sense, 0, 18);
            srb->SenseInfoBuffer = sense;
            srb->SenseInfoBufferLength = 18;
            if (data != 0) {
                buffer = static_cast<UCHAR*>(m.allocateBuffer(data));
                std::memset(buffer, 0, data);
                srb->DataBuffer = buffer;
                srb->DataTransferLength = static_cast<ULONG>(data);
            }
        }
        ~Srb() {
            machine.freeBuffer(srb);
            machine.freeBuffer(sense);
            if (buffer != nullptr) machine.freeBuffer(buffer);
        }
        hbxos::Machine& machine;
        SCSI_REQUEST_BLOCK* srb;
        void* sense;
        UCHAR* buffer = nullptr;
        const UCHAR* senseBytes() const { return static_cast<const UCHAR*>(sense); }
    };
};

}  // namespace volporttest
