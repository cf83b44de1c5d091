// Sets of closed LBA intervals searched for overlap on the I/O path: the known
// bad blocks of a disk, the held ranges of a volume's LBA locks, the ranges the
// I/O classifier watches. An augmented red-black tree ordered by start, every
// node also carrying the largest end of its subtree. Nodes live in their
// owners; the tree never allocates.
#pragma once

#include "nt/types.h"

constexpr ULONG kIntervalTreeRed = 0;
constexpr ULONG kIntervalTreeBlack = 1;

struct IntervalTreeNode {
    IntervalTreeNode* left;
    IntervalTreeNode* right;
    IntervalTreeNode* parent;
    ULONG colour;     // kIntervalTreeRed / kIntervalTreeBlack
    ULONG64 start;    // first LBA
    ULONG64 end;      // last LBA, inclusive
    ULONG64 maxEnd;   // largest end in the subtree
    void* owner;      // the object the node belongs to
};
static_assert(sizeof(IntervalTreeNode) == 64);
static_assert(offsetof(IntervalTreeNode, colour) == 24);
static_assert(offsetof(IntervalTreeNode, start) == 32);
static_assert(offsetof(IntervalTreeNode, maxEnd) == 48);
static_assert(offsetof(IntervalTreeNode, owner) == 56);

// The tree head. Users embed it and may put fields of their own after it.
// The head node sorts after every real node (start and end all ones), so its
// left child is the root; the nil node is the shared black leaf.
class IntervalTree {
public:
    IntervalTree() = default;
    IntervalTree(const IntervalTree&) = delete;
    IntervalTree& operator=(const IntervalTree&) = delete;

    void init();
    // The node's start and end must be set; the rest is the tree's.
    void insert(IntervalTreeNode* node);
    void remove(IntervalTreeNode* node);
    // Some node whose interval overlaps [start, end], or null. Not necessarily
    // the lowest: callers that need all overlaps remove or skip and search again.
    IntervalTreeNode* findOverlap(ULONG64 start, ULONG64 end) const;

    bool empty() const { return headNode.left == nil; }
    IntervalTreeNode* root() const { return headNode.left; }
    const IntervalTreeNode* nilNodePtr() const { return nil; }
    const IntervalTreeNode* headNodePtr() const { return &headNode; }

    IntervalTreeNode headNode;
    IntervalTreeNode nilNode;
    IntervalTreeNode* nil;

private:
    ULONG64 subtreeMaxEnd(const IntervalTreeNode* node) const;
    void rotateLeft(IntervalTreeNode* node);
    void rotateRight(IntervalTreeNode* node);
    void fixMaxEndUpwards(IntervalTreeNode* from);
    void insertFixup(IntervalTreeNode* node);
    void removeFixup(IntervalTreeNode* node);
};
static_assert(offsetof(IntervalTree, nilNode) == 64);
static_assert(offsetof(IntervalTree, nil) == 128);
