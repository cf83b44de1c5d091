// What a child controller answers to the layer's topology query: a report of
// one controller with one device, named after the address asked.
#pragma once

#include <cstring>

#include "nt/miniport.h"
#include "platform/TopologyReport.h"

namespace ioctltest {

// Written past the query's 28-byte control header.
inline void writeTopologyAnswer(SCSI_REQUEST_BLOCK* srb, ULONG controller) {
    UCHAR* report = static_cast<UCHAR*>(srb->DataBuffer) + 28;
    auto put = [&](ULONG offset, ULONG v) { std::memcpy(report + offset, &v, 4); };
    put(kTopologyControllerCount, 1);
    put(16 + kTopologyHeaderId, controller);
    put(16 + kTopologyHeaderRecordOffset, 40);
    put(16 + kTopologyHeaderRecordSize, 128);
    put(16 + kTopologyHeaderDevicesOffset, 168);
    put(16 + kTopologyHeaderDeviceCount, 1);
    put(16 + kTopologyHeaderDeviceSize, 136);
    put(16 + 168, 0x100u + srb->TargetId);
}

}  // namespace ioctltest
