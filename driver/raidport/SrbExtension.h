// The RAID port layer's share of the one SRB extension every nested layer
// uses. The child miniports own the front of it; this layer's header and
// request area follow at the size the layer below registered, and the volume
// port's request follows this layer's share. No layer uses a constant offset:
// each reads the size the template below it registered.
#pragma once

#include "nt/srb.h"

namespace raidport {

// Where an SRB goes back up once the layer below completes it.
enum RaidportSrbTag : ULONG {
    TransportOwned = 0,                  // the transport's own SRB; the owner is in the header
    DirectPassThrough = 0xFE01DC23,      // handed to the lower miniport unchanged
    AddressedPassThrough = 0x3B484741,   // "AGH;": sent to a member's address, own address kept in the header
    InternalCommand = 0xFE89A8C3,        // a query of this layer's own; its owner hears the answer
};

struct RaidportSrbHeader {
    ULONG tag;
    UCHAR path;    // the SRB's own address, kept only with AddressedPassThrough
    UCHAR target;
    UCHAR lun;
    UCHAR reserved;
    void* owner;   // the owning transport request (tag 0), the query's progress (InternalCommand)
    ULONG64 zero;
};
static_assert(sizeof(RaidportSrbHeader) == 24);

constexpr ULONG kRequestAreaBytes = 304;
// The whole share of this layer: header plus request area.
constexpr ULONG kRaidportSrbBytes = sizeof(RaidportSrbHeader) + kRequestAreaBytes;
static_assert(kRaidportSrbBytes == 328);

inline RaidportSrbHeader* srbHeader(SCSI_REQUEST_BLOCK* srb, ULONG lowerSrbExtensionSize) {
    return reinterpret_cast<RaidportSrbHeader*>(static_cast<UCHAR*>(srb->SrbExtension) + lowerSrbExtensionSize);
}

inline void* requestArea(SCSI_REQUEST_BLOCK* srb, ULONG lowerSrbExtensionSize) {
    return static_cast<UCHAR*>(srb->SrbExtension) + lowerSrbExtensionSize + sizeof(RaidportSrbHeader);
}

inline bool isPassThroughTag(ULONG tag) { return tag == DirectPassThrough || tag == AddressedPassThrough; }

}  // namespace raidport
