// The drive's active namespaces, keyed by the LUN under which each is
// presented (0, 1, ... in the order of the controller's active list).
#pragma once

#include "nt/storport.h"
#include "nvme/NvmeCommand.h"
#include "platform/Pool.h"

class NvmePort;
class DmaAllocator;

struct NvmeNamespace {
    ULONG nsid;
    UCHAR nguid[16];
    UCHAR eui64[8];
    ULONG64 blocks;
    ULONG64 lbaOffset;
    ULONG blockSize;
    ULONG maxTransfer;
    UCHAR thinProvisioned;
    UCHAR protectionType;
    // Metadata bytes per block of the format in use (its MS), and whether they travel at the
    // end of each block's data (an extended LBA, FLBAS bit 4) rather than through the command's
    // metadata pointer, which the driver never gives a buffer.
    USHORT metadataSize;
    UCHAR extendedMetadata;
};

struct NamespaceEntry {
    UCHAR key;
    NvmeNamespace record;
};

// Builds a record from Identify Namespace data; the transfer limit follows MDTS and CAP.MPSMIN.
void buildNamespaceRecord(const UCHAR* identifyNamespace, ULONG nsid, ULONG mpsmin, const UCHAR* identifyController,
                          NvmeNamespace* out);
// Bytes of 2^(12 + mpsmin + mdts), capped at 2 MiB without overflow; MDTS 0 gives the default.
ULONG transferLimit(ULONG mpsmin, UCHAR mdts, ULONG whenUnlimited);

class NamespaceTable {
public:
    static constexpr ULONG kMaxNamespaces = 1024;  // entries of one active namespace list
    static constexpr ULONG kMaxLuns = 255;          // keys are bytes
    static constexpr ULONG64 kSimulatedBytes = 0x400000000ull;  // 16 GiB

    NamespaceTable(NvmePort* owner, PoolOwner* poolOwner);
    ~NamespaceTable();

    const NvmeNamespace* find(UCHAR key) const;
    // The entry with that key and whether it was added; null when the vector could not grow.
    NamespaceEntry* insert(UCHAR key, const NvmeNamespace& record, bool* added);
    bool build(UCHAR* identifyController, const ULONG* activeList);
    void setConfiguredSerial(const char* serial, ULONG length);

    NvmePort* owner;
    NamespaceEntry* entries;
    ULONG length;
    ULONG capacity;
    PoolOwner* poolOwner;
    ULONG count;
    UCHAR simulate;
    char configuredSerial[20];
};
