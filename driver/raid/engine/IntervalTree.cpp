/*
 * Links caller-owned interval nodes into a balanced tree so that an overlap is found in a single
 * walk down from the root. init must run before anything else, since the other methods rely on the
 * two sentinel nodes inside the object. insert and remove first relink the node and bring the
 * subtree maxima up to date, then restore the colour rules through their fix-up methods, whose
 * rotations keep the maxima right. findOverlap depends on those maxima to choose a side. Nothing
 * here locks, so callers must serialise changes against searches.
 */
#include "raid/engine/IntervalTree.h"

namespace {
constexpr ULONG64 kAllOnes = ~0ull;

inline ULONG64 max64(ULONG64 a, ULONG64 b) { return a > b ? a : b; }
}  // namespace

// Calling this on a filled tree empties it without touching the nodes that were linked. Nodes and
// head point at sentinels inside the object, so it must stay at its address afterwards.
void IntervalTree::init() {
    nil = &nilNode;
    nilNode.left = nil;
    nilNode.right = nil;
    nilNode.parent = nil;
    nilNode.colour = kIntervalTreeBlack;
    nilNode.start = 0;
    nilNode.end = 0;
    // Zero never raises a maximum, so subtreeMaxEnd can read a leaf child without testing for nil.
    nilNode.maxEnd = 0;
    nilNode.owner = nullptr;

    headNode.left = nil;
    headNode.right = nullptr;
    headNode.parent = &headNode;
    headNode.colour = kIntervalTreeRed;
    headNode.start = kAllOnes;
    headNode.end = kAllOnes;
    headNode.maxEnd = 0;
    headNode.owner = nullptr;
}

// Correct only if both children already hold correct values, hence updates go from the bottom up.
// A node ending at 20 with a left maximum of 35 and no right child gives 35.
ULONG64 IntervalTree::subtreeMaxEnd(const IntervalTreeNode* node) const {
    return max64(node->end, max64(node->left->maxEnd, node->right->maxEnd));
}

// The node that moves up covers the same set as the old subtree root, so it
// takes that root's max end; the node that moves down lost a subtree and is
// recomputed.
void IntervalTree::rotateLeft(IntervalTreeNode* x) {
    // The right child must be a real node; rotating with nil here would write tree links into the
    // shared leaf.
    IntervalTreeNode* y = x->right;
    x->right = y->left;
    // The shared leaf's parent is left alone, because remove stores the splice position there when
    // x is nil.
    if (y->left != nil) {
        y->left->parent = x;
    }
    y->parent = x->parent;
    // The root is the head's left child, so this test also covers a rotation at the root and
    // updates the head's link.
    if (x == x->parent->left) {
        x->parent->left = y;
    } else {
        x->parent->right = y;
    }
    y->left = x;
    x->parent = y;
    // This must come before x is recomputed. For x = [1,10], y = [5,50] and y's former left child
    // [3,20], y takes over 50 and x then drops to 20.
    y->maxEnd = x->maxEnd;
    x->maxEnd = subtreeMaxEnd(x);
}

// Mirror image of rotateLeft; the left child must be a real node.
void IntervalTree::rotateRight(IntervalTreeNode* x) {
    IntervalTreeNode* y = x->left;
    x->left = y->right;
    if (y->right != nil) {
        y->right->parent = x;
    }
    y->parent = x->parent;
    if (x == x->parent->left) {
        x->parent->left = y;
    } else {
        x->parent->right = y;
    }
    y->right = x;
    x->parent = y;
    y->maxEnd = x->maxEnd;
    x->maxEnd = subtreeMaxEnd(x);
}

void IntervalTree::fixMaxEndUpwards(IntervalTreeNode* from) {
    // The climb does not stop at the first unchanged node: after a removal, a successor that moved
    // up still carries the maximum of its old place, and it can lie above nodes that are already
    // correct.
    for (IntervalTreeNode* n = from; n != &headNode && n != nil; n = n->parent) {
        n->maxEnd = subtreeMaxEnd(n);
    }
}

// The node must not be in a tree already, since its links are overwritten. Duplicates and
// overlapping intervals are accepted.
void IntervalTree::insert(IntervalTreeNode* node) {
    node->left = nil;
    node->right = nil;
    node->maxEnd = node->end;

    IntervalTreeNode* parent = &headNode;
    IntervalTreeNode* cur = headNode.left;
    while (cur != nil) {
        // The new node ends up below every node passed, so maxima can be raised on the way down
        // and no upward pass is needed. Inserting an interval ending at 90 below a node with
        // maximum 60 makes that 90.
        if (cur->maxEnd < node->end) {
            cur->maxEnd = node->end;
        }
        parent = cur;
        cur = (node->start < cur->start) ? cur->left : cur->right;
    }
    node->parent = parent;
    // The head always takes the node as its left child: an interval starting
    // at the last LBA must not become the head's right child, outside the tree.
    if (parent == &headNode || node->start < parent->start) {
        parent->left = node;
    } else {
        parent->right = node;
    }
    node->colour = kIntervalTreeRed;
    insertFixup(node);
    // The fix-up can leave the root red. Blackening it adds one black node to every path alike, so
    // the balance holds.
    headNode.left->colour = kIntervalTreeBlack;
}

void IntervalTree::insertFixup(IntervalTreeNode* x) {
    // The head is coloured red, so the loop also stops explicitly at the root.
    while (x->parent != &headNode && x->parent->colour == kIntervalTreeRed) {
        IntervalTreeNode* parent = x->parent;
        // A red parent is not the root, because the root is black between calls, so the
        // grandparent is a real node and not the head.
        IntervalTreeNode* grand = parent->parent;
        if (parent == grand->left) {
            IntervalTreeNode* uncle = grand->right;
            if (uncle->colour == kIntervalTreeRed) {
                parent->colour = kIntervalTreeBlack;
                uncle->colour = kIntervalTreeBlack;
                grand->colour = kIntervalTreeRed;
                x = grand;
            } else {
                // An inner child is first rotated to the outside, since one rotation at the
                // grandparent only repairs a straight line. With starts 30, 10 below it and 20 as
                // the inner child, 20 moves above 10, then above 30, ending with 10 and 30 as its
                // children.
                if (x == parent->right) {
                    x = parent;
                    rotateLeft(x);
                    parent = x->parent;
                }
                parent->colour = kIntervalTreeBlack;
                grand->colour = kIntervalTreeRed;
                rotateRight(grand);
            }
        } else {
            IntervalTreeNode* uncle = grand->left;
            if (uncle->colour == kIntervalTreeRed) {
                parent->colour = kIntervalTreeBlack;
                uncle->colour = kIntervalTreeBlack;
                grand->colour = kIntervalTreeRed;
                x = grand;
            } else {
                if (x == parent->left) {
                    x = parent;
                    rotateRight(x);
                    parent = x->parent;
                }
                parent->colour = kIntervalTreeBlack;
                grand->colour = kIntervalTreeRed;
                rotateLeft(grand);
            }
        }
    }
}

// The node must be in this tree. Its own links are not cleared, so they must not be followed
// afterwards, but it may be inserted again.
void IntervalTree::remove(IntervalTreeNode* z) {
    nilNode.maxEnd = 0;

    // y: the node actually spliced out (z itself, or its successor).
    IntervalTreeNode* y = z;
    if (z->left != nil && z->right != nil) {
        // The successor is the leftmost node on the right side, so it has no left child and can be
        // spliced out like a node with at most one child.
        y = z->right;
        while (y->left != nil) {
            y = y->left;
        }
    }
    IntervalTreeNode* x = (y->left != nil) ? y->left : y->right;

    // Splice y out; x (possibly nil) remembers where it went for the fix-up.
    x->parent = y->parent;
    if (y->parent == &headNode) {
        headNode.left = x;
    } else if (y == y->parent->left) {
        y->parent->left = x;
    } else {
        y->parent->right = x;
    }

    // Read before the successor takes over z's colour: what matters is the colour that disappears
    // at the splice point.
    const bool splicedBlack = (y->colour == kIntervalTreeBlack);
    if (y != z) {
        // The successor takes the removed node's place, colour and children.
        y->left = z->left;
        y->right = z->right;
        y->parent = z->parent;
        y->colour = z->colour;
        y->left->parent = y;
        // If the successor was z's own right child, z->right is x by now, so this also gives x its
        // new parent, even when x is nil.
        y->right->parent = y;
        if (z->parent == &headNode) {
            headNode.left = y;
        } else if (z == z->parent->left) {
            z->parent->left = y;
        } else {
            z->parent->right = y;
        }
        if (x->parent == z) {
            x->parent = y;
        }
    }
    // From the splice point to the head: covers the successor's old path and
    // its new place.
    fixMaxEndUpwards(x->parent);

    // Losing a red node changes no black count. The maxima are repaired before this step because
    // rotations copy them upwards.
    if (splicedBlack) {
        removeFixup(x);
    }
    // x may have been the shared leaf; the reset keeps it from pointing at a node whose owner may
    // later free it.
    nilNode.parent = nil;
    nilNode.maxEnd = 0;
}

// Paths through x are one black node short. The loop moves that shortage up until a red node can
// be blackened, a rotation supplies the missing black, or the root is reached. x may be nil, so
// its parent must have been set by remove.
void IntervalTree::removeFixup(IntervalTreeNode* x) {
    while (x != headNode.left && x->colour == kIntervalTreeBlack) {
        IntervalTreeNode* parent = x->parent;
        if (x == parent->left) {
            IntervalTreeNode* w = parent->right;
            // A red sibling is rotated above the parent, so that the cases below can count on a
            // black one.
            if (w->colour == kIntervalTreeRed) {
                w->colour = kIntervalTreeBlack;
                parent->colour = kIntervalTreeRed;
                rotateLeft(parent);
                w = parent->right;
            }
            // Reddening the sibling makes both sides equally short, which passes the shortage on
            // to the parent.
            if (w->left->colour == kIntervalTreeBlack && w->right->colour == kIntervalTreeBlack) {
                w->colour = kIntervalTreeRed;
                x = parent;
            } else {
                if (w->right->colour == kIntervalTreeBlack) {
                    w->left->colour = kIntervalTreeBlack;
                    w->colour = kIntervalTreeRed;
                    rotateRight(w);
                    w = parent->right;
                }
                w->colour = parent->colour;
                parent->colour = kIntervalTreeBlack;
                w->right->colour = kIntervalTreeBlack;
                rotateLeft(parent);
                // The rotation has supplied the missing black node; setting x to the root ends the
                // loop.
                x = headNode.left;
            }
        } else {
            IntervalTreeNode* w = parent->left;
            if (w->colour == kIntervalTreeRed) {
                w->colour = kIntervalTreeBlack;
                parent->colour = kIntervalTreeRed;
                rotateRight(parent);
                w = parent->left;
            }
            if (w->right->colour == kIntervalTreeBlack && w->left->colour == kIntervalTreeBlack) {
                w->colour = kIntervalTreeRed;
                x = parent;
            } else {
                if (w->left->colour == kIntervalTreeBlack) {
                    w->right->colour = kIntervalTreeBlack;
                    w->colour = kIntervalTreeRed;
                    rotateLeft(w);
                    w = parent->left;
                }
                w->colour = parent->colour;
                parent->colour = kIntervalTreeBlack;
                w->left->colour = kIntervalTreeBlack;
                rotateRight(parent);
                x = headNode.left;
            }
        }
    }
    x->colour = kIntervalTreeBlack;
}

IntervalTreeNode* IntervalTree::findOverlap(ULONG64 start, ULONG64 end) const {
    IntervalTreeNode* cur = headNode.left;
    while (cur != nil) {
        // Both ends are inclusive, so [10,20] and [20,30] overlap.
        if (end >= cur->start && cur->end >= start) {
            return cur;
        }
        // Going left loses nothing. For a search of [25,28] with a left maximum of 40, either the
        // left side holds an overlap, or the interval ending at 40 starts after 28, and everything
        // on the right starts no earlier. If the left maximum is below 25, the left side cannot
        // match.
        if (cur->left != nil && cur->left->maxEnd >= start) {
            cur = cur->left;
        } else {
            cur = cur->right;
        }
    }
    return nullptr;
}
