// The frame index: a seeded run of inserts and removes against a reference
// ordered set with the red-black invariants checked as it goes, the ordered
// walks, the edge cases, and what a corrupt loaded image does to it.
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "nvcache_frames/NvcTrace.h"
#include "raid/nvcache/RbIdxTree.h"

namespace nvframes {
namespace {

constexpr ULONG kFrames = 4096;
// Headers are numbered with the reserved ones first, so frame f is header kNvcReservedHeaders + f,
// and a link value of 0 means no child.
constexpr ULONG kHeaders = kNvcReservedHeaders + kFrames;

class RbIdxTreeTest : public NvcTest {
protected:
    void SetUp() override {
        NvcTest::SetUp();
        headers_.assign(kHeaders, NvCacheFrameHdr{});
        // Reserved headers carry a pattern the tree must never write.
        for (ULONG h = 2; h < kNvcReservedHeaders; ++h) headers_[h] = {0xA5A5A5A5, 0x5A5A5A5A, h, 0xC3C3C3C3};
        // The tree works directly in the vector's storage, so headers_ must not be resized while
        // attached. The pattern is already in place here, which puts clear() under the same
        // no-write rule as later calls.
        tree_.attach(headers_.data(), kHeaders);
        tree_.clear();
    }
    NvCacheFrameHdr* frame(ULONG f) { return &headers_[kNvcReservedHeaders + f]; }

    // Everything the tree promises, checked by the test's own walk.
    std::string invariants(const std::set<ULONG>& reference) {
        // Returns an empty string if all holds, else the first fault found, so a failed comparison
        // with "" prints the reason.
        std::ostringstream why;
        const NvCacheFrameHdr& nil = headers_[0];
        if (nil.word0 != 0 || nil.word1 != 0 || nil.segment != 0 || nil.word3 != 0) return "nil node written";
        for (ULONG h = 2; h < kNvcReservedHeaders; ++h) {
            if (headers_[h].word0 != 0xA5A5A5A5 || headers_[h].word1 != 0x5A5A5A5A) return "reserved header written";
        }
        // Header 1 may hold just its left link, the root's index. A bit of word0 outside the link
        // mask, or anything in word1, is a stray write.
        if ((headers_[1].word0 & ~kNvcLinkMask) != 0 || headers_[1].word1 != 0) return "root holder disturbed";
        const ULONG root = headers_[1].leftIdx();
        if (root != 0 && headers_[root].red()) return "red root";
        keys_.clear();
        int height = 0;
        std::string error = walk(root, false, &height, 0);
        if (!error.empty()) return error;
        // A std::set iterates in ascending order, so this one comparison catches missing, extra,
        // repeated and misplaced keys.
        if (keys_ != std::vector<ULONG>(reference.begin(), reference.end())) return "in-order keys differ from reference";
        if (tree_.count() != static_cast<LONG>(reference.size())) {
            why << "count " << tree_.count() << " != " << reference.size();
            return why.str();
        }
        // Starts at -1, which no real count equals, so a check() that left it unwritten could not
        // pass.
        LONG counted = -1;
        if (tree_.check(&counted) != RbIdxTreeCheck::Sound || counted != tree_.count()) return "check() disagrees";
        return "";
    }

    std::vector<NvCacheFrameHdr> headers_;
    RbIdxTree tree_;

private:
    // Recurses in key order and hands back the subtree's black height, with an absent child
    // counting 1. A red leaf therefore reports 1 and a black leaf 2; both sides of a node must
    // report the same number.
    std::string walk(ULONG n, bool parentRed, int* blackHeight, int depth) {
        if (n == 0) {
            *blackHeight = 1;
            return "";
        }
        // Must come before headers_ is indexed, since a bad link would read outside the array.
        // Links to reserved headers are refused too; 0 was handled above.
        if (n < kNvcReservedHeaders || n >= kHeaders) return "link out of range";
        // Ends the recursion should the links form a cycle.
        if (depth > kRbMaxDepth) return "too deep";
        const NvCacheFrameHdr& h = headers_[n];
        if (h.red() && parentRed) return "red node with red parent";
        int left = 0, right = 0;
        std::string e = walk(h.leftIdx(), h.red(), &left, depth + 1);
        if (!e.empty()) return e;
        // Recording the key between the two descents is what puts keys_ in ascending order.
        keys_.push_back(h.segment);
        e = walk(h.rightIdx(), h.red(), &right, depth + 1);
        if (!e.empty()) return e;
        if (left != right) return "black heights differ";
        *blackHeight = left + (h.red() ? 0 : 1);
        return "";
    }
    std::vector<ULONG> keys_;
};

TEST_F(RbIdxTreeTest, SeededInsertsAndRemovesAgainstAReferenceSet) {
    // The fixed seed repeats the same sequence each run, so the op number in a failure message is
    // enough to find it again.
    std::mt19937 random(0x5eed0114);
    std::set<ULONG> reference;
    std::vector<bool> linked(kFrames, false);
    // State bits of every frame that the tree must leave alone.
    std::vector<ULONG> stateBits(kFrames);
    for (ULONG f = 0; f < kFrames; ++f) {
        // Random values fill the top seven bits of word0 and leave the lower 25 clear for the
        // tree. The loop at the end compares those seven bits with this saved copy.
        stateBits[f] = random() & 0xFE000000u;
        frame(f)->word0 = stateBits[f];
        frame(f)->word1 = (random() & 0x03000000u);
        frame(f)->word3 = random();
    }
    // The space is 12288 keys. About one key in sixteen is complemented below, turning 0 to 12287
    // into 0xFFFFFFFF down to 0xFFFFD000; a signed comparison would sort those before the small
    // keys and fail the order check.
    const ULONG keySpace = 3 * kFrames;  // keys collide now and then
    for (int op = 1; op <= 100000; ++op) {
        const ULONG f = random() % kFrames;
        NvCacheFrameHdr* h = frame(f);
        // A frame's key is rewritten only while the frame is out of the tree, because changing a
        // linked node's key would break the order around it.
        if (linked[f]) {
            ASSERT_TRUE(tree_.remove(h)) << "op " << op;
            reference.erase(h->segment);
            linked[f] = false;
        } else {
            // Mostly ordinary keys, a few near the top of the key space.
            h->segment = (random() % 16 == 0) ? ~(random() % keySpace) : random() % keySpace;
            // Worked out before the insert, as the reference must not yet hold the new key. A
            // refused duplicate leaves the frame unlinked, free to be drawn again with another
            // key.
            const bool fresh = reference.count(h->segment) == 0;
            ASSERT_EQ(tree_.insert(h), fresh) << "op " << op;
            if (fresh) {
                reference.insert(h->segment);
                linked[f] = true;
            }
        }
        // The full walk visits each node, so it runs after every 2000th operation, and after each
        // of the first 63 while the tree is small.
        if (op % 2000 == 0 || op < 64) {
            ASSERT_EQ(invariants(reference), "") << "after op " << op;
        }
    }
    ASSERT_EQ(invariants(reference), "");
    for (ULONG f = 0; f < kFrames; ++f) {
        ASSERT_EQ(frame(f)->word0 & 0xFE000000u, stateBits[f]) << "only links and colour are written";
    }
    EXPECT_FALSE(checkFailed());
}

TEST_F(RbIdxTreeTest, OrderedWalksFindFirstAndLowerBound) {
    std::mt19937 random(114);
    std::set<ULONG> reference;
    for (ULONG f = 0; f < 1500; ++f) {
        frame(f)->segment = random() % 100000;
        if (tree_.insert(frame(f))) reference.insert(frame(f)->segment);
    }
    // A full walk: first, then nextInOrder to the end.
    std::vector<ULONG> walked;
    // The walk's position lives in the tree object, which is why nextInOrder takes no argument and
    // a new search replaces the walk in progress.
    for (NvCacheFrameHdr* h = tree_.first(); h != nullptr; h = tree_.nextInOrder()) walked.push_back(h->segment);
    EXPECT_EQ(walked, std::vector<ULONG>(reference.begin(), reference.end()));

    for (int i = 0; i < 300; ++i) {
        // Stored keys stop at 99999, so some searches start beyond the last one. The window up to
        // maxKey spans 0 to 199 while keys lie roughly 67 apart, giving both empty and filled
        // windows.
        const ULONG key = random() % 101000;
        const ULONG maxKey = key + random() % 200;
        // find continues the walk from the key found.
        NvCacheFrameHdr* found = tree_.find(key);
        ASSERT_EQ(found != nullptr, reference.count(key) == 1);
        // Sits between find and the steps below, so those steps also prove that lookup leaves the
        // walk position alone.
        EXPECT_EQ(tree_.lookup(key), found);
        if (found != nullptr) {
            auto it = reference.upper_bound(key);
            for (int step = 0; step < 5; ++step, ++it) {
                NvCacheFrameHdr* next = tree_.nextInOrder();
                if (it == reference.end()) {
                    EXPECT_EQ(next, nullptr);
                    break;
                }
                ASSERT_NE(next, nullptr);
                EXPECT_EQ(next->segment, *it);
            }
        }
        auto it = reference.lower_bound(key);
        NvCacheFrameHdr* bound = tree_.lowerBound(key, maxKey);
        // maxKey is inclusive: a key equal to it must still be returned, and one past it gives
        // null.
        if (it == reference.end() || *it > maxKey) {
            EXPECT_EQ(bound, nullptr) << "key " << key << " max " << maxKey;
        } else {
            ASSERT_NE(bound, nullptr) << "key " << key << " max " << maxKey;
            EXPECT_EQ(bound->segment, *it);
            // The walk goes on from the bound.
            auto after = std::next(it);
            NvCacheFrameHdr* next = tree_.nextInOrder();
            if (after == reference.end()) {
                EXPECT_EQ(next, nullptr);
            } else {
                ASSERT_NE(next, nullptr);
                EXPECT_EQ(next->segment, *after);
            }
        }
    }
    EXPECT_EQ(tree_.lowerBound(0, 0xFFFFFFFF)->segment, *reference.begin());
    EXPECT_EQ(tree_.lowerBound(*reference.rbegin() + 1, 0xFFFFFFFF), nullptr);
    EXPECT_FALSE(checkFailed());
}

TEST_F(RbIdxTreeTest, EdgeCases) {
    for (ULONG f = 0; f < 10; ++f) {
        frame(f)->segment = 10 * f;
        ASSERT_TRUE(tree_.insert(frame(f)));
    }
    std::set<ULONG> reference = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90};

    // A duplicate key changes nothing and counts nothing.
    frame(20)->segment = 40;
    EXPECT_FALSE(tree_.insert(frame(20)));
    EXPECT_EQ(invariants(reference), "");

    // Removing a key not in the tree is a failed check even with checks off.
    frame(21)->segment = 41;
    EXPECT_FALSE(tree_.remove(frame(21)));
    // Reading the flag also clears it, so the later expectations in this test start fresh.
    EXPECT_TRUE(checkFailed());
    EXPECT_TRUE(traced("Delete node with key 41 not found in tree!!!"));
    EXPECT_EQ(invariants(reference), "");

    // After the last node the walk ends; another step needs a new search.
    for (bool on : {false, true}) {
        engineGlobals().conditionalChecksForRelease = on ? 1 : 0;
        // 90 is the greatest key, so the first step ends the walk normally. The second step has no
        // walk to continue: it returns null in both modes but counts as a failed check only with
        // checks on.
        ASSERT_NE(tree_.find(90), nullptr);
        EXPECT_EQ(tree_.nextInOrder(), nullptr);
        EXPECT_FALSE(checkFailed());
        EXPECT_EQ(tree_.nextInOrder(), nullptr);
        EXPECT_EQ(checkFailed(), on) << "checks " << on;
    }
    EXPECT_TRUE(traced("RbIdxTree::nextInOrder with invalid traversal!"));

    // An insert or remove ends any walk.
    checksOn();
    ASSERT_NE(tree_.find(10), nullptr);
    // 15 would be the next key after 10, so the null below shows that the walk was dropped, not
    // that it ran out of keys.
    frame(30)->segment = 15;
    ASSERT_TRUE(tree_.insert(frame(30)));
    EXPECT_EQ(tree_.nextInOrder(), nullptr);
    EXPECT_TRUE(checkFailed());

    // Emptied, the tree is as new.
    reference.insert(15);
    // Frames 20 and 21 are left out because their insert and remove were refused; frame 30 holds
    // key 15.
    for (ULONG f : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 30}) ASSERT_TRUE(tree_.remove(frame(f)));
    EXPECT_EQ(invariants({}), "");
    EXPECT_EQ(tree_.first(), nullptr);
    EXPECT_EQ(tree_.lowerBound(0, 0xFFFFFFFF), nullptr);
}

// ---------------------------------------------------------------- loaded images

TEST_F(RbIdxTreeTest, CorruptLoadedTreesAreFoundAndNeverCrashAWalk) {
    // A sound image of 200 nodes, then one fault each.
    for (ULONG f = 0; f < 200; ++f) {
        // Keys are the odd numbers 1 to 399, which leaves 0 free as a key too small for the root.
        frame(f)->segment = 2 * f + 1;
        ASSERT_TRUE(tree_.insert(frame(f)));
    }
    // Nodes link by index, not address, so a plain copy of the array is a complete tree.
    const std::vector<NvCacheFrameHdr> sound = headers_;
    const ULONG root = headers_[1].leftIdx();
    // Finds a red node with a left child. In a sound tree that child is black, which both colour
    // faults below rely on.
    auto anyRedWithBlackChildren = [&]() -> ULONG {
        for (ULONG n = kNvcReservedHeaders; n < kNvcReservedHeaders + 200; ++n) {
            if (headers_[n].red() && headers_[n].leftIdx() != 0) return n;
        }
        return 0;
    };
    struct Case {
        const char* name;
        std::function<void()> corrupt;
        std::optional<RbIdxTreeCheck> expected;  // none: any finding but Sound
    };
    const std::vector<Case> cases = {
        {"link beyond the array", [&] { headers_[root].setRightIdx(kHeaders + 5); }, RbIdxTreeCheck::LinkOutOfRange},
        {"link to the largest number", [&] { headers_[root].setLeftIdx(0xFFFFFF); }, RbIdxTreeCheck::LinkOutOfRange},
        {"link to a reserved header", [&] { headers_[root].setLeftIdx(1); }, RbIdxTreeCheck::LinkOutOfRange},
        {"root beyond the array", [&] { headers_[1].setLeftIdx(kHeaders); }, RbIdxTreeCheck::LinkOutOfRange},
        {"a cycle back to the root", [&] {
             ULONG n = root;
             while (headers_[n].leftIdx() != 0) n = headers_[n].leftIdx();
             // Following left links from the root now never reaches 0, so a descent must run into
             // the depth limit.
             headers_[n].setLeftIdx(root);
         }, RbIdxTreeCheck::TooDeep},
        {"a node reached twice", [&] {
             ULONG n = root;
             while (headers_[n].rightIdx() != 0) n = headers_[n].rightIdx();
             // The shared subtree's keys are smaller than the keys walked before it, and heights
             // may differ as well, so no single finding is demanded.
             headers_[n].setRightIdx(headers_[root].leftIdx());
         }, std::nullopt},
        {"keys out of order", [&] { headers_[root].segment = 0; }, RbIdxTreeCheck::KeysOutOfOrder},
        {"red root", [&] { headers_[root].setRed(true); }, RbIdxTreeCheck::RedRoot},
        {"red under red", [&] {
             const ULONG n = anyRedWithBlackChildren();
             // This also removes a black node from the paths below, yet RedRed is the finding
             // required.
             headers_[headers_[n].leftIdx()].setRed(true);
         }, RbIdxTreeCheck::RedRed},
        {"black heights differ", [&] {
             const ULONG n = anyRedWithBlackChildren();
             // Paths through this node gain one black while its sibling's side does not; no red
             // pair arises.
             headers_[n].setRed(false);
         }, RbIdxTreeCheck::BlackHeight},
        {"nil node with a link", [&] { headers_[0].setLeftIdx(20); }, RbIdxTreeCheck::NilNodeDisturbed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        headers_ = sound;
        c.corrupt();
        // clear() is not called, because the links already in headers_ are the image under test.
        RbIdxTree loaded;
        loaded.attach(headers_.data(), kHeaders);
        const RbIdxTreeCheck found = loaded.checkLoaded();
        if (c.expected) {
            EXPECT_EQ(found, *c.expected);
        } else {
            EXPECT_NE(found, RbIdxTreeCheck::Sound);
        }
        EXPECT_EQ(loaded.count(), 0) << "no count is taken from a corrupt tree";
        // A walker that did not check first still ends: no stray access
        // (the sanitizer watches), no endless loop.
        int steps = 0;
        // The cap is five times the 200 nodes, so reaching it means the walk is looping.
        for (NvCacheFrameHdr* h = loaded.first(); h != nullptr && steps < 1000; h = loaded.nextInOrder()) ++steps;
        EXPECT_LT(steps, 1000);
        // Keys run from 0 to 413, past both ends of the image. Results are ignored, since a
        // corrupt tree has no right answer; the calls just have to return.
        for (ULONG key = 0; key < 420; key += 7) {
            loaded.lookup(key);
            loaded.lowerBound(key, key + 3);
        }
        // Frame 300 is not part of the image, so its header is free to insert.
        frame(300)->segment = 1000;
        loaded.insert(frame(300));
        loaded.remove(frame(300));
        // Discards the flags raised by this case, so the last expectation judges the sound image
        // alone.
        checkFailed();
    }
    headers_ = sound;
    RbIdxTree loaded;
    loaded.attach(headers_.data(), kHeaders);
    EXPECT_EQ(loaded.checkLoaded(), RbIdxTreeCheck::Sound);
    EXPECT_EQ(loaded.count(), 200);
    EXPECT_FALSE(checkFailed());
}

TEST_F(RbIdxTreeTest, ALinkOutOfRangeMetOnAWalkIsAFailedCheck) {
    for (ULONG f = 0; f < 50; ++f) {
        frame(f)->segment = f;
        ASSERT_TRUE(tree_.insert(frame(f)));
    }
    const ULONG root = headers_[1].leftIdx();
    headers_[root].setRightIdx(kHeaders + 1);
    // 49 is the greatest key, so the search must turn right at the root, straight into the bad
    // link. Checks are off here, and the failure is still recorded.
    EXPECT_EQ(tree_.lookup(49), nullptr);
    EXPECT_TRUE(checkFailed());
    EXPECT_TRUE(traced("outside the frame headers"));
}

}  // namespace
}  // namespace nvframes
