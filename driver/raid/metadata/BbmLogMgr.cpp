/*
 * Keeps the bad ranges of an array's members in interval trees and counts the log entries they
 * cost, per tree and in total. Adding and removing both take two passes: a read-only walk works
 * out the new entry count, and the tree is altered only if that count fits and a node is at hand.
 * A refused change therefore leaves trees, counts and free list as they were. All trees share one
 * free list, which init() must build before a range is added. Loading a stored log goes through
 * the same add path as a new bad range.
 */
#include "raid/metadata/BbmLogMgr.h"

#include "raid/metadata/Mpb.h"

namespace {

constexpr ULONG64 kTop = ~0ULL;

// Calls fn(node) for every node of the tree overlapping [lo, hi], in ascending
// order. The tree is not changed while walking.
template <typename Fn>
void walkOverlaps(const IntervalTree& tree, ULONG64 lo, ULONG64 hi, Fn fn) {
    const IntervalTreeNode* nil = tree.nilNodePtr();
    const IntervalTreeNode* stack[128];
    ULONG depth = 0;
    const IntervalTreeNode* node = tree.root();
    while (node != nil || depth > 0) {
        // A subtree whose maxEnd lies below lo holds no overlap, so it is skipped whole.
        while (node != nil && node->maxEnd >= lo) {
            stack[depth++] = node;
            node = node->left;
        }
        // Here the subtree was skipped and no ancestor is waiting, so the walk is over although
        // node is not nil.
        if (depth == 0) {
            break;
        }
        node = stack[--depth];
        if (node->start > hi) {
            break;  // everything after starts later still
        }
        if (node->end >= lo) {
            fn(node);
        }
        node = node->right;
    }
}

}  // namespace

// Threads the list from the back, so that nodes[0] is handed out first. The list is built afresh:
// no tree may still hold one of these nodes.
void BbmLogMgr::init(BbmNode* nodes, ULONG count) {
    total = 0;
    lastReported = 0;
    freeList = nullptr;
    for (ULONG i = count; i > 0; --i) {
        nodes[i - 1].nextFree = freeList;
        freeList = &nodes[i - 1];
    }
}

void BbmLogMgr::initTree(BbmTree* tree) {
    tree->tree.init();
    tree->entryCount = 0;
}

ULONG BbmLogMgr::freeNodes() const {
    ULONG n = 0;
    for (BbmNode* node = freeList; node != nullptr; node = node->nextFree) {
        ++n;
    }
    return n;
}

BbmNode* BbmLogMgr::takeNode() {
    BbmNode* node = freeList;
    if (node != nullptr) {
        freeList = node->nextFree;
        // The trees hand back bare tree nodes; this pointer is how giveNode() finds the record
        // around one.
        node->node.owner = node;
    }
    return node;
}

void BbmLogMgr::giveNode(IntervalTreeNode* node) {
    BbmNode* bbm = static_cast<BbmNode*>(node->owner);
    bbm->nextFree = freeList;
    freeList = bbm;
}

ULONG BbmLogMgr::entriesOf(const IntervalTreeNode* node) {
    return ULONG(BbmLogFormat::rangeEntries(node->start, node->end));
}

BbmAddResult BbmLogMgr::addInterval(BbmTree* t, ULONG64 first, ULONG64 last, bool store, bool* storeRequested) {
    *storeRequested = false;
    // This comes before the walk, so at the limit every add is answered LogFull, even one that is
    // already covered.
    if (total >= kBbmLogMaxEntries) {
        return BbmAddResult::LogFull;
    }
    // First the outcome, without touching the tree: every range that overlaps
    // the new one or touches it merges into one.
    ULONG64 lo = first > 0 ? first - 1 : 0;
    // The search reaches one sector further on each side so that neighbours merge: 100..199
    // searches 99..200 and finds 200..255. At the ends of the LBA space it stays put, where a step
    // further would wrap.
    ULONG64 hi = last < kTop ? last + 1 : last;
    ULONG64 mergedFirst = first;
    ULONG64 mergedLast = last;
    ULONG64 oldEntries = 0;
    ULONG merged = 0;
    bool covered = false;
    bool strictlyInside = false;
    walkOverlaps(t->tree, lo, hi, [&](const IntervalTreeNode* n) {
        ++merged;
        oldEntries += entriesOf(n);
        covered = covered || (n->start <= first && n->end >= last);
        strictlyInside = strictlyInside || (n->start > first && n->end < last);
        mergedFirst = n->start < mergedFirst ? n->start : mergedFirst;
        mergedLast = n->end > mergedLast ? n->end : mergedLast;
    });
    // Nothing changes in the tree or the counts here, but the caller's wish to store is still
    // passed on.
    if (covered) {
        *storeRequested = store;
        return BbmAddResult::Added;
    }
    // The merged ranges give their entries back before the new range is charged. With 0..99 and
    // 200..299 in the tree (one entry each), adding 100..199 makes 0..299, which needs 299 / 256 +
    // 1 = 2, so the total stays the same.
    ULONG64 newEntries = BbmLogFormat::rangeEntries(mergedFirst, mergedLast);
    // A range added below the limit must not take the log past it: the
    // metadata could then carry only part of the log, and the bad sectors left
    // out would read as good after the next start.
    if (!BbmLogFormat::fits(total - oldEntries, newEntries)) {
        return BbmAddResult::WouldOverflow;
    }
    // Only a range that merges with nothing needs a free node; otherwise the first node taken out
    // of the tree is used again.
    if (merged == 0 && freeList == nullptr) {
        return BbmAddResult::NoFreeNode;
    }

    IntervalTreeNode* result = nullptr;
    // Searches with the same bounds as the walk, so it removes exactly the ranges counted there.
    // The result goes in after the loop, or the search would find it again.
    while (IntervalTreeNode* n = t->tree.findOverlap(lo, hi)) {
        t->tree.remove(n);
        if (result == nullptr) {
            result = n;
        } else {
            giveNode(n);
        }
    }
    if (result == nullptr) {
        result = &takeNode()->node;
    }
    // The bounds may change only while the node is out of the tree, since its place there depends
    // on them.
    result->start = mergedFirst;
    result->end = mergedLast;
    t->tree.insert(result);
    t->entryCount = ULONG(t->entryCount - oldEntries + newEntries);
    total = ULONG(total - oldEntries + newEntries);
    *storeRequested = store && !strictlyInside;
    return BbmAddResult::Added;
}

BbmRemoveResult BbmLogMgr::removeInterval(BbmTree* t, ULONG64 first, ULONG64 last, bool* storeRequested) {
    *storeRequested = false;
    ULONG64 oldEntries = 0;
    ULONG64 newEntries = 0;
    bool split = false;
    walkOverlaps(t->tree, first, last, [&](const IntervalTreeNode* n) {
        oldEntries += entriesOf(n);
        // Counts what survives on either side. Removing 300..399 from 0..999 (4 entries) leaves
        // 0..299 with 2 and 400..999 with 3, so 5 in all. Neither first - 1 nor last + 1 can wrap,
        // because the range reaches beyond that end.
        if (n->start < first) {
            newEntries += BbmLogFormat::rangeEntries(n->start, first - 1);
        }
        if (n->end > last) {
            newEntries += BbmLogFormat::rangeEntries(last + 1, n->end);
        }
        split = split || (n->start < first && n->end > last);
    });
    // Cutting a hole can need one entry more than before.
    if (!BbmLogFormat::fits(total - oldEntries, newEntries)) {
        return BbmRemoveResult::WouldOverflow;
    }
    if (split && freeList == nullptr) {
        return BbmRemoveResult::NoFreeNode;
    }
    // Pieces that survive are put back after the walk, so that the search
    // does not find them again.
    IntervalTreeNode* keep[2] = {nullptr, nullptr};
    // Two slots are enough: addInterval() keeps ranges apart, so at most one crosses `first` and
    // one crosses `last`. A range crossing both is the only one found and fills both slots, which
    // is also why one free node covers a split.
    ULONG kept = 0;
    while (IntervalTreeNode* n = t->tree.findOverlap(first, last)) {
        t->tree.remove(n);
        if (n->start < first && n->end > last) {
            BbmNode* low = takeNode();
            low->node.start = n->start;
            low->node.end = first - 1;
            keep[kept++] = &low->node;
            n->start = last + 1;
            keep[kept++] = n;
        } else if (n->start < first) {
            n->end = first - 1;
            keep[kept++] = n;
        } else if (n->end > last) {
            n->start = last + 1;
            keep[kept++] = n;
        } else {
            giveNode(n);
        }
    }
    for (ULONG i = 0; i < kept; ++i) {
        t->tree.insert(keep[i]);
    }
    t->entryCount = ULONG(t->entryCount - oldEntries + newEntries);
    total = ULONG(total - oldEntries + newEntries);
    *storeRequested = true;
    return BbmRemoveResult::Removed;
}

void BbmLogMgr::releaseNodes(BbmTree* t) {
    // Stops at zero instead of wrapping when the tree claims more entries than the total holds.
    total -= total >= t->entryCount ? t->entryCount : total;
    while (!t->tree.empty()) {
        IntervalTreeNode* n = t->tree.root();
        t->tree.remove(n);
        giveNode(n);
    }
    t->entryCount = 0;
}

ULONG BbmLogMgr::bbmLogRuntimeToMpb(BbmTree* const* members, ULONG memberCount, UCHAR* area, bool* trimmed,
                                    bool* mismatch) {
    // Straight from the trees into the area: a list of the ranges would be
    // kNodes of them on the worker's stack.
    ULONG written = 0;
    *trimmed = false;
    for (ULONG m = 0; m < memberCount; ++m) {
        if (members[m] == nullptr) {
            continue;
        }
        // The entry names the member by its index in the list, so a skipped null slot does not
        // renumber those behind it.
        walkOverlaps(members[m]->tree, 0, kTop, [&](const IntervalTreeNode* n) {
            written = BbmLogFormat::append(area, written, BbmLogRange{m, n->start, n->end}, trimmed);
        });
    }
    BbmLogFormat::finish(area, written);
    *mismatch = written != total;
    if (*mismatch) {
        total = written;
    }
    return written;
}

bool BbmLogMgr::bbmLogMpbToRuntime(const UCHAR* area, ULONG areaSize, BbmTree* const* members, ULONG memberCount) {
    if (areaSize < BbmLogArea::HeaderSize || areaSize > BbmLogArea::MaxAreaSize ||
        mpbGet32(area, BbmLogArea::Signature) != kBbmLogSignature) {
        return false;
    }
    // The number of entries follows from the size, not from the count in the header. Even the
    // largest size accepted, 2047, gives 2039 / 8 = 254, the log's limit.
    ULONG entries = (areaSize - BbmLogArea::HeaderSize) / BbmLogArea::EntrySize;
    // Only the total starts over. The trees must come in empty, as ranges they already held would
    // be missing from it.
    total = 0;
    for (ULONG i = 0; i < entries; ++i) {
        BbmLogRange range = BbmLogFormat::entry(area, i);
        // A failure from here on leaves the entries added so far in the trees.
        if (range.member >= memberCount || members[range.member] == nullptr) {
            return false;
        }
        bool ignored;
        if (addInterval(members[range.member], range.first, range.last, false, &ignored) != BbmAddResult::Added) {
            return false;
        }
    }
    return true;
}

bool BbmLogMgr::takeReport(ULONG entries, ULONG threshold) {
    bool report = entries != lastReported && entries >= threshold;
    // Counts below the threshold are noted too: with a threshold of 200, the run 250, 100, 250
    // reports twice. Zero is not noted, so 250, 0, 250 reports once.
    if (entries != 0) {
        lastReported = entries;
    }
    return report;
}
