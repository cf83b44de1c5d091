/*
 * Turns the RAID engine's requests into SCSI request blocks for one member device and carries the
 * outcome back. startDiskIo picks a request class, constructs it in a block from the transport,
 * fills in the command and data list, and submits it to the device's queue. When the command
 * finishes, the class's complete step examines or copies the reply and sets the engine request's
 * status from the SRB. A true return means the engine's request was accepted and will be answered,
 * possibly with an error; false leaves it with the caller. Wherever a request object is dropped or
 * passes the engine's request on, engineOwned is cleared first.
 */
#include "transport/HostIoRequest.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/Sgl.h"
#include "transport/DiscoveryData.h"
#include "transport/IoTrace.h"
#include "transport/Trace.h"
#include "transport/Transport.h"
#include "transport/TransportDevice.h"
#include "transport/TransportOwner.h"
#include "transport/TransportWatchdog.h"

namespace {

constexpr ULONG kHostRetries = 3;
constexpr ULONG kSmartRetries = 10;
constexpr ULONG kDefaultTimeOut = 30;
constexpr UCHAR kScsiopReassignBlocks = 0x07;
constexpr UCHAR kReassignLongLba = 0x02;
constexpr UCHAR kScsiopUnmap = 0x42;
constexpr UCHAR kScsiopWriteLong16 = 0x9F;
constexpr UCHAR kScsiopAtaPassThrough16 = 0x85;
constexpr ULONG kUnmapDescriptorBytes = 16;
constexpr ULONG kUnmapHeaderBytes = 8;
// The UNMAP parameter list length is a 16-bit field.
constexpr ULONG kUnmapMaxDescriptors = (0xFFFF - kUnmapHeaderBytes) / kUnmapDescriptorBytes;
constexpr ULONG kSmartSenseAllocation = 252;
constexpr UCHAR kFailurePredictionAsc = 0x5D;
constexpr ULONG kAtaControlCode = 0xC0002808;
constexpr ULONG kAtaQueryCode = 0xC000280C;
constexpr USHORT kForceUnitAccessFlag = 0x08;
// MODE SELECT(6) of the caching page: a 4-byte header and one (empty) 8-byte
// block descriptor before the page; the list length is one byte.
constexpr ULONG kModeSelectPageOffset = 12;
constexpr UCHAR kCachingPage = 0x08;
constexpr ULONG kModeSelectPageLimit = 0xFF - kModeSelectPageOffset;

// Takes a 32-bit value and drops the upper half, which putBe32 relies on for its second call:
// 0x12345678 is written as 0x1234 and then 0x5678.
void putBe16(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}
void putBe32(UCHAR* p, ULONG v) {
    putBe16(p, v >> 16);
    putBe16(p + 2, v);
}
void putBe64(UCHAR* p, ULONG64 v) {
    putBe32(p, static_cast<ULONG>(v >> 32));
    putBe32(p + 4, static_cast<ULONG>(v));
}

// Adapts completeIo to the callback form of the engine's event queue, so postAtOnce can have a
// request completed through the queue instead of calling it directly.
void completeEngineRequest(void* request, ULONG_PTR) { static_cast<QobIoReq*>(request)->completeIo(); }

// The engine learns of a request that never reached a device.
void postAtOnce(TransportDevice* device, QobIoReq* io) {
    // The status must already be set in the request. A null or detached device has no adapter to
    // ask for its engine, so the global one is used instead.
    RaidQob* engine = device != nullptr && device->transport != nullptr && device->transport->raidport != nullptr
                          ? device->transport->raidport->engine()
                          : engineGlobals().raidQob;
    if (engine != nullptr) {
        engine->eventQueue().post(&completeEngineRequest, io, 0);
    }
}

// The engine's descriptor list as the child's scatter/gather list, page by
// page; false when it does not fit or no list could be had.
bool attachEngineSgl(TransportRequest* request, const SglEntry* sgl, ULONG byteCount, void** firstAddress) {
    Transport* transport = request->transport;
    *firstAddress = nullptr;
    // A request without data needs no list and succeeds. A byte count without descriptors is a
    // failure, since there would be nothing to transfer.
    if (sgl == nullptr || byteCount == 0) {
        return byteCount == 0;
    }
    BlockPool* pool = transport != nullptr ? transport->sgListPool : nullptr;
    auto* list = pool != nullptr ? static_cast<STOR_SCATTER_GATHER_LIST*>(pool->alloc()) : nullptr;
    if (list == nullptr) {
        return false;
    }
    list->NumberOfElements = 0;
    list->Reserved = 0;
    ULONG remaining = byteCount;
    const SglEntry* element = sgl;
    bool ok = true;
    // The guard bounds the number of descriptors visited, so a chain that loops back on itself
    // cannot hold the walk forever.
    for (ULONG guard = 0; remaining != 0 && element != nullptr && guard < kSglMaxWords; ++guard) {
        if (element->isPageList()) {
            ULONG left = element->length < remaining ? element->length : remaining;
            const ULONG64* pages = element->pages();
            const ULONG count = element->pageCount();
            for (ULONG p = 0; p < count && left != 0 && ok; ++p) {
                const ULONG64 address = pages[p];
                // The first page address may point into the middle of its page. With 4 KiB pages
                // an address ending in E00 leaves 512 bytes, so the piece stops at the page
                // boundary and the next one takes the following page address.
                const ULONG inPage = kSglPageBytes - static_cast<ULONG>(address & kSglPageMask);
                const ULONG piece = left < inPage ? left : inPage;
                void* va = reinterpret_cast<void*>(static_cast<ULONG_PTR>(address));
                if (*firstAddress == nullptr) {
                    *firstAddress = va;
                }
                // The element limit is that of the pool the list came from. A failure here ends
                // the walk and drops the whole list, because a partly described transfer must not
                // reach the device.
                ok = buildSgList(list, pool->elementLimit, va, piece);
                left -= piece;
                remaining -= piece;
            }
        } else if (element->length != 0) {
            const ULONG piece = element->length < remaining ? element->length : remaining;
            void* va = reinterpret_cast<void*>(static_cast<ULONG_PTR>(element->address));
            if (*firstAddress == nullptr) {
                *firstAddress = va;
            }
            ok = buildSgList(list, pool->elementLimit, va, piece);
            remaining -= piece;
        }
        if (!ok || element->isLast()) {
            break;
        }
        element = element->next();
    }
    // Bytes left over mean the descriptors ended before the byte count did. The list is not yet
    // attached to the request here, so it has to be freed on the spot.
    if (!ok || remaining != 0) {
        pool->free(list);
        return false;
    }
    request->scatterGatherList = list;
    return true;
}

// The one flat buffer of a request (management buffers, trim lists, SMART
// data), or null when its list is not a single buffer of at least `bytes`.
void* flatBuffer(const QobIoReq* io, ULONG bytes) {
    // Only the first descriptor is examined. A buffer split over several descriptors is accepted
    // only if its first piece alone holds the requested bytes.
    const SglEntry* sgl = io->sgl;
    if (sgl == nullptr || sgl->isPageList() || sgl->address == 0 || sgl->length < bytes) {
        return nullptr;
    }
    return reinterpret_cast<void*>(static_cast<ULONG_PTR>(sgl->address));
}

// Copies up to `bytes` bytes of what the engine's descriptor list names
// (buffers and lists of 4 KiB pages) to `out`; the bytes copied.
ULONG copyFromEngineSgl(const SglEntry* sgl, UCHAR* out, ULONG bytes) {
    ULONG copied = 0;
    const SglEntry* element = sgl;
    for (ULONG guard = 0; element != nullptr && copied < bytes && guard < kSglMaxWords; ++guard) {
        if (element->isPageList()) {
            ULONG left = element->length;
            const ULONG64* pages = element->pages();
            const ULONG count = element->pageCount();
            for (ULONG p = 0; p < count && left != 0 && copied < bytes; ++p) {
                const ULONG64 address = pages[p];
                const ULONG inPage = kSglPageBytes - static_cast<ULONG>(address & kSglPageMask);
                ULONG piece = left < inPage ? left : inPage;
                // The piece is cut to the room left in the output as well as to the page. If the
                // descriptors run out first, the return value is below the requested count, and
                // buildTrim compares the two to notice it.
                if (piece > bytes - copied) piece = bytes - copied;
                memcpy(out + copied, reinterpret_cast<const void*>(static_cast<ULONG_PTR>(address)), piece);
                copied += piece;
                left -= piece;
            }
        } else if (element->length != 0 && element->address != 0) {
            ULONG piece = element->length;
            if (piece > bytes - copied) piece = bytes - copied;
            memcpy(out + copied, reinterpret_cast<const void*>(static_cast<ULONG_PTR>(element->address)), piece);
            copied += piece;
        }
        if (element->isLast()) {
            break;
        }
        element = element->next();
    }
    return copied;
}

// Only the 10-, 12- and 16-byte READ and WRITE carry FUA (byte 1 bit 3); in
// the 6-byte forms that bit belongs to the LBA.
bool hostForcesUnitAccess(const SCSI_REQUEST_BLOCK* host) {
    if (host == nullptr || host->CdbLength < 10) {
        return false;
    }
    switch (host->Cdb[0]) {
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ12:
    case SCSIOP_WRITE12:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
        return (host->Cdb[1] & 0x08) != 0;
    default:
        return false;
    }
}

ULONG timeOutOf(const QobIoReq* io) { return io->timeOut != 0 ? io->timeOut : kDefaultTimeOut; }

// The command field is cleared first, so bytes behind a short command do not keep old contents.
// The length must not exceed the SRB's 16-byte command field.
void setCdb(SCSI_REQUEST_BLOCK* srb, const UCHAR* cdb, UCHAR length) {
    memset(srb->Cdb, 0, sizeof(srb->Cdb));
    memcpy(srb->Cdb, cdb, length);
    srb->CdbLength = length;
}

// READ, WRITE, VERIFY and WRITE LONG in their 10- or 16-byte form.
void setBlockCdb(SCSI_REQUEST_BLOCK* srb, UCHAR op10, UCHAR op16, ULONG64 lba, ULONG blocks, bool fua) {
    memset(srb->Cdb, 0, sizeof(srb->Cdb));
    // The short form holds a 32-bit LBA and a 16-bit block count. Either value being too large
    // selects the long form: 65536 blocks at LBA 0 already need it.
    if (lba <= 0xFFFFFFFFull && blocks <= 0xFFFF) {
        srb->Cdb[0] = op10;
        putBe32(srb->Cdb + 2, static_cast<ULONG>(lba));
        putBe16(srb->Cdb + 7, blocks);
        srb->CdbLength = 10;
    } else {
        srb->Cdb[0] = op16;
        putBe64(srb->Cdb + 2, lba);
        putBe32(srb->Cdb + 10, blocks);
        srb->CdbLength = 16;
    }
    // The force-unit-access bit sits in byte 1 in both forms, so it can be set after the form has
    // been chosen.
    if (fua) {
        srb->Cdb[1] |= 0x08;
    }
}

void writeIoControlHeader(UCHAR* buffer, ULONG controlCode, ULONG payloadBytes, ULONG timeOut) {
    auto* header = reinterpret_cast<SRB_IO_CONTROL*>(buffer);
    header->HeaderLength = sizeof(SRB_IO_CONTROL);
    // Eight characters fill the signature field completely, so no terminating zero is copied.
    memcpy(header->Signature, "TavixATA", 8);
    header->Timeout = timeOut;
    header->ControlCode = controlCode;
    header->ReturnCode = 0;
    header->Length = payloadBytes;
}

}  // namespace

// The class is constructed by placement new in a fixed-size request block, so a member that makes
// it outgrow the block must fail the build rather than overwrite a neighbour.
static_assert(sizeof(TrimRequest) <= kTransportRequestBlockBytes);

// ---------------------------------------------------------------- the classes

HostIoRequest::HostIoRequest(TransportDevice* target, QobIoReq* io) : TransportRequest(target), device(target) {
    // These are defaults for an ordinary SCSI command. startDiskIo and the derived constructors
    // replace the retry count, function, command length, buffer and time-out where a command needs
    // others.
    retriesLeft = kHostRetries;
    engineOwned = 1;
    setEngineRequest(io);
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.PathId = target->pathId();
    srb.TargetId = target->targetId();
    srb.Lun = target->lunId();
    srb.SenseInfoBuffer = senseBuffer;
    srb.SenseInfoBufferLength = kTransportSenseBufferBytes;
    srb.DataBuffer = dataBuffer;
    srb.TimeOutValue = timeOutOf(io);
    srb.CdbLength = 10;
}

void HostIoRequest::complete() {
    QobIoReq* io = engineRequest();
    if (io != nullptr) {
        transport::traceMemberIo(srb.PathId, io);
        // Derived classes adjust the SRB first and call this last, because the engine's status is
        // taken from the SRB as it stands now.
        QobIoReq::setStatusFromSrb(&srb, io);
    }
}

void HostIoRequest::resetDevice() {
    // A reset that cannot be sent is only traced; the caller gets no result.
    if (!sendLunReset(transport, device->bus, device->targetId(), device->lunId())) {
        TP_TRACE(2, "HostIoRequest::resetDevice: no request for the LUN reset of %u:%u:%u", device->pathId(),
                 device->targetId(), device->lunId());
    }
}

// Ends a request that was never submitted, going through the same complete step and states as one
// that was. The caller must not touch the object afterwards.
void HostIoRequest::finishAtOnce(UCHAR srbStatus) {
    // The transport pointer is copied out because the member may not be read once the destructor
    // has run, and the block still has to go back to its owner.
    Transport* owner = transport;
    srb.SrbStatus = srbStatus;
    state = TransportRequestState::Completing;
    complete();
    state = TransportRequestState::Destroying;
    this->~HostIoRequest();
    owner->releaseRequest(this);
}

// The list starts out as the buffer inside the request. buildTrim switches to a pool block when
// the descriptors do not fit, and listAllocated records which of the two is in use.
TrimRequest::TrimRequest(TransportDevice* target, QobIoReq* io)
    : HostIoRequest(target, io), list(dataBuffer), listBytes(0), listAllocated(0) {}

TrimRequest::~TrimRequest() {
    // Only a separately allocated list is freed; the built-in buffer goes with the request block.
    // The memory goes back to the same pool owner that buildTrim took it from.
    if (listAllocated != 0 && transport != nullptr && transport->platformContext != nullptr) {
        freePool(&transport->platformContext->poolOwner, list);
    }
    list = nullptr;
    listAllocated = 0;
}

void SmartStatusRequest::complete() {
    // REQUEST SENSE delivers its findings as ordinary data, so a drive announcing its failure
    // still completes the command successfully. The data therefore has to be inspected before the
    // status is passed on.
    const UCHAR* data = static_cast<const UCHAR*>(srb.DataBuffer);
    if (srb.SrbStatus == SRB_STATUS_SUCCESS && data != nullptr && srb.DataTransferLength > 12 &&
        data[12] == kFailurePredictionAsc) {
        // The drive predicts its failure: the engine sees a hardware error.
        srb.SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
        senseBuffer[0] = 0xF0;
        // The upper four bits are kept and the sense key becomes 4, hardware error: a reply byte
        // of 0x01 turns into 0x04.
        senseBuffer[2] = static_cast<UCHAR>((data[2] & 0xF4) | 0x04);
        senseBuffer[12] = kFailurePredictionAsc;
        srb.SenseInfoBuffer = senseBuffer;
        srb.SenseInfoBufferLength = kTransportSenseBufferBytes;
    }
    HostIoRequest::complete();
}

WriteCacheRequest::WriteCacheRequest(TransportDevice* target, QobIoReq* io, bool on, UCHAR kind, UCHAR* out)
    : HostIoRequest(target, io), enable(on ? 1 : 0), mode(kind), result(out) {
    // Asks for the caching page, 0x08, with a 255-byte allocation. Block descriptors are not
    // suppressed, so the reply may hold some before the page, and complete has to find the page
    // behind them.
    static constexpr UCHAR modeSense[6] = {SCSIOP_MODE_SENSE, 0x00, 0x08, 0x00, 0xFF, 0x00};
    setCdb(&srb, modeSense, 6);
    srb.SrbFlags = SRB_FLAGS_DATA_IN;
    srb.DataTransferLength = kTransportDataBufferBytes;
    srb.TimeOutValue = kDefaultTimeOut;
    srb.OriginalRequest = nullptr;
    attachSgList(dataBuffer, kTransportDataBufferBytes);
}

// Every path ends the engine's request: a change whose MODE SENSE fails, or
// whose MODE SELECT cannot be built, reports the failure instead of leaving
// the engine waiting.
void WriteCacheRequest::complete() {
    QobIoReq* io = engineRequest();
    const bool ok = SRB_STATUS(srb.SrbStatus) == SRB_STATUS_SUCCESS && srb.DataTransferLength > 4;
    const ULONG received = srb.DataTransferLength < kTransportDataBufferBytes ? srb.DataTransferLength
                                                                               : kTransportDataBufferBytes;
    // Byte 3 of the 4-byte header gives the length of the block descriptors. With the usual 8
    // bytes the page starts at offset 12.
    const ULONG pageAt = ok ? 4 + static_cast<ULONG>(dataBuffer[3]) : 0;
    // The reply is the device's: only a caching page whose length reaches the
    // WCE byte is read, or written back with WCE changed.
    const bool cachingPage = ok && pageAt + 12 <= received && (dataBuffer[pageAt] & 0x3F) == kCachingPage &&
                             dataBuffer[pageAt + 1] >= 1;
    if (!cachingPage) {
        if (io != nullptr) {
            QobIoReq::setStatusFromSrb(&srb, io);
            // A command can succeed and still return a page that is unusable. Without this the
            // engine would read success although no cache state was obtained or changed.
            if (io->status == kQobStatusSuccess) {
                io->setIoStatus(kQobStatusError, QobIoDetail::Generic);  // a page too short to read
            }
        }
        return;
    }
    const UCHAR* page = dataBuffer + pageAt;
    // Mode 0 only reports the cache state. The engine's request ends here, and a missing result
    // pointer merely drops the value.
    if (mode == 0) {
        if (result != nullptr) {
            *result = (page[2] & 0x04) != 0 ? 1 : 0;
        }
        HostIoRequest::complete();
        return;
    }
    // From here two request objects name the same engine request. Exactly one may keep
    // engineOwned: this one when the second cannot be used, the new one once it is submitted.
    void* block = transport->allocRequestBlock();
    HostIoRequest* select = block != nullptr ? new (block) HostIoRequest(device, io) : nullptr;
    if (select == nullptr || select->srbHeader == nullptr) {
        if (select != nullptr) {
            // Cleared before destruction so that dropping the half-built request leaves the
            // engine's request to this object, which reports the shortage itself.
            select->engineOwned = 0;
            select->~HostIoRequest();
            transport->releaseRequest(select);
        }
        if (io != nullptr) {
            io->setIoStatus(kQobStatusError, QobIoDetail::OutOfResources);
        }
        return;
    }
    // The whole page goes back as it was read, but for WCE: a parameter list
    // that cuts a page short is refused by the target (PARAMETER LIST LENGTH
    // ERROR), and the cache would never change.
    ULONG pageBytes = 2 + static_cast<ULONG>(page[1]);
    if (pageBytes > received - pageAt) pageBytes = received - pageAt;
    if (pageBytes > kModeSelectPageLimit) pageBytes = kModeSelectPageLimit;
    const ULONG listBytes = kModeSelectPageOffset + pageBytes;
    const UCHAR modeSelect[6] = {SCSIOP_MODE_SELECT, 0x10, 0x00, 0x00, static_cast<UCHAR>(listBytes), 0x00};
    setCdb(&select->srb, modeSelect, 6);
    select->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
    select->srb.DataTransferLength = listBytes;
    select->srb.TimeOutValue = kDefaultTimeOut;
    UCHAR* list = select->dataBuffer;
    memset(list, 0, kTransportDataBufferBytes);
    // Declares the one 8-byte block descriptor, left all zero by the clearing above, which places
    // the page at offset 12.
    list[3] = 8;
    memcpy(list + kModeSelectPageOffset, page, pageBytes);
    list[12] |= 0x80;
    // Byte 2 of the page holds WCE in bit 2. The other bits go back as the device reported them.
    list[14] = static_cast<UCHAR>((list[14] & ~0x04) | (enable != 0 ? 0x04 : 0));
    select->attachSgList(select->dataBuffer, listBytes);
    select->bypassMask |= 0x100;
    // The engine's request now ends with the MODE SELECT.
    engineOwned = 0;
    device->submit(select);
}

AtaPortControlRequest::AtaPortControlRequest(TransportDevice* target, QobIoReq* io, UCHAR value)
    : HostIoRequest(target, io) {
    // The control block lives inside the request, so it stays valid until the command completes.
    // The wanted value goes into payload byte 1, and the answer is read from payload byte 2.
    memset(buffer, 0, sizeof(buffer));
    writeIoControlHeader(buffer, kAtaControlCode, 4, 0);
    buffer[sizeof(SRB_IO_CONTROL) + 1] = value;
    srb.Function = SRB_FUNCTION_IO_CONTROL;
    srb.CdbLength = 0;
    srb.SrbFlags = 0;
    srb.DataBuffer = buffer;
    srb.DataTransferLength = sizeof(buffer);
    srb.TimeOutValue = kDefaultTimeOut;
    srb.OriginalRequest = nullptr;
    attachSgList(buffer, sizeof(buffer));
}

void AtaPortControlRequest::complete() {
    if (srb.SrbStatus == SRB_STATUS_SUCCESS) {
        // The device's flag follows the state returned in the reply, not the value asked for, and
        // stays as it was when the command fails.
        device->puisEnabled = buffer[sizeof(SRB_IO_CONTROL) + 2] != 0 ? 1 : 0;
    }
    // A failed change is reported as failed, never as done.
    HostIoRequest::complete();
}

AtaQueryRequest::AtaQueryRequest(TransportDevice* target, QobIoReq* io, ULONG* out)
    : HostIoRequest(target, io), output(out) {
    memset(buffer, 0, sizeof(buffer));
    writeIoControlHeader(buffer, kAtaQueryCode, 40, kDefaultTimeOut);
    srb.Function = SRB_FUNCTION_IO_CONTROL;
    srb.CdbLength = 0;
    srb.SrbFlags = 0;
    srb.DataBuffer = buffer;
    srb.DataTransferLength = sizeof(buffer);
    srb.TimeOutValue = kDefaultTimeOut;
    attachSgList(buffer, sizeof(buffer));
}

void AtaQueryRequest::complete() {
    // The output is null when the engine supplied no flat buffer of four bytes. The answer is then
    // dropped, but the request still ends with the command's status.
    if (srb.SrbStatus == SRB_STATUS_SUCCESS && output != nullptr) {
        memcpy(output, buffer + sizeof(SRB_IO_CONTROL) + 24, sizeof(ULONG));
    }
    HostIoRequest::complete();
}

// ---------------------------------------------------------------- startDiskIo

namespace transport {

namespace {

// Tells startDiskIo what to do with the request after building: send it, end it immediately with
// the chosen status, or discard it and return false so that the engine's request stays with the
// caller.
enum class Built { Submit, AtOnce, Refused };

Built buildData(HostIoRequest* r, QobIoReq* io, UCHAR op10, UCHAR op16, ULONG srbFlags) {
    void* first = nullptr;
    // Nothing has been sent when this fails, so refusing lets startDiskIo discard the request
    // without reporting an error to the engine.
    if (!attachEngineSgl(r, io->sgl, io->byteCount, &first)) {
        return Built::Refused;
    }
    // The host's force-unit-access reaches the members when the driver is set
    // to pass it on; so does the engine's own mark on a write it needs durable.
    const bool fua = engineGlobals().FUAEnable != 0 &&
                     (hostForcesUnitAccess(io->hostRequest) ||
                      ((io->flags & kForceUnitAccessFlag) != 0 && srbFlags == SRB_FLAGS_DATA_OUT));
    // The byte count is turned into 512-byte blocks, so 4096 bytes become 8 blocks. The LBA is
    // used as the engine gives it, with no offset added here.
    setBlockCdb(&r->srb, op10, op16, io->lba, io->byteCount / 512, fua);
    r->srb.SrbFlags = srbFlags;
    r->srb.DataTransferLength = io->byteCount;
    // The engine's pieces need not follow one another in memory (its metadata image goes
    // out tail first), so DataBuffer names only where the first lies: the child reaches the
    // data through the list, whose elements each carry their own virtual address.
    r->srb.DataBuffer = first != nullptr ? first : r->dataBuffer;
    return Built::Submit;
}

// An UNMAP of min(descriptors the header counts, descriptors the list holds),
// each moved by the member offset, from the request's own copy.
Built buildTrim(TrimRequest* r, QobIoReq* io, UCHAR* atOnceStatus) {
    UCHAR header[kUnmapHeaderBytes];
    if (io->byteCount < kUnmapHeaderBytes ||
        copyFromEngineSgl(io->sgl, header, kUnmapHeaderBytes) != kUnmapHeaderBytes) {
        return Built::AtOnce;  // nothing to trim
    }
    // The header counts bytes, not descriptors. A count field of 48 names three descriptors, but a
    // 40-byte request has room for two behind its header, so two are sent.
    ULONG count = (static_cast<ULONG>(header[2]) << 8 | header[3]) / kUnmapDescriptorBytes;
    const ULONG fits = (io->byteCount - kUnmapHeaderBytes) / kUnmapDescriptorBytes;
    if (count > fits) {
        count = fits;
    }
    if (count == 0) {
        return Built::AtOnce;
    }
    if (count > kUnmapMaxDescriptors) {
        // One UNMAP cannot carry it; the engine hears of the failure.
        TP_TRACE(2, "transport::startDiskIo: %u trim descriptors do not fit one UNMAP", count);
        *atOnceStatus = SRB_STATUS_INVALID_REQUEST;
        return Built::AtOnce;
    }
    const ULONG bytes = kUnmapHeaderBytes + count * kUnmapDescriptorBytes;
    if (bytes > kTransportDataBufferBytes) {
        PlatformContext* context = r->transport != nullptr ? r->transport->platformContext : nullptr;
        // The request block's own buffer is too small for a long list. If a later step gives up,
        // the destructor frees this allocation.
        void* block = context != nullptr ? allocatePool(&context->poolOwner, bytes, kBlockPoolTag) : nullptr;
        if (block == nullptr) {
            return Built::Refused;  // the engine tries again later
        }
        r->list = static_cast<UCHAR*>(block);
        r->listAllocated = 1;
    }
    r->listBytes = bytes;
    // The whole list is copied again, header included, because the LBAs are changed below and the
    // engine's own buffer must keep its values.
    if (copyFromEngineSgl(io->sgl, r->list, bytes) != bytes) {
        *atOnceStatus = SRB_STATUS_INVALID_REQUEST;
        return Built::AtOnce;
    }
    UCHAR* list = r->list;
    // The first length field excludes its own two bytes, the second covers only the descriptors.
    // Two descriptors make 40 bytes in all, so the fields hold 38 and 32.
    putBe16(list, bytes - 2);
    putBe16(list + 2, count * kUnmapDescriptorBytes);
    memset(list + 4, 0, 4);
    const bool traced = transport::ioTraceOn();
    // With a zero offset and tracing off the descriptors can go out untouched, so the loop is
    // skipped.
    for (ULONG i = 0; i < count && (io->lba != 0 || traced); ++i) {
        UCHAR* d = list + kUnmapHeaderBytes + i * kUnmapDescriptorBytes;
        // Moves the descriptor's start by the member offset: 0x1000 with an offset of 0x800
        // becomes 0x1800. The block count stays, and the trace below sees the moved LBA.
        if (io->lba != 0) putBe64(d, readBe64(d) + io->lba);
        if (traced) transport::traceTrimDescriptor(io, readBe64(d), readBe32(d + 8));
    }
    const UCHAR cdb[10] = {kScsiopUnmap, 0, 0, 0, 0, 0, 0, static_cast<UCHAR>(bytes >> 8),
                           static_cast<UCHAR>(bytes), 0};
    setCdb(&r->srb, cdb, 10);
    r->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
    r->srb.DataTransferLength = bytes;
    r->srb.DataBuffer = list;
    if (!r->attachSgList(list, bytes)) {
        return Built::Refused;
    }
    return Built::Submit;
}

Built buildIoControl(HostIoRequest* r, void* buffer, ULONG bytes, ULONG timeOut) {
    // The buffer must hold at least the control header, or the receiver would read past its end.
    if (buffer == nullptr || bytes < sizeof(SRB_IO_CONTROL)) {
        return Built::AtOnce;  // ends as an invalid request
    }
    r->srb.Function = SRB_FUNCTION_IO_CONTROL;
    r->srb.CdbLength = 0;
    // Both directions are set because the control block carries the request in and the answer back
    // in the same buffer.
    r->srb.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    r->srb.DataBuffer = buffer;
    r->srb.DataTransferLength = bytes;
    r->srb.TimeOutValue = timeOut;
    r->attachSgList(buffer, bytes);
    return Built::Submit;
}

}  // namespace

// Starts one engine request on a member device. False means it was not started and the caller
// still holds it; true means its outcome comes through the request's completion, even when it
// fails at once.
bool startDiskIo(void* devicePointer, QobIoReq* io) {
    auto* device = static_cast<TransportDevice*>(devicePointer);
    if (io == nullptr) {
        return false;
    }
    const UCHAR command = io->command;
    const bool powerCommand = command == QobIoCmd::StartStopUnit;
    // Two commands pass where others stop: a member pass-through may still go to a device marked
    // gone, and a start or stop may go to a powered-down one, since otherwise nothing could power
    // it up again.
    if (device == nullptr || (device->gone != 0 && command != QobIoCmd::MemberPassThrough) ||
        (device->poweredDown != 0 && !powerCommand)) {
        TP_TRACE(3, "transport::startDiskIo: command %#x to a device that is gone or not powered", command);
        io->setIoStatus(kQobStatusError, QobIoDetail::NotPowered);
        postAtOnce(device, io);
        return true;
    }
    // A full queue is checked before a block is allocated, so turning the request away costs
    // nothing and leaves nothing to undo.
    if ((device->currentFlags() & DeviceQueueFlag::Full) != 0) {
        return false;
    }
    transport::stampIoStart(io);
    // Resets have no SRB form here and are returned to the caller without taking a block.
    if (command == QobIoCmd::LunReset || command == QobIoCmd::DeviceReset) {
        return false;
    }
    Transport* transport = device->transport;
    void* block = transport != nullptr ? transport->allocRequestBlock() : nullptr;
    if (block == nullptr) {
        return false;
    }
    HostIoRequest* r = nullptr;
    // Commands whose reply needs work get a class of their own. The rest use the base class, whose
    // complete step just passes the status on.
    switch (command) {
    case QobIoCmd::SmartRead:
        r = new (block) SmartStatusRequest(device, io);
        break;
    case QobIoCmd::WriteCacheOn:
    case QobIoCmd::WriteCacheOff:
        r = new (block) WriteCacheRequest(device, io, command == QobIoCmd::WriteCacheOn, 1, nullptr);
        break;
    case QobIoCmd::WriteCacheByValue:
        // Reads the cache state: mode 0 keeps the request from changing anything, so the false
        // passed for the enable argument has no effect. The answer goes into the first byte of the
        // engine's buffer.
        r = new (block) WriteCacheRequest(device, io, false, 0, static_cast<UCHAR*>(flatBuffer(io, 1)));
        break;
    case QobIoCmd::PowerUpInStandbyOn:
    case QobIoCmd::PowerUpInStandbyOff:
        r = new (block) AtaPortControlRequest(device, io, command == QobIoCmd::PowerUpInStandbyOn ? 1 : 0);
        break;
    case QobIoCmd::TrimDescrpt:
        r = new (block) TrimRequest(device, io);
        break;
    case QobIoCmd::AtaManagement:
        r = new (block) AtaQueryRequest(device, io, static_cast<ULONG*>(flatBuffer(io, sizeof(ULONG))));
        break;
    default:
        r = new (block) HostIoRequest(device, io);
        break;
    }
    if (r->srbHeader == nullptr) {
        // No SRB extension: the engine's request cannot ride along.
        r->engineOwned = 0;
        r->~HostIoRequest();
        transport->releaseRequest(r);
        return false;
    }
    Built built = Built::Submit;
    UCHAR atOnceStatus = SRB_STATUS_SUCCESS;
    switch (command) {
    case QobIoCmd::MemberPassThrough: {
        SCSI_REQUEST_BLOCK* host = io->hostRequest;
        // A passed-through control request is not repeated on failure; the host gets the outcome
        // of its single attempt.
        r->retriesLeft = 0;
        built = host != nullptr ? buildIoControl(r, host->DataBuffer, host->DataTransferLength, host->TimeOutValue)
                                : Built::AtOnce;
        atOnceStatus = SRB_STATUS_INVALID_REQUEST;
        break;
    }
    case QobIoCmd::Reassign: {
        // A defect list names its blocks most significant byte first; a block
        // past 32 bits needs the long-LBA list of 8-byte entries.
        const bool longLba = io->lba > 0xFFFFFFFFull;
        const UCHAR cdb[6] = {kScsiopReassignBlocks, static_cast<UCHAR>(longLba ? kReassignLongLba : 0), 0, 0, 0, 0};
        setCdb(&r->srb, cdb, 6);
        // The list is a 4-byte header plus one entry. Block 0x1234 gives 00 00 00 04 00 00 12 34;
        // the long form has length 8 and twelve bytes in all.
        const ULONG listBytes = longLba ? 12 : 8;
        memset(r->dataBuffer, 0, listBytes);
        putBe16(r->dataBuffer + 2, longLba ? 8 : 4);
        if (longLba) {
            putBe64(r->dataBuffer + 4, io->lba);
        } else {
            putBe32(r->dataBuffer + 4, static_cast<ULONG>(io->lba));
        }
        r->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
        r->srb.DataTransferLength = listBytes;
        r->attachSgList(r->dataBuffer, listBytes);
        break;
    }
    case QobIoCmd::StartStopUnit: {
        if (io->originTag == QobIoOrigin::PowerUpInStandbySpinUp) {
            UCHAR cdb[16] = {kScsiopAtaPassThrough16};
            cdb[4] = 0x07;
            cdb[14] = 0xEF;
            setCdb(&r->srb, cdb, 16);
            device->spinUpNeeded = 0;
        } else {
            // This command moves no data, so the low bit of the byte count carries the direction:
            // 1 starts the unit and gives 0x31 in byte 4, 0 stops it and gives 0x30.
            const UCHAR start = static_cast<UCHAR>(io->byteCount & 1);
            const UCHAR cdb[6] = {SCSIOP_START_STOP_UNIT, 0, 0, 0, static_cast<UCHAR>(0x30 | start), 0};
            setCdb(&r->srb, cdb, 6);
            device->started = start;
            TP_TRACE(4, "transport::startDiskIo: %u:%u:%u START STOP UNIT start %u", device->pathId(),
                     device->targetId(), device->lunId(), start);
        }
        r->srb.SrbFlags = 0;
        r->srb.DataTransferLength = 0;
        break;
    }
    case QobIoCmd::Read: {
        // A host VERIFY with a byte check needs the blocks back to compare them.
        const bool verify = (io->requestFlags & QobIoFlag::Verify) != 0 ||
                            (io->hostRequest != nullptr &&
                             (io->hostRequest->Cdb[0] == SCSIOP_VERIFY || io->hostRequest->Cdb[0] == SCSIOP_VERIFY16) &&
                             (io->hostRequest->Cdb[1] & 0x06) == 0);
        if (verify) {
            setBlockCdb(&r->srb, SCSIOP_VERIFY, SCSIOP_VERIFY16, io->lba, io->byteCount / 512, false);
            r->srb.SrbFlags = 0;
            r->srb.DataTransferLength = 0;
        } else {
            built = buildData(r, io, SCSIOP_READ, SCSIOP_READ16, SRB_FLAGS_DATA_IN);
        }
        break;
    }
    case QobIoCmd::Write:
        built = buildData(r, io, SCSIOP_WRITE, SCSIOP_WRITE16, SRB_FLAGS_DATA_OUT);
        break;
    case QobIoCmd::WriteLong:
        built = buildData(r, io, SCSIOP_WRITE_LONG, kScsiopWriteLong16, SRB_FLAGS_DATA_OUT);
        if (built == Built::Submit) {
            // Byte 1 is assigned after buildData has chosen the form, so a force-unit-access bit
            // set there does not survive. The value depends on the opcode that was picked.
            if (r->srb.Cdb[0] == SCSIOP_WRITE_LONG) {
                r->srb.Cdb[1] = 0xC0;
            } else {
                r->srb.Cdb[1] = 0xD1;
            }
        }
        break;
    case QobIoCmd::TrimDescrpt:
        built = buildTrim(static_cast<TrimRequest*>(r), io, &atOnceStatus);
        break;
    case QobIoCmd::SmartRead: {
        void* buffer = flatBuffer(io, kSmartReadBufferBytes);
        // Where SMART is not configured, or there is no single buffer large enough, no command
        // goes to the drive.
        if (device->smartConfigured == 0 || buffer == nullptr) {
            built = Built::AtOnce;
            break;
        }
        const UCHAR cdb[6] = {SCSIOP_REQUEST_SENSE, 0, 0, 0, static_cast<UCHAR>(kSmartSenseAllocation), 0};
        setCdb(&r->srb, cdb, 6);
        r->retriesLeft = kSmartRetries;
        r->srb.SrbFlags = SRB_FLAGS_DATA_IN;
        // The sense data lands directly in the engine's buffer, and the complete step inspects it
        // there through the same pointer.
        r->srb.DataBuffer = buffer;
        r->srb.DataTransferLength = kSmartSenseAllocation;
        r->attachSgList(buffer, kSmartSenseAllocation);
        break;
    }
    case QobIoCmd::VolumeStop:
    case QobIoCmd::Flush:
    case QobIoCmd::Synchronize: {
        // These three commands share one form. A zero LBA and a zero block count ask the device to
        // write back its cache for the whole medium.
        static constexpr UCHAR cdb[10] = {SCSIOP_SYNCHRONIZE_CACHE};
        setCdb(&r->srb, cdb, 10);
        r->srb.SrbFlags = 0;
        r->srb.DataTransferLength = 0;
        break;
    }
    case QobIoCmd::Shutdown:
        // Shutdown is an SRB function of its own and not a SCSI command, so it carries no command
        // bytes.
        r->srb.Function = SRB_FUNCTION_SHUTDOWN;
        r->srb.CdbLength = 0;
        r->srb.DataTransferLength = 0;
        break;
    case QobIoCmd::ManagementRequest: {
        auto* header = static_cast<SRB_IO_CONTROL*>(flatBuffer(io, sizeof(SRB_IO_CONTROL)));
        ULONG bytes = 0;
        // The header length is checked first, so the subtraction after it cannot wrap. In a
        // 100-byte buffer a 28-byte header allows a payload of at most 72 bytes.
        if (header != nullptr && header->HeaderLength <= io->sgl->length &&
            header->Length <= io->sgl->length - header->HeaderLength) {
            bytes = header->HeaderLength + header->Length;
        }
        // A sum below the size of the control header is still possible here, and buildIoControl
        // turns it down. Either way the request ends as invalid.
        built = bytes != 0 ? buildIoControl(r, header, bytes, header->Timeout) : Built::AtOnce;
        atOnceStatus = SRB_STATUS_INVALID_REQUEST;
        break;
    }
    default:
        break;
    }
    if (built == Built::Refused) {
        // The engine's request goes back to the caller unanswered, so it is detached before the
        // object is destroyed.
        r->engineOwned = 0;
        r->~HostIoRequest();
        transport->releaseRequest(r);
        return false;
    }
    if (built == Built::AtOnce) {
        // The object no longer exists after this call, yet the return is true because the engine's
        // request has been given its status.
        r->finishAtOnce(atOnceStatus);
        return true;
    }
    // A miniport may overwrite the SRB's transfer length with the number of bytes it moved, so the
    // requested length is recorded before the request goes out.
    r->savedTransferLength = r->srb.DataTransferLength;
    if (isCrashdumpMode() && io->originTag != QobIoOrigin::Host) {
        r->pollInDump = 1;
    }
    // From here the request belongs to the queue and may already be finished and released, so it
    // must not be used again.
    device->submit(r);
    return true;
}

ULONG unitControl(void* devicePointer, ULONG type, void* parameters) {
    auto* device = static_cast<TransportDevice*>(devicePointer);
    // A missing or departed device is answered as unsuccessful without calling into it.
    if (device == nullptr || device->gone != 0) {
        return ScsiUnitControlUnsuccessful;
    }
    return static_cast<ULONG>(device->unitControl(static_cast<SCSI_UNIT_CONTROL_TYPE>(type), parameters));
}

void replaceDeviceTarget(void* devicePointer, const QobEvent* done) {
    auto* device = static_cast<TransportDevice*>(devicePointer);
    // With no device there is nothing to replace, but an event that was passed in is still posted
    // to the global engine, so whoever waits for it is not left hanging.
    if (device == nullptr) {
        if (done != nullptr) {
            RaidQob* engine = engineGlobals().raidQob;
            if (engine != nullptr) engine->eventQueue().post(*done);
        }
        return;
    }
    device->replaceTarget(done, nullptr);
}

}  // namespace transport
