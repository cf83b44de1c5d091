/*
 * Searches, walks, changes and verifies a red-black tree whose links are header numbers rather
 * than pointers, with 0 ending every path. Searches read links through checkedLink, which turns a
 * bad number into 0, so a damaged branch looks empty after the check has failed. find and first
 * leave the ancestors of the current node on a stack, and nextInOrder resumes from there. insert
 * and remove record their descent in a separate path for the shared rebalancing and invalidate the
 * traversal, so a search must precede the next step. check reads the links raw and reports the
 * first defect instead of raising a failed check.
 */
#include "raid/nvcache/RbIdxTree.h"

#include "raid/nvcache/NvcChecks.h"

void RbIdxTree::attach(NvCacheFrameHdr* base, ULONG headerCount) {
    nodeBase = base;
    nodeSize = kNodeSize;
    nodeSizeLog2 = kNodeSizeLog2;
    headerCount_ = headerCount;
    nilNode = base;
    rootLink = base + 1;
    nodeCount = 0;
    traversalValid = 0;
    current = nullptr;
    stackDepth = 0;
}

// Only the two reserved headers are reset. Frame headers keep their stale links, which is harmless
// because insert overwrites a node's links and colour before hooking it in.
void RbIdxTree::clear() {
    nilNode->setLeftIdx(0);
    nilNode->setRightIdx(0);
    nilNode->setRed(false);
    rootLink->setLeftIdx(0);
    nodeCount = 0;
    traversalValid = 0;
    current = nullptr;
    stackDepth = 0;
}

// ---------------------------------------------------------------- links

void RbIdxTree::linkFailed(ULONG link) const {
    host::logPrint(2, "RbIdxTree: link %u outside the frame headers (%u)\n", link, headerCount_);
    nvcCheckFailed();
}

void RbIdxTree::depthFailed() const {
    host::logPrint(2, "RbIdxTree: walk deeper than %d levels, the index is corrupt\n", kRbMaxDepth);
    nvcCheckFailed();
}

ULONG RbIdxTree::checkedLink(ULONG link) const {
    if (link == 0 || linkInRange(link)) {
        return link;
    }
    linkFailed(link);
    return 0;
}

ULONG RbIdxTree::root() const { return checkedLink(rootLink->leftIdx()); }

ULONG RbIdxTree::child(ULONG n, int side) const {
    if (n == 0) {
        return 0;
    }
    const NvCacheFrameHdr& node = nodeBase[n];
    return checkedLink(side == 0 ? node.leftIdx() : node.rightIdx());
}

// Rebalancing may address a child of nil; dropping the write keeps header 0 without links, which
// check insists on.
void RbIdxTree::Ops::setChild(ULONG n, int side, ULONG c) {
    if (n == 0) {
        return;  // the nil node keeps its links
    }
    if (side == 0) {
        tree->nodeBase[n].setLeftIdx(c);
    } else {
        tree->nodeBase[n].setRightIdx(c);
    }
}

// ---------------------------------------------------------------- searches

bool RbIdxTree::push(NvCacheFrameHdr* node) {
    // The bound is tested before the store, so the stack cannot overrun. Refusal also drops the
    // traversal, because a partial ancestor stack would make nextInOrder skip nodes.
    if (stackDepth >= static_cast<ULONG>(kRbMaxDepth)) {
        depthFailed();
        traversalValid = 0;
        current = nullptr;
        stackDepth = 0;
        return false;
    }
    stack[stackDepth++] = node;
    return true;
}

// On a hit the stack holds only the ancestors of the node. On a miss it holds every node visited,
// the last on top, and current stays null; lowerBound depends on that.
NvCacheFrameHdr* RbIdxTree::find(ULONG key) {
    stackDepth = 0;
    traversalValid = 1;
    current = nullptr;
    ULONG n = root();
    while (n != 0) {
        NvCacheFrameHdr* node = header(n);
        if (node->segment == key) {
            current = node;
            return node;
        }
        if (!push(node)) {
            return nullptr;
        }
        n = child(n, key < node->segment ? 0 : 1);
    }
    return nullptr;
}

NvCacheFrameHdr* RbIdxTree::lookup(ULONG key) const {
    ULONG n = root();
    for (int depth = 0; n != 0; ++depth) {
        if (depth > kRbMaxDepth) {
            depthFailed();
            return nullptr;
        }
        NvCacheFrameHdr* node = header(n);
        if (node->segment == key) {
            return node;
        }
        n = child(n, key < node->segment ? 0 : 1);
    }
    return nullptr;
}

NvCacheFrameHdr* RbIdxTree::first() {
    stackDepth = 0;
    traversalValid = 1;
    current = nullptr;
    ULONG n = root();
    if (n == 0) {
        return nullptr;
    }
    for (ULONG left = child(n, 0); left != 0; left = child(n, 0)) {
        if (!push(header(n))) {
            return nullptr;
        }
        n = left;
    }
    current = header(n);
    return current;
}

// With keys 10, 20, 30 and 20 at the root, key 25 visits 20 then 30 and takes 30. Key 15 visits 20
// then 10, pops 10, finds it too small and steps on to 20.
NvCacheFrameHdr* RbIdxTree::lowerBound(ULONG key, ULONG maxKey) {
    NvCacheFrameHdr* node = find(key);
    if (node == nullptr) {
        // Either the walk was refused or the tree is empty, so there is no last node to pop.
        if (!traversalValid || stackDepth == 0) {
            return nullptr;
        }
        // The last node the search visited is the nearest key on one side.
        node = stack[--stackDepth];
        current = node;
        if (node->segment < key) {
            node = nextInOrder();
        }
    }
    if (node == nullptr || node->segment > maxKey) {
        return nullptr;
    }
    return node;
}

// The successor is the leftmost node of the right subtree or, without one, the nearest ancestor
// reached from its left side. Callers must stop at the first null: a further call is a failed
// check when checks are on.
NvCacheFrameHdr* RbIdxTree::nextInOrder() {
    if (!traversalValid) {
        if (nvcChecksOn()) {
            host::logPrint(2, "RbIdxTree::nextInOrder: RbIdxTree::nextInOrder with invalid traversal!\n");
            nvcCheckFailed();
        }
        return nullptr;
    }
    if (current == nullptr) {
        // The walk ended: a further step needs a new search.
        traversalValid = 0;
        return nullptr;
    }
    ULONG n = child(numberOf(current), 1);
    if (n != 0) {
        if (!push(current)) {
            return nullptr;
        }
        for (ULONG left = child(n, 0); left != 0; left = child(n, 0)) {
            if (!push(header(n))) {
                return nullptr;
            }
            n = left;
        }
        current = header(n);
        return current;
    }
    ULONG left = numberOf(current);
    while (stackDepth > 0) {
        NvCacheFrameHdr* up = stack[--stackDepth];
        // Arriving from the right means this ancestor's key was already passed, so the climb goes
        // on.
        if (child(numberOf(up), 1) != left) {
            current = up;
            return current;
        }
        left = numberOf(up);
    }
    current = nullptr;
    traversalValid = 0;
    return nullptr;
}

// ---------------------------------------------------------------- changes

bool RbIdxTree::insert(NvCacheFrameHdr* node) {
    // Rebalancing can change who is above whom, which would make the saved ancestor stack wrong.
    traversalValid = 0;
    const ULONG number = numberOf(node);
    if (!linkInRange(number)) {
        linkFailed(number);
        return false;
    }
    const ULONG key = node->segment;
    int k = 0;
    for (ULONG n = root(); n != 0; ++k) {
        if (k >= kRbMaxDepth) {
            depthFailed();
            return false;
        }
        const ULONG nodeKey = header(n)->segment;
        if (nodeKey == key) {
            return false;
        }
        path.node[k] = n;
        path.dir[k] = key < nodeKey ? 0 : 1;
        n = child(n, path.dir[k]);
    }
    Ops ops{this};
    node->setLeftIdx(0);
    node->setRightIdx(0);
    // A red node leaves every path's black count unchanged, so only a red parent can need repair.
    node->setRed(true);
    // In an empty tree k is 0, so there is no parent entry in path to read and 0 is passed
    // instead.
    rbcore::setSlot(ops, k > 0 ? path.node[k - 1] : 0u, k > 0 ? path.dir[k - 1] : 0, number);
    ++nodeCount;
    rbcore::insertFixup(ops, path, k, number);
    return true;
}

bool RbIdxTree::remove(NvCacheFrameHdr* node) {
    traversalValid = 0;
    const ULONG key = node->segment;
    int k = 0;
    ULONG n = root();
    // The search goes by key, so the header unlinked is the one the tree holds under that key, at
    // n, with its ancestors in path[0..k-1].
    while (n != 0 && header(n)->segment != key) {
        if (k >= kRbMaxDepth) {
            depthFailed();
            return false;
        }
        path.node[k] = n;
        path.dir[k] = key < header(n)->segment ? 0 : 1;
        n = child(n, path.dir[k]);
        ++k;
    }
    if (n == 0) {
        host::logPrint(2, "RbIdxTree::remove: Delete node with key %d not found in tree!!!\n", static_cast<int>(key));
        nvcCheckFailed();
        return false;
    }
    Ops ops{this};
    if (!rbcore::removeAt(ops, path, k, n)) {
        depthFailed();
        return false;
    }
    --nodeCount;
    return true;
}

// ---------------------------------------------------------------- loaded trees

RbIdxTreeCheck RbIdxTree::checkLoaded() {
    LONG found = 0;
    const RbIdxTreeCheck result = check(&found);
    // An unsound tree leaves the previous count in place, so callers must look at the result
    // before using it.
    if (result == RbIdxTreeCheck::Sound) {
        nodeCount = found;
    }
    traversalValid = 0;
    return result;
}

// An in-order walk with its own stack. Each entry is popped before its right side is entered, so
// depth counts only nodes still waiting for their turn.
RbIdxTreeCheck RbIdxTree::check(LONG* count) const {
    if (nilNode->leftIdx() != 0 || nilNode->rightIdx() != 0 || nilNode->red()) {
        return RbIdxTreeCheck::NilNodeDisturbed;
    }
    struct Entry {
        ULONG node;
        ULONG blackDepth;  // black nodes from the root down to it, itself included
    };
    Entry entries[kRbMaxDepth];
    int depth = 0;
    ULONG n = rootLink->leftIdx();
    // The range test comes first so that a bad root number is not used as an index; the loop below
    // then reports it as LinkOutOfRange.
    if (n != 0 && linkInRange(n) && nodeBase[n].red()) {
        return RbIdxTreeCheck::RedRoot;
    }
    ULONG aboveBlack = 0;  // black depth of n's parent
    bool aboveRed = false;
    LONG leafBlack = -1;
    bool havePrevious = false;
    ULONG previousKey = 0;
    LONG visited = 0;
    for (;;) {
        while (n != 0) {
            if (!linkInRange(n)) {
                return RbIdxTreeCheck::LinkOutOfRange;
            }
            if (depth >= kRbMaxDepth) {
                return RbIdxTreeCheck::TooDeep;
            }
            const bool red = nodeBase[n].red();
            if (red && aboveRed) {
                return RbIdxTreeCheck::RedRed;
            }
            aboveBlack += red ? 0 : 1;
            aboveRed = red;
            entries[depth++] = {n, aboveBlack};
            n = nodeBase[n].leftIdx();
        }
        // Each nil link reached ends one path. The first sets the expected black count and the
        // rest must match: a black root with only a black left child gives 2, 2, then 1 at the
        // root's right, hence BlackHeight.
        if (leafBlack < 0) {
            leafBlack = static_cast<LONG>(aboveBlack);
        } else if (leafBlack != static_cast<LONG>(aboveBlack)) {
            return RbIdxTreeCheck::BlackHeight;
        }
        if (depth == 0) {
            break;
        }
        const Entry e = entries[--depth];
        const ULONG key = nodeBase[e.node].segment;
        // Strict order also ends a loop through right links, since coming back to a node repeats
        // its key.
        if (havePrevious && key <= previousKey) {
            return RbIdxTreeCheck::KeysOutOfOrder;
        }
        havePrevious = true;
        previousKey = key;
        ++visited;
        n = nodeBase[e.node].rightIdx();
        aboveBlack = e.blackDepth;
        aboveRed = nodeBase[e.node].red();
    }
    *count = visited;
    return RbIdxTreeCheck::Sound;
}
