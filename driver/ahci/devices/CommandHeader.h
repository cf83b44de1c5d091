// What every attached device writes into a request's command header image
// and how it judges the host's list for the request's data.
#pragma once

#include <string.h>

#include "ahci/AhciRegisters.h"
#include "ahci/AhciSrbExtension.h"
#include "nt/storport.h"

// A five-dword command FIS, the direction, the PRD count and, for a packet
// device, the ATAPI bit: the header image the port copies into its slot.
inline void putHeader(AhciSrbExtension* ext, bool write, ULONG prdEntries, bool atapi = false) {
    const ULONG dw0 = 5 | (atapi ? ahcireg::kHeaderAtapi : 0) | (write ? ahcireg::kHeaderWrite : 0) | prdEntries << 16;
    memset(ext->headerImage, 0, sizeof ext->headerImage);
    memcpy(ext->headerImage, &dw0, sizeof dw0);
}

// The HBA moves words: every PRD entry must start on an even address, and only
// the last may hold an odd byte count.
inline bool wordAlignedList(const STOR_SCATTER_GATHER_LIST* sg) {
    for (ULONG i = 0; i < sg->NumberOfElements; ++i) {
        const STOR_SCATTER_GATHER_ELEMENT& e = sg->List[i];
        if ((e.PhysicalAddress.QuadPart & 1) != 0) return false;
        if (i + 1 < sg->NumberOfElements && (e.Length & 1) != 0) return false;
    }
    return true;
}
