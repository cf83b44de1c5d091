// The hybrid-disk bracket on the accelerated volume with an initialised
// non-volatile cache manager: the RAID port layer counts and switches the
// cache to write-through, the engine saves the metadata, rewrites the header
// and wipes, and the last close restores the policy once its wipe has ended.
#include <gtest/gtest.h>

#include <memory>

#include "raid/config/CfgRaidDev.h"
#include "raid/volume/RaidDev.h"
#include "tests/raidport_ioctl_kinds/IoctlFixture.h"
#include "tests/raidport_ioctl_kinds/NvCacheMgrDouble.h"

namespace ioctltest {
namespace {

constexpr ULONG kDefaultPolicy = 1;

class NvBracketTest : public IoctlTest {
protected:
    void SetUp() override {
        target_ = bootRaid10();
        ASSERT_NE(target_, nullptr);
        engine_ = raid()->qob;
        manager_ = std::make_unique<NvCacheMgrDouble>(engine_);
        manager_->cachePolicy = kDefaultPolicy;
        manager_->defaultCachePolicy = kDefaultPolicy;
        errorFlags_ = engineGlobals().errorFlags;
    }
    void TearDown() override {
        settle();
        if (engine_ != nullptr) engine_->nvCacheMgr = nullptr;
        if (target_ != nullptr && target_->raidDev() != nullptr) target_->raidDev()->config->cacheMode = 0;
    }
    // The volume is the accelerated one, its cache manager initialised.
    void accelerate() {
        target_->raidDev()->config->cacheMode = 3;  // Safe
        engine_->nvCacheMgr = manager_.get();
    }
    IoctlReply bracket(USHORT function) {
        std::vector<UCHAR> payload(64, 0);
        std::memcpy(payload.data() + 4, &function, 2);
        IoctlReply r = ioctl(target_, "HYBRDISK", 0, payload, {.transfer = 76});
        settle();
        return r;
    }
    IoctlReply open() { return bracket(0xC2); }
    IoctlReply close() { return bracket(0xC3); }
    void settle() { machine.runUntil([] { return false; }, 2'000'000ll); }
    void endWipe() {
        engine_->eventQueue().post(&NvCacheMgrDouble::endWipe, manager_.get(), 0);
        settle();
    }

    raidport::RaidTarget* target_ = nullptr;
    RaidQob* engine_ = nullptr;
    std::unique_ptr<NvCacheMgrDouble> manager_;
    LONG errorFlags_ = 0;
};

TEST_F(NvBracketTest, OpenSwitchesToWriteThroughSavesRewritesAndWipes) {
    accelerate();
    IoctlReply r = open();
    EXPECT_EQ(r.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(engine_->openWriteBackDisableBrackets, 1u);
    EXPECT_EQ(manager_->cachePolicy, NvCacheMgr::kPolicyWriteThroughOnly);
    EXPECT_TRUE(manager_->writeBackSuspended);
    EXPECT_EQ(manager_->saves, 1);
    EXPECT_EQ(manager_->headerWrites, 1);
    EXPECT_EQ(manager_->wipes, 1);
    EXPECT_TRUE(manager_->wiping);
    EXPECT_EQ(manager_->headerFlags & NvCacheMdView::kHeaderWipePending, NvCacheMdView::kHeaderWipePending);
    EXPECT_TRUE(manager_->waiters.empty()) << "the open does not wait for its wipe";

    // A second open only counts at the target; one close per open.
    EXPECT_EQ(open().status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(target_->hybridBrackets, 2u);
    EXPECT_EQ(engine_->openWriteBackDisableBrackets, 1u);
    EXPECT_EQ(manager_->saves, 1);
    EXPECT_EQ(close().status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(manager_->saves, 1) << "only the last close reaches the engine";
    EXPECT_EQ(manager_->cachePolicy, NvCacheMgr::kPolicyWriteThroughOnly);
}

// The close arrives while the open's wipe still runs: it saves and rewrites,
// starts no second wipe, and restores the policy when the running one ends.
TEST_F(NvBracketTest, ACloseDuringTheOpensWipeRestoresWhenThatWipeEnds) {
    manager_->writeBackResumable = true;
    accelerate();
    open();
    ASSERT_TRUE(manager_->wiping);
    EXPECT_TRUE(manager_->restoreAfterBracket);
    close();
    EXPECT_EQ(manager_->saves, 2);
    EXPECT_EQ(manager_->headerWrites, 2);
    EXPECT_EQ(manager_->wipes, 1) << "a running wipe is not started again";
    EXPECT_FALSE(manager_->waiters.empty()) << "the close waits for the running wipe";
    EXPECT_EQ(engine_->openWriteBackDisableBrackets, 1u);
    EXPECT_EQ(manager_->cachePolicy, NvCacheMgr::kPolicyWriteThroughOnly);

    endWipe();
    EXPECT_EQ(engine_->openWriteBackDisableBrackets, 0u);
    EXPECT_EQ(manager_->cachePolicy, kDefaultPolicy);
    EXPECT_FALSE(manager_->writeBackSuspended);
    EXPECT_EQ(engineGlobals().errorFlags, errorFlags_) << "no failed check";
}

// Write-back the manager suspended on its own stays suspended after a
// bracket; a restore owed by an earlier bracket stays owed by every later
// one.
TEST_F(NvBracketTest, TheRestoreFlagDecidesWhetherWriteBackResumes) {
    accelerate();
    manager_->writeBackResumable = true;
    manager_->writeBackSuspended = true;  // the manager's own suspension
    open();
    endWipe();
    EXPECT_FALSE(manager_->restoreAfterBracket);
    close();
    EXPECT_EQ(manager_->wipes, 2);
    endWipe();
    EXPECT_EQ(manager_->cachePolicy, kDefaultPolicy);
    EXPECT_TRUE(manager_->writeBackSuspended) << "not the bracket's to resume";

    manager_->writeBackSuspended = false;
    open();
    endWipe();
    EXPECT_TRUE(manager_->restoreAfterBracket);
    manager_->writeBackResumable = false;  // gone meanwhile: the owed restore stays
    close();
    endWipe();
    EXPECT_FALSE(manager_->writeBackSuspended);
    manager_->writeBackSuspended = true;
    open();
    endWipe();
    close();
    endWipe();
    EXPECT_FALSE(manager_->writeBackSuspended) << "the remembered restore holds for every later bracket";
}

// Brackets reach the engine only for the accelerated volume of an
// initialised manager; the requests themselves still succeed and count.
TEST_F(NvBracketTest, WithoutAnInitialisedCacheOrForAnotherVolumeNothingReachesTheEngine) {
    engine_->nvCacheMgr = manager_.get();  // the volume is not the accelerated one
    EXPECT_EQ(open().status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(close().status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(manager_->saves, 0);

    accelerate();
    manager_->state = 2;
    EXPECT_EQ(open().status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(close().status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(engine_->openWriteBackDisableBrackets, 0u);
    EXPECT_EQ(manager_->cachePolicy, kDefaultPolicy);
    EXPECT_FALSE(manager_->writeBackSuspended);
    EXPECT_EQ(manager_->saves + manager_->headerWrites + manager_->wipes, 0);
}

}  // namespace
}  // namespace ioctltest
