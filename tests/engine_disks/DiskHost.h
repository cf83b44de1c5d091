// A double of the port layer's member-disk services for Disk tests: drives
// over RAM images that serve reads and writes through the engine's SGLs,
// refuse, hold or fail requests on demand, answer runtime D3 requests, and
// complete the way the transport does - by posting the member completion to
// the engine's worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "os/kernel/Machine.h"
#include "platform/PlatformContext.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"

namespace disktest {

struct IoSeen {
    UCHAR command;
    ULONG64 lba;
    ULONG byteCount;
    bool accepted;
};

class FakeDrive {
public:
    explicit FakeDrive(ULONG64 sectors) : image(sectors * 512, 0) {}

    std::vector<uint8_t> image;
    std::vector<IoSeen> seen;
    // Refuse the next n starts.
    int refuse = 0;
    // Keep requests until the test completes them.
    bool hold = false;
    std::vector<QobIoReq*> held;
    // The status of the n-th accepted request (from 0); success otherwise.
    std::function<QobIoStatus(size_t n, const QobIoReq& request)> fault;
    size_t accepted = 0;
    // Runtime D3 answers.
    bool rtd3Succeeds = true;
    std::vector<bool> rtd3Calls;
};

class DiskHost {
public:
    DiskHost(hbxos::Machine& machine, RaidQob& engine, LONG osLevel = 3);
    ~DiskHost();

    // An identity for a drive of this double.
    DeviceIdentity identity(FakeDrive& drive, UCHAR target, ULONG maxTransfer = 0x20000);
    // Completes a held request (on the worker, as the transport's post would).
    void completeHeld(FakeDrive& drive, size_t index, QobIoStatus status);

    static void serve(FakeDrive& drive, QobIoReq& request, QobIoStatus status);

    hbxos::Machine& machine;
    RaidQob& engine;
    PlatformContext* context;
    host::Services services;
};

}  // namespace disktest
