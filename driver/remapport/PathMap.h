// The path-mapping variable: every storage function behind the remapping
// controller keeps its child index (its path in the layers above) across boots,
// keyed by its position in the PCI tree, the chain of bridges above it. Bus
// numbers below the root are stored but not compared, so a key survives
// renumbering; only the domain (root bus 0 or 128) must match.
//
// Variable bytes: count N, then N records {slot, n, n x {bus, device, function}}.
#pragma once

#include "nt/firmware.h"
#include "platform/Pool.h"

class PciFunction;
class PciDomain;
class RemapPort;

constexpr ULONG kPathMapMaxTriples = 255;

struct PathKey {
    UCHAR count;
    UCHAR* triples;  // count x {bus, device, function}
};

class PathMap {
public:
    struct Record {
        UCHAR slot;
        PathKey key;
    };

    void init(RemapPort* owner, PoolOwner* pool);
    // Loads the records (the firmware variable, or in the crash-dump instance the copy in the
    // dump context block).
    void read();
    // Child index 2..15, or 16 when the function gets none.
    UCHAR assignSlot(const PciFunction* function);
    // Stores the records (firmware variable when they changed, and the dump block's copy).
    void write();
    void destroy();

    // Parses variable bytes; false (and no records) when malformed.
    bool parse(const UCHAR* bytes, ULONG length);
    // Serialized size and bytes of the records held.
    ULONG serializedLength() const;
    void serialize(UCHAR* out) const;

    // The key of a function: the bridges above it, nearest first, or its own position on the
    // root bus. Returns false when the chain is deeper than the key can hold.
    static bool buildKey(const PciFunction* function, UCHAR* triples, UCHAR* count);
    static bool keysEqual(const UCHAR* a, UCHAR aCount, const UCHAR* b, UCHAR bCount);

    ULONG recordCount() const { return count_; }
    const Record& record(ULONG index) const { return records_[index]; }
    bool loaded() const { return loaded_; }

    UCHAR firstUsableSlot;
    ULONG poolTag;
    ULONG attributes;
    ULONG sizeLimit;

private:
    bool addRecord(UCHAR slot, const UCHAR* triples, UCHAR count);
    void dropAll();
    void removeAt(ULONG index);
    UCHAR findSlot(const UCHAR* triples, UCHAR count) const;
    bool slotEnabled(UCHAR slot) const;
    bool evictAbsent();

    RemapPort* owner_;
    PoolOwner* pool_;
    Record* records_;
    ULONG count_;
    ULONG capacity_;
    bool loaded_;
    bool changed_;
};
