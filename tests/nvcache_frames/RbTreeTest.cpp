// The pointer-linked tree: a seeded run against a reference set with the
// red-black invariants checked, and the removal checks.
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nvcache_frames/NvcTrace.h"
#include "raid/nvcache/RbTree.h"

namespace nvframes {
namespace {

struct Item {
    RbTreeNode node;  // first: the tree hands back node pointers
    ULONG key;
};

class ItemTree : public RbTree {
public:
    LONG compare(const RbTreeNode* a, const RbTreeNode* b) const override {
        // The cast from node to Item holds only while node is Item's first member.
        const ULONG ka = reinterpret_cast<const Item*>(a)->key;
        const ULONG kb = reinterpret_cast<const Item*>(b)->key;
        // Compares instead of subtracting, because an unsigned difference wraps: 0 minus
        // 0xFFFFFFFF is 1, which would rank the smaller key higher.
        return ka < kb ? -1 : (ka > kb ? 1 : 0);
    }
};

class RbTreeTest : public NvcTest {
protected:
    std::string invariants(const std::set<ULONG>& reference) {
        const RbTreeNode* nil = tree_.nilNodePtr();
        // The nil node links to itself on both sides and carries no flags, so it is black and not
        // marked as in the tree.
        if (nil->left != nil || nil->right != nil || nil->flags != 0) return "nil node written";
        if (tree_.rootNode() != nil && (tree_.rootNode()->flags & RbTreeNode::kRed)) return "red root";
        keys_.clear();
        int height = 0;
        std::string e = walk(tree_.rootNode(), false, &height);
        if (!e.empty()) return e;
        if (keys_ != std::vector<ULONG>(reference.begin(), reference.end())) return "keys differ from reference";
        return "";
    }
    std::string walk(const RbTreeNode* n, bool parentRed, int* height) {
        // A branch ends at the nil node's address, not at a null pointer, and counts 1 towards the
        // black height.
        if (n == tree_.nilNodePtr()) {
            *height = 1;
            return "";
        }
        const bool red = (n->flags & RbTreeNode::kRed) != 0;
        if (red && parentRed) return "red under red";
        if (!n->inTree()) return "node in the tree without its mark";
        int l = 0, r = 0;
        std::string e = walk(n->left, red, &l);
        if (!e.empty()) return e;
        keys_.push_back(reinterpret_cast<const Item*>(n)->key);
        e = walk(n->right, red, &r);
        if (!e.empty()) return e;
        if (l != r) return "black heights differ";
        *height = l + (red ? 0 : 1);
        return "";
    }
    ItemTree tree_;
    std::vector<ULONG> keys_;
};

TEST_F(RbTreeTest, SeededInsertsAndRemovesAgainstAReferenceSet) {
    std::mt19937 random(0x5eed0118);
    // Sized once and never grown, because the tree links nodes by address and a reallocation would
    // move them.
    std::vector<Item> items(2000);
    std::set<ULONG> reference;
    for (int op = 1; op <= 30000; ++op) {
        Item& item = items[random() % items.size()];
        if (item.node.inTree()) {
            tree_.remove(&item.node);
            reference.erase(item.key);
            // The node's own mark decides the branch on its next draw, so a mark left behind would
            // lead to removing a node that is not linked.
            ASSERT_FALSE(item.node.inTree());
        } else {
            // The key changes only while the node is out of the tree. With 5000 possible keys for
            // 2000 items, some inserts meet a duplicate and must be refused.
            item.key = random() % 5000;
            const bool fresh = reference.count(item.key) == 0;
            ASSERT_EQ(tree_.insert(&item.node), fresh) << "op " << op;
            if (fresh) reference.insert(item.key);
        }
        if (op % 1000 == 0) {
            ASSERT_EQ(invariants(reference), "") << "after op " << op;
            const ULONG probeKey = random() % 5000;
            // The probe is never linked; it lends its key to compare, as find and ceiling take a
            // node and not a key.
            Item probe{{}, probeKey};
            RbTreeNode* found = tree_.find(&probe.node);
            ASSERT_EQ(found != nullptr, reference.count(probeKey) == 1);
            RbTreeNode* ceiling = tree_.ceiling(&probe.node);
            // Ceiling is the smallest key not below the probe, the same as lower_bound. With keys
            // 10 and 20, a probe of 15 or 20 gives 20, and 21 gives null.
            auto it = reference.lower_bound(probeKey);
            ASSERT_EQ(ceiling == nullptr, it == reference.end());
            if (ceiling != nullptr) {
                EXPECT_EQ(reinterpret_cast<Item*>(ceiling)->key, *it);
            }
            RbTreeNode* first = tree_.first();
            ASSERT_EQ(first == nullptr, reference.empty());
            if (first != nullptr) {
                EXPECT_EQ(reinterpret_cast<Item*>(first)->key, *reference.begin());
            }
        }
    }
    EXPECT_FALSE(checkFailed());
}

TEST_F(RbTreeTest, RemovalOfNodesTheTreeDoesNotHold) {
    Item a{{}, 1}, b{{}, 2}, stranger{{}, 3};
    ASSERT_TRUE(tree_.insert(&a.node));
    ASSERT_TRUE(tree_.insert(&b.node));
    EXPECT_FALSE(tree_.insert(&a.node)) << "a node in a tree already";

    // Not marked in the tree: a failed check whatever the setting.
    tree_.remove(&stranger.node);
    // Also clears the flag, so the next removal is judged by itself.
    EXPECT_TRUE(checkFailed());
    EXPECT_TRUE(traced("RbTree::remove: deleting node NOT in tree!!"));

    // Marked but not found: traced, nothing else.
    stranger.node.flags = RbTreeNode::kInTree;
    tree_.remove(&stranger.node);
    EXPECT_FALSE(checkFailed());
    // The earlier message is still in the list but cannot match: it says "NOT in tree", and the
    // search is case-sensitive.
    EXPECT_TRUE(traced("not found in tree!!!"));
    // Neither removal may have touched the two nodes that are really linked.
    EXPECT_EQ(invariants({1, 2}), "");
}

}  // namespace
}  // namespace nvframes
