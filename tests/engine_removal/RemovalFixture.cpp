/*
 * Builds host writes against the volume and records how each one ends. submitWrites posts them to
 * the engine without waiting, writeDone fills in the matching HostWrite, and done and writesOn
 * read the results from the shared writes list.
 */
#include "engine_removal/RemovalFixture.h"

#include <cstring>

#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace removaltest {

namespace {

void writeDone(void* context, QobIoReq* io) {
    auto* write = static_cast<HostWrite*>(context);
    write->status = io->ioStatus();
    // Counted rather than flagged, so a request completed twice shows as 2.
    ++write->completions;
}

}  // namespace

void RemovalTest::TearDown() {
    for (auto& w : writes) {
        // HostWrite has no destructor that frees its buffer, so this must precede the clear.
        if (w->data != nullptr) m().freeBuffer(w->data);
    }
    writes.clear();
    e2etest::E2eTest::TearDown();
}

void RemovalTest::writeVolume(ULONG disks) {
    start(disks);
    writeArray(serials, {spec});
}

RaidDev* RemovalTest::volume() { return engine().findRaidDev(spec.name.c_str()); }

void RemovalTest::submitWrites(int count, ULONG bytes) {
    RaidDev* target = volume();
    ASSERT_NE(target, nullptr);
    for (int i = 0; i < count; ++i) {
        auto w = std::make_unique<HostWrite>();
        w->data = m().allocateBuffer(bytes, 4096);
        std::memset(w->data, 0x5A + i, bytes);
        // Counts from writes.size(), not i, so a later call continues: after 16 writes the next
        // targets member 0 at LBA 2048.
        w->member = static_cast<ULONG>(writes.size() % serials.size());
        w->io.init();
        w->io.command = QobIoCmd::Write;
        // Strip k lies on member k mod 2, at its strip k / 2.
        w->io.lba = static_cast<ULONG64>(writes.size()) * kStripBlocks;
        w->io.byteCount = bytes;
        w->io.originTag = QobIoOrigin::Host;
        w->io.setFlatBuffer(w->data, bytes);
        w->io.finalCallback = &writeDone;
        w->io.finalContext = w.get();
        harness().post(QobEvent{&IoPathMgr::submitCb, target->ioPath, reinterpret_cast<ULONG_PTR>(&w->io)});
        // Moving the unique_ptr leaves the HostWrite in place, so the posted pointers stay valid.
        writes.push_back(std::move(w));
    }
}

size_t RemovalTest::done() const {
    size_t n = 0;
    for (const auto& w : writes) n += w->completions != 0 ? 1 : 0;
    return n;
}

std::vector<HostWrite*> RemovalTest::writesOn(ULONG member) {
    std::vector<HostWrite*> out;
    for (auto& w : writes) {
        if (w->member == member) out.push_back(w.get());
    }
    return out;
}

}  // namespace removaltest
