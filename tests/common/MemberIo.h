// What a transport does with a member-disk request of the RAID engine when a
// media store stands for the drive: the data moved between the request's
// scatter-gather list and the store, and the store's outcome in the engine's
// status words. Shared by the doubles of the engine tests and of the
// port-layer tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "hw/media/MediaTypes.h"
#include "hw/media/WriteCache.h"
#include "raid/engine/QobIoReq.h"

struct SglEntry;

class MemberIo {
public:
    // The status and detail a member request ends with after the store's
    // outcome (a busy store never takes the request: Generic).
    static QobIoStatus statusOf(hbxhw::media::Status status);
    // Copies between a flat buffer and a request's SGL (in list order);
    // false when the list holds fewer bytes.
    static bool moveSgl(const SglEntry* sgl, uint8_t* flat, size_t bytes, bool toSgl);
    // Whether the list holds at least `bytes` bytes.
    static bool sglHolds(const SglEntry* sgl, size_t bytes);
    // The list's data as a store's data source: a write takes it straight
    // from the driver's buffers into the store (BlockStore::writeFrom), with
    // no flat copy in between.
    static hbxhw::media::DataSource sglSource(const SglEntry* sgl);
    // A trim by descriptor list, as the port layer turns it into an UNMAP:
    // the request's SGL holds the parameter list and the request's LBA is
    // added to every descriptor. The descriptor count is the header's,
    // bounded by the request's length; a list without a readable header or
    // without descriptors trims nothing and succeeds. Each range goes to
    // `trim` in the store's sectors (first, count); false when the
    // descriptors cannot be read, are more than one UNMAP carries, or `trim`
    // refuses a range.
    static bool forEachUnmapRange(const QobIoReq& request, uint32_t storeSectorBytes,
                                  const std::function<bool(uint64_t first, uint64_t count)>& trim);
};
