/*
 * Answers the dump port's two questions about the platform context's dump block and moves the path
 * map in and out of that block. Both answer functions report through SrbStatus and hand out the
 * address of the block itself, so the context must outlive that use. The normal instance saves its
 * path map into the block, and the dump instance later loads it from there.
 */
#include "remapport/DumpPointers.h"

#include <string.h>

#include "nt/dump.h"

namespace remapport {

void answerDumpPointers(PlatformContext* context, SCSI_REQUEST_BLOCK* srb) {
    if (context == nullptr) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return;
    }
    if (context->refuseDumpPointers != 0) {
        srb->SrbStatus = SRB_STATUS_BAD_FUNCTION;
        return;
    }
    if (srb->DataBuffer == nullptr || srb->DataTransferLength < kDumpPointersMinimumBytes) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    auto* answer = static_cast<UCHAR*>(srb->DataBuffer);
    // The first four bytes pack the version into the low half and the structure size into the high
    // half.
    ULONG header = DUMP_MINIPORT_VERSION_1 | static_cast<ULONG>(DUMP_MINIPORT_STRUCTURE_SIZE) << 16;
    memcpy(answer, &header, 4);
    void* block = &context->dumpBlock;
    memcpy(answer + offsetof(MINIPORT_DUMP_POINTERS, MiniportPrivateDumpData), &block, sizeof(block));
    srb->SrbStatus = SRB_STATUS_SUCCESS;
}

void answerDumpInfo(PlatformContext* context, SCSI_REQUEST_BLOCK* srb) {
    if (srb->DataBuffer == nullptr) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    if (context == nullptr) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return;
    }
    // The version word is read, and the answer written, only inside the buffer.
    USHORT version = 0;
    if (srb->DataTransferLength < kDumpInfoBytes ||
        (memcpy(&version, static_cast<const UCHAR*>(srb->DataBuffer) + 12, sizeof version), version != 1)) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    auto* answer = static_cast<UCHAR*>(srb->DataBuffer);
    // The clear wipes the caller's version word too, so it has to come after the version check;
    // bytes 12 to 15 of the answer stay zero.
    memset(answer, 0, srb->DataTransferLength);
    const ULONG header[3] = {kDumpInfoBytes, kDumpInfoBytes, 0x4D504449};  // "IDPM"
    memcpy(answer, header, sizeof header);
    void* block = &context->dumpBlock;
    memcpy(answer + 16, &block, sizeof block);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
}

bool savePathMapToDumpBlock(PlatformContext* context, const UCHAR* pathMap, ULONG length) {
    // An empty map is accepted even with a null pointer; it sets the stored length to 0, which a
    // later load reports as no map.
    if (context == nullptr || !context->dumpBlock.hasPathMap() || length > kPathMapMaxBytes ||
        (length != 0 && pathMap == nullptr)) {
        return false;
    }
    memcpy(context->dumpBlock.pathMap, pathMap, length);
    context->dumpBlock.pathMapLength = length;
    return true;
}

ULONG loadPathMapFromDumpBlock(const PlatformContext* context, UCHAR* pathMap, ULONG capacity) {
    if (context == nullptr || !context->dumpBlock.hasPathMap()) {
        return 0;
    }
    // A map larger than capacity is not cut short: nothing is copied and 0 is returned.
    ULONG length = context->dumpBlock.pathMapLength;
    // The length comes from another instance's memory: it is bounded before it is used.
    if (length > kPathMapMaxBytes || length > capacity) {
        return 0;
    }
    memcpy(pathMap, context->dumpBlock.pathMap, length);
    return length;
}

}  // namespace remapport
