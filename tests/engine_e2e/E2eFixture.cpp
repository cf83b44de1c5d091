/*
 * Puts a RAID array's metadata on the harness's disks, brings the engine up on them and sends host
 * requests through a volume's I/O path. writeArray fills the media, and bringUp lets the drives
 * arrive before it posts the end of enumeration. restart moves the media into a new harness and
 * repeats the start. runBatch and expectVolume need a volume that is already up; they wait on the
 * done flags that hostDone sets.
 */
#include "engine_e2e/E2eFixture.h"

#include <memory>

#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace e2etest {

namespace {

void hostDone(void* context, QobIoReq* io) {
    auto* request = static_cast<maptest::HostRequest*>(context);
    request->status = io->status;
    request->detail = io->detail;
    // Counted apart from done, because a request completed twice would look the same by the flag
    // alone.
    ++request->completions;
    request->done = true;
}

}  // namespace

void prepareHostRequest(maptest::HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                        const maptest::HostBuffer& buffer) {
    request.io.init();
    request.io.command = command;
    request.io.lba = lba;
    request.io.byteCount = bytes;
    request.io.originTag = QobIoOrigin::Host;
    // Only the pointer is stored, so the buffer must outlive the request.
    request.io.sgl = const_cast<SglEntry*>(buffer.sgl());
    request.io.sglLength = buffer.sglWords;
    request.io.finalCallback = &hostDone;
    request.io.finalContext = &request;
    request.done = false;
}

void E2eTest::writeArray(const std::vector<std::string>& serials, const std::vector<VolumeSpec>& volumes) {
    TestArray array;
    for (ULONG i = 0; i < serials.size(); ++i) {
        array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
    }
    const UCHAR members = static_cast<UCHAR>(serials.size());
    ULONG64 first = 0;
    for (const VolumeSpec& volume : volumes) {
        MpbMapRecord map = testMap(0, members, volume.stripBlocks, volume.perMember, 1);
        // Volumes lie one behind the other on each member: with perMember 1000 and 2000 they start
        // at member blocks 0 and 1000. A volume without its own size gets perMember times the
        // members, so 3000 blocks for the first on three disks.
        map.firstLba = first;
        first += volume.perMember;
        array.devs.push_back(
            testDev(volume.name.c_str(), volume.sectors != 0 ? volume.sectors : volume.perMember * members, map));
    }
    const std::vector<UCHAR> bytes = image(array);
    ASSERT_FALSE(bytes.empty());
    for (ULONG i = 0; i < serials.size(); ++i) {
        writeImage(i, bytes);
    }
}

void E2eTest::bringUp(const std::vector<std::string>& serials) {
    arriveAll(serials);
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    harness().settle();
}

void E2eTest::restart(const std::vector<std::string>& serials, int absent, const std::function<void()>& beforeStart) {
    std::vector<std::unique_ptr<hbxhw::media::BlockStore>> media;
    std::vector<enginetest::HarnessDiskConfig> configs;
    for (ULONG i = 0; i < harness().diskCount(); ++i) {
        configs.push_back(harness().disk(i).config);
        // The stores are taken out before the harness is destroyed, otherwise the media and the
        // metadata on them would go with it.
        media.push_back(harness().disk(i).releaseStore());
    }
    harness_.reset();
    enginetest::resetImageStatics();
    for (size_t i = 0; i < media.size(); ++i) {
        // Adding the disks in their old order keeps each medium at its old index, which the
        // arrivals below rely on.
        harness().addDisk(configs[i]).adoptStore(std::move(media[i]));
    }
    if (beforeStart) {
        beforeStart();
    }
    startEngine();
    if (absent < 0) {
        bringUp(serials);
        return;
    }
    for (ULONG i = 0; i < serials.size(); ++i) {
        if (static_cast<int>(i) != absent) {
            ASSERT_NE(arrive(i, serials[i]), nullptr) << serials[i];
        }
    }
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    harness().settle();
}

void E2eTest::runBatch(RaidDev* volume, maptest::IoBatch& batch) {
    for (auto& p : batch) {
        prepareHostRequest(p->request, p->write ? QobIoCmd::Write : QobIoCmd::Read, p->lba, p->bytes, p->buffer);
        // All requests are posted before the machine runs, so they can overlap in the volume's
        // path.
        harness().post(
            QobEvent{&IoPathMgr::submitCb, volume->ioPath, reinterpret_cast<ULONG_PTR>(&p->request.io)});
    }
    const bool ended = m().runUntil(
        [&] {
            for (auto& p : batch) {
                if (!p->request.done) {
                    return false;
                }
            }
            return true;
        },
        60 * 10'000'000LL);
    EXPECT_TRUE(ended);
}

void E2eTest::expectVolume(RaidDev* volume, const maptest::ReferenceVolume& model) {
    const ULONG64 blocks = model.bytes.size() / 512;
    const ULONG chunk = 2048;
    for (ULONG64 lba = 0; lba < blocks; lba += chunk) {
        // The last chunk may be shorter: 5000 blocks are read as 2048, 2048 and 904.
        const ULONG sectors = static_cast<ULONG>(std::min<ULONG64>(chunk, blocks - lba));
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = lba;
        p.bytes = sectors * 512;
        p.write = false;
        p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 65536, 512}, lba);
        runBatch(volume, batch);
        maptest::checkBatch(batch, const_cast<maptest::ReferenceVolume&>(model), "read back");
        // Stops after a fatal mismatch instead of reporting it again for each later chunk;
        // non-fatal failures let the loop go on.
        if (HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace e2etest
