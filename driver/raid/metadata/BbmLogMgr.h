// The bad-block log of one array: per member disk a tree of bad LBA ranges,
// and the number of 8-byte log entries the ranges need in the array metadata,
// which carries at most 254. Nodes come from a fixed set given at creation;
// the manager never allocates afterwards.
#pragma once

#include "nt/types.h"
#include "raid/engine/IntervalTree.h"
#include "raid/metadata/BbmLogFormat.h"

// A member disk's bad ranges (the disk embeds one).
struct BbmTree {
    IntervalTree tree;
    ULONG entryCount;
};

struct BbmNode {
    IntervalTreeNode node;
    BbmNode* nextFree;
};

enum class BbmAddResult : ULONG {
    Added = 0,
    LogFull = 1,        // the log already holds its limit
    WouldOverflow = 2,  // this range would take the log past its limit: refused, nothing changed
    NoFreeNode = 3,
};

enum class BbmRemoveResult : ULONG {
    Removed = 0,
    WouldOverflow = 1,  // splitting would take the log past its limit: the range stays bad
    NoFreeNode = 2,
};

class BbmLogMgr {
public:
    static constexpr ULONG kNodes = kBbmLogMaxEntries;

    // nodes: kNodes records owned by the array.
    void init(BbmNode* nodes, ULONG count);
    static void initTree(BbmTree* tree);

    // Records [first, last] as bad. *storeRequested tells whether the caller
    // must store the array metadata (store asked and the change warrants it).
    BbmAddResult addInterval(BbmTree* tree, ULONG64 first, ULONG64 last, bool store, bool* storeRequested);
    // [first, last] was written successfully and is good again.
    BbmRemoveResult removeInterval(BbmTree* tree, ULONG64 first, ULONG64 last, bool* storeRequested);
    void releaseNodes(BbmTree* tree);

    // Writes the log of the members (in member order) into a metadata log area
    // with room for the limit. Returns the entries written; *mismatch when the
    // kept total had to be corrected to what the trees hold.
    ULONG bbmLogRuntimeToMpb(BbmTree* const* members, ULONG memberCount, UCHAR* area, bool* trimmed, bool* mismatch);
    // Rebuilds the trees from a log area of `areaSize` bytes (the metadata's
    // log size). False: no log (no signature), a size out of range, an entry
    // naming no member, or a range the trees cannot take.
    bool bbmLogMpbToRuntime(const UCHAR* area, ULONG areaSize, BbmTree* const* members, ULONG memberCount);

    // Whether a log of `entries` entries is to be reported to the system
    // event log (it changed and reached the threshold); notes it as reported.
    bool takeReport(ULONG entries, ULONG threshold);
    // After a store wrote `entries` entries for the array at `arrayPosition`
    // of the engine's list: the system event log hears of a log that changed
    // and reached the threshold (only at PASSIVE_LEVEL; skipped otherwise).
    void reportToEventLog(ULONG entries, ULONG threshold, ULONG arrayPosition);

    ULONG totalEntries() const { return total; }
    ULONG freeNodes() const;

private:
    BbmNode* takeNode();
    void giveNode(IntervalTreeNode* node);
    static ULONG entriesOf(const IntervalTreeNode* node);

    ULONG total = 0;
    ULONG lastReported = 0;
    BbmNode* freeList = nullptr;
};
