/*
 * Exercises an interval tree whose nodes belong to the caller: a test builds or fills a node,
 * inserts its address and expects that same address back from searches. TreeChecker walks the
 * linked nodes recursively and returns the first broken structural rule as text, so a test
 * compares its result with an empty string. Small fixed cases pin down inclusive bounds, equal
 * starts and the top of the LBA range. A long random run then compares the tree with a plain list
 * of live slots after each operation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "raid/engine/IntervalTree.h"

namespace {

// The largest ULONG64. The head node carries it as both start and end, so an interval starting
// here ties with the head.
constexpr ULONG64 kMaxLba = ~0ull;

// Checks every property the tree promises; returns "" or what is wrong.
class TreeChecker {
public:
    explicit TreeChecker(const IntervalTree& tree) : tree_(tree) {}

    // The two special nodes are checked before the walk because the walk relies on nil being black
    // with a max end of 0. The count is compared last: a lost subtree can leave a well-formed tree
    // behind, and then only the count shows it.
    std::string check(size_t expectedCount) {
        const IntervalTreeNode* head = tree_.headNodePtr();
        const IntervalTreeNode* nil = tree_.nilNodePtr();
        if (head->right != nullptr || head->parent != head || head->start != kMaxLba || head->end != kMaxLba ||
            head->maxEnd != 0) {
            return "head node disturbed";
        }
        if (nil->colour != kIntervalTreeBlack || nil->maxEnd != 0 || nil->left != nil || nil->right != nil) {
            return "nil node disturbed";
        }
        const IntervalTreeNode* root = tree_.root();
        if (root != nil) {
            if (root->colour != kIntervalTreeBlack) {
                return "root not black";
            }
            if (root->parent != head) {
                return "root's parent is not the head";
            }
        }
        count_ = 0;
        havePrevious_ = false;
        error_.clear();
        walk(root);
        if (!error_.empty()) {
            return error_;
        }
        if (count_ != expectedCount) {
            std::ostringstream s;
            s << "tree holds " << count_ << " nodes, expected " << expectedCount;
            return s.str();
        }
        return "";
    }

private:
    // Returns the black height below the node (nil counting 1).
    int walk(const IntervalTreeNode* node) {
        // Visits left subtree, node, right subtree, so starts are compared in sorted order. A lone
        // black root returns 2: 1 from nil plus 1 for itself.
        const IntervalTreeNode* nil = tree_.nilNodePtr();
        if (node == nil) {
            return 1;
        }
        // After an error the walk stops descending. The 0 returned may cause a height mismatch
        // further up, but fail() keeps the earlier message.
        if (!error_.empty()) {
            return 0;
        }
        // Nil is exempt because it stands in for every absent child and so cannot point back to
        // one parent.
        if (node->left != nil && node->left->parent != node) {
            fail(node, "left child's parent link broken");
        }
        if (node->right != nil && node->right->parent != node) {
            fail(node, "right child's parent link broken");
        }
        if (node->colour == kIntervalTreeRed &&
            (node->left->colour != kIntervalTreeBlack || node->right->colour != kIntervalTreeBlack)) {
            fail(node, "red node with a red child");
        }
        if (node->colour != kIntervalTreeRed && node->colour != kIntervalTreeBlack) {
            fail(node, "bad colour");
        }
        // The left side must be walked first, so that previousStart_ holds the in-order
        // predecessor when this node is compared. Equal starts are accepted.
        const int leftHeight = walk(node->left);
        // In-order: starts never decrease.
        if (havePrevious_ && node->start < previousStart_) {
            fail(node, "starts out of order");
        }
        havePrevious_ = true;
        previousStart_ = node->start;
        ++count_;
        const int rightHeight = walk(node->right);
        if (leftHeight != rightHeight) {
            fail(node, "black heights differ");
        }
        // An absent child contributes nil's 0. For example, [10, 20] with only a right child [30,
        // 40] needs max(20, 0, 40) = 40.
        const ULONG64 expectedMax = std::max({node->end, node->left->maxEnd, node->right->maxEnd});
        if (node->maxEnd != expectedMax) {
            fail(node, "max end wrong");
        }
        return leftHeight + (node->colour == kIntervalTreeBlack ? 1 : 0);
    }

    void fail(const IntervalTreeNode* node, const char* what) {
        // Only the first failure is kept, since later ones may just follow from it.
        if (error_.empty()) {
            std::ostringstream s;
            s << what << " at [" << node->start << ", " << node->end << "]";
            error_ = s.str();
        }
    }

    const IntervalTree& tree_;
    size_t count_ = 0;
    bool havePrevious_ = false;
    ULONG64 previousStart_ = 0;
    std::string error_;
};

// Returning by value is fine while the node is unlinked. Once inserted, it must stay at its
// address until removed.
IntervalTreeNode makeNode(ULONG64 start, ULONG64 end) {
    IntervalTreeNode node{};
    node.start = start;
    node.end = end;
    return node;
}

TEST(IntervalTreeTest, EmptyTreeFindsNothingAndFirstInsertBecomesBlackRoot) {
    IntervalTree tree;
    tree.init();
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(tree.findOverlap(0, kMaxLba), nullptr);
    EXPECT_EQ(tree.findOverlap(5, 5), nullptr);
    EXPECT_EQ(tree.nilNodePtr()->maxEnd, 0u);

    IntervalTreeNode node = makeNode(7, 9);
    tree.insert(&node);
    EXPECT_EQ(tree.root(), &node);
    EXPECT_EQ(node.colour, kIntervalTreeBlack);
    EXPECT_EQ(node.parent, tree.headNodePtr());
    EXPECT_EQ(TreeChecker(tree).check(1), "");

    // Removing the only node must bring the head and nil back to their empty state, which check(0)
    // confirms.
    tree.remove(&node);
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(tree.findOverlap(0, kMaxLba), nullptr);
    EXPECT_EQ(TreeChecker(tree).check(0), "");
}

TEST(IntervalTreeTest, SearchesAroundTwoIntervals) {
    IntervalTree tree;
    tree.init();
    IntervalTreeNode first = makeNode(10, 20);
    IntervalTreeNode second = makeNode(30, 40);
    tree.insert(&first);
    tree.insert(&second);

    struct Case {
        ULONG64 start, end;
        IntervalTreeNode* expected;
    };
    // Both ends are inclusive: [20, 20] touches the first interval, while [21, 29] fits in the gap
    // and finds nothing. [15, 35] overlaps both, so either node is a valid answer.
    const Case cases[] = {
        {21, 29, nullptr}, {20, 20, &first}, {25, 30, &second}, {0, 9, nullptr},       {41, kMaxLba, nullptr},
        {10, 10, &first},  {40, 45, &second}, {0, 10, &first},  {35, 35, &second},     {15, 35, nullptr /*any*/},
    };
    for (const Case& c : cases) {
        IntervalTreeNode* found = tree.findOverlap(c.start, c.end);
        if (c.start == 15) {
            EXPECT_TRUE(found == &first || found == &second);
        } else {
            EXPECT_EQ(found, c.expected) << "[" << c.start << ", " << c.end << "]";
        }
    }
}

TEST(IntervalTreeTest, ContainedIntervalWithSameStartIsReachedOnlyThroughTheLongerOne) {
    IntervalTree tree;
    tree.init();
    IntervalTreeNode outer = makeNode(100, 199);
    IntervalTreeNode inner = makeNode(100, 150);
    tree.insert(&outer);
    tree.insert(&inner);
    // The query starts past the inner interval's end of 150, so only the outer one matches
    // although both start at 100. With the outer one gone, the same query must find nothing.
    EXPECT_EQ(tree.findOverlap(160, 170), &outer);
    tree.remove(&outer);
    EXPECT_EQ(tree.findOverlap(160, 170), nullptr);
    EXPECT_EQ(tree.findOverlap(150, 150), &inner);
    EXPECT_EQ(TreeChecker(tree).check(1), "");
}

// An interval at the very end of the LBA space must land inside the tree even
// when it is the first one, not beside the head where no search reaches it.
TEST(IntervalTreeTest, IntervalAtTheLastLbaIsKeptInAnEmptyTree) {
    IntervalTree tree;
    tree.init();
    IntervalTreeNode last = makeNode(kMaxLba, kMaxLba);
    tree.insert(&last);
    EXPECT_EQ(tree.root(), &last);
    EXPECT_EQ(tree.headNodePtr()->right, nullptr);
    EXPECT_EQ(tree.findOverlap(kMaxLba - 5, kMaxLba), &last);
    // A second node at the opposite end of the range checks the ordering around the first. When
    // the first is removed, the max end must drop from kMaxLba to 3.
    IntervalTreeNode low = makeNode(0, 3);
    tree.insert(&low);
    EXPECT_EQ(TreeChecker(tree).check(2), "");
    tree.remove(&last);
    EXPECT_EQ(tree.findOverlap(kMaxLba, kMaxLba), nullptr);
    EXPECT_EQ(TreeChecker(tree).check(1), "");
}

// Random inserts, removes and searches against a brute-force list, with every
// red-black and max-end property checked after each operation.
TEST(IntervalTreeTest, RandomOperationsAgreeWithBruteForce) {
    constexpr size_t kNodes = 400;
    constexpr int kOperations = 10000;
    // The fixed seed repeats the same sequence in each run, so a reported operation number can be
    // reproduced.
    std::mt19937_64 random(0x1B7E5EEDull);

    // Sized once and never grown, because the tree holds pointers to the elements and a
    // reallocation would leave them dangling.
    std::vector<IntervalTreeNode> nodes(kNodes);
    std::vector<bool> live(kNodes, false);
    std::vector<size_t> liveList;
    IntervalTree tree;
    tree.init();

    // A small LBA space makes overlaps and equal starts common; now and then a
    // value near the top of the space.
    auto randomLba = [&]() -> ULONG64 {
        if (random() % 50 == 0) {
            return kMaxLba - random() % 4;
        }
        return random() % 2000;
    };
    auto randomInterval = [&](ULONG64& start, ULONG64& end) {
        start = randomLba();
        // Length is the distance from start to end, so 0 gives a single LBA. One draw in four may
        // reach 299, the rest stay below 8.
        const ULONG64 length = (random() % 4 == 0) ? random() % 300 : random() % 8;
        // Clamps instead of wrapping: with start kMaxLba - 2 and length 5, the plain sum would
        // wrap to 2, so the end becomes kMaxLba.
        end = (start > kMaxLba - length) ? kMaxLba : start + length;
    };
    auto bruteOverlaps = [&](ULONG64 start, ULONG64 end) {
        std::vector<IntervalTreeNode*> result;
        for (size_t i : liveList) {
            if (end >= nodes[i].start && nodes[i].end >= start) {
                result.push_back(&nodes[i]);
            }
        }
        return result;
    };

    for (int op = 0; op < kOperations; ++op) {
        const unsigned choice = random() % 100;
        // Roughly half the operations insert, 40% remove and 10% collect. An empty list forces an
        // insert, which also keeps the modulo by liveList.size() below from dividing by zero; a
        // full one turns an insert into a removal.
        if ((choice < 50 && liveList.size() < kNodes) || liveList.empty()) {
            size_t slot = 0;
            // Ends within the array because this branch is entered only with a free slot. The
            // node's bounds are rewritten only while it is out of the tree.
            while (live[slot]) {
                ++slot;
            }
            randomInterval(nodes[slot].start, nodes[slot].end);
            nodes[slot].owner = &nodes[slot];
            tree.insert(&nodes[slot]);
            live[slot] = true;
            liveList.push_back(slot);
        } else if (choice < 90) {
            const size_t at = random() % liveList.size();
            const size_t slot = liveList[at];
            tree.remove(&nodes[slot]);
            live[slot] = false;
            liveList.erase(liveList.begin() + static_cast<long>(at));
        } else {
            // Collect every overlap the way callers do: remove what is found
            // and search again, then put everything back.
            ULONG64 start, end;
            randomInterval(start, end);
            std::vector<IntervalTreeNode*> found;
            // Removing each hit before searching again makes the loop finish and keeps a node from
            // being found twice.
            while (IntervalTreeNode* n = tree.findOverlap(start, end)) {
                found.push_back(n);
                tree.remove(n);
            }
            // liveList still names the nodes just taken out, so the expected set is complete. This
            // relies on remove leaving a node's start and end unchanged.
            std::vector<IntervalTreeNode*> expected = bruteOverlaps(start, end);
            // The two lists come in different orders, so both are sorted by address before
            // comparing.
            std::sort(found.begin(), found.end());
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(found, expected) << "operation " << op;
            // Reinserting brings the tree back in step with liveList, which the checks below count
            // against.
            for (IntervalTreeNode* n : found) {
                tree.insert(n);
            }
        }

        const std::string problem = TreeChecker(tree).check(liveList.size());
        ASSERT_EQ(problem, "") << "after operation " << op;

        ULONG64 qStart, qEnd;
        randomInterval(qStart, qEnd);
        // With several overlaps the search may return any one of them, so the hit only has to be a
        // member of the expected set.
        IntervalTreeNode* hit = tree.findOverlap(qStart, qEnd);
        const std::vector<IntervalTreeNode*> expected = bruteOverlaps(qStart, qEnd);
        if (expected.empty()) {
            ASSERT_EQ(hit, nullptr) << "operation " << op;
        } else {
            ASSERT_NE(hit, nullptr) << "operation " << op;
            ASSERT_NE(std::find(expected.begin(), expected.end(), hit), expected.end()) << "operation " << op;
        }

        ULONG64 largest = 0;
        for (size_t i : liveList) {
            largest = std::max(largest, nodes[i].end);
        }
        // The root's max end covers the whole tree, so it must equal the largest end among the
        // live nodes.
        ASSERT_EQ(tree.empty() ? 0 : tree.root()->maxEnd, largest);
        ASSERT_EQ(tree.nilNodePtr()->maxEnd, 0u);
    }
}

}  // namespace
