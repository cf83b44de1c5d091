// The bus driver's part of the crash-dump hand-off: it answers the dump port's
// question for the private dump data with the platform context's block, and
// keeps its path-mapping variable in that block for the dump instance.
#pragma once

#include "nt/srb.h"
#include "platform/PlatformContext.h"

namespace remapport {

// The answer claims the structure's full Size: a shorter buffer is refused.
constexpr ULONG kDumpPointersMinimumBytes = 112;

// SRB_FUNCTION_DUMP_POINTERS: sets the SRB status.
void answerDumpPointers(PlatformContext* context, SCSI_REQUEST_BLOCK* srb);

// SRB_FUNCTION_GET_DUMP_INFO: the caller's version word (bytes 12-13) must be 1; the buffer is
// cleared and gets the 24-byte answer {24, 24, "IDPM", 0, the block's address}, the layout the
// RAID port layer answers with.
constexpr ULONG kDumpInfoBytes = 24;
void answerDumpInfo(PlatformContext* context, SCSI_REQUEST_BLOCK* srb);

// The block carries the path map from revision 4; a map longer than the block's field is refused.
bool savePathMapToDumpBlock(PlatformContext* context, const UCHAR* pathMap, ULONG length);
// Copies the map the normal instance left (at most capacity bytes); returns its length, 0 when
// the block has none.
ULONG loadPathMapFromDumpBlock(const PlatformContext* context, UCHAR* pathMap, ULONG capacity);

}  // namespace remapport
