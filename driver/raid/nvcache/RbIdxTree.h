// The frame index: a red-black tree whose nodes are the frame headers
// themselves, linked by 24-bit header numbers and keyed by the header's
// segment word. Header 0 is the nil node and header 1's left link holds the
// root, so the whole tree is the header array and is saved and loaded with
// it. Nothing is allocated on insert or remove.
//
// Links read from a loaded array are outside input: every link followed is
// checked against the array, and a walk deeper than a sound tree can be is
// refused, so a corrupt image ends in a failed check, never a stray access or
// an endless walk. The loader checks the whole tree first (checkLoaded).
#pragma once

#include "nt/types.h"
#include "raid/nvcache/NvCacheFrameHdr.h"
#include "raid/nvcache/RbTreeCore.h"

// What checkLoaded found.
enum class RbIdxTreeCheck : ULONG {
    Sound = 0,
    NilNodeDisturbed,   // header 0 not a black node without links
    LinkOutOfRange,     // a link names a reserved header or one beyond the array
    TooDeep,            // deeper than a red-black tree of the array's size
    KeysOutOfOrder,     // in-order keys not strictly rising (also: a node reached twice)
    RedRoot,
    RedRed,             // a red node with a red child
    BlackHeight,        // two paths with different black counts
};

class RbIdxTree {
public:
    static constexpr ULONG kNodeSize = sizeof(NvCacheFrameHdr);
    static constexpr ULONG kNodeSizeLog2 = 4;
    static_assert((1u << kNodeSizeLog2) == kNodeSize);

    RbIdxTree() = default;
    RbIdxTree(const RbIdxTree&) = delete;
    RbIdxTree& operator=(const RbIdxTree&) = delete;

    // Works on `headerCount` headers from `base` (the reserved ones included)
    // and leaves the tree they hold as it is; the count is 0 until clear or
    // checkLoaded.
    void attach(NvCacheFrameHdr* base, ULONG headerCount);
    // Empties the tree: nil node black without links, no root.
    void clear();
    // Checks the tree the attached headers hold (as loaded) and, when it is
    // sound, takes its node count. The tree is not changed either way.
    RbIdxTreeCheck checkLoaded();
    // The same check, read only; *count gets the nodes when sound.
    RbIdxTreeCheck check(LONG* count) const;

    // Search from the root; the traversal continues from where it ended.
    NvCacheFrameHdr* find(ULONG key);
    // Search from the root without touching the traversal.
    NvCacheFrameHdr* lookup(ULONG key) const;
    // The smallest key; the traversal continues from it.
    NvCacheFrameHdr* first();
    // A node with a key in [key, maxKey] (the lowest such), or null.
    NvCacheFrameHdr* lowerBound(ULONG key, ULONG maxKey);
    // The node after the current one in key order, null at the end.
    NvCacheFrameHdr* nextInOrder();

    // Links the header by its segment word; false (nothing changed, nothing
    // counted) when the key is present already or the walk was refused.
    bool insert(NvCacheFrameHdr* node);
    // Unlinks the header found by its key; a key not in the tree is a failed
    // check whatever the check setting, and changes nothing.
    bool remove(NvCacheFrameHdr* node);

    LONG count() const { return nodeCount; }
    ULONG rootIdx() const { return root(); }
    // A non-nil link must name a frame's header inside the array.
    bool linkInRange(ULONG link) const { return link >= kNvcReservedHeaders && link < headerCount_; }
    ULONG numberOf(const NvCacheFrameHdr* node) const { return static_cast<ULONG>(node - nodeBase); }
    NvCacheFrameHdr* header(ULONG number) const { return nodeBase + number; }

    // The link form the shared rebalancing works on.
    struct Ops {
        RbIdxTree* tree;
        ULONG nil() const { return 0; }
        ULONG root() const { return tree->root(); }
        void setRoot(ULONG n) { tree->rootLink->setLeftIdx(n); }
        ULONG child(ULONG n, int side) const { return tree->child(n, side); }
        void setChild(ULONG n, int side, ULONG c);
        bool red(ULONG n) const { return n != 0 && tree->nodeBase[n].red(); }
        void setRed(ULONG n, bool on) {
            if (n != 0) tree->nodeBase[n].setRed(on);
        }
    };

private:
    ULONG root() const;
    // The link, or nil after a failed check when it leaves the array.
    ULONG child(ULONG n, int side) const;
    ULONG checkedLink(ULONG link) const;
    void linkFailed(ULONG link) const;
    bool push(NvCacheFrameHdr* node);
    void depthFailed() const;

    NvCacheFrameHdr* nodeBase = nullptr;
    ULONG nodeSize = kNodeSize;
    ULONG nodeSizeLog2 = kNodeSizeLog2;
    LONG nodeCount = 0;
    NvCacheFrameHdr* nilNode = nullptr;
    NvCacheFrameHdr* rootLink = nullptr;  // header 1: its left link is the root
    ULONG headerCount_ = 0;

    // In-order traversal.
    UCHAR traversalValid = 0;
    NvCacheFrameHdr* current = nullptr;
    ULONG stackDepth = 0;
    NvCacheFrameHdr* stack[kRbMaxDepth] = {};

    // Insert and remove.
    RbPath<ULONG> path{};
};

// The frame index of the cache is the one tree of this kind.
using NvCacheFrameHdrSet = RbIdxTree;
