// Drive telemetry in the crash dump: the maker's own NVMe drives keep an
// internal telemetry log that their makers want to see after a bug check. The
// normal instance registers enough secondary-dump-data callbacks ("DriveLog"
// records) to carry every such drive's telemetry in 10 MiB pieces; the
// crash-dump instance, which runs the drives after the bug check, claims
// records for its ports; at dump time each record pulls its piece from the
// drive with polled vendor-specific admin commands, and the first record
// writes a directory of the pieces.
#include <string.h>

#include "nvme/NvmePort.h"
#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"

DriveLogIds nvmeDriveLogIds = {
    0x1F7A,                     // the maker
    {0x5001, 0x5002, 0x5003},   // the family's single ids
    0x5100,                     // and its range 0x5100..0x513F
    0x0100,                     // first class: block method
    0x0200,                     // second class: set method
    {0x5200, 0x5201, 0x5202},   // first class whatever the subsystem
};

namespace {

constexpr GUID kTraceGuid = {0x7d3e51a4, 0x2b69, 0x4c0e, {0x8f, 0x15, 0x93, 0x6a, 0x0b, 0xd2, 0x47, 0xc8}};
// The dump data's identity; its last two bytes carry the record's dump index.
constexpr GUID kDriveLogGuid = {0x4e8a2c71, 0x95d3, 0x4f06, {0xb1, 0x7c, 0x2e, 0x60, 0xd9, 0x84, 0x00, 0x00}};
constexpr ULONG kDriveLogTag = makePoolTag("nlog");
constexpr ULONG kPieceBytes = 0xA00000;
// One pool block holds the records and, right behind them, a single data area of one piece. The
// piece and directory callbacks share that area, so its contents last only until the next callback
// writes there.
constexpr ULONG kBlockBytes = sizeof(DriveLogBlock) + kPieceBytes;
static_assert(kBlockBytes == 10'494'992);
constexpr USHORT kDirectoryIndex = 0xFFFF;
// GUID 16, bytes produced 4, controller index 4, device 2 and subsystem 2 make up the 28 bytes of
// an entry.
constexpr ULONG kDirectoryEntryBytes = 28;
constexpr ULONG64 kFirstClassBytes = 0x9600000;   // 150 MiB
constexpr ULONG64 kSecondClassBytes = 0x2800000;  // 40 MiB
constexpr ULONG kSetBlock = 4096;
constexpr ULONG kBlockHeader = 8192;
// One bit for each item identifier below 56, which makes seven bytes of bitmap.
constexpr ULONG kSeenItems = 56;
constexpr ULONG kMaxSets = 256;  // the set index has eight bits in the command

UCHAR* dataArea(DriveLogBlock* block) { return reinterpret_cast<UCHAR*>(block) + sizeof(DriveLogBlock); }

// Copying byte by byte lets the header fields be read at whatever alignment the output position
// gives them.
ULONG readU32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, 4);
    return v;
}
USHORT readU16(const UCHAR* p) {
    USHORT v;
    memcpy(&v, p, 2);
    return v;
}

// The index goes in with its high byte first, so index 0x0102 ends the GUID with 01 02. Each piece
// thus gets an identity of its own, and the directory can repeat it to point at the piece.
GUID guidFor(USHORT dumpIndex) {
    GUID g = kDriveLogGuid;
    g.Data4[6] = static_cast<UCHAR>(dumpIndex >> 8);
    g.Data4[7] = static_cast<UCHAR>(dumpIndex);
    return g;
}

bool inFamily(USHORT device) {
    const DriveLogIds& ids = nvmeDriveLogIds;
    for (USHORT id : ids.familySingles) {
        if (id == device) return true;
    }
    // The first comparison keeps the subtraction from going negative; the range covers 64 ids,
    // 0x5100 to 0x513F.
    return device >= ids.familyRangeFirst && device - ids.familyRangeFirst < 64;
}

// A family device counts only with the matching subsystem id, while the further ids count with
// whatever subsystem they carry.
bool firstClass(USHORT device, USHORT subsystem) {
    const DriveLogIds& ids = nvmeDriveLogIds;
    if (inFamily(device) && subsystem == ids.firstClassSubsystem) return true;
    for (USHORT id : ids.furtherFirstClass) {
        if (id == device) return true;
    }
    return false;
}

bool secondClass(USHORT device, USHORT subsystem) {
    return inFamily(device) && subsystem == nvmeDriveLogIds.secondClassSubsystem;
}

}  // namespace

// Gives the amount of telemetry to reserve records for. A zero means the drive is not one of
// these, and registerDriveLog then does nothing for the port.
ULONG64 NvmePort::driveLogBytes() const {
    if (pciVendorId != nvmeDriveLogIds.vendorId) return 0;
    ULONG64 bytes = 0;
    if (firstClass(pciDeviceId, pciSubsystemId)) bytes += kFirstClassBytes;
    if (secondClass(pciDeviceId, pciSubsystemId)) bytes += kSecondClassBytes;
    return bytes;
}

// Runs in both instances with a different job in each. The normal instance allocates the block and
// registers callback records; the crash-dump instance finds that block through the dump context
// and writes its ports into free records. Both work out the same number of pieces from the same
// ids, which is what makes the reserved records suffice.
void NvmePort::registerDriveLog() {
    const ULONG64 bytes = driveLogBytes();
    if (bytes == 0 || driveLog.registered) return;
    // Set before the work starts, so a port tries once; a failure further down is traced and not
    // repeated. The count below comes to 17 pieces for 150 MiB (165 MiB is 16.5 pieces, cut to 16,
    // plus one) and to 5 for 40 MiB.
    driveLog.registered = 1;
    // Ten per cent to spare, in whole pieces, and one more.
    const ULONG needed = static_cast<ULONG>(bytes / 10 * 11 / kPieceBytes + 1);
    PlatformContext* context = platformContext;
    // Ports share the block, its record count and its next free record, so the lock is held over
    // the whole update.
    QueuedSpinLockGuard guard(&context->driveLogLock);

    if (!isCrashdumpMode()) {
        DriveLogBlock* block = context->driveLog;
        if (block == nullptr) {
            block = static_cast<DriveLogBlock*>(allocatePool(&context->poolOwner, kBlockBytes, kDriveLogTag));
            if (block == nullptr) {
                traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "registerDriveLog: no memory for the directory");
                return;
            }
            memset(block, 0, sizeof(DriveLogBlock));
            // The number equals the array index, and driveLogCallback steps back by it from a
            // record to the start of the block. Changing the numbering breaks that.
            for (ULONG i = 0; i < kDriveLogRecords; ++i) block->records[i].recordNumber = static_cast<USHORT>(i);
            block->recordCount = 0;
            // Record 0 is the directory, so the records for pieces start at 1.
            block->nextFree = 1;
            block->pieceSize = kPieceBytes;
            context->driveLog = block;
            context->dumpBlock.driveLogBlock = block;
        }
        // The directory record is registered ahead of the pieces, by the first port that gets
        // here, and later ports find the count above 0.
        if (block->recordCount == 0 && !context->addDriveLogCallback(block, &NvmePort::driveLogCallback)) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "registerDriveLog: the directory record was not registered");
            return;
        }
        // The first port with 17 pieces goes from 1 to 18 records, and a second one with 5 pieces
        // on to 23. The limit is checked before registering, so a port that does not fit adds no
        // records.
        const ULONG target = block->recordCount + needed;
        if (target > kDriveLogRecords) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "registerDriveLog: %u more records would pass %u", needed,
                      kDriveLogRecords);
            return;
        }
        // The loop ends because a successful addDriveLogCallback advances recordCount; a failure
        // leaves the records registered so far in place.
        while (block->recordCount < target) {
            if (!context->addDriveLogCallback(block, &NvmePort::driveLogCallback)) {
                traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4, "registerDriveLog: stopped at record %u",
                          block->recordCount);
                return;
            }
        }
        return;
    }

    // The crash-dump instance: the normal instance's block came with the context it took over.
    auto* block = static_cast<DriveLogBlock*>(context->dumpBlock.driveLogBlock);
    if (block == nullptr) return;
    const ULONG count = block->recordCount;
    // The block was written by another instance of the driver, so its counts are checked before
    // they index the array. A next free record equal to the count is accepted and means that the
    // records are used up.
    if (count == 0 || count > kDriveLogRecords || block->nextFree == 0 || block->nextFree > count) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 5, "registerDriveLog: directory of %u records, next %u", count,
                  block->nextFree);
        return;
    }
    if (block->records[0].dumpIndex != kDirectoryIndex) {
        // The first port to arrive numbers the pieces: the last registered record is piece 0.
        block->records[0].dumpIndex = kDirectoryIndex;
        USHORT index = 0;
        // With 18 records, record 17 becomes piece 0 and record 1 becomes piece 16.
        for (ULONG r = count - 1; r >= 1; --r) block->records[r].dumpIndex = index++;
    }
    // A port gets the full number of records or none. With 18 records and next free 1 there are 17
    // left, just enough for a 150 MiB drive.
    if (count - block->nextFree < needed) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "registerDriveLog: %u records left, %u needed",
                  count - block->nextFree, needed);
        return;
    }
    for (ULONG i = 0; i < needed; ++i) block->records[block->nextFree + i].port = this;
    block->nextFree += needed;
}

// The system calls this for each registered record while it writes the dump. A call without an
// output buffer gets the length, and a call with one gets the data. The directory record lists the
// pieces; the others read the next stretch of their port's log. A port keeps its own read
// position, so the order of the calls, not the record number, decides which stretch a record
// carries.
void NvmePort::driveLogCallback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                PVOID data, ULONG length) {
    if (!validateBugCheckCallbackBuffer(reason, record, data, length, kBugCheckReasonSecondaryDumpData)) return;
    // The callback record is the first member of DriveLogRecord and the records array begins the
    // block, and both casts here depend on that layout. The number is checked first because the
    // pointer arithmetic uses it.
    auto* own = reinterpret_cast<DriveLogRecord*>(record);
    if (own->recordNumber >= kDriveLogRecords) return;
    auto* block = reinterpret_cast<DriveLogBlock*>(own - own->recordNumber);
    auto* dump = static_cast<KBUGCHECK_SECONDARY_DUMP_DATA*>(data);
    // The piece size can shrink but not grow, so the smallest limit seen applies to the callbacks
    // that follow.
    if (dump->MaximumAllowed < block->pieceSize) block->pieceSize = dump->MaximumAllowed;
    UCHAR* area = dataArea(block);
    // Clamped so that a damaged count cannot lead the directory loop past the end of the array.
    const ULONG count = block->recordCount <= kDriveLogRecords ? block->recordCount : kDriveLogRecords;
    dump->Guid = guidFor(own->dumpIndex);

    if (own->dumpIndex == kDirectoryIndex) {
        // Record 0 has no entry of its own: 18 records give 17 * 28 = 476 bytes.
        const ULONG bytes = count != 0 ? (count - 1) * kDirectoryEntryBytes : 0;
        dump->OutBufferLength = bytes;
        if (dump->OutBuffer == nullptr) return;
        memset(area, 0, bytes);
        UCHAR* at = area;
        // Runs from the last record down to record 1, which puts the entries in rising dump index.
        // The byte counts are those known at this moment, so a piece whose callback has not yet
        // run is listed with 0. An unclaimed record is listed with zeros for its drive.
        for (ULONG r = count; r-- > 1; at += kDirectoryEntryBytes) {
            const DriveLogRecord& piece = block->records[r];
            const auto* port = static_cast<const NvmePort*>(piece.port);
            const GUID g = guidFor(piece.dumpIndex);
            memcpy(at, &g, 16);
            memcpy(at + 16, &piece.bytesProduced, 4);
            const ULONG controller = port != nullptr ? port->controllerIndex : 0;
            const USHORT device = port != nullptr ? port->pciDeviceId : 0;
            const USHORT subsystem = port != nullptr ? port->pciSubsystemId : 0;
            memcpy(at + 20, &controller, 4);
            memcpy(at + 24, &device, 2);
            memcpy(at + 26, &subsystem, 2);
        }
        dump->OutBuffer = area;
        return;
    }

    if (dump->OutBuffer == nullptr) {
        dump->OutBufferLength = block->pieceSize;
        return;
    }
    dump->OutBuffer = area;
    auto* port = static_cast<NvmePort*>(own->port);
    if (port == nullptr) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 7, "driveLogCallback: record %u has no drive",
                  static_cast<ULONG>(own->recordNumber));
        dump->OutBufferLength = 0;
        return;
    }
    // The records belong to the normal instance's image, the drives to the crash-dump
    // instance's: from here on this image polls the hardware as the crash-dump instance does.
    if (!isCrashdumpMode()) {
        getDriverGlobals()->operatingMode = OperatingMode::CrashdumpHibernate;
        selectOsServices(1);
    }
    const ULONG produced = port->captureDriveLog(area, block->pieceSize);
    // Keeps the true count, 0 included, for the directory, whereas the dump is told of at least
    // one byte.
    own->bytesProduced = produced;
    dump->OutBufferLength = produced != 0 ? produced : 1;
}

// The position in driveLog carries over from one record to the next, so a series of calls reads
// the log from start to end. Once failed is set, the remaining records of this port produce
// nothing.
ULONG NvmePort::captureDriveLog(UCHAR* out, ULONG room) {
    if (state != NvmePortState::Started || driveLog.failed) return 0;
    if (secondClass(pciDeviceId, pciSubsystemId)) return captureDriveLogSets(out, room);
    return captureDriveLogBlocks(out, room);
}

// Sends one read through the port's shared admin command and waits for its result, so only one
// such read can be under way per port. Dword 10 carries the length in dwords: 4096 bytes become
// 1024.
bool NvmePort::readTelemetry(UCHAR opcode, ULONG nsid, ULONG cdw12, ULONG cdw13, UCHAR* out, ULONG bytes) {
    NvmeCommandRecord r = adminRecord(opcode, nsid, bytes / 4);
    r.entry.cdw12 = cdw12;
    r.entry.cdw13 = cdw13;
    adminCommand.reset();
    adminCommand.setRecord(r);
    adminCommand.dataBuffer = out;
    adminCommand.dataLength = bytes;
    return executeAdminCommand(&adminCommand).ok();
}

// Walks the sets one 4 KiB read at a time. Offset 0 of a set is its header, which gives the number
// of sets, the item identifier and the data length; the reads after it bring the data. When the
// room runs out in the middle of a set, setIndex, setOffset and itemLeft let the next call go on
// from there.
ULONG NvmePort::captureDriveLogSets(UCHAR* out, ULONG room) {
    DriveLogCapture& c = driveLog;
    ULONG at = 0;
    // The number of sets is unknown until the first header arrives, so the first pass runs without
    // it. The position grows by at most the 4096 bytes just checked for, so room - at cannot wrap.
    while ((!c.setsKnown || (c.setIndex < c.setCount && c.setIndex < kMaxSets)) && room - at >= kSetBlock) {
        UCHAR* block = out + at;
        // The set index sits in bits 5 to 12: set 3 gives 0x2060. The offset in the call below
        // counts dwords, so byte 4096 goes out as 1024.
        const ULONG cdw12 = 0x2000 | (c.setIndex & 0xFF) << 5;
        if (!readTelemetry(0xD2, 0xFFFFFFFF, cdw12, c.setOffset / 4, block, kSetBlock)) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 8, "captureDriveLogSets: set %u offset %u not read", c.setIndex,
                      c.setOffset);
            c.failed = 1;
            return 0;
        }
        if (c.setOffset == 0) {
            const USHORT version = readU16(block);
            const USHORT revision = readU16(block + 2);
            const bool v34 = version == 3 && revision == 4;
            if (!v34 && version != 4) {
                traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 9, "captureDriveLogSets: header version %u.%u", version,
                          revision);
                c.failed = 1;
                return 0;
            }
            c.setCount = readU32(block + 8);
            c.setsKnown = 1;
            const ULONG item = readU32(block + (v34 ? 52 : 56));
            // The identifier is the drive's word: one past the bitmap is captured every time
            // rather than recorded beyond it.
            const bool tracked = item < kSeenItems;
            // An item already captured under another set is skipped; the output position stays
            // put, so the next header overwrites this one.
            if (tracked && (c.seen[item / 8] & (1u << (item % 8))) != 0) {
                ++c.setIndex;
                continue;
            }
            if (tracked) c.seen[item / 8] = static_cast<UCHAR>(c.seen[item / 8] | 1u << (item % 8));
            // Only the header proper is kept, its length depending on version and revision; the
            // next read lands directly behind it and overwrites the rest of this block.
            at += v34 ? 60 : revision == 0 ? 76 : revision == 1 ? 84 : kSetBlock;
            c.itemLeft = readU32(block + 20);
            c.setOffset = kSetBlock;
        } else {
            at += kSetBlock;
            c.setOffset += kSetBlock;
            // The last read of an item is a full 4 KiB as well: 10000 bytes go to 5904, 1808 and
            // then 0, so three blocks are stored.
            c.itemLeft = c.itemLeft > kSetBlock ? c.itemLeft - kSetBlock : 0;
        }
        if (c.itemLeft == 0) {
            ++c.setIndex;
            c.setOffset = 0;
        }
    }
    return at;
}

// The first call reads an 8 KiB header for the number and size of the blocks, and this and later
// calls then copy as many whole blocks as fit. A block that no longer fits waits for the next
// record.
ULONG NvmePort::captureDriveLogBlocks(UCHAR* out, ULONG room) {
    DriveLogCapture& c = driveLog;
    ULONG at = 0;
    // A block size of 0 stands for a header not yet read.
    if (c.blockSize == 0) {
        if (room < kBlockHeader) return 0;
        if (!readTelemetry(0xC2, 0, 0x40, 0, out, kBlockHeader)) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 10, "captureDriveLogBlocks: header not read");
            c.failed = 1;
            return 0;
        }
        // The count is stored with its high byte first: 00 00 01 2C means 300 blocks.
        c.blocksLeft = static_cast<ULONG>(out[0x2A0]) << 24 | static_cast<ULONG>(out[0x2A1]) << 16 |
                       static_cast<ULONG>(out[0x2A2]) << 8 | out[0x2A3];
        const ULONG code = out[3];
        // The size code counts units of 512 bytes, with one dword more when it is not a multiple
        // of four: 8 gives 4096 and 1 gives 516.
        c.blockSize = 4 * (128 * code + ((code & 3) != 0 ? 1 : 0));
        c.nextBlock = 0;
        at = kBlockHeader;
        if (c.blockSize == 0) {
            // A drive without blocks: its header is all there is.
            c.failed = 1;
            return at;
        }
    }
    // Blocks are read whole, and the position moves on after a successful read, so a failure
    // returns just the blocks that arrived.
    while (c.blocksLeft != 0 && room - at >= c.blockSize) {
        if (!readTelemetry(0xC2, 0, 0x57, c.nextBlock, out + at, c.blockSize)) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 11, "captureDriveLogBlocks: block %u not read", c.nextBlock);
            c.failed = 1;
            return at;
        }
        at += c.blockSize;
        --c.blocksLeft;
        ++c.nextBlock;
    }
    return at;
}
