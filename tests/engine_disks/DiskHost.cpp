/*
 * Stands in for the drive transport beneath the engine. The services are plain functions without
 * an instance argument, so they reach the live double through gHost, which allows one DiskHost at
 * a time. A started request is recorded, served from the drive's RAM image and posted to the
 * engine's event queue, from where postCompletion calls its final callback. A refused request ends
 * at the start call, and a held one waits for completeHeld.
 */
#include "engine_disks/DiskHost.h"

#include <cstring>

#include "raid/engine/Sgl.h"

namespace disktest {

namespace {

DiskHost* gHost = nullptr;

void postCompletion(void* context, ULONG_PTR) {
    auto* request = static_cast<QobIoReq*>(context);
    request->finalCallback(request->finalContext, request);
}

bool startDiskIo(void* device, QobIoReq* request) {
    auto* drive = static_cast<FakeDrive*>(device);
    // A refusal is seen but neither counted in accepted nor completed, so the indexes passed to
    // fault skip it and the caller learns of it from the return value alone.
    if (drive->refuse > 0) {
        --drive->refuse;
        drive->seen.push_back({request->command, request->lba, request->byteCount, false});
        return false;
    }
    drive->seen.push_back({request->command, request->lba, request->byteCount, true});
    const size_t n = drive->accepted++;
    // Nothing is copied yet: a held request moves its data only when completeHeld serves it.
    if (drive->hold) {
        drive->held.push_back(request);
        return true;
    }
    const QobIoStatus status = drive->fault ? drive->fault(n, *request) : QobIoStatus{0, 0};
    // Status and data are in place before the completion is posted, and posting keeps the callback
    // from running inside the start call.
    DiskHost::serve(*drive, *request, status);
    gHost->engine.eventQueue().post(&postCompletion, request, 0);
    return true;
}

bool sendRtd3(void* device, bool on) {
    auto* drive = static_cast<FakeDrive*>(device);
    drive->rtd3Calls.push_back(on);
    return drive->rtd3Succeeds;
}

PlatformContext* platformContext(Raidport*) { return gHost->context; }

}  // namespace

DiskHost::DiskHost(hbxos::Machine& m, RaidQob& qob, LONG osLevel) : machine(m), engine(qob), services{} {
    // Only the OS level is read (and a notifier with no listeners).
    context = static_cast<PlatformContext*>(machine.allocateBuffer(sizeof(PlatformContext), 64));
    std::memset(static_cast<void*>(context), 0, sizeof(PlatformContext));
    context->osLevel = osLevel;
    services.startDiskIo = &startDiskIo;
    services.sendRtd3 = &sendRtd3;
    services.platformContext = &platformContext;
    gHost = this;
    host::installServices(&services);
}

DiskHost::~DiskHost() {
    host::installServices(nullptr);
    gHost = nullptr;
}

DeviceIdentity DiskHost::identity(FakeDrive& drive, UCHAR target, ULONG maxTransfer) {
    DeviceIdentity id{};
    id.capacity = drive.image.size() / 512;
    id.device = &drive;
    id.maxTransfer = maxTransfer;
    std::memcpy(id.texts, "VENDOR  MODEL", 13);
    id.path = 1;
    id.target = target;
    id.lun = 0;
    id.logicalBlockSize = 512;
    return id;
}

void DiskHost::serve(FakeDrive& drive, QobIoReq& request, QobIoStatus status) {
    request.setIoStatus(status.status, status.detail);
    const bool data = request.command == QobIoCmd::Read || request.command == QobIoCmd::Write;
    request.transferred = data ? request.byteCount : 0;
    // Commands without data, failed requests and verifies touch no memory. A verify still reports
    // its full byte count as transferred.
    if (!data || status.status != 0 || (request.requestFlags & QobIoFlag::Verify) != 0) {
        return;
    }
    SrcSglPtr cursor(request.sgl);
    ULONG64 offset = request.lba * 512;
    ULONG left = request.byteCount;
    while (left > 0) {
        cursor.advance();
        // An SGL that ends before the byte count is used up turns the status into an error; pieces
        // copied earlier stay copied.
        if (cursor.fragmentLeft == 0 || offset >= drive.image.size()) {
            request.setIoStatus(kQobStatusError, QobIoDetail::Generic);
            return;
        }
        // Each turn copies one fragment at most. For example, 6144 bytes over two 4096-byte
        // fragments go as 4096 and then 2048.
        const ULONG m = left < cursor.fragmentLeft ? left : cursor.fragmentLeft;
        auto* memory = reinterpret_cast<uint8_t*>(cursor.address);
        if (request.command == QobIoCmd::Read) {
            std::memcpy(memory, &drive.image[offset], m);
        } else {
            std::memcpy(&drive.image[offset], memory, m);
        }
        cursor.consume(m);
        offset += m;
        left -= m;
    }
}

void DiskHost::completeHeld(FakeDrive& drive, size_t index, QobIoStatus status) {
    // The entry stays in held, so the indexes of the other held requests do not shift. An index
    // out of range throws.
    QobIoReq* request = drive.held.at(index);
    serve(drive, *request, status);
    engine.eventQueue().post(&postCompletion, request, 0);
}

}  // namespace disktest
