// A red-black tree of nodes embedded in their owners and linked by pointers;
// the owner's subclass orders them. The cache layer keeps its multi-frame
// stage and destage managers in flight in one. Empty links point at the
// tree's nil node; nothing is allocated.
#pragma once

#include "nt/types.h"
#include "raid/nvcache/RbTreeCore.h"

struct RbTreeNode {
    static constexpr UCHAR kRed = 0x1;
    static constexpr UCHAR kInTree = 0x2;

    RbTreeNode* left;
    RbTreeNode* right;
    UCHAR flags;

    bool inTree() const { return (flags & kInTree) != 0; }
};

class RbTree {
public:
    RbTree();
    RbTree(const RbTree&) = delete;
    RbTree& operator=(const RbTree&) = delete;

    // Negative, 0 or positive as a sorts before, with or after b.
    virtual LONG compare(const RbTreeNode* a, const RbTreeNode* b) const = 0;

    // Links the node; false (nothing changed) when an equal node is in the
    // tree or the node is in a tree already.
    bool insert(RbTreeNode* node);
    // Unlinks the node. A node not marked in a tree is a failed check
    // whatever the check setting; one marked but not found is traced and
    // left alone.
    void remove(RbTreeNode* node);
    // The node that compares equal to the probe, or null.
    RbTreeNode* find(const RbTreeNode* probe) const;
    // The smallest node, or null.
    RbTreeNode* first() const;
    // The smallest node that does not sort before the probe, or null.
    RbTreeNode* ceiling(const RbTreeNode* probe) const;
    bool empty() const { return root == nil; }

    struct Ops {
        RbTree* tree;
        RbTreeNode* nil() const { return tree->nil; }
        RbTreeNode* root() const { return tree->root; }
        void setRoot(RbTreeNode* n) { tree->root = n; }
        RbTreeNode* child(RbTreeNode* n, int side) const { return side == 0 ? n->left : n->right; }
        void setChild(RbTreeNode* n, int side, RbTreeNode* c) {
            if (n == tree->nil) return;
            (side == 0 ? n->left : n->right) = c;
        }
        bool red(RbTreeNode* n) const { return n != tree->nil && (n->flags & RbTreeNode::kRed) != 0; }
        void setRed(RbTreeNode* n, bool on) {
            if (n == tree->nil) return;
            n->flags = on ? (n->flags | RbTreeNode::kRed) : (n->flags & ~RbTreeNode::kRed);
        }
    };

    const RbTreeNode* nilNodePtr() const { return nil; }
    const RbTreeNode* rootNode() const { return root; }

protected:
    ~RbTree() = default;

private:
    RbTreeNode nilNode{};
    RbTreeNode* nil;
    RbTreeNode* root;
    RbPath<RbTreeNode*> path{};
};
