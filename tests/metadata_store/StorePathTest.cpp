// The array metadata store path on the engine harness: images on every
// member, one owed store for requests made while one runs, failed member
// writes, a sleeping single disk, images that do not fit, power loss in the
// middle of a store, and the one-second store that makes idle volumes clean.
#include <cstring>
#include <set>

#include "metadata_store/StoreFixture.h"
#include "os/trace/TraceSink.h"
#include "raid/engine/QobIoReq.h"

namespace storetest {
namespace {

using enginetest::DiskIoAction;
using enginetest::DiskIoDecision;
using enginetest::HarnessDisk;

bool isMetadataWrite(const QobIoReq& r) { return r.command == QobIoCmd::Write && r.originTag == kMpbWriteOrigin; }

// An event that notes the generation the manager had stored when it ran.
struct Waiter {
    ArrayMpbMgr* mgr = nullptr;
    int posts = 0;
    LONG storedGeneration = -1;
    static void hit(void* w, ULONG_PTR) {
        auto* self = static_cast<Waiter*>(w);
        ++self->posts;
        self->storedGeneration = static_cast<LONG>(self->mgr->storedGeneration);
    }
    QobEvent event() { return QobEvent{&Waiter::hit, this, 0}; }
};

std::vector<UCHAR> readSectors(HarnessDisk& disk, uint64_t lba, uint64_t count) {
    std::vector<UCHAR> out(count * 512);
    disk.store().read(lba, count, out);
    return out;
}

TEST_F(StoreTest, AFourDiskRaid5StoredTwiceIsValidOnEveryMemberWithItsErrorLog) {
    addMembers(4);
    makeArray(5);
    Waiter first{&*mgr}, second{&*mgr};
    onWorker([&] { mgr->storeMpbAfter(first.event(), kMpbStoreConfigChange); });
    ASSERT_EQ(first.posts, 1);

    ULONG family = 0;
    for (ULONG i = 0; i < 4; ++i) {
        MpbLayout layout{};
        ASSERT_EQ(verdictOn(i, &layout), MpbVerdict::Valid) << "member " << i;
        const auto image = imageOn(i);
        EXPECT_EQ(std::memcmp(image.data(), kMpbSignature, MpbHdr::SignatureLength), 0);
        EXPECT_EQ(mpbGet32(image.data(), MpbHdr::Generation), 0u);
        EXPECT_EQ(Mpb::computeChecksum(image.data()), mpbGet32(image.data(), MpbHdr::Checksum));
        EXPECT_EQ(layout.diskCount, 4u);
        EXPECT_EQ(layout.raidDevCount, 1u);
        if (i == 0) {
            family = mpbGet32(image.data(), MpbHdr::Family);
        }
        EXPECT_EQ(mpbGet32(image.data(), MpbHdr::Family), family);
        EXPECT_EQ(mpbGet32(image.data(), MpbHdr::OriginalFamily), family);
        EXPECT_EQ(mpbGet32(image.data(), MpbHdr::ErrorLogSize), ErrorLogImage::Size);
        EXPECT_EQ(mpbGet8(image.data(), MpbHdr::ErrorLogPosition), 2u);
    }
    EXPECT_NE(family, 0u);

    // The first member alone, then the other three together.
    const auto writes = metadataWrites();
    ASSERT_EQ(writes.size(), 4u);
    for (size_t k = 1; k < writes.size(); ++k) {
        EXPECT_GE(writes[k].startedAt, writes[0].completedAt);
        EXPECT_NE(writes[k].disk, writes[0].disk);
    }

    onWorker([&] { mgr->storeMpbAfter(second.event(), kMpbStoreConfigChange); });
    ASSERT_EQ(second.posts, 1);
    EXPECT_EQ(second.storedGeneration, 1);
    for (ULONG i = 0; i < 4; ++i) {
        ASSERT_EQ(verdictOn(i), MpbVerdict::Valid);
        const auto image = imageOn(i);
        EXPECT_EQ(mpbGet32(image.data(), MpbHdr::Generation), 1u);
        EXPECT_EQ(mpbGet32(image.data(), MpbHdr::Family), family);

        // The error log: 256 sectors into the reserved area, 417 sectors
        // below the smallest member's end.
        const auto log = readSectors(harness_->disk(i), (1u << 20) - 417 + 256, kErrorLogSectors);
        EXPECT_EQ(mpbGet32(log.data(), ErrorLogImage::Version), 1u);
        EXPECT_EQ(std::memcmp(log.data() + ErrorLogImage::Signature, "Tavix Raid QOB Error Log Sig.", 30), 0);
        EXPECT_EQ(mpbGet32(log.data(), ErrorLogImage::VolumeCount), 1u);
        EXPECT_EQ(mpbGet32(log.data(), ErrorLogImage::Records + ErrorLogImage::RecordOwner), 0x200u);
        EXPECT_EQ(mpbGet32(log.data(), ErrorLogImage::ImageSizeField), ErrorLogImage::Size);
    }
    EXPECT_EQ(mgr->failedWrites, 0u);
}

TEST_F(StoreTest, ThreeRequestsDuringARunningStoreGiveExactlyOneMoreStore) {
    addMembers(2);
    makeArray(1);
    bool holding = true;
    harness_->disk(0).hook = [&](HarnessDisk&, QobIoReq& r) {
        DiskIoDecision d;
        if (holding && isMetadataWrite(r)) {
            d.action = DiskIoAction::Hold;
        }
        return d;
    };
    Waiter a{&*mgr}, b{&*mgr}, c{&*mgr}, d{&*mgr};
    onWorker([&] { mgr->storeMpbAfter(a.event(), kMpbStoreCleanDirty); });
    ASSERT_TRUE(mgr->storeActive());
    onWorker([&] {
        mgr->storeMpbAfter(b.event(), kMpbStoreCleanDirty);
        mgr->storeMpbAfter(c.event(), kMpbStoreConfigChange);
        mgr->storeMpbAfter(d.event(), kMpbStoreCleanDirty);
    });
    EXPECT_TRUE(mgr->storeIsOwed());
    EXPECT_EQ(mgr->owedBits, kMpbStoreConfigChange);
    EXPECT_EQ(a.posts + b.posts + c.posts + d.posts, 0);

    holding = false;
    for (QobIoReq* r : harness_->held()) {
        harness_->completeHeld(r, QobIoStatus{0, 0});
    }
    settle();

    EXPECT_EQ(source.builds, 2);
    EXPECT_EQ(mgr->storesDone, 2u);
    EXPECT_EQ(mgr->runningBits, kMpbStoreConfigChange);  // the OR of the owed requests
    EXPECT_FALSE(mgr->storeActive());
    EXPECT_FALSE(mgr->storeIsOwed());
    EXPECT_EQ(metadataWrites().size(), 4u);
    // Every parked event exactly once: the first with the first store, the
    // others with the owed one.
    EXPECT_EQ(a.posts, 1);
    EXPECT_EQ(a.storedGeneration, 0);
    for (Waiter* w : {&b, &c, &d}) {
        EXPECT_EQ(w->posts, 1);
        EXPECT_EQ(w->storedGeneration, 1);
    }
    for (ULONG i = 0; i < 2; ++i) {
        EXPECT_EQ(mpbGet32(imageOn(i).data(), MpbHdr::Generation), 1u);
    }
}

// Member write failures: which members fail, how often each of their
// metadata writes fails, and what the store must make of it.
struct FailureCase {
    const char* name;
    std::set<ULONG> failing;
    int failuresPerDisk;  // 1: a passing error, retried; large: the disk keeps failing
    bool notPowered;      // the failing members answer "not powered" instead
    bool taken;           // some member holds the new image
    ULONG failedWrites;
};

class StoreFailureTest : public StoreTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StoreFailureTest, AFailedMemberWriteIsNeverASuccess) {
    const FailureCase& fc = GetParam();
    addMembers(4);
    makeArray(5);
    std::map<ULONG, int> left;
    for (ULONG m : fc.failing) {
        left[m] = fc.failuresPerDisk;
        if (fc.notPowered) {
            harness_->disk(m).powered = false;
            continue;
        }
        harness_->disk(m).hook = [&left, m](HarnessDisk&, QobIoReq& r) {
            DiskIoDecision d;
            if (isMetadataWrite(r) && left[m] > 0) {
                --left[m];
                d.action = DiskIoAction::Complete;
                d.status = QobIoStatus{kQobStatusError, QobIoDetail::MediumError};
            }
            return d;
        };
    }
    Waiter w{&*mgr};
    onWorker([&] { mgr->storeMpbAfter(w.event(), kMpbStoreConfigChange); });

    EXPECT_EQ(mgr->failedWrites, fc.failedWrites);
    for (ULONG i = 0; i < 4; ++i) {
        const bool failedForGood = fc.failing.count(i) != 0 && (fc.notPowered || fc.failuresPerDisk > 1);
        EXPECT_EQ(verdictOn(i) == MpbVerdict::Valid, !failedForGood) << "member " << i;
    }
    if (fc.taken) {
        EXPECT_EQ(mgr->lastOutcome, MpbStoreOutcome::Written);
        EXPECT_EQ(w.posts, 1);
        EXPECT_FALSE(mgr->storeIsOwed());
        std::set<Disk*> reported(source.failedMembers.begin(), source.failedMembers.end());
        EXPECT_EQ(reported.size(), fc.failuresPerDisk > 1 || fc.notPowered ? fc.failing.size() : 0u);
        return;
    }

    // No member took the image: nobody waiting for it may go on.
    EXPECT_EQ(mgr->lastOutcome, MpbStoreOutcome::NotTaken);
    EXPECT_EQ(w.posts, 0);
    EXPECT_TRUE(mgr->storeIsOwed());
    harness_->advanceSeconds(1);
    settle();
    EXPECT_EQ(w.posts, 0);

    // The members come back: the owed store reaches them on the next tick.
    for (ULONG m : fc.failing) {
        left[m] = 0;
        harness_->disk(m).powered = true;
    }
    harness_->advanceSeconds(2);
    settle();
    EXPECT_EQ(w.posts, 1);
    EXPECT_EQ(mgr->lastOutcome, MpbStoreOutcome::Written);
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(verdictOn(i), MpbVerdict::Valid) << "member " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreFailureTest,
    ::testing::Values(FailureCase{"PassingErrorIsRetried", {1}, 1, false, true, 0},
                      FailureCase{"OneMemberKeepsFailing", {2}, 1000, false, true, 1},
                      FailureCase{"FirstMemberKeepsFailing", {0}, 1000, false, true, 1},
                      FailureCase{"EveryMemberKeepsFailing", {0, 1, 2, 3}, 1000, false, false, 4},
                      FailureCase{"NoMemberIsPowered", {0, 1, 2, 3}, 0, true, false, 4}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

size_t countTrace(const std::string& fragment) {
    size_t n = 0;
    for (const auto& line : hbxos::TraceSink::current().lines()) {
        n += line.text.find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
}
void clearTrace() { hbxos::TraceSink::current().clear(); }

// A store that no member ever takes is tried a bounded number of times; then
// its waiters learn that it was not taken, and the generation stays that of
// the image the members hold.
TEST_F(StoreTest, AStoreNoMemberTakesEndsAfterItsRetries) {
    addMembers(2);
    makeArray(0);
    Waiter first{&*mgr};
    onWorker([&] { mgr->storeMpbAfter(first.event(), kMpbStoreConfigChange); });
    ASSERT_EQ(mgr->lastOutcome, MpbStoreOutcome::Written);
    const ULONG generation = mgr->generation;
    const ULONG storedGeneration = mgr->storedGeneration;
    for (ULONG m = 0; m < 2; ++m) {
        harness_->disk(m).powered = false;
    }
    clearTrace();
    Waiter w{&*mgr};
    onWorker([&] { mgr->storeMpbAfter(w.event(), kMpbStoreConfigChange); });
    EXPECT_EQ(mgr->lastOutcome, MpbStoreOutcome::NotTaken);
    EXPECT_EQ(w.posts, 0);
    harness_->advanceSeconds(kMpbStoreRetries + 2);
    settle();
    EXPECT_EQ(w.posts, 1) << "the waiter is let go after the retries";
    EXPECT_EQ(mgr->lastOutcome, MpbStoreOutcome::NotTaken);
    EXPECT_EQ(mgr->storesNotTaken, kMpbStoreRetries + 1);
    EXPECT_FALSE(mgr->storeIsOwed());
    EXPECT_EQ(mgr->generation, generation) << "no image was written: the generation stays";
    EXPECT_EQ(mgr->storedGeneration, storedGeneration);
    EXPECT_EQ(countTrace("not taken by any disk -- owed"), 1u) << "traced once, not every second";
    const size_t writes = metadataWrites().size();
    harness_->advanceSeconds(5);
    settle();
    EXPECT_EQ(metadataWrites().size(), writes) << "no more retries";

    // The next store that reaches a member carries the next generation.
    for (ULONG m = 0; m < 2; ++m) {
        harness_->disk(m).powered = true;
    }
    Waiter again{&*mgr};
    onWorker([&] { mgr->storeMpbAfter(again.event(), kMpbStoreConfigChange); });
    EXPECT_EQ(mgr->lastOutcome, MpbStoreOutcome::Written);
    EXPECT_EQ(mgr->generation, generation + 1);
}

TEST_F(StoreTest, AStoreSkippedForASleepingSingleDiskStaysOwedUntilItWakes) {
    addMembers(1);
    makeArray(0);
    source.asleep = true;
    Waiter w{&*mgr};
    onWorker([&] { mgr->storeMpbAfter(w.event(), kMpbStoreConfigChange); });
    EXPECT_TRUE(metadataWrites().empty());
    EXPECT_EQ(w.posts, 0);
    EXPECT_TRUE(mgr->storeIsOwed());
    harness_->advanceSeconds(4);
    settle();
    EXPECT_TRUE(metadataWrites().empty());
    EXPECT_EQ(w.posts, 0);

    source.asleep = false;
    harness_->advanceSeconds(2);
    settle();
    EXPECT_EQ(metadataWrites().size(), 1u);
    EXPECT_EQ(w.posts, 1);
    EXPECT_EQ(verdictOn(0), MpbVerdict::Valid);
    EXPECT_FALSE(mgr->storeIsOwed());
}

TEST_F(StoreTest, AnImageThatDoesNotFitIsRefusedAndTheDisksKeepTheLastOne) {
    addMembers(2);
    makeArray(1);
    onWorker([&] { mgr->storeMpb(kMpbStoreConfigChange); });
    ASSERT_EQ(verdictOn(0), MpbVerdict::Valid);
    const auto before = imageOn(0);
    const size_t writesBefore = metadataWrites().size();

    source.extraDisks = 100;  // 216 + 48 x 102 bytes and the volume: past the bound
    EXPECT_FALSE(mgr->imageFits(source.imageSize()));
    Waiter w{&*mgr};
    onWorker([&] { mgr->storeMpbAfter(w.event(), kMpbStoreConfigChange); });
    EXPECT_EQ(mgr->lastOutcome, MpbStoreOutcome::Refused);
    EXPECT_EQ(mgr->storesRefused, 1u);
    EXPECT_EQ(metadataWrites().size(), writesBefore);
    EXPECT_EQ(imageOn(0), before);
    EXPECT_EQ(imageOn(1), before);
    EXPECT_FALSE(mgr->storeIsOwed());
}

TEST_F(StoreTest, ADirtyRaid1GoingIdleIsCleanOnDiskWithinFiveSeconds) {
    addMembers(2);
    makeArray(1);
    source.volumes[0].writesUnreplied = 1;
    onWorker([&] { mgr->storeMpb(kMpbStoreCleanDirty); });
    const auto dirtyByte = [&](ULONG member) {
        const auto image = imageOn(member);
        const UCHAR* entry = image.data() + Mpb::firstRaidDevOffset(image.data());
        return mpbGet8(entry, MpbDev::Size + MpbVol::Dirty);
    };
    ASSERT_EQ(dirtyByte(0), 1u);
    ASSERT_EQ(source.volumes[0].dirtyStatus, 1u);

    source.volumes[0].writesUnreplied = 0;
    const ULONG storesBefore = mgr->storesDone;
    harness_->advanceSeconds(5);
    settle();
    EXPECT_EQ(dirtyByte(0), 0u);
    EXPECT_EQ(dirtyByte(1), 0u);
    EXPECT_EQ(source.volumes[0].dirtyStatus, 0u);
    EXPECT_EQ(mgr->storesDone, storesBefore + 1);

    // Clean and idle: no further stores.
    harness_->advanceSeconds(10);
    settle();
    EXPECT_EQ(mgr->storesDone, storesBefore + 1);
}

// Power is cut when the n-th metadata request of the second store reaches a
// disk (its write or the flush behind it), with a seeded fate for every
// unflushed write. Every member must then read as the old image, the new
// image, or something the reader refuses - never a mix it accepts.
struct PowerCut {
    int request;
    uint64_t seed;
};

class StorePowerLossTest : public StoreTest, public ::testing::WithParamInterface<PowerCut> {};

TEST_P(StorePowerLossTest, EveryMemberHoldsTheOldOrTheNewImageNeverAMix) {
    const PowerCut cut = GetParam();
    addMembers(4);
    makeArray(5);
    onWorker([&] { mgr->storeMpb(kMpbStoreConfigChange); });
    std::vector<std::vector<UCHAR>> old;
    for (ULONG i = 0; i < 4; ++i) {
        ASSERT_EQ(verdictOn(i), MpbVerdict::Valid);
        old.push_back(imageOn(i));
        harness_->disk(i).store().reseed(cut.seed * 131 + i);
    }
    // The volume's state changes so that the new image differs in more than
    // its generation.
    source.volumes[0].writesUnreplied = 1;

    int seen = 0;
    bool cutDone = false;
    std::vector<std::string> violations;
    harness_->hook = [&](HarnessDisk&, QobIoReq& r) {
        DiskIoDecision d;
        const bool metadata = r.originTag == kMpbWriteOrigin &&
                              (r.command == QobIoCmd::Write || r.command == QobIoCmd::Synchronize);
        if (!metadata || cutDone || seen++ != cut.request) {
            return d;
        }
        cutDone = true;
        std::vector<UCHAR> fresh(mgr->buffer, mgr->buffer + mgr->writeLength);
        for (ULONG i = 0; i < 4; ++i) {
            harness_->disk(i).store().powerLoss();
        }
        for (ULONG i = 0; i < 4; ++i) {
            MpbLayout layout{};
            if (verdictOn(i, &layout, true) != MpbVerdict::Valid) {
                continue;  // refused: the reader takes another member's image
            }
            auto image = imageOn(i, true);
            image.resize(layout.imageSize);
            std::vector<UCHAR> a(old[i].begin(), old[i].begin() + layout.imageSize);
            std::vector<UCHAR> b(fresh.begin(), fresh.begin() + std::min<size_t>(fresh.size(), layout.imageSize));
            if (image != a && image != b) {
                violations.push_back("member " + std::to_string(i) + " holds a mix the reader accepts");
            }
        }
        return d;
    };
    onWorker([&] { mgr->storeMpb(kMpbStoreCleanDirty); });
    EXPECT_TRUE(cutDone);
    EXPECT_TRUE(violations.empty()) << violations.front();
}

std::vector<PowerCut> powerCuts() {
    std::vector<PowerCut> cuts;
    for (int request = 0; request < 8; ++request) {  // four writes, four flushes
        for (uint64_t seed : {1u, 2u, 3u}) {
            cuts.push_back({request, seed});
        }
    }
    return cuts;
}

INSTANTIATE_TEST_SUITE_P(AtEveryMemberWrite, StorePowerLossTest, ::testing::ValuesIn(powerCuts()),
                         [](const ::testing::TestParamInfo<PowerCut>& info) {
                             return "Request" + std::to_string(info.param.request) + "Seed" +
                                    std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace storetest
