/*
 * Keeps caller-owned nodes in sorted order without allocating, using the derived class's compare.
 * insert and remove walk down from the root, record each step in the tree's one path member, then
 * hand it to rbcore for relinking and recolouring. Because they share that path, two changes to
 * one tree must not overlap. The lookups use only the links and return null where the walk ends at
 * nil.
 */
#include "raid/nvcache/RbTree.h"

#include "raid/nvcache/NvcChecks.h"

RbTree::RbTree() : nil(&nilNode), root(&nilNode) {
    // The sentinel points at itself, so code that reads a child of nil gets nil again.
    nilNode.left = nil;
    nilNode.right = nil;
    nilNode.flags = 0;
}

bool RbTree::insert(RbTreeNode* node) {
    if (node->inTree()) {
        return false;
    }
    int k = 0;
    for (RbTreeNode* n = root; n != nil; ++k) {
        if (k >= kRbMaxDepth) {
            return false;  // cannot happen below 2^24 nodes
        }
        const LONG order = compare(node, n);
        if (order == 0) {
            return false;
        }
        path.node[k] = n;
        path.dir[k] = order < 0 ? 0 : 1;
        n = order < 0 ? n->left : n->right;
    }
    Ops ops{this};
    node->left = nil;
    node->right = nil;
    node->flags = RbTreeNode::kRed | RbTreeNode::kInTree;
    // With k at 0 the tree was empty, and a nil parent makes setSlot replace the root.
    rbcore::setSlot(ops, k > 0 ? path.node[k - 1] : nil, k > 0 ? path.dir[k - 1] : 0, node);
    rbcore::insertFixup(ops, path, k, node);
    return true;
}

void RbTree::remove(RbTreeNode* node) {
    if (!node->inTree()) {
        host::logPrint(2, "RbTree::remove: deleting node NOT in tree!!\n");
        nvcCheckFailed();
        return;
    }
    node->flags &= static_cast<UCHAR>(~RbTreeNode::kInTree);
    int k = 0;
    RbTreeNode* n = root;
    while (n != nil) {
        const LONG order = compare(node, n);
        if (order == 0) {
            break;
        }
        if (k >= kRbMaxDepth) {
            n = nil;
            break;
        }
        path.node[k] = n;
        path.dir[k] = order < 0 ? 0 : 1;
        n = order < 0 ? n->left : n->right;
        ++k;
    }
    // The search goes by compare, so it can stop at another node that sorts equal; the pointer
    // test keeps that one linked.
    if (n != node) {
        host::logPrint(4, "RbTree::remove: Delete node %p not found in tree!!!\n", static_cast<void*>(node));
        return;
    }
    Ops ops{this};
    rbcore::removeAt(ops, path, k, n);
}

RbTreeNode* RbTree::find(const RbTreeNode* probe) const {
    RbTreeNode* n = root;
    while (n != nil) {
        const LONG order = compare(probe, n);
        if (order == 0) {
            return n;
        }
        n = order < 0 ? n->left : n->right;
    }
    return nullptr;
}

RbTreeNode* RbTree::first() const {
    if (root == nil) {
        return nullptr;
    }
    RbTreeNode* n = root;
    while (n->left != nil) {
        n = n->left;
    }
    return n;
}

RbTreeNode* RbTree::ceiling(const RbTreeNode* probe) const {
    RbTreeNode* best = nullptr;
    RbTreeNode* n = root;
    while (n != nil) {
        const LONG order = compare(probe, n);
        if (order == 0) {
            return n;
        }
        if (order < 0) {
            // For keys 10, 20, 30 and probe 15, 20 is noted, 10 is passed, and 20 is returned.
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}
