// The volatile write cache at power loss: exactly the unflushed writes are at
// risk, each is dropped, persisted or torn (a prefix of whole sectors) by a
// seeded choice, and everything flushed, FUA or written through survives.

#include <gtest/gtest.h>

#include <random>

#include "MediaTestUtil.h"
#include "hw/media/BlockStore.h"

namespace hbxhw::media {
namespace {

using testing::mediumTags;
using testing::readTags;
using testing::writeTag;

// Drives an in-RAM BlockStore with stamped writes, cuts its power and compares the tags on the
// medium with what the cache rules allow. cachedConfig turns the write cache on with a limit of 0,
// under which the tests expect writes to stay cached until something moves them out. The policy
// tests follow one fixed history; the random ones run the same operations on the store and on
// Reference, then apply the store's reported outcomes to that model. This relies on the model's
// pending list and the store's unflushed list having the same order. The remaining tests cover
// seeding, the other ways out of the cache, and the log.
StoreConfig cachedConfig(uint64_t seed, PowerLossPolicy policy = {})
{
    StoreConfig c;
    c.writeCacheEnabled = true;
    c.cacheLimitBytes = 0;
    c.seed = seed;
    c.powerLoss = policy;
    return c;
}

// ---------------------------------------------------------------------------
// A fixed history under each policy, spelled out sector by sector.

struct PolicyCase {
    const char* name;
    // Weights in the order drop, persist, tear, so {0, 0, 1} asks for tearing alone.
    PowerLossPolicy policy;
};

class PowerLossPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

// The expected medium is built from the outcomes the store reports, so one test body holds under
// any weights; only the checks at the end depend on the policy.
TEST_P(PowerLossPolicyTest, OnlyUnflushedWritesAreAtRisk)
{
    auto store = BlockStore::inRam({512, 64}, cachedConfig(7, GetParam().policy));
    ASSERT_TRUE(writeTag(*store, 0, 4, 1).ok());          // A, then flushed
    ASSERT_TRUE(store->flush().ok());
    ASSERT_TRUE(writeTag(*store, 4, 4, 2, true).ok());    // B, FUA
    ASSERT_TRUE(writeTag(*store, 8, 8, 3).ok());          // C
    ASSERT_TRUE(writeTag(*store, 16, 1, 4).ok());         // D, one sector
    ASSERT_TRUE(writeTag(*store, 0, 2, 5).ok());          // E, over flushed A

    // Taken before the power loss, which empties the list. The outcomes must then come back in
    // this same order.
    const auto unflushed = store->unflushed();
    ASSERT_EQ(unflushed.size(), 3u);
    EXPECT_EQ(unflushed[0].lba, 8u);
    EXPECT_EQ(unflushed[1].lba, 16u);
    EXPECT_EQ(unflushed[2].lba, 0u);
    // 8 sectors of C, 1 of D and 2 of E.
    EXPECT_EQ(store->unflushedSectors(), 11u);
    EXPECT_FALSE(store->isUnflushed(4));
    EXPECT_TRUE(store->isUnflushed(1));

    const auto outcomes = store->powerLoss();
    ASSERT_EQ(outcomes.size(), 3u);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].seq, unflushed[i].seq);
        EXPECT_EQ(outcomes[i].lba, unflushed[i].lba);
        EXPECT_EQ(outcomes[i].count, unflushed[i].count);
    }
    EXPECT_TRUE(store->unflushed().empty());

    // Expected medium: A and B whatever happens, then each write's prefix.
    std::vector<uint32_t> expect(17, 0);
    for (int s = 0; s < 4; ++s) expect[s] = 1;
    for (int s = 4; s < 8; ++s) expect[s] = 2;
    // Tags of C, D and E, in the order of the outcomes.
    const uint32_t tags[] = {3, 4, 5};
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const auto& o = outcomes[i];
        switch (o.fate) {
        case WriteFate::Dropped: EXPECT_EQ(o.persistedSectors, 0u); break;
        case WriteFate::Persisted: EXPECT_EQ(o.persistedSectors, o.count); break;
        case WriteFate::Torn:
            EXPECT_GE(o.persistedSectors, 1u);
            EXPECT_LT(o.persistedSectors, o.count);
            break;
        }
        // E comes last and lands on flushed data. If it is torn after one sector, sector 0 reads 5
        // and sector 1 keeps the 1 from A.
        for (uint64_t s = 0; s < o.persistedSectors; ++s) expect[o.lba + s] = tags[i];
    }
    EXPECT_EQ(mediumTags(*store, 0, 17), expect);
    // Nothing is cached any more, so the host must see exactly what the medium holds.
    EXPECT_EQ(readTags(*store, 0, 17), expect);

    const PowerLossPolicy& p = GetParam().policy;
    // dropWeight is left out of the condition, so the NoWeights case lands here too: with all
    // weights 0, the writes are expected to be dropped.
    if (p.persistWeight == 0 && p.tearWeight == 0) {
        for (const auto& o : outcomes) EXPECT_EQ(o.fate, WriteFate::Dropped);
    }
    if (p.dropWeight == 0 && p.tearWeight == 0 && p.persistWeight != 0) {
        for (const auto& o : outcomes) EXPECT_EQ(o.fate, WriteFate::Persisted);
    }
    if (p.dropWeight == 0 && p.persistWeight == 0 && p.tearWeight != 0) {
        EXPECT_EQ(outcomes[0].fate, WriteFate::Torn);
        EXPECT_EQ(outcomes[1].fate, WriteFate::Dropped);  // one sector cannot tear
        EXPECT_EQ(outcomes[2].fate, WriteFate::Torn);
        EXPECT_EQ(outcomes[2].persistedSectors, 1u);      // the only prefix of two sectors
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, PowerLossPolicyTest,
                         ::testing::Values(PolicyCase{"DropAll", {1, 0, 0}}, PolicyCase{"PersistAll", {0, 1, 0}},
                                           PolicyCase{"TearAll", {0, 0, 1}}, PolicyCase{"Mixed", {1, 1, 1}},
                                           PolicyCase{"NoWeights", {0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Random histories against a sector-by-sector reference of the rules.

struct RefWrite {
    uint64_t lba, count;
    uint32_t tag;
    // One flag per sector of the write, cleared once something written directly to the medium has
    // replaced that sector.
    std::vector<bool> live;
};

// A model with two views of each sector: medium is what would be left without the cache, visible
// is what the host reads. pending holds the cached writes oldest first, and that order matters:
// persisting them in turn lets the newer write win where two overlap.
struct Reference {
    std::vector<uint32_t> medium, visible;
    std::vector<RefWrite> pending;

    explicit Reference(uint64_t capacity) : medium(capacity, 0), visible(capacity, 0) {}

    // Marks sectors that older cached writes must not put back on the medium. A write of sectors 4
    // to 6 hit by kill(5, 4) keeps only sector 4 live. A write with no live sector left is removed
    // whole, and the store is expected to drop it from its own list as well.
    void kill(uint64_t lba, uint64_t count)
    {
        for (auto& w : pending) {
            for (uint64_t s = lba; s < lba + count; ++s) {
                if (s >= w.lba && s < w.lba + w.count) w.live[s - w.lba] = false;
            }
        }
        std::erase_if(pending, [](const RefWrite& w) { return std::find(w.live.begin(), w.live.end(), true) == w.live.end(); });
    }
    // Older pending writes stay live even where this one overlaps them, because a power loss may
    // drop the newer write and persist the older one.
    void cached(uint64_t lba, uint64_t count, uint32_t tag)
    {
        pending.push_back({lba, count, tag, std::vector<bool>(count, true)});
        for (uint64_t s = lba; s < lba + count; ++s) visible[s] = tag;
    }
    // Models FUA writes, write-through writes and trims, the last with tag 0. Without the kill, a
    // later flush would put older cached data back on top.
    void direct(uint64_t lba, uint64_t count, uint32_t tag)
    {
        kill(lba, count);
        for (uint64_t s = lba; s < lba + count; ++s) medium[s] = visible[s] = tag;
    }
    // prefix counts from the start of the write and includes dead sectors, which are skipped but
    // not made up for. With four sectors, the second one dead and a prefix of 3, only the first
    // and third are written.
    void persist(const RefWrite& w, uint64_t prefix)
    {
        for (uint64_t i = 0; i < prefix; ++i) {
            if (w.live[i]) medium[w.lba + i] = w.tag;
        }
    }
    void flush()
    {
        for (const auto& w : pending) persist(w, w.count);
        pending.clear();
    }
};

// Runs a seeded history of cached and FUA writes, trims and flushes, checking
// reads and the unflushed list against the reference as it goes.
void runHistory(BlockStore& store, Reference& ref, uint64_t historySeed, int ops)
{
    std::mt19937_64 rng(historySeed);
    const uint64_t cap = store.capacity();
    uint32_t tag = 0;
    for (int op = 0; op < ops; ++op) {
        const uint64_t lba = rng() % cap;
        // Keeps the range inside the store. At lba 44 of 48 the modulus is min(9, 4) = 4, so the
        // count is 1 to 4 and the last sector touched is 47 at most.
        const uint64_t count = 1 + rng() % std::min<uint64_t>(9, cap - lba);
        // On average one operation in ten is a flush, one a trim, two are FUA writes and six are
        // plain writes.
        switch (rng() % 10) {
        case 0:
            ASSERT_TRUE(store.flush().ok());
            ref.flush();
            break;
        case 1:
            ASSERT_TRUE(store.trim(lba, count).ok());
            ref.direct(lba, count, 0);
            break;
        case 2:
        case 3:
            // Tags count up from 1 and are not reused within a history, which leaves 0 to mean a
            // zeroed sector.
            ASSERT_TRUE(writeTag(store, lba, count, ++tag, true).ok());
            ref.direct(lba, count, tag);
            break;
        default:
            ASSERT_TRUE(writeTag(store, lba, count, ++tag).ok());
            // With the cache off a plain write goes straight to the medium, so the model has to
            // treat it like a FUA write.
            if (store.writeCacheEnabled())
                ref.cached(lba, count, tag);
            else
                ref.direct(lba, count, tag);
            break;
        }
        if (op % 8 == 0) {
            ASSERT_EQ(readTags(store, 0, cap), ref.visible) << "op " << op;
        }
    }
    const auto unflushed = store.unflushed();
    ASSERT_EQ(unflushed.size(), ref.pending.size());
    for (size_t i = 0; i < unflushed.size(); ++i) {
        EXPECT_EQ(unflushed[i].lba, ref.pending[i].lba);
        EXPECT_EQ(unflushed[i].count, ref.pending[i].count);
        // count stays the length as first written, while liveSectors shrinks as sectors are
        // replaced directly.
        EXPECT_EQ(unflushed[i].liveSectors, uint64_t(std::count(ref.pending[i].live.begin(), ref.pending[i].live.end(), true)));
    }
}

class PowerLossHistoryTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PowerLossHistoryTest, MediumIsFlushedDataPlusPrefixesOfUnflushedWrites)
{
    const uint32_t ss = GetParam();
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto store = BlockStore::inRam({ss, 48}, cachedConfig(seed));
        Reference ref(48);
        runHistory(*store, ref, seed * 1000 + ss, 60);
        // A failed ASSERT in runHistory only leaves that function, so the test must stop itself
        // before it relies on the two lists matching.
        if (::testing::Test::HasFatalFailure()) return;

        const auto outcomes = store->powerLoss();
        ASSERT_EQ(outcomes.size(), ref.pending.size());
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const auto& o = outcomes[i];
            ASSERT_EQ(o.lba, ref.pending[i].lba);
            ASSERT_EQ(o.count, ref.pending[i].count);
            ASSERT_LE(o.persistedSectors, o.count);
            // Fate and length must agree: 0 sectors is Dropped, 1 to count - 1 is Torn, and the
            // full count leaves only Persisted.
            ASSERT_EQ(o.fate == WriteFate::Torn, o.persistedSectors > 0 && o.persistedSectors < o.count);
            ASSERT_EQ(o.fate == WriteFate::Dropped, o.persistedSectors == 0);
            // Applied in list order, so where two surviving prefixes overlap the later write ends
            // up on top.
            ref.persist(ref.pending[i], o.persistedSectors);
        }
        // Every sector is whole (tagOf would say UINT32_MAX otherwise) and
        // holds what the rules allow.
        EXPECT_EQ(mediumTags(*store, 0, 48), ref.medium);
        EXPECT_EQ(readTags(*store, 0, 48), ref.medium);
    }
}

// With the cache off the model takes each write through direct, so its two views stay equal and
// nothing is pending when the power goes.
TEST_P(PowerLossHistoryTest, WriteThroughLosesNothing)
{
    const uint32_t ss = GetParam();
    StoreConfig c = cachedConfig(3);
    c.writeCacheEnabled = false;
    auto store = BlockStore::inRam({ss, 48}, c);
    Reference ref(48);
    runHistory(*store, ref, 99, 80);
    EXPECT_TRUE(store->unflushed().empty());
    EXPECT_TRUE(store->powerLoss().empty());
    EXPECT_EQ(mediumTags(*store, 0, 48), ref.visible);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, PowerLossHistoryTest, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "S" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// Seeds.

struct SeededRun {
    std::vector<PowerLossOutcome> outcomes;
    std::vector<uint32_t> medium;
};

// Write i starts at i * 8 and has 1 to 8 sectors, so no two overlap, and the last one ends at
// sector 237 of 256. viaReseed first builds the store with a different seed, so equal results show
// that reseed took its place.
SeededRun runSeeded(uint64_t seed, bool viaReseed = false)
{
    auto store = BlockStore::inRam({512, 256}, cachedConfig(viaReseed ? 12345 : seed));
    if (viaReseed) store->reseed(seed);
    // Jitter draws must not disturb the power-loss fates.
    store->latency().set(OpKind::Write, {10, 1, 1000});
    for (uint32_t i = 0; i < 30; ++i) EXPECT_TRUE(writeTag(*store, i * 8, 1 + i % 8, i + 1).ok());
    // Braced initialisers are evaluated left to right, so the power is cut before the medium is
    // read. Swapping the fields of SeededRun would swap that order.
    SeededRun run{store->powerLoss(), mediumTags(*store, 0, 256)};
    return run;
}

bool sameOutcomes(const SeededRun& a, const SeededRun& b)
{
    if (a.outcomes.size() != b.outcomes.size()) return false;
    for (size_t i = 0; i < a.outcomes.size(); ++i) {
        if (a.outcomes[i].fate != b.outcomes[i].fate || a.outcomes[i].persistedSectors != b.outcomes[i].persistedSectors)
            return false;
    }
    return a.medium == b.medium;
}

TEST(PowerLossSeedTest, SameSeedSameFatesOtherSeedOtherFates)
{
    const SeededRun a = runSeeded(42), b = runSeeded(42), c = runSeeded(43), d = runSeeded(42, true);
    EXPECT_TRUE(sameOutcomes(a, b));
    EXPECT_TRUE(sameOutcomes(a, d)) << "reseed() must start the same streams as a fresh store";
    EXPECT_FALSE(sameOutcomes(a, c));

    // With even weights, thirty writes meet all three fates.
    int seen[3] = {};
    for (const auto& o : a.outcomes) ++seen[int(o.fate)];
    EXPECT_GT(seen[int(WriteFate::Dropped)], 0);
    EXPECT_GT(seen[int(WriteFate::Persisted)], 0);
    EXPECT_GT(seen[int(WriteFate::Torn)], 0);
}

// Both rounds issue the same sixteen writes, so only the random stream can tell them apart. It has
// to run on across a power loss instead of starting again from the seed.
TEST(PowerLossSeedTest, SuccessivePowerLossesDrawFreshFates)
{
    auto store = BlockStore::inRam({512, 64}, cachedConfig(5));
    std::vector<WriteFate> first, second;
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(writeTag(*store, i * 4, 4, i + 1).ok());
        for (const auto& o : store->powerLoss()) (round == 0 ? first : second).push_back(o.fate);
    }
    EXPECT_NE(first, second);
    EXPECT_EQ(store->stats().powerLosses, 2u);
}

// ---------------------------------------------------------------------------
// How data leaves the cache other than by flush.

TEST(WriteCacheTest, DestagedWritesAreNoLongerAtRisk)
{
    StoreConfig c = cachedConfig(1, {1, 0, 0});
    // Room for four sectors. Six single-sector writes push out the two oldest, 0 and 1, which
    // reach the medium; the drop-all policy then loses 2 to 5.
    c.cacheLimitBytes = 4 * 512;
    auto store = BlockStore::inRam({512, 16}, c);
    for (uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(writeTag(*store, i, 1, i + 1).ok());
    const auto unflushed = store->unflushed();
    ASSERT_EQ(unflushed.size(), 4u);
    EXPECT_EQ(unflushed.front().lba, 2u);
    store->powerLoss();
    EXPECT_EQ(mediumTags(*store, 0, 6), (std::vector<uint32_t>{1, 2, 0, 0, 0, 0}));

    // Lowering the limit destages at once.
    for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(writeTag(*store, 8 + i, 1, 10 + i).ok());
    // Four sectors are cached and only one fits now, so three must leave without a flush.
    store->setCacheLimit(512);
    EXPECT_EQ(store->unflushed().size(), 1u);
}

TEST(WriteCacheTest, DisablingTheCacheCommitsItAndWritesThroughAfter)
{
    auto store = BlockStore::inRam({4096, 16}, cachedConfig(1, {1, 0, 0}));
    ASSERT_TRUE(writeTag(*store, 0, 2, 1).ok());
    EXPECT_EQ(mediumTags(*store, 0, 2), (std::vector<uint32_t>{0, 0}));
    // The cached data must be committed here, not discarded: under the drop-all policy, sectors 0
    // and 1 would otherwise read as zeros after the power loss.
    ASSERT_TRUE(store->setWriteCacheEnabled(false));
    EXPECT_TRUE(store->unflushed().empty());
    ASSERT_TRUE(writeTag(*store, 2, 1, 2).ok());
    store->powerLoss();
    EXPECT_EQ(mediumTags(*store, 0, 3), (std::vector<uint32_t>{1, 1, 2}));
}

TEST(WriteCacheTest, OlderCachedDataNeverOverwritesNewerDirectData)
{
    // Persisting every cached write must still leave the FUA data and the
    // trimmed zeros on top, whatever order they came in.
    auto store = BlockStore::inRam({512, 16}, cachedConfig(1, {0, 1, 0}));
    ASSERT_TRUE(writeTag(*store, 0, 8, 1).ok());
    ASSERT_TRUE(writeTag(*store, 2, 2, 2, true).ok());
    ASSERT_TRUE(store->trim(6, 1).ok());
    ASSERT_TRUE(writeTag(*store, 7, 2, 3).ok());
    // The FUA write replaced 2 and 3, the trim cleared 6, and the last cached write took 7 and
    // added 8. Sectors 0, 1, 4 and 5 still come from the first write.
    EXPECT_EQ(readTags(*store, 0, 9), (std::vector<uint32_t>{1, 1, 2, 2, 1, 1, 0, 3, 3}));
    store->powerLoss();
    EXPECT_EQ(mediumTags(*store, 0, 9), (std::vector<uint32_t>{1, 1, 2, 2, 1, 1, 0, 3, 3}));

    // Same through a flush.
    ASSERT_TRUE(writeTag(*store, 0, 4, 4).ok());
    ASSERT_TRUE(writeTag(*store, 1, 1, 5, true).ok());
    // The flush must write the older tag 4 around sector 1, not over it.
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(mediumTags(*store, 0, 4), (std::vector<uint32_t>{4, 5, 4, 4}));
}

TEST(WriteCacheTest, WriteWhollyReplacedOnTheMediumLeavesTheUnflushedList)
{
    auto store = BlockStore::inRam({512, 16}, cachedConfig(1));
    ASSERT_TRUE(writeTag(*store, 0, 2, 1).ok());
    ASSERT_TRUE(writeTag(*store, 4, 2, 2).ok());
    // Covers the whole of the first write, so none of its sectors is left to flush. The second
    // write is untouched.
    ASSERT_TRUE(writeTag(*store, 0, 2, 3, true).ok());
    const auto unflushed = store->unflushed();
    ASSERT_EQ(unflushed.size(), 1u);
    EXPECT_EQ(unflushed[0].lba, 4u);
    EXPECT_EQ(store->unflushedSectors(), 2u);
}

TEST(WriteCacheTest, PowerLossIsLogged)
{
    auto store = BlockStore::inRam({512, 16}, cachedConfig(1));
    // Switched on before the first write, so the log holds both writes and then the power loss.
    store->log().setEnabled(true);
    ASSERT_TRUE(writeTag(*store, 0, 2, 1).ok());
    ASSERT_TRUE(writeTag(*store, 4, 2, 2).ok());
    store->powerLoss();
    const auto& e = store->log().entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[2].kind, LogKind::PowerLoss);
    // Matches the two unflushed writes, not their four sectors.
    EXPECT_EQ(e[2].count, 2u);
    EXPECT_GT(e[2].seq, e[1].seq);
    EXPECT_EQ(store->lastPowerLoss().size(), 2u);
}

}  // namespace
}  // namespace hbxhw::media
