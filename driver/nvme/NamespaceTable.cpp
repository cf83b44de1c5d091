#include "nvme/NamespaceTable.h"

#include <string.h>

#include "nvme/NvmePort.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x03}};
constexpr ULONG kVectorTag = makePoolTag("vect");

ULONG64 le64(const UCHAR* p) {
    ULONG64 v;
    memcpy(&v, p, 8);
    return v;
}
}  // namespace

ULONG transferLimit(ULONG mpsmin, UCHAR mdts, ULONG whenUnlimited) {
    if (mdts == 0) return whenUnlimited;
    ULONG shift = 12 + mpsmin + mdts;
    return shift >= 21 ? 0x200000u : (1u << shift);
}

void buildNamespaceRecord(const UCHAR* ns, ULONG nsid, ULONG mpsmin, const UCHAR* controller, NvmeNamespace* out) {
    memset(out, 0, sizeof *out);
    out->nsid = nsid;
    memcpy(out->nguid, ns + 104, 16);
    memcpy(out->eui64, ns + 120, 8);
    out->blocks = le64(ns);
    UCHAR format = ns[26] & 0xF;
    const UCHAR* lbaFormat = ns + 128 + 4 * format;
    UCHAR lbads = lbaFormat[2];
    out->metadataSize = static_cast<USHORT>(lbaFormat[0] | lbaFormat[1] << 8);
    out->extendedMetadata = (ns[26] >> 4) & 1;
    // A size that does not fit 16 bits is not a block size any host could use: keep 512.
    out->blockSize = lbads >= 9 && lbads < 16 ? (1u << lbads) : 512;
    // One limit for every caller: MDTS 0 means no limit of the drive's, so the driver's own
    // 2 MiB (what the port announces) applies here too.
    out->maxTransfer = transferLimit(mpsmin, controller[77], 0x200000u);
    out->thinProvisioned = ns[24] & 1;
    out->protectionType = ns[29] & 7;
}

NamespaceTable::NamespaceTable(NvmePort* port, PoolOwner* pool)
    : owner(port), entries(nullptr), length(0), capacity(0), poolOwner(pool), count(0), simulate(0),
      configuredSerial{} {}

NamespaceTable::~NamespaceTable() {
    if (entries != nullptr && !isCrashdumpMode()) freePool(poolOwner, entries);
}

void NamespaceTable::setConfiguredSerial(const char* serial, ULONG n) {
    memset(configuredSerial, 0, sizeof configuredSerial);
    memcpy(configuredSerial, serial, n > 20 ? 20 : n);
}

const NvmeNamespace* NamespaceTable::find(UCHAR key) const {
    ULONG lo = 0, hi = length;
    while (lo < hi) {
        ULONG mid = (lo + hi) / 2;
        if (entries[mid].key < key) lo = mid + 1;
        else hi = mid;
    }
    return lo < length && entries[lo].key == key ? &entries[lo].record : nullptr;
}

NamespaceEntry* NamespaceTable::insert(UCHAR key, const NvmeNamespace& record, bool* added) {
    *added = false;
    ULONG lo = 0, hi = length;
    while (lo < hi) {
        ULONG mid = (lo + hi) / 2;
        if (entries[mid].key < key) lo = mid + 1;
        else hi = mid;
    }
    if (lo < length && entries[lo].key == key) return &entries[lo];
    if (length == capacity) {
        ULONG next = capacity ? capacity * 2 : 1;
        auto* grown = static_cast<NamespaceEntry*>(allocatePool(poolOwner, next * sizeof(NamespaceEntry), kVectorTag));
        if (grown == nullptr) return nullptr;
        if (entries != nullptr) {
            memcpy(grown, entries, length * sizeof(NamespaceEntry));
            if (!isCrashdumpMode()) freePool(poolOwner, entries);
        }
        entries = grown;
        capacity = next;
    }
    memmove(&entries[lo + 1], &entries[lo], (length - lo) * sizeof(NamespaceEntry));
    entries[lo].key = key;
    entries[lo].record = record;
    ++length;
    *added = true;
    return &entries[lo];
}

bool NamespaceTable::build(UCHAR* controller, const ULONG* activeList) {
    if (configuredSerial[0] != 0 && memcmp(configuredSerial, controller + 4, 20) == 0) simulate = 1;
    length = 0;
    count = 0;
    ULONG nn;
    memcpy(&nn, controller + 516, 4);
    // The active list holds at most 1024 identifiers and keys are bytes: a drive reporting
    // more namespaces shows the first 255 of its list.
    ULONG limit = nn < kMaxNamespaces ? nn : kMaxNamespaces;
    for (ULONG i = 0; i < limit && count < kMaxLuns; ++i) {
        ULONG nsid = activeList[i];
        if (nsid == 0) break;
        NvmeNamespace record;
        NvmeCommandResult r = owner->identifyNamespace(nsid, &record);
        if (!r.ok()) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "NamespaceTable::build: namespace %u: %s (%u/%u)", nsid,
                      commandResultName(r.code), r.sct, r.sc);
            return false;
        }
        bool added = false;
        if (insert(static_cast<UCHAR>(count), record, &added) == nullptr || !added) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "NamespaceTable::build: namespace %u left out", nsid);
            continue;  // the count names the LUNs that exist
        }
        ++count;
    }
    if (count == 1 && simulate && length == 1 && entries[0].key == 0) {
        NvmeNamespace copy = entries[0].record;
        ULONG64 simulated = kSimulatedBytes / copy.blockSize;
        // The simulated LUN overlays the end of the real namespace; a namespace that is not
        // larger than it would have LUN 1 start before block 0 and is left alone.
        if (entries[0].record.blocks > simulated) {
            copy.blocks = simulated;
            copy.lbaOffset = entries[0].record.blocks - simulated;
            bool added = false;
            if (insert(1, copy, &added) != nullptr && added) {
                ULONG two = 2;
                memcpy(controller + 516, &two, 4);
                ++count;
            }
        } else {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "NamespaceTable::build: namespace too small to simulate");
        }
    }
    return true;
}
